// The ID-list routines, the paging record and the edit-many routine, each
// with recording operations in place of a manager.
#include "OrvaneDiskAPI/web/JsonEditIDs.h"
#include "OrvaneDiskAPI/web/JsonIDsCommand.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace
{
// Builds an operation's reply: a "rows" array with one {"ID": n} object per id, in the order
// given. For example, RowsOf({1, 11}) gives two rows, and the gathering routines count rows toward
// "total".
boost::json::object RowsOf(std::initializer_list<int> ids)
{
    boost::json::array rows;
    for (int id : ids)
        rows.push_back(boost::json::object{{"ID", id}});
    return boost::json::object{{"rows", rows}};
}
}  // namespace

TEST(JsonIDsCommand, VisitsEachIdOnceInAscendingOrder)
{
    struct Case
    {
        const char* text;
        std::vector<uint32_t> calls;
        int result;
    };
    // Each case gives the ID text, the ids the operation must see in order, and the expected
    // result; -5 is the default passed in, returned when no ID is parsed.
    const Case cases[] = {
        {"7;3;7;;", {3, 7}, 7},  // the last call's result
        {"", {}, -5},            // the default, no call
        {";;", {}, -5},
        {"x;0x10;12abc", {0, 12, 16}, 16},  // no digits is ID 0, hex after 0x
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> calls;
        // The operation returns its own id, so the result shows which call ran last. For "7;3;7;;"
        // the empty pieces and the repeated 7 fall away, 3 and 7 are visited in that order, and 7
        // comes back.
        const int result = DeleteIDsJsonCommand(std::string(c.text), -5, [&](uint32_t id) {
            calls.push_back(id);
            return static_cast<int>(id);
        });
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(result, c.result);
    }
    std::vector<uint32_t> wide;
    // The wide-string form parses the same way; the comma expression records the id and then
    // yields 0.
    DeleteIDsJsonCommand(std::wstring(L"9;3"), 0, [&](uint32_t id) { return wide.push_back(id), 0; });
    EXPECT_EQ(wide, (std::vector<uint32_t>{3, 9}));
}

TEST(JsonIDsCommand, ObjectRoutineGathersRowsOfSuccessesOnly)
{
    // 1 succeeds with two rows, 2 fails with 10 (its rows are not taken).
    auto op = [](uint32_t id, boost::json::object* one) {
        *one = id == 1 ? RowsOf({1, 11}) : RowsOf({2});
        return id == 1 ? 0 : 10;
    };
    boost::json::object reply;
    // Ids are visited as 1 then 2, and the reply holds only id 1's two rows, so total is 2 and the
    // answer is 0 although id 2 returned 10.
    EXPECT_EQ(DeleteIDsJsonCommandObject(std::string("2;1"), reply, 0, op), 0);
    EXPECT_EQ(reply.at("rows").as_array().size(), 2u);
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);

    // The reset lets each check see only what the routine itself wrote into the reply.
    reply = {};
    // Both ids return 10, so no rows are taken: the reply still gets an empty array and total 0,
    // and 10 is answered.
    EXPECT_EQ(DeleteIDsJsonCommandObject(std::string("2;3"), reply, 0, op), 10);
    EXPECT_TRUE(reply.at("rows").as_array().empty());
    EXPECT_EQ(reply.at("total").as_uint64(), 0u);

    // A success whose rows are no array adds nothing; an empty list writes [] and 0.
    reply = {};
    EXPECT_EQ(DeleteIDsJsonCommandObject(std::string("4"), reply, 0,
                                         [](uint32_t, boost::json::object* one) {
                                             (*one)["rows"] = boost::json::object{{"ID", 4}};
                                             return 0;
                                         }),
              0);
    EXPECT_TRUE(reply.at("rows").as_array().empty());
    reply = {};
    int calls = 0;
    // With no id the operation never runs, the default 7 is returned, and "rows" and "total" are
    // still written.
    EXPECT_EQ(DeleteIDsJsonCommandObject(std::string(""), reply, 7,
                                         [&](uint32_t, boost::json::object*) { return ++calls; }),
              7);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(reply.at("total").as_uint64(), 0u);
}

