// The list read and write that split byte ranges into blocks, and the
// drive-letter stamp, over a disk held in memory.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/disk/DiskBase.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/support/TestSupport.h"

namespace
{
// A disk of `capacity` bytes in memory; blocks listed in m_FailBlocks fail to read.
class CMemDisk : public CDiskBase
{
public:
    // With blockBytes set, m_Bytes holds only that many bytes while m_nCapacity still reports the
    // full size. The partition-table tests declare 440 MiB this way and reach it only through the
    // sector-sized Read and Write below, which keep their own sparse store.
    CMemDisk(CiSCSIServer& server, uint64_t capacity, size_t blockBytes = 0)
        : CDiskBase(server, 0), m_Bytes(blockBytes ? blockBytes : capacity, 0)
    {
        m_nCapacity = capacity;
    }
    ~CMemDisk() = default;

    // Block writes never fail and only record block numbers in call order. A false from WriteList
    // must therefore come from its own checks, and m_Written shows which blocks it passed on.
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t sectors, CFileIndex*, bool) override
    {
        m_Written.push_back(block->m_BlockNum);
        LogWrite(sectors);
        return true;
    }
    // Reuses the caller's block or takes one from the pool, and always clears it and stamps its
    // number first, so a failed block still comes back numbered. The 0x5A fill on failure lets
    // tests see whether ReadList wipes what a failed read left.
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex*, uint32_t (*sha1)[5]) override
    {
        if (!out)
            out = pool->GetNewSector();
        out->ClearData(true);
        out->m_BlockNum = block;
        if (m_FailBlocks.count(block))
        {
            std::memset(out->GetDataPtrForWrite(), 0x5A, 65536);  // junk a failed read may leave
            return false;
        }
        uint64_t from = uint64_t(block) * 65536;
        // The last block may be short: with a capacity of 100000, block 1 starts at 65536 and
        // copies 34464 bytes, and the rest stays zero from ClearData.
        size_t n = size_t(std::min<uint64_t>(65536, m_Bytes.size() - from));
        std::memcpy(out->GetDataPtrForWrite(), m_Bytes.data() + from, n);
        // All 16 bytes of the map are set, 128 bits for the 128 sectors of a 64 KiB block, so a
        // block read here never looks empty; a block that IsMapEmpty was filled by ReadList
        // itself.
        std::memset(out->m_SectorMap, 0xFF, 16);
        // Every digest word becomes block + 1, so block 1 writes 2 and a zero digest can only come
        // from ReadList.
        if (sha1)
            for (int i = 0; i < 5; ++i)
                (*sha1)[i] = block + 1;
        LogRead(sectors);
        return true;
    }
    std::wstring GetDiskPath() override { return L"mem"; }
    bool Open(const std::wstring&) override { return true; }
    bool IsOpen() override { return true; }
    int GetFormatType() override { return 7; }
    // Byte access is by whole sectors, kept sparsely so large disks cost nothing.
    bool Read(uint64_t offset, void* buffer, uint32_t length) override
    {
        // Only one whole, aligned 512-byte sector inside m_nCapacity is accepted. The bound is the
        // declared capacity, not the size of m_Bytes, so a partition placed past it fails here.
        if (offset % 512 || length != 512 || offset + length > m_nCapacity)
            return false;
        std::memcpy(buffer, Sector(offset / 512), 512);
        return true;
    }
    bool Write(uint64_t offset, void* buffer, uint32_t length) override
    {
        if (offset % 512 || length != 512 || offset + length > m_nCapacity)
            return false;
        std::memcpy(Sector(offset / 512), buffer, 512);
        // Counts sector writes so tests can prove SetDiskLetter wrote nothing.
        ++m_nByteWrites;
        return true;
    }
    // std::map::operator[] adds a zero-filled sector on first use, so untouched sectors read as
    // zeros and tests can write into a sector before the code under test reads it.
    uint8_t* Sector(uint64_t n) { return m_Sectors[n].data(); }

    std::map<uint64_t, std::array<uint8_t, 512>> m_Sectors;
    // Counted so tests can check that a stamp ends with exactly one WriteEnd call.
    void WriteEnd(bool, CFileIndex*) override { ++m_nWriteEnds; }

    std::vector<uint8_t> m_Bytes;
    std::set<uint32_t> m_FailBlocks;
    std::vector<uint32_t> m_Written;
    int m_nByteWrites = 0;
    int m_nWriteEnds = 0;
};

