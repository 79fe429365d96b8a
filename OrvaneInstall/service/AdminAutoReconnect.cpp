// Dialling, login and the retry decision of the client service's links.
#include "OrvaneInstall/service/AdminAutoReconnect.h"

#include <chrono>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneInstall/service/AdminClientBase.h"

namespace
{
bool IsUsableLocalAddress(const boost::asio::ip::address_v4& address)
{
    const uint32_t value = address.to_uint();
    return value != 0 && value != 0x7F000001u && value != 0xFFFFFFFFu && (value >> 16) != 0xA9FEu;
}

// Writes each byte as two upper-case hex digits and puts dashes between bytes, so {0x0A, 0x1B}
// gives "0A-1B". A length of 0 gives an empty text, which makes SendLogin_ fall back to FormatMac.
std::wstring DashedMac(const uint8_t* mac, uint32_t length)
{
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring text;
    for (uint32_t i = 0; i < length; ++i)
    {
        if (i)
            text += L'-';
        text += kHex[mac[i] >> 4];
        text += kHex[mac[i] & 0xF];
    }
    return text;
}
}  // namespace

CAdminAutoReconnect::CAdminAutoReconnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                                         CAdminClientBase& owner, const boost::asio::ip::tcp::endpoint& remote,
                                         int role)
    : CAdminConnection(ioContext, std::move(pool), owner, role), m_Remote(remote), m_ConnectTimer(ioContext)
{
}

boost::asio::ip::tcp::endpoint CAdminAutoReconnect::RemoteEndpoint()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_Remote;
}

void CAdminAutoReconnect::SetRemoteEndpoint(const boost::asio::ip::tcp::endpoint& remote)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_Remote = remote;
}

void CAdminAutoReconnect::RestartTimer()
{
    boost::mutex::scoped_lock lock(m_mutex);
    StartTimer();
}

// Always returns true. An open socket or an undelivered completion skips the dial. If Connect_
// fails, the periodic tick keeps running, so the next second tries again.
bool CAdminAutoReconnect::OnSecondTime()
{
    if (m_socket.is_open() || m_bConnectPending)
        return true;
    if (!Connect_(m_Remote))
        return true;
    m_bConnecting = true;
    m_bConnectPending = true;
    m_nConnectTicks = 0;
    // Once the attempt starts, the periodic tick stops. Raising m_nAttempt then makes any tick
    // left over from an earlier attempt return without acting.
    CloseTimer();
    ArmConnectTick_(++m_nAttempt);
    return true;
}

void CAdminAutoReconnect::ArmConnectTick_(uint32_t attempt)
{
    // Converts the posix_time interval into a chrono duration, since steady_timer only takes the
    // latter.
    m_ConnectTimer.expires_after(std::chrono::microseconds(m_TickInterval.total_microseconds()));
    // A weak pointer means a pending wait does not keep the connection alive. A cancel arrives as
    // an error and ends the handler.
    std::weak_ptr<CAdminConnect> weak = weak_from_this();
    m_ConnectTimer.async_wait([weak, attempt](const boost::system::error_code& error) {
        if (error)
            return;
        if (auto self = weak.lock())
            static_cast<CAdminAutoReconnect*>(self.get())->OnConnectTick(attempt);
    });
}

// Counts the ticks of one attempt. With kConnectTimeoutTicks at 5, the fifth tick of the same
// attempt calls OnConnectTimeout. That call is made after the lock is released, because
// OnConnectTimeout takes m_mutex itself.
void CAdminAutoReconnect::OnConnectTick(uint32_t attempt)
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        if (attempt != m_nAttempt || !m_bConnecting)
            return;
        if (++m_nConnectTicks < kConnectTimeoutTicks)
        {
            ArmConnectTick_(attempt);
            return;
        }
    }
    OnConnectTimeout();
}

