// The management API's computer family: the registry's add, edit and
// delete of computer images, its bulk edits and status list, and the
// computer listeners the console mirrors. The add, edit and delete
// functions (bulk ones included) answer 1 without a started core, the
// others 0. A computer image is the variable-length _userinfo byte image;
// its first u32 is its length.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/api/ApiConventions.h"

// An add writes the new ID back into the image.
int ORVANEDISK_User_Add(_userinfo* image);
int ORVANEDISK_User_Edit(_userinfo* image);
int ORVANEDISK_User_Delete(uint32_t id);
// One attribute on every computer of the class (0: all computers); 0.
int ORVANEDISK_AllUser_Edit(uint32_t attribute, uint64_t value, uint32_t classId);
// Posts the bulk edit (one computer record in XML whose ID column lists the
// computers) to the job pool and answers 0 at once; its outcome reaches
// the console only through the edit listener.
int ORVANEDISK_User_Edit_IDs(const wchar_t* xml);
int ORVANEDISK_User_EnableUpload(uint32_t id, int enable);
int ORVANEDISK_User_Reset(uint32_t id);
int ORVANEDISK_User_RebootSave(uint32_t id);
// filter -1 all, 1 only online, 0 only offline; 1.
int ORVANEDISK_User_StatusGetAll(ORVANEDISK_UserStatusFn callback, void* context, int filter);

// Listener setters: 1 stored, 0 without a core.
int ORVANEDISK_User_OnAdd(ORVANEDISK_UserFn listener, void* context);
int ORVANEDISK_User_OnEdit(ORVANEDISK_UserFn listener, void* context);
// Called with the computer ID and kind 1.
int ORVANEDISK_User_OnDelete(ORVANEDISK_DeleteFn listener, void* context);
int ORVANEDISK_User_Online(ORVANEDISK_UserStatusFn listener, void* context);
