// Shared set-up of the multicast push tests: two network namespaces of the
// test's own (this thread enters side A, where the sender's socket opens),
// a server with its registry, an I/O thread for the sender, a raw image of
// four blocks (with or without a SHA-1 index), computers of the registry,
// and a sender whose tick and wall clock the test drives.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/netboot/MulticastSender.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/NetnsPair.h"
#include "tests/support/TestSupport.h"

constexpr uint32_t kPushDiskID = 7;
constexpr uint32_t kPushBlock = CMulticastSock::kDefaultPacketSize;  // 65,440

// Runs the real sender with its timer and pauses taken out of the test's way. Each helper takes
// m_mutex, so a Tick, a fed request and a counter read never interleave with one another.
class CTestSender : public CMulticastSender
{
public:
    CTestSender(CiSCSIConnectManager& registry, boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool)
        : CMulticastSender(registry, io, std::move(pool))
    {
        // With an hour between timer ticks, OnTime runs only when a test calls Tick().
        m_TickInterval = boost::posix_time::hours(1);
        // Any pause the sender asks for returns at once.
        m_Sleep = [](uint32_t) {};
    }
    void Tick()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        OnTime();
    }
    uint32_t SendBytes()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_nSendBytes;
    }
    uint32_t MaxSending()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_nMaxSending;
    }
    uint32_t Sent()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_nSent;
    }
    // Builds a message from the sender's own pools: header command, p1 and p2 with the other two
    // fields zero, then data copied into sectors. An empty string gives a body of length 0. A
    // refused SetData fails the test but still returns the message.
    MsgPtr Message(uint16_t command, uint64_t p1, uint64_t p2, const std::string& data = std::string())
    {
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        msg->SetHead(command, p1, p2, 0, 0);
        EXPECT_TRUE(msg->SetData(m_pSectorPool, data.data(), static_cast<uint32_t>(data.size()), false));
        return msg;
    }
    static boost::asio::ip::udp::endpoint From(const char* address)
    {
        return {boost::asio::ip::make_address_v4(address), kPort};
    }
    // A request as the receive path hands it over.
    bool Feed(uint16_t command, uint64_t p1, uint64_t p2, const std::string& data = std::string(),
              const char* from = CNetnsPair::kAddressB)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Returns handle_message's verdict as it stands, so tests can assert which requests it
        // turns away.
        return handle_message(From(from), Message(command, p1, p2, data));
    }
    // The registry's handling of a client message, as the sender calls it.
    int ToRegistry(uint16_t command, uint64_t p1, uint64_t p2, const std::string& data = std::string(),
                   const char* from = CNetnsPair::kAddressB)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        // Calls the registry's handling directly with this sender, skipping handle_message, under
        // the same lock.
        return m_Registry.handle_multicast_message(this, From(from), Message(command, p1, p2, data));
    }
};

class MulticastFixture : public ::testing::Test
{
protected:
    // One command the registry would have sent to a computer; operator== lets whole vectors be
    // compared.
    struct Command
    {
        uint32_t id, type;
        uint64_t param;
        bool operator==(const Command& o) const { return id == o.id && type == o.type && param == o.param; }
    };

    void SetUp() override
    {
        std::string why;
        if (!m_Net.Create(why))
            GTEST_SKIP() << why;
        // Entered before the I/O thread and the sender exist, so the thread and the sender's
        // socket live in side A.
        ASSERT_TRUE(m_Net.EnterA());
        // m_Io.run() keeps running on no work only because m_Work guards it; without the guard the
        // thread could return before the sender posts anything.
        m_IoThread = std::thread([this] { m_Io.run(); });
        m_Sender = std::make_shared<CTestSender>(m_Reg, m_Io, m_Server.GetSectorPool());
        // The sender reads its wall clock from m_Clock, so a test moves time by storing into it;
        // no real seconds pass.
        m_Sender->m_Now = [this] { return m_Clock.load(); };
        // Client commands are recorded instead of sent, and each counts as delivered.
        m_Reg.m_fnSendClientCommand = [this](const SessionPtr& s, uint32_t type, uint64_t param,
                                             const std::wstring&) {
            std::lock_guard<std::mutex> guard(m_CommandMutex);
            m_Commands.push_back({s->m_nID, type, param});
            return true;
        };
    }
    // Also runs after a skipped SetUp; the null sender and the unjoinable thread make that case do
    // nothing. The sender stops before the guard is dropped and the loop stopped, and the thread
    // is joined before the namespace is left.
    void TearDown() override
    {
        if (m_Sender)
            m_Sender->Stop();
        m_Work.reset();
        m_Io.stop();
        if (m_IoThread.joinable())
            m_IoThread.join();
        m_Net.Leave();
    }

    std::vector<Command> TakeCommands()
    {
        std::lock_guard<std::mutex> guard(m_CommandMutex);
        // Empties the list, so each call returns only the commands since the previous one.
        return std::exchange(m_Commands, {});
    }

