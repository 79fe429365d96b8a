/*
 * Relays one browser WebSocket (plain or TLS) to a VNC server, either dialled out to the wanted
 * address or adopted after it connected back to the reverse listener. do_accept prepares the
 * stream, may adopt a waiting server, starts the tick timer and the handshake. on_accept then
 * dials out or starts reading the adopted server. Two loops then run on the strand: VNC reads
 * become binary messages (read_vnc, handle_read, on_write), and browser messages are written to
 * the VNC side (do_read, on_read, handle_write). on_timer pings and closes a silent browser, and
 * close_fromself tears down and reports to the command layer once.
 */
#include "OrvaneDiskAPI/web/WebSocketConnect.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/version.hpp>

#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace
{
std::wstring Ep(const tcp::endpoint& endpoint)
{
    return utf82ws(FormatEndpoint(endpoint));
}
// Formats as category name, a colon and the numeric value; a code of value 5 in a category named
// system logs as system:5.
std::wstring Err(const boost::system::error_code& ec)
{
    return utf82ws(std::string(ec.category().name()) + ":" + std::to_string(ec.value()));
}
std::wstring Msg(const boost::system::error_code& ec)
{
    return utf82ws(ec.message());
}
}  // namespace


// Both the plain and the TLS stream are moved out of the connection; only the one chosen by m_bSSL
// is used afterwards. The timer shares the relay's strand, so ticks and I/O handlers never run at
// once.
CWebSocketConnect::CWebSocketConnect(CWebConnect& conn, std::chrono::nanoseconds tick)
    : m_bSSL(conn.m_bSSL),
      m_pServer(&conn.m_pServer),
      m_ws(std::make_shared<PlainWs>(std::move(*conn.m_stream))),
      m_wss(std::make_shared<TlsWs>(std::move(*conn.m_sslStream))),
      m_VNCSocket(conn.m_ioContext),
      m_strand(net::make_strand(conn.m_ioContext)),
      m_pTimer(std::make_shared<CSteadyTimer>(conn.m_ioContext, m_strand)),
      m_Browser(conn.RemoteEndpoint()),
      m_Tick(tick)
{
}

bool CWebSocketConnect::IsWebsockify(const CWebConnect::Request& req, tcp::endpoint& endpoint, unsigned defaultPort)
{
    static constexpr std::string_view kPrefix = "/websockify/";
    const std::string_view target(req.target().data(), req.target().size());
    if (target.size() <= kPrefix.size() || target.substr(0, kPrefix.size()) != kPrefix)
        return false;
    const std::string rest(target.substr(kPrefix.size()));
    if (!IsEndpointString(rest))
        return false;
    endpoint = string2endpoint(rest, static_cast<unsigned short>(defaultPort % 65536));
    return true;
}

// The TCP socket under either stream, closed directly by do_close.
tcp::socket& CWebSocketConnect::BrowserSocket()
{
    return m_bSSL ? beast::get_lowest_layer(*m_wss).socket() : beast::get_lowest_layer(*m_ws).socket();
}

bool CWebSocketConnect::WsOpen()
{
    return m_bSSL ? m_wss->is_open() : m_ws->is_open();
}

