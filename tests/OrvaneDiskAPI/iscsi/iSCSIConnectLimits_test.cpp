// What one connection refuses to let an initiator make it hold or do: a
// send queue that grows while the peer does not read, a table of open write
// tasks without end, a login that never ends or starts again after the full
// feature phase, command headers whose data passes their bounds or the disk
// positions, a CHAP response without a challenge.
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/TestSupport.h"
#include "tests/support/iSCSIFeed.h"

using namespace iscsi_test;

namespace
{
std::atomic<uint32_t> g_Now{1000};
uint32_t FakeNow()
{
    return g_Now.load();
}

class LimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMonotonicSource(&FakeNow);
        g_Now = 1000;
        ASSERT_TRUE(m_Server.m_Log.StartLog(m_Dir.path(), L"iscsi"));
        m_Server.GetSectorPool()->Load(16ull << 20);
    }
    void TearDown() override { SetMonotonicSource(nullptr); }

    uint64_t BlocksUsed() { return m_Server.GetSectorPool()->DataAllocator()->GetUsedCount(); }
    int LogCount(const std::string& text) { return CountOf(ReadFolderText(m_Dir.path()), text); }

    static std::vector<Pdu> Answers(const CFedConnection& link)
    {
        std::vector<Pdu> pdus;
        EXPECT_TRUE(link.OutputPdus(pdus));
        return pdus;
    }

    // The connection's refusal of `bad`: a Reject carrying its header, then the close.
    static void ExpectRejected(CFedConnection& link, const Pdu& bad, uint8_t reason, const char* what)
    {
        const std::vector<Pdu> out = Answers(link);
        ASSERT_FALSE(out.empty()) << what;
        EXPECT_EQ(out.back().Opcode(), 0x3f) << what;
        EXPECT_EQ(out.back().h[2], reason) << what;
        EXPECT_EQ(out.back().data.substr(0, 8), bad.Bytes().substr(0, 8)) << what;
        EXPECT_FALSE(link.Open()) << what;
    }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
};

std::string Repeat(const Pdu& pdu, int n)
{
    std::string stream;
    const std::string one = pdu.Bytes();
    for (int i = 0; i < n; ++i)
        stream += one;
    return stream;
}

TEST_F(LimitsTest, PeerThatDoesNotReadStopsTheReadingUntilItReadsAgain)
{
    // Tiny requests whose answers each hold a block, and pings whose data goes back in its blocks.
    struct Case
    {
        const char* what;
        Pdu request;
        int count;
        uint8_t answer;
    };
    const Case cases[] = {{"logins", Login(false, 0, 0, 1, 0, KeyData({"X=1"})), 3000, 0x23},
                          {"pings of 256 KiB", NopOut(true, 0, 7, std::string(262144, 'x')), 80, 0x20}};
    for (const Case& c : cases)
    {
        const uint64_t before = BlocksUsed();
        {
            CFedConnection link(m_Server, false);
            link.StopReading();
            const std::string stream = Repeat(c.request, c.count);
            const size_t taken = link.FeedSome(stream.data(), stream.size());
            {
                boost::mutex::scoped_lock lock(link.m_Conn->m_Mutex);
                EXPECT_TRUE(link.m_Conn->m_bReadPaused) << c.what;
                // At most one answer past the mark: five blocks and a header.
                EXPECT_LE(link.m_Conn->m_listSend.held(), CiSCSIConnect::kSendQueuePause + 5 * 65536 + 48) << c.what;
            }
            EXPECT_LE(BlocksUsed() - before, CiSCSIConnect::kSendQueuePause / 65536 + 32) << c.what;
            EXPECT_TRUE(link.Open()) << c.what;
            // Nothing was lost meanwhile: every request is answered once the peer reads.
            link.ResumeReading();
            ASSERT_TRUE(link.Feed(stream.data() + taken, stream.size() - taken)) << c.what;
            const std::vector<Pdu> out = Answers(link);
            EXPECT_EQ(out.size(), size_t(c.count)) << c.what;
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [&](const Pdu& p) { return p.Opcode() == c.answer; }))
                << c.what;
        }
        EXPECT_EQ(BlocksUsed(), before) << c.what;
    }
}

