// The desktop link's handler over real loopback TCP (so the peer's owner is
// the kernel's answer): the login gate, the user information and what it
// brings back, the super-user request passed to the server or checked
// offline against a verifier that python3's hashlib makes, the client
// commands, and the requests of other local programs, refused to a process
// of uid 65534 (a python3 desktop under setpriv) and passed on from root.
#include "OrvaneInstall/service/AdminClient.h"

#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <mutex>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
// One decoded message as the peer sees it: the command, all four 64-bit parameters, and the
// payload with its padding cut off and, when the header says so, inflated.
struct Frame
{
    uint16_t command = 0;
    uint64_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    std::string data;
};

// Builds a frame the way the link expects it: a header of msg_head::kSize bytes carrying command,
// p1 and p2 (p3 and p4 are zero), the big-endian payload length, then the payload and zero bytes
// up to PaddedLength of that length.
std::string Wire(uint16_t command, uint64_t p1, uint64_t p2, const std::string& data)
{
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, command, p1, p2, 0, 0);
    StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
    std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
    frame += data;
    // The padding is counted from the unpadded size, so a 5-byte payload gains PaddedLength(5) - 5
    // zero bytes and the length field still says 5.
    frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
    return frame;
}

// Serialises a list item with the given column texts as UTF-8 XML, the payload form the handler
// parses; an empty list gives an item with no columns.
std::string ItemXml(std::initializer_list<std::pair<uint32_t, std::wstring>> columns)
{
    CListDataCommon item;
    for (auto& [column, text] : columns)
        item.SetItemData(column, text);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// Returns the kString1 column of a payload, or "<unreadable>" when either the XML or the item
// parse fails, so a bad payload shows up as a mismatching string in EXPECT_EQ.
std::wstring String1(const Frame& frame)
{
    CMarkup xml;
    CListDataCommon item;
    if (!xml.SetDoc(utf82ws(frame.data)) || !item.SetData(xml))
        return L"<unreadable>";
    return item.GetItemData(CListDataCommon::kString1);
}

// One end of a message link, read and written by the test itself.
struct CWirePeer
{
    explicit CWirePeer(boost::asio::io_context& io) : socket(io) {}
    void Send(uint16_t command, uint64_t p1 = 0, uint64_t p2 = 0, const std::string& data = "")
    {
        // Blocking write of the whole frame; p3 and p4 always go out as zero.
        const std::string bytes = Wire(command, p1, p2, data);
        boost::asio::write(socket, boost::asio::buffer(bytes));
    }
    // The next message that is not a heartbeat; false at end of stream.
    bool Next(Frame& frame)
    {
        // Loops so that heartbeats, a command of 0 with no payload, never reach the test.
        for (;;)
        {
            uint8_t head[msg_head::kSize];
            boost::system::error_code error;
            boost::asio::read(socket, boost::asio::buffer(head), error);
            if (error)
                return false;
            frame.command = LoadBE16(head + msg_head::kCommand);
            frame.p1 = LoadBE64(head + msg_head::kParam1);
            frame.p2 = LoadBE64(head + msg_head::kParam2);
            frame.p3 = LoadBE64(head + msg_head::kParam3);
            frame.p4 = LoadBE64(head + msg_head::kParam4);
            // The length field counts the bytes as sent; the uncompressed field is checked below
            // to tell whether they are zlib data.
            const uint32_t length = LoadBE32(head + msg_head::kDataLength);
            const uint32_t plain = LoadBE32(head + msg_head::kUncompressed);
            // The read covers the padding as well, so the next header starts at the right byte;
            // the string is cut back to the real length afterwards.
            std::string data(msg_head::PaddedLength(length), '\0');
            // A padded length of zero would make a zero-byte read, so it is skipped.
            if (!data.empty())
                boost::asio::read(socket, boost::asio::buffer(data), error);
            if (error)
                return false;
            data.resize(length);
            // A non-zero uncompressed size that differs from the sent length marks a zlib payload;
            // an equal size means the bytes are already plain.
            if (plain != 0 && plain != length)
            {
                std::string out(plain, '\0');
                uLongf size = plain;
                uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           length);
                // The buffer is cut to the size uncompress reports back through size.
                out.resize(size);
                data = out;
            }
            frame.data = data;
            // A command-0 frame that does carry a payload is returned, not skipped as a heartbeat.
            if (frame.command != 0 || length != 0)
                return true;
        }
    }
    // Uses non-fatal EXPECTs, so a missing or wrong message is reported and the test goes on with
    // whatever frame was read.
    Frame Expect(uint16_t command)
    {
        Frame frame;
        EXPECT_TRUE(Next(frame)) << "waiting for " << command;
        EXPECT_EQ(frame.command, command);
        return frame;
    }
    // True only when the next non-heartbeat read fails; any message that arrives first makes it
    // false.
    bool Closed()
    {
        Frame frame;
        return !Next(frame);
    }
    tcp::socket socket;
};

