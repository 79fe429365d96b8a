// Class lists: index, naming rules, add/edit/delete with sub-trees, saving
// and change notices.
#include "OrvaneDiskAPI/records/UserClass.h"

#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDiskAPI/records/OptioniSCSI.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

#include <ctime>
#include <vector>

namespace
{
// Class record columns.
constexpr uint32_t kColName = 3;
// Column 1, the ID, is shared with the tree helpers. The class columns start at 3.
constexpr uint32_t kColSort = 4;
// A parent of 0 marks a top-level class. FindChildLocked relies on this value.
constexpr uint32_t kColParentId = 5;
constexpr uint32_t kColDisable = 6;
constexpr uint32_t kColRemark = 7;
// Every add and edit overwrites this column with the current time from std::time.
constexpr uint32_t kColLastModify = 8;

// The values index szCommand and szResponse in kNoticeNames, so their order must match those
// arrays.
enum Change_
{
    CHANGE_ADD = 0,
    CHANGE_EDIT = 1,
    CHANGE_DELETE = 2,
};

// nKind is compared with the list's m_nKind to pick the notice names.
struct NoticeNames_
{
    int nKind;
    const char* szCommand[3];
    const char* szResponse[3];
};

// Only kinds 3, 4 and 5 have names. Notify posts nothing for any other kind.
constexpr NoticeNames_ kNoticeNames[] = {
    {3,
     {"adddiskclass", "editdiskclass", "deldiskclass"},
     {"adddiskclassresponse", "editdiskclassresponse", "deldiskclassresponse"}},
    {4,
     {"addcomputerclass", "editcomputerclass", "delcomputerclass"},
     {"addcomputerclassresponse", "editcomputerclassresponse", "delcomputerclassresponse"}},
    {5,
     {"addpersonalclass", "editpersonalclass", "delpersonalclass"},
     {"addpersonalclassresponse", "editpersonalclassresponse", "delpersonalclassresponse"}},
};

// wcsnlen bounds the read to kTextChars, so a name that fills the buffer with no terminator is
// still cut off safely.
std::wstring ClassName(const _userclasinfo* info)
{
    return std::wstring(info->m_szName, wcsnlen(info->m_szName, _userclasinfo::kTextChars));
}

// The name of a class image an add or edit may take: empty when there is no
// image, its size field is wrong or it has no name.
std::wstring AcceptedName(const _userclasinfo* info)
{
    // The size field must equal kSize exactly. Any other value, like a null image, yields an empty
    // name, which every caller rejects.
    if (info == nullptr || info->m_dwSize != _userclasinfo::kSize)
        return std::wstring();
    return ClassName(info);
}
}  // namespace

// Holds references only, so the option store and the notice sink must outlive this object.
CUserClass::CUserClass(COptionISCSI& option, CChangeNoticeSink& notices, int kind, int section)
    : m_Option(option), m_Notices(notices), m_nKind(kind), m_nSection(section)
{
}

CUserClass::~CUserClass() = default;

// Callbacks are swapped under the same recursive mutex that the index uses. They later run with
// that mutex held, so a callback may call back into this object on the same thread.
void CUserClass::SetAddCallback(AddCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_fnAdd = std::move(callback);
}

void CUserClass::SetEditCallback(EditCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_fnEdit = std::move(callback);
}

void CUserClass::SetDeleteCallback(DeleteCallback callback)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_fnDelete = std::move(callback);
}

// Returns a copy, so callers can iterate it without holding the lock.
std::map<uint32_t, CUserClass::_classinfo> CUserClass::GetIndex()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return m_Index;
}

void CUserClass::clear()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_Index.clear();
}

// Lock order throughout is the class mutex first, then the tree mutex inside it. The index is not
// cleared here, so entries already known keep their old values.
void CUserClass::Load()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    std::vector<TreeListItemPtr> records;
    {
        boost::mutex::scoped_lock tree(m_Option.m_Mutex);
        auto sub = m_Option.GetOptionSub(m_nSection);
        if (!sub.first)
            return;
        sub.second->for_each([&records](const TreeListItemPtr& record) {
            records.push_back(record);
            return true;
        });
    }
    // Indexed outside the tree lock: the add callback may save or read the
    // settings. A known ID does not end the walk.
    for (const TreeListItemPtr& record : records)
        LoadClassLocked(record);
}

