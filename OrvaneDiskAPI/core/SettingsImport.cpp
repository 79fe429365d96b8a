/*
 * Merges a parsed copy of another server's settings into the live core through its managers.
 * ImportDataAsXml parses the XML into a separate COptionISCSI, zeroes the failure lists and runs
 * each chosen step. Every table step makes two walks. The first walk goes over the live records
 * and lists the IDs the document lacks, and those are deleted. The second walk goes over the
 * document's records and adds or edits each one. Walk copies out record pointers under the table's
 * lock, so the callbacks reach ReadLocal and the managers with no lock held.
 */
#include "OrvaneDiskAPI/core/SettingsImport.h"

#include <algorithm>
#include <map>

#include <boost/algorithm/string/predicate.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// Kind values passed to the core's class add and edit calls, one for each class table.
constexpr int kComputerClassKind = 4;
constexpr int kPersonalClassKind = 5;
// The format every child disk is checked against, whatever type its record holds.
constexpr uint8_t kFormatVHD = 3;

// One record of a table walk, with its dotted ID path (disks).
struct WalkEntry
{
    // Column 1 of the record, the same ID column every callback reads.
    uint32_t id;
    std::wstring path;
    TreeListItemPtr record;
};

// Every record of the section in walk order: the disk tree depth first,
// each parent before its children; flat tables in ID order.
std::vector<WalkEntry> Walk(COptionISCSI& tree, int section)
{
    std::vector<WalkEntry> entries;
    // Held only for the walk; the callbacks run after release, because ReadLocal and LocalExists
    // lock the live table themselves.
    boost::mutex::scoped_lock lock(tree.m_Mutex);
    const std::pair<bool, OptionSubPtr> sub = tree.GetOptionSub(section);
    // A missing section gives no entries, so nothing is collected or applied for it.
    if (!sub.first || !sub.second)
        return entries;
    sub.second->for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& path) {
        // Null records are skipped, and returning true keeps the walk going.
        if (record)
            entries.push_back({static_cast<uint32_t>(record->GetItemDataValU(1)), utf82ws(path.dump()), record});
        return true;
    });
    return entries;
}

// Only these format codes get a file check; records of other formats are never refused or told to
// create a file.
bool IsImageFormat(int format)
{
    return format == 3 || format == 4 || format == 6 || format == 7 || format == 8 || format == 9;
}

bool SameText(const std::wstring& a, const std::wstring& b)
{
    // Case-insensitive, so "D:\Img\A.vhd" matches "d:\img\a.VHD".
    return boost::algorithm::iequals(a, b);
}

// What an import may do with the file at an absolute path.
enum class FileUse
{
    Create,  // nothing there: the manager makes it
    Keep,    // an image of the record's format and capacity: used as it is
    Refuse,  // anything else: never replaced, the record fails
};

// format 0 and capacity 0 are not compared.
FileUse CheckFile(CiSCSIServer& core, const std::wstring& path, int format, uint64_t capacity)
{
    // ProbeTarget reports the found capacity and format code. For example, a record of format 3
    // and 10 GiB meets a format-3 image of 20 GiB at its path: the capacities differ, so the
    // result is Refuse.
    uint64_t found = 0;
    int code = 0;
    switch (DiskPathRules::ProbeTarget(core, path, &found, &code))
    {
    case DiskPathRules::Target::Missing:
        return FileUse::Create;
    case DiskPathRules::Target::Image:
        if ((format != 0 && code != format) || (capacity != 0 && found != capacity))
            return FileUse::Refuse;
        return FileUse::Keep;
    default:
        return FileUse::Refuse;
    }
}

// Empty and rooted paths come back unchanged; a relative path is joined to the personal folder.
// When that folder is unset the result is empty, and the callers then skip the file check.
std::wstring PersonalPath(CiSCSIServer& core, const std::wstring& path)
{
    if (path.empty() || WidePath(path).has_root_directory())
        return path;
    const boost::filesystem::path folder = core.m_Option.GetSpecialFolder(OPT_PersonalFolder, L"personal");
    return folder.empty() ? std::wstring() : DiskPathRules::MakeAbsolute(path, folder);
}

