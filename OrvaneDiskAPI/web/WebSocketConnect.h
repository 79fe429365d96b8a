// CWebSocketConnect: the relay between one browser WebSocket and a client's
// VNC server. Every browser message goes to the VNC side as raw bytes;
// every read from the VNC side (at most 65,536 bytes) comes back as one
// binary message. The VNC side is an outgoing connection to the wanted
// address, or a VNC server that connected back to the reverse listener and
// was offered by the command layer; an adopted server replaces the outgoing
// connection for good. The browser is pinged every tick (15 s) and closed
// at the next tick when nothing came in between.
//
// All handlers run on the relay's strand; every operation holds the relay.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "OrvaneDiskAPI/web/SteadyTimer.h"
#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDll/message/AsioTcpSocket.h"

class CWebServer;

class CWebSocketConnect : public std::enable_shared_from_this<CWebSocketConnect>
{
public:
    static constexpr size_t kVncBlock = 65536;
    static constexpr int kReadRetries = 10;
    static constexpr std::chrono::milliseconds kRetryDelay{10};

    using PlainWs = boost::beast::websocket::stream<CWebConnect::PlainStream>;
    using TlsWs = boost::beast::websocket::stream<CWebConnect::TlsStream>;

    CWebSocketConnect(CWebConnect& conn, std::chrono::nanoseconds tick);

    // A "/websockify/<IPv4>[:port]" target; the default port fills a
    // missing one, a port is taken modulo 65,536.
    static bool IsWebsockify(const CWebConnect::Request& req, boost::asio::ip::tcp::endpoint& endpoint,
                             unsigned defaultPort);
    // waiting: a VNC server waiting at the reverse listener; adopted (and
    // reset) before the handshake starts when this relay may take it.
    bool do_accept(CWebConnect::Request&& req, const boost::asio::ip::tcp::endpoint& wanted,
                   std::shared_ptr<AsioTcpSocket>& waiting);
    bool do_accept_vncserver(const std::shared_ptr<AsioTcpSocket>& socket);
    void Close();

    // The browser's address as it was at the upgrade.
    const boost::asio::ip::tcp::endpoint& BrowserEndpoint() const { return m_Browser; }
    const boost::asio::ip::tcp::endpoint& WantedEndpoint() const { return m_VNCEndpoint; }

private:
    bool WsOpen();
    bool MayAdopt(const std::shared_ptr<AsioTcpSocket>& socket);
    boost::asio::ip::tcp::socket& BrowserSocket();
    void on_accept(const boost::system::error_code& ec);
    bool ConnectVNC(const boost::asio::ip::tcp::endpoint& endpoint);
    void handle_connect(const boost::system::error_code& ec);
    void do_accept_vncserver_(std::shared_ptr<AsioTcpSocket> socket);
    void read_vnc();
    void handle_read(const boost::system::error_code& ec, size_t n, bool bVNCserver);
    void on_write(const boost::system::error_code& ec, size_t n);
    bool do_read(uint32_t retry, int first);
    void on_read(uint32_t retry, int first, const boost::system::error_code& ec, size_t n);
    bool retry_read(uint32_t retry, int first);
    void handle_write(const boost::system::error_code& ec, size_t n, bool bVNCserver);
    bool on_timer();
    void on_ping(const boost::system::error_code& ec);
    void activity() { ping_state = 0; }
    bool send_close_frame();
    bool do_close(int bKeep);
    void close_fromself(int bFirst);
    void do_close_vnc();

    bool m_bVNCconnected = false;
    bool m_bAccepted = false;  // the browser handshake has completed
    // A VNC byte was read for the browser: the server's greeting is spent,
    // so it is no use to the next browser.
    bool m_bVncForwarded = false;
    // Mirrors for MayAdopt, which runs off the strand: the relay has a VNC
    // side (connected or adopted), the browser side is closed.
    std::atomic<bool> m_bHasVnc{false};
    std::atomic<bool> m_bBrowserGone{false};
    const bool m_bSSL;
    int ping_state = 0;
    CWebServer* m_pServer;
    std::shared_ptr<PlainWs> m_ws;
    std::shared_ptr<TlsWs> m_wss;
    boost::asio::ip::tcp::socket m_VNCSocket;
    std::shared_ptr<AsioTcpSocket> hSocketVNCServer;
    CSteadyTimer::Strand m_strand;
    std::shared_ptr<CSteadyTimer> m_pTimer;
    boost::beast::flat_buffer m_WebBuffer;
    std::array<uint8_t, kVncBlock> m_VNCBuffer;
    boost::asio::ip::tcp::endpoint m_VNCEndpoint;
    boost::asio::ip::tcp::endpoint m_Browser;
    const std::chrono::nanoseconds m_Tick;
    // Reported to the command layer once, also when the WebSocket layer
    // closed the browser connection before the relay's own close ran.
    bool m_bReported = false;
};
