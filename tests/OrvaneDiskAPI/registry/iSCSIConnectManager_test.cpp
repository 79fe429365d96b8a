// The computer registry's tables and housekeeping on injected clocks:
// duplicate keys, the lowest free ID, provisional expiry at 600 s and the
// multicast reset at 30 s across the wrap of the millisecond count, the
// hourly and weekly online buckets, the online count and pool growth, and
// loading the computers of the settings.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// The atomic counter lets the test thread move the fake monotonic clock while the server's threads
// may read it.
std::atomic<uint32_t> g_Now{0};
uint32_t FakeNow()
{
    return g_Now.load();
}

CMac Mac(const wchar_t* text)
{
    CMac mac;
    // The text is assigned through CMac's own parser. Lookups later find a MAC given with dashes
    // that was stored with colons.
    mac = std::wstring(text);
    return mac;
}

// A local date; the weekday and day of the year filled by timegm.
std::tm Local(int year, int month, int day, int hour)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    // timegm and then gmtime_r both work in UTC, so the fields given come back unchanged whatever
    // the process's time zone, with tm_wday and tm_yday filled in.
    const std::time_t at = timegm(&t);
    gmtime_r(&at, &t);
    return t;
}

class Registry : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fake clock is installed before any session is made, so every stamp a session takes
        // is on the test's count.
        SetMonotonicSource(&FakeNow);
        g_Now = 1000;
        m_Server.GetJobPool()->StartIOThread();
        // Housekeeping reads the calendar through this hook. A test sets m_Local before each
        // OnTime call to choose the hour and day that OnTime sees.
        m_Reg.m_fnLocalTime = [this] { return m_Local; };
    }
    // A null source puts the real monotonic clock back for later tests.
    void TearDown() override { SetMonotonicSource(nullptr); }

    SessionPtr Make(uint32_t id, uint32_t ip, const wchar_t* name, const wchar_t* mac, bool provisional = false)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, Mac(mac), ip, provisional ? 1 : 0);
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        // The underscore adders are called with m_UserMutex held. Provisional computers go through
        // AddNewSession_, which is what m_nNewUsers counts.
        EXPECT_EQ(provisional ? m_Reg.AddNewSession_(s) : m_Reg.AddSession_(s), 1);
        return s;
    }
    // A missed lookup becomes ID 0, which no stored computer uses.
    uint32_t Id(const SessionPtr& s) { return s ? s->m_nID : 0; }

    CTempDir m_Dir;
    // The declaration order matters: m_Dir must exist before the server is built on its path, and
    // m_Reg refers into m_Server.
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    // The default calendar is 10:00 on 2024-01-03, so OnTime calls in SetUp and the other tests
    // land in one known hour.
    std::tm m_Local = Local(2024, 1, 3, 10);
};
}  // namespace

TEST_F(Registry, EqualKeysAreKeptAndTheFirstInsertedIsFound)
{
    Make(5, 0x0A000001, L"PC-A", L"00:11:22:33:44:55");
    Make(2, 0x0A000001, L"pc-a", L"00:11:22:33:44:55");
    Make(3, 0x0A000002, L"PC", L"");
    auto twin = std::make_shared<CiSCSISession>(m_Server);
    twin->m_nID = 5;
    // A second session with an existing ID is refused (0). Equal IPs and MACs under different IDs
    // were accepted above.
    EXPECT_EQ(m_Reg.AddSession(twin), 0);

    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    EXPECT_EQ(m_Reg.m_Sessions.size(), 3u);
    // ID 5 was inserted before ID 2, so the IP index returns the first inserted computer, not the
    // lowest ID. Name lookup ignores case (Pc-A finds PC-A).
    EXPECT_EQ(Id(m_Reg.FindByIP_(0x0A000001, 0)), 5u);
    EXPECT_EQ(Id(m_Reg.FindByName_(L"Pc-A", 0)), 5u);
    EXPECT_EQ(Id(m_Reg.FindByMac_(Mac(L"00-11-22-33-44-55"), 0)), 5u);
    EXPECT_EQ(Id(m_Reg.FindByName_(L"pc", 0)), 3u);  // a prefix is a name of its own
    EXPECT_EQ(Id(m_Reg.FindByName_(L"PC-", 0)), 0u);
    EXPECT_EQ(Id(m_Reg.FindByIP_(0x0A000003, 0)), 0u);
    // Walks go in ID order.
    std::vector<uint32_t> order;
    for (const SessionPtr& s : m_Reg.m_Sessions.get<SESSION_ID>())
        order.push_back(s->m_nID);
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 5}));
}

