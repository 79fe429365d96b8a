// The multicast socket's receive path fed the input as one datagram (see
// MulticastFeed.h). A datagram that passes goes to the hook, which reads its
// data and inflates it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/MulticastSock.h"
#include "OrvaneDll/platform/Markup.h"
#include "fuzz/MulticastFeed.h"

namespace
{
class CFuzzSock : public CMulticastFeed<CMulticastSock>
{
public:
    CFuzzSock(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool)
        : CMulticastFeed<CMulticastSock>(io, std::move(pool), 1u << 20, 1u << 20)
    {
    }

    bool handle_message(const boost::asio::ip::udp::endpoint&, const MsgPtr& msg) override
    {
        volatile uint8_t sink = 0;
        for (const auto& buffer : msg->GetDataBuffers(0, true))
            if (buffer.size())
                sink = sink ^ static_cast<const uint8_t*>(buffer.data())[buffer.size() - 1];
        (void)msg->GetXml();
        return true;
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static boost::asio::io_context io;
    static std::shared_ptr<CSector4KPool> pool = [] {
        auto p = std::make_shared<CSector4KPool>();
        p->Load(8ull << 20);
        return p;
    }();
    static std::shared_ptr<CFuzzSock> sock = std::make_shared<CFuzzSock>(io, pool);
    sock->Feed(data, size, boost::asio::ip::udp::endpoint());
    return 0;
}
