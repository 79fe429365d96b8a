// Adding, editing and deleting disks: each keeps the image file, the disk's
// settings record and the open disk in the tree in step, and reports the
// change.
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

using namespace VirDiskText;
namespace fs = boost::filesystem;

namespace
{
// True for the formats from DISK_FORMAT_VHD through DISK_FORMAT_VHDX, bounds included. Only these
// go through ImageFileStep_ on an add or edit of a base disk; the RAM disk and any other format
// skip the file step.
bool IsImageFileFormat(int format)
{
    return format >= DISK_FORMAT_VHD && format <= DISK_FORMAT_VHDX;
}

// The block index of an image sits beside it under the image's full name with ".sha1" appended, so
// "a.vhd" gets "a.vhd.sha1".
std::wstring IndexPathOf(const std::wstring& image)
{
    return image + L".sha1";
}

// The copy's block index follows its image: the sample's own when it has
// one, none otherwise (an index left from an earlier file would describe
// other bytes).
void CopyIndexBeside(const fs::path& sourceImage, const std::wstring& targetImage)
{
    // The sample's index is found through CFileIndex, the copy's is named by IndexPathOf; both are
    // turned into filesystem paths before the checks below.
    const fs::path from = CFileIndex::GenIndexFilePath(sourceImage);
    const fs::path to(ws2utf8(IndexPathOf(targetImage)));
    boost::system::error_code ec;
    // The error code only keeps the checks from throwing: a source that cannot be examined counts
    // as having no index, so any index already at the target is removed.
    if (fs::is_regular_file(from, ec))
        Copy_File(from, to, true);
    else if (fs::is_regular_file(to, ec))
        fs::remove(to, ec);
}
}  // namespace

// Writes every disk column of the record from the info. The caller holds the settings-tree lock,
// as every call in this file does. A null record is left alone.
void CVirDiskManager::SetOptionSubItem(const TreeListItemPtr& record, const _virdiskinfo& info,
                                       const std::wstring* path, const Path& treePath)
{
    if (!record)
        return;
    // Column 1 holds the disk ID; NewID_ and DelRecords_ read the same column to find IDs and
    // records.
    record->SetItemDataValU(1, info.m_dwID);
    record->SetItemData(CListDataDisk::kName, FixedText(info.m_szName));
    record->SetItemDataVal(CListDataDisk::kType, info.m_byType);
    // With a path given, the resolved absolute path is stored, not the text the request carried.
    record->SetItemData(CListDataDisk::kDiskPath, path ? *path : FixedText(info.m_szDiskPath));
    record->SetItemDataVal(CListDataDisk::kIsSystemDisk, info.m_bIsSystemDisk ? 1 : 0);
    record->SetItemDataVal(CListDataDisk::kClientLetter, info.m_nClientLetter);
    record->SetItemDataVal(CListDataDisk::kLastWriteTime, info.m_tLastWriteTime);
    record->SetItemDataValU(CListDataDisk::kCapacity, info.m_nCapacity);
    record->SetItemDataValU(CListDataDisk::kFileSize, info.m_nFileSize);
    record->SetItemDataVal(CListDataDisk::kSha1Index, info.m_bSha1Index ? 1 : 0);
    record->SetItemDataVal(CListDataDisk::kIsPersonal, info.m_bIsPersonal ? 1 : 0);
    record->SetItemDataValU(CListDataDisk::kPersonalID, info.m_dwPersonalID);
    record->SetItemDataValU(CListDataDisk::kClass, info.m_dwClass);
    // The last-modify column is stamped with the time of this write, whatever the info holds.
    record->SetItemDataVal(CListDataDisk::kLastModify, static_cast<int64_t>(std::time(nullptr)));
    // The parent column is taken from the node's place in the tree, not from the info's parent
    // field, so the record always names the parent it actually sits below.
    record->SetItemDataValU(CListDataDisk::kParentId, ParentIDOf(treePath));
    record->SetItemData(CListDataDisk::kSystemVersion, FixedText(info.m_szSystemVersion));
}

// An empty path or one with a root directory comes back unchanged. A relative path is joined to a
// folder from GetSpecialFolder, using 16 for system disks and 17 otherwise, through
// DiskPathRules::MakeAbsolute.
std::wstring CVirDiskManager::MakeAbsoluteDiskPath(const std::wstring& path, bool system)
{
    if (path.empty() || fs::path(ws2utf8(path)).has_root_directory())
        return path;
    const fs::path folder =
        system ? m_Server.m_Option.GetSpecialFolder(16, L"boot") : m_Server.m_Option.GetSpecialFolder(17, L"boot");
    // Without a folder a relative path has nowhere safe to go.
    if (folder.empty())
        return std::wstring();
    return DiskPathRules::MakeAbsolute(path, folder);
}

