// The desktop link (ORVANE_DESKTOP_CORE_TEST: linked with the desktop's own
// core) against a stand-in service on loopback: the login and its
// short-reconnect rule on an injected clock (also across the 32-bit wrap),
// the status it keeps, the answers it gives and the codes that close it.
#include "orvaneclient/UserClient.h"

#include <zlib.h>

#include <mutex>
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
#include "tests/support/WaitUntil.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace
{
// One decoded message: its command and three parameters from the head, and the payload with the
// padding cut off and any compression undone.
struct Frame
{
    uint16_t command = 0;
    uint64_t p1 = 0, p2 = 0, p3 = 0;
    std::string data;
};

// A CUserClient whose clock, record parameters and window events come from hooks set here. Reading
// adapters and sleeping do nothing.
class CDesktop : public CUserClient
{
public:
    explicit CDesktop(uint16_t port) : CUserClient(port)
    {
        // The client's only time source is m_nNow, so a test moves the clock by storing to it. It
        // starts at 5000.
        m_Clock = [this] { return m_nNow.load(); };
        m_ReadParameters = [](ISCSI_PARAMETER_& record) {
            record.m_sComputerName = L"pc-&-01";
            record.m_dwIP = 0x0A000005;
        };
        // Each event number is appended under m_Mutex because Events() copies the list from the
        // test's side.
        m_WindowEvent = [this](int n) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Events.push_back(n);
        };
    }
    void ReadAdapters(CAdapterInfo& info) override {}
    void SleepSeconds(unsigned) override {}
    std::vector<int> Events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    // Atomic because the test stores to it while the client reads it through m_Clock.
    std::atomic<uint32_t> m_nNow{5000};

private:
    std::mutex m_Mutex;
    std::vector<int> m_Events;
};

class UserClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The reboot hook becomes a counter. TearDown restores the whole ClientSystem saved here.
        m_Saved = ClientSystem();
        ClientSystem().reboot = [this] { return ++m_nReboots, true; };
        m_Acceptor.open(tcp::v4());
        m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Port 0 lets the system pick a free loopback port, and the desktop is built to dial that
        // port.
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Acceptor.listen();
        m_Desktop = std::make_unique<CDesktop>(m_Acceptor.local_endpoint().port());
        m_Desktop->Start(0);
    }
    void TearDown() override
    {
        // The client is stopped and destroyed before ClientSystem is restored, so it can no longer
        // reach the counting reboot hook that captures this fixture.
        m_Desktop->Stop();
        m_Desktop.reset();
        ClientSystem() = m_Saved;
    }
    // Accepts the desktop's next connection and reads its login.
    void Accept()
    {
        boost::system::error_code ignored;
        // The previous peer is closed first so each Accept takes the desktop's next dial after a
        // drop. The error is ignored because the socket may already be closed.
        m_Peer.close(ignored);
        m_Acceptor.accept(m_Peer);
        const Frame login = Expect(3);
        // Every dial of the desktop starts with a login, command 3 with p2 = 5.
        EXPECT_EQ(login.p2, 5u);
    }
    void Send(uint16_t command, uint64_t p1 = 0, uint64_t p2 = 0, uint64_t p3 = 0, const std::string& data = "")
    {
        uint8_t head[msg_head::kSize] = {};
        msg_head::SetHead(head, command, p1, p2, p3, 0);
        // The data length goes into the head big-endian after SetHead. The payload is then
        // zero-filled up to PaddedLength of its size.
        StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
        std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
        frame += data;
        frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
        boost::asio::write(m_Peer, boost::asio::buffer(frame));
    }
    bool Next(Frame& frame)
    {
        // Loops so a frame with command 0 and no data is skipped. Any read error returns false,
        // which is how Closed detects that the desktop hung up.
        for (;;)
        {
            uint8_t head[msg_head::kSize];
            boost::system::error_code error;
            boost::asio::read(m_Peer, boost::asio::buffer(head), error);
            if (error)
                return false;
            frame.command = LoadBE16(head + msg_head::kCommand);
            frame.p1 = LoadBE64(head + msg_head::kParam1);
            frame.p2 = LoadBE64(head + msg_head::kParam2);
            frame.p3 = LoadBE64(head + msg_head::kParam3);
            const uint32_t length = LoadBE32(head + msg_head::kDataLength);
            const uint32_t plain = LoadBE32(head + msg_head::kUncompressed);
            // The padded payload is read whole, then trimmed back to the length from the head.
            std::string data(msg_head::PaddedLength(length), '\0');
            if (!data.empty())
                boost::asio::read(m_Peer, boost::asio::buffer(data), error);
            if (error)
                return false;
            data.resize(length);
            // A nonzero uncompressed size that differs from the length marks zlib data, inflated
            // into a buffer of that size. Zero or an equal size means the payload is plain.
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
    Frame Expect(uint16_t command)
    {
        Frame frame;
        // EXPECT rather than ASSERT lets the test continue. After a failed read the returned frame
        // keeps command 0, so the command check fails too.
        EXPECT_TRUE(Next(frame)) << "waiting for " << command;
        EXPECT_EQ(frame.command, command);
        return frame;
    }
    bool Closed()
    {
        Frame frame;
        return !Next(frame);
    }
    std::string StatusXml(const std::wstring& name, uint8_t super)
    {
        // Builds the payload of an 81: a user record filled from the parameter, exported as XML
        // attributes and converted to UTF-8. Its IP 0x0A000007 is what dwIP must show afterwards.
        TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(
            CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount, L"UsersSub");
        ISCSI_PARAMETER_ parameter;
        parameter.m_sComputerName = name;
        parameter.m_bSuperUser = super;
        parameter.m_dwIP = 0x0A000007;
        CListDataUser::IscsiParaSetToListData(&parameter, record);
        CMarkup document;
        record->Export(document, TREELIST_XML_ATTRIBUTES, -1);
        return ws2utf8(document.GetDoc());
    }

    ClientSystem_ m_Saved;
    std::atomic<int> m_nReboots{0};
    boost::asio::io_context m_Io;
    tcp::acceptor m_Acceptor{m_Io};
    tcp::socket m_Peer{m_Io};
    std::unique_ptr<CDesktop> m_Desktop;
};
}  // namespace

