// The transfer side of CTftpServer: the table of running transfers, their
// ACK and DATA handling, the 500 ms tick and the end of a transfer.
#include <cstring>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"

using boost::asio::ip::udp;

namespace
{
// Keeps the low 16 bits that a packet carries: block 65,536 becomes 0 and 65,537 becomes 1, so
// every comparison against a received number goes through this.
uint16_t Low16(uint32_t block)
{
    return uint16_t(block & 0xFFFF);
}

// Returns the IPv4 address as a host-order integer. Any non-IPv4 endpoint gives 0, so
// GetUserSendRecvSize cannot tell such clients apart.
uint32_t HostAddress(const udp::endpoint& endpoint)
{
    return endpoint.address().is_v4() ? endpoint.address().to_v4().to_uint() : 0;
}
}  // namespace

// ---- The table ------------------------------------------------------------------

std::shared_ptr<remote_pack> CTftpServer::GetNewRemotePoint(const receive_info& info, const requesthead_& head,
                                                            const udp::endpoint& client,
                                                            std::unique_lock<std::recursive_mutex>& locked)
{
    // This is an early refusal before a file is looked up or a socket is opened. The check is
    // repeated under the exclusive lock below.
    if (CheckPoint(client))
        return nullptr;
    const bool write = head.m_nOpcode == tftp::kOpWRQ;
    // The file may be null. The transfer is still made, with no m_pBootInfo.
    auto file = GetBootFile(info, head, HostAddress(client));

    // The callbacks hold only a weak reference, so a transfer never keeps the server alive. Once
    // the server is gone, decode returns 0 and sent does nothing.
    std::weak_ptr<CTftpServer> weak = weak_from_this();
    auto decode = [weak](const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length) {
        auto self = weak.lock();
        return self ? self->DecodeConnectDataClient(transfer, data, length) : 0;
    };
    auto sent = [weak](const std::shared_ptr<remote_pack>& transfer, const std::shared_ptr<_blockbuffer>& block,
                       size_t bytes, remote_pack::SentPacket_ packet) {
        if (auto self = weak.lock())
            self->handle_send(transfer, block, bytes, packet);
    };
    auto transfer = std::make_shared<remote_pack>(m_Service, std::move(decode), std::move(sent), client, file,
                                                  write ? 1 : 0, info.m_nAddress);
    // This derives m_nBlockCount from the file's size at the default block size.
    transfer->SetBlockSize(tftp::kDefaultBlockSize);
    {
        boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
        // Checked again here: requests on other server sockets race for the last places.
        if (!transfer->IsSocketOpen() || m_Transfers.size() >= kMaxTransfers ||
            !m_Transfers.emplace(client, transfer).second)
        {
            // An image made for this request must not stay behind.
            if (write && file)
                file->Close(1);
            // The refused transfer is released here. Its destructor closes the socket it opened.
            return nullptr;
        }
        // Held until the first packet is queued: a tick that found the new
        // transfer without buffers would end it at once.
        locked = std::unique_lock<std::recursive_mutex>(transfer->m_Mutex);
    }
    // This runs after the table lock is released but while the caller still holds the transfer's
    // mutex. start_receive takes that mutex again, which works because it is recursive.
    transfer->start_receive();
    return transfer;
}

bool CTftpServer::CheckPoint(const udp::endpoint& client)
{
    boost::shared_lock<boost::shared_mutex> lock(m_TransferLock);
    return m_Transfers.count(client) != 0;
}

std::shared_ptr<remote_pack> CTftpServer::GetRemotepack(const udp::endpoint& client)
{
    boost::shared_lock<boost::shared_mutex> lock(m_TransferLock);
    auto it = m_Transfers.find(client);
    return it == m_Transfers.end() ? nullptr : it->second;
}

size_t CTftpServer::TransferCount()
{
    boost::shared_lock<boost::shared_mutex> lock(m_TransferLock);
    return m_Transfers.size();
}

