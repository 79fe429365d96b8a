// The management API's class family: classes of disks (kind 3), computers
// (4) and personal users (5), and the class listeners. The operations
// answer the core's class results (0 while the core is stopped), 0
// without a core.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/api/ApiConventions.h"

int ORVANEDISK_UserClass_Add(_userclasinfo* info, int kind);
int ORVANEDISK_UserClass_Edit(_userclasinfo* info, int kind);
int ORVANEDISK_UserClass_Delete(uint32_t id, int kind);

// Each setter stores the listener once in each of the three class lists,
// bound to that list's kind; 1 stored, 0 without a core.
int ORVANEDISK_UserClass_OnAdd(ORVANEDISK_ClassFn listener, void* context);
int ORVANEDISK_UserClass_OnEdit(ORVANEDISK_ClassFn listener, void* context);
int ORVANEDISK_UserClass_OnDelete(ORVANEDISK_DeleteFn listener, void* context);
