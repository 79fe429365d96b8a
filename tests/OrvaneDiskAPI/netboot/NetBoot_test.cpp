// A whole network boot from our own servers, in a network namespace of the
// test's own with a tap device as the virtual machine's wire: the core's
// DHCP and TFTP (StartDHCP over settings in a temporary folder), the
// registry's iSCSI listener and a computer for the machine's MAC whose
// system disk is a marker image. qemu (TCG) boots it: under BIOS the iPXE
// NIC ROM takes address and root path from our DHCP and "menu.ipxe" from
// our TFTP (a host logo.png makes the server name the menu) and sanboots;
// under UEFI (no NIC ROM) the firmware's PXE fetches snponly.efi from our
// TFTP first. The disk prints its marker after reading its last sector of
// the first MiB through the firmware. dnsmasq only sends IPv6 router
// advertisements, sparing iPXE its IPv6 wait; it opens no DHCP socket.
//
// Also here: the start itself without a machine (the DHCP record, both
// servers bound or not by EnableDHCP, an upload of a computer the request
// added refused until permitted, and the stop), and the restart of both on
// a started core.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/NetnsSwitch.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace
{
constexpr uint32_t kServerIP = (10u << 24) | (77u << 16) | 1u;  // 10.77.0.1
constexpr uint32_t kClientIP = kServerIP + 119;                   // 10.77.0.120
constexpr const wchar_t* kVmMac = L"52:54:00:12:34:56";
const char kOvmf[] = "/usr/share/ovmf/OVMF.fd";
constexpr int kBootSeconds = 90;

// Whether a UDP socket of our own can take the port on every address (it
// cannot while a server holds it).
bool UdpPortFree(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return free;
}

bool Quiet(const std::string& command)
{
    return ::Run(command + " >/dev/null 2>&1") == 0;
}

// A namespace with one tap device, 10.77.0.1/24 and fd77::1/64; gone with
// the object.
class CTapNamespace
{
public:
    CTapNamespace() : m_Name("orvboot" + std::to_string(::getpid())) {}
    ~CTapNamespace()
    {
        m_Switch.Leave();
        if (m_bMade)
            Quiet("ip netns del " + m_Name);
    }
    bool Create(std::string& why)
    {
        if (!Quiet("ip netns add " + m_Name))
        {
            why = "network namespaces cannot be made here";
            return false;
        }
        m_bMade = true;
        const std::string ip = "ip -n " + m_Name + " ";
        if (!Quiet(ip + "link set lo up") || !Quiet(ip + "tuntap add dev tap0 mode tap"))
        {
            why = "tap devices cannot be made here";
            return false;
        }
        return Quiet(ip + "addr add 10.77.0.1/24 dev tap0") && Quiet(ip + "addr add fd77::1/64 dev tap0 nodad") &&
               Quiet(ip + "link set tap0 up");
    }
    bool Enter() { return m_Switch.Enter(m_Name); }
    std::string In(const std::string& command) const { return "ip netns exec " + m_Name + " " + command; }

private:
    std::string m_Name;
    bool m_bMade = false;
    CNetnsSwitch m_Switch;
};

// A child process of the test, killed and reaped with the object, with
// what it started: a SIGKILL to `timeout` alone would leave its qemu running.
class CChild
{
public:
    ~CChild() { Stop(); }
    bool Start(const std::vector<std::string>& args, const std::string& output)
    {
        m_bReaped = false;
        m_Pid = ::fork();
        if (m_Pid == 0)
        {
            ::setpgid(0, 0);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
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
        if (m_Pid <= 0 || m_bReaped)
            return false;
        // Seen without reaping: while the exited child is unreaped its ID
        // cannot name another process group, so the group kill is safe here
        // and nowhere after.
        siginfo_t info{};
        const int seen = ::waitid(P_PID, static_cast<id_t>(m_Pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (seen == 0 && info.si_pid == 0)
            return true;
        if (seen == 0)
        {
            ::kill(-m_Pid, SIGKILL);
            ::waitpid(m_Pid, nullptr, 0);
        }
        m_bReaped = true;  // or no longer ours to signal
        return false;
    }
    void Stop()
    {
        if (m_Pid <= 0)
            return;
        if (!m_bReaped)
        {
            ::kill(-m_Pid, SIGKILL);
            ::kill(m_Pid, SIGKILL);  // before the child has made its group
            ::waitpid(m_Pid, nullptr, 0);
        }
        m_Pid = -1;
        m_bReaped = false;
    }

private:
    pid_t m_Pid = -1;
    bool m_bReaped = false;
};

// The server's disks, as the disk manager's tree hands them to a computer's units.
class CManagerDisks : public CLunDiskSource
{
public:
    explicit CManagerDisks(CVirDiskManager& manager) : m_Manager(manager) {}
    void ForEachDisk(const std::function<void(std::shared_ptr<CVirtualDisk>&)>& visit) override
    {
        m_Manager.for_each_all([&](const CVirDiskManager::Path&, const CVirDiskManager::DiskPtr& disk) {
            std::shared_ptr<CVirtualDisk> held = disk;
            visit(held);
            return true;
        });
    }

private:
    CVirDiskManager& m_Manager;
};

class NetBootTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        // Every socket and thread of the server is made in the namespace.
        ASSERT_TRUE(m_Net.Enter());
        m_Server = std::make_unique<CiSCSIServer>(m_Dir.path());
        ASSERT_TRUE(m_Server->m_Log.StartLog(m_Dir.path(), L"netboot"));
        Text(OPT_DHCPStartIP, L"10.77.0.100");
        Text(OPT_DHCPStopIP, L"10.77.0.150");
        Text(OPT_DHCPMaskIP, L"255.255.255.0");
        Val(OPT_EnableDHCP, 1);
        Val(OPT_AutoAddComputer, 0);
    }
    void TearDown() override
    {
        if (!m_Server)
            return;
        {
            boost::mutex::scoped_lock lock(m_Server->m_Mutex);
            m_Server->StopDHCP();
        }
        m_Server->m_ConnectManager.Stop();
        m_Server->GetJobPool()->join_all();
        m_Server->GetIOServicePool()->join_all();
        m_Server->m_VirDiskManager.Unload();
        m_Server.reset();
    }
    void Text(uint32_t id, const wchar_t* text)
    {
        boost::mutex::scoped_lock lock(m_Server->m_Option.m_Mutex);
        m_Server->m_Option.m_pOption->SetItemData(id, text);
    }
    void Val(uint32_t id, int64_t value)
    {
        boost::mutex::scoped_lock lock(m_Server->m_Option.m_Mutex);
        m_Server->m_Option.m_pOption->SetItemDataVal(id, value);
    }
    void StartDHCP()
    {
        boost::mutex::scoped_lock lock(m_Server->m_Mutex);
        m_Server->StartDHCP();
    }
    // The server's process log, every file of it.
    std::string LogText() const
    {
        std::string text;
        for (const auto& entry : boost::filesystem::directory_iterator(m_Dir.path()))
            if (entry.path().extension() == ".txt")
                text += ReadText(entry.path());
        return text;
    }

    CTapNamespace m_Net;
    CTempDir m_Dir{"orvane-netboot"};
    std::unique_ptr<CiSCSIServer> m_Server;
};

class NetBootMachineTest : public NetBootTest
{
protected:
    virtual bool Uefi() const = 0;

    // The marker image as the one system disk of a computer for the
    // machine's MAC; the disk's ID.
    uint32_t AddComputerWithMarkerDisk(const std::string& image)
    {
        _virdiskinfo info;
        info.m_byType = 7;  // raw image
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"marker");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(image));
        EXPECT_EQ(m_Server->m_VirDiskManager.AddLun(info, nullptr), 0);
        auto session = std::make_shared<CiSCSISession>(*m_Server);
        CMac mac;
        mac = std::wstring(kVmMac);
        session->AddFromDHCP(1, L"vm", mac, kClientIP, 0);
        session->m_sSystemDiskIDs = std::to_wstring(info.m_dwID);
        CiSCSIConnectManager& registry = m_Server->m_ConnectManager;
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        EXPECT_EQ(registry.AddSession_(session), 1);
        EXPECT_TRUE(session->SaveToOption(1, 1, nullptr));
        return info.m_dwID;
    }
    // A raw system disk of the server; its ID.
    uint32_t AddSystemDisk(const std::string& image, const std::wstring& name)
    {
        _virdiskinfo info;
        info.m_byType = 7;  // raw image
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, name.c_str());
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(image));
        EXPECT_EQ(m_Server->m_VirDiskManager.AddLun(info, nullptr), 0);
        return info.m_dwID;
    }
    // Raw system disks of the computer for the machine's MAC, in menu order.
    void AddComputerWithDisks(const std::vector<std::string>& images, int32_t bootMode = 0)
    {
        std::wstring ids;
        for (size_t i = 0; i < images.size(); ++i)
        {
            const uint32_t id = AddSystemDisk(images[i], L"disk" + std::to_wstring(i + 1));
            ids += (ids.empty() ? L"" : L";") + std::to_wstring(id);
        }
        auto session = std::make_shared<CiSCSISession>(*m_Server);
        CMac mac;
        mac = std::wstring(kVmMac);
        session->AddFromDHCP(1, L"vm", mac, kClientIP, 0);
        session->m_sSystemDiskIDs = ids;
        session->m_Param.m_nDisableBoot = bootMode;
        CiSCSIConnectManager& registry = m_Server->m_ConnectManager;
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        ASSERT_EQ(registry.AddSession_(session), 1);
        ASSERT_TRUE(session->SaveToOption(1, 1, nullptr));
    }
    // The computer's logical units over the disk manager's disks.
    void BindUnits()
    {
        CSessionServices& services = m_Server->m_ConnectManager.m_Services;
        m_pDisks = std::make_unique<CManagerDisks>(m_Server->m_VirDiskManager);
        services.m_fnOpenUnits = [this](CiSCSISession& s, int keep) {
            auto units = std::make_shared<CSCSILunManager>(*m_Server, m_pDisks.get());
            lun_open_para_ para;
            para.m_nComputerID = s.m_nID;
            para.m_bSuperUser = s.m_Param.m_bSuperUser;
            para.m_bKeepWriteBack = static_cast<uint8_t>(keep);
            para.m_sSystemDiskIDs = s.m_sSystemDiskIDs;
            para.m_sClientDiskIDs = s.m_sClientDiskIDs;
            para.m_sClientIP = ip2wstring(s.m_dwClientIP);
            units->Open(&para);
            s.m_pLunManager = units;
            return 1;
        };
        services.m_fnCloseUnits = [](CiSCSISession& s, int) {
            if (auto units = std::dynamic_pointer_cast<CSCSILunManager>(s.m_pLunManager))
            {
                boost::unique_lock<boost::shared_mutex> lock(units->m_LunMutex);
                units->Close_(0, 0, &s, L"");
            }
            s.m_pLunManager.reset();
        };
    }

    // The server's threads, DHCP, TFTP and iSCSI listener up for a boot;
    // the computer's units the core's own, or the test's (BindUnits).
    void StartServers(bool coreUnits = false)
    {
        m_Server->GetSectorPool()->Load(64ull << 20);
        m_Server->GetIOServicePool()->StartIOThread();
        m_Server->GetIOServicePool()->StartIOThread();
        m_Server->GetJobPool()->StartIOThread();
        if (!coreUnits)
            BindUnits();
        StartDHCP();
        CiSCSIConnectManager& registry = m_Server->m_ConnectManager;
        ASSERT_TRUE(m_Server->GetIOServicePool()->StartStandaloneThread(registry.m_AcceptService, 1));
        ASSERT_EQ(registry.Listen(), 1);
    }
    // The router advertisements and the machine, for `seconds` at most: the
    // first serial port to console.log, the second to marker.log, the
    // monitor on monitor.sock; `extra` arguments for qemu (a local disk).
    void StartMachine(int seconds, const std::vector<std::string>& extra = {})
    {
        ASSERT_TRUE(m_Ra.Start({"timeout", "-k", "2", std::to_string(seconds + 30), "dnsmasq", "--no-daemon",
                                "--conf-file=/dev/null", "--port=0", "--interface=tap0", "--bind-interfaces",
                                "--user=root", "--group=root", "--enable-ra",
                                "--dhcp-range=::,constructor:tap0,ra-only",
                                "--dhcp-leasefile=" + m_Dir.File("leases"), "--log-facility=-"},
                               m_Dir.File("dnsmasq.log")));
        std::vector<std::string> qemu = {"timeout", std::to_string(seconds), "qemu-system-x86_64", "-accel", "tcg",
                                         "-m", "512", "-display", "none",
                                         "-monitor", "unix:" + m_Dir.File("monitor.sock") + ",server,nowait",
                                         "-serial", "file:" + m_Dir.File("console.log"),
                                         "-serial", "file:" + m_Dir.File("marker.log"),
                                         "-netdev", "tap,id=n0,ifname=tap0,script=no,downscript=no", "-no-reboot"};
        const std::string nic = std::string(Uefi() ? "virtio-net-pci,romfile=" : "e1000") +
                                ",netdev=n0,mac=" + ws2utf8(kVmMac);
        qemu.insert(qemu.end(), {"-device", nic});
        qemu.insert(qemu.end(), extra.begin(), extra.end());
        if (Uefi())
            qemu.insert(qemu.end(), {"-machine", "q35,graphics=off", "-bios", kOvmf});
        else
            qemu.insert(qemu.end(), {"-machine", "pc,graphics=off", "-boot", "order=n"});
        ASSERT_TRUE(m_Vm.Start(qemu, m_Dir.File("qemu.log")));
        m_VmStart = Clock::now();
        m_VmSeconds = seconds;
    }
    bool MachineRuns()
    {
        return m_Vm.Running() && Clock::now() - m_VmStart < std::chrono::seconds(m_VmSeconds + 5);
    }
    // Waits while the machine runs for `text` (or `orElse`) in one of its
    // serial logs; whether `text` came.
    bool WaitForText(const char* log, const std::string& text, const std::string& orElse = "\x01")
    {
        for (;;)
        {
            const std::string now = ReadText(m_Dir.File(log));
            if (now.find(text) != std::string::npos)
                return true;
            if (now.find(orElse) != std::string::npos || !MachineRuns())
                return false;
            std::this_thread::sleep_for(100ms);
        }
    }
    std::string ConsoleTail() const
    {
        const std::string text = ReadText(m_Dir.File("console.log"));
        return text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
    }

    std::unique_ptr<CManagerDisks> m_pDisks;
    CChild m_Ra;
    CChild m_Vm;
    Clock::time_point m_VmStart;
    int m_VmSeconds = 0;
};
class NetBootVmTest : public NetBootMachineTest, public ::testing::WithParamInterface<bool>
{
protected:
    bool Uefi() const override { return GetParam(); }
};

