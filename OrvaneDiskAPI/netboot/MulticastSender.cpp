/*
 * Runs one multicast push of a disk image to many computers and answers their resend requests.
 * MulticastDisk sends the announce and sets up the push state. OnSecondTime, called once a second,
 * moves the push through its stages and asks the registry how far the computers are. OnSendMsgEnd
 * refills the send queue with image blocks through SendContent whenever it drains. handle_message
 * serves resends from the stored index list and by reading blocks again, and passes every other
 * client message to the registry. All push state is shared under m_mutex and is reset by Init.
 */
#include "OrvaneDiskAPI/netboot/MulticastSender.h"

#include <algorithm>


#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataUser.h"

using boost::asio::ip::udp;

namespace
{
// Step used to release the disk's mapped memory after each GiB of blocks sent.
constexpr uint64_t kGiB = 1ull << 30;

// Reads a range into the message's own blocks: the readers fill a plain
// list, and the blocks are the same objects.
template <class Read>
bool FillBlocks(CAdminMsg& msg, Read read)
{
    CSectorList blocks(msg.m_listSector.begin(), msg.m_listSector.end());
    return read(blocks);
}
}  // namespace

// Both socket buffers ask for kBufferSize; OnStarted reads back what was granted. The clock
// defaults to GetWallClock.
CMulticastSender::CMulticastSender(CiSCSIConnectManager& registry, boost::asio::io_context& ioContext,
                                   std::shared_ptr<CSector4KPool> sectorPool)
    : CMulticastSock(ioContext, std::move(sectorPool), kBufferSize, kBufferSize),
      m_Now(&GetWallClock),
      m_Registry(registry)
{
}

CMulticastSender::~CMulticastSender() = default;

// ---- state ------------------------------------------------------------------

void CMulticastSender::SetPushDiskID(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_mutex);
    m_nPushDiskID = id;
}

uint32_t CMulticastSender::GetPushDiskID()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_nPushDiskID;
}

uint8_t CMulticastSender::GetStage()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_byStage;
}

bool CMulticastSender::HasIndex_() const
{
    // The flag alone is not enough: the disk must still be set and must have its file index
    // loaded.
    return m_bHasIndex && m_pDisk && m_pDisk->GetFileIndex();
}

// Releases the disk's memory before dropping it, and resets the stage to none, so callers that
// want kStageEnded must set it after calling this.
void CMulticastSender::Init()
{
    m_pAnnounce.reset();
    m_pEnd.reset();
    m_nPushDiskID = 0;
    m_tStart = 0;
    m_tContentEnd = 0;
    if (m_pDisk)
        m_pDisk->ReleaseMemory();
    m_pDisk.reset();
    m_IndexList.clear();
    m_byStage = kStageNone;
    m_nSent = 0;
    m_nTotal = 0;
    m_nMatched = 0;
    m_nOthers = 0;
    m_ResendMap.clear();
    m_nResendBits = 0;
    m_nImageSize = 0;
    m_bHasIndex = false;
    m_nReadFailures = 0;
}

// ---- operations -------------------------------------------------------------

