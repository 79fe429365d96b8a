// The disk tree manager: loading from the settings, look-ups, adds, edits,
// deletes with their status codes, log lines and notices, and two adds that
// race for one ID or one image.
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

#include <atomic>
#include <functional>

#include <rapidjson/document.h>

#include "OrvaneDll/foundation/filesystem.h"

namespace fs = boost::filesystem;
using DiskPtr = CVirDiskManager::DiskPtr;

class VirDiskManagerTest : public VirDiskFixture
{
};

TEST_F(VirDiskManagerTest, LoadWalksKeysAsTextAndOpensParentsFirst)
{
    AddBase(2, "two.vhd");
    AddBase(9, "nine.vhd");
    AddBase(10, "ten.vhd");
    AddChild(10, 11, "ten-rp.vhd");
    // The walk gives 10, 11, 2, 9: IDs are ordered as text, so "10" comes before "2", and child 11
    // follows its parent.
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{10, 11, 2, 9}));

    // A second core over the same settings file loads the same tree.
    CiSCSIServer other(m_Config.path());
    other.GetSectorPool()->Load(8 * kMiB);
    // The second core must load its settings before its manager can load the disks. SetOnAddLun
    // records the order in which the disks come back.
    ASSERT_TRUE(other.m_Option.Load());
    std::vector<uint32_t> added;
    other.m_VirDiskManager.SetOnAddLun([&added](const _virdiskinfo& info) { added.push_back(info.m_dwID); });
    other.m_VirDiskManager.Load();
    EXPECT_EQ(added, (std::vector<uint32_t>{10, 11, 2, 9}));
    DiskPtr base = other.m_VirDiskManager.GetLun(10);
    DiskPtr child = other.m_VirDiskManager.GetLun(11);
    ASSERT_TRUE(base && child);
    EXPECT_TRUE(base->IsOpen());
    EXPECT_TRUE(child->IsOpen());
    // The child reads through its parent's disk object, which is why the parent has to be opened
    // before it.
    EXPECT_EQ(child->GetDownVirtualDisk(), base.get());
    EXPECT_EQ(other.m_VirDiskManager.GetParentID(11), 10u);
    // CheckSystemDiskID keeps only the IDs of existing system disks; 77 is unknown and drops out.
    EXPECT_EQ(other.m_VirDiskManager.CheckSystemDiskID({2, 9, 11, 77}), (std::set<uint32_t>{2, 9, 11}));
    // Unload closes the disks even while the test still holds shared pointers to them.
    other.m_VirDiskManager.Unload();
    EXPECT_FALSE(base->IsOpen());
    EXPECT_FALSE(child->IsOpen());
}

TEST_F(VirDiskManagerTest, AnImageThatWillNotOpenStaysInTheTreeClosed)
{
    AddBase(3, "gone.vhd");
    // Unloading, then deleting the file, makes the next Load meet a record whose image is gone.
    Manager().Unload();
    fs::remove(Boot("gone.vhd"));
    Manager().Load();
    DiskPtr disk = Manager().GetLun(3);
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->IsOpen());
    // StartLun_ fails while the file is missing. After the image is remade it succeeds under
    // m_Lock, and a second start fails because the disk is already open.
    EXPECT_FALSE(Manager().StartLun_(3));
    MakeVHD("gone.vhd");
    {
        std::unique_lock lock(Manager().m_Lock);
        EXPECT_TRUE(Manager().StartLun_(3));
        EXPECT_FALSE(Manager().StartLun_(3));  // already open
    }
    EXPECT_TRUE(disk->IsOpen());
}

