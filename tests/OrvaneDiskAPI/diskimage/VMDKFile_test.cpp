/*
 * Tests the VMDK sparse-disk class against its own expected file layout, against qemu-img and
 * qemu-io as outside readers and writers, and against damaged, mutated and killed-mid-write files.
 * Each test makes a CVMDKFile bound to the fixture's server and drives it through Create or Open,
 * block and byte Write and Read, and Close. Results are compared with a CDiskModel byte image, or
 * with raw file bytes fetched by pread. Bytes and Patch reach the file directly, beside the disk
 * object, so the layout, left-alone and crash checks do not depend on the class under test. Tests
 * that call qemu begin with ORVANE_REQUIRE_PEER for the tool they use.
 */
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"

#include <gtest/gtest.h>

#include "tests/OrvaneDiskAPI/diskimage/VHDXVMDKFixture.h"

using namespace imagetest;
using namespace vmdk;

namespace
{
constexpr uint64_t MiB = 1024 * 1024;

class VMDKFileTest : public CImageTest
{
protected:
    // Each call gives a fresh, unopened disk bound to the fixture's server, so one test can hold
    // several disks in turn.
    std::unique_ptr<CVMDKFile> Disk() { return std::make_unique<CVMDKFile>(m_Server); }

    // Reads `length` raw bytes at `at` straight from the file, bypassing the disk class; a short
    // read fails the test and leaves the rest of the string as zeros.
    std::string Bytes(const std::string& file, uint64_t at, size_t length)
    {
        std::string out(length, '\0');
        int fd = ::open(file.c_str(), O_RDONLY);
        EXPECT_EQ(::pread(fd, out.data(), length, off_t(at)), ssize_t(length));
        ::close(fd);
        return out;
    }
    // Overwrites raw bytes in place with pwrite, keeping the file's length, so damage can be
    // injected behind the disk class.
    void Patch(const std::string& file, uint64_t at, const void* bytes, size_t length)
    {
        int fd = ::open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, bytes, length, off_t(at)), ssize_t(length));
        ::close(fd);
    }
};
}  // namespace

TEST_F(VMDKFileTest, CreateLayoutOfOneGiB)
{
    const std::string file = m_Dir.File("c.vmdk");
    auto disk = Disk();
    // Third argument 0 here, against 10 MiB for odd.vmdk below, which changes whether the reserve
    // exists straight after Create.
    ASSERT_TRUE(disk->Create(WPath("c.vmdk"), 1ull << 30, 0, nullptr));
    // 142848 bytes is 279 sectors: header and descriptor, both directories and their tables, with
    // no grain and no reserve yet.
    EXPECT_EQ(FileSize(m_Dir / "c.vmdk"), 142848);
    EXPECT_EQ(disk->GetCapacity(), 1ull << 30);
    EXPECT_EQ(disk->GetBlockSize(), 65536u);
    EXPECT_EQ(disk->GetFormatType(), 4);
    // The redundant directory sits at sector 21; 32 tables of 4 sectors each fill 22..149, so the
    // primary directory lands at 150.
    EXPECT_EQ(disk->RGDOffset(), 21u * 512);
    EXPECT_EQ(disk->GDOffset(), 150u * 512);
    const std::string rgd = Bytes(file, 21 * 512, 32 * 4), gd = Bytes(file, 150 * 512, 32 * 4);
    for (uint32_t i = 0; i < 32; ++i)
    {
        // Directory entries are flat and 4 sectors apart: redundant table i at 22 + 4i, primary
        // table i at 151 + 4i, the last ending at sector 278.
        EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(rgd.data()), 4 * i), 22 + 4 * i);
        EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(gd.data()), 4 * i), 151 + 4 * i);
    }
    // 2^30 bytes / 512 = 2097152 sectors in the extent line of the text descriptor at sector 1.
    EXPECT_NE(Bytes(file, 512, 600).find("RW 2097152 SPARSE \"c.vmdk\"\n"), std::string::npos);
    // The reserve: 160 grains until the end of writing cuts it back.
    uint32_t sector = 0;
    ASSERT_TRUE(disk->AppendBlock(1, nullptr, nullptr));
    // 10628608 = 142848 + 160 * 65536: the first append adds a reserve of 160 grains past the
    // overhead.
    EXPECT_EQ(FileSize(m_Dir / "c.vmdk"), 10628608);
    EXPECT_EQ(disk->ReserveCount(), 160u);
    ASSERT_TRUE(disk->AppendBlock(0, nullptr, &sector));
    // 279 = 150 (primary directory) + 1 (its sector) + 128 (32 tables of 4 sectors), the first
    // sector after the metadata.
    EXPECT_EQ(sector, 279u);  // the first grain
    disk->Close(false, false, nullptr);
    // Close cuts the unused reserve away, leaving exactly one 64 KiB grain past the 279-sector
    // overhead.
    EXPECT_EQ(FileSize(m_Dir / "c.vmdk"), 142848 + 65536);
    PeerResult check = RunPeer("qemu-img check -f vmdk " + Quote(file));
    EXPECT_EQ(check.status, 0) << check.output;

    // A zero capacity is refused.
    EXPECT_FALSE(disk->Create(WPath("zero.vmdk"), 0, 0, nullptr));
    ASSERT_TRUE(disk->Create(WPath("odd.vmdk"), 1000, 10 * MiB, nullptr));
    // 1000 bytes round up to a whole number of 512-byte sectors: 2 sectors, 1024 bytes.
    EXPECT_EQ(disk->GetCapacity(), 1024u);
    // Here the file holds the full 160-grain reserve straight after Create, unlike the 1 GiB file
    // that reached it only on its first append.
    EXPECT_EQ(FileSize(m_Dir / "odd.vmdk"), 25 * 512 + 160 * 65536);
}

