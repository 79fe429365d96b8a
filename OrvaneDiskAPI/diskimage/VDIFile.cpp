/*
 * Serves a VDI disk image through one file mapping: a small view of the header, a view of the
 * block map, and a set of windows over the data blocks. Reads turn a block number into a map entry
 * and copy from that block's window, and a missing block reads as zeros. A write first allocates a
 * block at the end of the data, taking it from a reserve that the file is grown by in advance,
 * then stores the map entry and the header's count. WriteEnd_ trims the unused reserve, rewrites
 * the header's count and its modify UUID, and syncs the file. Index entries are forgotten before
 * their bytes change. Every public call holds m_mutex, and the underscored ones expect it held.
 */
#include "OrvaneDiskAPI/diskimage/VDIFile.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/RandomBytes.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
// The file offset of the header's count of allocated blocks.
constexpr uint64_t kAllocatedFieldOffset = vdi::kHeaderOffset + vdi::kHdrBlocksAllocated;

// Copies the marked sectors of `src` to `dst`, one run of neighbours at a time.
void CopyMarkedSectors(const CSector4K& block, const uint8_t* src, uint8_t* dst)
{
    // Example: with sectors 0 to 2 and sector 4 marked, this makes two copies, one of three
    // sectors and one of a single sector.
    uint32_t i = 0;
    while (i < CSector4K::kSectorsPerBlock)
    {
        if (!block.HasSector(i))
        {
            ++i;
            continue;
        }
        uint32_t end = i + 1;
        while (end < CSector4K::kSectorsPerBlock && block.HasSector(end))
            ++end;
        std::memcpy(dst + i * CSector4K::kSectorSize, src + i * CSector4K::kSectorSize,
                    (end - i) * CSector4K::kSectorSize);
        i = end;
    }
}

void TouchForWrite(uint8_t* at)
{
    // Reading and storing the same byte through a volatile pointer takes the page's write fault
    // without changing what it holds.
    volatile uint8_t* p = at;
    *p = *p;
}

// False (logged) when the index cannot clear the entries of bytes about to change.
bool ForgetIndex(CFileIndex* index, uint64_t offset, uint64_t length)
{
    // No index, or nothing to forget, counts as success.
    if (!index || !length || ImageIndexForget(*index, offset, length))
        return true;
    ORVANE_LOG(L"Update index error, VDI image offset:" << offset << L" length:" << length);
    return false;
}
}  // namespace

CVDIFile::CVDIFile(CiSCSIServer& server) : CDiskBase(server, 0) {}

CVDIFile::~CVDIFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    // Close_ drops the views only when the file is open; this also drops any views left when it
    // was not.
    DropViews();
}

void CVDIFile::vdiSetupImageParam(const VDILAYOUT_& layout)
{
    m_nCapacity = layout.m_nDiskSize;
    m_nBlocksOffset = layout.m_nBlocksOffset;
    m_nDataOffset = layout.m_nDataOffset;
    m_nBlockMask = layout.m_nBlockMask;
    m_nBlockShift = layout.m_nBlockShift;
    m_nBlockExtra = layout.m_nBlockExtra;
    m_nFileBlockSize = layout.m_nFileBlockSize;
    m_nBlockSize = layout.m_nBlockSize;
    m_nBlocks = layout.m_nBlocks;
    m_nBlocksAllocated = layout.m_nBlocksAllocated;
}

