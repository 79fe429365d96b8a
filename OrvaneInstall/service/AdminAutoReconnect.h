// CAdminAutoReconnect: a connection that dials by itself (the server link on
// 3266, a peer link on 3267), logs in with 3 once connected, and after a
// failed attempt or a close asks its owner whether to dial again.
//
// A connect attempt is bounded by kConnectTimeoutTicks ticks of its own
// timer; the periodic tick of the connection is stopped meanwhile, since it
// would take the half-open socket for a live link.
#pragma once

#include <atomic>
#include <cstdint>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "OrvaneInstall/service/AdminConnection.h"

class CAdminAutoReconnect : public CAdminConnection
{
public:
    static constexpr uint16_t kLogin = 3;
    // The protocol version the login announces.
    static constexpr uint64_t kLoginVersion = 5;
    static constexpr uint32_t kConnectTimeoutTicks = 5;

    CAdminAutoReconnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                        CAdminClientBase& owner, const boost::asio::ip::tcp::endpoint& remote, int role = connect_none);

    // Reading, then the login.
    bool Start() override;
    // Under the connection lock (the tick): dials while the socket is closed.
    bool OnSecondTime() override;
    void handle_connect(const boost::system::error_code& error) override;
    void OnClose() override;
    // A failed or timed-out attempt: counted, closed, the owner asked.
    bool OnConnectTimeout();

    boost::asio::ip::tcp::endpoint RemoteEndpoint();
    void SetRemoteEndpoint(const boost::asio::ip::tcp::endpoint& remote);
    // Starts ticking (and so dialling) again.
    void RestartTimer();
    uint32_t FailedConnects() const { return m_nFailedConnects.load(); }
    // Test and tuning seam: the period of the tick and of the connect bound.
    void SetTickInterval(boost::posix_time::time_duration interval) { m_TickInterval = interval; }

    // 1: dropped when it closes; any non-zero value: not dialled again.
    std::atomic<uint32_t> m_nPeerEnd{0};

private:
    bool SendLogin_();
    void ArmConnectTick_(uint32_t attempt);
    void OnConnectTick(uint32_t attempt);

    std::atomic<uint32_t> m_nFailedConnects{0};
    boost::asio::ip::tcp::endpoint m_Remote;
    boost::asio::steady_timer m_ConnectTimer;
    uint32_t m_nAttempt = 0;
    uint32_t m_nConnectTicks = 0;
    bool m_bConnecting = false;
    // A completion not yet delivered: no new attempt starts before it.
    bool m_bConnectPending = false;
};
