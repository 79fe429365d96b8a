// The GPT view of a 3 TiB sparse loop device formatted ext4: the served
// head, start of the partition and tail saved into a sparse file pass
// sgdisk's verification and blkid finds the file system at the partition;
// the synthesised blocks take writes until the drive is closed; bytes past
// the volume's end are zero.
#include "OrvaneDiskAPI/diskimage/DiskVirtualGPT.h"

#include <fcntl.h>

#include "OrvaneDll/foundation/Endian.h"
#include "tests/OrvaneDiskAPI/diskimage/HostVolumeFixture.h"

namespace
{
TEST(DiskVirtualGPTPure, Crc32IsTheGptOne)
{
    // The published check value of this CRC over "123456789".
    EXPECT_EQ(CDiskVirtualGPT::Crc32(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xCBF43926u);
}

class DiskVirtualGPT : public HostVolumeFixture
{
protected:
    // 3 TiB and 32 KiB: the last volume block is half outside the volume.
    static constexpr uint64_t kVolume = 3ull * 1024 * 1024 * kMiB + 32 * 1024;
    static constexpr uint64_t kCapacity = 3ull * 1024 * 1024 * kMiB + 3 * 65536;
    static constexpr uint32_t kTail = uint32_t(kCapacity / 65536 - 1);

    // The served blocks 0 .. count - 1 and the tail, at their places in a sparse file.
    std::string SaveView(CDiskDrive& drive, CLoopDevice& loop, uint32_t count)
    {
        const std::string file = loop.Path("view.img");
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_NE(fd, -1);
        EXPECT_EQ(::ftruncate(fd, off_t(drive.GetCapacity())), 0);
        auto put = [&](uint64_t offset, uint32_t length) {
            const std::string bytes = Served(drive, m_Pool, offset, length);
            EXPECT_EQ(bytes.size(), length);
            EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)), ssize_t(bytes.size()));
        };
        put(0, count * kB);
        put(uint64_t(kTail) * kB, kB);
        ::close(fd);
        return file;
    }
};

