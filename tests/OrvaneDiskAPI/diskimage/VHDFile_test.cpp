// VHD images: the files this code makes, block and byte reads and writes,
// block allocation with its footer moves, differencing children, the index
// kept current, raw transfer, the merge into the parent, and bad input.
#include <sys/mount.h>

#include <cstring>
#include <vector>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/diskimage/VHDFixture.h"

namespace
{
using VHDFile = VHDFixture;

const uint8_t* U8(const std::string& s, size_t at = 0)
{
    return reinterpret_cast<const uint8_t*>(s.data()) + at;
}

TEST_F(VHDFile, NewBaseAndChildHaveTheDocumentedLayout)
{
    CVHDFile base(m_Server);
    ASSERT_TRUE(base.Create(W("base.vhd"), 10 * kGiB, 0, nullptr));
    EXPECT_EQ(base.GetMaxTableEntries(), 5120u);
    EXPECT_EQ(base.GetTableOffset(), 1536u);
    // The footer follows the BAT directly: no slot a peer's next block would cover.
    EXPECT_EQ(base.GetImageSize(), 22528u);
    EXPECT_EQ(base.GetCapacity(), 10 * kGiB);
    ASSERT_TRUE(base.Close(false, false, nullptr));
    std::string bytes = FileBytes(m_Dir / "base.vhd");
    ASSERT_EQ(bytes.size(), 22528u);
    EXPECT_EQ(bytes.substr(0, 512), bytes.substr(22016, 512));
    EXPECT_EQ(bytes.substr(0, 8), "conectix");
    EXPECT_EQ(bytes.substr(512, 8), "cxsparse");
    EXPECT_EQ(LoadBE64(U8(bytes, 48)), 10 * kGiB);
    EXPECT_EQ(LoadBE32(U8(bytes, 1536)), 0xFFFFFFFFu);
    EXPECT_EQ(LoadBE32(U8(bytes, 1536 + 20480 - 4)), 0xFFFFFFFFu);

    ASSERT_TRUE(base.Open(W("base.vhd")));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "child.vhd", &base, 0, nullptr));
    EXPECT_EQ(child.GetTableOffset(), 2048u);
    EXPECT_EQ(child.GetImageSize(), 23040u);
    EXPECT_EQ(child.GetParentFileName().string(), "base.vhd");
    child.Close(false, false, nullptr);
    std::string c = FileBytes(m_Dir / "child.vhd");
    EXPECT_EQ(LoadBE32(U8(c, 60)), 4u);  // differencing
    std::string locator("\x2E\0\x5C\0b\0a\0s\0e\0.\0v\0h\0d\0", 20);
    EXPECT_EQ(c.substr(1536, 20), locator);
    EXPECT_EQ(c.substr(512 + 576, 4), "W2ru");
    EXPECT_EQ(LoadBE32(U8(c, 512 + 576 + 8)), 20u);
    EXPECT_EQ(LoadBE64(U8(c, 512 + 576 + 16)), 1536u);
    EXPECT_EQ(0, std::memcmp(U8(c, 512 + 40), base.GetGUID().m_Bytes, 16));
    EXPECT_EQ(LoadBE32(U8(c, 2048)), 0xFFFFFFFFu);
}

TEST_F(VHDFile, SizesRoundForABaseAndMustBeExactForAChild)
{
    CVHDFile base(m_Server);
    ASSERT_TRUE(base.Create(W("odd.vhd"), 1000 * 1000 + 1, 0, nullptr));
    EXPECT_EQ(base.GetCapacity(), 1000448u);  // next multiple of 512
    CVHDFile child(m_Server);
    EXPECT_FALSE(child.CreateDisk(m_Dir / "c.vhd", 1000001, 4, 2 * kMiB, m_Dir / "odd.vhd", _GUID{}, 0, 0, nullptr));
    EXPECT_FALSE(child.CreateSubDisk(m_Dir / "c.vhd", nullptr, 0, nullptr));
    EXPECT_FALSE(child.IsOpen());
}

