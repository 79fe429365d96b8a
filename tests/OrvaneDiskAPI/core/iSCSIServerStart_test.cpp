// The server core's start and stop: the statuses in their order, a second
// start and an idle stop refused, what the start loads and opens (disks,
// computers, personal users, listeners, the pools, the timer), the hooks it
// binds, and what the stop takes down again.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/records/OptionMain.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"


namespace
{
// A loopback port nothing listens on at the moment.
uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

bool Connects(uint16_t port)
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    return !ec;
}

// Statuses as heard: 10 + s by listener 1, 20 + s by listener 2.
class CHeard
{
public:
    void Listen(CiSCSIServer& server)
    {
        server.SetStatusListener1([this](int s) { Add(10 + s); });
        server.SetStatusListener2([this](int s) { Add(20 + s); });
    }
    std::vector<int> Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return std::move(m_Heard);
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Heard.size();
    }

private:
    void Add(int v)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Heard.push_back(v);
    }
    std::mutex m_Mutex;
    std::vector<int> m_Heard;
};

class ServerStart : public ::testing::Test
{
protected:
    static constexpr uint64_t kMiB = 1024 * 1024;

    // The settings the started core loads: the listeners on free ports and,
    // with content, two system disks, three computers and a personal user.
    void WriteSettings(bool content)
    {
        CiSCSIServer writer(m_Dir.path());
        {
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, m_nIscsiPort);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, m_nClientPort);
        }
        if (!content)
        {
            ASSERT_TRUE(writer.m_Option.Save());
            return;
        }
        writer.GetSectorPool()->Load(8 * kMiB);
        boost::filesystem::create_directories(m_Dir / "boot");
        for (uint32_t id : {1u, 2u})
        {
            const std::wstring path = utf82ws(m_Dir.File("boot/disk" + std::to_string(id) + ".vhd"));
            ASSERT_EQ(ORVANEDISK_Create_VHD(writer, path.c_str(), 32 * kMiB), 1);
            _virdiskinfo info;
            info.m_dwID = id;
            info.m_byType = 3;
            info.m_bIsSystemDisk = 1;
            VirDiskText::CopyFixed(info.m_szName, L"system " + std::to_wstring(id));
            VirDiskText::CopyFixed(info.m_szDiskPath, path);
            ASSERT_EQ(writer.m_VirDiskManager.AddLun(info, nullptr), 0);
        }
        for (uint32_t id : {1u, 2u, 3u})
        {
            auto s = std::make_shared<CiSCSISession>(writer);
            s->AddFromDHCP(id, L"pc" + std::to_wstring(id), CMac(), 0x0A000000 + id, 0);
            s->m_sSystemDiskIDs = L"1;2";
            ASSERT_TRUE(s->SaveToOption(1, 0, nullptr));
        }
        _personalinfo person;
        wstringcopy(person.m_szName, _personalinfo::kTextChars, L"alice");
        wstringcopy(person.m_szPassword, _personalinfo::kTextChars, L"pw");
        ASSERT_EQ(writer.m_PersonalManager.AddUser(&person, nullptr), 0);
        m_nPersonID = person.m_dwID;
        ASSERT_TRUE(writer.m_Option.Save());
        writer.m_VirDiskManager.Unload();
    }

    CTempDir m_Dir;
    CHeard m_Heard;
    uint16_t m_nIscsiPort = FreePort();
    uint16_t m_nClientPort = FreePort();
    uint32_t m_nPersonID = 0;
};

TEST(ServerConnectionThreads, HalfTheComputersBetweenTenAndTwoHundred)
{
    const struct
    {
        int64_t computers;
        size_t threads;
    } cases[] = {{0, 10},   {19, 10},   {20, 10},   {21, 10},   {22, 11},  {40, 20},
                 {399, 199}, {400, 200}, {401, 200}, {402, 200}, {5000, 200}};
    for (const auto& c : cases)
        EXPECT_EQ(CiSCSIServer::ConnectionThreads(c.computers), c.threads) << c.computers << " computers";
}

TEST_F(ServerStart, StatusesComeInOrderAndOnlyFirstStartAndStartedStopCount)
{
    WriteSettings(false);
    CiSCSIServer server(m_Dir.path());
    m_Heard.Listen(server);
    server.m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    server.m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(m_Heard.Count(), 0u);

    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.IsStarted());
    ASSERT_TRUE(WaitUntil([&] { return m_Heard.Count() == 4; }));
    EXPECT_EQ(m_Heard.Take(), (std::vector<int>{10, 20, 11, 21}));
    EXPECT_FALSE(server.Start());

    EXPECT_EQ(server.Stop(), 1);
    EXPECT_FALSE(server.IsStarted());
    EXPECT_EQ(m_Heard.Take(), (std::vector<int>{12, 22, 13, 23}));
    EXPECT_EQ(server.Stop(), 0);
    EXPECT_EQ(m_Heard.Count(), 0u);
}