TEST_F(VirDiskManagerTest, StartingAChildStartsItsParentAndStopClosesAllBelow)
{
    AddBase(1, "b.vhd");
    AddChild(1, 2, "b-2.vhd");
    AddChild(2, 3, "b-3.vhd");
    // HaveChild counts every restore point below disk 1, here 2 and 3, not only direct children.
    EXPECT_EQ(Manager().HaveChild(1), 2);
    // StopLuns takes the IDs as text and closes disk 1 together with everything below it.
    EXPECT_TRUE(Manager().StopLuns("1"));
    for (uint32_t id : {1u, 2u, 3u})
        EXPECT_FALSE(Manager().GetLun(id)->IsOpen()) << id;
    std::set<uint32_t> started;
    {
        std::unique_lock lock(Manager().m_Lock);
        // Starting 3 reports its ancestors 1 and 2 as started on the way; 3 itself is not put in
        // the set.
        EXPECT_TRUE(Manager().StartLun_Sub(3, &started));
    }
    EXPECT_EQ(started, (std::set<uint32_t>{1, 2}));
    EXPECT_TRUE(Manager().GetLun(1)->IsOpen());
    EXPECT_EQ(Manager().GetParentID(3), 2u);
    EXPECT_EQ(Manager().GetParentID(1), 0u);
    // DrainJobs lets the posted session removals reach the registry before m_DelLun is read.
    DrainJobs();
    std::lock_guard<std::mutex> lock(m_Users.m_Mutex);
    ASSERT_EQ(m_Users.m_DelLun.size(), 3u);
    EXPECT_EQ(m_Users.m_DelLun[0][0], 1u);  // the stop removes each disk from the sessions first
}

// Look-ups by ID answer from an index of the tree: after every kind of
// change each disk of a walk must be found as itself at its own path, and
// IDs that left the tree not at all.
TEST_F(VirDiskManagerTest, LookUpsByIdFollowEveryChangeOfTheTree)
{
    // For each walked disk, both GetLun overloads must return that same object, and the path
    // overload must give the path text the walk gave. The lambda returns the walked count.
    const auto agree = [&](const std::set<uint32_t>& gone)
    {
        std::vector<std::pair<std::wstring, DiskPtr>> walked;
        Manager().for_each_all(
            [&walked](const CVirDiskManager::Path& path, const DiskPtr& disk)
            {
                walked.emplace_back(VirDiskText::PathText(path), disk);
                return true;
            });
        for (const auto& [path, disk] : walked)
        {
            std::wstring found;
            const auto got = Manager().GetLun(disk->m_nID, found);
            EXPECT_TRUE(got.first && got.second == disk) << disk->m_nID;
            EXPECT_EQ(found, path) << disk->m_nID;
            EXPECT_EQ(Manager().GetLun(disk->m_nID), disk) << disk->m_nID;
        }
        for (uint32_t id : gone)
            EXPECT_FALSE(Manager().GetLun(id)) << id;
        return walked.size();
    };
    AddBase(2, "two.vhd");
    AddBase(10, "ten.vhd");
    AddChild(10, 11, "ten-11.vhd");
    AddChild(11, 12, "ten-12.vhd");
    EXPECT_EQ(agree({}), 4u);
    EXPECT_EQ(Manager().HaveChild(10), 2);
    EXPECT_EQ(Manager().GetParentID(12), 11u);

    // An image edit puts another disk object into the node.
    MakeVHD("two-b.vhd");
    const DiskPtr before = Manager().GetLun(2);
    _virdiskinfo info = Info(2, L"edited", Boot("two-b.vhd"));
    ASSERT_EQ(Manager().EditLun(info, nullptr), 0);
    // The image edit replaces the disk object, so `before` no longer matches and the index must
    // already point at the new one.
    EXPECT_NE(Manager().GetLun(2), before);
    EXPECT_EQ(agree({}), 4u);

    // A delete takes the restore points below with it; a freed ID comes back.
    ASSERT_EQ(Manager().DelLun(11, false, false, nullptr, nullptr), 0);
    EXPECT_EQ(agree({11, 12}), 2u);
    EXPECT_EQ(Manager().HaveChild(10), 0);
    AddChild(10, 12, "ten-12b.vhd");
    EXPECT_EQ(agree({11}), 3u);
    EXPECT_EQ(Manager().GetParentID(12), 10u);

    // After Unload nothing is found. Load rebuilds the index from the settings: 2, 10 and the new
    // 12 come back, and 11 stays gone.
    Manager().Unload();
    EXPECT_EQ(agree({2, 10, 12}), 0u);
    Manager().Load();
    EXPECT_EQ(agree({11}), 3u);
}

