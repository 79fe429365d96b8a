/*
 * Runs one TCP link of headed messages under m_mutex: public methods lock it and call the
 * underscore variants, which expect it held. Reads form a chain: a header read, then a data read
 * when there is data, then handle_message, then the next header read. Only one read (m_bReading)
 * and one write (m_nSending) run at a time. Other sends wait in m_listSend, which is drained after
 * each finished write and on each timer tick. The tick also sends heartbeats and closes a silent
 * link. Close_ bumps m_nCloseGen, so handlers queued for the old socket do nothing.
 */
#include "OrvaneDll/message/AdminConnect.h"

#include <algorithm>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"

using boost::asio::ip::tcp;

namespace
{
// End of stream, connection aborted, connection reset: worth another try,
// whatever the error's category. A cancelled operation is not: it belongs to
// a close.
bool IsTransient(const boost::system::error_code& error)
{
    const int value = error.value();
    return value == 2 || value == 103 || value == 104;
}

std::wstring ErrorText(const boost::system::error_code& error)
{
    // error.message() is taken as UTF-8 and widened for the wide log stream.
    return utf82ws(error.message());
}

size_t TotalSize(const SectorBufferList& buffers)
{
    size_t total = 0;
    // Used to check that GetDataBuffers covered the whole unread span of a message.
    for (const auto& buffer : buffers)
        total += buffer.size();
    return total;
}
}  // namespace

// ---- construction -----------------------------------------------------------

CAdminConnect::CAdminConnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool)
    : m_ioContext(ioContext),
      m_socket(ioContext),
      m_pTimer(std::make_shared<CDeadlineTimerSafe<CAdminConnect>>(ioContext, m_mutex)),
      m_pSectorPool(std::make_shared<CSectorConnectPool>(std::move(sectorPool))),
      m_pMsgPool(std::make_shared<CLockedObjectPool<CAdminMsg>>())
{
    // init also stamps m_nLastRecvTime, so the silence check counts from construction.
    init();
}

CAdminConnect::~CAdminConnect()
{
    // A pending wait may outlive us; it must find no callback.
    m_pTimer->m_Callback = nullptr;
    m_pTimer->m_Timer.cancel();
    m_listSend.clear();
    m_listSended.clear();
    boost::system::error_code ignored;
    // The error_code overload of close does not throw, so the destructor cannot throw from it.
    m_socket.close(ignored);
}

void CAdminConnect::handle_connect(const boost::system::error_code&) {}

bool CAdminConnect::handle_message(const MsgPtr&)
{
    // This base version refuses every message, so OnMessage_ and PostLocal_ close the link for any
    // message reaching it.
    return false;
}

void CAdminConnect::OnClose() {}

bool CAdminConnect::OnSecondTime()
{
    // Its result is what OnTime returns after a tick that did not close the link.
    return true;
}

void CAdminConnect::init()
{
    m_nSending = 0;
    m_bReading = false;
    m_nSendBytes = 0;
    m_nRecvBytes = 0;
    m_nSendedTime = 0;
    // A monotonic clock, so changes to the wall clock cannot fake silence or activity.
    m_nLastRecvTime = GetMonotonicMs();
}

std::wstring CAdminConnect::EndpointText()
{
    return L", Remote IP:" + FormatEndpointW(GetSocketEndpoint(m_socket, false)) + L", local port:" +
           FormatEndpointW(GetSocketEndpoint(m_socket, true));
}

std::string CAdminConnect::GetRemoteAddress()
{
    return FormatEndpoint(GetSocketEndpoint(m_socket, false));
}

// ---- outgoing connection ----------------------------------------------------

bool CAdminConnect::Connect(const tcp::endpoint& endpoint)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return Connect_(endpoint);
}

