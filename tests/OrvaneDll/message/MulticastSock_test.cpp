// The multicast socket: the limit table and the open retries on their own,
// then real datagrams between two network namespaces of the test's own
// (this thread enters side A; python peers run in A and B). Ticks are driven
// by the test unless a test asks for the real timer, and the sleeper is
// recorded instead of sleeping.
#include "OrvaneDll/message/MulticastSock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::udp;
using namespace std::chrono_literals;

namespace
{
struct Got_
{
    std::string from;
    uint16_t command;
    uint64_t p1, p2, p3, p4;
    uint32_t dataLength;
    std::string text;  // the actual data, inflated when compressed
};

struct State_
{
    uint16_t sending, receiving, maxSending, maxReceiving, packetSize;
    uint32_t lastSendBytes, sendBytes, recvBytes, sendLimit, sendDelay;
    size_t queued;
};

class CTestSock : public CMulticastSock
{
public:
    CTestSock(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool, uint32_t sendBuffer,
              uint32_t recvBuffer, boost::posix_time::time_duration tick = boost::posix_time::hours(1))
        : CMulticastSock(io, std::move(pool), sendBuffer, recvBuffer)
    {
        m_TickInterval = tick;
        m_Sleep = [this](uint32_t us) {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_Sleeps.push_back(us);
        };
    }

    void OnStarted() override { ++m_nStarted; }
    bool handle_message(const udp::endpoint& from, const MsgPtr& msg) override
    {
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_Got.push_back({from.address().to_string(), msg->GetCommand(), msg->GetParam1(), msg->GetParam2(),
                             msg->GetParam3(), msg->GetParam4(), msg->GetDataLength(),
                             msg->GetActualText_Utf8()});
        }
        m_Cv.notify_all();
        return true;
    }
    bool OnSecondTime() override
    {
        ++m_nTicks;
        return true;
    }
    void OnSendMsgEnd() override { ++m_nSendEnds; }

    bool Tick()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return OnTime();
    }
    bool CloseSocketLocked()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return CloseSocket();
    }
    bool CloseLocked()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return Close();
    }
    bool SendList(const std::vector<MsgPtr>& msgs)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return SendMsg_(nullptr, msgs);
    }
    // `bytes` as one completed receive of the current socket.
    void Feed(const std::string& bytes)
    {
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        ASSERT_TRUE(msg->CreateDataBuffer(m_pSectorPool, kReceiveBlock, 0, 0));
        // Where a receive puts the data; found before the header is overwritten.
        uint8_t* block = msg->GetDataBuffer(false).first;
        ASSERT_TRUE(block);
        const size_t head = std::min(bytes.size(), msg_head::kSize);
        std::memcpy(msg->m_Head.data(), bytes.data(), head);
        std::memcpy(block, bytes.data() + head, bytes.size() - head);
        handle_received(m_nSocketGen, std::make_shared<udp::endpoint>(), msg, {}, bytes.size());
    }
    MsgPtr Make(uint16_t command, uint64_t p1, const std::string& data)
    {
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        msg->SetHead(command, p1, 0, 0, 0);
        EXPECT_TRUE(msg->SetData(m_pSectorPool, data.data(), static_cast<uint32_t>(data.size()), false));
        return msg;
    }
    State_ Get()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return {m_nSending,     m_nReceiving, m_nMaxSending, m_nMaxReceiving, m_nPacketSize, m_nLastSendBytes,
                m_nSendBytes,   m_nRecvBytes, m_nSendLimit,  m_nSendDelay,    m_listSend.size()};
    }
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> guard(m_Mx);
        while (!pred(*this))
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            m_Cv.wait_for(guard, 5ms);
        }
        return true;
    }
    std::vector<Got_> Got()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Got;
    }
    std::vector<uint32_t> Sleeps()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Sleeps;
    }
    // The tick as if it had been due `ago` earlier (negative: not yet due);
    // the wait it leaves for the next one.
    boost::posix_time::time_duration TickDue(boost::posix_time::time_duration ago)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_pTimer->m_Timer.expires_at(boost::posix_time::microsec_clock::universal_time() - ago);
        OnTime();
        return m_pTimer->m_Interval;
    }

    std::mutex m_Mx;
    std::condition_variable m_Cv;
    std::vector<Got_> m_Got;
    std::vector<uint32_t> m_Sleeps;
    std::atomic<int> m_nStarted{0};
    std::atomic<int> m_nTicks{0};
    std::atomic<int> m_nSendEnds{0};
};
using SockPtr = std::shared_ptr<CTestSock>;

