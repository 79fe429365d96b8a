// Millisecond stamps of the monotonic clock, kept in 32 bits, as connections
// and their sweeps use them: seconds x 1000 + nanoseconds / 1,000,000. The
// count wraps after about 49.7 days, so stamps are only ever compared through
// ElapsedMs, never with < or a sum.
//
// Tests replace the source to move time without waiting.
#pragma once

#include <cstdint>

using MonotonicSource = uint32_t (*)();

// The current stamp, from the installed source.
uint32_t GetMonotonicMs();
// The system's monotonic clock, the default source.
uint32_t SystemMonotonicMs();
// Installs a source; null restores the system clock.
void SetMonotonicSource(MonotonicSource source);

// Milliseconds from `since` to `now`, correct across one wrap of the count.
inline uint32_t ElapsedMs(uint32_t since, uint32_t now)
{
    return now - since;  // unsigned: modulo 2^32
}
