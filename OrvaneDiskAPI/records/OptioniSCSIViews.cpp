// JSON views of the server settings store: the list views of disks,
// computers, personal users and classes, the settings themselves. Each holds
// the settings-tree lock for its whole run. Secrets (the administrator
// password, computer login passwords and product keys, personal-user
// passwords) never leave through a view; the settings file keeps them.
#include "OrvaneDiskAPI/records/OptioniSCSI.h"

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneDll/records/TreeListData.h"

#include <iterator>

namespace
{
// Column ids of the secrets, by section.
constexpr uint32_t kComputerLoginPassword = 53;
// Column 82 of a computer record is hidden from computer views. It is a secret only in the Users
// section, because the same number can mean something else in another section.
constexpr uint32_t kComputerWindowsKey = 82;
// Column 4 is a secret only in the Personal section. In the disk section the same number is
// kDiskClass, which IsSecret lets through.
constexpr uint32_t kPersonalPassword = 4;

// Columns of the disk, computer and personal-user records the views read.
constexpr uint32_t kDiskTreePath = 2;
// The class column of a disk record. Both disk views compare it with classId.
constexpr uint32_t kDiskClass = 4;
// Both disk views fill this column with the parent path text during the walk. DiskColumn then
// drops it from the output when it is empty.
constexpr uint32_t kDiskParentId = 16;
// This has the same number as kDiskParentId, but it belongs to computer records. Column ids are
// only meaningful within one section.
constexpr uint32_t kComputerTypeID = 16;
// The class column of a personal-user record, passed to InClassFilter by both personal views.
constexpr uint32_t kPersonalTypeID = 10;

// "computerinfobase": the columns a computer list needs.
constexpr uint32_t kComputerBaseColumns[] = {1, 3, 4, 5, 6, 7, 8, 9, 16, 29, 48, 55, 59, 61, 69};

// A column counts as a secret only together with its section. For example, column 4 is dropped for
// OPTSUB_Personal but kept for OPTSUB_Luns, and any section not listed hides nothing.
bool IsSecret(int sectionId, int column)
{
    switch (sectionId)
    {
    case OPTSUB_Settings:
        return column == OPT_Password;
    case OPTSUB_Users:
        return column == static_cast<int>(kComputerLoginPassword) || column == static_cast<int>(kComputerWindowsKey);
    case OPTSUB_Personal:
        return column == static_cast<int>(kPersonalPassword);
    default:
        return false;
    }
}

// Builds a column filter that ignores the cell text. It returns false, and so leaves the column
// out, exactly when IsSecret holds for this section.
TreeListColumnFilter NoSecretsOf(int sectionId)
{
    return [sectionId](int column, const std::wstring&) { return !IsSecret(sectionId, column); };
}

// A null ids string gives an empty set, and the filters read an empty set as "no restriction". The
// boost views split on ";" and the rapidjson views split on ",".
std::set<uint32_t> IdSet(const char* ids, const char* separator)
{
    std::set<uint32_t> set;
    if (ids != nullptr)
        SplitIDs(std::string(ids), set, separator);
    return set;
}

// Column 1 holds the record ID. The value read is cast to 32 bits.
uint32_t RecordID(const TreeListItemPtr& record)
{
    return static_cast<uint32_t>(record->GetItemDataVal(1));
}

// Records listed in `idSet` (all when it is empty) whose class column holds
// `classId` (any class for -1).
ListDataFilter InClassFilter(std::set<uint32_t> idSet, uint32_t classColumn, int classId)
{
    // The set is moved into the lambda, so it outlives the temporary that IdSet returned.
    return [idSet = std::move(idSet), classColumn, classId](const TreeListItemPtr& record, const TreeListPath&) {
        return (idSet.empty() || idSet.count(RecordID(record)) != 0) &&
               (classId == -1 || record->GetItemDataVal(classColumn) == classId);
    };
}

// New rows first, then whatever "rows" held; "total" counts them all.
void PlaceRows(boost::json::object& out, boost::json::array rows)
{
    // Rows already in out are appended after the new ones. For example, an existing "rows" of [a]
    // plus new rows [b, c] becomes [b, c, a], and "total" becomes 3.
    if (const boost::json::value* existing = out.if_contains("rows"); existing != nullptr && existing->is_array())
        for (const boost::json::value& row : existing->as_array())
            rows.push_back(row);
    out["total"] = static_cast<uint64_t>(rows.size());
    out["rows"] = std::move(rows);
}

// Unlike the boost overload, this one does not merge with existing rows. A document that is not an
// object is first reset to an empty object.
void PlaceRows(rapidjson::Document& out, rapidjson::Value& rows)
{
    if (!out.IsObject())
        out.SetObject();
    auto& allocator = out.GetAllocator();
    // "total" is read before "rows" is added, because rapidjson's AddMember moves the value and
    // leaves rows null afterwards.
    out.AddMember("total", rapidjson::Value(static_cast<uint64_t>(rows.Size())), allocator);
    out.AddMember("rows", rows, allocator);
}

}  // namespace

