// The MBR view of a host volume: CHS and file-system typing, and on loop
// devices formatted ext4, NTFS and FAT32 the whole served disk saved to a
// file and read by sfdisk; dropped sector-0 writes; the drive letter.
#include "OrvaneDiskAPI/diskimage/DiskVirtualMBR.h"

#include <fstream>

#include "OrvaneDll/foundation/Endian.h"
#include "tests/OrvaneDiskAPI/diskimage/HostVolumeFixture.h"

namespace
{
// The geometry is 255 heads and 63 sectors. LBA 63 starts head 1, and 16065 (255 × 63) starts
// cylinder 1. 16450559 (1023 × 16065 + 254 × 63 + 62) is the last address, and anything beyond it
// is held at 1023/254/63.
TEST(DiskVirtualMBRPure, LBA2CHSAndItsFieldBytes)
{
    const struct
    {
        uint64_t lba;
        uint32_t c, h, s;
        uint8_t bytes[3];
    } cases[] = {
        {0, 0, 0, 1, {0, 1, 0}},
        {62, 0, 0, 63, {0, 63, 0}},
        {63, 0, 1, 1, {1, 1, 0}},
        {16065, 1, 0, 1, {0, 1, 1}},
        {16450558, 1023, 254, 62, {254, 62 | 0xC0, 0xFF}},
        {16450559, 1023, 254, 63, {254, 0xFF, 0xFF}},
        {0xFFFFFFFFFull, 1023, 254, 63, {254, 0xFF, 0xFF}},
    };
    for (const auto& c : cases)
    {
        uint32_t cyl = 0, head = 0, sec = 0;
        CDiskVirtualMBR::LBA2CHS(c.lba, cyl, head, sec);
        EXPECT_EQ(cyl, c.c) << c.lba;
        EXPECT_EQ(head, c.h) << c.lba;
        EXPECT_EQ(sec, c.s) << c.lba;
        // StoreCHS writes the head, then the sector with cylinder bits 8 and 9 in its top two
        // bits, then the low cylinder byte. For cylinder 1023 that gives 62 | 0xC0 and 0xFF.
        uint8_t field[3] = {};
        CDiskVirtualMBR::StoreCHS(field, c.lba);
        EXPECT_EQ(0, std::memcmp(field, c.bytes, 3)) << c.lba;
    }
}

// NTFS is found by its name at offset 3, FAT32 by "FAT32   " at 82, and ext by its magic. "FAT31",
// FAT16 at 54 and all zeros give 0. So do buffers that are too short: ext needs more than 2047
// bytes and NTFS more than 511.
TEST(DiskVirtualMBRPure, FileSystemTypeFromTheFirstBytes)
{
    auto with = [](uint32_t at, const char* text) {
        std::string b(4096, '\0');
        std::memcpy(b.data() + at, text, std::strlen(text));
        return b;
    };
    std::string ext = std::string(4096, '\0');
    // The ext superblock starts at byte 1024 and holds the magic 0xEF53 at offset 56, stored
    // little-endian at bytes 1080 and 1081.
    ext[1080] = '\x53';
    ext[1081] = '\xEF';
    const struct
    {
        std::string bytes;
        uint32_t length;
        uint8_t type;
    } cases[] = {
        {with(3, "NTFS    "), 4096, 0x07}, {with(82, "FAT32   "), 4096, 0x0C}, {with(82, "FAT31"), 4096, 0},
        {with(54, "FAT16   "), 4096, 0},   {ext, 4096, 0x83},                  {ext, 2047, 0},
        {with(3, "NTFS"), 511, 0},         {std::string(4096, '\0'), 4096, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CDiskVirtualMBR::GetVolumeFileSystem(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.length),
                  c.type)
            << int(c.type) << " at length " << c.length;
}

class DiskVirtualMBR : public HostVolumeFixture
{
};

// 36 MiB and three sectors: the last block is partial.
constexpr uint64_t kVolume = 36ull * 1024 * 1024 + 3 * 512;

TEST_F(DiskVirtualMBR, SavedViewIsTheVolumeWithOneActivePartitionAtLBA0)
{
    const struct
    {
        const char* name;
        const char* mkfs;
        uint8_t type;
        const char* sfdiskType;
    } cases[] = {
        {"ext4", "mkfs.ext4 -q -F {}", 0x83, "type=83"},
        {"ntfs", "mkfs.ntfs -Q -F -q {}", 0x07, "type=7"},
        {"fat32", "mkfs.vfat -F 32 {}", 0x0C, "type=c"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        REQUIRE_LOOP(loop, kVolume);
        ASSERT_EQ(loop.Do(c.mkfs), 0) << c.mkfs;
        CDiskDrive drive(m_Server);
        ASSERT_TRUE(drive.Open(s2ws(loop.device())));
        // Unlike the GPT view, the MBR view's capacity is the volume size itself, with no rounding
        // up to a block.
        ASSERT_EQ(drive.GetCapacity(), kVolume);

        std::string view;
        view.reserve(kVolume);
        // Reads go 16 blocks (1 MiB) at a time. The last pass takes only what is left, here the
        // three trailing sectors.
        for (uint64_t at = 0; at < kVolume; at += 16 * kB)
        {
            bool ok = false;
            view += Served(drive, m_Pool, at, uint32_t(std::min<uint64_t>(16 * kB, kVolume - at)), &ok);
            ASSERT_TRUE(ok) << at;
        }
        ASSERT_EQ(view.size(), kVolume);
        const std::string volume = DeviceBytes(loop.device(), 0, uint32_t(kVolume));
        ASSERT_EQ(volume.size(), kVolume);
        // Byte for byte the volume, but for the table and the signature.
        EXPECT_EQ(0, std::memcmp(view.data(), volume.data(), 446));
        EXPECT_EQ(0, std::memcmp(view.data() + 512, volume.data() + 512, kVolume - 512));
        // Offset 450 is the type byte of the first entry (446 + 4).
        EXPECT_EQ(uint8_t(view[450]), c.type);

        const std::string file = loop.Path("view.img");
        std::ofstream(file, std::ios::binary) << view;
        std::string dump;
        ASSERT_EQ(::Run("sfdisk -d '" + file + "' 2>/dev/null", &dump), 0) << dump;
        // The size 73731 is kVolume / 512, that is 36 × 2048 + 3 sectors. The partition starts at
        // 0 because it is the whole served disk.
        const std::string line = file + "1 : start=           0, size=       73731, " + c.sfdiskType + ", bootable";
        EXPECT_NE(dump.find(line), std::string::npos) << dump;
        EXPECT_EQ(dump.find(file + "2"), std::string::npos) << dump;
        EXPECT_NE(dump.find("label: dos"), std::string::npos) << dump;
    }
}

TEST_F(DiskVirtualMBR, SectorZeroWritesNeverReachTheVolume)
{
    REQUIRE_LOOP(loop, kVolume);
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F {}"), 0);
    const std::string before = DeviceBytes(loop.device(), 0, kB);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    const std::string served = Served(drive, m_Pool, 0, kB);

    // Sectors 0, 1 and 100 are marked; only 1 and 100 may reach the device.
    auto block = Block(0, {0, 1, 100}, 0xAB);
    ASSERT_TRUE(drive.Write(block, 3, nullptr, false));
    const std::string after = DeviceBytes(loop.device(), 0, kB);
    const std::string ab(512, '\xAB');
    EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));
    EXPECT_EQ(after.substr(512, 512), ab);
    EXPECT_EQ(after.substr(100 * 512, 512), ab);
    // Sectors 2 through 99 lie between the written ones and must stay untouched.
    EXPECT_EQ(after.substr(1024, 99 * 512 - 512), before.substr(1024, 99 * 512 - 512));

    std::shared_ptr<CSector4K> read;
    ASSERT_TRUE(drive.Read(0, m_Pool, read, 128, nullptr, nullptr));
    const std::string now(reinterpret_cast<const char*>(read->GetDataPtrForRead()), kB);
    // The read-back block carries the served sector 0 together with the device's new sectors 1 and
    // 100.
    EXPECT_EQ(now.substr(0, 512), served.substr(0, 512)) << "the served MBR changed";
    EXPECT_EQ(now.substr(512, 512), ab);
    EXPECT_EQ(now.substr(100 * 512, 512), ab);

    // Only sector 0: accepted and dropped.
    auto only = Block(0, {0}, 0xCD);
    EXPECT_TRUE(drive.Write(only, 1, nullptr, false));
    EXPECT_EQ(DeviceBytes(loop.device(), 0, 512), before.substr(0, 512));
    EXPECT_EQ(Served(drive, m_Pool, 0, 512), served.substr(0, 512));
}

TEST_F(DiskVirtualMBR, DriveLetterChangesOnlyTheServedBootSector)
{
    REQUIRE_LOOP(loop, kVolume);
    ASSERT_EQ(loop.Do("mkfs.ntfs -Q -F -q {}"), 0);
    const std::string before = DeviceBytes(loop.device(), 0, 512);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    ASSERT_TRUE(drive.SetDiskLetter(L'D'));
    const std::string served = Served(drive, m_Pool, 0, 512);
    // 0x44 is 'D' in ASCII, stored at byte 509, just before the 0x55 0xAA signature that starts at
    // 510.
    EXPECT_EQ(uint8_t(served[509]), 0x44);
    EXPECT_EQ(uint8_t(served[510]), 0x55);
    // The letter exists only in the served copy.
    EXPECT_EQ(DeviceBytes(loop.device(), 0, 512), before);
}

TEST_F(DiskVirtualMBR, ListReadsRefuseMoreThan255BlocksAndRangesPastTheEnd)
{
    REQUIRE_LOOP(loop, 32 * kMiB);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    bool ok = true;
    // Starting at block 1, 255 blocks end exactly on a block border. One more sector spills into a
    // 256th block and is refused.
    Served(drive, m_Pool, kB, 255 * kB, &ok);
    EXPECT_TRUE(ok);
    Served(drive, m_Pool, kB, 255 * kB + 512, &ok);
    EXPECT_FALSE(ok);
    // Offset 32 MiB is the first byte past the device.
    Served(drive, m_Pool, 32 * kMiB, 512, &ok);
    EXPECT_FALSE(ok);
    std::shared_ptr<CSector4K> block;
    // Block 512 (32 MiB / 64 KiB) is the first block past the end.
    EXPECT_FALSE(drive.Read(uint32_t(32 * kMiB / kB), m_Pool, block, 128, nullptr, nullptr));
}
}  // namespace
