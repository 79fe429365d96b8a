// The pool of connections that have not logged in: one entry per remote
// address, a bound on entries, replacement of an older connection, and the
// idle sweep, also across the wrap of the 32-bit millisecond count.
#include "OrvaneDiskAPI/message/UnloginConnects.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
std::atomic<uint32_t> g_Now{0};
uint32_t FakeNow()
{
    return g_Now.load();
}

class CWaitingConnect : public CAdminConnect
{
public:
    CWaitingConnect(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool)
        : CAdminConnect(io, std::move(pool))
    {
        m_TickInterval = boost::posix_time::hours(1);  // the sweep, not the tick, is under test
    }
    template <class F>
    void Locked(F f)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        f();
    }
};
using Pool = CUnloginConnects<CWaitingConnect>;
using ConnPtr = std::shared_ptr<CWaitingConnect>;

class UnloginConnectsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        SetMonotonicSource(&FakeNow);
        g_Now = 5000;
        ASSERT_TRUE(m_Log.StartLog(m_Dir.path(), L"unlogin"));
        m_Acceptor.open(tcp::v4());
        m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        m_Acceptor.listen(4096);
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        for (auto& client : m_Clients)
            client->close();
        m_Work.reset();
        m_Io.stop();
        m_Thread.join();
        SetMonotonicSource(nullptr);
    }

    // A connection accepted from 127.0.0.<host>.
    ConnPtr Accept(int host)
    {
        auto client = std::make_unique<tcp::socket>(m_ClientIo);
        client->open(tcp::v4());
        client->bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0." + std::to_string(host)), 0));
        client->connect(m_Acceptor.local_endpoint());
        auto conn = std::make_shared<CWaitingConnect>(m_Io, m_Sectors);
        m_Acceptor.accept(conn->socket());
        m_Clients.push_back(std::move(client));
        return conn;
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

    CTempDir m_Dir;
    CLogSystem m_Log;
    boost::asio::io_context m_Io;
    boost::asio::io_context m_ClientIo;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        m_Io.get_executor()};
    tcp::acceptor m_Acceptor{m_Io};
    std::thread m_Thread;
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::vector<std::unique_ptr<tcp::socket>> m_Clients;
};
}  // namespace

TEST_F(UnloginConnectsTest, AFullPoolClosesItsEarliestEntryForANewAddressAndReplacementsStayInPlace)
{
    Pool pool(100);
    std::vector<ConnPtr> conns;
    for (int host = 2; host < 102; ++host)
    {
        conns.push_back(Accept(host));
        ASSERT_TRUE(pool.start(conns.back())) << host;
    }
    // A new address: the earliest arrival (127.0.0.2) makes room, not the newcomer.
    auto newcomer = Accept(102);
    EXPECT_TRUE(pool.start(newcomer));
    EXPECT_TRUE(newcomer->socket().is_open());
    EXPECT_FALSE(conns[0]->socket().is_open());
    EXPECT_EQ(pool.m_mapConnects.size(), 100u);
    EXPECT_EQ(LogCount("Unlogin connects full, the earliest closed, remote IP:127.0.0.2:"), 1);
    for (size_t i = 1; i < conns.size(); ++i)
        EXPECT_TRUE(conns[i]->socket().is_open()) << i;

    // A flood keeps the bound and never locks out the latest connection.
    std::vector<ConnPtr> flood;
    for (int host = 103; host < 253; ++host)
    {
        flood.push_back(Accept(host));
        ASSERT_TRUE(pool.start(flood.back())) << host;
        ASSERT_EQ(pool.m_mapConnects.size(), 100u);
    }
    EXPECT_TRUE(flood.back()->socket().is_open());
    EXPECT_FALSE(newcomer->socket().is_open());  // the earliest by then

    // Full, a second connection from a known address takes its entry.
    const tcp::endpoint firstKey = flood[100]->socket().remote_endpoint();
    auto newer = Accept(203);
    EXPECT_TRUE(pool.start(newer));
    EXPECT_EQ(pool.m_mapConnects.size(), 100u);
    EXPECT_FALSE(flood[100]->socket().is_open());
    ASSERT_EQ(pool.m_mapConnects.count(firstKey), 1u);
    EXPECT_EQ(pool.m_mapConnects[firstKey], newer);
    // Its entry is found through the connection it holds, not its port.
    EXPECT_TRUE(pool.Del(newer));
    EXPECT_EQ(pool.m_mapConnects.size(), 99u);
    EXPECT_FALSE(pool.Del(newer));
    EXPECT_TRUE(newer->socket().is_open());  // Del only forgets it

    Pool unlimited(0);
    for (auto& conn : flood)
        if (conn->socket().is_open())
            EXPECT_TRUE(unlimited.start(conn));
    EXPECT_TRUE(unlimited.start(Accept(2)));
    EXPECT_EQ(unlimited.m_mapConnects.size(), 100u);
}

