// Pools of sector blocks. CSector4KPool is the process-wide pool: block
// objects and 64 KiB buffers preallocated in two fixed-size allocators, and
// block arrays whose buffers form one contiguous run. CSectorConnectPool is a
// small per-owner cache in front of it, so that a connection's hot path takes
// only its own mutex.
//
// Blocks are handed out as shared pointers. The control block of a pooled
// block's shared pointer lives in the same slot as the block object, so that
// taking and returning a block never reaches the general heap; the slot's
// allocator holds a reference to the pool the block returns to, which keeps
// that pool alive until its last block is back.
//
// Lock order, outer first: connection pool -> shared pool -> object
// allocator -> data allocator.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/AsanPoison.h"
#include "OrvaneDll/foundation/MemAllocator.h"
#include "OrvaneDll/foundation/Sector4K.h"

class CSector4KPool;
class CSectorConnectPool;

using CSectorList = std::vector<std::shared_ptr<CSector4K>>;

// Bookkeeping of one block array: which slots its members live in, where its
// run of buffers starts, and how many members are back.
struct CSectorArray
{
    uint32_t m_nSerial = 0;
    uint32_t m_nGeneration = 0;  // load of the shared pool the array was cut from
    uint8_t m_nSize = 0;
    uint8_t* m_pRun = nullptr;
    std::vector<uint8_t*> m_Slots;  // slot of member i
    std::atomic<uint32_t> m_nBack{0};
};

// Complete arrays waiting for reuse, by size, lowest serial first out.
class CSectorArrayTable
{
public:
    void File(CSectorArray* array);
    CSectorArray* Take(uint8_t size);
    void TakeAll(std::vector<CSectorArray*>& out);
    // Any filed array, the largest first; null when none.
    CSectorArray* TakeAny();
    size_t Count() const;
    // Blocks of run memory behind all filed arrays.
    size_t Blocks() const { return m_nBlocks; }

private:
    // Each row is kept in descending serial order, so the lowest is at the back.
    std::array<std::vector<CSectorArray*>, 256> m_Rows;
    size_t m_nBlocks = 0;
};

namespace sector_pool_detail
{
// Where a pooled block's slot goes when its last holder lets go.
enum class SlotHome : uint8_t
{
    SharedBlock,   // CSector4KPool::FreeOld
    ConnectBlock,  // CSectorConnectPool::FreeSector
    SharedArray,   // CSector4KPool::FreeOldArray
    ConnectArray,  // CSectorConnectPool::FreeOldArray
};

// A slot holds the block object first and its shared-pointer control block after it.
inline constexpr size_t kObjectRoom = 96;
inline constexpr size_t kControlRoom = 64;
inline constexpr uint32_t kSlotSize = kObjectRoom + kControlRoom;
static_assert(sizeof(CSector4K) <= kObjectRoom && alignof(CSector4K) <= 16);

void ReturnSlot(const std::shared_ptr<void>& home, SlotHome kind, uint8_t* slot, CSectorArray* array) noexcept;

struct SlotDeleter
{
    void operator()(CSector4K* block) const noexcept { block->~CSector4K(); }
};

// Allocator of exactly one control block, in the slot's second part. The
// slot goes home only when the control block itself is freed, so a weak
// pointer that outlives the block can never see its slot reused.
template <class T>
struct SlotAllocator
{
    using value_type = T;

    SlotAllocator(std::shared_ptr<void> home, SlotHome kind, uint8_t* slot, CSectorArray* array) noexcept
        : m_Home(std::move(home)), m_pSlot(slot), m_pArray(array), m_Kind(kind)
    {
    }
    template <class U>
    SlotAllocator(const SlotAllocator<U>& other) noexcept
        : m_Home(other.m_Home), m_pSlot(other.m_pSlot), m_pArray(other.m_pArray), m_Kind(other.m_Kind)
    {
    }

    T* allocate(size_t n)
    {
        static_assert(sizeof(T) <= kControlRoom, "control block outgrew its room in the slot");
        static_assert(alignof(T) <= 16);
        (void)n;
        return reinterpret_cast<T*>(m_pSlot + kObjectRoom);
    }
    void deallocate(T*, size_t) noexcept { ReturnSlot(m_Home, m_Kind, m_pSlot, m_pArray); }