// A conflict means another disk of the same format whose path matches by DiskPathRules::SamePath.
// The same file under a different format does not count. The caller holds m_Lock.
bool CVirDiskManager::PathConflict_(int format, const std::wstring& path)
{
    return m_DiskTree
        .for_each_all_sub_ret(
            m_DiskTree.GetRoot(),
            [format, &path](const std::wstring&, const DiskPtr& disk, const Path&)
            { return disk->GetFormatType() == format && DiskPathRules::SamePath(disk->GetDiskPath(), path); },
            Path(), true)
        .first;
}

// IDs are gathered from two places. Every node key in the tree counts, placeholders included. So
// does every record in the disk table, which covers a record whose disk never opened. Example:
// nodes 1, 2 and 4 plus a record with ID 3 leave 5 as the lowest free ID.
uint32_t CVirDiskManager::NewID_()
{
    std::set<uint32_t> taken;
    m_DiskTree.for_each_node_sub_ret(
        m_DiskTree.GetRoot(),
        [&taken](const std::wstring& key, const DiskPtr&, const Path&)
        {
            taken.insert(KeyID(key));
            return true;
        },
        Path(), false);
    {
        // The settings-tree lock is taken only for the table walk, inside m_Lock, as the lock
        // order requires.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        if (sub.first && sub.second)
            sub.second->for_each_all(
                [&taken](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&)
                {
                    if (record)
                        taken.insert(record->GetItemDataValDWORD(1));
                    return true;
                });
    }
    return Tree::LowestFreeID(taken);
}

// The image-file step of an add or edit of a base disk: copy a sample, create
// a new image, or take the existing file's capacity and format.
int CVirDiskManager::ImageFileStep_(_virdiskinfo& info, const std::wstring& path, const char* what)
{
    // Each log line starts with the operation's name, e.g. "Add disk error: ", followed by the
    // status name and the path.
    const std::string prefix = std::string(what) + " error: ";
    uint64_t capacity = 0;
    int code = 0;
    // Capacity and format are read from whatever file is at the path. Target::Image means that
    // file is a readable image, and Target::Foreign means a file that is no image, which no step
    // here overwrites.
    const DiskPathRules::Target target = DiskPathRules::ProbeTarget(m_Server, path, &capacity, &code);
    const bool readable = target == DiskPathRules::Target::Image;
    const std::wstring source = FixedText(info.m_szPersonDiskCopyFrom);
    // Case one: a new disk copied from a sample. The sample must resolve inside the sample folder,
    // the target must not be a foreign file, and the copy must succeed; otherwise the result is
    // ERRORSTATUS_COPYFROM.
    if (info.m_bNewPersonDisk && !source.empty())
    {
        fs::path sample;
        // Only an image inside the sample folder, and never over a file that is no image.
        if (!DiskPathRules::ResolveCopySource(source, m_Server.m_Option.GetSampleDiskPath(), sample) ||
            target == DiskPathRules::Target::Foreign || !Copy_File(sample, fs::path(ws2utf8(path)), true))
        {
            LogError((prefix + "ERRORSTATUS_COPYFROM, path:").c_str(), path);
            return ERRORSTATUS_COPYFROM;
        }
        CopyIndexBeside(sample, path);
        // If the copy's capacity cannot be read, the info keeps its own capacity and type and the
        // step still succeeds.
        if (ORVANEDISK_Capacity_DiskFile(m_Server, path.c_str(), &capacity, &code))
        {
            info.m_nCapacity = capacity;
            info.m_byType = static_cast<uint8_t>(code);
        }
        return ERRORSTATUS_SUCCESS;
    }
    // Case two: a new disk with no sample. A capacity of 0 keeps whatever file is there and
    // creates nothing. Otherwise the file is created again unless it is already an image of that
    // capacity and type. Example: asking for 20 GiB over an existing 10 GiB VHD recreates it.
    if (info.m_bNewPersonDisk)
    {
        if (info.m_nCapacity != 0 && (!readable || capacity != info.m_nCapacity || code != info.m_byType))
        {
            if (target == DiskPathRules::Target::Foreign ||
                !ORVANEDISK_DiskFile_Create_Type(m_Server, path.c_str(), info.m_nCapacity, info.m_byType))
            {
                LogError((prefix + "ERRORSTATUS_CREATEDISK, path:").c_str(), path);
                return ERRORSTATUS_CREATEDISK;
            }
        }
        return ERRORSTATUS_SUCCESS;
    }
    // Case three: an existing file. It must be a readable image, and its real capacity and format
    // replace what the request gave.
    if (!readable)
    {
        LogError((prefix + "ERRORSTATUS_NOEXISTDISK, path:").c_str(), path);
        return ERRORSTATUS_NOEXISTDISK;
    }
    info.m_nCapacity = capacity;
    info.m_byType = static_cast<uint8_t>(code);
    return ERRORSTATUS_SUCCESS;
}