// The handler's client with mode changes and game-disk login and logout recorded rather than
// carried out, and with the boot source forced once hardware init has run.
class CDesktopSideClient : public CAdminClient
{
public:
    // Every requested mode change is stored and reported as done; m_Mutex guards the vector that
    // the test thread copies through ModeChanges.
    bool ChangeSuperUserMode(uint64_t subCommand) override
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_ModeChanges.push_back(subCommand);
        return true;
    }
    // Each call returns the new count, so the first login returns 1.
    int LoginIscsiGameDisk() override { return ++m_nGameLogins; }
    int LogoutIscsiGameDisk() override { return ++m_nGameLogouts; }
    std::vector<uint64_t> ModeChanges()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ModeChanges;
    }
    // After the base init, writes m_nBootSource into m_bIbftGrub under m_ClientLock and only then
    // raises m_bInitDone, so by the time StartClient stops waiting, the boot source the test chose
    // is in place. The tests pair 1 with booting from the firmware table and 2 with a local boot.
    void InitHardwareInfo() override
    {
        CAdminClient::InitHardwareInfo();
        boost::mutex::scoped_lock lock(m_ClientLock);
        m_ServiceStatus.m_IscsiParameter.m_bIbftGrub = m_nBootSource;
        m_bInitDone = true;
    }
    uint8_t m_nBootSource = 2;
    std::atomic<bool> m_bInitDone{false};
    std::atomic<int> m_nGameLogins{0}, m_nGameLogouts{0};

private:
    std::mutex m_Mutex;
    std::vector<uint64_t> m_ModeChanges;
};

class LocalClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The whole ClientSystem is saved so TearDown can put back the folders and the reboot and
        // power-off hooks.
        m_Saved = ClientSystem();
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        // Reboot and power-off only count; the comma expression increments and then returns true
        // as success.
        ClientSystem().reboot = [this] { return ++m_nReboots, true; };
        ClientSystem().powerOff = [this] { return ++m_nPowerOffs, true; };
        // host/Boot must exist for WriteSetIni to place set.ini there.
        fs::create_directories(m_Dir / "host" / "Boot");
    }
    void StartClient(uint8_t bootSource = 2)
    {
        m_Client = std::make_shared<CDesktopSideClient>();
        m_Client->m_nBootSource = bootSource;
        ASSERT_TRUE(m_Client->Start(1));
        // Desktops are connected only after InitHardwareInfo has finished, waiting up to 20 s.
        ASSERT_TRUE(WaitUntil([&] { return m_Client->m_bInitDone.load(); }, 20s));
        int fds[2];
        // The server link runs over an AF_UNIX socket pair wrapped as TCP sockets; fds[0] belongs
        // to the client's connection and fds[1] to m_Server, the test's end.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_Link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                    connect_server);
        m_Link->socket().assign(tcp::v4(), fds[0]);
        m_Server.socket.assign(tcp::v4(), fds[1]);
        ASSERT_TRUE(m_Link->Start());
        m_Client->SetServerLink(m_Link);
        // Port 0 lets the kernel pick a free loopback port; the desktops learn it from
        // local_endpoint.
        m_Acceptor.open(tcp::v4());
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Acceptor.listen();
    }
    // Also called by hand between table cases; because m_Client is reset there, the final call
    // from gtest skips the client part and the closes tolerate sockets that are already shut.
    void TearDown() override
    {
        if (m_Client)
        {
            // The link and client are stopped before the connection objects are released, and the
            // saved ClientSystem goes back last.
            m_Link->Stop();
            m_Client->Stop();
            m_Desktops.clear();
            m_Link.reset();
            m_Client.reset();
        }
        boost::system::error_code ignored;
        m_Acceptor.close(ignored);
        m_Server.socket.close(ignored);
        m_Desk.socket.close(ignored);
        ClientSystem() = m_Saved;
    }
    void ServerLoggedIn(bool on)
    {
        // The login state is changed under the link's own mutex.
        boost::mutex::scoped_lock lock(m_Link->Mutex());
        m_Link->SetLoginState(on ? 1 : 0);
    }
    // Accepts one connection as the service's listener would; false when
    // none came within 20 s or the peer's program ended first.
    bool AcceptDesktop(const std::atomic<bool>* ended = nullptr)
    {
        // Made with local_client, the kind the service's listener gives an incoming desktop.
        auto desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool,
                                                          *m_Client, local_client);
        // Accept is polled every 5 ms so that a python peer that exits without connecting ends the
        // wait through ended instead of the full 20 s.
        m_Acceptor.non_blocking(true);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;)
        {
            boost::system::error_code error;
            m_Acceptor.accept(desktop->socket(), error);
            if (!error)
                break;
            if ((ended && *ended) || std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        // The accepted socket goes back to blocking mode before the connection starts on it.
        desktop->socket().non_blocking(false);
        {
            // The connection joins m_ConnectList under m_ClientLock, the same lock the tests take
            // for the client's other fields.
            boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
            m_Client->m_ConnectList.push_back(desktop);
        }
        m_Desktops.push_back(desktop);
        return desktop->Start();
    }
    // The test's own desktop (a root process), logged in.
    void ConnectDesktop(bool login = true)
    {
        // A blocking connect returns once the kernel has queued the connection on the listening
        // socket, so it can come before accept.
        m_Desk.socket.connect(m_Acceptor.local_endpoint());
        ASSERT_TRUE(AcceptDesktop());
        if (login)
        {
            // Login is command 3; the answer 56 echoes p1 (9 here) and carries 1 in p2 when
            // accepted. LoginGateAndAnswers shows p2 = 6 answered with 0 and the link closed.
            m_Desk.Send(3, 9, 5);
            const Frame answer = m_Desk.Expect(56);
            EXPECT_EQ(answer.p1, 9u);
            EXPECT_EQ(answer.p2, 1u);
        }
    }
    // A python3 desktop run as `uid`; its last line.
    std::string PythonDesktop(int uid, uint16_t code, uint64_t p1, uint16_t wait, const std::string& args = "")
    {
        std::string out;
        std::atomic<bool> ended{false};
        // The peer runs on its own thread because AcceptDesktop has to accept while the script
        // connects; ended is raised when the script has exited.
        std::thread peer([&] {
            // setpriv sets both uid and gid and drops the supplementary groups, so the kernel
            // reports that uid as the owner of the loopback peer; the script gets host, port,
            // command, p1, the code to wait for and any extra arguments.
            const std::string command =
                "setpriv --reuid " + std::to_string(uid) + " --regid " + std::to_string(uid) +
                " --clear-groups /usr/bin/python3 " ORVANE_TEST_SRC_DIR "/desktop_peer.py 127.0.0.1 " +
                std::to_string(m_Acceptor.local_endpoint().port()) + " " + std::to_string(code) + " " +
                std::to_string(p1) + " " + std::to_string(wait) + " " + args;
            out = Shell(command + " 2>&1");
            ended = true;
        });
        EXPECT_TRUE(AcceptDesktop(&ended));
        // Joined before out is read, so the string is complete.
        peer.join();
        return Trim(out);
    }
    void WriteSetIni(const std::string& password)
    {
        // set.ini gets a [set] section with CRLF line ends and the verifier as Password.
        WriteText(m_Dir / "host" / "Boot" / "set.ini", "[set]\r\nPassword=" + password + "\r\n");
    }

    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::atomic<int> m_nReboots{0}, m_nPowerOffs{0};
    std::shared_ptr<CDesktopSideClient> m_Client;
    std::shared_ptr<CAdminConnection> m_Link;
    std::vector<std::shared_ptr<CAdminConnection>> m_Desktops;
    // Serves only the test's own sockets, which are used through blocking calls.
    boost::asio::io_context m_Io;
    tcp::acceptor m_Acceptor{m_Io};
    CWirePeer m_Server{m_Io};
    CWirePeer m_Desk{m_Io};
};

