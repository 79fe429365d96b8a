/*
 * Tests of the VHDX structure layer: InitHeaders builds the header, region table and metadata of a
 * new disk, and GetHeader, GetRegionHeader and GetMetadata read them back in that order. LayOut
 * writes a built object's structures into an in-memory file image at their fixed offsets.
 * OpenImage passes that image through the three steps, with a lambda reader standing in for file
 * reads. Cases damage single bytes or fields, reseal checksums where the damage should get past
 * them, and check which copy is taken, whether the open succeeds, and what OpenRefusal reports.
 */
#include "OrvaneDiskAPI/diskimage/VHDXBase.h"

#include <gtest/gtest.h>

#include <vector>

using namespace vhdx;

namespace
{
// The structures of `base` laid out in a file image as a new file holds them.
std::vector<uint8_t> LayOut(const CVHDXBase& base)
{
    // Zero-filled at m_nFileSize, so every area the layout does not write (the BAT among them)
    // reads as zeros, meaning no block is allocated.
    std::vector<uint8_t> file(base.m_nFileSize, 0);
    std::memcpy(&file[0], base.m_FileIdentifier, kIdentifierSize);
    std::memcpy(&file[kHeader1Offset], base.m_Header.m_Bytes, kHeaderSize);
    // Both header copies get identical bytes and sequence numbers; HeaderSelection's "equal and
    // identical" case shows such a pair is accepted.
    std::memcpy(&file[kHeader2Offset], base.m_Header.m_Bytes, kHeaderSize);
    std::memcpy(&file[kRegion1Offset], base.m_RegionTable.m_Bytes, kRegionTableSize);
    std::memcpy(&file[kRegion2Offset], base.m_RegionTable.m_Bytes, kRegionTableSize);
    std::memcpy(&file[kMetadataOffset], base.m_MetadataTable, kMetadataTableSize);
    // The metadata values sit inside the metadata region, kMetadataValuesOffset past the table.
    std::memcpy(&file[kMetadataOffset + kMetadataValuesOffset], base.m_MetadataValues, kMetadataValuesSize);
    return file;
}

// Reads a file image the way the image object does: a buffer is filled only
// when the range lies in the file and is at least the buffer long.
CVHDXBase::MetadataReader ReaderOf(const std::vector<uint8_t>& file, std::vector<Guid>* seen = nullptr)
{
    // Captures the file by reference, so the vector must outlive the reader; `seen`, when given,
    // records every GUID asked for in call order.
    return [&file, seen](const Guid& guid, uint64_t at, uint32_t length, void* buffer, size_t size) {
        if (seen)
            seen->push_back(guid);
        // The range test subtracts instead of adding `at + length`, which could wrap; with at
        // equal to file.size() only a length of 0 passes.
        if (at > file.size() || length > file.size() - at)
            return false;
        // A null buffer asks only whether the range is in the file.
        if (!buffer)
            return true;
        // An item stored shorter than the buffer is refused; a longer one is accepted and only
        // `size` bytes are copied.
        if (length < size)
            return false;
        std::memcpy(buffer, &file[at], size);
        return true;
    };
}

VHDX_HEADER HeaderAt(const std::vector<uint8_t>& file, uint64_t at)
{
    VHDX_HEADER h;
    std::memcpy(h.m_Bytes, &file[at], kHeaderSize);
    return h;
}

// Stores a freshly computed checksum after a test edits the bytes, so the edited structure passes
// validation again.
void Reseal(VHDX_HEADER& h) { Put32(h.m_Bytes, kHdrChecksum, VHDXChecksum(h)); }
void Reseal(VHDX_REGION_TABLE_HEADER& r) { Put32(r.m_Bytes, kRgnChecksum, VHDXChecksum(r)); }

// Opens a file image through the three selection steps.
bool OpenImage(CVHDXBase& base, const std::vector<uint8_t>& file)
{
    // The headers are copied into locals, while the region tables are read in place from the
    // image; `&&` stops at the first failing step, so later steps never see an unselected
    // structure.
    VHDX_HEADER h1 = HeaderAt(file, kHeader1Offset), h2 = HeaderAt(file, kHeader2Offset);
    auto* r1 = reinterpret_cast<const VHDX_REGION_TABLE_HEADER*>(&file[kRegion1Offset]);
    auto* r2 = reinterpret_cast<const VHDX_REGION_TABLE_HEADER*>(&file[kRegion2Offset]);
    return base.GetHeader(&h1, &h2) && base.GetRegionHeader(r1, r2) && base.GetMetadata(ReaderOf(file));
}
}  // namespace

