/*
 * Re-reads the profile list into the core's settings and stamps their LastModify with the current
 * time under the settings mutex. The change is then announced outside the lock with restart value
 * 0.
 */
#include "OrvaneDiskAPI/api/OptionUpdateApi.h"

#include <ctime>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/OptionMain.h"

int ORVANEDISK_UpdateOption()
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    {
        boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
        core->m_Option.UpdateProfiles_();
        core->m_Option.m_pOption->SetItemDataVal(OPT_LastModify, static_cast<int64_t>(std::time(nullptr)));
    }
    core->OnOptionChanged(nullptr, 0);
    return 1;
}
