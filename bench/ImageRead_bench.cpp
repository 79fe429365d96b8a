// Image reads of a local update over the client-program link: logged-in
// client programs on loopback, each with the disk open (65), ask for
// 655,360-byte pieces of the image file (34) one after another and wait for
// each answer (71); 1 and 16 clients at once, the server's I/O pool on the
// ten threads a small room gets. Baselines in the same run: plain pread of
// the same pieces from the same file by 1 and 16 threads, and a peer on the
// same link and threads that answers each 34 with a pread of its bytes (what
// the message link alone costs). Reported: MB/s of image bytes; the ratios
// are the read's MB/s over each baseline's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"
#include "bench/FilledVhd.h"

namespace
{
constexpr uint32_t kDiskID = 5;
constexpr uint64_t kImageSize = 256ull << 20;
constexpr uint32_t kPiece = 0xA0000;
constexpr uint64_t kPieces = kImageSize / kPiece;
constexpr int kMaxClients = 16;
// Pieces each client reads per iteration.
constexpr int kPerClient = 32;

boost::filesystem::path Folder()
{
    const auto path = boost::filesystem::temp_directory_path() / ("orvane-readbench-" + std::to_string(::getpid()));
    boost::filesystem::create_directories(path);
    return path;
}

// A client program that sends one request at a time and waits for its answer.
class CReadClient : public CAdminConnect
{
public:
    using CAdminConnect::CAdminConnect;
    bool handle_message(const MsgPtr& msg) override
    {
        if (msg->GetCommand() == 0)
            return true;
        std::lock_guard<std::mutex> guard(m_Mx);
        m_nCode = msg->GetCommand();
        m_nOk = msg->GetParam1();
        m_nLength = msg->GetDataLength();
        m_Cv.notify_all();
        return true;
    }
    // The answer's p1 and data length; false when `code` does not come.
    bool Ask(uint16_t request, uint16_t code, uint64_t p1, uint64_t p2, uint64_t p3, const std::string& body,
             uint64_t& ok, uint32_t& length)
    {
        {
            std::lock_guard<std::mutex> guard(m_Mx);
            m_nCode = 0;
        }
        if (body.empty())
            SendCommand(request, p1, p2, p3, 0, nullptr, 0, false);
        else
            SendCommand_S(request, body, p1, p2, p3, 0);
        std::unique_lock<std::mutex> guard(m_Mx);
        if (!m_Cv.wait_for(guard, std::chrono::seconds(10), [&] { return m_nCode == code; }))
            return false;
        ok = m_nOk;
        length = m_nLength;
        return true;
    }

private:
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    uint16_t m_nCode = 0;
    uint64_t m_nOk = 0;
    uint32_t m_nLength = 0;
};

// The baseline peer: answers 34 with the requested bytes of the file.
class CPreadPeer : public CAdminConnect
{
public:
    CPreadPeer(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool, int file)
        : CAdminConnect(io, std::move(pool)), m_File(file)
    {
    }
    bool handle_message(const MsgPtr& msg) override
    {
        if (msg->GetCommand() != 34)
            return true;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(msg->GetParam2(), kPiece));
        const bool ok = ::pread(m_File, m_Buffer.data(), length, off_t(msg->GetParam3())) == ssize_t(length);
        return SendCommand_(71, ok ? 1 : 0, msg->GetParam1(), 0, 0, m_Buffer.data(), ok ? length : 0, false);
    }

private:
    int m_File;
    std::vector<uint8_t> m_Buffer = std::vector<uint8_t>(kPiece);
};

