/*
 * Serves a dynamic VHDX image as a disk. Open checks the identifier, the two headers, the two
 * region tables and the metadata before keeping any of them. Reads and writes turn a disk offset
 * into a payload block, look up its file offset in the BAT and reach it through a window of mapped
 * file bytes. The BAT view, the last window and the reserve counters are shared state: every
 * public method that touches the mapping takes m_mutex, and the underscore methods expect it held.
 * The first write reopens the file read-write, and WriteEnd_ trims the unused reserve, flushes,
 * syncs and drops back to read-only.
 */
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"

using namespace vhdx;

namespace
{
// Rounds up to a multiple of unit, e.g. RoundUp(5, 4) = 8 and RoundUp(8, 4) = 8; unit must be
// nonzero.
uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

// True only for a live view mapped read-write; a null view or a read-only one gives false.
bool Writable(const MappedRegionPtr& region)
{
    return region && region->get_mode() == boost::interprocess::read_write;
}

uint8_t* Address(const MappedRegionPtr& region) { return static_cast<uint8_t*>(region->get_address()); }
}  // namespace

// The trailing int is ignored.
CVHDXFile::CVHDXFile(CiSCSIServer& server, uint8_t kind, int) : CDiskBase(server, kind) {}

// Takes the lock itself, so Close_ runs with the mutex held as it expects; the explicit resets
// cover the case where the mapping was already closed and Close_ skipped them.
CVHDXFile::~CVHDXFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    m_LastRegion.reset();
    m_BatRegion.reset();
    m_FileMapping.Close();
}

void CVHDXFile::LogError(const wchar_t* what, const uint32_t* block, int error)
{
    // The block number is logged only when the caller has one; byte-range paths pass null.
    if (block)
        ORVANE_LOG(what << L" image error, VHDX file:" << m_sPath << L" dwBlockNum:" << *block
                        << L", error no:" << error);
    else
        ORVANE_LOG(what << L" image error, VHDX file:" << m_sPath << L", error no:" << error);
}

// ---- Windows and views ------------------------------------------------------

void CVHDXFile::CloseAllRegion(bool noFlush)
{
    // Windows go first so that m_LastRegion, a copy of one of them, does not keep a stale view
    // alive; the BAT view is flushed last, and only when it was writable and flushing is wanted.
    m_Windows.Close(noFlush);
    m_LastRegion.reset();
    m_nRegionOffset = 0;
    if (m_BatRegion)
    {
        if (Writable(m_BatRegion) && !noFlush)
            CFileMapping::Flush(m_BatRegion, 0, m_BatRegion->get_size(), true);
        m_BatRegion.reset();
    }
}

bool CVHDXFile::ChangeToReadWriteMode(bool readWrite)
{
    // Views belong to the mapping they came from, so all of them are dropped (and flushed) before
    // the file is reopened in the other mode. The result is whether the file is open at all, not
    // whether the mode changed.
    if (m_FileMapping.IsOpen() && m_FileMapping.IsReadWrite() != readWrite)
    {
        CloseAllRegion(false);
        const boost::filesystem::path path = m_FileMapping.GetPath();
        m_FileMapping.Open(path, readWrite);
    }
    return m_FileMapping.IsOpen();
}

bool CVHDXFile::MapBat()
{
    // The BAT view is mapped once and kept until CloseAllRegion drops it, for example when the
    // file grows or the mode changes.
    if (m_BatRegion)
        return true;
    // Never map past the end of the file: touching such a page kills the process.
    if (m_nBatOffset >= m_nFileSize)
        return false;
    // A BAT region cut short by the file end is mapped only as far as the file goes;
    // GetSetFileOffset_ then refuses lookups because the view is smaller than the entries need.
    const uint64_t length = std::min<uint64_t>(m_nBatSize, m_nFileSize - m_nBatOffset);
    return length > 0 && m_FileMapping.Map(m_nBatOffset, size_t(length), m_BatRegion);
}

