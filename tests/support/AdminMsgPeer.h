// A blocking peer of the message protocol for tests: writes frames with the
// 64-byte head and reads them back (inflating compressed data), skipping
// heartbeats. Used as the server or the desktop program facing the client
// service.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/message/MessageHead.h"

// A received message: command, four parameters, and data with padding removed and compression
// undone.
struct PeerFrame
{
    uint16_t command = 0;
    uint64_t p1 = 0, p2 = 0, p3 = 0, p4 = 0;
    std::string data;
};

// The head is filled by SetHead, the data length is stored big-endian, then the data follows, with
// zero bytes added up to PaddedLength.
inline std::string PeerWire(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, const std::string& data,
                            uint64_t p4 = 0)
{
    uint8_t head[msg_head::kSize] = {};
    msg_head::SetHead(head, command, p1, p2, p3, p4);
    StoreBE32(head + msg_head::kDataLength, static_cast<uint32_t>(data.size()));
    std::string frame(reinterpret_cast<const char*>(head), sizeof(head));
    frame += data;
    frame.append(msg_head::PaddedLength(static_cast<uint32_t>(data.size())) - data.size(), '\0');
    return frame;
}

// Reads n bytes as a big-endian value, e.g. {0x01, 0x02} with n = 2 gives 0x0102 = 258.
inline uint64_t PeerLoadBE(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

// The next message that is not a heartbeat; false at end of stream or error.
inline bool PeerNext(boost::asio::ip::tcp::socket& socket, PeerFrame& frame)
{
    for (;;)
    {
        uint8_t head[msg_head::kSize];
        boost::system::error_code error;
        boost::asio::read(socket, boost::asio::buffer(head), error);
        if (error)
            return false;
        frame.command = static_cast<uint16_t>(PeerLoadBE(head + msg_head::kCommand, 2));
        frame.p1 = PeerLoadBE(head + msg_head::kParam1, 8);
        frame.p2 = PeerLoadBE(head + msg_head::kParam2, 8);
        frame.p3 = PeerLoadBE(head + msg_head::kParam3, 8);
        frame.p4 = PeerLoadBE(head + msg_head::kParam4, 8);
        const uint32_t length = static_cast<uint32_t>(PeerLoadBE(head + msg_head::kDataLength, 4));
        const uint32_t plain = static_cast<uint32_t>(PeerLoadBE(head + msg_head::kUncompressed, 4));
        // The padded length is read so the next head starts in the right place; the resize below
        // drops the padding.
        std::string data(msg_head::PaddedLength(length), '\0');
        if (!data.empty())
            boost::asio::read(socket, boost::asio::buffer(data), error);
        if (error)
            return false;
        data.resize(length);
        // An uncompressed size that is nonzero and differs from the length marks zlib data; a
        // failed inflate ends the read with false.
        if (plain != 0 && plain != length)
        {
            std::string out(plain, '\0');
            uLongf size = plain;
            if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                           length) != Z_OK)
                return false;
            out.resize(size);
            data = out;
        }
        frame.data = data;
        // A frame with command 0 and no data is a heartbeat, so the loop reads the next one.
        if (frame.command != 0 || length != 0)
            return true;
    }
}

inline void PeerSend(boost::asio::ip::tcp::socket& socket, uint16_t command, uint64_t p1 = 0, uint64_t p2 = 0,
                     uint64_t p3 = 0, const std::string& data = "", uint64_t p4 = 0)
{
    const std::string bytes = PeerWire(command, p1, p2, p3, data, p4);
    // This blocks until the whole frame is written, and it throws on a socket error.
    boost::asio::write(socket, boost::asio::buffer(bytes));
}
