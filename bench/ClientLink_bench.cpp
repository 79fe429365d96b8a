// Costs of the client-program link: the status list of 2,000 computers in
// one direct page and sorted and paged, against building the same number
// of plain JSON rows; 200 client programs logging in over loopback, against
// 200 connections that get their reply from a plain echo peer.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
constexpr uint32_t kComputers = 2000;
constexpr int kClients = 200;

boost::filesystem::path Folder()
{
    const auto path = boost::filesystem::temp_directory_path() / ("orvane-clientbench-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(path);
    return path;
}

struct Registry
{
    Registry()
    {
        for (uint32_t id = 1; id <= kComputers; ++id)
        {
            auto s = std::make_shared<CiSCSISession>(m_Server);
            s->AddFromDHCP(id, L"pc-" + std::to_wstring(id), CMac(), 0x0A000000 + id, 0);
            boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_UserMutex);
            m_Server.m_ConnectManager.AddSession_(s);
        }
    }
    CiSCSIServer m_Server{Folder()};
};

Registry& Shared()
{
    static Registry* registry = new Registry;
    return *registry;
}

void BM_StatusListDirect(benchmark::State& state)
{
    CiSCSIConnectManager& reg = Shared().m_Server.m_ConnectManager;
    for (auto _ : state)
    {
        boost::json::object answer;
        reg.GetComputerStatus(answer, nullptr);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_StatusListDirect)->Unit(benchmark::kMicrosecond);

void BM_StatusListSortedPaged(benchmark::State& state)
{
    CiSCSIConnectManager& reg = Shared().m_Server.m_ConnectManager;
    for (auto _ : state)
    {
        PAGE_SET_QUERY_ query;
        query.OrderBy = L"IP";
        query.PageSize = 50;
        query.PageNum = 3;
        boost::json::object answer;
        reg.GetComputerStatus(answer, &query);
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_StatusListSortedPaged)->Unit(benchmark::kMicrosecond);

// Baseline: the same number of offline rows built straight into JSON.
void BM_BaselinePlainRows(benchmark::State& state)
{
    for (auto _ : state)
    {
        boost::json::array rows;
        for (uint32_t id = 1; id <= kComputers; ++id)
            rows.push_back(boost::json::object{{"ID", id},
                                               {"Online", 0},
                                               {"OnlineTime", int64_t(0)},
                                               {"EnableUpload", 0},
                                               {"TypeID", 0},
                                               {"LastModify", int64_t(0)}});
        boost::json::object answer{{"total", kComputers}, {"rows", std::move(rows)}};
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_BaselinePlainRows)->Unit(benchmark::kMicrosecond);

// ---- logins ------------------------------------------------------------------

class CWaitClient : public CAdminConnect
{
public:
    using CAdminConnect::CAdminConnect;
    bool handle_message(const MsgPtr& msg) override
    {
        if (msg->GetCommand() == 56)
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_bReplied = true;
            m_Cv.notify_all();
        }
        return true;
    }
    void Wait()
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        m_Cv.wait_for(guard, std::chrono::seconds(5), [&] { return m_bReplied; });
    }
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    bool m_bReplied = false;
};

// The echo peer of the baseline: answers every message with an empty 56.
class CEchoPeer : public CAdminConnect
{
public:
    using CAdminConnect::CAdminConnect;
    bool handle_message(const MsgPtr& msg) override
    {
        return SendCommand_(56, msg->GetParam1(), 1, 2, 0, nullptr, 0, false);
    }
};

struct Link
{
    Link()
    {
        m_Server.GetIOServicePool()->StartIOThread();
        m_Server.GetJobPool()->StartIOThread();
        {
            boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
            m_Server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, 1);
        }
        m_Acceptor.open(boost::asio::ip::tcp::v4());
        m_Acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        m_Acceptor.listen(256);
        m_Thread = std::thread([this] {
            auto guard = boost::asio::make_work_guard(m_Io);
            m_Io.run();
        });
    }
    ~Link()
    {
        m_Io.stop();
        m_Thread.join();
    }
    template <class Server>
    void Round(Server makeServer)
    {
        std::vector<std::shared_ptr<CWaitClient>> clients;
        std::vector<std::shared_ptr<CAdminConnect>> servers;
        for (int i = 0; i < kClients; ++i)
        {
            auto client = std::make_shared<CWaitClient>(m_Io, m_Sectors);
            // One address each: the pool of connections not logged in keeps
            // one per address.
            client->socket().open(boost::asio::ip::tcp::v4());
            client->socket().bind({boost::asio::ip::address_v4(0x7F010000u + 1 + static_cast<uint32_t>(i)), 0});
            client->socket().connect(m_Acceptor.local_endpoint());
            servers.push_back(makeServer(*client));
            client->StartRead();
            // Each client a computer of its own: its MAC and name.
            CListDataCommon item;
            item.SetItemData(CListDataCommon::kString1 + 1,
                             wstring_format(L"02:00:00:00:%02X:%02X", (m_nNext >> 8) & 0xFF, m_nNext & 0xFF));
            item.SetItemData(CListDataCommon::kString1 + 2, L"bench-" + std::to_wstring(m_nNext));
            ++m_nNext;
            CMarkup document;
            item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
            client->SendCommand_S(3, ws2utf8(document.GetDoc()), 1, 5, 0, 0);
            clients.push_back(client);
        }
        for (auto& client : clients)
        {
            client->Wait();
            client->Close();
        }
        for (auto& server : servers)
            server->Close();
    }
    CiSCSIServer m_Server{Folder()};
    boost::asio::io_context m_Io;
    boost::asio::ip::tcp::acceptor m_Acceptor{m_Io};
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::thread m_Thread;
    uint32_t m_nNext = 1;
};

void BM_Logins200(benchmark::State& state)
{
    Link link;
    for (auto _ : state)
        link.Round([&](CWaitClient&) {
            auto server = std::make_shared<CClientConnect>(link.m_Server);
            link.m_Acceptor.accept(server->socket());
            link.m_Server.m_ConnectManager.m_UnloginClient.start(server);
            return std::static_pointer_cast<CAdminConnect>(server);
        });
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_Logins200)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BaselineEcho200(benchmark::State& state)
{
    Link link;
    for (auto _ : state)
        link.Round([&](CWaitClient&) {
            auto server = std::make_shared<CEchoPeer>(link.m_Server.NextConnectionService(), link.m_Sectors);
            link.m_Acceptor.accept(server->socket());
            server->StartRead();
            return std::static_pointer_cast<CAdminConnect>(server);
        });
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_BaselineEcho200)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
