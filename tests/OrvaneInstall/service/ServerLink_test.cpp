// The server link's handler over a socket pair with the real connection:
// the login gate, the login answer and its stored password, the computer
// record, the start-up script and the short answers; unknown codes close.
#include "OrvaneInstall/service/AdminClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

namespace
{
// Polls every 5 ms and returns true as soon as the predicate holds. It returns false once the
// deadline (20 s by default) has passed with the predicate still false.
template <class Pred>
bool WaitUntil(Pred pred, int seconds = 20)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Keeps only the command, p1, p2 and the payload; p3 is dropped.
struct Frame
{
    uint16_t command = 0;
    uint64_t p1 = 0, p2 = 0;
    std::string data;
};

// Builds one wire frame: a zeroed header filled by SetHead, the payload length stored big-endian
// at kDataLength, then the payload zero-padded up to PaddedLength.
std::string Wire(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, const std::string& data)
{
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, command, p1, p2, p3, 0);
    StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
    std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
    frame += data;
    frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
    return frame;
}

std::string ItemXml(std::initializer_list<std::pair<uint32_t, std::wstring>> columns)
{
    CListDataCommon item;
    for (auto& [column, text] : columns)
        item.SetItemData(column, text);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

// Reads n bytes as a big-endian number: bytes 0x01 0x02 with n = 2 give 0x0102 = 258.
uint64_t LoadBE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// Overrides the clock, multicast and update-step actions to record their arguments instead of
// acting. Atomics are used because the client's threads write them while the test thread reads.
class CRecordingClient : public CAdminClient
{
public:
    int SetSystemClock(uint64_t seconds) override
    {
        m_nClock = seconds;
        return 0;
    }
    bool StartMulticast(int restart) override
    {
        m_nMulticastRestart = restart;
        return true;
    }
    bool StopMulticast() override
    {
        ++m_nMulticastStops;
        return true;
    }
    bool ContinueUpdateVHD(CAdminConnection*) override
    {
        ++m_nUpdateSteps;
        return true;
    }
    using CAdminClient::handle_message_connect_server;
    // 0 means the clock was never set.
    std::atomic<uint64_t> m_nClock{0};
    // -1 means StartMulticast was never called.
    std::atomic<int> m_nMulticastRestart{-1};
    std::atomic<int> m_nMulticastStops{0};
    std::atomic<int> m_nUpdateSteps{0};
};

class ServerLinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process-wide settings are saved here and restored in TearDown, so the changes made
        // by one test never reach the next.
        m_Saved = ClientSystem();
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        // A computer record that changes the gateway rewrites the name servers.
        ClientSystem().sResolvConf = (m_Dir / "resolv.conf").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        // The one-second loop renames the machine during its first minutes.
        ClientSystem().setHostName = [](const std::string&) { return 0; };
        // Port 0 keeps the client off the machine's fixed port.
        ClientSystem().nListenPort = 0;  // the fixed port is the machine's
        fs::create_directories(m_Dir / "host" / "Boot");
        m_Client = std::make_shared<CRecordingClient>();
        ASSERT_TRUE(m_Client->Start(1));
        int fds[2];
        // An AF_UNIX pair gives a connected stream without the network. Each end is assigned as a
        // tcp socket so the link keeps its own socket type.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_Link = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                    connect_server);
        m_Link->socket().assign(tcp::v4(), fds[0]);
        m_Peer.assign(tcp::v4(), fds[1]);
        ASSERT_TRUE(m_Link->Start());
    }
    void TearDown() override
    {
        m_Link->Stop();
        m_Client->Stop();
        // The link's timer lives in the client's I/O context.
        m_Link.reset();
        m_Client.reset();
        // Restored only after the client is stopped and released, so nothing still running reads a
        // half-restored set of settings.
        ClientSystem() = m_Saved;
    }
    void Send(uint16_t command, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0, const std::string& data = "")
    {
        const std::string bytes = Wire(command, p1, p2, p3, data);
        boost::asio::write(m_Peer, boost::asio::buffer(bytes));
    }
    // The next message that is not a heartbeat; false at end of stream.
    bool Next(Frame& frame)
    {
        for (;;)
        {
            uint8_t head[msg_head::kSize];
            boost::system::error_code error;
            boost::asio::read(m_Peer, boost::asio::buffer(head), error);
            if (error)
                return false;
            frame.command = static_cast<uint16_t>(LoadBE(head + msg_head::kCommand, 2));
            frame.p1 = LoadBE(head + msg_head::kParam1, 8);
            frame.p2 = LoadBE(head + msg_head::kParam2, 8);
            const uint32_t length = static_cast<uint32_t>(LoadBE(head + msg_head::kDataLength, 4));
            const uint32_t plain = static_cast<uint32_t>(LoadBE(head + msg_head::kUncompressed, 4));
            // The payload is read at its padded length, then trimmed to the stated length.
            std::string data(msg_head::PaddedLength(length), '\0');
            if (!data.empty())
                boost::asio::read(m_Peer, boost::asio::buffer(data), error);
            if (error)
                return false;
            data.resize(length);
            // Decompression happens only when the header names a different uncompressed size. The
            // output is cut to the size zlib reports.
            if (plain != 0 && plain != length)
            {
                std::string out(plain, '\0');
                uLongf size = plain;
                uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           length);
                out.resize(size);
                data = out;
            }
            frame.data = data;
            if (frame.command != 0 || length != 0)
                return true;
        }
    }
    // EXPECT keeps the test running on a mismatch, so the caller still gets the frame it read.
    Frame Expect(uint16_t command)
    {
        Frame frame;
        EXPECT_TRUE(Next(frame)) << "waiting for " << command;
        EXPECT_EQ(frame.command, command);
        return frame;
    }
    // Any read failure, whether end of stream or error, counts as closed; a non-heartbeat frame
    // means the link is still open.
    bool Closed()
    {
        Frame frame;
        return !Next(frame);
    }
    void Login(uint64_t version = 1)
    {
        // p2 1 accepts the login and p3 carries the connect version. The password column holds a
        // well-formed verifier: 32-character salt, 64-character key.
        Send(kMsgLoginReply, 0, 1, version,
             ItemXml({{CListDataCommon::kString1, L"pbkdf2-sha256$10000$" + std::wstring(32, L'a') + L"$" +
                                                       std::wstring(64, L'b')}}));
        EXPECT_EQ(Expect(kMsgHardwareReport).p1, 0u);
        EXPECT_EQ(Expect(6).p1, 1u);
        // Only a nonzero version leads the link to request the start-up script.
        if (version)
            Expect(kMsgStartupScriptRequest);
    }

    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::shared_ptr<CRecordingClient> m_Client;
    std::shared_ptr<CAdminConnection> m_Link;
    boost::asio::io_context m_Io;
    tcp::socket m_Peer{m_Io};
};
}  // namespace

