// CiSCSIConnect: one TCP connection of the iSCSI target. It reads one PDU
// after the other (header, then the padded data segment, straight into
// sector blocks at the data's disk position), hands each to its request
// handling, sends the answers through a queue with one write in flight,
// keeps the table of write tasks that still expect Data-Out, watches the
// initiator with a keep-alive timer, and closes itself on errors, idleness
// or logout, telling its computer session or the registry.
//
// Always owned by a shared pointer; every asynchronous operation holds one.
// Every call on the socket is made under the connection mutex, the steps
// of a read or write included, so that a close from any thread is ordered
// with them. Read completions hold the mutex for the whole handling of a
// PDU; the write completion and the timer take it too. Names ending in an
// underscore, SendPDU, ContinueSendPDU and the task-table operations expect
// it held. Lock order: this mutex, then the registry lock, then the session lock.
//
// The engine (reading, sending, tasks, timer, closing) is in
// iSCSIConnect.cpp, the handling of each PDU in iSCSIConnectRequest.cpp.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/container/flat_map.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"
#include "OrvaneDiskAPI/iscsi/iSCSITextParam.h"
#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/message/LockedObjectPool.h"
#include "OrvaneDll/message/MsgQueue.h"

class CiSCSIServer;
class CiSCSISession;
class CSectorConnectPool;
struct CMac;

// A write task that still expects Data-Out.
struct ITT_ENTRY_
{
    uint64_t m_nDiskOffset = 0;  // of the command's first byte
    uint32_t m_nR2TSN = 0;       // next R2TSN
    uint32_t m_nExpLength = 0;   // Expected Data Transfer Length
    // Where the current burst stands: its next DataSN and the next Buffer
    // Offset (every byte before it has come, the data being in order).
    uint32_t m_nDataSN = 0;
    uint32_t m_nReceived = 0;
    // The logical unit's part: the bytes it takes (the rest of the expected
    // length is residual), what the command's transfer length asks, a
    // failure (packed sense) answered when the data stops coming, and the
    // command's operation code (a VERIFY compares instead of writing), and
    // the LUN its Data-Out go to, whatever their own LUN field says.
    uint32_t m_nWanted = 0;
    uint64_t m_nTransfer = 0;
    uint32_t m_nSense = 0;
    uint8_t m_nOpcode = 0;
    uint16_t m_nLun = 0;
};

// The send queue of a connection. A short answer holds a whole block, so
// the queue is bounded by the blocks its PDUs hold, not by their wire bytes.
inline uint64_t PDUWireSize(const CiSCSIPDU& pdu)
{
    return CiSCSIPDU::kBHSSize + pdu.GetAlignDatalen();
}
inline uint64_t PDUHeldSize(const CiSCSIPDU& pdu)
{
    return CiSCSIPDU::kBHSSize + uint64_t(pdu.m_listSector.size()) * CSector4K::kBlockSize;
}
using CPDUQueue = CMsgQueueOf<CiSCSIPDU, &PDUWireSize, &PDUHeldSize>;

class CiSCSIConnect : public std::enable_shared_from_this<CiSCSIConnect>, private boost::noncopyable
{
public:
    using PDUPtr = std::shared_ptr<CiSCSIPDU>;
    using TimerPtr = std::shared_ptr<CDeadlineTimerSafe<CiSCSIConnect>>;

