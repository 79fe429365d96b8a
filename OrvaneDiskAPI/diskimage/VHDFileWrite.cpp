// CVHDFile: block and byte writes, block allocation with the footer moves,
// raw image transfer, the end of writing and the merge into the down disk.
//
// Crash order with an index: a file block's entry is cleared before its
// bytes change and hashed only after, so a killed writer never leaves an
// old SHA-1 over new bytes.
#include "OrvaneDiskAPI/diskimage/VHDFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"

namespace
{
// The 64 KiB unit: a CSector4K block number times this is its disk offset, and the data of each
// block allocated here starts on a multiple of it.
constexpr uint64_t kB64 = 65536;
// A BAT entry holds a 32-bit sector and this value means "unallocated".
constexpr uint64_t kSectorLimit = 0xFFFFFFFFull;

// Rounds up to a multiple of unit, which must be above 0. For example, a 512-byte bitmap rounds up
// to 65,536.
uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    return (value + unit - 1) / unit * unit;
}

// Returns true for n == 0, so an empty range counts as both all-zero and all-0xFF.
bool AllBytes(const uint8_t* p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value)
            return false;
    return true;
}

// Cookie and checksum (the byte sum with the checksum field read as zero).
bool FooterIsSound(const VHD_DISK_FOOTER& footer)
{
    // The sum runs over a copy whose checksum field is zeroed, so the caller's footer keeps its
    // stored checksum for the comparison.
    VHD_DISK_FOOTER copy = footer;
    StoreBE32(copy.m_Bytes + vhd::footer::kChecksum, 0);
    return footer.HasCookie() && CalculateChecksum(copy.m_Bytes, vhd::kFooterSize) == footer.Checksum();
}

// Sets the bits of sectors first..last inclusive, most significant bit first: sector s is bit 0x80
// >> (s % 8) of byte s / 8. Sectors 9 and 10 set 0x40 and 0x20 of byte 1.
void MarkSectors(uint8_t* bitmap, uint32_t first, uint32_t last)
{
    for (uint32_t s = first; s <= last; ++s)
        bitmap[s / 8] |= static_cast<uint8_t>(0x80u >> (s % 8));
}
}  // namespace

// ---- block allocation ------------------------------------------------------

