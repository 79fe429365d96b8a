// A server core started the way the service starts it, inside a network
// namespace of the test's own: its listeners take 3260 and 3266 on a
// loopback nobody else uses, and outside peers run in the same namespace.
// What the core is to load is written into its settings file beforehand by
// a second core over the same folder that is never started.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

class RunningServerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::string why;
        if (!m_Ns.Create(why))
            GTEST_SKIP() << why;
        // Sockets and threads this thread makes from now on live in side A.
        ASSERT_TRUE(m_Ns.EnterA());
    }
    void TearDown() override
    {
        if (m_pServer)
            m_pServer->Stop();
        m_pServer.reset();
        m_Ns.Leave();
    }

    static bool HaveTool(const std::string& tool) { return ::Run("command -v " + tool + " >/dev/null 2>&1") == 0; }

    // Writes the settings through `prepare` (which saves what it adds), then
    // starts a fresh core over them; true once it reports itself started.
    bool StartServer(const std::function<void(CiSCSIServer&)>& prepare = {})
    {
        {
            CiSCSIServer writer(m_Dir.path());
            if (prepare)
                prepare(writer);
            if (!writer.m_Option.Save())
                return false;
        }
        m_pServer = std::make_unique<CiSCSIServer>(m_Dir.path());
        m_pServer->SetStatusListener1([this](int status) {
            if (status == SERVICE_STARTED)
                m_bStarted = true;
        });
        return m_pServer->Start() && WaitUntil([this] { return m_bStarted.load(); });
    }

    CiSCSIServer& Server() { return *m_pServer; }
    CiSCSIConnectManager& Registry() { return m_pServer->m_ConnectManager; }
    std::string TargetName() { return m_pServer->GetOptionUtf8(OPT_iSCSIName); }
    std::string LogText() const { return ReadFolderText(m_Dir.path()); }

    CNetnsPair m_Ns;
    CTempDir m_Dir;
    std::unique_ptr<CiSCSIServer> m_pServer;
    std::atomic<bool> m_bStarted{false};
};
