// New images beside disks, image replacement, system versions, the personal
// restore-point check, class deletion, and a client disk that outlives an
// image edit of its base.
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"

#include <regex>

#include "OrvaneDll/records/ListDataUser.h"

namespace fs = boost::filesystem;
using DiskPtr = CVirDiskManager::DiskPtr;

// Adds one helper to the shared fixture: it registers a personal restore point under a given
// parent disk and returns the new disk's ID.
class VirDiskUpkeepTest : public VirDiskFixture
{
protected:
    // A personal restore point of `parent`.
    uint32_t AddPersonal(uint32_t parent, uint32_t id, const std::string& file)
    {
        // The record starts from the fixture's Info for a file in the boot folder. It is then
        // marked as a personal child of parent, which AddSubLun must accept with 0.
        _virdiskinfo info = Info(id, L"personal", Boot(file));
        info.m_dwParentID = parent;
        info.m_bIsPersonal = 1;
        info.m_dwPersonalID = 33;
        EXPECT_EQ(Manager().AddSubLun(info, nullptr), 0);
        return info.m_dwID;
    }
};

TEST_F(VirDiskUpkeepTest, NewPathsTakeTheNextFreeNumberBesideTheDisk)
{
    // Base.vhd and Base(1).vhd both exist, so the first free numbered name beside the disk is
    // Base(2).vhd.
    AddBase(1, "Base.vhd");
    WriteText(Boot("Base(1).vhd"), "");
    const DiskPtr disk = Manager().GetLun(1);
    // The slash in the asked-for name does not reach the path: the result still sits beside the
    // disk as Base(2).vhd.
    EXPECT_EQ(Manager().GetNewDiskPath(L"Ba/se", disk), WBoot("Base(2).vhd"));
    EXPECT_TRUE(fs::exists(Boot("Base(2).vhd")));  // claimed
    // A name of only slashes leaves nothing usable, so the file is named by a stamp of eight
    // digits, T and six digits.
    const std::string dated = ws2utf8(Manager().GetNewDiskPath(L"//", disk));
    EXPECT_TRUE(std::regex_match(fs::path(dated).filename().string(), std::regex(R"(\d{8}T\d{6}\.vhd)"))) << dated;
}

// Two jobs making a restore point of one name at once: two files, two disks.
TEST_F(VirDiskUpkeepTest, ConcurrentCreationsOfOneNameDoNotShareAFile)
{
    AddBase(1, "Base.vhd");
    const DiskPtr parent = Manager().GetLun(1);
    DiskPtr made[2];
    // Each thread bumps the counter and spins until both have done so. This makes the two
    // CreateSubDisk calls start as close together as possible.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back(
            [&, t]
            {
                ++ready;
                while (ready.load() < 2)
                    std::this_thread::yield();
                made[t] = Manager().CreateSubDisk(L"rp", parent, 0, false);
            });
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(made[0] && made[1]);
    EXPECT_NE(made[0]->GetDiskPath(), made[1]->GetDiskPath());
    EXPECT_TRUE(Manager().AddSubLun(parent, made[0], nullptr));
    EXPECT_TRUE(Manager().AddSubLun(parent, made[1], nullptr));
    // Both children register under disk 1, so it counts two children, each in its own file.
    EXPECT_EQ(Manager().HaveChild(1), 2);
    EXPECT_EQ(made[0]->GetCapacity(), parent->GetCapacity());
}

TEST_F(VirDiskUpkeepTest, ReplacingThroughARestorePointReplacesTheBaseAndDropsItsChildren)
{
    AddBase(1, "Base.vhd");
    AddChild(1, 2, "rp2.vhd");
    AddChild(2, 3, "rp3.vhd");
    DiskPtr base = Manager().GetLun(1);
    // The copy of the base lands beside it as compact.vhd, taking the name it was given.
    DiskPtr compact = Manager().CreateDisk(L"compact", base, 0);
    ASSERT_TRUE(compact);
    const std::wstring compactPath = compact->GetDiskPath();
    EXPECT_EQ(compactPath, WBoot("compact.vhd"));

    // This disk points at the base's own file in other letter case. ReplaceDisk refuses it as the
    // same image, and id stays 0.
    DiskPtr same = std::make_shared<CVirtualDisk>(m_Server);
    same->m_sDiskPath = WBoot("BASE.VHD");
    uint32_t id = 0;
    DiskPtr handle = base;
    EXPECT_FALSE(Manager().ReplaceDisk(handle, same, id));  // one image in any letter case

    // The handle is restore point 3, two levels down. ReplaceDisk walks to base 1, sets id to 1
    // and the handle to the base object. It drops rp2 and rp3 with their files and moves
    // compact.vhd into Base.vhd.
    handle = Manager().GetLun(3);
    ASSERT_TRUE(Manager().ReplaceDisk(handle, compact, id));
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(handle, base);
    EXPECT_EQ(Manager().HaveChild(1), 0);
    EXPECT_FALSE(fs::exists(Boot("rp2.vhd")));
    EXPECT_FALSE(fs::exists(Boot("rp3.vhd")));
    EXPECT_FALSE(fs::exists(ws2utf8(compactPath)));  // moved into the base's place
    EXPECT_TRUE(fs::exists(Boot("Base.vhd")));
}

