// The HTTP side of the web listeners against curl and raw sockets: routes,
// files and ranges, CORS, the limits of a request, pipelining and the idle
// close.
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

using namespace std::chrono_literals;

class WebConnectTest : public WebServerTest
{
protected:
    // Fills the document root "web": k.txt for ranges, empty.txt for a range on zero bytes, a/b
    // and b for dot-segment handling, and list/ for the folder listing.
    void SetUp() override
    {
        WebServerTest::SetUp();
        std::string thousand;
        // The letters cycle a to z, so a slice shows its offset: byte 999 is 999 % 26 = 11, which
        // is 'l'.
        for (int i = 0; i < 1000; ++i)
            thousand += static_cast<char>('a' + i % 26);
        WriteText(m_Dir.path() / "web" / "k.txt", thousand);
        WriteText(m_Dir.path() / "web" / "empty.txt", "");
        MakeDirectory(m_Dir.path() / "web" / "a");
        WriteText(m_Dir.path() / "web" / "a" / "b", "file a/b");
        WriteText(m_Dir.path() / "web" / "b", "file b");
        MakeDirectory(m_Dir.path() / "web" / "list");
        WriteText(m_Dir.path() / "web" / "list" / "one.js", "1");
        // Outside the document root: never served.
        WriteText(m_Dir.path() / "secret.txt", "outside");
    }
};

TEST_F(WebConnectTest, RoutesFilesAndErrors)
{
    StartWeb();
    // "/a/%2e%2e/b" serves a/b because the encoded ".." segment is dropped, not resolved. A
    // literal "/a/../b", sent unchanged with --path-as-is, is refused as an illegal target.
    const struct
    {
        const char* args;
        const char* body;  // expected body (prefix), status on the last line
        const char* code;
    } cases[] = {
        {"/", "<html>index</html>", "200"},
        {"/missing.js", "The resource '/missing.js' was not found.", "404"},
        {"--path-as-is /a/../b", "Illegal request-target", "400"},
        {"/a/%2e%2e/b", "file a/b", "200"},
        {"/%2e%2e/secret.txt", "The resource '/%2e%2e/secret.txt' was not found.", "404"},
        {"/.%2e/secret.txt", "The resource '/.%2e/secret.txt' was not found.", "404"},
        {"/k.txt%00.png", "The resource '/k.txt%00.png' was not found.", "404"},
        {"-X POST /index.html", "Unknown HTTP-method", "400"},
        {"-X DELETE /k.txt", "Unknown HTTP-method", "400"},
        {"-X OPTIONS /k.txt", "Unknown HTTP-method", "400"},
        {"/list", "The resource '/list' was not found.", "404"},  // a folder without '/'
        {"/list/", "{\"total\":1", "200"},
    };
    for (const auto& c : cases)
    {
        std::string args = c.args;
        // The last space splits each row: "--path-as-is /a/../b" gives flags "--path-as-is" and
        // path "/a/../b", while "/" has no space, so the flags are empty.
        const size_t slash = args.rfind(' ');
        const std::string path = slash == std::string::npos ? args : args.substr(slash + 1);
        const std::string flags = slash == std::string::npos ? "" : args.substr(0, slash);
        // The output of Curl ends with a newline and then the status code, so the text after the
        // last '\n' is the code and the text before it begins with the body.
        const std::string out = Curl(flags + " " + Quote(Url(path)));
        const size_t nl = out.rfind('\n');
        ASSERT_NE(nl, std::string::npos) << c.args;
        EXPECT_EQ(out.substr(nl + 1), c.code) << c.args;
        EXPECT_EQ(out.substr(0, std::string(c.body).size()), c.body) << c.args << " -> " << out;
    }
    // The folder listing names the folder's file.
    EXPECT_NE(Curl(Url("/list/")).find("one.js"), std::string::npos);
}

