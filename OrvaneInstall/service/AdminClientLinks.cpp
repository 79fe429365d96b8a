// The root object's side of its links: the role of an accepted connection,
// the start of an outgoing one, what a close means by role, the retry
// decision with the peer rotation, and the look-up and send by role.
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "OrvaneInstall/service/AdminClient.h"

namespace
{
// Port set on every peer endpoint chosen while rotating through m_PeerSources in
// OnAdminConnectTimeout.
constexpr uint16_t kPeerPort = 3267;
// Command sent over the server link with the last image ID once the peers are given up.
constexpr uint16_t kDownloadFromServer = 65;

bool IsLoopback(const boost::asio::ip::tcp::endpoint& remote)
{
    return remote.address().is_v4() && remote.address().to_v4().to_uint() == 0x7F000001u;
}
}  // namespace

std::shared_ptr<CAdminConnection> CAdminClient::ServerLink()
{
    // The server link has its own mutex, so callers get a copy of the pointer without taking the
    // client lock.
    boost::mutex::scoped_lock lock(m_ServerLinkMutex);
    return m_pServerLink;
}

void CAdminClient::SetServerLink(std::shared_ptr<CAdminConnection> link)
{
    boost::mutex::scoped_lock lock(m_ServerLinkMutex);
    m_pServerLink = std::move(link);
}

bool CAdminClient::OpenListener(uint16_t port)
{
    // Refused when the program is not running as a service or has no acceptor.
    if (!m_bRunAsService || !m_pAcceptor)
        return false;
    // Once: a second socket would orphan the accepts armed on the first.
    if (m_pAcceptor->acceptor() && m_pAcceptor->acceptor()->is_open())
        return false;
    if (!m_pAcceptor->Listen_(port))
        return false;
    m_pAcceptor->start_accept(1);
    return true;
}

bool CAdminClient::StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool accepted)
{
    if (!connection)
        return false;
    if (accepted)
    {
        // Only a fresh accepted connection gets a role and goes into m_ConnectList. One that
        // already has a role is just started again, so it is never listed twice.
        if (connection->Role() == connect_none)
        {
            // The client lock guards m_ConnectList and m_bUpdateStopped.
            boost::mutex::scoped_lock lock(m_ClientLock);
            const boost::asio::ip::tcp::endpoint remote = GetSocketEndpoint(connection->socket(), false);
            connection->SetRole(IsLoopback(remote) ? local_client : remote_client);
            // A peer is refused while the server has stopped this machine's updating.
            if (m_bUpdateStopped && connection->Role() == remote_client)
            {
                connection->Stop();
                return false;
            }
            m_ConnectList.push_back(connection);
        }
        return connection->Start();
    }
    if (connection->Role() == connect_server)
    {
        // The adapter look-up refreshes the adapters and runs before the client lock is taken.
        boost::shared_ptr<AdapterNetwork> adapter = GetLoginAdapterNetwork(connection.get());
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (adapter)
        {
            // Fills the service's iSCSI parameter from the adapter that carries this link, so the
            // login report describes the right network.
            ReadAdapterNetwork(adapter, &m_ServiceStatus.m_IscsiParameter);
            // The login's 79 goes out from the link's handler, which reads this copy.
            boost::mutex::scoped_lock report(m_ReportMutex);
            m_ReportParameter = m_ServiceStatus.m_IscsiParameter;
        }
        else
            ORVANE_LOG(L"StartAdminConnect,  warning: can not get ip information to server, find adapter error by IP : "
                       << FormatEndpointW(GetSocketEndpoint(connection->socket(), true)));
    }
    return connection->Start();
}

void CAdminClient::CloseAdminConnect(std::shared_ptr<CAdminConnection> connection)
{
    if (!connection)
        return;
    boost::mutex::scoped_lock lock(m_ClientLock);
    // A server link marks the server lost, drops the login and tells the local client. A peer
    // download link is reset and kept for reconnecting unless its peer end is 1. Any other role is
    // reset and removed from the list.
    switch (connection->Role())
    {
    case connect_server:
    {
        MarkServerLost();
        {
            boost::mutex::scoped_lock connectionLock(connection->Mutex());
            connection->SetLoginState(0);
        }
        ORVANE_LOG(L"CloseAdminConnect, start SendUserStatusInfo , bLogined : " << 0);
        SendUserStatusInfo_safe(local_client, false);
        break;
    }
    case connect_client:
    {
        bool attached;
        {
            boost::mutex::scoped_lock connectionLock(connection->Mutex());
            connection->SetLoginState(0);
            connection->ResetDiskImage(true);
            // ResetDiskImage(true) may keep the image. Reading the pointer under the same lock
            // tells whether a transfer is still attached.
            attached = connection->m_pDiskImage != nullptr;
        }
        auto* link = dynamic_cast<CAdminAutoReconnect*>(connection.get());
        // A link with m_nPeerEnd 1 is dropped for good; the others stay listed and retry through
        // OnAdminConnectTimeout.
        if (link && link->m_nPeerEnd == 1)
        {
            m_ConnectList.remove(connection);
            ORVANE_LOG(L"CloseAdminConnect, p2p client connect download close and removed. ");
        }
        else if (!attached)
            ORVANE_LOG(L"CloseAdminConnect, p2p client connect download close, wait reconnect. ");
        break;
    }
    default:
    {
        {
            boost::mutex::scoped_lock connectionLock(connection->Mutex());
            connection->ResetDiskImage(false);
        }
        ORVANE_LOG(L"CloseAdminConnect, p2p client removed,  remote ip: " << s2ws(connection->GetRemoteAddress())
                                                                          << L", rule: " << connection->Role());
        m_ConnectList.remove(connection);
        break;
    }
    }
}

