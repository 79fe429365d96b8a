/*
 * Checks the sector meter CDiskLogTick, the read/write chain of CDiskLog and the CPU meter
 * CCPUUseRate, using inputs the test controls. Log adds sectors and, once the current window has
 * run past its length, starts a new one at the given time with the count reached so far. GetSpeed
 * turns the sectors since the window began into a rate and, past the window length, also starts a
 * new window. CDiskLog passes each count on through m_pNextLog. CCPUUseRate reads cpu counters
 * from a stat-format file and reports the busy share of the ticks that passed between readings.
 */
#include "OrvaneDll/foundation/DiskLog.h"

#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

// Times are handed in, so every figure below is exact.
namespace
{
constexpr uint32_t kT = 1000000;  // some moment well past the meter's first window
}  // namespace

TEST(DiskLogTick, RateSinceTheWindowBegan)
{
    CDiskLogTick meter(5);
    meter.Log(1, kT);  // starts the window; these sectors belong to the old one
    EXPECT_EQ(meter.m_nStartTime.load(), kT);
    // The start count is 1, not 0, because the window starts after the first sector was added.
    EXPECT_EQ(meter.m_nStartCount.load(), 1);
    meter.Log(100, kT + 10);
    EXPECT_EQ(meter.GetSpeed(kT + 2000), 25600u);  // 100 x 512,000 / 2,000
    EXPECT_EQ(meter.GetCount(), 101);
}

TEST(DiskLogTick, NoTimeOrNothingLoggedGivesZero)
{
    CDiskLogTick meter(5);
    meter.Log(1, kT);
    // Zero time since the window began gives 0 rather than dividing by zero, and asking twice
    // changes nothing.
    EXPECT_EQ(meter.GetSpeed(kT), 0u);
    EXPECT_EQ(meter.GetSpeed(kT), 0u);
    EXPECT_EQ(meter.GetSpeed(kT + 3000), 0u) << "nothing since the window began";
    // Still inside the window (3000 is not past 5000), so the start stays at kT; the earlier 0 did
    // not reset it.
    meter.Log(10, kT + 3000);
    EXPECT_EQ(meter.GetSpeed(kT + 3000), 1706u) << "10 x 512,000 / 3,000, in integers";
}

TEST(DiskLogTick, LateQuestionAveragesTheWholePeriodThenStartsAfresh)
{
    CDiskLogTick meter(5);
    meter.Log(1, kT);
    meter.Log(700, kT + 1);
    // 7000 is past the 5000 window, so the rate covers the whole period: 700 x 512,000 / 7,000 =
    // 51,200.
    EXPECT_EQ(meter.GetSpeed(kT + 7000), 51200u);  // 700 sectors over 7 s
    // The question itself starts the new window, at the asked time and the current count.
    EXPECT_EQ(meter.m_nStartTime.load(), kT + 7000);
    EXPECT_EQ(meter.m_nStartCount.load(), 701);
    // Nothing was logged in the 1000 units since, so the rate is 0.
    EXPECT_EQ(meter.GetSpeed(kT + 8000), 0u);
}

TEST(DiskLogTick, WindowEndsOnlyPastItsLength)
{
    CDiskLogTick meter(5);
    meter.Log(1, kT);
    meter.Log(1, kT + 5000);
    EXPECT_EQ(meter.m_nStartTime.load(), kT) << "exactly the window length is not over";
    meter.Log(1, kT + 5001);
    EXPECT_EQ(meter.m_nStartTime.load(), kT + 5001);
    // The start count of 3 includes the sector that ended the window.
    EXPECT_EQ(meter.m_nStartCount.load(), 3);

    // The 32-bit clock wrapped: a start later than now ends the window.
    meter.Log(1, 20);
    EXPECT_EQ(meter.m_nStartTime.load(), 20u);
}

TEST(DiskLogTick, CountPastTheLimitStartsAfresh)
{
    CDiskLogTick meter(5);
    meter.Log(1, kT);
    // Jumps straight to just below the limit instead of logging that many sectors.
    meter.m_nCount = CDiskLogTick::kCountLimit - 1;
    meter.Log(1, kT + 1);
    // Reaching exactly kCountLimit is allowed; only going past it starts afresh.
    EXPECT_EQ(meter.GetCount(), CDiskLogTick::kCountLimit);
    meter.Log(1, kT + 2);
    // The sector that crossed the limit is not kept: the count and the start count both go back to
    // 0.
    EXPECT_EQ(meter.GetCount(), 0);
    EXPECT_EQ(meter.m_nStartCount.load(), 0);

    meter.Log(5, kT + 3);
    meter.Reset();
    EXPECT_EQ(meter.GetCount(), 0);
    EXPECT_EQ(meter.m_nStartTime.load(), 0u);
    EXPECT_EQ(meter.m_nStartCount.load(), 0);
}

