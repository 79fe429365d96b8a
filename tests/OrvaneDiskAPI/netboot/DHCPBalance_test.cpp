// Peer servers without sockets: the own table's state codes and load, the
// state packets built from it, the tables learned from a peer's packets and
// their generations, the hold decision with a clock the test moves, the
// release of held replies, and the peer list of list mode.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"
#include "tests/support/TestSupport.h"

namespace
{
using Balance = CDHCPserver::DHCP_SERVER_BALANCE_;

// The fake monotonic time in milliseconds. The tests move it by assigning or adding to it, and the
// server reads it through TestClock.
std::atomic<uint32_t> g_Now{1000000};
uint32_t TestClock()
{
    return g_Now.load();
}

class DHCPBalanceTest : public DHCPUnitFixture
{
protected:
    void SetUp() override
    {
        // Server time now comes from g_Now. TearDown passes nullptr to put the real clock back.
        SetMonotonicSource(&TestClock);
        // The log is started so the tests can search its text for the server's messages.
        m_Log.StartLog(m_Dir.path(), L"dhcp");
        m_Registry.Add(MacOf(1), "10.77.0.21", "PC-01");
        m_Param = MakeParam(m_Registry, {"10.77.0.1"});
        // Auto load-balance mode; the list-mode test sets this to 0 and lists peers in
        // m_sMutilServerIP instead.
        m_Param.m_nAutoLoadBalance = 1;
        m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
        m_pServer->Configure(m_Param);
    }
    void TearDown() override { SetMonotonicSource(nullptr); }

    // A peer's state packets, built by a second server from its own table.
    std::list<CDHCPserver::PackPtr> PeerPackets(const std::map<CMac, int>& states, uint32_t serverMac,
                                                const char* from = "10.77.0.2")
    {
        // The peer shares the fixture's settings except for its server MAC, which is the MAC it is
        // known by.
        auto peer = std::make_shared<CTestDHCPserver>(m_Io);
        S_DHCP_Param param = m_Param;
        param.m_ServerMac = MacOf(serverMac);
        peer->Configure(param);
        peer->m_Own.m_ClientStates = states;
        peer->CreateClientStatePacket();
        // Rewriting each packet's endpoint makes it look as if it was received from `from` on port
        // 67.
        for (auto& pack : peer->m_Own.m_Packets)
            pack->m_Endpoint = boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(from), 67);
        return peer->m_Own.m_Packets;
    }
    void Hear(const std::list<CDHCPserver::PackPtr>& packets)
    {
        for (const auto& pack : packets)
            EXPECT_FALSE(m_pServer->Process(pack)) << "state packets get no reply";
    }
    // Builds a reply for a request with the client's MAC and xid, copies its first kOptions bytes
    // into a new packet, and returns the delay DHCPpackWaitTime picks for it: 500 ms held, or 0 to
    // send now.
    int Hold(uint32_t client, int kind = CTestDHCPserver::kOffer, uint32_t xid = 0x11223344)
    {
        RequestFields fields;
        fields.mac = MacOf(client);
        fields.xid = xid;
        auto reply = m_pServer->NewPack();
        std::memcpy(reply->m_Packet, BuildRequest(fields).data(), L::kOptions);
        return m_pServer->DHCPpackWaitTime(0, reply, 2, kind);
    }
};

