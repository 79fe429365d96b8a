// The RAM disk: its size rules (the free memory injected), zeros at every
// open, sector-exact writes, and no access outside its memory.
#include "OrvaneDiskAPI/diskimage/RamDisk.h"

#include <gtest/gtest.h>

#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kBlock = 65536;
constexpr uint64_t kMiB = 1048576;

// All 128 sector-map bits are set, so a write of this block covers every sector.
std::shared_ptr<CSector4K> Filled(uint32_t num, uint8_t value)
{
    auto block = std::make_shared<CSector4K>();
    std::memset(block->GetDataPtrForWrite(), value, kBlock);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    block->m_BlockNum = num;
    return block;
}

class RamDiskTest : public ::testing::Test
{
protected:
    // The 0xCC pre-fill makes any stale byte the read leaves behind show up.
    std::shared_ptr<CSector4K> ReadBlock(CRamDisk& disk, uint32_t num)
    {
        std::shared_ptr<CSector4K> block = Filled(0, 0xCC);  // stale bytes would show
        EXPECT_TRUE(disk.Read(num, m_Pool, block, 128, nullptr, nullptr)) << num;
        return block;
    }

    CTempDir m_Settings{"orvane-disk-core"};
    CiSCSIServer m_Server{m_Settings.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
};

// Requests below 1 MiB fall back to 10 MiB and other sizes round up to whole MiB. The result is
// capped at 80 % of free memory, also rounded up to whole MiB, so 4 GiB with 1 GiB free gives
// 858993459.2 rounded up to 820 MiB. Zero free memory gives 0.
TEST(RamDiskSize, FollowsTheSizeTable)
{
    const uint64_t plenty = 64ull << 30;
    struct Case
    {
        uint64_t size, freeMemory, length;
    } cases[] = {
        {0, plenty, 10 * kMiB},
        {kMiB - 1, plenty, 10 * kMiB},
        {kMiB, plenty, kMiB},
        {kMiB + 1, plenty, 2 * kMiB},
        {4ull << 30, 1ull << 30, 859832320},  // 80 % of 1 GiB, rounded up to 820 MiB
        {4ull << 30, 0, 0},
        {~0ull, ~0ull, 14757395258967851008ull},  // no overflow on the way
    };
    for (const Case& c : cases)
        EXPECT_EQ(CRamDisk::GetAllocSize(c.size, c.freeMemory), c.length) << c.size << " " << c.freeMemory;
}

TEST_F(RamDiskTest, OpensAtTheInjectedCeilingFilledWithZeros)
{
    // The injected 10 MiB of free memory caps the 4 GiB request at 8 MiB, which is also the path
    // string; 128 blocks of 64 KiB cover exactly that.
    CRamDisk disk(m_Server, [] { return 10 * kMiB; });
    ASSERT_TRUE(disk.Open(4ull << 30));
    EXPECT_EQ(disk.GetCapacity(), 8 * kMiB);
    EXPECT_EQ(disk.GetDiskPath(), L"8388608");
    EXPECT_EQ(disk.GetFormatType(), 5);
    for (uint32_t b = 0; b < 128; ++b)
    {
        auto block = ReadBlock(disk, b);
        ASSERT_TRUE(block->IsMapFull());
        ASSERT_EQ(0, std::memcmp(block->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock)) << b;
    }

    // With no free memory the size is 0, so Open fails and a read finds nothing to serve.
    CRamDisk none(m_Server, [] { return uint64_t(0); });
    EXPECT_FALSE(none.Open(kMiB));
    EXPECT_FALSE(none.IsOpen());
    std::shared_ptr<CSector4K> block;
    EXPECT_FALSE(none.Read(0, m_Pool, block, 128, nullptr, nullptr));
}

TEST_F(RamDiskTest, WritesChangeOnlyTheirSectorsAndCloseForgetsThem)
{
    // Open(0) takes the 10 MiB default, since 1 GiB of free memory does not limit it.
    CRamDisk disk(m_Server, [] { return 1ull << 30; });
    ASSERT_TRUE(disk.Open(0));
    EXPECT_EQ(disk.GetDiskPath(), L"10485760");
    auto full = Filled(7, 0x11);
    ASSERT_TRUE(disk.Write(full, 128, nullptr, false));
    auto ends = Filled(7, 0x22);
    std::memset(ends->m_SectorMap, 0, sizeof(ends->m_SectorMap));
    // The top bit of map byte 0 is sector 0 and the low bit of byte 15 is sector 127; the count of
    // 2 matches the two bits set.
    ends->m_SectorMap[0] = 0x80;   // sector 0
    ends->m_SectorMap[15] = 0x01;  // sector 127
    ASSERT_TRUE(disk.Write(ends, 2, nullptr, false));

    auto back = ReadBlock(disk, 7);
    const uint8_t* data = back->GetDataPtrForRead();
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(data[i], (i < 512 || i >= kBlock - 512) ? 0x22 : 0x11) << i;
    // Ticks count sectors: 128 for the full write plus 2 for the partial one, and 128 for one full
    // read.
    EXPECT_EQ(disk.m_WriteTick.GetCount(), 130);
    EXPECT_EQ(disk.m_ReadTick.GetCount(), 128);

    // Close drops the memory, so after reopening, block 7 reads as zeros again.
    ASSERT_TRUE(disk.Close(false, false, nullptr));
    EXPECT_FALSE(disk.IsOpen());
    ASSERT_TRUE(disk.Open(0));
    EXPECT_EQ(0, std::memcmp(ReadBlock(disk, 7)->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock));
}

// Blocks past the end never reach memory outside the mapping (ASan would
// see the overrun).
TEST_F(RamDiskTest, BlocksPastTheCapacityReadZerosAndFailToWrite)
{
    CRamDisk disk(m_Server, [] { return 1ull << 30; });
    // A 1 MiB disk has blocks 0 to 15, so 16, 17 and the largest block number all lie past the
    // end.
    ASSERT_TRUE(disk.Open(kMiB));
    for (uint32_t num : {16u, 17u, 0xFFFFFFFFu})
    {
        auto block = ReadBlock(disk, num);
        EXPECT_TRUE(block->IsMapEmpty());
        EXPECT_EQ(block->m_BlockNum, num);
        EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock));
        auto write = Filled(num, 0x33);
        EXPECT_FALSE(disk.Write(write, 128, nullptr, false)) << num;
    }
    auto last = Filled(15, 0x44);
    EXPECT_TRUE(disk.Write(last, 128, nullptr, false));
}
}  // namespace
