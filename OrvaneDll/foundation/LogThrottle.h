// Throttle of an error entry that can repeat thousands of times a second:
// the entry reaches the log at most once per gap and carries the number of
// occurrences since the previous one. The owner keeps the two counters (the
// stamp of the last entry and the count since it, both 0 at the start), so
// the first occurrence on a running clock is due with a count of 1.
//
// Lock-free: completions on several threads may count at once; exactly one
// of those that see the gap passed gets the entry.
#pragma once

#include <atomic>
#include <cstdint>

// Counts one occurrence at `nowMs` (monotonic milliseconds, 32 bits). True
// when an entry is due; `times` is then the count it reports.
inline bool LogThrottleDue(std::atomic<uint32_t>& lastLogMs, std::atomic<uint32_t>& count, uint32_t nowMs,
                           uint32_t gapMs, uint32_t& times)
{
    count.fetch_add(1);
    uint32_t last = lastLogMs.load();
    // Below the last stamp: the count wrapped.
    if (!(nowMs < last || nowMs - last > gapMs))
        return false;
    if (!lastLogMs.compare_exchange_strong(last, nowMs))
        return false;
    times = count.exchange(0);
    return true;
}
