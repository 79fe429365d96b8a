// The relay's request targets and its gates: a WebSocket upgrade without a
// live relay cookie, from a foreign origin, or to an address that is no
// known computer is closed without any reply.
#include <thread>

#include <boost/asio/write.hpp>

#include "OrvaneDiskAPI/web/WebSocketConnect.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

using namespace std::chrono_literals;

TEST(WebRelayTarget, Table)
{
    const struct
    {
        const char* target;
        bool ok;
        const char* endpoint;
    } cases[] = {
        {"/websockify/192.168.1.20", true, "192.168.1.20:5900"},
        {"/websockify/192.168.1.20:5901", true, "192.168.1.20:5901"},
        {"/websockify/192.168.1.20:", true, "192.168.1.20:0"},
        {"/websockify/192.168.1.20:70000", true, "192.168.1.20:4464"},
        {"/websockify/", false, ""},
        {"/WebSockify/192.168.1.20", false, ""},
        {"/websockify/client-pc", false, ""},
        {"/websockify/192.168.1.20:59a", false, ""},
        {"/websockify/192.168.1.20?x=1", false, ""},
        {"/websockify/192.168.1.20:5900?x", false, ""},
        {"/websockify/%31.2.3.4", false, ""},
        {"/websockify/1.2.3.4:0x10", false, ""},
    };
    for (const auto& c : cases)
    {
        CWebConnect::Request req;
        req.target(c.target);
        boost::asio::ip::tcp::endpoint endpoint;
        ASSERT_EQ(CWebSocketConnect::IsWebsockify(req, endpoint, 5900), c.ok) << c.target;
        if (c.ok)
            EXPECT_EQ(endpoint.address().to_string() + ":" + std::to_string(endpoint.port()), c.endpoint) << c.target;
    }
}

class WebRelayTest : public WebServerTest
{
protected:
    // An upgrade with these extra header lines; true when the server closed
    // without writing a byte.
    bool ClosedSilently(const std::string& target, const std::string& headers)
    {
        CRawClient client(m_nHttp);
        client.SendAll("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(m_nHttp) +
                       "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
                       headers + "\r\n");
        std::string out;
        return client.ReadUntilClosed(out, 5s) && out.empty();
    }
};

TEST_F(WebRelayTest, RefusedUpgradesCloseWithoutReply)
{
    StartWeb();
    Attach(MakeCore(L""));
    const std::string token = Jq(Api("login", "{\"para1\":{\"password\":\"\"}}"), ".rows.token");
    ASSERT_EQ(token.size(), 42u);
    const std::string own = "Origin: http://127.0.0.1:" + std::to_string(m_nHttp) + "\r\n";
    const std::string cookie = "Cookie: a=b; orvane_relay=" + token + "\r\n";
    // No cookie; a dead cookie; a foreign origin; no origin; then every gate
    // but the last passed: 127.0.0.9 is no computer of this server.
    EXPECT_TRUE(ClosedSilently("/websockify/127.0.0.9:5900", own));
    EXPECT_TRUE(ClosedSilently("/websockify/127.0.0.9:5900", own + "Cookie: orvane_relay=" + std::string(32, 'a') + "1\r\n"));
    EXPECT_TRUE(ClosedSilently("/websockify/127.0.0.9:5900", "Origin: http://evil.example\r\n" + cookie));
    EXPECT_TRUE(ClosedSilently("/websockify/127.0.0.9:5900", cookie));
    EXPECT_TRUE(ClosedSilently("/websockify/127.0.0.9:5900", own + cookie));
    EXPECT_TRUE(ClosedSilently("/websockify/not-an-address", own + cookie));
    EXPECT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() == 0; }));
    EXPECT_EQ(m_pWeb->Layer()->RelayCount(), 0u);
}

