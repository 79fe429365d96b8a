/*
 * Exercises CDeadlineTimer and CDeadlineTimerSafe by arming them on an io_context and counting how
 * often the callback runs. The callback's return value decides whether the timer re-arms.
 * Restart_timer and Start replace any pending wait, and Cancel or a direct m_Timer.cancel ends the
 * arming. The callback runs under the owner's mutex. The threaded tests therefore hold that mutex
 * themselves, wait until a ProbeMutex's lock count shows an expiry blocked on it, and then re-arm,
 * cancel or destroy the timer before releasing the lock. The Safe variant reaches its owner
 * through a weak_ptr and must itself live in a shared_ptr.
 */
#include "OrvaneDll/foundation/DeadlineTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

// io_context::run returns once no wait is pending, so each test runs the
// service to completion on its own thread: the number of callbacks is then
// exact, whatever the machine's speed.
namespace
{
// Short enough to keep each test quick; the exact value does not matter because every test runs
// the service until no wait is left.
const boost::posix_time::time_duration kShort = boost::posix_time::milliseconds(2);

// m_Mutex is declared before m_pTimer, so it is built before the timer takes a reference to it and
// is destroyed after the timer.
template <class Mutex>
struct Owner : std::enable_shared_from_this<Owner<Mutex>>
{
    explicit Owner(boost::asio::io_context& service)
        : m_pTimer(std::make_shared<CDeadlineTimerSafe<Owner, Mutex>>(service, m_Mutex))
    {
    }
    Mutex m_Mutex;
    // Held by shared_ptr because the Safe timer needs shared ownership of itself, as
    // NeedsSharedOwnership shows.
    std::shared_ptr<CDeadlineTimerSafe<Owner, Mutex>> m_pTimer;
};
}  // namespace

TEST(DeadlineTimer, RepeatsWhileTheCallbackSaysSo)
{
    // With wanted 1 the first expiry stops the timer; with wanted 4 the callback returns true
    // three times, re-arming after each, then false on the fourth call.
    for (int wanted : {1, 4})
    {
        boost::asio::io_context service;
        CDeadlineTimer<> timer(service);
        int calls = 0;
        timer.m_Interval = kShort;
        timer.m_Callback = [&] { return ++calls < wanted; };
        EXPECT_TRUE(timer.Restart_timer());
        service.run();
        EXPECT_EQ(calls, wanted) << "false stops the timer; run() returns once it is idle";
    }
}

TEST(DeadlineTimer, RearmingLeavesOneWait)
{
    boost::asio::io_context service;
    CDeadlineTimer<> timer(service);
    int calls = 0;
    timer.m_Interval = boost::posix_time::hours(1);
    // The comma expression counts the call and returns false, so no re-arm adds handlers to what
    // run() reports.
    timer.m_Callback = [&] { return ++calls, false; };
    timer.Restart_timer();
    timer.m_Interval = kShort;
    timer.Restart_timer();  // cancels the hour-long wait
    EXPECT_EQ(service.run(), 2u) << "the cancelled wait completes too, without a callback";
    EXPECT_EQ(calls, 1);
}

TEST(DeadlineTimer, EmptyCallbackOrCancelStopsIt)
{
    boost::asio::io_context service;
    CDeadlineTimer<> timer(service);
    timer.m_Interval = kShort;
    // No callback was assigned, so this expiry must find an empty callback and not re-arm;
    // otherwise run() would never return.
    timer.Restart_timer();
    service.run();  // returns: nothing re-armed an empty callback

    int calls = 0;
    timer.m_Callback = [&] { return ++calls, true; };
    timer.m_Interval = boost::posix_time::hours(1);
    timer.Restart_timer();
    // Cancelling the Asio timer directly, bypassing Cancel, must still keep the callback from
    // running.
    timer.m_Timer.cancel();
    // run() left the io_context stopped when it ran out of work, so restart() is needed before it
    // will run again.
    service.restart();
    service.run();
    EXPECT_EQ(calls, 0);
}

