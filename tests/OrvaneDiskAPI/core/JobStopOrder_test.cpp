// The core's stop and a job that is running: the stop returns only once the
// job has sent its final report, so that whoever gave the job its callback
// (a console service, the web server) may go away after the stop.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/OrvaneDiskAPI/core/JobFixture.h"

namespace
{
using namespace jobtest;

struct StopWatch
{
    std::atomic<bool> stopReturned{false};
    std::atomic<bool> finalSeen{false};
    std::atomic<bool> finalAfterStop{false};
};

void OnReport(_writebackstatus* status, void* context)
{
    auto& watch = *static_cast<StopWatch*>(context);
    if (!status->Final.load())
        return;
    // If the stop waits for this report it cannot return meanwhile; the
    // wait is bounded so that a correct core only makes this test slower.
    WaitUntil([&] { return watch.stopReturned.load(); }, std::chrono::seconds(5));
    watch.finalAfterStop = watch.stopReturned.load();
    watch.finalSeen = true;
}

class JobStopOrderTest : public JobTest
{
};

TEST_F(JobStopOrderTest, StopReturnsOnlyAfterTheRunningJobsFinalReport)
{
    AddBase(1);
    AddChild(1, 2);
    WriteBlock(*Disks().GetLun(2), kFill);
    std::atomic<bool> entered{false}, release{false};
    Server().SetJobFault([&](const char* step) {
        if (std::strcmp(step, "start") == 0)
        {
            entered = true;
            WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
        }
        return false;
    });
    StopWatch watch;
    Job job = MergeJob(2);
    job->m_Para.Callback = &OnReport;
    job->m_Para.CallbackContext = &watch;
    ASSERT_EQ(Server().SaveWriteBackRestore(job), 1);
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, std::chrono::seconds(30)));

    std::thread stopper([&] {
        Server().Stop();
        watch.stopReturned = true;
    });
    // Once the stop has asked the job to end, let it go on to its end.
    EXPECT_TRUE(WaitUntil([&] { return job->m_nAbort.load() == 1; }, std::chrono::seconds(30)));
    release = true;
    stopper.join();
    ASSERT_TRUE(WaitUntil([&] { return watch.finalSeen.load(); }, std::chrono::seconds(30)));
    Server().SetJobFault(nullptr);
    EXPECT_FALSE(watch.finalAfterStop.load()) << "the stop returned while the job had not sent its final report";
}
}  // namespace
