// The local image copies against the server's disk list.
#include "OrvaneInstall/vhd/LocalVhdSet.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "OrvaneInstall/vhd/VHD.h"

namespace fs = boost::filesystem;
using Guard = std::lock_guard<std::recursive_mutex>;

namespace
{
// Column of a disk record that holds the disk ID; RecordID reads it.
constexpr uint32_t kColumnID = 1;

// The extension is compared without regard to case, so "A.VHD" counts; a name with no extension
// has an empty extension and fails.
bool HasVhdName(const fs::path& file)
{
    return wstringicmp(file.extension().wstring(), L".vhd") == 0;
}

// Whole paths are compared ignoring case; used to match unversioned names and to tell whether Open
// took the versioned file.
bool SameNoCase(const fs::path& a, const fs::path& b)
{
    return wstringicmp(a.wstring(), b.wstring().c_str()) == 0;
}

// The stored value is cut to 32 bits, the width of disk IDs everywhere else here.
uint32_t RecordID(const TreeListItemPtr& record)
{
    return static_cast<uint32_t>(record->GetItemDataValU(kColumnID));
}

// Opens read-only only to fsync; this works for a folder too, which RenameImageNoReplace relies
// on. False if either open or fsync fails.
bool SyncPath(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

// The record's system-disk flag picks the ID set; an empty set admits every ID, a non-empty one
// only its members. Example: system disk 12 against a chain {3, 5} is refused, against an empty
// chain it goes on to the name checks. Only data disks must carry a .vhd name.
bool CLocalVhdSet::IsCandidate(const TreeListItemPtr& record, const LocalVhdDiskList& disks, std::wstring* name)
{
    const uint32_t id = RecordID(record);
    const bool system = record->GetItemDataValU(CListDataDisk::kIsSystemDisk) != 0;
    const std::set<uint32_t>& ids = system ? disks.m_SystemChain : disks.m_DataDisks;
    if (!ids.empty() && ids.count(id) == 0)
        return false;
    // Only the last part of the server's path is kept, so every image lives directly in the boot
    // root.
    const std::wstring file = utf82ws(GetFilename(fs::path(ws2utf8(record->GetItemData(CListDataDisk::kDiskPath)))));
    if (!system && !HasVhdName(fs::path(file)))
        return false;
    // The name becomes a file of the boot folder: only a plain image name
    // that is none of the set's own files.
    if (!IsSafeImageName(file))
    {
        ORVANE_LOG(L"RefreshVhdList, refused disk name: " << id);
        return false;
    }
    if (name != nullptr)
        *name = file;
    return true;
}

// RefreshVhdList and LastStep call this before each walk, so status carries from one record to the
// next within a walk but not between walks.
void CLocalVhdSet::Reset()
{
    Guard lock(m_Lock);
    m_dwUpdateStatus = VHD_UPDATE_STATUS();
    m_Current = IMAGE_DETAIL_{0, 0, {}};
    m_System = IMAGE_DETAIL_{0, 0, {}};
}

// The server's version and size are stored now; the local write time and valid size stay 0 until
// the step has read the local file.
void CLocalVhdSet::Set(const TreeListItemPtr& record, unsigned state, const fs::path& localPath)
{
    Guard lock(m_Lock);
    m_dwUpdateStatus.m_dwStatus = state;
    m_dwUpdateStatus.m_dwLastImageID = RecordID(record);
    m_dwUpdateStatus.m_tLastImageWriteTime = 0;
    m_dwUpdateStatus.m_nValiddataSize = 0;
    m_Current.m_nVersion = record->GetItemDataValU(CListDataDisk::kLastWriteTime);
    m_Current.m_nFileSize = record->GetItemDataValU(CListDataDisk::kFileSize);
    m_Current.m_Path = localPath;
    // When the exchange names no first system disk (0), or outside a walk, every Set overwrites
    // m_System, so the last candidate set wins.
    const uint32_t first = m_pDisks != nullptr ? m_pDisks->m_dwFirstSystemDisk : 0;
    if (first == 0 || first == RecordID(record))
        m_System = m_Current;
}

// Among local VHDs whose unversioned name matches imagePath, the highest version wins; if none
// matches with a version above 0, imagePath itself is returned. Example: local versions 5 and 9 of
// one image give the 9 file.
fs::path CLocalVhdSet::FindLocalVHDfile(const fs::path& imagePath)
{
    Guard lock(m_Lock);
    fs::path result = imagePath;
    uint64_t best = 0;
    for (const fs::path& file : m_LocalVhds)
    {
        uint64_t version = 0;
        const fs::path plain = IMAGE_DETAIL_::GenNoVersionFilePath(file, &version);
        if (SameNoCase(plain, imagePath) && version > best)
        {
            result = file;
            best = version;
        }
    }
    return result;
}

void CLocalVhdSet::RefreshVhdList(const LocalVhdDiskList& disks, const LocalVhdFlags& flags)
{
    Guard lock(m_Lock);
    // Without a boot volume nothing is scanned and the previous status stays.
    if (m_Mng.Volume().empty())
        return;
    m_Root = m_Mng.GetRootFolder();
    // m_pDisks is valid only during this call; IsCandidate and Set read it, and it is cleared
    // before the status is checked.
    m_pDisks = &disks;
    m_LocalVhds.clear();
    // The last argument false keeps the scan to the root folder; default-named boot images are not
    // listed, so the sweep never removes them.
    Find_Directory(
        m_Root,
        [this](const fs::path& file) {
            if (HasVhdName(file) && !CVHDBootMng::IsDefaultName(file.filename().wstring()))
            {
                m_LocalVhds.push_back(file);
                ORVANE_LOG(L"RefreshVhdList, Find local vhd file: " << file.filename().wstring());
            }
            return true;
        },
        false);
    Reset();
    std::vector<fs::path> keep;
    // Null records are skipped; a RefreshStep returning false stops the walk, leaving the status
    // of the first disk that still needs work.
    disks.m_List.for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
        return !record || RefreshStep(record, keep);
    });
    m_pDisks = nullptr;
    int state = int(m_dwUpdateStatus.m_dwStatus);
    // Only a walk that ended at kFinish lets the boot manager check the system image names; it
    // takes the state by reference and may change it.
    if (state == VHD_UPDATE_STATUS::kFinish)
    {
        m_Mng.CheckVHDUpdateStatus(m_System.GenVersionFilePath().filename(), m_System.m_Path.filename(), state);
        m_dwUpdateStatus.m_dwStatus = uint32_t(state);
    }
    ORVANE_LOG(L"RefreshVhdList, m_dwUpdateStatus: " << m_dwUpdateStatus.FormatUpdateStatus());
    // The sweep runs only when every candidate is current and the super-user flag is off.
    if (m_dwUpdateStatus.m_dwStatus != VHD_UPDATE_STATUS::kFinish || flags.m_bSuperUser == 1)
        return;
    // Each local VHD no step opened this walk is removed along with its index; a failed removal
    // keeps the file in m_LocalVhds.
    for (auto it = m_LocalVhds.begin(); it != m_LocalVhds.end();)
    {
        if (std::find(keep.begin(), keep.end(), *it) != keep.end())
        {
            ++it;
            continue;
        }
        const bool removed = RemoveFile(*it);
        if (removed)
            RemoveFile(CFileIndex::GenIndexFilePath(*it));
        ORVANE_LOG(L"RefreshVhdList, Remove local vhd file: " << it->filename().wstring() << L", result:"
                                                              << (removed ? 1 : 0));
        it = removed ? m_LocalVhds.erase(it) : it + 1;
    }
    m_Mng.RestoreVHDWhenNormalAndRestoreBoot(true);
    CVHDBootMng::CleanTmpFiles_S(m_Root);
}

