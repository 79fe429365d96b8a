// The service process from start to exit, each run in a child of the test
// with its own mount and UTS namespaces and every machine action on a
// recorder: stop signals, the start-up steps, a refused start, the service's
// own settings file.
#include "OrvaneInstall/service/ServiceMain.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Counts kept by the child's seam lambdas and by CountingClient. After fork each process has its
// own copy, so only the child's values matter, and they reach the parent as one line of the
// "record" file.
struct Record_
{
    int stops = 0;
    // The number of threads the base Stop reports joined, read right after it returns; the tests
    // expect 5.
    size_t joined = 0;
    int corePattern = 0;
    int coreLimit = 0;
    int renice = 0;
    int daemon = 0;
    // The last pid handed to the renice seam. The record only says whether it equals the child's
    // own pid, so a run that never reniced prints 0 there.
    pid_t renicedPid = 0;
};
Record_ g_Record;
// Set by the parent before fork so that only the child's copy acts on it; the parent clears its
// own copy after the run.
bool g_bSignalAnOpenThread = false;  // a stop signal to a thread that unblocked it

// Wraps the real client so a test can raise stop signals inside Start and see how often Stop ran
// and how many threads it joined.
class CountingClient : public CAdminClient
{
public:
    // A positive count raises that many SIGTERMs at the process during Start. A negative one
    // raises none and makes Start hand 0 to the base instead of run, which the refused-start test
    // expects to end the service without a stop or a log.
    explicit CountingClient(int signalsInStart) : m_nSignalsInStart(signalsInStart) {}
    bool Start(int run) override
    {
        // Stop signals that come while the service starts.
        for (int i = 0; i < m_nSignalsInStart; ++i)
            ::kill(::getpid(), SIGTERM);
        // pthread_kill aims the signal at this new thread, which has just unblocked SIGTERM, so
        // the signal is taken in this thread rather than left pending for the process. join keeps
        // Start from going on before that happens.
        if (g_bSignalAnOpenThread)
            std::thread([] {
                sigset_t stops;
                sigemptyset(&stops);
                sigaddset(&stops, SIGTERM);
                pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
                pthread_kill(pthread_self(), SIGTERM);
            }).join();
        return CAdminClient::Start(m_nSignalsInStart < 0 ? 0 : run);
    }
    bool Stop() override
    {
        // Each call counts, so a second stop signal that reached Stop again would show as 2 in the
        // record.
        ++g_Record.stops;
        bool ok = CAdminClient::Stop();
        g_Record.joined = JoinedThreads();
        return ok;
    }

private:
    int m_nSignalsInStart;
};

