// The client's VHD reader and writer.
#include "OrvaneInstall/vhd/VHD.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace fs = boost::filesystem;

namespace
{
uint64_t RoundUp512(uint64_t n)
{
    return (n + 511) & ~uint64_t(511);
}

// ".\" and the file name, UTF-16LE, no terminator.
std::vector<uint8_t> LocatorText(const fs::path& parentName)
{
    const std::u16string text = to_utf16(L".\\" + utf82ws(parentName.filename().string()));
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i)
        StoreLE16(&bytes[2 * i], static_cast<uint16_t>(text[i]));
    return bytes;
}

// The largest piece of a footprint copy held in memory at once.
constexpr size_t kCopyChunk = 4u << 20;
}  // namespace

// Destruction closes the descriptor, so a temporary CVHD, such as the ones in CreateVHDFile,
// releases its file when the call returns.
CVHD::~CVHD()
{
    Close();
}

// A short count (end of file, full disk) is a failure.
bool CVHD::PRead(uint64_t offset, void* data, size_t length) const
{
    // Both values are range-checked before being narrowed to the signed types ReadBinaryFile
    // takes, so a length over INT32_MAX fails instead of wrapping. The read succeeds only when the
    // full length arrived.
    int done = 0;
    return length <= size_t(INT32_MAX) && offset <= uint64_t(INT64_MAX) &&
           ReadBinaryFile(m_hFile, data, int(length), int64_t(offset), &done) && size_t(done) == length;
}

// This uses the same range checks as PRead. Success means only what WriteBinaryFile reports.
bool CVHD::PWrite(uint64_t offset, const void* data, size_t length) const
{
    return length <= size_t(INT32_MAX) && offset <= uint64_t(INT64_MAX) &&
           WriteBinaryFile(m_hFile, data, int(length), int64_t(offset));
}

bool CVHD::Open(const fs::path& path, bool readOnly)
{
    Close();
    // Read-only is enough for a file that is only read. Parents in a chain are opened this way.
    const int fd = ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    if (fd == -1)
        return false;
    m_hFile = fd;
    VHD_DISK_FOOTER footer;
    VHD_SPARSE_HEADER header;
    struct stat st;
    const char* fault = nullptr;
    // Each check relies on the ones before it. The footer copy at offset 0 must carry its cookie,
    // and fixed disks are refused. DataOffset must lie inside the file before the header is read
    // from there.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        fault = "not a regular file";
    else if (!PRead(0, footer.m_Bytes, sizeof footer.m_Bytes) || !footer.HasCookie())
        fault = "no footer";
    else if (footer.DiskType() != vhd::kDiskDynamic && footer.DiskType() != vhd::kDiskDifferencing)
        fault = "not a dynamic or differencing disk";
    else if (footer.DataOffset() > uint64_t(st.st_size) ||
             !PRead(footer.DataOffset(), header.m_Bytes, sizeof header.m_Bytes) || !header.HasCookie())
        fault = "no dynamic header";
    if (fault == nullptr)
    {
        const uint32_t blockSize = header.BlockSize();
        // This is computed in 64 bits, so MaxTableEntries * 4 cannot wrap. For example, a table at
        // 1536 with 5120 entries ends at 22016, and that end must not pass the file size.
        const uint64_t tableEnd = header.TableOffset() + uint64_t(header.MaxTableEntries()) * 4;
        // getPowerOfTwo also supplies m_nBlockShift in SetupImageParam, so a size it maps to 0 is
        // refused here, along with any size outside 64 KiB to 256 MiB.
        if (getPowerOfTwo(blockSize) == 0 || blockSize < kMinBlockSize || blockSize > kMaxBlockSize)
            fault = "block size out of range";
        else if (header.TableOffset() > uint64_t(st.st_size) || tableEnd > uint64_t(st.st_size))
            fault = "block table outside the file";
    }
    if (fault != nullptr)
    {
        ORVANE_LOG(L"CVHD::Open refused " << path.wstring() << L": " << fault);
        // A refused file leaves the object closed, with m_hFile at -1.
        Close();
        return false;
    }
    SetupImageParam(path, fd, footer, header);
    return true;
}

