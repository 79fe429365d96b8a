// Settings text straight from the records; see SettingsText.h. Mirrors the
// XML layer's serialiser: declaration as given, CR LF after every child of
// an element without text, empty elements as "<x/>", values escaped as the
// layer stores and writes them.
#include "OrvaneDll/records/SettingsText.h"

#include <typeinfo>
#include <vector>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListData.h"
#include "OrvaneDll/records/OptionTree.h"
#include "OrvaneDll/records/TreeListData.h"

namespace
{
const wchar_t kDeclaration[] = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>";
const wchar_t kLineBreak[] = L"\r\n";

// A plain name starts with an ASCII letter, '_' or ':' and goes on with those, digits, '-' or '.';
// a null or empty name fails at the first test. For example "opt.a-1" passes and "1opt" fails.
bool IsPlainName(const wchar_t* name)
{
    if (!name)
        return false;
    auto start = [](wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':'; };
    if (!start(name[0]))
        return false;
    for (const wchar_t* p = name; *p; ++p)
        if (!start(*p) && !(*p >= L'0' && *p <= L'9') && *p != L'-' && *p != L'.')
            return false;
    return true;
}

// Rejects an embedded NUL first, since c_str() would stop there and only the prefix would be
// judged: L"ab\0<" would otherwise pass as "ab".
bool IsPlainName(const std::wstring& name)
{
    return name.find(L'\0') == std::wstring::npos && IsPlainName(name.c_str());
}

// Column names of an attribute table: all plain and none twice (the XML
// layer would merge a repeated attribute into its first place).
bool AttributeNamesUsable(const t_TreeListItemMeta* columns, int count)
{
    // When column 1 resolves to the shared m_IDMeta, that ID name is seeded as taken, so a table
    // column of the same name counts as a repeat.
    std::vector<std::wstring> seen;
    if (CTreeListDataItem::GetIDMeta(1, columns, count) == &CTreeListDataItem::m_IDMeta)
        seen.emplace_back(CTreeListDataItem::m_IDMeta.name);
    for (int i = 0; columns && i < count; ++i)
    {
        // Nameless columns are never exported (Columns skips them), so they cannot clash or fail
        // the name test.
        if (!columns[i].name)
            continue;
        if (!IsPlainName(columns[i].name))
            return false;
        for (const auto& name : seen)
            if (name == columns[i].name)
                return false;
        seen.emplace_back(columns[i].name);
    }
    return true;
}

// Only plainness is checked here: root columns become child elements, and repeated element names
// do not merge the way repeated attributes do.
bool ChildNamesUsable(const t_TreeListItemMeta* columns, int count)
{
    for (int i = 0; columns && i < count; ++i)
        if (columns[i].name && !IsPlainName(columns[i].name))
            return false;
    return true;
}

// What the XML layer stores for a value, as wide text.
bool NeedsLayerForm(const std::wstring& value)
{
    // True for control characters other than tab, LF and CR, for surrogates, for FFFE and FFFF,
    // and for any unit at or above CMarkup::kEscapeLead. For example, a value holding U+0001 takes
    // the layer form.
    for (wchar_t c : value)
    {
        const uint32_t u = static_cast<uint32_t>(c);
        if (u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0D)
            return true;
        if (u >= 0xD800 && (u <= 0xDFFF || u == 0xFFFE || u == 0xFFFF || u >= static_cast<uint32_t>(CMarkup::kEscapeLead)))
            return true;
    }
    return false;
}

void AppendEscaped(std::wstring& out, const std::wstring& raw, bool attribute)
{
    const std::wstring* value = &raw;
    std::wstring stored;
    // Only such values go through EncodeValue and back from UTF-8; all other values are escaped as
    // they stand, without the round trip.
    if (NeedsLayerForm(raw))
    {
        stored = utf82ws(CMarkup::EncodeValue(raw));
        value = &stored;
    }
    for (wchar_t c : *value)
    {
        switch (c)
        {
        case L'&': out += L"&amp;"; break;
        case L'<': out += L"&lt;"; break;
        case L'>': out += L"&gt;"; break;
        // CR is always written as a reference, because an XML reader turns a literal CR LF or lone
        // CR into LF and the value would change.
        case L'\r': out += L"&#13;"; break;
        // Quotes need escaping only inside the double-quoted attribute value.
        case L'"':
            if (attribute)
                out += L"&quot;";
            else
                out += c;
            break;
        // XML readers turn a literal LF or tab in an attribute value into a space, so both are
        // escaped there; in element text they stay literal.
        case L'\n':
        case L'\t':
            if (attribute)
                out += c == L'\n' ? L"&#10;" : L"&#9;";
            else
                out += c;
            break;
        default: out += c;
        }
    }
}

class CWriter
{
public:
    CWriter(std::wstring& out, bool skipDefault) : m_Out(out), m_bSkipDefault(skipDefault) {}

