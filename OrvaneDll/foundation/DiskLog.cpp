/*
 * Measures disk throughput and CPU load. CDiskLogTick adds sector counts into an atomic total and
 * keeps a window start (time and total). GetSpeed divides the growth since that start by the
 * milliseconds elapsed, and the start moves once it is older than the configured seconds. CDiskLog
 * feeds its read or write meter along a chain of linked logs. CCPUUseRate keeps its counter file
 * open and compares each reading of the first cpu line with the previous one.
 */
#include "OrvaneDll/foundation/DiskLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

// ---- throughput meter ------------------------------------------------------

CDiskLogTick::CDiskLogTick(uint32_t windowSeconds) : m_nWindow(windowSeconds) {}

uint32_t CDiskLogTick::NowMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Kept in 32 bits, so the millisecond clock wraps about every 49.7 days; UpdateOldSize treats
    // a start later than now as a wrap.
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000 +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000);
}

bool CDiskLogTick::Log(uint32_t sectors)
{
    return Log(sectors, NowMs());
}

bool CDiskLogTick::Log(uint32_t sectors, uint32_t nowMs)
{
    const int64_t count = m_nCount.fetch_add(sectors, std::memory_order_relaxed) + sectors;
    // Past the limit, the total, base and start time all drop to zero, so the next speed is
    // measured from scratch.
    if (count > kCountLimit)
        Reset();
    UpdateOldSize(nowMs);
    return true;
}

void CDiskLogTick::UpdateOldSize()
{
    UpdateOldSize(NowMs());
}

void CDiskLogTick::UpdateOldSize(uint32_t nowMs)
{
    const uint32_t start = m_nStartTime.load(std::memory_order_relaxed);
    const bool wrapped = start > nowMs;
    // Example: with a 10 s window, start 5000 and now 16000, 11000 exceeds 10000, so the window
    // restarts at 16000 with the current total as its base.
    if (!wrapped && nowMs - start <= m_nWindow * 1000u)
        return;
    m_nStartTime.store(nowMs, std::memory_order_relaxed);
    m_nStartCount.store(m_nCount.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

uint64_t CDiskLogTick::GetSpeed()
{
    return GetSpeed(NowMs());
}

uint64_t CDiskLogTick::GetSpeed(uint32_t nowMs)
{
    const uint32_t elapsed = nowMs - m_nStartTime.load(std::memory_order_relaxed);
    if (elapsed == 0)
        return 0;
    const int64_t count = m_nCount.load(std::memory_order_relaxed);
    const int64_t base = m_nStartCount.load(std::memory_order_relaxed);
    if (count <= base)
        return 0;
    // Growth over elapsed milliseconds; the window moves only after the rate has been taken from
    // the old base.
    const uint64_t rate = static_cast<uint64_t>(count - base) * kBytesPerSecondFactor / elapsed;
    UpdateOldSize(nowMs);
    return rate;
}

void CDiskLogTick::Reset()
{
    m_nStartTime.store(0, std::memory_order_relaxed);
    m_nStartCount.store(0, std::memory_order_relaxed);
    m_nCount.store(0, std::memory_order_relaxed);
}

// ---- meter pair ------------------------------------------------------------

void CDiskLog::LogRead(uint32_t sectors)
{
    // Each log in the chain, this one first, gets the same count.
    for (CDiskLog* log = this; log; log = log->m_pNextLog)
        log->m_ReadTick.Log(sectors);
}

void CDiskLog::LogWrite(uint32_t sectors)
{
    for (CDiskLog* log = this; log; log = log->m_pNextLog)
        log->m_WriteTick.Log(sectors);
}

// ---- CPU meter -------------------------------------------------------------

namespace
{
constexpr int kIdle = 3;
constexpr int kMinCounters = 7;
constexpr size_t kReadLimit = 2047;
}  // namespace

CCPUUseRate::CCPUUseRate()
{
    Initialize();
}

CCPUUseRate::~CCPUUseRate()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool CCPUUseRate::Initialize(const char* path)
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
    m_fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (m_fd < 0)
        return false;
    return ReadCpuTime(m_Previous);
}

bool CCPUUseRate::ReadCpuTime(uint64_t counters[kCounterCount])
{
    if (m_fd < 0)
        return false;
    char text[kReadLimit + 1];
    // Rewinding lets the same descriptor give fresh counters on each call.
    if (::lseek(m_fd, 0, SEEK_SET) < 0)
        return false;
    const ssize_t got = ::read(m_fd, text, kReadLimit);
    if (got <= 0)
        return false;
    text[got] = '\0';
    unsigned long long v[kCounterCount] = {};
    const int n = std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]);
    // Fewer than seven counters are refused; missing later ones stay zero.
    if (n < kMinCounters)
        return false;
    for (int i = 0; i < kCounterCount; ++i)
        counters[i] = v[i];
    return true;
}

int CCPUUseRate::GetCPUUseRate()
{
    uint64_t current[kCounterCount] = {};
    if (!ReadCpuTime(current))
        return -1;
    const int64_t idle = current[kIdle] >= m_Previous[kIdle] ? static_cast<int64_t>(current[kIdle] - m_Previous[kIdle]) : 0;
    int64_t total = idle;
    for (int i = 0; i < kCounterCount; ++i)
    {
        if (i != kIdle)
            total += static_cast<int64_t>(current[i] - m_Previous[i]);
    }
    for (int i = 0; i < kCounterCount; ++i)
        m_Previous[i] = current[i];
    // No tick passed at all: nothing was busy (not 100 %).
    if (total <= 0)
        return 0;
    // Example: idle grew by 75 and the other counters by 25 in all, so total is 100 and 25 is
    // returned.
    return static_cast<int>(100.0 * static_cast<double>(total - idle) / static_cast<double>(total));
}
