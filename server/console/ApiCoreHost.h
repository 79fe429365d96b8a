// The web side's access to the server core, bound to the management API's
// service functions: the program's one core, counted while a web command
// uses it, started and stopped the same way a console starts and stops it.
#pragma once

#include "OrvaneDiskAPI/web/WebCoreHost.h"

class CApiCoreHost : public IWebCoreHost
{
public:
    std::shared_ptr<CiSCSIServer> CurrentCore() override;
    bool IsCoreStarted() override;
    int StartCore() override;
    int StopCore() override;
};
