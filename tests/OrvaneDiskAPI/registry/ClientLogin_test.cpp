// The client program's login on a real message connection: accepted and
// refused logins, protocol levels, upload logins with the right and the
// wrong password, automatic adding; the password verifier of reply 56
// recomputed by python's hashlib; requests before login and unknown codes
// close; the delayed detach after a close, at once after a shutdown report;
// two logins back to back on one connection.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"
#include "tests/support/HeldJobPool.h"
#include "tests/support/WaitUntil.h"

#include <future>

namespace
{
constexpr uint32_t kIP = 0xC0A8010A;  // 192.168.1.10

// hashlib's PBKDF2 of the password with the hex salt, as the client checks it.
std::string PythonVerifier(const std::string& password, const std::string& saltHex)
{
    const std::string script = "import hashlib,sys; s=bytes.fromhex(sys.argv[2]); "
                               "print('pbkdf2-sha256\\$10000\\$'+sys.argv[2]+'\\$'+"
                               "hashlib.pbkdf2_hmac('sha256', sys.argv[1].encode(), s, 10000, 32).hex(), end='')";
    return Shell("python3 -c \"" + script + "\" '" + password + "' '" + saltHex + "'");
}

TEST_F(ClientLink, LoginsAcceptRefuseAndGrantUploadByTheirRules)
{
    Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    struct Case
    {
        const char* what;
        const wchar_t* mac;
        uint64_t level;
        uint64_t upload;
        const wchar_t* adminPassword;
        const wchar_t* sentPassword;
        bool autoAdd;
        uint64_t accepted;
        bool uploadBit;
    } cases[] = {
        {"known computer", L"00:11:22:33:44:01", 5, 0, L"", L"", false, 1, false},
        {"level 4 client", L"00:11:22:33:44:01", 4, 0, L"", L"", false, 1, false},
        {"unknown level 6", L"00:11:22:33:44:01", 6, 0, L"", L"", false, 0, false},
        {"unknown computer, no auto-add", L"00:11:22:33:44:99", 5, 0, L"", L"", false, 0, false},
        {"unknown computer added", L"00:11:22:33:44:98", 5, 0, L"secret", L"", true, 1, false},
        {"upload, right password", L"00:11:22:33:44:01", 5, 1, L"secret", L"secret", false, 1, true},
        {"upload, wrong password", L"00:11:22:33:44:01", 5, 1, L"secret", L"Secret", false, 0, false},
        {"upload, no password set", L"00:11:22:33:44:01", 5, 1, L"", L"anything", false, 1, true},
        // A first contact grants no upload permission by itself.
        {"upload from a new computer", L"00:11:22:33:44:97", 5, 1, L"secret", L"", true, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        SetOption(OPT_Password, c.adminPassword);
        SetOption(OPT_AutoAddComputer, c.autoAdd ? L"1" : L"0");
        {
            // Each case starts without the permission.
            SessionPtr known = m_Reg.GetUser(1);
            boost::mutex::scoped_lock lock(known->m_Mutex);
            known->m_byOnlineFlags &= static_cast<uint8_t>(~CiSCSISession::kUploadAllowed);
        }
        auto client = Connect();
        ClientReply_ reply;
        Login(*client, c.mac, L"", L"", &reply, c.level, c.upload, c.sentPassword, 4242);
        EXPECT_EQ(reply.p[0], 4242u);
        EXPECT_EQ(reply.p[1], c.accepted);
        EXPECT_EQ(reply.p[2], 2u);
        const std::wstring verifier = ItemText(reply.body, CListDataCommon::kString1);
        if (c.accepted && *c.adminPassword)
        {
            const std::string salt = m_Server.GetOptionUtf8(OPT_PasswordSalt);
            EXPECT_EQ(salt.size(), 32u);
            EXPECT_EQ(ws2utf8(verifier), PythonVerifier(ws2utf8(c.adminPassword), salt));
            EXPECT_EQ(verifier.find(c.adminPassword), std::wstring::npos);
        }
        else
        {
            EXPECT_TRUE(verifier.empty()) << ws2utf8(verifier);
        }
        if (!c.accepted)
        {
            EXPECT_TRUE(client->WaitClosed());
        }
        SessionPtr known = m_Reg.GetUser(1);
        if (wcscmp(c.mac, L"00:11:22:33:44:01") == 0)
        {
            EXPECT_EQ((known->m_byOnlineFlags & CiSCSISession::kUploadAllowed) != 0, c.uploadBit);
        }
        client->Close();
    }
    // The verifier's salt survives a restart of the settings.
    const std::string salt = m_Server.GetOptionUtf8(OPT_PasswordSalt);
    CiSCSIServer again(m_Dir.path());
    ASSERT_TRUE(again.m_Option.Load());
    EXPECT_EQ(again.GetOptionUtf8(OPT_PasswordSalt), salt);
}

TEST_F(ClientLink, ARefusedUploadLoginLeavesTheSessionAgain)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    SetOption(OPT_Password, L"secret");
    auto client = Connect();
    EXPECT_FALSE(Login(*client, L"00:11:22:33:44:01", L"", L"", nullptr, 5, 1, L"wrong"));
    EXPECT_TRUE(client->WaitClosed());
    Drain();
    boost::mutex::scoped_lock lock(pc->m_Mutex);
    for (const auto& slot : pc->m_ClientConnects)
        EXPECT_FALSE(slot);
    EXPECT_EQ(pc->m_byOnlineFlags & CiSCSISession::kOnlineClient, 0);
}

TEST_F(ClientLink, AnythingButALoginFirstAndUnknownCodesClose)
{
    Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    struct Case
    {
        const char* what;
        bool login;
        uint16_t code;
    } cases[] = {
        {"disk list before login", false, 6},
        {"unknown code", true, 1234},
        {"reply code sent as a request", true, 56},
        {"upload write without permission", true, 59},
        {"disk deletion without permission", true, 9},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto client = Connect();
        if (c.login)
        {
            ASSERT_TRUE(Login(*client, L"00:11:22:33:44:01", L"", L"", nullptr));
        }
        client->Take();
        client->Send(c.code, 1);
        EXPECT_TRUE(client->WaitClosed());
        EXPECT_TRUE(client->Take().empty());
    }
}

TEST_F(ClientLink, AClosedConnectionStaysInItsSessionForTheDelayOrLeavesAtOnceAfterAShutdown)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    auto slots = [&] {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        size_t n = 0;
        for (const auto& slot : pc->m_ClientConnects)
            n += slot ? 1 : 0;
        return n;
    };
    EXPECT_EQ(std::chrono::milliseconds(CClientConnect(m_Server).m_DetachDelay).count(), 25000);
    m_DetachDelay = 400ms;
    for (bool shutdown : {false, true})
    {
        SCOPED_TRACE(shutdown ? "after a shutdown report" : "plain close");
        auto client = Connect();
        ASSERT_TRUE(Login(*client, L"00:11:22:33:44:01", L"", L"", nullptr));
        Drain();
        ASSERT_EQ(slots(), 1u);
        if (shutdown)
        {
            client->Send(94, 1);
            ASSERT_TRUE(client->WaitCode(95));
            Drain();
        }
        const auto closed = std::chrono::steady_clock::now();
        client->Close();
        if (!shutdown)
        {
            std::this_thread::sleep_for(150ms);
            Drain();
            EXPECT_EQ(slots(), 1u);  // still held within the delay
        }
        const auto deadline = closed + 3s;
        while (slots() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(slots(), 0u);
        const auto took = std::chrono::steady_clock::now() - closed;
        if (shutdown)
            EXPECT_LT(took, 300ms);
        else
            EXPECT_GE(took, 400ms);
    }
    EXPECT_EQ(pc->m_byOnlineFlags & CiSCSISession::kOnlineClient, 0);
}
}  // namespace

