// The one-second loop with injected clocks: the host name only in the first
// ten minutes, the name servers always, the boot-volume space every tenth
// tick (1 GiB free exactly on a small tmpfs), the server lost for 10,000
// against 10,001 ms also across the wrap of the millisecond count, the move
// of the server link after eleven failed connects, peers on one image
// counted once, and the delayed-action question to the desktop program.
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "tests/OrvaneInstall/service/ClientRecorder.h"

namespace fs = boost::filesystem;

namespace
{
const fs::path kBootFixtures = fs::path(ORVANE_SOURCE_DIR) / "tests/OrvaneInstall/boot/fixtures";

std::atomic<uint32_t> g_Now{0};
uint32_t FakeNow()
{
    return g_Now.load();
}

class OnTimeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // No real adapter is read or waited for.
        ClientSystem().readAdaptersWaiting = [](CAdapterInfo&, bool) {};
        ClientSystem().readAdapters = [](CAdapterInfo&) {};
        SetMonotonicSource(FakeNow);
        m_Client = std::make_shared<CRecordingClient>();
        ASSERT_TRUE(m_Client->Start(1));
    }
    void TearDown() override
    {
        if (m_Desktop)
            m_Desktop->Stop();
        m_Client->Stop();
        m_DesktopPeer.reset();
        m_Desktop.reset();
        m_Client.reset();
        SetMonotonicSource(nullptr);
    }
    void MakeBootVolume(const fs::path& host)
    {
        fs::create_directories(host / "Boot");
        fs::copy_file(kBootFixtures / "empty.ipxe", host / "Boot" / "ip.ipxe", fs::copy_options::overwrite_existing);
    }
    template <class F>
    auto Locked(F f)
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return f();
    }
    void OpenDesktop()
    {
        m_Desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                       local_client);
        m_DesktopPeer = std::make_unique<CWirePeer>(m_Client->io_context());
        m_DesktopPeer->Pair(*m_Desktop);
        m_Desktop->SetLoginState(1);
        Locked([&] { m_Client->m_ConnectList.push_back(m_Desktop); });
        ASSERT_TRUE(m_Desktop->Start());
    }
    void Tick()
    {
        Locked([&] { return m_Client->OnTime(); });
    }
    // The desktop's frames of one tick: everything up to its 83, which the
    // loop sends last.
    std::vector<CWirePeer::Frame> DesktopTick()
    {
        Tick();
        std::vector<CWirePeer::Frame> frames;
        CWirePeer::Frame frame;
        while (m_DesktopPeer->Next(frame))
        {
            if (frame.command == 83)
                break;
            frames.push_back(frame);
        }
        return frames;
    }
    ISCSI_PARAMETER_& Parameter() { return m_Client->m_ServiceStatus.m_IscsiParameter; }

    CTempDir m_Dir{"orvane-ontime"};
    CSeamRecorder m_Seams{m_Dir.path()};
    std::shared_ptr<CRecordingClient> m_Client;
    std::shared_ptr<CAdminConnection> m_Desktop;
    std::unique_ptr<CWirePeer> m_DesktopPeer;
};

TEST_F(OnTimeTest, HostNameOnlyInTheFirstTenMinutesNameServersAlways)
{
    Locked([&] { Parameter().m_sComputerName = L"PC-07"; });
    m_Seams->uptime = 599;
    Tick();
    Tick();  // now equal
    EXPECT_EQ(m_Seams->hostNames, std::vector<std::string>{"PC-07"});
    {
        std::lock_guard<std::mutex> lock(m_Seams->mutex);
        m_Seams->currentHostName = "pc-07";  // letter case does not count
    }
    Tick();
    EXPECT_EQ(m_Seams->hostNames.size(), 1u);

    Locked([&] { Parameter().m_sComputerName = L"PC-08"; });
    m_Seams->uptime = 600;
    fs::remove(ClientSystem().sResolvConf);
    Locked([&] { m_Client->m_dwStepFlags &= ~static_cast<uint32_t>(kStepNameServers); });
    Tick();
    EXPECT_EQ(m_Seams->hostNames.size(), 1u);
    EXPECT_EQ(ReadText(ClientSystem().sResolvConf), "nameserver 192.0.2.53\nnameserver 198.51.100.53\n");

    // An empty name never renames the machine.
    Locked([&] { Parameter().m_sComputerName.clear(); });
    m_Seams->uptime = 5;
    Tick();
    EXPECT_EQ(m_Seams->hostNames.size(), 1u);
}

