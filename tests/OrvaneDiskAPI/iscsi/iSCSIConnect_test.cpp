// One iSCSI connection against a byte-level initiator on loopback: the login
// stages, sequence numbers and the command window, text and NOP, the
// keep-alive on a fake clock, read retries, the delayed close, writes
// landing at their disk offsets, the refused Data-Outs, task management and
// logout. The connection runs on the server core's pools.
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSITestPeer.h"

using namespace iscsi_test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace
{
// Fake clock in milliseconds. SetUp makes the connection read it, so tests reach the 5 s and 25 s
// keep-alive thresholds by adding to it instead of sleeping. It is atomic because the server's IO
// threads read it while the test thread writes it.
std::atomic<uint32_t> g_Now{1000};
uint32_t FakeNow()
{
    return g_Now.load();
}

// Polls `pred` every millisecond against the real steady clock, not the fake one, and returns
// false once `limit` passes. It is used for effects that land on the server's threads after a
// socket event, such as pool removal or a session slot being freed.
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

// The initiator's keys for the two discovery login stages. The 65536 here is the initiator's own
// receive limit: the target keeps it as a parameter but answers with its own 262144, as the first
// test checks.
const std::string kDiscoveryKeys =
    KeyData({"InitiatorName=iqn.2008-11.org.linux-iscsi:pc07", "SessionType=Discovery", "AuthMethod=None"});
const std::string kOperationalKeys = KeyData({"HeaderDigest=None", "DataDigest=None", "DefaultTime2Wait=2",
                                              "DefaultTime2Retain=0", "MaxRecvDataSegmentLength=65536"});

// Each test gets a fresh temp directory, a server logging into it, a 16 MiB sector pool, running
// IO and job threads, and a loopback acceptor on a port the system picks.
class ConnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The clock source is installed and reset before any connection exists, so every activity
        // stamp comes from `g_Now`. The reset to 1000 matters because `g_Now` is shared by all
        // tests in the process.
        SetMonotonicSource(&FakeNow);
        g_Now = 1000;
        // The log must be running because several tests count lines in the folder's text through
        // LogCount.
        ASSERT_TRUE(m_Server.m_Log.StartLog(m_Dir.path(), L"iscsi"));
        m_Server.GetSectorPool()->Load(16ull << 20);
        m_Server.GetIOServicePool()->StartIOThread();
        m_Server.GetJobPool()->StartIOThread();
        m_Acceptor.open(tcp::v4());
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Acceptor.listen();
    }
    void TearDown() override
    {
        // Closing here lets the server threads drop the connection before the fixture's members
        // are destroyed. Passing nullptr gives the real clock back.
        if (m_Conn)
            m_Conn->Close();
        SetMonotonicSource(nullptr);
    }

    // An accepted connection, entered in the pool of connections not logged in and started.
    void Start(CiSCSIConnect::SocketOptionSetter setter = ::setsockopt)
    {
        // The setter is installed before the pool starts the connection, so every socket option
        // the connection applies afterwards goes through it.
        m_Conn = std::make_shared<CiSCSIConnect>(m_Server);
        m_Conn->m_fnSetSocketOption = setter;
        // The peer connects first. The listen backlog completes the handshake, so the blocking
        // accept on `m_AcceptIo` returns at once.
        ASSERT_TRUE(m_Peer.Connect(m_Acceptor.local_endpoint().port()));
        m_Acceptor.accept(m_Conn->socket());
        ASSERT_TRUE(m_Server.m_ConnectManager.m_UnloginIscsi.start(m_Conn));
    }

    // A discovery login to the full feature phase; its last response.
    Pdu LoginDiscovery()
    {
        // Security stage (0) to operational (1), then operational to full feature (3). The window
        // starts at the CmdSN given here, 5, which comes back as ExpCmdSN.
        EXPECT_TRUE(m_Peer.Send(Login(true, 0, 1, 5, 0, kDiscoveryKeys)));
        std::optional<Pdu> first = m_Peer.Read();
        EXPECT_TRUE(first);
        EXPECT_TRUE(m_Peer.Send(Login(true, 1, 3, 5, 1, kOperationalKeys)));
        std::optional<Pdu> second = m_Peer.Read();
        EXPECT_TRUE(second);
        // The answer can arrive before its handler has stamped the activity
        // time; the connection's lock is held until it has.
        boost::mutex::scoped_lock settled(m_Conn->m_Mutex);
        // `value_or` returns an empty PDU when a read failed. The EXPECTs above have already
        // recorded that failure, so nothing throws.
        return second.value_or(Pdu{});
    }

    // Bound to a computer's session whose units answer as real units do.
    void BindUnits()
    {
        // The units are attached before BindSession, so SCSI commands on this connection reach
        // CAnsweringUnits, which records each write for `Seen()`.
        m_Session->m_pLunManager = m_Units;
        BindSession(*m_Conn, m_Conn, m_Session);
    }

    // Runs `f` under the connection's mutex so fields the IO thread writes are read without a
    // race. `f`'s result is returned, which is why lambdas used only for their EXPECTs return 0.
    template <class F>
    auto Locked(F f)
    {
        boost::mutex::scoped_lock lock(m_Conn->m_Mutex);
        return f(*m_Conn);
    }
    bool Tick()
    {
        // OnTime returns false when the keep-alive decides to close the connection, and true
        // otherwise.
        return Locked([](CiSCSIConnect& c) { return c.OnTime(); });
    }
    bool SlotHeld()
    {
        // True while slot 0 of the session still holds this connection. The delayed-close test
        // waits for it to turn false.
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        return !m_Session->m_iSCSIConnects.empty() && m_Session->m_iSCSIConnects[0] == m_Conn;
    }

    // Counts occurrences across all log text in the temp directory. The count is cumulative for
    // the whole test, so loops compare against running totals.
    int LogCount(const std::string& text) { return CountOf(ReadFolderText(m_Dir.path()), text); }

    // Whether the next PDU answers `itt` (and not some earlier request).
    void ExpectNextAnswers(uint32_t itt, uint8_t opcode)
    {
        // Field 16 is the initiator task tag. Checking the very next PDU means an answer still
        // owed to an earlier request fails the check.
        std::optional<Pdu> next = m_Peer.Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->Opcode(), opcode);
        EXPECT_EQ(next->Field(16), itt);
    }

    // Declaration order matters: `m_Server` takes `m_Dir`'s path and `m_Acceptor` takes
    // `m_AcceptIo`, so those must be built first. Destruction runs in reverse.
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    boost::asio::io_context m_AcceptIo;
    tcp::acceptor m_Acceptor{m_AcceptIo};
    CRawInitiator m_Peer;
    std::shared_ptr<CiSCSIConnect> m_Conn;
    // Tests that loop over cases replace this with a fresh session per case, so a slot left over
    // from an earlier case cannot hide a result.
    std::shared_ptr<CiSCSISession> m_Session = std::make_shared<CiSCSISession>(m_Server);
    std::shared_ptr<CAnsweringUnits> m_Units = std::make_shared<CAnsweringUnits>();
};

