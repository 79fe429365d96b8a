// Adding, editing, deleting and resetting computers: the status codes with
// provisional collisions and the personal-disk file work, the change flags
// as their hooks show them, the disks of computers, client commands,
// reboot-with-save and remote view, and colliding adds from many threads.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/OrvaneDiskAPI/registry/AdminFixture.h"
#include "tests/support/HeldJobPool.h"

using namespace admin_test;
using I = _userinfo;

namespace
{
class Admin : public AdminFixture
{
protected:
    void SetUp() override
    {
        m_A = Add(L"PC-A", L"10.0.0.1", L"00:00:00:00:00:0A");
        // The personal disk is set by an edit after the add: kNewPersonDisk 1 asks for a new file
        // of 1 MiB (1 << 20 bytes), and the add test later requires personal/a.vhd to exist and
        // uses a.vhd and \\srv\a as names that are already taken.
        std::vector<uint8_t> record = Edited(m_A, [](const TreeListItemPtr& row) {
            row->SetItemData(U::kShareFolder, L"\\\\srv\\a");
            row->SetItemData(U::kPersonDisk, L"a.vhd");
            row->SetItemDataVal(U::kNewPersonDisk, 1);
            row->SetItemDataVal(U::kPersonDiskCapacity, 1 << 20);
        });
        ASSERT_EQ(m_Reg.EditUser(record, 1, nullptr), 0);
        // Address 0x0A000007 is 10.0.0.7. The add and edit tests show that this provisional holder
        // of the name TEMP gives way to a real computer that takes the name in any letter case.
        m_Provisional = AddProvisional(7, L"TEMP", 0x0A000007, L"00:00:00:00:00:07");
        AddDisk(5);
        // Without this clear, the add and edit above would show up in m_States, m_Edits and the
        // notice sink of every test.
        ClearEvents();
    }
    // The full path that the registry keeps in m_PersonalDiskStatus.m_sPersonDisk for a personal
    // disk file name.
    std::wstring PersonalFile(const std::string& name) { return utf82ws(m_Dir.File("personal/" + name)); }
    // The computer boots these disks.
    void Boot(uint32_t id, const std::wstring& disks)
    {
        // `disks` is a semicolon list such as L"5" or L"5;6". The edit is sent with permission
        // argument 1 and must return 0, or the test stops here.
        std::vector<uint8_t> record = Edited(id, [&](auto& r) { r->SetItemData(U::kSystemDisk, disks); });
        ASSERT_EQ(m_Reg.EditUser(record, 1, nullptr), 0);
    }

