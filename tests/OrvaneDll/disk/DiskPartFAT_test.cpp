// FAT32 and FAT16 readers: the boot-sector check and geometry, used
// clusters against fsck.fat and chains against mshowfat on volumes made by
// mkfs.fat and mcopy, the directory search rules, and damaged chains.
#include "OrvaneDll/disk/DiskPartFAT.h"

#include <gtest/gtest.h>


#include "OrvaneDll/disk/DiskPartitionRaw.h"
#include "tests/OrvaneDll/disk/PartitionFixture.h"

namespace
{
TEST(FatBootSector, GeometryGivesTheDataStartAndTheClusterCount)
{
    struct Case
    {
        const char* what;
        FatBootFields fields;
        uint64_t dataStart;  // sectors
        uint32_t clusters;
    };
    // FAT16 data start: 4 reserved sectors, 400 sectors of FATs, then 32 root-directory sectors
    // (512 entries of 32 bytes) give 436. The clusters are what remains divided by
    // sectorsPerCluster: (60000 - 436) / 4 = 14891.
    FatBootFields fat16;
    fat16.fat16 = true;
    fat16.reservedSectors = 4;
    fat16.sectorsPerFat = 200;
    fat16.rootEntries = 512;
    fat16.sectorsPerCluster = 4;
    fat16.totalSectors = 60000;
    const Case cases[] = {
        {"FAT32", FatBootFields{}, 2032, (1000000 - 2032) / 8},
        {"FAT16 with 32 root-directory sectors", fat16, 436, (60000 - 436) / 4},
    };
    for (const Case& c : cases)
    {
        // The geometry comes from the boot sector alone: the disk holds nothing.
        CMemoryPartitions disk;
        const uint64_t length = uint64_t(c.fields.totalSectors) * 512;
        const auto boot = FatBootSector(c.fields);
        // The FAT16 reader converts to a CDiskPartFAT32 pointer, so both readers expose the base's
        // geometry members checked below.
        std::shared_ptr<CDiskPartFAT32> reader =
            c.fields.fat16 ? std::make_shared<CDiskPartFAT16>(disk, 0, length, boot.data())
                         : std::make_shared<CDiskPartFAT32>(disk, 0, length, boot.data());
        EXPECT_EQ(reader->GetDataStartSector(), c.dataStart) << c.what;
        EXPECT_EQ(reader->m_nClusterCount, c.clusters) << c.what;
        // A FAT entry is 2 bytes on FAT16 and 4 on FAT32.
        EXPECT_EQ(reader->GetSizeOfFatItem(), c.fields.fat16 ? 2u : 4u) << c.what;
    }
}

TEST(FatBootSector, EachBrokenFieldRefusesTheVolume)
{
    struct Case
    {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
    };
    // Each change hits one field at its standard boot-sector offset: 11 bytes per sector, 13
    // sectors per cluster, 14 reserved sectors, 16 FAT count, 21 media byte, 22 16-bit FAT size,
    // 32 32-bit sector count, 36 FAT32 FAT size, 511 signature, and 86 a byte of the FAT32 type
    // text. Neither 300 nor 3 is a power of two, and 1000001 is one sector more than the
    // partition.
    const Case cases[] = {
        {"jump byte", [](auto& b) { b[0] = 0x00; }},
        {"bytes per sector 300", [](auto& b) { StoreLE16(b.data() + 11, 300); }},
        {"sectors per cluster 3", [](auto& b) { b[13] = 3; }},
        {"no reserved sectors", [](auto& b) { StoreLE16(b.data() + 14, 0); }},
        {"no FAT", [](auto& b) { b[16] = 0; }},
        {"no sectors", [](auto& b) { StoreLE32(b.data() + 32, 0); }},
        {"more sectors than the partition", [](auto& b) { StoreLE32(b.data() + 32, 1000001); }},
        {"media 0x10", [](auto& b) { b[21] = 0x10; }},
        {"16-bit FAT size without root entries", [](auto& b) { StoreLE16(b.data() + 22, 9); }},
        {"no boot signature", [](auto& b) { b[511] = 0; }},
        {"FATs reaching past the volume", [](auto& b) { StoreLE32(b.data() + 36, 600000); }},
        {"type text", [](auto& b) { b[86] = '6'; }},
    };
    // The untouched sector is checked first and passes, so each rejection below is caused by its
    // one change.
    EXPECT_TRUE(CDiskPartFAT32::IsFatVolume(FatBootSector({}).data(), 512, 1000000));
    for (const Case& c : cases)
    {
        auto boot = FatBootSector({});
        c.change(boot);
        EXPECT_FALSE(CDiskPartFAT32::IsFatVolume(boot.data(), 512, 1000000)) << c.what;
    }
}

TEST(FatBootSector, TheTypeTextPicksTheReaderAndFat12GetsARawOne)
{
    FatBootFields fields;
    fields.fat16 = true;
    fields.rootEntries = 512;
    fields.sectorsPerFat = 200;
    fields.totalSectors = 60000;
    auto boot = FatBootSector(fields);
    // The FAT32 check refuses this FAT16 sector and the FAT16 check takes it, so the type decides
    // which reader applies.
    EXPECT_FALSE(CDiskPartFAT32::IsFatVolume(boot.data(), 512, 60000));
    EXPECT_TRUE(CDiskPartFAT16::IsFatVolume(boot.data(), 512, 60000));

    CMemoryPartitions disk(60000 * 512);
    std::memcpy(disk.At(0), boot.data(), 512);
    EXPECT_NE(dynamic_cast<CDiskPartFAT16*>(disk.MakePartition(0, disk.m_nDiskSize).get()), nullptr);
    // Offset 54 holds the FAT12/16 type text. Once it is rewritten to FAT12, MakePartition falls
    // back to a raw partition.
    std::memcpy(disk.At(54), "FAT12   ", 8);
    EXPECT_NE(dynamic_cast<CDiskPartitionRaw*>(disk.MakePartition(0, disk.m_nDiskSize).get()), nullptr);
}

// A FAT32 volume in memory: 512-byte clusters, FAT at sector 32, 400
// clusters, the root directory in cluster 2.
struct SmallFat32
{
    // The FAT follows 32 reserved sectors. Two FATs of 4 sectors put the data at sector 40, and
    // (440 - 40) / 1 gives the 400 clusters.
    static constexpr uint64_t kFat = 32 * 512;
    static constexpr uint64_t kData = 40 * 512;