TEST(DHCPBalanceTable, StateCodesChangeTheTableAsTheRegistryReportsThem)
{
    const CMac a = MacOf(1), b = MacOf(2), c = MacOf(3), zero;
    // From the cases: code 1 marks booted; 2 sets super-user; 3 clears super-user to 0, and only 3
    // does. Code 4 adds an absent, non-zero MAC as 0. Code 5 moves the entry from *old to mac,
    // keeping an entry already at mac or adding 0 when old is absent, and adding nothing for a
    // zero MAC. Code 6 removes. Other codes change nothing.
    struct Case
    {
        const char* what;
        std::map<CMac, int> before;
        CMac mac;
        int code;
        const CMac* old;
        bool changed;
        std::map<CMac, int> after;
    } cases[] = {
        {"booted", {{a, 0}}, a, 1, nullptr, true, {{a, 1}}},
        {"same state", {{a, 1}}, a, 1, nullptr, false, {{a, 1}}},
        {"unknown MAC", {{a, 0}}, b, 1, nullptr, false, {{a, 0}}},
        {"super-user on", {{a, 1}}, a, 2, nullptr, true, {{a, 2}}},
        {"0 does not end super-user", {{a, 2}}, a, 0, nullptr, false, {{a, 2}}},
        {"1 does not end super-user", {{a, 2}}, a, 1, nullptr, false, {{a, 2}}},
        {"super-user off", {{a, 2}}, a, 3, nullptr, true, {{a, 0}}},
        {"off when already 0", {{a, 0}}, a, 3, nullptr, false, {{a, 0}}},
        {"bootable: added", {{a, 1}}, b, 4, nullptr, true, {{a, 1}, {b, 0}}},
        {"bootable: present", {{a, 1}}, a, 4, nullptr, false, {{a, 1}}},
        {"bootable: zero MAC", {}, zero, 4, nullptr, false, {}},
        {"MAC change keeps the state", {{a, 2}}, c, 5, &a, true, {{c, 2}}},
        {"MAC change without old entry", {{a, 1}}, c, 5, &b, true, {{a, 1}, {c, 0}}},
        {"MAC change onto a present MAC", {{a, 1}, {c, 2}}, c, 5, &a, true, {{c, 2}}},
        {"MAC change to zero", {{a, 1}}, zero, 5, &a, true, {}},
        {"removed", {{a, 1}, {b, 0}}, a, 6, nullptr, true, {{b, 0}}},
        {"removed: absent", {{b, 0}}, a, 6, nullptr, false, {{b, 0}}},
        {"other code", {{a, 0}}, a, 9, nullptr, false, {{a, 0}}},
    };
    for (const Case& t : cases)
    {
        SCOPED_TRACE(t.what);
        Balance table;
        table.m_ClientStates = t.before;
        // The return tells whether the table changed, which is false whenever before and after are
        // equal.
        EXPECT_EQ(table.ChangeClientState(t.mac, t.code, t.old), t.changed);
        EXPECT_EQ(table.m_ClientStates, t.after);
    }
}

TEST(DHCPBalanceTable, LoadIsTheShareOfBootedComputers)
{
    Balance table;
    std::vector<CMac> booted, others, superUser;
    // An empty table gives load 0, so there is no division by a zero count.
    table.UpdateLoad(booted, others, superUser);
    EXPECT_EQ(table.m_nLoad, 0);
    for (uint32_t n = 0; n < 100; ++n)
        table.m_ClientStates[MacOf(n)] = n < 30 ? 1 : (n < 35 ? 2 : (n < 40 ? 7 : 0));
    table.UpdateLoad(booted, others, superUser);
    // The load is 255 * booted / total, truncated: 255 * 30 / 100 = 76.5 gives 76.
    EXPECT_EQ(table.m_nLoad, 76);
    EXPECT_EQ(booted.size(), 30u);
    EXPECT_EQ(superUser.size(), 5u);
    EXPECT_EQ(others.size(), 65u) << "states other than 1 and 2 go out as 0";
    // The booted list comes out in MAC order.
    EXPECT_TRUE(std::is_sorted(booted.begin(), booted.end()));
}

