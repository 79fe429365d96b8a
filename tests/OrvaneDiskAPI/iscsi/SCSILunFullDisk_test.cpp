// A data disk written directly (DirectlyWrite) whose flat image is sparse
// and far larger than the file system under it: a read of the whole unit
// takes no room, writes go in until the file system is full, the write that
// finds no room is answered CHECK CONDITION with SPACE ALLOCATION FAILED,
// and the server keeps serving what was written. On a small ext4 of a loop
// device and on a small tmpfs.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include "tests/OrvaneDiskAPI/iscsi/SCSILunFixture.h"
#include "tests/support/LoopDevice.h"

using namespace lun_test;

namespace
{
constexpr uint8_t kGood = 0;
constexpr uint8_t kCheck = 2;
constexpr uint64_t kImage = 64ull << 20;
constexpr uint32_t kStep = 1024 * 1024;  // reads
constexpr uint32_t kWrite = 64 * 1024;  // writes, as immediate data

uint64_t UsedBytes(const std::string& folder)
{
    struct statvfs info{};
    if (::statvfs(folder.c_str(), &info) != 0)
        return 0;
    return uint64_t(info.f_blocks - info.f_bfree) * info.f_frsize;
}

class LunFullDisk : public LunFixture
{
protected:
    // Disk 3 a small system image beside the test; disk 11 the sparse data image in `folder`.
    void Run(const std::string& folder)
    {
        const std::string data = folder + "/data.img";
        const int fd = ::open(data.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t(kImage)), 0);
        ::close(fd);
        AddDisk(3, MakeImg("system.img", 8 * kMiB, 64 * 1024), true);
        AddDisk(11, data, false);
        lun_open_para_ direct = Para(L"3", L"11");
        direct.m_bSuperUser = 1;
        direct.m_bDirectlyWrite = 1;
        OpenUnits(direct);
        Connect();

        // Reading every never-written byte takes no room.
        const uint64_t before = UsedBytes(folder);
        const std::string zeros(kStep, '\0');
        for (uint64_t at = 0; at < kImage; at += kStep)
        {
            const Answer a = LunFixture::Run(Command(Cdb10(0x28, uint32_t(at / 512), kStep / 512), kStep, 1));
            ASSERT_EQ(a.status, kGood) << at;
            ASSERT_TRUE(a.data == zeros) << at;
        }
        EXPECT_LE(UsedBytes(folder), before + kMiB) << "a read of holes took room";

        // Writes until the file system is full; the one that finds no room says so.
        uint64_t written = 0;
        Answer refused;
        for (uint64_t at = 0; at < kImage; at += kWrite)
        {
            const std::string bytes(kWrite, char('A' + (at / kStep) % 26));
            const Answer a =
                LunFixture::Run(Command(Cdb10(0x2A, uint32_t(at / 512), kWrite / 512), kWrite, 1, true, bytes));
            ASSERT_TRUE(a.ended) << at;
            if (a.status != kGood)
            {
                refused = a;
                break;
            }
            written = at + kWrite;
        }
        ASSERT_EQ(refused.status, kCheck) << "the file system never filled";
        EXPECT_EQ(refused.Key(), 0x07);
        EXPECT_EQ(refused.Asc(), 0x27);
        EXPECT_EQ(refused.Ascq(), 0x07);
        ASSERT_GT(written, 0u);

        // Still serving: what was acknowledged reads back, and a hole still reads as zeros.
        for (uint64_t at = 0; at + kStep <= written; at += 4 * kStep)
        {
            const Answer a = LunFixture::Run(Command(Cdb10(0x28, uint32_t(at / 512), kStep / 512), kStep, 1));
            ASSERT_EQ(a.status, kGood) << at;
            EXPECT_TRUE(a.data == std::string(kStep, char('A' + (at / kStep) % 26))) << at;
        }
        const Answer tail = LunFixture::Run(Command(Cdb10(0x28, uint32_t((kImage - kStep) / 512), kStep / 512), kStep, 1));
        EXPECT_EQ(tail.status, kGood);
        EXPECT_TRUE(tail.data == zeros);
        CloseUnits(0);
    }
};

TEST_F(LunFullDisk, OnASmallExt4TheFullDiskIsAnsweredAndTheServerLives)
{
    if (const std::string why = CLoopDevice::Unavailable(); !why.empty())
        GTEST_SKIP() << why;
    CLoopDevice loop(24 * kMiB);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F {}"), 0);
    ASSERT_EQ(loop.Mount(loop.device()), 0);
    ASSERT_NO_FATAL_FAILURE(Run(loop.MountPoint()));
    loop.Unmount();
}

TEST_F(LunFullDisk, OnASmallTmpfsTheFullDiskIsAnsweredAndTheServerLives)
{
    CTempDir dir("orvane-lun-full");
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=24m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    Run(dir.path().string());
    ::umount2(dir.path().c_str(), MNT_DETACH);
}
}  // namespace
