// What a connection does with each PDU it has read completely: the login
// stage machine with the binding to the computer's session, text, logout,
// NOP and task management, and the hand-over of SCSI PDUs to the session.
// Every handler runs on the read completion, under the connection mutex.
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

using namespace iscsi_bhs;

namespace
{
constexpr uint8_t kCSGReserved = 0x08;  // CSG 2 (reserved) or 3 (full feature)
constexpr uint8_t kNSGFullFeature = 3;
constexpr uint8_t kAbortTask = 1;
constexpr uint8_t kTaskComplete = 0;
constexpr uint8_t kTaskDoesNotExist = 1;
// The Target Transfer Tag of the target's own ping, which asks for an answer.
constexpr uint32_t kPingTransferTag = 1;
}  // namespace

int CiSCSIConnect::HandlePDU(const PDUPtr& pdu, bool first)
{
    const uint8_t opcode = pdu->GetOpcode();
    int result = 0;
    switch (opcode)
    {
    case kNopOut:
        result = ProcessNoopOutRequest(pdu);
        break;
    case kTaskRequest:
        result = ProcessTaskManagementFunRequest(pdu);
        break;
    case kLoginRequest:
        // A logged-in connection stays logged in: going back to a login
        // stage would stop its keep-alive while it still takes commands.
        if (m_nStage == PARAM_STAGE_FULL_FEATURE)
        {
            ORVANE_LOG(L"ERROR!!! Login Request in the full feature phase, refused" << EndpointText_());
            result = SendReject_(*pdu, kRejectProtocolError) ? 2 : 0;
            break;
        }
        SetStageFromCurrent(pdu->Header()[1] & 0x0c);
        result = ProcessLoginRequest(pdu, first);
        break;
    case kTextRequest:
        result = ProcessTextRequest(pdu);
        break;
    case kLogoutRequest:
        result = ProcessLogoutRequest(pdu);
        break;
    case kScsiCommand:
    case kDataOut:
        result = ProcessSCSI(pdu);
        break;
    default:
        break;  // SNACK, vendor and unknown opcodes close the connection
    }
    m_nLastActive = GetMonotonicMs();
    if (result == 0)
        ORVANE_LOG(L"ERROR!!! HandlePDU error result:" << result << L", Opcode:" << unsigned(opcode) << L", CDBopcode:"
                                                       << unsigned(pdu->Header()[kCdb]) << EndpointText_());
    return result;
}

