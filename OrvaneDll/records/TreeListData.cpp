// The tree table over CTreeListDataTemplate.
//
// Nodes without record (placeholders, created when a record is put below a
// parent that is not there yet) are never handed out as records: look-ups
// pass them over, the exports write their children in their place, and a
// record that arrives later for such a node fills it and keeps the
// children.
#include "OrvaneDll/records/TreeListData.h"

#include <algorithm>

#include <unordered_set>
#include <vector>

#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"

namespace
{
ListDataResult NotFound()
{
    return ListDataResult(false, TreeListItemPtr());
}

// A dotted path of decimal keys ("3.17.21").
bool IsIdPath(const std::wstring& text)
{
    if (text.empty() || text.front() == L'.' || text.back() == L'.')
        return false;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const wchar_t c = text[i];
        if (c == L'.')
        {
            if (text[i + 1] == L'.')
                return false;
            continue;
        }
        if (c < L'0' || c > L'9')
            return false;
    }
    return true;
}

// Records leaving the table keep living in handles held elsewhere; their
// changes must no longer reach the table or its owner, which may be gone.
void DetachRecords(const CTreeListData::tree_type& node)
{
    for (const auto& child : node)
    {
        if (child.second.data())
            child.second.data()->SetCallback(TreeListBeforeChange(), TreeListAfterChange());
        DetachRecords(child.second);
    }
}

void DetachNode(const CTreeListData::tree_type& node)
{
    if (node.data())
        node.data()->SetCallback(TreeListBeforeChange(), TreeListAfterChange());
    DetachRecords(node);
}
}  // namespace

CTreeListData::CTreeListData(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName,
                             const wchar_t* subName)
    : CListDataBase(columns, count, tableName, subName)
{
}

CTreeListData::~CTreeListData()
{
    clear();
}

ListDataResult CTreeListData::GetListData(uint32_t id)
{
    const tree_type& root = m_Tree.m_Root;
    auto it = root.find(std::to_wstring(id));
    if (it == root.not_found() || !it->second.data())
        return NotFound();
    return ListDataResult(true, it->second.data());
}

ListDataResult CTreeListData::GetFirstData()
{
    const tree_type& root = m_Tree.m_Root;
    for (auto it = root.ordered_begin(); it != root.not_found(); ++it)
        if (it->second.data())
            return ListDataResult(true, it->second.data());
    return NotFound();
}

ListDataResult CTreeListData::GetNextData(uint32_t id)
{
    const tree_type& root = m_Tree.m_Root;
    auto it = root.find(std::to_wstring(id));
    if (it == root.not_found() || !it->second.data())
        return NotFound();
    for (++it; it != root.not_found(); ++it)
        if (it->second.data())
            return ListDataResult(true, it->second.data());
    return NotFound();
}

bool CTreeListData::FindListDataCallback(const TreeListItemPtr& record, uint32_t column, const std::wstring& text)
{
    return record && wstring2icmp(record->GetItemData(column), text) == 0;
}

ListDataResult CTreeListData::FindListData(uint32_t column, const std::wstring& text)
{
    return m_Tree.for_each_all_sub_ret(
        m_Tree.m_Root,
        [column, &text](const std::wstring&, const TreeListItemPtr& record, const TreeListPath&) {
            return FindListDataCallback(record, column, text);
        },
        TreeListPath(), true);
}

uint32_t CTreeListData::GetNewID()
{
    return m_Tree.GetNewID();
}

ListDataResult CTreeListData::AddListData(const TreeListItemPtr& record)
{
    if (!record)
        return NotFound();
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    return AddListData(TreeListPath(std::to_wstring(id), L'.'), record);
}

ListDataResult CTreeListData::AddListData(const TreeListPath& path, const TreeListItemPtr& record)
{
    if (!record || path.empty())
        return NotFound();
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    if (id == 0)
        return NotFound();
    TreeListPath found;
    tree_template::result_type present = m_Tree.find_tree(id, found);
    // A placeholder at this very path is the node waiting for this record.
    if (present.first && (present.second || found.dump() != path.dump()))
        return NotFound();
    if (!PutRecord(path, record))
        return NotFound();
    AttachCallbacks(record);
    NotifyRecord(id);
    return ListDataResult(true, record);
}

