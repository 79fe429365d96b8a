// CClientConnect: the server side of one client-program connection on the
// client port. A message connection on the next I/O service of the server's
// connection pool, over the server's shared sector-block pool; the login,
// the binding to the computer's session and the routing of requests build
// on it.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvaneDll/message/AdminConnect.h"

class CiSCSIServer;
class CiSCSISession;

class CClientConnect : public CAdminConnect
{
public:
    // The constructor the client-program listener's pool runs.
    explicit CClientConnect(CiSCSIServer& server);
    ~CClientConnect() override;

    // A shared pointer from the base's weak self-reference; throws
    // std::bad_weak_ptr when the connection is no longer owned.
    std::shared_ptr<CClientConnect> get_shared_from_this();

    // Protocol level of the client program (low byte of its login's parameter 2).
    uint8_t m_nClientVersion = 0;
    // Set when the computer announced a reboot or power-off.
    uint8_t m_bShutdown = 0;
    // Slot in the session's list of client-program connections.
    uint32_t m_nIndex = 0;
    CiSCSIServer& m_Server;
    // The computer of the logged-in client program; empty before login.
    std::weak_ptr<CiSCSISession> m_Session;
};
