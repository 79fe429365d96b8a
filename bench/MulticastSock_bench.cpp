// Multicast datagrams between two network namespaces of the program's own
// (veth pair, MTU 1500): the socket sends from side A on the benchmark
// thread's namespace, a plain receiver thread in side B counts what arrives
// and stamps each arrival. Baselines in the same run: a plain UDP sendto
// loop of the same datagrams, and for pacing the same loop sleeping the same
// gap itself. Reported: datagrams per second, drops seen by the receiver,
// the measured gap against the configured pause, and the socket buffer sizes
// asked for against those the kernel gave. Skips when namespaces cannot be
// made (run as root).
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/MulticastSock.h"
#include "bench/GroupSocket.h"
#include "tests/support/NetnsPair.h"

using Clock = std::chrono::steady_clock;

namespace
{
constexpr int kBatch = 64;
constexpr uint32_t kBuffer = 50u << 20;

// Counts datagrams to the group in side B.
class CReceiver
{
public:
    explicit CReceiver(const std::string& ns)
        : m_Group(ns, [this](const uint8_t*, size_t) {
              ++m_nCount;
              std::lock_guard<std::mutex> lock(m_Mx);
              if (m_bStamp)
                  m_Stamps.push_back(Clock::now());
          })
    {
    }
    bool Ok() const { return m_Group.Ok(); }
    uint64_t Count() const { return m_nCount.load(); }
    // Waits until `count` arrived or nothing came for 200 ms.
    uint64_t Settle(uint64_t count)
    {
        uint64_t last = Count();
        auto quietSince = Clock::now();
        while (Count() < count && Clock::now() - quietSince < std::chrono::milliseconds(200))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Count() != last)
            {
                last = Count();
                quietSince = Clock::now();
            }
        }
        return Count();
    }
    void Stamp(bool on)
    {
        std::lock_guard<std::mutex> lock(m_Mx);
        m_Stamps.clear();
        m_bStamp = on;
    }
    std::vector<Clock::time_point> Stamps()
    {
        std::lock_guard<std::mutex> lock(m_Mx);
        return m_Stamps;
    }

private:
    std::mutex m_Mx;
    bool m_bStamp = false;
    std::vector<Clock::time_point> m_Stamps;
    std::atomic<uint64_t> m_nCount{0};
    // Last: its thread stops before the members it writes go.
    CGroupReceiver m_Group;
};

class CBenchSock : public CMulticastSock
{
public:
    using CMulticastSock::CMulticastSock;
    MsgPtr Make(uint32_t size)
    {
        std::vector<uint8_t> data(size, 0x5A);
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        msg->SetHead(40, 0, 0, 0, 0);
        msg->SetData(m_pSectorPool, data.data(), size, false);
        return msg;
    }
    bool SendAll(const std::vector<MsgPtr>& msgs)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return SendMsg_(nullptr, msgs);
    }
    void WaitDrained()
    {
        for (;;)
        {
            {
                boost::mutex::scoped_lock lock(m_mutex);
                if (m_nSending == 0 && m_listSend.empty())
                    return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
    uint32_t Delay()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_nSendDelay;
    }
};

// The namespaces, the receiver, the I/O thread and one started socket,
// made once for the program.
struct World
{
    World()
    {
        std::string why;
        if (!pair.Create(why) || !pair.EnterA())
        {
            error = why.empty() ? "cannot enter the namespace" : why;
            return;
        }
        receiver = std::make_unique<CReceiver>("orvmc" + std::to_string(::getpid()) + "b");
        if (!receiver->Ok())
        {
            error = "the receiver cannot join the group";
            return;
        }
        pool->Load(256ull << 20);
        sock = std::make_shared<CBenchSock>(io, pool, kBuffer, kBuffer);
        if (!sock->Start(CNetnsPair::kHostA))
        {
            error = "the multicast socket did not start";
            return;
        }
        thread = std::thread([this] { io.run(); });
        plain = OpenGroupSender(kBuffer, group);
    }
    ~World()
    {
        if (sock)
        {
            sock->Close();
            sock.reset();
        }
        work.reset();
        io.stop();
        if (thread.joinable())
            thread.join();
        receiver.reset();
        if (plain >= 0)
            ::close(plain);
        pair.Leave();
        pair.Destroy();
    }

    CNetnsPair pair;
    std::string error;
    std::unique_ptr<CReceiver> receiver;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::shared_ptr<CSector4KPool> pool = std::make_shared<CSector4KPool>();
    std::shared_ptr<CBenchSock> sock;
    std::thread thread;
    int plain = -1;
    sockaddr_in group{};
};

World& TheWorld()
{
    static World world;
    return world;
}

void Drops(benchmark::State& state, World& w, uint64_t before, uint64_t sent)
{
    const uint64_t got = w.receiver->Settle(before + sent) - before;
    state.counters["datagrams_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    state.counters["dropped"] = double(sent > got ? sent - got : 0);
    state.counters["drop_pct"] = sent ? 100.0 * double(sent > got ? sent - got : 0) / double(sent) : 0;
}

void BM_MulticastSock(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    w.sock->SetLimit(0, size);
    std::vector<CMulticastSock::MsgPtr> msgs;
    for (int i = 0; i < kBatch; ++i)
        msgs.push_back(w.sock->Make(size));
    const uint64_t before = w.receiver->Count();
    uint64_t sent = 0;
    for (auto _ : state)
    {
        w.sock->SendAll(msgs);
        w.sock->WaitDrained();
        sent += kBatch;
    }
    Drops(state, w, before, sent);
    state.counters["pause_us"] = w.sock->Delay();
    boost::asio::socket_base::send_buffer_size snd;
    boost::asio::socket_base::receive_buffer_size rcv;
    w.sock->socket().get_option(snd);
    w.sock->socket().get_option(rcv);
    state.counters["sndbuf_asked"] = kBuffer;
    state.counters["sndbuf_got"] = snd.value();
    state.counters["rcvbuf_asked"] = kBuffer;
    state.counters["rcvbuf_got"] = rcv.value();
    state.SetBytesProcessed(int64_t(sent) * (size + 64));
}
BENCHMARK(BM_MulticastSock)->Arg(1024)->Arg(8000)->Arg(65440)->UseRealTime();

// Baseline: the same datagrams from a plain UDP socket, back to back.
void BM_PlainUdpLoop(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const uint32_t size = static_cast<uint32_t>(state.range(0)) == 1024 ? 1416 : uint32_t(state.range(0));
    std::vector<uint8_t> datagram(64 + ((size + 3) & ~3u), 0x5A);
    const uint64_t before = w.receiver->Count();
    uint64_t sent = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            ::sendto(w.plain, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&w.group),
                     sizeof w.group);
        sent += kBatch;
    }
    Drops(state, w, before, sent);
    state.SetBytesProcessed(int64_t(sent) * (size + 64));
}
BENCHMARK(BM_PlainUdpLoop)->Arg(1024)->Arg(8000)->Arg(65440)->UseRealTime();

