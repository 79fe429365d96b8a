// Accepts per second on loopback through the accept layer (pooled
// connection objects, re-armed accepts, the hand-over) against a bare asio
// accept loop on the same kind of thread. Each iteration connects one
// client, waits until the listener has handed the connection over, and
// resets the client so that no TIME_WAIT piles up.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>

#include "OrvaneDll/message/TcpAccept.h"

using boost::asio::ip::tcp;

namespace
{
struct CBenchConn
{
    explicit CBenchConn(boost::asio::io_context& io) : m_socket(io) {}
    tcp::socket& socket() { return m_socket; }
    tcp::socket m_socket;
};

class CBenchAccept : public CTcpAccept<CBenchConn>
{
public:
    explicit CBenchAccept(boost::asio::io_context& io) : CTcpAccept(io)
    {
        m_ListenAddress = boost::asio::ip::address_v4::loopback();
    }
    ConnPtr MakeNewConnect() override { return m_pPool->MakeNewObject(m_ioContext); }
    bool OnAccept(ConnPtr) override
    {
        m_nAccepted.fetch_add(1, std::memory_order_release);
        return true;
    }
    std::atomic<uint64_t> m_nAccepted{0};
};

// The same hand-over with nothing in between: a fresh socket per accept.
struct CBareLoop
{
    explicit CBareLoop(boost::asio::io_context& io)
        : m_io(io), m_acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0))
    {
        m_acceptor.listen(4096);
    }
    void Arm()
    {
        auto socket = std::make_shared<tcp::socket>(m_io);
        m_acceptor.async_accept(*socket, [this, socket](const boost::system::error_code& ec) {
            if (ec)
                return;
            m_nAccepted.fetch_add(1, std::memory_order_release);
            Arm();
        });
    }
    boost::asio::io_context& m_io;
    tcp::acceptor m_acceptor;
    std::atomic<uint64_t> m_nAccepted{0};
};

void ConnectLoop(benchmark::State& state, uint16_t port, std::atomic<uint64_t>& accepted)
{
    boost::asio::io_context clientIo;
    const tcp::endpoint to(boost::asio::ip::address_v4::loopback(), port);
    for (auto _ : state)
    {
        const uint64_t before = accepted.load(std::memory_order_acquire);
        tcp::socket client(clientIo);
        client.connect(to);
        while (accepted.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        client.set_option(boost::asio::socket_base::linger(true, 0));
        client.close();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_TcpAccept(benchmark::State& state)
{
    boost::asio::io_context io;
    auto listener = std::make_shared<CBenchAccept>(io);
    if (!listener->Listen_(0))
    {
        state.SkipWithError("listen failed");
        return;
    }
    listener->start_accept(static_cast<int>(state.range(0)));
    std::thread runner([&] { io.run(); });
    ConnectLoop(state, listener->acceptor()->local_endpoint().port(), listener->m_nAccepted);
    listener->CloseAcceptor();
    runner.join();
}
BENCHMARK(BM_TcpAccept)->Arg(1)->Arg(10)->UseRealTime();

void BM_BareAsioAccept(benchmark::State& state)
{
    boost::asio::io_context io;
    CBareLoop loop(io);
    for (int64_t i = 0; i < state.range(0); ++i)
        loop.Arm();
    std::thread runner([&] { io.run(); });
    ConnectLoop(state, loop.m_acceptor.local_endpoint().port(), loop.m_nAccepted);
    boost::asio::post(io, [&] { loop.m_acceptor.close(); });
    runner.join();
}
BENCHMARK(BM_BareAsioAccept)->Arg(1)->Arg(10)->UseRealTime();
}  // namespace