TEST_F(UserClientTest, StatusAnswersAndPrompts)
{
    Accept();
    EXPECT_FALSE(m_Desktop->LoggedIn());
    // 56 with p2 = 1 answers the login. The desktop replies with 79 and only then reports
    // LoggedIn. Until a status arrives, the host name comes from m_ReadParameters.
    Send(56, 0, 1);
    const Frame info = Expect(79);
    EXPECT_EQ(info.p1, 0u);
    EXPECT_TRUE(WaitUntil([&] { return m_Desktop->LoggedIn(); }, 20s));
    EXPECT_EQ(m_Desktop->Snapshot().sHostName, L"pc-&-01");
    EXPECT_FALSE(m_Desktop->Snapshot().bServerOnline);

    // The '&' in the name checks that it survives the XML round trip. p1 = 1 sets bServerOnline
    // and comes back as p1 of the 82.
    Send(81, 1, 0, 0, StatusXml(L"a&b", 1));
    EXPECT_EQ(Expect(82).p1, 1u);
    DesktopStatus status = m_Desktop->Snapshot();
    EXPECT_EQ(status.sHostName, L"a&b");
    EXPECT_TRUE(status.bSuperUser);
    EXPECT_TRUE(status.bServerOnline);
    EXPECT_EQ(status.dwIP, 0x0A000007u);
    // Unreadable status: nothing changes, 82 with p1 = 0.
    Send(81, 0, 0, 0, "<no");
    EXPECT_EQ(Expect(82).p1, 0u);
    EXPECT_TRUE(m_Desktop->Snapshot().bServerOnline);

    const size_t before = m_Desktop->Events().size();
    Send(91, 1, 1, 0);  // reboot prompt
    Send(91, 1, 1, 1);  // shut-down prompt
    Send(91, 1, 4, 0);  // check only: nothing
    Send(91, 0, 1, 0);  // refused: nothing
    // Request and answer pairs: 76 gives 77, and 159 with p2 = 0 or 1 gives 94 with p1 = 1 or 2.
    Send(76, 1);
    EXPECT_EQ(Expect(77).p1, 1u);
    Send(159, 3, 0);
    EXPECT_EQ(Expect(94).p1, 1u);
    Send(159, 3, 1);
    EXPECT_EQ(Expect(94).p1, 2u);
    // No reply is awaited for these. Together with the two prompts above, they must yield the
    // events {1, 2, 1} and exactly one reboot.
    Send(97, 0);
    Send(149, 1);
    Send(94, 16);
    // The 78 answering this 6 comes back after the earlier frames are handled, so Events is read
    // only once they have taken effect.
    Send(6, 0, 0, 0, "");
    EXPECT_EQ(Expect(78).p1, 0u);
    const std::vector<int> events = m_Desktop->Events();
    const std::vector<int> prompts(events.begin() + before, events.end());
    EXPECT_EQ(prompts, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(m_nReboots.load(), 1);

    // 94 outside 14-18 closes the link; it dials again by itself.
    Send(94, 1);
    EXPECT_TRUE(Closed());
    Accept();
    EXPECT_FALSE(m_Desktop->LoggedIn());
    // A 3 from the service closes too.
    Send(56, 0, 1);
    // The service sends 3 with the same p2 = 5 the desktop uses in its own login.
    Send(3, 0, 5);
    EXPECT_TRUE(Closed());
}

TEST_F(UserClientTest, CodesBeforeTheLoginAnswerClose)
{
    Accept();
    // The 81 arrives before any 56 has answered the login.
    Send(81, 1, 0, 0, StatusXml(L"x", 0));
    EXPECT_TRUE(Closed());
    EXPECT_EQ(m_Desktop->Snapshot().sHostName, L"pc-&-01");
}

TEST_F(UserClientTest, ShortReconnectSkipsTheStatusRequest)
{
    // The clock is in milliseconds. Closing at 100000 and logging in at 110000 is a gap of 10000,
    // which skips the 79 when online; 111000 gives 11000, which asks. Offline asks even at 10 s.
    // Across the wrap, 0xFFFFF000 + 10000 wraps to 5904, yet the unsigned difference is still
    // 10000.
    struct Case
    {
        const char* name;
        uint32_t closedAt, loginAt;
        bool online, asks;
    } cases[] = {
        {"10 s later", 100000, 110000, true, false},
        {"11 s later", 100000, 111000, true, true},
        {"10 s later, server offline", 100000, 110000, false, true},
        {"across the wrap, 10 s", 0xFFFFF000u, 0xFFFFF000u + 10000u, true, false},
        {"across the wrap, 11 s", 0xFFFFF000u, 0xFFFFF000u + 11000u, true, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Accept();
        // Far from the last close (stamped before this dial): the first login of each case asks.
        m_Desktop->m_nNow = c.closedAt - 20000;
        Send(56, 0, 1);
        Expect(79);
        Send(81, c.online ? 1 : 0, 0, 0, StatusXml(L"x", 0));
        Expect(82);
        // The clock is set before closing so the desktop stamps the close at closedAt. The
        // following Accept takes its redial.
        m_Desktop->m_nNow = c.closedAt;
        m_Peer.close();
        Accept();
        // The login time is read when the 56 arrives, so the clock must hold loginAt first.
        m_Desktop->m_nNow = c.loginAt;
        Send(56, 0, 1);
        // After a skipped 79 the next frame is the answer to this 6.
        Send(6, 0, 0, 0, "");
        Expect(c.asks ? 79 : 78);
        if (c.asks)
            Expect(78);
        // Closing ends the case, so the next case's Accept takes a fresh dial.
        m_Peer.close();
    }
}
