// 100 TFTP clients fetch ipxe.efi at once on loopback, at block sizes 512,
// 1,428 and 16,384: the time until the last one has the whole file, and the
// peak of the descriptors the server holds meanwhile. Baseline in the same
// run: tftpd-hpa (in.tftpd, a process per transfer) serving the same bytes
// to the same clients. The clients are plain UDP sockets driven by one
// thread, lock-step, resending after a quiet second. Skips the baseline when
// in.tftpd is not installed.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

namespace
{
// Clients per round; FetchAll, OpenClients and the throughput counter all size themselves by it.
constexpr int kClients = 100;
// A fixed port for in.tftpd, because the baseline runs as a separate process and cannot report a
// system-chosen port back to the clients.
constexpr uint16_t kBaselinePort = 16969;

// Counts a directory's entries that do not start with a dot, so . and .. are left out; a folder
// that cannot be opened counts as 0. The descriptor that opendir holds is listed in /proc/self/fd,
// but it is present in both the before count and the sampled counts, so it cancels in their
// difference.
int CountEntries(const std::string& folder)
{
    int n = 0;
    if (DIR* d = ::opendir(folder.c_str()))
    {
        while (dirent* e = ::readdir(d))
            n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Descriptors of a process and of its children (one level, as in.tftpd forks).
int TreeDescriptors(pid_t root)
{
    int total = CountEntries("/proc/" + std::to_string(root) + "/fd");
    if (DIR* d = ::opendir("/proc"))
    {
        while (dirent* e = ::readdir(d))
        {
            // Non-numeric entries such as "self" give 0 from atoi and are skipped, which leaves
            // only process directories.
            const int pid = std::atoi(e->d_name);
            if (pid <= 0)
                continue;
            // A process that exits between readdir and this open gives an empty stream, so it adds
            // nothing.
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("PPid:", 0) == 0)
                {
                    // Skips the five characters of "PPid:"; atoi passes over the whitespace before
                    // the number.
                    if (std::atoi(line.c_str() + 5) == root)
                        total += CountEntries("/proc/" + std::to_string(pid) + "/fd");
                    break;
                }
        }
        ::closedir(d);
    }
    return total;
}

// Builds a 4-byte TFTP header of a big-endian opcode and a big-endian block number; for example,
// Packet(4, 7) is an ACK of block 7.
std::string Packet(uint16_t opcode, uint16_t number)
{
    std::string p(4, '\0');
    StoreBE16(reinterpret_cast<uint8_t*>(p.data()), opcode);
    StoreBE16(reinterpret_cast<uint8_t*>(p.data()) + 2, number);
    return p;
}

// Runs the clients to the end; the bytes each received (-1: gave up).
std::vector<int64_t> FetchAll(const udp::endpoint& server, uint32_t blockSize, std::vector<int>& fds)
{
    // A read request (opcode 1) for ipxe.efi in octet mode with the blksize option. The explicit
    // length of 25 keeps the embedded zero bytes that a plain C string would cut off. The block
    // size digits and their terminating zero are appended next.
    std::string request("\0\1ipxe.efi\0octet\0blksize\0", 25);
    request += std::to_string(blockSize) + '\0';
    struct Client_
    {
        sockaddr_in peer{};
        std::string last;  // to resend after a quiet second
        // The next DATA block number wanted. Blocks count from 1; block 0 appears only in the ACK
        // that answers the option acknowledgement.
        uint16_t expect = 1;
        int64_t bytes = 0;
        bool done = false;
    };
    std::vector<Client_> clients(kClients);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.port());
    to.sin_addr.s_addr = htonl(server.address().to_v4().to_uint());
    for (int i = 0; i < kClients; ++i)
    {
        clients[i].last = request;
        clients[i].peer = to;
        ::sendto(fds[i], request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    std::vector<pollfd> polls(kClients);
    for (int i = 0; i < kClients; ++i)
        polls[i] = {fds[i], POLLIN, 0};
    // Large enough for a 16,384-byte block plus its 4-byte header, and for any UDP datagram.
    std::string buffer(70000, '\0');
    int left = kClients;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    auto lastProgress = Clock::now();
    // Runs until every client is done or 60 seconds pass; any client still unfinished then is
    // reported as -1.
    while (left > 0 && Clock::now() < deadline)
    {
        // The 100 ms timeout lets the loop check the quiet-second resend rule even when nothing
        // arrives.
        const int ready = ::poll(polls.data(), polls.size(), 100);
        if (ready <= 0)
        {
            // Resends only after more than a second with no packet for any client. Each unfinished
            // client then repeats its last packet, the request or its latest ACK, which covers a
            // datagram lost in either direction.
            if (Clock::now() - lastProgress > std::chrono::seconds(1))
            {
                for (int i = 0; i < kClients; ++i)
                    if (!clients[i].done)
                        ::sendto(fds[i], clients[i].last.data(), clients[i].last.size(), 0,
                                 reinterpret_cast<sockaddr*>(&clients[i].peer), sizeof(sockaddr_in));
                lastProgress = Clock::now();
            }
            continue;
        }
        lastProgress = Clock::now();
        for (int i = 0; i < kClients; ++i)
        {
            if (!(polls[i].revents & POLLIN))
                continue;
            Client_& c = clients[i];
            sockaddr_in from{};
            socklen_t fromLength = sizeof(from);
            const ssize_t n = ::recvfrom(fds[i], buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                         &fromLength);
            // Short packets, and packets for a client that has finished, are read off the socket
            // and dropped.
            if (n < 4 || c.done)
                continue;
            // The server answers from its own transfer port, so later ACKs and resends go to that
            // sender and not to the listen port.
            c.peer = from;
            const uint16_t opcode = LoadBE16(reinterpret_cast<const uint8_t*>(buffer.data()));
            const uint16_t number = LoadBE16(reinterpret_cast<const uint8_t*>(buffer.data()) + 2);
            // Opcode 6 is the option acknowledgement; replying with ACK 0 asks the server for
            // block 1.
            if (opcode == 6)
                c.last = Packet(4, 0);
            else if (opcode == 3 && number == c.expect)
            {
                // A block shorter than blockSize ends the transfer. For example, 1,000 bytes at
                // 512 arrive as 512 then 488, and 488 < 512 finishes it. A file that is an exact
                // multiple of the block size ends with an empty block, and 0 < blockSize.
                c.bytes += n - 4;
                c.last = Packet(4, number);
                ++c.expect;
                if (size_t(n - 4) < blockSize)
                {
                    c.done = true;
                    --left;
                }
            }
            else if (opcode != 3)
            {
                c.done = true;
                c.bytes = -1;
                --left;
                continue;
            }
            ::sendto(fds[i], c.last.data(), c.last.size(), 0, reinterpret_cast<sockaddr*>(&from), sizeof(from));
        }
    }
    std::vector<int64_t> result;
    for (auto& c : clients)
        result.push_back(c.done ? c.bytes : -1);
    return result;
}

std::vector<int> OpenClients()
{
    std::vector<int> fds;
    for (int i = 0; i < kClients; ++i)
    {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        fds.push_back(fd);
    }
    return fds;
}

// One measured round: every client fetched the whole file, else an error.
template <class Descriptors>
void Measure(benchmark::State& state, const udp::endpoint& server, Descriptors descriptors)
{
    const uint32_t blockSize = uint32_t(state.range(0));
    const int64_t size = int64_t(bootfiles::Builtin(16).m_nSize);
    int peak = 0;
    for (auto _ : state)
    {
        // The client sockets are opened before the before count is taken. Our server runs in this
        // process, so this keeps the clients out of its descriptor delta.
        std::vector<int> fds = OpenClients();
        const int before = descriptors();
        std::atomic<bool> running{true};
        // Samples the descriptor count every 2 ms while the clients run; peak keeps the largest
        // rise seen over all iterations of this run.
        std::thread sampler([&] {
            while (running)
            {
                peak = std::max(peak, descriptors() - before);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        const auto got = FetchAll(server, blockSize, fds);
        running = false;
        sampler.join();
        for (int fd : fds)
            ::close(fd);
        // Every client must hold exactly the file size; a -1 or a short count ends the run with an
        // error.
        for (int64_t bytes : got)
            if (bytes != size)
            {
                state.SkipWithError("a client did not get the whole file");
                return;
            }
    }
    state.counters["peak_fds"] = peak;
    // Counts the bytes delivered across all clients and iterations, in millions; kIsRate divides
    // by the elapsed time, which gives MB/s.
    state.counters["MB/s"] = benchmark::Counter(double(size) * kClients * state.iterations() / 1e6,
                                                benchmark::Counter::kIsRate);
}

// Member order matters here. The temp dirs, core and io are declared before server, so they
// already exist when the constructor's initialiser builds it, and they are destroyed after it.
struct OurServer_
{
    OurServer_() : server(std::make_shared<CTftpServer>(io, core))
    {
        // Port 0 lets the system pick a free port, which is read back later through
        // GetListenPort(0).
        server->SetListenPort(0);
        server->SetProgramFolder(program.path());
        const uint32_t loopback = 0x7F000001;
        // ok records whether Init succeeded; BM_OurServer skips the run when it is false.
        ok = server->Init(&loopback, 1, [](TFTPCALLBACK*) { return 1; }, {}, {}, {});
        // The core gives the TFTP server's I/O service ten threads.
        for (int i = 0; i < 10; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    // Stops the server first. It then drops the work guard and stops io, so every run() returns
    // and the ten threads can be joined.
    ~OurServer_()
    {
        server->Stop();
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
    }
    CTempDir settings{"orvane-tftp-bench-core"};
    CTempDir program{"orvane-tftp-bench-program"};
    CiSCSIServer core{settings.path()};
    boost::asio::io_context io;
    // The work guard keeps io.run() from returning while no handlers are queued, such as before
    // the first request arrives.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{
        boost::asio::make_work_guard(io)};
    std::vector<std::thread> threads;
    std::shared_ptr<CTftpServer> server;
    bool ok = false;
};

void BM_OurServer(benchmark::State& state)
{
    // Static, so one server serves all three block sizes and is torn down at program exit.
    static OurServer_ ours;
    if (!ours.ok)
    {
        state.SkipWithError("the TFTP server could not bind 127.0.0.1");
        return;
    }
    const udp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), ours.server->GetListenPort(0));
    Measure(state, server, [] { return CountEntries("/proc/self/fd"); });
}

struct Baseline_
{
    Baseline_()
    {
        // Run goes through a shell. A non-zero status from command -v means in.tftpd is not on the
        // path; pid then stays -1 and the benchmark skips.
        if (Run("command -v in.tftpd >/dev/null 2>&1") != 0)
            return;
        const auto data = bootfiles::Builtin(16);
        // Gives in.tftpd the same bytes, under the same name, that our server serves.
        WriteText(root / "ipxe.efi", std::string(reinterpret_cast<const char*>(data.m_pData), data.m_nSize));
        // In the child, execlp replaces the process with in.tftpd bound to kBaselinePort and
        // serving the temp root. _exit(127) is reached only if exec fails, and it avoids running
        // the parent's static destructors in the child.
        pid = ::fork();
        if (pid == 0)
        {
            const std::string address = "127.0.0.1:" + std::to_string(kBaselinePort);
            ::execlp("in.tftpd", "in.tftpd", "-L", "-u", "root", "-s", root.path().c_str(), "-a", address.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Gives in.tftpd time to bind before the first requests are sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    // Sends SIGTERM to the forked server and waits for it, so it does not remain as a zombie.
    ~Baseline_()
    {
        if (pid > 0)
        {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    CTempDir root{"orvane-tftp-bench-root"};
    pid_t pid = -1;
};

void BM_TftpdHpa(benchmark::State& state)
{
    static Baseline_ baseline;
    if (baseline.pid <= 0)
    {
        state.SkipWithError("in.tftpd (tftpd-hpa) is not installed");
        return;
    }
    const udp::endpoint server(boost::asio::ip::make_address_v4("127.0.0.1"), kBaselinePort);
    // Counts descriptors over in.tftpd and its direct children, because it forks a process per
    // transfer.
    const pid_t root = baseline.pid;
    Measure(state, server, [root] { return TreeDescriptors(root); });
}
}  // namespace

// Three iterations per block size. Real time is used because the work runs on other threads and
// processes.
BENCHMARK(BM_OurServer)->Arg(512)->Arg(1428)->Arg(16384)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TftpdHpa)->Arg(512)->Arg(1428)->Arg(16384)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
