/*
 * Each call takes a shared reference to the current core, which keeps the core alive for the call.
 * The core's own result is passed straight back. There is no started check, and no core gives 0.
 */
#include "OrvaneDiskAPI/api/MulticastApi.h"

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"

int ORVANEDISK_Multicast_Start(uint32_t diskId, uint32_t value)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->StartMulticast(diskId, value) : 0;
}

int ORVANEDISK_Multicast_Query(_multicaststatus* status)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->QueryMulticast(status) : 0;
}

int ORVANEDISK_Multicast_Stop()
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->StopMulticast() : 0;
}
