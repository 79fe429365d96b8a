// CAdminConnect: one TCP connection carrying CAdminMsg messages. It reads
// messages one after another and hands each to handle_message, keeps a send
// queue with at most one write in flight, holds to per-second byte budgets
// when they are set, ticks once a second (a heartbeat to the peer; 30 s
// without a complete message closes), retries reads and writes that fail
// with a transient error, and keeps the sent transfer messages that await a
// reply so that they can be sent again.
//
// Always owned by a shared pointer; every asynchronous operation holds one.
// Every call on the socket is made under m_mutex, the steps of a read or
// write included, so that a close from any thread is ordered with them.
// Names ending in an underscore expect m_mutex held. handle_message runs with
// it held, so handlers send with the underscore forms. OnClose is posted and
// runs without the lock, once for every close the connection decided itself;
// an owner's Close posts nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/message/LockedObjectPool.h"
#include "OrvaneDll/message/MsgQueue.h"

class CMarkup;
class CSector4KPool;
class CSectorConnectPool;

// What a queued message puts on the wire: a local one never reaches it.
inline uint64_t AdminMsgWireSize(const CAdminMsg& msg)
{
    return msg.m_bLocal ? msg_head::kSize : uint64_t(msg_head::kSize) + msg.GetPaddedLength();
}
using CMsgQueue = CMsgQueueOf<CAdminMsg, &AdminMsgWireSize>;

class CAdminConnect : public std::enable_shared_from_this<CAdminConnect>, private boost::noncopyable
{
public:
    using MsgPtr = std::shared_ptr<CAdminMsg>;
    using TimerPtr = std::shared_ptr<CDeadlineTimerSafe<CAdminConnect>>;

    // Silence after which the tick closes the connection.
    static constexpr uint32_t kSilenceMs = 30000;
    // Age after which ResendMsgOnTimeout_ queues the sent list again.
    static constexpr uint32_t kResendMs = 30000;
    // Reads retried at most this often in a row, writes likewise.
    static constexpr uint32_t kRetries = 10;

    CAdminConnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool);
    virtual ~CAdminConnect();

    virtual void handle_connect(const boost::system::error_code& error);
    // False (also when not overridden) closes the connection.
    virtual bool handle_message(const MsgPtr& msg);
    virtual void OnClose();
    // From the tick; false stops it.
    virtual bool OnSecondTime();

    // Flags, counters and m_nSendedTime cleared; m_nLastRecvTime = now.
    void init();
    // Opens and binds the socket when closed and starts a connect whose end
    // goes to handle_connect. False when the socket cannot be opened or bound.
    bool Connect(const boost::asio::ip::tcp::endpoint& endpoint);
    bool Connect_(const boost::asio::ip::tcp::endpoint& endpoint);
    // Under the lock: PrepareStart, then StartReadHead.
    bool StartRead();
    void PrepareStart();
    bool StartTimer();
    void CloseTimer();
    // A new message from the pool, its header read from byte 0.
    bool StartReadHead();

    // True when the connection was open.
    bool Close();
    bool Close_();

    bool SendMsg(const MsgPtr& msg);
    bool SendMsg_(const MsgPtr& msg);
    bool SendMsg_(const std::list<MsgPtr>& msgs);
    bool ContinueSendMsg();
    bool ContinueSendMsg_();

    // Sent list of transfer requests awaiting their replies.
    bool SendMsg_Save(const MsgPtr& msg);
    bool Send_SendedMsg_();
    bool ResendMsgOnTimeout_();
    bool OnUploadDiskEndResponseCheckSended();
    bool OnUploadImageEndResponseCheckSended();
    bool OnCloseImageResponseCheckSended();
    bool OnReadImageResponseCheckSended(const MsgPtr& reply);
    bool OnWriteImageResponseCheckSended(const MsgPtr& reply);
    bool OnWriteImageSha1ResponseCheckSended(const MsgPtr& reply);
    bool OnWriteDiskResponseCheckSended(const MsgPtr& reply);
    bool OnWriteDiskSha1ResponseCheckSended(const MsgPtr& reply);

    // False when no message could be had, the data was refused or the
    // socket is closed.
    bool SendCommand_(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4, const void* data,
                      uint32_t length, bool compress);
    bool SendCommand(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4, const void* data,
                     uint32_t length, bool compress);
    bool SendCommand_(uint16_t command, const std::string& text, uint64_t p1, uint64_t p2, uint64_t p3,
                      uint64_t p4);
    bool SendCommand_S(uint16_t command, std::string text, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand_(uint16_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand(uint16_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand_ptr(uint16_t command, std::shared_ptr<CMarkup> xml, uint64_t p1, uint64_t p2, uint64_t p3,
                         uint64_t p4);
    bool SendCommand_Number(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

    // "address:port" of the peer; "0.0.0.0:0" without one.
    std::string GetRemoteAddress();
    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    boost::asio::io_context& io_context() { return m_ioContext; }
    // Read without the lock by the sweep of the not-logged-in pool.
    uint32_t LastRecvTime() const { return m_nLastRecvTime.load(std::memory_order_relaxed); }

protected:
    // The tick, under the lock (through m_pTimer).
    bool OnTime();

    uint8_t m_nSending = 0;
    bool m_bReading = false;
    uint32_t m_nSendBytes = 0;
    uint32_t m_nRecvBytes = 0;
    uint32_t m_nSendLimit = 0;
    uint32_t m_nRecvLimit = 0;
    std::atomic<uint32_t> m_nLastRecvTime{0};
    uint32_t m_nSendedTime = 0;
    boost::asio::io_context& m_ioContext;
    boost::asio::ip::tcp::socket m_socket;
    boost::mutex m_mutex;
    TimerPtr m_pTimer;
    std::shared_ptr<CSectorConnectPool> m_pSectorPool;
    std::shared_ptr<CLockedObjectPool<CAdminMsg>> m_pMsgPool;
    CMsgQueue m_listSend;
    std::list<MsgPtr> m_listSended;
    // Logged-in state of the derived connection (0 none).
    int m_nLogin = 0;
    // Period of the tick and pause before a read retry; subclasses and tests may change them.
    boost::posix_time::time_duration m_TickInterval = boost::posix_time::seconds(1);
    boost::posix_time::time_duration m_RetryDelay = boost::posix_time::milliseconds(10);
    // Queued bytes above which the peer is taken as not reading and the link closes.
    uint64_t m_nSendQueueLimit = kSendQueueLimit;

private:
    enum class TimerMode : uint8_t
    {
        Tick,
        Retry,
    };

    bool StartReadHead_(const MsgPtr& msg, uint32_t n, uint32_t retry);
    bool StartReadData(const MsgPtr& msg, uint32_t n, uint32_t retry);
    // Reads and writes go one step (async_read_some, async_write_some) at a
    // time, every step started under the lock: a composed operation starts
    // its later steps from the completion path without it, where a close from
    // another thread races them on the socket's descriptor state.
    //
    // Reads m_ReadBuffers to their end (a header when `head`, else data);
    // the outcome goes to OnReadHead_ or OnReadData_ as a composed read gives it.
    void StartAsyncRead_(const MsgPtr& msg, uint32_t n, uint32_t retry, bool head);
    void ReadSome_(const MsgPtr& msg, uint32_t n, uint32_t retry, bool head);
    void handle_read(uint32_t gen, const MsgPtr& msg, uint32_t n, uint32_t retry, bool head,
                     const boost::system::error_code& error, size_t bytes);
    void OnReadHead_(const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                     size_t bytes);
    void OnReadData_(const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                     size_t bytes);
    // The end of a complete message: handle_message, then the next header.
    void OnMessage_(const MsgPtr& msg);
    void OnReadError_(const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                      bool head);
    // The one callback the timer ever holds: the tick or a pending read retry.
    bool OnTimer_();
    bool RetryRead_();
    // True (and the link closed, with a log entry) when the queue holds too much.
    bool QueueOverflow_();
    bool ContinueSendOneMsg(const MsgPtr& msg, uint32_t n, uint32_t retry);
    // Writes m_WriteBuffers to their end; handle_writePdu takes the outcome.
    void WriteSome_(const MsgPtr& msg, uint32_t n, uint32_t retry);
    void handle_writePdu(uint32_t gen, const MsgPtr& msg, uint32_t n, uint32_t retry, const boost::system::error_code& error,
                         size_t step);
    void PostLocal_(const MsgPtr& msg);
    void PostOnClose();
    // Installs OnTimer_ when the timer holds no callback, else re-arms it.
    void ArmTimer_(boost::posix_time::time_duration interval);
    // ", Remote IP:<remote>, local port:<local>"
    std::wstring EndpointText();

    TimerMode m_TimerMode = TimerMode::Tick;
    MsgPtr m_RetryMsg;
    uint32_t m_nRetryAt = 0;
    uint32_t m_nRetryCount = 0;
    bool m_bRetryHead = false;
    // Counts closes; every read, write and local message carries the count
    // it started under and does nothing once it is old.
    uint32_t m_nCloseGen = 0;
    // Set by CloseTimer; the tick finds it and stops.
    bool m_bTimerStopped = false;
    // Buffers of the read and of the write in flight, reused from message to
    // message; each step drops what it moved, and the bytes moved so far are counted.
    SectorBufferList m_ReadBuffers;
    SectorBufferList m_WriteBuffers;
    uint32_t m_nReadMoved = 0;
    uint32_t m_nWriteMoved = 0;
    // The part of them the step in flight moves.
    SectorBufferList m_ReadStep;
    SectorBufferList m_WriteStep;
};
