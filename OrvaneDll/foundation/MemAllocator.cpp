#include "OrvaneDll/foundation/MemAllocator.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/AsanPoison.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
// Elements above this size get a preallocation of 100 elements instead of 1 MiB.
constexpr uint32_t kLargeElement = 10484;
constexpr uint32_t kLargeElementMinCount = 100;
// Growth mappings for elements of 1 KiB and more hold 1,024 of them.
constexpr uint32_t kSmallElementLimit = 1023;
constexpr uint32_t kGrowthElementCount = 1024;

uint64_t RoundUpToMiB(uint64_t size)
{
    return (size + CMemAllocator::kMiB - 1) / CMemAllocator::kMiB * CMemAllocator::kMiB;
}
}  // namespace

bool CMemBlock::init(uint64_t size, uint32_t elementSize, bool zeroFill)
{
    release();
    if (size == 0 || elementSize == 0)
        return false;
    // Reserve without access first, then grant it: the whole range is ours
    // before any page of it can be touched.
    void* address = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED)
        return false;
    if (::mprotect(address, size, PROT_READ | PROT_WRITE) != 0)
    {
        ::munmap(address, size);
        return false;
    }
    m_pAddress = static_cast<uint8_t*>(address);
    m_nLength = size;
    initcount(elementSize);
    // Fresh anonymous pages already read as zero; writing them anyway
    // commits the memory up front, which is what a preallocation is for.
    if (zeroFill)
        std::memset(m_pAddress, 0, m_nLength);
    return true;
}

void CMemBlock::initcount(uint32_t elementSize)
{
    m_nUsed = 0;
    m_nTotal = 0;
    if (!m_pAddress || elementSize == 0)
        return;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(m_pAddress);
    const uintptr_t aligned = (begin + kPageSize - 1) / kPageSize * kPageSize;
    const uintptr_t end = begin + m_nLength;
    m_nTotal = aligned >= end ? 0 : static_cast<uint32_t>((end - aligned) / elementSize);
}

void* CMemBlock::GetAddress(uint32_t elementSize, uint8_t n)
{
    if (!m_pAddress || n == 0 || static_cast<uint64_t>(m_nUsed) + n > m_nTotal)
        return nullptr;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(m_pAddress);
    const uintptr_t aligned = (begin + kPageSize - 1) / kPageSize * kPageSize;
    void* element = reinterpret_cast<void*>(aligned + static_cast<uint64_t>(m_nUsed) * elementSize);
    m_nUsed += n;
    return element;
}

void CMemBlock::release()
{
    if (!m_pAddress)
        return;
    // Users may have poisoned parts; a later mapping at this address must not inherit that.
    asan::Unpoison(m_pAddress, m_nLength);
    ::mprotect(m_pAddress, m_nLength, PROT_NONE);
    ::munmap(m_pAddress, m_nLength);
    m_pAddress = nullptr;
    m_nLength = 0;
}

CMemAllocator::CMemAllocator(uint32_t elementSize, bool zeroFill)
    : m_bZeroFill(zeroFill), m_nElementSize(elementSize)
{
}

CMemAllocator::~CMemAllocator()
{
    release();
}

std::shared_ptr<CMemBlock> CMemAllocator::MapBlock(uint64_t size, bool retrySameSize)
{
    auto block = std::make_shared<CMemBlock>();
    if (block->init(size, m_nElementSize, m_bZeroFill))
        return block;
    if (retrySameSize && block->init(size, m_nElementSize, m_bZeroFill))
        return block;
    // Less memory than asked beats none: step down 1 MiB at a time.
    while (size > kMiB)
    {
        size -= kMiB;
        if (block->init(size, m_nElementSize, m_bZeroFill))
            return block;
    }
    return nullptr;
}

bool CMemAllocator::init(uint64_t bytes)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    const uint64_t minimum =
        m_nElementSize > kLargeElement ? uint64_t{kLargeElementMinCount} * m_nElementSize : kMiB;
    uint64_t size = std::max(bytes, minimum);
    // Never claim more than 8/10 of the free memory. An unreadable figure
    // (0) does not cap: it would leave the pool with nothing.
    const uint64_t freeBytes = GetSystemAvailMemory();
    if (freeBytes != 0)
        size = std::min(size, freeBytes * 8 / 10);
    size = std::max(RoundUpToMiB(size), kMiB);

    auto block = MapBlock(size, true);
    if (!block)
        return false;
    m_Blocks.push_back(block);
    m_nBlockCount.store(m_Blocks.size(), std::memory_order_release);
    // Room for every element of the new block to come back twice over, so
    // that returning elements never reallocates on the hot path.
    const size_t wanted = 2 * static_cast<size_t>(block->TotalCount());
    if (m_FreeList.capacity() < wanted)
        m_FreeList.reserve(wanted);
    return true;
}

void* CMemAllocator::malloc(uint8_t n)
{
    if (n == 0)
        return nullptr;
    boost::mutex::scoped_lock lock(m_Mutex);
    if (m_Blocks.empty())
        return nullptr;
    if (n == 1 && !m_FreeList.empty())
    {
        void* element = m_FreeList.back();
        m_FreeList.pop_back();
        return element;
    }
    for (auto& block : m_Blocks)
    {
        if (void* element = block->GetAddress(m_nElementSize, n))
            return element;
    }
    const uint64_t growth = m_nElementSize <= kSmallElementLimit
                                ? kMiB
                                : RoundUpToMiB(uint64_t{m_nElementSize} * kGrowthElementCount);
    auto block = MapBlock(growth, false);
    if (!block)
        return nullptr;
    void* element = block->GetAddress(m_nElementSize, n);
    if (!element)
        return nullptr;  // the block unmaps as it goes
    m_Blocks.push_back(block);
    m_nBlockCount.store(m_Blocks.size(), std::memory_order_release);
    return element;
}

