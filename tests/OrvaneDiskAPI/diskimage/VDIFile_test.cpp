// The VDI image against qemu-img / qemu-io both ways, its layout rules, the
// files it must refuse untouched, zeros for blocks without data, the index
// rule, a full disk, and writers killed at random points.
#include "OrvaneDiskAPI/diskimage/VDIFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <boost/endian/conversion.hpp>

#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kBlock = 65536;
using boost::endian::load_little_u32;

uint32_t HeaderField(const std::string& file, uint32_t field)
{
    return load_little_u32(reinterpret_cast<const uint8_t*>(file.data()) + vdi::kHeaderOffset + field);
}

// The bytes of block `num` under `seed` (splitmix64 words: cheap enough for
// the crash loop under ASan).
void PatternInto(uint8_t* data, uint32_t num, unsigned seed)
{
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + num;
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(data + i, &z, 8);
    }
}

// A full sector block of block number `num` whose bytes follow `seed`.
std::shared_ptr<CSector4K> Pattern(uint32_t num, unsigned seed)
{
    auto block = std::make_shared<CSector4K>();
    PatternInto(block->GetDataPtrForWrite(), num, seed);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    block->m_BlockNum = num;
    return block;
}

class VDIFileTest : public ::testing::Test
{
protected:
    std::string Path(const std::string& name) const { return m_Dir.File(name); }
    std::wstring WPath(const std::string& name) const { return s2ws(Path(name)); }

    std::shared_ptr<CSector4K> ReadBlock(CVDIFile& image, uint32_t num, uint32_t (*sha1)[5] = nullptr)
    {
        std::shared_ptr<CSector4K> block;
        EXPECT_TRUE(image.Read(num, m_Pool, block, 128, nullptr, sha1));
        return block;
    }

    // Our view of the whole disk, block by block.
    std::string ReadAll(CVDIFile& image)
    {
        std::string disk;
        for (uint64_t b = 0; b * kBlock < image.GetCapacity(); ++b)
        {
            auto block = ReadBlock(image, static_cast<uint32_t>(b));
            disk.append(reinterpret_cast<const char*>(block->GetDataPtrForRead()), kBlock);
        }
        disk.resize(image.GetCapacity());
        return disk;
    }

    std::string QemuRaw(const std::string& image)
    {
        const std::string raw = Path("qemu-out.raw");
        EXPECT_EQ(::Run("qemu-img convert -f vdi -O raw " + Quote(image) + " " + Quote(raw)), 0);
        return ReadText(raw);
    }

    CTempImageDir m_Dir{"orvane-vdi-test"};
    CTempDir m_Settings{"orvane-disk-core"};
    CiSCSIServer m_Server{m_Settings.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool =
        std::make_shared<CSectorConnectPool>(std::make_shared<CSector4KPool>());
};

TEST_F(VDIFileTest, NewImagesFollowTheLayoutAndGrowTenBlocksAtATime)
{
    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Create(WPath("a.vdi"), 10 * 1048576ull + 1, 0, nullptr));
    EXPECT_EQ(image.GetCapacity(), 10 * 1048576ull + 512);
    EXPECT_EQ(image.GetImageSize(), 8192u);

    ASSERT_TRUE(image.Create(WPath("a.vdi"), 1ull << 30, 0, nullptr));
    EXPECT_EQ(image.GetImageSize(), 8192u);
    const std::string created = ReadText(Path("a.vdi"));
    ASSERT_EQ(created.size(), 8192u);
    EXPECT_EQ(HeaderField(created, vdi::kHdrBlocks), 1024u);
    EXPECT_EQ(HeaderField(created, vdi::kHdrDataOffset), 8192u);
    EXPECT_EQ(created.substr(4096, 4096), std::string(4096, '\xFF'));

    auto block = Pattern(16 * 3 + 5, 1);  // VDI block 3
    ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    EXPECT_EQ(image.GetImageSize(), 8192u + 10 * 1048576u);
    EXPECT_EQ(image.AllocatedBlocks(), 1u);
    image.WriteEnd(false, nullptr);
    EXPECT_EQ(image.GetImageSize(), 8192u + 1048576u);

