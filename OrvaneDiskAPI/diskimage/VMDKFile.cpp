/*
 * Serves a monolithic sparse VMDK extent as a disk. The header gives the grain size, the grain
 * directory and its redundant copy. Open keeps a directory only if its tables lie back to back, so
 * one global grain number indexes one flat array of 32-bit sector entries. Reads and writes map a
 * disk offset to a grain, look up its sector in the mapped table and reach the grain through a
 * window of mapped file bytes. New grains come from a preallocated reserve at the file end.
 * Closing the views copies a changed table to the redundant copy, and WriteEnd_ trims the reserve,
 * syncs and drops back to read-only. All public methods that touch the mapping take m_mutex.
 */
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"

using namespace vmdk;

namespace
{
// The shared helpers repeat the VHDX ones: rounding up to a unit, a read-write test for views and
// a view's base address.
constexpr uint64_t kMaxSectors = uint64_t(1) << 32;  // table entries are 32-bit sectors

uint64_t RoundUp(uint64_t v, uint64_t unit) { return (v + unit - 1) / unit * unit; }

bool Writable(const MappedRegionPtr& region)
{
    return region && region->get_mode() == boost::interprocess::read_write;
}

uint8_t* Address(const MappedRegionPtr& region) { return static_cast<uint8_t*>(region->get_address()); }
}  // namespace

// The trailing int is ignored and the disk kind is always 0.
CVMDKFile::CVMDKFile(CiSCSIServer& server, int) : CDiskBase(server, 0) {}

// Runs Close_ under the lock it expects; the resets cover a mapping that Close_ found already
// closed.
CVMDKFile::~CVMDKFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    m_LastRegion.reset();
    m_GrainTableRegion.reset();
    m_FileMapping.Close();
}

void CVMDKFile::LogError(const wchar_t* what, const uint32_t* block, int error)
{
    if (block)
        ORVANE_LOG(what << L" image error, VMDK file:" << m_sPath << L" dwBlockNum:" << *block
                        << L", error no:" << error);
    else
        ORVANE_LOG(what << L" image error, VMDK file:" << m_sPath << L", error no:" << error);
}

bool CVMDKFile::SetupImageParam(const _VMDK_SPEXTHEAD& h)
{
    // Header fields are counted in sectors and kept here in bytes. The grain size must be a power
    // of two for the mask and shift to split an offset into a grain number and an offset within
    // the grain.
    m_nCapacity = h.Capacity() * kSector;
    m_nRGDOffset = h.RGDOffset() * kSector;
    m_nGDOffset = h.GDOffset() * kSector;
    m_nBlockSize = uint32_t(h.GrainSize() * kSector);
    m_nGTEsPerGT = h.GTEsPerGT();
    m_nBlockMask = m_nBlockSize - 1;
    m_nBlockShift = uint32_t(getPowerOfTwo(m_nBlockSize));
    m_nDirEntries = VMDKDirectoryEntries(h);
    m_nTableEntries = VMDKTableEntries(h);
    return true;
}

// ---- Views ------------------------------------------------------------------------

bool CVMDKFile::CopyFile_(uint64_t fileOffset, void* buffer, uint64_t length, bool toFile)
{
    if (length == 0 || fileOffset > m_nFileSize || length > m_nFileSize - fileOffset)
        return false;
    MappedRegionPtr view;
    if (!m_FileMapping.Map(fileOffset, size_t(length), view))
        return false;
    if (toFile)
        std::memcpy(Address(view), buffer, size_t(length));
    else
        std::memcpy(buffer, Address(view), size_t(length));
    return true;
}

// Reads the directory at directoryOffset and returns the byte offset of the first grain table, but
// only when CheckVMDKDirectory accepts the directory against the table count and file size. Any
// failure gives 0, which callers treat as no usable tables.
uint64_t CVMDKFile::FlatTables(uint64_t directoryOffset)
{
    // Each directory entry is 4 bytes; a size that would not fit size_t is refused before the
    // vector is made.
    if (m_nDirEntries == 0 || m_nDirEntries * 4 > SIZE_MAX)
        return 0;
    std::vector<uint8_t> directory(size_t(m_nDirEntries * 4));
    if (!CopyFile_(directoryOffset, directory.data(), directory.size(), false) ||
        !CheckVMDKDirectory(directory.data(), m_nDirEntries, m_nTableEntries, m_nFileSize))
        return 0;
    return uint64_t(Get32(directory.data(), 0)) * kSector;
}