bool CMulticastSender::MulticastDisk(const std::shared_ptr<CVirtualDisk>& disk, uint32_t param,
                                     const std::string& formatText)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_socket.is_open() || !disk)
        return false;
    // The packet size at this moment becomes the push's block size and stays fixed for the push.
    const uint32_t blockSize = m_nPacketSize;
    const uint64_t imageSize = disk->GetImageSize();
    const bool hasIndex = disk->HasFileIndex();

    // The announce carries image size, capacity, last write time, whether an index exists, the
    // block size, the file name and the format text as one exported record.
    CListDataCommon item;
    item.SetItemDataValU(CListDataCommon::kNumber1, imageSize);
    item.SetItemDataValU(CListDataCommon::kNumber1 + 1, disk->GetCapacity());
    item.SetItemDataVal(CListDataCommon::kNumber1 + 2, disk->GetLastWriteTime());
    item.SetItemDataVal(CListDataCommon::kNumber1 + 3, hasIndex ? 1 : 0);
    item.SetItemDataValU(CListDataCommon::kNumber1 + 4, blockSize);
    item.SetItemData(CListDataCommon::kString1, disk->GetDiskFileName());
    item.SetItemData(CListDataCommon::kString1 + 1, utf82ws(formatText));
    CMarkup xml;
    if (!item.Export(xml, TREELIST_XML_ATTRIBUTES, -1, TreeListXmlExtra(), nullptr, 0, false))
        return false;
    const std::string text = ws2utf8(xml.GetDoc());
    MsgPtr announce = m_pMsgPool->MakeNewObject();
    // The whole record must fit in one message; a longer text fails the push before anything is
    // sent.
    if (!announce || text.size() > msg_head::kMaxSendLength)
        return false;
    announce->SetHead(kCmdAnnounce, disk->m_nID, param, 0, 0);
    // The announce is sent before any state is replaced, so a failure here leaves a running push
    // untouched.
    if (!announce->SetData(m_pSectorPool, text.data(), static_cast<uint32_t>(text.size()), true) ||
        !SendMsg_(nullptr, announce))
        return false;

    // A running push is replaced: its disk lets its mapped memory go.
    if (m_pDisk && m_pDisk != disk)
        m_pDisk->ReleaseMemory();
    m_pAnnounce = std::move(announce);
    m_pEnd.reset();
    m_tStart = m_Now();
    m_tContentEnd = 0;
    m_nPushDiskID = disk->m_nID;
    m_pDisk = disk;
    m_IndexList.clear();
    m_nBlockSize = blockSize;
    m_nImageSize = imageSize;
    m_bHasIndex = hasIndex;
    m_nSent = 0;
    // Block count, rounded up: an image of 10000 bytes with 4096-byte blocks gives (10000 + 4095)
    // / 4096 = 3 blocks.
    m_nTotal = static_cast<uint32_t>((imageSize + blockSize - 1) / blockSize);
    m_nResendBits = m_nTotal;
    // One bit per block, rounded up to whole bytes: 3 blocks need 1 byte, 9 blocks need 2.
    m_ResendMap.assign((m_nTotal + 7) / 8, 0);
    m_nReadFailures = 0;
    m_byStage = kStageAnnounced;
    ORVANE_LOG(L"Multicast push start, disk ID:" << m_nPushDiskID << L", image:" << disk->GetDiskPath()
                                                 << L", blocks:" << m_nTotal);
    return true;
}

bool CMulticastSender::CancelMulticastDisk(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_socket.is_open() || !m_pDisk || m_pDisk->m_nID != id)
        return false;
    // The cancel is sent before Init, while the socket is still set up for the push.
    SendGroup_(kCmdCancel, id, 0);
    Init();
    return true;
}

bool CMulticastSender::Stop()
{
    boost::mutex::scoped_lock lock(m_mutex);
    if (!m_socket.is_open())
        return false;
    Init();
    // Cleared before closing, because IsOpen reads it without the lock.
    m_bOpen = false;
    return Close();
}

void CMulticastSender::GetStatus(_multicaststatus* status)
{
    if (!status)
        return;
    boost::mutex::scoped_lock lock(m_mutex);
    status->m_wStage = m_byStage;
    status->m_dwOnlineUser = m_nMatched;
    // The total counts both the matched computers and the others that the registry reported.
    status->m_dwTotalUser = m_nMatched + m_nOthers;
    status->m_dwSpeed = m_nLastSendBytes;
    status->m_tOnlineTime = m_tStart;
    if (!m_tStart || !m_pDisk)
        return;
    // The index file is counted from the index stage on, whether or not its messages have already
    // gone out.
    if (m_bHasIndex && m_byStage >= kStageIndex)
    {
        status->m_nPushSize += CFileIndex::kFileSize;
        status->m_nTotalSize += CFileIndex::kFileSize;
    }
    if (m_byStage == kStageBlocks || m_byStage == kStageWaiting)
    {
        // The last block may be short, so once every block is out the figure becomes the exact
        // image size. For example, with 3 blocks of 4096 and an image of 10000 bytes, 2 sent gives
        // 8192 and 3 sent gives 10000 rather than 12288.
        status->m_nPushSize += m_nSent < m_nTotal ? uint64_t(m_nSent) * m_nBlockSize : m_nImageSize;
        status->m_nTotalSize += m_nImageSize;
    }
}