int CiSCSIConnect::ProcessLoginRequest(const PDUPtr& pdu, bool first)
{
    const uint8_t* req = pdu->Header();
    if (!pdu->IsImmediate() || pdu->GetOpcode() != kLoginRequest || (req[1] & kCSGReserved))
        return 0;
    PDUPtr response = MakeNewPDU();
    if (!response)
        return 0;
    // The challenge counts once an earlier answer carried it: a response
    // that comes before it, or with the request for it, answers nothing.
    const bool challengeSent =
        !m_Params[PARAM_CHAP_C].text.empty() && (m_Params[PARAM_CHAP_A].flags & PARAM_FLAG_ANSWERED);
    const bool hadResponse = m_Params[PARAM_CHAP_R].flags & PARAM_FLAG_RECEIVED;
    if (pdu->GetDataLength() > 0 && !ProcessReqPDU(*pdu, *response, *this))
        return 0;
    if (!hadResponse && (m_Params[PARAM_CHAP_R].flags & PARAM_FLAG_RECEIVED) && !challengeSent)
    {
        ORVANE_LOG(L"ERROR!!! CHAP_R before any challenge, login refused" << EndpointText_());
        return 0;
    }
    if (first)
    {
        m_nCID = GetBHSWord(req, PDU_CID);
        m_nStatSN = GetBHSDWord(req, PDU_EXPSTATSN);
        m_nExpCmdSN = GetBHSDWord(req, PDU_CMDSN);
        m_nMaxCmdSN = m_nExpCmdSN + kCmdWindow;
    }
    const uint8_t csg = GetBHSByte(req, PDU_CURRENT_STAGE);
    bool transit = GetBHSBit(req, PDU_TRANSIT_BIT);
    // A normal session that chose CHAP stays in the security stage until
    // the initiator's name and response are in.
    const bool chapPending = !challengeSent || !(m_Params[PARAM_CHAP_N].flags & PARAM_FLAG_RECEIVED) ||
                             !(m_Params[PARAM_CHAP_R].flags & PARAM_FLAG_RECEIVED);
    if (transit && m_Params[PARAM_SessionType].value == kSessionNormal && csg == 0 &&
        (m_Params[PARAM_AuthMethod].value & kAuthCHAP) && chapPending)
        transit = false;
    uint8_t* r = response->Header();
    r[0] = kLoginResponse;
    SetBHSBit(r, PDU_TRANSIT_BIT, transit);
    SetBHSBit(r, PDU_CONTINUE_BIT, GetBHSBit(req, PDU_CONTINUE_BIT));
    SetBHSByte(r, PDU_CURRENT_STAGE, csg);
    const uint8_t nsg = transit ? GetBHSByte(req, PDU_NEXT_STAGE) : 0;
    SetBHSByte(r, PDU_NEXT_STAGE, nsg);
    r[2] = req[2];  // Version-max
    r[3] = req[3];  // Version-active
    SetBHSValue_(r, PDU_ISID, GetBHSValue_(pdu->Header(), PDU_ISID));
    SetBHSWord(r, PDU_TSIH, GetBHSWord(req, PDU_TSIH));
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, pdu->GetTaskTag());
    // The stage follows what the response grants, not what was asked: a
    // login kept in the security stage does not reach the full feature phase.
    if (transit && nsg == kNSGFullFeature)
    {
        SetStageFromNext(kNSGFullFeature);
        SetBHSWord(r, PDU_TSIH, static_cast<uint16_t>(m_Server.m_ConnectManager.GetNextTSIH()));
        if (m_Params[PARAM_SessionType].value == kSessionNormal && !m_pSession.lock())
        {
            // A login that cannot be accepted gets no answer and loses its connection.
            std::shared_ptr<CiSCSISession> session = m_Server.m_ConnectManager.FindAddSessionIscsi(shared_from_this());
            if (!session)
                return 0;
            m_pSession = session;
        }
    }
    SetStatus_(*response);
    return SendPDU(response) ? 1 : 0;
}

int CiSCSIConnect::ProcessTextRequest(const PDUPtr& pdu)
{
    PDUPtr response = MakeNewPDU();
    if (!response)
        return 0;
    if (pdu->GetDataLength() > 0 && !ProcessReqPDU(*pdu, *response, *this))
        return 0;
    const uint8_t* req = pdu->Header();
    uint8_t* r = response->Header();
    r[0] = kTextResponse;
    SetBHSBit(r, PDU_FINAL_BIT, GetBHSBit(req, PDU_FINAL_BIT));
    SetBHSBit(r, PDU_CONTINUE_BIT, GetBHSBit(req, PDU_CONTINUE_BIT));
    SetBHSDWord64(r, PDU_LUN, GetBHSDWord64(req, PDU_LUN));
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, pdu->GetTaskTag());
    SetBHSDWord(r, PDU_TARGET_TRANSFER_TAG, GetBHSDWord(req, PDU_TARGET_TRANSFER_TAG));
    SetStatus_(*response);
    return SendPDU(response) ? 1 : 0;
}

int CiSCSIConnect::ProcessLogoutRequest(const PDUPtr& pdu)
{
    PDUPtr response = MakeNewPDU();
    if (!response)
        return 0;
    uint8_t* r = response->Header();
    r[0] = kLogoutResponse;
    r[1] = kFinal;
    SetBHSByte(r, PDU_LOGOUT_RESPONSE, 0);  // closed successfully, whatever the reason
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, pdu->GetTaskTag());
    SetStatus_(*response);
    SetBHSWord(r, PDU_TIME2WAIT, static_cast<uint16_t>(m_Params[PARAM_DefaultTime2Wait].value));
    SetBHSWord(r, PDU_TIME2RETAIN, static_cast<uint16_t>(m_Params[PARAM_DefaultTime2Retain].value));
    return SendPDU(response) ? 2 : 0;
}

