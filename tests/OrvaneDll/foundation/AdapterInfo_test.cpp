// Adapter list and route calls against a private network namespace that the
// test creates on its own thread (veth ends eth0/eth1); `ip -j` is the
// reference. The host's interfaces are never touched: the namespace is
// entered before any change and left (and so destroyed) at the end.
#include "OrvaneDll/foundation/AdapterInfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <resolv.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace json = boost::json;

namespace
{

// Standard output and error together.
std::string RunText(const std::string& command)
{
    // Shell's text includes the error output, so a failing command's message reaches the JSON
    // parser or a find.
    return Shell(command + " 2>&1");
}

bool RunOk(const std::string& command)
{
    return Run(command + " >/dev/null 2>&1") == 0;
}

// On a parse error the value is null, so the callers' is_array checks fail instead of an exception
// stopping the test.
json::value RunJson(const std::string& command)
{
    boost::system::error_code ec;
    json::value v = json::parse(RunText(command), ec);
    return ec ? json::value() : v;
}

std::string MaskText(int prefix)
{
    uint32_t mask = prefix == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - prefix));
    in_addr a{};
    a.s_addr = mask;
    return inet_ntoa(a);
}

// Lowercase hex with colons is the form `ip -j` prints as "address".
std::string MacText(const AdapterNetwork& a)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", a.m_Mac[0], a.m_Mac[1], a.m_Mac[2], a.m_Mac[3],
             a.m_Mac[4], a.m_Mac[5]);
    return buf;
}

// Interface names of /proc/net/dev in file order, "lo" left out.
std::vector<std::string> ProcNetDevNames()
{
    std::vector<std::string> names;
    std::ifstream in("/proc/net/dev");
    std::string line;
    while (std::getline(in, line))
    {
        // The two heading lines of /proc/net/dev have no colon. On every other line the name is
        // the text between the leading spaces and the colon.
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = line.find_first_not_of(' ');
        std::string name = line.substr(start, colon - start);
        if (name != "lo")
            names.push_back(name);
    }
    return names;
}

// What the list must hold: the first 16 names, last first, without the
// dummy and sit devices (a new namespace may hold fallback tunnels).
std::vector<std::string> ExpectedAdapterNames()
{
    // The cut to 16 comes before the filter, so dummy and sit names still use up places among the
    // 16.
    std::vector<std::string> names = ProcNetDevNames();
    if (names.size() > 16)
        names.resize(16);
    std::vector<std::string> out;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (strncasecmp(it->c_str(), "dummy", 5) != 0 && strncasecmp(it->c_str(), "sit", 3) != 0)
            out.push_back(*it);
    return out;
}

std::vector<std::string> ListedNames(const CAdapterInfo& info)
{
    std::vector<std::string> out;
    for (int i = 0; i < info.AdapterCount(); ++i)
        out.push_back(info.GetAdapter(i)->m_szName);
    return out;
}

class NetnsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The handle to this thread's current namespace is the way back in TearDown.
        m_HostNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(m_HostNs, 0) << strerror(errno);
        // unshare moves only this thread into a fresh, empty network namespace. Any later change
        // is made there.
        if (unshare(CLONE_NEWNET) != 0)
        {
            int err = errno;
            close(m_HostNs);
            m_HostNs = -1;
            GTEST_SKIP() << "network namespaces are not allowed here (unshare(CLONE_NEWNET): " << strerror(err)
                         << "); the adapter tests need one to run without touching the host";
        }
        // The flag is set only once the namespace is entered, so TearDown calls setns only when
        // there is somewhere to return from.
        m_Entered = true;
        // Nothing may be changed unless we really are in another namespace.
        struct stat host{}, here{};
        // Differing inode numbers of the two namespace files prove that the thread left the host
        // namespace.
        ASSERT_EQ(fstat(m_HostNs, &host), 0);
        ASSERT_EQ(stat("/proc/thread-self/ns/net", &here), 0);
        ASSERT_NE(host.st_ino, here.st_ino) << "not inside a new network namespace";
        ASSERT_EQ(std::count(ProcNetDevNames().begin(), ProcNetDevNames().end(), "eth0"), 0);
        if (!RunOk("ip -V"))
            GTEST_SKIP() << "the ip command is not installed";
        ASSERT_TRUE(RunOk("ip link set lo up"));
        // A veth pair gives two linked interfaces named eth0 and eth1.
        if (!RunOk("ip link add eth0 type veth peer name eth1"))
            GTEST_SKIP() << "veth interfaces cannot be created in this namespace (no veth support)";
        ASSERT_TRUE(RunOk("ip addr add 10.11.0.1/24 dev eth0"));
        ASSERT_TRUE(RunOk("ip addr add 10.12.0.1/16 dev eth1"));
        ASSERT_TRUE(RunOk("ip link set eth0 up"));
        ASSERT_TRUE(RunOk("ip link set eth1 up"));
        ASSERT_TRUE(RunOk("ip route add default via 10.11.0.254 dev eth0"));
        ASSERT_TRUE(RunOk("ip route add 10.0.0.0/8 via 10.11.0.253 dev eth0"));
    }

    void TearDown() override
    {
        // Leaving the namespace drops its last user: the kernel removes it
        // together with the veth pair and every route in it.
        if (m_Entered)
        {
            EXPECT_EQ(setns(m_HostNs, CLONE_NEWNET), 0) << strerror(errno);
        }
        if (m_HostNs >= 0)
            close(m_HostNs);
    }

    // 1,000 host routes through `ip -batch`, in a table that the kernel
    // dumps before the main table, so that the default route of the main
    // table comes many datagrams into the dump.
    void AddHostRoutes(const char* table)
    {
        // mkstemp replaces the XXXXXX and creates the file, so the batch gets a unique path.
        char path[] = "/tmp/adapter_routesXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        std::string batch;
        for (int i = 0; i < 1000; ++i)
            batch += "route add 10.13." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                     "/32 dev eth1 table " + table + "\n";
        ASSERT_EQ(write(fd, batch.data(), batch.size()), static_cast<ssize_t>(batch.size()));
        close(fd);
        bool ok = RunOk(std::string("ip -batch ") + path);
        // The file is removed before the check, so it is gone even when ip fails.
        unlink(path);
        ASSERT_TRUE(ok);
    }

    int m_HostNs = -1;
    bool m_Entered = false;
};

