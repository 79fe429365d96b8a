// Adding, editing, deleting and resetting computers, and the hooks that
// carry each change on: boot menus and DHCP entries, the DHCP peers' client
// states, the client program, the console callbacks and the web notices.
// Records come as computer images (_userinfo layout) and are read through
// the computer table's own image code. The disks of computers (the
// registry is the disk manager's CLunUsers) are in ...Disks.cpp, client
// commands in ...Cmd.cpp, bulk and web edits in ...Json.cpp.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include <arpa/inet.h>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataBytes.h"
#include "OrvaneDll/records/OptionMain.h"

using U = CListDataUser;
using I = _userinfo;
using DiskPathRules::SamePath;
using namespace listdata_bytes;

namespace
{
// Checks and applies computer records for the registry. A record image is validated and parsed
// into a scratch row, then compared with the session's current row, and the differences become
// USERCHANGE_ flags. Adds and edits check name, IP, MAC, personal disk and share folder for
// uniqueness under m_UserMutex, prepare the personal disk file, then load the record into the
// session and save it to the options. The flags drive a pair of hooks: BeforeEditUser_ drops boot
// menus and DHCP entries while the old values are still in place, and AfterEditUser_ then updates
// the indexes, client states, client commands and callbacks. Deletes and resets reuse the same
// hooks, and web notices go out with their secret fields removed.
const CListDataUser& ScratchTable()
{
    static const CListDataUser table;
    return table;
}

bool ValidRecord(const std::vector<uint8_t>& record)
{
    // The length field must lie between kFixedSize and the vector size. Example: a 300-byte record
    // whose length field says 400 fails, and so does any length below kFixedSize.
    if (record.size() < I::kFixedSize)
        return false;
    const uint32_t length = GetU32(record.data(), I::kOffLength);
    return length >= I::kFixedSize && length <= record.size();
}

// The record as a scratch row; empty when it does not parse.
TreeListItemPtr RowOf(const std::vector<uint8_t>& record)
{
    TreeListItemPtr row = ScratchTable().NewListDataItem();
    if (!CListDataUser::SetItemData(row, record))
        return TreeListItemPtr();
    return row;
}

// PersonDiskCopyFrom: a text slot the table's reader leaves out.
std::wstring CopyFromText(const std::vector<uint8_t>& record)
{
    constexpr size_t kCopyFromSlot = 6;
    const size_t length = GetU32(record.data(), I::kOffLength);
    std::wstring text;
    // The slot's 16-bit entry in the offset table gives where the text starts, and 0 means there
    // is no text. Characters are 32-bit values read up to a zero or the record length: with offset
    // 100 and length 112, at most three are read, at 100, 104 and 108.
    const size_t offset = GetU16(record.data(), I::kOffTextOffsets + 2 * kCopyFromSlot);
    for (size_t at = offset; offset != 0 && at + 4 <= length; at += 4)
    {
        const uint32_t c = GetU32(record.data(), at);
        if (c == 0)
            break;
        text.push_back(static_cast<wchar_t>(c));
    }
    return text;
}

bool UsableIP(const std::wstring& text)
{
    const std::string ip = ws2utf8(text);
    if (ip.empty())
        return false;
    const in_addr_t address = inet_addr(ip.c_str());
    return address != INADDR_NONE && address != 0;
}

CMac MacOf(const std::wstring& text)
{
    CMac mac;
    mac = text;
    return mac;
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return wstring2icmp(a, b) == 0;
}

// A share folder that any number of computers may name.
bool SharedFolderFree(const std::wstring& folder)
{
    // An empty folder, or the one named iscsi as compared by SameText, is exempt from the
    // uniqueness checks of add and edit.
    return folder.empty() || SameText(folder, L"iscsi");
}

// The fields of a parsed record that add and edit test; row stays the parsed scratch row for the
// column comparisons that come later.
struct RecordView
{
    TreeListItemPtr row;
    std::wstring name, ip, personDisk, shareFolder;
    CMac mac;
};

// Validation shared by add and edit: 2 or 0, the view filled.
int ReadRecord(const std::vector<uint8_t>& record, RecordView& view)
{
    // view.row is assigned inside the condition, so a parse failure leaves it null.
    if (!ValidRecord(record) || !(view.row = RowOf(record)))
        return ERRORSTATUS_PARAMETER;
    view.name = view.row->GetItemData(U::kName);
    view.ip = view.row->GetItemData(U::kIP);
    if (view.name.empty() || !UsableIP(view.ip))
        return ERRORSTATUS_PARAMETER;
    view.mac = MacOf(view.row->GetItemData(U::kMac));
    view.personDisk = view.row->GetItemData(U::kPersonDisk);
    view.shareFolder = view.row->GetItemData(U::kShareFolder);
    return ERRORSTATUS_SUCCESS;
}

// The session's current settings as a row of the same shape.
TreeListItemPtr CurrentRow(CiSCSISession& session)
{
    std::vector<uint8_t> image;
    // The lock stays held through RowOf, so the row matches one snapshot of the session.
    boost::mutex::scoped_lock lock(session.m_Mutex);
    if (!session.SetUserInfo(image))
        return TreeListItemPtr();
    return RowOf(image);
}

void PushNotice(CiSCSIServer& server, boost::json::object& notice, const char* command)
{
    CiSCSIConnectManager::StripSecrets(notice);
    // The event name is the command plus response, so addcomputer gives addcomputerresponse, sent
    // with a count of 1.
    server.OnCommandToSSE(boost::json::value(notice), 1, std::string(command) + "response", command);
}
}  // namespace

