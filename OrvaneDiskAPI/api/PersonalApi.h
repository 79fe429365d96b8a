// The management API's personal-user family: the personal-user manager's
// add, edit and delete (1 without a started core), its status list (0
// without one) and the personal-user listeners.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/api/ApiConventions.h"

int ORVANEDISK_Personal_Add(_personalinfo* info);
int ORVANEDISK_Personal_Edit(_personalinfo* info);
int ORVANEDISK_Personal_Delete(uint32_t id);
// filter -1 all, else only users whose online value equals it; 1.
int ORVANEDISK_Personal_StatusGetAll(ORVANEDISK_UserStatusFn callback, void* context, int filter);

// Listener setters: 1 stored, 0 without a core.
int ORVANEDISK_Personal_OnAdd(ORVANEDISK_PersonalFn listener, void* context);
int ORVANEDISK_Personal_OnEdit(ORVANEDISK_PersonalFn listener, void* context);
// Called with the user ID and kind 2.
int ORVANEDISK_Personal_OnDelete(ORVANEDISK_DeleteFn listener, void* context);
int ORVANEDISK_Personal_Online(ORVANEDISK_UserStatusFn listener, void* context);