// Full, partial and empty maps, block and byte reads, the redundant tables,
// and qemu reading what we wrote.
TEST_F(VMDKFileTest, WritesReadBackRedundantTablesAndQemuAgrees)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const uint64_t size = 64 * MiB;
    const std::string file = m_Dir.File("w.vmdk");
    CDiskModel model(size);
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("w.vmdk"), size, 0, nullptr));
    // Only the first map byte is set, so block 7's first write carries sectors 0..7 alone.
    uint8_t firstSectors[16] = {0xFF};
    uint8_t noSectors[16] = {};
    struct Step
    {
        uint32_t block;
        const uint8_t* map;
    } steps[] = {{0, nullptr}, {7, firstSectors}, {1023, nullptr}, {9, noSectors}, {7, nullptr}};
    for (const Step& s : steps)
    {
        auto block = MakeBlock(s.block, 2, s.map);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        model.Block(*block);
    }
    // 160 - 3 = 157 holds only if the empty-map block 9 takes no grain and block 7's second write
    // reuses its first grain; blocks 0, 7 and 1023 take one each.
    EXPECT_EQ(disk->ReserveCount(), 157u);
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    std::shared_ptr<CSector4K> block;
    uint32_t sha1[5];
    const uint32_t zero[5] = {};
    // An unallocated block reads as success with an empty map and an all-zero SHA-1, not as an
    // error.
    ASSERT_TRUE(disk->Read(9, m_Pool, block, 128, nullptr, &sha1));
    EXPECT_TRUE(block->IsMapEmpty());
    EXPECT_EQ(std::memcmp(sha1, zero, 20), 0);
    std::vector<uint8_t> bytes(1000, 1);
    // A byte read of an absent grain reports false yet still zero-fills the buffer, overwriting
    // the 1s.
    EXPECT_FALSE(disk->Read(9 * 65536, bytes.data(), 1000));
    EXPECT_EQ(bytes, std::vector<uint8_t>(1000, 0));
    std::vector<uint8_t> text(70000, 0x5A);
    // 100 + 70000 > 65536, so this byte write spans grains 20 and 21 and allocates both.
    ASSERT_TRUE(disk->Write(20 * 65536 + 100, text.data(), 70000));
    model.Bytes(20 * 65536 + 100, text.data(), 70000);
    ASSERT_TRUE(disk->Read(20 * 65536 + 100, bytes.data(), 1000));
    EXPECT_EQ(bytes, std::vector<uint8_t>(1000, 0x5A));
    disk->Close(false, false, nullptr);

    // The 64 MiB layout: redundant directory at 21, its 1024-entry tables at
    // 22, the directory at 21 + 9 = 30, its tables at 31.
    EXPECT_EQ(disk->GDOffset(), 30u * 512);
    // After a flushing close the redundant tables (22) and the primary ones (31) are
    // byte-identical; the 4096 bytes cover both 512-entry tables.
    EXPECT_EQ(Bytes(file, 22 * 512, 4096), Bytes(file, 31 * 512, 4096));
    // Not all zero, because grains were allocated, so the equality above is not trivially two
    // empty tables.
    EXPECT_NE(Bytes(file, 31 * 512, 4096), std::string(4096, '\0'));
    ExpectQemuSees(file, "vmdk", model);

    // A close that skips flushing leaves the copy as it was.
    ASSERT_TRUE(disk->Open(WPath("w.vmdk")));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    const std::string before = Bytes(file, 22 * 512, 4096);
    auto more = MakeBlock(500, 3);
    ASSERT_TRUE(disk->Write(more, 128, nullptr, false));
    disk->Close(true, false, nullptr);
    EXPECT_EQ(Bytes(file, 22 * 512, 4096), before);
    // Block 500 is entry 500 of the first primary table, inside the 4096 bytes read, so the
    // primary copy moved while the redundant one did not.
    EXPECT_NE(Bytes(file, 31 * 512, 4096), before);
}

