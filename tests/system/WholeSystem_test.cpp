// The whole system on one wire: the built Orvanedisk runs as a daemon in a
// server namespace whose bridge br0 joins a qemu machine's tap and the veth
// of a client namespace (layout.sh). The machine boots the marker disk from
// our DHCP, TFTP and iSCSI target; then the built OrvaneInstall, standing
// for that machine in the client namespace on its MAC and address with an
// iBFT tree mirroring the boot, logs in. The web interface (curl, jq) is
// the only view the test takes of the server. Every password is made for
// the run and must appear in no log; every namespace, process and file is
// gone afterwards, also after a failure. On failure the logs are copied to
// system-artifacts/ beside the test program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/ClientProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;

namespace
{
constexpr const char* kMac = "52:54:00:12:34:56";
constexpr const char* kClientIP = "10.77.0.120";
constexpr const char* kTarget = "iqn.2024-01.test:system";
constexpr auto kBootLimit = 90s;

const std::string kSystemDir = std::string(ORVANE_SOURCE_DIR) + "/tests/system";
const std::string kNetbootDir = std::string(ORVANE_SOURCE_DIR) + "/tests/OrvaneDiskAPI/netboot";

std::string Quote(const std::string& text)
{
    return "'" + text + "'";
}

bool HaveTool(const std::string& tool)
{
    return ::Run("command -v " + tool + " >/dev/null 2>&1") == 0;
}

// Letters and digits only: the password goes into XML and JSON unescaped.
std::string NewPassword()
{
    static const char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::string password;
    for (int i = 0; i < 20; ++i)
        password += kChars[random() % (sizeof(kChars) - 1)];
    return password;
}

boost::filesystem::path BuildFolder()
{
    boost::system::error_code error;
    return boost::filesystem::read_symlink("/proc/self/exe", error).parent_path().parent_path();
}

std::string CpuModel()
{
    const std::string info = ReadText("/proc/cpuinfo");
    const size_t at = info.find("model name");
    if (at == std::string::npos)
        return std::string();
    const size_t colon = info.find(':', at);
    return Trim(info.substr(colon + 1, info.find('\n', colon) - colon - 1));
}

// A process group of the test's (qemu under timeout, dnsmasq), killed and
// reaped with the object.
class CGroupChild
{
public:
    ~CGroupChild() { Stop(); }
    bool Start(const std::vector<std::string>& args, const std::string& output)
    {
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        m_Pid = ::fork();
        if (m_Pid == 0)
        {
            ::setpgid(0, 0);
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        return m_Pid > 0;
    }
    bool Running()
    {
        if (m_Pid <= 0)
            return false;
        if (::waitpid(m_Pid, nullptr, WNOHANG) == 0)
            return true;
        m_Pid = -1;
        return false;
    }
    void Stop()
    {
        if (m_Pid <= 0)
            return;
        // The group is still ours: the leader is not reaped yet.
        ::kill(-m_Pid, SIGKILL);
        ::kill(m_Pid, SIGKILL);
        ::waitpid(m_Pid, nullptr, 0);
        m_Pid = -1;
    }

private:
    pid_t m_Pid = -1;
};

class WholeSystem : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "namespaces need root";
        for (const char* tool : {"qemu-system-x86_64", "as", "ld", "objcopy", "dnsmasq", "curl", "jq", "dhclient",
                                 "ip", "ss", "nsenter"})
            if (!HaveTool(tool))
                GTEST_SKIP() << tool << " is not installed";
        if (!boost::filesystem::exists(BuildFolder() / "Orvanedisk") ||
            !boost::filesystem::exists(CClientProcess::Program()))
            GTEST_SKIP() << "Orvanedisk and OrvaneInstall are not built in " << BuildFolder();
        const std::string suffix = std::to_string(::getpid());
        m_sServerNs = "orvsys-s" + suffix;
        m_sClientNs = "orvsys-c" + suffix;
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        // A run killed before its clean-up left its layout and processes.
        ::Run(Quote(kSystemDir + "/layout.sh") + " sweep");
        std::string out;
        if (::Run(Quote(kSystemDir + "/layout.sh") + " up " + m_sServerNs + " " + m_sClientNs + " " + kMac + " 2>&1",
                  &out) != 0)
        {
            m_bLayout = true;  // whatever part of it was made goes in TearDown
            GTEST_SKIP() << "the network layout cannot be made here: " << out;
        }
        m_bLayout = true;
        ASSERT_EQ(::chmod(m_Dir.path().c_str(), 0755), 0);
        m_sHostName = Trim(Shell("hostname"));
        m_sCorePattern = ReadText("/proc/sys/kernel/core_pattern");
        m_sWebPassword = NewPassword();
        // Once the core runs its settings are the program's: one
        // administrator password for the web and the console.
        m_sConsolePassword = m_sWebPassword;
    }
    void TearDown() override
    {
        if (HasFailure())
            KeepArtifacts();
        m_Vm.Stop();
        m_Ra.Stop();
        m_pClient.reset();
        if (m_nDaemon > 0)
        {
            ::kill(m_nDaemon, SIGKILL);
            ::waitpid(m_nDaemon, nullptr, 0);
        }
        if (m_bLayout)
            ::Run(Quote(kSystemDir + "/layout.sh") + " down " + m_sServerNs + " " + m_sClientNs);
        ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    }