TEST_F(VHDFile, FirstBlockWriteGrowsByTenStridesAndWriteEndTrimsTheRest)
{
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 10 * kGiB, 0, nullptr));
    auto block = Block(0, 0x5A);
    ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
    // The first block at the first 64 KiB boundary past the BAT, ten strides, the footer.
    EXPECT_EQ(disk.GetImageSize(), 21692928u);
    EXPECT_EQ(FileSize(m_Dir / "d.vhd"), 21692928);
    EXPECT_EQ(disk.GetAppendCount(), 9u);
    uint8_t bat[4];
    ASSERT_TRUE(disk.ReadImage(1536, bat, 4, nullptr));
    EXPECT_EQ(LoadBE32(bat), 255u);
    uint64_t dataAt = 0;
    ASSERT_TRUE(disk.GetImageOffset(0, dataAt));
    EXPECT_EQ(dataAt, 131072u);
    uint8_t footer[512], first[512];
    ASSERT_TRUE(disk.ReadImage(21692416, footer, 512, nullptr));
    ASSERT_TRUE(disk.ReadImage(0, first, 512, nullptr));
    EXPECT_EQ(0, std::memcmp(footer, first, 512));
    uint8_t bitmap[16];
    ASSERT_TRUE(disk.ReadImage(130560, bitmap, 16, nullptr));
    EXPECT_EQ(bitmap[0], 0xFF);
    EXPECT_EQ(bitmap[15], 0xFF);

    disk.WriteEnd(false, nullptr);
    EXPECT_EQ(disk.GetImageSize(), 2228736u);
    EXPECT_EQ(FileSize(m_Dir / "d.vhd"), 2228736);
    ASSERT_TRUE(disk.ReadImage(2228736 - 512, footer, 512, nullptr));
    EXPECT_EQ(0, std::memcmp(footer, first, 512));
    EXPECT_GT(disk.GetLastWriteTime(), std::time(nullptr));  // stamped ahead

    // Reopened, the block reads back; an unwritten one is zeros.
    ASSERT_TRUE(disk.Open(W("d.vhd")));
    std::shared_ptr<CSector4K> out;
    uint32_t sha1[5];
    ASSERT_TRUE(disk.Read(0, m_Pool, out, 128, nullptr, &sha1));
    EXPECT_EQ(out->GetDataPtrForRead()[kB - 1], 0x5A);
    EXPECT_TRUE(out->IsMapFull());
    EXPECT_TRUE(out->m_Region != nullptr);  // a view of the file, not a copy
    uint32_t want[5];
    calcu_sha1(out->GetDataPtrForRead(), kB, want);
    EXPECT_EQ(0, std::memcmp(sha1, want, 20));
    out.reset();
    ASSERT_TRUE(disk.Read(100, m_Pool, out, 128, nullptr, &sha1));
    EXPECT_TRUE(out->IsMapEmpty());
    EXPECT_EQ(out->GetDataPtrForRead()[0], 0);
    EXPECT_EQ(sha1[0] | sha1[4], 0u);
}

TEST_F(VHDFile, BlockWritesFollowTheSectorMap)
{
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, nullptr));
    // Empty map on an unallocated block: nothing is written.
    auto none = Block(3, 0x11, 0, 0);
    ASSERT_TRUE(disk.Write(none, 0, nullptr, false));
    EXPECT_EQ(disk.GetImageSize(), 2560u);

    // Sectors 0 to 7 only: 4,096 bytes land, the rest stays.
    auto full = Block(3, 0x22);
    ASSERT_TRUE(disk.Write(full, 128, nullptr, false));
    auto part = Block(3, 0x33, 0, 8);
    ASSERT_TRUE(disk.Write(part, 8, nullptr, false));
    std::shared_ptr<CSector4K> out;
    ASSERT_TRUE(disk.Read(3, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_EQ(out->GetDataPtrForRead()[4095], 0x33);
    EXPECT_EQ(out->GetDataPtrForRead()[4096], 0x22);
    EXPECT_TRUE(out->IsMapFull());

    // Empty map on an allocated block clears its 128 bits.
    ASSERT_TRUE(disk.Write(none, 0, nullptr, false));
    out.reset();
    ASSERT_TRUE(disk.Read(3, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_TRUE(out->IsMapEmpty());
    // Meters count what the caller said.
    EXPECT_EQ(disk.m_WriteTick.GetCount(), 128 + 8);
}

TEST_F(VHDFile, ByteWriteMarksEveryTouchedSectorWithTheDiskBytesAroundIt)
{
    // Parent holds 0x77 everywhere in block 0; the child writes bytes that
    // start and end inside sectors.
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 8 * kMiB, 0, nullptr));
    auto fill = Block(0, 0x77);
    ASSERT_TRUE(parent.Write(fill, 128, nullptr, false));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
    child.m_pDownDisk = &parent;

    struct Case
    {
        uint64_t offset;
        uint32_t length;
        uint32_t firstSector, lastSector;
    } cases[] = {
        {0, 1000, 0, 1},       // ends inside sector 1
        {2048 + 700, 100, 5, 5},  // inside one sector
        {8192 + 300, 800, 16, 18},
    };
    std::vector<uint8_t> ones(1000, 0x01);
    for (const auto& c : cases)
        ASSERT_TRUE(child.Write(c.offset, ones.data(), c.length));

    std::shared_ptr<CSector4K> own;
    ASSERT_TRUE(child.Read(0, m_Pool, own, 128, nullptr, nullptr));  // merged with the parent
    const uint8_t* d = own->GetDataPtrForRead();
    for (const auto& c : cases)
    {
        for (uint32_t s = c.firstSector; s <= c.lastSector; ++s)
            EXPECT_TRUE(own->HasSector(s)) << s;
        for (uint64_t i = c.firstSector * 512ull; i < (c.lastSector + 1) * 512ull; ++i)
        {
            bool written = i >= c.offset && i < c.offset + c.length;
            ASSERT_EQ(d[i], written ? 0x01 : 0x77) << "byte " << i;
        }
    }
    EXPECT_EQ(d[3 * 512], 0x77);
    // The child's own bitmap marks exactly sectors 0, 1, 5 and 16 to 18.
    uint64_t dataAt = 0;
    ASSERT_TRUE(child.GetImageOffset(0, dataAt));
    uint8_t bits[3];
    ASSERT_TRUE(child.ReadImage(dataAt - 512, bits, 3, nullptr));
    EXPECT_EQ(bits[0], 0xC4);
    EXPECT_EQ(bits[1], 0x00);
    EXPECT_EQ(bits[2], 0xE0);

    // A base disk's new block: the bytes around the write are zeros.
    CVHDFile base(m_Server);
    ASSERT_TRUE(base.Create(W("b.vhd"), 8 * kMiB, 0, nullptr));
    ASSERT_TRUE(base.Write(uint64_t(0), ones.data(), 1000));
    std::vector<uint8_t> back(1024, 0xEE);
    ASSERT_TRUE(base.Read(uint64_t(0), back.data(), 1024));
    EXPECT_EQ(back[999], 0x01);
    EXPECT_EQ(back[1000], 0);
    std::shared_ptr<CSector4K> b0;
    ASSERT_TRUE(base.Read(0, m_Pool, b0, 128, nullptr, nullptr));
    EXPECT_TRUE(b0->HasSector(1));
    EXPECT_FALSE(b0->HasSector(2));
}

TEST_F(VHDFile, ChildReadsItsOwnSectorsOverTheParent)
{
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 8 * kMiB, 0, nullptr));
    auto p0 = Block(0, 0xAA);
    auto p1 = Block(1, 0xBB);
    ASSERT_TRUE(parent.Write(p0, 128, nullptr, false));
    ASSERT_TRUE(parent.Write(p1, 128, nullptr, false));
    for (uint8_t kind : {uint8_t(DISK_OPEN_RESTORE), uint8_t(DISK_OPEN_USER_CHILD), uint8_t(DISK_OPEN_BASE)})
    {
        SCOPED_TRACE(int(kind));
        CVHDFile child(m_Server, kind);
        ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
        child.m_pDownDisk = &parent;
        auto c0 = Block(0, 0xCC, 0, 8);
        ASSERT_TRUE(child.Write(c0, 8, nullptr, false));

        std::shared_ptr<CSector4K> out;
        uint32_t sha1[5];
        ASSERT_TRUE(child.Read(1, m_Pool, out, 128, nullptr, &sha1));  // not in the child at all
        EXPECT_EQ(out->GetDataPtrForRead()[0], 0xBB);
        out.reset();
        ASSERT_TRUE(child.Read(0, m_Pool, out, 128, nullptr, &sha1));
        const uint8_t* d = out->GetDataPtrForRead();
        EXPECT_EQ(d[0], 0xCC);
        if (kind == DISK_OPEN_BASE)
        {
            EXPECT_EQ(d[4096], 0);  // no merge outside sub disks
            continue;
        }
        EXPECT_EQ(d[4096], 0xAA);
        EXPECT_TRUE(out->IsMapFull());
        uint32_t want[5];
        calcu_sha1(d, kB, want);
        EXPECT_EQ(0, std::memcmp(sha1, want, 20));
        child.Close(false, true, nullptr);
    }
}

