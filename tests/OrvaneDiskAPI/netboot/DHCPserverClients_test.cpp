// The server on real sockets against real clients, across a bridge in
// namespaces of the test's own: busybox udhcpc and ISC dhclient (each with
// its own hook script) for a table of computers, python3-scapy for requests
// no client would send, a relayed request, two bound addresses with the
// host route to the client, and an address that cannot be bound.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <rapidjson/document.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/OrvaneDiskAPI/netboot/BridgeNet.h"
#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"
#include "tests/support/TestSupport.h"

namespace
{
const std::string kPeer = std::string(ORVANE_TEST_SRC_DIR) + "/dhcp_peer.py";
// udhcpc runs in namespace c with this MAC set on its eth0 by SetUpTestSuite, so the registry
// entries keyed by kUdhcpcMac are the ones the server finds for that client.
const CMac kUdhcpcMac = MacOf(0x00123456);   // client namespace c
const CMac kDhclientMac = MacOf(0x00654321);  // client namespace d
// Every bound lease in these tests is expected to carry this exact root path, as udhcpc's rootpath
// and as dhclient's new_root_path.
const char* kRootPath = "iscsi:10.77.0.1::3260::iqn.2024-01.test:disk";

std::string MacText(const CMac& mac)
{
    // 18 chars hold six two-digit hex pairs, five colons and the terminating zero, so snprintf
    // never truncates; bytes 00 11 22 33 44 55 give "00:11:22:33:44:55", the form that ip link set
    // ... address takes.
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac.m_Mac[0], mac.m_Mac[1], mac.m_Mac[2],
                  mac.m_Mac[3], mac.m_Mac[4], mac.m_Mac[5]);
    return text;
}

// The replies of one case; an empty array when the peer gave none.
const rapidjson::Value& Replies(const rapidjson::Document& doc, const std::string& key)
{
    // Static, so the returned reference outlives the call; callers can take Size() of any key
    // without first checking whether the peer reported it.
    static const rapidjson::Value none(rapidjson::kArrayType);
    const auto it = doc.FindMember(key.c_str());
    // A member whose value is not an array is treated like a missing one.
    return it != doc.MemberEnd() && it->value.IsArray() ? it->value : none;
}

// KEY=value lines into a map.
std::map<std::string, std::string> ReadEnv(const std::string& text)
{
    std::map<std::string, std::string> env;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        // Lines without '=' are skipped. The value is everything after the first '=', so "a=b=c"
        // gives key "a" and value "b=c". A repeated key keeps its last value.
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
}

