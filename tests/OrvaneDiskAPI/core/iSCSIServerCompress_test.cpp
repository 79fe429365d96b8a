// The compression job and the repair job on a started core, over a system
// disk that sfdisk, mkfs.fat, mkntfs and ntfscp laid out and qemu-img turned
// into a VHD: a replacement keeps the disk's ID and file name, swaps the
// image before the restore points go and moves their computers to the
// disk; a compression beside the disk is a new base disk with the next
// free name and the lowest free ID; the refusals beside a queued save or a
// super-user computer; a cancel and a failed swap leave the disk as it was;
// the repair changes no byte. Files are checked with ntfscat.
#include <gtest/gtest.h>

#include <condition_variable>

#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "tests/OrvaneDiskAPI/core/JobFixture.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"

namespace
{
namespace fs = boost::filesystem;
using L = CompactionLayout;
// The ID of the system disk that SetUp registers; the checked log lines carry it as Disk ID(60).
constexpr uint32_t kSys = 60;

// Each test starts with a compaction layout image converted to a dynamic VHD in the boot folder
// and registered as system disk kSys. The job and swap hooks a test sets are cleared in TearDown.
class CompressTest : public jobtest::JobTest
{
protected:
    void SetUp() override
    {
        ORVANE_REQUIRE_PEERS("sfdisk", "mkfs.fat", "mcopy", "mkntfs", "ntfscp", "ntfscat", "qemu-img");
        jobtest::JobTest::SetUp();
        ASSERT_TRUE(MakeCompactionDisk(m_Images, "source.img", 128ull << 20, m_Source));
        // The raw source image becomes boot/sys.vhd in the dynamic VHD subformat.
        ASSERT_TRUE(Tool("qemu-img convert -f raw -O vpc -o subformat=dynamic " + Quote(m_Source.path) + " " +
                         Quote(Boot("sys.vhd"))));
        _virdiskinfo info;
        info.m_dwID = kSys;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"sys");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(Boot("sys.vhd")));
        // AddLun is expected to return 0 when the disk is added.
        ASSERT_EQ(Disks().AddLun(info, nullptr), 0);
    }
    void TearDown() override
    {
        // The hooks capture test locals by reference, so they are cleared before any later job
        // could call them.
        Server().SetJobFault(nullptr);
        CVirtualDisk::SetReplaceFault(nullptr);
        // Each computer's disk manager is closed under its mutex before the base teardown, and
        // computers a test never set are skipped.
        for (const SessionPtr& pc : {m_Pc7, m_Pc8})
            if (pc)
            {
                boost::mutex::scoped_lock lock(pc->m_Mutex);
                pc->CloseLunManager(0);
            }
        jobtest::JobTest::TearDown();
    }
    // Builds a compression job of kSys with WriteType 4. beside sets NewRestorePoint to 1 (a new
    // base disk beside kSys), while 0 replaces the disk. The name is copied up to kNameChars.
    Job CompressJob(bool beside, const std::wstring& name = L"")
    {
        auto job = std::make_shared<_writebackcommand>();
        job->m_Para.SystemDiskID = kSys;
        job->m_Para.WriteType = 4;
        job->m_Para.NewRestorePoint = beside ? 1 : 0;
        wstringcopy(job->m_Para.Name, write_back_para::kNameChars, name);
        return job;
    }
    // The NTFS files of a disk's image as ntfscat reads them, by SHA-256.
    void ExpectNtfsFiles(const std::string& image)
    {
        const std::string raw = m_Images.File("out.raw"), ntfs = m_Images.File("out.p2");
        ASSERT_TRUE(Tool("qemu-img convert -O raw " + Quote(image) + " " + Quote(raw)));
        // The NTFS partition is cut out with dd at L::ntfs for L::ntfsBytes; with bs=1M both are
        // given in whole MiB, hence the shift by 20.
        ASSERT_TRUE(Tool("dd if=" + Quote(raw) + " of=" + Quote(ntfs) + " bs=1M skip=" +
                         std::to_string(L::ntfs >> 20) + " count=" + std::to_string(L::ntfsBytes >> 20) +
                         " status=none"));
        for (const auto& [name, bytes] : m_Source.ntfsFiles)
        {
            SCOPED_TRACE(name);
            const std::string got = m_Images.File("got.bin");
            ASSERT_EQ(RunPeer("ntfscat -f " + Quote(ntfs) + " " + name + " > " + Quote(got)).status, 0);
            const std::string want = Sha256File(fs::path(HostFile(m_Images, "want.bin", bytes)));
            if (name == "pagefile.sys" || name == "hiberfil.sys")
                EXPECT_NE(Sha256File(fs::path(got)), want);  // their clusters are not copied
            else
                EXPECT_EQ(Sha256File(fs::path(got)), want);
        }
        // The scratch images are removed so the next call starts from empty files.
        fs::remove(raw);
        fs::remove(ntfs);
    }
    // Maps the SHA-256 of every file in the boot folder by file name; equal maps show that no file
    // was added, removed or changed.
    std::map<std::string, std::string> BootShas()
    {
        std::map<std::string, std::string> shas;
        for (const auto& e : fs::directory_iterator(m_Dir / "boot"))
            shas[e.path().filename().string()] = Sha256File(e.path());
        return shas;
    }

    CTempImageDir m_Images{"orvane-compress"};
    CompactionDisk m_Source;
};