// Local columns looked at by an apply, read under the live tree's lock.
struct LocalRecord
{
    bool found = false;
    int64_t type = 0;
    std::wstring path;
    int64_t lastWriteTime = 0;
};

// A typeColumn of 0 leaves type at 0; the user and personal imports pass 0.
LocalRecord ReadLocal(COptionISCSI& live, int section, uint32_t id, uint32_t typeColumn, uint32_t pathColumn,
                      uint32_t timeColumn)
{
    LocalRecord local;
    boost::mutex::scoped_lock lock(live.m_Mutex);
    const ListDataResult found = live.GetSubItem(section, id);
    if (!found.first || !found.second)
        return local;
    local.found = true;
    if (typeColumn)
        local.type = found.second->GetItemDataVal(typeColumn);
    local.path = found.second->GetItemData(pathColumn);
    local.lastWriteTime = found.second->GetItemDataVal(timeColumn);
    return local;
}

// The failing ID is listed and the overall result cleared, but the caller's walk still goes on to
// the next record.
void Fail(uint32_t id, std::vector<uint32_t>& ids, int& result)
{
    ids.push_back(id);
    result = 0;
}

// Zero-filled first so a 0 marks the end. A 261st failure and any later ones are dropped, because
// only the first 260 IDs fit.
void CopyList(const std::vector<uint32_t>& ids, uint32_t (&out)[syn_server_para::kListIDs])
{
    std::fill(std::begin(out), std::end(out), 0u);
    std::copy_n(ids.begin(), std::min(ids.size(), syn_server_para::kListIDs), out);
}

// A dotted path such as "7.12" is a disk below another disk; a top disk's path such as "7" has no
// dot.
bool IsBasePath(const std::wstring& path)
{
    return path.find(L'.') == std::wstring::npos;
}
}  // namespace

// Both references are kept, so the core and the document must outlive the import.
CSettingsImport::CSettingsImport(CiSCSIServer& core, COptionISCSI& document) : m_Core(core), m_Document(document) {}

// ---- disks ------------------------------------------------------------------------

bool CSettingsImport::ImportDisk_Callback(const std::wstring& treePath, const TreeListItemPtr& record,
                                          CListDataBase* table, int pass, std::vector<uint32_t>& ids, int& result)
{
    if (!record)
        return true;
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
    // The whole document table is searched and the search stops at the first match. Suppose local
    // disk 12 sits at "7.12" but the document has it at "9.12": it is listed, so it is deleted and
    // then added again at its new place. A null table lists every local disk.
    if (pass == 0)
    {
        // A counterpart is the same ID at the same place in the tree.
        bool kept = false;
        if (table)
            table->for_each_all([&](const std::wstring&, const TreeListItemPtr& other, const TreeListPath& path) {
                if (other && other->GetItemDataValU(1) == id && SameText(utf82ws(path.dump()), treePath))
                    kept = true;
                return !kept;
            });
        if (!kept)
            ids.push_back(id);
        return true;
    }

    CVirDiskManager& disks = m_Core.m_VirDiskManager;
    _virdiskinfo info;
    // The resolved path serves both for matching the local record and for the file check.
    CVirDiskManager::OptionSub2VirdiskInfo(record, treePath, &info);
    const bool base = IsBasePath(treePath);
    const std::wstring docPath(info.m_szDiskPath);
    const std::wstring absolute = disks.MakeAbsoluteDiskPath(docPath, !base || info.m_bIsSystemDisk);
    const LocalRecord local =
        ReadLocal(m_Core.m_Option, OPTSUB_Luns, id, CListDataDisk::kType, CListDataDisk::kDiskPath,
                  CListDataDisk::kLastWriteTime);
    // A local disk counts as unchanged when its type matches and its path equals the document's
    // path, either as written or resolved. It then keeps its recorded last write time; any other
    // case starts the time at 0.
    const bool same = local.found && local.type == info.m_byType &&
                      (SameText(local.path, docPath) || (!absolute.empty() && SameText(local.path, absolute)));
    // Reset so the document's own value never asks for a file to be made.
    info.m_bNewPersonDisk = 0;
    if (same)
        info.m_tLastWriteTime = local.lastWriteTime;
    else
    {
        info.m_tLastWriteTime = 0;
        const int format = base ? info.m_byType : kFormatVHD;
        // An unresolved path or a format outside the image list skips the check, and the record is
        // applied without a create request.
        if (IsImageFormat(format) && !absolute.empty())
        {
            switch (CheckFile(m_Core, absolute, format, info.m_nCapacity))
            {
            case FileUse::Create:
                info.m_bNewPersonDisk = 1;
                break;
            case FileUse::Keep:
                break;
            case FileUse::Refuse:
                // Another server's record must not cut or rewrite an image here.
                Fail(id, ids, result);
                return true;
            }
        }
    }

    int status = 0;
    // A changed disk that has children is deleted and then added again instead of edited. When
    // that deletion fails nothing is added and the record fails.
    if (local.found && !same && disks.HaveChild(id) > 0)
    {
        status = disks.DelLun(id, false, false, nullptr, nullptr);
        if (status == 0)
            status = base ? disks.AddLun(info, nullptr) : disks.AddSubLun(info, nullptr);
    }
    else if (local.found)
        status = base ? disks.EditLun(info, nullptr) : disks.EditSubLun(info, nullptr);
    else
        status = base ? disks.AddLun(info, nullptr) : disks.AddSubLun(info, nullptr);
    // Any nonzero manager status counts as a failure.
    if (status != 0)
        Fail(id, ids, result);
    return true;
}

