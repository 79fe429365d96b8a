// The table interface's own operations and the flat table.
#include "OrvaneDll/records/ListData.h"

#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"

// ---- CListDataBase -------------------------------------------------------

CListDataBase::CListDataBase(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName,
                             const wchar_t* subName)
    : m_pMeta(columns),
      m_nMetaCount(columns ? count : 0),
      m_sTableName(tableName ? tableName : L""),
      m_sSubName(subName ? subName : L""),
      m_pNames(std::make_shared<CTreeListNameTable>(m_pMeta, m_nMetaCount))
{
}

CListDataBase::~CListDataBase() = default;

// Default display hook: hands back the column text unchanged. Derived tables override it, as the
// disk table does for sizes and times.
std::wstring CListDataBase::FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record)
{
    return text;
}

// Default icon hook: -1 for every ID, whatever records the table holds.
int64_t CListDataBase::GetItemIcon(uint32_t id)
{
    return -1;
}

// Goes through get_item_all rather than GetListData, so a derived table can find records below its
// top level.
std::wstring CListDataBase::GetItemValue(uint32_t id, uint32_t column)
{
    // AddListData refuses ID 0, so the look-up is skipped for it.
    if (id == 0)
        return std::wstring();
    ListDataResult found = get_item_all(id);
    return found.first && found.second ? found.second->GetItemData(column) : std::wstring();
}

std::string CListDataBase::GetItemValueS(uint32_t id, uint32_t column)
{
    return ws2s(GetItemValue(id, column));
}

// The target is found by the ID in column 1 of the incoming record, through get_item_all, so the
// record may sit at any level.
bool CListDataBase::UpdateListData(const TreeListItemPtr& record)
{
    if (!record)
        return false;
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    ListDataResult found = get_item_all(id);
    if (!found.first || !found.second)
        return false;
    // Look-ups hand out the stored record itself. A caller that edited that record in place passes
    // it back here, and copying it onto itself is skipped. The report is still made.
    if (found.second != record)
        found.second->CopyFrom(*record, -1, false);
    NotifyRecord(id);
    return true;
}

TreeListItemPtr CListDataBase::NewListDataItem() const
{
    // All records of one table share a single name table. Column look-ups by name then cost
    // nothing per record.
    auto record = boost::make_shared<CTreeListDataItem>(m_pMeta, m_nMetaCount, m_sSubName.c_str(), false);
    record->SetNameTable(m_pNames);
    return record;
}

// Only the table's members change here. Records attached earlier keep the callbacks they were
// given, so set these before records are added or imported.
void CListDataBase::SetCallback(const TreeListBeforeChange& before, const TreeListAfterChange& after)
{
    m_BeforeChange = before;
    m_AfterChange = after;
}

void CListDataBase::AttachCallbacks(const TreeListItemPtr& record) const
{
    // The name table is set again because a record passed to AddListData may not have come from
    // NewListDataItem.
    record->SetCallback(m_BeforeChange, m_AfterChange);
    record->SetNameTable(m_pNames);
}

void CListDataBase::DetachCallbacks(const TreeListItemPtr& record)
{
    // A handle kept elsewhere outlives the table and its owner.
    if (record)
        record->SetCallback(TreeListBeforeChange(), TreeListAfterChange());
}

// The current element's tag must equal the record's element name, ignoring case. Attributes are
// then read by index until the first empty name.
bool CListDataBase::ImportKeepingID(CMarkup& markup, CTreeListDataItem& record)
{
    const std::wstring tag = markup.GetTagName();
    if (tag.empty() || wstring2icmp(tag, record.GetElementName()) != 0)
        return false;
    bool ok = true;
    for (int n = 0;; ++n)
    {
        const std::wstring name = markup.GetAttribName(n);
        if (name.empty())
            break;
        // "0x0A" names record 10; storing that text would refile it as 0.
        const int id = record.GetNameID(name);
        if (id != -1 && id != 1)
            ok = record.SetItemData(static_cast<uint32_t>(id), markup.GetAttrib(name)) && ok;
    }
    return ok;
}

// Column 0 in the report stands for the whole record. The ID is cast to int32_t, so IDs above
// INT32_MAX arrive negative; for example, 0x80000000 becomes -2147483648.
void CListDataBase::NotifyRecord(uint32_t id) const
{
    if (m_AfterChange)
        m_AfterChange(static_cast<int32_t>(id), 0);
}

bool CListDataBase::ImportObjects(const rapidjson::Value& array, const ImportedRecordPlace& place)
{
    // Not an array: nothing imported, and the caller hears of it.
    if (!array.IsArray())
        return false;
    // Returns true whenever the value is an array, even if no element was imported.
    for (const auto& element : array.GetArray())
    {
        if (!element.IsObject())
            continue;
        TreeListItemPtr record = NewListDataItem();
        // Callbacks are attached before the record is handed to `place`, so a filed record already
        // carries them. A record whose Import fails is simply dropped.
        AttachCallbacks(record);
        if (record->Import(element))
            place(record);
    }
    return true;
}