    SmallFat32()
    {
        FatBootFields fields;
        fields.sectorsPerCluster = 1;
        fields.sectorsPerFat = 4;
        fields.totalSectors = 440;
        const auto boot = FatBootSector(fields);
        std::memcpy(disk.At(0), boot.data(), 512);
        // Entries 0 and 1 hold the reserved media and end values, and entry 2 ends the one-cluster
        // root directory.
        Fat(0, 0x0FFFFFF8);
        Fat(1, 0x0FFFFFFF);
        Fat(2, 0x0FFFFFFF);
    }

    void Fat(uint32_t cluster, uint32_t value) { StoreLE32(disk.At(kFat + 4 * cluster), value); }
    // Data clusters are numbered from 2, so cluster 2 starts at kData.
    uint8_t* Cluster(uint32_t cluster) { return disk.At(kData + uint64_t(cluster - 2) * 512); }
    // Links each cluster to the next and ends the last with 0x0FFFFFFF. Entries not named keep
    // their values, so a later Chain or Fat call can overwrite part of an earlier chain.
    void Chain(const std::vector<uint32_t>& clusters)
    {
        for (size_t i = 0; i < clusters.size(); ++i)
            Fat(clusters[i], i + 1 < clusters.size() ? clusters[i + 1] : 0x0FFFFFFF);
    }
    std::shared_ptr<CDiskPartFAT32> Reader()
    {
        return std::make_shared<CDiskPartFAT32>(disk, 0, disk.m_nDiskSize, disk.At(0));
    }
    // The page file's runs as GetFileCluster lists them into a big list.
    std::vector<std::pair<uint32_t, uint32_t>> PageFileRuns()
    {
        auto reader = Reader();
        std::vector<uint8_t> list(4096);
        uint32_t done = 0;
        // A failed search returns no runs, so tests read empty() as not found.
        if (!reader->GetFileCluster(L"pagefile.sys", list.data(), uint32_t(list.size()), done))
            return {};
        return ListRuns(list, done);
    }

