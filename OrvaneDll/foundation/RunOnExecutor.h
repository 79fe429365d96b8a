// Runs a step (typically closing a socket) where an I/O object's handlers
// run, and waits for it. asio objects are not safe against a close on one
// thread while another starts an operation on them; posting the close to the
// object's executor orders it between the handlers that do.
//
// On the executor's own thread the step runs at once. On another thread of
// the same context (the executor being a strand of it) it is posted and not
// waited for: waiting could hold the very thread the strand needs. When
// nobody runs the context (stopped, or not run within `limit`) no handler
// can race with it, so it runs on the caller's thread. It runs once in every
// case.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

template <class Executor, class F>
void RunOnExecutorAndWait(const Executor& executor, boost::asio::io_context& context, F step,
                          std::chrono::milliseconds limit = std::chrono::seconds(2))
{
    if (executor.running_in_this_thread() || context.stopped())
    {
        step();
        return;
    }
    if (context.get_executor().running_in_this_thread())
    {
        boost::asio::post(executor, std::move(step));
        return;
    }
    struct State_
    {
        explicit State_(F f) : m_Step(std::move(f)) {}
        void RunOnce()
        {
            if (!m_bRan.exchange(true))
                m_Step();
            m_Done.set_value();
        }
        F m_Step;
        std::atomic<bool> m_bRan{false};
        std::promise<void> m_Done;
    };
    auto state = std::make_shared<State_>(std::move(step));
    std::future<void> done = state->m_Done.get_future();
    boost::asio::post(executor, [state] { state->RunOnce(); });
    if (done.wait_for(limit) == std::future_status::ready)
        return;
    if (!state->m_bRan.exchange(true))
        state->m_Step();
}
