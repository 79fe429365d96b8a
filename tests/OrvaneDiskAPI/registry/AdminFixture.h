// Shared set-up of the computer administration tests: a server core with
// its settings in a temporary folder, every hook of the registry bound to a
// recorder (boot menus, DHCP entries, client states, client commands,
// write-back deletions, console callbacks, web notices), and helpers that
// build computer records and wait for pool B.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/DrainJobs.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalManagerFixture.h"
#include "tests/support/TestSupport.h"

namespace admin_test
{
using U = CListDataUser;

using Notice = CRecordingSink::Notice;

struct Command
{
    uint32_t id;
    int type;
    uint64_t param;
    bool operator==(const Command&) const = default;
};

inline CMac Mac(const std::wstring& text)
{
    CMac mac;
    mac = text;
    return mac;
}

class AdminFixture : public ::testing::Test
{
protected:
    AdminFixture()
    {
        m_Server.GetJobPool()->StartIOThread();
        m_Server.AttachNoticeSink(&m_Sink);
        CSessionServices& s = m_Reg.m_Services;
        m_Reg.m_fnDelBootMenu = [this](uint32_t ip) { Locked([&] { m_BootMenus.push_back(ip); }); };
        m_Reg.m_fnDelDHCPClient = [this](std::shared_ptr<DHCP_CLIENT_INFO>) { Locked([&] { ++m_DhcpDrops; }); };
        m_Reg.m_fnClientState = [this](std::shared_ptr<CMac> mac, int state, std::shared_ptr<CMac> oldMac) {
            Locked([&] { m_States.push_back({state, mac2wstring(oldMac ? *oldMac : CMac())}); });
        };
        s.m_fnSendCommand = [this](CiSCSISession& session, int type, uint64_t param, const std::string&) {
            Locked([&] { m_Commands.push_back({session.m_nID, type, param}); });
            return 1;
        };
        s.m_fnDelWriteBackFile = [this](CiSCSISession&) {
            Locked([&] { ++m_WriteBackDrops; });
            return m_nWriteBackResult;
        };
        m_Reg.m_fnEditUser = [this](const SessionPtr&) { Locked([&] { ++m_Edits; }); };
        m_Reg.m_fnAddUser = [this](const SessionPtr&) { Locked([&] { ++m_Adds; }); };
        m_Reg.m_fnDelUser = [this](const SessionPtr&) { Locked([&] { ++m_Deletes; }); };
    }
    ~AdminFixture() override
    {
        Drain();
        m_Server.AttachNoticeSink(nullptr);
    }

    template <class F>
    void Locked(F f)
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        f();
    }

    void Drain() { DrainJobPool(m_Server); }
    void ClearEvents()
    {
        Drain();
        Locked([&] {
            m_BootMenus.clear();
            m_DhcpDrops = 0;
            m_States.clear();
            m_Commands.clear();
            m_WriteBackDrops = m_Edits = m_Adds = m_Deletes = 0;
        });
        m_Sink.Take();
    }

    // A record from scratch.
    static std::vector<uint8_t> Record(const std::function<void(const TreeListItemPtr&)>& fill)
    {
        static const CListDataUser table;
        TreeListItemPtr row = table.NewListDataItem();
        fill(row);
        std::vector<uint8_t> image;
        EXPECT_TRUE(CListDataUser::GetItemData(row, image));
        return image;
    }
    static std::vector<uint8_t> Computer(const std::wstring& name, const std::wstring& ip, const std::wstring& mac = L"")
    {
        return Record([&](const TreeListItemPtr& row) {
            row->SetItemData(U::kName, name);
            row->SetItemData(U::kIP, ip);
            row->SetItemData(U::kMac, mac);
        });
    }
    // The computer's current record with `change` applied.
    std::vector<uint8_t> Edited(uint32_t id, const std::function<void(const TreeListItemPtr&)>& change)
    {
        SessionPtr session = m_Reg.GetUser(id);
        EXPECT_TRUE(session);
        std::vector<uint8_t> image;
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            EXPECT_TRUE(session->SetUserInfo(image));
        }
        static const CListDataUser table;
        TreeListItemPtr row = table.NewListDataItem();
        EXPECT_TRUE(CListDataUser::SetItemData(row, image));
        change(row);
        std::vector<uint8_t> out;
        EXPECT_TRUE(CListDataUser::GetItemData(row, out));
        return out;
    }
    uint32_t Add(const std::wstring& name, const std::wstring& ip, const std::wstring& mac = L"")
    {
        std::vector<uint8_t> record = Computer(name, ip, mac);
        EXPECT_EQ(m_Reg.AddUser(record, nullptr), 0) << ws2utf8(name);
        return listdata_bytes::GetU32(record.data(), _userinfo::kOffID);
    }
    SessionPtr AddProvisional(uint32_t id, const std::wstring& name, uint32_t ip, const std::wstring& mac)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, Mac(mac), ip, 1);
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_EQ(m_Reg.AddNewSession_(s), 1);
        return s;
    }
    void SetOnline(uint32_t id, uint8_t bits)
    {
        SessionPtr session = m_Reg.GetUser(id);
        boost::mutex::scoped_lock lock(session->m_Mutex);
        session->m_byOnlineFlags = bits;
    }
    // The settings document as a save would write it.
    std::wstring Settings()
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        std::wstring text;
        m_Server.m_Option.ExportText(text, false);
        return text;
    }
    // The stored row of a computer, read back from the settings file.
    TreeListItemPtr StoredRow(uint32_t id)
    {
        CiSCSIServer reader{m_Dir.path()};
        EXPECT_TRUE(reader.m_Option.Load());
        boost::mutex::scoped_lock lock(reader.m_Option.m_Mutex);
        auto [found, table] = reader.m_Option.GetOptionSub(OPTSUB_Users);
        ListDataResult row = table->GetListData(id);
        return row.first ? row.second : TreeListItemPtr();
    }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    CRecordingSink m_Sink;
    std::mutex m_EventMutex;
    std::vector<uint32_t> m_BootMenus;
    int m_DhcpDrops = 0;
    std::vector<std::pair<int, std::wstring>> m_States;  // state, old MAC
    std::vector<Command> m_Commands;
    int m_WriteBackDrops = 0, m_Edits = 0, m_Adds = 0, m_Deletes = 0;
    int m_nWriteBackResult = 1;
};
}  // namespace admin_test
