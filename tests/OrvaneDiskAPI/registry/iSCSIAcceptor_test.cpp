// The iSCSI listener against libiscsi's iscsi-ls, in a network namespace of
// the test's own: the discovery session finds the target under its
// configured name at 127.0.0.1:3260 and logs out cleanly.
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

TEST(iSCSIAcceptorPeer, DiscoveryByIscsiLsFindsTheTargetAndLogsOut)
{
    if (::Run("command -v iscsi-ls >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "iscsi-ls (libiscsi-bin) is not installed";
    CNetnsPair ns;
    std::string why;
    if (!ns.Create(why))
        GTEST_SKIP() << why;
    // Sockets this thread opens live in side A, whose loopback is the test's alone.
    ASSERT_TRUE(ns.EnterA());

    CTempDir dir;
    CiSCSIServer server(dir.path());
    ASSERT_TRUE(server.m_Log.StartLog(dir.path(), L"iscsi"));
    server.GetSectorPool()->Load(16ull << 20);
    server.GetIOServicePool()->StartIOThread();
    server.GetJobPool()->StartIOThread();
    CiSCSIConnectManager& registry = server.m_ConnectManager;
    ASSERT_TRUE(server.GetIOServicePool()->StartStandaloneThread(registry.m_AcceptService, 1));
    CiSCSIAcceptor& listener = *registry.m_iSCSIAcceptor;
    listener.m_ListenAddress = boost::asio::ip::address_v4::loopback();
    ASSERT_TRUE(listener.Listen_(3260));
    listener.start_accept(20);

    int status = -1;
    const std::string out = Shell(ns.InA("timeout 20 iscsi-ls iscsi://127.0.0.1 2>&1"), &status);
    EXPECT_EQ(status, 0) << out;
    const std::string name = server.GetOptionUtf8(OPT_iSCSIName);
    EXPECT_NE(out.find("Target:" + name + " Portal:127.0.0.1:3260,1"), std::string::npos) << out;

    // The initiator's logout closed the connection on our side, with no error on the way.
    std::string log;
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (log.find("Close a iscsi Connect") == std::string::npos && std::chrono::steady_clock::now() < end)
    {
        std::this_thread::sleep_for(10ms);
        log = ReadFolderText(dir.path());
    }
    EXPECT_NE(log.find("Accept New Connect"), std::string::npos) << log;
    EXPECT_NE(log.find("Close a iscsi Connect"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR!!!"), std::string::npos) << log;

    boost::system::error_code ignored;
    listener.acceptor()->close(ignored);
    ns.Leave();
}