TEST_F(ConnectTest, DiscoveryLoginWalksTheStagesWithTheFirstRequestsNumbers)
{
    Start();
    EXPECT_EQ(m_Conn->m_nStage, PARAM_STAGE_SECURITY);
    ASSERT_TRUE(m_Peer.Send(Login(true, 0, 1, 5, 0, kDiscoveryKeys)));
    std::optional<Pdu> first = m_Peer.Read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Opcode(), 0x23);
    EXPECT_EQ(first->h[1], 0x81);  // T, CSG 0, NSG 1
    EXPECT_EQ(first->Field(24), 0u);
    EXPECT_EQ(first->Field(28), 5u);
    // MaxCmdSN 104 = ExpCmdSN 5 + 99, a window of 100 commands.
    EXPECT_EQ(first->Field(32), 104u);
    EXPECT_EQ(Get16(first->h.data() + 14), 0);  // no TSIH before the full feature phase
    // Bytes 8 to 13 of the answer must equal this fixed six-byte value.
    EXPECT_EQ(std::memcmp(first->h.data() + 8, "\x80\x12\x34\x56\x00\x01", 6), 0);
    EXPECT_EQ(first->Keys(), std::vector<std::string>{"AuthMethod=None"});
    // The stage read under the lock is still SECURITY after a granted transit to stage 1. Only the
    // second login moves it, straight to FULL_FEATURE.
    EXPECT_EQ(Locked([](CiSCSIConnect& c) { return c.m_nStage; }), PARAM_STAGE_SECURITY);

    ASSERT_TRUE(m_Peer.Send(Login(true, 1, 3, 5, 1, kOperationalKeys)));
    std::optional<Pdu> second = m_Peer.Read();
    ASSERT_TRUE(second);
    // 0x87 = transit bit 0x80 | CSG 1 shifted left by 2 (0x04) | NSG 3.
    EXPECT_EQ(second->h[1], 0x87);  // T, CSG 1, NSG 3
    EXPECT_EQ(second->Field(24), 1u);
    EXPECT_EQ(second->Field(28), 5u);
    EXPECT_EQ(Get16(second->h.data() + 14), 1);  // the first TSIH handed out
    EXPECT_EQ(second->Keys(),
              (std::vector<std::string>{"HeaderDigest=None", "DataDigest=None", "DefaultTime2Wait=2",
                                        "DefaultTime2Retain=0", "MaxRecvDataSegmentLength=262144"}));
    Locked([](CiSCSIConnect& c) {
        EXPECT_EQ(c.m_nStage, PARAM_STAGE_FULL_FEATURE);
        EXPECT_EQ(c.m_nCID, 7);
        // The connection stores the initiator's 65536 while its answer above advertises 262144, so
        // the two directions have separate limits.
        EXPECT_EQ(c.m_Params[PARAM_MaxRecvDataSegmentLength].value, 65536u);
        return 0;
    });
}

TEST_F(ConnectTest, RefusedLoginsGetNoAnswerAndLeaveThePool)
{
    struct Case
    {
        const char* what;
        Pdu login;
    };
    Pdu notImmediate = Login(true, 0, 1, 1, 0, kDiscoveryKeys);
    // 0x03 keeps the login opcode but drops the immediate bit 0x40.
    notImmediate.h[0] = 0x03;
    Pdu csg2 = Login(true, 2, 3, 1, 0, {});
    Pdu csg3 = Login(false, 3, 0, 1, 0, {});
    const Case cases[] = {{"not immediate", notImmediate}, {"CSG 2", csg2}, {"CSG 3", csg3}};
    for (const Case& c : cases)
    {
        Start();
        ASSERT_TRUE(m_Peer.Send(c.login));
        // No answer is expected, only the close. The stage read afterwards proves nothing was
        // accepted.
        EXPECT_TRUE(m_Peer.WaitClosed()) << c.what;
        EXPECT_EQ(Locked([](CiSCSIConnect& conn) { return conn.m_nStage; }), PARAM_STAGE_SECURITY) << c.what;
        auto& pool = m_Server.m_ConnectManager.m_UnloginIscsi;
        // The pool entry is removed on a server thread after the close, so it is polled rather
        // than checked once.
        EXPECT_TRUE(WaitUntil([&] {
            boost::mutex::scoped_lock lock(pool.m_mutex);
            return pool.m_mapConnects.empty();
        })) << c.what;
        m_Peer.Close();
    }
    // One line per refused case, all with result 0 for opcode 3.
    EXPECT_EQ(LogCount("HandlePDU error result:0, Opcode:3"), 3);
}

