// The built client service program run in the foreground in PID, mount, UTS
// and network namespaces of its own, every machine action on a recorder:
// two stop signals stop it once with its five workers joined and exit 0,
// its start-up commands reach the recorders with its own PID 1, and the
// machine's core pattern and host name stay as they were.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/ClientServerHarness.h"
#include "tests/support/WaitUntil.h"

TEST(ServiceProcess, ForegroundInItsOwnNamespacesStopsOnceOnTwoSigterms)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "namespaces need root";
    const std::string corePattern = ReadText("/proc/sys/kernel/core_pattern");
    char hostName[256] = {};
    ::gethostname(hostName, sizeof hostName - 1);

    CClientProcess client;
    CClientProcess::Options_ options;
    options.hostName = "PC01";
    std::string why;
    if (!client.Start(options, why))
    {
        if (why.find("namespaces") != std::string::npos)
            GTEST_SKIP() << why;
        FAIL() << why;
    }
    // The start-up work has run once its "no server" entry is written.
    ASSERT_TRUE(WaitUntil([&] { return client.Log().find("Get Target IP is empty!") != std::string::npos; },
                          std::chrono::seconds(30)))
        << client.Log();
    ASSERT_TRUE(client.Signal(SIGTERM));
    ASSERT_TRUE(client.Signal(SIGTERM));
    EXPECT_EQ(client.Wait(std::chrono::seconds(30)), 0) << client.Log();

    const std::string log = client.Log();
    EXPECT_EQ(CountOf(log, "iSCSI Client Start, version: "), 1);
    EXPECT_EQ(CountOf(log, "iSCSI Client Stop, threads joined: 5"), 1) << log;
    const std::string record = client.Record();
    EXPECT_NE(record.find("sysctl -w kernel.core_pattern=dump.%e.%s.%t"), std::string::npos) << record;
    EXPECT_NE(record.find("renice -n -5 -p 1\n"), std::string::npos) << "PID 1 of its namespace: " << record;
    EXPECT_EQ(record.find("reboot"), std::string::npos);
    EXPECT_EQ(ReadText("/proc/sys/kernel/core_pattern"), corePattern);
    char after[256] = {};
    ::gethostname(after, sizeof after - 1);
    EXPECT_STREQ(after, hostName);
}
