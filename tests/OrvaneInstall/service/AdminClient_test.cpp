// The client service's root object: start and stop with its five workers
// and its log, dispatch by connection role, and elapsed times that hold
// across the wrap of the 32-bit millisecond count.
#include "OrvaneInstall/service/AdminClient.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;

namespace
{
// Points every path of the global ClientSystem into a temp folder and stubs the host rename;
// TearDown restores it all, plus the monotonic source.
class AdminClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Saved = ClientSystem();
        // Logs go to iSCSIlog under this folder, where TodaysLog reads them.
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        ClientSystem().sResolvConf = (m_Dir / "resolv.conf").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        // The one-second loop renames the machine during its first minutes.
        ClientSystem().setHostName = [](const std::string&) { return 0; };
        ClientSystem().nListenPort = 0;  // the fixed port is the machine's
    }
    void TearDown() override
    {
        ClientSystem() = m_Saved;
        // Undoes the fake clock even when the wrap test failed part way.
        SetMonotonicSource(nullptr);
    }

    // Log files are named base_YYYYMMDD.txt by the local date.
    std::string TodaysLog(const std::string& base)
    {
        char date[16];
        std::time_t now = std::time(nullptr);
        std::strftime(date, sizeof date, "%Y%m%d", std::localtime(&now));
        return ReadText(m_Dir / "iSCSIlog" / (base + "_" + date + ".txt"));
    }

    CTempDir m_Dir;
    ClientSystem_ m_Saved;
};

TEST_F(AdminClientTest, StartZeroDoesNothing)
{
    auto client = std::make_shared<CAdminClient>();
    // Start(0) fails with no workers, no log folder and no step flags.
    EXPECT_FALSE(client->Start(0));
    EXPECT_EQ(client->m_IoService.ThreadCount(), 0u);
    EXPECT_FALSE(fs::exists(m_Dir / "iSCSIlog"));
    EXPECT_EQ(client->m_dwStepFlags, 0u);
}

TEST_F(AdminClientTest, StartRunsFiveWorkersAndStopJoinsThem)
{
    auto client = std::make_shared<CAdminClient>();
    ASSERT_TRUE(client->Start(1));
    EXPECT_EQ(client->m_IoService.ThreadCount(), CAdminClient::kWorkerThreads);
    EXPECT_TRUE(client->m_dwStepFlags & kStepStarted);
    EXPECT_TRUE(client->m_pSectorPool->IsLoaded());
    // The posted start-up work runs on a worker: no boot parameters here.
    for (int i = 0; i < 500 && TodaysLog("iSCSIlog").find("Read iSCSI Parameter file is not found: ") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Set by hand so that Stop can be seen clearing both the upload step flag and the update flag.
    client->m_dwStepFlags |= kStepUploadStarted;
    client->m_bUpdateRunning = 1;
    ASSERT_TRUE(client->Stop());
    EXPECT_EQ(client->JoinedThreads(), CAdminClient::kWorkerThreads);
    EXPECT_FALSE(client->m_dwStepFlags & kStepUploadStarted);
    EXPECT_EQ(client->m_bUpdateRunning, 0u);
    // Stop also unloads the sector pool.
    EXPECT_FALSE(client->m_pSectorPool->IsLoaded());
    const std::string log = TodaysLog("iSCSIlog");
    EXPECT_NE(log.find("iSCSI Client Start, version: 1.8.6969.20221207, Run as service: 1, Log folder: " +
                       (m_Dir / "iSCSIlog").string()),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Read iSCSI Parameter file is not found: "), std::string::npos);
}

TEST_F(AdminClientTest, NotAsServiceLogsUnderTheOtherName)
{
    auto client = std::make_shared<CAdminClient>();
    // 0 selects the iSCSI_log file name.
    client->m_bRunAsService = 0;
    ASSERT_TRUE(client->Start(1));
    client->Stop();
    EXPECT_NE(TodaysLog("iSCSI_log").find("Run as service: 0"), std::string::npos);
}

// A tick of the one-second timer waits for the client lock; Stop must not
// join the workers while holding it.
TEST_F(AdminClientTest, StopWhileATimerTickWaitsForTheClientLock)
{
    auto client = std::make_shared<CAdminClient>();
    ASSERT_TRUE(client->Start(1));
    std::atomic<int> ticks{0};
    // The start-up work makes its own timer first; this one replaces it.
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(client->m_ClientLock);
        return client->m_pTimer != nullptr;
    }));
    {
        // Replaced under the client lock, which the new timer also takes for each 1 ms tick, so
        // ticks keep contending with Stop for it.
        boost::mutex::scoped_lock lock(client->m_ClientLock);
        client->m_pTimer = std::make_shared<CDeadlineTimer<boost::mutex>>(client->io_context(), client->m_ClientLock);
        client->m_pTimer->m_Interval = boost::posix_time::milliseconds(1);
        client->m_pTimer->m_Callback = [&] {
            ++ticks;
            return true;
        };
        client->m_pTimer->Restart_timer();
    }
    // Waits up to 1 s for three ticks.
    for (int i = 0; i < 200 && ticks.load() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(ticks.load(), 3);
    ASSERT_TRUE(client->Stop());
    EXPECT_EQ(client->JoinedThreads(), CAdminClient::kWorkerThreads);
    // No tick may follow Stop's return: 20 ms is twenty intervals.
    int after = ticks.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ticks.load(), after);
}