    std::string InServer(const std::string& command) const { return "ip netns exec " + m_sServerNs + " " + command; }

    // The program folder: the server program, its settings (DHCP and TFTP
    // on, the marker disk as the system disk of the machine's computer, a
    // restore-point level that allows a child, the web password) and the
    // console password.
    void WriteProgramFolder(const std::string& markerImage)
    {
        boost::filesystem::copy_file(BuildFolder() / "Orvanedisk", m_Binary);
        ASSERT_EQ(::chmod(m_Binary.c_str(), 0755), 0);
        const std::string bom = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root>\r\n<Settings>\r\n";
        WriteText(m_Dir / "OrvaneDiskAPI.set",
                  bom + "<iSCSIName>" + kTarget + "</iSCSIName>\r\n<EnableDHCP>1</EnableDHCP>\r\n"
                        "<DHCPStartIP>10.77.0.100</DHCPStartIP>\r\n<DHCPStopIP>10.77.0.150</DHCPStopIP>\r\n"
                        "<DHCPMaskIP>255.255.255.0</DHCPMaskIP>\r\n<AutoAddComputer>0</AutoAddComputer>\r\n"
                        "<RestorepointLevel>2</RestorepointLevel>\r\n<Password>" +
                      m_sWebPassword +
                      "</Password>\r\n"
                      "<Luns><LunsSub ID=\"1\" TreePath=\"1\" Name=\"marker\" Type=\"7\" DiskPath=\"" +
                      markerImage +
                      "\" IsSystemDisk=\"1\"/></Luns>\r\n"
                      "<Users><UsersSub ID=\"1\" Name=\"PC01\" IP=\"" + kClientIP + "\" Mac=\"" + kMac +
                      "\" SystemDisk=\"1\"/></Users>\r\n</Settings>\r\n</root>\r\n");
        WriteText(m_Dir / "OrvaneDisk.set", bom + "<Password>" + m_sConsolePassword +
                                                "</Password>\r\n</Settings>\r\n</root>\r\n");
    }

    // The program daemonises; as the test is a child subreaper it becomes
    // the test's child, found by its executable.
    void StartDaemon()
    {
        int status = -1;
        Shell(InServer(Quote(m_Binary.string())) + " >/dev/null 2>&1", &status);
        EXPECT_EQ(status, 0);
        ASSERT_TRUE(WaitUntil([&] { return (m_nDaemon = FindDaemon()) > 0; }, 10s));
        for (const char* port : {":3260 ", ":9000 "})
            ASSERT_TRUE(WaitUntil([&] { return Shell(InServer("ss -Htln")).find(port) != std::string::npos; }, 30s))
                << port << ServerLog();
        ASSERT_TRUE(WaitUntil([&] { return Shell(InServer("ss -Hulpn")).find(":67 ") != std::string::npos; }, 30s))
            << ServerLog();
    }
    pid_t FindDaemon()
    {
        for (auto& entry : boost::filesystem::directory_iterator("/proc"))
        {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            boost::system::error_code error;
            if (boost::filesystem::read_symlink(entry.path() / "exe", error) == m_Binary)
                return pid_t(std::stoi(name));
        }
        return 0;
    }
    std::string ServerLog() const
    {
        std::string all;
        for (auto& entry : boost::filesystem::directory_iterator(m_Dir.path()))
            if (entry.path().filename().string().rfind("iSCSIlog", 0) == 0)
                all += ReadText(entry.path());
        return all;
    }

