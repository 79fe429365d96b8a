// A started core for the disk-job tests: its own settings folder and
// ports on loopback, the timer's minute check left to the tests, two
// computers (7 and 8), system disks made by our code, and a test client
// logged in on the core's client-program port that records the commands it
// is sent.
#pragma once

#include <gtest/gtest.h>

#include <thread>

#include <cstring>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/registry/ClientLinkFixture.h"
#include "tests/support/WaitUntil.h"

namespace jobtest
{
// One mebibyte, used to size the base images.
constexpr uint64_t kMiB = 1024 * 1024;
// Default byte that SaveOnClose writes into block 3.
constexpr uint8_t kFill = 0xA7;

// Binds an acceptor to loopback port 0 so the system picks a free port, then returns that port.
// The acceptor closes on return, so the port is not reserved for the later bind.
inline uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// Provides a running core in its own folder, two computers, and an io thread on which the test
// clients run.
class JobTest : public ::testing::Test
{
protected:
    using Job = std::shared_ptr<_writebackcommand>;

    // A throwaway server writes both ports into the folder's settings and saves them; the real
    // server is then built from the same folder, so it reads those ports. The client port is kept
    // in m_nClientPort so that Client can connect to it.
    void SetUp() override
    {
        {
            CiSCSIServer writer(m_Dir.path());
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, m_nClientPort);
            lock.unlock();
            ASSERT_TRUE(writer.m_Option.Save());
        }
        // The boot folder holds the images made by AddBase, and the paths that AddChild gives its
        // children.
        boost::filesystem::create_directories(m_Dir / "boot");
        m_Server = std::make_unique<CiSCSIServer>(m_Dir.path());
        // The listen addresses are set before Start, so the listeners bind on loopback.
        m_Server->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        m_Server->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        ASSERT_TRUE(m_Server->Start());
        {
            // The tests run the minute check themselves.
            boost::mutex::scoped_lock timer(m_Server->m_TimerMutex);
            // The callback is cleared under m_TimerMutex before Cancel, so the timer fires nothing
            // once cancelled.
            m_Server->m_Timer.m_Callback = nullptr;
            m_Server->m_Timer.Cancel();
        }
        m_Thread = std::thread([this] {
            // The work guard keeps run() from returning while no handler is queued, until TearDown
            // calls stop().
            auto guard = boost::asio::make_work_guard(m_Io);
            m_Io.run();
        });
        m_Pc7 = Computer(7, L"00:11:22:33:44:07");
        m_Pc8 = Computer(8, L"00:11:22:33:44:08");
    }
    void TearDown() override
    {
        // Clients are closed and the io thread joined before the server is destroyed, because the
        // clients' handlers run on m_Io.
        for (auto& client : m_Clients)
            client->Close();
        m_Io.stop();
        if (m_Thread.joinable())
            m_Thread.join();
        m_Server.reset();
    }

    CiSCSIServer& Server() { return *m_Server; }
    CVirDiskManager& Disks() { return m_Server->m_VirDiskManager; }
    std::string Boot(const std::string& name) const { return (m_Dir / "boot" / name).string(); }
    std::string LogText() const { return ReadFolderText(m_Dir.path()); }

