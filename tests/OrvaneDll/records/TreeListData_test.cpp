// The tree table: top-level and deep look-ups, adds and deletes with their
// notices, nested XML and flat JSON forms, imports in any order.
#include "OrvaneDll/records/TreeListData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/TestSupport.h"

namespace
{
// Disk-like columns: column 2 is the record's path.
const t_TreeListItemMeta kDiskMeta[] = {
    {2, 1, L"TreePath", L"", 0},
    {3, 1, L"Name", L"", 0},
    {4, 1, L"Size", L"0", 1},
};

// Each notice is a record ID and a column number; column 0 shows up once for a whole record being
// added or removed, and any other number for one edited column.
typedef std::vector<std::pair<int32_t, uint32_t>> Notices;

// A three-column table with root tag Luns and record tag LunsSub, plus the list of every
// after-change notice it has sent.
struct Tree
{
    // The count 3 must match the rows of kDiskMeta, because the table reads that many column
    // descriptions from the array.
    CTreeListData table{kDiskMeta, 3, L"Luns", L"LunsSub"};
    Notices notices;
    Tree()
    {
        // An empty before-change function means no change is vetoed. The lambda holds this, so
        // notices go to the list of the object that set it, and each Tree is used where it was
        // built.
        table.SetCallback(TreeListBeforeChange(),
                          [this](int32_t id, uint32_t column) { notices.emplace_back(id, column); });
    }
    // Adds record `id` at `path` (its TreePath column set to the path).
    ListDataResult Add(const std::wstring& path, const wchar_t* name = L"")
    {
        // A new record has the table's columns and an ID of 0 until column 1 is set; AddListData
        // refuses an ID of 0.
        TreeListItemPtr record = table.NewListDataItem();
        // The ID is the last path component, for example "1.10.4" has its last dot at index 4 and
        // gives "4", and "7" has no dot and gives "7".
        const size_t dot = path.rfind(L'.');
        record->SetItemData(1, dot == std::wstring::npos ? path : path.substr(dot + 1));
        record->SetItemData(2, path);
        record->SetItemData(3, name);
        // The result pairs acceptance with the record: (true, record) when it is placed, (false,
        // empty) when it is refused.
        return table.AddListData(TreeListPath(path), record);
    }
    // Paths in walk order.
    std::vector<std::string> Walk()
    {
        std::vector<std::string> paths;
        // The callback always returns true, so the walk never stops early. Paths of placeholders
        // are left out, while their children still appear (see the orphan case below).
        table.for_each_all([&](const std::wstring&, const TreeListItemPtr&, const TreeListPath& p) {
            paths.push_back(p.dump());
            return true;
        });
        return paths;
    }
};

uint32_t IdOf(const ListDataResult& r)
{
    // A result without a record maps to 0, so a real record with ID 0 cannot be told apart;
    // callers use it only for non-zero IDs.
    return r.second ? static_cast<uint32_t>(r.second->GetItemDataVal(1)) : 0;
}
}  // namespace

TEST(TreeListData, EmptyTable)
{
    Tree t;
    EXPECT_FALSE(t.table.GetFirstData().first);
    EXPECT_EQ(t.table.size(), 0);
    EXPECT_EQ(t.table.GetNewID(), 1u);
    int calls = 0;
    // On an empty table for_each never calls its function and reports true. for_each_all likewise
    // returns (true, empty) without calling the empty function it is given.
    EXPECT_TRUE(t.table.for_each([&](const TreeListItemPtr&) { return ++calls, false; }));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(t.table.for_each_all(ListDataForEachAll()), ListDataResult(true, TreeListItemPtr()));
}

