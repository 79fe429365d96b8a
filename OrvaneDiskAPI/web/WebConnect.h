// CWebConnect: one accepted HTTP or HTTPS connection of the web listeners.
// After the TLS handshake (HTTPS) it reads requests one after another,
// hands each to handle_request and writes the replies in request order
// through its queue, reading on while fewer than 16 replies wait. It closes
// after an idle interval (60 s) without a new request when nothing is left
// to write. A WebSocket upgrade goes to the command layer, which makes a VNC
// relay of the streams; an event-stream request turns the connection into a
// stream of "data:" frames with a ":" comment every interval.
//
// All handlers run on the web I/O thread through the connection's strand;
// every asynchronous operation holds a shared reference to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/file.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/json/object.hpp>

#include "OrvaneDiskAPI/web/SteadyTimer.h"

class CWebServer;

// A file opened for one window of its bytes: the file body sends `size`
// bytes from the position the file was left at.
class CWindowFile : public boost::beast::file
{
public:
    uint64_t m_nWindow = 0;
    uint64_t size(boost::beast::error_code& ec) const
    {
        ec = {};
        return m_nWindow;
    }
};
using window_file_body = boost::beast::http::basic_file_body<CWindowFile>;

class CWebConnect : public std::enable_shared_from_this<CWebConnect>
{
public:
    using Strand = CSteadyTimer::Strand;
    using PlainStream = boost::beast::tcp_stream;
    using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    static constexpr size_t kHeaderLimit = 8192;
    static constexpr uint64_t kBodyLimit = 1048576;
    static constexpr size_t kQueueLimit = 16;
    // An event stream whose reader stopped: closed beyond this much unsent.
    static constexpr size_t kSseUnsentLimit = 8u * 1024 * 1024;

    class queue
    {
    public:
        struct work
        {
            virtual ~work() = default;
            virtual void operator()() = 0;
        };

        explicit queue(CWebConnect& self) : m_self(self) { m_items.reserve(kQueueLimit); }
        template <class Body>
        void operator()(boost::beast::http::response<Body>&& msg);

        bool empty() const { return m_items.empty(); }
        size_t size() const { return m_items.size(); }

    private:
        friend class CWebConnect;
        template <class Body>
        struct work_impl;

        CWebConnect& m_self;
        std::vector<std::unique_ptr<work>> m_items;
        bool m_bFrontStarted = false;
    };

    CWebConnect(CWebServer& server, const std::string& docRoot, bool ssl);
    ~CWebConnect();
    CWebConnect(const CWebConnect&) = delete;
    CWebConnect& operator=(const CWebConnect&) = delete;

    // The socket the listener accepts into (beneath the TLS stream for HTTPS).
    boost::asio::ip::tcp::socket& socket();
    boost::asio::ip::tcp::endpoint RemoteEndpoint() const { return m_Remote; }
    bool IsLoopbackPeer() const;

    void run();
    // Closes from the server side; the command layer is not told.
    void Close();
    bool Send(std::string text);
    bool SendSSEFormat(boost::json::object& notice, const std::string& token, bool onlyMatching);

    void handle_request(std::string_view docRoot, Request&& req, queue& send);

    std::atomic<bool> m_bLoggedIn{false};
    bool m_bSSE = false;
    const bool m_bSSL;
    uint32_t m_nServerID = 0;
    std::string m_sToken;
    CWebServer& m_pServer;
    boost::asio::io_context& m_ioContext;
    std::shared_ptr<PlainStream> m_stream;
    std::unique_ptr<TlsStream> m_sslStream;
    Strand m_strand;
    std::shared_ptr<CSteadyTimer> m_pTimer;
    boost::beast::flat_buffer m_buffer;
    std::string m_sseBuffer;   // frames not yet handed to a write
    std::string m_sseWriting;  // the bytes of the write in flight, untouched until it completes
    const std::string& m_docRoot;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    queue m_queue;
    // A WebSocket upgrade read while replies were still queued or written.
    std::optional<Request> m_PendingUpgrade;
    // A cookie the command layer wants on the next JSON reply (login, logout).
    std::string m_sSetCookie;

private:
    template <class Body>
    friend struct queue::work_impl;

    void on_handshake(const boost::system::error_code& ec);
    void do_read();
    void on_read(const boost::system::error_code& ec);
    void on_write(const boost::system::error_code& ec, bool close);
    bool on_timer();
    void PumpWrites_();
    void ContinueSendSee_();
    bool do_close();
    void close_fromself();
    void Send_(std::string text);

    boost::asio::ip::tcp::endpoint m_Remote;
    bool m_bClosed = false;
    bool m_bWriting = false;  // one write on the stream at a time: a reply or event bytes
};

template <class Body>
struct CWebConnect::queue::work_impl : CWebConnect::queue::work
{
    work_impl(CWebConnect& self, boost::beast::http::response<Body>&& msg) : m_self(self), m_msg(std::move(msg)) {}
    void operator()() override
    {
        const bool close = m_msg.need_eof();
        auto self = m_self.shared_from_this();
        auto handler = boost::asio::bind_executor(
            m_self.m_strand, [self, close](const boost::system::error_code& ec, size_t) { self->on_write(ec, close); });
        if (m_self.m_bSSL)
            boost::beast::http::async_write(*m_self.m_sslStream, m_msg, std::move(handler));
        else
            boost::beast::http::async_write(*m_self.m_stream, m_msg, std::move(handler));
    }
    CWebConnect& m_self;
    boost::beast::http::response<Body> m_msg;
};

template <class Body>
void CWebConnect::queue::operator()(boost::beast::http::response<Body>&& msg)
{
    m_items.push_back(std::make_unique<work_impl<Body>>(m_self, std::move(msg)));
    m_self.PumpWrites_();
}
