// The management API's service family with a recording web server object:
// every function's result without a core, the statuses of a start and a
// stop with listener 1 first and status 1 on a pool thread, the console's
// listener carried by the web object into a later core, the web object
// left or deleted by Close, a reader's counted reference holding back the
// deletion, and the disk jobs after a close.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <future>

#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;

namespace
{
class ServiceApi : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteSettings(m_Dir.path(), m_nIscsiPort, m_nClientPort));
        SetIscsiServerFolder(m_Dir.path());
        SetWebServerFactory(&CRecordingWeb::Make);
        g_Heard.Take();
    }
    void TearDown() override
    {
        ORVANEDISK_iSCSI_Close(1);
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        SetWebServerFactory(nullptr);
        SetIscsiServerFolder({});
        g_Heard.Take();
    }
    // The listeners of the core Init made on loopback only.
    static void Loopback()
    {
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        ASSERT_TRUE(core);
        core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    }

    CTempDir m_Dir;
    uint16_t m_nIscsiPort = FreePort();
    uint16_t m_nClientPort = FreePort();
};

void ErrorListener(unsigned, unsigned, void*) {}

TEST(ServiceApiNoCore, EveryFunctionGivesItsNoCoreResult)
{
    ASSERT_FALSE(AcquireIscsiServer());
    ASSERT_FALSE(AcquireWebServerLink());
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_OnError(&ErrorListener, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(1), 0);
    for (int id : {0, 1, 67, 68})
        EXPECT_FALSE(CheckOption(id)) << id;
    EXPECT_EQ(ORVANEDISK_InstallThreadExcept(), 1);
    EXPECT_EQ(ORVANEDISK_UninstallThreadExcept(), 1);
    EXPECT_EQ(ORVANEDISK_UninstallProcessExcept(), 1);
    ClearIscsiServer(nullptr);

    // Without a core the record is zeroed but for its size tag.
    _serverstatus record;
    record.m_dwOnlineUser = 5;
    record.m_nReadSize = 77;
    record.m_dwCpuTemperature = 9;
    EXPECT_EQ(ORVANEDISK_iSCSI_Status(&record), 1);
    EXPECT_EQ(record.m_dwSize, 64u);
    EXPECT_EQ(record.m_dwOnlineUser, 0u);
    EXPECT_EQ(record.m_nReadSize, 0u);
    EXPECT_EQ(record.m_dwCpuTemperature, 0u);
    for (uint32_t tag : {63u, 65u})
    {
        _serverstatus wrong;
        wrong.m_dwSize = tag;
        wrong.m_dwOnlineUser = 5;
        EXPECT_EQ(ORVANEDISK_iSCSI_Status(&wrong), 0);
        EXPECT_EQ(wrong.m_dwOnlineUser, 5u);
    }
    EXPECT_EQ(ORVANEDISK_iSCSI_Status(nullptr), 0);
}

TEST(ServiceApiNoCore, CoreFileLimitIsFiveHundredMebibytes)
{
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    EXPECT_EQ(ORVANEDISK_InstallProcessExcept(), 1);
    struct rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &now), 0);
    EXPECT_EQ(now.rlim_cur, 524288000u);
    EXPECT_EQ(now.rlim_max, 524288000u);
    ::setrlimit(RLIMIT_CORE, &before);
}

TEST_F(ServiceApi, StartAndCloseReportInOrderListenerOneFirst)
{
    EXPECT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Init(), 0);
    Loopback();
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_OnError(&ErrorListener, nullptr), 1);
    EXPECT_TRUE(CheckOption(1));
    EXPECT_TRUE(CheckOption(67));
    EXPECT_FALSE(CheckOption(0));
    EXPECT_FALSE(CheckOption(68));

    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    ASSERT_TRUE(WaitUntil([] { return g_Heard.Count() == 5; }));
    // Status 1 comes from a pool thread, the others on the caller's.
    EXPECT_NE(g_Heard.ThreadOf("console 1"), std::this_thread::get_id());
    EXPECT_EQ(g_Heard.ThreadOf("console 0"), std::this_thread::get_id());
    std::vector<std::string> heard = g_Heard.Take();
    // The web object starts after the core; status 1 may come either side of it.
    std::vector<std::string> start(heard.begin(), heard.begin() + 2);
    EXPECT_EQ(start, (std::vector<std::string>{"console 0", "web 0"}));
    std::vector<std::string> rest(heard.begin() + 2, heard.end());
    std::erase(rest, "web start");
    EXPECT_EQ(rest, (std::vector<std::string>{"console 1", "web 1"}));
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 1);
    EXPECT_TRUE(Connects("127.0.0.1", m_nIscsiPort));

    // A second start changes nothing in the core and reports nothing.
    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    heard = g_Heard.Take();
    std::erase(heard, "web start");
    EXPECT_TRUE(heard.empty());

    _serverstatus record;
    EXPECT_EQ(ORVANEDISK_iSCSI_Status(&record), 1);
    EXPECT_GT(record.m_tOnlineTime, 0);
    EXPECT_GT(record.m_nTotalMemory, 0u);

    // Close(0) leaves the web object alive and stopped by nobody.
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 1);
    EXPECT_EQ(g_Heard.Take(), (std::vector<std::string>{"console 2", "web 2", "console 3", "web 3"}));
    EXPECT_FALSE(AcquireIscsiServer());
    EXPECT_TRUE(AcquireWebServerLink());
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
    EXPECT_FALSE(Connects("127.0.0.1", m_nIscsiPort));
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
}