// A python peer whose output lines are read as they come.
class CLinePeer
{
public:
    void Start(const std::string& command)
    {
        m_Thread = std::thread([this, command] {
            FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
            if (!pipe)
                return;
            char line[70000];
            while (std::fgets(line, sizeof line, pipe))
            {
                std::string text(line);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                {
                    std::lock_guard<std::mutex> guard(m_Mx);
                    m_Lines.push_back(std::move(text));
                }
                m_Cv.notify_all();
            }
            ::pclose(pipe);
            {
                std::lock_guard<std::mutex> guard(m_Mx);
                m_bEnded = true;
            }
            m_Cv.notify_all();
        });
    }
    // Waits until a line starting with `prefix` has come (or the peer ended).
    bool WaitLine(const std::string& prefix, std::chrono::milliseconds limit = 10000ms)
    {
        std::unique_lock<std::mutex> guard(m_Mx);
        return m_Cv.wait_for(guard, limit, [&] {
            for (const auto& line : m_Lines)
                if (line.rfind(prefix, 0) == 0)
                    return true;
            return m_bEnded;
        }) && HasLine_(prefix);
    }
    // The JSON lines seen so far.
    std::vector<std::string> Datagrams()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        std::vector<std::string> out;
        for (const auto& line : m_Lines)
            if (!line.empty() && line[0] == '{')
                out.push_back(line);
        return out;
    }
    bool WaitDatagrams(size_t count, std::chrono::milliseconds limit = 10000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (Datagrams().size() < count)
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    std::string All()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        std::string all;
        for (const auto& line : m_Lines)
            all += line + "\n";
        return all;
    }
    void Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
    }
    ~CLinePeer() { Join(); }

private:
    bool HasLine_(const std::string& prefix)
    {
        for (const auto& line : m_Lines)
            if (line.rfind(prefix, 0) == 0)
                return true;
        return false;
    }

    std::thread m_Thread;
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    std::vector<std::string> m_Lines;
    bool m_bEnded = false;
};

std::string Python()
{
    // The system interpreter starts in a tenth of the time a shim takes.
    return boost::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

std::string PeerScript()
{
    return "'" + std::string(ORVANE_TEST_SRC_DIR) + "/multicast_peer.py'";
}

std::string Pattern(size_t size)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7) & 0xFF);
    return bytes;
}

std::string Md5(const std::string& bytes)
{
    MD5 digest(bytes.data(), static_cast<uint32_t>(bytes.size()));
    std::string hex = digest.hex_digest();
    for (char& c : hex)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
}

rapidjson::Document Json(const std::string& line)
{
    rapidjson::Document doc;
    doc.Parse(line.c_str());
    EXPECT_FALSE(doc.HasParseError()) << line;
    return doc;
}

std::atomic<uint32_t> g_Now{5000};
std::atomic<uint32_t> g_Step{0};
// The test's clock: moves on by g_Step at every reading.
uint32_t FakeNow()
{
    return g_Now.fetch_add(g_Step.load()) + g_Step.load();
}

class MulticastSockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Now = 5000;
        g_Step = 0;
        SetMonotonicSource(&FakeNow);
        ASSERT_TRUE(m_Log.StartLog(m_Dir.path(), L"multicast"));
    }
    void TearDown() override { SetMonotonicSource(nullptr); }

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
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    CTempDir m_Dir;
    CLogSystem m_Log;
    boost::asio::io_context m_Io;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
};

// Runs side A on this thread and the I/O context on another.
class MulticastNetnsTest : public MulticastSockTest
{
protected:
    void SetUp() override
    {
        MulticastSockTest::SetUp();
        std::string why;
        if (!m_Pair.Create(why))
            GTEST_SKIP() << why << "; the multicast tests need two namespaces of their own";
        ASSERT_TRUE(m_Pair.EnterA()) << "cannot enter " << m_Pair.NameA();
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        for (auto& sock : m_Socks)
            sock->CloseLocked();
        m_Work.reset();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        m_Socks.clear();
        m_Pair.Leave();
        m_Pair.Destroy();
        MulticastSockTest::TearDown();
    }

    SockPtr MakeSock(uint32_t sendBuffer, uint32_t recvBuffer,
                     boost::posix_time::time_duration tick = boost::posix_time::hours(1))
    {
        m_Socks.push_back(std::make_shared<CTestSock>(m_Io, m_Sectors, sendBuffer, recvBuffer, tick));
        return m_Socks.back();
    }
    // A receiver in side B (or A) that has joined the group.
    void StartReceiver(CLinePeer& peer, bool sideB, int count, double seconds)
    {
        const std::string command = Python() + " " + PeerScript() + " recv " + std::to_string(count) + " " +
                                    std::to_string(seconds);
        peer.Start(sideB ? m_Pair.InB(command) : m_Pair.InA(command));
        ASSERT_TRUE(peer.WaitLine("ready")) << peer.All();
    }