TEST(DeadlineTimer, LocksTheOwnersMutexAroundTheCallback)
{
    boost::asio::io_context service;
    boost::mutex mutex;
    CDeadlineTimer<boost::mutex> timer(service, mutex);
    bool heldDuringCallback = false;
    timer.m_Interval = kShort;
    timer.m_Callback = [&] {
        // try_lock fails on a mutex someone already holds, so a false return means the timer holds
        // the lock here; if the probe got the lock, it gives it back.
        heldDuringCallback = !mutex.try_lock();
        if (!heldDuringCallback)
            mutex.unlock();
        return false;
    };
    timer.Restart_timer();
    service.run();
    EXPECT_TRUE(heldDuringCallback);
}

TEST(DeadlineTimer, DestroyedWithAWaitPendingCallsNothing)
{
    boost::asio::io_context service;
    int calls = 0;
    {
        // The timer leaves scope with an hour-long wait pending; that completion is only delivered
        // when run() is called below.
        CDeadlineTimer<> timer(service);
        timer.m_Interval = boost::posix_time::hours(1);
        timer.m_Callback = [&] { return ++calls, true; };
        timer.Restart_timer();
    }
    service.run();  // the aborted completion must not touch the destroyed timer
    EXPECT_EQ(calls, 0);
}

namespace
{
using Clock = std::chrono::steady_clock;

// A mutex that counts the lock calls made on it, so a test can tell when an
// expiry handler has reached it (and whether a handler touched it at all).
struct ProbeMutex
{
    void lock()
    {
        // Counting is optional: with a null pointer this behaves as a plain mutex.
        if (m_pLocks)
            m_pLocks->fetch_add(1);
        m_Mutex.lock();
    }
    // try_lock is not counted, so only blocking lock calls, such as the timer handler's, show up.
    bool try_lock() { return m_Mutex.try_lock(); }
    void unlock() { m_Mutex.unlock(); }

    boost::mutex m_Mutex;
    std::atomic<int>* m_pLocks = nullptr;
};

// Returns once `locks` lock calls were made: the caller holds the mutex, so
// the expiry handler that made the last one has completed its wait and is
// blocked on the owner's lock.
void WaitForLockCalls(const std::atomic<int>& calls, int locks)
{
    // Polls in 1 ms steps for at most 5000 tries, so an expiry that never arrives fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && calls.load() < locks; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(calls.load(), locks) << "the expiry never reached the owner's lock";
}
}  // namespace

TEST(DeadlineTimer, RearmingMakesAQueuedExpiryStale)
{
    boost::asio::io_context service;
    std::atomic<int> locks{0};
    ProbeMutex mutex;
    mutex.m_pLocks = &locks;
    CDeadlineTimer<ProbeMutex> timer(service, mutex);
    std::vector<Clock::time_point> calls;
    timer.m_Callback = [&] { return calls.push_back(Clock::now()), false; };
    Clock::time_point rearmed;
    {
        // The test takes the owner's lock first, so the 1 ms expiry completes and then blocks in
        // its handler waiting for it.
        std::unique_lock<ProbeMutex> lock(mutex);
        timer.m_Interval = boost::posix_time::milliseconds(1);
        timer.Restart_timer();
        std::thread runner([&] { service.run(); });
        // Two lock calls: the test's own lock above and the expiry handler's blocked attempt.
        WaitForLockCalls(locks, 2);
        timer.m_Interval = boost::posix_time::milliseconds(100);
        rearmed = Clock::now();
        // Re-arming while the first expiry is blocked must make that expiry stale, so after the
        // unlock it returns without calling the callback.
        timer.Restart_timer();
        lock.unlock();
        runner.join();
    }
    ASSERT_EQ(calls.size(), 1u) << "the stale expiry called the callback too";
    // Only the new wait called back, and no sooner than 100 ms after re-arming.
    EXPECT_GE(calls[0] - rearmed, std::chrono::milliseconds(100));
}

TEST(DeadlineTimer, DestroyedByItsOwnerUnderTheOwnersLock)
{
    boost::asio::io_context service;
    std::atomic<int> locks{0};
    ProbeMutex mutex;
    mutex.m_pLocks = &locks;
    int calls = 0;
    // Held by unique_ptr so the timer can be freed at a chosen moment while the mutex, declared
    // earlier, stays alive.
    auto timer = std::make_unique<CDeadlineTimer<ProbeMutex>>(service, mutex);
    timer->m_Interval = boost::posix_time::milliseconds(1);
    timer->m_Callback = [&] { return ++calls, true; };
    std::unique_lock<ProbeMutex> lock(mutex);
    timer->Restart_timer();
    std::thread runner([&] { service.run(); });
    WaitForLockCalls(locks, 2);
    timer.reset();  // the expiry waiting for the lock must not reach the freed timer
    lock.unlock();
    runner.join();
    EXPECT_EQ(calls, 0);
}

