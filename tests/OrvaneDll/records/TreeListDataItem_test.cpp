// Records: the worked class record in every form, the change protocol,
// getters, comparison, copy, export rules, imports and display rows.
// Text conversions here are locale-independent: TEST_BOTH_LOCALES.
#include "OrvaneDll/records/TreeListDataItem.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListData.h"
#include "tests/support/TestSupport.h"

namespace
{
// The class table: all persisted, numbers but Name and remark.
const t_TreeListItemMeta kClassMeta[] = {
    {3, 1, L"Name", L"", 0},     {4, 1, L"Sort", L"0", 1},   {5, 1, L"_parentId", L"0", 1},
    {6, 1, L"Disable", L"0", 1}, {7, 1, L"remark", L"", 0}, {8, 1, L"LastModify", L"0", 1},
};
// Passed next to kClassMeta as its length everywhere, so it must equal the six rows above; a row
// added without raising it is never passed to the record.
const int kClassCount = 6;

// Columns of every kind.
const t_TreeListItemMeta kKindMeta[] = {
    {3, 1, L"Name", L"", 0},
    {4, 2, L"Online", L"0", 1},
    {5, 3, L"Extra", L"", 0},
    {6, 1, L"Mode", L"auto", 0},
    {-1, 1, L"Ghost", L"", 0},  // no column: its name reads as unknown
};
// Counts all five rows, including the id -1 row, so every lookup in these tests also sees the
// hidden entry.
const int kKindCount = 5;

// A table that defines id 1 itself, as the main settings do.
const t_TreeListItemMeta kSettingsMeta[] = {
    {1, 1, L"AdminPort", L"3265", 1},
    {2, 1, L"Title", L"x", 0},
};

// Builds the worked class record: ID 3, Name "Lab" and Sort 2. Every other column keeps its table
// default, which the exports below show as "0" for the numeric columns and as empty text for
// remark.
TreeListItemPtr LabRecord()
{
    auto record = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
    // Id 1 has no row in kClassMeta; the record supplies the ID column itself, as GetIDMeta
    // returning m_IDMeta in ColumnLookups shows.
    record->SetItemDataVal(1, 3);
    record->SetItemData(3, L"Lab");
    record->SetItemDataVal(4, 2);
    return record;
}

// One observed callback: after is false for the before-change call, which carries old and new
// text, and true for the after-change call, whose texts stay empty. The defaulted == lets whole
// logs be compared in one expectation.
struct Change
{
    // The record ID handed to the callback; for an ID change the before call gets the old ID and
    // the after call gets the new one.
    int32_t record;
    uint32_t column;
    std::wstring oldText, newText;
    bool after;
    bool operator==(const Change&) const = default;
};

// Records every callback; refuses changes of column `refuse`.
struct Recorder
{
    std::vector<Change> changes;
    uint32_t refuse = 0;
    // Both lambdas capture this, so the Recorder must outlive any change made to the record.
    // Attaching it to a second record appends to the same log.
    void Attach(CTreeListDataItem& record)
    {
        record.SetCallback(
            [this](int32_t id, uint32_t column, const std::wstring& o, const std::wstring& n) {
                changes.push_back({id, column, o, n, false});
                // A false return refuses the change. With refuse at 0 nothing is refused, because
                // every column id used here is 1 or above.
                return column != refuse;
            },
            [this](int32_t id, uint32_t column) { changes.push_back({id, column, L"", L"", true}); });
    }
};
}  // namespace

