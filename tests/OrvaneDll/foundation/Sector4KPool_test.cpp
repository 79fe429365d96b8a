#include "OrvaneDll/foundation/Sector4KPool.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/CountingNew.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint32_t kBlock = CSector4K::kBlockSize;
constexpr uint64_t kMiB = 1024 * 1024;

bool IsPlain(const std::shared_ptr<CSector4K>& block)
{
    auto* fn = block->m_DataFunc.target<uint8_t* (*)(uint8_t*)>();
    return fn && *fn == &CSector4K::DefaultAllocateFreeData;
}

bool IsContiguous(const CSectorList& list)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->m_pData != list[0]->m_pData + i * kBlock)
            return false;
    return true;
}

// A shared pool of 1 MiB: 112 buffers in 7 MiB and one 1 MiB mapping of objects.
class SectorPool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Pool = std::make_shared<CSector4KPool>();
        m_Pool->Load(kMiB);
        ASSERT_TRUE(m_Pool->IsLoaded());
    }
    std::shared_ptr<CSector4KPool> m_Pool;
};
}  // namespace

TEST_F(SectorPool, LoadSizesBothAllocators)
{
    EXPECT_EQ(m_Pool->DataAllocator()->GetBlockLengths(), std::vector<uint64_t>{7 * kMiB});
    // 112 buffers, fewer in sanitizer builds where each has a guard page in front.
    EXPECT_EQ(m_Pool->DataAllocator()->GetTotalCount(), 7 * kMiB / CSector4KPool::kDataElement);
    EXPECT_EQ(m_Pool->ObjectAllocator()->GetBlockLengths(), std::vector<uint64_t>{kMiB});
    EXPECT_EQ(m_Pool->ObjectAllocator()->GetTotalCount(), kMiB / CSector4KPool::kObjectSize);
}

TEST_F(SectorPool, BlocksGoBackToThePoolTheyCameFrom)
{
    auto objects = m_Pool->ObjectAllocator();
    auto data = m_Pool->DataAllocator();
    {
        auto block = m_Pool->GetNew();
        EXPECT_FALSE(IsPlain(block));
        EXPECT_EQ(block->m_pData, nullptr) << "no buffer before the first write";
        EXPECT_EQ(objects->GetUsedCount(), 1u);
        ASSERT_NE(block->GetDataPtrForWrite(), nullptr);
        EXPECT_EQ(data->GetUsedCount(), 1u);
        std::weak_ptr<CSector4K> weak = block;
        block.reset();
        EXPECT_TRUE(weak.expired());
        EXPECT_EQ(data->GetUsedCount(), 0u) << "the buffer goes back with the block";
        EXPECT_EQ(objects->GetUsedCount(), 1u) << "the slot holds the control block a weak pointer still sees";
        weak.reset();
        EXPECT_EQ(objects->GetUsedCount(), 0u);
    }
    // The pool lives on while one of its blocks is held.
    auto held = m_Pool->GetNew();
    std::weak_ptr<CSector4KPool> pool = m_Pool;
    m_Pool.reset();
    EXPECT_FALSE(pool.expired());
    held.reset();
    EXPECT_TRUE(pool.expired());
}

TEST_F(SectorPool, GetNewListShapes)
{
    EXPECT_TRUE(m_Pool->GetNewList(0).empty());
    auto one = m_Pool->GetNewList(1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0]->m_ArraySize, 0u) << "a single block is no array";

    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    EXPECT_TRUE(conn->GetNewList(0).empty());
    auto single = conn->GetNewList(1);
    ASSERT_EQ(single.size(), 1u);
    single.clear();
    EXPECT_EQ(conn->CachedObjectCount(), 1u) << "made by GetNewSector, so it returns to the connection";

    auto array = conn->GetNewList(3);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_TRUE(IsContiguous(array));
    for (uint8_t i = 0; i < 3; ++i)
    {
        EXPECT_EQ(array[i]->m_ArrayIndex, i);
        EXPECT_EQ(array[i]->m_ArraySize, 3u);
        EXPECT_FALSE(array[i]->m_DataFunc) << "members never free their slice";
    }
}