// Reports the first transfer whose IPv4 address matches, even if the client has others from other
// ports. Bytes of a download count as sent and bytes of an upload as received. Null out-pointers
// are skipped. Returns false when no transfer matches.
bool CTftpServer::GetUserSendRecvSize(uint32_t clientIP, uint32_t* tickBytes, uint64_t* sent, uint64_t* received)
{
    boost::shared_lock<boost::shared_mutex> lock(m_TransferLock);
    for (auto& [endpoint, transfer] : m_Transfers)
    {
        if (HostAddress(endpoint) != clientIP)
            continue;
        // The lock order here is the table first, then the transfer, as everywhere else.
        std::lock_guard<std::recursive_mutex> guard(transfer->m_Mutex);
        if (tickBytes)
            *tickBytes = transfer->m_nLastTickBytes;
        if (sent)
            *sent = transfer->m_nWrite ? 0 : transfer->m_nTotalBytes;
        if (received)
            *received = transfer->m_nWrite ? transfer->m_nTotalBytes : 0;
        return true;
    }
    return false;
}

// Ends whatever transfer is stored under the endpoint, whichever one that is.
bool CTftpServer::DeleteUdppoint(const udp::endpoint& client)
{
    boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
    auto it = m_Transfers.find(client);
    if (it == m_Transfers.end())
        return false;
    DeleteUdppoint_(it);
    return true;
}

bool CTftpServer::DeleteUdppoint(const std::shared_ptr<remote_pack>& transfer)
{
    boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
    // The entry may already belong to a newer transfer of the same endpoint.
    auto it = m_Transfers.find(transfer->m_Key);
    if (it == m_Transfers.end() || it->second != transfer)
        return false;
    DeleteUdppoint_(it);
    return true;
}

// The caller must hold m_TransferLock exclusively. The local shared_ptr keeps the transfer alive
// past the erase. m_bEnded makes a second end of the same transfer a no-op, with no second close
// or announcement.
void CTftpServer::DeleteUdppoint_(TransferMap::iterator it)
{
    std::shared_ptr<remote_pack> transfer = it->second;
    m_Transfers.erase(it);
    uint32_t write = 0, complete = 0, ip = 0;
    std::wstring path;
    bool announce = false;
    {
        std::lock_guard<std::recursive_mutex> lock(transfer->m_Mutex);
        if (transfer->m_bEnded)
            return;
        transfer->m_bEnded = true;
        write = transfer->m_nWrite ? 1 : 0;
        ip = HostAddress(transfer->m_Remote);
        // This is read before the socket closes. It decides whether an unfinished upload keeps its
        // image (Close(0)) or drops it (Close(1)).
        complete = transfer->IsComplete() ? 1 : 0;
        transfer->CloseSocket();
        // A finished upload has closed its image and reported its end already.
        announce = !transfer->m_bFinished;
        if (announce && transfer->m_pBootInfo)
        {
            path = transfer->m_pBootInfo->GetFilePath();
            // A broken upload leaves no file behind.
            if (write)
                transfer->m_pBootInfo->Close(complete ? 0 : 1);
        }
    }
    // The event is posted after the transfer's mutex is released.
    if (announce)
        PostEndEvent(write, complete, ip, std::move(path));
}

// Builds the end-of-transfer record with event code 0 and hands it to FunCallBack.
void CTftpServer::PostEndEvent(uint32_t write, uint32_t complete, uint32_t ip, std::wstring path)
{
    auto event = std::make_shared<TFTPCALLBACK>();
    event->m_nEvent = 0;
    event->m_nWrite = write;
    event->m_nComplete = complete;
    event->m_dwIP = ip;
    event->m_sFileName = std::move(path);
    FunCallBack(event, 0);
}

// ---- The tick -------------------------------------------------------------------

void CTftpServer::Tick()
{
    // The lock is exclusive because the walk below erases entries. CheckTimeoutRemotePoint relies
    // on this lock already being held.
    boost::unique_lock<boost::shared_mutex> lock(m_TransferLock);
    CheckTimeoutRemotePoint();
}

