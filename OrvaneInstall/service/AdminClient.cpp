// Life cycle and message dispatch of the client service's root object.
#include "OrvaneInstall/service/AdminClient.h"

#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace fs = boost::filesystem;

CAdminClient::CAdminClient()
    : m_pSectorPool(std::make_shared<CSector4KPool>()), m_BootVolumeRoot(ClientSystem().sHostRoot)
{
    m_pAcceptor = std::make_shared<CAdminAcceptor>(m_IoService.context(), m_pSectorPool, *this);
}

CAdminClient::~CAdminClient()
{
    // Not Stop: but no worker may run a handler on members being destroyed.
    m_IoService.Stop();
    m_IoService.Join();
}

bool CAdminClient::Start(int run)
{
    boost::mutex::scoped_lock lock(m_ClientLock);
    if (run == 0)
        return false;
    fs::path folder = fs::absolute("iSCSIlog", ClientSystem().ProgramFolder());
    MakeDirectory(folder);
    m_LogSystem.StartLog(folder, m_bRunAsService ? L"iSCSIlog" : L"iSCSI_log");
    ORVANE_LOG(L"iSCSI Client Start, version: " << kVersion << L", Run as service: " << m_bRunAsService
                                                << L", Log folder: " << folder.wstring());
    if (!ClientSystem().sSettingsRefusal.empty())
        ORVANE_LOG(ClientSystem().sSettingsRefusal);
    InitService();
    m_dwStepFlags |= kStepStarted;
    m_pSectorPool->Load(kBlockPoolBytes);
    m_IoService.Start(kWorkerThreads);
    // Stop joins the workers before the object can go.
    boost::asio::post(m_IoService.context(), [this] { InitHardwareInfo(); });
    return true;
}

bool CAdminClient::Stop()
{
    {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (m_pTimer)
        {
            m_pTimer->m_Callback = nullptr;
            m_pTimer->Cancel();
        }
        // Shut first: no connection may come in while the list is being stopped.
        if (m_pAcceptor)
            m_pAcceptor->CloseAcceptor();
        for (auto& connection : m_ConnectList)
        {
            connection->Stop();
            connection->ClearMessages();
            boost::mutex::scoped_lock connectionLock(connection->Mutex());
            connection->CloseDiskImage();
        }
        SetServerLink(nullptr);
        m_dwStepFlags &= ~static_cast<uint32_t>(kStepUploadStarted);
        m_bUpdateRunning = 0;
        // The multicast receiver closes here once it is built.
        m_IoService.Stop();
    }
    // Joined without the client lock: a worker's timer tick or posted task
    // may be waiting for it, and would never end.
    m_nJoinedThreads = m_IoService.Join();
    m_pSectorPool->Unload();
    ORVANE_LOG(L"iSCSI Client Stop, threads joined: " << m_nJoinedThreads);
    return true;
}

int CAdminClient::handle_message(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection)
{
    if (!connection)
        return 0;
    switch (connection->Role())
    {
    case connect_server: return handle_message_connect_server(std::move(msg), connection);
    case local_client: return handle_message_local_client(std::move(msg), connection);
    case remote_client: return handle_message_remote_client(std::move(msg), connection);
    case connect_client: return handle_message_connect_client(std::move(msg), connection);
    default: return 0;
    }
}

void CAdminClient::Reset()
{
    m_VHDUpdateStatus = VHD_UPDATE_STATUS();
    m_ImageDetail1 = IMAGE_DETAIL_{};
    m_ImageDetail2 = IMAGE_DETAIL_{};
}

fs::path CAdminClient::GetSetFilePath() const
{
    fs::path root = fs::absolute(m_BootVolumeRoot);
    return fs::absolute(L"set.ini", fs::absolute(L"Boot", root));
}

void CAdminClient::MarkServerLost()
{
    m_nServerLostTime.store(GetMonotonicMs());
    m_bServerLost.store(true);
}

void CAdminClient::ClearServerLost()
{
    m_bServerLost.store(false);
}

bool CAdminClient::ServerLostLongerThan(uint32_t ms) const
{
    return m_bServerLost.load() && ElapsedMs(m_nServerLostTime.load(), GetMonotonicMs()) > ms;
}

bool CAdminClient::InFirstTenMinutes()
{
    long up = ClientSystem().uptime();
    return up >= 0 && up < kFirstMinutesSeconds;
}
