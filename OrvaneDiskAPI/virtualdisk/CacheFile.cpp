/*
 * Serves a cache disk held in two files: a data file of whole blocks appended one after another,
 * and an index file whose head (CACHE_DISK_FOOTER, HeadSectors sectors long) is followed by one
 * CACHE_BAT entry per cached block. In memory, m_pIndex maps block numbers to those entries. A new
 * block is written as data first, then its entry, then the head's count, and Open trims what a
 * kill between those steps leaves. Reads take the sectors the cache holds from the data file and
 * merge the rest from m_pDownDisk. WriteToDownDisk copies every block down and then empties the
 * cache; m_Mutex guards the public methods, and the helpers run under it.
 */
#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPath.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
constexpr uint32_t kB = CSector4K::kBlockSize;
constexpr uint32_t kSector = CSector4K::kSectorSize;

// True when no bit is set, i.e. the cache holds no sector of the block.
bool MapEmpty(const uint8_t* map)
{
    for (size_t i = 0; i < CSector4K::kMapBytes; ++i)
        if (map[i])
            return false;
    return true;
}

// True only when every map byte is 0xFF, i.e. every sector is held and the down disk adds nothing.
bool MapFull(const uint8_t* map)
{
    for (size_t i = 0; i < CSector4K::kMapBytes; ++i)
        if (map[i] != 0xFF)
            return false;
    return true;
}

void FillSHA1(const CSector4K& block, uint32_t (*sha1)[5])
{
    // A null pointer means the caller wants no digest.
    if (!sha1)
        return;
    // An empty map gives 20 zero bytes rather than a hash of the buffer.
    if (block.IsMapEmpty())
        std::memset(*sha1, 0, 20);
    else
        calcu_sha1(block.GetDataPtrForRead(), kB, *sha1);
}
}  // namespace

// Fields are read at fixed byte offsets in little-endian order, so the on-disk layout does not
// depend on the struct's layout or the host's byte order.
void CACHE_DISK_FOOTER::Load(const uint8_t* bytes)
{
    std::memcpy(Magic, bytes + kMagic, sizeof(Magic));
    DiskSize = LoadLE64(bytes + kDiskSize);
    HeadSectors = LoadLE32(bytes + kHeadSectors);
    BlockCount = LoadLE32(bytes + kBlockCount);
    BlockSize = LoadLE32(bytes + kBlockSize);
    TimeStamp = LoadLE64(bytes + kTimeStamp);
    BaseWriteTime = LoadLE64(bytes + kBaseWriteTime);
}

void CACHE_DISK_FOOTER::Store(uint8_t* bytes) const
{
    // Zeroing first makes every byte between and after the fields zero in what is written.
    std::memset(bytes, 0, kBytes);
    std::memcpy(bytes + kMagic, Magic, sizeof(Magic));
    StoreLE64(bytes + kDiskSize, DiskSize);
    StoreLE32(bytes + kHeadSectors, HeadSectors);
    StoreLE32(bytes + kBlockCount, BlockCount);
    StoreLE32(bytes + kBlockSize, BlockSize);
    StoreLE64(bytes + kTimeStamp, TimeStamp);
    StoreLE64(bytes + kBaseWriteTime, BaseWriteTime);
}

bool CACHE_DISK_FOOTER::HasMagic() const
{
    return std::memcmp(Magic, kMagicText, sizeof(Magic)) == 0;
}

// The entry's on-disk form: block number, data offset in sectors, then the sector map copied as
// raw bytes.
void CACHE_BAT::Load(const uint8_t* bytes)
{
    BlockNum = LoadLE32(bytes + kBlockNum);
    Offset = LoadLE32(bytes + kOffset);
    std::memcpy(SectorMap, bytes + kSectorMap, sizeof(SectorMap));
}

void CACHE_BAT::Store(uint8_t* bytes) const
{
    StoreLE32(bytes + kBlockNum, BlockNum);
    StoreLE32(bytes + kOffset, Offset);
    std::memcpy(bytes + kSectorMap, SectorMap, sizeof(SectorMap));
}

CCacheFile::CCacheFile(CiSCSIServer& server, uint8_t openKind) : CDiskBase(server, openKind) {}

CCacheFile::~CCacheFile()
{
    // noFlush and remove are both false, so an open cache saves its head and list before the files
    // close.
    std::lock_guard<std::mutex> lock(m_Mutex);
    Close_(false, false);
}

uint64_t CCacheFile::GetCurrentTime_()
{
    // Whole seconds: StampWriteTime_ skips the write when the second has not changed.
    return static_cast<uint64_t>(std::time(nullptr));
}

