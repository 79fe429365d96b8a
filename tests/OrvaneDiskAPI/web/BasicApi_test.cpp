// The /basic-api/ command table over a started core, from python3 as a
// browser would send it (basic_api_table.py: every command, its para1
// forms, statuses, rows and notices), then a scan of every reply, notice
// and log line for the secrets the test set. The password change whose
// save fails, and the inert disk-cache manager, are checked here.
#include <sstream>

#include <boost/filesystem.hpp>
#include <rapidjson/document.h>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/WebSettings.h"
#include "OrvaneDll/foundation/md5.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"

namespace
{
constexpr const char* kAdmin = "AdminSecret1";

uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

std::string Md5(const std::string& text)
{
    return MD5(text.data(), static_cast<uint32_t>(text.size())).hex_digest();
}
}  // namespace

class BasicApiTest : public WebServerTest
{
protected:
    void SetUp() override
    {
        WebServerTest::SetUp();
        {
            CiSCSIServer writer(m_Dir.path());
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
            writer.m_Option.m_pOption->SetItemData(OPT_Password, utf82ws(kAdmin));
            lock.unlock();
            ASSERT_TRUE(writer.m_Option.Save());
        }
        const auto web = m_Dir.path() / WebSettings::kFileName;
        WriteText(web, "{\"KeyPassphrase\": \"PassPhraseSecret4\"}");
        boost::filesystem::permissions(web, boost::filesystem::owner_read | boost::filesystem::owner_write);
        boost::filesystem::create_directories(m_Dir.path() / "boot");
        m_pCore = std::make_shared<CiSCSIServer>(m_Dir.path());
        m_pCore->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_pCore->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        ASSERT_TRUE(m_pCore->Start());
        for (const char* image : {"base5.vhd", "again.vhd"})
            ASSERT_EQ(ORVANEDISK_Create_VHD(*m_pCore, utf82ws((m_Dir.path() / "boot" / image).string()).c_str(),
                                            32ull << 20),
                      1);
        StartWeb();
        Attach(m_pCore);
    }
    void TearDown() override
    {
        WebServerTest::TearDown();
        if (m_pCore)
            m_pCore->Stop();
        m_pHost->SetCore(nullptr);
        m_pCore.reset();
    }
    // The table script's verdict line; its replies and events go to m_Out.
    std::string RunTable(const std::string& mode = "")
    {
        return Shell("timeout 300 python3 " + std::string(ORVANE_TEST_SRC_DIR) + "/basic_api_table.py " +
                     Quote(Url("")) + " " + kAdmin + " " + Quote((m_Dir.path() / "boot").string()) + " " +
                     Quote(m_Out.string()) + " " + mode + " 2>&1");
    }
    std::string In(const std::string& command, const std::string& para1)
    {
        return Api(command, "{\"passwordmd5\": \"" + Md5(kAdmin) + "\", \"para1\": " + para1 + "}");
    }

    std::shared_ptr<CiSCSIServer> m_pCore;
    boost::filesystem::path m_Out = m_Dir.path() / "replies.jsonl";
};