    CNetnsPair m_Pair;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    std::thread m_Thread;
    std::vector<SockPtr> m_Socks;
};

constexpr uint32_t k1MiB = 1u << 20;
constexpr uint32_t k50MiB = 50u << 20;

// A datagram: the header with `dataLength` and `actual` bytes of data after it.
std::string Datagram(uint16_t command, uint32_t dataLength, size_t actual, uint32_t magic = msg_head::kMagic)
{
    std::string bytes(msg_head::kSize + actual, '\0');
    auto* head = reinterpret_cast<uint8_t*>(bytes.data());
    msg_head::SetHead(head, command, 0, 0, 0, 0);
    StoreBE32(head + msg_head::kDataLength, dataLength);
    StoreBE32(head + msg_head::kMagic2, magic);
    return bytes;
}
}  // namespace

TEST_F(MulticastSockTest, LimitTableAndSaturatedCounts)
{
    struct Case_
    {
        uint32_t sendBuffer, recvBuffer, sendLimit, packetSize;
        uint16_t packet, maxSending, maxReceiving;
        uint32_t delay;
    };
    const Case_ cases[] = {
        {k50MiB, k50MiB, 0, 0, 65440, 800, 800, 50},
        {k50MiB, k50MiB, 70000000, 70000, 65440, 800, 800, 50},          // q 1068: q x 1000 too large
        {k50MiB, k50MiB, 5000000, 70000, 65440, 800, 800, 12157},        // q 76
        {k50MiB, k50MiB, 0, 1024, 1416, 35424, 800, 0},                   // 52428800 / 1480
        {k50MiB, k50MiB, 0, 1000, 1000, 49275, 800, 0},                   // 52428800 / 1064
        {k50MiB, k50MiB, 0, 1416, 1416, 35424, 800, 0},
        {k50MiB, k50MiB, 10000000, 8000, 8000, 6501, 800, 50},            // d 8064, q 1240
        {k50MiB, k50MiB, 1000000, 65440, 65440, 800, 800, 65666},         // q 15
        {k50MiB, k50MiB, 1000000, 65439, 65439, 800, 800, 65666},         // d 65503, q 15
        {k50MiB, k50MiB, 100000, 0, 65440, 800, 800, 999000},             // q 1
        {k50MiB, k50MiB, 65504, 0, 65440, 800, 800, 50},                  // not above d
        // 65,536 and more datagrams in flight or receives stay at 65,535
        {k50MiB, k50MiB, 0, 736, 736, 65535, 800, 0},
        {k50MiB, 0xFFFFFFFFu, 0, 1, 1, 65535, 65535, 0},
        // smaller than one datagram: nothing in flight, no receives
        {65503, 65503, 0, 0, 65440, 0, 0, 50},
        {1479, 0, 0, 1024, 1416, 0, 0, 0},
    };
    for (const Case_& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "buffers " << c.sendBuffer << "/" << c.recvBuffer << " limit "
                                        << c.sendLimit << " packet " << c.packetSize);
        auto sock = std::make_shared<CTestSock>(m_Io, m_Sectors, c.sendBuffer, c.recvBuffer);
        sock->SetLimit(c.sendLimit, c.packetSize);
        const State_ s = sock->Get();
        EXPECT_EQ(s.packetSize, c.packet);
        EXPECT_EQ(s.maxSending, c.maxSending);
        EXPECT_EQ(s.maxReceiving, c.maxReceiving);
        EXPECT_EQ(s.sendDelay, c.delay);
        EXPECT_EQ(s.sendLimit, c.sendLimit);
    }
    // As constructed: counts by the default datagram, saturated as well.
    auto sock = std::make_shared<CTestSock>(m_Io, m_Sectors, 0xFFFFFFFFu, k50MiB);
    const State_ s = sock->Get();
    EXPECT_EQ(s.packetSize, 65440);
    EXPECT_EQ(s.maxSending, 65535);
    EXPECT_EQ(s.maxReceiving, 800);
    EXPECT_EQ(s.sendDelay + s.sendLimit + s.sending + s.receiving + s.sendBytes, 0u);
}