TEST_F(NetnsTest, ListMatchesIpAddrAndRoute)
{
    // Table 100 is dumped first, so the main table's default route arrives only after these
    // routes.
    AddHostRoutes("100");
    AddHostRoutes("main");
    json::value table100 = RunJson("ip -j route show table 100");
    ASSERT_TRUE(table100.is_array());
    ASSERT_EQ(table100.as_array().size(), 1000u);

    CAdapterInfo info;
    info.Init(false, false, false, false);

    // Reverse order of /proc/net/dev.
    EXPECT_EQ(ListedNames(info), ExpectedAdapterNames());

    json::value addrs = RunJson("ip -j addr show");
    ASSERT_TRUE(addrs.is_array());
    int compared = 0;
    for (const json::value& link : addrs.as_array())
    {
        std::string name(link.at("ifname").as_string());
        if (name == "lo")
            continue;
        int index = -1;
        // index stays -1 when the adapter list lacks a name that ip reports, and the assertion
        // below then fails.
        for (int i = 0; i < info.AdapterCount(); ++i)
            if (name == info.GetAdapter(i)->m_szName)
                index = i;
        ASSERT_GE(index, 0) << name;
        const AdapterNetwork& a = *info.GetAdapter(index);
        EXPECT_EQ(MacText(a), std::string(link.at("address").as_string())) << name;
        EXPECT_EQ(a.m_nMacLength, 6u);
        for (const json::value& ai : link.at("addr_info").as_array())
        {
            if (ai.at("family").as_string() != "inet")
                continue;
            EXPECT_STREQ(a.m_IPAddress.String, ai.at("local").as_string().c_str()) << name;
            EXPECT_EQ(a.m_IPMask.String, MaskText(static_cast<int>(ai.at("prefixlen").to_number<int64_t>())));
            ++compared;
        }
    }
    // Only eth0 and eth1 have IPv4 addresses, so exactly two were compared.
    EXPECT_EQ(compared, 2);

    // The gateway is the default route of `ip -j route`, found behind the
    // 1,000 routes of table 100; the 10/8 route does not count.
    json::value routes = RunJson("ip -j route show default");
    ASSERT_TRUE(routes.is_array());
    ASSERT_EQ(routes.as_array().size(), 1u);
    const json::object& def = routes.as_array()[0].as_object();
    // With true, only the adapter's primary address is matched. The offline lookup test shows an
    // address found with false but not with true.
    int eth0 = info.FindByIP(std::string("10.11.0.1"), true);
    ASSERT_GE(eth0, 0);
    EXPECT_EQ(std::string(info.GetAdapter(eth0)->m_szName), std::string(def.at("dev").as_string()));
    EXPECT_STREQ(info.GetAdapter(eth0)->m_Gateway.String, def.at("gateway").as_string().c_str());
    int eth1 = info.FindByIP(std::string("10.12.0.1"), true);
    ASSERT_GE(eth1, 0);
    // eth1 has no default route, so its gateway text stays empty.
    EXPECT_STREQ(info.GetAdapter(eth1)->m_Gateway.String, "");

    char gw[16] = "untouched";
    // GetDefaultGateway returns -1 for eth1 and leaves the caller's buffer as it was.
    EXPECT_EQ(GetDefaultGateway("eth1", gw), -1);
    EXPECT_STREQ(gw, "untouched");

    // Every adapter carries the resolver's first two name servers.
    res_init();
    if (_res.nscount > 0)
        EXPECT_STREQ(info.GetAdapter(0)->m_DNS1.String, inet_ntoa(_res.nsaddr_list[0].sin_addr));
    else
        EXPECT_STREQ(info.GetAdapter(0)->m_DNS1.String, "");

    // Only eth0 and eth1 have addresses. The loopback and any fallback tunnels do not count.
    EXPECT_EQ(info.ValidAdapterCount(), 2);
    EXPECT_EQ(info.GetValidAdapter().size(), 2u);
}

TEST_F(NetnsTest, DefaultRouteWithoutGatewayGivesNone)
{
    // This default route names a device but no gateway. Metric 50 keeps it apart from eth0's
    // default.
    ASSERT_TRUE(RunOk("ip route add default dev eth1 metric 50"));
    char gw[16] = "untouched";
    EXPECT_EQ(GetDefaultGateway("eth1", gw), -1);
    EXPECT_STREQ(gw, "untouched");
}

TEST_F(NetnsTest, InterfaceWithoutAddressAndSkippedNames)
{
    // The peers are veth devices too. Dummy1, sit7 and dummyX are left out only because of the
    // prefixes of their names.
    ASSERT_TRUE(RunOk("ip link add veth9 type veth peer name Dummy1"));
    ASSERT_TRUE(RunOk("ip link add sit7 type veth peer name dummyX"));
    CAdapterInfo info;
    info.Init(false, true, false, false);
    std::vector<std::string> listed = ListedNames(info);
    EXPECT_EQ(listed, ExpectedAdapterNames());
    for (const char* skipped : {"Dummy1", "sit7", "dummyX"})
        EXPECT_EQ(std::count(listed.begin(), listed.end(), skipped), 0) << skipped;
    // L"VETH9" finds "veth9", so the friendly-name lookup ignores case.
    int veth9 = info.FindByFriendName(L"VETH9");
    ASSERT_GE(veth9, 0);
    const AdapterNetwork& a = *info.GetAdapter(veth9);
    EXPECT_STREQ(a.m_IPAddress.String, "");
    EXPECT_FALSE(a.IsValidIP());
    EXPECT_EQ(a.m_bDisable, 1u);  // down, so not running
    // The new interfaces have no address and so add nothing to the valid count.
    EXPECT_EQ(info.ValidAdapterCount(), 2);
    EXPECT_EQ(info.FindByIP(std::string(""), false), -1);
}

