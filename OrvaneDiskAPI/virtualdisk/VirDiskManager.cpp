// Loading the disk tree, starting and stopping disks, look-ups, the opened-ID
// sets and the change notices of the disk manager.
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"

#include <ctime>
#include <mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"

using namespace VirDiskText;

CVirDiskManager::CVirDiskManager(CiSCSIServer& server)
    : m_Server(server), m_LunClass(server.m_Option, server.m_Notices, 3, OPTSUB_LunClass)
{
}

CVirDiskManager::~CVirDiskManager()
{
    // Unload closes every disk, so destroying the manager closes the images as well.
    Unload();
}

// ---- small helpers ------------------------------------------------------------

TreeListItemPtr CVirDiskManager::FindRecord(uint32_t id)
{
    // Records live in the settings tree under its own mutex; a null pointer comes back when no
    // record has this ID.
    boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
    ListDataResult found = m_Server.m_Option.GetSubItem(OPTSUB_Luns, id);
    return found.first ? found.second : TreeListItemPtr();
}

std::pair<bool, TreeListItemPtr> CVirDiskManager::NewDiskRecord()
{
    // The new record is made inside the disk table; when the table is missing, the pair's first
    // element is false.
    boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
    auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
    if (!sub.first || !sub.second)
        return {false, TreeListItemPtr()};
    return {true, sub.second->NewListDataItem()};
}

bool CVirDiskManager::SaveOption()
{
    return m_Server.m_Option.Save();
}

void CVirDiskManager::ExportRecord(const TreeListItemPtr& record, boost::json::object& out)
{
    if (!record)
        return;
    boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
    record->Export(out, -1);
}

void CVirDiskManager::Notice(const boost::json::value& rows, unsigned total, const char* response,
                             const char* command)
{
    m_Server.OnCommandToSSE(rows, total, response, command);
}

void CVirDiskManager::LogError(const char* message, const std::wstring& path)
{
    ORVANE_LOG(L"ERROR!!! " << utf82ws(message) << path);
}

void CVirDiskManager::PostDelLun(uint32_t id, bool forget, uint32_t skip)
{
    // The users pointer is read now and captured by value. The call itself runs later as a pool
    // job, outside m_Lock.
    if (CLunUsers* users = m_pLunUsers)
        m_Server.PostJob([users, id, forget, skip] { users->DelLun(id, forget, skip); });
}

void CVirDiskManager::PostCheckLunClosed(DiskList disks)
{
    // Nothing to wait for: no job is posted.
    if (disks.empty())
        return;
    if (CLunUsers* users = m_pLunUsers)
        m_Server.PostJob([users, disks = std::move(disks)]() mutable { users->CheckLunClosed(std::move(disks)); });
}

CVirDiskManager::DiskList CVirDiskManager::Below_(const Path& path)
{
    // Collecting into a list first lets callers close the disks after the tree walk ends. When no
    // node is at the path, the list is empty.
    DiskList below;
    const Tree::tree_type* node = m_DiskTree.NodeAt(path);
    if (!node)
        return below;
    m_DiskTree.for_each_all_sub_ret(
        *node,
        [&below](const std::wstring&, const DiskPtr& disk, const Path&)
        {
            below.push_back(disk);
            return true;
        },
        path, false);
    return below;
}

std::pair<bool, CVirDiskManager::DiskPtr> CVirDiskManager::for_each_all(
    const std::function<bool(const Path&, const DiskPtr&)>& f)
{
    // The shared lock is held for the whole walk, so f must not take m_Lock exclusively.
    std::shared_lock lock(m_Lock);
    return m_DiskTree.for_each_all([&f](const std::wstring&, const DiskPtr& disk, const Path& path)
                                   { return f(path, disk); });
}

// ---- the tree and its index ------------------------------------------------------