TEST(JsonIDsCommand, SubObjectRoutineSkipsWhatAnEarlierCallRemoved)
{
    // Removing 5 also removes 7.
    std::vector<uint32_t> calls;
    // The third argument lets a call name further ids it removed, which the routine must then
    // skip.
    auto op = [&](uint32_t id, boost::json::object* one, std::set<uint32_t>* more) {
        calls.push_back(id);
        if (id == 5)
            more->insert(7);
        if (one)
            *one = id == 5 ? RowsOf({5, 7}) : RowsOf({static_cast<int>(id)});
        return id == 9 ? 0 : 1;
    };
    boost::json::object reply;
    // "7;5;8" is sorted to 5, 7, 8; calling 5 puts 7 into the set, so only 5 and 8 are called.
    // Total 3 counts id 5's two rows plus id 8's one, even though both calls returned 1.
    EXPECT_EQ(DeleteIDsJsonCommandSubObject(std::string("7;5;8"), &reply, 1, op), 1);
    EXPECT_EQ(calls, (std::vector<uint32_t>{5, 8}));
    EXPECT_EQ(reply.at("total").as_uint64(), 3u);

    calls.clear();
    // A null reply is accepted, and the call for 9 returns 0.
    EXPECT_EQ(DeleteIDsJsonCommandSubObject(std::string("9"), nullptr, 1, op), 0);  // nothing done
    // Ids 5 and 9 are called in that order; 5 returns 1 and 9 returns 0, and the routine answers
    // 1.
    EXPECT_EQ(DeleteIDsJsonCommandSubObject(std::string("5;9"), nullptr, 1, op), 1);  // a later failure
    reply = {};
    EXPECT_EQ(DeleteIDsJsonCommandSubObject(std::string(""), &reply, 1, op), 1);
    EXPECT_TRUE(reply.at("rows").as_array().empty());
    EXPECT_EQ(reply.at("total").as_uint64(), 0u);
}

TEST(JsonIDsCommand, SubRoutineReportsTheDoneIdsWhenTheLastCallSucceeded)
{
    std::vector<std::wstring> reports;
    auto report = [&](boost::json::object&, const std::wstring& ids) { reports.push_back(ids); };
    // Id 2 adds 20 to the set of done ids; only id 4 returns 0.
    auto op = [](uint32_t id, std::set<uint32_t>* more) {
        if (id == 2)
            more->insert(20);
        return id == 4 ? 0 : 1;
    };
    boost::json::object reply;
    // Calls go 2 then 3, both returning 1, and the report receives the sorted done ids, including
    // the added 20, as "2;3;20".
    EXPECT_EQ(ProcessIDsJsonCommandSub(std::string("3;2"), reply, 1, op, report), 1);
    // Ids 2 and 4 are called; the last returns 0, so no report is made for this call.
    EXPECT_EQ(ProcessIDsJsonCommandSub(std::string("2;4"), reply, 1, op, report), 0);  // last failed
    // An empty list makes no call, returns the default 1, and still reports an empty id text.
    EXPECT_EQ(ProcessIDsJsonCommandSub(std::string(""), reply, 1, op, report), 1);
    EXPECT_EQ(reports, (std::vector<std::wstring>{L"2;3;20", L""}));
}

