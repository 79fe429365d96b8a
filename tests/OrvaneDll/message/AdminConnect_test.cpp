// The message connection against an independent python peer on loopback:
// frames both ways, heartbeat, the silence rule, a bad header, a reset in
// the middle of data, the byte budgets, the sent list and the close rules.
// Time is a fake clock and the tick is driven by the test.
#include "OrvaneDll/message/AdminConnect.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
// Fake monotonic time read by the connection through FakeNow once SetUp installs it; tests move it
// by hand (1000 per tick, 30000 and then 1 for the thirty-second rules), so a limit is crossed
// exactly when a test chooses. It is atomic because the I/O thread reads it while the test thread
// writes it.
std::atomic<uint32_t> g_Now{0};
uint32_t FakeNow()
{
    return g_Now.load();
}

// A copy of everything a handled message carried, taken inside the handler so the checks can run
// later on the test thread without touching the message itself.
struct Received_
{
    uint16_t command;
    uint64_t p[4];
    uint32_t dataLength;
    uint32_t uncompressed;
    uint64_t offset;
    bool local;
    std::string text;  // the actual text
    std::string data;  // the data section as placed in the blocks
    // Block numbers of the message's sectors, in list order.
    std::vector<uint32_t> blocks;
};

// Connection under test: the handler and close hook record what happened under m_Mx and wake m_Cv,
// while the helpers below reach the connection's protected state under its own m_mutex, the lock
// its internal paths use.
class CPeerConnect : public CAdminConnect
{
public:
    CPeerConnect(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool) : CAdminConnect(io, pool)
    {
        m_TickInterval = boost::posix_time::hours(1);  // ticks come from Tick()
    }

    // Copies the message, then answers with m_bAccept; a false answer makes the connection close
    // the link and log the command, as the unhandled-message case checks.
    bool handle_message(const MsgPtr& msg) override
    {
        Received_ r{msg->GetCommand(), {msg->GetParam1(), msg->GetParam2(), msg->GetParam3(), msg->GetParam4()},
                    msg->GetDataLength(), msg->GetUncompressedLength(), msg->GetDataOffset(), msg->m_bLocal,
                    msg->GetActualText_Utf8(), {}, {}};
        // The data section joined across all its buffers in order, so a multi-sector payload
        // compares as one string.
        for (const auto& buffer : msg->GetDataBuffers(0, true))
            r.data.append(static_cast<const char*>(buffer.data()), buffer.size());
        for (const auto& block : msg->m_listSector)
            r.blocks.push_back(block->m_BlockNum);
        {
            // m_Got is shared with the test thread, which reads it through Got, GotCount and
            // WaitFor predicates.
            std::lock_guard<std::mutex> guard(m_Mx);
            m_Got.push_back(std::move(r));
        }
        // Wakes WaitFor after the guard is released, so the waiter can take m_Mx at once.
        m_Cv.notify_all();
        return m_bAccept;
    }
    // Counts closes so a test can demand exactly one per link, and stamps the time on steady_clock
    // so the reset case can compare it with the peer's own stamp.
    void OnClose() override
    {
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            ++m_nClosed;
            m_ClosedAt = std::chrono::steady_clock::now();
        }
        m_Cv.notify_all();
    }

    // Runs the periodic work the timer would run, under the same lock, while the real timer sits
    // an hour away; false means this tick closed the link, as happens one millisecond past the
    // silence limit.
    bool Tick()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return OnTime();
    }
    // Send and receive byte budgets, set under the lock so the read and write paths never see one
    // changed halfway.
    void SetLimits(uint32_t send, uint32_t recv)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_nSendLimit = send;
        m_nRecvLimit = recv;
    }
    // Runs f with the connection's mutex held and returns its result, for protected members such
    // as SendMsg_Save, ResendMsgOnTimeout_ and the response checks.
    template <class F>
    auto Locked(F f)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return f(*this);
    }
    MsgPtr NewMsg() { return m_pMsgPool->MakeNewObject(); }
    // Takes no lock itself; callers wrap it in Locked.
    void ClearSended() { m_listSended.clear(); }
    // Takes no lock itself; the send-budget case reads it through Locked.
    uint32_t SendBytes() const { return m_nSendBytes; }
    // Every queued message written out.
    bool SendIdle()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Idle means no write in flight and nothing waiting in the queue, so all queued bytes have
        // been handed to the socket.
        return m_nSending == 0 && m_listSend.empty();
    }
    // The pool that CreateDataBuffer and SetData take their sectors from.
    const std::shared_ptr<CSectorConnectPool>& Sectors() const { return m_pSectorPool; }
    size_t Queued()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_listSend.size();
    }
    // Byte limit of the send queue; a send that would pass it closes the link instead of queueing.
    void SetQueueLimit(uint64_t bytes)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_nSendQueueLimit = bytes;
    }
    // Puts the real timer on a 5 ms period and rearms it, so the silence rule fires from the timer
    // itself and not from Tick.
    void FastTick()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_TickInterval = boost::posix_time::milliseconds(5);
        StartTimer();
    }
    // Whether the timer still holds a callback, to show that a tick which closed the link did not
    // tear itself down.
    bool TickInstalled()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return static_cast<bool>(m_pTimer->m_Callback);
    }

    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        // Polls as well: some conditions (the receive time) change without a notice.
        const auto end = std::chrono::steady_clock::now() + limit;
        // The predicate runs with m_Mx held, so it may read m_Got and m_nClosed directly; wait_for
        // in 5 ms steps wakes on a notice or rechecks on its own.
        std::unique_lock<std::mutex> guard(m_Mx);
        while (!pred(*this))
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            m_Cv.wait_for(guard, 5ms);
        }
        return true;
    }
    // Returns a copy so callers can index it after the lock is gone.
    std::vector<Received_> Got()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Got;
    }
    // For conditions that take the connection's lock: polled without m_Mx,
    // which the handler takes under that lock.
    template <class Pred>
    bool PollFor(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred(*this))
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            // Without m_Mx a predicate cannot be woken by m_Cv, so it is simply rechecked every 2
            // ms until the limit.
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    size_t GotCount()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Got.size();
    }
    int Closed()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_nClosed;
    }

    // Guards m_Got, m_nClosed and m_ClosedAt, which the I/O thread writes and the test thread
    // reads.
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    std::vector<Received_> m_Got;
    int m_nClosed = 0;
    std::chrono::steady_clock::time_point m_ClosedAt;
    // Atomic because Start sets it on the test thread before the first read, and the handler reads
    // it on the I/O thread.
    std::atomic<bool> m_bAccept{true};
};
using ConnPtr = std::shared_ptr<CPeerConnect>;