bool CAdminConnect::Connect_(const tcp::endpoint& endpoint)
{
    const std::wstring where = FormatEndpointW(endpoint);
    // An already open socket skips open, bind and keep-alive and only starts a new connect.
    if (!m_socket.is_open())
    {
        boost::system::error_code error;
        m_socket.open(tcp::v4(), error);
        if (error)
        {
            ORVANE_LOG(L"CAdminConnect open : " << where << L", error: " << ErrorText(error));
            boost::system::error_code ignored;
            m_socket.close(ignored);
            return false;
        }
        // Port 0 on any address lets the system choose the local port.
        m_socket.bind(tcp::endpoint(boost::asio::ip::address_v4::any(), 0), error);
        if (error)
        {
            ORVANE_LOG(L"CAdminConnect bind any : " << where << L", error: " << ErrorText(error));
            boost::system::error_code ignored;
            m_socket.close(ignored);
            return false;
        }
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    }
    // The handler holds a shared_ptr, so the object lives until it runs; true means only that the
    // attempt started, and the outcome reaches handle_connect.
    m_socket.async_connect(endpoint, [self = shared_from_this()](const boost::system::error_code& error) {
        self->handle_connect(error);
    });
    ORVANE_LOG(L"CAdminConnect start connect: " << where);
    return true;
}

// ---- start and timer --------------------------------------------------------

bool CAdminConnect::StartRead()
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Counters are reset and the tick armed before the first header read.
    PrepareStart();
    return StartReadHead();
}

void CAdminConnect::PrepareStart()
{
    init();
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    StartTimer();
}

void CAdminConnect::ArmTimer_(boost::posix_time::time_duration interval)
{
    // Replacing the callback from inside it would destroy the running
    // closure: once installed, the timer keeps the one callback and only its
    // interval changes.
    m_bTimerStopped = false;
    if (!m_pTimer->m_Callback)
    {
        // The first call installs the one callback; the timer is handed a weak reference to this
        // object.
        m_pTimer->Start(interval, [this] { return OnTimer_(); }, weak_from_this());
    }
    else
    {
        m_pTimer->m_Interval = interval;
        m_pTimer->Restart_timer();
    }
}

bool CAdminConnect::StartTimer()
{
    // Resetting the stamp makes the silence check count from now, not from before a stop.
    m_nLastRecvTime = GetMonotonicMs();
    m_TimerMode = TimerMode::Tick;
    m_RetryMsg.reset();
    ArmTimer_(m_TickInterval);
    return true;
}

void CAdminConnect::CloseTimer()
{
    m_nLastRecvTime = GetMonotonicMs();
    m_TimerMode = TimerMode::Tick;
    m_RetryMsg.reset();
    // Called from inside the tick as well: the callback stays (destroying it
    // would destroy the running call); the flag and the cancel stop it.
    m_bTimerStopped = true;
    m_pTimer->Cancel();
}

bool CAdminConnect::OnTimer_()
{
    // Covers a tick that had already fired when CloseTimer cancelled the timer.
    if (m_bTimerStopped)
        return false;
    if (m_TimerMode == TimerMode::Retry)
        return RetryRead_();
    return OnTime();
}

bool CAdminConnect::OnTime()
{
    if (!m_socket.is_open())
        return OnSecondTime();
    if (ElapsedMs(m_nLastRecvTime, GetMonotonicMs()) > kSilenceMs)
    {
        ORVANE_LOG(L"CAdminConnect::OnTime out, connect will close, remote ip:"
                   << FormatEndpointW(GetSocketEndpoint(m_socket, false))
                   << L", local port:" << FormatEndpointW(GetSocketEndpoint(m_socket, true)));
        // Close_ is true only for the first close of a link, so OnClose is posted once per link.
        if (Close_())
            PostOnClose();
        return false;
    }
    // The byte counters are budgets per tick; clearing them lets a read or send held back by its
    // limit start again.
    m_nSendBytes = 0;
    m_nRecvBytes = 0;
    // Restarts a header read left stopped by the receive budget; it returns false without effect
    // when a read is already running.
    StartReadHead();
    // A peer that does not read gets no heartbeats piling up behind its data.
    if (m_nSending == 0)
    {
        if (m_listSend.empty())
            SendCommand_(0, 0, 0, 0, 0, nullptr, 0, false);
        else
            ContinueSendMsg_();
    }
    return OnSecondTime();
}

// ---- reading ----------------------------------------------------------------

bool CAdminConnect::StartReadHead()
{
    // Checked before a message is taken, so that a refused start costs nothing.
    if (m_bReading || !m_socket.is_open())
        return false;
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    if (!msg)
        return false;
    return StartReadHead_(msg, 0, 0);
}

