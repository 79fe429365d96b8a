#include "OrvaneDiskAPI/api/UserCommandApi.h"

#include <string>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringconvert.h"

int ORVANEDISK_User_ClientsCmd(const wchar_t* ids, int type, uint64_t value, const char* text)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    CiSCSIServer* const posted = core.get();
    // The job holds no reference: a queued handler owning the core would
    // keep it alive from inside its own pool. It takes one when it runs and
    // acts only while that core is still the process's core.
    core->PostJob([posted, ids = ws2utf8(ids ? ids : L""), type, value, text = std::string(text ? text : "")] {
        const std::shared_ptr<CiSCSIServer> current = AcquireIscsiServer();
        if (current.get() == posted)
            current->ClientCmdUsers(ids, type, value, text);
    });
    return 1;
}

int ORVANEDISK_User_ClientCmd(uint32_t id, int type, uint64_t value, const char* text)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    return core->ClientCmdUser_({id}, type, value, text ? text : "");
}
