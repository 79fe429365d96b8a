// Message connections closed from other threads while their reads and
// writes run: many loopback links, each flooded with large messages that
// the connection echoes, so that reads and writes take several steps each,
// on one I/O context run by several threads; closers on threads of their
// own close every link twice at random moments. Every link must be closed
// exactly once (by a closer, or by itself when its queue overflowed), end
// on the peer's side, let go of all its handlers, and never answer with
// another link's bytes.
#include "OrvaneDll/message/AdminConnect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/FloodPeers.h"
#include "tests/support/TestSupport.h"
#include "tests/support/WaitUntil.h"

using namespace std::chrono_literals;
using boost::asio::ip::tcp;

namespace
{
constexpr int kRounds = 12;
constexpr int kLinks = 16;
constexpr int kClosers = 2;
constexpr int kIoThreads = 4;
constexpr size_t kData = 512 * 1024;
constexpr unsigned kMaxPauseUs = 1500;
constexpr int kSocketBuffer = 16 * 1024;

class CEchoConnect : public CAdminConnect
{
public:
    CEchoConnect(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool) : CAdminConnect(io, pool)
    {
        m_TickInterval = boost::posix_time::hours(1);  // no heartbeats between the echoes
    }
    bool handle_message(const MsgPtr& msg) override { return SendMsg_(msg); }
    void OnClose() override { ++m_nSelfClosed; }

    std::atomic<int> m_nSelfClosed{0};
};

std::string Frame(uint8_t fill)
{
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, 2, 0, 0, 0, 0);
    StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(kData));
    return std::string(reinterpret_cast<const char*>(head), sizeof(head)) + std::string(kData, char(fill));
}

uint32_t MsgDataLength(const uint8_t* head)
{
    return LoadBE32(head + msg_head::kDataLength);
}
}  // namespace

TEST(AdminConnectCloseRace, ClosesFromOtherThreadsEndEachFloodedLinkOnceAndCleanly)
{
    CTempDir dir;
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(dir.path(), L"connect"));
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kIoThreads; ++i)
        threads.emplace_back([&io] { io.run(); });
    auto sectors = std::make_shared<CSector4KPool>();
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const uint16_t port = acceptor.local_endpoint().port();

    std::mt19937 random(std::random_device{}());
    uint64_t bad = 0;
    for (int round = 0; round < kRounds; ++round)
    {
        SCOPED_TRACE(round);
        CFloodPeers peers(msg_head::kSize, &MsgDataLength);
        std::vector<std::shared_ptr<CEchoConnect>> links;
        for (int i = 0; i < kLinks; ++i)
        {
            const uint8_t fill = uint8_t(i + 1);
            ASSERT_GE(peers.Connect(port, Frame(fill), fill), 0);
            auto link = std::make_shared<CEchoConnect>(io, sectors);
            acceptor.accept(link->socket());
            // Small socket buffers: every read and write takes many steps.
            link->socket().set_option(boost::asio::socket_base::receive_buffer_size(kSocketBuffer));
            link->socket().set_option(boost::asio::socket_base::send_buffer_size(kSocketBuffer));
            ASSERT_TRUE(link->StartRead());
            links.push_back(link);
        }

        // Closes come only once every link reads and writes.
        ASSERT_TRUE(peers.RunUntilAnswered(20s)) << "a link never answered its flood";
        CRandomClosers closers(links, kClosers, kMaxPauseUs);
        EXPECT_TRUE(peers.Run(20s)) << "a closed link did not end on the peer's side";
        const int closed = closers.Join();
        int selfClosed = 0;
        for (const auto& link : links)
        {
            EXPECT_TRUE(WaitUntil([&] { return link.use_count() == 1; })) << "a handler of a closed link never ended";
            selfClosed += link->m_nSelfClosed.load();
        }
        EXPECT_EQ(closed + selfClosed, kLinks) << "every link closes exactly once";
        bad += peers.BadAnswers();
    }
    EXPECT_EQ(bad, 0u) << "an answer carried bytes that were not its link's own";

    work.reset();
    io.stop();
    for (std::thread& thread : threads)
        thread.join();
}