    static constexpr uint32_t kKeepAliveMs = 5000;
    static constexpr uint32_t kShutdownKeepAliveMs = 1000;
    // Silence of this many keep-alive intervals closes the connection of a
    // peer that answers NOP-In; one that never did (firmware) is left to the
    // TCP keep-alive below.
    static constexpr uint32_t kSilenceIntervals = 5;
    // TCP keep-alive of every connection: a machine switched off or cut off
    // goes offline within about 30 s, whether its last data is acknowledged
    // (probes from 10 s, 5 s apart) or not (the user time-out).
    static constexpr int kTcpKeepIdleSeconds = 10;
    static constexpr int kTcpKeepIntervalSeconds = 5;
    static constexpr int kTcpKeepCount = 4;
    static constexpr unsigned kTcpUserTimeoutMs = 30000;
    static constexpr uint32_t kRetries = 10;
    static constexpr uint32_t kRetryDelayMs = 10;
    // A connection that leaves its session keeps its slot at least this long.
    static constexpr uint32_t kMinRetainSeconds = 20;
    // Width of the command window.
    static constexpr uint32_t kCmdWindow = 99;
    // Reject reasons: a PDU out of place, a field the target cannot take,
    // no room for one more task.
    static constexpr uint8_t kRejectProtocolError = 0x04;
    static constexpr uint8_t kRejectInvalidField = 0x09;
    static constexpr uint8_t kRejectOutOfResources = 0x0a;
    // Write tasks waiting for Data-Out at once: well above the queue depth
    // of any initiator, and a table that stays small.
    static constexpr size_t kMaxOpenTasks = 1024;
    // Held by queued answers while a write is in flight, above which the
    // next header is not read until the queue has drained below it.
    static constexpr uint64_t kSendQueuePause = 8ull << 20;
    // Disk positions end where the 32-bit block numbers of 64 KiB blocks end.
    static constexpr uint64_t kDiskEnd = uint64_t(1) << 48;

    // The constructor the listener's pool runs: socket and timer on pool A.
    explicit CiSCSIConnect(CiSCSIServer& server);
    ~CiSCSIConnect();

    // ---- start and reading (engine)
    void Init();
    // Once per accepted socket, before StartRead: keys, names, keep-alive.
    void PrepareStart();
    bool StartRead();
    bool StartReadBHS(bool first);
    bool StartReadBHS(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry);
    bool StartReadData(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry);

    // ---- sending
    // False when the socket is closed (the PDU is dropped).
    bool SendPDU(const PDUPtr& pdu);
    bool ContinueSendPDU();
    bool ContinueSendOnePDU(const PDUPtr& pdu, uint32_t start, uint32_t retry);
    // A fresh PDU from the connection's pool; empty when none can be had.
    PDUPtr MakeNewPDU() { return m_pPDUPool->MakeNewObject(); }

    // ---- task table
    // Disk offset of the data of a PDU whose header has just arrived; makes
    // the task entry of a WRITE, or of a VERIFY that compares data, whose
    // data does not all come with it.
    uint64_t GetPDUDiskOffset(CiSCSIPDU& pdu);
    void InsertITT(uint32_t tag, uint64_t diskOffset, uint32_t expLength);
    uint64_t GetIttDiskoffset(uint32_t tag);
    // The next R2TSN, then advanced; an R2T opens a new burst.
    uint32_t GetIttR2tSN(uint32_t tag);
    uint32_t GetIttExpLength(uint32_t tag);
    void RemoveITT(uint32_t tag);
    bool HasITT(uint32_t tag) const { return m_ITTMap.count(tag) != 0; }
    // The task entry, null when none; valid until the next insert or removal.
    ITT_ENTRY_* FindITT(uint32_t tag) { return FindITT_(tag); }
    size_t ITTCount() const { return m_ITTMap.size(); }

    // ---- stage
    void SetStageFromCurrent(uint8_t csgBits);
    void SetStageFromNext(uint8_t nsg);

    // ---- timer and closing
    bool StartTimer(uint32_t intervalMs);
    bool OnTime();
    bool IsClientShutdown() const;
    bool OnClientShutdown();
    bool Close();
    bool Close_Delay();
    bool Close_();
    bool CloseFromSelf_(bool delayed);
    bool CloseFromSelfTimeout();
    bool OnCloseFromSelf();

