// One TFTP transfer, download or upload: a UDP socket of its own, the file
// being moved, a few reusable packet buffers waiting for their answers and
// the counters of the exchange. The server (CTftpServer) makes it, keeps it
// in its table by the client's endpoint, gets every datagram of its socket
// through the decode callback and every completed send through the sent
// callback, resends from its 500 ms tick and ends it.
//
// Block numbers are counted in 32 bits; packets carry the low 16 bits
// (block 65,536 travels as 0) and are matched on those.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "OrvaneDiskAPI/netboot/BootInfo.h"

// A growable byte buffer.
class CSimpleBuffer
{
public:
    CSimpleBuffer() = default;
    explicit CSimpleBuffer(uint64_t capacity) { reserve(capacity); }
    CSimpleBuffer(const CSimpleBuffer&) = delete;
    CSimpleBuffer& operator=(const CSimpleBuffer&) = delete;

    // Grows to the larger of twice the capacity and n, keeping the bytes in use.
    void reserve(uint64_t n);
    // Sets the bytes in use, growing first.
    void resize(uint64_t n)
    {
        reserve(n);
        m_nSize = n;
    }
    uint8_t* data() { return m_pData.get(); }
    const uint8_t* data() const { return m_pData.get(); }

    uint64_t m_nSize = 0;
    uint64_t m_nCapacity = 0;
    std::unique_ptr<uint8_t[]> m_pData;
};

// One packet waiting for its answer.
struct _blockbuffer
{
    int32_t m_nBlock = -1;       // the 16-bit number the packet carries; -1 = free
    uint32_t m_nSendTime = 0;    // monotonic ms of the last send; 0 = not sent yet
    uint32_t m_nSendCount = 0;
    CSimpleBuffer m_Packet;
};

// The receive buffer of a transfer's socket.
struct TFTP_RECEIVE_FRAME
{
    static constexpr size_t kDownloadSize = 516;           // room for an ACK
    static constexpr size_t kUploadSize = 16384 + 4;       // DATA of the largest block size
    explicit TFTP_RECEIVE_FRAME(size_t size) : m_Buffer(size) {}

    boost::asio::ip::udp::endpoint m_Sender;
    CSimpleBuffer m_Buffer;
};

class remote_pack : public std::enable_shared_from_this<remote_pack>
{
public:
    // Opcode and number of a packet as it went out.
    struct SentPacket_
    {
        uint16_t m_nOpcode = 0;
        uint16_t m_nNumber = 0;
    };
    using DecodeFn = std::function<int(const std::shared_ptr<remote_pack>&, const uint8_t*, size_t)>;
    using SentFn =
        std::function<void(const std::shared_ptr<remote_pack>&, const std::shared_ptr<_blockbuffer>&, size_t,
                           SentPacket_)>;

    // Opens a UDP socket bound to the local address (0.0.0.0 when 0) and a
    // port the system picks; the socket stays closed when that fails.
    remote_pack(boost::asio::io_context& service, DecodeFn decode, SentFn sent,
                const boost::asio::ip::udp::endpoint& remote, std::shared_ptr<boot_info> file, int write,
                uint32_t localAddress);
    ~remote_pack();
    remote_pack(const remote_pack&) = delete;
    remote_pack& operator=(const remote_pack&) = delete;

    // Sets the block size and derives the block count from it.
    void SetBlockSize(uint32_t blockSize);
    // A free buffer (or a new one of block size + 4 bytes) for the block number.
    std::shared_ptr<_blockbuffer> GetNewBlock(uint16_t block);
    // Frees the first used buffer with the number and every one before it;
    // false when none has it.
    bool DelBlock(uint16_t block);
    // Gives a transfer without buffers its one free buffer: a download has
    // one packet in flight at a time.
    void EnsureOneBuffer();
    // Reads download blocks into free buffers; false when the file failed.
    bool ReadFileData();
    void SendBuffer(const std::shared_ptr<_blockbuffer>& block);
    // Sends every used buffer not sent yet.
    void SendNextBuffer();
    // Queues a ready packet under the number and sends it.
    void QueuePacket(uint16_t block, const uint8_t* data, size_t length);
    // The first receive; each datagram starts the next one.
    void start_receive();
    void CloseSocket();
    bool IsSocketOpen() const { return m_Socket.is_open(); }
    uint16_t LocalPort() const;
    // True when every buffer is free.
    bool AllFree() const { return m_nFreeBlocks == m_Blocks.size(); }
    // Download: the next block to read has passed the count; upload: every
    // block was received.
    bool IsComplete() const { return m_nNextBlock > m_nBlockCount; }

    std::shared_ptr<boot_info> m_pBootInfo;  // none when the request found no file
    uint32_t m_bWindow = 0;                  // 0 until the first ACK of a download
    int32_t m_nWrite;
    uint32_t m_nBlkSize = 512;
    uint32_t m_nBlockCount = 0;
    uint32_t m_nTickBytes = 0;
    uint32_t m_nLastTickBytes = 0;
    uint64_t m_nTotalBytes = 0;
    boost::asio::ip::udp::endpoint m_Remote;
    boost::asio::ip::udp::endpoint m_Key;    // the table key: the endpoint of the request
    boost::asio::ip::udp::socket m_Socket;
    std::recursive_mutex m_Mutex;            // buffers, block and byte counters, m_Remote
    uint32_t m_nNextBlock = 0;
    uint32_t m_nLastStep = 1;
    uint16_t m_nFreeBlocks = 0;
    std::list<std::shared_ptr<_blockbuffer>> m_Blocks;
    DecodeFn m_fnDecode;
    SentFn m_fnSent;
    std::shared_ptr<TFTP_RECEIVE_FRAME> m_pFrame;
    // An upload whose last ACK went out: its image is closed and announced;
    // the socket lingers to the next tick to answer the client's closing
    // empty block.
    bool m_bFinished = false;
    uint32_t m_nLingerTicks = 0;  // ticks since it finished
    bool m_bEnded = false;  // ended: nothing is sent or announced any more

private:
    void handle_receive(const std::shared_ptr<TFTP_RECEIVE_FRAME>& frame, const boost::system::error_code& error,
                        size_t bytes);
};