// True goes on to the next record; false means this disk still needs downloading and ends the
// walk.
bool CLocalVhdSet::RefreshStep(const TreeListItemPtr& record, std::vector<fs::path>& keep)
{
    std::wstring name;
    if (!IsCandidate(record, *m_pDisks, &name))
        return true;
    const unsigned state = m_dwUpdateStatus.m_dwStatus;
    // The first candidate of a walk turns kUnknow into kUnfinish; later ones carry the running
    // status.
    Set(record, state == VHD_UPDATE_STATUS::kUnknow ? VHD_UPDATE_STATUS::kUnfinish : state, m_Root / name);
    const fs::path versioned = m_Current.GenVersionFilePath();
    CDiskImage image{fs::path()};
    // The versioned name is tried first and the plain name as fallback.
    bool opened = image.Open(versioned, true) || image.Open(m_Current.m_Path, true);
    // A versioned file whose own write time is not the server version is closed with both flags
    // set (logged as a delete), and only the versioned name is tried again, so the plain file is
    // not taken in its place.
    if (opened && SameNoCase(image.Path(), versioned) && image.GetLastWriteTime() != m_Current.m_nVersion)
    {
        ORVANE_LOG(L"Delete local error vhd file: " << versioned.filename().wstring());
        image.Close(true, true);
        opened = image.Open(versioned, true);
    }
    bool current = false;
    if (opened)
    {
        // Whatever file opened is kept from the sweep, current or not.
        keep.push_back(image.Path());
        m_dwUpdateStatus.m_tLastImageWriteTime = image.GetLastWriteTime(m_Current);
        m_dwUpdateStatus.m_nValiddataSize = image.m_nSize;
        current = m_dwUpdateStatus.m_tLastImageWriteTime == m_Current.m_nVersion &&
                  m_dwUpdateStatus.m_nValiddataSize == m_Current.m_nFileSize;
        ORVANE_LOG(L"RefreshVhdList, Check old vhd file: " << name << L", Same verison: " << (current ? 1 : 0));
        if (!current)
        {
            ORVANE_LOG(L"RefreshVhdList, LastImageWriteTime is : "
                       << m_Current.m_nVersion << L", local ssd LastImageWriteTime is : "
                       << m_dwUpdateStatus.m_tLastImageWriteTime);
            ORVANE_LOG(L"RefreshVhdList, LastImageFileSize is : " << m_Current.m_nFileSize
                                                                  << L", local ssd LastImageFileSize is : "
                                                                  << m_dwUpdateStatus.m_nValiddataSize);
        }
    }
    else
        ORVANE_LOG(L"RefreshVhdList, can not find old vhd file : " << versioned.filename().wstring() << L", or : "
                                                                  << name);
    if (current)
    {
        // A kLastStep set by an earlier record is not lowered to kFinish, so its pending install
        // still runs.
        if (m_dwUpdateStatus.m_dwStatus != VHD_UPDATE_STATUS::kLastStep)
            m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kFinish;
        return true;
    }
    CDiskImage temp{fs::path()};
    if (!temp.Open(m_Current.GenTempFilePath(), true))
    {
        m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kUnfinish;
        return false;
    }
    m_dwUpdateStatus.m_tLastImageWriteTime = temp.GetTempLastWriteTime(m_Current);
    m_dwUpdateStatus.m_nValiddataSize = temp.m_nSize;
    // Example: server size 1000 and temp size 1000 give kLastStep; temp size 600 gives kUnfinish
    // and stops the walk.
    const bool complete = temp.m_nSize == m_Current.m_nFileSize;
    ORVANE_LOG(L"RefreshVhdList, Check temp vhd file: " << name << L", Same verison: " << (complete ? 1 : 0));
    if (complete)
    {
        // Size alone decides here; LastStep checks every block before install.
        m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kLastStep;
        return true;
    }
    ORVANE_LOG(L"RefreshVhdList, LastImageFileSize is : " << m_Current.m_nFileSize
                                                          << L", local ssd LastImageFileSize is : " << temp.m_nSize);
    m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kUnfinish;
    return false;
}

