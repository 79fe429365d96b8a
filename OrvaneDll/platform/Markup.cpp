// CMarkup over pugixml: cursor moves, value escaping at the wide/UTF-8
// boundary, and our own serialiser (pugixml's writer cannot keep a
// declaration as given nor write CR LF line breaks).
#include "OrvaneDll/platform/Markup.h"

#include <vector>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace
{
// Raw CR LF, tabs and quotes inside attribute values must read back as
// written, so no end-of-line or whitespace normalisation. Whitespace-only
// text is kept when it is an element's only content (a value of " " or
// "\t"), dropped between elements (our own line breaks).
constexpr unsigned int kParseFlags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_declaration |
                                     pugi::parse_comments | pugi::parse_pi | pugi::parse_doctype |
                                     pugi::parse_ws_pcdata_single;

// CR LF is written after every top-level node, and after every child of an element that holds no
// text or CDATA child.
constexpr const char* kLineBreak = "\r\n";

// Code points XML 1.0 cannot carry, even as character references.
bool IsForbidden(wchar_t c)
{
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

// Escape index of a forbidden character: C0 codes as themselves, then the
// two noncharacters.
wchar_t EscapeIndex(wchar_t c)
{
    // Maps a forbidden character to an index from 0x00 to 0x21. C0 codes keep their value, U+FFFE
    // becomes 0x20 and U+FFFF becomes 0x21, so the escape needs only 34 consecutive characters
    // after kEscapeBase. For example, U+0001 becomes index 0x01 and U+FFFF becomes 0x21.
    if (c == 0xFFFE)
        return 0x20;
    if (c == 0xFFFF)
        return 0x21;
    return c;
}

// Inverse of EscapeIndex: 0x20 and 0x21 go back to U+FFFE and U+FFFF, and any other index is the
// C0 code itself.
wchar_t UnescapeIndex(wchar_t index)
{
    if (index == 0x20)
        return 0xFFFE;
    if (index == 0x21)
        return 0xFFFF;
    return index;
}

// Quotes, LF and TAB are escaped only in attribute values. In text they are written raw, because
// text keeps its whitespace as written when read back.
void AppendEscaped(std::string& out, const char* text, bool attribute)
{
    for (const char* p = text; *p; ++p)
    {
        switch (*p)
        {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;  // also keeps "]]>" out of text
        case '\r': out += "&#13;"; break;  // survives end-of-line normalisation
        case '"':
            if (attribute)
                out += "&quot;";
            else
                out += *p;
            break;
        case '\n':
        case '\t':
            // Conforming readers turn raw whitespace in attributes into blanks.
            if (attribute)
                out += (*p == '\n') ? "&#10;" : "&#9;";
            else
                out += *p;
            break;
        default: out += *p;
        }
    }
}

// Writes the value as one CDATA section, or as several when it holds "]]>".
void AppendCData(std::string& out, const char* text)
{
    // "]]>" cannot occur inside one section: split it over two.
    out += "<![CDATA[";
    for (const char* p = text; *p; ++p)
    {
        // For "a]]>b" this writes "<![CDATA[a]]]]><![CDATA[>b]]>": the first section ends after
        // "]]" and the next begins with ">". The p += 2 plus the loop's ++p skips all three
        // characters.
        if (p[0] == ']' && p[1] == ']' && p[2] == '>')
        {
            out += "]]]]><![CDATA[>";
            p += 2;
            continue;
        }
        out += *p;
    }
    out += "]]>";
}

bool HasTextChild(pugi::xml_node node)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            return true;
    return false;
}

bool HasElementChild(pugi::xml_node node)
{
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element)
            return true;
    return false;
}

