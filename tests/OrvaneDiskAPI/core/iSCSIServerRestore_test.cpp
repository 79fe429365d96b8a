// Restore points after a save, on a started core: the client's answer to an
// automatic save (kept while its level is allowed, else merged into the
// restore point below), the administrator's merge and its refusals, the
// minute check with its commands and the removal after 600 checks, and the
// stop. The client program is a test client logged in on the core's own
// client-program port, which records the commands it is sent.
#include <gtest/gtest.h>

#include "tests/OrvaneDiskAPI/core/JobFixture.h"
#include "tests/support/ImagePeers.h"

namespace
{
using namespace jobtest;
class RestoreTest : public JobTest
{
};

// The answer comes as the client program's super-user request 9 with the
// restore point's ID; kept, the computers still on the parent follow.
TEST_F(RestoreTest, AnsweredSaveIsKeptWhileItsLevelIsAllowed)
{
    const struct
    {
        int64_t level;
        std::vector<uint32_t> chain;  // base first; the computers start on the last
    } cases[] = {
        {0, {11, 12, 13, 14}},  // no limit: the new restore point has level 5
        {2, {21}},              // level 2 made from a base disk
    };
    auto client7 = Client(L"00:11:22:33:44:07");
    auto client8 = Client(L"00:11:22:33:44:08");
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.level);
        SetLevel(c.level);
        AddBase(c.chain[0]);
        for (size_t i = 1; i < c.chain.size(); ++i)
            AddChild(c.chain[i - 1], c.chain[i]);
        const std::wstring parent = std::to_wstring(c.chain.back());
        SetSystem(m_Pc7, parent);
        SetSystem(m_Pc8, parent);
        client7->Take();

        const uint32_t point = SaveOnClose(m_Pc7);
        ASSERT_NE(point, 0u);
        // The save's progress and end went to the client program.
        EXPECT_TRUE(WaitCommand(*client7, CiSCSIServer::SAVECMD_SAVE_PROGRESS, 100));
        EXPECT_TRUE(WaitCommand(*client7, CiSCSIServer::SAVECMD_SAVE_END, 1));

        // Another computer's request for it finds nothing of its own.
        client8->Send(CLIENT_MSG_SUPER_USER, 9, point);
        ASSERT_TRUE(client8->WaitCode(CLIENT_MSG_SUPER_USER_REPLY));
        DrainJobPool(Server());
        EXPECT_EQ(Server().ConfirmJobs().size(), 1u);

        client7->Send(CLIENT_MSG_SUPER_USER, 9, point);
        EXPECT_TRUE(WaitCommand(*client7, CiSCSIServer::SAVECMD_MERGE_END, 1));
        EXPECT_TRUE(Server().ConfirmJobs().empty());
        EXPECT_FALSE(Sees(*client7, CiSCSIServer::SAVECMD_MERGE_PROGRESS));
        EXPECT_EQ(Disks().GetParentID(point), c.chain.back());
        EXPECT_EQ(ByteOfBlock3(point), kFill);
        EXPECT_EQ(System(m_Pc7), std::to_wstring(point));
        EXPECT_EQ(System(m_Pc8), std::to_wstring(point));
    }
}

TEST_F(RestoreTest, AnswerForARestorePointTooDeepMergesItIntoTheOneBelow)
{
    SetLevel(2);
    AddBase(1);
    AddChild(1, 2);
    SetSystem(m_Pc7, L"2");
    auto client = Client(L"00:11:22:33:44:07");
    const uint32_t point = SaveOnClose(m_Pc7);  // level 3
    ASSERT_NE(point, 0u);
    const std::string file = FileOf(point);
    ASSERT_TRUE(IsFile(boost::filesystem::path(file)));
    EXPECT_NE(ByteOfBlock3(2), kFill);

    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, point), 1);
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_END, 1));
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_PROGRESS, 100));
    ASSERT_TRUE(JobsEnded());
    EXPECT_EQ(ByteOfBlock3(2), kFill);
    EXPECT_FALSE(Disks().GetLun(point));
    EXPECT_FALSE(InSettings(point));
    EXPECT_FALSE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"2");
}

