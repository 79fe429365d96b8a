// A server core with its registry and a test client program on a real
// message connection over loopback: the server side is a CClientConnect
// started in the registry's pool of not-logged-in connections, the client a
// CAdminConnect that records every message it receives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/DrainJobs.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

// One message the test client recorded: its command code, its four parameters and its body as
// UTF-8 text.
struct ClientReply_
{
    uint16_t code = 0;
    uint64_t p[4] = {};
    std::string body;
};

// The client program's side of the link.
class CTestClient : public CAdminConnect
{
public:
    CTestClient(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool) : CAdminConnect(io, pool)
    {
        m_TickInterval = boost::posix_time::hours(1);  // no heartbeats in the record
    }
    // Code 0 messages are heartbeats and are not recorded; every other message is copied under
    // m_Mx and all waiters are woken, so a WaitCode or WaitCount blocked on the test thread
    // rechecks the record.
    bool handle_message(const MsgPtr& msg) override
    {
        if (msg->GetCommand() == 0)
            return true;
        ClientReply_ r{msg->GetCommand(), {msg->GetParam1(), msg->GetParam2(), msg->GetParam3(), msg->GetParam4()},
                       msg->GetActualText_Utf8()};
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_Got.push_back(std::move(r));
        }
        m_Cv.notify_all();
        return true;
    }
    // Wakes WaitClosed, which otherwise only returns at its time limit.
    void OnClose() override
    {
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_bClosed = true;
        }
        m_Cv.notify_all();
    }
    // The first message of that code from position `from` on.
    bool WaitCode(uint16_t code, ClientReply_* out = nullptr, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        const bool got = m_Cv.wait_for(guard, limit, [&] {
            for (const auto& r : m_Got)
                if (r.code == code)
                    return true;
            return false;
        });
        if (got && out)
            for (const auto& r : m_Got)
                if (r.code == code)
                {
                    *out = r;
                    break;
                }
        return got;
    }
    // Waits until `count` messages of that code arrived; how many did.
    size_t WaitCount(uint16_t code, size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        auto seen = [&] {
            size_t n = 0;
            for (const auto& r : m_Got)
                n += r.code == code ? 1 : 0;
            return n;
        };
        m_Cv.wait_for(guard, limit, [&] { return seen() >= count; });
        return seen();
    }
    // Removes and returns the recorded messages.
    std::vector<ClientReply_> Take()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        std::vector<ClientReply_> all;
        all.swap(m_Got);
        return all;
    }
    bool WaitClosed(std::chrono::milliseconds limit = 5000ms)
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        return m_Cv.wait_for(guard, limit, [&] { return m_bClosed; });
    }
    bool Send(uint16_t code, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0, uint64_t p4 = 0,
              const std::string& body = std::string())
    {
        return SendCommand(code, p1, p2, p3, p4, body.data(), static_cast<uint32_t>(body.size()), false);
    }

    // Guards m_Got and m_bClosed, which are written from the thread running m_Io and read from the
    // test thread.
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    std::vector<ClientReply_> m_Got;
    bool m_bClosed = false;
};

// An "Item" body with the given texts in STRING1.. and NUMBER1.
inline std::string ItemXml(const std::vector<std::wstring>& strings)
{
    CListDataCommon item;
    for (size_t i = 0; i < strings.size(); ++i)
        item.SetItemData(CListDataCommon::kString1 + static_cast<uint32_t>(i), strings[i]);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

inline std::wstring ItemText(const std::string& body, uint32_t column)
{
    CMarkup reader(utf82ws(body));
    CListDataCommon item;
    if (!item.SetData(reader))
        return L"<none>";
    return item.GetItemData(column);
}

class ClientLink : public ::testing::Test
{
protected:
    // The acceptor binds port 0 on loopback to get a free port; the work guard keeps m_Io.run from
    // returning while no connection has work.
    void SetUp() override
    {
        ASSERT_TRUE(m_Server.m_Log.StartLog(m_Dir.path(), L"client"));
        m_Server.GetIOServicePool()->StartIOThread();
        m_Server.GetJobPool()->StartIOThread();
        m_Acceptor.open(boost::asio::ip::tcp::v4());
        m_Acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        m_Acceptor.listen();
        m_Thread = std::thread([this] {
            auto guard = boost::asio::make_work_guard(m_Io);
            m_Io.run();
        });
    }
    // Both ends of each pair are closed before m_Io stops, so their handlers can still run on the
    // m_Io thread.
    void TearDown() override
    {
        for (auto& c : m_Clients)
            c->Close();
        for (auto& c : m_Servers)
            c->Close();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        // The job pool may still hold posted sends to these connections.
        std::this_thread::sleep_for(20ms);
    }
    // Writes under the option mutex that the server core also holds for its settings.
    void SetOption(uint32_t id, const std::wstring& value)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemData(id, value);
    }
    // A computer in the registry, stored in the settings.
    SessionPtr Make(uint32_t id, const wchar_t* name, uint32_t ip, const wchar_t* mac,
                    const std::wstring& systemDisks = L"")
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        CMac m;
        m = std::wstring(mac);
        s->AddFromDHCP(id, name, m, ip, 0);
        s->m_sSystemDiskIDs = systemDisks;
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_EQ(m_Reg.AddSession_(s), 1);
        EXPECT_TRUE(s->SaveToOption(1, 0, nullptr));
        return s;
    }
    // A fresh connection pair: the server side in the unlogged pool.
    std::shared_ptr<CTestClient> Connect(std::shared_ptr<CClientConnect>* serverSide = nullptr)
    {
        auto client = std::make_shared<CTestClient>(m_Io, m_Sectors);
        auto server = std::make_shared<CClientConnect>(m_Server);
        server->m_DetachDelay = m_DetachDelay;
        client->socket().connect(m_Acceptor.local_endpoint());
        m_Acceptor.accept(server->socket());
        EXPECT_TRUE(m_Reg.m_UnloginClient.start(server));
        EXPECT_TRUE(client->StartRead());
        m_Clients.push_back(client);
        m_Servers.push_back(server);
        if (serverSide)
            *serverSide = server;
        return client;
    }
    // A login; its reply 56 in `reply`.
    bool Login(CTestClient& client, const std::wstring& mac, const std::wstring& name, const std::wstring& ip,
               ClientReply_* reply, uint64_t level = 5, uint64_t upload = 0, const std::wstring& password = L"",
               uint64_t p1 = 77)
    {
        client.Send(3, p1, level, upload, 0, ItemXml({password, mac, name, ip}));
        ClientReply_ r;
        if (!client.WaitCode(56, &r))
            return false;
        if (reply)
            *reply = r;
        return r.p[1] == 1;
    }
    // Waits until the job pool ran what was posted before.
    void Drain() { DrainJobPool(m_Server); }

    // Members are built in declaration order: m_Server needs m_Dir's path, m_Reg refers into
    // m_Server, and m_Acceptor needs m_Io.
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    // Copied into each server side by Connect; a CClientConnect's own default is 25 s.
    std::chrono::milliseconds m_DetachDelay{300};
    boost::asio::io_context m_Io;
    boost::asio::ip::tcp::acceptor m_Acceptor{m_Io};
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::thread m_Thread;
    std::vector<std::shared_ptr<CTestClient>> m_Clients;
    std::vector<std::shared_ptr<CClientConnect>> m_Servers;
};