TEST_F(NetnsTest, FurtherAddressesAreListedAndFound)
{
    ASSERT_TRUE(RunOk("ip addr add 10.21.0.5/24 dev eth1"));
    // An address added under the label eth1:7 still belongs to eth1.
    ASSERT_TRUE(RunOk("ip addr add 10.22.0.6/16 dev eth1 label eth1:7"));
    CAdapterInfo info;
    info.Init();
    const int eth1 = info.FindByFriendName(L"eth1");
    ASSERT_GE(eth1, 0);
    const AdapterNetwork& a = *info.GetAdapter(eth1);
    // Slot 0 holds the primary address with its /16 mask. The further addresses follow in the
    // order they were added.
    EXPECT_STREQ(a.m_IPList[0].IpAddress.String, "10.12.0.1");
    EXPECT_STREQ(a.m_IPList[0].IpMask.String, "255.255.0.0");
    EXPECT_STREQ(a.m_IPList[1].IpAddress.String, "10.21.0.5");
    EXPECT_STREQ(a.m_IPList[1].IpMask.String, "255.255.255.0");
    EXPECT_STREQ(a.m_IPList[2].IpAddress.String, "10.22.0.6");
    EXPECT_EQ(a.GetIPCount(), 3);
    EXPECT_EQ(info.FindByIP(std::string("10.21.0.5"), false), eth1);
    EXPECT_EQ(info.FindByIP(std::string("10.22.0.6"), false), eth1);
    // The primary-only search misses an address held only in the further list.
    EXPECT_EQ(info.FindByIP(std::string("10.21.0.5"), true), -1);
    // The other adapter's list holds only its own address.
    const int eth0 = info.FindByFriendName(L"eth0");
    ASSERT_GE(eth0, 0);
    EXPECT_EQ(info.GetAdapter(eth0)->GetIPCount(), 1);
}

TEST_F(NetnsTest, OnlyFirstSixteenNamesAreExamined)
{
    // Nine pairs add 18 interfaces. With eth0 and eth1 that makes 20 names besides lo, more than
    // the 16 examined.
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(RunOk("ip link add x" + std::to_string(i) + "a type veth peer name x" + std::to_string(i) + "b"));
    std::vector<std::string> proc = ProcNetDevNames();
    ASSERT_GE(proc.size(), 20u);
    ifreq names[16] = {};
    // The return value counts every name in the file, 20 here, though only 16 entries are filled.
    EXPECT_EQ(get_interface_names_by_proc_file(names, 16), static_cast<int>(proc.size()));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(names[i].ifr_name, proc[static_cast<size_t>(i)]);
    CAdapterInfo info;
    info.Init();
    EXPECT_EQ(ListedNames(info), ExpectedAdapterNames());
    EXPECT_LE(info.AdapterCount(), 16);
}

