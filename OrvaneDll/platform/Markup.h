// CMarkup: the XML document class of the system, a small cursor over a
// pugixml tree.
//
// The cursor has three parts, all at the same place in the tree:
//   parent  - the element whose children are being walked (the document
//             itself at the top level),
//   main    - the current element among those children (none: before the
//             first one),
//   child   - the current element among main's children (none: before the
//             first one).
// FindElem/AddElem move main, FindChildElem/AddChildElem move child,
// IntoElem makes main the parent and child the main position, OutOfElem
// goes back. A document may hold more than one top-level element.
//
// Text crosses this class's boundary as wide strings (one code point per
// wchar_t) and is held as UTF-8 inside. Values are escaped on writing and
// unescaped on reading. Characters that XML 1.0 cannot carry at all (C0
// controls other than TAB, LF and CR, U+FFFE, U+FFFF) are written as a
// two-character private-use escape (kEscapeLead, then kEscapeBase + code)
// so that every written document stays well-formed and reads back equal;
// a literal kEscapeLead is doubled.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include <boost/filesystem/path.hpp>
#include <pugixml.hpp>

class CMarkup
{
public:
    // Document flags of the text-file reader and writer.
    enum MarkupDocFlags
    {
        MDF_UTF16LEFILE = 0x01,   // read: the file was UTF-16 LE with a byte-order mark
        MDF_UTF16BEFILE = 0x02,   // read: the file was UTF-16 BE with a byte-order mark
        MDF_UTF8PREAMBLE = 0x04,  // read: the file had a UTF-8 byte-order mark; write: put one
    };

    // Private-use characters of the escape for characters XML cannot carry.
    static constexpr wchar_t kEscapeLead = 0x10FFFD;
    static constexpr wchar_t kEscapeBase = 0x10FF00;

    CMarkup();
    explicit CMarkup(const std::wstring& doc);
    // Copies hold their own tree; the copy's cursor is reset to the start.
    CMarkup(const CMarkup& other);
    CMarkup& operator=(const CMarkup& other);
    ~CMarkup();

    // Replaces the document by the parsed text. True when the text is a
    // well-formed document with at least one element. Text that does not
    // parse leaves an empty document; a text holding only a declaration
    // (or comments) keeps them, so that elements can be added after it.
    bool SetDoc(const std::wstring& text);
    bool SetDoc(const wchar_t* text);
    // The whole document as text: declaration (as it was given), elements
    // one per line, CR LF line breaks.
    std::wstring GetDoc() const;
    // True after a successful SetDoc and for a document built with AddElem
    // that holds at least one element.
    bool IsWellFormed() const;

    // Cursor back to before the first top-level element.
    void ResetPos();
    // Main position back to before the first element of the current parent.
    void ResetMainPos();
    // Child position back to before the first child of main.
    void ResetChildPos();

    // Moves main to the next element after it named `name` (any element for
    // an empty name). Names are compared exactly. On failure the cursor
    // stays where it was.
    bool FindElem(const std::wstring& name = std::wstring());
    // The same for the child position below main.
    bool FindChildElem(const std::wstring& name = std::wstring());
    // Main becomes the parent, the child position becomes main. False
    // without a main position.
    bool IntoElem();
    // Back to the parent level: the parent becomes main again. False at the
    // top level.
    bool OutOfElem();

    // Adds an element after main (at the end when there is no main) and
    // makes it main; `data` becomes its text when not empty. False for a
    // name that is no XML name.
    bool AddElem(const std::wstring& name, const std::wstring& data = std::wstring());
    // Adds an element after the child position below main and makes it the
    // child position. False without main.
    bool AddChildElem(const std::wstring& name, const std::wstring& data = std::wstring());

    std::wstring GetTagName() const;       // main's tag, empty without main
    std::wstring GetChildTagName() const;  // child's tag, empty without child

    // Attributes of main. SetAttrib replaces the value of an attribute of
    // that name in place or appends a new one; false without main or for a
    // name that is no XML name.
    bool SetAttrib(const std::wstring& name, const std::wstring& value);
    bool SetAttrib(const std::wstring& name, int64_t value);
    // The attribute's value, empty when main has no such attribute.
    std::wstring GetAttrib(const std::wstring& name) const;
    // Name of main's n-th attribute (from 0) in document order; empty past
    // the last one.
    std::wstring GetAttribName(int n) const;
    // Every attribute of main as (name, value) in document order, in one
    // pass (GetAttribName and GetAttrib walk the list on every call).
    void GetAttribs(std::vector<std::pair<std::wstring, std::wstring>>& attributes) const;

    // Text content of main (its text and CDATA children joined).
    std::wstring GetData() const;
    // Replaces main's content by the text; false without main or when main
    // has child elements.
    bool SetData(const std::wstring& text);
    std::wstring GetChildData() const;
    bool SetChildData(const std::wstring& text);

    // Reads a whole text file into wide text. A UTF-8 byte-order mark is
    // skipped, a UTF-16 one selects UTF-16; text without one is UTF-8.
    // `docFlags`, when given, receives the MDF_ flags of what was found.
    // False when the file cannot be read; `result`, when given, then says
    // why.
    static bool ReadTextFile(const boost::filesystem::path& path, std::wstring& text,
                             std::wstring* result = nullptr, int* docFlags = nullptr);
    // Writes wide text as UTF-8, with a byte-order mark when *docFlags holds
    // MDF_UTF8PREAMBLE. Creates or truncates the file.
    static bool WriteTextFile(const boost::filesystem::path& path, const std::wstring& text,
                              std::wstring* result = nullptr, int* docFlags = nullptr);

    // Value text between the wide form and the UTF-8 form stored in the
    // tree, with the escape of characters XML cannot carry.
    static std::string EncodeValue(const std::wstring& value);
    static std::wstring DecodeValue(const char* utf8);

private:
    static bool IsXmlName(const std::wstring& name);
    static pugi::xml_node NextElement(pugi::xml_node from, pugi::xml_node parent,
                                      const std::string& name);
    pugi::xml_node AddAfter(pugi::xml_node parent, pugi::xml_node after,
                            const std::wstring& name, const std::wstring& data);
    static bool SetText(pugi::xml_node element, const std::wstring& text);
    static std::wstring TextOf(pugi::xml_node element);

    std::unique_ptr<pugi::xml_document> m_doc;
    std::string m_declaration;  // the declaration exactly as given to SetDoc
    pugi::xml_node m_parent;
    pugi::xml_node m_main;
    pugi::xml_node m_child;
};