TEST_F(SectorPool, ArraysFiledOutOfOrderComeBackInOrder)
{
    for (bool throughConnection : {false, true})
    {
        SCOPED_TRACE(throughConnection ? "connection pool" : "shared pool");
        auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
        auto get = [&](uint8_t n) { return throughConnection ? conn->GetNewList(n) : m_Pool->GetNewList(n); };
        auto filed = [&] { return throughConnection ? conn->FiledArrayCount() : m_Pool->FiledArrayCount(); };

        auto list = get(4);
        ASSERT_EQ(list.size(), 4u);
        const uint32_t serial = list[0]->m_ArraySerial;
        std::vector<CSector4K*> members;
        for (auto& b : list)
            members.push_back(b.get());
        uint8_t* run = list[0]->m_pData;

        for (int index : {2, 0, 3})
            list[index].reset();
        EXPECT_EQ(filed(), 0u) << "three of four back: not complete";
        auto other = get(4);
        ASSERT_EQ(other.size(), 4u);
        EXPECT_EQ(other[0]->m_ArraySerial, serial + 1) << "incomplete arrays are not reissued";
        other.clear();
        list[1].reset();
        EXPECT_EQ(filed(), 2u);

        auto again = get(4);
        ASSERT_EQ(again.size(), 4u);
        EXPECT_EQ(again[0]->m_ArraySerial, serial) << "the lowest serial goes out first";
        for (uint8_t i = 0; i < 4; ++i)
        {
            EXPECT_EQ(again[i].get(), members[i]);
            EXPECT_EQ(again[i]->m_ArrayIndex, i);
            EXPECT_TRUE(again[i]->IsMapEmpty());
        }
        EXPECT_EQ(again[0]->m_pData, run);
        EXPECT_TRUE(IsContiguous(again));
    }
}

TEST_F(SectorPool, FullArrayIsOneScatterGatherBuffer)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    auto list = conn->GetNewList(255);
    ASSERT_EQ(list.size(), 255u);
    SectorBufferList buffers;
    for (bool readOnly : {false, true})
    {
        buffers.clear();
        uint32_t skip = 0, offset = 0, remaining = 255 * kBlock;
        for (auto& block : list)
            block->CreateBuffer(readOnly, skip, offset, remaining, buffers);
        ASSERT_EQ(buffers.size(), 1u);
        EXPECT_EQ(buffers[0].data(), list[0]->m_pData);
        EXPECT_EQ(buffers[0].size(), 255u * kBlock);
    }
    // Runs come from their own chunks; the single buffers are not touched.
    EXPECT_EQ(m_Pool->DataAllocator()->GetBlockLengths(), std::vector<uint64_t>{7 * kMiB});
    EXPECT_EQ(m_Pool->RunAllocator()->MappedBytes(), 256u * kBlock);
}

TEST_F(SectorPool, DataAllocatorGrowsPastThePreallocation)
{
    auto data = m_Pool->DataAllocator();
    std::vector<std::shared_ptr<CSector4K>> held;
    const uint64_t preallocated = data->GetTotalCount();
    for (uint64_t i = 0; i < preallocated; ++i)
    {
        held.push_back(m_Pool->GetNew());
        ASSERT_NE(held.back()->GetDataPtrForWrite(), nullptr);
    }
    EXPECT_EQ(data->GetBlockCount(), 1u);
    held.push_back(m_Pool->GetNew());
    ASSERT_NE(held.back()->GetDataPtrForWrite(), nullptr);
    // Growth holds 1,024 elements, rounded up to whole MiB.
    const uint64_t growth = (1024ull * CSector4KPool::kDataElement + kMiB - 1) / kMiB * kMiB;
    EXPECT_EQ(data->GetBlockLengths(), (std::vector<uint64_t>{7 * kMiB, growth}));

    // Arrays do not take from it at all.
    held.clear();
    auto big = m_Pool->GetNewList(255);
    ASSERT_EQ(big.size(), 255u);
    EXPECT_EQ(data->GetBlockCount(), 2u);
}