TEST_F(WebConnectTest, HeadAndByteRanges)
{
    StartWeb();
    // HEAD reports the length and Accept-Ranges, whereas the plain GET checked next carries no
    // Accept-Ranges.
    const std::string head = Shell("curl -s -I " + Url("/k.txt"));
    EXPECT_NE(head.find("Content-Length: 1000"), std::string::npos) << head;
    EXPECT_NE(head.find("Accept-Ranges: bytes"), std::string::npos);
    EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos);
    const std::string get = Shell("curl -s -D - -o /dev/null " + Url("/k.txt"));
    EXPECT_EQ(get.find("Accept-Ranges"), std::string::npos);
    EXPECT_NE(Shell("curl -s -D - -o /dev/null " + Url("/")).find("Content-Type: text/html"), std::string::npos);

    const std::string file = ReadText(m_Dir.path() / "web" / "k.txt");
    const struct
    {
        const char* range;
        const char* code;
        const char* contentRange;
        uint64_t first, count;
    } cases[] = {
        {"bytes=0-99", "206", "bytes 0-99/1000", 0, 100},
        {"bytes=900-", "206", "bytes 900-999/1000", 900, 100},
        {"bytes=-10", "206", "bytes 990-999/1000", 990, 10},
        {"bytes=-5000", "206", "bytes 0-999/1000", 0, 1000},
        {"bytes=999-999", "206", "bytes 999-999/1000", 999, 1},
        {"bytes=500-2000", "416", "bytes */1000", 0, 0},
        {"bytes=0-1,5-9", "416", "bytes */1000", 0, 0},
        {"items=0-5", "416", "bytes */1000", 0, 0},
        {"bytes=1-2-3", "416", "bytes */1000", 0, 0},
        {"bytes=5-4", "416", "bytes */1000", 0, 0},
        {"bytes=-0", "416", "bytes */1000", 0, 0},
        {"bytes", "416", "bytes */1000", 0, 0},
    };
    for (const auto& c : cases)
    {
        // Headers go to a file so that the body in out stays only body followed by the status
        // line.
        const std::string headers = (m_Dir.path() / "h.txt").string();
        const std::string out =
            Curl("-D " + headers + " -H " + Quote(std::string("Range: ") + c.range) + " " + Url("/k.txt"));
        const std::string head = ReadText(headers);
        const size_t nl = out.rfind('\n');
        EXPECT_EQ(out.substr(nl + 1), c.code) << c.range;
        EXPECT_NE(head.find(std::string("Content-Range: ") + c.contentRange), std::string::npos) << c.range << head;
        if (std::string(c.code) == "206")
            EXPECT_EQ(out.substr(0, nl), file.substr(c.first, c.count)) << c.range;
    }
    const std::string empty = Shell("curl -s -D - -H 'Range: bytes=0-0' " + Url("/empty.txt"));
    EXPECT_NE(empty.find("416"), std::string::npos);
    EXPECT_NE(empty.find("Content-Range: bytes */0"), std::string::npos);
}

TEST_F(WebConnectTest, CorsOnlyForAllowedCrossOrigins)
{
    StartWeb();
    // The server's own origin is the same origin, so it must get no CORS fields at all.
    const std::string own = "http://127.0.0.1:" + std::to_string(m_nHttp);
    const struct
    {
        std::string origin;
        bool fields;
    } cases[] = {
        {"http://localhost:" + std::to_string(m_nHttp), true},
        {"http://evil.example", false},
        {"http://127.0.0.1:1", false},
        {own, false},  // same origin: Origin's authority equals Host
    };
    for (const auto& c : cases)
    {
        const std::string pre = Shell("curl -s -D - -X OPTIONS -H " + Quote("Origin: " + c.origin) +
                                      " -H 'Access-Control-Request-Method: POST' " + Url("/basic-api/login"));
        const std::string post = Shell("curl -s -D - -X POST -d '{}' -H " + Quote("Origin: " + c.origin) + " " +
                                       Url("/basic-api/login"));
        const bool preHas = pre.find("Access-Control-Allow-Origin: " + c.origin) != std::string::npos;
        const bool postHas = post.find("Access-Control-Allow-Origin") != std::string::npos;
        EXPECT_EQ(preHas, c.fields) << c.origin << pre;
        EXPECT_EQ(postHas, c.fields) << c.origin << post;
        // Only an allowed origin's preflight carries the max-age, methods, credentials and headers
        // fields.
        if (c.fields)
        {
            EXPECT_NE(pre.find("Access-Control-Max-Age: 168000"), std::string::npos);
            EXPECT_NE(pre.find("Access-Control-Allow-Methods: POST"), std::string::npos);
            EXPECT_NE(pre.find("Access-Control-Allow-Credentials: true"), std::string::npos);
            EXPECT_NE(pre.find("Access-Control-Allow-Headers: *"), std::string::npos);
        }
        // A cross-origin preflight is answered; a same-origin OPTIONS is no preflight.
        EXPECT_EQ(pre.find("200 OK") != std::string::npos, c.origin != own) << c.origin;
    }
}

