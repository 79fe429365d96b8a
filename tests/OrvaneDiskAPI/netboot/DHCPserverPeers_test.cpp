// Two servers in AutoLoadBalance mode on one bridge: they learn each other
// from their state packets, and the one that should not answer first holds
// its offer; then Wake-on-LAN against a python listener, compared with what
// the wakeonlan tool sends.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <rapidjson/document.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/OrvaneDiskAPI/netboot/BridgeNet.h"
#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"
#include "tests/support/TestSupport.h"

namespace
{
using namespace std::chrono_literals;
// The same script also serves here as the Wake-on-LAN listener.
const std::string kPeer = std::string(ORVANE_TEST_SRC_DIR) + "/dhcp_peer.py";

std::string CompactHex(const std::vector<uint8_t>& bytes)
{
    // Each byte becomes two lowercase hex digits, high nibble first: {0x0f, 0xa0} gives "0fa0",
    // the form the listener reports as "hex".
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint8_t b : bytes)
    {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

struct CPeerServer
{
    CTestRegistry m_Registry;
    // The state callback copies this map into the server's table on each call and returns 1.
    std::map<CMac, int> m_States;  // what the registry reports at init
    boost::asio::io_context m_Io;
    CIoThreads m_Threads{m_Io};
    std::shared_ptr<CTestDHCPserver> m_pServer;

    bool Start(CBridgeNet& net, const std::string& ns, const char* address, uint32_t serverMac)
    {
        if (!net.Enter(ns))
            return false;
        S_DHCP_Param param = MakeParam(m_Registry, {address}, {"eth0"});
        param.m_nAutoLoadBalance = 1;
        param.m_ServerMac = MacOf(serverMac);
        // Captures this: the server must not outlive the CPeerServer, and the destructor stops it
        // before the members go.
        param.m_fnClientState = [this](std::map<CMac, int>& states) {
            states = m_States;
            return 1;
        };
        m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
        const bool ok = m_pServer->init(param);
        m_Threads.Start(4);
        net.Leave();
        return ok;
    }
    ~CPeerServer()
    {
        if (m_pServer)
            m_pServer->Stop();
        m_Threads.Stop();
    }
};

class DHCPserverPeers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        // a and b are the two servers, c a client without an address, w the listener.
        if (!m_Net.AddHost("a", {"10.77.0.1/24"}) || !m_Net.AddHost("b", {"10.77.0.2/24"}) ||
            !m_Net.AddHost("c", {""}) || !m_Net.AddHost("w", {"10.77.0.9/24"}))
            GTEST_SKIP() << "the test network cannot be built";
        if (::Run("/usr/bin/python3 -c 'import scapy' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-scapy is missing";
        m_Log.StartLog(m_Dir.path(), L"dhcp");
    }
    std::string LogText() { return ReadLogFolder(m_Dir.path()); }
    // A listener on UDP 40000 in host w for up to `count` datagrams; its JSON.
    std::future<std::string> Listen(int count)
    {
        // Launched asynchronously so that the listener runs while the test sends; get() waits
        // until it has finished.
        return std::async(std::launch::async, [this, count] {
            return Shell(m_Net.In("w", "timeout 30 /usr/bin/python3 " + kPeer + " wol " + Ready() + " 8 " +
                                           std::to_string(count)));
        });
    }
    // True once the listener has received `count` datagrams (0: it listens).
    bool Received(int count)
    {
        // The listener writes the number of datagrams it has received to the ready file; 0 means
        // it has started listening.
        return WaitUntil([&] { return ReadText(Ready()) == std::to_string(count); });
    }
    std::string Ready() const { return m_Dir.File("ready"); }

    CTempDir m_Dir{"dhcp-peers"};
    CLogSystem m_Log;
    CBridgeNet m_Net;
};

TEST_F(DHCPserverPeers, TheServerTheClientDidNotBootFromAnswersHalfASecondLater)
{
    const CMac client = MacOf(0x00000050);
    CPeerServer a, b;
    for (CPeerServer* s : {&a, &b})
        s->m_Registry.Add(client, "10.77.0.50", "PC-50");
    // Only A reports state 1 for the client; the test expects the server of the other state to
    // hold its offer.
    a.m_States = {{client, 1}};  // booted from A
    b.m_States = {{client, 0}};
    ASSERT_TRUE(a.Start(m_Net, "a", "10.77.0.1", 0xA1));
    // B starts after A, so A hears B's first state broadcast.
    ASSERT_TRUE(b.Start(m_Net, "b", "10.77.0.2", 0xB2));  // A hears B's first broadcast
    // A's table changes (a computer is added): A broadcasts again, and B hears A.
    ASSERT_TRUE(a.m_pServer->OnChangeClientState(std::make_shared<CMac>(MacOf(0x00000051)), 4, nullptr));
    // Once A's address appears in the log, B has learned A too.
    WaitUntil([this] { return LogText().find("IP:10.77.0.1") != std::string::npos; });
    const std::string log = LogText();
    EXPECT_NE(log.find("DHCP add a new load balance server, IP:10.77.0.2"), std::string::npos);
    ASSERT_NE(log.find("DHCP add a new load balance server, IP:10.77.0.1"), std::string::npos);

    rapidjson::Document doc;
    // A 1.2 s reply wait leaves room for an offer held about 500 ms.
    doc.Parse(Shell(m_Net.In("c", "timeout 60 /usr/bin/python3 " + kPeer + " send eth0 1.2 discover:52:54:00:00:00:50"))
                  .c_str());
    ASSERT_TRUE(doc.IsObject() && doc.HasMember("discover:52:54:00:00:00:50"));
    std::map<std::string, std::vector<double>> times;
    for (const auto& reply : doc["discover:52:54:00:00:00:50"].GetArray())
        times[reply["src"].GetString()].push_back(reply["ms"].GetDouble());
    ASSERT_EQ(times["10.77.0.1"].size(), 2u);
    ASSERT_EQ(times["10.77.0.2"].size(), 2u) << "the held offer still goes out";
    const double lag = times["10.77.0.2"].front() - times["10.77.0.1"].front();
    std::printf("held offer %.1f ms after the other server's\n", lag);
    EXPECT_GE(lag, 490.0);
    EXPECT_LE(lag, 800.0) << "due at 500 ms, sent on the first 250 ms tick after";
}

TEST_F(DHCPserverPeers, WakeOnLanSendsTheMagicPacketThreeTimesAsWakeonlanDoes)
{
    if (::Run("command -v wakeonlan >/dev/null") != 0)
        GTEST_SKIP() << "wakeonlan is missing";
    ASSERT_TRUE(CBridgeNet::Ok("ip -n " + m_Net.Ns("a") + " route add default dev eth0"));
    CPeerServer a;
    ASSERT_TRUE(a.Start(m_Net, "a", "10.77.0.1", 0xA1));
    auto listener = Listen(4);
    // Without waiting here, packets sent before the listener binds would be lost.
    ASSERT_TRUE(Received(0));

    CMac mac;
    const uint8_t bytes[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(mac.m_Mac, bytes, 6);
    EXPECT_FALSE(a.m_pServer->PowerOnClient(CMac())) << "no MAC, nothing sent";
    EXPECT_TRUE(a.m_pServer->PowerOnClient(std::set<CMac>{mac}));  // posted: returns at once
    ASSERT_TRUE(Received(3)) << "the server's three packets come before the tool's";
    ::Run(m_Net.In("a", "wakeonlan -i 255.255.255.255 -p 40000 00:11:22:33:44:55 >/dev/null"));

    rapidjson::Document got;
    got.Parse(listener.get().c_str());
    ASSERT_TRUE(got.IsArray());
    ASSERT_EQ(got.Size(), 4u);
    // The expected packet: six 0xff bytes, the MAC sixteen times, then six zero bytes, 108 bytes
    // in all.
    std::string expected = "ffffffffffff";
    for (int n = 0; n < 16; ++n)
        expected += "001122334455";
    expected += "000000000000";
    for (int n = 0; n < 3; ++n)
    {
        EXPECT_EQ(got[n]["hex"].GetString(), expected) << "packet " << n;
        EXPECT_STREQ(got[n]["from"].GetString(), "10.77.0.1");
    }
    const double gap1 = got[1]["ms"].GetDouble() - got[0]["ms"].GetDouble();
    const double gap2 = got[2]["ms"].GetDouble() - got[1]["ms"].GetDouble();
    std::printf("Wake-on-LAN gaps %.1f ms, %.1f ms\n", gap1, gap2);
    // The sender pauses 100 ms; a late arrival of one packet shortens the
    // gap behind it, so the two gaps together show the pauses.
    EXPECT_GE(gap1 + gap2, 170.0);
    for (double gap : {gap1, gap2})
    {
        EXPECT_GE(gap, 50.0);
        EXPECT_LE(gap, 400.0);
    }
    const std::string tool = got[3]["hex"].GetString();
    // 102 bytes print as 204 hex digits, the first 204 of the server's 216.
    ASSERT_EQ(tool.size(), 102u * 2) << "wakeonlan sends the 102 bytes without the six zeros";
    EXPECT_EQ(expected.substr(0, 204), tool);
    EXPECT_EQ(CDHCPserver::MakeWakePacket(mac).size(), 108u);
}
}  // namespace

namespace
{
TEST_F(DHCPserverPeers, WakingManyMachinesPausesPerRoundNotPerMachine)
{
    ASSERT_TRUE(CBridgeNet::Ok("ip -n " + m_Net.Ns("a") + " route add default dev eth0"));
    CPeerServer a;
    ASSERT_TRUE(a.Start(m_Net, "a", "10.77.0.1", 0xA1));
    std::set<CMac> macs;
    // Twenty MACs, sent in std::set order.
    for (uint32_t n = 1; n <= 20; ++n)
        macs.insert(MacOf(0x00C00000 + n));
    std::mutex lock;
    std::vector<uint32_t> pauses;
    // The pauses come from the io threads, hence the lock.
    a.m_pServer->m_Sleep = [&](uint32_t ms) {
        std::lock_guard<std::mutex> guard(lock);
        pauses.push_back(ms);
    };
    // 60 datagrams: 20 machines, three packets each.
    auto listener = Listen(60);
    ASSERT_TRUE(Received(0));
    a.m_pServer->PowerOnClient(macs);

    rapidjson::Document got;
    got.Parse(listener.get().c_str());
    ASSERT_TRUE(got.IsArray());
    ASSERT_EQ(got.Size(), 60u) << "three packets for every machine";
    // Round by round, the machines in set order.
    auto mac = macs.begin();
    for (rapidjson::SizeType n = 0; n < got.Size(); ++n, ++mac)
    {
        // The iterator wraps after each round of 20, so datagram n is expected to belong to the (n
        // mod 20)th MAC in set order.
        if (mac == macs.end())
            mac = macs.begin();
        EXPECT_EQ(std::string(got[n]["hex"].GetString()), CompactHex(CDHCPserver::MakeWakePacket(*mac))) << n;
    }
    std::lock_guard<std::mutex> guard(lock);
    // Three rounds give three 100 ms pauses, not one per machine.
    EXPECT_EQ(pauses, (std::vector<uint32_t>{100, 100, 100})) << "one pause a round, whatever the count";
}
}  // namespace