// With set nonzero it stores offset into the entry for payload block n and marks it present;
// otherwise it returns the offset only for a present entry. Each entry is 8 bytes at BatIndex(n) *
// 8.
bool CVHDXFile::GetSetFileOffset_(uint32_t n, uint64_t& offset, int set)
{
    if (!MapBat())
        return false;
    if (set && !Writable(m_BatRegion))
        return false;
    // The whole entry array must be in the view, not just entry n, so a truncated BAT fails every
    // lookup.
    if (m_BatRegion->get_size() < uint64_t(m_nBatEntries) * 8)
        return false;
    const uint64_t index = BatIndex(n);
    if (index >= m_nBatEntries)
        return false;
    uint8_t* entry = Address(m_BatRegion) + index * 8;
    const uint64_t old = Get64(entry, 0);
    if (set)
    {
        // The new offset replaces the offset bits, some other bits of the old entry are carried
        // over, and the state is forced to present.
        Put64(entry, 0, (offset & kBatOffsetMask) | (old & 0xFFFF8) | kBatStatePresent);
        return true;
    }
    if ((old & kBatStateMask) != kBatStatePresent)
        return false;
    offset = old & kBatOffsetMask;
    return true;
}

// Finds payload block n and points m_LastRegion at a window that holds the whole block. Once the
// BAT view exists, any refusal from GetSetFileOffset_, including an index past the entries, counts
// as Absent; only a failure to map the BAT itself is Failed.
CVHDXFile::Lookup CVHDXFile::ChangeLastBlockRegion(uint32_t n, int forWrite, uint64_t& offsetInWindow)
{
    uint64_t offset = 0;
    if (!GetSetFileOffset_(n, offset, 0))
        return m_BatRegion ? Lookup::Absent : Lookup::Failed;
    const uint64_t block = BlockSize();
    // Written as a subtraction so that a large offset cannot wrap: the whole block must lie inside
    // the file.
    if (m_nFileSize < offset || m_nFileSize - offset < block)
        return Lookup::Failed;
    // A window mapped while read-only cannot take writes, so a write through it is refused here.
    if (forWrite && !m_FileMapping.IsReadWrite())
        return Lookup::Failed;
    // On failure the last window is forgotten, so no caller can use a view that does not cover
    // this block.
    if (!m_Windows.Cover(m_FileMapping, m_nFileSize, offset, block, kWindowSize, m_LastRegion, m_nRegionOffset))
    {
        m_LastRegion.reset();
        m_nRegionOffset = 0;
        return Lookup::Failed;
    }
    // The window starts at file offset m_nRegionOffset; callers add the offset within the block to
    // this to reach their bytes.
    offsetInWindow = offset - m_nRegionOffset;
    return Lookup::Mapped;
}

// ---- Reserve ------------------------------------------------------------------

bool CVHDXFile::AppendBlock_(uint64_t want, CFileIndex* index, uint64_t* offset)
{
    // Reserve slots are a block rounded up to whole MiB, so with 2 MiB blocks and a 10 MiB reserve
    // one refill makes 5 slots; a 25 MiB want makes ceil(25/2) = 13.
    const uint64_t c = RoundUp(BlockSize(), MiB);
    bool result = false;
    // A new reserve is made only once the last one is used up; while slots remain, want is ignored
    // and the next slot is handed out.
    if (m_nAppendCount == 0)
    {
        // At least one block, also when a block is larger than the reserve.
        const uint64_t count = want <= kReserveBytes ? std::max<uint64_t>(1, kReserveBytes / c)
                                                     : (want + BlockSize() - 1) / BlockSize();
        // Views are dropped before the length changes, since they map the file at its old length.
        CloseAllRegion(false);
        // The reserve begins at the next MiB boundary, e.g. a 3.5 MiB file gets slots from 4 MiB,
        // and the file grows to start + count * c.
        const uint64_t start = RoundUp(m_nFileSize, MiB);
        const uint64_t length = start + count * c;
        if (count > UINT32_MAX || !m_FileMapping.SetLength(length))
            return false;
        m_nFileSize = length;
        if (index)
        {
            uint64_t capacity = m_nCapacity;
            index->UpdateImageInfo(0, length, &capacity, nullptr);
        }
        m_nAppendCount = uint32_t(count);
        m_nAppendOffset = start;
        result = true;
    }
    // Without an offset pointer this only refills; a reserve that is still valid is left
    // unchanged.
    if (!offset || m_nAppendOffset == 0)
        return result;
    *offset = m_nAppendOffset;
    // Each slot handed out moves the next free offset on by one slot; when the count reaches zero,
    // the next call makes a new reserve.
    m_nAppendOffset += c;
    --m_nAppendCount;
    return true;
}

