/*
 * Tests of CLocalVhdSet. The fixture builds a boot folder: ext4 on a loop device where one can be
 * set up, otherwise a plain folder. It makes VHD images with qemu-img, writes block indexes for
 * them and fills a disk list. Each test then drives RefreshVhdList or LastStep and checks the
 * status state and which files remain in the boot folder. SetUp points the global ClientSystem
 * host root at this folder and TearDown puts the saved settings back. InstallSet must run first
 * wherever the boot manager has to know the volume.
 */
#include "OrvaneInstall/vhd/LocalVhdSet.h"

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/vhd/VHD.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Single quotes keep a path with spaces as one word in the shell commands built for Run and Shell.
std::string Q(const fs::path& p)
{
    return "'" + p.string() + "'";
}

// A boot volume (ext4 on a loop device, or a plain folder where loop devices
// are not available) with the VHD set built on a base image, and a disk list
// the test fills.
class LocalVhdSetTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SetUp overwrites sHostRoot below, so the whole settings object is saved here and
        // restored in TearDown; without that, later tests would see this test's root.
        m_Saved = ClientSystem();
        // The loop-device path is tried only when Unavailable() gives an empty reason. If
        // creating, formatting or mounting fails, m_Root stays empty and the folder fallback below
        // is used.
        if (CLoopDevice::Unavailable().empty())
        {
            // 512ull << 20 is 536870912 bytes, a 512 MiB backing image.
            m_Loop = std::make_unique<CLoopDevice>(512ull << 20);
            if (m_Loop->ok() && m_Loop->Do("mkfs.ext4 -q -F {}") == 0 && m_Loop->Mount(m_Loop->device()) == 0)
                m_Root = m_Loop->MountPoint();
        }
        if (m_Root.empty())
            m_Root = m_Dir / "host";
        // Every file the tests touch goes through F, so it lives in this Boot folder under
        // whichever root was chosen.
        fs::create_directories(m_Root / "Boot");
        ClientSystem().sHostRoot = m_Root.string();
    }
    void TearDown() override
    {
        ClientSystem() = m_Saved;
        // The settings are restored before the loop device object is destroyed.
        m_Loop.reset();
    }

    fs::path F(const std::string& name) const { return m_Root / "Boot" / name; }

    // The qemu-img vpc format gives a real VHD image; the default size is 8M.
    void Vhd(const fs::path& file, const std::string& size = "8M")
    {
        ASSERT_EQ(::Run("qemu-img create -q -f vpc " + Q(file) + " " + size), 0);
    }
    // The set built on `base`; the boot manager then knows the volume.
    void InstallSet(const std::string& base)
    {
        // An existing base is kept, so a test may create or index it first.
        if (!fs::exists(F(base)))
            Vhd(F(base));
        WriteText(F("ip.ipxe"), "#!ipxe\r\n");
        ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(F(base), false));
        ASSERT_TRUE(CVHDBootMng::CreateSuperVHDFile(F(base)));
        // The set's files must exist before this call; a test that skips InstallSet leaves the
        // boot manager without a volume.
        ASSERT_TRUE(m_Mng.FindVHDBootVolume());
    }
    // An index with every block's value, the image's time and size.
    static void Index(const fs::path& file, uint64_t time)
    {
        const uint64_t size = fs::file_size(file);
        CFileIndex index;
        // The index path comes from GenIndexFilePath; the tests below expect it to be the image
        // name plus ".sha1".
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(file), true));
        ASSERT_TRUE(index.UpdateImageInfo(time, size, nullptr, nullptr));
        std::ifstream in(file.string(), std::ios::binary);
        std::vector<char> block(CFileIndex::kBlockSize);
        // The file is walked in kBlockSize steps, so an image of 2.5 blocks gives reads of one
        // block, one block and half a block.
        for (uint64_t offset = 0; offset < size; offset += block.size())
        {
            // The final partial block is indexed at its real length, not at the buffer's full
            // size.
            const uint32_t length = uint32_t(std::min<uint64_t>(block.size(), size - offset));
            in.read(block.data(), length);
            ASSERT_TRUE(index.UpdateIndex(offset, reinterpret_cast<uint8_t*>(block.data()), length, true));
        }
        index.Close(false, false);
    }
    static void FlipByte(const fs::path& file, uint64_t offset)
    {
        std::fstream io(file.string(), std::ios::in | std::ios::out | std::ios::binary);
        io.seekg(std::streamoff(offset));
        char c = 0;
        io.read(&c, 1);
        // The XOR mask 0x5A is nonzero, so the byte always changes and the index for that block no
        // longer matches.
        c = char(c ^ 0x5A);
        // The write position is set back to the same offset after the read has moved it one byte
        // on.
        io.seekp(std::streamoff(offset));
        io.write(&c, 1);
    }
    // A disk record at a dotted tree path (its ID is the last component).
    void Disk(const std::wstring& treePath, const std::wstring& diskPath, uint64_t version, uint64_t size,
              bool system = true)
    {
        TreeListItemPtr record = m_List.NewListDataItem();
        // With "1.2", rfind finds '.' at index 1 and substr(2) gives "2". With "1" there is no
        // '.', so npos + 1 wraps to 0 and the whole string is the ID.
        const std::wstring id = treePath.substr(treePath.rfind(L'.') + 1);
        // Column 1 holds the numeric ID that later lookups such as get_item_all(1) use.
        record->SetItemDataValU(1, std::stoul(id));
        record->SetItemData(CListDataDisk::kTreePath, treePath);
        record->SetItemData(CListDataDisk::kDiskPath, diskPath);
        record->SetItemDataValU(CListDataDisk::kIsSystemDisk, system ? 1 : 0);
        record->SetItemDataValU(CListDataDisk::kLastWriteTime, version);
        record->SetItemDataValU(CListDataDisk::kFileSize, size);
        // The tree path is split on '.', so "7.8" puts record 8 under 7. The insert must report
        // success.
        ASSERT_TRUE(m_List.AddListData(TreeListPath(treePath, L'.'), record).first);
    }
    // The list is built on each call, so a test's later changes to m_dwFirst, m_Data or m_Chain
    // are seen by the next step.
    LocalVhdDiskList Disks() { return LocalVhdDiskList{m_List, m_dwFirst, m_Data, m_Chain}; }
    static std::string Parent(const fs::path& file)
    {
        CVHD vhd;
        // "<unopenable>" gives a readable failing value when the image cannot be opened, instead
        // of a parent name.
        return vhd.Open(file, true) ? vhd.ParentName().filename().string() : "<unopenable>";
    }

    CTempDir m_Dir{"orvane-localvhd"};
    std::unique_ptr<CLoopDevice> m_Loop;
    fs::path m_Root;
    ClientSystem_ m_Saved;
    CVHDBootMng m_Mng;
    CListDataDisk m_List;
    // Zero by default; only the child re-pointing test sets a first ID.
    uint32_t m_dwFirst = 0;
    // Both start empty. An empty data-disk set lets every data disk with a VHD name through, while
    // IDs outside a non-empty set are skipped.
    std::set<uint32_t> m_Data, m_Chain;
    // Declared after m_Mng, so the boot manager it is built on is constructed first and destroyed
    // after it.
    CLocalVhdSet m_Set{m_Mng};
};

