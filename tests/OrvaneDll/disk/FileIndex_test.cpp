// The SHA-1 block index: validity of the head, block bits and entries as
// the image changes, the completion pass against python's hashlib, index
// comparisons, and receiving an index file in pieces.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/support/ImagePeers.h"

namespace
{
// The index's block length in bytes: each 20-byte entry covers one such block, and the header test
// reads 65536 back as the stored block size.
constexpr uint32_t kB = 65536;

// Reads an image file's raw bytes into the blocks' own buffers.
CFileIndex::ImageReader FileReader(const std::string& path, int* calls = nullptr)
{
    // The path and counter are captured by value and the trailing argument is ignored; the file is
    // opened again on each call, and the reader reports 1 for success and 0 for failure.
    return [path, calls](uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t) -> int {
        if (calls)
            ++*calls;
        int fd = ::open(path.c_str(), O_RDONLY);
        if (fd < 0)
            return 0;
        uint32_t done = 0;
        for (auto& block : blocks)
        {
            // Blocks beyond `length` are left untouched, so a list longer than the range is
            // accepted.
            if (done >= length)
                break;
            // Each block takes at most kB bytes. For example, a length of 3*kB+1 fills three whole
            // blocks and then 1 byte of the fourth.
            uint32_t n = std::min(length - done, kB);
            uint8_t* out = block->GetDataPtrForWrite();
            // A short read, such as one past the end of the image, fails the whole call.
            if (::pread(fd, out, n, off_t(offset + done)) != ssize_t(n))
            {
                ::close(fd);
                return 0;
            }
            done += n;
        }
        ::close(fd);
        return 1;
    };
}

// Renders one block's entry as lowercase hex, taken from the table at kTableOffset where entries
// sit 20 bytes apart, so it can be compared with the python output line by line.
std::string EntryHex(const std::string& indexBytes, uint64_t block)
{
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 20; ++i)
    {
        // For example, block 2's entry starts at kTableOffset + 40.
        uint8_t b = uint8_t(indexBytes[CFileIndex::kTableOffset + block * 20 + i]);
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    return text;
}

class FileIndexTest : public ::testing::Test
{
protected:
    // A fresh index for an image of `size` bytes, open and mapped.
    void Fresh(uint64_t size)
    {
        // A file created with `true` cannot be opened for reading until image info is stored,
        // which the next call does.
        ASSERT_TRUE(m_Index.Create(m_Path, true));
        ASSERT_TRUE(m_Index.UpdateImageInfo(1700000000, size, nullptr, nullptr));
    }
    void Hash(uint64_t block, uint8_t fill)
    {
        std::vector<uint8_t> data(kB, fill);
        // A whole, aligned block with data sets that block's bit and entry.
        ASSERT_TRUE(m_Index.UpdateIndex(block * kB, data.data(), kB, true));
    }