    const std::string file = ReadText(Path("a.vdi"));
    EXPECT_EQ(HeaderField(file, vdi::kHdrBlocksAllocated), 1u);
    EXPECT_EQ(load_little_u32(reinterpret_cast<const uint8_t*>(file.data()) + 4096 + 3 * 4), 0u);
    EXPECT_EQ(0, std::memcmp(file.data() + 8192 + 5 * kBlock, block->GetDataPtrForRead(), kBlock));
    // Each end of writing after a write stamps a new modification id.
    ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    image.WriteEnd(false, nullptr);
    const std::string again = ReadText(Path("a.vdi"));
    EXPECT_NE(file.substr(72 + vdi::kHdrUuidModify, 16), again.substr(72 + vdi::kHdrUuidModify, 16));
}

// Ours -> qemu: full, partial and empty-map writes, byte writes across a
// block boundary; qemu-img check is clean and qemu's raw view is ours.
TEST_F(VDIFileTest, QemuReadsWhatWeWrote)
{
    const std::string path = Path("ours.vdi");
    std::string expect(16 * 1048576, '\0');
    {
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(s2ws(path), expect.size(), 0, nullptr));
        for (uint32_t num : {0u, 1u, 17u, 200u, 255u})
        {
            auto block = Pattern(num, num + 10);
            ASSERT_TRUE(image.Write(block, 128, nullptr, false));
            std::memcpy(&expect[uint64_t(num) * kBlock], block->GetDataPtrForRead(), kBlock);
        }
        // Sectors 0 and 127 only, into a block with data and into a new one.
        for (uint32_t num : {1u, 40u})
        {
            auto block = Pattern(num, 99);
            std::memset(block->m_SectorMap, 0, sizeof(block->m_SectorMap));
            block->m_SectorMap[0] = 0x80;
            block->m_SectorMap[15] = 0x01;
            ASSERT_TRUE(image.Write(block, 2, nullptr, false));
            std::memcpy(&expect[uint64_t(num) * kBlock], block->GetDataPtrForRead(), 512);
            std::memcpy(&expect[uint64_t(num) * kBlock + kBlock - 512], block->GetDataPtrForRead() + kBlock - 512, 512);
        }
        auto empty = Pattern(100, 5);  // VDI block 6: allocated, nothing written
        std::memset(empty->m_SectorMap, 0, sizeof(empty->m_SectorMap));
        ASSERT_TRUE(image.Write(empty, 0, nullptr, false));
        std::string bytes = RandomBytes(70000, 7);
        ASSERT_TRUE(image.Write(uint64_t(3 * 1048576 - 1000), bytes.data(), static_cast<uint32_t>(bytes.size())));
        std::memcpy(&expect[3 * 1048576 - 1000], bytes.data(), bytes.size());
        EXPECT_EQ(image.AllocatedBlocks(), 7u);
        ASSERT_TRUE(image.Close(false, false, nullptr));
    }
    std::string out;
    EXPECT_EQ(::Run("qemu-img check -f vdi " + Quote(path) + " 2>&1", &out), 0) << out;
    EXPECT_TRUE(QemuRaw(path) == expect);
    EXPECT_EQ(HeaderField(ReadText(path), vdi::kHdrBlocksAllocated), 7u);
}