class DHCPserverClients : public ::testing::Test
{
protected:
    // Runs once for the whole suite: server s with two addresses, clients c and d with none, and
    // relay r at 10.77.0.60. A failure is not an error; it only stores a reason in s_sSkip, which
    // every SetUp turns into a skip.
    static void SetUpTestSuite()
    {
        s_pNet = new CBridgeNet();
        std::string why;
        if (!s_pNet->Create(why))
            s_sSkip = why;
        else if (!s_pNet->AddHost("s", {"10.77.0.1/24", "10.77.1.1/24"}) || !s_pNet->AddHost("c", {""}) ||
                 !s_pNet->AddHost("d", {""}) || !s_pNet->AddHost("r", {"10.77.0.60/24"}) ||
                 !CBridgeNet::Ok("ip -n " + s_pNet->Ns("c") + " link set eth0 address " + MacText(kUdhcpcMac)) ||
                 !CBridgeNet::Ok("ip -n " + s_pNet->Ns("d") + " link set eth0 address " + MacText(kDhclientMac)))
            s_sSkip = "the test network cannot be built";
        else if (::Run("busybox udhcpc --help >/dev/null 2>&1") > 1 || ::Run("command -v dhclient >/dev/null") != 0 ||
                 ::Run("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0)
            s_sSkip = "udhcpc (busybox), dhclient (isc-dhcp-client) or python3-scapy is missing";
    }
    static void TearDownTestSuite()
    {
        delete s_pNet;
        s_pNet = nullptr;
    }
    void SetUp() override
    {
        if (!s_sSkip.empty())
            GTEST_SKIP() << s_sSkip;
        // Each test logs into its own temporary folder, which LogText reads back.
        m_Log.StartLog(m_Dir.path(), L"dhcp");
        // One hook serves both clients: udhcpc passes the reason as $1 and dhclient sets $reason,
        // hence ${reason:-$1}. On a bound lease it dumps the sorted environment next to itself as
        // hook.sh.env.
        WriteText(m_Dir / "hook.sh", "#!/bin/sh\n"
                                     "case \"${reason:-$1}\" in bound|BOUND) env | sort > \"$0.env\" ;; esac\n"
                                     "exit 0\n");
        ::Run("chmod 755 " + m_Dir.File("hook.sh"));
    }
    void TearDown() override
    {
        // The server is stopped first, then the io threads that run its handlers.
        if (m_pServer)
            m_pServer->Stop();
        m_Threads.Stop();
    }
    bool StartServer(S_DHCP_Param param)
    {
        // The server is created and initialised inside namespace s so that its sockets belong to
        // s's network stack. The threads start and Leave runs whether or not init succeeded; only
        // init's result is returned.
        if (!s_pNet->Enter("s"))
            return false;
        m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
        const bool ok = m_pServer->init(param);
        m_Threads.Start(4);
        s_pNet->Leave();
        return ok;
    }
    // A computer the registry knows from now on, entered (and edited) under
    // the registry's lock: the server may be asking at the same time.
    void Known(const CMac& mac, const char* ip, const char* name,
               const std::function<void(DHCP_CLIENT_INFO&)>& edit = nullptr)
    {
        std::lock_guard<std::mutex> lock(m_Registry.m_Mutex);
        DHCP_CLIENT_INFO& info = m_Registry.Add(mac, ip, name);
        if (edit)
            edit(info);
    }
    // The registry changed this computer: drop what the server cached.
    void Changed(const CMac& mac)
    {
        // Only the MAC is filled in; it is the one field this test gives OnDelClientInfo.
        auto info = std::make_shared<DHCP_CLIENT_INFO>();
        info->m_Mac = mac;
        m_pServer->OnDelClientInfo(info);
    }
    // udhcpc's view of a lease, empty when none was given.
    std::map<std::string, std::string> Udhcpc(const std::string& options)
    {
        const std::string env = m_Dir.File("hook.sh.env");
        ::unlink(env.c_str());
        ::Run(s_pNet->In("c", "timeout 20 busybox udhcpc -i eth0 -f -q -n -t 2 -T 1 -s " + m_Dir.File("hook.sh") +
                                " " + options + " >/dev/null 2>&1"));
        return ReadEnv(ReadText(env));
    }
    std::map<std::string, std::string> Dhclient()
    {
        // The PXE vendor class and the requested options make dhclient pass root-path, boot-size,
        // next server and the rest to the hook as new_* variables.
        WriteText(m_Dir / "dhclient.conf", "send vendor-class-identifier \"PXEClient:Arch:00000:UNDI:002001\";\n"
                                           "request subnet-mask, routers, domain-name-servers, host-name,\n"
                                           "  root-path, boot-size, dhcp-lease-time, dhcp-server-identifier;\n");
        const std::string env = m_Dir.File("hook.sh.env");
        ::unlink(env.c_str());
        const std::string dhclient = "dhclient -d -1 -cf " + m_Dir.File("dhclient.conf") + " -sf " +
                                     m_Dir.File("hook.sh") + " -lf " + m_Dir.File("leases") + " -pf " +
                                     m_Dir.File("dhclient.pid") + " eth0";
        // dhclient stays in the foreground after binding: stop it once the hook has run.
        ::Run(s_pNet->In("d", "sh -c '" + std::string("timeout 20 ") + dhclient + " >" + m_Dir.File("dhclient.log") +
                                " 2>&1 & p=$!; for i in $(seq 150); do [ -s " + env +
                                " ] && break; sleep 0.1; done; kill $p; wait $p' >/dev/null 2>&1"));
        return ReadEnv(ReadText(env));
    }
    // scapy's requests from a namespace; the replies of each case.
    rapidjson::Document Send(const std::string& ns, const std::vector<std::string>& cases, double wait = 0.4)
    {
        // The peer script is given the interface and a reply wait in seconds, then one argument
        // per case; it prints a JSON object keyed by case name.
        std::string command = s_pNet->In(ns, "/usr/bin/python3 " + kPeer + " send eth0 " + std::to_string(wait));
        for (const std::string& c : cases)
            command += " " + c;
        rapidjson::Document doc;
        doc.Parse(Shell("timeout 60 " + command).c_str());
        // Output that is not a JSON object, as when the script fails or times out, becomes an
        // empty object, so HasMember is false and Replies yields empty arrays.
        if (!doc.IsObject())
            doc.SetObject();
        return doc;
    }
    std::string LogText() { return ReadLogFolder(m_Dir.path()); }

    static CBridgeNet* s_pNet;
    static std::string s_sSkip;
    CTempDir m_Dir{"dhcp-clients"};
    CLogSystem m_Log;
    CTestRegistry m_Registry;
    boost::asio::io_context m_Io;
    // Declared after m_Io, so the threads are built after the io_context and destroyed before it.
    CIoThreads m_Threads{m_Io};
    std::shared_ptr<CTestDHCPserver> m_pServer;
};
CBridgeNet* DHCPserverClients::s_pNet = nullptr;
std::string DHCPserverClients::s_sSkip;

TEST_F(DHCPserverClients, UdhcpcGetsWhatEachComputerShouldGet)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    const std::string pxe = "-V PXEClient:Arch:00000:UNDI:002001 ";
    struct Case
    {
        const char* what;
        std::function<void(DHCP_CLIENT_INFO&)> computer;  // null: not known
        bool autoAdd;
        std::string options;
        bool bound;
        std::string file;
    };
    const std::vector<Case> cases = {
        {"known, plain client", [](DHCP_CLIENT_INFO&) {}, false, "", true, "gpxe.pxe"},
        {"PXE, option 93 = 0, code 2", [](DHCP_CLIENT_INFO& i) { i.m_nPxeProgram = 2; }, false, pxe + "-x 0x5d:0000", true, "win10.pxe"},
        {"PXE, option 93 = 7, code 3", [](DHCP_CLIENT_INFO& i) { i.m_nPxeProgram = 3; }, false, pxe + "-x 0x5d:0007", true, "bootx64.efi"},
        {"PXE, option 93 = 9, code 9", [](DHCP_CLIENT_INFO& i) { i.m_nPxeProgram = 9; }, false, pxe + "-x 0x5d:0009", true, "ipxe.efi"},
        {"iPXE with boot menu", [](DHCP_CLIENT_INFO& i) { i.m_bBootMenu = 1; }, false, "-x 0xaf:080101", true, "menu.ipxe"},
        {"iPXE, boot mode 0", [](DHCP_CLIENT_INFO&) {}, false, "-x 0xaf:080101", true, ""},
        {"boot mode 1", [](DHCP_CLIENT_INFO& i) { i.m_nBootMode = 1; }, false, "", false, ""},
        {"unknown, not added", nullptr, false, "", false, ""},
        {"unknown, added, iPXE", nullptr, true, "-x 0xaf:080101", true, "newip.ipxe"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        {
            std::lock_guard<std::mutex> lock(m_Registry.m_Mutex);
            // The entry is erased in every case, so a case whose computer is null starts with the
            // MAC unknown whatever the case before it added.
            m_Registry.m_Known.erase(kUdhcpcMac);
            m_Registry.m_bAutoAdd = c.autoAdd;
            if (c.computer)
            {
                DHCP_CLIENT_INFO& info = m_Registry.Add(kUdhcpcMac, "10.77.0.50", "PC-50");
                c.computer(info);
            }
        }
        // Without this the server could answer from what it cached for the previous case.
        Changed(kUdhcpcMac);
        auto env = Udhcpc(c.options);
        if (!c.bound)
        {
            // The hook never ran, so the map is empty; if it did run, the streamed ip shows the
            // address that was leased.
            EXPECT_TRUE(env.empty()) << env["ip"];
            continue;
        }
        EXPECT_EQ(env["siaddr"], "10.77.0.1");
        EXPECT_EQ(env["serverid"], "10.77.0.1");
        EXPECT_EQ(env["boot_file"], c.file);
        EXPECT_EQ(env["subnet"], "255.255.255.0");
        EXPECT_EQ(env["router"], "10.77.0.254");
        EXPECT_EQ(env["dns"], "10.77.0.253 10.77.0.252");
        EXPECT_EQ(env["lease"], "2592000");
        EXPECT_EQ(env["rootpath"], kRootPath);
        if (c.computer)
        {
            EXPECT_EQ(env["ip"], "10.77.0.50");
            EXPECT_EQ(env["hostname"], "PC50");
        }
        else
        {
            EXPECT_EQ(env["ip"], "10.77.0.200") << "the registry's new address";
            EXPECT_EQ(env["hostname"], "PCNEW0");
        }
        // Expected bootsize is the file size in 512-byte blocks rounded up: 1000 bytes give
        // 999/512+1 = 2, 1024 give 1023/512+1 = 2. With no matching file, or size 0, the option is
        // expected absent and the map yields "".
        int size = 0;
        for (int k = 0; k < kDHCPBootFileCount; ++k)
            if (c.file == g_DHCPBootFileNames[k])
                size = BootFileSize(k);
        EXPECT_EQ(env["bootsize"], size ? std::to_string((size - 1) / 512 + 1) : "");
    }
}

TEST_F(DHCPserverClients, UdhcpcGetsTheFirstStageProgramOfEveryCode)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    // Expected index into g_DHCPBootFileNames for each m_nPxeProgram code 0 to 11 when the client
    // sends the PXE class without option 93; codes 0, 3 and 7 to 11 all expect index 0.
    const int legacy[12] = {0, 1, 10, 0, 11, 12, 13, 0, 0, 0, 0, 0};
    for (int code = 0; code < 12; ++code)
    {
        SCOPED_TRACE(code);
        {
            std::lock_guard<std::mutex> lock(m_Registry.m_Mutex);
            m_Registry.Add(kUdhcpcMac, "10.77.0.50", "PC-50").m_nPxeProgram = static_cast<uint8_t>(code);
        }
        Changed(kUdhcpcMac);
        EXPECT_EQ(Udhcpc("-V PXEClient:Arch:00000:UNDI:002001")["boot_file"], g_DHCPBootFileNames[legacy[code]]);
    }
}

TEST_F(DHCPserverClients, DhclientBindsWithTheComputersValues)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    Known(kDhclientMac, "10.77.0.51", "LAB-51", [](DHCP_CLIENT_INFO& i) {
        i.m_nPxeProgram = 4;
        i.m_dwGateway = Ip("10.77.0.1");
    });
    auto env = Dhclient();
    ASSERT_FALSE(env.empty()) << ReadText(m_Dir / "dhclient.log");
    EXPECT_EQ(env["new_ip_address"], "10.77.0.51");
    EXPECT_EQ(env["new_filename"], "gpxev.pxe");
    EXPECT_EQ(env["new_subnet_mask"], "255.255.255.0");
    EXPECT_EQ(env["new_routers"], "10.77.0.1");
    EXPECT_EQ(env["new_domain_name_servers"], "10.77.0.253 10.77.0.252");
    EXPECT_EQ(env["new_host_name"], "LAB51");
    EXPECT_EQ(env["new_root_path"], kRootPath);
    EXPECT_EQ(env["new_dhcp_lease_time"], "2592000");
    EXPECT_EQ(env["new_dhcp_server_identifier"], "10.77.0.1");
    // Block count worked out as in the table test, from BootFileSize(11).
    EXPECT_EQ(env["new_boot_size"], std::to_string((BootFileSize(11) - 1) / 512 + 1));
    EXPECT_EQ(env["new_next_server"], "10.77.0.1");
}

