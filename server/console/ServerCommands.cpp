// The console's service control, image access and client commands.
#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/api/UserCommandApi.h"
#include "OrvaneDiskAPI/api/VirDiskHandleApi.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/ArgumentRecord.h"
#include "server/console/Server.h"

namespace
{
// Reads the big-endian 64-bit head parameter at the given offset.
uint64_t Param(const CMessage& msg, size_t offset)
{
    return LoadBE64(&msg.m_Head[offset]);
}
}  // namespace

bool CServer::OpenImageDisk(uint32_t id, uint32_t kind)
{
    // Runs under m_HandleMutex, which its caller takes. An open handle whose ID query fails is
    // closed and replaced, the same as one naming another disk.
    if (m_pApiHandle)
    {
        uint32_t openId = 0, openKind = 0;
        if (ORVANEDISK_VirDisk_ID(m_pApiHandle, &openId, &openKind) && openId == id && openKind == kind)
            return true;
        ORVANEDISK_VirDisk_Close(m_pApiHandle);
    }
    m_pApiHandle = ORVANEDISK_VirDisk_Open(id, kind);
    return m_pApiHandle != nullptr;
}

void CServer::CloseAPIHandle()
{
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    if (m_pApiHandle)
        ORVANEDISK_VirDisk_Close(m_pApiHandle);
    m_pApiHandle = nullptr;
}

bool CServer::OnServiceCommand(CConnectionClient* client, uint16_t command)
{
    // Every case returns true: a failed command is answered with a notice, and the connection is
    // kept.
    switch (command)
    {
    case CONSOLE_START_CORE:
        // A running core: nothing to say.
        OnStartIscsiCmd(client, 0);
        break;
    case CONSOLE_STOP_CORE:
        SendResult(client, OnStopIscsiCmd() ? CONSOLE_RESULT_OK : CONSOLE_RESULT_FAIL, NOTICE_CORE_STOPPED);
        break;
    default:
        // The start sends the restart notice itself.
        if (OnStopIscsiCmd())
            OnStartIscsiCmd(client, 1);
        else
            SendResult(client, CONSOLE_RESULT_FAIL, NOTICE_CORE_RESTARTED);
        break;
    }
    return true;
}

bool CServer::OnImageCommand(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    // The key packs the disk: the low 32 bits are the ID, the high 32 bits the kind; e.g. ID 7 of
    // kind 2 is 0x0000000200000007.
    const uint64_t key = Param(msg, msg_head::kParam1);
    const uint64_t p2 = Param(msg, msg_head::kParam2);
    const uint64_t p3 = Param(msg, msg_head::kParam3);
    // The core's stop closes the handle under this same lock, so the handle cannot change during a
    // command.
    std::lock_guard<std::mutex> lock(m_HandleMutex);
    if (command == CONSOLE_IMAGE_CLOSE)
    {
        uint32_t id = 0, kind = 0;
        // Another key leaves the handle alone: it may be another console's.
        if (m_pApiHandle && ORVANEDISK_VirDisk_ID(m_pApiHandle, &id, &kind) &&
            ((uint64_t(kind) << 32) | id) == key)
        {
            ORVANEDISK_VirDisk_Close(m_pApiHandle);
            m_pApiHandle = nullptr;
        }
        // A close gets no reply.
        return true;
    }
    // Every other command first makes the handle name the key's disk; if that fails, each reply
    // carries result 0.
    const bool open = OpenImageDisk(uint32_t(key), uint32_t(key >> 32));
    switch (command)
    {
    case CONSOLE_IMAGE_SIZE:
    {
        uint64_t size = 0;
        const int result = open ? ORVANEDISK_VirDisk_GetImageSize(m_pApiHandle, &size) : 0;
        client->SendCommand(command, key, uint64_t(result), result ? size : 0, 0, nullptr, 0, false);
        break;
    }
    case CONSOLE_IMAGE_SET_SIZE:
    {
        const int result = open ? ORVANEDISK_VirDisk_SetImageSize(m_pApiHandle, p3, int64_t(p2)) : 0;
        client->SendCommand(command, key, uint64_t(result), 0, 0, nullptr, 0, false);
        break;
    }
    case CONSOLE_IMAGE_READ:
    {
        // The reply's own data area is the read buffer; its limit refuses a
        // length above what one message may carry.
        CConnection::MsgPtr reply = client->NewMessage();
        uint8_t* buffer = nullptr;
        int result = 0;
        // Param 2 is the length; a length over kMaxSendLength or a failed buffer setup leaves
        // result 0.
        if (reply && open && p2 <= msg_head::kMaxSendLength && reply->SetDataRaw(buffer, uint32_t(p2)))
            result = ORVANEDISK_VirDisk_ReadImage(m_pApiHandle, p3, buffer, uint32_t(p2), nullptr);
        // Without a reply message nothing at all is sent.
        if (!reply)
            break;
        // A failed read sends the head only, with an empty data area.
        if (!result)
            reply->SetData(nullptr, 0, false);
        // Param 3, handed to the read, is echoed back as the reply's param 3.
        reply->SetHead(command, key, uint64_t(result), p3, 0);
        client->SendMsg(reply);
        break;
    }
    case CONSOLE_IMAGE_WRITE:
    {
        // The bytes written are the request's own data area, passed with its length.
        const int result = open ? ORVANEDISK_VirDisk_WriteImage(m_pApiHandle, p3, msg.GetActualData(),
                                                                msg.GetActualDataLen(), nullptr)
                                : 0;
        client->SendCommand(command, key, uint64_t(result), p3, 0, nullptr, 0, false);
        break;
    }
    default:
        break;
    }
    return true;
}

bool CServer::OnClientCommand(CMessage& msg)
{
    // A nonzero param 1 picks one client by ID. With 0, the IDs come in the record's first string
    // and the command text in the next. Neither path sends a reply.
    const uint32_t id = uint32_t(Param(msg, msg_head::kParam1));
    const int type = int(uint32_t(Param(msg, msg_head::kParam2)));
    const uint64_t value = Param(msg, msg_head::kParam3);
    if (id != 0)
    {
        // The command text as received, bytes unchanged.
        const std::string text(reinterpret_cast<const char*>(msg.GetActualData()), msg.GetActualDataLen());
        ORVANEDISK_User_ClientCmd(id, type, value, text.c_str());
        return true;
    }
    const CListDataCommon item = ArgumentRecord(msg);
    const std::wstring ids = item.GetItemData(CListDataCommon::kString1);
    // Only this path converts the text to UTF-8; the single-client path passes the received bytes.
    ORVANEDISK_User_ClientsCmd(ids.c_str(), type, value, ws2utf8(item.GetItemData(CListDataCommon::kString1 + 1)).c_str());
    return true;
}