// qemu -> ours and back: qemu's patterns read as qemu reads them; after our
// writes qemu-img check stays clean and the image equals a raw reference
// that received the same writes.
TEST_F(VDIFileTest, WeReadAndExtendWhatQemuWrote)
{
    const std::string path = Path("q.vdi"), ref = Path("ref.raw");
    // 1 MiB at 0, 64 KiB at 4 MiB + 512 (across two sector blocks), the last 4 KiB.
    const std::string io = " -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 4194816 64k' -c 'write -P 0xef 16773120 4k' ";
    ASSERT_EQ(::Run("qemu-img create -q -f vdi " + Quote(path) + " 16M"), 0);
    ASSERT_EQ(::Run("qemu-io -f vdi" + io + Quote(path) + " >/dev/null"), 0);
    ASSERT_EQ(::Run("qemu-img create -q -f raw " + Quote(ref) + " 16M"), 0);
    ASSERT_EQ(::Run("qemu-io -f raw" + io + Quote(ref) + " >/dev/null"), 0);

    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    EXPECT_EQ(image.GetCapacity(), 16ull << 20);
    EXPECT_TRUE(ReadAll(image) == QemuRaw(path));

    // A rewrite inside qemu's block at 4 MiB, a new block, a byte write.
    std::string raw = ReadText(ref);
    for (uint32_t num : {65u, 200u})
    {
        auto block = Pattern(num, num);
        ASSERT_TRUE(image.Write(block, 128, nullptr, false));
        std::memcpy(&raw[uint64_t(num) * kBlock], block->GetDataPtrForRead(), kBlock);
    }
    const std::string bytes = RandomBytes(5000, 3);
    ASSERT_TRUE(image.Write(uint64_t(100), const_cast<char*>(bytes.data()), 5000));
    std::memcpy(&raw[100], bytes.data(), bytes.size());
    ASSERT_TRUE(image.Close(false, false, nullptr));
    WriteText(ref, raw);

    std::string out;
    EXPECT_EQ(::Run("qemu-img check -f vdi " + Quote(path) + " 2>&1", &out), 0) << out;
    EXPECT_EQ(::Run("qemu-img compare -q -f vdi -F raw " + Quote(path) + " " + Quote(ref)), 0);
}

TEST_F(VDIFileTest, ABlockWithoutDataReadsAsZerosWhateverThePoolBlockHeld)
{
    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Create(WPath("z.vdi"), 8 * 1048576, 0, nullptr));
    auto data = Pattern(3, 4);
    ASSERT_TRUE(image.Write(data, 128, nullptr, false));

    for (uint32_t num : {40u /* no data block */, 4u /* same data block as 3, never written */})
    {
        std::shared_ptr<CSector4K> block = Pattern(0, 0);
        std::memset(block->GetDataPtrForWrite(), 0xCC, kBlock);
        uint32_t sha1[5] = {1, 2, 3, 4, 5};
        ASSERT_TRUE(image.Read(num, m_Pool, block, 128, nullptr, &sha1));
        EXPECT_EQ(block->m_BlockNum, num);
        EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead(), CSector4K::m_EmptyData, kBlock)) << num;
        if (num == 40)
        {
            EXPECT_TRUE(block->IsMapEmpty());
            for (uint32_t w : sha1)
                EXPECT_EQ(w, 0u);
        }
        else
        {
            uint32_t zero[5];
            ImageBlockSha1(CSector4K::m_EmptyData, zero);
            EXPECT_TRUE(block->IsMapFull());
            EXPECT_EQ(0, std::memcmp(sha1, zero, sizeof(zero)));
        }
    }
    char bytes[16];
    EXPECT_FALSE(image.Read(uint64_t(7 * 1048576), bytes, sizeof(bytes)));
    ASSERT_TRUE(image.Close(false, false, nullptr));

    // The zero-block marker reads as absent too; writing gives it a data block.
    std::string file = ReadText(Path("z.vdi"));
    boost::endian::store_little_u32(reinterpret_cast<uint8_t*>(&file[4096 + 5 * 4]), vdi::kBlockZero);
    WriteText(Path("z.vdi"), file);
    ASSERT_TRUE(image.Open(WPath("z.vdi")));
    auto absent = ReadBlock(image, 5 * 16);
    EXPECT_TRUE(absent->IsMapEmpty());
    auto later = Pattern(5 * 16, 8);
    ASSERT_TRUE(image.Write(later, 128, nullptr, false));
    EXPECT_EQ(image.AllocatedBlocks(), 2u);
    EXPECT_EQ(0, std::memcmp(ReadBlock(image, 5 * 16)->GetDataPtrForRead(), later->GetDataPtrForRead(), kBlock));
}