// Arrays of every length in turn, four in flight at a time: the memory
// behind them stays within the pool's size, idle arrays of other lengths
// being broken up for the next, and every request gets its n blocks.
TEST(SectorPoolArrays, EveryLengthInTurnStaysWithinThePool)
{
    // Four arrays of 129..255 take four 16 MiB runs; the connection may keep
    // up to 256 idle members besides.
    constexpr uint64_t kPoolBytes = 128 * kMiB;
    auto pool = std::make_shared<CSector4KPool>();
    pool->Load(kPoolBytes);
    ASSERT_TRUE(pool->IsLoaded());
    auto conn = std::make_shared<CSectorConnectPool>(pool);
    auto mapped = [&] {
        uint64_t total = pool->RunAllocator()->MappedBytes();
        for (uint64_t length : pool->DataAllocator()->GetBlockLengths())
            total += length;
        return total;
    };
    const uint64_t before = mapped();
    int failures = 0;
    for (int n = 2; n <= 255; ++n)
    {
        std::vector<CSectorList> inFlight;
        for (int k = 0; k < 4; ++k)
        {
            inFlight.push_back(k % 2 ? conn->GetNewList(static_cast<uint8_t>(n)) : pool->GetNewList(static_cast<uint8_t>(n)));
            if (inFlight.back().size() != static_cast<size_t>(n) || !IsContiguous(inFlight.back()))
                ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_LE(pool->RunAllocator()->MappedBytes(), kPoolBytes);
    EXPECT_LE(mapped(), before + kPoolBytes);

    // Unload gives it all back once everything is home.
    conn->Close();
    pool->Unload();
    EXPECT_EQ(pool->RunAllocator()->MappedBytes(), 0u);
}

// Idle arrays kept by connections are out of the shared pool's reach, so
// together they keep to a share of the budget: the rest is filed where any
// request can reuse it or break it up.
TEST(SectorPoolArrays, IdleArraysAtConnectionsLeaveRoomForOthers)
{
    auto pool = std::make_shared<CSector4KPool>();
    pool->Load(64 * kMiB);
    ASSERT_TRUE(pool->IsLoaded());
    std::vector<std::shared_ptr<CSectorConnectPool>> conns;
    for (int i = 0; i < 4; ++i)
    {
        conns.push_back(std::make_shared<CSectorConnectPool>(pool));
        ASSERT_EQ(conns.back()->GetNewList(200).size(), 200u);  // taken and back at once
    }
    size_t keptAtConnections = 0;
    for (auto& conn : conns)
        keptAtConnections += conn->FiledArrayCount();
    EXPECT_EQ(keptAtConnections, 1u);
    EXPECT_EQ(pool->FiledArrayCount(), 1u) << "filed in the shared pool, each later request reuses it";

    auto fifth = std::make_shared<CSectorConnectPool>(pool);
    auto list = fifth->GetNewList(200);
    EXPECT_EQ(list.size(), 200u);
    auto other = pool->GetNewList(130);
    EXPECT_EQ(other.size(), 130u);
    EXPECT_LE(pool->RunAllocator()->MappedBytes(), 64 * kMiB);

    // What a closing connection gives back no longer counts against the share.
    list.clear();
    other.clear();
    for (auto& conn : conns)
        conn->Close();
    auto again = fifth->GetNewList(200);
    again.clear();
    EXPECT_EQ(fifth->FiledArrayCount(), 1u);
}

// When the arrays in flight fill the budget, a further request fails as a
// whole (never fewer blocks), and succeeds again once memory is back.
TEST_F(SectorPool, ArrayRequestBeyondTheBudgetFailsWhole)
{
    const uint64_t budget = m_Pool->RunAllocator()->BudgetBytes();
    ASSERT_EQ(budget, 2 * 256 * uint64_t{kBlock});
    auto first = m_Pool->GetNewList(255);
    auto second = m_Pool->GetNewList(100);
    ASSERT_EQ(first.size(), 255u);
    ASSERT_EQ(second.size(), 100u);
    EXPECT_TRUE(m_Pool->GetNewList(130).empty());
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    EXPECT_TRUE(conn->GetNewList(130).empty());
    EXPECT_EQ(m_Pool->RunAllocator()->MappedBytes(), budget);
    EXPECT_EQ(m_Pool->DataAllocator()->GetBlockCount(), 1u) << "no growth behind the budget's back";
    // A smaller array still fits into what the 100 leave over.
    auto small = m_Pool->GetNewList(50);
    EXPECT_EQ(small.size(), 50u);

    second.clear();
    small.clear();
    auto third = conn->GetNewList(130);
    ASSERT_EQ(third.size(), 130u);
    EXPECT_TRUE(IsContiguous(third));
}

TEST_F(SectorPool, ObjectAllocatorGrowsByOneMiB)
{
    auto objects = m_Pool->ObjectAllocator();
    const uint64_t total = objects->GetTotalCount();
    std::vector<std::shared_ptr<CSector4K>> held;
    for (uint64_t i = 0; i <= total; ++i)
        held.push_back(m_Pool->GetNew());
    EXPECT_EQ(objects->GetBlockLengths(), (std::vector<uint64_t>{kMiB, kMiB}));
    for (auto& b : held)
        EXPECT_FALSE(IsPlain(b));
}

TEST_F(SectorPool, ConnectionCacheHoldsAtMostOneHundred)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    auto objects = m_Pool->ObjectAllocator();
    std::vector<std::shared_ptr<CSector4K>> held;
    for (int i = 0; i < 101; ++i)
    {
        held.push_back(conn->GetNewSector());
        ASSERT_NE(held.back()->GetDataPtrForWrite(), nullptr);
    }
    held.clear();
    EXPECT_EQ(conn->CachedObjectCount(), 100u);
    EXPECT_EQ(objects->GetUsedCount(), 100u) << "the 101st object went back to the shared pool";
    // Those blocks came from the shared pool, and so did their buffers,
    // which went straight back there.
    EXPECT_EQ(conn->CachedBufferCount(), 0u);
    EXPECT_EQ(m_Pool->DataAllocator()->GetUsedCount(), 0u);

    // Blocks made from cached objects keep their buffers in the cache too.
    for (int i = 0; i < 100; ++i)
    {
        held.push_back(conn->GetNewSector());
        ASSERT_NE(held.back()->GetDataPtrForWrite(), nullptr);
    }
    EXPECT_EQ(conn->CachedObjectCount(), 0u);
    EXPECT_EQ(objects->GetUsedCount(), 100u);
    held.clear();
    EXPECT_EQ(conn->CachedBufferCount(), 100u);
    EXPECT_EQ(m_Pool->DataAllocator()->GetUsedCount(), 100u);

    // Cached objects and buffers are used again before the shared pool's.
    auto block = conn->GetNewSector();
    ASSERT_NE(block->GetDataPtrForWrite(), nullptr);
    EXPECT_EQ(conn->CachedObjectCount(), 99u);
    EXPECT_EQ(conn->CachedBufferCount(), 99u);
    EXPECT_EQ(objects->GetUsedCount(), 100u);
}

TEST_F(SectorPool, CloseGivesEverythingBackOnce)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    {
        auto a = conn->GetNewSector();
        a->GetDataPtrForWrite();
        auto array = conn->GetNewList(3);
    }
    EXPECT_EQ(conn->CachedObjectCount(), 1u);
    EXPECT_EQ(conn->FiledArrayCount(), 1u);
    conn->Close();
    EXPECT_TRUE(conn->IsClosed());
    EXPECT_EQ(conn->CachedObjectCount(), 0u);
    EXPECT_EQ(conn->CachedBufferCount(), 0u);
    EXPECT_EQ(conn->FiledArrayCount(), 0u);
    EXPECT_EQ(m_Pool->FiledArrayCount(), 1u) << "the array moved to the shared pool";
    EXPECT_EQ(m_Pool->DataAllocator()->GetUsedCount(), 0u);
    EXPECT_EQ(m_Pool->RunAllocator()->UsedElements(), 4u) << "only the filed array's run is in use";

    // Closed: served and taken back by the shared pool.
    auto b = conn->GetNewSector();
    EXPECT_FALSE(IsPlain(b));
    b.reset();
    EXPECT_EQ(conn->CachedObjectCount(), 0u);
    conn->Close();
    EXPECT_EQ(m_Pool->FiledArrayCount(), 1u);

    auto reused = conn->GetNewList(3);
    EXPECT_EQ(m_Pool->FiledArrayCount(), 0u) << "the shared pool's filed array is reissued";
    reused.clear();
    EXPECT_EQ(m_Pool->FiledArrayCount(), 1u) << "arrays back after Close are filed in the shared pool";
}