void CVHDXFile::ClearAppendBlock(bool noFlush, CFileIndex* index)
{
    // Nothing to trim when every slot is used or none was made.
    if (m_nAppendCount == 0 || m_nAppendOffset == 0)
        return;
    CloseAllRegion(noFlush);
    // The file is cut back to the first unused slot, e.g. 5 slots from 4 MiB with 2 used leaves
    // the file at 8 MiB. If truncation fails, the reserve is kept as it was.
    if (!m_FileMapping.SetLength(m_nAppendOffset))
        return;
    m_nFileSize = m_nAppendOffset;
    m_nAppendCount = 0;
    m_nAppendOffset = 0;
    if (index)
    {
        uint64_t capacity = m_nCapacity;
        index->UpdateImageInfo(0, m_nFileSize, &capacity, nullptr);
    }
}

// Reserving needs write access, so the file is reopened read-write first.
bool CVHDXFile::AppendBlock(uint64_t want, CFileIndex* index, uint32_t* offsetMiB)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true))
        return false;
    uint64_t offset = 0;
    const bool ok = AppendBlock_(want, index, offsetMiB ? &offset : nullptr);
    // The offset is handed back in whole MiB, which slot starts always are because they begin at a
    // MiB boundary and are whole MiB long.
    if (ok && offsetMiB)
        *offsetMiB = uint32_t(offset / MiB);
    return ok;
}

// ---- Create, open, close ------------------------------------------------------

bool CVHDXFile::WriteHeader()
{
    // The whole new file is mapped and zeroed, then the identifier, both header copies, both
    // region table copies and the metadata are laid over it, so the BAT starts with every entry
    // zero.
    MappedRegionPtr view;
    if (!m_FileMapping.Map(0, size_t(m_nFileSize), view))
        return false;
    uint8_t* p = Address(view);
    std::memset(p, 0, view->get_size());
    std::memcpy(p + kIdentifierOffset, m_FileIdentifier, kIdentifierSize);
    std::memcpy(p + kHeader1Offset, m_Header.m_Bytes, kHeaderSize);
    std::memcpy(p + kHeader2Offset, m_Header.m_Bytes, kHeaderSize);
    std::memcpy(p + kRegion1Offset, m_RegionTable.m_Bytes, kRegionTableSize);
    std::memcpy(p + kRegion2Offset, m_RegionTable.m_Bytes, kRegionTableSize);
    std::memcpy(p + kMetadataOffset, m_MetadataTable, kMetadataTableSize);
    std::memcpy(p + kMetadataOffset + kMetadataValuesOffset, m_MetadataValues, kMetadataValuesSize);
    CFileMapping::Flush(view, 0, view->get_size(), true);
    return true;
}

bool CVHDXFile::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    // The header set is built in memory first, and only then is the file made at the length
    // m_nFileSize holds.
    if (!InitHeaders(size, 512, kCreateBlockSize, false))
        return false;
    const boost::filesystem::path file = WidePath(path);
    if (!CreateBinaryFile(file, int64_t(m_nFileSize)))
        return false;
    m_sPath = path;
    m_nAppendCount = 0;
    m_nAppendOffset = 0;
    // The BAT is mapped only after the headers are written, since it lives in the file written
    // just above.
    if (m_FileMapping.Open(file, true) && WriteHeader() && MapBat())
    {
        m_nCapacity = size;
        m_nBlockMask = BlockSize() - 1;
        // Block size is assumed to be a power of two: the mask picks the offset within a block and
        // the shift gives the block number.
        m_nBlockShift = uint32_t(getPowerOfTwo(BlockSize()));
        // The result of the initial reserve is not checked: Create succeeds once the headers and
        // BAT are in place, and a later write refills the reserve if none exists.
        if (reserve)
            AppendBlock_(reserve, index, nullptr);
        return true;
    }
    CloseAllRegion(true);
    m_FileMapping.Close();
    m_nCapacity = 0;
    return false;
}

