// A client's write cache: a disk layer over a shared down disk that keeps
// the client's writes in two files of its own. The data file holds whole
// 64 KiB blocks appended in first-write order; the index file (data path +
// ".idx", little-endian) maps disk block numbers to their place in the data
// file and records which sectors of each block hold data:
//
//   head (512 bytes)  0 magic "tovilnar" | 8 u32 0 | 12 u64 disk size |
//                     20 u32 head sectors (1) | 24 u32 block count |
//                     28 u32 block size 65,536 | 32 u64 time stamp |
//                     40 u64 base write time | 48 zeros to 512
//   entry (24 bytes)  0 u32 block number | 4 u32 data offset in sectors |
//                     8 16-byte sector map (sector 0 is the top bit of byte 0)
//
// The index is written through: a block's first write appends its data,
// then its entry, then the head's count, so a process killed at any point
// leaves at most one unacknowledged block or entry past the count, which
// Open cuts off. In memory the index is a radix tree over block numbers
// with a list in insertion order.
//
// One mutex guards every public operation for its whole run, including its
// calls into the down disk or a merge target; then the index lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDiskAPI/virtualdisk/RadixTree.h"
#include "OrvaneDll/disk/DiskBase.h"

struct CACHE_DISK_FOOTER
{
    static constexpr size_t kMagic = 0;
    static constexpr size_t kReserved = 8;
    static constexpr size_t kDiskSize = 12;
    static constexpr size_t kHeadSectors = 20;
    static constexpr size_t kBlockCount = 24;
    static constexpr size_t kBlockSize = 28;
    static constexpr size_t kTimeStamp = 32;
    static constexpr size_t kBaseWriteTime = 40;
    static constexpr size_t kUsed = 48;
    static constexpr size_t kBytes = 512;
    static constexpr char kMagicText[9] = "tovilnar";
    static_assert(kUsed <= kBytes && kBaseWriteTime + 8 == kUsed);

    uint8_t Magic[8] = {};
    uint64_t DiskSize = 0;
    uint32_t HeadSectors = 0;
    uint32_t BlockCount = 0;
    uint32_t BlockSize = 0;
    uint64_t TimeStamp = 0;
    uint64_t BaseWriteTime = 0;

    void Load(const uint8_t* bytes);
    // All 512 bytes: the fields and zeros elsewhere.
    void Store(uint8_t* bytes) const;
    bool HasMagic() const;
};

// One cached block. The file entry has the first three fields; the place
// of the entry in the index file is kept beside them for write-through.
struct CACHE_BAT
{
    static constexpr size_t kBlockNum = 0;
    static constexpr size_t kOffset = 4;
    static constexpr size_t kSectorMap = 8;
    static constexpr size_t kBytes = 24;
    static_assert(kSectorMap + CSector4K::kMapBytes == kBytes);

    uint32_t BlockNum = 0;
    uint32_t Offset = 0;  // in 512-byte sectors
    uint8_t SectorMap[CSector4K::kMapBytes] = {};
    uint32_t Position = 0;  // entry number in the index file

    void Load(const uint8_t* bytes);
    void Store(uint8_t* bytes) const;
};

class CCacheFile : public CDiskBase
{
public:
    using BlockIndex = CRadixListTree<std::shared_ptr<CACHE_BAT>>;
    // Asked with the number of new blocks before a first write; 0 refuses.
    using WriteSizeCheck = std::function<int(unsigned)>;

    static constexpr uint32_t kBlockBytes = CSector4K::kBlockSize;
    // Entries per read or write of the index file (65,520 bytes).
    static constexpr uint32_t kBatchEntries = 65536 / CACHE_BAT::kBytes;
    static_assert(kBatchEntries == 2730);

    explicit CCacheFile(CiSCSIServer& server, uint8_t openKind = DISK_OPEN_CLIENT);
    ~CCacheFile();

