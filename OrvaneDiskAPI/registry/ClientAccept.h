// CClientAccept: the listener of the client-program port. Its connections
// are made on the server core and go, once accepted, to the registry's pool
// of not-logged-in client connections.
#pragma once

#include "OrvaneDiskAPI/message/UnloginAccept.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"

class CClientAccept : public CUnloginAccept<CClientConnect>
{
public:
    using CUnloginAccept<CClientConnect>::CUnloginAccept;
};
