/*
 * Tests the thread pool of io_context services: round-robin choice of a service, how StartIOThread
 * spreads threads over the regular services, standalone services with threads of their own,
 * shutdown with join_all, the teardown order, handlers that throw, and thread starts that fail
 * through the fault hook. Thread counts are checked against /proc/self/task, so these tests read
 * Linux process state. Waits poll with a bound of about five seconds rather than sleeping a fixed
 * time.
 */
#include "OrvaneDiskAPI/foundation/ThreadManager.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// Counts the entries of /proc/self/task, one per thread of this process on Linux.
size_t TaskCount()
{
    size_t count = 0;
    for (auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    {
        (void)entry;
        ++count;
    }
    return count;
}

// Threads of the process before the pool starts any. A sanitizer runtime
// may start a helper thread with the first thread of the process: start
// and join one first so that it is part of the baseline.
size_t BaselineTaskCount()
{
    std::thread([] {}).join();
    return TaskCount();
}

// A thread that has been joined can linger in /proc for a moment while the
// kernel finishes its exit; wait for the count, with a bound.
bool TaskCountBecomes(size_t wanted)
{
    // 500 tries of 10 ms each bound the wait to about five seconds.
    for (int i = 0; i < 500; ++i)
    {
        if (TaskCount() == wanted)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

template <class Pred>
bool WaitFor(Pred pred)
{
    // Polls the predicate with the same five-second bound; the result tells whether it came true
    // in time.
    for (int i = 0; i < 500; ++i)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
}  // namespace

TEST(ThreadManager, NextServiceGoesRoundInTurn)
{
    // With three services the ids cycle 0, 1, 2 and then start over.
    CThreadManager three(3);
    std::vector<size_t> got;
    for (int i = 0; i < 5; ++i)
        got.push_back(three.GetNextServiceId());
    EXPECT_EQ(got, (std::vector<size_t>{0, 1, 2, 0, 1}));

    CThreadManager one(1);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(one.GetNextServiceId(), 0u);

    // A count of zero services is raised to one, so every id is 0.
    CThreadManager defaulted(0);
    EXPECT_EQ(defaulted.ServiceCount(), 1u);
    EXPECT_EQ(defaulted.GetNextServiceId(), 0u);
    EXPECT_EQ(defaulted.GetNextServiceId(), 0u);
}

TEST(ThreadManager, FirstStartGivesTwoThreadsThenOneEach)
{
    const size_t base = BaselineTaskCount();
    CThreadManager pool(1);
    // Constructing the pool starts no thread; threads appear only with StartIOThread.
    EXPECT_EQ(TaskCount(), base) << "no thread before the first start";
    // The first start puts two threads on the lone service, and each later start adds one more.
    pool.StartIOThread();
    EXPECT_EQ(pool.ThreadCount(0), 2u);
    EXPECT_EQ(TaskCount(), base + 2);
    EXPECT_EQ(pool.worksize(), 1u);
    pool.StartIOThread();
    EXPECT_EQ(pool.ThreadCount(0), 3u);
    EXPECT_EQ(TaskCount(), base + 3);
    EXPECT_EQ(pool.worksize(), 2u);

    pool.join_all();
    EXPECT_EQ(pool.ThreadCount(0), 0u);
    EXPECT_TRUE(TaskCountBecomes(base)) << "join_all must leave no thread";
    // join_all also stops the service, which is why the later test finds queued work never runs.
    EXPECT_TRUE(pool.GetIOService(0).stopped());
}

TEST(ThreadManager, StartIOThreadServesTheLeastServedFirst)
{
    CThreadManager pool(2);
    pool.get_standalone_io_service();  // standalone entries never get these threads
    pool.StartIOThread();
    // Each service got its first thread, then the earlier of the tie a second.
    EXPECT_EQ(pool.ThreadCount(0), 2u);
    EXPECT_EQ(pool.ThreadCount(1), 1u);
    // Index 2 is the standalone entry created above, and it stays at zero threads.
    EXPECT_EQ(pool.ThreadCount(2), 0u);
    EXPECT_EQ(pool.worksize(), 2u);
    // The second start goes to service 1, which had fewer threads, evening both at two.
    pool.StartIOThread();
    EXPECT_EQ(pool.ThreadCount(0), 2u);
    EXPECT_EQ(pool.ThreadCount(1), 2u);
    // On a tie the lower index wins, so service 0 gets the third start.
    pool.StartIOThread();
    EXPECT_EQ(pool.ThreadCount(0), 3u);
    EXPECT_EQ(pool.ThreadCount(1), 2u);
    EXPECT_EQ(pool.worksize(), 3u);
    pool.join_all();
}

TEST(ThreadManager, StandaloneServicesAreOneOwnersEach)
{
    CThreadManager pool(2);
    std::set<boost::asio::io_context*> services;
    // Each call creates another service: three distinct addresses, none of them handed out by
    // GetNextServiceId.
    for (int i = 0; i < 3; ++i)
        services.insert(&pool.get_standalone_io_service());
    EXPECT_EQ(services.size(), 3u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(services.count(&pool.GetIOService(pool.GetNextServiceId())), 0u);

    boost::asio::io_context& service = **services.begin();
    // Standalone entries are indexed after the two regular services, so the index is at least 2; a
    // regular or foreign service gives -1.
    const int index = pool.GetStandaloneIO(service);
    ASSERT_GE(index, 2);
    EXPECT_EQ(pool.GetStandaloneIO(pool.GetIOService(0)), -1);
    boost::asio::io_context foreign;
    EXPECT_EQ(pool.GetStandaloneIO(foreign), -1);

    // A count of 0 still starts one thread. After that, the call raises the count to the number
    // asked and never lowers it.
    EXPECT_TRUE(pool.StartStandaloneThread(service, 0));
    EXPECT_EQ(pool.ThreadCount(index), 1u);
    EXPECT_TRUE(pool.StartStandaloneThread(service, 10));
    EXPECT_EQ(pool.ThreadCount(index), 10u);
    EXPECT_TRUE(pool.StartStandaloneThread(service, 10));
    EXPECT_EQ(pool.ThreadCount(index), 10u);
    EXPECT_TRUE(pool.StartStandaloneThread(service, 4));
    EXPECT_EQ(pool.ThreadCount(index), 10u);
    // Only standalone services of this pool are accepted.
    EXPECT_FALSE(pool.StartStandaloneThread(pool.GetIOService(0), 1));
    EXPECT_FALSE(pool.StartStandaloneThread(foreign, 1));
    EXPECT_EQ(pool.worksize(), 0u) << "standalone threads are not counted";

    // Work posted there runs on one of its threads.
    std::atomic<bool> ran{false};
    boost::asio::post(service, [&] { ran = true; });
    EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
    pool.join_all();
    EXPECT_EQ(pool.ThreadCount(index), 0u);
}

TEST(ThreadManager, PostedWorkRunsOnThePoolAndStopsAtJoin)
{
    const size_t base = BaselineTaskCount();
    CThreadManager pool(3);
    pool.StartIOThread();
    pool.StartIOThread();
    pool.StartIOThread();
    std::atomic<int> done{0};
    std::atomic<bool> onCaller{false};
    const auto caller = std::this_thread::get_id();
    // 300 handlers are spread round-robin over the three services, and none of them may run on the
    // test thread.
    for (int i = 0; i < 300; ++i)
    {
        boost::asio::post(pool.GetIOService(pool.GetNextServiceId()), [&] {
            if (std::this_thread::get_id() == caller)
                onCaller = true;
            ++done;
        });
    }
    EXPECT_TRUE(WaitFor([&] { return done.load() == 300; }));
    EXPECT_FALSE(onCaller.load());

    pool.join_all();
    EXPECT_TRUE(TaskCountBecomes(base));
    for (size_t i = 0; i < pool.ServiceCount(); ++i)
        EXPECT_TRUE(pool.GetIOService(i).stopped());

    // After join_all nothing runs any more, even on a thread started later.
    std::atomic<bool> late{false};
    // join_all has stopped this service, so the handler stays queued even though a new thread is
    // started on it.
    boost::asio::post(pool.GetIOService(0), [&] { late = true; });
    pool.StartIOThread();
    pool.join_all();
    EXPECT_FALSE(late.load());
    EXPECT_TRUE(TaskCountBecomes(base));
}

TEST(ThreadManager, WorkLeftOnAStandaloneServiceGoesBeforeTheRegularServices)
{
    // A listener's accept, never run, holding a connection whose timer lives
    // on a regular service: that timer must be gone before its service is.
    auto pool = std::make_unique<CThreadManager>(1);
    boost::asio::io_context& listener = pool->get_standalone_io_service();
    auto timer = std::make_shared<boost::asio::deadline_timer>(pool->GetIOService(0));
    timer->expires_from_now(boost::posix_time::hours(1));
    timer->async_wait([](const boost::system::error_code&) {});
    const std::weak_ptr<boost::asio::deadline_timer> watch = timer;
    // The queued handler holds the only strong reference to the timer, so the weak pointer expires
    // once that handler is destroyed unrun.
    boost::asio::post(listener, [held = std::move(timer)] { held->cancel(); });
    pool.reset();  // a use after free under ASan when the regular service goes first
    // Destroying the pool also destroyed the queued handler, and with it the timer.
    EXPECT_TRUE(watch.expired());
}

TEST(ThreadManager, ThrowingHandlersAreLoggedAndWorkersCarryOn)
{
    CTempDir dir("thread_manager_throw");
    ASSERT_FALSE(dir.path().empty());
    {
        CLogSystem log;
        ASSERT_TRUE(log.StartLog(dir.path().string(), L"throwtest"));
        CThreadManager pool(1);
        pool.StartIOThread();
        ASSERT_EQ(pool.ThreadCount(0), 2u);
        // More throws than workers: a pool that loses a worker per throw ends with none.
        std::atomic<int> thrown{0};
        for (int i = 0; i < 4; ++i)
            boost::asio::post(pool.GetIOService(0), [&] {
                ++thrown;
                throw std::runtime_error("handler failed");
            });
        // A thrown value that is not a std::exception must be logged too, as an unknown exception.
        boost::asio::post(pool.GetIOService(0), [] { throw 42; });
        EXPECT_TRUE(WaitFor([&] { return thrown.load() == 4; }));
        std::atomic<int> ran{0};
        for (int i = 0; i < 10; ++i)
            boost::asio::post(pool.GetIOService(0), [&] { ++ran; });
        EXPECT_TRUE(WaitFor([&] { return ran.load() == 10; })) << "later work still runs";
        // There are still two threads, so the workers survived all five throws.
        EXPECT_EQ(pool.ThreadCount(0), 2u);
        pool.join_all();
        EXPECT_EQ(pool.ThreadCount(0), 0u);
    }
    std::string text;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path()))
        text += ReadText(entry.path());
    EXPECT_NE(text.find("handler threw: handler failed"), std::string::npos) << text;
    EXPECT_NE(text.find("unknown exception"), std::string::npos) << text;
}

TEST(ThreadManager, JoinAllFromAWorkerSkipsItself)
{
    auto pool = std::make_shared<CThreadManager>(1);
    pool->StartIOThread();
    std::atomic<bool> returned{false};
    // join_all run on a worker must return rather than join its own thread, which std::thread
    // cannot do.
    boost::asio::post(pool->GetIOService(0), [&] {
        pool->join_all();
        returned = true;
    });
    EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
    // This call comes from the test thread, which is not a worker; the thread count is then
    // awaited until it reaches zero.
    pool->join_all();
    EXPECT_TRUE(WaitFor([&] { return pool->ThreadCount(0) == 0; }));
}

namespace
{
std::atomic<int> g_Failures{0};
// fetch_sub returns the value before the decrement. Starting from 2, it reports failure for 2 and
// 1 and success at 0, leaving -1.
bool FailWhileCounting()
{
    return g_Failures.fetch_sub(1) > 0;
}
bool AlwaysFail()
{
    return true;
}
}  // namespace

TEST(ThreadManager, FailedThreadStartIsRetriedThenLogged)
{
    CTempDir dir("thread_manager_log");
    ASSERT_FALSE(dir.path().empty());
    {
        CLogSystem log;
        // Constructing CLogSystem registers it as the global instance.
        ASSERT_EQ(CLogSystem::g_pLogSystem, &log);
        ASSERT_TRUE(log.StartLog(dir.path().string(), L"pooltest"));

        CThreadManager pool(1);
        boost::asio::io_context& service = pool.get_standalone_io_service();
        const int index = pool.GetStandaloneIO(service);

        // Two failures, then the third try starts the thread.
        g_Failures = 2;
        SetThreadStartFault(&FailWhileCounting);
        EXPECT_TRUE(pool.StartStandaloneThread(service, 1));
        EXPECT_EQ(pool.ThreadCount(index), 1u);
        EXPECT_LT(g_Failures.load(), 0) << "every try consulted the fault";

        // Failing for good: the start gives up after its tries and logs it.
        SetThreadStartFault(&AlwaysFail);
        // Every try fails, so StartIOThread leaves service 0 without threads and logs the failure.
        pool.StartIOThread();
        // The hook is cleared at once, so no later thread start sees the failing hook.
        SetThreadStartFault(nullptr);
        EXPECT_EQ(pool.ThreadCount(0), 0u);
        pool.join_all();
    }
    std::string text;
    for (const auto& entry : boost::filesystem::directory_iterator(dir.path()))
        text += ReadText(entry.path());
    EXPECT_NE(text.find("cannot create worker thread"), std::string::npos) << text;
}