// Members are built in declaration order, which the initializers rely on: the server needs the
// temporary directory's path and the pool needs the server's sector pool.
class DiskBaseTest : public ::testing::Test
{
protected:
    CTempDir m_Dir;
    CiSCSIServer m_Server{m_Dir.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
};

TEST_F(DiskBaseTest, ReadListOfNothingAppendsNothingAndGivesTheOffset)
{
    CMemDisk disk(m_Server, 1 << 20);
    CSectorList blocks;
    uint32_t first = 7;
    // Offset 66560 lies 1024 bytes into block 1. With a zero length no block is read, yet the
    // in-block offset still replaces the 7 in first.
    EXPECT_TRUE(disk.ReadList(65536 + 1024, 0, m_Pool, blocks, &first, nullptr, 0));
    EXPECT_TRUE(blocks.empty());
    EXPECT_EQ(first, 1024u);
}

TEST_F(DiskBaseTest, ReadListPastTheCapacityZeroFillsTheRestAndFails)
{
    // Block 1 holds only 34464 bytes, so a 3-block request runs past the end and block 2 lies
    // wholly beyond the capacity.
    CMemDisk disk(m_Server, 100000);  // blocks 0 and 1
    disk.m_Bytes.assign(disk.m_Bytes.size(), 0x11);
    CSectorList blocks;
    uint32_t sha1[3][5];
    // The 0xEE fill shows that the zeros expected for the third digest were written rather than
    // left over.
    std::memset(sha1, 0xEE, sizeof(sha1));
    EXPECT_FALSE(disk.ReadList(0, 3 * 65536, m_Pool, blocks, nullptr, sha1, sizeof(sha1)));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1]->GetDataPtrForRead()[0], 0x11);
    // The block past the capacity is still appended and numbered, with an empty map and zeroed
    // data, while the call as a whole reports failure.
    EXPECT_EQ(blocks[2]->m_BlockNum, 2u);
    EXPECT_TRUE(blocks[2]->IsMapEmpty());
    EXPECT_EQ(blocks[2]->GetDataPtrForRead()[100], 0);
    EXPECT_EQ(sha1[1][0], 2u);
    for (uint32_t w : sha1[2])
        EXPECT_EQ(w, 0u);
    // What was asked is counted, read or not.
    EXPECT_EQ(disk.m_ReadTick.GetCount(), 3 * 128);
}

TEST_F(DiskBaseTest, ReadListClearsWhatAFailedBlockReadLeft)
{
    CMemDisk disk(m_Server, 1 << 20);
    // Block 1 fills itself with 0x5A and fails; the block is expected to stay in place with its
    // data wiped to zero.
    disk.m_FailBlocks = {1};
    CSectorList blocks;
    uint32_t first = 0;
    // From sector 2 of block 0 to sector 10 of block 2: 126 + 128 + 10 sectors.
    EXPECT_FALSE(disk.ReadList(1024, (126 + 128 + 10) * 512, m_Pool, blocks, &first, nullptr, 0));
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[1]->m_BlockNum, 1u);
    EXPECT_EQ(blocks[1]->GetDataPtrForRead()[0], 0);
    // The tick counts the sectors asked for, including the failed block's 128: 126 + 128 + 10 =
    // 264.
    EXPECT_EQ(disk.m_ReadTick.GetCount(), 126 + 128 + 10);
}

TEST_F(DiskBaseTest, ReadListWithTooSmallAShaArrayFillsNone)
{
    CMemDisk disk(m_Server, 1 << 20);
    CSectorList blocks;
    uint32_t sha1[2][5] = {};
    // sizeof(sha1) is 40 bytes, room for 2 digests where 3 blocks are read. The digests are then
    // skipped entirely yet the read succeeds, so sha1[0][0] stays 0 where a fill from block 0
    // would give 1.
    EXPECT_TRUE(disk.ReadList(0, 3 * 65536, m_Pool, blocks, nullptr, sha1, sizeof(sha1)));
    EXPECT_EQ(blocks.size(), 3u);
    EXPECT_EQ(sha1[0][0], 0u);
}

