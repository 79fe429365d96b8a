// The older command set on /command.json, asked by curl: what it does
// differently from /basic-api/ (strict JSON with bounded nesting, only
// login without a digest, no default rows, its own rows and lists), and
// the login rules it shares.
#include "OrvaneDll/foundation/md5.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

namespace
{
std::string Md5(const std::string& text)
{
    return MD5(text.data(), static_cast<uint32_t>(text.size())).hex_digest();
}
}  // namespace

class WebCommandSetTest : public WebServerTest
{
protected:
    std::string Cmd(const std::string& command, const std::string& body, const std::string& extra = "")
    {
        return Shell("curl -s -m 30 -X POST --data-binary " + Quote(body) + " " + extra + " " +
                     Quote(Url("/command.json/" + command)));
    }
    // A command with the administrator digest of "pw".
    std::string In(const std::string& command, const std::string& para1 = "")
    {
        return Cmd(command, "{\"passwordmd5\": \"" + Md5("pw") + "\"" + (para1.empty() ? "" : ", \"para1\": " + para1) +
                                "}");
    }
    static std::string Status(const std::string& reply) { return Jq(reply, ".status"); }
};

TEST_F(WebCommandSetTest, BodiesMustBeStrictJsonOfBoundedDepth)
{
    StartWeb();
    Attach(MakeCore(L"pw"));
    const struct
    {
        std::string body;
        const char* status;
    } cases[] = {
        {"{\"para1\": {\"password\": \"pw\"},}", "8"},       // trailing comma
        {"{/* c */ \"para1\": {\"password\": \"pw\"}}", "8"},  // comment
        {"{\"para1\": {\"password\": \"pw\"}} x", "8"},       // something after the value
        {"[1, 2]", "8"},                                       // not an object
        {"{\"para1\": {\"password\": \"pw\"}}", "0"},
        {"", "2"},  // an empty body is an empty object
    };
    for (const auto& c : cases)
    {
        const std::string reply = Cmd("login", c.body);
        EXPECT_EQ(Status(reply), c.status) << c.body << " -> " << reply;
    }
    const std::string notJson = Cmd("login", "{,}");
    EXPECT_EQ(Jq(notJson, ".command"), "notjsoncommand");
    EXPECT_EQ(Jq(notJson, ".message"), "request command is not josn format");

    // 32 levels parse, 33 do not; a 1 MiB run of "[" is refused without a crash.
    auto nested = [](int depth) {
        return "{\"para1\": {\"password\": \"pw\"}, \"x\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               "}";
    };
    EXPECT_EQ(Status(Cmd("login", nested(32))), "0");
    EXPECT_EQ(Status(Cmd("login", nested(33))), "8");
    const boost::filesystem::path deep = m_Dir.path() / "deep.json";
    WriteText(deep, std::string(1 << 20, '['));
    const std::string reply = Shell("curl -s -m 30 -X POST --data-binary @" + Quote(deep.string()) + " " +
                                    Quote(Url("/command.json/login")));
    EXPECT_EQ(Status(reply), "8");
    EXPECT_EQ(Status(In("admininfo")), "0");  // still serving
}

TEST_F(WebCommandSetTest, OnlyLoginGoesWithoutADigestAndNoReplyGetsDefaultRows)
{
    StartWeb();
    const std::string noDigest = Cmd("serverinfo", "{}");
    EXPECT_EQ(Status(noDigest), "6");
    EXPECT_EQ(Jq(noDigest, ".command"), "notfindpasswordmd5");
    EXPECT_EQ(Jq(noDigest, "has(\"rows\") or has(\"total\")"), "false");
    EXPECT_EQ(Status(Cmd("", "{}")), "5");
    EXPECT_EQ(Status(Cmd("", "{\"command\": \"logout\"}")), "6");  // only login goes without
    EXPECT_EQ(Jq(Cmd("", "{\"command\": \"Login\"}"), ".command"), "loginresponse");

    // No core attached: the server row says online 0 and the core gate closes.
    Attach(MakeCore(L"pw"));
    m_pWeb->OnServiceStatusChange(2);
    ASSERT_TRUE(WaitUntil([&] { return !m_pWeb->Layer()->AttachedCore(); }));
    const std::string info = In("serverinfo");
    EXPECT_EQ(Status(info), "0") << info;
    EXPECT_EQ(Jq(info, ".rows | length"), "1");
    EXPECT_EQ(Jq(info, ".rows[0].online"), "0");
    EXPECT_EQ(Jq(info, ".rows[0].passwordmd5"), "");
    EXPECT_EQ(Jq(info, ".total"), "1");
    EXPECT_EQ(Jq(In("serverinfoall"), ".command"), "serverinfoallresponse");
    const std::string offline = In("serverstatus");
    EXPECT_EQ(Status(offline), "9");
    EXPECT_EQ(Jq(offline, ".command"), "serveroffline");
    const std::string logout = In("logout");
    EXPECT_EQ(Jq(logout, "keys_unsorted"), "[\"command\",\"status\",\"requestcommand\",\"message\",\"serverid\"]");
}

