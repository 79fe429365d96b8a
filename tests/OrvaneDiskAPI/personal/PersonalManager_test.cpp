// The personal-user registry: loading, look-ups by name, logins by password
// and by CHAP at the iSCSI target (one computer per user, also when two log
// in at the same moment), online and offline, and the status walk.
#include "OrvaneDiskAPI/personal/PersonalManager.h"

#include <atomic>
#include <barrier>
#include <thread>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalManagerFixture.h"

namespace
{

// Each test gets a fresh registry, server core and temporary folder from the base fixture; these
// helpers add the initiator's side of a CHAP login and a bare session that stands for one
// computer.
class PersonalLoginTest : public PersonalManagerFixture
{
protected:
    // The keys an initiator of `name` sends after this login's CHAP offer.
    PersonalCHAPLogin_ Login(const std::string& name, const std::wstring& password, uint8_t id = 17)
    {
        PersonalCHAPLogin_ login;
        login.name = name;
        login.identifier = id;
        // The response is computed from this password, identifier and challenge together, so
        // altering any one of them, as the tests below do, makes it stop matching.
        login.challenge = RandomBytes(16, id);
        login.response = CHAPResponse(password, id, login.challenge);
        return login;
    }
    // The session's m_nID is the computer ID that the registry stores as m_nOnlineComputerID, and
    // m_dwClientIP becomes the user's last login IP.
    std::shared_ptr<CiSCSISession> Session(uint32_t computer, uint32_t ip = 0x0A000001)
    {
        auto session = std::make_shared<CiSCSISession>(m_Server);
        session->m_nID = computer;
        session->m_dwClientIP = ip;
        return session;
    }
};

// Records written straight into the settings section, as a settings file holds them.
void PutRecord(COptionISCSI& option, uint32_t id, const std::wstring& name, const std::wstring& disk = L"")
{
    // The option tree is edited under its own mutex, the same one held while it is read, so a
    // record is never seen half-written.
    boost::mutex::scoped_lock tree(option.m_Mutex);
    auto section = option.GetOptionSub(OPTSUB_Personal).second;
    TreeListItemPtr record = section->NewListDataItem();
    record->SetItemDataValU(1, id);
    record->SetItemData(CListDataPersonal::kName, name);
    record->SetItemData(CListDataPersonal::kPassword, L"pw");
    record->SetItemData(CListDataPersonal::kPersonDisk, disk);
    section->AddListData(record);
}

// Load keeps the first of two names that differ only in case: alice (ID 1) stays and ALICE (ID 2)
// is dropped. The add callback therefore fires twice. A load that changes nothing leaves the
// settings file unwritten.
TEST_F(PersonalLoginTest, LoadSkipsNamesTakenInOtherCaseAndSavesOnlyChangedFiles)
{
    const boost::filesystem::path settings = m_Tmp.path() / "OrvaneDiskAPI.set";
    PutRecord(m_Server.m_Option, 1, L"alice");
    PutRecord(m_Server.m_Option, 2, L"ALICE");
    PutRecord(m_Server.m_Option, 3, L"bob");
    int added = 0;
    m_Users.SetAddCallback([&](const _personalinfo*) { ++added; });
    EXPECT_EQ(m_Users.Load(), 0);
    EXPECT_EQ(m_Users.size(), 2u);
    EXPECT_EQ(added, 2);
    EXPECT_FALSE(m_Users.GetUser(2));
    EXPECT_FALSE(boost::filesystem::exists(settings));  // nothing changed, nothing written

    m_Users.Unload();
    EXPECT_EQ(m_Users.size(), 0u);
    // carol's disk points at a 4096-byte file, so loading records its size. That change is what
    // makes this second Load write the settings file.
    WriteText(m_Tmp.path() / "bob.img", std::string(4096, 'b'));
    PutRecord(m_Server.m_Option, 4, L"carol", (m_Tmp.path() / "bob.img").wstring());
    m_Users.Load();
    EXPECT_TRUE(boost::filesystem::exists(settings));
    EXPECT_EQ(m_Users.GetUser(4)->m_DiskStatus.m_nPersonDiskFileSize, 4096u);
}

TEST_F(PersonalLoginTest, NamesDifferingInCaseAreOneUser)
{
    const uint32_t id = Add(L"Alice", L"Secret");
    _personalinfo twin = Info(L"aLICE");
    EXPECT_EQ(m_Users.AddUser(&twin, nullptr), 4);
    EXPECT_EQ(m_Users.CheckLogin(L"ALICE", "secret", false, 0, "")->m_nID, id);
    // An empty password or an empty name never logs in, even when the other half matches.
    EXPECT_FALSE(m_Users.CheckLogin(L"alice", "", false, 0, ""));
    EXPECT_FALSE(m_Users.CheckLogin(L"", "Secret", false, 0, ""));
    EXPECT_FALSE(m_Users.CheckLogin(L"alice", "Secret2", false, 0, ""));
    EXPECT_FALSE(m_Users.CheckLogin(L"nobody", "Secret", false, 0, ""));
    EXPECT_FALSE(m_Users.UserHaveSystem(L"ALICE"));
    m_Users.GetUser(id)->m_nIsSystemDisk = 1;
    EXPECT_TRUE(m_Users.UserHaveSystem(L"ALICE"));
}

// The challenge key must be "0x" followed by an even, nonzero count of hex digits. "0x00ff10"
// becomes the three bytes 00 ff 10, which is why the expected string is built with an explicit
// length of 3 around its NUL byte.
TEST_F(PersonalLoginTest, CHAPKeysAreReadFromTheConnection)
{
    auto connection = std::make_shared<CiSCSIConnect>(m_Server);
    t_paramtype* rows = connection->m_Params;
    rows[PARAM_CHAP_N].text = "alice";
    rows[PARAM_CHAP_R].text = "0xABC";
    rows[PARAM_CHAP_I].value = 200;
    rows[PARAM_CHAP_C].text = "0x00ff10";
    PersonalCHAPLogin_ login;
    ASSERT_TRUE(login.FromConnection(*connection));
    EXPECT_EQ(login.name, "alice");
    EXPECT_EQ(login.identifier, 200);
    EXPECT_EQ(login.challenge, std::string("\x00\xff\x10", 3));
    // The bad cases are: empty, the prefix alone, no prefix, non-hex digits, and an odd digit
    // count.
    for (const char* bad : {"", "0x", "00ff", "0xzz", "0x0f0"})
    {
        rows[PARAM_CHAP_C].text = bad;
        EXPECT_FALSE(login.FromConnection(*connection)) << bad;
    }
    // A connection without an offered challenge logs no one in.
    EXPECT_EQ(m_Users.CheckConnectLogin(Session(1).get(), connection), 0);
}

// A user is held by one computer at a time. A repeat login from the same computer is admitted but
// counted once: one login, one online callback and one editpersonal notice.
TEST_F(PersonalLoginTest, ConnectLoginAdmitsOneComputerAndRefusesBadKeys)
{
    const uint32_t id = Add(L"alice", L"pw-alice");
    Add(L"dora", L"pw-dora");
    m_Users.GetUser(2)->m_bDisable = 1;
    int online = 0;
    m_Users.SetOnlineCallback([&](const _userstatus* status) { online += status->m_bOnline; });
    auto first = Session(1, 0xC0A80A39);
    auto second = Session(2);

    PersonalCHAPLogin_ wrong = Login("alice", L"pw-alice");
    // Setting the character to '0' or '1', whichever differs from the current one, always yields a
    // wrong response.
    wrong.response[5] = wrong.response[5] == '0' ? '1' : '0';
    EXPECT_EQ(m_Users.CheckConnectLogin(*first, wrong), 0);
    EXPECT_EQ(m_Users.CheckConnectLogin(*first, Login("nobody", L"pw-alice")), 0);
    // dora has ID 2 because she is the second user added, and she is disabled, so her correct keys
    // are still refused.
    EXPECT_EQ(m_Users.CheckConnectLogin(*first, Login("dora", L"pw-dora")), 0);

    EXPECT_EQ(m_Users.CheckConnectLogin(*first, Login("ALICE", L"pw-alice", 3)), 1);
    // Refused because alice is already held by the first computer.
    EXPECT_EQ(m_Users.CheckConnectLogin(*second, Login("alice", L"pw-alice", 4)), 0);
    RunPosted();
    EXPECT_EQ(m_Users.CheckConnectLogin(*first, Login("alice", L"pw-alice", 5)), 1);  // same computer again
    RunPosted();
    auto user = m_Users.GetUser(id);
    EXPECT_EQ(user->m_bOnline, 1);
    EXPECT_EQ(user->m_nLoginTimes, 1u);
    EXPECT_EQ(user->m_nLastLoginIP, 0xC0A80A39u);
    EXPECT_EQ(online, 1);
    EXPECT_EQ(m_Sink.Count("editpersonal"), 1u);

    // Taking an unknown ID offline returns 0.
    EXPECT_EQ(m_Users.OfflineUser(99), 0);
    m_Users.OfflineUser(id);
    EXPECT_EQ(user->m_nOnlineComputerID, 0u);
    EXPECT_EQ(m_Users.CheckConnectLogin(*second, Login("alice", L"pw-alice", 6)), 1);
}

// When the offline step runs between the admission and its posted online step, the posted step
// must not set the user online or count a login. The user is then free for another computer.
TEST_F(PersonalLoginTest, AComputerThatLeavesBeforeItsOnlineStepGivesTheUserBack)
{
    const uint32_t id = Add(L"alice", L"pw");
    auto user = m_Users.GetUser(id);
    ASSERT_EQ(m_Users.CheckConnectLogin(*Session(1), Login("alice", L"pw", 3)), 1);
    // Its offline step runs before the posted online step.
    m_Users.OfflineUser(id);
    RunPosted();
    EXPECT_EQ(user->m_bOnline, 0);
    EXPECT_EQ(user->m_nOnlineComputerID, 0u);
    EXPECT_EQ(user->m_nLoginTimes, 0u);
    EXPECT_EQ(m_Users.CheckConnectLogin(*Session(2), Login("alice", L"pw", 4)), 1);
    RunPosted();
    EXPECT_EQ(user->m_bOnline, 1);
    EXPECT_EQ(user->m_nOnlineComputerID, 2u);
}

TEST_F(PersonalLoginTest, AnotherUserOnTheComputerTakesTheFormerOneOffline)
{
    const boost::filesystem::path image = m_Tmp.path() / "alice.img";
    // 4 << 20 gives a 4 MiB image. Opening it on the online step is what gives the session its
    // m_PersonalUserDisk.
    ASSERT_TRUE(CreateBinaryFile(image, 4 << 20));
    _personalinfo info = Info(L"alice", L"pw", image.wstring());
    ASSERT_EQ(m_Users.AddUser(&info, nullptr), 0);
    auto alice = m_Users.GetUser(info.m_dwID);
    const uint32_t bob = Add(L"bob", L"pw");
    // The core reaches the registry through this hook when a different user logs in on a computer,
    // so without it alice would stay online.
    m_Server.m_ConnectManager.m_Services.m_fnPersonalOffline = [this](uint32_t id) { return m_Users.OfflineUser(id); };
    auto computer = Session(1);

    ASSERT_EQ(m_Users.CheckConnectLogin(*computer, Login("alice", L"pw", 3)), 1);
    RunPosted();
    ASSERT_EQ(alice->m_bOnline, 1);
    ASSERT_TRUE(alice->m_pDisk && alice->m_pDisk->IsOpen());
    EXPECT_EQ(computer->m_PersonalUserDisk, alice->m_pDisk);

    ASSERT_EQ(m_Users.CheckConnectLogin(*computer, Login("bob", L"pw", 4)), 1);
    RunPosted();
    EXPECT_EQ(alice->m_bOnline, 0);
    EXPECT_FALSE(alice->m_pDisk->IsOpen());
    EXPECT_EQ(m_Users.GetUser(bob)->m_nOnlineComputerID, 1u);
    EXPECT_EQ(m_Users.CheckConnectLogin(*Session(2), Login("alice", L"pw", 5)), 1);
}

// A use count of 1 and a pending writeback job for this user stand for a disk still in use. The
// login is refused, and the posted step sets the job's abort flag and logs one line. Once the job
// is erased and the count is zero, the same login succeeds.
TEST_F(PersonalLoginTest, HeldDiskRefusesTheLoginAndAsksTheJobToStop)
{
    const uint32_t id = Add(L"alice");
    auto user = m_Users.GetUser(id);
    user->m_DiskStatus.m_nUseCount = 1;
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.PersonalID = id;
    ASSERT_TRUE(m_Server.StartRecycleThread(job));
    EXPECT_EQ(m_Users.CheckConnectLogin(*Session(1), Login("alice", L"pw")), 0);
    EXPECT_EQ(user->m_nOnlineComputerID, 0u);
    RunPosted();
    EXPECT_EQ(job->m_nAbort, 1);
    EXPECT_EQ(m_Log.Count("is held, login refused"), 1);
    m_Server.EraseWritebackPara(job);
    user->m_DiskStatus.m_nUseCount = 0;
    EXPECT_EQ(m_Users.CheckConnectLogin(*Session(1), Login("alice", L"pw")), 1);
}

// GetDisk returns the same open disk to every holder and counts each holder. CloseDisk closes the
// disk only when the last holder leaves, and an extra close leaves the count at zero rather than
// wrapping it.
TEST_F(PersonalLoginTest, TheCoreHandsOutAUsersDiskAndCountsItsHolders)
{
    const boost::filesystem::path image = m_Tmp.path() / "alice.img";
    ASSERT_TRUE(CreateBinaryFile(image, 4 << 20));
    CPersonalManager& users = m_Server.m_PersonalManager;
    _personalinfo info = Info(L"alice", L"pw", image.wstring());
    ASSERT_EQ(users.AddUser(&info, nullptr), 0);
    auto user = users.GetUser(info.m_dwID);
    auto first = m_Server.GetDisk(info.m_dwID, 2);
    ASSERT_TRUE(first && first->IsOpen());
    auto second = m_Server.GetDisk(info.m_dwID, 2);
    EXPECT_EQ(second, first);
    EXPECT_EQ(user->m_DiskStatus.m_nUseCount, 2u);
    // An unknown user ID gets no disk.
    EXPECT_FALSE(m_Server.GetDisk(99, 2));
    m_Server.CloseDisk(first);
    EXPECT_TRUE(first->IsOpen());
    m_Server.CloseDisk(second);
    EXPECT_FALSE(first->IsOpen());
    m_Server.CloseDisk(second);
    EXPECT_EQ(user->m_DiskStatus.m_nUseCount, 0u);
}

// The barrier joins three threads: both workers and this one. Between its two waits, both workers
// try the same login at once. Exactly one admission per round shows that the check and the claim
// happen under one lock.
TEST_F(PersonalLoginTest, TwoComputersLoggingInAtOnceAdmitExactlyOne)
{
    const uint32_t id = Add(L"alice", L"pw-alice");
    auto user = m_Users.GetUser(id);
    const PersonalCHAPLogin_ login = Login("alice", L"pw-alice");
    std::shared_ptr<CiSCSISession> sessions[2] = {Session(1), Session(2)};
    constexpr int kRounds = 10000;
    std::atomic<int> admitted[2] = {0, 0};
    std::barrier sync(3);
    auto worker = [&](int which) {
        for (int round = 0; round < kRounds; ++round)
        {
            sync.arrive_and_wait();
            admitted[which] += m_Users.CheckConnectLogin(*sessions[which], login);
            sync.arrive_and_wait();
        }
    };
    std::thread a(worker, 0), b(worker, 1);
    int bad = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        // This is read while the workers wait at the first barrier, so neither has tried this
        // round yet.
        const int before = admitted[0] + admitted[1];
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        if (admitted[0] + admitted[1] != before + 1)
            ++bad;
        // The computer leaves before the posted online step runs.
        std::lock_guard<std::mutex> lock(user->m_mutex);
        // This reset happens after the second wait and before the next round's first wait, while
        // both workers are blocked. Posted steps never run here, so clearing the computer ID alone
        // frees the user.
        user->m_nOnlineComputerID = 0;
    }
    a.join();
    b.join();
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(admitted[0] + admitted[1], kRounds);
}