TEST_F(VMDKFileTest, ImageMadeByQemuReadAndWritten)
{
    ORVANE_REQUIRE_PEER("qemu-io");
    const std::string file = m_Dir.File("q.vmdk");
    ASSERT_EQ(RunPeer("qemu-img create -q -f vmdk " + Quote(file) + " 64M").status, 0);
    // 33554944 is 32 MiB + 512, so the 0xcd write straddles blocks 512 and 513; 67104768 is 64 MiB
    // - 4 KiB, the disk's last 4 KiB.
    PeerResult io = RunPeer("qemu-io -f vmdk -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 33554944 64k' "
                            "-c 'write -P 0xef 67104768 4k' " + Quote(file));
    ASSERT_EQ(io.status, 0) << io.output;
    ASSERT_EQ(RunPeer("qemu-img convert -f vmdk -O raw " + Quote(file) + " " + Quote(m_Dir.File("q.raw"))).status, 0);
    CDiskModel model(64 * MiB);
    const std::string raw = ReadText(m_Dir / "q.raw");
    ASSERT_EQ(raw.size(), model.Size());
    // The model is filled from qemu's own raw export, so every expectation below comes from qemu,
    // not from the class under test.
    model.Bytes(0, raw.data(), raw.size());

    auto disk = Disk();
    ASSERT_TRUE(disk->Open(std::wstring(file.begin(), file.end())));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    // Block 1 lies in qemu's 0xab grains, block 512 in a qemu-allocated grain, and block 900 in a
    // grain qemu never wrote, which needs a new one.
    for (uint32_t b : {1u, 512u, 900u})
    {
        auto block = MakeBlock(b, 9);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        model.Block(*block);
    }
    disk->Close(false, false, nullptr);
    ExpectQemuSees(file, "vmdk", model);
    ASSERT_TRUE(disk->Open(std::wstring(file.begin(), file.end())));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
}

