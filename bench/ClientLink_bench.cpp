// Costs of the client-program link: the status list of 2,000 computers in
// one direct page and sorted and paged, against building the same number
// of plain JSON rows; 200 client programs logging in over loopback (as
// computers the registry knows, and as new ones it adds and stores),
// against the same 200 clients answered by an echo peer of the message
// layer, and by a bare poll loop on plain sockets that reads each login's
// bytes and writes one 64-byte answer. At most kWindow clients wait for
// their answer at a time: the server keeps no more than 100 connections
// that have not logged in yet, and closes those beyond.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
constexpr uint32_t kComputers = 2000;
constexpr int kClients = 200;

// A settings folder of its own for every core.
boost::filesystem::path Folder()
{
    static std::atomic<int> next{0};
    const auto path = boost::filesystem::temp_directory_path() /
                      ("orvane-clientbench-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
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

constexpr int kWindow = 50;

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
            m_bAccepted = msg->GetParam2() == 1;
            m_Cv.notify_all();
        }
        return true;
    }
    void OnClose() override
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        m_bClosed = true;
        m_Cv.notify_all();
    }
    // Whether the login was answered and accepted.
    bool Wait()
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        m_Cv.wait_for(guard, std::chrono::seconds(5), [&] { return m_bReplied || m_bClosed; });
        return m_bReplied && m_bAccepted;
    }
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    bool m_bReplied = false;
    bool m_bAccepted = false;
    bool m_bClosed = false;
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

std::wstring BenchMac(uint32_t n)
{
    return wstring_format(L"02:00:00:00:%02X:%02X", (n >> 8) & 0xFF, n & 0xFF);
}

struct Link
{
    // With `known`, the registry holds the kClients computers the clients
    // log in as; otherwise each login adds its computer.
    explicit Link(bool known)
    {
        // The thread count the core's start gives the connection pool.
        for (size_t i = 0; i < CiSCSIServer::kMinConnectionThreads; ++i)
            m_Server.GetIOServicePool()->StartIOThread();
        m_Server.GetJobPool()->StartIOThread();
        // Messages take their blocks from the core's pool, as on a started core.
        m_Server.GetSectorPool()->Load(64ull << 20);
        {
            boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
            m_Server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, known ? 0 : 1);
        }
        for (uint32_t n = 1; known && n <= kClients; ++n)
        {
            auto s = std::make_shared<CiSCSISession>(m_Server);
            CMac mac;
            mac = BenchMac(n);
            s->AddFromDHCP(n, L"bench-" + std::to_wstring(n), mac, 0x0A000000 + n, 0);
            boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_UserMutex);
            m_Server.m_ConnectManager.AddSession_(s);
            s->SaveToOption(1, 0, nullptr);
        }
        m_Server.m_Option.Save();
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
        m_Server.GetJobPool()->join_all();
        m_Server.GetIOServicePool()->join_all();
        m_Server.m_ConnectManager.Unload();
        m_Server.GetSectorPool()->Unload();
        boost::system::error_code ignored;
        boost::filesystem::remove_all(m_Folder, ignored);
    }
    // One login of each of the kClients clients, connecting to `to` (the
    // acceptor when not given); a server side that makeServer returns is
    // closed after the round. The number of accepted logins.
    template <class Server>
    int Round(Server makeServer, boost::asio::ip::tcp::endpoint to = {})
    {
        if (to.port() == 0)
            to = m_Acceptor.local_endpoint();
        std::vector<std::shared_ptr<CWaitClient>> clients;
        std::vector<std::shared_ptr<CAdminConnect>> servers;
        int accepted = 0;
        for (int i = 0; i < kClients; ++i)
        {
            if (i >= kWindow)
                accepted += clients[i - kWindow]->Wait() ? 1 : 0;
            auto client = std::make_shared<CWaitClient>(m_Io, m_Sectors);
            // One address each: the pool of connections not logged in keeps
            // one per address.
            client->socket().open(boost::asio::ip::tcp::v4());
            client->socket().bind({boost::asio::ip::address_v4(0x7F010000u + 1 + static_cast<uint32_t>(i)), 0});
            client->socket().connect(to);
            if (auto server = makeServer(*client))
                servers.push_back(std::move(server));
            client->StartRead();
            // Each client a computer of its own: its MAC and name; a new
            // name and MAC for every login when computers are added.
            const uint32_t n = m_bFreshNames ? m_nNext++ : uint32_t(i + 1);
            CListDataCommon item;
            item.SetItemData(CListDataCommon::kString1 + 1, BenchMac(n));
            item.SetItemData(CListDataCommon::kString1 + 2, L"bench-" + std::to_wstring(n));
            CMarkup document;
            item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
            client->SendCommand_S(3, ws2utf8(document.GetDoc()), 1, 5, 0, 0);
            clients.push_back(client);
        }
        for (int i = std::max(0, kClients - kWindow); i < kClients; ++i)
            accepted += clients[i]->Wait() ? 1 : 0;
        for (auto& client : clients)
            client->Close();
        for (auto& server : servers)
            server->Close();
        return accepted;
    }
    boost::filesystem::path m_Folder = Folder();
    CiSCSIServer m_Server{m_Folder};
    boost::asio::io_context m_Io;
    boost::asio::ip::tcp::acceptor m_Acceptor{m_Io};
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::thread m_Thread;
    bool m_bFreshNames = false;
    uint32_t m_nNext = 1;
};

