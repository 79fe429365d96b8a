/*
 * Runs one connection's life on its strand. run refuses HTTPS before TLS is ready and bounds the
 * handshake with the timer. do_read then arms the idle timer and parses one request into a fresh
 * parser. on_read either hands a WebSocket upgrade to the command layer or passes the request to
 * handle_request, whose replies land in m_queue. PumpWrites_ keeps one write on the stream at a
 * time, queued replies before buffered event bytes, and on_write drops the finished reply and
 * resumes reading. m_bClosed makes closing happen once; close_fromself also tells the command
 * layer.
 */
#include "OrvaneDiskAPI/web/WebConnect.h"

#include <boost/asio/post.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/serialize.hpp>

#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/foundation/JsonSystem.h"

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

CWebConnect::CWebConnect(CWebServer& server, const std::string& docRoot, bool ssl)
    : m_bSSL(ssl),
      m_pServer(server),
      m_ioContext(server.IoContext()),
      m_stream(std::make_shared<PlainStream>(m_ioContext)),
      m_sslStream(std::make_unique<TlsStream>(m_ioContext, server.TlsContext())),
      m_strand(net::make_strand(m_ioContext)),
      m_pTimer(std::make_shared<CSteadyTimer>(m_ioContext, m_strand)),
      m_docRoot(docRoot),
      m_queue(*this)
{
}

CWebConnect::~CWebConnect() = default;

net::ip::tcp::socket& CWebConnect::socket()
{
    // For HTTPS this is the tcp_stream beneath the TLS layer, so the listener accepts into the
    // socket the handshake later uses.
    return m_bSSL ? beast::get_lowest_layer(*m_sslStream).socket() : m_stream->socket();
}

bool CWebConnect::IsLoopbackPeer() const
{
    return m_Remote.address().is_loopback();
}

void CWebConnect::run()
{
    // run may be called off the strand; reposting puts this and every later handler on it.
    if (!m_strand.running_in_this_thread())
    {
        net::post(m_strand, [self = shared_from_this()] { self->run(); });
        return;
    }
    boost::system::error_code ec;
    // The error is ignored: a peer already gone leaves a default endpoint, which IsLoopbackPeer
    // reports as not loopback.
    m_Remote = socket().remote_endpoint(ec);
    if (m_bSSL)
    {
        if (!m_pServer.TlsReady())
        {
            close_fromself();
            return;
        }
        // The handshake is bounded too: a peer that connects and says nothing
        // holds no slot beyond the idle interval.
        m_pTimer->m_interval = m_pServer.m_Setup.idle.count();
        m_pTimer->SetCallback([self = shared_from_this()] {
            self->close_fromself();
            // False, as on_timer returns after closing, stops the timer from repeating.
            return false;
        });
        m_pTimer->Restart_timer();
        m_sslStream->async_handshake(net::ssl::stream_base::server,
                                     net::bind_executor(m_strand, [self = shared_from_this()](
                                                                      const boost::system::error_code& ec) {
                                         self->on_handshake(ec);
                                     }));
    }
    else
        do_read();
}

void CWebConnect::on_handshake(const boost::system::error_code& ec)
{
    m_pTimer->Close();
    // Aborted means a close already ran, for example from the handshake timer, and did the
    // cleanup.
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
    {
        close_fromself();
        return;
    }
    do_read();
}

void CWebConnect::do_read()
{
    if (m_bClosed)
        return;
    m_pTimer->Close_();
    m_pTimer->m_interval = m_pServer.m_Setup.idle.count();
    m_pTimer->SetCallback([self = shared_from_this()] { return self->on_timer(); });
    m_pTimer->Restart_timer();
    // A new parser for each request. A header over 8192 bytes or a body over 1 MiB fails the read,
    // and on_read then closes.
    m_parser.emplace();
    m_parser->header_limit(kHeaderLimit);
    m_parser->body_limit(kBodyLimit);
    auto handler = net::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& ec, size_t) { self->on_read(ec); });
    if (m_bSSL)
        http::async_read(*m_sslStream, m_buffer, *m_parser, std::move(handler));
    else
        http::async_read(*m_stream, m_buffer, *m_parser, std::move(handler));
}

void CWebConnect::on_read(const boost::system::error_code& ec)
{
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
    {
        close_fromself();
        return;
    }
    Request req = m_parser->release();
    // The parser is dropped so the next do_read can emplace a new one.
    m_parser.reset();
    if (beast::websocket::is_upgrade(req))
    {
        // The relay takes the stream over: a pipelined reply still queued or
        // being written goes out first, and nothing more is read meanwhile.
        if (m_bWriting || !m_queue.m_items.empty())
        {
            m_PendingUpgrade.emplace(std::move(req));
            return;
        }
        // The idle callback must not close a stream the relay now owns.
        m_pTimer->Close();
        m_pServer.Layer()->toWebSocket(shared_from_this(), std::move(req));
        return;
    }
    m_pTimer->Close();
    handle_request(m_docRoot, std::move(req), m_queue);
    // With 16 replies waiting, reading stops. on_write resumes it once the full queue loses its
    // front: 16 waiting, one written, 15 left, then do_read.
    if (m_queue.size() < kQueueLimit)
        do_read();
}

