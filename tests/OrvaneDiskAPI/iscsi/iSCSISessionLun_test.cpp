// A computer's disk side over the server's real disk manager: its units
// opened from its lists and boot mode, its write-back files found and
// deleted, mode 3's automatic save into a new restore point that becomes
// its system disk, its ID lists edited and its restore-point level checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <shared_mutex>
#include <thread>

#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirDiskFixture.h"
#include "tests/support/iSCSIFeed.h"

namespace
{
class SessionLunTest : public VirDiskFixture
{
protected:
    SessionLunTest()
    {
        m_Session->m_nID = 7;
        m_Session->m_dwClientIP = 0xC0A80114;  // 192.168.1.20
        m_Session->m_sHostname = m_Session->m_Param.m_sComputerName = L"pc7";
        m_Session->m_Param.m_dwIP = m_Session->m_dwClientIP;
        EXPECT_TRUE(m_Session->SaveToOption(1, 0, nullptr));
    }
    ~SessionLunTest() override
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->CloseLunManager(1);
    }

    std::vector<std::shared_ptr<CSCSILun>> Units()
    {
        std::vector<std::shared_ptr<CSCSILun>> open;
        for (auto& unit : m_Session->LunManager()->Units())
            if (unit && unit->IsOpen())
                open.push_back(unit);
        return open;
    }
    // Writes block 3 of the unit's disk with `fill`.
    static void WriteBlock(CSCSILun& unit, uint8_t fill)
    {
        auto block = std::make_shared<CSector4K>();
        block->ClearData(true);
        std::memset(block->GetDataPtrForWrite(), fill, CSector4K::kBlockSize);
        block->m_BlockNum = 3;
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        ASSERT_TRUE(unit.GetDisk()->Write(block, 128, nullptr, false));
    }
    uint8_t ByteOfBlock3(CVirtualDisk& disk)
    {
        auto pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
        std::shared_ptr<CSector4K> block;
        EXPECT_TRUE(disk.Read(3, pool, block, 128, nullptr, nullptr));
        return block ? block->GetDataPtrForRead()[100] : 0;
    }
    bool CacheExists(uint32_t disk)
    {
        std::wstring path;
        return m_Server.m_Option.CheckWriteBackFile(true, 0, WriteCacheName(L"192.168.1.20", 7, disk), path);
    }
    // The saves posted on close have ended (bounded wait): logins are let in again.
    bool SavesEnded()
    {
        for (int i = 0; i < 1000; ++i)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            boost::mutex::scoped_lock lock(m_Session->m_Mutex);
            if (!(m_Session->m_byEventFlags & CiSCSISession::kEventRefuseLogin) && m_Server.WriteBackCount() == 0)
                return true;
        }
        return false;
    }
    // Waits (bounded) until `done` holds.
    template <class F>
    static bool Within(int ms, F done)
    {
        for (int i = 0; i < ms / 10 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
    // The computer in the registry, its edits counted: the edit hook of
    // leaving save mode then really runs. Shared: a hook posted late may
    // run after the test's end.
    std::shared_ptr<std::atomic<int>> Register()
    {
        auto edits = std::make_shared<std::atomic<int>>(0);
        m_Server.m_ConnectManager.m_fnEditUser = [edits](const SessionPtr&) { ++*edits; };
        boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
        EXPECT_EQ(m_Server.m_ConnectManager.AddSession_(m_Session), 1);
        return edits;
    }
    void SetOption(uint32_t id, int64_t value)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(id, value);
    }

    std::shared_ptr<CiSCSISession> m_Session = std::make_shared<CiSCSISession>(m_Server);
};

TEST(ChangeDiskIDs, ListEdits)
{
    struct Case
    {
        uint32_t oldID, newID;
        const wchar_t* before;
        int result;
        const wchar_t* after;
    };
    const Case cases[] = {
        {5, 7, L"3;5;9", 1, L"3;7;9"}, {5, 9, L"3;5;9", 1, L"3;9"}, {5, 0, L"5", 1, L""},
        {0, 4, L"3", 1, L"3;4"},        {0, 3, L"3", 1, L"3"},       {6, 7, L"3;5", 0, L"3;5"},
        {5, 5, L"5", 0, L"5"},          {0, 0, L"3", 0, L"3"},       {5, 7, L"", 0, L""},
        {5, 7, L"5;3;5", 1, L"7;3;7"},
    };
    for (const Case& c : cases)
    {
        std::wstring list = c.before;
        EXPECT_EQ(CiSCSISession::ChangeDiskIDs_(c.oldID, c.newID, list), c.result) << c.oldID << "->" << c.newID;
        EXPECT_EQ(list, c.after) << c.oldID << "->" << c.newID;
    }
}

