// The allocation reader of a partition whose file system is not known (and
// of the space between partitions): 64 KiB clusters from the partition
// start, a cluster with any non-zero byte is data. A shorter tail lies
// outside the cluster area and so counts as data.
#pragma once

#include "OrvaneDll/disk/DiskPartition.h"

class CDiskPartitionRaw : public CDiskPartition
{
public:
    static constexpr uint32_t kSector = 512;
    static constexpr uint32_t kSectorsPerCluster = 128;
    static constexpr uint32_t kClusterBytes = kSector * kSectorsPerCluster;
    // Clusters read at a time (1.25 MiB).
    static constexpr uint32_t kStretchClusters = 20;

    CDiskPartitionRaw(CDiskPartitions& owner, uint64_t offset, uint64_t length);

    // Scans the partition. A stretch whose read fails or comes back short
    // counts its undelivered clusters as data: nothing unread is dropped.
    bool ReadBitmap() override;
};
