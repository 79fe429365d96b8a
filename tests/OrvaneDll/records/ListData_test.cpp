// The flat table: IDs, look-ups, adds and deletes with their notices, the
// XML and JSON forms (merging imports, duplicates, filters), walks.
#include "OrvaneDll/records/ListData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/TestSupport.h"

namespace
{
const t_TreeListItemMeta kClassMeta[] = {
    {3, 1, L"Name", L"", 0},     {4, 1, L"Sort", L"0", 1},   {5, 1, L"_parentId", L"0", 1},
    {6, 1, L"Disable", L"0", 1}, {7, 1, L"remark", L"", 0}, {8, 1, L"LastModify", L"0", 1},
};

struct Table
{
    // The table is built from the six column entries above, with "UserClass" as the XML root tag
    // and "UserClassSub" as the tag of each record, as the exports below show.
    CListData table{kClassMeta, 6, L"UserClass", L"UserClassSub"};
    // Each entry is an (ID, column) pair from the after-change hook, in call order; column 0 marks
    // a whole record being added, imported, updated or deleted.
    std::vector<std::pair<int32_t, uint32_t>> notices;
    Table()
    {
        // Only the second, after-change slot gets a handler; the before-change slot is handed an
        // empty one.
        table.SetCallback(TreeListBeforeChange(),
                          [this](int32_t id, uint32_t column) { notices.emplace_back(id, column); });
    }
    // Column 1 holds the record ID and column 3 the name; both are set before the record joins the
    // table, so they raise no notice, and only the add's {id, 0} is recorded. Returns null when
    // the table refuses the record.
    TreeListItemPtr Add(uint32_t id, const wchar_t* name = L"")
    {
        TreeListItemPtr record = table.NewListDataItem();
        record->SetItemDataVal(1, id);
        record->SetItemData(3, name);
        return table.AddListData(record).second;
    }
    std::vector<uint32_t> Ids()
    {
        std::vector<uint32_t> ids;
        // The visitor returns true so that the walk covers every record, which comes out in
        // numeric ID order.
        table.for_each([&ids](const TreeListItemPtr& r) {
            ids.push_back(static_cast<uint32_t>(r->GetItemDataVal(1)));
            return true;
        });
        return ids;
    }
};

bool ImportXml(CListData& table, const std::wstring& text)
{
    CMarkup xml(text);
    // Import is given the markup already positioned on its root element; with no root found,
    // Import fails, as BadXmlChangesNothing shows.
    xml.FindElem();
    return table.Import(xml);
}

}  // namespace

TEST(ListData, NewIdIsLowestFreeFromOne)
{
    struct Case
    {
        std::vector<uint32_t> ids;
        uint32_t expected;
    };
    // Each case lists the IDs added and the lowest free ID from 1; for example, {10, 1, 2} leaves
    // 3 as the first gap, and {2, 3} leaves 1 free.
    const Case cases[] = {
        {{}, 1}, {{1, 2, 3}, 4}, {{2, 3}, 1}, {{1, 2, 4}, 3}, {{10, 1, 2}, 3}, {{1}, 2},
    };
    for (const Case& c : cases)
    {
        Table t;
        for (uint32_t id : c.ids)
            ASSERT_TRUE(t.Add(id));
        EXPECT_EQ(t.table.GetNewID(), c.expected);
        EXPECT_EQ(t.table.GetNewID(), c.expected);  // nothing reserved
    }
    // ID 0 (a record imported without an ID) changes nothing.
    Table t;
    t.Add(1);
    t.Add(2);
    // The record without an ID attribute is stored under ID 0, yet with 1 and 2 taken the next
    // free ID is still 3.
    ASSERT_TRUE(ImportXml(t.table, L"<UserClass><UserClassSub Name=\"no id\"/></UserClass>"));
    EXPECT_TRUE(t.table.GetListData(0).first);
    EXPECT_EQ(t.table.GetNewID(), 3u);
}