TEST(JsonIDsCommand, Para1RoutineReadsIdsAndArgumentsFromEveryKind)
{
    struct Case
    {
        const char* json;
        std::set<uint32_t> ids;
        int64_t para1;
        std::string para2;
    };
    // IDs may be a number, a ';' string (deduplicated and sorted), or the whole para itself as a
    // string or number. para1 may be a number or a numeric string, and a missing para2 is empty.
    // Arrays, null, booleans and objects without IDs parse no id.
    const Case cases[] = {
        {R"({"IDs": 12, "para1": 5, "para2": "x"})", {12}, 5, "x"},
        {R"({"IDs": "4;2;4", "para1": "7"})", {2, 4}, 7, ""},
        {R"("8;1")", {1, 8}, 0, ""},
        {"3", {3}, 0, ""},
        {R"({"para1": 5})", {}, 0, ""},
        {"[1,2]", {}, 0, ""},
        {"null", {}, 0, ""},
        {"true", {}, 0, ""},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.json);
        std::vector<IDsPara1_> calls;
        std::vector<std::wstring> reports;
        boost::json::object reply;
        const int result = IDsPara1JsonCommand(
            boost::json::parse(c.json), reply, 9,
            [&](const std::set<uint32_t>& ids, int64_t para1, const std::string& para2) {
                calls.push_back({ids, para1, para2});
                return 1;
            },
            [&](boost::json::object&, const std::wstring& ids) { reports.push_back(ids); });
        // Without ids the routine returns the default 9 and neither calls the operation nor
        // reports.
        if (c.ids.empty())
        {
            EXPECT_EQ(result, 9);
            EXPECT_TRUE(calls.empty());
            EXPECT_TRUE(reports.empty());
            continue;
        }
        EXPECT_EQ(result, 1);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].ids, c.ids);
        EXPECT_EQ(calls[0].para1, c.para1);
        EXPECT_EQ(calls[0].para2, c.para2);
        // With ids, the operation is called once with the whole set, and its nonzero result brings
        // one report of the joined ids.
        EXPECT_EQ(reports, (std::vector<std::wstring>{JoinIDs(c.ids)}));
    }
    // A zero result makes no report.
    boost::json::object reply;
    int reported = 0;
    EXPECT_EQ(IDsPara1JsonCommand(
                  boost::json::parse("5"), reply, 1, [](const std::set<uint32_t>&, int64_t, const std::string&) { return 0; },
                  [&](boost::json::object&, const std::wstring&) { ++reported; }),
              0);
    EXPECT_EQ(reported, 0);
}

TEST(PageSetQuery, ParameterKindsFillTheirFields)
{
    PAGE_SET_QUERY_ record;
    // A string holding one number is taken as the class id; "5;6" below is taken as an id list
    // instead.
    ProcessPageSetQueryPara(boost::json::parse(R"("5")"), &record);
    EXPECT_EQ(record.ClassID, 5);
    EXPECT_TRUE(record.IDs.empty());

    // The reset restores the record's defaults, which the checks here show as ClassID -1, PageSize
    // 0 and PageNum 1.
    record = {};
    ProcessPageSetQueryPara(boost::json::parse(R"("5;6")"), &record);
    EXPECT_EQ(record.IDs, L"5;6");
    EXPECT_EQ(record.ClassID, -1);
    EXPECT_EQ(record.PageSize, 0);

    record = {};
    ProcessPageSetQueryPara(boost::json::parse(R"({"PageNum": 3})"), &record);
    EXPECT_EQ(record.PageNum, 3);
    // The object form sets the page size to 2000 when the request names none.
    EXPECT_EQ(record.PageSize, 2000);
    EXPECT_EQ(record.ClassID, -1);

    record = {};
    ProcessPageSetQueryPara(boost::json::parse(R"({"IDs": "1;2", "ClassID": "4", "OrderBy": "Name", "Desc": 1,
                                                   "SearchKey": "pc", "PageSize": 10, "PageNum": 2})"),
                            &record);
    EXPECT_EQ(record.IDs, L"1;2");
    EXPECT_EQ(record.ClassID, 4);
    EXPECT_EQ(record.OrderBy, L"Name");
    EXPECT_EQ(record.Desc, 1);
    EXPECT_EQ(record.SearchKey, L"pc");
    EXPECT_EQ(record.PageSize, 10);
    EXPECT_EQ(record.PageNum, 2);

    // An empty string, a fraction, a boolean, an array or null leaves every default in place.
    for (const char* nothing : {"\"\"", "1.5", "true", "[3]", "null"})
    {
        SCOPED_TRACE(nothing);
        record = {};
        ProcessPageSetQueryPara(boost::json::parse(nothing), &record);
        EXPECT_EQ(record.ClassID, -1);
        EXPECT_TRUE(record.IDs.empty());
        EXPECT_EQ(record.PageSize, 0);
        EXPECT_EQ(record.PageNum, 1);
    }
    record = {};
    ProcessPageSetQueryPara(boost::json::parse("7"), &record);
    EXPECT_EQ(record.ClassID, 7);
    ProcessPageSetQueryPara(boost::json::parse("7"), nullptr);  // no record: nothing
}

