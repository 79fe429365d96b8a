// A target on 127.0.0.1 for real initiators: every accepted connection is
// bound to one computer's session before its login, as a matched login
// binds it, so that its SCSI commands reach the given unit manager. The
// accepting thread polls with a short time-out so that it stops at once.
#pragma once

#include <poll.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "tests/support/iSCSITestPeer.h"

namespace lun_test
{
// Owns the listening socket, its accept thread and every accepted connection, all of which share
// the single session made in the constructor.
class CLoopbackTarget
{
public:
    // m_Context is declared before m_Acceptor, so it exists when the acceptor is built from it,
    // and the thread starts only after the socket listens. Port 0 lets the system pick a free
    // port, which Port reads back.
    CLoopbackTarget(CiSCSIServer& server, std::shared_ptr<CSCSICommandSink> units)
        : m_Session(std::make_shared<CiSCSISession>(server)), m_Server(server), m_Acceptor(m_Context)
    {
        m_Session->m_pLunManager = std::move(units);
        using boost::asio::ip::tcp;
        m_Acceptor.open(tcp::v4());
        m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_Acceptor.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        m_Acceptor.listen();
        // Non-blocking, so an accept after poll reports an error instead of waiting when no
        // connection is pending.
        m_Acceptor.non_blocking(true);
        m_Thread = std::thread([this] { AcceptLoop(); });
    }
    ~CLoopbackTarget() { Stop(); }
    CLoopbackTarget(const CLoopbackTarget&) = delete;
    CLoopbackTarget& operator=(const CLoopbackTarget&) = delete;

    uint16_t Port() const { return m_Acceptor.local_endpoint().port(); }
    // The URL of a LUN.
    std::string Url(int lun) const
    {
        return "iscsi://127.0.0.1:" + std::to_string(Port()) + "/iqn.2005-02.com.orvanedisk.iscsi:00/" +
               std::to_string(lun);
    }

    void Stop()
    {
        // The exchange makes Stop run only once, whether it is called directly or from the
        // destructor.
        if (m_bStop.exchange(true))
            return;
        // The thread is joined before the list is touched, so no connection can be added while the
        // others are closed.
        if (m_Thread.joinable())
            m_Thread.join();
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (auto& connection : m_Connections)
            connection->Close();
        m_Connections.clear();
        // The session's own list of connections is cleared too, under the session's mutex.
        boost::mutex::scoped_lock lock(m_Session->m_Mutex);
        m_Session->m_iSCSIConnects.clear();
    }

    std::shared_ptr<CiSCSISession> m_Session;

private:
    void AcceptLoop()
    {
        while (!m_bStop)
        {
            pollfd fd{m_Acceptor.native_handle(), POLLIN, 0};
            // The 50 ms time-out bounds how long the loop takes to notice m_bStop; time-outs and
            // accept errors just loop again.
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            auto connection = std::make_shared<CiSCSIConnect>(m_Server);
            boost::system::error_code error;
            m_Acceptor.accept(connection->socket(), error);
            if (error)
                continue;
            connection->socket().non_blocking(false, error);
            connection->PrepareStart();
            // Binding before StartRead means the first PDU read already finds the session and its
            // unit manager.
            iscsi_test::BindSession(*connection, connection, m_Session);
            connection->StartRead();
            std::lock_guard<std::mutex> guard(m_Mutex);
            // Kept here so the connection stays alive until Stop closes it.
            m_Connections.push_back(connection);
        }
    }

    CiSCSIServer& m_Server;
    boost::asio::io_context m_Context;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::atomic<bool> m_bStop{false};
    std::mutex m_Mutex;
    std::vector<std::shared_ptr<CiSCSIConnect>> m_Connections;
    std::thread m_Thread;
};
}  // namespace lun_test