// A locking wrapper around LoadClassLocked for callers outside this class.
bool CUserClass::LoadClassCallback(const TreeListItemPtr& record)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return LoadClassLocked(record);
}

// A duplicate ID leaves the index entry unchanged and returns false. The add callback runs only
// for new IDs and gets a pointer to a local image that is valid only during the call.
bool CUserClass::LoadClassLocked(const TreeListItemPtr& record)
{
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    _classinfo info;
    info.m_sName = record->GetItemData(kColName);
    info.m_nSort = record->GetItemDataValDWORD(kColSort);
    info.m_nParentID = record->GetItemDataValDWORD(kColParentId);
    const bool added = m_Index.emplace(id, info).second;
    if (added && m_fnAdd)
    {
        _userclasinfo image;
        OptionSub2UserClassInfo(record, &image);
        m_fnAdd(&image);
    }
    return added;
}

// The image is reset first, so buffer tails and fields not filled here are zero. Texts are read
// into buffers of kTextChars.
void CUserClass::OptionSub2UserClassInfo(const TreeListItemPtr& record, _userclasinfo* info)
{
    *info = _userclasinfo();
    info->m_dwSize = _userclasinfo::kSize;
    info->m_dwID = static_cast<uint32_t>(record->GetItemDataVal(1));
    record->GetItemData(kColName, info->m_szName, _userclasinfo::kTextChars);
    info->m_dwSort = record->GetItemDataValDWORD(kColSort);
    info->m_dwParentId = record->GetItemDataValDWORD(kColParentId);
    info->m_nDisable = static_cast<int32_t>(record->GetItemDataVal(kColDisable));
    info->m_tLastModify = record->GetItemDataVal(kColLastModify);
    record->GetItemData(kColRemark, info->m_szRemark, _userclasinfo::kTextChars);
}

// Writes every class field except the ID. The disable flag is stored unsigned, so -1 is written as
// 4294967295.
void CUserClass::SetUserClassToOption(const _userclasinfo* info, const TreeListItemPtr& record)
{
    record->SetItemData(kColName, ClassName(info));
    record->SetItemDataValU(kColSort, info->m_dwSort);
    record->SetItemDataValU(kColParentId, info->m_dwParentId);
    record->SetItemDataValU(kColDisable, static_cast<uint32_t>(info->m_nDisable));
    record->SetItemDataVal(kColLastModify, info->m_tLastModify);
    record->SetItemData(kColRemark, std::wstring(info->m_szRemark, wcsnlen(info->m_szRemark, _userclasinfo::kTextChars)));
}

// which is a Change_ value. Only the first entry with a matching kind is used.
void CUserClass::Notify(const boost::json::value& rows, unsigned total, int which)
{
    for (const NoticeNames_& names : kNoticeNames)
        if (names.nKind == m_nKind)
        {
            m_Notices.PostChangeNotice(rows, total, names.szResponse[which], names.szCommand[which]);
            return;
        }
    // Lists of any other kind announce nothing.
}

// The export runs under the tree lock. The result goes either to the caller's reply or out as a
// notice with total 1, never both.
void CUserClass::ReplyOrNotify(const TreeListItemPtr& record, boost::json::object* reply, int which)
{
    boost::json::object exported;
    {
        boost::mutex::scoped_lock tree(m_Option.m_Mutex);
        record->Export(exported, -1);
    }
    if (reply != nullptr)
        *reply = std::move(exported);
    else
        Notify(exported, 1, which);
}

bool CUserClass::AddUserClass(_userclasinfo* info, boost::json::object* reply)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return AddUserClassLocked(info, reply);
}

