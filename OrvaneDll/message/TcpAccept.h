// CTcpAccept<T>: the accept layer under the server's TCP listeners. It opens
// a listening IPv4 socket with a bounded retry, keeps a fixed number of
// asynchronous accepts outstanding, each into the TCP socket (T::socket())
// of a connection object that MakeNewConnect takes from the listener's pool
// before the accept starts, and hands every accepted connection to OnAccept.
//
// A listener is owned by a shared pointer of its concrete class (made with
// std::make_shared); every pending accept holds it. Its owner stops it by
// closing the acceptor (acceptor()); pending accepts then complete with
// errors that are neither logged nor re-armed.
//
// Listen_ and start_accept run once, on the owner's thread, before any
// completion; completions may run on several threads at once, so the only
// state they write, the throttle of the too-many-open-files entry, is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/system/error_code.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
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

using Sleeper = void (*)(uint32_t ms);
void SleepMs(uint32_t ms);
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
        : m_ioContext(ioContext), m_pPool(std::make_shared<CLockedObjectPool<T>>())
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

    void handle_accept(ConnPtr conn, const boost::system::error_code& ec)
    {
        if (ec)
        {
            // Closed by the owner: wind down quietly.
            if (!m_pAcceptor || !m_pAcceptor->is_open())
                return;
            if (ec.value() == tcp_accept::kEmfile)
                OnTooManyFiles(ec);
            else
                ORVANE_LOG(L"ERROR!!! handle accept error, code:" << tcp_accept::ErrorText(ec));
            conn.reset();  // back to its pool
        }
        else
        {
            OnAccept(std::move(conn));
        }
        if (m_pAcceptor->is_open())
            AcceptOne();
    }

    const std::shared_ptr<Acceptor>& acceptor() const { return m_pAcceptor; }

    // Where Listen_ binds; tests keep it on loopback.
    boost::asio::ip::address_v4 m_ListenAddress = boost::asio::ip::address_v4::any();
    // The pause between bind tries; tests record it instead of waiting.
    tcp_accept::Sleeper m_pSleep = &tcp_accept::SleepMs;

protected:
    // Destroyed only through its concrete class.
    ~CTcpAccept() = default;

    boost::asio::io_context& m_ioContext;
    std::shared_ptr<Acceptor> m_pAcceptor;
    std::shared_ptr<CLockedObjectPool<T>> m_pPool;
    std::atomic<uint32_t> m_nErrorLogTick{0};
    std::atomic<uint32_t> m_nErrorTimes{0};

private:
    void AcceptOne()
    {
        ConnPtr conn = MakeNewConnect();
        if (!conn)
            return;
        auto& socket = conn->socket();
        m_pAcceptor->async_accept(socket, [self = this->shared_from_this(), conn](const boost::system::error_code& ec) {
            self->handle_accept(conn, ec);
        });
    }

    // A descriptor shortage makes every re-armed accept fail at once: one
    // entry a second, carrying the count since the last one.
    void OnTooManyFiles(const boost::system::error_code& ec)
    {
        m_nErrorTimes.fetch_add(1);
        const uint32_t now = GetMonotonicMs();
        uint32_t last = m_nErrorLogTick.load();
        // Below the last stamp: the count wrapped.
        if (!(now < last || now - last > tcp_accept::kEmfileLogGapMs))
            return;
        // One completion wins the entry when several see the gap at once.
        if (!m_nErrorLogTick.compare_exchange_strong(last, now))
            return;
        const uint32_t times = m_nErrorTimes.exchange(0);
        ORVANE_LOG(L"ERROR!!! handle accept error, code:" << tcp_accept::ErrorText(ec) << L" , Times:" << times);
    }
};