class NetBootFirmwareWaitTest : public NetBootMachineTest
{
protected:
    bool Uefi() const override { return false; }
};
}  // namespace

TEST_F(NetBootTest, StartBuildsTheRecordAndBindsBothServersOnlyWhenEnabled)
{
    Text(OPT_DHCPStartIP, L"10.78.0.100");  // another subnet: the adapter's replaces it
    Text(OPT_DHCPGatewayIP, L"10.77.0.254");
    m_Server->GetIOServicePool()->StartIOThread();
    m_Server->GetJobPool()->StartIOThread();

    Val(OPT_EnableDHCP, 0);
    StartDHCP();
    EXPECT_EQ(m_Server->m_pTftpServer->GetListenPort(0), 0);
    EXPECT_TRUE(UdpPortFree(67));
    EXPECT_TRUE(UdpPortFree(69));

    Val(OPT_EnableDHCP, 1);
    StartDHCP();
    const auto record = m_Server->InitDhcpPara(false);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->m_nServerCount, 1);
    EXPECT_EQ(record->m_dwServerIPs[0], kServerIP);
    EXPECT_EQ(record->m_sAdapterNames[0], "tap0");
    EXPECT_EQ(record->m_dwMask, 0xFFFFFF00u);
    EXPECT_EQ(record->m_dwGateway, kServerIP + 253);
    EXPECT_EQ(record->m_dwStartIP, kServerIP);  // 10.77.0.1 .. 10.77.0.254
    EXPECT_EQ(record->m_dwStopIP, kServerIP + 253);
    EXPECT_EQ(record->m_sRootPath, "iscsi:%s::3260::" + m_Server->GetOptionUtf8(OPT_iSCSIName));
    EXPECT_EQ(m_Server->InitDhcpPara(false), record);  // cached
    EXPECT_EQ(m_Server->m_pTftpServer->GetListenPort(0), CTftpServer::kPort);
    EXPECT_FALSE(UdpPortFree(67));
    EXPECT_FALSE(UdpPortFree(69));
    EXPECT_TRUE(m_Server->m_ConnectManager.m_fnDelBootMenu);
    EXPECT_TRUE(m_Server->m_ConnectManager.m_fnClientState);

    // The TFTP server answers on its address.
    if (HavePeer("tftp"))
    {
        const std::string out = m_Dir.File("local.out");
        auto got = RunPeer("timeout 20 tftp 10.77.0.1 -m binary -c get local.ipxe " + Quote(out));
        EXPECT_EQ(got.status, 0) << got.output;
        EXPECT_EQ(ReadText(out).rfind("#!ipxe", 0), 0u);
    }

    // An upload from a new address adds the computer, without permission:
    // refused until the permission is granted.
    if (HavePeer("curl"))
    {
        Val(OPT_AutoAddComputer, 1);
        const std::string source = m_Dir.File("up.raw");
        WriteText(source, std::string(64 * 1024, 'u'));
        const boost::filesystem::path image = m_Server->m_Option.GetUploadFolder() / "up.img";
        const std::string upload = "timeout 10 curl -sS -m 8 -T " + Quote(source) + " tftp://10.77.0.1/up.img";
        EXPECT_NE(RunPeer(upload).status, 0);
        EXPECT_FALSE(boost::filesystem::exists(image));
        SessionPtr added;
        {
            boost::mutex::scoped_lock lock(m_Server->m_ConnectManager.m_UserMutex);
            added = m_Server->m_ConnectManager.FindByIP_(kServerIP, 0);
        }
        ASSERT_TRUE(added);
        {
            boost::mutex::scoped_lock lock(added->m_Mutex);
            EXPECT_EQ(added->m_byOnlineFlags & CiSCSISession::kUploadAllowed, 0);
            added->m_byOnlineFlags |= CiSCSISession::kUploadAllowed;
        }
        auto granted = RunPeer(upload);
        EXPECT_EQ(granted.status, 0) << granted.output;
        EXPECT_EQ(ReadText(image), ReadText(source));
    }

    {
        boost::mutex::scoped_lock lock(m_Server->m_Mutex);
        m_Server->StopDHCP();
    }
    EXPECT_EQ(m_Server->m_pTftpServer->GetListenPort(0), 0);
    EXPECT_TRUE(UdpPortFree(67));
    EXPECT_TRUE(UdpPortFree(69));
    EXPECT_FALSE(m_Server->m_ConnectManager.m_fnDelBootMenu);
    EXPECT_FALSE(m_Server->m_ConnectManager.m_fnDelDHCPClient);
}

