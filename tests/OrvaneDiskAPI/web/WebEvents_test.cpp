// Event streams: notices reach the streams (not the requester's own), with
// each stream's Server-ID, in order, with the keep-alive comment; a stream
// whose reader stopped is closed; a dead token gets the JSON reply; and the
// web server can go away while core threads post notices.
#include <thread>

#include "OrvaneDiskAPI/core/WriteBack.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

using namespace std::chrono_literals;

class WebEventsTest : public WebServerTest
{
protected:
    std::string LoginToken()
    {
        return Jq(Api("login", "{\"para1\":{\"password\":\"\"}}"), ".rows.token");
    }
    // curl -N on the stream for `seconds`, in the background; its output.
    std::thread Stream(const std::string& token, std::string& out, double seconds, const std::string& extra = "")
    {
        return std::thread([this, token, seconds, extra, &out] {
            out = Shell("timeout " + std::to_string(seconds) + " curl -s -N -H 'Accept: text/event-stream' " + extra +
                        " " + Url("/basic-api/serversse/connect/" + token));
        });
    }
};

TEST_F(WebEventsTest, NoticesReachOtherStreamsInOrderWithTheirServerId)
{
    StartWeb();
    const std::string a = LoginToken(), b = LoginToken();
    // Into files, read once the last notice is in both: a busy machine can
    // start curl late, so no fixed stream time.
    const auto fileA = m_Dir.path() / "a.sse", fileB = m_Dir.path() / "b.sse";
    auto stream = [this](const std::string& token, const boost::filesystem::path& file, const std::string& extra) {
        return std::thread([this, token, file, extra] {
            Shell("timeout 60 curl -s -N -H 'Accept: text/event-stream' " + extra + " " +
                  Url("/basic-api/serversse/connect/" + token) + " > " + file.string());
        });
    };
    std::thread ta = stream(a, fileA, "-H 'Server-ID: 7'");
    std::thread tb = stream(b, fileB, "");
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() >= 2; }, 20s));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < 50; ++i)
        m_pWeb->PostChangeNotice(boost::json::object{{"ID", i}, {"Name", "line\r\nbreak"}}, 1, "adddiskresponse",
                                 "adddisk");
    // The requester's own change: not echoed to its stream; a last notice
    // after it shows the stream has passed the place it would be.
    boost::json::object own = CWebSocketServer::MakeCommandToSSE(boost::json::object{{"ID", 99}}, 1, "x", "x");
    m_pWeb->SendSSEFormat(own, a, false);
    m_pWeb->PostChangeNotice(boost::json::object{{"ID", 100}}, 1, "lastresponse", "last");
    std::string outA, outB;
    EXPECT_TRUE(WaitUntil(
        [&] {
            outA = ReadText(fileA);
            outB = ReadText(fileB);
            return outA.find("\"ID\":100") != std::string::npos && outB.find("\"ID\":100") != std::string::npos;
        },
        30s));
    m_pWeb.reset();  // ends both streams
    ta.join();
    tb.join();
    EXPECT_NE(outA.find("\"serverid\":7"), std::string::npos);
    EXPECT_NE(outB.find("\"serverid\":0"), std::string::npos);
    EXPECT_EQ(outA.find("\"ID\":99"), std::string::npos);
    EXPECT_NE(outB.find("\"ID\":99"), std::string::npos);
    // One "data:" line per notice, in order, line breaks inside values gone.
    size_t from = 0;
    for (int i = 0; i < 50; ++i)
    {
        const size_t at = outB.find("data:{\"rows\":{\"ID\":" + std::to_string(i) + ",", from);
        ASSERT_NE(at, std::string::npos) << i;
        const size_t end = outB.find("\n\n", at);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(outB.substr(at, end - at).find('\n'), std::string::npos);
        from = end;
    }
    EXPECT_NE(outB.find("\"command\":\"adddiskresponse\",\"requestcommand\":\"adddisk\""), std::string::npos);
}

TEST_F(WebEventsTest, KeepAliveCommentAndDeadToken)
{
    WebServerSetup setup = WebSetup();
    setup.idle = 200ms;
    StartWeb(setup);
    std::string out;
    std::thread t = Stream(LoginToken(), out, 1.5);
    t.join();
    EXPECT_GE(CountOf(out, ":\n\n"), 4) << out;
    // A token that does not log in: no stream, the JSON layer's reply (the
    // target's token is no "token" header: no digest at all).
    const std::string dead = Shell("curl -s -m 5 -H 'Accept: text/event-stream' " +
                                   Url("/basic-api/serversse/connect/" + std::string(32, 'f') + "1"));
    EXPECT_EQ(Jq(dead, ".status"), "6");
    EXPECT_EQ(Jq(dead, ".requestcommand"), "serversse_connect_" + std::string(32, 'f') + "1");
}

TEST_F(WebEventsTest, StreamWhoseReaderStoppedIsClosed)
{
    StartWeb();
    const std::string token = LoginToken();
    CRawClient client(m_nHttp);
    // A small receive buffer, never read: the server's unsent bytes pile up.
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    client.SendAll("GET /basic-api/serversse/connect/" + token + " HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n");
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() == 1; }));
    std::this_thread::sleep_for(200ms);
    const std::string big(256 * 1024, 'x');
    for (int i = 0; i < 48; ++i)
        m_pWeb->PostChangeNotice(boost::json::value(big), 1, "bigresponse", "big");
    EXPECT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->ConnectionCount() == 0; }, 20s));
}

// The core's relay holds a plain pointer to the web server: its destruction
// must take itself off first and wait for a notice being handed over. Disk
// jobs' progress reports take the job sink, which must be waited for too.
TEST_F(WebEventsTest, DestroyedAndRemadeWhileCoreThreadsPost)
{
    const std::shared_ptr<CiSCSIServer> core = MakeCore(L"");
    m_pHost->SetCore(core);
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> posted{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 8; ++t)
        posters.emplace_back([&] {
            while (!stop)
            {
                core->OnCommandToSSE(boost::json::object{{"ID", 1}}, 1, "editdiskresponse", "editdisk");
                ++posted;
            }
        });
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            _writebackstatus status;
            status.Percent = 50;
            while (!stop)
            {
                core->onsavedisk(&status);
                ++posted;
            }
        });
    for (int round = 0; round < 200; ++round)
    {
        auto web = std::make_unique<CWebServer>(m_pHost, WebSetup());
        ASSERT_TRUE(web->Start());
        web->OnServiceStatusChange(1);
        if (round % 2)
            std::this_thread::sleep_for(1ms);
        web.reset();
    }
    stop = true;
    for (auto& t : posters)
        t.join();
    EXPECT_GT(posted.load(), 200u);
}
