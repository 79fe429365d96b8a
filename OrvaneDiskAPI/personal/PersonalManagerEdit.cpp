// Adding, editing and deleting personal users, with the preparation of
// their disk images, and moving users out of a deleted class.
#include "OrvaneDiskAPI/personal/PersonalManager.h"

#include <mutex>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

using SharedLock = std::shared_lock<std::shared_mutex>;
using UniqueLock = std::unique_lock<std::shared_mutex>;
using DiskPathRules::SamePath;

namespace
{

std::wstring Text(const wchar_t* field)
{
    // Reads up to the first NUL but never more than kTextChars characters, so a full buffer
    // without a terminator is still bounded.
    return std::wstring(field, wcsnlen(field, _personalinfo::kTextChars));
}

bool ValidRecord(const _personalinfo* info)
{
    // Refuses a null record, a record whose size stamp differs from kSize, and an empty name.
    return info && info->m_dwSize == _personalinfo::kSize && info->m_szName[0] != 0;
}

// Another user than `self` (0: none) that already has the name or the path.
int Conflict(const PersonalIndex& users, uint32_t self, const std::wstring& name, const std::wstring& path)
{
    // The name is found through the case-insensitive index. `self` may keep its own name, so an
    // edit that leaves the name alone does not conflict with itself.
    const auto& byName = users.get<SESSION_NAME>();
    auto named = byName.find(name);
    if (named != byName.end() && (*named)->m_nID != self)
        return PERSONAL_ERR_NAME;
    // An empty path skips the disk check. EditUser uses this when the path did not change.
    if (path.empty())
        return PERSONAL_OK;
    // Every user with a disk path is compared through SamePath, so the cost grows with the number
    // of users.
    for (const PersonalPtr& user : users.get<SESSION_ID>())
        if (user->m_nID != self && !user->m_DiskStatus.m_sPersonDisk.empty() &&
            SamePath(user->m_DiskStatus.m_sPersonDisk, path))
            return PERSONAL_ERR_DISKPATH;
    return PERSONAL_OK;
}

}  // namespace

void CPersonalManager::Notify(const boost::json::value& rows, unsigned total, const char* response,
                              const char* command)
{
    // Passes `total` through unchanged as the count of rows in the notice.
    m_Notices.PostChangeNotice(rows, total, response, command);
}

bool CPersonalManager::ResolvePath(const _personalinfo& info, std::wstring& path)
{
    // An empty path or one with a root directory is kept as written. Any other path is made
    // absolute against the personal folder. The only failure is when that folder cannot be had.
    path = Text(info.m_szPersonDisk);
    if (path.empty() || WidePath(path).has_root_directory())
        return true;
    const boost::filesystem::path folder = m_Server.m_Option.GetSpecialFolder(41, L"personal");
    if (folder.empty())
        return false;
    path = DiskPathRules::MakeAbsolute(path, folder);
    return true;
}

int CPersonalManager::CheckChildDisk(const _personalinfo& info)
{
    // Only a disk marked 2, one that stands on a base disk, is checked here; every other kind
    // passes.
    if (info.m_bIsSystemDisk != 2)
        return PERSONAL_OK;
    int format = 0;
    // The type is read from the path as written in the record, not the resolved one. A missing
    // parent ID, an unreadable type, or any format other than VHD is refused.
    if (info.m_dwParentDiskID == 0 || !Get_DiskFile_Type(WidePath(Text(info.m_szPersonDisk)), &format) ||
        format != DISK_FORMAT_VHD)
        return PERSONAL_ERR_PARAMETER;
    // The base disk must be registered, open and itself a system disk.
    std::shared_ptr<CVirtualDisk> base = m_Server.GetDisk(info.m_dwParentDiskID, 0);
    if (!base || !base->IsOpen() || !base->m_bIsSystemDisk)
        return PERSONAL_ERR_NOHAVEPARENT;
    return PERSONAL_OK;
}