TEST_F(Registry, LowestFreeIDCountsProvisionalEntries)
{
    EXPECT_EQ(m_Reg.GetComputerNewID(), 1);
    Make(1, 1, L"a", L"");
    Make(2, 2, L"b", L"");
    Make(4, 4, L"d", L"", true);
    // The provisional computer 4 holds its ID too: with 1, 2 and 4 taken the answer is 3, and once
    // 3 is taken it is 5.
    EXPECT_EQ(m_Reg.GetComputerNewID(), 3);
    Make(3, 3, L"c", L"");
    EXPECT_EQ(m_Reg.GetComputerNewID(), 5);
}

TEST_F(Registry, FindWithDropRemovesOnlyProvisionalHolders)
{
    Make(1, 0x0A000001, L"stored", L"00:00:00:00:00:01");
    Make(2, 0x0A000002, L"temp", L"00:00:00:00:00:02", true);
    boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
    EXPECT_EQ(m_Reg.m_nNewUsers, 1);
    // With drop set to 1 a stored computer is only found, but a provisional one is removed and
    // null comes back, so m_nNewUsers falls from 1 to 0.
    EXPECT_EQ(Id(m_Reg.FindByIP_(0x0A000001, 1)), 1u);
    EXPECT_EQ(Id(m_Reg.FindByMac_(Mac(L"00:00:00:00:00:02"), 1)), 0u);
    EXPECT_EQ(m_Reg.m_Sessions.size(), 1u);
    EXPECT_EQ(m_Reg.m_nNewUsers, 0);
}

TEST_F(Registry, ProvisionalComputersExpireAfterSixHundredSecondsAcrossTheWrap)
{
    g_Now = 0xFFFFFF00u;  // the count wraps 256 ms later
    Make(1, 0x0A000001, L"stored", L"00:00:00:00:00:01");
    Make(2, 0x0A000002, L"temp", L"00:00:00:00:00:02", true);
    // Unsigned arithmetic wraps: 0xFFFFFF00 + 599000 is 598744, yet the elapsed time is 599000 ms,
    // just under 600 s.
    g_Now = 0xFFFFFF00u + 599000u;
    m_Reg.OnTime();
    EXPECT_EQ(m_Reg.SessionCount(), 2u);
    // 600001 ms elapsed: the provisional computer goes and the stored one stays.
    g_Now = 0xFFFFFF00u + 600001u;
    m_Reg.OnTime();
    EXPECT_EQ(m_Reg.SessionCount(), 1u);
    EXPECT_TRUE(m_Reg.GetUser(1));
    EXPECT_EQ(m_Reg.m_nNewUsers, 0);
}

TEST_F(Registry, MulticastStatesGoQuietAfterThirtySecondsWhileTheSweepRuns)
{
    bool socketOpen = false;
    m_Reg.m_fnMulticastOpen = [&] { return socketOpen; };
    SessionPtr s = Make(1, 0x0A000001, L"pc", L"00:00:00:00:00:01");
    g_Now = 0xFFFFF000u;
    s->SetMulticastStatus(2);
    g_Now = 0xFFFFF000u + 40000u;
    // 40 s have passed since the stamp, but the sweep needs a provisional computer or an open
    // multicast socket, so state 2 survives.
    m_Reg.OnTime();  // no provisional computer, no open socket: no sweep
    EXPECT_EQ(s->m_byMulticastStatus, 2);

    socketOpen = true;
    g_Now = 0xFFFFF000u + 29999u;
    s->SetMulticastStatus(1);  // a new stamp only when the state changes
    s->SetMulticastStatus(2);
    // The stamp here is 0xFFFFF000 + 29999, which is 25903 after the wrap, so the following checks
    // measure across the wrap.
    const uint32_t stamp = s->m_dwMulticastTick;
    g_Now = stamp + 29999u;
    m_Reg.OnTime();
    EXPECT_EQ(s->m_byMulticastStatus, 2);
    // Exactly 30000 ms resets the state to 0 and clears the multicast online flag, while 29999 ms
    // left it alone.
    g_Now = stamp + 30000u;
    m_Reg.OnTime();
    EXPECT_EQ(s->m_byMulticastStatus, 0);
    EXPECT_EQ(s->m_byOnlineFlags & CiSCSISession::kOnlineMulticast, 0);
}