bool CVHDFile::AppendBlock(uint64_t want, CFileIndex* index, uint32_t* first)
{
    // With the default 2 MiB block, S = 512 bytes (one bit per 512-byte sector), R = 65,536 and D
    // = 2,162,688, so a block's bitmap sector steps by 4,224.
    const uint64_t B = m_nBlockSize;
    const uint64_t S = m_nBitmapSize;
    const uint64_t R = RoundUp(S, kB64);
    const uint64_t D = m_nStride;
    bool made = false;
    // A reserve is made only when the last one is used up and the file is writable. D == 0 means
    // the block geometry was never set.
    if (m_nAppendCount == 0 && m_FileMapping.IsReadWrite() && D != 0)
    {
        // New blocks start at the footer's place (64 KiB-aligned); the
        // footer moves to just after them.
        const uint64_t f = RoundUp(m_nFileSize - vhd::kFooterSize, kB64);
        // Ten blocks, or enough to cover want when it exceeds ten blocks: a want of 25 MiB with 2
        // MiB blocks gives 13.
        uint64_t n = want > kBatchBlocks * B ? (want + B - 1) / B : kBatchBlocks;
        // Only blocks whose bitmap sector a BAT entry can hold are handed out.
        const uint64_t firstSector = (f + R - S) / 512;
        // Bitmap sectors go firstSector, firstSector + step, and so on. A 2,560-byte file has its
        // footer at 2,048, so f = 65,536 and firstSector = (65,536 + 65,536 - 512) / 512 = 255,
        // which puts the data at 131,072.
        const uint64_t step = D / 512;
        // fit counts the i for which firstSector + i * step stays below 0xFFFFFFFF, the ceiling of
        // the distance over step. It is 0 when firstSector itself is out of reach.
        const uint64_t fit = firstSector < kSectorLimit ? (kSectorLimit - firstSector + step - 1) / step : 0;
        if (fit == 0)
        {
            ORVANE_LOG(L"Append block error, VHD file:" << PathText()
                                                        << L", no block fits below the 2 TiB limit of the block table");
        }
        else
        {
            // Near the limit the batch shrinks rather than failing, so the last blocks that still
            // fit are handed out.
            n = std::min(n, fit);
            const uint64_t old = m_nFileSize;
            // The new length is the reserve, then the footer. For the example with ten blocks:
            // 65,536 + 10 * 2,162,688 + 512 = 21,692,928.
            const uint64_t L = f + n * D + vhd::kFooterSize;
            CloseAllRegion(false);
            if (m_FileMapping.SetLength(L))
            {
                m_nFileSize = L;
                if (index)
                {
                    uint64_t capacity = m_nCapacity;
                    index->UpdateImageInfo(0, L, &capacity, nullptr);
                }
                // The footer goes from the old end to the new one. If that fails, the file is cut
                // back to its old length, where the footer still lies, and no reserve is recorded.
                if (MoveFooter(L - vhd::kFooterSize, old - vhd::kFooterSize, vhd::kFooterSize, index))
                {
                    m_nAppendCount = static_cast<uint32_t>(n);
                    m_nAppendSector = firstSector;
                    made = true;
                }
                else if (m_FileMapping.SetLength(old))
                    m_nFileSize = old;  // the footer stayed where it was: so does the end of the file
            }
        }
    }
    // Without first, the caller only wants a reserve. The result says whether this call made one,
    // so it is false when a reserve already existed.
    if (!first)
        return made;
    // There is nothing to hand out: the reserve is empty (making it failed or was impossible), or
    // its next sector lies past what a BAT entry holds.
    if (m_nAppendCount == 0 || m_nAppendSector == 0 || m_nAppendSector >= kSectorLimit)
        return false;
    // The window starts at the 64 KiB boundary below the bitmap and covers bitmap and data. Bitmap
    // sector 255 is byte 130,560, so inBlock = 64,512 and the window is [65,536, 65,536 + 64,512 +
    // 512 + B).
    const uint64_t bitmapAt = m_nAppendSector * 512;
    const uint64_t inBlock = bitmapAt % kB64;
    uint8_t* at = nullptr;
    if (!ChangeLastBlockRegionOffset_(bitmapAt - inBlock, inBlock + S + B, true, at))
        return false;
    // If the bitmap's index entry cannot be cleared, its bytes stay untouched and the block stays
    // in the reserve.
    if (!ForgetIndex(index, bitmapAt, static_cast<uint32_t>(S)))
        return false;
    // A zeroed bitmap marks no sector as present, so no sector of the new block counts as written
    // until writes mark it.
    std::memset(at + inBlock, 0, S);
    *first = static_cast<uint32_t>(m_nAppendSector);
    // Advances one stride in sectors: 255 becomes 4,479 with 2 MiB blocks.
    m_nAppendSector += D / 512;
    m_nAppendCount -= 1;
    return true;
}

bool CVHDFile::MoveFooter(uint64_t to, uint64_t from, uint32_t length, CFileIndex* index)
{
    // Only a full 512-byte footer moves, only to a different offset and only on a writable
    // mapping. The source is mapped first so it can be read before the destination moves the
    // window.
    if (!m_FileMapping.IsReadWrite() || to == from || length != vhd::kFooterSize)
        return false;
    uint8_t* src = nullptr;
    if (!ChangeLastBlockRegionOffset_(from, length, true, src))
        return false;
    // The new copy is the footer read at open, not the bytes at the old end:
    // a kill between growing the file and this move leaves zeros there, and
    // copying them would lose the end footer for good. The old end serves
    // only when the copy at offset 0 is damaged.
    VHD_DISK_FOOTER footer = m_Footer;
    // The bytes at the old end are used only when the kept footer fails its cookie or checksum.
    if (!FooterIsSound(footer))
        std::memcpy(footer.m_Bytes, src, length);
    // When neither copy is sound nothing is written, so the caller keeps its old layout.
    if (!FooterIsSound(footer))
    {
        ORVANE_LOG(L"Move footer error, VHD file:" << PathText() << L", no sound footer to write");
        return false;
    }
    // Without this reference, mapping the destination could release the view src points into, and
    // the clear below would write through it.
    MappedRegionPtr keep = m_LastRegion;  // the source view survives a move of the window
    uint8_t* dst = nullptr;
    if (!ChangeLastBlockRegionOffset_(to, length, true, dst))
        return false;
    // Both index ranges are cleared before any byte changes. The old range is cleared only when it
    // will be zeroed, that is, when the footer moves up.
    if (!ForgetIndex(index, to, length) || (from < to && !ForgetIndex(index, from, length)))
        return false;
    std::memcpy(dst, footer.m_Bytes, length);
    if (index)
        index->UpdateIndex(to, dst, length, true);
    // Only a move upward clears the old copy. On a move down, the old copy lies in the part the
    // caller then truncates.
    if (from < to)
    {
        // Clear the old copy, but not where it overlaps the new one.
        const uint64_t clear = std::min<uint64_t>(length, to - from);
        // The clear stops where the new copy begins. A move from 1,000 to 1,200 zeroes just 200
        // bytes and leaves the 312 overlapping bytes, now part of the new footer, intact.
        std::memset(src, 0, clear);
        if (index)
            index->UpdateIndex(from, src, static_cast<uint32_t>(clear), true);
    }
    return true;
}

