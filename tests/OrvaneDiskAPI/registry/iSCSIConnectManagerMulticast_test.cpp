// The registry's multicast bookkeeping over a real sender in a network
// namespace of the test's own (its tick driven by the test): the mode's
// start and stop with their client commands, the status counts of a push,
// the 30 s fallback on an injected monotonic clock, and every client
// message with its conditions, malformed ones included.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/OrvaneDiskAPI/netboot/MulticastFixture.h"

namespace
{
std::atomic<uint32_t> g_Ms{1000};
uint32_t FakeMs()
{
    return g_Ms.load();
}

class RegistryMulticast : public MulticastFixture
{
protected:
    void SetUp() override
    {
        SetMonotonicSource(&FakeMs);
        g_Ms = 1000;
        MulticastFixture::SetUp();
        // The registry keeps the sender it finds: one whose tick the test drives.
        m_Reg.m_MulticastSender = m_Sender;
    }
    void TearDown() override
    {
        MulticastFixture::TearDown();
        // The sender's socket lives on the fixture's I/O context, which goes first.
        m_Reg.m_MulticastSender.reset();
        SetMonotonicSource(nullptr);
    }
    void AutoAdd(bool on)
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, on ? 1 : 0);
    }
    struct Counts
    {
        int result;
        uint32_t matched, others;
    };
    Counts Check(uint32_t disk, int wanted)
    {
        Counts c{};
        c.matched = c.others = 99;
        c.result = m_Reg.CheckMulticastStatus(disk, wanted, c.matched, c.others);
        return c;
    }

    static constexpr uint32_t kIpB = (10u << 24) | (77u << 16) | 2u;
};
}  // namespace

TEST_F(RegistryMulticast, StatusCodesOfClientCommands)
{
    const std::pair<int, int> table[] = {{114, 3}, {124, 5}, {127, 2}, {128, 4}, {108, 0}, {116, 0}, {0, 0}, {-1, 0}};
    for (const auto& [command, state] : table)
        EXPECT_EQ(CiSCSIConnectManager::MultiCmdToStatus(command), state) << command;
}

TEST_F(RegistryMulticast, ModeStartsOnceTellsTheComputersOfItsDiskAndStops)
{
    _multicaststatus status;
    m_Reg.m_MulticastSender.reset();
    EXPECT_EQ(m_Reg.QueryMulticast(&status), 0);  // before the first start
    m_Reg.m_MulticastSender = m_Sender;
    status.m_dwSize = 47;
    EXPECT_EQ(m_Reg.QueryMulticast(&status), 0);
    EXPECT_EQ(m_Reg.QueryMulticast(nullptr), 0);
    EXPECT_EQ(m_Reg.StopMulticast(), 0);  // off

    SessionPtr a = Computer(1, 0x0A4D0010, L"02:00:00:00:00:10");
    SessionPtr b = Computer(2, 0x0A4D0011, L"02:00:00:00:00:11");
    SessionPtr other = Computer(3, 0x0A4D0012, L"02:00:00:00:00:12", L"8");
    ClientOnline(a);
    ClientOnline(other);
    a->SetMulticastStatus(2);

    // A disk that no online computer boots: the socket opens, nobody is told.
    ASSERT_EQ(m_Reg.StartMulticast(9, CNetnsPair::kHostA), 1);
    EXPECT_TRUE(TakeCommands().empty());
    EXPECT_EQ(StateOf(a), 0);
    EXPECT_EQ(m_Sender->GetPushDiskID(), 9u);
    EXPECT_EQ(m_Reg.StartMulticast(7, CNetnsPair::kHostA), 0);  // already on
    EXPECT_TRUE(m_Reg.m_fnMulticastOpen && m_Reg.m_fnMulticastOpen());
    status = _multicaststatus();
    EXPECT_EQ(m_Reg.QueryMulticast(&status), 1);
    EXPECT_EQ(status.m_wStage, 0);

    a->SetMulticastStatus(1);
    b->SetMulticastStatus(1);
    EXPECT_EQ(m_Reg.StopMulticast(), 1);
    // Only a, online with a state, is told to stop; every state is 0.
    EXPECT_EQ(TakeCommands(), (std::vector<Command>{{1, 13, 0}}));
    EXPECT_EQ(StateOf(a), 0);
    EXPECT_EQ(StateOf(b), 0);
    EXPECT_FALSE(m_Reg.m_fnMulticastOpen());
    EXPECT_EQ(m_Reg.StopMulticast(), 0);

    // Started again for disk 7: the online computer of disk 7 gets 12 (0).
    ASSERT_EQ(m_Reg.StartMulticast(7, CNetnsPair::kHostA), 1);
    EXPECT_EQ(TakeCommands(), (std::vector<Command>{{1, 12, 0}}));
    EXPECT_EQ(m_Reg.MulticastDisk(7, 0, 0, 0, ""), 0);  // not in the disk manager
    EXPECT_EQ(m_Reg.CancelMulticastDisk(7), 0);
}