TEST_F(VirDiskUpkeepTest, SystemVersionsAreKeptOnTheBaseDisk)
{
    AddBase(1, "Base.vhd");
    AddChild(1, 2, "rp.vhd");
    // The sink is cleared so that only commands sent by the calls below are counted.
    m_Sink.Clear();
    // Set through child 2, the version is stored on base 1, both on the object and in its option
    // record.
    EXPECT_TRUE(Manager().UpdateDiskSystemVersion(2, L"Windows 10 22H2"));
    EXPECT_EQ(Manager().GetLun(1)->m_sSystemVersion, L"Windows 10 22H2");
    EXPECT_EQ(m_Server.m_Option.GetSubItem(OPTSUB_Luns, 1).second->GetItemData(CListDataDisk::kSystemVersion),
              L"Windows 10 22H2");
    // A version that differs only in letter case counts as no change, and unknown disk 9 fails.
    // Only the first call sends editdisk.
    EXPECT_FALSE(Manager().UpdateDiskSystemVersion(1, L"windows 10 22h2"));
    EXPECT_FALSE(Manager().UpdateDiskSystemVersion(9, L"x"));
    EXPECT_EQ(m_Sink.Commands(), (std::vector<std::string>{"editdisk"}));
}

TEST_F(VirDiskUpkeepTest, PersonalRestorePointsTurnBackIntoTheirBaseDisks)
{
    AddBase(5, "five.vhd");
    AddBase(6, "six.vhd");
    AddPersonal(5, 12, "five-12.vhd");
    // Each case gives the disk list, the disable-boot value, the unrestore flag, the expected
    // result and the list handed back.
    struct Case
    {
        const wchar_t* list;
        int disableBoot;
        bool unrestore;
        int result;
        const wchar_t* out;
    } cases[] = {
        {L"5;6", 0, false, 0, L"5;6"},       {L"", 0, false, 0, L""},
        {L"12;6", 3, false, 0, L""},         {L"12;6", 0, true, 0, L"12;6"},
        {L"6;12;12", 0, false, 1, L"6;5;5"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(ws2utf8(c.list));
        std::wstring out;
        EXPECT_EQ(Manager().CheckPersonalRestorePoint(1, L"pc", c.disableBoot, c.unrestore, c.list, out), c.result);
        EXPECT_EQ(out, c.out);
        if (c.result == 0)
            EXPECT_TRUE(Manager().GetLun(12)) << "deleted without a change";
    }
    // Deleting disk 12 is queued by the one changing case, so it is gone only after the jobs
    // drain. Its file goes too, while base 5 stays open.
    DrainJobs();
    EXPECT_FALSE(Manager().GetLun(12));
    EXPECT_FALSE(fs::exists(Boot("five-12.vhd")));
    EXPECT_TRUE(Manager().GetLun(5)->IsOpen());
}

TEST_F(VirDiskUpkeepTest, TheComputerImageGetsTheNewListAppended)
{
    AddBase(5, "five.vhd");
    AddPersonal(5, 12, "five-12.vhd");
    // A computer image whose only text is SystemDisk "12;5".
    const std::wstring list = L"12;5";
    // The buffer is the fixed header followed by "12;5" plus a terminator, each character in 4
    // bytes, all zeroed.
    std::vector<uint8_t> image(_userinfo::kFixedSize + (list.size() + 1) * 4, 0);
    // Writes v little-endian, so 77 becomes the bytes 77, 0, 0, 0.
    auto put32 = [&image](size_t at, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            image[at + i] = uint8_t(v >> (8 * i));
    };
    put32(_userinfo::kOffLength, uint32_t(image.size()));
    put32(_userinfo::kOffID, 77);
    // Only the low byte of the text offset is written; the next byte stays 0 from the zeroed
    // buffer, so the text starts right after the fixed part.
    image[_userinfo::kOffTextOffsets + 2] = uint8_t(_userinfo::kFixedSize);
    for (size_t i = 0; i < list.size(); ++i)
        put32(_userinfo::kFixedSize + 4 * i, uint32_t(list[i]));
    const std::vector<uint8_t> original = image;

    std::vector<uint8_t> out;
    ASSERT_EQ(Manager().CheckPersonalRestorePoint(image.data(), image.size(), out), 1);
    const size_t appended = original.size();
    // The new list "5;5" is three characters plus a terminator at 4 bytes each, 16 bytes added
    // after the old end.
    ASSERT_EQ(out.size(), appended + 4 * 4);  // "5;5" and its 0
    EXPECT_TRUE(std::equal(original.begin() + 4, original.begin() + _userinfo::kOffTextOffsets, out.begin() + 4));
    EXPECT_EQ(out[0] | (out[1] << 8), int(out.size()));
    // The text offset now points at the appended list, while the old text stays in place unused.
    EXPECT_EQ(out[_userinfo::kOffTextOffsets + 2] | (out[_userinfo::kOffTextOffsets + 3] << 8), int(appended));
    EXPECT_EQ(out[appended], '5');
    EXPECT_EQ(out[appended + 4], ';');
    EXPECT_EQ(out[appended + 8], '5');
    EXPECT_EQ(out[appended + 12], 0);

    // When nothing changes, the output buffer must be left exactly as passed in.
    std::vector<uint8_t> untouched = {1, 2, 3};
    image[_userinfo::kOffDisableBoot] = 3;
    EXPECT_EQ(Manager().CheckPersonalRestorePoint(image.data(), image.size(), untouched), 0);
    EXPECT_EQ(untouched, (std::vector<uint8_t>{1, 2, 3}));
    // A size of 100 is shorter than the image's own length field, and the call returns 0.
    EXPECT_EQ(Manager().CheckPersonalRestorePoint(image.data(), 100, untouched), 0);  // truncated image
    RestoreCheckInput session;
    session.SystemDisks = L"5";
    std::wstring same;
    // A session listing only base 5 has nothing personal to turn back, and a null session also
    // returns false.
    EXPECT_FALSE(Manager().CheckPersonalRestorePoint(&session, same));
    EXPECT_FALSE(Manager().CheckPersonalRestorePoint(nullptr, same));
}

TEST_F(VirDiskUpkeepTest, DeletingAClassClearsItOnBaseDisksOnly)
{
    // Loading first fills the class list that AddUserClass_ adds to.
    Manager().Load();  // the class list
    ASSERT_TRUE(Manager().GetLunClass().AddUserClass_(4, L"Labs", 0));
    AddBase(1, "Base.vhd");
    AddChild(1, 2, "rp.vhd");
    Manager().GetLun(1)->m_nClass = 4;
    Manager().GetLun(2)->m_nClass = 4;
    m_Sink.Clear();
    std::set<uint32_t> deleted;
    ASSERT_TRUE(Manager().DelUserClass(4, &deleted, nullptr));
    EXPECT_EQ(deleted, (std::set<uint32_t>{4}));
    // Only the base loses class 4; child 2 keeps it, and the base's option record is cleared as
    // well.
    EXPECT_EQ(Manager().GetLun(1)->m_nClass, 0u);
    EXPECT_EQ(Manager().GetLun(2)->m_nClass, 4u);
    EXPECT_EQ(m_Server.m_Option.GetSubItem(OPTSUB_Luns, 1).second->GetItemDataVal(CListDataDisk::kClass), 0);
    const auto commands = m_Sink.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "deldiskclass"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "editdisk"), commands.end());
    // Once deleted, class 4 is unknown, so a second deletion fails.
    EXPECT_FALSE(Manager().DelUserClass(4, nullptr, nullptr));
}

