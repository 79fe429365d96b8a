// The /basic-api/ frame's login rules: passwords and digests, the token
// table, the loopback-only empty password, and no secret in any reply.
#include "OrvaneDll/foundation/md5.h"
#include "tests/OrvaneDiskAPI/web/WebServerFixture.h"
#include "tests/support/NetnsPair.h"

namespace
{
std::string Md5(const std::string& text)
{
    return MD5(text.data(), static_cast<uint32_t>(text.size())).hex_digest();
}
std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}
}  // namespace

class WebLoginTest : public WebServerTest
{
protected:
    std::string Login(const std::string& password, const std::string& extra = "")
    {
        return Api("login", "{\"para1\": {\"password\": " + boost::json::serialize(boost::json::value(password)) + "}}",
                   extra);
    }
    static std::string Status(const std::string& reply) { return Jq(reply, ".status"); }
    static std::string Token(const std::string& reply) { return Jq(reply, ".rows.token"); }
    // A command behind the login gate and before the core gate: 4 once in, 7 when not.
    std::string GateWithToken(const std::string& token)
    {
        return Status(Api("serverinfo", "{}", "-H " + Quote("token: " + token)));
    }
};

TEST_F(WebLoginTest, FrameErrorsBeforeAnyLogin)
{
    StartWeb();
    // A JSON array instead of an object is turned away with status 8 before any password is looked
    // at, and the reply's message and command texts are compared exactly as the server writes
    // them.
    const std::string array = Api("serverinfo", "[1,2]");
    EXPECT_EQ(Status(array), "8");
    EXPECT_EQ(Jq(array, ".message"), "request command is not josn format");
    EXPECT_EQ(Jq(array, ".command"), "notjsoncommand");
    // With no command name after /basic-api/ the reply is 5; an empty body gives 6 because neither
    // a password nor a digest can be found, and serverid falls back to 0.
    const std::string noName = Shell("curl -s -X POST " + Url("/basic-api/"));
    EXPECT_EQ(Status(noName), "5");
    EXPECT_EQ(Jq(noName, ".message"), "can not find request command");
    const std::string noDigest = Api("serverinfo", "");
    EXPECT_EQ(Status(noDigest), "6");
    EXPECT_EQ(Jq(noDigest, ".command"), "notfindpasswordmd5");
    EXPECT_EQ(Jq(noDigest, ".serverid"), "0");
    // Comments and a trailing comma are accepted; serverid echoes numbers only.
    EXPECT_EQ(Jq(Api("login", "{/* c */ \"serverid\": 7, \"para1\": {\"password\": \"x\"},}"), ".serverid"), "7");
    // A serverid given as a JSON string is not echoed: the reply carries 0, as when none is sent.
    EXPECT_EQ(Jq(Api("login", "{\"serverid\": \"7\"}"), ".serverid"), "0");
}

TEST_F(WebLoginTest, AdministratorPasswordAndDigest)
{
    StartWeb();
    Attach(MakeCore(L"Secret1"));
    // Each candidate is tried against the core's password Secret1: the case-flipped spelling
    // passes with 0, while a prefix, a longer string or an empty one gets 2, so case is ignored
    // but length is not.
    const struct
    {
        std::string password;
        const char* status;
    } cases[] = {{"Secret1", "0"}, {"sECRET1", "0"}, {"Secret", "2"}, {"Secret12", "2"}, {"", "2"}};
    for (const auto& c : cases)
        EXPECT_EQ(Status(Login(c.password)), c.status) << c.password;
    // The digest works in place of a password on any command, in either case; the digest of a
    // different password, or the right one missing its first character, gets 7.
    const std::string digest = Md5("Secret1");
    for (const std::string& d : {digest, Lower(digest)})
        EXPECT_EQ(Status(Api("serverinfo", "{\"passwordmd5\": \"" + d + "\"}")), "0") << d;
    EXPECT_EQ(Status(Api("serverinfo", "{\"passwordmd5\": \"" + Md5("Secret") + "\"}")), "7");
    EXPECT_EQ(Status(Api("serverinfo", "{\"passwordmd5\": \"" + digest.substr(1) + "\"}")), "7");

    // A digest logs in but is no token, and no reply carries either secret.
    const std::string reply = Login("Secret1");
    const std::string token = Token(reply);
    EXPECT_EQ(Jq(reply, ".rows.user.passwordmd5"), "");
    EXPECT_EQ(Jq(reply, ".rows.user.password"), "");
    EXPECT_EQ(Jq(reply, ".rows.credentials"), "");
    for (const std::string& secret : {std::string("Secret1"), digest, Lower(digest)})
        EXPECT_EQ(reply.find(secret), std::string::npos) << reply;
    // The token's leading 32 characters must differ from the lowercase digest, and a token-shaped
    // header made of the digest plus a number is refused with 7, so knowing the digest does not
    // give a token.
    EXPECT_NE(token.substr(0, 32), Lower(digest));
    EXPECT_EQ(GateWithToken(digest + "1700000000"), "7");
    EXPECT_EQ(GateWithToken(token), "0");
    // Every file written under the test directory is scanned for the plain password.
    EXPECT_EQ(ReadFolderText(m_Dir.path()).find("Secret1"), std::string::npos);
}