bool CVDIFile::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);

    // Rounds the size up to whole 512-byte sectors, so 1,000 becomes 1,024. A size within 511 of
    // the 64-bit limit wraps, and the next test catches it as diskSize < size.
    const uint64_t diskSize = (size + 511) & ~uint64_t(511);
    const uint64_t blocks = diskSize / vdi::kDefaultBlockSize + (diskSize % vdi::kDefaultBlockSize != 0);
    // The block count and the data offset are 32-bit fields.
    if (diskSize < size || blocks * 4 + 8191 > UINT32_MAX)
        return false;

    VDIPREHEADER pre;
    VDIHEADER header;
    vdiInitPreHeader(&pre);
    vdiInitHeader(&header, 0, nullptr, diskSize, vdi::kDefaultBlockSize, 0);
    if (!GetRandomBytes(header.m_UuidCreate, sizeof(header.m_UuidCreate)))
        return false;
    vdiMakeUuid(header.m_UuidCreate);

    const boost::filesystem::path file = WidePath(path);
    // The new file holds only the bytes before the data offset, so no block exists yet.
    if (!CreateBinaryFile(file, header.m_nDataOffset))
        return false;
    m_nFileSize = header.m_nDataOffset;
    if (!ForgetIndex(index, 0, m_nFileSize))
        return false;
    // Marks the file as written, so closing rewrites the header even when no block is ever
    // written.
    m_bDirty = true;
    MappedRegionPtr head;
    VDILAYOUT_ layout;
    bool made = m_FileMapping.Open(file, true) && m_FileMapping.Map(0, vdi::kMinFileSize, head) &&
                vdiCheckHeader(header, m_nFileSize, layout);
    if (made)
    {
        uint8_t* bytes = static_cast<uint8_t*>(head->get_address());
        vdiEncodePreHeader(pre, bytes);
        vdiEncodeHeader(header, bytes + vdi::kHeaderOffset);
        CFileMapping::Flush(head, 0, 0, true);
        vdiSetupImageParam(layout);
        made = GetBat();
    }
    if (!made)
    {
        // On failure the object closes again, but the partly written file stays on disk.
        DropViews();
        m_FileMapping.Close();
        m_nCapacity = 0;
        m_nFileSize = 0;
        return false;
    }
    if (m_BlockMapRegion)
    {
        // Every map entry starts as all-one bytes before any block is allocated.
        std::memset(Map(), 0xFF, uint64_t(m_nBlocks) * 4);
        CFileMapping::Flush(m_BlockMapRegion, 0, 0, true);
    }
    return true;
}

bool CVDIFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    // Every failure after the file opens goes through this, which leaves the object closed with no
    // views.
    auto fail = [this]
    {
        DropViews();
        m_FileMapping.Close();
        m_nCapacity = 0;
        m_nFileSize = 0;
        return false;
    };
    if (!m_FileMapping.Open(WidePath(path), true))
        return false;
    const int64_t length = m_FileMapping.Length();
    if (length < vdi::kMinFileSize)
        return fail();
    m_nFileSize = static_cast<uint64_t>(length);

    VDIPREHEADER pre;
    VDIHEADER header;
    MappedRegionPtr head;
    // The header is read through a temporary view that is dropped right after decoding; GetBat
    // maps its own.
    if (!m_FileMapping.Map(0, vdi::kMinFileSize, head))
        return fail();
    const uint8_t* bytes = static_cast<const uint8_t*>(head->get_address());
    vdiDecodePreHeader(bytes, pre);
    vdiDecodeHeader(bytes + vdi::kHeaderOffset, header);
    head.reset();
    VDILAYOUT_ layout;
    if (!ValidatePreHeader(&pre) || !vdiCheckHeader(header, m_nFileSize, layout))
        return fail();
    vdiSetupImageParam(layout);
    if (!GetBat())
        return fail();

    // A killed writer may have stored map entries past the header's count;
    // every block in use must lie inside the file.
    const uint64_t allocated =
        m_BlockMapRegion ? vdiAllocatedBlocks(Map(), m_nBlocks, layout.m_nBlocksAllocated) : layout.m_nBlocksAllocated;
    if (vdiDataEnd(layout, allocated) > m_nFileSize)
        return fail();
    m_nBlocksAllocated = static_cast<uint32_t>(allocated);
    // m_bTail records bytes past the last block, such as a reserve left unused by a killed writer,
    // so that ending a write trims them.
    m_bTail = m_nFileSize > DataEnd();
    return true;
}

bool CVDIFile::GetBat()
{
    // Maps the header and the map only when they are not yet mapped. The views stay cached until
    // CloseAllRegion, DropViews or SetImageSize drops them, so callers may call this before each
    // use.
    if (!m_HeadRegion && !m_FileMapping.Map(vdi::kHeaderOffset, vdi::kHeaderBytes, m_HeadRegion))
        return false;
    // An empty disk has no map to view (and a view of 0 bytes is refused).
    if (m_nBlocks && !m_BlockMapRegion && !m_FileMapping.Map(m_nBlocksOffset, uint64_t(m_nBlocks) * 4, m_BlockMapRegion))
        return false;
    return true;
}

uint32_t CVDIFile::BlockEntry(uint32_t n)
{
    // A number past the map, or a disk with no map, reads as a free block.
    if (n >= m_nBlocks || !m_BlockMapRegion)
        return vdi::kBlockFree;
    return LoadLE32(Map() + uint64_t(n) * 4);
}