// The python peer, run on a thread of its own; its output once it ends.
class CPeer
{
public:
    // The script gets the port and the mode as arguments; Shell collects its output with stderr
    // folded in, and the thread keeps the test free to accept the connection the script opens.
    void Start(uint16_t port, const std::string& mode)
    {
        // ORVANE_TEST_SRC_DIR is a build-time definition naming the source directory that holds
        // the script.
        const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/message_peer.py";
        // The system interpreter starts in a tenth of the time a shim takes.
        const std::string python = boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
        m_Thread = std::thread([this, python, script, port, mode] {
            m_Output = Shell(python + " '" + script + "' " + std::to_string(port) + " " + mode + " 2>&1");
        });
    }
    // Safe to call more than once: after the first join the stored output is returned again, which
    // some tests use to print it on failure.
    std::string Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Output;
    }
    // Joining in the destructor keeps a running std::thread from being destroyed while joinable,
    // which would call std::terminate.
    ~CPeer() { Join(); }

private:
    std::thread m_Thread;
    std::string m_Output;
};

// Byte i is (i * 7) & 0xFF, e.g. bytes 0, 7, 14, and byte 37 gives 259 & 0xFF = 3; the bytes
// repeat every 256, so a block placed at the wrong position shows up in the digest.
std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) & 0xFF);
    return bytes;
}