TEST_F(MulticastSockTest, OpenGivesUpAfterTenTriesWithGrowingSleeps)
{
    // An address of no interface here: every bind fails, nothing is sent.
    auto sock = std::make_shared<CTestSock>(m_Io, m_Sectors, k1MiB, k1MiB);
    EXPECT_FALSE(sock->Start((192u << 24) | 2u << 8 | 1u));  // 192.0.2.1
    EXPECT_EQ(sock->m_nStarted, 0);
    EXPECT_FALSE(sock->socket().is_open());
    EXPECT_EQ(LogCount("ERROR!!! Multicast bind error, code:system:"), 10) << AllLog();
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(LogCount(" , bind address:192.0.2.1 , port:36001 , times:" + std::to_string(i) + "\r\n"), 1)
            << i;
    EXPECT_EQ(LogCount("join group local interface"), 0);
    const std::vector<uint32_t> sleeps = sock->Sleeps();
    ASSERT_EQ(sleeps.size(), 10u);
    for (uint32_t i = 0; i < 10; ++i)
        EXPECT_EQ(sleeps[i], (i + 1) * 100000) << i;
    // Closed: nothing is queued, nothing built.
    EXPECT_FALSE(sock->SendCommand(nullptr, 5, 0, 0, 0, 0, "abc", 3, 0));
    EXPECT_FALSE(sock->SendMsg(nullptr, sock->Make(5, 0, "abc")));
    EXPECT_EQ(sock->Get().queued, 0u);
}

TEST_F(MulticastSockTest, RejectedDatagramsAreLoggedAtMostOnceASecondWithTheCount)
{
    struct Step_
    {
        uint32_t now;
        std::string datagram;
        int times;  // count of the new entry, 0 for none
    };
    // The first is logged with count 1; within a second (1000 ms included)
    // nothing, valid datagrams not counted; a clock below the last stamp
    // (the count wrapped) logs again.
    const Step_ steps[] = {
        {5000, Datagram(5, 13, 12), 1},     {5200, Datagram(5, 0, 0, 0x12345678), 0},
        {5300, Datagram(6, 4, 4), 0},       {6000, Datagram(5, 0xA00001, 0), 0},
        {6001, Datagram(5, 100, 99), 3},    {6500, std::string(20, 'x'), 0},
        {100, Datagram(5, 2, 1), 2},
    };
    auto sock = std::make_shared<CTestSock>(m_Io, m_Sectors, k1MiB, k1MiB);
    int entries = 0;
    for (const Step_& step : steps)
    {
        g_Now = step.now;
        sock->Feed(step.datagram);
        entries += step.times ? 1 : 0;
        EXPECT_EQ(LogCount("ERROR!!! Multicast Sock received error, "), entries) << step.now;
        if (step.times)
        {
            const std::string all = AllLog();
            EXPECT_EQ(all.substr(all.rfind(" , Times:")), " , Times:" + std::to_string(step.times) + "\r\n\r\n")
                << step.now;
        }
    }
    EXPECT_EQ(LogCount("bytes_transferred:163, Head Length :64, Actual Data Length :0, Data Length :100 , "), 1);
    ASSERT_EQ(sock->Got().size(), 1u);
    EXPECT_EQ(sock->Got()[0].command, 6);
}

TEST_F(MulticastNetnsTest, SendsOneMessagePerDatagramToTheOtherHostOnly)
{
    CLinePeer other, same;
    StartReceiver(other, true, 5, 10);
    StartReceiver(same, false, 1, 1.5);
    auto sock = MakeSock(k1MiB, k1MiB);
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA)) << AllLog();
    EXPECT_EQ(sock->m_nStarted, 1);
    EXPECT_EQ(LogCount("Multicast join group local interface:10.77.0.1 , join address:239.3.6.1 , times:1\r\n"),
              1)
        << AllLog();
    EXPECT_EQ(LogCount("ERROR!!!"), 0) << AllLog();
    // Open already: refused, no second OnStarted.
    EXPECT_FALSE(sock->Start(CNetnsPair::kHostA));
    EXPECT_EQ(sock->m_nStarted, 1);

    const std::string block = Pattern(65440);
    ASSERT_TRUE(sock->SendCommand(nullptr, 7, 1, 2, 3, 0xFFFFFFFFFFFFFFFFull, block.data(), 65440, 0));
    ASSERT_TRUE(sock->SendCommand(nullptr, 8, 0, 0, 0, 0, "0123456789abc", 13, 0));
    ASSERT_TRUE(sock->SendCommand(nullptr, 9, 9, 0, 0, 0, nullptr, 0, 0));
    CMarkup xml;
    xml.AddElem(L"Items");
    for (int i = 0; i < 200; ++i)
        xml.AddChildElem(L"Item", L"über " + std::to_wstring(i));
    const std::string xmlText = ws2utf8(xml.GetDoc());
    ASSERT_TRUE(sock->SendCommand(nullptr, 10, xml, 1, 0, 0, 0));
    // A named endpoint instead of the group.
    const udp::endpoint direct(boost::asio::ip::make_address_v4(CNetnsPair::kAddressB), 36001);
    ASSERT_TRUE(sock->SendCommand(&direct, 11, 0, 0, 0, 0, "xy", 2, 0));

    ASSERT_TRUE(other.WaitDatagrams(5)) << other.All();
    const auto lines = other.Datagrams();
    struct Want_
    {
        int size, cmd, dl, pad;
        std::string md5;
    };
    const Want_ want[] = {{65504, 7, 65440, 0, Md5(block)},
                          {80, 8, 13, 3, Md5("0123456789abc")},
                          {64, 9, 0, 0, Md5("")},
                          {-1, 10, -1, -1, Md5(xmlText)},
                          {68, 11, 2, 2, Md5("xy")}};
    for (size_t i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(lines[i]);
        const auto doc = Json(lines[i]);
        EXPECT_EQ(doc["cmd"].GetInt(), want[i].cmd);
        EXPECT_TRUE(doc["ok"].GetBool());
        EXPECT_TRUE(doc["pad_zero"].GetBool());
        EXPECT_EQ(doc["src"].GetString(), std::string(CNetnsPair::kAddressA));
        EXPECT_EQ(doc["md5"].GetString(), want[i].md5);
        if (want[i].size >= 0)
        {
            EXPECT_EQ(doc["size"].GetInt(), want[i].size);
            EXPECT_EQ(doc["dl"].GetInt(), want[i].dl);
            EXPECT_EQ(doc["pad"].GetInt(), want[i].pad);
        }
        else
        {
            // Compressed because shorter, padded to 4.
            EXPECT_GT(doc["ul"].GetInt(), doc["dl"].GetInt());
            EXPECT_EQ(doc["size"].GetInt() % 4, 0);
        }
    }
    EXPECT_EQ(Json(lines[0])["p"][3].GetUint64(), 0xFFFFFFFFFFFFFFFFull);
    // Loopback is off: the receiver beside the sender got nothing.
    same.Join();
    EXPECT_TRUE(same.WaitLine("end 0")) << same.All();
    EXPECT_EQ(sock->Get().sending, 0);
}

