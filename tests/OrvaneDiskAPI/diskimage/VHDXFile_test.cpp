#include "OrvaneDiskAPI/diskimage/VHDXFile.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "tests/OrvaneDiskAPI/diskimage/VHDXVMDKFixture.h"

using namespace imagetest;
using namespace vhdx;

namespace
{
class VHDXFileTest : public CImageTest
{
protected:
    std::unique_ptr<CVHDXFile> Disk() { return std::make_unique<CVHDXFile>(m_Server); }

    // Sets bytes of a file in place (both header copies, table copies...).
    void Patch(const std::string& file, uint64_t at, const void* bytes, size_t length)
    {
        int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, length, off_t(at)), ssize_t(length));
        ::close(fd);
    }
    VHDX_HEADER Header(const std::string& file, uint64_t at)
    {
        VHDX_HEADER h;
        int fd = ::open(file.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, h.m_Bytes, kHeaderSize, off_t(at)), ssize_t(kHeaderSize));
        ::close(fd);
        return h;
    }
    void PutHeader(const std::string& file, uint64_t at, VHDX_HEADER h)
    {
        Put32(h.m_Bytes, kHdrChecksum, VHDXChecksum(h));
        Patch(file, at, h.m_Bytes, kHeaderSize);
    }
};
}  // namespace

TEST_F(VHDXFileTest, CreateSizesAndReserve)
{
    struct Case
    {
        uint64_t size, reserve, fileSize, afterEnd;
    } cases[] = {
        {1ull << 30, 0, 4 * MiB, 4 * MiB},
        {1ull << 30, 1, 14 * MiB, 4 * MiB},
        {1ull << 30, 10 * MiB, 14 * MiB, 4 * MiB},
        {1ull << 30, 11 * MiB, 16 * MiB, 4 * MiB},  // ceiling(11 / 2) blocks
        {5ull << 30, 0, 4 * MiB, 4 * MiB},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.size << " reserve " << c.reserve);
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(WPath("c.vhdx"), c.size, c.reserve, nullptr));
        EXPECT_EQ(disk->GetImageSize(), c.fileSize);
        EXPECT_EQ(FileSize(m_Dir / "c.vhdx"), int64_t(c.fileSize));
        EXPECT_EQ(disk->GetCapacity(), c.size);
        EXPECT_EQ(disk->GetFormatType(), 9);
        EXPECT_EQ(disk->GetBlockSize(), 2 * MiB);
        disk->WriteEnd(false, nullptr);
        EXPECT_EQ(FileSize(m_Dir / "c.vhdx"), int64_t(c.afterEnd));
        ASSERT_TRUE(disk->Close(false, false, nullptr));
        PeerResult check = RunPeer("qemu-img check -f vhdx " + Quote(m_Dir.File("c.vhdx")));
        EXPECT_EQ(check.status, 0) << check.output;
    }
    auto disk = Disk();
    EXPECT_FALSE(disk->Create(WPath("big.vhdx"), kMaxDiskSize + 1, 0, nullptr));
    EXPECT_FALSE(disk->IsOpen());
    // Not a multiple of 512: the object keeps the size given, the file the rounded one.
    ASSERT_TRUE(disk->Create(WPath("odd.vhdx"), 1000, 0, nullptr));
    EXPECT_EQ(disk->GetCapacity(), 1000u);
    disk->Close(false, false, nullptr);
    ASSERT_TRUE(disk->Open(WPath("odd.vhdx")));
    EXPECT_EQ(disk->GetCapacity(), 1024u);
}