    // A dynamic VHD with one 2 MiB block of patterned data (its file some
    // 2.1 MB: 33 blocks of the push), a SHA-1 index beside it when asked.
    std::shared_ptr<CVirtualDisk> MakeDisk(bool withIndex, std::shared_ptr<CVirtualDisk> disk = nullptr)
    {
        const std::string path = m_Dir.File("image.vhd");
        {
            CFileIndex index;
            if (withIndex)
            {
                EXPECT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
            }
            CVHDFile vhd(m_Server);
            EXPECT_TRUE(vhd.Create(utf82ws(path), 64ull << 20, 0, withIndex ? &index : nullptr));
            // Every block is written with all 128 sectors marked present in its map.
            for (uint32_t b = 0; b < 32; ++b)
            {
                auto block = std::make_shared<CSector4K>();
                block->ClearData(true);
                uint8_t* d = block->GetDataPtrForWrite();
                for (uint32_t i = 0; i < CSector4K::kBlockSize; ++i)
                    d[i] = static_cast<uint8_t>(i * 13 + b * 7 + i / 977);
                block->m_BlockNum = b;
                for (uint32_t sector = 0; sector < 128; ++sector)
                    block->m_SectorMap[sector / 8] |= static_cast<uint8_t>(0x80u >> (sector % 8));
                EXPECT_TRUE(vhd.Write(block, 128, withIndex ? &index : nullptr, true));
            }
            vhd.Close(false, false, withIndex ? &index : nullptr);
        }
        // The file is read only after the inner scope has closed the VHD, so the bytes are
        // complete.
        m_Image = ReadText(path);
        // Rounds up. An image of 100,000 bytes gives 2 blocks with a last one of 34,560; one of
        // exactly 130,880 gives 2 blocks with a full last one of 65,440, not 0.
        m_nBlocks = static_cast<uint32_t>((m_Image.size() + kPushBlock - 1) / kPushBlock);
        m_nLastBlock = static_cast<uint32_t>(m_Image.size() - uint64_t(m_nBlocks - 1) * kPushBlock);
        // A derived disk passed in, such as one that fails reads, is opened in place of a plain
        // one.
        if (!disk)
            disk = std::make_shared<CVirtualDisk>(m_Server);
        _diskpara p;
        p.OpenKind = DISK_OPEN_BASE;
        p.Type = 3;
        p.DiskPath = utf82ws(path);
        p.IsSystemDisk = 1;
        p.ID = kPushDiskID;
        p.Name = L"disk";
        EXPECT_EQ(disk->Open(&p), 1);
        EXPECT_EQ(disk->HasFileIndex(), withIndex);
        EXPECT_EQ(disk->GetImageSize(), m_Image.size());
        return disk;
    }
    // A stored computer booting the given system disks.
    SessionPtr Computer(uint32_t id, uint32_t ip, const wchar_t* mac, const wchar_t* disks = L"7")
    {
        auto s = std::make_shared<CiSCSISession>(m_Server);
        CMac address;
        address = std::wstring(mac);
        s->AddFromDHCP(id, L"PC" + std::to_wstring(id), address, ip, 0);
        s->m_sSystemDiskIDs = disks;
        // AddSession_ runs with the registry's user lock held; 1 means the computer was stored.
        boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
        EXPECT_EQ(m_Reg.AddSession_(s), 1);
        return s;
    }
    static void ClientOnline(const SessionPtr& s)
    {
        boost::mutex::scoped_lock lock(s->m_Mutex);
        s->m_byOnlineFlags |= CiSCSISession::kOnlineClient;
    }
    static uint8_t StateOf(const SessionPtr& s)
    {
        boost::mutex::scoped_lock lock(s->m_Mutex);
        return s->m_byMulticastStatus;
    }
    template <class Pred>
    static bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::milliseconds(10000))
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!pred())
        {
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // m_Dir is declared before m_Server so its path exists when the server is built; the reverse
    // order of destruction removes the folder last.
    CTempDir m_Dir;
    CNetnsPair m_Net;
    CiSCSIServer m_Server{m_Dir.path()};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    boost::asio::io_context m_Io;
    // Held in an optional so TearDown can release it and let the loop end.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        boost::asio::make_work_guard(m_Io)};
    std::thread m_IoThread;
    std::shared_ptr<CTestSender> m_Sender;
    // Whole seconds of the test's own clock; tests add to it to cross the sender's limits.
    std::atomic<int64_t> m_Clock{1700000000};
    std::mutex m_CommandMutex;
    std::vector<Command> m_Commands;
    // The image file's bytes and its blocks in the push.
    std::string m_Image;
    uint32_t m_nBlocks = 0;
    // The last block's length, which is kPushBlock when the image fills its blocks exactly.
    uint32_t m_nLastBlock = 0;
};