TEST_F(NetBootTest, RestartBindsBothServersAgainOnlyOnAStartedCore)
{
    // Stopped: nothing is bound, said or done.
    const std::string before = LogText();
    EXPECT_EQ(m_Server->RestartDHCP(), 0);
    EXPECT_EQ(LogText(), before);
    EXPECT_TRUE(UdpPortFree(67));
    EXPECT_TRUE(UdpPortFree(69));
    EXPECT_FALSE(m_Server->m_ConnectManager.m_fnDelBootMenu);

    // The whole core starts from the settings on disk, DHCP on.
    ASSERT_TRUE(m_Server->m_Option.Save());
    ASSERT_TRUE(m_Server->Start());
    EXPECT_FALSE(UdpPortFree(67));
    EXPECT_FALSE(UdpPortFree(69));

    // Both servers let go of their ports and take them again.
    EXPECT_EQ(m_Server->RestartDHCP(), 1);
    EXPECT_FALSE(UdpPortFree(67));
    EXPECT_FALSE(UdpPortFree(69));
    EXPECT_EQ(m_Server->m_pTftpServer->GetListenPort(0), CTftpServer::kPort);
    EXPECT_TRUE(m_Server->m_ConnectManager.m_fnDelBootMenu);
    EXPECT_TRUE(m_Server->m_ConnectManager.m_fnClientState);
    EXPECT_TRUE(m_Server->m_ConnectManager.m_fnDelDHCPClient);
    if (HavePeer("tftp"))
    {
        const std::string out = m_Dir.File("local.out");
        auto got = RunPeer("timeout 20 tftp 10.77.0.1 -m binary -c get local.ipxe " + Quote(out));
        EXPECT_EQ(got.status, 0) << got.output;
        EXPECT_EQ(ReadText(out).rfind("#!ipxe", 0), 0u);
    }
    // A second restart in a row finds the same state.
    EXPECT_EQ(m_Server->RestartDHCP(), 1);
    EXPECT_FALSE(UdpPortFree(67));
    EXPECT_FALSE(UdpPortFree(69));

    // After the core's stop a restart brings nothing back.
    EXPECT_EQ(m_Server->Stop(), 1);
    EXPECT_TRUE(UdpPortFree(67));
    EXPECT_TRUE(UdpPortFree(69));
    EXPECT_EQ(m_Server->RestartDHCP(), 0);
    EXPECT_TRUE(UdpPortFree(67));
    EXPECT_TRUE(UdpPortFree(69));
    EXPECT_FALSE(m_Server->m_ConnectManager.m_fnDelBootMenu);
    EXPECT_EQ(CountOf(LogText(), "RestartDHCP\r\n"), 2);
}

