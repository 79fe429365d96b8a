// The console service's side of the core's change reports: the mirror
// tables follow every reported change under the table lock and each change
// goes to every logged-in console; the status tables and the service
// statuses are pushed the same way, job progress only to the console that
// asked for the job.
#include <string>
#include <vector>

#include "OrvaneDiskAPI/api/DiskCacheApi.h"
#include "OrvaneDiskAPI/api/OptionApi.h"
#include "OrvaneDiskAPI/api/PersonalApi.h"
#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/api/UserApi.h"
#include "OrvaneDiskAPI/api/UserClassApi.h"
#include "OrvaneDiskAPI/api/VirDiskApi.h"
#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/platform/Markup.h"
#include "server/console/RecordCodes.h"
#include "server/console/Server.h"

namespace
{
// Every pushed document starts from this declaration before the record or table is exported into
// it.
constexpr const wchar_t* kDeclaration = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
// Error report types the consoles hear of.
constexpr unsigned kErrorType18 = 18, kErrorType19 = 19;

// Turns the context registered with each callback back into the service.
CServer* Self(void* context)
{
    return static_cast<CServer*>(context);
}

// The record as one element: its ID and the columns of `kind`.
bool RecordDocument(const TreeListItemPtr& record, int kind, CMarkup& xml)
{
    // A null record returns false, leaving only the declaration in xml.
    xml.SetDoc(kDeclaration);
    return record && record->Export(xml, TREELIST_XML_ATTRIBUTES, kind);
}

uint32_t ImageID(const uint8_t* image)
{
    // The user report arrives as a raw image; its ID and length are read little-endian at the
    // fixed offsets of _userinfo.
    return LoadLE32(image + _userinfo::kOffID);
}

size_t ImageLength(const uint8_t* image)
{
    return LoadLE32(image + _userinfo::kOffLength);
}
}  // namespace

// ---- pushes --------------------------------------------------------------------------

bool CServer::SendAllCallback(const TreeListItemPtr& record, uint16_t command, CConnectionClient* client, int kind)
{
    // The document is built before any send, so a record that fails to export reaches no console.
    CMarkup xml;
    if (!RecordDocument(record, kind, xml))
        return false;
    const uint64_t id = record->GetItemDataValU(1);
    if (client)
        return client->SendCommand(command, xml, id, 0, 0, 0);
    return m_ConnectionManager.SendCommand(command, xml, id, 0, 0, 0);
}

bool CServer::SendAllStatus_(uint16_t command, uint64_t p1, CConnectionClient* client, CListDataBase& table,
                             const ListDataFilter& filter)
{
    CMarkup xml;
    {
        // Only the export holds the table lock; the send below runs after the lock is released,
        // and a failed export returns false with nothing sent.
        boost::recursive_mutex::scoped_lock lock(m_TableMutex);
        xml.SetDoc(kDeclaration);
        if (!table.Export(xml, TREELIST_KIND_STATUS, filter, false))
            return false;
    }
    if (client)
        return client->SendCommand(command, xml, p1, 0, 0, 0);
    return m_ConnectionManager.SendCommand(command, xml, p1, 0, 0, 0);
}

void CServer::SendAllDiskStatus(uint64_t p1, CConnectionClient* client)
{
    // The core's reports update m_ListDisk through ongetdiskstatus_callbackfun, which takes the
    // table lock for each report.
    ORVANEDISK_VirDisk_StatusGetAll(&CServer::ongetdiskstatus_callbackfun, this);
    SendAllStatus_(CONSOLE_DISK_STATUS, p1, client, m_ListDisk, ListDataFilter());
}

void CServer::SendAllUserStatus(int selection, uint64_t p1, CConnectionClient* client)
{
    ORVANEDISK_User_StatusGetAll(&CServer::ongetuserstatus_callbackfun, this, selection);
    // Only records IsOnline accepts are exported, so offline users are left out of the push.
    SendAllStatus_(CONSOLE_USER_STATUS, p1, client, m_ListUser,
                   [](const TreeListItemPtr& record, const TreeListPath&) { return CListDataUser::IsOnline(record); });
}

void CServer::SendAllPersonalStatus(int selection, uint64_t p1, CConnectionClient* client)
{
    ORVANEDISK_Personal_StatusGetAll(&CServer::ongetpersonalstatus_callbackfun, this, selection);
    SendAllStatus_(CONSOLE_PERSONAL_STATUS, p1, client, m_ListPersonal,
                   [](const TreeListItemPtr& record, const TreeListPath&) {
                       return CListDataPersonal::IsOnline(record);
                   });
}