// A finished upload lingers kLingerTicks ticks and then ends. Any other transfer resends each used
// buffer older than kResendMs, and ends when a buffer has already gone out kMaxSends times or when
// no buffer is used. Ends are collected during the walk and carried out after it, outside each
// transfer's lock_guard, so no map entry is erased while the loop still walks the map.
bool CTftpServer::CheckTimeoutRemotePoint()
{
    const uint32_t now = GetMonotonicMs();
    std::vector<TransferMap::iterator> ending;
    for (auto it = m_Transfers.begin(); it != m_Transfers.end(); ++it)
    {
        remote_pack& transfer = *it->second;
        std::lock_guard<std::recursive_mutex> lock(transfer.m_Mutex);
        if (transfer.m_bFinished)
        {
            if (++transfer.m_nLingerTicks >= kLingerTicks)
                ending.push_back(it);
            continue;
        }
        bool drop = false;
        for (auto& block : transfer.m_Blocks)
        {
            // A free buffer waits for nothing.
            if (block->m_nBlock == -1)
                continue;
            // When the clock reads earlier than the stamp, the stamp is reset to now. The block
            // then waits a full kResendMs from this tick.
            if (block->m_nSendTime > now)
                block->m_nSendTime = now;  // the clock wrapped
            else if (now - block->m_nSendTime >= kResendMs)
            {
                // m_nSendCount includes the first send. With kMaxSends sends already made and no
                // answer, the transfer is dropped rather than sent again.
                if (block->m_nSendCount >= kMaxSends)
                {
                    drop = true;  // the client has stopped answering
                    break;
                }
                transfer.SendBuffer(block);
            }
        }
        // AllFree is also true for a transfer with no buffers at all, which is why
        // GetNewRemotePoint holds the new transfer's mutex until its first packet is queued.
        if (drop || transfer.AllFree())
            ending.push_back(it);
        else
        {
            // The bytes of the tick just past become the rate that GetUserSendRecvSize reports,
            // and counting starts again.
            transfer.m_nLastTickBytes = transfer.m_nTickBytes;
            transfer.m_nTickBytes = 0;
        }
    }
    for (auto it : ending)
        DeleteUdppoint_(it);
    return true;
}

// ---- Datagrams of a transfer ------------------------------------------------------

int CTftpServer::DecodeConnectDataClient(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data,
                                         size_t length)
{
    // A datagram of one byte or none is ignored. A recognised opcode returns 1, even when the
    // packet is then dropped.
    if (!transfer || length <= 1)
        return 0;
    switch (LoadBE16(data + tftp::kOpcodeOffset))
    {
    case tftp::kOpACK:
        DecodeAcknow(transfer, data, length);
        return 1;
    case tftp::kOpDATA:
        DecodeData(transfer, data, length);
        return 1;
    case tftp::kOpERROR:
        // An ERROR shorter than 5 bytes is counted as handled but ends nothing.
        if (length >= 5)
            DeleteUdppoint(transfer);
        return 1;
    default:
        return 0;
    }
}

// Only downloads take ACKs. DelBlock frees the acknowledged buffer and every earlier one. Setting
// m_bWindow lets ReadFileData refill any free buffer instead of waiting for all of them. The
// transfer ends once every block has been read and every buffer is acknowledged.
void CTftpServer::DecodeAcknow(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length)
{
    if (transfer->m_nWrite || length < tftp::kHeadSize)
        return;
    const uint16_t number = LoadBE16(data + tftp::kBlockOffset);
    bool done = false;
    {
        std::lock_guard<std::recursive_mutex> lock(transfer->m_Mutex);
        if (transfer->m_bEnded)
            return;
        // A duplicate or late ACK frees nothing, so nothing new goes out.
        transfer->DelBlock(number);
        if (transfer->m_nNextBlock <= transfer->m_nBlockCount)
        {
            transfer->m_bWindow = 1;
            // On a read failure FailTransfer queues an ERROR. handle_send ends the transfer once
            // that ERROR has gone out.
            if (!transfer->ReadFileData())
            {
                FailTransfer(*transfer, tftp::kErrorNotFound, "File not found");
                return;
            }
            transfer->SendNextBuffer();
        }
        done = transfer->IsComplete() && transfer->AllFree();
    }
    // Ending takes the table lock, which comes before the transfer's.
    if (done)
        DeleteUdppoint(transfer);
}