TEST_P(NetBootVmTest, TheMachineBootsTheMarkerDiskFromOurServers)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    ORVANE_REQUIRE_PEER("dnsmasq");
    ORVANE_REQUIRE_PEER("as");
    if (Uefi())
    {
        ORVANE_REQUIRE_PEER("gcc");
        ORVANE_REQUIRE_PEER("mcopy");
        if (!boost::filesystem::exists(kOvmf) || !boost::filesystem::exists("/usr/include/efi/efi.h"))
            GTEST_SKIP() << "ovmf or gnu-efi missing (scripts/install-deps.sh)";
    }
    const std::string image = m_Dir.File("marker.img");
    auto made = RunPeer("timeout 120 bash " ORVANE_TEST_SRC_DIR "/marker_disk.sh " + std::string(Uefi() ? "uefi" : "bios") +
                        " " + Quote(image));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string imageHash = Sha256File(image);
    auto logo = RunPeer("python3 " ORVANE_SOURCE_DIR "/OrvaneDiskAPI/netboot/make_logo.py " +
                        Quote(m_Dir.File("logo.png")));
    ASSERT_EQ(logo.status, 0) << logo.output;

    m_Server->GetSectorPool()->Load(64ull << 20);
    m_Server->GetIOServicePool()->StartIOThread();
    m_Server->GetIOServicePool()->StartIOThread();
    m_Server->GetJobPool()->StartIOThread();
    const uint32_t disk = AddComputerWithMarkerDisk(image);
    ASSERT_NE(disk, 0u);
    BindUnits();
    StartDHCP();
    CiSCSIConnectManager& registry = m_Server->m_ConnectManager;
    // The client-state reports on their way to the DHCP server, recorded as
    // they pass. Shared: a report posted late may run after this test's end.
    struct Reports
    {
        std::mutex mutex;
        std::vector<std::pair<CMac, int>> seen;
    };
    auto reports = std::make_shared<Reports>();
    registry.m_fnClientState = [reports, toDhcp = registry.m_fnClientState](std::shared_ptr<CMac> mac, int state,
                                                                            std::shared_ptr<CMac> oldMac) {
        {
            std::lock_guard<std::mutex> lock(reports->mutex);
            reports->seen.emplace_back(mac ? *mac : CMac(), state);
        }
        toDhcp(mac, state, oldMac);
    };
    auto reported = [reports](const CMac& mac, int state) {
        std::lock_guard<std::mutex> lock(reports->mutex);
        for (const auto& [m, s] : reports->seen)
            if (m == mac && s == state)
                return true;
        return false;
    };
    ASSERT_TRUE(m_Server->GetIOServicePool()->StartStandaloneThread(registry.m_AcceptService, 1));
    ASSERT_EQ(registry.Listen(), 1);

    CChild ra;
    ASSERT_TRUE(ra.Start({"timeout", "-k", "2", std::to_string(kBootSeconds + 30), "dnsmasq", "--no-daemon",
                          "--conf-file=/dev/null", "--port=0", "--interface=tap0", "--bind-interfaces", "--user=root",
                          "--group=root", "--enable-ra", "--dhcp-range=::,constructor:tap0,ra-only",
                          "--dhcp-leasefile=" + m_Dir.File("leases"), "--log-facility=-"},
                         m_Dir.File("dnsmasq.log")));

    const std::string console = m_Dir.File("console.log");
    const std::string marker = m_Dir.File("marker.log");
    std::vector<std::string> qemu = {"timeout",  std::to_string(kBootSeconds), "qemu-system-x86_64", "-accel", "tcg",
                                     "-m",       "512",      "-display",        "none",   "-monitor", "none",
                                     "-serial",  "file:" + console, "-serial", "file:" + marker,
                                     "-netdev",  "tap,id=n0,ifname=tap0,script=no,downscript=no", "-no-reboot"};
    const std::string nic = std::string(Uefi() ? "virtio-net-pci,romfile=" : "e1000") +
                            ",netdev=n0,mac=" + ws2utf8(kVmMac);
    qemu.insert(qemu.end(), {"-device", nic});
    if (Uefi())
        qemu.insert(qemu.end(), {"-machine", "q35,graphics=off", "-bios", kOvmf});
    else
        qemu.insert(qemu.end(), {"-machine", "pc,graphics=off", "-boot", "order=n"});

    const auto start = Clock::now();
    CChild vm;
    ASSERT_TRUE(vm.Start(qemu, m_Dir.File("qemu.log")));
    bool booted = false;
    while (vm.Running() && Clock::now() - start < std::chrono::seconds(kBootSeconds + 5))
    {
        if (ReadText(marker).find("ENVP-LBA2047-OK") != std::string::npos)
        {
            booted = true;
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::cout << (Uefi() ? "UEFI" : "BIOS") << " boot to the marker: " << seconds << " s" << std::endl;
    RecordProperty("boot_seconds", std::to_string(seconds));

    SessionPtr session = registry.GetUser(1);
    ASSERT_TRUE(session);
    bool online;
    bool loggedInFromTheMachine = false;  // a connection of its address bound to the computer
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        online = (session->m_byOnlineFlags & CiSCSISession::kOnlineIscsi) != 0;
        for (const auto& connection : session->m_iSCSIConnects)
        {
            if (!connection)
                continue;
            boost::system::error_code error;
            const auto remote = connection->socket().remote_endpoint(error);
            loggedInFromTheMachine |= !error && remote.address().to_v4().to_uint() == kClientIP;
        }
    }
    CMac vmMac;
    vmMac = std::wstring(kVmMac);
    // The first READ of the boot reports client state 1 for the machine.
    const bool bootReported = WaitUntil([&] { return reported(vmMac, 1); }, 5s);
    // The write cache of the disk exists while the machine is online.
    const boost::filesystem::path cache =
        boost::filesystem::path(m_Dir.path()) / "WriteBack" / ("10.77.0.120-1-" + std::to_string(disk) + ".cache");
    const bool cacheWhileOnline = boost::filesystem::exists(cache);
    vm.Stop();
    ra.Stop();

    const std::string consoleText = ReadText(console);
    EXPECT_TRUE(booted) << "console:\n"
                        << consoleText.substr(consoleText.size() > 4000 ? consoleText.size() - 4000 : 0)
                        << "\nmarker:\n"
                        << ReadText(marker);
    EXPECT_TRUE(online);
    EXPECT_TRUE(loggedInFromTheMachine);
    EXPECT_TRUE(bootReported);
    // The log names the machine's connection to the target, its login to
    // its computer and the start of its boot.
    const std::string log = LogText();
    EXPECT_TRUE(std::regex_search(
        log, std::regex("Accept New Connect, Remote IP:10\\.77\\.0\\.120:[0-9]+, local port: 10\\.77\\.0\\.1:3260")))
        << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("iSCSI login, computer ID:1, name:[^,]*, IP:10\\.77\\.0\\.120")))
        << log;
    EXPECT_TRUE(std::regex_search(
        log, std::regex("Computer is booting from its disk, computer ID:1, name:[^,]*, IP:10\\.77\\.0\\.120")))
        << log;
    EXPECT_TRUE(cacheWhileOnline) << cache;
    if (Uefi())
    {
        EXPECT_NE(consoleText.find("snponly.efi"), std::string::npos);
    }
    EXPECT_NE(consoleText.find("menu.ipxe"), std::string::npos) << consoleText;
    EXPECT_EQ(Sha256File(image), imageHash);
}