TEST_F(Registry, HourlyAndWeeklyBucketsTurnOver)
{
    struct Tick
    {
        std::tm at;
        int online;
    } ticks[] = {
        {Local(2024, 1, 7, 9), 4},    // Sunday of ISO week 1
        {Local(2024, 1, 7, 9), 2},    // same hour: the highest stays
        {Local(2024, 1, 7, 23), 6},
        {Local(2024, 1, 8, 0), 1},    // Monday: new day and new week
        {Local(2024, 1, 11, 5), 3},   // the server was down for days
    };
    for (const Tick& t : ticks)
    {
        m_Local = t.at;
        {
            boost::mutex::scoped_lock lock(m_Reg.m_StatMutex);
            // The online count is written directly under m_StatMutex, without OnlineUser, so each
            // tick records a known number.
            m_Reg.m_nOnlineUsers = t.online;
        }
        m_Reg.OnTime();
    }
    boost::mutex::scoped_lock lock(m_Reg.m_StatMutex);
    EXPECT_EQ(m_Reg.m_nStatDay, 11u);
    // The 11th of January 2024 is in ISO week 2, and it is a Thursday, which is why index 4 of
    // this week holds 3.
    EXPECT_EQ(m_Reg.m_nStatWeek, 2u);
    EXPECT_EQ(m_Reg.m_OnlineToday[5], 3u);
    // Yesterday is the last day the server saw: Monday the 8th.
    EXPECT_EQ(m_Reg.m_OnlineYesterday[0], 1u);
    // Hour 9 held 4 on the 7th, not on the 8th. The skipped days mean that yesterday holds only
    // what the 8th saw.
    EXPECT_EQ(m_Reg.m_OnlineYesterday[9], 0u);
    // Sunday the 7th ended week 1 and sits in index 0 of last week.
    EXPECT_EQ(m_Reg.m_OnlineLastWeek[0], 6u);
    EXPECT_EQ(m_Reg.m_OnlineThisWeek[1], 1u);
    EXPECT_EQ(m_Reg.m_OnlineThisWeek[4], 3u);
}

TEST_F(Registry, IsoWeeksAcrossTheTurnOfTheYear)
{
    struct Case
    {
        std::tm at;
        uint32_t week;
    } cases[] = {
        {Local(2021, 1, 3, 12), 53},  // Sunday, still the last week of 2020
        {Local(2021, 1, 4, 12), 1},
        {Local(2024, 12, 30, 12), 1},  // Monday of the first week of 2025
        {Local(2026, 12, 31, 12), 53},
    };
    // Each case is a separate OnTime call with its own calendar. Weeks 53 and 1 show ISO weeks
    // crossing the year, by which 2024-12-30 belongs to 2025.
    for (const Case& c : cases)
    {
        m_Local = c.at;
        m_Reg.OnTime();
        boost::mutex::scoped_lock lock(m_Reg.m_StatMutex);
        EXPECT_EQ(m_Reg.m_nStatWeek, c.week) << c.at.tm_year + 1900 << "-" << c.at.tm_mon + 1 << "-" << c.at.tm_mday;
    }
}

