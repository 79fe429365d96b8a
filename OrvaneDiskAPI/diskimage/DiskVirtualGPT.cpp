/*
 * Lays out a disk with a synthesised head block 0, then the volume shifted up by one block, then a
 * tail block. Volume block k becomes disk block k + 1, and the tail follows the volume rounded up
 * to whole blocks. PartitionTable must succeed first. It uses the MBR view's InitDBR to load the
 * volume's boot block as disk block 1, builds head and tail in memory with fresh random GUIDs, and
 * numbers and fully marks all three kept blocks. Read, Write and ReadList then hand out a kept
 * block by pointer or go to the volume one block lower.
 */
#include "OrvaneDiskAPI/diskimage/DiskVirtualGPT.h"

#include <algorithm>
#include <cstring>

#include <boost/crc.hpp>

#include "OrvaneDiskAPI/diskimage/DiskVolume.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/RandomBytes.h"

using namespace disk_view;

namespace
{
constexpr uint32_t kHeaderSize = 92;
constexpr uint32_t kEntries = 128;
constexpr uint32_t kEntrySize = 128;
// Only the first of the 128 entries is used, yet the array CRC covers all 16384 bytes, zero
// entries included.
constexpr uint32_t kArrayBytes = kEntries * kEntrySize;
static_assert(kArrayBytes == 16384);
// LBA 128 is byte 65536, the start of disk block 1, where the volume begins.
constexpr uint64_t kFirstUsableLBA = 128;
constexpr uint32_t kArraySectors = kArrayBytes / kSector;

// Places in the head and tail blocks.
constexpr uint32_t kHeadHeader = 512;
constexpr uint32_t kHeadArray = 1024;
// 0xBE00 is sector 95 and 0xFE00 is sector 127 of the tail block. The backup header therefore
// lands on the disk's last LBA, with the array copy in the 32 LBAs before it.
constexpr uint32_t kTailArray = 0xBE00;
constexpr uint32_t kTailHeader = 0xFE00;
static_assert(kTailHeader + kSector == kBlock && kTailArray + kArrayBytes == kTailHeader);

// Header fields.
constexpr uint32_t kHdrSignature = 0;
constexpr uint32_t kHdrRevision = 8;
constexpr uint32_t kHdrSize = 12;
constexpr uint32_t kHdrCrc = 16;
constexpr uint32_t kHdrMyLBA = 24;
constexpr uint32_t kHdrOtherLBA = 32;
constexpr uint32_t kHdrFirstUsable = 40;
constexpr uint32_t kHdrLastUsable = 48;
constexpr uint32_t kHdrDiskGuid = 56;
constexpr uint32_t kHdrArrayLBA = 72;
constexpr uint32_t kHdrEntryCount = 80;
constexpr uint32_t kHdrEntrySize = 84;
constexpr uint32_t kHdrArrayCrc = 88;
static_assert(kHdrArrayCrc + 4 == kHeaderSize);

// Entry fields.
constexpr uint32_t kEntTypeGuid = 0;
constexpr uint32_t kEntUniqueGuid = 16;
constexpr uint32_t kEntFirstLBA = 32;
constexpr uint32_t kEntLastLBA = 40;
constexpr uint32_t kEntAttributes = 48;
constexpr uint32_t kEntName = 56;
constexpr uint32_t kEntNameBytes = 72;
static_assert(kEntName + kEntNameBytes == kEntrySize);

// EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, first three fields little-endian.
constexpr uint8_t kBasicDataType[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                        0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
constexpr char kPartitionName[] = "Basic data partition";

// Version 4 and the RFC 4122 variant, in on-disk order (time_hi is stored
// little-endian, so its version nibble is in byte 7).
bool RandomGuid(uint8_t (&guid)[16])
{
    // Set-up fails when no random bytes are available; no fixed GUID is used instead.
    if (!GetRandomBytes(guid, sizeof(guid)))
        return false;
    guid[7] = static_cast<uint8_t>((guid[7] & 0x0F) | 0x40);
    guid[8] = static_cast<uint8_t>((guid[8] & 0x3F) | 0x80);
    return true;
}

void MarkAll(CSector4K& block, uint32_t number)
{
    block.m_BlockNum = number;
    std::memset(block.m_SectorMap, 0xFF, sizeof(block.m_SectorMap));
}
}  // namespace

uint32_t CDiskVirtualGPT::Crc32(const uint8_t* data, size_t length)
{
    boost::crc_32_type crc;
    crc.process_bytes(data, length);
    return crc.checksum();
}

uint64_t CDiskVirtualGPT::GetCapacity()
{
    // Example: a 100 MiB volume is 1600 blocks, giving 1602 (head, 1600 volume blocks, tail). A
    // volume of 1600.5 blocks rounds up to 1601, giving 1603.
    const uint64_t rounded = (m_pVolume->GetSize() + kBlock - 1) / kBlock * kBlock;
    return rounded + 2 * uint64_t(kBlock);
}

uint32_t CDiskVirtualGPT::TailBlockNumber()
{
    return static_cast<uint32_t>(GetCapacity() / kBlock - 1);
}

uint64_t CDiskVirtualGPT::PartitionLastLBA()
{
    // The partition starts at byte kBlock. For 100 MiB this gives LBA 204927, while the disk's
    // last LBA is 205055, inside the tail block.
    return (m_pVolume->GetSize() + kBlock) / kSector - 1;
}

uint64_t CDiskVirtualGPT::LastLBA()
{
    return GetCapacity() / kSector - 1;
}

void CDiskVirtualGPT::ProtectMBR(uint8_t* buffer, uint32_t length)
{
    if (!buffer || length < kSector)
        return;
    std::memset(buffer, 0, kSector);
    uint8_t* entry = buffer + kTableOffset;
    entry[kEntryBoot] = 0;
    StoreCHS(entry + kEntryFirstCHS, 1);
    entry[kEntryType] = 0xEE;
    StoreCHS(entry + kEntryLastCHS, LastLBA());
    StoreLE32(entry + kEntryFirstLBA, 1);
    // The count runs from LBA 1 to the last LBA and is capped at 0xFFFFFFFF; CHS fields saturate
    // on large disks.
    StoreLE32(entry + kEntrySectors, static_cast<uint32_t>(std::min<uint64_t>(LastLBA(), 0xFFFFFFFFu)));
    buffer[kSignature] = 0x55;
    buffer[kSignature + 1] = 0xAA;
}

void CDiskVirtualGPT::GPTHead(uint8_t* buffer, uint32_t length, uint32_t entriesCrc, bool backup)
{
    if (!buffer || length < kHeaderSize)
        return;
    const uint64_t last = LastLBA();
    std::memset(buffer, 0, kHeaderSize);
    std::memcpy(buffer + kHdrSignature, "EFI PART", 8);
    StoreLE32(buffer + kHdrRevision, 0x00010000);
    StoreLE32(buffer + kHdrSize, kHeaderSize);
    StoreLE64(buffer + kHdrMyLBA, backup ? last : 1);
    // The primary header at LBA 1 points to the backup at the last LBA, and the backup points
    // back.
    StoreLE64(buffer + kHdrOtherLBA, backup ? 1 : last);
    StoreLE64(buffer + kHdrFirstUsable, kFirstUsableLBA);
    StoreLE64(buffer + kHdrLastUsable, PartitionLastLBA());
    std::memcpy(buffer + kHdrDiskGuid, m_DiskGuid, 16);
    // The backup array sits 32 LBAs below the last LBA, directly before the backup header. The
    // primary array is at LBA 2, byte 1024 of the head block.
    StoreLE64(buffer + kHdrArrayLBA, backup ? last - kArraySectors : 2);
    StoreLE32(buffer + kHdrEntryCount, kEntries);
    StoreLE32(buffer + kHdrEntrySize, kEntrySize);
    StoreLE32(buffer + kHdrArrayCrc, entriesCrc);
    // Must stay the final store: the header CRC covers all 92 bytes with its own field still zero
    // from the memset.
    StoreLE32(buffer + kHdrCrc, Crc32(buffer, kHeaderSize));
}

void CDiskVirtualGPT::PartitionEntry(uint8_t* buffer, uint32_t length)
{
    if (!buffer || length < kEntrySize)
        return;
    std::memset(buffer, 0, kEntrySize);
    std::memcpy(buffer + kEntTypeGuid, kBasicDataType, 16);
    std::memcpy(buffer + kEntUniqueGuid, m_PartitionGuid, 16);
    StoreLE64(buffer + kEntFirstLBA, kFirstUsableLBA);
    StoreLE64(buffer + kEntLastLBA, PartitionLastLBA());
    StoreLE64(buffer + kEntAttributes, 0);
    // The name is widened to UTF-16LE; the rest of the 72-byte field stays zero.
    for (size_t i = 0; kPartitionName[i]; ++i)
        StoreLE16(buffer + kEntName + 2 * i, static_cast<uint16_t>(kPartitionName[i]));
}

bool CDiskVirtualGPT::PartitionTable(const std::shared_ptr<CSector4KPool>& pool)
{
    // Dropped first, so a failed set-up leaves Read and Write refusing the view.
    m_HeadBlock.reset();
    m_TailBlock.reset();
    // Loads the volume's boot block into m_FirstBlock numbered 0; it is renumbered to 1 below.
    if (!InitDBR(pool))
        return false;
    std::shared_ptr<CSector4K> head = NewBlock(pool);
    std::shared_ptr<CSector4K> tail = NewBlock(pool);
    uint8_t* h = head ? head->GetDataPtrForWrite() : nullptr;
    uint8_t* t = tail ? tail->GetDataPtrForWrite() : nullptr;
    if (!h || !t)
        return false;
    // Drawn on every call, so each set-up presents new disk and partition GUIDs.
    if (!RandomGuid(m_DiskGuid) || !RandomGuid(m_PartitionGuid))
    {
        ORVANE_LOG(L"CDiskVirtualGPT PartitionTable no random GUID, error no:" << errno);
        return false;
    }
    // The builders write only their own fields, so everything else in both blocks must be zero
    // first.
    std::memset(h, 0, kBlock);
    std::memset(t, 0, kBlock);
    ProtectMBR(h, kSector);
    PartitionEntry(h + kHeadArray, kEntrySize);
    // The array CRC must be known before either header is built. Both headers carry it, since the
    // tail holds an exact copy of the array.
    const uint32_t arrayCrc = Crc32(h + kHeadArray, kArrayBytes);
    GPTHead(h + kHeadHeader, kSector, arrayCrc, false);
    std::memcpy(t + kTailArray, h + kHeadArray, kArrayBytes);
    GPTHead(t + kTailHeader, kSector, arrayCrc, true);
    MarkAll(*head, 0);
    MarkAll(*m_FirstBlock, 1);
    MarkAll(*tail, TailBlockNumber());
    m_HeadBlock = std::move(head);
    m_TailBlock = std::move(tail);
    return true;
}

bool CDiskVirtualGPT::IsKeptBlock(const CSector4K* block) const
{
    // Compared by address only; a pool block holding equal data is not kept.
    return block && (block == m_FirstBlock.get() || block == m_HeadBlock.get() || block == m_TailBlock.get());
}

bool CDiskVirtualGPT::Read(uint32_t block, std::shared_ptr<CSector4K>& sector)
{
    if (!m_HeadBlock || !m_TailBlock)
        return false;
    const uint32_t tail = TailBlockNumber();
    if (block == 0)
        sector = m_HeadBlock;
    else if (block == 1)
        sector = m_FirstBlock;
    else if (block == tail)
        sector = m_TailBlock;
    else
    {
        // Disk block b reads volume block b - 1. A kept block is never used as the target, so the
        // shared copy is not overwritten.
        if (block > tail || !sector || IsKeptBlock(sector.get()) || !m_pVolume->Read(block - 1, *sector))
            return false;
        MarkAll(*sector, block);
    }
    return true;
}

bool CDiskVirtualGPT::Write(std::shared_ptr<CSector4K>& sector)
{
    if (!sector || !m_HeadBlock || !m_TailBlock)
        return false;
    const uint32_t b = sector->m_BlockNum;
    const uint32_t tail = TailBlockNumber();
    // Block 1 is the volume's boot block and takes the MBR view's path, which never writes sector
    // 0 to the copy or the volume.
    if (b == 1)
        return WriteBootBlock(*sector);
    if (b == 0 || b == tail)
    {
        // Head and tail writes only merge into memory; the volume is never touched.
        std::shared_ptr<CSector4K>& kept = b == 0 ? m_HeadBlock : m_TailBlock;
        kept->Merge(sector.get(), true);
        return true;
    }
    if (b > tail)
        return false;
    return m_pVolume->Write(b - 1, *sector);
}

bool CDiskVirtualGPT::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                               CSectorList& list, uint32_t* firstOffset, uint32_t (*)[5], uint32_t)
{
    uint32_t f = 0, o = 0;
    const uint32_t n = CSector4K::NeedBlockNum(offset, length, f, o);
    if (firstOffset)
        *firstOffset = o;
    if (length == 0)
        return true;
    CScratchList scratch;
    CSectorList& blocks = scratch.m_List;
    if (!NewList(pool, n, blocks))
    {
        ORVANE_LOG(L"CDiskVirtualGPT ReadList Sector memory alloce error! ");
        return false;
    }
    const uint32_t tail = TailBlockNumber();
    // A range past the tail fails. On this and every other failure, list is left as it was, since
    // it is only swapped at the end.
    if (uint64_t(f) + n - 1 > tail)
        return false;
    // Entries [first, last) are volume blocks; the kept ones sit at either end.
    uint32_t first = 0, last = n;
    // Example: f = 0 and n = 3 covers head, boot block and block 2, so only entry 2 comes from the
    // volume. With n = 1, first equals last and nothing is read.
    if (f == 0)
        first = std::min<uint32_t>(n, 2);
    else if (f == 1)
        first = 1;
    // The guard keeps last from dropping below first when the range is a single kept block.
    if (f + n - 1 == tail && last > first)
        --last;
    if (first < last)
    {
        const uint64_t rangeEnd = offset + length;
        // Example: offset 0x30000 and length 0x20000 give f = 3, first 0 and last 2. This yields
        // start 0x30000, skip 0, and volume offset 0x20000, which is volume block 2.
        const uint64_t start = std::max<uint64_t>(offset, uint64_t(f + first) * kBlock);
        const uint64_t end = std::min<uint64_t>(rangeEnd, uint64_t(f + last) * kBlock);
        const uint32_t skip = static_cast<uint32_t>(start - uint64_t(f + first) * kBlock);
        const uint64_t volumeOffset = start - kBlock;
        if (volumeOffset >= m_pVolume->GetSize())
        {
            // Between the partition's end and the tail block: nothing to read.
            ORVANE_LOG(L"CDiskVirtualGPT ReadList last virtual block dwDiskOffset: " << offset << L" ,dwSize"
                                                                                        << length);
            for (uint32_t i = first; i < last; ++i)
            {
                uint8_t* data = blocks[i]->GetDataPtrForWrite();
                if (!data)
                    return false;
                std::memset(data, 0, kBlock);
            }
        }
        else if (!ReadIntoEntries(blocks, first, last, skip, volumeOffset, static_cast<uint32_t>(end - start)))
        {
            ORVANE_LOG(L"CDiskVirtualGPT ReadList error dwDiskOffset: " << offset << L" ,dwSize" << length);
            return false;
        }
    }
    // Kept entries replace the pool block allocated in their slot. They keep the numbers set at
    // set-up and are not re-marked, since shared readers must not write them.
    for (uint32_t i = 0; i < n; ++i)
    {
        const uint32_t b = f + i;
        if (b == 0)
            blocks[i] = m_HeadBlock;
        else if (b == 1)
            blocks[i] = m_FirstBlock;
        else if (b == tail)
            blocks[i] = m_TailBlock;
        else
            MarkAll(*blocks[i], b);
    }
    list.swap(blocks);
    return true;
}
