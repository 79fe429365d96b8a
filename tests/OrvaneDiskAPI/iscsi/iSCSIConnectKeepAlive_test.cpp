// A logged-in connection whose peer is cut off without a word: the veth of
// the peer's namespace goes down. iPXE answers no NOP-In, so the idle close
// cannot find such a peer (a silent live one stays: see the fake-clock
// test); the TCP keep-alive of the connection must, within about 30 s, and
// the computer is shown offline then. Its units wait out the connection's
// retention all the same: iPXE at a boot loader's wait is as silent as a
// machine cut off, even to TCP, and resumes its write cache only while the
// slot is still held.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/iSCSITestPeer.h"

using namespace iscsi_test;
using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace
{
const std::string kDiscoveryKeys =
    KeyData({"InitiatorName=iqn.2008-11.org.linux-iscsi:pc07", "SessionType=Discovery", "AuthMethod=None"});
const std::string kOperationalKeys =
    KeyData({"HeaderDigest=None", "DataDigest=None", "MaxRecvDataSegmentLength=65536"});
}  // namespace

TEST(ConnectKeepAlive, APeerCutOffWithoutAWordIsClosedAndShownOfflineWithinAboutThirtySeconds)
{
    CNetnsPair net;
    std::string why;
    if (!net.Create(why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(net.EnterA());
    CTempDir dir;
    CiSCSIServer server(dir.path());
    ASSERT_TRUE(server.m_Log.StartLog(dir.path(), L"keepalive"));
    server.GetSectorPool()->Load(16ull << 20);
    server.GetIOServicePool()->StartIOThread();
    server.GetJobPool()->StartIOThread();
    boost::asio::io_context acceptIo;
    tcp::acceptor acceptor(acceptIo, tcp::endpoint(boost::asio::ip::make_address_v4(CNetnsPair::kAddressA), 0));

    // A logged-in peer in side B.
    CRawInitiator peer;
    auto conn = std::make_shared<CiSCSIConnect>(server);
    bool connected = false;
    std::thread inB([&] {
        CNetnsSwitch side;
        connected = side.Enter(net.NameB()) && peer.Connect(acceptor.local_endpoint().port(), CNetnsPair::kHostA);
    });
    inB.join();
    ASSERT_TRUE(connected);
    acceptor.accept(conn->socket());
    ASSERT_TRUE(server.m_ConnectManager.m_UnloginIscsi.start(conn));
    ASSERT_TRUE(peer.Send(Login(true, 0, 1, 5, 0, kDiscoveryKeys)));
    ASSERT_TRUE(peer.Read());
    ASSERT_TRUE(peer.Send(Login(true, 1, 3, 5, 1, kOperationalKeys)));
    ASSERT_TRUE(peer.Read());
    auto open = [&] {
        boost::mutex::scoped_lock lock(conn->m_Mutex);
        return conn->socket().is_open();
    };
    // Its computer, online over this connection alone; no units behind it.
    server.m_ConnectManager.m_Services = CSessionServices();
    auto computer = std::make_shared<CiSCSISession>(server);
    computer->m_nID = 7;
    BindSession(*conn, conn, computer);
    auto online = [&] {
        boost::mutex::scoped_lock lock(computer->m_Mutex);
        return computer->IsOnline();
    };
    auto shown = [&] {
        boost::mutex::scoped_lock lock(computer->m_Mutex);
        return computer->IsShownOnline();
    };
    {
        boost::mutex::scoped_lock lock(computer->m_Mutex);
        computer->OniSCSIOnline_(1, 1);
    }
    ASSERT_TRUE(online());

    ASSERT_EQ(::Run(net.InB("ip link set " + net.VethB() + " down") + " >/dev/null 2>&1"), 0);
    const auto cut = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] { return !open(); }, 60s)) << "still open a minute after the cut";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    std::cout << "closed " << seconds << " s after the cut" << std::endl;
    EXPECT_GT(seconds, 10.0);  // no probe before 10 s of silence
    EXPECT_LT(seconds, 40.0);
    EXPECT_TRUE(WaitUntil([&] { return !shown(); }, 10s)) << "still shown online after the close";
    const double shownOff = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    std::cout << "shown offline " << shownOff << " s after the cut" << std::endl;
    EXPECT_LT(shownOff, 40.0);
    EXPECT_TRUE(online()) << "the units went before the retention";
    EXPECT_TRUE(WaitUntil([&] { return !online(); }, 60s)) << "units still held a minute after the close";
    const double released = std::chrono::duration<double>(std::chrono::steady_clock::now() - cut).count();
    std::cout << "units released " << released << " s after the cut" << std::endl;
    EXPECT_GE(released - seconds, CiSCSIConnect::kMinRetainSeconds - 1.0);  // the slot's retention
    EXPECT_LT(released, 65.0);
    conn->Close();
    server.GetIOServicePool()->join_all();
    server.GetJobPool()->join_all();
    net.Leave();
}
