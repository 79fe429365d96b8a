// The connection engine: start, the read loop with its retries, the send
// queue, the task table, the keep-alive timer and the close paths.
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"

using namespace iscsi_bhs;

namespace
{
// End of stream, or an operation cancelled while the socket stays open.
bool IsRetryable(const boost::system::error_code& error)
{
    return error.value() == 125 || error.value() == 2;
}

std::wstring ErrorText(const boost::system::error_code& error)
{
    return utf82ws(error.message());
}

boost::posix_time::time_duration Ms(uint32_t ms)
{
    return boost::posix_time::milliseconds(ms);
}

constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kVerify16 = 0x8F;
constexpr uint8_t kByteCheck = 0x06;  // CDB byte 1: VERIFY sends data to compare
constexpr uint64_t kSector = 512;
// Bytes a read or write step moves at most: a 1 MiB READ at queue depth 1
// went out at a fifth of the rate in 64 KiB steps, each a trip through the
// reactor and the mutex.
constexpr size_t kStepBytes = 1 << 20;
}  // namespace

// ---- construction and start -------------------------------------------------

CiSCSIConnect::CiSCSIConnect(CiSCSIServer& server)
    : m_Server(server),
      m_socket(server.NextConnectionService()),
      // The timer may run on another service of the pool: the mutex orders both.
      m_pTimer(std::make_shared<CDeadlineTimerSafe<CiSCSIConnect>>(server.NextConnectionService(), m_Mutex)),
      m_pSectorPool(std::make_shared<CSectorConnectPool>(server.GetSectorPool())),
      m_pPDUPool(std::make_shared<CLockedObjectPool<CiSCSIPDU>>())
{
    Init();
}

CiSCSIConnect::~CiSCSIConnect()
{
    m_pSession.reset();
    m_listSend.clear();
    m_ITTMap.clear();
    m_RetryPDU.reset();
    // A pending wait may outlive us; it must find no callback.
    m_pTimer->m_Callback = nullptr;
    m_pTimer->m_Timer.cancel();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void CiSCSIConnect::Init()
{
    m_bSending = false;
    m_bReading = false;
    m_nStage = PARAM_STAGE_SECURITY;
    m_bReportLunsPending = 1;
    m_nCID = 0;
    m_nIndex = 0;
    m_nStatSN = 0;
    m_nExpCmdSN = 0;
    m_nMaxCmdSN = 0;
    m_pCachedITT = nullptr;
    m_nCachedTag = 0;
    m_bOutOfWindow = false;
    m_bReadPaused = false;
    m_bAnswersNopIn = false;
    m_bDropped = false;
    m_nLastActive = GetMonotonicMs();
    m_nStartedAt = m_nLastActive;
}

void CiSCSIConnect::PrepareStart()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    Init();
    SetConfigDefault(m_Params, kConfigParamCount);
    m_Params[PARAM_TargetName].text = m_Server.GetOptionUtf8(OPT_iSCSIName);
    m_Params[PARAM_TargetAddress].text = FormatEndpoint(GetSocketEndpoint(m_socket, true)) + "," +
                                         std::to_string(m_Params[PARAM_TargetPortalGroupTag].value);
    const int fd = m_socket.native_handle();
    const int on = 1, idle = kTcpKeepIdleSeconds, interval = kTcpKeepIntervalSeconds, count = kTcpKeepCount;
    const unsigned userTimeout = kTcpUserTimeoutMs;
    // Without the keep-alive or the user time-out a machine cut off would
    // never be found: that connection keeps the idle close instead.
    m_bTcpWatched = true;
    auto set = [&](int level, int name, const void* value, socklen_t size, const wchar_t* what, bool needed) {
        if (m_fnSetSocketOption(fd, level, name, value, size) == 0)
            return;
        const int error = errno;
        ORVANE_LOG(L"ERROR!!! iSCSI socket option " << what << L" not set, errno:" << error
                                                    << (needed ? L", idle close kept" : L"") << EndpointText_());
        if (needed)
            m_bTcpWatched = false;
    };
    set(SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on), L"SO_KEEPALIVE", true);
    set(IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle), L"TCP_KEEPIDLE", false);
    set(IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval), L"TCP_KEEPINTVL", false);
    set(IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count), L"TCP_KEEPCNT", false);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof(userTimeout), L"TCP_USER_TIMEOUT", true);
    m_nLastActive = GetMonotonicMs();
    StartTimer(kKeepAliveMs);
}