TEST(ListData, AddDeleteAndLookups)
{
    Table t;
    EXPECT_FALSE(t.table.GetFirstData().first);
    TreeListItemPtr ten = t.Add(10, L"Ten");
    ASSERT_TRUE(ten);
    t.Add(2, L"Two");
    t.Add(1, L"One");
    EXPECT_EQ(t.Ids(), (std::vector<uint32_t>{1, 2, 10}));  // numeric order
    // Each add reports its ID with column 0, in the order the adds were made, not in ID order.
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{10, 0}, {2, 0}, {1, 0}}));

    // Taken ID and ID 0 are refused without a notice.
    t.notices.clear();
    TreeListItemPtr dup = t.table.NewListDataItem();
    dup->SetItemDataVal(1, 2);
    // A refused add returns false with a null record.
    EXPECT_EQ(t.table.AddListData(dup), ListDataResult(false, TreeListItemPtr()));
    EXPECT_FALSE(t.table.AddListData(t.table.NewListDataItem()).first);
    EXPECT_FALSE(t.table.AddListData(TreeListItemPtr()).first);
    EXPECT_TRUE(t.notices.empty());

    // Records handed out are the stored ones, with the table's callbacks.
    EXPECT_EQ(t.table.GetListData(10).second, ten);
    // A stored record is wired to the table, so this change raises a notice for column 3.
    ten->SetItemData(3, L"TEN");
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{10, 3}}));
    EXPECT_EQ(t.table.GetItemValue(10, 3), L"TEN");
    // GetItemValueS gives the same value as a narrow string.
    EXPECT_EQ(t.table.GetItemValueS(10, 3), "TEN");
    EXPECT_EQ(t.table.GetItemValue(0, 3), L"");
    EXPECT_EQ(t.table.GetItemValue(99, 3), L"");

    EXPECT_EQ(t.table.GetFirstData().second->GetItemDataVal(1), 1);
    EXPECT_EQ(t.table.GetNextData(2).second, ten);
    EXPECT_FALSE(t.table.GetNextData(10).first);
    // GetNextData needs a stored ID to start from: 5 is not stored, so nothing is found even
    // though 10 follows it.
    EXPECT_FALSE(t.table.GetNextData(5).first);
    // The search ignores case but must match the whole value, so "two" finds record 2 while "Tw"
    // finds nothing.
    EXPECT_EQ(t.table.FindListData(3, L"two").second->GetItemDataVal(1), 2);
    EXPECT_FALSE(t.table.FindListData(3, L"Tw").first);
    EXPECT_EQ(t.table.FindListData(4, L"0").second->GetItemDataVal(1), 1);  // default value
    EXPECT_EQ(t.table.get_item_all(2).second, t.table.GetListData(2).second);
    // t.Add(3) runs first and stores record 3, so the path overload then refuses the same record;
    // the table now holds 1, 2, 3 and 10.
    EXPECT_EQ(t.table.AddListData(TreeListPath(L"7.3"), t.Add(3)).first, false);  // already added above

    t.notices.clear();
    EXPECT_TRUE(t.table.DelListData(2));
    EXPECT_FALSE(t.table.DelListData(2));
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{2, 0}}));
    // After record 2 goes, records 1, 3 and 10 remain.
    EXPECT_EQ(t.table.size(), 3);
    t.notices.clear();
    t.table.clear();
    EXPECT_EQ(t.table.size(), 0);
    // clear empties the table without any notice.
    EXPECT_TRUE(t.notices.empty());
    // The table and callers share records, so a record kept by the test outlives its removal.
    EXPECT_EQ(ten->GetItemData(3), L"TEN");  // held elsewhere, lives on
}

