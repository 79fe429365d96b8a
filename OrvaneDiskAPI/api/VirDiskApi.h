// The management API's disk family: disks and restore points through the
// disk manager, the core's disk jobs, and the disk listeners the console
// mirrors. The add, edit and delete functions answer 1 without a started
// core; the others 0 without a core (the jobs forward whatever the started
// flag). Manager status codes pass through unchanged.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/api/ApiConventions.h"

struct write_back_para;

int ORVANEDISK_VirDisk_Add(_virdiskinfo* info);
int ORVANEDISK_VirDisk_Edit(_virdiskinfo* info);
int ORVANEDISK_VirDisk_AddRestore(_virdiskinfo* info);
int ORVANEDISK_VirDisk_EditRestore(_virdiskinfo* info);
// The disk and those below it; their files too when deleteFile is nonzero.
int ORVANEDISK_VirDisk_Delete(uint32_t id, int deleteFile);
// 1 when that disk (all: every opened disk) was stopped and started again.
int ORVANEDISK_VirDisk_Restart(uint32_t id, int all);
// Opens or closes the disk and its children; 1 done.
int ORVANEDISK_VirDisk_Start(uint32_t id);
int ORVANEDISK_VirDisk_Stop(uint32_t id);
// One status record per disk of the tree; 1.
int ORVANEDISK_VirDisk_StatusGetAll(ORVANEDISK_VirDiskStatusFn callback, void* context);
// ip: first octet most significant.
int ORVANEDISK_VirDisk_Mount(uint32_t id, uint32_t ip);
int ORVANEDISK_VirDisk_Unmount(uint32_t flag, uint32_t ip, int mode);
int ORVANEDISK_VirDisk_SaveWriteBack(write_back_para* request);
// Sets the cancel flag of the queued or running job; 1 found.
int ORVANEDISK_VirDisk_CancelSaveWriteBack(uint32_t disk, uint32_t computer);
int ORVANEDISK_VirDisk_Compress(write_back_para* request);
int ORVANEDISK_VirDisk_CancelCompress(uint32_t disk);
int ORVANEDISK_VirDisk_FixWin7Pro(uint32_t id);
int ORVANEDISK_VirDisk_Multicast(uint32_t disk, uint32_t rate, uint32_t param, uint32_t payload, const char* text);
int ORVANEDISK_VirDisk_CancelMulticast(uint32_t disk);

// Listener setters: 1 stored (replacing the one before), 0 without a core.
// The disk manager calls them with its lock held: they must not call back
// into the management API.
int ORVANEDISK_VirDisk_OnAdd(ORVANEDISK_VirDiskFn listener, void* context);
int ORVANEDISK_VirDisk_OnEdit(ORVANEDISK_VirDiskFn listener, void* context);
// Called with the disk ID and kind 0.
int ORVANEDISK_VirDisk_OnDelete(ORVANEDISK_DeleteFn listener, void* context);
