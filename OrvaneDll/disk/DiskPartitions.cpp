/*
 * Builds the partition item list of a disk and answers data queries over it. GetDiskGeometryEx
 * classifies the table from the first two sectors; InitPartition then fills m_Partitions with
 * table items, held as read bytes, and partition items, the non-extended ones each given a reader
 * by MakePartition, all sorted by offset. InitBitmap loads each reader's bitmaps and then lets
 * MakeGaps cover the uncovered disk with raw readers in m_Gaps, so it must run after the list is
 * built. FindNextDataOffset walks the sorted items and falls back to FindInGap; GetValidDataSize
 * sums both lists.
 */
#include "OrvaneDll/disk/DiskPartitions.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/disk/DiskPartFAT.h"
#include "OrvaneDll/disk/DiskPartNTFS.h"
#include "OrvaneDll/disk/DiskPartitionRaw.h"
#include "OrvaneDll/foundation/Endian.h"

namespace
{
// First sector: disk signature, four 16-byte entries, boot signature.
constexpr uint32_t kMbrBytes = 512;
constexpr uint32_t kDiskSignature = 440;
constexpr uint32_t kPartitionTable = 446;
constexpr uint32_t kEntryBytes = 16;
constexpr uint32_t kEntries = 4;
constexpr uint32_t kEntryBoot = 0;
constexpr uint32_t kEntryType = 4;
constexpr uint32_t kEntryFirstLba = 8;
constexpr uint32_t kEntrySectors = 12;
constexpr uint32_t kBootSignature = 510;
// The four entries end exactly where the boot signature begins, and the signature fills the
// sector's last two bytes.
static_assert(kPartitionTable + kEntries * kEntryBytes == kBootSignature && kBootSignature + 2 == kMbrBytes);
constexpr uint8_t kActive = 0x80;
constexpr uint8_t kTypeProtective = 0xEE;
// Only a protective entry with this sector count marks a GPT disk; a smaller count leaves the disk
// MBR.
constexpr uint32_t kProtectiveAll = 0xFFFFFFFF;

// Items of these types get no reader and are copied whole.
bool IsExtended(uint8_t type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// GPT header.
constexpr uint32_t kHdrSignature = 0;
constexpr uint32_t kHdrSize = 12;
constexpr uint32_t kHdrMyLba = 24;
constexpr uint32_t kHdrAlternateLba = 32;
constexpr uint32_t kHdrDiskGuid = 56;
constexpr uint32_t kHdrEntriesLba = 72;
constexpr uint32_t kHdrEntryCount = 80;
constexpr uint32_t kHdrEntrySize = 84;
constexpr uint32_t kHeaderBytes = 92;
// The header's fields end just after the entry size field, so a valid header declares exactly 92
// bytes.
static_assert(kHdrEntrySize + 8 == kHeaderBytes);
constexpr uint32_t kGptEntryBytes = 128;

// GPT entry.
constexpr uint32_t kGptType = 0;
constexpr uint32_t kGptUnique = 16;
constexpr uint32_t kGptFirstLba = 32;
constexpr uint32_t kGptLastLba = 40;
static_assert(kGptLastLba + 8 <= kGptEntryBytes);

// Type GUIDs in their on-disk byte order.
constexpr uint8_t kEfiSystem[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                                    0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
constexpr uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                    0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

bool HasBootSignature(const uint8_t* sector)
{
    return sector[kBootSignature] == 0x55 && sector[kBootSignature + 1] == 0xAA;
}

bool IsGptHeader(const uint8_t* header)
{
    // A header counts only with the signature, the exact declared size, and LBA 1 as its own
    // location.
    return std::memcmp(header + kHdrSignature, "EFI PART", 8) == 0 && LoadLE32(header + kHdrSize) == kHeaderBytes &&
           LoadLE64(header + kHdrMyLba) == 1;
}

bool IsZero(const uint8_t* bytes, size_t length)
{
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

// Byte offset of an LBA; false when it does not fit in 64 bits.
bool LbaOffset(uint64_t lba, uint32_t sectorSize, uint64_t& offset)
{
    // __builtin_mul_overflow returns true on overflow; for example LBA 2^55 with 512-byte sectors
    // gives 2^64 bytes and so false.
    return !__builtin_mul_overflow(lba, uint64_t(sectorSize), &offset);
}
}  // namespace

bool CDiskPartitions::FlushFileBuffers()
{
    return true;
}

bool CDiskPartitions::GetDiskGeometryEx()
{
    if (!IsOpen())
        return false;
    m_nTableType = TABLE_NONE;
    const uint32_t ss = m_nSectorSize;
    if (ss < kMbrBytes)
        return false;
    std::vector<uint8_t> head(size_t(ss) * 2);
    uint32_t done = 0;
    // Sector 0 holds the MBR and sector 1 the candidate GPT header; one short read fails the
    // classification and leaves TABLE_NONE.
    if (!Read(0, head.data(), uint32_t(head.size()), done) || done != head.size())
        return false;
    if (!HasBootSignature(head.data()))
        return false;
    m_nTableType = TABLE_MBR;
    for (uint32_t i = 0; i < kEntries; ++i)
    {
        const uint8_t* entry = head.data() + kPartitionTable + i * kEntryBytes;
        const uint8_t* header = head.data() + ss;
        // GPT needs both the full-disk protective entry and a valid header at sector 1; the disk
        // ID is then the header's 16-byte disk GUID.
        if (entry[kEntryType] == kTypeProtective && LoadLE32(entry + kEntrySectors) == kProtectiveAll &&
            IsGptHeader(header))
        {
            m_nTableType = TABLE_GPT;
            std::memcpy(m_DiskId, header + kHdrDiskGuid, sizeof(m_DiskId));
            return true;
        }
    }
    // A protective entry of any other size (a disk under 2 TiB) leaves the
    // disk an MBR disk with one partition of type 0xEE, scanned raw.
    std::memset(m_DiskId, 0, sizeof(m_DiskId));
    // On MBR the ID holds the 4-byte disk signature, with the other 12 bytes zero.
    std::memcpy(m_DiskId, head.data() + kDiskSignature, 4);
    return true;
}

bool CDiskPartitions::InitPartition(bool all)
{
    if (m_nTableType == TABLE_MBR)
        return InitPartitionMbr();
    if (m_nTableType == TABLE_GPT)
        return InitPartitionGpt(all);
    return false;
}

std::shared_ptr<CDiskPartitions::part_info> CDiskPartitions::ReadTableItem(uint32_t kind, uint64_t offset,
                                                                           uint64_t length)
{
    // The cap keeps the uint32_t cast of the length exact and bounds the buffer an entry count can
    // demand.
    if (length > kMaxEntryArrayBytes)
        return nullptr;
    auto item = std::make_shared<part_info>();
    item->offset = offset;
    item->length = length;
    item->kind = kind;
    item->data.resize(length);
    uint32_t done = 0;
    // Any short read drops the item, so held table bytes are always complete.
    if (!Read(offset, item->data.data(), uint32_t(length), done) || done != length)
        return nullptr;
    return item;
}

std::shared_ptr<CDiskPartitions::part_info> CDiskPartitions::PartitionItem(uint32_t kind, uint64_t offset,
                                                                           uint64_t length)
{
    // Bytes past the disk's end hold nothing a reader could read.
    if (m_nDiskSize > 0)
        length = offset >= m_nDiskSize ? 0 : std::min(length, m_nDiskSize - offset);
    auto item = std::make_shared<part_info>();
    item->offset = offset;
    item->length = length;
    item->kind = kind;
    // Partitions need a reader or are dropped; an extended item needs only a non-zero length.
    // Example: on a 1,000,000-byte disk, offset 900,000 with length 200,000 becomes length
    // 100,000; an offset at or past the size gives 0, which MakePartition rejects as shorter than
    // a sector.
    if (kind != ITEM_EXTENDED)
    {
        item->reader = MakePartition(offset, length);
        if (!item->reader)
            return nullptr;
    }
    else if (length == 0)
        return nullptr;
    return item;
}

void CDiskPartitions::SortItems()
{
    // The stable sort keeps insertion order for equal offsets; MakeGaps and FindNextDataOffset
    // rely on ascending offsets to stop at the first item past a point.
    std::stable_sort(m_Partitions.begin(), m_Partitions.end(),
                     [](const auto& a, const auto& b) { return a->offset < b->offset; });
}

bool CDiskPartitions::InitPartitionMbr()
{
    m_Partitions.clear();
    m_Gaps.clear();
    if (!IsOpen() || m_nSectorSize < kMbrBytes)
        return false;
    auto first = ReadTableItem(ITEM_FIRST_SECTOR, 0, m_nSectorSize);
    if (!first)
        return false;
    // The first sector is listed before its signature check, so a false result still leaves it in
    // m_Partitions.
    m_Partitions.push_back(first);
    if (!HasBootSignature(first->data.data()))
        return false;
    std::memcpy(first->id, first->data.data() + kDiskSignature, 4);
    for (uint32_t i = 0; i < kEntries; ++i)
    {
        const uint8_t* entry = first->data.data() + kPartitionTable + i * kEntryBytes;
        const uint8_t type = entry[kEntryType];
        // Type 0 marks an unused entry.
        if (type == 0x00)
            continue;
        // Both values are 32-bit sector counts widened before multiplying, so the products fit in
        // 64 bits.
        const uint64_t offset = uint64_t(LoadLE32(entry + kEntryFirstLba)) * m_nSectorSize;
        const uint64_t length = uint64_t(LoadLE32(entry + kEntrySectors)) * m_nSectorSize;
        // An extended partition holds logical partitions and their tables:
        // it is kept and copied whole.
        const uint32_t kind = IsExtended(type) ? ITEM_EXTENDED
                              : entry[kEntryBoot] == kActive ? ITEM_BOOT_PARTITION
                                                             : ITEM_PARTITION;
        if (auto item = PartitionItem(kind, offset, length))
            m_Partitions.push_back(item);
    }
    SortItems();
    // Table items and extended partitions have no reader, so a table listing only those gives
    // false.
    return GetPartitionCount() > 0;
}

bool CDiskPartitions::InitPartitionGpt(bool all)
{
    m_Partitions.clear();
    m_Gaps.clear();
    const uint32_t ss = m_nSectorSize;
    if (!IsOpen() || ss < kMbrBytes)
        return false;
    auto first = ReadTableItem(ITEM_FIRST_SECTOR, 0, ss);
    if (!first)
        return false;
    m_Partitions.push_back(first);
    auto header = ReadTableItem(ITEM_GPT_HEADER, ss, ss);
    if (!header)
        return false;
    m_Partitions.push_back(header);
    const uint8_t* h = header->data.data();
    if (!IsGptHeader(h))
        return false;
    std::memcpy(header->id, h + kHdrDiskGuid, 16);
    // Entries must be exactly 128 bytes, the stride used to walk the array below.
    if (LoadLE32(h + kHdrEntrySize) != kGptEntryBytes)
        return false;

    // Even the largest 32-bit count times 128 fits in 64 bits; ReadTableItem then rejects arrays
    // over kMaxEntryArrayBytes.
    const uint64_t count = LoadLE32(h + kHdrEntryCount);
    uint64_t arrayOffset = 0;
    if (!LbaOffset(LoadLE64(h + kHdrEntriesLba), ss, arrayOffset))
        return false;
    auto entries = ReadTableItem(ITEM_GPT_ENTRIES, arrayOffset, count * kGptEntryBytes);
    if (!entries)
        return false;
    m_Partitions.push_back(entries);
    for (uint64_t i = 0; i < count; ++i)
    {
        const uint8_t* e = entries->data.data() + i * kGptEntryBytes;
        // The walk stops at the first entry with an all-zero type or unique GUID; later entries
        // are not examined.
        if (IsZero(e + kGptType, 16) || IsZero(e + kGptUnique, 16))
            break;
        const bool efi = std::memcmp(e + kGptType, kEfiSystem, 16) == 0;
        // With all false, only kEfiSystem and kBasicData entries are listed; the space of skipped
        // partitions is later covered by gaps.
        if (!all && !efi && std::memcmp(e + kGptType, kBasicData, 16) != 0)
            continue;
        const uint64_t firstLba = LoadLE64(e + kGptFirstLba);
        const uint64_t lastLba = LoadLE64(e + kGptLastLba);
        uint64_t offset = 0;
        uint64_t length = 0;
        // An entry that ends before it starts, or lies beyond 64-bit byte
        // offsets, describes nothing on this disk.
        if (lastLba < firstLba || lastLba == UINT64_MAX || !LbaOffset(firstLba, ss, offset) ||
            !LbaOffset(lastLba - firstLba + 1, ss, length) || offset + length < offset)
            continue;
        // EFI system entries become boot partitions, all others plain partitions.
        if (auto item = PartitionItem(efi ? ITEM_BOOT_PARTITION : ITEM_PARTITION, offset, length))
        {
            std::memcpy(item->id, e + kGptUnique, 16);
            m_Partitions.push_back(item);
        }
    }

    uint64_t backupOffset = 0;
    // The backup header is found through the primary's alternate LBA, and its own entry LBA and
    // count locate the backup array; a failed read of either fails the call, though the partitions
    // already listed stay.
    if (!LbaOffset(LoadLE64(h + kHdrAlternateLba), ss, backupOffset))
        return false;
    auto backup = ReadTableItem(ITEM_GPT_BACKUP_HEADER, backupOffset, ss);
    if (!backup)
        return false;
    m_Partitions.push_back(backup);
    const uint8_t* b = backup->data.data();
    std::memcpy(backup->id, b + kHdrDiskGuid, 16);
    if (LoadLE32(b + kHdrEntrySize) != kGptEntryBytes)
        return false;
    uint64_t backupArray = 0;
    if (!LbaOffset(LoadLE64(b + kHdrEntriesLba), ss, backupArray))
        return false;
    auto backupEntries =
        ReadTableItem(ITEM_GPT_BACKUP_ENTRIES, backupArray, uint64_t(LoadLE32(b + kHdrEntryCount)) * kGptEntryBytes);
    if (!backupEntries)
        return false;
    m_Partitions.push_back(backupEntries);
    SortItems();
    return GetPartitionCount() > 0;
}

std::shared_ptr<CDiskPartition> CDiskPartitions::MakePartition(uint64_t offset, uint64_t length)
{
    const uint32_t ss = m_nSectorSize;
    // A range shorter than one sector cannot hold a boot sector, so no reader is made.
    if (!IsOpen() || ss == 0 || length < ss)
        return nullptr;
    std::vector<uint8_t> sector(ss);
    uint32_t done = 0;
    if (!Read(offset, sector.data(), ss, done) || done != ss)
        return nullptr;
    const uint64_t sectors = length / ss;
    // The probes run only on sectors of at least 512 bytes and in this order, the first match
    // winning; anything else gets a raw reader.
    if (ss >= kMbrBytes)
    {
        if (CDiskPartNTFS::IsNtfsVolume(sector.data(), ss, sectors))
            return std::make_shared<CDiskPartNTFS>(*this, offset, length, sector.data());
        if (CDiskPartFAT32::IsFatVolume(sector.data(), ss, sectors))
            return std::make_shared<CDiskPartFAT32>(*this, offset, length, sector.data());
        if (CDiskPartFAT16::IsFatVolume(sector.data(), ss, sectors))
            return std::make_shared<CDiskPartFAT16>(*this, offset, length, sector.data());
    }
    return std::make_shared<CDiskPartitionRaw>(*this, offset, length);
}

uint32_t CDiskPartitions::GetPartitionCount() const
{
    return uint32_t(std::count_if(m_Partitions.begin(), m_Partitions.end(),
                                  [](const auto& item) { return item->reader != nullptr; }));
}

uint64_t CDiskPartitions::GetValidDataSize()
{
    uint64_t total = 0;
    for (const PartList* list : {&m_Partitions, &m_Gaps})
        for (const auto& item : *list)
            total += item->reader ? item->reader->GetValidDataSize() : item->length;
    return total;
}

void CDiskPartitions::MakeGaps()
{
    m_Gaps.clear();
    uint64_t covered = 0;  // end of what the items seen so far cover
    auto addPiece = [&](uint64_t from, uint64_t to, bool scan) {
        if (from >= to)
            return;
        auto gap = std::make_shared<part_info>();
        gap->offset = from;
        gap->length = to - from;
        gap->kind = ITEM_GAP;
        if (scan)
            gap->reader = std::make_shared<CDiskPartitionRaw>(*this, from, to - from);
        m_Gaps.push_back(gap);
    };
    // The whole disk blocks of a gap are scanned; its pieces of blocks that
    // it shares with the items around it count as data (those blocks are
    // copied whole with the items anyway).
    auto addGap = [&](uint64_t from, uint64_t to) {
        if (from >= to)
            return;
        const uint64_t block = CDiskPartitionRaw::kClusterBytes;
        // Example with 65,536-byte blocks: from 1,000 to 200,000 gives head 65,536 and tail
        // 196,608, so [65,536, 196,608) is scanned and both ends count as data; from 1,000 to
        // 2,000 gives head and tail 2,000, one unscanned piece.
        const uint64_t head = std::min(to, (from + block - 1) / block * block);
        const uint64_t tail = std::max(head, to / block * block);
        addPiece(from, head, false);
        addPiece(head, tail, true);
        addPiece(tail, to, false);
    };
    for (const auto& item : m_Partitions)
    {
        // Because the list is sorted, the first item at or past the disk's end means every later
        // item lies there too.
        if (item->offset >= m_nDiskSize)
            break;
        addGap(covered, item->offset);
        // max keeps the covered end from moving back when an item lies inside an earlier one; min
        // clips an item running past the disk.
        covered = std::max(covered, std::min(item->offset + item->length, m_nDiskSize));
    }
    addGap(covered, m_nDiskSize);
}

bool CDiskPartitions::InitBitmap()
{
    if (!IsOpen())
        return false;
    // Each reader's own result is ignored here; a reader that fails simply keeps no bitmaps.
    for (const auto& item : m_Partitions)
        if (item->reader)
            item->reader->InitBitmap();
    // Gaps are rebuilt from the current item list, so a list trimmed by ModifyMbr gets new gaps on
    // the next call.
    MakeGaps();
    for (const auto& gap : m_Gaps)
        if (gap->reader)
            gap->reader->InitBitmap();
    return true;
}

bool CDiskPartitions::FindInGap(uint64_t offset, uint64_t limit, uint64_t& next, bool& hasData)
{
    for (const auto& gap : m_Gaps)
    {
        // The subtraction tests offset within [gap offset, gap offset + length) without an
        // addition that could overflow.
        if (offset < gap->offset || offset - gap->offset >= gap->length)
            continue;
        // A piece that is not scanned (or too short to scan) is data, as
        // anything unread.
        uint64_t end = gap->offset + gap->length;
        bool data = true;
        // A failing gap reader makes its whole piece data instead of failing the query.
        if (gap->reader && !gap->reader->FindNextDataOffset(offset, end, data))
        {
            end = gap->offset + gap->length;
            data = true;
        }
        next = std::min(end, limit);
        hasData = data;
        return true;
    }
    // No scan yet (InitBitmap has not run): data.
    next = limit;
    hasData = true;
    return true;
}

bool CDiskPartitions::FindNextDataOffset(uint64_t offset, uint64_t& next, bool& hasData)
{
    if (m_nDiskSize == 0 || offset >= m_nDiskSize)
        return false;
    // Items may overlap when a table is odd: the answer then holds for
    // every item that covers the offset, data when any of them has data.
    uint64_t end = m_nDiskSize;
    bool data = false;
    bool covered = false;
    for (const auto& item : m_Partitions)
    {
        // The first item starting past the offset bounds the answer and ends the walk, since later
        // items start later still.
        if (item->offset > offset)
        {
            end = std::min(end, item->offset);
            break;
        }
        if (offset - item->offset >= item->length)
            continue;
        covered = true;
        uint64_t itemEnd = item->offset + item->length;
        bool itemData = true;
        if (item->reader && !item->reader->FindNextDataOffset(offset, itemEnd, itemData))
            return false;
        end = std::min(end, itemEnd);
        // Example: at offset 100 the first sector item [0, 512), having no reader, gives next 512
        // with data.
        data = data || itemData;
    }
    if (!covered)
        return FindInGap(offset, end, next, hasData);
    next = end;
    hasData = data;
    return true;
}

bool CDiskPartitions::ModifyMbr(int keep)
{
    if (!IsOpen())
        return false;
    if (keep == 0)
    {
        const size_t before = m_Partitions.size();
        // Removing any item clears the gaps so the next InitBitmap rebuilds them over the freed
        // space.
        std::erase_if(m_Partitions, [](const auto& item) {
            return item->reader && item->kind != ITEM_BOOT_PARTITION && item->kind != 5;
        });
        if (m_Partitions.size() != before)
            m_Gaps.clear();  // the next InitBitmap scans the new gaps
    }
    // Only the held MBR copy is edited, and only on MBR disks whose list begins with the first
    // sector item.
    if (m_nTableType != TABLE_MBR || m_Partitions.empty())
        return true;
    part_info& first = *m_Partitions.front();
    if (first.kind != ITEM_FIRST_SECTOR || first.data.size() < kMbrBytes)
        return true;
    for (uint32_t i = 0; i < kEntries; ++i)
    {
        uint8_t* entry = first.data.data() + kPartitionTable + i * kEntryBytes;
        const uint64_t start = uint64_t(LoadLE32(entry + kEntryFirstLba)) * m_nSectorSize;
        const bool listed = std::any_of(m_Partitions.begin(), m_Partitions.end(), [&](const auto& item) {
            // An entry survives when an item with a reader, or an extended item, starts at its
            // byte offset; otherwise all 16 of its bytes are zeroed.
            return (item->reader || item->kind == ITEM_EXTENDED) && item->offset == start;
        });
        if (!listed)
            std::memset(entry, 0, kEntryBytes);
    }
    return true;
}

bool CDiskPartitions::ExportFile()
{
    // Stops at the first reader that reports an export.
    for (const auto& item : m_Partitions)
        if (item->reader && item->reader->ExportFile())
            return true;
    return false;
}
