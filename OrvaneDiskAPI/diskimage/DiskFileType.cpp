// Format code of an image path by its extension.
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
struct ExtensionCode_
{
    const char* szExtension;
    int nCode;
};

// Checked in this order; the first equal extension decides.
constexpr ExtensionCode_ kExtensions[] = {
    {".vhd", DISK_FORMAT_VHD}, {".vmdk", DISK_FORMAT_VMDK}, {".iso", DISK_FORMAT_ISO},
    {".img", DISK_FORMAT_IMG}, {".vdi", DISK_FORMAT_VDI},   {".vhdx", DISK_FORMAT_VHDX},
};
}  // namespace

int Get_DiskFile_Type(const boost::filesystem::path& imagePath, int* code)
{
    // The native (narrow) form: converting to wide through the path's locale
    // facet could throw on names that are not valid in the process locale.
    const std::string extension = imagePath.extension().string();
    int found = 0;
    for (const auto& entry : kExtensions)
    {
        if (stringicmp(extension, entry.szExtension) == 0)
        {
            found = entry.nCode;
            break;
        }
    }
    if (found == 0)
    {
        if (!imagePath.has_root_directory())
            return 0;
        if (!IsPartitionDevicePath(s2ws(imagePath.string())))
            return 0;
        found = DISK_FORMAT_DEVICE;
    }
    if (code != nullptr)
        *code = found;
    return 1;
}