uint64_t CVDIFile::BlockDataOffset(uint32_t entry) const
{
    // Example: a data offset of 2,097,152, file blocks of 1,048,576 bytes, no extra and entry 3
    // give 5,242,880.
    return m_nDataOffset + uint64_t(entry) * m_nFileBlockSize + m_nBlockExtra;
}

// Returns the address of block n's data inside a window. A null result with failed false means the
// block is not allocated; a null result with failed true means an error. m_LastRegion keeps the
// window mapped while the pointer is in use.
uint8_t* CVDIFile::ChangeLastBlockRegion(uint32_t n, bool& failed)
{
    failed = false;
    if (!GetBat())
    {
        failed = true;
        return nullptr;
    }
    const uint32_t entry = BlockEntry(n);
    if (vdi::IsBlockAbsent(entry))
        return nullptr;
    const uint64_t f = BlockDataOffset(entry);
    // Example with 1 MiB blocks: an entry at f = 5,242,880 needs a file of at least 6,291,456
    // bytes.
    if (m_nFileSize < f + m_nBlockSize)
    {
        failed = true;  // an entry whose data the file does not hold is damage, not a hole
        return nullptr;
    }
    uint64_t start = 0;
    // The window starts at a multiple of kWindowSize at or below f, and start receives that
    // offset, so the pointer returned below lands on f.
    if (!m_Windows.Cover(m_FileMapping, m_nFileSize, f, m_nBlockSize, kWindowSize, m_LastRegion, start))
    {
        m_LastRegion.reset();
        m_nRegionOffset = 0;
        failed = true;
        return nullptr;
    }
    m_nRegionOffset = start;
    return static_cast<uint8_t*>(m_LastRegion->get_address()) + (f - start);
}

uint32_t CVDIFile::AppendBlock()
{
    // An empty reserve grows the file by kReserveBytes' worth of whole file blocks in one step, so
    // most allocations change no file length.
    if (m_nAppendCount == 0)
    {
        const uint32_t count = kReserveBytes / m_nFileBlockSize;
        // A file block bigger than the reserve leaves nothing to hand out.
        if (count == 0)
            return vdi::kBlockFree;
        const uint64_t end = DataEnd();
        if (m_nFileSize > end)
        {
            // Bytes a killed writer left past the last block: cut them off
            // first, so that new blocks read as zeros where not yet written.
            if (!SetFileNewSize(static_cast<int64_t>(end)))
                return vdi::kBlockFree;
            m_bTail = false;
        }
        if (!SetFileNewSize(static_cast<int64_t>(end + uint64_t(count) * m_nFileBlockSize)))
            return vdi::kBlockFree;
        m_nAppendCount = count;
    }
    // A stale reserve must never hand out a block the file does not hold.
    if (BlockDataOffset(m_nBlocksAllocated) - m_nBlockExtra + m_nFileBlockSize > m_nFileSize)
    {
        ORVANE_LOG(L"Append block error, VDI file:" << GetDiskPath() << L", block " << m_nBlocksAllocated
                                                    << L" past the end of the file");
        m_nAppendCount = 0;
        return vdi::kBlockFree;
    }
    --m_nAppendCount;
    // Hands out the next number in order and counts it as allocated at once.
    return m_nBlocksAllocated++;
}

// Gives map entry n a new file block. Three index ranges are forgotten first: the new block's
// whole file block, the map entry of n, and the header's count.
bool CVDIFile::AllocateBlock(uint32_t n, CFileIndex* index)
{
    // The index forgets first, before the file grows or any byte changes;
    // the next block handed out is number m_nBlocksAllocated.
    if (!ForgetIndex(index, BlockDataOffset(m_nBlocksAllocated) - m_nBlockExtra, m_nFileBlockSize) ||
        !ForgetIndex(index, m_nBlocksOffset + uint64_t(n) * 4, 4) || !ForgetIndex(index, kAllocatedFieldOffset, 4))
        return false;
    const uint32_t k = AppendBlock();
    if (k == vdi::kBlockFree)
        return false;
    // The map entry and the count change in the mapped file, so the flag makes the end of writing
    // rewrite the header.
    m_bDirty = true;
    uint8_t* entry = Map() + uint64_t(n) * 4;
    uint8_t* count = Head() + vdi::kHdrBlocksAllocated;
    // Take the write faults of both pages first (storing what they hold), so
    // that the two real stores follow each other within nanoseconds: a kill
    // between them leaves the count one short of the map, which Open makes
    // good but other readers report.
    TouchForWrite(entry);
    TouchForWrite(count);
    StoreLE32(entry, k);
    StoreLE32(count, m_nBlocksAllocated);
    return true;
}