void CServer::SendAllDiskCacheStatus(uint64_t p1, CConnectionClient* client)
{
    // The cache callbacks do nothing, so this sends whatever m_ListHardDisk holds.
    ORVANEDISK_DiskCache_Refresh();
    SendAllStatus_(CONSOLE_CACHE_STATUS, p1, client, m_ListHardDisk, ListDataFilter());
}

// ---- service statuses ------------------------------------------------------------------

void CServer::OnServiceStatusEvents(int status)
{
    switch (status)
    {
    // Status 0 (starting) registers every change callback with this service as context. All
    // deletes share ondeluserclass_callbackfun, and its kind argument picks the table.
    case 0:
        ORVANEDISK_iSCSI_OnError(&CServer::onerror_callbackfun, this);
        ORVANEDISK_VirDisk_OnAdd(&CServer::onaddvirdisk_callbackfun, this);
        ORVANEDISK_VirDisk_OnEdit(&CServer::oneditvirdisk_callbackfun, this);
        ORVANEDISK_VirDisk_OnDelete(&CServer::ondeluserclass_callbackfun, this);
        ORVANEDISK_User_OnAdd(&CServer::onadduser_callbackfun, this);
        ORVANEDISK_User_OnEdit(&CServer::onedituser_callbackfun, this);
        ORVANEDISK_User_OnDelete(&CServer::ondeluserclass_callbackfun, this);
        ORVANEDISK_User_Online(&CServer::onlineuser_callbackfun, this);
        ORVANEDISK_UserClass_OnAdd(&CServer::onadduserclass_callbackfun, this);
        ORVANEDISK_UserClass_OnEdit(&CServer::onedituserclass_callbackfun, this);
        ORVANEDISK_UserClass_OnDelete(&CServer::ondeluserclass_callbackfun, this);
        ORVANEDISK_Personal_OnAdd(&CServer::onaddpersonal_callbackfun, this);
        ORVANEDISK_Personal_OnEdit(&CServer::oneditpersonal_callbackfun, this);
        ORVANEDISK_Personal_OnDelete(&CServer::ondeluserclass_callbackfun, this);
        ORVANEDISK_Personal_Online(&CServer::onlinepersonal_callbackfun, this);
        ORVANEDISK_SetOption_OnChange(&CServer::onoptionchange_callbackfun, this);
        ORVANEDISK_DiskCache_OnAdd(&CServer::OnDiskCacheAdd_callback, this);
        ORVANEDISK_DiskCache_OnEdit(&CServer::OnDiskCacheEdit_callback, this);
        ORVANEDISK_DiskCache_OnUpdate(&CServer::OnDiskCacheUpdate_callback, this);
        ORVANEDISK_DiskCache_OnDelete(&CServer::ondeluserclass_callbackfun, this);
        // Then every console gets each of the four status commands with kStatusMarker as param 1.
        for (uint16_t command : {CONSOLE_DISK_STATUS, CONSOLE_USER_STATUS, CONSOLE_PERSONAL_STATUS, CONSOLE_CACHE_STATUS})
            m_ConnectionManager.SendCommand(command, kStatusMarker, 0, 0, 0, nullptr, 0, false);
        break;
    case 1:
    {
        // The first call asks only for the length. The buffer gets one more zeroed element so the
        // text ends in a terminator: a length of 120 makes 121 wchar_t.
        int length = 0;
        ORVANEDISK_GetOptionAsXml(nullptr, 0, &length);
        std::vector<wchar_t> text(static_cast<size_t>(length > 0 ? length : 0) + 1, L'\0');
        // read is false for a zero or negative length or when the second call does not return 1;
        // the settings are then left as they are.
        const bool read = length > 0 && ORVANEDISK_GetOptionAsXml(text.data(), length + 1, nullptr) == 1;
        if (std::shared_ptr<COptionMain> option = g_OptionMain; read && option)
        {
            CMarkup document;
            document.SetDoc(text.data());
            // The table lock comes before the settings lock, as the service's lock order requires.
            boost::recursive_mutex::scoped_lock tables(m_TableMutex);
            boost::mutex::scoped_lock settings(option->m_Mutex);
            option->Import_(document, false);
        }
        // Sent even when the settings could not be read; then each status table is pushed to every
        // console with param 1 = 1.
        m_ConnectionManager.SendCommand(CONSOLE_SETTINGS_STARTED, 1, 0, 0, 0, nullptr, 0, false);
        SendAllDiskStatus(1, nullptr);
        SendAllUserStatus(1, 1, nullptr);
        SendAllPersonalStatus(1, 1, nullptr);
        SendAllDiskCacheStatus(1, nullptr);
        break;
    }
    case 2:
        // Before the core goes: its disks must not stay held by a console.
        CloseAPIHandle();
        break;
    // Status 3 (stopped) empties the mirrors before the consoles hear of the stop.
    case 3:
        clearall();
        m_ConnectionManager.SendCommand(CONSOLE_SETTINGS_STOPPED, 0, 0, 0, 0, nullptr, 0, false);
        break;
    default:
        break;
    }
}