void CVHD::SetupImageParam(const fs::path& path, int handle, const VHD_DISK_FOOTER& footer,
                           const VHD_SPARSE_HEADER& header)
{
    m_Path = path;
    m_hFile = handle;
    struct stat st;
    // If fstat fails, the size is 0. AppendBlock then refuses to grow the file, and
    // BlockReachesEnd holds for every sector.
    m_nFileSize = ::fstat(handle, &st) == 0 ? uint64_t(st.st_size) : 0;
    m_nVirtualSize = footer.CurrentSize();
    m_nTimeStamp = footer.TimeStamp();
    m_UniqueId = footer.UniqueId();
    m_nDiskType = footer.DiskType();
    m_nTableOffset = header.TableOffset();
    m_nTableEntries = header.MaxTableEntries();
    m_nBlockSize = header.BlockSize();
    // Offsets are split as offset >> m_nBlockShift for the block and offset & m_nBlockMask within
    // it. With 2 MiB blocks the mask is 0x1FFFFF, so an offset of 5 MiB lies 1 MiB into its block.
    m_nBlockMask = m_nBlockSize - 1;
    m_nBlockShift = uint32_t(getPowerOfTwo(m_nBlockSize));
    // There is one bit per 512-byte sector, so one byte covers 4096 bytes of data. A 2 MiB block
    // needs 512 bytes, and a 64 KiB block needs 16 bytes, rounded up to 512. A 256 MiB block needs
    // 65536 bytes.
    m_nBitmapSize = uint32_t(RoundUp512(m_nBlockSize / 4096));
    m_ParentName = GetParentVHDFilename(&header);
    // The cache belongs to the previous file, so the next AccessFileOffset reloads it from this
    // one.
    m_Table.clear();
}

void CVHD::Close()
{
    // m_hFile is reset to -1 afterwards, so a second Close closes nothing.
    if (m_hFile != -1)
        ::close(m_hFile);
    m_hFile = -1;
    m_Table.clear();
    // clear alone keeps the capacity; shrink_to_fit releases the table memory as well.
    m_Table.shrink_to_fit();
}

bool CVHD::Flush()
{
    return m_hFile != -1 && SyncFileSystem(m_hFile);
}

bool CVHD::LoadTable()
{
    // The table is loaded at most once. With 0 entries this returns true with an empty cache.
    if (!m_Table.empty() || m_nTableEntries == 0)
        return m_Table.size() == m_nTableEntries;
    // The table is read into a local vector and moved in only after a full read. A failed read
    // therefore leaves the cache empty, and the next call tries again.
    std::vector<uint32_t> table(m_nTableEntries);
    if (!PRead(m_nTableOffset, table.data(), table.size() * 4))
        return false;
    m_Table = std::move(table);
    return true;
}

bool CVHD::AccessFileOffset(uint32_t block, uint32_t& entry, bool write)
{
    if (m_hFile == -1 || !LoadTable() || block >= m_nTableEntries || m_Table.size() != m_nTableEntries)
        return false;
    if (!write)
    {
        // The cache holds entries as stored on disk, big-endian, so each read converts.
        entry = LoadBE32(reinterpret_cast<const uint8_t*>(&m_Table[block]));
        return true;
    }
    uint32_t stored;
    StoreBE32(reinterpret_cast<uint8_t*>(&stored), entry);
    // The file is written first, and the cache changes only after that write succeeds, so the
    // cache never holds an entry the file lacks.
    if (!PWrite(m_nTableOffset + uint64_t(block) * 4, &stored, 4))
        return false;
    m_Table[block] = stored;
    return true;
}

uint64_t CVHD::Footprint() const
{
    return RoundUp512(uint64_t(m_nBlockSize) + m_nBitmapSize);
}

bool CVHD::AppendBlock(uint32_t& sector)
{
    VHD_DISK_FOOTER footer;
    // The footer copy at offset 0 is what gets rewritten at the new end of the file.
    if (m_hFile == -1 || !PRead(0, footer.m_Bytes, sizeof footer.m_Bytes))
        return false;
    const uint64_t oldEnd = RoundUp512(m_nFileSize);
    // The new block starts where the old footer lay. For example, with m_nFileSize 22528, oldEnd
    // is 22528 and the block starts at 22016, which is sector 43.
    const uint64_t start = oldEnd - vhd::kFooterSize;
    // The start sector must stay below vhd::kUnallocated, or the table entry could not tell the
    // block from an unallocated one.
    if (oldEnd < vhd::kFooterSize || start / kSectorSize >= vhd::kUnallocated)
        return false;
    // This continues the example with 2 MiB blocks: 22528 + 2097152 + 512 = 2120192 bytes. The
    // footer then goes at 2119680.
    const uint64_t length = oldEnd + RoundUp512(m_nBlockSize) + m_nBitmapSize;
    if (::ftruncate(m_hFile, static_cast<off_t>(length)) != 0)
    {
        ORVANE_LOG(L"CVHD::AppendBlock cannot grow " << m_Path.wstring() << L", errno " << errno);
        return false;
    }
    m_nFileSize = length;
    if (!PWrite(length - vhd::kFooterSize, footer.m_Bytes, sizeof footer.m_Bytes))
        return false;
    // The zeroed bitmap is at least 512 bytes for any block size Open accepts, so it covers the
    // old footer's bytes. The data part lies past the old end, in space the ftruncate growth
    // added.
    const std::vector<uint8_t> zero(m_nBitmapSize, 0);
    if (!PWrite(start, zero.data(), zero.size()))
        return false;
    sector = uint32_t(start / kSectorSize);
    return true;
}

