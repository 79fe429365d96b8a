/*
 * ProcessClientCmd takes one request of a logged-in client program and picks a path by its code.
 * Image-transfer codes go straight to the connection's transfer handler. Session-only codes change
 * the session's flags or hand acks to it and send nothing. The rest go to On*_ helpers that answer
 * through SendNumbers, SendRecord or SendCommand_. m_Disk holds the one image open for the client,
 * and the two meters count its sectors up the chain of parent processors, which AddUserStatus
 * turns into a computer's status figures.
 */
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"

#include <algorithm>
#include <set>

#include <boost/make_shared.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// One SHA-1 entry of a body: 20 bytes, read as five 32-bit words.
constexpr uint32_t kSha1Bytes = 20;

// An empty pointer when the message has no XML, no record can be made or the XML does not fill it;
// callers then answer 0 and keep the connection.
TreeListItemPtr ParseUserRecord(const CAdminMsg& msg)
{
    std::shared_ptr<CMarkup> xml = msg.GetXml();
    TreeListItemPtr record = NewClientUserRecord();
    if (!xml || !record || !record->SetData(*xml))
        return TreeListItemPtr();
    return record;
}

// Nothing is sent when the export fails; the false then closes the connection.
bool SendRecord(CClientConnect& connection, uint16_t code, const TreeListItemPtr& record, uint64_t p1, uint64_t p2,
                uint64_t p3, uint64_t p4)
{
    CMarkup document;
    if (!record->Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return false;
    return connection.SendCommand_(code, document, p1, p2, p3, p4);
}

// A reply without a body, only the code and up to four numbers.
bool SendNumbers(CClientConnect& connection, uint16_t code, uint64_t p1, uint64_t p2 = 0, uint64_t p3 = 0,
                 uint64_t p4 = 0)
{
    return connection.SendCommand_(code, p1, p2, p3, p4, nullptr, 0, false);
}

// The remote-view state from a client's answer (low byte of its result).
void SetRemoteView(CiSCSISession& session, uint64_t result)
{
    // Only the low byte counts: a result of 0x100 clears the flag.
    if (result & 0xFF)
        session.m_byOnlineFlags |= CiSCSISession::kRemoteView;
    else
        session.m_byOnlineFlags &= static_cast<uint8_t>(~CiSCSISession::kRemoteView);
}

// Codes carried out by the image transfers.
bool IsTransferCode(uint16_t code)
{
    // ProcessClientCmd tests these before its switch, so none of them reaches it.
    switch (code)
    {
    case CLIENT_MSG_READ_IMAGE: case CLIENT_MSG_WRITE_IMAGE: case CLIENT_MSG_UPLOAD_START:
    case CLIENT_MSG_WRITE_DISK: case CLIENT_MSG_WRITE_DISK_SHA1: case CLIENT_MSG_UPLOAD_END:
    case CLIENT_MSG_UPDATE_OPEN: case CLIENT_MSG_UPDATE_SHA1: case CLIENT_MSG_RESTORE_START:
    case CLIENT_MSG_RESTORE_COMMIT:
        return true;
    default:
        return false;
    }
}
}  // namespace

TreeListItemPtr NewClientUserRecord()
{
    return boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount,
                                                 L"UsersSub");
}

TreeListItemPtr MakeClientBootRecord(CiSCSISession& session, bool peerServers)
{
    TreeListItemPtr record = NewClientUserRecord();
    CListDataUser::IscsiParaSetToListData(&session.m_Param, record);
    // The DHCP values are added only when the server has some; otherwise the record carries the
    // iSCSI parameters and the status alone.
    if (std::shared_ptr<dhcpinfo_> dhcp = session.m_Server.InitDhcpPara(peerServers))
        CListDataUser::UpdateDHCPToListData(dhcp->m_byDenyUsbDisk, dhcp->m_dwMask, dhcp->m_dwGateway, dhcp->m_dwDns1,
                                            dhcp->m_dwDns2, dhcp->m_sMutilServerIP, dhcp->m_sPersonalServerIP,
                                            record);
    CListDataUser::UserStatusToListData(&session.m_UserStatus, record);
    return record;
}

