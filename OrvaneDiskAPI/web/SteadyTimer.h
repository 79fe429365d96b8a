// CSteadyTimer: the repeating timer of the web connections and relays. It
// measures on the monotonic clock, runs its callback through the owner's
// strand and repeats while the callback returns true. The owner may swap
// the callback and the interval between runs (the relay borrows its
// liveness tick for a short read-retry delay).
//
// Every pending wait holds the timer; the callback usually holds the owner,
// which holds the timer: Close breaks that cycle by dropping the callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

class CSteadyTimer : public std::enable_shared_from_this<CSteadyTimer>
{
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
    using Callback = std::function<bool()>;

    CSteadyTimer(boost::asio::io_context& ioContext, Strand& strand) : m_timer(ioContext), m_strand(strand) {}
    ~CSteadyTimer()
    {
        m_callback.reset();
        boost::system::error_code ignored;
        m_timer.cancel();
    }
    CSteadyTimer(const CSteadyTimer&) = delete;
    CSteadyTimer& operator=(const CSteadyTimer&) = delete;

    template <class F>
    bool Start(std::chrono::nanoseconds interval, F&& callback)
    {
        m_timer.cancel();
        m_interval = interval.count();
        SetCallback(std::forward<F>(callback));
        return Restart_timer();
    }

    template <class F>
    void SetCallback(F&& callback)
    {
        // A fresh holder: a callback that replaces itself while it runs
        // keeps its own copy alive until it returns.
        m_callback = std::make_shared<Callback>(std::forward<F>(callback));
    }

    bool Restart_timer()
    {
        using clock = std::chrono::steady_clock;
        const clock::time_point now = clock::now();
        const int64_t at = now.time_since_epoch().count();
        clock::time_point expiry;
        if (m_interval >= 0)
            expiry = m_interval > INT64_MAX - at ? clock::time_point::max() : now + clock::duration(m_interval);
        else
            expiry = at < INT64_MIN - m_interval ? clock::time_point::min() : now + clock::duration(m_interval);
        m_timer.expires_at(expiry);  // cancels a pending wait
        m_timer.async_wait(boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& ec) { self->handle_udp_timeout(ec); }));
        return true;
    }

    void handle_udp_timeout(const boost::system::error_code& ec)
    {
        if (ec)
            return;
        std::shared_ptr<Callback> callback = m_callback;
        if (!callback || !*callback)
            return;
        if ((*callback)())
            Restart_timer();
    }

    // Drops the callback, then cancels: the count of cancelled waits.
    size_t Close()
    {
        m_callback.reset();
        return m_timer.cancel();
    }
    // Cancels and keeps the callback.
    size_t Close_() { return m_timer.cancel(); }

    int64_t m_interval = 0;  // nanoseconds

private:
    std::shared_ptr<Callback> m_callback;
    boost::asio::steady_timer m_timer;
    Strand& m_strand;
};