TEST_F(NetnsTest, SetNewIPAndRoutesSeenByIp)
{
    CAdapterInfo info;
    info.Init();
    int index = info.FindByFriendName(L"eth1");
    ASSERT_GE(index, 0);
    AdapterNetworkPtr eth1 = info.GetAdapter(index);

    // 10.12.5.7/24 with the default route through 10.12.5.1.
    ASSERT_TRUE(RunOk("ip route del default"));
    EXPECT_TRUE(eth1->SetNewIP(0x0A0C0507, 0xFFFFFF00, 0x0A0C0501, 0, 0));
    json::value addrs = RunJson("ip -j addr show dev eth1");
    ASSERT_TRUE(addrs.is_array());
    bool seen = false;
    for (const json::value& ai : addrs.as_array()[0].at("addr_info").as_array())
        if (ai.at("family").as_string() == "inet" && ai.at("local").as_string() == "10.12.5.7")
        {
            EXPECT_EQ(ai.at("prefixlen").to_number<int64_t>(), 24);
            seen = true;
        }
    EXPECT_TRUE(seen);
    json::value def = RunJson("ip -j route show default");
    ASSERT_EQ(def.as_array().size(), 1u);
    EXPECT_EQ(def.as_array()[0].at("gateway").as_string(), "10.12.5.1");
    EXPECT_EQ(def.as_array()[0].at("dev").as_string(), "eth1");

    // A gateway of 0 still sets address and mask, but reports false.
    EXPECT_FALSE(eth1->SetNewIP(0x0A0C0608, 0xFFFF0000, 0, 0, 0));
    EXPECT_NE(RunText("ip -j addr show dev eth1").find("10.12.6.8"), std::string::npos);

    // Host routes as the DHCP server adds them; a second add of the same
    // host replaces the first rather than failing.
    EXPECT_TRUE(AddRouterHost(0x0A0C0909, 0xFFFFFFFF, 0, "eth1"));
    EXPECT_TRUE(AddRouterHost(0x0A0C0909, 0xFFFFFFFF, 0, "eth1"));
    EXPECT_TRUE(AddRouterHost(0x0A0D0000, 0xFFFF0000, 0, "eth1"));
    json::value host = RunJson("ip -j route show 10.12.9.9/32");
    ASSERT_TRUE(host.is_array());
    ASSERT_EQ(host.as_array().size(), 1u);
    EXPECT_EQ(host.as_array()[0].at("dev").as_string(), "eth1");
    json::value net = RunJson("ip -j route show 10.13.0.0/16");
    ASSERT_EQ(net.as_array().size(), 1u);
    // Naming an interface that does not exist makes AddRouterHost return false.
    EXPECT_FALSE(AddRouterHost(0x0A0C0909, 0xFFFFFFFF, 0, "nosuchif"));

    // A gateway of 0 is refused.
    EXPECT_FALSE(AddRouterGateway(0, "eth1"));
}

TEST_F(NetnsTest, OpenCloseNicTogglesLink)
{
    // The datagram socket serves only as the handle for the interface calls inside OpenCloseNic.
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    EXPECT_TRUE(OpenCloseNic(sock, "eth0", false));
    // Closing takes the link's operstate to DOWN. Opening puts "UP" back among its flags.
    EXPECT_NE(RunText("ip -j link show dev eth0").find("\"operstate\":\"DOWN\""), std::string::npos);
    EXPECT_TRUE(OpenCloseNic(sock, "eth0", true));
    EXPECT_NE(RunText("ip -j link show dev eth0").find("\"UP\""), std::string::npos);
    EXPECT_FALSE(OpenCloseNic(sock, "nosuchif", true));
    close(sock);
}

TEST_F(NetnsTest, FirstMacAddressFallsBackToFirstAdapter)
{
    CAdapterInfo info;
    info.Init();
    ASSERT_GE(info.AdapterCount(), 2);
    // An address no adapter holds falls back to adapter 0's MAC. Form (1, 0) is the dashed text.
    EXPECT_EQ(GetFirstMacAddress(std::wstring(L"10.99.99.99")), info.GetAdapter(0)->GetMacAddress(1, 0));
    int eth0 = info.FindByIP(std::string("10.11.0.1"), true);
    EXPECT_EQ(GetFirstMacAddress(std::wstring(L"10.11.0.1")), info.GetAdapter(eth0)->GetMacAddress(1, 0));
    // Adapter 0's address is returned, not the fallback text.
    EXPECT_EQ(GetFirstAdapterIP(std::string("fallback"), true), std::string(info.GetAdapter(0)->m_IPAddress.String));
}

// ---- No namespace needed -------------------------------------------------