TEST_F(Registry, OnlineAndOfflineLeaveTheCountAndGrowPoolAByAtMostOne)
{
    SessionPtr s = Make(1, 1, L"a", L"");
    int hooks = 0;
    m_Reg.m_fnOnlineUser = [&](const SessionPtr&) { ++hooks; };
    // Growth is measured from the size before the call, since SetUp already started one I/O
    // thread.
    const size_t before = m_Server.GetIOServicePool()->worksize();
    m_Reg.OnlineUser(s, 1);
    EXPECT_LE(m_Server.GetIOServicePool()->worksize(), before + 1);
    m_Reg.OnlineUser(s, 0);
    EXPECT_EQ(m_Reg.m_nOnlineUsers, 0);
    // The hook runs on both the online call and the offline call.
    EXPECT_EQ(hooks, 2);
    // At its measure pool A gains nothing.
    while (m_Server.GetIOServicePool()->worksize() < 10)
        m_Server.GetIOServicePool()->StartIOThread();
    const size_t full = m_Server.GetIOServicePool()->worksize();
    m_Reg.OnlineUser(s, 1);
    EXPECT_EQ(m_Server.GetIOServicePool()->worksize(), full + 1);  // 1 online + 10
    m_Reg.OnlineUser(s, 1);
    // Bringing the same computer online a second time grows the pool again, and going offline
    // never shrinks it.
    EXPECT_EQ(m_Server.GetIOServicePool()->worksize(), full + 2);
    m_Reg.OnlineUser(s, 0);
    EXPECT_EQ(m_Server.GetIOServicePool()->worksize(), full + 2);
}

TEST_F(Registry, LoadMakesOneSessionPerSettingsRowAndArmsTheTimer)
{
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        auto [found, table] = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
        ASSERT_TRUE(found);
        for (uint32_t id : {3u, 1u, 8u})
        {
            TreeListItemPtr row = table->NewListDataItem();
            // Column 1 holds the ID, which is the key GetSubItem looks rows up by.
            row->SetItemDataValU(1, id);
            row->SetItemData(CListDataUser::kName, L"pc" + std::to_wstring(id));
            row->SetItemData(CListDataUser::kIP, L"10.0.0." + std::to_wstring(id));
            ASSERT_TRUE(table->AddListData(row).first);
        }
    }
    int added = 0;
    m_Reg.m_fnAddUser = [&](const SessionPtr&) { ++added; };
    m_Reg.Load();
    // Load builds one session per row, whatever order the rows are in, and calls the add hook for
    // each.
    EXPECT_EQ(added, 3);
    EXPECT_TRUE(m_Reg.m_Timer.m_bArmed.load());
    {
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_EQ(m_Reg.FindByName_(L"PC8", 0)->m_dwClientIP, 0x0A000008u);
    }
    m_Reg.Stop();
    EXPECT_FALSE(m_Reg.m_Timer.m_bArmed.load());
    // Stop disarms the timer but leaves the sessions loaded; only Unload empties the table.
    EXPECT_EQ(m_Reg.SessionCount(), 3u);  // kept until unloaded
    m_Reg.Unload();
    EXPECT_EQ(m_Reg.SessionCount(), 0u);
}

TEST_F(Registry, LoadBringsARowUpToItsPersonalDiskFile)
{
    const boost::filesystem::path written = m_Dir / "pd1.vhd";
    const boost::filesystem::path same = m_Dir / "pd2.vhd";
    WriteText(written, std::string(4096, 'x'));
    WriteText(same, std::string(512, 'y'));
    boost::filesystem::last_write_time(written, 1600000000);
    // The files get fixed modification times so that the rows can be compared against known
    // numbers.
    boost::filesystem::last_write_time(same, 1500000000);
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        auto [found, table] = m_Server.m_Option.GetOptionSub(OPTSUB_Users);
        ASSERT_TRUE(found);
        const struct
        {
            uint32_t id;
            boost::filesystem::path disk;
            int64_t time;
            uint64_t size;
        } rows[] = {{1, written, 5, 0}, {2, same, 1500000000, 512}, {3, {}, 0, 0}};
        for (const auto& r : rows)
        {
            TreeListItemPtr row = table->NewListDataItem();
            row->SetItemDataValU(1, r.id);
            row->SetItemData(CListDataUser::kPersonDisk, utf82ws(r.disk.string()));
            row->SetItemDataVal(CListDataUser::kLastWriteTime, r.time);
            row->SetItemDataValU(CListDataUser::kPersonDiskFileSize, r.size);
            row->SetItemDataVal(CListDataUser::kLastModify, 77);
            ASSERT_TRUE(table->AddListData(row).first);
        }
    }
    m_Reg.Load();
    m_Reg.Stop();
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        TreeListItemPtr one = m_Server.m_Option.GetSubItem(OPTSUB_Users, 1).second;
        EXPECT_EQ(one->GetItemDataVal(CListDataUser::kLastWriteTime), 1600000000);
        EXPECT_EQ(one->GetItemDataValU(CListDataUser::kPersonDiskFileSize), 4096u);
        for (uint32_t id : {2u, 3u})
            EXPECT_EQ(m_Server.m_Option.GetSubItem(OPTSUB_Users, id).second->GetItemDataVal(CListDataUser::kLastModify),
                      77)
                << id;
    }
    // The brought-up row reached the settings file.
    COptionISCSI reread(m_Dir.path());
    // A separate reader over the same folder proves that Load saved the updated row to disk, not
    // just to memory.
    ASSERT_TRUE(reread.Load());
    boost::mutex::scoped_lock lock(reread.m_Mutex);
    auto row = reread.GetSubItem(OPTSUB_Users, 1);
    ASSERT_TRUE(row.first);
    EXPECT_EQ(row.second->GetItemDataVal(CListDataUser::kLastWriteTime), 1600000000);
}