// Lowercased so the comparison does not hang on which case hex_digest writes.
std::string Md5(const std::string& bytes)
{
    MD5 digest(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string hex = digest.hex_digest();
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

class AdminConnectTest : public ::testing::Test
{
protected:
    // The fake clock goes in before any connection exists, so every time the connection reads
    // comes from g_Now.
    void SetUp() override
    {
        SetMonotonicSource(&FakeNow);
        g_Now = 1000;
        ASSERT_TRUE(m_Log.StartLog(m_Dir.path(), L"connect"));
        m_Acceptor.open(tcp::v4());
        // Port 0 lets the system choose a free port; Start passes the chosen one to the peer.
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        m_Acceptor.listen();
        // One I/O thread runs every handler; m_Work keeps run from returning while nothing is
        // pending.
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        // Closing first lets a peer that waits for the end of the stream finish, so the join below
        // cannot hang on it.
        if (m_Conn)
            m_Conn->Close();
        m_Peer.Join();
        m_Work.reset();
        m_Io.stop();  // a closed link's tick may still be armed
        m_Thread.join();
        // Removed last, after the I/O thread is gone, so no handler can read the clock while the
        // source changes.
        SetMonotonicSource(nullptr);
    }

    // The peer in `mode`, accepted and started.
    // Budgets and the handler's answer are set before the first read starts.
    ConnPtr Start(const std::string& mode, uint32_t sendLimit = 0, uint32_t recvLimit = 0, bool accept = true)
    {
        // The peer starts first because accept below blocks the test thread until the script
        // connects.
        m_Peer.Start(m_Acceptor.local_endpoint().port(), mode);
        m_Conn = std::make_shared<CPeerConnect>(m_Io, m_Sectors);
        m_Conn->SetLimits(sendLimit, recvLimit);
        m_Conn->m_bAccept = accept;
        // Blocking accept on the test thread; the I/O thread only sees the socket once StartRead
        // queues the first read.
        m_Acceptor.accept(m_Conn->socket());
        EXPECT_TRUE(m_Conn->StartRead());
        return m_Conn;
    }

    // Reads every file in the log directory, so an entry is found whichever file the log system
    // wrote it to.
    std::string AllLog()
    {
        std::string all;
        for (auto& file : boost::filesystem::directory_iterator(m_Dir.path()))
            all += ReadText(file.path());
        return all;
    }
    int LogCount(const std::string& text)
    {
        const std::string all = AllLog();
        int count = 0;
        // Searching again from at + 1 counts overlapping matches too.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    static std::vector<std::string> Lines(const std::string& text)
    {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    CTempDir m_Dir;
    CLogSystem m_Log;
    boost::asio::io_context m_Io;
    // Held in an optional so TearDown can destroy the guard with reset and let run return.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    tcp::acceptor m_Acceptor{m_Io};
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    CPeer m_Peer;
    ConnPtr m_Conn;
};

// The text the peer's send mode must carry, e.g. ItemsXml(2, "peer") gives <Items><Item
// ID="0">peer</Item><Item ID="1">peer</Item></Items>.
std::string ItemsXml(int count, const char* name)
{
    std::string xml = "<Items>";
    for (int i = 0; i < count; ++i)
        xml += "<Item ID=\"" + std::to_string(i) + "\">" + name + "</Item>";
    return xml + "</Items>";
}
}  // namespace

// Five frames go to the wire and one local message goes only to the handler; the peer prints one
// JSON line per frame it decodes.
TEST_F(AdminConnectTest, PeerDecodesEveryFrameWeSend)
{
    auto conn = Start("decode 5");
    // Parameter values that fill every byte of 64 bits check byte order and that nothing is
    // truncated.
    ASSERT_TRUE(conn->SendCommand(7, 0x0102030405060708ull, 2, 3, 0xFFFFFFFFFFFFFFFFull, nullptr, 0, false));
    // Ten data bytes need two zero pad bytes to reach a multiple of four (10 + 2 = 12), the pad
    // the expectations below name.
    ASSERT_TRUE(conn->SendCommand(8, 0, 0, 0, 0, "0123456789", 10, false));
    // Three bytes need one pad byte, 3 + 1 = 4.
    ASSERT_TRUE(conn->SendCommand_S(9, "abc", 0, 0, 0, 0));
    CMarkup xml;
    xml.AddElem(L"Items");
    for (int i = 0; i < 300; ++i)
        xml.AddChildElem(L"Item", L"über " + std::to_wstring(i));
    const std::string xmlText = ws2utf8(xml.GetDoc());
    // The document form is sent compressed; the peer reports the uncompressed length it carried
    // and the length it inflated to.
    ASSERT_TRUE(conn->SendCommand(10, xml, 1, 0, 0, 0));
    // A local message keeps its place in the queue but never reaches the wire.
    auto local = conn->NewMsg();
    local->SetHead(20, 0, 0, 0, 0);
    local->m_bLocal = true;
    ASSERT_TRUE(conn->SendMsg(local));
    auto block = conn->NewMsg();
    // Parameter 2 carries the data length and parameter 3 the offset 0x12345 the peer reports as
    // off.
    block->SetHead(11, 0, 0x10000, 0x12345, 0);
    ASSERT_TRUE(block->CreateDataBuffer(conn->Sectors(), 0x10000, 0, 0x12345));
    const std::string pattern = Pattern(0x10000);
    size_t at = 0;
    // Writable buffers over the sectors, filled in order so the wire carries the pattern unbroken.
    for (const auto& buffer : block->GetDataBuffers(0, false))
    {
        std::memcpy(buffer.data(), pattern.data() + at, buffer.size());
        at += buffer.size();
    }
    ASSERT_TRUE(conn->SendMsg(block));

    // The local message is the only one that comes back, through the handler, instead of going
    // out.
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 1; }));
    EXPECT_EQ(conn->Got()[0].command, 20);
    EXPECT_TRUE(conn->Got()[0].local);

    // Waiting until every queued byte is written before closing, so the peer has seen all five
    // frames.
    ASSERT_TRUE(conn->PollFor([](CPeerConnect& c) { return c.SendIdle(); }));
    conn->Close();
    const std::vector<std::string> lines = Lines(m_Peer.Join());
    ASSERT_GE(lines.size(), 6u) << m_Peer.Join();
    // A pad of -1 leaves length and pad unchecked, because the compressed frame's length is not
    // known in advance.
    struct Expect
    {
        int command;
        uint32_t dl;
        int pad;
        bool compressed;
        std::string md5;
    } expect[] = {
        {7, 0, 0, false, Md5("")},
        {8, 10, 2, false, Md5("0123456789")},
        {9, 3, 1, false, Md5("abc")},
        {10, 0, -1, true, Md5(xmlText)},
        {11, 0x10000, 0, false, Md5(pattern)},
    };
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(lines[i]);
        rapidjson::Document doc;
        ASSERT_FALSE(doc.Parse(lines[i].c_str()).HasParseError());
        EXPECT_EQ(doc["cmd"].GetInt(), expect[i].command);
        EXPECT_TRUE(doc["ok"].GetBool());
        EXPECT_TRUE(doc["pad_zero"].GetBool());
        // Every frame, whatever its data, ends on a four-byte boundary once padded.
        EXPECT_EQ((doc["dl"].GetUint() + doc["pad"].GetUint()) % 4, 0u);
        if (expect[i].pad >= 0)
        {
            EXPECT_EQ(doc["dl"].GetUint(), expect[i].dl);
            EXPECT_EQ(doc["pad"].GetInt(), expect[i].pad);
        }
        EXPECT_EQ(doc["ul"].GetUint() != 0, expect[i].compressed);
        if (expect[i].compressed)
        {
            EXPECT_TRUE(doc["rfc1950"].GetBool());
            EXPECT_EQ(doc["inflated"].GetUint(), xmlText.size());
            EXPECT_EQ(doc["ul"].GetUint(), xmlText.size());
        }
        EXPECT_EQ(doc["md5"].GetString(), expect[i].md5);
    }
    rapidjson::Document first;
    first.Parse(lines[0].c_str());
    EXPECT_EQ(first["p"][0].GetUint64(), 0x0102030405060708ull);
    EXPECT_EQ(first["p"][3].GetUint64(), 0xFFFFFFFFFFFFFFFFull);
    rapidjson::Document last;
    last.Parse(lines[4].c_str());
    EXPECT_EQ(last["off"].GetUint64(), 0x12345u);
}

