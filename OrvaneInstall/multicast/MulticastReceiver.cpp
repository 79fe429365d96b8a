// The client's end of the multicast push channel.
#include "OrvaneInstall/multicast/MulticastReceiver.h"

#include <algorithm>
#include <cstdio>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{
// Turns a six-byte hardware address into six colon-separated uppercase hex pairs. An all-zero
// address gives an empty string instead of a row of zeros, so a login record never carries an
// unset address.
std::wstring MacText(const uint8_t* mac)
{
    bool zero = true;
    for (int i = 0; i < 6; ++i)
        zero = zero && mac[i] == 0;
    if (zero)
        return std::wstring();
    // Seventeen characters plus the terminator fill the eighteen exactly.
    wchar_t text[18];
    std::swprintf(text, 18, L"%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}
}  // namespace

CMulticastReceiver::CMulticastReceiver(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool>& pool)
    : CMulticastSock(ioContext, pool, kSendBuffer, kRecvBuffer)
{
}

void CMulticastReceiver::OnStarted()
{
    SendLoginCmd(nullptr);
}

// The login record comes from the first adapter only: an empty first string, that adapter's
// address text, then the computer name read from its network settings. `to` is handed to
// SendCommand_ unchanged: OnStarted passes null, a login request passes the requester. It returns
// false when no adapter is found or the record cannot be exported.
bool CMulticastReceiver::SendLoginCmd(const boost::asio::ip::udp::endpoint* to)
{
    CAdapterInfo adapters;
    adapters.Init(false, false, true, false);
    if (adapters.AdapterCount() == 0)
        return false;
    const AdapterNetworkPtr adapter = adapters.GetAdapter(0);
    ISCSI_PARAMETER_ parameters;
    ReadAdapterNetwork(adapter, &parameters);
    CListDataCommon item;
    item.SetItemData(CListDataCommon::kString1, L"");
    // The adapter pointer is checked even though the count was nonzero; a null one leaves the
    // address empty.
    item.SetItemData(CListDataCommon::kString1 + 1, adapter ? MacText(adapter->m_Mac) : std::wstring());
    item.SetItemData(CListDataCommon::kString1 + 2, parameters.m_sComputerName);
    CMarkup xml;
    if (!item.Export(xml, TREELIST_XML_ATTRIBUTES, -1))
        return false;
    return SendCommand_(to, kCmdLogin, xml, 0, 5, 0, 0);
}

// A login answer fixes m_Sender, which the reception side later compares against every push
// datagram. Its second parameter becomes m_dwLogined, which is echoed in keep-alive answers and
// decides whether OnLogined asks for disks. Returning false hands the message on to the derived
// class.
bool CMulticastReceiver::handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg)
{
    // A forged login answer would take the sender's place, and the pushes
    // after it reboot the machine, rewrite its boot script or install a
    // boot image: nothing counts from elsewhere (taken as handled, dropped).
    if (!IsServerAddress(from.address()))
        return true;
    const CAdminMsg& m = *msg;
    switch (m.GetCommand())
    {
    case kCmdLoginRequest:
        SendLoginCmd(&from);
        return true;
    case kCmdLoginAnswer:
        m_Sender = from;
        m_dwLogined = static_cast<uint32_t>(m.GetParam2());
        OnLogined(from);
        return true;
    case kCmdLoginConfirm:
        OnLogined(from);
        return true;
    case kCmdKeepAlive:
        m_tLastActivity = std::time(nullptr);
        // The login value goes out sign-extended through 32 bits, so 0xFFFFFFFF is sent as a
        // 64-bit all-ones value, not 4294967295.
        SendCommand_(&from, kCmdKeepAliveAnswer, uint64_t(int64_t(int32_t(m_dwLogined))), 0, 0, 0, nullptr, 0, 0);
        return true;
    default:
        return false;
    }
}

CMulticastClient::CMulticastClient(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool>& pool,
                                   CMulticastSink& owner)
    : CMulticastReceiver(ioContext, pool), m_Owner(owner)
{
}

// A restart is only a restart when the socket is open; a closed socket is started afresh even if a
// restart was asked for.
bool CMulticastClient::StartMulticast(int restart, uint32_t localAddress)
{
    if (restart != 0 && socket().is_open())
        return ReStart(localAddress);
    return Start(localAddress);
}

bool CMulticastClient::OnLogined(const boost::asio::ip::udp::endpoint& sender)
{
    // With a zero login value the sender is never asked for its disk list.
    if (m_dwLogined != 0)
        SendCommand_(&sender, kCmdRequestDisks, 1, 0, 0, 0, nullptr, 0, 0);
    return true;
}

bool CMulticastClient::IsServerAddress(const boost::asio::ip::address& address)
{
    return m_Owner.IsMulticastServer(address);
}

// The base handles login and keep-alive first, and it also swallows datagrams from foreign
// addresses, so those never reach the sink. The sink gets a shared pointer so that work it posts
// can keep the client alive.
bool CMulticastClient::handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg)
{
    if (CMulticastReceiver::handle_message(from, msg))
        return true;
    auto self = std::static_pointer_cast<CMulticastClient>(shared_from_this());
    return m_Owner.handle_multicast_message(self, from, msg);
}

bool CMulticastClient::OnSecondTime()
{
    return m_Owner.OnMulticastTime(this, m_Sender);
}

// The payload is chosen in three cases. 1024 gives packets of 1416 bytes in 1480-byte datagrams. A
// value from 1 to below the default is used as given, with 64 bytes added for the datagram: 500
// gives 500 and 564. Anything else keeps the defaults. The sends in flight are the send buffer
// divided by the datagram: 10485760 / 1480 = 7084.
void CMulticastClient::SetPushPayload_(uint32_t payload)
{
    uint32_t datagram = kDatagramSize;
    m_nPacketSize = uint16_t(kDefaultPacketSize);
    if (payload == 1024)
    {
        m_nPacketSize = 1416;
        datagram = 1480;
    }
    else if (payload >= 1 && payload < kDefaultPacketSize)
    {
        m_nPacketSize = uint16_t(payload);
        datagram = payload + 64;
    }
    m_nMaxSending = uint16_t(std::min<uint32_t>(m_nSendBufferSize / datagram, 0xFFFF));
    uint32_t granted = m_nRecvBufferSize;
    boost::system::error_code error;
    boost::asio::socket_base::receive_buffer_size option;
    if (socket().is_open())
    {
        socket().get_option(option, error);
        // The kernel reports twice what it grants for data.
        if (!error && option.value() > 0)
            granted = std::min<uint32_t>(granted, uint32_t(option.value()) / 2);
    }
    // At least one receive stays outstanding even when the granted buffer is smaller than a
    // datagram. The count is capped to fit 16 bits.
    m_nMaxReceiving = uint16_t(std::max<uint32_t>(1, std::min<uint32_t>(granted / datagram, 0xFFFF)));
}

// Returns null when the data cannot be placed in the sector pool.
CMulticastSock::MsgPtr CMulticastClient::MakeMsg(uint16_t command, uint64_t p1, uint64_t p2, const void* data,
                                                 uint32_t length)
{
    auto msg = std::make_shared<CAdminMsg>();
    msg->SetHead(command, p1, p2, 0, 0);
    if (!msg->SetData(m_pSectorPool, data, length, false))
        return nullptr;
    return msg;
}
