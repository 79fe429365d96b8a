// Heap allocations per iteration of a benchmark body, counted on this
// thread after a warm-up pass through the same body, as the user counter
// `name`. The program includes tests/support/CountingNew.h once, before this.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>

template <class Body>
int64_t CountAllocations(benchmark::State& state, Body body, const char* name = "allocs_per_pdu")
{
    for (int i = 0; i < 256; ++i)
        body(i);
    const uint64_t before = t_nHeapAllocations;
    int64_t n = 0;
    for (auto _ : state)
        body(n++);
    state.counters[name] = double(t_nHeapAllocations - before) / double(std::max<int64_t>(n, 1));
    return n;
}