TEST_F(AdminConnectTest, WeDecodeEveryFrameThePeerSends)
{
    // The peer sends four messages with a heartbeat among them, so exactly four handler calls are
    // expected.
    auto conn = Start("send");
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 4; }));
    const auto got = conn->Got();
    EXPECT_EQ(got[0].command, 12);
    EXPECT_EQ(got[0].text, ItemsXml(500, "peer"));
    EXPECT_NE(got[0].uncompressed, 0u);
    EXPECT_EQ(std::vector<uint64_t>(got[0].p, got[0].p + 4), (std::vector<uint64_t>{1, 2, 3, 4}));
    // Pad bytes carry no meaning; the heartbeat never reaches the handler.
    EXPECT_EQ(got[1].command, 13);
    EXPECT_EQ(got[1].text, "0123456789");
    EXPECT_EQ(got[2].command, 14);
    EXPECT_EQ(got[2].offset, 0x12345u);
    EXPECT_EQ(got[2].data, Pattern(0x10000));
    // The sector numbers that held the data, in order.
    EXPECT_EQ(got[2].blocks, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(got[3].command, 15);
    EXPECT_EQ(got[3].p[0], 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(got[3].p[3], 7u);
    EXPECT_EQ(got[3].dataLength, 0u);
    EXPECT_EQ(conn->Closed(), 0);
}

// Forty ticks take the clock 40 s past the start, beyond the 30 s silence limit, so only the
// peer's answers to the heartbeats keep the link up.
TEST_F(AdminConnectTest, HeartbeatOnlyLinkStaysUp)
{
    auto conn = Start("echo");
    for (int tick = 0; tick < 40; ++tick)
    {
        // Each tick moves the clock first, so a receive time equal to g_Now proves an answer came
        // after this tick's heartbeat.
        g_Now += 1000;
        ASSERT_TRUE(conn->Tick()) << tick;
        // The peer's answer refreshes the receive time.
        ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.LastRecvTime() == g_Now.load(); })) << tick;
    }
    EXPECT_TRUE(conn->socket().is_open());
    EXPECT_EQ(conn->GotCount(), 0u);
    EXPECT_EQ(conn->Closed(), 0);
}

TEST_F(AdminConnectTest, SilentPeerIsClosedOnceAfterThirtySeconds)
{
    // The silent peer never sends, so the receive time stays at the start value of 1000.
    auto conn = Start("silent");
    // Exactly 30000 ms of silence is still allowed; one more millisecond closes, so the limit is
    // strictly greater than thirty seconds.
    g_Now += 30000;
    EXPECT_TRUE(conn->Tick());
    EXPECT_TRUE(conn->socket().is_open());
    g_Now += 1;
    EXPECT_FALSE(conn->Tick());
    // Tick closed the socket itself, before any posted close notice has run.
    EXPECT_FALSE(conn->socket().is_open());
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_nClosed == 1; }));
    // A tick on the closed connection neither logs nor closes again.
    conn->Tick();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(conn->Closed(), 1);
    // The time-out entry and the close entry each appear once, though Tick ran again on the closed
    // link.
    EXPECT_EQ(LogCount("CAdminConnect::OnTime out, connect will close, remote ip:127.0.0.1:"), 1);
    EXPECT_EQ(LogCount("Close a admin Connect, Remote IP:127.0.0.1:"), 1);
    // The peer reports seeing the link end.
    EXPECT_NE(m_Peer.Join().find("closed"), std::string::npos);
}

TEST_F(AdminConnectTest, BadTailMagicClosesAtOnce)
{
    auto conn = Start("badtail");
    // The frame is refused before any handler call; the absence of "error:" entries shows the
    // close came from the frame check and not from a socket error.
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_nClosed == 1; }));
    EXPECT_EQ(conn->GotCount(), 0u);
    EXPECT_EQ(LogCount("Close a admin Connect"), 1);
    EXPECT_EQ(LogCount("error:"), 0);
}

TEST_F(AdminConnectTest, ResetInTheMiddleOfDataRetriesTenTimesThenCloses)
{
    auto conn = Start("reset");
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_nClosed == 1; })) << AllLog();
    // Seconds since steady_clock's epoch, the clock the existing comment says the peer stamps
    // with.
    const double closed = std::chrono::duration<double>(conn->m_ClosedAt.time_since_epoch()).count();
    // The peer's stamp of the reset, on the same monotonic clock.
    const std::string said = m_Peer.Join();
    ASSERT_EQ(said.rfind("reset ", 0), 0u) << said;
    // The peer's output begins with "reset " followed by its stamp in seconds, hence substr(6).
    const double reset = std::stod(said.substr(6));
    // Ten retries 10 ms apart before the link is given up.
    EXPECT_GE(closed - reset, 0.095);
    // The upper bound keeps the retries from stretching far past their ten pauses.
    EXPECT_LT(closed - reset, 2.0);
    // One entry for the failed data read and none for a header, so the reset was met in the middle
    // of data.
    EXPECT_EQ(LogCount("CAdminConnect::handle_readData error:"), 1);
    EXPECT_EQ(LogCount("handle_readhead error"), 0);
    EXPECT_EQ(conn->GotCount(), 0u);
}

TEST_F(AdminConnectTest, ReceiveBudgetHoldsTheNextHeaderUntilTheTick)
{
    auto conn = Start("budget", 0, 100);
    // 0 + 64 < 100: the first header is read; 64 + 64 >= 100 holds the next.
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 1; }));
    // 300 ms with no second message shows the header is held, not just slow.
    EXPECT_FALSE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 2; }, 300ms));
    // The tick opens a new receive budget, which lets the held header be read.
    ASSERT_TRUE(conn->Tick());
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 2; }));
    EXPECT_FALSE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 3; }, 200ms));
    ASSERT_TRUE(conn->Tick());
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_Got.size() == 3; }));
    // The third message is command 7.
    EXPECT_EQ(conn->Got()[2].command, 7);
}

