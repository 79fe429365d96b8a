// The console's service control and image access through the stand-in
// console: the image bytes checked with cmp against the file, the one open
// handle, its close at the core's stop, and what 4, 5 and 25 answer.
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "tests/server/console/ConsoleFixture.h"

namespace fs = boost::filesystem;

namespace
{
constexpr uint32_t kComputer = 7;
// The handle key of the computer's personal disk: kind 1 above its ID.
const std::string kKey = std::to_string((uint64_t(1) << 32) | kComputer);
constexpr uint64_t kImageBytes = 11u << 20;

class ConsoleCommandsTest : public ConsoleServiceTest
{
protected:
    void SetUp() override
    {
        ConsoleServiceTest::SetUp();
        m_Image = m_Dir.path() / "pc.img";
        Shell("head -c " + std::to_string(kImageBytes) + " /dev/urandom > '" + m_Image.string() + "'");
        ASSERT_EQ(fs::file_size(m_Image), kImageBytes);
        m_Core = AcquireIscsiServer();
        ASSERT_TRUE(m_Core);
        m_Pc = std::make_shared<CiSCSISession>(*m_Core);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:07");
        m_Pc->AddFromDHCP(kComputer, L"pc-7", mac, 0x0A000007, 0);
        m_Pc->m_PersonalDiskStatus.m_sPersonDisk = m_Image.wstring();
        boost::mutex::scoped_lock lock(m_Core->m_ConnectManager.m_UserMutex);
        ASSERT_EQ(m_Core->m_ConnectManager.AddSession_(m_Pc), 1);
    }
    void TearDown() override
    {
        // The core is deleted only once its readers are gone.
        m_Pc.reset();
        m_Core.reset();
        ConsoleServiceTest::TearDown();
    }
    uint32_t Holders()
    {
        boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
        return m_Pc->m_PersonalDiskStatus.m_nUseCount;
    }
    std::string File(const std::string& name) { return (m_Dir.path() / name).string(); }
    // cmp of `length` bytes of the image at `offset` against a file.
    bool SameAsImage(const std::string& file, uint64_t offset, uint64_t length)
    {
        return Shell("cmp -s -n " + std::to_string(length) + " -i " + std::to_string(offset) + ":0 '" +
                     m_Image.string() + "' '" + file + "' && echo same") == "same\n";
    }

    fs::path m_Image;
    std::shared_ptr<CiSCSIServer> m_Core;
    std::shared_ptr<CiSCSISession> m_Pc;
};

TEST_F(ConsoleCommandsTest, ImageBytesReadAndWrittenMatchTheFile)
{
    WriteText(File("chunk"), std::string(5000, '\xA5'));
    const std::string out =
        Console("img 32 " + kKey + " 0 0 - - img 34 " + kKey + " 4096 65536 - " + File("read") + " img 35 " + kKey +
                " 0 8192 " + File("chunk") + " - img 34 " + kKey + " 10485759 0 - " + File("big") + " img 34 " +
                kKey + " 10485760 0 - - img 34 " + kKey + " 4096 " + std::to_string(kImageBytes - 4095) +
                " - - img 33 " + kKey + " 1700000000 0 - -");
    EXPECT_EQ(out, "login 1\nreply 32 " + kKey + " 1 " + std::to_string(kImageBytes) + " 0\nreply 34 " + kKey +
                       " 1 65536 4096\nreply 35 " + kKey + " 1 8192 0\nreply 34 " + kKey +
                       " 1 0 10485759\nreply 34 " + kKey + " 0 0 0\nreply 34 " + kKey + " 0 " +
                       std::to_string(kImageBytes - 4095) + " 0\nreply 33 " + kKey + " 1 0 0\nopen\n");
    EXPECT_TRUE(SameAsImage(File("read"), 65536, 4096));
    EXPECT_TRUE(SameAsImage(File("chunk"), 8192, 5000));
    EXPECT_TRUE(SameAsImage(File("big"), 0, 10485759));
    EXPECT_EQ(fs::last_write_time(m_Image), 1700000000);
    // Every command used the one handle.
    EXPECT_EQ(Holders(), 1u);
}

TEST_F(ConsoleCommandsTest, TheHandleClosesOnItsOwnKeyAndAtTheCoresStop)
{
    const std::string other = std::to_string((uint64_t(1) << 32) | 99);
    EXPECT_EQ(Console("img 32 " + kKey + " 0 0 - - img 36 " + other + " 0 0 - -"), "login 1\nreply 32 " + kKey +
                                                                                     " 1 " +
                                                                                     std::to_string(kImageBytes) +
                                                                                     " 0\nsent 36\nopen\n");
    ASSERT_EQ(Holders(), 1u);
    EXPECT_EQ(Console("img 36 " + kKey + " 0 0 - - img 32 " + other + " 0 0 - -"),
              "login 1\nsent 36\nreply 32 " + other + " 0 0 0\nopen\n");
    EXPECT_EQ(Holders(), 0u);

    // Open again, then stop the core: status 2 closes the handle.
    ASSERT_EQ(Console("img 32 " + kKey + " 0 0 - -"),
              "login 1\nreply 32 " + kKey + " 1 " + std::to_string(kImageBytes) + " 0\nopen\n");
    ASSERT_EQ(Holders(), 1u);
    EXPECT_EQ(Console("ask 5 0 0 - -"), "login 1\nresult 0 8\nopen\n");
    EXPECT_EQ(Holders(), 0u);
}

TEST_F(ConsoleCommandsTest, StartStopAndRestartAnswerAsTheCoreStands)
{
    // A start of a running core says nothing: the next reply is the image's.
    EXPECT_EQ(Console("send 4 0 img 32 " + kKey + " 0 0 - -"),
              "login 1\nreply 32 " + kKey + " 1 " + std::to_string(kImageBytes) + " 0\nopen\n");
    m_Pc.reset();
    m_Core.reset();
    EXPECT_EQ(Console("ask 25 0 0 - -"), "login 1\nresult 0 12\nopen\n");
    ASSERT_TRUE(WaitStarted());
    EXPECT_EQ(Console("ask 5 0 0 - - ask 5 0 0 - - ask 25 0 0 - -"),
              "login 1\nresult 0 8\nresult 1 8\nresult 1 12\nopen\n");
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
    EXPECT_EQ(Console("ask 4 0 0 - -"), "login 1\nresult 0 7\nopen\n");
    EXPECT_TRUE(WaitStarted());
}

TEST_F(ConsoleCommandsTest, ClientCommandsReachTheComputersInBothForms)
{
    std::mutex mutex;
    size_t woken = 0;
    m_Core->m_ConnectManager.m_Services.m_fnPowerOn = [&](const std::set<CMac>& macs) {
        std::lock_guard<std::mutex> lock(mutex);
        woken += macs.size();
        return true;
    };
    auto count = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return woken;
    };
    // One computer by param 1, then the list form (param 1 = 0, IDs in
    // STRING1): type 0 wakes the computer either way.
    EXPECT_EQ(Console("send 38 7"), "login 1\nopen\n");
    ASSERT_TRUE(WaitUntil([&] { return count() == 1; }, std::chrono::seconds(30)));
    EXPECT_EQ(Console("post 38 0 0 0 '7;99' -"), "login 1\nopen\n");
    ASSERT_TRUE(WaitUntil([&] { return count() == 2; }, std::chrono::seconds(30)));
    m_Core->m_ConnectManager.m_Services.m_fnPowerOn = nullptr;
}

}  // namespace