std::vector<uint32_t> Sha1BodyValues(const CAdminMsg& msg, uint64_t range, uint64_t offset)
{
    // Only looked at: the read-only view of the first block.
    const auto body = const_cast<CAdminMsg&>(msg).GetDataBuffer(true);
    const uint32_t length = msg.GetDataLength();
    // Each of these gives an empty list, which the callers treat as a failed request.
    if (msg.GetUncompressedLength() != 0 || range > 0xFFFFFFFFu || !body.first || length > body.second)
        return {};
    // Blocks touched by the range, counting the part of a block before the offset: with block size
    // B, offset 3B + B/2 and range B this is (B/2 + 2B - 1) / B = 2.
    const uint64_t covered =
        (offset % CFileIndex::kBlockSize + range + CFileIndex::kBlockSize - 1) / CFileIndex::kBlockSize;
    // Whole entries only: a 45-byte body with 2 or more covered blocks gives 2 entries, and the
    // last 5 bytes are ignored.
    const uint64_t entries = std::min<uint64_t>(length / kSha1Bytes, covered);
    std::vector<uint32_t> values(entries * 5);
    // values.size() * 4 is at most entries * 20, which is no more than length, so the reads stay
    // inside the first block.
    for (size_t i = 0; i < values.size(); ++i)
        values[i] = LoadLE32(body.first + i * 4);
    return values;
}

// The empty set is passed as the third argument of the disk manager's check; a disk must come back
// and be a system disk.
bool IsBootListDisk(CiSCSIServer& server, CiSCSISession& session, uint32_t id)
{
    // The disk manager's check of a local update: a system disk of the
    // computer's or one with such a disk below it.
    const std::shared_ptr<CVirtualDisk> disk =
        server.m_VirDiskManager.CheckAndGetLun(id, session.GetSystemIDset(), std::set<uint32_t>());
    return disk && disk->m_bIsSystemDisk;
}

CClientCmdProcess::CClientCmdProcess(CiSCSIServer& server, CiSCSISession* session)
    : m_Server(&server), m_pSession(session)
{
}

CClientCmdProcess::~CClientCmdProcess() = default;

void CClientCmdProcess::Close()
{
    // Only an image with ID 0 is closed here; a disk with an ID is the disk manager's and is only
    // let go by the reset.
    if (m_Disk && m_Disk->m_nID == 0)
        m_Disk->Close(true, true, nullptr);
    m_Disk.reset();
    m_nUploadSize = 0;
    // Resetting the meters keeps the next image's rates free of this one's traffic.
    m_ReadTick.Reset();
    m_WriteTick.Reset();
}

void CClientCmdProcess::LogRead(uint32_t sectors)
{
    // Each parent's meter also counts this processor's sectors, so a parent's figures include its
    // children's.
    for (CClientCmdProcess* p = this; p; p = p->m_pParent)
        p->m_ReadTick.Log(sectors);
}

void CClientCmdProcess::LogWrite(uint32_t sectors)
{
    for (CClientCmdProcess* p = this; p; p = p->m_pParent)
        p->m_WriteTick.Log(sectors);
}

void CClientCmdProcess::AddUserStatus(_userstatus* record)
{
    if (!record)
        return;
    // Seen from the server: what the client uploads is read, what it
    // downloads is written.
    record->m_nReadSize += static_cast<uint64_t>(m_WriteTick.GetCount()) * 512;
    record->m_nWriteSize += static_cast<uint64_t>(m_ReadTick.GetCount()) * 512;
    // Both meters' speeds go into the read speed, as a sector count times 512 gives bytes.
    record->m_dwReadSpeed += static_cast<uint32_t>(m_ReadTick.GetSpeed() + m_WriteTick.GetSpeed());
    // With no image open, the figures the client reported through the status request are used.
    if (!m_Disk && m_pSession)
    {
        const CHARDWAREINFO_STATUS_& own = m_pSession->m_HardwareStatus;
        record->m_dwReadSpeed += own.m_dwReadSpeed;
        record->m_nReadSize += own.m_nReadSize;
        record->m_nWriteSize += own.m_nWriteSize;
    }
}

