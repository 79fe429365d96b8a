// New image files beside existing disks, image replacement, writing disks
// back into their records, the personal restore-point check and class
// deletion.
#include <algorithm>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/ListDataUser.h"

using namespace VirDiskText;
namespace fs = boost::filesystem;

namespace
{
// Reads a little-endian 16-bit value byte by byte, so the host's byte order plays no part. For
// example, bytes 0x34, 0x12 give 0x1234.
uint16_t GetU16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
// Does the same little-endian read over four bytes. Each byte is widened to 32 bits before it is
// shifted, so the top byte lands in bits 24 to 31 without passing through a narrower int.
uint32_t GetU32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Writes v low byte first, the mirror of GetU16. PutU32 below does the same over four bytes.
void PutU16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void PutU32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Slot of SystemDisk among the image's text slots.
constexpr size_t kSystemDiskSlot = 1;
}  // namespace

// Picks a fresh .vhd path in the folder of disk's current image. The result is empty when disk is
// null or its path has no parent folder. The stem is built from name and a time taken from m_Clock
// when one is set, otherwise from the system clock.
std::wstring CVirDiskManager::GetNewDiskPath(const std::wstring& name, const DiskPtr& disk)
{
    if (!disk)
        return std::wstring();
    const fs::path folder = fs::path(ws2utf8(disk->GetDiskPath())).parent_path();
    if (folder.empty())
        return std::wstring();
    // Claimed, not just tested: two jobs picking one name at once get two files.
    const std::time_t now = m_Clock ? m_Clock() : std::time(nullptr);
    return DiskPathRules::ClaimNewPath(folder, DiskPathRules::NewFileStem(name, now), L".vhd", kNewPathNames);
}

// Builds a new image at a claimed path next to source's image, handing source, name and reserve to
// CVirtualDisk::CreateDisk. On any failure the result is null.
CVirDiskManager::DiskPtr CVirDiskManager::CreateDisk(const std::wstring& name, const DiskPtr& source,
                                                     uint64_t reserve)
{
    if (!source)
        return DiskPtr();
    const std::wstring path = GetNewDiskPath(name, source);
    if (path.empty())
        return DiskPtr();
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    if (!disk->CreateDisk(path, source.get(), name, reserve))
    {
        // The claimed name goes again rather than stay as an empty file.
        boost::system::error_code ec;
        // The error_code overload keeps a failed removal from throwing. The null result already
        // reports the failure either way.
        fs::remove(fs::path(ws2utf8(path)), ec);
        return DiskPtr();
    }
    return disk;
}

// Works like CreateDisk but makes a child image of parent. Its display name is the claimed file's
// stem, so a path ending in d1.vhd gives d1.
CVirDiskManager::DiskPtr CVirDiskManager::CreateSubDisk(const std::wstring& name, const DiskPtr& parent,
                                                        uint64_t reserve, bool withIndex)
{
    if (!parent)
        return DiskPtr();
    const std::wstring path = GetNewDiskPath(name, parent);
    if (path.empty())
        return DiskPtr();
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    const std::wstring display = utf82ws(fs::path(ws2utf8(path)).stem().string());
    if (!disk->CreateSubDisk(path, parent.get(), display.c_str(), reserve, 0, 0, withIndex))
    {
        boost::system::error_code ec;
        fs::remove(fs::path(ws2utf8(path)), ec);
        return DiskPtr();
    }
    return disk;
}

// Points a base disk at newDisk's image file. When oldDisk is a restore point, oldDisk is rebound
// to its base, and every disk below that base is deleted first. id receives the base's ID. The
// result is false on null input, an unknown ID, equal paths, or a failed replace.
bool CVirDiskManager::ReplaceDisk(DiskPtr& oldDisk, const DiskPtr& newDisk, uint32_t& id)
{
    std::unique_lock lock(m_Lock);
    if (!oldDisk || !newDisk)
        return false;
    Path path;
    if (!Find_(oldDisk->m_nID, path).first)
        return false;
    // A single-key path means oldDisk is itself a base disk, so nothing is deleted.
    if (!path.single())
    {
        const Path base = Tree::GetRootSingle(path);
        Tree::result_type found = ItemAt_(base);
        if (!found.first)
            return false;
        oldDisk = found.second;
        DiskList below = Below_(base);
        // A restore point goes before the one it stands on.
        for (auto it = below.rbegin(); it != below.rend(); ++it)
            DelLun_((*it)->m_nID, true, true, nullptr, nullptr);
    }
    if (DiskPathRules::SamePath(oldDisk->GetDiskPath(), newDisk->GetDiskPath()))
        return false;
    if (!oldDisk->ReplaceDisk(newDisk.get()))
        return false;
    // oldDisk was rebound above, so this is the base's ID, not the ID of the restore point that
    // was asked for.
    id = oldDisk->m_nID;
    return true;
}