TEST_F(ServiceApi, ConsoleListenerLeftWithTheWebObjectReachesTheNextCore)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);  // created, never started: still deleted
    EXPECT_FALSE(AcquireIscsiServer());
    ASSERT_TRUE(AcquireWebServerLink());
    EXPECT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 0);

    // Start makes the core itself and takes the listener from the web object.
    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    ASSERT_TRUE(WaitUntil([] { return g_Heard.Count() == 5; }));
    const std::vector<std::string> heard = g_Heard.Take();
    EXPECT_EQ(heard.front(), "console 0");
    EXPECT_NE(std::find(heard.begin(), heard.end(), "console 1"), heard.end());

    // Close(1): the web object is stopped and deleted first and hears no more.
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(1), 1);
    EXPECT_EQ(g_Heard.Take(), (std::vector<std::string>{"web stop", "web deleted", "console 2", "console 3"}));
    EXPECT_FALSE(AcquireWebServerLink());

    // The listener went with the web object: a new core has none.
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    Loopback();
    g_Heard.Take();
    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    ASSERT_TRUE(WaitUntil([] { return g_Heard.Count() == 3; }));
    std::vector<std::string> later = g_Heard.Take();
    std::erase(later, "web start");
    EXPECT_EQ(later, (std::vector<std::string>{"web 0", "web 1"}));
}

TEST_F(ServiceApi, CloseWithNoCoreStillDeletesTheWebObject)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    g_Heard.Take();
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(1), 0);
    EXPECT_EQ(g_Heard.Take(), (std::vector<std::string>{"web stop", "web deleted"}));
    EXPECT_FALSE(AcquireWebServerLink());
}

TEST_F(ServiceApi, WithoutAFactoryTheCoreRunsAlone)
{
    SetWebServerFactory(nullptr);
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    Loopback();
    EXPECT_FALSE(AcquireWebServerLink());
    EXPECT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    ASSERT_TRUE(WaitUntil([] { return g_Heard.Count() == 2; }));
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(1), 1);
    EXPECT_EQ(g_Heard.Take(), (std::vector<std::string>{"console 0", "console 1", "console 2", "console 3"}));
}

TEST_F(ServiceApi, DeletionWaitsForTheReadersReferences)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    Loopback();
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    std::shared_ptr<CiSCSIServer> reader = AcquireIscsiServer();
    ASSERT_TRUE(reader);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 1);
    EXPECT_FALSE(AcquireIscsiServer());
    EXPECT_FALSE(WaitIscsiServersDeleted(std::chrono::milliseconds(300)));
    // The closed core is whole while it is held.
    _serverstatus record;
    EXPECT_EQ(reader->GetStatus(&record), 1);
    EXPECT_FALSE(reader->IsStarted());
    reader.reset();
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
}

TEST_F(ServiceApi, InitWaitingForADeletionLeavesTheServiceLockFree)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    std::shared_ptr<CiSCSIServer> reader = AcquireIscsiServer();
    ASSERT_TRUE(reader);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    // Init waits for the held core's deletion; meanwhile Close is answered.
    std::future<int> init = std::async(std::launch::async, [] { return ORVANEDISK_iSCSI_Init(); });
    EXPECT_EQ(init.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    std::future<int> close = std::async(std::launch::async, [] { return ORVANEDISK_iSCSI_Close(0); });
    EXPECT_EQ(close.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    reader.reset();
    ASSERT_EQ(init.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(init.get(), 1);
    EXPECT_EQ(close.get(), 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
}

TEST_F(ServiceApi, WorkQueuedOnANeverStartedCoreDoesNotHoldUpItsDeletion)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    {
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        ASSERT_TRUE(core);
        core->PostJob([held = core] {});
    }
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
    EXPECT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 0);
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
}

TEST_F(ServiceApi, CloseCancelsARunningJobAndEmptiesTheJobList)
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    Loopback();
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.SystemDiskID = 3;
    std::atomic<bool> running{false}, ended{false};
    {
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        ASSERT_TRUE(core->StartRecycleThread(job));
        // As a job family's handler: it leaves the list when it ends, and
        // the close waits for that.
        core->PostJob([job, &running, &ended, jobs = core.get()] {
            running = true;
            // Bounded: a job that never saw its flag fails the test below.
            for (int i = 0; i < 3000 && !job->m_nAbort.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ended = job->m_nAbort.load() != 0;
            jobs->EraseWritebackPara(job);
        });
        ASSERT_TRUE(WaitUntil([&] { return running.load(); }));
        EXPECT_EQ(core->WriteBackCount(), 1u);
        // Kept past the close to look at the lists.
        std::shared_ptr<CiSCSIServer> held = core;
        EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 1);
        EXPECT_EQ(held->WriteBackCount(), 0u);
        EXPECT_TRUE(held->ConfirmJobs().empty());
        EXPECT_FALSE(held->StartRecycleThread(nullptr));
    }
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
    EXPECT_TRUE(ended.load());
}
}  // namespace
