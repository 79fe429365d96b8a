// The server program as it runs, each beside a baseline in the same run, in
// a network namespace of the benchmark's own (it needs root):
//   ConsoleRoundTrip  - console login requests and their replies on one
//                       connection to the running daemon, against the
//                       console stand-in's echo server with the same framing
//   DaemonStart       - the Orvanedisk program with 100 disks, from its start
//                       to the first iSCSI login that succeeds (iscsi-inq),
//                       against CiSCSIServer::Start in process on the same
//                       program folder
//   DaemonStop        - SIGTERM to the daemon's exit, against
//                       CiSCSIServer::Stop in process
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// Each disk gets a 1 GiB image (1ull << 30), named d1.vhd to d100.vhd.
constexpr uint32_t kDisks = 100;
// Written into the settings as the server's name and used again in FirstLogin's URL; the two must
// match for a login to succeed.
constexpr const char* kTarget = "iqn.2024-01.bench:prog";
constexpr uint16_t kEchoPort = 3300;

boost::filesystem::path SelfDir()
{
    // readlink does not add a terminating null, so only the n bytes it returns are used. An empty
    // path comes back on failure.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    return n > 0 ? boost::filesystem::path(std::string(self, size_t(n))).parent_path() : boost::filesystem::path();
}

// The stand-in lives in the source tree: ORVANE_SOURCE_DIR, else the tree
// the build folder sits in (<source>/build/<kind>/bench).
boost::filesystem::path Peer()
{
    const char* given = std::getenv("ORVANE_SOURCE_DIR");
    // For an executable at <source>/build/release/bench/x, SelfDir is .../bench and three parents
    // up gives <source>.
    const boost::filesystem::path top =
        given ? boost::filesystem::path(given) : SelfDir().parent_path().parent_path().parent_path();
    return top / "tests" / "support" / "console_peer.py";
}

// Built once for the program; a non-empty why makes every benchmark that uses it skip.
struct Setup
{
    std::string why;  // empty when ready
    boost::filesystem::path folder;
    boost::filesystem::path binary;