bool CClientCmdProcess::ProcessClientCmd(const std::shared_ptr<CClientConnect>& connect,
                                         const std::shared_ptr<CAdminMsg>& msg)
{
    // False closes the connection.
    if (!connect || !msg)
        return false;
    CClientConnect& connection = *connect;
    CiSCSISession& session = *m_pSession;
    const uint16_t code = msg->GetCommand();
    if (IsTransferCode(code))
        return connection.OnTransferMsg_(*msg);

    // Stays true for the cases that return on their own; only a handler's false or a failed
    // transfer check reaches the error log.
    bool sent = true;
    switch (code)
    {
    case CLIENT_MSG_DISK_LIST:
        sent = OnDiskList_(connection, *msg);
        break;
    case CLIENT_MSG_CLOSE_IMAGE:
        sent = OnCloseImage_(connection, *msg);
        break;
    case CLIENT_MSG_CLEAR_EVENTS:
        // Both refusal flags are cleared; a nonzero first parameter also closes the session.
        session.m_byEventFlags &= static_cast<uint8_t>(~(CiSCSISession::kEventRefuseLogin |
                                                         CiSCSISession::kEventRefusePersonal));
        if (msg->GetParam1() != 0)
            session.Close_(true);
        return true;
    case CLIENT_MSG_SET_EVENTS:
        // A nonzero first parameter sets the personal refusal, zero the login refusal; the session
        // is closed either way.
        session.m_byEventFlags |= msg->GetParam1() != 0 ? CiSCSISession::kEventRefusePersonal
                                                         : CiSCSISession::kEventRefuseLogin;
        session.Close_(true);
        return true;
    case CLIENT_MSG_TRANSFER_CHECK:
        // Allowed only when the first parameter is nonzero and the open image's ID equals the
        // second; anything else closes the connection.
        if (msg->GetParam1() != 0 && m_Disk && m_Disk->m_nID == static_cast<uint32_t>(msg->GetParam2()))
            return true;
        sent = false;
        break;
    case CLIENT_MSG_HARDWARE:
        sent = OnHardware_(connection, *msg);
        break;
    case CLIENT_MSG_VHD_STATUS:
        sent = OnVHDStatus_(connection, *msg);
        break;
    case CLIENT_MSG_START_UPDATE_ACK:
    case CLIENT_MSG_STOP_UPDATE_ACK:
    // Acks are handed to the session and get no answer.
    case CLIENT_MSG_IP_SETTINGS_ACK:
        session.OnClientCommandResponse_(code, msg->GetParam1(), msg->GetParam2());
        return true;
    case CLIENT_MSG_SUPER_USER:
        sent = OnSuperUser_(connection, *msg);
        break;
    case CLIENT_MSG_WRITE_IMAGE_SHA1:
        sent = OnWriteImageSha1_(connection, *msg);
        break;
    case CLIENT_MSG_COMMAND:
    {
        const uint64_t what = msg->GetParam1();
        // Values 1 and 2 shut the computer down with that value as the kind, 20 marks the desktop
        // as entered; every value is acked with 1 and echoed back.
        if (what == 1 || what == 2)
            session.OnClientShutdown_(false, true, static_cast<int>(what));
        else if (what == 20)
            session.OnEnterDesktop_();
        sent = SendNumbers(connection, CLIENT_MSG_COMMAND_ACK, 1, what);
        break;
    }
    case CLIENT_MSG_COMMAND_ACK:
        // A second parameter of 9 marks the answer to a remote-view command.
        if (msg->GetParam2() == 9)
            SetRemoteView(session, msg->GetParam1());
        session.OnClientCommandResponse_(code, msg->GetParam1(), msg->GetParam2());
        return true;
    case CLIENT_MSG_IP_SETTINGS:
        sent = OnIPSettings_(connection, msg);
        break;
    case CLIENT_MSG_REMOTE_VIEW_ACK:
        SetRemoteView(session, msg->GetParam1());
        session.OnClientCommandResponse_(code, msg->GetParam1(), msg->GetParam2());
        return true;
    case CLIENT_MSG_CHANGE_SYSTEM_DISK:
    {
        // Only to a system disk the server has open (an unknown ID would
        // leave the computer with nothing to boot) and that is on the
        // computer's boot list: another computer's disk is not its to take.
        const uint32_t wanted = static_cast<uint32_t>(msg->GetParam1());
        // The checks run in order and stop at the first that fails; the change goes from the
        // computer's first system disk, and the reply is 1 only when all three hold.
        const int changed = !m_Server->m_VirDiskManager.CheckSystemDiskID({wanted}).empty() &&
                            IsBootListDisk(*m_Server, session, wanted) &&
                            session.ChangeSysDisk_(session.GetSystemIDFirst(), wanted, 1);
        sent = SendNumbers(connection, CLIENT_MSG_CHANGE_SYSTEM_DISK_REPLY, changed ? 1 : 0);
        break;
    }
    case CLIENT_MSG_SCRIPTS:
        sent = OnScripts_(connection);
        break;
    case CLIENT_MSG_STATUS:
        sent = OnStatus_(connection, *msg);
        break;
    default:
        // Unknown codes are logged with the peer's address and close the connection.
        ORVANE_LOG(L"CClientCmdProcess handle_message, unknow command: " << code << L", Remote IP:"
                                                                        << s2ws(connection.GetRemoteAddress()));
        return false;
    }
    if (!sent)
        ORVANE_LOG(L"CClientCmdProcess handle_message error command: " << code << L", Remote IP:"
                                                                      << s2ws(connection.GetRemoteAddress()));
    return sent;
}