void CCacheFile::ResetParams()
{
    // Handles and m_Path are left alone; callers close or set them themselves.
    m_nDataLength = 0;
    m_nIndexLength = 0;
    m_nHeadBytes = 0;
    m_nBlockCount = 0;
    m_nBlockSize = 0;
    m_nDiskBlocks = 0;
    m_nTimeStamp = 0;
    m_nBaseWriteTime = 0;
    m_nCapacity = 0;
}

// ---- Positioned transfers -------------------------------------------------

bool CCacheFile::ReadWriteData_(int fd, uint64_t& length, void* buffer, uint32_t n, uint64_t offset, bool write)
{
    // Counts above INT32_MAX are refused because the file calls take an int count.
    if (fd == -1 || n > uint32_t(INT32_MAX))
        return false;
    if (write)
    {
        // Overwrite or extend at the end, never leave a hole.
        if (offset > length || !WriteBinaryFile(fd, buffer, int(n), int64_t(offset)))
            return false;
        // The cached length follows the file's end, so later reads and appends are checked against
        // it without asking the file system.
        length = std::max(length, offset + n);
        return true;
    }
    // Reads are limited to the tracked length, so nothing past the last counted write is read.
    if (offset + n > length)
        return false;
    // A short read means the file shrank under us: as bad as a failed one.
    int done = 0;
    return ReadBinaryFile(fd, buffer, int(n), int64_t(offset), &done) && uint32_t(done) == n;
}

bool CCacheFile::ReadData(void* buffer, uint32_t n, uint64_t offset)
{
    return ReadWriteData_(m_hData, m_nDataLength, buffer, n, offset, false);
}

bool CCacheFile::WriteData(const void* buffer, uint32_t n, uint64_t offset)
{
    return ReadWriteData_(m_hData, m_nDataLength, const_cast<void*>(buffer), n, offset, true);
}

bool CCacheFile::ReadIndex(void* buffer, uint32_t n, uint64_t offset)
{
    return ReadWriteData_(m_hIndex, m_nIndexLength, buffer, n, offset, false);
}

bool CCacheFile::WriteIndex(const void* buffer, uint32_t n, uint64_t offset)
{
    return ReadWriteData_(m_hIndex, m_nIndexLength, const_cast<void*>(buffer), n, offset, true);
}

bool CCacheFile::SetFileNewSize(int fd, uint64_t& length, uint64_t size)
{
    // The cached length changes only when the resize succeeded.
    if (!SetFileSize(fd, int64_t(size)))
        return false;
    length = size;
    return true;
}

// ---- Create, open, close ----------------------------------------------------

bool CCacheFile::SetupImageParam(const CACHE_DISK_FOOTER& head, bool& cut, uint64_t& cutData, uint64_t& cutIndex)
{
    // Rejects a wrong magic, a block size other than kB, or a head with no sectors.
    if (!head.HasMagic() || head.BlockSize != kB || head.HeadSectors == 0)
        return false;
    // DiskSize is rounded up to whole 65536-byte units, e.g. 65537 gives 1 + 1 = 2.
    const uint64_t diskBlocks = (head.DiskSize >> 16) + ((head.DiskSize & 0xFFFF) != 0);
    const uint64_t count = head.BlockCount;
    if (count > diskBlocks)
        return false;
    const uint64_t headBytes = uint64_t(head.HeadSectors) * kSector;
    const uint64_t data = count * kB;
    // The lengths a clean file must have, e.g. one head sector and 3 blocks: data 3*kB, index
    // kSector + 3*CACHE_BAT::kBytes.
    const uint64_t index = headBytes + count * CACHE_BAT::kBytes;
    cut = false;
    // These report the clean lengths, so Open can trim both files to them when cut is set.
    cutData = data;
    cutIndex = index;
    if (m_nDataLength != data || m_nIndexLength != index)
    {
        // What a first write killed between its steps leaves: its data
        // block (perhaps cut short), then its entry (perhaps cut short),
        // not yet counted in the head. Nothing else is a crash's doing.
        const bool dataOnly = m_nIndexLength == index && m_nDataLength > data && m_nDataLength <= data + kB;
        // withEntry: data exactly one block longer, and index longer by at least one byte and at
        // most one entry.
        const bool withEntry = m_nDataLength == data + kB && m_nIndexLength > index &&
                               m_nIndexLength <= index + CACHE_BAT::kBytes;
        if (!dataOnly && !withEntry)
            return false;
        // Nothing is trimmed here; Open trims only after the block list has loaded.
        cut = true;
    }
    m_nHeadBytes = headBytes;
    m_nBlockCount = head.BlockCount;
    m_nBlockSize = head.BlockSize;
    m_nDiskBlocks = diskBlocks;
    // A zero stamp is replaced by now.
    m_nTimeStamp = head.TimeStamp ? head.TimeStamp : GetCurrentTime_();
    m_nBaseWriteTime = head.BaseWriteTime;
    m_nCapacity = head.DiskSize;
    return true;
}

