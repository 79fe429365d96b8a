// The management API's disk handles: a console opens a disk of the disk
// manager, a computer's personal disk or a personal user's personal disk
// and moves the bytes of its image file. A handle holds one reference to
// the disk, so the disk outlives its manager's drop of it; a personal
// disk's handle counts as a holder and the disk closes with the last one
// unless its owner uses it. Failures are a null handle or a 0 result.
#pragma once

#include <cstdint>

struct ORVANEDISK_VirDiskHandle;

// kind 1: the computer's personal disk, 2: the personal user's, any other:
// the disk manager's disk of that ID. Null without a core or such a disk.
ORVANEDISK_VirDiskHandle* ORVANEDISK_VirDisk_Open(uint32_t id, uint32_t kind);
// 1; 0 for null. The holder count is lowered only on the core the handle
// came from, while that core still runs.
int ORVANEDISK_VirDisk_Close(ORVANEDISK_VirDiskHandle* handle);
// The disk's (or its owner's) ID and the kind it opens as; either may be null.
int ORVANEDISK_VirDisk_ID(ORVANEDISK_VirDiskHandle* handle, uint32_t* id, uint32_t* kind);
// The image file's size; 0 for a disk without an open image file.
int ORVANEDISK_VirDisk_GetImageSize(ORVANEDISK_VirDiskHandle* handle, uint64_t* size);
// Cuts or extends the image file to size and stamps lastWriteTime (when at
// least 1), also as the disk's recorded last write. 0 when both are 0.
int ORVANEDISK_VirDisk_SetImageSize(ORVANEDISK_VirDiskHandle* handle, uint64_t size, int64_t lastWriteTime);
// Bytes of the image file, only when offset + length lies within it.
int ORVANEDISK_VirDisk_ReadImage(ORVANEDISK_VirDiskHandle* handle, uint64_t offset, uint8_t* buffer,
                                 uint32_t length, uint32_t* done);
int ORVANEDISK_VirDisk_WriteImage(ORVANEDISK_VirDiskHandle* handle, uint64_t offset, const uint8_t* buffer,
                                  uint32_t length, uint32_t* done);