int CPersonalManager::PrepareDisk(_personalinfo& info, const std::wstring& path)
{
    if (path.empty())
        return PERSONAL_OK;
    // With a base disk, its capacity fixes the child's size both when the image is created and
    // when it is checked afterwards.
    const bool child = info.m_bIsSystemDisk == 2;
    std::shared_ptr<CVirtualDisk> base = child ? m_Server.GetDisk(info.m_dwParentDiskID, 0) : nullptr;
    if (child && !base)
        return PERSONAL_ERR_NOHAVEPARENT;
    // For a new image, the choice is tried in order: a child of a base disk, then a copy of a
    // sample, then an empty image of the requested capacity. With none of these, for example
    // capacity 0 and no copy source, nothing is created and an existing file must already be at
    // the path.
    if (info.m_bNewPersonDisk)
    {
        // A new image never replaces a file that is no image.
        const bool foreign = DiskPathRules::ProbeTarget(m_Server, path, nullptr, nullptr) ==
                             DiskPathRules::Target::Foreign;
        const std::wstring copyFrom = Text(info.m_szPersonDiskCopyFrom);
        if (child)
        {
            if (foreign || !ORVANEDISK_DiskFile_Create_Type(m_Server, path.c_str(), base->GetCapacity(),
                                                            DISK_FORMAT_VHD))
                return PERSONAL_ERR_CREATEDISK;
        }
        else if (!copyFrom.empty())
        {
            boost::filesystem::path source;
            // The copy source is resolved against the server's sample disk path before anything is
            // copied.
            if (foreign ||
                !DiskPathRules::ResolveCopySource(copyFrom, m_Server.m_Option.GetSampleDiskPath(), source) ||
                !Copy_File(source, WidePath(path), true))
                return PERSONAL_ERR_COPYFROM;
        }
        else if (info.m_nPersonDiskCapacity != 0)
        {
            if (foreign || !ORVANEDISK_DiskFile_Create(m_Server, path.c_str(), info.m_nPersonDiskCapacity))
                return PERSONAL_ERR_CREATEDISK;
        }
    }
    uint64_t capacity = 0;
    // The capacity is read in every case, so a path with no readable image fails as
    // PERSONAL_ERR_NOEXISTDISK. The record then carries the image's real size in place of the
    // requested one.
    if (!ORVANEDISK_Capacity_DiskFile(m_Server, path.c_str(), &capacity, nullptr))
        return PERSONAL_ERR_NOEXISTDISK;
    info.m_nPersonDiskCapacity = capacity;
    // A child whose image differs in size from its base, say 40 GB against 60 GB, is refused.
    if (child && capacity != base->GetCapacity())
        return PERSONAL_ERR_PARAMETER;
    return PERSONAL_OK;
}

// Checks run under the shared lock and the disk is prepared without any lock. The record is saved
// to the settings before the user is inserted under the exclusive lock. If AddSession_ refuses the
// insert, this is reported as PERSONAL_ERR_SAVEOPTION.
int CPersonalManager::AddUser(_personalinfo* info, boost::json::object* reply)
{
    if (!ValidRecord(info))
        return PERSONAL_ERR_PARAMETER;
    if (int status = CheckChildDisk(*info))
        return status;
    std::wstring path;
    if (!ResolvePath(*info, path))
        return PERSONAL_ERR_PARAMETER;
    {
        SharedLock lock(m_Lock);
        // ID 0 asks for no particular ID. Any other ID must not already be registered.
        if (info->m_dwID != 0 && m_Users.get<SESSION_ID>().count(info->m_dwID))
            return PERSONAL_ERR_ADDHAVEID;
        if (int status = Conflict(m_Users, 0, Text(info->m_szName), path))
            return status;
    }
    if (int status = PrepareDisk(*info, path))
        return status;
    auto user = std::make_shared<CPersonal>(m_Server);
    user->GetFromUserInfo(info, path.c_str());
    user->m_DiskStatus.CheckLastWriteTimeOnClose(false);
    // When the caller gives no reply object, the saved row is collected here and posted as an add
    // notice. When a reply is given, the caller gets the row and no notice is posted.
    boost::json::object local;
    if (!user->SaveToOption(1, 1, reply ? reply : &local))
        return PERSONAL_ERR_SAVEOPTION;
    {
        UniqueLock lock(m_Lock);
        if (!AddSession_(user))
            return PERSONAL_ERR_SAVEOPTION;
    }
    // The ID is written back from the user after the save, so the caller learns which ID the user
    // holds.
    info->m_dwID = user->m_nID;
    if (!reply)
        Notify(local, 1, "addpersonalresponse", "addpersonal");
    return PERSONAL_OK;
}