TEST_F(WebLoginTest, TokensLiveUntilLogoutOrPasswordChange)
{
    StartWeb();
    Attach(MakeCore(L"pw"));
    // With -D - the response headers come before the body in one string, so the Set-Cookie line
    // can be searched directly.
    const std::string login = Shell("curl -s -D - -X POST -d '{\"para1\":{\"password\":\"pw\"}}' " + Url("/basic-api/login"));
    // The relay cookie: the token, out of the page scripts' reach.
    EXPECT_NE(login.find("Set-Cookie: orvane_relay="), std::string::npos);
    EXPECT_NE(login.find("HttpOnly; SameSite=Strict"), std::string::npos);
    const std::string a = Token(Login("pw")), b = Token(Login("pw")), c = Token(Login("pw"));
    EXPECT_EQ(GateWithToken(a), "0");
    EXPECT_EQ(GateWithToken(a.substr(0, 31)), "6");  // too short to be a token: no digest at all
    EXPECT_EQ(Status(Api("logout", "{}", "-H " + Quote("token: " + a))), "0");
    EXPECT_EQ(GateWithToken(a), "7");
    EXPECT_EQ(GateWithToken(b), "0");
    // A core restart keeps the tokens.
    m_pWeb->OnServiceStatusChange(2);
    // Waits until the layer has really let go of the core, so the next gate check runs with no
    // core attached.
    ASSERT_TRUE(WaitUntil([&] { return !m_pWeb->Layer()->AttachedCore(); }));
    EXPECT_EQ(GateWithToken(b), "0");
    Attach(MakeCore(L"pw"));
    EXPECT_EQ(GateWithToken(b), "0");
    // A password change clears the token table: b and c, both live a moment ago, now get 7.
    m_pWeb->OnOptionsPasswordChanged();
    EXPECT_EQ(GateWithToken(b), "7");
    EXPECT_EQ(GateWithToken(c), "7");
}

TEST_F(WebLoginTest, ThousandLoginsGiveDistinctTokens)
{
    StartWeb();
    Attach(MakeCore(L"pw"));
    // All thousand logins share one raw connection, twenty pipelined per write over fifty rounds;
    // `pending` carries bytes read past one response into the next ReadResponse call.
    CRawClient client(m_nHttp);
    const std::string body = "{\"para1\":{\"password\":\"pw\"}}";
    const std::string request = "POST /basic-api/login HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    std::set<std::string> tokens;
    std::string pending;
    for (int round = 0; round < 50; ++round)
    {
        std::string batch;
        for (int i = 0; i < 20; ++i)
            batch += request;
        ASSERT_TRUE(client.SendAll(batch));
        for (int i = 0; i < 20; ++i)
        {
            std::string response;
            ASSERT_TRUE(ReadResponse(client, pending, response));
            const boost::json::value reply = boost::json::parse(Body(response));
            // Only the token's leading 32 characters are kept, so distinctness is judged on that
            // part alone.
            tokens.insert(std::string(reply.at("rows").at("token").as_string()).substr(0, 32));
        }
    }
    EXPECT_EQ(tokens.size(), 1000u);
    // Below the table's bound: every one is still live.
    EXPECT_EQ(m_pWeb->Layer()->m_Tokens.Size(), 1000u);
}