// Refused files stay byte for byte as they were.
TEST_F(VMDKFileTest, RefusedFilesAreLeftAlone)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const std::string made = m_Dir.File("made.vmdk");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(WPath("made.vmdk"), 64 * MiB, 0, nullptr));
        auto block = MakeBlock(3, 1);
        ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        disk->Close(false, false, nullptr);
    }
    // Kept to restore made.vmdk before each case, so each case's damage starts from the undamaged
    // file.
    const std::string clean = ReadText(made);
    const std::string stream = m_Dir.File("stream.vmdk");
    ASSERT_EQ(RunPeer("qemu-img create -q -f vmdk -o subformat=streamOptimized " + Quote(stream) + " 64M").status, 0);
    ASSERT_EQ(RunPeer("qemu-io -f vmdk -c 'write -P 0x11 0 64k' " + Quote(stream)).status, 0);

    auto put32 = [&](uint64_t at, uint32_t v) {
        uint8_t b[4];
        Put32(b, 0, v);
        Patch(made, at, b, 4);
    };
    ASSERT_TRUE(StartLog());
    struct Case
    {
        const char* name;
        std::string file;
        std::function<void()> damage;
        // Substring the error log line must contain for this case.
        const char* logged;
    } cases[] = {
        {"compressed (stream-optimised by qemu)", stream, [] {}, "compression"},
        {"256 entries per table", made, [&] { put32(kGTEsAt, 256); }, "VMDK_GTE_NUM"},
        {"511 bytes", made, [&] { ASSERT_EQ(::truncate(made.c_str(), 511), 0); }, "VMDK_SPEXTHEAD"},
        {"shorter than the overhead", made, [&] { ASSERT_EQ(::truncate(made.c_str(), 19000), 0); }, "overhead"},
        {"grain of 96 sectors", made, [&] { put32(kGrainSizeAt, 96); }, "grainSize"},
        {"directory entries not flat", made, [&] { put32(30 * 512 + 4, 99); }, "grain directory"},
        {"tables beyond the file", made, [&] { put32(30 * 512, 1u << 30); }, "grain directory"},
        {"a flag not handled here", made, [&] { put32(kFlagsAt, kFlagValidEol | kFlagRedundantTables | (1u << 3)); },
         "flags"},
    };
    // With grains from sector 39, the overhead is 39 * 512 = 19968 bytes, so truncating to 19000
    // cuts into metadata; 30 * 512 is the primary directory of a 64 MiB file.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The stream-optimised case ignores this rewrite, since it opens its own file.
        WriteText(made, clean);
        c.damage();
        // Hashed after damage, so the check below proves Open and Close wrote nothing to a refused
        // file.
        const std::string before = Sha256File(c.file);
        auto disk = Disk();
        EXPECT_FALSE(disk->Open(std::wstring(c.file.begin(), c.file.end())));
        EXPECT_FALSE(disk->IsOpen());
        // A refused open must leave no capacity behind from the header it read.
        EXPECT_EQ(disk->GetCapacity(), 0u);
        disk->Close(false, false, nullptr);
        EXPECT_EQ(Sha256File(c.file), before);
        const std::string entry = "ERROR!!! CVMDKFile open error: " + std::string(c.logged) + ", path:" + c.file;
        EXPECT_NE(LogText().find(entry), std::string::npos) << entry;
    }
    // The same file undamaged opens and reads.
    WriteText(made, clean);
    auto disk = Disk();
    ASSERT_TRUE(disk->Open(std::wstring(made.begin(), made.end())));
    std::shared_ptr<CSector4K> block;
    ASSERT_TRUE(disk->Read(3, m_Pool, block, 128, nullptr, nullptr));
    uint8_t expected[kBlock];
    Pattern(3, 1, expected);
    EXPECT_EQ(std::memcmp(block->GetDataPtrForRead(), expected, kBlock), 0);
}

