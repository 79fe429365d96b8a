// The web administration's listeners on the accept layer: CWebAccept for
// HTTP (9000) and HTTPS (9443), CVNCAccept for VNC servers that connect back.
#pragma once

#include <memory>
#include <string>

#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDll/message/AsioTcpSocket.h"
#include "OrvaneDll/message/TcpAccept.h"

class CWebServer;
class CWebSocketServer;

// Creates pooled web connections bound to the server, the document root and the TLS flag, then
// passes each accepted one to the layer's start.
class CWebAccept final : public CTcpAccept<CWebConnect>
{
public:
    CWebAccept(CWebServer& server, boost::asio::io_context& ioContext, bool ssl, const std::string& docRoot)
        : CTcpAccept<CWebConnect>(ioContext), m_Server(server), m_bSSL(ssl), m_docRoot(docRoot)
    {
    }
    ConnPtr MakeNewConnect() override { return m_pPool->MakeNewObject(m_Server, m_docRoot, m_bSSL); }
    bool OnAccept(ConnPtr conn) override;

private:
    CWebServer& m_Server;
    const bool m_bSSL;
    // This is a reference, so the string given to the constructor must outlive the listener.
    const std::string& m_docRoot;
};

class CVNCAccept final : public CTcpAccept<AsioTcpSocket>
{
public:
    CVNCAccept(CWebServer& server, boost::asio::io_context& ioContext)
        : CTcpAccept<AsioTcpSocket>(ioContext), m_Server(server)
    {
    }
    // VNC sockets come from the pool on the listener's own io_context and carry no server or root.
    ConnPtr MakeNewConnect() override { return m_pPool->MakeNewObject(m_ioContext); }
    bool OnAccept(ConnPtr conn) override;

private:
    CWebServer& m_Server;
};
