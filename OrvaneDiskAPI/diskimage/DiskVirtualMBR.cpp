/*
 * Presents a volume as a disk whose block 0 is an in-memory copy of the volume's boot block with a
 * one-entry partition table laid over it. Every other block maps to the volume block of the same
 * number. PartitionTable must succeed before the other calls. Block 0 is handed out by sharing
 * m_FirstBlock, and afterwards only WriteBootBlock and SetDiskLetter change it. The GPT view
 * reuses NewBlock, InitDBR, NewList, ReadIntoEntries and WriteBootBlock.
 */
#include "OrvaneDiskAPI/diskimage/DiskVirtualMBR.h"

#include <cstring>

#include "OrvaneDiskAPI/diskimage/DiskVolume.h"
#include "OrvaneDll/foundation/Endian.h"

using namespace disk_view;

std::shared_ptr<CSector4K> CDiskVirtualMBR::NewBlock(const std::shared_ptr<CSector4KPool>& pool)
{
    // Without a pool, a plain heap block is made.
    return pool ? pool->GetNew() : std::make_shared<CSector4K>();
}

bool CDiskVirtualMBR::InitDBR(const std::shared_ptr<CSector4KPool>& pool)
{
    m_FirstBlock.reset();
    std::shared_ptr<CSector4K> block = NewBlock(pool);
    if (!block || !m_pVolume->Read(0, *block))
        return false;
    block->m_BlockNum = 0;
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    m_FirstBlock = std::move(block);
    return true;
}

bool CDiskVirtualMBR::PartitionTable(const std::shared_ptr<CSector4KPool>& pool)
{
    if (!InitDBR(pool))
        return false;
    uint8_t* mbr = m_FirstBlock->GetDataPtrForWrite();
    if (!mbr)
        return false;
    // Whole sectors only. The 32-bit count below fits because the drive picks this view only up to
    // 0xFFFFFFFF sectors.
    const uint64_t sectors = m_pVolume->GetSize() / kSector;
    const uint8_t type = GetVolumeFileSystem(mbr, kBlock);
    // Clears the table area up to, but not including, the letter byte, so only the entry written
    // below remains.
    std::memset(mbr + kTableOffset, 0, kLetterByte - kTableOffset);
    uint8_t* entry = mbr + kTableOffset;
    entry[kEntryBoot] = 0x80;
    StoreCHS(entry + kEntryFirstCHS, 0);
    entry[kEntryType] = type;
    StoreCHS(entry + kEntryLastCHS, sectors ? sectors - 1 : 0);
    // The partition starts at LBA 0 and covers the disk's own sector 0, so disk and volume
    // numbering match.
    StoreLE32(entry + kEntryFirstLBA, 0);
    StoreLE32(entry + kEntrySectors, static_cast<uint32_t>(sectors));
    mbr[kSignature] = 0x55;
    mbr[kSignature + 1] = 0xAA;
    return true;
}

uint64_t CDiskVirtualMBR::GetCapacity()
{
    return m_pVolume->GetSize();
}

bool CDiskVirtualMBR::NewList(std::shared_ptr<CSectorConnectPool>& pool, uint32_t n, CSectorList& out)
{
    if (!pool || n > kMaxListBlocks)
        return false;
    if (n == 1)
    {
        // A single block fits the list's kept capacity: no list allocation.
        out.clear();
        std::shared_ptr<CSector4K> block = pool->GetNewSector();
        if (!block)
            return false;
        out.push_back(std::move(block));
        return true;
    }
    out = pool->GetNewList(static_cast<uint8_t>(n));
    // A list shorter than asked counts as failure.
    return out.size() == n;
}

bool CDiskVirtualMBR::ReadIntoEntries(CSectorList& list, uint32_t first, uint32_t last, uint32_t skip,
                                      uint64_t volumeOffset, uint32_t length)
{
    if (first >= last)
        return true;
    // Writable buffers of the entries, checking whether they lie back to back.
    uint8_t* start = nullptr;
    bool contiguous = true;
    for (uint32_t i = first; i < last; ++i)
    {
        uint8_t* data = list[i]->GetDataPtrForWrite();
        if (!data)
            return false;
        if (i == first)
            start = data;
        else if (data != start + size_t(i - first) * kBlock)
            contiguous = false;
    }
    const uint64_t span = uint64_t(last - first) * kBlock;
    // Example: skip 0x8000 and length 0x20000 over two blocks (span 0x20000) is cut to 0x18000.
    if (uint64_t(skip) + length > span)
        length = static_cast<uint32_t>(span - skip);
    if (contiguous)
    {
        // One volume read fills the run. The bytes before skip and after the data are zeroed, so
        // no old contents show through.
        std::memset(start, 0, skip);
        if (length && !m_pVolume->Read(volumeOffset, start + skip, length))
            return false;
        std::memset(start + skip + length, 0, span - skip - length);
        return true;
    }
    // Plain blocks of an unloaded pool: one read per block.
    uint32_t position = skip;
    uint64_t volume = volumeOffset;
    uint32_t remaining = length;
    for (uint32_t i = first; i < last; ++i)
    {
        uint8_t* data = list[i]->GetDataPtrForWrite();
        std::memset(data, 0, kBlock);
        // Example: skip 0x1000 and length 0x1F000 over two blocks reads 0xF000 into the first
        // block at 0x1000, then 0x10000 into the second.
        const uint32_t count = std::min(remaining, kBlock - position);
        if (count && !m_pVolume->Read(volume, data + position, count))
            return false;
        volume += count;
        remaining -= count;
        position = 0;
    }
    return true;
}

