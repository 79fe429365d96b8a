// A TFTP server of the test's own on its own I/O threads, with recording
// registry callbacks, temporary program and upload folders, a clock the
// test moves, and a raw UDP client that speaks packet by packet.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/TestSupport.h"

using boost::asio::ip::udp;

// 127.0.0.1 in host byte order.
constexpr uint32_t kLoopback = 0x7F000001;

// Request bytes: opcode, name, mode, then option name/value pairs.
inline std::string Request(uint16_t opcode, const std::string& name, const std::string& mode = "octet",
                           const std::vector<std::pair<std::string, std::string>>& options = {})
{
    // Two zero bytes hold the place of the opcode, which StoreBE16 then writes big-endian, and
    // every string after it ends in a NUL. Request(1, "f") gives 10 bytes: 00 01, f, NUL, octet,
    // NUL.
    std::string packet(2, '\0');
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()), opcode);
    packet += name;
    packet.push_back('\0');
    packet += mode;
    packet.push_back('\0');
    // Each option and its value go out as two NUL-ended strings in the order given, so tests can
    // check whether the answer keeps that order or the server's own.
    for (const auto& [option, value] : options)
    {
        packet += option;
        packet.push_back('\0');
        packet += value;
        packet.push_back('\0');
    }
    return packet;
}

inline std::string Ack(uint16_t block)
{
    // Four bytes: the ACK opcode, then the block number, both big-endian.
    std::string packet(4, '\0');
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()), tftp::kOpACK);
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()) + 2, block);
    return packet;
}

inline std::string Data(uint16_t block, const std::string& payload)
{
    // The same four-byte header as Ack but with the DATA opcode; an empty payload leaves only the
    // header, which the skip tests use as a prefix.
    std::string packet(4, '\0');
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()), tftp::kOpDATA);
    StoreBE16(reinterpret_cast<uint8_t*>(packet.data()) + 2, block);
    return packet + payload;
}

// The bytes the server has built in for a slot of its boot-file table.
inline std::string BuiltinBytes(size_t slot)
{
    // Copies m_nSize bytes from the table entry into a string, so comparisons with downloaded
    // bytes hold across embedded NULs.
    const auto data = bootfiles::Builtin(slot);
    return std::string(reinterpret_cast<const char*>(data.m_pData), data.m_nSize);
}

inline uint16_t Opcode(const std::string& packet)
{
    // A packet shorter than two bytes reads as 0, so a truncated answer fails an opcode comparison
    // instead of being read past its end.
    return packet.size() >= 2 ? LoadBE16(reinterpret_cast<const uint8_t*>(packet.data())) : 0;
}
inline uint16_t Number(const std::string& packet)
{
    // A packet shorter than four bytes reads as 0xFFFF, a number no test expects, instead of being
    // read past its end.
    return packet.size() >= 4 ? LoadBE16(reinterpret_cast<const uint8_t*>(packet.data()) + 2) : 0xFFFF;
}

// A plain UDP socket with blocking receives bounded by a timeout.
class CTftpClient
{
public:
    explicit CTftpClient(boost::asio::io_context& io, const char* local = "127.0.0.1") : m_Socket(io)
    {
        m_Socket.open(udp::v4());
        m_Socket.bind(udp::endpoint(boost::asio::ip::make_address_v4(local), 0));
    }
    void Send(const std::string& packet, const udp::endpoint& to) { m_Socket.send_to(boost::asio::buffer(packet), to); }
    // The next datagram, or nothing within `ms`.
    std::optional<std::string> Receive(int ms, udp::endpoint* from = nullptr)
    {
        // poll waits for a datagram first so that the blocking receive_from below cannot hang; a
        // timeout (0) or a failure (-1) gives nothing.
        pollfd ready{m_Socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, ms) != 1)
            return std::nullopt;
        // 70000 bytes exceed the largest UDP payload over IPv4, so no datagram is cut short; the
        // resize below trims the buffer to the bytes received.
        std::string buffer(70000, '\0');
        udp::endpoint sender;
        boost::system::error_code error;
        const size_t n = m_Socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
        if (error)
            return std::nullopt;
        if (from)
            *from = sender;
        buffer.resize(n);
        return buffer;
    }
    udp::endpoint Local() const { return m_Socket.local_endpoint(); }

private:
    udp::socket m_Socket;
};

class CTftpFixture : public ::testing::Test
{
protected:
    static uint32_t FakeNow() { return s_Now.load(); }
    // Moves the test clock; the server's sends and ticks read it.
    static void Advance(uint32_t ms) { s_Now += ms; }

    void SetUp() override
    {
        // s_Now is static and shared by every test, so each test resets it before installing the
        // source.
        s_Now = 1000000;
        SetMonotonicSource(&FakeNow);
        m_Server = std::make_shared<CTftpServer>(m_Io, m_Core);
        // Port 0 lets the system choose; Start reads the bound port back through GetListenPort(0).
        m_Server->SetListenPort(0);
        m_Server->SetProgramFolder(m_Program.path());
        // Bind retries call this hook, which records each delay instead of sleeping, so retry
        // tests finish at once and can read m_Sleeps.
        m_Server->m_Sleep = [this](uint32_t ms) { m_Sleeps.push_back(ms); };
    }
    void TearDown() override
    {
        // The order matters: the server stops first, then the work guard goes so run() may return,
        // stop() ends the threads still waiting, and the clock source is reset only after every
        // I/O thread is joined and can no longer read it.
        if (m_Server)
            m_Server->Stop();
        m_Work.reset();
        m_Io.stop();
        for (auto& t : m_Threads)
            t.join();
        SetMonotonicSource(nullptr);
    }

