// The client-program side of a computer's session: the command queue and
// its forms per protocol level, acknowledgements and resends; the hardware,
// address and VHD reports; the super-user requests, the one-step claim of
// super-user disks under contention, the upload switches and the
// local-update slots.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"
#include "tests/support/WaitUntil.h"

#include <atomic>
#include <barrier>

namespace
{
constexpr uint32_t kIP = 0xC0A8010A;
constexpr const wchar_t* kMac = L"00:11:22:33:44:01";

class SessionClient : public ClientLink
{
protected:
    void SetUp() override
    {
        ClientLink::SetUp();
        m_Pc = Make(1, L"pc-1", kIP, kMac, L"3");
    }
    std::shared_ptr<CTestClient> LoggedIn(uint64_t level)
    {
        auto client = Connect();
        EXPECT_TRUE(Login(*client, kMac, L"", L"", nullptr, level));
        Drain();
        client->Take();
        return client;
    }
    std::vector<std::pair<int, int>> Queue()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        std::vector<std::pair<int, int>> q;
        for (const auto& c : m_Pc->m_ClientCommands)
            q.emplace_back(c.m_nType, c.m_nSendCount);
        return q;
    }
    SessionPtr m_Pc;
};

TEST_F(SessionClient, CommandsGoOutInTheFormOfEachProtocolLevel)
{
    auto old = LoggedIn(4);
    auto now = LoggedIn(5);
    struct Case
    {
        int type;
        uint64_t value;
        uint16_t oldCode;
        uint64_t oldP1, oldP2;
        uint64_t newP3;
        bool xml;
    } cases[] = {
        {7, 42, 86, 42, 0, 0, false},  {8, 5, 88, 0, 0, 0, false},   {9, 5, 104, 0, 0, 0, false},
        {10, 6, 96, 6, 1, 1, true},    {11, 8, 14, 0, 8, 0, false},  {12, 1, 106, 0, 0, 0, false},
        {13, 1, 107, 0, 0, 0, false},  {5, 3, 94, 5, 3, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        old->Take();
        now->Take();
        EXPECT_EQ(m_Pc->SendCommandToUser(c.type, c.value, "text"), 1);
        ClientReply_ a, b;
        ASSERT_TRUE(old->WaitCode(c.oldCode, &a));
        ASSERT_TRUE(now->WaitCode(94, &b));
        EXPECT_EQ(a.p[0], c.oldP1);
        EXPECT_EQ(a.p[1], c.oldP2);
        EXPECT_EQ(b.p[0], static_cast<uint64_t>(c.type));
        EXPECT_EQ(b.p[1], c.value);
        EXPECT_EQ(b.p[2], c.newP3);
        if (c.xml)
        {
            EXPECT_NE(a.body.find("UsersSub"), std::string::npos);
            EXPECT_EQ(a.body, b.body);
        }
        else if (c.oldCode == 94)
        {
            EXPECT_EQ(a.body, "text");
        }
        else
        {
            EXPECT_TRUE(a.body.empty());
        }
    }
}

TEST_F(SessionClient, AQueuedTypeCountsUpGoesOutTenTimesAndIsDropped)
{
    auto client = LoggedIn(4);
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        EXPECT_EQ(m_Pc->SendCommandToUser_1(11, true, 1, "first"), 1);
        EXPECT_EQ(m_Pc->SendCommandToUser_1(11, true, 2, "second"), 1);
        ASSERT_EQ(m_Pc->m_ClientCommands.size(), 1u);
        EXPECT_EQ(m_Pc->m_ClientCommands.front().m_nParam, 1u);
        EXPECT_EQ(m_Pc->m_ClientCommands.front().m_sText, "first");
    }
    EXPECT_EQ(Queue(), (std::vector<std::pair<int, int>>{{11, 2}}));
    for (int pass = 3; pass <= 10; ++pass)
    {
        m_Pc->ReSendAllCommandToUser();
        EXPECT_EQ(Queue(), (std::vector<std::pair<int, int>>{{11, pass}}));
    }
    m_Pc->ReSendAllCommandToUser();
    EXPECT_TRUE(Queue().empty());
    EXPECT_EQ(client->WaitCount(14, 10), 10u);
    Drain();
    EXPECT_EQ(client->WaitCount(14, 11, 200ms), 10u);
}

TEST_F(SessionClient, ACommandNoClientTookIsNotKept)
{
    EXPECT_EQ(m_Pc->SendCommandToUser(7, 1, ""), 0);
    EXPECT_TRUE(Queue().empty());
}

