// The client service's links over loopback: the role an accepted connection
// gets, the refusal of peers while updates stop, the server link's login,
// its reconnects and connect time-out, and the peer rotation.
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "OrvaneInstall/service/AdminClient.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/message/MessageHead.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using boost::asio::ip::tcp;

namespace
{
template <class Pred>
bool WaitUntil(Pred pred, int seconds = 20)
{
    // The deadline is fixed once, before the first check, so a slow predicate cannot stretch the
    // wait beyond roughly `seconds` plus one call.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred())
    {
        // The deadline is checked only after the predicate fails. A predicate that is already true
        // returns true even when `seconds` is 0, and the function returns false only on time-out.
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads `n` bytes most significant first. For example, bytes 0x01 0x02 with n of 2 give 0x0102,
// which is 258. An n of up to 8 fits the 64-bit result.
uint64_t LoadBE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

struct Frame
{
    uint16_t command = 0;
    uint64_t p1 = 0, p2 = 0;
    std::string data;
};

// One message read from a plain socket; the data inflated when compressed.
bool ReadFrame(tcp::socket& socket, Frame& frame)
{
    uint8_t head[msg_head::kSize];
    boost::system::error_code error;
    // Blocks until the whole head has arrived. A peer that closes or resets sooner sets `error`,
    // so the caller sees false.
    boost::asio::read(socket, boost::asio::buffer(head), error);
    if (error)
        return false;
    frame.command = static_cast<uint16_t>(LoadBE(head + msg_head::kCommand, 2));
    frame.p1 = LoadBE(head + msg_head::kParam1, 8);
    frame.p2 = LoadBE(head + msg_head::kParam2, 8);
    const uint32_t length = static_cast<uint32_t>(LoadBE(head + msg_head::kDataLength, 4));
    const uint32_t plain = static_cast<uint32_t>(LoadBE(head + msg_head::kUncompressed, 4));
    // The data on the wire is padded to PaddedLength(length). Reading the padded size leaves the
    // stream at the next head, and the resize below drops the padding again.
    std::string data(msg_head::PaddedLength(length), '\0');
    // With a length of 0 there is nothing to read, and `error` still holds the head's result.
    if (!data.empty())
        boost::asio::read(socket, boost::asio::buffer(data), error);
    if (error)
        return false;
    data.resize(length);
    // An uncompressed size of 0, or one equal to the wire length, means the data came as it is.
    // Otherwise it is zlib data and is inflated into a buffer of `plain` bytes.
    if (plain != 0 && plain != length)
    {
        std::string out(plain, '\0');
        uLongf size = plain;
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                       length) != Z_OK)
            return false;
        // uncompress sets `size` to the bytes actually written, which can be fewer than `plain`.
        out.resize(size);
        data = out;
    }
    frame.data = data;
    return true;
}

// A port free on the loopback address just now.
uint16_t FreePort()
{
    // Binding port 0 lets the system choose a port. The acceptor closes on return, so the port is
    // only likely to stay free, and tests use it as an address where nobody listens.
    boost::asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

class AdminLinksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The global settings are saved whole, so TearDown undoes every change a test makes, such
        // as the listen port set in ListenerStaysShutWhenNotRunAsService.
        m_Saved = ClientSystem();
        // Log() reads the iSCSIlog folder under this same temporary folder.
        ClientSystem().sProgramFolder = m_Dir.path().string();
        ClientSystem().sHostRoot = (m_Dir / "host").string();
        ClientSystem().sResolvConf = (m_Dir / "resolv.conf").string();
        ClientSystem().sIbftRoot = (m_Dir / "ibft").string();
        // The one-second loop renames the machine during its first minutes.
        ClientSystem().setHostName = [](const std::string&) { return 0; };
        ClientSystem().nListenPort = 0;  // the fixed port is the machine's
        m_Client = std::make_shared<CAdminClient>();
        // An ASSERT failure in SetUp skips the test body, but TearDown still runs.
        ASSERT_TRUE(m_Client->Start(1));
    }
    void TearDown() override
    {
        // The client is stopped and released before the saved settings come back, so the client
        // never sees them change while it runs.
        m_Client->Stop();
        m_Client.reset();
        ClientSystem() = m_Saved;
    }
    std::string Log()
    {
        std::string all;
        // Every log file is appended in directory order. That order is unspecified, so tests only
        // search the text and never compare positions across files.
        for (auto& file : fs::directory_iterator(m_Dir / "iSCSIlog"))
            all += ReadText(file.path());
        return all;
    }
    size_t Listed(int role)
    {
        // m_ClientLock guards m_ConnectList. Each comparison adds 0 or 1 to the count.
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        size_t n = 0;
        for (auto& c : m_Client->m_ConnectList)
            n += c->Role() == role;
        return n;
    }
    // Builds a reconnecting link on the client's own io_context and sector pool, with a 20 ms tick
    // so retries come quickly. The link is listed under the client lock before RestartTimer starts
    // it, so Listed already counts it on the first tick.
    std::shared_ptr<CAdminAutoReconnect> MakeLink(const tcp::endpoint& remote, int role)
    {
        auto link = std::make_shared<CAdminAutoReconnect>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                          remote, role);
        link->SetTickInterval(boost::posix_time::milliseconds(20));
        {
            boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
            m_Client->m_ConnectList.push_back(link);
        }
        link->RestartTimer();
        return link;
    }

    CTempDir m_Dir;
    ClientSystem_ m_Saved;
    std::shared_ptr<CAdminClient> m_Client;
    // This context is never run. The tests use its sockets only through blocking calls.
    boost::asio::io_context m_Io;
};
}  // namespace

