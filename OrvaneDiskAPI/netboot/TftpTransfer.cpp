/*
 * Implements one TFTP transfer's socket, its packet buffers and its send and receive loops.
 * Outgoing packets live in m_Blocks, with used buffers at the front in send order and freed ones
 * moved to the back. m_nFreeBlocks must equal the number of buffers marked -1. SendBuffer stamps
 * each send's time and count for the server's tick, and reports each completed send through the
 * sent callback. Each received datagram from the client's address goes to the decode callback, and
 * the next receive is started. Buffers, counters and m_Remote are guarded by the recursive
 * m_Mutex, because these methods call one another while holding it.
 */
#include "OrvaneDiskAPI/netboot/TftpTransfer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/buffer.hpp>

#include "OrvaneDiskAPI/netboot/TftpPacket.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/MonotonicClock.h"

using boost::asio::ip::udp;

// The new storage is zero-filled, and only the m_nSize bytes in use are copied. For example, a
// capacity of 516 asked for 600 grows to max(1032, 600) = 1032.
void CSimpleBuffer::reserve(uint64_t n)
{
    if (m_nCapacity >= n)
        return;
    const uint64_t capacity = std::max(m_nCapacity * 2, n);
    std::unique_ptr<uint8_t[]> data(new uint8_t[capacity]());
    if (m_nSize)
        std::memcpy(data.get(), m_pData.get(), m_nSize);
    m_pData = std::move(data);
    m_nCapacity = capacity;
}

remote_pack::remote_pack(boost::asio::io_context& service, DecodeFn decode, SentFn sent, const udp::endpoint& remote,
                         std::shared_ptr<boot_info> file, int write, uint32_t localAddress)
    : m_pBootInfo(std::move(file)),
      m_nWrite(write),
      m_Remote(remote),
      m_Key(remote),
      m_Socket(service),
      m_fnDecode(std::move(decode)),
      m_fnSent(std::move(sent))
{
    // The error_code overloads throw nothing. A failed open or bind leaves the socket closed,
    // which GetNewRemotePoint detects through IsSocketOpen.
    boost::system::error_code error;
    m_Socket.open(udp::v4(), error);
    if (!error)
        m_Socket.bind(udp::endpoint(boost::asio::ip::address_v4(localAddress), 0), error);
    if (error)
    {
        boost::system::error_code ignored;
        m_Socket.close(ignored);
    }
}

remote_pack::~remote_pack()
{
    CloseSocket();
}

// A block size of 0 becomes 1, which keeps the divisions valid. For a download of 1024 bytes at
// 512, 1024 / 512 + 1 = 3 blocks, the third empty. For an upload of 1000 bytes, (1000 + 511) / 512
// = 2 blocks. A negative size counts as 0, giving one empty block for a download and none for an
// upload.
void remote_pack::SetBlockSize(uint32_t blockSize)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    m_nBlkSize = std::max<uint32_t>(blockSize, 1);
    uint64_t count = 0;
    if (m_pBootInfo)
    {
        const uint64_t size = uint64_t(std::max<int64_t>(m_pBootInfo->GetValidDataSize(), 0));
        // A download ends with a block shorter than the block size, empty when
        // the size is a whole number of blocks; an upload ends with the image.
        count = m_nWrite ? (size + m_nBlkSize - 1) / m_nBlkSize : size / m_nBlkSize + 1;
    }
    // The counters are 32-bit; the server refuses a file that needs more.
    m_nBlockCount = uint32_t(std::min<uint64_t>(count, std::numeric_limits<uint32_t>::max()));
}

