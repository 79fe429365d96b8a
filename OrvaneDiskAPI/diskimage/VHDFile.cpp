// CVHDFile: opening, creating, the mapped windows and reading.
#include "OrvaneDiskAPI/diskimage/VHDFile.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
// The size of one sector block; the table's bitmap and data positions are padded to it and windows
// start on it.
constexpr uint64_t kB64 = 65536;
// A BAT entry holds a 32-bit sector and this value means "unallocated".
constexpr uint64_t kSectorLimit = 0xFFFFFFFFull;

uint64_t RoundUp(uint64_t value, uint64_t unit)
{
    // Unit must be nonzero: RoundUp(1000, 512) is 1024.
    return (value + unit - 1) / unit * unit;
}

bool AllBytes(const uint8_t* p, size_t n, uint8_t value)
{
    // An empty range counts as all matching.
    for (size_t i = 0; i < n; ++i)
        if (p[i] != value)
            return false;
    return true;
}

// Zeros the data of the sectors the block's map does not mark; the map stays.
bool ZeroUnmarkedData(CSector4K& block)
{
    // A full map marks every sector, so there is nothing to zero.
    if (block.IsMapFull())
        return true;
    uint8_t* data = block.GetDataPtrForWrite();
    // The writable data pointer can be null; that is reported as failure with nothing changed.
    if (!data)
        return false;
    // Each sector whose map bit is clear is zeroed, one sector size at a time.
    for (uint32_t s = 0; s < CSector4K::kSectorsPerBlock; ++s)
        if (!block.HasSector(s))
            std::memset(data + s * CSector4K::kSectorSize, 0, CSector4K::kSectorSize);
    return true;
}

// As ZeroUnmarkedData, then the whole block counts as known.
bool ZeroUnmarkedSectors(CSector4K& block)
{
    if (!ZeroUnmarkedData(block))
        return false;
    std::memset(block.m_SectorMap, 0xFF, CSector4K::kMapBytes);
    return true;
}
}  // namespace

CVHDFile::CVHDFile(CiSCSIServer& server, uint8_t openKind, int subFlag)
    : CDiskBase(server, openKind), m_nSubFlag(subFlag)
{
}

CVHDFile::~CVHDFile()
{
    // Held so no other call runs while the file is closed and its mapping dropped.
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    CloseMapping();
}

std::wstring CVHDFile::PathText() const
{
    return utf82ws(m_FileMapping.GetPath().string());
}

std::wstring CVHDFile::GetDiskPath()
{
    return PathText();
}

bool CVHDFile::IsOpen()
{
    return m_FileMapping.IsOpen();
}

int64_t CVHDFile::GetLastWriteTime()
{
    return LastWriteTime(m_FileMapping.GetPath());
}

void CVHDFile::LogReadError(uint32_t block)
{
    ORVANE_LOG(L"Read image error, VHD file:" << PathText() << L" dwBlockNum:" << block
                                              << L", error no:" << m_FileMapping.LastError());
}

void CVHDFile::LogWriteError(const wchar_t* what, uint32_t block)
{
    ORVANE_LOG(L"Write image error, VHD file:" << PathText() << what << block
                                               << L", error no:" << m_FileMapping.LastError());
}

bool CVHDFile::ForgetIndex(CFileIndex* index, uint64_t offset, uint32_t length)
{
    // With no index there is nothing to tell; an index refusing the change is logged and the
    // caller's step fails.
    if (!index || index->UpdateIndex(offset, nullptr, length, false))
        return true;
    ORVANE_LOG(L"Update index error, VHD file:" << PathText() << L" offset:" << offset << L" length:" << length);
    return false;
}

