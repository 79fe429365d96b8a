// IPv4 text, validity tests, endpoints, loopback sockets and MAC values.
// TEST_BOTH_LOCALES: the wide overloads go through the locale conversion.
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <unistd.h>

using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

// Parses test text with Boost's throwing make_address_v4 and returns the address as a 32-bit
// number in host order, as the integer overloads expect. Only valid literals are passed here.
uint32_t Ip(const char* text)
{
    return boost::asio::ip::make_address_v4(text).to_uint();
}

// Widens the six MAC bytes to ints so a failed comparison prints numbers rather than characters.
std::vector<int> Bytes(const CMac& mac)
{
    return std::vector<int>(mac.m_Mac, mac.m_Mac + 6);
}

// A connected loopback pair.
struct LoopbackPair {
    // The io_context is declared first: members are built in declaration order, so it exists
    // before the acceptor and sockets that take it and is destroyed after them.
    boost::asio::io_context io;
    // Port 0 lets the system choose a free loopback port, which tests read back through
    // local_endpoint.
    tcp::acceptor acceptor{io, tcp::endpoint(address_v4::loopback(), 0)};
    tcp::socket client{io};
    tcp::socket server{io};

    LoopbackPair()
    {
        // The blocking connect completes against the listening socket's backlog before accept is
        // called, so doing both on one thread does not hang.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
};

}  // namespace

TEST(Ipv4Text, OnlyStrictDottedDecimalIsAccepted)
{
    // Each bad string fails differently: an octet out of range, too few or too many parts,
    // surrounding spaces, a leading zero, hex, a port suffix or an empty part.
    const char* bad[] = {"192.168.1.300", "1.2.3", " 1.2.3.4", "1.2.3.4 ", "01.2.3.4", "", "1.2.3.4.5",
                         "a.b.c.d", "1.2.3.4:80", "0x7f.0.0.1", "256.0.0.0", "1..2.3"};
    for (const char* text : bad) {
        EXPECT_EQ(string2ip(std::string(text)).to_uint(), 0u) << text;
        EXPECT_EQ(string2ip(text).to_uint(), 0u) << text;
        EXPECT_EQ(string2ip(s2ws(text)).to_uint(), 0u) << text;
        EXPECT_FALSE(IsIPString(std::string(text))) << text;
        EXPECT_FALSE(IsIPString(text)) << text;
        EXPECT_FALSE(IsIPString(s2ws(text))) << text;
        EXPECT_FALSE(IsIPString(s2ws(text).c_str())) << text;
    }
    // A terminator inside the string object must not cut the text short.
    EXPECT_FALSE(IsIPString(std::string("1.2.3.4\0junk", 12)));
    EXPECT_EQ(string2ip(std::string("1.2.3.4\0junk", 12)).to_uint(), 0u);

    EXPECT_EQ(string2ip(std::string("192.168.1.10")).to_uint(), 0xC0A8010Au);
    EXPECT_EQ(string2ip(L"255.255.255.255").to_uint(), 0xFFFFFFFFu);
    EXPECT_TRUE(IsIPString("0.0.0.0"));
    EXPECT_TRUE(IsIPString(L"10.0.0.1"));
    EXPECT_FALSE(IsIPString(L"10.0.0.\u00B9"));  // superscript one is not a digit
    EXPECT_EQ(ip2string(address_v4(0xC0A8010A)), "192.168.1.10");
    EXPECT_EQ(ip2wstring(address_v4(0x0A000001)), L"10.0.0.1");
}