TEST_F(MulticastNetnsTest, ReceivesValidDatagramsAndLogsAndDropsForgedOnes)
{
    // Two seconds pass between the forged datagrams: each gets its entry.
    g_Step = 2000;
    auto sock = MakeSock(k1MiB, k1MiB);
    ASSERT_TRUE(sock->Start(0)) << AllLog();
    EXPECT_EQ(LogCount("Multicast join group local interface:0.0.0.0 , join address:239.3.6.1 , times:1"), 1);
    EXPECT_EQ(sock->Get().receiving, 16);  // 1 MiB / 65,504
    CLinePeer peer;
    peer.Start(m_Pair.InB(Python() + " " + PeerScript() + " send " + CNetnsPair::kAddressB));
    ASSERT_TRUE(sock->WaitFor([](CTestSock& s) { return s.m_Got.size() >= 3; })) << peer.All() << AllLog();
    peer.Join();
    const auto got = sock->Got();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].command, 31);
    EXPECT_EQ(got[0].text, "0123456789abc");  // exactly header + data length, unpadded
    EXPECT_EQ(got[0].p1 + got[0].p2 + got[0].p3, 6u);
    EXPECT_EQ(got[0].p4, 4u);
    EXPECT_EQ(got[1].command, 33);
    EXPECT_EQ(got[1].p1, 7u);
    std::string items = "<Items>";
    for (int i = 0; i < 200; ++i)
        items += "<Item ID=\"" + std::to_string(i) + "\">peer</Item>";
    EXPECT_EQ(got[1].text, items + "</Items>");
    EXPECT_EQ(got[2].command, 34);
    EXPECT_EQ(Md5(got[2].text), Md5(Pattern(65440)));
    for (const auto& g : got)
        EXPECT_EQ(g.from, CNetnsPair::kAddressB);
    // One byte short, a scrap and a bad magic: logged with their sizes.
    EXPECT_EQ(LogCount("ERROR!!! Multicast Sock received error, bytes_transferred:76, Head Length :64, "
                       "Actual Data Length :0, Data Length :13 , Times:1\r\n"),
              1)
        << AllLog();
    EXPECT_EQ(LogCount("ERROR!!! Multicast Sock received error, bytes_transferred:20, "), 1) << AllLog();
    EXPECT_EQ(LogCount("ERROR!!! Multicast Sock received error, bytes_transferred:164, Head Length :64, "
                       "Actual Data Length :0, Data Length :100 , Times:1\r\n"),
              1)
        << AllLog();
    EXPECT_EQ(LogCount("ERROR!!!"), 3);
    // Every finished receive was re-armed.
    const State_ s = sock->Get();
    EXPECT_EQ(s.receiving, 16);
    EXPECT_GT(s.recvBytes, 65504u);
}