TEST_F(VHDFile, ByteReadOfAnUnallocatedBlockFailsWithZeros)
{
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 8 * kMiB, 0, nullptr));
    auto b = Block(0, 0x42);
    ASSERT_TRUE(disk.Write(b, 128, nullptr, false));
    std::vector<uint8_t> buffer(4 * kMiB, 0xEE);
    EXPECT_FALSE(disk.Read(uint64_t(0), buffer.data(), 4 * kMiB));  // second VHD block unallocated
    EXPECT_EQ(buffer[0], 0x42);
    EXPECT_EQ(buffer[2 * kMiB + 5], 0);
    EXPECT_FALSE(disk.Read(uint64_t(0), buffer.data(), 0));
}

// Rewrites the BAT entry of VHD block 0 in a closed file.
void SetBatEntry(const boost::filesystem::path& file, uint64_t tableOffset, uint32_t entry)
{
    uint8_t bytes[4];
    StoreBE32(bytes, entry);
    int fd = OpenBinaryFile(file, false);
    ASSERT_TRUE(WriteBinaryFile(fd, bytes, 4, int64_t(tableOffset)));
    CloseBinaryFile(fd);
}

TEST_F(VHDFile, AnAllocatedBlockThatCannotBeMappedIsAFailedRead)
{
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 8 * kMiB, 0, nullptr));
    auto p0 = Block(0, 0xAA);
    ASSERT_TRUE(parent.Write(p0, 128, nullptr, false));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
    child.Close(false, false, nullptr);
    // BAT entry far past the end of the file.
    SetBatEntry(m_Dir / "c.vhd", 2048, 0x00100000);
    std::string before = Sha256File(m_Dir / "c.vhd");
    ASSERT_TRUE(child.Open(W("c.vhd")));
    child.m_pDownDisk = &parent;
    std::shared_ptr<CSector4K> out;
    EXPECT_FALSE(child.Read(0, m_Pool, out, 128, nullptr, nullptr));
    std::vector<uint8_t> buffer(512);
    EXPECT_FALSE(child.Read(uint64_t(0), buffer.data(), 512));
    // Through the list read the caller sees zeros and a failure, never the parent's bytes.
    CSectorList blocks;
    EXPECT_FALSE(child.ReadList(0, kB, m_Pool, blocks, nullptr, nullptr, 0));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]->GetDataPtrForRead()[0], 0);
    child.Close(false, false, nullptr);
    EXPECT_EQ(Sha256File(m_Dir / "c.vhd"), before);

    // A mapping error on a block that is there is the same failure.
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Open(W("p.vhd")));
    SetMapFault([](uint64_t offset, size_t length) { return length > 4096; });
    out.reset();
    EXPECT_FALSE(disk.Read(0, m_Pool, out, 128, nullptr, nullptr));
    SetMapFault(nullptr);
    out.reset();
    EXPECT_TRUE(disk.Read(0, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_EQ(out->GetDataPtrForRead()[0], 0xAA);
}

TEST_F(VHDFile, IndexFollowsEveryChangeAndServesOnlyKnownValues)
{
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(m_Dir / "d.vhd"), true));
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, &index));
    EXPECT_EQ(index.GetExtraValue(), 64 * kMiB);
    for (uint32_t b : {0u, 1u, 31u, 32u, 100u})
    {
        auto block = Block(b, uint8_t(b + 1));
        ASSERT_TRUE(disk.Write(block, 128, &index, b == 0));
    }
    disk.WriteEnd(false, &index);
    EXPECT_FALSE(index.IsMapped() && index.GetImageSize() != disk.GetImageSize());
    EXPECT_EQ(index.GetImageSize(), disk.GetImageSize());

    // Every 64 KiB of the file has the SHA-1 of its bytes, but for space
    // the file grew by and nothing wrote, which is marked as holding no data.
    std::string file = FileBytes(m_Dir / "d.vhd");
    ASSERT_EQ(file.size(), disk.GetImageSize());
    const std::string zeros(kB, '\0');
    for (uint64_t at = 0; at < file.size(); at += kB)
    {
        // The file ends in its footer, after the last block: the last piece is short.
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kB, file.size() - at));
        uint32_t stored[5], want[5];
        if (!index.ReadKnownSHA1(at, n, stored))
        {
            ASSERT_TRUE(index.TestBit(at / kB)) << at;
            ASSERT_EQ(file.compare(at, n, zeros, 0, n), 0) << at;
            continue;
        }
        calcu_sha1(file.data() + at, n, want);
        ASSERT_EQ(0, std::memcmp(stored, want, 20)) << at;
    }
    for (uint32_t b : {0u, 1u, 31u, 32u, 100u})
    {
        uint64_t at = 0;
        uint32_t stored[5];
        ASSERT_TRUE(disk.GetImageOffset(b, at));
        EXPECT_TRUE(index.ReadKnownSHA1(at, kB, stored)) << b;
    }

    // A read asks the index only for a known value: a cleared entry is computed.
    uint64_t dataAt = 0;
    ASSERT_TRUE(disk.GetImageOffset(1, dataAt));
    ASSERT_TRUE(index.UpdateIndex(dataAt, nullptr, kB, false));
    std::shared_ptr<CSector4K> out;
    uint32_t sha1[5], want[5];
    ASSERT_TRUE(disk.Read(1, m_Pool, out, 128, &index, &sha1));
    calcu_sha1(out->GetDataPtrForRead(), kB, want);
    EXPECT_EQ(0, std::memcmp(sha1, want, 20));
    disk.Close(false, false, &index);
    EXPECT_FALSE(index.IsOpen());
}