bool CAdminConnect::StartReadHead_(const MsgPtr& msg, uint32_t n, uint32_t retry)
{
    if (m_bReading || !m_socket.is_open())
        return false;
    if (m_nRecvLimit && uint64_t(m_nRecvBytes) + msg_head::kSize >= m_nRecvLimit)
        return false;  // the next tick clears the counters and starts again
    // n is the count of header bytes already read by an earlier try.
    if (n >= msg_head::kSize)
        return false;
    m_ReadBuffers.clear();
    m_ReadBuffers.emplace_back(msg->m_Head.data() + n, msg_head::kSize - n);
    StartAsyncRead_(msg, n, retry, true);
    return true;
}

bool CAdminConnect::StartReadData(const MsgPtr& msg, uint32_t n, uint32_t retry)
{
    // Reads cover the padded length, so padding bytes are consumed along with the data.
    const uint32_t padded = msg->GetPaddedLength();
    if (m_bReading || n >= padded || !m_socket.is_open())
        return false;
    m_ReadBuffers.clear();
    msg->GetDataBuffers(n, false, m_ReadBuffers);
    if (TotalSize(m_ReadBuffers) != padded - n)
        return false;  // a block without a buffer: nowhere to put the bytes
    StartAsyncRead_(msg, n, retry, false);
    return true;
}

void CAdminConnect::StartAsyncRead_(const MsgPtr& msg, uint32_t n, uint32_t retry, bool head)
{
    m_bReading = true;
    m_nReadMoved = 0;
    boost::system::error_code failed;
    // A failure already pending on the socket goes straight to handle_read without a new read. It
    // is posted because handle_read takes m_mutex, which the caller holds, and a direct call would
    // block on it.
    if (retry > 0 && PeekSocketFailed(m_socket, failed))
        boost::asio::post(m_ioContext, [self = shared_from_this(), msg, n, retry, head, gen = m_nCloseGen, failed] {
            self->handle_read(gen, msg, n, retry, head, failed, 0);
        });
    else
        ReadSome_(msg, n, retry, head);
}

void CAdminConnect::ReadSome_(const MsgPtr& msg, uint32_t n, uint32_t retry, bool head)
{
    PrepareStep(m_ReadBuffers, m_ReadStep);
    m_socket.async_read_some(std::span<const boost::asio::mutable_buffer>(m_ReadStep),
                             SocketStep(
                                 [self = shared_from_this(), msg, n, retry, head,
                                  gen = m_nCloseGen](const boost::system::error_code& error, size_t bytes) {
                                     self->handle_read(gen, msg, n, retry, head, error, bytes);
                                 },
                                 m_nReadMoved != 0));
}

void CAdminConnect::handle_read(uint32_t gen, const MsgPtr& msg, uint32_t n, uint32_t retry, bool head,
                                const boost::system::error_code& error, size_t bytes)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (gen != m_nCloseGen)
        return;  // a read of a link closed since: the buffers may serve a new one
    // Sums the bytes moved over all steps of this read, so the head or data handler sees the total
    // and not the last step.
    m_nReadMoved += static_cast<uint32_t>(bytes);
    // Keeps reading while steps move bytes, ConsumeBuffers reports space left and the socket is
    // open; a header arriving in two pieces takes two steps.
    if (!error && bytes > 0 && ConsumeBuffers(m_ReadBuffers, bytes) && m_socket.is_open())
    {
        ReadSome_(msg, n, retry, head);
        return;
    }
    if (head)
        OnReadHead_(msg, n, retry, error, m_nReadMoved);
    else
        OnReadData_(msg, n, retry, error, m_nReadMoved);
}

void CAdminConnect::OnReadHead_(const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                                size_t bytes)
{
    m_bReading = false;
    if (error)
    {
        // The resume offset adds this attempt's bytes to the start: a header read resumed at 10
        // that moved 20 more retries at 30.
        OnReadError_(msg, n + static_cast<uint32_t>(bytes), retry, error, true);
        return;
    }
    m_nRecvBytes += static_cast<uint32_t>(bytes);
    // A bad header leaves no way to find the next message boundary in the stream, so the link is
    // closed.
    if (!msg->CheckHead())
    {
        if (Close_())
            PostOnClose();
        return;
    }
    if (msg->GetDataLength() > 0)
    {
        if (!msg->CreateSectorList(m_pSectorPool) || !StartReadData(msg, 0, 0))
        {
            if (Close_())
                PostOnClose();
        }
        return;
    }
    // A header-only message counts as receive activity for the silence check.
    m_nLastRecvTime = GetMonotonicMs();
    // Command 0 is what OnTime sends as a heartbeat through SendCommand_.
    if (msg->GetCommand() == 0)
    {
        StartReadHead();  // a heartbeat has done its work by arriving
        return;
    }
    OnMessage_(msg);
}