    template <class U>
    bool operator==(const SlotAllocator<U>& other) const noexcept
    {
        return m_pSlot == other.m_pSlot;
    }

    std::shared_ptr<void> m_Home;
    uint8_t* m_pSlot;
    CSectorArray* m_pArray;
    SlotHome m_Kind;
};
}  // namespace sector_pool_detail

class CSector4KPool : public std::enable_shared_from_this<CSector4KPool>
{
public:
    static constexpr uint32_t kObjectSize = sector_pool_detail::kSlotSize;
    // Sanitizer builds keep a poisoned page in front of every single buffer;
    // elsewhere buffers sit back to back.
    static constexpr uint32_t kGuardBytes = asan::kEnabled ? 4096 : 0;
    static constexpr uint32_t kDataElement = kGuardBytes + CSector4K::kBlockSize;

    CSector4KPool();
    ~CSector4KPool();
    CSector4KPool(const CSector4KPool&) = delete;
    CSector4KPool& operator=(const CSector4KPool&) = delete;

    // Preallocates buffers for `bytes` and the objects to go with them.
    // Does nothing on loongarch64 machines, where every block stays a plain one.
    void Load(uint64_t bytes);
    // Stops handing out pool blocks at once. The memory goes back to the
    // system as soon as nothing of it is held any more: right away when
    // every block is back, else when the last one returns.
    void Unload();
    // Pool blocks are handed out only while this holds.
    bool IsLoaded() const;

    // One pool block, or a plain heap block when the pool is not loaded.
    std::shared_ptr<CSector4K> GetNew();
    // n = 0: none; n = 1: GetNew; else one array of n members whose buffers
    // lie back to back in list order. Always exactly n blocks or none: an
    // empty list means the memory cannot be had, and callers must check.
    //
    // Array runs come from their own allocator, bounded by the pool's size
    // (at least two runs of the largest array): idle arrays of other
    // lengths are broken up to make room before a request fails.
    CSectorList GetNewList(uint8_t n);

    // Data function of pool blocks: null gives a buffer, a buffer is taken back.
    uint8_t* AllocateFreeData(uint8_t* buffer);

    std::shared_ptr<CMemAllocator> ObjectAllocator() const { return m_pObjects; }
    std::shared_ptr<CMemAllocator> DataAllocator() const { return m_pData; }
    std::shared_ptr<CRunAllocator> RunAllocator() const { return m_pRuns; }
    // Complete arrays filed here for reuse.
    size_t FiledArrayCount();
    uint32_t LastArraySerial();

private:
    friend class CSectorConnectPool;
    friend void sector_pool_detail::ReturnSlot(const std::shared_ptr<void>&, sector_pool_detail::SlotHome,
                                               uint8_t*, CSectorArray*) noexcept;

    // One pool block that goes home as `kind` to `home`, built with `func`.
    std::shared_ptr<CSector4K> GetNew__(std::shared_ptr<void> home, sector_pool_detail::SlotHome kind,
                                        CSector4K::DataFunc func);
    // One array of n members that go home as `kind` to `home`.
    CSectorList GetNewList(uint8_t n, const std::shared_ptr<void>& home, sector_pool_detail::SlotHome kind);

    void FreeOld(uint8_t* slot);
    void FreeOldArray(CSectorArray* array);
    // Files a closing connection pool's arrays here.
    void RecyleUnusedSectorArray(CSectorArrayTable& table);
    // Files an array that is back whole (or hands its memory back while unloading).
    void FileArray(CSectorArray* array);
    bool IsCurrent(const CSectorArray* array) const;
    void CheckUnload();

    // Builds the members of an array that no table holds any more.
    CSectorList IssueArray_(CSectorArray* array, const std::shared_ptr<void>& home,
                            sector_pool_detail::SlotHome kind);
    // Callers hold m_Mutex.
    void FileArray_(CSectorArray* array);
    void ReclaimArray_(CSectorArray* array);
    void TryRelease_();
    // Books `blocks` of run memory as filed at a connection; false when the
    // connections together would keep more than their share of the budget.
    bool ReserveConnectFiling(size_t blocks);
    void ReleaseConnectFiling(size_t blocks);