bool CVMDKFile::MapTables()
{
    if (m_GrainTableRegion)
        return true;
    // The whole flat table must fit in the file; zero offsets or counts, as left after a failed
    // open, map nothing.
    return m_nGTOffset && m_nTableEntries &&
           m_nGTOffset + m_nTableEntries * 4 <= m_nFileSize &&
           m_FileMapping.Map(m_nGTOffset, size_t(m_nTableEntries * 4), m_GrainTableRegion);
}

// g is a grain number across all tables, so the entry is simply at g * 4 in the flat view; numbers
// past the view fail.
bool CVMDKFile::AccessFileOffset(uint32_t g, uint32_t& sector, int set)
{
    if (!MapTables())
        return false;
    if (g >= m_GrainTableRegion->get_size() / 4)
        return false;
    uint8_t* entry = Address(m_GrainTableRegion) + uint64_t(g) * 4;
    if (set)
    {
        // Setting an entry needs a read-write view; one mapped while the file was read-only
        // refuses.
        if (!Writable(m_GrainTableRegion))
            return false;
        Put32(entry, 0, sector);
        return true;
    }
    sector = Get32(entry, 0);
    return true;
}

CVMDKFile::Lookup CVMDKFile::ChangeLastBlockRegion(uint32_t g, uint64_t& offsetInWindow, int forWrite)
{
    uint32_t sector = 0;
    if (!AccessFileOffset(g, sector, 0))
        return m_GrainTableRegion ? Lookup::Absent : Lookup::Failed;
    // A zeroed grain has no bytes in the file: it reads as zeros, a write
    // allocates a grain. Sector 1 itself is metadata, never grain data.
    if (sector == 0 || sector == kZeroedGrain)
        return Lookup::Absent;
    const uint64_t offset = uint64_t(sector) * kSector;
    // The whole grain must lie inside the file, with the check written so it cannot wrap.
    if (m_nFileSize < offset || m_nFileSize - offset < m_nBlockSize)
        return Lookup::Failed;
    if (forWrite && !m_FileMapping.IsReadWrite())
        return Lookup::Failed;
    // On failure the last window is forgotten, so no stale view is used for this grain.
    if (!m_Windows.Cover(m_FileMapping, m_nFileSize, offset, m_nBlockSize, kWindowSize, m_LastRegion, m_nRegionOffset))
    {
        m_LastRegion.reset();
        m_nRegionOffset = 0;
        return Lookup::Failed;
    }
    offsetInWindow = offset - m_nRegionOffset;
    return Lookup::Mapped;
}

void CVMDKFile::CloseAllRegion(bool noFlush)
{
    m_Windows.Close(noFlush);
    m_LastRegion.reset();
    m_nRegionOffset = 0;
    // Tables are flushed only from a writable view and only when flushing is wanted; otherwise the
    // view is just released.
    if (m_GrainTableRegion && Writable(m_GrainTableRegion) && !noFlush)
    {
        CFileMapping::Flush(m_GrainTableRegion, 0, m_GrainTableRegion->get_size(), true);
        // A table changed since the last copy is mirrored into the redundant table. If that region
        // cannot be mapped, the dirty flag stays set and a later close tries again.
        if (m_nRGTOffset && m_bTableDirty)
        {
            MappedRegionPtr copy;
            const uint64_t length = m_GrainTableRegion->get_size();
            if (m_nRGTOffset + length <= m_nFileSize && m_FileMapping.Map(m_nRGTOffset, size_t(length), copy))
            {
                std::memcpy(Address(copy), Address(m_GrainTableRegion), size_t(length));
                CFileMapping::Flush(copy, 0, size_t(length), true);
                m_bTableDirty = 0;
            }
        }
    }
    m_GrainTableRegion.reset();
}

bool CVMDKFile::ChangeToReadWriteMode(bool readWrite)
{
    if (m_FileMapping.IsOpen() && m_FileMapping.IsReadWrite() != readWrite)
    {
        CloseAllRegion(false);
        const boost::filesystem::path path = m_FileMapping.GetPath();
        m_FileMapping.Open(path, readWrite);
    }
    return m_FileMapping.IsOpen();
}

// ---- Reserve ------------------------------------------------------------------------