void CAdminConnect::OnReadData_(const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                                size_t bytes)
{
    m_bReading = false;
    if (error)
    {
        OnReadError_(msg, n + static_cast<uint32_t>(bytes), retry, error, false);
        return;
    }
    m_nRecvBytes += static_cast<uint32_t>(bytes);
    // The receive stamp moves only when a whole message with its data has arrived.
    m_nLastRecvTime = GetMonotonicMs();
    OnMessage_(msg);
}

void CAdminConnect::OnMessage_(const MsgPtr& msg)
{
    if (handle_message(msg))
    {
        StartReadHead();
        return;
    }
    ORVANE_LOG(L"handle_message, process command error, command ID: " << msg->GetCommand() << EndpointText());
    if (Close_())
        PostOnClose();
}

void CAdminConnect::OnReadError_(const MsgPtr& msg, uint32_t n, uint32_t retry,
                                 const boost::system::error_code& error, bool head)
{
    // A read that ends because the socket was closed here has nothing more
    // to say: that close was logged already.
    if (!m_socket.is_open())
        return;
    // Allows at most kRetries retries per read: with kRetries 3, tries 1 to 3 are rescheduled and
    // the next failure closes the link.
    if (IsTransient(error) && retry + 1 <= kRetries)
    {
        m_RetryMsg = msg;
        m_nRetryAt = n;
        m_nRetryCount = retry + 1;
        m_bRetryHead = head;
        m_TimerMode = TimerMode::Retry;
        // The retry shares the one timer, so ticks pause until the read starts again.
        ArmTimer_(m_RetryDelay);
        return;
    }
    ORVANE_LOG((head ? L"CAdminConnect::handle_readhead error:" : L"CAdminConnect::handle_readData error:")
               << ErrorText(error) << EndpointText());
    if (Close_())
        PostOnClose();
}

bool CAdminConnect::RetryRead_()
{
    // Moving clears m_RetryMsg, so a later tick cannot restart the same read twice.
    MsgPtr msg = std::move(m_RetryMsg);
    m_TimerMode = TimerMode::Tick;
    if (!msg)
        return false;
    const bool started = m_bRetryHead ? StartReadHead_(msg, m_nRetryAt, m_nRetryCount)
                                      : StartReadData(msg, m_nRetryAt, m_nRetryCount);
    if (started)
        StartTimer();  // re-arms the tick itself
    else if (Close_())
        PostOnClose();
    return false;
}

// ---- closing ----------------------------------------------------------------

bool CAdminConnect::Close()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return Close_();
}

bool CAdminConnect::Close_()
{
    // False for a link already closed; callers post OnClose only on true.
    if (!m_socket.is_open())
        return false;
    ORVANE_LOG(L"Close a admin Connect" << EndpointText());
    CloseSocketSafe(m_socket);
    // Operations still queued for the closed socket end as no-ops, also
    // when the socket is opened again before they run.
    ++m_nCloseGen;
    // Queued sends are dropped, but m_listSended is not cleared.
    m_listSend.clear();
    m_nSending = 0;
    m_bReading = false;
    m_pSectorPool->Close();
    CloseTimer();
    return true;
}

void CAdminConnect::PostOnClose()
{
    // Posted so OnClose runs after m_mutex is released, not inside the current handler.
    boost::asio::post(m_ioContext, [self = shared_from_this()] { self->OnClose(); });
}

// ---- sending ----------------------------------------------------------------

bool CAdminConnect::SendMsg(const MsgPtr& msg)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendMsg_(msg);
}