// Recursive serialiser for one node and its subtree. `declaration` is passed down unchanged and is
// only used when a declaration node is reached.
void WriteNode(std::string& out, pugi::xml_node node, const std::string& declaration)
{
    switch (node.type())
    {
    case pugi::node_element:
    {
        out += '<';
        out += node.name();
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        {
            out += ' ';
            out += a.name();
            out += "=\"";
            AppendEscaped(out, a.value(), true);
            out += '"';
        }
        // An element with no child nodes at all (no text, comment or element) is written
        // self-closed.
        if (!node.first_child())
        {
            out += "/>";
            break;
        }
        out += '>';
        // Line breaks only where they cannot change a text value.
        const bool breaks = !HasTextChild(node);
        if (breaks)
            out += kLineBreak;
        for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
        {
            WriteNode(out, child, declaration);
            if (breaks)
                out += kLineBreak;
        }
        out += "</";
        out += node.name();
        out += '>';
        break;
    }
    // Text keeps raw quotes, LF and TAB, since AppendEscaped is called with attribute false.
    case pugi::node_pcdata: AppendEscaped(out, node.value(), false); break;
    case pugi::node_cdata: AppendCData(out, node.value()); break;
    case pugi::node_comment:
        // Comment and doctype values are written as stored, with no escaping.
        out += "<!--";
        out += node.value();
        out += "-->";
        break;
    case pugi::node_pi:
        out += "<?";
        out += node.name();
        if (*node.value())
        {
            out += ' ';
            out += node.value();
        }
        out += "?>";
        break;
    case pugi::node_declaration:
        // The declaration text kept by SetDoc replaces the tree's own declaration node byte for
        // byte. Without it, the node's attributes are rebuilt with escaped values.
        if (!declaration.empty())
        {
            out += declaration;
            break;
        }
        out += "<?xml";
        for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute())
        {
            out += ' ';
            out += a.name();
            out += "=\"";
            AppendEscaped(out, a.value(), true);
            out += '"';
        }
        out += "?>";
        break;
    case pugi::node_doctype:
        out += "<!DOCTYPE ";
        out += node.value();
        out += '>';
        break;
    default: break;
    }
}

// Accepts ASCII letters, '_' and ':', plus the non-ASCII range from U+00C0 minus the
// multiplication and division signs, surrogates and the two noncharacters. Digits, '-', '.' and
// U+00B7 are only allowed after the first character, through IsNameChar.
bool IsNameStart(wchar_t c)
{
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c == L':' ||
           (c >= 0xC0 && c <= 0x10FFFF && c != 0xD7 && c != 0xF7 && !(c >= 0xD800 && c <= 0xDFFF) &&
            c != 0xFFFE && c != 0xFFFF);
}

bool IsNameChar(wchar_t c)
{
    return IsNameStart(c) || (c >= L'0' && c <= L'9') || c == L'-' || c == L'.' || c == 0xB7;
}
}  // namespace

// Every constructor runs this one, so m_doc always exists and the cursor starts at the document
// root.
CMarkup::CMarkup() : m_doc(std::make_unique<pugi::xml_document>())
{
    ResetPos();
}

CMarkup::CMarkup(const std::wstring& doc) : CMarkup()
{
    SetDoc(doc);
}

// Delegating to the default constructor gives the copy its own empty tree before operator= copies
// the nodes into it.
CMarkup::CMarkup(const CMarkup& other) : CMarkup()
{
    *this = other;
}

CMarkup& CMarkup::operator=(const CMarkup& other)
{
    if (this != &other)
    {
        // The tree is copied node by node, and the cursor is reset afterwards. The old cursor
        // nodes still point into this object's previous tree, not the copy.
        m_doc->reset(*other.m_doc);
        m_declaration = other.m_declaration;
        ResetPos();
    }
    return *this;
}

CMarkup::~CMarkup() = default;

bool CMarkup::SetDoc(const wchar_t* text)
{
    return SetDoc(std::wstring(text ? text : L""));
}

