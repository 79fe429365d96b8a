// CAdminConnection and CAdminAutoReconnect, the desktop program's variants:
// a message connection straight on CAdminConnect (no image transfer) that
// hands every message and its close to its owner, and the connection that
// dials 127.0.0.1:3267 by itself, logs in with 3 and dials again after a
// failure or a close, without asking its owner.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "OrvaneDll/message/AdminConnect.h"

class CAdminClientBase;

enum ADMIN_CONNECT_ROLE : int
{
    connect_none = 0,
    connect_server = 1,
    local_client = 2,
    remote_client = 3,
    connect_client = 4,
};

class CAdminConnection : public CAdminConnect
{
public:
    CAdminConnection(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                     CAdminClientBase& owner, int role = connect_none)
        : CAdminConnect(ioContext, std::move(pool)), m_Owner(owner), m_nRole(role)
    {
    }

    virtual bool Start() { return StartRead(); }
    virtual bool Stop() { return Close(); }
    bool handle_message(const MsgPtr& msg) override;
    void OnClose() override;
    // The owner's tick, for as long as the link object lives.
    bool OnSecondTime() override;

    int Role() const { return m_nRole; }
    void SetRole(int role) { m_nRole = role; }
    int LoginState() const { return m_nLogin; }
    void SetLoginState(int login) { m_nLogin = login; }
    boost::mutex& Mutex() { return m_mutex; }

protected:
    CAdminClientBase& m_Owner;
    int m_nRole;
};

class CAdminAutoReconnect : public CAdminConnection
{
public:
    static constexpr uint16_t kLogin = 3;
    static constexpr uint64_t kLoginVersion = 5;
    // A connect attempt still open after this many ticks is given up.
    static constexpr uint32_t kConnectTimeoutTicks = 5;

    CAdminAutoReconnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                        CAdminClientBase& owner, const boost::asio::ip::tcp::endpoint& remote);

    // Reading, then the login.
    bool Start() override;
    bool Stop() override;
    bool OnSecondTime() override;
    void handle_connect(const boost::system::error_code& error) override;
    void OnClose() override;
    void SetTickInterval(boost::posix_time::time_duration interval) { m_TickInterval = interval; }

private:
    bool SendLogin_();
    void ArmConnectTick_(uint32_t attempt);
    void OnConnectTick(uint32_t attempt);
    // A failed or timed-out attempt: closed; the tick dials again.
    void OnConnectFailed();
    void RestartTimer();

    boost::asio::ip::tcp::endpoint m_Remote;
    boost::asio::steady_timer m_ConnectTimer;
    uint32_t m_nAttempt = 0;
    uint32_t m_nConnectTicks = 0;
    bool m_bConnecting = false;
    bool m_bConnectPending = false;
    std::atomic<bool> m_bStopped{false};
};