    // A web login, the password read from a file so that it shows on no
    // command line; the answer.
    std::string WebLogin(const std::string& password)
    {
        const std::string body = m_Dir.File("login.json");
        WriteText(body, "{\"para1\":{\"password\":\"" + password + "\"}}");
        const std::string answer = Shell(InServer("curl -s --max-time 20 -X POST --data-binary @" + body +
                                                  " http://10.77.0.1:9000/basic-api/login"));
        boost::filesystem::remove(body);
        return answer;
    }
    // The console's answers to `steps` (console_peer.py) from the client namespace.
    std::string Console(const std::string& steps)
    {
        const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
        return Shell("ip netns exec " + m_sClientNs + " timeout 60 python3 " + Quote(peer) + " 10.77.0.1 3265 " +
                     steps + " 2>&1");
    }
    // The computer as the web shows it, compact JSON: its `computerstatus`
    // row (Online) merged with its `computerinfo` record (Name, IP, Mac,
    // IbftGrub and the hardware report). Asked through the command table's
    // path: /basic-api/ answers every command but login and logout as
    // unknown.
    std::string StatusRow(const std::string& token)
    {
        const auto ask = [&](const std::string& command, const std::string& body) {
            return Shell(InServer("curl -s --max-time 20 -X POST -H " + Quote("token: " + token) + " --data-binary " +
                                  Quote(body) + " http://10.77.0.1:9000/command.json/" + command));
        };
        m_sLastStatus = "[" + ask("computerstatus", "{}") + "," + ask("computerinfo", "{\"para1\":\"1\"}") + "]";
        const std::string row = Jq(m_sLastStatus, "([.[0] | .. | objects | select(.ID? == 1 and has(\"Online\"))][0]) + "
                                                  "([.[1] | .. | objects | select(has(\"Mac\"))][0]) | tojson");
        return row == "null" || row == "<jq failed>" ? std::string() : row;
    }
    std::string Field(const std::string& row, const std::string& name)
    {
        return row.empty() ? std::string() : Jq(row, ".\"" + name + "\" | tostring");
    }

    // Router advertisements only, sparing iPXE its IPv6 wait; qemu booting
    // from the network, the marker's serial port to marker.log.
    void StartMachine()
    {
        ASSERT_TRUE(m_Ra.Start({"ip", "netns", "exec", m_sServerNs, "timeout", "-k", "2", "200", "dnsmasq",
                                "--no-daemon", "--conf-file=/dev/null", "--port=0", "--interface=br0",
                                "--bind-interfaces", "--user=root", "--group=root", "--enable-ra",
                                "--dhcp-range=::,constructor:br0,ra-only", "--dhcp-leasefile=" + m_Dir.File("ra.leases"),
                                "--log-facility=-"},
                               m_Dir.File("dnsmasq.log")));
        ASSERT_TRUE(m_Vm.Start({"ip", "netns", "exec", m_sServerNs, "timeout", "-k", "2",
                                std::to_string(kBootLimit.count() + 10), "qemu-system-x86_64", "-accel", "tcg", "-m",
                                "256", "-display", "none", "-serial", "file:" + m_Dir.File("console.log"),
                                "-serial", "file:" + m_Dir.File("marker.log"), "-netdev",
                                "tap,id=n0,ifname=tap0,script=no,downscript=no", "-device",
                                std::string("e1000,netdev=n0,romfile=/usr/lib/ipxe/qemu/pxe-e1000.rom,mac=") + kMac,
                                "-machine", "pc,graphics=off", "-boot", "order=n", "-no-reboot"},
                               m_Dir.File("qemu.log")));
    }

