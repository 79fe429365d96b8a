// A console service running the process's core on the settings of a
// temporary program folder, asked by the stand-in console over loopback.
#pragma once

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "server/console/Server.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

class ConsoleServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service_test::WriteSettings(m_Dir.path(), service_test::FreePort(), service_test::FreePort()));
        SetIscsiServerFolder(m_Dir.path());
        auto option = std::make_shared<COptionMain>(false);
        option->m_OptionFile.SetPath(m_Dir.path() / "OrvaneDisk.set");
        {
            boost::mutex::scoped_lock lock(option->m_Mutex);
            // Any free port, asked of the service after: a port probed
            // first can be taken meanwhile by another test's connection.
            option->m_pOption->SetItemDataVal(OPT_AdminPort, 0);
        }
        ASSERT_TRUE(option->Save(false));
        g_OptionMain = option;
        WriteText(m_Dir.path() / "OrvaneAdmin.set", "admin settings");
        m_Server = std::make_unique<CServer>();
        ASSERT_EQ(m_Server->Start(), 1);
        ASSERT_TRUE(WaitStarted());
    }
    void TearDown() override
    {
        if (m_Server)
            m_Server->Stop();
        m_Server.reset();
        EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
        g_OptionMain.reset();
        SetIscsiServerFolder({});
    }
    bool WaitStarted()
    {
        return WaitUntil([&] { return m_Server->ServiceStatus() == 1 && ORVANEDISK_iSCSI_IsStarted(); },
                         std::chrono::seconds(30));
    }
    // The peer's lines after a trusted loopback login.
    std::string Console(const std::string& steps)
    {
        const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
        return Shell("timeout 120 python3 '" + peer + "' 127.0.0.1 " + std::to_string(m_Server->ListenPort()) +
                     " login 0 " + steps + " 2>&1");
    }

    CTempDir m_Dir;
    std::unique_ptr<CServer> m_Server;
};