void CSettingsImport::ImportDisks(std::vector<uint32_t>& ids, int& result)
{
    ids.clear();
    // The pointer is used after the lock is released; the document belongs to this import alone.
    CListDataBase* documentTable = nullptr;
    {
        boost::mutex::scoped_lock lock(m_Document.m_Mutex);
        const std::pair<bool, OptionSubPtr> sub = m_Document.GetOptionSub(OPTSUB_Luns);
        if (sub.first)
            documentTable = sub.second.get();
    }
    for (const WalkEntry& entry : Walk(m_Core.m_Option, OPTSUB_Luns))
        ImportDisk_Callback(entry.path, entry.record, documentTable, 0, ids, result);
    // Children before their parents; the image files stay.
    for (auto it = ids.rbegin(); it != ids.rend(); ++it)
        if (m_Core.m_VirDiskManager.DelLun(*it, false, false, nullptr, nullptr) != 0)
            result = 0;
    ids.clear();
    // The document is walked with parents first, so a parent disk exists before AddSubLun adds its
    // child.
    for (const WalkEntry& entry : Walk(m_Document, OPTSUB_Luns))
        ImportDisk_Callback(entry.path, entry.record, nullptr, 1, ids, result);
}

// Applies only the document side, and nothing local is deleted. An ID that is not in the document
// changes nothing and leaves result as it was.
void CSettingsImport::ImportOneDisk(uint32_t id, std::vector<uint32_t>& ids, int& result)
{
    ids.clear();
    const std::vector<WalkEntry> entries = Walk(m_Document, OPTSUB_Luns);
    auto top = std::find_if(entries.begin(), entries.end(), [id](const WalkEntry& e) { return e.id == id; });
    if (top == entries.end())
        return;
    // The trailing dot matters: for top "7" the prefix "7." matches "7.12" and "7.12.3" but not
    // "70".
    const std::wstring below = top->path + L".";
    for (auto it = top; it != entries.end(); ++it)
        if (it == top || boost::algorithm::istarts_with(it->path, below))
            ImportDisk_Callback(it->path, it->record, nullptr, 1, ids, result);
}

// ---- classes ------------------------------------------------------------------------

namespace
{
bool CollectMissing(const TreeListItemPtr& record, CListDataBase* table, std::vector<uint32_t>& ids)
{
    if (!record)
        return true;
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
    // The ID is looked up anywhere in the document table; a null table lists every local record.
    const ListDataResult there = table ? table->get_item_all(id) : ListDataResult(false, TreeListItemPtr());
    if (!there.first)
        ids.push_back(id);
    return true;
}

bool LocalExists(COptionISCSI& live, int section, uint32_t id)
{
    boost::mutex::scoped_lock lock(live.m_Mutex);
    return live.GetSubItem(section, id).first;
}
}  // namespace