TEST_F(SessionLunTest, BootModeThreeServesNoSystemDiskYetItsCacheIsDeleted)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 1;  // keeps the cache when the units close
    boost::mutex::scoped_lock lock(m_Session->m_Mutex);
    ASSERT_EQ(m_Session->OpenLunManager(0), 1);
    auto units = Units();
    ASSERT_EQ(units.size(), 1u);
    WriteBlock(*units[0], 0x5A);
    m_Session->CloseLunManager(1);
    ASSERT_TRUE(CacheExists(1));

    m_Session->m_Param.m_nDisableBoot = 3;
    ASSERT_EQ(m_Session->OpenLunManager(1), 1);
    EXPECT_TRUE(Units().empty());
    m_Session->CloseLunManager(1);
    EXPECT_EQ(m_Session->DelWriteBackFile(), 1);
    EXPECT_FALSE(CacheExists(1));
}

TEST_F(SessionLunTest, ModeThreeSavesTheCacheAsANewSystemRestorePoint)
{
    AddBase(1, "base.vhd");
    const auto base = Manager().GetLun(1);
    const uint8_t before = ByteOfBlock3(*base);
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    m_Session->m_sRestorePointName = L"evening";
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        auto units = Units();
        ASSERT_EQ(units.size(), 1u);
        WriteBlock(*units[0], 0xA7);
        m_Session->CloseLunManager(1);
        // A login while the save runs could reopen or delete the cache.
        EXPECT_TRUE(m_Session->m_byEventFlags & CiSCSISession::kEventRefuseLogin);
        EXPECT_EQ(m_Session->m_Param.m_bSuperUser, 0);
    }
    ASSERT_TRUE(SavesEnded());
    EXPECT_FALSE(CacheExists(1));
    const std::wstring system = m_Session->m_sSystemDiskIDs;
    ASSERT_NE(system, L"1");
    const auto child = Manager().GetLun(uint32_t(std::stoul(system)));
    ASSERT_TRUE(child && child->IsOpen());
    EXPECT_EQ(Manager().GetParentID(child->m_nID), 1u);
    EXPECT_NE(child->GetDiskPath().find(L"evening.vhd"), std::wstring::npos);
    EXPECT_EQ(ByteOfBlock3(*child), 0xA7);
    EXPECT_EQ(ByteOfBlock3(*base), before);
    // Without the client's wish nobody is asked to confirm it.
    EXPECT_TRUE(m_Server.ConfirmJobs().empty());
}

