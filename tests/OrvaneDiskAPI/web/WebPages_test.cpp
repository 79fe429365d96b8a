// The admin pages of web/ in headless chromium, driven over its DevTools
// protocol (admin_pages.py) in a network namespace of the test's own: log
// in, a disk added in one browser shown in the other from its event
// stream, a compression's progress to 100, a computer named with markup
// shown as text, and a screenshot of every page checked.
#include <signal.h>

#include <thread>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"
#include "tests/support/NetnsPair.h"

namespace
{
constexpr int kDevToolsPort = 9222;  // inside the test's own namespace

uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}
}  // namespace

class WebPagesTest : public WebServerTest
{
protected:
    void SetUp() override
    {
        WebServerTest::SetUp();
        if (::Run("command -v chromium >/dev/null 2>&1") != 0 ||
            ::Run("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "chromium or python3-websockets is not installed";
        std::string why;
        if (::Run("command -v sfdisk mkfs.fat mcopy mkntfs ntfscp qemu-img >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "the disk layout tools are not installed";
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        ::Run("cp -r " + Quote(std::string(ORVANE_SOURCE_DIR) + "/web/.") + " " + Quote((m_Dir.path() / "web").string()));
        {
            CiSCSIServer writer(m_Dir.path());
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
            lock.unlock();
            ASSERT_TRUE(writer.m_Option.Save());
        }
        boost::filesystem::create_directories(m_Dir.path() / "boot");
        m_Image = (m_Dir.path() / "boot" / "web.vhd").string();
        m_pCore = std::make_shared<CiSCSIServer>(m_Dir.path());
        m_pCore->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_pCore->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        ASSERT_TRUE(m_pCore->Start());
        // A laid-out system disk: the compression reads its partitions.
        CompactionDisk source;
        ASSERT_TRUE(MakeCompactionDisk(m_Images, "source.img", 128ull << 20, source));
        ASSERT_EQ(::Run("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(source.path) + " " +
                        Quote(m_Image) + " >/dev/null 2>&1"),
                  0);
        ASSERT_TRUE(m_Ns.EnterA());
        StartWeb();
        m_Ns.Leave();
        Attach(m_pCore);
    }
    void TearDown() override
    {
        StopBrowser();
        m_pWeb.reset();
        m_Ns.Leave();
        if (m_pCore)
            m_pCore->Stop();
        m_pHost->SetCore(nullptr);
        m_pCore.reset();
    }
    void StartBrowser(bool https)
    {
        const std::string pidFile = (m_Dir.path() / "chromium.pid").string();
        const std::string flags = "--headless --disable-gpu --no-first-run --disable-background-networking "
                                  "--disable-component-update --disable-sync --window-size=1000,700 "
                                  "--remote-debugging-address=127.0.0.1 --remote-debugging-port=" +
                                  std::to_string(kDevToolsPort) + " --user-data-dir=" +
                                  (m_Dir.path() / (https ? "profile-https" : "profile-http")).string() +
                                  (::getuid() == 0 ? " --no-sandbox" : "") +
                                  (https ? " --ignore-certificate-errors" : "");
        ::Run("sh -c 'echo $$ > " + pidFile + "; exec timeout 290 " + m_Ns.InA("chromium " + flags) +
              " about:blank' >/dev/null 2>&1 &");
        ASSERT_TRUE(WaitUntil([&] { return boost::filesystem::exists(pidFile) && !ReadText(pidFile).empty(); },
                              std::chrono::seconds(20)));
        m_nBrowser = std::atoi(ReadText(pidFile).c_str());
        // The DevTools endpoint answers once the browser is up.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return ::Run(m_Ns.InA("curl -s -m 2 -o /dev/null http://127.0.0.1:" + std::to_string(kDevToolsPort) +
                                      "/json/version")) == 0;
            },
            std::chrono::seconds(30)));
    }
    void StopBrowser()
    {
        if (m_nBrowser > 0)
        {
            ::kill(m_nBrowser, SIGTERM);
            WaitUntil([&] { return ::kill(m_nBrowser, 0) != 0; }, std::chrono::seconds(15));
            m_nBrowser = 0;
        }
    }
    // Distinct colours of a screenshot: a blank page has one or two.
    static int Colours(const boost::filesystem::path& png)
    {
        return std::atoi(Shell("convert " + Quote(png.string()) + " -format %k info: 2>/dev/null").c_str());
    }

    CNetnsPair m_Ns;
    CTempImageDir m_Images;
    std::shared_ptr<CiSCSIServer> m_pCore;
    std::string m_Image;
    pid_t m_nBrowser = 0;
};

TEST_F(WebPagesTest, PagesWorkInABrowserOverHttpAndHttps)
{
    for (const bool https : {false, true})
    {
        const std::string name = https ? "https" : "http";
        SCOPED_TRACE(name);
        if (https && m_nHttps == 0)
            continue;
        StartBrowser(https);
        const auto shots = m_Dir.path() / ("shots-" + name);
        boost::filesystem::create_directories(shots);
        const std::string verdict =
            Shell("timeout 290 " + m_Ns.InA("/usr/bin/python3 " + std::string(ORVANE_TEST_SRC_DIR) + "/admin_pages.py " +
                                            Quote(Url("", https)) + " " + std::to_string(kDevToolsPort) + " " +
                                            Quote(m_Image) + " " + Quote(shots.string())) +
                  " 2>&1");
        EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
        StopBrowser();
        for (const char* page : {"index", "dashboard", "disks", "computers", "personal", "settings", "screen"})
        {
            const auto png = shots / (std::string(page) + ".png");
            ASSERT_TRUE(boost::filesystem::exists(png)) << page;
            EXPECT_GT(Colours(png), 8) << page << " looks blank";
        }
        if (const char* keep = std::getenv("ORVANE_SHOTS"))
            ::Run("cp -r " + Quote(shots.string()) + " " + Quote(keep));
        // The next round starts from no disk and no computer.
        for (uint32_t id = 1; id < 4; ++id)
        {
            m_pCore->DelLun(id, false, false, 0, nullptr, nullptr);
            m_pCore->m_ConnectManager.DelUser(id, nullptr);
        }
    }
}