    // The service in the client namespace as the booted machine: its MAC
    // (the layout's), the address our DHCP gave, a lease from our DHCP
    // through dhclient, and the iBFT the firmware left.
    void StartClient()
    {
        const std::string ipc = "ip -n " + m_sClientNs + " ";
        ASSERT_EQ(::Run(ipc + "addr add " + kClientIP + "/24 dev eth0"), 0);
        ASSERT_EQ(::Run(ipc + "link set eth0 up"), 0);
        m_pClient = std::make_unique<CClientProcess>();
        CClientProcess& client = *m_pClient;
        CClientProcess::Options_ options;
        options.netns = m_sClientNs;
        options.hostName = "PC01";  // the booted machine's own name
        const std::string hook = (client.Folder() / "dhclient-hook").string();
        const std::string wrapper = (client.Folder() / "run-dhclient").string();
        options.dhclient = wrapper;
        std::string why;
        ASSERT_TRUE(client.Prepare(options, why)) << why;
        WriteText(hook, "#!/bin/sh\nexit 0\n");
        WriteText(wrapper, "#!/bin/sh\nexec timeout 30 " + Trim(Shell("command -v dhclient")) + " -1 -sf '" + hook +
                               "' -lf '" + client.LeaseFile().string() + "' -pf '" +
                               (client.Folder() / "dhclient.pid").string() + "' eth0 >/dev/null 2>&1\n");
        ::chmod(hook.c_str(), 0755);
        ::chmod(wrapper.c_str(), 0755);
        const auto attr = [&](const std::string& block, const std::string& name, const std::string& text) {
            boost::filesystem::create_directories(client.IbftRoot() / block);
            WriteText(client.IbftRoot() / block / name, text + "\n");
        };
        attr("initiator", "flags", "3");
        attr("ethernet0", "flags", "3");
        attr("ethernet0", "ip-addr", kClientIP);
        attr("ethernet0", "subnet-mask", "255.255.255.0");
        attr("ethernet0", "gateway", "10.77.0.1");
        attr("ethernet0", "mac", kMac);
        attr("ethernet0", "hostname", "PC01");
        attr("target0", "flags", "3");
        attr("target0", "ip-addr", "10.77.0.1");
        attr("target0", "port", "3260");
        attr("target0", "lun", "00000000");
        attr("target0", "target-name", kTarget);
        ASSERT_TRUE(client.Launch(why)) << why;
    }

    // The logs and serial output of a failed run, beside the test program.
    void KeepArtifacts()
    {
        const boost::filesystem::path keep = boost::filesystem::current_path() / "system-artifacts";
        boost::system::error_code error;
        boost::filesystem::remove_all(keep, error);
        boost::filesystem::create_directories(keep, error);
        for (const char* name : {"console.log", "marker.log", "qemu.log", "dnsmasq.log"})
            boost::filesystem::copy_file(m_Dir / name, keep / name, error);
        WriteText(keep / "server.log", ServerLog());
        if (m_pClient)
            WriteText(keep / "service.log", m_pClient->Log() + "\n--- record\n" + m_pClient->Record());
        WriteText(keep / "computerstatus.json", m_sLastStatus);
    }

    CTempDir m_Dir{"orvane-system"};
    boost::filesystem::path m_Binary = m_Dir / "Orvanedisk";
    std::string m_sServerNs, m_sClientNs;
    bool m_bLayout = false;
    std::string m_sWebPassword, m_sConsolePassword;
    std::string m_sHostName, m_sCorePattern;  // the host's, unchanged by the run
    pid_t m_nDaemon = 0;
    CGroupChild m_Ra, m_Vm;
    std::unique_ptr<CClientProcess> m_pClient;
    std::string m_sLastStatus;
};
}  // namespace

