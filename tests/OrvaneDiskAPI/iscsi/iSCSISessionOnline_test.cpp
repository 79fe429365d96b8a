// A computer's channels and logins: the online rule over the four channels
// (one OnlineUser per transition), connection slots and stale leavers, the
// event bits that refuse logins, the boot modes and the personal-user CHAP
// rule, the logical units at a second boot, and provisional computers
// taking the keys of their login.
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace
{
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class SessionOnline : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Server.GetJobPool()->StartIOThread();
        CSessionServices& s = m_Server.m_ConnectManager.m_Services;
        s.m_fnOpenUnits = [this](CiSCSISession&, int keep) {
            m_Log += "open" + std::to_string(keep) + " ";
            return 1;
        };
        s.m_fnCloseUnits = [this](CiSCSISession&, int drop) { m_Log += "close" + std::to_string(drop) + " "; };
        s.m_fnRestartUnits = [this](CiSCSISession&) { m_Log += "restart "; };
        s.m_fnUnitsMatch = [this](CiSCSISession&) { return m_bUnitsMatch; };
        s.m_fnPersonalLogin = [this](const std::shared_ptr<CiSCSISession>&, const std::shared_ptr<CiSCSIConnect>&) {
            ++m_nPersonalChecks;
            return m_nPersonalAnswer;
        };
        m_Server.m_ConnectManager.m_fnOnlineUser = [this](const SessionPtr&) { ++m_nOnlineEvents; };
        m_Session->m_nID = 1;
        m_Session->m_sSystemDiskIDs = L"3";
    }

    std::shared_ptr<CiSCSIConnect> Connection(const char* chapName = "", bool challenged = false)
    {
        auto c = std::make_shared<CiSCSIConnect>(m_Server);
        c->m_Params[PARAM_CHAP_N].text = chapName;
        if (challenged)
            c->m_Params[PARAM_CHAP_C].text = "0x00112233445566778899aabbccddeeff";
        return c;
    }
    bool Attach(const std::shared_ptr<CiSCSIConnect>& c)
    {
        uint32_t flags = 0;
        return m_Session->AddiSCSIConnect(c, L"", CMac(), 0, flags);
    }
    void Online(int firmware = 0)
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->OniSCSIOnline_(1, firmware);
    }
    // Online events posted so far, once pool B has run them.
    int Events(int expected)
    {
        WaitUntil([&] { return m_nOnlineEvents.load() >= expected; });
        std::this_thread::sleep_for(20ms);  // and no more than that
        return m_nOnlineEvents.load();
    }
    int32_t Counted()
    {
        boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_StatMutex);
        return m_Server.m_ConnectManager.m_nOnlineUsers;
    }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    std::shared_ptr<CiSCSISession> m_Session = std::make_shared<CiSCSISession>(m_Server);
    std::string m_Log;
    bool m_bUnitsMatch = true;
    int m_nPersonalAnswer = 1;
    int m_nPersonalChecks = 0;
    std::atomic<int> m_nOnlineEvents{0};
};
}  // namespace

TEST_F(SessionOnline, TftpKeepsTheComputerOnlineAfterItsLastIscsiConnection)
{
    auto c = Connection();
    ASSERT_TRUE(Attach(c));
    Online();
    m_Session->OnTftpOnline(1);
    m_Session->OnTftpOnline(1);  // no change, no event
    ASSERT_TRUE(m_Session->DeliSCSIConnect(c->m_nIndex, c.get()));
    EXPECT_TRUE(m_Session->IsOnline());
    EXPECT_EQ(m_Session->m_byOnlineFlags, CiSCSISession::kOnlineTftp);
    EXPECT_EQ(Events(1), 1);
    m_Session->OnTftpOnline(0);
    EXPECT_FALSE(m_Session->IsOnline());
    EXPECT_EQ(Events(2), 2);
    EXPECT_EQ(Counted(), 0);  // up once, down once
    EXPECT_EQ(m_Log, "open0 close1 ");
    EXPECT_EQ(m_Session->m_tLastOffline != 0, true);
}