TEST_F(WebConnectTest, OversizedHeadOrBodyClosesWithoutReply)
{
    StartWeb();
    {
        CRawClient client(m_nHttp);
        ASSERT_TRUE(client.ok());
        // A 9000-byte header line makes the request head too large, so the server closes without
        // writing any reply.
        client.SendAll("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n");
        std::string out;
        EXPECT_TRUE(client.ReadUntilClosed(out, 5s));
        EXPECT_EQ(out, "");
    }
    {
        CRawClient client(m_nHttp);
        // The request declares 2 MiB (2097152 bytes) but sends only 64 KiB, and the server still
        // closes with no reply.
        client.SendAll("POST /basic-api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2097152\r\n\r\n");
        client.SendAll(std::string(65536, '{'));
        std::string out;
        EXPECT_TRUE(client.ReadUntilClosed(out, 5s));
        EXPECT_EQ(out, "");
    }
    {
        CRawClient client(m_nHttp);
        client.SendAll("GARBAGE\r\n\r\n");
        std::string out;
        EXPECT_TRUE(client.ReadUntilClosed(out, 5s));
        EXPECT_EQ(out, "");
    }
    // Each connection closed above must also be removed from the layer's list.
    EXPECT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() == 0; }));
}

TEST_F(WebConnectTest, PipelinedRequestsAnswerInOrder)
{
    // Each body is distinct and ends with '|', so the concatenation below shows both order and
    // completeness.
    for (int i = 0; i < 20; ++i)
        WriteText(m_Dir.path() / "web" / (std::to_string(i) + ".txt"), "reply-" + std::to_string(i) + "|");
    StartWeb();
    CRawClient client(m_nHttp);
    std::string all;
    for (int i = 0; i < 20; ++i)
        all += "GET /" + std::to_string(i) + ".txt HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.SendAll(all));
    // pending carries over from one ReadResponse to the next, since a single read may hold bytes
    // of the following response.
    std::string pending, bodies;
    for (int i = 0; i < 20; ++i)
    {
        std::string response;
        ASSERT_TRUE(ReadResponse(client, pending, response)) << i;
        bodies += Body(response);
    }
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected += "reply-" + std::to_string(i) + "|";
    EXPECT_EQ(bodies, expected);
}

