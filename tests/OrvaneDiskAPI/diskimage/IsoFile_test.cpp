// The read-only CD image: an image made by xorriso reads back byte for byte,
// the window and sector rules, and the files it refuses untouched.
#include "OrvaneDiskAPI/diskimage/IsoFile.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"

namespace
{
// Block n of the image starts at byte n × 65536, so kBlock converts block numbers to offsets in
// every check below.
constexpr uint32_t kBlock = 65536;

// Each test gets its own image directory, a server on a separate settings directory, and a block
// pool to pass to Read and ReadList.
class IsoFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_Dir.File(name); }

    CTempImageDir m_Dir{"orvane-iso-test"};
    CTempDir m_Settings{"orvane-disk-core"};
    CiSCSIServer m_Server{m_Settings.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
};

TEST_F(IsoFileTest, AnImageFromMkisofsReadsBackByteForByte)
{
    const std::string tree = Path("tree"), iso = Path("cd.iso");
    ASSERT_EQ(::Run("mkdir -p " + Quote(tree + "/sub")), 0);
    WriteText(tree + "/a.bin", RandomBytes(3 * 1048576 + 77, 1));
    WriteText(tree + "/sub/b.txt", "hello\n");
    // The file of 3 MiB + 77 bytes makes the ISO larger than 3 MiB, which the assertion below
    // checks, so ReadList has to cover many blocks.
    ASSERT_EQ(::Run("xorriso -as mkisofs -quiet -R -J -o " + Quote(iso) + " " + Quote(tree) + " 2>/dev/null"), 0);
    const std::string bytes = ReadText(iso);
    ASSERT_GT(bytes.size(), 3u * 1048576);

    CIsoFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(iso)));
    EXPECT_EQ(image.GetCapacity(), bytes.size());
    EXPECT_EQ(image.GetImageSize(), bytes.size());
    CSectorList blocks;
    // ReadList returns whole 64 KiB blocks, so the joined bytes run past the image and are cut
    // back to its length before comparing.
    ASSERT_TRUE(image.ReadList(0, static_cast<uint32_t>(bytes.size()), m_Pool, blocks, nullptr, nullptr, 0));
    std::string back;
    for (const auto& block : blocks)
        back.append(reinterpret_cast<const char*>(block->GetDataPtrForRead()), kBlock);
    back.resize(bytes.size());
    EXPECT_TRUE(back == bytes);

    auto block = blocks.front();
    // The image is read-only: a write of a block it just served fails, and so does creating a new
    // ISO.
    EXPECT_FALSE(image.Write(block, 128, nullptr, false));
    EXPECT_FALSE(image.Create(s2ws(Path("new.iso")), 1048576, 0, nullptr));
}

TEST_F(IsoFileTest, ThePartialLastBlockCarriesZerosAfterTheFile)
{
    const std::string path = Path("600k.iso");
    // 600 KiB is 300 sectors of 2048 bytes, so Open accepts it; it is 9 whole blocks (576 KiB)
    // plus 24 KiB, so block 9 holds 24 KiB of data and block 10 starts past the file.
    const std::string bytes = RandomBytes(600 * 1024, 2);
    WriteText(path, bytes);
    CIsoFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    auto block = std::make_shared<CSector4K>();
    // The 0xCC fill makes any byte the read fails to overwrite show up as a mismatch.
    std::memset(block->GetDataPtrForWrite(), 0xCC, kBlock);
    ASSERT_TRUE(image.Read(9, m_Pool, block, 128, nullptr, nullptr));
    EXPECT_TRUE(block->IsMapFull());
    EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead(), bytes.data() + 9 * kBlock, 24 * 1024));
    EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead() + 24 * 1024, CSector4K::m_EmptyData, kBlock - 24 * 1024));
    ASSERT_TRUE(image.Read(10, m_Pool, block, 128, nullptr, nullptr));
    EXPECT_TRUE(block->IsMapEmpty());
}

TEST_F(IsoFileTest, OpenRefusesLengthsThatAreNotWholeSectors)
{
    // 2049 and 2047 are not multiples of the 2048-byte sector, and an empty file is refused as
    // well; the hash taken before Open shows that a refused file is not changed.
    for (size_t length : {size_t(2049), size_t(0), size_t(2047)})
    {
        const std::string path = Path("bad.iso");
        WriteText(path, RandomBytes(length, 3));
        const std::string before = Sha256File(path);
        CIsoFile image(m_Server);
        EXPECT_FALSE(image.Open(s2ws(path))) << length;
        EXPECT_FALSE(image.IsOpen());
        EXPECT_EQ(image.GetCapacity(), 0u);
        EXPECT_EQ(Sha256File(path), before);
    }
    CIsoFile image(m_Server);
    EXPECT_FALSE(image.Open(s2ws(Path("missing.iso"))));
}
// A read the system refuses fails; it is not a zero block.
TEST_F(IsoFileTest, AReadTheSystemRefusesFails)
{
    constexpr uint64_t kFar = 300ull * 1048576;
    const std::string path = Path("big.iso");
    WriteText(path, RandomBytes(4 * 1048576, 4));
    // Truncate extends the file to 304 MiB, so the faulting region past 300 MiB lies inside the
    // image.
    ASSERT_EQ(::truncate(path.c_str(), off_t(kFar + 4 * 1048576)), 0);
    CIsoFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    SetIoFault([](uint64_t offset, size_t, bool) { return offset >= kFar ? EIO : 0; });
    std::shared_ptr<CSector4K> block;
    // Block 300 × 16 + 8 = 4808 starts past kFar, so its read hits the injected EIO, while block 1
    // at 64 KiB stays below it.
    const bool far = image.Read(uint32_t(kFar / 65536) + 8, m_Pool, block, 128, nullptr, nullptr);
    const bool near = image.Read(1, m_Pool, block, 128, nullptr, nullptr);
    SetIoFault(nullptr);
    EXPECT_FALSE(far);
    EXPECT_TRUE(near);
}
}  // namespace
