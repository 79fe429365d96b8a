// The client-program listener on loopback: its connections are made on the
// server core and land, once accepted, in the not-logged-in pool, started.
#include "OrvaneDiskAPI/registry/ClientAccept.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ClientAcceptTest, AcceptedClientGoesToTheNotLoggedInPoolOnTheCore)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    // The server's IO thread runs so the accepted connection has a live core; the test later
    // expects it on that pool's context 0.
    server.GetIOServicePool()->StartIOThread();
    CUnloginConnects<CClientConnect> unlogin(100);
    boost::asio::io_context acceptIo;
    // The guard keeps acceptIo.run() from returning while no accept is pending; resetting it
    // before the join lets the thread end.
    auto work = boost::asio::make_work_guard(acceptIo);
    std::thread acceptThread([&] { acceptIo.run(); });

    auto listener = std::make_shared<CClientAccept>(server, acceptIo, unlogin);
    listener->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    // Port 0 lets the system pick a free port, which the client reads back from the acceptor.
    ASSERT_TRUE(listener->Listen_(0));
    listener->start_accept(10);

    boost::asio::io_context clientIo;
    tcp::socket client(clientIo);
    client.connect(listener->acceptor()->local_endpoint());
    std::shared_ptr<CClientConnect> entered;
    // The accept completes on another thread, so the pool is polled up to 1000 times, 5 ms apart
    // (about 5 s).
    for (int i = 0; i < 1000 && !entered; ++i)
    {
        {
            boost::mutex::scoped_lock lock(unlogin.m_mutex);
            if (!unlogin.m_mapConnects.empty())
                entered = unlogin.m_mapConnects.begin()->second;
        }
        if (!entered)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(entered);
    // The accepted socket's remote port equals the client's local port, so this entry is this
    // client's connection.
    EXPECT_EQ(entered->socket().remote_endpoint().port(), client.local_endpoint().port());
    EXPECT_EQ(&entered->io_context(), &server.GetIOServicePool()->GetIOService(0));
    EXPECT_EQ(&entered->m_Server, &server);

    listener->CloseAcceptor();
    entered->Close();
    EXPECT_TRUE(unlogin.Del(entered));
    entered.reset();
    work.reset();
    acceptThread.join();
}