// Two logins sent back to back on one connection run one after the other:
// the second finds the first's result and only repeats reply 56, and after
// a refusal it finds the connection closed. Either way, once every
// connection has closed and its delay has passed, no slot of the computer
// holds a dead connection and its client program is offline.
TEST_F(ClientLink, LoginsBackToBackOnOneConnectionLeaveNoSlotBehind)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    SetOption(OPT_Password, L"secret");
    const struct
    {
        const char* what;
        uint64_t firstUpload;
        const wchar_t* firstPassword;
        size_t accepted;
    } cases[] = {
        {"two plain logins", 0, L"", 2},
        {"a refused upload login, then a plain one", 1, L"wrong", 0},
    };
    auto held = [&] {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        size_t n = 0;
        for (const auto& slot : pc->m_ClientConnects)
            n += slot ? 1 : 0;
        return std::make_pair(n, (pc->m_byOnlineFlags & CiSCSISession::kOnlineClient) != 0);
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        std::vector<std::shared_ptr<CTestClient>> clients;
        // Many connections, so that two logins on two pool threads would
        // meet at least once.
        for (int i = 0; i < 40; ++i)
        {
            auto client = Connect();
            client->Send(3, 1, 5, c.firstUpload, 0, ItemXml({c.firstPassword, L"00:11:22:33:44:01", L"", L""}));
            client->Send(3, 2, 5, 0, 0, ItemXml({L"", L"00:11:22:33:44:01", L"", L""}));
            if (c.accepted)
            {
                EXPECT_EQ(client->WaitCount(56, c.accepted), c.accepted);
                size_t ok = 0;
                for (const ClientReply_& r : client->Take())
                    ok += r.code == 56 && r.p[1] == 1 ? 1 : 0;
                EXPECT_EQ(ok, c.accepted);
            }
            else
            {
                EXPECT_TRUE(client->WaitClosed());
            }
            clients.push_back(client);
        }
        Drain();
        for (auto& client : clients)
            client->Close();
        EXPECT_TRUE(WaitUntil([&] { return held() == std::make_pair(size_t(0), false); }, 5s))
            << held().first << " slots still held";
    }
}