TEST_F(AdminConnectTest, SendBudgetLetsOneMessageASecondGoHoweverLarge)
{
    auto conn = Start("decode 2");
    conn->SetLimits(100, 0);
    const std::string big(1000, 'b');
    // Ten times the budget: it goes all the same, as the first of its second,
    // and the next one waits for the tick.
    ASSERT_TRUE(conn->SendCommand(30, 0, 0, 0, 0, big.data(), 1000, false));
    ASSERT_TRUE(conn->SendCommand(31, 0, 0, 0, 0, nullptr, 0, false));
    // Bytes counted as sent show the first message has started out.
    ASSERT_TRUE(conn->PollFor([](CPeerConnect& c) { return c.Locked([](CPeerConnect& l) { return l.SendBytes(); }) > 0; }));
    std::this_thread::sleep_for(100ms);
    // The second message still waits in the queue 100 ms later, held by the budget.
    EXPECT_EQ(conn->Queued(), 1u);
    // The tick starts a new second, releasing the queued message.
    ASSERT_TRUE(conn->Tick());
    ASSERT_TRUE(conn->PollFor([](CPeerConnect& c) { return c.SendIdle(); }));
    conn->Close();
    const std::vector<std::string> lines = Lines(m_Peer.Join());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_NE(lines[0].find("\"cmd\": 30"), std::string::npos);
    EXPECT_NE(lines[1].find("\"cmd\": 31"), std::string::npos);
}

TEST_F(AdminConnectTest, SentListIsQueuedAgainAfterThirtySeconds)
{
    auto conn = Start("decode 2");
    auto request = conn->NewMsg();
    request->SetHead(59, 0, 0, 0, 0);
    ASSERT_TRUE(request->SetData(conn->Sectors(), "0123", 4, false));
    // SendMsg_Save sends the request and keeps it in the sent list, the list ResendMsgOnTimeout_
    // walks.
    ASSERT_TRUE(conn->Locked([&](CPeerConnect& c) { return c.SendMsg_Save(request); }));
    g_Now += 30000;
    // At exactly 30000 ms the request is not resent; at 30001 it is, the same strict limit as the
    // silence rule.
    EXPECT_FALSE(conn->Locked([](CPeerConnect& c) { return c.ResendMsgOnTimeout_(); }));
    g_Now += 1;
    EXPECT_TRUE(conn->Locked([](CPeerConnect& c) { return c.ResendMsgOnTimeout_(); }));
    EXPECT_EQ(LogCount("resend download command message on time out!"), 1);
    ASSERT_TRUE(conn->PollFor([](CPeerConnect& c) { return c.SendIdle(); }));
    conn->Close();
    const std::vector<std::string> lines = Lines(m_Peer.Join());
    ASSERT_GE(lines.size(), 2u);
    // The peer sees command 59 twice, the send and the resend.
    EXPECT_NE(lines[0].find("\"cmd\": 59"), std::string::npos);
    EXPECT_NE(lines[1].find("\"cmd\": 59"), std::string::npos);
}

TEST_F(AdminConnectTest, UnhandledMessageClosesWithItsCommandLogged)
{
    // The handler answers false, so the first message, command 5, closes the link.
    auto conn = Start("budget", 0, 0, false);
    ASSERT_TRUE(conn->WaitFor([](CPeerConnect& c) { return c.m_nClosed == 1; }));
    EXPECT_EQ(conn->GotCount(), 1u);
    EXPECT_EQ(LogCount("handle_message, process command error, command ID: 5, Remote IP:127.0.0.1:"), 1);
    // The owner's close of a closed link: false, no entry, nothing posted.
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(LogCount("Close a admin Connect"), 1);
    EXPECT_FALSE(conn->SendCommand(1, 0, 0, 0, 0, nullptr, 0, false));
    // Sends and reads are refused once the link is closed.
    EXPECT_FALSE(conn->StartRead());
}

