#include "OrvaneDll/foundation/Sector4KPool.h"

#include "OrvaneDll/foundation/AsanPoison.h"

#include <algorithm>
#include <new>
#include <string>

#include "OrvaneDll/foundation/systemfunction.h"

using sector_pool_detail::SlotAllocator;
using sector_pool_detail::SlotDeleter;
using sector_pool_detail::SlotHome;

namespace
{
// On these machines the pool stays unloaded and every block is a plain one.
constexpr char kNoPoolArch[] = "loongarch64";

std::shared_ptr<CSector4K> PlainBlock()
{
    return std::make_shared<CSector4K>();
}

// Builds a block in a slot and the shared pointer that sends the slot home.
std::shared_ptr<CSector4K> WrapSlot(uint8_t* slot, CSector4K::DataFunc func, std::shared_ptr<void> home,
                                    SlotHome kind, CSectorArray* array)
{
    auto* block = new (slot) CSector4K(std::move(func));
    return std::shared_ptr<CSector4K>(block, SlotDeleter{},
                                      SlotAllocator<CSector4K>(std::move(home), kind, slot, array));
}

void AppendPlainBlocks(CSectorList& list, uint8_t n)
{
    list.reserve(list.size() + n);
    for (uint8_t i = 0; i < n; ++i)
        list.push_back(PlainBlock());
}
}  // namespace

// ---- array table -----------------------------------------------------------

void CSectorArrayTable::File(CSectorArray* array)
{
    auto& row = m_Rows[array->m_nSize];
    auto at = std::upper_bound(row.begin(), row.end(), array,
                               [](const CSectorArray* a, const CSectorArray* b) { return a->m_nSerial > b->m_nSerial; });
    row.insert(at, array);
    m_nBlocks += size_t{1} << CRunAllocator::OrderOf(array->m_nSize);
}

CSectorArray* CSectorArrayTable::TakeAny()
{
    for (size_t size = m_Rows.size(); size-- > 0;)
    {
        if (!m_Rows[size].empty())
            return Take(static_cast<uint8_t>(size));
    }
    return nullptr;
}

CSectorArray* CSectorArrayTable::Take(uint8_t size)
{
    auto& row = m_Rows[size];
    if (row.empty())
        return nullptr;
    CSectorArray* array = row.back();
    row.pop_back();
    m_nBlocks -= std::min<size_t>(m_nBlocks, size_t{1} << CRunAllocator::OrderOf(array->m_nSize));
    return array;
}

void CSectorArrayTable::TakeAll(std::vector<CSectorArray*>& out)
{
    for (auto& row : m_Rows)
    {
        out.insert(out.end(), row.rbegin(), row.rend());
        row.clear();
    }
    m_nBlocks = 0;
}

size_t CSectorArrayTable::Count() const
{
    size_t count = 0;
    for (auto& row : m_Rows)
        count += row.size();
    return count;
}

// ---- return of slots -------------------------------------------------------

void sector_pool_detail::ReturnSlot(const std::shared_ptr<void>& home, SlotHome kind, uint8_t* slot,
                                    CSectorArray* array) noexcept
{
    switch (kind)
    {
    case SlotHome::SharedBlock:
        static_cast<CSector4KPool*>(home.get())->FreeOld(slot);
        break;
    case SlotHome::ConnectBlock:
        static_cast<CSectorConnectPool*>(home.get())->FreeSector(slot);
        break;
    case SlotHome::SharedArray:
        static_cast<CSector4KPool*>(home.get())->FreeOldArray(array);
        break;
    case SlotHome::ConnectArray:
        static_cast<CSectorConnectPool*>(home.get())->FreeOldArray(array);
        break;
    }
}

// ---- shared pool -----------------------------------------------------------

CSector4KPool::CSector4KPool()
    : m_pObjects(std::make_shared<CMemAllocator>(kObjectSize, true)),
      m_pData(std::make_shared<CMemAllocator>(kDataElement, false)),
      m_pRuns(std::make_shared<CRunAllocator>(CSector4K::kBlockSize))
{
}

CSector4KPool::~CSector4KPool()
{
    // Every block holds a reference to its pool, so nothing is out any more.
    m_pObjects->release();
    m_pData->release();
    m_pRuns->release();
}

void CSector4KPool::Load(uint64_t bytes)
{
    const std::string arch = GetStdoutFromCommand("arch");
    if (arch.size() >= 11 && arch.compare(0, 11, kNoPoolArch) == 0)
        return;
    boost::mutex::scoped_lock lock(m_Mutex);
    // A load while an unload still waits for blocks keeps that memory in use.
    m_bUnloadPending.store(false, std::memory_order_release);
    m_pObjects->init(bytes / CSector4K::kBlockSize * kObjectSize);
    m_pData->init(bytes);
    m_pRuns->SetBudget(std::max<uint64_t>(bytes, 2 * m_pRuns->ChunkBytes()));
}