void CiSCSIConnectManager::StripSecrets(boost::json::object& row)
{
    // Both field names are looked up once from the table metadata and then reused; each key is
    // erased whether it is present or not.
    static const std::string password = CTreeListDataItem::GetIDNameUtf8(
        U::kLoginPassword, CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount);
    static const std::string key = CTreeListDataItem::GetIDNameUtf8(U::kWindowsKey, CListDataUser::m_UserMeta,
                                                                    CListDataUser::m_UserMetaCount);
    row.erase(password);
    row.erase(key);
}

// ---- the personal disk file ---------------------------------------------------

namespace
{
// A relative path lies below the personal folder; false when there is none.
bool AbsolutePersonDisk(CiSCSIServer& server, std::wstring& path)
{
    // An empty path or one with a root directory is kept as given; a relative one is made absolute
    // against the folder that GetSpecialFolder returns.
    if (path.empty() || WidePath(path).has_root_directory())
        return true;
    const boost::filesystem::path folder = server.m_Option.GetSpecialFolder(OPT_PersonalFolder, L"personal");
    if (folder.empty())
        return false;
    path = DiskPathRules::MakeAbsolute(path, folder);
    return true;
}

// With NewPersonDisk the file is copied from its sample or made new; then
// its capacity goes into the record. 0, 6, 7 or 8.
int PreparePersonDisk(CiSCSIServer& server, std::vector<uint8_t>& record, const std::wstring& path)
{
    if (record[I::kOffNewPersonDisk])
    {
        // A new image never replaces a file that is no image.
        const bool foreign =
            DiskPathRules::ProbeTarget(server, path, nullptr, nullptr) == DiskPathRules::Target::Foreign;
        const std::wstring copyFrom = CopyFromText(record);
        const uint64_t capacity = GetU64(record.data(), I::kOffPersonDiskCapacity);
        // A copy source takes precedence over a capacity, and the copy overwrites the target; the
        // source is resolved against the sample disk path. With neither, no file is made and the
        // file must already exist.
        if (!copyFrom.empty())
        {
            boost::filesystem::path source;
            if (foreign || !DiskPathRules::ResolveCopySource(copyFrom, server.m_Option.GetSampleDiskPath(), source) ||
                !Copy_File(source, WidePath(path), true))
                return ERRORSTATUS_COPYFROM;
        }
        else if (capacity != 0)
        {
            if (foreign || !ORVANEDISK_DiskFile_Create(server, path.c_str(), capacity))
                return ERRORSTATUS_CREATEDISK;
        }
    }
    uint64_t capacity = 0;
    // This runs whether or not a file was just made, so on success the record carries the file's
    // real capacity in place of any capacity that was asked for.
    if (!ORVANEDISK_Capacity_DiskFile(server, path.c_str(), &capacity, nullptr))
        return ERRORSTATUS_NOEXISTDISK;
    PutU64(record.data(), I::kOffPersonDiskCapacity, capacity);
    return ERRORSTATUS_SUCCESS;
}
}  // namespace