bool CClientCmdProcess::OnDiskList_(CClientConnect& connection, const CAdminMsg& msg)
{
    CiSCSISession& session = *m_pSession;
    CMarkup document;
    // The first parameter goes to the server as an int; when the server has no list, the reply is
    // 0 with no body.
    if (m_Server->GetOptionDiskList(session.GetSystemIDset(), document, static_cast<int>(msg.GetParam1()),
                                    session.GetSystemIDFirst(), session.m_sClientDiskIDs))
        return connection.SendCommand_(CLIENT_MSG_DISK_LIST_REPLY, document, 1, 0, 0, 0);
    return SendNumbers(connection, CLIENT_MSG_DISK_LIST_REPLY, 0);
}

bool CClientCmdProcess::OnCloseImage_(CClientConnect& connection, const CAdminMsg& msg)
{
    const uint32_t id = static_cast<uint32_t>(msg.GetParam1());
    // Closed only when the open image's ID equals the first parameter; the reply echoes that
    // parameter with 1 or 0.
    const bool closed = m_Disk && m_Disk->m_nID == id;
    if (closed)
        Close();
    return SendNumbers(connection, 73, closed ? 1 : 0, msg.GetParam1());
}

bool CClientCmdProcess::OnHardware_(CClientConnect& connection, const CAdminMsg& msg)
{
    CiSCSISession& session = *m_pSession;
    // Nonzero marks a later report, which gets the ack alone and no boot settings.
    const uint64_t later = msg.GetParam1();
    TreeListItemPtr record = ParseUserRecord(msg);
    if (!record)
        return SendNumbers(connection, CLIENT_MSG_HARDWARE_REPLY, 0);
    ISCSI_PARAMETER_ reported;
    CListDataUser::IscsiParaGetFromListData(record, &reported);
    auto hardware = std::make_shared<CHardwareInfo>();
    CListDataUser::HardwareInfoGetFromListData(record, hardware.get());
    session.GetHardwareInfoFromClient_(hardware, &reported, later != 0 ? 1 : 0);
    // When the ack cannot be sent, the connection closes before the boot settings go out.
    if (!SendNumbers(connection, CLIENT_MSG_HARDWARE_REPLY, 1))
        return false;
    if (later != 0)
        return true;
    // The first report after login is answered with the computer's settings.
    session.m_UserStatus.m_tLastLoginTime = static_cast<uint64_t>(GetWallClock());
    TreeListItemPtr answer = MakeClientBootRecord(session, true);
    // The reboot, shutdown and update delay settings go into the answer with the boot record.
    CListDataUser::RebootParaToListData_(session.m_RebootDelay, answer, CListDataUser::m_pDelayRebootOptions);
    CListDataUser::RebootParaToListData_(session.m_ShutdownDelay, answer, CListDataUser::m_pDelayShutdownOptions);
    CListDataUser::RebootParaToListData_(session.m_UpdateDelay, answer, g_pDelayUpdateOptions);
    return SendRecord(connection, CLIENT_MSG_BOOT_SETTINGS, answer, 0, 0, 0, 0);
}