    // The ID that AddFixture's Add handed to PC-A; the tests use it rather than a fixed number.
    uint32_t m_A = 0;
    SessionPtr m_Provisional;
};

using Fill = std::function<void(const TreeListItemPtr&)>;

// Keeps a file from being deleted, even by root, while it lives: the
// immutable attribute.
class CUndeletable
{
public:
    // Opens the file read-only and sets FS_IMMUTABLE_FL through the file-attribute ioctls. m_bSet
    // is true only when both the get and the set succeed; without root or on a file system lacking
    // the attribute it stays false, and the caller skips the test.
    explicit CUndeletable(const std::wstring& path) : m_Fd(::open(ws2utf8(path).c_str(), O_RDONLY | O_CLOEXEC))
    {
        int flags = 0;
        if (m_Fd >= 0 && ::ioctl(m_Fd, FS_IOC_GETFLAGS, &flags) == 0)
        {
            flags |= FS_IMMUTABLE_FL;
            m_bSet = ::ioctl(m_Fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
    }
    // Clears only a flag that this object set, and closes the descriptor whether or not the set
    // succeeded. The retry after the guarded scope depends on this running first.
    ~CUndeletable()
    {
        int flags = 0;
        if (m_bSet && ::ioctl(m_Fd, FS_IOC_GETFLAGS, &flags) == 0)
        {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(m_Fd, FS_IOC_SETFLAGS, &flags);
        }
        if (m_Fd >= 0)
            ::close(m_Fd);
    }
    // Copies are forbidden: a copy would close the same descriptor twice and clear the flag twice.
    CUndeletable(const CUndeletable&) = delete;
    CUndeletable& operator=(const CUndeletable&) = delete;
    bool Set() const { return m_bSet; }

private:
    // Holds -1 when open failed; every ioctl path checks for that before use.
    int m_Fd;
    bool m_bSet = false;
};

}  // namespace

TEST_F(Admin, AddStatusCodesLeaveTheSettingsAsTheyWere)
{
    // Created by the SetUp edit; the "taken" cases below rely on it.
    ASSERT_TRUE(boost::filesystem::exists(m_Dir.File("personal/a.vhd")));
    // A 2 MiB sample image (2 << 20 = 2097152 bytes). The successful add copies it, which is why
    // the copied disk reports 2u << 20 as its capacity.
    ASSERT_EQ(ORVANEDISK_DiskFile_Create(m_Server, utf82ws(m_Dir.File("SampleDisk/sample.vhd")).c_str(), 2 << 20), 1);
    struct Case
    {
        const char* what;
        Fill fill;
        int status;
    };
    // `base` makes a valid PC-B at 10.0.0.2. `with(more)` layers one change over it, so each
    // refused case differs from a valid add in a single field.
    auto base = [](const TreeListItemPtr& row) {
        row->SetItemData(U::kName, L"PC-B");
        row->SetItemData(U::kIP, L"10.0.0.2");
    };
    auto with = [&](Fill more) {
        return [base, more](const TreeListItemPtr& row) {
            base(row);
            more(row);
        };
    };
    // Status codes as the cases pin them: 2 bad record, 3 ID taken, 4 name, 13 IP, 14 MAC, 15
    // personal disk, 16 share folder, 6 missing sample, 7 new file with no known format, 8 named
    // personal file absent. Name, MAC, disk and share are matched without regard to case, and a
    // MAC is matched across dash and colon forms.
    const Case cases[] = {
        {"empty name", with([](auto& r) { r->SetItemData(U::kName, L""); }), 2},
        {"empty IP", with([](auto& r) { r->SetItemData(U::kIP, L""); }), 2},
        {"IP 0.0.0.0", with([](auto& r) { r->SetItemData(U::kIP, L"0.0.0.0"); }), 2},
        {"IP broadcast", with([](auto& r) { r->SetItemData(U::kIP, L"255.255.255.255"); }), 2},
        {"IP no address", with([](auto& r) { r->SetItemData(U::kIP, L"pc"); }), 2},
        {"ID taken", with([&](auto& r) { r->SetItemDataValU(1, m_A); }), 3},
        {"name taken, other case", with([](auto& r) { r->SetItemData(U::kName, L"pc-a"); }), 4},
        {"IP taken", with([](auto& r) { r->SetItemData(U::kIP, L"10.0.0.1"); }), 13},
        {"MAC taken", with([](auto& r) { r->SetItemData(U::kMac, L"00-00-00-00-00-0a"); }), 14},
        {"personal disk taken", with([](auto& r) { r->SetItemData(U::kPersonDisk, L"A.VHD"); }), 15},
        {"share folder taken", with([](auto& r) { r->SetItemData(U::kShareFolder, L"\\\\SRV\\A"); }), 16},
        {"sample missing", with([](auto& r) {
             r->SetItemData(U::kPersonDisk, L"b.vhd");
             r->SetItemDataVal(U::kNewPersonDisk, 1);
             r->SetItemData(U::kPersonDiskCopyFrom, L"missing.vhd");
         }), 6},
        {"new file of no format", with([](auto& r) {
             r->SetItemData(U::kPersonDisk, L"b.txt");
             r->SetItemDataVal(U::kNewPersonDisk, 1);
             r->SetItemDataVal(U::kPersonDiskCapacity, 1 << 20);
         }), 7},
        {"personal file missing", with([](auto& r) { r->SetItemData(U::kPersonDisk, L"absent.vhd"); }), 8},
    };
    // Every refused add must leave the stored settings byte-for-byte equal to this snapshot, so no
    // step may write before its checks pass.
    const std::wstring before = Settings();
    for (const Case& c : cases)
    {
        std::vector<uint8_t> record = Record(c.fill);
        EXPECT_EQ(m_Reg.AddUser(record, nullptr), c.status) << c.what;
        EXPECT_EQ(Settings(), before) << c.what;
    }
    // A 100-byte buffer is refused as a bad record (2). The session count stays 2, PC-A and the
    // provisional computer.
    std::vector<uint8_t> shortRecord(100, 0);
    EXPECT_EQ(m_Reg.AddUser(shortRecord, nullptr), 2);
    EXPECT_EQ(m_Reg.SessionCount(), 2u);
    // The "new file of no format" case must not leave a half-made b.txt behind.
    EXPECT_FALSE(boost::filesystem::exists(m_Dir.File("personal/b.txt")));

    // The provisional computer gives way; the add takes the lowest free ID
    // whatever ID it asked for, and copies its personal disk from the sample.
    std::vector<uint8_t> record = Record(with([](auto& r) {
        r->SetItemData(U::kName, L"temp");
        // Asks for ID 40. The next check shows the add ignores this and takes ID 2.
        r->SetItemDataValU(1, 40);
        r->SetItemData(U::kShareFolder, L"ISCSI");
        r->SetItemData(U::kPersonDisk, L"b.vhd");
        r->SetItemDataVal(U::kNewPersonDisk, 1);
        r->SetItemData(U::kPersonDiskCopyFrom, L"sample.vhd");
    }));
    ASSERT_EQ(m_Reg.AddUser(record, nullptr), 0);
    // AddUser writes the assigned ID back into the caller's record buffer at I::kOffID.
    EXPECT_EQ(listdata_bytes::GetU32(record.data(), I::kOffID), 2u);
    Drain();
    SessionPtr added = m_Reg.GetUser(2);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->m_PersonalDiskStatus.m_sPersonDisk, PersonalFile("b.vhd"));
    EXPECT_EQ(added->m_PersonalDiskStatus.m_nPersonDiskCapacity, 2u << 20);
    EXPECT_EQ(m_Reg.GetUser(7), nullptr);
    EXPECT_GE(m_States.size(), 1u);  // the provisional one left (6)
    EXPECT_EQ(m_States.front().first, 6);
    // The stored row keeps the name in the letter case it was added with, not the provisional
    // computer's TEMP.
    TreeListItemPtr stored = StoredRow(2);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->GetItemData(U::kName), L"temp");
    // "iscsi" may be shared by any number of computers.
    std::vector<uint8_t> third = Record([](auto& r) {
        r->SetItemData(U::kName, L"PC-C");
        r->SetItemData(U::kIP, L"10.0.0.3");
        r->SetItemData(U::kShareFolder, L"iscsi");
    });
    EXPECT_EQ(m_Reg.AddUser(third, nullptr), 0);
    // The refused adds posted no notice. Each of the two accepted adds was given a null reply
    // object and posted one addcomputer notice.
    std::vector<Notice> notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].command, "addcomputer");
    EXPECT_EQ(notices[0].response, "addcomputerresponse");
    EXPECT_EQ(notices[0].total, 1u);
}