// A merge cut short (by a stop or a cancel) leaves the parent part-written:
// the restore point, the only whole copy, stays with its computer.
TEST_F(RestoreTest, ACancelledMergeKeepsTheRestorePointAndItsComputer)
{
    SetLevel(2);
    AddBase(1);
    AddChild(1, 2);
    SetSystem(m_Pc7, L"2");
    auto client = Client(L"00:11:22:33:44:07");
    const uint32_t point = SaveOnClose(m_Pc7);
    ASSERT_NE(point, 0u);
    const std::string file = FileOf(point);
    // The client answered and the merge job runs, cancelled before its first
    // block (run here: a pool held still grows a thread for a new job).
    ASSERT_EQ(Server().ConfirmJobs().size(), 1u);
    const auto job = Server().ConfirmJobs().front();
    job->m_Para.ClientConfirm = 1;
    job->m_nAbort = 1;
    EXPECT_EQ(Server().SaveWriteBackRestoreThreadFun(Disks().GetLun(point), Disks().GetLun(2), job), 0);
    EXPECT_NE(ByteOfBlock3(2), kFill);
    EXPECT_TRUE(Disks().GetLun(point));
    EXPECT_TRUE(InSettings(point));
    EXPECT_TRUE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), std::to_wstring(point));
}

// A deletion whose settings save fails leaves the restore point whole, in
// the tree, the settings and on disk: its computers stay on it.
TEST_F(RestoreTest, ARestorePointWhoseDeletionCannotBeSavedStaysWithItsComputers)
{
    AddBase(1);
    AddChild(1, 2);
    SetSystem(m_Pc7, L"2");
    const std::string file = FileOf(2);
    const boost::filesystem::path blocker = m_Dir / "OrvaneDiskAPI.set.bak";
    ASSERT_TRUE(boost::filesystem::create_directory(blocker));
    EXPECT_EQ(Server().DelLun(2, true, true, 0, nullptr, nullptr), ERRORSTATUS_SAVEOPTION);
    boost::filesystem::remove(blocker);
    ASSERT_TRUE(Disks().GetLun(2));
    EXPECT_TRUE(Disks().GetLun(2)->IsOpen());
    EXPECT_TRUE(InSettings(2));
    EXPECT_TRUE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"2");
}

// A save of a cache without blocks makes an empty restore point: its merge
// fails, yet after the client's answer the computer leaves it and it goes.
TEST_F(RestoreTest, EmptyRestorePointsMergeFailsYetTheComputerMovesAndItIsDeleted)
{
    SetLevel(2);
    AddBase(1);
    AddChild(1, 2);
    SetSystem(m_Pc7, L"2");
    SetSystem(m_Pc8, L"2");
    auto client = Client(L"00:11:22:33:44:07");
    const uint32_t point = SaveOnClose(m_Pc7, 0);
    ASSERT_NE(point, 0u);
    SetSystem(m_Pc8, std::to_wstring(point));  // only the answering computer moves back
    const std::string file = FileOf(point);

    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, point), 1);
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_END, 0));
    ASSERT_TRUE(JobsEnded());
    EXPECT_FALSE(Disks().GetLun(point));
    EXPECT_FALSE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"2");
    EXPECT_TRUE(WaitUntil([&] { return System(m_Pc8).empty(); }));  // its disk is gone
}

// The parent then reads as the restore point did: qemu-img reads the parent
// as a raw reference of it patched with the restore point's block.
TEST_F(RestoreTest, AdministratorsMergeWritesTheRestorePointIntoItsParentAndMovesEveryComputer)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    AddBase(1);
    WriteBlock(*Disks().GetLun(1), 0x11);
    {
        // Block 4 of the parent stays as it is.
        auto block = std::make_shared<CSector4K>();
        block->ClearData(true);
        std::memset(block->GetDataPtrForWrite(), 0x22, CSector4K::kBlockSize);
        block->m_BlockNum = 4;
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        ASSERT_TRUE(Disks().GetLun(1)->Write(block, 128, nullptr, false));
    }
    Disks().GetLun(1)->WriteEnd(false, nullptr);
    const std::string parent = FileOf(1), reference = parent + ".ref.raw", after = parent + ".raw";
    ASSERT_EQ(RunPeer("qemu-img convert -O raw " + Quote(parent) + " " + Quote(reference)).status, 0);
    {
        std::fstream f(reference, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3 * 65536);
        const std::string bytes(65536, char(kFill));
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(f);
    }
    AddChild(1, 2);
    WriteBlock(*Disks().GetLun(2), kFill);
    const std::string file = FileOf(2);
    SetSystem(m_Pc7, L"2");
    SetSystem(m_Pc8, L"2");
    EXPECT_EQ(Server().SaveWriteBackRestore(MergeJob(2)), 1);
    ASSERT_TRUE(JobsEnded());
    EXPECT_EQ(ByteOfBlock3(1), kFill);
    ASSERT_EQ(RunPeer("qemu-img convert -O raw " + Quote(parent) + " " + Quote(after)).status, 0);
    EXPECT_EQ(RunPeer("cmp " + Quote(reference) + " " + Quote(after)).status, 0);
    boost::filesystem::remove(reference);
    boost::filesystem::remove(after);
    EXPECT_FALSE(Disks().GetLun(2));
    EXPECT_FALSE(InSettings(2));
    EXPECT_FALSE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"1");
    EXPECT_EQ(System(m_Pc8), L"1");

    // An empty restore point cannot be merged: nothing changes.
    AddChild(1, 3);
    SetSystem(m_Pc7, L"3");
    EXPECT_EQ(Server().SaveWriteBackRestore(MergeJob(3)), 1);
    ASSERT_TRUE(JobsEnded());
    EXPECT_TRUE(Disks().GetLun(3));
    EXPECT_EQ(System(m_Pc7), L"3");
}