TEST(Ipv4Validity, OnlyLinkLocalCountsAsPrivate)
{
    for (const char* text : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "169.254.7.9", "169.254.0.0"})
        EXPECT_FALSE(IsValidIP(Ip(text))) << text;
    for (const char* text : {"127.0.0.2", "10.0.0.1", "192.168.1.1", "172.16.0.1", "169.253.255.255"})
        EXPECT_TRUE(IsValidIP(Ip(text))) << text;
    EXPECT_FALSE(IsValidIP(address_v4::loopback()));
    EXPECT_TRUE(IsValidIP(address_v4(Ip("8.8.8.8"))));

    // Private here means link-local only: the RFC 1918 ranges and 169.255.x.x count as not
    // private.
    EXPECT_TRUE(IsPrivateIP(Ip("169.254.1.2")));
    EXPECT_TRUE(IsPrivateIP(Ip("169.254.255.255")));
    for (const char* text : {"10.0.0.1", "172.16.0.1", "192.168.0.1", "169.255.0.1"})
        EXPECT_FALSE(IsPrivateIP(Ip(text))) << text;
}

TEST(EndpointText, ValidationAndParsing)
{
    // The port may be missing or empty, but it must be digits only and appear once, after an IPv4
    // literal. Host names are refused.
    EXPECT_TRUE(IsEndpointString("10.0.0.1"));
    EXPECT_TRUE(IsEndpointString("10.0.0.1:"));
    EXPECT_TRUE(IsEndpointString("10.0.0.1:3260"));
    EXPECT_FALSE(IsEndpointString("10.0.0.1:80a"));
    EXPECT_FALSE(IsEndpointString("server:80"));
    EXPECT_FALSE(IsEndpointString("10.0.0.1:80:90"));
    EXPECT_FALSE(IsEndpointString(""));

    struct Case {
        const char* text;
        const char* address;
        unsigned short port;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1", 5900},     {"10.0.0.1:0x1F90", "10.0.0.1", 8080},
        {"10.0.0.1:010", "10.0.0.1", 10},   {"10.0.0.1:70000", "10.0.0.1", 4464},
        {"10.0.0.1:", "10.0.0.1", 0},       {"bad:99", "0.0.0.0", 99},
        {"10.0.0.1:0x", "10.0.0.1", 0},     {"10.0.0.1:http", "10.0.0.1", 0},
        {"", "0.0.0.0", 5900},
    };
    for (const Case& c : cases) {
        const tcp::endpoint endpoint = string2endpoint(c.text, 5900);
        EXPECT_EQ(endpoint.address().to_string(), c.address) << c.text;
        EXPECT_EQ(endpoint.port(), c.port) << c.text;
    }
}

TEST(EndpointText, FormatsIpv4Only)
{
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(address_v4(Ip("10.0.0.1")), 3260)), "10.0.0.1:3260");
    EXPECT_EQ(FormatEndpoint(udp::endpoint(address_v4(Ip("192.168.1.10")), 3266)), "192.168.1.10:3266");
    EXPECT_EQ(FormatEndpointW(tcp::endpoint(address_v4(Ip("192.168.1.10")), 65535)), L"192.168.1.10:65535");
    EXPECT_EQ(FormatEndpointW(udp::endpoint(address_v4::any(), 0)), L"0.0.0.0:0");
    // An IPv6 address formats as an empty string in every overload.
    const auto v6 = boost::asio::ip::make_address("::1");
    EXPECT_EQ(FormatEndpoint(tcp::endpoint(v6, 80)), "");
    EXPECT_EQ(FormatEndpoint(udp::endpoint(v6, 80)), "");
    EXPECT_EQ(FormatEndpointW(tcp::endpoint(v6, 80)), L"");
}

TEST(SocketEndpoints, LocalAndRemoteOfAConnectedPair)
{
    LoopbackPair pair;
    const unsigned short port = pair.acceptor.local_endpoint().port();
    // The flag picks the side: true gives the local endpoint and false the remote one, so both
    // calls name the acceptor's port.
    EXPECT_EQ(GetSocketEndpoint(pair.client, false), tcp::endpoint(address_v4::loopback(), port));
    EXPECT_EQ(GetSocketEndpoint(pair.server, true), tcp::endpoint(address_v4::loopback(), port));
    tcp::endpoint peer;
    // The out-parameter form reports success, and the server's peer is the client's local
    // endpoint.
    EXPECT_TRUE(GetSocketEndpoint(pair.server, peer, false));
    EXPECT_EQ(peer, GetSocketEndpoint(pair.client, true));
    EXPECT_EQ(FormatEndpoint(GetSocketEndpoint(pair.client, false)), "127.0.0.1:" + std::to_string(port));
}