// 0xE3069283 is the published CRC-32C check value for "123456789"; a CRC-32 with another
// polynomial gives a different value.
TEST(VHDXBase, Crc32cIsCastagnoli)
{
    Crc32c crc;
    crc.process_bytes("123456789", 9);
    EXPECT_EQ(crc.checksum(), 0xE3069283u);
}

// Worked numbers: the chunk ratio is 2^23 * 512 / 2 MiB = 2048; entries are blocks + (blocks - 1)
// / ratio, so 2560 blocks give 2561; the BAT takes entries * 8 rounded up to 4 KiB (2561 * 8 =
// 20488 becomes 24576); the file is 3 MiB plus the BAT rounded up to 1 MiB.
TEST(VHDXBase, InitHeadersLayoutTable)
{
    struct Case
    {
        uint64_t size;
        uint64_t storedSize;
        uint32_t blocks, ratio, entries, batSize;
        uint64_t fileSize;
    } cases[] = {
        {1ull << 30, 1ull << 30, 512, 2048, 512, 4096, 4 * MiB},
        {1000, 1024, 1, 2048, 1, 4096, 4 * MiB},                         // rounded up to the sector
        {(1ull << 30) * 5, (1ull << 30) * 5, 2560, 2048, 2561, 24576, 4 * MiB},  // one bitmap entry
        {kMaxDiskSize, kMaxDiskSize, 1u << 25, 2048, (1u << 25) + 16383, 268566528, 3 * MiB + 257 * MiB},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        CVHDXBase base;
        ASSERT_TRUE(base.InitHeaders(c.size, 512, 2 * MiB, false));
        EXPECT_EQ(base.DiskSize(), c.storedSize);
        EXPECT_EQ(base.m_nDataBlocks, c.blocks);
        EXPECT_EQ(base.m_nChunkRatio, c.ratio);
        EXPECT_EQ(base.m_nBatEntries, c.entries);
        EXPECT_EQ(base.m_nBatSize, c.batSize);
        EXPECT_EQ(base.m_nFileSize, c.fileSize);
        EXPECT_TRUE(VHDXChecksumValidate(base.m_Header));
        EXPECT_TRUE(VHDXChecksumValidate(base.m_RegionTable));
        // The second region entry is the BAT in a new layout, and its length is the file size
        // minus the 3 MiB before it.
        EXPECT_EQ(Get32(base.m_RegionTable.m_Bytes, kRgnEntries + kRgnEntrySize + kRgnEntryLength),
                  c.fileSize - 3 * MiB);
    }
    CVHDXBase big;
    // Anything past kMaxDiskSize is refused; ~0ull is also a size whose rounding up to 512 bytes
    // would wrap past zero.
    EXPECT_FALSE(big.InitHeaders(kMaxDiskSize + 1, 512, 2 * MiB, false));
    EXPECT_FALSE(big.InitHeaders(~0ull, 512, 2 * MiB, false));
}

// Two new disks must get different ids, each carrying the RFC 4122 version-4 and variant bits.
TEST(VHDXBase, NewDiskIdsAreRandomVersion4)
{
    CVHDXBase a, b;
    ASSERT_TRUE(a.InitHeaders(1 << 20, 512, 2 * MiB, false));
    ASSERT_TRUE(b.InitHeaders(1 << 20, 512, 2 * MiB, false));
    const uint8_t* ida = a.m_MetadataValues + kValDiskId;
    EXPECT_NE(std::memcmp(ida, b.m_MetadataValues + kValDiskId, 16), 0);
    // The variant byte follows at index 8 and must read 10xxxxxx in binary.
    EXPECT_EQ(ida[7] >> 4, 4);  // version nibble of the third group, stored little-endian
    EXPECT_EQ(ida[8] & 0xC0, 0x80);
}