// This takes the front-most free buffer and lowers m_nFreeBlocks. A new buffer was never free, so
// it leaves the count alone. A send time of 0 marks the packet for SendNextBuffer.
std::shared_ptr<_blockbuffer> remote_pack::GetNewBlock(uint16_t block)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    std::shared_ptr<_blockbuffer> buffer;
    for (auto& b : m_Blocks)
        if (b->m_nBlock == -1)
        {
            buffer = b;
            --m_nFreeBlocks;
            break;
        }
    if (!buffer)
    {
        buffer = std::make_shared<_blockbuffer>();
        buffer->m_Packet.reserve(m_nBlkSize + tftp::kHeadSize);
        m_Blocks.push_back(buffer);
    }
    buffer->m_nBlock = block;
    buffer->m_nSendTime = 0;
    buffer->m_nSendCount = 0;
    buffer->m_Packet.m_nSize = 0;
    return buffer;
}

// Freeing is cumulative. For example, [5, 6, 7, free] after DelBlock(6) becomes [7, free, 5, 6]
// with 5 and 6 free. Only buffers that were used raise m_nFreeBlocks. Once the list is down to one
// buffer, that buffer is freed in place and not moved.
bool remote_pack::DelBlock(uint16_t block)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto found = std::find_if(m_Blocks.begin(), m_Blocks.end(),
                              [&](const std::shared_ptr<_blockbuffer>& b) { return b->m_nBlock == int32_t(block); });
    if (found == m_Blocks.end())
        return false;
    // The matched buffer is included in the range. found stays valid because the loop erases only
    // elements before it.
    ++found;
    std::list<std::shared_ptr<_blockbuffer>> freed;
    for (auto it = m_Blocks.begin(); it != found;)
    {
        if ((*it)->m_nBlock != -1)
        {
            (*it)->m_nBlock = -1;
            ++m_nFreeBlocks;
        }
        // Freed buffers go to the end, where GetNewBlock finds them last:
        // the used ones stay in send order at the front.
        if (m_Blocks.size() >= 2)
        {
            freed.push_back(*it);
            it = m_Blocks.erase(it);
        }
        else
            ++it;
    }
    m_Blocks.splice(m_Blocks.end(), freed);
    return true;
}

// The new buffer counts as free, so the first ReadFileData can fill it.
void remote_pack::EnsureOneBuffer()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Blocks.empty())
        return;
    auto buffer = std::make_shared<_blockbuffer>();
    buffer->m_Packet.reserve(m_nBlkSize + tftp::kHeadSize);
    m_Blocks.push_back(std::move(buffer));
    ++m_nFreeBlocks;
}

// Fills free buffers with DATA packets until every block is read. Before the first ACK (m_bWindow
// 0), it reads only while every buffer is free. A packet carries the number of the block it starts
// at, and the counter moves by the step the file reports. A transfer without a file reads nothing
// and reports success.
bool remote_pack::ReadFileData()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_pBootInfo)
        return true;
    while (m_nNextBlock <= m_nBlockCount)
    {
        if (m_nFreeBlocks == 0)
            break;
        if (!m_bWindow && !AllFree())
            break;
        auto buffer = GetNewBlock(uint16_t(m_nNextBlock));
        CSimpleBuffer& packet = buffer->m_Packet;
        packet.reserve(m_nBlkSize + tftp::kHeadSize);
        StoreBE16(packet.data() + tftp::kOpcodeOffset, tftp::kOpDATA);
        StoreBE16(packet.data() + tftp::kBlockOffset, uint16_t(m_nNextBlock));
        uint32_t step = 0, counted = 0;
        const uint32_t bytes = m_pBootInfo->ReadWriteData(m_nNextBlock, m_nBlkSize, packet.data() + tftp::kHeadSize,
                                                          1, &step, &counted, m_nBlkSize);
        if (step == 0)
        {
            // A short block would tell the client the file ended here.
            buffer->m_nBlock = -1;
            ++m_nFreeBlocks;
            return false;
        }
        // The final block may be shorter or empty, and the packet is sized to match.
        packet.m_nSize = bytes + tftp::kHeadSize;
        m_nTotalBytes += counted;
        m_nTickBytes += counted;
        m_nNextBlock += step;
    }
    return true;
}