    CTempImageDir m_Dir;
    boost::filesystem::path m_Path = m_Dir / "disk.vhd.sha1";
    CFileIndex m_Index;
};

TEST_F(FileIndexTest, PathAndLastBlockArithmetic)
{
    EXPECT_EQ(CFileIndex::GenIndexFilePath("/data/Win10.vhd").string(), "/data/Win10.vhd.sha1");
    struct Case
    {
        uint64_t size;
        bool ok;
        uint32_t last, lastSize;
    } cases[] = {
        {0, true, 0, 0},
        {1, true, 0, 1},
        {65536, true, 0, 65536},
        {65537, true, 1, 1},
        {CFileIndex::kMaxImageSize, true, 1638399, 65536},
        {CFileIndex::kMaxImageSize + 1, false, 1638399, 65536},
    };
    for (const auto& c : cases)
    {
        // Seeded with 9 so a case that left the outputs unwritten would fail; even the refused
        // oversize case must write the last block.
        uint32_t last = 9, lastSize = 9;
        // The kMaxImageSize case ends at block 1638399 with a full block, so the limit is 1638400
        // blocks of 65536 bytes. One byte more is refused.
        EXPECT_EQ(CFileIndex::GetLastBlock(c.size, last, lastSize), c.ok) << c.size;
        EXPECT_EQ(last, c.last) << c.size;
        EXPECT_EQ(lastSize, c.lastSize) << c.size;
    }
}

TEST_F(FileIndexTest, FreshIndexOpensOnlyOnceTimeAndSizeAreStored)
{
    ASSERT_TRUE(m_Index.Create(m_Path, true));
    EXPECT_EQ(FileSize(m_Path), int64_t(CFileIndex::kFileSize));
    m_Index.Close(false, false);
    // Without stored image info, a fresh file is refused and left closed.
    EXPECT_FALSE(m_Index.Open(m_Path, true, false));
    EXPECT_FALSE(m_Index.IsOpen());

    // The second flag keeps the file open for receiving pieces without mapping a view.
    ASSERT_TRUE(m_Index.Open(m_Path, false, true));  // kept for receiving, no view
    EXPECT_FALSE(m_Index.IsMapped());
    m_Index.Close(false, false);

    ASSERT_TRUE(m_Index.Create(m_Path, true));
    uint64_t extra = 10ull << 30;
    uint8_t id[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    // A zero time stamp is not kept as given: the check below expects a time after 1600000000.
    ASSERT_TRUE(m_Index.UpdateImageInfo(0, 131072, &extra, id));
    m_Index.Close(false, false);
    ASSERT_TRUE(m_Index.Open(m_Path, true, false));
    EXPECT_EQ(m_Index.GetImageSize(), 131072u);
    EXPECT_EQ(m_Index.GetExtraValue(), extra);
    EXPECT_GT(m_Index.GetTimeStamp(), 1600000000u);
    std::string bytes = FileBytes(m_Path);
    EXPECT_EQ(bytes.substr(0, 8), "tovilnar");
    // The header stores the block size big-endian at byte 56, followed by the 16-byte id at byte
    // 60.
    EXPECT_EQ(LoadBE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 56), 65536u);
    EXPECT_EQ(0, std::memcmp(bytes.data() + 60, id, 16));
}

TEST_F(FileIndexTest, ForeignFilesAreRefused)
{
    struct Case
    {
        const char* name;
        size_t at;  // byte changed in a valid index, or npos to cut the file
        uint8_t value;
    } cases[] = {
        {"magic", 0, 'x'},
        {"version", 9, 2},
        {"table offset", 46, 0},
        {"entry size", 55, 21},
        {"block size", 57, 0},
        {"short file", std::string::npos, 0},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        {
            CFileIndex made;
            ASSERT_TRUE(made.Create(m_Path, true));
            ASSERT_TRUE(made.UpdateImageInfo(0, 65536, nullptr, nullptr));
        }
        int fd = OpenBinaryFile(m_Path, false);
        if (c.at == std::string::npos)
            ASSERT_TRUE(SetFileSize(fd, CFileIndex::kFileSize - 512));
        else
            ASSERT_TRUE(WriteBinaryFile(fd, &c.value, 1, int64_t(c.at)));
        CloseBinaryFile(fd);
        // The digest taken before the open proves that a refused open leaves the file unchanged.
        std::string before = Sha256File(m_Path);
        CFileIndex index;
        EXPECT_FALSE(index.Open(m_Path, true, false));
        EXPECT_FALSE(index.IsOpen());
        uint32_t sha1[5];
        // A refused index answers no entry reads.
        EXPECT_FALSE(index.ReadImageSHA1(0, kB, sha1));
        EXPECT_EQ(Sha256File(m_Path), before);
    }
}

TEST_F(FileIndexTest, CompletionPassMatchesHashlibAndSkipsKnownBlocks)
{
    ORVANE_REQUIRE_PEER("python3");
    // Three whole blocks and one of a single byte.
    std::string image = m_Dir.File("disk.vhd");
    // Three whole blocks plus one byte, filled with random bytes from seed 7.
    WriteText(image, RandomBytes(3 * kB + 1, 7));
    // Straight from creation: no block is known (a growth through
    // UpdateImageInfo would mark the new blocks as holding no data).
    ASSERT_TRUE(m_Index.Create(m_Path, true));
    int calls = 0;
    // The index starts with no known block, so the completion pass reads all four blocks. Because
    // they are contiguous, this takes a single reader call.
    ASSERT_TRUE(m_Index.WriteEnd(false, 1700000123, 3 * kB + 1, FileReader(image, &calls)));
    EXPECT_EQ(calls, 1);  // one run of four blocks, one read
    EXPECT_EQ(m_Index.GetTimeStamp(), 1700000123u);

    // The script prints one SHA-1 per 65536-byte slice, reversing the bytes of each 4-byte word so
    // the output matches the order of the index's entry bytes.
    PeerResult py = RunPeer("python3 -c \"import hashlib,struct,sys\n"
                            "d=open(sys.argv[1],'rb').read()\n"
                            "for i in range(0,len(d),65536):\n"
                            "  h=hashlib.sha1(d[i:i+65536]).digest()\n"
                            "  print(b''.join(h[j:j+4][::-1] for j in range(0,20,4)).hex())\" " +
                            Quote(image));
    ASSERT_EQ(py.status, 0) << py.output;
    std::string bytes = FileBytes(m_Path);
    std::istringstream lines(py.output);
    std::string line;
    // The loop runs until python's output ends, which is four lines for this image.
    for (uint64_t block = 0; std::getline(lines, line); ++block)
        EXPECT_EQ(EntryHex(bytes, block), line) << "block " << block;

    // The last block is a single byte: only that length reads its entry.
    ASSERT_TRUE(m_Index.ChangeToReadWriteMode(boost::interprocess::read_only, false));
    uint32_t sha1[5];
    EXPECT_TRUE(m_Index.ReadImageSHA1(3 * kB, 1, sha1));
    // An entry reads only for the block's actual length: 1 byte for the last block here, and a
    // whole block elsewhere.
    EXPECT_FALSE(m_Index.ReadImageSHA1(3 * kB, kB, sha1));
    EXPECT_FALSE(m_Index.ReadImageSHA1(kB, 512, sha1));

    // Everything known now: a second pass reads nothing.
    calls = 0;
    // Restating the same size leaves the known bits alone, so the second pass below has nothing to
    // read.
    ASSERT_TRUE(m_Index.UpdateImageInfo(1700000123, 3 * kB + 1, nullptr, nullptr));
    ASSERT_TRUE(m_Index.WriteEnd(false, 1700000124, 3 * kB + 1, FileReader(image, &calls)));
    EXPECT_EQ(calls, 0);
}

TEST_F(FileIndexTest, UpdateIndexHashesWholeBlocksAndClearsTouchedOnes)
{
    Fresh(4 * kB);
    Hash(0, 1);
    Hash(1, 2);
    EXPECT_TRUE(m_Index.TestBit(0));
    uint32_t got[5], want[5];
    std::vector<uint8_t> ones(kB, 1);
    // Reference digest of a block of ones, for comparison with the stored entry.
    calcu_sha1(ones.data(), kB, want);
    ASSERT_TRUE(m_Index.ReadKnownSHA1(0, kB, got));
    EXPECT_EQ(0, std::memcmp(got, want, 20));

    // 512 bytes inside block 0, and a whole block without data.
    ASSERT_TRUE(m_Index.UpdateIndex(1024, ones.data(), 512, true));
    ASSERT_TRUE(m_Index.UpdateIndex(kB, nullptr, kB, true));
    EXPECT_FALSE(m_Index.TestBit(0));
    EXPECT_FALSE(m_Index.TestBit(1));
    EXPECT_FALSE(m_Index.ReadKnownSHA1(0, kB, got));
    // The entry reads back as zeros, while ReadKnownSHA1 above refuses it.
    ASSERT_TRUE(m_Index.ReadImageSHA1(0, kB, got));  // a cleared entry reads as zeros
    EXPECT_EQ(got[0] | got[1] | got[2] | got[3] | got[4], 0u);

    // A range crossing blocks hashes only the whole one.
    std::vector<uint8_t> data(2 * kB, 3);
    // The range runs from 1.5 to 3 blocks: the half of block 1 leaves it unknown, and only block
    // 2, written whole, gets hashed.
    ASSERT_TRUE(m_Index.UpdateIndex(kB + kB / 2, data.data(), kB + kB / 2, true));
    EXPECT_FALSE(m_Index.TestBit(1));
    EXPECT_TRUE(m_Index.TestBit(2));

    // An offset at the size limit is refused.
    EXPECT_FALSE(m_Index.UpdateIndex(CFileIndex::kMaxImageSize, data.data(), 512, true));
}

TEST_F(FileIndexTest, ImageSizeChangesClearOrMarkTheBlocksTheyMove)
{
    struct Case
    {
        const char* name;
        uint64_t from, to;
        bool grow;
        // For example, shrinking to 1.5 blocks keeps block 0 and drops block 1, which is now
        // partial. Growing from half a block drops block 0, which is no longer the last block, and
        // marks the new blocks 1 and 2.
        bool bits[4];  // of blocks 0..3 afterwards; every block of `from` hashed before
    } cases[] = {
        {"shrink 3 to 1.5 blocks", 3 * kB, kB + kB / 2, true, {true, false, false, false}},
        {"grow from one full block", kB, 3 * kB, true, {true, true, true, false}},
        {"grow from half a block", kB / 2, 3 * kB, true, {false, true, true, false}},
        {"grow without the grow flag", kB, 3 * kB, false, {false, false, false, false}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Fresh(c.from);
        std::vector<uint8_t> data(kB, 5);
        for (uint64_t at = 0; at < c.from; at += kB)
            ASSERT_TRUE(m_Index.UpdateIndex(at, data.data(), uint32_t(std::min<uint64_t>(kB, c.from - at)), true));
        for (uint64_t at = 0; at < c.from; at += kB)
            ASSERT_TRUE(m_Index.TestBit(at / kB));
        if (c.grow)
            ASSERT_TRUE(m_Index.UpdateImageInfo(1700000000, c.to, nullptr, nullptr));
        else
            ASSERT_TRUE(m_Index.WriteEnd(true, 1700000000, c.to, nullptr));  // no completion pass
        for (uint64_t b = 0; b < 4; ++b)
            EXPECT_EQ(m_Index.TestBit(b), c.bits[b]) << "block " << b;
        // Seeded with 1 so that the zero check proves the entry was written.
        uint32_t sha1[5] = {1};
        if (c.grow && c.to > c.from)
        {
            ASSERT_TRUE(m_Index.ReadImageSHA1(kB, kB, sha1));
            EXPECT_EQ(sha1[0], 0u);  // grown space has a zero entry
        }
        // The index is closed so that the next case's Fresh can create it again.
        m_Index.Close(true, false);
    }
}

TEST_F(FileIndexTest, ChecksAndComparisonsUseOnlyKnownValues)
{
    Fresh(16 * kB);
    for (uint64_t b = 0; b < 16; ++b)
        Hash(b, uint8_t(b));
    CFileIndex other;
    boost::filesystem::path otherPath = m_Dir / "other.sha1";
    ASSERT_TRUE(other.Create(otherPath, true));
    ASSERT_TRUE(other.UpdateImageInfo(1700000000, 16 * kB, nullptr, nullptr));
    for (uint64_t b = 0; b < 16; ++b)
    {
        // The other index differs only in blocks 5 and 6.
        std::vector<uint8_t> data(kB, uint8_t(b == 5 || b == 6 ? 0xFF : b));
        ASSERT_TRUE(other.UpdateIndex(b * kB, data.data(), kB, true));
    }
    uint64_t next = 0;
    int same = -1;
    // Starting from 0, the run of equal blocks ends at block 5, and `same` reports the run as
    // equal.
    ASSERT_TRUE(m_Index.FindNextDataOffset(other, 16 * kB, 0, &next, &same));
    EXPECT_EQ(next, 5 * kB);
    EXPECT_EQ(same, 1);
    // From block 5, the differing run lasts until block 7.
    ASSERT_TRUE(m_Index.FindNextDataOffset(other, 16 * kB, 5 * kB, &next, &same));
    EXPECT_EQ(next, 7 * kB);
    EXPECT_EQ(same, 0);
    ASSERT_TRUE(m_Index.FindNextDataOffset(other, 16 * kB, 7 * kB, &next, &same));
    EXPECT_EQ(next, 16 * kB);
    EXPECT_EQ(same, 1);
    // An image size that differs from this image's size is refused.
    EXPECT_FALSE(m_Index.FindNextDataOffset(other, 8 * kB, 0, &next, &same));  // not this image's size

    // Check: right data passes, changed data fails, a block without value passes.
    CSectorList blocks{std::make_shared<CSector4K>(), std::make_shared<CSector4K>()};
    std::memset(blocks[0]->GetDataPtrForWrite(), 2, kB);
    std::memset(blocks[1]->GetDataPtrForWrite(), 3, kB);
    // Blocks 2 and 3 hold fills 2 and 3, matching what Hash stored for them.
    EXPECT_TRUE(m_Index.Check(blocks, 2 * kB, 2 * kB));
    blocks[1]->GetDataPtrForWrite()[77] ^= 1;
    EXPECT_FALSE(m_Index.Check(blocks, 2 * kB, 2 * kB));
    // Clearing block 3's value makes Check pass over its changed data.
    ASSERT_TRUE(m_Index.UpdateIndex(3 * kB, nullptr, 1, false));
    EXPECT_TRUE(m_Index.Check(blocks, 2 * kB, 2 * kB));
    EXPECT_FALSE(m_Index.Check(blocks, 2 * kB + 512, kB));  // not aligned
    // Fifteen plus two blocks reaches past the 16-block image.
    EXPECT_FALSE(m_Index.Check(blocks, 15 * kB, 2 * kB));   // past the image
}

TEST_F(FileIndexTest, IndexFileTravelsInPiecesAndIsValidatedAtTheEnd)
{
    Fresh(2 * kB);
    Hash(0, 9);
    // Lend the whole file as blocks; the short last piece is a copy.
    CSectorList lent;
    // Rounds up, so the short tail of the file gets its own piece.
    for (uint64_t i = 0; i < (CFileIndex::kFileSize + kB - 1) / kB; ++i)
        lent.push_back(std::make_shared<CSector4K>());
    ASSERT_TRUE(m_Index.ReadImageList(0, uint32_t(CFileIndex::kFileSize), lent));
    // The short last piece is handed out as a copy with no region, zero-filled beyond the file's
    // end.
    EXPECT_TRUE(lent.back()->m_Region == nullptr);
    EXPECT_EQ(lent.back()->GetDataPtrForRead()[kB - 1], 0);
    // A range that ends one byte past the file is refused.
    EXPECT_FALSE(m_Index.ReadImageList(CFileIndex::kFileSize - 10, 11, lent));

    CFileIndex received;
    boost::filesystem::path to = m_Dir / "received.sha1";
    // Passing `false` creates the index for receiving.
    ASSERT_TRUE(received.Create(to, false));
    const uint32_t pieces = uint32_t(lent.size());
    // One bit per piece, set while that piece is still outstanding.
    received.m_ReceiveMap.resize(pieces, true);
    // Finishing fails while any piece is outstanding.
    EXPECT_FALSE(received.WriteEnd());  // nothing yet
    for (uint32_t p = 0; p < pieces; ++p)
    {
        CSectorList one{lent[p]};
        uint32_t n = uint32_t(std::min<uint64_t>(kB, CFileIndex::kFileSize - uint64_t(p) * kB));
        // The last argument is the piece's number in the receive map.
        ASSERT_TRUE(received.WriteImageList(one, uint64_t(p) * kB, n, p));
    }
    EXPECT_TRUE(received.m_ReceiveMap.none());
    // A piece stored before is not written again.
    CSectorList junk{std::make_shared<CSector4K>()};
    std::memset(junk[0]->GetDataPtrForWrite(), 0xEE, kB);
    // The call reports success, yet the 0xEE bytes never land, as the final byte comparison shows.
    EXPECT_TRUE(received.WriteImageList(junk, 0, kB, 0));
    // Finishing validates the received file and maps it.
    ASSERT_TRUE(received.WriteEnd());
    EXPECT_TRUE(received.IsMapped());
    received.Close(false, false);
    m_Index.Close(false, false);
    EXPECT_TRUE(SameBytes(m_Path, to));
}

TEST_F(FileIndexTest, SequentialReceiveAppendsOnlyAtTheEnd)
{
    ASSERT_TRUE(m_Index.Create(m_Path, false));
    CSectorList one{std::make_shared<CSector4K>()};
    std::memset(one[0]->GetDataPtrForWrite(), 0x42, kB);
    one[0]->m_BlockNum = 0;
    // With piece number 0xFFFFFFFF, writes must start at the file's current end, which is 0 here.
    EXPECT_FALSE(m_Index.WriteImageList(one, 512, 512, 0xFFFFFFFF));
    EXPECT_TRUE(m_Index.WriteImageList(one, 0, 1000, 0xFFFFFFFF));
    EXPECT_EQ(FileSize(m_Path), 1000);
    // The next piece appends at 1000, bringing the file to 1024 bytes.
    EXPECT_TRUE(m_Index.WriteImageList(one, 1000, 24, 0xFFFFFFFF));
    EXPECT_EQ(FileSize(m_Path), 1024);
    // A 1024-byte file is not a whole index, so finishing fails.
    EXPECT_FALSE(m_Index.WriteEnd());
}
}  // namespace