bool CVHDXFile::CopyFile_(uint64_t fileOffset, void* buffer, uint32_t length, bool toFile)
{
    // Rejects empty ranges and any range that reaches past the file end, with the check written so
    // it cannot wrap.
    if (length == 0 || fileOffset > m_nFileSize || length > m_nFileSize - fileOffset)
        return false;
    MappedRegionPtr view;
    if (!m_FileMapping.Map(fileOffset, length, view))
        return false;
    if (toFile)
        std::memcpy(Address(view), buffer, length);
    else
        std::memcpy(buffer, Address(view), length);
    return true;
}

// The file is opened read-only; a later write reopens it read-write through ChangeToReadWriteMode.
bool CVHDXFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    m_sPath = path;
    m_nAppendCount = 0;
    m_nAppendOffset = 0;
    if (!m_FileMapping.Open(WidePath(path), false))
        return false;
    const int64_t length = m_FileMapping.Length();
    m_nFileSize = length > 0 ? uint64_t(length) : 0;

    // Every failure path goes through here, so a half-opened image never stays mapped and its
    // capacity reads as zero.
    auto fail = [this](const char* why) {
        if (why)
            ORVANE_LOG(L"ERROR!!! CVHDXFile open error: " << why << L", path:" << m_sPath);
        CloseAllRegion(true);
        m_FileMapping.Close();
        m_nCapacity = 0;
        return false;
    };

    // The first 8 identifier bytes must be the literal signature, otherwise the file is not
    // treated as VHDX.
    if (!CopyFile_(0, m_FileIdentifier, kIdentifierSize, false) || std::memcmp(m_FileIdentifier, "vhdxfile", 8) != 0)
        return fail(nullptr);
    // Copies: the structures are checked and chosen before any is kept.
    auto h1 = std::make_unique<VHDX_HEADER>(), h2 = std::make_unique<VHDX_HEADER>();
    // Both header copies are read, and GetHeader picks which one is used; it fails if it cannot
    // choose.
    if (!CopyFile_(kHeader1Offset, h1->m_Bytes, kHeaderSize, false) ||
        !CopyFile_(kHeader2Offset, h2->m_Bytes, kHeaderSize, false) || !GetHeader(h1.get(), h2.get()))
        return fail(nullptr);
    auto r1 = std::make_unique<VHDX_REGION_TABLE_HEADER>(), r2 = std::make_unique<VHDX_REGION_TABLE_HEADER>();
    if (!CopyFile_(kRegion1Offset, r1->m_Bytes, kRegionTableSize, false) ||
        !CopyFile_(kRegion2Offset, r2->m_Bytes, kRegionTableSize, false) || !GetRegionHeader(r1.get(), r2.get()))
        return fail(nullptr);
    // Metadata items are read on request; the BAT region is skipped here. An item whose declared
    // length is shorter than the space it must fill is refused, and only the needed bytes are
    // copied.
    auto reader = [this](const Guid& guid, uint64_t at, uint32_t len, void* buffer, size_t size) {
        if (guid == kBatGuid)
            return true;  // mapped on first use, from where the region table says
        if (!buffer || len < size)
            return false;
        return CopyFile_(at, buffer, uint32_t(size), false);
    };
    if (!GetMetadata(reader))
        return fail(nullptr);
    if (const char* why = OpenRefusal())
        return fail(why);
    // The full BAT entry array must fit inside the file, so later lookups cannot reach past its
    // end.
    if (m_nBatOffset > m_nFileSize || uint64_t(m_nBatEntries) * 8 > m_nFileSize - m_nBatOffset)
        return fail("BAT region");
    m_nCapacity = DiskSize();
    m_nBlockMask = BlockSize() - 1;
    m_nBlockShift = uint32_t(getPowerOfTwo(BlockSize()));
    return true;
}

