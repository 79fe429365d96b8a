#include "OrvaneDiskAPI/netboot/BootUpload.h"

#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "OrvaneDiskAPI/netboot/BootInfoDisk.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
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

namespace
{
// Names tried for one upload: the name itself, then stem "(n)" extension.
constexpr int kUploadNames = 100000;
}  // namespace

fs::path ClaimUploadPath(const std::string& lookupName, const fs::path& folder)
{
    // The lookup name holds no "/": its file-name part is all of it, and no
    // candidate made from it can leave the folder.
    const fs::path name = fs::path(lookupName).filename();
    const std::wstring extension = utf82ws(name.extension().string());
    return fs::path(ws2utf8(DiskPathRules::ClaimNewPath(folder, utf82ws(name.stem().string()), extension.c_str(), kUploadNames)));
}

std::shared_ptr<boot_info> MakeUploadImage(const std::string& lookupName, const fs::path& folder, int64_t size,
                                           CiSCSIServer& core)
{
    int code = 0;
    if (folder.empty() || lookupName.empty() || size < 0 || !IsUploadName(lookupName, &code))
        return nullptr;
    // Refused before a name is claimed: the format cannot hold more.
    if (code == DISK_FORMAT_VHD && uint64_t(size) > CVHDFile::MaxDiskSize())
        return nullptr;
    if (!MakeDirectory(folder))
        return nullptr;
    const fs::path path = ClaimUploadPath(lookupName, folder);
    if (path.empty())
        return nullptr;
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
        RemoveFile(path);
        return nullptr;
    }
    if (!image->IsOpen())
    {
        // The name was claimed for this upload: whatever is left there is ours.
        RemoveFile(path);
        return nullptr;
    }
    return image;
}