TEST_F(SessionOnline, ChannelsTableOfOnlineTransitions)
{
    struct Step
    {
        const char* what;
        void (*act)(CiSCSISession&);
        uint8_t flags;
        int events;
    } steps[] = {
        {"client up", [](CiSCSISession& s) { s.OnClientOnline(1); }, 0x08, 1},
        {"remote view", [](CiSCSISession& s) { s.m_byOnlineFlags |= 0x20; }, 0x28, 1},
        {"multicast 1", [](CiSCSISession& s) { s.SetMulticastStatus(1); }, 0x38, 1},
        {"multicast 2", [](CiSCSISession& s) { s.SetMulticastStatus(2); }, 0x38, 1},
        {"client down clears the view", [](CiSCSISession& s) { s.OnClientOnline(0); }, 0x10, 1},
        {"multicast 0", [](CiSCSISession& s) { s.SetMulticastStatus(0); }, 0x00, 2},
        {"multicast 0 again", [](CiSCSISession& s) { s.SetMulticastStatus(0); }, 0x00, 2},
        {"tftp up", [](CiSCSISession& s) { s.OnTftpOnline(1); }, 0x04, 3},
        {"close", [](CiSCSISession& s) { s.Close(false); }, 0x00, 4},
    };
    for (const Step& step : steps)
    {
        SCOPED_TRACE(step.what);
        step.act(*m_Session);
        EXPECT_EQ(m_Session->m_byOnlineFlags, step.flags);
        EXPECT_EQ(Events(step.events), step.events);
    }
    m_Session->SetMulticastStatus(3);
    EXPECT_NE(m_Session->m_dwMulticastTick, 0u);
    m_Session->SetMulticastStatus(0);
    EXPECT_EQ(m_Session->m_dwMulticastTick, 0u);
}

TEST_F(SessionOnline, SlotsAreReusedAndStaleLeaversChangeNothing)
{
    auto a = Connection(), b = Connection(), c = Connection();
    ASSERT_TRUE(Attach(a));
    Online();
    ASSERT_TRUE(Attach(b));
    Online();  // already online, not firmware, with system disks: units untouched
    EXPECT_EQ(a->m_nIndex, 0u);
    EXPECT_EQ(b->m_nIndex, 1u);
    EXPECT_FALSE(m_Session->DeliSCSIConnect(0, b.get()));  // another's slot
    EXPECT_FALSE(m_Session->DeliSCSIConnect(5, b.get()));  // out of range
    EXPECT_TRUE(m_Session->DeliSCSIConnect(1, b.get()));
    EXPECT_TRUE(m_Session->m_byOnlineFlags & CiSCSISession::kOnlineIscsi);
    ASSERT_TRUE(Attach(c));
    EXPECT_EQ(c->m_nIndex, 1u);  // the emptied slot
    EXPECT_EQ(m_Log, "open0 ");

    m_Session->Close(true);
    EXPECT_TRUE(m_Session->m_iSCSIConnects.empty());
    EXPECT_FALSE(m_Session->DeliSCSIConnect(0, a.get()));
    EXPECT_EQ(m_Log, "open0 close1 ");
    EXPECT_EQ(Events(2), 2);
}

TEST_F(SessionOnline, CloseKeepsOrDropsTheClientProgram)
{
    m_Session->m_ClientCommands.push_back({4, 1, 1, "x"});
    m_Session->OnClientOnline(1);
    m_Session->Close(true);
    EXPECT_EQ(m_Session->m_byOnlineFlags, CiSCSISession::kOnlineClient);
    EXPECT_EQ(m_Session->m_ClientCommands.size(), 1u);
    m_Session->Close(false);
    EXPECT_EQ(m_Session->m_byOnlineFlags, 0);
    EXPECT_TRUE(m_Session->m_ClientCommands.empty());
}

