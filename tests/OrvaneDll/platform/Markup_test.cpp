// CMarkup: cursor moves, document text, value escaping checked against
// xmllint and expat, bad input, text files.
// Text conversions here are locale-independent: TEST_BOTH_LOCALES.
#include "OrvaneDll/platform/Markup.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// Elements below the root as a conforming parser reads them.
boost::json::array ExpatRows(const std::string& file)
{
    // Runs the peer script under python3 and collects its output; both paths are single-quoted so
    // a space in the temporary folder reaches the script as one argument.
    std::string output;
    const std::string script = std::string(ORVANE_TEST_SRC_DIR) + "/xml_peer.py";
    // A failed run gives an empty array instead of parsing partial output, so the caller's size
    // check fails with a count mismatch.
    if (Run("python3 '" + script + "' '" + file + "'", &output) != 0)
        return boost::json::array();
    // The output is one JSON array with an object per element below the root, each holding "attrs"
    // as name and value pairs and "text".
    return boost::json::parse(output).as_array();
}

// Ends in CR LF, the line end the writer puts after each element, so the expected documents below
// are plain concatenations.
const std::wstring kDecl = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";
}  // namespace

TEST(Markup, BuildsDocumentWithDeclarationKeptAsGiven)
{
    CMarkup xml;
    // The result is not checked: a declaration alone is not well-formed, yet the text is kept and
    // the first AddElem goes after it.
    xml.SetDoc(kDecl);
    ASSERT_TRUE(xml.AddElem(L"root"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.AddElem(L"Settings"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.AddElem(L"iSCSIPort", L"3260"));
    ASSERT_TRUE(xml.AddElem(L"Empty"));
    ASSERT_TRUE(xml.AddElem(L"Luns"));
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.AddElem(L"LunsSub"));
    ASSERT_TRUE(xml.SetAttrib(L"ID", 3));
    ASSERT_TRUE(xml.SetAttrib(L"Name", L"a&b"));
    // Three OutOfElem calls climb from LunsSub to the top level; the fourth finds no parent and
    // fails.
    ASSERT_TRUE(xml.OutOfElem());
    ASSERT_TRUE(xml.OutOfElem());
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_FALSE(xml.OutOfElem());
    EXPECT_TRUE(xml.IsWellFormed());
    // Each element sits on its own CR LF line with no indentation, childless elements close
    // themselves, and the '&' in the attribute is written as &amp;.
    EXPECT_EQ(xml.GetDoc(), L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
                            L"<root>\r\n<Settings>\r\n<iSCSIPort>3260</iSCSIPort>\r\n<Empty/>\r\n"
                            L"<Luns>\r\n<LunsSub ID=\"3\" Name=\"a&amp;b\"/>\r\n</Luns>\r\n</Settings>\r\n</root>\r\n");

    CMarkup again;
    ASSERT_TRUE(again.SetDoc(xml.GetDoc()));
    EXPECT_EQ(again.GetDoc(), xml.GetDoc());
}

TEST(Markup, CursorFindsIntoOutAndAddsAfterCurrent)
{
    CMarkup xml(L"<r><a x=\"1\"/><skip/><a x=\"2\" y=\"3\"><c>t</c></a></r>");
    EXPECT_FALSE(xml.IntoElem());  // no main position yet
    ASSERT_TRUE(xml.FindElem(L"r"));
    EXPECT_FALSE(xml.FindElem(L"r"));  // only one; position stays
    EXPECT_EQ(xml.GetTagName(), L"r");
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem(L"a"));
    EXPECT_EQ(xml.GetAttrib(L"x"), L"1");
    ASSERT_TRUE(xml.FindElem(L"a"));  // passes over <skip/>
    EXPECT_EQ(xml.GetAttrib(L"x"), L"2");
    // Attribute names come back by position in document order; an index past the last gives an
    // empty string rather than a failure.
    EXPECT_EQ(xml.GetAttribName(0), L"x");
    EXPECT_EQ(xml.GetAttribName(1), L"y");
    EXPECT_EQ(xml.GetAttribName(2), L"");
    EXPECT_EQ(xml.GetAttrib(L"X"), L"");  // names are case-sensitive
    EXPECT_FALSE(xml.SetData(L"no"));      // has child elements
    ASSERT_TRUE(xml.FindChildElem(L"c"));
    EXPECT_EQ(xml.GetChildData(), L"t");
    EXPECT_EQ(xml.GetChildTagName(), L"c");
    ASSERT_TRUE(xml.IntoElem());  // the child position becomes main
    EXPECT_EQ(xml.GetTagName(), L"c");
    EXPECT_EQ(xml.GetData(), L"t");
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_EQ(xml.GetTagName(), L"a");
    ASSERT_TRUE(xml.OutOfElem());
    EXPECT_EQ(xml.GetTagName(), L"r");

    // AddElem inserts after the current element, not at the end.
    xml.ResetPos();
    ASSERT_TRUE(xml.FindElem());
    ASSERT_TRUE(xml.IntoElem());
    ASSERT_TRUE(xml.FindElem(L"a"));
    // The current element is the first a, so mid lands between it and skip; mid then becomes
    // current, which is why the attribute calls act on it.
    ASSERT_TRUE(xml.AddElem(L"mid"));
    ASSERT_TRUE(xml.SetAttrib(L"x", L"first"));
    ASSERT_TRUE(xml.SetAttrib(L"x", L"second"));  // replaced in place
    // The child goes under mid while mid stays the main position, so the scan below still runs
    // among r's children.
    ASSERT_TRUE(xml.AddChildElem(L"k", L"v"));
    // Rewinds to before the first child of r, so the loop visits each sibling once, in order.
    xml.ResetMainPos();
    std::vector<std::wstring> tags;
    while (xml.FindElem())
        tags.push_back(xml.GetTagName());
    EXPECT_EQ(tags, (std::vector<std::wstring>{L"a", L"mid", L"skip", L"a"}));
    // Once mid has a child it gets an open and a close tag, and only the second x value remains.
    EXPECT_NE(xml.GetDoc().find(L"<mid x=\"second\">\r\n<k>v</k>\r\n</mid>"), std::wstring::npos);
}