TEST_F(Admin, EditStatusCodesLeaveTheSettingsAsTheyWere)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    // Being iSCSI-online is what makes the later "online 0 to 1" case fail with 17.
    SetOnline(b, CiSCSISession::kOnlineIscsi);
    struct Case
    {
        const char* what;
        uint32_t id;
        Fill change;
        int status;
    };
    // The edit codes include 10 for an unknown ID and 17 for a mode change refused while the
    // computer is iSCSI-online. The other codes match the add codes above.
    const Case cases[] = {
        {"ID 0", b, [](auto& r) { r->SetItemDataValU(1, 0); }, 2},
        {"no such ID", b, [](auto& r) { r->SetItemDataValU(1, 99); }, 10},
        {"IP broadcast", b, [](auto& r) { r->SetItemData(U::kIP, L"255.255.255.255"); }, 2},
        {"name of A", b, [](auto& r) { r->SetItemData(U::kName, L"Pc-A"); }, 4},
        {"IP of A", b, [](auto& r) { r->SetItemData(U::kIP, L"10.0.0.1"); }, 13},
        {"MAC of A", b, [](auto& r) { r->SetItemData(U::kMac, L"00:00:00:00:00:0A"); }, 14},
        {"online 0 to 1", b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 1); }, 17},
        {"personal disk of A", b, [](auto& r) { r->SetItemData(U::kPersonDisk, L"a.vhd"); }, 15},
        {"share of A", b, [](auto& r) { r->SetItemData(U::kShareFolder, L"\\\\srv\\A"); }, 16},
        {"new file of no format", b, [](auto& r) {
             r->SetItemData(U::kPersonDisk, L"c.txt");
             r->SetItemDataVal(U::kNewPersonDisk, 1);
             r->SetItemDataVal(U::kPersonDiskCapacity, 1 << 20);
         }, 7},
        {"personal file missing", b, [](auto& r) { r->SetItemData(U::kPersonDisk, L"absent.vhd"); }, 8},
    };
    const std::wstring before = Settings();
    for (const Case& c : cases)
    {
        std::vector<uint8_t> record = Edited(c.id, c.change);
        EXPECT_EQ(m_Reg.EditUser(record, 1, nullptr), c.status) << c.what;
        EXPECT_EQ(Settings(), before) << c.what;
    }
    // After all these refused edits, the live session still has its old name.
    EXPECT_EQ(m_Reg.GetUser(b)->m_sHostname, L"PC-B");

    // 0 to 3 is allowed while iSCSI-online and keeps the write-back files;
    // offline, a change of mode deletes them first, unless a save is
    // running (event bit 0x01).
    Boot(b, L"5");
    // Creates B's write-back files for disk 5. CacheState reports 1 while they exist and 0 once
    // they are gone.
    MakeCache(b, 5);
    std::vector<uint8_t> toThree = Edited(b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 3); });
    EXPECT_EQ(m_Reg.EditUser(toThree, 1, nullptr), 0);
    EXPECT_EQ(CacheState(b, 5), 1);
    // Once offline, the 3 to 0 change deletes the files (CacheState 0).
    SetOnline(b, 0);
    std::vector<uint8_t> toZero = Edited(b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 0); });
    EXPECT_EQ(m_Reg.EditUser(toZero, 1, nullptr), 0);
    EXPECT_EQ(CacheState(b, 5), 0);
    MakeCache(b, 5);
    // With this event bit set, the same 0 to 3 change leaves the new files in place.
    m_Reg.GetUser(b)->m_byEventFlags |= CiSCSISession::kEventRefuseLogin;
    EXPECT_EQ(m_Reg.EditUser(toThree, 1, nullptr), 0);
    EXPECT_EQ(CacheState(b, 5), 1);
    m_Reg.GetUser(b)->m_byEventFlags &= ~CiSCSISession::kEventRefuseLogin;
    // A save still waiting keeps them too when the bit was cleared under
    // it (the client program can clear it).
    m_Reg.GetUser(b)->m_nPendingSaves = 1;
    EXPECT_EQ(m_Reg.EditUser(toZero, 1, nullptr), 0);
    EXPECT_EQ(CacheState(b, 5), 1);
    m_Reg.GetUser(b)->m_nPendingSaves = 0;

    // The provisional holder of a name gives way to an edit too.
    std::vector<uint8_t> rename = Edited(b, [](auto& r) { r->SetItemData(U::kName, L"Temp"); });
    // The provisional TEMP (ID 7) is removed so that B can take its name.
    EXPECT_EQ(m_Reg.EditUser(rename, 1, nullptr), 0);
    EXPECT_EQ(m_Reg.GetUser(7), nullptr);
}

TEST_F(Admin, AWriteBackFileThatCannotBeDeletedRefusesTheModeChange)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    Boot(b, L"5");
    std::vector<uint8_t> toThree = Edited(b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 3); });
    // B is first put in mode 3 and its cache is made afterwards, so the 3 to 0 change has files to
    // delete.
    ASSERT_EQ(m_Reg.EditUser(toThree, 1, nullptr), 0);
    MakeCache(b, 5);
    std::vector<uint8_t> toZero = Edited(b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 0); });
    {
        // Kept in its own scope so the destructor clears the attribute before the same edit is
        // retried below.
        CUndeletable held(CachePath(b, 5));
        if (!held.Set())
            GTEST_SKIP() << "no immutable files here (not root, or the file system has no such attribute)";
        const std::wstring before = Settings();
        // Failing to delete the write-back file refuses the whole edit with 17: the mode stays 3,
        // the settings stay the same and the files remain.
        EXPECT_EQ(m_Reg.EditUser(toZero, 1, nullptr), 17);
        EXPECT_EQ(m_Reg.GetUser(b)->m_Param.m_bSuperUser, 3);
        EXPECT_EQ(Settings(), before);
        EXPECT_EQ(CacheState(b, 5), 1);
    }
    // With the attribute gone, the same record succeeds: the files are deleted and the stored row
    // shows mode 0.
    EXPECT_EQ(m_Reg.EditUser(toZero, 1, nullptr), 0);
    EXPECT_EQ(CacheState(b, 5), 0);
    EXPECT_EQ(StoredRow(b)->GetItemDataVal(U::kSaveData), 0);
}

// An edit to mode 1 claims its disks in the same step as its check: before
// its posted rebuild has run, another computer's switch to mode 1 on the
// same disk is refused already. An edit refused after the check gives the
// claim back.
TEST_F(Admin, AnEditToModeOneClaimsItsDisksAndARefusedOneGivesThemBack)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    const uint32_t c = Add(L"PC-C", L"10.0.0.3");
    Boot(b, L"5");
    Boot(c, L"5");
    std::vector<uint8_t> refused = Edited(b, [](auto& r) {
        r->SetItemDataVal(U::kSaveData, 1);
        r->SetItemData(U::kPersonDisk, L"a.vhd");  // PC-A's
    });
    // Refused with 15 because a.vhd belongs to PC-A. This check comes after the mode-1 check, so
    // the claim on disk 5 must be released, as the CanAddSuperUser test confirms.
    EXPECT_EQ(m_Reg.EditUser(refused, 1, nullptr), 15);
    EXPECT_TRUE(m_Reg.CanAddSuperUser(L"5")) << "a refused edit kept its claim";

    bool won;
    {
        // Both the edit and C's competing switch run while `held` is alive, so C can be refused
        // only by the claim that EditUser made.
        CHeldJobPool held(m_Server);
        std::vector<uint8_t> toOne = Edited(b, [](auto& r) { r->SetItemDataVal(U::kSaveData, 1); });
        EXPECT_EQ(m_Reg.EditUser(toOne, 1, nullptr), 0);
        SessionPtr other = m_Reg.GetUser(c);
        boost::mutex::scoped_lock lock(other->m_Mutex);
        // C's switch is called under C's own session lock, as ChangeSuperUser is used here.
        won = other->ChangeSuperUser(1, 0, L"");
    }
    // Runs after `held` has been released, so the posted work has finished before the modes are
    // read.
    Drain();
    EXPECT_FALSE(won) << "two computers in mode 1 on disk 5";
    EXPECT_EQ(m_Reg.GetUser(b)->m_Param.m_bSuperUser, 1);
    EXPECT_EQ(m_Reg.GetUser(c)->m_Param.m_bSuperUser, 0);
    EXPECT_FALSE(m_Reg.CanAddSuperUser(L"5"));
}