// Parsing works on UTF-8. The wide text is converted first, so a leading U+FEFF arrives here as
// the three bytes EF BB BF and is skipped.
bool CMarkup::SetDoc(const std::wstring& text)
{
    m_doc->reset();
    m_declaration.clear();
    ResetPos();

    std::string utf8 = ws2utf8(text);
    size_t start = 0;
    if (utf8.compare(0, 3, "\xEF\xBB\xBF") == 0)
        start = 3;
    // Keep the declaration byte for byte; pugixml would rewrite it.
    size_t first = utf8.find_first_not_of(" \t\r\n", start);
    // "<?xml" counts as a declaration only when followed by whitespace or '?'. So "<?xml
    // version=...?>" is kept, while a processing instruction such as "<?xml-stylesheet ...?>" is
    // not.
    if (first != std::string::npos && utf8.compare(first, 5, "<?xml") == 0 && first + 5 < utf8.size() &&
        (utf8[first + 5] == ' ' || utf8[first + 5] == '\t' || utf8[first + 5] == '\r' || utf8[first + 5] == '\n' ||
         utf8[first + 5] == '?'))
    {
        // The kept declaration runs from "<?xml" through the first "?>" after it. It is stored
        // even if parsing later fails, and the failure paths below then clear it.
        size_t end = utf8.find("?>", first);
        if (end != std::string::npos)
            m_declaration = utf8.substr(first, end + 2 - first);
    }

    pugi::xml_parse_result parsed =
        m_doc->load_buffer(utf8.data() + start, utf8.size() - start, kParseFlags, pugi::encoding_utf8);
    if (parsed.status == pugi::status_ok)
        return true;
    // The parse result decides what survives. Any error other than a missing root element empties
    // the tree. A text with only a declaration or comments keeps that tree, but drops the kept
    // declaration when the tree does not start with a declaration node.
    if (parsed.status != pugi::status_no_document_element)
    {
        // Nothing of a broken document is kept: callers see no elements.
        m_doc->reset();
        m_declaration.clear();
    }
    else if (m_doc->first_child().type() != pugi::node_declaration)
    {
        m_declaration.clear();
    }
    ResetPos();
    return false;
}

// Top-level nodes are written in order, each followed by CR LF, and the result is converted back
// to wide text.
std::wstring CMarkup::GetDoc() const
{
    std::string out;
    for (pugi::xml_node node = m_doc->first_child(); node; node = node.next_sibling())
    {
        WriteNode(out, node, m_declaration);
        out += kLineBreak;
    }
    return utf82ws(out);
}

bool CMarkup::IsWellFormed() const
{
    // True when the tree holds at least one top-level element, however the tree was built.
    return static_cast<bool>(m_doc->document_element());
}

void CMarkup::ResetPos()
{
    // The parent is the document root itself, so FindElem and AddElem work on top-level nodes.
    m_parent = m_doc->root();
    m_main = pugi::xml_node();
    m_child = pugi::xml_node();
}

// Child is cleared together with main, because a child position only has meaning below a
// particular main element.
void CMarkup::ResetMainPos()
{
    m_main = pugi::xml_node();
    m_child = pugi::xml_node();
}

void CMarkup::ResetChildPos()
{
    m_child = pugi::xml_node();
}

// A null `from` means "before the first", so the search starts at the parent's first child.
// Otherwise it continues after `from`. Text, comment and other non-element nodes are skipped.
pugi::xml_node CMarkup::NextElement(pugi::xml_node from, pugi::xml_node parent, const std::string& name)
{
    pugi::xml_node node = from ? from.next_sibling() : parent.first_child();
    for (; node; node = node.next_sibling())
    {
        if (node.type() != pugi::node_element)
            continue;
        if (name.empty() || name == node.name())
            return node;
    }
    return pugi::xml_node();
}

// A successful move clears the child position, since it belonged to the previous main element.
bool CMarkup::FindElem(const std::wstring& name)
{
    pugi::xml_node found = NextElement(m_main, m_parent, ws2utf8(name));
    if (!found)
        return false;
    m_main = found;
    m_child = pugi::xml_node();
    return true;
}

bool CMarkup::FindChildElem(const std::wstring& name)
{
    if (!m_main)
        return false;
    pugi::xml_node found = NextElement(m_child, m_main, ws2utf8(name));
    if (!found)
        return false;
    m_child = found;
    return true;
}

// When there is no child position, main becomes null, which is "before the first" of the new
// parent's children. The next FindElem then starts at its first child.
bool CMarkup::IntoElem()
{
    if (!m_main)
        return false;
    m_parent = m_main;
    m_main = m_child;
    m_child = pugi::xml_node();
    return true;
}

// The element left becomes the child position. So after OutOfElem, FindChildElem continues with
// the sibling after it rather than starting over.
bool CMarkup::OutOfElem()
{
    if (!m_parent || m_parent == m_doc->root())
        return false;
    m_child = m_main;
    m_main = m_parent;
    m_parent = m_parent.parent();
    return true;
}

bool CMarkup::IsXmlName(const std::wstring& name)
{
    if (name.empty() || !IsNameStart(name[0]))
        return false;
    for (wchar_t c : name)
        if (!IsNameChar(c))
            return false;
    return true;
}