bool CCacheFile::Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex*)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (IsOpen_())
        Close_(false, false);
    // Both lengths are zero here, so the head write at offset 0 passes ReadWriteData_'s check that
    // a write may not start past the end.
    ResetParams();
    // What a failed creation made is removed again: a data file without a
    // valid index, or a bare head, is a stray that only blocks the name.
    auto fail = [this, &path]() {
        // Only files this call opened are closed and removed, so a failed Create deletes nothing
        // that was already there.
        const bool madeData = m_hData != -1, madeIndex = m_hIndex != -1;
        if (madeData)
            CloseBinaryFile(m_hData);
        if (madeIndex)
            CloseBinaryFile(m_hIndex);
        m_hData = m_hIndex = -1;
        if (madeData)
            RemoveFile(DiskFilePath(path));
        if (madeIndex)
            RemoveFile(DiskFilePath(IndexPath(path)));
        ResetParams();
        return false;
    };
    m_hData = CreateBinaryFile_handle(DiskFilePath(path));
    if (m_hData == -1)
        return fail();
    m_hIndex = CreateBinaryFile_handle(DiskFilePath(IndexPath(path)));
    if (m_hIndex == -1)
        return fail();

    CACHE_DISK_FOOTER head;
    std::memcpy(head.Magic, CACHE_DISK_FOOTER::kMagicText, sizeof(head.Magic));
    // Mask rounding, valid only for a power-of-two kSector: with 512, a size of 1000 becomes 1024.
    head.DiskSize = (size + kSector - 1) & ~uint64_t(kSector - 1);
    head.HeadSectors = 1;
    head.BlockSize = kB;
    head.TimeStamp = GetCurrentTime_();
    // The reserve argument is kept in the head as BaseWriteTime and returned by GetBaseWriteTime.
    head.BaseWriteTime = reserve;
    uint8_t bytes[CACHE_DISK_FOOTER::kBytes];
    head.Store(bytes);
    if (!WriteIndex(bytes, sizeof(bytes), 0))
        return fail();
    bool cut = false;
    uint64_t cutData = 0, cutIndex = 0;
    // The same checks Open uses, so the in-memory parameters come from the head just written.
    if (!SetupImageParam(head, cut, cutData, cutIndex))
        return fail();
    m_Path = path;
    return true;
}

bool CCacheFile::Open(const std::wstring& path)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (IsOpen_())
        Close_(false, false);
    ResetParams();
    // A refused cache is closed without a write: the caller decides what to do with it.
    auto fail = [this]() {
        // Entries ReadBlockList had already inserted are dropped with the handles.
        m_pIndex->clear();
        if (m_hData != -1)
            CloseBinaryFile(m_hData);
        if (m_hIndex != -1)
            CloseBinaryFile(m_hIndex);
        m_hData = m_hIndex = -1;
        ResetParams();
        return false;
    };
    int64_t length = 0;
    m_hData = OpenBinaryFile(DiskFilePath(path), false);
    if (m_hData == -1 || !FileSize(m_hData, length))
        return fail();
    // The real file lengths are what SetupImageParam compares against the head's count.
    m_nDataLength = uint64_t(length);
    m_hIndex = OpenBinaryFile(DiskFilePath(IndexPath(path)), false);
    if (m_hIndex == -1 || !FileSize(m_hIndex, length))
        return fail();
    m_nIndexLength = uint64_t(length);

    uint8_t bytes[CACHE_DISK_FOOTER::kBytes];
    // An index file shorter than the head fails here, because reads past the tracked length are
    // refused.
    if (!ReadIndex(bytes, sizeof(bytes), 0))
        return fail();
    CACHE_DISK_FOOTER head;
    head.Load(bytes);
    bool cut = false;
    uint64_t cutData = 0, cutIndex = 0;
    if (!SetupImageParam(head, cut, cutData, cutIndex))
        return fail();
    const uint64_t dataLength = m_nDataLength;
    m_nDataLength = cutData;  // entries may not point into an uncounted block
    if (!ReadBlockList(head.BlockCount))
        return fail();
    // The true length is restored so the trim below cuts the data file from its real end down to
    // cutData.
    m_nDataLength = dataLength;
    // Trimming comes after the list has loaded, so a refused list leaves both files as they were
    // found.
    if (cut && (!SetFileNewSize(m_hData, m_nDataLength, cutData) ||
                     !SetFileNewSize(m_hIndex, m_nIndexLength, cutIndex)))
        return fail();
    m_Path = path;
    return true;
}