    // A record's exported columns, in column order.
    void Columns(const CTreeListDataItem& record, std::vector<std::pair<const wchar_t*, const std::wstring*>>& out) const
    {
        // Values come in GetValues() order, and columns without meta or name are skipped. With
        // skipDefault, a non-key value equal to its column default is dropped, and a null default
        // counts as "". For example, a default of "0" with a value of "0" is left out, while a key
        // column is always kept.
        out.clear();
        for (const auto& [id, value] : record.GetValues())
        {
            const t_TreeListItemMeta* column = record.GetIDMeta(static_cast<int>(id));
            if (!column || !column->name)
                continue;
            if (m_bSkipDefault && column->kind != TREELIST_KIND_KEY &&
                value == (column->defaultValue ? column->defaultValue : L""))
                continue;
            out.emplace_back(column->name, &value);
        }
    }

    // "<sub a=".." ...", without the end of the start tag.
    void OpenRecord(const CTreeListDataItem& record)
    {
        // Reuses m_Columns as scratch, so one vector serves every record of the write.
        m_Out += L'<';
        m_Out += record.GetElementName();
        Columns(record, m_Columns);
        for (const auto& [name, value] : m_Columns)
        {
            m_Out += L' ';
            m_Out += name;
            m_Out += L"=\"";
            AppendEscaped(m_Out, *value, true);
            m_Out += L'"';
        }
    }

    bool Usable(const TreeListItemPtr& record) const
    {
        // The record must be exactly CTreeListDataItem, not a subclass, and share the meta pointer
        // and count that FlatTable or TreeTable stored. Those stored values are what the attribute
        // names were checked against.
        return typeid(*record) == typeid(CTreeListDataItem) && record->GetMeta() == m_pMeta &&
               record->GetMetaCount() == m_nMetaCount && record->GetElementName().find(L'\0') == std::wstring::npos &&
               IsPlainName(record->GetElementName());
    }

    bool Record(const TreeListItemPtr& record)
    {
        if (!Usable(record))
            return false;
        OpenRecord(*record);
        m_Out += L"/>";
        return true;
    }

    // The meta must be set before any Record call. An empty map gives "<table/>". On a false
    // return, `out` already holds part of the table.
    bool FlatTable(CListData& table)
    {
        m_pMeta = table.GetMeta();
        m_nMetaCount = table.GetMetaCount();
        m_Out += L'<';
        m_Out += table.GetTableName();
        if (table.GetMap().empty())
        {
            m_Out += L"/>";
            return true;
        }
        m_Out += L'>';
        m_Out += kLineBreak;
        for (const auto& entry : table.GetMap())
        {
            if (!Record(entry.second))
                return false;
            m_Out += kLineBreak;
        }
        m_Out += L"</";
        m_Out += table.GetTableName();
        m_Out += L'>';
        return true;
    }

    // Children of a node as elements, each followed by a line break; the
    // children of a node without record stand in its place.
    bool TreeLevel(const CTreeListData::tree_type& node, int depth)
    {
        // Depth is counted per node level, placeholders included. A tree deeper than kMaxTreeDepth
        // + 1 makes the whole write fail, and the caller then takes the XML layer.
        if (depth > kMaxTreeDepth + 1)
            return false;
        for (const auto& child : node)
        {
            const TreeListItemPtr& record = child.second.data();
            if (!record)
            {
                if (!TreeLevel(child.second, depth + 1))
                    return false;
                continue;
            }
            if (!Usable(record))
                return false;
            OpenRecord(*record);
            // A record whose sub-tree holds only empty placeholders still closes as "<x .../>",
            // matching what the layer writes for a node with no element children.
            if (!HasElements(child.second))
            {
                m_Out += L"/>";
            }
            else
            {
                m_Out += L'>';
                m_Out += kLineBreak;
                if (!TreeLevel(child.second, depth + 1))
                    return false;
                m_Out += L"</";
                m_Out += record->GetElementName();
                m_Out += L'>';
            }
            m_Out += kLineBreak;
        }
        return true;
    }