// The settings file cannot be written (a directory stands at its backup
// name): the new restore point cannot be entered into the tree, so the
// computer's writes must stay in its cache for a later save.
TEST_F(SessionLunTest, ModeThreeSaveWhoseRestorePointCannotBeEnteredKeepsTheCache)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    m_Session->m_sRestorePointName = L"evening";
    // The client program asked for the save: it hears how it ended.
    m_Session->m_byEventFlags |= CiSCSISession::kEventSaveRestorePoint;
    {
        boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
        ASSERT_EQ(m_Server.m_ConnectManager.AddSession_(m_Session), 1);
    }
    // Held by the hook too: a send posted late finds it alive.
    struct Sent
    {
        std::mutex mutex;
        std::vector<std::pair<int, uint64_t>> commands;
    };
    auto sent = std::make_shared<Sent>();
    m_Server.m_ConnectManager.m_Services.m_fnSendCommand = [sent](CiSCSISession&, int type, uint64_t param,
                                                                  const std::string&) {
        std::lock_guard<std::mutex> lock(sent->mutex);
        sent->commands.emplace_back(type, param);
        return 1;
    };
    const auto told = [sent](int type, uint64_t param) {
        std::lock_guard<std::mutex> lock(sent->mutex);
        const auto wanted = std::make_pair(type, param);
        return std::find(sent->commands.begin(), sent->commands.end(), wanted) != sent->commands.end();
    };
    const boost::filesystem::path blocker = m_Config.path() / "OrvaneDiskAPI.set.bak";
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        auto units = Units();
        ASSERT_EQ(units.size(), 1u);
        WriteBlock(*units[0], 0xA7);
        ASSERT_TRUE(boost::filesystem::create_directory(blocker));
        m_Session->CloseLunManager(1);
    }
    ASSERT_TRUE(SavesEnded());
    EXPECT_NE(LogText().find("SaveWriteBack Error: SubDisk Cannot Add, Disk ID:1"), std::string::npos);
    EXPECT_EQ(WalkIDs(), std::vector<uint32_t>{1});
    EXPECT_FALSE(Manager().GetLun(2));
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        EXPECT_FALSE(m_Server.m_Option.GetSubItem(OPTSUB_Luns, 2).first);
    }
    EXPECT_FALSE(IsFile(boost::filesystem::path(Boot("evening.vhd"))));
    EXPECT_EQ(m_Session->m_sSystemDiskIDs, L"1");
    ASSERT_TRUE(CacheExists(1));
    EXPECT_TRUE(m_Server.ConfirmJobs().empty());
    for (int i = 0; i < 1000 && !told(CiSCSIServer::SAVECMD_SAVE_END, 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(told(CiSCSIServer::SAVECMD_SAVE_END, 0));

    // Back in super-user mode the computer reads its writes from that cache.
    boost::filesystem::remove(blocker);
    boost::mutex::scoped_lock lock(m_Session->m_Mutex);
    m_Session->m_Param.m_bSuperUser = 1;
    ASSERT_EQ(m_Session->OpenLunManager(0), 1);
    auto units = Units();
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(ByteOfBlock3(*units[0]->GetDisk()), 0xA7);
}

// Leaving save mode edits the computer in the registry from a job, and that
// job takes the registry lock like every other edit: it waits for a holder.
TEST_F(SessionLunTest, LeavingSaveModeEditsTheComputerUnderTheRegistryLock)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    m_Session->m_sRestorePointName = L"evening";
    const auto edits = Register();
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        ASSERT_EQ(Units().size(), 1u);
        WriteBlock(*Units()[0], 0xA7);
    }
    {
        // The save waits for its disk under this lock: only the edit can run.
        std::unique_lock<std::shared_mutex> disks(Manager().m_Lock);
        {
            boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
            {
                boost::mutex::scoped_lock lock(m_Session->m_Mutex);
                m_Session->CloseLunManager(1);
            }
            EXPECT_FALSE(Within(300, [&] { return edits->load() > 0; }))
                << "the edit ran while another thread held the registry lock";
        }
        EXPECT_TRUE(Within(5000, [&] { return edits->load() > 0; }));
    }
    ASSERT_TRUE(SavesEnded());
}

// The edit of leaving save mode turns the units' super-user flag off, the
// unit the save holds included. A save that fails after it (here the new
// restore point cannot be entered into the tree) still keeps the cache: it
// is the only copy of the computer's writes.
TEST_F(SessionLunTest, ModeThreeSaveThatFailsAfterLeavingSaveModeKeepsTheCache)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    m_Session->m_sRestorePointName = L"evening";
    const auto edits = Register();
    std::shared_ptr<CSCSILun> held;
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        ASSERT_EQ(Units().size(), 1u);
        held = Units()[0];
        WriteBlock(*held, 0xA7);
    }
    const boost::filesystem::path blocker = m_Config.path() / "OrvaneDiskAPI.set.bak";
    {
        std::unique_lock<std::shared_mutex> disks(Manager().m_Lock);
        {
            boost::mutex::scoped_lock lock(m_Session->m_Mutex);
            m_Session->CloseLunManager(1);
        }
        ASSERT_TRUE(Within(5000, [&] { return edits->load() > 0; })) << "the edit hook did not run";
        EXPECT_EQ(held->m_bSuperUser, 0);
        ASSERT_TRUE(boost::filesystem::create_directory(blocker));
    }
    ASSERT_TRUE(SavesEnded());
    EXPECT_NE(LogText().find("SaveWriteBack Error: SubDisk Cannot Add, Disk ID:1"), std::string::npos);
    EXPECT_EQ(m_Session->m_sSystemDiskIDs, L"1");
    ASSERT_TRUE(CacheExists(1)) << "the computer's writes went with its cache";

    boost::filesystem::remove(blocker);
    boost::mutex::scoped_lock lock(m_Session->m_Mutex);
    m_Session->m_Param.m_bSuperUser = 1;
    ASSERT_EQ(m_Session->OpenLunManager(0), 1);
    ASSERT_EQ(Units().size(), 1u);
    EXPECT_EQ(ByteOfBlock3(*Units()[0]->GetDisk()), 0xA7);
}