TEST_F(ConnectTest, NormalLoginWithoutAComputerIsNotAnswered)
{
    // No computer matches and none may be added.
    {
        // The option is changed under its own mutex, the lock the test takes for any access to
        // `m_pOption`.
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        m_Server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, 0);
    }
    Start();
    const std::string keys =
        KeyData({"InitiatorName=iqn.2008-11.org.linux-iscsi:pc07", "SessionType=Normal",
                 "TargetName=iqn.2005-02.com.orvanedisk.iscsi:00", "AuthMethod=None"});
    ASSERT_TRUE(m_Peer.Send(Login(true, 0, 1, 1, 0, keys)));
    std::optional<Pdu> first = m_Peer.Read();
    ASSERT_TRUE(first);
    // For a normal session the target adds TargetPortalGroupTag=1 ahead of AuthMethod. The
    // discovery answer in the first test carries only AuthMethod.
    EXPECT_EQ(first->Keys(), (std::vector<std::string>{"TargetPortalGroupTag=1", "AuthMethod=None"}));
    ASSERT_TRUE(m_Peer.Send(Login(true, 1, 3, 1, 1, {})));
    // The second stage finds no computer, so the connection is closed without any answer.
    EXPECT_TRUE(m_Peer.WaitClosed());
    // Logged just after the socket closed.
    EXPECT_TRUE(WaitUntil([&] { return LogCount("CloseFromSelf_ DelUnloginIscsiConnect") == 1; }));
}

TEST_F(ConnectTest, ChapKeepsANormalLoginInTheSecurityStageUntilTheResponseIsIn)
{
    Start();
    const std::string keys = KeyData({"InitiatorName=iqn.x:pc07", "SessionType=Normal", "AuthMethod=CHAP,None"});
    ASSERT_TRUE(m_Peer.Send(Login(true, 0, 1, 1, 0, keys)));
    std::optional<Pdu> offer = m_Peer.Read();
    ASSERT_TRUE(offer);
    // CHAP was chosen, so the target clears transit and keeps NSG 0 even though NSG 1 was asked
    // for.
    EXPECT_EQ(offer->h[1], 0x00);  // transit cleared, NSG 0
    EXPECT_EQ(offer->Keys(), (std::vector<std::string>{"TargetPortalGroupTag=1", "AuthMethod=CHAP"}));

    // Asking for the full feature phase from here is not granted either.
    ASSERT_TRUE(m_Peer.Send(Login(true, 0, 3, 1, 1, KeyData({"CHAP_A=5"}))));
    std::optional<Pdu> challenge = m_Peer.Read();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(challenge->h[1], 0x00);
    // The TSIH stays 0 because no session exists yet.
    EXPECT_EQ(Get16(challenge->h.data() + 14), 0);
    const std::vector<std::string> chap = challenge->Keys();
    ASSERT_EQ(chap.size(), 3u);
    EXPECT_EQ(chap[0], "CHAP_A=5");
    EXPECT_EQ(Locked([](CiSCSIConnect& c) { return c.m_nStage; }), PARAM_STAGE_SECURITY);

    ASSERT_TRUE(m_Peer.Send(Login(true, 0, 1, 1, 2, KeyData({"CHAP_N=alice", "CHAP_R=0x00112233445566778899aabbccddeeff"}))));
    std::optional<Pdu> accepted = m_Peer.Read();
    ASSERT_TRUE(accepted);
    // With a response in, transit is granted to stage 1 (0x81). The connection keeps the name the
    // peer sent and the challenge it issued.
    EXPECT_EQ(accepted->h[1], 0x81);
    Locked([&](CiSCSIConnect& c) {
        EXPECT_EQ(c.m_Params[PARAM_CHAP_N].text, "alice");
        EXPECT_EQ("CHAP_C=" + c.m_Params[PARAM_CHAP_C].text, chap[2]);
        return 0;
    });
}

TEST_F(ConnectTest, TextAndNopAfterLoginCarryTheWindow)
{
    Start();
    LoginDiscovery();
    // A non-immediate request moves the window by one.
    ASSERT_TRUE(m_Peer.Send(Text(false, 5, 0x21, KeyData({"SendTargets=All"}))));
    std::optional<Pdu> targets = m_Peer.Read();
    ASSERT_TRUE(targets);
    EXPECT_EQ(targets->Opcode(), 0x24);
    EXPECT_EQ(targets->Field(16), 0x21u);
    // StatSN 2 follows the two login answers, 0 and 1. ExpCmdSN moves from 5 to 6 and MaxCmdSN
    // from 104 to 105.
    EXPECT_EQ(targets->Field(24), 2u);
    EXPECT_EQ(targets->Field(28), 6u);
    EXPECT_EQ(targets->Field(32), 105u);
    // The address is the loopback address plus the acceptor's actual port and ",1", the portal
    // group tag.
    const std::string address = "127.0.0.1:" + std::to_string(m_Acceptor.local_endpoint().port()) + ",1";
    EXPECT_EQ(targets->Keys(), (std::vector<std::string>{"TargetName=iqn.2005-02.com.orvanedisk.iscsi:00",
                                                         "TargetAddress=" + address}));
    // A ping that wants no answer still counts as activity.
    g_Now += 4000;
    ASSERT_TRUE(m_Peer.Send(NopOut(true, 6, 0xffffffff)));
    // An immediate ping leaves the window and echoes its data.
    ASSERT_TRUE(m_Peer.Send(NopOut(true, 6, 0x22, "hello")));
    std::optional<Pdu> pong = m_Peer.Read();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Opcode(), 0x20);
    EXPECT_EQ(pong->Field(16), 0x22u);
    // The NOP-In answering a ping carries 0xffffffff as its target transfer tag.
    EXPECT_EQ(pong->Field(20), 0xffffffffu);
    EXPECT_EQ(pong->data, "hello");
    // StatSN advances to 3, but ExpCmdSN 6 and MaxCmdSN 105 are unchanged because an immediate
    // ping does not take a window slot.
    EXPECT_EQ(pong->Field(24), 3u);
    EXPECT_EQ(pong->Field(28), 6u);
    EXPECT_EQ(pong->Field(32), 105u);
    EXPECT_EQ(m_Conn->LastActive(), g_Now.load());
}