TEST(TreeListData, TopLevelAndDeepLookups)
{
    Tree t;
    t.Add(L"1");
    t.Add(L"2");
    t.Add(L"10");
    t.Add(L"1.5", L"Child");
    EXPECT_EQ(IdOf(t.table.GetFirstData()), 1u);
    // Top-level keys compare as text, so "10" sorts between "1" and "2".
    EXPECT_EQ(IdOf(t.table.GetNextData(1)), 10u);  // key text order
    EXPECT_EQ(IdOf(t.table.GetNextData(10)), 2u);
    EXPECT_FALSE(t.table.GetNextData(2).first);
    // GetNextData and GetListData see the top level only; the nested ID 5 is reached through
    // get_item_all.
    EXPECT_FALSE(t.table.GetNextData(5).first);
    EXPECT_FALSE(t.table.GetListData(5).first);
    EXPECT_EQ(IdOf(t.table.get_item_all(5)), 5u);
    EXPECT_EQ(t.table.size(), 4);
    // GetNewID gives the smallest positive ID not used at any level: 3 is missing from {1, 2, 5,
    // 10}.
    EXPECT_EQ(t.table.GetNewID(), 3u);
    EXPECT_EQ(t.Walk(), (std::vector<std::string>{"1", "1.5", "10", "2"}));
    EXPECT_EQ(t.table.GetItemValue(5, 3), L"Child");

    std::vector<uint32_t> top;
    t.table.for_each([&](const TreeListItemPtr& r) { return top.push_back(IdOf({true, r})), true; });
    EXPECT_EQ(top, (std::vector<uint32_t>{1, 10, 2}));

    // The search covers nested records and compares the whole value, ignoring letter case.
    EXPECT_EQ(IdOf(t.table.FindListData(3, L"CHILD")), 5u);  // letter case ignored
    EXPECT_FALSE(t.table.FindListData(3, L"Chil").first);     // no prefix match

    // The walk stops at the first false from the callback and returns (false, record there).
    auto stopped = t.table.for_each_all(
        [](const std::wstring& key, const TreeListItemPtr&, const TreeListPath&) { return key != L"5"; });
    EXPECT_FALSE(stopped.first);
    EXPECT_EQ(IdOf(stopped), 5u);
}

TEST(TreeListData, AddRefusesZeroAndIdsAnywhere)
{
    Tree t;
    ASSERT_TRUE(t.Add(L"1").first);
    ASSERT_TRUE(t.Add(L"1.7").first);
    t.notices.clear();
    // IDs are unique across the whole tree, not per level, so a top-level 7 is refused while 1.7
    // exists.
    EXPECT_EQ(t.Add(L"7"), ListDataResult(false, TreeListItemPtr()));  // 7 sits below 1
    TreeListItemPtr zero = t.table.NewListDataItem();
    EXPECT_FALSE(t.table.AddListData(zero).first);
    // Neither refusal sends a notice.
    EXPECT_TRUE(t.notices.empty());

    TreeListItemPtr eight = t.table.NewListDataItem();
    eight->SetItemDataVal(1, 8);
    // Without a path the record goes to the top level, keyed by its ID 8.
    ASSERT_TRUE(t.table.AddListData(eight).first);  // top level by its ID
    EXPECT_TRUE(t.table.GetListData(8).first);
    EXPECT_EQ(t.notices, (Notices{{8, 0}}));
    eight->SetItemData(3, L"renamed");
    // The record stays tied to the table after it is added, so a later edit sends a notice for
    // column 3.
    EXPECT_EQ(t.notices.back(), (std::pair<int32_t, uint32_t>{8, 3}));
}

TEST(TreeListData, DeleteRemovesSubTreeWithOneNotice)
{
    Tree t;
    t.Add(L"1");
    t.Add(L"1.2");
    t.Add(L"1.2.3");
    t.Add(L"4");
    TreeListItemPtr held = t.table.get_item_all(3).second;
    t.notices.clear();
    // Deleting 1 removes 1.2 and 1.2.3 along with it, yet only one notice is sent, for ID 1.
    EXPECT_TRUE(t.table.DelListData(1));
    EXPECT_EQ(t.table.size(), 1);
    EXPECT_EQ(t.notices, (Notices{{1, 0}}));
    // Record 2 went with its parent, so deleting it again fails and no notice follows.
    EXPECT_FALSE(t.table.DelListData(2));
    EXPECT_FALSE(t.table.DelListData(99));
    EXPECT_EQ(t.notices.size(), 1u);
    // The shared pointer keeps the removed record readable after the table has dropped it.
    EXPECT_EQ(held->GetItemDataVal(1), 3);  // a handle keeps its record alive
    t.Add(L"4.5");
    EXPECT_TRUE(t.table.DelListData(5));
    EXPECT_EQ(t.Walk(), std::vector<std::string>{"4"});
}