// Reads the entries after the head in batches of up to kBatchEntries; Position records each
// entry's slot in the file, which Write_Normal uses to find the entry's map on disk.
bool CCacheFile::ReadBlockList(uint64_t entries)
{
    // The buffer holds one batch; with zero entries it is empty and the loop never runs.
    std::vector<uint8_t> buffer(size_t(std::min<uint64_t>(entries, kBatchEntries)) * CACHE_BAT::kBytes);
    uint64_t at = m_nHeadBytes;
    uint32_t position = 0;
    while (entries > 0)
    {
        const uint32_t batch = uint32_t(std::min<uint64_t>(entries, kBatchEntries));
        if (!ReadIndex(buffer.data(), batch * CACHE_BAT::kBytes, at))
            return false;
        for (uint32_t i = 0; i < batch; ++i)
        {
            std::shared_ptr<CACHE_BAT> entry(new (std::nothrow) CACHE_BAT);
            if (!entry)
                return false;
            entry->Load(buffer.data() + size_t(i) * CACHE_BAT::kBytes);
            entry->Position = position++;
            // Offset counts sectors, and the whole block must lie inside the data; an entry
            // SetFileOffset refuses (block past the disk, insert not 0) also fails the load.
            if (uint64_t(entry->Offset) * kSector + kB > m_nDataLength || !SetFileOffset(entry))
                return false;
        }
        at += uint64_t(batch) * CACHE_BAT::kBytes;
        entries -= batch;
    }
    return true;
}

bool CCacheFile::IsOpen()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return IsOpen_();
}

bool CCacheFile::Close(bool noFlush, bool remove, CFileIndex*)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Close_(noFlush, remove);
}

// Expects m_Mutex held by the caller.
bool CCacheFile::Close_(bool noFlush, bool remove)
{
    if (IsOpen_())
    {
        // Files about to be deleted need no save.
        if (!noFlush && !remove)
        {
            UpdateIndexHead();
            SaveBlockList();
        }
        // The list is cleared only after SaveBlockList has walked it.
        ClearBlocklist();
        // noFlush skips both syncs and only closes.
        if (!noFlush)
            SyncFileSystem(m_hData);
        CloseBinaryFile(m_hData);
        if (!noFlush)
            SyncFileSystem(m_hIndex);
        CloseBinaryFile(m_hIndex);
    }
    else
    {
        // A cache that is not open may still hold a handle, which is closed here.
        if (m_hData != -1)
            CloseBinaryFile(m_hData);
        if (m_hIndex != -1)
            CloseBinaryFile(m_hIndex);
    }
    m_hData = m_hIndex = -1;
    if (remove && !m_Path.empty())
    {
        const boost::filesystem::path data = DiskFilePath(m_Path);
        if (IsFile(data))
            RemoveFile(data);
        // The index is removed only once the data file is gone, so a failed data removal never
        // leaves a data file without its index.
        if (!IsFile(data) && IsFile(DiskFilePath(IndexPath(m_Path))))
            RemoveFile(DiskFilePath(IndexPath(m_Path)));
    }
    ResetParams();
    // The base class closes last, after the handles and parameters are reset.
    CDiskBase::Close(noFlush, remove, nullptr);
    return true;
}

// Reads the head back, changes the stamp and count in place, and writes the same bytes back.
bool CCacheFile::UpdateIndexHead()
{
    uint8_t bytes[CACHE_DISK_FOOTER::kBytes];
    if (!ReadIndex(bytes, sizeof(bytes), 0))
        return false;
    CACHE_DISK_FOOTER head;
    head.Load(bytes);
    head.TimeStamp = GetCurrentTime_();
    // The count comes from the in-memory index, i.e. the number of entries SaveBlockList writes.
    head.BlockCount = uint32_t(m_pIndex->size());
    // Only the two fields change; the reserved bytes stay as found.
    StoreLE64(bytes + CACHE_DISK_FOOTER::kTimeStamp, head.TimeStamp);
    StoreLE32(bytes + CACHE_DISK_FOOTER::kBlockCount, head.BlockCount);
    if (!WriteIndex(bytes, sizeof(bytes), 0))
        return false;
    m_nTimeStamp = head.TimeStamp;
    return true;
}

bool CCacheFile::WriteHeadCount(uint32_t count)
{
    // Count, block size and time stamp lie side by side: the write that
    // commits a change of the index also says when it was made.
    static_assert(CACHE_DISK_FOOTER::kBlockSize == CACHE_DISK_FOOTER::kBlockCount + 4 &&
                  CACHE_DISK_FOOTER::kTimeStamp == CACHE_DISK_FOOTER::kBlockSize + 4);
    // One 16-byte write at kBlockCount sets count, block size and stamp together.
    const uint64_t now = GetCurrentTime_();
    uint8_t bytes[16];
    StoreLE32(bytes, count);
    StoreLE32(bytes + 4, kB);
    StoreLE64(bytes + 8, now);
    if (!WriteIndex(bytes, sizeof(bytes), CACHE_DISK_FOOTER::kBlockCount))
        return false;
    m_nTimeStamp = now;
    return true;
}