// In the child: seams on recorders, the service run, the record written.
[[noreturn]] void RunChild(const fs::path& dir, int signalsInStart, bool foreground)
{
    // This needs privilege; status 90 tells the parent to skip the test instead of failing it. The
    // new mount namespace keeps the bind mount below away from the host.
    if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0)
        ::_exit(90);
    // The service's one-second loop writes the name servers to the default
    // path, which this test keeps: here that path is a file of the test's.
    const fs::path resolv = dir / "resolv.conf";
    // An empty file must exist to serve as the bind-mount source.
    std::ofstream(resolv.string()).close();
    // Marking every mount private first keeps the bind over /etc/resolv.conf from propagating to
    // shared mounts outside the child. Either failure exits 91, which the tests count as a
    // failure.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
        ::_exit(91);
    // The process-wide seams are set before ServiceMain runs, so every machine action it takes
    // lands in g_Record instead of on the machine.
    ClientSystem_& system = ClientSystem();
    system.sProgramFolder = dir.string();
    system.sHostRoot = (dir / "host").string();
    system.sIbftRoot = (dir / "ibft").string();
    system.nListenPort = 0;
    system.raiseCoreLimit = [] { ++g_Record.coreLimit; };
    system.setCorePattern = [] { ++g_Record.corePattern; };
    system.renice = [](pid_t pid) {
        ++g_Record.renice;
        g_Record.renicedPid = pid;
    };
    // Returning -1 is a failed daemonize. Only the background run reaches it, and ServiceMain then
    // returns -1, as the failed-daemon test checks.
    system.daemonize = [] {
        ++g_Record.daemon;
        return -1;
    };
    // Both seams get the same lambda, so neither a reboot nor a power-off is ever reported done.
    system.reboot = system.powerOff = [] { return false; };
    system.setHostName = [](const std::string&) { return 0; };
    system.setClock = [](std::time_t) { return false; };
    system.runDhclient = [](const std::string&) {};
    ServiceOptions_ options;
    options.bForeground = foreground;
    options.makeClient = [signalsInStart] { return std::make_shared<CountingClient>(signalsInStart); };
    // This blocks until the service stops or refuses to start. The record is written only after it
    // returns, so a hung service leaves no record.
    int result = ServiceMain(options);
    // The field order is what the tests compare. For example, "0 1 5 1 1 1 0 1 /etc/resolv.conf"
    // means result 0, one stop, five threads joined, each start-up seam called once, no daemonize,
    // the child's own pid reniced and the default resolv.conf path.
    std::ofstream out((dir / "record").string());
    out << result << ' ' << g_Record.stops << ' ' << g_Record.joined << ' ' << g_Record.corePattern << ' '
        << g_Record.coreLimit << ' ' << g_Record.renice << ' ' << g_Record.daemon << ' '
        << (g_Record.renicedPid == ::getpid()) << ' ' << system.sResolvConf;
    // _exit skips the test framework's exit handlers in this forked copy. -1 is mapped to 3
    // because an exit status keeps only its low eight bits, where -1 would read as 255.
    out.close();
    ::_exit(result == -1 ? 3 : result);
}

// Builds the service log's file name for today's local date: "iSCSIlog_", eight digits YYYYMMDD,
// then ".txt". The 16-byte buffer holds the eight digits and the terminating zero.
std::string TodaysLogName()
{
    char date[16];
    std::time_t now = std::time(nullptr);
    std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
    return std::string("iSCSIlog_") + date + ".txt";
}