bool CiSCSIConnect::StartRead()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return StartReadBHS(true);
}

std::wstring CiSCSIConnect::EndpointText_()
{
    return L", Remote IP:" + FormatEndpointW(GetSocketEndpoint(m_socket, false)) + L", local port:" +
           FormatEndpointW(GetSocketEndpoint(m_socket, true));
}

// ---- reading ----------------------------------------------------------------

void CiSCSIConnect::StartAsyncRead_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head)
{
    m_bReading = true;
    m_nReadMoved = 0;
    // A retried read looks first: the socket may have reached its end already.
    boost::system::error_code failed;
    if (retry > 0 && PeekSocketFailed(m_socket, failed))
        boost::asio::post(m_socket.get_executor(), [self = shared_from_this(), pdu, start, first, retry, head, failed] {
            self->handle_read(pdu, start, first, retry, head, failed, 0);
        });
    else
        ReadSome_(pdu, start, first, retry, head);
}

void CiSCSIConnect::ReadSome_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head)
{
    PrepareStep(m_ReadBuffers, m_ReadStep, kStepBytes);
    m_socket.async_read_some(std::span<const boost::asio::mutable_buffer>(m_ReadStep),
                             SocketStep(
                                 [self = shared_from_this(), pdu, start, first, retry,
                                  head](const boost::system::error_code& error, size_t bytes) {
                                     self->handle_read(pdu, start, first, retry, head, error, bytes);
                                 },
                                 m_nReadMoved != 0));
}

void CiSCSIConnect::handle_read(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry, bool head,
                                const boost::system::error_code& error, size_t bytes)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    m_nReadMoved += static_cast<uint32_t>(bytes);
    if (!error && bytes > 0 && ConsumeBuffers(m_ReadBuffers, bytes) && m_socket.is_open())
    {
        ReadSome_(pdu, start, first, retry, head);
        return;
    }
    if (head)
        OnReadBHS_(pdu, start, first, retry, error, m_nReadMoved);
    else
        OnReadData_(pdu, start, first, retry, error, m_nReadMoved);
}

bool CiSCSIConnect::StartReadBHS(bool first)
{
    // Checked before a PDU is taken, so that a refused start costs nothing.
    if (m_bReading || !m_socket.is_open())
        return false;
    PDUPtr pdu = MakeNewPDU();
    if (!pdu)
        return false;
    return StartReadBHS(pdu, 0, first, 0);
}

bool CiSCSIConnect::StartReadBHS(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry)
{
    if (m_bReading || start >= kSize || !m_socket.is_open())
        return false;
    m_ReadBuffers.clear();
    if (start == 0)
        m_ReadBuffers.push_back(pdu->m_BHSBuffer);
    else
        pdu->GetBHSBuffer(start, m_ReadBuffers);
    StartAsyncRead_(pdu, start, first, retry, true);
    return true;
}

bool CiSCSIConnect::StartReadData(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry)
{
    if (!m_socket.is_open())
        return false;
    const uint32_t padded = pdu->GetAlignDatalen();
    if (m_bReading || start >= padded)
    {
        ORVANE_LOG(L"ERROR!!! StartReadData error, dwStartOffset:"
                   << start << L", GetAlignDatalen:" << padded << L", bFirst:" << first << L", dwRetry:" << retry
                   << L",Remote IP:" << FormatEndpointW(GetSocketEndpoint(m_socket, false))
                   << L", local port:" << FormatEndpointW(GetSocketEndpoint(m_socket, true)));
        return false;
    }
    m_ReadBuffers.clear();
    if (!pdu->GetDataBuffers(start, false, m_ReadBuffers))
        return false;  // a block without a buffer: nowhere to put the bytes
    StartAsyncRead_(pdu, start, first, retry, false);
    return true;
}

