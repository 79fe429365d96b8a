// The client service's start-up work and its reports: settings, boot-volume
// markers and hardware reach the server's 79 after a real login over TCP,
// the listener opens, no address means no link; the "MustLogin" modes; the
// transfer percent; 83 and 6 to the server and the desktop program.
#include "OrvaneInstall/service/AdminClient.h"

#include <sys/socket.h>

#include <regex>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "tests/support/AdminMsgPeer.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

namespace
{
// The shape of a pbkdf2 digest (algorithm, iteration count, then fields of 32 and 64 characters);
// the start-up test checks that it is stored exactly as read.
const std::string kVerifier = "pbkdf2-sha256$10000$" + std::string(32, 'c') + "$" + std::string(64, 'd');

// One attribute of the record element; "<none>" when it is missing.
std::string Attr(const std::string& xml, const std::string& name)
{
    std::smatch match;
    // The leading \s stops "Name" from matching inside "LoginName", because there it follows an
    // "n" and not a space; the first match wins, and the value comes back raw with its entities
    // unchanged.
    if (std::regex_search(xml, match, std::regex("\\s" + name + "=\"([^\"]*)\"")))
        return match[1].str();
    return "<none>";
}

// The using-declaration makes ReadSetFile public, so the MustLogin test can call it directly on a
// file it writes.
class CReportClient : public CAdminClient
{
public:
    using CAdminClient::ReadSetFile;
};

class HardwareReportsTest : public ::testing::Test
{
protected:
    // Saves the process-wide ClientSystem, then points every path the client reads or writes into
    // the temp directory and swaps the host-changing hooks (host name, dhclient, clock) for stubs;
    // the dhclient stub only counts calls.
    void SetUp() override
    {
        m_Saved = ClientSystem();
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        // The one-second loop writes the name servers and renames the
        // machine during its first minutes.
        ClientSystem().sResolvConf = (m_Dir / "resolv.conf").string();
        ClientSystem().setHostName = [](const std::string&) { return 0; };
        ClientSystem().nListenPort = 0;
        ClientSystem().runDhclient = [this](const std::string&) { ++m_nDhclient; };
        ClientSystem().setClock = [](std::time_t) { return true; };
        m_Client = std::make_shared<CReportClient>();
    }
    // The client is stopped before the saved settings come back, because runDhclient still
    // captures this fixture and its threads may call it until Stop returns.
    void TearDown() override
    {
        m_Client->Stop();
        m_Client.reset();
        ClientSystem() = m_Saved;
    }
    // Joins every file under iSCSIlog; the error_code overloads make a missing directory yield an
    // empty string rather than throw.
    std::string Log()
    {
        std::string all;
        boost::system::error_code error;
        for (fs::directory_iterator it(m_Dir / "iSCSIlog", error), end; !error && it != end; it.increment(error))
            all += ReadText(it->path());
        return all;
    }
    // Writes host/Boot/ip.ipxe for one diskless computer, PC07; the target argument is the server
    // address the client will read from the script.
    void WriteBootScript(const std::string& target)
    {
        CUsbBootISO script;
        script.AddComputer("PC07", "10.0.0.7", "52:54:00:00:00:07", "255.255.255.0", "10.0.0.1", "", "",
                           ISOBOOT_DISKLESS, target);
        ASSERT_TRUE(script.SaveScript(m_Dir / "host" / "Boot" / "ip.ipxe"));
    }

    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::shared_ptr<CReportClient> m_Client;
    std::atomic<int> m_nDhclient{0};
    // Used only for the test's own blocking sockets and acceptors; it is never run.
    boost::asio::io_context m_Io;
};
}  // namespace

