// VDI image reads and writes against the same disk bytes read from a flat
// copy with pread and from an mmap of that copy, in the same run: 64 KiB
// sequential and random reads at 1 and 16 threads, new-block and rewrite
// writes. Counters: heap allocations per block (thread 0, after a warm-up
// pass) and window remaps per GiB moved.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/ImagePeers.h"

namespace
{
// Every read and write in these benchmarks moves one 64 KiB block.
constexpr uint32_t kBlock = 65536;
constexpr uint64_t kDiskSize = 256ull << 20;
// 256 MiB / 64 KiB = 4,096 blocks.
constexpr uint32_t kBlocks = kDiskSize / kBlock;
constexpr double kGiB = 1024.0 * 1024 * 1024;

// Writes 8-byte words of (block number << 32 | byte offset), so every block and every offset
// within it differ. For example, block 2 at offset 16 holds 0x0000000200000010, stored in host
// byte order.
void Fill(uint8_t* data, uint32_t num)
{
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        const uint64_t v = (uint64_t(num) << 32) | i;
        std::memcpy(data + i, &v, 8);
    }
}

// One VDI image with every block written, and a flat copy of its disk.
struct Images
{
    // server is built before vdi, as the initialiser needs, because settings, server and vdi are
    // declared in that order.
    Images() : server(settings.path()), vdi(server)
    {
        pool = std::make_shared<CSectorConnectPool>(server.GetSectorPool());
        server.GetSectorPool()->Load(64ull << 20);
        const std::string path = dir.File("bench.vdi");
        raw = dir.File("bench.raw");
        vdi.Create(s2ws(path), kDiskSize, 0, nullptr);
        std::vector<uint8_t> bytes(kBlock);
        const int fd = ::open(raw.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        auto block = std::make_shared<CSector4K>();
        // Each block is written once to the VDI image and, with the same bytes, at offset b × 64
        // KiB of the raw file, so both hold the same disk.
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            Fill(block->GetDataPtrForWrite(), b);
            std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
            block->m_BlockNum = b;
            vdi.Write(block, 128, nullptr, false);
            (void)::pwrite(fd, block->GetDataPtrForRead(), kBlock, off_t(b) * kBlock);
        }
        vdi.WriteEnd(false, nullptr);
        rawFd = fd;
        // A read-only shared mapping of the whole raw file, kept for the life of the process;
        // BM_MmapRead copies out of it.
        mapped = static_cast<uint8_t*>(::mmap(nullptr, kDiskSize, PROT_READ, MAP_SHARED, fd, 0));
    }
    CTempImageDir dir{"orvane-vdi-bench"};
    CTempDir settings{"orvane-vdi-bench-core"};
    CiSCSIServer server;
    CVDIFile vdi;
    std::shared_ptr<CSectorConnectPool> pool;
    std::string raw;
    int rawFd = -1;
    uint8_t* mapped = nullptr;
};

Images& Shared()
{
    // Built on first use by whichever benchmark runs first; all later benchmarks and threads share
    // the same image and files.
    static Images images;
    return images;
}

// Block numbers for one thread: its own stretch in order, or random.
struct Walk
{
    // A sequential walk starts each thread at its own share of the disk; with 16 threads, thread 3
    // starts at 4096 × 3 / 16 = 768. A random walk is seeded with 1234 plus the thread index, so
    // each thread repeats the same sequence from run to run.
    Walk(const benchmark::State& state, bool random)
        : m_bRandom(random), m_Gen(1234 + state.thread_index()),
          m_nNext(uint32_t(uint64_t(kBlocks) * state.thread_index() / state.threads()))
    {
    }
    // Both walks wrap modulo kBlocks, so a sequential thread moves into the next thread's stretch
    // after covering its own.
    uint32_t Next() { return m_bRandom ? m_Gen() % kBlocks : m_nNext++ % kBlocks; }
    bool m_bRandom;
    std::mt19937 m_Gen;
    uint32_t m_nNext;
};

