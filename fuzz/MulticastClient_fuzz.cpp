// Datagrams into the client's end of the multicast channel and on into the
// service's push reception: the input is a run of datagrams (u8 source |
// u16 BE length | bytes each) as the receive path hands them over (see
// MulticastFeed.h). The low bit of the source picks the server's address or
// another one, so forged login answers, confirmations, login requests,
// keep-alives and push codes meet the address check between the server's
// own; bit 1 runs the per-second step after the datagram, bit 2 moves the
// clock on a minute. One client lives for the whole input; the socket
// stays closed, so answers are dropped, nothing is re-armed, and a push
// start (which must send its join) ends at once, its XML read first.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/multicast/MulticastReception.h"
#include "fuzz/MulticastFeed.h"

namespace
{
using boost::asio::ip::udp;

const udp::endpoint kServer(boost::asio::ip::make_address_v4("10.0.0.1"), 36001);
const udp::endpoint kOther(boost::asio::ip::make_address_v4("10.0.0.9"), 36001);

struct Setup
{
    Setup()
    {
        reception.m_IsServer = [](const boost::asio::ip::address& a) { return a == kServer.address(); };
        reception.m_DiskName = [](uint32_t id) { return id == 7 ? std::wstring(L"win.vhd") : std::wstring(); };
        reception.m_Now = [this] { return now; };
        reception.m_Power = [](int) { return true; };
        reception.m_DiskList = [](const CAdminMsg&) { return true; };
    }
    boost::asio::io_context io;
    std::shared_ptr<CSector4KPool> sectors = std::make_shared<CSector4KPool>();
    CVHDBootMng mng;  // no boot volume known
    ISCSI_PARAMETER_ parameters;
    CMulticastReception reception{io, sectors, mng, &parameters};
    int64_t now = 1000;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* setup = new Setup();
    auto client = std::make_shared<CMulticastFeed<CMulticastClient>>(setup->io, setup->sectors, setup->reception);
    size_t at = 0;
    for (int n = 0; n < 64 && at + 3 <= size; ++n)
    {
        const uint8_t flags = data[at];
        const bool server = (flags & 1) == 0;
        const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8 | data[at + 2]), size - at - 3);
        at += 3;
        client->Feed(data + at, length, server ? kServer : kOther);
        at += length;
        setup->io.poll();  // posted starts
        setup->io.restart();
        if (flags & 4)
            setup->now += 60;
        if (flags & 2)
            client->RunLocked([&] { return setup->reception.OnMulticastTime(client.get(), client->m_Sender); });
        if (client->m_Sender != udp::endpoint(boost::asio::ip::address_v4::any(), 0) &&
            client->m_Sender != kServer)
            __builtin_trap();  // a forged login answer took the sender's place
    }
    client->RunLocked([&] { return setup->reception.OnMulticastClose(client.get(), false); });
    return 0;
}