// The ID and path checks an add makes before and again just before the
// disk goes into the tree; the caller holds m_Lock.
int CVirDiskManager::AddChecks_(const _virdiskinfo& info, const std::wstring& path, const char* what)
{
    // An ID of 0 is not checked here because it is assigned later, under the exclusive lock, by
    // NewID_.
    const std::string prefix = std::string(what) + " error: ";
    Path found;
    if (info.m_dwID != 0 && Find_(info.m_dwID, found).first)
    {
        LogError((prefix + "ERRORSTATUS_ADDHAVEID, path:").c_str(), path);
        return ERRORSTATUS_ADDHAVEID;
    }
    // The RAM disk has no file, so it is exempt from the path check.
    if (info.m_byType != DISK_FORMAT_RAMDISK && PathConflict_(info.m_byType, path))
    {
        LogError((prefix + "ERRORSTATUS_DISKPATH, path:").c_str(), path);
        return ERRORSTATUS_DISKPATH;
    }
    return ERRORSTATUS_SUCCESS;
}

int CVirDiskManager::AddLun(_virdiskinfo& info, boost::json::object* reply)
{
    // A request with no type takes the format detected from the file at the given path. If
    // detection fails the type stays 0 and the range check below refuses it.
    std::wstring path = FixedText(info.m_szDiskPath);
    if (info.m_byType == 0 && !path.empty())
    {
        int code = 0;
        if (Get_DiskFile_Type(fs::path(ws2utf8(path)), &code))
            info.m_byType = static_cast<uint8_t>(code);
    }
    // The request needs the record size, a type from 1 to 10, a name, and a path unless it is a
    // RAM disk.
    if (info.m_dwSize != _virdiskinfo::kSize || info.m_byType < 1 || info.m_byType > 10 ||
        (path.empty() && info.m_byType != DISK_FORMAT_RAMDISK) || FixedText(info.m_szName).empty())
    {
        LogError("Add disk error: ERRORSTATUS_PARAMETER, path:", path);
        return ERRORSTATUS_PARAMETER;
    }
    const std::wstring given = path;
    path = MakeAbsoluteDiskPath(path, info.m_bIsSystemDisk != 0);
    // An empty result from a non-empty path means no root folder was available, which is reported
    // as a parameter error.
    if (path.empty() && !given.empty())
    {
        LogError("Add disk error: ERRORSTATUS_PARAMETER, path:", given);
        return ERRORSTATUS_PARAMETER;
    }
    // The absolute path is written back into the request, so the record and any chained add see
    // the resolved path.
    CopyFixed(info.m_szDiskPath, path);
    {
        // First check, under the shared lock, so that a refused request does no file work. The
        // file step then runs with no manager lock held.
        std::shared_lock lock(m_Lock);
        if (int status = AddChecks_(info, path, "Add disk"))
            return status;
    }
    if (IsImageFileFormat(info.m_byType))
    {
        if (int status = ImageFileStep_(info, path, "Add disk"))
            return status;
    }
    // A VHD whose parent chain could be added in full was added as a child of that chain, and the
    // add ends there. CheckVHDParent works on a copy, so this request's info is not touched by
    // that path.
    if (info.m_byType == DISK_FORMAT_VHD && CheckVHDParent(path, info))
        return ERRORSTATUS_SUCCESS;

    // Second check, under the exclusive lock: another add may have taken the ID or the path while
    // the file step ran unlocked.
    std::unique_lock lock(m_Lock);
    if (int status = AddChecks_(info, path, "Add disk"))
        return status;
    auto [haveTable, record] = NewDiskRecord();
    if (!haveTable || !record)
    {
        LogError("Add disk error: ERRORSTATUS_SAVEOPTION, path:", path);
        return ERRORSTATUS_SAVEOPTION;
    }
    if (info.m_dwID == 0)
        info.m_dwID = NewID_();
    const Path treePath = IDPath(info.m_dwID);
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        SetOptionSubItem(record, info, &path, treePath);
    }
    bool changed = false;
    // addAlways is false, so the disk goes into the tree only if it opens. The record joins the
    // table only after that.
    bool saved = info.m_dwID != 0 && OpenAndAddLun_(treePath, record, false, &changed);
    if (saved)
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        saved = sub.first && sub.second && sub.second->AddListData(treePath, record).first;
    }
    // Rollback order: the table record first, then the opened disk is closed, its node erased, and
    // the opened-ID sets rebuilt.
    if (!saved || !SaveOption())
    {
        // As AddLun_: neither the tree nor the settings keep the disk that
        // was refused, or the next save would store it after all.
        if (saved)
        {
            boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
            m_Server.m_Option.DelSubItem(OPTSUB_Luns, info.m_dwID);
        }
        if (DiskPtr opened = GetLun_(info.m_dwID))
            opened->Close(false, false, nullptr);
        EraseDisk_(info.m_dwID);
        UpdateOpenedIDList_();
        LogError("Add disk error: ERRORSTATUS_SAVEOPTION, path:", path);
        return ERRORSTATUS_SAVEOPTION;
    }
    {
        // The caller's info returns the type and capacity that the record holds once the open has
        // finished.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        info.m_byType = static_cast<uint8_t>(record->GetItemDataVal(CListDataDisk::kType));
        info.m_nCapacity = record->GetItemDataValU(CListDataDisk::kCapacity);
    }
    UpdateOpenedIDList_();
    // With a reply object the record is exported into it. Without one, the addition is pushed to
    // the event stream instead.
    if (reply)
        ExportRecord(record, *reply);
    else
        OnAddLunToSSE(record, treePath);
    return ERRORSTATUS_SUCCESS;
}

