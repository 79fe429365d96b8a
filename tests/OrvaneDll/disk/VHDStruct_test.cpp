// VHD footer and dynamic header builders, the CHS geometry and checksum
// (checked against qemu-img's own), the checksum and the parent name.
#include <gtest/gtest.h>

#include "OrvaneDll/disk/VHDStruct.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

namespace
{
// Cylinders, heads and sectors per track. The defaulted == lets EXPECT_EQ compare whole triples.
struct Chs
{
    uint16_t c;
    uint8_t h, s;
    bool operator==(const Chs&) const = default;
};

Chs Geometry(uint64_t sectors)
{
    Chs g{};
    GetVirtualDiskGeometry(sectors, &g.c, &g.h, &g.s);
    return g;
}

// The sector counts straddle the rule's thresholds. 65535 * 16 * 63 = 66059280, and from there 255
// sectors per track are used. One sector less gives floor(66059279 / 1008) = 65534 cylinders at
// 63. 1024 * 16 * 31 = 507904, below which 31 sectors per track give 507903 / 496 → 1023. At
// 507904 the count moves to 63, and 507904 / 1008 → 503. 2 TiB is capped at 65535/16/255.
TEST(VHDStruct, GeometryFollowsTheChsRule)
{
    struct Case
    {
        uint64_t sectors;
        Chs chs;
    } cases[] = {
        {260096, {1019, 15, 17}},          // 127 MiB
        {83886080, {20560, 16, 255}},      // 40 GiB
        {4294967296ull, {65535, 16, 255}},  // 2 TiB
        {66059280, {16191, 16, 255}},      // first size with 255 sectors per track
        {66059279, {65534, 16, 63}},
        {507903, {1023, 16, 31}},
        {507904, {503, 16, 63}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Geometry(c.sectors), c.chs) << c.sectors;
}

// qemu-img's dynamic image starts with a copy of the footer, so its first 512 bytes are read as a
// footer.
TEST(VHDStruct, GeometryEqualsQemuImgForItsOwnSizes)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    CTempImageDir dir;
    for (const char* size : {"1M", "127M", "1G", "40G", "300G"})
    {
        SCOPED_TRACE(size);
        std::string file = dir.File("g.vhd");
        PeerResult made = RunPeer("qemu-img create -q -f vpc -o subformat=dynamic " + Quote(file) + " " + size);
        ASSERT_EQ(made.status, 0) << made.output;
        std::string bytes = FileBytes(file);
        ASSERT_GE(bytes.size(), 512u);
        const auto* f = reinterpret_cast<const uint8_t*>(bytes.data());
        // The current size is stored in bytes. Dividing by 512 gives the sector count that the
        // geometry takes.
        uint64_t current = LoadBE64(f + vhd::footer::kCurrentSize);
        Chs theirs{LoadBE16(f + vhd::footer::kCylinders), f[vhd::footer::kHeads], f[vhd::footer::kSectors]};
        EXPECT_EQ(Geometry(current / 512), theirs);
        // Their checksum is the same one's complement of the byte sum.
        std::string zeroed = bytes.substr(0, 512);
        // The checksum field is zeroed before summing because the stored checksum is not part of
        // its own sum.
        zeroed.replace(vhd::footer::kChecksum, 4, 4, '\0');
        EXPECT_EQ(CalculateChecksum(zeroed.data(), 512), LoadBE32(f + vhd::footer::kChecksum));
    }
}

// 10 << 30 bytes is 0x280000000. Two footers made alike must still get different ids. The high
// nibble 4 of byte 6 and the top bits 10 of byte 8 mark a version-4 id.
TEST(VHDStruct, FooterCarriesSizeTypeChecksumAndAVersion4Id)
{
    VHD_DISK_FOOTER a, b;
    ASSERT_EQ(CreateVhdFooter(10ull << 30, 3, 512, &a), 1);
    ASSERT_EQ(CreateVhdFooter(10ull << 30, 3, 512, &b), 1);
    EXPECT_TRUE(a.HasCookie());
    EXPECT_EQ(LoadBE64(a.m_Bytes + vhd::footer::kOriginalSize), 0x280000000ull);
    EXPECT_EQ(a.CurrentSize(), 0x280000000ull);
    EXPECT_EQ(a.DiskType(), 3u);
    EXPECT_EQ(a.DataOffset(), 512u);
    // The byte sum with the checksum field zeroed, plus the checksum, is all ones.
    VHD_DISK_FOOTER zeroed = a;
    StoreBE32(zeroed.m_Bytes + vhd::footer::kChecksum, 0);
    // Complementing the checksum gives back the plain byte sum. The plain sum plus the stored
    // complement is then all ones.
    uint32_t sum = ~CalculateChecksum(zeroed.m_Bytes, 512);
    EXPECT_EQ(sum + a.Checksum(), 0xFFFFFFFFu);
    EXPECT_EQ(a.m_Bytes[vhd::footer::kUniqueId + 6] >> 4, 4);
    EXPECT_EQ(a.m_Bytes[vhd::footer::kUniqueId + 8] >> 6, 2);
    EXPECT_FALSE(a.UniqueId() == b.UniqueId());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.m_Bytes + 28), 4), std::string("vpc\0", 4));
    // An empty buffer sums to 0, whose complement is 0xFFFFFFFF.
    EXPECT_EQ(CalculateChecksum(nullptr, 0), 0xFFFFFFFFu);
}