TEST_F(DHCPserverClients, RequestsNoClientShouldSendGetNoReplyAndNoLogEntry)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    Known(kUdhcpcMac, "10.77.0.50", "PC-50");
    const std::string before = LogText();
    // All six cases go out in one peer run; the last, an ordinary discover, shows that the server
    // was listening while the five malformed ones went unanswered.
    auto doc = Send("c", {"hlen16", "nocookie", "inform", "type-len2", "past-data", "discover"});
    for (const char* bad : {"hlen16", "nocookie", "inform", "type-len2", "past-data"})
    {
        ASSERT_TRUE(doc.HasMember(bad)) << bad;
        EXPECT_EQ(Replies(doc, bad).Size(), 0u) << bad;
    }
    // Compared after all six cases, the discover included.
    EXPECT_EQ(LogText(), before);
        ASSERT_EQ(Replies(doc, "discover").Size(), 2u) << "an ordinary reply goes out twice";
    // The first of the two copies is broadcast to port 68.
    EXPECT_STREQ(Replies(doc, "discover")[0]["dst"].GetString(), "255.255.255.255");
    EXPECT_EQ(Replies(doc, "discover")[0]["dport"].GetInt(), 68);
    EXPECT_TRUE(Replies(doc, "discover")[0]["wellFormed"].GetBool());
}