    CMemoryPartitions disk{440 * 512};
};

TEST(SmallFat32, AChainBecomesRunsOfConsecutiveClustersAndTheirBitsAreCleared)
{
    SmallFat32 v;
    v.Chain({100, 101, 102, 200, 201});
    SetDirEntry(v.Cluster(2), "PAGEFILESYS", 0x20, 100, 5 * 512);
    auto reader = v.Reader();
    ASSERT_EQ(reader->m_nClusterCount, 400u);

    uint8_t small[12];
    uint32_t done = 0;
    // A 12-byte buffer is too small for the two runs. The call fails but still reports in done the
    // 20 bytes it needs.
    EXPECT_FALSE(reader->GetFileCluster(L"pagefile.sys", small, sizeof(small), done));
    EXPECT_EQ(done, 20u);
    std::vector<uint8_t> list(20);
    // The name matches regardless of case.
    ASSERT_TRUE(reader->GetFileCluster(L"PageFile.Sys", list.data(), 20, done));
    EXPECT_EQ(ListRuns(list, done), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 3}, {200, 2}}));

    ASSERT_TRUE(reader->ReadBitmap());
    EXPECT_EQ(reader->UsedClusters(), 6u);  // the root directory and the file
    ASSERT_TRUE(reader->ClearBitmap(list.data(), 20));
    EXPECT_EQ(reader->UsedClusters(), 1u);
    // Bitmap bits are numbered from cluster 2, so clusters 100 to 102 and 200 to 201 are bits 98
    // to 100 and 198 to 199. Bit 0, the root directory, stays set.
    for (uint32_t bit : {98u, 99u, 100u, 198u, 199u})
        EXPECT_FALSE(reader->m_UsedBitmap.test(bit)) << bit;
    EXPECT_TRUE(reader->m_UsedBitmap.test(0));
}

TEST(SmallFat32, OnlyTheClustersTheFileSizeCoversAreListed)
{
    // The chain runs on into clusters of another file (a cross-link).
    SmallFat32 v;
    v.Chain({100, 101, 102, 300, 301});
    // 2 * 512 + 1 bytes need 3 clusters, so the chain's clusters 300 and 301 are not listed.
    SetDirEntry(v.Cluster(2), "PAGEFILESYS", 0x20, 100, 2 * 512 + 1);
    EXPECT_EQ(v.PageFileRuns(), (std::vector<std::pair<uint32_t, uint32_t>>{{100, 3}}));
}

TEST(SmallFat32, TheSearchSkipsWhatIsNoLiveFileAndEndsAtTheEndMarker)
{
    struct Case
    {
        const char* what;
        uint8_t attributes;
        bool endFirst;
        bool found;
    };
    // Attribute 0x20 marks a plain file, 0x0F a long-name part, 0x10 a directory and 0x08 a volume
    // label; only the plain file is expected to be found.
    const Case cases[] = {
        {"a plain file", 0x20, false, true},
        {"a long-name part with those bytes", 0x0F, false, false},
        {"a directory of that name", 0x10, false, false},
        {"a volume label", 0x08, false, false},
        {"an entry behind the end marker", 0x20, true, false},
    };
    for (const Case& c : cases)
    {
        SmallFat32 v;
        v.Chain({100, 101});
        uint8_t* slot = v.Cluster(2);
        SetDirEntry(slot, "OTHER   BIN", 0x20, 50, 100);
        // The entry is written and then marked deleted, so the search must pass over it to reach
        // the next slot.
        slot[0] = 0xE5;  // a deleted entry before the one searched for
        slot += 32;
        if (c.endFirst)
            slot += 32;  // leaves a zero entry, the end marker, in between
        SetDirEntry(slot, "PAGEFILESYS", c.attributes, 100, 1024);
        EXPECT_EQ(!v.PageFileRuns().empty(), c.found) << c.what;
    }
}