TEST(Markup, DocumentWithSeveralTopLevelElements)
{
    CMarkup xml;
    // With no parent position AddElem makes top-level siblings; the writer does not insist on a
    // single root.
    ASSERT_TRUE(xml.AddElem(L"Item"));
    ASSERT_TRUE(xml.SetAttrib(L"ID", 1));
    ASSERT_TRUE(xml.AddElem(L"Item"));
    ASSERT_TRUE(xml.SetAttrib(L"ID", 2));
    EXPECT_EQ(xml.GetDoc(), L"<Item ID=\"1\"/>\r\n<Item ID=\"2\"/>\r\n");

    CMarkup read;
    ASSERT_TRUE(read.SetDoc(xml.GetDoc()));
    ASSERT_TRUE(read.FindElem(L"Item"));
    EXPECT_EQ(read.GetAttrib(L"ID"), L"1");
    ASSERT_TRUE(read.FindElem(L"Item"));
    EXPECT_EQ(read.GetAttrib(L"ID"), L"2");
    EXPECT_FALSE(read.FindElem());
}

TEST(Markup, BadInputIsRefused)
{
    struct Case
    {
        const wchar_t* text;
        bool wellFormed;
    };
    const Case cases[] = {
        {L"", false},
        {L"<a><b></a>", false},
        {L"<a x=\"1></a>", false},
        {L"just text", false},
        {L"\xFEFF<a/>", true},  // byte-order mark in front
    };
    for (const Case& c : cases)
    {
        // Starting from a loaded document shows that a refused SetDoc still replaces it: the tag
        // name checked below is never the old one.
        CMarkup xml(L"<old/>");
        EXPECT_EQ(xml.SetDoc(c.text), c.wellFormed) << ws2utf8(c.text);
        EXPECT_EQ(xml.IsWellFormed(), c.wellFormed);
        EXPECT_EQ(xml.FindElem(), c.wellFormed);
        EXPECT_NE(xml.GetTagName(), L"old");
    }

    CMarkup names;
    // Empty names, names with a space, a leading digit or '<' are refused, and SetAttrib fails
    // while no element is current.
    EXPECT_FALSE(names.AddElem(L""));
    EXPECT_FALSE(names.AddElem(L"a b"));
    EXPECT_FALSE(names.AddElem(L"1a"));
    EXPECT_FALSE(names.AddElem(L"a<"));
    EXPECT_FALSE(names.SetAttrib(L"x", L"no element"));
    ASSERT_TRUE(names.AddElem(L"_parentId"));
    EXPECT_FALSE(names.SetAttrib(L"x y", L"1"));
    EXPECT_FALSE(names.SetAttrib(L"", L"1"));
    EXPECT_EQ(names.GetDoc(), L"<_parentId/>\r\n");
}

TEST(Markup, DeclarationOnlyDocumentTakesElementsAfterIt)
{
    CMarkup xml;
    EXPECT_FALSE(xml.SetDoc(kDecl));  // no element yet
    EXPECT_FALSE(xml.IsWellFormed());
    // The element is appended after the kept declaration, which makes the document well-formed.
    ASSERT_TRUE(xml.AddElem(L"root"));
    EXPECT_TRUE(xml.IsWellFormed());
    EXPECT_EQ(xml.GetDoc(), kDecl + L"<root/>\r\n");
}