// Full, partial and empty sector maps into new and existing payload blocks,
// block reads of written and unwritten blocks, the reserve, and qemu reading
// the result.
TEST_F(VHDXFileTest, WritesReadBackAndQemuAgrees)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const uint64_t size = 64 * MiB;
    const std::string file = m_Dir.File("w.vhdx");
    CDiskModel model(size);
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("w.vhdx"), size, 0, nullptr));

    uint8_t firstSectors[16] = {0xFF};  // sectors 0 to 7
    uint8_t noSectors[16] = {};
    struct Step
    {
        uint32_t block;
        const uint8_t* map;
    } steps[] = {
        {0, nullptr},           // payload block 0
        {40, firstSectors},     // payload block 1: the rest of it reads as zeros
        {1023, nullptr},        // the last sector block of the disk, payload block 31
        {5, noSectors},         // writes nothing, allocates nothing
        {1, firstSectors},      // existing payload block, second sector block
    };
    for (const Step& s : steps)
    {
        auto block = MakeBlock(s.block, 1, s.map);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        model.Block(*block);
    }
    EXPECT_EQ(disk->ReserveCount(), 2u);  // three of the five reserved blocks taken
    EXPECT_EQ(disk->GetImageSize(), 4 * MiB + 10 * MiB);
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    ASSERT_TRUE(disk->Close(false, false, nullptr));
    EXPECT_EQ(FileSize(m_Dir / "w.vhdx"), int64_t(4 * MiB + 3 * 2 * MiB));  // cut after the third

    ASSERT_TRUE(disk->Open(WPath("w.vhdx")));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    uint32_t sha1[5], expected[5];
    std::shared_ptr<CSector4K> block;
    ASSERT_TRUE(disk->Read(1023, m_Pool, block, 128, nullptr, &sha1));
    calcu_sha1(model.At(1023ull * kBlock), kBlock, expected);
    EXPECT_EQ(std::memcmp(sha1, expected, 20), 0);
    EXPECT_TRUE(block->IsMapFull());
    block.reset();
    ASSERT_TRUE(disk->Read(100, m_Pool, block, 128, nullptr, &sha1));  // never written
    EXPECT_TRUE(block->IsMapEmpty());
    EXPECT_EQ(std::memcmp(block->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock), 0);
    const uint32_t zero[5] = {};
    EXPECT_EQ(std::memcmp(sha1, zero, 20), 0);

    // Byte ranges: inside written blocks they read; touching an unwritten one fails.
    std::vector<uint8_t> bytes(3 * kBlock);
    EXPECT_TRUE(disk->Read(0, bytes.data(), 2 * kBlock));
    EXPECT_EQ(std::memcmp(bytes.data(), model.At(0), 2 * kBlock), 0);
    std::vector<uint8_t> far(1000, 0x55);
    EXPECT_FALSE(disk->Read(10 * MiB, far.data(), 1000));
    EXPECT_EQ(far, std::vector<uint8_t>(1000, 0));
    // A byte write across two payload blocks, one of them new.
    std::vector<uint8_t> text(5000, 0x3C);
    ASSERT_TRUE(disk->Write(4 * MiB - 2000, text.data(), 5000));
    model.Bytes(4 * MiB - 2000, text.data(), 5000);
    disk->Close(false, false, nullptr);
    ExpectQemuSees(file, "vhdx", model);
}

// qemu places the BAT at 2 MiB, uses 8 MiB blocks and marks zeroed blocks
// PAYLOAD_BLOCK_ZERO; we read its image as it does and write into it so
// that it still checks clean.
TEST_F(VHDXFileTest, ImageMadeByQemuReadAndWritten)
{
    ORVANE_REQUIRE_PEER("qemu-io");
    const std::string file = m_Dir.File("q.vhdx");
    ASSERT_EQ(RunPeer("qemu-img create -q -f vhdx " + Quote(file) + " 64M").status, 0);
    PeerResult io = RunPeer("qemu-io -f vhdx -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 33554944 64k' "
                            "-c 'write -P 0xef 67104768 4k' -c 'write -P 0x11 16M 8M' -c 'write -z 16M 8M' " +
                            Quote(file));
    ASSERT_EQ(io.status, 0) << io.output;
    ASSERT_EQ(RunPeer("qemu-img convert -f vhdx -O raw " + Quote(file) + " " + Quote(m_Dir.File("q.raw"))).status, 0);
    CDiskModel model(64 * MiB);
    const std::string raw = ReadText(m_Dir / "q.raw");
    ASSERT_EQ(raw.size(), model.Size());
    model.Bytes(0, raw.data(), raw.size());

    auto disk = Disk();
    ASSERT_TRUE(disk->Open(std::wstring(file.begin(), file.end())));
    EXPECT_EQ(disk->GetBlockSize(), 8 * MiB);
    EXPECT_EQ(disk->m_nBatOffset, 2 * MiB);
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));

    // Into blocks in the zero state (payload blocks 1 and 5) and into a present one.
    for (uint32_t b : {200u, 3u, 700u})
    {
        auto block = MakeBlock(b, 7);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        model.Block(*block);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    disk->Close(false, false, nullptr);
    ExpectQemuSees(file, "vhdx", model);
}

