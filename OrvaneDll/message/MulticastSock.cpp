/*
 * Runs a UDP multicast link: a main socket bound to a local interface and kPort sends and
 * receives, and an optional group socket bound to the group address receives only through a
 * membership on that interface. Receives are kept topped up to a count derived from the buffer
 * size, each into a pooled CAdminMsg with a sector-pool data block. Sends pass through m_listSend,
 * limited by datagrams in flight, a per-tick byte budget and a pacing delay. A repeating tick
 * resets the budgets, re-arms receives and drains the queue. State is guarded by m_mutex, and each
 * completion carries the socket generation so that completions of a closed socket are dropped.
 */
#include "OrvaneDll/message/MulticastSock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <thread>

#include <boost/asio/ip/multicast.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/LogThrottle.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

namespace
{
// "category:number", as the entries show an error.
std::wstring ErrorText(const boost::system::error_code& error)
{
    return utf82ws(error.to_string());
}

// A count of datagrams that does not fit 16 bits is clamped: a wrap to 0
// (50 MiB over 800-byte datagrams) would stop every send for good.
uint16_t Saturate(uint64_t count)
{
    return static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF));
}

// Microseconds to sleep between datagrams of one paced run: a second less 1000 µs per datagram,
// spread over the datagrams the limit allows per second. sendLimit 1,000,000 and datagram 1480
// give 675 per second and (1,000,000 − 675,000) / 675 = 481 µs. The fallback is 50 µs when the
// limit is at most one datagram or allows 1000 or more per second.
uint32_t PacedDelay(uint32_t sendLimit, uint32_t datagram)
{
    if (sendLimit > datagram)
    {
        const uint64_t perSecond = sendLimit / datagram;
        if (perSecond * 1000 <= 999999)
            return static_cast<uint32_t>((1000000 - perSecond * 1000) / perSecond);
    }
    return 50;
}

// The sleep that m_Sleep starts with; the retry waits in Open and the send pacing both go through
// m_Sleep.
void RealSleep(uint32_t microseconds)
{
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

uint64_t DatagramBytes(const CAdminMsg& msg)
{
    // The whole datagram, header plus data length, with no padding; both the send budget and the
    // receive check measure by it.
    return uint64_t(msg.GetDataLength()) + msg_head::kSize;
}
}  // namespace

// Limits on datagrams in flight come from the socket buffer sizes over the default datagram size;
// SetLimit recomputes them for another packet size.
CMulticastSock::CMulticastSock(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool,
                               uint32_t sendBufferSize, uint32_t recvBufferSize)
    : m_nMaxSending(Saturate(sendBufferSize / kDatagramSize)),
      m_nMaxReceiving(Saturate(recvBufferSize / kDatagramSize)),
      m_nSendBufferSize(sendBufferSize),
      m_nRecvBufferSize(recvBufferSize),
      m_ioContext(ioContext),
      m_socket(ioContext),
      m_groupSocket(ioContext),
      m_defaultEndpoint(boost::asio::ip::make_address_v4(g_multicast_address), kPort),
      m_pTimer(std::make_shared<CDeadlineTimerSafe<CMulticastSock>>(ioContext, m_mutex)),
      m_pSectorPool(std::make_shared<CSectorConnectPool>(std::move(sectorPool))),
      m_pMsgPool(std::make_shared<CLockedObjectPool<CAdminMsg>>()),
      m_Sleep(&RealSleep)
{
}

CMulticastSock::~CMulticastSock()
{
    // A pending wait may outlive us; it must find no callback.
    m_pTimer->m_Callback = nullptr;
    m_pTimer->Cancel();
    // Dropping queued entries releases their messages before the sockets close.
    m_listSend.clear();
    boost::system::error_code ignored;
    if (m_socket.is_open())
        m_socket.close(ignored);
    if (m_groupSocket.is_open())
        m_groupSocket.close(ignored);
}

void CMulticastSock::OnStarted() {}