// Rejects names that match case-insensitively (for example "Lab" against an existing "lab") and
// any non-zero ID already indexed. An ID of 0 asks for a new ID.
bool CUserClass::AddUserClassLocked(_userclasinfo* info, boost::json::object* reply)
{
    const std::wstring name = AcceptedName(info);
    if (name.empty())
        return false;
    for (const auto& entry : m_Index)
        if (wstring2icmp(entry.second.m_sName, name) == 0 || (info->m_dwID != 0 && info->m_dwID == entry.first))
            return false;
    return AddUserClassLocked_(info, info->m_dwID == 0, reply);
}

// Takes the lock and skips the name and ID checks of AddUserClassLocked.
bool CUserClass::AddUserClass_(_userclasinfo* info, bool newID, boost::json::object* reply)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return AddUserClassLocked_(info, newID, reply);
}

// Order: the record is added to the tree, the settings are saved, the class is indexed (firing the
// add callback), and then the reply or notice is produced. If AddListData fails, nothing is saved.
bool CUserClass::AddUserClassLocked_(_userclasinfo* info, bool newID, boost::json::object* reply)
{
    if (info == nullptr)
        return false;
    TreeListItemPtr record;
    uint32_t id = 0;
    {
        boost::mutex::scoped_lock tree(m_Option.m_Mutex);
        auto sub = m_Option.GetOptionSub(m_nSection);
        if (!sub.first)
            return false;
        record = sub.second->NewListDataItem();
        id = newID ? sub.second->GetNewID() : info->m_dwID;
        // The caller's timestamp is ignored; the time of the add is stored instead.
        info->m_tLastModify = static_cast<int64_t>(std::time(nullptr));
        SetUserClassToOption(info, record);
        record->SetItemDataValU(1, id);
        if (!sub.second->AddListData(record).first)
            return false;
    }
    m_Option.Save();
    // The caller's image receives the ID actually used, including a newly generated one.
    info->m_dwID = id;
    if (!LoadClassLocked(record))
        return false;
    ReplyOrNotify(record, reply, CHANGE_ADD);
    return true;
}

// Apart from the ID check, no name rule applies here, not even non-emptiness. A name longer than
// the buffer goes through wstringcopy, and the add posts a notice because no reply is given.
bool CUserClass::AddUserClass_(uint32_t id, const std::wstring& name, uint32_t sort)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (m_Index.count(id) != 0)
        return false;
    _userclasinfo info;
    info.m_dwSize = _userclasinfo::kSize;
    info.m_dwID = id;
    wstringcopy(info.m_szName, _userclasinfo::kTextChars, name);
    info.m_dwSort = sort;
    return AddUserClassLocked_(&info, false, nullptr);
}

// A locking wrapper around EditUserClassLocked.
bool CUserClass::EditUserClass(_userclasinfo* info, boost::json::object* reply)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return EditUserClassLocked(info, reply);
}

// The class must already be indexed. The index is updated only after the tree record has been
// changed and saved; then the edit callback runs, then the reply or notice.
bool CUserClass::EditUserClassLocked(_userclasinfo* info, boost::json::object* reply)
{
    const std::wstring name = AcceptedName(info);
    if (name.empty())
        return false;
    auto current = m_Index.find(info->m_dwID);
    if (current == m_Index.end())
        return false;
    // The duplicate scan is skipped when the new name equals the current one case-insensitively,
    // so renaming "lab" to "Lab" is allowed.
    if (wstring2icmp(current->second.m_sName, name) != 0)
        for (const auto& entry : m_Index)
            if (entry.first != info->m_dwID && wstring2icmp(entry.second.m_sName, name) == 0)
                return false;
    TreeListItemPtr record;
    {
        boost::mutex::scoped_lock tree(m_Option.m_Mutex);
        auto found = m_Option.GetSubItem(m_nSection, info->m_dwID);
        if (!found.first)
            return false;
        record = found.second;
        info->m_tLastModify = static_cast<int64_t>(std::time(nullptr));
        SetUserClassToOption(info, record);
    }
    m_Option.Save();
    current->second.m_sName = name;
    current->second.m_nSort = info->m_dwSort;
    current->second.m_nParentID = info->m_dwParentId;
    if (m_fnEdit)
        m_fnEdit(info);
    ReplyOrNotify(record, reply, CHANGE_EDIT);
    return true;
}

