/*
 * Tests the sparse VMDK header support: the sector layout computed for a capacity, the header
 * built from that layout, the descriptor text, the checks that refuse a header for a given file
 * size, and the check that the grain directory points at tables packed one after another. The
 * layout test and the header tests share the 1 GiB numbers, so a change to one layout rule shows
 * up in several tests.
 */
#include "OrvaneDiskAPI/diskimage/VMDKHeader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

using namespace vmdk;

TEST(VMDKHeader, NewLayoutTable)
{
    // The expected values follow one pattern. Grains are sectors over 128, rounded up, and tables
    // are grains over 512, rounded up. Table sectors are grains times 4 bytes over 512, rounded
    // up, and directory sectors are tables times 4 bytes over 512, rounded up. m_nGDSector is 21
    // plus the directory and table sectors, and the overhead adds both once more. For 1 GiB that
    // gives 21 + 1 + 128 = 150 and 150 + 1 + 128 = 279.
    struct Case
    {
        uint64_t sectors;
        uint64_t grains, tables, gts, gds, gd, overhead;
    } cases[] = {
        {2097152, 16384, 32, 128, 1, 150, 279},  // 1 GiB
        {2, 1, 1, 1, 1, 23, 25},                  // 1 KiB: one grain, one table
        {65536 * 2 + 2, 1025, 3, 9, 1, 31, 41},   // one grain into a third table
        {2097152ull * 1024, 16777216, 32768, 131072, 256, 131349, 262677},  // 1 TiB
    };
    for (const Case& c : cases)
    {
        // Tags any failure with the sector count of its case.
        SCOPED_TRACE(c.sectors);
        const layout_ l = NewLayout(c.sectors);
        EXPECT_EQ(l.m_nGrains, c.grains);
        EXPECT_EQ(l.m_nTables, c.tables);
        EXPECT_EQ(l.m_nTableSectors, c.gts);
        EXPECT_EQ(l.m_nDirectorySectors, c.gds);
        EXPECT_EQ(l.m_nRGDSector, 21u);
        EXPECT_EQ(l.m_nGDSector, c.gd);
        EXPECT_EQ(l.m_nOverhead, c.overhead);
    }
}

TEST(VMDKHeader, CreatedHeaderFields)
{
    _VMDK_SPEXTHEAD h;
    // A capacity of zero bytes is refused, while 1 GiB gives the 2,097,152-sector layout checked
    // above.
    EXPECT_FALSE(CreateSpexthead(0, &h));
    ASSERT_TRUE(CreateSpexthead(1ull << 30, &h));
    EXPECT_EQ(std::memcmp(h.m_Bytes, "KDMV", 4), 0);
    EXPECT_EQ(Get32(h.m_Bytes, kVersionAt), 1u);
    EXPECT_EQ(h.Flags(), 3u);
    EXPECT_EQ(h.Capacity(), 2097152u);
    EXPECT_EQ(h.GrainSize(), 128u);
    EXPECT_EQ(h.DescriptorOffset(), 1u);
    EXPECT_EQ(h.DescriptorSize(), 20u);
    EXPECT_EQ(h.GTEsPerGT(), 512u);
    EXPECT_EQ(h.RGDOffset(), 21u);
    EXPECT_EQ(h.GDOffset(), 150u);
    EXPECT_EQ(h.Overhead(), 279u);
    const uint8_t eol[] = {0, 0x0A, 0x20, 0x0D, 0x0A, 0, 0};
    EXPECT_EQ(std::memcmp(h.m_Bytes + kUncleanAt, eol, sizeof(eol)), 0);
    // Null means the header is accepted; a file exactly 279 sectors long holds the whole overhead.
    EXPECT_EQ(VMDKHeaderRefusal(h, 279 * 512), nullptr);
    // There are 32 directory entries, one per table, and 16,384 table entries, one per grain.
    EXPECT_EQ(VMDKDirectoryEntries(h), 32u);
    EXPECT_EQ(VMDKTableEntries(h), 16384u);
}

TEST(VMDKHeader, DescriptorText)
{
    const std::string text = FormatVMDKDescriptor(2097152, "disk.vmdk");
    EXPECT_NE(text.find("\ncreateType=\"monolithicSparse\"\n"), std::string::npos);
    EXPECT_NE(text.find("\nRW 2097152 SPARSE \"disk.vmdk\"\n"), std::string::npos);
    EXPECT_NE(text.find("\n# The Disk Data Base \n#DDB\n\nddb.adapterType = \"ide\"\n"), std::string::npos);
    // 2,097,152 sectors: 63 sectors per track, 16 heads, 2,080 cylinders.
    const std::string tail = "ddb.geometry.sectors = \"63\"\nddb.geometry.heads = \"16\"\nddb.geometry.cylinders = \"2080\"";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);  // no line feed after the last line
    EXPECT_EQ(text.rfind("# Disk DescriptorFile\n", 0), 0u);
    // A name far longer than the limit makes the text exactly kDescriptorMax bytes long and no
    // longer.
    EXPECT_EQ(FormatVMDKDescriptor(8, std::string(20000, 'n')).size(), kDescriptorMax);
}

