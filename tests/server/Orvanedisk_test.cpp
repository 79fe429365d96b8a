// The server program as it runs: the real Orvanedisk binary, copied into a
// program folder of the test's own whose settings the test writes as plain
// UTF-8 XML with a byte-order mark, started in a network namespace (side A;
// side B is a remote console over the veth pair). The test process is a
// child subreaper, so the daemonised process becomes its child and its exit
// status can be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace
{
constexpr const char* kTarget = "iqn.2024-01.test:prog";
constexpr const char* kPassword = "s3cret pass";

boost::filesystem::path BuiltBinary()
{
    // Test programs live in <build>/tests; the program in <build>.
    char self[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n <= 0)
        return {};
    return boost::filesystem::path(std::string(self, size_t(n))).parent_path().parent_path() / "Orvanedisk";
}

bool HaveTool(const std::string& tool)
{
    return ::Run("command -v " + tool + " >/dev/null 2>&1") == 0;
}

std::string Sha256(const boost::filesystem::path& file)
{
    return Trim(Shell("sha256sum '" + file.string() + "' | cut -d' ' -f1"));
}

std::string Quote(const std::string& text)
{
    return "'" + text + "'";
}

class OrvanediskProgram : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const boost::filesystem::path built = BuiltBinary();
        if (!boost::filesystem::exists(built))
            GTEST_SKIP() << "the Orvanedisk program is not built at " << built;
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        boost::filesystem::copy_file(built, m_Binary);
        ASSERT_EQ(::chmod(m_Binary.c_str(), 0755), 0);
        ASSERT_EQ(::chmod(m_Dir.path().c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (m_nPid > 0)
        {
            ::kill(m_nPid, SIGKILL);
            ::waitpid(m_nPid, nullptr, 0);
        }
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    // The server settings: a system disk on the raw image `image` (type 7,
    // the disk's file format) and the computer 127.0.0.1 booting it; DHCP
    // off; a computer met for the first time is added. Once the core runs,
    // the console's password is the core's.
    void WriteServerSettings(const std::string& image, const std::string& password = "")
    {
        WriteText(m_Dir / "OrvaneDiskAPI.set",
                  "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root>\r\n<Settings>\r\n"
                  "<iSCSIName>" + std::string(kTarget) + "</iSCSIName>\r\n" +
                      (password.empty() ? std::string() : "<Password>" + password + "</Password>\r\n") + "<EnableDHCP>0</EnableDHCP>\r\n<AutoAddComputer>1</AutoAddComputer>\r\n"
                  "<Luns><LunsSub ID=\"1\" TreePath=\"1\" Name=\"sys\" Type=\"7\" DiskPath=\"" + image +
                  "\" IsSystemDisk=\"1\"/></Luns>\r\n"
                  "<Users><UsersSub ID=\"1\" Name=\"pc1\" IP=\"127.0.0.1\" SystemDisk=\"1\"/></Users>\r\n"
                  "</Settings>\r\n</root>\r\n");
    }
    // The program's own settings: the console password.
    void WriteProgramSettings(const std::string& password)
    {
        WriteText(m_Dir / "OrvaneDisk.set", "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root>\r\n"
                                            "<Settings>\r\n<Password>" + password + "</Password>\r\n</Settings>\r\n</root>\r\n");
    }

    // Runs the program in side A (`prefix` before it, e.g. setpriv); its
    // exit status; the daemon's pid is found by its executable.
    int StartDaemon(const std::string& prefix = "")
    {
        int status = -1;
        Shell(m_Ns.InA(prefix + Quote(m_Binary.string())) + " >/dev/null 2>&1", &status);
        WaitUntil([&] { return (m_nPid = FindDaemon()) > 0; }, std::chrono::seconds(5));
        return status;
    }
    pid_t FindDaemon()
    {
        for (auto& entry : boost::filesystem::directory_iterator("/proc"))
        {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            char target[4096] = {};
            const ssize_t n = ::readlink((entry.path() / "exe").c_str(), target, sizeof(target) - 1);
            if (n > 0 && std::string(target, size_t(n)) == m_Binary.string())
                return pid_t(std::stoi(name));
        }
        return 0;
    }
    // The daemon's wait status once it ended within `limit`.
    std::optional<int> WaitExit(std::chrono::milliseconds limit)
    {
        int status = 0;
        if (m_nPid <= 0)
            return std::nullopt;
        const bool ended = WaitUntil([&] { return ::waitpid(m_nPid, &status, WNOHANG) == m_nPid; }, limit);
        if (!ended)
            return std::nullopt;
        m_nPid = 0;
        return status;
    }
    bool Listens(uint16_t port)
    {
        const std::string out = Shell(m_Ns.InA("ss -Htln"));
        return out.find(":" + std::to_string(port) + " ") != std::string::npos;
    }
    bool WaitListens(uint16_t port)
    {
        return WaitUntil([&] { return Listens(port); }, std::chrono::seconds(30));
    }
    // The process logs the core writes into the program folder.
    std::string Log()
    {
        std::string all;
        for (auto& entry : boost::filesystem::directory_iterator(m_Dir.path()))
            if (entry.path().filename().string().rfind("iSCSIlog", 0) == 0)
                all += ReadText(entry.path());
        return all;
    }
    // The LUN lines of `iscsi-ls -s` from side A. The tool keeps its
    // discovery connection open while it logs in to the target; that newer
    // connection from the same address takes the older one's place among
    // the connections not logged in to a computer, so the server closes the
    // discovery connection and the tool, trying to reconnect it, never
    // ends. Read until its first LUN line, then stop it.
    std::string ListLuns()
    {
        const std::string script =
            "exec 3< <(timeout 30 stdbuf -oL iscsi-ls -s iscsi://127.0.0.1:3260 2>&1); pid=$!; "
            "while IFS= read -r -t 30 line <&3; do echo \"$line\"; case $line in Lun:*) break;; esac; done; "
            "kill $pid 2>/dev/null; wait $pid 2>/dev/null; true";
        return Shell(m_Ns.InA("bash -c " + Quote(script)));
    }
    std::string Console(const std::string& side, const std::string& host, const std::string& steps,
                        const std::string& prefix = "")
    {
        const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
        const std::string command = prefix + "timeout 60 python3 " + Quote(peer) + " " + host + " 3265 " + steps;
        return Shell((side == "A" ? m_Ns.InA(command) : m_Ns.InB(command)) + " 2>&1");
    }

    CNetnsPair m_Ns;
    CTempDir m_Dir;
    boost::filesystem::path m_Binary = m_Dir / "Orvanedisk";
    pid_t m_nPid = 0;
};

TEST_F(OrvanediskProgram, ServesTheTargetAndConsoleAndStopsCleanlyOnSigterm)
{
    for (const char* tool : {"iscsi-ls", "iscsi-inq", "qemu-img", "qemu-io", "curl", "ss", "python3", "stdbuf"})
        if (!HaveTool(tool))
            GTEST_SKIP() << tool << " is not installed";
    const std::string image = m_Dir.File("system.img");
    WriteText(image, RandomBytes(64u << 20, 38));
    const std::string imageSha = Sha256(image);
    WriteServerSettings(image);
    WriteProgramSettings(kPassword);
    const std::string lun = std::string("iscsi://127.0.0.1:3260/") + kTarget + "/0";

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StartDaemon(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    ASSERT_GT(m_nPid, 0);
    ASSERT_TRUE(WaitListens(3265));
    ASSERT_TRUE(WaitListens(3260)) << Log();

    int status = -1;
    const std::string ls = Shell(m_Ns.InA("timeout 20 iscsi-ls iscsi://127.0.0.1:3260 2>&1"), &status);
    EXPECT_EQ(status, 0) << ls;
    EXPECT_NE(ls.find(std::string("Target:") + kTarget + " Portal:"), std::string::npos) << ls;
    // The computer's system disk is its LUN 0, of the image's size.
    const std::string luns = ListLuns();
    EXPECT_NE(luns.find("Lun:0    Type:DIRECT_ACCESS (Size:63M)"), std::string::npos) << luns << Log();
    const std::string copy = m_Dir.File("copy.raw");
    const std::string convert = Shell(m_Ns.InA("timeout 120 qemu-img convert -O raw " + lun + " " + copy + " 2>&1"),
                                      &status);
    EXPECT_EQ(status, 0) << convert;
    EXPECT_EQ(Sha256(copy), imageSha);
    boost::filesystem::remove(copy);
    // Writes go to the computer's cache: read back through the target, the
    // image untouched.
    const std::string io = Shell(m_Ns.InA("timeout 60 qemu-io -f raw -c 'write -P 0xa7 4M 1M' -c 'read -P 0xa7 4M 1M' " +
                                          lun + " 2>&1"),
                                 &status);
    EXPECT_EQ(status, 0) << io;
    EXPECT_NE(io.find("read 1048576/1048576 bytes at offset 4194304"), std::string::npos) << io;
    EXPECT_EQ(io.find("Pattern verification failed"), std::string::npos) << io;
    EXPECT_EQ(Sha256(image), imageSha);
    const boost::filesystem::path cache = m_Dir / "WriteBack" / "127.0.0.1-1-1.cache";
    EXPECT_TRUE(boost::filesystem::exists(cache));
    EXPECT_GE(boost::filesystem::exists(cache) ? boost::filesystem::file_size(cache) : 0, uintmax_t(1) << 20);

    EXPECT_EQ(Console("A", "127.0.0.1", "login 5"), "login 1\nopen\n");
    // The web server came with the core: HTTP, and HTTPS with the
    // certificate it made.
    EXPECT_TRUE(WaitListens(9000));
    EXPECT_TRUE(WaitListens(9443));
    const std::string http =
        Shell(m_Ns.InA("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:9000/"));
    EXPECT_NE(http, "000") << http;
    const std::string https = Shell(m_Ns.InA("curl -s -o /dev/null -w '%{http_code}' --max-time 10 --cacert " +
                                             m_Dir.File("cert/server.crt") + " https://127.0.0.1:9443/"));
    EXPECT_NE(https, "000") << https;
    EXPECT_EQ(http, https);

    // A web login from the machine itself (no web password set) and an
    // event stream with its token, over HTTPS: a computer the target meets
    // for the first time (a login from side B) reaches the stream.
    const std::string base = "https://127.0.0.1:9443/basic-api/";
    const std::string curl = "curl -s --max-time 20 --cacert " + m_Dir.File("cert/server.crt") + " ";
    const std::string login =
        Shell(m_Ns.InA(curl + "-X POST -d '{\"para1\":{\"password\":\"\"}}' " + base + "login"));
    EXPECT_NE(login.find("\"command\":\"loginresponse\",\"status\":0"), std::string::npos) << login;
    const size_t at = login.find("\"token\":\"");
    ASSERT_NE(at, std::string::npos) << login;
    const std::string token = login.substr(at + 9, login.find('"', at + 9) - at - 9);
    ASSERT_FALSE(token.empty());
    const std::string events = m_Dir.File("events.sse");
    std::thread stream([&] {
        Shell(m_Ns.InA("timeout 60 curl -s -N -D - -H 'Accept: text/event-stream' --cacert " +
                       m_Dir.File("cert/server.crt") + " " + base + "serversse/connect/" + token) +
              " > " + events + " 2>&1");
    });
    EXPECT_TRUE(WaitUntil([&] { return ReadText(events).find("text/event-stream") != std::string::npos; },
                          std::chrono::seconds(30)))
        << ReadText(events);
    Shell(m_Ns.InB(std::string("timeout 20 iscsi-inq iscsi://") + CNetnsPair::kAddressA + ":3260/" + kTarget +
                   "/0") +
          " >/dev/null 2>&1");
    EXPECT_TRUE(WaitUntil([&] { return ReadText(events).find("\"command\":\"addcomputerresponse\"") != std::string::npos; },
                          std::chrono::seconds(30)))
        << ReadText(events);
    EXPECT_NE(ReadText(events).find(std::string("\"IP\":\"") + CNetnsPair::kAddressB + "\""), std::string::npos)
        << ReadText(events);

    // A session that keeps the target busy while the stop comes: it has read
    // from its disk before the signal.
    std::thread session([&] {
        Shell(m_Ns.InA("timeout 40 qemu-io -f raw -c 'read 0 64k' -c 'sleep 30000' " + lun) + " >/dev/null 2>&1");
    });
    EXPECT_TRUE(WaitUntil([&] { return Log().find("Computer is booting from its disk, computer ID:1") != std::string::npos; },
                          std::chrono::seconds(30)));
    const auto stop = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(10));
    // Timed before the peers are joined: qemu-io sleeps on in its script
    // after the target has gone.
    const auto stopped = std::chrono::steady_clock::now() - stop;
    session.join();
    stream.join();
    ASSERT_TRUE(exit) << "no exit within 10 s";
    EXPECT_LT(stopped, std::chrono::seconds(10));
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    EXPECT_NE(Log().find("iSCSI Server Stop."), std::string::npos) << Log();
    for (uint16_t port : {3260, 3265, 9000, 9443})
        EXPECT_FALSE(Listens(port)) << port;
    EXPECT_EQ(FindDaemon(), 0);
    EXPECT_EQ(Sha256(image), imageSha);

    // Again from the settings the stop left: the disk is back as the
    // computer's LUN, the image as it was.
    EXPECT_EQ(StartDaemon(), 0);
    ASSERT_TRUE(WaitListens(3260)) << Log();
    const std::string again = ListLuns();
    EXPECT_NE(again.find(std::string("Target:") + kTarget), std::string::npos) << again;
    EXPECT_NE(again.find("Lun:0    Type:DIRECT_ACCESS (Size:63M)"), std::string::npos) << again << Log();
    const std::string reread = Shell(m_Ns.InA("timeout 120 qemu-img convert -O raw " + lun + " " + copy + " 2>&1"),
                                     &status);
    EXPECT_EQ(status, 0) << reread;
    EXPECT_EQ(Sha256(copy), imageSha);
    boost::filesystem::remove(copy);
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    EXPECT_TRUE(WaitExit(std::chrono::seconds(10)));
    EXPECT_EQ(Sha256(image), imageSha);
}

TEST_F(OrvanediskProgram, SigtermDuringStartUpStopsWithoutASecondSignal)
{
    WriteServerSettings(m_Dir.File("none.img"));
    int status = -1;
    // The signal goes in while the core is starting, right after the fork.
    Shell(m_Ns.InA(Quote(m_Binary.string())) + " >/dev/null 2>&1", &status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(WaitUntil([&] { return (m_nPid = FindDaemon()) > 0; }, std::chrono::seconds(5)));
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(15));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
}

TEST_F(OrvanediskProgram, ASecondSignalDuringTheStopIsIgnored)
{
    WriteServerSettings(m_Dir.File("none.img"));
    ASSERT_EQ(StartDaemon(), 0);
    ASSERT_TRUE(WaitListens(3260));
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    ::kill(m_nPid, SIGTERM);
    ::kill(m_nPid, SIGINT);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    EXPECT_NE(Log().find("iSCSI Server Stop."), std::string::npos);
}

TEST_F(OrvanediskProgram, ConsolePortHeldElsewhereEndsTheProgramWithoutTheCore)
{
    WriteServerSettings(m_Dir.File("none.img"));
    // Another socket holds 3265 in side A for the whole run.
    std::thread holder([&] {
        Shell(m_Ns.InA("timeout 12 python3 -c \"import socket,time; s=socket.socket(); "
                       "s.bind(('0.0.0.0',3265)); s.listen(); time.sleep(11)\""));
    });
    ASSERT_TRUE(WaitListens(3265));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(StartDaemon(), 0);
    ASSERT_GT(m_nPid, 0);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(10));
    const auto took = std::chrono::steady_clock::now() - started;
    holder.join();
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    EXPECT_GE(took, std::chrono::milliseconds(5400));
    EXPECT_LT(took, std::chrono::milliseconds(9000));
    EXPECT_EQ(Log(), "");
}

TEST_F(OrvanediskProgram, UnreadableServerSettingsKeepTheConsolePortAndTheFile)
{
    if (!HaveTool("setpriv"))
        GTEST_SKIP() << "setpriv is not installed";
    WriteServerSettings(m_Dir.File("none.img"));
    const boost::filesystem::path file = m_Dir / "OrvaneDiskAPI.set";
    const std::string sha = Sha256(file);
    // Run as nobody, for whom mode 000 means unreadable.
    ASSERT_EQ(::chmod(m_Dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    EXPECT_EQ(StartDaemon("setpriv --reuid 65534 --regid 65534 --clear-groups "), 0);
    ASSERT_GT(m_nPid, 0);
    ASSERT_TRUE(WaitListens(3265));
    EXPECT_TRUE(WaitUntil([&] { return Log().find("cannot be read") != std::string::npos; },
                          std::chrono::seconds(20)))
        << Log();
    EXPECT_FALSE(Listens(3260));
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    ::chmod(file.c_str(), 0600);
    EXPECT_EQ(Sha256(file), sha);
}

TEST_F(OrvanediskProgram, ConsoleLogin)
{
    if (!HaveTool("python3") || !HaveTool("setpriv"))
        GTEST_SKIP() << "python3 or setpriv is not installed";
    WriteServerSettings(m_Dir.File("none.img"), kPassword);
    WriteProgramSettings(kPassword);
    ASSERT_EQ(StartDaemon(), 0);
    ASSERT_TRUE(WaitListens(3265));
    const std::string remote = CNetnsPair::kAddressA;
    struct Case
    {
        const char* side;
        std::string host;
        std::string steps;
        std::string prefix;
        std::string expected;
    };
    const std::string password = std::string("'") + kPassword + "'";
    const Case cases[] = {
        {"A", "127.0.0.1", "login 5", "", "login 1\nopen\n"},
        {"A", "127.0.0.1", "login 6", "", "login 0\nclosed\n"},
        {"B", remote, "login 5 ''", "", "login 0\nclosed\n"},
        {"B", remote, "login 5 wrong", "", "login 0\nclosed\n"},
        {"B", remote, "login 6 " + password, "", "login 0\nclosed\n"},
        {"B", remote, "login 5 " + password, "", "login 1\nopen\n"},
        {"B", remote, "cmd 6", "", "closed\nclosed\n"},
        {"A", "127.0.0.1", "cmd 6", "", "closed\nclosed\n"},
        {"A", "127.0.0.1", "login 5 login 5", "", "login 1\nlogin 1\nopen\n"},
        {"A", "127.0.0.1", "login 5 login 6", "", "login 1\nlogin 0\nclosed\n"},
        // Another local user proves the password like a remote console.
        {"A", "127.0.0.1", "login 5", "setpriv --reuid 65534 --regid 65534 --clear-groups ", "login 0\nclosed\n"},
        {"A", "127.0.0.1", "login 5 " + password, "setpriv --reuid 65534 --regid 65534 --clear-groups ",
         "login 1\nopen\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Console(c.side, c.host, c.steps, c.prefix), c.expected) << c.side << " " << c.steps << " " << c.prefix;
    for (int code : {0, 11, 21, 39, 51, 162})
        EXPECT_EQ(Console("A", "127.0.0.1", "login 5 cmd " + std::to_string(code)), "login 1\nclosed\nclosed\n")
            << code;
    ASSERT_EQ(::kill(m_nPid, SIGTERM), 0);
    EXPECT_TRUE(WaitExit(std::chrono::seconds(10)));
}

// The README's run command on the test build (ORVANE_BUILD_DIR skips
// installing and building), its home a folder of the test's own.
TEST_F(OrvanediskProgram, RunScriptReportsTheAddressesAndStopsTheServerOnSigint)
{
    const boost::filesystem::path home = m_Dir / "home";
    m_Binary = home / "Orvanedisk";
    const std::string out = m_Dir.File("script.out");
    const std::string script = std::string(ORVANE_SOURCE_DIR) + "/scripts/run-server.sh";
    const std::string build = BuiltBinary().parent_path().string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::setenv("ORVANE_HOME", home.c_str(), 1);
        ::setenv("ORVANE_BUILD_DIR", build.c_str(), 1);
        ::execlp("ip", "ip", "netns", "exec", m_Ns.NameA().c_str(), "bash", script.c_str(), (char*)nullptr);
        ::_exit(127);
    }
    const bool reported = WaitUntil([&] { return ReadText(out).find("Following the log") != std::string::npos; },
                                    std::chrono::seconds(30));
    m_nPid = FindDaemon();
    EXPECT_TRUE(reported) << ReadText(out);
    const std::string text = ReadText(out);
    EXPECT_NE(text.find(std::string("http://") + CNetnsPair::kAddressA + ":9000/"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("https://") + CNetnsPair::kAddressA + ":9443/"), std::string::npos) << text;
    EXPECT_NE(text.find("No administrator password is set"), std::string::npos) << text;
    EXPECT_NE(text.find("Fingerprint="), std::string::npos) << text;
    ASSERT_GT(m_nPid, 0) << text;
    EXPECT_TRUE(WaitListens(3265));
    ASSERT_EQ(::kill(child, SIGINT), 0);
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(20));
    if (!ended)
        ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
    EXPECT_TRUE(ended) << ReadText(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ReadText(out);
    const std::optional<int> exit = WaitExit(std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_TRUE(WIFEXITED(*exit) && WEXITSTATUS(*exit) == 0) << *exit;
    EXPECT_NE(ReadText(out).find("Orvanedisk has stopped."), std::string::npos) << ReadText(out);
    EXPECT_FALSE(Listens(3265));
}
}  // namespace