    void SetLevel(int64_t level)
    {
        boost::mutex::scoped_lock lock(m_Server->m_Option.m_Mutex);
        m_Server->m_Option.m_pOption->SetItemDataVal(OPT_RestorepointLevel, level);
    }
    // Creates a 32 MiB VHD at boot/base<id>.vhd and registers it as a type 3 system disk; AddLun
    // returns 0 on success.
    void AddBase(uint32_t id)
    {
        const std::string path = Boot("base" + std::to_string(id) + ".vhd");
        ASSERT_EQ(ORVANEDISK_Create_VHD(Server(), utf82ws(path).c_str(), 32 * kMiB), 1);
        _virdiskinfo info;
        info.m_dwID = id;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"base");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(path));
        ASSERT_EQ(Disks().AddLun(info, nullptr), 0);
    }
    // Registers boot/rp<id>.vhd as a child of parent through AddSubLun; the fixture creates no
    // file for it.
    void AddChild(uint32_t parent, uint32_t id)
    {
        _virdiskinfo info;
        info.m_dwID = id;
        info.m_dwParentID = parent;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"rp");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(Boot("rp" + std::to_string(id) + ".vhd")));
        ASSERT_EQ(Disks().AddSubLun(info, nullptr), 0);
    }
    SessionPtr Computer(uint32_t id, const wchar_t* mac)
    {
        auto pc = std::make_shared<CiSCSISession>(Server());
        CMac m;
        m = std::wstring(mac);
        // The address is 0xC0A80100 + id; for id 7 that is 0xC0A80107, i.e. 192.168.1.7.
        pc->AddFromDHCP(id, L"pc" + std::to_wstring(id), m, 0xC0A80100 + id, 0);
        boost::mutex::scoped_lock lock(m_Server->m_ConnectManager.m_UserMutex);
        EXPECT_EQ(m_Server->m_ConnectManager.AddSession_(pc), 1);
        // The computer is also saved to the options, not only added to the session list.
        EXPECT_TRUE(pc->SaveToOption(1, 0, nullptr));
        return pc;
    }
    void SetSystem(const SessionPtr& pc, const std::wstring& ids)
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        pc->m_sSystemDiskIDs = ids;
    }
    std::wstring System(const SessionPtr& pc)
    {
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        return pc->m_sSystemDiskIDs;
    }
    // A client program logged in for the computer of that MAC.
    std::shared_ptr<CTestClient> Client(const wchar_t* mac)
    {
        auto client = std::make_shared<CTestClient>(m_Io, m_Sectors);
        client->socket().connect({boost::asio::ip::address_v4::loopback(), m_nClientPort});
        EXPECT_TRUE(client->StartRead());
        m_Clients.push_back(client);
        // The login message carries the MAC as the second item. Reply code 56 with p[1] equal to 1
        // means the login was accepted.
        client->Send(3, 77, 5, 0, 0, ItemXml({L"", mac, L"", L""}));
        ClientReply_ reply;
        EXPECT_TRUE(client->WaitCode(56, &reply));
        EXPECT_EQ(reply.p[1], 1u);
        // The login's online step is posted: commands reach the computer
        // once it has run.
        DrainJobPool(Server());
        return client;
    }
    // The client commands (type, parameter) the client was sent so far.
    static std::vector<std::pair<uint64_t, uint64_t>> Commands(CTestClient& client)
    {
        // The copy is taken under the client's m_Mx, because the io thread may still be appending
        // to m_Got.
        std::lock_guard<std::mutex> lock(client.m_Mx);
        std::vector<std::pair<uint64_t, uint64_t>> commands;
        for (const ClientReply_& r : client.m_Got)
            if (r.code == CLIENT_MSG_COMMAND)
                commands.emplace_back(r.p[0], r.p[1]);
        return commands;
    }
    static size_t Count(CTestClient& client, uint64_t type, uint64_t param)
    {
        size_t n = 0;
        for (const auto& c : Commands(client))
            n += c.first == type && c.second == param;
        return n;
    }
    static bool WaitCommand(CTestClient& client, uint64_t type, uint64_t param)
    {
        // Waits up to 10 seconds for at least one command with this type and parameter.
        return WaitUntil([&] { return Count(client, type, param) > 0; }, std::chrono::seconds(10));
    }
    static bool Sees(CTestClient& client, uint64_t type)
    {
        for (const auto& c : Commands(client))
            if (c.first == type)
                return true;
        return false;
    }

    // The computer, in mode 3 with the confirmation wish as the client's
    // request sets it, writes block 3 (unless `fill` is 0) and its units
    // close: the automatic save runs. The new restore point's ID once its
    // job waits for the answer; 0 when none came.
    uint32_t SaveOnClose(const SessionPtr& pc, uint8_t fill = kFill)
    {
        // The confirmation list's length before the save, so the new job is recognized as the one
        // that extends it.
        const size_t waiting = Server().ConfirmJobs().size();
        {
            boost::mutex::scoped_lock lock(pc->m_Mutex);
            EXPECT_TRUE(pc->ChangeSuperUser(3, 1, L"evening"));
            EXPECT_EQ(pc->OpenLunManager(0), 1);
            std::vector<std::shared_ptr<CSCSILun>> open;
            for (auto& unit : pc->LunManager()->Units())
                if (unit && unit->IsOpen())
                    open.push_back(unit);
            // The computer must have exactly one open unit; its disk takes the write.
            EXPECT_EQ(open.size(), 1u);
            if (fill && !open.empty())
                WriteBlock(*open[0]->GetDisk(), fill);
            pc->CloseLunManager(1);
        }
        // Returns 0 if the confirmation list never grows by one.
        if (!WaitUntil([&] { return Server().ConfirmJobs().size() == waiting + 1; }))
            return 0;
        const uint32_t point = Server().ConfirmJobs().back()->m_Para.SystemDiskID;
        // The new restore point becomes the computer's only system disk ID.
        EXPECT_EQ(System(pc), std::to_wstring(point));
        return point;
    }
    static void WriteBlock(CDiskBase& disk, uint8_t fill)
    {
        auto block = std::make_shared<CSector4K>();
        block->ClearData(true);
        std::memset(block->GetDataPtrForWrite(), fill, CSector4K::kBlockSize);
        block->m_BlockNum = 3;
        // Every bit of the sector map is set, so the whole 4 KiB block counts as written data.
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
    }
    uint8_t ByteOfBlock3(uint32_t id)
    {
        const auto disk = Disks().GetLun(id);
        if (!disk)
            return 0;
        auto pool = std::make_shared<CSectorConnectPool>(Server().GetSectorPool());
        std::shared_ptr<CSector4K> block;
        EXPECT_TRUE(disk->Read(3, pool, block, 128, nullptr, nullptr));
        // Returns 0 both when there is no disk and when block 3 really holds 0 at byte 100, so a
        // fill of 0 cannot be told apart here.
        return block ? block->GetDataPtrForRead()[100] : 0;
    }
    std::string FileOf(uint32_t id)
    {
        const auto disk = Disks().GetLun(id);
        // Empty when no LUN has this ID.
        return disk ? ws2utf8(disk->GetDiskPath()) : std::string();
    }
    bool InSettings(uint32_t id)
    {
        boost::mutex::scoped_lock lock(m_Server->m_Option.m_Mutex);
        // True when the options hold a LUN sub-item for this ID.
        return m_Server->m_Option.GetSubItem(OPTSUB_Luns, id).first;
    }
    Job MergeJob(uint32_t point)
    {
        auto job = std::make_shared<_writebackcommand>();
        job->m_Para.SystemDiskID = point;
        return job;
    }
    bool JobsEnded()
    {
        // True once no write-back job is counted, within WaitUntil's default wait.
        return WaitUntil([&] { return Server().WriteBackCount() == 0; });
    }

    // Declared first, so destroyed last: the folder outlives the server and the sessions.
    CTempDir m_Dir;
    // Initialized before SetUp runs, so the same port goes into the settings and is used by
    // Client.
    uint16_t m_nClientPort = FreePort();
    std::unique_ptr<CiSCSIServer> m_Server;
    boost::asio::io_context m_Io;
    std::thread m_Thread;
    // The sector pool handed to each test client.
    std::shared_ptr<CSector4KPool> m_Sectors = std::make_shared<CSector4KPool>();
    std::vector<std::shared_ptr<CTestClient>> m_Clients;
    SessionPtr m_Pc7, m_Pc8;
};
}  // namespace jobtest