void CiSCSIConnect::OnReadBHS_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry,
                               const boost::system::error_code& error, size_t bytes)
{
    if (!ReadSucceeded_(pdu, start, bytes, first, retry, error, true))
        return;
    const uint8_t* bhs = pdu->Header();
    if (GetBHSByte(bhs, PDU_TOTAL_AHS_LENGTH) != 0)
    {
        RefuseHeader_(L"handle_readBHS cannot process AHS", *pdu);
        return;
    }
    const uint32_t length = pdu->GetDataLength();
    // Refused before a block is taken: a lying length must not drain the shared pool.
    if (length > kMaxRecvDataSegment)
    {
        RefuseHeader_(L"handle_readBHS data segment too long", *pdu);
        return;
    }
    uint8_t reason = 0;
    if (pdu->GetOpcode() == kDataOut && !CheckDataOut_(*pdu))
        reason = kRejectInvalidField;
    else if (pdu->GetOpcode() == kScsiCommand)
        reason = CheckCommand_(*pdu);
    if (reason != 0)
    {
        if (!SendReject_(*pdu, reason))
            CloseSelf_();
        return;  // nothing more is read: the connection closes once the Reject is out
    }
    m_bOutOfWindow = !TakeCmdSN_(*pdu);
    if (m_bOutOfWindow && m_nStage != PARAM_STAGE_FULL_FEATURE)
    {
        // Before login only a login may come: kept until a time-out, a
        // peer could hold the pending-login entry of its address.
        RefuseHeader_(L"command before login", *pdu);
        return;
    }
    const uint64_t offset = m_bOutOfWindow ? 0 : GetPDUDiskOffset(*pdu);
    if (length > 0)
    {
        if (!pdu->CreateDataBuffer(length, m_pSectorPool, offset) || !StartReadData(pdu, 0, first, 0))
            CloseSelf_();
        return;
    }
    OnPDU_(pdu, first);
}

void CiSCSIConnect::OnReadData_(const PDUPtr& pdu, uint32_t start, bool first, uint32_t retry,
                                const boost::system::error_code& error, size_t bytes)
{
    if (ReadSucceeded_(pdu, start, bytes, first, retry, error, false))
        OnPDU_(pdu, first);
}

bool CiSCSIConnect::ReadSucceeded_(const PDUPtr& pdu, uint32_t start, size_t bytes, bool first, uint32_t retry,
                                   const boost::system::error_code& error, bool head)
{
    m_bReading = false;
    // A read that ends because the socket was closed here has nothing more
    // to say: that close was logged already.
    if (!m_socket.is_open())
        return false;
    if (error)
    {
        OnReadError_(pdu, start, bytes, first, retry, error, head);
        return false;
    }
    return true;
}

void CiSCSIConnect::OnPDU_(const PDUPtr& pdu, bool first)
{
    int result = 1;
    if (m_bOutOfWindow)
    {
        // Unanswered, as if it had not come; it still shows the initiator alive.
        m_bOutOfWindow = false;
        m_nLastActive = GetMonotonicMs();
    }
    else
    {
        result = HandlePDU(pdu, first);
    }
    if (result == 1)
    {
        // A peer that sends without reading would have its answers pile up:
        // the next header waits until the queue has drained.
        if (m_bSending && m_listSend.held() > m_nSendQueuePause)
            m_bReadPaused = true;
        else if (!StartReadBHS(false))
            CloseSelf_();
    }
    else if (result != 2)
    {
        CloseSelf_();
    }
}

void CiSCSIConnect::OnReadError_(const PDUPtr& pdu, uint32_t start, size_t bytes, bool first, uint32_t retry,
                                 const boost::system::error_code& error, bool head)
{
    if (IsRetryable(error) && retry < kRetries && m_pTimer)
    {
        m_RetryPDU = pdu;
        m_nRetryAt = start + static_cast<uint32_t>(bytes);
        m_bRetryFirst = first;
        m_nRetryCount = retry + 1;
        m_bRetryHead = head;
        ArmTimer_(TimerMode::Retry, m_nRetryDelayMs);
        return;
    }
    ORVANE_LOG(L"ERROR!!! " << (head ? L"handle_readBHS error:" : L"handle_readData error:") << ErrorText(error)
                            << L",  dwStartOffset:" << start << L", bytes_transferred:" << bytes
                            << (head ? L", Retry :" : L", Retry:") << retry << EndpointText_());
    CloseSelf_();
}