// 3 GiB in 2 MiB blocks is 1536 blocks, and 1535 / 2048 adds no bitmap entry; the BAT size read
// back is the 1 MiB region length, not 1536 * 8 bytes.
TEST(VHDXBase, CreatedStructuresReadBack)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(3ull << 30, 512, 2 * MiB, false));
    std::vector<uint8_t> file = LayOut(made);
    CVHDXBase read;
    ASSERT_TRUE(OpenImage(read, file));
    EXPECT_EQ(read.DiskSize(), 3ull << 30);
    EXPECT_EQ(read.BlockSize(), 2 * MiB);
    EXPECT_EQ(read.m_nBatEntries, 1536u);
    EXPECT_EQ(read.m_nBatOffset, 3 * MiB);
    EXPECT_EQ(read.m_nBatSize, 1 * MiB);
    EXPECT_EQ(read.OpenRefusal(), nullptr);
}

TEST(VHDXBase, HeaderSelection)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(1 << 30, 512, 2 * MiB, false));
    const VHDX_HEADER good = made.m_Header;
    // Each copy is a valid header that differs only in its sequence number and a reserved marker
    // byte, so the test can see which copy GetHeader kept.
    auto withSeq = [&](uint64_t seq, uint8_t mark) {
        VHDX_HEADER h = good;
        Put64(h.m_Bytes, kHdrSequence, seq);
        h.m_Bytes[100] = mark;  // reserved byte, tells the two apart
        Reseal(h);
        return h;
    };
    VHDX_HEADER bad = good;
    bad.m_Bytes[200] ^= 1;  // checksum no longer matches
    VHDX_HEADER v2 = good;
    // Resealed, so its checksum is valid and only the version makes it unusable; it is paired with
    // `bad` so that no copy remains.
    Put16(v2.m_Bytes, kHdrVersion, 2);
    Reseal(v2);

    const VHDX_HEADER a = withSeq(5, 'a'), b = withSeq(9, 'b'), c = withSeq(5, 'c'), big = withSeq(~0ull, 'g');
    struct Case
    {
        const char* name;
        const VHDX_HEADER* first;
        const VHDX_HEADER* second;
        int taken;  // 'a'.., 0 = refused
    } cases[] = {
        {"bad first, good second", &bad, &b, 'b'},
        {"good first, bad second", &a, &bad, 'a'},
        {"larger sequence wins (second)", &a, &b, 'b'},
        {"larger sequence wins (first, unsigned)", &big, &b, 'g'},
        {"equal sequence, other contents", &a, &c, 0},
        {"equal and identical", &a, &a, 'a'},
        {"both bad", &bad, &bad, 0},
        {"version 2", &v2, &bad, 0},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.name);
        CVHDXBase base;
        // GetHeader reports whether a copy was taken, and leaves the taken copy in m_Header.
        EXPECT_EQ(base.GetHeader(k.first, k.second), k.taken != 0);
        if (k.taken)
        {
            EXPECT_EQ(base.m_Header.m_Bytes[100], k.taken);
        }
    }
}

// The region table copies follow the same choice: a damaged first copy falls back to the second.
TEST(VHDXBase, RegionTableSelection)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(1 << 30, 512, 2 * MiB, false));
    VHDX_REGION_TABLE_HEADER good = made.m_RegionTable, bad = good, full = good;
    bad.m_Bytes[5000] ^= 1;
    // A resealed table whose count is kMaxTableEntries passes its checksum but is refused on the
    // count.
    Put32(full.m_Bytes, kRgnCount, kMaxTableEntries);
    Reseal(full);
    CVHDXBase base;
    EXPECT_TRUE(base.GetRegionHeader(&bad, &good));
    EXPECT_FALSE(base.GetRegionHeader(&bad, &bad));
    EXPECT_FALSE(base.GetRegionHeader(&full, &good));  // the first usable one is taken, and fails
}