TEST_F(SessionClient, AcknowledgementsRemoveTheirTypeOnly)
{
    auto client = LoggedIn(5);
    for (int type : {7, 8, 9, 10, 12})
        m_Pc->SendCommandToUser(type, 0, "");
    struct Case
    {
        uint16_t code;
        uint64_t p2;
        std::vector<int> left;
    } cases[] = {
        {95, 0, {7, 8, 9, 10, 12}},  // second parameter 0: nothing
        {87, 0, {8, 9, 10, 12}},     {89, 0, {9, 10, 12}},
        {97, 0, {9, 12}},            {95, 0x10000 + 12, {9}},  // the low 16 bits name the type
        {105, 1, {}},
    };
    for (const Case& c : cases)
    {
        client->Send(c.code, 1, c.p2);
        client->Take();
        client->Send(94, 20);
        ASSERT_TRUE(client->WaitCode(95));
        std::vector<int> left;
        for (const auto& [type, count] : Queue())
            left.push_back(type);
        EXPECT_EQ(left, c.left) << c.code;
    }
}

TEST_F(SessionClient, OpenCommandsGoOutAgainAfterALogin)
{
    auto first = LoggedIn(5);
    m_Pc->SendCommandToUser(7, 9, "");
    first->Close();
    // The server lets go of the first link before the second logs in: a
    // resend that still found it would go out on the closed link.
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        return (m_Pc->m_byOnlineFlags & CiSCSISession::kOnlineClient) == 0;
    }));
    auto second = Connect();
    ASSERT_TRUE(Login(*second, kMac, L"", L"", nullptr));
    // The login posts the resend: the open command reaches the new link.
    ClientReply_ r;
    ASSERT_TRUE(second->WaitCode(94, &r));
    EXPECT_EQ(r.p[0], 7u);
    EXPECT_EQ(r.p[1], 9u);
    EXPECT_EQ(Queue(), (std::vector<std::pair<int, int>>{{7, 2}}));
}

TEST_F(SessionClient, HardwareReportsTakeWhatChangedAndRefuseAnUngrantedSuperUserRaise)
{
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    auto hw = std::make_shared<CHardwareInfo>();
    hw->m_sPrinters = L"lp0";
    // A later report with unchanged printers and input methods saves nothing.
    EXPECT_TRUE(m_Pc->GetHardwareInfoFromClient_(hw, nullptr, 1));
    EXPECT_FALSE(m_Pc->GetHardwareInfoFromClient_(hw, nullptr, 1));

    // A network-booted machine reporting what the server holds: nothing.
    m_Pc->m_Param.m_bIbftGrub = 1;
    ISCSI_PARAMETER_ same = m_Pc->m_Param;
    EXPECT_FALSE(m_Pc->GetHardwareInfoFromClient_(hw, &same, 0));

    // Booted from its local VHD, in a local boot mode.
    m_Pc->m_Param.m_nDisableBoot = 3;
    m_Pc->m_Param.m_bIbftGrub = 2;
    ISCSI_PARAMETER_ raise = m_Pc->m_Param;
    raise.m_bSuperUser = 1;
    m_Pc->GetHardwareInfoFromClient_(hw, &raise, 0);
    EXPECT_EQ(m_Pc->m_Param.m_bSuperUser, 0) << "raised without a grant";

    // The server grants it (kind 1 for a finished local VHD), then the
    // report's raise is taken and the disks are claimed.
    m_Pc->m_VHDUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kFinish;
    EXPECT_EQ(m_Pc->EnterSuperUserFromClient(1, 0, L"", L""), 1);
    EXPECT_TRUE(m_Pc->GetHardwareInfoFromClient_(hw, &raise, 0));
    EXPECT_EQ(m_Pc->m_Param.m_bSuperUser, 1);
    EXPECT_FALSE(m_Reg.CanAddSuperUser(L"3"));
    EXPECT_FALSE(m_Pc->m_bSuperUserGranted);

    // Lowering needs no grant.
    ISCSI_PARAMETER_ lower = m_Pc->m_Param;
    lower.m_bSuperUser = 0;
    EXPECT_TRUE(m_Pc->GetHardwareInfoFromClient_(hw, &lower, 0));
    EXPECT_EQ(m_Pc->m_Param.m_bSuperUser, 0);
}