TEST_F(ConnectTest, CommandsOutsideTheWindowAreDroppedUnanswered)
{
    Start();
    LoginDiscovery();  // window 5..104
    struct Case
    {
        const char* what;
        bool immediate;
        uint32_t cmdSN;
        bool answered;
        uint32_t expAfter;
    };
    // Traced on window 5..104. CmdSN 105 and 4 are dropped. Immediate 999 is answered and leaves
    // ExpCmdSN at 5. CmdSN 7 is accepted and moves ExpCmdSN to 8. After that 5 is too low. 107
    // fits window 8..107 and moves it to 108.
    const Case cases[] = {
        {"too high", false, 105, false, 5}, {"too low", false, 4, false, 5},
        {"immediate", true, 999, true, 5},  {"gap inside", false, 7, true, 8},
        {"now too low", false, 5, false, 8}, {"last of the window", false, 107, true, 108},
    };
    uint32_t itt = 0x100;
    for (const Case& c : cases)
    {
        ASSERT_TRUE(m_Peer.Send(NopOut(c.immediate, c.cmdSN, itt)));
        // An immediate ping behind it shows whether it was answered.
        ASSERT_TRUE(m_Peer.Send(NopOut(true, 0, itt + 1)));
        std::optional<Pdu> next = m_Peer.Read();
        ASSERT_TRUE(next) << c.what;
        EXPECT_EQ(next->Field(16), c.answered ? itt : itt + 1) << c.what;
        // When the case's ping was answered, the probe's answer follows and is the one whose
        // window fields are compared.
        if (c.answered)
        {
            next = m_Peer.Read();
            ASSERT_TRUE(next);
        }
        EXPECT_EQ(next->Field(28), c.expAfter) << c.what;
        EXPECT_EQ(next->Field(32), c.expAfter + 99) << c.what;
        itt += 2;
    }
    // Three log lines, one for each dropped case: too high, too low and now too low.
    EXPECT_EQ(LogCount("CmdSN outside the command window"), 3);
}

TEST_F(ConnectTest, ACommandBeforeLoginOutsideTheEmptyWindowClosesAtOnce)
{
    // Before login the window is empty, so any non-immediate command falls outside it, and the
    // connection closes without waiting for a keep-alive.
    const std::pair<const char*, Pdu> cases[] = {
        {"READ(10)", Read10(5, 1, 0, 512)},
        {"NOP-Out", NopOut(false, 9, 2)},
    };
    for (const auto& [what, pdu] : cases)
    {
        Start();
        ASSERT_TRUE(m_Peer.Send(pdu));
        EXPECT_TRUE(m_Peer.WaitClosed(1000)) << what;
        m_Peer.Close();
    }
    EXPECT_EQ(LogCount("command before login"), 2);
}

TEST_F(ConnectTest, KeepAlivePingsFromFiveSecondsAndClosesAfterTwentyFiveOnlyAPeerThatAnswersThem)
{
    Start();
    // A login has as long as a session may stay silent, and gets no pings.
    g_Now += 25000;
    EXPECT_TRUE(Tick());
    ASSERT_TRUE(m_Peer.Send(NopOut(true, 0, 0x31)));
    ExpectNextAnswers(0x31, 0x20);

    LoginDiscovery();
    const uint32_t since = m_Conn->LastActive();
    const uint32_t statSN = Locked([](CiSCSIConnect& c) { return c.m_nStatSN; });
    // Ticks at 5000 and 5001 ms of silence, either side of the five-second threshold. Both keep
    // the connection open.
    g_Now = since + 5000;
    EXPECT_TRUE(Tick());
    g_Now = since + 5001;
    EXPECT_TRUE(Tick());
    std::optional<Pdu> ping = m_Peer.Read();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->Opcode(), 0x20);
    // The keep-alive ping carries no initiator task tag (0xffffffff) and target transfer tag 1.
    EXPECT_EQ(ping->Field(16), 0xffffffffu);
    EXPECT_EQ(ping->Field(20), 1u);
    // The ping shows the next StatSN but does not consume it: the stored `m_nStatSN` is unchanged.
    EXPECT_EQ(ping->Field(24), statSN + 1);
    EXPECT_EQ(Locked([](CiSCSIConnect& c) { return c.m_nStatSN; }), statSN);

    // A peer that never answers a ping (iPXE at a boot menu) stays: its
    // death is the TCP keep-alive's to find.
    for (uint32_t after : {25001u, 120000u})
    {
        g_Now = since + after;
        EXPECT_TRUE(Tick()) << after;
        ASSERT_TRUE(m_Peer.Read()) << after;  // pinged all the same
    }
    EXPECT_FALSE(m_Peer.WaitClosed(100));
    EXPECT_EQ(LogCount("OnTime out"), 0);

    // Once it has answered one, 25 s of silence close it.
    Pdu answer = NopOut(true, 0, 0xffffffff);
    // The answer echoes the ping's target transfer tag, which marks the peer as one that answers
    // pings.
    answer.Set32(20, ping->Field(20));
    ASSERT_TRUE(m_Peer.Send(answer));
    // The answer is stamped on the IO thread at the current fake time, since + 120000, so the test
    // waits for that stamp.
    ASSERT_TRUE(WaitUntil([&] { return m_Conn->LastActive() >= since + 120000; }));
    const uint32_t answered = m_Conn->LastActive();
    // Exactly 25000 ms keeps the connection and pings it again; 25001 ms closes it, and OnTime
    // returns false.
    g_Now = answered + 25000;
    EXPECT_TRUE(Tick());
    ASSERT_TRUE(m_Peer.Read());
    g_Now = answered + 25001;
    EXPECT_FALSE(Tick());
    EXPECT_TRUE(m_Peer.WaitClosed());
    EXPECT_EQ(LogCount("OnTime out"), 1);
}