    // Cached blocks are merged over the down disk's list read when the down
    // disk is a host device; otherwise block by block.
    bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool, CSectorList& blocks,
                  uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes) override;
    // A new empty cache; `reserve` is the base write time to record.
    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    // Always true. Saves the index unless `noFlush`; deletes both files with `remove`.
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    // Empties the cache.
    bool RefreshCache() override;
    int GetFormatType() override;
    uint64_t GetImageSize() override;
    uint32_t GetBlockSize() override;

    // Merges every cached block into `target` (the down disk when null) in
    // first-write order, reporting in the command's status record; when all
    // went into the down disk itself the cache is emptied, a copy into any
    // other disk leaves it as it was. True when all went in, not cancelled.
    bool WriteToDownDisk(_writebackcommand* command, CDiskBase* target, std::shared_ptr<CSector4K> transfer);
    // Deletes the data file and then its index; false when a present file stays.
    static bool RemoveCacheFile(const std::wstring& path);
    static std::wstring IndexPath(const std::wstring& path) { return path + L".idx"; }

    void SetWriteSizeCheck(WriteSizeCheck check);
    size_t GetBlockCount();
    uint64_t GetBaseWriteTime();
    uint64_t GetCacheTimeStamp();
    uint64_t GetIndexSize();

    bool Close_(bool noFlush, bool remove);

private:
    bool IsOpen_() const { return m_hData != -1 && m_hIndex != -1; }
    static bool ReadWriteData_(int fd, uint64_t& length, void* buffer, uint32_t n, uint64_t offset, bool write);
    bool ReadData(void* buffer, uint32_t n, uint64_t offset);
    bool WriteData(const void* buffer, uint32_t n, uint64_t offset);
    bool ReadIndex(void* buffer, uint32_t n, uint64_t offset);
    bool WriteIndex(const void* buffer, uint32_t n, uint64_t offset);
    static bool SetFileNewSize(int fd, uint64_t& length, uint64_t size);
    // Head checks and members. The lengths as Open found them may be one
    // block or entry past the count: then `cut` is set; the counted lengths
    // go to `cutData` and `cutIndex` in any case.
    bool SetupImageParam(const CACHE_DISK_FOOTER& head, bool& cut, uint64_t& cutData, uint64_t& cutIndex);
    bool ReadBlockList(uint64_t entries);
    bool SaveBlockList();
    bool UpdateIndexHead();
    // The head's block count with the time stamp of now.
    bool WriteHeadCount(uint32_t count);
    // The head's time stamp, when the second has changed since the last one.
    bool StampWriteTime_();
    void ClearBlocklist();
    bool ClearAllContent_();
    bool CheckWriteSize(unsigned blocks);
    std::shared_ptr<CACHE_BAT> GetFileOffset(uint32_t block);
    bool SetFileOffset(const std::shared_ptr<CACHE_BAT>& entry);
    bool Write_Normal(std::shared_ptr<CSector4K>& block, uint32_t sectors);
    // The down disk's block, or zeros without one.
    bool ReadDown_(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                   uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]);
    // Fills `out` from the data file with the entry's number and map.
    bool LoadCached_(const CACHE_BAT& entry, CSector4K& out);
    void ResetParams();
    static uint64_t GetCurrentTime_();

    int m_hData = -1;
    uint64_t m_nDataLength = 0;
    int m_hIndex = -1;
    uint64_t m_nIndexLength = 0;
    uint64_t m_nHeadBytes = 0;
    uint32_t m_nBlockCount = 0;  // at open
    uint32_t m_nBlockSize = 0;
    uint64_t m_nDiskBlocks = 0;
    uint64_t m_nTimeStamp = 0;
    uint64_t m_nBaseWriteTime = 0;
    std::wstring m_Path;
    std::mutex m_Mutex;
    std::shared_ptr<BlockIndex> m_pIndex = std::make_shared<BlockIndex>();
    WriteSizeCheck m_WriteSizeCheck;
};
