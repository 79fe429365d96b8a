// Work posted through a CThreadManager: picking the next service and
// posting handlers that its worker threads run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/foundation/ThreadManager.h"

namespace
{
void BM_GetNextServiceId(benchmark::State& state)
{
    static CThreadManager pool(4);
    for (auto _ : state)
        benchmark::DoNotOptimize(pool.GetNextServiceId());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNextServiceId)->Threads(1)->Threads(8)->UseRealTime();

// Posts a batch of handlers and waits until the pool has run them all.
// Arguments: regular services, threads started (StartIOThread calls).
void BM_PostThroughPool(benchmark::State& state)
{
    constexpr int kBatch = 10000;
    CThreadManager pool(static_cast<uint64_t>(state.range(0)));
    for (int i = 0; i < state.range(1); ++i)
        pool.StartIOThread();
    std::atomic<int> done{0};
    for (auto _ : state)
    {
        done = 0;
        for (int i = 0; i < kBatch; ++i)
            boost::asio::post(pool.GetIOService(pool.GetNextServiceId()),
                              [&done] { done.fetch_add(1, std::memory_order_relaxed); });
        while (done.load(std::memory_order_relaxed) != kBatch)
            std::this_thread::yield();
    }
    pool.join_all();
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PostThroughPool)->Args({1, 1})->Args({1, 4})->Args({4, 4})->UseRealTime();
}  // namespace