    Setup()
    {
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0)
        {
            why = "a network namespace of its own needs root";
            return;
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const boost::filesystem::path built = SelfDir().parent_path() / "Orvanedisk";
        if (!boost::filesystem::exists(built))
        {
            why = "no Orvanedisk program at " + built.string();
            return;
        }
        if (std::system("command -v iscsi-inq >/dev/null 2>&1") != 0)
        {
            why = "iscsi-inq is not installed";
            return;
        }
        // The folder lives under /dev/shm and its name carries the pid. The copied binary
        // therefore has a path unique to this run, which is what FindDaemon matches.
        folder = "/dev/shm/orvane-bench-prog-" + std::to_string(::getpid());
        boost::filesystem::create_directories(folder / "boot");
        binary = folder / "Orvanedisk";
        boost::filesystem::copy_file(built, binary);
        // An in-process server on the folder is used only to write the settings and disks, then
        // unloaded, so the daemon later opens them from disk.
        CiSCSIServer writer(folder);
        writer.GetSectorPool()->Load(16 << 20);
        {
            // Settings are changed only under the tree mutex.
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemData(OPT_iSCSIName, utf82ws(kTarget));
            writer.m_Option.m_pOption->SetItemDataVal(OPT_EnableDHCP, 0);
        }
        for (uint32_t id = 1; id <= kDisks; ++id)
        {
            const std::wstring image = utf82ws((folder / "boot" / ("d" + std::to_string(id) + ".vhd")).string());
            ORVANEDISK_Create_VHD(writer, image.c_str(), 1ull << 30);
            _virdiskinfo info;
            info.m_dwID = id;
            info.m_byType = 3;
            info.m_bIsSystemDisk = 1;
            VirDiskText::CopyFixed(info.m_szName, L"disk " + std::to_wstring(id));
            VirDiskText::CopyFixed(info.m_szDiskPath, image);
            writer.m_VirDiskManager.AddLun(info, nullptr);
        }
        {
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            auto users = writer.m_Option.GetOptionSub(OPTSUB_Users).second;
            TreeListItemPtr record = users->NewListDataItem();
            record->SetItemDataVal(1, 1);
            record->SetItemData(3, L"pc1");
            record->SetItemData(4, L"127.0.0.1");
            record->SetItemData(8, L"1");
            users->AddListData(record);
            writer.m_Option.ApplyOption(OPTSUB_Users, 0, 0);
        }
        // A failed save sets why, which skips every daemon benchmark.
        if (!writer.m_Option.Save())
            why = "the settings could not be written";
        writer.m_VirDiskManager.Unload();
    }
    ~Setup()
    {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        boost::system::error_code ec;
        if (!folder.empty())
            boost::filesystem::remove_all(folder, ec);
    }
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// Polls every 2 ms and returns false once limit (60 s by default) has passed. ready is checked
// before any sleep, so a condition already true costs nothing.
template <class Ready>
bool Wait(Ready ready, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

int Connect(uint16_t port)
{
    // TCP_NODELAY below makes each 64-byte frame leave at once instead of waiting behind earlier
    // small sends.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Probes the port by connecting and closing again at once.
bool Listens(uint16_t port)
{
    const int fd = Connect(port);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

// The daemon's pid, found by its executable.
pid_t FindDaemon(const boost::filesystem::path& binary)
{
    // Only numeric /proc entries are processes. The first one whose exe link equals the copied
    // binary is returned, and 0 if none matches.
    for (auto& entry : boost::filesystem::directory_iterator("/proc"))
    {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        char target[4096] = {};
        const ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof(target) - 1);
        if (n > 0 && std::string(target, size_t(n)) == binary.string())
            return pid_t(std::stoi(name));
    }
    return 0;
}

// Runs the program (it forks and its parent returns) and waits for its
// daemon's pid.
pid_t StartDaemon(const boost::filesystem::path& binary)
{
    // system returns once the program's parent has exited; a nonzero status means no daemon,
    // returned as 0.
    if (std::system(("'" + binary.string() + "' >/dev/null 2>&1").c_str()) != 0)
        return 0;
    pid_t pid = 0;
    // On timeout pid stays 0, which callers treat as a failed start.
    Wait([&] { return (pid = FindDaemon(binary)) > 0; });
    return pid;
}

bool FirstLogin()
{
    // LUN 0 of kTarget on port 3260. Wait reruns iscsi-inq until it exits with 0 or 60 s pass.
    const std::string command =
        std::string("iscsi-inq iscsi://127.0.0.1:3260/") + kTarget + "/0 >/dev/null 2>&1";
    return Wait([&] { return std::system(command.c_str()) == 0; });
}

// waitpid can reap the daemon only because Setup made this process a child subreaper: the daemon,
// orphaned when the program's parent returns, is reparented here. Only a normal exit with status 0
// counts as success.
bool StopDaemon(pid_t pid)
{
    if (pid <= 0 || ::kill(pid, SIGTERM) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One console message: the 64-byte big-endian header alone.
std::string Frame(uint16_t command, uint64_t p1, uint64_t p2)
{
    // put writes big-endian, lowest byte at the highest offset: put(6, 3, 2) sets head[6] = 0 and
    // head[7] = 3. Bytes 8 to 11 stay zero, so the request carries no data.
    std::string head(64, '\0');
    auto put = [&](size_t at, uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i, value >>= 8)
            head[at + size_t(i)] = char(value & 0xFF);
    };
    put(0, 0xCDCDCDCDu, 4);
    put(6, command, 2);
    put(24, p1, 8);
    put(32, p2, 8);
    put(60, 0xCDCDCDCDu, 4);
    return head;
}

bool ReadExact(int fd, char* out, size_t n)
{
    // Loops over short reads; a closed connection (0) or an error returns false.
    while (n > 0)
    {
        const ssize_t got = ::recv(fd, out, n, 0);
        if (got <= 0)
            return false;
        out += got;
        n -= size_t(got);
    }
    return true;
}

// One request and its reply (header and data).
bool RoundTrip(int fd, const std::string& request)
{
    // A short send counts as failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
        return false;
    char head[64];
    if (!ReadExact(fd, head, sizeof head))
        return false;
    // The reply's data length is big-endian in bytes 8 to 11: 00 00 01 00 gives 256.
    const uint32_t length = (uint32_t(uint8_t(head[8])) << 24) | (uint32_t(uint8_t(head[9])) << 16) |
                            (uint32_t(uint8_t(head[10])) << 8) | uint32_t(uint8_t(head[11]));
    std::string data(length, '\0');
    // The data is read and discarded, so the next request starts on a frame boundary.
    return ReadExact(fd, data.data(), length);
}

void RoundTrips(benchmark::State& state, uint16_t port)
{
    // One connection serves every iteration, so connecting is not part of the time per round trip.
    const int fd = Connect(port);
    if (fd < 0)
    {
        state.SkipWithError("no connection");
        return;
    }
    // A login from 127.0.0.1 by root: answered without a password.
    const std::string login = Frame(3, 77, 5);
    for (auto _ : state)
        if (!RoundTrip(fd, login))
        {
            state.SkipWithError("no reply");
            break;
        }
    ::close(fd);
    // One item per iteration, so the rate reads as round trips per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_ConsoleRoundTrip(benchmark::State& state)
{
    Setup& setup = TheSetup();
    if (!setup.why.empty())
        return state.SkipWithError(setup.why.c_str());
    const pid_t pid = StartDaemon(setup.binary);
    // The daemon is started once for the whole run and polled on its console port 3265.
    if (pid <= 0 || !Wait([] { return Listens(3265); }))
        return state.SkipWithError("the daemon did not listen on 3265");
    RoundTrips(state, 3265);
    StopDaemon(pid);
}
BENCHMARK(BM_ConsoleRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_ConsoleRoundTripEchoBaseline(benchmark::State& state)
{
    // The child runs the echo server on kEchoPort with stdout silenced; if exec fails it exits
    // with 127.
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        std::freopen("/dev/null", "w", stdout);
        ::execlp("python3", "python3", Peer().c_str(), "echo", std::to_string(kEchoPort).c_str(), (char*)nullptr);
        ::_exit(127);
    }
    if (pid < 0 || !Wait([] { return Listens(kEchoPort); }, std::chrono::seconds(20)))
        state.SkipWithError("the echo server did not listen");
    else
        RoundTrips(state, kEchoPort);
    // The child is signalled and reaped even when the benchmark was skipped.
    if (pid > 0)
    {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}
BENCHMARK(BM_ConsoleRoundTripEchoBaseline)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_DaemonStart(benchmark::State& state)
{
    Setup& setup = TheSetup();
    if (!setup.why.empty())
        return state.SkipWithError(setup.why.c_str());
    // Each timed span runs from launching the program to the first successful login. Stopping is
    // paused out of the time.
    for (auto _ : state)
    {
        const pid_t pid = StartDaemon(setup.binary);
        if (pid <= 0 || !FirstLogin())
        {
            state.SkipWithError("no iSCSI login");
            // StopDaemon does nothing when pid is 0.
            StopDaemon(pid);
            break;
        }
        state.PauseTiming();
        StopDaemon(pid);
        state.ResumeTiming();
    }
}
// Iterations are fixed at 5, since each one is a full daemon start.
BENCHMARK(BM_DaemonStart)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_DaemonStop(benchmark::State& state)
{
    Setup& setup = TheSetup();
    if (!setup.why.empty())
        return state.SkipWithError(setup.why.c_str());
    for (auto _ : state)
    {
        // Start and login are untimed here; the timed span is SIGTERM through the reaped exit.
        state.PauseTiming();
        const pid_t pid = StartDaemon(setup.binary);
        const bool up = pid > 0 && FirstLogin();
        state.ResumeTiming();
        if (!up || !StopDaemon(pid))
        {
            state.SkipWithError("the daemon did not start and stop");
            break;
        }
    }
}
BENCHMARK(BM_DaemonStop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_InProcessStartBaseline(benchmark::State& state)
{
    Setup& setup = TheSetup();
    if (!setup.why.empty())
        return state.SkipWithError(setup.why.c_str());
    for (auto _ : state)
    {
        state.PauseTiming();
        // Construction is untimed, so only Start is measured, against the daemon's launch-to-login
        // time.
        auto server = std::make_unique<CiSCSIServer>(setup.folder);
        state.ResumeTiming();
        if (!server->Start())
            state.SkipWithError("start refused");
        state.PauseTiming();
        // Stop, clear and destruction are untimed, so each iteration starts a fresh server on the
        // same folder.
        server->Stop();
        server->clear();
        server.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InProcessStartBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_InProcessStopBaseline(benchmark::State& state)
{
    Setup& setup = TheSetup();
    if (!setup.why.empty())
        return state.SkipWithError(setup.why.c_str());
    for (auto _ : state)
    {
        state.PauseTiming();
        auto server = std::make_unique<CiSCSIServer>(setup.folder);
        // Start is untimed here; a result of 0 is a refusal.
        const bool started = server->Start() != 0;
        state.ResumeTiming();
        if (!started)
        {
            state.SkipWithError("start refused");
            break;
        }
        // Only Stop is timed, against the daemon's SIGTERM-to-exit time.
        server->Stop();
        state.PauseTiming();
        server->clear();
        server.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_InProcessStopBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
}  // namespace