// A client disk reaches its base by plain pointer: after an edit moves the
// base to another image, the old disk object must still be there.
TEST_F(VirDiskUpkeepTest, AClientDiskOutlivesAnImageEditOfItsBase)
{
    AddBase(1, "first.vhd");
    MakeVHD("second.vhd");
    auto pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
    CVirtualDisk client(m_Server);
    {
        const DiskPtr base = Manager().GetLun(1);
        _diskpara p;
        p.OpenKind = DISK_OPEN_CLIENT;
        p.DownDisk = base.get();
        p.Capacity = base->GetCapacity();
        p.CachePath = utf82ws((m_Config / "client.cache").string());
        p.ID = 1;
        ASSERT_EQ(client.Open(&p), 1);
    }
    std::shared_ptr<CSector4K> block;
    ASSERT_TRUE(client.Read(3, pool, block, 128, nullptr, nullptr));
    _virdiskinfo info = Info(1, L"moved", Boot("second.vhd"));
    ASSERT_EQ(Manager().EditLun(info, nullptr), 0);
    // Waits until the edit has closed something in the recording users, so the old base is closed
    // before the client reads again.
    ASSERT_TRUE(m_Users.WaitFor([](CRecordingUsers& u) { return !u.m_Closed.empty(); }));
    // The old disk is closed but alive: reads fail or succeed, never touch freed memory.
    block.reset();
    // The result is not checked: this read only must not touch freed memory.
    client.Read(3, pool, block, 128, nullptr, nullptr);
    client.Close(false, false, nullptr);
}
