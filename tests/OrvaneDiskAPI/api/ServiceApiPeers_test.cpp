// The service family against real peers, in network namespaces of the
// test's own (side A the server, side B the peers): libiscsi's iscsi-ls
// finds the target after ORVANEDISK_iSCSI_Start and meets a refused port
// after Close; with DHCP off no UDP 67 or 69 is open; and a server whose
// only adapter gets its address after the start adopts it at the third
// tick, restarts DHCP and answers busybox udhcpc from the new address, the
// root path carrying a target name with format signs as typed.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;

namespace
{
constexpr uint16_t kIscsiPort = 3260;
constexpr uint16_t kClientPort = 3266;

bool HaveTool(const std::string& tool)
{
    return ::Run("command -v " + tool + " >/dev/null 2>&1") == 0;
}

std::map<std::string, std::string> ReadEnv(const std::string& text)
{
    std::map<std::string, std::string> env;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        if (const size_t eq = line.find('='); eq != std::string::npos)
            env[line.substr(0, eq)] = line.substr(eq + 1);
    return env;
}

class ServiceApiPeers : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        // The core's threads and sockets, made by this thread, live in A.
        ASSERT_TRUE(m_Ns.EnterA());
        SetIscsiServerFolder(m_Dir.path());
    }
    void TearDown() override
    {
        ORVANEDISK_iSCSI_Close(1);
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        SetIscsiServerFolder({});
        m_Ns.Leave();
    }
    std::string Log() { return ReadFolderText(m_Dir.path()); }
    std::string UdpPortsOfA() { return Shell(m_Ns.InA("ss -Huln")); }

    CNetnsPair m_Ns;
    CTempDir m_Dir;
};

TEST_F(ServiceApiPeers, IscsiLsFindsTheTargetAfterStartAndThePortRefusesAfterClose)
{
    if (!HaveTool("iscsi-ls") || !HaveTool("ss"))
        GTEST_SKIP() << "iscsi-ls (libiscsi-bin) or ss (iproute2) is not installed";
    ASSERT_TRUE(WriteSettings(m_Dir.path(), kIscsiPort, kClientPort, [](CTreeListDataItem& main) {
        main.SetItemData(OPT_iSCSIName, L"iqn.2024-01.test:core");
        main.SetItemDataVal(OPT_EnableDHCP, 0);
    }));
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);

    int status = -1;
    const std::string portal = std::string("iscsi://") + CNetnsPair::kAddressA + ":" + std::to_string(kIscsiPort);
    std::string out = Shell(m_Ns.InB("timeout 20 iscsi-ls " + portal + " 2>&1"), &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("Target:iqn.2024-01.test:core Portal:"), std::string::npos) << out;

    const std::string udp = UdpPortsOfA();
    EXPECT_EQ(udp.find(":67 "), std::string::npos) << udp;
    EXPECT_EQ(udp.find(":69 "), std::string::npos) << udp;

    EXPECT_EQ(ORVANEDISK_iSCSI_Close(0), 1);
    out = Shell(m_Ns.InB("timeout 20 iscsi-ls " + portal + " 2>&1"), &status);
    EXPECT_NE(status, 0) << out;
    EXPECT_FALSE(Connects(CNetnsPair::kAddressA, kIscsiPort));
}

TEST_F(ServiceApiPeers, AnAddressArrivingAfterTheStartRestartsDhcpOnIt)
{
    if (::Run("busybox udhcpc --help >/dev/null 2>&1") > 1 || !HaveTool("ss"))
        GTEST_SKIP() << "udhcpc (busybox) or ss (iproute2) is missing";
    // Side A's adapter has no address when the server starts.
    ASSERT_EQ(::Run(m_Ns.InA("ip addr flush dev " + m_Ns.VethA())), 0);
    ASSERT_TRUE(WriteSettings(m_Dir.path(), kIscsiPort, kClientPort, [](CTreeListDataItem& main) {
        main.SetItemData(OPT_iSCSIName, L"%n%s");
        main.SetItemDataVal(OPT_EnableDHCP, 1);
    }));
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    ASSERT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    ASSERT_TRUE(core);
    EXPECT_EQ(core->GetAdapterInfo()->ValidAdapterCount(), 0);
    // Between the second and the third tick: the third adopts the address.
    ASSERT_TRUE(WaitUntil([&] { return core->m_nTickCount.load() >= 2; }));
    ASSERT_EQ(::Run(m_Ns.InA(std::string("ip addr add ") + CNetnsPair::kAddressA + "/24 dev " + m_Ns.VethA())), 0);
    ASSERT_TRUE(WaitUntil([&] {
        const std::string log = Log();
        return log.find("RestartDHCP\r\n\r\n") != std::string::npos;
    }));
    EXPECT_NE(Log().find("RegetAdapterInfo Init time:3, valid count:1, total count:1"), std::string::npos) << Log();
    // TFTP came back on the new address; DHCP listens on the adapter.
    ASSERT_TRUE(WaitUntil([&] { return UdpPortsOfA().find(std::string(CNetnsPair::kAddressA) + ":69 ") !=
                                       std::string::npos; }))
        << UdpPortsOfA();
    EXPECT_NE(UdpPortsOfA().find(":67 "), std::string::npos) << UdpPortsOfA();

    WriteText(m_Dir / "hook.sh", "#!/bin/sh\n"
                                 "case \"$1\" in bound) env | sort > \"$0.env\" ;; esac\n"
                                 "exit 0\n");
    ASSERT_EQ(::Run("chmod 755 " + m_Dir.File("hook.sh")), 0);
    std::string out;
    ::Run(m_Ns.InB("timeout 30 busybox udhcpc -i " + std::string("omvb") + std::to_string(::getpid()) +
                   " -f -q -n -t 5 -T 1 -O rootpath -s " + m_Dir.File("hook.sh") + " 2>&1"),
          &out);
    const auto env = ReadEnv(ReadText(m_Dir / "hook.sh.env"));
    ASSERT_FALSE(env.empty()) << out;
    EXPECT_EQ(env.at("serverid"), CNetnsPair::kAddressA) << out;
    EXPECT_EQ(env.at("rootpath"), std::string("iscsi:") + CNetnsPair::kAddressA + "::3260::%n%s");
    // The offer came from the new address, and so did the lease.
    EXPECT_NE(out.find(std::string(", server ") + CNetnsPair::kAddressA), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("obtained from ") + CNetnsPair::kAddressA), std::string::npos) << out;
}
}  // namespace