// Gets each datagram that passed the header and size checks; here it takes none.
bool CMulticastSock::handle_message(const udp::endpoint&, const MsgPtr&)
{
    return false;
}

bool CMulticastSock::OnSecondTime()
{
    return true;
}

void CMulticastSock::OnSendMsgEnd() {}

// ---- limits -----------------------------------------------------------------

void CMulticastSock::SetLimit(uint32_t sendLimit, uint32_t packetSize)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // A per-tick byte budget compared against m_nSendBytes, which OnTime resets; 0 means no
    // budget.
    m_nSendLimit = sendLimit;
    m_nMaxReceiving = Saturate(m_nRecvBufferSize / kDatagramSize);
    // 1024 is taken as 1416, giving a 1480-byte datagram with the 64-byte header, and is sent
    // unpaced.
    if (packetSize == 1024)
    {
        m_nPacketSize = 1416;
        m_nMaxSending = Saturate(m_nSendBufferSize / 1480);
        m_nSendDelay = 0;
    }
    else if (packetSize >= 1 && packetSize <= 1416)
    {
        m_nPacketSize = static_cast<uint16_t>(packetSize);
        m_nMaxSending = Saturate(m_nSendBufferSize / (packetSize + 64));
        m_nSendDelay = 0;
    }
    else if (packetSize >= 1417 && packetSize < kDefaultPacketSize)
    {
        m_nPacketSize = static_cast<uint16_t>(packetSize);
        m_nMaxSending = Saturate(m_nSendBufferSize / (packetSize + 64));
        m_nSendDelay = PacedDelay(sendLimit, packetSize + 64);
    }
    else
    {
        m_nPacketSize = kDefaultPacketSize;
        m_nMaxSending = Saturate(m_nSendBufferSize / kDatagramSize);
        m_nSendDelay = PacedDelay(sendLimit, kDatagramSize);
    }
}

// ---- start and stop ---------------------------------------------------------

bool CMulticastSock::Start(uint32_t localIPv4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!Start_(localIPv4))
        return false;
    // Called with the lock still held.
    OnStarted();
    return true;
}

bool CMulticastSock::ReStart(uint32_t localIPv4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Closes the socket and timer only when open; unlike Close, the sector pool is left open, and
    // OnStarted is not called again.
    if (m_socket.is_open() && CloseSocket())
        CloseTimer();
    return Start_(localIPv4);
}

bool CMulticastSock::Start_(uint32_t localIPv4)
{
    // An already open socket is refused rather than reopened.
    if (m_socket.is_open() || !Open(localIPv4))
        return false;
    // Completions of the socket closed before, still queued, go stale.
    ++m_nSocketGen;
    // The counters start over because completions of the old socket now fail the generation check
    // and will never count themselves down.
    m_nSending = 0;
    m_nReceiving = 0;
    m_nGroupReceiving = 0;
    m_nLastSendBytes = 0;
    m_nSendBytes = 0;
    m_nRecvBytes = 0;
    // The group socket needs a real local address, and its failure is logged but does not fail the
    // start.
    if (localIPv4 != 0 && !m_groupSocket.is_open())
        OpenGroupSocket(address_v4(localIPv4));
    StartReceive(nullptr, nullptr);
    StartGroupReceive(nullptr, nullptr);
    StartTimer();
    return true;
}

