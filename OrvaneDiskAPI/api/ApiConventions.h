// What every function of the management API shares: the kind values of
// deletions and classes, and the listener signatures. Every listener gets
// back, as its last argument, the context given when it was set; the record
// it is handed lives only for the call. Results: a manager's status code
// passed through (0 success), a truth value (1 done), or for the listener
// setters 1 stored, 0 no core. With no core a function returns at once: 1
// for the add, edit and delete operations of disks, restore points,
// computers and personal users, 0 for all others.
#pragma once

#include "OrvaneDiskAPI/api/WebServerLink.h"

struct _virdiskinfo;
struct _userinfo;
struct _userclasinfo;
struct _personalinfo;
struct _userstatus;
struct _viddiskstatus;
struct _DRAVCEL_DISK_INFOSTATUS;

// Kind value of deletion and class listeners and of the class operations.
enum ObjectKind : int
{
    OBJECT_DISK = 0,
    OBJECT_COMPUTER = 1,
    OBJECT_PERSONAL = 2,
    OBJECT_DISK_CLASS = 3,
    OBJECT_COMPUTER_CLASS = 4,
    OBJECT_PERSONAL_CLASS = 5,
};

// The service status listener is ORVANEDISK_ServiceStatusFn (WebServerLink.h).
using ORVANEDISK_ErrorFn = void (*)(unsigned, unsigned, void* context);
using ORVANEDISK_OptionChangeFn = void (*)(const wchar_t* settingsXml, void* context);
using ORVANEDISK_VirDiskFn = void (*)(_virdiskinfo* disk, void* context);
// The record is the computer's byte image.
using ORVANEDISK_UserFn = void (*)(_userinfo* computer, void* context);
using ORVANEDISK_UserStatusFn = void (*)(_userstatus* status, void* context);
using ORVANEDISK_PersonalFn = void (*)(_personalinfo* user, void* context);
using ORVANEDISK_ClassFn = void (*)(_userclasinfo* userClass, int kind, void* context);
using ORVANEDISK_DeleteFn = void (*)(unsigned id, int kind, void* context);
using ORVANEDISK_VirDiskStatusFn = void (*)(_viddiskstatus* status, void* context);
using ORVANEDISK_DiskCacheFn = void (*)(_DRAVCEL_DISK_INFOSTATUS* info, void* context);
