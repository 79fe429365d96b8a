// The partition view: table classification, MBR and GPT item lists (tables
// built here and by sfdisk and sgdisk), extended partitions and gaps as
// data, the held first sector, and the view over a disk image file.
#include "OrvaneDll/disk/DiskPartitions.h"

#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDll/disk/DiskBasePartitions.h"
#include "OrvaneDll/disk/DiskPartFAT.h"
#include "OrvaneDll/disk/DiskPartNTFS.h"
#include "OrvaneDll/disk/DiskPartitionRaw.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDll/disk/PartitionFixture.h"

namespace
{
constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kBlock = 65536;

// One listed item of the view reduced to values, so a whole list can be compared in a single
// EXPECT_EQ.
struct Item
{
    uint64_t offset;
    uint64_t length;
    uint32_t kind;
    // True when the item has a reader attached.
    bool reader;
    bool operator==(const Item&) const = default;
};

std::vector<Item> Items(const CDiskPartitions& view)
{
    std::vector<Item> items;
    for (const auto& item : view.m_Partitions)
        items.push_back({item->offset, item->length, item->kind, item->reader != nullptr});
    return items;
}

std::ostream& operator<<(std::ostream& out, const Item& item)
{
    return out << "{" << item.offset << ", " << item.length << ", kind " << item.kind
               << (item.reader ? ", reader}" : "}");
}

// Every data run of the disk, and their total.
std::vector<std::pair<uint64_t, uint64_t>> DataRuns(CDiskPartitions& view, uint64_t* total = nullptr)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t sum = 0;
    for (uint64_t at = 0; at < view.m_nDiskSize;)
    {
        uint64_t next = 0;
        bool data = false;
        // A failed or stuck answer ends the walk instead of looping forever.
        if (!view.FindNextDataOffset(at, next, data) || next <= at)
        {
            ADD_FAILURE() << "no answer at " << at;
            break;
        }
        if (data)
        {
            // A data answer that starts where the last data run ended is merged into it. The
            // result lists the longest data stretches, however the view splits its answers.
            if (!runs.empty() && runs.back().first + runs.back().second == at)
                runs.back().second += next - at;
            else
                runs.emplace_back(at, next - at);
            sum += next - at;
        }
        at = next;
    }
    if (total)
        *total = sum;
    return runs;
}