TEST_F(RestoreTest, MergesThatCannotWorkAreRefusedWithTheirLogLines)
{
    AddBase(1);
    AddBase(4);
    AddChild(4, 5);
    AddChild(4, 6);  // 5 and 6 share their parent
    AddBase(7);
    AddChild(7, 8);
    AddChild(8, 9);  // 8 has a restore point of its own
    SetSystem(m_Pc7, L"5");
    const struct
    {
        uint32_t disk;
        const char* line;
    } cases[] = {
        {1, "SaveWriteBack Error: Disk ID(1) cann't open!"},
        {99, "SaveWriteBack Error: Disk ID(99) cann't open!"},
        {5, "SaveWriteBack Error: Parent Disk HaveChild more than one , Disk ID:5"},
        {8, "SaveWriteBack Error: Parent Disk HaveChild more than one , Disk ID:8"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.disk);
        EXPECT_EQ(Server().SaveWriteBackRestore(MergeJob(c.disk)), 0);
        EXPECT_EQ(Server().WriteBackCount(), 0u);
        EXPECT_NE(LogText().find(c.line), std::string::npos);
    }
    for (uint32_t id : {1u, 4u, 5u, 6u, 7u, 8u, 9u})
        EXPECT_TRUE(Disks().GetLun(id)) << id;
    EXPECT_EQ(System(m_Pc7), L"5");

    // A restore point entered below a disk that is not the one it reads
    // through: a merge would write its blocks into the wrong image.
    AddBase(10);
    const auto stray = Disks().CreateSubDisk(L"stray", Disks().GetLun(10), 0, false);
    ASSERT_TRUE(stray);
    ASSERT_TRUE(Disks().AddSubLun(Disks().GetLun(1), stray, nullptr));
    WriteBlock(*stray, kFill);
    SetSystem(m_Pc8, std::to_wstring(stray->m_nID));
    EXPECT_EQ(Server().SaveWriteBackRestore(MergeJob(stray->m_nID)), 0);
    EXPECT_EQ(Server().WriteBackCount(), 0u);
    EXPECT_NE(LogText().find("SaveWriteBack Error: Parent Disk Is not Downdisk, Disk ID(" +
                             std::to_string(stray->m_nID)),
              std::string::npos);
    EXPECT_TRUE(Disks().GetLun(stray->m_nID));
    EXPECT_NE(ByteOfBlock3(1), kFill);
    EXPECT_NE(ByteOfBlock3(10), kFill);
    EXPECT_EQ(System(m_Pc8), std::to_wstring(stray->m_nID));

    Server().Stop();
    EXPECT_EQ(Server().SaveWriteBackRestore(MergeJob(9)), 0);  // a stopped core merges nothing
}

