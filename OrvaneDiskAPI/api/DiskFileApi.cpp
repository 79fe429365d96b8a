// Readers and writers are the image classes themselves; this file only
// picks the class, opens or creates, and closes again.
#include "OrvaneDiskAPI/api/DiskFileApi.h"

#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/DiskVolume.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDiskAPI/diskimage/IsoFile.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
namespace fs = boost::filesystem;

// Rejects a null or empty path, then builds a UTF-8 boost path for the file-system checks; callers
// still hand the original wide string to the image classes.
bool ToPath(const wchar_t* path, fs::path& out)
{
    if (path == nullptr || *path == 0)
        return false;
    out = fs::path(ws2utf8(path));
    return true;
}

// The error-code overload turns a missing path or an access error into false instead of an
// exception.
bool IsRegularFile(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::is_regular_file(path, ec) && !ec;
}

// Opens an existing regular file with reader T only to read its capacity, then closes it without
// writing; *capacity is set only on success, and any exception from the reader becomes 0.
template <class T>
int Capacity(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    fs::path file;
    if (!ToPath(path, file) || !IsRegularFile(file))
        return 0;
    try
    {
        auto reader = std::make_shared<T>(core);
        if (!reader->Open(std::wstring(path)))
            return 0;
        if (capacity)
            *capacity = reader->GetCapacity();
        reader->Close(false, false, nullptr);
        return 1;
    }
    catch (...)
    {
        return 0;
    }
}

// The steps run in this order: missing parent folders, then the optional index, then the image
// with the given capacity and extra value, then the close. A bare file name has an empty parent
// and skips the folder step.
template <class T>
int DiskFile_Create(CiSCSIServer& core, const wchar_t* path, uint64_t capacity, uint64_t extra, int withIndex)
{
    fs::path file;
    if (!ToPath(path, file))
        return 0;
    try
    {
        boost::system::error_code ec;
        const fs::path folder = file.parent_path();
        if (!folder.empty() && !fs::is_directory(folder, ec))
        {
            fs::create_directories(folder, ec);
            // An error, or a name that still is not a folder (such as an existing file), gives 0
            // before any image object is made.
            if (ec || !fs::is_directory(folder, ec))
                return 0;
        }
        auto image = std::make_shared<T>(core);
        std::unique_ptr<CFileIndex> index;
        if (withIndex)
        {
            // The index is made before the image so that its pointer can go to both the image's
            // Create and its Close.
            index = std::make_unique<CFileIndex>();
            // An image without its index is still an image; go on without.
            if (!index->Create(CFileIndex::GenIndexFilePath(file), true))
                index.reset();
        }
        if (!image->Create(std::wstring(path), capacity, extra, index.get()))
            return 0;
        // The close writes the end structures and closes the index too.
        image->Close(false, false, index.get());
        return 1;
    }
    catch (...)
    {
        return 0;
    }
}
}  // namespace

// Only null and empty paths are refused here; the format decision and the write to code belong to
// Get_DiskFile_Type.
int ORVANEDISK_DiskFile_Type(const wchar_t* path, int* code)
{
    fs::path file;
    if (!ToPath(path, file))
        return 0;
    return Get_DiskFile_Type(file, code) ? 1 : 0;
}

int ORVANEDISK_Capacity_VHD(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CVHDFile>(core, path, capacity);
}
int ORVANEDISK_Capacity_VHDX(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CVHDXFile>(core, path, capacity);
}
int ORVANEDISK_Capacity_VMDK(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CVMDKFile>(core, path, capacity);
}
int ORVANEDISK_Capacity_ISO(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CIsoFile>(core, path, capacity);
}
int ORVANEDISK_Capacity_IMG(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CIMGFile>(core, path, capacity);
}
int ORVANEDISK_Capacity_VDI(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity)
{
    return Capacity<CVDIFile>(core, path, capacity);
}

// Needs no core and skips the regular-file test: the path goes to CDiskVolume as given, and
// GetSize supplies the byte count.
int ORVANEDISK_Capacity_Volume(const wchar_t* path, uint64_t* capacity)
{
    if (path == nullptr || *path == 0)
        return 0;
    CDiskVolume volume;
    if (!volume.Open(std::wstring(path)))
        return 0;
    if (capacity)
        *capacity = volume.GetSize();
    volume.Close();
    return 1;
}