TEST_F(HardwareReportsTest, StartUpReadsSettingsAndHardwareThenLogsInAndReports)
{
    // The fake server listens on an ephemeral port, and the client is told that port.
    tcp::acceptor server(m_Io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    ClientSystem().nServerPort = server.local_endpoint().port();
    {
        // Binds an ephemeral port only to learn a free number, then closes it at the end of the
        // block so the client's listener can take that port.
        tcp::acceptor probe(m_Io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        ClientSystem().nListenPort = probe.local_endpoint().port();
    }
    WriteBootScript("127.0.0.1");
    // keep1 is expected to count as the keep mode (m_byLocalKeepMode 1), and compatible is the
    // other marker in the boot folder.
    WriteText(m_Dir / "host" / "Boot" / "compatible", "");
    WriteText(m_Dir / "host" / "Boot" / "keep1", "");
    // A number that is no number leaves its member; "Password" is narrow text.
    WriteText(m_Dir / "host" / "Boot" / "set.ini",
              "\xEF\xBB\xBF[set]\r\nCacheSize=123\r\nDenyUsbDisk=1x\r\nLoginName=anna\r\nMustLogin=1\r\n"
              "Password=" + kVerifier + "\r\nWindowsKey=KEY-1\r\n");

    // After Start, the first frame on the accepted link must be the login, carrying the expected
    // version.
    ASSERT_TRUE(m_Client->Start(1));
    tcp::socket link(m_Io);
    server.accept(link);
    PeerFrame frame;
    ASSERT_TRUE(PeerNext(link, frame));
    EXPECT_EQ(frame.command, CAdminAutoReconnect::kLogin);
    EXPECT_EQ(frame.p2, CAdminAutoReconnect::kLoginVersion);

    {
        // The start-up thread fills these members, so they are read under m_ClientLock.
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        const ISCSI_PARAMETER_& parameter = m_Client->m_ServiceStatus.m_IscsiParameter;
        EXPECT_EQ(parameter.m_nCacheSize, 123u);
        EXPECT_EQ(parameter.m_bDenyUsbDisk, 0) << "\"1x\" is no number";
        // Under MustLogin=1 the script's boot mode 3 becomes 5, as in the 3 → 5 row of the
        // MustLogin case table.
        EXPECT_EQ(parameter.m_nDisableBoot, 5) << "script boot 3 under MustLogin";
        EXPECT_EQ(parameter.m_bPxexBoot, 1);
        EXPECT_EQ(parameter.m_byLocalKeepMode, 1) << "keep1 counts as keep";
        EXPECT_EQ(parameter.m_bISOfile, 0) << "no boot.wim";
        EXPECT_EQ(m_Client->m_UserStatus.m_sLoginName, L"anna");
        EXPECT_EQ(m_Client->m_sAdminPassword, kVerifier);
        EXPECT_NE(m_Client->m_dwStepFlags & kStepBootParam400, 0u);
        EXPECT_TRUE(m_Client->m_pTimer);
        // The parameter's m_bISOfile is 0 but the hardware record's is 1; the report below must
        // carry the hardware record's value.
        EXPECT_EQ(m_Client->m_ServiceStatus.m_HardwareInfo.m_bISOfile, 1) << "a boot volume was found";
    }

    // Answering the login is what lets the client go on to send its hardware report, followed by
    // frame 6.
    PeerSend(link, kMsgLoginReply, 0, 1, 0, "");
    ASSERT_TRUE(PeerNext(link, frame));
    ASSERT_EQ(frame.command, kMsgHardwareReport);
    EXPECT_EQ(frame.p1, 0u);
    EXPECT_EQ(Attr(frame.data, "ISOfile"), "1") << "the hardware record's flag wins";
    EXPECT_EQ(Attr(frame.data, "PxexBoot"), "1");
    EXPECT_EQ(Attr(frame.data, "DisableBoot"), "5");
    EXPECT_EQ(Attr(frame.data, "CacheSize"), "123");
    EXPECT_EQ(Attr(frame.data, "Name"), "PC07");
    EXPECT_EQ(Attr(frame.data, "IbftGrub"), "2");
    EXPECT_EQ(Attr(frame.data, "SystemVersion"), "1.1.19.0.0");
    EXPECT_EQ(Attr(frame.data, "NIC"), "0Mbps");
    EXPECT_EQ(Attr(frame.data, "LoginPassword"), "") << "79 carries no user status";
    ASSERT_TRUE(PeerNext(link, frame));
    // Command 6 follows the report; the desktop test shows it carries the exported disk document.
    EXPECT_EQ(frame.command, 6);

    // The listener is open: a desktop program comes in from 127.0.0.1.
    tcp::socket desktop(m_Io);
    boost::system::error_code error;
    desktop.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), ClientSystem().nListenPort), error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->FindRemoteConnect(local_client) != nullptr;
    }));
    // The boot script named a server address, so no DHCP lookup was started.
    EXPECT_EQ(m_nDhclient.load(), 0) << "the script named an address";
    // The WindowsKey value from set.ini must not be written to any log file.
    EXPECT_EQ(Log().find("KEY-1"), std::string::npos);
}

