// Tables of records: the interface every table offers (CListDataBase) and
// the flat table keyed by ID (CListData).
//
// A table creates its records over its column table with its sub-element
// name, hands each record it takes in copies of the table's two change
// callbacks, and reports a record added, removed or replaced with column 0.
// Everything that hands out a record hands out the stored record itself.
// Tables have no lock; their owner serialises all use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/shared_ptr.hpp>
#include <rapidjson/document.h>

#include "OrvaneDll/records/TreeListDataItem.h"

class CMarkup;

// Dotted ID path ("3.17.21"; empty: the root).
typedef boost::property_tree::wpath TreeListPath;
// (found, record); the record is empty when not found.
typedef std::pair<bool, TreeListItemPtr> ListDataResult;
// Record filter of the exports: (record, its ID path) -> include it.
typedef boost::function<bool(const TreeListItemPtr&, const TreeListPath&)> ListDataFilter;
// Walk of for_each: go on while true.
typedef boost::function<bool(const TreeListItemPtr&)> ListDataForEach;
// Walk of for_each_all: (ID text, record, ID path), go on while true.
typedef boost::function<bool(const std::wstring&, const TreeListItemPtr&, const TreeListPath&)> ListDataForEachAll;

class CListDataBase
{
public:
    CListDataBase(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName, const wchar_t* subName);
    virtual ~CListDataBase();

    // 1-3: look-ups by ID at the table's own level.
    virtual ListDataResult GetListData(uint32_t id) = 0;
    virtual ListDataResult GetFirstData() = 0;
    virtual ListDataResult GetNextData(uint32_t id) = 0;
    // 4: first record whose column text equals `text` ignoring case.
    virtual ListDataResult FindListData(uint32_t column, const std::wstring& text) = 0;
    // 5: smallest positive ID no record has.
    virtual uint32_t GetNewID() = 0;
    // 6-7: adds the record; (false, empty) when its ID is 0 or taken.
    virtual ListDataResult AddListData(const TreeListItemPtr& record) = 0;
    virtual ListDataResult AddListData(const TreeListPath& path, const TreeListItemPtr& record) = 0;
    // 8: true when a record was removed.
    virtual bool DelListData(uint32_t id) = 0;
    // 9-12: XML forms. Import reads the table element at the current
    // position and merges; Export writes it; GetData writes the record
    // elements only; SetData updates existing records from record elements.
    virtual bool Import(CMarkup& markup) = 0;
    virtual bool Export(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) = 0;
    virtual bool GetData(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) = 0;
    virtual bool SetData(CMarkup& markup) = 0;
    // 13-16: JSON arrays of record objects.
    virtual bool Export(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                        const ListDataFilter& filter, const TreeListColumnFilter& columnFilter) = 0;
    virtual bool Import(const rapidjson::Value& array) = 0;
    virtual bool Export(boost::json::array& array, int kind, const ListDataFilter& filter,
                        const TreeListColumnFilter& columnFilter) = 0;
    virtual bool Import(const boost::json::array& array) = 0;
    // 17-21
    virtual void clear() = 0;
    virtual int size() = 0;
    virtual bool for_each(const ListDataForEach& function) = 0;
    virtual ListDataResult for_each_all(const ListDataForEachAll& function) = 0;
    virtual ListDataResult get_item_all(uint32_t id) = 0;
    // 22-23: display helpers for derived tables.
    virtual std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record);
    virtual int64_t GetItemIcon(uint32_t id);

    // Column text of the record with that ID anywhere in the table; empty
    // for ID 0 or an absent record.
    std::wstring GetItemValue(uint32_t id, uint32_t column);
    std::string GetItemValueS(uint32_t id, uint32_t column);
    // Copies every column of `record` into the table's record of the same
    // ID and reports (ID, 0); false when there is none.
    bool UpdateListData(const TreeListItemPtr& record);

    // A new record of this table's columns and sub-element name, at the
    // defaults, without callbacks and not in the table.
    TreeListItemPtr NewListDataItem() const;

    void SetCallback(const TreeListBeforeChange& before, const TreeListAfterChange& after);
    const TreeListBeforeChange& GetBeforeChange() const { return m_BeforeChange; }
    const TreeListAfterChange& GetAfterChange() const { return m_AfterChange; }
    const t_TreeListItemMeta* GetMeta() const { return m_pMeta; }
    int GetMetaCount() const { return m_nMetaCount; }
    const std::wstring& GetTableName() const { return m_sTableName; }
    const std::wstring& GetSubName() const { return m_sSubName; }