TEST(SectorPoolArch, NoPoolOnLoongArch)
{
    CTempDir temp("sector_pool_arch");
    ASSERT_FALSE(temp.path().empty());
    const std::string dir = temp.path().string();
    {
        std::ofstream script(dir + "/arch");
        script << "#!/bin/sh\necho loongarch64\n";
    }
    ::chmod((dir + "/arch").c_str(), 0755);
    const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir + ":" + oldPath).c_str(), 1);

    auto pool = std::make_shared<CSector4KPool>();
    pool->Load(kMiB);
    setenv("PATH", oldPath.c_str(), 1);

    EXPECT_FALSE(pool->IsLoaded());
    EXPECT_FALSE(pool->ObjectAllocator()->OwnsMemory());
    auto conn = std::make_shared<CSectorConnectPool>(pool);
    EXPECT_TRUE(IsPlain(pool->GetNew()));
    EXPECT_TRUE(IsPlain(conn->GetNewSector()));
    auto list = conn->GetNewList(4);
    ASSERT_EQ(list.size(), 4u);
    for (auto& b : list)
        EXPECT_TRUE(IsPlain(b));
}

TEST_F(SectorPool, CreateSectorListFitsTheListToTheRange)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    CSectorList list;
    uint32_t offset = 99;
    ASSERT_TRUE(CreateSectorList_(conn, 5 * kBlock, 0, list, &offset));
    ASSERT_EQ(list.size(), 5u);
    std::vector<CSector4K*> before;
    for (auto& b : list)
        before.push_back(b.get());

    // Two blocks from 512 bytes into block 10: the last three are dropped.
    ASSERT_TRUE(CreateSectorList_(conn, kBlock, 10ull * kBlock + 512, list, &offset));
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(offset, 512u);
    EXPECT_EQ(list[0].get(), before[0]);
    EXPECT_EQ(list[1].get(), before[1]);
    EXPECT_EQ(list[0]->m_BlockNum, 10u);
    EXPECT_EQ(list[1]->m_BlockNum, 11u);
    EXPECT_FALSE(list[0]->HasSector(0));
    EXPECT_TRUE(list[0]->HasSector(1));
    EXPECT_TRUE(list[0]->HasSector(127));
    EXPECT_TRUE(list[1]->HasSector(0));
    EXPECT_FALSE(list[1]->HasSector(1));

    ASSERT_TRUE(CreateSectorList_(conn, 0, 0, list, nullptr));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(conn->CachedObjectCount(), 5u);
}

