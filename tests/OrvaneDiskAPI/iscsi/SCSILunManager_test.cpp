// The unit manager over IMG disks: the LUN order from the disk lists and
// personal disks, REPORT LUNS before and after the login LUN is known, a
// removed unit keeping its slot, where writes go (cache named from the
// computer, or the disk itself in the direct-write cases), what closing
// keeps or deletes, the automatic save handed the units of mode 3, and the
// deletion of a computer's write-back files.
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/iscsi/SCSILunFixture.h"

using namespace lun_test;

namespace
{
constexpr uint8_t kGood = 0;
constexpr uint8_t kCheck = 2;

class LunManagerTest : public LunFixture
{
protected:
    // Walk order: data 11, system 7, data 12, system 3, system 9.
    void SetUp() override
    {
        for (auto [id, system] : {std::pair{11u, false}, {7u, true}, {12u, false}, {3u, true}, {9u, true}})
            m_Images[id] = MakeImg("disk" + std::to_string(id) + ".img", 8 * kMiB, 64 * 1024);
        for (auto [id, system] : {std::pair{11u, false}, {7u, true}, {12u, false}, {3u, true}, {9u, true}})
            AddDisk(id, m_Images[id], system);
    }
    std::vector<uint32_t> DiskIDs()
    {
        std::vector<uint32_t> ids;
        for (const auto& unit : m_Manager->Units())
            ids.push_back(unit ? unit->GetDiskID() : 0);
        return ids;
    }
    std::vector<uint32_t> ReportedLuns()
    {
        const Answer a = Run(Command({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, 256));
        EXPECT_EQ(a.status, kGood);
        std::vector<uint32_t> luns;
        const auto* d = reinterpret_cast<const uint8_t*>(a.data.data());
        for (size_t at = 8; at + 8 <= a.data.size(); at += 8)
            luns.push_back(Get16(d + at));
        EXPECT_EQ(Get32(d), luns.size() * 8);
        return luns;
    }
    std::shared_ptr<CVirtualDisk> PersonalDisk(uint8_t kind, bool system, const std::string& name,
                                               uint32_t id = 0)
    {
        auto disk = std::make_shared<CVirtualDisk>(m_Server);
        _diskpara p;
        p.OpenKind = kind;
        p.Type = 7;
        p.DiskPath = utf82ws(MakeImg(name, 8 * kMiB, 4096));
        p.IsSystemDisk = system ? 1 : 0;
        p.ID = id ? id : 40 + kind;
        EXPECT_EQ(disk->Open(&p), 1);
        return disk;
    }
    std::map<uint32_t, std::string> m_Images;
};

TEST_F(LunManagerTest, UnitsFollowTheSystemListThenTheTreeWalk)
{
    const struct
    {
        const wchar_t* system;
        const wchar_t* client;
        std::vector<uint32_t> ids;
    } cases[] = {
        {L"3;7", L"", {3, 7, 11, 12}},
        {L"7;3", L"12", {7, 3, 12}},
        {L"", L"", {11, 12}},
        {L"9;4", L"11;12;13", {9, 11, 12}},
        {L"3", L"99", {3}},
    };
    for (const auto& c : cases)
    {
        OpenUnits(Para(c.system, c.client));
        EXPECT_EQ(DiskIDs(), c.ids) << std::string(c.system, c.system + std::wcslen(c.system));
        EXPECT_EQ(m_Manager->m_sSystemDiskIDs, c.system);
    }
    // A personal user's system disk comes first, the computer's personal disk last.
    lun_open_para_ p = Para(L"3;7", L"");
    p.m_PersonalDisk = PersonalDisk(DISK_OPEN_PERSONAL, false, "own.img");
    p.m_PersonalUserDisk = PersonalDisk(DISK_OPEN_USER_IMAGE, true, "user.img");
    OpenUnits(p);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{45, 3, 7, 11, 12, 44}));
    // Closing empties the personal entries and leaves their disks open for their owners.
    CloseUnits(0);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{0, 3, 7, 11, 12, 0}));
    EXPECT_TRUE(p.m_PersonalDisk->IsOpen());
    EXPECT_FALSE(m_Manager->Units()[1]->IsOpen());
}