TEST_F(SessionClient, SuperUserRequestsByKindWithRightAndWrongPasswords)
{
    SetOption(OPT_Password, L"pw");
    struct Case
    {
        int kind;
        const wchar_t* password;
        int result;
    } cases[] = {
        {0, L"x", 1},   {4, L"pw", 1},  {4, L"x", 0},   {10, L"pw", 1}, {11, L"x", 0}, {12, L"x", 0},
        {14, L"pw", 1}, {13, L"x", 1},  {5, L"x", 1},   {7, L"x", 0},   {15, L"pw", 0},
        {2, L"x", 0},   {3, L"pw", 1},  {2, L"pw", 1},  {8, L"x", 0},   {1, L"x", 0},  {1, L"pw", 1},
        {8, L"pw", 1},  {8, L"pw", 0},  // already in mode 3
    };
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    m_Pc->m_Param.m_bIbftGrub = 1;
    for (const Case& c : cases)
    {
        EXPECT_EQ(m_Pc->EnterSuperUserFromClient(c.kind, 0, c.password, L"name"), c.result)
            << "kind " << c.kind << " password " << ws2utf8(c.password);
        if (c.kind == 3 && c.result)
        {
            EXPECT_EQ(m_Pc->m_Param.m_bUnrestore, 1);
        }
        if (c.kind == 2 && c.result)
        {
            EXPECT_EQ(m_Pc->m_Param.m_bUnrestore, 0);
        }
        if (c.kind == 1 && c.result)
        {
            EXPECT_EQ(m_Pc->m_Param.m_bSuperUser, 1);
        }
    }
    EXPECT_EQ(m_Pc->m_Param.m_bSuperUser, 3);
    EXPECT_EQ(m_Pc->m_sRestorePointName, L"name");
    EXPECT_NE(m_Pc->m_byEventFlags & CiSCSISession::kEventSaveRestorePoint, 0);
    EXPECT_EQ(m_Pc->m_UserStatus.m_sScreen, L"name");
}

TEST_F(SessionClient, AChangedAdministratorPasswordIsSavedAndChecked)
{
    SetOption(OPT_Password, L"old");
    boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
    EXPECT_EQ(m_Pc->EnterSuperUserFromClient(6, 0, L"wrong", L"new"), 0);
    EXPECT_EQ(m_Pc->EnterSuperUserFromClient(6, 0, L"old", L"new"), 1);
    EXPECT_EQ(m_Server.GetOptionUtf8(OPT_Password), "new");
    EXPECT_EQ(m_Pc->EnterSuperUserFromClient(4, 0, L"old", L""), 0);
    EXPECT_EQ(m_Pc->EnterSuperUserFromClient(4, 0, L"new", L""), 1);
}

TEST_F(SessionClient, TwoComputersRacingForOneDiskGetOneWinnerEachTime)
{
    SessionPtr other = Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02", L"3");
    std::barrier start(2);
    std::atomic<int> wins{0};
    int badRounds = 0;
    for (int round = 0; round < 1000; ++round)
    {
        for (const SessionPtr& s : {m_Pc, other})
        {
            boost::mutex::scoped_lock lock(s->m_Mutex);
            s->m_Param.m_bSuperUser = 0;
        }
        {
            boost::mutex::scoped_lock lock(m_Reg.m_SuperUserMutex);
            m_Reg.m_SuperUserDisks.clear();
        }
        wins = 0;
        auto race = [&](const SessionPtr& s) {
            start.arrive_and_wait();
            boost::mutex::scoped_lock lock(s->m_Mutex);
            if (s->ChangeSuperUser(1, 0, L""))
                ++wins;
        };
        std::thread a(race, m_Pc), b(race, other);
        a.join();
        b.join();
        // The rebuild the winner posted must not land in the next round.
        Drain();
        badRounds += wins.load() == 1 ? 0 : 1;
    }
    EXPECT_EQ(badRounds, 0);
    Drain();
}

TEST_F(SessionClient, TheRebuildKeepsModeOneComputersAndLaterClaims)
{
    SessionPtr other = Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02", L"3;8");
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->ChangeSuperUser(1, 0, L""));
    }
    m_Reg.UpdateSuperUserCount();
    EXPECT_FALSE(m_Reg.CanAddSuperUser(L"8;3"));
    EXPECT_TRUE(m_Reg.CanAddSuperUser(L"8"));
    {
        boost::mutex::scoped_lock lock(other->m_Mutex);
        EXPECT_FALSE(other->ChangeSuperUser(1, 0, L""));  // disk 3 is held
        EXPECT_TRUE(other->ChangeSuperUser(3, 1, L"rp"));  // mode 3 holds nothing
    }
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->ChangeSuperUser(0, 0, L""));
    }
    // The rebuild the mode change posted frees disk 3 again.
    Drain();
    EXPECT_TRUE(m_Reg.CanAddSuperUser(L"3"));
    m_Reg.UpdateSuperUserCount();
    EXPECT_TRUE(m_Reg.CanAddSuperUser(L"3"));
}