TEST_F(LocalVhdSetTest, UnknownBootVolumeLeavesStatusAndFiles)
{
    Vhd(F("win_120.vhd"));
    Disk(L"1", L"D:\\img\\win.vhd", 132, 4096);
    // Set is given record 1 and its target path directly, with no installed set behind it.
    m_Set.Set(m_List.get_item_all(1).second, 1, F("win.vhd"));
    m_Set.RefreshVhdList(Disks(), {});
    EXPECT_EQ(m_Set.Status().m_dwStatus, 1u);
    EXPECT_TRUE(fs::exists(F("win_120.vhd")));
    // Without a known boot volume, LastStep fails as well.
    EXPECT_FALSE(m_Set.LastStep(Disks(), {}, "10.0.0.1"));
}

// The states of the check over the files of the boot folder.
TEST_F(LocalVhdSetTest, RefreshStatesFollowTheLocalCopies)
{
    InstallSet("win_132.vhd");
    Index(F("win_132.vhd"), 132);
    const uint64_t size = fs::file_size(F("win_132.vhd"));
    struct Case
    {
        const char* what;
        std::function<void()> files;
        uint32_t state;
    };
    // The cases run in order on shared files. The second creates the temp file and raises the
    // record's version to 133; the third halves that same temp. The state therefore goes 4, 2, 1.
    const Case cases[] = {
        {"current versioned copy", [] {}, 4},
        {"complete temp file only",
         [&] {
             fs::copy_file(F("win_132.vhd"), F("win_133.vhd.tmp"));
             m_List.get_item_all(1).second->SetItemDataValU(CListDataDisk::kLastWriteTime, 133);
         },
         2},
        {"short temp file",
         [&] {
             fs::resize_file(F("win_133.vhd.tmp"), size / 2);
         },
         1},
    };
    // The record is added before the loop, because the second case's lambda looks up item 1 when
    // it runs.
    Disk(L"1", L"/srv/img/win.vhd", 132, size);
    for (const Case& c : cases)
    {
        c.files();
        m_Set.RefreshVhdList(Disks(), {});
        const VHD_UPDATE_STATUS status = m_Set.Status();
        EXPECT_EQ(status.m_dwStatus, c.state) << c.what;
        EXPECT_EQ(status.m_dwLastImageID, 1u) << c.what;
    }
    EXPECT_TRUE(fs::exists(F("win_133.vhd.tmp")));  // a download may still write it
}

