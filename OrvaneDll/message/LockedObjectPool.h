// CLockedObjectPool<T>: recycles the memory of objects made and dropped at a
// high rate (connections, PDUs, messages). MakeNewObject constructs a fresh T
// in a pooled chunk and hands it out as a shared pointer; the last release
// destroys it and the chunk goes back to the head of the free list, so the
// most recently freed chunk is reused first. Chunks come from boost::pool
// (blocks of 32, 64, ... chunks); nothing is given back to the system until
// the pool itself goes, and every object holds the pool alive.
//
// The shared pointer's control block lives in the chunk too, after the
// object, so a make/release pair never reaches the general heap. The chunk
// returns to the free list only when that control block is freed: a weak
// pointer that outlives its object never sees the chunk reused under it.
//
// Constructors and destructors of T run under the pool's mutex: they must
// not use the same pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include <boost/pool/pool.hpp>
#include <boost/thread/mutex.hpp>

template <class T>
class CLockedObjectPool : public std::enable_shared_from_this<CLockedObjectPool<T>>
{
    static constexpr size_t kAlign = alignof(std::max_align_t);
    static constexpr size_t RoundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

public:
    static constexpr size_t kObjectRoom = RoundUp(sizeof(T));
    static constexpr size_t kControlRoom = 96;
    static constexpr size_t kChunkSize = kObjectRoom + kControlRoom;
    static constexpr size_t kFirstBlock = 32;
    static_assert(alignof(T) <= kAlign, "over-aligned types need a pool of their own");

    // Owners create the pool with std::make_shared: every object holds it.
    CLockedObjectPool() : m_Pool(kChunkSize, kFirstBlock) {}
    CLockedObjectPool(const CLockedObjectPool&) = delete;
    CLockedObjectPool& operator=(const CLockedObjectPool&) = delete;

    // A new T from the arguments, or empty when no memory could be had or
    // the constructor threw. Throws std::bad_weak_ptr when the pool is not
    // held by a shared pointer.
    template <class... Args>
    std::shared_ptr<T> MakeNewObject(Args&&... args)
    {
        std::shared_ptr<CLockedObjectPool> self = this->shared_from_this();
        boost::mutex::scoped_lock lock(m_mutex);
        void* chunk = m_Pool.malloc();
        if (!chunk)
            return std::shared_ptr<T>();
        T* object = nullptr;
        try
        {
            object = ::new (chunk) T(std::forward<Args>(args)...);
        }
        catch (...)
        {
            // The chunk was never handed out: straight back to the free list.
            m_Pool.free(chunk);
            return std::shared_ptr<T>();
        }
        lock.unlock();
        // Cannot throw: the control block's room is inside the chunk.
        return std::shared_ptr<T>(object, Deleter{this}, ChunkAllocator<T>(std::move(self), chunk));
    }

    // Destroys the object; its chunk returns when its control block goes.
    void FreeOldObject(T* object)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        object->~T();
    }

private:
    struct Deleter
    {
        // The control block's allocator holds the pool alive, so a plain
        // pointer serves here.
        CLockedObjectPool* m_pPool;
        void operator()(T* object) const noexcept { m_pPool->FreeOldObject(object); }
    };

    template <class U>
    struct ChunkAllocator
    {
        using value_type = U;

        ChunkAllocator(std::shared_ptr<CLockedObjectPool> pool, void* chunk) noexcept
            : m_pPool(std::move(pool)), m_pChunk(chunk)
        {
        }
        template <class V>
        ChunkAllocator(const ChunkAllocator<V>& other) noexcept : m_pPool(other.m_pPool), m_pChunk(other.m_pChunk)
        {
        }

        U* allocate(size_t n)
        {
            static_assert(sizeof(U) <= kControlRoom, "control block outgrew its room in the chunk");
            static_assert(alignof(U) <= kAlign);
            (void)n;
            return reinterpret_cast<U*>(static_cast<uint8_t*>(m_pChunk) + kObjectRoom);
        }
        void deallocate(U*, size_t) noexcept { m_pPool->ReturnChunk(m_pChunk); }

        template <class V>
        bool operator==(const ChunkAllocator<V>& other) const noexcept
        {
            return m_pChunk == other.m_pChunk;
        }

        std::shared_ptr<CLockedObjectPool> m_pPool;
        void* m_pChunk;
    };

    void ReturnChunk(void* chunk) noexcept
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_Pool.free(chunk);
    }

    boost::mutex m_mutex;
    boost::pool<> m_Pool;
};