TEST_F(UnloginConnectsTest, OfTwoConnectionsFromOneAddressTheLaterArrivalStaysWhicheverIsEnteredFirst)
{
    Pool pool(100);
    // Accepted as 1 then 2; their handlers reach the pool as 2 then 1.
    auto older = Accept(7);
    auto later = Accept(7);
    const uint64_t first = tcp_accept::NextArrival();
    const uint64_t second = tcp_accept::NextArrival();
    EXPECT_TRUE(pool.start(later, second));
    EXPECT_FALSE(pool.start(older, first));
    EXPECT_FALSE(older->socket().is_open());
    EXPECT_TRUE(later->socket().is_open());
    ASSERT_EQ(pool.m_mapConnects.size(), 1u);
    EXPECT_EQ(pool.m_mapConnects.begin()->second, later);

    // In order, the later one replaces the older one.
    auto third = Accept(7);
    EXPECT_TRUE(pool.start(third, tcp_accept::NextArrival()));
    EXPECT_FALSE(later->socket().is_open());
    EXPECT_EQ(pool.m_mapConnects.begin()->second, third);
}

TEST_F(UnloginConnectsTest, SweepClosesEntriesIdleForMoreThanAMinute)
{
    for (uint32_t start : {1000u, 0xFFFFFFFFu - 30000u})
    {
        SCOPED_TRACE(start);
        Pool pool(100);
        g_Now = start;
        auto stale = Accept(10);
        ASSERT_TRUE(pool.start(stale));
        g_Now = start + 1;
        auto fresh = Accept(11);
        ASSERT_TRUE(pool.start(fresh));
        g_Now = start + 60001;  // wraps in the second round
        auto current = Accept(12);
        ASSERT_TRUE(pool.start(current));

        EXPECT_TRUE(pool.Del(current));
        EXPECT_FALSE(stale->socket().is_open());
        EXPECT_TRUE(fresh->socket().is_open());  // exactly 60,000 ms idle stays
        ASSERT_EQ(pool.m_mapConnects.size(), 1u);
        EXPECT_EQ(pool.m_mapConnects.begin()->second, fresh);
        g_Now = start + 60002;
        EXPECT_FALSE(pool.Del(current));
        EXPECT_TRUE(pool.m_mapConnects.empty());
        EXPECT_FALSE(fresh->socket().is_open());
    }
}

TEST_F(UnloginConnectsTest, ConnectionWithoutARemoteEndpointIsRefusedAndSwept)
{
    Pool pool(100);
    g_Now = 100;
    auto stale = Accept(20);
    ASSERT_TRUE(pool.start(stale));
    g_Now = 100 + 70000;
    // Closed here, or reset by its peer before it was started: both have no
    // endpoint, and two of them must not share an entry under 0.0.0.0:0.
    auto closed = Accept(21);
    closed->Close();
    EXPECT_FALSE(pool.start(closed));
    EXPECT_TRUE(pool.m_mapConnects.empty());
    EXPECT_FALSE(stale->socket().is_open());
    for (int host : {22, 23})
    {
        auto reset = Accept(host);
        m_Clients.back()->set_option(boost::asio::socket_base::linger(true, 0));
        m_Clients.back()->close();
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(pool.start(reset)) << host;
        EXPECT_FALSE(reset->socket().is_open()) << host;
    }
    EXPECT_TRUE(pool.m_mapConnects.empty());
    EXPECT_EQ(LogCount("New Connect check unlogin error, remote IP:0.0.0.0:0"), 3);
}

TEST_F(UnloginConnectsTest, LoginHandlerDeletingUnderItsLockRacesASweepWithoutDeadlock)
{
    Pool pool(100);
    g_Now = 100;
    auto idle = Accept(30);
    ASSERT_TRUE(pool.start(idle));
    g_Now = 100 + 60001;
    auto other = Accept(31);
    ASSERT_TRUE(pool.start(other));
    // A login handler of `idle` holds its connection's lock and calls Del,
    // while a sweep on another thread comes to close `idle`.
    std::promise<void> holding;
    std::promise<void> done;
    std::thread handler([&] {
        idle->Locked([&] {
            holding.set_value();
            std::this_thread::sleep_for(100ms);
            pool.Del(idle);
        });
    });
    holding.get_future().wait();
    std::thread sweeper([&] {
        pool.Del(other);
        done.set_value();
    });
    if (done.get_future().wait_for(5s) != std::future_status::ready)
    {
        ADD_FAILURE() << "sweep and login handler deadlocked";
        std::_Exit(1);
    }
    handler.join();
    sweeper.join();
    EXPECT_FALSE(idle->socket().is_open());
    EXPECT_TRUE(pool.m_mapConnects.empty());
}