// Finished: images no disk needs go with their index, outside super-user
// mode only; the set's own files never.
TEST_F(LocalVhdSetTest, FinishedCheckSweepsOldVersionsOutsideSuperUser)
{
    // Super-user mode runs first. The second pass then sees the files it left; InstallSet keeps
    // the existing win_132.vhd and m_List is cleared at the end so ID 1 can be added again.
    for (uint8_t super : {1, 0})
    {
        SCOPED_TRACE(int(super));
        InstallSet("win_132.vhd");
        Index(F("win_132.vhd"), 132);
        Vhd(F("win_120.vhd"));
        WriteText(F("win_120.vhd.sha1"), "x");
        Disk(L"1", L"/srv/img/win.vhd", 132, fs::file_size(F("win_132.vhd")));
        LocalVhdFlags flags;
        flags.m_bSuperUser = super;
        m_Set.RefreshVhdList(Disks(), flags);
        EXPECT_EQ(m_Set.Status().m_dwStatus, 4u);
        EXPECT_EQ(fs::exists(F("win_120.vhd")), super == 1);
        EXPECT_EQ(fs::exists(F("win_120.vhd.sha1")), super == 1);
        EXPECT_TRUE(fs::exists(F("win_132.vhd")));
        EXPECT_TRUE(fs::exists(F("win_132.vhd.sha1")));
        for (const char* name : {"CHILD.VHD", "SUPER.VHD", "CHILD_BAK.VHD"})
            EXPECT_TRUE(fs::exists(F(name))) << name;
        // The set's default-named files must never appear in the local image list.
        for (const fs::path& p : m_Set.LocalVhdList())
            EXPECT_FALSE(CVHDBootMng::IsDefaultName(p.filename().wstring())) << p;
        m_List.clear();
    }
}

