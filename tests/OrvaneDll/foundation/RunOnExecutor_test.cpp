// Where the step runs and whether the caller waits for it: on the executor's
// own thread, on another thread of its context, from outside while a thread
// runs the context, and from outside while nobody does.
#include "OrvaneDll/foundation/RunOnExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

using namespace std::chrono_literals;

namespace
{
struct Seen_
{
    std::atomic<int> runs{0};
    std::atomic<bool> onCaller{false};
};
}  // namespace

TEST(RunOnExecutorTest, RunsOnTheContextAndWaitsFromOutside)
{
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto strand = boost::asio::make_strand(io);
    Seen_ seen;
    const auto caller = std::this_thread::get_id();
    RunOnExecutorAndWait(strand, io, [&] {
        ++seen.runs;
        seen.onCaller = std::this_thread::get_id() == caller;
    });
    // Done on return, and not here.
    EXPECT_EQ(seen.runs, 1);
    EXPECT_FALSE(seen.onCaller);

    // On the strand itself: at once, inside the caller.
    std::promise<bool> inline_;
    boost::asio::post(strand, [&] {
        bool ran = false;
        RunOnExecutorAndWait(strand, io, [&] { ran = true; });
        inline_.set_value(ran);
    });
    EXPECT_TRUE(inline_.get_future().get());

    // On the context's thread, off the strand: posted, the caller goes on.
    std::promise<int> during;
    boost::asio::post(io, [&] {
        RunOnExecutorAndWait(strand, io, [&] { ++seen.runs; });
        during.set_value(seen.runs);
    });
    EXPECT_EQ(during.get_future().get(), 1);
    for (int i = 0; i < 1000 && seen.runs < 2; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(seen.runs, 2);
    work.reset();
    runner.join();
}

TEST(RunOnExecutorTest, NobodyRunningTheContextRunsItOnTheCallerOnce)
{
    boost::asio::io_context io;
    Seen_ seen;
    const auto caller = std::this_thread::get_id();
    RunOnExecutorAndWait(io.get_executor(), io, [&] {
        ++seen.runs;
        seen.onCaller = std::this_thread::get_id() == caller;
    }, 10ms);
    EXPECT_EQ(seen.runs, 1);
    EXPECT_TRUE(seen.onCaller);
    // The posted copy, run late, finds the step done.
    io.run();
    EXPECT_EQ(seen.runs, 1);

    // Stopped: at once.
    io.stop();
    RunOnExecutorAndWait(io.get_executor(), io, [&] { ++seen.runs; });
    EXPECT_EQ(seen.runs, 2);
}