TEST(DeadlineTimer, AbortedExpiryLeavesADestroyedOwnersMutexAlone)
{
    // The mutex is declared before the timer, so the timer is destroyed first and the mutex after
    // it.
    struct TimerOwner
    {
        explicit TimerOwner(boost::asio::io_context& service) : m_Timer(service, m_Mutex) {}
        ProbeMutex m_Mutex;
        CDeadlineTimer<ProbeMutex> m_Timer;
    };
    // Way 0 destroys the owner with the wait pending, way 1 cancels first, and way 2 re-arms so
    // one wait is already aborted. In each case the owner is gone before run() delivers the
    // completions.
    for (int way = 0; way < 3; ++way)
    {
        SCOPED_TRACE(way);
        boost::asio::io_context service;
        std::atomic<int> locks{0};
        // The storage outlives the owner, so a late lock is counted rather
        // than a crash.
        std::optional<TimerOwner> owner(std::in_place, service);
        owner->m_Mutex.m_pLocks = &locks;
        owner->m_Timer.m_Callback = [] { return true; };
        owner->m_Timer.m_Interval = boost::posix_time::hours(1);
        owner->m_Timer.Restart_timer();
        if (way == 1)
            owner->m_Timer.Cancel();
        if (way == 2)
            owner->m_Timer.Restart_timer();  // aborts the first wait
        owner.reset();
        service.run();
        EXPECT_EQ(locks.load(), 0) << "an aborted expiry locked the destroyed owner's mutex";
    }
}

TEST(DeadlineTimer, ArmedFlagFollowsArmingCancelAndCallback)
{
    boost::asio::io_context service;
    CDeadlineTimer<> timer(service);
    EXPECT_FALSE(timer.m_bArmed);
    int calls = 0;
    timer.m_Interval = kShort;
    timer.m_Callback = [&] { return ++calls < 2; };
    timer.Restart_timer();
    EXPECT_TRUE(timer.m_bArmed);
    // run_one executes only the first expiry: calls becomes 1, 1 < 2 is true, so the timer re-arms
    // and stays armed.
    service.run_one();  // first expiry: true re-arms
    EXPECT_TRUE(timer.m_bArmed);
    // The second expiry makes calls 2, the callback returns false, and run() returns with nothing
    // pending.
    service.run();
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(timer.m_bArmed) << "cleared by the callback returning false";

    // Cancel ends an armed timer.
    timer.m_Callback = [&] { return ++calls, true; };
    timer.Restart_timer();
    timer.Cancel();
    EXPECT_FALSE(timer.m_bArmed);
    service.restart();
    service.run();
    // Still 2: the cancelled wait completed without calling back.
    EXPECT_EQ(calls, 2);

    // An owner cancelling the wait directly also ends the arming.
    timer.m_Interval = boost::posix_time::hours(1);
    timer.Restart_timer();
    timer.m_Timer.cancel();
    service.restart();
    service.run();
    EXPECT_FALSE(timer.m_bArmed);
}

