// The locked object pool: fresh objects in recycled chunks, most recently
// freed first, empty results for a throwing constructor, a pool that lives
// as long as its objects, and many threads at once.
#include "OrvaneDll/message/LockedObjectPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/CountingNew.h"

namespace
{
// Rises only after a constructor succeeds and falls in each destructor, so it reads zero exactly
// when every pooled object has been destroyed, even though the pool keeps their chunks.
std::atomic<int> g_nLive{0};

struct CItem : std::enable_shared_from_this<CItem>
{
    explicit CItem(int value, bool fail = false) : m_nValue(value)
    {
        // Throwing before the increment leaves g_nLive unchanged, and a constructor that throws
        // runs no destructor, so the count stays balanced for a refused object.
        if (fail)
            throw std::runtime_error("refused");
        ++g_nLive;
    }
    virtual ~CItem() { --g_nLive; }
    int m_nValue;
    int m_nTouched = 0;  // a reused chunk must not carry this over
};
using Pool = CLockedObjectPool<CItem>;
}  // namespace

TEST(LockedObjectPoolTest, ReusesTheMostRecentlyFreedChunkFirst)
{
    auto pool = std::make_shared<Pool>();
    auto a = pool->MakeNewObject(1);
    auto b = pool->MakeNewObject(2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->shared_from_this(), a);
    CItem* first = a.get();
    CItem* second = b.get();
    // A value left behind in the old object, which the object rebuilt in the same chunk must not
    // show.
    a->m_nTouched = 99;
    // Freeing b before a puts a's chunk on top, so the next two requests must take a's chunk and
    // then b's.
    b.reset();
    a.reset();
    EXPECT_EQ(g_nLive, 0);
    auto c = pool->MakeNewObject(3);
    auto d = pool->MakeNewObject(4);
    EXPECT_EQ(c.get(), first);
    EXPECT_EQ(d.get(), second);
    EXPECT_EQ(c->m_nValue, 3);
    EXPECT_EQ(c->m_nTouched, 0);
}

TEST(LockedObjectPoolTest, ThrowingConstructorGivesEmptyPointerAndFreesTheChunk)
{
    auto pool = std::make_shared<Pool>();
    auto held = pool->MakeNewObject(1);
    auto probe = pool->MakeNewObject(2);
    CItem* chunk = probe.get();
    // The probe's chunk is now the head of the free list, so the failing construction takes it and
    // must give it back.
    probe.reset();
    EXPECT_FALSE(pool->MakeNewObject(3, true));
    // Only held is alive; the refused object was never counted.
    EXPECT_EQ(g_nLive, 1);
    // The chunk the failed construction took is back at the head of the list.
    auto next = pool->MakeNewObject(4);
    EXPECT_EQ(next.get(), chunk);
}

TEST(LockedObjectPoolTest, ObjectsKeepThePoolAliveAndWeakPointersKeepTheirChunk)
{
    std::weak_ptr<Pool> watch;
    std::shared_ptr<CItem> survivor;
    {
        auto pool = std::make_shared<Pool>();
        watch = pool;
        survivor = pool->MakeNewObject(7);
    }
    // The pool's own shared_ptr ended with the block, and watch still locks because survivor keeps
    // the pool alive.
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(survivor->m_nValue, 7);

    auto pool = watch.lock();
    std::weak_ptr<CItem> weak = survivor;
    CItem* chunk = survivor.get();
    survivor.reset();
    EXPECT_EQ(g_nLive, 0);
    EXPECT_TRUE(weak.expired());
    // While the weak pointer holds the control block, its chunk stays out of use.
    auto other = pool->MakeNewObject(8);
    EXPECT_NE(other.get(), chunk);
    other.reset();
    // other's chunk was freed before this one, so with most-recently-freed-first order the next
    // request takes the chunk the weak pointer held.
    weak.reset();
    auto reused = pool->MakeNewObject(9);
    EXPECT_EQ(reused.get(), chunk);
    // The pool is dropped before the object, and watch expires only once reused goes, so the last
    // object keeps the pool alive.
    pool.reset();
    reused.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(LockedObjectPoolTest, PoolNotOwnedBySharedPointerRefuses)
{
    Pool pool;
    // A pool on the stack has no owning shared_ptr, so the request fails with std::bad_weak_ptr
    // and gives no object.
    EXPECT_THROW(pool.MakeNewObject(1), std::bad_weak_ptr);
}

TEST(LockedObjectPoolTest, GrowsByBlocksAndAllocatesNothingOnceWarm)
{
    auto pool = std::make_shared<Pool>();
    std::vector<std::shared_ptr<CItem>> held;
    std::set<CItem*> seen;
    for (int i = 0; i < 100; ++i)
    {
        held.push_back(pool->MakeNewObject(i));
        ASSERT_TRUE(held.back());
        seen.insert(held.back().get());
    }
    EXPECT_EQ(seen.size(), 100u);
    held.clear();
    const uint64_t before = t_nHeapAllocations;
    // Each item dies at the end of its iteration and the next takes its chunk again, so the
    // CountingNew allocation counter must not move.
    for (int i = 0; i < 1000; ++i)
    {
        auto item = pool->MakeNewObject(i);
        ASSERT_TRUE(item);
    }
    EXPECT_EQ(t_nHeapAllocations, before);
}

TEST(LockedObjectPoolTest, SixteenThreadsMakeAndDropObjects)
{
    auto pool = std::make_shared<Pool>();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t)
    {
        threads.emplace_back([&, t] {
            std::vector<std::shared_ptr<CItem>> mine;
            for (int i = 0; i < 2000; ++i)
            {
                auto item = pool->MakeNewObject(t * 100000 + i);
                // Values never overlap across threads because i stays below 2000, so a wrong value
                // shows a mix-up, and a nonzero m_nTouched shows a chunk reused without being
                // rebuilt.
                if (!item || item->m_nValue != t * 100000 + i || item->m_nTouched != 0)
                    ++failures;
                item->m_nTouched = 1;
                mine.push_back(std::move(item));
                // Hand some objects to another thread's release path.
                if (mine.size() > 8)
                    mine.erase(mine.begin(), mine.begin() + (i % 8) + 1);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    // Each thread's vector is destroyed when its lambda returns, so after the joins every object
    // must be gone.
    EXPECT_EQ(g_nLive, 0);
}