TEST(ListData, Walks)
{
    Table t;
    // On an empty table no visitor runs, so the walk reports that it was never stopped.
    EXPECT_TRUE(t.table.for_each([](const TreeListItemPtr&) { return false; }));
    // Even an empty callable is accepted on an empty table, because it is never called.
    EXPECT_EQ(t.table.for_each_all(ListDataForEachAll()), ListDataResult(true, TreeListItemPtr()));
    t.Add(1);
    TreeListItemPtr second = t.Add(2);
    t.Add(3);
    std::vector<std::string> seen;
    ListDataResult stopped =
        t.table.for_each_all([&](const std::wstring& key, const TreeListItemPtr&, const TreeListPath& path) {
            seen.push_back(ws2utf8(key) + "@" + path.dump());
            // The second call returns false, which ends the walk; the key is the ID text and the
            // path dumps as that same ID.
            return seen.size() < 2;
        });
    // A stopped walk returns false together with the record at which it stopped.
    EXPECT_EQ(stopped, ListDataResult(false, second));
    EXPECT_EQ(seen, (std::vector<std::string>{"1@1", "2@2"}));
    EXPECT_EQ(t.table.for_each_all([](auto&&...) { return true; }), ListDataResult(true, TreeListItemPtr()));
    int calls = 0;
    // for_each stops at the first false: the second call returns false, so exactly two calls are
    // made.
    EXPECT_FALSE(t.table.for_each([&](const TreeListItemPtr&) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);

    // A walk may remove the record it is visiting.
    std::vector<uint32_t> visited;
    EXPECT_TRUE(t.table.for_each([&](const TreeListItemPtr& r) {
        visited.push_back(static_cast<uint32_t>(r->GetItemDataVal(1)));
        // DelListData returns true here, so the walk goes on to the next record after the current
        // one has been removed.
        return t.table.DelListData(visited.back());
    }));
    EXPECT_EQ(visited, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_EQ(t.table.size(), 0);

    // The table is empty here, so only the arguments count: the fifth picks the direction of the
    // comparison, and equal values compare false either way.
    EXPECT_TRUE(t.table.compare_index(1, 2, 0, 0, 1, 0, {}));
    EXPECT_FALSE(t.table.compare_index(2, 1, 0, 0, 1, 0, {}));
    EXPECT_TRUE(t.table.compare_index(2, 1, 0, 0, 0, 0, {}));
    EXPECT_FALSE(t.table.compare_index(1, 1, 0, 0, 0, 0, {}));
}

TEST(ListData, XmlExportAndImportRoundTrip)
{
    Table source;
    // Quotes, ampersands and angle brackets must come out escaped, line breaks must survive the
    // round trip, and the last name is a character outside the basic plane.
    source.Add(1, L"Lab \"A\" & <B>");
    source.Add(2, L"line\r\nbreak");
    source.Add(10, L"\U0001F600");
    CMarkup xml;
    ASSERT_TRUE(source.table.Export(xml, -1, ListDataFilter(), false));
    // Xmllint returning 0 means the exported text parses as XML.
    EXPECT_EQ(Xmllint(ws2utf8(xml.GetDoc())), 0);
    const std::wstring doc = xml.GetDoc();
    // The root tag is followed by CRLF, and the attribute value is escaped.
    EXPECT_EQ(doc.substr(0, 64), L"<UserClass>\r\n<UserClassSub ID=\"1\" Name=\"Lab &quot;A&quot; &amp; ");

    Table copy;
    ASSERT_TRUE(ImportXml(copy.table, doc));
    ASSERT_EQ(copy.Ids(), source.Ids());
    for (uint32_t id : source.Ids())
        EXPECT_EQ(copy.table.GetListData(id).second->GetValues(), source.table.GetListData(id).second->GetValues());

    // The filter sees each record with an empty path.
    CMarkup filtered;
    ASSERT_TRUE(source.table.Export(filtered, -1,
                                    [](const TreeListItemPtr& r, const TreeListPath& path) {
                                        // Record 2 is filtered out, so only records 1 and 10
                                        // appear in the expected document.
                                        return path.empty() && r->GetItemDataVal(1) != 2;
                                    },
                                    true));
    EXPECT_EQ(filtered.GetDoc(), L"<UserClass>\r\n<UserClassSub ID=\"1\" Name=\"Lab &quot;A&quot; &amp; &lt;B&gt;\"/>\r\n"
                                 L"<UserClassSub ID=\"10\" Name=\"\U0001F600\"/>\r\n</UserClass>\r\n");

    Table empty;
    CMarkup emptyExport;
    ASSERT_TRUE(empty.table.Export(emptyExport, -1, ListDataFilter(), false));
    // A table with no records still exports its root element, as a self-closing tag.
    EXPECT_EQ(emptyExport.GetDoc(), L"<UserClass/>\r\n");
    CMarkup emptyData;
    ASSERT_TRUE(empty.table.GetData(emptyData, -1, ListDataFilter(), false));
    // GetData on the same empty table yields nothing at all, not even the root element.
    EXPECT_EQ(emptyData.GetDoc(), L"");
}

TEST(ListData, XmlImportMergesAndKeepsFirstOfDuplicates)
{
    Table t;
    t.Add(5, L"original");
    t.notices.clear();
    // The root tag matches in any case, the <Other> element is passed over, and of the two records
    // with ID 7 only the first is kept.
    ASSERT_TRUE(ImportXml(t.table, L"<userclass>"  // tag case ignored
                                   L"<UserClassSub ID=\"7\" Name=\"first\"/>"
                                   L"<Other ID=\"8\"/>"
                                   L"<UserClassSub ID=\"7\" Name=\"second\"/>"
                                   L"<UserClassSub ID=\"5\" Name=\"changed\"/>"
                                   L"</userclass>"));
    EXPECT_EQ(t.Ids(), (std::vector<uint32_t>{5, 7}));
    EXPECT_EQ(t.table.GetItemValue(7, 3), L"first");
    // An import does not overwrite a record whose ID is already stored.
    EXPECT_EQ(t.table.GetItemValue(5, 3), L"original");
    // Every imported record is reported, duplicates included; the values
    // set during the import are reported too.
    std::vector<std::pair<int32_t, uint32_t>> wholeRecords;
    for (const auto& n : t.notices)
        if (n.second == 0)
            wholeRecords.push_back(n);
    // Record 7 is reported twice, once for the kept copy and once for the dropped duplicate, and
    // record 5 is reported although it is unchanged.
    EXPECT_EQ(wholeRecords, (std::vector<std::pair<int32_t, uint32_t>>{{7, 0}, {7, 0}, {5, 0}}));

    // SetData changes existing records only, IDs read as decimal or 0x.
    t.Add(10, L"ten");
    // SetData reads records without a root element; "0x0A" matches record 10, and ID 99 matches
    // nothing, so it is not added.
    CMarkup update(L"<UserClassSub ID=\"5\" Name=\"changed\"/><UserClassSub ID=\"0x0A\" Sort=\"4\"/>"
                   L"<UserClassSub ID=\"99\" Name=\"absent\"/>");
    ASSERT_TRUE(t.table.SetData(update));
    EXPECT_EQ(t.table.GetItemValue(5, 3), L"changed");
    EXPECT_EQ(t.table.GetItemValue(10, 4), L"4");
    EXPECT_FALSE(t.table.GetListData(99).first);
}

TEST(ListData, SetDataNeverRewritesTheID)
{
    Table t;
    t.Add(10, L"ten");
    t.notices.clear();
    CMarkup update(L"<UserClassSub ID=\"0x0A\" Name=\"hex\" Sort=\"4\"/>");
    ASSERT_TRUE(t.table.SetData(update));
    const TreeListItemPtr ten = t.table.GetListData(10).second;
    ASSERT_TRUE(ten);
    EXPECT_EQ(ten->GetItemDataVal(1), 10);
    // The ID column keeps its decimal text "10", not the "0x0A" text it was matched by.
    EXPECT_EQ(ten->GetItemData(1), L"10");
    EXPECT_EQ(ten->GetItemData(3), L"hex");
    // Only the changed columns 3 and 4 are reported: there is no notice for the ID column and none
    // with column 0.
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{10, 3}, {10, 4}}));

    // Saved and read back, the record is still 10.
    CMarkup saved;
    ASSERT_TRUE(t.table.Export(saved, -1, ListDataFilter(), false));
    Table reloaded;
    ASSERT_TRUE(ImportXml(reloaded.table, saved.GetDoc()));
    EXPECT_EQ(reloaded.Ids(), std::vector<uint32_t>{10});
    EXPECT_EQ(reloaded.table.GetItemValue(10, 4), L"4");
}