TEST_F(VMDKFileTest, MutatedHeaderAndTablesNeverCrash)
{
    const std::string file = m_Dir.File("m.vmdk");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(WPath("m.vmdk"), 64 * MiB, 0, nullptr));
        for (uint32_t b : {0u, 100u, 1000u})
        {
            auto block = MakeBlock(b, 1);
            ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
        }
        disk->Close(false, false, nullptr);
    }
    const std::string clean = ReadText(file);
    // Header fields, the directory and the first table entries.
    const uint64_t zones[][2] = {{0, 80}, {30 * 512, 8}, {31 * 512, 16}, {31 * 512 + 400, 8}};
    std::mt19937 random(4111);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int opened = 0, runs = 0;
    // A fixed first stretch keeps the outcome the same on a loaded machine.
    for (; runs < 1000 && (runs < 100 || std::chrono::steady_clock::now() < until); ++runs)
    {
        std::string bytes = clean;
        for (int k = 0; k < 3; ++k)
        {
            const auto& z = zones[random() % std::size(zones)];
            // One in four mutated bytes becomes zero, the rest a random value, so zeroed fields
            // are tried often.
            bytes[z[0] + random() % z[1]] = char(random() % 4 == 0 ? 0 : random());
        }
        // Only the first 40 sectors are rewritten, enough to cover the header, descriptor,
        // directories and tables up to sector 38, leaving the grains alone.
        Patch(file, 0, bytes.data(), 40 * 512);
        auto disk = Disk();
        if (disk->Open(std::wstring(file.begin(), file.end())))
        {
            ++opened;
            // Block 70000 lies past the 1024 blocks of the disk, so an out-of-range read is
            // exercised on every opened file.
            for (uint32_t b : {0u, 100u, 1000u, 1023u, 70000u})
            {
                std::shared_ptr<CSector4K> block;
                uint32_t sha1[5];
                disk->Read(b, m_Pool, block, 128, nullptr, &sha1);
            }
            uint8_t sector[512];
            disk->Read(0, sector, 512);
        }
        disk->Close(false, false, nullptr);
        // Open, Read and Close on a mutated file must never write it back.
        ASSERT_EQ(Bytes(file, 0, 40 * 512), bytes.substr(0, 40 * 512)) << "run " << runs;
    }
    EXPECT_GT(opened, 0);
    // Both bounds prove the mutations are neither all harmless nor all refused.
    EXPECT_LT(opened, runs);
}

// Table entries are 32-bit sectors: a grain that would start at 2^32
// sectors (2 TiB) is refused instead of wrapping to the front of the file.
TEST_F(VMDKFileTest, NoGrainPastTwoTebibytes)
{
    const std::string file = m_Dir.File("t.vmdk");
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("t.vmdk"), 64 * MiB, 0, nullptr));
    // 2^41 bytes / 512 = 2^32 sectors, so this grain ends exactly where 32-bit table entries stop.
    const uint64_t lastGrain = (1ull << 41) - 65536;  // sector 2^32 - 128
    // lastGrain is a multiple of 512, so rounding lastGrain - 100 up gives back lastGrain.
    ASSERT_TRUE(disk->SetImageSize(lastGrain - 100, 0, nullptr));  // rounded up to a sector first
    auto a = MakeBlock(5, 1);
    ASSERT_TRUE(disk->Write(a, 128, nullptr, false));
    EXPECT_EQ(disk->GetImageSize(), 1ull << 41);
    auto b = MakeBlock(6, 1);
    // The next grain would start at sector 2^32, which a 32-bit entry would store as 0.
    EXPECT_FALSE(disk->Write(b, 128, nullptr, false));
    EXPECT_EQ(disk->GetImageSize(), 1ull << 41);
    std::shared_ptr<CSector4K> read;
    ASSERT_TRUE(disk->Read(5, m_Pool, read, 128, nullptr, nullptr));
    EXPECT_EQ(std::memcmp(read->GetDataPtrForRead(), a->GetDataPtrForRead(), kBlock), 0);
    read.reset();
    ASSERT_TRUE(disk->Read(6, m_Pool, read, 128, nullptr, nullptr));
    EXPECT_TRUE(read->IsMapEmpty());
    // The header is intact: nothing wrapped onto sector 0.
    EXPECT_EQ(Bytes(file, 0, 4), "KDMV");
    disk->Close(true, true, nullptr);
}