// Every value survives a write and a read, and the written document is
// well-formed for xmllint. Values without characters XML cannot carry also
// read the same in expat (a conforming parser that normalises line ends and
// attribute whitespace unless they are escaped).
TEST(Markup, ValuesRoundTripAndStayWellFormed)
{
    // The NUL value is built with an explicit length of 5 because a plain wide literal would stop
    // at the NUL; the two kEscapeLead values check that text beginning with the library's escape
    // lead character reads back as written.
    const std::vector<std::wstring> values = {
        L"plain",
        L"a\r\nb",
        L"\r",
        L"\n",
        L"tab\there",
        L"\t",
        L" ",
        L"  lead and trail  ",
        L"\"double\" 'single'",
        L"a & b < c > d",
        L"x]]>y",
        L"&amp; stays text",
        std::wstring(L"emoji \U0001F600 and \u00E9"),
        std::wstring(L"ctl\x01\x02\x1F\x7F end"),
        std::wstring(L"nul\0x", 5),
        std::wstring(L"\xFFFE\xFFFF"),
        std::wstring(1, CMarkup::kEscapeLead) + L"lead",
        std::wstring(1, CMarkup::kEscapeLead) + std::wstring(1, wchar_t(CMarkup::kEscapeBase + 1)),
        L"",
    };
    CMarkup xml;
    ASSERT_TRUE(xml.AddElem(L"root"));
    ASSERT_TRUE(xml.IntoElem());
    for (const std::wstring& v : values)
    {
        // Each value goes into attribute a and into the data of its own v element; each AddElem
        // follows the previous v, so elements keep the order of values.
        ASSERT_TRUE(xml.AddElem(L"v"));
        ASSERT_TRUE(xml.SetAttrib(L"a", v));
        ASSERT_TRUE(xml.SetData(v));
    }
    CTempDir dir("markup_test");
    const std::string file = dir.File("values.xml");
    // Saved as UTF-8 because xmllint and the expat script read the file, not the in-memory text.
    WriteText(file, ws2utf8(xml.GetDoc()));
    EXPECT_EQ(XmllintFile(file), 0) << ReadText(file);

    CMarkup read;
    ASSERT_TRUE(read.SetDoc(utf82ws(ReadText(file))));
    ASSERT_TRUE(read.FindElem(L"root"));
    ASSERT_TRUE(read.IntoElem());
    for (const std::wstring& v : values)
    {
        ASSERT_TRUE(read.FindElem(L"v"));
        EXPECT_EQ(read.GetAttrib(L"a"), v) << ws2utf8(v);
        EXPECT_EQ(read.GetData(), v) << ws2utf8(v);
    }

    const boost::json::array rows = ExpatRows(file);
    // The script gives one row per v element in document order, so row i belongs to values[i].
    ASSERT_EQ(rows.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i)
    {
        // A value is compared with expat only when every character is tab, LF, CR, or at least
        // 0x20 and below 0xFFFE; the control, NUL and U+FFFE/U+FFFF values fail this and are
        // covered only by the reads above.
        bool carried = true;
        for (wchar_t c : values[i])
            carried = carried && !((c < 0x20 && c != 9 && c != 10 && c != 13) || c >= 0xFFFE);
        if (!carried)
            continue;
        const boost::json::object& row = rows[i].as_object();
        // attrs holds [name, value] pairs, and [0][1] is the value of a, the only attribute.
        EXPECT_EQ(std::string(row.at("attrs").as_array()[0].as_array()[1].as_string()), ws2utf8(values[i]));
        EXPECT_EQ(std::string(row.at("text").as_string()), ws2utf8(values[i]));
    }
}

// Documents of other writers: raw CR LF and tabs inside attribute values
// read back exactly, and so do character references.
TEST(Markup, ReadsRawWhitespaceInAttributesAsWritten)
{
    // v holds a raw CR LF and tab, w only character references, and q is single-quoted with &apos;
    // and bare double quotes inside.
    CMarkup xml(L"<a v=\"x\r\ny\tz\" w=\"&#13;&#10;&#9;&quot;\" q='it&apos;s \"q\"'>line1\r\nline2</a>");
    ASSERT_TRUE(xml.FindElem(L"a"));
    EXPECT_EQ(xml.GetAttrib(L"v"), L"x\r\ny\tz");
    EXPECT_EQ(xml.GetAttrib(L"w"), L"\r\n\t\"");
    EXPECT_EQ(xml.GetAttrib(L"q"), L"it's \"q\"");
    EXPECT_EQ(xml.GetData(), L"line1\r\nline2");
}

