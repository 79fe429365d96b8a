#include "OrvaneDiskAPI/registry/ClientConnect.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"

CClientConnect::CClientConnect(CiSCSIServer& server)
    : CAdminConnect(server.NextConnectionService(), server.GetSectorPool()), m_Server(server)
{
}

CClientConnect::~CClientConnect() = default;

std::shared_ptr<CClientConnect> CClientConnect::get_shared_from_this()
{
    return std::static_pointer_cast<CClientConnect>(shared_from_this());
}