TEST_F(HardwareReportsTest, WithoutAServerAddressNoLinkIsMadeAndTheRestStarts)
{
    ASSERT_TRUE(m_Client->Start(1));
    // With no boot script, start-up logs the empty target and goes on without a server link.
    ASSERT_TRUE(WaitUntil([&] { return Log().find("Get Target IP is empty!") != std::string::npos; }));
    boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
    EXPECT_FALSE(m_Client->ServerLink());
    EXPECT_TRUE(m_Client->m_ConnectList.empty());
    EXPECT_TRUE(m_Client->m_pTimer);
    EXPECT_EQ(m_Client->m_dwStepFlags & kStepBootParam400, 0u) << "no boot volume, no set.ini";
    EXPECT_EQ(m_Client->m_ServiceStatus.m_HardwareInfo.m_bISOfile, 0);
    EXPECT_EQ(m_nDhclient.load(), 0) << "no boot source: no server to look for";
    // Posted reports to roles nobody holds do nothing (Stop joins them).
    m_Client->SendVHDStatusToDesktop_safe();
    m_Client->SendUserDiskList_safe(local_client);
    m_Client->SendVHDStatus_safe();
}

TEST_F(HardwareReportsTest, MustLoginTurnsEachBootModeIntoItsLoginForm)
{
    const fs::path path = m_Dir / "set.ini";
    struct Case
    {
        const char* mustLogin;
        int32_t before, after;
    } cases[] = {{"1", 4, 2}, {"1", 5, 5}, {"1", 1, 1}, {"1", 0, 2}, {"1", 3, 5}, {"1", 2, 2},
                 {"0", 4, 4}, {"x", 3, 3}, {"7", 6, 6}};
    for (const Case& c : cases)
    {
        WriteText(path, std::string("[set]\r\nMustLogin=") + c.mustLogin + "\r\n");
        // Preset before every read, since only MustLogin "1" may change the value and the rows
        // must not leak into each other.
        m_Client->m_ServiceStatus.m_IscsiParameter.m_nDisableBoot = c.before;
        ASSERT_TRUE(m_Client->ReadSetFile(path));
        EXPECT_EQ(m_Client->m_ServiceStatus.m_IscsiParameter.m_nDisableBoot, c.after)
            << c.mustLogin << " " << c.before;
    }
    // No "Password" key: the digest stays empty.
    EXPECT_EQ(m_Client->m_sAdminPassword, "");
    // A missing file makes ReadSetFile return false.
    EXPECT_FALSE(m_Client->ReadSetFile(m_Dir / "missing.ini"));
}

TEST_F(HardwareReportsTest, ImagePercentOfTheServerLinksTransfer)
{
    ASSERT_TRUE(m_Client->Start(1));
    // Expected 0 both with no server link and with a link that has no attached image.
    EXPECT_EQ(m_Client->GetImagePercent(nullptr), 0u) << "no link";
    auto link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                   connect_server);
    m_Client->SetServerLink(link);
    EXPECT_EQ(m_Client->GetImagePercent(nullptr), 0u) << "no image";
    auto image = std::make_shared<CDiskImage>(m_Dir / "x.vhd");
    link->AttachImage(image);
    struct Case
    {
        uint64_t done, total;
        uint32_t percent;
    } cases[] = {{0, 0, 0}, {5, 0, 0}, {0, 10, 0}, {5, 10, 50}, {9, 10, 90}, {10, 10, 100}, {11, 10, 100},
                 {1ull << 40, 3ull << 40, 33}};
    for (const Case& c : cases)
    {
        image->m_nTransferred = c.done;
        image->m_nSize = c.total;
        EXPECT_EQ(m_Client->GetImagePercent(nullptr), c.percent) << c.done << "/" << c.total;
    }
    m_Client->SetServerLink(nullptr);
}