bool CWebSocketConnect::do_accept(CWebConnect::Request&& req, const tcp::endpoint& wanted,
                                  std::shared_ptr<AsioTcpSocket>& waiting)
{
    // Stored first: MayAdopt compares a server's address against it.
    m_VNCEndpoint = wanted;
    // A browser whose address could not be taken is marked gone, so MayAdopt refuses every server
    // for this relay.
    if (m_Browser.address().is_unspecified())
        m_bBrowserGone = true;
    auto self = shared_from_this();
    // Nothing runs on the strand yet, so the adoption runs inline. Offered
    // after the handshake had started, the server could lose the race: the
    // handshake may complete on another thread at once, and on_accept would
    // dial the wanted address (and close the browser when that fails) before
    // a posted adoption ran.
    if (waiting && MayAdopt(waiting))
    {
        do_accept_vncserver_(std::move(waiting));
        // Tells the caller the server was taken; a waiting server that this relay may not have
        // stays with the caller.
        waiting.reset();
    }
    // The stream keeps this callback: a weak reference, or the relay would hold itself.
    auto control = [weak = std::weak_ptr<CWebSocketConnect>(self)](websocket::frame_type, beast::string_view) {
        if (auto relay = weak.lock())
            relay->activity();
    };
    if (m_bSSL)
    {
        m_wss->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        m_wss->set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
            res.set(beast::http::field::server, std::string(BOOST_BEAST_VERSION_STRING) + " websocket-server-async-ssl");
        }));
        m_wss->control_callback(control);
        m_wss->binary(true);
    }
    else
    {
        m_ws->control_callback(control);
        m_ws->binary(true);
    }
    // Started before the handshake: if it has not completed by the first tick, on_timer finds the
    // WebSocket not open and closes the relay.
    m_pTimer->Start(m_Tick, [self] { return self->on_timer(); });
    ORVANE_LOG(L"CWebSocketConnect do_accept, vnc client : " << Ep(m_Browser) << L" , wanted vnc server : "
                                                            << Ep(m_VNCEndpoint));
    // Every completion handler is bound to the strand, keeping the relay's state single-threaded.
    auto handler = net::bind_executor(m_strand, [self](const boost::system::error_code& ec) { self->on_accept(ec); });
    if (m_bSSL)
        m_wss->async_accept(req, std::move(handler));
    else
        m_ws->async_accept(req, std::move(handler));
    return true;
}

void CWebSocketConnect::on_accept(const boost::system::error_code& ec)
{
    // Aborted by Close, which has already torn everything down.
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
    {
        ORVANE_LOG(L"CWebSocketConnect on_accept, error : " << Err(ec) << L", error message:" << Msg(ec));
        // An adopted server has not been read from yet: it goes back to wait.
        close_fromself(1);
        return;
    }
    // From here an adoption on the strand starts reading the server at once.
    m_bAccepted = true;
    if (!hSocketVNCServer)
    {
        ORVANE_LOG(L"CWebSocketConnect on_accept, vnc client : " << Ep(m_Browser)
                                                                << L" connected, connecting vnc server : "
                                                                << Ep(m_VNCEndpoint));
        ConnectVNC(m_VNCEndpoint);
    }
    else
    {
        boost::system::error_code ignored;
        ORVANE_LOG(L"CWebSocketConnect on_accept, vnc client : "
                   << Ep(m_Browser) << L" connected, vnc server : "
                   << Ep(hSocketVNCServer->socket().remote_endpoint(ignored))
                   << L" connected to us too, no need connect vnc server : " << Ep(m_VNCEndpoint));
        // Adopted during the handshake: its reading starts now.
        read_vnc();
    }
    // Reserves one 64 KiB block so typical messages need no regrowth.
    m_WebBuffer.prepare(kVncBlock);
    // first = 1: if the very first browser read fails, close_fromself may still keep an unread
    // adopted server.
    do_read(0, 1);
}

bool CWebSocketConnect::ConnectVNC(const tcp::endpoint& endpoint)
{
    // Opens an IPv4 socket bound to any local port with keep-alive; a failure at any step closes
    // it again and the method returns false without dialling.
    if (!m_VNCSocket.is_open())
    {
        boost::system::error_code ec;
        m_VNCSocket.open(tcp::v4(), ec);
        if (!ec)
            m_VNCSocket.bind(tcp::endpoint(net::ip::address_v4::any(), 0), ec);
        if (!ec)
            m_VNCSocket.set_option(net::socket_base::keep_alive(true), ec);
        if (ec)
        {
            boost::system::error_code ignored;
            m_VNCSocket.close(ignored);
        }
    }
    if (!m_VNCSocket.is_open())
        return false;
    m_VNCSocket.async_connect(endpoint, net::bind_executor(m_strand, [self = shared_from_this()](
                                                                         const boost::system::error_code& ec) {
                                  self->handle_connect(ec);
                              }));
    return true;
}

