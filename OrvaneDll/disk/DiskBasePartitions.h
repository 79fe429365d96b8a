// The partition view over a disk of the disk interface (an image, a write
// cache, the composite disk of a logical unit): byte reads and writes go
// through the disk's list operations in 64 KiB blocks from a connection
// pool of its own. A compaction derives from it to copy what the readers
// count as data; the disk and the pool are there for its list reads.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

class CDiskBasePartitions : public CDiskPartitions
{
public:
    // Blocks come from a connection pool over `pool` (plain heap blocks
    // when it is null).
    explicit CDiskBasePartitions(const std::shared_ptr<CSector4KPool>& pool);
    // Closes the connection pool.
    ~CDiskBasePartitions() override;

    // Takes an open disk: its capacity as the disk size, 512-byte sectors,
    // then the table and every partition's reader (all GPT partitions).
    // On failure the previous disk, size and list come back.
    bool Open(const std::shared_ptr<CDiskBase>& disk);
    // Only the disk, its size and 512-byte sectors: no table is read (for
    // callers that place readers themselves).
    bool Attach(const std::shared_ptr<CDiskBase>& disk);

    bool IsOpen() override;
    // Cut at the disk size; false at or past it, or when the list read
    // fails (a block that cannot be read is never handed out as zeros).
    bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) override;
    // Whole sectors only: a partial sector would overwrite its other bytes.
    bool Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done) override;

    const std::shared_ptr<CDiskBase>& Disk() const { return m_pDisk; }
    const std::shared_ptr<CSectorConnectPool>& ConnectPool() const { return m_pConnectPool; }

protected:
    std::shared_ptr<CDiskBase> m_pDisk;
    std::shared_ptr<CSectorConnectPool> m_pConnectPool;
    CSectorList m_Blocks;
};