CAdapterInfo ListWithMac()
{
    // Adapter 0 is blank. Adapter 1 has a MAC, a primary address and a further address in slot 1,
    // while slot 0 stays empty.
    CAdapterInfo info;
    AdapterNetworkPtr a(new AdapterNetwork());
    strcpy(a->m_szName, "eth0");
    const unsigned char mac[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    memcpy(a->m_Mac, mac, 6);
    a->m_nMacLength = 6;
    strcpy(a->m_IPAddress.String, "192.168.1.10");
    strcpy(a->m_IPList[1].IpAddress.String, "169.254.7.9");
    strcpy(a->m_IPList[1].IpMask.String, "255.255.0.0");
    info.m_Adapters.push_back(AdapterNetworkPtr(new AdapterNetwork()));  // index 0: no MAC, no address
    info.m_Adapters.push_back(a);
    return info;
}

TEST(AdapterLookup, FindByMacForms)
{
    CAdapterInfo info = ListWithMac();
    // Colon, dash and bare forms all match, and so do upper and lower case hex.
    for (const char* text : {"00:1A:2B:3C:4D:5E", "00-1a-2b-3c-4d-5e", "001A2B3C4D5E"})
        EXPECT_EQ(info.FindByMAC(std::string(text)), 1) << text;
    // Five bytes, or a last byte that differs, give -1.
    EXPECT_EQ(info.FindByMAC(std::string("00:1A:2B:3C:4D")), -1);
    EXPECT_EQ(info.FindByMAC(std::string("00:1A:2B:3C:4D:5F")), -1);
}

TEST(AdapterLookup, FindByIpPrimaryAndFurther)
{
    CAdapterInfo info = ListWithMac();
    EXPECT_EQ(info.FindByIP(std::string(""), false), -1);
    EXPECT_EQ(info.FindByIP(std::string("192.168.1.10"), true), 1);
    EXPECT_EQ(info.FindByIP(std::string("169.254.7.9"), true), -1);
    EXPECT_EQ(info.FindByIP(std::string("169.254.7.9"), false), 1);
    // FindByPartIP matches on the leading part of an address.
    EXPECT_EQ(info.FindByPartIP(std::string("192.168.")), 1);
    EXPECT_TRUE(info.HavePrivateIP());
    EXPECT_EQ(info.GetAdapter(1)->GetIPCount(), 0);  // entry 0 is empty, so the count stops there
    // Indexes outside 0 to 1 give nullptr, not an error.
    EXPECT_EQ(info.GetAdapter(2), nullptr);
    EXPECT_EQ(info.GetAdapter(-1), nullptr);
}

TEST(AdapterRecord, MacTextsAndAddressNumbers)
{
    CAdapterInfo info = ListWithMac();
    const AdapterNetwork& a = *info.GetAdapter(1);
    // The first argument picks plain hex or a separated form. The second picks colons over dashes.
    EXPECT_EQ(a.GetMacAddress(0, 0), L"001A2B3C4D5E");
    EXPECT_EQ(a.GetMacAddress(1, 1), L"00:1A:2B:3C:4D:5E");
    EXPECT_EQ(a.GetMacAddress(1, 0), L"00-1A-2B-3C-4D-5E");
    EXPECT_EQ(a.GetIPAddress(), 0xC0A8010Au);
    EXPECT_EQ(a.GetGatewayAddress(), 0xFFFFFFFFu);  // empty text
    EXPECT_TRUE(a.IsValidIP());
    EXPECT_FALSE(info.GetAdapter(0)->IsValidIP());

    AdapterNetwork b;
    EXPECT_TRUE(b.SetIpMask("255.255.255.255"));
    EXPECT_STREQ(b.m_IPMask.String, "255.255.255.255");
    // A failed set leaves the stored address empty.
    EXPECT_FALSE(b.SetIpAddress("not an address"));
    EXPECT_FALSE(b.SetIpAddress(""));
    EXPECT_STREQ(b.m_IPAddress.String, "");
    EXPECT_EQ(b.SetDhcpEnabled(7), 1);
}

TEST(AdapterLease, FirstServerIdentifierWins)
{
    CTempDir dir("adapter_lease");
    ASSERT_FALSE(dir.path().empty());
    std::string file = dir.File("dhclient.leases");
    {
        std::ofstream out(file);
        // The first lease spells the option in mixed case and ends its line with CRLF. The
        // identifier of the second lease must not be taken.
        out << "lease {\n  interface \"eth0\";\n  fixed-address 192.168.1.50;\n"
               "  option DHCP-Server-Identifier 192.168.1.1;\r\n}\n"
               "lease {\n  option dhcp-server-identifier 10.0.0.1;\n}\n";
    }
    EXPECT_EQ(ReadDHCPServerIPFromLeases(file.c_str()), L"192.168.1.1");
    // A missing lease file gives an empty string.
    EXPECT_EQ(ReadDHCPServerIPFromLeases(dir.File("missing").c_str()), L"");
}

}  // namespace
