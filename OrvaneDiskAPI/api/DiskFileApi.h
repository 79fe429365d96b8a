// The image-file functions of the management API: the format of a path by
// its extension, the capacity of an existing image through its format's
// reader, and new empty images through the format's writer (VHD and VHDX
// with a SHA-1 block index beside them). Every failure is a 0 result;
// nothing throws and nothing logs here (the image classes log their own).
//
// The image objects are bound to the core, so the core is passed in; none
// of these needs the core to be started.
#pragma once

#include <cstdint>

#include "OrvaneDiskAPI/records/DiskCapacityProbe.h"

class CiSCSIServer;

// 1 and *code for a known format (code may be null), else 0.
int ORVANEDISK_DiskFile_Type(const wchar_t* path, int* code);

// 1 when the path is an existing regular file of format 3, 4, 6, 7, 8 or 9
// that opens; capacity (may be null) and code (may be null) are written only
// then.
int ORVANEDISK_Capacity_DiskFile(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity, int* code);
int ORVANEDISK_Capacity_VHD(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
int ORVANEDISK_Capacity_VHDX(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
int ORVANEDISK_Capacity_VMDK(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
int ORVANEDISK_Capacity_ISO(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
int ORVANEDISK_Capacity_IMG(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
int ORVANEDISK_Capacity_VDI(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity);
// 1 and the size in bytes when the volume opens.
int ORVANEDISK_Capacity_Volume(const wchar_t* path, uint64_t* capacity);

// 1 when a new image of that format and size was made (and closed again).
// An existing file at the path is replaced by the writer.
int ORVANEDISK_Create_VHD(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);
int ORVANEDISK_Create_VHDX(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);
int ORVANEDISK_Create_VMDK(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);
int ORVANEDISK_Create_IMG(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);
int ORVANEDISK_Create_VDI(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);
// Codes 3, 4, 7, 8, 9; 0 for every other code.
int ORVANEDISK_DiskFile_Create_Type(CiSCSIServer& core, const wchar_t* path, uint64_t capacity, int code);
// The code by extension, then ORVANEDISK_DiskFile_Create_Type.
int ORVANEDISK_DiskFile_Create(CiSCSIServer& core, const wchar_t* path, uint64_t capacity);

// The settings store's capacity probe over ORVANEDISK_Capacity_DiskFile.
DiskCapacityProbe MakeDiskCapacityProbe(CiSCSIServer& core);
