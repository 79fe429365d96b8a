// Console messages per second over loopback: a console connection queueing
// and writing 256-byte messages (what queued up behind a write goes in the
// next one, through its free list), against the same frames written raw, one
// blocking write each, onto the same kind of link (Nagle's algorithm off, as
// the console link has it). A reader thread drains the peer end in both.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "OrvaneDll/message/Connection.h"

using boost::asio::ip::tcp;

namespace
{
constexpr int kBatch = 64;
constexpr uint32_t kDataLength = 256;
constexpr uint64_t kFrame = msg_head::kSize + kDataLength;

// The peer end of a loopback link, drained by a thread of its own.
struct CDrain
{
    explicit CDrain(tcp::socket& writer)
    {
        tcp::acceptor acceptor(m_io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        writer.connect(acceptor.local_endpoint());
        acceptor.accept(m_socket);
        m_Thread = std::thread([this] {
            std::vector<char> buffer(1 << 16);
            boost::system::error_code ec;
            for (;;)
            {
                const size_t n = m_socket.read_some(boost::asio::buffer(buffer), ec);
                if (ec)
                    return;
                m_nBytes.fetch_add(n, std::memory_order_release);
            }
        });
    }
    ~CDrain() { m_Thread.join(); }
    void WaitFor(uint64_t bytes)
    {
        while (m_nBytes.load(std::memory_order_acquire) < bytes)
            std::this_thread::yield();
    }
    boost::asio::io_context m_io;
    tcp::socket m_socket{m_io};
    std::atomic<uint64_t> m_nBytes{0};
    std::thread m_Thread;
};

void BM_ConsoleSendCommand(benchmark::State& state)
{
    boost::asio::io_context io;
    auto conn = std::make_shared<CConnection>(io);
    auto drain = std::make_unique<CDrain>(conn->socket());
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    const std::vector<char> data(kDataLength, 'c');
    uint64_t expected = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            conn->SendCommand(7, i, 0, 0, 0, data.data(), kDataLength, false);
        expected += kBatch * kFrame;
        drain->WaitFor(expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
    conn->Close();
    work.reset();
    runner.join();
    drain.reset();
}
BENCHMARK(BM_ConsoleSendCommand)->UseRealTime();

void BM_RawFrameWrite(benchmark::State& state)
{
    boost::asio::io_context io;
    tcp::socket writer(io);
    auto drain = std::make_unique<CDrain>(writer);
    writer.set_option(tcp::no_delay(true));
    std::vector<uint8_t> frame(kFrame, 'c');
    msg_head::SetHead(frame.data(), 7, 0, 0, 0, 0);
    StoreBE32(frame.data() + msg_head::kDataLength, kDataLength);
    StoreBE32(frame.data() + msg_head::kUncompressed, 0);
    uint64_t expected = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < kBatch; ++i)
            boost::asio::write(writer, boost::asio::buffer(frame));
        expected += kBatch * kFrame;
        drain->WaitFor(expected);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    state.SetBytesProcessed(state.iterations() * kBatch * kFrame);
    writer.close();
    drain.reset();
}
BENCHMARK(BM_RawFrameWrite)->UseRealTime();
}  // namespace