// Nothing goes out once the transfer has ended or its socket is closed. A packet shorter than the
// header reports opcode 0 to the sent callback. The completion handler holds the transfer and the
// buffer until the send finishes.
void remote_pack::SendBuffer(const std::shared_ptr<_blockbuffer>& block)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Socket.is_open() || m_bEnded)
        return;
    SentPacket_ head;
    if (block->m_Packet.m_nSize >= tftp::kHeadSize)
    {
        head.m_nOpcode = LoadBE16(block->m_Packet.data() + tftp::kOpcodeOffset);
        head.m_nNumber = LoadBE16(block->m_Packet.data() + tftp::kBlockOffset);
    }
    m_Socket.async_send_to(
        boost::asio::buffer(block->m_Packet.data(), block->m_Packet.m_nSize), m_Remote,
        [self = shared_from_this(), block, head](const boost::system::error_code& error, size_t bytes) {
            // A failed send is left to the tick, which sends the block again.
            if (!error && self->m_fnSent)
                self->m_fnSent(self, block, bytes, head);
        });
    block->m_nSendTime = GetMonotonicMs();
    ++block->m_nSendCount;
}

// A send time of 0 marks a used buffer that has not gone out yet.
void remote_pack::SendNextBuffer()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    for (auto& b : m_Blocks)
        if (b->m_nBlock != -1 && b->m_nSendTime == 0)
            SendBuffer(b);
}

// Sending is left to the caller; FailTransfer follows this with SendNextBuffer.
void remote_pack::QueuePacket(uint16_t block, const uint8_t* data, size_t length)
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    auto buffer = GetNewBlock(block);
    buffer->m_Packet.resize(length);
    std::memcpy(buffer->m_Packet.data(), data, length);
}

// One frame, sized by direction, is made once and reused for every receive, with one receive
// outstanding at a time. A closed socket stops the loop.
void remote_pack::start_receive()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_pFrame)
        m_pFrame = std::make_shared<TFTP_RECEIVE_FRAME>(m_nWrite ? TFTP_RECEIVE_FRAME::kUploadSize
                                                                 : TFTP_RECEIVE_FRAME::kDownloadSize);
    if (!m_Socket.is_open())
        return;
    auto frame = m_pFrame;
    m_Socket.async_receive_from(boost::asio::buffer(frame->m_Buffer.data(), frame->m_Buffer.m_nCapacity),
                                frame->m_Sender,
                                [self = shared_from_this(), frame](const boost::system::error_code& error,
                                                                   size_t bytes) {
                                    self->handle_receive(frame, error, bytes);
                                });
}

// operation_aborted, which closing the socket causes, ends the loop. Any other error just re-arms
// it.
void remote_pack::handle_receive(const std::shared_ptr<TFTP_RECEIVE_FRAME>& frame,
                                 const boost::system::error_code& error, size_t bytes)
{
    if (error == boost::asio::error::operation_aborted)
        return;
    if (!error && bytes >= 1)
    {
        bool fromClient = false;
        {
            std::lock_guard<std::recursive_mutex> lock(m_Mutex);
            // The client may go on from another port, never from another address.
            if (frame->m_Sender.address() == m_Remote.address())
            {
                m_Remote = frame->m_Sender;
                fromClient = true;
            }
        }
        // The decode callback runs without the transfer's mutex held, so the server can take its
        // table lock first.
        if (fromClient && m_fnDecode)
            m_fnDecode(shared_from_this(), frame->m_Buffer.data(), bytes);
    }
    start_receive();
}

// Closing more than once is harmless. Pending operations then complete with operation_aborted.
void remote_pack::CloseSocket()
{
    std::lock_guard<std::recursive_mutex> lock(m_Mutex);
    if (!m_Socket.is_open())
        return;
    boost::system::error_code ignored;
    m_Socket.close(ignored);
}

// Returns 0 when the socket has no local endpoint, for example when it is closed.
uint16_t remote_pack::LocalPort() const
{
    boost::system::error_code error;
    const udp::endpoint local = m_Socket.local_endpoint(error);
    return error ? 0 : local.port();
}