int CiSCSIConnect::ProcessTaskManagementFunRequest(const PDUPtr& pdu)
{
    const uint8_t* req = pdu->Header();
    uint8_t answer = kTaskComplete;
    // Only writes waiting for Data-Out can be open: every other command is
    // done before the next PDU is read.
    if ((req[kTaskFunction] & 0x7f) == kAbortTask)
    {
        const uint32_t referenced = LoadBE32(req + kReferencedTaskTag);
        if (HasITT(referenced))
            RemoveITT(referenced);
        else
            answer = kTaskDoesNotExist;
    }
    PDUPtr response = MakeNewPDU();
    if (!response)
        return 0;
    uint8_t* r = response->Header();
    r[0] = kTaskResponse;
    r[1] = kFinal;
    r[2] = answer;
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, pdu->GetTaskTag());
    SetStatus_(*response);
    return SendPDU(response) ? 1 : 0;
}

int CiSCSIConnect::ProcessNoopOutRequest(const PDUPtr& pdu)
{
    // An answer to the target's ping, or a ping that wants no answer.
    if (pdu->GetTaskTag() == kReservedTag)
    {
        if (GetBHSDWord(pdu->Header(), PDU_TARGET_TRANSFER_TAG) == kPingTransferTag)
            m_bAnswersNopIn = true;
        return 1;
    }
    PDUPtr response = MakeNewPDU();
    if (!response)
        return 0;
    const uint8_t* req = pdu->Header();
    uint8_t* r = response->Header();
    r[0] = kNopIn;
    r[1] = kFinal;
    SetBHS3Byte(r, PDU_DATA_SEGMENT_LENGTH, pdu->GetDataLength());
    SetBHSDWord64(r, PDU_LUN, GetBHSDWord64(req, PDU_LUN));
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, pdu->GetTaskTag());
    SetBHSDWord(r, PDU_TARGET_TRANSFER_TAG, kReservedTag);
    SetStatus_(*response);
    // The ping data goes back in the same blocks.
    response->m_nDiskOffset = pdu->m_nDiskOffset;
    response->m_listSector = pdu->m_listSector;
    return SendPDU(response) ? 1 : 0;
}

bool CiSCSIConnect::MakeNoopInRequest()
{
    PDUPtr ping = MakeNewPDU();
    if (!ping)
        return false;
    uint8_t* r = ping->Header();
    r[0] = kNopIn;
    r[1] = kFinal;
    SetBHSDWord(r, PDU_INITIATOR_TASK_TAG, kReservedTag);
    SetBHSDWord(r, PDU_TARGET_TRANSFER_TAG, kPingTransferTag);
    SetBHSDWord(r, PDU_STATSN, m_nStatSN + 1);
    SetBHSDWord(r, PDU_EXPCMDSN, m_nExpCmdSN);
    SetBHSDWord(r, PDU_MAXCMDSN, m_nMaxCmdSN);
    return SendPDU(ping);
}

int CiSCSIConnect::ProcessSCSI(const PDUPtr& pdu)
{
    if (std::shared_ptr<CiSCSISession> session = m_pSession.lock())
    {
        PDUPtr command = pdu;
        return session->ProcessSCSIcmd(m_nIndex, this, command);
    }
    if (HadSession_())
        return 1;  // the computer went away under us: dropped
    ORVANE_LOG(L"ERROR!!! Have no Session Process SCSI cmd!!!, Opcode:" << unsigned(pdu->GetOpcode()) << L", CDBopcode:"
                                                                        << unsigned(pdu->Header()[kCdb]) << EndpointText_());
    return 0;
}

std::wstring CiSCSIConnect::GetInitiator() const
{
    const std::wstring name = utf82ws(m_Params[PARAM_InitiatorName].text);
    const size_t colon = name.rfind(L':');
    return colon == std::wstring::npos ? name : name.substr(0, colon);
}

std::wstring CiSCSIConnect::GetHostName(CMac* mac, uint32_t* firstIP, uint32_t* secondIP) const
{
    const std::string& name = m_Params[PARAM_InitiatorName].text.empty() ? m_Params[PARAM_InitiatorAlias].text
                                                                          : m_Params[PARAM_InitiatorName].text;
    if (name.empty())
        return std::wstring();
    return GetiSCSIHostName(utf82ws(name), mac, firstIP, secondIP);
}
