// The console's disk jobs, settings, status and multicast commands through
// the stand-in console: a merge's progress reaches the console that asked
// for it and no other, a console that leaves mid-job is skipped, cancels
// find the running job, a compression reports as 131 and 130, and the
// settings, status and multicast documents.
#include <atomic>
#include <cstring>
#include <future>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"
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

// A compression beside a partitioned system disk: its progress comes as
// 131 and its end as 130 to the console that asked, and the new disk has
// the record's name.
TEST_F(ConsoleJobsTest, ACompressionReportsAs131And130)
{
    ORVANE_REQUIRE_PEERS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "qemu-img");
    CTempImageDir images{"orvane-console-compress"};
    CompactionDisk source;
    ASSERT_TRUE(MakeCompactionDisk(images, "source.img", 128ull << 20, source));
    const std::string vhd = File("sys.vhd");
    ASSERT_TRUE(Tool("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(source.path) + " " + Quote(vhd)));
    _virdiskinfo info;
    info.m_dwID = 60;
    info.m_byType = 3;
    info.m_bIsSystemDisk = 1;
    VirDiskText::CopyFixed(info.m_szName, L"sys");
    VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(vhd));
    ASSERT_EQ(m_Core->m_VirDiskManager.AddLun(info, nullptr), 0);

    EXPECT_EQ(Console("job 130 60 0 1 Packed"), "login 1\nreply 130 1\nprogress\nfinal 130 1\nopen\n");
    ASSERT_TRUE(JobsEnded());
    const auto made = m_Core->m_VirDiskManager.GetLun(1);  // the lowest free ID
    ASSERT_TRUE(made);
    EXPECT_EQ(fs::path(ws2utf8(made->GetDiskPath())).filename().string(), "Packed.vhd");
}

TEST_F(ConsoleJobsTest, RepairAnswersNotice58OnlyWhenAskedTo)
{
    // An unknown disk cannot be repaired; param 2 = 1 asks for no notice,
    // so the status answer is the next message.
    const std::string out = Console("q 161 77 0 0 0 - post 161 77 1 0 - - q 20 0 0 0 0 -");
    EXPECT_EQ(out.rfind("login 1\ngot 1 58 0 0\ngot 20 0 0 ", 0), 0u) << out;
}
}  // namespace

namespace
{
// A settings document of the core's own settings with one edit, as
// another console would send it.
std::string SettingsDocument(CiSCSIServer& core, const std::function<void(CTreeListDataItem&)>& edit)
{
    CTempDir dir;
    CiSCSIServer writer(dir.path());
    boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
    writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, core.GetOptionVal(OPT_iSCSIPort));
    writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, core.GetOptionVal(OPT_ClientPort));
    if (edit)
        edit(*writer.m_Option.m_pOption);
    CMarkup xml;
    EXPECT_TRUE(writer.m_Option.Export_(xml, nullptr, 0, false));
    return ws2utf8(xml.GetDoc());
}

TEST_F(ConsoleJobsTest, SettingsAndStatusDocuments)
{
    {
        boost::mutex::scoped_lock lock(g_OptionMain->m_Mutex);
        g_OptionMain->m_pOption->SetItemData(OPT_Profiles, L"kept-profile");
    }
    EXPECT_EQ(Console("xml 16 " + File("settings.xml") + " xml 20 " + File("status.xml")),
              "login 1\nreply 16 0\nreply 20 0\nopen\n");
    // The whole program settings, defaults included.
    const std::string settings = ReadText(File("settings.xml"));
    EXPECT_NE(settings.find("<Profiles>kept-profile</Profiles>"), std::string::npos) << settings;
    EXPECT_NE(settings.find("<ClientPort>3266</ClientPort>"), std::string::npos) << settings;
    // One status record with the core's figures.
    const std::string status = ReadText(File("status.xml"));
    EXPECT_EQ(status.rfind("<Item ID=\"1\" OnlineTime=\"", 0), 0u) << status;
    EXPECT_EQ(status.find("TotalMemory=\"0\""), std::string::npos) << status;
    EXPECT_NE(status.find(" TotalUser=\"0\""), std::string::npos) << status;
}

TEST_F(ConsoleJobsTest, ASettingsDocumentTellsWhetherARestartIsNeeded)
{
    WriteText(File("dns.xml"), SettingsDocument(*m_Core, [](CTreeListDataItem& root) {
                  root.SetItemDataVal(OPT_DHCPDns1IP, 0x0A090807);
              }));
    const int64_t port = m_Core->GetOptionVal(OPT_iSCSIPort) + 1;
    WriteText(File("port.xml"), SettingsDocument(*m_Core, [&](CTreeListDataItem& root) {
                  root.SetItemDataVal(OPT_DHCPDns1IP, 0x0A090807);
                  root.SetItemDataVal(OPT_iSCSIPort, port);
              }));
    // Only the port differs from the first document: the port alone
    // takes effect at the next start.
    WriteText(File("bad.xml"), "<Option");
    EXPECT_EQ(Console("q 17 0 0 0 0 " + File("dns.xml") + " q 17 0 0 0 0 " + File("port.xml") + " q 17 0 0 0 0 " +
                      File("bad.xml")),
              "login 1\ngot 0 6 0 0\ngot 2 6 0 0\ngot 1 6 0 0\nopen\n");
    EXPECT_EQ(m_Core->GetOptionVal(OPT_DHCPDns1IP), 0x0A090807);
    EXPECT_EQ(m_Core->GetOptionVal(OPT_iSCSIPort), port);
    // Saved: a fresh core on the folder reads the new values.
    CiSCSIServer reader(m_Dir.path());
    ASSERT_TRUE(reader.m_Option.Load());
    EXPECT_EQ(reader.GetOptionVal(OPT_iSCSIPort), port);
    // Not restarted by the import.
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 1);
}

TEST_F(ConsoleJobsTest, MulticastCommandsAnswerForTheirDisk)
{
    AddPointWithBlocks();
    // Before the service runs, nothing is pushed; on loopback it starts for
    // disk 1, pushes it and cancels the push, and stops.
    EXPECT_EQ(Console("q 110 0 0 0 0 - q 113 77 0 0 0 - q 115 77 0 0 0 - post 106 1 2130706433 0 - - xml 110 " +
                      File("mc.xml") +
                      " q 113 1 0 0 0 - q 115 1 0 0 0 - q 115 1 0 0 0 - post 107 0 0 0 - - q 113 1 0 0 0 -"),
              "login 1\ngot 110 0 0 170\ngot 114 0 77 0\ngot 116 0 77 0\nreply 110 1\ngot 114 1 1 0\ngot 116 1 1 "
              "0\ngot 116 0 1 0\ngot 114 0 1 0\nopen\n");
    EXPECT_EQ(ReadText(File("mc.xml")).rfind("<Item ID=\"1\" MulticastStage=\"", 0), 0u);
}
}  // namespace