TEST(TreeListData, RecordsThatLeaveNoLongerReachTheTable)
{
    Notices seen;
    auto table = std::make_unique<CTreeListData>(kDiskMeta, 3, L"Luns", L"LunsSub");
    // The before-change function allows every change, and both functions write into seen, so any
    // change still tied to the table would appear there.
    table->SetCallback(
        [&seen](int32_t id, uint32_t column, const std::wstring&, const std::wstring&) {
            seen.emplace_back(id, column);
            return true;
        },
        [&seen](int32_t id, uint32_t column) { seen.emplace_back(id, column); });
    auto add = [&table](const wchar_t* path, uint32_t id) {
        TreeListItemPtr record = table->NewListDataItem();
        record->SetItemDataVal(1, id);
        return table->AddListData(TreeListPath(path), record).second;
    };
    // Each case leaves its records changed afterwards without a call.
    auto changeQuietly = [&seen](const std::vector<TreeListItemPtr>& records) {
        seen.clear();
        for (const TreeListItemPtr& record : records)
            EXPECT_TRUE(record->SetItemData(3, L"changed"));
        EXPECT_EQ(seen, Notices());
    };

    // Removed with its whole sub-tree.
    const TreeListItemPtr one = add(L"1", 1);
    const TreeListItemPtr three = add(L"1.2.3", 3);
    ASSERT_TRUE(one && three && add(L"1.2", 2));
    ASSERT_TRUE(table->DelListData(1));
    changeQuietly({one, three});

    // Replaced with its sub-tree by a record put at its path.
    const TreeListItemPtr four = add(L"4", 4);
    const TreeListItemPtr six = add(L"4.6", 6);
    ASSERT_TRUE(four && six);
    // A JSON row whose ID already sits at its own path replaces that record and its sub-tree, so
    // four and six are detached.
    ASSERT_TRUE(table->Import(boost::json::parse(R"([{"ID":"4","TreePath":"4"}])").as_array()));
    ASSERT_NE(table->get_item_all(4).second, four);
    changeQuietly({four, six});
    const TreeListItemPtr seven = add(L"4.7", 7);
    ASSERT_TRUE(seven && add(L"4.7.8", 8));
    const TreeListItemPtr eight = table->get_item_all(8).second;
    const TreeListItemPtr cleared = add(L"4.7", 9);  // path ends in another ID: 7 is replaced
    ASSERT_TRUE(cleared);
    changeQuietly({seven, eight});

    // Cleared, and outliving the table.
    table->clear();
    changeQuietly({cleared});
    const TreeListItemPtr outlives = add(L"5", 5);
    const TreeListItemPtr child = add(L"5.10", 10);
    ASSERT_TRUE(outlives && child);
    // Records that outlive the table keep their data and send notices to nothing.
    table.reset();
    changeQuietly({outlives, child});
}