TEST(SocketEndpoints, FailuresGiveAnyAddressPortZero)
{
    boost::asio::io_context io;
    tcp::socket closed(io);
    tcp::endpoint endpoint(address_v4::loopback(), 1234);
    EXPECT_FALSE(GetSocketEndpoint(closed, endpoint, true));
    EXPECT_EQ(endpoint, tcp::endpoint(address_v4::any(), 0));
    EXPECT_EQ(GetSocketEndpoint(closed, false), tcp::endpoint(address_v4::any(), 0));

    // A bound UDP socket has a local endpoint with a system-chosen port, but no remote one until
    // it is connected.
    udp::socket udpSocket(io, udp::endpoint(address_v4::loopback(), 0));
    udp::endpoint local;
    EXPECT_TRUE(GetSocketEndpoint(udpSocket, local, true));
    EXPECT_EQ(local.address(), address_v4::loopback());
    EXPECT_NE(local.port(), 0);
    udp::endpoint remote(address_v4::loopback(), 99);
    EXPECT_FALSE(GetSocketEndpoint(udpSocket, remote, false));  // not connected
    EXPECT_EQ(remote, udp::endpoint(address_v4::any(), 0));
    EXPECT_EQ(GetSocketEndpoint(udpSocket, false), udp::endpoint(address_v4::any(), 0));
}

TEST(CloseSocketSafe, AbortsPendingReadsAndRefusesClosedSockets)
{
    LoopbackPair pair;
    char byte;
    bool done = false;
    boost::system::error_code result;
    pair.server.async_read_some(boost::asio::buffer(&byte, 1), [&](const boost::system::error_code& ec, size_t) {
        done = true;
        result = ec;
    });
    EXPECT_TRUE(CloseSocketSafe(pair.server));
    EXPECT_FALSE(pair.server.is_open());
    // The handler runs only inside run_for, and the five seconds bound the wait if it never
    // arrives.
    pair.io.run_for(std::chrono::seconds(5));
    EXPECT_TRUE(done);
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
    // Closing a socket that is already closed is refused with false.
    EXPECT_FALSE(CloseSocketSafe(pair.server));

    // The peer sees the close as an orderly end of stream.
    boost::system::error_code peerResult;
    // The error_code overload reports end of stream instead of throwing it.
    pair.client.read_some(boost::asio::buffer(&byte, 1), peerResult);
    EXPECT_EQ(peerResult, boost::asio::error::eof);
}

TEST(ConsumeBuffers, LeavesExactlyTheBytesAStepDidNotMove)
{
    char bytes[40];
    // leftOffsets and leftSizes give the buffers that must remain after moved bytes are consumed.
    // ConsumeBuffers returns true only while any remain.
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
        size_t moved;
        std::vector<size_t> leftOffsets;  // into `bytes`, one per buffer left
        std::vector<size_t> leftSizes;
    } cases[] = {
        {"nothing moved", {10, 20}, 0, {0, 10}, {10, 20}},
        {"inside the first", {10, 20}, 4, {4, 10}, {6, 20}},
        {"the first exactly", {10, 20}, 10, {10}, {20}},
        {"into the second", {10, 20}, 13, {13}, {17}},
        {"everything", {10, 20}, 30, {}, {}},
        {"empty buffers skipped and dropped at the end", {0, 10, 0, 5, 0}, 12, {12}, {3}},
        {"only empty buffers left", {10, 0, 0}, 10, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<boost::asio::mutable_buffer> buffers;
        size_t at = 0;
        for (size_t size : c.sizes) {
            // Buffers are laid end to end in bytes, so each offset is the sum of the earlier
            // sizes.
            buffers.emplace_back(bytes + at, size);
            at += size;
        }
        // Trace of the empty-buffers case: the leading empty buffer is skipped, 10 bytes use up
        // the second, the empty third is skipped, and 2 bytes go into the fourth, leaving offset
        // 12 with 3 bytes. The trailing empty buffer is dropped.
        EXPECT_EQ(ConsumeBuffers(buffers, c.moved), !c.leftSizes.empty());
        ASSERT_EQ(buffers.size(), c.leftSizes.size());
        for (size_t i = 0; i < buffers.size(); ++i) {
            EXPECT_EQ(static_cast<char*>(buffers[i].data()), bytes + c.leftOffsets[i]) << i;
            EXPECT_EQ(buffers[i].size(), c.leftSizes[i]) << i;
        }
    }
}