TEST_F(AdminLinksTest, AcceptedConnectionsGetTheirRoleAndPeersAreRefusedWhileUpdatesStop)
{
    // The start-up work opens the listener, once.
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_pTimer != nullptr;
    }));
    ASSERT_TRUE(m_Client->m_pAcceptor->acceptor());
    const uint16_t port = m_Client->m_pAcceptor->acceptor()->local_endpoint().port();
    // A second OpenListener on another port fails because a listener is already open.
    EXPECT_FALSE(m_Client->OpenListener(FreePort())) << "already open";
    auto dial = [&](const char* from) {
        auto socket = std::make_unique<tcp::socket>(m_Io);
        socket->open(tcp::v4());
        socket->bind(tcp::endpoint(boost::asio::ip::make_address_v4(from), 0));
        socket->connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
        return socket;
    };
    auto desktop = dial("127.0.0.1");
    auto peer = dial("127.0.0.2");
    // Accepts run on the client's threads, so the test polls for the counts.
    EXPECT_TRUE(WaitUntil([&] { return Listed(local_client) == 1 && Listed(remote_client) == 1; }));

    m_Client->m_bUpdateStopped = 1;
    auto refused = dial("127.0.0.2");
    // The refused peer sees its link closed and never enters the list.
    char byte;
    boost::system::error_code error;
    // read_some blocks until the client closes the socket. Either end-of-stream or a reset counts
    // as an error.
    refused->read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);
    // A desktop is still accepted while updates are stopped; only the peer role is refused.
    auto desktop2 = dial("127.0.0.1");
    EXPECT_TRUE(WaitUntil([&] { return Listed(local_client) == 2; }));
    EXPECT_EQ(Listed(remote_client), 1u);

    // A desktop that goes is removed from the list.
    desktop->close();
    EXPECT_TRUE(WaitUntil([&] { return Listed(local_client) == 1; }));
    // The removal entry logs the departed link's role, and 2 is the role of the local desktop
    // connection.
    EXPECT_NE(Log().find(", rule: 2"), std::string::npos);
}