bool CAdminConnect::SendMsg_(const MsgPtr& msg)
{
    if (!m_socket.is_open() || !msg)
        return false;
    // When idle with a queue, the message joins the queue to keep its order; when idle with no
    // queue, it is tried directly and queued only if refused. When busy it is queued.
    if (m_nSending == 0)
    {
        if (!m_listSend.empty())
        {
            m_listSend.push_back(msg);
            ContinueSendMsg_();
            // False when the queue went over its limit and the link was closed.
            return !QueueOverflow_();
        }
        if (ContinueSendOneMsg(msg, 0, 0))
            return true;
    }
    m_listSend.push_back(msg);
    return !QueueOverflow_();
}

bool CAdminConnect::QueueOverflow_()
{
    if (m_listSend.bytes() <= m_nSendQueueLimit)
        return false;
    LogSendQueueFull(L"CAdminConnect", m_listSend.bytes(), m_socket);
    if (Close_())
        PostOnClose();
    return true;
}

bool CAdminConnect::SendMsg_(const std::list<MsgPtr>& msgs)
{
    if (!m_socket.is_open())
        return false;
    for (const auto& msg : msgs)
        if (msg)
            m_listSend.push_back(msg);
    if (QueueOverflow_())
        return false;
    // A write is running; its handler drains the queue when it finishes.
    if (m_nSending)
        return true;
    return ContinueSendMsg_();
}

bool CAdminConnect::ContinueSendMsg()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return ContinueSendMsg_();
}

bool CAdminConnect::ContinueSendMsg_()
{
    while (!m_listSend.empty())
    {
        // Local messages do not set m_nSending, so several can be posted in a row. The first
        // network message sets it, and the next call refuses, ending the loop.
        if (!ContinueSendOneMsg(m_listSend.front(), 0, 0))
            break;
        m_listSend.pop_front();
    }
    return true;
}

bool CAdminConnect::ContinueSendOneMsg(const MsgPtr& msg, uint32_t n, uint32_t retry)
{
    if (m_nSending || !m_socket.is_open())
        return false;
    if (m_nSendLimit)
    {
        // Local messages cost nothing. Example: limit 1000, 900 sent, next data 200 gives 1100, so
        // it is held; with 0 sent it goes whatever its size.
        const uint64_t need = msg->m_bLocal ? m_nSendBytes : uint64_t(m_nSendBytes) + msg->GetDataLength();
        // The first message of a second always goes, however large: a
        // message above the budget must not hold the queue for good.
        if (need >= m_nSendLimit && m_nSendBytes != 0)
            return false;
    }
    if (msg->m_bLocal)
    {
        PostLocal_(msg);
        return true;
    }
    m_WriteBuffers.clear();
    // Buffers start at offset n, so a retried message resumes after the bytes already written.
    msg->GetSendBuffers(n, true, m_WriteBuffers);
    m_nWriteMoved = 0;
    WriteSome_(msg, n, retry);
    // Set after the write starts, which is sound because the handler needs m_mutex, held here.
    m_nSending = 1;
    return true;
}

void CAdminConnect::WriteSome_(const MsgPtr& msg, uint32_t n, uint32_t retry)
{
    PrepareStep(m_WriteBuffers, m_WriteStep);
    m_socket.async_write_some(std::span<const boost::asio::mutable_buffer>(m_WriteStep),
                              SocketStep(
                                  [self = shared_from_this(), msg, n, retry,
                                   gen = m_nCloseGen](const boost::system::error_code& error, size_t bytes) {
                                      self->handle_writePdu(gen, msg, n, retry, error, bytes);
                                  },
                                  m_nWriteMoved != 0));
}

void CAdminConnect::handle_writePdu(uint32_t gen, const MsgPtr& msg, uint32_t n, uint32_t retry,
                                    const boost::system::error_code& error, size_t step)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (gen != m_nCloseGen)
        return;  // the rest of an old message never goes out on a new link
    m_nWriteMoved += static_cast<uint32_t>(step);
    if (!error && step > 0 && ConsumeBuffers(m_WriteBuffers, step) && m_socket.is_open())
    {
        WriteSome_(msg, n, retry);
        return;
    }
    // The total bytes this write moved from offset n.
    const size_t bytes = m_nWriteMoved;
    if (m_nSending)
        --m_nSending;
    if (!error)
    {
        // Only finished writes count against the send budget.
        m_nSendBytes += static_cast<uint32_t>(bytes);
        ContinueSendMsg_();
        return;
    }
    if (!m_socket.is_open())
        return;  // closed here: logged already
    // Unlike reads, a write is retried at once with no delay. m_nSending was already lowered so it
    // can start; a refusal by the budget ends in a close.
    if (IsTransient(error) && retry < kRetries &&
        ContinueSendOneMsg(msg, n + static_cast<uint32_t>(bytes), retry + 1))
        return;
    ORVANE_LOG(L"CAdminConnect::handle_writePdu error:" << ErrorText(error) << EndpointText());
    if (Close_())
        PostOnClose();
}