TEST(TreeListDataItem, WorkedExampleInEveryForm)
{
    TreeListItemPtr lab = LabRecord();

    CMarkup attrs;
    // Mode 1 writes one attribute per column, with ID first and then the table order; an empty
    // remark is still written as remark="".
    ASSERT_TRUE(lab->Export(attrs, 1, -1));
    EXPECT_EQ(attrs.GetDoc(), L"<UserClassSub ID=\"3\" Name=\"Lab\" Sort=\"2\" _parentId=\"0\" Disable=\"0\" "
                              L"remark=\"\" LastModify=\"0\"/>\r\n");

    CMarkup skipped;
    // The trailing true drops every column that holds its table default. Here _parentId, Disable
    // and LastModify hold "0" and remark is empty, so only ID, Name and Sort remain.
    ASSERT_TRUE(lab->Export(skipped, 1, -1, TreeListXmlExtra(), nullptr, 0, true));
    EXPECT_EQ(skipped.GetDoc(), L"<UserClassSub ID=\"3\" Name=\"Lab\" Sort=\"2\"/>\r\n");

    CMarkup children;
    // Mode 0 writes each column as a child element; the empty remark becomes the self-closing
    // <remark/>.
    ASSERT_TRUE(lab->Export(children, 0, -1));
    EXPECT_EQ(children.GetDoc(), L"<UserClassSub>\r\n<ID>3</ID>\r\n<Name>Lab</Name>\r\n<Sort>2</Sort>\r\n"
                                 L"<_parentId>0</_parentId>\r\n<Disable>0</Disable>\r\n<remark/>\r\n"
                                 L"<LastModify>0</LastModify>\r\n</UserClassSub>\r\n");

    boost::json::object boostForm;
    // In the boost.json form, columns whose last meta field is 1 become JSON numbers and the
    // others become strings, so Sort is 2 and Name is "Lab".
    ASSERT_TRUE(lab->Export(boostForm, -1));
    const std::string boostText = boost::json::serialize(boostForm);
    EXPECT_EQ(boostText, R"({"ID":3,"Name":"Lab","Sort":2,"_parentId":0,"Disable":0,"remark":"","LastModify":0})");

    rapidjson::Document rapidForm;
    rapidForm.SetObject();
    // The rapidjson form writes every value as a string whatever the column's numeric flag, as
    // "ID":"3" shows.
    ASSERT_TRUE(lab->Export(rapidForm, rapidForm.GetAllocator(), -1));
    const std::string rapidText = CompactJson(rapidForm);
    EXPECT_EQ(rapidText,
              R"({"ID":"3","Name":"Lab","Sort":"2","_parentId":"0","Disable":"0","remark":"","LastModify":"0"})");

    // A real JSON reader sees the same member order and kinds.
    EXPECT_EQ(Jq(boostText, "keys_unsorted | join(\",\")"), "ID,Name,Sort,_parentId,Disable,remark,LastModify");
    EXPECT_EQ(Jq(boostText, "[.[] | type] | join(\",\")"), "number,string,number,number,number,string,number");
    EXPECT_EQ(Jq(rapidText, "keys_unsorted | join(\",\")"), "ID,Name,Sort,_parentId,Disable,remark,LastModify");
    // unique collapses the list of member types, so a single "string" means every member is a
    // string.
    EXPECT_EQ(Jq(rapidText, "[.[] | type] | unique | join(\",\")"), "string");

    // Every form reads back into a fresh record as the same values.
    auto fromAttrs = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
    // Import reads the element at the current position, so FindElem must select it first.
    CMarkup readAttrs(attrs.GetDoc());
    ASSERT_TRUE(readAttrs.FindElem());
    ASSERT_TRUE(fromAttrs->Import(readAttrs, 1));
    auto fromChildren = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
    CMarkup readChildren(children.GetDoc());
    ASSERT_TRUE(readChildren.FindElem());
    ASSERT_TRUE(fromChildren->Import(readChildren, 0));
    auto fromBoost = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
    ASSERT_TRUE(fromBoost->Import(boost::json::parse(boostText).as_object()));
    auto fromRapid = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
    rapidjson::Document parsed;
    parsed.Parse(rapidText.c_str());
    ASSERT_TRUE(fromRapid->Import(parsed));
    // GetValues holds ID plus the six columns, so each comparison checks all seven values after
    // the round trip.
    for (const auto& copy : {fromAttrs, fromChildren, fromBoost, fromRapid})
        EXPECT_EQ(copy->GetValues(), lab->GetValues());
}

TEST(TreeListDataItem, NastyValuesStayWellFormedAndReadBackEqual)
{
    // Each value stresses escaping: quotes, an ampersand and apostrophes, CR LF and a tab, a CDATA
    // end and comment markers, a character outside the BMP with control codes 0x01 and 0x1B, and a
    // single space.
    const std::vector<std::wstring> values = {
        L"C:\\path with \"quotes\" & 'apostrophes'", L"line1\r\nline2\ttab", L"]]> <!-- -->",
        std::wstring(L"\U0001F600 \x01\x1B end"), L" ",
    };
    for (const std::wstring& value : values)
    {
        // Both XML modes are run: 1 for attributes, 0 for child elements.
        for (int mode : {0, 1})
        {
            TreeListItemPtr lab = LabRecord();
            ASSERT_TRUE(lab->SetItemData(7, value));
            CMarkup xml;
            ASSERT_TRUE(lab->Export(xml, mode, -1));
            // The UTF-8 form of the document must make Xmllint return 0; the document is printed
            // on failure.
            EXPECT_EQ(Xmllint(ws2utf8(xml.GetDoc())), 0) << ws2utf8(xml.GetDoc());
            auto back = boost::make_shared<CTreeListDataItem>(kClassMeta, kClassCount, L"UserClassSub");
            CMarkup read(xml.GetDoc());
            ASSERT_TRUE(read.FindElem());
            ASSERT_TRUE(back->Import(read, mode));
            // The value must come back exactly, whitespace-only text and line breaks included.
            EXPECT_EQ(back->GetItemData(7), value) << "mode " << mode;
        }
    }
}

