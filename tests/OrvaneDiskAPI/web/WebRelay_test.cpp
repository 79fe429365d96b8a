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
