// The console's record commands: the lists served from the mirror tables
// (one record push per record, the status table after), the status tables,
// and the changes that go to the management API. A change is answered by a
// result notice; the mirrors follow only when the core reports the change.
#include <string>
#include <vector>

#include "OrvaneDiskAPI/api/DiskCacheApi.h"
#include "OrvaneDiskAPI/api/UserApi.h"
#include "OrvaneDiskAPI/api/PersonalApi.h"
#include "OrvaneDiskAPI/api/UserClassApi.h"
#include "OrvaneDiskAPI/api/VirDiskApi.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/RecordCodes.h"
#include "server/console/Server.h"

namespace
{
uint64_t Param(const CMessage& msg, size_t offset)
{
    // Reads the header field at `offset` as LoadBE64 decodes it; callers narrow it where they need
    // fewer bits.
    return LoadBE64(&msg.m_Head[offset]);
}

// A fresh record of the table's columns from the payload's first element;
// empty when the payload holds none.
TreeListItemPtr PayloadRecord(const CListDataBase& table, CMessage& msg)
{
    CMarkup xml;
    // Text that does not parse yields no record, and the caller then answers with its default
    // failure.
    if (!xml.SetDoc(msg.GetActualText()))
        return nullptr;
    xml.ResetPos();
    // The record comes from the table's own factory, so its columns are those of the table being
    // changed; SetData failing yields null too.
    TreeListItemPtr record = table.NewListDataItem();
    return record->SetData(xml) ? record : nullptr;
}

// Success `number`, or failure status + 29.
void StatusNotice(CConnectionClient* client, int status, uint64_t number)
{
    // Status 2 gives a failure notice numbered 2 + kStatusNotice; a negative status is first taken
    // as 32 bits unsigned, so -1 adds 4294967295 to kStatusNotice in 64 bits.
    if (status == 0)
        CServer::SendResult(client, CONSOLE_RESULT_OK, number);
    else
        CServer::SendResult(client, CONSOLE_RESULT_FAIL, uint64_t(uint32_t(status)) + kStatusNotice);
}

// Success when `done` is non-zero, else failure, both with `number`.
void TruthNotice(CConnectionClient* client, int done, uint64_t number)
{
    // The convention is the reverse of StatusNotice: here non-zero means success.
    CServer::SendResult(client, done ? CONSOLE_RESULT_OK : CONSOLE_RESULT_FAIL, number);
}

// The class record commands of the three kinds.
struct ClassCodes
{
    // The console commands that a kClassCodes entry matches.
    uint16_t add, edit, del;
    // The kind both selects the mirror table through ClassTable and is passed to the class API
    // calls.
    int kind;
    // The notice numbers for success or failure of add, edit and delete.
    uint64_t added, edited, deleted;
};
// All three kinds share the _userclasinfo layout and CListDataUserClass decoding in
// OnRecordCommand; only the kind number and codes differ.
constexpr ClassCodes kClassCodes[] = {
    {CONSOLE_DISK_CLASS_ADD, CONSOLE_DISK_CLASS_EDIT, CONSOLE_DISK_CLASS_DELETE, 3, NOTICE_DISK_CLASS_ADDED,
     NOTICE_DISK_CLASS_EDITED, NOTICE_DISK_CLASS_DELETED},
    {CONSOLE_USER_CLASS_ADD, CONSOLE_USER_CLASS_EDIT, CONSOLE_USER_CLASS_DELETE, 4, NOTICE_USER_CLASS_ADDED,
     NOTICE_USER_CLASS_EDITED, NOTICE_USER_CLASS_DELETED},
    {CONSOLE_PERSONAL_CLASS_ADD, CONSOLE_PERSONAL_CLASS_EDIT, CONSOLE_PERSONAL_CLASS_DELETE, 5,
     NOTICE_PERSONAL_CLASS_ADDED, NOTICE_PERSONAL_CLASS_EDITED, NOTICE_PERSONAL_CLASS_DELETED},
};
}  // namespace