namespace
{
// One class record of either kind: edited when its ID is here, else added.
bool ImportClass(CiSCSIServer& core, const TreeListItemPtr& record, CListDataBase* table, int pass,
                 std::vector<uint32_t>& ids, int& result, int section, int kind)
{
    // Existence is checked by the parsed info's ID, but a failure is reported under the record's
    // column-1 ID. Here a nonzero answer from the core means success.
    if (pass == 0)
        return CollectMissing(record, table, ids);
    _userclasinfo info;
    CUserClass::OptionSub2UserClassInfo(record, &info);
    const int done = LocalExists(core.m_Option, section, info.m_dwID) ? core.EditUserClass(&info, kind)
                                                                      : core.AddUserClass(&info, kind);
    if (!done)
        Fail(static_cast<uint32_t>(record->GetItemDataValU(1)), ids, result);
    return true;
}
}  // namespace

bool CSettingsImport::ImportUserClass_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                               std::vector<uint32_t>& ids, int& result)
{
    return ImportClass(m_Core, record, table, pass, ids, result, OPTSUB_UserClass, kComputerClassKind);
}

bool CSettingsImport::ImportPersonalClass_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                                   std::vector<uint32_t>& ids, int& result)
{
    return ImportClass(m_Core, record, table, pass, ids, result, OPTSUB_PersonalClass, kPersonalClassKind);
}

// ---- computers and personal users --------------------------------------------------------

bool CSettingsImport::ImportUser_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                          std::vector<uint32_t>& ids, int& result)
{
    if (pass == 0)
        return CollectMissing(record, table, ids);
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
    std::vector<uint8_t> image;
    m_Core.m_ConnectManager.OptionSub2UserInfo(record, image);
    // A short image is refused before the offsets below are read or written.
    if (image.size() < _userinfo::kFixedSize)
    {
        Fail(id, ids, result);
        return true;
    }
    const std::wstring docPath = record->GetItemData(CListDataUser::kPersonDisk);
    const std::wstring absolute = PersonalPath(m_Core, docPath);
    const LocalRecord local = ReadLocal(m_Core.m_Option, OPTSUB_Users, id, 0, CListDataUser::kPersonDisk,
                                        CListDataUser::kLastWriteTime);
    const bool same = local.found && (SameText(local.path, docPath) || SameText(local.path, absolute));
    uint8_t create = 0;
    int64_t lastWrite = same ? local.lastWriteTime : 0;
    if (!same && !absolute.empty())
    {
        // Format 0 skips the format comparison; the capacity is read little-endian from the user
        // image.
        switch (CheckFile(m_Core, absolute, 0, LoadLE64(image.data() + _userinfo::kOffPersonDiskCapacity)))
        {
        case FileUse::Create:
            create = 1;
            break;
        case FileUse::Keep:
            break;
        case FileUse::Refuse:
            Fail(id, ids, result);
            return true;
        }
    }
    // Both the create flag and the last write time are written into the image before the add or
    // edit reads it.
    image[_userinfo::kOffNewPersonDisk] = create;
    StoreLE64(image.data() + _userinfo::kOffLastWriteTime, static_cast<uint64_t>(lastWrite));
    const int status = local.found ? m_Core.m_ConnectManager.EditUser(image, 1, nullptr)
                                   : m_Core.m_ConnectManager.AddUser(image, nullptr);
    if (status != 0)
        Fail(id, ids, result);
    return true;
}