// Writes disk's current settings into its stored option record, saves the options, then runs the
// edit callback with the exported record. The callers in this file hold m_Lock exclusively. When
// path is null, it is looked up by disk's ID.
bool CVirDiskManager::UpdateDiskInfoToItem_(const DiskPtr& disk, const Path* path)
{
    if (!disk)
        return false;
    Path found;
    if (!path)
    {
        if (!Find_(disk->m_nID, found).first)
            return false;
        path = &found;
    }
    _virdiskinfo info;
    disk->SetVirDiskInfo(info, PathText(*path));
    const TreeListItemPtr record = FindRecord(disk->m_nID);
    if (!record)
        return false;
    {
        // The server's option tree is guarded by its own mutex. It is held only for the record
        // update and is released before CheckLastWriteTime and the save.
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        SetOptionSubItem(record, info, nullptr, *path);
    }
    CheckLastWriteTime(record, disk, false);
    // A failed save returns before the export and callback, so the edit callback only follows a
    // successful save.
    if (!SaveOption())
        return false;
    boost::json::object exported;
    ExportRecord(record, exported);
    RunOnEditLunFunc(disk, *path, &exported);
    return true;
}

// The version is kept on the base disk of id's tree, so a restore point's ID updates its base. The
// result is false when the disk or base is missing or the version text is unchanged; then nothing
// is written.
bool CVirDiskManager::UpdateDiskSystemVersion(uint32_t id, const std::wstring& version)
{
    std::unique_lock lock(m_Lock);
    Path path;
    if (!Find_(id, path).first)
        return false;
    const Path basePath = Tree::GetRootSingle(path);
    Tree::result_type base = ItemAt_(basePath);
    if (!base.first)
        return false;
    if (DiskPathRules::SamePath(base.second->m_sSystemVersion, version))
        return false;
    base.second->m_sSystemVersion = version;
    return UpdateDiskInfoToItem_(base.second, &basePath);
}

// systemDisks is a ';'-separated ID list. Each personal disk in it is replaced by its base's ID
// and queued for deletion. The result is 1 when the list changed, else 0. For example, "5;9", with
// 9 a personal disk over base 3, gives "5;3" and returns 1. With unrestore set, nothing is
// replaced. On the early return, out is left untouched.
int CVirDiskManager::CheckPersonalRestorePoint(uint32_t, const std::wstring&, int disableBoot, bool unrestore,
                                               const std::wstring& systemDisks, std::wstring& out)
{
    if (systemDisks.empty() || disableBoot == 3)
        return 0;
    std::list<uint32_t> ids = SplitIDs2List(systemDisks, L";");
    std::vector<uint32_t> doomed;
    if (!unrestore)
    {
        // This lock only reads. Deleting needs m_Lock exclusively, so each deletion is posted as a
        // job that takes the lock itself once this shared lock is gone.
        std::shared_lock lock(m_Lock);
        for (uint32_t& id : ids)
        {
            Path path;
            Tree::result_type found = Find_(id, path);
            if (!found.first || !found.second || !found.second->m_bIsPersonal)
                continue;
            doomed.push_back(id);
            id = RootIDOf(path);
        }
    }
    for (uint32_t id : doomed)
        m_Server.PostJob(
            [this, id]
            {
                std::unique_lock lock(m_Lock);
                DelLun_(id, true, true, nullptr, nullptr);
            });
    out = JoinIDs(ids);
    // Comparing the rebuilt text with the input decides change, so a list that only had its
    // spacing or order normalised by SplitIDs2List and JoinIDs also counts as changed.
    return DiskPathRules::SamePath(out, systemDisks) ? 0 : 1;
}