TEST_F(HardwareReportsTest, VHDStatusAndDiskListGoToTheServerAndTheDesktop)
{
    ASSERT_TRUE(m_Client->Start(1));
    // Before any connection exists, each send with a null target returns false.
    EXPECT_FALSE(m_Client->SendVHDStatus(nullptr, true));
    EXPECT_FALSE(m_Client->SendUserDiskList(nullptr, true));
    EXPECT_FALSE(m_Client->SendHardwareInfo(nullptr, 0, true));
    EXPECT_FALSE(m_Client->SendHardwareInfoStatus(nullptr, false));

    // Builds a connection over a local socketpair so its frames can be read on the peer end; it is
    // marked logged in and added to m_ConnectList under the lock so that sends by role can find
    // it.
    auto pair = [&](int role, tcp::socket& peer) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        auto connection = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool,
                                                             *m_Client, role);
        connection->socket().assign(tcp::v4(), fds[0]);
        peer.assign(tcp::v4(), fds[1]);
        connection->SetLoginState(1);
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ConnectList.push_back(connection);
        return connection;
    };
    tcp::socket serverPeer(m_Io), desktopPeer(m_Io);
    auto server = pair(connect_server, serverPeer);
    auto desktop = pair(local_client, desktopPeer);
    m_Client->SetServerLink(server);
    // 3 of 4 transferred, so the desktop's status frame must show 75.
    auto image = std::make_shared<CDiskImage>(m_Dir / "x.vhd");
    image->m_nTransferred = 3;
    image->m_nSize = 4;
    server->AttachImage(image);
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_VHDUpdateStatus.m_dwStatus = 1;
        m_Client->m_VHDUpdateStatus.m_dwLastImageID = 77;
        m_Client->m_VHDUpdateStatus.m_tLastImageWriteTime = 1234567;
        // 2^33 checks that p4 carries a full 64-bit size.
        m_Client->m_VHDUpdateStatus.m_nValiddataSize = 1ull << 33;
    }

    m_Client->SendVHDStatus_safe();
    PeerFrame frame;
    ASSERT_TRUE(PeerNext(serverPeer, frame));
    EXPECT_EQ(frame.command, 83);
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(frame.p2, 77u);
    EXPECT_EQ(frame.p3, 1234567u);
    EXPECT_EQ(frame.p4, 1ull << 33);

    m_Client->SendVHDStatusToDesktop_safe();
    ASSERT_TRUE(PeerNext(desktopPeer, frame));
    EXPECT_EQ(frame.command, 83);
    EXPECT_EQ(frame.p2, 77u);
    // To the desktop, p3 holds the transfer percent (3/4 → 75) in place of the last image write
    // time sent to the server.
    EXPECT_EQ(frame.p3, 75u) << "the percent in place of the write time";
    EXPECT_EQ(frame.p4, 1ull << 33);

    m_Client->SendUserDiskList_safe(local_client);
    ASSERT_TRUE(PeerNext(desktopPeer, frame));
    EXPECT_EQ(frame.command, 6);
    EXPECT_NE(frame.data.find("<"), std::string::npos) << "an exported document";

    // Both connections are stopped and the server link is cleared before TearDown stops the
    // client.
    desktop->Stop();
    server->Stop();
    m_Client->SetServerLink(nullptr);
}

TEST_F(HardwareReportsTest, ReportsAreWellFormedWithMarkupInNames)
{
    ASSERT_TRUE(m_Client->Start(1));
    // After the start-up work, which fills the report's records itself.
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_pTimer != nullptr;
    }));
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                   connect_server);
    link->socket().assign(tcp::v4(), fds[0]);
    tcp::socket peer(m_Io);
    peer.assign(tcp::v4(), fds[1]);
    link->SetLoginState(1);
    {
        // The report records are guarded by m_ReportMutex, apart from m_ClientLock.
        boost::mutex::scoped_lock lock(m_Client->m_ReportMutex);
        m_Client->m_ReportParameter.m_sComputerName = L"PC<&\"01";
        m_Client->m_ReportHardware.m_sCPU = L"cpu <&\">";
    }
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ServiceStatus.m_IscsiParameter.m_sComputerName = L"PC<&\"01";
        m_Client->m_UserStatus.m_sLoginName = L"a&b<\"c";
    }
    ASSERT_TRUE(m_Client->SendHardwareInfo(link.get(), 1, true));
    PeerFrame frame;
    ASSERT_TRUE(PeerNext(peer, frame));
    ASSERT_EQ(frame.command, kMsgHardwareReport);
    EXPECT_EQ(frame.p1, 1u) << "a refresh";
    // Xmllint returning 0 means the document parses even though the names hold <, & and ".
    EXPECT_EQ(Xmllint(frame.data), 0) << frame.data;
    EXPECT_EQ(Attr(frame.data, "Name"), "PC&lt;&amp;&quot;01");
    EXPECT_EQ(Attr(frame.data, "CPU"), "cpu &lt;&amp;&quot;&gt;");
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // Made while holding m_ClientLock, as the user status it reads is guarded by that lock.
        ASSERT_TRUE(m_Client->SendUserStatusInfo(link.get(), true, true));
    }
    ASSERT_TRUE(PeerNext(peer, frame));
    ASSERT_EQ(frame.command, kMsgComputerRecord);
    EXPECT_EQ(Xmllint(frame.data), 0) << frame.data;
    EXPECT_EQ(Attr(frame.data, "LoginName"), "a&amp;b&lt;&quot;c");
    link->Stop();
}