bool CMulticastSender::SendCommandToUser(const std::shared_ptr<CiSCSISession>& session, uint32_t type,
                                         uint64_t param)
{
    if (!session)
        return false;
    boost::mutex::scoped_lock lock(m_mutex);
    uint32_t ip;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // Only computers flagged as online on the multicast channel are addressed.
        if (!(session->m_byOnlineFlags & CiSCSISession::kOnlineMulticast))
            return false;
        // The IP is copied under the session lock, and the session lock is released before
        // anything is sent.
        ip = session->m_dwClientIP;
    }
    const udp::endpoint endpoint(boost::asio::ip::address_v4(ip), kPort);
    switch (type)
    {
    // Types 1 and 2 are passed through as message 94's first parameter; 10 and 11 map to their own
    // messages.
    case 1:
    case 2:
        return SendCommand_(&endpoint, kCmdClientCommand, type, param, 0, 0, nullptr, 0, 0);
    case 10:
        return OnChangeIP(endpoint, session, param);
    case 11:
        return SendCommand_(&endpoint, kCmdUserSettings, 0, param, 0, 0, nullptr, 0, 0);
    default:
        return false;
    }
}

bool CMulticastSender::OnChangeIP(const udp::endpoint& endpoint, const std::shared_ptr<CiSCSISession>& session,
                                  uint64_t param)
{
    if (!session)
        return false;
    // The boot settings the client program gets, as its reply 81 carries them.
    TreeListItemPtr record;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        // The record is built while the session is locked, so its fields are read consistently.
        record = MakeClientBootRecord(*session, false);
    }
    CMarkup xml;
    if (!record->GetData(xml, -1, false))
        return false;
    return SendCommand_(&endpoint, kCmdChangeIP, xml, param, 1, 0, 0);
}

// ---- content ----------------------------------------------------------------

bool CMulticastSender::SendGroup_(uint16_t command, uint64_t p1, uint64_t p2)
{
    return SendCommand_(nullptr, command, p1, p2, 0, 0, nullptr, 0, 0);
}

CMulticastSender::MsgPtr CMulticastSender::MakeContentMsg_(uint32_t block, bool* readFailed)
{
    // Checked here too, so a block number from a client can never address past the image.
    if (!m_pDisk || block >= m_nTotal)
        return nullptr;
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    if (!msg)
        return nullptr;
    const uint64_t offset = uint64_t(block) * m_nBlockSize;
    uint32_t length = m_nBlockSize;
    // Only the last block can be shorter. With an image of 10000 bytes and blocks of 4096, block 2
    // carries 10000 % 4096 = 1808 bytes.
    if (block + 1 == m_nTotal && m_nImageSize % m_nBlockSize)
        length = static_cast<uint32_t>(m_nImageSize % m_nBlockSize);
    msg->SetHead(kCmdContent, m_nPushDiskID, block, 0, 0);
    // The buffer is created with the block's image offset before the read fills it.
    if (!msg->CreateDataBuffer(m_pSectorPool, length, 0, offset))
        return nullptr;
    CVirtualDisk& disk = *m_pDisk;
    if (!FillBlocks(*msg, [&](CSectorList& blocks) { return disk.ReadImageList(offset, length, blocks, 0); }))
    {
        // A failed read is reported apart from pool exhaustion, so SendContent can count read
        // failures toward cancelling.
        if (readFailed)
            *readFailed = true;
        return nullptr;
    }
    return msg;
}

CMulticastSender::MsgPtr CMulticastSender::MakeContentMsg(uint32_t block)
{
    return MakeContentMsg_(block, nullptr);
}

bool CMulticastSender::SendContentMsg(uint32_t block)
{
    // Resends come through here and also require the disk to be open.
    if (!m_pDisk || !m_pDisk->IsOpen() || block >= m_nTotal)
        return false;
    MsgPtr msg = MakeContentMsg(block);
    return msg && SendMsg_(nullptr, msg);
}