// An invalid name adds nothing and returns a null node. A null `after` appends at the end of the
// parent's children.
pugi::xml_node CMarkup::AddAfter(pugi::xml_node parent, pugi::xml_node after, const std::wstring& name,
                                 const std::wstring& data)
{
    if (!IsXmlName(name))
        return pugi::xml_node();
    pugi::xml_node node = after ? parent.insert_child_after(pugi::node_element, after)
                                : parent.append_child(pugi::node_element);
    if (!node)
        return node;
    node.set_name(ws2utf8(name).c_str());
    // With empty data the new element has no children, so GetDoc writes it self-closed.
    if (!data.empty())
        SetText(node, data);
    return node;
}

bool CMarkup::AddElem(const std::wstring& name, const std::wstring& data)
{
    pugi::xml_node node = AddAfter(m_parent, m_main, name, data);
    if (!node)
        return false;
    m_main = node;
    m_child = pugi::xml_node();
    return true;
}

bool CMarkup::AddChildElem(const std::wstring& name, const std::wstring& data)
{
    if (!m_main)
        return false;
    pugi::xml_node node = AddAfter(m_main, m_child, name, data);
    if (!node)
        return false;
    m_child = node;
    return true;
}

std::wstring CMarkup::GetTagName() const
{
    return m_main ? utf82ws(m_main.name()) : std::wstring();
}

std::wstring CMarkup::GetChildTagName() const
{
    return m_child ? utf82ws(m_child.name()) : std::wstring();
}

// An existing attribute of that name keeps its place in the list and only its value changes. A new
// one is appended last.
bool CMarkup::SetAttrib(const std::wstring& name, const std::wstring& value)
{
    if (!m_main || !IsXmlName(name))
        return false;
    const std::string key = ws2utf8(name);
    pugi::xml_attribute attribute = m_main.attribute(key.c_str());
    if (!attribute)
        attribute = m_main.append_attribute(key.c_str());
    return attribute.set_value(EncodeValue(value).c_str());
}

bool CMarkup::SetAttrib(const std::wstring& name, int64_t value)
{
    // The number is stored as its decimal text, e.g. -5 becomes "-5".
    return SetAttrib(name, std::to_wstring(value));
}

std::wstring CMarkup::GetAttrib(const std::wstring& name) const
{
    if (!m_main)
        return std::wstring();
    pugi::xml_attribute attribute = m_main.attribute(ws2utf8(name).c_str());
    return attribute ? DecodeValue(attribute.value()) : std::wstring();
}

// Walks the list from the start on every call, so reading all n attributes this way takes
// quadratic time.
std::wstring CMarkup::GetAttribName(int n) const
{
    if (!m_main || n < 0)
        return std::wstring();
    int index = 0;
    for (pugi::xml_attribute a = m_main.first_attribute(); a; a = a.next_attribute(), ++index)
        if (index == n)
            return utf82ws(a.name());
    return std::wstring();
}

void CMarkup::GetAttribs(std::vector<std::pair<std::wstring, std::wstring>>& attributes) const
{
    attributes.clear();
    if (!m_main)
        return;
    for (pugi::xml_attribute a = m_main.first_attribute(); a; a = a.next_attribute())
        attributes.emplace_back(utf82ws(a.name()), DecodeValue(a.value()));
}

// The raw UTF-8 of all text and CDATA children is joined before decoding, so an escape pair split
// across two such nodes still decodes. Comments and child elements contribute nothing.
std::wstring CMarkup::TextOf(pugi::xml_node element)
{
    std::string text;
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata)
            text += child.value();
    return DecodeValue(text.c_str());
}

// Refuses mixed content. Otherwise it removes every existing child, including comments, and then
// adds at most one text node. Empty text leaves the element empty.
bool CMarkup::SetText(pugi::xml_node element, const std::wstring& text)
{
    if (!element || HasElementChild(element))
        return false;
    while (element.first_child())
        element.remove_child(element.first_child());
    if (text.empty())
        return true;
    return element.append_child(pugi::node_pcdata).set_value(EncodeValue(text).c_str());
}

std::wstring CMarkup::GetData() const
{
    return m_main ? TextOf(m_main) : std::wstring();
}

bool CMarkup::SetData(const std::wstring& text)
{
    return SetText(m_main, text);
}

std::wstring CMarkup::GetChildData() const
{
    return m_child ? TextOf(m_child) : std::wstring();
}