void CVHDFile::ClearAppendBlock(bool noFlush, CFileIndex* index)
{
    // Gives back the unused reserve, which lies directly before the footer: the footer moves down
    // past the last block handed out, and the file is cut there.
    if (m_nAppendCount == 0 || m_nAppendSector == 0)
        return;
    // With ten blocks reserved and three used, seven strides come off the end: L = m_nFileSize - 7
    // * D.
    const uint64_t L = m_nFileSize - uint64_t(m_nAppendCount) * m_nStride;
    // Without the moved copy, truncating would cut away the only footer.
    if (!MoveFooter(L - vhd::kFooterSize, m_nFileSize - vhd::kFooterSize, vhd::kFooterSize, index))
    {
        // If the footer cannot move, the reserve is kept whole and stays usable by later
        // allocations.
        ORVANE_LOG(L"Move footer error, VHD file:" << PathText() << L", the reserve stays");
        return;
    }
    CloseAllRegion(noFlush);
    if (!m_FileMapping.SetLength(L))
        return;
    // The reserve fields are cleared only after the file has its new length.
    m_nFileSize = L;
    m_nAppendSector = 0;
    m_nAppendCount = 0;
    if (index)
    {
        uint64_t capacity = m_nCapacity;
        index->UpdateImageInfo(0, L, &capacity, nullptr);
    }
}

// ---- writes -----------------------------------------------------------------

