// The virtual disk stack against plain file calls doing the same job in the
// same run: a client's list reads through its cache over a VHD base disk
// (blocks the cache does not hold, holds whole, holds in part) against
// preads of the same bytes, the base disk read directly against pread, a
// client's writes against pwrite, and the save of a client's cache into the
// base against a pread/pwrite copy; heap allocations per block on each path.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "bench/BlockBench.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/ImagePeers.h"

namespace
{
constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint32_t kBlocks = 4096;  // a 256 MiB disk
constexpr uint64_t kDisk = uint64_t(kBlocks) * kB;
constexpr uint32_t kRead = 16;  // blocks per list read: 1 MiB
// Blocks [0, 1024) cached whole, [1024, 2048) sectors 0-63 only, the rest not cached.
constexpr uint32_t kFull = 0, kPartial = 1024, kUncached = 2048, kRegion = 1024;

// A VHD base of kBlocks pattern blocks and a raw file of the same bytes, the
// base opened as the manager opens it, a client with a cache over it.
struct World
{
    CTempImageDir dir{"orvane-bench-vdisk"};
    CTempDir config{"orvane-bench-vdisk-cfg"};
    CiSCSIServer server{config.path()};
    std::shared_ptr<CSectorConnectPool> pool;
    std::string vhd = dir.File("base.vhd");
    std::string raw = dir.File("base.raw");
    std::string cache = dir.File("10.0.0.5-3-1.cache");
    CVirtualDisk base{server};
    CVirtualDisk client{server};
    int rawFd = -1;
    int cacheFd = -1;