TEST(ServerLinkPassword, OnlyAVerifierOrTheEmptyDigestIsStored)
{
    const std::string salt(32, 'a'), key(64, 'b');
    struct Case
    {
        std::string text;
        std::string stored;
    } cases[] = {
        {"pbkdf2-sha256$10000$" + salt + "$" + key, "pbkdf2-sha256$10000$" + salt + "$" + key},
        {"pbkdf2-sha256$1000000$" + salt + "$" + key, "pbkdf2-sha256$1000000$" + salt + "$" + key},
        {"pbkdf2-sha256$1000001$" + salt + "$" + key, ""},
        {"pbkdf2-sha256$0$" + salt + "$" + key, ""},
        {"pbkdf2-sha256$10000$" + std::string(32, 'A') + "$" + key, ""},
        {"pbkdf2-sha256$10000$" + salt + "$" + key + "0", ""},
        {"secret", ""},
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CAdminClient::PasswordToStore(c.text), c.stored) << c.text;
}

TEST_F(ServerLinkTest, CodesBeforeTheLoginAnswerClose)
{
    Send(kMsgComputerRecord, 0, 0, 0, "");
    // Any code that arrives before the login answer closes the link.
    EXPECT_TRUE(Closed());
}

TEST_F(ServerLinkTest, RefusedLoginClosesAndStoresNothing)
{
    // p2 0 refuses the login; the link closes and the admin password stays empty.
    Send(kMsgLoginReply, 0, 0, 1, ItemXml({{CListDataCommon::kString1, L""}}));
    EXPECT_TRUE(Closed());
    EXPECT_EQ(m_Client->AdminPassword(), "");
}