bool CSettingsImport::ImportPersonal_Callback(const TreeListItemPtr& record, CListDataBase* table, int pass,
                                              std::vector<uint32_t>& ids, int& result)
{
    if (pass == 0)
        return CollectMissing(record, table, ids);
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
    _personalinfo info;
    // Follows the user import, but works on the parsed struct instead of a byte image.
    m_Core.m_PersonalManager.OptionSub2UserInfo(record, &info);
    const std::wstring docPath(info.m_szPersonDisk);
    const std::wstring absolute = PersonalPath(m_Core, docPath);
    const LocalRecord local = ReadLocal(m_Core.m_Option, OPTSUB_Personal, id, 0, CListDataPersonal::kPersonDisk,
                                        CListDataPersonal::kLastWriteTime);
    const bool same = local.found && (SameText(local.path, docPath) || SameText(local.path, absolute));
    info.m_bNewPersonDisk = 0;
    info.m_tLastWriteTime = same ? local.lastWriteTime : 0;
    if (!same && !absolute.empty())
    {
        switch (CheckFile(m_Core, absolute, 0, info.m_nPersonDiskCapacity))
        {
        case FileUse::Create:
            info.m_bNewPersonDisk = 1;
            break;
        case FileUse::Keep:
            break;
        case FileUse::Refuse:
            Fail(id, ids, result);
            return true;
        }
    }
    const int status = local.found ? m_Core.m_PersonalManager.EditUser(&info, nullptr)
                                   : m_Core.m_PersonalManager.AddUser(&info, nullptr);
    if (status != 0)
        Fail(id, ids, result);
    return true;
}

// ---- the flat tables' two passes ---------------------------------------------------------

void CSettingsImport::ImportClasses(int section, std::vector<uint32_t>& ids, int& result)
{
    // The class tables share ImportRecords' two walks.
    ImportRecords(section, ids, result);
}

void CSettingsImport::ImportRecords(int section, std::vector<uint32_t>& ids, int& result)
{
    using Callback = bool (CSettingsImport::*)(const TreeListItemPtr&, CListDataBase*, int, std::vector<uint32_t>&,
                                               int&);
    Callback callback = nullptr;
    switch (section)
    {
    case OPTSUB_UserClass:
        callback = &CSettingsImport::ImportUserClass_Callback;
        break;
    case OPTSUB_Users:
        callback = &CSettingsImport::ImportUser_Callback;
        break;
    case OPTSUB_PersonalClass:
        callback = &CSettingsImport::ImportPersonalClass_Callback;
        break;
    case OPTSUB_Personal:
        callback = &CSettingsImport::ImportPersonal_Callback;
        break;
    default:
        // Any other section returns with ids and result untouched.
        return;
    }
    ids.clear();
    CListDataBase* documentTable = nullptr;
    {
        boost::mutex::scoped_lock lock(m_Document.m_Mutex);
        const std::pair<bool, OptionSubPtr> sub = m_Document.GetOptionSub(section);
        if (sub.first)
            documentTable = sub.second.get();
    }
    for (const WalkEntry& entry : Walk(m_Core.m_Option, section))
        (this->*callback)(entry.record, documentTable, 0, ids, result);
    // Success codes differ by call: ConnectManager's DelUserClass succeeds on nonzero, both
    // DelUser calls on 0, and PersonalManager's DelUserClass on true. A failed deletion clears
    // result but is not listed.
    for (uint32_t id : ids)
    {
        bool deleted = false;
        switch (section)
        {
        case OPTSUB_UserClass:
            deleted = m_Core.m_ConnectManager.DelUserClass(id, nullptr, nullptr) != 0;
            break;
        case OPTSUB_Users:
            deleted = m_Core.m_ConnectManager.DelUser(id, nullptr) == 0;
            break;
        case OPTSUB_PersonalClass:
            deleted = m_Core.m_PersonalManager.DelUserClass(id, nullptr, nullptr);
            break;
        case OPTSUB_Personal:
            deleted = m_Core.m_PersonalManager.DelUser(id, nullptr) == 0;
            break;
        }
        if (!deleted)
            result = 0;
    }
    ids.clear();
    for (const WalkEntry& entry : Walk(m_Document, section))
        (this->*callback)(entry.record, nullptr, 1, ids, result);
}

// ---- main settings ------------------------------------------------------------------------