// Started on its unicast address (as the server's sender is), the socket
// still gets what peers send to the group, once each, and again after a
// close and restart.
TEST_F(MulticastNetnsTest, StartedOnAUnicastAddressReceivesTheGroupOnce)
{
    auto sock = MakeSock(k1MiB, k1MiB);
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA)) << AllLog();
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass);
        CLinePeer peer;
        peer.Start(m_Pair.InB(Python() + " " + PeerScript() + " flood " + CNetnsPair::kAddressB + " 5 100"));
        const size_t total = 5u * (pass + 1);
        ASSERT_TRUE(sock->WaitFor([total](CTestSock& s) { return s.m_Got.size() >= total; }, 20000ms))
            << peer.All() << AllLog();
        peer.Join();
        const auto got = sock->Got();
        ASSERT_EQ(got.size(), total);
        for (uint64_t i = 0; i < 5; ++i)
        {
            EXPECT_EQ(got[total - 5 + i].command, 40);
            EXPECT_EQ(got[total - 5 + i].p1, i);
            EXPECT_EQ(got[total - 5 + i].from, CNetnsPair::kAddressB);
        }
        EXPECT_EQ(LogCount("ERROR!!!"), 0) << AllLog();
        ASSERT_TRUE(sock->CloseSocketLocked());
        ASSERT_TRUE(sock->ReStart(CNetnsPair::kHostA)) << AllLog();
    }
}

TEST_F(MulticastNetnsTest, BudgetLetsOneFullDatagramOutPerTick)
{
    CLinePeer other;
    StartReceiver(other, true, 3, 10);
    auto sock = MakeSock(k50MiB, k1MiB);
    sock->SetLimit(100000, 65440);
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA));
    const std::string block = Pattern(65440);
    for (uint64_t i = 0; i < 3; ++i)
        ASSERT_TRUE(sock->SendCommand(nullptr, 7, i, 0, 0, 0, block.data(), 65440, 0));
    State_ s = sock->Get();
    EXPECT_EQ(s.queued, 2u);
    EXPECT_EQ(s.sendBytes, 65504u);
    ASSERT_TRUE(other.WaitDatagrams(1)) << other.All();

    EXPECT_TRUE(sock->Tick());
    s = sock->Get();
    EXPECT_EQ(s.queued, 1u);
    EXPECT_EQ(s.lastSendBytes, 65504u);
    EXPECT_EQ(s.sendBytes, 65504u);
    ASSERT_TRUE(other.WaitDatagrams(2)) << other.All();

    EXPECT_TRUE(sock->Tick());
    EXPECT_EQ(sock->Get().queued, 0u);
    ASSERT_TRUE(other.WaitDatagrams(3)) << other.All();
    const auto lines = other.Datagrams();
    for (uint64_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(Json(lines[i])["p"][0].GetUint64(), i);
        EXPECT_EQ(Json(lines[i])["size"].GetInt(), 65504);
    }
    // The budget refuses before the pause: no datagram waited on this thread.
    EXPECT_TRUE(sock->Sleeps().empty());
    // A budget no larger than a datagram never lets that datagram out:
    // refused, while a smaller one still goes.
    sock->SetLimit(65504, 65440);
    EXPECT_FALSE(sock->SendCommand(nullptr, 7, 9, 0, 0, 0, block.data(), 65440, 0));
    EXPECT_FALSE(sock->SendList({sock->Make(7, 9, block), sock->Make(7, 10, "x")}));
    EXPECT_EQ(sock->Get().queued, 0u);
    sock->SetLimit(100000, 65440);
    // An empty queue: every tick reports the end of sending.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (sock->Get().sending > 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        std::this_thread::sleep_for(2ms);
    }
    const int ends = sock->m_nSendEnds;
    EXPECT_TRUE(sock->Tick());
    EXPECT_EQ(sock->m_nSendEnds, ends + 1);
    EXPECT_EQ(sock->Get().lastSendBytes, 65504u);
}