bool CCacheFile::StampWriteTime_()
{
    const uint64_t now = GetCurrentTime_();
    // At most one stamp write per second, not one per block written.
    if (now == m_nTimeStamp)
        return true;
    uint8_t bytes[8];
    StoreLE64(bytes, now);
    if (!WriteIndex(bytes, sizeof(bytes), CACHE_DISK_FOOTER::kTimeStamp))
        return false;
    m_nTimeStamp = now;
    return true;
}

bool CCacheFile::SaveBlockList()
{
    struct SAVEBLOCK_PARA
    {
        uint64_t next = 0;
        uint64_t expected = 0;
        uint32_t used = 0;
        uint64_t fileOffset = 0;
        uint8_t buffer[65536];
    };
    // The 64 KiB buffer is put on the heap rather than the stack; a failed allocation returns
    // false before anything is written.
    std::unique_ptr<SAVEBLOCK_PARA> para(new (std::nothrow) SAVEBLOCK_PARA);
    if (!para)
        return false;
    // Entries are packed from the end of the head onward, in the order for_each visits them.
    para->fileOffset = m_nHeadBytes;
    bool ok = true;
    m_pIndex->for_each([&](const std::shared_ptr<CACHE_BAT>& entry) {
        // The buffer is flushed when fewer bytes remain than one entry needs.
        if (sizeof(para->buffer) - para->used < CACHE_BAT::kBytes)
        {
            ok = WriteIndex(para->buffer, para->used, para->fileOffset);
            para->fileOffset += para->used;
            para->used = 0;
            if (!ok)
                return false;
        }
        entry->Store(para->buffer + para->used);
        para->used += CACHE_BAT::kBytes;
        ++para->next;
        return true;
    });
    // Writes the last, partly filled buffer.
    if (ok && para->used)
        ok = WriteIndex(para->buffer, para->used, para->fileOffset);
    return ok;
}

void CCacheFile::ClearBlocklist()
{
    if (m_pIndex->size() == 0)
        return;
    // An empty list is not replaced.
    std::shared_ptr<BlockIndex> old = std::move(m_pIndex);
    // A new empty index takes its place at once, so later lookups miss while the old one is freed.
    m_pIndex = std::make_shared<BlockIndex>();
    // A large index takes a while to free: a job thread does it. With no
    // job thread running it would wait for the pool's end; free it here.
    const std::shared_ptr<CThreadManager>& jobs = m_Server.GetJobPool();
    // Without a running job thread, the last reference to the old index is dropped when `old`
    // leaves this scope, so it is freed here.
    if (jobs && jobs->worksize() > 0)
        boost::asio::post(jobs->GetIOService(jobs->GetNextServiceId()), [old]() mutable {
            old->clear();
            old.reset();
        });
}

bool CCacheFile::ClearAllContent_()
{
    // The count first: a kill between these steps leaves a cache that Open
    // refuses, never one that serves blocks the merge has already taken.
    WriteHeadCount(0);
    // The data is cut to nothing and the index to the bare head; the in-memory list goes last.
    SetFileNewSize(m_hData, m_nDataLength, 0);
    SetFileNewSize(m_hIndex, m_nIndexLength, m_nHeadBytes);
    ClearBlocklist();
    return true;
}

bool CCacheFile::RefreshCache()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A closed cache counts as refreshed.
    if (!IsOpen_())
        return true;
    return ClearAllContent_();
}

// Takes no lock and uses only the path; a file that is already missing is not an error, and the
// data file is removed first.
bool CCacheFile::RemoveCacheFile(const std::wstring& path)
{
    const boost::filesystem::path data = DiskFilePath(path);
    const boost::filesystem::path index = DiskFilePath(IndexPath(path));
    if (IsFile(data) && !RemoveFile(data))
        return false;
    if (IsFile(index) && !RemoveFile(index))
        return false;
    return true;
}

// ---- Index ----------------------------------------------------------------

std::shared_ptr<CACHE_BAT> CCacheFile::GetFileOffset(uint32_t block)
{
    // A block past the disk reads as uncached.
    if (block >= m_nDiskBlocks)
        return nullptr;
    return m_pIndex->lookup(block);
}