TEST_F(ServerLinkTest, LoginStoresTheVerifierAndAnswersEachCode)
{
    Login();
    const std::string verifier = "pbkdf2-sha256$10000$" + std::string(32, 'a') + "$" + std::string(64, 'b');
    // The verifier is stored as posted work, so the test waits for it before reading the settings
    // file.
    ASSERT_TRUE(WaitUntil([&] { return m_Client->AdminPassword() == verifier; }));
    EXPECT_NE(ReadText(m_Client->GetSetFilePath()).find("Password=" + verifier), std::string::npos);
    // The connect version comes from p3 of the login answer.
    EXPECT_EQ(m_Client->ServerConnectVersion(), 1u);

    // The hardware answer has no reply; the computer record is acknowledged
    // and its login time sets the clock.
    Send(kMsgHardwareReply, 1);
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    // The login time 1234567 becomes the system clock, seen by the recording override.
    record->SetItemData(CListDataUser::kLastLoginTime, L"1234567");
    record->SetItemData(CListDataUser::kRebootDelay, L"7");
    record->SetItemData(CListDataUser::kLoginPassword, L"pw");
    CMarkup document;
    record->Export(document, TREELIST_XML_ATTRIBUTES, -1);
    Send(kMsgComputerRecord, 0, 0, 0, ws2utf8(document.GetDoc()));
    EXPECT_EQ(Expect(kMsgComputerRecordAck).p1, 1u);
    EXPECT_EQ(m_Client->m_nClock.load(), 1234567u);
    // The reboot delay is merged as posted work, so the test waits for the value 7.
    EXPECT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_DelayReboot.m_dwDelay == 7;
    }));

    struct Exchange
    {
        uint16_t code;
        uint64_t p1, p2;
        std::vector<std::pair<uint16_t, uint64_t>> answers;  // code, p1
    } exchanges[] = {
        {kMsgSettingsChanged, 0, 0, {{6, 1}, {kMsgCommandReply, 1}}},
        {kMsgSettingsChanged, 0, 1, {{kMsgCommandReply, 1}}},
        {kMsgStartVNC, 0, 0, {{kMsgStartVNCReply, 1}}},
        {kMsgPeerSources, 0, 0, {{kMsgDownloadFromServer, 0}}},
    };
    for (const Exchange& e : exchanges)
    {
        Send(e.code, e.p1, e.p2);
        for (auto& [code, p1] : e.answers)
            EXPECT_EQ(Expect(code).p1, p1) << "after " << e.code;
    }
    // Codes without an answer leave the link open: the next one still answers.
    Send(kMsgCommandReply);
    Send(kMsgHardwareStatusReply);
    // The VNC reply serves as a marker: it comes back only after the two silent codes before it
    // were handled.
    Send(kMsgStartVNC);
    Expect(kMsgStartVNCReply);

    // An unknown code closes the link.
    Send(999);
    EXPECT_TRUE(Closed());
}