// Forks the service; `signal` sends the parent's signals; the exit status.
int RunService(const CTempDir& dir, int signalsInStart, bool foreground, int parentSignals)
{
    // RunChild never returns, so only the parent goes past the next line.
    pid_t pid = ::fork();
    if (pid == 0)
        RunChild(dir.path(), signalsInStart, foreground);
    // The parent polls the log for up to 1000 × 10 ms = 10 s until the start line appears, so its
    // signals come after the service is up. If the line never shows, it sends the signals anyway.
    if (parentSignals > 0)
    {
        const fs::path log = dir / "iSCSIlog" / TodaysLogName();
        for (int i = 0; i < 1000 && ReadText(log).find("iSCSI Client Start") == std::string::npos; ++i)
            ::usleep(10000);
        for (int i = 0; i < parentSignals; ++i)
            ::kill(pid, SIGTERM);
    }
    int status = 0;
    // Waits up to 2000 × 10 ms = 20 s. A child killed by a signal maps to 128 plus the signal
    // number, e.g. 139 for SIGSEGV. A child still alive after that is killed and reported as -1.
    for (int i = 0; i < 2000; ++i)
    {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;  // hung
}

// Reads the host's core pattern before and after a run, to show that the child's setCorePattern
// seam changed nothing outside.
std::string CorePattern()
{
    return ReadText("/proc/sys/kernel/core_pattern");
}

// Two stop signals from the parent still give exactly one Stop and one start line in the log.
TEST(ServiceMain, TwoSigtermsStopOnceJoinFiveAndExitZero)
{
    CTempDir dir;
    const std::string pattern = CorePattern();
    int status = RunService(dir, 0, true, 2);
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(status, 0);
    EXPECT_EQ(Trim(ReadText(dir / "record")), "0 1 5 1 1 1 0 1 /etc/resolv.conf")
        << "result, stops, joined, core pattern, core limit, renice, daemon, own pid";
    const std::string log = ReadText(dir / "iSCSIlog" / TodaysLogName());
    EXPECT_EQ(CountOf(log, "iSCSI Client Start, version: 1.8.6969.20221207, Run as service: 1"), 1);
    EXPECT_EQ(CorePattern(), pattern);
}

TEST(ServiceMain, SigtermTakenByAHandlerStillStops)
{
    CTempDir dir;
    g_bSignalAnOpenThread = true;  // in the child only
    // There are no parent signals, so the thread's own SIGTERM is the only one; a service that
    // missed it would hang and return -1.
    int status = RunService(dir, 0, true, 0);
    g_bSignalAnOpenThread = false;
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(status, 0) << "-1: hung";
    EXPECT_EQ(Trim(ReadText(dir / "record")), "0 1 5 1 1 1 0 1 /etc/resolv.conf");
}

TEST(ServiceMain, SigtermDuringStartUpStillStops)
{
    CTempDir dir;
    // Two SIGTERMs raised inside Start, before any from the parent, still end in a single Stop
    // with five threads joined.
    int status = RunService(dir, 2, true, 0);
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(status, 0);
    std::istringstream record(ReadText(dir / "record"));
    // Sentinels of -9 make the checks fail if the record is missing or cut short.
    int result = -9, stops = -9;
    size_t joined = 0;
    record >> result >> stops >> joined;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(joined, 5u);
}

TEST(ServiceMain, RefusedStartExitsWithoutWaitingOrStopping)
{
    CTempDir dir;
    // -1 makes CountingClient refuse the start.
    int status = RunService(dir, -1, true, 0);
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(status, 0);
    std::istringstream record(ReadText(dir / "record"));
    int result = -9, stops = -9;
    record >> result >> stops;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(stops, 0);
    // A refused start writes no service log at all.
    EXPECT_FALSE(fs::exists(dir / "iSCSIlog"));
}

TEST(ServiceMain, FailedDaemonReturnsMinusOneAndDoesNothingElse)
{
    CTempDir dir;
    // In a background run the daemonize seam fails and ServiceMain returns -1, so the child exits
    // 3. The record shows daemonize once and no other seam, renice included, so the own-pid flag
    // is 0.
    int status = RunService(dir, 0, false, 0);
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    EXPECT_EQ(status, 3);
    EXPECT_EQ(Trim(ReadText(dir / "record")), "-1 0 0 0 0 0 1 0 /etc/resolv.conf");
}

// The service's own settings file overrides the seams only when root owns
// it and no one else may write it.
TEST(ServiceMain, OwnSettingsFileNeedsRootAndNoOtherWriter)
{
    // chown to root and to uid 1 needs root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to own the file";
    CTempDir dir;
    const fs::path file = dir / kClientSystemFileName;
    // CRLF line ends, with three keys that each override a default.
    WriteText(file, "[system]\r\nResolvConf=/tmp/other-resolv.conf\r\nDns1=10.0.0.53\r\nHostRoot=/mnt/h\r\n");
    struct Case
    {
        mode_t mode;
        uid_t owner;
        bool applied;
    } cases[] = {{0644, 0, true}, {0600, 0, true}, {0664, 0, false}, {0646, 0, false}, {0644, 1, false}};
    for (const auto& c : cases)
    {
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
        ClientSystem_ system;
        EXPECT_EQ(LoadClientSystemFile(file, system), c.applied) << std::oct << c.mode << " uid " << c.owner;
        // A refusal leaves all three fields of the fresh ClientSystem_ at their defaults.
        EXPECT_EQ(system.sResolvConf, c.applied ? "/tmp/other-resolv.conf" : "/etc/resolv.conf");
        EXPECT_EQ(system.sDefaultDns1, c.applied ? "10.0.0.53" : "");
        EXPECT_EQ(system.sHostRoot, c.applied ? "/mnt/h" : "/dev/host");
    }
    ::chown(file.c_str(), 0, 0);
    ::chmod(file.c_str(), 0644);
    // Its folder too: whoever may write there may swap the file.
    const std::pair<mode_t, uid_t> folders[] = {{0775, 0}, {0757, 0}, {0755, 1}};
    // A group-writable, an others-writable and a non-root-owned folder each refuse an otherwise
    // acceptable file, and the reason names the folder.
    for (const auto& [mode, owner] : folders)
    {
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        ASSERT_EQ(::chown(dir.path().c_str(), owner, 0), 0);
        ClientSystem_ system;
        EXPECT_FALSE(LoadClientSystemFile(file, system)) << std::oct << mode << " uid " << owner;
        EXPECT_NE(system.sSettingsRefusal.find(L"its folder"), std::wstring::npos);
        EXPECT_EQ(system.sResolvConf, "/etc/resolv.conf");
    }
    // The folder goes back to root and 0700, so the link and missing-file checks can fail only for
    // their own reason.
    ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0700), 0);
    // The link sits in an accepted folder and points at an accepted file, so only the link itself
    // can cause the refusal.
    fs::create_symlink(file, dir / "link.ini");
    ClientSystem_ system;
    EXPECT_FALSE(LoadClientSystemFile(dir / "link.ini", system)) << "a link is not followed";
    EXPECT_NE(system.sSettingsRefusal, L"");
    // A missing file is refused without any reason being recorded.
    ClientSystem_ missing;
    EXPECT_FALSE(LoadClientSystemFile(dir / "missing.ini", missing));
    EXPECT_EQ(missing.sSettingsRefusal, L"") << "a missing file is no fault";

    // Refused at start: the reason reaches the service log.
    ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
    // With a 0666 file the service still starts and stops normally; the refusal shows only in its
    // log, and the record keeps the default path.
    int refused = RunService(dir, 0, true, 2);
    if (refused == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(refused, 0);
    EXPECT_NE(ReadText(dir / "iSCSIlog" / TodaysLogName()).find("may be written by group or others"),
              std::string::npos);
    EXPECT_EQ(ReadText(dir / "record").find("/tmp/other-resolv.conf"), std::string::npos);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    fs::remove_all(dir / "iSCSIlog");  // the next run waits for its own start line

    // Read at start from the program folder: the child records what it used.
    int status = RunService(dir, 0, true, 2);
    if (status == 90)
        GTEST_SKIP() << "no namespaces here";
    ASSERT_EQ(status, 0);
    // With the file back at 0644, the child's recorded sResolvConf is the overriding path.
    EXPECT_NE(ReadText(dir / "record").find("/tmp/other-resolv.conf"), std::string::npos);
}

