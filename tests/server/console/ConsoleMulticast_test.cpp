// The console's multicast commands against the receiving client: the
// service, its core and the stand-in console live in one network namespace,
// the receiver in the other, joined by a veth pair.
#include <thread>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/server/console/ConsoleFixture.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/SystemDisk.h"

namespace
{
constexpr uint32_t kDisk = 7;
constexpr const char* kMac = "00:11:22:33:44:55";

class ConsoleMulticastTest : public ConsoleServiceTest
{
protected:
    // Creates the namespace pair, enters side A before the base SetUp, then adds a 64 MiB image as
    // disk kDisk and registers one session whose system disk is that disk. If the pair cannot be
    // made, the test is skipped before the base SetUp runs.
    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        // Before the service starts: its thread and the core's inherit the side.
        ASSERT_TRUE(m_Net.EnterA());
        // The base SetUp comes only after EnterA.
        ConsoleServiceTest::SetUp();
        m_Core = AcquireIscsiServer();
        ASSERT_TRUE(m_Core);
        const std::string image = (m_Dir.path() / "push.vhd").string();
        // 64ull << 20 is 67108864 bytes; the create call answers 1 on success.
        ASSERT_EQ(ORVANEDISK_Create_VHD(*m_Core, utf82ws(image).c_str(), 64ull << 20), 1);
        _virdiskinfo info = SystemDiskInfo(kDisk, L"push", utf82ws(image));
        ASSERT_EQ(m_Core->m_VirDiskManager.AddLun(info, nullptr), 0);
        ASSERT_TRUE(m_Core->m_VirDiskManager.GetLun(kDisk));
        // The disk must be open, so that the later push has an image to send.
        ASSERT_TRUE(m_Core->m_VirDiskManager.GetLun(kDisk)->IsOpen());
        auto pc = std::make_shared<CiSCSISession>(*m_Core);
        CMac mac;
        mac = utf82ws(kMac);
        // (10u << 24) | (77u << 16) | 2u packs the bytes 10, 77, 0 and 2, with 10 in the high
        // byte.
        pc->AddFromDHCP(1, L"PC1", mac, (10u << 24) | (77u << 16) | 2u, 0);
        pc->m_sSystemDiskIDs = std::to_wstring(kDisk);
        // The user mutex stays locked until SetUp returns, so AddSession_ runs under it.
        boost::mutex::scoped_lock lock(m_Core->m_ConnectManager.m_UserMutex);
        ASSERT_EQ(m_Core->m_ConnectManager.AddSession_(pc), 1);
    }
    // Runs in this order: drop the core, run the base TearDown, join the receiver thread, then
    // leave the namespace.
    void TearDown() override
    {
        m_Core.reset();
        // m_Server is empty when SetUp skipped before the base SetUp ran, so the base TearDown is
        // run only when it is set.
        if (m_Server)
            ConsoleServiceTest::TearDown();
        // The thread is joinable only if StartReceiver ran.
        if (m_Receiver.joinable())
            m_Receiver.join();
        m_Net.Leave();
    }
    std::string ConsoleInA(const std::string& steps)
    {
        const std::string peer = std::string(ORVANE_SOURCE_DIR) + "/tests/support/console_peer.py";
        return Shell(m_Net.InA("timeout 120 python3 '" + peer + "' 127.0.0.1 " +
                               std::to_string(m_Server->ListenPort()) + " login 0 " + steps + " 2>&1"));
    }
    // The redirection to m_ReceiverOut is appended outside the InB wrapper, so the outer shell
    // writes the file. The receiver is given side A's address, kMac, the name MCPC and 60.
    void StartReceiver()
    {
        m_ReceiverOut = (m_Dir.path() / "receiver.out").string();
        const std::string script = std::string(ORVANE_SOURCE_DIR) + "/tests/OrvaneDiskAPI/netboot/multicast_client.py";
        const std::string command = m_Net.InB("/usr/bin/python3 '" + script + "' " + CNetnsPair::kAddressA + " " +
                                              kMac + " MCPC 60") +
                                    " >'" + m_ReceiverOut + "' 2>&1";
        // The lambda holds its own copy of command, since the thread outlives this call.
        m_Receiver = std::thread([command] { Shell(command); });
        // Waits up to 30 seconds for "ready", so that announcements sent afterwards are not
        // missed.
        ASSERT_TRUE(WaitUntil([&] { return Received().find("ready") != std::string::npos; },
                              std::chrono::seconds(30)));
    }
    // Rereads the whole output file on each call.
    std::string Received() { return ReadText(m_ReceiverOut); }
    bool Heard(const std::string& what)
    {
        return WaitUntil([&] { return Received().find(what) != std::string::npos; }, std::chrono::seconds(30));
    }

    CNetnsPair m_Net;
    std::shared_ptr<CiSCSIServer> m_Core;
    std::thread m_Receiver;
    std::string m_ReceiverOut;
};

TEST_F(ConsoleMulticastTest, StartPushQueryAndCancelReachTheReceiver)
{
    StartReceiver();
    // The text "fmt text" is later passed with 113, and its arrival is checked in the receiver's
    // output.
    WriteText(m_Dir.path() / "format", "fmt text");
    // 106 on side A's address: the receiver hears the announcements and
    // registers as computer 1.
    EXPECT_EQ(ConsoleInA("post 106 " + std::to_string(kDisk) + " " + std::to_string(CNetnsPair::kHostA) + " 0 - -"),
              "login 1\nopen\n");
    ASSERT_TRUE(Heard("\"cmd\": 56")) << Received();

    // 113 pushes the disk: its announcement reaches the receiver with the text.
    EXPECT_EQ(ConsoleInA("q 113 " + std::to_string(kDisk) + " 0 5 0 " + (m_Dir.path() / "format").string()),
              "login 1\ngot 114 1 7 0\nopen\n");
    ASSERT_TRUE(Heard("\"cmd\": 113")) << Received();
    EXPECT_NE(Received().find("fmt text"), std::string::npos) << Received();

    // 110 reports the push under way; 115 cancels it and the receiver hears so.
    const std::string status = (m_Dir.path() / "status.xml").string();
    EXPECT_EQ(ConsoleInA("xml 110 " + status), "login 1\nreply 110 1\nopen\n");
    EXPECT_EQ(ReadText(status).find("MulticastStage=\"0\""), std::string::npos) << ReadText(status);
    // The answer 116 1 7 0 names disk 7, with 1 in the second field while the push was running.
    EXPECT_EQ(ConsoleInA("q 115 " + std::to_string(kDisk) + " 0 0 0 -"), "login 1\ngot 116 1 7 0\nopen\n");
    ASSERT_TRUE(Heard("cancelled")) << Received();
    // After 107, a second 115 for the same disk answers 0 in its second field.
    EXPECT_EQ(ConsoleInA("post 107 0 0 0 - - q 115 7 0 0 0 -"), "login 1\ngot 116 0 7 0\nopen\n");
}
}  // namespace