bool CServer::IsRecordCommand(uint16_t command)
{
    // Each command listed here has a branch in OnRecordCommand, the class ones through
    // kClassCodes, so its final false is reached only for commands outside this list.
    switch (command)
    {
    case CONSOLE_DISK_LIST:
    case CONSOLE_DISK_ADD:
    case CONSOLE_DISK_EDIT:
    case CONSOLE_DISK_DELETE:
    case CONSOLE_USER_LIST:
    case CONSOLE_USER_ADD:
    case CONSOLE_USER_EDIT:
    case CONSOLE_USER_DELETE:
    case CONSOLE_DISK_STATUS:
    case CONSOLE_USER_STATUS:
    case CONSOLE_DISK_START:
    case CONSOLE_DISK_STOP:
    case CONSOLE_USER_UPLOAD:
    case CONSOLE_RESTORE_ADD:
    case CONSOLE_USER_CLASS_LIST:
    case CONSOLE_USER_CLASS_ADD:
    case CONSOLE_USER_CLASS_EDIT:
    case CONSOLE_USER_CLASS_DELETE:
    case CONSOLE_RESTORE_EDIT:
    case CONSOLE_DISK_MOUNT:
    case CONSOLE_DISK_UNMOUNT:
    case CONSOLE_PERSONAL_LIST:
    case CONSOLE_PERSONAL_ADD:
    case CONSOLE_PERSONAL_EDIT:
    case CONSOLE_PERSONAL_DELETE:
    case CONSOLE_PERSONAL_STATUS:
    case CONSOLE_PERSONAL_CLASS_LIST:
    case CONSOLE_PERSONAL_CLASS_ADD:
    case CONSOLE_PERSONAL_CLASS_EDIT:
    case CONSOLE_PERSONAL_CLASS_DELETE:
    case CONSOLE_DISK_CLASS_LIST:
    case CONSOLE_DISK_CLASS_ADD:
    case CONSOLE_DISK_CLASS_EDIT:
    case CONSOLE_DISK_CLASS_DELETE:
    case CONSOLE_USER_RESET:
    case CONSOLE_DISK_RESTART:
    case CONSOLE_ALL_USER_EDIT:
    case CONSOLE_CACHE_LIST:
    case CONSOLE_CACHE_EDIT:
    case CONSOLE_CACHE_STATUS:
    case CONSOLE_CACHE_STOP:
    case CONSOLE_CACHE_DRIVER_INSTALL:
    case CONSOLE_CACHE_DRIVER_UNINSTALL:
    case CONSOLE_USER_REBOOT_SAVE:
    case CONSOLE_USER_EDIT_IDS:
        return true;
    default:
        return false;
    }
}

