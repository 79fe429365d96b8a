// Replies per second and reply latency of the DHCP server for a burst of
// 500 DISCOVERs of 500 computers, with the client cache cold (every
// request asks the registry and builds its reply) and warm (replies come
// from the cache), against a plain UDP echo of the same datagrams (sent
// back twice, as the server sends each reply) in the same run. Server and
// client sit in two namespaces of the benchmark's own on one bridge; at most
// 64 requests are unanswered at a time, so that no socket buffer overflows
// and every request is answered.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "tests/OrvaneDiskAPI/netboot/BridgeNet.h"
#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"

namespace
{
using Clock = std::chrono::steady_clock;
// There is one registry entry and one request per index, and each burst sends every request once.
constexpr int kBurst = 500;
// Bounds how many requests are sent but not yet answered.
constexpr int kWindow = 64;
constexpr uint16_t kEchoPort = 6700;

// Clears the reply cache while holding the server's mutex exclusively, so no request is being
// served meanwhile.
class CBenchServer : public CDHCPserver
{
public:
    using CDHCPserver::CDHCPserver;
    void ClearCache()
    {
        std::unique_lock<boost::shared_mutex> lock(m_Mutex);
        ClearClientInfoCache();
    }
};

// The baseline: every datagram sent back twice to its sender.
class CEcho : public std::enable_shared_from_this<CEcho>
{
public:
    // Binds to port kEchoPort on any address of the namespace it is created in.
    explicit CEcho(boost::asio::io_context& io) : m_Socket(io, boost::asio::ip::udp::endpoint({}, kEchoPort)) {}
    void Start()
    {
        // Keeps 30 receives outstanding, each with its own slot, so the I/O threads can take
        // datagrams in parallel.
        for (int n = 0; n < 30; ++n)
            Receive(std::make_shared<Slot_>());
    }
    void Close() { m_Socket.close(); }

private:
    struct Slot_
    {
        uint8_t m_Data[1458];
        boost::asio::ip::udp::endpoint m_From;
    };
    void Receive(std::shared_ptr<Slot_> slot)
    {
        m_Socket.async_receive_from(boost::asio::buffer(slot->m_Data), slot->m_From,
                                    [self = shared_from_this(), slot](const boost::system::error_code& error, size_t n) {
                                        // After an error, such as the one Close causes, the slot
                                        // is not posted again, which ends that receive chain.
                                        if (error)
                                            return;
                                        // The slot is reposted at once, so the reply goes from a
                                        // copy. The two send handlers keep that copy alive until
                                        // both sends finish.
                                        auto copy = std::make_shared<Slot_>(*slot);
                                        for (int k = 0; k < 2; ++k)
                                            self->m_Socket.async_send_to(boost::asio::buffer(copy->m_Data, n),
                                                                         copy->m_From,
                                                                         [copy](const boost::system::error_code&, size_t) {});
                                        self->Receive(slot);
                                    });
    }
    boost::asio::ip::udp::socket m_Socket;
};

// m_sError is left non-empty when any setup step fails, and Run then skips every benchmark with
// it.
struct CSetup
{
    CBridgeNet m_Net;
    CTestRegistry m_Registry;
    boost::asio::io_context m_Io;
    CIoThreads m_Threads{m_Io};
    std::shared_ptr<CBenchServer> m_pServer;
    std::shared_ptr<CEcho> m_pEcho;
    int m_Client = -1;
    std::string m_sError;
    std::vector<std::vector<uint8_t>> m_Requests;