TEST_F(SessionOnline, LoginRulesByBootModeEventBitsAndChallenge)
{
    struct Case
    {
        int mode;
        uint8_t events;
        const char* chapName;
        bool challenged;
        int personal;  // what the personal-user manager answers
        bool accepted;
        int checks;    // times the manager was asked
        uint32_t pendingSaves = 0;
    } cases[] = {
        {0, 0, "", false, 0, true, 0},
        {3, 0, "", false, 0, true, 0},
        {4, 0, "", false, 0, true, 0},
        {0, 0, "alice", true, 1, true, 1},
        {0, 0, "alice", true, 0, false, 1},
        {1, 0, "", false, 1, false, 0},
        {1, 0, "alice", true, 1, false, 0},
        {2, 0, "", false, 1, false, 0},
        {2, 0, "alice", true, 1, true, 1},
        {5, 0, "alice", true, 0, false, 1},
        {6, 0, "", false, 1, false, 0},
        // A name whose response answers no challenge of this connection.
        {2, 0, "alice", false, 1, false, 0},
        {0, 0, "alice", false, 1, false, 0},
        // A save in progress refuses everyone; 0x20 only personal users.
        {0, 0x01, "", false, 1, false, 0},
        {0, 0x20, "alice", true, 1, false, 0},
        {0, 0x20, "", false, 1, true, 0},
        // A pending save refuses everyone even with the bit cleared (the
        // client program may clear it).
        {0, 0, "", false, 1, false, 0, 1},
        {2, 0, "alice", true, 1, false, 0, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " events " << int(c.events) << " name '"
                                        << c.chapName << "' challenged " << c.challenged << " saves "
                                        << c.pendingSaves);
        auto session = std::make_shared<CiSCSISession>(m_Server);
        session->m_Param.m_nDisableBoot = c.mode;
        session->m_byEventFlags = c.events;
        session->m_nPendingSaves = c.pendingSaves;
        m_nPersonalAnswer = c.personal;
        m_nPersonalChecks = 0;
        auto connection = Connection(c.chapName, c.challenged);
        uint32_t flags = 0;
        EXPECT_EQ(session->AddiSCSIConnect(connection, L"", CMac(), 0, flags), c.accepted);
        EXPECT_EQ(session->m_iSCSIConnects.size(), c.accepted ? 1u : 0u);
        EXPECT_EQ(m_nPersonalChecks, c.checks);
    }
}

TEST_F(SessionOnline, SecondBootComparesTheUnitsOnlyWhenItShould)
{
    struct Case
    {
        const char* what;
        int firmware;
        uint8_t superUser;
        uint8_t unrestore;
        bool match;
        const char* log;
    } cases[] = {
        {"firmware, same disks", 1, 0, 0, true, "restart "},
        {"firmware, same disks, keep writes", 1, 0, 1, true, ""},
        {"firmware, other disks", 1, 0, 0, false, "close0 open1 "},
        {"firmware, save on close", 1, 3, 0, true, "close0 open1 "},
        {"firmware, super-user", 1, 1, 0, true, ""},
        {"operating system", 0, 0, 0, false, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        Online();
        m_Log.clear();
        m_Session->m_Param.m_bSuperUser = c.superUser;
        m_Session->m_Param.m_bUnrestore = c.unrestore;
        m_bUnitsMatch = c.match;
        Online(c.firmware);
        EXPECT_EQ(m_Log, c.log);
        m_Session->Close(false);
    }
    // A seen restart makes any login a new boot, and the login clears it.
    Online();
    m_Log.clear();
    m_Session->m_Param.m_bSuperUser = 0;
    m_bUnitsMatch = true;
    m_Session->m_byEventFlags = CiSCSISession::kEventRestartSeen;
    Online(0);
    EXPECT_EQ(m_Log, "restart ");
    EXPECT_EQ(m_Session->m_byEventFlags, 0);
}

TEST_F(SessionOnline, FirmwareResumingAfterADropKeepsItsUnitsAndItsBootState)
{
    Online(1);
    m_Session->m_byEventFlags = CiSCSISession::kEventBooting;
    m_Log.clear();
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->OniSCSIOnline_(1, 1, true);
    }
    EXPECT_EQ(m_Log, "");  // no restart: the writes before the silence stay
    EXPECT_EQ(m_Session->m_byEventFlags, CiSCSISession::kEventBooting);

    // A first-stage fetch since makes it a new boot after all.
    m_Session->m_byEventFlags = CiSCSISession::kEventRestartSeen;
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->OniSCSIOnline_(1, 1, true);
    }
    EXPECT_EQ(m_Log, "restart ");
}