bool CMulticastSock::Open(uint32_t localIPv4)
{
    const address_v4 local(localIPv4);
    const address_v4 group = m_defaultEndpoint.address().to_v4();
    const std::wstring localText = utf82ws(local.to_string());
    const std::wstring groupText = utf82ws(group.to_string());
    // Bound to the local interface address; with localIPv4 0 this is any address.
    const udp::endpoint bindEndpoint(local, kPort);
    for (uint32_t i = 1; i <= kOpenTries; ++i)
    {
        boost::system::error_code error;
        m_socket.open(udp::v4(), error);
        if (error)
        {
            ORVANE_LOG(L"ERROR!!! Multicast open error, code:" << ErrorText(error));
        }
        if (!error)
        {
            m_socket.set_option(udp::socket::reuse_address(true), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast set_option reuse_address error, code:" << ErrorText(error));
        }
        if (!error)
        {
            m_socket.set_option(udp::socket::send_buffer_size(static_cast<int>(m_nSendBufferSize)), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast set_option send_buffer_size error, code:" << ErrorText(error));
        }
        if (!error)
        {
            m_socket.set_option(udp::socket::receive_buffer_size(static_cast<int>(m_nRecvBufferSize)), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast set_option receive_buffer_size error, code:" << ErrorText(error));
        }
        if (!error)
        {
            m_socket.bind(bindEndpoint, error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast bind error, code:" << ErrorText(error) << L" , bind address:"
                                                                    << localText << L" , port:" << kPort
                                                                    << L" , times:" << i);
        }
        if (!error)
        {
            // Sockets of this host must not get what it sends.
            m_socket.set_option(boost::asio::ip::multicast::enable_loopback(false), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast enable_loopback error, code:" << ErrorText(error) << L" , times:"
                                                                               << i);
        }
        if (!error)
        {
            m_socket.set_option(boost::asio::ip::multicast::outbound_interface(local), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast outbound_interface error, code:" << ErrorText(error)
                                                                                  << L" , times:" << i);
        }
        if (!error)
        {
            // Joined with an any-interface address, while sends leave through `local` as set
            // above.
            m_socket.set_option(boost::asio::ip::multicast::join_group(group, address_v4::any()), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! Multicast join group error, code:" << ErrorText(error) << L" , join address:"
                                                                          << groupText << L" , times:" << i);
        }
        if (!error)
        {
            ORVANE_LOG(L"Multicast join group local interface:" << localText << L" , join address:" << groupText
                                                                << L" , times:" << i);
            return true;
        }
        boost::system::error_code ignored;
        m_socket.close(ignored);
        // Waits i × 100 ms after a failed try, 100 ms then 200 ms and so on, including after the
        // last one.
        m_Sleep(i * 100000);
    }
    return false;
}

// Binding to the group address rather than the interface passes only datagrams sent to the group,
// and reuse_address lets it share kPort with m_socket.
bool CMulticastSock::OpenGroupSocket(const address_v4& local)
{
    const address_v4 group = m_defaultEndpoint.address().to_v4();
    boost::system::error_code error;
    m_groupSocket.open(udp::v4(), error);
    if (!error)
        m_groupSocket.set_option(udp::socket::reuse_address(true), error);
    if (!error)
        m_groupSocket.set_option(udp::socket::receive_buffer_size(static_cast<int>(m_nRecvBufferSize)), error);
    if (!error)
        m_groupSocket.bind(udp::endpoint(group, kPort), error);
#ifdef IP_MULTICAST_ALL
    // Only the membership below, not the groups other sockets of this host
    // joined on other interfaces.
    if (!error)
        m_groupSocket.set_option(boost::asio::detail::socket_option::boolean<IPPROTO_IP, IP_MULTICAST_ALL>(false),
                                 error);
#endif
    if (!error)
        m_groupSocket.set_option(boost::asio::ip::multicast::join_group(group, local), error);
    if (!error)
        return true;
    ORVANE_LOG(L"ERROR!!! Multicast group receive error, code:" << ErrorText(error) << L" , local interface:"
                                                                 << utf82ws(local.to_string()));
    boost::system::error_code ignored;
    m_groupSocket.close(ignored);
    return false;
}

bool CMulticastSock::Close()
{
    if (!CloseSocket())
        return false;
    // Only Close shuts the sector pool; CloseSocket alone leaves it open for a restart.
    m_pSectorPool->Close();
    CloseTimer();
    return true;
}

bool CMulticastSock::CloseSocket()
{
    if (!m_socket.is_open())
        return false;
    boost::system::error_code ignored;
    // Errors while leaving the group or shutting down are ignored: the socket is closed either
    // way.
    m_socket.set_option(boost::asio::ip::multicast::leave_group(m_defaultEndpoint.address().to_v4()), ignored);
    m_socket.shutdown(udp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    if (m_groupSocket.is_open())
    {
        m_groupSocket.set_option(boost::asio::ip::multicast::leave_group(m_defaultEndpoint.address().to_v4()),
                                 ignored);
        m_groupSocket.close(ignored);
    }
    m_listSend.clear();
    // Zeroed because the generation only changes on the next Start_; until then completions of the
    // closed socket still match, and the > 0 guards in the handlers stop them from going below
    // zero.
    m_nSending = 0;
    m_nReceiving = 0;
    m_nGroupReceiving = 0;
    return true;
}

void CMulticastSock::CloseTimer()
{
    if (!m_pTimer)
        return;
    // With the callback cleared, the next StartTimer gives the timer a fresh closure instead of
    // restarting the old one.
    m_pTimer->m_Callback = nullptr;
    m_pTimer->Cancel();
}

// ---- the tick ---------------------------------------------------------------

bool CMulticastSock::StartTimer()
{
    // The timer keeps the callback it was given: replacing it from inside
    // the tick would destroy the running closure.
    if (!m_pTimer->m_Callback)
    {
        // The timer gets the object as a weak pointer along with the closure.
        m_pTimer->Start(m_TickInterval, [this] { return OnTime(); }, weak_from_this());
    }
    else
    {
        m_pTimer->m_Interval = m_TickInterval;
        m_pTimer->Restart_timer();
    }
    return true;
}

bool CMulticastSock::OnTime()
{
    if (m_socket.is_open())
    {
        // Opens a new send budget; m_nLastSendBytes keeps what the tick before sent.
        m_nLastSendBytes = m_nSendBytes;
        m_nSendBytes = 0;
        m_nRecvBytes = 0;
        // Re-arms receives that stopped once the receive limit was reached during the last tick.
        StartReceive(nullptr, nullptr);
        StartGroupReceive(nullptr, nullptr);
        // Drains the queue under the fresh budget, so a message refused for budget goes out here
        // at the latest.
        ContinueSendMsg_();
    }
    const bool again = OnSecondTime();
    KeepTickSchedule_();
    return again;
}

void CMulticastSock::KeepTickSchedule_()
{
    // The timer waits its interval from the end of a tick. A tick that waited
    // for the lock or spent its paced run here would push every later one
    // back, and the budget would be a second's and a fraction's: the next
    // wait is shortened by the lateness. A tick a whole interval late, or
    // one run before it was due, starts the schedule anew.
    if (!m_pTimer)
        return;
    // Worked case: a 1 s interval due at 10.000 and run at 10.030 is 30 ms late, so the next wait
    // is 970 ms. A due time that is not a real time counts as a whole interval late.
    const boost::posix_time::ptime due = m_pTimer->m_Timer.expires_at();
    const boost::posix_time::time_duration late =
        due.is_special() ? m_TickInterval : boost::posix_time::microsec_clock::universal_time() - due;
    m_pTimer->m_Interval = late.is_negative() || late >= m_TickInterval ? m_TickInterval : m_TickInterval - late;
}

// ---- receiving --------------------------------------------------------------

template <class Handler>
bool CMulticastSock::ArmReceive_(udp::socket& socket, EndpointPtr& endpoint, MsgPtr& msg, Handler handler)
{
    // The given objects serve the first receive only.
    MsgPtr target = msg ? std::move(msg) : m_pMsgPool->MakeNewObject();
    EndpointPtr from = endpoint ? std::move(endpoint) : std::make_shared<udp::endpoint>();
    if (!target || !from)
        return false;
    // Each receive gets a kReceiveBlock data block; a block of any other size stops the arming.
    if (!target->CreateDataBuffer(m_pSectorPool, kReceiveBlock, 0, 0))
        return false;
    const auto data = target->GetDataBuffer(false);
    if (!data.first || data.second != kReceiveBlock)
        return false;
    // Scatter read: the first 64 bytes of a datagram land in the header and the rest in the block.
    const std::array<boost::asio::mutable_buffer, 2> buffers{
        boost::asio::mutable_buffer(target->m_Head.data(), msg_head::kSize),
        boost::asio::mutable_buffer(data.first, data.second)};
    // The closure holds a strong reference so the object outlives the receive, and the generation
    // at arming, which the handler compares.
    socket.async_receive_from(buffers, *from,
                              [self = shared_from_this(), gen = m_nSocketGen, from, target,
                               handler](const boost::system::error_code& error, size_t bytes) {
                                  (self.get()->*handler)(gen, from, target, error, bytes);
                              });
    return true;
}

void CMulticastSock::StartReceive(EndpointPtr endpoint, MsgPtr msg)
{
    if (!m_socket.is_open())
        return;
    // Once this tick's received bytes reach the limit, nothing more is armed until OnTime resets
    // the count.
    if (m_nRecvLimit && m_nRecvBytes >= m_nRecvLimit)
        return;
    // Tops up to the limit; when arming fails it stops short, and the next tick tries again.
    while (m_nReceiving < m_nMaxReceiving)
    {
        if (!ArmReceive_(m_socket, endpoint, msg, &CMulticastSock::handle_received))
            return;
        ++m_nReceiving;
    }
}

void CMulticastSock::StartGroupReceive(EndpointPtr endpoint, MsgPtr msg)
{
    if (!m_groupSocket.is_open())
        return;
    if (m_nRecvLimit && m_nRecvBytes >= m_nRecvLimit)
        return;
    // A socket made without receives gets none here either.
    while (m_nGroupReceiving < std::min(kGroupReceives, m_nMaxReceiving))
    {
        if (!ArmReceive_(m_groupSocket, endpoint, msg, &CMulticastSock::handle_group_received))
            return;
        ++m_nGroupReceiving;
    }
}

void CMulticastSock::handle_received(uint32_t generation, const EndpointPtr& endpoint, const MsgPtr& msg,
                                     const boost::system::error_code& error, size_t bytes)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Re-armed here, it would be one receive more than the new socket counts.
    if (generation != m_nSocketGen)
        return;
    if (m_nReceiving > 0)
        --m_nReceiving;
    if (!error)
        Deliver_(endpoint, msg, bytes);
    // The same endpoint and message serve the next receive, after an error as well.
    StartReceive(endpoint, msg);
}

void CMulticastSock::handle_group_received(uint32_t generation, const EndpointPtr& endpoint, const MsgPtr& msg,
                                           const boost::system::error_code& error, size_t bytes)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (generation != m_nSocketGen)
        return;
    if (m_nGroupReceiving > 0)
        --m_nGroupReceiving;
    if (!error)
        Deliver_(endpoint, msg, bytes);
    StartGroupReceive(endpoint, msg);
}

void CMulticastSock::Deliver_(const EndpointPtr& endpoint, const MsgPtr& msg, size_t bytes)
{
    // Bad datagrams count toward the receive limit too.
    m_nRecvBytes += static_cast<uint32_t>(bytes);
    // Needs both magics, a data length within kMaxDataLength, and the whole stated size received:
    // a header claiming 1000 data bytes in a 600-byte datagram is rejected.
    if (msg->CheckHead() && bytes >= DatagramBytes(*msg))
    {
        handle_message(*endpoint, msg);
        return;
    }
    // Anyone on the network can send these: one entry a second, with
    // the sizes of the datagram that made it and the count since the last.
    uint32_t times = 0;
    if (LogThrottleDue(m_nRecvErrorLogTick, m_nRecvErrorTimes, GetMonotonicMs(), kRecvErrorLogGapMs, times))
        ORVANE_LOG(L"ERROR!!! Multicast Sock received error, bytes_transferred:"
                   << bytes << L", Head Length :" << msg_head::kSize << L", Actual Data Length :"
                   << msg->GetUncompressedLength() << L", Data Length :" << msg->GetDataLength()
                   << L" , Times:" << times);
}

// ---- sending ----------------------------------------------------------------

bool CMulticastSock::SendMsg(const udp::endpoint* endpoint, const MsgPtr& msg)
{
    // Locking wrapper; the underscored versions expect m_mutex already held.
    boost::mutex::scoped_lock lock(m_mutex);
    return SendMsg_(endpoint, msg);
}

bool CMulticastSock::CanEverSend_(const CAdminMsg& msg) const
{
    // A datagram not strictly below the budget could never go, since sending needs sent + datagram
    // < limit from a count of 0: a limit of 1000 refuses a 1000-byte datagram for good.
    return m_nMaxSending > 0 && (!m_nSendLimit || DatagramBytes(msg) < m_nSendLimit);
}

bool CMulticastSock::SendMsg_(const udp::endpoint* endpoint, const MsgPtr& msg)
{
    if (!msg || !m_socket.is_open() || !CanEverSend_(*msg))
        return false;
    // The endpoint is copied so the caller's object need not outlive the send; none means the
    // group endpoint.
    UDPENDPOINT_MSG entry{endpoint ? std::make_shared<udp::endpoint>(*endpoint) : EndpointPtr(), msg};
    if (m_nSending < m_nMaxSending)
    {
        // With messages already waiting, this one goes behind them so the order holds.
        if (!m_listSend.empty())
        {
            m_listSend.push_back(std::move(entry));
            return ContinueSendMsg_();
        }
        // Queued when the budget refuses it now; the next tick sends it.
        if (!ContinueSendOneMsg(entry, nullptr))
            m_listSend.push_back(std::move(entry));
        return true;
    }
    // No slot free: queued until handle_writePdu frees one.
    m_listSend.push_back(std::move(entry));
    return true;
}

template <class Range>
bool CMulticastSock::SendMsgs_(const udp::endpoint* endpoint, const Range& msgs)
{
    if (!m_socket.is_open())
        return false;
    // All messages are checked before any is queued, so a refusal queues none; null entries are
    // skipped.
    for (const auto& msg : msgs)
        if (msg && !CanEverSend_(*msg))
            return false;
    for (const auto& msg : msgs)
        if (msg)
            m_listSend.push_back({endpoint ? std::make_shared<udp::endpoint>(*endpoint) : EndpointPtr(), msg});
    if (m_nSending < m_nMaxSending)
        return ContinueSendMsg_();
    return true;
}

bool CMulticastSock::SendMsg_(const udp::endpoint* endpoint, const std::list<MsgPtr>& msgs)
{
    return SendMsgs_(endpoint, msgs);
}

bool CMulticastSock::SendMsg_(const udp::endpoint* endpoint, const std::vector<MsgPtr>& msgs)
{
    return SendMsgs_(endpoint, msgs);
}

bool CMulticastSock::ContinueSendOneMsg(const UDPENDPOINT_MSG& entry, uint32_t* runCount)
{
    if (m_nSending >= m_nMaxSending || !m_socket.is_open())
        return false;
    const uint64_t datagram = DatagramBytes(*entry.m_pMsg);
    // Worked case: limit 100,000, 99,000 sent this tick and a 1480-byte datagram give 100,480, so
    // it waits for the next tick.
    if (m_nSendLimit && m_nSendBytes + datagram >= m_nSendLimit)
        return false;
    if (runCount)
    {
        // Pacing sleeps between datagrams of one run, never before the first.
        if (*runCount && m_nSendDelay)
            m_Sleep(m_nSendDelay);
        ++*runCount;
    }
    const udp::endpoint& target = entry.m_pEndpoint ? *entry.m_pEndpoint : m_defaultEndpoint;
    // The closure keeps the entry, and with it the message and endpoint, alive until the send
    // completes.
    m_socket.async_send_to(entry.m_pMsg->GetSendBuffers(0, true), target,
                           [self = shared_from_this(), gen = m_nSocketGen, entry](
                               const boost::system::error_code& error, size_t bytes) {
                               self->handle_writePdu(gen, entry, error, bytes);
                           });
    ++m_nSending;
    // The budget is charged when the send starts, not when it completes.
    m_nSendBytes += static_cast<uint32_t>(datagram);
    return true;
}

bool CMulticastSock::ContinueSendMsg_()
{
    uint32_t runCount = 0;
    while (!m_listSend.empty())
    {
        // The refused entry stays at the front, so later messages cannot overtake it.
        if (!ContinueSendOneMsg(m_listSend.front(), &runCount))
            return true;
        m_listSend.pop_front();
    }
    // OnSendMsgEnd runs only when the queue has been emptied.
    OnSendMsgEnd();
    return true;
}

void CMulticastSock::handle_writePdu(uint32_t generation, const UDPENDPOINT_MSG& entry,
                                     const boost::system::error_code& error, size_t bytes)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Counted down here, it would let one datagram more into the new socket's flight.
    if (generation != m_nSocketGen)
        return;
    if (m_nSending > 0)
        --m_nSending;
    const CAdminMsg& msg = *entry.m_pMsg;
    // A short send is logged only; the message is not sent again.
    if (!error && bytes < DatagramBytes(msg))
    {
        ORVANE_LOG(L"ERROR!!! Multicast Sock send error, bytes_transferred:"
                   << bytes << L", Head Length :" << msg_head::kSize << L", Actual Data Length :"
                   << msg.GetUncompressedLength() << L", Data Length :" << msg.GetDataLength());
    }
    ContinueSendMsg_();
}

// ---- send commands ----------------------------------------------------------

bool CMulticastSock::SendCommand_(const udp::endpoint* endpoint, uint16_t command, uint64_t p1, uint64_t p2,
                                  uint64_t p3, uint64_t p4, const void* data, uint32_t length, int compress)
{
    if (!m_socket.is_open())
        return false;
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    if (!msg)
        return false;
    msg->SetHead(command, p1, p2, p3, p4);
    // SetData gets the sector pool for the message's data block; any nonzero compress asks for
    // compression.
    if (!msg->SetData(m_pSectorPool, data, length, compress != 0))
        return false;
    return SendMsg_(endpoint, msg);
}

bool CMulticastSock::SendCommand(const udp::endpoint* endpoint, uint16_t command, uint64_t p1, uint64_t p2,
                                 uint64_t p3, uint64_t p4, const void* data, uint32_t length, int compress)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(endpoint, command, p1, p2, p3, p4, data, length, compress);
}

bool CMulticastSock::SendCommand_(const udp::endpoint* endpoint, uint16_t command, CMarkup& xml, uint64_t p1,
                                  uint64_t p2, uint64_t p3, uint64_t p4)
{
    const std::string text = ws2utf8(xml.GetDoc());
    // Measured after conversion to UTF-8; XML is always sent with compression asked for.
    if (text.size() > msg_head::kMaxSendLength)
        return false;
    return SendCommand_(endpoint, command, p1, p2, p3, p4, text.data(), static_cast<uint32_t>(text.size()), 1);
}

bool CMulticastSock::SendCommand(const udp::endpoint* endpoint, uint16_t command, CMarkup& xml, uint64_t p1,
                                 uint64_t p2, uint64_t p3, uint64_t p4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(endpoint, command, xml, p1, p2, p3, p4);
}

bool CMulticastSock::SendCommand_ptr(const udp::endpoint* endpoint, uint16_t command, std::shared_ptr<CMarkup> xml,
                                     uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    if (!xml)
        return false;
    // Goes through the locking SendCommand, so this entry point must be called without m_mutex
    // held.
    return SendCommand(endpoint, command, *xml, p1, p2, p3, p4);
}