// The parameter type guarantees an array here, so unlike the rapidjson form this one always
// returns true.
bool CListDataBase::ImportObjects(const boost::json::array& array, const ImportedRecordPlace& place)
{
    for (const auto& element : array)
    {
        const boost::json::object* object = element.if_object();
        if (!object)
            continue;
        TreeListItemPtr record = NewListDataItem();
        AttachCallbacks(record);
        if (record->Import(*object))
            place(record);
    }
    return true;
}

// ---- CListData -----------------------------------------------------------

CListData::CListData(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName, const wchar_t* subName)
    : CListDataBase(columns, count, tableName, subName)
{
}

CListData::~CListData()
{
    // clear detaches every record first, so handles held elsewhere stop reporting to a table that
    // no longer exists.
    clear();
}

ListDataResult CListData::GetListData(uint32_t id)
{
    auto it = m_Map.find(id);
    if (it == m_Map.end())
        return ListDataResult(false, TreeListItemPtr());
    return ListDataResult(true, it->second);
}

// The map is ordered by key, so the first record is the one with the smallest ID.
ListDataResult CListData::GetFirstData()
{
    if (m_Map.empty())
        return ListDataResult(false, TreeListItemPtr());
    return ListDataResult(true, m_Map.begin()->second);
}

// The ID must be in the table. With IDs {2, 5}, GetNextData(3) and GetNextData(5) both give
// (false, empty).
ListDataResult CListData::GetNextData(uint32_t id)
{
    auto it = m_Map.find(id);
    if (it == m_Map.end() || ++it == m_Map.end())
        return ListDataResult(false, TreeListItemPtr());
    return ListDataResult(true, it->second);
}

ListDataResult CListData::FindListData(uint32_t column, const std::wstring& text)
{
    // Linear scan in ID order. With several matches, the record with the lowest ID wins.
    for (const auto& entry : m_Map)
        if (wstring2icmp(entry.second->GetItemData(column), text) == 0)
            return ListDataResult(true, entry.second);
    return ListDataResult(false, TreeListItemPtr());
}

// Walks keys in ascending order and counts from 1; the first key that differs from the count marks
// the gap. Keys {1, 2, 4} give 3, {} gives 1, and {1, 2, 3} give 4. Key 0 can be filed by
// FileImported, which is why it is skipped.
uint32_t CListData::GetNewID()
{
    uint32_t count = 1;
    for (const auto& entry : m_Map)
    {
        if (entry.first == 0)
            continue;
        if (entry.first != count)
            break;
        // Testing before the increment keeps the count from wrapping to 0.
        if (count == UINT32_MAX)
            return 0;  // every ID is taken
        ++count;
    }
    return count;
}

ListDataResult CListData::AddListData(const TreeListItemPtr& record)
{
    if (!record)
        return ListDataResult(false, TreeListItemPtr());
    // The ID is read once at insertion. Later edits of column 1 do not refile the record.
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    // ID 0 is what a record without ID holds; it is never handed out.
    if (id == 0 || m_Map.count(id))
        return ListDataResult(false, TreeListItemPtr());
    m_Map.emplace(id, record);
    AttachCallbacks(record);
    // The report comes after filing and attaching, so a callback that looks the ID up finds the
    // record.
    NotifyRecord(id);
    return ListDataResult(true, record);
}

ListDataResult CListData::AddListData(const TreeListPath& path, const TreeListItemPtr& record)
{
    // The path is ignored, so this behaves exactly like the one-argument form.
    return AddListData(record);
}

bool CListData::DelListData(uint32_t id)
{
    auto it = m_Map.find(id);
    if (it == m_Map.end())
        return false;
    // Detach runs before erase, while the iterator is still valid. The report comes after erase,
    // so a callback sees the ID as gone.
    DetachCallbacks(it->second);
    m_Map.erase(it);
    NotifyRecord(id);
    return true;
}

void CListData::FileImported(const TreeListItemPtr& record)
{
    // Unlike AddListData, this does not refuse ID 0.
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    // A duplicate is dropped; the record already filed stays as it was.
    m_Map.emplace(id, record);
    NotifyRecord(id);
}

bool CListData::Import(CMarkup& markup)
{
    // Fails when the current element is not this table's element (compared ignoring case) or has
    // no tag. Existing records stay and are merged into.
    if (wstring2icmp(markup.GetTagName(), m_sTableName) != 0 || markup.GetTagName().empty())
        return false;
    if (!markup.IntoElem())
        return false;
    while (markup.FindElem(m_sSubName))
    {
        TreeListItemPtr record = NewListDataItem();
        AttachCallbacks(record);
        // Only sub-elements with this table's sub-element name are read. A record that fails to
        // import is dropped; a duplicate ID keeps the record already filed.
        if (record->Import(markup, TREELIST_XML_ATTRIBUTES))
            FileImported(record);
    }
    // Steps back out so the markup position ends on the table element again.
    markup.OutOfElem();
    return true;
}

