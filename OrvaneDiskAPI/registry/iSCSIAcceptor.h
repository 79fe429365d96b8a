// CiSCSIAcceptor: the listener of the iSCSI port. Its connections are made on
// the server core (which picks their I/O services) and go, once accepted, to
// the registry's pool of connections that have not logged in yet.
#pragma once

#include <memory>

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "OrvaneDll/message/TcpAccept.h"

class CiSCSIServer;

class CiSCSIAcceptor : public CTcpAccept<CiSCSIConnect>
{
public:
    // The registry passes the pool it owns; both outlive the listener's accepts.
    CiSCSIAcceptor(CiSCSIServer& server, boost::asio::io_context& ioContext,
                   CUnloginConnects<CiSCSIConnect>& unlogin);
    ~CiSCSIAcceptor();

    std::shared_ptr<CiSCSIConnect> MakeNewConnect() override;
    // The pool's start: false when it refused the connection or could not start it.
    bool OnAccept(std::shared_ptr<CiSCSIConnect> conn) override;

    CiSCSIServer& m_server;

private:
    CUnloginConnects<CiSCSIConnect>& m_Unlogin;
};
