// Headless chromium, in a network namespace of the test's own that the
// server shares (only its loopback is up), on a test page served by the web
// server over HTTP and HTTPS: the page logs in, opens an EventSource and
// shows the core notice it receives. The DOM and a screenshot are kept.
#include <thread>

#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"
#include "tests/support/NetnsPair.h"

using namespace std::chrono_literals;

class WebBrowserTest : public WebServerTest
{
protected:
    void SetUp() override
    {
        WebServerTest::SetUp();
        if (::Run("command -v chromium >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium is not installed";
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        WriteText(m_Dir.path() / "web" / "webtest.html", ReadText(std::string(ORVANE_TEST_SRC_DIR) + "/page/webtest.html"));
        ASSERT_TRUE(m_Ns.EnterA());
        StartWeb();
        m_Ns.Leave();
    }
    void TearDown() override
    {
        m_pWeb.reset();
        m_Ns.Leave();
    }
    // Runs chromium on the page while notices are posted; its DOM dump.
    std::string Browse(bool https, const std::string& shot)
    {
        const std::string ns = "orvmc" + std::to_string(::getpid()) + "a";
        const std::string profile = (m_Dir.path() / ("profile-" + shot)).string();
        const std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking "
                                  "--disable-component-update --disable-sync --user-data-dir=" + profile +
                                  (::getuid() == 0 ? " --no-sandbox" : "") +
                                  (https ? " --ignore-certificate-errors" : "") + " --window-size=800,500";
        const std::string url = Url("/webtest.html", https);
        std::atomic<bool> done{false};
        std::thread notices([&] {
            for (int i = 0; !done && i < 400; ++i)
            {
                m_pWeb->PostChangeNotice(boost::json::object{{"ID", 42}}, 1, "adddiskresponse", "adddisk");
                std::this_thread::sleep_for(50ms);
            }
        });
        const std::string dom = Shell("timeout 60 ip netns exec " + ns + " chromium " + flags +
                                      " --virtual-time-budget=10000 --dump-dom " + url + " 2>/dev/null");
        Shell("timeout 60 ip netns exec " + ns + " chromium " + flags + " --virtual-time-budget=10000 --screenshot=" +
              (m_Dir.path() / (shot + ".png")).string() + " " + url + " >/dev/null 2>&1");
        done = true;
        notices.join();
        if (const char* keep = std::getenv("ORVANE_SHOTS"))
            ::Run("cp " + (m_Dir.path() / (shot + ".png")).string() + " " + keep);
        return dom;
    }

    CNetnsPair m_Ns;
};

TEST_F(WebBrowserTest, PageLogsInAndReceivesANotice)
{
    for (const bool https : {false, true})
    {
        const std::string name = https ? "https" : "http";
        const std::string dom = Browse(https, name);
        EXPECT_NE(dom.find("login:0"), std::string::npos) << name << dom;
        EXPECT_NE(dom.find("notice:adddiskresponse:42"), std::string::npos) << name << dom;
        EXPECT_NE(dom.find("class=\"ok\""), std::string::npos) << name;
        const auto png = m_Dir.path() / (name + ".png");
        ASSERT_TRUE(boost::filesystem::exists(png)) << name;
        std::string identify;
        // The page's green box (#1e8449) is on the screenshot.
        ::Run("convert " + png.string() + " -format %c histogram:info:- 2>/dev/null | grep -ci '1E8449'", &identify);
        EXPECT_GT(std::atoi(identify.c_str()), 0) << name;
    }
}