// ---- add ----------------------------------------------------------------------

// The uniqueness walk of an add: 0 or the first collision's status. The
// provisional computers met on the way are removed.
int CiSCSIConnectManager::CheckNewUser_(uint32_t id, const RecordKeys& keys)
{
    // Provisional sessions are only collected during the walk and erased after it, so the index is
    // not changed while it is being iterated.
    std::vector<SessionPtr> provisional;
    int status = ERRORSTATUS_SUCCESS;
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        int collision = ERRORSTATUS_SUCCESS;
        // Only the first test that matches counts for each session. A match on ID, personal disk
        // or share folder fails the add even against a provisional session. A match on name, IP or
        // MAC with a provisional session marks that session for removal instead, and an empty MAC
        // never matches.
        if (session->m_nID == id)
            status = ERRORSTATUS_ADDHAVEID;
        else if (SameText(session->m_sHostname, keys.name))
            collision = ERRORSTATUS_HAVENAME;
        else if (SameText(ip2wstring(session->m_dwClientIP), keys.ip))
            collision = ERRORSTATUS_HAVEIP;
        else if (keys.mac != CMac() && session->m_MacAddress == keys.mac)
            collision = ERRORSTATUS_HAVEMAC;
        else if (!keys.personDisk.empty() && !session->m_PersonalDiskStatus.m_sPersonDisk.empty() &&
                 SameText(session->m_PersonalDiskStatus.m_sPersonDisk, keys.personDisk))
            status = ERRORSTATUS_HAVEPERSONDISK;
        else if (!SharedFolderFree(keys.shareFolder) && !session->m_UserStatus.m_sShareFolder.empty() &&
                 SameText(session->m_UserStatus.m_sShareFolder, keys.shareFolder))
            status = ERRORSTATUS_HAVESHAREFOLDER;
        if (collision != ERRORSTATUS_SUCCESS)
        {
            if (session->IsProvisional())
                provisional.push_back(session);
            else
                status = collision;
        }
        // The walk stops at the first failure, so later provisional sessions are kept; the ones
        // already collected are still removed.
        if (status != ERRORSTATUS_SUCCESS)
            break;
    }
    for (const SessionPtr& session : provisional)
    {
        // The caller holds m_UserMutex; BeforeDeleteUser_ closes the session and lowers
        // m_nNewUsers before its entry is erased.
        BeforeDeleteUser_(session);
        m_Sessions.erase(session->m_nID);
    }
    return status;
}

int CiSCSIConnectManager::AddUser(std::vector<uint8_t>& record, boost::json::object* reply)
{
    RecordView view;
    if (int status = ReadRecord(record, view))
        return status;
    std::wstring personDisk = view.personDisk;
    // The absolute path is the one checked for duplicates and the one handed to the session.
    if (!AbsolutePersonDisk(m_Server, personDisk))
        return ERRORSTATUS_PARAMETER;
    const RecordKeys keys{view.name, view.ip, view.mac, personDisk, view.shareFolder};
    const uint32_t askedID = GetU32(record.data(), I::kOffID);
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        // This first check comes before any file work, so a clashing add copies or creates no
        // file; the registry lock is not held while the file is made.
        if (int status = CheckNewUser_(askedID, keys))
            return status;
    }
    if (!personDisk.empty())
        if (int status = PreparePersonDisk(m_Server, record, personDisk))
            return status;

    boost::json::object local;
    // With a caller's reply, the saved JSON goes there and no notice is pushed; otherwise local
    // collects it and AfterAddUser_ pushes it as a web notice.
    boost::json::object* saved = reply ? reply : &local;
    boost::mutex::scoped_lock lock(m_UserMutex);
    // Again, now for good: another add may have taken a key meanwhile.
    if (int status = CheckNewUser_(askedID, keys))
        return status;
    // The asked ID served only the duplicate check; the record now carries a fresh one.
    const uint32_t id = static_cast<uint32_t>(GetComputerNewID_());
    PutU32(record.data(), I::kOffID, id);
    SessionPtr session;
    try
    {
        // A failed construction is reported as a save failure.
        session = std::make_shared<CiSCSISession>(m_Server);
    }
    catch (const std::exception&)
    {
        return ERRORSTATUS_SAVEOPTION;
    }
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        if (!session->GetFromUserInfo(record.data(), record.size(), personDisk.c_str()))
            return ERRORSTATUS_SAVEOPTION;
        session->m_PersonalDiskStatus.CheckLastWriteTimeOnClose(false);
        // The session is saved to the options and fills saved with its JSON before it is added to
        // the registry.
        if (!session->SaveToOption(1, 1, saved))
            return ERRORSTATUS_SAVEOPTION;
    }
    // Secrets are removed before the JSON reaches either the caller or the notice.
    StripSecrets(*saved);
    if (!AddSession_(session))
        return ERRORSTATUS_SAVEOPTION;
    // The record reports the ID the session holds after AddSession_.
    PutU32(record.data(), I::kOffID, session->m_nID);
    AfterAddUser_(session, reply ? nullptr : &local);
    return ERRORSTATUS_SUCCESS;
}

