/*
 * Unit tests for CSector4K, a block of 128 sectors of 512 bytes whose held sectors are tracked in
 * the 16-byte bitmap m_SectorMap. They check how NeedBlockNum splits a byte range into blocks.
 * They also check how CopyToSector, CopyFromSector, SetOffset and CreateBuffer pass one cursor and
 * one remaining count along a list of blocks. Data are followed as they move between a read-only
 * file mapping, a block's own buffer and the shared zero block. Merge, CompareSector,
 * GetVailableSize, ClearData and the destructor are checked against the bitmap, using a
 * position-dependent byte pattern so any misplaced byte shows.
 */
#include "OrvaneDll/foundation/Sector4K.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

namespace
{
// Block size used throughout; the tests treat it as 65,536 bytes, that is 128 sectors of 512.
constexpr uint32_t kBlock = CSector4K::kBlockSize;

// Byte expected at a given position; salt tells apart data from different sources, so after a
// merge or copy each byte shows where it came from. For example PatternByte(1, 4) is (131 + 0 + 4)
// & 0xFF = 135.
uint8_t PatternByte(uint64_t position, uint8_t salt = 0)
{
    return static_cast<uint8_t>((position * 131 + position / 251 + salt) & 0xFF);
}

// Writes the pattern over the whole block through GetDataPtrForWrite, so the block gets a buffer
// of its own; a failing ASSERT_NE returns only from this helper, and the calling test carries on.
void FillPattern(CSector4K& block, uint8_t salt)
{
    uint8_t* data = block.GetDataPtrForWrite();
    ASSERT_NE(data, nullptr);
    for (uint32_t i = 0; i < kBlock; ++i)
        data[i] = PatternByte(i, salt);
}

// Replaces the bitmap with exactly the listed sectors, most significant bit first: sector 9 sets
// bit 0x40 of byte 1.
void MarkSectors(CSector4K& block, std::initializer_list<uint32_t> sectors)
{
    std::memset(block.m_SectorMap, 0, sizeof(block.m_SectorMap));
    for (uint32_t s : sectors)
        block.m_SectorMap[s / 8] |= static_cast<uint8_t>(0x80u >> (s % 8));
}

// Lists held sectors in ascending order through HasSector, so expectations do not depend on the
// bit layout.
std::vector<uint32_t> MarkedSectors(const CSector4K& block)
{
    std::vector<uint32_t> out;
    for (uint32_t s = 0; s < CSector4K::kSectorsPerBlock; ++s)
        if (block.HasSector(s))
            out.push_back(s);
    return out;
}

// A temporary image file of a few blocks, mapped read-only like an image's view.
class MappedFile : public ::testing::Test
{
protected:
    // Writes three blocks of pattern with salt 7, so file byte i is PatternByte(i, 7), then maps
    // the whole file read-only; the region stays usable after the local file_mapping goes out of
    // scope.
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.path().empty());
        m_Path = m_Temp.File("image.bin");
        std::ofstream out(m_Path, std::ios::binary);
        for (uint64_t i = 0; i < 3ull * kBlock; ++i)
            out.put(static_cast<char>(PatternByte(i, 7)));
        out.close();
        boost::interprocess::file_mapping file(m_Path.c_str(), boost::interprocess::read_only);
        m_Region = std::make_shared<boost::interprocess::mapped_region>(file, boost::interprocess::read_only);
    }
    // Drops the fixture's reference to the mapping; tests compare use_count against this single
    // reference.
    void TearDown() override
    {
        m_Region.reset();
    }
    CTempDir m_Temp{"sector4k_test"};
    std::string m_Path;
    // Handed to blocks under test; use_count shows whether a block still holds the view.
    CSector4K::RegionPtr m_Region;
};
}  // namespace

