// Throughput meters under contention: every I/O thread logs into the same
// server-wide meter pair.
#include <benchmark/benchmark.h>

#include "OrvaneDll/foundation/DiskLog.h"

namespace
{
void BM_DiskLogTickLog(benchmark::State& state)
{
    static CDiskLogTick meter(5);
    for (auto _ : state)
        meter.Log(128);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskLogTickLog)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

// One count walks disk -> virtual disk -> server core.
void BM_DiskLogChain(benchmark::State& state)
{
    static CDiskLog server, disk, image;
    image.m_pNextLog = &disk;
    disk.m_pNextLog = &server;
    for (auto _ : state)
        image.LogRead(128);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DiskLogChain)->Threads(1)->Threads(8)->UseRealTime();
}  // namespace