TEST_F(CompressTest, ReplacementKeepsIDAndFileAndRemovesTheRestorePointsAfterTheSwap)
{
    // Builds the chain 60, 61, 62 with pc7 on 62 and pc8 on 61, so both restore points have a
    // computer to move.
    AddChild(kSys, 61);
    AddChild(61, 62);
    SetSystem(m_Pc7, L"62");
    SetSystem(m_Pc8, L"61");
    const uint64_t before = uint64_t(FileSize(fs::path(Boot("sys.vhd"))));
    // SaveWriteBack of a WriteType 4 job without a new restore point runs the replacement.
    ASSERT_EQ(Server().SaveWriteBack(CompressJob(false)), 1);
    ASSERT_TRUE(JobsEnded());
    const auto disk = Disks().GetLun(kSys);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->IsOpen());
    EXPECT_EQ(fs::path(ws2utf8(disk->GetDiskPath())).filename().string(), "sys.vhd");
    // The file has shrunk, yet it keeps its name and the disk's ID and is open again.
    EXPECT_LT(uint64_t(FileSize(fs::path(Boot("sys.vhd")))), before);
    EXPECT_FALSE(Disks().GetLun(61));
    EXPECT_FALSE(Disks().GetLun(62));
    EXPECT_FALSE(InSettings(61));
    EXPECT_FALSE(IsFile(fs::path(Boot("rp61.vhd"))));
    // Both computers moved to the base disk once its restore points were gone.
    EXPECT_EQ(System(m_Pc7), L"60");
    EXPECT_EQ(System(m_Pc8), L"60");
    ExpectNtfsFiles(Boot("sys.vhd"));
}

TEST_F(CompressTest, CompressionBesideTheDiskIsANewBaseDiskWithTheNextFreeName)
{
    // The placeholder takes the name Compact.vhd, so the next free name is Compact(1).vhd.
    std::ofstream(Boot("Compact.vhd")) << "x";
    const auto shas = BootShas();
    ASSERT_EQ(Server().CompressDisk(&CompressJob(true, L"Compact")->m_Para), 1);
    ASSERT_TRUE(JobsEnded());
    const auto made = Disks().GetLun(1);  // the lowest free ID
    ASSERT_TRUE(made);
    EXPECT_EQ(fs::path(ws2utf8(made->GetDiskPath())).filename().string(), "Compact(1).vhd");
    // Parent 0 makes the new disk a base disk, and it is also in the settings.
    EXPECT_EQ(Disks().GetParentID(1), 0u);
    EXPECT_TRUE(InSettings(1));
    // Every file present before, including sys.vhd and the placeholder, is byte-identical
    // afterwards.
    for (const auto& [file, sha] : shas)
        EXPECT_EQ(Sha256File(m_Dir / "boot" / file), sha) << file;
    ExpectNtfsFiles(Boot("Compact(1).vhd"));
}

