// CClientAccept: the listener of the client-program port. Its connections
// are made on the server core (which picks their I/O service) and go, once
// accepted, to the registry's pool of not-logged-in client connections.
#pragma once

#include <memory>

#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDll/message/TcpAccept.h"

class CiSCSIServer;

class CClientAccept : public CTcpAccept<CClientConnect>
{
public:
    // The registry passes the pool it owns; both outlive the listener's accepts.
    CClientAccept(CiSCSIServer& server, boost::asio::io_context& ioContext,
                  CUnloginConnects<CClientConnect>& unlogin);
    ~CClientAccept();

    std::shared_ptr<CClientConnect> MakeNewConnect() override;
    // The pool's start: false when it refused the connection or could not start it.
    bool OnAccept(std::shared_ptr<CClientConnect> conn) override;

    CiSCSIServer& m_server;

private:
    CUnloginConnects<CClientConnect>& m_Unlogin;
};