// A block larger than the 10 MiB reserve still gets one block reserved.
TEST_F(VHDXFileTest, BlocksLargerThanTheReserveAreAllocated)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const std::string file = m_Dir.File("l.vhdx");
    ASSERT_EQ(RunPeer("qemu-img create -q -f vhdx -o block_size=32M " + Quote(file) + " 64M").status, 0);
    CDiskModel model(64 * MiB);
    auto disk = Disk();
    ASSERT_TRUE(disk->Open(std::wstring(file.begin(), file.end())));
    ASSERT_EQ(disk->GetBlockSize(), 32 * MiB);
    for (uint32_t b : {0u, 600u, 601u})
    {
        auto block = MakeBlock(b, 5);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false)) << b;
        model.Block(*block);
    }
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    disk->Close(false, false, nullptr);
    ExpectQemuSees(file, "vhdx", model);
}

// Refused files are left byte for byte as they were.
TEST_F(VHDXFileTest, BadHeadersAndUnservableFiles)
{
    const std::string file = m_Dir.File("b.vhdx");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(WPath("b.vhdx"), 64 * MiB, 0, nullptr));
        auto block = MakeBlock(2, 3);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        disk->Close(false, false, nullptr);
    }
    const std::string clean = ReadText(m_Dir / "b.vhdx");
    const VHDX_HEADER good = Header(file, kHeader1Offset);
    ASSERT_TRUE(StartLog());
    struct Case
    {
        const char* name;
        std::function<void()> damage;
        bool opens;
        const char* logged = nullptr;  // the open error's reason
    } cases[] = {
        {"bad header 1 opens on header 2",
         [&] {
             uint8_t junk = 0x99;
             Patch(file, kHeader1Offset + 300, &junk, 1);
         },
         true},
        {"equal sequence numbers, other contents",
         [&] {
             VHDX_HEADER h = good;
             h.m_Bytes[400] = 1;
             PutHeader(file, kHeader2Offset, h);
         },
         false},
        {"log GUID",
         [&] {
             for (uint64_t at : {kHeader1Offset, kHeader2Offset})
             {
                 VHDX_HEADER h = good;
                 h.m_Bytes[kHdrLogGuid] = 0x77;
                 PutHeader(file, at, h);
             }
         },
         false, "log GUID"},
        {"has parent",
         [&] {
             uint8_t flags[4] = {kFlagHasParent, 0, 0, 0};
             Patch(file, kMetadataOffset + kMetadataValuesOffset + kValFlags, flags, 4);
         },
         false, "has parent"},
        {"block size not a power of two",
         [&] {
             uint8_t size[4];
             Put32(size, 0, 3 * MiB);
             Patch(file, kMetadataOffset + kMetadataValuesOffset + kValBlockSize, size, 4);
         },
         false, "block size"},
        {"cut inside the region tables", [&] { ASSERT_EQ(::truncate(file.c_str(), 200 * KiB), 0); }, false},
        {"cut inside the BAT", [&] { ASSERT_EQ(::truncate(file.c_str(), 3 * MiB + 100), 0); }, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        WriteText(m_Dir / "b.vhdx", clean);
        c.damage();
        const std::string before = Sha256File(file);
        auto disk = Disk();
        ASSERT_EQ(disk->Open(std::wstring(file.begin(), file.end())), c.opens);
        if (c.opens)
        {
            std::shared_ptr<CSector4K> block;
            ASSERT_TRUE(disk->Read(2, m_Pool, block, 128, nullptr, nullptr));
            uint8_t expected[kBlock];
            Pattern(2, 3, expected);
            EXPECT_EQ(std::memcmp(block->GetDataPtrForRead(), expected, kBlock), 0);
        }
        else
        {
            EXPECT_FALSE(disk->IsOpen());
            EXPECT_EQ(disk->GetCapacity(), 0u);
        }
        disk->Close(false, false, nullptr);
        EXPECT_EQ(Sha256File(file), before);
        if (c.logged)
        {
            EXPECT_NE(LogText().find("ERROR!!! CVHDXFile open error: " + std::string(c.logged) + ", path:" + file),
                      std::string::npos)
                << LogText();
        }
    }
}

