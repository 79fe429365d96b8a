#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"

CiSCSIConnectManager::CiSCSIConnectManager(CiSCSIServer& server, boost::asio::io_context& ioContext)
    : m_Server(server),
      m_AcceptService(ioContext),
      m_iSCSIAcceptor(std::make_shared<CiSCSIAcceptor>(server, ioContext, m_UnloginIscsi))
{
}

CiSCSIConnectManager::~CiSCSIConnectManager()
{
    // Pending accepts hold the listener; closing ends them without re-arming.
    if (m_iSCSIAcceptor && m_iSCSIAcceptor->acceptor())
    {
        boost::system::error_code ignored;
        m_iSCSIAcceptor->acceptor()->close(ignored);
    }
}

int CiSCSIConnectManager::GetNextTSIH()
{
    boost::mutex::scoped_lock lock(m_TSIHMutex);
    if (++m_wTSIH == 0)
        m_wTSIH = 1;
    return m_wTSIH;
}

std::shared_ptr<CiSCSISession> CiSCSIConnectManager::FindAddSessionIscsi(
    const std::shared_ptr<CiSCSIConnect>& connection)
{
    m_Server.PostJob([this, connection] { DelUnloginIscsiConnect(connection); });
    // The registry holds no computer a login could match.
    return nullptr;
}

int CiSCSIConnectManager::DelUnloginIscsiConnect(const std::shared_ptr<CiSCSIConnect>& connection)
{
    return m_UnloginIscsi.Del(connection) ? 1 : 0;
}
