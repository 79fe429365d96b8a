/*
 * Keeps a disk in one anonymous private mapping. Open sizes it with GetAllocSize from the
 * free-memory callback, maps it and zero-fills it. Read and Write then copy blocks of
 * CSector4K::kBlockSize bytes between the mapping and sector blocks. Every public call takes
 * m_mutex, and Close_ expects it already held.
 */
#include "OrvaneDiskAPI/diskimage/RamDisk.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
constexpr uint64_t kBlock = CSector4K::kBlockSize;
}

CRamDisk::CRamDisk(CiSCSIServer& server, FreeMemoryFunc freeMemory)
    : CDiskBase(server, 0), m_FreeMemory(std::move(freeMemory))
{
    // With no callback given, the system's available memory sets the cap.
    if (!m_FreeMemory)
        m_FreeMemory = [] { return static_cast<uint64_t>(GetSystemAvailMemory()); };
}

CRamDisk::~CRamDisk()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
}

uint64_t CRamDisk::GetAllocSize(uint64_t size, uint64_t freeMemory)
{
    uint64_t length = size < kMiB ? kSmallDiskSize : size;
    // Example: 25 bytes free gives 2 x 8 + 5 x 8 / 10 = 20. The product of freeMemory and 8 is
    // never formed, so it cannot overflow.
    const uint64_t ceiling = freeMemory / 10 * 8 + freeMemory % 10 * 8 / 10;  // x 8 / 10 without overflow
    length = std::min(length, ceiling);
    // Rounding up to whole MiB can pass the cap: 1,000,000 bytes free caps the length at 800,000
    // but yields 1,048,576. Only free memory below 2 bytes gives 0.
    return (length + kMiB - 1) / kMiB * kMiB;
}

bool CRamDisk::Open(uint64_t size)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Close_(false, false, nullptr);
    const uint64_t length = GetAllocSize(size, m_FreeMemory());
    if (length == 0)
        return false;
    void* memory = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED)
        return false;
    // Commit every page now, so that running short of memory shows at open
    // and not on some later write.
    std::memset(memory, 0, length);
    m_pMemory = static_cast<uint8_t*>(memory);
    m_nCapacity = length;
    return true;
}

bool CRamDisk::Open(const std::wstring& path)
{
    return true;
}

bool CRamDisk::Close_(bool noFlush, bool remove, CFileIndex* index)
{
    if (m_pMemory)
        ::munmap(m_pMemory, m_nCapacity);
    m_pMemory = nullptr;
    m_nCapacity = 0;
    return CDiskBase::Close(noFlush, remove, index);
}

bool CRamDisk::Close(bool noFlush, bool remove, CFileIndex* index)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return Close_(noFlush, remove, index);
}

bool CRamDisk::IsOpen()
{
    return m_pMemory != nullptr;
}

std::wstring CRamDisk::GetDiskPath()
{
    return std::to_wstring(static_cast<long long>(m_nCapacity));
}

bool CRamDisk::Read(uint32_t blockNum, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& block,
                    uint32_t sectors, CFileIndex* index, uint32_t (*sha1)[5])
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pMemory)
        return false;
    if (!block)
        block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
    // The test uses the block's end, so a block only partly inside the capacity also reads as
    // zeros.
    if ((uint64_t(blockNum) + 1) * kBlock > m_nCapacity)
    {
        block->ClearData(true);
        if (sha1)
            std::fill(*sha1, *sha1 + 5, 0u);
    }
    else
    {
        block->ClearData(false);
        uint8_t* dst = block->GetDataPtrForWrite();
        if (!dst)
            return false;
        std::memcpy(dst, m_pMemory + uint64_t(blockNum) * kBlock, kBlock);
        // Every sector of the block is now marked present.
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        if (sha1)
            ImageBlockSha1(dst, *sha1);
    }
    block->m_BlockNum = blockNum;
    LogRead(sectors);
    return true;
}

bool CRamDisk::Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex* index, bool hashNow)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pMemory || !block)
        return false;
    const uint64_t blockNum = block->m_BlockNum;
    if ((blockNum + 1) * kBlock > m_nCapacity)
        return false;
    uint8_t* dst = m_pMemory + blockNum * kBlock;
    const uint8_t* src = block->GetDataPtrForRead();
    // A partly filled block writes only its marked sectors, so unmarked ones keep what the disk
    // held.
    if (block->IsMapFull())
    {
        std::memcpy(dst, src, kBlock);
    }
    else
    {
        for (uint32_t i = 0; i < CSector4K::kSectorsPerBlock; ++i)
            if (block->HasSector(i))
                std::memcpy(dst + i * CSector4K::kSectorSize, src + i * CSector4K::kSectorSize, CSector4K::kSectorSize);
    }
    LogWrite(sectors);
    return true;
}
