// The registry's listener on 3260 against a python3 initiator of the
// standard library, in a network namespace of the test's own: with
// AutoAddComputer on, a normal login adds a stored computer (lowest free
// ID, the initiator's host name, 127.0.0.1) that goes online, and a second
// login binds to the same computer; with it off the login gets no answer.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace
{
template <class Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit = 10000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}
}  // namespace

TEST(LoginPeer, NormalLoginsAddAndBindAComputerOnlyWithAutoAdd)
{
    if (::Run("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 is not installed";
    CNetnsPair ns;
    std::string why;
    if (!ns.Create(why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(ns.EnterA());

    CTempDir dir;
    CiSCSIServer server(dir.path());
    ASSERT_TRUE(server.m_Log.StartLog(dir.path(), L"registry"));
    server.GetSectorPool()->Load(16ull << 20);
    server.GetIOServicePool()->StartIOThread();
    server.GetJobPool()->StartIOThread();
    CiSCSIConnectManager& registry = server.m_ConnectManager;
    int onlineEvents = 0;
    boost::mutex hookMutex;
    registry.m_fnOnlineUser = [&](const SessionPtr&) {
        boost::mutex::scoped_lock lock(hookMutex);
        ++onlineEvents;
    };
    for (uint32_t id : {1u, 2u, 4u})
    {
        auto s = std::make_shared<CiSCSISession>(server);
        s->AddFromDHCP(id, L"stored" + std::to_wstring(id), CMac(), 0x0A000000 + id, 0);
        ASSERT_EQ(registry.AddSession(s), 1);
    }
    ASSERT_TRUE(server.GetIOServicePool()->StartStandaloneThread(registry.m_AcceptService, 1));
    EXPECT_EQ(registry.Listen(), 1);

    const std::string target = server.GetOptionUtf8(OPT_iSCSIName);
    const std::string script = ORVANE_TEST_SRC_DIR "/iscsi_login.py";
    const std::string out = dir.path().string() + "/logins.txt";
    // Two logins held for a while, in the background, so the test sees them attached.
    ASSERT_EQ(::Run(ns.InA("python3 " + script + " 127.0.0.1 3260 " + target +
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
        boost::mutex::scoped_lock lock(server.m_Option.m_Mutex);
        EXPECT_TRUE(server.m_Option.GetSubItem(OPTSUB_Users, 3).first);
    }
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(out), "tsih ") == 2; })) << ReadText(out);
    {
        boost::mutex::scoped_lock lock(hookMutex);
        EXPECT_EQ(onlineEvents, 1);  // one computer came online once
    }

    // Without auto-add a stranger (from an address of its own, so that it is
    // not the computer at 127.0.0.1) gets no answer and loses its connection.
    {
        boost::mutex::scoped_lock lock(server.m_Option.m_Mutex);
        server.m_Option.m_pOption->SetItemDataVal(OPT_AutoAddComputer, 0);
    }
    int status = -1;
    const std::string refused = Shell(ns.InA("timeout 20 python3 " + script + " 127.0.0.1 3260 " + target +
                                             " iqn.2024-01.org.example:stranger--10.9.9.9 1 0 2>&1"),
                                      &status);
    EXPECT_EQ(status, 0) << refused;
    EXPECT_EQ(Trim(refused), "closed");
    EXPECT_EQ(registry.SessionCount(), 4u);

    registry.Stop();
    EXPECT_TRUE(WaitUntil([&] { return CountOf(ReadText(out), "tsih ") == 2; }));
    ns.Leave();
}
