// Raw volume access on loop devices: transfers cut at the device's end with
// zeros past it, sector-run writes, and the direct-write lock, which a
// mounted device (or a mounted partition of it) refuses without anything
// being unmounted.
#include "OrvaneDiskAPI/diskimage/DiskVolume.h"

#include "tests/OrvaneDiskAPI/diskimage/HostVolumeFixture.h"

namespace
{
class DiskVolume : public HostVolumeFixture
{
};

// The device is 2 MiB and three sectors, so block 32 (2 MiB / 64 KiB) holds only 1536 bytes.
TEST_F(DiskVolume, TransfersStopAtTheEndAndReadZerosPastIt)
{
    const uint64_t size = 2 * kMiB + 3 * 512;
    REQUIRE_LOOP(loop, size);
    CDiskVolume volume;
    ASSERT_TRUE(volume.Open(s2ws(loop.device())));
    EXPECT_EQ(volume.GetSize(), size);

    std::string tail(4096, 'T');
    // Starts inside, ends past the end: only the part inside is written.
    ASSERT_TRUE(volume.Write(size - 1024, tail.data(), uint32_t(tail.size())));
    // DeviceBytes asks for 4096 bytes, but pread stops at the device's end, so only the 1024 bytes
    // inside come back.
    EXPECT_EQ(DeviceBytes(loop.device(), size - 1024, 4096), std::string(1024, 'T'));

    std::string buffer(4096, '\xEE');
    ASSERT_TRUE(volume.Read(size - 1024, buffer.data(), uint32_t(buffer.size())));
    // This read also starts inside the device. The 3072 bytes past the end come back as zeros,
    // replacing the 0xEE marker.
    EXPECT_EQ(buffer, std::string(1024, 'T') + std::string(3072, '\0'));

    // A transfer that begins exactly at the end has nothing inside the device and fails.
    EXPECT_FALSE(volume.Read(size, buffer.data(), 512));
    EXPECT_FALSE(volume.Write(size, tail.data(), 512));

    // The last, partial block comes back whole, its missing part zero.
    CSector4K block;
    std::memset(block.GetDataPtrForWrite(), 0xEE, kB);
    ASSERT_TRUE(volume.Read(uint32_t(size / kB), block));
    const std::string data(reinterpret_cast<const char*>(block.GetDataPtrForRead()), kB);
    // The 'T' bytes start 1024 bytes before the end, which is byte 512 of this block.
    EXPECT_EQ(data.substr(3 * 512 - 1024, 1024), std::string(1024, 'T'));
    EXPECT_EQ(data.substr(3 * 512), std::string(kB - 3 * 512, '\0'));
    // Block 33 lies wholly past the device.
    EXPECT_FALSE(volume.Read(uint32_t(size / kB) + 1, block));
}

TEST_F(DiskVolume, BlockWritesTouchOnlyMarkedSectorRuns)
{
    REQUIRE_LOOP(loop, 1 * kMiB);
    // The first 1 MiB (16 blocks) is set to 'o' so that untouched sectors can be told apart.
    ASSERT_EQ(loop.Do("dd if=/dev/zero bs=64k count=16 2>/dev/null | tr '\\0' 'o' | dd of={} bs=64k conv=notrunc"), 0);
    CDiskVolume volume;
    ASSERT_TRUE(volume.Open(s2ws(loop.device())));

    // The marks form three runs: sector 0, sectors 5 to 7, and sector 127.
    auto block = Block(3, {0, 5, 6, 7, 127}, 'W');
    ASSERT_TRUE(volume.Write(3, *block));
    const std::string bytes = DeviceBytes(loop.device(), 3 * kB, kB);
    for (uint32_t s = 0; s < 128; ++s)
    {
        const bool marked = s == 0 || (s >= 5 && s <= 7) || s == 127;
        EXPECT_EQ(bytes.substr(s * 512, 512), std::string(512, marked ? 'W' : 'o')) << "sector " << s;
    }
    // Nothing marked: nothing written, and said so.
    auto empty = Block(4, {}, 'X');
    EXPECT_FALSE(volume.Write(4, *empty));
    EXPECT_EQ(DeviceBytes(loop.device(), 4 * kB, kB), std::string(kB, 'o'));
}

TEST_F(DiskVolume, LockIsRefusedWhileMountedAndNothingIsUnmounted)
{
    REQUIRE_LOOP(loop, 32 * kMiB);
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F {}"), 0);
    if (loop.Mount(loop.device()) != 0)
        GTEST_SKIP() << "host volume test skipped: mount is not permitted here";

    // By device path and by mount point alike.
    for (const std::string& name : {loop.device(), loop.MountPoint()})
    {
        CDiskVolume volume;
        ASSERT_TRUE(volume.Open(s2ws(name))) << name;
        // Opening by mount point resolves to the same device path.
        EXPECT_EQ(ws2s(volume.m_sDevicePath), loop.device());
        EXPECT_FALSE(volume.LockVolume()) << name;
        // A refused lock leaves the lock count at zero.
        EXPECT_EQ(volume.m_nLockCount, 0);
    }
    EXPECT_EQ(::Run("mountpoint -q '" + loop.MountPoint() + "'"), 0) << "the lock unmounted the volume";

    loop.Unmount();
    CDiskVolume volume;
    ASSERT_TRUE(volume.Open(s2ws(loop.device())));
    EXPECT_TRUE(volume.LockVolume());
    EXPECT_TRUE(volume.UnlockVolume());
}

TEST_F(DiskVolume, LockIsRefusedWhileAPartitionOfTheDeviceIsMounted)
{
    REQUIRE_LOOP(loop, 48 * kMiB, true);
    // This creates one partition from sector 2048 to the end, with type 83.
    ASSERT_EQ(loop.Do("sh -c 'echo \"2048,,83\" | sfdisk -q {}'"), 0);
    // partx asks the kernel to add the new partition device. Its result is not checked, but the
    // test below stops if the device did not appear.
    loop.Do("partx -u {}");
    const std::string partition = loop.device() + "p1";
    ASSERT_EQ(::Run("test -b '" + partition + "'"), 0) << "no partition device appeared";
    ASSERT_EQ(::Run("mkfs.ext4 -q -F '" + partition + "' >/dev/null 2>&1"), 0);
    if (loop.Mount(partition) != 0)
        GTEST_SKIP() << "host volume test skipped: mount is not permitted here";

    CDiskVolume whole;
    ASSERT_TRUE(whole.Open(s2ws(loop.device())));
    EXPECT_FALSE(whole.LockVolume());
    loop.Unmount();
    // Once unmounted, the same open volume can be locked.
    EXPECT_TRUE(whole.LockVolume());
    EXPECT_TRUE(whole.UnlockVolume());
}

// Locks nest by count. Only the unlock that brings the count to zero reopens the handle, and only
// then is a size change picked up.
TEST_F(DiskVolume, LastUnlockReopensTheDevice)
{
    REQUIRE_LOOP(loop, 1 * kMiB);
    CDiskVolume volume;
    ASSERT_TRUE(volume.Open(s2ws(loop.device())));
    ASSERT_TRUE(volume.LockVolume());
    ASSERT_TRUE(volume.LockVolume());
    EXPECT_EQ(volume.m_nLockCount, 2);

    // A grown device shows its new size only once the handle is reopened.
    ASSERT_EQ(::Run("truncate -s 2M '" + loop.file() + "'"), 0);
    ASSERT_EQ(loop.Do("losetup -c {}"), 0);
    ASSERT_TRUE(volume.UnlockVolume());
    // The count is still 1 after this unlock, so the handle is not reopened and the old size
    // stays.
    EXPECT_EQ(volume.GetSize(), 1 * kMiB);
    ASSERT_TRUE(volume.UnlockVolume());
    EXPECT_EQ(volume.m_nLockCount, 0);
    EXPECT_TRUE(volume.IsOpen());
    EXPECT_EQ(volume.GetSize(), 2 * kMiB);
    // Unbalanced unlocks stay at 0.
    EXPECT_TRUE(volume.UnlockVolume());
    EXPECT_EQ(volume.m_nLockCount, 0);
}

TEST_F(DiskVolume, OpenFailsForAMissingDevice)
{
    CDiskVolume volume;
    EXPECT_FALSE(volume.Open(L"/dev/orvane-no-such-device"));
    EXPECT_FALSE(volume.IsOpen());
    // With no device ever opened, there is nothing to reopen.
    EXPECT_FALSE(volume.ReOpenVolume());
}
}  // namespace
