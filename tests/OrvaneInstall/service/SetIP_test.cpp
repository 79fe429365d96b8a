// The network set-up from the boot parameters and the merge of the server's
// computer settings: resolv.conf and its retry, the boot-mode rule, the keep
// markers, "set.ini" byte for byte and as python's configparser reads it,
// and the static address on veths in a network namespace of the test's own.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "tests/OrvaneInstall/service/ClientRecorder.h"

namespace fs = boost::filesystem;

namespace
{
// Both fixture folders come from source-tree paths given at build time: kBootFixtures supplies the
// empty ipxe file, and kFixtures the expected set.ini.
const fs::path kBootFixtures = fs::path(ORVANE_SOURCE_DIR) / "tests/OrvaneInstall/boot/fixtures";
const fs::path kFixtures = fs::path(ORVANE_TEST_SRC_DIR) / "fixtures";

// Turns dotted text into the 32-bit value the parameter fields hold, so expected values can be
// written as addresses.
uint32_t Ip(const char* text)
{
    return string2ip(text).to_uint();
}

// A client that is never started: the calls run on the test's thread, which
// stands in for the timer's and the posted tasks' client lock.
class SetIPTest : public ::testing::Test
{
protected:
    // Lays out host/Boot/ip.ipxe under the test's folder from an empty fixture, overwriting any
    // earlier copy, before the boot manager looks for the volume. set.ini and the keep marker are
    // later written next to it.
    void MakeBootVolume()
    {
        fs::create_directories(m_Dir / "host" / "Boot");
        fs::copy_file(kBootFixtures / "empty.ipxe", m_Dir / "host" / "Boot" / "ip.ipxe",
                      fs::copy_options::overwrite_existing);
        // As the service's start-up does: the boot manager finds the volume.
        m_Client.m_VHDBootMng.FindVHDBootVolume();
    }
    // A reference to the client's stored parameter, so tests can set the state that a received
    // parameter is merged into.
    ISCSI_PARAMETER_& Parameter() { return m_Client.m_ServiceStatus.m_IscsiParameter; }
    fs::path SetFile() { return m_Dir / "host" / "Boot" / "set.ini"; }