bool CVHD::Write(uint64_t offset, const void* data, uint32_t length, uint32_t& written)
{
    if (m_hFile == -1 || (data == nullptr && length != 0))
        return false;
    // A range off the sector grid would be stored but marked nowhere.
    if (offset % kSectorSize != 0 || length % kSectorSize != 0)
        return false;
    // Checking length against size - offset keeps offset + length from wrapping.
    if (offset > m_nVirtualSize || length > m_nVirtualSize - offset)
        return false;
    const auto* src = static_cast<const uint8_t*>(data);
    // For example, with 2 MiB blocks, offset 3 MiB and length 2 MiB, the first pass writes 1 MiB
    // into block 1 from 1 MiB in. The second pass writes 1 MiB into block 2 from its start.
    uint64_t block = offset >> m_nBlockShift;
    uint32_t inBlock = uint32_t(offset & m_nBlockMask);
    uint32_t left = length;
    std::vector<uint8_t> bitmap(m_nBitmapSize);
    while (left > 0)
    {
        if (block >= m_nTableEntries)
            return false;
        uint32_t sector = 0;
        if (!AccessFileOffset(uint32_t(block), sector, false))
            return false;
        if (sector == vhd::kUnallocated)
        {
            // A missing block is appended at the file's end first, and only then is its sector
            // recorded in the table.
            if (!AppendBlock(sector) || !AccessFileOffset(uint32_t(block), sector, true))
                return false;
        }
        const uint32_t bytes = std::min(left, m_nBlockSize - inBlock);
        const uint32_t mapBytes = m_nBlockSize / 4096;
        // A full block needs no old bitmap. Every data bit is set, and the padding past mapBytes
        // stays zero.
        if (bytes == m_nBlockSize)
        {
            std::fill(bitmap.begin(), bitmap.end(), 0);
            std::fill(bitmap.begin(), bitmap.begin() + mapBytes, 0xFF);
        }
        else
        {
            // For a partial write the stored bitmap is read and the new sectors are ORed in, most
            // significant bit first. For example, with inBlock 4096 and 1024 bytes, sectors 8 and
            // 9 set 0xC0 in byte 1.
            if (!PRead(uint64_t(sector) * kSectorSize, bitmap.data(), bitmap.size()))
                return false;
            const uint32_t first = inBlock / kSectorSize;
            const uint32_t end = std::min(first + bytes / kSectorSize, m_nBlockSize / kSectorSize);
            for (uint32_t s = first; s < end; ++s)
                bitmap[s / 8] |= uint8_t(0x80u >> (s % 8));
        }
        const uint64_t base = uint64_t(sector) * kSectorSize;
        // The data goes before the bitmap. If the data write fails, no bit claims the sectors it
        // was meant to fill.
        if (!PWrite(base + m_nBitmapSize + inBlock, src, bytes) || !PWrite(base, bitmap.data(), bitmap.size()))
        {
            ORVANE_LOG(L"CVHD::Write failed: " << m_Path.wstring() << L", offset: " << offset << L", errno "
                                               << errno);
            return false;
        }
        src += bytes;
        left -= bytes;
        ++block;
        inBlock = 0;
    }
    // written is set only when every block succeeded.
    written = length;
    return true;
}