TEST_F(BasicApiTest, EveryCommandOfTheTableAndNoSecretInAnyReplyNoticeOrLog)
{
    const std::string verdict = RunTable();
    EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
    const std::string replies = ReadText(m_Out);
    if (const char* keep = std::getenv("ORVANE_KEEP_REPLIES"))
        WriteText(keep, replies);
    ASSERT_GT(CountOf(replies, "\n"), 150) << "the replies were not recorded";

    // Known secrets, and the texts that would give them away.
    const std::vector<std::string> secrets = {kAdmin,        Md5(kAdmin),        "NewSecret3", Md5("NewSecret3"),
                                              "LoginSecret7", "KEYSECRET5",       "PersonalSecret9",
                                              "PassPhraseSecret4"};
    for (const std::string& secret : secrets)
        EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
    // No secret column in any object of any reply or notice, even empty.
    const std::string columns =
        Shell("jq -c '.. | objects | select(has(\"Password\") or has(\"LoginPassword\") or has(\"WindowsKey\"))' " +
              Quote(m_Out.string()) + " 2>&1 | head -5");
    EXPECT_EQ(columns, "") << columns;
    // A browser's token reaches only that browser: every login token occurs
    // once, in the reply that issued it.
    const std::string tokens = Shell("jq -r 'select(.command == \"loginresponse\" and .status == 0) | .rows.token' " +
                                     Quote(m_Out.string()));
    int seen = 0;
    std::istringstream lines(tokens);
    for (std::string token; std::getline(lines, token);)
    {
        if (token.empty())
            continue;
        ++seen;
        EXPECT_EQ(CountOf(replies, token), 1) << token;
    }
    EXPECT_GE(seen, 3);
    // Every log line the core and the web side wrote.
    const std::string logs = Shell("find " + Quote(m_Dir.path().string()) +
                                   " -type f \\( -name '*.log' -o -name '*.txt' \\) -exec cat {} + 2>/dev/null");
    for (const std::string& secret : secrets)
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(BasicApiTest, CommandsBehindTheCoreGateAnswerNineWhileDetached)
{
    m_pWeb->OnServiceStatusChange(2);
    ASSERT_TRUE(WaitUntil([&] { return !m_pWeb->Layer()->AttachedCore(); }));
    const std::string verdict = RunTable("offline");
    EXPECT_EQ(verdict.rfind("ok ", 0), 0u) << verdict;
}

// The settings file cannot be saved: the change is refused and the old
// password stays the one in force, in memory as in the file.
TEST_F(BasicApiTest, PasswordChangeWhoseSaveFailsKeepsTheOldPassword)
{
    const auto file = m_Dir.path() / "OrvaneDiskAPI.set";
    ASSERT_TRUE(boost::filesystem::exists(file));
    // A backup that cannot be read is the only copy of something: the
    // settings file keeps it and refuses the save.
    const auto backup = m_Dir.path() / "OrvaneDiskAPI.set.bak";
    boost::filesystem::remove_all(backup);
    boost::filesystem::create_directories(backup / "blocker");
    const std::string change = "{\"passwordOld\": \"" + std::string(kAdmin) +
                               "\", \"passwordNew\": \"NewSecret3\", \"passwordNew1\": \"NewSecret3\"}";
    const std::string refused = In("changepwd", change);
    EXPECT_EQ(Jq(refused, ".status"), "1") << refused;
    EXPECT_EQ(Jq(refused, ".command"), "admineditresponse");
    EXPECT_EQ(m_pCore->GetOptionUtf8(OPT_Password), kAdmin);
    EXPECT_EQ(Jq(In("admininfo", "0"), ".status"), "0") << "the old password still logs in";
    EXPECT_EQ(Jq(Api("admininfo", "{\"passwordmd5\": \"" + Md5("NewSecret3") + "\"}"), ".status"), "7");
    // The same through a settings change of the password.
    const std::string set = In("setoption", "{\"Password\": \"NewSecret3\"}");
    EXPECT_EQ(Jq(set, ".status"), "1") << set;
    EXPECT_EQ(m_pCore->GetOptionUtf8(OPT_Password), kAdmin);

    boost::filesystem::remove_all(backup);
    EXPECT_EQ(Jq(In("changepwd", change), ".status"), "0");
    EXPECT_EQ(m_pCore->GetOptionUtf8(OPT_Password), "NewSecret3");
}

// The disk-cache manager reads its requests and keeps nothing.
TEST(DravcelManagerTest, RequestsAreReadAndEveryResultIsZero)
{
    CTempDir dir;
    CiSCSIServer core(dir.path());
    CDravcelManager& manager = core.m_DravcelManager;
    for (const char* text : {R"([{"ID": 1, "Name": "a"}, {"ID": 2}, {"ID": 3}])", "[]", "5", "\"x\"",
                             R"({"NoSuchColumn": [1, {"x": 2}], "Capacity": "not a number"})", "[1, \"a\", {}]"})
    {
        EXPECT_EQ(manager.StartDisksCache_(boost::json::parse(text)), 0) << text;
        rapidjson::Document document;
        document.Parse(text);
        ASSERT_FALSE(document.HasParseError()) << text;
        EXPECT_EQ(manager.StartDisksCache_(document), 0) << text;
    }
    EXPECT_EQ(manager.DiskCacheStop(7), 0);
}

// The table the frame dispatches from holds every name once.
TEST(BasicApiTableTest, EveryNameOnceAndFoundWithoutCase)
{
    std::set<std::string> names;
    for (const basic_api::Command* c = basic_api::Begin(); c != basic_api::End(); ++c)
    {
        EXPECT_TRUE(names.insert(c->name).second) << c->name;
        EXPECT_EQ(basic_api::Find(c->name), c);
        std::string upper = c->name;
        for (char& ch : upper)
            ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        EXPECT_EQ(basic_api::Find(upper), c);
    }
    EXPECT_EQ(names.size(), 79u);
    EXPECT_EQ(basic_api::Find("nosuchcommand"), nullptr);
}

// The super-user login check of a client computer and its user-log entry.
TEST(CoreLoginTest, AdministratorPasswordIsExactAndOnlyPersonalLoginsAreLogged)
{
    CTempDir dir;
    CLogSystem userLog(true);
    boost::filesystem::create_directories(dir.path() / "userlog");
    ASSERT_TRUE(userLog.StartLog(dir.path() / "userlog", L"user"));
    CiSCSIServer core(dir.path());
    auto session = std::make_shared<CiSCSISession>(core);
    auto logged = [&] { return ReadFolderText(dir.path() / "userlog"); };

    // No administrator password: anything is accepted.
    EXPECT_TRUE(core.CheckLogin(L"", L"whatever", false, session));
    core.m_Option.m_pOption->SetItemData(OPT_Password, L"Secret");
    const struct
    {
        const wchar_t* password;
        bool personal, accepted;
    } cases[] = {{L"Secret", false, true}, {L"secret", false, false}, {L"Secret ", false, false},
                 {L"", false, false},      {L"wrong", true, false},   {L"Secret", true, true}};
    for (const auto& c : cases)
        EXPECT_EQ(core.CheckLogin(L"bob", c.password, c.personal, session), c.accepted) << c.password;
    // One entry: the personal-flagged login that got in; no password in it.
    const std::string text = logged();
    EXPECT_EQ(CountOf(text, "User : bob, logined from IP:"), 1) << text;
    EXPECT_EQ(text.find("Secret"), std::string::npos);
    EXPECT_EQ(core.LogLogin(L"", L"Secret", session), 1);
    EXPECT_EQ(CountOf(logged(), "Unlock screen from IP:"), 1);
}

namespace
{
// The core's own stop and start, reported to the web server as the
// management API does.
class CRestartingHost : public IWebCoreHost
{
public:
    explicit CRestartingHost(std::shared_ptr<CiSCSIServer> core) : m_pCore(std::move(core)) {}
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return m_pCore; }
    bool IsCoreStarted() override { return m_pCore->IsStarted(); }
    int StartCore() override { return m_pCore->Start() ? 1 : 0; }
    int StopCore() override { return m_pCore->Stop(); }

private:
    std::shared_ptr<CiSCSIServer> m_pCore;
};
}  // namespace