TEST_F(DHCPBalanceTest, FiveHundredComputersGoOutInThreePacketsOfOneGeneration)
{
    for (uint32_t n = 0; n < 500; ++n)
        m_pServer->m_Own.m_ClientStates[MacOf(n)] = 0;
    // The generation is the clock at build time, carried in the xid field.
    g_Now = 0x01020304;
    ASSERT_TRUE(m_pServer->CreateClientStatePacket());
    const auto& packets = m_pServer->m_Own.m_Packets;
    ASSERT_EQ(packets.size(), 3u);
    std::vector<size_t> macsPerPacket;
    std::set<CMac> seen;
    uint16_t sequence = 0;
    for (const auto& pack : packets)
    {
        const uint8_t* p = pack->m_Packet;
        EXPECT_EQ(p[0], 2);
        EXPECT_EQ(LoadLE32(p + L::kXid), 0x01020304u) << "the generation, least significant byte first";
        // The secs field holds each packet's sequence number: 1, 2, 3.
        EXPECT_EQ(LoadLE16(p + L::kSecs), ++sequence);
        EXPECT_EQ(p[L::kFlags], 0x80);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + L::kSname)), "orvanediskdhcpclientstate");
        // chaddr carries the sending server's MAC, which is how peers are told apart.
        EXPECT_EQ(0, std::memcmp(p + L::kChaddr, MacOf(0xAA000001).m_Mac, 6));
        EXPECT_EQ(pack->m_Endpoint.address().to_string() + ":" + std::to_string(pack->m_Endpoint.port()),
                  "255.255.255.255:67");
        const Reply r = ReadReply(pack);
        ASSERT_TRUE(r.wellFormed);
        // The type is option 53 value 5, a DHCPACK.
        EXPECT_EQ(r.Type(), 5);
        EXPECT_EQ(r.Text(253), std::string(1, '\0'));
        size_t macs = 0, optionBytes = 0;
        // ReadReply keeps one value per code: walk the 254 options here.
        for (size_t at = 246; p[at] == 254; at += 2 + p[at + 1])
        {
            EXPECT_EQ(p[at + 2], 0) << "state byte";
            const size_t count = (p[at + 1] - 1u) / 6;
            EXPECT_LE(count, 42u);
            for (size_t m = 0; m < count; ++m)
                seen.insert(MacAt(p + at + 3 + m * 6));
            macs += count;
            optionBytes += 2 + p[at + 1];
        }
        // The length is 249 plus the option bytes, which covers bytes up to 246 and three bytes
        // past the last option.
        EXPECT_EQ(pack->m_nLength, 249 + optionBytes);
        EXPECT_LE(pack->m_nLength, L::kPacketSize);
        macsPerPacket.push_back(macs);
    }
    // 500 MACs split 199, 199 and 102, and all 500 appear once across the three packets.
    EXPECT_EQ(macsPerPacket, (std::vector<size_t>{199, 199, 102}));
    EXPECT_EQ(seen.size(), 500u);
}

TEST_F(DHCPBalanceTest, PacketsCarryBootedThenOthersThenSuperUserAndNothingForNoComputer)
{
    ASSERT_TRUE(m_pServer->CreateClientStatePacket());
    EXPECT_TRUE(m_pServer->m_Own.m_Packets.empty()) << "a server that knows no computer sends none";
    m_pServer->m_Own.m_ClientStates = {{MacOf(5), 2}, {MacOf(6), 0}, {MacOf(7), 1}, {MacOf(8), 1}};
    m_pServer->CreateClientStatePacket();
    ASSERT_EQ(m_pServer->m_Own.m_Packets.size(), 1u);
    const uint8_t* p = m_pServer->m_Own.m_Packets.front()->m_Packet;
    // Two of the four computers are booted, so the load is 255 * 2 / 4 = 127.
    EXPECT_EQ(p[245], 127) << "load 255 * 2 / 4";
    // Booted MACs 7 and 8 come first (length 13 = 1 + 2 * 6), then MAC 6 with state 0, then MAC 5
    // with state 2, then the end option 255.
    const uint8_t expected[] = {254, 13, 1, 0x52, 0x54, 0, 0, 0, 7, 0x52, 0x54, 0, 0, 0, 8,
                                254, 7,  0, 0x52, 0x54, 0, 0, 0, 6, 254, 7, 2, 0x52, 0x54, 0, 0, 0, 5, 255, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(p + 246, p + 246 + sizeof(expected)),
              std::vector<uint8_t>(expected, expected + sizeof(expected)));
}

TEST(DHCPBalanceOption, ListOptionFillsTheRoomLeftWithWholeMacs)
{
    std::vector<CMac> macs;
    for (uint32_t n = 0; n < 50; ++n)
        macs.push_back(MacOf(n));
    uint8_t buffer[400] = {};
    struct Case
    {
        size_t room, start;
        int written;
        size_t position;
    } cases[] = {
        {8, 0, 0, 0},                // less than a header and one MAC
        {9, 0, 9, 1},                // exactly one
        {100, 0, 99, 16},            // r = 97: 96 bytes of MACs
        {300, 0, 255 + 3 + 36, 48},  // 42, then r = 42: 7 MACs... limited below
        {400, 45, 3 + 30, 50},       // the MACs left
        {400, 50, 0, 50},            // used up
    };
    // A whole first option holds 42 MACs in 3 + 252 = 255 bytes. The 45 bytes left fit a 3-byte
    // header and 7 MACs, so 300 bytes are written and the position ends at 42 + 7 = 49.
    cases[3].written = 255 + 3 + 7 * 6;
    cases[3].position = 49;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "room " << c.room << " from " << c.start);
        size_t position = c.start;
        // Option 254s are written from position with state 1 into the given room. Only whole MACs
        // are written, and position advances past each one.
        EXPECT_EQ(CTestDHCPserver::CreateClientListOption(macs, position, 1, buffer, buffer + c.room), c.written);
        EXPECT_EQ(position, c.position);
    }
}