TEST_F(DHCPserverClients, RelayedAndBroadcastAddressedRequests)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    const CMac relayed = MacOf(0x00777777);
    Known(relayed, "10.77.0.77", "BEHIND-RELAY");
    Known(kUdhcpcMac, "10.77.0.50", "PC-50");
    auto doc = Send("r", {"relayed:" + MacText(relayed)});
    const auto& replies = Replies(doc, "relayed:" + MacText(relayed));
    ASSERT_EQ(replies.Size(), 2u);
    // The reply goes to the relay on port 67 with giaddr left at the relay, and offers the relayed
    // computer's registered address.
    EXPECT_STREQ(replies[0]["dst"].GetString(), "10.77.0.60") << "back to the relay";
    EXPECT_EQ(replies[0]["dport"].GetInt(), 67);
    EXPECT_STREQ(replies[0]["giaddr"].GetString(), "10.77.0.60");
    EXPECT_STREQ(replies[0]["yiaddr"].GetString(), "10.77.0.77");

    {
        std::lock_guard<std::mutex> lock(m_Registry.m_Mutex);
        // Cleared so that the next request is the only one recorded.
        m_Registry.m_Requested.clear();
    }
    doc = Send("c", {"ciaddr-broadcast"});
    ASSERT_EQ(Replies(doc, "ciaddr-broadcast").Size(), 2u);
    EXPECT_STREQ(Replies(doc, "ciaddr-broadcast")[0]["ciaddr"].GetString(), "0.0.0.0");
    std::lock_guard<std::mutex> lock(m_Registry.m_Mutex);
    EXPECT_EQ(m_Registry.m_Requested, (std::vector<uint32_t>{0})) << "255.255.255.255 is no requested address";
}