TEST_F(VHDFile, RawTransferExtendsOnWriteAndRefusesReadsPastTheEnd)
{
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 8 * kMiB, 0, nullptr));
    uint8_t bytes[1000];
    std::memset(bytes, 0x3C, sizeof(bytes));
    uint32_t done = 0;
    EXPECT_FALSE(disk.ReadImage(131072 - 10, bytes, 100, &done));
    ASSERT_TRUE(disk.WriteImage(131072 + 500, bytes, 1000, &done));
    EXPECT_EQ(done, 1000u);
    EXPECT_EQ(disk.GetImageSize(), 131072u + 1500);
    uint8_t back[1000] = {};
    ASSERT_TRUE(disk.ReadImage(131072 + 500, back, 1000, &done));
    EXPECT_EQ(0, std::memcmp(back, bytes, 1000));

    // The list read lends views; the file's short last block is a copy.
    CSectorList blocks{std::make_shared<CSector4K>(), std::make_shared<CSector4K>(), std::make_shared<CSector4K>()};
    ASSERT_TRUE(disk.ReadImageList(65536, 65536 + 1500, blocks, 0));
    EXPECT_TRUE(blocks[0]->m_Region != nullptr);
    EXPECT_TRUE(blocks[1]->m_Region == nullptr);
    EXPECT_EQ(blocks[1]->GetDataPtrForRead()[500], 0x3C);
    EXPECT_EQ(blocks[1]->GetDataPtrForRead()[kB - 1], 0);
    EXPECT_FALSE(disk.ReadImageList(65536, 65536 + 1501, blocks, 0));

    // SetImageSize drops a reserve, so WriteEnd cannot trim transferred bytes.
    auto block = Block(0, 1);
    ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
    ASSERT_GT(disk.GetAppendCount(), 0u);
    ASSERT_TRUE(disk.SetImageSize(4 * kMiB, 0, nullptr));
    CSectorList list{Block(0, 0x66)};
    ASSERT_TRUE(disk.WriteImageList(list, 4 * kMiB - kB, kB, 128, nullptr, false));
    disk.WriteEnd(false, nullptr);
    EXPECT_EQ(FileSize(m_Dir / "d.vhd"), int64_t(4 * kMiB));
}