bool CVHD::Read_(CSector4K* unit)
{
    if (m_hFile == -1 || unit == nullptr)
        return false;
    // The unit's number times its size gives the disk offset. A unit lies inside one block, so a
    // single table entry and a single bitmap slice describe it.
    const uint64_t at = uint64_t(unit->m_BlockNum) * CSector4K::kBlockSize;
    const uint64_t block = at >> m_nBlockShift;
    uint32_t sector = 0;
    if (block >= m_nTableEntries || !AccessFileOffset(uint32_t(block), sector, false))
        return false;
    // For an unallocated block the unit is left untouched, and true is returned.
    if (sector == vhd::kUnallocated)
        return true;
    const uint64_t inBlock = at & m_nBlockMask;
    const uint64_t base = uint64_t(sector) * kSectorSize;
    uint8_t map[CSector4K::kMapBytes];
    // Each bitmap byte covers 4096 data bytes, so a unit 128 KiB into its block starts at bitmap
    // byte 32.
    if (!PRead(base + inBlock / 4096, map, sizeof map))
        return false;
    std::memcpy(unit->m_SectorMap, map, sizeof map);
    // When none of the unit's sectors is marked here, no data is read.
    if (unit->IsMapEmpty())
        return true;
    uint8_t* buffer = unit->GetDataPtrForWrite();
    // The whole unit's data is read even when only some of its sectors are marked.
    return buffer != nullptr && PRead(base + m_nBitmapSize + inBlock, buffer, CSector4K::kBlockSize);
}

bool CVHD::Read(CSectorList& units, const std::shared_ptr<CSector4KPool>& pool)
{
    if (m_hFile == -1 || units.empty())
        return false;
    size_t complete = 0;
    for (auto& unit : units)
    {
        // A unit whose map is already full is skipped, so data that a child supplied is never read
        // again from a parent.
        if (!unit->IsMapFull())
        {
            if (unit->IsMapEmpty())
            {
                if (!Read_(unit.get()))
                    return false;
            }
            else
            {
                // A partly filled unit is read into a fresh pool unit and merged in. Without a
                // pool, such a unit makes the read fail.
                std::shared_ptr<CSector4K> fresh = pool ? pool->GetNew() : nullptr;
                if (!fresh)
                    return false;
                fresh->ClearData(false);
                fresh->m_BlockNum = unit->m_BlockNum;
                if (!Read_(fresh.get()) || !unit->Merge(fresh.get(), false))
                    return false;
            }
        }
        if (unit->IsMapFull())
            ++complete;
    }
    // The same list goes to the parent, which again skips full units. The walk ends at the first
    // file that completes every unit, or at the top of the chain.
    if (complete < units.size() && m_pParent != nullptr)
        return m_pParent->Read(units, pool);
    return true;
}

bool CVHD::EraseData(uint64_t offset, uint64_t length)
{
    if (m_hFile == -1 || length == 0)
        return false;  // a range of no bytes holds no whole sector
    if (offset > UINT64_MAX - length)
        return false;
    // For example, offset 100 and length 1000 give end 1100, firstSector 1 and endSector 2, so
    // only sector 1 is cleared.
    const uint64_t end = offset + length;
    const uint64_t firstSector = (offset + kSectorSize - 1) / kSectorSize;  // boundary at or after the start
    const uint64_t endSector = end / kSectorSize;                            // boundary at or before the end
    std::vector<uint8_t> bitmap(m_nBitmapSize);
    bool result = false;
    // This is clamped to the table. The m_nTableEntries == 0 check that follows returns before the
    // loop uses it.
    const uint64_t lastBlock = std::min<uint64_t>(end >> m_nBlockShift, uint64_t(m_nTableEntries) - 1);
    if (m_nTableEntries == 0)
        return false;
    for (uint64_t block = offset >> m_nBlockShift; block <= lastBlock; ++block)
    {
        uint32_t sector = 0;
        if (!AccessFileOffset(uint32_t(block), sector, false))
            return false;
        if (sector == vhd::kUnallocated)
        {
            result = true;
            continue;
        }
        // The bitmap of this block would reach the footer, so its entry is set to unallocated
        // instead.
        if (BlockReachesEnd(sector))
        {
            uint32_t none = vhd::kUnallocated;
            AccessFileOffset(uint32_t(block), none, true);
            continue;
        }
        const uint64_t base = uint64_t(sector) * kSectorSize;
        // A block whose bitmap cannot be read is left as it is.
        if (!PRead(base, bitmap.data(), bitmap.size()))
            continue;
        // This is the block's first sector on the disk. With 2 MiB blocks, block 3 starts at
        // sector 12288 and ends before sector 16384.
        const uint64_t blockFirst = (block << m_nBlockShift) / kSectorSize;
        const uint64_t blockEnd = blockFirst + m_nBlockSize / kSectorSize;
        const uint64_t from = std::max(firstSector, blockFirst);
        const uint64_t to = std::min(endSector, blockEnd);
        for (uint64_t s = from; s < to; ++s)
        {
            const uint64_t i = s - blockFirst;
            // This uses the same most-significant-bit-first layout as Write. Only the bitmap
            // changes, and the data bytes stay in the file.
            bitmap[i / 8] &= uint8_t(~(0x80u >> (i % 8)));
        }
        // The final result is true when any block was unallocated or had its bitmap rewritten. A
        // bitmap write that fails returns false at once.
        result = PWrite(base, bitmap.data(), bitmap.size());
        if (!result)
            return false;
    }
    return result;
}