TEST_F(VMDKFileTest, IndexEntriesClearedByWritesAndUsedOnlyWhenKnown)
{
    const std::string file = m_Dir.File("i.vmdk");
    CFileIndex index;
    // The index file's path is derived from the image path.
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(file), true));
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("i.vmdk"), 64 * MiB, 0, nullptr));
    ASSERT_TRUE(index.UpdateImageInfo(0, disk->GetImageSize(), nullptr, nullptr));
    // Appending with the index lets it learn of the file's new length.
    ASSERT_TRUE(disk->AppendBlock(1, &index, nullptr));
    // Grains start at sector 39, so the first one straddles file blocks 0 and 1.
    auto block = MakeBlock(0, 1);
    ASSERT_TRUE(disk->Write(block, 128, nullptr, false));
    uint32_t sha1[5], expected[5];
    // The SHA-1 of the written block, the value the indexed read must return.
    calcu_sha1(block->GetDataPtrForRead(), kBlock, expected);
    std::shared_ptr<CSector4K> read;
    ASSERT_TRUE(disk->Read(0, m_Pool, read, 128, &index, &sha1));
    EXPECT_EQ(std::memcmp(sha1, expected, 20), 0);
    // Known values for both file blocks the grain touches; a write clears both.
    const uint32_t stored[5] = {9, 9, 9, 9, 9};
    // Fake values marked known for file blocks 0 and 1: grain 0 at byte 39 * 512 = 19968 runs to
    // 85503, across both.
    ASSERT_TRUE(index.WriteImageSHA1(0, kBlock, stored));
    ASSERT_TRUE(index.WriteImageSHA1(kBlock, kBlock, stored));
    auto again = MakeBlock(0, 2);
    // The write through the index must forget both entries, or reads would return the fake 9s.
    ASSERT_TRUE(disk->Write(again, 128, &index, false));
    EXPECT_FALSE(index.ReadKnownSHA1(0, kBlock, sha1));
    EXPECT_FALSE(index.ReadKnownSHA1(kBlock, kBlock, sha1));
    read.reset();
    ASSERT_TRUE(disk->Read(0, m_Pool, read, 128, &index, &sha1));
    calcu_sha1(again->GetDataPtrForRead(), kBlock, expected);
    // With the entries gone, the read hashes the new data instead of trusting stale values.
    EXPECT_EQ(std::memcmp(sha1, expected, 20), 0);
    disk->Close(false, false, &index);
}

TEST_F(VMDKFileTest, KilledWriterLeavesAnOpenableImage)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const std::wstring path = WPath("k.vmdk");
    {
        auto disk = Disk();
        ASSERT_TRUE(disk->Create(path, 64 * MiB, 0, nullptr));
        // Close right away, so every crash run reopens an existing file rather than creating one.
        disk->Close(false, false, nullptr);
    }
    std::map<uint32_t, uint32_t> model;
    std::mt19937 random(4111);
    // Each crash run makes its own disk objects through this factory.
    std::function<std::unique_ptr<CVMDKFile>()> make = [this] { return Disk(); };
    for (uint32_t run = 1; run <= 50; ++run)
    {
        SCOPED_TRACE(run);
        // The generation equals the run number, so later runs overwrite blocks earlier runs left,
        // and the model keeps the latest one per block.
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
        // qemu-img check runs on the closed file, so qemu also has to accept each image left after
        // a kill.
        disk->Close(true, false, nullptr);
        PeerResult check = RunPeer("qemu-img check -f vmdk " + Quote(m_Dir.File("k.vmdk")));
        ASSERT_EQ(check.status, 0) << check.output;
    }
    EXPECT_GT(model.size(), 0u);
}

// The file's length changed behind the reserve: the next grain gets a new
// reserve at the new end, and a length that cannot be set is no success.
TEST_F(VMDKFileTest, SizeChangesDropTheReserveAndFailuresAreReported)
{
    const std::string file = m_Dir.File("s.vmdk");
    CDiskModel model(64 * MiB);
    auto disk = Disk();
    ASSERT_TRUE(disk->Create(WPath("s.vmdk"), 64 * MiB, 0, nullptr));
    auto first = MakeBlock(0, 3);
    ASSERT_TRUE(disk->Write(first, 128, nullptr, false));
    model.Block(*first);
    ASSERT_GT(disk->ReserveCount(), 0u);
    // The block size rounded up to a multiple of 64 KiB: 65536 stays 65536.
    const uint64_t grain = (uint64_t(disk->GetBlockSize()) + 65535) / 65536 * 65536;
    // Cuts the file by exactly the reserve, so the length ends where the last used grain does and
    // the reserve lies past the end.
    ASSERT_TRUE(disk->SetImageSize(disk->GetImageSize() - disk->ReserveCount() * grain, 0, nullptr));
    auto second = MakeBlock(512, 4);
    ASSERT_TRUE(disk->Write(second, 128, nullptr, false));
    model.Block(*second);
    const uint64_t size = disk->GetImageSize();
    // An unsettable length must fail and leave the recorded image size unchanged.
    EXPECT_FALSE(disk->SetImageSize(1ull << 63, 1700000000, nullptr));
    EXPECT_EQ(disk->GetImageSize(), size);
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    disk->Close(false, false, nullptr);
    auto again = Disk();
    ASSERT_TRUE(again->Open(std::wstring(file.begin(), file.end())));
    // A reopen has to see both grains, the one from before the cut and the one allocated after it.
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*again, model));
    again->Close(false, false, nullptr);
    // The qemu comparison runs only when qemu-img is present; the rest of the test does not need
    // it.
    if (HavePeer("qemu-img"))
        ExpectQemuSees(file, "vmdk", model);
}