// Every refusal leaves the file as it was and the object closed.
TEST_F(VDIFileTest, OpenRefusesBadFilesAndLeavesThemUntouched)
{
    const std::string good = Path("good.vdi");
    {
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(s2ws(good), 4 * 1048576, 0, nullptr));
        auto block = Pattern(0, 1);
        ASSERT_TRUE(image.Write(block, 128, nullptr, false));
        ASSERT_TRUE(image.Close(false, false, nullptr));
    }
    const std::string base = ReadText(good);
    ASSERT_EQ(base.size(), 8192u + 1048576u);

    auto put32 = [](std::string& f, uint32_t at, uint32_t v) { boost::endian::store_little_u32(reinterpret_cast<uint8_t*>(&f[at]), v); };
    struct Case
    {
        const char* name;
        std::function<void(std::string&)> spoil;
    } cases[] = {
        {"471 bytes", [](std::string& f) { f.resize(471); }},
        {"signature", [&](std::string& f) { put32(f, 64, 0xBEDA1070); }},
        {"major version 2", [&](std::string& f) { put32(f, 68, 0x00020001); }},
        {"header size 383", [&](std::string& f) { put32(f, 72, 383); }},
        {"fixed", [&](std::string& f) { put32(f, 72 + vdi::kHdrType, vdi::kTypeFixed); }},
        {"differencing", [&](std::string& f) { put32(f, 72 + vdi::kHdrType, vdi::kTypeDiff); }},
        {"block count", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlocks, 5); }},
        {"block size 0", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlockSize, 0); }},
        {"block size 512", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlockSize, 512); }},
        {"block size 3 MiB", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlockSize, 3 << 20); }},
        {"one byte short", [](std::string& f) { f.resize(f.size() - 1); }},
        {"map entry past the file", [&](std::string& f) { put32(f, 4096 + 4, 1); }},
        {"count past the file", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlocksAllocated, 2); }},
        {"map over the header", [&](std::string& f) { put32(f, 72 + vdi::kHdrBlocksOffset, 400); }},
        {"data over the map", [&](std::string& f) { put32(f, 72 + vdi::kHdrDataOffset, 4096 + 8); }},
        {"data over the header", [&](std::string& f) { put32(f, 72 + vdi::kHdrDataOffset, 0); }},
    };
    for (const Case& c : cases)
    {
        std::string spoilt = base;
        c.spoil(spoilt);
        const std::string path = Path("bad.vdi");
        WriteText(path, spoilt);
        const std::string before = Sha256File(path);
        CVDIFile image(m_Server);
        EXPECT_FALSE(image.Open(s2ws(path))) << c.name;
        EXPECT_FALSE(image.IsOpen()) << c.name;
        EXPECT_EQ(image.GetCapacity(), 0u) << c.name;
        image.Close(false, false, nullptr);
        EXPECT_EQ(Sha256File(path), before) << c.name;
    }

    // Header size 400 (as qemu and others write it) is accepted.
    std::string wide = base;
    put32(wide, 72, 400);
    WriteText(Path("wide.vdi"), wide);
    CVDIFile image(m_Server);
    EXPECT_TRUE(image.Open(WPath("wide.vdi")));
}

// Random single-byte changes of the header and map: no crash, no read
// outside the file, whatever Open decides.
TEST_F(VDIFileTest, MutatedHeadersNeverCrash)
{
    std::string base;
    {
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(WPath("m.vdi"), 3 * 1048576, 0, nullptr));
        auto block = Pattern(20, 1);
        ASSERT_TRUE(image.Write(block, 128, nullptr, false));
        image.Close(false, false, nullptr);
        base = ReadText(Path("m.vdi"));
    }
    const std::string path = Path("mut.vdi");
    std::mt19937 gen(42);
    int opened = 0;
    for (int i = 0; i < 100; ++i)
    {
        std::string f = base;
        for (int k = 0; k < 1 + i % 4; ++k)
        {
            const uint32_t at = (gen() % 2) ? 72 + gen() % 400 : 4096 + gen() % 16;
            f[at] = static_cast<char>(gen());
        }
        WriteText(path, f);
        CVDIFile image(m_Server);
        if (!image.Open(s2ws(path)))
            continue;
        ++opened;
        for (uint32_t num : {0u, 20u, 47u, 1000u})
        {
            std::shared_ptr<CSector4K> block;
            image.Read(num, m_Pool, block, 128, nullptr, nullptr);
        }
        char bytes[4096];
        image.Read(uint64_t(20 * kBlock - 100), bytes, sizeof(bytes));
        auto block = Pattern(33, 2);
        image.Write(block, 128, nullptr, false);
    }
    EXPECT_GT(opened, 0);
}