bool CTreeListData::DelListData(uint32_t id)
{
    TreeListPath path;
    if (!m_Tree.find_tree(id, path).first)
        return false;
    tree_type* parent = path.single() ? &m_Tree.m_Root : m_Tree.NodeAt(tree_template::GetParentPath(path));
    if (!parent)
        return false;
    auto it = parent->find(std::to_wstring(id));
    if (it == parent->not_found())
        return false;
    DetachNode(it->second);
    parent->erase(parent->to_iterator(it));
    NotifyRecord(id);
    return true;
}

// ---- XML ----------------------------------------------------------------

bool CTreeListData::Import(CMarkup& markup)
{
    const std::wstring tag = markup.GetTagName();
    if (tag.empty() || wstring2icmp(tag, m_sTableName) != 0)
        return false;
    m_bTooDeepLogged = false;
    // Keys present before and during this import, so that each record's
    // check costs one look-up instead of a walk of the tree.
    std::unordered_set<std::wstring> keys;
    CollectKeys(m_Tree.m_Root, keys, 0);
    m_pImportKeys = &keys;
    const bool ok = ImportSub(markup, m_Tree.m_Root, 0);
    m_pImportKeys = nullptr;
    return ok;
}

void CTreeListData::CollectKeys(const tree_type& node, std::unordered_set<std::wstring>& keys, int depth)
{
    for (const auto& child : node)
    {
        keys.insert(child.first);
        if (depth < kMaxTreeDepth)
            CollectKeys(child.second, keys, depth + 1);
    }
}

bool CTreeListData::IsKeyPresent(const std::wstring& key, uint32_t id)
{
    // Only a key that is a number names the ID it parses to: "abc" parses
    // to 0 and must not collide with a record "0".
    const bool numeric = !key.empty() && key.size() <= 10 &&
                         std::all_of(key.begin(), key.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; }) &&
                         std::stoull(key) == id;
    if (m_pImportKeys)
        return m_pImportKeys->count(key) != 0 || (numeric && m_pImportKeys->count(std::to_wstring(id)) != 0);
    if (!numeric)
        return false;
    TreeListPath found;
    return m_Tree.find_tree(id, found).first;
}

bool CTreeListData::ImportSub(CMarkup& markup, tree_type& node, int depth)
{
    if (!markup.IntoElem())
        return false;
    while (markup.FindElem(m_sSubName))
    {
        if (depth >= kMaxTreeDepth)
        {
            NoteTooDeep();
            continue;
        }
        TreeListItemPtr record = NewListDataItem();
        // The before-change check runs during the import; the after-change
        // notices wait until the record is taken, so that a skipped one
        // marks nothing as changed.
        std::vector<std::pair<int32_t, uint32_t>> notices;
        record->SetCallback(m_BeforeChange, [&notices](int32_t recordId, uint32_t column) {
            notices.emplace_back(recordId, column);
        });
        record->SetNameTable(m_pNames);
        // A record that does not import is dropped with its nested elements.
        if (!record->Import(markup, TREELIST_XML_ATTRIBUTES))
        {
            DetachCallbacks(record);
            continue;
        }
        auto take = [&] {
            AttachCallbacks(record);
            if (m_AfterChange)
                for (const auto& notice : notices)
                    m_AfterChange(notice.first, notice.second);
        };
        const std::wstring key = record->GetItemData(1);
        const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
        // Merge: an ID already present is skipped and the record there
        // stays. At this same place its nested records still merge into it
        // (and a placeholder waiting here takes the record); elsewhere the
        // element is skipped with what it encloses.
        auto same = node.find(key);
        if (same != node.not_found())
        {
            tree_type& existing = same->second;
            if (!existing.data())
            {
                existing.data() = record;
                take();
                NotifyRecord(id);
            }
            else
            {
                DetachCallbacks(record);
            }
            ImportSub(markup, existing, depth + 1);
            continue;
        }
        if (IsKeyPresent(key, id))
        {
            DetachCallbacks(record);
            continue;
        }
        auto child = node.push_back(std::make_pair(key, tree_type(record)));
        if (m_pImportKeys)
            m_pImportKeys->insert(key);
        take();
        NotifyRecord(id);
        ImportSub(markup, child->second, depth + 1);
    }
    markup.OutOfElem();
    return true;
}