bool CVMDKFile::AppendBlock_(uint64_t want, CFileIndex* index, uint32_t* sector)
{
    // Reserve slots are grains rounded up to 64 KiB: with 64 KiB grains a 10 MiB reserve gives 160
    // slots, and a want above the reserve gives ceil(want / grain) slots.
    const uint64_t u = RoundUp(m_nBlockSize, 65536);
    bool result = false;
    if (m_nAppendCount == 0)
    {
        uint64_t count = want > kReserveBytes ? (want + m_nBlockSize - 1) / m_nBlockSize
                                              : std::max<uint64_t>(1, kReserveBytes / u);
        // Grains start on a sector; a file of another length is padded first.
        const uint64_t start = RoundUp(m_nFileSize, kSector);
        // Table entries hold 32-bit sectors: space past them could never be used.
        if (start / kSector >= kMaxSectors)
            return false;
        // The count is capped so that every slot starts below sector 2^32, e.g. a start 10 slots
        // short of that limit allows at most 10.
        count = std::min<uint64_t>(count, (kMaxSectors - start / kSector) / (u / kSector));
        if (count == 0)
            return false;
        CloseAllRegion(false);
        const uint64_t length = start + count * u;
        if (!m_FileMapping.SetLength(length))
            return false;
        m_nFileSize = length;
        if (index)
        {
            uint64_t capacity = m_nCapacity;
            index->UpdateImageInfo(0, length, &capacity, nullptr);
        }
        m_nAppendCount = uint32_t(count);
        // The reserve is tracked by its next free sector rather than a byte offset, matching what
        // a table entry stores.
        m_nAppendSector = uint32_t(start / kSector);
        result = true;
    }
    // Without a sector pointer, or with nothing left to hand out, this only reports whether a
    // refill happened.
    if (!sector || m_nAppendSector == 0 || m_nAppendCount == 0)
        return result;
    *sector = m_nAppendSector;
    // The last grain below 2^32 sectors leaves the counter at its wrap point.
    m_nAppendSector = uint32_t(m_nAppendSector + u / kSector);
    --m_nAppendCount;
    // Handing out a grain means a table entry is about to change, so the redundant copy is marked
    // for refresh at the next close.
    m_bTableDirty = 1;
    return true;
}

bool CVMDKFile::AppendBlock(uint64_t want, CFileIndex* index, uint32_t* sector)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true))
        return false;
    return AppendBlock_(want, index, sector);
}

void CVMDKFile::ClearAppendBlock(bool noFlush, CFileIndex* index)
{
    if (m_nAppendCount == 0 || m_nAppendSector == 0)
        return;
    CloseAllRegion(noFlush);
    // Cuts the file back to the first unused slot; a failed truncation keeps the reserve as it
    // was.
    const uint64_t length = uint64_t(m_nAppendSector) * kSector;
    if (!m_FileMapping.SetLength(length))
        return;
    m_nFileSize = length;
    m_nAppendCount = 0;
    m_nAppendSector = 0;
    if (index)
    {
        uint64_t capacity = m_nCapacity;
        index->UpdateImageInfo(0, length, &capacity, nullptr);
    }
}

// ---- Create, open, close ------------------------------------------------------------

bool CVMDKFile::WriteNewFile(const _VMDK_SPEXTHEAD& h, const std::string& descriptor)
{
    // The header goes at byte 0, and the descriptor text is zero-padded to its sector count, or
    // cut off if it is longer.
    if (!CopyFile_(0, const_cast<uint8_t*>(h.m_Bytes), kHeaderSize, true))
        return false;
    std::vector<uint8_t> text(size_t(h.DescriptorSize() * kSector), 0);
    std::memcpy(text.data(), descriptor.data(), std::min(text.size(), descriptor.size()));
    if (!CopyFile_(h.DescriptorOffset() * kSector, text.data(), text.size(), true))
        return false;
    // Both copies: a directory whose entries point at tables that follow it,
    // the tables zero (the file was created zero-filled).
    const uint64_t directorySectors = (m_nDirEntries * 4 + kSector - 1) / kSector;
    // Entry i points at table i, four sectors apart, starting right after the directory: a
    // directory at sector 100 that takes one sector gets entries 101, 105, 109 and so on.
    for (uint64_t dir : {m_nRGDOffset, m_nGDOffset})
    {
        std::vector<uint8_t> entries(size_t(m_nDirEntries * 4));
        for (uint64_t i = 0; i < m_nDirEntries; ++i)
            Put32(entries.data(), size_t(4 * i), uint32_t(dir / kSector + directorySectors + 4 * i));
        if (!CopyFile_(dir, entries.data(), entries.size(), true))
            return false;
    }
    // Both table bases follow their directory directly, which is the flat layout FlatTables
    // accepts when the file is opened again.
    m_nGTOffset = m_nGDOffset + directorySectors * kSector;
    m_nRGTOffset = m_nRGDOffset + directorySectors * kSector;
    return MapTables();
}