// A full file system: the write that needs a new block fails, and the image
// still opens with everything written before.
TEST_F(VDIFileTest, AWriteThatCannotGrowTheFileFails)
{
    const std::string path = Path("full.vdi");
    auto first = Pattern(0, 1);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        CiSCSIServer server{m_Settings.path()};
        CVDIFile image(server);
        if (!image.Create(s2ws(path), 64 * 1048576, 0, nullptr) || !image.Write(first, 128, nullptr, false))
            ::_exit(2);
        image.WriteEnd(false, nullptr);  // the file is now 8 KiB + 1 MiB
        struct rlimit limit = {2 * 1048576, 2 * 1048576};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        char bytes[512] = {1};
        auto second = Pattern(40, 2);
        const bool blockFailed = !image.Write(second, 128, nullptr, false);
        const bool bytesFailed = !image.Write(uint64_t(50 * 1048576), bytes, sizeof(bytes));
        const bool rewriteWorked = image.Write(first, 128, nullptr, false);
        image.Close(false, false, nullptr);
        ::_exit(blockFailed && bytesFailed && rewriteWorked ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Open(s2ws(path)));
    EXPECT_EQ(image.AllocatedBlocks(), 1u);
    auto block = ReadBlock(image, 0);
    EXPECT_EQ(0, std::memcmp(block->GetDataPtrForRead(), first->GetDataPtrForRead(), kBlock));
    image.Close(false, false, nullptr);
    EXPECT_EQ(::Run("qemu-img check -q -f vdi " + Quote(path)), 0);
}