bool CVHDFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow)
{
    // Writes one 64 KiB CSector4K block with its sector map. It allocates the VHD block on first
    // use, copies the bytes, flushes, then hashes through the index.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!block || !ChangeToReadWriteMode(true))
        return false;
    const uint8_t* map = block->m_SectorMap;
    const bool empty = AllBytes(map, CSector4K::kMapBytes, 0);
    const bool full = AllBytes(map, CSector4K::kMapBytes, 0xFF);
    const uint32_t b = block->m_BlockNum;
    // With 2 MiB blocks (shift 21), block 35 is at 2,293,760, so v = 1 and t = 131,072. Its map
    // bytes then start 32 bytes into block 1's bitmap.
    const uint64_t at = uint64_t(b) * kB64;
    const uint64_t v64 = at >> m_nBlockShift;
    const uint32_t t = static_cast<uint32_t>(at & m_nBlockMask);
    if (v64 >= m_nMaxTableEntries)
        return false;
    const uint32_t v = static_cast<uint32_t>(v64);
    uint32_t entry = 0;
    if (!AccessFileOffset(v, entry, false, nullptr))
        return false;
    if (entry == vhd::kUnallocated)
    {
        // An empty map on an unallocated block is counted as written but allocates nothing.
        if (empty)
        {
            LogWrite(sectors);
            return true;
        }
        uint32_t first = 0;
        // Allocation takes the next reserved block, making a reserve when none is left, and stores
        // its bitmap sector in BAT entry v.
        if (!AppendBlock(0, index, &first) || first == 0 || !AccessFileOffset(v, first, true, index))
            return false;
    }
    uint8_t* bitmap = nullptr;
    uint64_t bitmapFileOffset = 0;
    if (ChangeLastBlockRegion_(v, true, bitmap, bitmapFileOffset) != Region::Ok)
    {
        LogWriteError(L" dwBlockNum:", b);
        return false;
    }
    // One bitmap byte covers 8 sectors, or 4,096 data bytes, so t / 4096 is the map's first byte.
    // The data follows the S bitmap bytes.
    uint8_t* bits = bitmap + t / 4096;
    uint8_t* data = bitmap + m_nBitmapSize + t;
    const uint64_t dataFileOffset = bitmapFileOffset + m_nBitmapSize + t;
    if (!ForgetIndex(index, bitmapFileOffset + t / 4096, CSector4K::kMapBytes) ||
        !ForgetIndex(index, dataFileOffset, CSector4K::kBlockSize))
        return false;
    const uint8_t* src = block->GetDataPtrForRead();
    // A partial map copies only the runs of marked sectors and ORs the map in, so sectors that are
    // not in this block keep their bytes and bits.
    if (!empty && !full)
    {
        uint32_t s = 0;
        // Marked sectors 3, 4 and 5 followed by an unmarked one become a single copy of 1,536
        // bytes at offset 1,536.
        while (s < CSector4K::kSectorsPerBlock)
        {
            if (!block->HasSector(s))
            {
                ++s;
                continue;
            }
            uint32_t e = s;
            while (e < CSector4K::kSectorsPerBlock && block->HasSector(e))
                ++e;
            std::memcpy(data + s * 512, src + s * 512, (e - s) * 512);
            s = e;
        }
        for (size_t i = 0; i < CSector4K::kMapBytes; ++i)
            bits[i] |= map[i];
    }
    else
    {
        // A full or empty map replaces all the part's data, and its map bytes become exactly the
        // incoming map.
        PrepareWindowWrite(data, CSector4K::kBlockSize);
        std::memcpy(data, src, CSector4K::kBlockSize);
        std::memcpy(bits, map, CSector4K::kMapBytes);
    }
    CFileMapping::Flush(m_LastRegion, WindowOffset(bits), CSector4K::kMapBytes, true);
    CFileMapping::Flush(m_LastRegion, WindowOffset(data), CSector4K::kBlockSize, true);
    LogWrite(sectors);
    if (index)
    {
        // The bitmap's 64 KiB index unit is rehashed now when hashNow asks for it, or with the
        // write of the block's last part: t = B - 64 KiB, which is 1,966,080 for 2 MiB blocks.
        if (hashNow || t + CSector4K::kBlockSize == m_nBlockSize)
        {
            // The bitmap ends a 64 KiB unit, so hashing runs from that unit's start through the
            // bitmap's end. A bitmap at 130,560 with S = 512 gives [65,536, 131,072).
            const uint64_t aligned = bitmapFileOffset & ~(kB64 - 1);
            index->UpdateIndex(aligned, bitmap - (bitmapFileOffset - aligned),
                               static_cast<uint32_t>(bitmapFileOffset + m_nBitmapSize - aligned), true);
        }
        index->UpdateIndex(dataFileOffset, data, CSector4K::kBlockSize, hashNow);
    }
    return true;
}

bool CVHDFile::CompleteSector(uint64_t diskOffset, uint8_t* sector)
{
    // The disk's own block read merges the whole chain below it.
    std::shared_ptr<CSectorConnectPool> noPool;
    std::shared_ptr<CSector4K> block;
    // The caller holds the mutex, as ReadBlock_ needs. diskOffset must be a sector start; the
    // sector is cut out of the 64 KiB block that contains it.
    if (!ReadBlock_(static_cast<uint32_t>(diskOffset / kB64), noPool, block, 0, nullptr, nullptr) || !block)
        return false;
    std::memcpy(sector, block->GetDataPtrForRead() + diskOffset % kB64, 512);
    return true;
}

