// A process-wide slot holding one shared object. Readers take a counted
// reference and keep the object alive while they use it; the owner swaps
// the object in and out. The slot's own lock is held only for the copy of
// the pointer, never while the object is used.
#pragma once

#include <memory>
#include <mutex>

template <class T>
class CSharedSlot
{
public:
    // A counted reference to the object held now; empty when none is.
    std::shared_ptr<T> Get() const
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_pObject;
    }
    // Puts `object` in and hands back what was there.
    std::shared_ptr<T> Exchange(std::shared_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_pObject.swap(object);
        return object;
    }

private:
    mutable std::mutex m_Mutex;
    std::shared_ptr<T> m_pObject;
};