// The info comes by value, so the caller's request stays as it was. Clearing the copy's new-disk
// fields keeps the chain's files as they are.
bool CVirDiskManager::CheckVHDParent(const std::wstring& imagePath, _virdiskinfo info)
{
    // The chain is taken as it stands on disk: a request for a new image
    // must not recreate a parent the chain leads to.
    info.m_bNewPersonDisk = 0;
    info.m_szPersonDiskCopyFrom[0] = 0;
    return CheckVHDParent_(imagePath, info, 0);
}

// Returns true only when every image of the chain, this one included, was added. The base is added
// with AddLun and each level above it with AddSubLun. The ID each step gets becomes the parent ID
// of the next.
bool CVirDiskManager::CheckVHDParent_(const std::wstring& imagePath, _virdiskinfo& info, int depth)
{
    // A chain of parents names files, not disks: bound it like the tree.
    if (depth > kMaxTreeDepth)
        return false;
    auto image = std::make_shared<CVHDFile>(m_Server);
    // A file that does not open as a VHD ends the chain with false.
    if (!image->Open(imagePath))
        return false;
    const fs::path file(ws2utf8(imagePath));
    std::string parentName = image->GetParentFileName().string();
    // No parent name means this file is the base. If it has the same file name as the requested
    // image, false lets the caller add it as an ordinary base disk.
    if (parentName.empty())
    {
        const fs::path requested(ws2utf8(FixedText(info.m_szDiskPath)));
        if (requested.filename() == file.filename())
        {
            image->Close(false, false, nullptr);
            return false;
        }
        // A base image reached from a child: added as a base disk of its own.
        CopyFixed(info.m_szName, utf82ws(file.stem().string()));
        CopyFixed(info.m_szDiskPath, imagePath);
        image->Close(false, false, nullptr);
        // The nested AddLun reaches CheckVHDParent again for this base. The base has no parent and
        // now carries the requested name, so that check returns false and the base is added as a
        // plain disk.
        return AddLun(info, nullptr) == ERRORSTATUS_SUCCESS;
    }
    // The image is closed before the parent is examined, so no file of the chain stays open during
    // the nested adds.
    image->Close(false, false, nullptr);
    // A parent name starting with ".\" or "./" loses that prefix. A name that is still relative is
    // taken from this image's folder, so ".\base.vhd" beside "u\child.vhd" becomes "u\base.vhd".
    if (parentName.rfind(".\\", 0) == 0 || parentName.rfind("./", 0) == 0)
        parentName.erase(0, 2);
    fs::path parent(parentName);
    if (!parent.has_root_directory())
        parent = file.parent_path() / parent;
    boost::system::error_code ec;
    if (!fs::is_regular_file(parent, ec))
        return false;
    if (!CheckVHDParent_(utf82ws(parent.string()), info, depth + 1))
        return false;
    // The ID the level below received becomes this level's parent. The ID is reset to 0 so that
    // AddSubLun_ picks a new one.
    info.m_dwParentID = info.m_dwID;
    info.m_dwID = 0;
    CopyFixed(info.m_szName, utf82ws(file.stem().string()));
    CopyFixed(info.m_szDiskPath, imagePath);
    info.m_bNewPersonDisk = 0;
    return AddSubLun(info, nullptr) == ERRORSTATUS_SUCCESS;
}