    // ---- request handling
    // 1 go on reading, 2 the last answer (Logout Response or Reject) is queued, 0 failure.
    int HandlePDU(const PDUPtr& pdu, bool first);
    int ProcessLoginRequest(const PDUPtr& pdu, bool first);
    int ProcessTextRequest(const PDUPtr& pdu);
    int ProcessLogoutRequest(const PDUPtr& pdu);
    int ProcessTaskManagementFunRequest(const PDUPtr& pdu);
    int ProcessNoopOutRequest(const PDUPtr& pdu);
    int ProcessSCSI(const PDUPtr& pdu);
    bool MakeNoopInRequest();
    // InitiatorName up to its last ':'.
    std::wstring GetInitiator() const;
    // Host name parsed from InitiatorName (or InitiatorAlias when that is empty).
    std::wstring GetHostName(CMac* mac, uint32_t* firstIP, uint32_t* secondIP) const;

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    uint32_t LastActive() const { return m_nLastActive.load(std::memory_order_relaxed); }

    // ---- state
    bool m_bSending = false;
    bool m_bReading = false;
    uint8_t m_nStage = PARAM_STAGE_SECURITY;
    uint8_t m_bReportLunsPending = 1;
    uint16_t m_nCID = 0;
    uint32_t m_nIndex = 0;  // slot in the session's connection list
    uint32_t m_nStatSN = 0;
    uint32_t m_nExpCmdSN = 0;
    uint32_t m_nMaxCmdSN = 0;
    std::atomic<uint32_t> m_nLastActive{0};
    // The peer has answered a NOP-In of ours.
    bool m_bAnswersNopIn = false;
    // The TCP keep-alive and user time-out are set on the socket; without
    // them a silent peer is closed by the idle close, answered NOP-In or not.
    bool m_bTcpWatched = false;
    // Sets a socket option as setsockopt does (tests make one fail).
    using SocketOptionSetter = int (*)(int fd, int level, int name, const void* value, socklen_t size);
    SocketOptionSetter m_fnSetSocketOption = ::setsockopt;
    // Closed by a fault of its own and waiting out its retention in its
    // session's slot; read by the registry without the connection's lock.
    std::atomic<bool> m_bDropped{false};
    CiSCSIServer& m_Server;
    t_paramtype m_Params[kConfigParamCount];
    boost::asio::ip::tcp::socket m_socket;
    boost::mutex m_Mutex;
    TimerPtr m_pTimer;
    std::weak_ptr<CiSCSISession> m_pSession;
    std::shared_ptr<CSectorConnectPool> m_pSectorPool;
    std::shared_ptr<CLockedObjectPool<CiSCSIPDU>> m_pPDUPool;
    CPDUQueue m_listSend;
    boost::container::flat_map<uint32_t, ITT_ENTRY_> m_ITTMap;
    // Pause before a read retry; tests that close many links may shorten it.
    uint32_t m_nRetryDelayMs = kRetryDelayMs;
    // Bounds of the send queue's held memory; tests may lower them.
    uint64_t m_nSendQueuePause = kSendQueuePause;
    uint64_t m_nSendQueueLimit = kSendQueueLimit;
    // Reading waits for the send queue to drain.
    bool m_bReadPaused = false;

private:
    enum class TimerMode : uint8_t
    {
        Tick,
        Retry,
        DelayClose,
    };

