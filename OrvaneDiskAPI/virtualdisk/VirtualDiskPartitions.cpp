#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"

namespace
{
constexpr uint64_t kBlock = CSector4K::kBlockSize;
constexpr uint32_t kSha1Bytes = 20;
// One block's buffer holds the SHA-1 values of a piece: far more than the
// eleven blocks a piece can touch.
static_assert(CSector4K::kBlockSize / kSha1Bytes >= CVirtualDiskPartitions::kPieceBytes / kBlock + 1);

bool IsZeroEntry(const uint32_t (&sha1)[5])
{
    return std::all_of(sha1, sha1 + 5, [](uint32_t w) { return w == 0; });
}
}  // namespace

CVirtualDiskPartitions::CVirtualDiskPartitions(CiSCSIServer& server) : CDiskBasePartitions(server.GetSectorPool()) {}

bool CVirtualDiskPartitions::Open(const std::shared_ptr<CVirtualDisk>& disk)
{
    return disk && CDiskBasePartitions::Open(std::shared_ptr<CDiskBase>(disk));
}

bool CVirtualDiskPartitions::ExportFile()
{
    if (!CDiskPartitions::ExportFile())
        return false;
    if (m_pDisk)
        m_pDisk->WriteEnd(false, nullptr);
    return true;
}

bool CVirtualDiskPartitions::ReadValidDataList(CSectorList& list, uint32_t (*sha1)[5], uint32_t sha1Bytes,
                                               uint64_t& offset, uint32_t& length, uint32_t& consumed)
{
    list.clear();
    consumed = 0;
    const uint64_t size = m_nDiskSize;
    if (m_nCurrentOffset == m_nNextOffset && m_nCurrentOffset < size)
    {
        // Runs without data are stepped over; a failed query leaves the
        // run empty, which ends below as an error.
        while (m_nCurrentOffset < size)
        {
            uint64_t next = 0;
            bool hasData = false;
            if (!FindNextDataOffset(m_nCurrentOffset, next, hasData) || next <= m_nCurrentOffset)
                break;
            if (hasData)
            {
                m_nNextOffset = next;
                break;
            }
            m_nCurrentOffset = m_nNextOffset = next;
        }
    }
    // Data runs that follow on (the first sector and the gap behind it, a
    // cluster area and the sectors after it) join up to a piece, so that a
    // block they share is read and written once. A failing query is left
    // for the copy to meet when it gets there.
    uint64_t further = 0;
    bool more = false;
    while (m_nCurrentOffset < m_nNextOffset && m_nNextOffset < size && m_nNextOffset - m_nCurrentOffset < kPieceBytes &&
           FindNextDataOffset(m_nNextOffset, further, more) && more && further > m_nNextOffset)
        m_nNextOffset = further;
    if (m_nCurrentOffset < m_nNextOffset && m_nNextOffset <= size)
    {
        const uint64_t c = std::min<uint64_t>(m_nNextOffset - m_nCurrentOffset, kPieceBytes);
        const uint64_t start = m_nCurrentOffset / kBlock * kBlock;
        const uint64_t end = std::min(size, (m_nCurrentOffset + c + kBlock - 1) / kBlock * kBlock);
        offset = start;
        length = uint32_t(end - start);
        consumed = uint32_t(c);
        if (!IsOpen() || !m_pDisk->ReadList(offset, length, m_pConnectPool, list, nullptr, sha1, sha1Bytes))
        {
            list.clear();
            return false;
        }
        m_nCurrentOffset += c;
        return true;
    }
    if (m_nCurrentOffset == size)
        return true;
    ORVANE_LOG(L"ERROR!!! " << L"CVirtualDiskPartitions ReadValidDataList error, CurrentDiskOffset:"
                            << m_nCurrentOffset << L" , NextDiskOffset:" << m_nNextOffset << L" , Capacity:" << size);
    return false;
}

