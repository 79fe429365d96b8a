// The accept layer over a small connection type on loopback: the bounded
// bind retry, the number of outstanding accepts, the hand-over, the error
// entries (the too-many-open-files one throttled to once a second, also
// under a real descriptor shortage, and re-armed only after a pause) and the
// quiet wind-down after a close. Time and the pauses are injected; nothing
// here waits for them.
#include "OrvaneDll/message/TcpAccept.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
std::atomic<int> g_Live{0};
std::atomic<uint32_t> g_Now{0};
std::vector<uint32_t> g_Sleeps;

uint32_t FakeNow()
{
    return g_Now.load();
}
void RecordSleep(uint32_t ms)
{
    g_Sleeps.push_back(ms);
}

// Counts its live instances: those not handed over are the pending accepts.
struct CTestConn
{
    explicit CTestConn(boost::asio::io_context& io) : m_socket(io) { ++g_Live; }
    ~CTestConn() { --g_Live; }
    tcp::socket& socket() { return m_socket; }
    tcp::socket m_socket;
};

// Keeps the template's own OnAccept, which drops the connection.
class CDropAccept : public CTcpAccept<CTestConn>
{
public:
    explicit CDropAccept(boost::asio::io_context& io) : CTcpAccept(io)
    {
        m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_pSleep = &RecordSleep;
        m_EmfileRetry = std::chrono::milliseconds(0);
    }
    ConnPtr MakeNewConnect() override
    {
        ++m_nMade;
        return m_pPool->MakeNewObject(m_ioContext);
    }
    uint16_t Port() { return m_pAcceptor->local_endpoint().port(); }
    std::atomic<int> m_nMade{0};
};

class CKeepAccept : public CDropAccept
{
public:
    using CDropAccept::CDropAccept;
    bool OnAccept(ConnPtr conn) override
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        m_Kept.push_back(std::move(conn));
        return true;
    }
    size_t Kept()
    {
        std::lock_guard<std::mutex> guard(m_Mx);
        return m_Kept.size();
    }
    std::mutex m_Mx;
    std::vector<ConnPtr> m_Kept;
};

template <class Pred>
bool PollFor(Pred pred)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

class TcpAcceptTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        g_Sleeps.clear();
        g_Now = 5000;
        SetMonotonicSource(&FakeNow);
        ASSERT_TRUE(m_Log.StartLog(m_Dir.path(), L"accept"));
    }
    void TearDown() override
    {
        if (m_Thread.joinable())
        {
            m_Io.stop();
            m_Thread.join();
        }
        SetMonotonicSource(nullptr);
    }
    void RunIo()
    {
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    int LogCount(const std::string& text)
    {
        std::string all;
        for (auto& file : boost::filesystem::directory_iterator(m_Dir.path()))
            all += ReadText(file.path());
        int count = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    // The count of the newest too-many-open-files entry.
    int LastTimes()
    {
        std::string all;
        for (auto& file : boost::filesystem::directory_iterator(m_Dir.path()))
            all += ReadText(file.path());
        const size_t at = all.rfind("Times:");
        return at == std::string::npos ? -1 : std::atoi(all.c_str() + at + 6);
    }

    // A listening listener with a client in its backlog, before any accept.
    std::shared_ptr<CKeepAccept> ListenWithAClientWaiting()
    {
        auto listener = std::make_shared<CKeepAccept>(m_Io);
        if (!listener->Listen_(0))
            return nullptr;
        m_Client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener->Port()));
        return listener;
    }

    CTempDir m_Dir;
    CLogSystem m_Log;
    boost::asio::io_context m_ClientIo;
    tcp::socket m_Client{m_ClientIo};
    boost::asio::io_context m_Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work{m_Io.get_executor()};
    std::thread m_Thread;
};
}  // namespace