TEST_F(Admin, ChangeFlagsReachTheirHooks)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2", L"00:00:00:00:00:0B");
    const uint32_t iso = Add(L"PC-ISO", L"10.0.0.3", L"00:00:00:00:00:0C");
    // Marking PC-ISO as booting an ISO file is what makes its disk and target edits send commands
    // 11 and 10 with parameter 0.
    m_Reg.GetUser(iso)->m_HardwareInfo.m_bISOfile = 1;
    struct Case
    {
        const char* what;
        uint32_t id;
        uint8_t online;
        Fill change;
        bool bootMenu, dhcp;
        // The expected (state code, text) entries in order: 4 after a rename, 5 with the old MAC
        // after a MAC change, 2 for super-user on, 6 when booting is disabled.
        std::vector<std::pair<int, std::wstring>> states;
        std::vector<std::pair<int, uint64_t>> commands;
    };
    // The cases run in order on the same B. So "MAC cleared" reports the BB set by the case before
    // it, and the name PC-B2 lasts to the end of the test.
    const std::wstring oldB = L"00:00:00:00:00:0B";
    const Case cases[] = {
        {"nothing", b, 0, [](auto&) {}, false, false, {}, {}},
        {"name", b, 0, [](auto& r) { r->SetItemData(U::kName, L"PC-B2"); }, true, true, {{4, L""}}, {}},
        {"MAC", b, 0, [](auto& r) { r->SetItemData(U::kMac, L"00:00:00:00:00:BB"); }, true, true,
         {{5, oldB}, {4, L""}}, {}},
        {"MAC cleared", b, 0, [](auto& r) { r->SetItemData(U::kMac, L""); }, true, true,
         {{5, L"00:00:00:00:00:BB"}}, {}},
        {"super-user on", b, 0, [](auto& r) { r->SetItemDataVal(U::kSaveData, 3); }, false, true, {{2, L""}}, {}},
        {"system disks", b, 0, [](auto& r) { r->SetItemData(U::kSystemDisk, L"5"); }, true, true, {}, {}},
        {"USB disks", b, CiSCSISession::kOnlineClient, [](auto& r) { r->SetItemDataVal(U::kDenyUsbDisk, 1); },
         false, false, {}, {{11, 1}}},
        {"ISO file, disks", iso, CiSCSISession::kOnlineClient, [](auto& r) { r->SetItemData(U::kDisks, L"9"); },
         false, false, {}, {{11, 0}}},
        {"ISO file, target", iso, CiSCSISession::kOnlineClient,
         [](auto& r) { r->SetItemData(U::kTargetIP, L"10.0.0.9"); }, false, false, {}, {{10, 0}}},
        {"profile", b, CiSCSISession::kOnlineClient, [](auto& r) { r->SetItemDataVal(U::kUserProfile, 1); },
         false, false, {}, {{10, 0}}},
        {"keep mode while offline", b, 0, [](auto& r) { r->SetItemDataVal(U::kLocalKeepMode, 2); }, false, false,
         {}, {}},
        {"boot disabled", iso, 0, [](auto& r) { r->SetItemDataVal(U::kDisableBoot, 1); }, true, true,
         {{6, L""}}, {{10, 0}}},
    };
    for (const Case& c : cases)
    {
        // Sets the online flags for this case and clears earlier events, so each comparison covers
        // this edit alone.
        SetOnline(c.id, c.online);
        ClearEvents();
        std::vector<uint8_t> record = Edited(c.id, c.change);
        ASSERT_EQ(m_Reg.EditUser(record, 1, nullptr), 0) << c.what;
        Drain();
        EXPECT_EQ(!m_BootMenus.empty(), c.bootMenu) << c.what;
        EXPECT_EQ(m_DhcpDrops > 0, c.dhcp) << c.what;
        EXPECT_EQ(m_States, c.states) << c.what;
        std::vector<std::pair<int, uint64_t>> commands;
        for (const Command& sent : m_Commands)
            commands.push_back({sent.type, sent.param});
        EXPECT_EQ(commands, c.commands) << c.what;
        // Exactly one edit hook and one editcomputer notice per case, even when nothing changed.
        EXPECT_EQ(m_Edits, 1) << c.what;
        std::vector<Notice> notices = m_Sink.Take();
        ASSERT_EQ(notices.size(), 1u) << c.what;
        EXPECT_EQ(notices[0].command, "editcomputer");
    }
    EXPECT_EQ(m_Reg.GetUser(b)->m_Param.m_byLocalKeepMode, 0);  // kept while the program was offline
    // Re-indexed under the new keys.
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    // The finders with a trailing underscore are called with m_UserMutex held. The
    // case-insensitive lookup of "pc-b2" finds B, and the old name finds nothing.
    EXPECT_EQ(m_Reg.FindByName_(L"pc-b2", 0), m_Reg.GetUser_(b));
    EXPECT_EQ(m_Reg.FindByName_(L"PC-B", 0), nullptr);
}

