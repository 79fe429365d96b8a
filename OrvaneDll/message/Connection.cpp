/*
 * Runs one framed console connection: a read loop fills the single m_msgRead, header first and
 * then data, hands it to handle_message and starts over, while the front of the send queue goes
 * out in gathered writes. Each asynchronous operation captures a shared pointer, so the connection
 * lives until its last handler has run. Send-side state changes only under m_mutex, and every
 * failure ends in Close.
 */
#include "OrvaneDll/message/Connection.h"

#include <algorithm>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"

CConnection::CConnection(boost::asio::io_context& ioContext) : m_ioContext(ioContext), m_socket(ioContext)
{
    m_msgRead.Reset();
}

CConnection::~CConnection()
{
    // Qualified, so only the base close runs: a derived Close override is already gone by the time
    // this destructor runs.
    CConnection::Close();
}

void CConnection::Close()
{
    boost::mutex::scoped_lock lock(m_mutex);
    Close_();
}

bool CConnection::handle_message(CMessage&)
{
    return true;
}

void CConnection::Close_()
{
    // A second close, from the overflow post, a failed write or stop_all, returns here and leaves
    // the queue alone.
    if (!m_socket.is_open())
        return;
    boost::system::error_code ignored;
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.cancel(ignored);
    m_socket.close(ignored);
    // Queued messages are dropped rather than kept for reuse; the in-flight list stays until its
    // write handler finds the queue empty.
    m_listSend.clear();
}

void CConnection::StartReadHead()
{
    auto self = shared_from_this();
    boost::asio::async_read(m_socket, m_msgRead.m_HeadBuffer,
                            [self](const boost::system::error_code& error, size_t bytes) {
                                self->handle_readhead(error, bytes);
                            });
}

void CConnection::handle_readhead(const boost::system::error_code& error, size_t)
{
    // A read error, including the cancellation from Close, and an invalid header both end the
    // connection.
    if (error || !m_msgRead.CheckHead())
    {
        Close();
        return;
    }
    if (m_msgRead.GetDataLength() == 0)
    {
        OnMessage();
        return;
    }
    const boost::asio::mutable_buffer target = m_msgRead.GetData();
    // Short of memory for the data: reading less would lose the framing.
    if (target.size() != m_msgRead.GetDataLength())
    {
        Close();
        return;
    }
    auto self = shared_from_this();
    boost::asio::async_read(m_socket, target, [self](const boost::system::error_code& error, size_t bytes) {
        self->handle_readbody(error, bytes);
    });
}

void CConnection::handle_readbody(const boost::system::error_code& error, size_t)
{
    // The data is inflated inside the message before the handler sees it; a body that does not
    // inflate closes the link.
    if (error || !m_msgRead.UnCompressData())
    {
        Close();
        return;
    }
    OnMessage();
}

void CConnection::OnMessage()
{
    // The next header is read only after the handler returns, so one message per connection is
    // handled at a time and m_msgRead can be reused.
    if (handle_message(m_msgRead))
        StartReadHead();
    else
        Close();
}

CConnection::MsgPtr CConnection::NewMessage()
{
    boost::mutex::scoped_lock lock(m_mutex);
    // A reused message still holds its old header and data until SetHead and SetData overwrite
    // them.
    if (!m_listFree.empty())
    {
        MsgPtr msg = std::move(m_listFree.front());
        m_listFree.pop_front();
        return msg;
    }
    lock.unlock();
    return std::make_shared<CMessage>();
}

void CConnection::SendMsg(const MsgPtr& msg)
{
    boost::mutex::scoped_lock lock(m_mutex);
    SendMsg_(msg);
}

void CConnection::SendMsg_(const MsgPtr& msg)
{
    // Closing empties the queue; nothing may pile up behind a write that
    // can no longer complete.
    if (!m_socket.is_open() || m_bClosing)
        return;
    if (msg)
    {
        m_listSend.push_back(msg);
        // The new message counts too, so one message larger than m_nSendQueueLimit on its own also
        // closes the link.
        if (m_listSend.bytes() > m_nSendQueueLimit)
        {
            OverflowClose_();
            return;
        }
    }
    // A write in flight picks this message up when it completes; a null message restarts writing
    // only when none is in flight.
    if (m_listSend.empty() || !m_Writing.empty())
        return;
    WriteQueued_();
}