// Works in two lock windows. The shared one finds the user, checks conflicts and prepares any new
// image. The exclusive one finds the user again, repeats the conflict check and applies the new
// values.
int CPersonalManager::EditUser(_personalinfo* info, boost::json::object* reply)
{
    if (!ValidRecord(info) || info->m_dwID == 0)
        return PERSONAL_ERR_PARAMETER;
    if (int status = CheckChildDisk(*info))
        return status;
    std::wstring path;
    if (!ResolvePath(*info, path))
        return PERSONAL_ERR_PARAMETER;
    const std::wstring name = Text(info->m_szName);
    PersonalPtr user;
    bool diskChanged = false;
    {
        SharedLock lock(m_Lock);
        auto& byID = m_Users.get<SESSION_ID>();
        auto it = byID.find(info->m_dwID);
        if (it == byID.end())
            return PERSONAL_ERR_NOTFOUND;
        user = *it;
        const std::wstring oldPath = user->m_DiskStatus.m_sPersonDisk;
        // When the path is unchanged by SamePath, an empty path is passed so the disk check is
        // skipped.
        const bool pathChanged = !SamePath(path, oldPath);
        if (int status = Conflict(m_Users, user->m_nID, name, pathChanged ? path : std::wstring()))
            return status;
        // Asking for a new image counts as a disk change even when the path stays the same.
        diskChanged = pathChanged || info->m_bNewPersonDisk;
        if (diskChanged)
        {
            // The user is closed before the image at the path is prepared. A failed preparation
            // returns with the user closed and its record unchanged.
            user->Close();
            if (int status = PrepareDisk(*info, path))
                return status;
        }
    }
    {
        // The new values, a new name among them, under the exclusive lock:
        // the name index is re-keyed in the same step.
        UniqueLock lock(m_Lock);
        auto& byID = m_Users.get<SESSION_ID>();
        auto it = byID.find(info->m_dwID);
        if (it == byID.end())
            return PERSONAL_ERR_NOTFOUND;
        // Repeated because the shared lock was released in between. Another edit or add could have
        // taken the name or path in that gap.
        if (int status = Conflict(m_Users, info->m_dwID, name,
                                  SamePath(path, user->m_DiskStatus.m_sPersonDisk) ? std::wstring() : path))
            return status;
        const std::wstring oldName = user->m_sName;
        // modify re-keys both indexes. If the new name collides, the rollback puts only the old
        // name back, under the user mutex; the other values taken from `info` stay.
        byID.modify(
            it, [&](PersonalPtr& p) { p->GetFromUserInfo(info, path.c_str()); },
            [&](PersonalPtr& p) {
                std::lock_guard<std::mutex> userLock(p->m_mutex);
                p->m_sName = oldName;
            });
        std::lock_guard<std::mutex> userLock(user->m_mutex);
        user->m_DiskStatus.CheckLastWriteTimeOnClose(false);
    }
    boost::json::object local;
    // The settings are saved outside m_Lock. The edit notice is posted only when no reply object
    // collects the row.
    if (!user->SaveToOption(0, 1, reply ? reply : &local))
        return PERSONAL_ERR_SAVEOPTION;
    OnEditUser_(user, reply ? nullptr : &local);
    // After a disk change the user is taken offline through the unclaimed path.
    if (diskChanged)
        OnlineUser_(user, 0, 0, 0);
    return PERSONAL_OK;
}

int CPersonalManager::DelUser(uint32_t id, boost::json::object* reply)
{
    // The whole deletion, settings save included, runs under the exclusive lock. The user leaves
    // the index before its record is removed, so a failed settings step returns
    // PERSONAL_ERR_SAVEOPTION with the user already unregistered.
    UniqueLock lock(m_Lock);
    auto& byID = m_Users.get<SESSION_ID>();
    auto it = byID.find(id);
    if (it == byID.end())
        return PERSONAL_ERR_NOTFOUND;
    (*it)->Close();
    byID.erase(it);
    boost::json::object local;
    boost::json::object& listed = reply ? *reply : local;
    // The user's stored row is read before its record is deleted, so the reply or notice can carry
    // the removed row.
    m_Server.m_Option.GetPersonalInfo(listed, std::to_string(id).c_str(), -1);
    bool deleted;
    {
        // The tree lock is nested inside m_Lock, following the header's lock order.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        deleted = m_Server.m_Option.DelSubItem(OPTSUB_Personal, id);
    }
    if (!deleted || !m_Server.m_Option.Save())
        return PERSONAL_ERR_SAVEOPTION;
    // The console hears of the deletion only after the record is gone and the settings are saved.
    if (m_OnDeletePersonal)
        m_OnDeletePersonal(id);
    if (!reply)
    {
        const boost::json::value* rows = local.if_contains("rows");
        const boost::json::value* total = local.if_contains("total");
        // The notice is posted only when the listing holds rows and a numeric total.
        if (rows && total && total->is_number())
            Notify(*rows, static_cast<unsigned>(GetJsonValueInt64(*total, 0)), "removepersonalresponse",
                   "removepersonal");
    }
    return PERSONAL_OK;
}

bool CPersonalManager::DelUserClass(uint32_t classID, std::set<uint32_t>* deleted, boost::json::object* reply)
{
    UniqueLock lock(m_Lock);
    std::set<uint32_t> classes;
    // m_PersonalClass removes the class and fills `classes`. Users whose class is `classID` or any
    // ID in `classes` are moved to class 0.
    const bool result = m_PersonalClass.DelUserClass(classID, &classes, reply);
    if (!result)
        return result;
    bool changed = false;
    bool lastSaved = false;
    for (const PersonalPtr& user : m_Users.get<SESSION_ID>())
    {
        {
            std::lock_guard<std::mutex> userLock(user->m_mutex);
            if (user->m_nTypeID != classID && !classes.count(user->m_nTypeID))
                continue;
            user->m_nTypeID = 0;
        }
        changed = true;
        boost::json::object local;
        // Each moved user is saved with its own notice. The settings file is written once at the
        // end, and only when the last moved user's save succeeded.
        lastSaved = user->SaveToOption(0, 0, &local);
        if (lastSaved)
            OnEditUser_(user, &local);
    }
    if (deleted)
        *deleted = classes;
    if (changed && lastSaved)
        m_Server.m_Option.Save();
    return result;
}