// iPXE hooks the reply's root path before it runs the menu script: the
// entry chosen must still boot its own disk, not the root path's.
TEST_P(NetBootVmTest, TheMenusSecondEntryChosenByKeysBootsTheSecondDisk)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    ORVANE_REQUIRE_PEER("dnsmasq");
    ORVANE_REQUIRE_PEER("as");
    if (Uefi())
    {
        ORVANE_REQUIRE_PEER("gcc");
        ORVANE_REQUIRE_PEER("mcopy");
        if (!boost::filesystem::exists(kOvmf) || !boost::filesystem::exists("/usr/include/efi/efi.h"))
            GTEST_SKIP() << "ovmf or gnu-efi missing (scripts/install-deps.sh)";
    }
    const std::string first = m_Dir.File("first.img");
    const std::string second = m_Dir.File("second.img");
    auto made = RunPeer("timeout 120 bash " ORVANE_TEST_SRC_DIR "/marker_disk.sh " +
                        std::string(Uefi() ? "uefi" : "bios") + " " + Quote(first));
    ASSERT_EQ(made.status, 0) << made.output;
    // The same boot code; the text it prints from LBA 2047 names the disk.
    ASSERT_EQ(::Run("cp " + Quote(first) + " " + Quote(second) + " && printf 'DISK2-LBA2047-OK\\r\\n\\0' | dd of=" +
                    Quote(second) + " bs=512 seek=2047 conv=notrunc status=none"),
              0);
    auto logo = RunPeer("python3 " ORVANE_SOURCE_DIR "/OrvaneDiskAPI/netboot/make_logo.py " +
                        Quote(m_Dir.File("logo.png")));
    ASSERT_EQ(logo.status, 0) << logo.output;
    Val(OPT_SysMenuTime, 60);  // the keys come well before the default
    AddComputerWithDisks({first, second});
    StartServers();
    StartMachine(kBootSeconds);

    const bool menu = WaitForText("console.log", "Please choose an operating system");
    if (menu)
    {
        std::this_thread::sleep_for(1s);  // the menu reads keys once drawn
        auto keys = RunPeer("printf 'sendkey down\\nsendkey ret\\n' | timeout 10 python3 -c \"import socket,sys,time\n"
                            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                            "for line in sys.stdin: s.sendall(line.encode()); time.sleep(0.5)\n"
                            "time.sleep(0.5)\" " + Quote(m_Dir.File("monitor.sock")));
        EXPECT_EQ(keys.status, 0) << keys.output;
    }
    WaitForText("marker.log", "LBA2047-OK");
    m_Vm.Stop();
    m_Ra.Stop();
    ASSERT_TRUE(menu) << ConsoleTail();
    const std::string booted = ReadText(m_Dir.File("marker.log"));
    EXPECT_NE(booted.find("DISK2-LBA2047-OK"), std::string::npos) << "marker:\n" << booted << "\nconsole:\n"
                                                                  << ConsoleTail();
    EXPECT_EQ(booted.find("ENVP-LBA2047-OK"), std::string::npos);
}