bool CiSCSIConnect::RetryRead_()
{
    PDUPtr pdu = std::move(m_RetryPDU);
    m_TimerMode = TimerMode::Tick;
    m_pTimer->m_Interval = Ms(m_nKeepAliveMs);
    if (!pdu)
        return true;
    const bool started = m_bRetryHead ? StartReadBHS(pdu, m_nRetryAt, m_bRetryFirst, m_nRetryCount)
                                      : StartReadData(pdu, m_nRetryAt, m_bRetryFirst, m_nRetryCount);
    if (started)
        return true;  // the keep-alive ticks again
    CloseSelf_();
    return false;
}

void CiSCSIConnect::RefuseHeader_(const wchar_t* what, const CiSCSIPDU& pdu)
{
    ORVANE_LOG(L"ERROR!!! " << what << L", Opcode:" << unsigned(pdu.GetOpcode()) << L", DataSegmentLength:"
                            << pdu.GetDataLength() << EndpointText_());
    CloseSelf_();
}

bool CiSCSIConnect::TakeCmdSN_(const CiSCSIPDU& pdu)
{
    switch (pdu.GetOpcode())
    {
    case kNopOut:
    case kScsiCommand:
    case kTaskRequest:
    case kTextRequest:
    case kLogoutRequest:
        break;
    default:
        return true;  // no command: a login, data, or an opcode that closes anyway
    }
    if (pdu.IsImmediate())
        return true;
    const uint32_t cmdSN = GetBHSDWord(pdu.Header(), PDU_CMDSN);
    // Serial number arithmetic: the window [ExpCmdSN, MaxCmdSN] may wrap.
    if (static_cast<int32_t>(cmdSN - m_nExpCmdSN) < 0 || static_cast<int32_t>(m_nMaxCmdSN - cmdSN) < 0)
    {
        ORVANE_LOG(L"ERROR!!! CmdSN outside the command window, dropped, CmdSN:"
                   << cmdSN << L", ExpCmdSN:" << m_nExpCmdSN << L", MaxCmdSN:" << m_nMaxCmdSN << L", Opcode:"
                   << unsigned(pdu.GetOpcode()) << EndpointText_());
        return false;
    }
    m_nExpCmdSN = cmdSN + 1;
    m_nMaxCmdSN = m_nExpCmdSN + kCmdWindow;
    return true;
}

bool CiSCSIConnect::CheckDataOut_(const CiSCSIPDU& pdu)
{
    const uint8_t* bhs = pdu.Header();
    const uint32_t tag = pdu.GetTaskTag();
    const uint32_t dataSN = GetBHSDWord(bhs, PDU_DATASN);
    const uint32_t offset = GetBHSDWord(bhs, PDU_BUFFER_OFFSET);
    const uint32_t length = pdu.GetDataLength();
    ITT_ENTRY_* task = FindITT_(tag);
    const wchar_t* why = nullptr;
    if (!task)
        why = L"no task";
    else if (dataSN != task->m_nDataSN)
        why = L"DataSN out of order";
    else if (offset != task->m_nReceived)
        why = L"Buffer Offset out of order";
    else if (uint64_t(offset) + length > task->m_nExpLength)
        why = L"data past the expected length";
    if (why)
    {
        ORVANE_LOG(L"ERROR!!! Data-Out refused, " << why << L", ITT:" << tag << L", DataSN:" << dataSN
                                                  << L", Buffer Offset:" << offset << L", DataSegmentLength:"
                                                  << length << EndpointText_());
        return false;
    }
    ++task->m_nDataSN;
    task->m_nReceived += length;
    return true;
}

