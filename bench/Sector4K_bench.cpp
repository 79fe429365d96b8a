// Sector blocks: cursor copies against plain memcpy, and taking and
// returning blocks from a connection's cache and from the shared pool.
// Each get/free case also counts heap allocations per iteration: once the
// pool is loaded and warm, the hot path must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/CountingNew.h"

namespace
{
constexpr uint32_t kBlock = CSector4K::kBlockSize;

// One shared pool for every case, sized for 200 threads holding a few blocks each.
std::shared_ptr<CSector4KPool> SharedPool()
{
    static std::shared_ptr<CSector4KPool> pool = [] {
        auto p = std::make_shared<CSector4KPool>();
        p->Load(64ull * 1024 * 1024);
        return p;
    }();
    return pool;
}

void BM_Memcpy64K(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1), dst(kBlock);
    for (auto _ : state)
    {
        std::memcpy(dst.data(), src.data(), kBlock);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_Memcpy64K);

void BM_CopyToSector64K(benchmark::State& state)
{
    std::vector<uint8_t> src(kBlock, 1);
    CSector4K block;
    block.GetDataPtrForWrite();
    for (auto _ : state)
    {
        uint32_t offset = 0, remaining = kBlock;
        const uint8_t* p = src.data();
        block.CopyToSector(offset, p, remaining);
        benchmark::DoNotOptimize(block.m_pData);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_CopyToSector64K);

void BM_CopyFromSector64K(benchmark::State& state)
{
    std::vector<uint8_t> dst(kBlock);
    CSector4K block;
    std::memset(block.GetDataPtrForWrite(), 2, kBlock);
    for (auto _ : state)
    {
        uint32_t offset = 0, remaining = kBlock;
        uint8_t* p = dst.data();
        block.CopyFromSector(offset, p, remaining);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}
BENCHMARK(BM_CopyFromSector64K);

// A 1 MiB range walked through 17 blocks from 512 bytes into the first.
void BM_CursorWalk1MiB(benchmark::State& state)
{
    const uint32_t length = 1024 * 1024;
    std::vector<uint8_t> src(length, 3);
    std::vector<std::unique_ptr<CSector4K>> blocks;
    for (int i = 0; i < 17; ++i)
    {
        blocks.push_back(std::make_unique<CSector4K>());
        blocks.back()->GetDataPtrForWrite();
    }
    for (auto _ : state)
    {
        uint32_t offset = 512, remaining = length;
        const uint8_t* p = src.data();
        for (auto& b : blocks)
            b->CopyToSector(offset, p, remaining);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}
BENCHMARK(BM_CursorWalk1MiB);

void ReportAllocations(benchmark::State& state, uint64_t before)
{
    // Summed over the threads, then divided by all their iterations.
    const uint64_t made = t_nHeapAllocations - before;
    state.counters["heap_allocs_per_iter"] = benchmark::Counter(double(made), benchmark::Counter::kAvgIterations);
}

// Each thread its own connection cache, as each connection has.
void BM_ConnectionGetFree(benchmark::State& state)
{
    auto conn = std::make_shared<CSectorConnectPool>(SharedPool());
    for (int i = 0; i < 2; ++i)
    {
        auto warm = conn->GetNewSector();
        warm->GetDataPtrForWrite();
    }
    uint64_t before = t_nHeapAllocations;
    for (auto _ : state)
    {
        auto block = conn->GetNewSector();
        benchmark::DoNotOptimize(block->GetDataPtrForWrite());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConnectionGetFree)->Threads(1)->Threads(16)->Threads(200)->UseRealTime();

void BM_SharedPoolGetFree(benchmark::State& state)
{
    auto pool = SharedPool();
    {
        auto warm = pool->GetNew();
        warm->GetDataPtrForWrite();
    }
    uint64_t before = t_nHeapAllocations;
    for (auto _ : state)
    {
        auto block = pool->GetNew();
        benchmark::DoNotOptimize(block->GetDataPtrForWrite());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SharedPoolGetFree)->Threads(1)->Threads(16)->Threads(200)->UseRealTime();

// Arrays of 16 reissued whole from a connection's table (the list itself
// is one vector allocation per call).
void BM_ConnectionArray16(benchmark::State& state)
{
    auto conn = std::make_shared<CSectorConnectPool>(SharedPool());
    conn->GetNewList(16);
    uint64_t before = t_nHeapAllocations;
    for (auto _ : state)
    {
        auto list = conn->GetNewList(16);
        benchmark::DoNotOptimize(list.data());
    }
    ReportAllocations(state, before);
    state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(BM_ConnectionArray16)->Threads(1)->Threads(16)->UseRealTime();
}  // namespace