    // Whether exporting the node's children writes any element.
    static bool HasElements(const CTreeListData::tree_type& node)
    {
        for (const auto& child : node)
            if (child.second.data() || HasElements(child.second))
                return true;
        return false;
    }

    // Uses the same empty test as TreeLevel, so a root of only empty placeholders gives
    // "<table/>".
    bool TreeTable(CTreeListData& table)
    {
        m_pMeta = table.GetMeta();
        m_nMetaCount = table.GetMetaCount();
        m_Out += L'<';
        m_Out += table.GetTableName();
        const auto& root = table.GetTree().m_Root;
        if (!HasElements(root))
        {
            m_Out += L"/>";
            return true;
        }
        m_Out += L'>';
        m_Out += kLineBreak;
        if (!TreeLevel(root, 0))
            return false;
        m_Out += L"</";
        m_Out += table.GetTableName();
        m_Out += L'>';
        return true;
    }

private:
    std::wstring& m_Out;
    bool m_bSkipDefault;
    std::vector<std::pair<const wchar_t*, const std::wstring*>> m_Columns;
    const t_TreeListItemMeta* m_pMeta = nullptr;  // of the table being written
    int m_nMetaCount = 0;
};
}  // namespace

bool WriteSettingsText(COptionTree& tree, bool skipDefault, std::wstring& out)
{
    const TreeListItemPtr& root = tree.m_pOption;
    // Every class and name is validated before anything is appended, so these failures leave `out`
    // as it was; later failures from Usable or depth can still leave partial text.
    if (!root || typeid(*root) != typeid(CTreeListDataItem) || !IsPlainName(tree.m_sTreeName) ||
        !IsPlainName(root->GetElementName()))
        return false;
    if (!ChildNamesUsable(root->GetMeta(), root->GetMetaCount()))
        return false;
    for (const auto& [id, table] : tree.m_mapSub)
    {
        const bool flat = typeid(*table) == typeid(CListData);
        if ((!flat && typeid(*table) != typeid(CTreeListData)) || !IsPlainName(table->GetTableName()) ||
            !IsPlainName(table->GetSubName()) || !AttributeNamesUsable(table->GetMeta(), table->GetMetaCount()))
            return false;
    }

    // The writer appends to `out` and never clears it, so text already there stays in front of the
    // declaration.
    CWriter writer(out, skipDefault);
    out += kDeclaration;
    out += kLineBreak;
    out += L'<';
    out += tree.m_sTreeName;
    out += L'>';
    out += kLineBreak;

    // The root record, one element per setting, then the sections.
    std::vector<std::pair<const wchar_t*, const std::wstring*>> columns;
    // The root's settings become child elements rather than attributes; an empty value gives
    // "<name/>". skipDefault applies here as it does for records.
    writer.Columns(*root, columns);
    const std::wstring& element = root->GetElementName();
    out += L'<';
    out += element;
    // With no exported setting and no section, the root element closes on itself.
    if (columns.empty() && tree.m_mapSub.empty())
    {
        out += L"/>";
    }
    else
    {
        out += L'>';
        out += kLineBreak;
        for (const auto& [name, value] : columns)
        {
            out += L'<';
            out += name;
            if (value->empty())
            {
                out += L"/>";
            }
            else
            {
                out += L'>';
                AppendEscaped(out, *value, false);
                out += L"</";
                out += name;
                out += L'>';
            }
            out += kLineBreak;
        }
        // Sections are written in m_mapSub order, each followed by CR LF; the types were checked
        // above, so the static casts match.
        for (const auto& [id, table] : tree.m_mapSub)
        {
            const bool ok = typeid(*table) == typeid(CListData)
                                ? writer.FlatTable(static_cast<CListData&>(*table))
                                : writer.TreeTable(static_cast<CTreeListData&>(*table));
            if (!ok)
                return false;
            out += kLineBreak;
        }
        out += L"</";
        out += element;
        out += L'>';
    }
    // The root element, the document element and the whole text each end with CR LF.
    out += kLineBreak;
    out += L"</";
    out += tree.m_sTreeName;
    out += L'>';
    out += kLineBreak;
    return true;
}