TEST_F(Admin, DeleteRefusesOnlineComputersAndResetForcesThemOffline)
{
    AddDisk(6);
    const uint32_t b = Add(L"PC-B", L"10.0.0.2", L"00:00:00:00:00:0B");
    Boot(b, L"5");
    Boot(m_A, L"5");
    // Its own cache of its disk goes; another disk's and another computer's stay.
    MakeCache(b, 5);
    MakeCache(b, 6);
    MakeCache(m_A, 5);
    // TFTP-online counts as online for deletion: DelUser answers 10, the same as for the unknown
    // ID 99.
    SetOnline(b, CiSCSISession::kOnlineTftp);
    const std::wstring before = Settings();
    EXPECT_EQ(m_Reg.DelUser(b, nullptr), 10);
    EXPECT_EQ(m_Reg.DelUser(99, nullptr), 10);
    EXPECT_EQ(Settings(), before);
    // An unknown ID resets nothing and returns 0; B's cache is untouched.
    EXPECT_EQ(m_Reg.ResetUser(99), 0);
    EXPECT_EQ(CacheState(b, 5), 1);
    ClearEvents();
    // Resetting B deletes only its own cache of disk 5, which it boots. Its cache of disk 6 and
    // PC-A's cache of disk 5 remain.
    EXPECT_EQ(m_Reg.ResetUser(b), 1);
    EXPECT_EQ(CacheState(b, 5), 0);
    EXPECT_EQ(CacheState(b, 6), 1);
    EXPECT_EQ(CacheState(m_A, 5), 1);
    EXPECT_FALSE(m_Reg.GetUser(b)->IsOnline());
    MakeCache(b, 5);
    // ID 0 resets every online computer and returns 1 even when none is online, so the remade
    // cache survives.
    EXPECT_EQ(m_Reg.ResetUser(0), 1);
    EXPECT_EQ(CacheState(b, 5), 1);  // nothing online any more
    EXPECT_EQ(CacheState(m_A, 5), 1);

    ClearEvents();
    const std::wstring cacheOfB = CachePath(b, 5);
    EXPECT_EQ(m_Reg.DelUser(b, nullptr), 0);
    Drain();
    // Deleting the computer also removes its cache file and the ".idx" file beside it.
    EXPECT_FALSE(boost::filesystem::exists(WidePath(cacheOfB)));
    EXPECT_FALSE(boost::filesystem::exists(WidePath(cacheOfB + L".idx")));
    EXPECT_EQ(m_Reg.GetUser(b), nullptr);
    EXPECT_EQ(StoredRow(b), nullptr);
    EXPECT_EQ(m_Deletes, 1);
    EXPECT_EQ(m_States, (std::vector<std::pair<int, std::wstring>>{{6, L""}}));
    std::vector<Notice> notices = m_Sink.Take();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].command, "removecomputer");
    EXPECT_EQ(notices[0].total, 1u);
    EXPECT_NE(notices[0].rows.find("PC-B"), std::string::npos);
    // With a reply object the caller answers; no notice.
    boost::json::object reply;
    // When a reply object is given, the totals go into it and no notice is posted.
    EXPECT_EQ(m_Reg.DelUser(m_A, &reply), 0);
    EXPECT_EQ(reply.at("total").to_number<int>(), 1);
    EXPECT_TRUE(m_Sink.Take().empty());
}

// ---- disks -----------------------------------------------------------------

TEST_F(Admin, MountingAddsOrKeepsTheComputer)
{
    EXPECT_EQ(m_Reg.MountDisk(5, 0x0A000009), 1);
    SessionPtr mounted;
    {
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        mounted = m_Reg.FindByIP_(0x0A000009, 0);
    }
    ASSERT_TRUE(mounted);
    EXPECT_EQ(mounted->m_sHostname, L"10.0.0.9");
    EXPECT_EQ(mounted->m_sSystemDiskIDs, L"5");
    EXPECT_EQ(mounted->m_sClientDiskIDs, L"0");
    EXPECT_EQ(mounted->m_Param.m_bSuperUser, 1);

    // An existing computer keeps its name, MAC, personal disk and comment.
    SessionPtr a = m_Reg.GetUser(m_A);
    a->m_sComment = L"room 1";
    // An existing computer's system disk list is replaced (5 becomes 6), not extended.
    EXPECT_EQ(m_Reg.MountDisk(6, 0x0A000001), 1);
    EXPECT_EQ(a->m_sHostname, L"PC-A");
    EXPECT_EQ(mac2wstring(a->m_MacAddress), L"00:00:00:00:00:0A");
    EXPECT_EQ(a->m_PersonalDiskStatus.m_sPersonDisk, PersonalFile("a.vhd"));
    EXPECT_EQ(a->m_sComment, L"room 1");
    EXPECT_EQ(a->m_sSystemDiskIDs, L"6");
    EXPECT_EQ(a->m_Param.m_bSuperUser, 1);

    // iSCSI-online in normal mode: the edit is refused, nothing changes.
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    SetOnline(b, CiSCSISession::kOnlineIscsi);
    // Returns 0 and leaves B's list empty.
    EXPECT_EQ(m_Reg.MountDisk(5, 0x0A000002), 0);
    EXPECT_EQ(m_Reg.GetUser(b)->m_sSystemDiskIDs, L"");

    // A system disk booted through TFTP joins the list once.
    EXPECT_EQ(m_Reg.AddSystemDiskToUser(3, a.get()), 1);
    EXPECT_EQ(m_Reg.AddSystemDiskToUser(3, a.get()), 1);
    EXPECT_EQ(a->m_sSystemDiskIDs, L"3;6");
}

TEST_F(Admin, UnmountingClosesOrDeletesLater)
{
    // Delayed removals wait 200 ms here. The sleep below is three times that.
    m_Reg.m_UnmountDeleteDelay = std::chrono::milliseconds(200);
    EXPECT_EQ(m_Reg.UnmountDisk(5, 0x0A0000FF, 2), 1);  // no such computer

    const uint32_t loop = Add(L"LOCAL", L"127.0.0.1");
    // With argument 2, unmounting disk 5 leaves the login-refusal bit clear, while disk 0 sets it.
    EXPECT_EQ(m_Reg.UnmountDisk(5, 0x7F000001, 2), 1);
    EXPECT_EQ(m_Reg.GetUser(loop)->m_byEventFlags & CiSCSISession::kEventRefuseLogin, 0);
    EXPECT_EQ(m_Reg.UnmountDisk(0, 0x7F000001, 2), 1);
    EXPECT_NE(m_Reg.GetUser(loop)->m_byEventFlags & CiSCSISession::kEventRefuseLogin, 0);

    const uint32_t gone = Add(L"PC-B", L"10.0.0.2");
    const uint32_t back = Add(L"PC-C", L"10.0.0.3");
    for (uint32_t id : {gone, back})
    {
        Boot(id, L"5");
        MakeCache(id, 5);
    }
    ClearEvents();
    // With argument 0, both caches go at once (checked next), but the removal of the computer is
    // delayed.
    EXPECT_EQ(m_Reg.UnmountDisk(5, 0x0A000002, 0), 1);
    EXPECT_EQ(m_Reg.UnmountDisk(5, 0x0A000003, 0), 1);
    EXPECT_EQ(CacheState(gone, 5), 0);
    EXPECT_EQ(CacheState(back, 5), 0);
    EXPECT_TRUE(m_Reg.GetUser(gone));  // not yet
    // C coming back iSCSI-online within the delay keeps it; B, still offline, is removed when the
    // delay ends.
    SetOnline(back, CiSCSISession::kOnlineIscsi);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Drain();
    EXPECT_EQ(m_Reg.GetUser(gone), nullptr);
    EXPECT_TRUE(m_Reg.GetUser(back));
}