// Mode 3 holds no disk, so the way to mode 1 through it is checked like the
// one from mode 0: while another computer holds the disk it is refused.
TEST_F(SessionClient, ModeThreeToOneIsRefusedWhileAnotherComputerHoldsTheDisk)
{
    SessionPtr other = Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02", L"3");
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->ChangeSuperUser(1, 0, L""));
    }
    Drain();
    {
        boost::mutex::scoped_lock lock(other->m_Mutex);
        ASSERT_TRUE(other->ChangeSuperUser(3, 1, L"rp"));
        EXPECT_FALSE(other->ChangeSuperUser(1, 0, L""));
        EXPECT_EQ(other->m_Param.m_bSuperUser, 3);
    }
    // Once the holder has left mode 1 and the rebuild ran, it may.
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        ASSERT_TRUE(m_Pc->ChangeSuperUser(0, 0, L""));
    }
    Drain();
    {
        boost::mutex::scoped_lock lock(other->m_Mutex);
        EXPECT_TRUE(other->ChangeSuperUser(1, 0, L""));
    }
    Drain();
    EXPECT_FALSE(m_Reg.CanAddSuperUser(L"3"));
}

// A local-boot report without a host name but with new address settings
// takes the settings and keeps both names; the computer stays found under
// its name and none is indexed under the empty one.
TEST_F(SessionClient, ALocalBootReportWithoutANameKeepsTheNames)
{
    ISCSI_PARAMETER_ reported;
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_Param.m_nDisableBoot = 3;
        m_Pc->m_Param.m_bIbftGrub = 2;
        m_Pc->m_Param.m_bLocalDHCP = 1;
        reported = m_Pc->m_Param;
        reported.m_dwDHCPIP = 0x0A000001;
        reported.m_sComputerName = L"";
        EXPECT_TRUE(m_Pc->GetHardwareInfoFromClient_(nullptr, &reported, 0));
        EXPECT_EQ(m_Pc->m_Param.m_dwDHCPIP, 0x0A000001u);
        EXPECT_EQ(m_Pc->m_Param.m_sComputerName, L"pc-1");
    }
    Drain();
    EXPECT_EQ(m_Pc->m_sHostname, L"pc-1");
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    EXPECT_EQ(m_Reg.FindByName_(L"pc-1", 0), m_Pc);
    EXPECT_FALSE(m_Reg.FindByName_(L"", 0));
}

TEST_F(SessionClient, LocalUpdateSlotsAreLimitedAndGivenBackOnce)
{
    SetOption(OPT_UpdateCount, L"2");
    SessionPtr b = Make(2, L"pc-2", kIP + 1, L"00:11:22:33:44:02");
    SessionPtr c = Make(3, L"pc-3", kIP + 2, L"00:11:22:33:44:03");
    EXPECT_TRUE(m_Reg.CheckLocalUpdateCountLimit(m_Pc.get()));
    EXPECT_TRUE(m_Reg.CheckLocalUpdateCountLimit(m_Pc.get()));  // held already
    EXPECT_TRUE(m_Reg.CheckLocalUpdateCountLimit(b.get()));
    EXPECT_FALSE(m_Reg.CheckLocalUpdateCountLimit(c.get()));
    {
        // A manual update reaching its target state frees the slot, once.
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        m_Pc->m_Param.m_byVHDUpdateMode = 1;
        auto status = std::make_shared<VHD_UPDATE_STATUS>();
        status->m_dwStatus = VHD_UPDATE_STATUS::kFinish;
        EXPECT_TRUE(m_Pc->OnClientVHDChange(status));
        EXPECT_NE(m_Pc->m_Param.m_tUpdateFinishTime, 0);
        EXPECT_FALSE(m_Pc->OnClientVHDChange(status));  // the same report again
    }
    Drain();
    EXPECT_TRUE(m_Reg.CheckLocalUpdateCountLimit(c.get()));
    EXPECT_FALSE(m_Reg.CheckLocalUpdateCountLimit(m_Pc.get()));
    {
        boost::mutex::scoped_lock lock(m_Reg.m_StatMutex);
        EXPECT_EQ(m_Reg.m_LocalUpdateIDs, (std::set<uint32_t>{2, 3}));
    }
    SetOption(OPT_UpdateCount, L"0");
    EXPECT_TRUE(m_Reg.CheckLocalUpdateCountLimit(m_Pc.get()));
}

TEST_F(SessionClient, UploadSwitchesStopAtTheFirstUnknownComputer)
{
    SessionPtr five = Make(9, L"pc-9", kIP + 9, L"00:11:22:33:44:09");
    SessionPtr three = Make(3, L"pc-3", kIP + 3, L"00:11:22:33:44:03");
    EXPECT_FALSE(m_Reg.SwitchUploadUsers({3, 5, 9}));
    EXPECT_NE(three->m_byOnlineFlags & CiSCSISession::kUploadAllowed, 0);
    EXPECT_EQ(five->m_byOnlineFlags & CiSCSISession::kUploadAllowed, 0);
    EXPECT_TRUE(m_Reg.EnableUploadUser(9, 1));
    EXPECT_FALSE(m_Reg.EnableUploadUser(9, 1));
    EXPECT_FALSE(m_Reg.SwitchUploadUsers({}));
}
}  // namespace