// Records which role handler a message reached.
class DispatchClient : public CAdminClient
{
public:
    // Role of the last handler reached; 0 means none.
    int m_nLast = 0;

protected:
    int handle_message_connect_server(std::shared_ptr<CAdminMsg>, CAdminConnection*) override { return Mark(1); }
    int handle_message_local_client(std::shared_ptr<CAdminMsg>, CAdminConnection*) override { return Mark(2); }
    int handle_message_remote_client(std::shared_ptr<CAdminMsg>, CAdminConnection*) override { return Mark(3); }
    int handle_message_connect_client(std::shared_ptr<CAdminMsg>, CAdminConnection*) override { return Mark(4); }

private:
    int Mark(int role)
    {
        m_nLast = role;
        // 10 + role keeps a handled result apart from the 0 that an unhandled message gives.
        return 10 + role;
    }
};

TEST_F(AdminClientTest, MessagesGoToTheHandlerOfTheConnectionsRole)
{
    DispatchClient client;
    auto pool = std::make_shared<CSector4KPool>();
    auto msg = std::make_shared<CAdminMsg>();
    // Roles 1 to 4 reach their own handler; 0, 5 and -1 return 0 and reach none.
    for (int role : {0, 1, 2, 3, 4, 5, -1})
    {
        client.m_nLast = 0;
        auto connection = std::make_shared<CAdminConnection>(client.io_context(), pool, client, role);
        int result = client.handle_message(msg, connection.get());
        if (role >= 1 && role <= 4)
        {
            EXPECT_EQ(result, 10 + role);
            EXPECT_EQ(client.m_nLast, role);
        }
        else
        {
            EXPECT_EQ(result, 0) << role;
            EXPECT_EQ(client.m_nLast, 0) << role;
        }
    }
    // A null connection is not handled either.
    EXPECT_EQ(client.handle_message(msg, nullptr), 0);
    CAdminClient plain;
    auto connection = std::make_shared<CAdminConnection>(plain.io_context(), pool, plain, connect_server);
    EXPECT_EQ(plain.handle_message(msg, connection.get()), 0) << "no handler yet: not handled";
}

TEST_F(AdminClientTest, ResetAndSettingsPathAndRecords)
{
    CAdminClient client;
    client.m_VHDUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kFinish;
    client.m_VHDUpdateStatus.m_dwLastImageID = 9;
    client.m_VHDUpdateStatus.m_nValiddataSize = 100;
    client.m_ImageDetail1 = IMAGE_DETAIL_{5, 4096, "/x/BASE.VHD"};
    client.m_ImageDetail2 = IMAGE_DETAIL_{6, 8192, "/x/SUPER.VHD"};
    // Reset clears both image records and the update status.
    client.Reset();
    for (const IMAGE_DETAIL_* detail : {&client.m_ImageDetail1, &client.m_ImageDetail2})
    {
        EXPECT_EQ(detail->m_nVersion, 0u);
        EXPECT_EQ(detail->m_nFileSize, 0u);
        EXPECT_TRUE(detail->m_Path.empty());
    }
    EXPECT_TRUE(client.m_VHDUpdateStatus.IsUnknow());
    EXPECT_EQ(client.m_VHDUpdateStatus.m_dwLastImageID, 0u);
    EXPECT_EQ(client.m_VHDUpdateStatus.m_nValiddataSize, 0u);
    // The set file comes from sHostRoot until m_BootVolumeRoot is set, then from that.
    EXPECT_EQ(client.GetSetFilePath(), m_Dir / "host" / "Boot" / "set.ini");
    client.m_BootVolumeRoot = "/mnt/other";
    EXPECT_EQ(client.GetSetFilePath(), fs::path("/mnt/other/Boot/set.ini"));
    ISCSI_PARAMETER_* record = client.GetPIscsiParameter();
    ASSERT_NE(record, nullptr);
    // A fresh parameter record holds port 3260 and boot LUN -1.
    EXPECT_EQ(record->m_nTargetPort, 3260u);
    EXPECT_EQ(record->m_nBootLun, -1);
    EXPECT_EQ(client.m_ServiceStatus.m_nReserved, -1);
    EXPECT_EQ(client.m_nTick, 1u);
    // On a fresh client each of these returns true.
    EXPECT_TRUE(client.OnShutdown());
    EXPECT_TRUE(client.InitService());
    EXPECT_TRUE(client.StartVNCServer("pw", 5900));
}