uint8_t CiSCSIConnect::CheckCommand_(const CiSCSIPDU& pdu)
{
    const uint8_t* bhs = pdu.Header();
    const uint8_t* cdb = bhs + kCdb;
    const uint32_t length = pdu.GetDataLength();
    const uint32_t expected = GetBHSDWord(bhs, PDU_EXP_DATA_LENGTH);
    const wchar_t* why = nullptr;
    uint8_t reason = kRejectInvalidField;
    // A range past the disk is the unit's to answer (CHECK CONDITION, the
    // connection stays): an initiator that reconnects after a Reject would
    // send the same command again and again. Its data is placed at offset 0
    // (GetPDUDiskOffset) and never stored.
    if (length > expected || length > m_Params[PARAM_FirstBurstLength].value)
        why = L"immediate data past its bounds";
    const bool takesData = cdb[0] == kWrite10 || cdb[0] == kWrite16 ||
                           ((cdb[0] == kVerify10 || cdb[0] == kVerify16) && (cdb[1] & kByteCheck) != 0);
    if (!why && takesData && length != expected && m_ITTMap.size() >= kMaxOpenTasks &&
        !HasITT(pdu.GetTaskTag()))
    {
        why = L"too many open tasks";
        reason = kRejectOutOfResources;
    }
    if (!why)
        return 0;
    ORVANE_LOG(L"ERROR!!! SCSI command refused, " << why << L", ITT:" << pdu.GetTaskTag() << L", CDBopcode:"
                                                  << unsigned(cdb[0]) << L", Expected Data Transfer Length:"
                                                  << expected << L", DataSegmentLength:" << length
                                                  << EndpointText_());
    return reason;
}

bool CiSCSIConnect::SendReject_(const CiSCSIPDU& pdu, uint8_t reason)
{
    PDUPtr reject = MakeNewPDU();
    if (!reject)
        return false;
    uint8_t* r = reject->Header();
    r[0] = kReject;
    r[1] = kFinal;
    SetBHSByte(r, PDU_REJECT_REASON, reason);
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, kReservedTag);
    // The data segment is the rejected header.
    if (!reject->CreateDataBuffer(kSize, m_pSectorPool, 0))
        return false;
    auto [data, size] = reject->GetDataBuffer(false);
    if (!data || size < kSize)
        return false;
    std::copy(pdu.Header(), pdu.Header() + kSize, data);
    SetStatus_(*reject);
    return SendPDU(reject);
}

void CiSCSIConnect::SetStatus_(CiSCSIPDU& response)
{
    uint8_t* r = response.Header();
    SetBHSDWord(r, PDU_STATSN, m_nStatSN++);
    SetBHSDWord(r, PDU_EXPCMDSN, m_nExpCmdSN);
    SetBHSDWord(r, PDU_MAXCMDSN, m_nMaxCmdSN);
}

// ---- sending ----------------------------------------------------------------

bool CiSCSIConnect::SendPDU(const PDUPtr& pdu)
{
    if (!m_socket.is_open() || !pdu)
        return false;
    if (m_bSending)
    {
        m_listSend.push_back(pdu);
        return !SendQueueOverflow_();
    }
    if (m_listSend.empty())
        return ContinueSendOnePDU(pdu, 0, 0);
    m_listSend.push_back(pdu);
    return ContinueSendPDU();
}

bool CiSCSIConnect::SendQueueOverflow_()
{
    if (m_listSend.held() <= m_nSendQueueLimit)
        return false;
    LogSendQueueFull(L"CiSCSIConnect", m_listSend.held(), m_socket);
    CloseSelf_();
    return true;
}

bool CiSCSIConnect::ContinueSendPDU()
{
    if (m_listSend.empty())
        return true;
    if (!ContinueSendOnePDU(m_listSend.front(), 0, 0))
        return false;
    m_listSend.pop_front();
    return true;
}

bool CiSCSIConnect::ContinueSendOnePDU(const PDUPtr& pdu, uint32_t start, uint32_t retry)
{
    if (m_bSending || !m_socket.is_open() || start >= kSize + pdu->GetAlignDatalen())
        return false;
    m_WriteBuffers.clear();
    if (!pdu->GetSendBuffers(start, true, m_WriteBuffers))
        return false;
    m_nWriteMoved = 0;
    WriteSome_(pdu, start, retry);
    m_bSending = true;
    return true;
}

void CiSCSIConnect::WriteSome_(const PDUPtr& pdu, uint32_t start, uint32_t retry)
{
    PrepareStep(m_WriteBuffers, m_WriteStep, kStepBytes);
    m_socket.async_write_some(std::span<const boost::asio::mutable_buffer>(m_WriteStep),
                              SocketStep(
                                  [self = shared_from_this(), pdu, start,
                                   retry](const boost::system::error_code& error, size_t bytes) {
                                      self->handle_writePdu(pdu, start, retry, error, bytes);
                                  },
                                  m_nWriteMoved != 0));
}