TEST(TreeListData, InputNestedTooDeepIsRefused)
{
    Tree t;
    t.Add(L"7", L"before");
    t.Add(L"7.9", L"child");

    // 1,000 nested record elements: the levels a tree may hold come in, the
    // deeper ones are left out, and the elements after them are read on.
    std::wstring xml = L"<Luns>";
    for (int i = 1; i <= 1000; ++i)
        xml += L"<LunsSub ID=\"" + std::to_wstring(1000 + i) + L"\">";
    for (int i = 1; i <= 1000; ++i)
        xml += L"</LunsSub>";
    xml += L"<LunsSub ID=\"8\"/></Luns>";
    CMarkup nested(xml);
    ASSERT_TRUE(nested.FindElem());
    ASSERT_TRUE(t.table.Import(nested));
    // The table keeps 7, 7.9 and 8, plus one record for each accepted level of nesting.
    EXPECT_EQ(t.table.size(), 3 + kMaxTreeDepth);
    TreeListPath deepest;
    // The last record accepted is the one at exactly kMaxTreeDepth levels.
    ASSERT_TRUE(t.table.GetTree().find_tree(1000 + kMaxTreeDepth, deepest).first);
    EXPECT_EQ(CTreeListData::tree_template::GetPathLevel(deepest), kMaxTreeDepth);
    EXPECT_FALSE(t.table.get_item_all(1001 + kMaxTreeDepth).first);
    EXPECT_TRUE(t.table.get_item_all(8).first);
    EXPECT_EQ(t.table.GetItemValue(7, 3), L"before");
    EXPECT_EQ(t.table.GetItemValue(9, 3), L"child");
    CMarkup saved;
    // Exporting a tree that reaches the full depth succeeds.
    EXPECT_TRUE(t.table.Export(saved, -1, ListDataFilter(), true));

    // JSON paths and added paths: as deep as a tree may be, and no deeper.
    Tree j;
    struct Case
    {
        int components;
        bool accepted;
    };
    // The cases are a path exactly at the limit, one level over it, and far over it.
    for (const Case c : {Case{kMaxTreeDepth, true}, Case{kMaxTreeDepth + 1, false}, Case{30000, false}})
    {
        SCOPED_TRACE(c.components);
        j.table.clear();
        j.Add(L"7", L"before");
        std::string path;
        for (int i = 1; i <= c.components; ++i)
            path += (i > 1 ? "." : "") + std::to_string(100000 + i);
        const uint32_t last = static_cast<uint32_t>(100000 + c.components);
        boost::json::array rows;
        rows.push_back(boost::json::object{{"ID", last}, {"TreePath", path}});
        rows.push_back(boost::json::object{{"ID", 8}, {"TreePath", "7.8"}});
        j.notices.clear();
        ASSERT_TRUE(j.table.Import(rows));
        EXPECT_EQ(j.table.get_item_all(last).first, c.accepted);
        // An accepted path of n components adds the record plus n - 1 placeholders; a refused path
        // adds nothing, so 7 and 8 remain.
        EXPECT_EQ(j.table.size(), 2 + (c.accepted ? c.components : 0));  // no placeholders when refused
        EXPECT_TRUE(j.table.get_item_all(8).first);
        EXPECT_EQ(j.table.GetItemValue(7, 3), L"before");
        Notices records;
        for (const auto& n : j.notices)
            if (n.second == 0)
                records.push_back(n);
        // Placeholders send no column-0 notice. Only the accepted deep record and record 8 do, in
        // row order.
        const Notices expected = c.accepted ? Notices{{int32_t(last), 0}, {8, 0}} : Notices{{8, 0}};
        EXPECT_EQ(records, expected);

        // One more component than the case: for the accepted case this is kMaxTreeDepth + 1
        // levels, and both AddListData and the template's own Put_Child refuse it.
        const TreeListPath wide(utf82ws(path) + L".1", L'.');
        TreeListItemPtr record = j.table.NewListDataItem();
        record->SetItemDataVal(1, 1);
        EXPECT_FALSE(j.table.AddListData(wide, record).first);
        EXPECT_EQ(j.table.GetTree().Put_Child(wide, record),
                  CTreeListData::tree_template::result_type(false, TreeListItemPtr()));
        EXPECT_TRUE(j.table.get_item_all(8).first);
    }
}