TEST_F(VirDiskManagerTest, CheckAndGetLunAllowsBySystemIdsAndRestorePoints)
{
    AddBase(1, "sys.vhd");
    AddChild(1, 5, "sys-5.vhd");
    MakeVHD("data.vhd");
    // Type 3 with system flag 0 makes a data disk.
    _virdiskinfo data = Info(2, L"data", Boot("data.vhd"), 3, 0);
    ASSERT_EQ(Manager().AddLun(data, nullptr), 0);

    // By these cases, data disk 2 is returned only when system disk 1 is in the second set and the
    // third set is empty. {7} there refuses it.
    EXPECT_FALSE(Manager().CheckAndGetLun(2, {}, {}));  // no system disk allowed: nothing
    EXPECT_TRUE(Manager().CheckAndGetLun(2, {1}, {}));
    EXPECT_FALSE(Manager().CheckAndGetLun(2, {1}, {7}));
    EXPECT_TRUE(Manager().CheckAndGetLun(1, {1}, {}));
    // A restore point of disk 1 in the second set grants disk 1 itself; an unknown ID 9 does not.
    EXPECT_TRUE(Manager().CheckAndGetLun(1, {5}, {}));  // through its restore point
    EXPECT_FALSE(Manager().CheckAndGetLun(1, {9}, {}));
    EXPECT_FALSE(Manager().CheckAndGetLun(77, {1}, {}));
    // With an empty set, CheckGameDiskID returns the non-system disk 2.
    EXPECT_EQ(Manager().CheckGameDiskID({}), (std::set<uint32_t>{2}));
    EXPECT_TRUE(Manager().RestartLun(0, true));
}

// Every refused add: its status, its exact log line, and no record stored.
TEST_F(VirDiskManagerTest, AddRefusalsCarryTheirStatusAndLogLine)
{
    AddBase(1, "one.vhd");
    WriteText(m_Config / "boot" / "canary.vhd", "not an image");
    WriteText(m_Config / "secret.vhd", "outside the sample folder");
    // The canary's text is kept to prove that no refused add overwrites a file that is not an
    // image.
    const std::string canary = ReadText(m_Config / "boot" / "canary.vhd");
    std::string upper = Boot("one.vhd");
    // The last 7 characters are "one.vhd"; replacing their first 3 gives "ONE.vhd", the same image
    // path in other case.
    upper.replace(upper.size() - 7, 3, "ONE");
    struct Case
    {
        const char* what;
        std::function<void(_virdiskinfo&)> edit;
        int status;
        std::string log;  // the path after "path:"
    } cases[] = {
        {"type 0 without path",
         [](_virdiskinfo& i)
         {
             i.m_byType = 0;
             i.m_szDiskPath[0] = 0;
         },
         2, "Add disk error: ERRORSTATUS_PARAMETER, path:"},
        {"no name", [](_virdiskinfo& i) { i.m_szName[0] = 0; }, 2, "Add disk error: ERRORSTATUS_PARAMETER, path:"},
        {"bad size tag", [](_virdiskinfo& i) { i.m_dwSize = 1; }, 2,
         "Add disk error: ERRORSTATUS_PARAMETER, path:"},
        {"ID taken", [](_virdiskinfo& i) { i.m_dwID = 1; }, 3, "Add disk error: ERRORSTATUS_ADDHAVEID, path:"},
        {"path taken in other case",
         [&](_virdiskinfo& i) { VirDiskText::CopyFixed(i.m_szDiskPath, utf82ws(upper)); }, 5,
         "Add disk error: ERRORSTATUS_DISKPATH, path:" + upper},
        {"missing image", [](_virdiskinfo&) {}, 8, "Add disk error: ERRORSTATUS_NOEXISTDISK, path:"},
        {"copy source outside the samples",
         [](_virdiskinfo& i)
         {
             i.m_bNewPersonDisk = 1;
             VirDiskText::CopyFixed(i.m_szPersonDiskCopyFrom, L"../secret.vhd");
         },
         6, "Add disk error: ERRORSTATUS_COPYFROM, path:"},
        {"new image over a file that is no image",
         [&](_virdiskinfo& i)
         {
             i.m_bNewPersonDisk = 1;
             i.m_nCapacity = 32 * kMiB;
             VirDiskText::CopyFixed(i.m_szDiskPath, WBoot("canary.vhd"));
         },
         7, "Add disk error: ERRORSTATUS_CREATEDISK, path:" + Boot("canary.vhd")},
        {"copy over a file that is no image",
         [&](_virdiskinfo& i)
         {
             i.m_bNewPersonDisk = 1;
             VirDiskText::CopyFixed(i.m_szPersonDiskCopyFrom, L"s.vhd");
             VirDiskText::CopyFixed(i.m_szDiskPath, WBoot("canary.vhd"));
         },
         6, "Add disk error: ERRORSTATUS_COPYFROM, path:" + Boot("canary.vhd")},
        {"type 10", [](_virdiskinfo& i) { i.m_byType = 10; }, 9, "Add disk error: ERRORSTATUS_SAVEOPTION, path:"},
        {"type 1", [](_virdiskinfo& i) { i.m_byType = 1; }, 9, "Add disk error: ERRORSTATUS_SAVEOPTION, path:"},
    };
    WriteText(m_Config / "SampleDisk" / "s.vhd", "sample");
    const std::string stamp = (m_Config / "stamp").string();
    WriteText(stamp, "");
    // Each case starts from a valid record for new.vhd with ID 0 and changes one thing. The log is
    // searched only in the text this call added.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        _virdiskinfo info = Info(0, L"new", Boot("new.vhd"));
        c.edit(info);
        const std::string before = LogText();
        EXPECT_EQ(Manager().AddLun(info, nullptr), c.status);
        const std::string added = LogText().substr(before.size());
        std::string line = c.log;
        // Where the expected line ends at "path:", the path is read from the record after AddLun,
        // since AddLun can rewrite it, as it makes relative paths absolute.
        if (line.back() == ':')
        {
            const std::wstring path = VirDiskText::FixedText(info.m_szDiskPath);
            line += ws2utf8(path);
        }
        // Each error line is written with the "ERROR!!! " prefix and ends with two CRLF pairs.
        EXPECT_NE(added.find("ERROR!!! " + line + "\r\n\r\n"), std::string::npos) << added;
    }
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(ReadText(m_Config / "boot" / "canary.vhd"), canary);
    // find lists files created or changed since the stamp, except settings files and one.vhd's. An
    // empty answer shows the refused adds left no files behind.
    EXPECT_EQ(Shell("find " + m_Config.path().string() + " -newer " + stamp +
                    " -type f ! -name '*.set*' ! -name 'one.vhd*'"),
              "");
}