bool CServer::OnRecordCommand(CConnectionClient* client, CMessage& msg)
{
    const uint16_t command = msg.GetCommand();
    const uint64_t p1 = Param(msg, msg_head::kParam1);
    const uint64_t p2 = Param(msg, msg_head::kParam2);
    const uint64_t p3 = Param(msg, msg_head::kParam3);
    // The record id is the low 32 bits of param 1.
    const uint32_t id = uint32_t(p1);

    // ---- lists: a walk under the table lock, the status table after it
    auto list = [&](CListDataBase& table, uint16_t push, uint16_t status, const std::function<void()>& table_) {
        // The order is the status marker first (skipped when status is 0), then one push per
        // record under the table lock, then the status table after the lock is released.
        if (status)
            client->SendCommand(status, kStatusMarker, 0, 0, 0, nullptr, 0, false);
        {
            boost::recursive_mutex::scoped_lock lock(m_TableMutex);
            table.for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
                return SendAllCallback(record, push, client);
            });
        }
        if (table_)
            table_();
    };
    // Param 1 0 or 1 asks for the table; any other value is echoed.
    auto status = [&](uint16_t code, const std::function<void()>& send) {
        // Param 1 of 0 or 1 sends the table; any other value, such as 5, gets back the command
        // with 5 and no table.
        if (p1 <= 1)
            send();
        else
            client->SendCommand(code, p1, 0, 0, 0, nullptr, 0, false);
    };

    switch (command)
    {
    case CONSOLE_DISK_LIST:
        // A list always asks for the status table with 1, where the status commands below pass
        // param 1 through.
        list(m_ListDisk, CONSOLE_DISK_ADD, CONSOLE_DISK_STATUS, [&] { SendAllDiskStatus(1, client); });
        return true;
    case CONSOLE_USER_LIST:
        list(m_ListUser, CONSOLE_USER_ADD, CONSOLE_USER_STATUS, [&] { SendAllUserStatus(1, 1, client); });
        return true;
    case CONSOLE_USER_CLASS_LIST:
        list(m_ListUserClass, CONSOLE_USER_CLASS_ADD, 0, nullptr);
        return true;
    case CONSOLE_PERSONAL_LIST:
        list(m_ListPersonal, CONSOLE_PERSONAL_ADD, CONSOLE_PERSONAL_STATUS,
             [&] { SendAllPersonalStatus(1, 1, client); });
        return true;
    case CONSOLE_PERSONAL_CLASS_LIST:
        list(m_ListPersonalClass, CONSOLE_PERSONAL_CLASS_ADD, 0, nullptr);
        return true;
    case CONSOLE_DISK_CLASS_LIST:
        list(m_ListDiskClass, CONSOLE_DISK_CLASS_ADD, 0, nullptr);
        return true;
    case CONSOLE_CACHE_LIST:
        list(m_ListHardDisk, CONSOLE_CACHE_ADD, CONSOLE_CACHE_STATUS, [&] { SendAllDiskCacheStatus(1, client); });
        return true;

    case CONSOLE_DISK_STATUS:
        status(command, [&] { SendAllDiskStatus(p1, client); });
        return true;
    case CONSOLE_USER_STATUS:
        status(command, [&] { SendAllUserStatus(1, p1, client); });
        return true;
    case CONSOLE_PERSONAL_STATUS:
        status(command, [&] { SendAllPersonalStatus(1, p1, client); });
        return true;
    case CONSOLE_CACHE_STATUS:
        status(command, [&] { SendAllDiskCacheStatus(p1, client); });
        return true;

    case CONSOLE_DISK_ADD:
    case CONSOLE_DISK_EDIT:
    case CONSOLE_RESTORE_ADD:
    case CONSOLE_RESTORE_EDIT:
    {
        _virdiskinfo info;
        const TreeListItemPtr record = PayloadRecord(m_ListDisk, msg);
        // Two is the failure reported when the payload holds no usable record, giving a notice of
        // 2 + kStatusNotice.
        int result = 2;
        if (record && CListDataDisk::GetItemData(record, &info))
            result = command == CONSOLE_DISK_ADD      ? ORVANEDISK_VirDisk_Add(&info)
                     : command == CONSOLE_DISK_EDIT   ? ORVANEDISK_VirDisk_Edit(&info)
                     : command == CONSOLE_RESTORE_ADD ? ORVANEDISK_VirDisk_AddRestore(&info)
                                                      : ORVANEDISK_VirDisk_EditRestore(&info);
        StatusNotice(client, result,
                     command == CONSOLE_DISK_ADD      ? NOTICE_DISK_ADDED
                     : command == CONSOLE_DISK_EDIT   ? NOTICE_DISK_EDITED
                     : command == CONSOLE_RESTORE_ADD ? NOTICE_RESTORE_ADDED
                                                      : NOTICE_RESTORE_EDITED);
        return true;
    }
    case CONSOLE_DISK_DELETE:
    {
        const int result = ORVANEDISK_VirDisk_Delete(id, int(p2));
        // A non-zero param 3 suppresses the notice; the deletion still runs.
        if (p3 == 0)
            StatusNotice(client, result, NOTICE_DISK_DELETED);
        return true;
    }
    case CONSOLE_DISK_START:
        TruthNotice(client, ORVANEDISK_VirDisk_Start(id), NOTICE_DISK_STARTED);
        return true;
    case CONSOLE_DISK_STOP:
        TruthNotice(client, ORVANEDISK_VirDisk_Stop(id), NOTICE_DISK_STOPPED);
        return true;
    case CONSOLE_DISK_RESTART:
        TruthNotice(client, ORVANEDISK_VirDisk_Restart(id, int(p2)), NOTICE_DISK_RESTARTED);
        return true;
    case CONSOLE_DISK_MOUNT:
        // The reply echoes param 1 with the mount result; a mount sends no notice.
        client->SendCommand(command, p1, uint64_t(ORVANEDISK_VirDisk_Mount(id, uint32_t(p2))), 0, 0, nullptr, 0,
                            false);
        return true;
    case CONSOLE_DISK_UNMOUNT:
    {
        const int result = ORVANEDISK_VirDisk_Unmount(id, uint32_t(p2), int(p3));
        client->SendCommand(command, p1, uint64_t(result), p3, 0, nullptr, 0, false);
        // With param 3 set, only a failed unmount also gets a notice: param 3 = 1 with success
        // sends the reply alone, with failure reply and failure notice.
        if (p3 == 0 || !result)
            TruthNotice(client, result, NOTICE_DISK_UNMOUNTED);
        return true;
    }

    case CONSOLE_USER_ADD:
    case CONSOLE_USER_EDIT:
    {
        std::vector<uint8_t> image;
        const TreeListItemPtr record = PayloadRecord(m_ListUser, msg);
        int result = 2;
        if (record && CListDataUser::GetItemData(record, image))
        {
            // The decoded byte image is handed to the API as a _userinfo.
            auto* info = reinterpret_cast<_userinfo*>(image.data());
            result = command == CONSOLE_USER_ADD ? ORVANEDISK_User_Add(info) : ORVANEDISK_User_Edit(info);
        }
        // An edit always answers; an add only with param 2 = 0.
        if (command == CONSOLE_USER_EDIT || p2 == 0)
            StatusNotice(client, result, command == CONSOLE_USER_ADD ? NOTICE_USER_ADDED : NOTICE_USER_EDITED);
        return true;
    }
    case CONSOLE_USER_DELETE:
    {
        const int result = ORVANEDISK_User_Delete(id);
        if (p2 == 0)
            StatusNotice(client, result, NOTICE_USER_DELETED);
        return true;
    }
    case CONSOLE_USER_EDIT_IDS:
        // The whole message text is passed as one C string.
        StatusNotice(client, ORVANEDISK_User_Edit_IDs(msg.GetActualText().c_str()), NOTICE_USER_EDITED);
        return true;
    case CONSOLE_ALL_USER_EDIT:
        // Failure keeps the same number: this answer carries no status code.
        SendResult(client,
                   ORVANEDISK_AllUser_Edit(uint32_t(p1), p2, uint32_t(p3)) == 0 ? CONSOLE_RESULT_OK
                                                                                : CONSOLE_RESULT_FAIL,
                   NOTICE_USER_EDITED);
        return true;
    case CONSOLE_USER_UPLOAD:
        // Upload and reset send no answer of any kind.
        ORVANEDISK_User_EnableUpload(id, int(p2));
        return true;
    case CONSOLE_USER_RESET:
        ORVANEDISK_User_Reset(id);
        return true;
    case CONSOLE_USER_REBOOT_SAVE:
        // A non-zero result counts as success here, unlike the add and edit calls.
        TruthNotice(client, ORVANEDISK_User_RebootSave(id), NOTICE_USER_REBOOT_SAVED);
        return true;

    case CONSOLE_PERSONAL_ADD:
    case CONSOLE_PERSONAL_EDIT:
    {
        _personalinfo info;
        const TreeListItemPtr record = PayloadRecord(m_ListPersonal, msg);
        int result = 2;
        if (record && CListDataPersonal::GetItemData(record, &info))
            result = command == CONSOLE_PERSONAL_ADD ? ORVANEDISK_Personal_Add(&info) : ORVANEDISK_Personal_Edit(&info);
        if (command == CONSOLE_PERSONAL_EDIT || p2 == 0)
            StatusNotice(client, result,
                         command == CONSOLE_PERSONAL_ADD ? NOTICE_PERSONAL_ADDED : NOTICE_PERSONAL_EDITED);
        return true;
    }
    case CONSOLE_PERSONAL_DELETE:
    {
        const int result = ORVANEDISK_Personal_Delete(id);
        if (p2 == 0)
            StatusNotice(client, result, NOTICE_PERSONAL_DELETED);
        return true;
    }

    case CONSOLE_CACHE_EDIT:
        // No disk-cache driver: the edit fails, so no start follows.
        TruthNotice(client, ORVANEDISK_DiskCache_Edit(nullptr), NOTICE_CACHE_EDITED);
        return true;
    case CONSOLE_CACHE_STOP:
        // Only the low 32 bits of param 1 name the cache to stop.
        TruthNotice(client, ORVANEDISK_DiskCache_Stop(uint32_t(p1)), NOTICE_CACHE_STOPPED);
        return true;
    case CONSOLE_CACHE_DRIVER_INSTALL:
        TruthNotice(client, ORVANEDISK_DiskCache_DriverInstall(), NOTICE_CACHE_DRIVER_INSTALLED);
        return true;
    case CONSOLE_CACHE_DRIVER_UNINSTALL:
        TruthNotice(client, ORVANEDISK_DiskCache_DriverUninstall(), NOTICE_CACHE_DRIVER_UNINSTALLED);
        return true;
    default:
        break;
    }

    // The class commands are matched only after the switch: at most one entry matches, and its
    // kind picks the mirror table whose columns decode the payload.
    for (const ClassCodes& codes : kClassCodes)
    {
        if (command == codes.add || command == codes.edit)
        {
            _userclasinfo info;
            const TreeListItemPtr record = PayloadRecord(*ClassTable(codes.kind), msg);
            int done = 0;
            // Class calls report non-zero for success, so a bad payload leaves done at 0 and
            // reports failure.
            if (record && CListDataUserClass::GetItemData(record, &info))
                done = command == codes.add ? ORVANEDISK_UserClass_Add(&info, codes.kind)
                                            : ORVANEDISK_UserClass_Edit(&info, codes.kind);
            // A non-zero param 2 suppresses the notice for add, edit and delete alike.
            if (p2 == 0)
                TruthNotice(client, done, command == codes.add ? codes.added : codes.edited);
            return true;
        }
        if (command == codes.del)
        {
            const int done = ORVANEDISK_UserClass_Delete(id, codes.kind);
            if (p2 == 0)
                TruthNotice(client, done, codes.deleted);
            return true;
        }
    }
    // False tells the caller the command was not a record command handled here.
    return false;
}