// restartiscsi answers before anything changes; the browsers then see the
// server go offline (3) and come back (1), and the commands work again.
TEST_F(BasicApiTest, RestartRepliesFirstThenTheServerGoesOfflineAndBack)
{
    m_pWeb.reset();
    m_pWeb = std::make_unique<CWebServer>(std::make_shared<CRestartingHost>(m_pCore), WebSetup());
    ASSERT_TRUE(m_pWeb->Start());
    m_nHttp = m_pWeb->HttpPort();
    CWebServer* web = m_pWeb.get();
    m_pCore->SetStatusListener2([web](int status) { web->OnServiceStatusChange(status); });
    m_pWeb->OnServiceStatusChange(1);
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->AttachedCore() == m_pCore; }));

    const std::string token = Jq(Api("login", "{\"para1\": {\"password\": \"" + std::string(kAdmin) + "\"}}"),
                                 ".rows.token");
    ASSERT_EQ(token.size(), 42u);
    CRawClient stream(m_nHttp);
    ASSERT_TRUE(stream.SendAll("GET /basic-api/serversse/connect/" + token +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n"));
    std::string events;
    ASSERT_TRUE(stream.ReadUntil(events, "text/event-stream", 1, std::chrono::seconds(10)));

    const std::string restart = In("restartiscsi", "0");
    EXPECT_EQ(Jq(restart, ".status"), "0") << restart;
    EXPECT_EQ(Jq(restart, ".command"), "restartiscsiresponse");
    ASSERT_TRUE(stream.ReadUntil(events, "\"online\":1", 1, std::chrono::seconds(30))) << events;
    const size_t offline = events.find("\"online\":3");
    ASSERT_NE(offline, std::string::npos) << events;
    EXPECT_LT(offline, events.find("\"online\":1")) << events;
    EXPECT_NE(events.find("servereditresponse"), std::string::npos) << events;
    ASSERT_TRUE(WaitUntil([&] { return m_pWeb->Layer()->AttachedCore() == m_pCore; }));
    EXPECT_EQ(Jq(In("serverstatus", "0"), ".status"), "0");
    EXPECT_TRUE(m_pCore->IsStarted());
    m_pCore->SetStatusListener2(nullptr);
}