bool CVHD::CopyFootprint(uint32_t fromSector, uint32_t toSector)
{
    const uint64_t footprint = Footprint();
    // The copy holds at most 4 MiB. A 2 MiB block's footprint of 2097664 bytes goes in one pass,
    // while a 256 MiB block's 268500992 bytes take 65 passes, the last one 65536 bytes long.
    std::vector<uint8_t> buffer(std::min<uint64_t>(footprint, kCopyChunk));
    const uint64_t from = uint64_t(fromSector) * kSectorSize;
    const uint64_t to = uint64_t(toSector) * kSectorSize;
    for (uint64_t done = 0; done < footprint;)
    {
        const size_t n = size_t(std::min<uint64_t>(buffer.size(), footprint - done));
        // Zeroing before the read means that a part past m_nFileSize is written as zeros.
        std::fill(buffer.begin(), buffer.begin() + n, 0);
        // The last block may end short of a footprint (a file cut after
        // its data): what is missing reads as zeros.
        const uint64_t at = from + done;
        if (at < m_nFileSize)
        {
            const size_t have = size_t(std::min<uint64_t>(n, m_nFileSize - at));
            if (!PRead(at, buffer.data(), have))
                return false;
        }
        if (!PWrite(to + done, buffer.data(), n))
            return false;
        done += n;
    }
    return true;
}