bool CVHDFile::Write(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A zero length is refused. This path passes no index and flushes nothing.
    if (!ChangeToReadWriteMode(true) || length == 0)
        return false;
    const auto* src = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = length;
    // v is the VHD block and t the byte offset in it. Each pass writes up to the block's end, then
    // continues at t = 0 of the next block.
    uint64_t v = offset >> m_nBlockShift;
    uint32_t t = static_cast<uint32_t>(offset & m_nBlockMask);
    while (remaining > 0)
    {
        if (v >= m_nMaxTableEntries)
            return false;
        // With 2 MiB blocks, offset 2,097,000 and length 1,000 write 152 bytes at t = 2,097,000 in
        // block 0, then 848 bytes at t = 0 in block 1.
        const uint32_t n = std::min(remaining, m_nBlockSize - t);
        const uint32_t firstSector = t / 512;
        const uint32_t lastSector = (t + n - 1) / 512;
        const uint64_t blockStart = v << m_nBlockShift;
        // Every sector the write touches ends up marked, so a partly
        // covered one must first hold what the disk reads there. Read
        // before the window is taken for writing: the read moves it.
        uint8_t head[512], tail[512];
        const bool needHead = t % 512 != 0;
        // In that first pass the sector is 4,095 and t % 512 = 360, so only the head is read, and
        // (t + n) % 512 = 0 needs no tail. When both edges fall in one sector, reading the head
        // covers both.
        const bool needTail = (t + n) % 512 != 0 && (lastSector != firstSector || !needHead);
        if ((needHead && !CompleteSector(blockStart + uint64_t(firstSector) * 512, head)) ||
            (needTail && !CompleteSector(blockStart + uint64_t(lastSector) * 512, tail)))
        {
            LogWriteError(L", edge sector unreadable, dwBlockNum:", static_cast<uint32_t>((blockStart + t) / kB64));
            return false;
        }
        uint32_t entry = 0;
        if (!AccessFileOffset(static_cast<uint32_t>(v), entry, false, nullptr))
            return false;
        if (entry == vhd::kUnallocated)
        {
            uint32_t first = 0;
            // The block is allocated with no index, like the rest of the byte path.
            if (!AppendBlock(0, nullptr, &first) || first == 0 ||
                !AccessFileOffset(static_cast<uint32_t>(v), first, true, nullptr))
                return false;
        }
        uint8_t* bitmap = nullptr;
        uint64_t bitmapFileOffset = 0;
        if (ChangeLastBlockRegion_(static_cast<uint32_t>(v), true, bitmap, bitmapFileOffset) != Region::Ok)
        {
            LogWriteError(L" dwBlockNum:", static_cast<uint32_t>((v << m_nBlockShift) / kB64));
            return false;
        }
        uint8_t* data = bitmap + m_nBitmapSize;
        // The read edge sectors go in first and the payload over them, so each edge keeps the
        // bytes outside [t, t + n).
        if (needHead)
            std::memcpy(data + uint64_t(firstSector) * 512, head, 512);
        if (needTail)
            std::memcpy(data + uint64_t(lastSector) * 512, tail, 512);
        std::memcpy(data + t, src, n);
        // Marking every touched sector makes this disk the source of those sectors from now on.
        MarkSectors(bitmap, firstSector, lastSector);
        LogWrite(n / 512);
        src += n;
        remaining -= n;
        t = 0;
        ++v;
    }
    return true;
}

// ---- raw image access ------------------------------------------------------

bool CVHDFile::SetImageSize_(uint64_t size, int64_t time, CFileIndex* index)
{
    // Sets the raw file length (left sparse) and, when time >= 1, the last write time, then passes
    // both to the index. A call with the same size changes only the time.
    bool result = true;
    if (size != m_nFileSize)
    {
        CloseAllRegion(false);
        // A raw size set ahead of its bytes stays sparse; raw writes reserve.
        if (!m_FileMapping.SetLength(size, false))
            result = false;
        else
        {
            m_nFileSize = size;
            // The file's end is no longer ours: a reserve kept from before
            // would be trimmed out of the new bytes.
            m_nAppendCount = 0;
            m_nAppendSector = 0;
        }
    }
    // If the resize failed, the time is not set.
    if (time >= 1)
        result = result && LastWriteTime(m_FileMapping.GetPath(), static_cast<std::time_t>(time));
    if (index)
    {
        uint64_t capacity = m_nCapacity;
        // The index gets the time (0 when none was given) and the current size, which after a
        // failed resize is still the old one.
        result = index->UpdateImageInfo(time >= 1 ? uint64_t(time) : 0, m_nFileSize, &capacity, nullptr);
    }
    return result;
}

bool CVHDFile::SetImageSize(uint64_t size, int64_t time, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen())
        return false;
    // Only a size change switches to writable. A time-only call runs in the present mode.
    if (size != m_nFileSize && !ChangeToReadWriteMode(true))
        return false;
    return SetImageSize_(size, time, index);
}