TEST_F(DiskVirtualGPT, ThreeTiBViewPassesSgdiskAndBlkid)
{
    REQUIRE_LOOP(loop, kVolume);
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F -E lazy_itable_init=1,lazy_journal_init=1 {}"), 0);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    ASSERT_NE(dynamic_cast<CDiskVirtualGPT*>(drive.View().get()), nullptr);
    ASSERT_EQ(drive.GetCapacity(), kCapacity);

    const std::string file = SaveView(drive, loop, 64);
    std::string out;
    EXPECT_EQ(::Run("sgdisk -v '" + file + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    EXPECT_EQ(::Run("sgdisk -i 1 '" + file + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Partition GUID code: EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"), std::string::npos) << out;
    EXPECT_NE(out.find("First sector: 128 "), std::string::npos) << out;
    EXPECT_NE(out.find("Last sector: " + std::to_string((kVolume + 65536) / 512 - 1) + " "), std::string::npos)
        << out;
    EXPECT_NE(out.find("Partition name: 'Basic data partition'"), std::string::npos) << out;
    const size_t unique = out.find("Partition unique GUID: ");
    ASSERT_NE(unique, std::string::npos) << out;
    const std::string guid = out.substr(unique + 23, 36);
    EXPECT_EQ(guid[14], '4') << guid;
    EXPECT_NE(std::string("89AB").find(guid[19]), std::string::npos) << guid;

    EXPECT_EQ(::Run("blkid -p -O 65536 -s TYPE -o value '" + file + "'", &out), 0);
    EXPECT_EQ(Trim(out), "ext4");

    // Disk block 2 is volume block 1.
    EXPECT_EQ(Served(drive, m_Pool, 2 * kB, kB), DeviceBytes(loop.device(), kB, kB));
}

TEST_F(DiskVirtualGPT, SynthesisedBlocksKeepWritesUntilClosed)
{
    REQUIRE_LOOP(loop, kVolume);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    const std::string head = Served(drive, m_Pool, 0, kB);
    ASSERT_EQ(head.substr(512, 8), "EFI PART");
    const std::string tail = Served(drive, m_Pool, uint64_t(kTail) * kB, kB);
    // The backup header names itself and the primary.
    EXPECT_EQ(LoadLE64(reinterpret_cast<const uint8_t*>(tail.data()) + 0xFE00 + 24), kCapacity / 512 - 1);
    EXPECT_EQ(LoadLE64(reinterpret_cast<const uint8_t*>(tail.data()) + 0xFE00 + 32), 1u);

    auto write = Block(0, {40}, 0x5A);
    ASSERT_TRUE(drive.Write(write, 1, nullptr, false));
    auto tailWrite = Block(kTail, {3}, 0x6B);
    ASSERT_TRUE(drive.Write(tailWrite, 1, nullptr, false));
    EXPECT_EQ(Served(drive, m_Pool, 40 * 512, 512), std::string(512, '\x5A'));
    EXPECT_EQ(Served(drive, m_Pool, uint64_t(kTail) * kB + 3 * 512, 512), std::string(512, '\x6B'));
    EXPECT_EQ(DeviceBytes(loop.device(), 0, kB), std::string(kB, '\0')) << "a head write reached the volume";
    EXPECT_EQ(DeviceBytes(loop.device(), kVolume - 32768, 32768), std::string(32768, '\0'));

    drive.Close(false, false, nullptr);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    const std::string again = Served(drive, m_Pool, 0, kB);
    EXPECT_EQ(again.substr(40 * 512, 512), std::string(512, '\0'));
    // New set-up, new disk GUID.
    EXPECT_NE(again.substr(512 + 56, 16), head.substr(512 + 56, 16));
}

TEST_F(DiskVirtualGPT, BootSectorWritesAreDroppedAndOtherBlocksReachTheVolume)
{
    REQUIRE_LOOP(loop, kVolume);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    auto boot = Block(1, {0, 2}, 0x11);
    ASSERT_TRUE(drive.Write(boot, 2, nullptr, false));
    EXPECT_EQ(DeviceBytes(loop.device(), 0, 512), std::string(512, '\0'));
    EXPECT_EQ(DeviceBytes(loop.device(), 1024, 512), std::string(512, '\x11'));
    EXPECT_EQ(Served(drive, m_Pool, kB, 512), std::string(512, '\0'));
    EXPECT_EQ(Served(drive, m_Pool, kB + 1024, 512), std::string(512, '\x11'));

    auto far = Block(1000, {127}, 0x22);
    ASSERT_TRUE(drive.Write(far, 1, nullptr, false));
    EXPECT_EQ(DeviceBytes(loop.device(), 999 * kB + 127 * 512, 512), std::string(512, '\x22'));
}

TEST_F(DiskVirtualGPT, BytesPastTheVolumeEndAreZeroEvenInReusedBuffers)
{
    REQUIRE_LOOP(loop, kVolume);
    ASSERT_EQ(loop.Do("sh -c 'head -c 32768 /dev/zero | tr \"\\0\" \"v\" | dd of={} bs=32k seek=" +
                      std::to_string(kVolume / 32768 - 1) + " conv=notrunc'"),
              0);
    ASSERT_EQ(loop.Do("sh -c 'head -c 65536 /dev/zero | tr \"\\0\" \"q\" | dd of={} bs=64k seek=16'"), 0);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    // Fill pool buffers with 'q', then read the partial last block and the
    // tail with arrays of the same length.
    const uint32_t lastVolumeBlock = kTail - 1;
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(Served(drive, m_Pool, 17 * kB, 2 * kB), std::string(kB, 'q') + std::string(kB, '\0'));
        const std::string end = Served(drive, m_Pool, uint64_t(lastVolumeBlock) * kB, 2 * kB);
        ASSERT_EQ(end.size(), 2 * kB);
        EXPECT_EQ(end.substr(0, 32768), std::string(32768, 'v'));
        EXPECT_EQ(end.substr(32768, 32768), std::string(32768, '\0'));
        EXPECT_EQ(end.substr(kB + 0xFE00, 8), "EFI PART");
        // A range that starts past the partition's end: logged, zeros.
        bool ok = false;
        EXPECT_EQ(Served(drive, m_Pool, uint64_t(lastVolumeBlock) * kB + 40000, 1024, &ok), std::string(1024, '\0'));
        EXPECT_TRUE(ok);
    }
}
}  // namespace