TEST(VHDXBase, MetadataWalk)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(1 << 30, 512, 2 * MiB, false));
    const std::vector<uint8_t> clean = LayOut(made);
    // Writes a third region entry (index 2) into both table copies, at 5 MiB and 1 MiB long, with
    // the given required flag, and reseals each copy.
    auto addRegion = [](std::vector<uint8_t>& file, const Guid& g, uint32_t required) {
        for (uint64_t at : {kRegion1Offset, kRegion2Offset})
        {
            auto* r = reinterpret_cast<VHDX_REGION_TABLE_HEADER*>(&file[at]);
            uint8_t* e = r->m_Bytes + kRgnEntries + 2 * kRgnEntrySize;
            std::memcpy(e, g.data(), 16);
            Put64(e, kRgnEntryOffset, 5 * MiB);
            Put32(e, kRgnEntryLength, 1 * MiB);
            Put32(e, kRgnEntryRequired, required);
            Put32(r->m_Bytes, kRgnCount, 3);
            Reseal(*r);
        }
    };
    // Writes a sixth metadata item (index 5) of 8 bytes, 512 bytes into the values; flags 4 mark
    // it required and 2 leave it optional. The metadata table is edited without a reseal, and the
    // optional case still opening shows none is checked.
    auto addItem = [](std::vector<uint8_t>& file, const Guid& g, uint32_t flags) {
        uint8_t* t = &file[kMetadataOffset];
        uint8_t* e = t + kMetaEntries + 5 * kMetaEntrySize;
        std::memcpy(e, g.data(), 16);
        Put32(e, kMetaEntryOffset, kMetadataValuesOffset + 512);
        Put32(e, kMetaEntryLength, 8);
        Put32(e, kMetaEntryFlags, flags);
        Put16(t, kMetaCount, 6);
    };
    const Guid unknown = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        bool opens;
    } cases[] = {
        {"unchanged", [](std::vector<uint8_t>&) {}, true},
        {"unknown required region", [&](std::vector<uint8_t>& f) { addRegion(f, unknown, 1); }, false},
        {"unknown optional region", [&](std::vector<uint8_t>& f) { addRegion(f, unknown, 0); }, true},
        {"unknown required item", [&](std::vector<uint8_t>& f) { addItem(f, unknown, 4); }, false},
        {"unknown optional item", [&](std::vector<uint8_t>& f) { addItem(f, unknown, 2); }, true},
        {"parent locator item", [&](std::vector<uint8_t>& f) { addItem(f, kParentLocatorGuid, 4); }, true},
        {"metadata signature", [](std::vector<uint8_t>& f) { f[kMetadataOffset] = 'X'; }, false},
        {"metadata count 2048",
         [](std::vector<uint8_t>& f) { Put16(&f[kMetadataOffset], kMetaCount, kMaxTableEntries); }, false},
        {"value beyond the file",
         [](std::vector<uint8_t>& f) {
             // The first item's offset is moved past the end of the file, so the reader's range
             // test fails.
             Put32(&f[kMetadataOffset], kMetaEntries + kMetaEntryOffset, 0x7FFFFFFF);
         },
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = clean;
        c.change(file);
        CVHDXBase base;
        EXPECT_EQ(OpenImage(base, file), c.opens);
    }
}

// qemu writes the BAT region first, at 2 MiB, and the metadata at 3 MiB.
TEST(VHDXBase, BatFoundThroughRegionTable)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(1 << 30, 512, 2 * MiB, false));
    std::vector<uint8_t> file = LayOut(made);
    // The image grows to 5 MiB; the metadata is copied out before 2 to 4 MiB is cleared, since the
    // clear covers both the old BAT at 3 MiB and the metadata's new place there.
    file.resize(5 * MiB);
    std::vector<uint8_t> meta(&file[kMetadataOffset], &file[kMetadataOffset] + kMetadataLength);
    std::fill(file.begin() + 2 * MiB, file.begin() + 4 * MiB, 0);
    std::memcpy(&file[3 * MiB], meta.data(), meta.size());
    for (uint64_t at : {kRegion1Offset, kRegion2Offset})
    {
        auto* r = reinterpret_cast<VHDX_REGION_TABLE_HEADER*>(&file[at]);
        uint8_t* e = r->m_Bytes + kRgnEntries;
        std::memcpy(e, kBatGuid.data(), 16);
        Put64(e, kRgnEntryOffset, 2 * MiB);
        Put32(e, kRgnEntryLength, 1 * MiB);
        e += kRgnEntrySize;
        std::memcpy(e, kMetadataGuid.data(), 16);
        Put64(e, kRgnEntryOffset, 3 * MiB);
        Put32(e, kRgnEntryLength, 1 * MiB);
        Reseal(*r);
    }
    CVHDXBase base;
    ASSERT_TRUE(OpenImage(base, file));
    EXPECT_EQ(base.m_nBatOffset, 2 * MiB);
    EXPECT_EQ(base.DiskSize(), 1ull << 30);
    EXPECT_EQ(base.OpenRefusal(), nullptr);
}