bool CCacheFile::SetFileOffset(const std::shared_ptr<CACHE_BAT>& entry)
{
    if (entry->BlockNum >= m_nDiskBlocks)
        return false;
    // Only an insert that returns 0 counts as stored.
    return m_pIndex->insert(entry->BlockNum, entry) == 0;
}

bool CCacheFile::CheckWriteSize(unsigned blocks)
{
    // With no check set, every write is allowed; otherwise the callback gets the number of new
    // blocks and a nonzero result allows them.
    return !m_WriteSizeCheck || m_WriteSizeCheck(blocks) != 0;
}

// ---- Reads ------------------------------------------------------------------

bool CCacheFile::ReadDown_(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool,
                           std::shared_ptr<CSector4K>& out, uint32_t sectors, CFileIndex* index,
                           uint32_t (*sha1)[5])
{
    // With a down disk, the whole read, digest included, is its; without one, the block reads as
    // zeros with a zero digest.
    if (m_pDownDisk)
        return m_pDownDisk->Read(block, pool, out, sectors, index, sha1);
    if (!out)
        out = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    out->ClearData(true);
    out->m_BlockNum = block;
    LogRead(sectors);
    if (sha1)
        std::memset(*sha1, 0, 20);
    return true;
}

bool CCacheFile::LoadCached_(const CACHE_BAT& entry, CSector4K& out)
{
    // The map is then copied from the entry, so only the sectors the cache holds count as present.
    out.ClearData(false);  // drops a view that would only be copied
    out.m_BlockNum = entry.BlockNum;
    std::memcpy(out.m_SectorMap, entry.SectorMap, sizeof(out.m_SectorMap));
    uint8_t* data = out.GetDataPtrForWrite();
    // The whole block is read, marked or not; the loop below zeroes the rest.
    if (!data || !ReadData(data, kB, uint64_t(entry.Offset) * kSector))
        return false;
    // Unmarked sectors hold whatever the client's buffer held (another
    // client's bytes, perhaps): where the down disk has nothing either they
    // must read as zeros.
    for (uint32_t s = 0; s < CSector4K::kSectorsPerBlock; ++s)
        if (!out.HasSector(s))
            std::memset(data + s * kSector, 0, kSector);
    return true;
}

bool CCacheFile::Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                      uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (!IsOpen_())
        return false;
    std::shared_ptr<CACHE_BAT> entry = GetFileOffset(block);
    // An uncached block, or one whose entry holds no sector, goes to the down disk as it is.
    if (!entry || MapEmpty(entry->SectorMap))
        return ReadDown_(block, pool, out, sectors, index, sha1);
    if (!out)
        out = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    // Neither the down disk's bytes nor the unmarked ones of the data file
    // may stand in for sectors the cache holds: a failed read fails.
    if (!LoadCached_(*entry, *out))
        return false;
    // A full map, or no down disk, means the cached bytes (zeros where unmarked) are the whole
    // answer.
    if (!m_pDownDisk || MapFull(entry->SectorMap))
    {
        LogRead(sectors);
        FillSHA1(*out, sha1);
        return true;
    }
    std::shared_ptr<CSector4K> down;
    // No digest is asked of the down disk: the hash is taken after the merge, over the combined
    // block.
    if (!m_pDownDisk->Read(block, pool, down, sectors, index, nullptr) || !down)
        return false;
    out->Merge(down.get(), false);
    FillSHA1(*out, sha1);
    return true;
}

bool CCacheFile::ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                          CSectorList& blocks, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // Only a down disk of format type 2 is read as a list and then overlaid with cached
        // blocks; anything else goes through the base ReadList.
        if (IsOpen_() && m_pDownDisk && m_pDownDisk->GetFormatType() == 2)
        {
            const size_t first = blocks.size();
            if (!m_pDownDisk->ReadList(offset, length, pool, blocks, firstOffset, sha1, sha1Bytes))
                return false;
            // Digests are filled only when sha1Bytes holds 20 bytes per block added, e.g. 3 blocks
            // need 60.
            const bool withSHA1 = sha1 && sha1Bytes / 20 >= blocks.size() - first;
            bool result = true;
            for (size_t i = first; i < blocks.size(); ++i)
            {
                std::shared_ptr<CSector4K>& down = blocks[i];
                std::shared_ptr<CACHE_BAT> entry = GetFileOffset(down->m_BlockNum);
                if (!entry || MapEmpty(entry->SectorMap))
                    continue;
                // The cached block is built in a fresh sector and merged with the down block,
                // leaving the down block's buffer unchanged until it is replaced.
                std::shared_ptr<CSector4K> merged = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
                if (!LoadCached_(*entry, *merged))
                {
                    // No base bytes where the client wrote: the block reads as zeros.
                    down->ClearData(true);
                    down->m_BlockNum = entry->BlockNum;
                    result = false;
                    continue;
                }
                merged->Merge(down.get(), false);
                LogRead(CSector4K::kSectorsPerBlock);
                if (withSHA1)
                    FillSHA1(*merged, sha1 + (i - first));
                // The list slot now holds the merged block.
                down = std::move(merged);
            }
            // False when any cached block failed to load; the other blocks are still merged.
            return result;
        }
    }
    // The lock's scope has ended, so the base ReadList runs without m_Mutex held.
    return CDiskBase::ReadList(offset, length, pool, blocks, firstOffset, sha1, sha1Bytes);
}