TEST(PrepareStep, TakesTheFirstBytesUpToOneStep)
{
    // Static storage holds the largest layout, a single buffer of two steps.
    static char bytes[3 * kSocketStepBytes];
    struct Case {
        const char* what;
        std::vector<size_t> sizes;
        std::vector<size_t> stepSizes;
    } cases[] = {
        {"nothing", {}, {}},
        {"less than a step", {10, 20}, {10, 20}},
        {"exactly a step", {kSocketStepBytes}, {kSocketStepBytes}},
        {"a buffer cut at the step's end", {40000, 40000, 5}, {40000, kSocketStepBytes - 40000}},
        {"one buffer larger than a step", {2 * kSocketStepBytes}, {kSocketStepBytes}},
    };
    std::vector<boost::asio::mutable_buffer> step{boost::asio::buffer(bytes, 1)};  // replaced, not appended to
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<boost::asio::mutable_buffer> buffers;
        size_t at = 0;
        for (size_t size : c.sizes) {
            buffers.emplace_back(bytes + at, size);
            at += size;
        }
        // Leading buffers are taken until their sizes reach one step, and the one crossing the
        // boundary is shortened. With {40000, 40000, 5}, the second buffer is cut to what the step
        // has left and the 5-byte buffer is left out.
        PrepareStep(buffers, step);
        ASSERT_EQ(step.size(), c.stepSizes.size());
        for (size_t i = 0; i < step.size(); ++i) {
            // Step entries point at the source memory; only their sizes are cut.
            EXPECT_EQ(step[i].data(), buffers[i].data()) << i;
            EXPECT_EQ(step[i].size(), c.stepSizes[i]) << i;
        }
    }
}

TEST(MacValue, AssignmentFromText)
{
    const std::vector<int> expected = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    // Hex digits of either case are accepted, separated by colons, by nothing, or by a mix of
    // dashes and colons.
    for (const wchar_t* text : {L"00:1a:2B:3c:4D:5e", L"001A2B3C4D5E", L"00-1A:2B-3C:4D-5E"}) {
        CMac mac{};
        mac = std::wstring(text);
        EXPECT_EQ(Bytes(mac), expected) << ws2s(text);
    }

    CMac previous{};
    previous = std::wstring(L"AA:BB:CC:DD:EE:FF");
    // Bad characters sit late in the text so earlier pairs were already read.
    for (const wchar_t* text : {L"00:1A:2B:3C:4D:5G", L"00.1A.2B.3C.4D.5E", L"00:1A:2B:3C:4D", L"001A2B3C4D5",
                                L"00:1A:2B:3C:4D:5E:", L"001A2B3C4DXE", L"00:1A:2B:3C:4D_5E", L" 0:1A:2B:3C:4D:5E"}) {
        // A trailing separator, five pairs, eleven digits or a leading space must each leave the
        // whole value as it was.
        CMac mac = previous;
        mac = std::wstring(text);
        EXPECT_EQ(mac, previous) << ws2s(text);
    }

    CMac mac = previous;
    // Empty text is the exception: it clears the value to all zeros instead of being refused.
    mac = std::wstring();
    EXPECT_EQ(Bytes(mac), std::vector<int>(6, 0));
    EXPECT_EQ(mac, CMac{});
}