    uint32_t m_nArraySerial = 0;
    // Run blocks behind arrays idle at connections, all connections together.
    // The shared pool can break up only its own idle arrays, so these are
    // kept to a quarter of the budget.
    std::atomic<size_t> m_nConnectFiledBlocks{0};
    boost::mutex m_Mutex;  // the table, the serial, the array records, Load/Unload
    std::shared_ptr<CMemAllocator> m_pObjects;
    std::shared_ptr<CMemAllocator> m_pData;
    std::shared_ptr<CRunAllocator> m_pRuns;  // runs of arrays
    CSectorArrayTable m_Table;
    std::vector<std::unique_ptr<CSectorArray>> m_Arrays;  // every array record made since the last release
    std::vector<CSectorArray*> m_SpareArrays;              // records of reclaimed arrays, for reuse
    std::atomic<bool> m_bUnloadPending{false};
    std::atomic<uint32_t> m_nGeneration{0};  // bumped by Unload: older arrays are not reused
};

class CSectorConnectPool : public std::enable_shared_from_this<CSectorConnectPool>
{
public:
    static constexpr size_t kCacheSize = 100;
    // Run blocks behind the arrays a connection keeps filed (within the
    // connections' common share of the pool); arrays that come back beyond
    // that go to the shared pool, where any request can reuse them.
    static constexpr size_t kMaxFiledBlocks = 256;

    explicit CSectorConnectPool(std::shared_ptr<CSector4KPool> pool);
    ~CSectorConnectPool();
    CSectorConnectPool(const CSectorConnectPool&) = delete;
    CSectorConnectPool& operator=(const CSectorConnectPool&) = delete;

    // A block from the cache, else from the shared pool, else a plain block.
    std::shared_ptr<CSector4K> GetNewSector();
    // n = 0: none; n = 1: one GetNewSector block; else GetNewList_(n).
    CSectorList GetNewList(uint8_t n);
    // One array of n members returned to this pool; empty when the memory cannot be had.
    CSectorList GetNewList_(uint8_t n);
    // Data function of blocks made from cached objects.
    uint8_t* AllocateFreeData(uint8_t* buffer);
    // Gives everything cached back to the shared pool, once; from then on
    // every request is served by the shared pool.
    void Close();

    bool IsClosed();
    size_t CachedObjectCount();
    size_t CachedBufferCount();
    size_t FiledArrayCount();
    const std::shared_ptr<CSector4KPool>& SharedPool() const { return m_pPool; }

private:
    friend void sector_pool_detail::ReturnSlot(const std::shared_ptr<void>&, sector_pool_detail::SlotHome,
                                               uint8_t*, CSectorArray*) noexcept;

    void FreeSector(uint8_t* slot);
    void FreeOldArray(CSectorArray* array);

    bool m_bClosed = false;
    boost::mutex m_Mutex;  // the closed flag, both caches and the table
    std::vector<uint8_t*> m_Objects;  // slots of destroyed blocks
    std::vector<uint8_t*> m_Buffers;
    std::shared_ptr<CSector4KPool> m_pPool;
    CSectorArrayTable m_Table;
};

// Makes `list` hold exactly the blocks covering (position, length), taking
// new ones from `pool` (plain blocks when it is null) or dropping them from
// the end, and numbers and maps each block for its part of the range. The
// offset inside the first block goes to `offsetOut` when given. Always true.
// Any vector-like list of block pointers serves (PDUs keep theirs inline).
template <class List>
bool CreateSectorList_(const std::shared_ptr<CSectorConnectPool>& pool, uint32_t length, uint64_t position,
                       List& list, uint32_t* offsetOut)
{
    if (length == 0)
    {
        list.clear();
        return true;
    }
    uint32_t first = 0;
    uint32_t offset = 0;
    const uint32_t count = CSector4K::NeedBlockNum(position, length, first, offset);
    if (offsetOut)
        *offsetOut = offset;
    if (list.size() > count)
        list.resize(count);
    while (list.size() < count)
        list.push_back(pool ? pool->GetNewSector() : std::make_shared<CSector4K>());
    uint32_t blockNum = first;
    uint32_t remaining = length;
    for (auto& block : list)
        block->SetOffset(blockNum, offset, remaining);
    return true;
}
