// Status rows and lists: selection by IDs, class and search key, sorting,
// paging and the direct mode, in both JSON forms (read back with jq and
// compared with each other); the status record walk and the statistics.
#include <gtest/gtest.h>

#include <fstream>

#include <boost/json/serialize.hpp>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kNet = 0xC0A80100;  // 192.168.1.0

// Fixture with the server's IO thread running and 27 computers registered straight into the
// connect manager, so each test starts from the same list.
class ComputerStatus : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Server.GetJobPool()->StartIOThread();
        // 25 computers of class 1, pc-1 .. pc-25 at 192.168.1.1 .. .25.
        for (uint32_t id = 1; id <= 25; ++id)
            Add(id, L"pc-" + std::to_wstring(id), kNet + id, 1, false);
        // Added through AddNewSession_, so it is left out of the plain list (26 of 27) but still
        // comes back when asked for by ID.
        Add(26, L"new-26", kNet + 100, 1, true);             // provisional
        Add(27, L"LAB-27", 0x0A00001B, 2, false);            // 10.0.0.27, another class
    }
    // Builds a session as DHCP would, then sets its class and a LastModify of 1000 + id, so
    // computer 1 reports 1001. The underscore methods are called with m_UserMutex held.
    void Add(uint32_t id, const std::wstring& name, uint32_t ip, uint32_t classID, bool provisional)
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        s->AddFromDHCP(id, name, CMac(), ip, provisional ? 1 : 0);
        s->m_nClassID = classID;
        s->m_tLastModify = 1000 + id;
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        if (provisional)
            m_Reg.AddNewSession_(s);
        else
            m_Reg.AddSession_(s);
    }
    // Both forms of the list; they must agree exactly.
    std::string List(PAGE_SET_QUERY_* query)
    {
        PAGE_SET_QUERY_ copy = query ? *query : PAGE_SET_QUERY_();
        boost::json::object answer;
        EXPECT_TRUE(m_Reg.GetComputerStatus(answer, query));
        rapidjson::Document older;
        EXPECT_TRUE(m_Reg.GetComputerStatus(older, query ? &copy : nullptr));
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        older.Accept(writer);
        // The two serialized forms must match byte for byte, key order included.
        const std::string text = boost::json::serialize(answer);
        EXPECT_EQ(text, buffer.GetString());
        if (query)
            EXPECT_EQ(copy.PageNum, query->PageNum);
        return text;
    }
    // Writes the JSON to the temp directory and runs jq -c through the shell. The filter sits in
    // single quotes, so it must not contain one. Only trailing newlines are cut, so several
    // outputs stay joined by "\n".
    std::string Jq(const std::string& json, const std::string& filter)
    {
        const auto path = m_Dir.path() / "list.json";
        std::ofstream(path.string()) << json;
        std::string out = Shell("jq -c '" + filter + "' '" + path.string() + "'");
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out;
    }

    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    // A reference into m_Server, valid only as long as the fixture lives.
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
};

TEST_F(ComputerStatus, ListsSelectSortAndPageByTheQuery)
{
    // total and rowIDs are jq's compact text; pageAfter is the PageNum the call leaves in the
    // query.
    struct Case
    {
        const char* what;
        std::wstring ids;
        int64_t classID;
        std::wstring orderBy;
        int desc;
        std::wstring search;
        int pageSize, pageNum;
        const char* total;
        const char* rowIDs;
        int pageAfter;
    } cases[] = {
        {"IDs ignore class, search and provisional", L"3;26", 2, L"", 0, L"zzz", 0, 1, "2", "[3,26]", 1},
        {"search by name without case", L"", -1, L"", 0, L"PC-1", 0, 1, "11",
         "[1,10,11,12,13,14,15,16,17,18,19]", 1},
        {"search by address", L"", -1, L"", 0, L"10.0.0.", 0, 1, "1", "[27]", 1},
        {"class filter", L"", 2, L"", 0, L"", 0, 1, "1", "[27]", 1},
        {"address sorts as text", L"", 1, L"ip", 0, L"", 4, 1, "25", "[1,10,11,12]", 1},
        {"name sorts descending", L"", 1, L"NAME", 1, L"", 3, 1, "25", "[9,8,7]", 1},
        {"an unknown column lists in ID order", L"", 1, L"Comment", 0, L"", 3, 2, "25", "[4,5,6]", 2},
        {"a page past the end is the last", L"", 1, L"", 0, L"", 10, 5, "25", "[21,22,23,24,25]", 3},
        {"page 0 is the first", L"", 1, L"", 0, L"", 10, 0, "25", "[1,2,3,4,5,6,7,8,9,10]", 1},
        {"one page holding all ignores the page number", L"", 2, L"", 0, L"", 30, 2, "1", "[27]", 2},
        {"no match", L"", 7, L"", 0, L"", 10, 1, "0", "[]", 0},
    };
    // Worked cases: "PC-1" matches pc-1 and pc-10..pc-19, giving 11. Addresses sort as text, so
    // .1, .10, .11, .12 come before .2. Names descending put pc-9 above pc-25. 25 rows at 10 per
    // page make 3 pages, so page 5 becomes 3 (rows 21..25). A query with no match leaves PageNum
    // at 0.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        PAGE_SET_QUERY_ q;
        q.IDs = c.ids;
        q.ClassID = c.classID;
        q.OrderBy = c.orderBy;
        q.Desc = c.desc;
        q.SearchKey = c.search;
        q.PageSize = c.pageSize;
        q.PageNum = c.pageNum;
        const std::string json = List(&q);
        EXPECT_EQ(Jq(json, ".total"), c.total);
        EXPECT_EQ(Jq(json, "[.rows[].ID]"), c.rowIDs);
        EXPECT_EQ(q.PageNum, c.pageAfter);
        // Every answer has exactly two keys, total before rows.
        EXPECT_EQ(Jq(json, "keys_unsorted"), "[\"total\",\"rows\"]");
    }
    // No query: every stored computer, provisional ones left out.
    EXPECT_EQ(Jq(List(nullptr), ".total"), "26");
}

