// The write cache against plain file calls doing the same job in the same
// run: first writes (data and index written through) against a pwrite of
// the block, partial rewrites against pwrites of the same runs, reads of
// fully and partly cached blocks against preads of the same bytes, radix
// look-ups against std::map, Open and the saving close at 1 M
// entries against reading and writing the same index bytes, the memory an
// entry costs, the merge into a disk against a pread/pwrite copy, and heap
// allocations per block on each path.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "bench/BlockBench.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/ImagePeers.h"

namespace
{
// One block is 64 KiB, the 128 sectors of 512 bytes that BenchBlock's map covers.
constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBlocks = 4096;  // 256 MiB of cached blocks
// The disk is four times the cached span: 4096 × 4 × 65536 bytes = 1 GiB, i.e. block numbers 0 to
// 16383.
constexpr uint64_t kDisk = uint64_t(kBlocks) * 4 * kB;

// A down disk over a plain file, read with pread.
class CFileDisk : public CDiskBase
{
public:
    // Opens or creates the file and truncates it to size, so any part never written reads back as
    // zeros; m_nCapacity gives the disk its size.
    CFileDisk(CiSCSIServer& server, const std::string& path, uint64_t size) : CDiskBase(server, 0)
    {
        m_nCapacity = size;
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
        (void)::ftruncate(m_fd, off_t(size));
    }
    ~CFileDisk() { ::close(m_fd); }
    // Success means all 65536 bytes went out at the block's place, m_BlockNum × 64 KiB; the sector
    // map is not consulted.
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t, CFileIndex*, bool) override
    {
        // Whole blocks only here: the merge source is all full blocks.
        return ::pwrite(m_fd, block->GetDataPtrForRead(), kB, off_t(block->m_BlockNum) * kB) == kB;
    }
    // A sector is taken from the pool only when out is empty, so repeated reads reuse one buffer;
    // after a full pread all 128 sectors are marked present, and a short read returns false before
    // the block number or map is set.
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out, uint32_t,
              CFileIndex*, uint32_t (*)[5]) override
    {
        if (!out)
            out = pool->GetNewSector();
        out->ClearData(false);
        if (::pread(m_fd, out->GetDataPtrForWrite(), kB, off_t(block) * kB) != kB)
            return false;
        out->m_BlockNum = block;
        std::memset(out->m_SectorMap, 0xFF, 16);
        return true;
    }
    std::wstring GetDiskPath() override { return L""; }
    bool Open(const std::wstring&) override { return true; }
    bool IsOpen() override { return true; }
    int GetFormatType() override { return 3; }

    // Public so World can fill the down file directly.
    int m_fd = -1;
};

// Built once per process: temporary image and config folders, a server over the config folder and
// a 64 MiB sector pool; the down file is filled with 0x5A over its first kBlocks blocks (256 MiB),
// and the rest of its 1 GiB reads as zeros.
struct World
{
    CTempImageDir dir{"orvane-bench-cache"};
    CTempDir config{"orvane-bench-cfg"};
    // Members are built in declaration order, so config exists before the server is given its
    // path.
    CiSCSIServer server{config.path()};
    std::shared_ptr<CSectorConnectPool> pool;
    std::string down = dir.File("down.raw");