TEST(TreeListDataItem, InitAndClearWithoutCallbacks)
{
    CTreeListDataItem fresh(kClassMeta, kClassCount, L"UserClassSub");
    // A fresh record holds seven values: the ID plus one for each of the six table rows, all
    // filled from the defaults.
    EXPECT_EQ(fresh.GetValues().size(), 7u);
    EXPECT_EQ(fresh.GetItemData(1), L"0");
    EXPECT_EQ(fresh.GetItemData(4), L"0");
    EXPECT_TRUE(fresh.CheckIDData(3));

    // The trailing true builds a record that holds no values. Getters then fall back to the table
    // default, and an id with no row reads as empty text.
    CTreeListDataItem bare(kClassMeta, kClassCount, L"UserClassSub", true);
    EXPECT_TRUE(bare.GetValues().empty());
    EXPECT_EQ(bare.GetItemData(4), L"0");  // default without a held value
    EXPECT_EQ(bare.GetItemData(99), L"");

    Recorder recorder;
    recorder.Attach(fresh);
    fresh.SetItemData(3, L"Lab");
    fresh.SetItemDataVal(1, 9);
    // The log is emptied here so that only calls made by clear() could appear in it.
    recorder.changes.clear();
    // clear() restores the construction values without firing either callback.
    fresh.clear();
    EXPECT_TRUE(recorder.changes.empty());
    // The comparison record has the tag "x", and its values still match, so the tag is not part of
    // GetValues.
    EXPECT_EQ(fresh.GetValues(), CTreeListDataItem(kClassMeta, kClassCount, L"x").GetValues());

    // A table defining id 1 keeps its own default for it.
    CTreeListDataItem settings(kSettingsMeta, 2, L"Settings");
    // The table's own row for id 1 takes priority over the built-in ID column, so its default
    // "3265" is used instead of "0".
    EXPECT_EQ(settings.GetItemData(1), L"3265");
    EXPECT_EQ(settings.GetNameID(L"adminport"), 1);
    // "ID" still resolves to 1 here, through the table row and ignoring case.
    EXPECT_EQ(settings.GetNameID(L"ID"), 1);
    settings.SetItemData(1, L"1");
    settings.clear();
    // clear() goes back to the table's default "3265", not to the built-in "0".
    EXPECT_EQ(settings.GetItemData(1), L"3265");
}

TEST(TreeListDataItem, ChangeProtocol)
{
    TreeListItemPtr lab = LabRecord();
    Recorder recorder;
    recorder.Attach(*lab);

    // Same text: nothing happens.
    EXPECT_TRUE(lab->SetItemData(3, L"Lab"));
    EXPECT_TRUE(recorder.changes.empty());

    // A change of letter case is a change.
    EXPECT_TRUE(lab->SetItemData(3, L"LAB"));
    EXPECT_EQ(lab->GetItemData(3), L"LAB");
    EXPECT_EQ(recorder.changes, (std::vector<Change>{{3, 3, L"Lab", L"LAB", false}, {3, 3, L"", L"", true}}));
    recorder.changes.clear();

    // The ID column: before sees the old ID, after the new one.
    EXPECT_TRUE(lab->SetItemDataVal(1, 12));
    EXPECT_EQ(recorder.changes, (std::vector<Change>{{3, 1, L"3", L"12", false}, {12, 1, L"", L"", true}}));
    recorder.changes.clear();

    // Refused: old value kept, no after-change.
    recorder.refuse = 4;
    // The before call refuses column 4, so the set returns false, the value stays "2", and only
    // that before entry is logged.
    EXPECT_FALSE(lab->SetItemDataVal(4, 7));
    EXPECT_EQ(lab->GetItemData(4), L"2");
    EXPECT_EQ(recorder.changes.size(), 1u);
    recorder.changes.clear();

    // Unknown column: refused before any callback.
    EXPECT_FALSE(lab->SetItemData(99, L"x"));
    EXPECT_TRUE(recorder.changes.empty());

    // A column not held yet: the old text is empty.
    CTreeListDataItem bare(kClassMeta, kClassCount, L"UserClassSub", true);
    // refuse goes back to 0 so that the bare record's changes go through; its entries are added to
    // the log emptied at 221.
    recorder.refuse = 0;
    recorder.Attach(bare);
    EXPECT_TRUE(bare.SetItemData(7, L"note"));
    // On the bare record the before call sees record ID 0 and an empty old text, not the default,
    // because nothing is held yet.
    EXPECT_EQ(recorder.changes.front(), (Change{0, 7, L"", L"note", false}));
    EXPECT_TRUE(bare.SetItemDataS(8, "17"));
    EXPECT_EQ(bare.GetItemDataVal(8), 17);
    // 18446744073709551615 is 2^64-1. Both the stored text and GetItemDataValU return it in full,
    // so the unsigned path keeps the top bit.
    EXPECT_TRUE(bare.SetItemDataValU(8, 18446744073709551615ull));
    EXPECT_EQ(bare.GetItemData(8), L"18446744073709551615");
    EXPECT_EQ(bare.GetItemDataValU(8), 18446744073709551615ull);
}