TEST_F(VirDiskManagerTest, AddTakesTheFilesFormatAndCapacityAndKeepsAMatchingImage)
{
    MakeVHD("img.vhd", 48 * kMiB);
    // A relative path and type 0 make the manager resolve the path under boot and take the type
    // from the extension. Capacity 1 is replaced by the image's real 48 MiB.
    _virdiskinfo info = Info(0, L"img", "img.vhd", 0);  // relative, type by extension
    info.m_nCapacity = 1;
    ASSERT_EQ(Manager().AddLun(info, nullptr), 0);
    EXPECT_EQ(info.m_byType, 3);
    EXPECT_EQ(info.m_nCapacity, 48 * kMiB);
    // With ID 0 the manager assigns the first free ID, here 1.
    EXPECT_EQ(info.m_dwID, 1u);
    EXPECT_EQ(Manager().GetLun(1)->GetDiskPath(), WBoot("img.vhd"));

    // New-image flag with the file's own capacity: the file is kept as it is.
    MakeVHD("keep.vhd", 32 * kMiB);
    const std::string before = ReadText(Boot("keep.vhd"));
    _virdiskinfo keep = Info(0, L"keep", Boot("keep.vhd"));
    keep.m_bNewPersonDisk = 1;
    keep.m_nCapacity = 32 * kMiB;
    ASSERT_EQ(Manager().AddLun(keep, nullptr), 0);
    EXPECT_EQ(ReadText(Boot("keep.vhd")), before);

    // The same path with another format code does not conflict (a new
    // image of capacity 0 keeps the record's code).
    _virdiskinfo other = Info(0, L"other", Boot("img.vhd"), 7);
    other.m_bNewPersonDisk = 1;
    EXPECT_EQ(Manager().AddLun(other, nullptr), 0);
    EXPECT_EQ(Manager().GetLun(other.m_dwID)->GetFormatType(), 7);
}