// pbkdf2-sha256$<n>$<salt>$<key> as an independent implementation makes it.
std::string PythonVerifier(const std::string& password, unsigned rounds, const std::string& saltHex)
{
    // The password is placed inside single quotes on the shell line. The derived key is 32 bytes,
    // printed as 64 hex digits after the rounds and the salt hex.
    return Trim(Shell("python3 -c 'import hashlib,sys; s=bytes.fromhex(sys.argv[2]); "
                      "print(\"pbkdf2-sha256$%d$%s$%s\" % (int(sys.argv[3]), sys.argv[2], "
                      "hashlib.pbkdf2_hmac(\"sha256\", sys.argv[1].encode(), s, int(sys.argv[3])).hex()))' '" +
                      password + "' " + saltHex + " " + std::to_string(rounds)));
}
}  // namespace

TEST(LocalClientPassword, VerifierEmptyDigestAndAnythingElse)
{
    const std::string salt = "00112233445566778899aabbccddeeff";
    const std::string good = PythonVerifier("s3cret-\xc3\xa4", 1000, salt);
    // "pbkdf2-sha256$1000$" is 19 characters, plus 32 hex digits of salt, a '$' and 64 hex digits
    // of key: 116 in all.
    ASSERT_EQ(good.size(), std::string("pbkdf2-sha256$1000$").size() + 32 + 1 + 64) << good;
    std::string flipped = good;
    // Changing the last hex digit alters the key by one nibble and keeps the format valid.
    flipped.back() = flipped.back() == '0' ? '1' : '0';
    // The digest of an empty string matches only an empty password, while the digest of a real
    // password is refused even when that password is typed.
    const std::string emptyDigest = CAdminClient::CaculPasswordMd5("");
    struct Case
    {
        std::string stored, password;
        bool accepted;
    } cases[] = {
        {good, "s3cret-\xc3\xa4", true},
        {good, "s3cret-", false},
        {good, "", false},
        {flipped, "s3cret-\xc3\xa4", false},
        {PythonVerifier("", 1, salt), "", true},
        // Rounds outside 1 to 1,000,000, upper-case hex, short key: nothing passes.
        {"pbkdf2-sha256$1000001$" + salt + "$" + std::string(64, '0'), "", false},
        {"pbkdf2-sha256$0$" + salt + "$" + std::string(64, '0'), "", false},
        {"pbkdf2-sha256$1000$" + std::string(32, 'A') + "$" + std::string(64, '0'), "", false},
        {"pbkdf2-sha256$1000$" + salt + "$" + std::string(62, '0'), "", false},
        {emptyDigest, "", true},
        {emptyDigest, "x", false},
        // The old digest of a real password, and no verifier at all.
        {CAdminClient::CaculPasswordMd5("pw"), "pw", false},
        {"", "", false},
    };
    // On failure the stored text and the typed password are both printed.
    for (const Case& c : cases)
        EXPECT_EQ(CAdminClient::CheckOfflinePassword(c.stored, c.password), c.accepted)
            << "stored " << c.stored << " password " << c.password;
}