void CVDIFile::ClearAppendBlock()
{
    // Trims the file back to the end of the last allocated block when a reserve or tail lies past
    // it. A failed trim keeps both marks, so a later call tries again.
    const uint64_t end = DataEnd();
    if ((m_nAppendCount != 0 || m_bTail) && m_nFileSize > end)
    {
        if (!SetFileNewSize(static_cast<int64_t>(end)))
            return;
    }
    m_nAppendCount = 0;
    m_bTail = false;
}

bool CVDIFile::SetFileNewSize(int64_t size, bool reserve)
{
    if (size < 0)
        return false;
    // Growing leaves the windows in place, because each was mapped within the old size and the new
    // file still holds it.
    if (uint64_t(size) < m_nFileSize)
    {
        // No window may reach past the new end.
        m_Windows.Close(false);
        m_LastRegion.reset();
        m_nRegionOffset = 0;
    }
    if (!m_FileMapping.SetLength(static_cast<uint64_t>(size), reserve))
        return false;
    m_nFileSize = static_cast<uint64_t>(size);
    return true;
}

void CVDIFile::CloseAllRegion(int flush)
{
    // A nonzero flush flushes the data windows and the three views before they are dropped; zero
    // only drops them.
    m_Windows.Close(!flush);
    for (MappedRegionPtr* region : {&m_LastRegion, &m_BlockMapRegion, &m_HeadRegion})
    {
        if (*region && flush)
            CFileMapping::Flush(*region, 0, 0, true);
        region->reset();
    }
    m_nRegionOffset = 0;
}

void CVDIFile::DropViews()
{
    // Drops every view without flushing any.
    m_Windows.Close(true);
    m_LastRegion.reset();
    m_BlockMapRegion.reset();
    m_HeadRegion.reset();
    m_nRegionOffset = 0;
}

void CVDIFile::UpdateHead()
{
    MappedRegionPtr head;
    if (!m_FileMapping.Map(vdi::kHeaderOffset, vdi::kHeaderBytes, head))
        return;
    uint8_t* bytes = static_cast<uint8_t*>(head->get_address());
    // Stores the count only when it differs, so an unchanged header page is not written for it.
    if (LoadLE32(bytes + vdi::kHdrBlocksAllocated) != m_nBlocksAllocated)
        StoreLE32(bytes + vdi::kHdrBlocksAllocated, m_nBlocksAllocated);
    uint8_t uuid[vdi::kUuidSize];
    // A fresh modify UUID marks the image as changed; without random bytes the old UUID stays.
    if (GetRandomBytes(uuid, sizeof(uuid)))
    {
        vdiMakeUuid(uuid);
        std::memcpy(bytes + vdi::kHdrUuidModify, uuid, sizeof(uuid));
    }
    CFileMapping::Flush(head, 0, 0, true);
}

void CVDIFile::WriteEnd_(bool noFlush, CFileIndex* index)
{
    // Every view is flushed and dropped before the file may be trimmed below them.
    CloseAllRegion(1);
    // A use without writes leaves the file as it was (a base image stays
    // byte-identical, its index true).
    if (!m_bDirty && !m_bTail && m_nAppendCount == 0)
        return;
    ClearAppendBlock();
    // A failed index update stops here with m_bDirty still set, and the header is left as it was.
    if (!ForgetIndex(index, vdi::kHeaderOffset, vdi::kHeaderBytes))
        return;
    UpdateHead();
    SyncFileSystem(m_FileMapping.Handle());
    m_bDirty = false;
}

void CVDIFile::WriteEnd(bool noFlush, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (IsOpen())
        WriteEnd_(noFlush, index);
}

bool CVDIFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    // The writes end before the views go and the file closes.
    if (IsOpen())
    {
        WriteEnd_(noFlush, index);
        DropViews();
        m_FileMapping.Close();
    }
    m_nAppendCount = 0;
    m_bTail = false;
    m_bDirty = false;
    return CDiskBase::Close(noFlush, remove, index);
}

bool CVDIFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

bool CVDIFile::IsOpen()
{
    return m_FileMapping.IsOpen();
}

std::wstring CVDIFile::GetDiskPath()
{
    return m_FileMapping.IsOpen() ? m_FileMapping.GetPath().wstring() : std::wstring();
}