TEST_F(ServerLinkTest, StartupScriptIsWrittenOnlyUnderItsOwnName)
{
    Login();
    const fs::path script = m_Dir / "public.sh";
    // A parent path, another name, a different file and a trailing slash are each refused; none of
    // them creates a file.
    for (const wchar_t* name : {L"../x", L"OrvaneInstall", L"x.sh", L"public.sh/"})
    {
        Send(kMsgStartupScript, 0, 0, 0,
             ItemXml({{CListDataCommon::kString1 + 2, name}, {CListDataCommon::kString1 + 3, L"echo hi"}}));
    }
    Send(kMsgStartupScript, 0, 0, 0,
         ItemXml({{CListDataCommon::kString1 + 2, L"public.sh"}, {CListDataCommon::kString1 + 3, L"echo <&>"}}));
    // The VNC round trip shows the script frames ahead of it were handled before the files are
    // checked.
    Send(kMsgStartVNC);
    Expect(kMsgStartVNCReply);
    EXPECT_FALSE(fs::exists(m_Dir / "x"));
    EXPECT_FALSE(fs::exists(m_Dir / "x.sh"));
    EXPECT_FALSE(fs::exists(m_Dir / "OrvaneInstall"));
    ASSERT_TRUE(fs::exists(script));
    EXPECT_EQ(ReadText(script), "echo <&>");
    struct stat info{};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    // Only the owner may read, write or run the script.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // sha256("echo <&>")
    EXPECT_EQ(ReadText(m_Dir / "public.sh.sha256").size(), 64u);

    // An empty text deletes both.
    Send(kMsgStartupScript, 0, 0, 0, ItemXml({{CListDataCommon::kString1 + 2, L"public.sh"}}));
    Send(kMsgStartVNC);
    Expect(kMsgStartVNCReply);
    EXPECT_FALSE(fs::exists(script));
    EXPECT_FALSE(fs::exists(m_Dir / "public.sh.sha256"));
}

TEST_F(ServerLinkTest, DesktopStatusReportCarriesNoLoginPasswordOrWindowsKey)
{
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_UserStatus.m_sLoginPassword = L"user-secret";
        m_Client->m_UserStatus.m_sWindowsKey = L"KEY-12345";
        m_Client->m_ServiceStatus.m_IscsiParameter.m_sComputerName = L"PC&<01";
    }
    // A desktop link on a second pair, logged in as the local code table would.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                      local_client);
    desktop->socket().assign(tcp::v4(), fds[0]);
    tcp::socket peer(m_Io);
    peer.assign(tcp::v4(), fds[1]);
    // Marked logged in directly, standing in for a desktop login.
    desktop->SetLoginState(1);
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // Listed under the lock, so SendUserStatusInfo_safe can find the desktop by its role.
        m_Client->m_ConnectList.push_back(desktop);
    }
    ASSERT_TRUE(desktop->Start());
    // The server link's role gets both; the desktop neither.
    m_Link->SetLoginState(1);
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // On the server link's role the record includes the login password.
        ASSERT_TRUE(m_Client->SendUserStatusInfo(m_Link.get(), true, true));
    }
    Frame own = Expect(kMsgComputerRecord);
    EXPECT_NE(own.data.find("user-secret"), std::string::npos);
    m_Client->SendUserStatusInfo_safe(local_client, true);
    // Swapping the peers lets Expect read the desktop's socket; the second swap hands the fixture
    // its own peer back.
    std::swap(m_Peer, peer);
    Frame frame = Expect(kMsgComputerRecord);
    std::swap(m_Peer, peer);
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(frame.data.find("user-secret"), std::string::npos) << frame.data;
    EXPECT_EQ(frame.data.find("KEY-12345"), std::string::npos);
    // The computer name arrives XML-escaped.
    EXPECT_NE(frame.data.find("PC&amp;&lt;01"), std::string::npos);
    desktop->Stop();
    // Stopping the client here, before the desktop is released, ends work that could still touch
    // the desktop.
    m_Client->Stop();
    desktop.reset();
}