void CWebSocketConnect::handle_connect(const boost::system::error_code& ec)
{
    // An adopted server arrived during the dial: it wins, and the outgoing socket is closed
    // whatever the dial's result.
    if (hSocketVNCServer)
    {
        do_close_vnc();
        return;
    }
    if (ec)
    {
        ORVANE_LOG(L"CWebSocketConnect handle_connect, send_close_frame, because error :" << Err(ec)
                                                                                         << L", error message:"
                                                                                         << Msg(ec));
        // A graceful close is tried first; if the WebSocket is already closed, the relay closes at
        // once.
        if (!send_close_frame())
        {
            ORVANE_LOG(L"CWebSocketConnect handle_connect, send_close_frame error !");
            close_fromself(0);
        }
        return;
    }
    // The browser left during the dial: nothing to relay, and nothing is read.
    if (!WsOpen())
        return;
    boost::system::error_code ignored;
    m_VNCSocket.set_option(net::socket_base::keep_alive(true), ignored);
    // m_bVNCconnected routes both loops to the outgoing socket; m_bHasVnc makes MayAdopt refuse
    // later servers.
    m_bVNCconnected = true;
    m_bHasVnc = true;
    ORVANE_LOG(L"CWebSocketConnect handle_connect, connected to vnc server : " << Ep(m_VNCEndpoint));
    read_vnc();
}

bool CWebSocketConnect::MayAdopt(const std::shared_ptr<AsioTcpSocket>& socket)
{
    // Off the strand: only the mirrors and what was fixed before the relay
    // was listed. A server serves only the browser that asked for its
    // computer.
    boost::system::error_code ec;
    const tcp::endpoint server = socket->socket().remote_endpoint(ec);
    return !ec && server.address() == m_VNCEndpoint.address() && !m_bHasVnc && !m_bBrowserGone;
}

// True means the offer was taken; the strand may still hand it back to the layer if another side
// claimed the relay first.
bool CWebSocketConnect::do_accept_vncserver(const std::shared_ptr<AsioTcpSocket>& socket)
{
    if (!MayAdopt(socket))
        return false;
    if (m_strand.running_in_this_thread())
        do_accept_vncserver_(socket);
    else
        net::post(m_strand, [self = shared_from_this(), socket] { self->do_accept_vncserver_(socket); });
    return true;
}

void CWebSocketConnect::do_accept_vncserver_(std::shared_ptr<AsioTcpSocket> socket)
{
    // Re-checked on the strand, because MayAdopt ran earlier on mirrors that may since have
    // changed.
    if (m_bBrowserGone || m_bVNCconnected || hSocketVNCServer)
    {
        // Taken by another side since it was offered: unread, so it waits
        // for the next browser (the web lock is not held here).
        if (std::shared_ptr<CWebSocketServer> layer = m_pServer->Layer())
            net::post(m_pServer->IoContext(), [layer, socket] { layer->ReturnVncServer(socket); });
        else
            CloseSocketSafe(socket->socket());
        return;
    }
    hSocketVNCServer = std::move(socket);
    m_bHasVnc = true;
    boost::system::error_code ignored;
    ORVANE_LOG(L"CWebSocketConnect do_accept_vncserver, vnc server : "
               << Ep(hSocketVNCServer->socket().remote_endpoint(ignored)) << L" connected to us, wanted vnc server ip : "
               << Ep(m_VNCEndpoint) << L" , vnc client : " << Ep(m_Browser));
    // Closing the outgoing connection makes its pending connect, read or write fail;
    // handle_connect, handle_read and handle_write ignore those failures once hSocketVNCServer is
    // set.
    do_close_vnc();
    // A server adopted while the browser handshake still runs (the one that
    // waited at the listener) is read from on_accept: a block read now would
    // find the WebSocket not yet open and be dropped, the server's greeting
    // with it, and the VNC side would never be read again.
    if (m_bAccepted)
        read_vnc();
}

void CWebSocketConnect::read_vnc()
{
    auto self = shared_from_this();
    // The outgoing socket takes priority while connected; with neither side present no read is
    // started and the VNC loop stops.
    if (m_bVNCconnected && m_VNCSocket.is_open())
        m_VNCSocket.async_read_some(net::buffer(m_VNCBuffer),
                                    net::bind_executor(m_strand, [self](const boost::system::error_code& ec, size_t n) {
                                        self->handle_read(ec, n, false);
                                    }));
    else if (hSocketVNCServer)
        hSocketVNCServer->socket().async_read_some(
            net::buffer(m_VNCBuffer),
            net::bind_executor(m_strand,
                               [self](const boost::system::error_code& ec, size_t n) { self->handle_read(ec, n, true); }));
}