TEST_F(Admin, DeletedAndEditedDisksReachTheComputersThatUseThem)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    const uint32_t c = Add(L"PC-C", L"10.0.0.3");
    for (uint32_t id : {m_A, b, c})
    {
        // All three computers boot 5;6 and list 5;8 as disks, so the deletions below have
        // something to strip.
        std::vector<uint8_t> record = Edited(id, [](auto& r) {
            r->SetItemData(U::kSystemDisk, L"5;6");
            r->SetItemData(U::kDisks, L"5;8");
        });
        ASSERT_EQ(m_Reg.EditUser(record, 1, nullptr), 0);
    }
    ClearEvents();
    // B is the computer passed to DelLun and keeps disk 5. A and C lose it from their system disks
    // only, which makes 2 edits.
    m_Reg.DelLun(5, true, b);
    Drain();
    EXPECT_EQ(m_Reg.GetUser(m_A)->m_sSystemDiskIDs, L"6");
    EXPECT_EQ(m_Reg.GetUser(m_A)->m_sClientDiskIDs, L"5;8");  // a system disk leaves SystemDisk only
    EXPECT_EQ(m_Reg.GetUser(b)->m_sSystemDiskIDs, L"5;6");
    EXPECT_EQ(m_Reg.GetUser(c)->m_sSystemDiskIDs, L"6");
    EXPECT_EQ(StoredRow(c)->GetItemData(U::kSystemDisk), L"6");
    EXPECT_EQ(m_Edits, 2);
    // Passing 0 spares no one: B's client list "5;8" becomes "5".
    m_Reg.DelLun(8, true, 0);
    EXPECT_EQ(m_Reg.GetUser(b)->m_sClientDiskIDs, L"5");

    ClearEvents();
    // After the deletion, only B still boots disk 5. The edit reaches B once, and B's address
    // 0x0A000002 gets two boot-menu entries.
    m_Reg.OnEditLun(5);  // only B still boots disk 5
    Drain();
    EXPECT_EQ(m_BootMenus, std::vector<uint32_t>(2, 0x0A000002u));
    EXPECT_EQ(m_Edits, 1);

    // Switching a system disk for everyone saves once, also without computers.
    // The result is the last computer's: the provisional one boots nothing.
    EXPECT_EQ(m_Reg.ChangeSysDisk(6, 16, nullptr), 0);
    Drain();
    EXPECT_EQ(m_Reg.GetUser(m_A)->m_sSystemDiskIDs, L"16");
    EXPECT_EQ(StoredRow(m_A)->GetItemData(U::kSystemDisk), L"16");
    CTempDir empty;
    // A server with an empty folder and no computers also returns 0.
    CiSCSIServer bare{empty.path()};
    EXPECT_EQ(bare.m_ConnectManager.ChangeSysDisk(1, 2, nullptr), 0);
}

TEST_F(Admin, CheckLunClosedReturnsWhenNoUnitHoldsTheDisk)
{
    int pauses = 0;
    m_Reg.m_fnLunClosedPause = [&] { ++pauses; };
    // An empty list returns true without pausing.
    EXPECT_TRUE(m_Reg.CheckLunClosed({}));
    EXPECT_EQ(pauses, 0);
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    disk->m_nID = 5;
    std::weak_ptr<CVirtualDisk> watch = disk;
    // A disk that no unit holds returns true on the first pass. The handed-over object is released
    // by the time the call returns.
    EXPECT_TRUE(m_Reg.CheckLunClosed({std::move(disk)}));
    EXPECT_EQ(pauses, 0);
    EXPECT_TRUE(watch.expired());
}

// A computer whose unit serves disk 5 holds it; the deleted disk object
// handed over stays alive while it is held and goes when the wait ends.
// The unit lets go the way the disk manager makes it: the registry's DelLun.
TEST_F(Admin, CheckLunClosedWaitsThirtyPassesForAUnitThatHoldsTheDisk)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    Boot(b, L"5");
    SessionPtr session = m_Reg.GetUser(b);
    // In pass `release` the unit lets go (0: never).
    for (int release : {0, 1, 7, 29, 30})
    {
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            // Closing and reopening gives each round a fresh unit that serves disk 5 again, since
            // the previous round's DelLun released it.
            session->CloseLunManager(1);
            ASSERT_EQ(session->OpenLunManager(0), 1);
            ASSERT_TRUE(session->LunManager()->CheckLun(5));
        }
        int pauses = 0;
        bool lockFree = true;
        auto disk = std::make_shared<CVirtualDisk>(m_Server);
        disk->m_nID = 5;
        std::weak_ptr<CVirtualDisk> watch = disk;
        m_Reg.m_fnLunClosedPause = [&] {
            ++pauses;
            // Never paused with the registry lock held.
            if (m_Reg.m_UserMutex.try_lock())
                m_Reg.m_UserMutex.unlock();
            else
                lockFree = false;
            // The deleted disk object must stay alive during every pause, until the wait has
            // ended.
            EXPECT_FALSE(watch.expired()) << "released while held, pass " << pauses;
            if (pauses == release)
                m_Reg.DelLun(5, false, 0);
        };
        const bool letGo = release != 0 && release < 30;
        EXPECT_EQ(m_Reg.CheckLunClosed({std::move(disk)}), letGo) << release;
        // A pass that finds the disk held pauses after it, the 30th too.
        EXPECT_EQ(pauses, letGo ? release : 30) << release;
        EXPECT_TRUE(lockFree) << release;
        // Whatever the outcome, the object is released once CheckLunClosed returns.
        EXPECT_TRUE(watch.expired()) << release;
    }
    boost::mutex::scoped_lock lock(session->m_Mutex);
    session->CloseLunManager(1);
}