// Runs the same check over a raw user-record image. When the SystemDisk text changes, out gets a
// copy with the new text appended past the old end and the slot pointed at it. The old text stays
// in place, unreferenced. The result is 0, with out untouched, for a short or inconsistent record
// or an unchanged list.
int CVirDiskManager::CheckPersonalRestorePoint(const uint8_t* record, size_t size, std::vector<uint8_t>& out)
{
    if (!record || size < _userinfo::kFixedSize)
        return 0;
    const uint32_t length = GetU32(record + _userinfo::kOffLength);
    // length is the record's own declared size. It must cover the fixed part and fit in the given
    // buffer, since every read below stays under it.
    if (length < _userinfo::kFixedSize || length > size)
        return 0;
    // The SystemDisk text: UTF-32, up to its 0 or the image's end.
    std::wstring list;
    // An offset of 0 marks an empty slot. The list stays empty, and the call below then returns 0
    // at once.
    const size_t offset = GetU16(record + _userinfo::kOffTextOffsets + 2 * kSystemDiskSlot);
    if (offset != 0)
        for (size_t at = offset; at + 4 <= length; at += 4)
        {
            const uint32_t c = GetU32(record + at);
            if (c == 0)
                break;
            list.push_back(static_cast<wchar_t>(c));
        }
    std::wstring changed;
    if (!CheckPersonalRestorePoint(GetU32(record + _userinfo::kOffID), std::wstring(),
                                   record[_userinfo::kOffDisableBoot],
                                   record[_userinfo::kOffUnrestoreSystemImage] != 0, list, changed))
        return 0;
    // The new text plus a 4-byte terminator goes after the old end. For example, with length 200
    // and changed "12;7", newLength is 220: the text fills 200 to 215, and 216 to 219 stay zero
    // from resize.
    const size_t newLength = length + (changed.size() + 1) * 4;
    // Text offsets are 16 bits wide: the appended text must start below 64 KiB.
    if (length > 0xFFFF || newLength > _userinfo::kMaxSize)
        return 0;
    out.assign(record, record + length);
    out.resize(newLength, 0);
    for (size_t i = 0; i < changed.size(); ++i)
        PutU32(out.data() + length + 4 * i, static_cast<uint32_t>(changed[i]));
    // The slot now points at the old end, where the appended text begins.
    PutU16(out.data() + _userinfo::kOffTextOffsets + 2 * kSystemDiskSlot, static_cast<uint16_t>(length));
    PutU32(out.data() + _userinfo::kOffLength, static_cast<uint32_t>(newLength));
    return 1;
}

// Wraps the ID-list form for a session block. The result is true only when the list changed. A
// null session gives false and leaves out untouched.
bool CVirDiskManager::CheckPersonalRestorePoint(const RestoreCheckInput* session, std::wstring& out)
{
    if (!session)
        return false;
    return CheckPersonalRestorePoint(session->ComputerID, session->Name, session->DisableBoot,
                                     session->UnrestoreSystemImage, session->SystemDisks, out) != 0;
}

// Deletes class classId and whatever m_LunClass removes with it, and moves any disk in those
// classes to class 0. Every top-level disk's record is then rewritten and announced, whether or
// not its class changed. The result is false only when m_LunClass refuses.
bool CVirDiskManager::DelUserClass(uint32_t classId, std::set<uint32_t>* deleted, boost::json::object* reply)
{
    std::unique_lock lock(m_Lock);
    std::set<uint32_t> removed;
    if (!m_LunClass.DelUserClass(classId, &removed, reply))
        return false;
    bool changed = false;
    // Only the root's direct children are visited, which is why each path is rebuilt from the ID
    // alone. Restore points below them keep their class.
    for (auto it = m_DiskTree.GetRoot().ordered_begin(); it != m_DiskTree.GetRoot().not_found(); ++it)
    {
        const DiskPtr& disk = it->second.data();
        if (!disk)
            continue;
        if (disk->m_nClass == classId || removed.count(disk->m_nClass))
            disk->m_nClass = 0;
        const Path path = IDPath(disk->m_nID);
        _virdiskinfo info;
        disk->SetVirDiskInfo(info, PathText(path));
        const TreeListItemPtr record = FindRecord(disk->m_nID);
        if (!record)
            continue;
        {
            boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
            SetOptionSubItem(record, info, nullptr, path);
        }
        CheckLastWriteTime(record, disk, false);
        boost::json::object exported;
        ExportRecord(record, exported);
        Notice(exported, 1, "editdiskresponse", "editdisk");
        changed = true;
    }
    // deleted receives the classes m_LunClass reported, which may not include classId itself.
    if (deleted)
        deleted->insert(removed.begin(), removed.end());
    // The options are saved once, after all records are written, and only when some record was
    // written. The save's result is not reported.
    if (changed)
        SaveOption();
    return true;
}