// Without the TCP keep-alive or the user time-out nothing would find a
// machine cut off: such a connection keeps the idle close, and says why.
TEST_F(ConnectTest, AConnectionWhoseTcpWatchCannotBeSetKeepsTheIdleClose)
{
    // `failing` packs level × 1000 + option name. It is static so the lambda can use it without a
    // capture.
    static int failing = 0;
    auto failOne = [](int fd, int level, int name, const void* value, socklen_t size) -> int {
        if (level == failing / 1000 && name == failing % 1000)
        {
            errno = ENOPROTOOPT;
            return -1;
        }
        return ::setsockopt(fd, level, name, value, size);
    };
    struct Case
    {
        const char* what;
        int option;
        bool idleClose;
    } cases[] = {
        {"SO_KEEPALIVE", SOL_SOCKET * 1000 + SO_KEEPALIVE, true},
        {"TCP_USER_TIMEOUT", IPPROTO_TCP * 1000 + TCP_USER_TIMEOUT, true},
        {"TCP_KEEPCNT", IPPROTO_TCP * 1000 + TCP_KEEPCNT, false},  // the kernel's count still ends it
    };
    int closes = 0;
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        failing = c.option;
        Start(failOne);
        LoginDiscovery();
        EXPECT_EQ(LogCount(std::string("socket option ") + c.what + " not set, errno:" +
                           std::to_string(ENOPROTOOPT)),
                  1);
        // 25001 ms of silence with no ping ever answered. Only the cases whose TCP watch could not
        // be set close on it.
        g_Now = m_Conn->LastActive() + 25001;  // silent, no NOP-In ever answered
        EXPECT_EQ(Tick(), !c.idleClose);
        closes += c.idleClose ? 1 : 0;
        EXPECT_EQ(LogCount("OnTime out"), closes);
        m_Conn->Close();
        m_Peer.Close();
    }
}

TEST_F(ConnectTest, ShutdownOfTheClientShortensTheKeepAliveToOneSecond)
{
    Start();
    LoginDiscovery();
    EXPECT_FALSE(m_Conn->IsClientShutdown());
    // OnClientShutdown returns true only on its first call. The shorter threshold applies from
    // then on.
    EXPECT_TRUE(m_Conn->OnClientShutdown());
    EXPECT_FALSE(m_Conn->OnClientShutdown());
    EXPECT_TRUE(m_Conn->IsClientShutdown());
    const uint32_t since = m_Conn->LastActive();
    // Threshold traced: at 1001 ms the connection pings, and at 5001 ms Tick returns false and the
    // socket closes.
    g_Now = since + 1001;
    EXPECT_TRUE(Tick());
    ASSERT_TRUE(m_Peer.Read());
    g_Now = since + 5001;
    EXPECT_FALSE(Tick());
    EXPECT_TRUE(m_Peer.WaitClosed());
}

TEST_F(ConnectTest, ReadsEndedByThePeerAreRetriedTenTimesTenMillisecondsApart)
{
    struct Case
    {
        const char* what;
        std::string partial;
        const char* logged;
    };
    const std::string ping = NopOut(true, 0, 0x41, std::string(64, 'p')).Bytes();
    // The header case cuts at 30 of the 48 header bytes. The data case cuts at 60, which is the
    // 48-byte header plus 12 of the 64 data bytes.
    const Case cases[] = {{"header", ping.substr(0, 30), "handle_readBHS error:"},
                          {"data", ping.substr(0, 60), "handle_readData error:"}};
    for (const Case& c : cases)
    {
        Start();
        ASSERT_TRUE(m_Peer.Send(c.partial));
        const auto shut = std::chrono::steady_clock::now();
        m_Peer.ShutdownWrite();
        EXPECT_TRUE(m_Peer.WaitClosed()) << c.what;
        const auto took = std::chrono::steady_clock::now() - shut;
        // The lower bound of 90 ms fits ten retries 10 ms apart. The upper bound rules out waiting
        // on a keep-alive.
        EXPECT_GE(took, 90ms) << c.what;
        EXPECT_LT(took, 2000ms) << c.what;
        EXPECT_EQ(LogCount(c.logged), 1) << c.what;
        m_Peer.Close();
    }
    // The two spellings separate the header-read and data-read retry lines, one per case.
    EXPECT_EQ(LogCount("Retry :10"), 1);
    EXPECT_EQ(LogCount("Retry:10"), 1);
}