TEST_F(WebConnectTest, KeepAliveRules)
{
    StartWeb();
    {
        // A JSON reply keeps the connection even when the request said close.
        CRawClient client(m_nHttp);
        // Content-Length 2 matches the two-byte "{}" body exactly, so nothing is left to be
        // misread as the next request.
        client.SendAll("POST /basic-api/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}");
        std::string pending, response;
        ASSERT_TRUE(ReadResponse(client, pending, response));
        // A second request on the same socket that gets 200 proves the connection stayed open.
        client.SendAll("GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(ReadResponse(client, pending, response));
        EXPECT_NE(response.find("200 OK"), std::string::npos);
    }
    {
        // A 404 to such a request closes it; so does a 416 (no length).
        for (const char* request : {"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                    "GET /k.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=5000-\r\n\r\n"})
        {
            CRawClient client(m_nHttp);
            client.SendAll(request);
            std::string out;
            EXPECT_TRUE(client.ReadUntilClosed(out, 5s)) << request;
            EXPECT_FALSE(out.empty());
        }
    }
}

TEST_F(WebConnectTest, IdleConnectionCloses)
{
    WebServerSetup setup = WebSetup();
    // The idle limit is shortened to 300ms so the test waits well under a second.
    setup.idle = 300ms;
    StartWeb(setup);
    CRawClient silent(m_nHttp);
    CRawClient served(m_nHttp);
    served.SendAll("GET /k.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto start = std::chrono::steady_clock::now();
    std::string out, out2;
    // The served client must close too: once its reply is sent, it idles like the silent one.
    EXPECT_TRUE(silent.ReadUntilClosed(out, 5s));
    EXPECT_TRUE(served.ReadUntilClosed(out2, 5s));
    // The check allows 50ms of slack below the 300ms limit.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
    EXPECT_EQ(out, "");
    EXPECT_NE(out2.find("200 OK"), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() == 0; }));
}

// Clients keep connecting, and keep their connections open, while the
// server stops: a connection accepted at any moment of the stop is closed
// and freed with it (LeakSanitizer reports one that is not), none is left
// in the layer's list once the web thread has run what the stop queued,
// and every client sees its connection end.
TEST_F(WebConnectTest, ConnectionsAcceptedDuringStopAreClosedAndFreed)
{
    // Each round stops after a different number of connects: 4 + round * 8 runs from 4 up to 92.
    // The 2 * kPerClient - 2 = 198 bound ends the wait if the clients finish first.
    constexpr int kRounds = 12;
    constexpr int kPerClient = 100;
    for (int round = 0; round < kRounds; ++round)
    {
        StartWeb();
        ASSERT_NE(m_nHttps, 0);
        std::atomic<bool> stop{false};
        std::atomic<int> connected{0};
        // Each thread pushes only into its own side's vector, so no lock is needed, and the
        // vectors are read only after the join.
        std::vector<std::unique_ptr<CRawClient>> open[2];
        std::vector<std::thread> clients;
        for (int side = 0; side < 2; ++side)
            clients.emplace_back([&, side, port = side ? m_nHttps : m_nHttp] {
                for (int i = 0; i < kPerClient && !stop; ++i)
                {
                    auto client = std::make_unique<CRawClient>(port);
                    // Connects that fail, for example once Stop has closed the acceptor, are
                    // skipped and not counted.
                    if (!client->ok())
                        continue;
                    ++connected;
                    open[side].push_back(std::move(client));
                }
            });
        // Stop once accepts are under way, at a different point each round.
        EXPECT_TRUE(WaitUntil([&] { return connected >= 4 + round * 8 || connected >= 2 * kPerClient - 2; }, 30s));
        m_pWeb->Stop();
        stop = true;
        for (auto& client : clients)
            client.join();
        // Accept completions queued before the close run before these.
        for (int pass = 0; pass < 3; ++pass)
        {
            std::promise<void> ran;
            boost::asio::post(m_pWeb->IoContext(), [&ran] { ran.set_value(); });
            ASSERT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
        }
        EXPECT_EQ(m_pWeb->Layer()->ConnectionCount(), 0u) << "round " << round;
        // Destroying the server releases anything it still holds, so the reads below see every
        // socket end.
        m_pWeb.reset();
        // A connection never freed keeps its socket open.
        size_t stillOpen = 0;
        for (auto& side : open)
            for (auto& client : side)
            {
                std::string out;
                // After the first socket that stays open, the others are not read, so a failing
                // round costs one 10s wait, not one per client.
                if (!stillOpen && !client->ReadUntilClosed(out, 10s))
                    ++stillOpen;
            }
        EXPECT_EQ(stillOpen, 0u) << "round " << round;
    }
}

// The real interval; set ORVANE_SLOW_TESTS=1 to run it.
TEST_F(WebConnectTest, SlowIdleCloseAtSixtySeconds)
{
    // The default idle limit is sixty seconds; the window of 59 to 62 seconds allows for timer and
    // scheduling slack.
    if (!std::getenv("ORVANE_SLOW_TESTS"))
        GTEST_SKIP() << "slow: set ORVANE_SLOW_TESTS=1";
    StartWeb();
    CRawClient silent(m_nHttp);
    const auto start = std::chrono::steady_clock::now();
    std::string out;
    EXPECT_TRUE(silent.ReadUntilClosed(out, 70s));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 59s);
    EXPECT_LE(waited, 62s);
}