CVirDiskManager::Tree::result_type CVirDiskManager::Find_(uint32_t id, Path& path) const
{
    // The index maps an ID to its tree path and disk; `path` is written only when the ID is found.
    auto it = m_Index.find(id);
    if (it == m_Index.end())
        return {false, DiskPtr()};
    path = it->second.path;
    return {true, it->second.disk};
}

CVirDiskManager::Tree::result_type CVirDiskManager::ItemAt_(const Path& path) const
{
    // An empty path, a missing node and a placeholder node without a disk all read as not found.
    const Tree::tree_type* node = path.empty() ? nullptr : m_DiskTree.NodeAt(path);
    if (!node || !node->data())
        return {false, DiskPtr()};
    return {true, node->data()};
}

int CVirDiskManager::HaveChild_(uint32_t id) const
{
    Path path;
    if (!Find_(id, path).first)
        return 0;
    const Tree::tree_type* node = m_DiskTree.NodeAt(path);
    if (!node)
        return 0;
    // Every node of the sub-tree counts, since the node walk also visits placeholders.
    int count = 0;
    m_DiskTree.for_each_node_sub_ret(
        *node,
        [&count](const std::wstring&, const DiskPtr&, const Path&)
        {
            ++count;
            return true;
        },
        path, false);
    return count;
}

bool CVirDiskManager::PutDisk_(const Path& path, const DiskPtr& disk)
{
    // A plain new leaf under an existing node, with a key no node has yet,
    // is the one node of that ID: indexed as it stands. Anything else (a
    // node replaced with its sub-tree, placeholders made on the way, a key
    // met twice) is rare and gets a fresh index.
    const Path parent = path.single() ? Path() : Tree::GetParentPath(path);
    // Both presence tests run before Put_Child, because putting the disk changes what they would
    // see.
    const bool parentThere = path.single() || m_DiskTree.NodeAt(parent) != nullptr;
    const bool leafThere = m_DiskTree.NodeAt(path) != nullptr;
    Path rest(path);
    std::wstring key;
    // The loop keeps the last component: path "3.17" leaves key "17".
    while (!rest.empty())
        key = rest.reduce();
    const uint32_t id = KeyID(key);
    // std::to_wstring never writes leading zeros, so a key such as "017" never matches and is
    // never indexed by ID.
    const bool canonical = !key.empty() && std::to_wstring(id) == key;
    if (!m_DiskTree.Put_Child(path, disk).first)
        return false;
    if (parentThere && !leafThere && canonical && !m_Index.count(id))
        m_Index.emplace(id, Indexed{path, disk});
    else
        Reindex_();
    return true;
}

void CVirDiskManager::EraseDisk_(uint32_t id)
{
    Path path;
    if (!Find_(id, path).first)
        return;
    // A one-component path has the root as its parent; the node is erased under its decimal ID
    // text, which takes its sub-tree with it.
    Tree::tree_type* parent = path.single() ? &m_DiskTree.GetRoot() : m_DiskTree.NodeAt(Tree::GetParentPath(path));
    if (parent)
        parent->erase(std::to_wstring(id));
    // The erased sub-tree may have held other indexed IDs, so the index is rebuilt in full.
    Reindex_();
}

void CVirDiskManager::Reindex_()
{
    m_Index.clear();
    // Walk order, placeholders included: the first node of a key is the one
    // find_tree would find.
    m_DiskTree.for_each_node_sub_ret(
        m_DiskTree.GetRoot(),
        [this](const std::wstring& key, const DiskPtr& disk, const Path& path)
        {
            const uint32_t id = KeyID(key);
            if (!key.empty() && std::to_wstring(id) == key)
                m_Index.emplace(id, Indexed{path, disk});
            return true;
        },
        Path(), false);
}

// ---- load and unload ------------------------------------------------------------

