// CTcpAccept<T>: the accept layer under the server's TCP listeners. It opens
// a listening IPv4 socket with a bounded retry, keeps a fixed number of
// asynchronous accepts outstanding, each into the TCP socket (T::socket())
// of a connection object that MakeNewConnect takes from the listener's pool
// before the accept starts, and hands every accepted connection to OnAccept.
//
// A listener is owned by a shared pointer of its concrete class (made with
// std::make_shared); every pending accept holds it. Its owner stops it with
// CloseAcceptor; pending accepts then complete with errors that are neither
// logged nor re-armed, and one that completed just before the close is
// dropped, not handed over.
//
// Listen_ and start_accept run once, on the owner's thread, before any
// completion. The completions, the re-arming after a descriptor shortage and
// the close run on one strand of the I/O context, so no thread closes the
// acceptor while another starts an accept on it; the throttle of the
// too-many-open-files entry is atomic all the same.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/LogThrottle.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/RunOnExecutor.h"
#include "OrvaneDll/message/LockedObjectPool.h"

namespace tcp_accept
{
constexpr int kListenTries = 10;
constexpr int kBacklog = 4096;
// Pause after failed try k: k x this.
constexpr uint32_t kRetryStepMs = 100;
// Least gap between two entries of the too-many-open-files error.
constexpr uint32_t kEmfileLogGapMs = 1000;
constexpr int kEmfile = 24;
// Pause before an accept that failed for want of descriptors is re-armed:
// at once it would fail again, spinning a thread until one is free.
constexpr std::chrono::milliseconds kEmfileRetry{100};

using Sleeper = void (*)(uint32_t ms);
void SleepMs(uint32_t ms);
// The next number of a process-wide rising count: the arrival order of
// accepted connections.
uint64_t NextArrival();
// "category:number", as the entries show an error.
std::wstring ErrorText(const boost::system::error_code& ec);
}  // namespace tcp_accept

template <class T>
class CTcpAccept : public std::enable_shared_from_this<CTcpAccept<T>>, private boost::noncopyable
{
public:
    using ConnPtr = std::shared_ptr<T>;
    using Acceptor = boost::asio::ip::tcp::acceptor;

    explicit CTcpAccept(boost::asio::io_context& ioContext)
        : m_ioContext(ioContext),
          m_pPool(std::make_shared<CLockedObjectPool<T>>()),
          m_Strand(boost::asio::make_strand(ioContext)),
          m_RetryTimer(m_Strand)
    {
    }

    // The hand-over of an accepted connection; this one drops it.
    virtual bool OnAccept(ConnPtr conn) { return false; }
    // A new connection object from m_pPool; empty when none could be made.
    virtual ConnPtr MakeNewConnect() = 0;

    // Opens the listening socket on the any-address (or m_ListenAddress).
    // Blocks for up to 5.5 s while it retries; false after ten failed tries.
    bool Listen_(uint16_t port)
    {
        using namespace tcp_accept;
        const boost::asio::ip::tcp::endpoint endpoint(m_ListenAddress, port);
        auto acceptor = std::make_shared<Acceptor>(m_ioContext);
        for (int k = 1;; ++k)
        {
            boost::system::error_code ec;
            if (acceptor->open(endpoint.protocol(), ec))
                ORVANE_LOG(L"ERROR!!! acceptor open error, code:" << ErrorText(ec));
            else if (acceptor->set_option(Acceptor::reuse_address(true), ec))
                ORVANE_LOG(L"ERROR!!! acceptor set_option reuse_address error, code:" << ErrorText(ec));
            else if (acceptor->bind(endpoint, ec))
                ORVANE_LOG(L"ERROR!!! acceptor bind error, code:" << ErrorText(ec));
            else if (acceptor->listen(kBacklog, ec))
                ORVANE_LOG(L"ERROR!!! acceptor listen error, code:" << ErrorText(ec));
            else
                break;
            boost::system::error_code ignored;
            acceptor->close(ignored);
            m_pSleep(k * kRetryStepMs);
            if (k == kListenTries)
                return false;
        }
        ORVANE_LOG(L"Listening On IP:" << m_ListenAddress.to_string().c_str() << L" ,Port:" << port);
        m_pAcceptor = std::move(acceptor);
        return true;
    }

    // Arms `count` accepts; nothing before a successful Listen_.
    void start_accept(int count)
    {
        if (!m_pAcceptor || !m_pAcceptor->is_open())
            return;
        for (int i = 0; i < count; ++i)
            AcceptOne();
    }