void CWebSocketConnect::handle_read(const boost::system::error_code& ec, size_t n, bool bVNCserver)
{
    if (ec)
    {
        // A failure on the outgoing socket after an adoption closed it is expected and ignored;
        // the adopted server's read loop continues.
        if (bVNCserver || !hSocketVNCServer)
        {
            ORVANE_LOG(L"CWebSocketConnect handle_read, send_close_frame, because error :"
                       << Err(ec) << L", error message:" << Msg(ec) << L", bVNCserver: " << (bVNCserver ? 1 : 0)
                       << L", hSocketVNCServer" << static_cast<const void*>(hSocketVNCServer.get()));
            if (!send_close_frame())
            {
                ORVANE_LOG(L"CWebSocketConnect handle_read, send_close_frame error !");
                close_fromself(0);
            }
        }
        return;
    }
    // An empty read carries nothing to send, so the next read starts at once.
    if (n == 0)
    {
        read_vnc();
        return;
    }
    // Read is as good as sent: these bytes are gone from the server.
    m_bVncForwarded = true;
    // Browser gone: the loop ends here and close_fromself runs from the browser side.
    if (!WsOpen())
        return;
    auto handler = net::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code& ec,
                                                                            size_t n) { self->on_write(ec, n); });
    if (m_bSSL)
    {
        m_wss->binary(true);
        // Only the first n bytes of the block are sent; the next VNC read starts in on_write, so
        // the block is never overwritten mid-send.
        m_wss->async_write(net::buffer(m_VNCBuffer.data(), n), std::move(handler));
    }
    else
    {
        m_ws->binary(true);
        m_ws->async_write(net::buffer(m_VNCBuffer.data(), n), std::move(handler));
    }
}

void CWebSocketConnect::on_write(const boost::system::error_code& ec, size_t)
{
    // An abort is only logged; the loop still continues below.
    if (ec && ec != net::error::operation_aborted)
    {
        ORVANE_LOG(L"CWebSocketConnect on_write, close websocket error : " << Err(ec) << L", error message:"
                                                                          << Msg(ec));
        close_fromself(0);
        return;
    }
    if (ec)
        ORVANE_LOG(L"CWebSocketConnect on_write, error : " << Err(ec) << L", error message:" << Msg(ec));
    // A completed write also resets ping_state, so outgoing traffic counts as liveness too.
    activity();
    read_vnc();
}

bool CWebSocketConnect::do_read(uint32_t retry, int first)
{
    if (!WsOpen())
        return false;
    // Drops the previous message: on_read writes the whole buffer to the VNC side, so stale bytes
    // would be sent again.
    m_WebBuffer.consume(m_WebBuffer.size());
    auto handler = net::bind_executor(
        m_strand, [self = shared_from_this(), retry, first](const boost::system::error_code& ec, size_t n) {
            self->on_read(retry, first, ec, n);
        });
    if (m_bSSL)
        m_wss->async_read(m_WebBuffer, std::move(handler));
    else
        m_ws->async_read(m_WebBuffer, std::move(handler));
    return true;
}

