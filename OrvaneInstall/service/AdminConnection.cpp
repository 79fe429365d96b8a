// Message hand-over and close report of the client service's connections.
#include "OrvaneInstall/service/AdminConnection.h"

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneInstall/service/AdminClientBase.h"

bool CAdminConnection::handle_message(const MsgPtr& msg)
{
    // A zero from the owner's handler becomes false here. The owner is given this raw pointer, not
    // an owning one.
    return m_Owner.handle_message(msg, this) != 0;
}

void CAdminConnection::OnClose()
{
    // The owner is handed an owning pointer to this connection, which keeps it alive through the
    // close handling.
    m_Owner.CloseAdminConnect(std::static_pointer_cast<CAdminConnection>(shared_from_this()));
}

bool CAdminConnection::RefreshAllDiskCommand(bool send, bool* sent)
{
    // With send false nothing is queued, the result is false and *sent is left untouched.
    if (!send)
        return false;
    const bool result = SendCommand_(kRefreshAllDisk, 1, 0, 0, 0, nullptr, 0, false);
    ORVANE_LOG(L"start Refresh All Disk !");
    if (sent)
        *sent = result;
    return result;
}

std::string CAdminConnection::GetRemoteIP()
{
    boost::asio::ip::tcp::endpoint remote = GetSocketEndpoint(m_socket, false);
    // to_v4 raises bad_address_cast for anything else.
    return ip2string(remote.address().to_v4());
}

bool CAdminConnection::SendIfLoggedIn(bool locked, uint16_t command, uint64_t p1, uint64_t p2)
{
    // Here the caller already holds the connection lock. A connection that is not logged in sends
    // nothing and returns false.
    if (!locked)
        return m_nLogin != 0 && SendCommand_(command, p1, p2, 0, 0, nullptr, 0, true);
    boost::mutex::scoped_lock lock(m_mutex);
    return m_nLogin != 0 && SendCommand_(command, p1, p2, 0, 0, nullptr, 0, true);
}