bool CVMDKFile::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    _VMDK_SPEXTHEAD h;
    // The size limit keeps the later sector arithmetic from wrapping; the capacity is rounded up
    // to whole sectors.
    if (size > (UINT64_MAX >> 10) || !CreateSpexthead(RoundUp(size, kSector), &h))
        return false;
    // 32-bit table entries: the tables themselves must sit below 2 TiB.
    if (h.Overhead() >= kMaxSectors || VMDKTableEntries(h) > UINT32_MAX)
        return false;
    SetupImageParam(h);
    const boost::filesystem::path file = WidePath(path);
    // The file is made zero-filled at the metadata size only; grains are added later from the
    // reserve.
    if (!CreateBinaryFile(file, int64_t(h.Overhead() * kSector)))
        return false;
    m_sPath = path;
    m_nFileSize = h.Overhead() * kSector;
    m_nAppendCount = 0;
    m_nAppendSector = 0;
    m_bTableDirty = 0;
    if (m_FileMapping.Open(file, true) &&
        WriteNewFile(h, FormatVMDKDescriptor(h.Capacity(), file.filename().string())))
    {
        // An initial reserve that fails is not reported; the first write makes one instead.
        if (reserve)
            AppendBlock_(reserve, index, nullptr);
        return true;
    }
    CloseAllRegion(true);
    m_FileMapping.Close();
    m_nCapacity = 0;
    return false;
}

bool CVMDKFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    m_sPath = path;
    m_nAppendCount = 0;
    m_nAppendSector = 0;
    m_bTableDirty = 0;
    // Table offsets are cleared so that a failed open maps no tables.
    m_nGTOffset = m_nRGTOffset = 0;
    if (!m_FileMapping.Open(WidePath(path), false))
        return false;
    const int64_t length = m_FileMapping.Length();
    m_nFileSize = length > 0 ? uint64_t(length) : 0;

    auto fail = [this](const char* why) {
        ORVANE_LOG(L"ERROR!!! CVMDKFile open error: " << why << L", path:" << m_sPath);
        CloseAllRegion(true);
        m_FileMapping.Close();
        m_nCapacity = 0;
        return false;
    };
    _VMDK_SPEXTHEAD h;
    std::memset(h.m_Bytes, 0, sizeof(h.m_Bytes));
    // A file shorter than the header leaves the header zeroed, and VMDKHeaderRefusal decides on
    // it.
    if (m_nFileSize >= kHeaderSize && !CopyFile_(0, h.m_Bytes, kHeaderSize, false))
        return fail("VMDK_SPEXTHEAD");
    if (const char* why = VMDKHeaderRefusal(h, m_nFileSize))
        return fail(why);
    SetupImageParam(h);
    m_nGTOffset = FlatTables(m_nGDOffset);
    if (m_nGTOffset == 0)
        return fail("grain directory");
    // A redundant copy we can keep: flat too, and clear of the tables in use.
    if (m_nRGDOffset)
    {
        // The redundant tables are used only if they are flat and their byte range does not
        // overlap the tables in use; otherwise no copy is kept.
        const uint64_t copy = FlatTables(m_nRGDOffset);
        const uint64_t bytes = m_nTableEntries * 4;
        if (copy && (copy + bytes <= m_nGTOffset || m_nGTOffset + bytes <= copy))
            m_nRGTOffset = copy;
    }
    return true;
}

// Same order as for VHDX: trim the reserve, flush the views and update the redundant table, sync
// while still writable, then reopen read-only and stamp the time, retrying with sleeps of 0 to 900
// ms.
void CVMDKFile::WriteEnd_(bool noFlush, CFileIndex* index)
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
        // The index gets the write time (or 0 if it is unreadable), the final size and a reader
        // for image block lists.
        index->WriteEnd(noFlush, uint64_t(time > 0 ? time : 0), m_nFileSize,
                        [this](uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t sectors) {
                            return int(CDiskBase::ReadImageList(offset, length, blocks, sectors));
                        });
    }
}

void CVMDKFile::WriteEnd(bool noFlush, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_FileMapping.IsOpen())
        WriteEnd_(noFlush, index);
}