    // Reads and writes go one step (async_read_some, async_write_some) at a
    // time, every step started under the mutex: a composed operation starts
    // its later steps from the completion path without it, where a close from
    // another thread races them on the socket's descriptor state.
    //
    // Reads m_ReadBuffers to their end (a header when `head`, else data);
    // the outcome goes to OnReadBHS_ or OnReadData_ as a composed read gives it.
    void StartAsyncRead_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head);
    void ReadSome_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head);
    void handle_read(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head,
                     const boost::system::error_code& error, size_t bytes);
    void OnReadBHS_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry,
                    const boost::system::error_code& error, size_t bytes);
    void OnReadData_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry,
                     const boost::system::error_code& error, size_t bytes);
    // Writes m_WriteBuffers to their end; handle_writePdu takes the outcome.
    void WriteSome_(const PDUPtr& pdu, uint32_t start, uint32_t retry);
    void handle_writePdu(const PDUPtr& pdu, uint32_t start, uint32_t retry, const boost::system::error_code& error,
                         size_t step);
    // A whole PDU is in: handled (or dropped), then the next header.
    void OnPDU_(const PDUPtr& pdu, bool first);
    // The start of both read completions: true when the read brought its bytes.
    bool ReadSucceeded_(const PDUPtr& pdu, uint32_t start, size_t bytes, bool first, uint32_t retry,
                        const boost::system::error_code& error, bool head);
    // Retries a read that ended early, or gives the connection up.
    void OnReadError_(const PDUPtr& pdu, uint32_t start, size_t bytes, bool first, uint32_t retry,
                      const boost::system::error_code& error, bool head);
    // A non-immediate command inside the window moves it; false (to be
    // dropped) outside it.
    bool TakeCmdSN_(const CiSCSIPDU& pdu);
    // False when a Data-Out does not continue its task's burst.
    bool CheckDataOut_(const CiSCSIPDU& pdu);
    // The Reject reason of a SCSI command header the connection cannot
    // take (immediate data past its bounds, data past the disk positions,
    // one task too many), 0 when it is taken.
    uint8_t CheckCommand_(const CiSCSIPDU& pdu);
    // The queue is full: logged and closed. True when it was.
    bool SendQueueOverflow_();
    // Reject of the PDU's header; the connection closes once it is sent.
    bool SendReject_(const CiSCSIPDU& pdu, uint8_t reason);
    // A header the connection cannot take: logged, then closed.
    void RefuseHeader_(const wchar_t* what, const CiSCSIPDU& pdu);
    // Fills StatSN (then advanced), ExpCmdSN and MaxCmdSN of a response.
    void SetStatus_(CiSCSIPDU& response);
    ITT_ENTRY_* FindITT_(uint32_t tag);
    // The one callback the timer ever holds; dispatches on m_TimerMode.
    bool OnTimer_();
    bool RetryRead_();
    void ArmTimer_(TimerMode mode, uint32_t intervalMs);
    void StopTimer_();
    // The read and write paths' close: delayed unless the client announced its shutdown.
    bool CloseSelf_();
    void PostJob_(std::function<void()> job);
    bool HadSession_() const;
    // ", Remote IP:<remote>, local port:<local>"
    std::wstring EndpointText_();

    TimerMode m_TimerMode = TimerMode::Tick;
    bool m_bTimerStopped = false;
    uint32_t m_nKeepAliveMs = kKeepAliveMs;
    // When the connection started: a login has a bounded time to end.
    uint32_t m_nStartedAt = 0;
    // The read a retry resumes.
    PDUPtr m_RetryPDU;
    uint32_t m_nRetryAt = 0;
    uint32_t m_nRetryCount = 0;
    bool m_bRetryFirst = false;
    bool m_bRetryHead = false;
    // The PDU being read lies outside the command window: dropped once read.
    bool m_bOutOfWindow = false;
    // The last task looked up (pointers into the map die with every insert or erase).
    uint32_t m_nCachedTag = 0;
    ITT_ENTRY_* m_pCachedITT = nullptr;
    // Buffers of the read and of the write in flight, reused PDU to PDU;
    // each step drops what it moved, and the bytes moved so far are counted.
    SectorBufferList m_ReadBuffers;
    SectorBufferList m_WriteBuffers;
    uint32_t m_nReadMoved = 0;
    uint32_t m_nWriteMoved = 0;
    // The part of them the step in flight moves.
    SectorBufferList m_ReadStep;
    SectorBufferList m_WriteStep;
};

// What the registry's pool of connections not yet logged in needs of one.
template <>
struct CUnloginTraits<CiSCSIConnect>
{
    static bool Start(CiSCSIConnect& connect)
    {
        connect.PrepareStart();
        return connect.StartRead();
    }
    static void Close(CiSCSIConnect& connect) { connect.Close(); }
    static uint32_t LastActive(const CiSCSIConnect& connect) { return connect.LastActive(); }
    static boost::asio::ip::tcp::socket& Socket(CiSCSIConnect& connect) { return connect.socket(); }
};