// The adapters are the test's; the connection is a real loopback one.
class AdapterClient : public CAdminClient
{
public:
    std::vector<std::string> m_Addresses;

protected:
    // Replaces adapter discovery with one adapter for each test address, in order.
    void RefreshAdapters() override
    {
        m_AdapterInfo.m_Adapters.clear();
        for (const auto& address : m_Addresses)
        {
            auto adapter = boost::make_shared<AdapterNetwork>();
            adapter->SetIpAddress(address.c_str());
            m_AdapterInfo.m_Adapters.push_back(adapter);
        }
    }
};

TEST_F(AdminClientTest, LoginAdapterCarriesTheConnectionsLocalAddress)
{
    AdapterClient client;
    auto pool = std::make_shared<CSector4KPool>();
    auto connection = std::make_shared<CAdminConnection>(client.io_context(), pool, client, connect_server);
    boost::asio::ip::tcp::acceptor acceptor(client.io_context(),
                                            {boost::asio::ip::address_v4::loopback(), 0});
    connection->socket().connect(acceptor.local_endpoint());

    client.m_Addresses = {"10.0.0.5", "127.0.0.1"};
    // An adapter whose address equals the connection's local address wins; with no match the first
    // adapter is returned, and with none an empty pointer.
    auto adapter = client.GetLoginAdapterNetwork(connection.get());
    ASSERT_TRUE(adapter);
    EXPECT_STREQ(adapter->m_IPAddress.String, "127.0.0.1");
    client.m_Addresses = {"10.0.0.5", "10.0.0.6"};
    adapter = client.GetLoginAdapterNetwork(connection.get());
    ASSERT_TRUE(adapter);
    EXPECT_STREQ(adapter->m_IPAddress.String, "10.0.0.5") << "no match: the first";
    client.m_Addresses.clear();
    EXPECT_FALSE(client.GetLoginAdapterNetwork(connection.get()));
}

// Fake 32-bit millisecond count handed to SetMonotonicSource.
uint32_t g_nFakeNow = 0;
uint32_t FakeNow()
{
    return g_nFakeNow;
}

TEST_F(AdminClientTest, ServerLostTimeHoldsAcrossTheWrap)
{
    SetMonotonicSource(FakeNow);
    CAdminClient client;
    g_nFakeNow = 0xFFFFF000u;  // 4096 ms before the count wraps
    EXPECT_FALSE(client.ServerLostLongerThan(0)) << "not lost yet";
    client.MarkServerLost();
    g_nFakeNow = 0xFFFFF000u + 9000;  // past 2^32
    // Elapsed time is a 32-bit difference: 0xFFFFF000 + 9000 wraps to 4904, yet 4904 − 0xFFFFF000
    // modulo 2^32 is 9000, not more than 10000.
    EXPECT_FALSE(client.ServerLostLongerThan(10000));
    g_nFakeNow = 0xFFFFF000u + 10001;
    // 10001 ms is strictly more than 10000.
    EXPECT_TRUE(client.ServerLostLongerThan(10000));
    client.ClearServerLost();
    // Cleared: no loss, however short the limit.
    EXPECT_FALSE(client.ServerLostLongerThan(0));
    // A loss stamped exactly at 0 is still a loss.
    g_nFakeNow = 0;
    client.MarkServerLost();
    g_nFakeNow = 20000;
    // 20000 ms since the stamp at 0 is more than 10000.
    EXPECT_TRUE(client.ServerLostLongerThan(10000));
}

TEST_F(AdminClientTest, FirstTenMinutesReadTheUptime)
{
    long uptime = 0;
    // Replaces the uptime reading with this local's value.
    ClientSystem().uptime = [&] { return uptime; };
    // Below 600 s counts as the first ten minutes; 600 itself no longer does.
    const std::pair<long, bool> cases[] = {
        {0, true}, {599, true}, {600, false}, {50L * 24 * 3600, false},
        // 49.7 days plus a minute: a 32-bit millisecond count would read 60 s.
        {4294967L + 60, false},
        {-1, false},  // unreadable
    };
    for (const auto& [seconds, first] : cases)
    {
        uptime = seconds;
        EXPECT_EQ(CAdminClient::InFirstTenMinutes(), first) << seconds;
    }
}

// The default seam, with sysinfo failing (a seccomp filter in a child).
TEST_F(AdminClientTest, UnreadableUptimeIsNotTheFirstTenMinutes)
{
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // Loads the syscall number; sysinfo returns EPERM, every other call is allowed.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sysinfo, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        // No-new-privs lets an unprivileged process install the filter; exit code 90 marks that it
        // could not be set, which the parent reports as a skip.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(90);
        // A fresh ClientSystem brings back the default uptime reading, which then fails under the
        // filter.
        ClientSystem() = ClientSystem_();
        // The child exits 0 only if uptime reads -1 and InFirstTenMinutes is false; _exit keeps
        // the child from running the test framework's exit code.
        long up = ClientSystem().uptime();
        ::_exit(up == -1 && !CAdminClient::InFirstTenMinutes() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must exit normally; a signal fails the test.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90)
        GTEST_SKIP() << "no seccomp here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
}  // namespace