TEST_F(LunManagerTest, ReportLunsShowsTheLoginLunOnceKnown)
{
    OpenUnits(Para(L"3;7", L"11"));
    Connect();
    EXPECT_EQ(ReportedLuns(), (std::vector<uint32_t>{0, 1, 2}));
    // A fresh connection's first commands choose the system disk it boots.
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x28, 0, 1), 512, 1)).status, kGood);
    EXPECT_EQ(m_Manager->m_nLoginLun, 1);
    EXPECT_EQ(m_Manager->GetSystemDiskIDFromLogin(), 7u);
    EXPECT_EQ(ReportedLuns(), (std::vector<uint32_t>{1, 2}));
    // After its REPORT LUNS the connection no longer moves it.
    EXPECT_EQ(Run(Command(Cdb10(0x28, 0, 1), 512, 0)).status, kGood);
    EXPECT_EQ(m_Manager->m_nLoginLun, 1);
    // An allocation of 16 holds the count of all and the first entry only.
    const Answer a = Run(Command({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}, 16));
    ASSERT_EQ(a.data.size(), 16u);
    EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(a.data.data())), 16u);
    EXPECT_EQ(uint8_t(a.data[9]), 1);
    EXPECT_EQ(a.flags & 0x06, 0);
}

TEST_F(LunManagerTest, ARemovedUnitKeepsItsSlot)
{
    OpenUnits(Para(L"3;7", L""));
    Connect();
    EXPECT_EQ(m_Manager->CheckLun(7), 1);
    EXPECT_EQ(m_Manager->DelLun(7), 1);
    EXPECT_EQ(m_Manager->DelLun(7), 0);
    EXPECT_EQ(m_Manager->CheckLun(7), 0);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{3, 0, 11, 12}));
    EXPECT_EQ(ReportedLuns(), (std::vector<uint32_t>{0, 2, 3}));
    const Answer gone = Run(Command(Cdb10(0x28, 0, 1), 512, 1));
    EXPECT_EQ(gone.status, kCheck);
    EXPECT_EQ(gone.Asc(), 0x25);
    EXPECT_TRUE(m_Link->Open());
    // LUN 2 is still disk 11: its device identification ends with 2, its data is that image's.
    Answer a = Run(Command({0x12, 1, 0x83, 0, 52, 0}, 52, 2));
    ASSERT_EQ(a.data.size(), 52u);
    EXPECT_EQ(uint8_t(a.data[51]), 2);
    a = Run(Command(Cdb10(0x28, 0, 1), 512, 2));
    EXPECT_EQ(a.data, FileBytes(m_Images[11]).substr(0, 512));
}