// Bit 0x01 also keeps a computer out for other reasons (an unmount, the
// client program's wish): a save that found it set leaves it set.
TEST_F(SessionLunTest, ASaveEndingLeavesALoginRefusalItDidNotSet)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        m_Session->m_byEventFlags |= CiSCSISession::kEventRefuseLogin;
        m_Session->CloseLunManager(1);
        EXPECT_EQ(m_Session->m_nPendingSaves, 1u);
    }
    ASSERT_TRUE(Within(10000, [&] {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        return m_Session->m_nPendingSaves == 0 && m_Server.WriteBackCount() == 0;
    }));
    boost::mutex::scoped_lock lock(m_Session->m_Mutex);
    EXPECT_TRUE(m_Session->m_byEventFlags & CiSCSISession::kEventRefuseLogin);
}

// A disk the tree cannot keep (its record cannot be saved) leaves no node,
// no index entry and no record behind: the same ID can be added later.
TEST_F(SessionLunTest, ADiskThatCannotBeSavedLeavesTreeAndSettingsAsTheyWere)
{
    AddBase(1, "base.vhd");
    const auto base = Manager().GetLun(1);
    const boost::filesystem::path blocker = m_Config.path() / "OrvaneDiskAPI.set.bak";
    ASSERT_TRUE(boost::filesystem::create_directory(blocker));
    auto child = Manager().CreateSubDisk(L"point", base, 0, false);
    ASSERT_TRUE(child && child->IsOpen());
    EXPECT_FALSE(Manager().AddSubLun(base, child, nullptr));
    const uint32_t id = child->m_nID;
    ASSERT_NE(id, 0u);
    EXPECT_EQ(WalkIDs(), std::vector<uint32_t>{1});
    EXPECT_FALSE(Manager().GetLun(id));
    EXPECT_EQ(Manager().HaveChild(1), 0);
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        EXPECT_FALSE(m_Server.m_Option.GetSubItem(OPTSUB_Luns, id).first);
    }
    boost::filesystem::remove(blocker);
    EXPECT_TRUE(Manager().AddSubLun(base, child, nullptr));
    EXPECT_EQ(WalkIDs(), (std::vector<uint32_t>{1, id}));
    EXPECT_EQ(Manager().GetParentID(id), 1u);
}

// A save that cannot start (here its system disk was closed meanwhile)
// leaves the computer's writes in its cache.
TEST_F(SessionLunTest, ModeThreeSaveThatCannotStartKeepsTheCache)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    m_Session->m_Param.m_bSuperUser = 3;
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        auto units = Units();
        ASSERT_EQ(units.size(), 1u);
        WriteBlock(*units[0], 0x5C);
        Manager().GetLun(1)->Close(false, false, nullptr);
        m_Session->CloseLunManager(1);
    }
    ASSERT_TRUE(SavesEnded());
    EXPECT_NE(LogText().find("SaveWriteBackAuto Error: Disk ID(1) cann't open!"), std::string::npos);
    EXPECT_TRUE(CacheExists(1));
    EXPECT_EQ(m_Session->m_sSystemDiskIDs, L"1");
}

TEST_F(SessionLunTest, ModeThreeSaveOfADataDiskDropsTheCacheAndTheMark)
{
    // A data disk is no system disk: no restore point can be made of it.
    MakeVHD("data.vhd");
    _virdiskinfo info = Info(2, L"data", Boot("data.vhd"), 3, 0);
    ASSERT_EQ(Manager().AddLun(info, nullptr), 0);
    m_Session->m_sClientDiskIDs = L"2";
    m_Session->m_Param.m_bSuperUser = 3;
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        auto units = Units();
        ASSERT_EQ(units.size(), 1u);
        WriteBlock(*units[0], 0x11);
        m_Session->CloseLunManager(1);
    }
    ASSERT_TRUE(SavesEnded());
    EXPECT_FALSE(CacheExists(2));
    EXPECT_NE(LogText().find("SaveWriteBackAuto Error: No system disk, Disk ID(2"), std::string::npos);
}