    void handle_accept(ConnPtr conn, const boost::system::error_code& ec, uint64_t arrival)
    {
        if (ec)
        {
            // Closed by the owner: wind down quietly.
            if (!m_pAcceptor || !m_pAcceptor->is_open())
                return;
            conn.reset();  // back to its pool
            if (ec.value() == tcp_accept::kEmfile)
            {
                OnTooManyFiles(ec);
                RetryLater();
                return;
            }
            ORVANE_LOG(L"ERROR!!! handle accept error, code:" << tcp_accept::ErrorText(ec));
        }
        else if (!m_pAcceptor || !m_pAcceptor->is_open())
        {
            // Completed before the close, run after it: the owner has
            // stopped, so the connection is dropped (its socket closes
            // with it) instead of handed over.
            return;
        }
        else
        {
            m_nAcceptArrival = arrival;
            OnAccept(std::move(conn));
        }
        if (m_pAcceptor->is_open())
            AcceptOne();
    }

    // Closes the acceptor (errors ignored) on the strand of the accepts and
    // returns once it is closed (called on a thread of the I/O context, it
    // returns at once and the strand closes it next); accepts waiting out a
    // descriptor shortage are not re-armed.
    void CloseAcceptor()
    {
        RunOnExecutorAndWait(m_Strand, m_ioContext, [self = this->shared_from_this()] {
            boost::system::error_code ignored;
            self->m_RetryTimer.cancel();
            self->m_nRetries = 0;
            if (self->m_pAcceptor)
                self->m_pAcceptor->close(ignored);
        });
    }

    const std::shared_ptr<Acceptor>& acceptor() const { return m_pAcceptor; }

    // Where Listen_ binds; tests keep it on loopback.
    boost::asio::ip::address_v4 m_ListenAddress = boost::asio::ip::address_v4::any();
    // The pause between bind tries; tests record it instead of waiting.
    tcp_accept::Sleeper m_pSleep = &tcp_accept::SleepMs;
    // The pause before re-arming after a descriptor shortage; tests shorten it.
    std::chrono::milliseconds m_EmfileRetry = tcp_accept::kEmfileRetry;

protected:
    // Destroyed only through its concrete class.
    ~CTcpAccept() = default;

    boost::asio::io_context& m_ioContext;
    std::shared_ptr<Acceptor> m_pAcceptor;
    std::shared_ptr<CLockedObjectPool<T>> m_pPool;
    std::atomic<uint32_t> m_nErrorLogTick{0};
    std::atomic<uint32_t> m_nErrorTimes{0};
    // The arrival number of the connection OnAccept is handed (on the strand).
    uint64_t m_nAcceptArrival = 0;

private:
    void AcceptOne()
    {
        ConnPtr conn = MakeNewConnect();
        if (!conn)
            return;
        auto& socket = conn->socket();
        // Numbered as armed: the reactor fills waiting accepts first in,
        // first out, while their handlers may reach the strand in any order
        // from several threads.
        const uint64_t arrival = tcp_accept::NextArrival();
        m_pAcceptor->async_accept(
            socket, boost::asio::bind_executor(m_Strand, [self = this->shared_from_this(), conn,
                                                          arrival](const boost::system::error_code& ec) {
                self->handle_accept(conn, ec, arrival);
            }));
    }

    // A descriptor shortage makes every re-armed accept fail at once: one
    // entry a second, carrying the count since the last one.
    void OnTooManyFiles(const boost::system::error_code& ec)
    {
        uint32_t times = 0;
        if (LogThrottleDue(m_nErrorLogTick, m_nErrorTimes, GetMonotonicMs(), tcp_accept::kEmfileLogGapMs, times))
            ORVANE_LOG(L"ERROR!!! handle accept error, code:" << tcp_accept::ErrorText(ec) << L" , Times:"
                                                              << times);
    }

    // One timer serves every accept that waits out the shortage: the first
    // arms it, the expiry re-arms them all while the acceptor is open.
    void RetryLater()
    {
        if (m_nRetries++ > 0)
            return;
        m_RetryTimer.expires_after(m_EmfileRetry);
        m_RetryTimer.async_wait(boost::asio::bind_executor(
            m_Strand, [self = this->shared_from_this()](const boost::system::error_code& ec) {
                if (ec)
                    return;  // cancelled by the close, which dropped the count
                const int count = self->m_nRetries;
                self->m_nRetries = 0;
                if (self->m_pAcceptor && self->m_pAcceptor->is_open())
                    for (int i = 0; i < count; ++i)
                        self->AcceptOne();
            }));
    }

    boost::asio::strand<boost::asio::io_context::executor_type> m_Strand;
    boost::asio::steady_timer m_RetryTimer;
    // Accepts waiting for the retry timer; touched on the strand only.
    int m_nRetries = 0;
};