void CWebConnect::PumpWrites_()
{
    if (m_bWriting || m_bClosed)
        return;
    if (!m_queue.m_items.empty())
    {
        m_bWriting = true;
        // Marks the front item as the write in flight, so it must not be removed until on_write.
        m_queue.m_bFrontStarted = true;
        (*m_queue.m_items.front())();
        return;
    }
    if (!m_sseBuffer.empty())
        ContinueSendSee_();
}

void CWebConnect::on_write(const boost::system::error_code& ec, bool close)
{
    m_bWriting = false;
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
    {
        close_fromself();
        return;
    }
    // A reply needing EOF ends the connection unless it opened an event stream, which keeps
    // writing frames.
    if (close && !m_bSSE)
    {
        close_fromself();
        return;
    }
    // Measured before the erase: a full queue is the case where on_read stopped reading.
    const bool wasFull = m_queue.m_items.size() >= kQueueLimit;
    m_queue.m_items.erase(m_queue.m_items.begin());
    m_queue.m_bFrontStarted = false;
    PumpWrites_();
    // A deferred upgrade waits until nothing is queued or written. It returns without do_read,
    // because reading stays stopped until the relay takes over.
    if (m_PendingUpgrade)
    {
        if (!m_bWriting && m_queue.m_items.empty())
        {
            Request req = std::move(*m_PendingUpgrade);
            m_PendingUpgrade.reset();
            m_pTimer->Close();
            m_pServer.Layer()->toWebSocket(shared_from_this(), std::move(req));
        }
        return;
    }
    if (wasFull)
        do_read();
}

bool CWebConnect::on_timer()
{
    // An event stream gets a ":" comment line each interval and keeps the timer. Queued replies
    // restart the idle wait; otherwise the idle connection closes.
    if (m_bSSE)
    {
        Send_(":\n\n");
        return true;
    }
    if (!m_queue.empty())
        return true;
    close_fromself();
    return false;
}

bool CWebConnect::Send(std::string text)
{
    if (!m_bSSE)
        return false;
    // From another thread the send is posted and reports true even if it later closes on the
    // strand. On the strand the result shows whether Send_ closed the connection.
    if (!m_strand.running_in_this_thread())
    {
        net::post(m_strand, [self = shared_from_this(), text = std::move(text)]() mutable {
            self->Send_(std::move(text));
        });
        return true;
    }
    Send_(std::move(text));
    return !m_bClosed;
}

void CWebConnect::Send_(std::string text)
{
    if (m_bClosed)
        return;
    // A reader that stopped reading would grow this without bound.
    if (m_sseBuffer.size() + m_sseWriting.size() + text.size() > kSseUnsentLimit)
    {
        close_fromself();
        return;
    }
    m_sseBuffer += text;
    PumpWrites_();
}

void CWebConnect::ContinueSendSee_()
{
    m_bWriting = true;
    // The in-flight bytes must stay put until the write completes, so new frames gather in the
    // emptied m_sseBuffer.
    m_sseWriting.swap(m_sseBuffer);
    m_sseBuffer.clear();
    auto handler = net::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            size_t) {
        self->m_bWriting = false;
        self->m_sseWriting.clear();
        if (ec == net::error::operation_aborted)
            return;
        if (ec)
        {
            self->close_fromself();
            return;
        }
        self->PumpWrites_();
    });
    if (m_bSSL)
        net::async_write(*m_sslStream, net::buffer(m_sseWriting), std::move(handler));
    else
        net::async_write(*m_stream, net::buffer(m_sseWriting), std::move(handler));
}

bool CWebConnect::SendSSEFormat(boost::json::object& notice, const std::string& token, bool onlyMatching)
{
    // With onlyMatching, only the connection whose token matches gets the notice. Otherwise a
    // connection whose token equals a non-empty token is skipped.
    if (m_bSSE && onlyMatching)
    {
        if (m_sToken != token)
            return false;
    }
    else if (!token.empty() && token == m_sToken)
        return false;
    if (!m_bSSE)
        return false;
    // This changes the caller's object, so later sends see this connection's ID.
    if (boost::json::value* id = notice.if_contains("serverid"))
        if (GetJsonValueDWORD(*id, 0) != m_nServerID)
            SetJsonValueDWORD(*id, m_nServerID);
    std::string text = boost::json::serialize(notice);
    // A blank line ends an event frame, so the JSON must stay on one data line.
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return Send("data:" + text + "\n\n");
}

void CWebConnect::Close()
{
    if (!m_strand.running_in_this_thread())
    {
        net::post(m_strand, [self = shared_from_this()] { self->do_close(); });
        return;
    }
    do_close();
}

bool CWebConnect::do_close()
{
    // A second close returns false, so close_fromself tells the command layer only once.
    if (m_bClosed)
        return false;
    m_bClosed = true;
    m_pTimer->Close();
    boost::system::error_code ignored;
    auto& sock = socket();
    if (!sock.is_open())
        return true;
    if (m_bSSL && m_pServer.TlsReady())
    {
        // The close notification goes out without waiting for the peer's:
        // a bounded shutdown whose end closes the socket.
        beast::get_lowest_layer(*m_sslStream).expires_after(std::chrono::seconds(1));
        m_sslStream->async_shutdown(
            net::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code&) {
                boost::system::error_code ignored;
                self->socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
                self->socket().close(ignored);
            }));
        return true;
    }
    sock.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    return true;
}

void CWebConnect::close_fromself()
{
    if (do_close())
        m_pServer.Layer()->OnClose(shared_from_this());
}