TEST_F(AdminLinksTest, StopShutsTheListenerAndClosesAttachedImages)
{
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_pTimer != nullptr;
    }));
    ASSERT_TRUE(m_Client->m_pAcceptor->acceptor());
    const tcp::endpoint listener(boost::asio::ip::make_address_v4("127.0.0.1"),
                                 m_Client->m_pAcceptor->acceptor()->local_endpoint().port());
    // Nobody listens at this address. The link serves only to hold the image that Stop must close.
    auto link = MakeLink(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), FreePort()), connect_client);
    CTempDir images;
    auto image = std::make_shared<CDiskImage>(images / "x.vhd");
    ASSERT_TRUE(image->Create());
    {
        // AttachImage is called with the link's own mutex held.
        boost::mutex::scoped_lock lock(link->Mutex());
        link->AttachImage(image);
    }
    ASSERT_TRUE(image->IsOpen());
    ASSERT_TRUE(m_Client->Stop());
    EXPECT_FALSE(image->IsOpen());
    EXPECT_FALSE(link->m_pDiskImage);
    tcp::socket socket(m_Io);
    boost::system::error_code error;
    // After Stop, a connect to the old listener port must fail.
    socket.connect(listener, error);
    EXPECT_TRUE(error) << "no connection comes in after Stop";
}

TEST_F(AdminLinksTest, ListenerStaysShutWhenNotRunAsService)
{
    // A client of its own: the flag is read by its start-up work. The
    // fixture's has read the port before it changes.
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_pTimer != nullptr;
    }));
    auto client = std::make_shared<CAdminClient>();
    // This flag is set before Start because the start-up work reads it.
    client->m_bRunAsService = 0;
    const uint16_t port = FreePort();
    ClientSystem().nListenPort = port;
    ASSERT_TRUE(client->Start(1));
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(client->m_ClientLock);
        return client->m_pTimer != nullptr;
    }));
    // A direct OpenListener call is refused as well as the start-up one, and the connect below
    // shows that nothing listens on the port.
    EXPECT_FALSE(client->OpenListener(port));
    tcp::socket socket(m_Io);
    boost::system::error_code error;
    socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port), error);
    EXPECT_TRUE(error);
    // Only this test's client is stopped here; the fixture's client is stopped in TearDown.
    client->Stop();
}

TEST_F(AdminLinksTest, ServerLinkLogsInAndReconnectsAfterAClose)
{
    ASSERT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        return m_Client->m_pTimer != nullptr;
    }));
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // The characters <, & and " check that the login XML escapes the computer name.
        m_Client->m_ServiceStatus.m_IscsiParameter.m_sComputerName = L"PC<&\"01";
    }
    tcp::acceptor server(m_Io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    auto link = MakeLink(server.local_endpoint(), connect_server);
    // The second accept only succeeds if the link dials again after the first socket is closed.
    for (int round = 0; round < 2; ++round)
    {
        tcp::socket peer(m_Io);
        server.accept(peer);
        Frame login;
        ASSERT_TRUE(ReadFrame(peer, login));
        EXPECT_EQ(login.command, 3);
        EXPECT_EQ(login.p2, 5u);
        // The three characters appear as entity references, and Xmllint returning 0 means the
        // document is well formed.
        EXPECT_NE(login.data.find("PC&lt;&amp;&quot;01"), std::string::npos) << login.data;
        EXPECT_EQ(Xmllint(login.data), 0) << login.data;
        // The local address is loopback: no STRING4.
        EXPECT_NE(login.data.find("STRING4=\"\""), std::string::npos) << login.data;
        // Both connects succeed, so the failure count stays 0; a close by the peer does not count
        // as a failure.
        EXPECT_EQ(link->FailedConnects(), 0u);
        peer.close();
    }
    EXPECT_NE(Log().find("CAdminAutoReconnect Connect to server : 127.0.0.1:"), std::string::npos);
    EXPECT_NE(Log().find("CloseAdminConnect, start SendUserStatusInfo , bLogined : 0"), std::string::npos);
    // The close is handled on the client's threads, so the flag is checked at once and, if needed,
    // waited for.
    EXPECT_TRUE(m_Client->ServerLostLongerThan(0) || WaitUntil([&] { return m_Client->ServerLostLongerThan(0); }));
}

TEST_F(AdminLinksTest, RefusedServerIsRetriedEveryTick)
{
    const tcp::endpoint nowhere(boost::asio::ip::make_address_v4("127.0.0.1"), FreePort());
    auto link = MakeLink(nowhere, connect_server);
    // With a 20 ms tick, five refusals within the wait show that each tick dials again.
    EXPECT_TRUE(WaitUntil([&] { return link->FailedConnects() >= 5; }));
    // The server link stays listed: it is retried for ever.
    EXPECT_EQ(Listed(connect_server), 1u);
}