// Each case gives a range and the expected first block, offset inside it and block count. For
// {kBlock - 1, 2} one byte ends block 0 and one starts block 1, so the count is 2. For {kBlock -
// 1, 0xFFFFFFFF}, 65,535 + 4,294,967,295 bytes reach just under 65,537 blocks, so the count is
// 65,537. The last case expects only the low 32 bits of block number 0x123456789.
TEST(Sector4K, NeedBlockNumSplitsRanges)
{
    struct Case
    {
        uint64_t position;
        uint32_t length;
        uint32_t first, offset, count;
    } cases[] = {
        {3ull * kBlock + 100, 0, 3, 100, 0},
        {0, kBlock, 0, 0, 1},
        {kBlock - 1, 2, 0, kBlock - 1, 2},
        {0, kBlock + 1, 0, 0, 2},
        {5ull * kBlock + 512, 2 * kBlock, 5, 512, 3},
        // Lengths of 2 GiB and more: a 32-bit (offset + length) would wrap.
        {0, 0x80010000u, 0, 0, 32769},
        {kBlock - 1, 0xFFFFFFFFu, 0, kBlock - 1, 65537},
        {0x123456789ull * kBlock, 1, 0x23456789u, 0, 1},
    };
    for (const auto& c : cases)
    {
        // Seeded with 99 so that a call which leaves first or offset unwritten is caught.
        uint32_t first = 99, offset = 99;
        EXPECT_EQ(CSector4K::NeedBlockNum(c.position, c.length, first, offset), c.count)
            << c.position << "+" << c.length;
        EXPECT_EQ(first, c.first);
        EXPECT_EQ(offset, c.offset);
    }
}

// A block with neither buffer nor view reads as zeros, and a read-only listing yields the shared
// m_EmptyData instead of allocating.
TEST(Sector4K, EmptyBlockReadsAsZerosEverywhere)
{
    CSector4K block;
    EXPECT_EQ(block.m_pData, nullptr);
    // Filled with 0xAB, so counting zeros afterwards proves CopyFromSector wrote every byte.
    std::vector<uint8_t> out(kBlock, 0xAB);
    uint32_t offset = 0, remaining = kBlock;
    uint8_t* dst = out.data();
    block.CopyFromSector(offset, dst, remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), static_cast<long>(kBlock));

    SectorBufferList buffers;
    uint32_t skip = 0;
    offset = 0;
    remaining = kBlock;
    block.CreateBuffer(true, skip, offset, remaining, buffers);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].data(), CSector4K::m_EmptyData);
    EXPECT_EQ(buffers[0].size(), kBlock);
    EXPECT_EQ(block.m_pData, nullptr) << "a read-only buffer must not allocate";
}

// An offset at or past the block end means the range starts in a later block: the block copies
// nothing, leaves pointer and remaining alone and resets offset to 0, for both kBlock and kBlock +
// 5.
TEST(Sector4K, CopyWithOffsetPastTheBlockHandlesNothing)
{
    CSector4K block;
    uint8_t byte = 0;
    for (uint32_t start : {kBlock, kBlock + 5})
    {
        uint32_t offset = start, remaining = 10;
        uint8_t* dst = &byte;
        block.CopyFromSector(offset, dst, remaining);
        EXPECT_EQ(dst, &byte);
        EXPECT_EQ(remaining, 10u);
        EXPECT_EQ(offset, 0u);

        offset = start;
        const uint8_t* src = &byte;
        block.CopyToSector(offset, src, remaining);
        EXPECT_EQ(src, &byte);
        EXPECT_EQ(remaining, 10u);
        EXPECT_EQ(offset, 0u);
    }
}