void CWebSocketConnect::on_read(uint32_t retry, int first, const boost::system::error_code& ec, size_t n)
{
    if (ec)
    {
        const int v = ec.value();
        // Errors whose value is 1, 2 or 125, in any category, are retried while the WebSocket is
        // open. retry runs from 0, so a failure with retry 9 still schedules retry_read(10), and
        // one with retry 10 closes: at most 10 retries.
        if ((v == 1 || v == 2 || v == 125) && retry < kReadRetries && WsOpen())
        {
            ORVANE_LOG(L"CWebSocketConnect on_read, error : " << Err(ec) << L", ec value:" << v << L", error message:"
                                                              << Msg(ec) << L", retry times: " << retry);
            // The tick timer is reused for the 10 ms delay; retry_read restores the ping tick
            // afterwards.
            m_pTimer->Close_();
            m_pTimer->m_interval = std::chrono::nanoseconds(kRetryDelay).count();
            m_pTimer->SetCallback(
                [self = shared_from_this(), retry, first] { return self->retry_read(retry + 1, first); });
            m_pTimer->Restart_timer();
            return;
        }
        ORVANE_LOG(L"CWebSocketConnect on_read, close websocket error : "
                   << Err(ec) << L", ec value:" << v << L", error message:" << Msg(ec)
                   << L", WebSocketConnect is open : " << (WsOpen() ? 1 : 0) << L", timer address:"
                   << static_cast<const void*>(m_pTimer.get()));
        // Passes first on, so a failure on the very first read may keep an unread adopted server
        // for the next browser.
        close_fromself(first);
        return;
    }
    activity();
    if (n == 0)
    {
        ORVANE_LOG(L"CWebSocketConnect on_read, read vnc view bytes_transferred : " << 0);
        do_read(0, 0);
        return;
    }
    auto self = shared_from_this();
    // The whole message goes to the VNC side; the next browser read starts only in handle_write,
    // after the write is done.
    if (m_bVNCconnected && m_VNCSocket.is_open())
        net::async_write(m_VNCSocket, m_WebBuffer.data(),
                         net::bind_executor(m_strand, [self](const boost::system::error_code& ec, size_t n) {
                             self->handle_write(ec, n, false);
                         }));
    else if (hSocketVNCServer)
        net::async_write(hSocketVNCServer->socket(), m_WebBuffer.data(),
                         net::bind_executor(m_strand, [self](const boost::system::error_code& ec, size_t n) {
                             self->handle_write(ec, n, true);
                         }));
    else
    {
        ORVANE_LOG(L"CWebSocketConnect on_read, vnc server is not ready, bytes_transferred : "
                   << n << L", m_bVNCconnected" << (m_bVNCconnected ? 1 : 0) << L", hSocketVNCServer"
                   << static_cast<const void*>(hSocketVNCServer.get()));
        // No VNC side yet: the message is dropped and reading continues.
        do_read(0, 0);
    }
}

bool CWebSocketConnect::retry_read(uint32_t retry, int first)
{
    // The ping tick is restored only when the read was issued; otherwise the WebSocket is closed,
    // and so is the relay.
    if (do_read(retry, first))
        m_pTimer->Start(m_Tick, [self = shared_from_this()] { return self->on_timer(); });
    else
    {
        ORVANE_LOG(L"CWebSocketConnect retry_read, error,  dwRetry: " << retry);
        close_fromself(0);
    }
    return false;
}

void CWebSocketConnect::handle_write(const boost::system::error_code& ec, size_t, bool bVNCserver)
{
    if (!ec)
    {
        do_read(0, 0);
        return;
    }
    // Same rule as handle_read: only a failure on the live VNC side ends the relay.
    if (bVNCserver || !hSocketVNCServer)
    {
        ORVANE_LOG(L"CWebSocketConnect handle_write, send_close_frame, because error :"
                   << Err(ec) << L", error message:" << Msg(ec) << L", bVNCserver: " << (bVNCserver ? 1 : 0)
                   << L", hSocketVNCServer" << static_cast<const void*>(hSocketVNCServer.get()));
        if (!send_close_frame())
        {
            ORVANE_LOG(L"CWebSocketConnect handle_write, send_close_frame error !");
            close_fromself(0);
        }
        return;
    }
    // The outgoing socket failed after an adoption closed it: the adopted
    // server carries on.
    do_read(0, 0);
}

bool CWebSocketConnect::on_timer()
{
    // ping_state is 0 after any activity since the last tick, and 1 or 2 while the last ping went
    // unanswered. Pinged at 0 s with no frame or data by 15 s, the relay closes at the second
    // tick.
    if (!WsOpen() || ping_state != 0)
    {
        ORVANE_LOG(L"CWebSocketConnect on_timer error, close web socket, ws open : " << (WsOpen() ? 1 : 0)
                                                                                    << L", ping_state :"
                                                                                    << ping_state);
        close_fromself(0);
        return false;
    }
    // Set before the write, so a pong that arrives before on_ping still leaves the state at 0.
    ping_state = 1;
    auto handler = net::bind_executor(m_strand, [self = shared_from_this()](const boost::system::error_code& ec) {
        self->on_ping(ec);
    });
    if (m_bSSL)
        m_wss->async_ping({}, std::move(handler));
    else
        m_ws->async_ping({}, std::move(handler));
    return true;
}

