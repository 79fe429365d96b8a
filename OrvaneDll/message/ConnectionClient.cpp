/*
 * Ties a console connection to its manager: messages go to the manager's handler, and closing
 * unlists the connection before its socket closes.
 */
#include "OrvaneDll/message/ConnectionClient.h"

#include "OrvaneDll/message/ConnectionManager.h"

CConnectionClient::CConnectionClient(boost::asio::io_context& ioContext, CConnectionManager& manager)
    : CConnection(ioContext), m_manager(manager)
{
}

CConnectionClient::~CConnectionClient() = default;

void CConnectionClient::Close()
{
    // The manager's lock is taken before the connection's, the order the manager keeps; a socket
    // already closed skips the erase.
    if (IsOpen())
    {
        // Not owned any more (only while being destroyed): no list holds it.
        if (auto self = std::static_pointer_cast<CConnectionClient>(weak_from_this().lock()))
            m_manager.erase(self);
    }
    CConnection::Close();
}

bool CConnectionClient::handle_message(CMessage& msg)
{
    return m_manager.handle_message(this, msg);
}

void CConnectionClient::Start()
{
    StartReadHead();
}

std::shared_ptr<CConnectionClient> CConnectionClient::get_shared_from_this()
{
    return std::static_pointer_cast<CConnectionClient>(shared_from_this());
}
