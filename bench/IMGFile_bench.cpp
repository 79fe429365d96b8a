// Flat image reads and writes against the same file read with pread and
// through an mmap of the whole file, in the same run: 64 KiB sequential and
// random reads at 1 and 16 threads, writes into a sparse new file (holes)
// and rewrites, against pwrite. Counters: heap allocations per block
// (thread 0, after a warm-up pass) and window remaps per GiB moved.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/ImagePeers.h"

namespace
{
// Blocks are 64 KiB, so the 256 MiB disk holds 256 MiB / 64 KiB = 4096 blocks, which is the range
// every walk and write below wraps within.
constexpr uint32_t kBlock = 65536;
constexpr uint64_t kDiskSize = 256ull << 20;
constexpr uint32_t kBlocks = kDiskSize / kBlock;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Fills one 64 KiB block with 8-byte words. Each word holds the block number in its high 32 bits
// and the byte offset in its low 32 bits, so block 3 at offset 16 holds 0x0000000300000010. It
// always writes kBlock bytes, so `data` must hold at least 64 KiB.
void Fill(uint8_t* data, uint32_t num)
{
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        const uint64_t v = (uint64_t(num) << 32) | i;
        std::memcpy(data + i, &v, 8);
    }
}

// One flat image with every block written, read by all three readers.
struct Images
{
    // Members are built in declaration order: dir, settings, server, then img. `server` takes
    // settings.path() and `img` takes `server`, so these declarations must stay in this order. The
    // file is written block by block with pwrite before img opens it, so the image never meets a
    // hole.
    Images() : server(settings.path()), img(server)
    {
        pool = std::make_shared<CSectorConnectPool>(server.GetSectorPool());
        server.GetSectorPool()->Load(64ull << 20);
        raw = dir.File("bench.img");
        std::vector<uint8_t> bytes(kBlock);
        // This descriptor stays open as rawFd for the pread benchmark and backs the read-only
        // shared mapping of the whole file.
        const int fd = ::open(raw.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            Fill(bytes.data(), b);
            (void)::pwrite(fd, bytes.data(), kBlock, off_t(b) * kBlock);
        }
        img.Open(s2ws(raw));
        rawFd = fd;
        mapped = static_cast<uint8_t*>(::mmap(nullptr, kDiskSize, PROT_READ, MAP_SHARED, fd, 0));
    }
    CTempImageDir dir{"orvane-img-bench"};
    CTempDir settings{"orvane-img-bench-core"};
    CiSCSIServer server;
    CIMGFile img;
    std::shared_ptr<CSectorConnectPool> pool;
    std::string raw;
    int rawFd = -1;
    uint8_t* mapped = nullptr;
};

// A function-local static, built on first use and shared by every benchmark and thread that calls
// Shared().
Images& Shared()
{
    static Images images;
    return images;
}

// Block numbers for one thread: its own stretch in order, or random.
struct Walk
{
    // Each thread seeds its generator with 1234 plus its index, so the random sequence repeats
    // from run to run. The sequential start splits the disk evenly: with 16 threads, thread 5
    // starts at 4096 * 5 / 16 = 1280.
    Walk(const benchmark::State& state, bool random)
        : m_bRandom(random), m_Gen(1234 + state.thread_index()),
          m_nNext(uint32_t(uint64_t(kBlocks) * state.thread_index() / state.threads()))
    {
    }
    // Both modes wrap into 0..4095: random takes the generator's value modulo kBlocks, and
    // sequential takes the counter modulo kBlocks.
    uint32_t Next() { return m_bRandom ? m_Gen() % kBlocks : m_nNext++ % kBlocks; }
    bool m_bRandom;
    std::mt19937 m_Gen;
    uint32_t m_nNext;
};

template <class ReadOne>
void ReadLoop(benchmark::State& state, ReadOne readOne, bool countRemaps)
{
    Images& images = Shared();
    // Benchmark argument 0 selects the sequential walk, and any other value selects the random
    // one.
    Walk walk(state, state.range(0) != 0);
    // The 64 warm-up reads happen before the counters are sampled, so buffer set-up and the first
    // window are not counted.
    for (uint32_t i = 0; i < 64; ++i)  // warm-up: buffers and the first window
        readOne(walk.Next());
    const uint64_t allocsBefore = t_nHeapAllocations;
    const uint64_t remapsBefore = images.img.RemapCount();
    for (auto _ : state)
        readOne(walk.Next());
    const uint64_t bytes = uint64_t(state.iterations()) * kBlock;
    state.SetBytesProcessed(int64_t(bytes));
    // Only thread 0 reports counters. The remap rate scales this thread's bytes by the thread
    // count to estimate the bytes all threads moved. For example, 1 thread doing 1000 iterations
    // moves 1000 * 64 KiB ≈ 0.061 GiB.
    if (state.thread_index() == 0)
    {
        state.counters["allocs/block"] = double(t_nHeapAllocations - allocsBefore) / double(state.iterations());
        if (countRemaps)
            state.counters["remaps/GiB"] =
                double(images.img.RemapCount() - remapsBefore) / (double(bytes) * state.threads() / kGiB);
    }
}