// No answer: every check tells the client; the 601st removes the restore
// point (its file stays) and ends that pass, so a later entry waits.
TEST_F(RestoreTest, UnansweredSaveIsRemovedAtTheSixHundredAndFirstCheck)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    SetSystem(m_Pc8, L"1");
    auto client8 = Client(L"00:11:22:33:44:08");
    const uint32_t first = SaveOnClose(m_Pc7);
    ASSERT_NE(first, 0u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(Server().CheckNewSaveSubDisk(), 1);
    const uint32_t second = SaveOnClose(m_Pc8);
    ASSERT_NE(second, 0u);
    ASSERT_TRUE(WaitCommand(*client8, CiSCSIServer::SAVECMD_SAVE_END, 1));
    client8->Take();
    for (int i = 0; i < 590; ++i)
        Server().CheckNewSaveSubDisk();
    // The checks ask the client of the second, which is not running on it.
    ASSERT_TRUE(WaitUntil([&] { return Count(*client8, CiSCSIServer::SAVECMD_SAVE_END, 1) == 590; }));
    std::vector<Job> waiting = Server().ConfirmJobs();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0]->m_nAbort.load(), 600);
    EXPECT_EQ(waiting[1]->m_nAbort.load(), 590);
    EXPECT_TRUE(Disks().GetLun(first));
    const std::string file = FileOf(first);

    client8->Take();
    Server().CheckNewSaveSubDisk();
    waiting = Server().ConfirmJobs();
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0]->m_Para.SystemDiskID, second);
    EXPECT_EQ(waiting[0]->m_nAbort.load(), 590);
    EXPECT_FALSE(Disks().GetLun(first));
    EXPECT_FALSE(InSettings(first));
    EXPECT_TRUE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"1");
    DrainJobPool(Server());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // what was sent has arrived
    EXPECT_FALSE(Sees(*client8, CiSCSIServer::SAVECMD_SAVE_END));

    Server().CheckNewSaveSubDisk();
    EXPECT_TRUE(WaitCommand(*client8, CiSCSIServer::SAVECMD_SAVE_END, 1));
    EXPECT_EQ(Server().ConfirmJobs()[0]->m_nAbort.load(), 591);
    EXPECT_EQ(System(m_Pc8), std::to_wstring(second));
}

TEST_F(RestoreTest, ACheckTellsAComputerRunningOnTheNewRestorePointItsID)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    auto client = Client(L"00:11:22:33:44:07");
    const uint32_t point = SaveOnClose(m_Pc7);
    ASSERT_NE(point, 0u);
    // The save's own end comes after its confirmation entry: taken first,
    // so that only the checks' answers are looked at below.
    ASSERT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_SAVE_END, 1));
    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        m_Pc7->OniSCSIOnline_(1, 0);
        ASSERT_TRUE(m_Pc7->LunManager()->GetWriteCacheDisk(point));
    }
    client->Take();
    Server().CheckNewSaveSubDisk();
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_SAVE_RUNNING, point));
    EXPECT_FALSE(Sees(*client, CiSCSIServer::SAVECMD_SAVE_END));

    {
        boost::mutex::scoped_lock lock(m_Pc7->m_Mutex);
        m_Pc7->OniSCSIOnline_(0, 0);
    }
    client->Take();
    Server().CheckNewSaveSubDisk();
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_SAVE_END, 1));
}

TEST_F(RestoreTest, AnswerForADiskNotWaitingReturnsZeroAndSendsNothing)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    auto client = Client(L"00:11:22:33:44:07");
    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, 1), 0);  // never saved
    const uint32_t point = SaveOnClose(m_Pc7);
    ASSERT_NE(point, 0u);
    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(8, point), 0);  // not this computer's
    EXPECT_EQ(Server().ConfirmJobs().size(), 1u);
    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, point), 0);  // kept (no level limit)
    ASSERT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_END, 1));
    client->Take();
    EXPECT_EQ(Server().SaveWriteBackRestoreAuto(7, point), 0);  // already answered
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    DrainJobPool(Server());
    EXPECT_TRUE(Commands(*client).empty());
    EXPECT_TRUE(Disks().GetLun(point));
}

// The tick counts seconds; every 60th runs the check.
TEST_F(RestoreTest, EverySixtiethTickChecksTheWaitingSaves)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    ASSERT_NE(SaveOnClose(m_Pc7), 0u);
    const Job job = Server().ConfirmJobs()[0];
    Server().m_nTickCount = 58;
    Server().OnTime();  // 59
    DrainJobPool(Server());
    EXPECT_EQ(job->m_nAbort.load(), 0);
    Server().OnTime();  // 60
    EXPECT_TRUE(WaitUntil([&] { return job->m_nAbort.load() == 1; }));
    Server().OnTime();  // 61
    DrainJobPool(Server());
    EXPECT_EQ(job->m_nAbort.load(), 1);
}