// ---- edit ---------------------------------------------------------------------

int CiSCSIConnectManager::EditUser(std::vector<uint8_t>& record, int saveNow, boost::json::object* reply)
{
    RecordView view;
    if (int status = ReadRecord(record, view))
        return status;
    const uint32_t id = GetU32(record.data(), I::kOffID);
    // ID 0 names no computer.
    if (id == 0)
        return ERRORSTATUS_PARAMETER;
    std::vector<uint8_t> checked;
    // When the disk manager returns an adjusted record, it replaces the caller's vector and is
    // parsed again, so the later comparisons use it.
    if (m_Server.m_VirDiskManager.CheckPersonalRestorePoint(record.data(), record.size(), checked))
    {
        record.swap(checked);
        if (!(view.row = RowOf(record)))
            return ERRORSTATUS_PARAMETER;
    }
    const TreeListItemPtr& next = view.row;

    // The registry lock is held from here to the end, so the uniqueness checks, the hooks and the
    // store all act on one view of the sessions.
    boost::mutex::scoped_lock lock(m_UserMutex);
    SessionPtr session = GetUser_(id);
    if (!session)
        return ERRORSTATUS_NOEXISTUSER;
    const TreeListItemPtr current = CurrentRow(*session);
    if (!current)
        return ERRORSTATUS_SAVEOPTION;
    uint8_t online;
    bool saving;  // a save of its caches runs or waits: they are not ours to delete
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        online = session->m_byOnlineFlags;
        // A refuse-login flag or pending saves count as a save in progress, and the write-back
        // file is then kept further down.
        saving = (session->m_byEventFlags & CiSCSISession::kEventRefuseLogin) || session->m_nPendingSaves > 0;
    }
    // differs compares column text exactly and differsText compares through SameText; isOther
    // accepts a lookup hit only when it is a different session.
    auto differs = [&](uint32_t column) { return next->GetItemData(column) != current->GetItemData(column); };
    auto differsText = [&](uint32_t column) { return !SameText(next->GetItemData(column), current->GetItemData(column)); };
    auto isOther = [&](const SessionPtr& found) { return found && found != session; };

    uint32_t flags = 0;
    // A change of name, IP or MAC is refused if another computer holds the new value; otherwise it
    // also raises USERCHANGE_BOOT.
    if (!SameText(view.name, session->m_sHostname))
    {
        if (isOther(FindByName_(view.name, 1)))
            return ERRORSTATUS_HAVENAME;
        flags |= USERCHANGE_NAME | USERCHANGE_BOOT;
    }
    if (!SameText(ip2wstring(session->m_dwClientIP), view.ip))
    {
        if (isOther(FindByIP_(string2ip(view.ip).to_uint(), 1)))
            return ERRORSTATUS_HAVEIP;
        flags |= USERCHANGE_IP | USERCHANGE_BOOT;
    }
    // The old MAC text is kept so that AfterEditUser_ can pass the previous address along with
    // client state 5.
    const std::wstring oldMac = mac2wstring(session->m_MacAddress);
    if (view.mac != session->m_MacAddress)
    {
        // Clearing the MAC to the empty value skips the duplicate lookup.
        if (view.mac != CMac() && isOther(FindByMac_(view.mac, 1)))
            return ERRORSTATUS_HAVEMAC;
        flags |= USERCHANGE_MAC | USERCHANGE_BOOT;
    }

    const uint8_t saveData = record[I::kOffSaveData];
    const uint8_t currentSaveData = session->m_Param.m_bSuperUser;
    // Entering mode 1 claims the disks in the same step as the check, so no
    // other computer passes it before the posted rebuild. Every return below
    // gives the claim back (still under the registry lock) unless the
    // computer took mode 1 after all.
    struct SuperUserClaim
    {
        CiSCSIConnectManager& registry;
        CiSCSISession& session;
        std::wstring disks;
        bool held = false;
        // m_bSuperUser is read under the session lock when EditUser returns, so a store that set
        // mode 1 keeps the claim and any other path gives it back.
        ~SuperUserClaim()
        {
            if (!held)
                return;
            boost::mutex::scoped_lock sessionLock(session.m_Mutex);
            if (session.m_Param.m_bSuperUser != 1)
                registry.ReleaseSuperUserDisks(disks);
        }
    } claim{*this, *session, next->GetItemData(U::kSystemDisk)};
    if (saveData != currentSaveData)
    {
        // The check is strict while the computer is iSCSI-online. Offline, a move to mode 1 tries
        // to claim the system disks and stays strict if the claim fails. A strict check allows
        // only 0 to 3 and 3 to 0: online, 0 to 1 gives ERRORSTATUS_SUPERUSER while 0 to 3 passes.
        bool strict = (online & CiSCSISession::kOnlineIscsi) != 0;
        if (!strict && saveData == 1)
        {
            claim.held = ClaimSuperUserDisks(id, claim.disks);
            strict = !claim.held;
        }
        if (strict && !((currentSaveData == 0 && saveData == 3) || (currentSaveData == 3 && saveData == 0)))
            return ERRORSTATUS_SUPERUSER;
        flags |= USERCHANGE_SAVEDATA;
    }

    std::wstring personDisk = view.personDisk;
    if (!AbsolutePersonDisk(m_Server, personDisk))
        return ERRORSTATUS_PARAMETER;
    // Both paths are absolute when they are compared, so a relative and an absolute spelling of
    // the same file count as the same path.
    const bool pathChanged = !SameText(personDisk, session->m_PersonalDiskStatus.m_sPersonDisk);
    if (pathChanged || record[I::kOffNewPersonDisk])
    {
        // Only a changed path is checked for another holder; with the new-disk flag alone, the
        // same file is prepared again for this computer.
        if (pathChanged && !personDisk.empty())
            for (const SessionPtr& other : m_Sessions.get<SESSION_ID>())
                if (other != session && SameText(other->m_PersonalDiskStatus.m_sPersonDisk, personDisk))
                    return ERRORSTATUS_HAVEPERSONDISK;
        flags |= USERCHANGE_PERSONDISK;
        // An empty path still raises USERCHANGE_PERSONDISK but prepares no file.
        if (!personDisk.empty())
            if (int status = PreparePersonDisk(m_Server, record, personDisk))
                return status;
    }

    if (!SameText(view.shareFolder, session->m_UserStatus.m_sShareFolder))
    {
        if (!SharedFolderFree(view.shareFolder))
            for (const SessionPtr& other : m_Sessions.get<SESSION_ID>())
                if (other != session && SameText(other->m_UserStatus.m_sShareFolder, view.shareFolder))
                    return ERRORSTATUS_HAVESHAREFOLDER;
        // A change of share folder counts as a boot change.
        flags |= USERCHANGE_BOOT;
    }

    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // Other record fields that the session itself reports as changed raise USERCHANGE_BOOT
        // too.
        if (session->CheckUserInfoChange(record.data(), record.size()))
            flags |= USERCHANGE_BOOT;
    }
    if (differsText(U::kSystemDisk))
        flags |= USERCHANGE_SYSTEMDISK;
    if (differs(U::kDisks))
        flags |= USERCHANGE_DISKS;
    // A local-keep change is taken only while the client program is online; offline, the record
    // byte is reset to the current mode, so the stored record keeps that mode.
    if (record[I::kOffLocalKeepMode] != session->m_Param.m_byLocalKeepMode)
    {
        if (online & CiSCSISession::kOnlineClient)
            flags |= USERCHANGE_LOCALKEEP;
        else
            record[I::kOffLocalKeepMode] = session->m_Param.m_byLocalKeepMode;  // kept silently
    }
    // A change in any of these update columns, compared as values, or in the update server list,
    // raises USERCHANGE_UPDATE.
    for (uint32_t column : {U::kVHDUpdateMode, U::kUpdateDelay, U::kUpdateStart, U::kUpdateEnd, U::kUpdateCmdTime,
                            U::kUpdateFinishTime, U::kUpdateP2pMode})
        if (next->GetItemDataVal(column) != current->GetItemDataVal(column))
            flags |= USERCHANGE_UPDATE;
    if (differsText(U::kUpdateServerIPs))
        flags |= USERCHANGE_UPDATE;
    if (record[I::kOffUnrestoreSystemImage] != session->m_Param.m_bUnrestore)
        flags |= USERCHANGE_UNRESTORE;
    if (differs(U::kTargetIP))
        flags |= USERCHANGE_TARGETIP;
    if (record[I::kOffDenyUsbDisk] != session->m_Param.m_bDenyUsbDisk)
        flags |= USERCHANGE_CLIENTREPORT;

    // BeforeEditUser_ runs while the session still holds its old IP and MAC, so the drops it makes
    // address the old entries.
    BeforeEditUser_(session, flags);
    // The write-back file is deleted only when the computer is not iSCSI-online, the save mode or
    // unrestore changed, and no save is in progress; a failed delete refuses the edit.
    if ((online & CiSCSISession::kOnlineIscsi) == 0 && (flags & (USERCHANGE_SAVEDATA | USERCHANGE_UNRESTORE)) &&
        !saving && !DelWriteBackFile_(*session))
        return ERRORSTATUS_SUPERUSER;

    boost::json::object local;
    boost::json::object* saved = reply ? reply : &local;
    bool stored;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // The profile is compared before GetFromUserInfo loads the record, because afterwards the
        // session would already match it.
        if (session->CompareUserProfileFromUserInfo(record.data(), record.size()))
            flags |= USERCHANGE_PROFILE;
        stored = session->GetFromUserInfo(record.data(), record.size(), personDisk.c_str());
        if (stored)
        {
            session->m_PersonalDiskStatus.CheckLastWriteTimeOnClose(false);
            stored = session->SaveToOption(0, saveNow, saved);
        }
    }
    if (!stored)
    {
        // The keys may have changed in memory: the indexes follow them.
        UpdateSessionsIndex_(m_Sessions.find(session->m_nID), flags);
        return ERRORSTATUS_SAVEOPTION;
    }
    StripSecrets(*saved);
    // On success the indexes are updated inside AfterEditUser_ instead.
    AfterEditUser_(session, flags, oldMac, reply ? nullptr : &local);
    return ERRORSTATUS_SUCCESS;
}