    World()
    {
        server.GetSectorPool()->Load(64 * kMiB);
        pool = std::make_shared<CSectorConnectPool>(server.GetSectorPool());
        // A local disk used only to create, size and fill the file; it closes when the constructor
        // ends.
        CFileDisk disk(server, down, kDisk);
        std::vector<uint8_t> bytes(kB, 0x5A);
        for (uint32_t b = 0; b < kBlocks; ++b)
            (void)::pwrite(disk.m_fd, bytes.data(), kB, off_t(b) * kB);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

// A cache of kBlocks blocks: even ones fully cached, odd ones sectors 0-63 only.
struct Filled
{
    // w is declared first because path, down and cache are all built from it.
    World& w = TheWorld();
    std::string path = w.dir.File("read.cache");
    CFileDisk down{w.server, w.down, kDisk};
    CCacheFile cache{w.server};

    Filled()
    {
        cache.Create(utf82ws(path), kDisk, 0, nullptr);
        // With the down disk attached, the cache can reach the down file for sectors it does not
        // hold itself.
        cache.m_pDownDisk = &down;
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            // The fill is the block number cut to a byte; an odd block marks sectors 0-63 and an
            // even one all 128, so block 3 is filled with 3 and holds sectors 0-63.
            auto block = BenchBlock(b, uint8_t(b), 0, b % 2 ? 64 : 128);
            cache.Write(block, 128, nullptr, false);
        }
    }
};

// One shared cache; BM_CachePartialRewrite writes into the odd blocks that BM_CacheRead and
// BM_PreadRead later read.
Filled& TheFilled()
{
    static Filled filled;
    return filled;
}

void AllocationsPerBlock(benchmark::State& state, uint64_t before, uint64_t blocks)
{
    // Reports 0 when no blocks were done rather than dividing by zero.
    state.counters["allocs/block"] = blocks ? double(t_nHeapAllocations - before) / double(blocks) : 0;
}

// ---- First writes -------------------------------------------------------------

void BM_CacheAppend(benchmark::State& state)
{
    // Each iteration creates a fresh cache at the same path with timing paused, times 1024
    // full-block writes to blocks 0-1023, and closes it untimed; one block object is reused and
    // only its number changes.
    World& w = TheWorld();
    const std::string path = w.dir.File("append.cache");
    auto block = BenchBlock(0, 0x11);
    uint64_t blocks = 0, before = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CCacheFile cache(w.server);
        cache.Create(utf82ws(path), kDisk, 0, nullptr);
        // Taken after Create, so Create's allocations are left out; the counter is overwritten
        // each iteration and shows the last one.
        before = t_nHeapAllocations;
        state.ResumeTiming();
        for (uint32_t b = 0; b < 1024; ++b)
        {
            block->m_BlockNum = b;
            cache.Write(block, 128, nullptr, false);
        }
        state.PauseTiming();
        AllocationsPerBlock(state, before, 1024);
        cache.Close(true, true, nullptr);
        state.ResumeTiming();
        blocks += 1024;
    }
    state.SetBytesProcessed(int64_t(blocks * kB));
}
BENCHMARK(BM_CacheAppend)->Unit(benchmark::kMillisecond);

void BM_PwriteAppend(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("append.raw");
    std::vector<uint8_t> bytes(kB, 0x11);
    uint64_t blocks = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // O_TRUNC starts each iteration from an empty file, as the fresh cache does, and the file
        // is unlinked afterwards.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        state.ResumeTiming();
        for (uint32_t b = 0; b < 1024; ++b)
            benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), kB, off_t(b) * kB));
        state.PauseTiming();
        ::close(fd);
        ::unlink(path.c_str());
        state.ResumeTiming();
        blocks += 1024;
    }
    state.SetBytesProcessed(int64_t(blocks * kB));
}
BENCHMARK(BM_PwriteAppend)->Unit(benchmark::kMillisecond);

// ---- Partial rewrites: two runs of 8 sectors in an odd block ------------------

void BM_CachePartialRewrite(benchmark::State& state)
{
    Filled& f = TheFilled();
    // Block 1 with sectors 8-15 and 100-107 marked: two runs of 8 sectors, 16 sectors or 8 KiB per
    // write, which matches the 16 passed to Write and n × 16 × 512 bytes.
    auto block = BenchBlock(1, 0x22, 8, 16);
    for (uint32_t s = 100; s < 108; ++s)
        block->m_SectorMap[s / 8] |= uint8_t(0x80u >> (s % 8));
    uint32_t b = 1;
    uint64_t n = 0;
    const uint64_t before = t_nHeapAllocations;
    for (auto _ : state)
    {
        block->m_BlockNum = b;
        benchmark::DoNotOptimize(f.cache.Write(block, 16, nullptr, false));
        // Steps of 2 modulo 4096 stay on odd blocks: 1, 3, ..., 4095, then 1 again.
        b = (b + 2) % kBlocks;
        ++n;
    }
    AllocationsPerBlock(state, before, n);
    state.SetBytesProcessed(int64_t(n * 16 * 512));
}
BENCHMARK(BM_CachePartialRewrite);

