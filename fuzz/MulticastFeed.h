// One fuzz input as one datagram of a multicast socket: the bytes land
// where a receive puts them (header, then the 64 KiB block) and the
// completion runs as after a real receive. The socket stays closed, so no
// receive is re-armed and no real socket is made per input.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "OrvaneDll/message/MulticastSock.h"

template <class Sock>
class CMulticastFeed : public Sock
{
public:
    using Sock::Sock;

    // `from` is the sender the handlers see.
    void Feed(const uint8_t* data, size_t size, const boost::asio::ip::udp::endpoint& from)
    {
        typename Sock::MsgPtr msg = this->m_pMsgPool->MakeNewObject();
        if (!msg || !msg->CreateDataBuffer(this->m_pSectorPool, Sock::kReceiveBlock, 0, 0))
            return;
        const auto block = msg->GetDataBuffer(false);
        if (!block.first)
            return;
        // What one datagram can carry at most.
        size = std::min<size_t>(size, 65507);
        const size_t head = std::min(size, msg_head::kSize);
        std::memcpy(msg->m_Head.data(), data, head);
        std::memcpy(block.first, data + head, std::min<size_t>(size - head, block.second));
        this->handle_received(this->m_nSocketGen, std::make_shared<boost::asio::ip::udp::endpoint>(from), msg,
                              boost::system::error_code(), size);
    }
};
