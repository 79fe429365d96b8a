/*
 * Forwards the disk family's calls to the current core's disk manager and disk jobs, each under a
 * counted reference held for the call. Disk edits, mounts and status need a started core. The
 * write-back, compression, repair and multicast jobs need only an existing core. Single-disk open
 * and close take the manager's lock exclusively, and listener setters wrap the C pointer and
 * context in the manager's callback types, handing listeners copies of its records.
 */
#include "OrvaneDiskAPI/api/VirDiskApi.h"

#include <mutex>
#include <shared_mutex>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/records/ListDataDisk.h"

namespace
{
// Job kinds of the cancels.
constexpr int kWriteBackJob = 0;
// The two cancels differ only in this kind and in the computer ID, which a compression cancel
// leaves at 0.
constexpr int kCompressJob = 4;

// The core when it exists and is started; empty otherwise.
std::shared_ptr<CiSCSIServer> StartedCore()
{
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core && core->IsStarted() ? core : nullptr;
}
}  // namespace

int ORVANEDISK_VirDisk_Add(_virdiskinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    // A null record is refused with ERRORSTATUS_PARAMETER only after the core check, so without a
    // started core even a null record answers 1.
    return info ? core->m_VirDiskManager.AddLun(*info, nullptr) : ERRORSTATUS_PARAMETER;
}

int ORVANEDISK_VirDisk_Edit(_virdiskinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    return info ? core->m_VirDiskManager.EditLun(*info, nullptr) : ERRORSTATUS_PARAMETER;
}

int ORVANEDISK_VirDisk_AddRestore(_virdiskinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    return info ? core->m_VirDiskManager.AddSubLun(*info, nullptr) : ERRORSTATUS_PARAMETER;
}

int ORVANEDISK_VirDisk_EditRestore(_virdiskinfo* info)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    return info ? core->m_VirDiskManager.EditSubLun(*info, nullptr) : ERRORSTATUS_PARAMETER;
}

int ORVANEDISK_VirDisk_Delete(uint32_t id, int deleteFile)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 1;
    // deleteFile is folded to a bool: any nonzero value, such as 2, also deletes the files.
    return core->DelLun(id, false, deleteFile != 0, 0, nullptr, nullptr);
}

int ORVANEDISK_VirDisk_Restart(uint32_t id, int all)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    // all is folded to a bool in the same way; 0 also comes back without a started core.
    return core && core->m_VirDiskManager.RestartLun(id, all != 0) ? 1 : 0;
}

int ORVANEDISK_VirDisk_Start(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 0;
    // Exclusive, as the manager's own list start takes it: opening changes
    // the disks' state that readers of the shared lock look at.
    std::unique_lock lock(core->m_VirDiskManager.m_Lock);
    // The lock is held until this returns, so the whole open runs under it.
    return core->m_VirDiskManager.StartLun_Sub(id, nullptr) ? 1 : 0;
}

int ORVANEDISK_VirDisk_Stop(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 0;
    // Takes the same exclusive lock as the start, so readers of the shared lock never look at the
    // disks while a stop changes their state.
    std::unique_lock lock(core->m_VirDiskManager.m_Lock);
    return core->m_VirDiskManager.StopLun_(id, false, false, false, nullptr) ? 1 : 0;
}

int ORVANEDISK_VirDisk_StatusGetAll(ORVANEDISK_VirDiskStatusFn callback, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core || !callback)
        return 0;
    // Answers the manager's own result; each record reaches the callback as a writable copy, with
    // the context passed through unchanged.
    return core->m_VirDiskManager.StatusGetLunAll(
        [callback](const _viddiskstatus& status, void* ctx) {
            _viddiskstatus copy = status;
            callback(&copy, ctx);
        },
        context);
}

int ORVANEDISK_VirDisk_Mount(uint32_t id, uint32_t ip)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    return core && core->m_ConnectManager.MountDisk(id, ip) ? 1 : 0;
}

int ORVANEDISK_VirDisk_Unmount(uint32_t flag, uint32_t ip, int mode)
{
    const std::shared_ptr<CiSCSIServer> core = StartedCore();
    if (!core)
        return 0;
    // The unmount reports nothing, so 1 only means that a started core took the request.
    core->m_ConnectManager.UnmountDisk(flag, ip, mode);
    return 1;
}

int ORVANEDISK_VirDisk_SaveWriteBack(write_back_para* request)
{
    // Forwarded even while the core is stopped; the request pointer goes to the core as given.
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->SaveWriteBack(request) : 0;
}

int ORVANEDISK_VirDisk_CancelSaveWriteBack(uint32_t disk, uint32_t computer)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    // The cancel's result is folded to 1 or 0.
    return core && core->StopWriteDiskThread(disk, computer, 0, kWriteBackJob, nullptr) ? 1 : 0;
}

int ORVANEDISK_VirDisk_Compress(write_back_para* request)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->CompressDisk(request) : 0;
}

int ORVANEDISK_VirDisk_CancelCompress(uint32_t disk)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core && core->StopWriteDiskThread(disk, 0, 0, kCompressJob, nullptr) ? 1 : 0;
}

int ORVANEDISK_VirDisk_FixWin7Pro(uint32_t id)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->FixWin7Pro(id) : 0;
}

int ORVANEDISK_VirDisk_Multicast(uint32_t disk, uint32_t rate, uint32_t param, uint32_t payload, const char* text)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    // A null text reaches the core as empty text.
    return core ? core->MulticastDisk(disk, rate, param, payload, text ? text : "") : 0;
}

int ORVANEDISK_VirDisk_CancelMulticast(uint32_t disk)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core ? core->CancelMulticastDisk(disk) : 0;
}

// The manager hands out its own records; the listener gets a copy it may
// write to, as its signature allows.
int ORVANEDISK_VirDisk_OnAdd(ORVANEDISK_VirDiskFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    // A null listener stores an empty callback, removing the one set before; each event copies the
    // record because the manager's is const.
    core->m_VirDiskManager.SetOnAddLun(listener ? CVirDiskManager::AddLunCallback([listener, context](const _virdiskinfo& info) {
        _virdiskinfo copy = info;
        listener(&copy, context);
    })
                                                : CVirDiskManager::AddLunCallback());
    return 1;
}

int ORVANEDISK_VirDisk_OnEdit(ORVANEDISK_VirDiskFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    core->m_VirDiskManager.SetOnEditLun(listener ? CVirDiskManager::EditLunCallback([listener, context](const _virdiskinfo& info) {
        _virdiskinfo copy = info;
        listener(&copy, context);
    })
                                                 : CVirDiskManager::EditLunCallback());
    return 1;
}

int ORVANEDISK_VirDisk_OnDelete(ORVANEDISK_DeleteFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    // The manager also passes the disk itself; only its ID and the kind OBJECT_DISK reach the
    // listener.
    core->m_VirDiskManager.SetOnDeleteLun(
        listener ? CVirDiskManager::DeleteLunCallback(
                       [listener, context](uint32_t id, const CVirDiskManager::DiskPtr&) { listener(id, OBJECT_DISK, context); })
                 : CVirDiskManager::DeleteLunCallback());
    return 1;
}
