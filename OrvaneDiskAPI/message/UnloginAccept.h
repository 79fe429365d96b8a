// CUnloginAccept<C>: a listener of the server whose connections are made on
// the server core (which picks their I/O services) and go, once accepted,
// to the registry's pool of connections of kind C not logged in yet.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDiskAPI/message/UnloginConnects.h"
#include "OrvaneDll/message/TcpAccept.h"

class CiSCSIServer;

template <class C>
class CUnloginAccept : public CTcpAccept<C>
{
public:
    // The registry passes the pool it owns; both outlive the listener's accepts.
    CUnloginAccept(CiSCSIServer& server, boost::asio::io_context& ioContext, CUnloginConnects<C>& unlogin)
        : CTcpAccept<C>(ioContext), m_server(server), m_Unlogin(unlogin)
    {
    }

    std::shared_ptr<C> MakeNewConnect() override { return this->m_pPool->MakeNewObject(m_server); }
    // The pool's start: false when it refused the connection or could not start it.
    bool OnAccept(std::shared_ptr<C> conn) override { return m_Unlogin.start(conn, this->m_nAcceptArrival); }

    CiSCSIServer& m_server;

private:
    CUnloginConnects<C>& m_Unlogin;
};