TEST_F(WebLoginTest, EmptyPasswordOnlyFromLoopback)
{
    // When the namespace pair cannot be made, the test is skipped with the reason Create gave.
    CNetnsPair ns;
    std::string why;
    if (!ns.Create(why))
        GTEST_SKIP() << why;
    // The server is started inside namespace A and listens on every address, so A reaches it over
    // loopback and B reaches it at A's address.
    ASSERT_TRUE(ns.EnterA());
    WebServerSetup setup = WebSetup();
    setup.listenAddress = boost::asio::ip::address_v4::any();
    StartWeb(setup);
    ns.Leave();
    const std::string local = Url("/basic-api/login");
    const std::string remote = "http://" + std::string(CNetnsPair::kAddressA) + ":" + std::to_string(m_nHttp) +
                               "/basic-api/login";
    auto post = [&](const std::string& side, const std::string& url, const std::string& body) {
        return Status(Shell("ip netns exec " + side + " curl -s -m 10 -X POST -d " + Quote(body) + " " + url));
    };
    // `a` and `b` name the namespaces handed to ip netns exec: an empty password logs in from A
    // over loopback, while from B both an empty password and a digest are refused with 2.
    const std::string a = "orvmc" + std::to_string(::getpid()) + "a";
    const std::string b = "orvmc" + std::to_string(::getpid()) + "b";
    EXPECT_EQ(post(a, local, "{\"para1\":{\"password\":\"\"}}"), "0");
    EXPECT_EQ(post(b, remote, "{\"para1\":{\"password\":\"\"}}"), "2");
    EXPECT_EQ(post(b, remote, "{\"passwordmd5\":\"d47674ac2c7e54972b55dccb0338e717\"}"), "2");
    // A wrong non-empty password fails even over loopback.
    EXPECT_EQ(post(a, local, "{\"para1\":{\"password\":\"anything\"}}"), "2");
}

TEST_F(WebLoginTest, DefaultPasswordReplacesTheEmptyOne)
{
    // A settings file readable by the owner only sets DefaultPassword: with no core the empty
    // password is refused and the default is accepted in any case, and once a core with its own
    // password is attached the default no longer logs in.
    WriteText(m_Dir.path() / "OrvaneWeb.set", "{\"DefaultPassword\": \"Dflt\"}");
    ::chmod((m_Dir.path() / "OrvaneWeb.set").c_str(), 0600);
    StartWeb();
    EXPECT_EQ(Status(Login("")), "2");
    EXPECT_EQ(Status(Login("dflt")), "0");
    Attach(MakeCore(L"Real"));
    EXPECT_EQ(Status(Login("Dflt")), "2");
    EXPECT_EQ(Status(Login("Real")), "0");
}

TEST_F(WebLoginTest, CommandsPassTheGatesThenAreUnknown)
{
    StartWeb();
    // Logs in with the empty password before any core exists; the 42-character token then gets 9
    // while no core is attached, and after attaching an unknown name passes both gates and gets 4
    // with empty rows and total 0.
    const std::string token = Token(Login(""));
    ASSERT_EQ(token.size(), 42u);
    const std::string offline = Api("diskinfoall", "{}", "-H " + Quote("token: " + token));
    EXPECT_EQ(Status(offline), "9");
    EXPECT_EQ(Jq(offline, ".command"), "serveroffline");
    Attach(MakeCore(L""));
    const std::string unknown = Api("AddDisks", "{}", "-H " + Quote("token: " + token));
    EXPECT_EQ(Status(unknown), "4");
    EXPECT_EQ(Jq(unknown, ".command"), "unknowcommand");
    EXPECT_EQ(Jq(unknown, ".requestcommand"), "AddDisks");
    EXPECT_EQ(Jq(unknown, ".message"), "unknow request command : AddDisks");
    EXPECT_EQ(Jq(unknown, ".rows | length"), "0");
    EXPECT_EQ(Jq(unknown, ".total"), "0");
}
