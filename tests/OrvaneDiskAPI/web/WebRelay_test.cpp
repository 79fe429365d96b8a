// The relay's request targets and its gates: a WebSocket upgrade without a
// live relay cookie, from a foreign origin, or to an address that is no
// known computer is closed without any reply.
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