TEST(ListData, RecordsThatLeaveNoLongerReachTheTable)
{
    std::vector<int32_t> seen;  // record IDs of before- and after-change calls
    auto table = std::make_unique<CListData>(kClassMeta, 6, L"UserClass", L"UserClassSub");
    table->SetCallback(
        [&seen](int32_t id, uint32_t, const std::wstring&, const std::wstring&) {
            seen.push_back(id);
            return true;
        },
        [&seen](int32_t id, uint32_t) { seen.push_back(id); });
    auto add = [&table](uint32_t id) {
        TreeListItemPtr record = table->NewListDataItem();
        record->SetItemDataVal(1, id);
        return table->AddListData(record).second;
    };
    const TreeListItemPtr removed = add(1);
    const TreeListItemPtr cleared = add(2);
    ASSERT_TRUE(removed && cleared);
    ASSERT_TRUE(table->DelListData(1));
    seen.clear();
    // After removal the change still succeeds on the record itself, but neither hook is called.
    EXPECT_TRUE(removed->SetItemData(3, L"after delete"));
    EXPECT_TRUE(seen.empty());

    table->clear();
    EXPECT_TRUE(cleared->SetItemData(3, L"after clear"));
    EXPECT_TRUE(seen.empty());

    const TreeListItemPtr outlives = add(3);
    // The table is destroyed while the test still holds record 3.
    table.reset();
    seen.clear();
    EXPECT_TRUE(outlives->SetItemData(3, L"after the table"));
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(outlives->GetItemData(3), L"after the table");
}

