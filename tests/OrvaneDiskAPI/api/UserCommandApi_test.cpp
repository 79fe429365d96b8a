// The posted command to many computers: 0 without a core, 1 at once with
// one, and the posted call acts only while the core is started.
#include <gtest/gtest.h>

#include <atomic>

#include "OrvaneDiskAPI/api/UserCommandApi.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/DrainJobs.h"
#include "tests/support/TestSupport.h"

using namespace service_test;

TEST(UserCommandApi, PostedCommandsRunOnlyOnAStartedCore)
{
    CTempDir dir;
    ASSERT_TRUE(WriteSettings(dir.path(), FreePort(), FreePort()));
    SetIscsiServerFolder(dir.path());
    EXPECT_EQ(ORVANEDISK_User_ClientsCmd(L"1", 0, 0, nullptr), 0);
    EXPECT_EQ(ORVANEDISK_User_ClientCmd(1, 0, 0, nullptr), 0);
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    std::atomic<int> woken{0};
    {
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        ASSERT_TRUE(core);
        core->GetJobPool()->StartIOThread();
        auto pc = std::make_shared<CiSCSISession>(*core);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:01");
        pc->AddFromDHCP(1, L"pc-1", mac, 0x0A000001, 0);
        {
            boost::mutex::scoped_lock lock(core->m_ConnectManager.m_UserMutex);
            ASSERT_EQ(core->m_ConnectManager.AddSession_(pc), 1);
        }
        core->m_ConnectManager.m_Services.m_fnPowerOn = [&](const std::set<CMac>& macs) {
            woken += static_cast<int>(macs.size());
            return true;
        };

        // Stopped: posted, and the posted call does nothing.
        EXPECT_EQ(ORVANEDISK_User_ClientsCmd(L"1;1", 0, 0, nullptr), 1);
        DrainJobPool(*core);
        EXPECT_EQ(woken.load(), 0);
        EXPECT_EQ(ORVANEDISK_User_ClientCmd(1, 0, 0, ""), 0);

        // Marked started (its listeners are not needed): the wake goes out once.
        core->m_bStarted = 1;
        EXPECT_EQ(ORVANEDISK_User_ClientsCmd(L"1;1", 0, 0, nullptr), 1);
        DrainJobPool(*core);
        EXPECT_EQ(woken.load(), 1);
        EXPECT_EQ(ORVANEDISK_User_ClientCmd(1, 0, 0, ""), 1);
        EXPECT_EQ(woken.load(), 2);
        core->m_bStarted = 0;
        core->m_ConnectManager.m_Services.m_fnPowerOn = nullptr;
    }
    ORVANEDISK_iSCSI_Close(1);
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
    SetIscsiServerFolder({});
}