bool CVHDFile::ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The offset is checked first, then the length against what remains, so offset + length never
    // overflows. With size 4,096 and offset 4,000, a length of 200 is refused because only 96
    // bytes remain.
    if (!m_FileMapping.IsOpen() || fileOffset > m_nFileSize || length > m_nFileSize - fileOffset)
        return false;
    if (length)
    {
        MappedRegionPtr view;
        // A separate view of just this range is mapped and copied out; the window set is left
        // alone.
        if (!m_FileMapping.Map(fileOffset, length, view))
        {
            LogReadError(static_cast<uint32_t>(fileOffset / kB64));
            return false;
        }
        std::memcpy(buffer, view->get_address(), length);
    }
    // done is set to the full length, since a partial read returns false.
    if (done)
        *done = length;
    return true;
}

bool CVHDFile::WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true))
        return false;
    // Growing the file here drops the reserve, because the new end holds the caller's bytes.
    if (m_nFileSize < fileOffset + length)
    {
        CloseAllRegion(false);
        if (!m_FileMapping.SetLength(fileOffset + length))
            return false;
        m_nFileSize = fileOffset + length;
        m_nAppendCount = 0;
        m_nAppendSector = 0;
    }
    // Written, not copied into a view: a file system without room then
    // answers an error instead of faulting the process.
    if (length && !m_FileMapping.WriteAt(fileOffset, buffer, length))
    {
        LogWriteError(L" offset:", static_cast<uint32_t>(fileOffset / kB64));
        return false;
    }
    if (done)
        *done = length;
    return true;
}

bool CVHDFile::ReadImageList_(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors)
{
    if (!m_FileMapping.IsOpen() || fileOffset > m_nFileSize || length > m_nFileSize - fileOffset)
        return false;
    if (length == 0)
        return true;
    // Blocks hold whole 64 KiB units, so reading starts at the unit holding fileOffset and the
    // window reaches the range's end.
    const uint64_t aligned = fileOffset & ~(kB64 - 1);
    uint8_t* at = nullptr;
    if (!ChangeLastBlockRegionOffset_(aligned, fileOffset + length - aligned, false, at))
    {
        LogReadError(static_cast<uint32_t>(aligned / kB64));
        return false;
    }
    uint32_t remaining = length;
    // For offset 70,000 and length 100,000: aligned = 65,536 and skip = 4,464. The first block
    // takes 61,072 bytes of the request, the second the other 38,928.
    uint32_t skip = static_cast<uint32_t>(fileOffset - aligned);
    uint64_t pos = aligned;
    for (auto& block : blocks)
    {
        if (remaining == 0)
            break;
        const uint32_t n = std::min(remaining, CSector4K::kBlockSize - skip);
        block->ClearData(false);
        block->m_BlockNum = static_cast<uint32_t>(pos / kB64);
        const uint64_t inWindow = pos - m_nRegionOffset;
        // A block shares the window's view only when all 64 KiB of its unit lie inside the mapped
        // window.
        if (inWindow + kB64 <= m_nRegionLength)
        {
            block->m_Region = m_LastRegion;
            block->m_RegionOffset = WindowOffset(at) + (pos - aligned);
        }
        else
        {
            // The file ends inside this block: a view would let a reader run
            // past the mapping, so its bytes are copied.
            uint8_t* own = block->GetDataPtrForWrite();
            if (!own)
                return false;
            // have is what the window holds of this unit, and the rest reads as zero. A file
            // ending 512 bytes into the unit gives 512 bytes and 65,024 zeros.
            const uint64_t have = m_nRegionLength - inWindow;
            std::memcpy(own, at + (pos - aligned), have);
            std::memset(own + have, 0, kB64 - have);
        }
        remaining -= n;
        skip = 0;
        pos += kB64;
    }
    // With too few blocks for the request the read fails, and the blocks already filled keep their
    // contents.
    if (remaining != 0)
        return false;
    LogRead(sectors);
    return true;
}

bool CVHDFile::ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadImageList_(fileOffset, length, blocks, sectors);
}

