// Fixed-size elements cut from large anonymous memory mappings. Returned
// elements go to a free list and are reused; memory goes back to the system
// only all at once (release), so element addresses stay stable and the hot
// path is a vector pop or push under one mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <boost/core/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

// One anonymous mapping, cut into elements in order from its first 4 KiB boundary.
class CMemBlock : boost::noncopyable
{
public:
    static constexpr uint64_t kPageSize = 4096;

    CMemBlock() = default;
    ~CMemBlock() { release(); }

    // Maps `size` bytes read/write (zeroed when asked); false when the
    // system refuses, leaving the block without memory.
    bool init(uint64_t size, uint32_t elementSize, bool zeroFill);
    void initcount(uint32_t elementSize);
    // The next n fresh consecutive elements, or null when fewer are left.
    void* GetAddress(uint32_t elementSize, uint8_t n);
    void release();

    uint32_t UsedCount() const { return m_nUsed; }
    uint32_t TotalCount() const { return m_nTotal; }
    void* Address() const { return m_pAddress; }
    uint64_t Length() const { return m_nLength; }

private:
    uint8_t* m_pAddress = nullptr;
    uint64_t m_nLength = 0;
    uint32_t m_nUsed = 0;   // handed out so far; never decreases
    uint32_t m_nTotal = 0;
};

class CMemAllocator : boost::noncopyable
{
public:
    static constexpr uint64_t kMiB = 1024 * 1024;

    CMemAllocator(uint32_t elementSize, bool zeroFill);
    ~CMemAllocator();

    // Adds one mapping of at least `bytes` (see the sizing rules in the
    // source), capped by free physical memory. False when nothing could be mapped.
    bool init(uint64_t bytes);
    // n (1..255) consecutive elements, or null. Runs of more than one are
    // always fresh memory, never taken from the free list.
    void* malloc(uint8_t n);
    // Keeps the element for reuse while the allocator owns memory; false
    // (nothing kept) otherwise. The pointer is trusted to be one of ours.
    bool free(void* element);
    // As free, running `cleanUp` under the allocator's mutex first.
    template <class F>
    bool FreeWithFunc(void* element, F&& cleanUp)
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        if (m_Blocks.empty())
            return false;
        cleanUp();
        m_FreeList.push_back(element);
        return true;
    }
    // Unmaps everything; elements still held become invalid.
    void release();
    // Unmaps everything only when no element is out, checked and done under
    // one lock so that no malloc can slip in between; true when released.
    bool ReleaseIfUnused();

    // The allocator hands out and takes back elements only while this holds.
    bool OwnsMemory() const { return m_nBlockCount.load(std::memory_order_acquire) != 0; }
    uint32_t ElementSize() const { return m_nElementSize; }

    uint64_t GetTotalCount();
    uint64_t GetFreeCount();
    // Elements handed out and not returned.
    uint64_t GetUsedCount();
    uint64_t GetBlockCount() const { return m_nBlockCount.load(std::memory_order_acquire); }
    // Mapped bytes of each block, in the order they were made.
    std::vector<uint64_t> GetBlockLengths();
    size_t FreeListCapacity();

private:
    std::shared_ptr<CMemBlock> MapBlock(uint64_t size, bool retrySameSize);

    const bool m_bZeroFill;
    const uint32_t m_nElementSize;
    boost::mutex m_Mutex;
    std::vector<void*> m_FreeList;  // last in, first out
    std::list<std::shared_ptr<CMemBlock>> m_Blocks;
    std::atomic<uint64_t> m_nBlockCount{0};
};

// Runs of 1..256 consecutive elements cut from fixed chunks of 256 elements
// by the buddy method: a run takes the next power of two of elements, and a
// run given back merges with its free neighbour of the same size, so freed
// memory serves runs of any length again. Mapped memory never exceeds the
// budget; a run that does not fit gives null.
class CRunAllocator : boost::noncopyable
{
public:
    static constexpr uint32_t kMaxOrder = 8;
    static constexpr uint32_t kChunkElements = 1u << kMaxOrder;

    explicit CRunAllocator(uint32_t elementSize);
    ~CRunAllocator();

    // Budget in bytes, rounded down to whole chunks, at least one chunk.
    void SetBudget(uint64_t bytes);
    uint64_t BudgetBytes();
    // n (1..256) consecutive elements, or null when no run fits.
    void* malloc(uint32_t n);
    // Gives back a run that malloc(n) returned.
    void free(void* run, uint32_t n);
    // Unmaps everything; runs still held become invalid.
    void release();
    // Unmaps everything only when no run is out; true when released.
    bool ReleaseIfUnused();

    uint64_t MappedBytes();
    // Elements held by runs out, counted in whole powers of two.
    uint64_t UsedElements();
    uint64_t ChunkBytes() const { return uint64_t{m_nElementSize} * kChunkElements; }
    static uint32_t OrderOf(uint32_t n);

private:
    bool MapChunk_();
    void Release_();

    const uint32_t m_nElementSize;
    boost::mutex m_Mutex;
    uint64_t m_nBudgetChunks = 1;
    uint64_t m_nUsed = 0;
    std::map<uint8_t*, uint64_t> m_Chunks;  // base -> length
    std::array<std::set<uint8_t*>, kMaxOrder + 1> m_Free;  // free runs by order
};