TEST_F(DHCPBalanceTest, PeerTableFollowsItsGenerationsAndOnlyKnownMacs)
{
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}, {MacOf(2), 0}};
    // The peer reports MACs 1 and 3 booted, but this server knows only 1 and 2.
    auto first = PeerPackets({{MacOf(1), 1}, {MacOf(3), 1}}, 0xBB);
    Hear(first);
    ASSERT_EQ(m_pServer->m_PeersByMac.size(), 1u);
    auto peer = m_pServer->m_PeersByMac.begin()->second;
    EXPECT_EQ(peer->m_ClientStates, (std::map<CMac, int>{{MacOf(1), 1}})) << "MAC 3 is not ours";
    // Both of the peer's own computers are booted, so its load is 255 * 2 / 2.
    EXPECT_EQ(peer->m_nLoad, 255);
    EXPECT_NE(LogText().find("DHCP add a new load balance server, IP:10.77.0.2"), std::string::npos);

    // The same packet again is a repeat; a second sequence number adds to the table.
    auto second = first.front();
    auto again = m_pServer->NewPack();
    *again = *second;
    // The byte at 246 + 2 is the first list's state byte, changed here to 2.
    again->m_Packet[246 + 2] = 2;  // the list's state
    // The copy still carries sequence 1, so it is a repeat and is ignored.
    Hear({again});
    EXPECT_EQ(peer->m_ClientStates[MacOf(1)], 1) << "a repeated sequence number is ignored";
    StoreLE16(again->m_Packet + L::kSecs, 2);
    Hear({again});
    EXPECT_EQ(peer->m_ClientStates[MacOf(1)], 2);
    EXPECT_EQ(peer->PacketCount(), 2u);

    // The computer is added here: both stored packets are read again, in order.
    EXPECT_EQ(peer->m_ClientStates.count(MacOf(3)), 0u);
    // Code 4 adds MAC 3 here. The peer's two stored packets are read again in order, first state 1
    // and then 2, so MAC 3 ends at 2.
    m_pServer->OnChangeClientState(std::make_shared<CMac>(MacOf(3)), 4, nullptr);
    EXPECT_EQ(peer->m_ClientStates[MacOf(3)], 2);

    // A new generation replaces the whole table.
    g_Now += 10;
    Hear(PeerPackets({{MacOf(2), 2}}, 0xBB));
    EXPECT_EQ(peer->m_ClientStates, (std::map<CMac, int>{{MacOf(2), 2}}));
    EXPECT_EQ(peer->PacketCount(), 1u);
    // The peer's only computer is super-user, not booted, so its load is 0.
    EXPECT_EQ(peer->m_nLoad, 0);
}

TEST_F(DHCPBalanceTest, NewPeerClearsTheClientCacheAndOwnBroadcastsAreIgnored)
{
    RequestFields fields;
    // One request fills the client cache with one entry.
    m_pServer->Process(MakePack(*m_pServer, BuildRequest(fields)));
    ASSERT_EQ(m_pServer->m_ClientCache.size(), 1u);
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}};
    Hear(PeerPackets({{MacOf(1), 1}}, 0xCC, "10.77.0.1"));
    EXPECT_TRUE(m_pServer->m_PeersByIP.empty()) << "our own address";
    Hear(PeerPackets({{MacOf(1), 1}}, 0xCC, "10.77.0.3"));
    EXPECT_EQ(m_pServer->m_PeersByIP.size(), 1u);
    EXPECT_TRUE(m_pServer->m_ClientCache.empty()) << "replies are built again with the peer known";
    // Another sname, or op 1, is no state packet.
    auto foreign = PeerPackets({{MacOf(1), 1}}, 0xDD, "10.77.0.4");
    // Changing the first sname byte makes the packet no longer a state packet.
    foreign.front()->m_Packet[L::kSname] = 'x';
    Hear(foreign);
    EXPECT_EQ(m_pServer->m_PeersByIP.size(), 1u);
}