void CVDIFile::LogError(const wchar_t* what, const uint32_t* blockNum)
{
    const int error = m_FileMapping.LastError();
    if (blockNum)
        ORVANE_LOG(what << L" image error, VDI file:" << GetDiskPath() << L" dwBlockNum:" << *blockNum
                        << L", error no:" << error);
    else
        ORVANE_LOG(what << L" image error, VDI file:" << GetDiskPath() << L", error no:" << error);
}

bool CVDIFile::Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen())
        return false;
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    // Block numbers step 65,536 bytes. Example with 1 MiB VDI blocks (shift 20): blockNum 20 lies
    // at 1,310,720, which is map entry 1, 262,144 bytes into that block.
    const uint64_t position = uint64_t(blockNum) << 16;
    const uint64_t n = position >> m_nBlockShift;
    bool failed = false;
    // A number past the map is read as a hole too, and ChangeLastBlockRegion is not called for it.
    const uint8_t* data = n < m_nBlocks ? ChangeLastBlockRegion(static_cast<uint32_t>(n), failed) : nullptr;
    if (failed)
    {
        LogError(L"Read", &blockNum);
        return false;
    }
    if (data)
    {
        const uint64_t inBlock = position & m_nBlockMask;
        block->ClearData(false);  // drop any view: no copy of bytes about to be replaced
        uint8_t* dst = block->GetDataPtrForWrite();
        if (!dst)
            return false;
        std::memcpy(dst, data + inBlock, CSector4K::kBlockSize);
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        if (sha1)
        {
            // The index is asked for the hash at the block's file offset. Without an index, or
            // without an entry there, the hash is computed from the copied bytes.
            const uint64_t fileOffset = BlockDataOffset(BlockEntry(static_cast<uint32_t>(n))) + inBlock;
            if (!index || !ImageIndexSha1(*index, fileOffset, *sha1))
                ImageBlockSha1(dst, *sha1);
        }
    }
    else
    {
        // No data: zeros, never what the pool block held before.
        block->ClearData(true);
        if (sha1)
            std::fill(*sha1, *sha1 + 5, 0u);
    }
    block->m_BlockNum = blockNum;
    LogRead(sectors);
    return true;
}

bool CVDIFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen() || !block)
        return false;
    const uint32_t blockNum = block->m_BlockNum;
    const uint64_t position = uint64_t(blockNum) << 16;
    const uint64_t n64 = position >> m_nBlockShift;
    if (n64 >= m_nBlocks)
        return false;  // past the block map
    const uint32_t n = static_cast<uint32_t>(n64);
    bool failed = false;
    // An absent block is allocated before its window is looked up, so a successful lookup below
    // finds the new block.
    if (!GetBat() || (vdi::IsBlockAbsent(BlockEntry(n)) && !AllocateBlock(n, index)))
        return false;
    uint8_t* data = ChangeLastBlockRegion(n, failed);
    if (!data)
    {
        if (failed)
            LogError(L"Write", &blockNum);
        return false;
    }
    const uint64_t inBlock = position & m_nBlockMask;
    // A block with no marked sector changes nothing, yet the write still succeeds and is counted.
    if (!block->IsMapEmpty())
    {
        if (!ForgetIndex(index, BlockDataOffset(BlockEntry(n)) + inBlock, CSector4K::kBlockSize))
            return false;
        m_bDirty = true;
        const uint8_t* src = block->GetDataPtrForRead();
        if (block->IsMapFull())
        {
            // Only a full block is prepared for writing in one call; a partial copy takes its page
            // faults as it goes.
            PrepareWindowWrite(data + inBlock, CSector4K::kBlockSize);
            std::memcpy(data + inBlock, src, CSector4K::kBlockSize);
        }
        else
            CopyMarkedSectors(*block, src, data + inBlock);
    }
    LogWrite(sectors);
    return true;
}