// ---- delete and reset ---------------------------------------------------------

int CiSCSIConnectManager::DelUser(uint32_t id, boost::json::object* reply)
{
    boost::json::object local;
    // With a reply, the notice goes to the caller and local stays empty, so no event is sent
    // below.
    boost::json::object& notice = reply ? *reply : local;
    boost::mutex::scoped_lock lock(m_UserMutex);
    SessionPtr session = GetUser_(id);
    if (!session)
        return ERRORSTATUS_NOEXISTUSER;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // An online computer is refused with the same status as a missing one.
        if (session->IsOnline())
            return ERRORSTATUS_NOEXISTUSER;
    }
    BeforeDeleteUser_(session);
    m_Sessions.erase(id);
    // The session has already left the registry, but GetComputerInfo reads the computer from the
    // options, which still hold it until DelSubItem, to fill the notice.
    m_Server.m_Option.GetComputerInfo(notice, std::to_string(id).c_str(), -1, false);
    bool deleted;
    {
        // The option store's own lock covers only the removal; Save runs after that lock is
        // released.
        boost::mutex::scoped_lock optionLock(m_Server.m_Option.m_Mutex);
        deleted = m_Server.m_Option.DelSubItem(OPTSUB_Users, id);
    }
    if (!deleted || !m_Server.m_Option.Save())
        return ERRORSTATUS_SAVEOPTION;
    if (m_fnDelUser)
        m_fnDelUser(session);
    const boost::json::value* rows = local.if_contains("rows");
    const boost::json::value* total = local.if_contains("total");
    // The removal event goes out only when local got both rows and a numeric total, and its count
    // is that total.
    if (!reply && rows && total && total->is_number())
        m_Server.OnCommandToSSE(*rows, static_cast<unsigned>(total->to_number<uint64_t>()),
                                "removecomputerresponse", "removecomputer");
    return ERRORSTATUS_SUCCESS;
}