void CConnection::WriteQueued_()
{
    // What queued up behind the last write goes in one: a write per small
    // message costs a system call and a wake-up each.
    if (!m_bNoDelay)
    {
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
        m_bNoDelay = true;
    }
    // With 100 messages queued, for example, the first write carries 64; its completion pops those
    // and writes the other 36.
    const size_t count = std::min(m_listSend.size(), kMaxGather);
    m_WriteBuffers.clear();
    for (size_t i = 0; i < count; ++i)
    {
        const MsgPtr& msg = m_listSend.at(i);
        // The messages stay queued while written; m_Writing keeps their buffers alive, and its
        // being non-empty tells SendMsg_ a write is in flight.
        m_Writing.push_back(msg);
        m_WriteBuffers.insert(m_WriteBuffers.end(), msg->m_listSendBuffer.begin(), msg->m_listSendBuffer.end());
    }
    auto self = shared_from_this();
    boost::asio::async_write(m_socket, m_WriteBuffers, [self](const boost::system::error_code& error, size_t bytes) {
        self->handle_writemsg(error, bytes);
    });
}

void CConnection::handle_writemsg(const boost::system::error_code& error, size_t)
{
    {
        boost::mutex::scoped_lock lock(m_mutex);
        std::vector<MsgPtr> written;
        written.swap(m_Writing);
        if (!error)
        {
            // A close meanwhile emptied the queue: nothing of it was written.
            for (MsgPtr& msg : written)
            {
                if (m_listSend.empty() || m_listSend.front() != msg)
                    break;
                m_listSend.pop_front();
                // With 10 messages already free, an 11th is released when written is cleared.
                if (m_listFree.size() < kMaxFree)
                    m_listFree.push_back(std::move(msg));
            }
            written.clear();  // the rest go back to the heap
            m_Writing.swap(written);  // keeps the capacity
            if (!m_listSend.empty())
                WriteQueued_();
            return;
        }
    }
    // Close takes the lock itself (and a client's leaves its manager).
    Close();
}

void CConnection::OverflowClose_()
{
    // m_bClosing, then the closed socket, stop further queueing, so this runs once.
    LogSendQueueFull(L"CConnection", m_listSend.bytes(), m_socket);
    m_listSend.clear();
    m_bClosing = true;
    // Through the virtual Close, which takes the lock itself and for a
    // console's connection leaves the manager, whose lock comes first.
    boost::asio::post(m_ioContext, [self = shared_from_this()] { self->Close(); });
}

bool CConnection::SendCommand(uint32_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4,
                              const void* data, uint32_t length, bool compress)
{
    MsgPtr msg = NewMessage();
    if (!msg || !msg->SetHead(static_cast<uint16_t>(command), p1, p2, p3, p4) ||
        !msg->SetData(data, length, compress))
        return false;
    SendMsg(msg);
    return true;
}

bool CConnection::SendCommand(uint32_t command, const std::string& text, uint64_t p1, uint64_t p2, uint64_t p3,
                              uint64_t p4)
{
    // Longer text cannot fit the 32-bit length; text is always sent with compression asked for.
    if (text.size() > UINT32_MAX)
        return false;
    return SendCommand(command, p1, p2, p3, p4, text.data(), static_cast<uint32_t>(text.size()), true);
}

bool CConnection::SendCommand(uint32_t command, CMarkup& xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    return SendCommand(command, ws2utf8(xml.GetDoc()), p1, p2, p3, p4);
}

size_t CConnection::FreeCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_listFree.size();
}

size_t CConnection::QueuedCount()
{
    boost::mutex::scoped_lock lock(m_mutex);
    return m_listSend.size();
}