// The 16 on-disk bytes of a GUID written as text.
std::vector<uint8_t> GuidBytes(const std::string& text)
{
    // Dropping the dashes leaves 32 hex digits, two per byte.
    std::string hex;
    for (char c : text)
        if (c != '-')
            hex += c;
    std::vector<uint8_t> b(16);
    for (size_t i = 0; i < 16; ++i)
        b[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    // GPT stores the first three GUID fields little-endian, so their bytes are reversed from text
    // order; the last eight stay as written.
    std::reverse(b.begin(), b.begin() + 4);
    std::reverse(b.begin() + 4, b.begin() + 6);
    std::reverse(b.begin() + 6, b.begin() + 8);
    return b;
}

// An 8 MiB disk: a partition at 1 MiB (1 MiB), an extended partition at
// 2 MiB (2 MiB), a type 0x17 partition at 4 MiB (512 KiB) and an entry
// that starts past the disk's end.
CMemoryPartitions& MbrDisk(CMemoryPartitions& disk, uint8_t firstBoot)
{
    // Entries count 512-byte sectors: 2048 sectors is 1 MiB, so partition 0 spans 1–2 MiB.
    disk.Resize(8 * kMiB);
    uint8_t* mbr = disk.At(0);
    // The disk signature at byte 440 becomes the view's disk id.
    StoreLE32(mbr + 440, 0x12345678);
    SetMbrEntry(mbr, 0, firstBoot, 0x07, 2048, 2048);
    SetMbrEntry(mbr, 1, 0x00, 0x05, 4096, 4096);
    SetMbrEntry(mbr, 2, 0x00, 0x17, 8192, 1024);
    // Sector 100000 is about 48.8 MiB, past the 8 MiB disk.
    SetMbrEntry(mbr, 3, 0x00, 0x83, 100000, 100);
    SetBootSignature(mbr);
    return disk;
}

TEST(MbrTable, PartitionsExtendedPartitionsAndTheFirstSectorAreListedInOrder)
{
    // Run with and without 0x80 on the first entry, which changes only that item's kind.
    for (uint8_t boot : {uint8_t(0x00), uint8_t(0x80)})
    {
        CMemoryPartitions disk;
        MbrDisk(disk, boot);
        ASSERT_TRUE(disk.GetDiskGeometryEx());
        EXPECT_EQ(disk.m_nTableType, CDiskPartitions::TABLE_MBR);
        EXPECT_EQ(LoadLE32(disk.m_DiskId), 0x12345678u);
        ASSERT_TRUE(disk.InitPartition(false));
        const uint32_t kind = boot == 0x80 ? CDiskPartitions::ITEM_BOOT_PARTITION : CDiskPartitions::ITEM_PARTITION;
        // Items come in disk order. The entry past the disk's end is left out, and the extended
        // partition is listed without a reader.
        EXPECT_EQ(Items(disk), (std::vector<Item>{{0, 512, CDiskPartitions::ITEM_FIRST_SECTOR, false},
                                                  {kMiB, kMiB, kind, true},
                                                  {2 * kMiB, 2 * kMiB, CDiskPartitions::ITEM_EXTENDED, false},
                                                  {4 * kMiB, kMiB / 2, CDiskPartitions::ITEM_PARTITION, true}}));
        // 2, the number of listed items that have a reader.
        EXPECT_EQ(disk.GetPartitionCount(), 2u);
        // The first-sector item carries the disk signature as its id.
        EXPECT_EQ(LoadLE32(disk.m_Partitions[0]->id), 0x12345678u);
        EXPECT_NE(dynamic_cast<CDiskPartitionRaw*>(disk.m_Partitions[3]->reader.get()), nullptr)
            << "type 0x17 is read as a partition";
    }
}

TEST(MbrTable, ModifyMbrClearsOnlyEntriesOfUnlistedPartitionsInTheHeldCopy)
{
    CMemoryPartitions disk;
    MbrDisk(disk, 0x80);
    ASSERT_TRUE(disk.GetDiskGeometryEx() && disk.InitPartition(true));
    const std::vector<uint8_t> onDisk(disk.At(0), disk.At(512));
    // Entry 3 starts at byte 446 + 48. Its partition was not listed, so only it is zeroed, in the
    // held copy of the first sector.
    ASSERT_TRUE(disk.ModifyMbr(1));
    const std::vector<uint8_t>& held = disk.m_Partitions[0]->data;
    EXPECT_EQ(0, std::memcmp(held.data(), onDisk.data(), 446 + 48)) << "entries 0 to 2 kept";
    EXPECT_EQ(std::vector<uint8_t>(held.begin() + 446 + 48, held.begin() + 510), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(std::vector<uint8_t>(disk.At(0), disk.At(512)), onDisk) << "the disk is not written";
    // ModifyMbr(1) leaves the item list as it was.
    EXPECT_EQ(disk.m_Partitions.size(), 4u);

    // keep 0 drops the partitions that have a reader but are no boot
    // partition; the extended partition has no reader and stays.
    ASSERT_TRUE(disk.ModifyMbr(0));
    EXPECT_EQ(Items(disk), (std::vector<Item>{{0, 512, CDiskPartitions::ITEM_FIRST_SECTOR, false},
                                              {kMiB, kMiB, CDiskPartitions::ITEM_BOOT_PARTITION, true},
                                              {2 * kMiB, 2 * kMiB, CDiskPartitions::ITEM_EXTENDED, false}}));
    // Entry 2, the 0x17 partition, is now zeroed too.
    EXPECT_EQ(std::vector<uint8_t>(held.begin() + 446 + 32, held.begin() + 446 + 48), std::vector<uint8_t>(16, 0));
}

TEST(MbrTable, ExtendedPartitionsAndNonZeroGapBlocksAreData)
{
    CMemoryPartitions disk;
    MbrDisk(disk, 0x00);
    *disk.At(kMiB + 70000) = 1;          // inside the first partition's second block
    *disk.At(6 * kMiB + 100) = 0xEB;     // behind the last partition
    *disk.At(kMiB - 3) = 0xAA;           // in the gap's last block before the first partition
    ASSERT_TRUE(disk.GetDiskGeometryEx() && disk.InitPartition(true));
    uint64_t next = 0;
    bool data = false;
    // Before InitBitmap nothing in a gap can be called free.
    ASSERT_TRUE(disk.FindNextDataOffset(6 * kMiB, next, data));
    EXPECT_TRUE(data);
    EXPECT_EQ(next, 8 * kMiB);

    // Once the bitmaps are read, a gap block counts as data only if some byte in it is non-zero.
    ASSERT_TRUE(disk.ModifyMbr(1) && disk.InitBitmap());
    ASSERT_TRUE(disk.FindNextDataOffset(0, next, data));
    // The first sector is answered on its own, up to byte 512.
    EXPECT_EQ(next, 512u);
    EXPECT_TRUE(data);
    uint64_t total = 0;
    EXPECT_EQ(DataRuns(disk, &total), (std::vector<std::pair<uint64_t, uint64_t>>{
                                          {0, kBlock},                       // first sector, rest of its block
                                          {kMiB - kBlock, kBlock},           // the gap block with a byte set
                                          {kMiB + kBlock, kBlock},           // the partition's used block
                                          {2 * kMiB, 2 * kMiB},              // the extended partition, whole
                                          {6 * kMiB, kBlock}}));             // the gap block behind the partitions
    // The valid data size equals the sum of the data runs walked.
    EXPECT_EQ(disk.GetValidDataSize(), total);
    EXPECT_FALSE(disk.FindNextDataOffset(8 * kMiB, next, data));
}

TEST(MbrTable, ClassificationOfTheFirstTwoSectors)
{
    struct Case
    {
        const char* what;
        uint32_t protectiveSectors;  // 0: no protective entry
        bool header;
        bool signature;
        uint64_t size;
        bool ok;
        uint32_t type;
    };
    const Case cases[] = {
        {"an MBR", 0, false, true, 8 * kMiB, true, CDiskPartitions::TABLE_MBR},
        {"a GPT", 0xFFFFFFFF, true, true, 8 * kMiB, true, CDiskPartitions::TABLE_GPT},
        {"a protective entry of a disk under 2 TiB", 0x00FFFFFF, true, true, 8 * kMiB, true,
         CDiskPartitions::TABLE_MBR},
        {"a protective entry without a header", 0xFFFFFFFF, false, true, 8 * kMiB, true, CDiskPartitions::TABLE_MBR},
        {"no signature", 0, false, false, 8 * kMiB, false, CDiskPartitions::TABLE_NONE},
        {"a disk of one sector", 0, false, true, 512, false, CDiskPartitions::TABLE_NONE},
    };
    for (const Case& c : cases)
    {
        CMemoryPartitions disk(c.size);
        if (c.signature)
            SetBootSignature(disk.At(0));
        if (c.protectiveSectors)
            SetMbrEntry(disk.At(0), 0, 0, 0xEE, 1, c.protectiveSectors);
        // The header gets its signature, a header size of 92, its own LBA of 1 and a disk GUID of
        // 0x42 bytes. A one-sector disk has no room for it.
        if (c.header && c.size >= 1024)
        {
            std::memcpy(disk.At(512), "EFI PART", 8);
            StoreLE32(disk.At(512 + 12), 92);
            StoreLE64(disk.At(512 + 24), 1);
            std::memset(disk.At(512 + 56), 0x42, 16);
        }
        EXPECT_EQ(disk.GetDiskGeometryEx(), c.ok) << c.what;
        // Only a 0xFFFFFFFF protective count together with a header gives GPT. A smaller count, or
        // no header, stays MBR. No boot signature, or a disk of one sector, gives no table and a
        // failed call.
        EXPECT_EQ(disk.m_nTableType, c.type) << c.what;
        if (c.type == CDiskPartitions::TABLE_GPT)
        {
            // The disk GUID is taken from header bytes 56 to 71.
            EXPECT_EQ(disk.m_DiskId[15], 0x42) << c.what;
        }
    }
}

// Disks made by sfdisk and sgdisk in files, read through the view over a
// flat image.
class TableFileTest : public ::testing::Test
{
protected:
    bool OpenImage(const std::string& path)
    {
        m_Image = std::shared_ptr<CIMGFile>(new CIMGFile(m_Server));
        // The view is opened only if the image file opened.
        return m_Image->Open(s2ws(path)) && m_View.Open(m_Image);
    }

    CTempImageDir m_Dir{"orvane-table"};
    CTempDir m_Settings{"orvane-table-core"};
    CiSCSIServer m_Server{m_Settings.path()};
    std::shared_ptr<CIMGFile> m_Image;
    // The view starts without a disk; Open attaches one.
    CDiskBasePartitions m_View{nullptr};
};

TEST_F(TableFileTest, AnSfdiskDiskKeepsItsLogicalPartitionsInsideTheExtendedOne)
{
    ORVANE_REQUIRE_PEERS("sfdisk", "mkfs.fat", "mkntfs", "fsck.fat");
    const std::string disk = m_Dir.File("mbr.img");
    ASSERT_TRUE(Tool("truncate -s 40M " + Quote(disk)));
    // FAT at sector 2048 (1 MiB, 4 MiB, bootable); extended at 16384 (8 MiB, 16 MiB) with logical
    // partitions at 18432 and 28672; NTFS at 49152 (24 MiB, 8 MiB).
    ASSERT_EQ(::Run("printf 'label: dos\\nstart=2048, size=8192, type=6, bootable\\nstart=16384, size=32768, "
                  "type=5\\nstart=49152, size=16384, type=7\\nstart=18432, size=8192, type=6\\nstart=28672, "
                  "size=16384, type=7\\n' | sfdisk -q " +
                  Quote(disk) + " >/dev/null 2>&1"),
              0);
    const std::string fat = m_Dir.File("fat.img");
    const std::string ntfs = m_Dir.File("ntfs.img");
    const std::string logical = m_Dir.File("logical.img");
    ASSERT_TRUE(MakeFatVolume(m_Dir, fat, 4, 16, 1, {{"PAGEFILE.SYS", RandomBytes(100000, 1)}}));
    ASSERT_TRUE(MakeNtfsVolume(m_Dir, ntfs, 8, 4096, {}));
    ASSERT_TRUE(MakeFatVolume(m_Dir, logical, 4, 16, 1, {{"DATA.BIN", RandomBytes(100000, 2)}}));
    // Byte offsets are the sector numbers times 512.
    ASSERT_TRUE(PlacePartition(disk, fat, 2048 * 512));
    ASSERT_TRUE(PlacePartition(disk, ntfs, 49152 * 512));
    ASSERT_TRUE(PlacePartition(disk, logical, 18432 * 512));

    ASSERT_TRUE(OpenImage(disk));
    EXPECT_EQ(m_View.m_nDiskSize, 40 * kMiB);
    // The logical partitions are not listed; they lie inside the extended item.
    ASSERT_EQ(Items(m_View), (std::vector<Item>{{0, 512, CDiskPartitions::ITEM_FIRST_SECTOR, false},
                                                {kMiB, 4 * kMiB, CDiskPartitions::ITEM_BOOT_PARTITION, true},
                                                {8 * kMiB, 16 * kMiB, CDiskPartitions::ITEM_EXTENDED, false},
                                                {24 * kMiB, 8 * kMiB, CDiskPartitions::ITEM_PARTITION, true}}));
    EXPECT_NE(dynamic_cast<CDiskPartFAT16*>(m_View.m_Partitions[1]->reader.get()), nullptr);
    EXPECT_NE(dynamic_cast<CDiskPartNTFS*>(m_View.m_Partitions[3]->reader.get()), nullptr);

    const std::vector<uint8_t> firstSector = m_View.m_Partitions[0]->data;
    ASSERT_TRUE(m_View.ModifyMbr(1));
    EXPECT_EQ(m_View.m_Partitions[0]->data, firstSector) << "every entry starts a listed item";
    ASSERT_TRUE(m_View.InitBitmap());
    auto& fatReader = *m_View.m_Partitions[1]->reader;
    std::vector<uint8_t> list(1024);
    uint32_t done = 0;
    // The page file's runs come back as a cluster list. The FAT reader's used count is fsck's
    // count minus those clusters.
    ASSERT_TRUE(fatReader.GetFileCluster(L"pagefile.sys", list.data(), uint32_t(list.size()), done));
    uint64_t pageClusters = 0;
    for (const auto& run : tag_ClusterList::Load(list.data(), done))
        pageClusters += run.count;
    EXPECT_EQ(int64_t(fatReader.UsedClusters()), FsckUsedClusters(fat) - int64_t(pageClusters));

    uint64_t total = 0;
    const auto runs = DataRuns(m_View, &total);
    EXPECT_EQ(m_View.GetValidDataSize(), total);
    // Some merged run must cover the whole extended partition, from 8 MiB to 24 MiB.
    const bool extendedWhole = std::any_of(runs.begin(), runs.end(), [](const auto& run) {
        return run.first <= 8 * kMiB && run.first + run.second >= 24 * kMiB;
    });
    EXPECT_TRUE(extendedWhole) << "the extended partition, logical partitions and all, is data";
}

TEST_F(TableFileTest, AnSgdiskDiskListsEveryPartitionOrOnlyTheEfiAndBasicDataOnes)
{
    ORVANE_REQUIRE_PEERS("sgdisk", "mkfs.fat", "mkntfs");
    const std::string disk = m_Dir.File("gpt.img");
    ASSERT_TRUE(Tool("truncate -s 20M " + Quote(disk)));
    // An EFI system partition (4 MiB at 1 MiB), a type 0c01 partition (1 MiB), a basic data
    // partition (8 MiB) and a Linux one (2 MiB).
    ASSERT_TRUE(Tool("sgdisk -n 1:2048:+4M -t 1:ef00 -n 2:0:+1M -t 2:0c01 -n 3:0:+8M -t 3:0700 -n 4:0:+2M -t 4:8300 " +
                     Quote(disk)));
    const std::string efi = m_Dir.File("efi.img");
    const std::string ntfs = m_Dir.File("ntfs.img");
    ASSERT_TRUE(MakeFatVolume(m_Dir, efi, 4, 16, 1, {}));
    ASSERT_TRUE(MakeNtfsVolume(m_Dir, ntfs, 8, 4096, {}));
    ASSERT_TRUE(PlacePartition(disk, efi, 2048 * 512));
    ASSERT_TRUE(PlacePartition(disk, ntfs, 12288 * 512));
    std::string sgdiskOut;
    // sgdisk prints the disk GUID and partition 3's unique GUID, which are compared below with the
    // ids the view reads.
    ASSERT_EQ(::Run("sgdisk -p -i 3 " + Quote(disk), &sgdiskOut), 0);

    // Under 2 TiB the protective entry counts the disk's sectors, not
    // 0xFFFFFFFF: such a disk stays an MBR disk whose one partition, the
    // whole GPT disk, is scanned raw.
    const uint64_t end = 20 * kMiB;
    ASSERT_TRUE(OpenImage(disk));
    EXPECT_EQ(m_View.m_nTableType, CDiskPartitions::TABLE_MBR);
    ASSERT_EQ(Items(m_View), (std::vector<Item>{{0, 512, CDiskPartitions::ITEM_FIRST_SECTOR, false},
                                                {512, end - 512, CDiskPartitions::ITEM_PARTITION, true}}));
    EXPECT_NE(dynamic_cast<CDiskPartitionRaw*>(m_View.m_Partitions[1]->reader.get()), nullptr);
    // Closing releases the file so its bytes can be rewritten.
    m_Image->Close(true, false, nullptr);

    // As a disk past 2 TiB marks it.
    std::string bytes = FileBytes(disk);
    // Byte 446 + 12 is the sector count of the first MBR entry.
    StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 446 + 12, 0xFFFFFFFF);
    WriteText(disk, bytes);
    ASSERT_TRUE(OpenImage(disk));
    EXPECT_EQ(m_View.m_nTableType, CDiskPartitions::TABLE_GPT);
    // Each entries array is 16384 bytes, 128 entries of 128 bytes. The primary array follows the
    // header at 1024; the backup array sits just before the backup header in the last sector.
    const std::vector<Item> all = {{0, 512, CDiskPartitions::ITEM_FIRST_SECTOR, false},
                                   {512, 512, CDiskPartitions::ITEM_GPT_HEADER, false},
                                   {1024, 16384, CDiskPartitions::ITEM_GPT_ENTRIES, false},
                                   {kMiB, 4 * kMiB, CDiskPartitions::ITEM_BOOT_PARTITION, true},
                                   {5 * kMiB, kMiB, CDiskPartitions::ITEM_PARTITION, true},
                                   {6 * kMiB, 8 * kMiB, CDiskPartitions::ITEM_PARTITION, true},
                                   {14 * kMiB, 2 * kMiB, CDiskPartitions::ITEM_PARTITION, true},
                                   {end - 512 - 16384, 16384, CDiskPartitions::ITEM_GPT_BACKUP_ENTRIES, false},
                                   {end - 512, 512, CDiskPartitions::ITEM_GPT_BACKUP_HEADER, false}};
    ASSERT_EQ(Items(m_View), all);
    // The EFI partition is read as FAT16, the basic data partition as NTFS and the Linux one raw.
    EXPECT_NE(dynamic_cast<CDiskPartFAT16*>(m_View.m_Partitions[3]->reader.get()), nullptr);
    EXPECT_NE(dynamic_cast<CDiskPartNTFS*>(m_View.m_Partitions[5]->reader.get()), nullptr);
    EXPECT_NE(dynamic_cast<CDiskPartitionRaw*>(m_View.m_Partitions[6]->reader.get()), nullptr);

    std::smatch m;
    ASSERT_TRUE(std::regex_search(sgdiskOut, m, std::regex(R"(Disk identifier \(GUID\): ([0-9A-F-]+))")));
    EXPECT_EQ(std::vector<uint8_t>(m_View.m_DiskId, m_View.m_DiskId + 16), GuidBytes(m[1]));
    // The GPT header item takes the disk GUID as its id; partition 3 is item 5.
    EXPECT_EQ(std::vector<uint8_t>(m_View.m_Partitions[1]->id, m_View.m_Partitions[1]->id + 16), GuidBytes(m[1]));
    ASSERT_TRUE(std::regex_search(sgdiskOut, m, std::regex(R"(Partition unique GUID: ([0-9A-F-]+))")));
    EXPECT_EQ(std::vector<uint8_t>(m_View.m_Partitions[5]->id, m_View.m_Partitions[5]->id + 16), GuidBytes(m[1]));

    // With false, only the EFI and basic data partitions stay listed; the 0c01 and Linux
    // partitions drop out.
    ASSERT_TRUE(m_View.InitPartitionGpt(false));
    EXPECT_EQ(Items(m_View), (std::vector<Item>{all[0], all[1], all[2], all[3], all[5], all[7], all[8]}));
    ASSERT_TRUE(m_View.ModifyMbr(1) && m_View.InitBitmap());
    uint64_t total = 0;
    DataRuns(m_View, &total);
    EXPECT_EQ(m_View.GetValidDataSize(), total);
}

TEST_F(TableFileTest, BrokenGptEntriesAndArraysAreRefusedOrEndTheList)
{
    ORVANE_REQUIRE_PEERS("sgdisk");
    const std::string sound = m_Dir.File("sound.img");
    ASSERT_TRUE(Tool("truncate -s 5M " + Quote(sound)));
    ASSERT_TRUE(Tool("sgdisk -n 1:2048:+1M -t 1:ef00 -n 2:0:+1M -t 2:0700 -n 3:0:+1M -t 3:0700 " + Quote(sound)));
    struct Case
    {
        const char* what;
        std::function<void(std::string&)> change;
        bool opens;
        size_t partitions;
    };
    // Gives a writable pointer into the image bytes at a file offset.
    auto at = [](std::string& bytes, size_t offset) { return reinterpret_cast<uint8_t*>(bytes.data()) + offset; };
    {
        // A disk past 2 TiB marks its protective entry so.
        std::string bytes = FileBytes(sound);
        StoreLE32(reinterpret_cast<uint8_t*>(bytes.data()) + 446 + 12, 0xFFFFFFFF);
        WriteText(sound, bytes);
    }
    // Header bytes 72, 80 and 84 hold the entry array LBA, the entry count and the entry size;
    // entries start at 1024, 128 bytes each. A bad header fails Open with no partitions. A zero
    // unique GUID ends the list, while an entry ending before its start is skipped, leaving 2.
    const Case cases[] = {
        {"a sound table", [](std::string&) {}, true, 3},
        {"a zero unique GUID in the second entry ends the list",
         [&](std::string& b) { std::memset(at(b, 1024 + 128 + 16), 0, 16); }, true, 1},
        {"entries of 129 bytes", [&](std::string& b) { StoreLE32(at(b, 512 + 84), 129); }, false, 0},
        {"4 G entries", [&](std::string& b) { StoreLE32(at(b, 512 + 80), 0xFFFFFFFF); }, false, 0},
        {"an entry array past the disk", [&](std::string& b) { StoreLE64(at(b, 512 + 72), 1ull << 60); }, false, 0},
        {"a backup header with other entries",
         [&](std::string& b) { StoreLE32(at(b, b.size() - 512 + 84), 256); }, false, 0},
        {"an entry that ends before it starts",
         [&](std::string& b) { StoreLE64(at(b, 1024 + 128 + 40), 100); }, true, 2},
    };
    for (const Case& c : cases)
    {
        std::string bytes = FileBytes(sound);
        c.change(bytes);
        // Each case writes its own copy to the same path and opens a fresh view of it.
        const std::string path = m_Dir.File("case.img");
        WriteText(path, bytes);
        CDiskBasePartitions view(nullptr);
        auto image = std::shared_ptr<CIMGFile>(new CIMGFile(m_Server));
        ASSERT_TRUE(image->Open(s2ws(path))) << c.what;
        EXPECT_EQ(view.Open(image), c.opens) << c.what;
        EXPECT_EQ(view.GetPartitionCount(), c.partitions) << c.what;
    }
}

TEST_F(TableFileTest, TheViewReadsThroughTheImageAndKeepsItsDiskWhenAnOpenFails)
{
    const std::string path = m_Dir.File("disk.img");
    CMemoryPartitions mbr;
    MbrDisk(mbr, 0x80);
    const std::string marker = RandomBytes(4096, 9);
    // The marker fills the disk's last 4 KiB, so the bytes of a short read at the end can be
    // checked.
    std::memcpy(mbr.At(mbr.m_nDiskSize - 4096), marker.data(), 4096);
    WriteText(path, std::string(mbr.m_Bytes.begin(), mbr.m_Bytes.end()));
    ASSERT_TRUE(OpenImage(path));
    ASSERT_EQ(m_View.m_Partitions.size(), 4u);

    std::string out(100, '\0');
    uint32_t done = 0;
    // Only 10 bytes remain before the end, so the read succeeds short with `done` at 10.
    ASSERT_TRUE(m_View.Read(m_View.m_nDiskSize - 10, out.data(), 100, done));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(out.substr(0, 10), marker.substr(4086));
    EXPECT_FALSE(m_View.Read(m_View.m_nDiskSize, out.data(), 1, done));

    const std::string sector = RandomBytes(512, 3);
    // Writes must cover whole sectors; an offset 100 bytes into a sector is refused.
    EXPECT_FALSE(m_View.Write(7 * kMiB + 100, sector.data(), 512, done)) << "a partial sector is refused";
    ASSERT_TRUE(m_View.Write(7 * kMiB, sector.data(), 512, done));
    EXPECT_EQ(done, 512u);
    ASSERT_TRUE(m_View.Read(7 * kMiB, out.data(), 100, done));
    // Reading back shows the write reached the image.
    EXPECT_EQ(out, sector.substr(0, 100));

    // A disk without a table: the open fails and the view keeps its disk.
    const std::string blank = m_Dir.File("blank.img");
    ASSERT_TRUE(Tool("truncate -s 1M " + Quote(blank)));
    auto other = std::shared_ptr<CIMGFile>(new CIMGFile(m_Server));
    ASSERT_TRUE(other->Open(s2ws(blank)));
    EXPECT_FALSE(m_View.Open(other));
    // After the failed open, the view still holds the earlier image with its size and four items.
    EXPECT_EQ(m_View.Disk(), m_Image);
    EXPECT_EQ(m_View.m_nDiskSize, 8 * kMiB);
    EXPECT_EQ(m_View.m_Partitions.size(), 4u);
    other->Close(true, false, nullptr);
    // A closed image cannot be opened into the view.
    EXPECT_FALSE(m_View.Open(other)) << "a closed disk";
}
}  // namespace