TEST_F(LimitsTest, SendQueuePastItsLimitClosesTheConnection)
{
    const uint64_t before = BlocksUsed();
    {
        CFedConnection link(m_Server, false);
        link.StopReading();
        link.m_Conn->m_nSendQueueLimit = 1ull << 20;  // below the mark where reading stops
        const std::string stream = Repeat(Login(false, 0, 0, 1, 0, KeyData({"X=1"})), 100);
        link.FeedSome(stream.data(), stream.size());
        EXPECT_FALSE(link.Open());
    }
    EXPECT_EQ(LogCount("CiSCSIConnect send queue full"), 1);
    EXPECT_EQ(BlocksUsed(), before);
}

TEST_F(LimitsTest, OneOpenWriteTaskTooManyIsRejected)
{
    CFedConnection link(m_Server, true);
    link.m_Units->m_bAnswer = false;
    link.m_Units->m_bRecord = false;
    ASSERT_TRUE(link.Feed(Login(true, 1, 3, 1, 0, {}).Bytes()));
    // Tags coming down: each would go to the front of a sorted table.
    std::string stream;
    for (uint32_t i = 0; i < CiSCSIConnect::kMaxOpenTasks; ++i)
        stream += Write10(1 + i, 0xF0000000u - i, 0, 4096, {}, true).Bytes();
    ASSERT_TRUE(link.Feed(stream));
    EXPECT_EQ(link.m_Conn->ITTCount(), CiSCSIConnect::kMaxOpenTasks);
    // A tag already open is no new task.
    const uint32_t next = 1 + CiSCSIConnect::kMaxOpenTasks;
    ASSERT_TRUE(link.Feed(Write10(next, 0xF0000000u, 8, 4096, {}, true).Bytes()));
    EXPECT_EQ(link.m_Conn->ITTCount(), CiSCSIConnect::kMaxOpenTasks);
    const Pdu extra = Write10(next + 1, 0x77, 0, 4096, {}, true);
    link.Feed(extra.Bytes());
    ExpectRejected(link, extra, 0x0a, "one task too many");
    EXPECT_EQ(LogCount("too many open tasks"), 1);
}

TEST_F(LimitsTest, LoginRequestInTheFullFeaturePhaseIsRejected)
{
    CFedConnection link(m_Server, true);
    ASSERT_TRUE(link.Feed(Login(true, 1, 3, 1, 0, {}).Bytes()));
    link.ClearOutput();
    const Pdu again = Login(false, 0, 0, 1, 0, {});
    link.Feed(again.Bytes() + Read10(2, 0x9, 0, 512).Bytes());
    ExpectRejected(link, again, 0x04, "login again");
    EXPECT_TRUE(link.m_Units->Seen().empty());  // the command behind it is not taken
}

TEST_F(LimitsTest, LoginThatDoesNotEndIsClosedAfterTwentyFiveSeconds)
{
    struct Case
    {
        const char* what;
        bool stalled;  // a Reject the peer never reads
    };
    for (const Case c : {Case{"silent", false}, Case{"Reject never read", true}})
    {
        g_Now += 100000;
        CFedConnection link(m_Server, false);
        if (c.stalled)
        {
            link.StopReading();
            link.Feed(Repeat(NopOut(true, 0, 7, std::string(65536, 'x')), 8));
            link.Feed(DataOut(0x42, 0, 0, std::string(512, 'd'), true).Bytes());
        }
        const uint32_t start = g_Now;
        auto tick = [&] {
            boost::mutex::scoped_lock lock(link.m_Conn->m_Mutex);
            return link.m_Conn->OnTime();
        };
        g_Now = start + 25000;
        EXPECT_TRUE(tick()) << c.what;
        EXPECT_TRUE(link.Open()) << c.what;
        g_Now = start + 25001;
        EXPECT_FALSE(tick()) << c.what;
        EXPECT_FALSE(link.Open()) << c.what;
    }
    EXPECT_EQ(LogCount("login timed out"), 2);
}