bool CTreeListData::Export(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault)
{
    if (!markup.AddElem(m_sTableName))
        return false;
    return ExportSub(markup, 1, kind, filter, m_Tree.m_Root, TreeListPath(), skipDefault);
}

bool CTreeListData::GetData(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault)
{
    return ExportSub(markup, 0, kind, filter, m_Tree.m_Root, TreeListPath(), skipDefault);
}

bool CTreeListData::ExportSub(CMarkup& markup, int level, int kind, const ListDataFilter& filter,
                              const tree_type& node, const TreeListPath& path, bool skipDefault)
{
    if (level != 0 && !markup.IntoElem())
        return false;
    for (const auto& child : node)
    {
        TreeListPath childPath(path);
        childPath /= TreeListPath(child.first, L'.');
        const TreeListItemPtr& record = child.second.data();
        if (!record)
        {
            // No record to nest them in: the children stand in its place.
            ExportSub(markup, 0, kind, filter, child.second, childPath, skipDefault);
            continue;
        }
        if (filter && !filter(record, childPath))
            continue;
        record->Export(markup, TREELIST_XML_ATTRIBUTES, kind, TreeListXmlExtra(), nullptr, 0, skipDefault);
        ExportSub(markup, level + 1, kind, filter, child.second, childPath, skipDefault);
    }
    if (level != 0)
        markup.OutOfElem();
    return true;
}

bool CTreeListData::SetData(CMarkup& markup)
{
    SetData_Sub(markup, 0, TreeListPath());
    return true;
}

bool CTreeListData::SetData_Sub(CMarkup& markup, int level, const TreeListPath& path)
{
    if (level != 0 && !markup.IntoElem())
        return false;
    while (markup.FindElem(m_sSubName))
    {
        const std::wstring id = markup.GetAttrib(L"ID");
        // One key only: an empty or dotted ID would address another record.
        if (id.empty() || id.find(L'.') != std::wstring::npos)
            continue;
        TreeListPath childPath(path);
        childPath /= TreeListPath(id, L'.');
        ListDataResult found = m_Tree.get_item_all(childPath);
        if (found.first && ImportKeepingID(markup, *found.second))
            SetData_Sub(markup, level + 1, childPath);
    }
    if (level != 0)
        markup.OutOfElem();
    return true;
}

// ---- JSON ---------------------------------------------------------------

bool CTreeListData::Export(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                           const ListDataFilter& filter, const TreeListColumnFilter& columnFilter)
{
    if (!array.IsArray())
        array.SetArray();
    return ExportSub(array, allocator, kind, filter, columnFilter, m_Tree.m_Root, TreeListPath());
}

bool CTreeListData::ExportSub(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                              const ListDataFilter& filter, const TreeListColumnFilter& columnFilter,
                              const tree_type& node, const TreeListPath& path)
{
    for (const auto& child : node)
    {
        TreeListPath childPath(path);
        childPath /= TreeListPath(child.first, L'.');
        const TreeListItemPtr& record = child.second.data();
        if (record && (!filter || filter(record, childPath)))
        {
            rapidjson::Value object(rapidjson::kObjectType);
            record->Export(object, allocator, kind, columnFilter, false);
            array.PushBack(object, allocator);
        }
        ExportSub(array, allocator, kind, filter, columnFilter, child.second, childPath);
    }
    return true;
}

bool CTreeListData::Export(boost::json::array& array, int kind, const ListDataFilter& filter,
                           const TreeListColumnFilter& columnFilter)
{
    return ExportSub(array, kind, filter, columnFilter, m_Tree.m_Root, TreeListPath());
}