// Stops at the first candidate InstallStep cannot finish; the status then says whether to download
// again (kUnfinish) or retry the install (kLastStep).
bool CLocalVhdSet::LastStep(const LocalVhdDiskList& disks, const LocalVhdFlags& flags,
                            const std::string& sourceAddress)
{
    Guard lock(m_Lock);
    if (m_Mng.Volume().empty())
        return false;
    m_Root = m_Mng.GetRootFolder();
    m_pDisks = &disks;
    Reset();
    m_Installed.clear();
    bool done = false;
    disks.m_List.for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& path) {
        if (!record)
            return true;
        done = InstallStep(record, path);
        return done;
    });
    m_pDisks = nullptr;
    // done holds the last InstallStep's result, so a list with no candidates also returns false.
    if (!done)
        return false;
    if (flags.m_bUpdateMode == kMulticastMode)
    {
        const fs::path versioned = m_System.GenVersionFilePath();
        if (!m_System.m_Path.empty() && IsFile(versioned))
            done = m_OnMulticastDiskEnd && m_OnMulticastDiskEnd(versioned, sourceAddress);
        else if (!m_System.m_Path.empty() && IsFile(m_System.m_Path))
            done = m_OnMulticastDiskEnd && m_OnMulticastDiskEnd(m_System.m_Path, sourceAddress);
        if (done)
            return true;
        m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kLastStep;
        return false;
    }
    int state = int(m_dwUpdateStatus.m_dwStatus);
    // The boot manager may change the state; only kLastStep goes on to wire the boot set.
    m_Mng.CheckVHDUpdateStatus(m_System.GenVersionFilePath().filename(), m_System.m_Path.filename(), state);
    m_dwUpdateStatus.m_dwStatus = uint32_t(state);
    if (state != VHD_UPDATE_STATUS::kLastStep)
        return true;
    uint8_t keep = flags.m_bKeepMode;
    // The boot manager gets a copy, so m_Installed stays as the walk left it.
    std::list<fs::path> installed = m_Installed;
    if (m_Mng.SetVHDBootLastStep(m_System.GenVersionFilePath(), m_System.m_Path, keep, flags.m_bSuperUser == 0,
                                 installed, flags.m_bBootSource == 2))
    {
        // Boot source 2 means booted through the boot script, which needs a reboot before the new
        // images take effect.
        m_dwUpdateStatus.m_dwStatus = flags.m_bBootSource == 2 ? VHD_UPDATE_STATUS::kNeedReboot
                                                               : VHD_UPDATE_STATUS::kFinish;
        return true;
    }
    m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kLastStep;
    return false;
}