TEST(TreeListDataItem, ColumnLookups)
{
    // "id" resolves to 1 although kClassMeta has no row for it; the lookup ignores case.
    EXPECT_EQ(CTreeListDataItem::GetNameID(L"id", kClassMeta, kClassCount), 1);
    EXPECT_EQ(CTreeListDataItem::GetNameID(L"NAME", kClassMeta, kClassCount), 3);
    EXPECT_EQ(CTreeListDataItem::GetNameID(L"nope", kClassMeta, kClassCount), -1);
    // The name of an id -1 row is never found.
    EXPECT_EQ(CTreeListDataItem::GetNameID(L"ghost", kKindMeta, kKindCount), -1);  // id -1 entry
    // The meta for id 1 is the class-wide m_IDMeta when the table does not define that id.
    EXPECT_EQ(CTreeListDataItem::GetIDMeta(1, kClassMeta, kClassCount), &CTreeListDataItem::m_IDMeta);
    EXPECT_EQ(CTreeListDataItem::GetIDMeta(2, kClassMeta, kClassCount), nullptr);
    EXPECT_EQ(CTreeListDataItem::GetIDNameUtf8(5, kClassMeta, kClassCount), "_parentId");
    // An id with no row gives an empty name.
    EXPECT_EQ(CTreeListDataItem::GetIDNameUtf8(50, kClassMeta, kClassCount), "");
    CTreeListDataItem record(kKindMeta, kKindCount, L"Item");
    EXPECT_EQ(record.GetIDName(4), L"Online");
    EXPECT_EQ(record.GetIDType(4), 2);
    // The built-in ID column reports type 0, unlike the type-1 rows of the table.
    EXPECT_EQ(record.GetIDType(1), 0);
    EXPECT_EQ(record.GetIDType(42), -1);
    EXPECT_EQ(record.GetIDDefault(42), nullptr);
    EXPECT_EQ(std::wstring(record.GetIDDefault(6)), L"auto");
    // CheckIDMetaData is true for the built-in id 1 and false for 2, which has no row in
    // kKindMeta.
    EXPECT_TRUE(record.CheckIDMetaData(1));
    EXPECT_FALSE(record.CheckIDMetaData(2));
}

// The name table gives what the linear look-up gives, for every column
// table shape: first of a name wins, an id -1 entry hides the name, a
// nameless column matches only the empty text, "ID" falls back to 1.
TEST(TreeListDataItem, NameTableMatchesTheLinearLookup)
{
    // The rows cover four cases: Name and NAME differ only in case and the first wins (3); an id
    // -1 row named Hidden comes before a real "hidden"; one row has no name; and "Id" takes over
    // the fallback to 1.
    const t_TreeListItemMeta dup[] = {
        {3, 1, L"Name", L"", 0}, {4, 1, L"NAME", L"", 0}, {-1, 1, L"Hidden", L"", 0},
        {5, 1, L"hidden", L"", 0}, {6, 1, nullptr, L"", 0}, {7, 1, L"Id", L"", 0},
    };
    struct Table
    {
        const t_TreeListItemMeta* columns;
        int count;
    } tables[] = {{kClassMeta, kClassCount}, {kKindMeta, kKindCount}, {dup, 6}, {nullptr, 0}};
    const std::wstring names[] = {L"Name", L"name", L"NAME", L"Sort", L"sorT", L"ghost", L"Ghost", L"hidden",
                                  L"HIDDEN", L"", L"ID", L"id", L"Id", L"nope", L"Nam", L"Names", L"_parentid"};
    for (const auto& table : tables)
    {
        // The index is built from the same rows, and for each name its Find must give exactly what
        // the linear GetNameID gives.
        CTreeListNameTable index(table.columns, table.count);
        for (const auto& name : names)
            EXPECT_EQ(index.Find(name), CTreeListDataItem::GetNameID(name, table.columns, table.count))
                << ws2utf8(name) << " in a table of " << table.count;
    }

    // Records use it once given; a table for other columns is ignored.
    CTreeListDataItem record(dup, 6, L"Sub");
    // The index was built for other rows, so the record ignores it and searches dup linearly;
    // "hidden" gives -1 because the earlier id -1 row hides it.
    record.SetNameTable(std::make_shared<CTreeListNameTable>(kClassMeta, kClassCount));
    EXPECT_EQ(record.GetNameID(L"hidden"), -1);
    record.SetNameTable(std::make_shared<CTreeListNameTable>(dup, 6));
    EXPECT_EQ(record.GetNameID(L"name"), 3);
    // dup has its own "Id" row, so the lookup returns 7 rather than the fallback 1.
    EXPECT_EQ(record.GetNameID(L"id"), 7);

    // An attribute named exactly like an earlier one reads as that one.
    CMarkup xml(L"<Sub Name=\"first\" NAME=\"upper\" Name=\"again\"/>");
    ASSERT_TRUE(xml.FindElem());
    EXPECT_TRUE(record.Import(xml, TREELIST_XML_ATTRIBUTES));
    EXPECT_EQ(record.GetItemData(3), L"first");
}

// The name table's hash folds exactly what its equality folds, in any
// locale: only ASCII letters.
TEST(TreeListDataItem, NameTableHashFoldsAsItsEqualityDoes)
{
    const char* before = std::setlocale(LC_CTYPE, nullptr);
    const std::string saved = before ? before : "C";
    // This switches to a UTF-8 locale, where non-ASCII letters have case mappings; the test stops
    // here if the locale is missing, so nothing has been changed.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    CTreeListNameTable::FoldedHash hash;
    CTreeListNameTable::FoldedEqual equal;
    // The ASCII pairs must fold together. The É/é and İ/i pairs differ only by non-ASCII case,
    // which the equality keeps apart.
    const std::pair<std::wstring, std::wstring> pairs[] = {
        {L"Name", L"NAME"}, {L"_parentId", L"_PARENTID"}, {L"\u00c9t\u00e9", L"\u00e9t\u00e9"}, {L"\u0130D", L"iD"},
    };
    for (const auto& [a, b] : pairs)
        EXPECT_EQ(equal(a, b), hash(a) == hash(b)) << ws2utf8(a) << " / " << ws2utf8(b);
    std::setlocale(LC_CTYPE, saved.c_str());
}