TEST(Markup, CDataAndCommentsSurviveAndStayWellFormed)
{
    CMarkup xml(L"<r><!-- note --><c><![CDATA[a<b]]></c></r>");
    ASSERT_TRUE(xml.FindElem(L"r"));
    ASSERT_TRUE(xml.FindChildElem(L"c"));
    // The CDATA content comes back without its markers and with '<' unescaped.
    EXPECT_EQ(xml.GetChildData(), L"a<b");
    CTempDir dir("markup_test");
    WriteText(dir.File("c.xml"), ws2utf8(xml.GetDoc()));
    EXPECT_EQ(XmllintFile(dir.File("c.xml")), 0);
    EXPECT_NE(xml.GetDoc().find(L"<!-- note -->"), std::wstring::npos);
}

TEST(Markup, TextFilesWithAndWithoutByteOrderMark)
{
    CTempDir dir("markup_test");
    const std::wstring text = L"line \u00E9\r\n\U0001F600\n";
    int flags = 0;
    // Flags of 0 write plain UTF-8 with no preamble, so the file equals ws2utf8 of the text.
    ASSERT_TRUE(CMarkup::WriteTextFile(dir.File("plain.txt"), text, nullptr, &flags));
    EXPECT_EQ(ReadText(dir.File("plain.txt")), ws2utf8(text));
    flags = CMarkup::MDF_UTF8PREAMBLE;
    ASSERT_TRUE(CMarkup::WriteTextFile(dir.File("bom.txt"), text, nullptr, &flags));
    // MDF_UTF8PREAMBLE puts the three UTF-8 byte-order-mark bytes in front of the same encoded
    // text.
    EXPECT_EQ(ReadText(dir.File("bom.txt")), "\xEF\xBB\xBF" + ws2utf8(text));
    ASSERT_TRUE(CMarkup::WriteTextFile(dir.File("noflags.txt"), text));

    std::wstring read;
    // Starting at -1 shows that ReadTextFile writes the detected flags, 0 for a file without a
    // mark.
    int found = -1;
    ASSERT_TRUE(CMarkup::ReadTextFile(dir.File("plain.txt"), read, nullptr, &found));
    EXPECT_EQ(read, text);
    EXPECT_EQ(found, 0);
    ASSERT_TRUE(CMarkup::ReadTextFile(dir.File("bom.txt"), read, nullptr, &found));
    EXPECT_EQ(read, text);
    EXPECT_EQ(found, CMarkup::MDF_UTF8PREAMBLE);

    // UTF-16 LE and BE with their marks.
    const std::u16string units = to_utf16(text);
    // Each UTF-16 unit becomes two bytes: low byte first after FF FE for little-endian, high byte
    // first after FE FF for big-endian; the emoji takes two units, a surrogate pair.
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (char16_t u : units)
    {
        le += static_cast<char>(u & 0xFF);
        le += static_cast<char>(u >> 8);
        be += static_cast<char>(u >> 8);
        be += static_cast<char>(u & 0xFF);
    }
    WriteText(dir.File("le.txt"), le);
    WriteText(dir.File("be.txt"), be);
    ASSERT_TRUE(CMarkup::ReadTextFile(dir.File("le.txt"), read, nullptr, &found));
    EXPECT_EQ(read, text);
    EXPECT_EQ(found, CMarkup::MDF_UTF16LEFILE);
    ASSERT_TRUE(CMarkup::ReadTextFile(dir.File("be.txt"), read, nullptr, &found));
    EXPECT_EQ(read, text);
    EXPECT_EQ(found, CMarkup::MDF_UTF16BEFILE);

    // A failed read leaves the target string as it was and fills the reason.
    std::wstring kept = L"kept";
    std::wstring why;
    EXPECT_FALSE(CMarkup::ReadTextFile(dir.File("missing.txt"), kept, &why));
    EXPECT_EQ(kept, L"kept");
    EXPECT_FALSE(why.empty());
    // The write fails when the folder does not exist rather than creating it.
    EXPECT_FALSE(CMarkup::WriteTextFile(dir.File("no/such/folder.txt"), text));
}

TEST(Markup, CopiesAreIndependent)
{
    CMarkup a(L"<r><x/></r>");
    // b is copied from a and then changed; a's unchanged text shows the two do not share a
    // document.
    CMarkup b(a);
    ASSERT_TRUE(b.FindElem(L"r"));
    ASSERT_TRUE(b.AddChildElem(L"y"));
    EXPECT_EQ(a.GetDoc(), L"<r>\r\n<x/>\r\n</r>\r\n");
    EXPECT_EQ(b.GetDoc(), L"<r>\r\n<x/>\r\n<y/>\r\n</r>\r\n");
    a = b;
    EXPECT_EQ(a.GetDoc(), b.GetDoc());
}