bool CVDIFile::Read(uint64_t offset, void* buffer, uint32_t length)
{
    // The buffer is zeroed before the checks, so on any failure the bytes not copied read as
    // zeros.
    if (buffer && length)
        std::memset(buffer, 0, length);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen() || !buffer || length == 0)
        return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t position = offset;
    uint32_t remaining = length;
    while (remaining)
    {
        const uint64_t n = position >> m_nBlockShift;
        const uint32_t inBlock = static_cast<uint32_t>(position & m_nBlockMask);
        // A range may cross blocks. Example with 1 MiB blocks: 1,000 bytes at 1,048,000 copy 576
        // bytes from block 0, then 424 from block 1.
        const uint32_t count = std::min(remaining, m_nBlockSize - inBlock);
        bool failed = false;
        const uint8_t* data = n < m_nBlocks ? ChangeLastBlockRegion(static_cast<uint32_t>(n), failed) : nullptr;
        // An absent block, or one past the map, ends this read with false, unlike the block Read,
        // which gives zeros. Only errors are logged.
        if (!data)
        {
            if (failed)
                LogError(L"Read", nullptr);
            return false;
        }
        std::memcpy(out, data + inBlock, count);
        // Counts whole 512-byte sectors, rounding down.
        LogRead(count / 512);
        out += count;
        position += count;
        remaining -= count;
    }
    return true;
}

bool CVDIFile::Write(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen() || !buffer || !GetBat())
        return false;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t position = offset;
    uint32_t remaining = length;
    while (remaining)
    {
        const uint64_t n64 = position >> m_nBlockShift;
        if (n64 >= m_nBlocks)
            return false;
        const uint32_t n = static_cast<uint32_t>(n64);
        const uint32_t inBlock = static_cast<uint32_t>(position & m_nBlockMask);
        const uint32_t count = std::min(remaining, m_nBlockSize - inBlock);
        // Blocks allocated here forget no index entries, since no index is passed.
        if (vdi::IsBlockAbsent(BlockEntry(n)) && !AllocateBlock(n, nullptr))
            return false;
        bool failed = false;
        uint8_t* data = ChangeLastBlockRegion(n, failed);
        if (!data)
        {
            if (failed)
                LogError(L"Write", nullptr);
            return false;
        }
        m_bDirty = true;
        std::memcpy(data + inBlock, in, count);
        LogWrite(count / 512);
        in += count;
        position += count;
        remaining -= count;
    }
    return true;
}

uint64_t CVDIFile::GetImageSize()
{
    // The size of the file itself, not of the disk it holds.
    return m_nFileSize;
}

int64_t CVDIFile::GetLastWriteTime()
{
    return IsOpen() ? LastWriteTime(m_FileMapping.GetPath()) : 0;
}

bool CVDIFile::SetImageSize(uint64_t size, int64_t time, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen())
        return false;
    bool result = true;
    if (size != m_nFileSize)
    {
        // Views are dropped before the length changes, so none reaches past a shorter file.
        DropViews();
        const uint64_t low = std::min(size, m_nFileSize), high = std::max(size, m_nFileSize);
        // Only the bytes between the old end and the new end are forgotten.
        if (!ForgetIndex(index, low, high - low))
            return false;
        m_bDirty = true;
        // A raw size set ahead of its bytes stays sparse; raw writes reserve.
        result = SetFileNewSize(static_cast<int64_t>(size), false);
        // The reserve described the old file (and raw bytes past the last
        // block are not ours to trim at the end of writing).
        m_nAppendCount = 0;
        m_bTail = false;
    }
    if (time > 0)
        result = LastWriteTime(m_FileMapping.GetPath(), static_cast<std::time_t>(time));
    return result;
}

bool CVDIFile::ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Reads raw file bytes, header and map included, through a view made for this call alone.
    if (!IsOpen() || !buffer || fileOffset + length > m_nFileSize)
        return false;
    if (length)
    {
        MappedRegionPtr range;
        if (!m_FileMapping.Map(fileOffset, length, range))
            return false;
        std::memcpy(buffer, range->get_address(), length);
    }
    // A length of 0 succeeds with done set to 0.
    if (done)
        *done = length;
    return true;
}

bool CVDIFile::WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!IsOpen() || !buffer)
        return false;
    // Writing past the end first grows the file to fit.
    if (fileOffset + length > m_nFileSize && !SetFileNewSize(static_cast<int64_t>(fileOffset + length)))
        return false;
    // Raw bytes may land in the reserve: it no longer describes the file.
    m_nAppendCount = 0;
    m_bTail = false;
    if (length)
    {
        MappedRegionPtr range;
        // The range is reserved before it is mapped and written.
        if (!m_FileMapping.Reserve(fileOffset, length) || !m_FileMapping.Map(fileOffset, length, range))
            return false;
        m_bDirty = true;
        std::memcpy(range->get_address(), buffer, length);
    }
    if (done)
        *done = length;
    return true;
}
