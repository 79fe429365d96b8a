/*
 * Adapts a disk of the block interface to the byte reads and writes that partition readers use.
 * Attach records the disk, its capacity and a 512-byte sector size. Open adds the geometry and
 * table steps, and it restores the earlier state if any step fails. Read and Write share the
 * member block list, which is cleared before and after each call so that no block stays held
 * between calls. Reads copy out of the blocks ReadList returns; writes fill blocks laid out by
 * CreateSectorList_ and pass them to WriteList.
 */
#include "OrvaneDll/disk/DiskBasePartitions.h"

#include <algorithm>

// The connection pool is created here and kept for the object's life; the destructor closes it.
CDiskBasePartitions::CDiskBasePartitions(const std::shared_ptr<CSector4KPool>& pool)
    : m_pConnectPool(std::make_shared<CSectorConnectPool>(pool))
{
}

CDiskBasePartitions::~CDiskBasePartitions()
{
    // Held blocks are released before the pool they came from is closed.
    m_Blocks.clear();
    m_pConnectPool->Close();
}

bool CDiskBasePartitions::Attach(const std::shared_ptr<CDiskBase>& disk)
{
    if (!disk || !disk->IsOpen())
        return false;
    m_pDisk = disk;
    m_nDiskSize = disk->GetCapacity();
    // The sector size is fixed at 512 whatever the disk reports, and Write's alignment test uses
    // the same 512.
    m_nSectorSize = 512;
    return true;
}

bool CDiskBasePartitions::Open(const std::shared_ptr<CDiskBase>& disk)
{
    if (!disk || !disk->IsOpen())
        return false;
    // Everything the three steps below may change is saved first, so a failure leaves the object
    // on its old disk and table instead of half attached to the new one.
    auto previousDisk = m_pDisk;
    const uint64_t previousSize = m_nDiskSize;
    const uint32_t previousSectorSize = m_nSectorSize;
    const uint32_t previousType = m_nTableType;
    PartList previousList = m_Partitions;
    PartList previousGaps = m_Gaps;
    if (Attach(disk) && GetDiskGeometryEx() && InitPartition(true))
        return true;
    m_pDisk = previousDisk;
    m_nDiskSize = previousSize;
    m_nSectorSize = previousSectorSize;
    m_nTableType = previousType;
    m_Partitions = std::move(previousList);
    m_Gaps = std::move(previousGaps);
    return false;
}

bool CDiskBasePartitions::IsOpen()
{
    return m_pDisk && m_pDisk->IsOpen();
}

bool CDiskBasePartitions::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done)
{
    done = 0;
    if (!IsOpen() || offset >= m_nDiskSize || (!buffer && length > 0))
        return false;
    // The request is cut at the disk end: on a 1,000-byte disk, offset 900 and a 4,096-byte
    // request read 100 bytes.
    uint32_t n = uint32_t(std::min<uint64_t>(length, m_nDiskSize - offset));
    m_Blocks.clear();
    uint32_t inBlock = 0;
    // inBlock receives where the requested bytes begin inside the first returned block, and it is
    // passed to every CopyFromSector call. The result counts on CopyFromSector lowering remaining
    // by what it copies, because done is computed as n minus what is left.
    const bool ok = m_pDisk->ReadList(offset, n, m_pConnectPool, m_Blocks, &inBlock, nullptr, 0);
    if (!ok)
    {
        m_Blocks.clear();
        return false;
    }
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint32_t remaining = n;
    for (const auto& block : m_Blocks)
        block->CopyFromSector(inBlock, out, remaining);
    m_Blocks.clear();
    done = n - remaining;
    // A short copy returns false, but done still reports the bytes that were delivered.
    return remaining == 0;
}

bool CDiskBasePartitions::Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done)
{
    done = 0;
    if (!IsOpen() || offset >= m_nDiskSize || !buffer)
        return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, m_nDiskSize - offset));
    // Alignment is checked after the cut, so a write running past the disk end is judged by its
    // shortened length.
    if (offset % 512 != 0 || n % 512 != 0)
        return false;
    m_Blocks.clear();
    uint32_t inBlock = 0;
    CreateSectorList_(m_pConnectPool, n, offset, m_Blocks, &inBlock);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t remaining = n;
    bool ok = true;
    // Putting `&& ok` on the right keeps one failed copy from stopping the copies that follow, so
    // every block is still offered its bytes.
    for (auto& block : m_Blocks)
        ok = block->CopyToSector(inBlock, in, remaining) && ok;
    // WriteList is reached only when every copy succeeded and the whole length was used; on any
    // failure done stays 0.
    ok = ok && remaining == 0 && m_pDisk->WriteList(m_Blocks, offset, n, true);
    m_Blocks.clear();
    if (ok)
        done = n;
    return ok;
}