// 10 GiB in 2 MiB blocks is 5120 table entries. One byte more needs a partial block and rounds up
// to 5121. A block size of 0 makes creation return 0.
TEST(VHDStruct, SparseHeaderCountsEntriesAndCompletesForAChild)
{
    VHD_SPARSE_HEADER h;
    ASSERT_EQ(CreateSparseHeader(1536, 10ull << 30, 2 << 20, &h), 1);
    EXPECT_EQ(h.MaxTableEntries(), 5120u);
    ASSERT_EQ(CreateSparseHeader(1536, (10ull << 30) + 1, 2 << 20, &h), 1);
    EXPECT_EQ(h.MaxTableEntries(), 5121u);
    EXPECT_EQ(LoadBE64(h.m_Bytes + vhd::header::kDataOffset), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(CreateSparseHeader(1536, 1 << 20, 0, &h), 0);

    _GUID parent{};
    parent.m_Bytes[0] = 0xAB;
    // Each locator is tagged with its index plus one, so a kept entry can be traced to its source.
    PARENT_DRIVE_LOCATOR loc[9]{};
    for (int i = 0; i < 9; ++i)
        loc[i].m_Bytes[0] = uint8_t(i + 1);
    ASSERT_TRUE(UpdateSparseHeaderForChild(2048, parent, 1234, "/data/folder/Base Disk.vhd", loc, 9, &h));
    EXPECT_EQ(h.TableOffset(), 2048u);
    EXPECT_EQ(h.ParentTimeStamp(), 1234u);
    EXPECT_EQ(h.m_Bytes[vhd::header::kParentId], 0xAB);
    EXPECT_EQ(h.Locator(7)[0], 8);  // eight entries kept, the ninth dropped
    VHD_SPARSE_HEADER zeroed = h;
    StoreBE32(zeroed.m_Bytes + vhd::header::kChecksum, 0);
    // The header's checksum covers all 1024 bytes, with its own field zeroed.
    EXPECT_EQ(CalculateChecksum(zeroed.m_Bytes, 1024), h.Checksum());
    // The header stores the name it is given; reading gives the file name only.
    EXPECT_EQ(GetParentVHDFilename(&h).string(), "Base Disk.vhd");
}

// The stored name keeps the first 256 UTF-16 units: "dir/" and 252 'x', so the last stored unit,
// index 255, is still 'x'. Reading keeps only what follows the last '/'.
TEST(VHDStruct, ParentNameIsCutTo256UnitsAndAnEmptyOneReadsEmpty)
{
    VHD_SPARSE_HEADER h;
    ASSERT_EQ(CreateSparseHeader(1536, 1 << 20, 2 << 20, &h), 1);
    EXPECT_TRUE(GetParentVHDFilename(&h).empty());
    std::string name = "dir/" + std::string(296, 'x') + "\xC3\xA9";  // 300 units with a non-ASCII one
    ASSERT_TRUE(UpdateSparseHeaderForChild(2048, _GUID{}, 0, name, nullptr, 0, &h));
    EXPECT_EQ(LoadBE16(h.m_Bytes + vhd::header::kParentName + 2 * 255), 'x');
    EXPECT_EQ(GetParentVHDFilename(&h).string(), std::string(252, 'x'));
    std::string accented = "\xC3\xA9t\xC3\xA9.vhd";
    ASSERT_TRUE(UpdateSparseHeaderForChild(2048, _GUID{}, 0, accented, nullptr, 0, &h));
    // The first stored unit, 0x00E9, is é as one UTF-16 unit. Reading turns it back into its two
    // UTF-8 bytes.
    EXPECT_EQ(LoadBE16(h.m_Bytes + vhd::header::kParentName), 0x00E9);
    EXPECT_EQ(GetParentVHDFilename(&h).string(), accented);
}
}  // namespace
