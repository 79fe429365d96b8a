/*
 * Builds and reads one console-link message: a 64-byte header array plus a data vector, with
 * m_listSendBuffer pairing a buffer over each so that one gathered write sends both. Sending goes
 * SetHead, then SetData or SetDataRaw; each data setter ends in UpdateDataBuf so the send list
 * matches the header's data length. Receiving reads the header into m_Head, checks it with
 * CheckHead, reads into GetData, then calls UnCompressData. GetActualData and its siblings then
 * pick the inflated or raw vector, chosen by the header's uncompressed length.
 */
#include "OrvaneDll/message/Message.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <zlib.h>

#include "OrvaneDll/foundation/stringconvert.h"

using namespace msg_head;

// m_HeadBuffer points into m_Head for the object's whole life; copying is deleted, so no copy ends
// up pointing at another object's header.
CMessage::CMessage() : m_HeadBuffer(m_Head.data(), m_Head.size())
{
    Reset();
}

void CMessage::Reset()
{
    m_Head.fill(0);
    m_DataBuffer = boost::asio::mutable_buffer(m_vecData.data(), 0);
    m_listSendBuffer.clear();
    // Header first, then data: the list order is the order on the wire.
    m_listSendBuffer.emplace_back(m_HeadBuffer);
    m_listSendBuffer.emplace_back(m_DataBuffer);
}

bool CMessage::SetHead(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    // The shared helper leaves bytes 8-23 alone, so a data length and uncompressed length set by
    // SetData survive, and SetHead may come before or after SetData.
    msg_head::SetHead(m_Head.data(), command, p1, p2, p3, p4);
    // The console link never carries a data offset.
    StoreBE64(&m_Head[kDataOffset], 0);
    return true;
}

bool CMessage::CheckHead() const
{
    return msg_head::CheckHead(m_Head.data());
}

bool CMessage::NewMemory(std::vector<uint8_t>& vector, uint32_t n)
{
    if (vector.size() >= n)
        return true;
    // Rounds up to a multiple of 512: n = 1000 gives 1024, n = 512 stays 512. A vector already big
    // enough is left as is, so vectors only grow.
    const size_t size = (static_cast<size_t>(n) + 511) & ~size_t(511);
    try
    {
        vector.resize(size, 0);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    return true;
}

void CMessage::UpdateDataBuf()
{
    // The min stops a header length read from a peer from describing more bytes than the vector
    // holds.
    const size_t size = std::min<size_t>(GetDataLength(), m_vecData.size());
    m_DataBuffer = boost::asio::mutable_buffer(m_vecData.data(), size);
    m_listSendBuffer.clear();
    m_listSendBuffer.emplace_back(m_HeadBuffer);
    m_listSendBuffer.emplace_back(m_DataBuffer);
}

bool CMessage::SetData(const void* data, uint32_t length, bool compress)
{
    if (length > kMaxSendLength || (!data && length > 0))
        return false;
    if (length == 0)
    {
        StoreBE32(&m_Head[kDataLength], 0);
        StoreBE32(&m_Head[kUncompressed], 0);
        UpdateDataBuf();
        return true;
    }
    // Room for either outcome: the compressed stream, which may exceed the input, or the raw copy
    // used when compression does not pay.
    const uLong bound = std::max<uLong>(length, compressBound(length));
    if (!NewMemory(m_vecData, static_cast<uint32_t>(bound)))
        return false;
    bool packed = false;
    if (compress)
    {
        // The whole rounded-up vector is offered; compress() replaces size with the bytes it
        // wrote.
        uLongf size = m_vecData.size();
        // Kept only when strictly shorter: 40 bytes that deflate to 48 go raw. A raw payload is
        // marked by an uncompressed length of 0.
        if (::compress(m_vecData.data(), &size, static_cast<const Bytef*>(data), length) == Z_OK && size < length)
        {
            StoreBE32(&m_Head[kDataLength], static_cast<uint32_t>(size));
            StoreBE32(&m_Head[kUncompressed], length);
            packed = true;
        }
    }
    if (!packed)
    {
        // Reached on a zlib error as well as when compression did not shrink the data.
        std::memcpy(m_vecData.data(), data, length);
        StoreBE32(&m_Head[kDataLength], length);
        StoreBE32(&m_Head[kUncompressed], 0);
    }
    UpdateDataBuf();
    return true;
}

bool CMessage::SetDataRaw(uint8_t*& out, uint32_t length)
{
    if (length > kMaxSendLength || !NewMemory(m_vecData, length))
        return false;
    // `out` points into m_vecData and stays usable only until the vector is grown by a later call.
    out = m_vecData.data();
    StoreBE32(&m_Head[kDataLength], length);
    StoreBE32(&m_Head[kUncompressed], 0);
    UpdateDataBuf();
    return true;
}

boost::asio::mutable_buffer CMessage::GetData()
{
    // The header must already be received: its data length sizes the target. When growth fails,
    // UpdateDataBuf cuts the buffer to what the vector holds.
    NewMemory(m_vecData, GetDataLength());
    UpdateDataBuf();
    return m_DataBuffer;
}

bool CMessage::UnCompressData()
{
    const uint32_t length = GetDataLength();
    if (length == 0 || m_vecData.size() < length)
        return false;
    const uint32_t uncompressed = GetUncompressedLength();
    // An uncompressed length of 0 marks raw data, which is already readable in m_vecData.
    if (uncompressed == 0)
        return true;
    if (uncompressed > kMaxUncompressed)
        return false;  // no sender makes it: refused before anything is reserved
    if (!NewMemory(m_vecUncompressed, uncompressed))
        return false;
    // Exactly the stated length: an exact-size buffer makes a longer stream
    // fail with Z_BUF_ERROR, and a shorter one is caught by its size.
    uLongf size = uncompressed;
    if (uncompress(m_vecUncompressed.data(), &size, m_vecData.data(), length) != Z_OK || size != uncompressed)
    {
        m_vecUncompressed.clear();
        return false;
    }
    return true;
}

const uint8_t* CMessage::GetActualData() const
{
    return GetUncompressedLength() ? m_vecUncompressed.data() : m_vecData.data();
}

uint32_t CMessage::GetActualDataLen() const
{
    const uint32_t length = GetDataLength();
    if (length == 0)
        return 0;
    const uint32_t uncompressed = GetUncompressedLength();
    if (uncompressed)
        return static_cast<uint32_t>(std::min<size_t>(uncompressed, m_vecUncompressed.size()));
    return static_cast<uint32_t>(std::min<size_t>(length, m_vecData.size()));
}

std::string CMessage::GetActualText_S() const
{
    const uint32_t length = GetActualDataLen();
    if (length == 0)
        return std::string();
    return std::string(reinterpret_cast<const char*>(GetActualData()), length);
}

std::wstring CMessage::GetActualText() const
{
    return utf82ws(GetActualText_S());
}