int CiSCSIConnectManager::ResetUser(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    ORVANE_LOG(L"CiSCSIConnectManager ResetUser ID : " << id);
    // ID 0 resets every computer; otherwise a missing ID returns 0.
    if (id == 0)
    {
        for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
            ResetUser_(session);
        return 1;
    }
    SessionPtr session = GetUser_(id);
    if (!session)
        return 0;
    ResetUser_(session);
    return 1;
}

int CiSCSIConnectManager::ResetUser_(const SessionPtr& session)
{
    bool online;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        online = session->IsOnline();
    }
    // An offline computer is left as it is, and ResetUser_ returns 1 either way.
    if (!online)
        return 1;
    // No session lock is held here, because DelWriteBackFile_ takes m_Mutex itself.
    session->Close(false);
    DelWriteBackFile_(*session);
    // No notice is passed, so only the m_fnEditUser callback runs.
    OnEditUser_(session, nullptr);
    return 1;
}

// ---- hooks ----------------------------------------------------------------------

void CiSCSIConnectManager::BeforeEditUser_(const SessionPtr& session, uint32_t flags)
{
    if (!session)
        return;
    // Flag bits in 0x62 drop the boot menu for the session's current client IP, and bits in 0x6F
    // drop its DHCP client entry.
    if (flags & 0x62)
        OnDelBootMenu(session->m_dwClientIP);
    if (flags & 0x6F)
        OnDelDHCPCLient_(session);
}