void CVHDFile::ResetParams()
{
    m_nTableOffset = 0;
    m_nMaxTableEntries = 0;
    // The block size returns to the default rather than zero, the value CreateDisk starts from.
    m_nBlockSize = kDefaultBlockSize;
    m_nAppendSector = 0;
    m_nAppendCount = 0;
    m_nBlockMask = 0;
    m_nBlockShift = 0;
    m_nBitmapSize = 0;
    m_nStride = 0;
    m_nFileSize = 0;
    m_nTimeStamp = 0;
    m_UniqueId = _GUID{};
    m_Footer = VHD_DISK_FOOTER{};
    m_ParentFileName.clear();
    m_nCapacity = 0;
}

void CVHDFile::CloseMapping()
{
    // Passes true as noFlush, so windows and the table are dropped without a flush before the file
    // closes.
    CloseAllRegion(true);
    m_FileMapping.Close();
}

void CVHDFile::SetupImageParam(const VHD_DISK_FOOTER& footer, const VHD_SPARSE_HEADER& header)
{
    m_nCapacity = footer.CurrentSize();
    m_nTimeStamp = footer.TimeStamp();
    m_UniqueId = footer.UniqueId();
    m_Footer = footer;
    m_nTableOffset = header.TableOffset();
    m_nMaxTableEntries = header.MaxTableEntries();
    m_nBlockSize = header.BlockSize();
    // Mask and shift are exact only for a power-of-two block size, which Open and CreateDisk
    // require.
    m_nBlockMask = m_nBlockSize - 1;
    m_nBlockShift = static_cast<uint32_t>(getPowerOfTwo(m_nBlockSize));
    // One bit per 512-byte sector, rounded up to a whole sector: a 2 MiB block needs 512 bytes.
    m_nBitmapSize = static_cast<uint32_t>(RoundUp(m_nBlockSize / 4096, 512));
    // Block and bitmap each padded to 64 KiB: a 2 MiB block gives 2 MiB + 64 KiB.
    m_nStride = RoundUp(m_nBlockSize, kB64) + RoundUp(m_nBitmapSize, kB64);
    m_ParentFileName = GetParentVHDFilename(&header);
}

bool CVHDFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Opening again first closes whatever was open, ending its writing.
    if (m_FileMapping.IsOpen())
        Close_(false, false, nullptr);
    CloseMapping();
    ResetParams();

    // Every failure below leaves the object closed with its parameters reset.
    auto fail = [this]() {
        CloseMapping();
        ResetParams();
        return false;
    };
    if (!m_FileMapping.Open(boost::filesystem::path(ws2utf8(path)), false))
        return fail();
    int64_t length = m_FileMapping.Length();
    if (length < int64_t(kMinFileSize))
        return fail();
    // Kept as the bound for every later mapping and table check.
    m_nFileSize = static_cast<uint64_t>(length);

    VHD_DISK_FOOTER footer;
    VHD_SPARSE_HEADER header;
    {
        MappedRegionPtr view;
        // The footer is read from the copy at the start of the file.
        if (!m_FileMapping.Map(0, vhd::kFooterSize, view))
            return fail();
        std::memcpy(footer.m_Bytes, view->get_address(), vhd::kFooterSize);
    }
    const uint32_t type = footer.DiskType();
    // Fixed disks and footers without the cookie are refused.
    if (!footer.HasCookie() || (type != vhd::kDiskDynamic && type != vhd::kDiskDifferencing))
        return fail();
    // A header past the end of the file would fault when touched.
    const uint64_t dataOffset = footer.DataOffset();
    // Written as a subtraction so a huge data offset cannot overflow the sum.
    if (dataOffset > m_nFileSize || m_nFileSize - dataOffset < vhd::kHeaderSize)
        return fail();
    {
        MappedRegionPtr view;
        if (!m_FileMapping.Map(dataOffset, vhd::kHeaderSize, view))
            return fail();
        std::memcpy(header.m_Bytes, view->get_address(), vhd::kHeaderSize);
    }
    if (!header.HasCookie())
        return fail();
    // The block arithmetic shifts and masks: the size must be a power of two,
    // and a 64 KiB block must fit inside one VHD block.
    const uint32_t blockSize = header.BlockSize();
    if (blockSize < kMinBlockSize || (blockSize & (blockSize - 1)) != 0)
        return fail();
    const uint64_t tableOffset = header.TableOffset();
    // Summed in 64 bits so a large entry count cannot wrap.
    const uint64_t tableEnd = tableOffset + 4 * uint64_t(header.MaxTableEntries());
    // The file must hold the whole table, rounded up to a sector, and 512 bytes after it.
    if (tableOffset > m_nFileSize || m_nFileSize < RoundUp(tableEnd, 512) + 512)
        return fail();
    SetupImageParam(footer, header);
    return true;
}

