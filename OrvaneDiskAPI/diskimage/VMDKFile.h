// A single-file sparse VMDK image (embedded descriptor, one flat run of
// grain tables with a redundant copy) served through the disk interface.
// The file is mapped read-only until the first write and back to read-only
// at the end of writing; grains are reached through one window of mapped
// file bytes (256 MiB-aligned stretches, a few kept) that sector blocks view without a copy, and
// new grains come from a reserve at the end of the file that is cut back
// when writing ends. The grain tables are kept mapped as one view and copied
// to their redundant place when the views are dropped after a change.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "OrvaneDiskAPI/diskimage/VMDKHeader.h"
#include "OrvaneDiskAPI/diskimage/ImageWindowSet.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/foundation/FileMapping.h"

class CVMDKFile : public CDiskBase
{
public:
    // Windows of at least 2 MiB would do; as large as the VHDX ones they map
    // once per 256 MiB read in order and keep random reads from remapping.
    static constexpr uint64_t kWindowSize = 256 * 1024 * 1024;
    static constexpr uint64_t kReserveBytes = 10 * 1024 * 1024;

    explicit CVMDKFile(CiSCSIServer& server, int unused = 0);
    ~CVMDKFile();

    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override { return m_sPath; }
    bool Open(const std::wstring& path) override;
    bool IsOpen() override { return m_FileMapping.IsOpen(); }
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 4; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;
    bool Write(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t GetImageSize() override { return m_nFileSize; }
    int64_t GetLastWriteTime() override;
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    void WriteEnd(bool noFlush, CFileIndex* index) override;
    uint32_t GetBlockSize() override { return m_nBlockSize; }
    void ReleaseMemory() override {}
    // Preallocates for `want` bytes; with `sector` also hands out one grain
    // and gives the sector it starts at.
    bool AppendBlock(uint64_t want, CFileIndex* index, uint32_t* sector) override;

    uint64_t WindowCount() const { return m_Windows.MapCount(); }
    uint32_t ReserveCount() const { return m_nAppendCount; }
    uint64_t GDOffset() const { return m_nGDOffset; }
    uint64_t RGDOffset() const { return m_nRGDOffset; }

private:
    enum class Lookup
    {
        Absent,
        Mapped,
        Failed,
    };

    bool SetupImageParam(const _VMDK_SPEXTHEAD& header);
    bool AppendBlock_(uint64_t want, CFileIndex* index, uint32_t* sector);
    bool MapTables();
    bool AccessFileOffset(uint32_t grain, uint32_t& sector, int set);
    Lookup ChangeLastBlockRegion(uint32_t grain, uint64_t& offsetInWindow, int forWrite);
    bool WindowForWrite(uint32_t grain, CFileIndex* index, uint64_t& offsetInWindow);
    void CloseAllRegion(bool noFlush);
    void ClearAppendBlock(bool noFlush, CFileIndex* index);
    bool ChangeToReadWriteMode(bool readWrite);
    void WriteEnd_(bool noFlush, CFileIndex* index);
    bool Close_(bool noFlush, bool remove, CFileIndex* index);
    bool CopyFile_(uint64_t fileOffset, void* buffer, uint64_t length, bool toFile);
    // The first table of a directory of D entries at `directoryOffset`, when
    // the tables follow one another from it; 0 otherwise.
    uint64_t FlatTables(uint64_t directoryOffset);
    bool WriteNewFile(const _VMDK_SPEXTHEAD& header, const std::string& descriptor);
    void LogError(const wchar_t* what, const uint32_t* block, int error);

    uint32_t m_bTableDirty = 0;
    uint32_t m_nBlockSize = 0;
    uint32_t m_nGTEsPerGT = 0;
    uint32_t m_nAppendSector = 0;
    uint32_t m_nAppendCount = 0;
    uint64_t m_nGDOffset = 0;
    uint64_t m_nRGDOffset = 0;
    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    CFileMapping m_FileMapping;
    MappedRegionPtr m_GrainTableRegion;
    MappedRegionPtr m_LastRegion;
    uint64_t m_nRegionOffset = 0;
    std::mutex m_mutex;
    uint64_t m_nFileSize = 0;
    // Where the flat grain tables and their redundant copy lie (bytes; the
    // copy is 0 when the file has none we can keep up to date), their entries.
    uint64_t m_nGTOffset = 0;
    uint64_t m_nRGTOffset = 0;
    uint64_t m_nDirEntries = 0;
    uint64_t m_nTableEntries = 0;
    std::wstring m_sPath;
    CWindowSet m_Windows;  // m_LastRegion is the one used last
};