void CAdminConnect::PostLocal_(const MsgPtr& msg)
{
    // Posted, so the reply keeps its place behind the requests queued before it.
    boost::asio::post(m_ioContext, [self = shared_from_this(), msg, gen = m_nCloseGen] {
        boost::mutex::scoped_lock lock(self->m_mutex);
        // Drops the message when its link was closed or replaced after posting.
        if (gen != self->m_nCloseGen || !self->m_socket.is_open())
            return;
        if (self->handle_message(msg))
            return;
        ORVANE_LOG(L"handle_message, process command error, command ID: " << msg->GetCommand()
                                                                         << self->EndpointText());
        if (self->Close_())
            self->PostOnClose();
    });
}

// ---- sent list --------------------------------------------------------------

bool CAdminConnect::SendMsg_Save(const MsgPtr& msg)
{
    // Saved even when the send failed, so a later resend still has it.
    const bool sent = SendMsg_(msg);
    m_listSended.push_back(msg);
    m_nSendedTime = GetMonotonicMs();
    return sent;
}

bool CAdminConnect::Send_SendedMsg_()
{
    if (m_listSended.empty())
        return false;
    bool sent = false;
    // Resends every saved message in order; the result is that of the last one only.
    for (const auto& msg : m_listSended)
        sent = SendMsg_(msg);
    m_nSendedTime = GetMonotonicMs();
    return sent;
}

bool CAdminConnect::ResendMsgOnTimeout_()
{
    // Resends only after kResendMs has passed since the last send or resend; Send_SendedMsg_
    // restamps the time, so the next resend waits again.
    if (m_listSended.empty() || ElapsedMs(m_nSendedTime, GetMonotonicMs()) <= kResendMs)
        return false;
    const bool sent = Send_SendedMsg_();
    ORVANE_LOG(L"resend download command message on time out!");
    return sent;
}

namespace
{
template <class Match>
bool EraseOldest(std::list<CAdminConnect::MsgPtr>& list, Match match)
{
    // Only the front is examined: a reply removes a request only if it is the oldest saved, and
    // otherwise nothing is removed.
    if (list.empty() || !match(*list.front()))
        return false;
    list.pop_front();
    return true;
}

template <class Match>
bool EraseFirst(std::list<CAdminConnect::MsgPtr>& list, Match match)
{
    // Searches the whole list and removes the first match only, so of two identical requests one
    // stays.
    for (auto it = list.begin(); it != list.end(); ++it)
    {
        if (match(**it))
        {
            list.erase(it);
            return true;
        }
    }
    return false;
}
}  // namespace

bool CAdminConnect::OnUploadDiskEndResponseCheckSended()
{
    return EraseOldest(m_listSended, [](const CAdminMsg& sent) { return sent.GetCommand() == 63; });
}

bool CAdminConnect::OnUploadImageEndResponseCheckSended()
{
    return EraseOldest(m_listSended, [](const CAdminMsg& sent) { return sent.GetCommand() == 76; });
}

bool CAdminConnect::OnCloseImageResponseCheckSended()
{
    return EraseOldest(m_listSended, [](const CAdminMsg& sent) { return sent.GetCommand() == 36; });
}

bool CAdminConnect::OnReadImageResponseCheckSended(const MsgPtr& reply)
{
    if (!reply)
        return false;
    return EraseOldest(m_listSended, [&](const CAdminMsg& sent) {
        // A local request matches only when the reply is that very object.
        if (sent.m_bLocal)
            return &sent == reply.get();
        return sent.GetParam2() == reply->GetDataLength() && sent.GetParam3() == reply->GetDataOffset();
    });
}