TEST(PageSetQuery, IdTotalRowsCountFromTheFirstId)
{
    boost::json::object target;
    // Row i gets ID 1 + i and Total equal to element i, so seven values give IDs 1 to 7, and the
    // last row has Total 7.
    JsonArrayToIDTotal(std::array<uint32_t, 7>{1, 2, 3, 4, 5, 6, 7}, target, "onlineuserweek", 1);
    const auto& rows = target.at("onlineuserweek").as_array();
    ASSERT_EQ(rows.size(), 7u);
    EXPECT_EQ(rows[0].as_object().at("ID").as_int64(), 1);
    EXPECT_EQ(rows[6].as_object().at("Total").as_uint64(), 7u);
}

TEST(JsonEditIDs, EditsEveryListedRecordOrStopsAtTheMissingOne)
{
    std::map<uint32_t, std::string> names{{4, "a"}, {5, "b"}, {6, "c"}};
    // The routine puts each listed id into the request's "ID" before this reader runs; an id
    // missing from names yields 2.
    auto toRecord = [&](const boost::json::object& request, std::pair<uint32_t, std::string>& record) {
        const uint32_t id = static_cast<uint32_t>(GetJsonMember(boost::json::value(request), "ID", int64_t(-1)));
        if (!names.count(id))
            return 2;
        record = {id, std::string(request.at("Name").as_string())};
        return 0;
    };
    std::vector<uint32_t> edited;
    auto editOne = [&](const std::pair<uint32_t, std::string>& record, boost::json::object& one) {
        names[record.first] = record.second;
        edited.push_back(record.first);
        one["ID"] = record.first;
        return 0;
    };
    boost::json::value request = boost::json::parse(R"({"IDs": "6;4", "ID": "0", "Name": "lab"})");
    boost::json::object reply;
    // "6;4" is edited in ascending order, 4 and then 6, with total 2; record 5 is never touched,
    // and the request's "ID" is left as the string it was.
    EXPECT_EQ((ProcessBoostJsonEditIDsCommand<std::pair<uint32_t, std::string>>(request, reply, toRecord, editOne)),
              0);
    EXPECT_EQ(edited, (std::vector<uint32_t>{4, 6}));
    EXPECT_EQ(reply.at("total").as_uint64(), 2u);
    EXPECT_TRUE(request.as_object().at("ID").is_string());  // the ID keeps its kind
    EXPECT_EQ(names[5], "b");

    names.erase(6);
    edited.clear();
    reply = {};
    request = boost::json::parse(R"({"IDs": "4;6", "Name": "x"})");
    // Id 4 is edited before 6 turns out missing; the routine then returns 2 and leaves the reply
    // empty.
    EXPECT_EQ((ProcessBoostJsonEditIDsCommand<std::pair<uint32_t, std::string>>(request, reply, toRecord, editOne)),
              2);
    EXPECT_EQ(edited, (std::vector<uint32_t>{4}));  // 4 stays edited
    EXPECT_TRUE(reply.empty());

    // An empty IDs string, a numeric IDs, an array, or no IDs at all each return 2.
    for (const char* bad : {R"({"IDs": ""})", R"({"IDs": 4})", "[]", R"({"Name": "x"})"})
    {
        SCOPED_TRACE(bad);
        request = boost::json::parse(bad);
        EXPECT_EQ((ProcessBoostJsonEditIDsCommand<std::pair<uint32_t, std::string>>(request, reply, toRecord,
                                                                                     editOne)),
                  2);
    }
}
