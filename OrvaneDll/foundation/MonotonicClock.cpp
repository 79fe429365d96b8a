/*
 * Serves millisecond stamps from a replaceable source held in one atomic function pointer; the
 * default reads CLOCK_MONOTONIC, and installing null restores it.
 */
#include "OrvaneDll/foundation/MonotonicClock.h"

#include <atomic>
#include <ctime>

namespace
{
std::atomic<MonotonicSource> g_Source{&SystemMonotonicMs};
}

uint32_t SystemMonotonicMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Computed in 64 bits, then cut to 32, so the stamp wraps modulo 2^32.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}

uint32_t GetMonotonicMs()
{
    return g_Source.load(std::memory_order_acquire)();
}

void SetMonotonicSource(MonotonicSource source)
{
    g_Source.store(source ? source : &SystemMonotonicMs, std::memory_order_release);
}