// The select script's "Boot from local drive" boots the machine's own disk:
// iPXE hooked the reply's root path as drive 0x80 before the script ran, so
// the entry booted the server's disk unless the script lets it go first.
// BIOS only: UEFI has no drive numbers for a local disk.
TEST_F(NetBootFirmwareWaitTest, TheSelectScriptsLocalDriveEntryBootsTheLocalDisk)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    ORVANE_REQUIRE_PEER("dnsmasq");
    ORVANE_REQUIRE_PEER("as");
    const std::string served = m_Dir.File("served.img");
    const std::string local = m_Dir.File("local.img");
    auto made = RunPeer("timeout 120 bash " ORVANE_TEST_SRC_DIR "/marker_disk.sh bios " + Quote(served));
    ASSERT_EQ(made.status, 0) << made.output;
    // The same boot code; the text it prints from LBA 2047 names the disk.
    ASSERT_EQ(::Run("cp " + Quote(served) + " " + Quote(local) + " && printf 'LOCAL-LBA2047-OK\\r\\n\\0' | dd of=" +
                    Quote(local) + " bs=512 seek=2047 conv=notrunc status=none"),
              0);
    auto logo = RunPeer("python3 " ORVANE_SOURCE_DIR "/OrvaneDiskAPI/netboot/make_logo.py " +
                        Quote(m_Dir.File("logo.png")));
    ASSERT_EQ(logo.status, 0) << logo.output;
    AddComputerWithDisks({served}, 4);  // boot mode 4: the select script
    StartServers();
    StartMachine(kBootSeconds, {"-drive", "file=" + local + ",format=raw,if=ide,index=0"});

    const bool menu = WaitForText("console.log", "Please choose an option to boot");
    if (menu)
    {
        std::this_thread::sleep_for(1s);  // the menu reads keys once drawn
        auto keys = RunPeer("printf 'sendkey down\\nsendkey down\\nsendkey ret\\n' | timeout 10 python3 -c "
                            "\"import socket,sys,time\n"
                            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                            "for line in sys.stdin: s.sendall(line.encode()); time.sleep(0.5)\n"
                            "time.sleep(0.5)\" " + Quote(m_Dir.File("monitor.sock")));
        EXPECT_EQ(keys.status, 0) << keys.output;
    }
    WaitForText("marker.log", "LBA2047-OK");
    m_Vm.Stop();
    m_Ra.Stop();
    ASSERT_TRUE(menu) << ConsoleTail();
    const std::string booted = ReadText(m_Dir.File("marker.log"));
    EXPECT_NE(booted.find("LOCAL-LBA2047-OK"), std::string::npos) << "marker:\n" << booted << "\nconsole:\n"
                                                                  << ConsoleTail();
    EXPECT_EQ(booted.find("ENVP-LBA2047-OK"), std::string::npos);
}

