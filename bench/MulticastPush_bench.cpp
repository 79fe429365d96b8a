// A multicast push of a disk image, the way the administration starts one
// (the registry's StartMulticast and MulticastDisk over a disk of the disk
// manager, the sender on the server's I/O pool, its real one-second tick),
// from side A of two network namespaces joined by a veth pair (MTU 1500)
// to a receiver thread in side B whose buffer is set to 64 MiB.
//
// Limited runs: MB/s over whole ticks from the first block, against the rate
// given to SetLimit (ratio_to_limit; the goal is 0.9 or more), and blocks
// lost inside the measured run. Unlimited run: the whole image, against a
// same-run baseline that preads the same blocks from the file and sends
// them as the same datagrams from a plain UDP socket, back to back.
// Skips when namespaces cannot be made (run as root).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/MulticastSender.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "bench/FilledVhd.h"
#include "bench/GroupSocket.h"
#include "tests/support/NetnsPair.h"

using Clock = std::chrono::steady_clock;

namespace
{
constexpr uint32_t kDiskID = 7;
constexpr uint64_t kImageSize = 512ull << 20;
constexpr uint32_t kPayload = CMulticastSock::kDefaultPacketSize;
constexpr uint32_t kDatagram = CMulticastSock::kDatagramSize;
constexpr uint16_t kContent = CMulticastSender::kCmdContent;
// Whole ticks a limited run is measured over.
constexpr int kTicks = 5;

// Header fields of a datagram, big-endian: command at 6, p1 at 24, p2 at 32.
uint16_t Command(const uint8_t* d) { return uint16_t(d[6] << 8 | d[7]); }
uint64_t Big64(const uint8_t* d)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v = v << 8 | d[i];
    return v;
}

// Records every content block of the disk that arrives in side B.
class CBlockReceiver
{
public:
    struct Arrival
    {
        uint32_t block;
        Clock::time_point at;
    };

    explicit CBlockReceiver(const std::string& ns)
        : m_Group(ns, [this](const uint8_t* d, size_t n) {
              if (n < 64 || Command(d) != kContent || Big64(&d[24]) != kDiskID)
                  return;
              const Arrival arrival{static_cast<uint32_t>(Big64(&d[32])), Clock::now()};
              std::lock_guard<std::mutex> lock(m_Mx);
              m_Arrivals.push_back(arrival);
          })
    {
    }
    bool Ok() const { return m_Group.Ok(); }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_Mx);
        m_Arrivals.clear();
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mx);
        return m_Arrivals.size();
    }
    // Waits until `count` blocks arrived or none came for 300 ms.
    std::vector<Arrival> Settle(size_t count)
    {
        size_t last = Count();
        auto quietSince = Clock::now();
        while (Count() < count && Clock::now() - quietSince < std::chrono::milliseconds(300))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (Count() != last)
            {
                last = Count();
                quietSince = Clock::now();
            }
        }
        std::lock_guard<std::mutex> lock(m_Mx);
        return m_Arrivals;
    }
    // Waits until the first block arrived; false after `limit`.
    bool WaitFirst(std::chrono::seconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Count() == 0)
        {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    std::mutex m_Mx;
    std::vector<Arrival> m_Arrivals;
    // Last: its thread stops before the members it writes go.
    CGroupReceiver m_Group;
};

boost::filesystem::path Folder()
{
    const auto path = boost::filesystem::temp_directory_path() / ("orvane-pushbench-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(path);
    return path;
}

// The namespaces, the server with its disk and one ready computer, the
// receiver and the plain socket of the baseline, made once.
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
        receiver = std::make_unique<CBlockReceiver>(pair.NameB());
        if (!receiver->Ok())
        {
            error = "the receiver cannot join the group";
            return;
        }
        server.GetSectorPool()->Load(256ull << 20);
        for (int i = 0; i < 4; ++i)
            server.GetIOServicePool()->StartIOThread();
        server.GetJobPool()->StartIOThread();
        // A flat image with a pattern in every block, read from the page cache.
        image = (folder / "push.vhd").string();
        if (!MakeFilledVhd(server, image, kImageSize))
        {
            error = "the image cannot be made";
            return;
        }
        if (!AddSystemDisk(server, kDiskID, L"push", image))
        {
            error = "the disk cannot be added";
            return;
        }
        imageSize = server.m_VirDiskManager.GetLun(kDiskID)->GetImageSize();
        computer = std::make_shared<CiSCSISession>(server);
        CMac mac;
        mac = std::wstring(L"02:00:00:00:00:42");
        computer->AddFromDHCP(1, L"PUSH-1", mac, (10u << 24) | (77u << 16) | 2u, 0);
        computer->m_sSystemDiskIDs = std::to_wstring(kDiskID);
        server.m_ConnectManager.AddSession(computer);
        if (server.m_ConnectManager.StartMulticast(kDiskID, CNetnsPair::kHostA) != 1)
        {
            error = "the multicast sender did not start";
            return;
        }
        plain = OpenGroupSender(CMulticastSender::kBufferSize, group);
        file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    }
    ~World()
    {
        server.m_ConnectManager.StopMulticast();
        if (plain >= 0)
            ::close(plain);
        if (file >= 0)
            ::close(file);
        receiver.reset();
        pair.Leave();
        pair.Destroy();
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder, ec);
    }
    // A push at `rate` bytes a second (0: no limit) with the computer ready.
    bool Push(uint32_t rate)
    {
        server.m_ConnectManager.CancelMulticastDisk(kDiskID);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what was queued drains
        receiver->Clear();
        computer->SetMulticastStatus(3);
        return server.m_ConnectManager.MulticastDisk(kDiskID, rate, 0, kPayload, "") == 1;
    }

    CNetnsPair pair;
    std::string error;
    boost::filesystem::path folder = Folder();
    CiSCSIServer server{folder};
    std::shared_ptr<CiSCSISession> computer;
    std::unique_ptr<CBlockReceiver> receiver;
    std::string image;
    // The image file's bytes: what the push sends.
    uint64_t imageSize = 0;
    int plain = -1;
    int file = -1;
    sockaddr_in group{};
};

