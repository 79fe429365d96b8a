// A full file system under every disk that grows its file: the image
// formats that write through a file mapping, the flat image whose holes the
// mapping fills, and the write cache. The write that finds no room fails,
// the file keeps its length, the process lives on, and what was
// acknowledged before reads back.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvaneDll/foundation/FileMapping.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirtualDiskFixture.h"

namespace
{
constexpr uint64_t kCapacity = 512 * kMiB;  // far more than the file system holds

// A small tmpfs of its own, unmounted at the end.
class CSmallTmpfs
{
public:
    explicit CSmallTmpfs(uint64_t bytes) : m_Dir("orvane-full")
    {
        if (m_Dir.path().empty())
            return;
        const std::string options = "size=" + std::to_string(bytes);
        m_bMounted = ::mount("tmpfs", m_Dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~CSmallTmpfs()
    {
        if (m_bMounted)
            ::umount2(m_Dir.path().c_str(), MNT_DETACH);
    }
    bool ok() const { return m_bMounted; }
    std::string File(const std::string& name) const { return m_Dir.File(name); }

private:
    CTempDir m_Dir;
    bool m_bMounted = false;
};

int64_t FileLength(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1;
}

class VirtualDiskFull : public VirtualDiskFixture
{
protected:
    // Writes whole blocks 0, 1, ... until one fails (bounded by the
    // capacity); the blocks acknowledged before go to `written`. The file's
    // length before the failed write is compared with its length after.
    void FillUntilFull(CDiskBase& disk, const std::string& file, uint32_t& written)
    {
        written = 0;
        for (uint32_t b = 0; b < kCapacity / kB; ++b)
        {
            const int64_t before = FileLength(file);
            auto block = Block(b, uint8_t(b + 1));
            if (!disk.Write(block, 128, nullptr, false))
            {
                EXPECT_EQ(FileLength(file), before) << "block " << b << ": the file keeps its length";
                return;
            }
            written = b + 1;
        }
        ADD_FAILURE() << "the file system never filled";
    }
    void ExpectWritten(CDiskBase& disk, uint32_t written)
    {
        for (uint32_t b = 0; b < written; ++b)
        {
            bool ok = false;
            auto block = ReadBlock(disk, b, &ok);
            ASSERT_TRUE(ok) << "block " << b;
            EXPECT_TRUE(SectorIs(*block, 0, uint8_t(b + 1)) && SectorIs(*block, 127, uint8_t(b + 1)))
                << "block " << b;
        }
    }
};

TEST_F(VirtualDiskFull, WritesThatFindNoRoomFailAndKeepWhatWasWritten)
{
    CSmallTmpfs fs(48 * kMiB);  // room for a few of the images' 10 MiB reserves
    if (!fs.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const struct
    {
        const char* name;
        int format;
    } images[] = {
        {"grown.vhd", 3}, {"grown.vmdk", 4}, {"sparse.img", 7}, {"grown.vdi", 8}, {"grown.vhdx", 9},
    };
    for (const auto& c : images)
    {
        SCOPED_TRACE(c.name);
        const std::string file = fs.File(c.name);
        CVirtualDisk maker(m_Server);
        std::shared_ptr<CDiskBase> image;
        ASSERT_TRUE(maker.CreateDisk_(W(file), c.format, kCapacity, 0, nullptr, image));
        uint32_t written = 0;
        FillUntilFull(*image, file, written);
        EXPECT_GT(written, 0u);
        ExpectWritten(*image, written);
        image->Close(false, false, nullptr);
        ::unlink(file.c_str());
    }

    // The cache appends with positioned writes: the same outcome, and the
    // cache opens again with every block it acknowledged.
    const std::string path = fs.File("10.0.0.5-3-1.cache");
    CPatternDisk down(m_Server, kCapacity);
    CCacheFile cache(m_Server);
    ASSERT_TRUE(cache.Create(W(path), kCapacity, 0, nullptr));
    cache.m_pDownDisk = &down;
    uint32_t written = 0;
    FillUntilFull(cache, path, written);
    EXPECT_GT(written, 0u);
    cache.Close(true, false, nullptr);
    ASSERT_TRUE(cache.Open(W(path)));
    cache.m_pDownDisk = &down;
    EXPECT_EQ(cache.GetBlockCount(), written);
    ExpectWritten(cache, written);
}

// A new SHA-1 index beside an image on a file system too small for it:
// the creation fails, and nothing is written into pages without blocks.
TEST_F(VirtualDiskFull, IndexThatFindsNoRoomIsNotMade)
{
    CSmallTmpfs fs(256 * 1024);
    if (!fs.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    CFileIndex index;
    EXPECT_FALSE(index.Create(fs.File("x.vhd.sha1"), true));
    EXPECT_FALSE(index.IsOpen());
    EXPECT_LE(FileLength(fs.File("x.vhd.sha1")), 0);
}

// Where no small file system can be had, the reservation is made to fail:
// growing fails and the file keeps its length.
TEST_F(VirtualDiskFull, FailedReservationFailsTheGrowingWrite)
{
    const std::string file = m_Dir.File("grown.vhd");
    CVirtualDisk maker(m_Server);
    std::shared_ptr<CDiskBase> image;
    ASSERT_TRUE(maker.CreateDisk_(W(file), 3, kCapacity, 0, nullptr, image));
    auto first = Block(0, 1);
    ASSERT_TRUE(image->Write(first, 128, nullptr, false));
    image->WriteEnd(false, nullptr);
    const int64_t before = FileLength(file);
    SetReserveFault([](uint64_t, uint64_t) { return true; });
    auto far = Block(uint32_t(kCapacity / kB) - 1, 2);
    const bool wrote = image->Write(far, 128, nullptr, false);
    SetReserveFault(nullptr);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(FileLength(file), before);
    ExpectWritten(*image, 1);
    ASSERT_TRUE(image->Write(far, 128, nullptr, false));
}
}  // namespace