TEST(AdminConnectSentList, CheckOperationsMatchTheirReplies)
{
    // No socket and the io context is never run; only the sent list is exercised, on the real
    // clock.
    boost::asio::io_context io;
    auto sectors = std::make_shared<CSector4KPool>();
    auto conn = std::make_shared<CPeerConnect>(io, sectors);
    // Parameter 2 and the data length stand for the length and the offset argument for the offset
    // that the checks compare with a reply's.
    auto make = [&](uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint32_t dl, uint64_t offset) {
        auto msg = conn->NewMsg();
        msg->SetHead(command, p1, p2, p3, 0);
        msg->CreateDataBuffer(conn->Sectors(), dl, 0, offset);
        return msg;
    };
    // A closed link still keeps what it was asked to remember.
    auto save = [&](const CAdminConnect::MsgPtr& msg) {
        return conn->Locked([&](CPeerConnect& c) { c.SendMsg_Save(msg); return true; });
    };

    save(make(59, 0, 0, 0, 512, 0x20000));  // write disk
    save(make(61, 0, 7, 8, 0, 0));          // write disk SHA-1
    save(make(35, 0, 0, 0, 1024, 0x30000)); // write image

    // A reply carries command 1 with parameter 1 as the result and parameters 2 and 3 as the
    // length and offset to match.
    auto reply = [&](uint64_t p1, uint64_t p2, uint64_t p3) { return make(1, p1, p2, p3, 0, 0); };
    auto check = [&](auto op, const CAdminConnect::MsgPtr& r) {
        return conn->Locked([&](CPeerConnect& c) { return (c.*op)(r); });
    };
    // Parameter 1 of 0 means "failed": nothing is removed.
    EXPECT_FALSE(check(&CAdminConnect::OnWriteDiskResponseCheckSended, reply(0, 512, 0x20000)));
    // The oldest is a write-disk request: the image check does not look further.
    EXPECT_FALSE(check(&CAdminConnect::OnWriteImageResponseCheckSended, reply(1, 1024, 0x30000)));
    // Write-disk checks find their match anywhere in the list.
    EXPECT_TRUE(check(&CAdminConnect::OnWriteDiskSha1ResponseCheckSended, reply(1, 7, 8)));
    // An offset one past the request's does not match.
    EXPECT_FALSE(check(&CAdminConnect::OnWriteDiskResponseCheckSended, reply(1, 512, 0x20001)));
    EXPECT_TRUE(check(&CAdminConnect::OnWriteDiskResponseCheckSended, reply(1, 512, 0x20000)));
    EXPECT_TRUE(check(&CAdminConnect::OnWriteImageResponseCheckSended, reply(1, 1024, 0x30000)));
    // All three saved requests were matched above, so nothing is resent.
    EXPECT_FALSE(conn->Locked([](CPeerConnect& c) { return c.ResendMsgOnTimeout_(); }));

    // Read-image replies match the oldest by length and offset, a local one only itself.
    save(make(34, 0, 4096, 0x50000, 0, 0));
    // An offset one past the saved request's does not match.
    EXPECT_FALSE(check(&CAdminConnect::OnReadImageResponseCheckSended, make(1, 0, 0, 0, 4096, 0x50001)));
    EXPECT_TRUE(check(&CAdminConnect::OnReadImageResponseCheckSended, make(1, 0, 0, 0, 4096, 0x50000)));
    auto local = make(34, 0, 0, 0, 0, 0);
    local->m_bLocal = true;
    save(local);
    // A non-local reply with zero length and offset does not match the local entry.
    EXPECT_FALSE(check(&CAdminConnect::OnReadImageResponseCheckSended, make(1, 0, 0, 0, 0, 0)));
    EXPECT_TRUE(check(&CAdminConnect::OnReadImageResponseCheckSended, local));

    // Each of these checks looks only at the oldest entry and wants its own command there; a
    // different command at the head refuses, the matching one is accepted.
    struct Oldest
    {
        uint16_t command;
        bool (CAdminConnect::*op)();
    } oldest[] = {
        {63, &CAdminConnect::OnUploadDiskEndResponseCheckSended},
        {76, &CAdminConnect::OnUploadImageEndResponseCheckSended},
        {36, &CAdminConnect::OnCloseImageResponseCheckSended},
    };
    for (const Oldest& o : oldest)
    {
        SCOPED_TRACE(o.command);
        save(make(o.command + 1, 0, 0, 0, 0, 0));
        EXPECT_FALSE(conn->Locked([&](CPeerConnect& c) { return (c.*o.op)(); }));
        // Empties the list between the two halves, so the second save is the oldest entry.
        conn->Locked([](CPeerConnect& c) { c.ClearSended(); return true; });
        save(make(o.command, 0, 0, 0, 0, 0));
        EXPECT_TRUE(conn->Locked([&](CPeerConnect& c) { return (c.*o.op)(); }));
    }
}

namespace
{
// Records how an outgoing connect ended: -1 on a connect error, 1 when the first read started, -2
// when it could not, then wakes WaitFor.
class CDialConnect : public CPeerConnect
{
public:
    using CPeerConnect::CPeerConnect;
    void handle_connect(const boost::system::error_code& error) override
    {
        // StartRead runs only after a successful connect, so a failed connect never queues a read.
        m_Connected = error ? -1 : (StartRead() ? 1 : -2);
        m_Cv.notify_all();
    }
    std::atomic<int> m_Connected{0};
};

// A link whose peer is one end of a socket pair, run on the test thread.
struct PairLink
{
    // The connection's end of a UNIX stream socket pair, with its handlers run only when Poll is
    // called on the test thread, so each case controls exactly when they run; if socketpair fails,
    // m_Conn stays empty and m_Peer stays -1.
    PairLink()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
            return;
        m_Peer = fds[1];
        m_Conn = std::make_shared<CPeerConnect>(m_Io, m_Sectors);
        m_Conn->socket().assign(tcp::v4(), fds[0]);
        m_Conn->StartRead();
    }
    ~PairLink()
    {
        // Closing and then polling lets the cancelled operations run before the io context is
        // destroyed.
        if (m_Conn)
            m_Conn->Close();
        Poll();
        if (m_Peer >= 0)
            ::close(m_Peer);
    }
    // Non-blocking, and the result is ignored, so the streams sent must fit in the socket buffer.
    void Send(const std::string& bytes) { (void)::send(m_Peer, bytes.data(), bytes.size(), MSG_DONTWAIT); }
    void Poll()
    {
        // restart is needed because poll leaves the context stopped once it runs out of ready
        // work; the loop repeats until a pass runs no handler.
        m_Io.restart();
        while (m_Io.poll() > 0)
            ;
    }
    boost::asio::io_context m_Io;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::shared_ptr<CPeerConnect> m_Conn;
    int m_Peer = -1;
};

// A header carrying the command and data length, then the data, then zero bytes up to
// PaddedLength; ten data bytes get two pad bytes.
std::string Frame(uint16_t command, const std::string& data)
{
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, command, 0, 0, 0, 0);
    StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
    std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
    frame += data;
    frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
    return frame;
}
}  // namespace