    // Members are built in declaration order: the folder first, then the recorder that takes its
    // path, then the client. The client is therefore made after the seams are in place and
    // destroyed before them.
    CTempDir m_Dir{"orvane-setip"};
    CSeamRecorder m_Seams{m_Dir.path()};
    CRecordingClient m_Client;
};

TEST_F(SetIPTest, NameServersOrTheConfiguredDefaults)
{
    struct Case
    {
        const char* dns1;
        const char* dns2;
        bool withParameter;
        const char* expected;
    };
    const Case cases[] = {
        {"10.1.1.2", "10.1.1.3", true, "nameserver 10.1.1.2\nnameserver 10.1.1.3\n"},
        {"0.0.0.0", "10.1.1.1", true, "nameserver 192.0.2.53\nnameserver 10.1.1.1\n"},
        {"255.255.255.255", "0.0.0.0", true, "nameserver 192.0.2.53\nnameserver 198.51.100.53\n"},
        {nullptr, nullptr, false, "nameserver 192.0.2.53\nnameserver 198.51.100.53\n"},
    };
    for (const Case& c : cases)
    {
        ISCSI_PARAMETER_ parameter;
        if (c.withParameter)
            parameter.m_dwDNS1 = Ip(c.dns1), parameter.m_dwDNS2 = Ip(c.dns2);
        ASSERT_TRUE(CAdminClient::SetGateWay_(c.withParameter ? &parameter : nullptr));
        EXPECT_EQ(ReadText(ClientSystem().sResolvConf), c.expected);
    }
    // No defaults configured: no line without an address.
    ClientSystem().sDefaultDns1.clear();
    // DNS1 is left as constructed, so with the first default cleared only the DNS2 line is
    // written.
    ISCSI_PARAMETER_ parameter;
    parameter.m_dwDNS2 = Ip("10.1.1.1");
    ASSERT_TRUE(CAdminClient::SetGateWay_(&parameter));
    EXPECT_EQ(ReadText(ClientSystem().sResolvConf), "nameserver 10.1.1.1\n");
}

// A symlink in the file's place is still a link after the write, and the new lines replace the
// "old" content of its target.
TEST_F(SetIPTest, ResolvConfIsWrittenThroughALink)
{
    const fs::path target = m_Dir / "run" / "resolv.conf";
    fs::create_directories(target.parent_path());
    WriteText(target, "old\n");
    fs::create_symlink(target, ClientSystem().sResolvConf);
    ASSERT_TRUE(CAdminClient::SetGateWay_(nullptr));
    EXPECT_TRUE(fs::is_symlink(ClientSystem().sResolvConf));
    EXPECT_EQ(ReadText(target), "nameserver 192.0.2.53\nnameserver 198.51.100.53\n");
}

// The fake monotonic count in milliseconds that FakeNow hands to SetMonotonicSource.
std::atomic<uint32_t> g_Now{0};
uint32_t FakeNow()
{
    return g_Now.load();
}

TEST_F(SetIPTest, FailedWriteLeavesTheStepOpenUntilItSucceeds)
{
    // A folder in the file's place: every write fails, as on a read-only file.
    fs::create_directories(ClientSystem().sResolvConf);
    // Time comes from g_Now until the source is reset to nullptr below.
    SetMonotonicSource(FakeNow);
    g_Now = 0xFFFFFFFFu - 20000;  // the minute passes the wrap of the count
    EXPECT_FALSE(m_Client.SetGateWay());
    const uint32_t logged = m_Client.m_nResolvFailLogTime;
    // Worked numbers: the start is 4294947295, and adding 59999 wraps to 39998, still under a
    // minute by unsigned difference. One more millisecond gives 39999, exactly 60000 later, so the
    // failure is logged again and the log time becomes logged + 60000 modulo 2^32.
    g_Now = g_Now + 59999;
    EXPECT_FALSE(m_Client.SetGateWay());
    EXPECT_EQ(m_Client.m_nResolvFailLogTime, logged);  // not logged again within the minute
    g_Now = g_Now + 1;
    EXPECT_FALSE(m_Client.SetGateWay());
    EXPECT_EQ(m_Client.m_nResolvFailLogTime, logged + 60000);
    SetMonotonicSource(nullptr);
    // The name-server step stays open while writes fail, so later calls keep retrying.
    EXPECT_EQ(m_Client.m_dwStepFlags & kStepNameServers, 0u);
    // With the folder gone, the next write succeeds, sets the step bit and writes both defaults.
    fs::remove(ClientSystem().sResolvConf);
    EXPECT_TRUE(m_Client.SetGateWay());
    EXPECT_NE(m_Client.m_dwStepFlags & kStepNameServers, 0u);
    EXPECT_EQ(ReadText(ClientSystem().sResolvConf), "nameserver 192.0.2.53\nnameserver 198.51.100.53\n");
}

// A read-only bind mount over the file, in a mount namespace of a child
// process so that nothing outside the test sees it.
TEST_F(SetIPTest, ReadOnlyBindMountLeavesTheStepOpenUntilWritable)
{
    WriteText(ClientSystem().sResolvConf, "old\n");
    // Only the child enters the new mount namespace, so the read-only mount never reaches the
    // parent or the host.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // 77 means no mount namespace can be made here and turns into a skip; private propagation
        // keeps the binds inside the namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(77);
        const char* file = ClientSystem().sResolvConf.c_str();
        // The file is bound onto itself, then that bind is remounted read-only, because the first
        // bind alone does not apply MS_RDONLY.
        if (mount(file, file, nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, file, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            _exit(77);
        // Exit codes 1 to 4 name the stage that went wrong: the first failure must leave the step
        // open, a retry must still fail, unmounting must work, and the write after it must succeed
        // and set the step bit.
        CAdminClient client;
        if (client.SetGateWay() || (client.m_dwStepFlags & kStepNameServers))
            _exit(1);
        if (client.SetGateWay())
            _exit(2);
        if (umount(file) != 0)
            _exit(3);
        if (!client.SetGateWay() || !(client.m_dwStepFlags & kStepNameServers))
            _exit(4);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no mount namespace or bind mount here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Once the read-only mount is gone, the child writes to the same file the parent reads.
    EXPECT_EQ(ReadText(ClientSystem().sResolvConf), "nameserver 192.0.2.53\nnameserver 198.51.100.53\n");
}

TEST_F(SetIPTest, BootModeStaysInItsGroup)
{
    struct Case
    {
        int before, received, after;
        bool clearsGameDisk;
    };
    // As the cases show, 0, 2 and 4 form one group and 3 and 5 another. A received mode in the
    // stored mode's group is taken, and one from the other group is dropped. Among these cases
    // only the change from 3 to 5 clears the game-disk step, and every call sets kStepBootParam80.
    const Case cases[] = {
        {3, 0, 3, false}, {3, 5, 5, true}, {0, 2, 2, false}, {5, 3, 3, false},
        {2, 5, 2, false}, {0, 4, 4, false}, {5, 5, 5, false}, {4, 5, 4, false},
    };
    for (const Case& c : cases)
    {
        Parameter().m_nDisableBoot = c.before;
        // Both step bits are set before each merge, so a cleared bit shows what that merge
        // changed.
        m_Client.m_dwStepFlags = kStepGameDisk | kStepNameServers;
        ISCSI_PARAMETER_ received = Parameter();
        received.m_nDisableBoot = c.received;
        m_Client.OnChangeIscsiParameter_(nullptr, &received);
        EXPECT_EQ(Parameter().m_nDisableBoot, c.after) << c.before << " with " << c.received;
        EXPECT_EQ((m_Client.m_dwStepFlags & kStepGameDisk) == 0, c.clearsGameDisk) << c.before << " with " << c.received;
        EXPECT_NE(m_Client.m_dwStepFlags & kStepBootParam80, 0u);
    }
}

// An unchanged parameter and status keep every step bit and only add kStepBootParam80.
TEST_F(SetIPTest, StepBitsFollowWhatChanged)
{
    const uint32_t all = kStepNameServers | kStepDiskCache | kStepDenyUsb | kStepGameDisk | kStepUserProfile |
                         kStepPersonalDisk;
    m_Client.m_dwStepFlags = all;
    ISCSI_PARAMETER_ same = Parameter();
    User_Status status = m_Client.m_UserStatus;
    m_Client.OnChangeIscsiParameter_(&status, &same);
    EXPECT_EQ(m_Client.m_dwStepFlags, all | kStepBootParam80);

    // Cache size, USB deny and game disk all change in one merge; their three steps are cleared
    // and the new cache size is stored.
    ISCSI_PARAMETER_ cache = Parameter();
    cache.m_nFileCacheSize = 4096;
    cache.m_bDenyUsbDisk = 1;
    cache.m_bHaveGameDisk = 1;
    m_Client.OnChangeIscsiParameter_(nullptr, &cache);
    EXPECT_EQ(m_Client.m_dwStepFlags & (kStepDiskCache | kStepDenyUsb | kStepGameDisk), 0u);
    EXPECT_EQ(Parameter().m_nFileCacheSize, 4096u);

    // A status-only merge with a null parameter reopens the user-profile and personal-disk steps
    // and stores the new status.
    m_Client.m_dwStepFlags = all;
    status.m_sUserProfileFiles = L"a;b";
    status.m_nMapDiskLetter = 'P';
    m_Client.OnChangeIscsiParameter_(&status, nullptr);
    EXPECT_EQ(m_Client.m_dwStepFlags & (kStepUserProfile | kStepPersonalDisk), 0u);
    EXPECT_EQ(m_Client.m_UserStatus.m_nMapDiskLetter, 'P');
}

TEST_F(SetIPTest, GatewayOnlyChangeRewritesResolvConfAndSetIni)
{
    MakeBootVolume();
    Parameter().m_dwDNS1 = Ip("10.0.0.53");
    Parameter().m_dwDNS2 = Ip("10.0.0.54");
    m_Client.m_dwStepFlags = kStepNameServers;
    ISCSI_PARAMETER_ received = Parameter();
    received.m_dwGateway = Ip("10.0.0.1");
    received.m_dwDNS1 = Ip("10.7.7.7");  // the merge does not take name servers
    m_Client.OnChangeIscsiParameter_(nullptr, &received);
    EXPECT_EQ(Parameter().m_dwGateway, Ip("10.0.0.1"));
    EXPECT_EQ(ReadText(ClientSystem().sResolvConf), "nameserver 10.0.0.53\nnameserver 10.0.0.54\n");
    EXPECT_NE(m_Client.m_dwStepFlags & kStepNameServers, 0u);
    EXPECT_TRUE(fs::exists(SetFile()));
}

TEST_F(SetIPTest, SetIniMatchesTheFixtureAndConfigparserReadsIt)
{
    MakeBootVolume();
    // A key of another writer survives the merge.
    WriteText(SetFile(), "\xEF\xBB\xBF[set]\r\nPassword=0123abcd\r\n");
    ISCSI_PARAMETER_ received = Parameter();
    received.m_nDisableBoot = 2;
    // Five GiB: 1073741824 × 5 = 5368709120, which configparser reads back as CacheSize.
    received.m_nCacheSize = 1073741824ull * 5;
    received.m_nFileCacheSize = 512;
    received.m_bUnrestore = 1;
    received.m_bDenyUsbDisk = 1;
    received.m_sMutilServerIP = L"10.0.0.2;10.0.0.3";
    User_Status status;
    status.m_sDefaultPrinter = L"Hall printer";
    status.m_sScreen = L"1920x1080";
    status.m_sPersonServerIP = L"10.0.0.9";
    status.m_sShareFolder = L"iqn.2026-01.example:disk";
    // A non-ASCII login name and a password holding "=" check the encoding and that the value is
    // not cut at the sign.
    status.m_sLoginName = L"jörg";
    status.m_sLoginPassword = L"pa=ss";
    // 'Z' appears in the file as its character code, 90.
    status.m_nMapDiskLetter = 'Z';
    status.m_sDefaultIME = L"de";
    status.m_sWindowsKey = L"AAAAA-BBBBB";
    m_Client.OnChangeIscsiParameter_(&status, &received);
    // The file must match the fixture byte for byte and carry mode 0600.
    EXPECT_EQ(ReadText(SetFile()), ReadText(kFixtures / "set.ini"));
    struct stat st {};
    ASSERT_EQ(stat(SetFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // interpolation=None keeps "%" sequences as text, optionxform=str keeps key case, and
    // utf-8-sig drops the byte-order mark, so the values are read as a Python reader of the file
    // would see them.
    const std::string script =
        "import configparser,sys\n"
        "c=configparser.ConfigParser(interpolation=None)\n"
        "c.optionxform=str\n"
        "c.read(sys.argv[1],encoding='utf-8-sig')\n"
        "s=c['set']\n"
        "print('|'.join(s[k] for k in ['BootMode','MustLogin','CacheSize','KeepMode','LoginName','LoginPassword',"
        "'MapDiskLetter','Password','WindowsKey']))\n";
    WriteText(m_Dir / "read.py", script);
    // Named status_ because status is already the User_Status above.
    int status_ = -1;
    const std::string out = Shell("python3 " + (m_Dir / "read.py").string() + " " + SetFile().string(), &status_);
    ASSERT_EQ(status_, 0) << out;
    EXPECT_EQ(Trim(out), "2|1|5368709120|1|jörg|pa=ss|90|0123abcd|AAAAA-BBBBB");
}

// With m_bIbftGrub 2 and the local boot mode 3, keep mode 1 creates host/Boot/keep and keep mode 0
// removes it. In boot mode 0 the received keep mode is not taken and no marker appears.
TEST_F(SetIPTest, KeepMarkersFollowTheLocalKeepMode)
{
    MakeBootVolume();
    Parameter().m_bIbftGrub = 2;
    Parameter().m_nDisableBoot = 3;
    ISCSI_PARAMETER_ received = Parameter();
    received.m_byLocalKeepMode = 1;
    m_Client.OnChangeIscsiParameter_(nullptr, &received);
    EXPECT_EQ(Parameter().m_byLocalKeepMode, 1);
    EXPECT_TRUE(fs::exists(m_Dir / "host" / "Boot" / "keep"));
    received.m_byLocalKeepMode = 0;
    m_Client.OnChangeIscsiParameter_(nullptr, &received);
    EXPECT_EQ(Parameter().m_byLocalKeepMode, 0);
    EXPECT_FALSE(fs::exists(m_Dir / "host" / "Boot" / "keep"));
    // A network boot mode never switches the markers.
    Parameter().m_nDisableBoot = 0;
    received.m_nDisableBoot = 0;
    received.m_byLocalKeepMode = 1;
    m_Client.OnChangeIscsiParameter_(nullptr, &received);
    EXPECT_EQ(Parameter().m_byLocalKeepMode, 0);
    EXPECT_FALSE(fs::exists(m_Dir / "host" / "Boot" / "keep"));
}

TEST_F(SetIPTest, DhcpValuesAreAdoptedFromTheLastQualifyingAdapter)
{
    MakeBootVolume();
    Parameter().m_bIbftGrub = 2;
    Parameter().m_bLocalDHCP = 1;
    // The seam hands back three adapters: eth0 with DHCP on, eth1 with a link-local 169.254
    // address, and eth2 with 10.6.0.8. eth2, the last, is the one adopted, as its address, gateway
    // and MAC byte 3 show.
    ClientSystem().readAdaptersWaiting = [](CAdapterInfo& info, bool) {
        info.m_Adapters.clear();
        const char* addresses[] = {"10.5.0.7", "169.254.3.3", "10.6.0.8"};
        for (int i = 0; i < 3; ++i)
        {
            AdapterNetworkPtr adapter(new AdapterNetwork());
            snprintf(adapter->m_szName, sizeof adapter->m_szName, "eth%d", i);
            adapter->SetIpAddress(addresses[i]);
            adapter->SetIpMask("255.255.0.0");
            adapter->SetGatewayAddress(i == 0 ? "10.5.0.1" : "10.6.0.1");
            adapter->SetDNSAddress1("10.5.0.53");
            // Only the last MAC byte differs (i + 1), so the adopted MAC tells which adapter was
            // used.
            adapter->m_Mac[5] = static_cast<uint8_t>(i + 1);
            adapter->m_nMacLength = 6;
            info.m_Adapters.push_back(adapter);
        }
        info.m_Adapters[0]->m_bDhcpEnabled = 1;
    };
    m_Client.RunSetIPFromIni(0);
    EXPECT_EQ(Parameter().m_dwIP, Ip("10.6.0.8"));
    EXPECT_EQ(Parameter().m_dwGateway, Ip("10.6.0.1"));
    EXPECT_EQ(Parameter().m_Mac.m_Mac[5], 3);
    EXPECT_NE(m_Client.m_dwStepFlags & kStepNetwork800, 0u);
}

// Three veths in a network namespace the test makes (their peers in a
// second one), the client in the first.
class StaticAddressTest : public SetIPTest
{
protected:
    void SetUp() override
    {
        // The process id keeps interface and namespace names apart between runs.
        m_Id = std::to_string(getpid());
        m_Peer = "orvs48p" + m_Id;
        // The thread's current network namespace is kept so TearDown can return to it; thread-self
        // is used because the unshare below moves only this thread.
        m_HostNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_HostNs, 0);
        if (::Run("ip -V >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "the ip command is not installed";
        if (::Run("ip netns add " + m_Peer + " >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "network namespaces cannot be made here";
        // These flags tell TearDown what to undo when SetUp stops early.
        m_bPeerMade = true;
        // From here on, this thread and the ip commands it starts are in a new network namespace.
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "unshare(CLONE_NEWNET) is not allowed here";
        m_bEntered = true;
        ASSERT_EQ(::Run("ip link set lo up"), 0);
        for (int i = 1; i <= 3; ++i)
        {
            const std::string n = std::to_string(i);
            // Each veth cN<pid> is made here with its peer pN moved into the peer namespace, and
            // both ends are brought up.
            ASSERT_EQ(::Run("ip link add c" + n + "s" + m_Id + " type veth peer name p" + n + " netns " + m_Peer), 0);
            ASSERT_EQ(::Run("ip -n " + m_Peer + " link set p" + n + " up"), 0);
            ASSERT_EQ(::Run("ip link set c" + n + "s" + m_Id + " up"), 0);
        }
        MakeBootVolume();
        Parameter().m_bIbftGrub = 2;
        Parameter().m_dwIP = Ip("10.44.0.7");
        Parameter().m_dwMask = Ip("255.255.255.0");
        Parameter().m_dwGateway = Ip("10.44.0.1");
        Parameter().m_Mac = std::wstring(L"02:00:00:00:00:99");
    }
    // Returns the thread to its first namespace before closing the saved handle, then deletes the
    // peer namespace.
    void TearDown() override
    {
        if (m_bEntered)
            EXPECT_EQ(setns(m_HostNs, CLONE_NEWNET), 0);
        if (m_HostNs >= 0)
            close(m_HostNs);
        if (m_bPeerMade)
            ::Run("ip netns del " + m_Peer);
    }
    // Runs a command and parses its output as JSON. The exit status is not checked, and any parse
    // error gives a null value, which Addresses treats as no addresses.
    boost::json::value Json(const std::string& command)
    {
        int status = -1;
        const std::string out = Shell(command, &status);
        boost::system::error_code error;
        boost::json::value value = boost::json::parse(out, error);
        return error ? boost::json::value() : value;
    }
    // The addresses of an interface as "address/prefix".
    std::vector<std::string> Addresses(const std::string& name)
    {
        std::vector<std::string> out;
        const boost::json::value links = Json("ip -j addr show dev " + name);
        if (!links.is_array())
            return out;
        // Only IPv4 entries are kept.
        for (const auto& link : links.as_array())
            for (const auto& info : link.at("addr_info").as_array())
                if (info.at("family").as_string() == "inet")
                    out.push_back(std::string(info.at("local").as_string()) + "/" +
                                  std::to_string(info.at("prefixlen").to_number<int>()));
        return out;
    }

    std::string m_Id, m_Peer;
    int m_HostNs = -1;
    bool m_bPeerMade = false, m_bEntered = false;
};

TEST_F(StaticAddressTest, LastAdapterGetsAddressMaskAndDefaultRoute)
{
    // Reads the three veths into the client's adapter list before the call.
    ClientSystem().readAdapters(m_Client.m_AdapterInfo);
    ASSERT_EQ(m_Client.m_AdapterInfo.AdapterCount(), 3);
    const std::string last = m_Client.m_AdapterInfo.GetAdapter(2)->m_szName;
    // Only the last of the three adapters gets the address; the others stay without one.
    EXPECT_TRUE(m_Client.SetIPFromIni());
    EXPECT_EQ(Addresses(last), std::vector<std::string>{"10.44.0.7/24"});
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(Addresses(m_Client.m_AdapterInfo.GetAdapter(i)->m_szName).empty());
    // Exactly one default route must exist, on the last adapter via the gateway.
    const boost::json::value routes = Json("ip -j route show default");
    ASSERT_TRUE(routes.is_array());
    ASSERT_EQ(routes.as_array().size(), 1u);
    EXPECT_EQ(routes.as_array()[0].at("dev").as_string(), last);
    EXPECT_EQ(routes.as_array()[0].at("gateway").as_string(), "10.44.0.1");
    // One wait after the change, through the seam.
    EXPECT_EQ(m_Seams->sleepsMs, std::vector<long long>{1000});
    // Done: a second call changes nothing.
    EXPECT_TRUE(m_Client.SetIPFromIni());
    // Still one sleep: with the address already in place there is no change and no wait.
    EXPECT_EQ(m_Seams->sleepsMs.size(), 1u);
}

TEST_F(StaticAddressTest, AnAdapterHoldingTheAddressAlsoAsSecondIsLeftAlone)
{
    ClientSystem().readAdapters(m_Client.m_AdapterInfo);
    ASSERT_EQ(m_Client.m_AdapterInfo.AdapterCount(), 3);
    const std::string first = m_Client.m_AdapterInfo.GetAdapter(0)->m_szName;
    const std::string last = m_Client.m_AdapterInfo.GetAdapter(2)->m_szName;
    ASSERT_EQ(::Run("ip addr add 10.33.0.5/24 dev " + first), 0);
    ASSERT_EQ(::Run("ip addr add 10.44.0.7/24 dev " + first), 0);
    ClientSystem().readAdapters(m_Client.m_AdapterInfo);
    // The call succeeds without touching any adapter and without a wait.
    EXPECT_TRUE(m_Client.SetIPFromIni());
    EXPECT_TRUE(Addresses(last).empty());
    EXPECT_EQ(Addresses(first), (std::vector<std::string>{"10.33.0.5/24", "10.44.0.7/24"}));
    EXPECT_TRUE(m_Seams->sleepsMs.empty());
}

TEST_F(StaticAddressTest, NoQualifyingAdapterFailsAfterItsTriesWithoutChange)
{
    ClientSystem().readAdapters(m_Client.m_AdapterInfo);
    ASSERT_EQ(m_Client.m_AdapterInfo.AdapterCount(), 3);
    // Marking every adapter DHCP leaves none that qualifies, so SetIPFromIni fails and assigns
    // nothing.
    for (auto& adapter : m_Client.m_AdapterInfo.m_Adapters)
        adapter->m_bDhcpEnabled = 1;
    EXPECT_FALSE(m_Client.SetIPFromIni());
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Addresses(m_Client.m_AdapterInfo.GetAdapter(i)->m_szName).empty());
    // RunSetIPFromIni re-reads the adapters (DHCP marks gone) and succeeds.
    ClientSystem().readAdaptersWaiting = [](CAdapterInfo& info, bool) { ClientSystem().readAdapters(info); };
    // The run re-reads the real adapters, the static address then applies, and the network step is
    // set.
    m_Client.RunSetIPFromIni(0);
    EXPECT_NE(m_Client.m_dwStepFlags & kStepNetwork800, 0u);
}
}  // namespace
