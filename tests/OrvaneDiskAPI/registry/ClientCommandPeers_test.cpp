// Client commands that reach real peers: power-on (type 0) through the
// server's own DHCP server, its magic packets captured by a UDP listener in
// a second network namespace of the test's own; and the resend pass over a
// command that the logged-in test client program does not acknowledge.
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/WaitUntil.h"

namespace
{
struct Datagram
{
    std::string bytes;
    std::string from, to;
    uint16_t port = 0;
};

// Receives the datagrams to UDP `port` in a namespace, on a thread of its
// own, until `count` arrived or `limit` passed.
class CUdpCapture
{
public:
    CUdpCapture(const std::string& ns, uint16_t port, size_t count, std::chrono::milliseconds limit)
    {
        std::promise<bool> ready;
        std::future<bool> bound = ready.get_future();
        m_Thread = std::thread([this, ns, port, count, limit, ready = std::move(ready)]() mutable {
            CNetnsSwitch inside;
            const int fd = inside.Enter(ns) ? ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
            const int on = 1;
            timeval tick{0, 50000};
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_port = htons(port);
            const bool ok = fd >= 0 && ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) == 0 &&
                            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick) == 0 &&
                            ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0;
            ready.set_value(ok);
            const auto end = std::chrono::steady_clock::now() + limit;
            while (ok && m_Got.size() < count && std::chrono::steady_clock::now() < end)
                Receive(fd, port);
            if (fd >= 0)
                ::close(fd);
        });
        m_bBound = bound.get();
    }
    ~CUdpCapture() { Join(); }
    bool Bound() const { return m_bBound; }
    std::vector<Datagram> Join()
    {
        if (m_Thread.joinable())
            m_Thread.join();
        return m_Got;
    }

private:
    void Receive(int fd, uint16_t port)
    {
        char data[2048];
        char control[256];
        sockaddr_in from{};
        iovec io{data, sizeof data};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &io;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd, &msg, 0);
        if (n < 0)
            return;
        Datagram d{std::string(data, size_t(n)), inet_ntoa(from.sin_addr), "", port};
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                d.to = inet_ntoa(info.ipi_addr);
            }
        m_Got.push_back(std::move(d));
    }

    std::thread m_Thread;
    std::vector<Datagram> m_Got;
    bool m_bBound = false;
};

std::string MagicPacket(const uint8_t (&mac)[6])
{
    std::string packet(6, '\xFF');
    for (int n = 0; n < 16; ++n)
        packet.append(reinterpret_cast<const char*>(mac), 6);
    return packet;
}

class ClientCommandPeers : public ClientLink
{
protected:
    void TearDown() override
    {
        ClientLink::TearDown();
        m_Server.GetJobPool()->join_all();
    }
};
}  // namespace