int ORVANEDISK_Capacity_DiskFile(CiSCSIServer& core, const wchar_t* path, uint64_t* capacity, int* code)
{
    fs::path file;
    if (!ToPath(path, file) || !IsRegularFile(file))
        return 0;
    int format = 0;
    if (!ORVANEDISK_DiskFile_Type(path, &format))
        return 0;
    int result = 0;
    // Each code has its own reader; any other code returns 0 with *code untouched. Example: a VHDX
    // file gives DISK_FORMAT_VHDX, the VHDX reader opens it, and only then is *code set.
    switch (format)
    {
    case DISK_FORMAT_VHD: result = ORVANEDISK_Capacity_VHD(core, path, capacity); break;
    case DISK_FORMAT_VMDK: result = ORVANEDISK_Capacity_VMDK(core, path, capacity); break;
    case DISK_FORMAT_ISO: result = ORVANEDISK_Capacity_ISO(core, path, capacity); break;
    case DISK_FORMAT_IMG: result = ORVANEDISK_Capacity_IMG(core, path, capacity); break;
    case DISK_FORMAT_VDI: result = ORVANEDISK_Capacity_VDI(core, path, capacity); break;
    case DISK_FORMAT_VHDX: result = ORVANEDISK_Capacity_VHDX(core, path, capacity); break;
    default: return 0;
    }
    if (result && code)
        *code = format;
    return result;
}

// VHD and VHDX get a block index beside the image; VMDK, IMG and VDI do not, and the extra value
// is always 0.
int ORVANEDISK_Create_VHD(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    return DiskFile_Create<CVHDFile>(core, path, capacity, 0, 1);
}
int ORVANEDISK_Create_VHDX(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    return DiskFile_Create<CVHDXFile>(core, path, capacity, 0, 1);
}
int ORVANEDISK_Create_VMDK(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    return DiskFile_Create<CVMDKFile>(core, path, capacity, 0, 0);
}
int ORVANEDISK_Create_IMG(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    // The raw file itself is whole sectors long.
    const uint64_t rounded = (capacity + 511) & ~uint64_t(511);
    // Example: 1000 becomes (1000 + 511) & ~511 = 1024, and 1024 stays 1024; a capacity within 511
    // of the 64-bit limit wraps to a smaller value, which this test refuses.
    if (rounded < capacity)
        return 0;
    return DiskFile_Create<CIMGFile>(core, path, rounded, 0, 0);
}
int ORVANEDISK_Create_VDI(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    return DiskFile_Create<CVDIFile>(core, path, capacity, 0, 0);
}

// ISO has no writer here, so its code falls to the default along with every unknown code.
int ORVANEDISK_DiskFile_Create_Type(CiSCSIServer& core, const wchar_t* path, uint64_t capacity, int code)
{
    switch (code)
    {
    case DISK_FORMAT_VHD: return ORVANEDISK_Create_VHD(core, path, capacity);
    case DISK_FORMAT_VMDK: return ORVANEDISK_Create_VMDK(core, path, capacity);
    case DISK_FORMAT_IMG: return ORVANEDISK_Create_IMG(core, path, capacity);
    case DISK_FORMAT_VDI: return ORVANEDISK_Create_VDI(core, path, capacity);
    case DISK_FORMAT_VHDX: return ORVANEDISK_Create_VHDX(core, path, capacity);
    default: return 0;
    }
}

int ORVANEDISK_DiskFile_Create(CiSCSIServer& core, const wchar_t* path, uint64_t capacity)
{
    int code = 0;
    if (!ORVANEDISK_DiskFile_Type(path, &code))
        return 0;
    return ORVANEDISK_DiskFile_Create_Type(core, path, capacity, code);
}

// The lambda holds core by reference, so the core must outlive every copy of the probe; capacity
// is written only when the probe returns 1, and code may be null.
DiskCapacityProbe MakeDiskCapacityProbe(CiSCSIServer& core)
{
    return [&core](const std::wstring& path, unsigned long long& capacity, int* code)
    {
        uint64_t bytes = 0;
        if (!ORVANEDISK_Capacity_DiskFile(core, path.c_str(), &bytes, code))
            return 0;
        capacity = bytes;
        return 1;
    };
}