TEST_F(LunManagerTest, WritesGoToTheComputersCacheUnlessWrittenDirectly)
{
    const std::string block(512, 'q');
    const std::string shaOf3 = Sha256File(m_Images[3]);
    const std::string shaOf11 = Sha256File(m_Images[11]);
    // Normal mode: caches named from IP, computer and disk, deleted when the unit closes.
    OpenUnits(Para(L"3", L"11"));
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 0, 1), 512, 0, true, block)).status, kGood);
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 0, 1), 512, 1, true, block)).status, kGood);
    EXPECT_TRUE(IsFile(CacheFile(3)));
    EXPECT_TRUE(IsFile(CacheFile(11)));
    EXPECT_TRUE(IsFile(CacheFile(3) + ".idx"));
    CloseUnits(0);
    EXPECT_FALSE(IsFile(CacheFile(3)));
    EXPECT_FALSE(IsFile(CacheFile(11)));
    EXPECT_EQ(Sha256File(m_Images[3]), shaOf3);

    // Super-user mode keeps the caches, and a later opening that keeps the write-back reads them again.
    lun_open_para_ keep = Para(L"3", L"11");
    keep.m_bSuperUser = 1;
    OpenUnits(keep);
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 5, 1), 512, 0, true, block)).status, kGood);
    CloseUnits(1);
    EXPECT_TRUE(IsFile(CacheFile(3)));
    keep.m_bKeepWriteBack = 1;
    OpenUnits(keep);
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x28, 5, 1), 512, 0)).data, block);
    EXPECT_EQ(Sha256File(m_Images[3]), shaOf3);

    // Super-user with DirectlyWrite: the data disk is written itself, the system disk still cached.
    lun_open_para_ direct = Para(L"3", L"11");
    direct.m_bSuperUser = 1;
    direct.m_bDirectlyWrite = 1;
    OpenUnits(direct);
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 2, 1), 512, 1, true, block)).status, kGood);
    CloseUnits(0);
    EXPECT_NE(Sha256File(m_Images[11]), shaOf11);
    EXPECT_EQ(FileBytes(m_Images[11]).substr(1024, 512), block);
    EXPECT_EQ(Sha256File(m_Images[3]), shaOf3);
}

TEST_F(LunManagerTest, TheComputersOwnPersonalSystemDiskIsWrittenDirectly)
{
    m_Disks.m_Disks.clear();
    const std::string path = MakeImg("mine.img", 8 * kMiB, 4096);
    auto disk = AddDisk(20, path, true);
    disk->m_bIsPersonal = 1;
    disk->m_nPersonalID = 7;
    OpenUnits(Para(L"20", L""));
    Connect();
    EXPECT_EQ(Run(Command(Cdb10(0x2A, 1, 1), 512, 0, true, std::string(512, 'm'))).status, kGood);
    EXPECT_FALSE(IsFile(CacheFile(20)));
    EXPECT_EQ(FileBytes(path).substr(512, 512), std::string(512, 'm'));
}

TEST_F(LunManagerTest, ModeThreeHandsTheCachesToTheSave)
{
    lun_open_para_ p = Para(L"3", L"11");
    p.m_bSuperUser = 3;
    OpenUnits(p);
    Connect();
    std::vector<std::pair<uint32_t, std::wstring>> saved;
    m_Manager->m_fnSaveWriteBackAuto = [&](CSCSILunManager::LunPtr unit, std::shared_ptr<CiSCSISession> session,
                                           uint8_t newRestorePoint, std::wstring name) {
        EXPECT_EQ(session, m_Link->m_Session);
        EXPECT_EQ(newRestorePoint, 1);
        EXPECT_TRUE(unit->IsOpen());  // still open: the save closes it
        saved.emplace_back(unit->GetDiskID(), name);
    };
    CloseUnits(3, 1, m_Link->m_Session.get(), L"point");
    m_Link->Pump();
    EXPECT_EQ(saved, (std::vector<std::pair<uint32_t, std::wstring>>{{3, L"point"}, {11, L"point"}}));
    EXPECT_TRUE(m_Manager->Units()[0]->IsOpen());
}

// In mode 3 the deletion closes the units by handing their caches to a
// posted save: those caches are still there when the save runs, while a
// numbered cache of the same disk that no save reads is deleted.
TEST_F(LunManagerTest, ModeThreeDeletionLeavesTheCachesItsSavesRead)
{
    lun_open_para_ p = Para(L"3", L"11");
    p.m_bSuperUser = 3;
    OpenUnits(p);
    Connect();
    for (uint16_t lun : {0, 1})
        EXPECT_EQ(Run(Command(Cdb10(0x2A, 0, 1), 512, lun, true, std::string(512, 'd'))).status, kGood);
    const std::string numbered = WriteBackFolder() + "/192.168.1.20-7-3(1).cache";
    for (const std::string& f : {numbered, numbered + ".idx"})
        WriteText(f, "x");
    std::vector<uint32_t> saved;
    m_Manager->m_fnSaveWriteBackAuto = [&](CSCSILunManager::LunPtr unit, std::shared_ptr<CiSCSISession>, uint8_t,
                                           std::wstring) {
        EXPECT_TRUE(IsFile(CacheFile(unit->GetDiskID()))) << unit->GetDiskID();
        EXPECT_FALSE(IsFile(numbered));
        saved.push_back(unit->GetDiskID());
    };
    EXPECT_EQ(m_Manager->DelWriteDiskFile(&p, m_Link->m_Session.get(), L"point"), 1);
    m_Link->Pump();
    EXPECT_EQ(saved, (std::vector<uint32_t>{3, 11}));
    for (uint32_t id : {3u, 11u})
        EXPECT_TRUE(IsFile(CacheFile(id)) && IsFile(CacheFile(id) + ".idx")) << id;
    EXPECT_FALSE(IsFile(numbered) || IsFile(numbered + ".idx"));
}