void CVirDiskManager::Load()
{
    std::unique_lock lock(m_Lock);
    // Lun classes are loaded before the disks, under the manager's exclusive lock.
    m_LunClass.Load();
    // The records are collected first: opening reads and stamps them under
    // the settings lock, which a walk of the table already holds.
    std::vector<std::pair<Path, TreeListItemPtr>> records;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto sub = m_Server.m_Option.GetOptionSub(OPTSUB_Luns);
        if (sub.first && sub.second)
            sub.second->for_each_all(
                [&records](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& path)
                {
                    if (record)
                        records.emplace_back(path, record);
                    return true;
                });
    }
    bool changed = false;
    // addAlways is true at load: a disk that fails to open still takes its place in the tree, and
    // changes are only flagged here, not saved one by one.
    for (const auto& [path, record] : records)
        OpenAndAddLun_(path, record, true, &changed);
    // Saved once for all records whose stored sizes or times changed while opening.
    if (changed)
        SaveOption();
    // The opened-ID sets are rebuilt from the freshly loaded tree.
    UpdateOpenedIDList_();
}

void CVirDiskManager::Unload()
{
    std::unique_lock lock(m_Lock);
    m_DiskTree.for_each_all(
        [](const std::wstring&, const DiskPtr& disk, const Path&)
        {
            // Every disk is closed with a flush before the tree drops its references.
            disk->Close(false, false, nullptr);
            return true;
        });
    m_DiskTree.clear();
    m_Index.clear();
    m_LunClass.clear();
}

bool CVirDiskManager::OpenAndAddLun_(const Path& path, const TreeListItemPtr& record, bool addAlways, bool* changed)
{
    // A path of more than one component is a child; when no disk sits at its parent path, it opens
    // with a null down disk.
    const bool child = !path.single();
    DiskPtr parent;
    if (child)
    {
        Tree::result_type found = ItemAt_(Tree::GetParentPath(path));
        if (found.first)
            parent = found.second;
    }
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    const bool opened = OpenLun_(disk, record, child, parent, changed);
    // A failed open drops the disk only when addAlways is false; otherwise it is kept closed in
    // the tree.
    if (!opened && !addAlways)
        return false;
    // The add callback fires only when the disk really went into the tree.
    if (PutDisk_(path, disk) && m_OnAddLun)
    {
        _virdiskinfo info;
        disk->SetVirDiskInfo(info, PathText(path));
        m_OnAddLun(info);
    }
    return true;
}

bool CVirDiskManager::OpenLun_(const DiskPtr& disk, const TreeListItemPtr& record, bool child,
                               const DiskPtr& parent, bool* changed)
{
    if (!disk || !record)
        return false;
    _diskpara para;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        // All columns are read during one hold of the settings lock, so they come from one state
        // of the record.
        para.Type = static_cast<uint8_t>(record->GetItemDataVal(CListDataDisk::kType));
        para.IsSystemDisk = record->GetItemDataVal(CListDataDisk::kIsSystemDisk) ? 1 : 0;
        para.IsPersonal = record->GetItemDataVal(CListDataDisk::kIsPersonal) ? 1 : 0;
        para.ClientLetter = static_cast<uint32_t>(record->GetItemDataVal(CListDataDisk::kClientLetter));
        para.ID = record->GetItemDataValDWORD(1);
        para.Class = static_cast<uint32_t>(record->GetItemDataVal(CListDataDisk::kClass));
        para.PersonalID = static_cast<uint32_t>(record->GetItemDataVal(CListDataDisk::kPersonalID));
        para.Name = record->GetItemData(CListDataDisk::kName);
        para.DiskPath = record->GetItemData(CListDataDisk::kDiskPath);
        para.SystemVersion = record->GetItemData(CListDataDisk::kSystemVersion);
    }
    // A child opens as a restore layer over its parent's disk, passed as a plain pointer; a
    // top-level disk opens as a base.
    para.OpenKind = child ? DISK_OPEN_RESTORE : DISK_OPEN_BASE;
    para.DownDisk = parent.get();
    const bool opened = disk->Open(&para) != 0;
    // Even after a failed open, the disk's m_tLastModify is taken from the record. With `changed`
    // null a change is saved at once; otherwise the caller saves.
    if (CheckLastWriteTime(record, disk, true))
    {
        if (changed)
            *changed = true;
        else
            SaveOption();
    }
    return opened;
}