TEST_F(SectorPool, UnloadWaitsForHeldBlocks)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    auto block = m_Pool->GetNew();
    uint8_t* data = block->GetDataPtrForWrite();
    ASSERT_NE(data, nullptr);
    auto array = conn->GetNewList(4);
    {
        auto cached = conn->GetNewSector();  // leaves one object in the connection's cache
    }
    {
        auto filed = m_Pool->GetNewList(2);  // filed in the shared table, dropped by Unload
    }

    m_Pool->Unload();
    EXPECT_FALSE(m_Pool->IsLoaded());
    EXPECT_TRUE(IsPlain(m_Pool->GetNew())) << "no pool block after Unload";
    EXPECT_TRUE(IsPlain(conn->GetNewSector()));
    EXPECT_EQ(m_Pool->FiledArrayCount(), 0u);
    EXPECT_TRUE(m_Pool->DataAllocator()->OwnsMemory()) << "blocks are still held";

    // Held blocks stay usable: their memory is still mapped.
    std::memset(data, 0x11, kBlock);
    std::memset(array[3]->GetDataPtrForWrite(), 0x22, kBlock);
    block.reset();
    array.clear();
    EXPECT_TRUE(m_Pool->ObjectAllocator()->OwnsMemory()) << "the connection's cache still holds an object";
    conn->Close();
    EXPECT_FALSE(m_Pool->ObjectAllocator()->OwnsMemory());
    EXPECT_FALSE(m_Pool->DataAllocator()->OwnsMemory());

    // Loading again starts afresh.
    m_Pool->Load(kMiB);
    EXPECT_TRUE(m_Pool->IsLoaded());
    auto fresh = m_Pool->GetNewList(4);
    ASSERT_EQ(fresh.size(), 4u);
    EXPECT_TRUE(IsContiguous(fresh));
}

TEST_F(SectorPool, UnloadWithNothingHeldReleasesAtOnce)
{
    {
        auto a = m_Pool->GetNew();
        a->GetDataPtrForWrite();
    }
    m_Pool->Unload();
    EXPECT_FALSE(m_Pool->ObjectAllocator()->OwnsMemory());
    EXPECT_FALSE(m_Pool->DataAllocator()->OwnsMemory());
}

