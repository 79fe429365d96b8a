// The multicast socket's receive path fed the input as one datagram: the
// bytes land where a receive puts them (header, then the 64 KiB block) and
// the completion runs as after a real receive. The socket stays closed, so
// no receive is re-armed and no real socket is made per input. A datagram
// that passes goes to the hook, which reads its data and inflates it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/MulticastSock.h"
#include "OrvaneDll/platform/Markup.h"

namespace
{
class CFuzzSock : public CMulticastSock
{
public:
    CFuzzSock(boost::asio::io_context& io, std::shared_ptr<CSector4KPool> pool)
        : CMulticastSock(io, std::move(pool), 1u << 20, 1u << 20)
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

    void Feed(const uint8_t* data, size_t size)
    {
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        if (!msg || !msg->CreateDataBuffer(m_pSectorPool, kReceiveBlock, 0, 0))
            return;
        const auto block = msg->GetDataBuffer(false);
        if (!block.first)
            return;
        // What one datagram can carry at most.
        size = std::min<size_t>(size, 65507);
        const size_t head = std::min(size, msg_head::kSize);
        std::memcpy(msg->m_Head.data(), data, head);
        std::memcpy(block.first, data + head, std::min<size_t>(size - head, block.second));
        handle_received(m_nSocketGen, std::make_shared<boost::asio::ip::udp::endpoint>(), msg,
                        boost::system::error_code(), size);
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
    sock->Feed(data, size);
    return 0;
}
