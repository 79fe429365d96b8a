/*
 * Hands each accepted connection to the web server's layer: web connections go to its request
 * handling, and VNC sockets go to its VNC server side.
 */
#include "OrvaneDiskAPI/web/WebAccept.h"

#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

bool CWebAccept::OnAccept(ConnPtr conn)
{
    return m_Server.Layer()->start(conn);
}

bool CVNCAccept::OnAccept(ConnPtr conn)
{
    return m_Server.Layer()->startVncServer(conn);
}