// No candidate: names the safe image name test refuses, IDs outside the
// sets, data disks that are no VHD; the state stays 0 and nothing goes.
TEST_F(LocalVhdSetTest, RecordsThatAreNoCandidateLeaveStateUnknown)
{
    InstallSet("base.vhd");
    Vhd(F("win_120.vhd"));
    // Records 1 and 2 are in the chain but their names are refused; record 3 is a data disk
    // without a VHD name.
    Disk(L"1", L"/srv/SUPER.VHD", 1, 1);
    Disk(L"2", L"/srv/a;b.vhd", 1, 1);
    Disk(L"3", L"/srv/data.img", 1, 1, false);
    // Record 4 is outside the chain set {1, 2, 3}, and data disk 5 is outside the data set {6}.
    Disk(L"4", L"/srv/other.vhd", 1, 1);
    Disk(L"5", L"/srv/data.vhd", 1, 1, false);
    m_Chain = {1, 2, 3};
    m_Data = {6};
    m_Set.RefreshVhdList(Disks(), {});
    EXPECT_EQ(m_Set.Status().m_dwStatus, 0u);
    EXPECT_TRUE(fs::exists(F("win_120.vhd")));
    // An empty data-disk set takes every data disk with a VHD name.
    m_Data.clear();
    m_Set.RefreshVhdList(Disks(), {});
    EXPECT_EQ(m_Set.Status().m_dwStatus, 1u);
    // After the data set is cleared, data disk 5 becomes the only candidate, so its ID is
    // reported.
    EXPECT_EQ(m_Set.Status().m_dwLastImageID, 5u);
}

TEST_F(LocalVhdSetTest, VersionedFileWithAnotherTimeIsDeleted)
{
    InstallSet("base.vhd");
    Vhd(F("win_132.vhd"));
    // The index records time 99 while the record says 132, so the image and its index are removed
    // and the state drops to 1.
    Index(F("win_132.vhd"), 99);
    Disk(L"1", L"/srv/win.vhd", 132, fs::file_size(F("win_132.vhd")));
    m_Set.RefreshVhdList(Disks(), {});
    EXPECT_EQ(m_Set.Status().m_dwStatus, 1u);
    EXPECT_FALSE(fs::exists(F("win_132.vhd")));
    EXPECT_FALSE(fs::exists(F("win_132.vhd.sha1")));
}

TEST_F(LocalVhdSetTest, FindLocalVhdFileTakesTheNewestVersion)
{
    InstallSet("base.vhd");
    for (const char* name : {"win_5.vhd", "win_7.vhd", "win_6.vhd", "other_9.vhd"})
        Vhd(F(name));
    m_Set.RefreshVhdList(Disks(), {});
    // Suffixes 5, 7 and 6 were created out of order; the highest number wins, the match ignores
    // case, and other_9 is not a match.
    EXPECT_EQ(m_Set.FindLocalVHDfile(F("win.vhd")), F("win_7.vhd"));
    EXPECT_EQ(m_Set.FindLocalVHDfile(F("WIN.VHD")), F("win_7.vhd"));
    // With no versioned match, the given path comes back unchanged.
    EXPECT_EQ(m_Set.FindLocalVHDfile(F("wi.vhd")), F("wi.vhd"));
    EXPECT_EQ(m_Set.FindLocalVHDfile(F("base.vhd")), F("base.vhd"));  // unversioned never wins
}

TEST_F(LocalVhdSetTest, LastStepOfAnEmptyListFails)
{
    InstallSet("base.vhd");
    EXPECT_FALSE(m_Set.LastStep(Disks(), {}, "10.0.0.1"));
    EXPECT_EQ(m_Set.Status().m_dwStatus, 0u);
}