TEST_F(TcpAcceptTest, HeldPortFailsTenBindsWithGrowingPausesAndStartsNoAccept)
{
    tcp::acceptor holder(m_Io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    EXPECT_FALSE(listener->Listen_(holder.local_endpoint().port()));
    EXPECT_EQ(LogCount("ERROR!!! acceptor bind error, code:system:98\r\n\r\n"), 10);
    EXPECT_EQ(g_Sleeps, (std::vector<uint32_t>{100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}));
    EXPECT_EQ(LogCount("Listening On"), 0);
    EXPECT_FALSE(listener->acceptor());
    listener->start_accept(5);
    EXPECT_EQ(listener->m_nMade, 0);
    EXPECT_EQ(g_Live, 0);
}

TEST_F(TcpAcceptTest, StartAcceptArmsNothingWithZeroOrBeforeListen)
{
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    listener->start_accept(3);
    EXPECT_EQ(listener->m_nMade, 0);
    ASSERT_TRUE(listener->Listen_(0));
    EXPECT_EQ(LogCount("Listening On IP:127.0.0.1 ,Port:0\r\n\r\n"), 1);
    listener->start_accept(0);
    EXPECT_EQ(listener->m_nMade, 0);
    EXPECT_EQ(g_Live, 0);
}

TEST_F(TcpAcceptTest, AcceptedConnectionsReachTheOwnerAndTheOutstandingCountStays)
{
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(3);
    EXPECT_EQ(g_Live, 3);
    RunIo();
    boost::asio::io_context clientIo;
    std::vector<tcp::socket> clients;
    for (int i = 0; i < 5; ++i)
    {
        clients.emplace_back(clientIo);
        clients.back().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener->Port()));
    }
    ASSERT_TRUE(PollFor([&] { return listener->Kept() == 5; }));
    EXPECT_TRUE(PollFor([&] { return g_Live == 8; }));
    // Each kept object holds one of the clients' links.
    std::vector<uint16_t> remotes;
    {
        std::lock_guard<std::mutex> guard(listener->m_Mx);
        for (auto& conn : listener->m_Kept)
            remotes.push_back(conn->socket().remote_endpoint().port());
    }
    for (auto& client : clients)
        EXPECT_NE(std::find(remotes.begin(), remotes.end(), client.local_endpoint().port()), remotes.end());
    EXPECT_EQ(LogCount("ERROR!!!"), 0);
}

TEST_F(TcpAcceptTest, TemplateHandOverDropsTheConnection)
{
    auto listener = std::make_shared<CDropAccept>(m_Io);
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(2);
    RunIo();
    boost::asio::io_context clientIo;
    tcp::socket client(clientIo);
    client.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), listener->Port()));
    char byte;
    boost::system::error_code error;
    client.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_TRUE(PollFor([&] { return g_Live == 2 && listener->m_nMade == 3; }));
}

TEST_F(TcpAcceptTest, AcceptErrorsAreLoggedAndReArmedTooManyFilesAtMostOnceASecond)
{
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(2);
    for (int i = 0; i < 3; ++i)
        listener->handle_accept(listener->MakeNewConnect(), boost::asio::error::connection_aborted, 0);
    EXPECT_EQ(LogCount("ERROR!!! handle accept error, code:system:103\r\n\r\n"), 3);
    // Two armed, plus one re-armed for each failure; the failed objects are gone.
    EXPECT_EQ(g_Live, 5);

    struct Step_
    {
        uint32_t now;
        int times;  // count of the new entry, 0 for none
    };
    // The first one logs with count 1; within a second (1000 ms included)
    // nothing; a clock below the last stamp (the count wrapped) logs again.
    const Step_ steps[] = {{5000, 1}, {5200, 0}, {6000, 0}, {6001, 3}, {6500, 0}, {7001, 0}, {7002, 3}, {100, 1}};
    const boost::system::error_code emfile(24, boost::system::system_category());
    int entries = 0;
    for (const Step_& step : steps)
    {
        g_Now = step.now;
        listener->handle_accept(listener->MakeNewConnect(), emfile, 0);
        if (step.times)
        {
            ++entries;
            EXPECT_EQ(LastTimes(), step.times) << step.now;
        }
        EXPECT_EQ(LogCount("ERROR!!! handle accept error, code:system:24 , Times:"), entries) << step.now;
    }
    // Those failed for want of descriptors come back through the retry timer.
    EXPECT_EQ(g_Live, 5);
    m_Io.poll();
    EXPECT_EQ(g_Live, 5 + 8);
}

// The lowest free descriptor becomes the limit, so that every accept fails
// with EMFILE while a client waits; the destructor restores the limit.
class CDescriptorShortage
{
public:
    CDescriptorShortage()
    {
        m_bOk = ::getrlimit(RLIMIT_NOFILE, &m_Saved) == 0;
        const int lowest = ::dup(0);
        m_bOk = m_bOk && lowest >= 0;
        if (lowest >= 0)
            ::close(lowest);
        rlimit low = m_Saved;
        low.rlim_cur = static_cast<rlim_t>(lowest);
        m_bOk = m_bOk && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
    }
    ~CDescriptorShortage() { End(); }
    bool Ok() const { return m_bOk; }
    void End()
    {
        if (m_bOk)
            ::setrlimit(RLIMIT_NOFILE, &m_Saved);
        m_bOk = false;
    }

private:
    rlimit m_Saved{};
    bool m_bOk = false;
};