bool CVHD::DeleteEmptyBlock()
{
    // A closed file or an unreadable table changes nothing and still reports true.
    if (m_hFile == -1 || !LoadTable())
        return true;
    struct Item
    {
        uint32_t index;
        uint32_t sector;
    };
    std::vector<Item> used, empty;
    std::vector<uint8_t> bitmap(m_nBitmapSize);
    const uint32_t mapBytes = m_nBlockSize / 4096;
    for (uint32_t i = 0; i < m_nTableEntries; ++i)
    {
        uint32_t sector = 0;
        if (!AccessFileOffset(i, sector, false) || sector == vhd::kUnallocated)
            continue;
        if (BlockReachesEnd(sector))
        {
            uint32_t none = vhd::kUnallocated;
            AccessFileOffset(i, none, true);
            continue;
        }
        if (!PRead(uint64_t(sector) * kSectorSize, bitmap.data(), bitmap.size()))
            continue;
        // Only the data bits are tested; the bitmap's padding is ignored. A block with no set bit
        // counts as empty.
        const bool any = std::any_of(bitmap.begin(), bitmap.begin() + mapBytes, [](uint8_t b) { return b != 0; });
        (any ? used : empty).push_back({i, sector});
    }
    const auto bySector = [](const Item& a, const Item& b) { return a.sector < b.sector; };
    // Blocks may start no lower than this, the table's end rounded up to a sector.
    const uint64_t tableEnd = RoundUp512(m_nTableOffset + uint64_t(m_nTableEntries) * 4);
    const uint64_t footprint = Footprint();
    // With 2 MiB blocks, the 2097664-byte footprint is 4097 sectors.
    const uint32_t footprintSectors = uint32_t(footprint / kSectorSize);
    uint64_t newEnd = tableEnd;
    // Moves the last used block to `toSector`; false when the copy failed.
    const auto moveLast = [&](uint32_t toSector) {
        Item& last = used.back();
        uint32_t target = toSector;
        // The table entry is repointed only after the copy. A failed copy leaves it naming the old
        // place. The re-sort that follows keeps used.back() as the highest block.
        if (!CopyFootprint(last.sector, toSector) || !AccessFileOffset(last.index, target, true))
            return false;
        last.sector = toSector;
        std::sort(used.begin(), used.end(), bySector);
        return true;
    };
    if (!used.empty())
    {
        // Sorting both lists by sector lets step a pair the lowest hole with the highest used
        // block.
        std::sort(used.begin(), used.end(), bySector);
        std::sort(empty.begin(), empty.end(), bySector);
        // a. Fill holes with the last blocks.
        while (!empty.empty() && empty.front().sector < used.back().sector)
        {
            // The hole's entry goes first: killed after the copy, the file
            // must not have two entries naming the same block.
            const Item hole = empty.front();
            uint32_t none = vhd::kUnallocated;
            if (!AccessFileOffset(hole.index, none, true))
                break;
            empty.erase(empty.begin());
            if (!moveLast(hole.sector))
                break;
        }
        // b. Pull the blocks down to the table.
        while (tableEnd + footprint < uint64_t(used.front().sector) * kSectorSize)
        {
            // The last block goes exactly one footprint below the lowest one. For example, with
            // tableEnd 22016 and the lowest block at sector 8201, the target is 8201 - 4097 =
            // 4104. Then 22016 + 2097664 is no longer below 4104 * 512 = 2101248, so the loop
            // stops.
            const uint32_t target = used.front().sector - footprintSectors;
            if (!moveLast(target))
                break;
        }
        // c. Close gaps wider than a footprint, walking from the lowest
        // block again after each move; each block moves at most once here,
        // so the step ends.
        std::vector<uint32_t> moved;
        for (bool again = true; again;)
        {
            again = false;
            for (size_t k = 0; k + 1 < used.size(); ++k)
            {
                const uint64_t start = uint64_t(used[k].sector) * kSectorSize;
                // A block moves in only when a whole footprint fits between block k's end and
                // block k+1. With 4097-sector footprints, blocks at sectors 43 and 8237 leave
                // room, but blocks at 43 and 8194 do not.
                if (start + 2 * footprint >= uint64_t(used[k + 1].sector) * kSectorSize)
                    continue;
                // Once the highest block is one already moved in this step, every k is skipped and
                // step c ends. A failed move also ends it, because again stays false.
                if (std::find(moved.begin(), moved.end(), used.back().index) != moved.end())
                    continue;
                moved.push_back(used.back().index);
                if (!moveLast(uint32_t((start + footprint) / kSectorSize)))
                    break;
                again = true;
                break;
            }
        }
        // d.
        newEnd = RoundUp512(uint64_t(used.back().sector) * kSectorSize + footprint);
    }
    // The file is cut only when its end would shrink. With no used block, newEnd is the table's
    // end.
    if (newEnd + vhd::kFooterSize < m_nFileSize)
    {
        VHD_DISK_FOOTER footer;
        // The footer copy goes to newEnd, and ftruncate drops every byte past it.
        if (PRead(0, footer.m_Bytes, sizeof footer.m_Bytes) &&
            PWrite(newEnd, footer.m_Bytes, sizeof footer.m_Bytes) &&
            ::ftruncate(m_hFile, static_cast<off_t>(newEnd + vhd::kFooterSize)) == 0)
        {
            m_nFileSize = newEnd + vhd::kFooterSize;
            // The empty blocks still in the list may point past the new end, so their entries are
            // cleared only once the cut succeeded. Holes filled in step a were cleared earlier.
            for (const Item& e : empty)
            {
                uint32_t none = vhd::kUnallocated;
                AccessFileOffset(e.index, none, true);
            }
        }
    }
    // The result is true whatever was moved or cut.
    return true;
}