bool CVirtualDiskPartitions::Report(_writebackcommand& command, bool result)
{
    _writebackstatus& status = command.m_Status;
    status.Result = result ? 1 : 0;
    status.Final = 1;
    status.Abort = command.m_nAbort.load();
    command.Report();
    return result && command.m_nAbort.load() == 0;
}

bool CVirtualDiskPartitions::CompressToDisk(CVirtualDisk* target, _writebackcommand* command)
{
    if (!command)
        return false;
    _writebackcommand& job = *command;
    _writebackstatus& status = job.m_Status;
    status.Reset(job.m_Para);
    status.m_nSize = kStatusKind;

    std::shared_ptr<CSector4K> hashes = m_pConnectPool->GetNewSector();
    uint8_t* hashBuffer = hashes ? hashes->GetDataPtrForWrite() : nullptr;
    if (!hashBuffer || !target || !target->IsOpen() || !IsOpen() || !ModifyMbr(1) || !InitBitmap())
        return Report(job, false);
    auto* sha1 = reinterpret_cast<uint32_t(*)[5]>(hashBuffer);
    const uint32_t sha1Bytes = CSector4K::kBlockSize;

    const uint64_t total = GetValidDataSize();
    status.TotalSaveSize = total;
    target->AppendBlock(total, nullptr, nullptr);
    m_nCurrentOffset = m_nNextOffset = 0;
    uint64_t copied = 0;
    uint32_t lastPercent = 0;
    if (job.m_nAbort.load() != 0)
        return Report(job, true);

    const bool withIndex = target->HasFileIndex();
    CSectorList list;
    while (true)
    {
        uint64_t offset = 0;
        uint32_t length = 0;
        uint32_t consumed = 0;
        // Cleared each piece: a source that gives no values (host drives
        // and volumes) leaves the entries zero, to be computed below,
        // rather than those of the piece before.
        std::memset(hashBuffer, 0, sha1Bytes);
        if (!ReadValidDataList(list, sha1, sha1Bytes, offset, length, consumed))
            return Report(job, false);
        if (list.empty())
        {
            if (job.m_nAbort.load() != 0)
                return Report(job, true);
            target->WriteEnd(false, nullptr);
            return Report(job, true);
        }
        size_t i = 0;
        for (auto& block : list)
        {
            // The whole block travels: its bytes outside the sectors the
            // source marks are what the source reads there too, and what
            // its SHA-1 was taken over. A block the source holds nothing
            // of stays unwritten (it reads as zeros on the target too).
            if (!block->IsMapEmpty())
            {
                std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
                // A source without a value for it: the value of the bytes copied.
                if (IsZeroEntry(sha1[i]))
                    calcu_sha1(block->GetDataPtrForRead(), CSector4K::kBlockSize, sha1[i]);
            }
            ++i;
        }
        if (!target->WriteList(list, offset, length, false))
        {
            ORVANE_LOG(L"ERROR!!! " << L"CVirtualDiskPartitions CompressToDisk write error, StartDiskOffset:" << offset
                                    << L" , Size:" << length << L" , Capacity:" << m_nDiskSize);
            list.clear();
            return Report(job, false);
        }
        if (withIndex && !target->WriteDiskSHA1(offset, length, sha1, sha1Bytes))
        {
            ORVANE_LOG(L"ERROR!!! " << L"CVirtualDiskPartitions CompressToDisk write Sha1 index error, StartDiskOffset:"
                                    << offset << L" , Size:" << length << L" , Capacity:" << m_nDiskSize);
            list.clear();
            return Report(job, false);
        }
        list.clear();
        copied += consumed;
        const uint32_t percent = total == 0 ? 100 : uint32_t(std::min<uint64_t>(copied * 100 / total, 100));
        if (percent != lastPercent)
        {
            status.CurSaveSize = copied;
            status.Percent = percent;
            status.Result = 1;
            status.Final = 0;
            status.Abort = job.m_nAbort.load();
            job.Report();
        }
        if (job.m_nAbort.load() != 0)
            return Report(job, true);
        lastPercent = percent;
    }
}