TEST_F(LocalClientTest, LoginGateAndAnswers)
{
    StartClient();
    // Before login only 3 is taken: anything else closes.
    ConnectDesktop(false);
    // Command 79 before any login ends the link without an answer.
    m_Desk.Send(79, 0, 0, ItemXml({}));
    EXPECT_TRUE(m_Desk.Closed());
    m_Desk.socket.close();

    // p2 = 6 is refused and the link closed.
    ConnectDesktop(false);
    m_Desk.Send(3, 4, 6);
    const Frame refused = m_Desk.Expect(56);
    EXPECT_EQ(refused.p1, 4u);
    EXPECT_EQ(refused.p2, 0u);
    EXPECT_TRUE(m_Desk.Closed());
    m_Desk.socket.close();

    // A second 3 on a logged-in link is answered logged in again.
    ConnectDesktop();
    // The second login echoes p1 = 11 and again reports logged in.
    m_Desk.Send(3, 11, 9);
    EXPECT_EQ(m_Desk.Expect(56).p2, 1u);
    // 78 and 82 keep the link; 94 with p1 = 3 closes it, running nothing.
    m_Desk.Send(78, 1);
    m_Desk.Send(82, 1);
    // The answer to this login is the very next frame with p1 = 12, which shows that 78 and 82
    // left the link open and sent nothing back.
    m_Desk.Send(3, 12, 5);
    EXPECT_EQ(m_Desk.Expect(56).p1, 12u);
    m_Desk.Send(94, 3);
    EXPECT_TRUE(m_Desk.Closed());
    // Neither hook ran, so p1 = 3 selects no action.
    EXPECT_EQ(m_nReboots.load() + m_nPowerOffs.load(), 0);
}

TEST_F(LocalClientTest, UserInformationReportsOnlyChangedTextsAndHidesSecrets)
{
    StartClient();
    {
        // Secrets are planted under m_ClientLock so the test can check that the status sent to the
        // desktop leaves them out.
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_UserStatus.m_sLoginPassword = L"login-secret-77";
        m_Client->m_UserStatus.m_sWindowsKey = L"WKEY-12345";
        m_Client->m_VHDUpdateStatus.m_dwStatus = 4;
        m_Client->m_VHDUpdateStatus.m_dwLastImageID = 31;
    }
    ServerLoggedIn(true);
    ConnectDesktop();
    // Unchanged (empty) texts: no report to the server.
    m_Desk.Send(79, 0, 0, ItemXml({{CListDataCommon::kString1 + 1, L"/log"}}));
    EXPECT_EQ(m_Desk.Expect(80).p1, 1u);
    const Frame status = m_Desk.Expect(81);
    EXPECT_EQ(status.p1, 1u);
    EXPECT_NE(status.data.find("UsersSub"), std::string::npos);
    EXPECT_EQ(status.data.find("login-secret-77"), std::string::npos);
    EXPECT_EQ(status.data.find("WKEY-12345"), std::string::npos);
    m_Desk.Expect(6);
    const Frame vhd = m_Desk.Expect(83);
    EXPECT_EQ(vhd.p1, 4u);
    EXPECT_EQ(vhd.p2, 31u);

    // A changed printer list goes to the server once.
    m_Desk.Send(79, 0, 0, ItemXml({{CListDataCommon::kString1, L"lp0"}}));
    m_Desk.Expect(80);
    m_Desk.Expect(81);
    m_Desk.Expect(6);
    m_Desk.Expect(83);
    // The changed kString1 text reaches the server as one hardware report.
    const Frame report = m_Server.Expect(kMsgHardwareReport);
    EXPECT_EQ(report.p1, 1u);
    EXPECT_NE(report.data.find("lp0"), std::string::npos);
    // The same list a second time still gets the four answers, but nothing new goes to the server.
    m_Desk.Send(79, 0, 0, ItemXml({{CListDataCommon::kString1, L"lp0"}}));
    m_Desk.Expect(80);
    m_Desk.Expect(81);
    m_Desk.Expect(6);
    m_Desk.Expect(83);
    // The next message at the server is the sentinel, not a second report.
    m_Desk.Send(90, 4, 0, ItemXml({{CListDataCommon::kString1, L"sentinel"}}));
    const Frame next = m_Server.Expect(90);
    EXPECT_EQ(String1(next), L"sentinel");

    // Unreadable XML: 80 with p1 = 0, the rest still comes.
    m_Desk.Send(79, 0, 0, "<broken");
    EXPECT_EQ(m_Desk.Expect(80).p1, 0u);
    m_Desk.Expect(81);
}