TEST_F(SectorPool, HotPathMakesNoHeapAllocation)
{
    auto conn = std::make_shared<CSectorConnectPool>(m_Pool);
    {
        // Warm up: fill the connection's caches once.
        auto warm = conn->GetNewSector();
        warm->GetDataPtrForWrite();
        auto warmShared = m_Pool->GetNew();
        warmShared->GetDataPtrForWrite();
    }
    const uint64_t before = t_nHeapAllocations;
    for (int i = 0; i < 100; ++i)
    {
        auto a = conn->GetNewSector();
        a->GetDataPtrForWrite();
        auto b = m_Pool->GetNew();
        b->GetDataPtrForWrite();
        uint32_t offset = 0, remaining = 100;
        const uint8_t src[100] = {};
        const uint8_t* p = src;
        a->CopyToSector(offset, p, remaining);
    }
    EXPECT_EQ(t_nHeapAllocations - before, 0u);
}

// 64 threads take and return single blocks and arrays through their own and
// shared connection pools and the shared pool itself, each checking that
// nobody else wrote into what it holds.
TEST(SectorPoolStress, SixtyFourThreads)
{
    auto pool = std::make_shared<CSector4KPool>();
    pool->Load(kMiB);
    std::vector<std::shared_ptr<CSectorConnectPool>> sharedConns;
    for (int i = 0; i < 4; ++i)
        sharedConns.push_back(std::make_shared<CSectorConnectPool>(pool));

    constexpr int kThreads = 64;
    constexpr int kRounds = 150;
    std::atomic<int> faults{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            auto own = std::make_shared<CSectorConnectPool>(pool);
            CSectorList held;
            for (int round = 0; round < kRounds; ++round)
            {
                const int kind = rng() % 4;
                CSectorList got;
                if (kind == 0)
                    got.push_back(own->GetNewSector());
                else if (kind == 1)
                    got = own->GetNewList(static_cast<uint8_t>(2 + rng() % 15));
                else if (kind == 2)
                    got = sharedConns[t % 4]->GetNewList(static_cast<uint8_t>(1 + rng() % 4));
                else
                    got = pool->GetNewList(static_cast<uint8_t>(1 + rng() % 6));
                if (got.size() > 1 && !IsContiguous(got))
                    ++faults;
                // Owner and round go into the number and into both ends of the data.
                const uint8_t mark = static_cast<uint8_t>(t * 4 + round);
                for (auto& b : got)
                {
                    uint8_t* d = b->GetDataPtrForWrite();
                    d[0] = mark;
                    d[kBlock - 1] = mark;
                    b->m_BlockNum = static_cast<uint32_t>(t) << 8 | mark;
                }
                for (auto& b : got)
                    held.push_back(std::move(b));
                // Keep a few blocks across rounds so returns interleave.
                while (held.size() > 24)
                {
                    auto& b = held.front();
                    const uint8_t want = static_cast<uint8_t>(b->m_BlockNum & 0xFF);
                    if ((b->m_BlockNum >> 8) != static_cast<uint32_t>(t) || b->m_pData[0] != want ||
                        b->m_pData[kBlock - 1] != want)
                        ++faults;
                    held.erase(held.begin());
                }
                if (round == kRounds / 2 && t % 8 == 0)
                    own->Close();
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(faults.load(), 0);
    for (auto& c : sharedConns)
        c->Close();
    // Everything is back: only filed arrays keep their slots and slices.
    pool->Unload();
    EXPECT_FALSE(pool->ObjectAllocator()->OwnsMemory());
    EXPECT_FALSE(pool->DataAllocator()->OwnsMemory());
}

// In sanitizer builds the byte before every pool buffer and past the end of
// an array's run is poisoned, so an overrun into a neighbour is reported.
TEST_F(SectorPool, SanitizerBuildsGuardEveryBuffer)
{
    if (!asan::kEnabled)
        GTEST_SKIP() << "no address sanitizer in this build";
    auto a = m_Pool->GetNew();
    auto b = m_Pool->GetNew();
    for (auto* block : {a.get(), b.get()})
    {
        uint8_t* data = block->GetDataPtrForWrite();
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(asan::IsPoisoned(data - 1));
        EXPECT_FALSE(asan::IsPoisoned(data));
        EXPECT_FALSE(asan::IsPoisoned(data + CSector4K::kBlockSize - 1));
    }
    auto list = m_Pool->GetNewList(3);
    ASSERT_EQ(list.size(), 3u);
    uint8_t* last = list[2]->GetDataPtrForWrite();
    EXPECT_FALSE(asan::IsPoisoned(last + CSector4K::kBlockSize - 1));
    EXPECT_TRUE(asan::IsPoisoned(last + CSector4K::kBlockSize)) << "the run's unused tail";
}