// The DHCP and TFTP servers' hooks are set and cleared when those servers
// start and stop, while computers' logins and edits copy them.
TEST_F(Registry, NetbootHooksCanBeReplacedWhileTheyAreCalled)
{
    const SessionPtr pc = Make(1, 0x0A000001, L"PC-A", L"00:11:22:33:44:55");
    // Captures big enough that a copy from a freed function is caught.
    auto big = std::make_shared<std::array<char, 256>>();
    std::atomic<bool> stop{false};
    std::thread starter([&] {
        while (!stop)
        {
            m_Reg.SetNetbootHooks([big](std::shared_ptr<DHCP_CLIENT_INFO>) {},
                                  [big](std::shared_ptr<CMac>, int, std::shared_ptr<CMac>) {},
                                  [big](uint32_t) {});
            m_Reg.SetNetbootHooks(nullptr, nullptr, nullptr);
        }
    });
    // The three entry points must cope with the hooks being swapped or cleared at any moment.
    // Their results are ignored here because they depend on which hooks were set at the time.
    for (int i = 0; i < 50000; ++i)
    {
        m_Reg.OnChangeClientState(pc, 1, nullptr);
        m_Reg.OnDelBootMenu(pc->m_dwClientIP);
        m_Reg.OnDelDHCPCLient_(pc);
    }
    stop = true;
    starter.join();

    // The hooks set last are the ones called.
    struct Calls
    {
        std::atomic<int> dhcp{0}, state{0}, menu{0};
    };
    auto calls = std::make_shared<Calls>();
    m_Reg.SetNetbootHooks([calls](std::shared_ptr<DHCP_CLIENT_INFO>) { ++calls->dhcp; },
                          [calls](std::shared_ptr<CMac>, int state, std::shared_ptr<CMac>) { calls->state += state; },
                          [calls](uint32_t ip) { calls->menu += ip == 0x0A000001; });
    m_Reg.OnChangeClientState(pc, 3, nullptr);
    EXPECT_EQ(m_Reg.OnDelBootMenu(pc->m_dwClientIP), 1);
    EXPECT_EQ(m_Reg.OnDelDHCPCLient_(pc), 1);
    // The loop polls for up to about 10 s in case the hooks run off the calling thread. The pause
    // after it catches any extra call.
    for (int i = 0; i < 1000 && !(calls->dhcp && calls->state && calls->menu); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // and nothing more
    EXPECT_EQ(calls->dhcp.load(), 1);
    // state is summed, so 3 shows that the state argument reached the hook unchanged. The menu
    // hook counts only calls carrying the computer's IP.
    EXPECT_EQ(calls->state.load(), 3);
    EXPECT_EQ(calls->menu.load(), 1);
    m_Reg.SetNetbootHooks(nullptr, nullptr, nullptr);
    // With the hooks cleared, both calls report 0 instead of 1.
    EXPECT_EQ(m_Reg.OnDelBootMenu(pc->m_dwClientIP), 0);
    EXPECT_EQ(m_Reg.OnDelDHCPCLient_(pc), 0);
}
