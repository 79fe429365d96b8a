// Records of typed columns and their static column tables.
//
// A record (CTreeListDataItem) keeps every value as wide text under its
// column id; what a column is (name, default, kind, number or text) comes
// from a static array of t_TreeListItemMeta that the record points to. Id 1
// is the record's ID in every table of records: a column table without an
// entry for id 1 gets the shared entry m_IDMeta. The same record is written
// and read as XML (child elements or attributes), boost.json and rapidjson.
//
// Every change of a value goes through SetItemData, which asks the
// before-change callback (may refuse) and tells the after-change callback.
// Values are stored exactly as given: a change of letter case is a change.
// Records have no lock; their owner serialises all use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/json.hpp>
#include <boost/shared_ptr.hpp>
#include <rapidjson/document.h>

class CMarkup;
class CListDataBase;

// Column kinds.
enum
{
    TREELIST_KIND_KEY = 0,       // always written
    TREELIST_KIND_PERSIST = 1,   // stored in settings
    TREELIST_KIND_STATUS = 2,    // run-time status, reported only
    TREELIST_KIND_ONREQUEST = 3, // written only for kind -1 or 3
};

// Record export modes of the XML form.
enum
{
    TREELIST_XML_CHILDREN = 0,   // one child element per column
    TREELIST_XML_ATTRIBUTES = 1, // one attribute per column
};

// One column of a static column table.
struct t_TreeListItemMeta
{
    int32_t id;                  // key of the value inside a record
    int32_t kind;                // TREELIST_KIND_*
    const wchar_t* name;         // XML element/attribute name and JSON key
    const wchar_t* defaultValue; // value after InitMeta/clear, and for unset columns
    int32_t numeric;             // nonzero: written as a JSON number by the boost.json export
};

// One column of a list view; only the id is read here.
struct _HeadMeta
{
    uint32_t id;          // column id to show
    const wchar_t* title; // header text of the list view
    int32_t width;        // width in the list view
};

// Before-change: (record ID, column id, old text, new text) -> allow.
typedef boost::function<bool(int32_t, uint32_t, const std::wstring&, const std::wstring&)> TreeListBeforeChange;
// After-change: (record ID, column id); column 0 stands for the whole record.
typedef boost::function<void(int32_t, uint32_t)> TreeListAfterChange;
// Column filter of the JSON exports: (column id, value text) -> write it.
typedef boost::function<bool(int, const std::wstring&)> TreeListColumnFilter;
// Extra content of a child-element XML export, written inside the element.
typedef boost::function<bool(CMarkup&)> TreeListXmlExtra;
// Called with the document at an attribute/element that names no column.
typedef boost::function<bool(CMarkup&)> TreeListXmlFallback;
typedef boost::function<bool(const std::string&, const boost::json::value&)> TreeListJsonFallback;
typedef boost::function<bool(const std::string&, const rapidjson::Value&)> TreeListRapidFallback;

// A display row mirroring selected columns of a record.
class CListDataCell
{
public:
    CListDataCell(int columnCount, uint32_t recordId);

    int GetColumnCount() const { return static_cast<int>(m_Texts.size()); }
    // Texts compared exactly and image indexes; the record id is not compared.
    bool operator==(const CListDataCell& other) const;
    bool operator!=(const CListDataCell& other) const { return !(*this == other); }

    std::vector<std::wstring> m_Texts;  // one per display column
    std::vector<int64_t> m_Images;      // one per display column, -1: none; [0] is the row's image
    uint32_t m_nID;                     // record shown
};

// Column ids by name ignoring case, built once per column table, for the
// imports that look a column up per attribute or member. Gives what the
// linear GetNameID gives: the first column of that name, 1 for "ID".
class CTreeListNameTable
{
public:
    CTreeListNameTable(const t_TreeListItemMeta* columns, int count);
    bool IsFor(const t_TreeListItemMeta* columns, int count) const { return columns == m_pMeta && count == m_nCount; }
    int Find(const std::wstring& name) const;