TEST(ListData, BadXmlChangesNothing)
{
    Table t;
    t.Add(1, L"kept");
    t.notices.clear();
    // The root tag does not match, so the import fails.
    EXPECT_FALSE(ImportXml(t.table, L"<Users><UserClassSub ID=\"2\"/></Users>"));
    EXPECT_FALSE(ImportXml(t.table, L"<UserClass><UserClassSub ID=\"3\"></UserClass>"));  // malformed
    CMarkup nothing;
    EXPECT_FALSE(t.table.Import(nothing));
    EXPECT_EQ(t.Ids(), std::vector<uint32_t>{1});
    EXPECT_TRUE(t.notices.empty());

    // A record whose import is refused is dropped.
    t.table.SetCallback([](int32_t, uint32_t column, const std::wstring&, const std::wstring& text) {
        // The before-change hook refuses the name "bad", so the record with ID 4 is dropped while
        // the import as a whole still succeeds.
        return !(column == 3 && text == L"bad");
    }, TreeListAfterChange());
    ASSERT_TRUE(ImportXml(t.table, L"<UserClass><UserClassSub ID=\"4\" Name=\"bad\"/>"
                                   L"<UserClassSub ID=\"6\" Name=\"good\"/></UserClass>"));
    EXPECT_EQ(t.Ids(), (std::vector<uint32_t>{1, 6}));
}

TEST(ListData, UpdateListDataCopiesIntoStoredRecord)
{
    Table t;
    TreeListItemPtr stored = t.Add(3, L"old");
    t.notices.clear();
    TreeListItemPtr edit = t.table.NewListDataItem();
    edit->SetItemDataVal(1, 3);
    edit->SetItemData(3, L"new");
    // The edit's values are copied into the stored object, which keeps its identity, and column 3
    // and then the whole record are reported.
    EXPECT_TRUE(t.table.UpdateListData(edit));
    EXPECT_EQ(stored->GetItemData(3), L"new");
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{3, 3}, {3, 0}}));
    t.notices.clear();
    // Passing the stored record itself raises only the whole-record notice.
    EXPECT_TRUE(t.table.UpdateListData(stored));  // same object: only the notice
    EXPECT_EQ(t.notices, (std::vector<std::pair<int32_t, uint32_t>>{{3, 0}}));
    edit->SetItemDataVal(1, 4);
    // No record has ID 4, and null is refused as well.
    EXPECT_FALSE(t.table.UpdateListData(edit));
    EXPECT_FALSE(t.table.UpdateListData(TreeListItemPtr()));
}

TEST(ListData, JsonFormsAndImports)
{
    Table t;
    t.Add(2, L"b");
    t.Add(1, L"a");
    boost::json::array boostRows;
    ASSERT_TRUE(t.table.Export(boostRows, -1, ListDataFilter(), TreeListColumnFilter()));
    const std::string boostText = boost::json::serialize(boostRows);
    EXPECT_EQ(Jq(boostText, "[.[] | .ID] | join(\",\")"), "1,2");
    // Each row holds the ID and then the six columns in kClassMeta order; Name and remark come out
    // as strings and the rest as numbers.
    EXPECT_EQ(Jq(boostText, ".[0] | [.[] | type] | join(\",\")"), "number,string,number,number,number,string,number");

    rapidjson::Document doc;
    doc.SetArray();
    ASSERT_TRUE(t.table.Export(doc, doc.GetAllocator(), -1,
                               [](const TreeListItemPtr& r, const TreeListPath&) { return r->GetItemDataVal(1) == 2; },
                               [](int id, const std::wstring&) { return id <= 3; }));
    EXPECT_EQ(CompactJson(doc), R"([{"ID":"2","Name":"b"}])");

    // Non-objects are passed over; duplicates and ID-less copies dropped.
    Table in;
    // 7 and "s" are not objects; "4" as a string matches the earlier 4, so the second record is
    // dropped; the first record without an ID is stored under 0, and the second without an ID
    // clashes with it and is dropped.
    boost::json::array rows = boost::json::parse(R"([7, {"ID":4,"Name":"x"}, "s", {"ID":"4","Name":"dup"}, {"Name":"noid"}, {"Name":"noid2"}])").as_array();
    EXPECT_TRUE(in.table.Import(rows));
    EXPECT_EQ(in.Ids(), (std::vector<uint32_t>{0, 4}));
    EXPECT_EQ(in.table.GetItemValue(4, 3), L"x");
    EXPECT_EQ(in.table.GetListData(0).second->GetItemData(3), L"noid");

    rapidjson::Document rapidRows;
    // Key case is ignored ("id", "NAME"), and a boolean for Disable makes that record's import
    // fail.
    rapidRows.Parse(R"([1, {"id":"9","NAME":"r"}, {"ID":8,"Disable":true}])");
    Table rapid;
    EXPECT_TRUE(rapid.table.Import(rapidRows));
    EXPECT_EQ(rapid.Ids(), std::vector<uint32_t>{9});  // the object with true fails its import
    rapidjson::Document notArray;
    notArray.Parse(R"({"ID":1})");
    // A top-level object is refused, and the table is left as it was.
    EXPECT_FALSE(rapid.table.Import(notArray));
    EXPECT_EQ(rapid.Ids(), std::vector<uint32_t>{9});
}