void CiSCSIConnect::handle_writePdu(const PDUPtr& pdu, uint32_t start, uint32_t retry,
                                    const boost::system::error_code& error, size_t step)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    m_nWriteMoved += static_cast<uint32_t>(step);
    if (!error && step > 0 && ConsumeBuffers(m_WriteBuffers, step) && m_socket.is_open())
    {
        WriteSome_(pdu, start, retry);
        return;
    }
    const size_t bytes = m_nWriteMoved;
    m_bSending = false;
    if (!m_socket.is_open())
        return;  // closed here: logged already
    if (!error)
    {
        // A Logout Response or a Reject is the last word of the connection.
        const uint8_t opcode = pdu->GetOpcode();
        if (opcode == kLogoutResponse || opcode == kReject)
            CloseSelf_();
        else if (!ContinueSendPDU())
            CloseSelf_();
        else if (m_bReadPaused && m_listSend.held() <= m_nSendQueuePause)
        {
            m_bReadPaused = false;
            if (!StartReadBHS(false))
                CloseSelf_();
        }
        return;
    }
    if (error.value() == 125 && retry < kRetries)
    {
        const uint32_t at = start + static_cast<uint32_t>(bytes);
        if (ContinueSendOnePDU(pdu, at, retry + 1))
        {
            ORVANE_LOG(L"ERROR!!! handle_writePdu error:" << ErrorText(error) << L", Resend on offset:" << at
                                                          << L", Retry :" << retry << L",Remote IP:"
                                                          << FormatEndpointW(GetSocketEndpoint(m_socket, false))
                                                          << L", local port:"
                                                          << FormatEndpointW(GetSocketEndpoint(m_socket, true)));
        }
        else
        {
            CloseSelf_();
        }
        return;
    }
    ORVANE_LOG(L"ERROR!!! handle_writePdu close error:" << ErrorText(error) << L",  dwStartOffset:" << start
                                                        << L", bytes_transferred:" << bytes << L", Retry:" << retry
                                                        << EndpointText_());
    CloseSelf_();
}

// ---- task table -------------------------------------------------------------

uint64_t CiSCSIConnect::GetPDUDiskOffset(CiSCSIPDU& pdu)
{
    const uint8_t* bhs = pdu.Header();
    switch (pdu.GetOpcode())
    {
    case kScsiCommand:
    {
        const uint8_t* cdb = bhs + kCdb;
        uint64_t offset = 0;
        const bool compares = (cdb[1] & kByteCheck) != 0;
        uint64_t lba = 0;
        if (cdb[0] == kWrite10 || (cdb[0] == kVerify10 && compares))
            lba = LoadBE32(cdb + 2);
        else if (cdb[0] == kWrite16 || (cdb[0] == kVerify16 && compares))
            lba = LoadBE64(cdb + 2);
        else
            return 0;
        const uint32_t expected = GetBHSDWord(bhs, PDU_EXP_DATA_LENGTH);
        // Past the last disk position the offset would wrap onto the first
        // blocks: such data goes to offset 0, and the unit refuses its range.
        const uint64_t span = std::max<uint64_t>(expected, pdu.GetAlignDatalen());
        if (lba <= kDiskEnd / kSector && lba * kSector + span <= kDiskEnd)
            offset = lba * kSector;
        if (pdu.GetDataLength() != expected)
        {
            InsertITT(pdu.GetTaskTag(), offset, expected);
            m_pCachedITT->m_nReceived = pdu.GetDataLength();  // the immediate data
        }
        return offset;
    }
    case kDataOut:
        return GetIttDiskoffset(pdu.GetTaskTag()) + GetBHSDWord(bhs, PDU_BUFFER_OFFSET);
    default:
        return 0;
    }
}

ITT_ENTRY_* CiSCSIConnect::FindITT_(uint32_t tag)
{
    if (m_pCachedITT && m_nCachedTag == tag)
        return m_pCachedITT;
    auto it = m_ITTMap.find(tag);
    if (it == m_ITTMap.end())
        return nullptr;
    m_nCachedTag = tag;
    m_pCachedITT = &it->second;
    return m_pCachedITT;
}

void CiSCSIConnect::InsertITT(uint32_t tag, uint64_t diskOffset, uint32_t expLength)
{
    auto it = m_ITTMap.try_emplace(tag).first;
    it->second = ITT_ENTRY_{diskOffset, 0, expLength, 0, 0};
    // An insert may move every entry: only this one is known to be where it is.
    m_nCachedTag = tag;
    m_pCachedITT = &it->second;
}