// Does nothing to a closed file except clear the disk links; the result is always true.
bool CVMDKFile::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_FileMapping.IsOpen())
    {
        WriteEnd_(noFlush, index);
        m_LastRegion.reset();
        m_GrainTableRegion.reset();
        m_FileMapping.Close();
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

bool CVMDKFile::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

// ---- Sector blocks --------------------------------------------------------------------

bool CVMDKFile::Read(uint32_t b, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                     uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen())
        return false;
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    block->m_BlockNum = b;
    // Sector blocks are 64 KiB apart, so the shift by the grain size gives the grain number and
    // the mask gives the offset within the grain.
    const uint64_t diskOffset = uint64_t(b) << 16;
    uint64_t inWindow = 0;
    switch (ChangeLastBlockRegion(uint32_t(diskOffset >> m_nBlockShift), inWindow, 0))
    {
    case Lookup::Failed:
        LogError(L"Read", &b, m_FileMapping.LastError());
        return false;
    case Lookup::Absent:
        // An unallocated or zeroed grain reads as a zero block with an all-zero SHA-1.
        block->ClearData(true);
        block->m_BlockNum = b;
        if (sha1)
            std::memset(*sha1, 0, 20);
        break;
    case Lookup::Mapped:
    {
        const uint64_t at = inWindow + (diskOffset & m_nBlockMask);
        // The block shares the window instead of copying it; the SHA-1 comes from the index when
        // it has one for these file bytes.
        block->m_Region = m_LastRegion;
        block->m_RegionOffset = at;
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        if (sha1 && !(index && index->ReadKnownSHA1(m_nRegionOffset + at, CSector4K::kBlockSize, *sha1)))
            calcu_sha1(Address(m_LastRegion) + at, CSector4K::kBlockSize, *sha1);
        break;
    }
    }
    LogRead(sectors);
    return true;
}

bool CVMDKFile::WindowForWrite(uint32_t g, CFileIndex* index, uint64_t& offsetInWindow)
{
    uint32_t sector = 0;
    // Any table lookup failure ends the write, including a grain past the table.
    if (!AccessFileOffset(g, sector, 0))
        return false;
    if (sector == 0 || sector == kZeroedGrain)
    {
        // The previous entry, 0 or the zeroed marker, is kept so a failed mapping can put it back.
        const uint32_t before = sector;
        if (!AppendBlock_(0, index, &sector) || sector == 0)
            return false;
        // The index forgets the table bytes before they change.
        if (index)
            index->UpdateIndex(m_nGTOffset + uint64_t(g) * 4, nullptr, 4, false);
        // Growing the file for a new reserve drops the table view; set remaps it.
        if (!AccessFileOffset(g, sector, 1))
            return false;
        // The entry now points at the new grain; the write proceeds only once that grain is mapped
        // read-write.
        if (ChangeLastBlockRegion(g, offsetInWindow, 1) == Lookup::Mapped)
            return true;
        // No entry stays for a grain that was never written.
        uint32_t none = before;
        AccessFileOffset(g, none, 1);
        return false;
    }
    return ChangeLastBlockRegion(g, offsetInWindow, 1) == Lookup::Mapped;
}

bool CVMDKFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true) || !block)
        return false;
    // An empty sector map writes nothing but still counts as a write.
    if (block->IsMapEmpty())
    {
        LogWrite(sectors);
        return true;
    }
    const uint64_t diskOffset = uint64_t(block->m_BlockNum) << 16;
    uint64_t inWindow = 0;
    if (!WindowForWrite(uint32_t(diskOffset >> m_nBlockShift), index, inWindow))
    {
        if (m_FileMapping.LastError())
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
    // A full block is copied whole; otherwise only the marked 512-byte sectors are copied, and the
    // rest of the grain keeps its bytes.
    if (block->IsMapFull())
        std::memcpy(target, source, CSector4K::kBlockSize);
    else
        for (uint32_t j = 0; j < CSector4K::kSectorsPerBlock; ++j)
            if (block->HasSector(j))
                std::memcpy(target + j * 512, source + j * 512, 512);
    // Only this block's range in the window is flushed.
    CFileMapping::Flush(m_LastRegion, size_t(at), CSector4K::kBlockSize, true);
    LogWrite(sectors);
    return true;
}

// ---- Byte ranges -----------------------------------------------------------------------

