/*
 * Tests a fixed-size element allocator and a run allocator through their counts, mapping lengths
 * and addresses. CMemAllocator is built with an element size and a zero-fill flag and gets memory
 * only through init. It hands out single elements or contiguous runs through malloc and takes them
 * back through free or FreeWithFunc. release and ReleaseIfUnused give the mappings back, and init
 * may then start again. CRunAllocator hands out power-of-two runs from chunks kept within a
 * budget, and freed runs merge back together.
 */
#include "OrvaneDll/foundation/MemAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
constexpr uint64_t kMiB = CMemAllocator::kMiB;
// 65,536 bytes per element: 16 of them fill one MiB, so the 7 MiB preallocation used below holds
// 112.
constexpr uint32_t kBuffer = 65536;
}  // namespace

TEST(MemAllocator, WithoutMemoryItHandsOutAndKeepsNothing)
{
    // Before init the allocator owns nothing, so free refuses a pointer it never gave out,
    // FreeWithFunc does not invoke its clean-up, and malloc returns null.
    CMemAllocator allocator(90, true);
    int element = 0;
    EXPECT_FALSE(allocator.free(&element));
    EXPECT_FALSE(allocator.FreeWithFunc(&element, [] { FAIL() << "clean-up must not run"; }));
    EXPECT_EQ(allocator.malloc(1), nullptr) << "refused pointers must not be handed out";
    EXPECT_FALSE(allocator.OwnsMemory());
}

TEST(MemAllocator, PreallocationSizes)
{
    // mapped is the one expected mapping and elements is mapped divided by elementSize, rounded
    // down: 1 MiB / 90 = 11,650.8 gives 11,650, and 2 MiB / 1000 gives 2,097. A request of 0 still
    // maps one MiB.
    struct Case
    {
        uint32_t elementSize;
        uint64_t requested;
        uint64_t mapped;
        uint64_t elements;
    } cases[] = {
        {90, 0, kMiB, 11650},
        {kBuffer, 5 * kMiB, 7 * kMiB, 112},  // 100 buffers at least, rounded up to whole MiB
        {kBuffer, 20 * kMiB, 20 * kMiB, 320},
        {1000, 1536 * 1024, 2 * kMiB, 2097},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.elementSize);
        CMemAllocator allocator(c.elementSize, false);
        ASSERT_TRUE(allocator.init(c.requested));
        EXPECT_EQ(allocator.GetBlockLengths(), std::vector<uint64_t>{c.mapped});
        EXPECT_EQ(allocator.GetTotalCount(), c.elements);
        EXPECT_EQ(allocator.GetFreeCount(), c.elements);
        EXPECT_EQ(allocator.GetUsedCount(), 0u);
        // The free list must already have room for twice the preallocated elements before anything
        // is returned.
        EXPECT_GE(allocator.FreeListCapacity(), 2 * c.elements) << "returns must never reallocate";
    }
}

TEST(MemAllocator, ReusesTheLastFreedElementFirst)
{
    CMemAllocator allocator(kBuffer, false);
    ASSERT_TRUE(allocator.init(0));
    void* a = allocator.malloc(1);
    void* b = allocator.malloc(1);
    ASSERT_NE(a, nullptr);
    // Fresh elements are cut from the mapping in address order, so the second lies exactly one
    // element after the first.
    EXPECT_EQ(static_cast<uint8_t*>(b) - static_cast<uint8_t*>(a), kBuffer) << "cut in order";
    EXPECT_EQ(allocator.GetUsedCount(), 2u);
    EXPECT_TRUE(allocator.free(a));
    int cleaned = 0;
    EXPECT_TRUE(allocator.FreeWithFunc(b, [&] { ++cleaned; }));
    EXPECT_EQ(cleaned, 1);
    EXPECT_EQ(allocator.GetUsedCount(), 0u);
    // The free list is last-in first-out: b went back last, so it comes out before a.
    EXPECT_EQ(allocator.malloc(1), b);
    EXPECT_EQ(allocator.malloc(1), a);
}