std::shared_ptr<CAdminConnect> ToCore(Link& link)
{
    auto server = std::make_shared<CClientConnect>(link.m_Server);
    link.m_Acceptor.accept(server->socket());
    link.m_Server.m_ConnectManager.m_UnloginClient.start(server);
    return server;
}

void Report(benchmark::State& state, int accepted)
{
    if (accepted != kClients)
        state.SkipWithError((std::to_string(kClients - accepted) + " logins not accepted").c_str());
}

// Known computers: the login finds the computer and attaches to it.
void BM_Logins200Known(benchmark::State& state)
{
    Link link(true);
    for (auto _ : state)
        Report(state, link.Round([&](CWaitClient&) { return ToCore(link); }));
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_Logins200Known)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// New computers: each login adds its computer and stores it in the
// settings; every round starts from an empty registry.
void BM_Logins200New(benchmark::State& state)
{
    for (auto _ : state)
    {
        state.PauseTiming();
        auto link = std::make_unique<Link>(false);
        link->m_bFreshNames = true;
        state.ResumeTiming();
        Report(state, link->Round([&](CWaitClient&) { return ToCore(*link); }));
        state.PauseTiming();
        link.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_Logins200New)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_BaselineEcho200(benchmark::State& state)
{
    Link link(false);
    for (auto _ : state)
        Report(state, link.Round([&](CWaitClient&) {
            auto server = std::make_shared<CEchoPeer>(link.m_Server.NextConnectionService(), link.m_Sectors);
            link.m_Acceptor.accept(server->socket());
            server->StartRead();
            return std::static_pointer_cast<CAdminConnect>(server);
        }));
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_BaselineEcho200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The bare peer: a listening socket and one thread that polls it and the
// accepted sockets, reads a header and its padded data, and answers a
// header of code 56, until `clients` answers are out.
class CBarePeer
{
public:
    CBarePeer()
    {
        m_Listen = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_Listen, 256);
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_nPort = ntohs(address.sin_port);
    }
    ~CBarePeer() { ::close(m_Listen); }
    uint16_t Port() const { return m_nPort; }
    void Serve(int clients)
    {
        struct Peer_
        {
            std::string in;
            bool answered = false;
        };
        std::map<int, Peer_> peers;
        int answered = 0;
        std::vector<pollfd> polls;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (answered < clients && std::chrono::steady_clock::now() < deadline)
        {
            polls.assign(1, pollfd{m_Listen, POLLIN, 0});
            for (const auto& [fd, peer] : peers)
                if (!peer.answered)
                    polls.push_back({fd, POLLIN, 0});
            if (::poll(polls.data(), polls.size(), 100) <= 0)
                continue;
            if (polls[0].revents & POLLIN)
                for (int fd; (fd = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
                    peers[fd];
            for (size_t i = 1; i < polls.size(); ++i)
            {
                if (!(polls[i].revents & (POLLIN | POLLHUP)))
                    continue;
                Peer_& peer = peers[polls[i].fd];
                const ssize_t n = ::read(polls[i].fd, buffer, sizeof(buffer));
                if (n <= 0)
                {
                    peer.answered = true;  // gone: nothing to answer
                    continue;
                }
                peer.in.append(buffer, size_t(n));
                if (peer.in.size() < msg_head::kSize)
                    continue;
                const auto* head = reinterpret_cast<const uint8_t*>(peer.in.data());
                const size_t whole =
                    msg_head::kSize + msg_head::PaddedLength(LoadBE32(head + msg_head::kDataLength));
                if (peer.in.size() < whole)
                    continue;
                uint8_t answer[msg_head::kSize] = {};
                msg_head::SetHead(answer, 56, LoadBE64(head + msg_head::kParam1), 1, 2, 0);
                (void)::write(polls[i].fd, answer, sizeof(answer));
                peer.answered = true;
                ++answered;
            }
        }
        for (const auto& [fd, peer] : peers)
            ::close(fd);
    }

private:
    int m_Listen = -1;
    uint16_t m_nPort = 0;
};

void BM_BaselineBareSocket200(benchmark::State& state)
{
    Link link(false);
    CBarePeer peer;
    const boost::asio::ip::tcp::endpoint to(boost::asio::ip::address_v4::loopback(), peer.Port());
    for (auto _ : state)
    {
        std::thread server([&] { peer.Serve(kClients); });
        const int accepted = link.Round([](CWaitClient&) { return std::shared_ptr<CAdminConnect>(); }, to);
        server.join();
        Report(state, accepted);
    }
    state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_BaselineBareSocket200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}  // namespace