// A replacement would drop a queued save's writes or its new restore point,
// and the cache of a super-user computer on the disk; a compression beside
// the disk runs with them.
TEST_F(CompressTest, ReplacementIsRefusedBesideAQueuedSaveOrASuperUserComputer)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    // Each job that reaches "start" signals entered and is parked there until open is set.
    // Returning false lets the step go on.
    Server().SetJobFault([&](const char* step) {
        if (std::string(step) == "start")
        {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        }
        return false;
    });
    // pc7 on disk 60, as a super-user with an open disk manager, must block the replacement.
    SetSystem(m_Pc7, L"60");
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        ASSERT_TRUE(m_Pc7->ChangeSuperUser(1, 0, std::wstring()));
        ASSERT_EQ(m_Pc7->OpenLunManager(0), 1);
    }
    EXPECT_EQ(Server().CompressDisk(CompressJob(false)), 0);
    EXPECT_NE(LogText().find("CompressDisk Error: a super-user computer writes Disk ID(60)"), std::string::npos);

    auto save = std::make_shared<_writebackcommand>();
    save->m_Para.SystemDiskID = kSys;
    save->m_Para.ComputerID = 7;
    save->m_Para.NewRestorePoint = 1;
    // A save of pc7 with a new restore point is queued and then waited into the start hook, so it
    // is in progress during the next checks.
    ASSERT_EQ(Server().SaveWriteBackUser(save), 1);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        // Super-user status is dropped and the count refreshed, so the queued save is the only
        // reason left to refuse.
        m_Pc7->ChangeSuperUser(0, 0, std::wstring());
    }
    Server().m_ConnectManager.UpdateSuperUserCount();
    const auto files = BootShas();
    EXPECT_EQ(Server().CompressDisk(CompressJob(false)), 0);
    EXPECT_NE(LogText().find("CompressDisk Error: a save or merge writes Disk ID(60)"), std::string::npos);
    // The refused replacement leaves the boot folder with as many files as before.
    EXPECT_EQ(BootShas().size(), files.size());  // its new image went again
    const Job beside = CompressJob(true, L"side");
    beside->m_nAbort = 1;  // queued beside the save, then cancelled
    // A job beside the disk is accepted while the save runs, and m_nAbort ends it once it is let
    // go.
    EXPECT_EQ(Server().CompressDisk(beside), 1);
    {
        std::lock_guard<std::mutex> lock(m);
        // Setting open releases every job parked in the start hook.
        open = true;
        cv.notify_all();
    }
    ASSERT_TRUE(JobsEnded());
}

// While a replacement runs, a save of that disk is refused: the swap would
// drop its writes. The computer's cache stays for a later save.
TEST_F(CompressTest, ASaveIsRefusedWhileAReplacementRuns)
{
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, open = false;
    Server().SetJobFault([&](const char* step) {
        if (std::string(step) == "start")
        {
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
        }
        return false;
    });
    const Job compress = CompressJob(false);
    compress->m_nAbort = 1;  // ends as soon as it is let go
    // The replacement is parked in the start hook, so it is running when the save arrives.
    ASSERT_EQ(Server().CompressDisk(compress), 1);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; }));
    }
    SetSystem(m_Pc7, L"60");
    std::string cache;
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        ASSERT_TRUE(m_Pc7->ChangeSuperUser(1, 0, std::wstring()));
        ASSERT_EQ(m_Pc7->OpenLunManager(0), 1);
        // The path of pc7's write cache for kSys is kept, to prove that the refused save leaves
        // the cache file in place.
        const auto unit = m_Pc7->LunManager()->GetWriteCacheDisk(kSys);
        ASSERT_TRUE(unit && unit->GetDisk() && unit->GetDisk()->GetCacheFile());
        cache = ws2utf8(unit->GetDisk()->GetCacheFile()->GetDiskPath());
    }
    auto save = std::make_shared<_writebackcommand>();
    save->m_Para.SystemDiskID = kSys;
    save->m_Para.ComputerID = 7;
    // The save is refused and logged, it adds no pending save, and the cache file remains.
    EXPECT_EQ(Server().SaveWriteBackUser(save), 0);
    EXPECT_NE(LogText().find("SaveWriteBack Error: Disk ID(60) is being replaced by its compression"),
              std::string::npos);
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        EXPECT_EQ(m_Pc7->m_nPendingSaves, 0u);
    }
    EXPECT_TRUE(IsFile(fs::path(cache)));
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    ASSERT_TRUE(JobsEnded());
}

