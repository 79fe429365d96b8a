// CiSCSIAcceptor: the listener of the iSCSI port. Its connections are made
// on the server core and go, once accepted, to the registry's pool of
// connections that have not logged in yet.
#pragma once

#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/message/UnloginAccept.h"

class CiSCSIAcceptor : public CUnloginAccept<CiSCSIConnect>
{
public:
    using CUnloginAccept<CiSCSIConnect>::CUnloginAccept;
};