// ---- client commands -----------------------------------------------------

TEST_F(Admin, ClientCommandsByType)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2", L"00:00:00:00:00:0B");
    const uint32_t c = Add(L"PC-C", L"10.0.0.3");
    Boot(b, L"5");
    std::vector<std::set<CMac>> woken;
    m_Reg.m_Services.m_fnPowerOn = [&](const std::set<CMac>& macs) {
        woken.push_back(macs);
        return true;
    };
    // Type 0 works without the client program; all-zero MACs go too.
    EXPECT_EQ(m_Reg.ClientCmdUser({b, c, 99}, 0, 0, ""), 1);
    ASSERT_EQ(woken.size(), 1u);
    EXPECT_EQ(woken[0], (std::set<CMac>{CMac(), Mac(L"00:00:00:00:00:0B")}));
    // Only unknown IDs: nothing to wake, and the result is 0.
    EXPECT_EQ(m_Reg.ClientCmdUser({99}, 0, 0, ""), 0);

    // Without the client program nothing is sent.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 1, 0, ""), 0);
    SetOnline(b, CiSCSISession::kOnlineClient);
    SetOnline(c, CiSCSISession::kOnlineClient);
    ClearEvents();
    EXPECT_EQ(m_Reg.ClientCmdUser({b, c}, 1, 0, ""), 1);
    EXPECT_EQ(m_Commands, (std::vector<Command>{{b, 1, 0}, {c, 1, 0}}));
    // A reboot window is stored, saved once and announced.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 1, 0, R"({"RebootDelay":30,"RebootStart":2,"RebootEnd":4})"), 1);
    Drain();
    EXPECT_EQ(StoredRow(b)->GetItemDataVal(U::kRebootDelay), 30);
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 1, 0, R"({"RebootDelay":30})"), 0);  // sent, nothing changed
    EXPECT_EQ(m_Reg.ClientCmdUser({c}, 2, 0, R"({"ShutdownStart":22})"), 1);
    EXPECT_EQ(StoredRow(c)->GetItemDataVal(U::kShutdownStart), 22);
    Drain();
    std::vector<std::pair<int, uint64_t>> sent;
    for (const Command& cmd : m_Commands)
        sent.push_back({cmd.type, cmd.param});
    // Each stored window follows with command 11 (1): report again.
    EXPECT_EQ(sent, (std::vector<std::pair<int, uint64_t>>{
                        {1, 0}, {1, 0}, {1, 0}, {11, 1}, {1, 0}, {2, 0}, {11, 1}}));

    // Type 7: a new mode is stored and the text ignored.
    ClearEvents();
    // Parameter 0x102 ends up as mode 2, stored both on the session and in the row. The JSON text
    // is ignored, so kUpdateDelay stays 0.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 7, 0x102, R"({"ClientRebootDelayTime":9})"), 1);
    EXPECT_EQ(m_Reg.GetUser(b)->m_Param.m_byVHDUpdateMode, 2);
    EXPECT_EQ(StoredRow(b)->GetItemDataVal(U::kVHDUpdateMode), 2);
    EXPECT_EQ(StoredRow(b)->GetItemDataVal(U::kUpdateDelay), 0);
    // With the same mode and no text, nothing is stored and the result is the send's own result.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 7, 2, ""), 1);  // same mode, no text: the send's result
    EXPECT_EQ(StoredRow(b)->GetItemDataVal(U::kUpdateDelay), 0);

    // Type 9 carries the listening port (5500 when unset); VNCComputer 0.
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        // With the listening port set to 0, the command carries 5500.
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_ServerVNCListenPort, 0);
    }
    ClearEvents();
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 9, 7, ""), 1);
    EXPECT_EQ(m_Reg.VNCComputer(b), 0);
    // Type 9 with parameter 7 sends two commands to B, 5500 first and then 0, and VNCComputer(b)
    // reads 0 afterwards.
    EXPECT_EQ(m_Commands, (std::vector<Command>{{b, 9, 5500}, {b, 9, 0}}));

    // Type 3 resets without the client program.
    ClearEvents();
    MakeCache(b, 5);
    // Reset through a command takes B offline and deletes its cache, but sends nothing to the
    // client program.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 3, 0, ""), 1);
    EXPECT_FALSE(m_Reg.GetUser(b)->IsOnline());
    EXPECT_EQ(CacheState(b, 5), 0);
    EXPECT_TRUE(m_Commands.empty());
}

TEST_F(Admin, MulticastComputersGetTheirCommandThroughPoolB)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    SetOnline(b, CiSCSISession::kOnlineMulticast);
    std::atomic<int> posted{0};
    const std::thread::id caller = std::this_thread::get_id();
    m_Reg.m_Services.m_fnMulticastCommand = [&](const SessionPtr&, int type, uint64_t) {
        // Like the sender (socket lock, then registry lock): run under the
        // caller's registry lock this would deadlock.
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_NE(std::this_thread::get_id(), caller);
        posted += type;
        return 1;
    };
    // Type 8 returns 1 at once. The hook runs later on another thread, so Drain is needed before
    // `posted` can read 8.
    EXPECT_EQ(m_Reg.ClientCmdUser({b}, 8, 0, ""), 1);
    Drain();
    EXPECT_EQ(posted.load(), 8);
}