void CMulticastSender::SendContent()
{
    if (m_bInSendContent || !m_pDisk || m_nSent >= m_nTotal)
        return;
    // Set for the whole body, so a nested call made while SendMsg_ drains the queue returns at
    // once instead of building from the same m_nSent.
    m_bInSendContent = true;
    // Blocks per GiB, at least 1. With 8192-byte blocks this is 131072, so memory is released
    // after every 131072 blocks sent.
    const uint32_t perGiB = std::max<uint32_t>(static_cast<uint32_t>(kGiB / m_nBlockSize), 1);
    const uint32_t first = m_nSent;
    std::vector<MsgPtr> batch;
    bool readFailed = false;
    // A batch holds at most m_nMaxSending messages, the in-flight limit set in OnStarted.
    while (m_nSent < m_nTotal && batch.size() < m_nMaxSending)
    {
        MsgPtr msg = MakeContentMsg_(m_nSent, &readFailed);
        if (!msg)
            break;
        // The start message goes out right before block 0. If it alone fills the batch, block 0 is
        // left for the next call, because m_nSent is not advanced.
        if (m_nSent == 0)
        {
            MsgPtr start = m_pMsgPool->MakeNewObject();
            if (!start)
                break;
            start->SetHead(kCmdContentStart, m_nPushDiskID, m_nTotal, 0, 0);
            batch.push_back(std::move(start));
            if (batch.size() >= m_nMaxSending)
                break;
        }
        batch.push_back(std::move(msg));
        ++m_nSent;
        // Any block that reads well resets the count, so only consecutive failing calls reach
        // kMaxReadFailures.
        m_nReadFailures = 0;
        if (m_nSent % perGiB == 0)
            m_pDisk->ReleaseMemory();
    }
    // Below the limit, the blocks read before the failure are still sent and the failing block is
    // tried again on the next call. At the limit, the batch is dropped and the push is cancelled.
    if (readFailed && ++m_nReadFailures >= kMaxReadFailures)
    {
        ORVANE_LOG(L"ERROR!!! Multicast push cancelled, block " << m_nSent << L" of disk ID:" << m_nPushDiskID
                                                               << L" cannot be read");
        batch.clear();
        SendGroup_(kCmdCancel, m_nPushDiskID, 0);
        Init();
    }
    else if (!batch.empty() && !SendMsg_(nullptr, batch))
    {
        // Nothing of it went out: the blocks are made again with the next batch.
        m_nSent = first;
    }
    m_bInSendContent = false;
}

// ---- index list ---------------------------------------------------------------

void CMulticastSender::BuildIndexList_()
{
    CFileIndex* index = m_pDisk ? m_pDisk->GetFileIndex() : nullptr;
    if (!index)
        return;
    // Pieces needed for the index file, rounded up. The list is the head at 0, the pieces at
    // 1..pieces and the end at pieces + 1 = last, so it holds pieces + 2 messages.
    const uint32_t pieces = static_cast<uint32_t>((CFileIndex::kFileSize + m_nBlockSize - 1) / m_nBlockSize);
    const uint32_t last = pieces + 1;
    std::vector<MsgPtr> list;
    list.reserve(pieces + 2);
    auto make = [&](uint16_t command, uint64_t p2) {
        MsgPtr msg = m_pMsgPool->MakeNewObject();
        if (msg)
            msg->SetHead(command, m_nPushDiskID, p2, 0, 0);
        return msg;
    };
    MsgPtr head = make(kCmdIndexHead, 0);
    if (!head)
        return;
    list.push_back(head);
    for (uint32_t piece = 0; piece < pieces; ++piece)
    {
        const uint64_t offset = uint64_t(piece) * m_nBlockSize;
        // Only the last piece can be shorter than a block.
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(m_nBlockSize, CFileIndex::kFileSize - offset));
        MsgPtr msg = make(kCmdIndexPiece, piece);
        if (!msg || !msg->CreateDataBuffer(m_pSectorPool, length, 0, offset) ||
            !FillBlocks(*msg, [&](CSectorList& blocks) { return index->ReadImageList(offset, length, blocks); }))
        {
            ORVANE_LOG(L"ERROR!!! Multicast index piece " << piece << L" of disk ID:" << m_nPushDiskID
                                                          << L" cannot be read");
            // Any failure returns before m_IndexList is assigned, so the list stays empty.
            return;
        }
        list.push_back(std::move(msg));
    }
    MsgPtr end = make(kCmdIndexEnd, last);
    if (!end)
        return;
    // The head is stamped with the end's position only once every piece and the end message exist.
    head->SetHead(kCmdIndexHead, m_nPushDiskID, last, 0, 0);
    list.push_back(std::move(end));
    m_IndexList = std::move(list);
}