TEST_F(LocalClientTest, SuperUserRequestOfflineAgainstTheStoredVerifier)
{
    const std::string salt = "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
    const std::string verifier = PythonVerifier("right pw", 2000, salt);
    struct Case
    {
        const char* name;
        uint8_t bootSource;
        const char* setIni;  // null: no set.ini
        uint64_t sub;
        std::wstring password;
        uint64_t result;
        bool changed;
    } cases[] = {
        {"right", 2, "verifier", 1, L"right pw", 1, true},
        {"wrong", 2, "verifier", 1, L"wrong", 0, false},
        {"empty with set.ini", 2, "verifier", 1, L"", 0, false},
        {"empty without set.ini", 2, nullptr, 1, L"", 1, true},
        {"check only", 2, "verifier", 4, L"right pw", 1, true},
        {"unknown sub-command", 2, "verifier", 7, L"right pw", 0, false},
        {"leave needs no password", 2, "verifier", 0, L"", 1, true},
        {"booted from the firmware table", 1, nullptr, 1, L"", 0, false},
    };
    // Each case builds a fresh client and fixture through TearDown and SetUp; set.ini is removed
    // first so a case without one starts clean.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        fs::remove(m_Dir / "host" / "Boot" / "set.ini");
        if (c.setIni)
            WriteSetIni(verifier);
        StartClient(c.bootSource);
        ConnectDesktop();
        // Leaving (sub 0) is sent with no payload at all.
        if (c.sub == 0)
            m_Desk.Send(90, 0);
        else
            m_Desk.Send(90, c.sub, 0, ItemXml({{CListDataCommon::kString1, c.password}}));
        // 91 carries the result in p1 and echoes the sub-command in p2; a granted request also
        // shows as exactly one recorded mode change.
        const Frame answer = m_Desk.Expect(91);
        EXPECT_EQ(answer.p1, c.result);
        EXPECT_EQ(answer.p2, c.sub);
        EXPECT_EQ(m_Client->ModeChanges().size(), c.changed ? 1u : 0u);
        TearDown();
        SetUp();
    }
}

TEST_F(LocalClientTest, SuperUserRequestGoesToTheLoggedInServer)
{
    StartClient();
    ServerLoggedIn(true);
    ConnectDesktop();
    m_Desk.Send(90, 1, 0, ItemXml({{CListDataCommon::kString1, L"typed"}}));
    // A logged-in server gets the request with p1 and the typed text unchanged, and no local mode
    // change is made.
    const Frame passed = m_Server.Expect(90);
    EXPECT_EQ(passed.p1, 1u);
    EXPECT_EQ(String1(passed), L"typed");
    EXPECT_TRUE(m_Client->ModeChanges().empty());
}

TEST_F(LocalClientTest, ClientCommandTellsTheServerThenRuns)
{
    StartClient();
    ServerLoggedIn(true);
    ConnectDesktop();
    // 94 goes to the server first; the action runs afterwards, so the counter is polled.
    m_Desk.Send(94, 1);
    EXPECT_EQ(m_Server.Expect(94).p1, 1u);
    EXPECT_TRUE(WaitUntil([&] { return m_nReboots.load() == 1; }, 20s));
    m_Desk.Send(94, 2);
    EXPECT_EQ(m_Server.Expect(94).p1, 2u);
    EXPECT_TRUE(WaitUntil([&] { return m_nPowerOffs.load() == 1; }, 20s));
}