void CiSCSIConnectManager::AfterEditUser_(const SessionPtr& session, uint32_t flags, const std::wstring& oldMac,
                                          boost::json::object& notice)
{
    // Forwards to the pointer overload, so the given notice is always pushed.
    AfterEditUser_(session, flags, oldMac, &notice);
}

void CiSCSIConnectManager::AfterEditUser_(const SessionPtr& session, uint32_t flags, const std::wstring& oldMac,
                                          boost::json::object* notice)
{
    if (!session)
        return;
    auto entry = m_Sessions.find(session->m_nID);
    if (entry == m_Sessions.end() || *entry != session)
        return;  // deleted before a posted hook ran
    if (flags & 0x62)
        OnDelBootMenu(session->m_dwClientIP);
    // The DHCP mask used after the change is wider than the one BeforeEditUser_ uses: it adds bit
    // 0x1000.
    if (flags & 0x106F)
        OnDelDHCPCLient_(session);
    // The super-user count is recounted on a posted job rather than inline.
    if ((flags & USERCHANGE_SAVEDATA) && m_Services.m_fnUpdateSuperUserCount)
        m_Server.PostJob(m_Services.m_fnUpdateSuperUserCount);

    uint8_t saveData, disableBoot, iso, clientOnline;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        saveData = session->m_Param.m_bSuperUser;
        disableBoot = static_cast<uint8_t>(session->m_Param.m_nDisableBoot);
        iso = session->m_HardwareInfo.m_bISOfile;
        clientOnline = session->m_byOnlineFlags & CiSCSISession::kOnlineClient;
        // When the save mode or unrestore changed, the unit manager gets the save mode ORed with
        // the unrestore flag; for example, mode 0 with unrestore 1 passes 1.
        if (flags & (USERCHANGE_SAVEDATA | USERCHANGE_UNRESTORE))
            if (auto units = std::dynamic_pointer_cast<CSCSILunManager>(session->m_pLunManager))
                units->ChangeSuperUser(saveData | session->m_Param.m_bUnrestore);
    }
    // The indexes follow the session's keys only after the record has been loaded into the
    // session.
    UpdateSessionsIndex_(entry, flags);

    const bool hasMac = session->m_MacAddress != CMac();
    // Client states: a MAC change sends state 5 with the old MAC; a boot change on a computer with
    // a MAC sends 6 when m_nDisableBoot is 1 and 4 otherwise; a save-mode change sends 3 for mode
    // 0 and 2 for any other mode.
    if (flags & USERCHANGE_MAC)
        OnChangeClientState(session, 5, std::make_shared<CMac>(MacOf(oldMac)));
    if ((flags & USERCHANGE_BOOT) && hasMac)
        OnChangeClientState(session, disableBoot == 1 ? 6 : 4, nullptr);
    if (flags & USERCHANGE_SAVEDATA)
        OnChangeClientState(session, saveData == 0 ? 3 : 2, nullptr);

    // Each command goes to the client through SendCommandToUser_Post; while the client program is
    // offline it is also multicast on a posted job, which holds copies of the callback, the
    // session and the arguments.
    auto command = [&](int type, uint64_t param) {
        m_Server.SendCommandToUser_Post(session, type, param, std::string());
        if (m_Services.m_fnMulticastCommand && !clientOnline)
            m_Server.PostJob([send = m_Services.m_fnMulticastCommand, session, type, param] { send(session, type, param); });
    };
    // Commands 10 and 11 are sent only for an ISO computer or a changed profile, while a
    // client-report change sends 11 with parameter 1 in every case.
    if (iso || (flags & USERCHANGE_PROFILE))
    {
        if (flags & (USERCHANGE_DISKS | USERCHANGE_SYSTEMDISK))
            command(11, 0);
        if (flags & 0x12643)
            command(10, 0);
    }
    if (flags & USERCHANGE_CLIENTREPORT)
        command(11, 1);
    // The callback and the editcomputer notice come last, after all state has been updated.
    OnEditUser_(session, notice);
}

