// MemPool<T>: records of one type handed out as shared pointers and taken
// back on a free list when the last holder lets go. Memory comes in chunks,
// the first of kFirstChunk records and each further one twice the previous,
// and goes back to the system only when the pool itself goes; every record
// keeps the pool alive. A record is constructed fresh (value-initialised)
// each time it is handed out.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

template <class T>
class MemPool : public std::enable_shared_from_this<MemPool<T>>
{
public:
    static constexpr size_t kFirstChunk = 1024;

    // Owners create the pool with std::make_shared.
    explicit MemPool(size_t firstChunk = kFirstChunk) : m_nNextChunk(firstChunk ? firstChunk : 1) {}
    MemPool(const MemPool&) = delete;
    MemPool& operator=(const MemPool&) = delete;

    // A fresh record, or empty when no chunk could be allocated.
    std::shared_ptr<T> MakeNewObject()
    {
        auto self = this->shared_from_this();
        void* slot = Take();
        if (!slot)
            return std::shared_ptr<T>();
        T* object = ::new (slot) T();
        try
        {
            return std::shared_ptr<T>(object, [self](T* p) { self->DeletePtr(p); });
        }
        catch (...)
        {
            DeletePtr(object);
            return std::shared_ptr<T>();
        }
    }

    // Destroys the record and puts its slot on the free list.
    void DeletePtr(T* object)
    {
        object->~T();
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Free.push_back(object);
    }

    // Records handed out or free: the capacity of every chunk so far.
    size_t Capacity()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nCapacity;
    }

private:
    struct Chunk
    {
        std::unique_ptr<unsigned char[]> m_pBytes;
        size_t m_nCount = 0;
    };
    static constexpr size_t kSlot = (sizeof(T) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                                    alignof(std::max_align_t);

    void* Take()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Free.empty())
        {
            void* slot = m_Free.back();
            m_Free.pop_back();
            return slot;
        }
        if (m_Chunks.empty() || m_nUsed == m_Chunks.back().m_nCount)
        {
            Chunk chunk;
            chunk.m_pBytes.reset(new (std::nothrow) unsigned char[m_nNextChunk * kSlot]);
            if (!chunk.m_pBytes)
                return nullptr;
            chunk.m_nCount = m_nNextChunk;
            try
            {
                m_Free.reserve(m_nCapacity + chunk.m_nCount);
                m_Chunks.push_back(std::move(chunk));
            }
            catch (...)
            {
                return nullptr;
            }
            m_nCapacity += m_nNextChunk;
            m_nNextChunk *= 2;
            m_nUsed = 0;
        }
        return m_Chunks.back().m_pBytes.get() + kSlot * m_nUsed++;
    }

    std::mutex m_Mutex;
    std::vector<Chunk> m_Chunks;
    std::vector<void*> m_Free;  // reserved for every slot, so a release never allocates
    size_t m_nUsed = 0;         // slots of the newest chunk handed out so far
    size_t m_nNextChunk;
    size_t m_nCapacity = 0;
};