// Immediate data past its bounds is refused; a range past the last disk
// position reaches the unit (which answers it, the connection staying: an
// initiator reconnects after a Reject and sends the same command again),
// with its data placed at offset 0 so that no wrapped offset is written.
TEST_F(LimitsTest, CommandHeadersPastTheirBoundsAreRejected)
{
    auto write16 = [](uint64_t lba, uint32_t length) {
        Pdu p = Write10(1, 0x55, 0, length, std::string(length, 'w'), true);
        p.h[32] = 0x8A;
        for (int i = 0; i < 8; ++i)
            p.h[34 + i] = uint8_t(lba >> (56 - 8 * i));
        return p;
    };
    struct Case
    {
        const char* what;
        Pdu command;
        bool taken;
        uint64_t offset;
    };
    const uint64_t lastLba = (1ull << 39) - 8;  // 4 KiB before the last disk position
    const Case cases[] = {
        {"immediate past the expected length", Write10(1, 0x51, 0, 512, std::string(4096, 'i'), false), false, 0},
        {"immediate past the first burst", Write10(1, 0x52, 0, 131072, std::string(65536 + 512, 'i'), false), false,
         0},
        {"WRITE(16) whose offset passes 2^64", write16(~0ull, 4096), true, 0},
        {"WRITE(16) past the last block", write16(lastLba + 1, 4096), true, 0},
        {"WRITE(16) to the last block", write16(lastLba, 4096), true, lastLba * 512},
        {"immediate of a whole first burst", Write10(1, 0x53, 0, 131072, std::string(65536, 'i'), false), true, 0},
    };
    for (const Case& c : cases)
    {
        CFedConnection link(m_Server, true);
        ASSERT_TRUE(link.Feed(Login(true, 1, 3, 1, 0, {}).Bytes()));
        link.ClearOutput();
        link.Feed(c.command.Bytes());
        const std::vector<SeenPdu> seen = link.m_Units->Seen();
        if (!c.taken)
        {
            ExpectRejected(link, c.command, 0x09, c.what);
            EXPECT_TRUE(seen.empty()) << c.what;
            continue;
        }
        EXPECT_TRUE(link.Open()) << c.what;
        ASSERT_EQ(seen.size(), 1u) << c.what;
        EXPECT_EQ(seen[0].diskOffset, c.offset) << c.what;
        EXPECT_EQ(seen[0].blockPosition, c.offset) << c.what;
    }
    EXPECT_EQ(LogCount("SCSI command refused"), 2);
}

TEST_F(LimitsTest, ChapResponseBeforeTheChallengeEndsTheLogin)
{
    const std::string start = KeyData({"InitiatorName=iqn.x:pc07", "SessionType=Normal", "AuthMethod=CHAP"});
    const std::string response = "CHAP_R=0x00112233445566778899aabbccddeeff";
    struct Case
    {
        const char* what;
        std::string keys;
    };
    const Case cases[] = {{"no challenge asked for", KeyData({"CHAP_N=alice", response})},
                          {"with the request for it", KeyData({"CHAP_A=5", "CHAP_N=alice", response})}};
    for (const Case& c : cases)
    {
        CFedConnection link(m_Server, false);
        ASSERT_TRUE(link.Feed(Login(true, 0, 1, 1, 0, start).Bytes()));
        link.Feed(Login(true, 0, 1, 1, 1, c.keys).Bytes());
        const std::vector<Pdu> out = Answers(link);
        ASSERT_EQ(out.size(), 1u) << c.what;  // the answer to the first request only
        EXPECT_EQ(out[0].h[1], 0x00) << c.what;
        EXPECT_FALSE(link.Open()) << c.what;
    }
    EXPECT_EQ(LogCount("CHAP_R before any challenge"), 2);
}
}  // namespace
