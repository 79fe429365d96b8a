// Shared set-up of the computer administration tests: a server core with
// its settings in a temporary folder, every hook of the registry bound to a
// recorder (boot menus, DHCP entries, client states, client commands,
// console callbacks, web notices), disks of the disk manager with the
// computers' write-back files beside them in the write-back folder, and
// helpers that build computer records and wait for pool B.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "tests/support/SystemDisk.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/support/DrainJobs.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalManagerFixture.h"
#include "tests/support/TestSupport.h"

namespace admin_test
{
using U = CListDataUser;

using Notice = CRecordingSink::Notice;

// One call of the session send hook; the defaulted == lets tests compare whole vectors of
// commands.
struct Command
{
    uint32_t id;
    int type;
    uint64_t param;
    bool operator==(const Command&) const = default;
};

// Parses MAC text by assignment to a CMac.
inline CMac Mac(const std::wstring& text)
{
    CMac mac;
    mac = text;
    return mac;
}

class AdminFixture : public ::testing::Test
{
protected:
    // Starts the job pool's IO thread and binds every registry hook to a recorder. Each recorder
    // takes m_EventMutex, because hooks may run on pool threads while the test reads the events.
    AdminFixture()
    {
        m_Server.GetJobPool()->StartIOThread();
        m_Server.AttachNoticeSink(&m_Sink);
        CSessionServices& s = m_Reg.m_Services;
        m_Reg.m_fnDelBootMenu = [this](uint32_t ip) { Locked([&] { m_BootMenus.push_back(ip); }); };
        m_Reg.m_fnDelDHCPClient = [this](std::shared_ptr<DHCP_CLIENT_INFO>) { Locked([&] { ++m_DhcpDrops; }); };
        m_Reg.m_fnClientState = [this](std::shared_ptr<CMac> mac, int state, std::shared_ptr<CMac> oldMac) {
            // The state is stored with the old MAC as text, or the text of an empty CMac when none
            // is given.
            Locked([&] { m_States.push_back({state, mac2wstring(oldMac ? *oldMac : CMac())}); });
        };
        s.m_fnSendCommand = [this](CiSCSISession& session, int type, uint64_t param, const std::string&) {
            Locked([&] { m_Commands.push_back({session.m_nID, type, param}); });
            // Every command is reported back to its caller with 1.
            return 1;
        };
        m_Reg.m_fnEditUser = [this](const SessionPtr&) { Locked([&] { ++m_Edits; }); };
        m_Reg.m_fnAddUser = [this](const SessionPtr&) { Locked([&] { ++m_Adds; }); };
        m_Reg.m_fnDelUser = [this](const SessionPtr&) { Locked([&] { ++m_Deletes; }); };
    }
    ~AdminFixture() override
    {
        // Queued jobs are drained before the disks are unloaded and the sink detached, so no job
        // runs against either afterwards.
        Drain();
        m_Server.m_VirDiskManager.Unload();
        m_Server.AttachNoticeSink(nullptr);
    }

    template <class F>
    void Locked(F f)
    {
        std::lock_guard<std::mutex> lock(m_EventMutex);
        f();
    }

    void Drain() { DrainJobPool(m_Server); }
    // Draining first makes events from jobs still queued arrive before the lists are cleared, not
    // after.
    void ClearEvents()
    {
        Drain();
        Locked([&] {
            m_BootMenus.clear();
            m_DhcpDrops = 0;
            m_States.clear();
            m_Commands.clear();
            m_Edits = m_Adds = m_Deletes = 0;
        });
        m_Sink.Take();
    }