// A machine at its firmware stage answers no NOP-In and, while its boot
// code waits, not even TCP: a write made before a 40 s wait must still read
// back after it, from the same computer's write cache. BIOS only: one such
// slow run is enough.
TEST_F(NetBootFirmwareWaitTest, AWriteBeforeAFortySecondWaitReadsBackAfterIt)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    ORVANE_REQUIRE_PEER("dnsmasq");
    ORVANE_REQUIRE_PEER("as");
    const std::string image = m_Dir.File("wait.img");
    auto made = RunPeer("timeout 120 bash " ORVANE_TEST_SRC_DIR "/marker_disk.sh bios-wait " + Quote(image));
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string imageHash = Sha256File(image);
    AddComputerWithDisks({image});
    StartServers(true);
    StartMachine(kBootSeconds + 60);

    const bool written = WaitForText("marker.log", "ENVP-WRITTEN", "FAIL");
    const auto writtenAt = Clock::now();
    const bool readBack = WaitForText("marker.log", "ENVP-READBACK:", "FAIL");
    std::this_thread::sleep_for(1s);  // the rest of its line
    const double waited = std::chrono::duration<double>(Clock::now() - writtenAt).count();
    m_Vm.Stop();
    m_Ra.Stop();
    const std::string marker = ReadText(m_Dir.File("marker.log"));
    ASSERT_TRUE(written) << marker << "\nconsole:\n" << ConsoleTail();
    ASSERT_TRUE(readBack) << marker << "\nconsole:\n" << ConsoleTail();
    EXPECT_GE(waited, 35.0);
    EXPECT_NE(marker.find("ENVP-READBACK:WRITTEN-BEFORE-THE-WAIT"), std::string::npos) << marker << LogText();
    // One computer, kept online: no second one was added for the reconnect.
    EXPECT_EQ(CountOf(LogText(), "OnTime out"), 0) << LogText();
    // The silent wait dropped the connection and iPXE's new one resumed it.
    EXPECT_NE(LogText().find(", resumed after a drop"), std::string::npos) << LogText();
    // Shown offline as the drop was found, its units kept for the resume.
    EXPECT_NE(LogText().find("every iscsi connect dropped, shown offline"), std::string::npos) << LogText();
    EXPECT_EQ(Sha256File(image), imageHash);  // written to the cache, not the base
}