TEST(MemAllocator, RunsComeFromFreshSpaceOnly)
{
    CMemAllocator allocator(kBuffer, false);
    ASSERT_TRUE(allocator.init(0));  // 112 buffers
    std::vector<void*> singles;
    // 110 singles move the fresh cut to element 110 of 112, leaving two fresh elements at the end.
    for (int i = 0; i < 110; ++i)
        singles.push_back(allocator.malloc(1));
    for (void* p : singles)
        allocator.free(p);
    // Two fresh elements are left at the end: a run of three cannot use
    // them nor the free list, so a 64 MiB growth mapping serves it.
    void* run = allocator.malloc(3);
    ASSERT_NE(run, nullptr);
    EXPECT_EQ(allocator.GetBlockLengths(), (std::vector<uint64_t>{7 * kMiB, 64 * kMiB}));
    for (void* p : singles)
        EXPECT_NE(p, run);
    // A run of two still fits at the end of the first block.
    void* pair = allocator.malloc(2);
    // The pair takes elements 110 and 111, directly after the last single, and needs no third
    // mapping.
    EXPECT_EQ(pair, static_cast<uint8_t*>(singles.back()) + kBuffer);
    EXPECT_EQ(allocator.GetBlockCount(), 2u);
}

TEST(MemAllocator, GrowsByOneMappingWhenFull)
{
    // Each growth matches 1,024 elements rounded up to whole MiB, with at least one MiB. For
    // example, 90 × 1024 is under 1 MiB, 1500 × 1024 = 1,536,000 bytes rounds up to 2 MiB, and
    // 65,536 × 1024 is exactly 64 MiB.
    struct Case
    {
        uint32_t elementSize;
        uint64_t growth;
    } cases[] = {{90, kMiB}, {1023, kMiB}, {1024, kMiB}, {1500, 2 * kMiB}, {kBuffer, 64 * kMiB}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.elementSize);
        CMemAllocator allocator(c.elementSize, false);
        ASSERT_TRUE(allocator.init(0));
        const uint64_t total = allocator.GetTotalCount();
        for (uint64_t i = 0; i < total; ++i)
            ASSERT_NE(allocator.malloc(1), nullptr);
        EXPECT_EQ(allocator.GetBlockCount(), 1u);
        void* next = allocator.malloc(1);
        ASSERT_NE(next, nullptr);
        const auto lengths = allocator.GetBlockLengths();
        ASSERT_EQ(lengths.size(), 2u);
        EXPECT_EQ(lengths[1], c.growth);
        // The new mapping starts on a page boundary and hands out its first element first, so the
        // pointer is a multiple of the page size.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(next) % CMemBlock::kPageSize, 0u) << "first element of the new mapping";
    }
}

TEST(MemAllocator, PreallocationIsCappedByFreeMemory)
{
    const uint64_t freeBytes = GetSystemAvailMemory();
    if (freeBytes == 0)
        GTEST_SKIP() << "free memory cannot be read here";
    CMemAllocator allocator(kBuffer, false);  // no zero-fill: nothing is touched
    // Asking for four times the free memory makes the cap, not the request, decide the length.
    ASSERT_TRUE(allocator.init(freeBytes * 4));
    const auto lengths = allocator.GetBlockLengths();
    ASSERT_EQ(lengths.size(), 1u);
    // Free memory moves a little between the two readings.
    EXPECT_LE(lengths[0], (freeBytes * 8 / 10) * 11 / 10 + kMiB);
    EXPECT_EQ(lengths[0] % kMiB, 0u);
}

TEST(MemAllocator, ZeroFillAndReleaseStartAfresh)
{
    CMemAllocator allocator(4096, true);
    ASSERT_TRUE(allocator.init(0));
    auto* element = static_cast<uint8_t*>(allocator.malloc(1));
    ASSERT_NE(element, nullptr);
    // Zero-fill was requested, so both ends of the first element read 0.
    EXPECT_EQ(element[0], 0);
    EXPECT_EQ(element[4095], 0);
    std::memset(element, 0x5A, 4096);

    allocator.release();
    EXPECT_FALSE(allocator.OwnsMemory());
    EXPECT_EQ(allocator.GetTotalCount(), 0u);
    // After release the old pointer is no longer recognised, so free refuses it.
    EXPECT_FALSE(allocator.free(element));
    EXPECT_EQ(allocator.malloc(1), nullptr);

    ASSERT_TRUE(allocator.init(0));
    EXPECT_EQ(allocator.GetFreeCount(), allocator.GetTotalCount()) << "nothing of the old free list survives";
    EXPECT_NE(allocator.malloc(1), nullptr);
}