TEST(VMDKHeader, Refusals)
{
    _VMDK_SPEXTHEAD good;
    ASSERT_TRUE(CreateSpexthead(1ull << 30, &good));
    const uint64_t size = 279 * 512;
    // Each case copies the valid 1 GiB header, applies one change and compares the returned
    // refusal string; a null refusal means the case expects acceptance.
    struct Case
    {
        const char* name;
        std::function<void(_VMDK_SPEXTHEAD&)> change;
        uint64_t fileSize;
        const char* refusal;
    } cases[] = {
        {"511 bytes", [](_VMDK_SPEXTHEAD&) {}, 511, "VMDK_SPEXTHEAD"},
        {"shorter than the overhead", [](_VMDK_SPEXTHEAD&) {}, size - 1, "overhead"},
        {"magic", [](_VMDK_SPEXTHEAD& h) { h.m_Bytes[0] = 'X'; }, size, "magicNumber"},
        {"256 entries per table", [](_VMDK_SPEXTHEAD& h) { Put32(h.m_Bytes, kGTEsAt, 256); }, size, "VMDK_GTE_NUM"},
        {"deflate", [](_VMDK_SPEXTHEAD& h) { Put16(h.m_Bytes, kCompressionAt, 1); }, size, "compression"},
        {"compressed grains", [](_VMDK_SPEXTHEAD& h) { Put32(h.m_Bytes, kFlagsAt, 3 | kFlagCompressedGrains); },
         size, "compression"},
        {"markers", [](_VMDK_SPEXTHEAD& h) { Put32(h.m_Bytes, kFlagsAt, 3 | kFlagMarkers); }, size, "compression"},
        {"grain of 96 sectors", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGrainSizeAt, 96); }, size, "grainSize"},
        {"grain of 64 sectors", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGrainSizeAt, 64); }, size, "grainSize"},
        {"grain of 0", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGrainSizeAt, 0); }, size, "grainSize"},
        {"grain of 2^40", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGrainSizeAt, 1ull << 40); }, size, "grainSize"},
        {"grain of 256 sectors", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGrainSizeAt, 256); }, size, nullptr},
        {"capacity wraps bytes", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kCapacityAt, ~0ull); }, size, "capacity"},
        {"directory past the end", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGDOffsetAt, 279); }, size,
         "grain directory"},
        {"no directory", [](_VMDK_SPEXTHEAD& h) { Put64(h.m_Bytes, kGDOffsetAt, 0); }, size, "grain directory"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        _VMDK_SPEXTHEAD h = good;
        c.change(h);
        const char* why = VMDKHeaderRefusal(h, c.fileSize);
        if (c.refusal)
        {
            EXPECT_STREQ(why, c.refusal);
        }
        else
        {
            // Streams the refusal text, so an unexpected refusal shows which check fired.
            EXPECT_EQ(why, nullptr) << why;
        }
    }
}

TEST(VMDKHeader, DirectoryMustBeFlat)
{
    std::vector<uint8_t> dir(32 * 4);
    // Table i sits at sector 151 + 4i, so the tables follow the one-sector directory at 150 with
    // no gap, each 4 sectors long; the last one ends at 151 + 124 + 4 = 279 sectors, the file size
    // below.
    for (uint32_t i = 0; i < 32; ++i)
        Put32(dir.data(), 4 * i, 151 + 4 * i);
    const uint64_t file = 279 * 512;
    EXPECT_TRUE(CheckVMDKDirectory(dir.data(), 32, 16384, file));
    EXPECT_FALSE(CheckVMDKDirectory(dir.data(), 32, 16384, file - 1));  // last table cut off
    std::vector<uint8_t> gap = dir;
    // Moving only the last table 4 sectors further breaks the packing, and it is refused even
    // though a 1 MiB file would hold it.
    Put32(gap.data(), 4 * 31, 151 + 4 * 31 + 4);
    EXPECT_FALSE(CheckVMDKDirectory(gap.data(), 32, 16384, 1 << 20));
    std::vector<uint8_t> none = dir;
    // A zero entry for the first table is refused.
    Put32(none.data(), 0, 0);
    EXPECT_FALSE(CheckVMDKDirectory(none.data(), 32, 16384, file));
}
