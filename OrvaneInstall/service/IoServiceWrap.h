// ioservice_wrap: an I/O context with its own worker threads. A work guard
// keeps the context running while nothing is queued; Stop releases it and
// stops the context, Join waits for every worker.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

class ioservice_wrap
{
public:
    ioservice_wrap();
    // Stops and joins what still runs, then shuts the context's services down.
    ~ioservice_wrap();
    ioservice_wrap(const ioservice_wrap&) = delete;
    ioservice_wrap& operator=(const ioservice_wrap&) = delete;

    // Adds workers until n run; true when exactly n run.
    bool Start(size_t n);
    // Releases the work guard and stops the context.
    void Stop();
    // Joins every worker but the calling thread, which is detached; the
    // number joined.
    size_t Join();
    size_t ThreadCount() const;

    boost::asio::io_context& context() { return m_Context; }

private:
    void work_thread();

    boost::asio::io_context m_Context;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work;
    std::list<std::shared_ptr<std::thread>> m_Threads;
    mutable std::mutex m_ThreadsLock;
};