// True when the disk is already current or installed now; false sets the status that tells the
// caller what to repeat.
bool CLocalVhdSet::InstallStep(const TreeListItemPtr& record, const TreeListPath& treePath)
{
    std::wstring name;
    if (!IsCandidate(record, *m_pDisks, &name))
        return true;
    const unsigned state = m_dwUpdateStatus.m_dwStatus;
    // Here a first kUnknow becomes kLastStep rather than kUnfinish.
    Set(record, state == VHD_UPDATE_STATUS::kUnknow ? VHD_UPDATE_STATUS::kLastStep : state, m_Root / name);
    const fs::path versioned = m_Current.GenVersionFilePath();
    auto installed = [&](const fs::path& file) {
        m_Installed.push_back(file.filename());
        // An image found current or installed in this walk sets kNeedReboot and records the server
        // version and size.
        m_dwUpdateStatus.m_dwStatus = VHD_UPDATE_STATUS::kNeedReboot;
        m_dwUpdateStatus.m_tLastImageWriteTime = m_Current.m_nVersion;
        m_dwUpdateStatus.m_nValiddataSize = m_Current.m_nFileSize;
        return true;
    };
    auto fail = [this](unsigned to) {
        m_dwUpdateStatus.m_dwStatus = to;
        return false;
    };
    {
        CDiskImage image{fs::path()};
        // An image already at the server version and size counts as installed without touching the
        // temp file.
        if ((image.Open(versioned, true) || image.Open(m_Current.m_Path, true)) &&
            image.GetLastWriteTime(m_Current) == m_Current.m_nVersion && image.m_nSize == m_Current.m_nFileSize)
            return installed(image.Path());
    }
    const fs::path tempPath = m_Current.GenTempFilePath();
    {
        CDiskImage temp(tempPath);
        // The temp file must be complete and at the server version before peers are stopped or
        // anything is changed.
        if (!temp.Open(true, false) || temp.GetLastWriteTime(m_Current) != m_Current.m_nVersion ||
            temp.m_nSize != m_Current.m_nFileSize)
            return fail(VHD_UPDATE_STATUS::kLastStep);
    }
    // Peers are stopped first because the check may truncate the temp file and the rename moves
    // it.
    if (m_StopP2pClient)
        m_StopP2pClient(RecordID(record));
    if (!VerifyDownloadedImage(tempPath, m_Current.m_nFileSize))
        return fail(VHD_UPDATE_STATUS::kUnfinish);
    if (!LinkParent(treePath, tempPath))
        return fail(VHD_UPDATE_STATUS::kLastStep);
    if (!RenameImageNoReplace(tempPath, versioned))
        return fail(VHD_UPDATE_STATUS::kLastStep);
    return installed(versioned);
}