// ---- Writes -----------------------------------------------------------------

bool CCacheFile::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex*, bool)
{
    return Write_Normal(block, sectors);
}

bool CCacheFile::Write_Normal(std::shared_ptr<CSector4K>& block, uint32_t sectors)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A block with no marked sector is refused rather than stored.
    if (!IsOpen_() || !block || block->IsMapEmpty())
        return false;
    const uint32_t number = block->m_BlockNum;
    // Checked before anything is appended: a block past the disk would
    // only leave bytes that no entry can own.
    if (number >= m_nDiskBlocks)
        return false;
    std::shared_ptr<CACHE_BAT> entry = GetFileOffset(number);
    if (!entry)
    {
        // The size check applies only when a new block is appended, not to rewrites of one already
        // cached.
        if (!CheckWriteSize(1))
            return false;
        std::shared_ptr<CACHE_BAT> made(new (std::nothrow) CACHE_BAT);
        if (!made)
            return false;
        const uint64_t oldData = m_nDataLength;
        const uint64_t oldIndex = m_nIndexLength;
        const uint32_t count = uint32_t(m_pIndex->size());
        made->BlockNum = number;
        // The new block goes at the data file's end; Offset counts sectors, so with two blocks
        // stored it is 2*kB/kSector.
        made->Offset = uint32_t(oldData / kSector);
        // Position is the entry's slot in the index file, right after the count existing entries.
        made->Position = count;
        std::memcpy(made->SectorMap, block->m_SectorMap, sizeof(made->SectorMap));
        uint8_t bytes[CACHE_BAT::kBytes];
        made->Store(bytes);
        // Data, entry, count: a kill between two of them leaves what Open cuts off.
        bool ok = oldData == uint64_t(count) * kB && oldIndex == m_nHeadBytes + uint64_t(count) * CACHE_BAT::kBytes;
        ok = ok && WriteData(block->GetDataPtrForRead(), kB, oldData);
        ok = ok && WriteIndex(bytes, sizeof(bytes), oldIndex);
        const bool counted = ok && WriteHeadCount(count + 1);
        // The in-memory entry is added last, after all three file steps succeeded.
        ok = counted && SetFileOffset(made);
        if (!ok)
        {
            // Left in place, the bytes would make the next Open refuse the whole cache.
            if (counted)
                WriteHeadCount(count);
            SetFileNewSize(m_hIndex, m_nIndexLength, oldIndex);
            SetFileNewSize(m_hData, m_nDataLength, oldData);
            return false;
        }
        LogWrite(sectors);
        return true;
    }

    // A cached block is rewritten in place at its existing offset.
    const uint64_t at = uint64_t(entry->Offset) * kSector;
    const uint8_t* data = block->GetDataPtrForRead();
    // A full map is one write; otherwise each run of marked sectors is written at its place within
    // the block.
    if (block->IsMapFull())
    {
        if (!WriteData(data, kB, at))
            return false;
    }
    else if (!CSector4K::ForEachRun(block->m_SectorMap, [&](uint32_t first, uint32_t count) {
                 return WriteData(data + first * kSector, count * kSector, at + uint64_t(first) * kSector);
             }))
        return false;
    uint8_t map[CSector4K::kMapBytes];
    bool widened = false;
    // The new map is the union of both maps; widened is set when the write marks sectors the entry
    // did not hold.
    for (size_t i = 0; i < sizeof(map); ++i)
    {
        map[i] = entry->SectorMap[i] | block->m_SectorMap[i];
        widened |= map[i] != entry->SectorMap[i];
    }
    if (widened)
    {
        // The data is in; the map in the file says so before the write is acknowledged.
        const uint64_t mapAt = m_nHeadBytes + uint64_t(entry->Position) * CACHE_BAT::kBytes + CACHE_BAT::kSectorMap;
        if (!WriteIndex(map, sizeof(map), mapAt))
            return false;
        // The in-memory map changes only after the file holds it.
        std::memcpy(entry->SectorMap, map, sizeof(map));
    }
    // The head says when the cache was last written, also without a saving
    // close. Only the stamp failed when this fails: the data is in.
    StampWriteTime_();
    LogWrite(sectors);
    return true;
}

