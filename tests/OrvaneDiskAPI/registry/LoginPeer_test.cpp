// The core's listener on 3260 against a python3 initiator of the standard
// library, in a network namespace of the test's own: with AutoAddComputer
// on, a normal login adds a stored computer (lowest free ID, the
// initiator's host name, 127.0.0.1) that goes online, and a second login
// binds to the same computer; with it off the login gets no answer.
#include "tests/OrvaneDiskAPI/registry/RunningServer.h"

#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

class LoginPeer : public RunningServerTest
{
};

TEST_F(LoginPeer, NormalLoginsAddAndBindAComputerOnlyWithAutoAdd)
{
    if (!HaveTool("python3"))
        GTEST_SKIP() << "python3 is not installed";
    // Computers 1, 2 and 4 are in the settings before the start.
    ASSERT_TRUE(StartServer([](CiSCSIServer& writer) {
        for (uint32_t id : {1u, 2u, 4u})
        {
            auto s = std::make_shared<CiSCSISession>(writer);
            s->AddFromDHCP(id, L"stored" + std::to_wstring(id), CMac(), 0x0A000000 + id, 0);
            ASSERT_TRUE(s->SaveToOption(1, 0, nullptr));
        }
    }));
    CiSCSIConnectManager& registry = Registry();
    ASSERT_EQ(registry.SessionCount(), 3u);
    int onlineEvents = 0;
    boost::mutex hookMutex;
    registry.m_fnOnlineUser = [&](const SessionPtr&) {
        boost::mutex::scoped_lock lock(hookMutex);
        ++onlineEvents;
    };

    const std::string script = ORVANE_TEST_SRC_DIR "/iscsi_login.py";
    const std::string out = m_Dir.File("logins.txt");
    // Two logins held for a while, in the background, so the test sees them attached.
    ASSERT_EQ(::Run(m_Ns.InA("python3 " + script + " 127.0.0.1 3260 " + TargetName() +
                           " iqn.2024-01.org.example:labpc 2 3 > " + out + " 2>&1 &")),
              0);
    SessionPtr added;
    EXPECT_TRUE(WaitUntil([&] {
        added = registry.GetUser(3);
        if (!added)
            return false;
        boost::mutex::scoped_lock lock(added->m_Mutex);
        return added->m_iSCSIConnects.size() == 2 && added->m_iSCSIConnects[0] && added->m_iSCSIConnects[1];
    })) << ReadText(out);
    ASSERT_TRUE(added);
    {
        boost::mutex::scoped_lock lock(added->m_Mutex);
        EXPECT_EQ(added->m_sHostname, L"labpc");
        EXPECT_EQ(added->m_dwClientIP, 0x7F000001u);
        EXPECT_TRUE(added->m_byOnlineFlags & CiSCSISession::kOnlineIscsi);
    }
    EXPECT_EQ(registry.SessionCount(), 4u);
    {
        boost::mutex::scoped_lock lock(Server().m_Option.m_Mutex);
        EXPECT_TRUE(Server().m_Option.GetSubItem(OPTSUB_Users, 3).first);
    }
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(out), "tsih ") == 2; })) << ReadText(out);
    {
        boost::mutex::scoped_lock lock(hookMutex);
        EXPECT_EQ(onlineEvents, 1);  // one computer came online once
    }

    // Without auto-add a stranger (from an address of its own, so that it is
    // not the computer at 127.0.0.1) gets no answer and loses its connection.
    {
        boost::mutex::scoped_lock lock(Server().m_Option.m_Mutex);
        Server().m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, 0);
    }
    int status = -1;
    const std::string refused = Shell(m_Ns.InA("timeout 20 python3 " + script + " 127.0.0.1 3260 " + TargetName() +
                                               " iqn.2024-01.org.example:stranger--10.9.9.9 1 0 2>&1"),
                                      &status);
    EXPECT_EQ(status, 0) << refused;
    EXPECT_EQ(Trim(refused), "closed");
    EXPECT_EQ(registry.SessionCount(), 4u);

    // The stop closes the held connections under the initiator.
    EXPECT_EQ(Server().Stop(), 1);
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(out), "tsih ") == 2; }));
    registry.m_fnOnlineUser = nullptr;
}