TEST_F(WebCommandSetTest, LoginAndAdministratorRowsCarryNoSecret)
{
    StartWeb();
    Attach(MakeCore(L"pw"));
    EXPECT_EQ(Status(Cmd("login", "{\"para1\": {\"password\": \"nope\"}}")), "2");
    const std::string login = Cmd("login", "{\"para1\": {\"PASSWORD\": \"pw\"}}");
    ASSERT_EQ(Status(login), "0") << login;
    EXPECT_EQ(Jq(login, ".rows.details.sessionId"), "0");
    EXPECT_EQ(Jq(login, ".rows.user.role"), "admin");
    EXPECT_EQ(Jq(login, ".rows.user.passwordmd5"), "");
    const std::string token = Jq(login, ".rows.token");
    EXPECT_EQ(login.find(Md5("pw")), std::string::npos) << login;
    // The token is a live one of the table, and a made-up digest+time is not.
    EXPECT_EQ(Status(Cmd("admininfo", "{}", "-H " + Quote("token: " + token))), "0");
    EXPECT_EQ(Status(Cmd("admininfo", "{}", "-H " + Quote("token: " + Md5("pw") + "1700000000"))), "7");
    const std::string admin = In("admininfo");
    EXPECT_EQ(Jq(admin, ".rows"), "{\"id\":0,\"name\":\"localiscsiserver\",\"password\":\"\",\"passwordmd5\":\"\","
                                  "\"role\":\"admin\"}");
    EXPECT_EQ(Jq(In("nosuchcommand"), ".command"), "unknowcommand");
}

TEST_F(WebCommandSetTest, QueriesAndSettingsOnAnAttachedCore)
{
    StartWeb();
    auto core = MakeCore(L"pw");
    Attach(core);
    // Commas separate the IDs of the info queries: unknown IDs give no rows.
    const std::string info = In("computerinfo", "\"3,5\"");
    EXPECT_EQ(Status(info), "0") << info;
    EXPECT_EQ(Status(In("computerinfo", "5")), "3");
    EXPECT_EQ(Status(In("removecomputer", "\"\"")), "3");
    EXPECT_EQ(Status(In("removecomputer", "\";;\"")), "0");  // names no ID: nothing runs
    EXPECT_EQ(Status(In("diskcachestatus")), "1");

    const std::string options = In("getoptions");
    EXPECT_EQ(Status(options), "0") << options;
    EXPECT_EQ(options.find("\"Password\""), std::string::npos);

    // A change that needs a restart says so; the new password logs every
    // connection out, and the old digest no longer logs in.
    const std::string set = In("setoptions", "{\"iSCSIPort\": 3999}");
    EXPECT_EQ(Status(set), "0") << set;
    EXPECT_EQ(Jq(set, ".needrestart"), "1");
    EXPECT_EQ(Jq(set, "has(\"rows\")"), "false");
    EXPECT_EQ(core->GetOptionVal(OPT_iSCSIPort), 3999);
    EXPECT_EQ(Status(In("setoptions", "5")), "3");
    EXPECT_EQ(Status(In("setoptions", "{\"Password\": \"new\"}")), "0");
    EXPECT_EQ(Status(In("admininfo")), "7");
    EXPECT_EQ(Status(Cmd("admininfo", "{\"passwordmd5\": \"" + Md5("new") + "\"}")), "0");
}

TEST_F(WebCommandSetTest, DiskJobCommandsTakeARecordAndAnswerForTheNamedJob)
{
    StartWeb();
    auto core = MakeCore(L"pw");
    Attach(core);
    const struct
    {
        const char* command;
        const char* para1;
        const char* status;
    } cases[] = {
        // A stopped core queues no job, and none is there to cancel.
        {"savewriteback", "{\"SystemDiskID\": 77}", "1"},
        {"compress", "{\"systemdiskid\": 77}", "1"},
        {"cancelwriteback", "{\"SystemDiskID\": 77, \"ComputerID\": 3}", "1"},
        {"cancelcompress", "{\"SystemDiskID\": 77}", "1"},
        {"querywriteback", "{\"SystemDiskID\": 77}", "0"},
        {"querycompress", "{\"SystemDiskID\": 77}", "0"},
        // Anything but a record is a parameter error.
        {"savewriteback", "77", "3"},
        {"compress", "\"77\"", "3"},
        {"querywriteback", "[77]", "3"},
        {"cancelcompress", "", "3"},
    };
    for (const auto& c : cases)
    {
        const std::string reply = In(c.command, c.para1);
        EXPECT_EQ(Status(reply), c.status) << c.command << " " << c.para1 << ": " << reply;
    }
    // The file browser lists the server folder the record names.
    WriteText(m_Dir.path() / "listed.txt", "x");
    const std::string files = In("browerfiles", "{\"Path\": \"" + m_Dir.path().string() + "\"}");
    EXPECT_EQ(Status(files), "0") << files;
    EXPECT_EQ(Jq(files, "[.rows[] | select(.Name == \"listed.txt\")] | length"), "1") << files;
    EXPECT_EQ(Status(In("browerfiles", "\"/\"")), "3");

    // A job that is not queued reads as done.
    const std::string query = In("querycompress", "{\"SystemDiskID\": 77}");
    EXPECT_EQ(Jq(query, ".savepercent"), "100") << query;
    EXPECT_EQ(Jq(query, ".command"), "querycompressresponse") << query;
}