int CVirDiskManager::AddSubLun(_virdiskinfo& info, boost::json::object* reply)
{
    // A child needs a parent ID, a name and a path. Its path always resolves against the system
    // root folder, and its format is forced to VHD.
    std::wstring path = FixedText(info.m_szDiskPath);
    if (info.m_dwSize != _virdiskinfo::kSize || info.m_dwParentID == 0 || FixedText(info.m_szName).empty() ||
        path.empty())
        return ERRORSTATUS_PARAMETER;
    path = MakeAbsoluteDiskPath(path, true);
    if (path.empty())
        return ERRORSTATUS_PARAMETER;
    CopyFixed(info.m_szDiskPath, path);
    info.m_byType = DISK_FORMAT_VHD;
    DiskPtr parent;
    DiskPtr copyFrom;
    {
        // Under the shared lock: the ID and path checks, and the parent must be in the tree, open
        // and a system disk. The parent is kept by shared pointer across the unlocked file work
        // that follows.
        std::shared_lock lock(m_Lock);
        if (int status = AddChecks_(info, path, "Add subdisk"))
            return status;
        parent = GetLun_(info.m_dwParentID);
        if (!parent || !parent->IsOpen() || !parent->m_bIsSystemDisk)
        {
            LogError("Add subdisk error: ERRORSTATUS_NOHAVEPARENT, path:", path);
            return ERRORSTATUS_NOHAVEPARENT;
        }
        if (info.m_bNewPersonDisk && info.m_dwCopyFromID)
            copyFrom = GetLun_(info.m_dwCopyFromID);
    }
    const std::wstring name = FixedText(info.m_szName);
    // A new personal disk may start as a copy of another disk's file, but never over a foreign
    // file. After a good copy the new-disk flag is cleared, so the copied file is opened if it
    // fits the parent.
    if (copyFrom && DiskPathRules::ProbeTarget(m_Server, path, nullptr, nullptr) != DiskPathRules::Target::Foreign)
    {
        const fs::path from(ws2utf8(copyFrom->GetDiskPath()));
        if (Copy_File(from, fs::path(ws2utf8(path)), true))
        {
            CopyIndexBeside(from, path);
            info.m_bNewPersonDisk = 0;
        }
    }
    uint64_t capacity = 0;
    int code = 0;
    const DiskPathRules::Target target = DiskPathRules::ProbeTarget(m_Server, path, &capacity, &code);
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    // The child file is created afresh unless it is already a VHD image with the parent's capacity
    // and no new disk was asked for. Otherwise the existing file is opened as a restore point on
    // top of the parent.
    if (target != DiskPathRules::Target::Image || capacity != parent->GetCapacity() || code != DISK_FORMAT_VHD ||
        info.m_bNewPersonDisk)
    {
        // A file that is no image is never replaced by the new child.
        bool made = target != DiskPathRules::Target::Foreign &&
                    disk->CreateSubDisk(path, parent.get(), name.c_str(), 0, info.m_bIsPersonal,
                                        info.m_dwPersonalID, false);
        if (made)
        {
            disk->m_nID = info.m_dwID;
            // The checks run again under the exclusive lock before insertion, since the shared
            // lock was given up for the file work.
            std::unique_lock lock(m_Lock);
            if (int status = AddChecks_(info, path, "Add subdisk"))
            {
                disk->Close(false, false, nullptr);
                return status;
            }
            made = AddSubLun_(parent, disk, reply);
        }
        if (!made)
        {
            LogError("Add subdisk error: ERRORSTATUS_CREATEDISK, path:", path);
            return ERRORSTATUS_CREATEDISK;
        }
        // On success the caller's info returns the ID that was actually used.
        info.m_dwID = disk->m_nID;
        return ERRORSTATUS_SUCCESS;
    }
    info.m_nCapacity = parent->GetCapacity();
    // The existing child file opens with the parent as the disk below it and no client letter. It
    // inherits the parent's system-disk flag.
    _diskpara para;
    para.Type = DISK_FORMAT_VHD;
    para.OpenKind = DISK_OPEN_RESTORE;
    para.IsSystemDisk = parent->m_bIsSystemDisk;
    para.ID = info.m_dwID;
    para.DiskPath = path;
    para.Name = name;
    para.DownDisk = parent.get();
    para.ClientLetter = 0;
    para.IsPersonal = info.m_bIsPersonal;
    para.PersonalID = info.m_dwPersonalID;
    if (!disk->Open(&para))
        return ERRORSTATUS_SAVEOPTION;
    std::unique_lock lock(m_Lock);
    if (int status = AddChecks_(info, path, "Add subdisk"))
    {
        disk->Close(false, false, nullptr);
        return status;
    }
    if (!AddSubLun_(parent, disk, reply))
        return ERRORSTATUS_SAVEOPTION;
    info.m_dwID = disk->m_nID;
    return ERRORSTATUS_SUCCESS;
}

bool CVirDiskManager::AddSubLun(const DiskPtr& parent, const DiskPtr& disk, boost::json::object* reply)
{
    std::unique_lock lock(m_Lock);
    return AddSubLun_(parent, disk, reply);
}

// The caller holds m_Lock. The parent must still be in the tree. The child's node sits directly
// under the parent's node, keyed by the child's ID, which is assigned here when it is 0.
bool CVirDiskManager::AddSubLun_(const DiskPtr& parent, const DiskPtr& disk, boost::json::object* reply)
{
    if (!parent || !disk)
        return false;
    Path parentPath;
    if (!Find_(parent->m_nID, parentPath).first)
        return false;
    if (disk->m_nID == 0)
        disk->m_nID = NewID_();
    if (disk->m_nID == 0)
        return false;
    Path path(parentPath);
    path /= IDPath(disk->m_nID);
    return AddLun_(path, disk, reply);
}

// Adds an already built disk as a base disk at the top of the tree. Like AddSubLun, it assigns an
// ID when the disk has none.
bool CVirDiskManager::AddLunPtr(const DiskPtr& disk, boost::json::object* reply)
{
    if (!disk)
        return false;
    std::unique_lock lock(m_Lock);
    if (disk->m_nID == 0)
        disk->m_nID = NewID_();
    if (disk->m_nID == 0)
        return false;
    return AddLun_(IDPath(disk->m_nID), disk, reply);
}