// Collects descendants only. The class's own ID is added only if the parent links loop back to it.
void CUserClass::FindChildClass(uint32_t id, std::set<uint32_t>& ids)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    FindChildLocked(id, ids);
}

// Depth-first. A failed insert stops the descent, so a parent cycle ends. For example, if 2 is a
// child of 1 and 3 is a child of 2, id 1 yields {2, 3}.
void CUserClass::FindChildLocked(uint32_t id, std::set<uint32_t>& ids)
{
    for (const auto& entry : m_Index)
        if (entry.second.m_nParentID == id && ids.insert(entry.first).second)
            FindChildLocked(entry.first, ids);
}

// A locking wrapper around DelUserClassLocked.
bool CUserClass::DelUserClass(uint32_t id, std::set<uint32_t>* deleted, boost::json::object* reply)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    return DelUserClassLocked(id, deleted, reply);
}

// No outputs are passed, so the deletion is announced by a notice.
bool CUserClass::DelUserClass_1(uint32_t id)
{
    return DelUserClass(id, nullptr, nullptr);
}

bool CUserClass::DelUserClassLocked(uint32_t id, std::set<uint32_t>* deleted, boost::json::object* reply)
{
    // Only a class that exists takes its sub-tree: ID 0 (what a token
    // without digits becomes) is the parent of every top-level class, so
    // gathering its children would remove the whole list.
    if (m_Index.find(id) == m_Index.end())
        return false;
    // The class itself is deleted together with every descendant found.
    std::set<uint32_t> doomed{id};
    FindChildLocked(id, doomed);
    // The view is taken before anything is removed, so it still shows what goes.
    boost::json::object scratch;
    boost::json::object& view = reply != nullptr ? *reply : scratch;
    // GetClasses takes the tree lock while the class lock is held, keeping the usual lock order.
    m_Option.GetClasses(view, m_nSection, &doomed);

    bool removed = false;
    for (uint32_t classId : doomed)
    {
        if (m_Index.erase(classId) == 0)
            continue;
        {
            boost::mutex::scoped_lock tree(m_Option.m_Mutex);
            // Each class is removed from the tree under its own short hold of the tree lock. The
            // delete callback then runs outside that lock.
            m_Option.DelSubItem(m_nSection, classId);
        }
        if (m_fnDelete)
            m_fnDelete(classId);
        if (deleted != nullptr)
            deleted->insert(classId);
        removed = true;
    }
    if (!removed)
        return false;
    // The settings are saved once for the whole sub-tree, not once per class.
    m_Option.Save();
    if (reply == nullptr)
    {
        const boost::json::value* rows = scratch.if_contains("rows");
        const boost::json::value* total = scratch.if_contains("total");
        // A notice goes out only when the view has rows and a numeric total. Its count comes from
        // the view taken before removal.
        if (rows != nullptr && total != nullptr && total->is_number())
            Notify(*rows, static_cast<unsigned>(GetJsonValueDWORD(*total, 0)), CHANGE_DELETE);
    }
    return true;
}

bool CUserClass::DelClasss(const std::wstring& ids)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    bool result = true;
    // The result is that of the last ID tried, so an earlier failure is overwritten. With no IDs
    // it stays true.
    for (uint32_t id : SplitIDs(ids, L";"))
        result = DelUserClassLocked(id, nullptr, nullptr);
    return result;
}

namespace
{
// The member name is matched case-insensitively, and both numbers and strings count as present.
// The value is read with GetJsonValueDWORD, with a default of 0.
uint32_t EditID(const rapidjson::Value& object, bool& present)
{
    const rapidjson::Value* id = FindJsonMemberNoCase(object, "ID");
    present = id != nullptr && (id->IsNumber() || id->IsString());
    return present ? GetJsonValueDWORD(*id, 0) : 0;
}

// Only the exact key "ID" is read. A missing member, or a value read as negative (the default is
// -1), counts as absent.
uint32_t EditID(const boost::json::object& object, bool& present)
{
    const boost::json::value* member = object.if_contains("ID");
    const int64_t id = member != nullptr ? GetJsonValueInt64(*member, -1) : -1;
    present = id >= 0;
    return present ? static_cast<uint32_t>(id) : 0;
}
}  // namespace

