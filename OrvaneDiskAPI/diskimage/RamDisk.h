// A disk held in memory (format code 5): one private anonymous mapping,
// zero-filled at open so that its whole size is committed at once, capped
// at 80 % of the free memory. Nothing outside the mapping is ever touched:
// a block past the capacity reads as zeros and fails to write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "OrvaneDll/disk/DiskBase.h"

class CRamDisk : public CDiskBase
{
public:
    using FreeMemoryFunc = std::function<uint64_t()>;
    static constexpr uint64_t kMiB = 1048576;
    static constexpr uint64_t kSmallDiskSize = 10 * kMiB;

    // `freeMemory` gives the free physical memory in bytes (the system's by default).
    explicit CRamDisk(CiSCSIServer& server, FreeMemoryFunc freeMemory = {});
    ~CRamDisk();
    CRamDisk(const CRamDisk&) = delete;
    CRamDisk& operator=(const CRamDisk&) = delete;

    // The length a disk asked to be `size` bytes gets with `freeMemory` free:
    // 10 MiB below 1 MiB, at most 80 % of the free memory, whole MiB.
    static uint64_t GetAllocSize(uint64_t size, uint64_t freeMemory);

    using CDiskBase::Open;
    // Allocates and zero-fills the memory; an open disk is closed first.
    bool Open(uint64_t size);

    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow) override;
    bool Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
              uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5]) override;
    // The capacity in bytes as decimal text.
    std::wstring GetDiskPath() override;
    // A RAM disk opens by size only; this does nothing.
    bool Open(const std::wstring& path) override;
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove, CFileIndex* index) override;
    int GetFormatType() override { return 5; }

private:
    bool Close_(bool noFlush, bool remove, CFileIndex* index);

    uint8_t* m_pMemory = nullptr;
    std::mutex m_mutex;
    FreeMemoryFunc m_FreeMemory;
};