bool CVHD::Create(const fs::path& path, uint64_t virtualSize, CVHD* parent)
{
    Close();
    // O_TRUNC discards an existing file's contents.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
    {
        ORVANE_LOG(L"CVHD::Create cannot create " << path.wstring() << L", errno " << errno);
        return false;
    }
    m_hFile = fd;
    const bool child = parent != nullptr;
    uint32_t blockSize = kDefaultBlockSize;
    // A child takes its parent's block size, so both files split offsets the same way.
    if (child && parent->BlockSize() != 0)
        blockSize = parent->BlockSize();
    // The virtual size is rounded up to whole sectors; for example, 1000 bytes become 1024.
    const uint64_t size = RoundUp512(virtualSize);
    const uint64_t tableOffset = child ? kDifferencingTableOffset : kDynamicTableOffset;
    VHD_DISK_FOOTER footer;
    VHD_SPARSE_HEADER header;
    // Each helper is treated as failing when it returns 0.
    bool ok = CreateVhdFooter(size, child ? vhd::kDiskDifferencing : vhd::kDiskDynamic, vhd::kFooterSize,
                              &footer) != 0 &&
              CreateSparseHeader(tableOffset, size, blockSize, &header) != 0;
    std::vector<uint8_t> locatorText;
    if (ok && child)
    {
        const fs::path name = parent->Path().filename();
        locatorText = LocatorText(name);
        // The locator area holds 512 bytes. Longer text is cut, and the length field records what
        // was kept before padding.
        if (locatorText.size() > kLocatorSpace)
            locatorText.resize(kLocatorSpace);
        PARENT_DRIVE_LOCATOR locator{};
        std::memcpy(locator.m_Bytes + vhd::locator::kPlatformCode, "W2ru", 4);
        StoreBE32(locator.m_Bytes + vhd::locator::kDataSpace, kLocatorSpace);
        StoreBE32(locator.m_Bytes + vhd::locator::kDataLength, uint32_t(locatorText.size()));
        StoreBE64(locator.m_Bytes + vhd::locator::kDataOffset, kLocatorOffset);
        ok = UpdateSparseHeaderForChild(tableOffset, parent->UniqueId(), parent->TimeStamp(), name, &locator, 1,
                                        &header);
        // The text is padded with zeros to fill the locator area written below.
        locatorText.resize(kLocatorSpace, 0);
    }
    const uint64_t entries = header.MaxTableEntries();
    ok = ok && PWrite(0, footer.m_Bytes, sizeof footer.m_Bytes) &&
         PWrite(vhd::kFooterSize, header.m_Bytes, sizeof header.m_Bytes) &&
         (!child || PWrite(kLocatorOffset, locatorText.data(), locatorText.size()));
    if (ok)
    {
        // Every 0xFF byte makes each entry 0xFFFFFFFF, that is, unallocated. With 5120 entries the
        // table spans 1536 to 22016 on a dynamic disk.
        const std::vector<uint8_t> table(entries * 4, 0xFF);
        // The closing footer follows the table, rounded up to a sector. That rounded end is also
        // where AppendBlock later places the first block.
        ok = PWrite(tableOffset, table.data(), table.size()) &&
             PWrite(RoundUp512(tableOffset + entries * 4), footer.m_Bytes, sizeof footer.m_Bytes);
    }
    if (!ok)
    {
        // The partly written file stays on disk, with its descriptor closed.
        ORVANE_LOG(L"CVHD::Create failed writing " << path.wstring() << L", errno " << errno);
        Close();
        return false;
    }
    // SetupImageParam takes the size by fstat, so m_nFileSize includes the closing footer.
    SetupImageParam(path, fd, footer, header);
    return true;
}

bool CVHD::Create(const fs::path& path, const fs::path& parentPath)
{
    CVHD parent;
    // The parent is opened read-only, only to take its size, block size, id, timestamp and name.
    if (!parent.Open(parentPath, true))
        return false;
    const bool ok = Create(path, parent.VirtualSize(), &parent);
    m_pParent = nullptr;  // the temporary parent goes away here
    return ok;
}