TEST_F(DHCPBalanceTest, HoldDecision)
{
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}, {MacOf(2), 1}, {MacOf(3), 0}};
    m_pServer->m_Own.m_nLoad = 10;
    EXPECT_EQ(Hold(1), 0) << "no peer known";
    Hear(PeerPackets({{MacOf(1), 1}, {MacOf(2), 1}, {MacOf(3), 0}}, 0xBB));
    auto peer = m_pServer->m_PeersByMac.begin()->second;
    peer->m_nLoad = 200;
    // The peer has MAC 1 booted while it is 0 here, so the reply waits 500 ms.
    EXPECT_EQ(Hold(1), 500) << "booted from the peer";
    EXPECT_EQ(Hold(2), 0) << "booted here too, and less loaded";
    EXPECT_EQ(Hold(3), 0) << "same state, less loaded";
    EXPECT_EQ(Hold(4), 0) << "not in the peer's table";
    m_pServer->m_Own.m_nLoad = 201;
    EXPECT_EQ(Hold(3), 500) << "same state, more loaded";
    m_pServer->m_Own.m_nLoad = 200;
    EXPECT_EQ(Hold(3), 0) << "equal loads: both answer";
    // Only the two replies answered with 500 were held.
    EXPECT_EQ(m_pServer->m_HeldReplies.size(), 2u);

    // 179999 ms after the peer was heard it still counts; at 180000 ms it no longer does.
    g_Now += 179999;
    EXPECT_EQ(Hold(1), 500);
    g_Now += 1;
    EXPECT_EQ(Hold(1), 0) << "a peer silent for 180 s is ignored";
    g_Now += 1000;
    EXPECT_EQ(Hold(1), 0);
}

TEST_F(DHCPBalanceTest, HeldRepliesLeaveOnTheFirstTickAtOrAfterTheirDueTime)
{
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}, {MacOf(2), 0}};
    Hear(PeerPackets({{MacOf(1), 1}, {MacOf(2), 1}}, 0xBB));
    // Due at T + 500; the second hold, made at T + 250, is due at T + 750.
    ASSERT_EQ(Hold(1), 500);
    g_Now += 250;
    ASSERT_EQ(Hold(2), 500);
    // At T + 499 nothing is due yet.
    g_Now += 249;
    m_pServer->OnDelaySend();
    EXPECT_EQ(m_pServer->m_HeldReplies.size(), 2u);
    g_Now += 1;
    m_pServer->OnDelaySend();
    EXPECT_EQ(m_pServer->m_HeldReplies.size(), 1u) << "the first is due";
    g_Now += 250;
    m_pServer->OnDelaySend();
    EXPECT_TRUE(m_pServer->m_HeldReplies.empty());
    // A due time left behind long ago (the clock far past it) still goes out.
    ASSERT_EQ(Hold(1), 500);
    // A clock 2^31 ms past the due time still counts as due.
    g_Now += 0x80000000u;
    m_pServer->OnDelaySend();
    EXPECT_TRUE(m_pServer->m_HeldReplies.empty());
}

TEST_F(DHCPBalanceTest, ARepeatedRequestReplacesItsHeldReplyAndKeepsItsDueTime)
{
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}, {MacOf(2), 0}};
    Hear(PeerPackets({{MacOf(1), 1}, {MacOf(2), 1}}, 0xBB));
    const uint32_t first = g_Now;
    // Twenty requests arrive 20 ms apart, each with a new xid, over 400 ms in all.
    for (uint32_t xid = 1; xid <= 20; ++xid)
    {
        ASSERT_EQ(Hold(1, CTestDHCPserver::kOffer, xid), 500);
        g_Now += 20;
    }
    ASSERT_EQ(m_pServer->m_HeldReplies.size(), 1u) << "one per MAC and kind";
    const auto& held = m_pServer->m_HeldReplies.front();
    // The xid is read most significant byte first here.
    EXPECT_EQ(LoadBE32(held.m_pPack->m_Packet + L::kXid), 20u) << "the newest request's reply";
    EXPECT_EQ(held.m_nDue, first + 500) << "repeats do not put it off";
    // Another kind of the same client, and another client, wait beside it.
    Hold(1, CTestDHCPserver::kBootp);
    Hold(1, CTestDHCPserver::kIpxeOffer);
    Hold(2);
    EXPECT_EQ(m_pServer->m_HeldReplies.size(), 4u);
}