TEST(DeadlineTimerSafe, StartMakesAQueuedExpiryStale)
{
    boost::asio::io_context service;
    std::atomic<int> locks{0};
    // The owner lives in a shared_ptr and is handed to Start as a weak_ptr.
    auto owner = std::make_shared<Owner<ProbeMutex>>(service);
    owner->m_Mutex.m_pLocks = &locks;
    std::weak_ptr<Owner<ProbeMutex>> weak = owner;
    std::vector<std::pair<int, Clock::time_point>> calls;
    Clock::time_point restarted;
    {
        std::unique_lock<ProbeMutex> lock(owner->m_Mutex);
        owner->m_pTimer->Start(
            boost::posix_time::milliseconds(1), [&] { return calls.emplace_back(1, Clock::now()), false; }, weak);
        std::thread runner([&] { service.run(); });
        WaitForLockCalls(locks, 2);
        restarted = Clock::now();
        // This Start runs while the first expiry is blocked and replaces both the interval and the
        // callback, so only callback 2 may run, at least 100 ms later.
        owner->m_pTimer->Start(
            boost::posix_time::milliseconds(100), [&] { return calls.emplace_back(2, Clock::now()), false; }, weak);
        lock.unlock();
        runner.join();
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 2);
    EXPECT_GE(calls[0].second - restarted, std::chrono::milliseconds(100));

    // Cancel under the lock stops a queued expiry as well.
    calls.clear();
    // Reset so that the next wait again counts exactly the test's lock plus the handler's.
    locks = 0;
    {
        std::unique_lock<ProbeMutex> lock(owner->m_Mutex);
        owner->m_pTimer->Start(
            boost::posix_time::milliseconds(1), [&] { return calls.emplace_back(3, Clock::now()), true; }, weak);
        // run() returned when the first part finished, so the io_context must be restarted before
        // a new runner thread can use it.
        service.restart();
        std::thread runner([&] { service.run(); });
        WaitForLockCalls(locks, 2);
        owner->m_pTimer->Cancel();
        lock.unlock();
        runner.join();
    }
    EXPECT_TRUE(calls.empty());
}

TEST(DeadlineTimerSafe, OwnerGoneWhileWaitingMeansNoCallback)
{
    boost::asio::io_context service;
    int calls = 0;
    auto owner = std::make_shared<Owner<boost::mutex>>(service);
    // A weak_ptr to the timer itself shows when the timer's last shared owner goes away.
    std::weak_ptr<CDeadlineTimerSafe<Owner<boost::mutex>>> timer = owner->m_pTimer;
    owner->m_pTimer->Start(kShort, [&] { return ++calls, true; }, std::weak_ptr<Owner<boost::mutex>>(owner));
    // This drops the only outside reference, destroying the owner while the 2 ms wait is pending;
    // the expiry then finds the weak_ptr expired.
    owner.reset();
    EXPECT_FALSE(timer.expired()) << "the pending wait keeps the timer alive";
    service.run();
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(timer.expired()) << "freed once its wait completed";
}

TEST(DeadlineTimerSafe, RunsUnderTheOwnersLockWhileTheOwnerLives)
{
    boost::asio::io_context service;
    auto owner = std::make_shared<Owner<boost::shared_mutex>>(service);
    int calls = 0;
    bool exclusive = true;
    owner->m_pTimer->Start(
        kShort,
        [&] {
            // A reader/writer mutex is taken exclusively: no reader can get in.
            if (owner->m_Mutex.try_lock_shared())
            {
                exclusive = false;
                owner->m_Mutex.unlock_shared();
            }
            // Runs three times: true after calls 1 and 2, false at 3.
            return ++calls < 3;
        },
        std::weak_ptr<Owner<boost::shared_mutex>>(owner));
    service.run();
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(exclusive);
}

TEST(DeadlineTimerSafe, StartReplacesARunningTimer)
{
    boost::asio::io_context service;
    auto owner = std::make_shared<Owner<boost::mutex>>(service);
    std::vector<int> calls;
    std::weak_ptr<Owner<boost::mutex>> weak = owner;
    owner->m_pTimer->Start(boost::posix_time::hours(1), [&] { return calls.push_back(1), false; }, weak);
    // The second Start cancels the hour-long wait, so run() returns after the 2 ms expiry and only
    // callback 2 has run.
    owner->m_pTimer->Start(kShort, [&] { return calls.push_back(2), false; }, weak);
    service.run();
    EXPECT_EQ(calls, std::vector<int>{2});

    // Without an owner nothing is called either.
    calls.clear();
    // An empty weak_ptr means no owner: the expiry completes, but no callback runs.
    owner->m_pTimer->Start(kShort, [&] { return calls.push_back(3), false; }, {});
    service.restart();
    service.run();
    EXPECT_TRUE(calls.empty());
}

TEST(DeadlineTimerSafe, NeedsSharedOwnership)
{
    boost::asio::io_context service;
    boost::mutex mutex;
    // Built on the stack rather than in a shared_ptr, so Restart_timer cannot get shared ownership
    // of the timer and throws std::bad_weak_ptr.
    CDeadlineTimerSafe<Owner<boost::mutex>> timer(service, mutex);
    timer.m_Interval = kShort;
    EXPECT_THROW(timer.Restart_timer(), std::bad_weak_ptr);
}