// ---- windows --------------------------------------------------------------

void CVHDFile::CloseAllRegion(bool noFlush)
{
    m_Windows.Close(noFlush);
    m_LastRegion.reset();
    m_nRegionOffset = 0;
    m_nRegionLength = 0;
    if (m_BatRegion)
    {
        // The table is flushed only when it was mapped writable and the caller asks for a flush.
        if (m_bBatWritable && !noFlush)
            CFileMapping::Flush(m_BatRegion, 0, 0, true);
        m_BatRegion.reset();
    }
}

uint64_t CVHDFile::WindowOffset(const uint8_t* at) const
{
    // Only valid for a pointer into the current window.
    return static_cast<uint64_t>(at - static_cast<const uint8_t*>(m_LastRegion->get_address()));
}

bool CVHDFile::ChangeLastBlockRegionOffset_(uint64_t fileOffset, uint64_t length, bool forWrite, uint8_t*& at)
{
    // The subtraction form rejects ranges past the known file size without overflow.
    if (fileOffset > m_nFileSize || length > m_nFileSize - fileOffset)
        return false;
    // Windows are dropped whenever the mapping changes mode, so a window
    // is writable exactly when the mapping is.
    if (forWrite && !m_FileMapping.IsReadWrite())
        return false;
    // Windows are bounded by the file's size when mapped: one made before
    // the file grew does not cover the new bytes, and another is mapped.
    uint64_t start = 0;
    // A length of at least 1 means a zero-length request still gets a window; Cover sets
    // m_LastRegion and the window's file start.
    if (!m_Windows.Cover(m_FileMapping, m_nFileSize, fileOffset, std::max<uint64_t>(length, 1), kWindowSize,
                         m_LastRegion, start))
    {
        // Clears the cached window on failure so later offsets are not taken from a stale one.
        m_LastRegion.reset();
        m_nRegionOffset = 0;
        m_nRegionLength = 0;
        return false;
    }
    m_nRegionOffset = start;
    m_nRegionLength = m_LastRegion->get_size();
    at = static_cast<uint8_t*>(m_LastRegion->get_address()) + (fileOffset - start);
    return true;
}

CVHDFile::Region CVHDFile::ChangeLastBlockRegion_(uint32_t v, bool forWrite, uint8_t*& bitmap,
                                                  uint64_t& bitmapFileOffset)
{
    uint32_t entry = 0;
    if (!AccessFileOffset(v, entry, false, nullptr))
        return Region::Failed;
    if (entry == vhd::kUnallocated)
        return Region::Unallocated;
    // The table entry is a sector number, here of the block's bitmap.
    bitmapFileOffset = uint64_t(entry) * 512;
    // The window starts on the 64 KiB boundary at or below the bitmap: entry 3 gives offset 1536,
    // so mapping starts at 0 with 1536 extra bytes.
    const uint64_t inBlock = bitmapFileOffset % kB64;
    uint8_t* at = nullptr;
    if (!ChangeLastBlockRegionOffset_(bitmapFileOffset - inBlock, inBlock + m_nBitmapSize + m_nBlockSize, forWrite,
                                      at))
        return Region::Failed;
    bitmap = at + inBlock;
    return Region::Ok;
}