bool CVirDiskManager::CheckLastWriteTime(const TreeListItemPtr& record, const DiskPtr& disk, bool stamp)
{
    if (!record || !disk)
        return false;
    bool changed = false;
    // Read from the disk before the settings lock: the image has its own.
    if (disk->IsOpen())
    {
        // The values come from the disk before the settings lock is taken, since the image keeps
        // its own lock.
        const int64_t written = disk->GetLastWriteTime();
        const uint64_t fileSize = disk->GetImageSize();
        const int64_t index = disk->HasFileIndex() ? 1 : 0;
        const uint64_t capacity = disk->GetCapacity();
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        // A column is written, and the change flagged, only when the stored value differs.
        const auto put = [&](uint32_t column, bool differs, auto set)
        {
            if (differs)
            {
                set(column);
                changed = true;
            }
        };
        put(CListDataDisk::kLastWriteTime, record->GetItemDataVal(CListDataDisk::kLastWriteTime) != written,
            [&](uint32_t c) { record->SetItemDataVal(c, written); });
        put(CListDataDisk::kFileSize, record->GetItemDataValU(CListDataDisk::kFileSize) != fileSize,
            [&](uint32_t c) { record->SetItemDataValU(c, fileSize); });
        put(CListDataDisk::kSha1Index, record->GetItemDataVal(CListDataDisk::kSha1Index) != index,
            [&](uint32_t c) { record->SetItemDataVal(c, index); });
        put(CListDataDisk::kCapacity, record->GetItemDataValU(CListDataDisk::kCapacity) != capacity,
            [&](uint32_t c) { record->SetItemDataValU(c, capacity); });
        if (changed && stamp)
        {
            // LastModify always moves, also within the second it was stored.
            int64_t now = static_cast<int64_t>(std::time(nullptr));
            // When the stored LastModify equals this second, now+1 is stored instead, so the value
            // differs from what was there before.
            if (now == record->GetItemDataVal(CListDataDisk::kLastModify))
                ++now;
            record->SetItemDataVal(CListDataDisk::kLastModify, now);
        }
    }
    boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
    // This copy happens even when the disk is closed, so the disk always carries the record's
    // current LastModify.
    disk->m_tLastModify = record->GetItemDataVal(CListDataDisk::kLastModify);
    return changed;
}

void CVirDiskManager::UpdateOpenedIDList_()
{
    // Both sets are rebuilt from scratch; each open disk goes into exactly one of them, chosen by
    // m_bIsSystemDisk.
    m_OpenedSystemDiskIDs.clear();
    m_OpenedGameDiskIDs.clear();
    m_DiskTree.for_each_all(
        [this](const std::wstring&, const DiskPtr& disk, const Path&)
        {
            if (disk->IsOpen())
                (disk->m_bIsSystemDisk ? m_OpenedSystemDiskIDs : m_OpenedGameDiskIDs).insert(disk->m_nID);
            return true;
        });
}

// ---- start, stop, restart --------------------------------------------------------

bool CVirDiskManager::StartLun_Sub_(const Path& path, const DiskPtr& disk, std::set<uint32_t>* started)
{
    // A null or already open disk gives false, so a running disk is never opened a second time.
    if (!disk || disk->IsOpen())
        return false;
    const bool child = !path.single();
    DiskPtr parent;
    if (child)
    {
        const Path parentPath = Tree::GetParentPath(path);
        Tree::result_type found = ItemAt_(parentPath);
        if (found.first)
        {
            parent = found.second;
            if (!parent->IsOpen())
            {
                // A closed parent is started first, recursively up the chain; `started` collects
                // only the parents started on the way, not this disk.
                if (!StartLun_Sub_(parentPath, parent, started))
                    return false;
                if (started)
                    started->insert(parent->m_nID);
            }
        }
    }
    // Without a settings record the disk cannot be opened.
    const TreeListItemPtr record = FindRecord(disk->m_nID);
    if (!record)
        return false;
    bool changed = false;
    if (!OpenLun_(disk, record, child, parent, &changed))
        return false;
    boost::json::object exported;
    // A changed record is saved and exported, so the edit notice carries the new values; when
    // nothing changed, no notice is sent.
    if (changed)
    {
        SaveOption();
        ExportRecord(record, exported);
    }
    RunOnEditLunFunc(disk, path, changed ? &exported : nullptr);
    return true;
}