// RunProgram returns the program's exit status, or -1 when nothing can be run, as the nonexistent
// path and the empty list show.
TEST(ClientSystem, RunProgramPassesArgumentsWithoutAShell)
{
    CTempDir dir;
    // One argument, blanks and a ";" included, never split by a shell.
    const std::string target = dir.File("x; rm -rf y");
    WriteText(dir / "y", "kept");
    EXPECT_EQ(RunProgram({"touch", target}), 0);
    EXPECT_TRUE(fs::exists(target));
    // y still exists, so the "; rm -rf y" in the name never ran as a command.
    EXPECT_TRUE(fs::exists(dir / "y"));
    EXPECT_EQ(RunProgram({"false"}), 1);
    EXPECT_EQ(RunProgram({"/nonexistent/program"}), -1);
    EXPECT_EQ(RunProgram({}), -1);
}

// A thread blocks SIGINT and SIGTERM as the service does. grep reads the status of its own
// process, so an all-zero SigBlk shows that both RunProgram and RunFixedCommand start the child
// with an empty mask.
TEST(ClientSystem, ProgramsStartWithNoSignalBlocked)
{
    // The service blocks its stop signals in every thread.
    std::thread([] {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &stops, nullptr), 0);
        EXPECT_EQ(RunProgram({"grep", "-q", "SigBlk:\t0000000000000000", "/proc/self/status"}), 0);
        EXPECT_EQ(RunFixedCommand("grep -q 'SigBlk:\t0000000000000000' /proc/self/status"), 0);
        // The same check on this thread sees the blocked mask.
        EXPECT_EQ(ReadText("/proc/thread-self/status").find("SigBlk:\t0000000000000000"), std::string::npos);
    }).join();
}
}  // namespace