void BM_PwritePartialRewrite(benchmark::State& state)
{
    Filled& f = TheFilled();
    int fd = ::open(f.path.c_str(), O_RDWR);
    std::vector<uint8_t> bytes(4096, 0x22);
    uint32_t b = 1;
    uint64_t n = 0;
    for (auto _ : state)
    {
        // Each run is 4096 bytes, 8 sectors, at sector 8 and sector 100 of the block's place b ×
        // 64 KiB in the cache's data file.
        benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), 4096, off_t(b) * kB + 8 * 512));
        benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), 4096, off_t(b) * kB + 100 * 512));
        b = (b + 2) % kBlocks;
        ++n;
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(n * 16 * 512));
}
BENCHMARK(BM_PwritePartialRewrite);

// ---- Reads ----------------------------------------------------------------------

// Full blocks (range(0) 0: even blocks) or partly cached ones (1: odd blocks).
void BM_CacheRead(benchmark::State& state)
{
    Filled& f = TheFilled();
    World& w = TheWorld();
    // Arg 0 starts at block 0 and walks the fully cached even blocks; arg 1 starts at block 1 and
    // walks the half-cached odd ones.
    uint32_t b = uint32_t(state.range(0));
    uint64_t n = 0;
    // Empty at first; Read fills it from the pool and it is reused after that.
    std::shared_ptr<CSector4K> out;
    const uint64_t before = t_nHeapAllocations;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(f.cache.Read(b, w.pool, out, 128, nullptr, nullptr));
        b = (b + 2) % kBlocks;
        ++n;
    }
    AllocationsPerBlock(state, before, n);
    state.SetBytesProcessed(int64_t(n * kB));
}
BENCHMARK(BM_CacheRead)->Arg(0)->Arg(1)->ArgNames({"partial"});

// The same bytes by pread: the cached block, and for a partial one the down block too.
void BM_PreadRead(benchmark::State& state)
{
    Filled& f = TheFilled();
    World& w = TheWorld();
    int cacheFd = ::open(f.path.c_str(), O_RDONLY);
    int downFd = ::open(w.down.c_str(), O_RDONLY);
    std::vector<uint8_t> a(kB), c(kB);
    uint32_t b = uint32_t(state.range(0));
    uint64_t n = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(::pread(cacheFd, a.data(), kB, off_t(b) * kB));
        // A partly cached block also needs the down block, because half its sectors come from
        // there.
        if (state.range(0))
            benchmark::DoNotOptimize(::pread(downFd, c.data(), kB, off_t(b) * kB));
        b = (b + 2) % kBlocks;
        ++n;
    }
    ::close(cacheFd);
    ::close(downFd);
    state.SetBytesProcessed(int64_t(n * kB));
}
BENCHMARK(BM_PreadRead)->Arg(0)->Arg(1)->ArgNames({"partial"});

// ---- Radix look-up ------------------------------------------------------------------

void BM_RadixLookup(benchmark::State& state)
{
    // Statics: the index is built on the first run only, and any repeat run reuses it.
    static CRadixListTree<std::shared_ptr<CACHE_BAT>> index;
    static std::vector<uint32_t> keys;
    if (keys.empty())
    {
        std::mt19937 rng(1);
        for (uint32_t i = 0; i < 1000000; ++i)
        {
            // Candidate keys lie in [0, 2^24) from a fixed seed; keys holds only those whose
            // insert returned 0.
            const uint32_t key = rng() % (1u << 24);
            if (index.insert(key, std::make_shared<CACHE_BAT>()) == 0)
                keys.push_back(key);
        }
    }
    size_t i = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(index.lookup(keys[i]));
        // Stepping by 7919 through the key list scatters the look-ups instead of following
        // insertion order.
        i = (i + 7919) % keys.size();
    }
}
BENCHMARK(BM_RadixLookup);