TEST(SmallFat32, ALoopingChainFailsTheReaderInsteadOfHanging)
{
    struct Case
    {
        const char* what;
        std::function<void(SmallFat32&)> build;
    };
    const Case cases[] = {
        {"the page file's chain",
         [](SmallFat32& v) {
             v.Chain({100, 101, 102});
             // 102 points back at 100, and the 400-cluster size never stops the walk, so only loop
             // detection can end it.
             v.Fat(102, 100);
             SetDirEntry(v.Cluster(2), "PAGEFILESYS", 0x20, 100, 400 * 512);
         }},
        {"the root directory's chain, with no end marker in it",
         [](SmallFat32& v) {
             v.Chain({2, 3});
             v.Fat(3, 2);
             for (uint32_t c : {2u, 3u})
                 for (uint32_t i = 0; i < 16; ++i)
                     SetDirEntry(v.Cluster(c) + 32 * i, "FILE    BIN", 0x20, 0, 0);
         }},
    };
    for (const Case& c : cases)
    {
        SmallFat32 v;
        c.build(v);
        auto reader = v.Reader();
        EXPECT_FALSE(reader->InitBitmap()) << c.what;
        EXPECT_FALSE(reader->HasBitmaps()) << c.what;
        uint64_t next = 0;
        bool data = false;
        EXPECT_FALSE(reader->FindNextDataOffset(SmallFat32::kData, next, data)) << c.what;
        EXPECT_EQ(reader->GetValidDataSize(), 0u) << c.what;
    }
}

TEST(SmallFat32, AFatThatCannotBeReadLeavesNoBitmaps)
{
    SmallFat32 v;
    auto reader = v.Reader();
    // Any read that reaches past the first 1024 bytes of the first FAT and starts below the data
    // area fails. That covers the rest of FAT 0 and all of FAT 1, so neither copy can be read
    // whole.
    v.disk.m_FailRead = [](uint64_t offset, uint32_t length) {
        return offset < SmallFat32::kData && offset + length > SmallFat32::kFat + 1024;
    };
    EXPECT_FALSE(reader->ReadBitmap());
    EXPECT_FALSE(reader->HasBitmaps());
}

TEST(SmallFat32, MutatedBootSectorsFatsAndDirectoriesFailCleanly)
{
    SmallFat32 v;
    v.Chain({100, 101, 102, 200, 201});
    // The root directory gets a second cluster, so the mutated regions include a chained
    // directory.
    v.Chain({2, 3});
    SetDirEntry(v.Cluster(2), "PAGEFILESYS", 0x20, 100, 5 * 512);
    SetDirEntry(v.Cluster(2) + 32, "HIBERFILSYS", 0x20, 300, 512);
    v.Fat(300, 0x0FFFFFFF);
    // The regions cover the boot sector, the 4 sectors of the first FAT and root-directory
    // clusters 2 and 3.
    MutateAndRead(v.disk, {{0, 512}, {SmallFat32::kFat, 2048}, {SmallFat32::kData, 1024}}, 400, 11);
}

// Volumes made by mkfs.fat, one FAT16 and one FAT32, with a fragmented
// page file: a file copied in, another behind it, the first deleted, then
// the page file, which fills the hole and goes on behind the second.
struct RealFat
{
    // FAT width in bits, image size in MiB, and sectors per cluster.
    int bits;
    uint32_t sizeMiB;
    int sectorsPerCluster;
};