TEST_F(ComputerStatus, RowsCarryLiveFiguresOnlyWhileOnline)
{
    // Computer 2 is online through a TFTP transfer only.
    m_Reg.m_fnTftpTransfer = [](uint32_t ip, uint32_t& speed, uint64_t& sent, uint64_t& received) {
        if (ip != kNet + 2)
            return false;
        speed = 10;
        sent = 4096;
        received = 512;
        return true;
    };
    m_Reg.GetUser(2)->OnTftpOnline(1);
    PAGE_SET_QUERY_ q;
    q.IDs = L"1;2";
    const std::string json = List(&q);
    // An offline row carries just these six keys.
    EXPECT_EQ(Jq(json, ".rows[0] | keys_unsorted"),
              "[\"ID\",\"Online\",\"OnlineTime\",\"EnableUpload\",\"TypeID\",\"LastModify\"]");
    // TypeID is the class set by Add, and LastModify is 1000 + 1.
    EXPECT_EQ(Jq(json, ".rows[0] | [.Online, .TypeID, .LastModify]"), "[0,1,1001]");
    // Bytes sent map to ReadSize and bytes received to WriteSize.
    EXPECT_EQ(Jq(json, ".rows[1] | [.Online, .ReadSize, .WriteSize, .ReadSpeed]"), "[1,4096,512,10]");
    EXPECT_EQ(Jq(json, ".rows[1] | keys_unsorted | length"), "14");

    // The walk of status records: the offline stored computers only.
    std::vector<uint32_t> offline;
    // The last argument picks offline (0) or online (1) records. The 26 stored computers minus
    // online computer 2 leave 25; provisional 26 is never walked.
    m_Reg.StatusGetUserAll(
        [](const _userstatus* s, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(s->m_dwID); },
        &offline, 0);
    EXPECT_EQ(offline.size(), 25u);
    EXPECT_EQ(std::count(offline.begin(), offline.end(), 2u), 0);
    EXPECT_EQ(std::count(offline.begin(), offline.end(), 26u), 0);
    std::vector<uint32_t> online;
    m_Reg.StatusGetUserAll(
        [](const _userstatus* s, void* context) { static_cast<std::vector<uint32_t>*>(context)->push_back(s->m_dwID); },
        &online, 1);
    EXPECT_EQ(online, (std::vector<uint32_t>{2}));
}

// Feeds the request-parameter overload with raw JSON; its return value is not checked here.
TEST_F(ComputerStatus, QueriesReadFromRequestParameters)
{
    struct Case
    {
        const char* json;
        const char* total;
    } cases[] = {
        {"2", "1"},                                  // a number is a class
        {"\"2\"", "1"},                              // one ID text is a class
        {"\"3;5\"", "2"},                            // several are IDs
        {"{\"PageNum\":2,\"ClassID\":1}", "25"},    // PageSize 2000 when absent
    };
    for (const Case& c : cases)
    {
        boost::json::object answer;
        m_Reg.GetComputerStatus(answer, boost::json::parse(c.json));
        EXPECT_EQ(Jq(boost::json::serialize(answer), ".total"), c.total) << c.json;
    }
}

TEST_F(ComputerStatus, TheDashboardHasHourAndDayRows)
{
    // Sets the last hour slot and the first day slot, so the rows can be matched by index.
    m_Reg.m_OnlineToday[23] = 5;
    m_Reg.m_OnlineThisWeek[0] = 9;
    boost::json::object answer;
    EXPECT_TRUE(m_Reg.GetBigScreenAll(answer));
    const std::string json = boost::json::serialize(answer);
    // Hour rows are numbered 0..23, while the week1 day rows below are numbered 1..7.
    EXPECT_EQ(Jq(json, "[.onlineuserday[].ID] == [range(24)]"), "true");
    EXPECT_EQ(Jq(json, "[.onlineuserweek1[].ID]"), "[1,2,3,4,5,6,7]");
    // Two filters yield two lines, kept apart by the newline that Jq leaves between them.
    EXPECT_EQ(Jq(json, ".onlineuserday[23].Total, .onlineuserweek[0].Total"), "5\n9");
    EXPECT_EQ(Jq(json, ".onlineuserday1 | length"), "24");
}
}  // namespace