TEST_F(VHDFile, AllocationNeverPutsABitmapAtTheTableLimit)
{
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, nullptr));
    // Grow the file (sparse) to 2 TiB less 2 MiB: one more block's bitmap
    // sector still fits in a table entry, the one after it would not.
    const uint64_t limit = 0xFFFFFFFFull * 512;
    if (!disk.SetImageSize((1ull << 41) - 2 * kMiB, 0, nullptr))
        GTEST_SKIP() << "the temporary file system refuses a 2 TiB sparse file";
    auto b0 = Block(0, 1);
    ASSERT_TRUE(disk.Write(b0, 128, nullptr, false));
    uint64_t at = 0;
    ASSERT_TRUE(disk.GetImageOffset(0, at));
    EXPECT_LT(at, limit);
    // The next VHD block would need a sector past the limit: refused, not wrapped.
    auto b32 = Block(32, 2);
    EXPECT_FALSE(disk.Write(b32, 128, nullptr, false));
    EXPECT_FALSE(disk.GetImageOffset(32, at));
    std::shared_ptr<CSector4K> out;
    ASSERT_TRUE(disk.Read(0, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_EQ(out->GetDataPtrForRead()[0], 1);
    disk.Close(true, true, nullptr);
}

// The index goes read-only and every later view of the whole index file
// fails, so it can no longer clear an entry.
void BreakIndex(CFileIndex& index)
{
    ASSERT_TRUE(index.ChangeToReadWriteMode(boost::interprocess::read_only, false));
    SetMapFault([](uint64_t, size_t length) { return length == CFileIndex::kFileSize; });
}

TEST_F(VHDFile, AWriteWhoseIndexEntriesCannotBeClearedChangesNothing)
{
    struct Case
    {
        const char* name;
        uint32_t block;
        bool endFirst;  // trim the reserve first: the new block grows the file
    } cases[] = {
        {"rewrite of a block", 0, false},
        {"new block from the reserve", 32, false},
        {"new block growing the file", 64, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto path = m_Dir / "d.vhd";
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, &index));
        auto first = Block(0, 0x11);
        ASSERT_TRUE(disk.Write(first, 128, &index, true));
        if (c.endFirst)
            disk.WriteEnd(false, &index);
        const std::string before = Sha256File(path);
        BreakIndex(index);
        auto block = Block(c.block, 0x22);
        EXPECT_FALSE(disk.Write(block, 128, &index, true));
        SetMapFault(nullptr);
        EXPECT_EQ(Sha256File(path), before);
        std::shared_ptr<CSector4K> out;
        ASSERT_TRUE(disk.Read(c.block, m_Pool, out, 128, nullptr, nullptr));
        EXPECT_EQ(out->GetDataPtrForRead()[0], c.block == 0 ? 0x11 : 0);
        disk.Close(false, false, nullptr);
        index.Close(true, true);
    }
}

TEST_F(VHDFile, AReserveWhoseFooterCannotMoveIsKeptAndTheFileStillOpens)
{
    const auto path = m_Dir / "d.vhd";
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, &index));
    auto block = Block(0, 0x33);
    ASSERT_TRUE(disk.Write(block, 128, &index, true));
    const uint64_t withReserve = disk.GetImageSize();
    BreakIndex(index);
    disk.WriteEnd(false, &index);
    SetMapFault(nullptr);
    EXPECT_EQ(FileBytes(path).size(), withReserve);
    disk.Close(false, false, nullptr);
    CVHDFile again(m_Server);
    ASSERT_TRUE(again.Open(W("d.vhd")));
    std::shared_ptr<CSector4K> out;
    ASSERT_TRUE(again.Read(0, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_EQ(out->GetDataPtrForRead()[0], 0x33);
    index.Close(true, true);
}

TEST_F(VHDFile, AChildMergeReadNeverPassesOffOwnBytesAsTheParentsOrFailureAsSuccess)
{
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 8 * kMiB, 0, nullptr));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
    child.m_pDownDisk = &parent;
    auto own = Block(0, 0xCC, 0, 8);
    ASSERT_TRUE(child.Write(own, 8, nullptr, false));
    // Bytes in a sector the child does not mark (left there by an older write).
    uint64_t dataAt = 0;
    ASSERT_TRUE(child.GetImageOffset(0, dataAt));
    std::vector<uint8_t> stale(512, 0x5A);
    ASSERT_TRUE(child.WriteImage(dataAt + 4096, stale.data(), 512, nullptr));

    // Parent block unallocated: what the child does not hold reads as zeros.
    std::shared_ptr<CSector4K> out;
    uint32_t sha1[5], want[5];
    ASSERT_TRUE(child.Read(0, m_Pool, out, 128, nullptr, &sha1));
    const uint8_t* d = out->GetDataPtrForRead();
    EXPECT_EQ(d[0], 0xCC);
    EXPECT_EQ(d[4096], 0);
    calcu_sha1(d, kB, want);
    EXPECT_EQ(0, std::memcmp(sha1, want, 20));

    // Parent unreadable: a failure, not the child's sectors alone.
    parent.Close(false, false, nullptr);
    out.reset();
    EXPECT_FALSE(child.Read(0, m_Pool, out, 128, nullptr, nullptr));
    child.Close(false, false, nullptr);
}