TEST_F(AdminLinksTest, AttemptThatHangsTimesOutAfterFiveTicksAndCountsTwice)
{
    // A full accept queue drops the SYNs: the connect hangs.
    tcp::acceptor server(m_Io);
    server.open(tcp::v4());
    server.bind(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    // A backlog of 0, together with the four half-open fillers below, leaves no room for the
    // link's handshake.
    server.listen(0);
    std::vector<int> fillers;
    const tcp::endpoint target = server.local_endpoint();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(target.port());
    address.sin_addr.s_addr = htonl(0x7F000001u);
    for (int i = 0; i < 4; ++i)
    {
        // Non-blocking sockets let connect return at once instead of waiting for a handshake that
        // never completes. The result of connect is ignored.
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        fillers.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // not a synchronisation: lets the fillers' handshakes settle
    // A peer link with an end state makes one attempt only.
    auto link = MakeLink(server.local_endpoint(), connect_client);
    // This is set right after the timer starts, before the first 20 ms tick.
    link->m_nPeerEnd = 2;
    // The time-out and the aborted attempt's end count once each.
    EXPECT_TRUE(WaitUntil([&] { return link->FailedConnects() == 2; }));
    const std::string log = Log();
    const std::string started = "CAdminConnect start connect: 127.0.0.1:";
    ASSERT_NE(log.find(started), std::string::npos);
    // A search that starts after the first match must find nothing, which shows that only one
    // attempt started.
    EXPECT_EQ(log.find(started, log.find(started) + 1), std::string::npos);
    // The fillers stay open until the end, so the queue stays full for the whole wait.
    for (int fd : fillers)
        ::close(fd);
}

TEST_F(AdminLinksTest, PeerLinkRotatesEveryTenthFailureAndGivesUpToTheServer)
{
    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        // Three peer sources, rotation mode 1, and image id 77, which later shows as dwID in the
        // logged command 65.
        m_Client->m_PeerSources = {L"127.0.0.11", L"127.0.0.12", L"127.0.0.13"};
        m_Client->m_ServiceStatus.m_IscsiParameter.m_bUpdateP2pMode = 1;
        m_Client->m_VHDUpdateStatus.m_dwLastImageID = 77;
    }
    auto peerAt = [&](const char* address) {
        // Nothing listens on port 3267 at these addresses, so every attempt fails at once.
        return tcp::endpoint(boost::asio::ip::make_address_v4(address), 3267);
    };
    auto link = MakeLink(peerAt("127.0.0.11"), connect_client);
    ASSERT_TRUE(WaitUntil([&] { return link->RemoteEndpoint() == peerAt("127.0.0.12"); }));
    // The move to the next peer comes only after at least ten failures.
    EXPECT_GE(link->FailedConnects(), 10u);
    ASSERT_TRUE(WaitUntil([&] { return link->RemoteEndpoint() == peerAt("127.0.0.13"); }));
    // Mode 1: from the last peer back to the first.
    ASSERT_TRUE(WaitUntil([&] { return link->RemoteEndpoint() == peerAt("127.0.0.11"); }));

    {
        boost::mutex::scoped_lock lock(m_Client->m_ClientLock);
        m_Client->m_ServiceStatus.m_IscsiParameter.m_bUpdateP2pMode = 2;
    }
    // Mode 2: past the last peer the link is removed and 65 goes to the server.
    ASSERT_TRUE(WaitUntil([&] { return Listed(connect_client) == 0; }, 30));
    // No server link is listed in this fixture, so command 65 cannot be sent and is logged as not
    // found.
    EXPECT_NE(Log().find("Can not find connect and send command, dwType:65, dwID:77, dwID1:0"), std::string::npos);
}

TEST_F(AdminLinksTest, PeerLinkWithAnEndStateIsNotRetried)
{
    const tcp::endpoint nowhere(boost::asio::ip::make_address_v4("127.0.0.1"), FreePort());
    auto link = MakeLink(nowhere, connect_client);
    link->m_nPeerEnd = 2;
    ASSERT_TRUE(WaitUntil([&] { return link->FailedConnects() >= 1; }));
    const uint32_t after = link->FailedConnects();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a retry would have run ~15 ticks by now
    // One more failure is allowed, since it may already have been under way when `after` was read.
    EXPECT_LE(link->FailedConnects(), after + 1);
    // The link stays listed even though it is no longer retried.
    EXPECT_EQ(Listed(connect_client), 1u);
}

TEST_F(AdminLinksTest, SendsToMissingOrLoggedOutConnectionsFail)
{
    // With a null connection, the send fails and logs the command type and both ids.
    EXPECT_FALSE(m_Client->FindConnectSendCommand(nullptr, true, 6, 1, 2));
    EXPECT_NE(Log().find("Can not find connect and send command, dwType:6, dwID:1, dwID1:2"), std::string::npos);
    // A link with a default endpoint is never started or connected, so as the server link it is
    // not logged in.
    auto link = std::make_shared<CAdminAutoReconnect>(m_Client->io_context(), m_Client->m_pSectorPool, *m_Client,
                                                      tcp::endpoint(), connect_server);
    m_Client->SetServerLink(link);
    auto msg = std::make_shared<CAdminMsg>();
    EXPECT_FALSE(m_Client->FindConnectSendMsg_safe(connect_server, msg));
    // `sent` starts as true, so the check below shows that the failing call leaves it unchanged.
    bool sent = true;
    EXPECT_FALSE(link->RefreshAllDiskCommand(false, &sent));
    EXPECT_TRUE(sent);
}

// A server that sends a lying length, a truncated frame or resets in the
// middle of a message: the link closes and logs in again on a new socket.
TEST_F(AdminLinksTest, BrokenFramesCloseTheServerLinkAndItLogsInAgain)
{
    tcp::acceptor server(m_Io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    auto link = MakeLink(server.local_endpoint(), connect_server);
    // Builds a head for command 56, then overwrites its data length field, so the length can
    // disagree with what follows.
    auto head = [](uint32_t length) {
        std::string bytes(msg_head::kSize, '\0');
        auto* p = reinterpret_cast<uint8_t*>(bytes.data());
        msg_head::SetHead(p, 56, 0, 1, 0, 0);
        StoreBE32(p + msg_head::kDataLength, length);
        return bytes;
    };
    struct Case
    {
        const char* what;
        std::string bytes;
        bool reset;
    } cases[] = {
        {"a length above the limit", head(msg_head::kMaxDataLength + 1), false},
        {"a frame cut short, then the end", head(4096) + std::string(100, 'x'), false},
        {"a reset in the middle of the data", head(4096) + std::string(100, 'x'), true},
        {"half a head", head(0).substr(0, 30), false},
    };
    // For each case, the link's new socket is accepted, its login is read, and then the broken
    // bytes are sent.
    for (const Case& c : cases)
    {
        tcp::socket peer(m_Io);
        server.accept(peer);
        Frame login;
        ASSERT_TRUE(ReadFrame(peer, login)) << c.what;
        EXPECT_EQ(login.command, 3) << c.what;
        boost::asio::write(peer, boost::asio::buffer(c.bytes));
        if (c.reset)
        {
            // A linger time of zero makes close send a reset instead of a normal end; the drain
            // below is skipped for this case.
            peer.set_option(boost::asio::socket_base::linger(true, 0));
            peer.close();
            continue;
        }
        // Ending the send side gives the link end-of-stream after the bytes, so a frame cut short
        // can never complete.
        peer.shutdown(tcp::socket::shutdown_send);
        // The link gives up this socket: our reads end.
        Frame rest;
        // Reads drain whatever the link still sends until the link closes the socket. None of
        // those frames may be command 56.
        while (ReadFrame(peer, rest))
            EXPECT_NE(rest.command, 56) << c.what;
        peer.close();
    }
    // And still dials in: a fifth login.
    tcp::socket peer(m_Io);
    // After four broken cases, a fifth accept shows the link still dials in.
    server.accept(peer);
    Frame login;
    ASSERT_TRUE(ReadFrame(peer, login));
    EXPECT_EQ(login.command, 3);
}
