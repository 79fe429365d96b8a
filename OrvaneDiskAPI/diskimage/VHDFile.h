// A VHD image (dynamic or differencing) served through the disk interface.
// The file is reached through one mapping: a view of the block allocation
// table (BAT) and a set of 256 MiB windows through which every block and
// raw access goes. Block reads hand out shared views of a window (no copy); a differencing child gets what it lacks from its down
// disk, which the virtual disk sets.
//
// Layout of the files made here:
//   [0, 512)        footer copy
//   [512, 1536)     dynamic header (BAT at 1,536; a child's at 2,048)
//   [1536, 2048)    child only: parent locator text ".\<parent name>", UTF-16LE
//   BAT             one big-endian u32 per VHD block: bitmap sector, or 0xFFFFFFFF
//   the footer, directly after the BAT (rounded to 512) or the last block
// Files made by older versions end in a 64 KiB slot with the footer in its
// last 512 bytes; they read as any other, and their next block goes after
// the slot. A peer that appends at the end of the last block must find no
// footer copy there, or it would show through in the peer's new block.
// Each block allocated here takes a stride D = B + R (R = bitmap size S
// rounded up to 64 KiB): the bitmap fills the end of the first 64 KiB and
// the data follows 64 KiB-aligned, so each 64 KiB of data is one block of
// the file's SHA-1 index.
//
// The mapping is read-only until the first write and again after WriteEnd.
// One mutex guards every public operation but AppendBlock and the getters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <boost/filesystem/path.hpp>

#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDiskAPI/diskimage/ImageWindowSet.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/disk/VHDStruct.h"
#include "OrvaneDll/foundation/FileMapping.h"

class CVHDFile : public CDiskBase
{
public:
    static constexpr uint32_t kDefaultBlockSize = 2 * 1024 * 1024;
    static constexpr uint32_t kMinBlockSize = 65536;
    static constexpr uint64_t kMinFileSize = 2048;
    static constexpr uint32_t kBatchBlocks = 10;
    static constexpr uint64_t kWindowSize = 256 * 1024 * 1024;
    static constexpr uint32_t kLocatorTextBytes = 512;
    static constexpr uint64_t kBaseTableOffset = 1536;
    static constexpr uint64_t kChildTableOffset = 2048;
    static constexpr uint64_t kLocatorTextOffset = 1536;

    explicit CVHDFile(CiSCSIServer& server, uint8_t openKind = 0, int subFlag = 0);
    ~CVHDFile();

    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 3; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;
    bool Write(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t GetImageSize() override { return m_nFileSize; }
    int64_t GetLastWriteTime() override;
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool ReadImageList(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors) override;
    bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImageList(CSectorList& blocks, uint64_t fileOffset, uint32_t length, uint32_t sectors,
                        CFileIndex* index, bool hashNow) override;
    void WriteEnd(bool noFlush, CFileIndex* index) override;
    bool GetImageOffset(uint32_t block, uint64_t& fileOffset) override;
    uint32_t GetBlockSize() override { return m_nBlockSize; }
    uint32_t GetTimeStamp() override { return m_nTimeStamp; }
    const _GUID& GetGUID() override { return m_UniqueId; }
    void ReleaseMemory() override {}
    // Keeps the reserve of preallocated blocks filled and, with `first`,
    // hands out the next one (its bitmap sector). Runs inside an operation
    // that holds the mutex.
    bool AppendBlock(uint64_t want, CFileIndex* index, uint32_t* first) override;

    // The largest disk of `blockSize` blocks all of which can be allocated:
    // each block's bitmap sector must fit in a 32-bit BAT entry, so the
    // stride B + 64 KiB keeps a 2 MiB-block disk below the format's 2,040
    // GiB. 0 for a block size not served.
    static uint64_t MaxDiskSize(uint32_t blockSize = kDefaultBlockSize);
    // A new differencing child of `parent` (same size and block size).
    bool CreateSubDisk(const boost::filesystem::path& childPath, CDiskBase* parent, uint64_t reserve,
                       CFileIndex* index);
    // The common creation step; the mutex is held.
    bool CreateDisk(const boost::filesystem::path& file, uint64_t size, uint32_t diskType, uint32_t blockSize,
                    const boost::filesystem::path& parentPath, const _GUID& parentId, uint32_t parentTimeStamp,
                    uint64_t reserve, CFileIndex* index);
    // Merges this child into its down disk through `buffer`, reporting
    // progress in the command's status record; false on failure or abort.
    bool WriteToDownDisk(_writebackcommand* command, std::shared_ptr<CSector4K> buffer);

    // The parent's file name from the dynamic header (empty for a base disk).
    const boost::filesystem::path& GetParentFileName() const { return m_ParentFileName; }
    uint32_t GetMaxTableEntries() const { return m_nMaxTableEntries; }
    uint64_t GetTableOffset() const { return m_nTableOffset; }
    uint32_t GetAppendCount() const { return m_nAppendCount; }
    // Bitmap bytes S of a block and its stride D in the file.
    uint32_t BitmapBytes() const { return m_nBitmapSize; }
    uint64_t Stride() const { return m_nStride; }

    // Inner steps; the mutex is held.
    // Writes the footer at `to`; clears the old one at `from` when it lies below.
    bool MoveFooter(uint64_t to, uint64_t from, uint32_t length, CFileIndex* index);
    void ClearAppendBlock(bool noFlush, CFileIndex* index);
    bool SetImageSize_(uint64_t size, int64_t time, CFileIndex* index);
    bool ReadImageList_(uint64_t fileOffset, uint32_t length, CSectorList& blocks, uint32_t sectors);
    void WriteEnd_(bool noFlush, CFileIndex* index);
    bool Close_(bool noFlush, bool remove, CFileIndex* index);
    // The block read; the mutex is held.
    bool ReadBlock_(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]);

private:
    enum class Region
    {
        Ok,
        Unallocated,
        Failed,  // the table or the window could not be had: logged by the caller
    };

