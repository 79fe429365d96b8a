// A settings file that exists but cannot be read ends the start before
// anything opens: the statuses are 0 and then 3, the start is refused, and
// the file stays byte for byte as it was. Once for a file the server's user
// may not read (mode 000 for a user other than root, in a child process),
// once with no descriptors left.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "tests/OrvaneDiskAPI/api/ServiceApiFixture.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace service_test;

namespace
{
constexpr uid_t kNobody = 65534;

std::string Sha256(const boost::filesystem::path& file)
{
    return Trim(Shell("sha256sum " + file.string() + " | cut -d' ' -f1"));
}

class UnreadableSettings : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(WriteSettings(m_Dir.path(), m_nIscsiPort, m_nClientPort, [](CTreeListDataItem& main) {
            main.SetItemData(OPT_iSCSIName, L"iqn.2024-01.test:kept");
        }));
        ASSERT_TRUE(boost::filesystem::exists(m_File));
        m_sSha = Sha256(m_File);
        ASSERT_EQ(m_sSha.size(), 64u);
    }
    CTempDir m_Dir;
    boost::filesystem::path m_File = m_Dir / "OrvaneDiskAPI.set";
    uint16_t m_nIscsiPort = FreePort();
    uint16_t m_nClientPort = FreePort();
    std::string m_sSha;
};

// Child exit codes.
enum : int
{
    kChildRefused = 0,
    kChildStarted = 1,
    kChildWrongStatuses = 2,
    kChildNoUser = 3,
};

TEST_F(UnreadableSettings, FileTheServerMayNotReadRefusesTheStart)
{
    // The server's user may write its log beside the file.
    ASSERT_EQ(::chmod(m_Dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chmod(m_File.c_str(), 0), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // Only the forking thread lives here: nothing but the core runs.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(kChildNoUser);
        std::vector<int> heard;
        CiSCSIServer core(m_Dir.path());
        core.m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        core.m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        core.SetStatusListener1([&heard](int s) { heard.push_back(s); });
        const bool started = core.Start();
        const bool statuses = heard == std::vector<int>{0, 3};
        // Skips the destructors: a started core would be stopped by them.
        ::_exit(started ? kChildStarted : statuses ? kChildRefused : kChildWrongStatuses);
    }
    int status = 0;
    const bool exited = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                  std::chrono::seconds(60));
    if (!exited)
    {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child did not end";
    }
    ::chmod(m_File.c_str(), 0600);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kChildRefused);
    EXPECT_EQ(Sha256(m_File), m_sSha);
    EXPECT_FALSE(Connects("127.0.0.1", m_nIscsiPort));
    const std::string log = ReadFolderText(m_Dir.path());
    EXPECT_NE(log.find("iSCSI Server Start refused: the settings file " + m_File.string() + " cannot be read\r\n\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("iSCSI Server Start, version"), std::string::npos);
}

// Closes the core and waits for its deletion.
void CloseAndWait(int expected)
{
    EXPECT_EQ(ORVANEDISK_iSCSI_Close(1), expected);
    EXPECT_TRUE(WaitIscsiServersDeleted(std::chrono::seconds(30)));
}

void InitOnLoopback()
{
    ASSERT_EQ(ORVANEDISK_iSCSI_Init(), 1);
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    core->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    core->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
}

TEST_F(UnreadableSettings, NoDescriptorsLeftRefusesTheStart)
{
    SetIscsiServerFolder(m_Dir.path());
    // A start that reads the file first. It also lets the undefined-behaviour
    // checker learn the types it meets on the way: with no descriptor left
    // it could not look at memory (it uses a pipe for that) and would report
    // every new one.
    InitOnLoopback();
    ASSERT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 1);
    EXPECT_EQ(ORVANEDISK_iSCSI_Start(0), 1);
    EXPECT_TRUE(Connects("127.0.0.1", m_nIscsiPort));
    EXPECT_EQ(AcquireIscsiServer()->GetOptionUtf8(OPT_iSCSIName), "iqn.2024-01.test:kept");
    CloseAndWait(1);
    const std::string saved = Sha256(m_File);

    InitOnLoopback();
    g_Heard.Take();
    ASSERT_EQ(ORVANEDISK_iSCSI_OnServiceStatusChange(&ConsoleListener, &g_Heard), 1);
    struct rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    struct rlimit low = limit;
    low.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(0)) >= 0;)
        filler.push_back(fd);
    const int started = ORVANEDISK_iSCSI_Start(0);
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ASSERT_FALSE(filler.empty());

    EXPECT_EQ(started, 0);
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
    EXPECT_EQ(g_Heard.Take(), (std::vector<std::string>{"console 0", "console 3"}));
    EXPECT_FALSE(Connects("127.0.0.1", m_nIscsiPort));
    EXPECT_EQ(Sha256(m_File), saved);
    {
        // Descriptors are back, but the core still holds defaults: a save
        // from any path (a changed setting here) must not write them.
        const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
        {
            boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
            core->m_Option.m_pOption->SetItemData(OPT_iSCSIName, L"iqn.2024-01.test:default");
            core->m_Option.ApplyOption(COptionTree::kRootSection, 0, OPT_iSCSIName);
        }
        EXPECT_FALSE(core->m_Option.Save());
        EXPECT_EQ(Sha256(m_File), saved);
    }
    CloseAndWait(0);
    EXPECT_EQ(Sha256(m_File), saved);
    SetIscsiServerFolder({});
}
}  // namespace

namespace
{
std::string ReadAll(const boost::filesystem::path& file)
{
    std::ifstream in(file.string(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// What is not unreadable goes on: a missing file starts on defaults, a
// damaged one is kept aside (its bytes in a file of their own) and the
// start goes on.
TEST(SettingsThatDoNotRefuse, MissingOrDamagedFileStillStarts)
{
    for (const bool damaged : {false, true})
    {
        CTempDir dir;
        const boost::filesystem::path file = dir / "OrvaneDiskAPI.set";
        const std::string junk = "not a settings document\n";
        if (damaged)
        {
            std::ofstream(file.string(), std::ios::binary) << junk;
        }
        CiSCSIServer core(dir.path());
        core.m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        core.m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        {
            boost::mutex::scoped_lock lock(core.m_Option.m_Mutex);
            core.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            core.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
        }
        EXPECT_TRUE(core.Start()) << (damaged ? "damaged" : "missing");
        EXPECT_TRUE(core.IsStarted());
        EXPECT_EQ(core.Stop(), 1);
        if (!damaged)
            continue;
        bool kept = false;
        for (const auto& entry : boost::filesystem::directory_iterator(dir.path()))
        {
            const std::string name = entry.path().filename().string();
            if (name.rfind("OrvaneDiskAPI.set.", 0) == 0 && ReadAll(entry.path()) == junk)
                kept = true;
        }
        EXPECT_TRUE(kept) << "the damaged file is kept aside";
    }
}
}  // namespace