bool CVHDFile::AccessFileOffset(uint32_t v, uint32_t& entry, bool set, CFileIndex* index)
{
    if (!m_BatRegion)
    {
        // The table is mapped on first use; a table with no entries cannot be mapped.
        if (m_nMaxTableEntries == 0 || !m_FileMapping.Map(m_nTableOffset, size_t(m_nMaxTableEntries) * 4, m_BatRegion))
            return false;
        // Writability is taken when the table is mapped; a mode change drops the table, so it is
        // mapped again.
        m_bBatWritable = m_FileMapping.IsReadWrite();
    }
    // Checked after the lazy mapping, so an out-of-range block still maps the table.
    if (v >= m_nMaxTableEntries)
        return false;
    uint8_t* p = static_cast<uint8_t*>(m_BatRegion->get_address()) + uint64_t(v) * 4;
    if (!set)
    {
        // Table entries are big-endian.
        entry = LoadBE32(p);
        return true;
    }
    if (!m_bBatWritable)
        return false;
    // The index forgets the table's file block before the entry changes.
    if (!ForgetIndex(index, m_nTableOffset + uint64_t(v) * 4, 4))
        return false;
    StoreBE32(p, entry);
    return true;
}

bool CVHDFile::ChangeToReadWriteMode(bool readWrite)
{
    if (!m_FileMapping.IsOpen())
        return false;
    // Already in the wanted mode: nothing is reopened.
    if (m_FileMapping.IsReadWrite() == readWrite)
        return true;
    // Windows and table go first, flushed, because they belong to the mapping being replaced.
    CloseAllRegion(false);
    boost::filesystem::path name = m_FileMapping.GetPath();
    if (!m_FileMapping.Open(name, readWrite))
    {
        // The object is closed now; what it knew of the file goes too.
        ResetParams();
        return false;
    }
    return true;
}

// ---- creation ---------------------------------------------------------------

uint64_t CVHDFile::MaxDiskSize(uint32_t blockSize)
{
    if (blockSize < kMinBlockSize || (blockSize & (blockSize - 1)) != 0)
        return 0;
    // S is the bitmap's size, R its padded span and step the sectors one block takes: 2 MiB gives
    // S 512, R 65536, step 4224.
    const uint64_t S = RoundUp(blockSize / 4096, 512);
    const uint64_t R = RoundUp(S, kB64);
    const uint64_t step = (RoundUp(blockSize, kB64) + R) / 512;
    // n blocks in a row behind a table of n entries (a child's, the later
    // start): the last one's bitmap sector must stay below the limit.
    auto fits = [&](uint64_t n) {
        // The first block's data begins on a 64 KiB boundary past the table plus the padded
        // bitmap, with its bitmap in the S bytes just before it.
        const uint64_t first = RoundUp(RoundUp(kChildTableOffset + 4 * n, 512), kB64) + R - S;
        return n == 0 || first / 512 + (n - 1) * step < kSectorLimit;
    };
    // Starts from the estimate without the table, walks down until it fits, then up to the largest
    // count that still fits.
    uint64_t n = kSectorLimit / step;
    while (!fits(n))
        --n;
    while (fits(n + 1))
        ++n;
    // The result is also capped at the format's largest disk size.
    return std::min<uint64_t>(n * blockSize, vhd::kMaxDiskSize);
}


bool CVHDFile::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A plain dynamic disk: default block size, no parent path, zero parent id and time.
    return CreateDisk(boost::filesystem::path(ws2utf8(path)), size, vhd::kDiskDynamic, kDefaultBlockSize, {},
                      _GUID{}, 0, reserve, index);
}

bool CVHDFile::CreateSubDisk(const boost::filesystem::path& childPath, CDiskBase* parent, uint64_t reserve,
                             CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!parent)
        return false;
    // The child uses the parent's block size, the default when the parent reports 0.
    uint32_t blockSize = parent->GetBlockSize();
    if (blockSize == 0)
        blockSize = kDefaultBlockSize;
    return CreateDisk(childPath, parent->GetCapacity(), vhd::kDiskDifferencing, blockSize,
                      boost::filesystem::path(ws2utf8(parent->GetDiskPath())), parent->GetGUID(),
                      parent->GetTimeStamp(), reserve, index);
}

