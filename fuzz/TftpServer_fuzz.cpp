// The TFTP server fed several clients' conversations per input: requests as
// they arrive on the server socket, then ACK, DATA and ERROR packets as they
// arrive on each transfer's socket, with ticks of a clock that moves in
// between. Downloads read the built-in files and generated scripts, uploads
// write images in a folder of /dev/shm. The server's answers go to loopback
// ports where nothing listens; posted work runs between the packets.
//
// Input: records of
//   u8 kind | u16 BE length | bytes
// kind % 3: 0 request, 1 transfer packet, 2 tick; kind / 3 % 4 picks one of
// four clients.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "fuzz/FuzzFolder.h"

namespace
{
uint32_t g_Now = 1000000;
uint32_t FuzzNow()
{
    return g_Now;
}

// Images larger than this would spend the run on creating files.
constexpr int64_t kMaxUpload = 4 << 20;

struct Harness_
{
    Harness_()
        : folder(FuzzFolder("orvane-tftp-fuzz-")), core(boost::filesystem::path(folder) / "core"),
          server(std::make_shared<CTftpServer>(io, core))
    {
        SetMonotonicSource(&FuzzNow);
        server->SetListenPort(0);
        server->SetProgramFolder(boost::filesystem::path(folder) / "program");
        const uint32_t loopback = 0x7F000001;
        server->Init(
            &loopback, 1, [](TFTPCALLBACK*) { return 1; },
            [this] { return boost::filesystem::path(folder) / "upload"; },
            [](uint32_t, uint32_t, int flag, const std::wstring&) {
                const std::string text = flag ? "#!ipxe\r\nexit 0" : std::string(3000, 'm');
                return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
            },
            [](const std::wstring& user) { return user.size() % 2 == 0; });
    }

    std::string folder;
    boost::asio::io_context io;
    CiSCSIServer core;
    std::shared_ptr<CTftpServer> server;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness_ h;
    constexpr size_t kClients = 4;
    auto client = [](size_t n) {
        return boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), uint16_t(40000 + n));
    };
    size_t at = 0;
    while (at + 3 <= size)
    {
        const uint8_t kind = data[at];
        const size_t length = std::min<size_t>(LoadBE16(data + at + 1), size - at - 3);
        const uint8_t* packet = data + at + 3;
        at += 3 + length;
        const auto from = client(kind / 3 % kClients);
        if (kind % 3 == 0)
        {
            // The size guard sees what the server takes of the datagram.
            const size_t taken = std::min(length, tftp::kRequestBufferSize);
            requesthead_ head;
            if (ParseRequestHead(packet, taken, head) && head.m_nOpcode == tftp::kOpWRQ && head.m_nTSize > kMaxUpload)
                continue;
            h.server->HandleRequest(0, packet, length, from);
        }
        else if (kind % 3 == 1)
        {
            if (auto transfer = h.server->GetRemotepack(from))
                h.server->DecodeConnectDataClient(transfer, packet, length);
        }
        else
        {
            g_Now += 250;
            h.server->Tick();
        }
        h.io.poll();
        h.io.restart();
    }
    for (size_t n = 0; n < kClients; ++n)
        h.server->DeleteUdppoint(client(n));
    h.io.poll();
    h.io.restart();
    // Completed uploads stay where the server put them.
    boost::system::error_code ec;
    boost::filesystem::remove_all(boost::filesystem::path(h.folder) / "upload", ec);
    return 0;
}
