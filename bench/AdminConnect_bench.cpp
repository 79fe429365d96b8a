// Messages over a loopback TCP link between two message connections, both
// run on the benchmark thread: 64 KiB-block messages (gathered writes
// straight out of the blocks, no copy) and header-only messages, against
// the same bytes written and read raw on the same kind of link. Heap
// allocations per message are counted on this thread (goal 0 once warm).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminConnect.h"
#include "tests/support/CountingNew.h"

using boost::asio::ip::tcp;

namespace
{
// Messages sent per timed iteration before the loop waits for all of them to land, so the cost of
// driving the io_context is spread over 64 messages.
constexpr int kBatch = 64;

// Connection end that counts what it receives and exposes its message and sector pools, so the
// benchmark builds messages from the same pools the connection uses.
class CSink : public CAdminConnect
{
public:
    using CAdminConnect::CAdminConnect;
    // Runs once for each received message; RunMessages watches m_nCount to know when a batch has
    // fully arrived.
    bool handle_message(const MsgPtr& msg) override
    {
        ++m_nCount;
        m_nBytes += msg->GetDataLength();
        return true;
    }
    MsgPtr NewMsg() { return m_pMsgPool->MakeNewObject(); }
    const std::shared_ptr<CSectorConnectPool>& Sectors() const { return m_pSectorPool; }
    // Pushes the tick interval out to an hour, under the connection's own mutex, so no periodic
    // tick lands inside a timed run.
    void Quiet()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_TickInterval = boost::posix_time::hours(1);
    }
    uint64_t m_nCount = 0;
    uint64_t m_nBytes = 0;
};

// Both ends share one io_context that no other thread runs, so nothing moves on the link until the
// benchmark calls run_one or poll.
struct Link
{
    Link()
    {
        // 64 MiB is loaded before either connection exists; one batch of 64 messages at 64 KiB
        // needs 4 MiB of blocks.
        pool->Load(64ull << 20);
        // Port 0 lets the system pick a free port, which local_endpoint reports back for the
        // connect.
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
        a = std::make_shared<CSink>(io, pool);
        b = std::make_shared<CSink>(io, pool);
        a->Quiet();
        b->Quiet();
        // A blocking connect can finish before accept runs because the listening socket queues the
        // connection.
        a->socket().connect(acceptor.local_endpoint());
        acceptor.accept(b->socket());
        a->StartRead();
        b->StartRead();
    }
    // Both ends are closed, then poll runs the handlers already queued; io is declared first, so
    // it is destroyed after a, b and the pool.
    ~Link()
    {
        a->Close();
        b->Close();
        io.poll();
    }
    boost::asio::io_context io;
    std::shared_ptr<CSector4KPool> pool = std::make_shared<CSector4KPool>();
    std::shared_ptr<CSink> a;
    std::shared_ptr<CSink> b;
};

// Each iteration sends kBatch messages from a to b and then runs handlers one at a time until b
// has counted them all, so the time covers sending and receiving.
void RunMessages(benchmark::State& state, uint32_t dataLength)
{
    Link link;
    uint64_t allocations = 0;
    uint64_t messages = 0;
    uint64_t offset = 0;
    for (auto _ : state)
    {
        // The counter is per thread, and both ends run on this thread, so allocations on the send
        // and receive sides are both counted.
        const uint64_t before = t_nHeapAllocations;
        for (int i = 0; i < kBatch; ++i)
        {
            auto msg = link.a->NewMsg();
            // The offset grows by dataLength per message: 0, 65536, 131072 for 64 KiB messages,
            // and it stays 0 for header-only ones.
            msg->SetHead(59, 0, dataLength, offset, 0);
            if (dataLength)
                msg->CreateDataBuffer(link.a->Sectors(), dataLength, 0, offset);
            offset += dataLength;
            link.a->SendMsg(msg);
        }
        const uint64_t target = link.b->m_nCount + kBatch;
        // run_one blocks until a handler is ready, so this loop ends only once b has handled the
        // whole batch.
        while (link.b->m_nCount < target)
            link.io.run_one();
        allocations += t_nHeapAllocations - before;
        messages += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    // Each message counts as a 64-byte header plus its data, e.g. 65600 bytes for a 64 KiB
    // message.
    state.SetBytesProcessed(static_cast<int64_t>(messages * (64 + dataLength)));
    // Averaged over every iteration with no warm-up pass, so allocations made on first use are
    // included.
    state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
}

// The same bytes, one write and one read per message, on a raw link.
void RunRaw(benchmark::State& state, uint32_t dataLength)
{
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    // Both buffers hold one whole message of 64 + dataLength bytes, so each raw transfer moves as
    // many bytes as one message does.
    std::vector<uint8_t> out(64 + dataLength, 0x5A), in(64 + dataLength);
    uint64_t messages = 0;
    for (auto _ : state)
    {
        int written = 0, read = 0;
        // Each write completion starts the next write until kBatch writes are done; written and
        // read are reset at the top of every iteration.
        std::function<void()> write = [&] {
            boost::asio::async_write(a, boost::asio::buffer(out), [&](boost::system::error_code, size_t) {
                if (++written < kBatch)
                    write();
            });
        };
        // async_read completes only when the whole buffer is filled, so each completion is exactly
        // one message's bytes.
        std::function<void()> readOne = [&] {
            boost::asio::async_read(b, boost::asio::buffer(in), [&](boost::system::error_code, size_t) {
                if (++read < kBatch)
                    readOne();
            });
        };
        write();
        readOne();
        // Clears the stopped state left behind when an earlier run_one ran out of work; without
        // it, run_one would return 0 at once.
        io.restart();
        while (read < kBatch)
            if (io.run_one() == 0)
            {
                state.SkipWithError("raw link stalled");
                return;
            }
        messages += kBatch;
    }
    state.SetItemsProcessed(static_cast<int64_t>(messages));
    state.SetBytesProcessed(static_cast<int64_t>(messages * (64 + dataLength)));
}

// 64 KiB messages and header-only messages, each set beside a raw run of the same size.
void BM_Messages64K(benchmark::State& state)
{
    RunMessages(state, 65536);
}
void BM_Raw64K(benchmark::State& state)
{
    RunRaw(state, 65536);
}
void BM_MessagesHeaderOnly(benchmark::State& state)
{
    RunMessages(state, 0);
}
void BM_RawHeaderOnly(benchmark::State& state)
{
    RunRaw(state, 0);
}
}  // namespace

BENCHMARK(BM_Messages64K);
BENCHMARK(BM_Raw64K);
BENCHMARK(BM_MessagesHeaderOnly);
BENCHMARK(BM_RawHeaderOnly);