// The server with its disk and 16 computers, each with a logged-in client
// that has the disk open, and 16 clients of baseline peers; made once.
struct Room
{
    Room()
    {
        server.GetSectorPool()->Load(256ull << 20);
        // The clients' blocks come from a pool of their own, as in a client program.
        sectors->Load(64ull << 20);
        for (int i = 0; i < 10; ++i)
            server.GetIOServicePool()->StartIOThread();
        server.GetJobPool()->StartIOThread();
        {
            boost::mutex::scoped_lock lock(server.m_Option.m_Mutex);
            server.m_Option.m_pOption->SetItemDataVal(OPT_UpdateCount, 0);
        }
        image = (folder / "base.vhd").string();
        if (!MakeFilledVhd(server, image, kImageSize))
        {
            error = "the image cannot be made";
            return;
        }
        file = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
        if (!AddSystemDisk(server, kDiskID, L"base", image))
        {
            error = "the disk cannot be added";
            return;
        }
        acceptor.open(boost::asio::ip::tcp::v4());
        acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor.listen(64);
        for (int i = 0; i < 4; ++i)
            threads.emplace_back([this] { io.run(); });
        for (int n = 0; n < kMaxClients && error.empty(); ++n)
            AddClient(static_cast<uint32_t>(n + 1));
        for (int n = 0; n < kMaxClients; ++n)
        {
            auto client = std::make_shared<CReadClient>(io, sectors);
            auto peer = std::make_shared<CPreadPeer>(server.NextConnectionService(), server.GetSectorPool(), file);
            client->socket().connect(acceptor.local_endpoint());
            acceptor.accept(peer->socket());
            peer->StartRead();
            client->StartRead();
            peers.push_back(peer);
            peerClients.push_back(client);
        }
    }
    ~Room()
    {
        for (auto& client : clients)
            client->Close();
        for (auto& client : peerClients)
            client->Close();
        for (auto& peer : peers)
            peer->Close();
        work.reset();
        io.stop();
        for (auto& t : threads)
            t.join();
        if (file >= 0)
            ::close(file);
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder, ec);
    }
    void AddClient(uint32_t id)
    {
        const std::wstring mac = wstring_format(L"02:00:00:00:01:%02X", id);
        auto session = std::make_shared<CiSCSISession>(server);
        CMac address;
        address = mac;
        session->AddFromDHCP(id, L"reader-" + std::to_wstring(id), address, 0x0A000000u + id, 0);
        session->m_sSystemDiskIDs = std::to_wstring(kDiskID);
        {
            boost::mutex::scoped_lock lock(server.m_ConnectManager.m_UserMutex);
            server.m_ConnectManager.AddSession_(session);
        }
        session->SaveToOption(1, 0, nullptr);
        auto client = std::make_shared<CReadClient>(io, sectors);
        auto side = std::make_shared<CClientConnect>(server);
        // One address each: the pool of connections not logged in keeps one per address.
        client->socket().open(boost::asio::ip::tcp::v4());
        client->socket().bind({boost::asio::ip::address_v4(0x7F010000u + id), 0});
        client->socket().connect(acceptor.local_endpoint());
        acceptor.accept(side->socket());
        server.m_ConnectManager.m_UnloginClient.start(side);
        client->StartRead();
        CListDataCommon item;
        item.SetItemData(CListDataCommon::kString1 + 1, mac);
        CMarkup document;
        item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
        uint64_t ok = 0;
        uint32_t length = 0;
        if (!client->Ask(3, 56, 77, 5, 0, ws2utf8(document.GetDoc()), ok, length) ||
            !client->Ask(65, 66, kDiskID, 0, 0, std::string(), ok, length) || ok != 1)
        {
            error = "a client cannot log in or open the disk";
            return;
        }
        clients.push_back(client);
    }

    boost::filesystem::path folder = Folder();
    CiSCSIServer server{folder};
    std::string error;
    std::string image;
    int file = -1;
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::shared_ptr<CSector4KPool> sectors = std::make_shared<CSector4KPool>();
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<CReadClient>> clients;
    std::vector<std::shared_ptr<CReadClient>> peerClients;
    std::vector<std::shared_ptr<CPreadPeer>> peers;
};

Room& TheRoom()
{
    static Room room;
    return room;
}

// Each worker reads its own run of pieces, spread over the image.
uint64_t PieceOffset(int worker, int k)
{
    return ((uint64_t(worker) * 37 + uint64_t(k) * 7) % kPieces) * kPiece;
}

template <class Read>
void RunWorkers(benchmark::State& state, int workers, Read read)
{
    std::atomic<bool> failed{false};
    for (auto _ : state)
    {
        std::vector<std::thread> running;
        for (int w = 0; w < workers; ++w)
            running.emplace_back([&, w] {
                for (int k = 0; k < kPerClient; ++k)
                    if (!read(w, PieceOffset(w, k)))
                        failed = true;
            });
        for (auto& t : running)
            t.join();
    }
    if (failed)
        state.SkipWithError("a read failed");
    const double bytes = double(state.iterations()) * workers * kPerClient * kPiece;
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["MBps"] = benchmark::Counter(bytes / double(1 << 20), benchmark::Counter::kIsRate);
}

// Each worker's client asks for its pieces with 34 and waits for each 71.
void Read34(benchmark::State& state, std::vector<std::shared_ptr<CReadClient>> Room::*clients)
{
    Room& room = TheRoom();
    if (!room.error.empty())
    {
        state.SkipWithError(room.error.c_str());
        return;
    }
    RunWorkers(state, static_cast<int>(state.range(0)), [&](int w, uint64_t offset) {
        uint64_t ok = 0;
        uint32_t length = 0;
        return (room.*clients)[size_t(w)]->Ask(34, 71, kDiskID, kPiece, offset, std::string(), ok, length) &&
               ok == 1 && length == kPiece;
    });
}

void BM_ImageRead34(benchmark::State& state) { Read34(state, &Room::clients); }
BENCHMARK(BM_ImageRead34)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: the same requests answered by the plain peer.
void BM_BaselinePeer34(benchmark::State& state) { Read34(state, &Room::peerClients); }
BENCHMARK(BM_BaselinePeer34)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Baseline: pread of the same pieces, one buffer per thread.
void BM_BaselinePread(benchmark::State& state)
{
    Room& room = TheRoom();
    if (!room.error.empty())
    {
        state.SkipWithError(room.error.c_str());
        return;
    }
    const int workers = static_cast<int>(state.range(0));
    std::vector<std::vector<uint8_t>> buffers(static_cast<size_t>(workers), std::vector<uint8_t>(kPiece));
    RunWorkers(state, workers, [&](int w, uint64_t offset) {
        return ::pread(room.file, buffers[size_t(w)].data(), kPiece, off_t(offset)) == ssize_t(kPiece);
    });
}
BENCHMARK(BM_BaselinePread)->Arg(1)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
}  // namespace