TEST_F(OnTimeTest, BootVolumeSpaceEveryTenthTick)
{
    MakeBootVolume(m_Dir / "host");
    OpenDesktop();
    Locked([&] { m_Client->m_nTick = 8; });
    EXPECT_TRUE(DesktopTick().empty());  // 9
    const std::vector<CWirePeer::Frame> tenth = DesktopTick();
    ASSERT_GE(tenth.size(), 1u);
    EXPECT_EQ(tenth[0].command, 20);
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(ClientSystem().sHostRoot.c_str(), &vfs), 0);
    EXPECT_EQ(tenth[0].p1, static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks);
    EXPECT_LE(tenth[0].p2, tenth[0].p1);
    for (int tick = 11; tick < 20; ++tick)
        EXPECT_TRUE(DesktopTick().empty()) << tick;
    const std::vector<CWirePeer::Frame> twentieth = DesktopTick();
    ASSERT_GE(twentieth.size(), 1u);
    EXPECT_EQ(twentieth[0].command, 20);
}

// A boot volume of its own, tmpfs with exactly 1 GiB free: the loop reports
// the space and warns, since the space is not above 1 GiB. The mount lives
// in a mount namespace of the test's own; that needs a process without
// other threads, so it is made before the client starts.
class OnTimeSmallVolumeTest : public OnTimeTest
{
protected:
    void SetUp() override
    {
        const fs::path host = m_Dir / "small";
        fs::create_directories(host);
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            GTEST_SKIP() << "no mount namespace here";
        // One page for the boot script beside the 1 GiB.
        const std::string options = "size=" + std::to_string((1ull << 30) + 4096);
        if (mount("tmpfs", host.c_str(), "tmpfs", 0, options.c_str()) != 0)
            GTEST_SKIP() << "tmpfs cannot be mounted here";
        m_bMounted = true;
        fs::create_directories(host / "Boot");
        WriteText(host / "Boot" / "ip.ipxe", ReadText(kBootFixtures / "empty.ipxe"));
        ClientSystem().sHostRoot = host.string();
        OnTimeTest::SetUp();
    }
    void TearDown() override
    {
        if (m_Client)
            OnTimeTest::TearDown();
        if (m_bMounted)
            umount((m_Dir / "small").c_str());
    }
    bool m_bMounted = false;
};

TEST_F(OnTimeSmallVolumeTest, ExactlyOneGiBFreeAlsoWarns)
{
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(ClientSystem().sHostRoot.c_str(), &vfs), 0);
    ASSERT_EQ(static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bfree, 1ull << 30) << "tmpfs accounting differs here";
    OpenDesktop();
    Locked([&] { m_Client->m_nTick = 9; });
    const std::vector<CWirePeer::Frame> frames = DesktopTick();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].command, 20);
    EXPECT_EQ(frames[0].p2, 1ull << 30);
    EXPECT_EQ(frames[1].command, 2);
    EXPECT_EQ(frames[1].p1, 51u);
}

TEST_F(OnTimeTest, ServerLostClosesItsImageAfterMoreThanTenSeconds)
{
    for (uint32_t start : {1000000u, 0xFFFFF000u})  // the second passes the wrap of the count
    {
        SCOPED_TRACE(start);
        auto link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                       connect_server);
        m_Client->SetServerLink(link);
        link->AttachImage(std::make_shared<CDiskImageBase>());
        Locked([&] {
            m_Client->m_bUpdateRunning = 1;
            m_Client->m_dwStepFlags |= kStepUploadStarted;
        });
        g_Now = start;
        m_Client->MarkServerLost();
        g_Now = start + 10000;
        Tick();
        EXPECT_NE(link->m_pDiskImage, nullptr);
        EXPECT_EQ(m_Client->m_bUpdateRunning, 1u);
        g_Now = start + 10001;
        Tick();
        EXPECT_EQ(link->m_pDiskImage, nullptr);
        EXPECT_EQ(m_Client->m_bUpdateRunning, 0u);
        EXPECT_EQ(m_Client->m_dwStepFlags & kStepUploadStarted, 0u);
        m_Client->ClearServerLost();
        m_Client->SetServerLink(nullptr);
    }
    const std::vector<std::string> calls = m_Client->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "StopP2pClient 0"), 2);
}

TEST_F(OnTimeTest, ElevenFailedConnectsMoveTheLinkToTheNewTarget)
{
    const boost::asio::ip::tcp::endpoint old(boost::asio::ip::make_address_v4("127.0.0.1"), 1);
    auto link = std::make_shared<CAdminAutoReconnect>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client, old,
                                                      connect_server);
    // No dial within the test: the tick that would dial is an hour away.
    link->SetTickInterval(boost::posix_time::hours(1));
    m_Client->SetServerLink(link);
    Locked([&] { Parameter().m_sTargetIP = L"127.0.0.9"; });
    for (int i = 0; i < 10; ++i)
        link->OnConnectTimeout();
    Tick();
    EXPECT_EQ(link->RemoteEndpoint(), old);
    link->OnConnectTimeout();
    Tick();
    EXPECT_EQ(link->RemoteEndpoint(),
              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.9"), 3266));
    // Not an address: the link stays where it is.
    Locked([&] { Parameter().m_sTargetIP = L"server.example"; });
    Tick();
    EXPECT_EQ(link->RemoteEndpoint().port(), 3266);
    link->Stop();
    m_Client->SetServerLink(nullptr);
}