// Holds the settings-tree lock for the whole export. With base set, only the columns in
// kComputerBaseColumns survive. Secrets are dropped in every case.
bool COptionISCSI::GetComputerInfo(boost::json::object& out, const char* ids, int classId, bool base)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Users);
    if (!sub.first)
        return false;
    boost::json::array rows;
    sub.second->Export(
        rows, -1,
        InClassFilter(IdSet(ids, ";"), kComputerTypeID, classId),
        [base](int column, const std::wstring&) {
            // The secret test comes before the base list, so adding a secret id to
            // kComputerBaseColumns would still not expose it.
            if (IsSecret(OPTSUB_Users, column))
                return false;
            if (!base)
                return true;
            // A linear scan over the fifteen base columns, done once for each column of each
            // record.
            for (uint32_t wanted : kComputerBaseColumns)
                if (static_cast<int>(wanted) == column)
                    return true;
            return false;
        });
    PlaceRows(out, std::move(rows));
    return true;
}

// This overload has no base option, and its ids are comma-separated. Rows are built with out's
// allocator, so PlaceRows can move them into out.
bool COptionISCSI::GetComputerInfo(rapidjson::Document& out, const char* ids, int classId)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Users);
    if (!sub.first)
        return false;
    rapidjson::Value rows(rapidjson::kArrayType);
    sub.second->Export(
        rows, out.GetAllocator(), -1,
        InClassFilter(IdSet(ids, ","), kComputerTypeID, classId),
        NoSecretsOf(OPTSUB_Users));
    PlaceRows(out, rows);
    return true;
}

// Same pattern as the computer view, filtered on the personal class column with the personal
// password hidden.
bool COptionISCSI::GetPersonalInfo(boost::json::object& out, const char* ids, int classId)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Personal);
    if (!sub.first)
        return false;
    boost::json::array rows;
    sub.second->Export(
        rows, -1,
        InClassFilter(IdSet(ids, ";"), kPersonalTypeID, classId),
        NoSecretsOf(OPTSUB_Personal));
    PlaceRows(out, std::move(rows));
    return true;
}

// The comma-separated counterpart of the personal view above.
bool COptionISCSI::GetPersonalInfo(rapidjson::Document& out, const char* ids, int classId)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Personal);
    if (!sub.first)
        return false;
    rapidjson::Value rows(rapidjson::kArrayType);
    sub.second->Export(
        rows, out.GetAllocator(), -1,
        InClassFilter(IdSet(ids, ","), kPersonalTypeID, classId),
        NoSecretsOf(OPTSUB_Personal));
    PlaceRows(out, rows);
    return true;
}

// A null ids pointer selects every record. A non-null but empty set selects none, which differs
// from IdSet, where an empty set means all.
bool COptionISCSI::GetClasses(boost::json::object& out, int sectionId, std::set<unsigned>* ids)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(sectionId);
    if (!sub.first)
        return false;
    boost::json::array rows;
    sub.second->Export(
        rows, -1,
        [ids](const TreeListItemPtr& record, const TreeListPath&) {
            return ids == nullptr || ids->count(RecordID(record)) != 0;
        },
        NoSecretsOf(sectionId));
    PlaceRows(out, std::move(rows));
    return true;
}

// Exports every record of the section with no row filter; only secret columns are removed.
bool COptionISCSI::GetClasses(rapidjson::Document& out, int sectionId)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(sectionId);
    if (!sub.first)
        return false;
    rapidjson::Value rows(rapidjson::kArrayType);
    sub.second->Export(rows, out.GetAllocator(), -1, ListDataFilter(), NoSecretsOf(sectionId));
    PlaceRows(out, rows);
    return true;
}