TEST(TreeListDataItem, NumericAndBufferGetters)
{
    struct Case
    {
        const wchar_t* text;
        int64_t val;
        uint32_t dword;
        uint32_t ip;
    };
    const Case cases[] = {
        {L"31", 31, 31, 31},
        {L"0x1F", 0, 31, 0},
        {L"0X10", 0, 16, 0},
        {L"0x", 0, 0, 0},
        {L"12abc", 12, 12, 12},
        {L"abc", 0, 0, 0},
        {L"-5", -5, 0xFFFFFFFBu, 0xFFFFFFFBu},
        {L"10.0.0.1", 10, 10, (10u << 24) + 1},
        {L"192.168.1.20", 192, 192, 0xC0A80114u},
        {L"4294967297", 4294967297, 1, 1},
    };
    CTreeListDataItem record(kClassMeta, kClassCount, L"x");
    for (const Case& c : cases)
    {
        // Column 3 is a text column, so every case's text is stored unchanged.
        ASSERT_TRUE(record.SetItemData(3, c.text));
        EXPECT_EQ(record.GetItemDataVal(3), c.val) << ws2utf8(c.text);
        EXPECT_EQ(record.GetItemDataValDWORD(3), c.dword) << ws2utf8(c.text);
        EXPECT_EQ(record.GetItemDataIP(3), c.ip) << ws2utf8(c.text);
    }

    record.SetItemData(3, L"abcd");
    wchar_t buffer[8];
    // The size counts the terminator: 5 fits "abcd" plus the terminator; 4 returns false yet
    // writes the truncated "abc".
    EXPECT_TRUE(record.GetItemData(3, buffer, 5));
    EXPECT_EQ(std::wstring(buffer), L"abcd");
    EXPECT_FALSE(record.GetItemData(3, buffer, 4));
    EXPECT_EQ(std::wstring(buffer), L"abc");
    buffer[0] = L'z';
    // A size of 0 returns false and leaves the buffer untouched.
    EXPECT_FALSE(record.GetItemData(3, buffer, 0));
    EXPECT_EQ(buffer[0], L'z');
    record.SetItemData(3, L"\u00E9t\u00E9");
    // é is the two UTF-8 bytes C3 A9, so "été" becomes five bytes.
    EXPECT_EQ(record.GetItemDataUtf8(3), "\xC3\xA9t\xC3\xA9");
}

TEST(TreeListDataItem, CompareOtherIn64Bits)
{
    struct Case
    {
        const wchar_t* mine;
        const wchar_t* theirs;
        int result;
    };
    // Text that reads as digits is compared as 64-bit numbers, and other text is compared ignoring
    // case. A difference such as 3000000000 - 0 would turn negative in 32 bits but must still give
    // 1; "x10" vs "9" is compared as text and is greater.
    const Case cases[] = {
        {L"10", L"9", 1},
        {L"9", L"10", -1},
        {L"7", L"7", 0},
        {L"Ab", L"aB", 0},
        {L"abc", L"abd", -1},
        {L"", L"0", 0},                         // empty counts as digits
        {L"5000000000", L"1", 1},               // differ by more than 2^31
        {L"1", L"5000000000", -1},
        {L"3000000000", L"0", 1},               // a 32-bit difference would be negative
        {L"9223372036854775807", L"0", 1},
        {L"x10", L"9", 1},                      // text comparison
    };
    CTreeListDataItem a(kClassMeta, kClassCount, L"x"), b(kClassMeta, kClassCount, L"x");
    for (const Case& c : cases)
    {
        a.SetItemData(3, c.mine);
        b.SetItemData(3, c.theirs);
        EXPECT_EQ(a.CompareOther(b, 3, false), c.result) << ws2utf8(c.mine) << " vs " << ws2utf8(c.theirs);
    }
    CTreeListDataItem other(kKindMeta, kKindCount, L"x");
    // A record built from another column table compares as 0, and CompareOtherVal reports false.
    EXPECT_EQ(a.CompareOther(other, 3, false), 0);
    EXPECT_FALSE(a.CompareOtherVal(other, 3));

    // Age: a time further back is older, i.e. larger.
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    a.SetItemDataVal(8, now - 100);
    b.SetItemDataVal(8, now - 10);
    // With the age flag set, the time 100 seconds back counts as larger than the one 10 seconds
    // back, so the order is the reverse of the plain numeric result at 397.
    EXPECT_EQ(a.CompareOther(b, 8, true), 1);
    EXPECT_EQ(a.CompareOther(b, 8, false), -1);
    EXPECT_TRUE(a.CompareOtherVal(b, 8));
}