// Order matters: the reserve is trimmed before the views are flushed and closed, the file is
// synced while still writable, then reopened read-only before the timestamp is set. A file that
// was never made writable returns after closing its views.
void CVHDXFile::WriteEnd_(bool noFlush, CFileIndex* index)
{
    ClearAppendBlock(noFlush, index);
    CloseAllRegion(noFlush);
    if (!m_FileMapping.IsReadWrite())
        return;
    if (!noFlush)
        SyncFileSystem(m_FileMapping.Handle());
    if (!ChangeToReadWriteMode(false))
        return;
    const boost::filesystem::path file = m_FileMapping.GetPath();
    // The stamp is set 10 seconds ahead; the attempts sleep 0, 100, ... 900 ms between them, and
    // the loop simply ends if all ten fail.
    const std::time_t stamp = std::time(nullptr) + 10;
    for (int i = 0; i < 10; ++i)
    {
        if (LastWriteTime(file, stamp))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
    }
    if (index)
    {
        const int64_t time = LastWriteTime(file);
        // The index gets the file's own write time (or 0 if it is unreadable) and the final file
        // size, with a callback that reads image block lists through CDiskBase.
        index->WriteEnd(noFlush, uint64_t(time > 0 ? time : 0), m_nFileSize,
                        [this](uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t sectors) {
                            return int(CDiskBase::ReadImageList(offset, length, blocks, sectors));
                        });
    }
}

void CVHDXFile::WriteEnd(bool noFlush, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_FileMapping.IsOpen())
        WriteEnd_(noFlush, index);
}

// A file that is not open skips all closing work, but the disk links are cleared in every case and
// the result is always true.
bool CVHDXFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_FileMapping.IsOpen())
    {
        WriteEnd_(noFlush, index);
        m_LastRegion.reset();
        m_BatRegion.reset();
        m_FileMapping.Close();
        // The file is removed only after its mapping is closed.
        if (remove && !m_sPath.empty())
            RemoveFile(m_sPath);
        if (index)
            index->Close(noFlush, remove);
    }
    m_pNextLog = nullptr;
    m_pDownDisk = nullptr;
    m_pTopDisk = nullptr;
    return true;
}

bool CVHDXFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

// ---- Sector blocks --------------------------------------------------------------

bool CVHDXFile::Read(uint32_t b, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                     uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen())
        return false;
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    block->m_BlockNum = b;
    // Sector blocks are 64 KiB apart on the disk: block 40 starts at 2.5 MiB, which with 2 MiB
    // payload blocks is payload block 1, at 512 KiB into it.
    const uint64_t diskOffset = uint64_t(b) << 16;
    uint64_t inWindow = 0;
    switch (ChangeLastBlockRegion(uint32_t(diskOffset >> m_nBlockShift), 0, inWindow))
    {
    case Lookup::Failed:
        LogError(L"Read", &b, m_FileMapping.LastError());
        return false;
    case Lookup::Absent:
        // A block with no data reads as zeros, and its SHA-1 is all zero bytes.
        block->ClearData(true);
        block->m_BlockNum = b;
        if (sha1)
            std::memset(*sha1, 0, 20);
        break;
    case Lookup::Mapped:
    {
        const uint64_t at = inWindow + (diskOffset & m_nBlockMask);
        // The block is not copied: it shares the window, and that view stays mapped while the
        // block holds it.
        block->m_Region = m_LastRegion;
        block->m_RegionOffset = at;
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        // A SHA-1 the index already knows for these file bytes is used as is; otherwise it is
        // computed from the mapped data.
        if (sha1 && !(index && index->ReadKnownSHA1(m_nRegionOffset + at, CSector4K::kBlockSize, *sha1)))
            calcu_sha1(Address(m_LastRegion) + at, CSector4K::kBlockSize, *sha1);
        break;
    }
    }
    LogRead(sectors);
    return true;
}

