/*
 * Returns wall-clock seconds through a function pointer held in an atomic. Storing null reinstalls
 * std::time, so GetWallClock always has a callable source.
 */
#include "OrvaneDll/foundation/WallClock.h"

#include <atomic>
#include <ctime>

namespace
{
int64_t SystemWallClock()
{
    return static_cast<int64_t>(std::time(nullptr));
}
std::atomic<WallClockSource> g_Source{&SystemWallClock};
}  // namespace

int64_t GetWallClock()
{
    return g_Source.load(std::memory_order_relaxed)();
}

void SetWallClockSource(WallClockSource source)
{
    g_Source.store(source ? source : &SystemWallClock, std::memory_order_relaxed);
}