// The same minute tick sends again what a client program has not
// acknowledged; the test client acknowledges nothing.
TEST_F(RestoreTest, TheSixtiethTickSendsUnacknowledgedCommandsAgain)
{
    auto client = Client(L"00:11:22:33:44:07");
    ASSERT_NE(Server().m_ConnectManager.SendCommandToUser(7, 2, 0, ""), 0);
    ASSERT_TRUE(WaitCommand(*client, 2, 0));
    Server().m_nTickCount = 58;
    Server().OnTime();  // 59
    DrainJobPool(Server());
    EXPECT_EQ(Count(*client, 2, 0), 1u);
    Server().OnTime();  // 60
    EXPECT_TRUE(WaitUntil([&] { return Count(*client, 2, 0) == 2; }));
}

TEST_F(RestoreTest, StopForgetsTheWaitingSavesAndLeavesTheirRestorePoints)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    const uint32_t point = SaveOnClose(m_Pc7);
    ASSERT_NE(point, 0u);
    const std::string file = FileOf(point);
    EXPECT_EQ(Server().Stop(), 1);
    EXPECT_TRUE(Server().ConfirmJobs().empty());
    EXPECT_TRUE(InSettings(point));
    EXPECT_TRUE(IsFile(boost::filesystem::path(file)));
}
}  // namespace

namespace
{
// A merge after the client's answer that fails on a write leaves the parent
// part-written: the restore point keeps the computer, and the client hears
// the failure.
TEST_F(RestoreTest, AMergeThatFailsOnAWriteKeepsTheRestorePointAndItsComputer)
{
    AddBase(1);
    AddChild(1, 2);
    WriteBlock(*Disks().GetLun(2), kFill);
    SetSystem(m_Pc7, L"2");
    SetSystem(m_Pc8, L"2");
    auto client = Client(L"00:11:22:33:44:07");
    const std::string file = FileOf(2);
    Server().SetJobFault([](const char* step) { return std::string(step) == "copy"; });
    const Job job = MergeJob(2);
    job->m_Para.ComputerID = 7;
    job->m_Para.ClientConfirm = 1;
    job->m_Para.Callback = &CiSCSIServer::OnSaveWriteBackAuto_Callback_static;
    job->m_Para.CallbackContext = &Server();
    ASSERT_EQ(Server().SaveWriteBackRestore(job), 1);
    ASSERT_TRUE(JobsEnded());
    Server().SetJobFault(nullptr);
    EXPECT_TRUE(WaitCommand(*client, CiSCSIServer::SAVECMD_MERGE_END, 0));
    EXPECT_EQ(Count(*client, CiSCSIServer::SAVECMD_MERGE_END, 1), 0u);
    EXPECT_TRUE(Disks().GetLun(2));
    EXPECT_TRUE(InSettings(2));
    EXPECT_TRUE(IsFile(boost::filesystem::path(file)));
    EXPECT_EQ(System(m_Pc7), L"2");
    EXPECT_EQ(System(m_Pc8), L"2");
    EXPECT_NE(LogText().find("SaveWriteBack Error: merge not done, restore point kept, Disk ID:2"), std::string::npos);
}

// Unanswered for ten hours, a restore point that others stand on by now
// stays in the tree: its removal would take them and their computers' disks.
TEST_F(RestoreTest, AnExpiredRestorePointWithDisksBelowItStays)
{
    AddBase(1);
    SetSystem(m_Pc7, L"1");
    const uint32_t point = SaveOnClose(m_Pc7);
    ASSERT_NE(point, 0u);
    AddChild(point, 90);
    SetSystem(m_Pc8, L"90");
    for (int i = 0; i < CiSCSIServer::kConfirmChecks + 1; ++i)
        Server().CheckNewSaveSubDisk();
    EXPECT_TRUE(Server().ConfirmJobs().empty());
    EXPECT_TRUE(Disks().GetLun(point));
    EXPECT_TRUE(Disks().GetLun(90));
    EXPECT_TRUE(InSettings(point));
    EXPECT_EQ(System(m_Pc7), std::to_wstring(point));
    EXPECT_EQ(System(m_Pc8), L"90");
    EXPECT_NE(LogText().find("restore point has disks below it and stays, Disk ID:" + std::to_string(point)),
              std::string::npos);
}
}  // namespace
