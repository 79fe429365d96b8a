// CClientCmdProcess: one computer's processor of its client program's
// requests. It answers each request of a logged-in client program in the
// form of that program's protocol, keeps the one disk image the program
// reads or writes, and counts the image bytes each way for the status rows.
//
// ProcessClientCmd runs on the connection's I/O thread with the connection
// mutex and the session lock held: it sends with the unlocked forms, and
// everything it does is synchronous.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "OrvaneDll/foundation/DiskLog.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/records/TreeListDataItem.h"

class CiSCSIServer;
class CiSCSISession;
class CClientConnect;
class CVirtualDisk;
struct _userstatus;

// Message codes of the client-program protocol.
enum ClientMsg_ : uint16_t
{
    CLIENT_MSG_DISK_LIST = 6,
    CLIENT_MSG_SETTINGS_CHANGED = 14,
    CLIENT_MSG_READ_IMAGE = 34,
    CLIENT_MSG_WRITE_IMAGE = 35,
    CLIENT_MSG_CLOSE_IMAGE = 36,
    CLIENT_MSG_CLEAR_EVENTS = 40,
    CLIENT_MSG_SET_EVENTS = 41,
    CLIENT_MSG_UPLOAD_START = 57,
    CLIENT_MSG_WRITE_DISK = 59,
    CLIENT_MSG_WRITE_DISK_SHA1 = 61,
    CLIENT_MSG_UPLOAD_END = 63,
    CLIENT_MSG_UPDATE_OPEN = 65,
    CLIENT_MSG_UPDATE_SHA1 = 67,
    CLIENT_MSG_TRANSFER_CHECK = 70,
    CLIENT_MSG_RESTORE_START = 74,
    CLIENT_MSG_RESTORE_COMMIT = 76,
    CLIENT_MSG_DISK_LIST_REPLY = 78,
    CLIENT_MSG_HARDWARE = 79,
    CLIENT_MSG_HARDWARE_REPLY = 80,
    CLIENT_MSG_BOOT_SETTINGS = 81,
    CLIENT_MSG_VHD_STATUS = 83,
    CLIENT_MSG_VHD_STATUS_REPLY = 84,
    CLIENT_MSG_START_UPDATE = 86,
    CLIENT_MSG_START_UPDATE_ACK = 87,
    CLIENT_MSG_STOP_UPDATE = 88,
    CLIENT_MSG_STOP_UPDATE_ACK = 89,
    CLIENT_MSG_SUPER_USER = 90,
    CLIENT_MSG_SUPER_USER_REPLY = 91,
    CLIENT_MSG_WRITE_IMAGE_SHA1 = 92,
    CLIENT_MSG_WRITE_IMAGE_SHA1_REPLY = 93,
    CLIENT_MSG_COMMAND = 94,
    CLIENT_MSG_COMMAND_ACK = 95,
    CLIENT_MSG_IP_SETTINGS = 96,
    CLIENT_MSG_IP_SETTINGS_ACK = 97,
    CLIENT_MSG_REMOTE_VIEW = 104,
    CLIENT_MSG_REMOTE_VIEW_ACK = 105,
    CLIENT_MSG_MULTICAST_START = 106,
    CLIENT_MSG_MULTICAST_STOP = 107,
    CLIENT_MSG_CHANGE_SYSTEM_DISK = 148,
    CLIENT_MSG_CHANGE_SYSTEM_DISK_REPLY = 149,
    CLIENT_MSG_SCRIPTS = 151,
    CLIENT_MSG_SCRIPTS_REPLY = 152,
    CLIENT_MSG_STATUS = 157,
    CLIENT_MSG_STATUS_REPLY = 158,
};

class CClientCmdProcess
{
public:
    // Meter window of both transfer meters.
    static constexpr uint32_t kMeterSeconds = 5;

    CClientCmdProcess(CiSCSIServer& server, CiSCSISession* session);
    ~CClientCmdProcess();
    CClientCmdProcess(const CClientCmdProcess&) = delete;
    CClientCmdProcess& operator=(const CClientCmdProcess&) = delete;

    bool Open() { return true; }
    // An unfinished upload image is closed and deleted; a disk of the disk
    // manager is only let go. Both meters start again.
    void Close();
    // Adds the transfer figures to a computer's status record.
    void AddUserStatus(_userstatus* record);
    // One request; false closes the connection.
    bool ProcessClientCmd(const std::shared_ptr<CClientConnect>& connection, const std::shared_ptr<CAdminMsg>& msg);

    // Image sectors sent to the client and received from it, here and up
    // the chain of parents.
    void LogRead(uint32_t sectors);
    void LogWrite(uint32_t sectors);

    CDiskLogTick m_ReadTick{kMeterSeconds};
    CDiskLogTick m_WriteTick{kMeterSeconds};
    CClientCmdProcess* m_pParent = nullptr;
    CiSCSIServer* m_Server;
    CiSCSISession* m_pSession;
    std::shared_ptr<CVirtualDisk> m_Disk;
    // What 57 or 74 announced for the upload in m_Disk: no image data goes
    // past it.
    uint64_t m_nUploadSize = 0;

private:
    // Each returns false only when the connection is to close.
    bool OnDiskList_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnCloseImage_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnHardware_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnVHDStatus_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnSuperUser_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnWriteImageSha1_(CClientConnect& connection, const CAdminMsg& msg);
    bool OnIPSettings_(CClientConnect& connection, const std::shared_ptr<CAdminMsg>& msg);
    bool OnScripts_(CClientConnect& connection);
    bool OnStatus_(CClientConnect& connection, const CAdminMsg& msg);
};

// A blank computer record of the client-program messages ("UsersSub").
TreeListItemPtr NewClientUserRecord();
// The computer's boot settings for its client program: its iSCSI
// parameters, the server's DHCP values and its user profile (reply 81 and
// the boot-settings command).
TreeListItemPtr MakeClientBootRecord(CiSCSISession& session, bool peerServers);
// The SHA-1 values of a 61 or 92 body for `range` bytes from `offset`, five
// words an entry, read from the message's first data block and no more than
// one for each 64 KiB block the range covers. Empty when there are none to
// take: a compressed body, one longer than that block, a range wider than
// 32 bits, or not one whole entry.
std::vector<uint32_t> Sha1BodyValues(const CAdminMsg& msg, uint64_t range, uint64_t offset);
// True when `id` is on the computer's boot list: one of its system disks or
// a disk one of them derives from.
bool IsBootListDisk(CiSCSIServer& server, CiSCSISession& session, uint32_t id);