    // Hash and equality ignoring ASCII case only, whatever the locale (as
    // the linear look-up compares), so that a look-up needs no folded copy.
    struct FoldedHash
    {
        size_t operator()(const std::wstring& text) const;
    };
    struct FoldedEqual
    {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };

private:
    const t_TreeListItemMeta* m_pMeta;
    int m_nCount;
    std::unordered_map<std::wstring, int, FoldedHash, FoldedEqual> m_Ids;  // -1: the first such column names no column
};

class CTreeListDataItem : public boost::enable_shared_from_this<CTreeListDataItem>
{
public:
    // The ID column for column tables that do not define id 1.
    static const t_TreeListItemMeta m_IDMeta;

    CTreeListDataItem(const t_TreeListItemMeta* columns, int count, const wchar_t* elementName,
                      bool noInit = false);
    virtual ~CTreeListDataItem();

    // Adds the default of every column not held yet (and "0" for id 1);
    // existing values stay. No callbacks.
    void InitMeta();
    // Every column back to its default (and the ID to "0" when the table
    // has no id 1). No callbacks; values are never removed.
    void clear();

    // ---- column table lookups
    static const t_TreeListItemMeta* GetIDMeta(int id, const t_TreeListItemMeta* columns, int count);
    // Id of the first column named like `name` ignoring case; 1 for "ID"
    // when no column matches; -1 otherwise.
    static int GetNameID(const std::wstring& name, const t_TreeListItemMeta* columns, int count);
    static std::string GetIDNameUtf8(int id, const t_TreeListItemMeta* columns, int count);
    const t_TreeListItemMeta* GetIDMeta(int id) const { return GetIDMeta(id, m_pMeta, m_nMetaCount); }
    int GetNameID(const std::wstring& name) const
    {
        return m_pNames ? m_pNames->Find(name) : GetNameID(name, m_pMeta, m_nMetaCount);
    }
    // Look-ups by name through the table's shared name table (ignored when
    // it was built for other columns).
    void SetNameTable(const std::shared_ptr<const CTreeListNameTable>& names)
    {
        if (!names || names->IsFor(m_pMeta, m_nMetaCount))
            m_pNames = names;
    }
    std::string GetIDNameUtf8(int id) const { return GetIDNameUtf8(id, m_pMeta, m_nMetaCount); }
    std::wstring GetIDName(int id) const;      // empty when unknown
    const wchar_t* GetIDDefault(int id) const; // null when unknown
    int GetIDType(int id) const;               // kind, -1 when unknown
    bool CheckIDData(uint32_t id) const;       // a value is held
    bool CheckIDMetaData(int id) const;        // id is a column (or 1)

    // ---- getters: the held value, else the column default, else empty
    std::wstring GetItemData(uint32_t id) const;
    // Copies with terminator into buf[n]; false (cut to n-1) when it does
    // not fit; n == 0 writes nothing.
    bool GetItemData(uint32_t id, wchar_t* buf, size_t n) const;
    std::string GetItemDataS(uint32_t id) const;    // process-locale text
    std::string GetItemDataUtf8(uint32_t id) const;
    int64_t GetItemDataVal(uint32_t id) const;       // leading decimal digits, 0 for none
    uint64_t GetItemDataValU(uint32_t id) const;
    uint32_t GetItemDataValDWORD(uint32_t id) const; // "0x.." hexadecimal, else decimal
    uint32_t GetItemDataIP(uint32_t id) const;       // dotted IPv4 (first octet high), else the number

    // ---- setters: true when stored or unchanged, false when refused
    bool SetItemData(uint32_t id, const std::wstring& text);
    bool SetItemData(uint32_t id, const wchar_t* text);
    bool SetItemDataS(uint32_t id, const std::string& text);
    bool SetItemDataVal(uint32_t id, int64_t value);
    bool SetItemDataValU(uint32_t id, uint64_t value);