TEST_F(MulticastNetnsTest, CloseDiscardsTheQueueAndStartsAgainClean)
{
    auto sock = MakeSock(k50MiB, k1MiB);
    sock->SetLimit(100000, 65440);
    // Closed: restarting simply starts, without OnStarted.
    ASSERT_TRUE(sock->ReStart(CNetnsPair::kHostA));
    EXPECT_EQ(sock->m_nStarted, 0);
    const std::string block = Pattern(65440);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sock->SendCommand(nullptr, 7, i, 0, 0, 0, block.data(), 65440, 0));
    EXPECT_EQ(sock->Get().queued, 2u);

    EXPECT_TRUE(sock->CloseSocketLocked());
    EXPECT_FALSE(sock->CloseSocketLocked());
    State_ s = sock->Get();
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.sending + s.receiving, 0);
    EXPECT_FALSE(sock->SendCommand(nullptr, 7, 9, 0, 0, 0, "x", 1, 0));

    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA));
    EXPECT_EQ(sock->m_nStarted, 1);
    s = sock->Get();
    EXPECT_EQ(s.queued, 0u);
    EXPECT_EQ(s.sendBytes + s.lastSendBytes + s.recvBytes, 0u);
    EXPECT_EQ(s.receiving, 16);
    // Open: ReStart closes and reopens, again without OnStarted.
    ASSERT_TRUE(sock->SendCommand(nullptr, 7, 0, 0, 0, 0, block.data(), 65440, 0));
    EXPECT_EQ(sock->Get().sendBytes, 65504u);
    ASSERT_TRUE(sock->ReStart(CNetnsPair::kHostA));
    EXPECT_EQ(sock->m_nStarted, 1);
    EXPECT_EQ(sock->Get().sendBytes, 0u);
    EXPECT_EQ(LogCount("Multicast join group local interface:10.77.0.1"), 3);

    EXPECT_TRUE(sock->CloseLocked());
    EXPECT_FALSE(sock->CloseLocked());
    EXPECT_FALSE(sock->socket().is_open());
}

TEST_F(MulticastNetnsTest, InFlightCapPacingAndTheSaturatedCount)
{
    CLinePeer other;
    StartReceiver(other, true, 6, 10);
    // Completions wait while the I/O context is held: what is in flight stays so.
    boost::asio::io_context io;
    auto sock = std::make_shared<CTestSock>(io, m_Sectors, 2 * 8064, 0);
    sock->SetLimit(0, 8000);
    ASSERT_EQ(sock->Get().maxSending, 2);
    ASSERT_EQ(sock->Get().sendDelay, 50u);
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA));
    EXPECT_EQ(sock->Get().receiving, 0);  // no room for a receive
    const std::string data = Pattern(8000);
    std::vector<CMulticastSock::MsgPtr> msgs;
    for (uint64_t i = 0; i < 5; ++i)
        msgs.push_back(sock->Make(40, i, data));
    ASSERT_TRUE(sock->SendList(msgs));
    State_ s = sock->Get();
    EXPECT_EQ(s.sending, 2);
    EXPECT_EQ(s.queued, 3u);
    // The pause comes between the datagrams of a run, not before the first.
    EXPECT_EQ(sock->Sleeps(), std::vector<uint32_t>{50});

    const auto end = std::chrono::steady_clock::now() + 10s;
    while (sock->Get().queued > 0 || sock->Get().sending > 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end);
        io.run_for(20ms);
    }
    for (uint32_t pause : sock->Sleeps())
        EXPECT_EQ(pause, 50u);
    ASSERT_TRUE(other.WaitDatagrams(5)) << other.All();
    const auto lines = other.Datagrams();
    for (uint64_t i = 0; i < 5; ++i)
    {
        EXPECT_EQ(Json(lines[i])["p"][0].GetUint64(), i);
        EXPECT_EQ(Json(lines[i])["size"].GetInt(), 8064);
    }
    sock->CloseLocked();

    // 50 MiB over 800-byte datagrams: 65,535 in flight, and the datagram goes out at once.
    auto wide = std::make_shared<CTestSock>(io, m_Sectors, k50MiB, 0);
    wide->SetLimit(0, 736);
    ASSERT_TRUE(wide->Start(CNetnsPair::kHostA));
    ASSERT_TRUE(wide->SendCommand(nullptr, 41, 0, 0, 0, 0, data.data(), 736, 0));
    s = wide->Get();
    EXPECT_EQ(s.sending, 1);
    EXPECT_EQ(s.queued, 0u);
    // A send buffer below one datagram lets nothing out: refused, not queued.
    auto narrow = std::make_shared<CTestSock>(io, m_Sectors, 65503, 0);
    ASSERT_TRUE(narrow->Start(CNetnsPair::kHostA));
    EXPECT_FALSE(narrow->SendCommand(nullptr, 42, 0, 0, 0, 0, data.data(), 736, 0));
    EXPECT_FALSE(narrow->SendList({narrow->Make(42, 0, "x")}));
    EXPECT_TRUE(narrow->Tick());
    s = narrow->Get();
    EXPECT_EQ(s.sending, 0);
    EXPECT_EQ(s.queued, 0u);
    while (wide->Get().sending > 0)
    {
        ASSERT_LT(std::chrono::steady_clock::now(), end + 5s);
        io.run_for(20ms);
    }
    ASSERT_TRUE(other.WaitDatagrams(6)) << other.All();
    EXPECT_EQ(Json(other.Datagrams()[5])["cmd"].GetInt(), 41);
    wide->CloseLocked();
    narrow->CloseLocked();
    io.run_for(20ms);
}

