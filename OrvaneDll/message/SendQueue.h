// CSendQueue<T, WireSize>: the send queue of a connection, oldest first,
// holding shared pointers to what it sends and the bytes those put on the
// wire. A vector with a moving head, so that a steady stream of items reuses
// the same storage and queuing allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// WireSize: a callable type giving the bytes one item puts on the wire.
template <class T, class WireSize>
class CSendQueue
{
public:
    bool empty() const { return m_nHead == m_Items.size(); }
    size_t size() const { return m_Items.size() - m_nHead; }
    const std::shared_ptr<T>& front() const { return m_Items[m_nHead]; }
    void push_back(std::shared_ptr<T> item)
    {
        if (m_nHead > 0 && m_nHead == m_Items.size())
            clear();
        m_nBytes += WireSize()(*item);
        m_Items.push_back(std::move(item));
    }
    void pop_front()
    {
        m_nBytes -= std::min(m_nBytes, WireSize()(*m_Items[m_nHead]));
        m_Items[m_nHead].reset();
        if (++m_nHead == m_Items.size())
            clear();
    }
    void clear()
    {
        m_Items.clear();  // keeps the capacity
        m_nHead = 0;
        m_nBytes = 0;
    }
    uint64_t bytes() const { return m_nBytes; }

private:
    std::vector<std::shared_ptr<T>> m_Items;
    size_t m_nHead = 0;
    uint64_t m_nBytes = 0;
};