void CAdminAutoReconnect::handle_connect(const boost::system::error_code& error)
{
    bool failed;
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_bConnectPending = false;
        // After a time-out the attempt's end still counts as a failure.
        failed = error || !m_bConnecting || !m_socket.is_open();
        m_bConnecting = false;
        m_ConnectTimer.cancel();
        // Only a successful connect clears the failure count that FailedConnects reports.
        if (!failed)
            m_nFailedConnects = 0;
    }
    if (failed)
    {
        OnConnectTimeout();
        return;
    }
    // Read before the entry: the log's lock comes after the connection's.
    const std::wstring remote = FormatEndpointW(RemoteEndpoint());
    ORVANE_LOG(L"CAdminAutoReconnect Connect to server : " << remote << L", rule: " << m_nRole);
    m_Owner.StartAdminConnect(std::static_pointer_cast<CAdminConnection>(shared_from_this()), false);
}

// Always returns false. The periodic tick restarts, and so dialling resumes, only when the owner
// agrees to another try.
bool CAdminAutoReconnect::OnConnectTimeout()
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        ++m_nFailedConnects;
        m_bConnecting = false;
        m_ConnectTimer.cancel();
        Close_();
    }
    // Asked without the connection lock: the owner takes the client lock first.
    if (!m_Owner.OnAdminConnectTimeout(std::static_pointer_cast<CAdminConnection>(shared_from_this()), true))
        return false;
    RestartTimer();
    return false;
}

// After the base close, the owner decides with timedOut false. A refusal leaves the tick stopped,
// so the link is not dialled again.
void CAdminAutoReconnect::OnClose()
{
    CAdminConnection::OnClose();
    if (!m_Owner.OnAdminConnectTimeout(std::static_pointer_cast<CAdminConnection>(shared_from_this()), false))
        return;
    RestartTimer();
}

// Reading starts before the lock is taken; only the login send runs under m_mutex.
bool CAdminAutoReconnect::Start()
{
    StartRead();
    boost::mutex::scoped_lock lock(m_mutex);
    return SendLogin_();
}

// Falls back to a bare login with no payload when there are no boot parameters or the export
// fails.
bool CAdminAutoReconnect::SendLogin_()
{
    ISCSI_PARAMETER_* parameter = m_Owner.GetPIscsiParameter();
    if (!parameter)
        return SendCommand_(kLogin, 0, kLoginVersion, 0, 0, nullptr, 0, false);
    CListDataCommon item;
    item.SetItemDataS(CListDataCommon::kString1, std::string());
    const boost::asio::ip::tcp::endpoint local = GetSocketEndpoint(m_socket, true);
    const bool v4 = local.address().is_v4();
    std::wstring mac;
    // The MAC comes first from the owner's adapter for this link, capped at kMacSize bytes. If
    // that is empty, it is looked up by the local IPv4 address, or by an empty text over IPv6.
    if (boost::shared_ptr<AdapterNetwork> adapter = m_Owner.GetLoginAdapterNetwork(this))
        mac = DashedMac(adapter->m_Mac, std::min<uint32_t>(adapter->m_nMacLength, AdapterNetwork::kMacSize));
    if (mac.empty())
        mac = FormatMac(GetFirstMacAddress(v4 ? ip2string(local.address().to_v4()) : std::string()));
    item.SetItemData(CListDataCommon::kString1 + 1, mac);
    item.SetItemData(CListDataCommon::kString1 + 2, parameter->m_sComputerName);
    // The local address field is filled only for an IPv4 address that passes IsUsableLocalAddress.
    if (v4 && IsUsableLocalAddress(local.address().to_v4()))
        item.SetItemDataS(CListDataCommon::kString1 + 3, ip2string(local.address().to_v4()));
    CMarkup document;
    if (!item.Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return SendCommand_(kLogin, 0, kLoginVersion, 0, 0, nullptr, 0, false);
    return SendCommand_(kLogin, document, 0, kLoginVersion, 0, 0);
}