TEST_F(OnTimeTest, GameDiskStepTellsTheServerWhenItServesTheGameDisk)
{
    // A real TCP link over loopback, so that its remote address is the server's.
    boost::asio::ip::tcp::acceptor acceptor(m_Client->io_context(),
                                            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    auto link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                   connect_server);
    CWirePeer server(m_Client->io_context());
    link->socket().connect(acceptor.local_endpoint());
    acceptor.accept(server.socket());
    link->SetLoginState(1);
    ASSERT_TRUE(link->Start());
    m_Client->SetServerLink(link);
    Locked([&] {
        Parameter().m_bHaveGameDisk = 1;
        Parameter().m_bIbftGrub = 1;
        Parameter().m_sTargetIP = L"127.0.0.1";
        m_Client->m_dwStepFlags |= kStepNameServers | kStepBootParam80;
    });
    Tick();
    CWirePeer::Frame frame;
    ASSERT_TRUE(server.NextOf(40, frame));
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_NE(m_Client->m_dwStepFlags & kStepGameDisk, 0u);
    link->Stop();
    m_Client->SetServerLink(nullptr);
}

TEST_F(OnTimeTest, PeersOnOneImageAreCountedOnce)
{
    auto image = [](uint32_t id, uint64_t done, uint64_t total, uint32_t sectors) {
        auto made = std::make_shared<CDiskImage>(fs::path("/nonexistent/image.vhd"));
        made->m_nDiskID = id;
        made->m_nTransferred = done;
        made->m_nSize = total;
        made->m_ReadTick.Log(sectors);
        made->m_WriteTick.Log(sectors / 2);
        return made;
    };
    auto peer = [&](std::shared_ptr<CDiskImage> served) {
        auto connection = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool,
                                                             *m_Client, remote_client);
        connection->AttachImage(served);
        Locked([&] { m_Client->m_ConnectList.push_back(connection); });
    };
    peer(image(7, 50, 200, 8));
    peer(image(7, 50, 200, 8));   // the same image to a second peer
    peer(image(9, 300, 300, 4));  // the one the server link transfers
    auto link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                   connect_server);
    link->AttachImage(image(9, 1, 2, 0));
    m_Client->SetServerLink(link);
    Tick();
    Locked([&] {
        EXPECT_EQ(m_Client->m_ServiceStatus.m_nReadBytes, 8u * 512);
        EXPECT_EQ(m_Client->m_ServiceStatus.m_nWriteBytes, 4u * 512);
        EXPECT_EQ(m_Client->m_ServiceStatus.m_dwImagePercent, 25u);
    });
    m_Client->SetServerLink(nullptr);
}

TEST_F(OnTimeTest, DelayedActionAskedWithTheShortestDelayRebootFirst)
{
    OpenDesktop();
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // Two hours around now: a test that crosses an hour stays inside.
    const int start = local.tm_hour, end = (local.tm_hour + 2) % 24;
    struct Case
    {
        uint32_t reboot, shutdown;
        uint64_t delay, kind;
    };
    for (const Case& c : {Case{60, 60, 60, 0}, Case{90, 30, 30, 1}, Case{0, 45, 45, 1}})
    {
        Locked([&] {
            m_Client->m_DelayReboot = DELAY_REBOOT_PARA_{c.reboot, start, end, 0};
            m_Client->m_DelayShutdown = DELAY_REBOOT_PARA_{c.shutdown, start, end, 0};
            m_Client->CheckDalayReboot(false);
        });
        CWirePeer::Frame frame;
        ASSERT_TRUE(m_DesktopPeer->NextOf(159, frame));
        EXPECT_EQ(frame.p1, c.delay);
        EXPECT_EQ(frame.p2, c.kind);
    }
    // Done in this occurrence already: nothing is asked, and the loop asks
    // only what is due.
    Locked([&] {
        m_Client->m_DelayShutdown = DELAY_REBOOT_PARA_{};
        m_Client->m_UserStatus.m_tLastRebootTime = static_cast<uint64_t>(now);
        m_Client->m_DelayReboot = DELAY_REBOOT_PARA_{60, start, end, 0};
        m_Client->m_DelayUpdate = DELAY_REBOOT_PARA_{5, start, end, 0};
    });
    Tick();
    Locked([&] { m_Client->CheckDalayReboot(true); });
    CWirePeer::Frame frame;
    ASSERT_TRUE(m_DesktopPeer->NextOf(159, frame));
    EXPECT_EQ(frame.p1, 5u);  // the update window, asked for after an update only
    EXPECT_EQ(frame.p2, 0u);
}
}  // namespace