TEST_F(ServerStart, StartedIsNeverReportedAfterAStopHasBegun)
{
    WriteSettings(false);
    CiSCSIServer server(m_Dir.path());
    m_Heard.Listen(server);
    server.m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    server.m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    for (int round = 0; round < 20; ++round)
    {
        ASSERT_TRUE(server.Start());
        EXPECT_EQ(server.Stop(), 1);
    }
    // A late report would come from the job pool after Stop returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Listener one, round by round: 0, maybe 1, then 2 and 3.
    std::vector<int> first;
    for (int v : m_Heard.Take())
        if (v / 10 == 1)
            first.push_back(v % 10);
    size_t i = 0;
    for (int round = 0; round < 20; ++round)
    {
        ASSERT_LT(i, first.size());
        EXPECT_EQ(first[i++], 0) << "round " << round;
        if (i < first.size() && first[i] == 1)
            ++i;
        ASSERT_LT(i + 1, first.size());
        EXPECT_EQ(first[i++], 2) << "round " << round;
        EXPECT_EQ(first[i++], 3) << "round " << round;
    }
    EXPECT_EQ(i, first.size());
}

TEST_F(ServerStart, StartLoadsAndOpensEverythingAndStopTakesItDown)
{
    WriteSettings(true);
    if (HasFatalFailure())
        return;
    CiSCSIServer server(m_Dir.path());
    m_Heard.Listen(server);
    CiSCSIConnectManager& registry = server.m_ConnectManager;
    registry.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    registry.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
    ASSERT_FALSE(Connects(m_nIscsiPort));

    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(WaitUntil([&] { return m_Heard.Count() == 4; }));
    // Disks open, the computers and the personal user are there.
    std::shared_ptr<CVirtualDisk> disk = server.m_VirDiskManager.GetLun(2);
    ASSERT_TRUE(disk);
    EXPECT_TRUE(disk->IsOpen());
    EXPECT_EQ(registry.SessionCount(), 3u);
    ASSERT_TRUE(server.m_PersonalManager.GetUser(m_nPersonID));
    EXPECT_TRUE(server.GetSectorPool()->IsLoaded());
    // The sessions reach the disk manager: both system disks are open.
    SessionPtr pc = registry.GetUser(2);
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->IsBootMenu(), 1);
    // Three computers give the connection pool its least number of thread
    // starts (the pool's measure counts one fewer than it runs); the
    // listeners' service has ten.
    EXPECT_EQ(server.GetIOServicePool()->worksize(), CiSCSIServer::kMinConnectionThreads);
    const int acceptIndex = server.GetIOServicePool()->GetStandaloneIO(registry.m_AcceptService);
    ASSERT_GE(acceptIndex, 0);
    EXPECT_EQ(server.GetIOServicePool()->ThreadCount(acceptIndex), CiSCSIServer::kAcceptThreads);
    // DHCP is off by default: its service and TFTP's get no thread.
    for (boost::asio::io_context* service : {&server.m_DhcpService, &server.m_TftpService})
    {
        const int index = server.GetIOServicePool()->GetStandaloneIO(*service);
        ASSERT_GE(index, 0);
        EXPECT_EQ(server.GetIOServicePool()->ThreadCount(index), 0u);
    }
    EXPECT_TRUE(Connects(m_nIscsiPort));
    EXPECT_TRUE(Connects(m_nClientPort));
    EXPECT_TRUE(WaitUntil([&] {
        boost::mutex::scoped_lock lock(server.m_TimerMutex);
        return server.m_nTickCount >= 1;
    }));
    EXPECT_TRUE(registry.m_Timer.m_bArmed.load());

    // A running job, as a job family posts it: it ends at its next check
    // after the stop asks it to, and the stop waits for that before any
    // manager unloads.
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.SystemDiskID = 2;
    ASSERT_TRUE(server.StartRecycleThread(job));
    std::atomic<bool> diskOpenAtEnd{false};
    server.PostJob([&server, job, disk, &diskOpenAtEnd] {
        WaitUntil([&] { return job->m_nAbort.load() != 0; }, std::chrono::seconds(30));
        diskOpenAtEnd = disk->IsOpen();
        server.EraseWritebackPara(job);
    });

    EXPECT_EQ(server.Stop(), 1);
    EXPECT_EQ(job->m_nAbort.load(), 1);
    EXPECT_TRUE(diskOpenAtEnd.load());
    EXPECT_EQ(server.WriteBackCount(), 0u);
    EXPECT_FALSE(disk->IsOpen());
    EXPECT_FALSE(server.m_VirDiskManager.GetLun(2));
    EXPECT_EQ(registry.SessionCount(), 0u);
    EXPECT_FALSE(server.m_PersonalManager.GetUser(m_nPersonID));
    EXPECT_FALSE(registry.m_Timer.m_bArmed.load());
    EXPECT_FALSE(Connects(m_nIscsiPort));
    EXPECT_FALSE(Connects(m_nClientPort));
    const std::string log = ReadFolderText(m_Dir.path());
    EXPECT_NE(log.find("iSCSI Server Start, version: 1.8.6969.20221207\r\n\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("iSCSI Server Stop.\r\n\r\n"), std::string::npos) << log;
    EXPECT_EQ(m_Heard.Take(), (std::vector<int>{10, 20, 11, 21, 12, 22, 13, 23}));
}
}  // namespace