void BM_MapLookup(benchmark::State& state)
{
    static std::map<uint32_t, std::shared_ptr<CACHE_BAT>> index;
    static std::vector<uint32_t> keys;
    if (keys.empty())
    {
        std::mt19937 rng(1);
        for (uint32_t i = 0; i < 1000000; ++i)
        {
            // The same seed gives the same million candidates; a key is kept only when emplace
            // added it.
            const uint32_t key = rng() % (1u << 24);
            if (index.emplace(key, std::make_shared<CACHE_BAT>()).second)
                keys.push_back(key);
        }
    }
    size_t i = 0;
    for (auto _ : state)
    {
        auto it = index.find(keys[i]);
        benchmark::DoNotOptimize(it->second);
        i = (i + 7919) % keys.size();
    }
}
BENCHMARK(BM_MapLookup);

// ---- Open and the saving close at range(0) entries ------------------------------------
// (16 M entries take some 16 s of CPU to open: leave them out of a routine run
// with --benchmark_filter.)

// A cache of n full blocks, laid out as the cache writes it; the data file is sparse.
std::string MakeBigCache(uint32_t n)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("big-" + std::to_string(n) + ".cache");
    if (IsFile(boost::filesystem::path(path + ".idx")))
        return path;
    {
        CCacheFile cache(w.server);
        cache.Create(utf82ws(path), uint64_t(n) * kB, 0, nullptr);
    }
    int data = ::open(path.c_str(), O_RDWR);
    (void)::ftruncate(data, off_t(uint64_t(n) * kB));
    ::close(data);
    int fd = ::open((path + ".idx").c_str(), O_RDWR);
    uint8_t head[512];
    (void)::pread(fd, head, 512, 0);
    StoreLE32(head + 24, n);
    (void)::pwrite(fd, head, 512, 0);
    std::vector<uint8_t> batch(2730 * 24);
    // Batches of 2730 entries are 65520 bytes, just under 64 KiB; after the inner loop i - k is
    // the batch's first entry, so the second batch lands at 512 + 2730 × 24 = 66032.
    for (uint32_t i = 0; i < n;)
    {
        uint32_t k = 0;
        for (; k < 2730 && i < n; ++k, ++i)
        {
            // Each entry holds i, then i × 128 (block 2 gets 256), then 16 bytes of 0xFF marking
            // all 128 sectors.
            StoreLE32(&batch[k * 24], i);
            StoreLE32(&batch[k * 24 + 4], i * 128);
            std::memset(&batch[k * 24 + 8], 0xFF, 16);
        }
        (void)::pwrite(fd, batch.data(), k * 24, off_t(512 + uint64_t(i - k) * 24));
    }
    ::close(fd);
    return path;
}