TEST_F(ConnectTest, ClosedConnectionLeavesItsSessionAfterTheRetainTime)
{
    struct Case
    {
        uint32_t retain;
        bool shutdown;
        uint32_t delaySeconds;  // 0: at once
    };
    // Retain 5 and 20 give a 20 s delay, 60 gives 60 s, and a client shutdown closes at once.
    // Hence two "20" log lines and one "60".
    const Case cases[] = {{5, false, 20}, {20, false, 20}, {60, false, 60}, {60, true, 0}};
    for (const Case& c : cases)
    {
        m_Session = std::make_shared<CiSCSISession>(m_Server);
        Start();
        LoginDiscovery();
        BindUnits();
        // The assignment's value is returned only because Locked needs a result.
        Locked([&](CiSCSIConnect& conn) { return conn.m_Params[PARAM_DefaultTime2Retain].value = c.retain; });
        if (c.shutdown)
            m_Conn->OnClientShutdown();
        Pdu snack;
        snack.h[0] = 0x10;
        // A SNACK is a protocol fault here, which closes the connection and starts the delayed
        // leave.
        ASSERT_TRUE(m_Peer.Send(snack));
        ASSERT_TRUE(m_Peer.WaitClosed());
        if (c.delaySeconds == 0)
        {
            EXPECT_TRUE(WaitUntil([&] { return !SlotHeld(); })) << c.retain;
        }
        else
        {
            std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(SlotHeld()) << c.retain;
            Locked([&](CiSCSIConnect& conn) {
                EXPECT_EQ(conn.m_pTimer->m_Interval, boost::posix_time::seconds(c.delaySeconds)) << c.retain;
                // The timer's callback is called directly instead of waiting the real interval.
                // The slot must then be freed.
                return conn.m_pTimer->m_Callback();  // the delay has passed
            });
            EXPECT_TRUE(WaitUntil([&] { return !SlotHeld(); })) << c.retain;
        }
        m_Peer.Close();
    }
    EXPECT_EQ(LogCount("delay close seconds time : 20"), 2);
    EXPECT_EQ(LogCount("delay close seconds time : 60"), 1);
    EXPECT_EQ(LogCount("OnCloseFromSelf ID: 0"), 4);
}

TEST_F(ConnectTest, WriteDataIsReadToItsDiskOffset)
{
    Start();
    LoginDiscovery();
    BindUnits();
    // All data immediate: no task entry, data at LBA 100 x 512.
    const std::string four = Pattern(4096, 1);
    // LBA 100 × 512 gives disk offset 51200. All 4096 bytes are immediate, so no task entry
    // remains.
    ASSERT_TRUE(m_Peer.Send(Write10(5, 0x51, 100, 4096, four, true)));
    ExpectNextAnswers(0x51, 0x21);
    EXPECT_FALSE(Locked([](CiSCSIConnect& c) { return c.HasITT(0x51); }));

    // 8 KiB immediate of 64 KiB: a task entry, one R2T for the rest.
    const std::string first = Pattern(8192, 2);
    ASSERT_TRUE(m_Peer.Send(Write10(6, 0x52, 7, 65536, first, true)));
    std::optional<Pdu> r2t = m_Peer.Read();
    ASSERT_TRUE(r2t);
    EXPECT_EQ(r2t->Opcode(), 0x31);
    // R2TSN 0, buffer offset 8192, desired length 57344 = 65536 − 8192.
    EXPECT_EQ(r2t->Field(36), 0u);
    EXPECT_EQ(r2t->Field(40), 8192u);
    EXPECT_EQ(r2t->Field(44), 57344u);
    EXPECT_TRUE(Locked([](CiSCSIConnect& c) { return c.HasITT(0x52); }));
    const std::string rest = Pattern(57344, 3);
    ASSERT_TRUE(m_Peer.Send(DataOut(0x52, 0, 8192, rest, true)));
    ExpectNextAnswers(0x52, 0x21);
    EXPECT_FALSE(Locked([](CiSCSIConnect& c) { return c.HasITT(0x52); }));

    // Unsolicited Data-Out behind a command that announces it.
    ASSERT_TRUE(m_Peer.Send(Write10(7, 0x53, 1000, 16384, Pattern(4096, 4), false)));
    ASSERT_TRUE(m_Peer.Send(DataOut(0x53, 0, 4096, Pattern(4096, 5), false)));
    ASSERT_TRUE(m_Peer.Send(DataOut(0x53, 1, 8192, Pattern(8192, 6), true)));
    ExpectNextAnswers(0x53, 0x21);

    const std::vector<SeenPdu> seen = m_Units->Seen();
    // Six writes reached the units: one from the first command, two from the second and three from
    // the third.
    ASSERT_EQ(seen.size(), 6u);
    const struct
    {
        uint64_t offset;
        std::string data;
    } expected[] = {{51200, four},
                    {7 * 512, first},
                    {7 * 512 + 8192, rest},
                    {1000 * 512, Pattern(4096, 4)},
                    {1000 * 512 + 4096, Pattern(4096, 5)},
                    {1000 * 512 + 8192, Pattern(8192, 6)}};
    for (size_t i = 0; i < seen.size(); ++i)
    {
        EXPECT_EQ(seen[i].diskOffset, expected[i].offset) << i;
        // The block position matches the byte offset on the disk for every write.
        EXPECT_EQ(seen[i].blockPosition, expected[i].offset) << i;
        EXPECT_TRUE(seen[i].data == expected[i].data) << i;
    }
}

