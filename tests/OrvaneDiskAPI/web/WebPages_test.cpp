// The admin pages of web/ in headless chromium, driven over its DevTools
// protocol (admin_pages.py) in a network namespace of the test's own: log
// in, a disk added in one browser shown in the other from its event
// stream, a compression's progress to 100, a computer named with markup
// shown as text, and a screenshot of every page checked.
#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "tests/OrvaneDiskAPI/web/HeadlessChromium.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"
#include "tests/support/NetnsPair.h"

namespace
{
// Binds port 0 on loopback and reads back the port the system chose; the acceptor closes on
// return, so the port is only likely to stay free.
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
    // Skips unless chromium, python3 websockets, the disk layout tools and a namespace pair are
    // all available; it then copies web/ into the test directory, writes free ports into the
    // options, starts the core on loopback, builds a dynamic VHD from a laid-out raw disk, and
    // starts the web server inside namespace A before attaching the core.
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
            // A throwaway server writes the two ports under the option mutex, and the lock is
            // released before Save; the block ends it before the real core is made from the same
            // directory.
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
    // Stops the browser, then the web server, leaves the namespace, stops the core and clears it
    // from the host, in that order.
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
        const std::string certificate = (m_Dir.path() / "cert" / "server.crt").string();
        ASSERT_TRUE(!https || boost::filesystem::exists(certificate));
        ASSERT_TRUE(m_Browser.Start(m_Ns.InA(""), m_Dir.path(), https, certificate));
    }
    void StopBrowser() { m_Browser.Stop(); }
    // Distinct colours of a screenshot: a blank page has one or two.
    static int Colours(const boost::filesystem::path& png)
    {
        // ImageMagick's %k prints the number of unique colours; atoi gives 0 when convert fails,
        // so the page then counts as blank.
        return std::atoi(Shell("convert " + Quote(png.string()) + " -format %k info: 2>/dev/null").c_str());
    }

    CNetnsPair m_Ns;
    CTempImageDir m_Images;
    std::shared_ptr<CiSCSIServer> m_pCore;
    std::string m_Image;
    CHeadlessChromium m_Browser;
};

TEST_F(WebPagesTest, PagesWorkInABrowserOverHttpAndHttps)
{
    for (const bool https : {false, true})
    {
        const std::string name = https ? "https" : "http";
        SCOPED_TRACE(name);
        // The https round runs only when the server opened an https port, and StartBrowser asserts
        // the certificate file exists.
        if (https && m_nHttps == 0)
            continue;
        StartBrowser(https);
        const auto shots = m_Dir.path() / ("shots-" + name);
        boost::filesystem::create_directories(shots);
        // The script gets the base URL, the DevTools port, the image and the shot folder, runs
        // inside A under a 290 s limit, and must print a line starting with "ok ".
        const std::string verdict =
            Shell("timeout 290 " + m_Ns.InA("/usr/bin/python3 " + std::string(ORVANE_TEST_SRC_DIR) + "/admin_pages.py " +
                                            Quote(Url("", https)) + " " + std::to_string(CHeadlessChromium::kDevToolsPort) + " " +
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
        // When ORVANE_SHOTS is set, the screenshots are copied into the folder it names.
        if (const char* keep = std::getenv("ORVANE_SHOTS"))
            ::Run("cp -r " + Quote(shots.string()) + " " + Quote(keep));
        // The next round starts from no disk and no computer.
        for (uint32_t id = 1; id < 4; ++id)
        {
            // Removes LUNs and users 1 to 3, the ids a round may have added.
            m_pCore->DelLun(id, false, false, 0, nullptr, nullptr);
            m_pCore->m_ConnectManager.DelUser(id, nullptr);
        }
    }
}