TEST_F(ServerLinkTest, UpdateMulticastAndDesktopBoundAnswers)
{
    Login();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto desktop = std::make_shared<CAdminConnection>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                      local_client);
    desktop->socket().assign(tcp::v4(), fds[0]);
    tcp::socket desktopPeer(m_Io);
    desktopPeer.assign(tcp::v4(), fds[1]);
    desktop->SetLoginState(1);
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ConnectList.push_back(desktop);
    }
    // Reads raw frames from the desktop peer and skips heartbeats. The payload is discarded, and
    // p3 is returned as decimal text in data, where the super-user table reads its prompt.
    auto toDesktop = [&](uint16_t code) {
        Frame frame;
        for (;;)
        {
            uint8_t head[msg_head::kSize];
            boost::system::error_code error;
            boost::asio::read(desktopPeer, boost::asio::buffer(head), error);
            EXPECT_FALSE(error) << "waiting for " << code;
            if (error)
                return frame;
            frame.command = static_cast<uint16_t>(LoadBE(head + msg_head::kCommand, 2));
            frame.p1 = LoadBE(head + msg_head::kParam1, 8);
            frame.p2 = LoadBE(head + msg_head::kParam2, 8);
            frame.data = std::to_string(LoadBE(head + msg_head::kParam3, 8));
            std::string rest(msg_head::PaddedLength(static_cast<uint32_t>(LoadBE(head + msg_head::kDataLength, 4))),
                             '\0');
            if (!rest.empty())
                boost::asio::read(desktopPeer, boost::asio::buffer(rest), error);
            if (frame.command != 0 || !rest.empty())
                break;
        }
        EXPECT_EQ(frame.command, code);
        return frame;
    };

    // Multicast: started with the low 32 bits of p1, stopped posted.
    Send(kMsgStartMulticast, (7ull << 32) | 1);
    Frame frame = Expect(kMsgCommandReply);
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(frame.p2, 12u);
    EXPECT_EQ(m_Client->m_nMulticastRestart.load(), 1);
    Send(kMsgStopMulticast);
    frame = Expect(kMsgCommandReply);
    EXPECT_EQ(frame.p1, 1u);
    EXPECT_EQ(frame.p2, 13u);
    // Stopping is posted, so the counter is polled.
    EXPECT_TRUE(WaitUntil([&] { return m_Client->m_nMulticastStops.load() == 1; }));

    // Stop with no update running: stopped, answer 0.
    Send(kMsgStopUpdate);
    // With no update running, stopping answers 0 but still sets m_bUpdateStopped.
    EXPECT_EQ(Expect(kMsgStopUpdateReply).p1, 0u);
    EXPECT_EQ(m_Client->m_bUpdateStopped, 1u);
    // Start: status 83 at once, then 87; the mode, the window and the first step run posted.
    Send(kMsgStartUpdate, 4, 0, 0, "");
    Expect(83);
    EXPECT_EQ(Expect(kMsgStartUpdateReply).p1, 1u);
    ASSERT_TRUE(WaitUntil([&] { return m_Client->m_nUpdateSteps.load() == 1; }));
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        EXPECT_EQ(m_Client->m_bUpdateStopped, 0u);
        EXPECT_EQ(m_Client->m_ServiceStatus.m_IscsiParameter.m_byVHDUpdateMode, 4);
        EXPECT_EQ(m_Client->m_bUpdateRunning, 1u) << "a step was taken";
    }
    // The answer to 83 continues an automatic update.
    Send(kMsgVHDStatusAnswer);
    EXPECT_TRUE(WaitUntil([&] { return m_Client->m_nUpdateSteps.load() == 2; }));

    // Stop while running: the image closes, 83 to both sides, 89 with the send result.
    {
        boost::mutex::scoped_lock lock(m_Link->Mutex());
        // Attached under the link's mutex so the stop handler has an image to close.
        m_Link->AttachImage(std::make_shared<CDiskImage>(m_Dir / "x.vhd"));
    }
    Send(kMsgStopUpdate);
    Expect(83);
    EXPECT_EQ(Expect(kMsgStopUpdateReply).p1, 1u);
    toDesktop(83);
    // After the stop the client no longer runs an update, and the link no longer holds the image.
    EXPECT_EQ(m_Client->m_bUpdateRunning, 0u);
    {
        boost::mutex::scoped_lock lock(m_Link->Mutex());
        EXPECT_FALSE(m_Link->m_pDiskImage);
    }
    // Stopped: 84 takes no step.
    Send(kMsgVHDStatusAnswer);

    // Answers to the desktop's requests go on to it; a success asks for the disk list again.
    Send(kMsgSystemDiskAnswer, 1);
    toDesktop(kMsgSystemDiskAnswer);
    EXPECT_EQ(Expect(6).p1, 1u);
    Send(kMsgDeleteDiskAnswer, 0);
    toDesktop(kMsgDeleteDiskAnswer);
    // The VNC reply following directly proves a failed delete answer produced no frame 6.
    Send(kMsgStartVNC);
    Expect(kMsgStartVNCReply);
    EXPECT_EQ(m_Client->m_nUpdateSteps.load(), 2) << "no step while stopped";

    // The super-user answer, as the desktop sees it (p1 result, p3 prompt).
    WriteText(m_Dir / "host" / "Boot" / "ip.ipxe", "#!ipxe\r\n");
    auto boot = [&](uint8_t source) {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ServiceStatus.m_IscsiParameter.m_bIbftGrub = source;
        ASSERT_TRUE(m_Client->m_VHDBootMng.FindVHDBootVolume());
    };
    struct Answer
    {
        uint8_t source;
        uint64_t p1, p2;
        uint64_t result, prompt;
    } answers[] = {
        {2, 0, 1, 0, 0},   // refused by the server
        {2, 1, 14, 0, 0},  // no WinPE on this platform
        {2, 1, 5, 1, 0},   // no action
        {2, 1, 3, 1, 0},   // keep marker set
        {1, 1, 0, 1, 1},   // not a local VHD boot: nothing done, the table's prompt
        {1, 1, 1, 1, 0},
    };
    for (const Answer& a : answers)
    {
        boot(a.source);
        Send(kMsgSuperUserAnswer, a.p1, a.p2);
        Frame answer = toDesktop(kMsgSuperUserAnswer);
        EXPECT_EQ(answer.p1, a.result) << a.p2;
        EXPECT_EQ(answer.p2, a.p2);
        EXPECT_EQ(answer.data, std::to_string(a.prompt)) << a.p2;
    }
    // After the table has run, the "keep" marker exists in the Boot folder.
    EXPECT_TRUE(fs::exists(m_Dir / "host" / "Boot" / "keep"));
    desktop->Stop();
}