// A browser (python3-websockets) through the relay to a TCP sink standing
// in for a client's VNC server: bytes arrive intact both ways and one
// 65,536-byte read comes back as one message.
TEST_F(WebRelayTest, BytesReachTheSinkAndBack)
{
    if (::Run("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    StartWeb();
    const std::shared_ptr<CiSCSIServer> core = MakeCore(L"");
    // 127.0.0.1 becomes a known computer of the core.
    ASSERT_EQ(core->m_ConnectManager.MountDisk(1, 0x7F000001), 1);
    Attach(core);
    const std::string token = Jq(Api("login", "{\"para1\":{\"password\":\"\"}}"), ".rows.token");

    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor sink(io, {boost::asio::ip::address_v4::loopback(), 0});
    const uint16_t sinkPort = sink.local_endpoint().port();
    std::string received;
    std::thread vnc([&] {
        boost::asio::ip::tcp::socket s(io);
        // Bounded: a relay that never connects fails the test, not hangs it.
        pollfd p{sink.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        sink.accept(s);
        timeval tv{10, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        const std::string block(65536, 'v');
        boost::asio::write(s, boost::asio::buffer(block));
        char buffer[65536];
        boost::system::error_code ec;
        while (received.size() < 100000)
        {
            const size_t n = s.read_some(boost::asio::buffer(buffer), ec);
            if (ec)
                break;
            received.append(buffer, n);
        }
    });
    const std::string script = (m_Dir.path() / "ws.py").string();
    WriteText(script,
              "import asyncio, sys, websockets\n"
              "async def main():\n"
              "    async with websockets.connect(sys.argv[1], extra_headers={'Cookie': 'orvane_relay=' + sys.argv[2]},\n"
              "                                  origin=sys.argv[3], max_size=None) as ws:\n"
              "        first = await asyncio.wait_for(ws.recv(), 10)\n"
              "        await ws.send(bytes((i % 251 for i in range(100000))))\n"
              "        print(len(first), first == b'v' * 65536)\n"
              "asyncio.run(main())\n");
    const std::string out = Shell("timeout 20 /usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(m_nHttp) +
                                  "/websockify/127.0.0.1:" + std::to_string(sinkPort) + " " + token +
                                  " http://127.0.0.1:" + std::to_string(m_nHttp) + " 2>&1");
    vnc.join();
    EXPECT_EQ(Trim(out), "65536 True") << out;
    std::string expected;
    for (int i = 0; i < 100000; ++i)
        expected += static_cast<char>(i % 251);
    EXPECT_TRUE(received == expected) << received.size();
}

namespace
{
// A TCP sink standing in for a client's VNC server: accepts one relay,
// sends `greeting`, keeps what arrives until the relay closes. Every wait is
// bounded, so a relay that never comes fails the test instead of hanging it.
class CVncSink
{
public:
    explicit CVncSink(std::string greeting)
        : m_Acceptor(m_io, {boost::asio::ip::address_v4::loopback(), 0}),
          m_Thread([this, greeting = std::move(greeting)] { Run(greeting); })
    {
    }
    ~CVncSink() { Join(); }
    uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }
    void Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    // Read after Join.
    bool m_bAccepted = false;
    bool m_bClosed = false;
    std::string m_Received;

private:
    void Run(const std::string& greeting)
    {
        pollfd p{m_Acceptor.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        boost::asio::ip::tcp::socket s(m_io);
        m_Acceptor.accept(s);
        m_bAccepted = true;
        timeval tv{20, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        boost::system::error_code ec;
        boost::asio::write(s, boost::asio::buffer(greeting), ec);
        char buffer[4096];
        while (!ec)
        {
            const size_t n = s.read_some(boost::asio::buffer(buffer), ec);
            m_Received.append(buffer, n);
        }
        m_bClosed = ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::thread m_Thread;
};
}  // namespace

class WebRelayTickTest : public WebRelayTest
{
protected:
    // A web server whose relays tick every `tick`, a core that knows
    // 127.0.0.1 as a computer, and a relay login.
    void StartRelays(std::chrono::milliseconds tick)
    {
        WebServerSetup setup = WebSetup();
        setup.relayTick = tick;
        StartWeb(setup);
        const std::shared_ptr<CiSCSIServer> core = MakeCore(L"");
        ASSERT_EQ(core->m_ConnectManager.MountDisk(1, 0x7F000001), 1);
        Attach(core);
        m_Token = Jq(Api("login", "{\"para1\":{\"password\":\"\"}}"), ".rows.token");
        ASSERT_EQ(m_Token.size(), 42u);
    }
    std::string Upgrade(const std::string& target) const
    {
        const std::string host = "127.0.0.1:" + std::to_string(m_nHttp);
        return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
               "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: orvane_relay=" +
               m_Token + "\r\n\r\n";
    }
    // A browser that sends nothing after the upgrade and reads what comes
    // until the server closes; false when the upgrade failed or no close came.
    bool SilentBrowser(uint16_t sinkPort, std::chrono::seconds limit, std::string& after)
    {
        CRawClient browser(m_nHttp);
        if (!browser.SendAll(Upgrade("/websockify/127.0.0.1:" + std::to_string(sinkPort))))
            return false;
        std::string out;
        if (!browser.ReadUntil(out, "\r\n\r\n", 1, 10s) || out.compare(0, 12, "HTTP/1.1 101") != 0)
            return false;
        after = out.substr(out.find("\r\n\r\n") + 4);
        return browser.ReadUntilClosed(after, limit);
    }
    std::string m_Token;
};

// The browser gets one empty ping at the first tick; with no answer by the
// next tick the relay closes both sides and leaves the list.
TEST_F(WebRelayTickTest, SilentBrowserIsPingedThenClosed)
{
    // Ticks long enough that a loaded machine still answers within one.
    StartRelays(2s);
    CVncSink sink("");
    std::string after;
    ASSERT_TRUE(SilentBrowser(sink.Port(), 40s, after));
    EXPECT_EQ(after, std::string("\x89\x00", 2));
    sink.Join();
    EXPECT_TRUE(sink.m_bAccepted);
    EXPECT_TRUE(sink.m_bClosed);
    EXPECT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->RelayCount() == 0; }));
}

// A browser that answers pings (python3-websockets does) outlives many ticks
// while it sends nothing, and its late message still reaches the sink.
TEST_F(WebRelayTickTest, BrowserAnsweringPingsStaysOpen)
{
    if (::Run("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    StartRelays(1s);
    CVncSink sink("");
    const std::string script = (m_Dir.path() / "late.py").string();
    WriteText(script,
              "import asyncio, sys, websockets\n"
              "async def main():\n"
              "    async with websockets.connect(sys.argv[1], extra_headers={'Cookie': 'orvane_relay=' + sys.argv[2]},\n"
              "                                  origin=sys.argv[3], ping_interval=None) as ws:\n"
              "        await asyncio.sleep(6)\n"
              "        await ws.send(b'late')\n"
              "        print('sent')\n"
              "asyncio.run(main())\n");
    const std::string out = Shell("timeout 60 /usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(m_nHttp) +
                                  "/websockify/127.0.0.1:" + std::to_string(sink.Port()) + " " + m_Token +
                                  " http://127.0.0.1:" + std::to_string(m_nHttp) + " 2>&1");
    sink.Join();
    EXPECT_EQ(Trim(out), "sent") << out;
    EXPECT_EQ(sink.m_Received, "late");
    EXPECT_TRUE(sink.m_bClosed);
}

// The real tick; set ORVANE_SLOW_TESTS=1 to run it.
TEST_F(WebRelayTickTest, SlowSilentBrowserClosedAfterFifteenToThirtySeconds)
{
    if (!std::getenv("ORVANE_SLOW_TESTS"))
        GTEST_SKIP() << "slow: set ORVANE_SLOW_TESTS=1";
    StartRelays(15s);
    CVncSink sink("");
    const auto start = std::chrono::steady_clock::now();
    std::string after;
    ASSERT_TRUE(SilentBrowser(sink.Port(), 40s, after));
    const auto waited = std::chrono::steady_clock::now() - start;
    // Quiet from the start: pinged at the first tick, closed at the second;
    // the upper bound leaves a busy machine's timer some slack.
    EXPECT_GE(waited, 15s);
    EXPECT_LE(waited, 35s);
}

// The reverse listener keeps only connections from known computers: a VNC
// server from 127.0.0.1 waits there, one from 127.0.0.2 is closed without a
// byte. The next relay to 127.0.0.1 adopts the waiting server instead of
// dialling (nothing listens on the port its target names) and the bytes
// flow both ways.
TEST_F(WebRelayTickTest, ReverseListenerAdoptsOnlyKnownComputers)
{
    if (::Run("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-websockets is not installed";
    StartRelays(15s);
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->VncPort() != 0; }));
    const std::string script = (m_Dir.path() / "reverse.py").string();
    // Accepts are handed over one at a time, so once the foreign peer that
    // came second is closed, the known one has been dealt with.
    WriteText(script,
              "import asyncio, socket, sys, websockets\n"
              "def peer(source):\n"
              "    s = socket.socket(); s.settimeout(10); s.bind((source, 0))\n"
              "    s.connect(('127.0.0.1', int(sys.argv[4]))); return s\n"
              "async def main():\n"
              "    known = peer('127.0.0.1'); known.sendall(b'RFB 003.008\\n')\n"
              "    foreign = peer('127.0.0.2')\n"
              "    try: foreign_closed = foreign.recv(16) == b''\n"
              "    except OSError: foreign_closed = True\n"
              "    async with websockets.connect(sys.argv[1], extra_headers={'Cookie': 'orvane_relay=' + sys.argv[2]},\n"
              "                                  origin=sys.argv[3]) as ws:\n"
              "        first = await asyncio.wait_for(ws.recv(), 10)\n"
              "        await ws.send(b'to-reverse')\n"
              "        back = b''\n"
              "        while len(back) < 10:\n"
              "            chunk = known.recv(64)\n"
              "            if not chunk: break\n"
              "            back += chunk\n"
              "        print(foreign_closed, first.decode().strip(), back.decode())\n"
              "asyncio.run(main())\n");
    const std::string out = Shell("timeout 40 /usr/bin/python3 " + script + " ws://127.0.0.1:" + std::to_string(m_nHttp) +
                                  "/websockify/127.0.0.1:1 " + m_Token + " http://127.0.0.1:" + std::to_string(m_nHttp) +
                                  " " + std::to_string(m_pWeb->VncPort()) + " 2>&1");
    EXPECT_EQ(Trim(out), "True RFB 003.008 to-reverse") << out;
}

namespace
{
// A VNC server that connects back to the reverse listener from `source`.
class CReversePeer
{
public:
    CReversePeer(const char* source, uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &sa.sin_addr);
        bool ok = ::bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        sa.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ok = ok && ::connect(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
        if (!ok)
        {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CReversePeer()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool Send(const std::string& bytes)
    {
        return m_fd >= 0 && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // Whether the server side closed within `limit`; what came is dropped.
    bool Closed(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (m_fd >= 0 && std::chrono::steady_clock::now() < end)
        {
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (::recv(m_fd, buffer, sizeof(buffer), 0) <= 0)
                return true;
        }
        return false;
    }

private:
    int m_fd = -1;
};
}  // namespace

// Connect-back servers are matched to the relay that asked for their
// computer, and a server that is handed back to wait must be whole.
class WebRelayReverseTest : public WebRelayTickTest
{
protected:
    void SetUp() override
    {
        WebRelayTickTest::SetUp();
        StartRelays(15s);
        // 127.0.0.2 is a second known computer.
        ASSERT_EQ(m_pWeb->Layer()->AttachedCore()->m_ConnectManager.MountDisk(2, 0x7F000002), 1);
        ASSERT_TRUE(WaitUntil([&] { return m_pWeb->VncPort() != 0; }));
    }
    // Accepts are handed over one at a time: once an unknown peer that came
    // after `peer` is closed, `peer` has been dealt with.
    void Settle()
    {
        CReversePeer unknown("127.0.0.3", m_pWeb->VncPort());
        ASSERT_TRUE(unknown.Closed(20s));
    }
    // A browser relaying to `target`: after the 101, the bytes that came
    // until `needle` showed (or 10 s passed).
    std::string Browse(CRawClient& browser, const std::string& target, const std::string& needle)
    {
        std::string out;
        if (!browser.SendAll(Upgrade(target)) || !browser.ReadUntil(out, "\r\n\r\n", 1, 10s) ||
            out.compare(0, 12, "HTTP/1.1 101") != 0)
            return "no upgrade: " + out;
        out = out.substr(out.find("\r\n\r\n") + 4);
        browser.ReadUntil(out, needle, 1, 10s);
        return out;
    }
};

// A server waiting from 127.0.0.2 is no screen for a browser that asked for
// 127.0.0.1: that relay dials its own target; the next relay to 127.0.0.2
// still finds the server waiting.
TEST_F(WebRelayReverseTest, WaitingServerServesOnlyItsOwnComputer)
{
    CReversePeer other("127.0.0.2", m_pWeb->VncPort());
    ASSERT_TRUE(other.Send("RFB-OTHER"));
    Settle();
    CVncSink sink("RFB-WANTED");
    {
        CRawClient browser(m_nHttp);
        const std::string got = Browse(browser, "/websockify/127.0.0.1:" + std::to_string(sink.Port()), "RFB-WANTED");
        EXPECT_NE(got.find("RFB-WANTED"), std::string::npos) << got;
        EXPECT_EQ(got.find("RFB-OTHER"), std::string::npos) << got;
    }
    sink.Join();
    CRawClient second(m_nHttp);
    const std::string got = Browse(second, "/websockify/127.0.0.2:1", "RFB-OTHER");
    EXPECT_NE(got.find("RFB-OTHER"), std::string::npos) << got;
}

// The first browser leaves without a word. A server that had sent nothing
// goes back to wait, and what it sends later reaches the next browser (not
// a read left pending from the first relay). One whose greeting the first
// browser already had is closed.
TEST_F(WebRelayReverseTest, ServerHandedBackOnlyWhenNothingWasForwarded)
{
    CReversePeer quiet("127.0.0.1", m_pWeb->VncPort());
    Settle();
    {
        CRawClient first(m_nHttp);
        std::string out;
        ASSERT_TRUE(first.SendAll(Upgrade("/websockify/127.0.0.1:1")));
        ASSERT_TRUE(first.ReadUntil(out, "\r\n\r\n", 1, 10s));
        ASSERT_EQ(out.compare(0, 12, "HTTP/1.1 101"), 0) << out;
        ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->RelayCount() == 1; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->RelayCount() == 0; }, 20s));
    {
        CRawClient second(m_nHttp);
        std::string out;
        ASSERT_TRUE(second.SendAll(Upgrade("/websockify/127.0.0.1:1")));
        ASSERT_TRUE(second.ReadUntil(out, "\r\n\r\n", 1, 10s));
        ASSERT_EQ(out.compare(0, 12, "HTTP/1.1 101"), 0) << out;
        ASSERT_TRUE(quiet.Send("RFB-LATE"));
        EXPECT_TRUE(second.ReadUntil(out, "RFB-LATE", 1, 10s)) << out;
    }
    // The second browser had the greeting: its leaving closes the server.
    EXPECT_TRUE(quiet.Closed(20s));
}

// A handshake that fails (no key) after the gates passed does not cost the
// waiting server it adopted: the next browser gets its greeting.
TEST_F(WebRelayReverseTest, FailedHandshakeHandsTheServerBack)
{
    CReversePeer waiting("127.0.0.1", m_pWeb->VncPort());
    ASSERT_TRUE(waiting.Send("RFB-KEPT"));
    Settle();
    {
        CRawClient bad(m_nHttp);
        std::string request = Upgrade("/websockify/127.0.0.1:1");
        const size_t key = request.find("Sec-WebSocket-Key");
        request.erase(key, request.find("\r\n", key) + 2 - key);
        ASSERT_TRUE(bad.SendAll(request));
        std::string out;
        bad.ReadUntilClosed(out, 10s);
        EXPECT_EQ(out.find("HTTP/1.1 101"), std::string::npos) << out;
    }
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->RelayCount() == 0; }, 20s));
    CRawClient browser(m_nHttp);
    const std::string got = Browse(browser, "/websockify/127.0.0.1:1", "RFB-KEPT");
    EXPECT_NE(got.find("RFB-KEPT"), std::string::npos) << got;
}

// An upgrade pipelined behind a file request: the file's reply goes out
// whole first, then the relay takes the connection over.
TEST_F(WebRelayReverseTest, UpgradeBehindAPipelinedReplyWaitsForIt)
{
    WriteText(m_Dir.path() / "web" / "big.bin", std::string(4 << 20, 'f'));
    CVncSink sink("RFB-AFTER");
    CRawClient browser(m_nHttp);
    const std::string host = "127.0.0.1:" + std::to_string(m_nHttp);
    ASSERT_TRUE(browser.SendAll("GET /big.bin HTTP/1.1\r\nHost: " + host + "\r\n\r\n" +
                                Upgrade("/websockify/127.0.0.1:" + std::to_string(sink.Port()))));
    std::string out;
    ASSERT_TRUE(browser.ReadUntil(out, "HTTP/1.1 101", 1, 20s)) << out.substr(0, 200);
    ASSERT_EQ(out.compare(0, 15, "HTTP/1.1 200 OK"), 0) << out.substr(0, 200);
    const size_t body = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(out.find("HTTP/1.1 101"), body + (4u << 20));
    EXPECT_TRUE(browser.ReadUntil(out, "RFB-AFTER", 1, 10s));
}