// For an add, the record starts blank. For an edit, it starts as a copy of the stored class, so
// fields the object leaves out keep their values.
template <class Json>
bool CUserClass::JsonToClassInfo(const Json& object, bool add, _userclasinfo& info)
{
    TreeListItemPtr record;
    uint32_t id = 0;
    {
        boost::mutex::scoped_lock tree(m_Option.m_Mutex);
        auto sub = m_Option.GetOptionSub(m_nSection);
        if (!sub.first)
            return false;
        record = sub.second->NewListDataItem();
        if (!add)
        {
            bool present = false;
            id = EditID(object, present);
            auto current = m_Option.GetSubItem(m_nSection, id);
            if (!present || !current.first)
                return false;
            // Members the object leaves out keep their stored values.
            record->CopyFrom(current.second, -1, false);
        }
    }
    // The import works on a detached record that is not in the tree, so it runs without the tree
    // lock.
    record->Import(object);
    // The ID as read above ("0x1A" is 26), not as the import stored its text.
    if (!add)
        record->SetItemDataValU(1, id);
    // For an add, the image keeps whatever ID the import stored. A non-zero ID is then checked and
    // used by AddUserClassLocked.
    OptionSub2UserClassInfo(record, &info);
    return true;
}

// Returns 1 or 0. In an array, elements that are not objects are skipped and the first failure
// stops the loop. Elements already handled stay saved, and each posts its own notice.
int CUserClass::AddEditClass(const rapidjson::Value& value, bool add)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Option.GetOptionSub(m_nSection).first)
        return 0;
    auto one = [&](const rapidjson::Value& object) {
        _userclasinfo info;
        if (!JsonToClassInfo(object, add, info))
            return 0;
        return (add ? AddUserClassLocked(&info, nullptr) : EditUserClassLocked(&info, nullptr)) ? 1 : 0;
    };
    if (value.IsObject())
        return one(value);
    if (!value.IsArray())
        return 0;
    // An array with no object elements leaves the result at 0.
    int result = 0;
    for (const rapidjson::Value& element : value.GetArray())
    {
        if (!element.IsObject())
            continue;
        result = one(element);
        if (result == 0)
            break;
    }
    return result;
}

// A single object puts one object in "rows" with total 1. For an array, three successful objects
// give a "rows" array of 3 with total 3.
int CUserClass::AddEditClasss(const boost::json::value& value, boost::json::object& reply, bool add)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Option.GetOptionSub(m_nSection).first)
        return 0;
    // Each object exports its record into a reply of its own, so no notice
    // goes out from here.
    auto one = [&](const boost::json::object& object, boost::json::object& exported) {
        _userclasinfo info;
        if (!JsonToClassInfo(object, add, info))
            return false;
        return add ? AddUserClassLocked(&info, &exported) : EditUserClassLocked(&info, &exported);
    };
    if (value.is_object())
    {
        boost::json::object exported;
        if (!one(value.as_object(), exported))
            return 0;
        reply["rows"] = std::move(exported);
        reply["total"] = int64_t(1);
        return 1;
    }
    if (!value.is_array())
        return 0;
    boost::json::array rows;
    for (const boost::json::value& element : value.as_array())
    {
        if (!element.is_object())
            continue;
        boost::json::object exported;
        // A failure returns 0 with reply untouched, even though the earlier elements are already
        // saved.
        if (!one(element.as_object(), exported))
            return 0;
        rows.push_back(std::move(exported));
    }
    if (rows.empty())
        return 0;
    const uint64_t total = rows.size();
    reply["rows"] = std::move(rows);
    reply["total"] = total;
    return 1;
}
