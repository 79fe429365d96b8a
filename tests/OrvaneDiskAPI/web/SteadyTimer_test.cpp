/*
 * Exercises CSteadyTimer on a strand of an io_context that one background thread runs. Each test
 * posts its timer calls onto the strand through OnStrand, then sleeps on the test thread and
 * checks counters that the callbacks bumped. Together the tests pin down the timer's rules: a
 * callback that returns true re-arms the timer, and a new Start replaces a pending wait. Close
 * cancels the wait and drops the callback, while Close_ keeps the callback for Restart_timer. A
 * callback may replace itself while it runs, and a huge interval never fires.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/web/SteadyTimer.h"

using namespace std::chrono_literals;

class SteadyTimerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // run() returns once the io_context has no work left; m_Guard counts as work, so the loop
        // keeps running until TearDown resets the guard.
        m_Thread = std::thread([this] { m_Io.run(); });
    }
    void TearDown() override
    {
        // The guard must go before the join; while it lives, run() never returns and join would
        // block forever.
        m_Guard.reset();
        m_Thread.join();
    }
    // Runs f on the strand and waits for it.
    template <class F>
    void OnStrand(F f)
    {
        // The promise and f are captured by reference. That is sound only because this method
        // waits below until the posted handler has finished with both.
        std::promise<void> done;
        boost::asio::post(m_Strand, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Member order matters: the guard, the strand and the timer are all built from m_Io, so it is
    // declared first and destroyed last.
    boost::asio::io_context m_Io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Guard{m_Io.get_executor()};
    CSteadyTimer::Strand m_Strand{boost::asio::make_strand(m_Io)};
    std::shared_ptr<CSteadyTimer> m_pTimer = std::make_shared<CSteadyTimer>(m_Io, m_Strand);
    std::thread m_Thread;
};

TEST_F(SteadyTimerTest, RepeatsWhileTheCallbackSaysSo)
{
    std::atomic<int> runs{0};
    // ++runs < 4 gives true for runs 1, 2 and 3 and false for run 4, so exactly four runs occur,
    // well inside 150ms at 5ms each.
    OnStrand([&] { m_pTimer->Start(5ms, [&] { return ++runs < 4; }); });
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(runs, 4);
}

TEST_F(SteadyTimerTest, StartWhileArmedReplacesTheOldWait)
{
    std::atomic<int> oldRuns{0}, newRuns{0};
    OnStrand([&] {
        // The comma expression bumps the counter and returns false, so each callback runs at most
        // once.
        m_pTimer->Start(30ms, [&] { return ++oldRuns, false; });
        // This Start comes before the 30ms wait expires, so it must cancel that wait; oldRuns
        // staying 0 proves it did.
        m_pTimer->Start(10ms, [&] { return ++newRuns, false; });
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(oldRuns, 0);
    EXPECT_EQ(newRuns, 1);
}

TEST_F(SteadyTimerTest, CloseCountsTheCancelledWaitAndDropsTheCallback)
{
    std::atomic<int> runs{0};
    // The values start at 9 so the checks below show that Close really wrote them.
    size_t cancelled = 9, idle = 9;
    OnStrand([&] {
        m_pTimer->Start(20ms, [&] { return ++runs, true; });
        // The first Close cancels the one armed wait and returns 1; the second finds nothing armed
        // and returns 0.
        cancelled = m_pTimer->Close();
        idle = m_pTimer->Close();
        m_pTimer->Restart_timer();  // no callback: waits and does nothing
    });
    std::this_thread::sleep_for(80ms);
    EXPECT_EQ(cancelled, 1u);
    EXPECT_EQ(idle, 0u);
    EXPECT_EQ(runs, 0);
}

TEST_F(SteadyTimerTest, CloseUnderscoreKeepsTheCallbackForARestart)
{
    std::atomic<int> first{0}, second{0};
    OnStrand([&] {
        m_pTimer->Start(20ms, [&] { return ++first, true; });
        m_pTimer->Close_();
        // m_interval holds a nanosecond count: 5ms becomes 5000000.
        m_pTimer->m_interval = std::chrono::nanoseconds(5ms).count();
        // Returns true on the first run and false on the second, so second ends at 2, while the
        // callback dropped from Start never runs.
        m_pTimer->SetCallback([&] { return ++second < 2; });
        m_pTimer->Restart_timer();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 2);
}

// The relay's read retry: the callback swaps itself for another while it
// runs. The old callable (and what it captured) must outlive its own call.
TEST_F(SteadyTimerTest, CallbackReplacingItselfRunsTheNewOneOnce)
{
    std::atomic<int> oldRuns{0}, newRuns{0};
    auto capture = std::make_shared<std::string>(4096, 'x');  // a heap capture ASan watches
    OnStrand([&] {
        m_pTimer->Start(5ms, [&, capture] {
            ++oldRuns;
            // This Start swaps in the new callback while the old one is still executing.
            m_pTimer->Start(10ms, [&] { return ++newRuns, false; });
            return capture->size() == 4096;  // touches the capture after the swap
        });
    });
    // After this reset, the lambda's copy is the string's only owner. If the timer freed the old
    // callback before it returned, capture->size() above would read freed memory.
    capture.reset();
    std::this_thread::sleep_for(120ms);
    // Although the old callback returned true, it ran only once: the re-arm used the new callback,
    // which ran once and stopped on false.
    EXPECT_EQ(oldRuns, 1);
    EXPECT_EQ(newRuns, 1);
}

TEST_F(SteadyTimerTest, HugeIntervalSaturatesInsteadOfOverflowing)
{
    std::atomic<int> runs{0};
    // Adding INT64_MAX nanoseconds to the current time would overflow the clock's range. The wait
    // must instead land far in the future, so nothing runs within 30ms.
    OnStrand([&] { m_pTimer->Start(std::chrono::nanoseconds(INT64_MAX), [&] { return ++runs, false; }); });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs, 0);
    // Cancels the pending wait so the io_context runs out of work and TearDown's join can return.
    OnStrand([&] { m_pTimer->Close(); });
}