class FatVolumeTest : public ::testing::TestWithParam<RealFat>
{
};

TEST_P(FatVolumeTest, UsedClustersMatchFsckAndThePageFileCountsAsFree)
{
    ORVANE_REQUIRE_PEERS("mkfs.fat", "mcopy", "mdel", "mshowfat", "fsck.fat");
    const RealFat fat = GetParam();
    CTempImageDir dir("orvane-fat");
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(MakeFatVolume(dir, image, fat.sizeMiB, fat.bits, fat.sectorsPerCluster,
                              {{"HOLE.BIN", RandomBytes(40000, 1)},
                               {"KEEP.BIN", RandomBytes(30000, 2)},
                               {"SWAPFILE.SYS", RandomBytes(5000, 4)}}));
    ASSERT_TRUE(Tool("mdel -i " + Quote(image) + " ::HOLE.BIN"));
    if (fat.bits == 32)
    {
        // mtools allocates from the FSInfo hint on: unset it, so that the
        // search starts at the hole again.
        std::string bytes = FileBytes(image);
        // The FSInfo sector number sits at boot-sector offset 48. Its next-free hint is at byte
        // 492 inside that sector, and 0xFFFFFFFF there means unknown.
        const uint64_t info = LoadLE16(reinterpret_cast<const uint8_t*>(bytes.data()) + 48) * 512ull;
        StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + info + 492, 0xFFFFFFFF);
        WriteText(image, bytes);
    }
    ASSERT_TRUE(Tool("mcopy -i " + Quote(image) + " " + Quote(HostFile(dir, "p", RandomBytes(300000, 3))) +
                     " ::PAGEFILE.SYS"));
    const auto pageRuns = FatChainRuns(image, "PAGEFILE.SYS");
    const auto swapRuns = FatChainRuns(image, "SWAPFILE.SYS");
    ASSERT_EQ(pageRuns.size(), 2u) << "the page file should be fragmented";
    const int64_t fsckUsed = FsckUsedClusters(image);
    ASSERT_GT(fsckUsed, 0);

    CMemoryPartitions disk(FileBytes(image));
    auto reader = disk.MakePartition(0, disk.m_nDiskSize);
    // Both widths come back as a CDiskPartFAT32, FAT16 through the derived reader, and the entry
    // size tells them apart.
    auto* fatReader = dynamic_cast<CDiskPartFAT32*>(reader.get());
    ASSERT_NE(fatReader, nullptr);
    EXPECT_EQ(fatReader->GetSizeOfFatItem(), fat.bits == 16 ? 2u : 4u);
    // The reader is held to the used-cluster count fsck.fat reported and the chains mshowfat
    // listed for this image.
    ASSERT_NO_FATAL_FAILURE(ExpectPeerCounts(*reader, fsckUsed, pageRuns, {&pageRuns, &swapRuns}, 2));
}