bool CVHDFile::CreateDisk(const boost::filesystem::path& file, uint64_t size, uint32_t diskType, uint32_t blockSize,
                          const boost::filesystem::path& parentPath, const _GUID& parentId, uint32_t parentTimeStamp,
                          uint64_t reserve, CFileIndex* index)
{
    if (m_FileMapping.IsOpen())
        Close_(false, false, nullptr);
    CloseMapping();
    ResetParams();
    const bool child = !parentPath.empty();
    // A child must match the parent's capacity in whole sectors; other sizes are rounded up below.
    if (child && size % 512 != 0)
        return false;
    // A block size the arithmetic cannot serve would make a file that never opens.
    if (blockSize < kMinBlockSize || (blockSize & (blockSize - 1)) != 0)
        return false;
    // Past this the last blocks' bitmap sectors would not fit in a BAT entry.
    if (size > MaxDiskSize(blockSize))
        return false;
    const uint64_t m = RoundUp(size, 512);

    VHD_DISK_FOOTER footer;
    VHD_SPARSE_HEADER header;
    if (!CreateVhdFooter(m, diskType, 512, &footer) || !CreateSparseHeader(kBaseTableOffset, m, blockSize, &header))
        return false;
    uint8_t locatorText[kLocatorTextBytes] = {};
    uint32_t locatorBytes = 0;
    uint64_t tableOffset = kBaseTableOffset;
    if (child)
    {
        std::u16string text = to_utf16(L".\\" + utf82ws(parentPath.filename().string()));
        // UTF-16 code units of two bytes each, cut to the locator's fixed text space and stored
        // little-endian.
        locatorBytes = static_cast<uint32_t>(std::min<size_t>(text.size() * 2, kLocatorTextBytes));
        for (uint32_t i = 0; i < locatorBytes / 2; ++i)
            StoreLE16(locatorText + 2 * i, static_cast<uint16_t>(text[i]));
        PARENT_DRIVE_LOCATOR locator{};
        std::memcpy(locator.m_Bytes + vhd::locator::kPlatformCode, "W2ru", 4);
        StoreBE32(locator.m_Bytes + vhd::locator::kDataSpace, kLocatorTextBytes);
        StoreBE32(locator.m_Bytes + vhd::locator::kDataLength, locatorBytes);
        StoreBE64(locator.m_Bytes + vhd::locator::kDataOffset, kLocatorTextOffset);
        // The child's table sits later, leaving room for the locator text before it.
        tableOffset = kChildTableOffset;
        UpdateSparseHeaderForChild(tableOffset, parentId, parentTimeStamp, parentPath.filename(), &locator, 1,
                                   &header);
    }
    const uint64_t entries = header.MaxTableEntries();
    // The table padded to a sector, then the footer copy that ends the file.
    const uint64_t length = RoundUp(tableOffset + 4 * entries, 512) + vhd::kFooterSize;
    if (!CreateBinaryFile(file, int64_t(length)))
        return false;

    // Undoes the mapping and parameters; the file already created stays on disk.
    auto fail = [this]() {
        m_LastRegion.reset();
        m_BatRegion.reset();
        m_FileMapping.Close();
        ResetParams();
        return false;
    };
    MappedRegionPtr whole;
    if (!m_FileMapping.Open(file, true) || !m_FileMapping.Map(0, size_t(length), whole))
        return fail();
    uint8_t* p = static_cast<uint8_t*>(whole->get_address());
    std::memcpy(p, footer.m_Bytes, vhd::kFooterSize);
    std::memcpy(p + 512, header.m_Bytes, vhd::kHeaderSize);
    if (child)
        std::memcpy(p + kLocatorTextOffset, locatorText, kLocatorTextBytes);
    // All bytes 0xFF make each table entry the unallocated value.
    std::memset(p + tableOffset, 0xFF, 4 * entries);
    // The footer is written twice, at the start and at the end of the file.
    std::memcpy(p + length - vhd::kFooterSize, footer.m_Bytes, vhd::kFooterSize);
    // Flushed before the index is told, so the index describes bytes already on disk.
    CFileMapping::Flush(whole, 0, 0, true);

    if (index)
    {
        _GUID id = footer.UniqueId();
        uint64_t capacity = m;
        // The index first gets the new length, capacity and unique id, then every byte of the new
        // file.
        if (!index->UpdateImageInfo(0, length, &capacity, id.m_Bytes) ||
            !index->UpdateIndex(0, p, static_cast<uint32_t>(length), true))
            return fail();
    }
    whole.reset();
    m_nFileSize = length;
    SetupImageParam(footer, header);
    // The reserve step's result is ignored; the disk counts as created either way.
    if (reserve)
        AppendBlock(reserve, index, nullptr);
    return true;
}

