// Console image reads (command 34) of 10 MiB less one byte, the most one
// message carries, from a computer's personal disk over loopback, against
// pread of the same bytes from the same file in the same run; and the
// latency of a computer list (command 12) on a second console while the
// first streams those reads, against the same list with the link idle.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "server/console/Server.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace
{
// One read per message: 10 MiB less one byte, the most a single message carries.
constexpr uint32_t kChunk = msg_head::kMaxSendLength;
constexpr uint64_t kImageBytes = 64u << 20;
const uint64_t kKey = (uint64_t(1) << 32) | 7;

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of
// SIGPIPE, and any result ≤ 0 gives false.
bool SendAll(int fd, const uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// recv returns 0 when the peer closes and negative on an error or an SO_RCVTIMEO timeout; both
// give false.
bool RecvAll(int fd, uint8_t* data, size_t size)
{
    for (size_t done = 0; done < size;)
    {
        const ssize_t n = ::recv(fd, data + done, size - done, 0);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// One header-only command; the reply's head and data.
bool Ask(int fd, uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint8_t* head, std::vector<uint8_t>& data)
{
    // A zeroed head with only the command and three params set, and no data following.
    uint8_t out[msg_head::kSize] = {};
    msg_head::SetHead(out, command, p1, p2, p3, 0);
    if (!SendAll(fd, out, sizeof out) || !RecvAll(fd, head, msg_head::kSize))
        return false;
    // The reply's data length comes from its head, read big-endian, and exactly that many bytes
    // are read next.
    data.resize(LoadBE32(head + msg_head::kDataLength));
    return RecvAll(fd, data.data(), data.size());
}

// The console service and core of a test folder, with computer 7's
// personal disk on a 64 MiB image.
class CConsoleBench
{
public:
    // Set-up order: settings and folder, the global options with a fresh admin port, server start,
    // the image, the core, computer 7's session, the console link, and finally the disk open.
    bool Up()
    {
        if (!service_test::WriteSettings(m_Dir.path(), service_test::FreePort(), service_test::FreePort()))
            return false;
        SetIscsiServerFolder(m_Dir.path());
        auto option = std::make_shared<COptionMain>(false);
        option->m_OptionFile.SetPath(m_Dir.path() / "OrvaneDisk.set");
        {
            boost::mutex::scoped_lock lock(option->m_Mutex);
            option->m_pOption->SetItemDataVal(OPT_AdminPort, service_test::FreePort());
        }
        // The global options must be in place before CServer is constructed and started.
        g_OptionMain = option;
        m_Server = std::make_unique<CServer>();
        // Start must return 1, and the status must reach 1 within 30 s; otherwise Up fails.
        if (m_Server->Start() != 1 ||
            !WaitUntil([&] { return m_Server->ServiceStatus() == 1; }, std::chrono::seconds(30)))
            return false;
        m_Image = m_Dir.path() / "pc.img";
        Shell("head -c " + std::to_string(kImageBytes) + " /dev/urandom > '" + m_Image.string() + "'");
        // The core is acquired only after the service is up, and the session is built on it.
        m_Core = AcquireIscsiServer();
        if (!m_Core)
            return false;
        m_Pc = std::make_shared<CiSCSISession>(*m_Core);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:07");
        m_Pc->AddFromDHCP(7, L"pc-7", mac, 0x0A000007, 0);
        m_Pc->m_PersonalDiskStatus.m_sPersonDisk = m_Image.wstring();
        {
            boost::mutex::scoped_lock lock(m_Core->m_ConnectManager.m_UserMutex);
            // The session is added while m_UserMutex is held.
            m_Core->m_ConnectManager.AddSession_(m_Pc);
        }
        // m_fd is the link that every command 34 read uses later.
        m_fd = Connect();
        uint8_t head[msg_head::kSize];
        std::vector<uint8_t> data;
        // Open the disk once.
        return m_fd >= 0 && Ask(m_fd, 32, kKey, 0, 0, head, data);
    }
    // A logged-in console link (trusted local login, same user), or -1.
    int Connect()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // A stalled server fails the run instead of hanging it.
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        // TCP_NODELAY keeps small command heads from being held back.
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(m_Server->ListenPort());
        to.sin_addr.s_addr = htonl(0x7f000001u);
        uint8_t head[msg_head::kSize];
        std::vector<uint8_t> data;
        // The login reply must carry param 2 = 1; on any failure the socket is closed and -1
        // returned.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            !Ask(fd, 3, 1, 0, 0, head, data) || LoadBE64(head + msg_head::kParam2) != 1)
        {
            ::close(fd);
            return -1;
        }
        // Every link is recorded so Down closes it.
        m_Links.push_back(fd);
        return fd;
    }
    // Computers in the service's mirror table, so a list has rows to push.
    void AddComputers(int count)
    {
        static const CListDataUser table;
        // Rows are numbered from 100, so a count of 200 adds computers 100 to 299.
        for (int i = 100; i < 100 + count; ++i)
        {
            TreeListItemPtr row = table.NewListDataItem();
            row->SetItemDataVal(1, i);
            row->SetItemData(CListDataUser::kName, L"pc-" + std::to_wstring(i));
            row->SetItemData(CListDataUser::kIP, L"10.1.0." + std::to_wstring(i));
            std::vector<uint8_t> image;
            CListDataUser::GetItemData(row, image);
            // The table mutex is taken per row while the record goes into the mirror table.
            boost::recursive_mutex::scoped_lock lock(m_Server->m_TableMutex);
            m_Server->m_ListUser.AddFromUserInfo(image.data(), image.size());
        }
    }
    // Tear-down runs roughly in reverse: links closed, then session and core references dropped
    // before Stop. It then waits up to 30 s for the servers to be deleted before clearing the
    // globals.
    void Down()
    {
        for (const int fd : m_Links)
            ::close(fd);
        m_Pc.reset();
        m_Core.reset();
        m_Server->Stop();
        m_Server.reset();
        WaitIscsiServersDeleted(std::chrono::seconds(30));
        g_OptionMain.reset();
        SetIscsiServerFolder({});
    }
    CTempDir m_Dir;
    std::unique_ptr<CServer> m_Server;
    boost::filesystem::path m_Image;
    std::shared_ptr<CiSCSIServer> m_Core;
    std::shared_ptr<CiSCSISession> m_Pc;
    int m_fd = -1;
    std::vector<int> m_Links;
};

// A whole service is started and stopped per benchmark run.
void BM_Console34Read(benchmark::State& state)
{
    CConsoleBench bench;
    if (!bench.Up())
    {
        state.SkipWithError("console set-up failed");
        return;
    }
    uint8_t head[msg_head::kSize];
    std::vector<uint8_t> data;
    uint64_t offset = 0;
    for (auto _ : state)
    {
        if (!Ask(bench.m_fd, 34, kKey, kChunk, offset, head, data) || data.size() != kChunk)
        {
            state.SkipWithError("read failed");
            break;
        }
        // Wrapping modulo (image − chunk) keeps every read inside the 64 MiB image. With a chunk c
        // of 10 MiB − 1, offsets run 0, c, ..., 5c, and the sixth step wraps to 6 MiB − 7.
        offset = (offset + kChunk) % (kImageBytes - kChunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    bench.Down();
}

void BM_PreadBaseline(benchmark::State& state)
{
    // Its own random image of the same size, read in the same offset pattern.
    CTempDir dir;
    const std::string image = dir.File("pc.img");
    Shell("head -c " + std::to_string(kImageBytes) + " /dev/urandom > '" + image + "'");
    const int fd = ::open(image.c_str(), O_RDONLY);
    std::vector<uint8_t> buffer(kChunk);
    uint64_t offset = 0;
    for (auto _ : state)
    {
        if (::pread(fd, buffer.data(), kChunk, off_t(offset)) != ssize_t(kChunk))
        {
            state.SkipWithError("pread failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
        offset = (offset + kChunk) % (kImageBytes - kChunk);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    ::close(fd);
}
// One computer list: the status marker, a push per computer, and the status
// table ending on param 1 = 1; pushes counted.
bool ListComputers(int fd, int& pushes)
{
    uint8_t out[msg_head::kSize] = {};
    msg_head::SetHead(out, 12, 0, 0, 0, 0);
    if (!SendAll(fd, out, sizeof out))
        return false;
    pushes = 0;
    uint8_t head[msg_head::kSize];
    std::vector<uint8_t> data;
    // Caps the messages per list at 100000, so an endless stream fails instead of looping.
    for (int messages = 0; messages < 100000; ++messages)
    {
        if (!RecvAll(fd, head, msg_head::kSize))
            return false;
        data.resize(LoadBE32(head + msg_head::kDataLength));
        if (!RecvAll(fd, data.data(), data.size()))
            return false;
        const uint16_t command = LoadBE16(head + msg_head::kCommand);
        if (command == 13)
            ++pushes;
        if (command == 19 && LoadBE64(head + msg_head::kParam1) == 1)
            return true;
    }
    return false;
}

constexpr int kListed = 200;

// Arg 0: list latency with the link idle (the baseline); arg 1: the same
// list while another console streams command 34 reads without pause.
void BM_ComputerListLatency(benchmark::State& state)
{
    CConsoleBench bench;
    if (!bench.Up())
    {
        state.SkipWithError("console set-up failed");
        return;
    }
    // One untimed list first; it must push at least kListed rows, or the run is skipped.
    bench.AddComputers(kListed);
    const int lister = bench.Connect();
    int pushes = 0;
    if (lister < 0 || !ListComputers(lister, pushes) || pushes < kListed)
    {
        state.SkipWithError("list failed");
        bench.Down();
        return;
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> readFailed{false};
    std::atomic<uint64_t> readBytes{0};
    std::thread reader;
    // Taken before the reader starts, so reads_MBps covers the reader's whole lifetime.
    const auto readStart = std::chrono::steady_clock::now();
    // The reader runs only for arg 1, on the first link, while lists use the second.
    if (state.range(0) == 1)
        reader = std::thread([&] {
            uint8_t head[msg_head::kSize];
            std::vector<uint8_t> data;
            uint64_t offset = 0;
            while (!stop.load())
            {
                // Pushes the list causes may reach this link too: skip them.
                bool ok = Ask(bench.m_fd, 34, kKey, kChunk, offset, head, data);
                // Replies that are not command 34 are read whole and dropped, up to 100000 of
                // them, before the chunk-size check.
                for (int skipped = 0; ok && LoadBE16(head + msg_head::kCommand) != 34 && skipped < 100000; ++skipped)
                    ok = RecvAll(bench.m_fd, head, msg_head::kSize) &&
                         (data.resize(LoadBE32(head + msg_head::kDataLength)), RecvAll(bench.m_fd, data.data(), data.size()));
                if (!ok || data.size() != kChunk)
                {
                    // Only flagged here; the failure is reported after the join.
                    readFailed = true;
                    return;
                }
                readBytes += kChunk;
                offset = (offset + kChunk) % (kImageBytes - kChunk);
            }
        });

    std::vector<double> latencies;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (!ListComputers(lister, pushes) || pushes < kListed)
        {
            state.SkipWithError("list failed");
            break;
        }
        latencies.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    // The reader sees stop only between reads, so join waits for its current read to finish.
    stop = true;
    if (reader.joinable())
        reader.join();
    const double readSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
    if (readFailed)
        state.SkipWithError("reads failed");
    if (!latencies.empty())
    {
        // After sorting, the median is index size/2, and p99 is index size×99/100, clamped to the
        // last index. With 50 samples it is index 49; with 1000 it is 990.
        std::sort(latencies.begin(), latencies.end());
        state.counters["median_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
        state.counters["lists"] = double(latencies.size());
    }
    if (state.range(0) == 1)
        state.counters["reads_MBps"] = double(readBytes.load()) / 1e6 / readSeconds;
    bench.Down();
}
}  // namespace

// Registered for both args, with at least 2 s each and wall-clock timing.
BENCHMARK(BM_ComputerListLatency)->Arg(0)->Arg(1)->MinTime(2.0)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PreadBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Console34Read)->Unit(benchmark::kMillisecond)->UseRealTime();