// A login takes the pool's lock under its connection's (an iSCSI login
// does so on every full login): a stop closing the waiting connections must
// not hold the pool's lock while it waits for a connection's.
TEST_F(ClientLink, AStopClosesWaitingConnectionsWithoutHoldingThePoolsLock)
{
    struct CHeldLink : CClientConnect
    {
        using CClientConnect::CClientConnect;
        using CClientConnect::m_mutex;
    };
    auto client = std::make_shared<CTestClient>(m_Io, m_Sectors);
    auto link = std::make_shared<CHeldLink>(m_Server);
    client->socket().connect(m_Acceptor.local_endpoint());
    m_Acceptor.accept(link->socket());
    ASSERT_TRUE(client->StartRead());
    const std::shared_ptr<CClientConnect> server = link;
    ASSERT_TRUE(m_Reg.m_UnloginClient.start(server));
    m_Clients.push_back(client);
    m_Servers.push_back(server);
    std::future<int> stopped;
    std::future<void> forgot;
    {
        boost::mutex::scoped_lock held(link->m_mutex);
        stopped = std::async(std::launch::async, [&] { return m_Reg.Stop(); });
        std::this_thread::sleep_for(200ms);  // the stop reaches this link's close
        forgot = std::async(std::launch::async, [&] { m_Reg.m_UnloginClient.Forget(server); });
        EXPECT_EQ(forgot.wait_for(5s), std::future_status::ready);
    }
    EXPECT_EQ(stopped.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(client->WaitClosed(5s));
}

// A link whose peer goes while its login waits for the registry: its close
// found no login to undo, so the login must not leave it in the computer.
TEST_F(ClientLink, ALinkClosedWhileItsLoginWaitsIsNotLeftInTheComputer)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    std::shared_ptr<CClientConnect> server;
    auto client = Connect(&server);
    {
        boost::mutex::scoped_lock registry(m_Reg.m_UserMutex);
        client->Send(3, 1, 5, 0, 0, ItemXml({L"", L"00:11:22:33:44:01", L"", L""}));
        std::this_thread::sleep_for(200ms);  // the login reaches the registry's lock
        client->Close();
        ASSERT_TRUE(WaitUntil([&] { return !server->socket().is_open(); }));
    }
    std::this_thread::sleep_for(200ms);  // the login ends
    Drain();
    boost::mutex::scoped_lock lock(pc->m_Mutex);
    for (const auto& slot : pc->m_ClientConnects)
        EXPECT_FALSE(slot);
    EXPECT_EQ(pc->m_byOnlineFlags & CiSCSISession::kOnlineClient, 0);
}

// A link that logged in is no longer its address's unlogged connection,
// even before the posted clean-up of that table has run: a newer connection
// from the same address must not close it as replaced.
TEST_F(ClientLink, ALoggedInLinkStaysWhenANewerOneFromItsAddressArrives)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    auto first = Connect();
    std::shared_ptr<CTestClient> second;
    {
        CHeldJobPool held(m_Server);
        first->Send(3, 1, 5, 0, 0, ItemXml({L"", L"00:11:22:33:44:01", L"", L""}));
        ClientReply_ r;
        ASSERT_TRUE(first->WaitCode(56, &r));
        ASSERT_EQ(r.p[1], 1u);
        second = Connect();
        EXPECT_FALSE(first->WaitClosed(500ms));
    }
    Drain();
    EXPECT_FALSE(first->WaitClosed(200ms));
    boost::mutex::scoped_lock lock(pc->m_Mutex);
    size_t held = 0;
    for (const auto& slot : pc->m_ClientConnects)
        held += slot ? 1 : 0;
    EXPECT_EQ(held, 1u);
    EXPECT_NE(pc->m_byOnlineFlags & CiSCSISession::kOnlineClient, 0);
}

TEST_F(ClientLink, ALoginWhoseVerifierCannotBeMadeIsRefused)
{
    SessionPtr pc = Make(1, L"pc-1", kIP, L"00:11:22:33:44:01");
    SetOption(OPT_Password, L"secret");
    SetOption(OPT_PasswordSalt, L"");
    // No random bytes for a new salt: the client must not read "no password".
    m_Server.m_pRandBytes = [](unsigned char*, int) { return 0; };
    auto client = Connect();
    ClientReply_ reply;
    EXPECT_FALSE(Login(*client, L"00:11:22:33:44:01", L"", L"", &reply));
    EXPECT_EQ(reply.p[1], 0u);
    EXPECT_TRUE(client->WaitClosed());
    Drain();
    std::string log;
    for (auto& file : boost::filesystem::directory_iterator(m_Dir.path()))
        if (file.path().filename().string().rfind("client", 0) == 0)
            log += ReadText(file.path());
    EXPECT_NE(log.find("ERROR!!! login refused: no password verifier"), std::string::npos);
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        EXPECT_EQ(pc->m_byOnlineFlags & CiSCSISession::kOnlineClient, 0);
    }
    // With random bytes again the same computer logs in and gets a verifier.
    m_Server.m_pRandBytes = nullptr;
    auto again = Connect();
    EXPECT_TRUE(Login(*again, L"00:11:22:33:44:01", L"", L"", &reply));
    EXPECT_FALSE(ItemText(reply.body, CListDataCommon::kString1).empty());
}