// ---- reads -------------------------------------------------------------------

bool CVHDFile::GetImageOffset(uint32_t block, uint64_t& fileOffset)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen())
        return false;
    // Block b is a 64 KiB sector block: with 2 MiB VHD blocks, b = 40 gives offset 2621440, VHD
    // block 1, 524288 into it.
    const uint64_t at = uint64_t(block) * kB64;
    uint32_t entry = 0;
    if (!AccessFileOffset(static_cast<uint32_t>(at >> m_nBlockShift), entry, false, nullptr) ||
        entry == vhd::kUnallocated)
        return false;
    // The data follows the bitmap, so the bitmap size is added past the in-block offset.
    fileOffset = uint64_t(entry) * 512 + (at & m_nBlockMask) + m_nBitmapSize;
    return true;
}

bool CVHDFile::Read(uint32_t b, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return ReadBlock_(b, pool, out, sectors, index, sha1);
}

bool CVHDFile::ReadBlock_(uint32_t b, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                          uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    if (!m_FileMapping.IsOpen())
        return false;
    const uint64_t at = uint64_t(b) * kB64;
    const uint64_t v64 = at >> m_nBlockShift;
    const uint32_t t = static_cast<uint32_t>(at & m_nBlockMask);
    auto newBlock = [&]() {
        if (!out)
            out = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    };
    if (v64 >= m_nMaxTableEntries)
    {
        // Inside the capacity but outside the table: the file is inconsistent.
        LogReadError(b);
        return false;
    }
    uint8_t* bitmap = nullptr;
    uint64_t bitmapFileOffset = 0;
    Region region = ChangeLastBlockRegion_(static_cast<uint32_t>(v64), false, bitmap, bitmapFileOffset);
    if (region == Region::Failed)
    {
        // An allocated block that cannot be reached is an error, never zeros
        // or the parent's data.
        LogReadError(b);
        return false;
    }
    // The bitmap holds one bit per 512-byte sector, so the sector block at in-block offset t has
    // its bits at byte t/4096: t = 524288 gives byte 128.
    const uint8_t* map = region == Region::Ok ? bitmap + t / 4096 : nullptr;
    // An all-zero bitmap is read like an unallocated block, from the down disk or as zeros.
    if (map && !AllBytes(map, CSector4K::kMapBytes, 0))
    {
        newBlock();
        const uint8_t* data = bitmap + m_nBitmapSize + t;
        out->ClearData(false);
        out->m_BlockNum = b;
        // The block is pointed at the window and its offset there rather than given its own copy
        // of the data.
        out->m_Region = m_LastRegion;
        out->m_RegionOffset = WindowOffset(data);
        std::memcpy(out->m_SectorMap, map, CSector4K::kMapBytes);
        const uint64_t dataFileOffset = bitmapFileOffset + m_nBitmapSize + t;

        // A child block with some sectors unmarked needs the down disk's data for the rest.
        if (IsSubDisk() && m_pDownDisk && !AllBytes(map, CSector4K::kMapBytes, 0xFF))
        {
            // The down disk gets no index: this file's index says nothing of its blocks.
            std::shared_ptr<CSector4K> below;
            if (!m_pDownDisk->Read(b, pool, below, sectors, nullptr, nullptr) || !below)
            {
                LogReadError(b);
                return false;
            }
            // Sectors marked neither here nor below read as zeros, never as
            // what this file holds in the sectors it does not mark.
            if (!out->Merge(below.get(), false) || !ZeroUnmarkedSectors(*out))
            {
                LogReadError(b);
                return false;
            }
            if (sha1)
                calcu_sha1(out->GetDataPtrForRead(), CSector4K::kBlockSize, *sha1);
            return true;
        }
        // A partly marked block: the file's bytes of its unmarked sectors are
        // not disk data (a crash between a data copy and its bitmap update
        // leaves some there), so they read as zeros.
        const bool partial = !AllBytes(map, CSector4K::kMapBytes, 0xFF);
        // A fully marked block keeps every byte; only a partial one is zeroed.
        if (partial && !ZeroUnmarkedData(*out))
        {
            LogReadError(b);
            return false;
        }
        LogRead(sectors);
        // A stored hash is used only for a full block the index knows; otherwise the hash is
        // computed from the data.
        if (sha1 && (partial || !(index && index->ReadKnownSHA1(dataFileOffset, CSector4K::kBlockSize, *sha1))))
            calcu_sha1(out->GetDataPtrForRead(), CSector4K::kBlockSize, *sha1);
        return true;
    }
    // Nothing here holds data: the down disk answers, without this file's index.
    if (m_pDownDisk)
        return m_pDownDisk->Read(b, pool, out, sectors, nullptr, sha1);
    newBlock();
    // With no down disk the block reads as zeros and its hash as 20 zero bytes.
    out->ClearData(true);
    out->m_BlockNum = b;
    LogRead(sectors);
    if (sha1)
        std::memset(*sha1, 0, 20);
    return true;
}