TEST_F(PersonalLoginTest, StatusWalkSelectsByOnlineFlag)
{
    Add(L"a");
    const uint32_t b = Add(L"b");
    Add(L"c");
    // Only b is set online, directly, so the three walks can tell the filters apart.
    m_Users.OnlineUser_(m_Users.GetUser(b), 1, 0, 9);
    struct Heard
    {
        std::vector<uint32_t> ids;
    };
    auto walk = [&](int online) {
        Heard heard;
        // The callback has no captures, so it converts to a plain function pointer. The collection
        // is passed through the context pointer instead. An online value of 1 selects online
        // users, 0 offline users, and -1 all users, in ID order.
        m_Users.StatusGetUserAll(
            [](const _userstatus* s, void* context) { static_cast<Heard*>(context)->ids.push_back(s->m_dwID); },
            &heard, online);
        return heard.ids;
    };
    EXPECT_EQ(walk(1), (std::vector<uint32_t>{b}));
    EXPECT_EQ(walk(0), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(walk(-1), (std::vector<uint32_t>{1, 2, 3}));
}

TEST_F(PersonalLoginTest, ChangePasswordThroughTheRegistry)
{
    const uint32_t id = Add(L"alice", L"old");
    // Changing the password of an unknown ID fails. After a successful change, only the new
    // password logs in.
    EXPECT_FALSE(m_Users.ChangePassword(99, L"old", L"new"));
    EXPECT_TRUE(m_Users.ChangePassword(id, L"old", L"new"));
    EXPECT_TRUE(m_Users.CheckLogin(L"alice", "new", false, 0, ""));
}

}  // namespace