// The pool's unload relies on this being one step: an element handed out
// between a used-count check and the unmapping would point into nothing.
TEST(MemAllocator, ReleaseIfUnusedKeepsMemoryWhileAnElementIsOut)
{
    CMemAllocator alloc(64, false);
    ASSERT_TRUE(alloc.init(1024 * 1024));
    auto* element = static_cast<uint8_t*>(alloc.malloc(1));
    ASSERT_NE(element, nullptr);

    // One element is out, so the call refuses and the mapping stays owned.
    EXPECT_FALSE(alloc.ReleaseIfUnused());
    EXPECT_TRUE(alloc.OwnsMemory());
    memset(element, 0xA5, 64);  // still mapped: ASan would report otherwise

    EXPECT_TRUE(alloc.free(element));
    // With the used count back at zero, the same call unmaps and reports true, and malloc is then
    // refused as it is before init.
    EXPECT_TRUE(alloc.ReleaseIfUnused());
    EXPECT_FALSE(alloc.OwnsMemory());
    EXPECT_EQ(alloc.malloc(1), nullptr);
}

// Runs freed in any order merge back, so one chunk serves every length in
// turn; nothing is mapped beyond the budget.
TEST(RunAllocator, FreedRunsMergeAndTheBudgetHolds)
{
    constexpr uint32_t kElement = 4096;
    CRunAllocator runs(kElement);
    runs.SetBudget(1);  // rounds to one chunk
    // One chunk is 256 elements, 256 × 4,096 bytes = 1 MiB.
    EXPECT_EQ(runs.BudgetBytes(), 256u * kElement);
    // The fixed seed keeps request sizes and shuffle order the same on every run.
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round)
    {
        std::vector<std::pair<uint8_t*, uint32_t>> held;
        uint32_t used = 0;
        for (;;)
        {
            const uint32_t n = 1 + rng() % 100;
            auto* run = static_cast<uint8_t*>(runs.malloc(n));
            if (!run)
                break;
            // The run's footprint is a power of two of elements, at least n. Only n elements are
            // written, but the overlap check uses the whole footprint.
            const uint32_t size = 1u << CRunAllocator::OrderOf(n);
            for (const auto& [other, otherSize] : held)
                ASSERT_TRUE(run + size * kElement <= other || other + otherSize * kElement <= run) << "overlap";
            std::memset(run, round, n * kElement);
            held.emplace_back(run, size);
            used += size;
        }
        EXPECT_EQ(runs.UsedElements(), used);
        EXPECT_GT(used, 128u) << "a full chunk refuses only what does not fit";
        // Shuffled frees check that merging does not depend on the order in which runs come back.
        std::shuffle(held.begin(), held.end(), rng);
        for (const auto& [run, size] : held)
            runs.free(run, size);
        EXPECT_EQ(runs.UsedElements(), 0u);
    }
    // After twenty fill-and-drain rounds a single run covering the whole chunk must still be
    // available, so no fragment stayed unmerged.
    void* whole = runs.malloc(256);
    ASSERT_NE(whole, nullptr) << "the halves merged back into the whole chunk";
    // The chunk is fully used and the budget allows no second one, so even one element is refused.
    // 257 elements exceeds any chunk.
    EXPECT_EQ(runs.malloc(1), nullptr);
    EXPECT_EQ(runs.MappedBytes(), 256u * kElement);
    EXPECT_EQ(runs.malloc(257), nullptr);
    EXPECT_FALSE(runs.ReleaseIfUnused());
    runs.free(whole, 256);
    EXPECT_TRUE(runs.ReleaseIfUnused());
    EXPECT_EQ(runs.MappedBytes(), 0u);
}
