#include "server/console/ApiCoreHost.h"

#include "OrvaneDiskAPI/api/ServiceApi.h"

std::shared_ptr<CiSCSIServer> CApiCoreHost::CurrentCore()
{
    return AcquireIscsiServer();
}

bool CApiCoreHost::IsCoreStarted()
{
    return ORVANEDISK_iSCSI_IsStarted() != 0;
}

int CApiCoreHost::StartCore()
{
    if (ORVANEDISK_iSCSI_IsStarted())
        return 0;
    // Init makes a core only when none exists; Start makes one itself too.
    ORVANEDISK_iSCSI_Init();
    return ORVANEDISK_iSCSI_Start(0);
}

int CApiCoreHost::StopCore()
{
    // The web server keeps running: a browser stopped the core, not the program.
    return ORVANEDISK_iSCSI_Close(0);
}