void CiSCSIConnectManager::AfterAddUser_(const SessionPtr& session, boost::json::object& notice)
{
    AfterAddUser_(session, &notice);
}

void CiSCSIConnectManager::AfterAddUser_(const SessionPtr& session, boost::json::object* notice)
{
    if (!session)
        return;
    // A new computer with a MAC and m_nDisableBoot other than 1 gets client state 4.
    if (session->m_Param.m_nDisableBoot != 1 && session->m_MacAddress != CMac())
        OnChangeClientState(session, 4, nullptr);
    // Only a notice that AddUser collected in its own local JSON is pushed.
    if (notice)
        PushNotice(m_Server, *notice, "addcomputer");
}

void CiSCSIConnectManager::OnEditUser_(const SessionPtr& session, boost::json::object* notice)
{
    // m_fnEditUser runs before the notice, whether or not a notice is given.
    if (m_fnEditUser)
        m_fnEditUser(session);
    if (notice)
        PushNotice(m_Server, *notice, "editcomputer");
}

void CiSCSIConnectManager::BeforeDeleteUser_(const SessionPtr& session)
{
    if (!session)
        return;
    // The edit hook is reused with USERCHANGE_SYSTEMDISK, making the same boot-menu and DHCP drops
    // that an edit of the system disk would make.
    BeforeEditUser_(session, USERCHANGE_SYSTEMDISK);
    if (session->m_MacAddress != CMac())
        OnChangeClientState(session, 6, nullptr);
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // Close_ runs with m_Mutex already held; DelWriteBackFile_ comes after the lock is
        // released because it takes the lock again.
        session->Close_(false);
    }
    DelWriteBackFile_(*session);
    // m_nNewUsers is lowered once for each provisional computer deleted, and never below 0.
    if (session->IsProvisional() && m_nNewUsers > 0)
        --m_nNewUsers;
}

int CiSCSIConnectManager::DelWriteBackFile_(CiSCSISession& session)
{
    // Takes m_Mutex itself, so callers must not hold it, and returns the session's own result.
    boost::mutex::scoped_lock sessionLock(session.m_Mutex);
    return session.DelWriteBackFile();
}