// A new system image arrives as a temp file: installed, the set switched
// on it; the state says whether a reboot goes through the boot script.
TEST_F(LocalVhdSetTest, LastStepInstallsAndSwitchesTheSet)
{
    // Boot source 2 ends in state 3, which means a reboot goes through the boot script; source 0
    // ends in state 4. The folder is emptied after each pass so the second pass starts clean.
    for (uint8_t source : {2, 0})
    {
        SCOPED_TRACE(int(source));
        InstallSet("base.vhd");
        Vhd(F("win_133.vhd.tmp"));
        Index(F("win_133.vhd.tmp"), 133);
        Disk(L"1", L"/srv/win.vhd", 133, fs::file_size(F("win_133.vhd.tmp")));
        LocalVhdFlags flags;
        flags.m_bBootSource = source;
        std::vector<uint32_t> stopped;
        // The hook records which disk IDs had their P2P client stopped; exactly one call, for ID
        // 1, is expected.
        m_Set.m_StopP2pClient = [&](uint32_t id) { stopped.push_back(id); };
        ASSERT_TRUE(m_Set.LastStep(Disks(), flags, "10.0.0.1"));
        EXPECT_EQ(m_Set.Status().m_dwStatus, source == 2 ? 3u : 4u);
        EXPECT_TRUE(fs::exists(F("win_133.vhd")));
        EXPECT_TRUE(fs::exists(F("win_133.vhd.sha1")));
        EXPECT_FALSE(fs::exists(F("win_133.vhd.tmp")));
        EXPECT_EQ(stopped, std::vector<uint32_t>{1});
        // The set's backup child now has the installed image as its parent.
        EXPECT_EQ(Parent(F("CHILD_BAK.VHD")), "win_133.vhd");
        m_List.clear();
        for (auto& e : fs::directory_iterator(m_Root / "Boot"))
            fs::remove(e.path());
    }
}

// A child's temp file is pointed at its parent's local versioned file and
// renamed; the installed list holds both, base first.
TEST_F(LocalVhdSetTest, LastStepRepointsADownloadedChild)
{
    InstallSet("base_10.vhd");
    const fs::path scratch = m_Dir / "scratch";
    fs::create_directories(scratch);
    Vhd(scratch / "p.vhd");
    // The child is made in a scratch folder so its parent locator names p.vhd, not a file in the
    // boot folder.
    ASSERT_TRUE(CVHDBootMng::CreateChildVHDFile(scratch / "p.vhd", false));
    fs::copy_file(scratch / "CHILD.VHD", F("kid_20.vhd.tmp"));
    fs::copy_file(scratch / "CHILD.VHD", F("orphan_30.vhd.tmp"));
    Index(F("kid_20.vhd.tmp"), 20);
    Index(F("orphan_30.vhd.tmp"), 30);
    Disk(L"1", L"/srv/base.vhd", 10, fs::file_size(F("base_10.vhd")));
    Disk(L"1.2", L"/srv/kid.vhd", 20, fs::file_size(F("kid_20.vhd.tmp")));
    // There is no record 7, so the orphan has no parent record to be pointed at.
    Disk(L"7.8", L"/srv/orphan.vhd", 30, fs::file_size(F("orphan_30.vhd.tmp")));
    m_dwFirst = 1;
    ASSERT_TRUE(m_Set.LastStep(Disks(), {}, "10.0.0.1"));
    EXPECT_EQ(m_Set.InstalledList(),
              (std::list<fs::path>{"base_10.vhd", "kid_20.vhd", "orphan_30.vhd"}));
    EXPECT_EQ(Parent(F("kid_20.vhd")), "base_10.vhd");
    EXPECT_EQ(Parent(F("orphan_30.vhd")), "p.vhd");  // no parent record: left as it came
    int status = 0;
    // vhdiinfo reads the re-pointed child on its own and must also report base_10.vhd as its
    // parent.
    const std::string info = Shell("vhdiinfo " + Q(F("kid_20.vhd")) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("base_10.vhd"), std::string::npos) << info;
}