void CSector4KPool::Unload()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    m_bUnloadPending.store(true, std::memory_order_release);
    m_nGeneration.fetch_add(1, std::memory_order_acq_rel);
    std::vector<CSectorArray*> filed;
    m_Table.TakeAll(filed);
    for (CSectorArray* array : filed)
        ReclaimArray_(array);
    TryRelease_();
}

bool CSector4KPool::IsLoaded() const
{
    return m_pObjects->OwnsMemory() && !m_bUnloadPending.load(std::memory_order_acquire);
}

void CSector4KPool::CheckUnload()
{
    if (!m_bUnloadPending.load(std::memory_order_acquire))
        return;
    boost::mutex::scoped_lock lock(m_Mutex);
    TryRelease_();
}

void CSector4KPool::TryRelease_()
{
    if (!m_bUnloadPending.load(std::memory_order_acquire))
        return;
    // A GetNew that passed IsLoaded just before the unload may still be on
    // its way to the object allocator, so the check and the unmapping are one
    // step under that allocator's lock; once the objects are gone its malloc
    // finds nothing and it hands out a plain block. A buffer is only ever
    // held by a block that holds an object slot, so the data goes next.
    if (!m_pObjects->ReleaseIfUnused())
        return;
    if (!m_pData->ReleaseIfUnused())
        return;
    if (!m_pRuns->ReleaseIfUnused())
        return;
    m_Arrays.clear();
    m_SpareArrays.clear();
    m_bUnloadPending.store(false, std::memory_order_release);
}

std::shared_ptr<CSector4K> CSector4KPool::GetNew()
{
    return GetNew__(shared_from_this(), SlotHome::SharedBlock,
                    [this](uint8_t* buffer) { return AllocateFreeData(buffer); });
}

std::shared_ptr<CSector4K> CSector4KPool::GetNew__(std::shared_ptr<void> home, SlotHome kind,
                                                   CSector4K::DataFunc func)
{
    if (!IsLoaded())
        return PlainBlock();
    auto* slot = static_cast<uint8_t*>(m_pObjects->malloc(1));
    if (!slot)
        return PlainBlock();  // callers expect a usable block
    return WrapSlot(slot, std::move(func), std::move(home), kind, nullptr);
}

uint8_t* CSector4KPool::AllocateFreeData(uint8_t* buffer)
{
    // Each element is [guard | buffer]; the guard stays poisoned, so an
    // access just before a buffer (or just past the one before it) is reported.
    if (!buffer)
    {
        auto* element = static_cast<uint8_t*>(m_pData->malloc(1));
        if (!element)
            return nullptr;
        asan::Poison(element, kGuardBytes);
        return element + kGuardBytes;
    }
    m_pData->free(buffer - kGuardBytes);
    return nullptr;
}

void CSector4KPool::FreeOld(uint8_t* slot)
{
    m_pObjects->free(slot);
    CheckUnload();
}

CSectorList CSector4KPool::GetNewList(uint8_t n)
{
    if (n == 0)
        return {};
    if (n == 1)
        return {GetNew()};
    return GetNewList(n, shared_from_this(), SlotHome::SharedArray);
}

CSectorList CSector4KPool::GetNewList(uint8_t n, const std::shared_ptr<void>& home, SlotHome kind)
{
    CSectorList list;
    if (!IsLoaded())
    {
        AppendPlainBlocks(list, n);
        return list;
    }
    boost::mutex::scoped_lock lock(m_Mutex);
    // The unload may have finished while this thread waited for the lock.
    if (!IsLoaded())
    {
        AppendPlainBlocks(list, n);
        return list;
    }
    while (CSectorArray* filed = m_Table.Take(n))
    {
        if (IsCurrent(filed))
            return IssueArray_(filed, home, kind);
        ReclaimArray_(filed);
    }

    // A new array needs one contiguous run. When the runs' budget is spent,
    // idle arrays of other lengths give theirs back, one at a time, until
    // the run fits: the memory behind arrays never outgrows the budget.
    auto* run = static_cast<uint8_t*>(m_pRuns->malloc(n));
    while (!run)
    {
        CSectorArray* idle = m_Table.TakeAny();
        if (!idle)
            return list;
        ReclaimArray_(idle);
        run = static_cast<uint8_t*>(m_pRuns->malloc(n));
    }
    CSectorArray* array = nullptr;
    if (!m_SpareArrays.empty())
    {
        array = m_SpareArrays.back();
        m_SpareArrays.pop_back();
    }
    else
    {
        m_Arrays.push_back(std::make_unique<CSectorArray>());
        array = m_Arrays.back().get();
    }
    array->m_Slots.clear();
    array->m_Slots.reserve(n);
    for (uint8_t i = 0; i < n; ++i)
    {
        auto* slot = static_cast<uint8_t*>(m_pObjects->malloc(1));
        if (!slot)
        {
            // All or nothing: a partial array would break the caller's one read into the run.
            for (uint8_t* taken : array->m_Slots)
                m_pObjects->free(taken);
            array->m_Slots.clear();
            m_pRuns->free(run, n);
            m_SpareArrays.push_back(array);
            return list;
        }
        array->m_Slots.push_back(slot);
    }
    array->m_nSerial = ++m_nArraySerial;
    array->m_nGeneration = m_nGeneration.load(std::memory_order_acquire);
    array->m_nSize = n;
    array->m_pRun = run;
    return IssueArray_(array, home, kind);
}