TEST(TreeListData, XmlNestingRoundTripAndFilters)
{
    Tree t;
    // These names carry quotes, an ampersand, angle brackets, CR, LF, tab and a character outside
    // the basic plane, all of which the export must escape or keep.
    t.Add(L"2", L"base \"two\" & <co>");
    t.Add(L"1", L"line\r\nbreak\t");
    t.Add(L"1.10", L"\U0001F600");
    t.Add(L"1.3");
    t.Add(L"1.10.4");
    CMarkup xml;
    ASSERT_TRUE(t.table.Export(xml, -1, ListDataFilter(), true));
    EXPECT_EQ(Xmllint(ws2utf8(xml.GetDoc())), 0);
    // Insertion order inside each level, children nested in their parent.
    EXPECT_EQ(xml.GetDoc(),
              L"<Luns>\r\n"
              L"<LunsSub ID=\"2\" TreePath=\"2\" Name=\"base &quot;two&quot; &amp; &lt;co&gt;\"/>\r\n"
              L"<LunsSub ID=\"1\" TreePath=\"1\" Name=\"line&#13;&#10;break&#9;\">\r\n"
              L"<LunsSub ID=\"10\" TreePath=\"1.10\" Name=\"\U0001F600\">\r\n"
              L"<LunsSub ID=\"4\" TreePath=\"1.10.4\"/>\r\n</LunsSub>\r\n"
              L"<LunsSub ID=\"3\" TreePath=\"1.3\"/>\r\n"
              L"</LunsSub>\r\n</Luns>\r\n");

    Tree copy;
    CMarkup read(xml.GetDoc());
    ASSERT_TRUE(read.FindElem());
    // Re-importing the export gives the same walk and values, and exporting again gives the same
    // text.
    ASSERT_TRUE(copy.table.Import(read));
    EXPECT_EQ(copy.Walk(), t.Walk());
    for (uint32_t id : {1u, 2u, 3u, 4u, 10u})
        EXPECT_EQ(copy.table.get_item_all(id).second->GetValues(), t.table.get_item_all(id).second->GetValues());
    CMarkup again;
    copy.table.Export(again, -1, ListDataFilter(), true);
    EXPECT_EQ(again.GetDoc(), xml.GetDoc());

    // A refused record leaves out its sub-tree in XML, not in JSON.
    auto notOne = [](const TreeListItemPtr& r, const TreeListPath&) { return r->GetItemDataVal(1) != 1; };
    CMarkup filtered;
    t.table.GetData(filtered, -1, notOne, true);
    EXPECT_EQ(filtered.GetDoc(), L"<LunsSub ID=\"2\" TreePath=\"2\" Name=\"base &quot;two&quot; &amp; &lt;co&gt;\"/>\r\n");
    boost::json::array rows;
    t.table.Export(rows, -1, notOne, TreeListColumnFilter());
    EXPECT_EQ(Jq(boost::json::serialize(rows), "[.[] | .TreePath] | join(\",\")"), "2,1.10,1.10.4,1.3");

    // The filter receives each record's path.
    std::vector<std::string> seen;
    CMarkup any;
    // The filter is called once per record, in export order: insertion order within each level,
    // depth first.
    t.table.Export(any, -1, [&](const TreeListItemPtr&, const TreeListPath& p) { return seen.push_back(p.dump()), true; },
                   false);
    EXPECT_EQ(seen, (std::vector<std::string>{"2", "1", "1.10", "1.10.4", "1.3"}));

    Tree empty;
    CMarkup emptyXml;
    // An empty table exports just a self-closing root element.
    ASSERT_TRUE(empty.table.Export(emptyXml, -1, ListDataFilter(), false));
    EXPECT_EQ(emptyXml.GetDoc(), L"<Luns/>\r\n");
}