    // ---- comparison and copy
    // -1, 0 or 1; numbers (digits only) compared as 64-bit values, with
    // `age` as seconds before now; other texts ignoring case. 0 for
    // records of different column tables.
    int CompareOther(const CTreeListDataItem& other, uint32_t id, bool age) const;
    bool CompareOtherVal(const CTreeListDataItem& other, uint32_t id) const;
    // Copies every held column of kind 0 or `kind` (-1: all), with
    // `onlyHeld` only those the source holds, through SetItemData. False
    // for a source of another column table.
    bool CopyFrom(const CTreeListDataItem& source, int kind, bool onlyHeld);
    bool CopyFrom(const boost::shared_ptr<CTreeListDataItem>& source, int kind, bool onlyHeld);

    // ---- XML, at the document's current position
    // Adds one element named after the record after the current element.
    // `ids`/`idCount` restrict the columns (idCount -1: none at all).
    bool Export(CMarkup& markup, int mode, int kind, const TreeListXmlExtra& extra = TreeListXmlExtra(),
                const uint32_t* ids = nullptr, int idCount = 0, bool skipDefault = false);
    // Export in attribute mode.
    bool GetData(CMarkup& markup, int kind, bool skipDefault);
    // Reads the current element (its tag must be the element name, any case).
    bool Import(CMarkup& markup, int mode, const TreeListXmlFallback& fallback = TreeListXmlFallback());
    // Finds the next element of any name and imports its attributes.
    bool SetData(CMarkup& markup);

    // ---- JSON
    bool Export(boost::json::object& object, int kind, const TreeListColumnFilter& columnFilter = TreeListColumnFilter(),
                bool skipDefault = false);
    bool Export(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator, int kind,
                const TreeListColumnFilter& columnFilter = TreeListColumnFilter(), bool skipDefault = false);
    bool Import(const boost::json::object& object, const TreeListJsonFallback& fallback = TreeListJsonFallback());
    bool Import(const rapidjson::Value& object, const TreeListRapidFallback& fallback = TreeListRapidFallback());

    // ---- display row: refreshes `row` from the record; true when it changed
    bool UpdateListDataCell(CListDataBase* table, CListDataCell& row, const _HeadMeta* heads, int count) const;

    // ---- plumbing
    void SetCallback(const TreeListBeforeChange& before, const TreeListAfterChange& after);
    const TreeListBeforeChange& GetBeforeChange() const { return m_BeforeChange; }
    const TreeListAfterChange& GetAfterChange() const { return m_AfterChange; }
    const t_TreeListItemMeta* GetMeta() const { return m_pMeta; }
    int GetMetaCount() const { return m_nMetaCount; }
    const std::wstring& GetElementName() const { return m_sElementName; }
    void SetElementName(const std::wstring& name) { m_sElementName = name; }
    // Held values in ascending column id.
    const std::map<uint32_t, std::wstring>& GetValues() const { return m_Values; }

private:
    // Whether column `id` of `kind` passes the export rules.
    bool ExportColumn(uint32_t id, const std::wstring& value, int kind, bool skipDefault,
                      const t_TreeListItemMeta** meta) const;
    // Calls put(column, UTF-8 name, text) for each column the JSON exports
    // write: passed by the column filter and the export rules, and named.
    template <class Put>
    void ForEachJsonColumn(int kind, const TreeListColumnFilter& columnFilter, bool skipDefault, Put put) const;
    int32_t CallbackID() const;

    const t_TreeListItemMeta* m_pMeta;
    int32_t m_nMetaCount;
    std::wstring m_sElementName;
    std::map<uint32_t, std::wstring> m_Values;
    TreeListBeforeChange m_BeforeChange;
    TreeListAfterChange m_AfterChange;
    std::shared_ptr<const CTreeListNameTable> m_pNames;
};

// A single record of its own (the status records derive from it).
class CTreeListDataOne : public CTreeListDataItem
{
public:
    using CTreeListDataItem::CTreeListDataItem;
};

typedef boost::shared_ptr<CTreeListDataItem> TreeListItemPtr;
