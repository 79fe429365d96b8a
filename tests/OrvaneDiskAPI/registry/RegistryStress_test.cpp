// Sixteen threads of iSCSI logins and leavers, DHCP requests and
// housekeeping over a registry of 1,000 computers. Built with
// -DORVANE_SANITIZE=thread it must give no report; in every build the
// indexes must still agree with the keys afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace
{
// A thousand computers fit in the two low bytes that MacText formats, and so do the strangers up
// to kComputers + kThreads = 1016, so every generated MAC is distinct.
constexpr uint32_t kComputers = 1000;
constexpr int kThreads = 16;
constexpr int kRounds = 150;

std::wstring MacText(uint32_t i)
{
    // Only the low 16 bits of i reach the text: for example i = 1000 (0x3E8) gives
    // 02:00:00:00:03:E8 and i = 1001 gives 02:00:00:00:03:E9.
    return wstring_format(L"02:00:00:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
}
}  // namespace

TEST(RegistryStress, LoginsDhcpAndHousekeepingOverAThousandComputers)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    server.GetJobPool()->StartIOThread();
    server.GetJobPool()->StartIOThread();
    CiSCSIConnectManager& registry = server.m_ConnectManager;
    dhcpinfo_ range;
    range.m_dwStartIP = 0x0A010001;
    range.m_dwStopIP = 0x0A0100FA;
    registry.SetDHCPRange(range);
    for (uint32_t i = 1; i <= kComputers; ++i)
    {
        auto s = std::make_shared<CiSCSISession>(server);
        CMac mac;
        mac = MacText(i);
        s->AddFromDHCP(i, L"pc" + std::to_wstring(i), mac, 0x0A000000 + i, 0);
        // Each computer has its own ID, name, MAC and address, so no key collides and every add
        // must return 1.
        ASSERT_EQ(registry.AddSession(s), 1);
    }

    std::atomic<int> logins{0}, answers{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round)
            {
                // Threads start on different computers and step through them, for example t = 2,
                // round = 3 gives 1 + (122 + 21) % 1000 = 144.
                const uint32_t i = 1 + (t * 61 + round * 7) % kComputers;
                // Shifting by t makes threads run different kinds of work in the same round. Half
                // of the rounds are logins, a quarter are DHCP and a quarter are housekeeping.
                switch ((t + round) % 4)
                {
                case 0:
                case 1:
                {
                    auto c = std::make_shared<CiSCSIConnect>(server);
                    c->m_Params[PARAM_InitiatorName].text = "iqn.x:pc" + std::to_string(i);
                    if (SessionPtr s = registry.FindAddSessionIscsi(c))
                    {
                        ++logins;
                        // The connection leaves at once, so every login thread is also a leaver.
                        s->DeliSCSIConnect(c->m_nIndex, c.get());
                    }
                    break;
                }
                case 2:
                {
                    DHCP_CLIENT_INFO info;
                    // Known MACs and, now and then, a stranger that becomes provisional.
                    info.m_Mac = MacText(round % 10 == 0 ? kComputers + 1 + t : i);
                    if (registry.FindAddSessionDHCP(&info))
                        ++answers;
                    break;
                }
                default:
                    registry.OnTime();
                    // New IDs are only computed while the table changes, so the result is not
                    // checked.
                    registry.GetComputerNewID();
                    break;
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(logins.load(), 0);
    EXPECT_GT(answers.load(), 0);

    boost::mutex::scoped_lock lock(registry.m_UserMutex);
    // Strangers may have been added, so the table can only have grown past the stored thousand.
    EXPECT_GE(registry.m_Sessions.size(), kComputers);
    for (const SessionPtr& s : registry.m_Sessions.get<SESSION_ID>())
    {
        // The IP and MAC indexes must each lead back to a session with the same key. Passing 0 as
        // the second argument keeps provisional holders in place during the check.
        EXPECT_EQ(registry.FindByIP_(s->m_dwClientIP, 0)->m_dwClientIP, s->m_dwClientIP);
        EXPECT_EQ(registry.FindByMac_(s->m_MacAddress, 0)->m_MacAddress, s->m_MacAddress);
    }
}