TEST_F(ConnectTest, DataOutThatDoesNotContinueItsBurstIsRejectedAtItsHeader)
{
    struct Case
    {
        const char* what;
        uint32_t itt;
        uint32_t dataSN;
        uint32_t offset;
        uint32_t length;
    };
    // Each case breaks one rule of the burst that the R2T opened at offset 8192 for 57344 bytes.
    // The last case is 4 bytes longer than what remains.
    const Case cases[] = {{"no task", 0x99, 0, 8192, 4096},
                          {"DataSN not the next", 0x61, 1, 8192, 4096},
                          {"offset not where the burst stands", 0x61, 0, 4096, 4096},
                          {"past the expected length", 0x61, 0, 8192, 57344 + 4}};
    for (const Case& c : cases)
    {
        // A fresh session and fresh units per case, so `Seen()` holds only this case's WRITE.
        m_Session = std::make_shared<CiSCSISession>(m_Server);
        m_Units = std::make_shared<CAnsweringUnits>();
        Start();
        LoginDiscovery();
        BindUnits();
        ASSERT_TRUE(m_Peer.Send(Write10(5, 0x61, 0, 65536, Pattern(8192, 1), true)));
        ASSERT_TRUE(m_Peer.Read()) << c.what;  // the R2T
        Pdu bad = DataOut(c.itt, c.dataSN, c.offset, Pattern(c.length, 2), true);
        ASSERT_TRUE(m_Peer.Send(bad));
        std::optional<Pdu> reject = m_Peer.Read();
        ASSERT_TRUE(reject) << c.what;
        EXPECT_EQ(reject->Opcode(), 0x3f) << c.what;
        EXPECT_EQ(reject->h[2], 0x09) << c.what;
        // The reject echoes the 48-byte header as it went on the wire, with the segment length in
        // bytes 5 to 7.
        std::array<uint8_t, 48> header = bad.h;
        header[5] = uint8_t(c.length >> 16);
        header[6] = uint8_t(c.length >> 8);
        header[7] = uint8_t(c.length);
        EXPECT_EQ(reject->data, std::string(reinterpret_cast<const char*>(header.data()), 48)) << c.what;
        EXPECT_TRUE(m_Peer.WaitClosed()) << c.what;
        EXPECT_EQ(m_Units->Seen().size(), 1u) << c.what;  // the WRITE only
        m_Peer.Close();
    }
    EXPECT_EQ(LogCount("Data-Out refused"), 4);
}

TEST_F(ConnectTest, AbortTaskRemovesAnOpenTaskAndNamesAMissingOne)
{
    Start();
    LoginDiscovery();
    BindUnits();
    // A write that has ended leaves nothing to abort.
    ASSERT_TRUE(m_Peer.Send(Write10(5, 0x70, 0, 8192, Pattern(4096, 1), true)));
    ASSERT_TRUE(m_Peer.Read());  // R2T
    ASSERT_TRUE(m_Peer.Send(DataOut(0x70, 0, 4096, Pattern(4096, 2), true)));
    ExpectNextAnswers(0x70, 0x21);
    ASSERT_TRUE(m_Peer.Send(TaskManagement(1, 5, 0x75, 0x70)));
    std::optional<Pdu> finished = m_Peer.Read();
    ASSERT_TRUE(finished);
    // Response 1 for a task the write's end has already removed.
    EXPECT_EQ(finished->h[2], 1);

    ASSERT_TRUE(m_Peer.Send(Write10(6, 0x71, 0, 65536, Pattern(4096, 1), false)));  // waits for Data-Out
    // The abort takes CmdSN 7 because the write that waits for data used 6.
    ASSERT_TRUE(m_Peer.Send(TaskManagement(1, 7, 0x72, 0x71)));
    std::optional<Pdu> done = m_Peer.Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->Opcode(), 0x22);
    EXPECT_EQ(done->Field(16), 0x72u);
    EXPECT_EQ(done->h[2], 0);
    EXPECT_FALSE(Locked([](CiSCSIConnect& c) { return c.HasITT(0x71); }));
    ASSERT_TRUE(m_Peer.Send(TaskManagement(1, 7, 0x73, 0x71)));
    std::optional<Pdu> gone = m_Peer.Read();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->h[2], 1);
    // LOGICAL UNIT RESET (function 5) succeeds with response 0 even with no task open.
    ASSERT_TRUE(m_Peer.Send(TaskManagement(5, 7, 0x74, 0)));  // LOGICAL UNIT RESET
    std::optional<Pdu> reset = m_Peer.Read();
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->h[2], 0);
}

TEST_F(ConnectTest, LogoutIsAnsweredWithTheNegotiatedTimesAndEndsReading)
{
    struct Case
    {
        const char* what;
        std::string operational;
        uint16_t wait;
        uint16_t retain;
    };
    // Without operational keys the answer carries Time2Wait 0 and Time2Retain 20. The negotiated
    // keys give 2 and 0.
    const Case cases[] = {{"defaults", {}, 0, 20}, {"negotiated", kOperationalKeys, 2, 0}};
    for (const Case& c : cases)
    {
        Start();
        ASSERT_TRUE(m_Peer.Send(Login(true, 0, 1, 5, 0, kDiscoveryKeys)));
        ASSERT_TRUE(m_Peer.Read());
        ASSERT_TRUE(m_Peer.Send(Login(true, 1, 3, 5, 1, c.operational)));
        ASSERT_TRUE(m_Peer.Read());
        // Reason 2: remove the connection for recovery.
        ASSERT_TRUE(m_Peer.Send(Logout(2, 5, 0x81).Bytes() + NopOut(true, 6, 0x82).Bytes()));
        std::optional<Pdu> bye = m_Peer.Read();
        ASSERT_TRUE(bye) << c.what;
        EXPECT_EQ(bye->Opcode(), 0x26);
        EXPECT_EQ(bye->Field(16), 0x81u);
        EXPECT_EQ(bye->h[2], 0);
        EXPECT_EQ(Get16(bye->h.data() + 40), c.wait) << c.what;
        EXPECT_EQ(Get16(bye->h.data() + 42), c.retain) << c.what;
        EXPECT_TRUE(m_Peer.WaitClosed()) << c.what;  // and no NOP-In before the end
        m_Peer.Close();
    }
}