CSectorList CSector4KPool::IssueArray_(CSectorArray* array, const std::shared_ptr<void>& home, SlotHome kind)
{
    CSectorList list;
    list.reserve(array->m_nSize);
    array->m_nBack.store(0, std::memory_order_relaxed);
    for (uint8_t i = 0; i < array->m_nSize; ++i)
    {
        auto block = WrapSlot(array->m_Slots[i], CSector4K::DataFunc(), home, kind, array);
        block->m_pData = array->m_pRun + size_t{i} * CSector4K::kBlockSize;
        block->m_ArraySerial = array->m_nSerial;
        block->m_ArrayIndex = i;
        block->m_ArraySize = array->m_nSize;
        list.push_back(std::move(block));
    }
    return list;
}

bool CSector4KPool::IsCurrent(const CSectorArray* array) const
{
    return array->m_nGeneration == m_nGeneration.load(std::memory_order_acquire) && IsLoaded();
}

void CSector4KPool::FreeOldArray(CSectorArray* array)
{
    // Members come back in any order; the last one files the whole array.
    if (array->m_nBack.fetch_add(1, std::memory_order_acq_rel) + 1 < array->m_nSize)
        return;
    FileArray(array);
}

void CSector4KPool::FileArray(CSectorArray* array)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    FileArray_(array);
    TryRelease_();
}

void CSector4KPool::FileArray_(CSectorArray* array)
{
    if (IsCurrent(array))
        m_Table.File(array);
    else
        ReclaimArray_(array);
}

void CSector4KPool::ReclaimArray_(CSectorArray* array)
{
    // Only while unloading (or for arrays of an earlier load): the slots and
    // buffers go back one by one so that the allocators' counts reach zero.
    for (uint8_t* slot : array->m_Slots)
        m_pObjects->free(slot);
    if (array->m_nSize != 0)
        m_pRuns->free(array->m_pRun, array->m_nSize);
    array->m_Slots.clear();
    array->m_nSize = 0;
    array->m_pRun = nullptr;
    m_SpareArrays.push_back(array);
}

bool CSector4KPool::ReserveConnectFiling(size_t blocks)
{
    const size_t cap = m_pRuns->BudgetBytes() / CSector4K::kBlockSize / 4;
    const size_t before = m_nConnectFiledBlocks.fetch_add(blocks, std::memory_order_acq_rel);
    if (before + blocks <= cap)
        return true;
    m_nConnectFiledBlocks.fetch_sub(blocks, std::memory_order_acq_rel);
    return false;
}

void CSector4KPool::ReleaseConnectFiling(size_t blocks)
{
    m_nConnectFiledBlocks.fetch_sub(blocks, std::memory_order_acq_rel);
}

void CSector4KPool::RecyleUnusedSectorArray(CSectorArrayTable& table)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    ReleaseConnectFiling(table.Blocks());
    std::vector<CSectorArray*> arrays;
    table.TakeAll(arrays);
    for (CSectorArray* array : arrays)
        FileArray_(array);
    TryRelease_();
}

size_t CSector4KPool::FiledArrayCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_Table.Count();
}

uint32_t CSector4KPool::LastArraySerial()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_nArraySerial;
}

// ---- connection pool -------------------------------------------------------

CSectorConnectPool::CSectorConnectPool(std::shared_ptr<CSector4KPool> pool) : m_pPool(std::move(pool))
{
    m_Objects.reserve(kCacheSize);
    m_Buffers.reserve(kCacheSize);
}

CSectorConnectPool::~CSectorConnectPool()
{
    Close();
}