TEST_F(DHCPserverClients, LongHostNameGoesOutCutToOneOption)
{
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"})));
    Known(kUdhcpcMac, "10.77.0.50", std::string(300, 'n').c_str());
    auto doc = Send("c", {"pxe"});
    const auto& replies = Replies(doc, "pxe");
    ASSERT_GE(replies.Size(), 2u);
    for (const auto& reply : replies.GetArray())
    {
        EXPECT_TRUE(reply["wellFormed"].GetBool());
        std::string name;
        // 254 bytes of 'n' (hex 6e) then one zero: an option value of 255 bytes, the most one
        // option length byte can state, out of a 300-character name.
        for (int n = 0; n < 254; ++n)
            name += "6e";
        EXPECT_EQ(std::string(reply["options"]["12"].GetString()), name + "00") << "255 bytes: the name cut, then zero";
    }
}

TEST_F(DHCPserverClients, OnlyTheSocketOfTheNextServerAnswersAndTheClientGetsAHostRoute)
{
    // Two sockets, one per address and device.
    ASSERT_TRUE(StartServer(MakeParam(m_Registry, {"10.77.0.1", "10.77.1.1"}, {"eth0", "eth1"})));
    const CMac second = MacOf(0x00000070), first = MacOf(0x00000090);
    Known(second, "10.77.0.70", "PC-70", [](DHCP_CLIENT_INFO& i) { i.m_dwServerIP = Ip("10.77.1.1"); });
    Known(first, "10.77.0.90", "PC-90");
    auto doc = Send("c", {"discover:" + MacText(second), "discover:" + MacText(first)});
    const auto& a = Replies(doc, "discover:" + MacText(second));
    ASSERT_EQ(a.Size(), 2u) << "the request reached both sockets; one answered";
    for (const auto& reply : a.GetArray())
    {
        EXPECT_STREQ(reply["src"].GetString(), "10.77.1.1");
        EXPECT_STREQ(reply["siaddr"].GetString(), "10.77.1.1");
    }
    const auto& b = Replies(doc, "discover:" + MacText(first));
    ASSERT_EQ(b.Size(), 2u);
    EXPECT_STREQ(b[0]["src"].GetString(), "10.77.0.1");

    rapidjson::Document routes;
    // ip -j prints the route table as JSON; each route that has dst and dev is mapped from
    // destination to device.
    routes.Parse(Shell(s_pNet->In("s", "ip -j route")).c_str());
    ASSERT_TRUE(routes.IsArray());
    std::map<std::string, std::string> hostRoutes;
    for (const auto& route : routes.GetArray())
        if (route.HasMember("dst") && route.HasMember("dev"))
            hostRoutes[route["dst"].GetString()] = route["dev"].GetString();
    // Each client gets a host route on the device of the socket that answered it.
    EXPECT_EQ(hostRoutes["10.77.0.70"], "eth1");
    EXPECT_EQ(hostRoutes["10.77.0.90"], "eth0");
}