TEST_F(VHDFile, AByteWriteCompletesItsEdgeSectorsFromTheWholeChain)
{
    // Grandparent holds 0x77; the parent holds a few sectors of its own in
    // the same block, not the ones the child's edge sectors fall in.
    CVHDFile grand(m_Server);
    ASSERT_TRUE(grand.Create(W("g.vhd"), 8 * kMiB, 0, nullptr));
    auto fill = Block(0, 0x77);
    ASSERT_TRUE(grand.Write(fill, 128, nullptr, false));
    CVHDFile parent(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(parent.CreateSubDisk(m_Dir / "p.vhd", &grand, 0, nullptr));
    parent.m_pDownDisk = &grand;
    auto mid = Block(0, 0x55, 100, 104);
    ASSERT_TRUE(parent.Write(mid, 4, nullptr, false));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
    child.m_pDownDisk = &parent;

    std::vector<uint8_t> ones(1000, 0x01);
    ASSERT_TRUE(child.Write(uint64_t(300), ones.data(), 1000));  // sectors 0 to 2, both ends partial
    std::shared_ptr<CSector4K> out;
    ASSERT_TRUE(child.Read(0, m_Pool, out, 128, nullptr, nullptr));
    const uint8_t* d = out->GetDataPtrForRead();
    EXPECT_EQ(d[299], 0x77);
    EXPECT_EQ(d[300], 0x01);
    EXPECT_EQ(d[1299], 0x01);
    EXPECT_EQ(d[1300], 0x77);
    EXPECT_EQ(d[100 * 512], 0x55);

    // The chain below cannot be read: the write fails and marks nothing.
    parent.Close(false, false, nullptr);
    EXPECT_FALSE(child.Write(uint64_t(kB + 10), ones.data(), 100));
    uint64_t dataAt = 0;
    ASSERT_TRUE(child.GetImageOffset(0, dataAt));
    uint8_t bits = 0xEE;  // sector 128 is the top bit of bitmap byte 16
    ASSERT_TRUE(child.ReadImage(dataAt - 512 + 16, &bits, 1, nullptr));
    EXPECT_EQ(bits, 0);
    child.Close(false, false, nullptr);
}

// The merge of a child into its parent.
class Merge : public VHDFixture
{
protected:
    static void Listen(_writebackstatus* status, void* context)
    {
        auto* self = static_cast<Merge*>(context);
        self->m_Reports.push_back({status->Percent.load(), status->Result.load(), status->Final.load()});
        if (self->m_nAbortAfter && self->m_Reports.size() == self->m_nAbortAfter)
            self->m_Command.m_nAbort = 1;
    }
    void SetUp() override
    {
        m_Command.m_Para.SystemDiskID = 5;
        m_Command.m_Para.ComputerID = 9;
        m_Command.m_Para.Callback = &Listen;
        m_Command.m_Para.CallbackContext = this;
    }
    struct Report
    {
        uint32_t percent;
        int32_t result, final;
    };
    std::vector<Report> m_Reports;
    size_t m_nAbortAfter = 0;
    _writebackcommand m_Command;
};

TEST_F(Merge, ProgressOfA150PartMergeReportsEveryPercentOnce)
{
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 16 * kMiB, 0, nullptr));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
    child.m_pDownDisk = &parent;
    for (uint32_t b = 0; b < 150; ++b)
    {
        auto block = Block(b, uint8_t(b), 0, b % 2 ? 128 : 64);
        ASSERT_TRUE(child.Write(block, 128, nullptr, false));
    }
    ASSERT_TRUE(child.WriteToDownDisk(&m_Command, std::make_shared<CSector4K>()));
    ASSERT_EQ(m_Reports.size(), 101u);
    EXPECT_EQ(m_Reports[0].percent, 1u);  // after the second part
    EXPECT_EQ(m_Reports[99].percent, 100u);
    EXPECT_EQ(m_Reports[100].final, 1);
    EXPECT_EQ(m_Reports[100].result, 1);
    EXPECT_EQ(m_Command.m_Status.TotalSaveSize.load(), 150u * kB);
    EXPECT_EQ(m_Command.m_Status.SystemDiskID.load(), 5u);

    // Only the child's sectors changed in the parent.
    std::shared_ptr<CSector4K> out;
    ASSERT_TRUE(parent.Read(6, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_EQ(out->GetDataPtrForRead()[0], 6);
    EXPECT_TRUE(out->HasSector(63));
    EXPECT_FALSE(out->HasSector(64));
}

TEST_F(Merge, AbortAndEmptyChildAndMissingParentEndAsTheProtocolSays)
{
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W("p.vhd"), 16 * kMiB, 0, nullptr));
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));

    // No down disk.
    EXPECT_FALSE(child.WriteToDownDisk(&m_Command, std::make_shared<CSector4K>()));
    ASSERT_EQ(m_Reports.size(), 1u);
    EXPECT_EQ(m_Reports[0].result, 0);
    EXPECT_EQ(m_Reports[0].final, 1);

    // Nothing in the child.
    child.m_pDownDisk = &parent;
    m_Reports.clear();
    EXPECT_FALSE(child.WriteToDownDisk(&m_Command, std::make_shared<CSector4K>()));
    ASSERT_EQ(m_Reports.size(), 1u);
    EXPECT_EQ(m_Reports[0].result, 0);

    for (uint32_t b = 0; b < 64; ++b)
    {
        auto block = Block(b, 0x44);
        ASSERT_TRUE(child.Write(block, 128, nullptr, false));
    }
    // Aborted before the first block: nothing written, the end still reported.
    m_Reports.clear();
    m_Command.m_nAbort = 1;
    EXPECT_FALSE(child.WriteToDownDisk(&m_Command, std::make_shared<CSector4K>()));
    ASSERT_EQ(m_Reports.size(), 1u);
    EXPECT_EQ(m_Reports[0].result, 1);
    EXPECT_EQ(m_Reports[0].final, 1);
    uint64_t at = 0;
    EXPECT_FALSE(parent.GetImageOffset(0, at));

    // Aborted between VHD blocks: the first VHD block (32 parts) is written.
    m_Reports.clear();
    m_Command.m_nAbort = 0;
    m_nAbortAfter = 2;
    EXPECT_FALSE(child.WriteToDownDisk(&m_Command, std::make_shared<CSector4K>()));
    EXPECT_EQ(m_Reports.back().final, 1);
    EXPECT_TRUE(parent.GetImageOffset(31, at));
    EXPECT_FALSE(parent.GetImageOffset(32, at));
}
}  // namespace