    World()
    {
        server.GetSectorPool()->Load(64 * kMiB);
        pool = std::make_shared<CSectorConnectPool>(server.GetSectorPool());
        rawFd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        {
            CVHDFile image(server);
            image.Create(utf82ws(vhd), kDisk, 0, nullptr);
            for (uint32_t b = 0; b < kBlocks; ++b)
            {
                auto block = BenchBlock(b, uint8_t(b * 7 + 1));
                image.Write(block, 128, nullptr, false);
                (void)::pwrite(rawFd, block->GetDataPtrForRead(), kB, off_t(b) * kB);
            }
            image.Close(false, false, nullptr);
        }
        _diskpara p;
        p.Type = 3;
        p.IsSystemDisk = 1;
        p.DiskPath = utf82ws(vhd);
        base.Open(&p);
        _diskpara c;
        c.OpenKind = DISK_OPEN_CLIENT;
        c.DownDisk = &base;
        c.Capacity = base.GetCapacity();
        c.CachePath = utf82ws(cache);
        client.Open(&c);
        for (uint32_t b = 0; b < kUncached; ++b)
        {
            auto block = BenchBlock(b, uint8_t(b), 0, b < kPartial ? 128 : 64);
            client.Write(block, 128, nullptr, false);
        }
        cacheFd = ::open(cache.c_str(), O_RDONLY);
    }
    ~World()
    {
        client.Close(true, true, nullptr);
        ::close(rawFd);
        ::close(cacheFd);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

void PerBlock(benchmark::State& state, uint64_t allocations, uint64_t blocks)
{
    state.counters["allocs/block"] = blocks ? double(allocations) / double(blocks) : 0;
    state.SetBytesProcessed(int64_t(blocks * kB));
}

// ---- List reads: 1 MiB at a time over a region of 1,024 blocks -------------

// Every byte read is looked at once, on both sides: a block served as a view
// of the image costs its reader nothing until its bytes are touched.
uint64_t Touch(const uint8_t* data)
{
    uint64_t sum = 0;
    for (size_t i = 0; i < kB; i += 8)
    {
        uint64_t word;
        std::memcpy(&word, data + i, 8);
        sum ^= word;
    }
    return sum;
}

void ListReads(benchmark::State& state, CVirtualDisk& disk, uint32_t first)
{
    World& w = TheWorld();
    CSectorList list;
    list.reserve(kRead);
    uint64_t blocks = 0, allocations = 0;
    uint32_t at = 0;
    for (auto _ : state)
    {
        const uint64_t before = t_nHeapAllocations;
        if (!disk.ReadList(uint64_t(first + at) * kB, kRead * kB, w.pool, list, nullptr, nullptr, 0))
            state.SkipWithError("read failed");
        uint64_t sum = 0;
        for (auto& block : list)
            sum ^= Touch(block->GetDataPtrForRead());
        benchmark::DoNotOptimize(sum);
        list.clear();
        allocations += t_nHeapAllocations - before;
        blocks += kRead;
        at = (at + kRead) % kRegion;
    }
    PerBlock(state, allocations, blocks);
}

void BM_ClientRead(benchmark::State& state)
{
    static const uint32_t regions[] = {kFull, kPartial, kUncached};
    ListReads(state, TheWorld().client, regions[state.range(0)]);
}
BENCHMARK(BM_ClientRead)->Arg(0)->Arg(1)->Arg(2)->ArgName("full0_part1_none2");

void BM_BaseRead(benchmark::State& state)
{
    ListReads(state, TheWorld().base, kUncached);
}
BENCHMARK(BM_BaseRead);

// The same bytes by pread: cached data from the cache file, the base's from
// the raw file, both for a partly cached block.
void BM_PreadRead(benchmark::State& state)
{
    World& w = TheWorld();
    std::vector<uint8_t> a(kRead * kB), b(kRead * kB);
    const int region = int(state.range(0));
    uint64_t blocks = 0;
    uint32_t at = 0;
    for (auto _ : state)
    {
        uint64_t sum = 0;
        if (region == 0 || region == 1)
        {
            benchmark::DoNotOptimize(
                ::pread(w.cacheFd, a.data(), a.size(), off_t(uint64_t(region * kRegion + at) * kB)));
            for (uint32_t i = 0; i < kRead; ++i)
                sum ^= Touch(a.data() + i * kB);
        }
        if (region == 1 || region == 2)
        {
            benchmark::DoNotOptimize(
                ::pread(w.rawFd, b.data(), b.size(), off_t(uint64_t(region * kRegion + at) * kB)));
            for (uint32_t i = 0; i < kRead; ++i)
                sum ^= Touch(b.data() + i * kB);
        }
        benchmark::DoNotOptimize(sum);
        blocks += kRead;
        at = (at + kRead) % kRegion;
    }
    PerBlock(state, 0, blocks);
}
BENCHMARK(BM_PreadRead)->Arg(0)->Arg(1)->Arg(2)->ArgName("full0_part1_none2");

// ---- Writes: rewrites of cached blocks, whole and 8 sectors ---------------

void BM_ClientWrite(benchmark::State& state)
{
    World& w = TheWorld();
    const bool partial = state.range(0) != 0;
    auto block = BenchBlock(0, 0x5A, 0, partial ? 8 : 128);
    uint64_t blocks = 0, allocations = 0;
    uint32_t b = 0;
    for (auto _ : state)
    {
        block->m_BlockNum = kFull + b;
        const uint64_t before = t_nHeapAllocations;
        if (!w.client.Write(block, partial ? 8 : 128, nullptr, false))
            state.SkipWithError("write failed");
        allocations += t_nHeapAllocations - before;
        ++blocks;
        b = (b + 1) % kRegion;
    }
    PerBlock(state, allocations, blocks);
}
BENCHMARK(BM_ClientWrite)->Arg(0)->Arg(1)->ArgName("partial");

void BM_PwriteWrite(benchmark::State& state)
{
    World& w = TheWorld();
    const uint32_t bytes = state.range(0) ? 8 * 512 : kB;
    const int fd = ::open(w.cache.c_str(), O_WRONLY);
    std::vector<uint8_t> data(kB, 0x5A);
    uint64_t blocks = 0;
    uint32_t b = 0;
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(::pwrite(fd, data.data(), bytes, off_t(uint64_t(kFull + b) * kB)));
        ++blocks;
        b = (b + 1) % kRegion;
    }
    ::close(fd);
    PerBlock(state, 0, blocks);
}
BENCHMARK(BM_PwriteWrite)->Arg(0)->Arg(1)->ArgName("partial");

// ---- Saving a client's cache of 256 blocks into the base --------------------
// The save ends with the base flushed; the copy ends with fdatasync.

void BM_SaveIntoBase(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("save.cache");
    auto transfer = std::make_shared<CSector4K>();
    uint64_t blocks = 0, allocations = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        CVirtualDisk saver(w.server);
        _diskpara c;
        c.OpenKind = DISK_OPEN_CLIENT;
        c.Type = 1;
        c.DownDisk = &w.base;
        c.Capacity = w.base.GetCapacity();
        c.CachePath = utf82ws(path);
        saver.Open(&c);
        for (uint32_t i = 0; i < 256; ++i)
        {
            auto block = BenchBlock(kUncached + i * 7, uint8_t(i));
            saver.Write(block, 128, nullptr, false);
        }
        _writebackcommand command;
        const uint64_t before = t_nHeapAllocations;
        state.ResumeTiming();
        if (!saver.WriteCacheToDisk(&command, nullptr, transfer))
            state.SkipWithError("save failed");
        state.PauseTiming();
        allocations += t_nHeapAllocations - before;
        saver.Close(true, true, nullptr);
        blocks += 256;
        state.ResumeTiming();
    }
    PerBlock(state, allocations, blocks);
}
BENCHMARK(BM_SaveIntoBase)->Unit(benchmark::kMillisecond);

void BM_PreadPwriteCopy(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("copy.raw");
    const int to = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    std::vector<uint8_t> data(kB);
    uint64_t blocks = 0;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < 256; ++i)
        {
            const off_t at = off_t(uint64_t(kUncached + i * 7) * kB);
            benchmark::DoNotOptimize(::pread(w.cacheFd, data.data(), kB, off_t(uint64_t(i) * kB)));
            benchmark::DoNotOptimize(::pwrite(to, data.data(), kB, at));
        }
        ::fdatasync(to);
        blocks += 256;
    }
    ::close(to);
    ::unlink(path.c_str());
    PerBlock(state, 0, blocks);
}
BENCHMARK(BM_PreadPwriteCopy)->Unit(benchmark::kMillisecond);
}  // namespace
