// Records: column look-ups, getters, the change protocol, comparison,
// copy, the XML and JSON forms and the display-row refresh.
#include "OrvaneDll/records/TreeListDataItem.h"

#include <cwchar>
#include <cwctype>

#include <arpa/inet.h>

#include <algorithm>
#include <cwchar>
#include <ctime>
#include <vector>

#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListData.h"

// Column 1 named "ID", a key column defaulting to "0"; GetIDMeta hands it out when the table's own
// columns list no column 1, so every record has an ID column.
const t_TreeListItemMeta CTreeListDataItem::m_IDMeta = {1, TREELIST_KIND_KEY, L"ID", L"0", 0};

namespace
{
// The empty text also counts as all digits, so CompareOther compares an empty value as the number
// 0.
bool AllDigits(const std::wstring& text)
{
    return std::all_of(text.begin(), text.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

// Reduces a text comparison result of any size to -1, 0 or 1.
int Sign(int64_t difference)
{
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}
}  // namespace

// A negative column count gives empty vectors. Every image starts as -1, and UpdateListDataCell
// overwrites only image 0.
CListDataCell::CListDataCell(int columnCount, uint32_t recordId)
    : m_Texts(columnCount > 0 ? columnCount : 0),
      m_Images(columnCount > 0 ? columnCount : 0, -1),
      m_nID(recordId)
{
}

// The record ID is left out: two rows showing the same texts and images compare equal.
bool CListDataCell::operator==(const CListDataCell& other) const
{
    return m_Texts == other.m_Texts && m_Images == other.m_Images;
}

// With a null column table the count is forced to 0, so no loop over m_pMeta touches the pointer.
// With noInit set, m_Values starts empty and getters fall back to defaults until values are set.
CTreeListDataItem::CTreeListDataItem(const t_TreeListItemMeta* columns, int count, const wchar_t* elementName,
                                     bool noInit)
    : m_pMeta(columns), m_nMetaCount(columns ? count : 0), m_sElementName(elementName ? elementName : L"")
{
    if (!noInit)
        InitMeta();
}

CTreeListDataItem::~CTreeListDataItem() = default;

// emplace never overwrites, so for a repeated column id the first entry's default is kept. The
// closing emplace of column 1 takes effect only when the table lists no column 1.
void CTreeListDataItem::InitMeta()
{
    for (int i = 0; i < m_nMetaCount; ++i)
    {
        const t_TreeListItemMeta& column = m_pMeta[i];
        if (column.id == -1)
            continue;  // an entry that names no column
        m_Values.emplace(static_cast<uint32_t>(column.id), column.defaultValue ? column.defaultValue : L"");
    }
    m_Values.emplace(1u, L"0");
}

// Resets by assignment, so for a repeated column id the last entry's default remains. Values
// already held are overwritten but never erased. Column 1 is reset to "0" only when the table has
// no column 1 of its own.
void CTreeListDataItem::clear()
{
    bool hasID = false;
    for (int i = 0; i < m_nMetaCount; ++i)
    {
        const t_TreeListItemMeta& column = m_pMeta[i];
        if (column.id == -1)
            continue;
        m_Values[static_cast<uint32_t>(column.id)] = column.defaultValue ? column.defaultValue : L"";
        hasID = hasID || column.id == 1;
    }
    if (!hasID)
        m_Values[1] = L"0";
}

// Linear scan; the id != -1 test keeps a query for -1 from matching entries that name no column.
// An unlisted id 1 falls back to m_IDMeta, and any other unlisted id gives null.
const t_TreeListItemMeta* CTreeListDataItem::GetIDMeta(int id, const t_TreeListItemMeta* columns, int count)
{
    for (int i = 0; columns && i < count; ++i)
        if (columns[i].id == id && id != -1)
            return &columns[i];
    return id == 1 ? &m_IDMeta : nullptr;
}

// The first entry whose name matches ignoring case decides. If that entry has id -1, the search
// stops and only the text "ID" can still map to 1. For example, "id" gives 1 when no column
// carries that name.
int CTreeListDataItem::GetNameID(const std::wstring& name, const t_TreeListItemMeta* columns, int count)
{
    for (int i = 0; columns && i < count; ++i)
    {
        // A column without a name matches only the empty text.
        if (wstringicmp(columns[i].name, name.c_str()) == 0)
        {
            if (columns[i].id == -1)
                break;
            return columns[i].id;
        }
    }
    return wstringicmp(name, L"ID") == 0 ? 1 : -1;
}

// Keyed by FoldedHash and FoldedEqual. A null name is stored as the empty text, and emplace keeps
// the first id seen for each folded name.
CTreeListNameTable::CTreeListNameTable(const t_TreeListItemMeta* columns, int count)
    : m_pMeta(columns), m_nCount(count)
{
    for (int i = 0; columns && i < count; ++i)
        m_Ids.emplace(columns[i].name ? columns[i].name : L"", columns[i].id);  // the first of a name wins
}

// Lowercases only A to Z before mixing each character in, so names equal under FoldedEqual always
// hash alike. The loop stops at the first null character, matching the C-text comparison.
size_t CTreeListNameTable::FoldedHash::operator()(const std::wstring& text) const
{
    size_t hash = 14695981039346656037ull;
    for (const wchar_t* p = text.c_str(); *p; ++p)
    {
        // ASCII only, as the equality folds: towlower follows the locale.
        const wchar_t c = (*p >= L'A' && *p <= L'Z') ? static_cast<wchar_t>(*p - L'A' + L'a') : *p;
        hash = (hash ^ static_cast<size_t>(c)) * 1099511628211ull;
    }
    return hash;
}

bool CTreeListNameTable::FoldedEqual::operator()(const std::wstring& a, const std::wstring& b) const
{
    // As C texts, as the linear look-up compares them.
    return wstringicmp(a.c_str(), b.c_str()) == 0;
}

// A name mapped to -1, or one not in the map, falls through to the same "ID" rule as GetNameID.
int CTreeListNameTable::Find(const std::wstring& name) const
{
    auto it = m_Ids.find(name);
    if (it != m_Ids.end() && it->second != -1)
        return it->second;
    return wstringicmp(name, L"ID") == 0 ? 1 : -1;
}

// Gives an empty string both for an unknown id and for a column without a name.
std::string CTreeListDataItem::GetIDNameUtf8(int id, const t_TreeListItemMeta* columns, int count)
{
    const t_TreeListItemMeta* meta = GetIDMeta(id, columns, count);
    return meta && meta->name ? ws2utf8(meta->name) : std::string();
}

std::wstring CTreeListDataItem::GetIDName(int id) const
{
    const t_TreeListItemMeta* meta = GetIDMeta(id);
    return meta && meta->name ? std::wstring(meta->name) : std::wstring();
}

// Null means no such column. A known column without a default gives "", and GetItemData relies on
// that difference.
const wchar_t* CTreeListDataItem::GetIDDefault(int id) const
{
    const t_TreeListItemMeta* meta = GetIDMeta(id);
    if (!meta)
        return nullptr;
    return meta->defaultValue ? meta->defaultValue : L"";
}

// -1 for an id no column describes.
int CTreeListDataItem::GetIDType(int id) const
{
    const t_TreeListItemMeta* meta = GetIDMeta(id);
    return meta ? meta->kind : -1;
}

bool CTreeListDataItem::CheckIDData(uint32_t id) const
{
    return m_Values.count(id) != 0;
}

bool CTreeListDataItem::CheckIDMetaData(int id) const
{
    return GetIDMeta(id) != nullptr;
}

// Gives the held value, else the column default, else the empty text.
std::wstring CTreeListDataItem::GetItemData(uint32_t id) const
{
    auto it = m_Values.find(id);
    if (it != m_Values.end())
        return it->second;
    const wchar_t* def = GetIDDefault(static_cast<int>(id));
    return def ? std::wstring(def) : std::wstring();
}

// Always null-terminates. When the text does not fit, it copies n-1 characters and returns false;
// for example "abcd" with n=3 leaves "ab".
bool CTreeListDataItem::GetItemData(uint32_t id, wchar_t* buf, size_t n) const
{
    if (!buf || n == 0)
        return false;
    const std::wstring text = GetItemData(id);
    const bool fits = text.size() + 1 <= n;
    const size_t copied = fits ? text.size() : n - 1;
    std::copy_n(text.data(), copied, buf);
    buf[copied] = L'\0';
    return fits;
}

std::string CTreeListDataItem::GetItemDataS(uint32_t id) const
{
    return ws2s(GetItemData(id));
}

std::string CTreeListDataItem::GetItemDataUtf8(uint32_t id) const
{
    return ws2utf8(GetItemData(id));
}

// wcstoll reads leading digits only: "12ab" gives 12 and text without digits gives 0.
int64_t CTreeListDataItem::GetItemDataVal(uint32_t id) const
{
    const std::wstring text = GetItemData(id);
    return std::wcstoll(text.c_str(), nullptr, 10);
}

uint64_t CTreeListDataItem::GetItemDataValU(uint32_t id) const
{
    const std::wstring text = GetItemData(id);
    return std::wcstoull(text.c_str(), nullptr, 10);
}

// Base 16 only when "0x" or "0X" is followed by at least one more character, so "0x1F" gives 31
// and "0x" alone gives 0. The cast keeps the low 32 bits.
uint32_t CTreeListDataItem::GetItemDataValDWORD(uint32_t id) const
{
    const std::wstring text = GetItemData(id);
    int base = 10;
    if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        base = 16;
    return static_cast<uint32_t>(std::wcstoull(text.c_str(), nullptr, base));
}

uint32_t CTreeListDataItem::GetItemDataIP(uint32_t id) const
{
    const std::wstring text = GetItemData(id);
    if (IsIPString(text))
    {
        in_addr address{};
        if (inet_pton(AF_INET, ws2utf8(text).c_str(), &address) == 1)
            return ntohl(address.s_addr);
    }
    return static_cast<uint32_t>(GetItemDataVal(id));
}

// Read again at each callback, so when column 1 itself changes, the before-callback sees the old
// ID and the after-callback the new one.
int32_t CTreeListDataItem::CallbackID() const
{
    return static_cast<int32_t>(GetItemDataVal(1));
}

// An unchanged value returns true without firing either callback. A veto from the before-callback
// returns false and keeps the old value.
bool CTreeListDataItem::SetItemData(uint32_t id, const std::wstring& text)
{
    auto it = m_Values.find(id);
    if (it != m_Values.end())
    {
        // Exact comparison: paths and passwords are case-sensitive here.
        if (it->second == text)
            return true;
        // Values are never removed, so the iterator stays good across the check.
        if (m_BeforeChange && !m_BeforeChange(CallbackID(), id, it->second, text))
            return false;
        it->second = text;
        if (m_AfterChange)
            m_AfterChange(CallbackID(), id);
        return true;
    }
    // A column not yet held is added only if the column table knows its id. Its before-callback
    // receives an empty old text.
    if (!CheckIDMetaData(static_cast<int>(id)))
        return false;
    if (m_BeforeChange && !m_BeforeChange(CallbackID(), id, std::wstring(), text))
        return false;
    m_Values[id] = text;
    if (m_AfterChange)
        m_AfterChange(CallbackID(), id);
    return true;
}

bool CTreeListDataItem::SetItemData(uint32_t id, const wchar_t* text)
{
    return SetItemData(id, std::wstring(text ? text : L""));
}

bool CTreeListDataItem::SetItemDataS(uint32_t id, const std::string& text)
{
    return SetItemData(id, s2ws(text));
}

bool CTreeListDataItem::SetItemDataVal(uint32_t id, int64_t value)
{
    return SetItemData(id, std::to_wstring(value));
}

bool CTreeListDataItem::SetItemDataValU(uint32_t id, uint64_t value)
{
    return SetItemData(id, std::to_wstring(value));
}

// Records from different column tables compare equal. All-digit values compare as numbers, others
// by wstring2icmp ignoring case, so "-5" is compared as text. With age set, a positive time not in
// the future becomes seconds elapsed: at now=1000, a=900 and b=950 become 100 and 50, and the
// result is 1.
int CTreeListDataItem::CompareOther(const CTreeListDataItem& other, uint32_t id, bool age) const
{
    if (m_pMeta != other.m_pMeta)
        return 0;
    const std::wstring mine = GetItemData(id);
    const std::wstring theirs = other.GetItemData(id);
    if (AllDigits(mine) && AllDigits(theirs))
    {
        int64_t a = std::wcstoll(mine.c_str(), nullptr, 10);
        int64_t b = std::wcstoll(theirs.c_str(), nullptr, 10);
        if (age)
        {
            const int64_t now = static_cast<int64_t>(std::time(nullptr));
            if (a > 0 && now >= a)
                a = now - a;
            if (b > 0 && now >= b)
                b = now - b;
        }
        // Compared, not subtracted: a 32-bit difference misorders big sizes.
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    return Sign(wstring2icmp(mine, theirs));
}

// A strict less-than on the numeric values for sorting; false for records of different column
// tables.
bool CTreeListDataItem::CompareOtherVal(const CTreeListDataItem& other, uint32_t id) const
{
    if (m_pMeta != other.m_pMeta)
        return false;
    return GetItemDataVal(id) < other.GetItemDataVal(id);
}

// Only columns this record already holds are copied, so source columns missing here are never
// added. Key columns pass any kind filter. Without onlyHeld, a column the source does not hold
// receives the source's default. The result is true even when a setter vetoes.
bool CTreeListDataItem::CopyFrom(const CTreeListDataItem& source, int kind, bool onlyHeld)
{
    if (m_pMeta != source.m_pMeta)
        return false;
    // The setter's callbacks may touch this record; walk a snapshot of ids.
    std::vector<uint32_t> ids;
    ids.reserve(m_Values.size());
    for (const auto& value : m_Values)
        ids.push_back(value.first);
    for (uint32_t id : ids)
    {
        const int columnKind = GetIDType(static_cast<int>(id));
        if (kind != -1 && columnKind != TREELIST_KIND_KEY && columnKind != kind)
            continue;
        if (onlyHeld && !source.CheckIDData(id))
            continue;
        SetItemData(id, source.GetItemData(id));
    }
    return true;
}

// A null source gives false.
bool CTreeListDataItem::CopyFrom(const boost::shared_ptr<CTreeListDataItem>& source, int kind, bool onlyHeld)
{
    return source && CopyFrom(*source, kind, onlyHeld);
}

void CTreeListDataItem::SetCallback(const TreeListBeforeChange& before, const TreeListAfterChange& after)
{
    m_BeforeChange = before;
    m_AfterChange = after;
}

// Unknown columns never pass. Key columns pass both the kind filter and the default filter, so IDs
// are always written.
bool CTreeListDataItem::ExportColumn(uint32_t id, const std::wstring& value, int kind, bool skipDefault,
                                     const t_TreeListItemMeta** meta) const
{
    const t_TreeListItemMeta* column = GetIDMeta(static_cast<int>(id));
    if (!column)
        return false;
    if (kind != -1 && column->kind != TREELIST_KIND_KEY && column->kind != kind)
        return false;
    // Exact: a value differing from its default in letter case only must be
    // written, or it would load back as the default.
    if (skipDefault && column->kind != TREELIST_KIND_KEY && value == (column->defaultValue ? column->defaultValue : L""))
        return false;
    if (meta)
        *meta = column;
    return true;
}

// Returns whether any image or text changed. The row must have at least count text slots.
bool CTreeListDataItem::UpdateListDataCell(CListDataBase* table, CListDataCell& row, const _HeadMeta* heads,
                                           int count) const
{
    if (count > row.GetColumnCount() || (count > 0 && !heads))
        return false;
    bool changed = false;
    if (!row.m_Images.empty())
    {
        // The interface's own GetItemIcon gives -1, which resets the image.
        const int64_t icon = table ? table->GetItemIcon(row.m_nID) : -1;
        if (row.m_Images[0] != icon)
        {
            row.m_Images[0] = icon;
            changed = true;
        }
    }
    TreeListItemPtr self;
    // weak_from_this gives an empty pointer when no shared owner holds this record; FormatItem
    // then receives an empty record.
    if (table)
        self = boost::const_pointer_cast<CTreeListDataItem>(weak_from_this().lock());
    for (int i = 0; i < count; ++i)
    {
        std::wstring text = GetItemData(heads[i].id);
        if (table)
            text = table->FormatItem(heads[i].id, text, self);
        if (row.m_Texts[i] != text)
        {
            row.m_Texts[i] = text;
            changed = true;
        }
    }
    return changed;
}

// ---- XML --------------------------------------------------------------

bool CTreeListDataItem::Export(CMarkup& markup, int mode, int kind, const TreeListXmlExtra& extra,
                               const uint32_t* ids, int idCount, bool skipDefault)
{
    // A mode other than attributes or children writes only the empty element.
    if (!markup.AddElem(m_sElementName))
        return false;
    if (mode != TREELIST_XML_ATTRIBUTES && mode != TREELIST_XML_CHILDREN)
        return true;
    if (mode == TREELIST_XML_CHILDREN)
        markup.IntoElem();
    // idCount -1 writes no columns. An idCount of 0 or a null list writes every passing column;
    // otherwise only the listed ids are written.
    if (idCount != -1)
    {
        for (const auto& value : m_Values)
        {
            if (idCount > 0 && ids && std::find(ids, ids + idCount, value.first) == ids + idCount)
                continue;
            const t_TreeListItemMeta* column = nullptr;
            if (!ExportColumn(value.first, value.second, kind, skipDefault, &column) || !column->name)
                continue;
            if (mode == TREELIST_XML_ATTRIBUTES)
                markup.SetAttrib(column->name, value.second);
            else
                markup.AddElem(column->name, value.second);
        }
    }
    // The extra writer runs inside the element after the columns, and only in children mode.
    if (mode == TREELIST_XML_CHILDREN)
    {
        if (extra)
            extra(markup);
        markup.OutOfElem();
    }
    return true;
}

bool CTreeListDataItem::GetData(CMarkup& markup, int kind, bool skipDefault)
{
    // Attributes, all columns, no extra writer.
    return Export(markup, TREELIST_XML_ATTRIBUTES, kind, TreeListXmlExtra(), nullptr, 0, skipDefault);
}

bool CTreeListDataItem::Import(CMarkup& markup, int mode, const TreeListXmlFallback& fallback)
{
    const std::wstring tag = markup.GetTagName();
    // The current element's tag must equal the element name ignoring case. The ok result gathers
    // every failure but never stops the pass.
    if (tag.empty() || wstring2icmp(tag, m_sElementName) != 0)
        return false;
    bool ok = true;
    if (mode == TREELIST_XML_ATTRIBUTES)
    {
        // One pass over the attributes. An attribute named exactly like an
        // earlier one reads as that earlier one (as a look-up by name does).
        std::vector<std::pair<std::wstring, std::wstring>> attributes;
        markup.GetAttribs(attributes);
        std::vector<std::pair<int, size_t>> seen;  // column id, attribute index
        seen.reserve(attributes.size());
        for (size_t n = 0; n < attributes.size(); ++n)
        {
            const std::wstring& name = attributes[n].first;
            // The first attribute with an empty name ends the pass.
            if (name.empty())
                break;
            const int id = GetNameID(name);
            if (id == -1)
            {
                // The fallback receives the whole markup, not the attribute.
                if (fallback)
                    ok = fallback(markup) && ok;
                continue;
            }
            // Given Name="a" then Name="b", both set "a". A later "name" spelled differently maps
            // to the same column but uses its own value, so it wins.
            size_t from = n;
            for (const auto& [seenId, index] : seen)
                if (seenId == id && attributes[index].first == name)
                {
                    from = index;
                    break;
                }
            if (from == n)
                seen.emplace_back(id, n);
            ok = SetItemData(static_cast<uint32_t>(id), attributes[from].second) && ok;
        }
    }
    else if (mode == TREELIST_XML_CHILDREN)
    {
        // There is no OutOfElem here: the position stays inside the record element.
        if (!markup.IntoElem())
            return false;
        while (markup.FindElem())
        {
            const int id = GetNameID(markup.GetTagName());
            if (id != -1)
                ok = SetItemData(static_cast<uint32_t>(id), markup.GetData()) && ok;
            else if (fallback)
                ok = fallback(markup) && ok;
        }
    }
    return ok;
}

bool CTreeListDataItem::SetData(CMarkup& markup)
{
    // Moves to the next element, then reads it in attribute form only.
    if (!markup.FindElem())
        return false;
    return Import(markup, TREELIST_XML_ATTRIBUTES);
}

// ---- JSON -------------------------------------------------------------

template <class Put>
void CTreeListDataItem::ForEachJsonColumn(int kind, const TreeListColumnFilter& columnFilter, bool skipDefault,
                                          Put put) const
{
    // The column filter sees each raw id and value before the kind and default checks; columns
    // without a name are never written.
    for (const auto& value : m_Values)
    {
        if (columnFilter && !columnFilter(static_cast<int>(value.first), value.second))
            continue;
        const t_TreeListItemMeta* column = nullptr;
        if (!ExportColumn(value.first, value.second, kind, skipDefault, &column) || !column->name)
            continue;
        put(*column, ws2utf8(column->name), value.second);
    }
}

bool CTreeListDataItem::Export(boost::json::object& object, int kind, const TreeListColumnFilter& columnFilter,
                               bool skipDefault)
{
    ForEachJsonColumn(kind, columnFilter, skipDefault,
                      [&object](const t_TreeListItemMeta& column, const std::string& key, const std::wstring& text) {
                          // Key and numeric columns become JSON integers through wcstoll, so
                          // non-numeric text is written as 0. Other columns become strings.
                          if (column.kind == TREELIST_KIND_KEY || column.numeric)
                              object[key] = static_cast<int64_t>(std::wcstoll(text.c_str(), nullptr, 10));
                          else
                              object[key] = ws2utf8(text);
                      });
    return true;
}

bool CTreeListDataItem::Export(rapidjson::Value& object, rapidjson::Document::AllocatorType& allocator, int kind,
                               const TreeListColumnFilter& columnFilter, bool skipDefault)
{
    // A value that is not an object is reset to an empty object. In this form every column,
    // numeric ones included, is written as a string.
    if (!object.IsObject())
        object.SetObject();
    ForEachJsonColumn(kind, columnFilter, skipDefault,
                      [&object, &allocator](const t_TreeListItemMeta&, const std::string& key,
                                            const std::wstring& value) {
                          const std::string text = ws2utf8(value);
                          rapidjson::Value name(key.c_str(), static_cast<rapidjson::SizeType>(key.size()),
                                                allocator);
                          rapidjson::Value member(text.c_str(), static_cast<rapidjson::SizeType>(text.size()),
                                                  allocator);
                          object.AddMember(name, member, allocator);
                      });
    return true;
}

bool CTreeListDataItem::Import(const boost::json::object& object, const TreeListJsonFallback& fallback)
{
    bool ok = true;
    for (const auto& member : object)
    {
        const std::string key(member.key());
        const int id = GetNameID(utf82ws(key));
        if (id == -1)
        {
            if (fallback)
                ok = fallback(key, member.value()) && ok;
            continue;
        }
        const boost::json::value& value = member.value();
        // A null leaves the column unchanged. Numbers and booleans go through GetJsonValueInt64
        // with 0 as its fallback.
        if (value.is_null())
            continue;
        if (value.is_string())
            ok = SetItemData(static_cast<uint32_t>(id), utf82ws(std::string(value.as_string()))) && ok;
        else if (value.is_array() || value.is_object())
            ok = false;  // no column holds a structure: refuse rather than store 0
        else
            ok = SetItemDataVal(static_cast<uint32_t>(id), GetJsonValueInt64(value, 0)) && ok;
    }
    return ok;
}

bool CTreeListDataItem::Import(const rapidjson::Value& object, const TreeListRapidFallback& fallback)
{
    // A value that is not an object imports nothing and gives false.
    if (!object.IsObject())
        return false;
    bool ok = true;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
    {
        const std::string key(it->name.GetString(), it->name.GetStringLength());
        const int id = GetNameID(utf82ws(key));
        if (id == -1)
        {
            if (fallback)
                ok = fallback(key, it->value) && ok;
            continue;
        }
        const rapidjson::Value& value = it->value;
        const uint32_t column = static_cast<uint32_t>(id);
        if (value.IsNull())
            continue;
        if (value.IsString())
            ok = SetItemData(column, utf82ws(std::string(value.GetString(), value.GetStringLength()))) && ok;
        else if (value.IsInt64())
            ok = SetItemDataVal(column, value.GetInt64()) && ok;
        else if (value.IsUint64())
            ok = SetItemDataValU(column, value.GetUint64()) && ok;
        else if (value.IsDouble())
            ok = SetItemDataVal(column, JsonDoubleToInt64(value.GetDouble())) && ok;  // as the boost.json form does
        else
            ok = false;  // true, false, arrays and objects are not stored
    }
    return ok;
}