bool CTreeListData::ExportSub(boost::json::array& array, int kind, const ListDataFilter& filter,
                              const TreeListColumnFilter& columnFilter, const tree_type& node,
                              const TreeListPath& path)
{
    for (const auto& child : node)
    {
        TreeListPath childPath(path);
        childPath /= TreeListPath(child.first, L'.');
        const TreeListItemPtr& record = child.second.data();
        if (record && (!filter || filter(record, childPath)))
        {
            boost::json::object object;
            record->Export(object, kind, columnFilter, false);
            array.emplace_back(std::move(object));
        }
        ExportSub(array, kind, filter, columnFilter, child.second, childPath);
    }
    return true;
}

void CTreeListData::PutImported(const TreeListItemPtr& record)
{
    std::wstring path = record->GetItemData(2);
    // A path that is no dotted ID path cannot place the record: top level.
    if (!IsIdPath(path))
        path = record->GetItemData(1);
    const uint32_t id = static_cast<uint32_t>(record->GetItemDataVal(1));
    TreeListPath place(path, L'.');
    // An ID present at another place is skipped (the record there stays);
    // at this very path the record replaces the node, as a put does.
    TreeListPath found;
    if (m_Tree.find_tree(id, found).first && found.dump() != place.dump())
    {
        DetachCallbacks(record);
        return;
    }
    if (!PutRecord(place, record))
    {
        NoteTooDeep();
        return;
    }
    NotifyRecord(static_cast<uint32_t>(record->GetItemDataVal(1)));
}

bool CTreeListData::PutRecord(const TreeListPath& path, const TreeListItemPtr& record)
{
    if (tree_template::PathTooDeep(path))
        return false;
    // A node that holds a record is replaced with its sub-tree.
    const tree_type* existing = m_Tree.NodeAt(path);
    if (existing && existing->data())
        DetachNode(*existing);
    return m_Tree.Put_Child(path, record).first;
}

void CTreeListData::NoteTooDeep()
{
    if (m_bTooDeepLogged)
        return;
    m_bTooDeepLogged = true;
    ORVANE_LOG(L"Table " << m_sTableName << L": records nested deeper than " << kMaxTreeDepth
                         << L" levels were left out");
}

bool CTreeListData::Import(const rapidjson::Value& array)
{
    m_bTooDeepLogged = false;
    return ImportObjects(array, [this](const TreeListItemPtr& record) { PutImported(record); });
}

bool CTreeListData::Import(const boost::json::array& array)
{
    m_bTooDeepLogged = false;
    return ImportObjects(array, [this](const TreeListItemPtr& record) { PutImported(record); });
}

// ---- whole table --------------------------------------------------------

void CTreeListData::clear()
{
    DetachRecords(m_Tree.m_Root);
    m_Tree.clear();
}

int CTreeListData::size()
{
    int counter = 0;
    m_Tree.for_each_node_sub_ret(
        m_Tree.m_Root,
        [&counter](const std::wstring&, const TreeListItemPtr&, const TreeListPath&) {
            return tree_template::HaveChild_callback(counter);
        },
        TreeListPath(), false);
    return counter;
}

bool CTreeListData::for_each(const ListDataForEach& function)
{
    const tree_type& root = m_Tree.m_Root;
    for (auto it = root.ordered_begin(); it != root.not_found(); ++it)
    {
        const TreeListItemPtr record = it->second.data();
        if (record && !function(record))
            return false;
    }
    return true;
}

ListDataResult CTreeListData::for_each_all(const ListDataForEachAll& function)
{
    return m_Tree.for_each_all_sub_ret(m_Tree.m_Root, function, TreeListPath(), false);
}

ListDataResult CTreeListData::get_item_all(uint32_t id)
{
    TreeListPath path;
    tree_template::result_type found = m_Tree.find_tree(id, path);
    if (!found.first || !found.second)
        return NotFound();
    return found;
}