bool CVirDiskManager::AddLun_(const Path& path, const DiskPtr& disk, boost::json::object* reply)
{
    // The caller holds m_Lock. The record is built from the open disk, and CheckLastWriteTime then
    // brings its file columns up to the file without stamping.
    auto [haveTable, record] = NewDiskRecord();
    if (!haveTable || !record || !disk)
        return false;
    _virdiskinfo info;
    disk->SetVirDiskInfo(info, PathText(path));
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        SetOptionSubItem(record, info, nullptr, path);
    }
    CheckLastWriteTime(record, disk, false);
    // The node may exist already as a placeholder that keeps nodes below it. That is remembered
    // here so a failure restores it instead of erasing the node and what lies below.
    const Tree::tree_type* before = m_DiskTree.NodeAt(path);
    const bool placeholder = before && !before->data();
    if (!PutDisk_(path, disk))
        return false;
    bool added = false;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        added = sub.first && sub.second && sub.second->AddListData(path, record).first;
    }
    if (!added || !SaveOption())
    {
        // A false return leaves tree and settings as they were: the caller
        // deletes the disk it handed in, and a node or record left behind
        // would serve a file that is gone (and be saved with the next change).
        if (added)
        {
            boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
            m_Server.m_Option.DelSubItem(OPTSUB_Luns, disk->m_nID);
        }
        if (Tree::tree_type* node = placeholder ? m_DiskTree.NodeAt(path) : nullptr)
        {
            node->data() = DiskPtr();  // the placeholder keeps the nodes below it
            // The node's data was changed outside PutDisk_ and EraseDisk_, so the index is rebuilt
            // from the tree.
            Reindex_();
        }
        else
        {
            EraseDisk_(disk->m_nID);
        }
        return false;
    }
    // The add callback runs only after the record is saved, and it runs under m_Lock.
    UpdateOpenedIDList_();
    if (m_OnAddLun)
        m_OnAddLun(info);
    if (reply)
        ExportRecord(record, *reply);
    else
        OnAddLunToSSE(record, path);
    return true;
}

// Used when the edit keeps the same file and format: the open disk stays, and only its record is
// rewritten, stamped and saved.
int CVirDiskManager::KeepImageEdit_(_virdiskinfo& info, const std::wstring& path, const Path& treePath,
                                    const DiskPtr& disk, boost::json::object& out)
{
    disk->GetVirDiskInfo(info);
    const TreeListItemPtr record = FindRecord(disk->m_nID);
    if (!record)
        return ERRORSTATUS_NOTFOUND;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        SetOptionSubItem(record, info, &path, treePath);
    }
    CheckLastWriteTime(record, disk, false);
    if (!SaveOption())
        return ERRORSTATUS_SAVEOPTION;
    ExportRecord(record, out);
    return ERRORSTATUS_SUCCESS;
}

// The new disk is opened from a fresh record before the old one is touched, so a failed open
// leaves the old disk serving as before. A null parent opens a base disk, a given parent opens a
// child on top of it.
int CVirDiskManager::EditImage_(_virdiskinfo& info, const std::wstring& path, const Path& treePath,
                                const DiskPtr& old, const DiskPtr& parent, boost::json::object& out)
{
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    auto [haveTable, record] = NewDiskRecord();
    if (!haveTable || !record)
        return ERRORSTATUS_NOTFOUND;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        SetOptionSubItem(record, info, &path, treePath);
    }
    bool changed = false;
    if (!OpenLun_(disk, record, parent != nullptr, parent, &changed))
        return ERRORSTATUS_NOTFOUND;
    // The old disk's removal is posted to the registry, the old disk is closed, and the new disk
    // takes the same tree node, so the ID and path stay unchanged.
    PostDelLun(old->m_nID, false, 0);
    old->Close(false, false, nullptr);
    PutDisk_(treePath, disk);
    // Client disks may still reach the old disk by plain pointer: the
    // registry holds it until none does.
    PostCheckLunClosed(DiskList{old});
    {
        // The table record is replaced by the fresh record through UpdateListData, after the tree
        // already holds the new disk.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        if (sub.first && sub.second)
            sub.second->UpdateListData(record);
    }
    if (!SaveOption())
        return ERRORSTATUS_SAVEOPTION;
    ExportRecord(record, out);
    return ERRORSTATUS_SUCCESS;
}