bool CVHDFile::WriteImageList(CSectorList& blocks, uint64_t fileOffset, uint32_t length, uint32_t sectors,
                              CFileIndex* index, bool hashNow)
{
    // Writes raw file bytes taken from 64 KiB blocks. The file first grows sparse through
    // SetImageSize_, which also drops the reserve; then the range is reserved and mapped as one
    // window.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true))
        return false;
    if (m_nFileSize < fileOffset + length && !SetImageSize_(fileOffset + length, 0, index))
        return false;
    if (length == 0)
        return true;
    uint8_t* at = nullptr;
    if (!m_FileMapping.Reserve(fileOffset, length) || !ChangeLastBlockRegionOffset_(fileOffset, length, true, at))
    {
        LogWriteError(L" offset:", static_cast<uint32_t>(fileOffset / kB64));
        return false;
    }
    uint32_t remaining = length;
    // p is the range's offset in its first 64 KiB unit and the place its bytes sit in the first
    // block; later blocks start at 0. Offset 70,000 takes the first block's bytes from 4,464.
    uint32_t p = static_cast<uint32_t>(fileOffset % kB64);
    uint64_t pos = fileOffset;
    for (auto& block : blocks)
    {
        if (remaining == 0)
            break;
        const uint32_t n = std::min(remaining, CSector4K::kBlockSize - p);
        // Each part goes to the index without bytes before the copy and with them after, keeping
        // the file's crash order.
        if (index)
            index->UpdateIndex(pos, nullptr, n, false);
        std::memcpy(at, block->GetDataPtrForRead() + p, n);
        if (index)
            index->UpdateIndex(pos, at, n, hashNow);
        // The window covers the whole range, so the parts follow one another in it.
        at += n;
        pos += n;
        remaining -= n;
        p = 0;
    }
    if (remaining != 0)
        return false;
    LogWrite(sectors);
    return true;
}

// ---- end of writing, close -------------------------------------------------

void CVHDFile::WriteEnd_(bool noFlush, CFileIndex* index)
{
    // The reserve goes back first, while the mapping is still writable, because moving the footer
    // needs that.
    ClearAppendBlock(noFlush, index);
    CloseAllRegion(noFlush);
    // A mapping that is still read-only means nothing was written since open or the last WriteEnd,
    // so the file time and the index stay as they are.
    if (!m_FileMapping.IsReadWrite())
        return;
    if (!noFlush)
        SyncFileSystem(m_FileMapping.Handle());
    if (!ChangeToReadWriteMode(false))
        return;
    const boost::filesystem::path path = m_FileMapping.GetPath();
    // Makes up to ten tries to set the file time 10 seconds ahead of now. After each failure it
    // waits 100 * attempt ms (0, 100, up to 900), at most 4.5 s in all.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        if (LastWriteTime(path, std::time(nullptr) + 10))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * attempt));
    }
    // The reader passed to the index is ReadImageList_, not ReadImageList, because this thread
    // already holds m_mutex and a std::mutex cannot be locked twice by the same thread.
    if (index)
        index->WriteEnd(noFlush, static_cast<uint64_t>(GetLastWriteTime()), GetImageSize(),
                        [this](uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t sectors) {
                            return ReadImageList_(offset, length, blocks, sectors) ? 1 : 0;
                        });
}

void CVHDFile::WriteEnd(bool noFlush, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // On a closed file, WriteEnd does nothing.
    if (m_FileMapping.IsOpen())
        WriteEnd_(noFlush, index);
}

bool CVHDFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_FileMapping.IsOpen())
    {
        // The full end of writing runs first, so the reserve is returned and the time is set
        // before the mapping closes. The path is taken before Close.
        WriteEnd_(noFlush, index);
        const boost::filesystem::path path = m_FileMapping.GetPath();
        CloseAllRegion(noFlush);
        m_FileMapping.Close();
        // The file is removed only after its mapping is closed.
        if (remove)
            RemoveFile(path);
        if (index)
            index->Close(noFlush, remove);
        ResetParams();
    }
    // The links to other disks are dropped even when no file was open.
    m_pNextLog = nullptr;
    m_pDownDisk = nullptr;
    m_pTopDisk = nullptr;
    return true;
}

bool CVHDFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

// ---- merge into the down disk ------------------------------------------------