TEST_F(VirDiskManagerTest, AddOfADifferencingImageAddsItsParentFirst)
{
    AddBase(1, "p.vhd");
    AddChild(1, 2, "c.vhd");
    Manager().Unload();
    // Forget both disks; the files stay.
    {
        // Deleting sub-item 1 under the option mutex leaves no disks after Load. The child's
        // record goes along with its parent's.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.DelSubItem(OPTSUB_Luns, 1);
    }
    ASSERT_TRUE(m_Server.m_Option.Save());
    Manager().Load();
    ASSERT_TRUE(WalkIDs().empty());
    _virdiskinfo info = Info(0, L"child", Boot("c.vhd"));
    // Adding only the child image brings its parent back first as ID 1, named "p", and the child
    // as ID 2 below it.
    ASSERT_EQ(Manager().AddLun(info, nullptr), 0);
    std::wstring path;
    auto parent = Manager().GetLun(1, path);
    ASSERT_TRUE(parent.first);
    EXPECT_EQ(parent.second->m_sName, L"p");
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{1, 2}));
    ASSERT_TRUE(Manager().GetLun(2, path).first);
    // The path text joins the IDs with a dot, parent first.
    EXPECT_EQ(path, L"1.2");
}

TEST_F(VirDiskManagerTest, EditStatusesAndKeptImages)
{
    AddBase(1, "base.vhd");
    AddChild(1, 2, "rp.vhd");
    MakeVHD("moved.vhd");
    struct Case
    {
        const char* what;
        bool child;
        _virdiskinfo info;
        int status;
    } cases[] = {
        {"base edit names a child", false, Info(2, L"x", Boot("rp.vhd")), 10},
        {"child edit names a base", true, Info(1, L"x", Boot("base.vhd")), 10},
        {"unknown ID", false, Info(9, L"x", Boot("base.vhd")), 10},
        {"no ID", false, Info(0, L"x", Boot("base.vhd")), 2},
        {"new image under restore points", false, Info(1, L"x", Boot("moved.vhd")), 11},
        {"name only", false, Info(1, L"renamed", Boot("base.vhd")), 0},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.child ? Manager().EditSubLun(c.info, nullptr) : Manager().EditLun(c.info, nullptr), c.status);
    }
    // Only the name-only edit succeeded, and the disk stayed open through it.
    EXPECT_EQ(Manager().GetLun(1)->m_sName, L"renamed");
    EXPECT_TRUE(Manager().GetLun(1)->IsOpen());

    // A child is always stored as a VHD system disk with letter 0.
    _virdiskinfo child = Info(2, L"rp2", Boot("rp.vhd"), 4, 0);
    child.m_nClientLetter = 'K';
    ASSERT_EQ(Manager().EditSubLun(child, nullptr), 0);
    // Whatever type, system flag and letter the child edit supplies, the stored record holds type
    // 3, system 1 and letter 0.
    auto record = m_Server.m_Option.GetSubItem(OPTSUB_Luns, 2).second;
    EXPECT_EQ(record->GetItemDataVal(CListDataDisk::kType), 3);
    EXPECT_EQ(record->GetItemDataVal(CListDataDisk::kIsSystemDisk), 1);
    EXPECT_EQ(record->GetItemDataVal(CListDataDisk::kClientLetter), 0);
    EXPECT_EQ(record->GetItemData(CListDataDisk::kName), L"rp2");
}

