// The tree table: records at dotted ID paths, each below its parent record.
//
// Top-level look-ups (GetListData, GetFirstData, GetNextData, for_each) see
// the top level only, in key-text order; get_item_all, FindListData,
// for_each_all, GetNewID and size see the whole tree. AddListData refuses
// ID 0 and an ID present anywhere; imports skip an ID present anywhere
// (merging); DelListData removes a whole sub-tree.
// XML carries the tree by nesting record elements; JSON is a flat list in
// pre-order where column 2 of each record (the disk table's TreePath)
// gives its place.
#pragma once

#include <string>
#include <unordered_set>

#include "OrvaneDll/records/ListData.h"
#include "OrvaneDll/records/TreeListDataTemplate.h"

class CTreeListData : public CListDataBase
{
public:
    typedef CTreeListDataTemplate<TreeListItemPtr> tree_template;
    typedef tree_template::tree_type tree_type;

    CTreeListData(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName, const wchar_t* subName);
    ~CTreeListData() override;

    ListDataResult GetListData(uint32_t id) override;
    ListDataResult GetFirstData() override;
    ListDataResult GetNextData(uint32_t id) override;
    // First record in walk order whose column text equals `text` ignoring case.
    ListDataResult FindListData(uint32_t column, const std::wstring& text) override;
    static bool FindListDataCallback(const TreeListItemPtr& record, uint32_t column, const std::wstring& text);
    uint32_t GetNewID() override;
    // At the top level, under the single path of its ID.
    ListDataResult AddListData(const TreeListItemPtr& record) override;
    // At the path (which should end with the record's ID).
    ListDataResult AddListData(const TreeListPath& path, const TreeListItemPtr& record) override;
    bool DelListData(uint32_t id) override;

    bool Import(CMarkup& markup) override;
    // `depth` is the level of `node` (0: the root); record elements that
    // would go deeper than kMaxTreeDepth are skipped with what they enclose.
    bool ImportSub(CMarkup& markup, tree_type& node, int depth = 0);
    bool Export(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) override;
    bool GetData(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) override;
    bool ExportSub(CMarkup& markup, int level, int kind, const ListDataFilter& filter, const tree_type& node,
                   const TreeListPath& path, bool skipDefault);
    bool SetData(CMarkup& markup) override;
    bool SetData_Sub(CMarkup& markup, int level, const TreeListPath& path);

    bool Export(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                const ListDataFilter& filter, const TreeListColumnFilter& columnFilter) override;
    bool ExportSub(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                   const ListDataFilter& filter, const TreeListColumnFilter& columnFilter, const tree_type& node,
                   const TreeListPath& path);
    bool Import(const rapidjson::Value& array) override;
    bool Export(boost::json::array& array, int kind, const ListDataFilter& filter,
                const TreeListColumnFilter& columnFilter) override;
    bool ExportSub(boost::json::array& array, int kind, const ListDataFilter& filter,
                   const TreeListColumnFilter& columnFilter, const tree_type& node, const TreeListPath& path);
    bool Import(const boost::json::array& array) override;

    void clear() override;
    // Nodes at every depth, placeholders included.
    int size() override;
    bool for_each(const ListDataForEach& function) override;
    // Whole tree with stop value false; nodes without record are passed over.
    ListDataResult for_each_all(const ListDataForEachAll& function) override;
    // The record with this ID at any depth; false for an absent ID and for
    // a node that holds no record.
    ListDataResult get_item_all(uint32_t id) override;

    tree_template& GetTree() { return m_Tree; }
    const tree_template& GetTree() const { return m_Tree; }

protected:
    // Puts a freshly imported JSON record at the path its column 2 gives;
    // a path deeper than kMaxTreeDepth drops the record.
    void PutImported(const TreeListItemPtr& record);
    // Put_Child that first cuts the records it would replace loose from
    // the table; false when the path is too deep.
    bool PutRecord(const TreeListPath& path, const TreeListItemPtr& record);
    // Logs the first input refused for its depth since the last import.
    void NoteTooDeep();
    static void CollectKeys(const tree_type& node, std::unordered_set<std::wstring>& keys, int depth);
    // Whether a node keyed with the key text or the ID's text exists.
    bool IsKeyPresent(const std::wstring& key, uint32_t id);

    tree_template m_Tree;
    bool m_bTooDeepLogged = false;
    std::unordered_set<std::wstring>* m_pImportKeys = nullptr;  // during an XML import
};