TEST_F(WholeSystem, MachineBootsFromTheServerProgramAndItsClientServiceLogsIn)
{
    const std::string marker = m_Dir.File("marker.img");
    int status = -1;
    const std::string made = Shell("bash " + Quote(kNetbootDir + "/marker_disk.sh") + " bios " + marker + " 2>&1",
                                   &status);
    ASSERT_EQ(status, 0) << made;
    WriteProgramFolder(marker);
    StartDaemon();
    if (HasFatalFailure())
        return;
    // The run's web password and no other.
    EXPECT_EQ(Jq(WebLogin(NewPassword()), ".status"), "2");
    const std::string login = WebLogin(m_sWebPassword);
    EXPECT_EQ(Jq(login, ".status"), "0") << login;
    const std::string token = Jq(login, ".. | objects | .token? // empty");
    ASSERT_FALSE(token.empty()) << login;

    // The machine: address from our DHCP, script from our TFTP, sanboot of
    // the marker disk over our target.
    StartMachine();
    if (HasFatalFailure())
        return;
    const auto booted = [&] {
        const std::string text = ReadText(m_Dir / "marker.log");
        return text.find("ENVP-MBR-OK") != std::string::npos && text.find("ENVP-LBA2047-OK") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return booted() || !m_Vm.Running(); }, kBootLimit) && booted())
        << ReadText(m_Dir / "console.log") << ServerLog();
    std::string row;
    EXPECT_TRUE(WaitUntil([&] { return Field(row = StatusRow(token), "Online") == "1"; }, 30s)) << m_sLastStatus;
    EXPECT_EQ(Field(row, "IP"), kClientIP) << row;
    EXPECT_NE(ReadText(m_Dir / "console.log").find(kClientIP), std::string::npos) << "the address iPXE took";
    m_Vm.Stop();
    EXPECT_TRUE(WaitUntil([&] { return Field(row = StatusRow(token), "Online") == "0"; }, 60s)) << m_sLastStatus;
    m_Ra.Stop();

    // The service stands for the machine: it logs in and reports.
    StartClient();
    if (HasFatalFailure())
        return;
    const auto reported = [&] {
        row = StatusRow(token);
        return Field(row, "Online") == "1" && Field(row, "IbftGrub") == "1" && !Field(row, "CPU").empty() &&
               Field(row, "CPU") != "null";
    };
    EXPECT_TRUE(WaitUntil(reported, 30s)) << m_sLastStatus << "\n" << m_pClient->Log();
    EXPECT_EQ(Field(row, "IP"), kClientIP) << row;
    EXPECT_EQ(Field(row, "Name"), "PC01") << row;
    EXPECT_EQ(Field(row, "CPU"), CpuModel()) << row;
    // On Linux the service reports no memory size, by design; the volumes
    // are its mount namespace's.
    EXPECT_EQ(Field(row, "Memory"), "0Byte") << row;
    EXPECT_NE(Field(row, "VolumeList").find("/,"), std::string::npos) << row;
    // The console from the client's address takes the run's password only.
    EXPECT_EQ(Console("login 5 " + NewPassword()), "login 0\nclosed\n");
    EXPECT_EQ(Console("login 5 " + m_sConsolePassword), "login 1\nopen\n");

    std::string name;
    ASSERT_EQ(::Run("nsenter -t " + std::to_string(m_pClient->Pid()) + " -u hostname", &name), 0);
    EXPECT_EQ(Trim(name), "PC01");
    EXPECT_EQ(Trim(Shell("hostname")), m_sHostName);
    EXPECT_EQ(ReadText("/proc/sys/kernel/core_pattern"), m_sCorePattern);

    // No password of the run in any log.
    const std::string logs[] = {ServerLog(), m_pClient->Log(),
                                ReadText(m_Dir / "console.log") + ReadText(m_Dir / "qemu.log")};
    for (const std::string& log : logs)
        for (const std::string& secret : {m_sWebPassword, m_sConsolePassword})
            EXPECT_EQ(log.find(secret), std::string::npos) << "a password of the run is in a log";
}