bool CVHDFile::WriteToDownDisk(_writebackcommand* command, std::shared_ptr<CSector4K> buffer)
{
    _writebackstatus& status = command->m_Status;
    // Works in two passes. The first counts the 64 KiB parts that have any marked sector, to fix
    // the total; the second copies each such part and its map into buffer and writes it to the
    // down disk. The mutex is held per block while counting and per part while copying.
    status.Reset(command->m_Para);
    // finish sends the final report. It returns true only on success with no abort requested, so
    // an aborted merge still returns false.
    auto finish = [&](bool ok) {
        status.Result = ok ? 1 : 0;
        status.Final = 1;
        status.Abort = command->m_nAbort.load();
        command->Report();
        return ok && command->m_nAbort.load() == 0;
    };
    if (!IsOpen())
        return finish(false);
    CDiskBase* down = m_pDownDisk;
    if (!down || !down->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBack Error: DownDisk is not exist!");
        return finish(false);
    }
    if (m_nMaxTableEntries == 0 || !buffer)
        return finish(false);

    // A VHD block has B / kBlockSize parts. Part k's map starts k * (kBlockSize / 4096) bytes into
    // the bitmap, one map byte per 4,096 data bytes.
    const uint32_t parts = m_nBlockSize / CSector4K::kBlockSize;
    auto partMap = [&](uint8_t* bitmap, uint32_t k) { return bitmap + k * (CSector4K::kBlockSize / 4096); };
    uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (uint32_t v = 0; v < m_nMaxTableEntries; ++v)
        {
            uint8_t* bitmap = nullptr;
            uint64_t bitmapFileOffset = 0;
            Region region = ChangeLastBlockRegion_(v, false, bitmap, bitmapFileOffset);
            if (region == Region::Failed)
            {
                LogReadError(static_cast<uint32_t>((uint64_t(v) << m_nBlockShift) / kB64));
                return finish(false);
            }
            if (region == Region::Unallocated)
                continue;
            for (uint32_t k = 0; k < parts; ++k)
                if (!AllBytes(partMap(bitmap, k), CSector4K::kMapBytes, 0))
                    ++count;
        }
    }
    // A child with nothing to merge reports failure.
    if (count == 0)
        return finish(false);

    status.TotalSaveSize = count * CSector4K::kBlockSize;
    uint64_t done = 0;
    uint32_t lastPercent = 0;
    // Abort is checked once per VHD block, so a request takes effect after the current block's
    // parts.
    for (uint32_t v = 0; v < m_nMaxTableEntries && command->m_nAbort.load() == 0; ++v)
    {
        for (uint32_t k = 0; k < parts; ++k)
        {
            {
                // Held while the part is copied out, not while the down disk writes.
                std::lock_guard<std::mutex> lock(m_mutex);
                uint8_t* bitmap = nullptr;
                uint64_t bitmapFileOffset = 0;
                Region region = ChangeLastBlockRegion_(v, false, bitmap, bitmapFileOffset);
                // An unallocated block has no parts to send, so break moves on to the next block.
                if (region == Region::Unallocated)
                    break;
                if (region == Region::Failed)
                {
                    LogReadError(static_cast<uint32_t>((uint64_t(v) << m_nBlockShift) / kB64));
                    return finish(false);
                }
                const uint8_t* map = partMap(bitmap, k);
                if (AllBytes(map, CSector4K::kMapBytes, 0))
                    continue;
                uint8_t* into = buffer->GetDataPtrForWrite();
                if (!into)
                {
                    LogReadError(static_cast<uint32_t>((uint64_t(v) << m_nBlockShift) / kB64 + k));
                    return finish(false);
                }
                // The disk block number of part k is v * (B / 64 KiB) + k. With 2 MiB blocks, v =
                // 3 and k = 5 give 101.
                buffer->m_BlockNum =
                    static_cast<uint32_t>(((uint64_t(v) << m_nBlockShift) + uint64_t(k) * kB64) / kB64);
                std::memcpy(into, bitmap + m_nBitmapSize + uint64_t(k) * kB64, CSector4K::kBlockSize);
                std::memcpy(buffer->m_SectorMap, map, CSector4K::kMapBytes);
            }
            // The down disk gets the part with its map and hashes it at once, while this disk's
            // lock is not held.
            if (!down->Write(buffer, 0, nullptr, true))
            {
                ORVANE_LOG(L"SaveWriteBack Error: Write to Downdisk have error!");
                return finish(false);
            }
            ++done;
            const uint32_t percent = static_cast<uint32_t>(done * 100 / count);
            // A report goes out only when the whole percentage changes, so at most 100 progress
            // reports are sent.
            if (percent != lastPercent)
            {
                lastPercent = percent;
                status.Percent = percent;
                status.CurSaveSize = done * CSector4K::kBlockSize;
                status.Result = 1;
                status.Final = 0;
                status.Abort = command->m_nAbort.load();
                command->Report();
            }
        }
    }
    // The down disk ends its writing even after an abort. finish then reports Result 1 with the
    // abort flag and returns false.
    down->WriteEnd(false, nullptr);
    return finish(true);
}
