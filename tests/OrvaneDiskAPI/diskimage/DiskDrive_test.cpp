// The drive: the view it picks at the 0xFFFFFFFF-sector limit, the meters,
// holders that share a served block, the volume lock of a mounted loop, and
// the closed state.
#include "OrvaneDiskAPI/diskimage/DiskDrive.h"

#include "OrvaneDiskAPI/diskimage/DiskVirtualGPT.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/OrvaneDiskAPI/diskimage/HostVolumeFixture.h"

namespace
{
// Empty subclass: TEST_F uses it as the suite name, and it inherits the fixture's server, pools,
// loop devices and byte helpers.
class DiskDrive : public HostVolumeFixture
{
};

// A volume exactly kMaxMBRVolume bytes long keeps the MBR view, with its own size as the capacity.
// One sector more switches to the GPT view, whose expected capacity is 0x20000 (two 64 KiB blocks)
// above 0x20000000000.
TEST_F(DiskDrive, MBRUpToFFFFFFFFSectorsAndGPTAbove)
{
    const struct
    {
        uint64_t size;
        bool gpt;
        uint64_t capacity;
    } cases[] = {
        {CDiskDrive::kMaxMBRVolume, false, CDiskDrive::kMaxMBRVolume},
        {CDiskDrive::kMaxMBRVolume + 512, true, 0x20000000000ull + 0x20000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.size);
        // Each loop device stays in m_Loops until the fixture ends, so the first case's device
        // outlives its iteration.
        REQUIRE_LOOP(loop, c.size);
        CDiskDrive drive(m_Server);
        ASSERT_TRUE(drive.Open(s2ws(loop.device())));
        EXPECT_EQ(dynamic_cast<CDiskVirtualGPT*>(drive.View().get()) != nullptr, c.gpt);
        EXPECT_EQ(drive.GetCapacity(), c.capacity);
        // 2 is also the code Get_DiskFile_Type gives a mounted volume in the file-type tests.
        EXPECT_EQ(drive.GetFormatType(), 2);
        EXPECT_EQ(ws2s(drive.GetDiskPath()), loop.device());
        const std::string first = Served(drive, m_Pool, 0, 512);
        // Offset 446 is the first partition entry of a classic MBR: status byte at +0, type at +4,
        // start LBA at +8 and sector count at +12.
        const uint8_t* entry = reinterpret_cast<const uint8_t*>(first.data()) + 446;
        EXPECT_EQ(LoadLE32(entry + 12), 0xFFFFFFFFu);
        // The unformatted loop has no file system the MBR view recognises, so its type is 0. The
        // GPT view serves the protective type 0xEE instead.
        EXPECT_EQ(entry[4], c.gpt ? 0xEE : 0x00);
        EXPECT_EQ(entry[0], c.gpt ? 0x00 : 0x80);
        // The MBR view's partition starts at LBA 0, the volume's own first sector, while the
        // protective entry starts at LBA 1.
        EXPECT_EQ(LoadLE32(entry + 8), c.gpt ? 1u : 0u);
    }
}

TEST_F(DiskDrive, ReadsCountOnTheMetersAndNeverFillASharedServedBlock)
{
    REQUIRE_LOOP(loop, 4 * kMiB);
    ASSERT_EQ(loop.Do("sh -c 'head -c 65536 /dev/zero | tr \"\\0\" \"z\" | dd of={} bs=64k seek=5'"), 0);
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.device())));
    std::shared_ptr<CSector4K> holder;
    ASSERT_TRUE(drive.Read(0, m_Pool, holder, 7, nullptr, nullptr));
    CSector4K* served = holder.get();
    const std::string mbr(reinterpret_cast<const char*>(served->GetDataPtrForRead()), 512);

    // The same holder for another block gets a block of its own.
    ASSERT_TRUE(drive.Read(5, m_Pool, holder, 128, nullptr, nullptr));
    EXPECT_NE(holder.get(), served);
    EXPECT_EQ(holder->m_BlockNum, 5u);
    EXPECT_TRUE(holder->IsMapFull());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(holder->GetDataPtrForRead()), kB), std::string(kB, 'z'));
    EXPECT_EQ(Served(drive, m_Pool, 0, 512), mbr);

    ASSERT_EQ(Served(drive, m_Pool, 1000, 4096).size(), 4096u);
    // The sum is 7 and 128 from the two Reads, 1 for the 512-byte list read and 8 for the
    // 4096-byte one, even though that range, starting at byte 1000, touches nine sectors.
    EXPECT_EQ(drive.m_ReadTick.GetCount(), 7 + 128 + 1 + 8);

    auto write = Block(9, {1, 2}, 1);
    ASSERT_TRUE(drive.Write(write, 2, nullptr, false));
    EXPECT_EQ(drive.m_WriteTick.GetCount(), 2);

    // Without a pool an empty holder cannot be filled.
    std::shared_ptr<CSectorConnectPool> none;
    std::shared_ptr<CSector4K> empty;
    EXPECT_FALSE(drive.Read(5, none, empty, 128, nullptr, nullptr));
}

TEST_F(DiskDrive, MountedLoopRefusesDirectWrite)
{
    REQUIRE_LOOP(loop, 32 * kMiB);
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F {}"), 0);
    if (loop.Mount(loop.device()) != 0)
        GTEST_SKIP() << "host volume test skipped: mount is not permitted here";
    CDiskDrive drive(m_Server);
    ASSERT_TRUE(drive.Open(s2ws(loop.MountPoint())));
    EXPECT_EQ(ws2s(drive.GetDiskPath()), loop.MountPoint());
    // The lock is refused while the file system is mounted, and the mountpoint check below shows
    // the refusal did not unmount it.
    EXPECT_FALSE(drive.LockVolume());
    EXPECT_EQ(::Run("mountpoint -q '" + loop.MountPoint() + "'"), 0);
    loop.Unmount();
    EXPECT_TRUE(drive.LockVolume());
    EXPECT_TRUE(drive.UnlockVolume());
    EXPECT_TRUE(drive.IsOpen());
}

TEST_F(DiskDrive, ClosedOrUnopenableDriveRefusesEverything)
{
    CDiskDrive drive(m_Server);
    EXPECT_FALSE(drive.Open(L"/dev/orvane-no-such-device"));
    EXPECT_FALSE(drive.IsOpen());
    std::shared_ptr<CSector4K> block;
    CSectorList list;
    EXPECT_FALSE(drive.Read(0, m_Pool, block, 1, nullptr, nullptr));
    EXPECT_FALSE(drive.ReadList(0, 512, m_Pool, list, nullptr, nullptr, 0));
    auto write = Block(0, {1}, 1);
    EXPECT_FALSE(drive.Write(write, 1, nullptr, false));
    EXPECT_FALSE(drive.SetDiskLetter(L'C'));
    // Refused calls leave both meters at zero.
    EXPECT_EQ(drive.m_ReadTick.GetCount() + drive.m_WriteTick.GetCount(), 0);

    // A regular file has no device size: the view cannot be set up.
    CTempDir dir("orvane-drive");
    WriteText(dir / "plain", std::string(kB, 'x'));
    EXPECT_FALSE(drive.Open(s2ws(dir.File("plain"))));
    EXPECT_FALSE(drive.IsOpen());
}
}  // namespace
