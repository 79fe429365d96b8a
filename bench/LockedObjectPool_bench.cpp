// Making and releasing a pooled message at 1 and 16 threads, against
// std::make_shared of the same object.
#include <benchmark/benchmark.h>

#include <memory>

#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/message/LockedObjectPool.h"

namespace
{
std::shared_ptr<CLockedObjectPool<CAdminMsg>>& Pool()
{
    // One static pool is shared by every thread of every run, so the 16-thread case contends on
    // the same pool.
    static auto pool = std::make_shared<CLockedObjectPool<CAdminMsg>>();
    return pool;
}

void BM_PoolMakeRelease(benchmark::State& state)
{
    auto pool = Pool();
    for (auto _ : state)
    {
        // `msg` goes out of scope at the end of each iteration, so one iteration is one make plus
        // one release back to the pool.
        auto msg = pool->MakeNewObject();
        benchmark::DoNotOptimize(msg.get());
    }
}

void BM_MakeSharedRelease(benchmark::State& state)
{
    for (auto _ : state)
    {
        auto msg = std::make_shared<CAdminMsg>();
        benchmark::DoNotOptimize(msg.get());
    }
}
}  // namespace

BENCHMARK(BM_PoolMakeRelease)->Threads(1)->Threads(16);
BENCHMARK(BM_MakeSharedRelease)->Threads(1)->Threads(16);