    // Binds the addresses and starts the I/O threads; asserts success.
    void Start(std::vector<uint32_t> addresses = {kLoopback}, bool withEventCallback = true)
    {
        CTftpServer::EventCallback event;
        // Left empty on request, so tests can see how the server treats first-stage and upload
        // requests with no callback.
        if (withEventCallback)
            event = [this](TFTPCALLBACK* e) {
                // Runs on an I/O thread: the copy is taken under m_Mutex and waiters are woken.
                // Event 1 returns m_nAnswer, the test's admit (1) or refuse (0); any other event
                // returns 1.
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_Events.push_back(*e);
                m_Changed.notify_all();
                return e->m_nEvent == 1 ? m_nAnswer.load() : 1;
            };
        // Init also takes the upload folder (the boot subfolder of m_Upload), a menu builder and a
        // user check that holds only for alice. The builder records its arguments and, unless
        // m_bMenus is false, returns a script ending in the asked name and the call count, so no
        // two built menus are equal. The third call for menu.ipxe ends in "# menu.ipxe 3".
        ASSERT_TRUE(m_Server->Init(
            addresses.data(), int(addresses.size()), event, [this] { return m_Upload.path() / "boot"; },
            [this](uint32_t server, uint32_t client, int flag, const std::wstring& name) {
                std::lock_guard<std::mutex> lock(m_Mutex);
                m_MenuCalls.push_back({server, client, flag, ws2utf8(name)});
                if (!m_bMenus)
                    return std::shared_ptr<std::vector<uint8_t>>();
                const std::string text = "#!ipxe\r\n# " + ws2utf8(name) + " " + std::to_string(m_MenuCalls.size());
                return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
            },
            [this](const std::wstring& user) { return user == L"alice"; }));
        // Four threads run the same io_context, so handlers and callbacks may run at once; m_Mutex
        // and the atomics cover what they share with the test.
        for (int i = 0; i < 4; ++i)
            m_Threads.emplace_back([this] { m_Io.run(); });
        // m_To is the listening endpoint; transfers answer from other ports, which tests take from
        // the sender that Receive reports.
        m_To = udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), m_Server->GetListenPort(0));
    }

    // Waits until `count` events have arrived; false after 5 s.
    bool WaitEvents(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate is checked under the lock before each wait, so events already recorded
        // count, and the result is its value when the wait ends.
        return m_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_Events.size() >= count; });
    }
    std::vector<TFTPCALLBACK> Events()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    // The end events (event 0) seen so far.
    std::vector<TFTPCALLBACK> Ends()
    {
        std::vector<TFTPCALLBACK> ends;
        for (auto& e : Events())
            if (e.m_nEvent == 0)
                ends.push_back(e);
        return ends;
    }
    bool WaitEnds(size_t count)
    {
        // Polls every 10 ms, 500 times, about 5 s in all, filtering a fresh copy of the events
        // each round.
        for (int i = 0; i < 500; ++i)
        {
            if (Ends().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A lock-step download from the client's first answer on; the bytes, or
    // nothing when the exchange broke off.
    std::optional<std::string> Download(CTftpClient& client, const std::string& request, uint32_t blockSize,
                                        std::string* oack = nullptr)
    {
        // Replies go to `from`, the transfer's own endpoint, not m_To. At block size 512 a
        // 1024-byte file comes as blocks 1 and 2 of 512 bytes and block 3 of 0, each answered by
        // its ACK.
        client.Send(request, m_To);
        std::string file;
        uint16_t expect = 1;
        udp::endpoint from;
        for (;;)
        {
            auto packet = client.Receive(2000, &from);
            if (!packet)
                return std::nullopt;
            // The OACK is answered with ACK 0, and the wait for block 1 goes on.
            if (Opcode(*packet) == tftp::kOpOACK)
            {
                if (oack)
                    *oack = *packet;
                client.Send(Ack(0), from);
                continue;
            }
            // An ERROR, a silence or any block out of order ends the exchange without bytes.
            if (Opcode(*packet) != tftp::kOpDATA || Number(*packet) != expect)
                return std::nullopt;
            file += packet->substr(4);
            client.Send(Ack(expect), from);
            // A payload shorter than the block size, an empty one included, is the last; its ACK
            // has already gone out.
            if (packet->size() - 4 < blockSize)
                return file;
            ++expect;
        }
    }

    // Shared by all fixture instances and read by I/O threads, hence atomic.
    static inline std::atomic<uint32_t> s_Now{1000000};
    boost::asio::io_context m_Io;
    // Keeps run() from returning while no work is queued; held in an optional so TearDown can
    // release it.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work{
        boost::asio::make_work_guard(m_Io)};
    std::vector<std::thread> m_Threads;
    // Members are built in declaration order, so the settings folder exists before m_Core is given
    // its path.
    CTempDir m_Settings{"orvane-tftp-core"};
    CiSCSIServer m_Core{m_Settings.path()};
    CTempDir m_Program{"orvane-tftp-program"};
    CTempDir m_Upload{"orvane-tftp-upload"};
    std::shared_ptr<CTftpServer> m_Server;
    udp::endpoint m_To;

    struct MenuCall_
    {
        uint32_t server, client;
        int flag;
        std::string name;
    };
    // Guards m_Events and m_MenuCalls, which the callbacks append to from I/O threads, and
    // m_bMenus, which the menu callback reads.
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<TFTPCALLBACK> m_Events;
    std::vector<MenuCall_> m_MenuCalls;
    std::vector<uint32_t> m_Sleeps;
    // Atomic because tests change it while I/O threads read it in the event callback.
    std::atomic<int> m_nAnswer{1};
    bool m_bMenus = true;
};