bool CDiskVirtualMBR::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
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
        return false;
    // Block 0 is the kept copy: the volume is read from block 1 on.
    const bool head = f == 0;
    const uint32_t from = head ? 1 : 0;
    // Example: offset 0x8000 and length 0x10000 give f = 0, o = 0x8000 and n = 2. The kept block
    // serves 0x8000 bytes, and entry 1 reads the other 0x8000 from volume offset 0x10000.
    const uint64_t skipped = head ? kBlock - o : 0;
    // A request inside block 0 alone needs no volume read.
    if (!head || uint64_t(o) + length > kBlock)
    {
        if (!ReadIntoEntries(blocks, from, n, head ? 0 : o, head ? kBlock : offset,
                             static_cast<uint32_t>(length - std::min<uint64_t>(skipped, length))))
            return false;
    }
    if (head)
        blocks[0] = m_FirstBlock;
    for (uint32_t i = head ? 1 : 0; i < n; ++i)
    {
        blocks[i]->m_BlockNum = f + i;
        std::memset(blocks[i]->m_SectorMap, 0xFF, sizeof(blocks[i]->m_SectorMap));
    }
    list.swap(blocks);
    return true;
}

bool CDiskVirtualMBR::Read(uint32_t block, std::shared_ptr<CSector4K>& sector)
{
    // Kept blocks are numbered and fully marked once, at set-up: shared
    // readers never write them.
    if (block == 0)
    {
        sector = m_FirstBlock;
        return true;
    }
    // A kept block as the target would overwrite the shared copy, so it is refused.
    if (!sector || IsKeptBlock(sector.get()) || !m_pVolume->Read(block, *sector))
        return false;
    sector->m_BlockNum = block;
    std::memset(sector->m_SectorMap, 0xFF, sizeof(sector->m_SectorMap));
    return true;
}

bool CDiskVirtualMBR::WriteBootBlock(const CSector4K& sector)
{
    if (sector.IsMapEmpty())
        return false;
    // When the caller passes the kept block itself, its data is already in place.
    if (&sector != m_FirstBlock.get())
    {
        uint8_t* kept = m_FirstBlock->GetDataPtrForWrite();
        if (!kept)
            return false;
        uint8_t bootSector[kSector];
        std::memcpy(bootSector, kept, kSector);
        m_FirstBlock->Merge(&sector, true);
        // Sector 0 is restored after the merge, so the synthesised table and letter survive while
        // the other sectors take the client's data.
        std::memcpy(m_FirstBlock->GetDataPtrForWrite(), bootSector, kSector);
    }
    uint8_t map[16];
    std::memcpy(map, sector.m_SectorMap, sizeof(map));
    // Bit 0x80 of byte 0 is sector 0. Clearing it keeps the disk's version, with its table, off
    // the volume's real boot sector.
    map[0] &= 0x7F;
    bool any = false;
    for (uint8_t byte : map)
        any = any || byte != 0;
    // Only sector 0 asked for: dropped, which is the intended outcome.
    if (!any)
        return true;
    return m_pVolume->WriteSectors(0, sector.GetDataPtrForRead(), map);
}

bool CDiskVirtualMBR::Write(std::shared_ptr<CSector4K>& sector)
{
    if (!sector || !m_FirstBlock)
        return false;
    if (sector->m_BlockNum == 0)
        return WriteBootBlock(*sector);
    return m_pVolume->Write(sector->m_BlockNum, *sector);
}

bool CDiskVirtualMBR::SetDiskLetter(wchar_t letter)
{
    if (!m_FirstBlock)
        return false;
    uint8_t* data = m_FirstBlock->GetDataPtrForWrite();
    if (!data)
        return false;
    // Only the low byte is kept. PartitionTable's clearing stops just before this byte.
    data[kLetterByte] = static_cast<uint8_t>(letter & 0xFF);
    return true;
}

void CDiskVirtualMBR::LBA2CHS(uint64_t lba, uint32_t& cylinder, uint32_t& head, uint32_t& sector)
{
    // The geometry is 255 heads by 63 sectors, 16065 sectors per cylinder. For example, LBA 16065
    // gives 1/0/1. From 1024 × 16065 - 1 on, the result is 1023/254/63.
    if (lba < 16450559)
    {
        cylinder = static_cast<uint32_t>(lba / 16065);
        head = static_cast<uint32_t>((lba / 63) % 255);
        sector = static_cast<uint32_t>(lba % 63 + 1);
        return;
    }
    cylinder = 1023;
    head = 254;
    sector = 63;
}

void CDiskVirtualMBR::StoreCHS(uint8_t* field, uint64_t lba)
{
    uint32_t cylinder = 0, head = 0, sector = 0;
    LBA2CHS(lba, cylinder, head, sector);
    field[0] = static_cast<uint8_t>(head);
    // Cylinder bits 8-9 go in the top two bits of the sector byte. Cylinder 1023 with sector 63
    // stores 0xFE, 0xFF, 0xFF.
    field[1] = static_cast<uint8_t>((sector & 0x3F) | ((cylinder >> 8) << 6));
    field[2] = static_cast<uint8_t>(cylinder & 0xFF);
}

uint8_t CDiskVirtualMBR::GetVolumeFileSystem(const uint8_t* buffer, uint32_t length)
{
    if (!buffer || length < kSector)
        return 0;
    // Returns 0x07 for the NTFS name at byte 3, 0x0C for "FAT32" at byte 82, and 0x83 for 0xEF53
    // at byte 1080; otherwise 0.
    if (std::memcmp(buffer + 3, "NTFS", 4) == 0)
        return 0x07;
    if (std::memcmp(buffer + 82, "FAT3", 4) == 0 && buffer[86] == '2')
        return 0x0C;
    if (length >= 2048 && LoadLE16(buffer + 1080) == 0xEF53)
        return 0x83;
    return 0;
}