// ---- change callbacks ---------------------------------------------------------------

void CServer::onaddvirdisk_callbackfun(_virdiskinfo* info, void* context)
{
    // Each wrapper below drops a report with a null pointer or context, and its member runs on the
    // reporting thread.
    if (info && context)
        Self(context)->onaddvirdisk(*info);
}
void CServer::oneditvirdisk_callbackfun(_virdiskinfo* info, void* context)
{
    if (info && context)
        Self(context)->oneditvirdisk(*info);
}
void CServer::onadduser_callbackfun(_userinfo* image, void* context)
{
    if (image && context)
        Self(context)->onadduser(reinterpret_cast<const uint8_t*>(image));
}
void CServer::onedituser_callbackfun(_userinfo* image, void* context)
{
    if (image && context)
        Self(context)->onedituser(reinterpret_cast<const uint8_t*>(image));
}
void CServer::onlineuser_callbackfun(_userstatus* status, void* context)
{
    if (status && context)
        Self(context)->onlineuser(*status);
}
void CServer::onadduserclass_callbackfun(_userclasinfo* info, int kind, void* context)
{
    if (info && context)
        Self(context)->onadduserclass(*info, kind);
}
void CServer::onedituserclass_callbackfun(_userclasinfo* info, int kind, void* context)
{
    if (info && context)
        Self(context)->onedituserclass(*info, kind);
}
void CServer::ondeluserclass_callbackfun(unsigned id, int kind, void* context)
{
    if (context)
        Self(context)->ondeluserclass(id, kind);
}
void CServer::onaddpersonal_callbackfun(_personalinfo* info, void* context)
{
    if (info && context)
        Self(context)->onaddpersonal(*info);
}
void CServer::oneditpersonal_callbackfun(_personalinfo* info, void* context)
{
    if (info && context)
        Self(context)->oneditpersonal(*info);
}
void CServer::onlinepersonal_callbackfun(_userstatus* status, void* context)
{
    if (status && context)
        Self(context)->onlinepersonal(*status);
}
void CServer::onoptionchange_callbackfun(const wchar_t* xml, void* context)
{
    if (xml && context)
        Self(context)->onoptionchange(xml);
}
// Nothing in the core makes cache-disk events: the table stays empty.
void CServer::OnDiskCacheAdd_callback(_DRAVCEL_DISK_INFOSTATUS*, void*) {}
void CServer::OnDiskCacheEdit_callback(_DRAVCEL_DISK_INFOSTATUS*, void*) {}
void CServer::OnDiskCacheUpdate_callback(_DRAVCEL_DISK_INFOSTATUS*, void*) {}
void CServer::onerror_callbackfun(unsigned type, unsigned code, void* context)
{
    if (context)
        Self(context)->onerror(type, code);
}
void CServer::ongetdiskstatus_callbackfun(_viddiskstatus* status, void* context)
{
    if (!status || !context)
        return;
    CServer& self = *Self(context);
    // The lock is taken per report, so each status update enters the table alone.
    boost::recursive_mutex::scoped_lock lock(self.m_TableMutex);
    self.m_ListDisk.UpdateDiskStatus(status);
}
void CServer::ongetuserstatus_callbackfun(_userstatus* status, void* context)
{
    if (!status || !context)
        return;
    CServer& self = *Self(context);
    boost::recursive_mutex::scoped_lock lock(self.m_TableMutex);
    self.m_ListUser.UpdateUserStatus(status);
}
void CServer::ongetpersonalstatus_callbackfun(_userstatus* status, void* context)
{
    if (!status || !context)
        return;
    CServer& self = *Self(context);
    boost::recursive_mutex::scoped_lock lock(self.m_TableMutex);
    self.m_ListPersonal.UpdatePersonalStatus(status);
}