// A sector whose bitmap bit is clear reads as zeros on a base and as the
// parent on a child, also once other sectors of its block are marked and
// after a later write into that block. The unmarked bytes in the file are
// what a kill -9 between a data copy and its bitmap update leaves.
TEST_F(VHDFile, UnmarkedSectorsOfAMarkedBlockReadAsZerosOrTheParent)
{
    for (bool child : {false, true})
    {
        SCOPED_TRACE(child ? "child" : "base");
        CVHDFile parent(m_Server);
        ASSERT_TRUE(parent.Create(W("p.vhd"), 8 * kMiB, 0, nullptr));
        auto below = Block(0, 0xAA, 0, 16);  // sectors 0..15
        ASSERT_TRUE(parent.Write(below, 16, nullptr, false));
        CVHDFile top(m_Server, DISK_OPEN_RESTORE);
        CVHDFile* disk = &parent;
        std::vector<uint32_t> stale = {20, 127};
        if (child)
        {
            ASSERT_TRUE(top.CreateSubDisk(m_Dir / "c.vhd", &parent, 0, nullptr));
            top.m_pDownDisk = &parent;
            disk = &top;
            auto own = Block(0, 0xCC, 0, 4);  // sectors 0..3
            ASSERT_TRUE(top.Write(own, 4, nullptr, false));
            stale.push_back(8);
        }
        uint64_t dataAt = 0;
        ASSERT_TRUE(disk->GetImageOffset(0, dataAt));
        const std::vector<uint8_t> junk(512, 0x5A);
        for (uint32_t s : stale)
            ASSERT_TRUE(disk->WriteImage(dataAt + s * 512, const_cast<uint8_t*>(junk.data()), 512, nullptr));
        for (int round = 0; round < 2; ++round)
        {
            SCOPED_TRACE(round);
            std::shared_ptr<CSector4K> out;
            uint32_t sha1[5], want[5];
            ASSERT_TRUE(disk->Read(0, m_Pool, out, 128, nullptr, &sha1));
            const uint8_t* d = out->GetDataPtrForRead();
            EXPECT_EQ(d[0], child ? 0xCC : 0xAA);
            EXPECT_EQ(d[8 * 512], 0xAA) << "sector 8: the parent's";
            EXPECT_EQ(d[20 * 512], 0) << "sector 20: nobody wrote it";
            EXPECT_EQ(d[127 * 512 + 511], 0) << "sector 127: nobody wrote it";
            calcu_sha1(d, kB, want);
            EXPECT_EQ(0, std::memcmp(sha1, want, 20));
            if (!child)
            {
                std::vector<uint8_t> bytes(kB, 0xFF);
                ASSERT_TRUE(disk->Read(uint64_t(0), bytes.data(), kB));
                EXPECT_EQ(0, std::memcmp(bytes.data(), d, kB)) << "the byte read agrees";
            }
            // A later write into another sector of the block changes no other sector.
            auto later = Block(0, 0x77, 100, 101);
            ASSERT_TRUE(disk->Write(later, 1, nullptr, false));
        }
        top.Close(false, true, nullptr);
        parent.Close(false, true, nullptr);
    }
}

