// The flat image: its size rules, the moving window, a window that cannot
// be mapped, qemu-io's patterns both ways, and the index rule.
#include "OrvaneDiskAPI/diskimage/IMGFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kBlock = 65536;

std::shared_ptr<CSector4K> Filled(uint32_t num, uint8_t value)
{
    auto block = std::make_shared<CSector4K>();
    std::memset(block->GetDataPtrForWrite(), value, kBlock);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    block->m_BlockNum = num;
    return block;
}

class IMGFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_Dir.File(name); }

    // Reads into a pool block that held 0xCC, so that stale bytes would show.
    std::shared_ptr<CSector4K> ReadBlock(CDiskBase& image, uint32_t num, bool expect = true)
    {
        std::shared_ptr<CSector4K> block = Filled(0, 0xCC);
        EXPECT_EQ(image.Read(num, m_Pool, block, 128, nullptr, nullptr), expect) << num;
        return block;
    }

    CTempImageDir m_Dir{"orvane-img-test"};
    CTempDir m_Settings{"orvane-disk-core"};
    CiSCSIServer m_Server{m_Settings.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
};

TEST_F(IMGFileTest, ASmallNewImageRoundsItsCapacityAndReadsZerosPastTheFile)
{
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Create(s2ws(Path("small.img")), 1000, 0, nullptr));
    EXPECT_EQ(image.GetCapacity(), 1024u);
    EXPECT_EQ(image.GetImageSize(), 1024u);
    struct stat st{};
    ASSERT_EQ(::stat(Path("small.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1000);

    const std::string bytes = RandomBytes(1000, 1);
    ASSERT_TRUE(image.Write(uint64_t(0), const_cast<char*>(bytes.data()), 1000));
    auto block = ReadBlock(image, 0);
    EXPECT_TRUE(block->IsMapFull());
    EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead(), bytes.data(), 1000));
    EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead() + 1000, CSector4K::m_EmptyData, kBlock - 1000));

    // Bytes written between the file's end and the capacity are kept: the
    // file grows to the capacity, and reopening keeps it.
    auto full = Filled(0, 0x6B);
    ASSERT_TRUE(image.Write(full, 128, nullptr, false));
    ASSERT_TRUE(image.Close(false, false, nullptr));
    EXPECT_EQ(ReadText(Path("small.img")), std::string(1024, '\x6B'));
    ASSERT_TRUE(image.Open(s2ws(Path("small.img"))));
    EXPECT_EQ(image.GetCapacity(), 1024u);

    uint8_t one = 0;
    EXPECT_TRUE(image.ReadImage(1023, &one, 1, nullptr));
    EXPECT_EQ(one, 0x6B);
    EXPECT_FALSE(image.ReadImage(1024, &one, 1, nullptr));
    EXPECT_FALSE(image.WriteImage(1000, const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(bytes.data())), 25, nullptr));
}

TEST_F(IMGFileTest, BlocksMoveTheWindowAndStopAtTheCapacity)
{
    const std::string path = Path("odd.img");
    const std::string content = RandomBytes(3 * 1048576 + 100, 2);
    WriteText(path, content);
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    EXPECT_EQ(image.GetCapacity(), content.size());

    // Block 48 lies in the window at 2 MiB, which holds 1 MiB + 100 bytes.
    auto last = ReadBlock(image, 48);
    EXPECT_EQ(0, std::memcmp(last->GetDataPtrForRead(), content.data() + 3 * 1048576, 100));
    EXPECT_EQ(0, std::memcmp(last->GetDataPtrForRead() + 100, CSector4K::m_EmptyData, kBlock - 100));
    // Block 49 starts past the capacity rounded up to 64 KiB.
    auto beyond = ReadBlock(image, 49);
    EXPECT_TRUE(beyond->IsMapEmpty());
    EXPECT_EQ(beyond->m_BlockNum, 49u);
    EXPECT_EQ(0, std::memcmp(beyond->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock));
    auto write = Filled(49, 1);
    EXPECT_FALSE(image.Write(write, 128, nullptr, false));

    const uint64_t before = image.RemapCount();
    ReadBlock(image, 31);
    ReadBlock(image, 32);
    ReadBlock(image, 31);
    ReadBlock(image, 0);
    EXPECT_EQ(image.RemapCount() - before, 0u);  // one window holds the whole image: moving about maps nothing

    // A partial map writes its sectors only; the write into the short last
    // block keeps to the file.
    auto part = Filled(31, 0x5A);
    std::memset(part->m_SectorMap, 0, sizeof(part->m_SectorMap));
    part->m_SectorMap[0] = 0x80;    // sector 0
    part->m_SectorMap[15] = 0x01;   // sector 127
    ASSERT_TRUE(image.Write(part, 2, nullptr, false));
    auto tail = Filled(48, 0x77);
    ASSERT_TRUE(image.Write(tail, 128, nullptr, false));
    ASSERT_TRUE(image.Close(false, false, nullptr));

    std::string expect = content;
    std::memset(&expect[31 * kBlock], 0x5A, 512);
    std::memset(&expect[32 * kBlock - 512], 0x5A, 512);
    std::memset(&expect[48 * kBlock], 0x77, 100);
    EXPECT_TRUE(ReadText(path) == expect);
}

