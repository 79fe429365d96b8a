#include "OrvaneDiskAPI/registry/ClientConnect.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"

namespace
{
boost::asio::io_context& NextConnectionService(CiSCSIServer& server)
{
    CThreadManager& pool = *server.GetIOServicePool();
    return pool.GetIOService(pool.GetNextServiceId());
}
}  // namespace

CClientConnect::CClientConnect(CiSCSIServer& server)
    : CAdminConnect(NextConnectionService(server), server.GetSectorPool()), m_Server(server)
{
}

CClientConnect::~CClientConnect() = default;

std::shared_ptr<CClientConnect> CClientConnect::get_shared_from_this()
{
    return std::static_pointer_cast<CClientConnect>(shared_from_this());
}