    // A record from scratch.
    static std::vector<uint8_t> Record(const std::function<void(const TreeListItemPtr&)>& fill)
    {
        // A static table serves only to make empty rows; the record image is encoded from the
        // filled row.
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
        // The session's current record is read under its own mutex, decoded into a row, changed,
        // and encoded again.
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
        // Returns the ID field of the record image as it stands after AddUser.
        return listdata_bytes::GetU32(record.data(), _userinfo::kOffID);
    }
    SessionPtr AddProvisional(uint32_t id, const std::wstring& name, uint32_t ip, const std::wstring& mac)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, Mac(mac), ip, 1);
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        // AddNewSession_ is called with the registry's m_UserMutex held, and must return 1.
        EXPECT_EQ(m_Reg.AddNewSession_(s), 1);
        return s;
    }
    void SetOnline(uint32_t id, uint8_t bits)
    {
        SessionPtr session = m_Reg.GetUser(id);
        boost::mutex::scoped_lock lock(session->m_Mutex);
        session->m_byOnlineFlags = bits;
    }
    // A base system disk of the disk manager over a new image.
    void AddDisk(uint32_t id)
    {
        // The sector pool is loaded once per fixture with 8u << 20 = 8388608 bytes. Each image is
        // made that size too.
        if (!m_bSectorsLoaded)
            m_Server.GetSectorPool()->Load(8u << 20);
        m_bSectorsLoaded = true;
        boost::filesystem::create_directories(m_Dir.path() / "boot");
        const std::wstring image = utf82ws(m_Dir.File("boot/disk" + std::to_string(id) + ".vhd"));
        ASSERT_EQ(ORVANEDISK_Create_VHD(m_Server, image.c_str(), 8u << 20), 1);
        _virdiskinfo info = SystemDiskInfo(id, L"disk" + std::to_wstring(id), image);
        ASSERT_EQ(m_Server.m_VirDiskManager.AddLun(info, nullptr), 0);
    }
    // Where the computer's write cache of a disk lies (its index: + ".idx").
    std::wstring CachePath(uint32_t id, uint32_t disk)
    {
        SessionPtr session = m_Reg.GetUser(id);
        EXPECT_TRUE(session);
        uint8_t folder = 0;
        std::wstring path;
        // The folder index out-value is not used. Without a session the name is built from an
        // empty IP.
        EXPECT_TRUE(m_Server.m_Option.GetWriteBackFolder(
            folder, WriteCacheName(session ? ip2wstring(session->m_dwClientIP) : L"", id, disk), path));
        return path;
    }
    // A write cache with its index, as a unit leaves them behind.
    void MakeCache(uint32_t id, uint32_t disk)
    {
        const std::wstring path = CachePath(id, disk);
        // Sizes of 4096 and 512 bytes only make the files non-empty.
        WriteText(WidePath(path), std::string(4096, 'c'));
        WriteText(WidePath(path + L".idx"), std::string(512, 'i'));
    }
    // 1 both files there, 0 both gone, -1 one of them left.
    int CacheState(uint32_t id, uint32_t disk)
    {
        const std::wstring path = CachePath(id, disk);
        const int files = (boost::filesystem::exists(WidePath(path)) ? 1 : 0) +
                          (boost::filesystem::exists(WidePath(path + L".idx")) ? 1 : 0);
        // For example, only the ".idx" file left gives files = 1 and state -1.
        return files == 2 ? 1 : files == 0 ? 0 : -1;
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
        // A second server over the same folder loads the saved file, so the row shows what was
        // written, not the in-memory state. Without such an ID an empty pointer is returned.
        CiSCSIServer reader{m_Dir.path()};
        EXPECT_TRUE(reader.m_Option.Load());
        boost::mutex::scoped_lock lock(reader.m_Option.m_Mutex);
        auto [found, table] = reader.m_Option.GetOptionSub(OPTSUB_Users);
        ListDataResult row = table->GetListData(id);
        return row.first ? row.second : TreeListItemPtr();
    }

    // m_Dir is declared before m_Server, whose constructor takes its path; m_Reg is a reference
    // into the server.
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    CRecordingSink m_Sink;
    std::mutex m_EventMutex;
    std::vector<uint32_t> m_BootMenus;
    int m_DhcpDrops = 0;
    std::vector<std::pair<int, std::wstring>> m_States;  // state, old MAC
    std::vector<Command> m_Commands;
    int m_Edits = 0, m_Adds = 0, m_Deletes = 0;
    // Set by AddDisk so the sector pool is loaded only once.
    bool m_bSectorsLoaded = false;
};
}  // namespace admin_test