    CSetup()
    {
        if (!m_Net.Create(m_sError))
            return;
        if (!m_Net.AddHost("s", {"10.77.0.1/24"}) || !m_Net.AddHost("c", {"10.77.0.2/24"}))
        {
            m_sError = "the bench network cannot be built";
            return;
        }
        // Request n carries xid 0x70000000+n, which Burst maps back to n, and asks for IP
        // 10.77.1.(n%250+1). For example, n=260 gives 10.77.1.11.
        for (int n = 0; n < kBurst; ++n)
        {
            const std::string ip = "10.77.1." + std::to_string(n % 250 + 1);
            m_Registry.Add(MacOf(n), ip.c_str(), ("PC-" + std::to_string(n)).c_str()).m_nPxeProgram = n % 7;
            RequestFields fields;
            fields.mac = MacOf(n);
            fields.xid = 0x70000000u + n;
            fields.extra = std::string("\x37\x06\x01\x03\x06\x0c\x0f\x11", 8);
            m_Requests.push_back(BuildRequest(fields));
        }
        // The server and echo sockets are created while inside host "s", and the client socket
        // while inside "c", so each belongs to that namespace. Leave runs even when binding
        // failed.
        m_Net.Enter("s");
        m_pServer = std::make_shared<CBenchServer>(m_Io);
        const bool ok = m_pServer->init(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"}));
        m_pEcho = std::make_shared<CEcho>(m_Io);
        m_pEcho->Start();
        // Ten threads run the shared io_context for both the server and the echo.
        m_Threads.Start(10);
        m_Net.Enter("c");
        m_Client = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Forces an 8 MiB receive buffer so bursts of replies are not dropped.
        const int buffer = 8 << 20;
        ::setsockopt(m_Client, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof(buffer));
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(68);
        if (!ok || ::bind(m_Client, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0)
            m_sError = "the server or the client socket cannot be bound";
        m_Net.Leave();
    }
    // The server and echo are stopped before the I/O threads, and the client socket is closed
    // last.
    ~CSetup()
    {
        if (m_pServer)
            m_pServer->Stop();
        if (m_pEcho)
            m_pEcho->Close();
        m_Threads.Stop();
        if (m_Client >= 0)
            ::close(m_Client);
    }

    // One burst to the port; the latency of each request's first reply.
    bool Burst(uint16_t port, std::vector<double>& latencyUs, double& seconds)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr("10.77.0.1");
        std::vector<Clock::time_point> sentAt(kBurst);
        std::vector<bool> got(kBurst, false);
        int sent = 0, answered = 0;
        const auto start = Clock::now();
        const auto deadline = start + std::chrono::seconds(10);
        uint8_t buffer[2048];
        while (answered < kBurst && Clock::now() < deadline)
        {
            // Refills the window until kWindow requests are unanswered or all kBurst have been
            // sent.
            while (sent < kBurst && sent - answered < kWindow)
            {
                sentAt[sent] = Clock::now();
                ::sendto(m_Client, m_Requests[sent].data(), m_Requests[sent].size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof(to));
                ++sent;
            }
            pollfd p{m_Client, POLLIN, 0};
            // A 50 ms timeout loops back to refill the window and check the deadline.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t n;
            // Drains without blocking; a datagram shorter than 8 bytes ends the drain. The xid is
            // read from offset 4. A foreign xid wraps to a huge unsigned index and is skipped, and
            // the second copy of a reply is skipped by got.
            while ((n = ::recv(m_Client, buffer, sizeof(buffer), MSG_DONTWAIT)) >= 8)
            {
                const uint32_t index = LoadBE32(buffer + 4) - 0x70000000u;
                if (index >= static_cast<uint32_t>(kBurst) || got[index])
                    continue;
                got[index] = true;
                ++answered;
                latencyUs.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[index]).count());
            }
        }
        // Measured before the drain, so the drain's time is not counted.
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // The second copy of the last replies may still arrive: drain them.
        for (pollfd p{m_Client, POLLIN, 0}; ::poll(&p, 1, 20) > 0;)
            if (::recv(m_Client, buffer, sizeof(buffer), MSG_DONTWAIT) <= 0)
                break;
        // True only if all kBurst requests were answered within 10 seconds.
        return answered == kBurst;
    }
};

CSetup& Setup()
{
    static CSetup setup;
    return setup;
}

void Report(benchmark::State& state, std::vector<double>& latency, double seconds, int bursts)
{
    std::sort(latency.begin(), latency.end());
    if (!latency.empty())
    {
        // Latencies gather over all bursts. With 1000 samples, p50 is index 500 and p99 is index
        // 990.
        state.counters["p50_us"] = latency[latency.size() / 2];
        state.counters["p99_us"] = latency[latency.size() * 99 / 100];
    }
    // Total replies over total timed seconds: 3 bursts in 0.6 s gives 2500 per second.
    state.counters["replies_per_s"] = seconds > 0 ? kBurst * bursts / seconds : 0;
}

void Run(benchmark::State& state, uint16_t port, bool cold)
{
    CSetup& setup = Setup();
    if (!setup.m_sError.empty())
    {
        state.SkipWithError(setup.m_sError.c_str());
        return;
    }
    std::vector<double> latency;
    double total = 0;
    int bursts = 0;
    // For the cached DHCP run only, one untimed burst fills the cache before timing starts.
    if (port == CDHCPserver::kPort && !cold)
    {
        std::vector<double> warm;
        double s;
        setup.Burst(port, warm, s);  // fills the cache
    }
    for (auto _ : state)
    {
        if (cold)
        {
            // The cache is cleared with timing paused, so each cold burst pays only for replies
            // built from the registry.
            state.PauseTiming();
            setup.m_pServer->ClearCache();
            state.ResumeTiming();
        }
        double seconds = 0;
        if (!setup.Burst(port, latency, seconds))
        {
            state.SkipWithError("requests went unanswered");
            return;
        }
        total += seconds;
        ++bursts;
    }
    Report(state, latency, total, bursts);
}

void BM_DhcpBurstUncached(benchmark::State& state)
{
    Run(state, CDHCPserver::kPort, true);
}
void BM_DhcpBurstCached(benchmark::State& state)
{
    Run(state, CDHCPserver::kPort, false);
}
void BM_UdpEchoBurstBaseline(benchmark::State& state)
{
    Run(state, kEchoPort, false);
}
// Uses real time because the work runs on other threads and in the server, not on the timing
// thread.
BENCHMARK(BM_UdpEchoBurstBaseline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DhcpBurstUncached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_DhcpBurstCached)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
}  // namespace