bool CAdminClient::OnAdminConnectTimeout(std::shared_ptr<CAdminConnection> connection, bool timedOut)
{
    // True means keep reconnecting. Links that are not peer download links, or not
    // auto-reconnecting, always retry unchanged.
    if (!connection || connection->Role() != connect_client)
        return true;
    auto* link = dynamic_cast<CAdminAutoReconnect*>(connection.get());
    if (!link)
        return true;
    // A link with a non-zero peer end never reconnects.
    if (link->m_nPeerEnd != 0)
        return false;
    // On a timeout the peer changes only on every tenth failed connect. For example, 3 failures
    // retry the same address and 10 rotate. A non-timeout failure always goes on to rotate.
    if (timedOut && link->FailedConnects() % 10 != 0)
        return true;

    boost::mutex::scoped_lock lock(m_ClientLock);
    const std::wstring current = s2ws(link->RemoteEndpoint().address().to_string());
    auto point = [&](const std::wstring& address) {
        boost::system::error_code error;
        boost::asio::ip::address_v4 next = boost::asio::ip::make_address_v4(ws2s(address), error);
        // Entries that are not valid IPv4 text leave the endpoint unchanged.
        if (!error)
            link->SetRemoteEndpoint(boost::asio::ip::tcp::endpoint(next, kPeerPort));
    };
    auto resetImage = [&] {
        boost::mutex::scoped_lock connectionLock(connection->Mutex());
        connection->ResetDiskImage(true);
    };
    // Case-insensitive search for the current address. For the list a;b;c with current b, the link
    // moves to c and its image is reset.
    auto found = std::find_if(m_PeerSources.begin(), m_PeerSources.end(),
                              [&](const std::wstring& entry) { return boost::iequals(entry, current); });
    if (found != m_PeerSources.end() && std::next(found) != m_PeerSources.end())
    {
        resetImage();
        point(*std::next(found));
        return true;
    }
    // Reached when the current peer is last or is not listed. Modes 0, 2 and 4 then give up the
    // peers.
    const uint8_t mode = m_ServiceStatus.m_IscsiParameter.m_bUpdateP2pMode;
    if (mode == 0 || mode == 2 || mode == 4)
    {
        // The peers are given up: the server serves the image itself.
        resetImage();
        m_ConnectList.remove(connection);
        // The link leaves the list and the server is asked for the last image. Returning false
        // stops this link's reconnecting.
        FindConnectSendCommand(ServerLink(), true, kDownloadFromServer, m_VHDUpdateStatus.m_dwLastImageID, 0);
        return false;
    }
    // Other modes wrap to the first peer. The image is reset only when that peer differs from the
    // current one.
    if (!m_PeerSources.empty())
    {
        if (!boost::iequals(m_PeerSources.front(), current))
            resetImage();
        point(m_PeerSources.front());
    }
    return true;
}

std::shared_ptr<CAdminConnection> CAdminClient::FindRemoteConnect(int role)
{
    // Returns the first match in list order, or null. The caller must hold the client lock.
    for (auto& connection : m_ConnectList)
        if (connection->Role() == role)
            return connection;
    return nullptr;
}

bool CAdminClient::FindConnectSendCommand(std::shared_ptr<CAdminConnection> connection, bool locked,
                                          uint16_t command, uint64_t p1, uint64_t p2)
{
    // Fails when there is no connection or when it is not logged in, and the failure is only
    // logged.
    if (connection && connection->SendIfLoggedIn(locked, command, p1, p2))
        return true;
    ORVANE_LOG(L"Can not find connect and send command, dwType:" << command << L", dwID:" << p1
                                                                 << L", dwID1:" << p2);
    return false;
}

void CAdminClient::FindConnectSendCommand_safe(int role, bool locked, uint16_t command, uint64_t p1, uint64_t p2)
{
    // Posted so that callers holding a link's lock never take the client lock; the send result is
    // discarded.
    boost::asio::post(m_IoService.context(), [this, role, locked, command, p1, p2] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        FindConnectSendCommand(FindRemoteConnect(role), locked, command, p1, p2);
    });
}

bool CAdminClient::FindConnectSendMsg_safe(int role, std::shared_ptr<CAdminMsg> msg)
{
    // The server role is sent at once through the server link. Without one it falls through to the
    // posted search by role.
    if (role == connect_server)
    {
        if (std::shared_ptr<CAdminConnection> link = ServerLink())
            return link->SendMsgIfLoggedIn(msg);
    }
    // Returns true once posted, whether or not a matching link is later found or sends.
    boost::asio::post(m_IoService.context(), [this, role, msg] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (std::shared_ptr<CAdminConnection> connection = FindRemoteConnect(role))
            connection->SendMsgIfLoggedIn(msg);
    });
    return true;
}