TEST_F(CompressTest, ACancelOrAFailedSwapLeavesTheDiskAsItWas)
{
    AddChild(kSys, 61);
    SetSystem(m_Pc7, L"61");
    const auto shas = BootShas();
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round);
        // Round 0 cancels the job from its start hook through StopWriteDiskThread, while round 1
        // makes the image swap fail at step 1.
        if (round == 0)
            Server().SetJobFault([this](const char* step) {
                if (std::string(step) == "start")
                    Server().StopWriteDiskThread(kSys, 0, 0, 4, nullptr);
                return false;
            });
        else
            CVirtualDisk::SetReplaceFault([](int step) { return step == 1; });
        // Both rounds are accepted, so the failure shows only in the unchanged files, disk,
        // restore point and computer.
        ASSERT_EQ(Server().CompressDisk(CompressJob(false)), 1);
        ASSERT_TRUE(JobsEnded());
        // The hooks are reset every round, so round 1 runs with only the swap fault.
        Server().SetJobFault(nullptr);
        CVirtualDisk::SetReplaceFault(nullptr);
        EXPECT_EQ(BootShas(), shas);
        ASSERT_TRUE(Disks().GetLun(kSys));
        EXPECT_TRUE(Disks().GetLun(kSys)->IsOpen());
        EXPECT_TRUE(Disks().GetLun(61));
        EXPECT_EQ(System(m_Pc7), L"61");
    }
}

TEST_F(CompressTest, TheRepairLogsResultZeroAndChangesNoByte)
{
    const auto shas = BootShas();
    // The call by ID returns 1, and the repair's result appears in the log once its job has run.
    EXPECT_EQ(Server().FixWin7Pro(kSys), 1);
    EXPECT_TRUE(WaitUntil([&] {
        return LogText().find("FixWin7Pro Disk ID(60) is fixed, result:0") != std::string::npos;
    }));
    // The direct form with the disk returns that result, 0, itself.
    EXPECT_EQ(Server().FixWin7Pro(Disks().GetLun(kSys), 0), 0);
    // The job pool is drained before the boot files are compared.
    DrainJobPool(Server());
    EXPECT_EQ(BootShas(), shas);

    // A 32 MiB data disk with ID 3 is added that is not a system disk.
    ASSERT_EQ(ORVANEDISK_Create_VHD(Server(), utf82ws(Boot("data.vhd")).c_str(), 32 * jobtest::kMiB), 1);
    _virdiskinfo info;
    info.m_dwID = 3;
    info.m_byType = 3;
    info.m_bIsSystemDisk = 0;
    VirDiskText::CopyFixed(info.m_szName, L"data");
    VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(Boot("data.vhd")));
    ASSERT_EQ(Disks().AddLun(info, nullptr), 0);
    // The repair returns 0 both for the data disk and for the unregistered ID 99, and logs that
    // neither can be opened.
    EXPECT_EQ(Server().FixWin7Pro(3), 0);
    EXPECT_EQ(Server().FixWin7Pro(99), 0);
    EXPECT_NE(LogText().find("FixWin7Pro Error: Disk ID(3) cann't open!"), std::string::npos);
    EXPECT_NE(LogText().find("FixWin7Pro Error: Disk ID(99) cann't open!"), std::string::npos);
}
}  // namespace