TEST_F(RegistryMulticast, StatusCountsAndTheThirtySecondFallback)
{
    SessionPtr a = Computer(1, 0x0A4D0010, L"02:00:00:00:00:10");
    SessionPtr b = Computer(2, 0x0A4D0011, L"02:00:00:00:00:11");
    SessionPtr c = Computer(3, kIpB, L"02:00:00:00:00:12");
    SessionPtr offline = Computer(4, 0x0A4D0013, L"02:00:00:00:00:13");
    SessionPtr waiting = Computer(5, 0x0A4D0014, L"02:00:00:00:00:14", L"8;7");
    Computer(6, 0x0A4D0015, L"02:00:00:00:00:15", L"8");
    ClientOnline(waiting);
    ASSERT_EQ(m_Reg.StartMulticast(7, CNetnsPair::kHostA), 1);
    TakeCommands();
    auto disk = MakeDisk(false);
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));

    a->SetMulticastStatus(3);
    b->SetMulticastStatus(3);
    c->SetMulticastStatus(1);
    // The online computer that has not joined is asked again each time.
    Counts got = Check(7, 3);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.matched, 2u);
    EXPECT_EQ(got.others, 2u);
    EXPECT_EQ(TakeCommands(), (std::vector<Command>{{5, 12, 1}}));
    got = Check(7, 6);
    EXPECT_EQ(got.matched, 3u);
    EXPECT_EQ(got.others, 1u);
    EXPECT_EQ(TakeCommands(), (std::vector<Command>{{5, 12, 1}}));
    waiting->SetMulticastStatus(3);
    got = Check(7, 3);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(got.others, 1u);

    // The third reports ready (114 from its address).
    EXPECT_EQ(m_Sender->ToRegistry(114, 7, 1), 1);
    got = Check(7, 3);
    EXPECT_EQ(got.result, 1);
    EXPECT_EQ(got.matched, 4u);
    EXPECT_EQ(got.others, 0u);
    // Disk 0 counts every computer; none of another disk's are counted here.
    EXPECT_EQ(Check(0, 6).matched, 4u);
    EXPECT_EQ(Check(9, 6).result, 0);
    EXPECT_EQ(Check(9, 6).matched, 0u);

    // Silent for more than 30 s: back to 0 at the housekeeping tick, then
    // asked to start again at the next check.
    ClientOnline(c);
    g_Ms += 29999;
    m_Reg.OnTime();
    EXPECT_EQ(StateOf(c), 3);
    g_Ms += 1;
    m_Reg.OnTime();
    EXPECT_EQ(StateOf(c), 0);
    TakeCommands();
    got = Check(7, 3);
    EXPECT_EQ(got.result, 0);
    EXPECT_EQ(TakeCommands(), (std::vector<Command>{{3, 12, 1}, {5, 12, 1}}));
}

