// From the start of the client service program to the server's computer
// record (81): the built program in its own namespaces (found through its
// boot script, logged in on 3266, reported with 79 and asked for the disk
// list), against a python3 client that makes the same exchange with the
// same payloads (3, then 79 and 6 on the 56, 82 on the 81). The real server
// core runs in process in side A of a veth pair, both clients in side B.
// Each figure is from the fork to the 81; run as root.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cwctype>
#include <memory>
#include <thread>

#include <boost/make_shared.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "tests/support/ClientComputer.h"
#include "tests/support/ClientProcess.h"
#include "tests/support/NetnsPair.h"

namespace
{
// The client's address as a host-order 32-bit value, (10 << 24) | (77 << 16) | 2, that is
// 10.77.0.2. It is the same address given as text in the login payload and the boot script.
constexpr uint32_t kClientIP = (10u << 24) | (77u << 16) | 2u;
// The client service's log is polled for this text, and its first appearance counts as the 81
// having arrived.
constexpr const char* kAnswered = "remote connect receive network information";

// Reads frames until the 81; answers 56 with 79 and 6, 81 with 82.
constexpr const char* kPythonClient = R"(import socket, struct, sys, zlib
M = 0xCDCDCDCD
def frame(c, p1=0, p2=0, data=b''):
    return struct.pack('>IHHIIQQQQQII', M, 0, c, len(data), 0, 0, p1, p2, 0, 0, 0, M) + data + b'\0' * ((-len(data)) % 4)
def exact(s, n):
    b = b''
    while len(b) < n:
        r = s.recv(n - len(b))
        if not r:
            sys.exit(2)
        b += r
    return b
login, report = open(sys.argv[2], 'rb').read(), open(sys.argv[3], 'rb').read()
s = socket.create_connection((sys.argv[1], 3266))
s.sendall(frame(3, 0, 5, login))
while True:
    h = exact(s, 64)
    _, _, c, n, plain, _, p1, p2, _, _, _, _ = struct.unpack('>IHHIIQQQQQII', h)
    d = exact(s, (n + 3) & ~3)[:n]
    if plain and plain != n:
        d = zlib.decompress(d)
    if c == 56:
        s.sendall(frame(79, 0, 0, report) + frame(6, 1))
    elif c == 81:
        s.sendall(frame(82, 1))
        sys.exit(0)
)";