bool CAdminConnect::OnWriteImageResponseCheckSended(const MsgPtr& reply)
{
    // A reply whose first parameter is 0 never removes a saved request.
    if (!reply || reply->GetParam1() == 0)
        return false;
    return EraseOldest(m_listSended, [&](const CAdminMsg& sent) {
        return sent.GetCommand() == 35 && sent.GetDataLength() == reply->GetParam2() &&
               sent.GetDataOffset() == reply->GetParam3();
    });
}

bool CAdminConnect::OnWriteImageSha1ResponseCheckSended(const MsgPtr& reply)
{
    if (!reply || reply->GetParam1() == 0)
        return false;
    return EraseOldest(m_listSended, [&](const CAdminMsg& sent) {
        return sent.GetCommand() == 92 && sent.GetParam2() == reply->GetParam2() &&
               sent.GetParam3() == reply->GetParam3();
    });
}

bool CAdminConnect::OnWriteDiskResponseCheckSended(const MsgPtr& reply)
{
    if (!reply || reply->GetParam1() == 0)
        return false;
    return EraseFirst(m_listSended, [&](const CAdminMsg& sent) {
        return sent.GetCommand() == 59 && sent.GetDataLength() == reply->GetParam2() &&
               sent.GetDataOffset() == reply->GetParam3();
    });
}

bool CAdminConnect::OnWriteDiskSha1ResponseCheckSended(const MsgPtr& reply)
{
    if (!reply || reply->GetParam1() == 0)
        return false;
    return EraseFirst(m_listSended, [&](const CAdminMsg& sent) {
        return sent.GetCommand() == 61 && sent.GetParam2() == reply->GetParam2() &&
               sent.GetParam3() == reply->GetParam3();
    });
}

// ---- send commands ----------------------------------------------------------

bool CAdminConnect::SendCommand_(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4,
                                 const void* data, uint32_t length, bool compress)
{
    if (!m_socket.is_open())
        return false;
    // False when the message pool gives no object.
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    if (!msg)
        return false;
    msg->SetHead(command, p1, p2, p3, p4);
    // A message whose data cannot be set is discarded without being queued.
    if (!msg->SetData(m_pSectorPool, data, length, compress))
        return false;
    return SendMsg_(msg);
}

bool CAdminConnect::SendCommand(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4,
                                const void* data, uint32_t length, bool compress)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(command, p1, p2, p3, p4, data, length, compress);
}

bool CAdminConnect::SendCommand_(uint16_t command, const std::string& text, uint64_t p1, uint64_t p2,
                                 uint64_t p3, uint64_t p4)
{
    // Checked before the cast to uint32_t, so an oversized text is refused rather than cut short.
    if (text.size() > msg_head::kMaxSendLength)
        return false;
    return SendCommand_(command, p1, p2, p3, p4, text.data(), static_cast<uint32_t>(text.size()), true);
}

bool CAdminConnect::SendCommand_S(uint16_t command, std::string text, uint64_t p1, uint64_t p2, uint64_t p3,
                                  uint64_t p4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(command, text, p1, p2, p3, p4);
}

bool CAdminConnect::SendCommand_(uint16_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3,
                                 uint64_t p4)
{
    // The document is converted to UTF-8 and sent compressed through the text overload.
    return SendCommand_(command, ws2utf8(xml.GetDoc()), p1, p2, p3, p4);
}

bool CAdminConnect::SendCommand(uint16_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3,
                                uint64_t p4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(command, xml, p1, p2, p3, p4);
}

bool CAdminConnect::SendCommand_ptr(uint16_t command, std::shared_ptr<CMarkup> xml, uint64_t p1, uint64_t p2,
                                    uint64_t p3, uint64_t p4)
{
    // Checked before the lock is taken, so a null document costs no locking.
    if (!xml)
        return false;
    boost::mutex::scoped_lock lock(m_mutex);
    return SendCommand_(command, *xml, p1, p2, p3, p4);
}

bool CAdminConnect::SendCommand_Number(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    boost::mutex::scoped_lock lock(m_mutex);
    // Only the head with its four numbers is sent; there is no data.
    return SendCommand_(command, p1, p2, p3, p4, nullptr, 0, true);
}