// The DHCP server's threads run in side A, where its packets go out of the
// veth pair as broadcasts; side B listens on UDP 40000.
TEST_F(ClientCommandPeers, PowerOnSendsTheMagicPacketsOfTheComputersToPort40000)
{
    CNetnsPair net;
    std::string why;
    if (!net.Create(why))
        GTEST_SKIP() << why;
    ASSERT_EQ(::Run("ip -n " + net.NameA() + " route add default dev " + net.VethA() + " >/dev/null 2>&1"), 0);
    ASSERT_TRUE(net.EnterA());
    const bool started = m_Server.GetIOServicePool()->StartStandaloneThread(m_Server.m_DhcpService, 1);
    net.Leave();
    ASSERT_TRUE(started);

    const uint8_t macB[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t macC[6] = {0x02, 0xAB, 0xCD, 0xEF, 0x01, 0x0C};
    Make(2, L"pc-b", 0x0A4D0010, L"00:11:22:33:44:55");
    Make(3, L"pc-c", 0x0A4D0011, L"02:AB:CD:EF:01:0C");
    Make(4, L"pc-d", 0x0A4D0012, L"00:00:00:00:00:00");  // no MAC: nothing to wake
    const std::string expectB = MagicPacket(macB), expectC = MagicPacket(macC);

    // Three rounds of one packet per MAC, 100 ms apart; the zero MAC sends none.
    {
        CUdpCapture capture(net.NameB(), CDHCPserver::kWakePort, 7, std::chrono::milliseconds(2000));
        ASSERT_TRUE(capture.Bound());
        EXPECT_EQ(m_Reg.ClientCmdUser({2, 3, 4, 99}, 0, 0, ""), 1);
        const std::vector<Datagram> got = capture.Join();
        ASSERT_EQ(got.size(), 6u);
        for (size_t i = 0; i < got.size(); ++i)
        {
            const Datagram& d = got[i];
            ASSERT_EQ(d.bytes.size(), CDHCPserver::kWakePacketSize) << i;
            EXPECT_EQ(d.bytes.substr(0, 102), i % 2 == 0 ? expectB : expectC) << "packet " << i;
            EXPECT_EQ(d.bytes.substr(102), std::string(6, '\0')) << i;
            EXPECT_EQ(d.from, CNetnsPair::kAddressA) << i;
            EXPECT_EQ(d.to, "255.255.255.255") << i;
        }
    }
    // One computer alone, by the single-ID path.
    {
        CUdpCapture capture(net.NameB(), CDHCPserver::kWakePort, 4, std::chrono::milliseconds(1500));
        ASSERT_TRUE(capture.Bound());
        EXPECT_EQ(m_Reg.ClientCmdUser({3}, 0, 0, ""), 1);
        const std::vector<Datagram> got = capture.Join();
        ASSERT_EQ(got.size(), 3u);
        for (const Datagram& d : got)
            EXPECT_EQ(d.bytes.substr(0, 102), expectC);
    }
    // No computer of those IDs: nothing woken, nothing sent.
    {
        CUdpCapture capture(net.NameB(), CDHCPserver::kWakePort, 1, std::chrono::milliseconds(500));
        ASSERT_TRUE(capture.Bound());
        EXPECT_EQ(m_Reg.ClientCmdUser({98, 99}, 0, 0, ""), 0);
        EXPECT_TRUE(capture.Join().empty());
    }
}

// The server core's 60 s tick calls the resend: here the test calls it.
TEST_F(ClientCommandPeers, AnUnacknowledgedCommandIsSentAgainByTheResendPass)
{
    SessionPtr pc = Make(1, L"pc-1", 0xC0A8010A, L"00:11:22:33:44:01");
    std::shared_ptr<CTestClient> client = Connect();
    ASSERT_TRUE(Login(*client, L"00:11:22:33:44:01", L"", L"", nullptr));
    Drain();
    client->Take();
    auto queued = [&]() -> int {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        return pc->m_ClientCommands.empty() ? 0 : pc->m_ClientCommands.front().m_nSendCount;
    };

    // Stop the local update (type 8): message 94 with the type in p1.
    ASSERT_EQ(m_Reg.ClientCmdUser({1}, 8, 0, ""), 1);
    ClientReply_ r;
    ASSERT_TRUE(client->WaitCode(CLIENT_MSG_COMMAND, &r));
    EXPECT_EQ(r.p[0], 8u);
    EXPECT_EQ(queued(), 1);

    // Not acknowledged: each pass sends it again.
    for (int pass = 2; pass <= 3; ++pass)
    {
        client->Take();
        EXPECT_EQ(m_Reg.ReSendClientCommandToUser(), 1);
        ASSERT_TRUE(client->WaitCode(CLIENT_MSG_COMMAND, &r)) << pass;
        EXPECT_EQ(r.p[0], 8u);
        EXPECT_EQ(queued(), pass);
    }

    // Acknowledged (95 with the type in p2): the queue is empty, the next
    // pass sends nothing.
    client->Send(CLIENT_MSG_COMMAND_ACK, 1, 8);
    ASSERT_TRUE(WaitUntil([&] { return queued() == 0; }));
    client->Take();
    EXPECT_EQ(m_Reg.ReSendClientCommandToUser(), 1);
    Drain();
    EXPECT_FALSE(client->WaitCode(CLIENT_MSG_COMMAND, nullptr, 300ms));
}