// A writer killed by SIGKILL at a random point, 50 times: the file opens
// (here and in qemu-img check) and every block whose write returned reads
// back. The child reports each write's start and return through a pipe.
TEST_F(VDIFileTest, AWriterKilledAtAnyPointLeavesAnImageThatOpens)
{
    const std::string path = Path("crash.vdi");
    std::mt19937 gen(7);
    std::map<uint32_t, unsigned> written;  // block -> seed of its last returned write
    std::shared_ptr<CSector4K> readBack;
    std::vector<uint8_t> expect(kBlock);
    for (int run = 0; run < 50; ++run)
    {
        if (run % 10 == 0)
        {
            // A fresh image now and then, so that kills keep landing in allocations.
            CVDIFile image(m_Server);
            ASSERT_TRUE(image.Create(s2ws(path), 32 * 1048576, 0, nullptr));
            written.clear();
        }
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const unsigned runSeed = gen();
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ::close(fds[0]);
            CVDIFile image(m_Server);
            if (!image.Open(s2ws(path)))
                ::_exit(2);
            std::mt19937 local(runSeed);
            auto block = Pattern(0, 0);
            for (int i = 0; i < 2000; ++i)
            {
                const uint32_t num = local() % 512;
                const unsigned seed = local();
                PatternInto(block->GetDataPtrForWrite(), num, seed);
                block->m_BlockNum = num;
                const uint32_t start[3] = {num, seed, 0}, done[3] = {num, seed, 1};
                if (::write(fds[1], start, sizeof(start)) != sizeof(start))
                    ::_exit(4);
                if (!image.Write(block, 128, nullptr, false))
                    ::_exit(3);
                if (::write(fds[1], done, sizeof(done)) != sizeof(done))
                    ::_exit(4);
            }
            ::_exit(0);  // no WriteEnd: as good as killed after the last write
        }
        ::close(fds[1]);
        // A write the kill cut short may have torn its block: that block's
        // content is no longer known (its earlier write was overwritten).
        uint32_t report[3];
        auto take = [&]
        {
            if (report[2])
                written[report[0]] = report[1];
            else
                written.erase(report[0]);
        };
        // The clock starts at the child's first finished write: starting a
        // child of an ASan process takes longer than the whole window.
        bool started = false;
        while (!started && ::read(fds[0], report, sizeof(report)) == sizeof(report))
        {
            take();
            started = report[2] != 0;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(gen() % 8000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(started) << "child failed: " << status;
        ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) > 1) << "child failed: " << WEXITSTATUS(status);
        while (::read(fds[0], report, sizeof(report)) == sizeof(report))
            take();
        ::close(fds[0]);

        std::string out;
        ASSERT_EQ(::Run("qemu-img check -f vdi " + Quote(path) + " 2>&1", &out), 0) << "run " << run << ": " << out;
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Open(s2ws(path))) << "run " << run;
        for (const auto& [num, seed] : written)
        {
            // One reused buffer each: a fork copies every page the parent holds.
            ASSERT_TRUE(image.Read(num, m_Pool, readBack, 128, nullptr, nullptr));
            PatternInto(expect.data(), num, seed);
            ASSERT_EQ(0, std::memcmp(readBack->GetDataPtrForRead(), expect.data(), kBlock))
                << "run " << run << " block " << num;
        }
        if (run % 10 == 9)
        {
            // Our end of writing cuts a killed writer's reserve off.
            image.WriteEnd(false, nullptr);
            EXPECT_EQ(image.GetImageSize(), 8192u + uint64_t(image.AllocatedBlocks()) * 1048576);
        }
    }
}
// A write first forgets the index values of every 64 KiB file block it
// changes: the data it lands on (two file blocks, as data starts 8 KiB into
// one), and for a new block its map entry and the allocated count. Reads
// never take a value for data that does not sit on a file block.
TEST_F(VDIFileTest, WritesForgetTheIndexValuesOfTheFileBlocksTheyChange)
{
    const std::string path = Path("i.vdi");
    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Create(s2ws(path), 8 * 1048576, 0, nullptr));
    for (uint32_t num = 0; num < 16; ++num)
    {
        auto block = Pattern(num, num);
        ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    }
    image.WriteEnd(false, nullptr);
    const std::string bytes = ReadText(path);
    CFileIndex index;
    ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
    ASSERT_TRUE(index.UpdateImageInfo(0, bytes.size(), nullptr, nullptr));
    ASSERT_TRUE(index.UpdateIndex(0, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size()), true));
    const uint32_t planted[5] = {1, 2, 3, 4, 5};
    ASSERT_TRUE(index.WriteImageSHA1(3 * kBlock, kBlock, planted));

    uint32_t sha1[5], fresh[5];
    auto block = ReadBlock(image, 3, &sha1);
    ImageBlockSha1(block->GetDataPtrForRead(), fresh);
    EXPECT_EQ(0, std::memcmp(sha1, fresh, sizeof(sha1)));

    // Sector block 3 of VDI block 0 lies at 8 KiB + 192 KiB: file blocks 3 and 4.
    auto rewrite = Pattern(3, 77);
    ASSERT_TRUE(image.Write(rewrite, 128, &index, false));
    for (uint64_t b = 0; b < bytes.size() / kBlock; ++b)
        EXPECT_EQ(index.TestBit(b), b != 3 && b != 4) << b;

    auto fresh16 = Pattern(16 * 5, 78);  // VDI block 5: a new data block
    ASSERT_TRUE(image.Write(fresh16, 128, &index, false));
    EXPECT_FALSE(index.TestBit(0));  // map entry and count
    EXPECT_TRUE(index.TestBit(1));
    EXPECT_TRUE(index.TestBit(15));
}