namespace
{
// Root disk of a path, read as a number ("0x" hexadecimal).
uint32_t RootID(const TreeListPath& path)
{
    // The root segment is parsed with sting2DWORD. The disk views compare the result with record
    // IDs held in matched, so a descendant matches only when its root text reads as its base
    // disk's ID.
    return sting2DWORD(CTreeListData::tree_template::GetRootSingle(path).dump());
}

// Paths hold digits and separators only, so the narrow dump is exact.
std::wstring PathText(const TreeListPath& path)
{
    // Turns the narrow text of a tree path into a wide string.
    return s2ws(path.dump());
}

// Column filter of both disk views: a base disk carries no "_parentId".
bool DiskColumn(int column, const std::wstring& text)
{
    // Every column except kDiskParentId always passes. For example, a base disk with parent text
    // "" loses the column, while a child with parent "5" keeps it.
    return column != static_cast<int>(kDiskParentId) || !text.empty();
}
}  // namespace

// A disk passes when it is listed, or, with withDescendants, when its path includes a listed ID.
// If classId is set, a disk of another class passes only if its root base disk was put in matched
// earlier in the same walk.
bool COptionISCSI::GetDiskInfo(boost::json::object& out, const char* ids, int classId, bool withDescendants)
{
    using Tree = CTreeListData::tree_template;
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Luns);
    if (!sub.first)
        return false;
    const std::set<uint32_t> idSet = IdSet(ids, ";");
    std::set<uint32_t> matched;  // base disks of the wanted class met so far
    boost::json::array rows;
    sub.second->Export(
        rows, -1,
        [&](const TreeListItemPtr& record, const TreeListPath& path) {
            if (!record)
                return false;
            // The tree path is written into the stored record itself, before the filter decides.
            // Records that are filtered out still carry it.
            record->SetItemData(kDiskTreePath, PathText(path));
            const uint32_t id = RecordID(record);
            bool candidate = idSet.empty() || idSet.count(id) != 0;
            // For example, with ids "5", a record whose path includes the single path built from
            // "5" passes even though its own ID is not listed.
            if (!candidate && withDescendants)
                for (uint32_t listed : idSet)
                    if (Tree::CheckFullPathIncludeSinglePath(path, TreeListPath(DWORD2wstring(listed), L'.')))
                    {
                        candidate = true;
                        break;
                    }
            if (!candidate)
                return false;
            // For example, with classId 3, a base disk of class 3 enters matched. Its class-0
            // children then pass through the root check, while a class-0 child of an unmatched
            // base is dropped.
            if (classId != -1 && record->GetItemDataVal(kDiskClass) != classId && matched.count(RootID(path)) == 0)
                return false;
            const std::wstring parent = PathText(Tree::GetParentSingle(path));
            record->SetItemData(kDiskParentId, parent);
            if (parent.empty() && classId != -1)
                matched.insert(id);
            return true;
        },
        DiskColumn);
    PlaceRows(out, std::move(rows));
    return true;
}

// Unlike the boost view, every base disk that passes enters matched. Its whole sub-tree then
// passes whatever its IDs or classes are. For example, ids "7" brings in disk 7 and every disk
// rooted at 7.
bool COptionISCSI::GetDiskInfo(rapidjson::Document& out, const char* ids, int classId)
{
    using Tree = CTreeListData::tree_template;
    boost::mutex::scoped_lock lock(m_Mutex);
    auto sub = GetOptionSub(OPTSUB_Luns);
    if (!sub.first)
        return false;
    const std::set<uint32_t> idSet = IdSet(ids, ",");
    std::set<uint32_t> matched;  // every base disk included so far
    rapidjson::Value rows(rapidjson::kArrayType);
    sub.second->Export(
        rows, out.GetAllocator(), -1,
        [&](const TreeListItemPtr& record, const TreeListPath& path) {
            if (!record)
                return false;
            record->SetItemData(kDiskTreePath, PathText(path));
            const uint32_t id = RecordID(record);
            const bool listed = (idSet.empty() || idSet.count(id) != 0) &&
                                (classId == -1 || record->GetItemDataVal(kDiskClass) == classId);
            // A record that fails both the ID test and the class test still passes if its root is
            // already matched.
            if (!listed && matched.count(RootID(path)) == 0)
                return false;
            const std::wstring parent = PathText(Tree::GetParentSingle(path));
            record->SetItemData(kDiskParentId, parent);
            if (parent.empty())
                matched.insert(id);
            return true;
        },
        DiskColumn);
    PlaceRows(out, rows);
    return true;
}