World& TheWorld()
{
    static World world;
    return world;
}

uint32_t Blocks() { return static_cast<uint32_t>((TheWorld().imageSize + kPayload - 1) / kPayload); }

// Blocks missing below the highest one that arrived.
double Lost(const std::vector<CBlockReceiver::Arrival>& got, uint32_t upTo)
{
    std::set<uint32_t> seen;
    for (const auto& a : got)
        if (a.block < upTo)
            seen.insert(a.block);
    return double(upTo) - double(seen.size());
}

// Limited: bytes of the first kTicks whole seconds after the first block.
void BM_MulticastPushLimited(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const uint32_t rate = static_cast<uint32_t>(state.range(0)) << 20;
    double mbps = 0, lost = 0;
    for (auto _ : state)
    {
        if (!w.Push(rate) || !w.receiver->WaitFirst(std::chrono::seconds(5)))
        {
            state.SkipWithError("the push did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kTicks * 1000 + 500));
        w.server.m_ConnectManager.CancelMulticastDisk(kDiskID);
        const auto got = w.receiver->Settle(~size_t(0));
        const auto start = got.front().at;
        uint64_t bytes = 0;
        uint32_t highest = 0;
        for (const auto& a : got)
            if (a.at - start < std::chrono::seconds(kTicks))
            {
                bytes += kPayload;
                highest = std::max(highest, a.block);
            }
        mbps = double(bytes) / kTicks / double(1 << 20);
        lost = Lost(got, highest + 1);
    }
    state.counters["MBps"] = mbps;
    state.counters["limit_MBps"] = double(rate) / double(1 << 20);
    state.counters["ratio_to_limit"] = mbps * double(1 << 20) / double(rate);
    state.counters["lost_blocks"] = lost;
}
BENCHMARK(BM_MulticastPushLimited)->Arg(8)->Arg(32)->Arg(96)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Unlimited: the whole image, first block to last.
void BM_MulticastPushUnlimited(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    double mbps = 0, lost = 0;
    for (auto _ : state)
    {
        if (!w.Push(0) || !w.receiver->WaitFirst(std::chrono::seconds(5)))
        {
            state.SkipWithError("the push did not start");
            return;
        }
        const auto got = w.receiver->Settle(Blocks());
        const double seconds = std::chrono::duration<double>(got.back().at - got.front().at).count();
        mbps = double(got.size()) * kPayload / seconds / double(1 << 20);
        lost = Lost(got, Blocks());
    }
    state.counters["MBps"] = mbps;
    state.counters["lost_blocks"] = lost;
}
BENCHMARK(BM_MulticastPushUnlimited)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

// Baseline: pread of each block and a plain sendto of the same datagram.
void BM_BaselinePreadSendto(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    w.server.m_ConnectManager.CancelMulticastDisk(kDiskID);
    std::vector<uint8_t> datagram(kDatagram, 0);
    double mbps = 0, lost = 0;
    for (auto _ : state)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        w.receiver->Clear();
        for (uint32_t block = 0; block < Blocks(); ++block)
        {
            const uint64_t offset = uint64_t(block) * kPayload;
            const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kPayload, w.imageSize - offset));
            if (::pread(w.file, datagram.data() + 64, length, off_t(offset)) != ssize_t(length))
                break;
            datagram[6] = uint8_t(kContent >> 8);
            datagram[7] = uint8_t(kContent);
            for (int i = 0; i < 8; ++i)
            {
                datagram[24 + i] = uint8_t(uint64_t(kDiskID) >> (56 - 8 * i));
                datagram[32 + i] = uint8_t(uint64_t(block) >> (56 - 8 * i));
            }
            ::sendto(w.plain, datagram.data(), 64 + ((length + 3) & ~3u), 0,
                     reinterpret_cast<const sockaddr*>(&w.group), sizeof w.group);
        }
        const auto got = w.receiver->Settle(Blocks());
        if (got.size() < 2)
        {
            state.SkipWithError("nothing arrived");
            return;
        }
        const double seconds = std::chrono::duration<double>(got.back().at - got.front().at).count();
        mbps = double(got.size()) * kPayload / seconds / double(1 << 20);
        lost = Lost(got, Blocks());
    }
    state.counters["MBps"] = mbps;
    state.counters["lost_blocks"] = lost;
}
BENCHMARK(BM_BaselinePreadSendto)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);
}  // namespace
