#include "OrvaneDiskAPI/netboot/BootUpload.h"

#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "OrvaneDiskAPI/netboot/BootInfoDisk.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace fs = boost::filesystem;

bool IsUploadName(const std::string& name, int* code)
{
    int found = 0;
    if (!Get_DiskFile_Type(fs::path(name), &found))
        return false;
    switch (found)
    {
    case DISK_FORMAT_VHD:
    case DISK_FORMAT_VMDK:
    case DISK_FORMAT_ISO:
    case DISK_FORMAT_IMG:
    case DISK_FORMAT_VDI:
    case DISK_FORMAT_VHDX:
        if (code)
            *code = found;
        return true;
    default:
        return false;
    }
}

fs::path ChooseUploadPath(const std::string& lookupName, const fs::path& folder)
{
    // The lookup name holds no "/": its file-name part is all of it, and no
    // candidate made from it can leave the folder.
    const fs::path name = fs::path(lookupName).filename();
    const std::string stem = name.stem().string();
    const std::string extension = name.extension().string();
    fs::path candidate = folder / name;
    for (uint64_t n = 1; IsFile(candidate); ++n)
        candidate = folder / (stem + "(" + std::to_string(n) + ")" + extension);
    return candidate;
}

std::shared_ptr<boot_info> MakeUploadImage(const std::string& lookupName, const fs::path& folder, int64_t size,
                                           CiSCSIServer& core)
{
    int code = 0;
    if (folder.empty() || lookupName.empty() || size < 0 || !IsUploadName(lookupName, &code))
        return nullptr;
    const fs::path path = ChooseUploadPath(lookupName, folder);
    const std::wstring name = utf82ws(path.filename().string());
    const std::wstring full = utf82ws(path.string());
    std::shared_ptr<boot_info> image;
    switch (code)
    {
    case DISK_FORMAT_IMG:
    case DISK_FORMAT_ISO:  // an ISO arrives as its raw bytes
        image = std::make_shared<boot_info_disk<CIMGFile>>(name, full, size, true, core);
        break;
    case DISK_FORMAT_VDI:
        image = std::make_shared<boot_info_disk<CVDIFile>>(name, full, size, true, core);
        break;
    case DISK_FORMAT_VHD:
        image = std::make_shared<boot_info_disk<CVHDFile>>(name, full, size, true, core);
        break;
    case DISK_FORMAT_VMDK:
        image = std::make_shared<boot_info_disk<CVMDKFile>>(name, full, size, true, core);
        break;
    case DISK_FORMAT_VHDX:
        image = std::make_shared<boot_info_disk<CVHDXFile>>(name, full, size, true, core);
        break;
    default:
        return nullptr;
    }
    if (!image->IsOpen())
    {
        // A half-made image (file created, header failed) goes too; a regular
        // file there can only be ours, since taken names are skipped.
        if (IsFile(path))
            RemoveFile(path);
        return nullptr;
    }
    return image;
}