// An edit to another image hands the old disk to the registry, which keeps
// it for the client disks that still point at it.
TEST_F(VirDiskManagerTest, ImageEditHandsTheOldDiskToTheClosedCheck)
{
    AddBase(1, "first.vhd");
    MakeVHD("second.vhd", 48 * kMiB);
    // The raw pointer is used only for identity; m_Closed keeps the old object alive through its
    // own shared_ptr.
    CVirtualDisk* old = Manager().GetLun(1).get();
    _virdiskinfo info = Info(1, L"edited", Boot("second.vhd"));
    ASSERT_EQ(Manager().EditLun(info, nullptr), 0);
    EXPECT_EQ(Manager().GetLun(1)->GetDiskPath(), WBoot("second.vhd"));
    EXPECT_EQ(Manager().GetLun(1)->GetCapacity(), 48 * kMiB);
    // The hand-over reaches the registry later, so the test waits on its condition variable for
    // both the closed disk and the edit call.
    ASSERT_TRUE(m_Users.WaitFor([&](CRecordingUsers& u) { return !u.m_Closed.empty() && !u.m_Edited.empty(); }));
    std::lock_guard<std::mutex> lock(m_Users.m_Mutex);
    EXPECT_EQ(m_Users.m_Closed.front().get(), old);
    EXPECT_EQ(m_Users.m_Edited.front(), 1u);
    EXPECT_EQ(m_Users.m_DelLun.back()[0], 1u);
    EXPECT_EQ(m_Users.m_DelLun.back()[1], 0u);  // the default disk settings keep the ID
}

TEST_F(VirDiskManagerTest, DeletingABaseDiskRemovesItsRestorePointsWithTheirFiles)
{
    AddBase(1, "b.vhd");
    AddChild(1, 2, "b2.vhd");
    AddChild(2, 3, "b3.vhd");
    AddBase(4, "other.vhd");
    std::vector<uint32_t> deletedCalls;
    Manager().SetOnDeleteLun([&](uint32_t id, const DiskPtr&) { deletedCalls.push_back(id); });
    m_Sink.Clear();
    std::set<uint32_t> deleted;
    // Called this way, the delete also removes the image files, and `deleted` receives every ID
    // removed.
    EXPECT_EQ(Manager().DelLun(1, false, true, nullptr, &deleted), 0);
    // The delete callbacks run parent first, down the chain.
    EXPECT_EQ(deletedCalls, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(deleted, (std::set<uint32_t>{1, 2, 3}));
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{4}));
    EXPECT_FALSE(m_Server.m_Option.GetSubItem(OPTSUB_Luns, 2).first);
    EXPECT_FALSE(fs::exists(Boot("b.vhd")));
    EXPECT_FALSE(fs::exists(Boot("b3.vhd")));
    EXPECT_TRUE(fs::exists(Boot("other.vhd")));
    // One removedisk notice covers the whole subtree, and its rows carry ID 1.
    ASSERT_EQ(m_Sink.Commands(), (std::vector<std::string>{"removedisk"}));
    EXPECT_NE(m_Sink.Notices()[0].rows.find("\"ID\":1,"), std::string::npos) << m_Sink.Notices()[0].rows;
    // Deleting the same ID again answers 10, the unknown-ID status.
    EXPECT_EQ(Manager().DelLun(1, false, false, nullptr, nullptr), 10);
    ASSERT_TRUE(m_Users.WaitFor([](CRecordingUsers& u) { return u.m_Closed.size() == 3; }));
    std::lock_guard<std::mutex> lock(m_Users.m_Mutex);
    for (const auto& call : m_Users.m_DelLun)
        EXPECT_EQ(call[1], 1u);  // forgotten by every session
}