// ---- hooks --------------------------------------------------------------------

void CMulticastSender::OnStarted()
{
    // The kernel grants at most its own ceiling (and reports twice what it
    // grants): the in-flight limit follows what the socket really has.
    boost::system::error_code error;
    boost::asio::socket_base::send_buffer_size granted;
    m_socket.get_option(granted, error);
    if (!error && granted.value() > 0)
    {
        // The granted value is halved and capped at what was asked for.
        const uint32_t usable = std::min<uint32_t>(static_cast<uint32_t>(granted.value()) / 2, kBufferSize);
        if (usable != m_nSendBufferSize)
        {
            m_nSendBufferSize = usable;
            // The in-flight limit assumes 64 bytes per datagram on top of the packet size. For
            // example, 4194304 usable bytes with 1400-byte packets give 4194304 / 1464 = 2864
            // messages, capped at 0xFFFF to fit 16 bits.
            m_nMaxSending = static_cast<uint16_t>(std::min<uint32_t>(usable / (m_nPacketSize + 64u), 0xFFFF));
            ORVANE_LOG(L"Multicast send buffer granted:" << usable << L", datagrams in flight:" << m_nMaxSending);
        }
    }
    // Set before the started message, so IsOpen is already true when the group is told.
    m_bOpen = true;
    SendGroup_(kCmdStarted, 0, 0);
}

std::vector<uint32_t> CMulticastSender::ListOf_(const CAdminMsg& msg)
{
    const std::string data = msg.GetActualText_Utf8();
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 4 <= data.size(); at += 4)
    {
        const auto* p = reinterpret_cast<const uint8_t*>(data.data() + at);
        // Each number is 4 little-endian bytes: 05 00 00 00 reads as 5. A zero value ends the
        // list, and trailing bytes shorter than 4 are ignored.
        const uint32_t value = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        if (value == 0)
            break;
        out.push_back(value);
    }
    return out;
}

bool CMulticastSender::handle_message(const udp::endpoint& from, const MsgPtr& msg)
{
    const uint16_t command = msg->GetCommand();
    switch (command)
    {
    case kCmdResendIndex:
    case kCmdResendBlock:
    case kCmdResendIndexList:
    case kCmdResendBlockList:
        break;
    default:
        // A nonzero result from the registry counts as handled.
        return m_Registry.handle_multicast_message(this, from, msg) != 0;
    }
    // Resend requests for any disk other than the one being pushed are ignored.
    if (!m_pDisk || msg->GetParam1() != m_nPushDiskID)
        return false;
    switch (command)
    {
    case kCmdResendIndex:
    {
        // Written so that the largest n cannot wrap to message 0.
        const uint64_t n = msg->GetParam2();
        // n counts the pieces from 0, skipping the head. n equal to the piece count asks for the
        // end message.
        if (!m_IndexList.empty() && n < m_IndexList.size() - 1 && CanResend_())
            return SendMsg_(nullptr, m_IndexList[n + 1]);
        return false;
    }
    case kCmdResendBlock:
        return CanResend_() && msg->GetParam2() < m_nTotal &&
               SendContentMsg(static_cast<uint32_t>(msg->GetParam2()));
    case kCmdResendIndexList:
        for (uint32_t n : ListOf_(*msg))
        {
            // These numbers index the list directly, so 0 would be the head. Because 0 ends a
            // list, the head cannot be asked for this way. The loop stops once the in-flight limit
            // is reached.
            if (!CanResend_() || n >= m_IndexList.size() || !SendMsg_(nullptr, m_IndexList[n]))
                break;
        }
        return true;
    default:
        for (uint32_t value : ListOf_(*msg))
        {
            // Block numbers in a 134 list start at 1, because 0 ends the list: the value 1 means
            // block 0.
            const uint32_t block = value - 1;
            if (!CanResend_() || block >= m_nTotal)
                break;
            // Block 10 maps to byte 1, mask 0x04. A set bit skips the block; the bits are cleared
            // only each second in the waiting stage, or when a push starts or ends.
            uint8_t& bits = m_ResendMap[block / 8];
            const uint8_t bit = uint8_t(1u << (block % 8));
            if (bits & bit)
                continue;
            if (!SendContentMsg(block))
                break;
            bits |= bit;
        }
        return true;
    }
}

