/*
 * Every disk-cache entry point ignores its arguments and answers 0. For Refresh, Edit, Start, Stop
 * and the driver calls this reads as failure. For the four setters it reads as "no core", and the
 * listener is not kept.
 */
#include "OrvaneDiskAPI/api/DiskCacheApi.h"

int ORVANEDISK_DiskCache_Refresh()
{
    return 0;
}

int ORVANEDISK_DiskCache_Edit(_DRAVCEL_DISK_INFOSTATUS*)
{
    return 0;
}

int ORVANEDISK_DiskCache_Start(uint32_t)
{
    return 0;
}

int ORVANEDISK_DiskCache_Stop(uint32_t)
{
    return 0;
}

int ORVANEDISK_DiskCache_DriverInstall()
{
    return 0;
}

int ORVANEDISK_DiskCache_DriverUninstall()
{
    return 0;
}

int ORVANEDISK_DiskCache_OnAdd(ORVANEDISK_DiskCacheFn, void*)
{
    return 0;
}

int ORVANEDISK_DiskCache_OnEdit(ORVANEDISK_DiskCacheFn, void*)
{
    return 0;
}

int ORVANEDISK_DiskCache_OnUpdate(ORVANEDISK_DiskCacheFn, void*)
{
    return 0;
}

int ORVANEDISK_DiskCache_OnDelete(ORVANEDISK_DeleteFn, void*)
{
    return 0;
}