void CWebSocketConnect::on_ping(const boost::system::error_code& ec)
{
    if (ec == net::error::operation_aborted)
        return;
    if (ec)
    {
        ORVANE_LOG(L"CWebSocketConnect on_ping, error : " << Err(ec) << L", error message:" << Msg(ec));
        close_fromself(0);
        return;
    }
    // Only a pending ping advances; if activity already reset the state, it stays 0.
    if (ping_state == 1)
        ping_state = 2;
}

// Starts the close handshake and returns false when the WebSocket is already closed, so callers
// close directly. The handler only keeps the relay alive until the handshake ends.
bool CWebSocketConnect::send_close_frame()
{
    if (!WsOpen())
        return false;
    auto done = [self = shared_from_this()](const boost::system::error_code&) {};
    if (m_bSSL)
        m_wss->async_close(websocket::close_reason(), net::bind_executor(m_strand, std::move(done)));
    else
        m_ws->async_close(websocket::close_reason(), net::bind_executor(m_strand, std::move(done)));
    return true;
}

bool CWebSocketConnect::do_close(int bKeep)
{
    // r is CloseSocketSafe's result for the browser socket; only then is the timer closed here,
    // and close_fromself closes it otherwise.
    const bool r = CloseSocketSafe(BrowserSocket());
    m_bBrowserGone = true;
    if (r)
        m_pTimer->Close();
    do_close_vnc();
    // bKeep leaves an adopted server open so close_fromself can hand it to the layer.
    if (!bKeep && hSocketVNCServer)
    {
        CloseSocketSafe(hSocketVNCServer->socket());
        hSocketVNCServer.reset();
    }
    return r;
}

void CWebSocketConnect::do_close_vnc()
{
    // Only the outgoing socket; an adopted server is closed by do_close alone.
    if (CloseSocketSafe(m_VNCSocket))
        m_bVNCconnected = false;
}

void CWebSocketConnect::close_fromself(int bFirst)
{
    // A server kept for the next browser must not have sent anything yet:
    // its greeting would be gone.
    const bool keep = bFirst && !m_bVncForwarded;
    if (keep && hSocketVNCServer)
    {
        // Its read from this relay ends here, before another relay reads.
        boost::system::error_code ignored;
        hSocketVNCServer->socket().cancel(ignored);
    }
    // do_close also sets m_bBrowserGone, so MayAdopt refuses this relay from now on.
    const bool r = do_close(keep);
    // The WebSocket layer may have closed the browser connection itself at
    // the end of a close handshake: the relay still leaves the list.
    if (!r)
        m_pTimer->Close();
    // Several failure paths can lead here; only the first reports.
    if (m_bReported)
        return;
    m_bReported = true;
    boost::system::error_code ignored;
    ORVANE_LOG(L"CWebSocketConnect close_fromself, vnc client closed: "
               << Ep(m_Browser) << L", address : " << static_cast<const void*>(this) << L", VNC Server : "
               << (hSocketVNCServer ? Ep(hSocketVNCServer->socket().remote_endpoint(ignored)) : std::wstring(L"0"))
               << L", bFirst" << bFirst);
    // Posted, not called, so the layer runs outside the relay's strand; vnc carries the kept
    // server, or null.
    if (std::shared_ptr<CWebSocketServer> layer = m_pServer->Layer())
        net::post(m_pServer->IoContext(), [layer, self = shared_from_this(), vnc = hSocketVNCServer] {
            layer->OnCloseWebSocket(self, vnc);
        });
    // Dropped after the hand-over so a later do_close cannot close a socket the layer now owns.
    hSocketVNCServer.reset();
    m_bHasVnc = false;
}

// Closes the relay from outside, as Stop does. m_bReported is set first so no OnCloseWebSocket
// report follows for a relay the server has already removed, and an adopted server is closed, not
// kept.
void CWebSocketConnect::Close()
{
    auto run = [self = shared_from_this()] {
        self->m_bReported = true;
        self->do_close(0);
        // The tick's callback holds the relay: dropped in every case.
        self->m_pTimer->Close();
    };
    if (m_strand.running_in_this_thread())
        run();
    else
        net::post(m_strand, run);
}