// A new disk without a random id would share its id with others: no file.
TEST_F(VHDXFileTest, CreateFailsWithoutRandomSource)
{
    const std::string file = m_Dir.File("r.vhdx");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        // getrandom answers EIO from here on.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {uint16_t(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(3);
        CVHDXFile disk(m_Server);
        const bool made = disk.Create(std::wstring(file.begin(), file.end()), 64 * MiB, 0, nullptr);
        ::_exit(made ? 1 : IsFile(file) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto disk = Disk();
    EXPECT_TRUE(disk->Create(WPath("r.vhdx"), 64 * MiB, 0, nullptr));  // the same call with the source working
}

// Random damage to the structures must be refused or served, never crash,
// and never change the file.
TEST_F(VHDXFileTest, MutatedStructuresNeverCrash)
{
    const std::string file = m_Dir.File("m.vhdx");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(WPath("m.vhdx"), 64 * MiB, 0, nullptr));
        for (uint32_t b : {0u, 100u, 1000u})
        {
            auto block = MakeBlock(b, 1);
            ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        }
        disk->Close(false, false, nullptr);
    }
    // Everything up to the BAT's first 64 KiB is rewritten each run; the
    // payload behind it stays.
    const size_t prefix = size_t(kBatOffset + 64 * KiB);
    const std::string clean = ReadText(m_Dir / "m.vhdx").substr(0, prefix);
    const uint64_t zones[][2] = {{kHeader1Offset, 128}, {kHeader2Offset, 128}, {kRegion1Offset, 112},
                                 {kMetadataOffset, 200}, {kMetadataOffset + kMetadataValuesOffset, 48},
                                 {kBatOffset, 64}};
    std::mt19937 random(14);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int opened = 0, runs = 0;
    std::string back(prefix, '\0');
    // A fixed first stretch keeps the outcome the same on a loaded machine.
    for (; runs < 400 && (runs < 100 || std::chrono::steady_clock::now() < until); ++runs)
    {
        std::string bytes = clean;
        for (int k = 0; k < 4; ++k)
        {
            const auto& z = zones[random() % std::size(zones)];
            bytes[z[0] + random() % z[1]] = char(random());
        }
        // Re-seal now and then so that damage behind the checksums is reached too.
        if (runs % 2)
            for (uint64_t at : {kHeader1Offset, kHeader2Offset, kRegion1Offset})
            {
                const size_t len = at == kRegion1Offset ? kRegionTableSize : kHeaderSize;
                std::memset(&bytes[at + 4], 0, 4);
                Crc32c crc;
                crc.process_bytes(&bytes[at], len);
                uint8_t sum[4];
                Put32(sum, 0, crc.checksum());
                std::memcpy(&bytes[at + 4], sum, 4);
            }
        Patch(file, 0, bytes.data(), prefix);
        auto disk = Disk();
        if (disk->Open(std::wstring(file.begin(), file.end())))
        {
            ++opened;
            for (uint32_t b : {0u, 100u, 1000u, 1023u, 5000u})
            {
                std::shared_ptr<CSector4K> block;
                uint32_t sha1[5];
                disk->Read(b, m_Pool, block, 128, nullptr, &sha1);
            }
            uint8_t sector[512];
            disk->Read(0, sector, 512);
        }
        disk->Close(false, false, nullptr);
        int fd = ::open(file.c_str(), O_RDONLY);
        ASSERT_EQ(::pread(fd, back.data(), prefix, 0), ssize_t(prefix));
        ::close(fd);
        ASSERT_TRUE(back == bytes) << "run " << runs;
    }
    EXPECT_GT(opened, 0);
    EXPECT_LT(opened, runs);
}

// The index must never vouch for bytes we change, and a read takes its value
// only when the index really knows it.
TEST_F(VHDXFileTest, IndexEntriesClearedByWritesAndUsedOnlyWhenKnown)
{
    const std::string file = m_Dir.File("i.vhdx");
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(file), true));
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("i.vhdx"), 64 * MiB, 0, &index));
    ASSERT_TRUE(index.UpdateImageInfo(0, disk->GetImageSize(), nullptr, nullptr));
    // The index learns of the reserve: its blocks are known to hold nothing.
    ASSERT_TRUE(disk->AppendBlock(1, &index, nullptr));

    // Block 0 lands at the first reserve block, 4 MiB into the file.
    auto block = MakeBlock(0, 1);
    ASSERT_TRUE(disk->Write(block, 128, nullptr, false));  // written without the index
    uint32_t sha1[5], expected[5];
    calcu_sha1(block->GetDataPtrForRead(), kBlock, expected);
    // Bit set, zero entry (space added at the end): computed, not taken.
    std::shared_ptr<CSector4K> read;
    ASSERT_TRUE(disk->Read(0, m_Pool, read, 128, &index, &sha1));
    EXPECT_EQ(std::memcmp(sha1, expected, 20), 0);

    // A known value is taken as it stands (here a deliberately wrong one).
    const uint32_t stored[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(index.WriteImageSHA1(4 * MiB, kBlock, stored));
    read.reset();
    ASSERT_TRUE(disk->Read(0, m_Pool, read, 128, &index, &sha1));
    EXPECT_EQ(std::memcmp(sha1, stored, 20), 0);

    // A write through the index clears it; the next read hashes again.
    const uint8_t firstSector[16] = {0x80};
    auto again = MakeBlock(0, 2, firstSector);
    ASSERT_TRUE(disk->Write(again, 1, &index, false));
    EXPECT_FALSE(index.ReadKnownSHA1(4 * MiB, kBlock, sha1));
    read.reset();
    ASSERT_TRUE(disk->Read(0, m_Pool, read, 128, &index, &sha1));
    calcu_sha1(read->GetDataPtrForRead(), kBlock, expected);
    EXPECT_EQ(std::memcmp(sha1, expected, 20), 0);
    // A new block's BAT entry changes the BAT's file block too.
    ASSERT_TRUE(index.WriteImageSHA1(3 * MiB, kBlock, stored));
    auto fresh = MakeBlock(200, 1);
    ASSERT_TRUE(disk->Write(fresh, 128, &index, false));
    EXPECT_FALSE(index.ReadKnownSHA1(3 * MiB, kBlock, sha1));
    disk->Close(false, false, &index);
}

