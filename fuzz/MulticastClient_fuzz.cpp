// Datagrams into the client's end of the multicast channel: the input is a
// run of datagrams (u8 source | u16 BE length | bytes each) as the receive
// path hands them over (see MulticastFeed.h). The low bit of the source
// picks the server's address or another one, so forged login answers,
// confirmations, login requests and keep-alives meet the address check
// between the server's own. One client lives for the whole input; the
// socket stays closed, so answers are dropped and nothing is re-armed.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneInstall/multicast/MulticastReceiver.h"
#include "fuzz/MulticastFeed.h"

namespace
{
using boost::asio::ip::udp;

const udp::endpoint kServer(boost::asio::ip::make_address_v4("10.0.0.1"), 36001);
const udp::endpoint kOther(boost::asio::ip::make_address_v4("10.0.0.9"), 36001);

class CFuzzSink : public CMulticastSink
{
public:
    bool IsMulticastServer(const boost::asio::ip::address& address) override { return address == kServer.address(); }
    bool handle_multicast_message(const std::shared_ptr<CMulticastClient>&, const udp::endpoint& sender,
                                  const CMulticastSock::MsgPtr& msg) override
    {
        // Only the server's datagrams may get this far.
        if (sender.address() != kServer.address())
            __builtin_trap();
        m_nLast = msg->GetCommand();
        return true;
    }
    bool OnMulticastTime(CMulticastClient*, const udp::endpoint&) override { return true; }
    uint16_t m_nLast = 0;
};

struct Setup
{
    boost::asio::io_context io;
    std::shared_ptr<CSector4KPool> sectors = std::make_shared<CSector4KPool>();
    CFuzzSink sink;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup* setup = new Setup();
    auto client = std::make_shared<CMulticastFeed<CMulticastClient>>(setup->io, setup->sectors, setup->sink);
    size_t at = 0;
    for (int n = 0; n < 64 && at + 3 <= size; ++n)
    {
        const bool server = (data[at] & 1) == 0;
        const size_t length = std::min<size_t>((size_t(data[at + 1]) << 8 | data[at + 2]), size - at - 3);
        at += 3;
        client->Feed(data + at, length, server ? kServer : kOther);
        at += length;
        if (client->m_Sender != udp::endpoint(boost::asio::ip::address_v4::any(), 0) &&
            client->m_Sender != kServer)
            __builtin_trap();  // a forged login answer took the sender's place
    }
    return 0;
}