// A read or write the system refuses fails, never a zero block or a
// silent loss; the image keeps serving afterwards.
TEST_F(IMGFileTest, AReadOrWriteTheSystemRefusesFails)
{
    const std::string path = Path("big.img");
    const std::string content = RandomBytes(4 * 1048576, 3);
    WriteText(path, content);
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    SetIoFault([](uint64_t offset, size_t, bool) { return offset >= 2 * 1048576 ? EIO : 0; });
    std::shared_ptr<CSector4K> block = Filled(0, 0xCC);
    EXPECT_FALSE(image.Read(40, m_Pool, block, 128, nullptr, nullptr));
    auto write = Filled(40, 1);
    EXPECT_FALSE(image.Write(write, 128, nullptr, false));
    auto first = ReadBlock(image, 1);
    EXPECT_EQ(0, std::memcmp(first->GetDataPtrForRead(), content.data() + kBlock, kBlock));
    CSectorList blocks;
    EXPECT_FALSE(image.ReadList(1048576, 2 * 1048576, m_Pool, blocks, nullptr, nullptr, 0));
    SetIoFault(nullptr);
    ASSERT_EQ(blocks.size(), 32u);
    EXPECT_EQ(0, std::memcmp(blocks[20]->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock));
    auto later = ReadBlock(image, 40);
    EXPECT_EQ(0, std::memcmp(later->GetDataPtrForRead(), content.data() + 40 * kBlock, kBlock));
}

// qemu-io's patterns read as qemu wrote them; after our writes the image
// equals a copy that qemu-io gave the same writes.
TEST_F(IMGFileTest, QemuPatternsBothWays)
{
    const std::string path = Path("q.img"), ref = Path("ref.img");
    ASSERT_EQ(::Run("qemu-img create -q -f raw " + Quote(path) + " 8M"), 0);
    ASSERT_EQ(::Run("qemu-io -f raw -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 4194816 64k' " + Quote(path) + " >/dev/null"), 0);
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    CSectorList blocks;
    ASSERT_TRUE(image.ReadList(0, 8 * 1048576, m_Pool, blocks, nullptr, nullptr, 0));
    const std::string raw = ReadText(path);
    for (uint32_t b = 0; b < blocks.size(); ++b)
        ASSERT_EQ(0, std::memcmp(blocks[b]->GetDataPtrForRead(), raw.data() + uint64_t(b) * kBlock, kBlock)) << b;

    auto block = Filled(100, 0xef);
    ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    ASSERT_TRUE(image.Close(false, false, nullptr));
    ASSERT_EQ(::Run("qemu-img create -q -f raw " + Quote(ref) + " 8M && qemu-io -f raw -c 'write -P 0xab 0 1M' "
                    "-c 'write -P 0xcd 4194816 64k' -c 'write -P 0xef 6553600 64k' " + Quote(ref) + " >/dev/null"),
              0);
    EXPECT_EQ(::Run("qemu-img compare -q -f raw -F raw " + Quote(path) + " " + Quote(ref)), 0);
}