TEST_F(DHCPBalanceTest, PeerTablesAreBoundedAndDropsAreLoggedSparingly)
{
    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}};
    const size_t cap = CDHCPserver::kMaxPeers;
    // There are six more peers than the cap, each with its own address and MAC.
    for (uint32_t n = 0; n < cap + 6; ++n)
    {
        const std::string from = "10.77.1." + std::to_string(n + 1);
        Hear(PeerPackets({{MacOf(1), 1}}, 0xB000 + n, from.c_str()));
    }
    EXPECT_EQ(m_pServer->m_PeersByMac.size(), cap);
    EXPECT_EQ(m_pServer->m_PeersByIP.size(), cap);
    auto drops = [this] { return CountOf(LogText(), "client state packet dropped"); };
    EXPECT_EQ(drops(), 1) << "six drops, one entry";

    // One known peer sending ever new packets of one generation.
    g_Now += CDHCPserver::kDropLogGapMs + 1;
    auto packets = PeerPackets({{MacOf(1), 1}}, 0xB000, "10.77.1.1");
    Hear(packets);  // a new generation: the peer's table starts again
    auto peer = m_pServer->m_PeersByMac.at(MacOf(0xB000));
    ASSERT_EQ(peer->PacketCount(), 1u);
    // Sequences 2 to 99 add up to 98 new packets; the table stops at kMaxPeerPackets and the rest
    // are dropped.
    for (uint16_t sequence = 2; sequence < 100; ++sequence)
    {
        auto more = m_pServer->NewPack();
        *more = *packets.front();
        StoreLE16(more->m_Packet + L::kSecs, sequence);
        Hear({more});
    }
    EXPECT_EQ(peer->PacketCount(), CDHCPserver::kMaxPeerPackets);
    EXPECT_EQ(drops(), 2);
    EXPECT_NE(LogText().find("too many packets in one generation, times:"), std::string::npos);
}

TEST_F(DHCPBalanceTest, ListModeTakesUsablePeerAddressesOnlyAndHearsOnlyThem)
{
    m_Param.m_nAutoLoadBalance = 0;
    m_Param.m_sMutilServerIP = L"10.0.0.2;127.0.0.1;;10.0.0.3;10.77.0.1;255.255.255.255;bad;0.0.0.0";
    m_pServer->Configure(m_Param);
    std::vector<uint32_t> peers;
    for (const auto& [address, record] : m_pServer->m_PeersByIP)
    {
        peers.push_back(address);
        EXPECT_FALSE(record) << "empty until heard";
    }
    EXPECT_EQ(peers, (std::vector<uint32_t>{Ip("10.0.0.2"), Ip("10.0.0.3")}));

    m_pServer->m_Own.m_ClientStates = {{MacOf(1), 0}};
    const std::string before = LogText();
    Hear(PeerPackets({{MacOf(1), 1}}, 0xBB, "10.0.0.9"));
    EXPECT_TRUE(m_pServer->m_PeersByMac.empty()) << "an unlisted sender";
    Hear(PeerPackets({{MacOf(1), 1}}, 0xBB, "10.0.0.3"));
    EXPECT_EQ(m_pServer->m_PeersByMac.size(), 1u);
    EXPECT_TRUE(m_pServer->m_PeersByIP[Ip("10.0.0.3")]);
    EXPECT_EQ(LogText(), before) << "a listed peer is not new";
    // Once heard, the listed peer has MAC 1 booted while it is 0 here, so the reply is held.
    EXPECT_EQ(Hold(1), 500);

    // Only this server's own address and loopback are listed, so no peer is left and list mode
    // does not start.
    m_Param.m_sMutilServerIP = L"10.77.0.1;127.0.0.1";
    m_pServer->Configure(m_Param);
    EXPECT_FALSE(m_pServer->InitMutilServer()) << "only our own address: no peer mode";
    EXPECT_FALSE(m_pServer->OnChangeClientState(std::make_shared<CMac>(MacOf(1)), 1, nullptr));
}
}  // namespace
