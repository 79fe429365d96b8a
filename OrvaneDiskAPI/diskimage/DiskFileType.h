// The disk format code of an image path, decided by the path's extension
// alone (or, for an extensionless absolute path, by whether it names a
// mounted volume). Every image lookup that must not open the file uses it.
#pragma once

#include <boost/filesystem/path.hpp>

// Disk format codes as stored in the disk records of the settings.
enum DiskFileType : int
{
    DISK_FORMAT_DEVICE = 2,  // host drive, partition device or mounted volume
    DISK_FORMAT_VHD = 3,
    DISK_FORMAT_VMDK = 4,
    DISK_FORMAT_RAMDISK = 5,
    DISK_FORMAT_ISO = 6,
    DISK_FORMAT_IMG = 7,
    DISK_FORMAT_VDI = 8,
    DISK_FORMAT_VHDX = 9,
};

// 1 and the code in *code (when code is not null) for ".vhd", ".vmdk",
// ".iso", ".img", ".vdi" or ".vhdx" (letter case ignored), or code 2 for an
// absolute path that names a mounted volume; 0 otherwise, *code untouched.
int Get_DiskFile_Type(const boost::filesystem::path& imagePath, int* code);