template <class ReadOne>
void ReadLoop(benchmark::State& state, ReadOne readOne, bool countRemaps)
{
    Images& images = Shared();
    Walk walk(state, state.range(0) != 0);
    for (uint32_t i = 0; i < 64; ++i)  // warm-up: buffers and the first window
        readOne(walk.Next());
    // Taken after the warm-up, so allocations made while setting up buffers are not charged to the
    // measured reads.
    const uint64_t allocsBefore = t_nHeapAllocations;
    const uint64_t remapsBefore = images.vdi.RemapCount();
    for (auto _ : state)
        readOne(walk.Next());
    const uint64_t bytes = uint64_t(state.iterations()) * kBlock;
    state.SetBytesProcessed(int64_t(bytes));
    // Only thread 0 writes the counters. remaps/GiB estimates the total moved as this thread's
    // bytes times the thread count, because RemapCount is read from the one shared image.
    if (state.thread_index() == 0)
    {
        state.counters["allocs/block"] = double(t_nHeapAllocations - allocsBefore) / double(state.iterations());
        if (countRemaps)
            state.counters["remaps/GiB"] =
                double(images.vdi.RemapCount() - remapsBefore) / (double(bytes) * state.threads() / kGiB);
    }
}

void BM_VDIRead(benchmark::State& state)
{
    Images& images = Shared();
    // Each thread takes its own sector from the pool and reuses it for every read.
    auto block = images.pool->GetNewSector();
    ReadLoop(
        state,
        [&](uint32_t b)
        {
            images.vdi.Read(b, images.pool, block, 128, nullptr, nullptr);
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
            std::memcpy(buffer.data(), images.mapped + uint64_t(b) * kBlock, kBlock);
            benchmark::DoNotOptimize(buffer.data());
        },
        false);
}

// Arg 0: sequential, 1: random.
BENCHMARK(BM_VDIRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PreadRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_MmapRead)->Arg(0)->Arg(1)->Threads(1)->Threads(16)->UseRealTime();

// Writes into blocks never written (each VDI block allocated on first
// touch, the file growing ten blocks at a time), against pwrite of a flat file.
void BM_VDIWriteNew(benchmark::State& state)
{
    Images& images = Shared();
    // A second VDI image on the same server, so the shared image stays fully written for the read
    // and rewrite benchmarks.
    CVDIFile image(images.server);
    auto block = std::make_shared<CSector4K>();
    Fill(block->GetDataPtrForWrite(), 7);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    const std::string path = images.dir.File("new.vdi");
    uint32_t next = 0;
    image.Create(s2ws(path), kDiskSize, 0, nullptr);
    const uint64_t allocsBefore = t_nHeapAllocations;
    for (auto _ : state)
    {
        block->m_BlockNum = next++;
        // After the last block, the image is recreated empty outside the timed region, so every
        // timed write still lands on a block not yet allocated.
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
    image.Close(false, true, nullptr);
}
BENCHMARK(BM_VDIWriteNew)->UseRealTime();

void BM_VDIRewrite(benchmark::State& state)
{
    Images& images = Shared();
    auto block = std::make_shared<CSector4K>();
    Fill(block->GetDataPtrForWrite(), 9);
    std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
    uint32_t next = 0;
    // Unmeasured warm-up writes, so allocations on first use stay out of allocs/block.
    for (uint32_t i = 0; i < 64; ++i)
    {
        block->m_BlockNum = next++ % kBlocks;
        images.vdi.Write(block, 128, nullptr, false);
    }
    const uint64_t allocsBefore = t_nHeapAllocations;
    for (auto _ : state)
    {
        // Every block of the shared image was written when it was built, so each timed write goes
        // to a block that is already allocated.
        block->m_BlockNum = next++ % kBlocks;
        images.vdi.Write(block, 128, nullptr, false);
    }
    state.counters["allocs/block"] = double(t_nHeapAllocations - allocsBefore) / double(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_VDIRewrite)->UseRealTime();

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