void BM_CacheOpen(benchmark::State& state)
{
    const uint32_t n = uint32_t(state.range(0));
    const std::string path = MakeBigCache(n);
    World& w = TheWorld();
    for (auto _ : state)
    {
        CCacheFile cache(w.server);
        // The change in uordblks across Open, divided by n, is the heap held per entry; it
        // includes every allocation Open made.
        struct mallinfo2 before = mallinfo2();
        if (!cache.Open(utf82ws(path)))
            state.SkipWithError("open failed");
        struct mallinfo2 after = mallinfo2();
        state.counters["bytes/entry"] = double(after.uordblks - before.uordblks) / n;
        state.PauseTiming();
        // The close is kept out of the timing, so only Open is measured.
        cache.Close(true, false, nullptr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CacheOpen)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->Iterations(1);

// Reading the same index bytes in the same batches.
void BM_PreadIndex(benchmark::State& state)
{
    const std::string path = MakeBigCache(uint32_t(state.range(0)));
    std::vector<uint8_t> batch(2730 * 24);
    for (auto _ : state)
    {
        int fd = ::open((path + ".idx").c_str(), O_RDONLY);
        // Reads until pread returns 0 at end of file, or -1 on error.
        for (off_t at = 512; ::pread(fd, batch.data(), batch.size(), at) > 0; at += off_t(batch.size()))
            benchmark::DoNotOptimize(batch.data());
        ::close(fd);
    }
}
BENCHMARK(BM_PreadIndex)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CacheSavingClose(benchmark::State& state)
{
    const std::string path = MakeBigCache(uint32_t(state.range(0)));
    World& w = TheWorld();
    for (auto _ : state)
    {
        state.PauseTiming();
        CCacheFile cache(w.server);
        cache.Open(utf82ws(path));
        state.ResumeTiming();
        // Opened untimed; only the close is timed.
        cache.Close(false, false, nullptr);
    }
}
BENCHMARK(BM_CacheSavingClose)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->Iterations(1);

// Writing the same index bytes in the same batches, then the two file-system flushes.
void BM_PwriteIndex(benchmark::State& state)
{
    const std::string path = MakeBigCache(uint32_t(state.range(0)));
    const uint64_t n = uint64_t(state.range(0));
    std::vector<uint8_t> batch(2730 * 24, 0xFF);
    for (auto _ : state)
    {
        int fd = ::open((path + ".idx").c_str(), O_RDWR);
        uint64_t done = 0;
        // done goes up by 2730 per batch and the last batch is shortened: 1 << 20 = 384 × 2730 +
        // 256, so the final write holds 256 entries.
        for (off_t at = 512; done < n; at += off_t(batch.size()), done += 2730)
            (void)::pwrite(fd, batch.data(), size_t(std::min<uint64_t>(2730, n - done) * 24), at);
        SyncFileSystem(fd);
        SyncFileSystem(fd);
        ::close(fd);
    }
}
BENCHMARK(BM_PwriteIndex)->Arg(1 << 20)->Arg(1 << 24)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- Merge into a disk -------------------------------------------------------------------

void BM_CacheMerge(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("merge.cache");
    // One target over target.raw, 1 GiB and sparse, shared by every iteration.
    CFileDisk target(w.server, w.dir.File("target.raw"), kDisk);
    uint64_t blocks = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CCacheFile cache(w.server);
        cache.Create(utf82ws(path), kDisk, 0, nullptr);
        // Blocks land at b × 3 modulo 16384: 0, 3, ..., 6141, all different since 2047 × 3 is
        // below 16384.
        for (uint32_t b = 0; b < 2048; ++b)
        {
            auto block = BenchBlock(b * 3 % (kDisk / kB), uint8_t(b));
            cache.Write(block, 128, nullptr, false);
        }
        _writebackcommand command;
        state.ResumeTiming();
        // A new sector from the pool is passed in with the call; only this merge is timed.
        cache.WriteToDownDisk(&command, &target, w.pool->GetNewSector());
        state.PauseTiming();
        cache.Close(true, true, nullptr);
        state.ResumeTiming();
        blocks += 2048;
    }
    state.SetBytesProcessed(int64_t(blocks * kB));
}
BENCHMARK(BM_CacheMerge)->Unit(benchmark::kMillisecond);

void BM_PreadPwriteMerge(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string source = w.dir.File("merge.raw");
    // The source is filled once with 2048 blocks of 0x33 before timing; the target positions use
    // the same b × 3 spread as BM_CacheMerge.
    int in = ::open(source.c_str(), O_RDWR | O_CREAT, 0644);
    int out = ::open(w.dir.File("target2.raw").c_str(), O_RDWR | O_CREAT, 0644);
    std::vector<uint8_t> bytes(kB, 0x33);
    for (uint32_t b = 0; b < 2048; ++b)
        (void)::pwrite(in, bytes.data(), kB, off_t(b) * kB);
    uint64_t blocks = 0;
    for (auto _ : state)
    {
        for (uint32_t b = 0; b < 2048; ++b)
        {
            (void)::pread(in, bytes.data(), kB, off_t(b) * kB);
            (void)::pwrite(out, bytes.data(), kB, off_t(b * 3 % (kDisk / kB)) * kB);
        }
        blocks += 2048;
    }
    ::close(in);
    ::close(out);
    state.SetBytesProcessed(int64_t(blocks * kB));
}
BENCHMARK(BM_PreadPwriteMerge)->Unit(benchmark::kMillisecond);
}  // namespace