bool CVHDFile::Read(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Zeroed first, so unmarked sectors read as zeros and a failed read leaves zeros past what was
    // copied.
    std::memset(buffer, 0, length);
    if (!m_FileMapping.IsOpen() || length == 0)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t remaining = length;
    uint64_t v = offset >> m_nBlockShift;
    uint32_t t = static_cast<uint32_t>(offset & m_nBlockMask);
    while (remaining > 0)
    {
        if (v >= m_nMaxTableEntries)
            return false;
        uint8_t* bitmap = nullptr;
        uint64_t bitmapFileOffset = 0;
        Region region = ChangeLastBlockRegion_(static_cast<uint32_t>(v), false, bitmap, bitmapFileOffset);
        if (region == Region::Failed)
            LogReadError(static_cast<uint32_t>((v << m_nBlockShift) / kB64));
        // Unlike the block read, an unallocated VHD block fails this read instead of giving zeros
        // or the down disk's data.
        if (region != Region::Ok)
            return false;
        // Clamped to the end of the current VHD block; the loop goes on in the next one.
        uint32_t n = std::min(remaining, m_nBlockSize - t);
        // Only marked sectors hold disk data; the rest stay zero.
        for (uint32_t at = 0; at < n;)
        {
            const uint32_t sector = (t + at) / 512;
            const uint32_t piece = std::min(n - at, 512 - (t + at) % 512);
            // Bits run from the high bit down: byte offset 1536 is sector 3, byte 0, mask 0x10.
            if (bitmap[sector / 8] & (0x80u >> (sector % 8)))
                std::memcpy(out + at, bitmap + m_nBitmapSize + t + at, piece);
            at += piece;
        }
        LogRead(n / 512);
        out += n;
        remaining -= n;
        // Every block after the first is read from its start.
        t = 0;
        ++v;
    }
    return true;
}