TEST_F(LunManagerTest, DeletingTheWriteBackRemovesEveryNumberedCache)
{
    lun_open_para_ p = Para(L"3;7", L"11");
    p.m_bSuperUser = 1;
    OpenUnits(p);
    Connect();
    for (uint16_t lun : {0, 1, 2})
        EXPECT_EQ(Run(Command(Cdb10(0x2A, 0, 1), 512, lun, true, std::string(512, 'd'))).status, kGood);
    CloseUnits(1);
    // A numbered copy beside the first, and an unrelated computer's cache.
    const std::string numbered = WriteBackFolder() + "/192.168.1.20-7-3(1).cache";
    const std::string foreign = WriteBackFolder() + "/192.168.1.21-8-3.cache";
    for (const std::string& f : {numbered, numbered + ".idx", foreign, foreign + ".idx"})
        WriteText(f, "x");
    ASSERT_TRUE(IsFile(CacheFile(3)) && IsFile(CacheFile(7)) && IsFile(CacheFile(11)));
    EXPECT_EQ(m_Manager->DelWriteDiskFile(&p, nullptr, L""), 1);
    for (const std::string& f : {CacheFile(3), CacheFile(7), CacheFile(11), numbered, numbered + ".idx"})
        EXPECT_FALSE(IsFile(f)) << f;
    EXPECT_TRUE(IsFile(foreign));
}

TEST_F(LunManagerTest, PersonalUnitsSwitchWithTheUsersDisk)
{
    OpenUnits(Para(L"3", L""));
    auto first = PersonalDisk(DISK_OPEN_USER_IMAGE, false, "u1.img");
    auto second = PersonalDisk(DISK_OPEN_USER_IMAGE, false, "u2.img", 46);
    m_Manager->ChangePersonalDisk(nullptr, first);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{3, 11, 12, 45}));
    m_Manager->ChangePersonalDisk(first, second);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{3, 11, 12, 46}));
    m_Manager->ChangePersonalDisk(second, nullptr);
    EXPECT_EQ(DiskIDs(), (std::vector<uint32_t>{3, 11, 12, 0}));
    EXPECT_TRUE(second->IsOpen());
}
}  // namespace

namespace
{
TEST_F(LunManagerTest, DataOutGoesToItsCommandsUnitWhateverItsLunField)
{
    OpenUnits(Para(L"3", L"11"));
    Connect();
    const std::string bytes = Pattern(1024, 4);
    const Pdu write = Command(Cdb10(0x2A, 10, 2), 1024, 1, true, bytes.substr(0, 512));
    const std::vector<Pdu> out = Exchange(write);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].Opcode(), 0x31);
    // The Data-Out says LUN 0.
    EXPECT_EQ(Run(DataOut(write.Field(16), 0, 512, bytes.substr(512), true)).status, kGood);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 10, 2), 1024, 1)).data, bytes);
    EXPECT_EQ(Run(Command(Cdb10(0x28, 10, 2), 1024, 0)).data, FileBytes(m_Images[3]).substr(5120, 1024));
}
}  // namespace
