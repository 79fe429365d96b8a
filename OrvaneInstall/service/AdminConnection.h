// CAdminConnection: a message connection of the client service with the
// role it plays and the owner it asks. The owner hands each message to the
// handler of the connection's role.
#pragma once

#include <memory>

#include "OrvaneDll/message/AdminConnect.h"

class CAdminClientBase;

enum ADMIN_CONNECT_ROLE : int
{
    connect_server = 1,  // this machine's link to the server
    local_client = 2,    // the desktop program, from 127.0.0.1
    remote_client = 3,   // a peer downloading from this machine
    connect_client = 4,  // this machine's link to a peer
};

class CAdminConnection : public CAdminConnect
{
public:
    CAdminConnection(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                     CAdminClientBase& owner, int role)
        : CAdminConnect(ioContext, std::move(pool)), m_Owner(owner), m_nRole(role)
    {
    }

    // Begins reading; the owner's StartAdminConnect calls it.
    virtual bool Start() { return StartRead(); }
    // Closes the socket.
    virtual bool Stop() { return Close(); }
    int Role() const { return m_nRole; }
    // Drops the queued messages and those awaiting a reply.
    void ClearMessages()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_listSend.clear();
        m_listSended.clear();
    }

protected:
    CAdminClientBase& m_Owner;
    int m_nRole;
};