// A computer's own personal disk opens with its units as one more unit;
// closing them closes it and records the file's time and size in the
// computer's row.
TEST_F(SessionLunTest, PersonalDiskOpensWithTheUnitsAndItsFileIsRecordedOnClose)
{
    AddBase(1, "base.vhd");
    m_Session->m_sSystemDiskIDs = L"1";
    {
        boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
        ASSERT_EQ(m_Server.m_ConnectManager.AddSession_(m_Session), 1);
    }
    const std::string image = MakeVHD("pc7.vhd", 8 * kMiB);
    const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 5000;
    ASSERT_TRUE(LastWriteTime(boost::filesystem::path(image), std::time_t(old)));
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        EXPECT_FALSE(m_Session->OpenPersonalDisk(false));  // none set
        m_Session->m_PersonalDiskStatus.m_sPersonDisk = WBoot("missing.vhd");
        EXPECT_FALSE(m_Session->OpenPersonalDisk(false));
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        EXPECT_EQ(Units().size(), 1u);  // a missing file gives no unit

        m_Session->CloseLunManager(1);
        m_Session->m_PersonalDiskStatus.m_sPersonDisk = utf82ws(image);
        ASSERT_EQ(m_Session->OpenLunManager(0), 1);
        ASSERT_TRUE(m_Session->m_PersonalDisk && m_Session->m_PersonalDisk->IsOpen());
        EXPECT_FALSE(m_Session->OpenPersonalDisk(false));  // already open
        auto units = Units();
        ASSERT_EQ(units.size(), 2u);
        EXPECT_FALSE(units.front()->IsPersonal());
        ASSERT_TRUE(units.back()->IsPersonal());
        WriteBlock(*units.back(), 0x6D);
        m_Session->CloseLunManager(1);
        EXPECT_FALSE(m_Session->m_PersonalDisk->IsOpen());
    }
    // The record is refreshed by a job posted from the close (bounded wait).
    const auto recorded = [&] {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        return m_Session->m_PersonalDiskStatus.m_nPersonDiskFileSize != 0;
    };
    for (int i = 0; i < 1000 && !recorded(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const boost::filesystem::path file(image);
    boost::mutex::scoped_lock lock(m_Session->m_Mutex);
    EXPECT_GT(m_Session->m_PersonalDiskStatus.m_tLastWriteTime, old);
    EXPECT_EQ(m_Session->m_PersonalDiskStatus.m_tLastWriteTime, LastWriteTime(file));
    EXPECT_EQ(m_Session->m_PersonalDiskStatus.m_nPersonDiskFileSize, uint64_t(FileSize(file)));
}

// The first READ of an online period says the computer has started to
// read its disk, once; a WRITE before it says nothing.
TEST_F(SessionLunTest, FirstReadReportsTheBootOnce)
{
    std::mutex mutex;
    std::vector<int> states;
    m_Server.m_ConnectManager.m_fnClientState = [&](std::shared_ptr<CMac>, int state, std::shared_ptr<CMac>) {
        std::lock_guard<std::mutex> lock(mutex);
        states.push_back(state);
    };
    iscsi_test::CFedConnection link(m_Server, true);
    ASSERT_TRUE(link.Feed(iscsi_test::Login(true, 1, 3, 1, 0, {}).Bytes()));
    const auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return states.size();
    };
    link.Feed(iscsi_test::Write10(1, 0x20, 0, 512, std::string(512, 'w'), true).Bytes());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(count(), 0u);
    iscsi_test::Pdu read16 = iscsi_test::Read10(2, 0x21, 0, 512);
    read16.h[32] = 0x88;
    link.Feed(read16.Bytes());
    link.Feed(iscsi_test::Read10(3, 0x22, 0, 512).Bytes());
    for (int i = 0; i < 300 && count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // and no second report
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(states, std::vector<int>{1});
    EXPECT_TRUE(link.m_Session->m_byEventFlags & CiSCSISession::kEventBooting);
}

TEST_F(SessionLunTest, RestorePointLevelLimitsByTheDeepestSystemDisk)
{
    AddBase(4, "four.vhd");
    AddChild(4, 8, "eight.vhd");
    AddBase(6, "six.vhd");
    SetOption(OPT_RestorepointLevel, 2);
    struct Case
    {
        const wchar_t* system;
        int result;
    };
    for (const Case& c : {Case{L"4", 1}, Case{L"8", 0}, Case{L"6;8", 0}, Case{L"9", 0}})
    {
        m_Session->m_sSystemDiskIDs = c.system;
        EXPECT_EQ(m_Session->CheckSystemImageLevel(), c.result) << c.system;
    }
    SetOption(OPT_RestorepointLevel, 0);
    EXPECT_EQ(m_Session->CheckSystemImageLevel(), 1);
}
}  // namespace