CListDataUserClass* CServer::ClassTable(int kind)
{
    switch (kind)
    {
    case 3:
        return &m_ListDiskClass;
    case 4:
        return &m_ListUserClass;
    case 5:
        return &m_ListPersonalClass;
    default:
        return nullptr;
    }
}

void CServer::onaddvirdisk(const _virdiskinfo& info)
{
    // Added and pushed under the table lock; a report the table does not add (added.first false)
    // is not pushed.
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    const ListDataResult added = m_ListDisk.AddFromDiskInfo(&info);
    if (added.first)
        SendAllCallback(added.second, CONSOLE_DISK_ADD, nullptr);
}

void CServer::oneditvirdisk(const _virdiskinfo& info)
{
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    // Edits look up the ID and push only when the row exists and SetItemData accepts the change.
    const ListDataResult found = m_ListDisk.get_item_all(info.m_dwID);
    if (found.first && found.second && CListDataDisk::SetItemData(found.second, &info))
        SendAllCallback(found.second, CONSOLE_DISK_EDIT, nullptr);
}

void CServer::onadduser(const uint8_t* image)
{
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    // The length comes from inside the image itself, and the table is given that many bytes from
    // it.
    const ListDataResult added = m_ListUser.AddFromUserInfo(image, ImageLength(image));
    if (added.first)
        SendAllCallback(added.second, CONSOLE_USER_ADD, nullptr);
}

void CServer::onedituser(const uint8_t* image)
{
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    const ListDataResult found = m_ListUser.GetListData(ImageID(image));
    if (found.first && found.second && CListDataUser::SetItemData(found.second, image, ImageLength(image)))
        SendAllCallback(found.second, CONSOLE_USER_EDIT, nullptr);
}

void CServer::onlineuser(const _userstatus& status)
{
    // The status row is exported under the lock and sent after it. An unknown ID sends nothing,
    // though the update was still tried.
    CMarkup xml;
    {
        boost::recursive_mutex::scoped_lock lock(m_TableMutex);
        m_ListUser.UpdateUserStatus(&status);
        const ListDataResult found = m_ListUser.GetListData(status.m_dwID);
        if (!found.first || !RecordDocument(found.second, TREELIST_KIND_STATUS, xml))
            return;
    }
    // Pushed as a user edit that carries only the status columns.
    m_ConnectionManager.SendCommand(CONSOLE_USER_EDIT, xml, status.m_dwID, 0, 0, 0);
}

void CServer::onadduserclass(const _userclasinfo& info, int kind)
{
    // Indexed by kind − 3. ClassTable admits only kinds 3 to 5, so kind 4 picks
    // CONSOLE_USER_CLASS_ADD.
    static constexpr uint16_t kPush[] = {CONSOLE_DISK_CLASS_ADD, CONSOLE_USER_CLASS_ADD, CONSOLE_PERSONAL_CLASS_ADD};
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    CListDataUserClass* table = ClassTable(kind);
    if (!table)
        return;
    const ListDataResult added = table->AddFromUserClassInfo(&info);
    if (added.first)
        SendAllCallback(added.second, kPush[kind - 3], nullptr);
}

void CServer::onedituserclass(const _userclasinfo& info, int kind)
{
    // Same indexing as the add: kind 3 picks CONSOLE_DISK_CLASS_EDIT.
    static constexpr uint16_t kPush[] = {CONSOLE_DISK_CLASS_EDIT, CONSOLE_USER_CLASS_EDIT,
                                         CONSOLE_PERSONAL_CLASS_EDIT};
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    CListDataUserClass* table = ClassTable(kind);
    if (!table)
        return;
    const ListDataResult found = table->GetListData(info.m_dwID);
    if (found.first && found.second && CListDataUserClass::SetItemData(found.second, &info))
        SendAllCallback(found.second, kPush[kind - 3], nullptr);
}