uint64_t CiSCSIConnect::GetIttDiskoffset(uint32_t tag)
{
    const ITT_ENTRY_* task = FindITT_(tag);
    return task ? task->m_nDiskOffset : 0;
}

uint32_t CiSCSIConnect::GetIttR2tSN(uint32_t tag)
{
    ITT_ENTRY_* task = FindITT_(tag);
    if (!task)
        return 0;
    task->m_nDataSN = 0;  // the Data-Out of this R2T count their DataSN from 0
    return task->m_nR2TSN++;
}

uint32_t CiSCSIConnect::GetIttExpLength(uint32_t tag)
{
    const ITT_ENTRY_* task = FindITT_(tag);
    return task ? task->m_nExpLength : 0;
}

void CiSCSIConnect::RemoveITT(uint32_t tag)
{
    m_ITTMap.erase(tag);
    m_pCachedITT = nullptr;  // an erase may move every entry
}

// ---- stage ------------------------------------------------------------------

void CiSCSIConnect::SetStageFromCurrent(uint8_t csgBits)
{
    switch (csgBits)
    {
    case 0x00:
        m_nStage = PARAM_STAGE_SECURITY;
        break;
    case 0x04:
        m_nStage = PARAM_STAGE_OPERATIONAL;
        break;
    case 0x0c:
        m_nStage = PARAM_STAGE_FULL_FEATURE;
        break;
    default:
        break;
    }
}

void CiSCSIConnect::SetStageFromNext(uint8_t nsg)
{
    switch (nsg)
    {
    case 0:
        m_nStage = PARAM_STAGE_SECURITY;
        break;
    case 1:
        m_nStage = PARAM_STAGE_OPERATIONAL;
        break;
    case 3:
        m_nStage = PARAM_STAGE_FULL_FEATURE;
        break;
    default:
        break;
    }
}

// ---- timer ------------------------------------------------------------------

void CiSCSIConnect::ArmTimer_(TimerMode mode, uint32_t intervalMs)
{
    // Replacing the callback from inside it would destroy the running
    // closure: once installed, the timer keeps the one callback and only its
    // mode and interval change.
    m_TimerMode = mode;
    m_bTimerStopped = false;
    if (!m_pTimer->m_Callback)
    {
        m_pTimer->Start(Ms(intervalMs), [this] { return OnTimer_(); }, weak_from_this());
    }
    else
    {
        m_pTimer->m_Interval = Ms(intervalMs);
        m_pTimer->Restart_timer();
    }
}

void CiSCSIConnect::StopTimer_()
{
    // Called from inside the callback as well: the flag and the cancel stop it.
    m_bTimerStopped = true;
    m_RetryPDU.reset();
    m_pTimer->Cancel();
}

bool CiSCSIConnect::OnTimer_()
{
    if (m_bTimerStopped)
        return false;
    switch (m_TimerMode)
    {
    case TimerMode::Retry:
        return RetryRead_();
    case TimerMode::DelayClose:
        return CloseFromSelfTimeout();
    default:
        return OnTime();
    }
}

bool CiSCSIConnect::StartTimer(uint32_t intervalMs)
{
    m_nKeepAliveMs = intervalMs;
    ArmTimer_(TimerMode::Tick, intervalMs);
    return true;
}

bool CiSCSIConnect::OnTime()
{
    // Elapsed time, not a sum of stamps: the count wraps every 49.7 days.
    const uint32_t now = GetMonotonicMs();
    // A login has as long to end as a session may stay silent; a peer that
    // never reads its answers is let go here too.
    if (m_nStage != PARAM_STAGE_FULL_FEATURE)
    {
        const uint32_t since = ElapsedMs(m_nStartedAt, now);
        if (since <= kSilenceIntervals * m_nKeepAliveMs)
            return true;
        ORVANE_LOG(L"CiSCSIConnect login timed out, connect will close, ms since start:" << since << EndpointText_());
        CloseFromSelf_(false);
        return false;
    }
    const uint32_t idle = ElapsedMs(m_nLastActive, now);
    // iPXE never answers a NOP-In: closed for its silence at a boot menu,
    // the machine would lose its write cache and boot on from a clean base.
    // A client that said it shuts down is let go once silent all the same.
    if (idle > kSilenceIntervals * m_nKeepAliveMs && (m_bAnswersNopIn || !m_bTcpWatched || IsClientShutdown()))
    {
        ORVANE_LOG(L"CiSCSIConnect OnTime out, connect will close, idle ms:" << idle << EndpointText_());
        CloseFromSelf_(false);
        return false;
    }
    if (idle > m_nKeepAliveMs)
        MakeNoopInRequest();
    return true;
}