TEST_F(RegistryMulticast, ClientMessagesAndTheirConditions)
{
    SessionPtr pc = Computer(1, kIpB, L"02:00:00:00:00:42");
    ASSERT_EQ(m_Reg.StartMulticast(7, CNetnsPair::kHostA), 1);
    auto disk = MakeDisk(false);
    const std::string xml = "<Item STRING2=\"02:00:00:00:00:42\" STRING3=\"MCPC\"/>";

    // Registration: found by MAC, joined and answered.
    EXPECT_EQ(m_Sender->ToRegistry(108, 7, 6, xml), 0);  // parameter 2 above 5
    EXPECT_EQ(StateOf(pc), 0);
    EXPECT_EQ(m_Sender->ToRegistry(108, 7, 1, "<Item"), 0);  // unreadable
    EXPECT_EQ(m_Sender->ToRegistry(108, 7, 1, ""), 0);
    EXPECT_EQ(m_Sender->ToRegistry(108, 7, 1, xml), 1);
    EXPECT_EQ(StateOf(pc), 1);

    // Reports need a running push of that disk and a parameter 2.
    EXPECT_EQ(m_Sender->ToRegistry(114, 7, 1), 0);
    ASSERT_TRUE(m_Sender->MulticastDisk(disk, 0, ""));
    const struct
    {
        uint16_t command;
        uint64_t p1, p2;
        const char* from;
        int result;
        uint8_t state;
    } cases[] = {
        {127, 8, 1, CNetnsPair::kAddressB, 0, 1},  // another disk
        {127, 7, 0, CNetnsPair::kAddressB, 0, 1},  // parameter 2 is 0
        {127, 7, 1, "10.77.0.99", 0, 1},           // no computer there
        {127, 7, 1, CNetnsPair::kAddressB, 1, 2},
        {114, 7, 1, CNetnsPair::kAddressB, 1, 3},
        {128, 7, 1, CNetnsPair::kAddressB, 1, 4},
        {124, 7, 1, CNetnsPair::kAddressB, 1, 5},  // answered 125
        {116, 0, 0, CNetnsPair::kAddressB, 0, 5},
        {116, 0, 1, CNetnsPair::kAddressB, 1, 1},
        {112, 0, 1, "10.77.0.99", 0, 1},
        {999, 7, 1, CNetnsPair::kAddressB, 0, 1},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(m_Sender->ToRegistry(c.command, c.p1, c.p2, std::string(), c.from), c.result) << c.command;
        EXPECT_EQ(StateOf(pc), c.state) << c.command;
    }

    // The keep-alive and the disk-list request stamp the computer's time.
    g_Ms += 20000;
    EXPECT_EQ(m_Sender->ToRegistry(112, 0, 1), 0);  // parameter 1 is 0
    EXPECT_EQ(m_Sender->ToRegistry(112, 1, 0), 1);
    g_Ms += 20000;
    m_Reg.OnTime();
    EXPECT_EQ(StateOf(pc), 1);
    // 6 without a disk-list source answers 78 with all 0 (a send: 1).
    EXPECT_EQ(m_Sender->ToRegistry(6, 0, 0), 1);
    EXPECT_EQ(m_Sender->ToRegistry(6, 0, 0, std::string(), "10.77.0.99"), 0);
    m_Reg.m_fnClientDiskList = [](const SessionPtr& s, uint64_t, CMarkup& out) {
        return out.SetDoc(L"<Disks Count=\"1\"/>");
    };
    EXPECT_EQ(m_Sender->ToRegistry(6, 1, 0), 1);
}

TEST_F(RegistryMulticast, RegistrationOfAnUnknownMachineFollowsAutoAdd)
{
    ASSERT_EQ(m_Reg.StartMulticast(7, CNetnsPair::kHostA), 1);
    const std::string xml = "<Item STRING2=\"02:00:00:00:00:77\" STRING3=\"NEWPC\"/>";
    AutoAdd(false);
    EXPECT_EQ(m_Sender->ToRegistry(108, 3, 1, xml), 0);
    EXPECT_EQ(m_Reg.SessionCount(), 0u);
    AutoAdd(true);
    EXPECT_EQ(m_Sender->ToRegistry(108, 3, 1, xml), 1);
    ASSERT_EQ(m_Reg.SessionCount(), 1u);
    SessionPtr added = m_Reg.GetUser(1);
    ASSERT_TRUE(added);
    EXPECT_EQ(added->m_dwClientIP, kIpB);
    EXPECT_EQ(added->m_sHostname, L"NEWPC");
    EXPECT_FALSE(added->IsProvisional());
    EXPECT_EQ(StateOf(added), 1);
}