// Mean gap between arrivals and its mean distance from the pause.
// Gaps are taken inside each run only.
void Gaps(benchmark::State& state, const std::vector<std::vector<Clock::time_point>>& runs, double pause)
{
    double sum = 0, err = 0, n = 0, arrived = 0;
    for (const auto& stamps : runs)
    {
        arrived += double(stamps.size());
        for (size_t i = 1; i < stamps.size(); ++i)
        {
            const double gap = std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count();
            sum += gap;
            err += std::fabs(gap - pause);
            n += 1;
        }
    }
    n = n > 0 ? n : 1;
    state.counters["gap_us"] = sum / n;
    state.counters["pace_err_us"] = err / n;
    state.counters["pause_us"] = pause;
    state.counters["arrived_per_run"] = runs.empty() ? 0 : arrived / double(runs.size());
}

// A run of 20 full datagrams under a budget of 200 a second: the socket
// spaces them by (1,000,000 - 200,000) / 200 = 4,000 us.
constexpr uint32_t kPacedRun = 20;
constexpr uint32_t kPacedLimit = 200 * 65504;

void BM_MulticastSockPacing(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    w.sock->SetLimit(kPacedLimit, 65440);
    std::vector<CMulticastSock::MsgPtr> msgs;
    for (uint32_t i = 0; i < kPacedRun; ++i)
        msgs.push_back(w.sock->Make(65440));
    std::vector<std::vector<Clock::time_point>> all;
    for (auto _ : state)
    {
        state.PauseTiming();
        w.receiver->Settle(w.receiver->Count() + 1000000);  // quiet first
        w.receiver->Stamp(true);
        state.ResumeTiming();
        w.sock->SendAll(msgs);
        w.sock->WaitDrained();
        state.PauseTiming();
        const uint64_t now = w.receiver->Count();
        w.receiver->Settle(now + 1000000);
        auto stamps = w.receiver->Stamps();
        w.receiver->Stamp(false);
        all.push_back(std::move(stamps));
        // A tick may fall inside the run and reset the budget: harmless here.
        state.ResumeTiming();
    }
    Gaps(state, all, w.sock->Delay());
    w.sock->SetLimit(0, 65440);
}
BENCHMARK(BM_MulticastSockPacing)->Iterations(3)->UseRealTime();

// Baseline: the plain loop sleeping the same pause between its datagrams.
void BM_PlainUdpPacing(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const uint32_t pause = (1000000 - 200 * 1000) / 200;
    std::vector<uint8_t> datagram(65504, 0x5A);
    std::vector<std::vector<Clock::time_point>> all;
    for (auto _ : state)
    {
        state.PauseTiming();
        w.receiver->Settle(w.receiver->Count() + 1000000);
        w.receiver->Stamp(true);
        state.ResumeTiming();
        for (uint32_t i = 0; i < kPacedRun; ++i)
        {
            if (i)
                std::this_thread::sleep_for(std::chrono::microseconds(pause));
            ::sendto(w.plain, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&w.group),
                     sizeof w.group);
        }
        state.PauseTiming();
        w.receiver->Settle(w.receiver->Count() + 1000000);
        auto stamps = w.receiver->Stamps();
        w.receiver->Stamp(false);
        all.push_back(std::move(stamps));
        state.ResumeTiming();
    }
    Gaps(state, all, pause);
}
BENCHMARK(BM_PlainUdpPacing)->Iterations(3)->UseRealTime();
}  // namespace