TEST_F(DHCPserverClients, AnAddressThatCannotBeBoundIsTriedThirtyTimes)
{
    // Entered so that the holder and the server share s's port 67.
    ASSERT_TRUE(s_pNet->Enter("s"));
    // A socket without SO_REUSEADDR holds the port.
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(67);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof(any)), 0);
    m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
    std::vector<uint32_t> sleeps;
    // Pauses are recorded instead of slept, so all thirty tries run at once.
    m_pServer->m_Sleep = [&sleeps](uint32_t ms) { sleeps.push_back(ms); };
    const bool ok = m_pServer->init(MakeParam(m_Registry, {"10.77.0.1"}, {"eth0"}));
    ::close(holder);
    s_pNet->Leave();
    EXPECT_FALSE(ok);
    // Thirty pauses, the first 100 ms and the last 3000 ms.
    ASSERT_EQ(sleeps.size(), 30u);
    EXPECT_EQ(sleeps.front(), 100u);
    EXPECT_EQ(sleeps.back(), 3000u);
    const std::string log = LogText();
    EXPECT_NE(log.find("DHCP bind error, code:"), std::string::npos);
    EXPECT_NE(log.find(" , times:30"), std::string::npos);
    EXPECT_NE(log.find("DHCP bind fail on address:10.77.0.1 , port:67"), std::string::npos);
}
}  // namespace
