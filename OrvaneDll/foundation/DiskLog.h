// Meters. CDiskLogTick counts 512-byte sectors as they move and reports
// bytes per second averaged since its current window began; CDiskLog is the
// read and write meter pair of a disk (or of the server core), linked to the
// pair above it; CCPUUseRate is the busy share of all processors between two
// calls, from the kernel's counters.
//
// Time here is milliseconds of the monotonic clock kept in 32 bits: it wraps
// about every 49.7 days, and a window start later than now counts as over.
#pragma once

#include <atomic>
#include <cstdint>

class CDiskLogTick
{
public:
    // Running counts above this start the meter afresh.
    static constexpr int64_t kCountLimit = 0x7FFFFFFFFFFFFF;
    static constexpr uint64_t kBytesPerSecondFactor = 512 * 1000;  // sector bytes x ms per second

    explicit CDiskLogTick(uint32_t windowSeconds);
    CDiskLogTick(const CDiskLogTick&) = delete;
    CDiskLogTick& operator=(const CDiskLogTick&) = delete;

    // Adds sectors, then starts a new window when the current one is over
    // (the sectors of that call still count for the old window). Always true.
    bool Log(uint32_t sectors);
    // Bytes per second since the window began; may start a new window.
    uint64_t GetSpeed();
    // Starts a new window when the current one is older than its length.
    void UpdateOldSize();
    void Reset();

    // The same with the time given by the caller.
    bool Log(uint32_t sectors, uint32_t nowMs);
    uint64_t GetSpeed(uint32_t nowMs);
    void UpdateOldSize(uint32_t nowMs);

    static uint32_t NowMs();

    // Sectors logged since construction or the last reset.
    int64_t GetCount() const { return m_nCount.load(std::memory_order_relaxed); }

    const uint32_t m_nWindow;  // seconds
    // Each is changed and read on its own from any thread; readers accept
    // values that are a moment old.
    std::atomic<uint32_t> m_nStartTime{0};
    std::atomic<int64_t> m_nStartCount{0};
    std::atomic<int64_t> m_nCount{0};
};

// The two meters of a disk and the link to the pair above it (not owned).
class CDiskLog
{
public:
    static constexpr uint32_t kWindowSeconds = 5;

    CDiskLog() : m_ReadTick(kWindowSeconds), m_WriteTick(kWindowSeconds) {}

    // Counts the sectors here and at every level up the chain.
    void LogRead(uint32_t sectors);
    void LogWrite(uint32_t sectors);

    CDiskLogTick m_ReadTick;
    CDiskLogTick m_WriteTick;
    CDiskLog* m_pNextLog = nullptr;
};

class CCPUUseRate
{
public:
    static constexpr int kCounterCount = 10;  // user nice system idle iowait irq softirq steal guest guest_nice

    CCPUUseRate();
    ~CCPUUseRate();
    CCPUUseRate(const CCPUUseRate&) = delete;
    CCPUUseRate& operator=(const CCPUUseRate&) = delete;

    // Opens the counters file (kept open) and takes the first reading.
    bool Initialize(const char* path = "/proc/stat");
    // The aggregate "cpu" counters; false when fewer than 7 can be read.
    bool ReadCpuTime(uint64_t counters[kCounterCount]);
    // Percent busy since the previous successful call, or -1.
    int GetCPUUseRate();

private:
    int m_fd = -1;
    uint64_t m_Previous[kCounterCount] = {};
};
