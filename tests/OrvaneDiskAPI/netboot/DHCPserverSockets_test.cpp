// The server's own sockets in a namespace of the test's own, with a plain
// UDP client beside it: a request handler that throws costs that request
// only, and an init over a running server starts it afresh.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <new>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "tests/OrvaneDiskAPI/netboot/DhcpFixture.h"
#include "tests/support/NetnsPair.h"

namespace
{
// A client socket at 10.77.0.1 port 6868: the server answers it by unicast.
class CClient
{
public:
    CClient()
    {
        m_Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in own{};
        own.sin_family = AF_INET;
        own.sin_port = htons(6868);
        own.sin_addr.s_addr = inet_addr(CNetnsPair::kAddressA);
        m_bOk = m_Fd >= 0 && ::bind(m_Fd, reinterpret_cast<sockaddr*>(&own), sizeof(own)) == 0;
        timeval wait{};
        wait.tv_usec = 100 * 1000;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    }
    ~CClient() { ::close(m_Fd); }
    bool Ok() const { return m_bOk; }

    void Send(const RequestFields& fields)
    {
        const std::vector<uint8_t> bytes = BuildRequest(fields);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(CDHCPserver::kPort);
        server.sin_addr.s_addr = inet_addr(CNetnsPair::kAddressA);
        ::sendto(m_Fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof(server));
    }
    // The first reply with this xid within about five seconds; empty when none.
    std::vector<uint8_t> ReplyTo(uint32_t xid)
    {
        for (int n = 0; n < 50; ++n)
        {
            uint8_t data[1500];
            const ssize_t got = ::recv(m_Fd, data, sizeof(data), 0);
            if (got >= static_cast<ssize_t>(L::kOptions) && LoadBE32(data + L::kXid) == xid)
                return std::vector<uint8_t>(data, data + got);
        }
        return {};
    }

private:
    int m_Fd = -1;
    bool m_bOk = false;
};

class DHCPserverSockets : public DHCPUnitFixture
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        ASSERT_TRUE(m_Net.EnterA());
        m_Log.StartLog(m_Dir.path(), L"dhcp");
        m_Registry.Add(MacOf(1), "10.77.0.21", "PC-01");
        // No device binding: the client beside the server reaches it over lo.
        m_Param = MakeParam(m_Registry, {CNetnsPair::kAddressA});
        m_pServer = std::make_shared<CTestDHCPserver>(m_Io);
        m_pClient = std::make_unique<CClient>();
        ASSERT_TRUE(m_pClient->Ok());
        // What escapes a handler ends io.run(); the thread counts it and runs on.
        for (int n = 0; n < 4; ++n)
            m_Threads.emplace_back([this] {
                for (;;)
                {
                    try
                    {
                        m_Io.run();
                        return;
                    }
                    catch (...)
                    {
                        ++m_nEscaped;
                    }
                }
            });
    }
    void TearDown() override
    {
        if (m_pServer)
            m_pServer->Stop();
        m_Work.reset();
        m_Io.stop();
        for (auto& t : m_Threads)
            t.join();
        m_pClient.reset();
        m_Net.Leave();
    }
    // The client's reply to `xid`, read back; not well formed when none came.
    Reply ReplyTo(uint32_t xid)
    {
        return ReadReply(MakePack(*m_pServer, m_pClient->ReplyTo(xid)));
    }

    CNetnsPair m_Net;
    std::unique_ptr<CClient> m_pClient;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work{m_Io.get_executor()};
    std::vector<std::thread> m_Threads;
    std::atomic<int> m_nEscaped{0};
};

TEST_F(DHCPserverSockets, AHandlerThatThrowsStillRearmsItsReceive)
{
    // More failures than the socket has receives outstanding.
    const int failures = 2 * CDHCPserver::kReceivesPerSocket;
    std::atomic<int> calls{0};
    m_Param.m_fnClientInfo = [&](DHCP_CLIENT_INFO* info) {
        if (++calls <= failures)
            throw std::bad_alloc();
        return m_Registry(info);
    };
    ASSERT_TRUE(m_pServer->init(m_Param));
    RequestFields fields;
    for (int n = 0; n < failures; ++n)
    {
        fields.xid = 0x7000 + n;
        m_pClient->Send(fields);
        ASSERT_TRUE(WaitUntil([&] { return calls > n; })) << "request " << n;
    }
    fields.xid = 0x7FFF;
    m_pClient->Send(fields);
    const Reply r = ReplyTo(fields.xid);
    EXPECT_TRUE(r.wellFormed) << "the server still hears";
    EXPECT_EQ(r.yiaddr, Ip("10.77.0.21"));
    EXPECT_EQ(m_nEscaped, 0);
    const int entries = CountOf(LogText(), "ERROR!!! DHCP failed handling a request: std::bad_alloc");
    EXPECT_GE(entries, 1);
    EXPECT_LT(entries, failures) << "the entry is throttled";
}

TEST_F(DHCPserverSockets, InitOverARunningServerStartsAfresh)
{
    m_Param.m_nAutoLoadBalance = 1;
    m_Param.m_fnClientState = [](std::map<CMac, int>& states) {
        states = {{MacOf(1), 0}};
        return 1;
    };
    ASSERT_TRUE(m_pServer->init(m_Param));
    RequestFields fields;
    fields.xid = 0x100;
    m_pClient->Send(fields);
    ASSERT_TRUE(ReplyTo(fields.xid).wellFormed);
    m_pServer->Locked([&] {
        EXPECT_EQ(m_pServer->m_ClientCache.size(), 1u);
        // A peer that holds the client back, and a reply held for it.
        auto peer = std::make_shared<CDHCPserver::DHCP_SERVER_BALANCE_>();
        m_pServer->m_PeersByMac[MacOf(0xBB)] = peer;
        m_pServer->m_HeldReplies.push_back({0, 0, 2, CTestDHCPserver::kOffer, m_pServer->NewPack()});
    });

    // Again, with other boot-file sizes and no peers.
    m_Param.m_nAutoLoadBalance = 0;
    m_Param.m_BootFiles[0].m_nSize = 512 * 7;
    ASSERT_TRUE(m_pServer->init(m_Param));
    m_pServer->Locked([&] {
        EXPECT_EQ(m_pServer->m_Sockets.size(), 1u);
        EXPECT_TRUE(m_pServer->m_ClientCache.empty());
        EXPECT_TRUE(m_pServer->m_HeldReplies.empty());
        EXPECT_TRUE(m_pServer->m_PeersByMac.empty());
        EXPECT_TRUE(m_pServer->m_Own.m_ClientStates.empty());
        EXPECT_TRUE(m_pServer->m_Own.m_Packets.empty());
        EXPECT_FALSE(m_pServer->m_pTimer->m_Callback) << "no peers: no timer";
    });
    fields.xid = 0x101;
    m_pClient->Send(fields);
    const Reply r = ReplyTo(fields.xid);
    ASSERT_TRUE(r.wellFormed);
    EXPECT_EQ(r.U16(13), 7) << "the reply is built from the new boot-file table";
}
}  // namespace