protected:
    // Gives the record the table's callbacks.
    void AttachCallbacks(const TreeListItemPtr& record) const;
    void NotifyRecord(uint32_t id) const;
    // Cuts a record that leaves the table loose from the table's callbacks.
    static void DetachCallbacks(const TreeListItemPtr& record);
    // Attribute import of SetData: every column but the ID, which names
    // the record to update and never changes it.
    static bool ImportKeepingID(CMarkup& markup, CTreeListDataItem& record);
    // Reads every object element of a JSON array into a new record of this
    // table (callbacks attached) and hands each one that reads to `place`;
    // other elements are passed over. False when `array` is no array.
    typedef boost::function<void(const TreeListItemPtr&)> ImportedRecordPlace;
    bool ImportObjects(const rapidjson::Value& array, const ImportedRecordPlace& place);
    bool ImportObjects(const boost::json::array& array, const ImportedRecordPlace& place);

    const t_TreeListItemMeta* m_pMeta;
    int32_t m_nMetaCount;
    std::wstring m_sTableName;
    std::wstring m_sSubName;
    TreeListBeforeChange m_BeforeChange;
    TreeListAfterChange m_AfterChange;
    std::shared_ptr<const CTreeListNameTable> m_pNames;  // column look-ups by name
};

// The flat table: records in an ID-ordered map. A record is filed under its
// ID column as read when it was added.
class CListData : public CListDataBase
{
public:
    CListData(const t_TreeListItemMeta* columns, int count, const wchar_t* tableName, const wchar_t* subName);
    ~CListData() override;

    ListDataResult GetListData(uint32_t id) override;
    ListDataResult GetFirstData() override;
    ListDataResult GetNextData(uint32_t id) override;
    ListDataResult FindListData(uint32_t column, const std::wstring& text) override;
    uint32_t GetNewID() override;
    ListDataResult AddListData(const TreeListItemPtr& record) override;
    // The flat table ignores the path.
    ListDataResult AddListData(const TreeListPath& path, const TreeListItemPtr& record) override;
    bool DelListData(uint32_t id) override;
    bool Import(CMarkup& markup) override;
    bool Export(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) override;
    bool GetData(CMarkup& markup, int kind, const ListDataFilter& filter, bool skipDefault) override;
    bool SetData(CMarkup& markup) override;
    bool Export(rapidjson::Value& array, rapidjson::Document::AllocatorType& allocator, int kind,
                const ListDataFilter& filter, const TreeListColumnFilter& columnFilter) override;
    bool Import(const rapidjson::Value& array) override;
    bool Export(boost::json::array& array, int kind, const ListDataFilter& filter,
                const TreeListColumnFilter& columnFilter) override;
    bool Import(const boost::json::array& array) override;
    void clear() override;
    int size() override;
    bool for_each(const ListDataForEach& function) override;
    ListDataResult for_each_all(const ListDataForEachAll& function) override;
    ListDataResult get_item_all(uint32_t id) override;

    // 24: whether record id1 sorts before id2. The flat table compares the
    // IDs only, by `ascending`; derived tables sort by `column`.
    virtual bool compare_index(uint32_t id1, uint32_t id2, int column, int type, int ascending, int reserved,
                               const std::vector<uint32_t>& ids);

    const std::map<uint32_t, TreeListItemPtr>& GetMap() const { return m_Map; }

protected:
    // Files a freshly imported record unless its ID is taken; reports
    // (ID, 0) either way.
    void FileImported(const TreeListItemPtr& record);

    std::map<uint32_t, TreeListItemPtr> m_Map;
};
