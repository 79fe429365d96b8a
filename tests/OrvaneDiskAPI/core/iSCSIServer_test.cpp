// The server core's status listeners and its list of disk jobs.
#include <gtest/gtest.h>

#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/TestSupport.h"

namespace
{
// A job's key is its disk, computer and kind; the tests build duplicates and near-duplicates by
// varying these three fields.
std::shared_ptr<_writebackcommand> Job(uint32_t disk, uint32_t computer, uint8_t kind)
{
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.SystemDiskID = disk;
    job->m_Para.ComputerID = computer;
    job->m_Para.WriteType = kind;
    return job;
}

class ServerTest : public ::testing::Test
{
protected:
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
};

TEST_F(ServerTest, StatusGoesToListenerOneThenTwoSkippingMissingOnes)
{
    std::vector<int> heard;
    // With no listener set, the status change still returns 1.
    EXPECT_EQ(m_Server.ChangeServiceStatus(SERVICE_STARTING), 1);
    m_Server.SetStatusListener2([&](int s) { heard.push_back(20 + s); });
    m_Server.ChangeServiceStatus(SERVICE_STARTED);
    m_Server.SetStatusListener1([&](int s) { heard.push_back(10 + s); });
    m_Server.ChangeServiceStatus(SERVICE_STOPPING);
    // Listener one reports before listener two. STARTED reached only listener two, as 21; STOPPING
    // reached both, as 12 and 22.
    EXPECT_EQ(heard, (std::vector<int>{21, 12, 22}));
}

TEST_F(ServerTest, OneJobPerKeyAndAnEndedJobCanBeQueuedAgain)
{
    auto save = Job(5, 7, 0);
    EXPECT_TRUE(m_Server.StartRecycleThread(save));
    // Same disk, computer and kind as a queued job: refused.
    EXPECT_FALSE(m_Server.StartRecycleThread(Job(5, 7, 0)));
    EXPECT_TRUE(m_Server.StartRecycleThread(Job(5, 7, 4)));  // a compression of the same disk
    EXPECT_TRUE(m_Server.StartRecycleThread(Job(5, 8, 0)));
    EXPECT_EQ(m_Server.WriteBackCount(), 3u);

    // Erasing matches the job object itself, not its key, so an equal-keyed new object is refused.
    EXPECT_FALSE(m_Server.EraseWritebackPara(Job(5, 7, 0)));  // equal key, other job
    EXPECT_TRUE(m_Server.EraseWritebackPara(save));
    // Once the first job is erased, its key is free to be queued again.
    EXPECT_TRUE(m_Server.StartRecycleThread(Job(5, 7, 0)));
}

TEST_F(ServerTest, JobPoolGrowsWithTheQueue)
{
    auto& pool = *m_Server.GetJobPool();
    // The first start gives the idle service a thread and one more; the
    // measure counts n threads as n - 1.
    m_Server.StartRecycleThread(Job(1, 1, 0));  // measure 0 < 0 + 2: 2 threads
    m_Server.StartRecycleThread(Job(2, 1, 0));  // 1 < 1 + 2: 3
    m_Server.StartRecycleThread(Job(3, 1, 0));  // 2 < 2 + 2: 4
    EXPECT_EQ(pool.ThreadCount(0), 4u);
    EXPECT_FALSE(m_Server.StartRecycleThread(Job(3, 1, 0)));  // refused, yet the pool still grew
    EXPECT_EQ(pool.ThreadCount(0), 5u);
    // After this erase two jobs are queued, which is the 2 in the next comparison.
    EXPECT_TRUE(m_Server.EraseWritebackPara(m_Server.FindWriteDiskCommand_(1, 1, 0, 0)));
    m_Server.StartRecycleThread(Job(4, 1, 0));  // 4 < 2 + 2 is false: no growth
    EXPECT_EQ(pool.ThreadCount(0), 5u);
}

TEST_F(ServerTest, StopByKeySetsTheCancelFlag)
{
    auto job = Job(9, 3, 0);
    ASSERT_TRUE(m_Server.StartRecycleThread(job));
    std::shared_ptr<_writebackcommand> found;
    // Disk 0 matches no queued job, so the call returns false and leaves found empty.
    EXPECT_FALSE(m_Server.StopWriteDiskThread(0, 3, 0, 0, &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_TRUE(m_Server.StopWriteDiskThread(9, 3, 0, 0, &found));
    EXPECT_EQ(found, job);
    // A match hands back the same job object and sets its cancel flag to 1; the job itself must
    // notice the flag.
    EXPECT_EQ(job->m_nAbort.load(), 1);
}

TEST(WriteBackRecords, ProgressRecordStartsFromTheRequest)
{
    write_back_para request;
    request.SystemDiskID = 4;
    request.ComputerID = 6;
    request.WriteType = 4;
    request.ListenerToken = 77;
    _writebackstatus status;
    status.Percent = 50;
    status.Final = 1;
    // Reset copies the ids, token and kind from the request and clears Percent and Final. It sets
    // the status record's size tag to 64, while the request's own tag is 1088.
    status.Reset(request);
    EXPECT_EQ(status.m_nSize.load(), 64u);
    EXPECT_EQ(status.SystemDiskID.load(), 4u);
    EXPECT_EQ(status.ComputerID.load(), 6u);
    EXPECT_EQ(status.Percent.load(), 0u);
    EXPECT_EQ(status.Final.load(), 0);
    EXPECT_EQ(status.ListenerToken.load(), 77u);
    EXPECT_EQ(status.WriteType.load(), 4);
    EXPECT_EQ(request.m_nSize, 1088u);
}
}  // namespace