TEST_F(LocalClientTest, OtherProgramsRequestsOnlyFromRoot)
{
    // Boot source 1 with the server logged in; each case below is refused only because the peer
    // runs as uid 65534.
    StartClient(1);
    ServerLoggedIn(true);
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ServiceStatus.m_IscsiParameter.m_sChapName = L"old-name";
        m_Client->m_ServiceStatus.m_IscsiParameter.m_sChapPassword = L"old-secret";
    }
    struct Case
    {
        uint16_t code, refusal;
        std::string args;
    } cases[] = {
        {96, 97, "a b"}, {144, 145, "new-name new-secret"}, {148, 149, "x"}, {9, 150, "x"}, {155, 156, ""},
    };
    // The expected output means the login was accepted and the refusal code came back with p1 = 0;
    // after all five, the CHAP texts are unchanged and no game-disk logout ran.
    for (const Case& c : cases)
        EXPECT_EQ(PythonDesktop(65534, c.code, 1, c.refusal, c.args),
                  "login 1\nanswer " + std::to_string(c.refusal) + " 0")
            << c.code;
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        EXPECT_EQ(m_Client->m_ServiceStatus.m_IscsiParameter.m_sChapName, L"old-name");
        EXPECT_EQ(m_Client->m_ServiceStatus.m_IscsiParameter.m_sChapPassword, L"old-secret");
    }
    EXPECT_EQ(m_Client->m_nGameLogouts.load(), 0);
    // From root: 148 and 9 reach the server, first after the refusals.
    EXPECT_EQ(PythonDesktop(0, 148, 5, 0, "x"), "login 1\nsent");
    EXPECT_EQ(m_Server.Expect(148).p1, 5u);
    ConnectDesktop();
    // The test's own desktop is a root process too, so its 9 is forwarded with p1 = 6.
    m_Desk.Send(9, 6, 0, ItemXml({}));
    EXPECT_EQ(m_Server.Expect(9).p1, 6u);
    // 144 stores new CHAP texts and logs in; the same texts again do nothing.
    m_Desk.Send(144, 0, 0, ItemXml({{CListDataCommon::kString1, L"n1"}, {CListDataCommon::kString1 + 1, L"s1"}}));
    EXPECT_EQ(m_Desk.Expect(145).p1, 1u);
    // The identical second 144 sends no answer, since the next frame expected is 156, and it adds
    // no game-disk login.
    m_Desk.Send(144, 0, 0, ItemXml({{CListDataCommon::kString1, L"n1"}, {CListDataCommon::kString1 + 1, L"s1"}}));
    m_Desk.Send(155);
    EXPECT_EQ(m_Desk.Expect(156).p1, 1u);
    EXPECT_EQ(m_Client->m_nGameLogins.load(), 1);
    // The lock is held until the end of the test.
    boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
    EXPECT_EQ(m_Client->m_ServiceStatus.m_IscsiParameter.m_sChapName, L"n1");
}

TEST_F(LocalClientTest, SystemDiskChangeOnALocalBootIsRefusedEvenWithTheServer)
{
    StartClient(2);
    ServerLoggedIn(true);
    ConnectDesktop();
    // On a local boot (2), 148 and 9 are refused with 149 and 150, p1 = 0, even though the server
    // is logged in.
    m_Desk.Send(148, 3, 0, ItemXml({}));
    EXPECT_EQ(m_Desk.Expect(149).p1, 0u);
    m_Desk.Send(9, 3, 0, ItemXml({}));
    EXPECT_EQ(m_Desk.Expect(150).p1, 0u);
    // Nothing reached the server before this one.
    m_Desk.Send(90, 4, 0, ItemXml({{CListDataCommon::kString1, L"sentinel"}}));
    EXPECT_EQ(m_Server.Expect(90).p1, 4u);
}