    void SetupImageParam(const VHD_DISK_FOOTER& footer, const VHD_SPARSE_HEADER& header);
    void ResetParams();
    bool AccessFileOffset(uint32_t v, uint32_t& entry, bool set, CFileIndex* index);
    // Makes the window cover [fileOffset, fileOffset + length); `at` points there.
    bool ChangeLastBlockRegionOffset_(uint64_t fileOffset, uint64_t length, bool forWrite, uint8_t*& at);
    // Makes the window cover VHD block v's bitmap and data.
    Region ChangeLastBlockRegion_(uint32_t v, bool forWrite, uint8_t*& bitmap, uint64_t& bitmapFileOffset);
    void CloseAllRegion(bool noFlush);
    bool ChangeToReadWriteMode(bool readWrite);
    void CloseMapping();
    bool IsSubDisk() const { return m_nOpenKind == DISK_OPEN_RESTORE || m_nOpenKind == DISK_OPEN_USER_CHILD; }
    std::wstring PathText() const;
    void LogReadError(uint32_t block);
    void LogWriteError(const wchar_t* what, uint32_t block);
    // Clears the index entries of [offset, offset + length) before those
    // bytes change; false (logged) when the index cannot: the bytes must
    // then stay as they are, or an old SHA-1 would vouch for new data.
    bool ForgetIndex(CFileIndex* index, uint64_t offset, uint32_t length);
    // Offset in the window's view of a pointer into it.
    uint64_t WindowOffset(const uint8_t* at) const;
    // The bytes of a sector as the disk reads them now (its own when present,
    // else the down disk's for a sub disk); for a byte write's edge sectors.
    // Fills `sector` (512 bytes) from this disk's own merged block read; false when that read fails.
    bool CompleteSector(uint64_t diskOffset, uint8_t* sector);

    int m_nSubFlag;
    uint64_t m_nTableOffset = 0;
    uint32_t m_nMaxTableEntries = 0;
    uint32_t m_nBlockSize = kDefaultBlockSize;
    // Bitmap sector of the next preallocated block: 64 bits so that the
    // step past the last one cannot wrap (a BAT entry holds 32).
    uint64_t m_nAppendSector = 0;
    uint32_t m_nAppendCount = 0;
    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    uint32_t m_nBitmapSize = 0;  // S
    uint64_t m_nStride = 0;      // D
    uint64_t m_nRegionOffset = 0;
    uint64_t m_nRegionLength = 0;
    uint64_t m_nFileSize = 0;
    uint32_t m_nTimeStamp = 0;
    _GUID m_UniqueId{};
    VHD_DISK_FOOTER m_Footer{};  // as read at open or made at create: the source of every footer move
    CFileMapping m_FileMapping;
    MappedRegionPtr m_BatRegion;
    MappedRegionPtr m_LastRegion;
    CWindowSet m_Windows;  // m_LastRegion is the one used last
    bool m_bBatWritable = false;
    std::mutex m_mutex;
    boost::filesystem::path m_ParentFileName;
};