void CSettingsImport::ImportMainSettings(const wchar_t* xml, int& result)
{
    COptionISCSI& option = m_Core.m_Option;
    CMarkup document;
    document.SetDoc(xml);
    std::wstring oldPassword;
    bool passwordChanged = false;
    {
        boost::mutex::scoped_lock lock(option.m_Mutex);
        // Emptied so that after Import_ they hold only this import's changes, which is how the
        // password change and the restart needs are found.
        option.m_setChangeOption.clear();
        option.m_setChangeSub.clear();
        // Kept so the old password can be put back when saving fails.
        oldPassword = option.m_pOption->GetItemData(OPT_Password);
        // A failed Import_ returns at once, without the DHCP restart, the save or the change
        // notice.
        if (!option.Import_(document, false))
        {
            result = 0;
            return;
        }
        passwordChanged = option.m_setChangeOption.count(OPT_Password) != 0;
    }
    // Runs before Save, so the DHCP restart happens even when the save then fails.
    if (option.IsNeedRestartDHCP())
    {
        m_Core.ResetDhcpInfo();
        m_Core.RestartDHCP();
    }
    const bool needRestart = option.IsNeedRestart();
    if (!option.Save())
    {
        // A password that never reached the file must not be the one in force.
        if (passwordChanged)
        {
            boost::mutex::scoped_lock lock(option.m_Mutex);
            option.m_pOption->SetItemData(OPT_Password, oldPassword);
        }
        result = 0;
        return;
    }
    // No web server, or no factory installed, skips the browser logout.
    if (passwordChanged)
        if (const std::shared_ptr<IWebServerLink> web = AcquireWebServerLink())
            web->OnOptionsPasswordChanged();
    // The second argument is 1 when the imported settings need a restart.
    m_Core.OnOptionChanged(nullptr, needRestart ? 1 : 0);
}

// ---- the import -------------------------------------------------------------------------

int ImportDataAsXml(CiSCSIServer& core, const wchar_t* xml, syn_server_para& para)
{
    // Zeroed first, so even an early return of 0 hands back empty lists.
    CopyList({}, para.m_FailedDisks);
    CopyList({}, para.m_FailedUserClasses);
    CopyList({}, para.m_FailedUsers);
    CopyList({}, para.m_FailedPersonalClasses);
    CopyList({}, para.m_FailedPersonals);
    // A stopped core has unloaded its managers.
    if (!xml || !core.IsStarted())
        return 0;
    // The document is a separate table, never the live one; parsing it changes nothing here. A
    // parse failure returns 0 with no table touched.
    COptionISCSI document(core.m_Option.GetProgramFolder());
    {
        CMarkup markup;
        if (!markup.SetDoc(xml))
            return 0;
        boost::mutex::scoped_lock lock(document.m_Mutex);
        if (!document.Import_(markup, true))
            return 0;
    }
    CSettingsImport import(core, document);
    std::vector<uint32_t> ids;
    int result = 1;
    // Disk-ID mode returns right after that disk, whatever the flags say.
    if (para.m_dwDiskID != 0)
    {
        import.ImportOneDisk(para.m_dwDiskID, ids, result);
        CopyList(ids, para.m_FailedDisks);
        return result;
    }
    // The steps run in this order: disks, then each class table before its records, then main
    // settings. One ids vector serves every step, and each step clears it before it fills it.
    if (para.m_bDisks)
    {
        import.ImportDisks(ids, result);
        CopyList(ids, para.m_FailedDisks);
    }
    if (para.m_bUsers)
    {
        import.ImportClasses(OPTSUB_UserClass, ids, result);
        CopyList(ids, para.m_FailedUserClasses);
        import.ImportRecords(OPTSUB_Users, ids, result);
        CopyList(ids, para.m_FailedUsers);
    }
    if (para.m_bPersonal)
    {
        import.ImportClasses(OPTSUB_PersonalClass, ids, result);
        CopyList(ids, para.m_FailedPersonalClasses);
        import.ImportRecords(OPTSUB_Personal, ids, result);
        CopyList(ids, para.m_FailedPersonals);
    }
    if (para.m_bOption)
        import.ImportMainSettings(xml, result);
    return result;
}