TEST_F(TcpAcceptTest, DescriptorShortageBurstLogsOncePerSecondWithTheCount)
{
    auto listener = ListenWithAClientWaiting();
    ASSERT_TRUE(listener);
    CDescriptorShortage shortage;
    ASSERT_TRUE(shortage.Ok());
    listener->start_accept(1);
    // Each failure re-arms one accept through the retry timer, so the k-th
    // failure has been handled once k + 1 objects were made.
    auto failUntil = [&](int failures) {
        for (int i = 0; i < 100000 && listener->m_nMade < failures + 1; ++i)
            m_Io.poll_one();
        return listener->m_nMade == failures + 1;
    };
    const bool first = failUntil(100);
    g_Now = 5600;
    const bool second = failUntil(200);
    g_Now = 6100;
    const bool third = failUntil(201);
    shortage.End();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(LogCount("ERROR!!! handle accept error, code:system:24 , Times:1\r\n\r\n"), 1);
    EXPECT_EQ(LogCount("ERROR!!! handle accept error, code:system:24 , Times:"), 2);
    EXPECT_EQ(LastTimes(), 200);
    EXPECT_EQ(LogCount("ERROR!!! "), 2);
    EXPECT_EQ(listener->Kept(), 0u);

    // With descriptors back the waiting client is accepted.
    for (int i = 0; i < 1000 && listener->Kept() == 0; ++i)
        m_Io.run_one_for(10ms);
    EXPECT_EQ(listener->Kept(), 1u);
    EXPECT_EQ(g_Live, 2);
}

TEST_F(TcpAcceptTest, DescriptorShortageReArmsOnlyAfterThePauseAndCloseCancelsIt)
{
    auto listener = ListenWithAClientWaiting();
    ASSERT_TRUE(listener);
    listener->m_EmfileRetry = std::chrono::hours(1);
    {
        CDescriptorShortage shortage;
        ASSERT_TRUE(shortage.Ok());
        listener->start_accept(3);
        // Three failures (their objects dropped) and nothing more: no accept
        // is armed again at once. The log cannot be read meanwhile.
        for (int i = 0; i < 1000 && g_Live > 0; ++i)
            m_Io.run_one_for(10ms);
        for (int i = 0; i < 1000 && m_Io.poll_one() > 0; ++i)
        {
        }
    }
    EXPECT_EQ(LogCount("ERROR!!! handle accept error, code:system:24 , Times:1\r\n\r\n"), 1);
    EXPECT_EQ(listener->m_nMade, 3);
    EXPECT_EQ(g_Live, 0);

    // Closed during the pause: the waiting accepts stay unarmed and the
    // timer lets go of the listener.
    RunIo();
    listener->CloseAcceptor();
    EXPECT_FALSE(listener->acceptor()->is_open());
    EXPECT_TRUE(PollFor([&] { return listener.use_count() == 1; }));
    EXPECT_EQ(listener->m_nMade, 3);
    EXPECT_EQ(listener->Kept(), 0u);
}

TEST_F(TcpAcceptTest, ClosingTheAcceptorEndsEveryPendingAcceptQuietly)
{
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(4);
    RunIo();
    // Closed on the accepts' strand, and closed once the call returns.
    listener->CloseAcceptor();
    EXPECT_FALSE(listener->acceptor()->is_open());
    EXPECT_TRUE(PollFor([&] { return g_Live == 0; }));
    EXPECT_EQ(listener->m_nMade, 4);
    EXPECT_EQ(LogCount("ERROR!!!"), 0);
}

TEST_F(TcpAcceptTest, CloseFromAnotherThreadRunsWhereTheAcceptsRun)
{
    auto listener = std::make_shared<CKeepAccept>(m_Io);
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(2);
    // Nobody runs the context but this thread: the close must wait for it.
    std::atomic<bool> returned{false};
    std::thread closer([&] {
        listener->CloseAcceptor();
        returned = true;
    });
    size_t ran = 0;
    for (int i = 0; i < 5000 && ran == 0; ++i)
    {
        ran = m_Io.poll_one();
        if (ran == 0)
            std::this_thread::sleep_for(1ms);
    }
    // The first handler here was the close itself: both accepts are still
    // pending objects, their aborted completions queued behind it.
    ASSERT_EQ(ran, 1u);
    EXPECT_EQ(g_Live, 2);
    closer.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(listener->acceptor()->is_open());
    while (m_Io.poll() > 0)
    {
    }
    EXPECT_EQ(g_Live, 0);
    EXPECT_EQ(listener->m_nMade, 2);
    EXPECT_EQ(LogCount("ERROR!!!"), 0);
}