namespace
{
// Erasing a name that is absent has no effect, so sections without a given secret are left alone.
void StripRecord(boost::json::object& record, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        record.erase(name);
}

// A missing section, or one that is not an array, is skipped. So are rows that are not objects.
void StripArray(boost::json::object& out, const char* section, std::initializer_list<const char*> names)
{
    boost::json::value* rows = out.if_contains(section);
    if (rows == nullptr || !rows->is_array())
        return;
    for (boost::json::value& row : rows->as_array())
        if (row.is_object())
            StripRecord(row.as_object(), names);
}

// The secrets of every exported section, removed after the tree export
// (one column filter cannot tell the sections apart: ids repeat).
void StripTreeSecrets(boost::json::object& out)
{
    // Secrets are removed here by member name, because the tree export ran with an empty column
    // filter.
    if (boost::json::value* settings = out.if_contains("Settings"); settings != nullptr && settings->is_object())
        StripRecord(settings->as_object(), {"Password"});
    StripArray(out, "Users", {"LoginPassword", "WindowsKey"});
    StripArray(out, "Personal", {"Password"});
}

// The object check comes first because rapidjson's EraseMember requires an object.
void StripRecord(rapidjson::Value& record, std::initializer_list<const char*> names)
{
    if (!record.IsObject())
        return;
    for (const char* name : names)
        record.EraseMember(name);
}

// The rapidjson counterpart of the boost StripArray above.
void StripArray(rapidjson::Value& out, const char* section, std::initializer_list<const char*> names)
{
    auto rows = out.FindMember(section);
    if (rows == out.MemberEnd() || !rows->value.IsArray())
        return;
    for (rapidjson::Value& row : rows->value.GetArray())
        StripRecord(row, names);
}

// A document that is not an object has no sections to strip.
void StripTreeSecrets(rapidjson::Document& out)
{
    if (!out.IsObject())
        return;
    auto settings = out.FindMember("Settings");
    if (settings != out.MemberEnd())
        StripRecord(settings->value, {"Password"});
    StripArray(out, "Users", {"LoginPassword", "WindowsKey"});
    StripArray(out, "Personal", {"Password"});
}

// Sections exported besides the root record, by kind.
void SectionsOfKind(int kind, const int*& ids, int& count)
{
    // Kind 0 exports no sections, kind 1 exports kAll with count -1, and any other kind exports
    // AllClassSubID with its real size.
    static const int kAll[] = {OPTSUB_Luns, OPTSUB_LunClass, OPTSUB_Users, OPTSUB_UserClass, OPTSUB_Personal,
                               OPTSUB_PersonalClass};
    if (kind == 0)
    {
        ids = nullptr;
        count = 0;
    }
    else if (kind == 1)
    {
        ids = kAll;
        count = -1;
    }
    else
    {
        ids = COptionISCSI::AllClassSubID;
        count = static_cast<int>(std::size(COptionISCSI::AllClassSubID));
    }
}
}  // namespace

// out is turned into an object before the lock is taken.
bool COptionISCSI::GetOptions(rapidjson::Document& out, int kind)
{
    const int* ids = nullptr;
    int count = 0;
    SectionsOfKind(kind, ids, count);
    if (!out.IsObject())
        out.SetObject();
    boost::mutex::scoped_lock lock(m_Mutex);
    const bool exported = Export_(out, ids, count, ListDataFilter(), TreeListColumnFilter());
    // Stripping runs even when Export_ failed, so a partial export loses its secrets too. The lock
    // is still held while it runs.
    StripTreeSecrets(out);
    return exported;
}

bool COptionISCSI::GetOptions(boost::json::object& out, int kind)
{
    const int* ids = nullptr;
    int count = 0;
    SectionsOfKind(kind, ids, count);
    boost::mutex::scoped_lock lock(m_Mutex);
    const bool exported = Export_(out, ids, count, ListDataFilter(), TreeListColumnFilter());
    StripTreeSecrets(out);
    return exported;
}

// Replaces any existing "rows" rather than merging, and filters the settings password by its
// column.
bool COptionISCSI::GetOptions(boost::json::object& out)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    out["rows"] = GetMainOption_(NoSecretsOf(OPTSUB_Settings));
    return true;
}