TEST_F(DiskBaseTest, WriteListStopsAtTheCapacityRoundedUpToABlock)
{
    // A capacity of 100000 rounds up to 131072, which is two blocks. Block 2 at 131072 is never
    // handed to Write and the call fails, while the tick still counts all 384 sectors asked for.
    CMemDisk disk(m_Server, 100000);
    CSectorList blocks;
    for (uint32_t b = 0; b < 3; ++b)
    {
        // The blocks carry no data, since this disk's Write reads only m_BlockNum.
        blocks.push_back(std::make_shared<CSector4K>());
        blocks.back()->m_BlockNum = b;
    }
    EXPECT_FALSE(disk.WriteList(blocks, 0, 3 * 65536, false));
    EXPECT_EQ(disk.m_Written, (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(disk.m_WriteTick.GetCount(), 3 * 128);
    CSectorList none;
    // An empty list with a zero length succeeds.
    EXPECT_TRUE(disk.WriteList(none, 0, 0, false));
}

// A disk with a partition table; each entry (type, first sector, sectors)
// gets a boot sector with a signature unless noted.
struct Partition
{
    uint8_t type;
    uint32_t first;
    uint32_t count;
    bool signature = true;
};

// Fills the standard MBR entries at byte 446, 16 bytes each: the type sits at byte 4, and the
// little-endian first sector and sector count at 8 and 12. Only four entries fit. Sector(first) is
// touched even without a signature, so that boot sector exists and reads as zeros.
void MakeTable(CMemDisk& disk, const std::vector<Partition>& parts)
{
    uint8_t* mbr = disk.Sector(0);
    for (size_t i = 0; i < parts.size(); ++i)
    {
        uint8_t* e = mbr + 446 + 16 * i;
        e[4] = parts[i].type;
        StoreLE32(e + 8, parts[i].first);
        StoreLE32(e + 12, parts[i].count);
        uint8_t* boot = disk.Sector(parts[i].first);
        if (parts[i].signature)
        {
            boot[510] = 0x55;
            boot[511] = 0xAA;
        }
    }
    // A sector 0 without this signature gets no letter, as the bare-disk check below expects.
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
}

TEST_F(DiskBaseTest, SetDiskLetterPicksTheFirstSuitablePartition)
{
    // 100 MiB in 512-byte sectors.
    constexpr uint32_t k100MiB = 204800;  // sectors
    struct Case
    {
        const char* name;
        wchar_t letter;
        std::vector<Partition> parts;
        bool result;
        int stamped;  // index of the partition stamped, -1 none
    } cases[] = {
        {"C skips exactly 100 MiB", L'C', {{7, 2048, k100MiB}, {7, 2048 + k100MiB, k100MiB + 1}}, true, 1},
        {"D takes any non-empty partition", L'D', {{7, 2048, 8}, {7, 4096, k100MiB + 1}}, true, 0},
        {"lower-case c has no minimum", L'c', {{7, 2048, 8}}, true, 0},
        {"extended and empty entries are skipped", L'D', {{0x05, 2048, 100}, {0x0F, 4096, 100}, {7, 8192, 100}}, true, 2},
        {"only unusable types", L'D', {{0x05, 2048, 100}, {0x0F, 4096, 100}}, false, -1},
        {"boot sector without signature is skipped", L'D', {{7, 2048, 100, false}, {7, 4096, 100}}, true, 1},
        {"partition past the capacity", L'D', {{7, 1000000, 100}}, false, -1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The largest layout ends at sector 411649, about 201 MiB, inside the 440 MiB declared.
        // Sector 1000000 of the last case, at byte 512000000, lies past the 461373440-byte
        // capacity.
        CMemDisk disk(m_Server, 440ull << 20, 65536);
        MakeTable(disk, c.parts);
        EXPECT_EQ(disk.SetDiskLetter(c.letter), c.result);
        for (size_t i = 0; i < c.parts.size(); ++i)
            EXPECT_EQ(disk.Sector(c.parts[i].first)[509], int(i) == c.stamped ? uint8_t(c.letter) : 0)
                << "partition " << i;
        EXPECT_EQ(disk.m_nWriteEnds, c.stamped >= 0 ? 1 : 0);
    }
}

TEST_F(DiskBaseTest, SetDiskLetterWritesNothingWithoutSignatureOrWhenAlreadySet)
{
    // A zeroed sector 0 has no table signature, so no letter is set and no sector is written.
    CMemDisk bare(m_Server, 8 << 20, 65536);
    EXPECT_FALSE(bare.SetDiskLetter(L'D'));
    EXPECT_EQ(bare.m_nByteWrites, 0);

    CMemDisk disk(m_Server, 8 << 20, 65536);
    MakeTable(disk, {{7, 2048, 100}});
    // When byte 509 already holds the letter, the call succeeds with no write and no WriteEnd.
    disk.Sector(2048)[509] = 'E';
    EXPECT_TRUE(disk.SetDiskLetter(L'E'));
    EXPECT_EQ(disk.m_nByteWrites, 0);
    EXPECT_EQ(disk.m_nWriteEnds, 0);
}

TEST_F(DiskBaseTest, CloseDropsTheLinksAndTheBaseAnswersNotSupported)
{
    CMemDisk disk(m_Server, 65536);
    CMemDisk other(m_Server, 65536);
    // The links point at another live disk so that the reset by Close is visible.
    disk.m_pDownDisk = disk.m_pTopDisk = &other;
    disk.m_pNextLog = &other;
    EXPECT_TRUE(disk.Close(false, false, nullptr));
    EXPECT_EQ(disk.m_pDownDisk, nullptr);
    EXPECT_EQ(disk.m_pTopDisk, nullptr);
    EXPECT_EQ(disk.m_pNextLog, nullptr);
    // CMemDisk defines none of these, so the answers come from the inherited implementations: a
    // zero GUID, no image offset, no appended block and an image size of 0.
    EXPECT_TRUE(disk.GetGUID().IsZero());
    uint64_t offset = 0;
    EXPECT_FALSE(disk.GetImageOffset(0, offset));
    EXPECT_FALSE(disk.AppendBlock(0, nullptr, nullptr));
    EXPECT_EQ(disk.GetImageSize(), 0u);
}
}  // namespace