// Only uploads take DATA. A block is accepted only when it carries the expected number. Its
// payload is written, it is ACKed with that number, and m_nNextBlock advances by the step.
void CTftpServer::DecodeData(const std::shared_ptr<remote_pack>& transfer, const uint8_t* data, size_t length)
{
    if (!transfer->m_nWrite || !transfer->m_pBootInfo || length < tftp::kHeadSize)
        return;
    const uint16_t number = LoadBE16(data + tftp::kBlockOffset);
    const uint32_t payload = uint32_t(length - tftp::kHeadSize);
    std::lock_guard<std::recursive_mutex> lock(transfer->m_Mutex);
    if (transfer->m_bEnded)
        return;
    const uint32_t count = transfer->m_nBlockCount;
    if (transfer->IsComplete())
    {
        // A client that sent a whole number of blocks closes with an empty
        // block count + 1, and one that missed the last ACK of a finished
        // upload sends the last block again: both are answered once, and
        // nothing is written.
        const bool closing = number == Low16(count + 1) && payload == 0;
        // The last accepted block carried m_nBlockCount + 1 - m_nLastStep. For example, with a
        // count of 10 and a final step of 1 it was block 10; after a skip of 3 from block 8 it was
        // block 8, since 11 - 3 = 8.
        const bool repeat = transfer->m_bFinished && number == Low16(count + 1 - transfer->m_nLastStep);
        if (closing || repeat)
        {
            // This buffer is kept out of m_Blocks. It is sent once, never resent by the tick, and
            // never holds off AllFree.
            auto once = std::make_shared<_blockbuffer>();
            once->m_Packet.resize(tftp::kHeadSize);
            StoreBE16(once->m_Packet.data() + tftp::kOpcodeOffset, tftp::kOpACK);
            StoreBE16(once->m_Packet.data() + tftp::kBlockOffset, number);
            transfer->SendBuffer(once);
        }
        return;
    }
    if (number != Low16(transfer->m_nNextBlock))
        return;  // the ACK of the previous block stays out; the tick resends it

    // Without a skip, every block before the last must carry exactly m_nBlkSize bytes and the
    // last, numbered m_nBlockCount, at most that many. With 512 bytes and a count of 3, blocks 1
    // and 2 need 512 bytes and block 3 takes 0 to 512.
    uint32_t step = 1;
    // A negative result means no skip. A skip writes nothing and only advances the counter.
    const int64_t skip = ParseSkipCount(data, length);
    if (skip >= 0)
    {
        // A skip must move on by at least one block and may not go past the
        // end of the image.
        if (skip < 1 || uint64_t(transfer->m_nNextBlock) + uint64_t(skip) > uint64_t(count) + 1)
            return;
        // For example, with the next block at 8 and a count of 10, a skip of 3 reaches 11 and
        // completes the upload; a skip of 4 would reach 12 and is refused above.
        step = uint32_t(skip);
    }
    else if (transfer->m_nNextBlock == count ? payload > transfer->m_nBlkSize : payload != transfer->m_nBlkSize)
        return;

    // The ACK of the previously accepted block is answered by this DATA, so its buffer is freed.
    // When no such buffer exists, DelBlock returns false and nothing changes.
    transfer->DelBlock(Low16(transfer->m_nNextBlock - transfer->m_nLastStep));
    if (skip < 0)
    {
        uint32_t moved = 0, counted = 0;
        transfer->m_pBootInfo->ReadWriteData(transfer->m_nNextBlock, transfer->m_nBlkSize,
                                             const_cast<uint8_t*>(data) + tftp::kHeadSize, 0, &moved, &counted,
                                             payload);
        // A result of zero in moved is taken to mean the image refused the block.
        if (moved == 0)
        {
            // Acknowledging a block the image refused would report a broken
            // image as complete.
            ORVANE_LOG(L"ERROR!!! Tftp write error, file:" << transfer->m_pBootInfo->GetFilePath() << L" , block:"
                                                           << transfer->m_nNextBlock);
            FailTransfer(*transfer, tftp::kErrorDiskFull, "Disk full or allocation exceeded");
            return;
        }
        transfer->m_nTotalBytes += counted;
        transfer->m_nTickBytes += counted;
    }
    // This ACK stays a used buffer until the next DATA frees it. Meanwhile the tick resends it,
    // which keeps asking for the next block.
    auto ack = transfer->GetNewBlock(number);
    ack->m_Packet.resize(tftp::kHeadSize);
    StoreBE16(ack->m_Packet.data() + tftp::kOpcodeOffset, tftp::kOpACK);
    StoreBE16(ack->m_Packet.data() + tftp::kBlockOffset, number);
    transfer->SendBuffer(ack);
    transfer->m_nNextBlock += step;
    transfer->m_nLastStep = step;
}