int CVirDiskManager::EditLun(_virdiskinfo& info, boost::json::object* reply)
{
    // The same request checks as AddLun, and an ID is required as well. The whole edit holds
    // m_Lock exclusively, including the file step.
    std::wstring path = FixedText(info.m_szDiskPath);
    if (info.m_byType == 0 && !path.empty())
    {
        int code = 0;
        if (Get_DiskFile_Type(fs::path(ws2utf8(path)), &code))
            info.m_byType = static_cast<uint8_t>(code);
    }
    if (info.m_dwSize != _virdiskinfo::kSize || info.m_dwID == 0 || FixedText(info.m_szName).empty() ||
        info.m_byType < 1 || info.m_byType > 10 || (path.empty() && info.m_byType != DISK_FORMAT_RAMDISK))
        return ERRORSTATUS_PARAMETER;
    std::unique_lock lock(m_Lock);
    Path treePath;
    Tree::result_type found = Find_(info.m_dwID, treePath);
    // Only top-level disks are edited here; a node below another goes through EditSubLun.
    if (!found.first || !found.second || !treePath.single())
        return ERRORSTATUS_NOTFOUND;
    const DiskPtr disk = found.second;
    const std::wstring given = path;
    path = MakeAbsoluteDiskPath(path, info.m_bIsSystemDisk != 0);
    if (path.empty() && !given.empty())
        return ERRORSTATUS_PARAMETER;
    CopyFixed(info.m_szDiskPath, path);
    boost::json::object local;
    boost::json::object& out = reply ? *reply : local;
    int status;
    // Same format and same path means the image stays open and only its record changes.
    if (info.m_byType == disk->GetFormatType() && DiskPathRules::SamePath(path, disk->GetDiskPath()))
        status = KeepImageEdit_(info, path, treePath, disk, out);
    else
    {
        if (info.m_byType != DISK_FORMAT_RAMDISK && PathConflict_(info.m_byType, path))
            return ERRORSTATUS_DISKPATH;
        // A base disk with any nodes below it, placeholders included, cannot change its image,
        // because the disks below depend on its file.
        if (HaveChild_(info.m_dwID) > 0)
            return ERRORSTATUS_HAVECHILD;
        if (IsImageFileFormat(info.m_byType))
        {
            if (int file = ImageFileStep_(info, path, "Edit disk"))
                return file;
        }
        status = EditImage_(info, path, treePath, disk, nullptr, out);
    }
    if (status != ERRORSTATUS_SUCCESS)
        return status;
    // The callback gets the disk now at the node, which is the new disk after EditImage_. It gets
    // the exported record only when the caller passed no reply.
    RunOnEditLunFunc(ItemAt_(treePath).second, treePath, reply ? nullptr : &local);
    UpdateOpenedIDList_();
    return ERRORSTATUS_SUCCESS;
}

// Edits a disk below another. Its path resolves against the system root folder, and it stays a VHD
// system disk with no client letter.
int CVirDiskManager::EditSubLun(_virdiskinfo& info, boost::json::object* reply)
{
    std::wstring path = FixedText(info.m_szDiskPath);
    if (info.m_dwSize != _virdiskinfo::kSize || info.m_dwID == 0 || FixedText(info.m_szName).empty() ||
        path.empty())
        return ERRORSTATUS_PARAMETER;
    std::unique_lock lock(m_Lock);
    Path treePath;
    Tree::result_type found = Find_(info.m_dwID, treePath);
    // A top-level disk is refused here; EditLun handles those.
    if (!found.first || !found.second || treePath.single())
        return ERRORSTATUS_NOTFOUND;
    const DiskPtr disk = found.second;
    path = MakeAbsoluteDiskPath(path, true);
    if (path.empty())
        return ERRORSTATUS_PARAMETER;
    CopyFixed(info.m_szDiskPath, path);
    const bool wasPersonal = disk->m_bIsPersonal != 0;
    boost::json::object local;
    boost::json::object& out = reply ? *reply : local;
    int status;
    if (DiskPathRules::SamePath(path, disk->GetDiskPath()))
    {
        info.m_nClientLetter = 0;
        info.m_byType = DISK_FORMAT_VHD;
        info.m_bIsSystemDisk = 1;
        status = KeepImageEdit_(info, path, treePath, disk, out);
    }
    else
    {
        info.m_byType = DISK_FORMAT_VHD;
        if (PathConflict_(DISK_FORMAT_VHD, path))
        {
            LogError("Edit subdisk error: ERRORSTATUS_DISKPATH, path:", path);
            return ERRORSTATUS_DISKPATH;
        }
        if (HaveChild_(info.m_dwID) > 0)
        {
            LogError("Edit subdisk error: ERRORSTATUS_HAVECHILD, path:", path);
            return ERRORSTATUS_HAVECHILD;
        }
        // The parent is the disk at the node one level up. A placeholder there counts as no
        // parent.
        Tree::result_type up = ItemAt_(Tree::GetParentPath(treePath));
        const DiskPtr parent = up.first ? up.second : DiskPtr();
        if (!parent || !parent->IsOpen() || !parent->m_bIsSystemDisk)
        {
            LogError("Edit subdisk error: ERRORSTATUS_NOHAVEPARENT, path:", path);
            return ERRORSTATUS_NOHAVEPARENT;
        }
        uint64_t capacity = 0;
        int code = 0;
        const DiskPathRules::Target target = DiskPathRules::ProbeTarget(m_Server, path, &capacity, &code);
        // As in AddSubLun, a new child file is made unless a VHD of the parent's capacity is
        // already there and no new disk was asked for. The scratch disk is closed again so that
        // EditImage_ opens the file itself.
        if (target != DiskPathRules::Target::Image || code != DISK_FORMAT_VHD ||
            capacity != parent->GetCapacity() || info.m_bNewPersonDisk)
        {
            auto scratch = std::make_shared<CVirtualDisk>(m_Server);
            const std::wstring name = FixedText(info.m_szName);
            if (target == DiskPathRules::Target::Foreign ||
                !scratch->CreateSubDisk(path, parent.get(), name.c_str(), 0, info.m_bIsPersonal,
                                        info.m_dwPersonalID, false))
            {
                LogError("Edit subdisk error: ERRORSTATUS_CREATEDISK, path:", path);
                return ERRORSTATUS_CREATEDISK;
            }
            scratch->Close(false, false, nullptr);
        }
        info.m_nCapacity = parent->GetCapacity();
        info.m_nClientLetter = 0;
        info.m_bIsSystemDisk = parent->m_bIsSystemDisk;
        status = EditImage_(info, path, treePath, disk, parent, out);
    }
    if (status != ERRORSTATUS_SUCCESS)
        return status;
    // A child that just became personal has a removal posted to the registry with forget set,
    // passing its personal ID as the one to skip.
    if (!wasPersonal && info.m_bIsPersonal)
        PostDelLun(info.m_dwID, true, info.m_dwPersonalID);
    RunOnEditLunFunc(ItemAt_(treePath).second, treePath, reply ? nullptr : &local);
    UpdateOpenedIDList_();
    return ERRORSTATUS_SUCCESS;
}