// A machine no computer knows, computers added automatically: the new-IP
// script's first entry (typed Enter) names it and boots the default system
// disk under that address, and it stays the one computer made for it.
TEST_F(NetBootFirmwareWaitTest, AnAutomaticallyAddedMachineStaysOneComputerThroughItsBoot)
{
    ORVANE_REQUIRE_PEER("qemu-system-x86_64");
    ORVANE_REQUIRE_PEER("dnsmasq");
    ORVANE_REQUIRE_PEER("as");
    const std::string image = m_Dir.File("marker.img");
    auto made = RunPeer("timeout 120 bash " ORVANE_TEST_SRC_DIR "/marker_disk.sh bios " + Quote(image));
    ASSERT_EQ(made.status, 0) << made.output;
    const uint32_t disk = AddSystemDisk(image, L"default");
    Text(OPT_DefaultSystemDiskID, std::to_wstring(disk).c_str());
    Val(OPT_AutoAddComputer, 1);
    StartServers(true);
    StartMachine(kBootSeconds);

    const bool menu = WaitForText("console.log", "Please choose an IP for new computer");
    if (menu)
    {
        auto keys = RunPeer("printf 'sendkey ret\\n' | timeout 10 python3 -c \"import socket,sys,time\n"
                            "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
                            "for line in sys.stdin: s.sendall(line.encode()); time.sleep(0.5)\n"
                            "time.sleep(0.5)\" " + Quote(m_Dir.File("monitor.sock")));
        EXPECT_EQ(keys.status, 0) << keys.output;
    }
    const bool booted = WaitForText("marker.log", "ENVP-LBA2047-OK", "FAIL");
    std::this_thread::sleep_for(2s);  // any late login of the boot
    m_Vm.Stop();
    m_Ra.Stop();
    ASSERT_TRUE(menu) << ConsoleTail();
    EXPECT_TRUE(booted) << ReadText(m_Dir.File("marker.log")) << "\nconsole:\n" << ConsoleTail();
    CiSCSIConnectManager& registry = m_Server->m_ConnectManager;
    std::vector<std::pair<std::wstring, uint32_t>> computers;
    {
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        for (const SessionPtr& session : registry.m_Sessions)
            computers.emplace_back(session->m_sHostname, session->m_dwClientIP);
    }
    std::wstring listed;
    for (const auto& [name, ip] : computers)
        listed += name + L" " + ip2wstring(ip) + L"\n";
    EXPECT_EQ(computers.size(), 1u) << ws2utf8(listed) << LogText();
    EXPECT_NE(ConsoleTail().find("newip.ipxe"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Firmware, NetBootVmTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Uefi" : "Bios"; });