// Runs after each successful send. An ERROR that went out ends the transfer, which is how
// FailTransfer's packet leads to the end. An upload finishes once the ACK of its last block has
// gone out.
void CTftpServer::handle_send(const std::shared_ptr<remote_pack>& transfer, const std::shared_ptr<_blockbuffer>& block,
                              size_t bytes, remote_pack::SentPacket_ packet)
{
    if (packet.m_nOpcode == tftp::kOpERROR)
    {
        DeleteUdppoint(transfer);
        return;
    }
    if (packet.m_nOpcode != tftp::kOpACK || !transfer->m_nWrite)
        return;
    std::lock_guard<std::recursive_mutex> lock(transfer->m_Mutex);
    if (transfer->m_bEnded || transfer->m_bFinished || !transfer->IsComplete())
        return;
    // The last block's number is derived as in DecodeData. With a count of 10 and a step of 1, it
    // is the ACK of block 10.
    if (packet.m_nNumber == Low16(transfer->m_nBlockCount + 1 - transfer->m_nLastStep))
        FinishUpload(*transfer);
}

// ---- Ends -----------------------------------------------------------------------

void CTftpServer::FailTransfer(remote_pack& transfer, uint16_t code, const char* message)
{
    // The caller holds the transfer's mutex. All buffers are dropped, so nothing else is resent.
    // Because no free buffer remains, QueuePacket makes a new one for the ERROR; the free count
    // stays 0 against a list of 1, and SendNextBuffer sends it since its send time is 0.
    const std::string packet = MakeErrorPacket(code, message);
    transfer.m_Blocks.clear();
    transfer.m_nFreeBlocks = 0;
    transfer.QueuePacket(0, reinterpret_cast<const uint8_t*>(packet.data()), packet.size());
    transfer.SendNextBuffer();
}

// Every buffer is marked free and m_nFreeBlocks is matched to the list, so AllFree holds. The
// image is kept with Close(0) and announced as complete. DeleteUdppoint_ later sees m_bFinished
// and announces nothing again.
void CTftpServer::FinishUpload(remote_pack& transfer)
{
    transfer.m_bFinished = true;
    for (auto& b : transfer.m_Blocks)
        b->m_nBlock = -1;
    transfer.m_nFreeBlocks = uint16_t(transfer.m_Blocks.size());
    std::wstring path = transfer.m_pBootInfo->GetFilePath();
    transfer.m_pBootInfo->Close(0);
    PostEndEvent(1, 1, HostAddress(transfer.m_Remote), std::move(path));
}