bool CVMDKFile::Read(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The buffer is zeroed first, so a failure leaves zeros from the failing grain onward.
    if (buffer && length)
        std::memset(buffer, 0, length);
    if (!m_FileMapping.IsOpen() || !buffer || int32_t(length) <= 0)
        return false;
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t inGrain = offset & m_nBlockMask;
    uint64_t g = offset >> m_nBlockShift;
    uint32_t remaining = length;
    while (remaining)
    {
        uint64_t inWindow = 0;
        const Lookup got = g <= UINT32_MAX ? ChangeLastBlockRegion(uint32_t(g), inWindow, 0) : Lookup::Absent;
        // Unlike sector-block reads, an unallocated grain ends a byte-range read with false.
        if (got != Lookup::Mapped)
        {
            if (got == Lookup::Failed)
                LogError(L"Read", nullptr, m_FileMapping.LastError());
            return false;
        }
        // Each pass copies up to the end of the current grain; grain numbers beyond 32 bits count
        // as absent.
        const uint32_t count = uint32_t(std::min<uint64_t>(remaining, m_nBlockSize - inGrain));
        std::memcpy(out, Address(m_LastRegion) + inWindow + inGrain, count);
        LogRead(count / 512);
        out += count;
        remaining -= count;
        inGrain = 0;
        ++g;
    }
    return true;
}

bool CVMDKFile::Write(uint64_t offset, void* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!ChangeToReadWriteMode(true) || !buffer || int32_t(length) <= 0)
        return false;
    const auto* in = static_cast<const uint8_t*>(buffer);
    uint64_t inGrain = offset & m_nBlockMask;
    uint64_t g = offset >> m_nBlockShift;
    uint32_t remaining = length;
    while (remaining)
    {
        uint64_t inWindow = 0;
        // Absent grains are taken from the reserve as the range is written, with no index passed.
        if (g > UINT32_MAX || !WindowForWrite(uint32_t(g), nullptr, inWindow))
        {
            if (m_FileMapping.LastError())
                LogError(L"Write", nullptr, m_FileMapping.LastError());
            return false;
        }
        const uint32_t count = uint32_t(std::min<uint64_t>(remaining, m_nBlockSize - inGrain));
        std::memcpy(Address(m_LastRegion) + inWindow + inGrain, in, count);
        LogWrite(count / 512);
        in += count;
        remaining -= count;
        inGrain = 0;
        ++g;
    }
    return true;
}

// ---- The image file's own bytes ----------------------------------------------------------

bool CVMDKFile::ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_FileMapping.IsOpen() || !buffer || !CopyFile_(fileOffset, buffer, length, false))
        return false;
    if (done)
        *done = length;
    return true;
}

bool CVMDKFile::WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rejects an offset plus length that wraps past 2^64.
    if (!ChangeToReadWriteMode(true) || !buffer || length == 0 || fileOffset + length < fileOffset)
        return false;
    // Writing past the end grows the file directly and abandons the reserve, after dropping the
    // views that map the old length.
    if (m_nFileSize < fileOffset + length)
    {
        CloseAllRegion(false);
        // The reserve is no longer the file's end, whatever the outcome.
        m_nAppendCount = 0;
        m_nAppendSector = 0;
        if (!m_FileMapping.SetLength(fileOffset + length))
            return false;
        m_nFileSize = fileOffset + length;
    }
    // The file space for the range is reserved before the copy through a temporary view.
    if (!m_FileMapping.Reserve(fileOffset, length) || !CopyFile_(fileOffset, buffer, length, true))
    {
        LogError(L"Write", nullptr, m_FileMapping.LastError());
        return false;
    }
    if (done)
        *done = length;
    return true;
}

bool CVMDKFile::SetImageSize(uint64_t size, int64_t time, CFileIndex*)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool result = true;
    // A new length drops the views and the reserve; the length is set without reserving space.
    if (size != m_nFileSize)
    {
        CloseAllRegion(false);
        m_nAppendCount = 0;
        m_nAppendSector = 0;
        // A raw size set ahead of its bytes stays sparse; raw writes reserve.
        result = ChangeToReadWriteMode(true) && m_FileMapping.SetLength(size, false);
        if (result)
            m_nFileSize = size;
    }
    // A time above zero sets the timestamp, and a failure there makes the result false.
    if (time > 0)
        result = result && LastWriteTime(m_FileMapping.GetPath(), std::time_t(time));
    return result;
}

int64_t CVMDKFile::GetLastWriteTime()
{
    // Reads the timestamp from the path without taking the lock; an error reads as 0.
    const int64_t time = LastWriteTime(WidePath(m_sPath));
    return time == LastWriteTimeError ? 0 : time;
}
