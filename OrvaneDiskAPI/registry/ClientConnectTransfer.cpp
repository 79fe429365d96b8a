// The image transfers with the client program and its peer-source list.
// Until they are built every such request fails: the connection closes and
// the client falls back to loading from the server.
#include "OrvaneDiskAPI/registry/ClientConnect.h"

bool CClientConnect::OnTransferMsg_(CAdminMsg&)
{
    return false;
}