TEST(TreeListDataItem, CopyFromByKind)
{
    CTreeListDataItem source(kKindMeta, kKindCount, L"Item");
    source.SetItemDataVal(1, 5);
    source.SetItemData(3, L"name");
    source.SetItemData(4, L"1");
    source.SetItemData(5, L"extra");

    CTreeListDataItem status(kKindMeta, kKindCount, L"Item");
    Recorder recorder;
    recorder.Attach(status);
    // Kind 2 is the second meta field, so only Online matches, and the ID key is copied as well.
    // Each of the two copied columns fires a before and an after call, giving four log entries.
    ASSERT_TRUE(status.CopyFrom(source, 2, false));
    EXPECT_EQ(status.GetItemData(1), L"5");  // key column copied too
    EXPECT_EQ(status.GetItemData(4), L"1");
    EXPECT_EQ(status.GetItemData(3), L"");
    EXPECT_EQ(recorder.changes.size(), 4u);  // before and after for ID and Online

    CTreeListDataItem all(kKindMeta, kKindCount, L"Item");
    ASSERT_TRUE(all.CopyFrom(source, -1, false));
    EXPECT_EQ(all.GetValues(), source.GetValues());

    // onlyHeld: columns the source lacks keep their values.
    CTreeListDataItem sparse(kKindMeta, kKindCount, L"Item", true);
    sparse.SetItemData(3, L"only");
    CTreeListDataItem target(kKindMeta, kKindCount, L"Item");
    target.SetItemData(6, L"manual");
    ASSERT_TRUE(target.CopyFrom(sparse, -1, true));
    EXPECT_EQ(target.GetItemData(3), L"only");
    EXPECT_EQ(target.GetItemData(6), L"manual");

    CTreeListDataItem foreign(kClassMeta, kClassCount, L"x");
    // A record from another column table is refused, and so is an empty pointer.
    EXPECT_FALSE(target.CopyFrom(foreign, -1, false));
    EXPECT_FALSE(target.CopyFrom(TreeListItemPtr(), -1, false));
}

TEST(TreeListDataItem, ExportColumnSelection)
{
    CTreeListDataItem record(kKindMeta, kKindCount, L"Item");
    record.SetItemDataVal(1, 4);
    record.SetItemData(3, L"n");
    record.SetItemData(6, L"AUTO");  // differs from its default in case only

    struct Case
    {
        int kind;
        const uint32_t* ids;
        int idCount;
        bool skip;
        const wchar_t* doc;
    };
    const uint32_t nameOnly[] = {3};
    const uint32_t idAndOnline[] = {1, 4};
    // A null list with count 0 exports every column, while count -1 exports none and gives a bare
    // element. A list exports exactly its ids, and the ID only when listed. A kind filter still
    // includes the ID. Skip drops Online "0" and Extra "" but keeps Mode "AUTO", which differs
    // from "auto" only in case.
    const Case cases[] = {
        {-1, nullptr, 0, false, L"<Item ID=\"4\" Name=\"n\" Online=\"0\" Extra=\"\" Mode=\"AUTO\"/>\r\n"},
        {-1, nullptr, -1, false, L"<Item/>\r\n"},
        {-1, nameOnly, 1, false, L"<Item Name=\"n\"/>\r\n"},
        {-1, idAndOnline, 2, false, L"<Item ID=\"4\" Online=\"0\"/>\r\n"},
        {1, nullptr, 0, false, L"<Item ID=\"4\" Name=\"n\" Mode=\"AUTO\"/>\r\n"},
        {2, nullptr, 0, false, L"<Item ID=\"4\" Online=\"0\"/>\r\n"},
        {3, nullptr, 0, false, L"<Item ID=\"4\" Extra=\"\"/>\r\n"},
        {-1, nullptr, 0, true, L"<Item ID=\"4\" Name=\"n\" Mode=\"AUTO\"/>\r\n"},
    };
    for (const Case& c : cases)
    {
        CMarkup xml;
        ASSERT_TRUE(record.Export(xml, 1, c.kind, TreeListXmlExtra(), c.ids, c.idCount, c.skip));
        EXPECT_EQ(xml.GetDoc(), c.doc) << "kind " << c.kind << " count " << c.idCount;
    }

    CMarkup other;
    // Mode 7 is not an export mode, yet Export still returns true and writes a bare element.
    ASSERT_TRUE(record.Export(other, 7, -1));  // unknown mode: bare element
    EXPECT_EQ(other.GetDoc(), L"<Item/>\r\n");

    // The extra callable writes inside the child-element form.
    CMarkup extra;
    // In mode 0 with kind 2, the callable's Section is added inside the element, after ID and
    // Online.
    ASSERT_TRUE(record.Export(extra, 0, 2, [](CMarkup& m) { return m.AddElem(L"Section"); }));
    EXPECT_EQ(extra.GetDoc(), L"<Item>\r\n<ID>4</ID>\r\n<Online>0</Online>\r\n<Section/>\r\n</Item>\r\n");

    // A numeric column holding text exports as 0 in the boost.json form;
    // the column filter sees id and value.
    record.SetItemData(4, L"online");
    boost::json::object object;
    // The filter drops Name (id 3) and Extra (empty text). Online is numeric but holds "online",
    // so it exports as 0.
    ASSERT_TRUE(record.Export(object, -1, [](int id, const std::wstring& text) { return id != 3 && text != L""; }));
    EXPECT_EQ(boost::json::serialize(object), R"({"ID":4,"Online":0,"Mode":"AUTO"})");
}

