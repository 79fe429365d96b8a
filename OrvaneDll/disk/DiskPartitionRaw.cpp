#include "OrvaneDll/disk/DiskPartitionRaw.h"

#include "OrvaneDll/foundation/Sector4K.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{
bool AllZero(const uint8_t* data)
{
    static_assert(CDiskPartitionRaw::kClusterBytes == CSector4K::kBlockSize);
    return std::memcmp(data, CSector4K::m_EmptyData, CSector4K::kBlockSize) == 0;
}
}  // namespace

CDiskPartitionRaw::CDiskPartitionRaw(CDiskPartitions& owner, uint64_t offset, uint64_t length)
    : CDiskPartition(owner, offset, length)
{
    m_nBytesPerSector = kSector;
    m_nSectorsPerCluster = kSectorsPerCluster;
    m_nTotalSectors = length / kSector;
    m_nClusterCount = uint32_t(std::min<uint64_t>(length / kClusterBytes, UINT32_MAX));
}

bool CDiskPartitionRaw::ReadBitmap()
{
    // A partition shorter than one cluster is all outside the cluster area,
    // so it is data as a whole; that needs empty bitmaps, not a failure.
    if (m_nTotalSectors == 0)
        return false;
    CClusterBitmap used(m_nClusterCount);
    std::vector<uint8_t> stretch(size_t(kStretchClusters) * kClusterBytes);
    for (uint64_t first = 0; first < m_nClusterCount; first += kStretchClusters)
    {
        const uint64_t want = std::min<uint64_t>(kStretchClusters, m_nClusterCount - first);
        uint32_t done = 0;
        const bool ok = Read(first * kClusterBytes, stretch.data(), uint32_t(want * kClusterBytes), done);
        // Only clusters delivered whole by a successful read can be free.
        const uint64_t delivered = ok ? std::min<uint64_t>(done / kClusterBytes, want) : 0;
        for (uint64_t i = 0; i < want; ++i)
            if (i >= delivered || !AllZero(stretch.data() + i * kClusterBytes))
                used.set(size_t(first + i));
    }
    SetBitmaps(std::move(used));
    return true;
}