// 3000 blocks without a parent need 3000 + 2999 / 2048 = 3001 entries. With a parent, each of the
// two chunks is padded to 2048 entries plus one bitmap entry: 2 * 2049 = 4098.
TEST(VHDXBase, BatEntriesWithAndWithoutParent)
{
    // 3,000 blocks of 2 MiB with 512-byte sectors (chunk ratio 2,048).
    for (bool parent : {false, true})
    {
        CVHDXBase base;
        ASSERT_TRUE(base.InitHeaders(3000ull * 2 * MiB, 512, 2 * MiB, parent));
        EXPECT_EQ(base.m_nDataBlocks, 3000u);
        EXPECT_EQ(base.m_nBatEntries, parent ? 4098u : 3001u);
        // Block 2048 is the first block of the second chunk, so one bitmap entry comes before it:
        // 2048 + 1 = 2049.
        EXPECT_EQ(base.BatIndex(2048), 2049u);  // a bitmap entry precedes it
    }
}

// Each case still opens structurally; OpenRefusal then names why the disk cannot be served, or
// returns null when it can.
TEST(VHDXBase, OpenRefusals)
{
    CVHDXBase made;
    ASSERT_TRUE(made.InitHeaders(1 << 30, 512, 2 * MiB, false));
    const std::vector<uint8_t> clean = LayOut(made);
    // Changes the same byte in both header copies and reseals each, so header selection still
    // succeeds and only the refusal check sees the change.
    auto header = [](std::vector<uint8_t>& f, size_t at, uint8_t v) {
        for (uint64_t h : {kHeader1Offset, kHeader2Offset})
        {
            auto* p = reinterpret_cast<VHDX_HEADER*>(&f[h]);
            p->m_Bytes[at] = v;
            Reseal(*p);
        }
    };
    auto value32 = [](std::vector<uint8_t>& f, size_t at, uint32_t v) {
        Put32(&f[kMetadataOffset + kMetadataValuesOffset], at, v);
    };
    // Entry 1 is the BAT in the created layout; 4095 is one byte short of 512 entries * 8 = 4096.
    auto batLength = [](std::vector<uint8_t>& f, uint32_t len) {
        for (uint64_t at : {kRegion1Offset, kRegion2Offset})
        {
            auto* r = reinterpret_cast<VHDX_REGION_TABLE_HEADER*>(&f[at]);
            Put32(r->m_Bytes, kRgnEntries + kRgnEntrySize + kRgnEntryLength, len);
            Reseal(*r);
        }
    };
    struct Case
    {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* refusal;  // null = served
    } cases[] = {
        {"log GUID", [&](std::vector<uint8_t>& f) { header(f, kHdrLogGuid + 3, 0x42); }, "log GUID"},
        {"has parent", [&](std::vector<uint8_t>& f) { value32(f, kValFlags, kFlagHasParent); }, "has parent"},
        {"leave allocated", [&](std::vector<uint8_t>& f) { value32(f, kValFlags, kFlagLeaveAllocated); }, nullptr},
        {"block size 0", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 0); }, "block size"},
        {"block size 3 MiB", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 3 * MiB); }, "block size"},
        {"block size 512 KiB", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 512 * KiB); }, "block size"},
        {"block size 512 MiB", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 512 * MiB); }, "block size"},
        {"block size 256 MiB", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 256 * MiB); }, nullptr},
        {"block size 1 MiB", [&](std::vector<uint8_t>& f) { value32(f, kValBlockSize, 1 * MiB); }, nullptr},
        {"logical sector 0", [&](std::vector<uint8_t>& f) { value32(f, kValLogical, 0); }, "block size"},
        {"logical sector 4096", [&](std::vector<uint8_t>& f) { value32(f, kValLogical, 4096); }, nullptr},
        {"BAT region shorter than its entries", [&](std::vector<uint8_t>& f) { batLength(f, 4095); }, "BAT region"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> file = clean;
        c.change(file);
        CVHDXBase base;
        // ASSERT: a structural failure here would make the refusal result meaningless.
        ASSERT_TRUE(OpenImage(base, file));
        const char* why = base.OpenRefusal();
        if (c.refusal)
        {
            EXPECT_STREQ(why, c.refusal);
        }
        else
        {
            EXPECT_EQ(why, nullptr) << why;
        }
    }
}