// Exports the record as XML attributes and returns the document as UTF-8. The python3 client sends
// these bytes unchanged as the data of its 3 and 79 frames.
template <class Record>
std::string Xml(Record& record)
{
    CMarkup document;
    record.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// Shared setup for both benchmarks. Each step runs only if the one before it succeeded, and the
// first failure leaves its reason in `why`. A non-empty `why` makes every benchmark skip with that
// text.
struct World
{
    CNetnsPair ns;
    CTempDir dir{"orvane-clientstart"};
    std::unique_ptr<CiSCSIServer> core;
    std::string mac;
    std::string why;

    World()
    {
        if (::geteuid() != 0)
        {
            why = "needs root";
            return;
        }
        // Create may already have filled `why`. A failed EnterA with no reason gets a generic one.
        if (!ns.Create(why) || !ns.EnterA())
        {
            why = why.empty() ? "cannot enter the server's namespace" : why;
            return;
        }
        std::string out;
        ::Run("ip -n " + ns.NameB() + " -o link show " + ns.VethB(), &out);
        // "link/ether " is 11 characters long, so substr(at + 11, 17) takes exactly the colon form
        // of the MAC, such as aa:bb:cc:dd:ee:ff.
        const size_t at = out.find("link/ether ");
        if (at == std::string::npos)
        {
            why = "no MAC on side B";
            return;
        }
        mac = out.substr(at + 11, 17);
        {
            // The writer lives in its own scope, so it is destroyed before the real core loads the
            // same folder. That core then starts with the client's computer already in its saved
            // settings.
            CiSCSIServer writer(dir.path());
            if (!WriteClientComputer(writer, dir / "disks", mac, 1, kClientIP, 8ull << 20) || !writer.m_Option.Save())
            {
                why = "the server's settings cannot be written";
                return;
            }
        }
        core = std::make_unique<CiSCSIServer>(dir.path());
        // The listener captures this local by reference. It is removed after the wait so that no
        // later status report writes to a variable that has gone.
        std::atomic<bool> started{false};
        core->SetStatusListener1([&started](int status) {
            if (status == SERVICE_STARTED)
                started = true;
        });
        if (!core->Start())
        {
            why = "the core does not start";
            return;
        }
        // Waits at most 3000 × 10 ms = 30 s for SERVICE_STARTED.
        for (int i = 0; i < 3000 && !started; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        core->SetStatusListener1(nullptr);
        // On a timeout, setup still writes the payload files, but the non-empty `why` makes both
        // benchmarks skip.
        if (!started)
            why = "the core did not report itself started";

        // The python3 client's payloads: those the service sends.
        CListDataCommon item;
        // Turns the colon MAC into the dashed upper-case form, so aa:bb:… becomes AA-BB-…, which
        // is the form the login record carries.
        std::wstring dashed = utf82ws(mac);
        for (wchar_t& c : dashed)
            c = c == L':' ? L'-' : static_cast<wchar_t>(std::towupper(c));
        item.SetItemData(CListDataCommon::kString1 + 1, dashed);
        item.SetItemData(CListDataCommon::kString1 + 2, L"PC01");
        item.SetItemData(CListDataCommon::kString1 + 3, L"10.77.0.2");
        WriteText(dir / "login.xml", Xml(item));
        TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                       CListDataUser::m_UserMetaCount, L"UsersSub");
        ISCSI_PARAMETER_ parameter;
        parameter.m_bIbftGrub = 2;
        parameter.m_dwIP = kClientIP;
        parameter.m_sComputerName = L"PC01";
        parameter.m_sTargetIP = L"10.77.0.1";
        CHardwareInfo hardware;
        hardware.GetHardwareInfo(nullptr, 0, 0, 1);
        CListDataUser::IscsiParaSetToListData(&parameter, record);
        CListDataUser::HardwareInfoToListData(&hardware, record);
        WriteText(dir / "report.xml", Xml(*record));
        WriteText(dir / "client.py", kPythonClient);
    }
    // The core is stopped and destroyed before leaving side A.
    ~World()
    {
        if (core)
            core->Stop();
        core.reset();
        ns.Leave();
    }
};

World& TheWorld()
{
    // Built on first use by either benchmark, shared by both, and destroyed at program exit.
    static World world;
    return world;
}

// Each iteration writes an ipxe boot script naming PC01 with side B's MAC, prepares a fresh client
// in side B, and times from its launch to the answer line in its log.
void BM_ClientServiceStartTo81(benchmark::State& state)
{
    World& world = TheWorld();
    if (!world.why.empty())
    {
        state.SkipWithError(world.why.c_str());
        return;
    }
    for (auto _ : state)
    {
        CClientProcess client;
        CUsbBootISO script;
        script.AddComputer("PC01", "10.77.0.2", world.mac, "255.255.255.0", "10.77.0.1", "", "", ISOBOOT_DISKLESS,
                           "10.77.0.1");
        boost::filesystem::create_directories(client.HostRoot() / "Boot");
        script.SaveScript(client.HostRoot() / "Boot" / "ip.ipxe");
        CClientProcess::Options_ options;
        options.netns = world.ns.NameB();
        std::string why;
        if (!client.Prepare(options, why))
        {
            state.SkipWithError(why.c_str());
            return;
        }
        // The clock starts before Launch, so the fork and program start are part of the figure.
        const auto start = std::chrono::steady_clock::now();
        if (!client.Launch(why))
        {
            state.SkipWithError(why.c_str());
            return;
        }
        bool answered = false;
        const auto limit = start + std::chrono::seconds(30);
        // Polls the log every 0.5 ms for up to 30 s. The end time is taken before SIGTERM, so the
        // client's shutdown is not counted.
        while (!(answered = client.Log().find(kAnswered) != std::string::npos) &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        const auto end = std::chrono::steady_clock::now();
        client.Signal(SIGTERM);
        client.Wait(std::chrono::seconds(30));
        if (!answered)
        {
            state.SkipWithError("no 81 within 30 s");
            return;
        }
        // UseManualTime makes this the reported time instead of the loop's wall time.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}

void BM_Python3ClientTo81(benchmark::State& state)
{
    World& world = TheWorld();
    if (!world.why.empty())
    {
        state.SkipWithError(world.why.c_str());
        return;
    }
    if (::Run("command -v python3 >/dev/null 2>&1") != 0)
    {
        state.SkipWithError("python3 is not installed");
        return;
    }
    const std::string netns = "/run/netns/" + world.ns.NameB();
    std::string py;
    ::Run("command -v python3", &py);
    py = Trim(py);
    std::string script = world.dir.File("client.py"), host = "10.77.0.1",
                login = world.dir.File("login.xml"), report = world.dir.File("report.xml");
    // argv is built once, outside the loop. Its pointers stay valid because the strings live for
    // the whole function, and each forked child inherits them.
    char* argv[] = {py.data(), script.data(), host.data(), login.data(), report.data(), nullptr};
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        // The child joins side B's network namespace through its /run/netns file and exits 90 if
        // it cannot. It exits 127 if exec fails. The script exits 0 only after sending its 82 and
        // exits 2 if the connection closes, so the parent counts any nonzero exit as a failure.
        const pid_t child = ::fork();
        if (child == 0)
        {
            const int fd = ::open(netns.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0)
                ::_exit(90);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        const auto end = std::chrono::steady_clock::now();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            state.SkipWithError("the python3 client did not get its 81");
            return;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
}
}  // namespace

// Both benchmarks run 3 timed iterations per repetition over 5 repetitions, and only the
// aggregates of those repetitions are reported.
BENCHMARK(BM_ClientServiceStartTo81)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Python3ClientTo81)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
