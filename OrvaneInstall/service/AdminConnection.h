// CAdminConnection: a message connection of the client service with the
// role it plays and the owner it asks. The owner hands each message to the
// handler of the connection's role and decides, by role, what a close means.
#pragma once

#include <memory>
#include <string>

#include "OrvaneInstall/transfer/UpdateConnect.h"

class CAdminClientBase;

enum ADMIN_CONNECT_ROLE : int
{
    connect_none = 0,    // accepted, not yet classified
    connect_server = 1,  // this machine's link to the server
    local_client = 2,    // the desktop program, from 127.0.0.1
    remote_client = 3,   // a peer downloading from this machine
    connect_client = 4,  // this machine's link to a peer
};

class CAdminConnection : public CUpdateConnect
{
public:
    // The disk-list request the server answers with 78.
    static constexpr uint16_t kRefreshAllDisk = 6;

    CAdminConnection(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                     CAdminClientBase& owner, int role = connect_none)
        : CUpdateConnect(ioContext, std::move(pool)), m_Owner(owner), m_nRole(role)
    {
    }

    // Begins reading; the owner's StartAdminConnect calls it.
    virtual bool Start() { return StartRead(); }
    // Closes the socket; such a close is not reported through OnClose.
    virtual bool Stop() { return Close(); }
    // The owner's answer; 0 closes the link.
    bool handle_message(const MsgPtr& msg) override;
    void OnClose() override;

    // Queues 6 (p1 = 1) when `send`; the caller holds the connection lock.
    bool RefreshAllDiskCommand(bool send, bool* sent);
    // Sends (p1, p2) compressed when logged in; `locked` takes the lock.
    bool SendIfLoggedIn(bool locked, uint16_t command, uint64_t p1, uint64_t p2);
    bool SendMsgIfLoggedIn(const MsgPtr& msg)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return m_nLogin != 0 && SendMsg_(msg);
    }
    // Dotted IPv4 text of the peer; throws when the peer is not IPv4.
    std::string GetRemoteIP();

    int Role() const { return m_nRole; }
    // Written once, under the client lock, before reading starts.
    void SetRole(int role) { m_nRole = role; }
    int LoginState() const { return m_nLogin; }
    void SetLoginState(int login) { m_nLogin = login; }
    boost::mutex& Mutex() { return m_mutex; }
    CAdminClientBase& Owner() { return m_Owner; }
    // Drops the queued messages and those awaiting a reply.
    void ClearMessages()
    {
        boost::mutex::scoped_lock lock(m_mutex);
        m_listSend.clear();
        m_listSended.clear();
    }
    // The same, for a caller holding the connection lock.
    void ClearSended_() { m_listSended.clear(); }

protected:
    CAdminClientBase& m_Owner;
    int m_nRole;
};