TEST_F(MulticastNetnsTest, CompletionsOfAnEarlierSocketDoNothingOnTheNewOne)
{
    // Nobody runs this context between the steps: the completions of the
    // first socket wait in it until the second is open.
    boost::asio::io_context io;
    auto runAll = [&io] {
        io.restart();  // it stops whenever it runs out of work
        size_t ran = 0;
        for (size_t n = 1; n > 0; ran += n)
            n = io.poll();
        return ran;
    };
    // Receives: re-armed by the aborted completions of the old socket, the
    // new one would hold 16 more than it counts.
    auto recv = std::make_shared<CTestSock>(io, m_Sectors, 0, k1MiB);
    for (int pass = 0; pass < 2; ++pass)
    {
        ASSERT_TRUE(pass == 0 ? recv->Start(CNetnsPair::kHostA) : recv->ReStart(CNetnsPair::kHostA));
        ASSERT_EQ(recv->Get().receiving, 16);
        runAll();
        EXPECT_EQ(recv->Get().receiving, 16) << pass;
    }
    ASSERT_TRUE(recv->CloseLocked());
    // Every receive still pending completes now, aborted: 16, those of the
    // group's socket, and the tick.
    EXPECT_EQ(runAll(), 16u + CMulticastSock::kGroupReceives + 1u);

    // Sends: two in flight on the old socket, then two of three on the new
    // one. Counted down by the old completions, the cap would let the third
    // go early, and every completion would find the queue drained: five
    // reports of the end of sending where the new socket's three make three.
    auto send = std::make_shared<CTestSock>(io, m_Sectors, 2 * 8064, 0);
    send->SetLimit(0, 8000);
    ASSERT_TRUE(send->Start(CNetnsPair::kHostA));
    const std::string data = Pattern(8000);
    ASSERT_TRUE(send->SendList({send->Make(40, 0, data), send->Make(40, 1, data)}));
    ASSERT_EQ(send->Get().sending, 2);
    ASSERT_TRUE(send->ReStart(CNetnsPair::kHostA));
    ASSERT_TRUE(send->SendList({send->Make(41, 0, data), send->Make(41, 1, data), send->Make(41, 2, data)}));
    State_ s = send->Get();
    EXPECT_EQ(s.sending, 2);
    EXPECT_EQ(s.queued, 1u);
    const int ends = send->m_nSendEnds;
    runAll();
    s = send->Get();
    EXPECT_EQ(s.sending + s.queued, 0u);
    EXPECT_EQ(send->m_nSendEnds - ends, 3);
    // Closed and not opened again, the old socket's completions still end the sending.
    ASSERT_TRUE(send->SendList({send->Make(42, 0, data)}));
    ASSERT_TRUE(send->CloseSocketLocked());
    const int closedEnds = send->m_nSendEnds;
    runAll();
    EXPECT_EQ(send->m_nSendEnds - closedEnds, 1);
    send->CloseLocked();
    recv->CloseLocked();
    runAll();
}

// A tick that ran late (it waited for the lock, or its paced run took part
// of the second) leaves that much less to wait for the next, so the budget
// stays a second's; one a whole interval late, or early, waits in full.
TEST_F(MulticastNetnsTest, ALateTickShortensTheWaitForTheNextOne)
{
    using boost::posix_time::milliseconds;
    auto sock = MakeSock(k1MiB, k1MiB, boost::posix_time::seconds(1));
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA));
    const boost::posix_time::time_duration wait = sock->TickDue(milliseconds(300));
    EXPECT_LE(wait, milliseconds(700));
    EXPECT_GE(wait, milliseconds(600));
    EXPECT_EQ(sock->TickDue(milliseconds(1500)), boost::posix_time::seconds(1));
    EXPECT_EQ(sock->TickDue(milliseconds(-200)), boost::posix_time::seconds(1));
    ASSERT_TRUE(sock->CloseLocked());
}

TEST_F(MulticastNetnsTest, RealTimerTicksAndReportsAnEmptyQueue)
{
    auto sock = MakeSock(k1MiB, k1MiB, boost::posix_time::milliseconds(10));
    ASSERT_TRUE(sock->Start(CNetnsPair::kHostA));
    ASSERT_TRUE(sock->WaitFor([](CTestSock& s) { return s.m_nTicks >= 3; }));
    // OnSendMsgEnd comes before OnSecondTime in every tick.
    EXPECT_GE(sock->m_nSendEnds.load(), sock->m_nTicks.load());
    ASSERT_TRUE(sock->CloseLocked());
    const int ticks = sock->m_nTicks;
    // Close stopped the tick: a wait ten intervals long sees none.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(sock->m_nTicks, ticks);
}