bool CMemAllocator::free(void* element)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (m_Blocks.empty())
        return false;
    m_FreeList.push_back(element);
    return true;
}

void CMemAllocator::release()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    m_Blocks.clear();
    m_nBlockCount.store(0, std::memory_order_release);
    m_FreeList.clear();
}

bool CMemAllocator::ReleaseIfUnused()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    uint64_t used = 0;
    for (auto& block : m_Blocks)
        used += block->UsedCount();
    if (used > m_FreeList.size())
        return false;
    m_Blocks.clear();
    m_nBlockCount.store(0, std::memory_order_release);
    m_FreeList.clear();
    return true;
}

// The counts lock too: reading the lists while another thread changes them
// would be a data race, and the pools decide on these figures.
uint64_t CMemAllocator::GetTotalCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    uint64_t total = 0;
    for (auto& block : m_Blocks)
        total += block->TotalCount();
    return total;
}

uint64_t CMemAllocator::GetFreeCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    uint64_t fresh = 0;
    for (auto& block : m_Blocks)
        fresh += block->TotalCount() - block->UsedCount();
    return fresh + m_FreeList.size();
}

uint64_t CMemAllocator::GetUsedCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    uint64_t used = 0;
    for (auto& block : m_Blocks)
        used += block->UsedCount();
    return used - std::min<uint64_t>(used, m_FreeList.size());
}

std::vector<uint64_t> CMemAllocator::GetBlockLengths()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    std::vector<uint64_t> lengths;
    for (auto& block : m_Blocks)
        lengths.push_back(block->Length());
    return lengths;
}

size_t CMemAllocator::FreeListCapacity()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_FreeList.capacity();
}

// ---- runs -------------------------------------------------------------------

CRunAllocator::CRunAllocator(uint32_t elementSize) : m_nElementSize(elementSize) {}

CRunAllocator::~CRunAllocator()
{
    release();
}

uint32_t CRunAllocator::OrderOf(uint32_t n)
{
    uint32_t order = 0;
    while ((1u << order) < n)
        ++order;
    return order;
}

void CRunAllocator::SetBudget(uint64_t bytes)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    m_nBudgetChunks = std::max<uint64_t>(1, bytes / ChunkBytes());
}

uint64_t CRunAllocator::BudgetBytes()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_nBudgetChunks * ChunkBytes();
}

bool CRunAllocator::MapChunk_()
{
    if (m_Chunks.size() >= m_nBudgetChunks)
        return false;
    const uint64_t length = ChunkBytes();
    void* address = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED)
        return false;
    auto* base = static_cast<uint8_t*>(address);
    // Free run memory stays poisoned, so an access past a run's end into
    // free space (or the unused tail of its power of two) is reported.
    asan::Poison(base, length);
    m_Chunks.emplace(base, length);
    m_Free[kMaxOrder].insert(base);
    return true;
}

void* CRunAllocator::malloc(uint32_t n)
{
    if (n == 0 || n > kChunkElements)
        return nullptr;
    const uint32_t order = OrderOf(n);
    boost::mutex::scoped_lock lock(m_Mutex);
    uint32_t have = order;
    while (have <= kMaxOrder && m_Free[have].empty())
        ++have;
    if (have > kMaxOrder)
    {
        if (!MapChunk_())
            return nullptr;
        have = kMaxOrder;
    }
    // Lowest address first keeps the used runs packed towards the start.
    uint8_t* run = *m_Free[have].begin();
    m_Free[have].erase(m_Free[have].begin());
    // Split down, putting each upper half on its free list.
    while (have > order)
    {
        --have;
        m_Free[have].insert(run + (uint64_t{m_nElementSize} << have));
    }
    m_nUsed += 1u << order;
    asan::Unpoison(run, uint64_t{m_nElementSize} * n);
    return run;
}

void CRunAllocator::free(void* pointer, uint32_t n)
{
    if (!pointer || n == 0 || n > kChunkElements)
        return;
    auto* run = static_cast<uint8_t*>(pointer);
    uint32_t order = OrderOf(n);
    boost::mutex::scoped_lock lock(m_Mutex);
    auto chunk = m_Chunks.upper_bound(run);
    if (chunk == m_Chunks.begin())
        return;  // not ours (memory released meanwhile)
    --chunk;
    uint8_t* base = chunk->first;
    if (run >= base + chunk->second)
        return;
    m_nUsed -= std::min<uint64_t>(m_nUsed, 1u << order);
    asan::Poison(run, uint64_t{m_nElementSize} << order);
    // Merge with the buddy while it is free as a whole.
    while (order < kMaxOrder)
    {
        const uint64_t offset = static_cast<uint64_t>(run - base);
        uint8_t* buddy = base + (offset ^ (uint64_t{m_nElementSize} << order));
        auto it = m_Free[order].find(buddy);
        if (it == m_Free[order].end())
            break;
        m_Free[order].erase(it);
        run = std::min(run, buddy);
        ++order;
    }
    m_Free[order].insert(run);
}

void CRunAllocator::Release_()
{
    for (auto& [base, length] : m_Chunks)
    {
        asan::Unpoison(base, length);
        ::munmap(base, length);
    }
    m_Chunks.clear();
    for (auto& list : m_Free)
        list.clear();
    m_nUsed = 0;
}

void CRunAllocator::release()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    Release_();
}

bool CRunAllocator::ReleaseIfUnused()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (m_nUsed != 0)
        return false;
    Release_();
    return true;
}

uint64_t CRunAllocator::MappedBytes()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    uint64_t total = 0;
    for (auto& chunk : m_Chunks)
        total += chunk.second;
    return total;
}

uint64_t CRunAllocator::UsedElements()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_nUsed;
}
