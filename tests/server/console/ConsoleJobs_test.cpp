// The console's disk jobs, settings, status and multicast commands through
// the stand-in console: a merge's progress reaches the console that asked
// for it and no other, a console that leaves mid-job is skipped, cancels
// find the running job, and the settings and status documents.
#include <atomic>
#include <cstring>
#include <future>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/server/console/ConsoleFixture.h"

namespace fs = boost::filesystem;

namespace
{
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBase = 1, kPoint = 2;
// Enough blocks that the merge's percent moves between its reports.
constexpr uint64_t kBlocks = 300;

class ConsoleJobsTest : public ConsoleServiceTest
{
protected:
    void SetUp() override
    {
        ConsoleServiceTest::SetUp();
        m_Core = AcquireIscsiServer();
        ASSERT_TRUE(m_Core);
    }
    void TearDown() override
    {
        if (m_Core)
            m_Core->SetJobFault(nullptr);
        m_Core.reset();
        ConsoleServiceTest::TearDown();
    }
    std::string File(const std::string& name) { return (m_Dir.path() / name).string(); }
    // A base image with one restore point below it holding kBlocks blocks.
    void AddPointWithBlocks()
    {
        const std::string base = File("base.vhd");
        ASSERT_EQ(ORVANEDISK_Create_VHD(*m_Core, utf82ws(base).c_str(), 64 * kMiB), 1);
        _virdiskinfo info;
        info.m_dwID = kBase;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"base");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(base));
        ASSERT_EQ(m_Core->m_VirDiskManager.AddLun(info, nullptr), 0);
        _virdiskinfo child;
        child.m_dwID = kPoint;
        child.m_dwParentID = kBase;
        child.m_byType = 3;
        child.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(child.m_szName, L"rp");
        VirDiskText::CopyFixed(child.m_szDiskPath, utf82ws(File("rp.vhd")));
        ASSERT_EQ(m_Core->m_VirDiskManager.AddSubLun(child, nullptr), 0);
        const auto point = m_Core->m_VirDiskManager.GetLun(kPoint);
        ASSERT_TRUE(point);
        for (uint64_t n = 0; n < kBlocks; ++n)
        {
            auto block = std::make_shared<CSector4K>();
            block->ClearData(true);
            std::memset(block->GetDataPtrForWrite(), 0xA7, CSector4K::kBlockSize);
            block->m_BlockNum = n;
            std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
            ASSERT_TRUE(point->Write(block, 128, nullptr, false));
        }
    }
    bool JobsEnded()
    {
        return WaitUntil([&] { return m_Core->WriteBackCount() == 0; }, std::chrono::seconds(30));
    }

    std::shared_ptr<CiSCSIServer> m_Core;
};

TEST_F(ConsoleJobsTest, AMergesProgressReachesTheRequestingConsoleOnly)
{
    AddPointWithBlocks();
    const std::string ready = File("other-ready"), done = File("job-done");
    // The other console waits logged in, then asks for the status: nothing
    // of the job may come before that answer.
    auto other = std::async(std::launch::async, [&] {
        return Console("touch " + ready + " waitfile " + done + " q 20 0 0 0 0 -");
    });
    const std::string out = Console("waitfile " + ready + " job 10 2 0 0 - touch " + done);
    EXPECT_EQ(out, "login 1\nreply 10 1\nprogress\nfinal 10 1\nopen\n");
    const std::string seen = other.get();
    EXPECT_EQ(seen.substr(0, seen.find("got 20")), "login 1\n") << seen;
    ASSERT_TRUE(JobsEnded());
    EXPECT_FALSE(m_Core->m_VirDiskManager.GetLun(kPoint));

    // Jobs the core refuses answer 0 and report nothing more; a save with
    // param 2 = 0 ignores its argument record.
    EXPECT_EQ(Console("job 10 77 0 1 name job 130 77 0 1 name"), "login 1\nreply 10 0\nreply 130 0\nopen\n");
}

TEST_F(ConsoleJobsTest, AConsoleThatLeavesMidJobIsSkipped)
{
    AddPointWithBlocks();
    std::atomic<bool> entered{false}, release{false};
    m_Core->SetJobFault([&](const char* step) {
        if (std::strcmp(step, "start") == 0)
        {
            entered = true;
            WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
        }
        return false;
    });
    EXPECT_EQ(Console("post 10 2 0 0 - - drop"), "login 1\nclosed\n");
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, std::chrono::seconds(30)));
    ASSERT_TRUE(WaitUntil([&] { return m_Server->ConsoleCount() == 0; }, std::chrono::seconds(30)));
    release = true;
    ASSERT_TRUE(JobsEnded());
    EXPECT_FALSE(m_Core->m_VirDiskManager.GetLun(kPoint));
    // The service goes on answering.
    EXPECT_EQ(Console("q 103 2 0 0 0 -"), "login 1\ngot 103 0 0 0\nopen\n");
}

TEST_F(ConsoleJobsTest, CancelsFindTheRunningJobOnly)
{
    AddPointWithBlocks();
    std::atomic<bool> entered{false}, release{false};
    m_Core->SetJobFault([&](const char* step) {
        if (std::strcmp(step, "start") == 0)
        {
            entered = true;
            WaitUntil([&] { return release.load(); }, std::chrono::seconds(30));
        }
        return false;
    });
    auto job = std::async(std::launch::async, [&] { return Console("job 10 2 0 0 -"); });
    ASSERT_TRUE(WaitUntil([&] { return entered.load(); }, std::chrono::seconds(30)));
    // Another computer's key, the compression kind, then the job's own key.
    EXPECT_EQ(Console("q 103 2 5 0 0 - q 132 2 0 0 0 - q 103 2 0 0 0 -"),
              "login 1\ngot 103 0 0 0\ngot 132 0 0 0\ngot 103 1 0 0\nopen\n");
    release = true;
    EXPECT_EQ(job.get(), "login 1\nreply 10 1\nfinal 10 0\nopen\n");
    ASSERT_TRUE(JobsEnded());
    // The cancelled merge kept the restore point.
    EXPECT_TRUE(m_Core->m_VirDiskManager.GetLun(kPoint));
}

TEST_F(ConsoleJobsTest, RepairAnswersNotice58OnlyWhenAskedTo)
{
    // An unknown disk cannot be repaired; param 2 = 1 asks for no notice,
    // so the status answer is the next message.
    const std::string out = Console("q 161 77 0 0 0 - post 161 77 1 0 - - q 20 0 0 0 0 -");
    EXPECT_EQ(out.rfind("login 1\ngot 1 58 0 0\ngot 20 0 0 ", 0), 0u) << out;
}
}  // namespace