TEST_P(FatVolumeTest, APageFileChainTurnedIntoALoopFailsTheReader)
{
    ORVANE_REQUIRE_PEERS("mkfs.fat", "mcopy", "mshowfat");
    const RealFat fat = GetParam();
    CTempImageDir dir("orvane-fat");
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(MakeFatVolume(dir, image, fat.sizeMiB, fat.bits, fat.sectorsPerCluster,
                              {{"PAGEFILE.SYS", RandomBytes(20000, 5)}}));
    const auto runs = FatChainRuns(image, "PAGEFILE.SYS");
    ASSERT_EQ(runs.size(), 1u);
    CMemoryPartitions disk(FileBytes(image));
    BIOS_PARAMETER_BLOCK_ bpb;
    CDiskPartition::UnpackBiosParameterBlock(disk.At(0), bpb);
    // The last cluster's entry in the first FAT points back at the first.
    const uint32_t last = runs[0].first + runs[0].second - 1;
    // The first FAT starts right after the reserved sectors.
    const uint64_t fat0 = uint64_t(bpb.ReservedSectors) * bpb.BytesPerSector;
    // The entry offset scales with the entry size: 2 bytes on FAT16, 4 on FAT32.
    if (fat.bits == 16)
        StoreLE16(disk.At(fat0 + 2 * last), uint16_t(runs[0].first));
    else
        StoreLE32(disk.At(fat0 + 4 * last), runs[0].first);

    auto reader = disk.MakePartition(0, disk.m_nDiskSize);
    ASSERT_NE(dynamic_cast<CDiskPartFAT32*>(reader.get()), nullptr);
    EXPECT_FALSE(reader->InitBitmap());
    uint64_t next = 0;
    bool data = false;
    // A lookup from the middle of the volume also fails once the chain loops.
    EXPECT_FALSE(reader->FindNextDataOffset(disk.m_nDiskSize / 2, next, data));
}

TEST(RealFat32, WithMirroringOffTheActiveFatIsReadAndOnePastTheCountFailsTheReader)
{
    ORVANE_REQUIRE_PEERS("mkfs.fat", "mcopy", "mshowfat");
    CTempImageDir dir("orvane-fat");
    const std::string image = dir.File("fat.img");
    ASSERT_TRUE(MakeFatVolume(dir, image, 40, 32, 1, {{"LIVE.BIN", RandomBytes(300000, 3)}}));
    const auto runs = FatChainRuns(image, "LIVE.BIN");
    ASSERT_FALSE(runs.empty());
    // FAT #0 goes stale (the file's chain zero there); FAT #1 stays current.
    CMemoryPartitions disk(FileBytes(image));
    BIOS_PARAMETER_BLOCK_ bpb;
    CDiskPartition::UnpackBiosParameterBlock(disk.At(0), bpb);
    ASSERT_EQ(bpb.Fats, 2);
    // Zeroes the file's entries in FAT 0 only, so the file looks free there.
    const uint64_t fat0 = uint64_t(bpb.ReservedSectors) * bpb.BytesPerSector;
    for (auto [first, count] : runs)
        for (uint32_t c = first; c < first + count; ++c)
            StoreLE32(disk.At(fat0 + 4 * c), 0);

    struct Case
    {
        // ExtFlags sits at boot-sector offset 40. Bit 7 turns mirroring off, and the low bits pick
        // the active FAT, counted from 0.
        uint16_t extFlags;
        bool reads;
    };
    // 0x81 selects FAT 1, the current copy. 0x82 selects FAT 2, one past the two FATs, and is
    // expected to fail the reader.
    for (const Case& c : {Case{0x0081, true}, Case{0x0082, false}})
    {
        StoreLE16(disk.At(40), c.extFlags);
        auto reader = disk.MakePartition(0, disk.m_nDiskSize);
        ASSERT_NE(dynamic_cast<CDiskPartFAT32*>(reader.get()), nullptr) << c.extFlags;
        ASSERT_EQ(reader->InitBitmap(), c.reads) << c.extFlags;
        if (!c.reads)
            continue;
        for (auto [first, count] : runs)
            for (uint32_t cl = first; cl < first + count; ++cl)
                EXPECT_TRUE(reader->m_UsedBitmap.test(cl - 2)) << "cluster " << cl << " of a live file";
    }
}

// Names the runs Fat16Spc4 and Fat32Spc1: a 16 MiB FAT16 volume with 4 sectors per cluster, and a
// 40 MiB FAT32 volume with 1.
INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeTest,
                         ::testing::Values(RealFat{16, 16, 4}, RealFat{32, 40, 1}),
                         [](const auto& info) {
                             return "Fat" + std::to_string(info.param.bits) + "Spc" +
                                    std::to_string(info.param.sectorsPerCluster);
                         });
}  // namespace