// Logins and computer records in a loop while another thread reads the
// records under the client lock and saves another key of "set.ini", as the
// one-second loop and the settings handler do: the last password wins and
// no save loses it.
TEST_F(ServerLinkTest, LoginsAndRecordsInALoopNeverLoseThePassword)
{
    Login();
    std::atomic<bool> stop{false};
    std::atomic<int> saves{0};
    std::thread other([&] {
        while (!stop.load())
        {
            {
                boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
                // Reading the password and the delay under the lock, as the one-second loop does,
                // races against the link's writes. volatile keeps the reads from being optimized
                // away.
                volatile size_t seen = m_Client->m_sAdminPassword.size() + m_Client->m_DelayReboot.m_dwDelay;
                (void)seen;
            }
            // Saves a different key of the settings file, so a save built from stale contents
            // would drop the password.
            m_Client->SetFileValue(L"set", L"Screen", "1024x768");
            ++saves;
        }
    });
    auto verifier = [](int i) {
        char salt[33];
        // The salt is i as 32 hex digits, so i = 40 gives thirty "0"s followed by "28".
        std::snprintf(salt, sizeof salt, "%032x", i);
        return "pbkdf2-sha256$10000$" + std::string(salt) + "$" + std::string(64, 'e');
    };
    const int kRounds = 40;
    for (int i = 1; i <= kRounds; ++i)
    {
        // p3 0 means no start-up script request follows.
        Send(kMsgLoginReply, 0, 1, 0, ItemXml({{CListDataCommon::kString1, utf82ws(verifier(i))}}));
        // The hardware report goes out until a merged computer record sets
        // the settings bit; the merge is posted, so a later round may still
        // see one.
        Frame frame;
        EXPECT_TRUE(Next(frame));
        if (i == 1)
            EXPECT_EQ(frame.command, kMsgHardwareReport);
        if (frame.command == kMsgHardwareReport)
            EXPECT_TRUE(Next(frame));
        EXPECT_EQ(frame.command, 6);
        TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                       CListDataUser::m_UserMetaCount, L"UsersSub");
        // Each round's delay is i, so the final value 40 shows the last record was merged.
        record->SetItemData(CListDataUser::kRebootDelay, std::to_wstring(i));
        CMarkup document;
        record->Export(document, TREELIST_XML_ATTRIBUTES, -1);
        Send(kMsgComputerRecord, 0, 0, 0, ws2utf8(document.GetDoc()));
        EXPECT_EQ(Expect(kMsgComputerRecordAck).p1, 1u);
    }
    // Waits until the last verifier is stored and the other thread has saved at least once.
    EXPECT_TRUE(WaitUntil([&] { return m_Client->AdminPassword() == verifier(kRounds) && saves.load() > 0; }));
    EXPECT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_DelayReboot.m_dwDelay == static_cast<uint32_t>(kRounds);
    }));
    stop = true;
    other.join();
    // Read after the thread has stopped, so both keys must be in the final file.
    const std::string ini = ReadText(m_Client->GetSetFilePath());
    EXPECT_NE(ini.find("Password=" + verifier(kRounds)), std::string::npos) << ini;
    EXPECT_NE(ini.find("Screen=1024x768"), std::string::npos) << ini;
}