// For a disk below another in the tree, re-points the temp image at the local copy of its parent.
// A root disk, a missing parent record or an unusable parent name returns true with nothing
// changed.
bool CLocalVhdSet::LinkParent(const TreeListPath& treePath, const fs::path& temp)
{
    if (treePath.single())
        return true;
    const TreeListPath parentPath = CTreeListData::tree_template::GetParentPath(treePath);
    const auto parent = m_pDisks->m_List.GetTree().get_item_all(parentPath);
    if (!parent.first || !parent.second)
        return true;
    const fs::path parentName(
        GetFilename(fs::path(ws2utf8(parent.second->GetItemData(CListDataDisk::kDiskPath)))));
    if (!HasVhdName(parentName) || !IsSafeImageName(parentName.wstring()))
        return true;
    const fs::path parentLocal = m_Root / parentName;
    const uint64_t parentVersion = parent.second->GetItemDataValU(CListDataDisk::kLastWriteTime);
    const fs::path parentVersioned = IMAGE_DETAIL_::GenVersionFilePath(parentLocal, int64_t(parentVersion));
    fs::path opened;
    {
        CDiskImage image{fs::path()};
        if (!image.Open(parentVersioned, true) && !image.Open(parentLocal, true))
            return false;
        // The parent must match the server size and either be the versioned file or carry the
        // server write time; otherwise the link is refused.
        const bool right = image.m_nSize == parent.second->GetItemDataValU(CListDataDisk::kFileSize) &&
                           (SameNoCase(image.Path(), parentVersioned) || image.GetLastWriteTime() == parentVersion);
        if (!right)
            return false;
        opened = image.Path();
    }
    CVHD parentVhd, child;
    if (!parentVhd.Open(opened, true) || !child.Open(temp, false) || !child.ChangeParentVHD(&parentVhd, true))
    {
        ORVANE_LOG(L"LastStep, can not link child to its parent: " << opened.filename().wstring());
        return false;
    }
    return true;
}

// This and the next accessors copy state under the lock, so a report sees one consistent snapshot.
VHD_UPDATE_STATUS CLocalVhdSet::Status()
{
    Guard lock(m_Lock);
    return m_dwUpdateStatus;
}

IMAGE_DETAIL_ CLocalVhdSet::CurrentImage()
{
    Guard lock(m_Lock);
    return m_Current;
}

IMAGE_DETAIL_ CLocalVhdSet::SystemImage()
{
    Guard lock(m_Lock);
    return m_System;
}

std::vector<fs::path> CLocalVhdSet::LocalVhdList()
{
    Guard lock(m_Lock);
    return m_LocalVhds;
}

std::list<fs::path> CLocalVhdSet::InstalledList()
{
    Guard lock(m_Lock);
    return m_Installed;
}

bool VerifyDownloadedImage(const fs::path& file, uint64_t size)
{
    const fs::path indexPath = CFileIndex::GenIndexFilePath(file);
    // Both on disk before the check, so what was checked is what a power cut
    // leaves.
    if (!SyncPath(file) || !SyncPath(indexPath))
    {
        ORVANE_LOG(L"LastStep, can not sync: " << file.filename().wstring());
        return false;
    }
    CFileIndex index;
    if (!index.Open(indexPath, true, false))
    {
        ORVANE_LOG(L"LastStep, no usable index: " << file.filename().wstring());
        return false;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return false;
    CSectorList block{std::make_shared<CSector4K>()};
    // bad == size means no bad block; a short read or a failed check sets it to that block's
    // offset.
    uint64_t bad = size;
    for (uint64_t offset = 0; offset < size; offset += CFileIndex::kBlockSize)
    {
        // The last block may be short. Example: with block size B and size 2.5B the lengths are B,
        // B and 0.5B.
        const uint32_t length = uint32_t(std::min<uint64_t>(CFileIndex::kBlockSize, size - offset));
        uint8_t* data = block[0]->GetDataPtrForWrite();
        const ssize_t got = ::pread(fd, data, length, off_t(offset));
        if (got != ssize_t(length) || !index.Check(block, offset, length))
        {
            bad = offset;
            break;
        }
    }
    ::close(fd);
    index.Close(true, false);
    if (bad == size)
        return true;
    ORVANE_LOG(L"LastStep, bad block at " << bad << L" of " << file.filename().wstring() << L", received again");
    // Cutting the file back to the bad block lets the download resume there; a failed truncate
    // still returns false.
    if (::truncate(file.c_str(), off_t(bad)) == 0)
        SyncPath(file);
    return false;
}

bool RenameImageNoReplace(const fs::path& from, const fs::path& to)
{
    // RENAME_NOREPLACE fails when the target exists, so an image already installed under the
    // versioned name is never overwritten; errno is logged.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    {
        ORVANE_LOG(L"CDiskImage RenameFile: " << from.wstring() << L", to: " << to.wstring() << L", error: " << errno);
        return false;
    }
    const fs::path fromIndex = CFileIndex::GenIndexFilePath(from);
    if (IsFile(fromIndex))
    {
        // A leftover index of the target name belongs to no image any more.
        boost::system::error_code ec;
        // The error code keeps an index rename failure from throwing; the image rename still
        // counts as success.
        fs::rename(fromIndex, CFileIndex::GenIndexFilePath(to), ec);
    }
    // Syncing the folder makes the renames survive a power cut; its result is not checked.
    SyncPath(to.parent_path());
    return true;
}
