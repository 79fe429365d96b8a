// Client-program connections made by the listener's pool on the server core
// and started by the pool of not-logged-in connections: they run on the
// core's connection pool, and a client that sends anything but a login
// first is dropped without a reply.
#include "OrvaneDiskAPI/registry/ClientConnect.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;

TEST(ClientConnectTest, PooledConnectionRunsOnTheCoreAndDropsAClientThatDoesNotLogIn)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    server.GetIOServicePool()->StartIOThread();
    auto listenerPool = std::make_shared<CLockedObjectPool<CClientConnect>>();
    CUnloginConnects<CClientConnect> unlogin(100);

    boost::asio::io_context local;
    tcp::acceptor acceptor(local, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket client(local);
    client.connect(acceptor.local_endpoint());

    auto conn = listenerPool->MakeNewObject(server);
    ASSERT_TRUE(conn);
    EXPECT_EQ(&conn->io_context(), &server.GetIOServicePool()->GetIOService(0));
    EXPECT_EQ(&conn->m_Server, &server);
    EXPECT_TRUE(conn->m_Session.expired());
    EXPECT_EQ(conn->get_shared_from_this(), conn);
    acceptor.accept(conn->socket());
    ASSERT_TRUE(unlogin.start(conn));

    // Command 7 before any login.
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, 7, 0, 0, 0, 0);
    boost::asio::write(client, boost::asio::buffer(head));
    std::string answer;
    boost::system::error_code error;
    std::array<char, 4096> chunk;
    while (!error)
    {
        size_t n = client.read_some(boost::asio::buffer(chunk), error);
        answer.append(chunk.data(), n);
    }
    EXPECT_EQ(error, boost::asio::error::eof);
    // Nothing but heartbeats may have come back.
    ASSERT_EQ(answer.size() % msg_head::kSize, 0u);
    for (size_t at = 0; at < answer.size(); at += msg_head::kSize)
        EXPECT_EQ(LoadBE16(reinterpret_cast<const uint8_t*>(answer.data()) + at + msg_head::kCommand), 0);
    EXPECT_TRUE(unlogin.Del(conn));
    EXPECT_TRUE(unlogin.m_mapConnects.empty());
}