// What keeps a temp file from being installed: the state, and the files
// left as they were (a bad block is cut off so the download goes on there).
TEST_F(LocalVhdSetTest, LastStepRefusesTempFilesThatAreNotRight)
{
    struct Case
    {
        const char* what;
        std::function<void(const fs::path& temp)> damage;
        uint32_t state;
        uint64_t tempSize;  // 0: unchanged
    };
    const uint64_t block = CFileIndex::kBlockSize;
    const Case cases[] = {
        {"recorded time is another version", [](const fs::path& t) { Index(t, 77); }, 2, 0},
        {"one flipped byte in block 2",
         [&](const fs::path& t) {
             Index(t, 133);
             // Offset 2 * block + 100 falls in block 2, counting from 0, so the temp is cut back
             // to 2 * block bytes and its first two blocks are kept.
             FlipByte(t, 2 * block + 100);
         },
         1, 2 * block},
        {"versioned name already taken",
         [&](const fs::path& t) {
             Index(t, 133);
             WriteText(F("win_133.vhd"), "older bytes");
         },
         2, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        InstallSet("base.vhd");
        const fs::path temp = F("win_133.vhd.tmp");
        // 262144 bytes (256 KiB) of random data; only its index and name are checked, not any VHD
        // structure.
        ASSERT_EQ(::Run("head -c 262144 /dev/urandom >" + Q(temp)), 0);
        const uint64_t size = fs::file_size(temp);
        c.damage(temp);
        Disk(L"1", L"/srv/win.vhd", 133, size);
        EXPECT_FALSE(m_Set.LastStep(Disks(), {}, "10.0.0.1"));
        EXPECT_EQ(m_Set.Status().m_dwStatus, c.state);
        ASSERT_TRUE(fs::exists(temp));
        EXPECT_EQ(fs::file_size(temp), c.tempSize ? c.tempSize : size);
        // In each refused case the set stays on its old base.
        EXPECT_EQ(Parent(F("CHILD_BAK.VHD")), "base.vhd");
        if (fs::exists(F("win_133.vhd")))  // only where the case put it there
            EXPECT_EQ(ReadText(F("win_133.vhd")), "older bytes");
        m_List.clear();
        for (auto& e : fs::directory_iterator(m_Root / "Boot"))
            fs::remove(e.path());
    }
}

TEST_F(LocalVhdSetTest, MulticastModeHandsTheSystemImageOn)
{
    InstallSet("base.vhd");
    Disk(L"1", L"/srv/win.vhd", 133, 4096);
    LocalVhdFlags flags;
    flags.m_bUpdateMode = CLocalVhdSet::kMulticastMode;
    std::vector<fs::path> handed;
    m_Set.m_OnMulticastDiskEnd = [&](const fs::path& image, const std::string& source) {
        EXPECT_EQ(source, "10.0.0.1");
        handed.push_back(image);
        return true;
    };
    // Nothing of the image here: fails (temp missing), nothing handed on.
    EXPECT_FALSE(m_Set.LastStep(Disks(), flags, "10.0.0.1"));
    EXPECT_TRUE(handed.empty());
    Vhd(F("win_133.vhd"));
    // The record was added with size 4096; it is set to the file's real size before the second
    // call, which succeeds.
    m_List.get_item_all(1).second->SetItemDataValU(CListDataDisk::kFileSize, fs::file_size(F("win_133.vhd")));
    EXPECT_TRUE(m_Set.LastStep(Disks(), flags, "10.0.0.1"));
    EXPECT_EQ(handed, std::vector<fs::path>{F("win_133.vhd")});
    // In multicast mode the image is only handed on, so the backup child keeps its old parent.
    EXPECT_EQ(Parent(F("CHILD_BAK.VHD")), "base.vhd");  // the boot script, not the set
}

// Check, install and status reads from several threads at once stay whole.
TEST_F(LocalVhdSetTest, StepsFromSeveralThreadsRunOneAtATime)
{
    InstallSet("win_132.vhd");
    Index(F("win_132.vhd"), 132);
    Disk(L"1", L"/srv/win.vhd", 132, fs::file_size(F("win_132.vhd")));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
            {
                if (t % 2)
                    m_Set.RefreshVhdList(Disks(), {});
                else
                    m_Set.LastStep(Disks(), {}, "10.0.0.1");
                const VHD_UPDATE_STATUS s = m_Set.Status();
                // A read must never see the intermediate states 1 or 2 while another thread's step
                // is under way.
                EXPECT_TRUE(s.m_dwStatus == 0 || s.m_dwStatus >= 3) << s.m_dwStatus;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(m_Set.Status().m_dwStatus, 4u);
}
}  // namespace