TEST(TreeListDataItem, XmlImportRules)
{
    // The tag is matched ignoring case, and the Unknown attribute is skipped because no fallback
    // is given.
    CMarkup xml(L"<userclasssub ID=\"8\" Name=\"N\" Sort=\"5\" Unknown=\"u\"/><Other Name=\"x\"/>");
    ASSERT_TRUE(xml.FindElem());
    CTreeListDataItem record(kClassMeta, kClassCount, L"UserClassSub");
    EXPECT_TRUE(record.Import(xml, 1));  // tag case ignored, unknown attribute ignored
    EXPECT_EQ(record.GetItemDataVal(1), 8);
    EXPECT_EQ(record.GetItemData(3), L"N");

    int fallbackCalls = 0;
    // ResetPos followed by FindElem selects the first element again.
    xml.ResetPos();
    ASSERT_TRUE(xml.FindElem());
    // ++0 < 0 is false, so the fallback refuses the one unknown attribute and Import fails; the
    // fallback is called exactly once.
    EXPECT_FALSE(record.Import(xml, 1, [&](CMarkup&) { return ++fallbackCalls < 0; }));
    EXPECT_EQ(fallbackCalls, 1);

    ASSERT_TRUE(xml.FindElem(L"Other"));
    CTreeListDataItem untouched(kClassMeta, kClassCount, L"UserClassSub");
    // The tag "Other" does not match in either mode, and nothing is stored.
    EXPECT_FALSE(untouched.Import(xml, 1));
    EXPECT_FALSE(untouched.Import(xml, 0));
    EXPECT_EQ(untouched.GetItemData(3), L"");

    // A refused column fails the import; the others are still set.
    CMarkup refused(L"<UserClassSub ID=\"2\" Name=\"kept\" Sort=\"9\"/>");
    ASSERT_TRUE(refused.FindElem());
    CTreeListDataItem guarded(kClassMeta, kClassCount, L"UserClassSub");
    Recorder recorder;
    recorder.refuse = 4;
    recorder.Attach(guarded);
    // Sort is refused, so Import returns false; Name is still set to "kept", and Sort keeps its
    // default "0".
    EXPECT_FALSE(guarded.Import(refused, 1));
    EXPECT_EQ(guarded.GetItemData(3), L"kept");
    EXPECT_EQ(guarded.GetItemData(4), L"0");

    // Child-element mode leaves the position inside the element.
    CMarkup nested(L"<r><UserClassSub><Name>a</Name><Sort>3</Sort><Unknown/></UserClassSub><next/></r>");
    ASSERT_TRUE(nested.FindElem(L"r"));
    ASSERT_TRUE(nested.IntoElem());
    ASSERT_TRUE(nested.FindElem(L"UserClassSub"));
    CTreeListDataItem child(kClassMeta, kClassCount, L"UserClassSub");
    std::vector<std::wstring> unknown;
    // In mode 0 the fallback runs for each unknown child, with the position on that child;
    // returning true accepts it.
    EXPECT_TRUE(child.Import(nested, 0, [&](CMarkup& m) {
        unknown.push_back(m.GetTagName());
        return true;
    }));
    EXPECT_EQ(child.GetItemDataVal(4), 3);
    EXPECT_EQ(unknown, std::vector<std::wstring>{L"Unknown"});
    // After a mode 0 Import the position is still inside UserClassSub, so OutOfElem is needed
    // before the sibling can be found.
    ASSERT_TRUE(nested.OutOfElem());
    EXPECT_TRUE(nested.FindElem(L"next"));

    // SetData takes the next element of any name; none left: false.
    CMarkup message(L"<UserClassSub ID=\"4\" Name=\"msg\"/>");
    CTreeListDataItem target(kClassMeta, kClassCount, L"UserClassSub");
    // SetData finds the next element by itself with no prior FindElem; the second call finds none
    // and returns false.
    EXPECT_TRUE(target.SetData(message));
    EXPECT_EQ(target.GetItemData(3), L"msg");
    EXPECT_FALSE(target.SetData(message));
}