TEST_F(Admin, ResendRebootSaveAndRemoteView)
{
    const uint32_t b = Add(L"PC-B", L"10.0.0.2");
    const uint32_t c = Add(L"PC-C", L"10.0.0.3");
    std::vector<uint32_t> resent;
    m_Reg.m_Services.m_fnResendCommands = [&](CiSCSISession& s) { Locked([&] { resent.push_back(s.m_nID); }); };
    SetOnline(b, CiSCSISession::kOnlineClient);
    SetOnline(c, CiSCSISession::kOnlineClient);
    // Only B has a queued command, so only B is resent, though C is online too.
    m_Reg.GetUser(b)->m_ClientCommands.push_back(CLIENT_COMMAND_{});
    EXPECT_EQ(m_Reg.ReSendClientCommandToUser(), 1);
    Drain();
    EXPECT_EQ(resent, std::vector<uint32_t>{b});

    std::vector<std::pair<uint32_t, int>> modes;
    m_Reg.m_Services.m_fnChangeSuperUser = [&](CiSCSISession& s, uint8_t mode) {
        modes.push_back({s.m_nID, mode});
        s.m_Param.m_bSuperUser = mode;
        return true;
    };
    ClearEvents();
    // Without kOnlineIscsi, nothing is switched or sent.
    EXPECT_FALSE(m_Reg.RebootSaveUser(b));  // not iSCSI-online
    SetOnline(b, CiSCSISession::kOnlineClient | CiSCSISession::kOnlineIscsi);
    // Switches B to mode 3 through the hook and sends B command 1 with parameter 1.
    EXPECT_TRUE(m_Reg.RebootSaveUser(b));
    EXPECT_FALSE(m_Reg.RebootSaveUser(b));  // already in super-user mode
    EXPECT_FALSE(m_Reg.RebootSaveUsers({}));
    EXPECT_EQ(modes, (std::vector<std::pair<uint32_t, int>>{{b, 3}}));
    EXPECT_EQ(m_Commands, (std::vector<Command>{{b, 1, 1}}));

    SetOnline(c, CiSCSISession::kOnlineClient | CiSCSISession::kRemoteView);
    boost::json::object reply;
    // Duplicate IDs count once and rows come in ascending ID order, as "3;1;3" also shows below.
    // VNC is 1 only for C, which has kRemoteView set.
    EXPECT_EQ(m_Reg.VNCComputers(std::to_string(c) + ";" + std::to_string(b) + ";" + std::to_string(c), reply), 1);
    EXPECT_EQ(boost::json::serialize(reply),
              R"({"total":2,"rows":[{"ID":)" + std::to_string(b) + R"(,"VNC":0},{"ID":)" + std::to_string(c) +
                  R"(,"VNC":1}]})");
    rapidjson::Document doc;
    EXPECT_EQ(m_Reg.VNCComputers("3;1;3", doc), 1);
    EXPECT_EQ(doc["total"].GetUint(), 2u);
    EXPECT_EQ(doc["rows"][1]["ID"].GetUint(), 3u);
    EXPECT_EQ(doc["rows"][1]["VNC"].GetInt(), 1);
}

// ---- concurrency ---------------------------------------------------------

// Every thread asks for every name (each time with an address of its own)
// and for every address (each time under a name of its own).
TEST_F(Admin, CollidingAddsFromManyThreadsHaveOneWinnerEach)
{
    // 16 threads each make 8 name adds and 8 address adds, so each key is fought over by all 16
    // threads.
    constexpr int kThreads = 16, kKeys = 8;
    std::atomic<int> nameWins[kKeys] = {}, ipWins[kKeys] = {};
    std::atomic<int> wrongStatus{0};
    // A loser must be told of the key it lost, never of a failed save.
    auto tally = [&](int status, int lost, std::atomic<int>& wins) {
        if (status == 0)
            ++wins;
        else if (status != lost)
            ++wrongStatus;
    };
    // The latch holds every thread until all 16 are ready, so the adds really overlap.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int n = 0; n < kKeys; ++n)
            {
                // Each thread visits all 8 keys in a rotated order; thread 3, for example, goes 3,
                // 4, ..., 7, 0, 1, 2.
                const int key = (n + t) % kKeys;
                // The name is shared per key, while the address 10.1.t.(n+1) is unique per thread
                // and step, so only the name can collide.
                std::vector<uint8_t> byName = Computer(L"RACE-" + std::to_wstring(key),
                                                       L"10.1." + std::to_wstring(t) + L"." + std::to_wstring(n + 1));
                tally(m_Reg.AddUser(byName, nullptr), ERRORSTATUS_HAVENAME, nameWins[key]);
                // The name IP-t-n is unique, while the address 10.2.0.(key+1) is shared per key,
                // so only the address can collide.
                std::vector<uint8_t> byIP = Computer(L"IP-" + std::to_wstring(t) + L"-" + std::to_wstring(n),
                                                     L"10.2.0." + std::to_wstring(key + 1));
                tally(m_Reg.AddUser(byIP, nullptr), ERRORSTATUS_HAVEIP, ipWins[key]);
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (int k = 0; k < kKeys; ++k)
    {
        EXPECT_EQ(nameWins[k].load(), 1) << k;
        EXPECT_EQ(ipWins[k].load(), 1) << k;
    }
    EXPECT_EQ(wrongStatus.load(), 0);
    // The two starting sessions plus 8 name winners and 8 address winners.
    EXPECT_EQ(m_Reg.SessionCount(), 2u + 2 * kKeys);
    // One computer per key under every index, each stored once.
    Drain();
    std::set<uint32_t> ids;
    for (int k = 0; k < kKeys; ++k)
    {
        SessionPtr byName, byIP;
        {
            boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
            byName = m_Reg.FindByName_(L"race-" + std::to_wstring(k), 0);
            // 0x0A020001 + k is 10.2.0.(k+1), the address used for key k.
            byIP = m_Reg.FindByIP_(0x0A020001u + k, 0);
        }
        ASSERT_TRUE(byName && byIP) << k;
        ids.insert(byName->m_nID);
        ids.insert(byIP->m_nID);
    }
    // 16 distinct IDs: no computer won both a name key and an address key.
    EXPECT_EQ(ids.size(), 2u * kKeys);
    // A second server loads the stored settings from the same folder, to check what was written
    // rather than what is in memory.
    CiSCSIServer reader{m_Dir.path()};
    ASSERT_TRUE(reader.m_Option.Load());
    boost::mutex::scoped_lock lock(reader.m_Option.m_Mutex);
    // 1 + 16 stored rows against 18 sessions: the provisional computer has no stored row here.
    EXPECT_EQ(reader.m_Option.GetOptionSub(OPTSUB_Users).second->size(), 1 + 2 * kKeys);
}