TEST_F(IMGFileTest, ModificationTimeIsTheOnlyThingSetImageSizeChanges)
{
    const std::string path = Path("t.img");
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Create(s2ws(path), 65536, 0, nullptr));
    const int64_t before = image.GetLastWriteTime();
    EXPECT_TRUE(image.SetImageSize(12345, 0, nullptr));
    EXPECT_EQ(image.GetLastWriteTime(), before);
    EXPECT_EQ(image.GetImageSize(), 65536u);
    EXPECT_TRUE(image.SetImageSize(12345, 1500000000, nullptr));
    EXPECT_EQ(image.GetLastWriteTime(), 1500000000);
    EXPECT_EQ(image.GetImageSize(), 65536u);
}
}  // namespace

namespace
{
// An index that knows every block of the file (hashed from its bytes).
void IndexAll(CFileIndex& index, const std::string& image, const std::string& bytes)
{
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(image), true));
    ASSERT_TRUE(index.UpdateImageInfo(0, bytes.size(), nullptr, nullptr));
    ASSERT_TRUE(index.UpdateIndex(0, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  static_cast<uint32_t>(bytes.size()), true));
}

TEST_F(IMGFileTest, WritesForgetTheIndexAndReadsTrustOnlyKnownValues)
{
    const std::string path = Path("i.img");
    const std::string bytes = RandomBytes(10 * kBlock, 4);
    WriteText(path, bytes);
    CFileIndex index;
    IndexAll(index, path, bytes.substr(0, 8 * kBlock));  // the index has seen 8 of the 10 blocks
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));

    // A stored value is what the read reports (even a made-up one) ...
    const uint32_t planted[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(index.WriteImageSHA1(2 * kBlock, kBlock, planted));
    std::shared_ptr<CSector4K> block;
    uint32_t sha1[5];
    ASSERT_TRUE(image.Read(2, m_Pool, block, 128, &index, &sha1));
    EXPECT_EQ(0, std::memcmp(sha1, planted, sizeof(sha1)));

    // ... until a write changes the block: its value goes, its neighbours' stay.
    auto write = Filled(2, 0x42);
    std::memset(write->m_SectorMap, 0, sizeof(write->m_SectorMap));
    write->m_SectorMap[3] = 0x10;  // one sector
    ASSERT_TRUE(image.Write(write, 1, &index, false));
    EXPECT_FALSE(index.TestBit(2));
    EXPECT_TRUE(index.TestBit(1));
    EXPECT_TRUE(index.TestBit(3));
    ASSERT_TRUE(image.Read(2, m_Pool, block, 128, &index, &sha1));
    uint32_t fresh[5];
    ImageBlockSha1(block->GetDataPtrForRead(), fresh);
    EXPECT_EQ(0, std::memcmp(sha1, fresh, sizeof(sha1)));

    // Grown space (bit set, zero value) is hashed, not taken as zeros.
    ASSERT_TRUE(index.UpdateImageInfo(0, 10 * kBlock, nullptr, nullptr));
    ASSERT_TRUE(index.TestBit(9));
    ASSERT_TRUE(image.Read(9, m_Pool, block, 128, &index, &sha1));
    ImageBlockSha1(block->GetDataPtrForRead(), fresh);
    EXPECT_EQ(0, std::memcmp(sha1, fresh, sizeof(sha1)));
}

TEST_F(IMGFileTest, AWriteWhoseIndexEntriesCannotBeClearedChangesNothing)
{
    const std::string path = Path("f.img");
    const std::string bytes = RandomBytes(4 * kBlock, 5);
    WriteText(path, bytes);
    CFileIndex index;
    IndexAll(index, path, bytes);
    CIMGFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    ASSERT_TRUE(index.ChangeToReadWriteMode(boost::interprocess::read_only, false));
    SetMapFault([](uint64_t, size_t length) { return length == CFileIndex::kFileSize; });
    auto write = Filled(1, 0x42);
    EXPECT_FALSE(image.Write(write, 128, &index, false));
    SetMapFault(nullptr);
    image.Close(false, false, nullptr);
    EXPECT_EQ(ReadText(path), bytes);
}
}  // namespace