TEST_F(VDIFileTest, ARawResizeOrWriteLeavesNoStaleReserveBehind)
{
    struct Case
    {
        const char* name;
        std::function<bool(CVDIFile&, uint64_t dataEnd)> raw;
    } cases[] = {
        {"reserve cut off", [](CVDIFile& image, uint64_t end) { return image.SetImageSize(end, 0, nullptr); }},
        {"raw bytes in the reserve",
         [](CVDIFile& image, uint64_t end) {
             std::vector<uint8_t> junk(kBlock, 0x5A);
             return image.WriteImage(end, junk.data(), kBlock, nullptr);
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(WPath("r.vdi"), 8 * 1048576, 0, nullptr));
        auto first = Pattern(0, 1);
        ASSERT_TRUE(image.Write(first, 128, nullptr, false));
        ASSERT_GT(image.AppendCount(), 0u);
        ASSERT_TRUE(c.raw(image, 8192 + 1048576));
        // Half a sector block into VDI block 1: the rest of it must read as zeros.
        auto half = Pattern(16, 2);
        std::memset(half->m_SectorMap + 8, 0, 8);
        ASSERT_TRUE(image.Write(half, 64, nullptr, false));
        auto back = ReadBlock(image, 16);
        EXPECT_EQ(0, std::memcmp(back->GetDataPtrForRead(), half->GetDataPtrForRead(), kBlock / 2));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back->GetDataPtrForRead()) + kBlock / 2, kBlock / 2),
                  std::string(kBlock / 2, '\0'));
        image.Close(false, false, nullptr);
        CVDIFile again(m_Server);
        ASSERT_TRUE(again.Open(WPath("r.vdi")));
        back = ReadBlock(again, 16);
        EXPECT_EQ(0, std::memcmp(back->GetDataPtrForRead(), half->GetDataPtrForRead(), kBlock / 2));
    }
}

TEST_F(VDIFileTest, ABlockWhoseDataLiesPastTheEndOfTheFileIsAFailedRead)
{
    CVDIFile image(m_Server);
    ASSERT_TRUE(image.Create(WPath("t.vdi"), 8 * 1048576, 0, nullptr));
    auto block = Pattern(0, 1);
    ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    image.WriteEnd(false, nullptr);
    ASSERT_TRUE(image.SetImageSize(8192 + 1048576 / 2, 0, nullptr));
    std::shared_ptr<CSector4K> out;
    EXPECT_FALSE(image.Read(0, m_Pool, out, 128, nullptr, nullptr));
    std::vector<uint8_t> bytes(512);
    EXPECT_FALSE(image.Read(uint64_t(0), bytes.data(), 512));
    // A block that is not there still reads as zeros.
    out.reset();
    EXPECT_TRUE(image.Read(16, m_Pool, out, 128, nullptr, nullptr));
    image.Close(false, false, nullptr);
}

TEST_F(VDIFileTest, AUseWithoutWritesLeavesTheFileByteIdentical)
{
    const std::string path = Path("u.vdi");
    {
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(s2ws(path), 8 * 1048576, 0, nullptr));
        auto block = Pattern(0, 1);
        ASSERT_TRUE(image.Write(block, 128, nullptr, false));
    }
    const std::string before = Sha256File(path);
    {
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Open(s2ws(path)));
        ReadBlock(image, 0);
        image.WriteEnd(false, nullptr);
        ASSERT_TRUE(image.Open(s2ws(path)));  // an open closes the file first
        ReadBlock(image, 3);
        image.Close(false, false, nullptr);
        ASSERT_TRUE(image.Open(s2ws(path)));
    }  // and so does the destructor
    EXPECT_EQ(Sha256File(path), before);
}

TEST_F(VDIFileTest, AWriteWhoseIndexEntriesCannotBeClearedChangesNothing)
{
    for (uint32_t num : {0u, 16u})  // a rewrite, then a new data block
    {
        SCOPED_TRACE(num);
        const std::string path = Path("f.vdi");
        CVDIFile image(m_Server);
        ASSERT_TRUE(image.Create(s2ws(path), 8 * 1048576, 0, nullptr));
        auto first = Pattern(0, 1);
        ASSERT_TRUE(image.Write(first, 128, nullptr, false));
        image.WriteEnd(false, nullptr);
        const std::string before = Sha256File(path);
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
        ASSERT_TRUE(index.ChangeToReadWriteMode(boost::interprocess::read_only, false));
        SetMapFault([](uint64_t, size_t length) { return length == CFileIndex::kFileSize; });
        auto block = Pattern(num, 2);
        EXPECT_FALSE(image.Write(block, 128, &index, false));
        SetMapFault(nullptr);
        image.Close(false, false, nullptr);
        EXPECT_EQ(Sha256File(path), before);
        index.Close(true, true);
    }
}
}  // namespace
