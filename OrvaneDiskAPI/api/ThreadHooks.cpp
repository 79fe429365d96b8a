/*
 * Both per-thread hooks install nothing and only report success with 1.
 */
#include "OrvaneDiskAPI/api/ThreadHooks.h"

int ORVANEDISK_InstallThreadExcept()
{
    return 1;
}

int ORVANEDISK_UninstallThreadExcept()
{
    return 1;
}