TEST(TreeListData, XmlImportRules)
{
    Tree t;
    // The root tag matches Luns regardless of case, the Other element is skipped, and a LunsSub
    // without ID gets the key "0".
    CMarkup xml(L"<LUNS><LunsSub ID=\"1\"><LunsSub ID=\"2\"/><Other ID=\"9\"/></LunsSub>"
                L"<LunsSub Name=\"no id\"/></LUNS>");
    ASSERT_TRUE(xml.FindElem());
    ASSERT_TRUE(t.table.Import(xml));  // tag case ignored
    EXPECT_EQ(t.Walk(), (std::vector<std::string>{"0", "1", "1.2"}));
    Notices records;
    for (const auto& n : t.notices)
        if (n.second == 0)
            records.push_back(n);
    // Notices follow document order, with nested record 2 before the later top-level record 0.
    EXPECT_EQ(records, (Notices{{1, 0}, {2, 0}, {0, 0}}));

    // Imports merge: an ID present anywhere is skipped and the record there
    // stays; records nested in a skipped one at the same place still merge.
    struct Case
    {
        const wchar_t* before;  // records added first, "path=name;..."
        const wchar_t* xml;
        std::vector<std::string> walk;
        const wchar_t* name5;  // Name of record 5 afterwards
    } cases[] = {
        {L"", L"<LunsSub ID=\"5\" Name=\"first\"/><LunsSub ID=\"5\" Name=\"second\"/>", {"5"}, L"first"},
        {L"5=kept", L"<LunsSub ID=\"5\" Name=\"file\"><LunsSub ID=\"6\"/></LunsSub>", {"5", "5.6"}, L"kept"},
        {L"1=one", L"<LunsSub ID=\"1\"><LunsSub ID=\"5\" Name=\"deep\"/></LunsSub><LunsSub ID=\"5\" Name=\"top\"/>",
         {"1", "1.5"}, L"deep"},
        {L"7=seven;7.5=kept", L"<LunsSub ID=\"5\" Name=\"moved\"><LunsSub ID=\"8\"/></LunsSub>", {"7", "7.5"}, L"kept"},
        // A key that is no number names no ID: "abc" is not record 0.
        {L"", L"<LunsSub ID=\"0\" Name=\"zero\"/><LunsSub ID=\"abc\" Name=\"letters\"/>", {"0", "abc"}, L""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(ws2utf8(c.xml));
        Tree dup;
        for (const std::wstring& entry : SplitStrings2Vector(std::wstring(c.before), L";", false, false))
        {
            const size_t eq = entry.find(L'=');
            ASSERT_TRUE(dup.Add(entry.substr(0, eq), entry.substr(eq + 1).c_str()).first);
        }
        CMarkup twice(std::wstring(L"<Luns>") + c.xml + L"</Luns>");
        ASSERT_TRUE(twice.FindElem());
        ASSERT_TRUE(dup.table.Import(twice));
        EXPECT_EQ(dup.Walk(), c.walk);
        EXPECT_EQ(dup.table.GetItemValue(5, 3), c.name5);
    }
    // The JSON form puts a record at its path; one whose ID sits at
    // another place is skipped.
    Tree json;
    json.Add(L"5", L"kept");
    // Row 5 at 2.5 is skipped because 5 is already at the top level; 6 lands at 5.6, so the later
    // 6 at "6" is skipped.
    boost::json::array rows = boost::json::parse(
        R"([{"ID":5,"TreePath":"2.5","Name":"elsewhere"},{"ID":6,"TreePath":"5.6"},{"ID":6,"TreePath":"6"}])").as_array();
    ASSERT_TRUE(json.table.Import(rows));
    EXPECT_EQ(json.Walk(), (std::vector<std::string>{"5", "5.6"}));
    EXPECT_EQ(json.table.GetItemValue(5, 3), L"kept");

    Tree other;
    CMarkup wrong(L"<Users><LunsSub ID=\"1\"/></Users>");
    ASSERT_TRUE(wrong.FindElem());
    // A root tag other than Luns fails the import, and nothing is added.
    EXPECT_FALSE(other.table.Import(wrong));
    EXPECT_EQ(other.table.size(), 0);

    // A record refused on import is skipped with its nested records.
    Tree guarded;
    // The before-change function vetoes Name "bad", so record 1 is refused, its nested 2 goes with
    // it, and 3 still comes in.
    guarded.table.SetCallback([](int32_t, uint32_t column, const std::wstring&, const std::wstring& text) {
        return !(column == 3 && text == L"bad");
    }, TreeListAfterChange());
    CMarkup mixed(L"<Luns><LunsSub ID=\"1\" Name=\"bad\"><LunsSub ID=\"2\"/></LunsSub><LunsSub ID=\"3\"/></Luns>");
    ASSERT_TRUE(mixed.FindElem());
    ASSERT_TRUE(guarded.table.Import(mixed));
    EXPECT_EQ(guarded.Walk(), std::vector<std::string>{"3"});
}

TEST(TreeListData, SetDataFollowsPaths)
{
    Tree t;
    t.Add(L"1", L"one");
    t.Add(L"1.2", L"two");
    t.Add(L"10", L"ten");
    CMarkup xml(L"<LunsSub ID=\"1\" Name=\"ONE\"><LunsSub ID=\"2\" Name=\"TWO\"/></LunsSub>"
                L"<LunsSub ID=\"0x0A\" Name=\"hex\"/>"
                L"<LunsSub ID=\"2\" Name=\"top two\"/>"
                L"<LunsSub ID=\"1.2\" Name=\"dotted\"/>"
                L"<LunsSub ID=\"99\" Name=\"absent\"><LunsSub ID=\"10\" Name=\"under absent\"/></LunsSub>");
    // SetData only edits existing records, matching IDs level by level through the nesting. "0x0A"
    // does not match key 10, "1.2" is no ID, and 10 under the absent 99 is not reached, so nothing
    // is added.
    EXPECT_TRUE(t.table.SetData(xml));
    EXPECT_EQ(t.table.GetItemValue(1, 3), L"ONE");
    EXPECT_EQ(t.table.GetItemValue(2, 3), L"TWO");  // reached through its parent only
    EXPECT_EQ(t.table.GetItemValue(10, 3), L"ten");
    EXPECT_EQ(t.table.size(), 3);
}

TEST(TreeListData, JsonFlatListAndImportInAnyOrder)
{
    Tree t;
    t.Add(L"1", L"one");
    t.Add(L"1.2", L"two");
    t.Add(L"3");
    rapidjson::Document doc;
    doc.SetArray();
    // The column filter returns false for column 4, so Size is left out of every row. In this
    // rapidjson form the ID is written as a string.
    ASSERT_TRUE(t.table.Export(doc, doc.GetAllocator(), -1, ListDataFilter(),
                               [](int id, const std::wstring&) { return id != 4; }));
    EXPECT_EQ(CompactJson(doc), R"([{"ID":"1","TreePath":"1","Name":"one"},{"ID":"2","TreePath":"1.2","Name":"two"},)"
                            R"({"ID":"3","TreePath":"3","Name":""}])");
    boost::json::array rows;
    ASSERT_TRUE(t.table.Export(rows, -1, ListDataFilter(), TreeListColumnFilter()));
    // In the boost::json form ID and Size are numbers, while TreePath and Name stay strings.
    EXPECT_EQ(Jq(boost::json::serialize(rows), ".[1] | [.[] | type] | join(\",\")"), "number,string,string,number");

    // Parents after their children: the children are kept.
    Tree reversed;
    boost::json::array backwards(rows.rbegin(), rows.rend());
    // Rows arrive as 3, then 1.2, then 1: the child first creates a placeholder at 1, which record
    // 1 then fills, keeping child 2.
    ASSERT_TRUE(reversed.table.Import(backwards));
    EXPECT_EQ(reversed.table.size(), 3);
    EXPECT_EQ(reversed.table.GetItemValue(2, 3), L"two");
    EXPECT_EQ(reversed.table.GetItemValue(1, 3), L"one");
    EXPECT_EQ(reversed.Walk(), (std::vector<std::string>{"1", "1.2", "3"}));

    rapidjson::Document parsed;
    // The bare 7 is skipped, the TreePath "..bad" leaves record 6 at the top level under its ID,
    // and row 8, whose Size is true, is not imported.
    parsed.Parse(R"([{"ID":"5","TreePath":"4.5"}, 7, {"ID":"4","TreePath":"4"}, {"ID":"6","TreePath":"..bad"}, {"ID":"8","Size":true}])");
    Tree rapid;
    ASSERT_TRUE(rapid.table.Import(parsed));
    EXPECT_EQ(rapid.Walk(), (std::vector<std::string>{"4", "4.5", "6"}));
    rapidjson::Document object;
    object.Parse(R"({"ID":"1"})");
    // A JSON object rather than an array fails the import and leaves the table as it was.
    EXPECT_FALSE(rapid.table.Import(object));
    EXPECT_EQ(rapid.table.size(), 3);

    // A placeholder (child put before any parent) is no record.
    Tree orphan;
    boost::json::array single = boost::json::parse(R"([{"ID":9,"TreePath":"8.9"}])").as_array();
    ASSERT_TRUE(orphan.table.Import(single));
    // size counts the placeholder at 8, but no look-up returns it, and the XML export lists 9 at
    // the top level.
    EXPECT_EQ(orphan.table.size(), 2);
    EXPECT_FALSE(orphan.table.get_item_all(8).first);
    EXPECT_FALSE(orphan.table.GetFirstData().first);
    EXPECT_EQ(orphan.Walk(), std::vector<std::string>{"8.9"});
    CMarkup xml;
    orphan.table.Export(xml, -1, ListDataFilter(), true);
    EXPECT_EQ(xml.GetDoc(), L"<Luns>\r\n<LunsSub ID=\"9\" TreePath=\"8.9\"/>\r\n</Luns>\r\n");
    EXPECT_EQ(orphan.table.GetNewID(), 1u);
    // The record for the placeholder fills it.
    EXPECT_TRUE(orphan.Add(L"8").first);
    EXPECT_EQ(orphan.Walk(), (std::vector<std::string>{"8", "8.9"}));
    EXPECT_FALSE(orphan.Add(L"9").first);
}