std::shared_ptr<CSector4K> CSectorConnectPool::GetNewSector()
{
    if (!m_pPool || !m_pPool->IsLoaded())
        return PlainBlock();  // after an unload the cached slots are not handed out again
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        if (!m_bClosed && !m_Objects.empty())
        {
            uint8_t* slot = m_Objects.back();
            m_Objects.pop_back();
            lock.unlock();
            return WrapSlot(slot, [this](uint8_t* buffer) { return AllocateFreeData(buffer); }, shared_from_this(),
                            SlotHome::ConnectBlock, nullptr);
        }
    }
    CSector4KPool* shared = m_pPool.get();
    return m_pPool->GetNew__(shared_from_this(), SlotHome::ConnectBlock,
                             [shared](uint8_t* buffer) { return shared->AllocateFreeData(buffer); });
}

uint8_t* CSectorConnectPool::AllocateFreeData(uint8_t* buffer)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (!buffer)
    {
        if (!m_bClosed && !m_Buffers.empty())
        {
            uint8_t* cached = m_Buffers.back();
            m_Buffers.pop_back();
            return cached;
        }
        lock.unlock();
        return m_pPool->AllocateFreeData(nullptr);
    }
    if (!m_bClosed && m_Buffers.size() < kCacheSize)
    {
        m_Buffers.push_back(buffer);
        return nullptr;
    }
    lock.unlock();
    return m_pPool->AllocateFreeData(buffer);
}

void CSectorConnectPool::FreeSector(uint8_t* slot)
{
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        if (!m_bClosed && m_Objects.size() < kCacheSize)
        {
            m_Objects.push_back(slot);
            return;
        }
    }
    m_pPool->FreeOld(slot);
}

CSectorList CSectorConnectPool::GetNewList(uint8_t n)
{
    if (n == 0)
        return {};
    if (n == 1)
        return {GetNewSector()};
    return GetNewList_(n);
}

CSectorList CSectorConnectPool::GetNewList_(uint8_t n)
{
    CSectorList list;
    if (!m_pPool || !m_pPool->IsLoaded())
    {
        AppendPlainBlocks(list, n);
        return list;
    }
    std::vector<CSectorArray*> stale;
    boost::mutex::scoped_lock lock(m_Mutex);
    const std::shared_ptr<void> self = shared_from_this();
    CSectorArray* found = nullptr;
    while (CSectorArray* filed = m_Table.Take(n))
    {
        m_pPool->ReleaseConnectFiling(size_t{1} << CRunAllocator::OrderOf(filed->m_nSize));
        if (m_pPool->IsCurrent(filed))
        {
            found = filed;
            break;
        }
        stale.push_back(filed);
    }
    if (found)
    {
        // Taken out of the table, the record is ours alone: no pool lock needed.
        list = m_pPool->IssueArray_(found, self, SlotHome::ConnectArray);
    }
    else
    {
        list = m_pPool->GetNewList(n, self, SlotHome::ConnectArray);
        if (list.empty() && m_Table.Count() != 0)
        {
            // Our idle arrays may be what the shared pool lacks.
            m_pPool->RecyleUnusedSectorArray(m_Table);
            list = m_pPool->GetNewList(n, self, SlotHome::ConnectArray);
        }
    }
    lock.unlock();
    for (CSectorArray* array : stale)
        m_pPool->FileArray(array);
    return list;
}

void CSectorConnectPool::FreeOldArray(CSectorArray* array)
{
    if (array->m_nBack.fetch_add(1, std::memory_order_acq_rel) + 1 < array->m_nSize)
        return;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        const size_t blocks = size_t{1} << CRunAllocator::OrderOf(array->m_nSize);
        if (!m_bClosed && m_Table.Blocks() + blocks <= kMaxFiledBlocks && m_pPool->ReserveConnectFiling(blocks))
        {
            m_Table.File(array);
            return;
        }
    }
    // Closed, or this connection (or all of them) keeps enough: the shared pool reuses it
    // (or breaks it up for other lengths), rather than leaving it idle here.
    m_pPool->FileArray(array);
}

void CSectorConnectPool::Close()
{
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        if (m_bClosed)
            return;
        if (m_pPool)
        {
            for (uint8_t* slot : m_Objects)
                m_pPool->m_pObjects->free(slot);
            for (uint8_t* buffer : m_Buffers)
                m_pPool->AllocateFreeData(buffer);
            m_pPool->RecyleUnusedSectorArray(m_Table);
        }
        m_Objects.clear();
        m_Buffers.clear();
        m_bClosed = true;
    }
    if (m_pPool)
        m_pPool->CheckUnload();
}

bool CSectorConnectPool::IsClosed()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_bClosed;
}

size_t CSectorConnectPool::CachedObjectCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_Objects.size();
}

size_t CSectorConnectPool::CachedBufferCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_Buffers.size();
}

size_t CSectorConnectPool::FiledArrayCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_Table.Count();
}
