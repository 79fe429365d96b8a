// Default slots of the connection owner and the login adapter look-up.
#include "OrvaneInstall/service/AdminClientBase.h"
#include "OrvaneInstall/service/ClientSystem.h"

#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneInstall/service/AdminConnection.h"

bool CAdminClientBase::StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool)
{
    return connection && connection->Start();
}

void CAdminClientBase::RefreshAdapters()
{
    ClientSystem().readAdaptersWaiting(m_AdapterInfo, false);
}

boost::shared_ptr<AdapterNetwork> CAdminClientBase::GetLoginAdapterNetwork(CAdminConnection* connection)
{
    // The adapters are re-read on every call, so an adapter added since the last read can still
    // match the link's local address.
    RefreshAdapters();
    if (connection)
    {
        boost::asio::ip::tcp::endpoint local = GetSocketEndpoint(connection->socket(), true);
        // Only an IPv4 local address is looked up. An IPv6 one becomes the empty string, so the
        // search misses and the first adapter is returned.
        std::string address = local.address().is_v4() ? ip2string(local.address().to_v4()) : std::string();
        int index = m_AdapterInfo.FindByIP(address, false);
        if (index >= 0)
            return m_AdapterInfo.GetAdapter(index);
    }
    return m_AdapterInfo.GetAdapter(0);
}