bool CClientCmdProcess::OnVHDStatus_(CClientConnect& connection, const CAdminMsg& msg)
{
    CiSCSISession& session = *m_pSession;
    auto status = std::make_shared<VHD_UPDATE_STATUS>();
    // The four parameters are status, last image ID, that image's write time and valid data size,
    // in that order.
    status->m_dwStatus = static_cast<uint32_t>(msg.GetParam1());
    status->m_dwLastImageID = static_cast<uint32_t>(msg.GetParam2());
    status->m_tLastImageWriteTime = msg.GetParam3();
    status->m_nValiddataSize = msg.GetParam4();
    session.OnClientVHDChange(status);
    // Any update mode but 8 is acked with 1; mode 8 gets 8 and a delay, start hour and end hour.
    if (session.m_Param.m_byVHDUpdateMode != 8)
        return SendNumbers(connection, CLIENT_MSG_VHD_STATUS_REPLY, 1);
    const DELAY_REBOOT_PARA_& own = session.m_UpdateDelay;
    // The session's own delay is used when any of its three values is nonzero; when all three are
    // 0 the server's options are sent instead.
    if ((own.m_dwDelay != 0 || own.m_nStartHour != 0) || own.m_nEndHour != 0)
        return SendNumbers(connection, CLIENT_MSG_VHD_STATUS_REPLY, 8, own.m_dwDelay, static_cast<uint64_t>(own.m_nStartHour),
                           static_cast<uint64_t>(own.m_nEndHour));
    return SendNumbers(connection, CLIENT_MSG_VHD_STATUS_REPLY, 8,
                       static_cast<uint64_t>(m_Server->GetOptionVal(OPT_ClientRebootDelayTime)),
                       static_cast<uint64_t>(m_Server->GetOptionVal(OPT_ClientRebootStartTime)),
                       static_cast<uint64_t>(m_Server->GetOptionVal(OPT_ClientRebootEndTime)));
}

bool CClientCmdProcess::OnSuperUser_(CClientConnect& connection, const CAdminMsg& msg)
{
    const int kind = static_cast<int>(msg.GetParam1());
    std::wstring text1, text2;
    // Kinds 0 and 9 carry no text; for the others two strings are read from the XML and left empty
    // when it cannot be parsed.
    if (kind != 0 && kind != 9)
    {
        CListDataCommon item;
        std::shared_ptr<CMarkup> xml = msg.GetXml();
        if (xml && item.SetData(*xml))
        {
            text1 = item.GetItemData(CListDataCommon::kString1);
            text2 = item.GetItemData(CListDataCommon::kString1 + 1);
        }
    }
    const int result = m_pSession->EnterSuperUserFromClient(kind, msg.GetParam2(), text1, text2);
    // The answer echoes the kind from the first parameter.
    return SendNumbers(connection, CLIENT_MSG_SUPER_USER_REPLY, result ? 1 : 0, msg.GetParam1());
}

