// A dynamic VHDX image served through the disk interface. The file is
// mapped read-only until the first write and back to read-only at the end
// of writing. Payload blocks are reached through windows of mapped file
// bytes (256 MiB-aligned stretches, the last few used kept) that sector
// blocks view without a copy; new blocks come from a reserve of
// preallocated space at the end of the file, cut back when writing ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "OrvaneDiskAPI/diskimage/VHDXBase.h"
#include "OrvaneDiskAPI/diskimage/ImageWindowSet.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/foundation/FileMapping.h"

class CVHDXFile : public CVHDXBase, public CDiskBase
{
public:
    static constexpr uint64_t kWindowSize = 256 * vhdx::MiB;
    static constexpr uint64_t kReserveBytes = 10 * vhdx::MiB;
    static constexpr uint32_t kCreateBlockSize = 2 * vhdx::MiB;

    CVHDXFile(CiSCSIServer& server, uint8_t kind = 0, int unused = 0);
    ~CVHDXFile();

    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override { return m_sPath; }
    bool Open(const std::wstring& path) override;
    bool IsOpen() override { return m_FileMapping.IsOpen(); }
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 9; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;
    bool Write(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t GetImageSize() override { return m_nFileSize; }
    int64_t GetLastWriteTime() override;
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    void WriteEnd(bool noFlush, CFileIndex* index) override;
    uint32_t GetBlockSize() override { return BlockSize(); }
    void ReleaseMemory() override {}
    // Preallocates for `want` bytes; with `offsetMiB` also hands out one
    // block and gives its file offset in MiB.
    bool AppendBlock(uint64_t want, CFileIndex* index, uint32_t* offsetMiB) override;

    // Windows mapped since the object was made (tests and benchmarks).
    uint64_t WindowCount() const { return m_Windows.MapCount(); }
    // Payload blocks left in the reserve.
    uint32_t ReserveCount() const { return m_nAppendCount; }

private:
    enum class Lookup
    {
        Absent,  // no present BAT entry: the block reads as zeros
        Mapped,
        Failed,  // present but unreachable: mapping error or beyond the file
    };

    void CloseAllRegion(bool noFlush);
    bool ChangeToReadWriteMode(bool readWrite);
    bool AppendBlock_(uint64_t want, CFileIndex* index, uint64_t* offset);
    void ClearAppendBlock(bool noFlush, CFileIndex* index);
    bool WriteHeader();
    bool MapBat();
    bool GetSetFileOffset_(uint32_t vhdxBlock, uint64_t& offset, int set);
    Lookup ChangeLastBlockRegion(uint32_t vhdxBlock, int forWrite, uint64_t& offsetInWindow);
    // A present block for writing, allocated from the reserve when absent.
    bool WindowForWrite(uint32_t vhdxBlock, CFileIndex* index, uint64_t& offsetInWindow);
    void WriteEnd_(bool noFlush, CFileIndex* index);
    bool Close_(bool noFlush, bool remove, CFileIndex* index);
    // Copies file bytes through a temporary view; false beyond the file.
    bool CopyFile_(uint64_t fileOffset, void* buffer, uint32_t length, bool toFile);
    void LogError(const wchar_t* what, const uint32_t* block, int error);

    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    uint32_t m_nAppendCount = 0;
    uint64_t m_nAppendOffset = 0;
    uint64_t m_nRegionOffset = 0;
    std::mutex m_mutex;
    CFileMapping m_FileMapping;
    MappedRegionPtr m_BatRegion;
    MappedRegionPtr m_LastRegion;
    std::wstring m_sPath;
    CWindowSet m_Windows;  // m_LastRegion is the one used last
};
