// One iSCSI connection fed a byte stream through a socket pair, with the
// server core's connection and job services run on the calling thread, so
// that a whole exchange is deterministic and needs no waiting. The
// connection may be bound to a computer's session whose units answer
// writes, so that SCSI commands and Data-Out are taken as after a login.
// The peer side may stop reading, to show what the connection does when
// its writes stall.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/iSCSITestPeer.h"

namespace iscsi_test
{
class CFedConnection
{
public:
    // With `sink`, the session's commands go to it instead of m_Units.
    CFedConnection(CiSCSIServer& server, bool bindSession, std::shared_ptr<CSCSICommandSink> sink = nullptr)
        : m_Server(server)
    {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_Fds) != 0)
            return;
        ::fcntl(m_Fds[1], F_SETFL, O_NONBLOCK);
        m_Conn = std::make_shared<CiSCSIConnect>(server);
        boost::system::error_code error;
        m_Conn->socket().assign(boost::asio::ip::tcp::v4(), m_Fds[0], error);
        if (error)
        {
            ::close(m_Fds[0]);
            m_Conn.reset();
            return;
        }
        m_Fds[0] = -1;  // the socket owns it now
        m_Conn->PrepareStart();
        if (bindSession)
        {
            m_Session->m_pLunManager = sink ? sink : m_Units;
            BindSession(*m_Conn, m_Conn, m_Session);
        }
        m_Conn->StartRead();
    }
    ~CFedConnection()
    {
        Finish();
        if (m_Fds[1] >= 0)
            ::close(m_Fds[1]);
    }
    CFedConnection(const CFedConnection&) = delete;
    CFedConnection& operator=(const CFedConnection&) = delete;

    bool Ready() const { return m_Conn != nullptr; }
    bool Open() { return m_Conn && m_Conn->socket().is_open(); }

    // Sends the bytes, letting the connection work whenever the pair is
    // full; the bytes it took before it closed or stopped taking any.
    size_t FeedSome(const void* data, size_t size)
    {
        const auto* p = static_cast<const char*>(data);
        size_t sent = 0;
        while (sent < size && Open())
        {
            const ssize_t n = ::send(m_Fds[1], p + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0)
                sent += size_t(n);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                break;
            if (!Pump() && n <= 0)
                break;  // the connection reads no more for now
        }
        Pump();
        return sent;
    }
    // False when the connection closed or stalled before it had taken them all.
    bool Feed(const void* data, size_t size) { return FeedSome(data, size) == size; }
    bool Feed(const std::string& bytes) { return Feed(bytes.data(), bytes.size()); }

    // Runs what is ready on both services and takes what the connection
    // wrote (while the peer reads); false when nothing was ready.
    bool Pump()
    {
        boost::asio::io_context& connections = m_Server.GetIOServicePool()->GetIOService(0);
        boost::asio::io_context& jobs = m_Server.GetJobPool()->GetIOService(0);
        bool any = false;
        for (;;)
        {
            size_t ran = connections.poll();
            ran += jobs.poll();
            char buffer[65536];
            ssize_t n;
            while (m_bPeerReads && (n = ::recv(m_Fds[1], buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
            {
                m_Output.append(buffer, size_t(n));
                ++ran;
            }
            if (ran == 0)
                return any;
            any = true;
        }
    }

    // The peer stops reading, and the connection's send buffer is made
    // small so that its writes stall after a few answers.
    void StopReading()
    {
        m_bPeerReads = false;
        const int size = 4096;
        ::setsockopt(m_Conn->socket().native_handle(), SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    }
    void ResumeReading()
    {
        m_bPeerReads = true;
        Pump();
    }

    // Closes the connection and lets its handlers and posted work end.
    void Finish()
    {
        if (!m_Conn)
            return;
        m_Conn->Close();
        Pump();
        {
            boost::mutex::scoped_lock lock(m_Session->m_Mutex);
            m_Session->m_iSCSIConnects.clear();
        }
        m_Conn.reset();
        Pump();
    }

    // The PDUs the connection wrote; false when the bytes are no sequence of whole PDUs.
    bool OutputPdus(std::vector<Pdu>& pdus) const
    {
        size_t at = 0;
        while (at < m_Output.size())
        {
            if (m_Output.size() - at < 48)
                return false;
            Pdu pdu;
            std::memcpy(pdu.h.data(), m_Output.data() + at, 48);
            const size_t padded = (pdu.Length() + 3) & ~size_t{3};
            if (m_Output.size() - at - 48 < padded)
                return false;
            pdu.data = m_Output.substr(at + 48, pdu.Length());
            at += 48 + padded;
            pdus.push_back(std::move(pdu));
        }
        return true;
    }

    const std::string& Output() const { return m_Output; }
    // Keeps the storage, so a steady exchange allocates nothing here.
    void ClearOutput() { m_Output.clear(); }
    std::shared_ptr<CiSCSIConnect> m_Conn;

private:
    CiSCSIServer& m_Server;

public:
    std::shared_ptr<CiSCSISession> m_Session = std::make_shared<CiSCSISession>(m_Server);
    std::shared_ptr<CAnsweringUnits> m_Units = std::make_shared<CAnsweringUnits>();

private:
    int m_Fds[2] = {-1, -1};
    bool m_bPeerReads = true;
    std::string m_Output;
};
}  // namespace iscsi_test
