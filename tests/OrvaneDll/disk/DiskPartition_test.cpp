// The common reader base and the raw reader: runs of data and free space
// from the bitmaps, what lies outside the cluster area, cluster lists and
// their clearing, and reads that fail or come back short.
#include "OrvaneDll/disk/DiskPartition.h"

#include <gtest/gtest.h>

#include "OrvaneDll/disk/DiskPartitionRaw.h"
#include "tests/OrvaneDll/disk/PartitionFixture.h"

namespace
{
// The raw reader's cluster: one 64 KiB block per bitmap bit, so 1 MiB makes 16 clusters.
constexpr uint64_t kBlock = 65536;
using Runs = std::vector<std::pair<uint64_t, bool>>;  // (end of a run, data)

// Every run from `from` to `to`, as FindNextDataOffset hands them out.
Runs Walk(CDiskPartition& reader, uint64_t from, uint64_t to)
{
    Runs runs;
    for (uint64_t at = from; at < to;)
    {
        uint64_t next = 0;
        bool data = false;
        // A failed answer, or one that does not move forward, ends the walk so the loop cannot
        // spin. The stuck offset is recorded as free.
        if (!reader.FindNextDataOffset(at, next, data) || next <= at)
        {
            runs.emplace_back(at, false);
            ADD_FAILURE() << "no answer at " << at;
            break;
        }
        runs.emplace_back(next, data);
        at = next;
    }
    return runs;
}

TEST(RawPartition, NonZeroBlocksAndTheShortTailAreData)
{
    // A partition of 1 MiB + 512 bytes at disk byte 4096.
    CMemoryPartitions disk(4096 + (1 << 20) + 512);
    *disk.At(4096 + 3 * kBlock + 777) = 1;
    // 1 MiB + 512 bytes holds 16 whole blocks; the 512-byte tail belongs to no cluster.
    CDiskPartitionRaw raw(disk, 4096, (1 << 20) + 512);
    EXPECT_EQ(raw.m_nClusterCount, 16u);
    ASSERT_TRUE(raw.InitBitmap());
    EXPECT_EQ(raw.UsedClusters(), 1u);
    // Block 3 holds the set byte, blocks 0–2 and 4–15 are free, and the tail counts as data.
    EXPECT_EQ(Walk(raw, 4096, disk.m_nDiskSize), (Runs{{4096 + 3 * kBlock, false},
                                                       {4096 + 4 * kBlock, true},
                                                       {4096 + 16 * kBlock, false},
                                                       {disk.m_nDiskSize, true}}));
    // One used block plus the 512-byte tail.
    EXPECT_EQ(raw.GetValidDataSize(), kBlock + 512);
    uint64_t next = 0;
    bool data = false;
    // Offsets before the partition's start, or at its end, get no answer.
    EXPECT_FALSE(raw.FindNextDataOffset(4095, next, data));
    EXPECT_FALSE(raw.FindNextDataOffset(disk.m_nDiskSize, next, data));
}

TEST(RawPartition, ARunOfUsedClustersEndsAtTheFirstFreeOne)
{
    CMemoryPartitions disk(8 * kBlock);
    for (uint64_t c : {2, 3, 4, 5})
        *disk.At(c * kBlock + 100) = 0x5A;
    CDiskPartitionRaw raw(disk, 0, disk.m_nDiskSize);
    ASSERT_TRUE(raw.InitBitmap());
    uint64_t next = 0;
    bool data = false;
    // From inside the used blocks, the run ends at block 6, the first free one.
    ASSERT_TRUE(raw.FindNextDataOffset(2 * kBlock, next, data));
    EXPECT_EQ(next, 6 * kBlock);
    EXPECT_TRUE(data);
    ASSERT_TRUE(raw.FindNextDataOffset(kBlock / 2, next, data));
    EXPECT_EQ(next, 2 * kBlock);
    EXPECT_FALSE(data);
    ASSERT_TRUE(raw.FindNextDataOffset(7 * kBlock, next, data));
    EXPECT_EQ(next, 8 * kBlock);
    EXPECT_FALSE(data);

    uint64_t bytes = 0;
    // The range covers blocks 1 and 2. Only block 2 is used, so 65536 data bytes.
    EXPECT_TRUE(raw.CheckDataExist(kBlock, 2 * kBlock, &bytes));
    EXPECT_EQ(bytes, kBlock);
    EXPECT_FALSE(raw.CheckDataExist(6 * kBlock, 2 * kBlock, &bytes));
    EXPECT_EQ(bytes, 0u);
    EXPECT_TRUE(raw.FindNextDataExist(10, next));
    EXPECT_EQ(next, 2 * kBlock);
    EXPECT_TRUE(raw.FindNextDataExist(3 * kBlock, next));
    EXPECT_EQ(next, 3 * kBlock + 1);
    EXPECT_FALSE(raw.FindNextDataExist(6 * kBlock, next));
    // A range that starts in the last block and runs past the end counts as data; one that starts
    // at the end does not.
    EXPECT_TRUE(raw.CheckDataIn(8 * kBlock - 1, 10));
    EXPECT_FALSE(raw.CheckDataIn(8 * kBlock, 10));
}

TEST(RawPartition, ClustersAReadDidNotDeliverCountAsData)
{
    struct Case
    {
        const char* what;
        std::function<void(CMemoryPartitions&)> inject;
        uint64_t used;
    };
    // The counts below imply stretches of 20 clusters. A failed second stretch counts all 20 as
    // data. A read cut 3.5 clusters into the first stretch leaves clusters 3 to 19, which is 17.
    // The last stretch, clusters 40 to 49, adds 10.
    const uint64_t stretch = CDiskPartitionRaw::kStretchClusters * kBlock;
    const Case cases[] = {
        {"every read sound", [](CMemoryPartitions&) {}, 0},
        {"the second stretch fails",
         [=](CMemoryPartitions& d) { d.m_FailRead = [=](uint64_t at, uint32_t) { return at == stretch; }; }, 20},
        {"the first stretch stops 3.5 clusters in",
         [](CMemoryPartitions& d) {
             d.m_ShortRead = [](uint64_t at, uint32_t n) { return at == 0 ? uint32_t(3.5 * kBlock) : n; };
         },
         17},
        {"the last stretch delivers nothing",
         [=](CMemoryPartitions& d) {
             d.m_ShortRead = [=](uint64_t at, uint32_t n) { return at == 2 * stretch ? 0u : n; };
         },
         10},
    };
    for (const Case& c : cases)
    {
        CMemoryPartitions disk(50 * kBlock);
        c.inject(disk);
        CDiskPartitionRaw raw(disk, 0, disk.m_nDiskSize);
        // ReadBitmap still succeeds when reads fail; the clusters a read did not deliver become
        // data, not an error.
        ASSERT_TRUE(raw.ReadBitmap()) << c.what;
        EXPECT_EQ(raw.UsedClusters(), c.used) << c.what;
    }
}

TEST(RawPartition, APartitionShorterThanABlockIsDataAsAWhole)
{
    CMemoryPartitions disk(kBlock);
    // An 8 KiB partition at byte 1024 holds no whole block, so it is one data run.
    CDiskPartitionRaw raw(disk, 1024, 8192);
    ASSERT_TRUE(raw.InitBitmap());
    uint64_t next = 0;
    bool data = false;
    ASSERT_TRUE(raw.FindNextDataOffset(1024, next, data));
    EXPECT_EQ(next, 1024u + 8192);
    EXPECT_TRUE(data);
    EXPECT_EQ(raw.GetValidDataSize(), 8192u);
}

TEST(ClusterList, RunsAreStoredClippedAndClearedFromTheirBase)
{
    const std::vector<tag_ClusterRun> runs = {{1, 5}, {8, 2}, {14, 10}};
    // A list takes 4 bytes plus 8 per run, so 3 runs need 28.
    EXPECT_EQ(tag_ClusterList::SizeOf(3), 28u);
    std::vector<uint8_t> list(28);
    uint32_t done = 0;
    // One byte short fails, but `done` reports the 28 bytes needed.
    EXPECT_FALSE(tag_ClusterList::Store(runs, list.data(), 27, done));
    EXPECT_EQ(done, 28u);
    ASSERT_TRUE(tag_ClusterList::Store(runs, list.data(), 28, done));
    EXPECT_EQ(tag_ClusterList::Load(list.data(), 28), runs);
    // A count that claims more runs than the record holds.
    EXPECT_EQ(tag_ClusterList::Load(list.data(), 20).size(), 2u);

    CMemoryPartitions disk(16 * kBlock);
    // Every byte is set, so each block reads as used.
    std::memset(disk.At(0), 1, disk.m_Bytes.size());
    CDiskPartitionRaw raw(disk, 0, disk.m_nDiskSize);
    EXPECT_FALSE(raw.ClearBitmap_(list.data(), 28, 2)) << "no bitmaps yet";
    EXPECT_EQ(raw.GetValidDataSize(), 0u);
    ASSERT_TRUE(raw.ReadBitmap());
    // Bit i stands for cluster 2 + i here. So run {1,5} clears bits 0–3, {8,2} clears bits 6–7,
    // and {14,10} clears bits 12–15.
    ASSERT_TRUE(raw.ClearBitmap_(list.data(), 28, 2));
    // Cluster 1 lies below the base; 14 to 23 run past the 16 bits.
    CClusterBitmap expect(16);
    expect.set();
    for (size_t bit : {0, 1, 2, 3, 6, 7, 12, 13, 14, 15})
        expect.reset(bit);
    EXPECT_EQ(raw.m_UsedBitmap, expect);
    // The free bitmap stays the exact complement of the used one.
    EXPECT_EQ(raw.m_FreeBitmap, ~expect);
}
}  // namespace
