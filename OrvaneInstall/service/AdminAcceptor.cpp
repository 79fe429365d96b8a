// The listener's connections: built on the owner, classified by it.
#include "OrvaneInstall/service/AdminAcceptor.h"

#include "OrvaneInstall/service/AdminClient.h"

bool CAdminAcceptor::OnAccept(ConnPtr conn)
{
    return m_Owner.StartAdminConnect(std::move(conn), true);
}

CAdminAcceptor::ConnPtr CAdminAcceptor::MakeNewConnect()
{
    return m_pPool->MakeNewObject(m_ioContext, m_pSectorPool, static_cast<CAdminClientBase&>(m_Owner));
}
