// Fifty starts and closes through the service family while two other
// threads ask for the status and the started flag all the time: no reader
// ever meets a core being deleted (run under the address and the thread
// sanitizers), and every closed core is deleted in the end.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"

using namespace service_test;

namespace
{
constexpr int kCycles = 50;

TEST(ServiceApiCycles, ReadersNeverMeetACoreBeingDeleted)
{
    CTempDir dir;
    const uint16_t iscsiPort = FreePort();
    ASSERT_TRUE(WriteSettings(dir.path(), iscsiPort, FreePort()));
    SetIscsiServerFolder(dir.path());
    SetWebServerFactory(&CRecordingWeb::Make);

    std::atomic<bool> done{false};
    std::atomic<int> filled{0}, started{0}, dashboards{0};
    std::thread status([&] {
        while (!done.load())
        {
            _serverstatus record;
            if (ORVANEDISK_iSCSI_Status(&record) == 1 && record.m_tOnlineTime != 0)
                ++filled;
        }
    });
    std::thread flag([&] {
        while (!done.load())
        {
            started += ORVANEDISK_iSCSI_IsStarted();
            // A web-side reader: it holds its reference while it works.
            if (const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer())
            {
                boost::json::object out;
                dashboards += core->GetStatus(out);
            }
        }
    });
    std::thread service([&] {
        for (int cycle = 0; cycle < kCycles; ++cycle)
        {
            EXPECT_EQ(ORVANEDISK_iSCSI_Init(), 1) << cycle;
            if (const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer())
            {
                core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
                core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
            }
            EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1) << cycle;
            EXPECT_EQ(ORVANEDISK_iSCSI_Close(cycle + 1 == kCycles ? 1 : 0), 1) << cycle;
        }
    });
    service.join();
    done = true;
    status.join();
    flag.join();
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(60)));
    EXPECT_FALSE(AcquireIscsiServer());
    EXPECT_FALSE(AcquireWebServerLink());
    EXPECT_FALSE(Connects("127.0.0.1", iscsiPort));
    EXPECT_GT(filled.load() + dashboards.load(), 0);
    SetWebServerFactory(nullptr);
    SetIscsiServerFolder({});
}
}  // namespace