// A delete or an add whose settings save fails answers SAVEOPTION and
// leaves the tree, the settings records and the files as they were: the
// next save that works must not store half of it.
TEST_F(VirDiskManagerTest, EditsWhoseSaveFailsLeaveTreeSettingsAndFilesAsTheyWere)
{
    AddBase(1, "b.vhd");
    AddChild(1, 2, "b2.vhd");
    MakeVHD("new.vhd");
    // A non-empty folder at the settings backup path makes the save fail, as the SAVEOPTION
    // answers below show.
    const fs::path blocker = m_Config / "OrvaneDiskAPI.set.bak";
    ASSERT_TRUE(fs::create_directories(blocker / "x"));
    auto unchanged = [&](const char* what) {
        EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{1, 2})) << what;
        for (uint32_t id : {1u, 2u})
        {
            EXPECT_TRUE(m_Server.m_Option.GetSubItem(OPTSUB_Luns, id).first) << what << " " << id;
            ASSERT_TRUE(Manager().GetLun(id)) << what << " " << id;
            EXPECT_TRUE(Manager().GetLun(id)->IsOpen()) << what << " " << id;
        }
        EXPECT_FALSE(Manager().GetLun(5)) << what;
        EXPECT_FALSE(m_Server.m_Option.GetSubItem(OPTSUB_Luns, 5).first) << what;
        EXPECT_TRUE(fs::exists(Boot("b.vhd")) && fs::exists(Boot("b2.vhd"))) << what;
    };
    EXPECT_EQ(Manager().DelLun(1, false, true, nullptr, nullptr), ERRORSTATUS_SAVEOPTION);
    unchanged("delete");
    _virdiskinfo info = Info(5, L"new", Boot("new.vhd"));
    EXPECT_EQ(Manager().AddLun(info, nullptr), ERRORSTATUS_SAVEOPTION);
    unchanged("add");

    // With the blocker gone, the same add and delete succeed. The failed tries left no half-stored
    // record that conflicts.
    fs::remove_all(blocker);
    info = Info(5, L"new", Boot("new.vhd"));
    EXPECT_EQ(Manager().AddLun(info, nullptr), 0) << "the refused ID is free again";
    EXPECT_EQ(Manager().DelLun(1, false, true, nullptr, nullptr), 0);
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{5}));
    EXPECT_FALSE(fs::exists(Boot("b2.vhd")));
}

TEST_F(VirDiskManagerTest, EveryChangeIsNoticedOnceWithItsCommand)
{
    std::vector<uint32_t> added, edited;
    Manager().SetOnAddLun([&](const _virdiskinfo& i) { added.push_back(i.m_dwID); });
    Manager().SetOnEditLun([&](const _virdiskinfo& i) { edited.push_back(i.m_dwID); });
    AddBase(1, "n.vhd");
    AddChild(1, 2, "n2.vhd");
    _virdiskinfo base = Info(1, L"n-renamed", Boot("n.vhd"));
    ASSERT_EQ(Manager().EditLun(base, nullptr), 0);
    _virdiskinfo child = Info(2, L"n2-renamed", Boot("n2.vhd"));
    ASSERT_EQ(Manager().EditSubLun(child, nullptr), 0);
    boost::json::object reply;
    _virdiskinfo quiet = Info(1, L"quiet", Boot("n.vhd"));
    ASSERT_EQ(Manager().EditLun(quiet, &reply), 0);  // a reply takes the place of the notice
    EXPECT_EQ(reply["Name"], "quiet");
    ASSERT_EQ(Manager().DelLun(2, false, false, nullptr, nullptr), 0);
    // Five changes give five commands in order; the edit that got a reply adds none.
    EXPECT_EQ(m_Sink.Commands(),
              (std::vector<std::string>{"adddisk", "addrestore", "editdisk", "editrestore", "removedisk"}));
    for (const auto& notice : m_Sink.Notices())
        EXPECT_EQ(notice.response, notice.command + "response");
    EXPECT_EQ(added, (std::vector<uint32_t>{1, 2}));
    // The edit callback runs for the replied edit too, so ID 1 appears twice.
    EXPECT_EQ(edited, (std::vector<uint32_t>{1, 2, 1}));
}

// Two adds at once for one ID, or for one image: exactly one wins.
TEST_F(VirDiskManagerTest, RacingAddsOfOneIdOrOnePathLetOneWin)
{
    MakeVHD("r1.vhd");
    MakeVHD("r2.vhd");
    for (int round = 0; round < 2; ++round)
    {
        SCOPED_TRACE(round == 0 ? "one ID" : "one path");
        std::atomic<int> ready{0};
        int status[2] = {-1, -1};
        std::vector<std::thread> threads;
        for (int t = 0; t < 2; ++t)
            threads.emplace_back(
                [&, t]
                {
                    // Round 0 adds ID 7 over two images; round 1 adds ID 0 twice over one image.
                    // Both threads wait until both are ready, so the adds overlap.
                    _virdiskinfo info =
                        round == 0 ? Info(7, L"r", Boot(t ? "r1.vhd" : "r2.vhd")) : Info(0, L"r", Boot("r1.vhd"));
                    ++ready;
                    while (ready.load() < 2)
                        std::this_thread::yield();
                    status[t] = Manager().AddLun(info, nullptr);
                });
        for (auto& thread : threads)
            thread.join();
        // 3 is ERRORSTATUS_ADDHAVEID and 5 is ERRORSTATUS_DISKPATH, as the refusal table pairs
        // them.
        const int expected = round == 0 ? 3 : 5;
        EXPECT_TRUE((status[0] == 0 && status[1] == expected) || (status[1] == 0 && status[0] == expected))
            << status[0] << " " << status[1];
        EXPECT_EQ(WalkIDs().size(), 1u);
        // Deleting the winner empties the tree, so the next round can reuse r1.vhd and ID 7.
        for (uint32_t id : WalkIDs())
            ASSERT_EQ(Manager().DelLun(id, false, false, nullptr, nullptr), 0);
    }
}