bool CListData::Export(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault)
{
    // If the table element cannot be added or entered, nothing is written and false is returned.
    if (!markup.AddElem(m_sTableName) || !markup.IntoElem())
        return false;
    const bool result = GetData(markup, kind, filter, skipDefault);
    markup.OutOfElem();
    return result;
}

bool CListData::GetData(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault)
{
    for (const auto& entry : m_Map)
    {
        // The flat table passes an empty path to the filter for every record. Records are written
        // in ID order.
        if (filter && !filter(entry.second, TreeListPath()))
            continue;
        entry.second->Export(markup, TREELIST_XML_ATTRIBUTES, kind, TreeListXmlExtra(), nullptr, 0, skipDefault);
    }
    return true;
}

bool CListData::SetData(CMarkup& markup)
{
    // Starts at the current markup position. Record elements whose ID is not in the table are
    // skipped, and the per-record result is ignored.
    while (markup.FindElem(m_sSubName))
    {
        const std::wstring text = markup.GetAttrib(L"ID");
        int base = 10;
        // A prefix of "0x" or "0X" followed by digits parses as hex, so "0x0A" is 10 and "12" is
        // 12. Bare "0x" stays decimal and yields 0, as does text with no digits.
        if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
            base = 16;
        // The parsed value is cut to its low 32 bits; 0x100000001 files under 1.
        const uint32_t id = static_cast<uint32_t>(std::wcstoull(text.c_str(), nullptr, base));
        auto it = m_Map.find(id);
        if (it != m_Map.end())
            ImportKeepingID(markup, *it->second);
    }
    return true;
}

bool CListData::Export(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                       const ListDataFilter& filter, const TreeListColumnFilter& columnFilter)
{
    // Any existing array is appended to. A value that is not an array is replaced by an empty one
    // first.
    if (!array.IsArray())
        array.SetArray();
    for (const auto& entry : m_Map)
    {
        if (filter && !filter(entry.second, TreeListPath()))
            continue;
        rapidjson::Value object(rapidjson::kObjectType);
        entry.second->Export(object, allocator, kind, columnFilter, false);
        array.PushBack(object, allocator);
    }
    return true;
}

bool CListData::Import(const rapidjson::Value& array)
{
    return ImportObjects(array, [this](const TreeListItemPtr& record) { FileImported(record); });
}

bool CListData::Export(boost::json::array& array, int kind, const ListDataFilter& filter,
                       const TreeListColumnFilter& columnFilter)
{
    // Objects are appended after whatever the array already holds, one per record that passes the
    // filter, in ID order.
    for (const auto& entry : m_Map)
    {
        if (filter && !filter(entry.second, TreeListPath()))
            continue;
        boost::json::object object;
        entry.second->Export(object, kind, columnFilter, false);
        array.emplace_back(std::move(object));
    }
    return true;
}

bool CListData::Import(const boost::json::array& array)
{
    return ImportObjects(array, [this](const TreeListItemPtr& record) { FileImported(record); });
}

void CListData::clear()
{
    for (const auto& entry : m_Map)
        DetachCallbacks(entry.second);
    m_Map.clear();
}

int CListData::size()
{
    // The map size is narrowed to int.
    return static_cast<int>(m_Map.size());
}

// Both walks step by key, so a callback that removes records does not leave
// the walk on a dangling iterator.
bool CListData::for_each(const ListDataForEach& function)
{
    for (auto it = m_Map.begin(); it != m_Map.end();)
    {
        const uint32_t id = it->first;
        // Copying the handle keeps the record alive through the callback, even if the callback
        // deletes it from the table.
        const TreeListItemPtr record = it->second;
        if (!function(record))
            return false;
        // Resuming after the last visited key means records added during the walk are visited only
        // if their ID is higher.
        it = m_Map.upper_bound(id);
    }
    return true;
}

ListDataResult CListData::for_each_all(const ListDataForEachAll& function)
{
    for (auto it = m_Map.begin(); it != m_Map.end();)
    {
        const uint32_t id = it->first;
        const TreeListItemPtr record = it->second;
        // ID 17 gives the key L"17" and a one-step path "17".
        const std::wstring key = std::to_wstring(id);
        if (!function(key, record, TreeListPath(key, L'.')))
            return ListDataResult(false, record);
        it = m_Map.upper_bound(id);
    }
    return ListDataResult(true, TreeListItemPtr());
}

ListDataResult CListData::get_item_all(uint32_t id)
{
    // The flat table has one level, so searching all levels is a plain look-up.
    return GetListData(id);
}

bool CListData::compare_index(uint32_t id1, uint32_t id2, int column, int type, int ascending, int reserved,
                              const std::vector<uint32_t>& ids)
{
    // Only `ascending` is used. Nonzero means id1 < id2.
    return ascending ? id1 < id2 : id1 > id2;
}