// The resume is decided as the new connection takes its slot: the dropped
// one's retention running out right after must not make it a new boot.
TEST_F(SessionOnline, ResumeIsDecidedWhenTheSlotIsTakenNotWhenTheRetentionRanOut)
{
    auto firmware = [this] {
        auto c = Connection();
        c->m_Params[PARAM_InitiatorName].text = "iqn.2010-04.org.ipxe:pc01";
        return c;
    };
    auto dropped = firmware();
    ASSERT_TRUE(Attach(dropped));
    Online(1);
    dropped->m_bDropped = true;
    m_Log.clear();
    auto again = firmware();
    uint32_t flags = 0;
    bool resumed = false;
    ASSERT_TRUE(m_Session->AddiSCSIConnect(again, L"", CMac(), 0, flags, &resumed));
    EXPECT_TRUE(resumed);
    ASSERT_TRUE(m_Session->DeliSCSIConnect(dropped->m_nIndex, dropped.get()));  // its retention ends
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->OniSCSIOnline_(1, 1, resumed);
    }
    EXPECT_EQ(m_Log, "");  // the units and their writes stay

    // A live connection in another slot is no drop to resume.
    auto other = firmware();
    ASSERT_TRUE(m_Session->AddiSCSIConnect(other, L"", CMac(), 0, flags, &resumed));
    EXPECT_FALSE(resumed);
}

// A machine found cut off is shown offline at once, while its units and
// their writes wait out the retention for the same firmware to come back.
TEST_F(SessionOnline, AllConnectionsDroppedShowOfflineAndKeepTheUnitsForAResume)
{
    auto firmware = [this] {
        auto c = Connection();
        c->m_Params[PARAM_InitiatorName].text = "iqn.2010-04.org.ipxe:pc01";
        return c;
    };
    auto shown = [this] {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        return m_Session->IsShownOnline();
    };
    auto first = firmware(), second = firmware();
    ASSERT_TRUE(Attach(first));
    ASSERT_TRUE(Attach(second));
    Online(1);
    ASSERT_EQ(Events(1), 1);
    m_Log.clear();

    // One of two dropped: still reachable over the other.
    first->m_bDropped = true;
    m_Session->OniSCSIDropped();
    EXPECT_TRUE(shown());
    second->m_bDropped = true;
    m_Session->OniSCSIDropped();
    m_Session->OniSCSIDropped();  // a second report changes nothing
    EXPECT_FALSE(shown());
    EXPECT_TRUE(m_Session->IsOnline());  // the units are held
    EXPECT_EQ(Events(2), 2);
    EXPECT_EQ(Counted(), 0);
    EXPECT_NE(m_Session->m_tLastOffline, 0u);
    _userstatus record;
    m_Session->SetUserStatus(&record);
    EXPECT_EQ(record.m_bOnline & 1, 0);
    EXPECT_EQ(m_Log, "");

    // The firmware comes back within the retention: shown online, same units.
    auto again = firmware();
    uint32_t flags = 0;
    bool resumed = false;
    ASSERT_TRUE(m_Session->AddiSCSIConnect(again, L"", CMac(), 0, flags, &resumed));
    ASSERT_TRUE(resumed);
    {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->OniSCSIOnline_(1, 1, resumed);
    }
    EXPECT_TRUE(shown());
    EXPECT_EQ(Events(3), 3);
    EXPECT_EQ(Counted(), 1);
    // A drop report posted before the resume and run after it: the live
    // connection keeps the computer shown online.
    m_Session->OniSCSIDropped();
    EXPECT_TRUE(shown());

    // Dropped again and the retention runs out: the units close, and the
    // computer, shown offline already, is not counted off twice.
    again->m_bDropped = true;
    m_Session->OniSCSIDropped();
    EXPECT_EQ(Events(4), 4);
    for (const auto& c : {first, second, again})
        m_Session->DeliSCSIConnect(c->m_nIndex, c.get());
    EXPECT_FALSE(m_Session->IsOnline());
    EXPECT_EQ(m_Log, "close1 ");
    EXPECT_EQ(Events(5), 4);
    EXPECT_EQ(Counted(), 0);
    EXPECT_EQ(m_Session->m_byOnlineFlags, 0);

    // A report that comes after the channel went down changes nothing.
    m_Session->OniSCSIDropped();
    EXPECT_EQ(m_Session->m_byOnlineFlags, 0);
}