void BM_IMGRead(benchmark::State& state)
{
    Images& images = Shared();
    // Each thread takes one sector block from the pool and reuses it for all of its reads.
    auto block = images.pool->GetNewSector();
    ReadLoop(
        state,
        [&](uint32_t b)
        {
            images.img.Read(b, images.pool, block, 128, nullptr, nullptr);
            benchmark::DoNotOptimize(block->GetDataPtrForRead());
        },
        true);
}

void BM_PreadRead(benchmark::State& state)
{
    Images& images = Shared();
    std::vector<uint8_t> buffer(kBlock);
    ReadLoop(
        state,
        [&](uint32_t b)
        {
            // The pread result goes to DoNotOptimize so the call cannot be dropped.
            benchmark::DoNotOptimize(::pread(images.rawFd, buffer.data(), kBlock, off_t(b) * kBlock));
        },
        false);
}

void BM_MmapRead(benchmark::State& state)
{
    Images& images = Shared();
    std::vector<uint8_t> buffer(kBlock);
    ReadLoop(
        state,
        [&](uint32_t b)
        {
            // The mapped baseline copies the full 64 KiB out of the mapping, so page faults and
            // the copy are both paid, much as a read into a buffer would pay them.
            std::memcpy(buffer.data(), images.mapped + uint64_t(b) * kBlock, kBlock);
            benchmark::DoNotOptimize(buffer.data());
        },
        false);
}

// Arg 0: sequential, 1: random.
BENCHMARK(BM_IMGRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PreadRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_MmapRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

// Writes into a sparse new file (every block a hole until written), and
// rewrites of the written image, against pwrite of a flat file.
void BM_IMGWriteNew(benchmark::State& state)
{
    Images& images = Shared();
    CIMGFile image(images.server);
    // The block is built directly rather than taken from the pool, and every byte of its sector
    // map is set to 0xFF before writing.
    auto block = std::make_shared<CSector4K>();
    Fill(block->GetDataPtrForWrite(), 7);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    const std::string path = images.dir.File("new.img");
    uint32_t next = 0;
    image.Create(s2ws(path), kDiskSize, 0, nullptr);
    const uint64_t allocsBefore = t_nHeapAllocations;
    for (auto _ : state)
    {
        block->m_BlockNum = next++;
        // When the counter reaches 4096, the file is recreated with timing paused, so timed writes
        // keep landing in a fresh sparse file. The write of block 4095 that triggered the wrap
        // lands in the new file.
        if (next == kBlocks)
        {
            state.PauseTiming();
            image.Create(s2ws(path), kDiskSize, 0, nullptr);
            next = 0;
            state.ResumeTiming();
        }
        image.Write(block, 128, nullptr, false);
    }
    state.counters["allocs/block"] = double(t_nHeapAllocations - allocsBefore) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    image.Close(false, false, nullptr);
    ::unlink(path.c_str());
}
BENCHMARK(BM_IMGWriteNew)->UseRealTime();

void BM_IMGRewrite(benchmark::State& state)
{
    Images& images = Shared();
    auto block = std::make_shared<CSector4K>();
    Fill(block->GetDataPtrForWrite(), 9);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    uint32_t next = 0;
    // The 64 warm-up writes cover blocks 0..63. The timed loop then continues from 64, wrapping at
    // 4096, and overwrites blocks the shared image already holds.
    for (uint32_t i = 0; i < 64; ++i)
    {
        block->m_BlockNum = next++ % kBlocks;
        images.img.Write(block, 128, nullptr, false);
    }
    const uint64_t allocsBefore = t_nHeapAllocations;
    for (auto _ : state)
    {
        block->m_BlockNum = next++ % kBlocks;
        images.img.Write(block, 128, nullptr, false);
    }
    state.counters["allocs/block"] = double(t_nHeapAllocations - allocsBefore) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_IMGRewrite)->UseRealTime();

void BM_PwriteFlat(benchmark::State& state)
{
    Images& images = Shared();
    std::vector<uint8_t> buffer(kBlock, 3);
    const std::string path = images.dir.File("flat.raw");
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    uint32_t next = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(::pwrite(fd, buffer.data(), kBlock, off_t(next++ % 65536) * kBlock));
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    ::close(fd);
    ::unlink(path.c_str());
}
BENCHMARK(BM_PwriteFlat)->UseRealTime();
}  // namespace
