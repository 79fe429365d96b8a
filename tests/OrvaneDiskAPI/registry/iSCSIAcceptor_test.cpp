// The core's iSCSI listener against libiscsi's iscsi-ls, in a network
// namespace of the test's own: the discovery session finds the target under
// its configured name at 127.0.0.1:3260 and logs out cleanly.
#include "tests/OrvaneDiskAPI/registry/RunningServer.h"

class iSCSIAcceptorPeer : public RunningServerTest
{
};

TEST_F(iSCSIAcceptorPeer, DiscoveryByIscsiLsFindsTheTargetAndLogsOut)
{
    if (!HaveTool("iscsi-ls"))
        GTEST_SKIP() << "iscsi-ls (libiscsi-bin) is not installed";
    ASSERT_TRUE(StartServer());

    int status = -1;
    const std::string out = Shell(m_Ns.InA("timeout 20 iscsi-ls iscsi://127.0.0.1 2>&1"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Target:" + TargetName() + " Portal:127.0.0.1:3260,1"), std::string::npos) << out;

    // The initiator's logout closed the connection on our side, with no error on the way.
    std::string log;
    WaitUntil(
        [&] {
            log = LogText();
            return log.find("Close a iscsi Connect") != std::string::npos;
        },
        std::chrono::seconds(3));
    EXPECT_NE(log.find("Accept New Connect"), std::string::npos) << log;
    EXPECT_NE(log.find("Close a iscsi Connect"), std::string::npos) << log;
    EXPECT_EQ(log.find("ERROR!!!"), std::string::npos) << log;
}