// The last live connection leaving without a retention (the machine said it
// shuts down, an idle close) while another waits out its own: shown offline
// at once. The same calls stand for a drop report that ran while the other
// one was closing and still held its slot.
TEST_F(SessionOnline, LastLiveConnectionLeavingUndelayedBesideADroppedOneShowsOffline)
{
    auto shown = [this] {
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        return m_Session->IsShownOnline();
    };
    auto dropped = Connection(), shutdown = Connection(), live = Connection();
    for (const auto& c : {dropped, shutdown, live})
        ASSERT_TRUE(Attach(c));
    Online();
    ASSERT_EQ(Events(1), 1);
    m_Log.clear();

    dropped->m_bDropped = true;
    m_Session->OniSCSIDropped();
    ASSERT_TRUE(m_Session->DeliSCSIConnect(shutdown->m_nIndex, shutdown.get()));
    EXPECT_TRUE(shown());  // a live one is left
    ASSERT_TRUE(m_Session->DeliSCSIConnect(live->m_nIndex, live.get()));
    EXPECT_FALSE(shown());
    EXPECT_TRUE(m_Session->IsOnline());  // the units wait out the retention
    EXPECT_EQ(Events(2), 2);
    EXPECT_EQ(Counted(), 0);
    _userstatus record;
    m_Session->SetUserStatus(&record);
    EXPECT_EQ(record.m_bOnline & 1, 0);
    EXPECT_EQ(m_Log, "");

    // The retention ends: the units close, no second offline event.
    ASSERT_TRUE(m_Session->DeliSCSIConnect(dropped->m_nIndex, dropped.get()));
    EXPECT_FALSE(m_Session->IsOnline());
    EXPECT_EQ(m_Log, "close1 ");
    EXPECT_EQ(Events(3), 2);
}

TEST_F(SessionOnline, BootingComputerReportsStateZeroAtItsNextLogin)
{
    std::atomic<int> state{-1};
    m_Server.m_ConnectManager.m_fnClientState = [&](std::shared_ptr<CMac>, int s, std::shared_ptr<CMac>) {
        state = s;
    };
    m_Session->m_byEventFlags = CiSCSISession::kEventBooting | CiSCSISession::kEventRestartSeen;
    Online();
    EXPECT_TRUE(WaitUntil([&] { return state.load() == 0; }));
    EXPECT_EQ(m_Session->m_byEventFlags, 0);
    EXPECT_EQ(m_Log, "open1 ");  // the restart seen keeps the caches
}

TEST_F(SessionOnline, OnlyProvisionalComputersTakeTheKeysOfTheirLogin)
{
    CMac mac;
    mac = std::wstring(L"00:11:22:33:44:55");
    uint32_t flags = 0;
    m_Session->m_dwClientIP = 0x0A000001;
    m_Session->m_sHostname = L"PC-001";
    {
        boost::mutex::scoped_lock registry(m_Server.m_ConnectManager.m_UserMutex);
        EXPECT_TRUE(m_Session->CheckNewIPPC(0x0A000002, L"other", mac, flags));
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(m_Session->m_dwClientIP, 0x0A000001u);

        m_Session->m_dwProvisionalTick = 5;
        EXPECT_TRUE(m_Session->CheckNewIPPC(0x0A000002, L"pc-001", mac, flags));
        EXPECT_EQ(flags, CiSCSISession::kChangedIP | CiSCSISession::kChangedMac | CiSCSISession::kConfirmed);
    }
    EXPECT_EQ(m_Session->m_dwClientIP, 0x0A000002u);
    EXPECT_EQ(m_Session->m_Param.m_dwIP, 0x0A000002u);
    EXPECT_EQ(m_Session->m_sHostname, L"PC-001");  // same name in another case
    EXPECT_EQ(m_Session->m_MacAddress, mac);
    EXPECT_FALSE(m_Session->IsProvisional());
}