TEST_F(VirDiskManagerTest, JsonEditsKeepOmittedColumnsAndArraysStopAtTheFirstFailure)
{
    AddBase(1, "j.vhd");
    auto record = m_Server.m_Option.GetSubItem(OPTSUB_Luns, 1).second;
    const std::wstring capacity = record->GetItemData(CListDataDisk::kCapacity);
    boost::json::object reply;
    // An edit with only ID and Name changes the name and keeps the stored capacity and path. The
    // reply's total counts the disks handled.
    ASSERT_EQ(Manager().AddEditDisks(boost::json::parse(R"({"ID": 1, "Name": "json-name"})"), reply, false, false),
              0);
    EXPECT_EQ(reply["total"], 1);
    record = m_Server.m_Option.GetSubItem(OPTSUB_Luns, 1).second;
    EXPECT_EQ(record->GetItemData(CListDataDisk::kName), L"json-name");
    EXPECT_EQ(record->GetItemData(CListDataDisk::kCapacity), capacity);
    EXPECT_EQ(record->GetItemData(CListDataDisk::kDiskPath), WBoot("j.vhd"));

    MakeVHD("a1.vhd");
    MakeVHD("a3.vhd");
    rapidjson::Document list;
    const std::string text = "[{\"Name\":\"a1\",\"DiskPath\":\"" + Boot("a1.vhd") +
                             "\"}, 5, {\"Name\":\"a2\",\"DiskPath\":\"" + Boot("missing.vhd") +
                             "\"}, {\"Name\":\"a3\",\"DiskPath\":\"" + Boot("a3.vhd") + "\"}]";
    list.Parse(text.c_str());
    // The array stops at the missing image with status 8. a1 was added and the bare 5 passed over
    // without failing, but a3 is never reached.
    EXPECT_EQ(Manager().AddEditDisks(list, true, false), 8);
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(Manager().GetLun(2)->m_sName, L"a1");
    rapidjson::Document edit;
    edit.Parse(R"({"ID": "nope", "Name": "x"})");
    // A non-numeric ID is a parameter error, status 2.
    EXPECT_EQ(Manager().AddEditDisks(edit, false, false), 2);
}

TEST_F(VirDiskManagerTest, LastModifyMovesEvenWithinTheSecondItWasStored)
{
    AddBase(1, "m.vhd");
    const DiskPtr disk = Manager().GetLun(1);
    auto record = m_Server.m_Option.GetSubItem(OPTSUB_Luns, 1).second;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    // The stored time is set to now and the size to 1, so the check finds a mismatch within the
    // same second.
    record->SetItemDataVal(CListDataDisk::kLastModify, now);
    record->SetItemDataVal(CListDataDisk::kFileSize, 1);
    EXPECT_TRUE(Manager().CheckLastWriteTime(record, disk, true));
    // The stored time moves to now + 1, past the value it held, so a change inside one second
    // still shows. The size takes the image's size.
    EXPECT_EQ(record->GetItemDataVal(CListDataDisk::kLastModify), now + 1);
    EXPECT_EQ(disk->m_tLastModify, now + 1);
    EXPECT_EQ(record->GetItemDataValU(CListDataDisk::kFileSize), disk->GetImageSize());
    // A second check finds nothing to change, and a null disk returns false.
    EXPECT_FALSE(Manager().CheckLastWriteTime(record, disk, true));
    EXPECT_FALSE(Manager().CheckLastWriteTime(record, nullptr, true));
}
