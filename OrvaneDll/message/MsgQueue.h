// CMsgQueueOf: the send queue of a message link, oldest first, counting the
// bytes its messages put on the wire so that a link whose peer stops reading
// can be told apart from a busy one. A vector with a moving head, so a
// steady stream of messages reuses the same storage. A queue whose messages
// hold more memory than they put on the wire (whole buffer blocks for a
// short answer) also counts what they hold, through HeldSize.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

// Queued bytes above which a link takes its peer as not reading and closes.
inline constexpr uint64_t kSendQueueLimit = 64ull << 20;

// The entry of a link that closes for a full send queue: its name, the
// queued bytes and both endpoints of its socket.
void LogSendQueueFull(const wchar_t* link, uint64_t bytes, boost::asio::ip::tcp::socket& socket);

template <class Msg, uint64_t (*WireSize)(const Msg&), uint64_t (*HeldSize)(const Msg&) = WireSize>
class CMsgQueueOf
{
public:
    bool empty() const { return m_nHead == m_Items.size(); }
    size_t size() const { return m_Items.size() - m_nHead; }
    const std::shared_ptr<Msg>& front() const { return m_Items[m_nHead]; }
    // The i-th from the front, i below size().
    const std::shared_ptr<Msg>& at(size_t i) const { return m_Items[m_nHead + i]; }
    void push_back(std::shared_ptr<Msg> msg)
    {
        if (m_nHead > 0 && m_nHead == m_Items.size())
            clear();
        m_nBytes += WireSize(*msg);
        m_nHeld += HeldSize(*msg);
        m_Items.push_back(std::move(msg));
    }
    void pop_front()
    {
        const uint64_t size = WireSize(*m_Items[m_nHead]);
        m_nBytes -= size < m_nBytes ? size : m_nBytes;
        const uint64_t held = HeldSize(*m_Items[m_nHead]);
        m_nHeld -= held < m_nHeld ? held : m_nHeld;
        m_Items[m_nHead].reset();
        if (++m_nHead == m_Items.size())
            clear();
    }
    void clear()
    {
        m_Items.clear();  // keeps the capacity
        m_nHead = 0;
        m_nBytes = 0;
        m_nHeld = 0;
    }
    // Bytes the queued messages put on the wire.
    uint64_t bytes() const { return m_nBytes; }
    // Memory the queued messages hold.
    uint64_t held() const { return m_nHeld; }

private:
    std::vector<std::shared_ptr<Msg>> m_Items;
    size_t m_nHead = 0;
    uint64_t m_nBytes = 0;
    uint64_t m_nHeld = 0;
};