TEST_F(VHDXFileTest, KilledWriterLeavesAnOpenableImage)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const std::wstring path = WPath("k.vhdx");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(path, 64 * MiB, 0, nullptr));
        disk->Close(false, false, nullptr);
    }
    std::map<uint32_t, uint32_t> model;
    std::mt19937 random(4113);
    std::function<std::unique_ptr<CVHDXFile>()> make = [this] { return Disk(); };
    for (uint32_t run = 1; run <= 50; ++run)
    {
        SCOPED_TRACE(run);
        ASSERT_NO_FATAL_FAILURE(CrashRun(make, path, 1024, run, random, model));
        auto disk = Disk();
        ASSERT_TRUE(disk->Open(path));
        uint8_t expected[kBlock];
        // This run's blocks every time, all blocks every tenth run and at the end.
        const bool all = run % 10 == 0;
        for (const auto& [b, generation] : model)
        {
            if (!all && generation != run)
                continue;
            std::shared_ptr<CSector4K> block;
            ASSERT_TRUE(disk->Read(b, m_Pool, block, 128, nullptr, nullptr));
            Pattern(b, generation, expected);
            ASSERT_EQ(std::memcmp(block->GetDataPtrForRead(), expected, kBlock), 0) << "block " << b;
        }
        disk->Close(true, false, nullptr);
        PeerResult check = RunPeer("qemu-img check -f vhdx " + Quote(m_Dir.File("k.vhdx")));
        ASSERT_EQ(check.status, 0) << check.output;
    }
    EXPECT_GT(model.size(), 0u);
}

// The file's length changed behind the reserve: the next block gets a new
// reserve at the new end, and a length that cannot be set is no success.
TEST_F(VHDXFileTest, SizeChangesDropTheReserveAndFailuresAreReported)
{
    const std::string file = m_Dir.File("s.vhdx");
    CDiskModel model(64 * MiB);
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("s.vhdx"), 64 * MiB, 0, nullptr));
    auto first = MakeBlock(0, 3);
    ASSERT_TRUE(disk->Write(first, 128, nullptr, false));
    model.Block(*first);
    ASSERT_GT(disk->ReserveCount(), 0u);
    const uint64_t used = disk->GetImageSize() - uint64_t(disk->ReserveCount()) * ((uint64_t(disk->GetBlockSize()) + MiB - 1) / MiB * MiB);
    ASSERT_TRUE(disk->SetImageSize(used, 0, nullptr));  // the unused reserve cut off
    auto second = MakeBlock(512, 4);
    ASSERT_TRUE(disk->Write(second, 128, nullptr, false));
    model.Block(*second);
    const uint64_t size = disk->GetImageSize();
    EXPECT_FALSE(disk->SetImageSize(1ull << 63, 1700000000, nullptr));
    EXPECT_EQ(disk->GetImageSize(), size);
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    disk->Close(false, false, nullptr);
    auto again = Disk();
    ASSERT_TRUE(again->Open(std::wstring(file.begin(), file.end())));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*again, model));
    again->Close(false, false, nullptr);
    if (HavePeer("qemu-img"))
        ExpectQemuSees(file, "vhdx", model);
}