void CServer::ondeluserclass(unsigned id, int kind)
{
    // Indexed by kind: 0 disk, 1 user, 2 personal, 3–5 the class tables, 6 the cache table; e.g.
    // kind 5 sends CONSOLE_PERSONAL_CLASS_DELETE.
    static constexpr uint16_t kPush[] = {CONSOLE_DISK_DELETE,        CONSOLE_USER_DELETE,
                                         CONSOLE_PERSONAL_DELETE,    CONSOLE_DISK_CLASS_DELETE,
                                         CONSOLE_USER_CLASS_DELETE,  CONSOLE_PERSONAL_CLASS_DELETE,
                                         CONSOLE_CACHE_DELETE};
    // Kinds outside 0–6 are dropped; every kind inside that range maps to a table below.
    if (kind < 0 || kind > 6)
        return;
    {
        boost::recursive_mutex::scoped_lock lock(m_TableMutex);
        CListDataBase* table = nullptr;
        switch (kind)
        {
        case 0:
            table = &m_ListDisk;
            break;
        case 1:
            table = &m_ListUser;
            break;
        case 2:
            table = &m_ListPersonal;
            break;
        case 6:
            table = &m_ListHardDisk;
            break;
        default:
            table = ClassTable(kind);
            break;
        }
        // DelListData's result is not checked, so the push goes out even for an ID the mirror
        // lacked.
        table->DelListData(id);
    }
    // Sent after the lock is released, with the deleted ID as param 1.
    m_ConnectionManager.SendCommand(kPush[kind], id, 0, 0, 0, nullptr, 0, false);
}

void CServer::onaddpersonal(const _personalinfo& info)
{
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    const ListDataResult added = m_ListPersonal.AddFromPersonalInfo(&info);
    if (added.first)
        SendAllCallback(added.second, CONSOLE_PERSONAL_ADD, nullptr);
}

void CServer::oneditpersonal(const _personalinfo& info)
{
    boost::recursive_mutex::scoped_lock lock(m_TableMutex);
    const ListDataResult found = m_ListPersonal.GetListData(info.m_dwID);
    // As with the other edits, an unknown ID or a change SetItemData refuses is not pushed.
    if (found.first && found.second && CListDataPersonal::SetItemData(found.second, &info))
        SendAllCallback(found.second, CONSOLE_PERSONAL_EDIT, nullptr);
}

void CServer::onlinepersonal(const _userstatus& status)
{
    CMarkup xml;
    {
        boost::recursive_mutex::scoped_lock lock(m_TableMutex);
        m_ListPersonal.UpdatePersonalStatus(&status);
        const ListDataResult found = m_ListPersonal.GetListData(status.m_dwID);
        // As for users: export under the lock, send after it, nothing sent for an unknown ID.
        if (!found.first || !RecordDocument(found.second, TREELIST_KIND_STATUS, xml))
            return;
    }
    m_ConnectionManager.SendCommand(CONSOLE_PERSONAL_EDIT, xml, status.m_dwID, 0, 0, 0);
}

void CServer::onoptionchange(const wchar_t* text)
{
    const std::shared_ptr<COptionMain> option = g_OptionMain;
    // With no published settings the change is ignored.
    if (!option)
        return;
    CMarkup document;
    document.SetDoc(text);
    bool changed = false;
    {
        boost::recursive_mutex::scoped_lock tables(m_TableMutex);
        boost::mutex::scoped_lock settings(option->m_Mutex);
        // The change sets are emptied first, so after Import_ they hold only what this document
        // changed. A document equal to the current settings leaves both empty, and nothing is
        // saved or pushed.
        option->m_setChangeOption.clear();
        option->m_setChangeSub.clear();
        // A failed import returns before anything is saved or pushed; the scoped locks release on
        // return.
        if (!option->Import_(document, false))
            return;
        changed = !option->m_setChangeOption.empty() || !option->m_setChangeSub.empty();
    }
    // Only a file that was written is news to the consoles.
    if (!changed || !option->Save(false))
        return;
    CMarkup pushed;
    // Consoles get the core's text as received, not the merged settings.
    pushed.SetDoc(text);
    m_ConnectionManager.SendCommand(CONSOLE_OPTION_CHANGED, pushed, 0, 0, 0, 0);
}

void CServer::onerror(unsigned type, unsigned code)
{
    // Only types 18 and 19 reach the consoles, as a failure notice with the type's notice number
    // as param 1 and the code as param 2; other types are dropped.
    if (type == kErrorType18)
        m_ConnectionManager.SendCommand(CONSOLE_RESULT_FAIL, NOTICE_ERROR_18, code, 0, 0, nullptr, 0, false);
    else if (type == kErrorType19)
        m_ConnectionManager.SendCommand(CONSOLE_RESULT_FAIL, NOTICE_ERROR_19, code, 0, 0, nullptr, 0, false);
}