bool CVHD::ChangeParentVHD(CVHD* parent, bool force)
{
    // A new parent must be open and of the same virtual size, and only a differencing file can
    // take one.
    if (m_hFile == -1 || m_nDiskType != vhd::kDiskDifferencing || parent == nullptr || !parent->IsOpen() ||
        parent->VirtualSize() != m_nVirtualSize)
        return false;
    const fs::path name = parent->Path().filename();
    // When the name matches and force is not set, nothing is written and the call still succeeds.
    if (!force && m_ParentName == name)
        return true;
    // The file's modification time is saved here and put back after the header rewrite.
    const int64_t lastWrite = LastWriteTime(m_Path);
    VHD_DISK_FOOTER footer;
    VHD_SPARSE_HEADER header;
    // The header is found through the DataOffset of the footer copy at offset 0.
    bool ok = PRead(0, footer.m_Bytes, sizeof footer.m_Bytes) &&
              PRead(footer.DataOffset(), header.m_Bytes, sizeof header.m_Bytes);
    if (ok)
    {
        std::vector<uint8_t> text = LocatorText(name);
        uint32_t space = 0;
        uint64_t dataOffset = 0;
        // The first locator with both a nonzero space and a nonzero offset is reused.
        for (uint32_t i = 0; i < vhd::kLocatorCount; ++i)
        {
            const uint8_t* entry = header.Locator(i);
            space = LoadBE32(entry + vhd::locator::kDataSpace);
            dataOffset = LoadBE64(entry + vhd::locator::kDataOffset);
            if (space != 0 && dataOffset != 0)
                break;
            space = 0;
            dataOffset = 0;
        }
        // Only a locator area inside the file is rewritten: a damaged
        // header could point it anywhere, the block table included.
        const uint64_t tableEnd = m_nTableOffset + uint64_t(m_nTableEntries) * 4;
        // An area above 64 KiB, one before 1536, one past the file's end, or one overlapping the
        // table is dropped. An area at 1536 of 512 bytes, before a table at 2048, only touches the
        // table and is kept.
        if (space > 64u * 1024 || dataOffset < kLocatorOffset || dataOffset > m_nFileSize ||
            space > m_nFileSize - dataOffset ||
            (dataOffset < tableEnd && dataOffset + space > m_nTableOffset))
        {
            space = 0;
            dataOffset = 0;
        }
        PARENT_DRIVE_LOCATOR locator{};
        // With no usable area, the locator stays all zeros. The header still gets the new parent's
        // id, timestamp and name.
        if (space != 0)
        {
            std::memcpy(locator.m_Bytes + vhd::locator::kPlatformCode, "W2ru", 4);
            StoreBE32(locator.m_Bytes + vhd::locator::kDataSpace, space);
            StoreBE32(locator.m_Bytes + vhd::locator::kDataLength,
                      std::min<uint32_t>(space, uint32_t(text.size())));
            StoreBE64(locator.m_Bytes + vhd::locator::kDataOffset, dataOffset);
        }
        ok = UpdateSparseHeaderForChild(m_nTableOffset, parent->UniqueId(), parent->TimeStamp(), name, &locator, 1,
                                        &header);
        // The text before the header that points to it: a header written
        // first could name a locator whose text never arrived.
        text.resize(space, 0);
        ok = ok && (space == 0 || PWrite(dataOffset, text.data(), text.size())) &&
             PWrite(footer.DataOffset(), header.m_Bytes, sizeof header.m_Bytes);
    }
    if (ok)
    {
        // The modification time is restored only when it could be read at the start.
        if (lastWrite != LastWriteTimeError)
            LastWriteTime(m_Path, std::time_t(lastWrite));
        // The in-memory parent changes only after both writes succeeded.
        m_ParentName = name;
        m_pParent = parent;
    }
    ORVANE_LOG(L"ChangeParentVHD, VHD : " << m_Path.wstring() << L" , Change Parent VHD to : " << name.wstring()
                                          << L", result:" << (ok ? 1 : 0));
    return ok;
}

bool CreateVHDFile(const fs::path& path, const fs::path& parentPath)
{
    CVHD vhd;
    return vhd.Create(path, parentPath);
}

bool CreateVHDFile(const fs::path& path, uint64_t virtualSize)
{
    CVHD vhd;
    return vhd.Create(path, virtualSize, nullptr);
}

bool CreateVHDFile(const fs::path& path, CVHD* parent)
{
    // The new child needs an open parent to take its size, block size, id and name from.
    if (parent == nullptr || !parent->IsOpen())
        return false;
    CVHD vhd;
    return vhd.Create(path, parent->VirtualSize(), parent);
}

bool ChangeParentVHDFile(const fs::path& path, CVHD* parent)
{
    CVHD vhd;
    // The file is opened read-write, and an unchanged parent name writes nothing.
    return vhd.Open(path, false) && vhd.ChangeParentVHD(parent, false);
}

std::vector<std::wstring> GetVHDChildList(const fs::path& path, bool fullPath)
{
    std::vector<std::wstring> list;
    std::vector<fs::path> seen;
    fs::path current = path;
    while (!current.empty() && list.size() < kMaxChainFiles)
    {
        CVHD vhd;
        if (!vhd.Open(current, true))
            break;
        boost::system::error_code ec;
        // canonical fails on a path that does not exist, so the lexical form stands in as the key
        // for the visited check.
        fs::path key = fs::canonical(current, ec);
        if (ec)
            key = current.lexically_normal();
        if (std::find(seen.begin(), seen.end(), key) != seen.end())
            break;
        seen.push_back(key);
        list.push_back(fullPath ? current.wstring() : current.filename().wstring());
        if (vhd.ParentName().empty())
            break;
        // The parent name is resolved in the current file's directory.
        current = current.parent_path() / vhd.ParentName();
    }
    return list;
}