TEST_F(ServerLinkTest, LoginWithAnImageThatCanGoOnNeitherWayDropsItAndAsksForTheList)
{
    auto image = std::make_shared<CDiskImage>(m_Dir / "x.vhd");
    ASSERT_TRUE(image->Create());
    {
        boost::mutex::scoped_lock lock(m_Link->Mutex());
        m_Link->AttachImage(image);
    }
    // Sets the upload-started step so the test can check that the login clears it.
    m_Client->m_dwStepFlags |= kStepUploadStarted;
    // An empty password text with p2 1 is accepted, and p3 0 asks for no script.
    Send(kMsgLoginReply, 0, 1, 0, ItemXml({{CListDataCommon::kString1, L""}}));
    // No hardware report: the disk list request comes first.
    EXPECT_EQ(Expect(6).p1, 1u);
    EXPECT_FALSE(image->IsOpen());
    {
        boost::mutex::scoped_lock lock(m_Link->Mutex());
        EXPECT_FALSE(m_Link->m_pDiskImage);
    }
    // Dropping the image also clears kStepUploadStarted.
    EXPECT_EQ(m_Client->m_dwStepFlags & kStepUploadStarted, 0u);
}

TEST_F(ServerLinkTest, GarbageComputerRecordAppliesDefaultsAndIsAcknowledged)
{
    Login();
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_DelayReboot.m_dwDelay = 9;
    }
    // A truncated record, bytes that are not XML and a different element are each still
    // acknowledged with 1.
    for (const char* garbage : {"<UsersSub RebootDelay=\"5\"", "\x01\x02 not xml", "<Other/>"})
    {
        Send(kMsgComputerRecord, 0, 0, 0, garbage);
        EXPECT_EQ(Expect(kMsgComputerRecordAck).p1, 1u) << garbage;
    }
    // The delay drops from 9 to 0, not to the 5 in the truncated text, so defaults replaced the
    // field.
    EXPECT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_DelayReboot.m_dwDelay == 0;
    })) << "the defaults were applied";
    // No login time was parsed, so SetSystemClock is never called.
    EXPECT_EQ(m_Client->m_nClock.load(), 0u) << "no login time: the clock stays";
}
