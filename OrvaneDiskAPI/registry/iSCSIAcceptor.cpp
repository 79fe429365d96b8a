/*
 * Builds each accepted iSCSI connection from the pool bound to the server core and hands it to the
 * pool of connections that have not logged in yet.
 */
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"

CiSCSIAcceptor::CiSCSIAcceptor(CiSCSIServer& server, boost::asio::io_context& ioContext,
                               CUnloginConnects<CiSCSIConnect>& unlogin)
    : CTcpAccept<CiSCSIConnect>(ioContext), m_server(server), m_Unlogin(unlogin)
{
}

CiSCSIAcceptor::~CiSCSIAcceptor() = default;

std::shared_ptr<CiSCSIConnect> CiSCSIAcceptor::MakeNewConnect()
{
    return m_pPool->MakeNewObject(m_server);
}

bool CiSCSIAcceptor::OnAccept(std::shared_ptr<CiSCSIConnect> conn)
{
    // Reports whether that pool took the connection.
    return m_Unlogin.start(conn);
}