bool CMarkup::SetChildData(const std::wstring& text)
{
    return SetText(m_child, text);
}

// The fast path converts directly when nothing needs escaping. For example, L"a\x01" becomes 'a',
// U+10FFFD, U+10FF01, and a literal U+10FFFD becomes two of them.
std::string CMarkup::EncodeValue(const std::wstring& value)
{
    bool plain = true;
    for (wchar_t c : value)
        if (IsForbidden(c) || c == kEscapeLead)
        {
            plain = false;
            break;
        }
    if (plain)
        return ws2utf8(value);
    std::wstring escaped;
    escaped.reserve(value.size() + 8);
    for (wchar_t c : value)
    {
        if (c == kEscapeLead)
        {
            escaped += kEscapeLead;
            escaped += kEscapeLead;
        }
        else if (IsForbidden(c))
        {
            escaped += kEscapeLead;
            escaped += static_cast<wchar_t>(kEscapeBase + EscapeIndex(c));
        }
        else
        {
            escaped += c;
        }
    }
    return ws2utf8(escaped);
}

// Only a lead followed by another lead, or by a character from kEscapeBase to kEscapeBase + 0x21,
// is an escape. A lone lead at the end, or before any other character, is kept as it is.
std::wstring CMarkup::DecodeValue(const char* utf8)
{
    std::wstring text = utf82ws(utf8 ? utf8 : "");
    if (text.find(kEscapeLead) == std::wstring::npos)
        return text;
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
    {
        const wchar_t c = text[i];
        if (c == kEscapeLead && i + 1 < text.size())
        {
            const wchar_t next = text[i + 1];
            if (next == kEscapeLead)
            {
                out += kEscapeLead;
                ++i;
                continue;
            }
            // The range ends at index 0x21, the largest index EscapeIndex produces.
            if (next >= kEscapeBase && next <= kEscapeBase + 0x21)
            {
                out += UnescapeIndex(next - kEscapeBase);
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

// The whole file is read into memory first, and then the encoding is chosen from its first bytes.
bool CMarkup::ReadTextFile(const boost::filesystem::path& path, std::wstring& text, std::wstring* result,
                           int* docFlags)
{
    std::vector<char> bytes;
    if (!ReadBinaryFile(path, bytes))
    {
        if (result)
            *result = L"file error: cannot read " + path.wstring();
        return false;
    }
    int flags = 0;
    const size_t n = bytes.size();
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    // Either UTF-16 byte-order mark selects UTF-16. For example, the bytes FF FE 41 00 give L"A"
    // with MDF_UTF16LEFILE.
    if (n >= 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF)))
    {
        const bool little = b[0] == 0xFF;
        flags = little ? MDF_UTF16LEFILE : MDF_UTF16BEFILE;
        std::u16string units;
        units.reserve((n - 2) / 2);
        // Units are built from byte pairs after the mark. The condition i + 1 < n drops a trailing
        // odd byte.
        for (size_t i = 2; i + 1 < n; i += 2)
            units += little ? static_cast<char16_t>(b[i] | (b[i + 1] << 8))
                            : static_cast<char16_t>((b[i] << 8) | b[i + 1]);
        text = utf16_to_wstring(units);
    }
    else
    {
        size_t start = 0;
        if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF)
        {
            flags = MDF_UTF8PREAMBLE;
            start = 3;
        }
        // Without a UTF-16 mark the bytes are read as UTF-8, after a UTF-8 mark if present.
        // docFlags stays 0 when no mark is found.
        text = utf82ws(std::string(bytes.data() + start, n - start));
    }
    if (docFlags)
        *docFlags = flags;
    if (result)
        result->clear();
    return true;
}

// Only MDF_UTF8PREAMBLE is looked at. The text is always written as UTF-8, whatever UTF-16 flag
// ReadTextFile may have reported.
bool CMarkup::WriteTextFile(const boost::filesystem::path& path, const std::wstring& text, std::wstring* result,
                            int* docFlags)
{
    std::string bytes;
    if (docFlags && (*docFlags & MDF_UTF8PREAMBLE))
        bytes = "\xEF\xBB\xBF";
    bytes += ws2utf8(text);
    if (!WriteBinaryFile(path, bytes.data(), bytes.size()))
    {
        if (result)
            *result = L"file error: cannot write " + path.wstring();
        return false;
    }
    if (result)
        result->clear();
    return true;
}
