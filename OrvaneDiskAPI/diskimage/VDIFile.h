// A dynamic VDI image (format code 8) behind the disk interface. Data blocks
// (1 MiB in the files made here) are appended as first written, ten at a
// time; 64 KiB sector blocks are copied in and out through a set of mapped
// 256 MiB windows, so handed-out blocks never refer to the file.
//
// Crash safety: a block's map entry and the header's allocated count are
// stored in the file as the block is handed out, so a writer killed at any
// point leaves a file whose map and count agree (to within the two stores)
// and whose map points only inside the file. Such a file may still carry
// unused reserve after its last block; Open accepts it, and the next
// allocation or WriteEnd cuts it off.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDiskAPI/diskimage/VDIHeader.h"
#include "OrvaneDiskAPI/diskimage/ImageWindowSet.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/foundation/FileMapping.h"

class CVDIFile : public CDiskBase
{
public:
    static constexpr uint64_t kWindowSize = 256 * 1024 * 1024;
    static constexpr uint32_t kReserveBytes = 10 * 1048576;

    explicit CVDIFile(CiSCSIServer& server);
    // Closes (ending the writing) under the lock.
    ~CVDIFile();
    CVDIFile(const CVDIFile&) = delete;
    CVDIFile& operator=(const CVDIFile&) = delete;

    using CDiskBase::AppendBlock;
    using CDiskBase::Read;
    using CDiskBase::Write;

    bool Create(const std::wstring& path, uint64_t size, uint64_t reserve, CFileIndex* index) override;
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    std::wstring GetDiskPath() override;
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 8; }
    bool Read(uint64_t offset, void* buffer, uint32_t length) override;
    bool Write(uint64_t offset, void* buffer, uint32_t length) override;
    uint64_t GetImageSize() override;
    int64_t GetLastWriteTime() override;
    bool SetImageSize(uint64_t size, int64_t time, CFileIndex* index) override;
    bool ReadImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    bool WriteImage(uint64_t fileOffset, uint8_t* buffer, uint32_t length, uint32_t* done) override;
    void WriteEnd(bool noFlush, CFileIndex* index) override;

    // Seen by tests and benchmarks.
    uint32_t AllocatedBlocks() const { return m_nBlocksAllocated; }
    uint32_t AppendCount() const { return m_nAppendCount; }
    uint64_t RemapCount() const { return m_Windows.MapCount(); }

private:
    void vdiSetupImageParam(const VDILAYOUT_& layout);
    // The block map (and the header beside it), mapped on first use; false
    // on a mapping error.
    bool GetBat();
    // The data of VDI block n in the window; null when it holds no data or
    // (with `failed` set) when the window cannot be mapped.
    uint8_t* ChangeLastBlockRegion(uint32_t n, bool& failed);
    // File offset of the data of VDI block n (meaningful only when present).
    uint64_t BlockDataOffset(uint32_t entry) const;
    uint32_t BlockEntry(uint32_t n);
    // Gives VDI block n a data block, telling the index which file blocks change.
    bool AllocateBlock(uint32_t n, CFileIndex* index);
    uint32_t AppendBlock();
    void ClearAppendBlock();
    bool SetFileNewSize(int64_t size, bool reserve = true);
    void CloseAllRegion(int flush);
    void UpdateHead();
    void WriteEnd_(bool noFlush, CFileIndex* index);
    bool Close_(bool noFlush, bool remove, CFileIndex* index);
    void DropViews();
    uint64_t DataEnd() const { return m_nDataOffset + uint64_t(m_nBlocksAllocated) * m_nFileBlockSize; }
    void LogError(const wchar_t* what, const uint32_t* blockNum);
    uint8_t* Map() const { return static_cast<uint8_t*>(m_BlockMapRegion->get_address()); }
    uint8_t* Head() const { return static_cast<uint8_t*>(m_HeadRegion->get_address()); }

    uint32_t m_nBlocksOffset = 0;
    uint32_t m_nDataOffset = 0;
    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    uint32_t m_nBlockExtra = 0;
    uint32_t m_nFileBlockSize = 0;
    uint32_t m_nBlockSize = 0;
    uint32_t m_nBlocks = 0;
    uint32_t m_nBlocksAllocated = 0;
    uint32_t m_nAppendCount = 0;
    CFileMapping m_FileMapping;
    MappedRegionPtr m_BlockMapRegion;
    MappedRegionPtr m_HeadRegion;  // the 400 header bytes, mapped with the block map
    CWindowSet m_Windows;  // m_LastRegion is the one used last
    MappedRegionPtr m_LastRegion;
    uint64_t m_nRegionOffset = 0;
    std::mutex m_mutex;
    uint64_t m_nFileSize = 0;

    // The file ran on past its last data block when opened (a killed writer's reserve).
    bool m_bTail = false;
    // Something changed the file since it was opened: only then does the
    // end of writing touch the header.
    bool m_bDirty = false;
};
