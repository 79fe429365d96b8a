// The management API's disk-cache family. The server has no disk-cache
// driver: every function takes its arguments, does nothing and answers 0,
// and no listener set here is ever called.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/api/ApiConventions.h"

int ORVANEDISK_DiskCache_Refresh();
int ORVANEDISK_DiskCache_Edit(_DRAVCEL_DISK_INFOSTATUS* info);
int ORVANEDISK_DiskCache_Start(uint32_t id);
int ORVANEDISK_DiskCache_Stop(uint32_t id);
int ORVANEDISK_DiskCache_DriverInstall();
int ORVANEDISK_DiskCache_DriverUninstall();
int ORVANEDISK_DiskCache_OnAdd(ORVANEDISK_DiskCacheFn listener, void* context);
int ORVANEDISK_DiskCache_OnEdit(ORVANEDISK_DiskCacheFn listener, void* context);
int ORVANEDISK_DiskCache_OnUpdate(ORVANEDISK_DiskCacheFn listener, void* context);
int ORVANEDISK_DiskCache_OnDelete(ORVANEDISK_DeleteFn listener, void* context);