bool CiSCSIConnect::IsClientShutdown() const
{
    return m_nKeepAliveMs >= 1000 && m_nKeepAliveMs < 2000;
}

bool CiSCSIConnect::OnClientShutdown()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (!m_socket.is_open() || m_nKeepAliveMs == kShutdownKeepAliveMs)
        return false;
    m_nKeepAliveMs = kShutdownKeepAliveMs;
    // A pending read retry goes back to this interval when it is done.
    if (m_TimerMode == TimerMode::Tick && !m_bTimerStopped)
        ArmTimer_(TimerMode::Tick, m_nKeepAliveMs);
    return true;
}

// ---- closing ----------------------------------------------------------------

bool CiSCSIConnect::Close()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return Close_();
}

bool CiSCSIConnect::Close_Delay()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return CloseFromSelf_(true);
}

bool CiSCSIConnect::Close_()
{
    if (!m_socket.is_open())
        return false;
    ORVANE_LOG(L"Close a iscsi Connect" << EndpointText_());
    CloseSocketSafe(m_socket);
    // Queued answers go nowhere now; their blocks go back at once.
    m_listSend.clear();
    PostJob_([pool = m_pSectorPool] { pool->Close(); });
    m_nStage = PARAM_STAGE_SECURITY;
    m_bReadPaused = false;
    StopTimer_();
    return true;
}

bool CiSCSIConnect::CloseSelf_()
{
    // A machine that announced its shutdown leaves its session at once.
    return CloseFromSelf_(!IsClientShutdown());
}

bool CiSCSIConnect::CloseFromSelf_(bool delayed)
{
    if (!Close_())
        return false;
    if (std::shared_ptr<CiSCSISession> session = m_pSession.lock())
    {
        if (!delayed)
        {
            CloseFromSelfTimeout();
            return false;
        }
        m_bDropped = true;
        const uint32_t seconds = std::max(m_Params[PARAM_DefaultTime2Retain].value, kMinRetainSeconds);
        ORVANE_LOG(L"CiSCSIConnect CloseFromSelf_ delay close seconds time : " << seconds << L", ID: " << m_nIndex);
        ArmTimer_(TimerMode::DelayClose, seconds * 1000);
        // The session's lock is never taken under this one.
        PostJob_([session] { session->OniSCSIDropped(); });
        return true;
    }
    ORVANE_LOG(L"CiSCSIConnect CloseFromSelf_ DelUnloginIscsiConnect , ID: " << m_nIndex);
    PostJob_([self = shared_from_this()] { self->m_Server.m_ConnectManager.DelUnloginIscsiConnect(self); });
    return true;
}

bool CiSCSIConnect::CloseFromSelfTimeout()
{
    PostJob_([self = shared_from_this()] { self->OnCloseFromSelf(); });
    return false;
}

bool CiSCSIConnect::OnCloseFromSelf()
{
    ORVANE_LOG(L"CiSCSIConnect, OnCloseFromSelf ID: " << m_nIndex);
    if (std::shared_ptr<CiSCSISession> session = m_pSession.lock())
        session->DeliSCSIConnect(m_nIndex, this);
    // Taking the mutex also waits for a handler still running on it.
    boost::mutex::scoped_lock lock(m_Mutex);
    StopTimer_();
    return true;
}

void CiSCSIConnect::PostJob_(std::function<void()> job)
{
    m_Server.PostJob(std::move(job));
}

bool CiSCSIConnect::HadSession_() const
{
    // A weak reference ever set differs in ownership from an empty one, even once expired.
    const std::weak_ptr<CiSCSISession> none;
    return m_pSession.owner_before(none) || none.owner_before(m_pSession);
}