bool CVirDiskManager::StartLun_Sub(uint32_t id, std::set<uint32_t>* started)
{
    Path path;
    Tree::result_type found = Find_(id, path);
    if (!found.first || !found.second)
        return false;
    return StartLun_Sub_(path, found.second, started);
}

bool CVirDiskManager::StartLun_(uint32_t id)
{
    return StartLun_Sub(id, nullptr);
}

bool CVirDiskManager::StartLuns(const std::string& ids)
{
    std::unique_lock lock(m_Lock);
    bool result = true;
    // Each ID is tried; the value returned is that of the last ID in the list, and an empty list
    // gives true.
    for (uint32_t id : SplitIDs(ids, ";"))
        result = StartLun_(id);
    return result;
}

void CVirDiskManager::RemovalStep_(const DiskPtr& disk, bool forget, DiskList* stopped)
{
    // Sessions are asked through a posted job to let go of the disk; `forget` also drops the ID
    // from the settings.
    PostDelLun(disk->m_nID, forget, 0);
    if (forget)
        m_Server.m_Option.OnDelDiskID(disk->m_nID);
    if (stopped)
        stopped->push_back(disk);
}

bool CVirDiskManager::StopLun_(uint32_t id, bool noFlush, bool removeFiles, bool forget, DiskList* stopped)
{
    Path path;
    Tree::result_type found = Find_(id, path);
    if (!found.first || !found.second)
        return false;
    // The stopped disk is handled first, then the disks under its node: every removal step for
    // them runs before any of them is closed.
    RemovalStep_(found.second, forget, stopped);
    found.second->Close(noFlush, removeFiles, nullptr);
    // The disks below stay in the tree and in the index; they are only closed.
    const DiskList below = Below_(path);
    for (const DiskPtr& disk : below)
        RemovalStep_(disk, forget, stopped);
    for (const DiskPtr& disk : below)
        disk->Close(noFlush, removeFiles, nullptr);
    return true;
}

bool CVirDiskManager::StopLun__(uint32_t id)
{
    return StopLun_(id, false, false, false, nullptr);
}

bool CVirDiskManager::StopLun_Sub(uint32_t id, std::set<uint32_t>* stopped)
{
    DiskList list;
    // `stopped` receives the ID of the stopped disk and of each disk below it.
    if (!StopLun_(id, false, false, false, &list))
        return false;
    if (stopped)
        for (const DiskPtr& disk : list)
            stopped->insert(disk->m_nID);
    return true;
}

bool CVirDiskManager::StopLuns(const std::string& ids)
{
    std::unique_lock lock(m_Lock);
    bool result = true;
    for (uint32_t id : SplitIDs(ids, ";"))
        result = StopLun__(id);
    return result;
}

bool CVirDiskManager::RestartLun(uint32_t id, bool all)
{
    std::unique_lock lock(m_Lock);
    if (!all)
    {
        // The stop result is ignored: only the start decides the outcome.
        StopLun__(id);
        return StartLun_Sub(id, nullptr);
    }
    // The sets are refreshed first and copied, so only game disks open right now are restarted.
    UpdateOpenedIDList_();
    const std::set<uint32_t> ids = m_OpenedGameDiskIDs;
    size_t started = 0;
    for (uint32_t each : ids)
    {
        StopLun__(each);
        // Stopping also closes the disks below each one, but only IDs from the set are started
        // again; true only when each of them started.
        if (StartLun_Sub(each, nullptr))
            ++started;
    }
    return started == ids.size();
}