// A block backed by the mapping reads straight from the view; its first write copies the view into
// its own buffer, applies the patch there and lets go of the region.
TEST_F(MappedFile, FirstWriteCopiesTheViewAndDropsIt)
{
    CSector4K block;
    block.m_Region = m_Region;
    block.m_RegionOffset = kBlock;  // the file's second block
    EXPECT_EQ(block.GetDataPtrForRead(), static_cast<const uint8_t*>(m_Region->get_address()) + kBlock);
    // Two owners: the fixture and the block.
    EXPECT_EQ(m_Region.use_count(), 2);

    const uint8_t patch[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    uint32_t offset = 100, remaining = sizeof(patch);
    const uint8_t* src = patch;
    block.CopyToSector(offset, src, remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(src, patch + sizeof(patch));

    EXPECT_FALSE(block.m_Region);
    EXPECT_EQ(block.m_RegionOffset, 0u);
    EXPECT_EQ(m_Region.use_count(), 1) << "the block must let go of the mapping";
    ASSERT_NE(block.m_pData, nullptr);
    for (uint32_t i = 0; i < kBlock; ++i)
    {
        // Bytes 100 to 109 carry the patch; every other byte must equal file byte kBlock + i,
        // copied from the view.
        const uint8_t want = (i >= 100 && i < 110) ? patch[i - 100] : PatternByte(kBlock + i, 7);
        ASSERT_EQ(block.m_pData[i], want) << i;
    }
    // The image itself is untouched.
    const auto* view = static_cast<const uint8_t*>(m_Region->get_address());
    // The view still holds the file's pattern, so the write went only to the block's copy.
    EXPECT_EQ(view[kBlock + 100], PatternByte(kBlock + 100, 7));
}

// When the data function yields no buffer, or is empty, GetDataPtrForWrite returns nullptr and the
// block keeps its view, so reads still work.
TEST_F(MappedFile, FailedAllocationKeepsTheView)
{
    CSector4K block{CSector4K::DataFunc([](uint8_t*) -> uint8_t* { return nullptr; })};
    block.m_Region = m_Region;
    EXPECT_EQ(block.GetDataPtrForWrite(), nullptr);
    EXPECT_TRUE(block.m_Region);

    CSector4K noFunc{CSector4K::DataFunc()};
    noFunc.m_Region = m_Region;
    EXPECT_EQ(noFunc.GetDataPtrForWrite(), nullptr);
    EXPECT_TRUE(noFunc.m_Region);
}

TEST(Sector4K, CursorWalkCrossesBlockBorders)
{
    // 70,000 bytes starting 1,000 bytes before the end of block 2.
    const uint64_t position = 3ull * kBlock - 1000;
    const uint32_t length = 70000;
    uint32_t first = 0, offset = 0;
    // position is 3 * 65,536 - 1,000, so first is 2 and offset 64,536; 1,000 + 65,536 + 3,464 =
    // 70,000 bytes need three blocks.
    const uint32_t count = CSector4K::NeedBlockNum(position, length, first, offset);
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(first, 2u);

    std::vector<uint8_t> source(length);
    for (uint32_t i = 0; i < length; ++i)
        source[i] = PatternByte(i, 3);
    std::vector<std::unique_ptr<CSector4K>> blocks;
    for (uint32_t i = 0; i < count; ++i)
        blocks.push_back(std::make_unique<CSector4K>());

    // cursor and remaining carry over from block to block: each block takes its share and leaves
    // cursor at 0 for the next.
    uint32_t cursor = offset, remaining = length;
    const uint8_t* src = source.data();
    for (auto& block : blocks)
        block->CopyToSector(cursor, src, remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(src, source.data() + length);

    // Placement: the first 1,000 bytes end block 0 of the list, the next
    // 65,536 fill block 1, the rest start block 2.
    EXPECT_EQ(std::memcmp(blocks[0]->m_pData + kBlock - 1000, source.data(), 1000), 0);
    // Blocks 1 and 2 of the list start at their byte 0 because the cursor came in as 0.
    EXPECT_EQ(std::memcmp(blocks[1]->m_pData, source.data() + 1000, kBlock), 0);
    EXPECT_EQ(std::memcmp(blocks[2]->m_pData, source.data() + 1000 + kBlock, length - 1000 - kBlock), 0);

    std::vector<uint8_t> back(length, 0);
    cursor = offset;
    remaining = length;
    uint8_t* dst = back.data();
    for (auto& block : blocks)
        block->CopyFromSector(cursor, dst, remaining);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(back, source);
}

// A block in the middle of a walk that cannot get a buffer: nothing after
// it may be stored or listed (it would land one share early), and the
// caller sees the bytes not handled in `remaining`.
TEST(Sector4K, WalkStopsAtABlockWithoutBuffer)
{
    // length is 196,508; starting at offset 100 the first block takes 65,436 bytes, leaving
    // afterFirst = 131,072.
    const uint32_t length = 3 * kBlock - 100;
    std::vector<uint8_t> source(length);
    for (uint32_t i = 0; i < length; ++i)
        source[i] = PatternByte(i, 5);
    auto make = [] {
        std::vector<std::unique_ptr<CSector4K>> blocks;
        blocks.push_back(std::make_unique<CSector4K>());
        // The middle block's data function never yields a buffer.
        blocks.push_back(std::make_unique<CSector4K>(CSector4K::DataFunc([](uint8_t*) -> uint8_t* { return nullptr; })));
        blocks.push_back(std::make_unique<CSector4K>());
        return blocks;
    };
    const uint32_t afterFirst = length - (kBlock - 100);

    auto blocks = make();
    uint32_t cursor = 100, remaining = length;
    const uint8_t* src = source.data();
    std::vector<bool> stored;
    for (auto& block : blocks)
        stored.push_back(block->CopyToSector(cursor, src, remaining));
    // The third block also returns false and stores nothing, although it could allocate.
    EXPECT_EQ(stored, (std::vector<bool>{true, false, false}));
    EXPECT_EQ(remaining, afterFirst);
    EXPECT_EQ(src, source.data() + (kBlock - 100));
    EXPECT_EQ(blocks[2]->m_pData, nullptr) << "the third block got the second one's share";

    // CreateBuffer is run in both modes, each on fresh blocks from make.
    for (bool readOnly : {false, true})
    {
        SCOPED_TRACE(readOnly ? "read-only" : "writable");
        blocks = make();
        uint32_t skip = 0;
        cursor = 100;
        remaining = length;
        SectorBufferList buffers;
        std::vector<bool> listed;
        for (auto& block : blocks)
            listed.push_back(block->CreateBuffer(readOnly, skip, cursor, remaining, buffers));
        size_t total = 0;
        for (const auto& b : buffers)
            total += b.size();
        if (readOnly)
        {
            // Read-only shares never need a buffer: the zero block stands in.
            EXPECT_EQ(listed, (std::vector<bool>{true, true, true}));
            EXPECT_EQ(remaining, 0u);
            // All 196,508 bytes are listed, the middle share included.
            EXPECT_EQ(total, length);
        }
        else
        {
            // Writable listing stops at the middle block just as CopyToSector does, leaving one
            // buffer of 65,436 bytes.
            EXPECT_EQ(listed, (std::vector<bool>{true, false, false}));
            EXPECT_EQ(remaining, afterFirst);
            ASSERT_EQ(buffers.size(), 1u);
            EXPECT_EQ(total, kBlock - 100u);
        }
    }
}

// SetOffset stamps the block with number and marks the sectors covered from offset, then advances
// number by one and resets offset to 0 for the next block.
TEST(Sector4K, SetOffsetMarksTheCoveredSectors)
{
    CSector4K block;
    uint32_t number = 7, offset = 0, remaining = kBlock;
    block.SetOffset(number, offset, remaining);
    EXPECT_TRUE(block.IsMapFull());
    EXPECT_EQ(block.m_BlockNum, 7u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(number, 8u);
    EXPECT_EQ(offset, 0u);

    // Bytes 1,024 to 2,023 fall in sector 2 (1,024 to 1,535) and sector 3 (1,536 to 2,047).
    offset = 1024;
    remaining = 1000;
    block.SetOffset(number, offset, remaining);
    EXPECT_EQ(MarkedSectors(block), (std::vector<uint32_t>{2, 3}));
    EXPECT_EQ(block.m_BlockNum, 8u);
    EXPECT_EQ(remaining, 0u);
    EXPECT_EQ(number, 9u);
    EXPECT_EQ(offset, 0u);

    // A range that runs on past the block leaves the rest for the next one.
    offset = 126 * 512;
    remaining = 5 * 512;
    block.SetOffset(number, offset, remaining);
    EXPECT_EQ(MarkedSectors(block), (std::vector<uint32_t>{126, 127}));
    // Only two of the five sectors fit in this block, so 3 * 512 bytes are left for the next.
    EXPECT_EQ(remaining, 3u * 512);

    // Nothing left: the block is not touched at all.
    remaining = 0;
    number = 50;
    block.SetOffset(number, offset, remaining);
    // With remaining 0 neither m_BlockNum nor number changes.
    EXPECT_EQ(block.m_BlockNum, 9u);
    EXPECT_EQ(number, 50u);
}

// A range split into blocks marks, block by block, exactly the sectors any
// of its bytes fall in, whatever the alignment of its two ends.
TEST(Sector4K, SetOffsetOverARangeMarksEverySectorItTouches)
{
    struct Case
    {
        uint64_t position;
        uint32_t length;
    };
    // For {kBlock - 513, 1026}, bytes 65,023 to 66,048 cover global sectors 126 to 129: sectors
    // 126 and 127 of block 0 and sectors 0 and 1 of block 1.
    const Case cases[] = {
        {0x2345, 0x10000},           // partial first sector, runs into the next block
        {0, 1},                      {511, 2},      {512, 512},        {1, kBlock},
        {kBlock - 1, 2},             {100, 3 * kBlock}, {kBlock * 5 + 700, 2 * kBlock + 3000},
        {kBlock - 512, 512},         {kBlock - 513, 1026},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE("position " + std::to_string(c.position) + " length " + std::to_string(c.length));
        uint32_t first = 0, offset = 0;
        const uint32_t count = CSector4K::NeedBlockNum(c.position, c.length, first, offset);
        // count blocks, each handed number, offset and remaining in turn, as in the copy walks.
        std::vector<CSector4K> blocks(count);
        uint32_t number = first, remaining = c.length;
        for (auto& block : blocks)
            block.SetOffset(number, offset, remaining);
        EXPECT_EQ(remaining, 0u);
        // The model: sectors [position / 512, (position + length - 1) / 512].
        const uint64_t from = c.position / 512, to = (c.position + c.length - 1) / 512;
        for (uint32_t i = 0; i < count; ++i)
        {
            EXPECT_EQ(blocks[i].m_BlockNum, first + i);
            for (uint32_t s = 0; s < CSector4K::kSectorsPerBlock; ++s)
            {
                // Global index of sector s in block first + i, checked against the model range.
                const uint64_t sector = uint64_t(first + i) * CSector4K::kSectorsPerBlock + s;
                EXPECT_EQ(blocks[i].HasSector(s), sector >= from && sector <= to) << "block " << i << " sector " << s;
            }
        }
    }
}

TEST(Sector4K, CreateBufferSkipsAndJoinsAdjacentBuffers)
{
    // Two blocks whose data lie back to back, as members of one array do.
    std::vector<uint8_t> run(2 * kBlock);
    CSector4K a{CSector4K::DataFunc()}, b{CSector4K::DataFunc()};
    a.m_pData = run.data();
    b.m_pData = run.data() + kBlock;

    SectorBufferList buffers;
    // Block a lists run + 512 for 65,024 bytes and b lists run + 65,536 for 65,024 bytes; a's
    // buffer ends where b's begins, so the two join into one of 130,048 bytes.
    uint32_t skip = 0, offset = 512, remaining = 2 * kBlock - 1024;
    a.CreateBuffer(false, skip, offset, remaining, buffers);
    b.CreateBuffer(false, skip, offset, remaining, buffers);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].data(), run.data() + 512);
    EXPECT_EQ(buffers[0].size(), 2u * kBlock - 1024);
    EXPECT_EQ(remaining, 0u);

    // Skipping more than the first block's share adds nothing for it.
    buffers.clear();
    // skip is 65,636: all 65,536 bytes of block a's share are skipped, leaving skip at 100, so b's
    // buffer starts 100 bytes in.
    skip = kBlock + 100;
    offset = 0;
    remaining = 2 * kBlock;
    a.CreateBuffer(true, skip, offset, remaining, buffers);
    EXPECT_TRUE(buffers.empty());
    EXPECT_EQ(skip, 100u);
    b.CreateBuffer(true, skip, offset, remaining, buffers);
    ASSERT_EQ(buffers.size(), 1u);
    EXPECT_EQ(buffers[0].data(), run.data() + kBlock + 100);
    EXPECT_EQ(buffers[0].size(), kBlock - 100u);
    EXPECT_EQ(skip, 0u);

    // Blocks that are not adjacent give one buffer each.
    CSector4K c, d;
    buffers.clear();
    offset = 0;
    remaining = 2 * kBlock;
    // Writable listing makes each block allocate; the test expects their two buffers to stay
    // separate entries.
    c.CreateBuffer(false, skip, offset, remaining, buffers);
    d.CreateBuffer(false, skip, offset, remaining, buffers);
    EXPECT_EQ(buffers.size(), 2u);
    EXPECT_NE(c.m_pData, nullptr) << "a writable buffer is made for receiving";
}

// Target bytes carry salt 1 and source bytes salt 2, so each sector's salt after Merge shows
// whether it was copied.
TEST(Sector4K, MergeCopiesRunsOfSectors)
{
    struct Case
    {
        const char* name;
        bool targetFull, sourceFull, alternate, overwrite;
    } cases[] = {
        {"full source over alternating target, keep", false, true, true, false},
        {"full source over alternating target, overwrite", false, true, true, true},
        {"alternating source over full target, keep", true, false, true, false},
        {"alternating source over full target, overwrite", true, false, true, true},
        {"alternating source into the other half", false, false, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CSector4K target, source;
        FillPattern(target, 1);
        FillPattern(source, 2);
        std::memset(target.m_SectorMap, 0, 16);
        std::memset(source.m_SectorMap, 0, 16);
        for (uint32_t s = 0; s < 128; ++s)
        {
            const bool even = s % 2 == 0;
            if (c.targetFull || (c.alternate && even))
                target.m_SectorMap[s / 8] |= static_cast<uint8_t>(0x80u >> (s % 8));
            if (c.sourceFull || (c.alternate && !even))
                source.m_SectorMap[s / 8] |= static_cast<uint8_t>(0x80u >> (s % 8));
        }
        // before keeps the target's original pattern and bitmap, since Merge changes target.
        CSector4K before;
        FillPattern(before, 1);
        std::memcpy(before.m_SectorMap, target.m_SectorMap, 16);

        target.Merge(&source, c.overwrite);
        for (uint32_t s = 0; s < 128; ++s)
        {
            // A sector is copied when the source holds it and either overwrite is set or the
            // target did not hold it; the resulting bitmap is the union of both.
            const bool copied = source.HasSector(s) && (c.overwrite || !before.HasSector(s));
            const uint8_t salt = copied ? 2 : 1;
            for (uint32_t i = s * 512; i < (s + 1) * 512; ++i)
                ASSERT_EQ(target.m_pData[i], PatternByte(i, salt)) << "sector " << s;
            EXPECT_EQ(target.HasSector(s), before.HasSector(s) || source.HasSector(s));
        }
    }
}

TEST(Sector4K, MergeWithAnEmptySideTakesOrKeepsEverything)
{
    CSector4K target, source;
    FillPattern(target, 1);
    FillPattern(source, 2);
    MarkSectors(target, {5});
    MarkSectors(source, {});
    // A source with an empty bitmap changes neither data nor map, even with overwrite set.
    target.Merge(&source, true);
    EXPECT_EQ(MarkedSectors(target), (std::vector<uint32_t>{5}));
    EXPECT_EQ(target.m_pData[0], PatternByte(0, 1));

    // Into an empty target the whole 64 KiB comes over, held sectors or not.
    CSector4K empty;
    MarkSectors(source, {3, 4});
    source.m_BlockNum = 44;
    empty.m_BlockNum = 9;
    // The target takes the source's bitmap, but its own m_BlockNum stays 9.
    empty.Merge(&source, false);
    EXPECT_EQ(MarkedSectors(empty), (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(empty.m_BlockNum, 9u);
    for (uint32_t i = 0; i < kBlock; ++i)
        ASSERT_EQ(empty.m_pData[i], PatternByte(i, 2));

    target.Merge(&target, true);  // with itself: nothing
    EXPECT_EQ(MarkedSectors(target), (std::vector<uint32_t>{5}));
}

// A target with an empty data function cannot get a buffer, so Merge returns false and the bitmap
// stays as it was, holding sector 7 or none.
TEST(Sector4K, MergeWithoutABufferFailsAndLeavesTheBlockAsItWas)
{
    CSector4K source;
    FillPattern(source, 2);
    MarkSectors(source, {1, 2});
    for (bool holdsOne : {false, true})
    {
        CSector4K target{CSector4K::DataFunc{}};  // can never get a buffer of its own
        MarkSectors(target, {});
        if (holdsOne)
            MarkSectors(target, {7});
        EXPECT_FALSE(target.Merge(&source, false)) << holdsOne;
        EXPECT_EQ(MarkedSectors(target), holdsOne ? std::vector<uint32_t>{7} : std::vector<uint32_t>{});
    }
    CSector4K nothing;
    MarkSectors(nothing, {});
    CSector4K target{CSector4K::DataFunc{}};
    EXPECT_TRUE(target.Merge(&nothing, false));  // nothing to copy needs no buffer
}

// Only sectors held by the calling block are compared; the other block must hold each of them with
// equal bytes.
TEST(Sector4K, CompareSectorLooksOnlyAtHeldSectors)
{
    CSector4K a, b;
    FillPattern(a, 1);
    FillPattern(b, 1);
    MarkSectors(a, {});
    MarkSectors(b, {1});
    EXPECT_TRUE(a.CompareSector(&b)) << "an empty map matches anything";

    std::memset(a.m_SectorMap, 0xFF, 16);
    EXPECT_FALSE(a.CompareSector(&b)) << "a full map needs a full map";
    std::memset(b.m_SectorMap, 0xFF, 16);
    EXPECT_TRUE(a.CompareSector(&b));
    // The last byte lies in sector 127, held by both.
    b.m_pData[kBlock - 1] ^= 1;
    EXPECT_FALSE(a.CompareSector(&b));

    MarkSectors(a, {2, 9});
    MarkSectors(b, {2, 9, 100});
    EXPECT_TRUE(a.CompareSector(&b)) << "sectors only the other holds do not matter";
    MarkSectors(b, {2});
    EXPECT_FALSE(a.CompareSector(&b)) << "the other must hold every sector this one holds";
    MarkSectors(b, {2, 9});
    // Byte 9 * 512 + 3 lies in sector 9, held by both.
    b.m_pData[9 * 512 + 3] ^= 1;
    EXPECT_FALSE(a.CompareSector(&b));
    EXPECT_TRUE(a.CompareSector(&a));
}

// Available size is held sectors times 512: three sectors give 1,536 bytes, a full map 65,536.
TEST(Sector4K, AvailableSizeCountsHeldSectors)
{
    CSector4K block;
    EXPECT_EQ(block.GetVailableSize(), 0u);
    MarkSectors(block, {0, 64, 127});
    EXPECT_EQ(block.GetVailableSize(), 3u * 512);
    std::memset(block.m_SectorMap, 0xFF, 16);
    EXPECT_EQ(block.GetVailableSize(), kBlock);
}

// ClearData(false) empties the bitmap, resets m_BlockNum and drops the view but keeps the buffer
// and its bytes; ClearData(true) also zeroes the buffer.
TEST(Sector4K, ClearDataKeepsTheBufferAndDropsTheView)
{
    CSector4K block;
    FillPattern(block, 4);
    uint8_t* buffer = block.m_pData;
    block.m_BlockNum = 12;
    MarkSectors(block, {1});
    // An empty mapped_region is enough to see that the view is dropped.
    block.m_Region = std::make_shared<boost::interprocess::mapped_region>();
    block.m_RegionOffset = 42;
    block.ClearData(false);
    EXPECT_EQ(block.m_pData, buffer);
    EXPECT_EQ(block.m_pData[1], PatternByte(1, 4));
    EXPECT_TRUE(block.IsMapEmpty());
    EXPECT_EQ(block.m_BlockNum, 0u);
    EXPECT_FALSE(block.m_Region);
    EXPECT_EQ(block.m_RegionOffset, 0u);
    block.ClearData(true);
    EXPECT_EQ(std::count(buffer, buffer + kBlock, 0), static_cast<long>(kBlock));
}

// The data function is called with nullptr to allocate and with the buffer to free; the counter
// shows the destructor freed the storage exactly once.
TEST(Sector4K, DestructorFreesOnlyThroughItsDataFunction)
{
    int freed = 0;
    std::vector<uint8_t> storage(kBlock);
    {
        CSector4K block{CSector4K::DataFunc([&](uint8_t* p) -> uint8_t* {
            if (p)
                ++freed;
            return p ? nullptr : storage.data();
        })};
        ASSERT_EQ(block.GetDataPtrForWrite(), storage.data());
    }
    EXPECT_EQ(freed, 1);
}