// qemu's zeroed grains (grain-table entry 1): they read as zeros, a write
// allocates a grain of its own instead of landing at sector 1 over the
// descriptor, and qemu still reads the file as we do.
TEST_F(VMDKFileTest, ZeroedGrainsReadAsZerosAndAWriteAllocatesAGrain)
{
    ORVANE_REQUIRE_PEER("qemu-io");
    const std::string file = m_Dir.File("z.vmdk");
    ASSERT_EQ(RunPeer("qemu-img create -q -f vmdk -o zeroed_grain=on " + Quote(file) + " 8M").status, 0);
    PeerResult io = RunPeer("qemu-io -f vmdk -c 'write -P 0xab 0 256k' -c 'write -z 0 64k' -c 'write -z 128k 64k' " +
                            Quote(file));
    ASSERT_EQ(io.status, 0) << io.output;
    CDiskModel model(8 * MiB);
    {
        const std::string raw(256 * 1024, '\xab');
        // Mirrors the qemu-io commands in order: 256 KiB of 0xab, then 0..64 KiB and 128..192 KiB
        // zeroed.
        model.Bytes(0, raw.data(), raw.size());
        const std::string zeros(64 * 1024, '\0');
        model.Bytes(0, zeros.data(), zeros.size());
        model.Bytes(128 * 1024, zeros.data(), zeros.size());
    }
    // Sectors 1 and 2 are saved, since a write to a zeroed grain landing at sector 1 would
    // overwrite them.
    const std::string descriptor = Bytes(file, 512, 1024);
    auto disk = Disk();
    ASSERT_TRUE(disk->Open(std::wstring(file.begin(), file.end())));
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    std::vector<uint8_t> bytes(4096, 0xFF);
    // A zeroed grain gives false from a byte read and zero-fills the buffer, just as an absent
    // grain does.
    EXPECT_FALSE(disk->Read(uint64_t(0), bytes.data(), 4096)) << "no bytes in the file, as for an absent grain";
    EXPECT_EQ(bytes[0], 0);

    // A block write with a partial map and a byte write, one into each zeroed grain.
    auto part = MakeBlock(0, 5);
    std::memset(part->m_SectorMap, 0, sizeof(part->m_SectorMap));
    part->m_SectorMap[0] = 0xFF;  // sectors 0..7
    // The count 8 matches the map: only sectors 0..7 go into zeroed grain 0; the rest of the grain
    // must read as zeros.
    ASSERT_TRUE(disk->Write(part, 8, nullptr, false));
    model.Block(*part);
    const std::string text(1000, 'q');
    // 128 KiB + 300 lies in the second zeroed grain (bytes 128..192 KiB), so the byte path must
    // also allocate.
    ASSERT_TRUE(disk->Write(uint64_t(128 * 1024 + 300), const_cast<char*>(text.data()), 1000));
    model.Bytes(128 * 1024 + 300, text.data(), text.size());
    ASSERT_NO_FATAL_FAILURE(ExpectDiskEquals(*disk, model));
    disk->Close(false, false, nullptr);
    EXPECT_EQ(Bytes(file, 512, 1024), descriptor) << "the descriptor is untouched";
    ExpectQemuSees(file, "vmdk", model);
}