TEST(MacValue, OrderIsBytewiseUnsignedFirstByteFirst)
{
    CMac a{}, b{}, c{};
    a = std::wstring(L"00:00:00:00:00:FF");
    b = std::wstring(L"00:00:00:00:01:00");
    c = std::wstring(L"80:00:00:00:00:00");
    EXPECT_TRUE(a < b);
    EXPECT_FALSE(b < a);
    EXPECT_TRUE(b < c);  // 0x80 is above 0x00, not negative
    EXPECT_FALSE(a < a);
    EXPECT_NE(a, b);

    // std::map orders by operator<, so iteration yields a, b, c whatever the insertion order.
    std::map<CMac, int> states;
    states[c] = 3;
    states[a] = 1;
    states[b] = 2;
    std::vector<int> order;
    for (const auto& [mac, state] : states)
        order.push_back(state);
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MacValue, FormatMacTrimsUppercasesAndUsesDashes)
{
    // Spaces, tab and newline are trimmed and letters uppercased. The byte count is not checked,
    // so two bytes format too.
    EXPECT_EQ(FormatMac(std::wstring(L"  00:1a:2b:3c:4d:5e\t\n")), L"00-1A-2B-3C-4D-5E");
    EXPECT_EQ(FormatMac(L"ab:cd"), L"AB-CD");
    EXPECT_EQ(FormatMac(L"   "), L"");
}

TEST(HostNames, LocalNameAndReverseLookup)
{
    char name[1024] = {};
    // The last byte stays zero so the name is terminated even when gethostname truncates it.
    ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(GetLocalHostName(), name);
    EXPECT_EQ(GetLocalHostNameW(), s2ws(name));

    // The system resolver is the peer: getent's first name for 127.0.0.1.
    std::string expected;
    {
        // The first line: the address, then its first name.
        std::istringstream fields(Shell("getent hosts 127.0.0.1"));
        std::string address;
        fields >> address >> expected;
    }
    std::wstring found = L"unchanged";
    // With no getent answer the lookup must fail and leave the out-parameter untouched. Otherwise
    // the wide result must equal getent's first name converted from UTF-8.
    if (expected.empty()) {
        EXPECT_FALSE(GetRemoteHostName(Ip("127.0.0.1"), found));
        EXPECT_EQ(found, L"unchanged");
    } else {
        EXPECT_TRUE(GetRemoteHostName(Ip("127.0.0.1"), found));
        EXPECT_EQ(found, utf82ws(expected));
    }
}

TEST(RemoteMac, ReadsTheArpTable)
{
    CMac mac{};
    mac = std::wstring(L"11:22:33:44:55:66");
    // TEST-NET-3: never in the table; the MAC is zeroed even on failure.
    EXPECT_FALSE(GetRemoteMac(Ip("203.0.113.250"), mac));
    EXPECT_EQ(mac, CMac{});

    // Reads the kernel's ARP table. Its first line is a column header.
    std::ifstream arp("/proc/net/arp");
    std::string header, line;
    std::getline(arp, header);
    while (std::getline(arp, line)) {
        std::istringstream fields(line);
        std::string ip, type, flags, hw;
        // The columns are IP address, hardware type, flags and then the hardware address.
        fields >> ip >> type >> flags >> hw;
        CMac expected{};
        expected = s2ws(hw);
        // Entries whose hardware address parses to the zero value are skipped, because a zero
        // result cannot show that a lookup succeeded.
        if (expected == CMac{})
            continue;
        CMac got{};
        EXPECT_TRUE(GetRemoteMac(Ip(ip.c_str()), got)) << line;
        EXPECT_EQ(got, expected) << line;
        // Only the first usable entry is checked. If there is none, only the test of the address
        // that is never in the table runs.
        break;
    }
}