bool CClientCmdProcess::OnWriteImageSha1_(CClientConnect& connection, const CAdminMsg& msg)
{
    // The second parameter is the byte range, the third its offset.
    const uint64_t length = msg.GetParam2();
    const uint64_t offset = msg.GetParam3();
    bool ok = false;
    // Only into an image being uploaded, whose disk ID is still 0.
    if (m_Disk && m_Disk->m_nID == 0)
    {
        const std::vector<uint32_t> values = Sha1BodyValues(msg, length, offset);
        // Sha1BodyValues refuses a range wider than 32 bits, so the cast of length keeps its
        // value; the last argument is the count of bytes of values.
        ok = !values.empty() &&
             m_Disk->WriteImageSHA1(offset, static_cast<uint32_t>(length),
                                    reinterpret_cast<const uint32_t(*)[5]>(values.data()),
                                    static_cast<uint32_t>(values.size() * 4));
    }
    // The answer echoes the range and the offset so the client can match it.
    return SendNumbers(connection, CLIENT_MSG_WRITE_IMAGE_SHA1_REPLY, ok ? 1 : 0, length, offset);
}

bool CClientCmdProcess::OnIPSettings_(CClientConnect& connection, const std::shared_ptr<CAdminMsg>& msg)
{
    // The client gets its own message back, code and result changed.
    auto answer = [msg](bool result) {
        StoreBE16(&msg->m_Head[msg_head::kCommand], CLIENT_MSG_IP_SETTINGS_ACK);
        StoreBE64(&msg->m_Head[msg_head::kParam1], result ? 1 : 0);
    };
    TreeListItemPtr record = ParseUserRecord(*msg);
    if (record)
    {
        ISCSI_PARAMETER_ reported;
        CListDataUser::IscsiParaGetFromListData(record, &reported);
        // Taken by a pool-B job, which answers once it knows the result.
        if (m_pSession->SetIPFromClient(&reported, [self = connection.get_shared_from_this(), msg, answer](bool result) {
                answer(result);
                self->SendMsg(msg);
            }))
            return true;
    }
    // Reached when the record cannot be parsed or the session does not take it; the answer is
    // false at once.
    answer(false);
    return connection.SendMsg_(msg);
}

bool CClientCmdProcess::OnScripts_(CClientConnect& connection)
{
    CiSCSISession& session = *m_pSession;
    CMarkup document;
    // The host name picks a script by file name only; the option store
    // refuses names that would leave the scripts folder.
    if (m_Server->m_Option.GetAutobatCmdXml(session.m_sHostname, mac2wstring(session.m_MacAddress),
                                            ip2wstring(session.m_dwClientIP), document))
        return connection.SendCommand_(CLIENT_MSG_SCRIPTS_REPLY, document, 0, 0, 0, 0);
    return SendNumbers(connection, CLIENT_MSG_SCRIPTS_REPLY, 0);
}

bool CClientCmdProcess::OnStatus_(CClientConnect& connection, const CAdminMsg& msg)
{
    // With statistics turned off, the report is refused before its XML is parsed.
    if (m_Server->GetOptionVal(OPT_DisableClientStats) != 0)
        return SendNumbers(connection, CLIENT_MSG_STATUS_REPLY, 0);
    TreeListItemPtr record = ParseUserRecord(msg);
    if (!record)
        return SendNumbers(connection, CLIENT_MSG_STATUS_REPLY, 0);
    // Kept in the session, where AddUserStatus reads it while no image is open.
    CListDataUser::HardwareInfoStatusGetFromListData(record, &m_pSession->m_HardwareStatus);
    return SendNumbers(connection, CLIENT_MSG_STATUS_REPLY, 1);
}
