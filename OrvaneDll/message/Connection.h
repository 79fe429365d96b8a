// CConnection: one framed TCP connection of the console link. Incoming
// messages are read one after another into one reused CMessage and handed to
// handle_message; outgoing ones queue behind the write in flight, and what
// queued up goes in the next one, each message's header and data gathered
// back to back, the data unpadded. Nagle's algorithm is off: a console waits
// for each reply, which must not sit out a delayed acknowledgement. No heartbeat, time-out,
// retry or log entry: every failure closes the connection at once.
//
// A console that stops reading while messages keep coming would grow the
// queue without end: past m_nSendQueueLimit bytes the link logs that once
// and closes.
//
// Always owned by a shared pointer; every asynchronous operation holds one.
// The read side runs on the link's single I/O thread without a lock;
// m_mutex guards the send queue, the free list and closing.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/message/MsgQueue.h"

class CMarkup;

// The console link sends the data unpadded.
inline uint64_t ConsoleMsgWireSize(const CMessage& msg)
{
    return uint64_t(msg_head::kSize) + msg.GetDataLength();
}

class CConnection : public std::enable_shared_from_this<CConnection>, private boost::noncopyable
{
public:
    using MsgPtr = std::shared_ptr<CMessage>;

    // Sent messages kept for reuse.
    static constexpr size_t kMaxFree = 10;
    // Most queued messages one write carries.
    static constexpr size_t kMaxGather = 64;

    explicit CConnection(boost::asio::io_context& ioContext);
    virtual ~CConnection();

    // Locked Close_.
    virtual void Close();
    // True: read on. This one drops the message.
    virtual bool handle_message(CMessage& msg);

    boost::asio::ip::tcp::socket& socket() { return m_socket; }
    boost::asio::io_context& IoContext() { return m_ioContext; }
    bool IsOpen() const { return m_socket.is_open(); }

    // Reads the next header into m_msgRead. Throws std::bad_weak_ptr when
    // the connection is not owned by a shared pointer.
    void StartReadHead();

    // A kept message (old contents until overwritten) or a new one.
    MsgPtr NewMessage();
    // Queues the message and writes it when no write is in flight; null
    // writes the front of the queue. A closed connection drops it; one whose
    // queue grows past the limit drops its queue and closes (posted to the
    // I/O thread, as the caller may be on another one).
    void SendMsg(const MsgPtr& msg);
    void SendMsg_(const MsgPtr& msg);
    void Close_();

    // False, with nothing sent, when the header or data is refused.
    bool SendCommand(uint32_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4, const void* data,
                     uint32_t length, bool compress);
    bool SendCommand(uint32_t command, const std::string& text, uint64_t p1, uint64_t p2, uint64_t p3,
                     uint64_t p4);
    bool SendCommand(uint32_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

    size_t FreeCount();
    size_t QueuedCount();

protected:
    boost::asio::io_context& m_ioContext;
    boost::asio::ip::tcp::socket m_socket;
    boost::mutex m_mutex;
    CMessage m_msgRead;
    CMsgQueueOf<CMessage, &ConsoleMsgWireSize> m_listSend;
    std::list<MsgPtr> m_listFree;
    // Queued bytes above which the console is taken as not reading.
    uint64_t m_nSendQueueLimit = kSendQueueLimit;
    // Set when the queue overflowed: nothing more is queued until the
    // posted close has run.
    bool m_bClosing = false;

private:
    // The messages of the write in flight (the front of m_listSend) and its buffers.
    std::vector<MsgPtr> m_Writing;
    std::vector<boost::asio::const_buffer> m_WriteBuffers;
    // Nagle's algorithm is switched off before the first write.
    bool m_bNoDelay = false;

    void handle_readhead(const boost::system::error_code& error, size_t bytes);
    void handle_readbody(const boost::system::error_code& error, size_t bytes);
    // The handler's verdict: the next header, or closing.
    void OnMessage();
    // One gathered write of the front of the queue.
    void WriteQueued_();
    void handle_writemsg(const boost::system::error_code& error, size_t bytes);
    void OverflowClose_();
};
