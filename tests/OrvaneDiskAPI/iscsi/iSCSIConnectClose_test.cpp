// Connections closed from other threads while their reads and writes run:
// many loopback links, each flooded with large NOP-Outs whose echoes come
// back as large, so that reads and writes take several steps each, on a
// connection service run by several threads; closers on threads of their
// own close every link twice at random moments. Every link must be closed
// exactly once, end on the peer's side, let go of all its handlers, and
// never answer with another link's bytes.
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/FloodPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/iSCSITestPeer.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace
{
constexpr int kRounds = 24;
constexpr int kLinks = 16;
constexpr int kClosers = 2;
constexpr int kIoThreads = 4;
// The largest data segment a connection takes.
constexpr size_t kPing = 256 * 1024;
// Random pause before each close.
constexpr unsigned kMaxPauseUs = 1500;
constexpr int kSocketBuffer = 16 * 1024;

uint32_t PduDataLength(const uint8_t* head)
{
    return (uint32_t(head[5]) << 16) | (uint32_t(head[6]) << 8) | head[7];
}
}  // namespace

TEST(ConnectCloseRace, ClosesFromOtherThreadsEndEachFloodedLinkOnceAndCleanly)
{
    CTempDir dir;
    CiSCSIServer server(dir.path());
    ASSERT_TRUE(server.m_Log.StartLog(dir.path(), L"iscsi"));
    server.GetSectorPool()->Load(64ull << 20);
    for (int i = 0; i < kIoThreads; ++i)
        server.GetIOServicePool()->StartIOThread();
    server.GetJobPool()->StartIOThread();
    boost::asio::io_context acceptIo;
    tcp::acceptor acceptor(acceptIo, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();

    std::mt19937 random(std::random_device{}());
    uint64_t bad = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        CFloodPeers peers(48, &PduDataLength);
        std::vector<std::shared_ptr<CiSCSIConnect>> links;
        for (int i = 0; i < kLinks; ++i)
        {
            const uint8_t fill = uint8_t(i + 1);
            ASSERT_GE(peers.Connect(port, iscsi_test::NopOut(true, 0, fill, std::string(kPing, char(fill))).Bytes(),
                                    fill),
                      0);
            auto link = std::make_shared<CiSCSIConnect>(server);
            acceptor.accept(link->socket());
            // Small socket buffers: every read and write takes many steps.
            link->socket().set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer));
            link->socket().set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer));
            // Answers pile up little: the sector pool serves every link.
            link->m_nSendQueuePause = 1 << 20;
            link->PrepareStart();
            ASSERT_TRUE(link->StartRead());
            links.push_back(link);
        }

        // Closes come only once every link reads and writes.
        ASSERT_TRUE(peers.RunUntilAnswered(20s)) << "a link never answered its flood";
        CRandomClosers closers(links, kClosers, kMaxPauseUs);
        EXPECT_TRUE(peers.Run(20s)) << "a closed link did not end on the peer's side";
        const int closed = closers.Join();
        EXPECT_EQ(closed, kLinks) << "every link closes exactly once, and only when closed";
        for (const auto& link : links)
            EXPECT_TRUE(WaitUntil([&] { return link.use_count() == 1; })) << "a handler of a closed link never ended";
        bad += peers.BadAnswers();
    }
    EXPECT_EQ(bad, 0u) << "an answer carried bytes that were not its link's own";
}