bool CVHDXFile::WindowForWrite(uint32_t n, CFileIndex* index, uint64_t& offsetInWindow)
{
    uint64_t offset = 0;
    // Only a block whose BAT entry is not present gets a reserve slot; a present block is written
    // in place.
    if (!GetSetFileOffset_(n, offset, 0))
    {
        // A block the BAT has no entry for would only waste a reserve block.
        if (!m_BatRegion || BatIndex(n) >= m_nBatEntries ||
            m_BatRegion->get_size() < (BatIndex(n) + 1) * 8)
            return false;
        // The old entry is kept so that a failed mapping below can put it back.
        const uint64_t old = Get64(Address(m_BatRegion) + BatIndex(n) * 8, 0);
        if (!AppendBlock_(0, index, &offset))
            return false;
        // The index forgets the BAT bytes before they change.
        if (index)
            index->UpdateIndex(m_nBatOffset + BatIndex(n) * 8, nullptr, 8, false);
        // The reserve may have dropped the BAT view while growing the file.
        if (!GetSetFileOffset_(n, offset, 1))
            return false;
        // The new entry points at the reserve slot; the write is allowed only once the slot is
        // mapped read-write.
        if (ChangeLastBlockRegion(n, 1, offsetInWindow) == Lookup::Mapped)
            return true;
        // No entry stays for a block that was never written.
        if (MapBat() && Writable(m_BatRegion))
            Put64(Address(m_BatRegion) + BatIndex(n) * 8, 0, old);
        return false;
    }
    return ChangeLastBlockRegion(n, 1, offsetInWindow) == Lookup::Mapped;
}

bool CVHDXFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true) || !block)
        return false;
    // A block with no sectors marked writes nothing, but still counts as a write.
    if (block->IsMapEmpty())
    {
        LogWrite(sectors);
        return true;
    }
    const uint64_t diskOffset = uint64_t(block->m_BlockNum) << 16;
    uint64_t inWindow = 0;
    if (!WindowForWrite(uint32_t(diskOffset >> m_nBlockShift), index, inWindow))
    {
        // A refusal with no mapping error, such as a block outside the BAT, fails without a log
        // line.
        if (!m_FileMapping.LastError())
            return false;
        LogError(L"Write", &block->m_BlockNum, m_FileMapping.LastError());
        return false;
    }
    const uint64_t at = inWindow + (diskOffset & m_nBlockMask);
    // A stale SHA-1 would let a client skip bytes that are about to change.
    if (index)
        index->UpdateIndex(m_nRegionOffset + at, nullptr, CSector4K::kBlockSize, false);
    uint8_t* target = Address(m_LastRegion) + at;
    PrepareWindowWrite(target, CSector4K::kBlockSize);
    const uint8_t* source = block->GetDataPtrForRead();
    // A full block is copied in one piece; otherwise only the 512-byte sectors marked in the
    // block's map are copied, and the rest of the target is left as it was.
    if (block->IsMapFull())
        std::memcpy(target, source, CSector4K::kBlockSize);
    else
        for (uint32_t j = 0; j < CSector4K::kSectorsPerBlock; ++j)
            if (block->HasSector(j))
                std::memcpy(target + j * 512, source + j * 512, 512);
    // Only this block's range of the window is flushed.
    CFileMapping::Flush(m_LastRegion, size_t(at), CSector4K::kBlockSize, true);
    LogWrite(sectors);
    return true;
}

// ---- Byte ranges -----------------------------------------------------------------