TEST(DiskLogTick, ConcurrentLogsLoseNoSector)
{
    CDiskLogTick meter(5);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i)
                meter.Log(3);
        });
    for (auto& th : threads)
        th.join();
    // 8 threads x 10,000 calls x 3 sectors = 240,000; any lost update would make the total
    // smaller.
    EXPECT_EQ(meter.GetCount(), 8 * 10000 * 3);
}

TEST(DiskLog, CountsAtEveryLevelOfTheChain)
{
    CDiskLog server, disk, image;
    // image passes counts to disk, and disk to server; the chain runs one way only, so disk's
    // write never reaches image.
    image.m_pNextLog = &disk;
    disk.m_pNextLog = &server;
    image.LogRead(8);
    disk.LogWrite(2);
    EXPECT_EQ(image.m_ReadTick.GetCount(), 8);
    EXPECT_EQ(disk.m_ReadTick.GetCount(), 8);
    EXPECT_EQ(server.m_ReadTick.GetCount(), 8);
    EXPECT_EQ(image.m_WriteTick.GetCount(), 0);
    EXPECT_EQ(disk.m_WriteTick.GetCount(), 2);
    EXPECT_EQ(server.m_WriteTick.GetCount(), 2);
    // A default-built CDiskLog gives its meters a window of 5.
    EXPECT_EQ(server.m_ReadTick.m_nWindow, 5u);
}

namespace
{
// A stand-in for /proc/stat whose counters the test sets; rewritten in
// place so that the meter's open descriptor sees the new text.
class FakeStat : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.path().empty());
        m_Path = m_Temp.File("stat");
    }
    void Write(const std::string& cpuLine)
    {
        std::ofstream out(m_Path, std::ios::trunc);
        out << cpuLine << "\ncpu0 1 2 3 4 5 6 7 8 9 10\nintr 12345\n";
    }
    CTempDir m_Temp{"cpu_use_rate"};
    std::string m_Path;
};
}  // namespace

TEST_F(FakeStat, BusyShareBetweenCalls)
{
    struct Case
    {
        const char* name;
        const char* next;
        int percent;
    } cases[] = {
        {"only idle advanced", "cpu  100 0 50 1100 0 0 0 0 0 0", 0},
        {"idle did not advance", "cpu  200 0 50 1000 0 0 0 0 0 0", 100},
        {"nothing advanced", "cpu  100 0 50 1000 0 0 0 0 0 0", 0},
        {"a quarter busy, iowait counts as busy", "cpu  115 0 50 1075 10 0 0 0 0 0", 25},
        {"idle counter went backwards", "cpu  110 0 50 900 0 0 0 0 0 0", 100},
        {"seven counters are enough", "cpu  130 0 50 1090 0 0 0", 25},
    };
    // Every case starts a fresh meter on the same baseline (user 100, system 50, idle 1000), so
    // the percent comes from a single step. In the quarter case, user +15, idle +75 and iowait +10
    // make 100 ticks, of which 25 are not idle.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Write("cpu  100 0 50 1000 0 0 0 0 0 0");
        CCPUUseRate meter;
        ASSERT_TRUE(meter.Initialize(m_Path.c_str()));
        Write(c.next);
        // In the seven-counter case, user +30 and idle +90 give 30 of 120, again 25. When nothing
        // advanced the result is 0, not a division by zero.
        EXPECT_EQ(meter.GetCPUUseRate(), c.percent);
    }
}

TEST_F(FakeStat, UnreadableCountersGiveMinusOne)
{
    CCPUUseRate meter;
    // A missing file fails Initialize, and every later reading reports -1.
    EXPECT_FALSE(meter.Initialize(m_Temp.File("missing").c_str()));
    EXPECT_EQ(meter.GetCPUUseRate(), -1);
    EXPECT_EQ(meter.GetCPUUseRate(), -1);

    // The file exists, but fewer than seven numbers are rejected.
    Write("cpu  1 2 3 4 5 6");  // fewer than seven numbers
    EXPECT_FALSE(meter.Initialize(m_Path.c_str()));
    EXPECT_EQ(meter.GetCPUUseRate(), -1);
}

TEST(CPUUseRate, ReadsTheRealCounters)
{
    CCPUUseRate meter;
    uint64_t counters[CCPUUseRate::kCounterCount] = {};
    ASSERT_TRUE(meter.ReadCpuTime(counters));
    // Index 3 is the idle counter, which is above zero on a running system.
    EXPECT_GT(counters[3], 0u) << "idle time since boot";
    const int percent = meter.GetCPUUseRate();
    EXPECT_GE(percent, 0);
    EXPECT_LE(percent, 100);
}
