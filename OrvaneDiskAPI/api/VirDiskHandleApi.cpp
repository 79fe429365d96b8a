/*
 * Gives API callers an opaque handle on one disk of the core, for size queries and raw image reads
 * and writes. Open asks the current core for the disk and allocates a holder that keeps the disk
 * object alive. Close deletes the holder and asks the core to close the disk only when that same
 * core is still current. Size and image I/O go straight to the held disk.
 */
#include "OrvaneDiskAPI/api/VirDiskHandleApi.h"

#include <memory>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

struct ORVANEDISK_VirDiskHandle
{
    // An owning reference: the disk object stays alive as long as the handle exists, even after
    // its core is closed.
    std::shared_ptr<CVirtualDisk> disk;
    // The core that counted this holder: a later core never lowers a count
    // it did not raise. Compared only, never followed.
    const CiSCSIServer* core = nullptr;
};

ORVANEDISK_VirDiskHandle* ORVANEDISK_VirDisk_Open(uint32_t id, uint32_t kind)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return nullptr;
    std::shared_ptr<CVirtualDisk> disk = core->GetDisk(id, kind);
    if (!disk)
        return nullptr;
    // The caller owns the handle and must pass it to ORVANEDISK_VirDisk_Close exactly once.
    return new ORVANEDISK_VirDiskHandle{std::move(disk), core.get()};
}

int ORVANEDISK_VirDisk_Close(ORVANEDISK_VirDiskHandle* handle)
{
    if (!handle)
        return 0;
    // Owned from here, so the holder is freed on every path, even without a core; any non-null
    // handle answers 1.
    const std::unique_ptr<ORVANEDISK_VirDiskHandle> owned(handle);
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (core && core.get() == owned->core)
        core->CloseDisk(owned->disk);
    return 1;
}

int ORVANEDISK_VirDisk_ID(ORVANEDISK_VirDiskHandle* handle, uint32_t* id, uint32_t* kind)
{
    if (!handle)
        return 0;
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->GetPersonalDiskID(handle->disk, id, kind);
    return 1;
}

int ORVANEDISK_VirDisk_GetImageSize(ORVANEDISK_VirDiskHandle* handle, uint64_t* size)
{
    if (!handle || !size)
        return 0;
    *size = handle->disk->GetImageSize();
    return 1;
}

int ORVANEDISK_VirDisk_SetImageSize(ORVANEDISK_VirDiskHandle* handle, uint64_t size, int64_t lastWriteTime)
{
    // A call with both the size and the time at zero is refused, as there is nothing to set.
    if (!handle || (size == 0 && lastWriteTime == 0))
        return 0;
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    if (!handle->disk->SetImageSize(size, lastWriteTime, nullptr))
        return 0;
    uint32_t id = 0;
    uint32_t kind = 0;
    // The core's record of the disk, found by its ID and kind, gets the new write time only after
    // the image took the size.
    core->GetPersonalDiskID(handle->disk, &id, &kind);
    core->UpdateVirDiskLastWriteTime(id, kind, lastWriteTime);
    return 1;
}

int ORVANEDISK_VirDisk_ReadImage(ORVANEDISK_VirDiskHandle* handle, uint64_t offset, uint8_t* buffer,
                                 uint32_t length, uint32_t* done)
{
    if (!handle || !buffer)
        return 0;
    return handle->disk->ReadImage(offset, buffer, length, done) ? 1 : 0;
}

int ORVANEDISK_VirDisk_WriteImage(ORVANEDISK_VirDiskHandle* handle, uint64_t offset, const uint8_t* buffer,
                                  uint32_t length, uint32_t* done)
{
    if (!handle || !buffer)
        return 0;
    // The image writes never change the caller's bytes; the interface is older.
    return handle->disk->WriteImage(offset, const_cast<uint8_t*>(buffer), length, done) ? 1 : 0;
}