bool CVHDXFile::Read(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The buffer is zeroed first, so any failure leaves zeros from the failing block onward.
    if (buffer && length)
        std::memset(buffer, 0, length);
    // Lengths of 2^31 bytes or more become negative as int32_t and are refused.
    if (!m_FileMapping.IsOpen() || !buffer || int32_t(length) <= 0)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t inBlock = offset & m_nBlockMask;
    uint64_t n = offset >> m_nBlockShift;
    uint32_t remaining = length;
    while (remaining)
    {
        uint64_t inWindow = 0;
        const Lookup got = n <= UINT32_MAX ? ChangeLastBlockRegion(uint32_t(n), 0, inWindow) : Lookup::Absent;
        // An absent block ends the read with false rather than zeros; a block number beyond 32
        // bits counts as absent.
        if (got != Lookup::Mapped)
        {
            if (got == Lookup::Failed)
                LogError(L"Read", nullptr, m_FileMapping.LastError());
            return false;
        }
        // Each pass copies up to the end of the current payload block, then later passes start at
        // offset 0 of the next block.
        const uint32_t count = uint32_t(std::min<uint64_t>(remaining, BlockSize() - inBlock));
        std::memcpy(out, Address(m_LastRegion) + inWindow + inBlock, count);
        LogRead(count / 512);
        out += count;
        remaining -= count;
        inBlock = 0;
        ++n;
    }
    return true;
}

bool CVHDXFile::Write(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true) || !buffer || int32_t(length) <= 0)
        return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t inBlock = offset & m_nBlockMask;
    uint64_t n = offset >> m_nBlockShift;
    uint32_t remaining = length;
    while (remaining)
    {
        uint64_t inWindow = 0;
        // Absent blocks are allocated from the reserve as the range is written; no index is passed
        // for this path.
        if (n > UINT32_MAX || !WindowForWrite(uint32_t(n), nullptr, inWindow))
        {
            if (m_FileMapping.LastError())
                LogError(L"Write", nullptr, m_FileMapping.LastError());
            return false;
        }
        const uint32_t count = uint32_t(std::min<uint64_t>(remaining, BlockSize() - inBlock));
        std::memcpy(Address(m_LastRegion) + inWindow + inBlock, in, count);
        LogWrite(count / 512);
        in += count;
        remaining -= count;
        inBlock = 0;
        ++n;
    }
    return true;
}

// ---- The image file's own bytes ----------------------------------------------------

bool CVHDXFile::ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen() || !buffer || !CopyFile_(fileOffset, buffer, length, false))
        return false;
    if (done)
        *done = length;
    return true;
}

bool CVHDXFile::WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rejects an offset plus length that wraps past 2^64.
    if (!ChangeToReadWriteMode(true) || !buffer || length == 0 || fileOffset + length < fileOffset)
        return false;
    // Growing the file past its end drops the views first, since they map the file at its old
    // length.
    if (m_nFileSize < fileOffset + length)
    {
        CloseAllRegion(false);
        // The reserve is no longer the file's end, whatever the outcome.
        m_nAppendCount = 0;
        m_nAppendOffset = 0;
        if (!m_FileMapping.SetLength(fileOffset + length))
            return false;
        m_nFileSize = fileOffset + length;
    }
    // Writing through the mapping needs the file space in place first, so the range is reserved
    // before the copy.
    if (!m_FileMapping.Reserve(fileOffset, length) || !CopyFile_(fileOffset, buffer, length, true))
    {
        LogError(L"Write", nullptr, m_FileMapping.LastError());
        return false;
    }
    if (done)
        *done = length;
    return true;
}

bool CVHDXFile::SetImageSize(uint64_t size, int64_t time, CFileIndex*)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool result = true;
    // The file's length is set directly, and views and the reserve are dropped because both are
    // tied to the old length.
    if (size != m_nFileSize)
    {
        CloseAllRegion(false);
        m_nAppendCount = 0;
        m_nAppendOffset = 0;
        // A raw size set ahead of its bytes stays sparse; raw writes reserve.
        result = ChangeToReadWriteMode(true) && m_FileMapping.SetLength(size, false);
        if (result)
            m_nFileSize = size;
    }
    // A time of zero or less leaves the timestamp alone; a timestamp failure turns the result
    // false.
    if (time > 0)
        result = result && LastWriteTime(m_FileMapping.GetPath(), std::time_t(time));
    return result;
}

int64_t CVHDXFile::GetLastWriteTime()
{
    // Reads the timestamp from the path without taking the lock; an error reads as 0.
    const int64_t time = LastWriteTime(WidePath(m_sPath));
    return time == LastWriteTimeError ? 0 : time;
}