bool CMulticastSender::OnSecondTime()
{
    // A keep-alive goes to the group every second, with or without a push.
    SendGroup_(kCmdKeepAlive, 0, 0);
    if (!m_tStart || !m_pDisk)
    {
        // Also asks the computers that have not joined to start their receivers.
        m_Registry.CheckMulticastStatus(m_nPushDiskID, 6, m_nMatched, m_nOthers);
        return true;
    }
    const int64_t now = m_Now();
    if (m_byStage == kStageAnnounced)
    {
        const bool ready = m_Registry.CheckMulticastStatus(m_nPushDiskID, 3, m_nMatched, m_nOthers) != 0;
        // The announce is repeated each second until the registry reports ready or
        // kAnnounceLimitSec has passed.
        if (!ready && now - m_tStart <= kAnnounceLimitSec)
        {
            SendMsg_(nullptr, m_pAnnounce);
            return true;
        }
        // After the time limit the push goes on whenever at least one computer matched; with none,
        // it ends.
        if (m_nMatched == 0)
        {
            ORVANE_LOG(L"Multicast push of disk ID:" << m_nPushDiskID << L" ended: no computer got ready");
            Init();
            // Set after Init, which resets the stage to none.
            m_byStage = kStageEnded;
            return true;
        }
        // No return here: the new stage is handled in this same tick.
        m_byStage = HasIndex_() ? kStageIndex : kStageBlocks;
    }
    if (m_byStage == kStageIndex)
    {
        // The index list is built and queued only once. If building fails, the push continues with
        // the blocks anyway.
        if (HasIndex_() && m_IndexList.empty())
        {
            BuildIndexList_();
            if (!m_IndexList.empty())
                SendMsg_(nullptr, m_IndexList);
        }
        m_byStage = kStageBlocks;
        // The blocks follow once the list has drained (OnSendMsgEnd).
        return true;
    }
    if (m_byStage == kStageBlocks)
    {
        // With no index queued, no drained queue would start the blocks, so the first batch is
        // started from here.
        if (!HasIndex_() && m_nSent == 0 && m_IndexList.empty())
            SendContent();
        // Once every block is out, the end message is made and kept so it can be sent again each
        // second.
        if (m_pDisk && m_nSent >= m_nTotal)
        {
            m_tContentEnd = now;
            m_byStage = kStageWaiting;
            m_pEnd = m_pMsgPool->MakeNewObject();
            if (m_pEnd)
            {
                m_pEnd->SetHead(kCmdContentEnd, m_nPushDiskID, m_nTotal, 0, 0);
                SendMsg_(nullptr, m_pEnd);
            }
            ORVANE_LOG(L"Multicast push of disk ID:" << m_nPushDiskID << L" sent all " << m_nTotal << L" blocks");
        }
        return true;
    }
    if (m_byStage == kStageWaiting)
    {
        const bool done = m_Registry.CheckMulticastStatus(m_nPushDiskID, 5, m_nMatched, m_nOthers) != 0;
        // The push ends when the registry reports the computers done, or kFinishLimitSec after the
        // last block went out.
        if (done || now - m_tContentEnd > kFinishLimitSec)
        {
            ORVANE_LOG(L"Multicast push of disk ID:" << m_nPushDiskID << L" ended, computers done:" << m_nMatched
                                                     << L", others:" << m_nOthers);
            Init();
            m_byStage = kStageEnded;
            return true;
        }
        if (m_pEnd)
            SendMsg_(nullptr, m_pEnd);
        // Clearing the bits lets each block be resent once more in the next second.
        std::fill(m_ResendMap.begin(), m_ResendMap.end(), 0);
    }
    return true;
}

void CMulticastSender::OnSendMsgEnd()
{
    // Blocks are refilled only in the block stage of a running push; after kStageWaiting the queue
    // draining sends nothing more.
    if (m_byStage == kStageBlocks && m_tStart && m_pDisk)
        SendContent();
}