// Sizes whose last blocks a BAT entry could not reach are refused at
// create; at the largest one made, the last sector of the disk can be
// written once every block before it is allocated (the file grown sparse
// to where those blocks would end).
TEST_F(VHDFile, EveryBlockOfTheLargestSizeMadeCanBeAllocated)
{
    const uint64_t max = CVHDFile::MaxDiskSize();
    EXPECT_EQ(max % CVHDFile::kDefaultBlockSize, 0u);
    EXPECT_LT(max, 2040 * kGiB) << "a 2 MiB block takes a 2 MiB + 64 KiB stride";
    EXPECT_EQ(CVHDFile::MaxDiskSize(1000), 0u);
    for (uint64_t size : {max + 512, max + CVHDFile::kDefaultBlockSize, uint64_t(2040 * kGiB), uint64_t((1ull << 53) + 2 * kMiB), uint64_t(4437674023997232469ull), ~uint64_t(0)})
    {
        SCOPED_TRACE(size);
        CVHDFile disk(m_Server);
        EXPECT_FALSE(disk.Create(W("big.vhd"), size, 0, nullptr));
        EXPECT_FALSE(disk.IsOpen());
        EXPECT_FALSE(boost::filesystem::exists(m_Dir / "big.vhd"));
    }
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("max.vhd"), max, 0, nullptr));
    const uint32_t n = disk.GetMaxTableEntries();
    EXPECT_EQ(uint64_t(n) * CVHDFile::kDefaultBlockSize, max);
    EXPECT_EQ(disk.GetCapacity(), max);
    // The first block goes at the table's end rounded to 64 KiB; n - 1 strides on, the last.
    const uint64_t first = (disk.GetImageSize() - 512 + kB - 1) / kB * kB;
    if (!disk.SetImageSize(first + uint64_t(n - 1) * disk.Stride() + 512, 0, nullptr))
        GTEST_SKIP() << "the temporary file system refuses a 2 TiB sparse file";
    std::vector<uint8_t> sector(512, 0x6C), back(512, 0);
    ASSERT_TRUE(disk.Write(max - 512, sector.data(), 512));
    ASSERT_TRUE(disk.Read(max - 512, back.data(), 512));
    EXPECT_EQ(back, sector);
    uint64_t at = 0;
    ASSERT_TRUE(disk.GetImageOffset(static_cast<uint32_t>((max - CVHDFile::kDefaultBlockSize) / kB), at));
    EXPECT_LT((at - disk.BitmapBytes()) / 512, 0xFFFFFFFFull) << "a bitmap sector at or past the limit";
    disk.Close(true, true, nullptr);
}

// A kill between growing the file for new blocks and moving the footer
// leaves zeros where the end footer belongs; the next growth must still end
// the file in the footer, not in a copy of those zeros.
TEST_F(VHDFile, GrowthAfterAKillBeforeTheFooterMovedEndsInTheFooter)
{
    const auto path = m_Dir / "d.vhd";
    {
        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Create(W("d.vhd"), 64 * kMiB, 0, nullptr));
        auto block = Block(0, 0x11);
        ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
        disk.Close(false, false, nullptr);
        ASSERT_EQ(disk.GetAppendCount(), 0u);
    }
    const std::string footer = FileBytes(path).substr(0, 512);
    const uint64_t stride = 2 * kMiB + kB;
    boost::filesystem::resize_file(path, FileBytes(path).size() + 10 * stride);
    {
        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Open(W("d.vhd")));
        auto block = Block(32, 0x22);
        ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
        disk.Close(false, false, nullptr);
    }
    const std::string bytes = FileBytes(path);
    ASSERT_GT(bytes.size(), 512u);
    EXPECT_EQ(bytes.substr(bytes.size() - 512), footer);
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Open(W("d.vhd")));
    for (uint32_t b : {0u, 32u})
    {
        std::shared_ptr<CSector4K> out;
        ASSERT_TRUE(disk.Read(b, m_Pool, out, 128, nullptr, nullptr));
        EXPECT_EQ(out->GetDataPtrForRead()[kB - 1], b == 0 ? 0x11 : 0x22) << b;
    }
    disk.Close(false, false, nullptr);
    if (HavePeer("qemu-io"))
    {
        PeerResult io = RunPeer("qemu-io -r -f vpc -c 'read -P 0x11 0 64k' -c 'read -P 0x22 2M 64k' " +
                                Quote(path.string()) + " 2>&1");
        EXPECT_EQ(io.status, 0) << io.output;
        EXPECT_EQ(io.output.find("fail"), std::string::npos) << io.output;
    }
}

// Raw image writes into a sparse VHD on a file system that fills up: the
// write that finds no room answers false (the room is claimed before the
// bytes go through the mapping, which would otherwise fault), and what was
// written before reads back.
TEST(VHDFileFullDisk, RawWritesOnAFullFileSystemAnswerFalse)
{
    CTempDir dir("orvane-vhd-full");
    if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    {
        CTempDir config;
        CiSCSIServer server(config.path());
        CVHDFile disk(server);
        ASSERT_TRUE(disk.Create(utf82ws((dir.path() / "d.vhd").string()), 64 * kMiB, 0, nullptr));
        const uint64_t start = disk.GetImageSize();
        ASSERT_TRUE(disk.SetImageSize(start + 32 * kMiB, 0, nullptr));
        std::vector<uint8_t> chunk(kMiB, 0x5C);
        uint64_t at = start;
        while (at < start + 32 * kMiB && disk.WriteImage(at, chunk.data(), kMiB, nullptr))
            at += kMiB;
        EXPECT_LT(at, start + 32 * kMiB) << "32 MiB went into an 8 MiB file system";
        EXPECT_GT(at, start);
        std::vector<uint8_t> back(kMiB, 0);
        ASSERT_TRUE(disk.ReadImage(start, back.data(), kMiB, nullptr));
        EXPECT_EQ(back, chunk);
        disk.Close(true, false, nullptr);
    }
    ::umount2(dir.path().c_str(), MNT_DETACH);
}