// ---- look-ups ------------------------------------------------------------------------

CVirDiskManager::DiskPtr CVirDiskManager::GetLun_(uint32_t id)
{
    Path path;
    // A missing ID yields a null pointer.
    return Find_(id, path).second;
}

CVirDiskManager::DiskPtr CVirDiskManager::GetLun(uint32_t id)
{
    std::shared_lock lock(m_Lock);
    return GetLun_(id);
}

std::pair<bool, CVirDiskManager::DiskPtr> CVirDiskManager::GetLun(uint32_t id, std::wstring& path)
{
    std::shared_lock lock(m_Lock);
    Path found;
    Tree::result_type result = Find_(id, found);
    if (!result.first || !result.second)
        return {false, DiskPtr()};
    path = PathText(found);
    return {true, result.second};
}

uint32_t CVirDiskManager::GetParentID(uint32_t id)
{
    std::shared_lock lock(m_Lock);
    Path path;
    Tree::result_type found = Find_(id, path);
    // A top-level disk has no parent, so 0 is returned.
    if (!found.first || !found.second || path.single())
        return 0;
    const DiskPtr& disk = found.second;
    // Only an open system disk whose parent is also open reports the parent's ID.
    if (!disk->IsOpen() || !disk->m_bIsSystemDisk)
        return 0;
    Tree::result_type parent = ItemAt_(Tree::GetParentPath(path));
    if (!parent.first || !parent.second->IsOpen())
        return 0;
    return parent.second->m_nID;
}

int CVirDiskManager::HaveChild(uint32_t id)
{
    std::shared_lock lock(m_Lock);
    return HaveChild_(id);
}

CVirDiskManager::DiskPtr CVirDiskManager::CheckAndGetLun(uint32_t id, const std::set<uint32_t>& systemIds,
                                                         const std::set<uint32_t>& otherIds)
{
    // With no system IDs given, every disk is refused, game disks included.
    if (systemIds.empty())
        return DiskPtr();
    std::shared_lock lock(m_Lock);
    Path path;
    Tree::result_type found = Find_(id, path);
    if (!found.first || !found.second)
        return DiskPtr();
    const DiskPtr& disk = found.second;
    if (disk->m_bIsSystemDisk)
    {
        if (systemIds.count(id))
            return disk;
        const Tree::tree_type* node = m_DiskTree.NodeAt(path);
        if (!node)
            return DiskPtr();
        // A system disk whose own ID is not listed is returned only when the walk of its sub-tree,
        // testing each disk against systemIds, comes out true.
        const bool below = m_DiskTree
                               .for_each_all_sub_ret(
                                   *node,
                                   [&systemIds](const std::wstring&, const DiskPtr& each, const Path&)
                                   { return systemIds.count(each->m_nID) != 0; },
                                   path, true)
                               .first;
        return below ? disk : DiskPtr();
    }
    const int format = disk->GetFormatType();
    // Any other disk is returned only when its format lies in the VHD to VHDX range and otherIds
    // is empty or lists it.
    if (format >= DISK_FORMAT_VHD && format <= DISK_FORMAT_VHDX && (otherIds.empty() || otherIds.count(id)))
        return disk;
    return DiskPtr();
}

std::set<uint32_t> CVirDiskManager::CheckSystemDiskID(const std::set<uint32_t>& ids)
{
    std::shared_lock lock(m_Lock);
    std::set<uint32_t> result;
    for (uint32_t id : ids)
        if (m_OpenedSystemDiskIDs.count(id))
            result.insert(id);
    return result;
}

