// The desktop program's connection: hand-over to its owner, and the
// dialling, login and redial of the link to the local client service.
#include "orvaneclient/AdminConnection.h"

#include <chrono>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "orvaneclient/AdminClientBase.h"

// Each message goes to the owner together with this connection, and the owner's answer becomes the
// result.
bool CAdminConnection::handle_message(const MsgPtr& msg)
{
    return m_Owner.handle_message(msg, this);
}

void CAdminConnection::OnClose()
{
    // The owner gets a shared pointer to this connection, which keeps it alive while the owner
    // handles the close.
    m_Owner.CloseAdminConnect(std::static_pointer_cast<CAdminConnection>(shared_from_this()));
}

bool CAdminConnection::OnSecondTime()
{
    return m_Owner.OnSecondTime(this);
}

CAdminAutoReconnect::CAdminAutoReconnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                                         CAdminClientBase& owner, const boost::asio::ip::tcp::endpoint& remote)
    : CAdminConnection(ioContext, std::move(pool), owner, connect_none), m_Remote(remote), m_ConnectTimer(ioContext)
{
}

void CAdminAutoReconnect::RestartTimer()
{
    // Checked under the same lock Stop takes, so a restart either comes before Stop's CloseTimer
    // or finds m_bStopped set and does nothing.
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_bStopped)
        StartTimer();
}

bool CAdminAutoReconnect::OnSecondTime()
{
    if (m_bStopped)
        return false;
    // With a socket open or a dial still in flight, the tick is passed on to the owner, as for a
    // plain connection.
    if (m_socket.is_open() || m_bConnectPending)
        return CAdminConnection::OnSecondTime();
    // Nothing changes when the dial cannot start, so the next call to this method tries again.
    if (!Connect_(m_Remote))
        return true;
    m_bConnecting = true;
    m_bConnectPending = true;
    m_nConnectTicks = 0;
    // The periodic tick would take the half-open socket for a live link.
    CloseTimer();
    // Each dial gets a new attempt number, and watchdog ticks armed for an earlier dial find it
    // changed and stop.
    ArmConnectTick_(++m_nAttempt);
    return true;
}

void CAdminAutoReconnect::ArmConnectTick_(uint32_t attempt)
{
    m_ConnectTimer.expires_after(std::chrono::microseconds(m_TickInterval.total_microseconds()));
    // The weak pointer lets the connection be destroyed while the wait is pending; the callback
    // then finds nothing to lock. A cancelled wait returns at the error check.
    std::weak_ptr<CAdminConnect> weak = weak_from_this();
    m_ConnectTimer.async_wait([weak, attempt](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock())
            static_cast<CAdminAutoReconnect*>(self.get())->OnConnectTick(attempt);
    });
}

void CAdminAutoReconnect::OnConnectTick(uint32_t attempt)
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Drops a tick from an older attempt or one arriving after the connect ended. With
        // kConnectTimeoutTicks 5, ticks 1 to 4 re-arm and the fifth gives up, about five intervals
        // after the dial.
        if (attempt != m_nAttempt || !m_bConnecting)
            return;
        if (++m_nConnectTicks < kConnectTimeoutTicks)
        {
            ArmConnectTick_(attempt);
            return;
        }
    }
    // Called after the lock is released because OnConnectFailed takes the same mutex.
    OnConnectFailed();
}

void CAdminAutoReconnect::handle_connect(const boost::system::error_code& error)
{
    bool failed;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_bConnectPending = false;
        // A completion also counts as failed when the watchdog already gave up (m_bConnecting
        // cleared), the socket was closed, or Stop ran.
        failed = error || !m_bConnecting || !m_socket.is_open() || m_bStopped;
        m_bConnecting = false;
        m_ConnectTimer.cancel();
    }
    if (failed)
    {
        OnConnectFailed();
        return;
    }
    // In CAdminClientBase, StartAdminConnect calls Start, which begins reading and sends the
    // login.
    m_Owner.StartAdminConnect(std::static_pointer_cast<CAdminConnection>(shared_from_this()), false);
}

void CAdminAutoReconnect::OnConnectFailed()
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_bConnecting = false;
        m_ConnectTimer.cancel();
        // The half-open socket is closed under the lock. The periodic timer, stopped when the dial
        // began, is restarted after the lock is released, because RestartTimer takes the lock
        // again.
        Close_();
    }
    RestartTimer();
}

void CAdminAutoReconnect::OnClose()
{
    // The owner is told first, then the periodic tick restarts so OnSecondTime can dial again.
    CAdminConnection::OnClose();
    RestartTimer();
}

bool CAdminAutoReconnect::Start()
{
    StartRead();
    boost::mutex::scoped_lock lock(m_mutex);
    StartTimer();
    return SendLogin_();
}

bool CAdminAutoReconnect::Stop()
{
    // Set before locking, so handle_connect and RestartTimer see the stop once they take the lock.
    m_bStopped = true;
    boost::mutex::scoped_lock lock(m_mutex);
    m_ConnectTimer.cancel();
    CloseTimer();
    return Close_();
}

bool CAdminAutoReconnect::SendLogin_()
{
    // Without a parameter record, or when the item fails to export, the login goes without a
    // document. Otherwise the computer name rides in the third string field.
    ISCSI_PARAMETER_* parameter = m_Owner.GetPIscsiParameter();
    CListDataCommon item;
    if (parameter)
        item.SetItemData(CListDataCommon::kString1 + 2, parameter->m_sComputerName);
    CMarkup document;
    if (!parameter || !item.Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return SendCommand_(kLogin, 0, kLoginVersion, 0, 0, nullptr, 0, false);
    return SendCommand_(kLogin, document, 0, kLoginVersion, 0, 0);
}
