/*
 * Makes each connection of the client-program listener from its pool, bound to the server core,
 * and passes every accepted connection to the pool of not-logged-in connections, returning that
 * pool's start result.
 */
#include "OrvaneDiskAPI/registry/ClientAccept.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"

CClientAccept::CClientAccept(CiSCSIServer& server, boost::asio::io_context& ioContext,
                             CUnloginConnects<CClientConnect>& unlogin)
    : CTcpAccept<CClientConnect>(ioContext), m_server(server), m_Unlogin(unlogin)
{
}

CClientAccept::~CClientAccept() = default;

std::shared_ptr<CClientConnect> CClientAccept::MakeNewConnect()
{
    return m_pPool->MakeNewObject(m_server);
}

bool CClientAccept::OnAccept(std::shared_ptr<CClientConnect> conn)
{
    return m_Unlogin.start(conn);
}