// ---- Merge --------------------------------------------------------------------

bool CCacheFile::WriteToDownDisk(_writebackcommand* command, CDiskBase* target, std::shared_ptr<CSector4K> transfer)
{
    struct writetodowndisk_para_
    {
        _writebackcommand* command;
        CDiskBase* target;
        uint64_t* count;
        uint64_t* done;
        uint32_t* lastPercent;
        std::shared_ptr<CSector4K> transfer;
        int* success;
    };
    _writebackstatus& status = command->m_Status;
    status.Reset(command->m_Para);
    int success = 1;
    // Every report carries the abort flag and the running result; final 1 marks the last report.
    auto report = [&](int final) {
        status.Final = final;
        status.Abort = command->m_nAbort.load();
        status.Result = success;
        command->Report();
    };
    std::lock_guard<std::mutex> lock(m_Mutex);
    CDiskBase* to = target ? target : m_pDownDisk;
    // Fails with a final report when either side is not open.
    if (!IsOpen_() || !to || !to->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBack Error: DownDisk is not exist!");
        success = 0;
        report(1);
        return false;
    }
    uint64_t count = m_pIndex->size();
    // An empty cache ends at once and succeeds unless an abort was requested.
    if (count == 0)
    {
        ORVANE_LOG(L"SaveWriteBack have not block to write, end and success.");
        report(1);
        return command->m_nAbort.load() == 0;
    }
    status.TotalSaveSize = count * kB;
    uint64_t done = 0;
    uint32_t lastPercent = 0;
    // The transfer sector is reused for every block; a new one is made only when the caller passes
    // none.
    writetodowndisk_para_ para{command, to, &count, &done, &lastPercent,
                               transfer ? std::move(transfer) : std::make_shared<CSector4K>(), &success};
    m_pIndex->for_each([&](const std::shared_ptr<CACHE_BAT>& entry) {
        // A failure or an abort ends the walk at the next block.
        if (*para.success == 0 || para.command->m_nAbort.load() != 0)
            return false;
        if (!LoadCached_(*entry, *para.transfer))
        {
            *para.success = 0;
            return false;
        }
        if (!para.target->Write(para.transfer, 0, nullptr, true))
        {
            ORVANE_LOG(L"SaveWriteBack Error: Write to Downdisk have error!");
            *para.success = 0;
            return false;
        }
        ++*para.done;
        // Whole percent: with 200 blocks, 3 done gives 1, so about 100 reports are sent at most.
        const uint32_t percent = uint32_t(*para.done * 100 / *para.count);
        if (percent != *para.lastPercent)
        {
            *para.lastPercent = percent;
            status.Percent = percent;
            status.CurSaveSize = *para.done * kB;
            report(0);
        }
        return true;
    });
    // The target's end of writing flushes what went in; only then may the
    // cache let go of its copy, or a crash between the two loses the blocks.
    // Only its own down disk now serves what the cache held: a copy into
    // another disk (a new restore point not yet in the disk tree) may still
    // be thrown away, and the cache must then still hold the client's writes.
    to->WriteEnd(false, nullptr);
    // The cache is emptied only after a complete, unaborted copy into its own down disk.
    if (success && command->m_nAbort.load() == 0 && to == m_pDownDisk)
        ClearAllContent_();
    report(1);
    return success && command->m_nAbort.load() == 0;
}

// ---- Getters ------------------------------------------------------------------

std::wstring CCacheFile::GetDiskPath()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Path;
}

int CCacheFile::GetFormatType()
{
    // The down link is cleared by Close on another thread.
    std::lock_guard<std::mutex> lock(m_Mutex);
    // A cache with no down disk reports format type 0.
    return m_pDownDisk ? m_pDownDisk->GetFormatType() : 0;
}

uint64_t CCacheFile::GetImageSize()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The data file's length, not the disk's capacity.
    return m_nDataLength;
}

uint32_t CCacheFile::GetBlockSize()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nBlockSize;
}

void CCacheFile::SetWriteSizeCheck(WriteSizeCheck check)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The check is swapped under the lock, so a write in progress sees either the old check or the
    // new one.
    m_WriteSizeCheck = std::move(check);
}

size_t CCacheFile::GetBlockCount()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The number of blocks in the in-memory index, i.e. the count UpdateIndexHead writes to the
    // head.
    return m_pIndex->size();
}

uint64_t CCacheFile::GetBaseWriteTime()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nBaseWriteTime;
}

uint64_t CCacheFile::GetCacheTimeStamp()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nTimeStamp;
}

uint64_t CCacheFile::GetIndexSize()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    // The index file's length, head included.
    return m_nIndexLength;
}