// A record and everything below it are gathered by the text of their table paths. With the top at
// "3.7", the walk takes "3.7" and "3.7.9" but not "3.70".
bool CVirDiskManager::DelRecords_(uint32_t id)
{
    // The disk's record and those below it, parents first, to put back.
    std::vector<std::pair<TreeListPath, TreeListItemPtr>> records;
    bool removed = false;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        if (!sub.first || !sub.second)
            return false;
        std::string top;
        sub.second->for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& at) {
            const std::string text = at.dump();
            if (top.empty() && record && record->GetItemDataValU(1) == id)
                top = text;
            if (!top.empty() && (text == top || text.rfind(top + ".", 0) == 0))
                records.emplace_back(at, record);
            return true;
        });
        removed = m_Server.m_Option.DelSubItem(OPTSUB_Luns, id);
    }
    // A disk without a record has nothing to save away: true without a save.
    if (!removed)
        return records.empty();
    if (SaveOption())
        return true;
    // A failed save puts every gathered record back in walk order, so each parent is in place
    // before its children.
    boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
    auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
    for (const auto& [at, record] : records)
        sub.second->AddListData(at, record);
    return false;
}

int CVirDiskManager::DelLun_(uint32_t id, bool noFlush, bool removeFiles, boost::json::object* reply,
                             std::set<uint32_t>* deleted)
{
    Path path;
    const Tree::result_type found = Find_(id, path);
    if (!found.first || !found.second)
        return ERRORSTATUS_NOTFOUND;
    boost::json::object local;
    boost::json::object& out = reply ? *reply : local;
    // The disk's row is read into the reply before anything is removed, while the settings still
    // hold it.
    m_Server.m_Option.GetDiskInfo(out, std::to_string(id).c_str(), -1, false);
    // The settings go first: a save that fails puts their records back and
    // leaves the disks running with their files, as if nothing was asked.
    if (!DelRecords_(id))
        return ERRORSTATUS_SAVEOPTION;
    DiskList stopped;
    // With forget set, StopLun_ stops the disk and the ones below it and lists them in `stopped`.
    // The node is then erased, and the index with it.
    StopLun_(id, noFlush, removeFiles, true, &stopped);
    EraseDisk_(id);
    // Each stopped disk is reported to the delete callback and added to the caller's set, so a
    // delete of a parent also reports all its children.
    for (const DiskPtr& disk : stopped)
    {
        if (m_OnDeleteLun)
            m_OnDeleteLun(disk->m_nID, disk);
        if (deleted)
            deleted->insert(disk->m_nID);
    }
    // With no reply object, the removed rows are broadcast as a notice. The total is read as a
    // number and cut to unsigned.
    if (!reply)
    {
        const boost::json::value* rows = local.if_contains("rows");
        const boost::json::value* total = local.if_contains("total");
        if (rows && total && total->is_number())
            Notice(*rows, static_cast<unsigned>(total->to_number<double>()), "removediskresponse", "removedisk");
    }
    UpdateOpenedIDList_();
    // The stopped disks go to the registry, which holds them until no client disk reaches them.
    PostCheckLunClosed(std::move(stopped));
    return ERRORSTATUS_SUCCESS;
}

// Takes m_Lock exclusively for the whole delete; DelLun_ expects the caller to hold it already.
int CVirDiskManager::DelLun(uint32_t id, bool noFlush, bool removeFiles, boost::json::object* reply,
                            std::set<uint32_t>* deleted)
{
    std::unique_lock lock(m_Lock);
    return DelLun_(id, noFlush, removeFiles, reply, deleted);
}