TEST_F(ConnectTest, ProtocolFaultsCloseTheConnection)
{
    struct Case
    {
        const char* what;
        std::function<std::string()> bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"SNACK", [] { Pdu p; p.h[0] = 0x10; return p.Bytes(); }, "HandlePDU error result:0, Opcode:16"},
        {"SCSI without a session", [] { return Read10(5, 1, 0, 512).Bytes(); }, "Have no Session Process SCSI cmd"},
        {"AHS", [] { Pdu p = NopOut(true, 0, 2); p.h[4] = 1; return p.Bytes(); }, "cannot process AHS"},
        // Taking blocks for it would leave the connection waiting for data that never comes.
        {"segment above 256 KiB", [] { std::string b = NopOut(true, 0, 3).Bytes(); b[5] = 4; b[7] = 1; return b; },
         "data segment too long"},
    };
    for (const Case& c : cases)
    {
        Start();
        LoginDiscovery();
        ASSERT_TRUE(m_Peer.Send(c.bytes()));
        EXPECT_TRUE(m_Peer.WaitClosed()) << c.what;
        EXPECT_EQ(LogCount(c.logged), 1) << c.what;
        m_Peer.Close();
    }
}

TEST_F(ConnectTest, ClosedConnectionSendsNothing)
{
    Start();
    // Close returns true only the first time. After it, neither SendPDU nor StartRead will start.
    EXPECT_TRUE(m_Conn->Close());
    EXPECT_FALSE(m_Conn->Close());
    EXPECT_FALSE(Locked([](CiSCSIConnect& c) { return c.SendPDU(c.MakeNewPDU()); }));
    EXPECT_FALSE(m_Conn->StartRead());
    EXPECT_TRUE(m_Peer.WaitClosed());
}

TEST(ConnectTasks, R2TSNCountsPerTaskAndRestartsWithTheTask)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    auto conn = std::make_shared<CiSCSIConnect>(server);
    // Task 9 starts at disk offset 4096 and expects 8192 bytes; task 10 at 0 and expects 512.
    conn->InsertITT(9, 4096, 8192);
    conn->InsertITT(10, 0, 512);
    // Each call returns the task's current R2TSN and then advances it, separately per task: 9
    // gives 0, 1, 2 while 10 gives 0.
    EXPECT_EQ(conn->GetIttR2tSN(9), 0u);
    EXPECT_EQ(conn->GetIttR2tSN(10), 0u);
    EXPECT_EQ(conn->GetIttR2tSN(9), 1u);
    EXPECT_EQ(conn->GetIttR2tSN(9), 2u);
    // Inserting task 9 again replaces its offset and length and restarts its R2TSN at 0.
    conn->InsertITT(9, 8192, 4096);
    EXPECT_EQ(conn->GetIttR2tSN(9), 0u);
    EXPECT_EQ(conn->GetIttDiskoffset(9), 8192u);
    EXPECT_EQ(conn->GetIttExpLength(9), 4096u);
    conn->RemoveITT(9);
    // A removed task reads 0 for offset and R2TSN, and only task 10 remains.
    EXPECT_EQ(conn->GetIttDiskoffset(9), 0u);
    EXPECT_EQ(conn->GetIttR2tSN(9), 0u);
    EXPECT_EQ(conn->GetIttExpLength(10), 512u);
    EXPECT_EQ(conn->ITTCount(), 1u);
}

TEST(ConnectNames, InitiatorAndHostNameComeFromTheLoginKeys)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    auto conn = std::make_shared<CiSCSIConnect>(server);
    EXPECT_EQ(conn->GetInitiator(), L"");
    EXPECT_EQ(conn->GetHostName(nullptr, nullptr, nullptr), L"");
    // The host name is the alias part after the colon, "pc09", and is read while InitiatorName is
    // still empty.
    conn->m_Params[PARAM_InitiatorAlias].text = "iqn.alias:pc09";
    EXPECT_EQ(conn->GetHostName(nullptr, nullptr, nullptr), L"pc09");
    conn->m_Params[PARAM_InitiatorName].text = "pc07";
    EXPECT_EQ(conn->GetInitiator(), L"pc07");
    conn->m_Params[PARAM_InitiatorName].text = "iqn.2010-04.org.ipxe:pc08-0A1B2C3D4E5F";
    // The initiator is the name up to its colon. A name with no colon is returned whole, as "pc07"
    // shows.
    EXPECT_EQ(conn->GetInitiator(), L"iqn.2010-04.org.ipxe");
    CMac mac;
    // The host name is the part after the colon, up to '-'. The twelve hex digits after the dash
    // fill the MAC.
    EXPECT_EQ(conn->GetHostName(&mac, nullptr, nullptr), L"pc08");
    EXPECT_EQ(mac2wstring(mac), L"0A:1B:2C:3D:4E:5F");
}
}  // namespace