TEST(TreeListDataItem, JsonImportKinds)
{
    CTreeListDataItem viaBoost(kClassMeta, kClassCount, L"x");
    viaBoost.SetItemData(7, L"keep");
    // The string "5" fills the numeric ID, "name" matches Name, true becomes "1", 3.9 truncates to
    // "3", null leaves remark alone, and the array under the unknown "Other" is skipped.
    EXPECT_TRUE(viaBoost.Import(
        boost::json::parse(R"({"ID":"5","name":"n","Sort":true,"Disable":3.9,"remark":null,"Other":[1]})").as_object()));
    EXPECT_EQ(viaBoost.GetItemDataVal(1), 5);
    EXPECT_EQ(viaBoost.GetItemData(3), L"n");  // names ignore case
    EXPECT_EQ(viaBoost.GetItemData(4), L"1");
    EXPECT_EQ(viaBoost.GetItemData(6), L"3");
    EXPECT_EQ(viaBoost.GetItemData(7), L"keep");  // null leaves it

    // A structure for a column is refused and stores nothing.
    EXPECT_FALSE(viaBoost.Import(boost::json::parse(R"({"remark":{"a":1},"Sort":[2]})").as_object()));
    EXPECT_EQ(viaBoost.GetItemData(7), L"keep");
    EXPECT_EQ(viaBoost.GetItemData(4), L"1");

    std::vector<std::string> names;
    // The fallback is called only for names with no column, here once for "Other". Its false fails
    // the import, but the members after it are still read, so Sort becomes "4".
    EXPECT_FALSE(viaBoost.Import(boost::json::parse(R"({"Other":1,"Sort":4})").as_object(),
                                 [&](const std::string& name, const boost::json::value&) {
                                     names.push_back(name);
                                     return false;
                                 }));
    EXPECT_EQ(names, std::vector<std::string>{"Other"});
    EXPECT_EQ(viaBoost.GetItemData(4), L"4");

    CTreeListDataItem viaRapid(kClassMeta, kClassCount, L"x");
    rapidjson::Document doc;
    // "SORT" matches ignoring case, and 2^64-1 is kept in full. -2.7 truncates toward zero to -2.
    // Unlike the boost.json import, true for Disable is not stored, which leaves "0" and makes
    // Import return false.
    doc.Parse(R"({"ID":6,"SORT":"12","Disable":true,"LastModify":18446744073709551615,"_parentId":-2.7,"remark":null})");
    EXPECT_FALSE(viaRapid.Import(doc));  // true is not stored
    EXPECT_EQ(viaRapid.GetItemDataVal(1), 6);
    EXPECT_EQ(viaRapid.GetItemData(4), L"12");
    EXPECT_EQ(viaRapid.GetItemData(6), L"0");
    EXPECT_EQ(viaRapid.GetItemData(8), L"18446744073709551615");
    EXPECT_EQ(viaRapid.GetItemData(5), L"-2");
    rapidjson::Document notObject;
    // A document whose root is not an object is refused.
    notObject.Parse("[1]");
    EXPECT_FALSE(viaRapid.Import(notObject));
}

namespace
{
// A list whose FormatItem masks column 7 as "***" and wraps other text in angle brackets, and
// whose GetItemIcon returns ten times the id it is given.
class IconTable : public CListData
{
public:
    IconTable() : CListData(kClassMeta, kClassCount, L"T", L"TSub") {}
    std::wstring FormatItem(uint32_t column, const std::wstring& text, const TreeListItemPtr& record) override
    {
        return column == 7 ? std::wstring(L"***") : L"<" + text + L">";
    }
    int64_t GetItemIcon(uint32_t id) override { return id * 10; }
};
}  // namespace

TEST(TreeListDataItem, DisplayRowRefresh)
{
    TreeListItemPtr lab = LabRecord();
    // Each head gives a column id, a title and a width; only the first count heads are used.
    const _HeadMeta heads[] = {{3, L"Name", 100}, {4, L"Sort", 50}, {7, L"remark", 50}, {8, L"x", 1}};

    CListDataCell small(3, 3);
    CListDataCell before = small;
    // The cell has three text slots but four heads are asked for, so the update returns false and
    // the cell is unchanged.
    EXPECT_FALSE(lab->UpdateListDataCell(nullptr, small, heads, 4));
    EXPECT_TRUE(small == before);

    CListDataCell row(3, 3);
    // A true return means something changed. Texts follow head order, and with no list the image
    // is -1.
    EXPECT_TRUE(lab->UpdateListDataCell(nullptr, row, heads, 3));
    EXPECT_EQ(row.m_Texts, (std::vector<std::wstring>{L"Lab", L"2", L""}));
    EXPECT_EQ(row.m_Images[0], -1);
    // Nothing differs on the second pass, so it returns false.
    EXPECT_FALSE(lab->UpdateListDataCell(nullptr, row, heads, 3));
    lab->SetItemData(3, L"LAB");
    EXPECT_TRUE(lab->UpdateListDataCell(nullptr, row, heads, 3));  // case shows
    EXPECT_EQ(row.m_Texts[0], L"LAB");

    IconTable table;
    row.m_Images[0] = 5;
    EXPECT_TRUE(lab->UpdateListDataCell(&table, row, heads, 3));
    // The icon comes from the record ID: 3 * 10 = 30.
    EXPECT_EQ(row.m_Images[0], 30);
    EXPECT_EQ(row.m_Texts, (std::vector<std::wstring>{L"<LAB>", L"<2>", L"***"}));
    EXPECT_FALSE(lab->UpdateListDataCell(&table, row, heads, 3));

    CListDataBase& plain = table;
    CListData defaults(kClassMeta, kClassCount, L"T", L"TSub");
    // A plain CListData gives the default icon -1, and only the first head is refreshed.
    EXPECT_TRUE(lab->UpdateListDataCell(&defaults, row, heads, 1));  // default icon resets to -1
    EXPECT_EQ(row.m_Images[0], -1);
    // The call through the CListDataBase reference still reaches IconTable's override: 2 * 10 =
    // 20.
    EXPECT_EQ(plain.GetItemIcon(2), 20);

    // The first constructor argument sizes the cell and the second is the record ID, which
    // equality ignores; only texts and images are compared.
    CListDataCell a(2, 1), b(2, 2);
    EXPECT_TRUE(a == b);  // the record id is not compared
    b.m_Texts[1] = L"x";
    EXPECT_TRUE(a != b);
    b.m_Texts[1] = L"";
    b.m_Images[1] = 3;
    EXPECT_TRUE(a != b);
    a.m_Texts[0] = L"a";
    CListDataCell c = a;
    c.m_Texts[0] = L"A";
    EXPECT_TRUE(a != c);  // case counts
}