TEST_F(AdminConnectTest, OutgoingConnectionReportsItsOutcome)
{
    auto dial = std::make_shared<CDialConnect>(m_Io, m_Sectors);
    // Connect only starts the attempt and reports true; the outcome arrives later through
    // handle_connect.
    ASSERT_TRUE(dial->Connect(m_Acceptor.local_endpoint()));
    tcp::socket server(m_Io);
    // Accepting on the test thread completes the connect the I/O thread is waiting on.
    m_Acceptor.accept(server);
    ASSERT_TRUE(dial->WaitFor([&](CPeerConnect&) { return dial->m_Connected != 0; }));
    EXPECT_EQ(dial->m_Connected, 1);
    EXPECT_EQ(LogCount("CAdminConnect start connect: 127.0.0.1:"), 1);
    dial->Close();

    // Nothing listens on a port the acceptor gave up.
    tcp::acceptor gone(m_Io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    const tcp::endpoint nowhere = gone.local_endpoint();
    gone.close();
    auto failed = std::make_shared<CDialConnect>(m_Io, m_Sectors);
    // The attempt to a closed port still starts, and the refusal comes back as -1.
    ASSERT_TRUE(failed->Connect(nowhere));
    ASSERT_TRUE(failed->WaitFor([&](CPeerConnect&) { return failed->m_Connected != 0; }));
    EXPECT_EQ(failed->m_Connected, -1);
    failed->Close();
}

TEST_F(AdminConnectTest, ShortHeaderThenEndOfStreamClosesAfterRetries)
{
    PairLink link;
    // Thirty bytes of a header, then the end of the stream, so the header read can never complete.
    link.Send(Frame(2, "").substr(0, 30));
    ::shutdown(link.m_Peer, SHUT_WR);
    // Up to 300 polls with 2 ms pauses leave room for the read retries before the close.
    for (int i = 0; i < 300 && link.m_Conn->Closed() == 0; ++i)
    {
        link.Poll();
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(link.m_Conn->Closed(), 1);
    EXPECT_EQ(link.m_Conn->GotCount(), 0u);
    // One header-read error entry, however many retries came before it.
    EXPECT_EQ(LogCount("CAdminConnect::handle_readhead error:"), 1);
}

TEST_F(AdminConnectTest, MutatedStreamsEndReadingOrClosed)
{
    // A fixed seed makes every one of the 300 rounds repeat run after run.
    std::mt19937 gen(77);
    // A ten-byte message, a heartbeat and a 700-byte message, each framed and padded.
    const std::string base = Frame(2, "0123456789") + Frame(0, "") + Frame(4, std::string(700, 'd'));
    for (int round = 0; round < 300; ++round)
    {
        std::string stream = base;
        for (int k = 0; k < 4; ++k)
            stream[gen() % stream.size()] = static_cast<char>(gen());
        PairLink link;
        link.Send(stream);
        link.Poll();
        // Every message handed over was whole and within its limits.
        for (const auto& got : link.m_Conn->Got())
            ASSERT_LE(got.data.size(), msg_head::PaddedLength(got.dataLength) + 0u);
        // A broken stream may end the link, but never more than once.
        ASSERT_LE(link.m_Conn->Closed(), 1);
    }
}

TEST_F(AdminConnectTest, DocumentAndNumberFormsAndRefusedText)
{
    auto conn = Start("decode 2");
    auto xml = std::make_shared<CMarkup>();
    xml->AddElem(L"Item", L"shared document");
    ASSERT_TRUE(conn->SendCommand_ptr(40, xml, 9, 0, 0, 0));
    // A null document is refused.
    EXPECT_FALSE(conn->SendCommand_ptr(41, nullptr, 0, 0, 0, 0));
    // More than one message may carry: refused, nothing sent.
    EXPECT_FALSE(conn->SendCommand_S(42, std::string(0xA00000, 'x'), 0, 0, 0, 0));
    // A message of parameters only, which the peer sees with a data length of zero.
    ASSERT_TRUE(conn->SendCommand_Number(43, 1, 2, 3, 4));
    const std::string remote = conn->GetRemoteAddress();
    EXPECT_EQ(remote.rfind("127.0.0.1:", 0), 0u) << remote;
    ASSERT_TRUE(conn->PollFor([](CPeerConnect& c) { return c.SendIdle(); }));
    conn->Close();
    // After close the address reads as all zeros with port 0.
    EXPECT_EQ(conn->GetRemoteAddress(), "0.0.0.0:0");
    const std::vector<std::string> lines = Lines(m_Peer.Join());
    // Only commands 40 and 43 reached the peer, so the two refused sends put nothing on the wire.
    ASSERT_GE(lines.size(), 2u);
    rapidjson::Document doc;
    ASSERT_FALSE(doc.Parse(lines[0].c_str()).HasParseError());
    EXPECT_EQ(doc["cmd"].GetInt(), 40);
    EXPECT_NE(std::string(doc["text"].GetString()).find("<Item>shared document</Item>"), std::string::npos);
    ASSERT_FALSE(doc.Parse(lines[1].c_str()).HasParseError());
    EXPECT_EQ(doc["cmd"].GetInt(), 43);
    EXPECT_EQ(doc["dl"].GetUint(), 0u);
    EXPECT_EQ(doc["p"][3].GetUint64(), 4u);
}

TEST(AdminConnectTick, RealTimerSendsAHeartbeatEveryPeriod)
{
    // The real timer at a short period, and the real clock.
    class CFastConnect : public CPeerConnect
    {
    public:
        CFastConnect(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool) : CPeerConnect(io, pool)
        {
            m_TickInterval = boost::posix_time::milliseconds(20);
        }
    };
    boost::asio::io_context io;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto conn = std::make_shared<CFastConnect>(io, std::make_shared<CSector4KPool>());
    conn->socket().assign(tcp::v4(), fds[0]);
    ASSERT_TRUE(conn->StartRead());
    // 150 ms at a 20 ms period gives room for several ticks; at least three heartbeats are
    // required.
    io.run_for(std::chrono::milliseconds(150));
    std::string got(4096, '\0');
    // Non-blocking read of whatever the heartbeats left in the pair's buffer.
    const ssize_t n = ::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT);
    ASSERT_GE(n, 3 * 64);
    // Only whole 64-byte headers arrive, so no heartbeat was cut short.
    ASSERT_EQ(n % 64, 0);
    for (ssize_t at = 0; at < n; at += 64)
    {
        const uint8_t* head = reinterpret_cast<const uint8_t*>(got.data()) + at;
        EXPECT_EQ(LoadBE32(head), msg_head::kMagic);
        EXPECT_EQ(LoadBE16(head + msg_head::kCommand), 0);
    }
    EXPECT_TRUE(conn->socket().is_open());
    conn->Close();
    io.run_for(std::chrono::milliseconds(20));
    EXPECT_EQ(conn->Closed(), 0);  // an owner's close posts nothing
    ::close(fds[1]);
}

TEST_F(AdminConnectTest, PeerThatDoesNotReadGetsNoHeartbeatsAndIsClosedAtTheQueueLimit)
{
    PairLink link;
    auto& conn = link.m_Conn;
    // Queue limit of 256 KiB, in bytes.
    conn->SetQueueLimit(256 * 1024);
    const std::string block(64 * 1024, 'q');
    // The first one fills the socket and stays in flight.
    ASSERT_TRUE(conn->SendCommand(40, 0, 0, 0, 0, std::string(4 << 20, 'w').data(), 4 << 20, false));
    link.Poll();
    ASSERT_FALSE(conn->SendIdle());
    g_Now += 1000;
    ASSERT_TRUE(conn->Tick());
    EXPECT_EQ(conn->Queued(), 0u);  // no heartbeat behind a write in flight
    int accepted = 0;
    // The loop stops at the first refused send; the 64 bound ends it even if none is refused.
    while (accepted < 64 && conn->SendCommand(41, 0, 0, 0, 0, block.data(), 64 * 1024, false))
        ++accepted;
    // 256 KiB hold three 64 KiB messages with their headers, not four.
    EXPECT_EQ(accepted, 3);
    // The refused send closed the socket at once.
    EXPECT_FALSE(conn->socket().is_open());
    link.Poll();
    // The close notice runs only through the io context, hence the poll before it is counted.
    EXPECT_EQ(conn->Closed(), 1);
    EXPECT_EQ(LogCount("CAdminConnect send queue full, connect will close"), 1);
}

TEST_F(AdminConnectTest, OperationsOfAClosedLinkDoNothingOnTheNextOne)
{
    PairLink link;
    auto& conn = link.m_Conn;
    // A write in flight and a read pending when the link closes.
    ASSERT_TRUE(conn->SendCommand(40, 0, 0, 0, 0, std::string(4 << 20, 'w').data(), 4 << 20, false));
    link.Poll();
    ASSERT_FALSE(conn->SendIdle());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    {
        // Closed and open again before the cancelled operations have run.
        conn->Close();
        conn->socket().assign(tcp::v4(), fds[0]);
        ASSERT_TRUE(conn->StartRead());
    }
    for (int i = 0; i < 20; ++i)
    {
        link.Poll();
        std::this_thread::sleep_for(2ms);  // past the read retry pause
    }
    char byte = 0;
    // Nothing arrives on the new link, so no part of the old 4 MiB message was written there.
    EXPECT_EQ(::recv(fds[1], &byte, 1, MSG_DONTWAIT), -1) << "the old message went on the new link";
    // The old write counts as finished, nothing left in flight.
    EXPECT_TRUE(conn->SendIdle());
    // The new link reads its own messages, once each.
    const std::string frame = Frame(2, "") + Frame(3, "");
    ASSERT_EQ(::send(fds[1], frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
    for (int i = 0; i < 100 && conn->GotCount() < 2; ++i)
    {
        link.Poll();
        std::this_thread::sleep_for(2ms);
    }
    const std::vector<Received_> got = conn->Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].command, 2);
    EXPECT_EQ(got[1].command, 3);
    // The cancelled operations of the old link left no error entries.
    EXPECT_EQ(LogCount("error:"), 0);
    conn->Close();
    link.Poll();
    ::close(fds[1]);
}

TEST_F(AdminConnectTest, TickThatClosesForSilenceStaysInstalledAndRunsAgainOnTheNextLink)
{
    PairLink link;
    auto& conn = link.m_Conn;
    // The real timer runs every 5 ms, but the time it reads is still the fake clock.
    conn->FastTick();
    // One millisecond past the thirty-second silence limit, so the next timer tick closes the
    // link.
    g_Now += 30001;
    for (int i = 0; i < 100 && conn->Closed() == 0; ++i)
    {
        link.Poll();
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(conn->Closed(), 1);
    EXPECT_TRUE(conn->TickInstalled());  // not torn down from inside its own call
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // A new socket and a new read on the same connection object.
    conn->socket().assign(tcp::v4(), fds[0]);
    ASSERT_TRUE(conn->StartRead());
    for (int i = 0; i < 10; ++i)
    {
        link.Poll();
        std::this_thread::sleep_for(2ms);
    }
    std::string got(4096, '\0');
    // The timer that closed the old link is still running and now sends heartbeats on the new one.
    EXPECT_GE(::recv(fds[1], got.data(), got.size(), MSG_DONTWAIT), 64);  // heartbeats again
    conn->Close();
    link.Poll();
    ::close(fds[1]);
}