std::set<uint32_t> CVirDiskManager::CheckGameDiskID(const std::set<uint32_t>& ids)
{
    std::shared_lock lock(m_Lock);
    // An empty request means every opened game disk.
    if (ids.empty())
        return m_OpenedGameDiskIDs;
    std::set<uint32_t> result;
    for (uint32_t id : ids)
        if (m_OpenedGameDiskIDs.count(id))
            result.insert(id);
    return result;
}

void CVirDiskManager::ReleaseMemory()
{
    // The shared lock is enough: each disk frees its own memory, and the tree is not changed.
    std::shared_lock lock(m_Lock);
    m_DiskTree.for_each_all(
        [](const std::wstring&, const DiskPtr& disk, const Path&)
        {
            disk->ReleaseMemory();
            return true;
        });
}

void CVirDiskManager::OptionSub2VirdiskInfo(const TreeListItemPtr& record, const std::wstring& path,
                                            _virdiskinfo* out)
{
    if (!record || !out)
        return;
    *out = _virdiskinfo();
    out->m_dwID = record->GetItemDataValDWORD(1);
    CopyFixed(out->m_szName, record->GetItemData(CListDataDisk::kName));
    out->m_byType = static_cast<uint8_t>(record->GetItemDataVal(CListDataDisk::kType));
    CopyFixed(out->m_szDiskPath, record->GetItemData(CListDataDisk::kDiskPath));
    out->m_bIsSystemDisk = record->GetItemDataVal(CListDataDisk::kIsSystemDisk) ? 1 : 0;
    out->m_nClientLetter = static_cast<int32_t>(record->GetItemDataVal(CListDataDisk::kClientLetter));
    out->m_tLastWriteTime = record->GetItemDataVal(CListDataDisk::kLastWriteTime);
    CopyFixed(out->m_szTreePath, path);
    // The parent ID comes from the tree path text, split at '.'.
    out->m_dwParentID = ParentIDOf(Path(path, L'.'));
    out->m_nCapacity = record->GetItemDataValU(CListDataDisk::kCapacity);
    out->m_nFileSize = record->GetItemDataValU(CListDataDisk::kFileSize);
    out->m_bSha1Index = record->GetItemDataVal(CListDataDisk::kSha1Index) ? 1 : 0;
    out->m_bIsPersonal = record->GetItemDataVal(CListDataDisk::kIsPersonal) ? 1 : 0;
    out->m_dwPersonalID = static_cast<uint32_t>(record->GetItemDataVal(CListDataDisk::kPersonalID));
    out->m_dwClass = static_cast<uint32_t>(record->GetItemDataVal(CListDataDisk::kClass));
    CopyFixed(out->m_szSystemVersion, record->GetItemData(CListDataDisk::kSystemVersion));
}

// ---- change notices ------------------------------------------------------------------

void CVirDiskManager::OnAddLunToSSE(const TreeListItemPtr& record, const Path& path)
{
    boost::json::object exported;
    ExportRecord(record, exported);
    // A top-level disk is announced as an added disk, a nested one as an added restore.
    if (path.single())
        Notice(exported, 1, "adddiskresponse", "adddisk");
    else
        Notice(exported, 1, "addrestoreresponse", "addrestore");
}

void CVirDiskManager::RunOnEditLunFunc(const DiskPtr& disk, const Path& path, const boost::json::object* record)
{
    if (!disk)
        return;
    // Only system disks make the users refresh their computers, through a posted job with the ID
    // captured.
    if (disk->m_bIsSystemDisk)
    {
        if (CLunUsers* users = m_pLunUsers)
        {
            const uint32_t id = disk->m_nID;
            m_Server.PostJob([users, id] { users->OnEditLun(id); });
        }
    }
    if (m_OnEditLun)
    {
        _virdiskinfo info;
        disk->SetVirDiskInfo(info, PathText(path));
        m_OnEditLun(info);
    }
    // The edit notice goes out only when an exported record was handed in.
    if (record)
    {
        if (path.single())
            Notice(*record, 1, "editdiskresponse", "editdisk");
        else
            Notice(*record, 1, "editrestoreresponse", "editrestore");
    }
}
