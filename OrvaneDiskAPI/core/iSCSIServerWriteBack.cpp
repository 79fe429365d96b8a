// Saving a client's write cache: the automatic save of a computer that
// leaves in super-user mode 3 (into a new restore point that becomes its
// system disk), the job handler that copies the cache (and hands a save the
// client program asked for to the confirmation list), and the refresh of a
// disk's recorded last-write time.
#include <ctime>
#include <shared_mutex>

#include <boost/filesystem/path.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/personal/Personal.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/records/ListDataDisk.h"

namespace
{
// Marks the automatic saves' jobs apart from the administrator's.
constexpr uintptr_t kAutoSaveToken = 1;

// Closing with the discard and delete flags removes the file (and index).
void DeleteDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (disk)
        disk->Close(true, true, nullptr);
}
}  // namespace

void CiSCSIServer::EndSave_(const std::shared_ptr<CiSCSISession>& session)
{
    if (!session)
        return;
    boost::mutex::scoped_lock lock(session->m_Mutex);
    if (session->m_nPendingSaves > 0)
        --session->m_nPendingSaves;
    // A refusal that was there before the saves (an unmount, the client
    // program's) is not theirs to lift.
    if (session->m_nPendingSaves == 0 && session->m_bSaveRefusesLogin)
    {
        session->m_byEventFlags &= static_cast<uint8_t>(~CiSCSISession::kEventRefuseLogin);
        session->m_bSaveRefusesLogin = false;
    }
}

int CiSCSIServer::SaveWriteBackAuto(std::shared_ptr<CSCSILun> unit, std::shared_ptr<CiSCSISession> session,
                                    uint8_t confirm, std::wstring name)
{
    if (!unit || !session)
        return 0;
    const uint32_t id = unit->GetDiskID();
    std::shared_ptr<CVirtualDisk> disk = m_VirDiskManager.GetLun(id);
    // A save that cannot start keeps the cache, as a failed one does: it is
    // the only copy of the computer's writes. Closed without the unit's
    // flag, which leaving save mode has turned off by now.
    const auto fail = [&] {
        if (const std::shared_ptr<CVirtualDisk>& cache = unit->GetDisk(); cache && cache->IsOpen())
            cache->Close(false, false, nullptr);
        EndSave_(session);
        return 0;
    };
    if (!disk || !disk->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBackAuto Error: Disk ID(" << id << L") cann't open!");
        return fail();
    }
    if (!disk->m_bIsSystemDisk)
    {
        // Only system disks are saved: other writes go as in normal mode.
        ORVANE_LOG(L"SaveWriteBackAuto Error: No system disk, Disk ID(" << id);
        DeleteDisk(unit->GetDisk());
        unit->Close();
        EndSave_(session);
        return 0;
    }
    if (!disk->LockVolume())
    {
        ORVANE_LOG(L"SaveWriteBackAuto Error: Disk ID(" << id << L") cann't lock!");
        return fail();
    }
    std::shared_ptr<CVirtualDisk> child = m_VirDiskManager.CreateSubDisk(name, disk, 0, false);
    if (!child || !child->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBackAuto Error: SubDisk Cannot Create, Disk ID:" << id);
        DeleteDisk(child);
        disk->UnlockVolume();
        return fail();
    }
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.SystemDiskID = id;
    job->m_Para.ComputerID = session->m_nID;
    job->m_Para.NewRestorePoint = 1;
    job->m_Para.ClientConfirm = confirm ? 1 : 0;
    job->m_Para.WriteType = 0;
    job->m_Para.ListenerToken = kAutoSaveToken;
    job->m_Para.CallbackContext = this;
    // Only a client program that asked for the save hears of its progress.
    if (job->m_Para.ClientConfirm)
        job->m_Para.Callback = &CiSCSIServer::OnSaveWriteBackAuto_Callback_static;
    if (!StartRecycleThread(job))
    {
        // An equal job copies this very cache: it is left to that job.
        DeleteDisk(child);
        disk->UnlockVolume();
        EndSave_(session);
        return 0;
    }
    PostJob([this, unit, disk, child, session, job] { SaveWriteBackThreadFun(unit, disk, child, session, job); });
    return 1;
}

int CiSCSIServer::SaveWriteBackThreadFun(std::shared_ptr<CSCSILun> unit, std::shared_ptr<CVirtualDisk> disk,
                                         std::shared_ptr<CVirtualDisk> child, std::shared_ptr<CiSCSISession> session,
                                         JobPtr job)
{
    bool ok = false;
    {
        std::shared_ptr<CSector4K> transfer = m_pSectorPool->GetNew();
        const std::shared_ptr<CVirtualDisk>& cache = unit->GetDisk();
        ok = transfer && cache && cache->WriteCacheToDisk(job.get(), child.get(), transfer);
    }
    // The new restore point enters the tree before the cache goes: until
    // then the cache is the only copy of the computer's writes that stays.
    if (ok && child && !m_VirDiskManager.AddSubLun(disk, child, nullptr))
    {
        ORVANE_LOG(L"SaveWriteBack Error: SubDisk Cannot Add, Disk ID:" << disk->m_nID << L", User ID:"
                                                                        << job->m_Para.ComputerID);
        ok = false;
        // The copy's last report said success; the client hears the outcome.
        job->m_Status.Result = 0;
        job->m_Status.Final = 1;
        job->Report();
    }
    if (ok)
    {
        DeleteDisk(unit->GetDisk());
        unit->Close();
        disk->UnlockVolume();
        if (child)
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            session->ChangeSysDisk_(disk->m_nID, child->m_nID, 1);
        }
        else
        {
            UpdateVirDiskLastWriteTime(disk->m_nID, 0, disk->GetLastWriteTime());
        }
    }
    else
    {
        // The cache stays for a later save: it holds the computer's only
        // copy of its writes. Closed without the unit's flag, which leaving
        // save mode has turned off by now and would discard it.
        if (const std::shared_ptr<CVirtualDisk>& cache = unit->GetDisk(); cache && cache->IsOpen())
            cache->Close(false, false, nullptr);
        disk->UnlockVolume();
        DeleteDisk(child);
    }
    EndSave_(session);
    EraseWritebackPara(job);
    if (ok && child && job->m_Para.ClientConfirm)
    {
        // Off the job list its key is free: it now names the new restore
        // point, and the cancel flag counts the minute checks.
        boost::mutex::scoped_lock lock(m_Mutex);
        job->m_nAbort = 0;
        job->m_Para.SystemDiskID = child->m_nID;
        m_ConfirmList.push_back(job);
    }
    return ok ? 1 : 0;
}

bool CiSCSIServer::UpdateVirDiskLastWriteTime(uint32_t id, uint32_t kind, int64_t time)
{
    if (time == 0)
        time = static_cast<int64_t>(std::time(nullptr));
    switch (kind)
    {
    case 0:
    {
        CVirDiskManager::Path path;
        std::shared_ptr<CVirtualDisk> disk;
        {
            std::shared_lock lock(m_VirDiskManager.m_Lock);
            auto found = m_VirDiskManager.GetTree_().find_tree(id, path);
            if (found.first)
                disk = found.second;
        }
        if (!disk || !disk->m_bIsSystemDisk)
            return false;
        if (disk->GetLastWriteTime() != time)
            disk->SetImageSize(disk->GetImageSize(), time, disk->GetFileIndex());
        TreeListItemPtr record;
        {
            boost::mutex::scoped_lock tree(m_Option.m_Mutex);
            ListDataResult found = m_Option.GetSubItem(OPTSUB_Luns, id);
            if (found.first)
                record = found.second;
        }
        if (!record)
            return false;
        if (!m_VirDiskManager.CheckLastWriteTime(record, disk, true))
            return true;
        if (!m_Option.Save())
            return false;
        boost::json::object exported;
        {
            boost::mutex::scoped_lock tree(m_Option.m_Mutex);
            record->Export(exported, -1);
        }
        std::shared_lock lock(m_VirDiskManager.m_Lock);
        m_VirDiskManager.RunOnEditLunFunc(disk, path, &exported);
        return true;
    }
    case 1:
    {
        std::shared_ptr<CiSCSISession> session = m_ConnectManager.GetUser(id);
        if (!session)
            return false;
        boost::mutex::scoped_lock lock(session->m_Mutex);
        PERSONAL_DISK_STATUS& status = session->m_PersonalDiskStatus;
        const boost::filesystem::path file(status.m_sPersonDisk);
        const int64_t size = FileSize(file);
        if (LastWriteTime(file) != time && !LastWriteTime(file, std::time_t(time)) &&
            uint64_t(size) == status.m_nPersonDiskFileSize)
            return false;
        status.m_tLastWriteTime = time;
        status.m_nPersonDiskFileSize = size > 0 ? uint64_t(size) : 0;
        return session->SaveToOption(0, 1, nullptr);
    }
    case 2:
    {
        PersonalPtr user = m_PersonalManager.GetUser(id);
        if (!user)
            return false;
        _personalinfo info;
        user->SetUserInfo(&info);
        info.m_tLastWriteTime = time;
        const boost::filesystem::path file(info.m_szPersonDisk);
        const int64_t size = FileSize(file);
        if (LastWriteTime(file) != time && !LastWriteTime(file, std::time_t(time)) &&
            uint64_t(size) == info.m_nPersonDiskFileSize)
            return false;
        info.m_nPersonDiskFileSize = size > 0 ? uint64_t(size) : 0;
        return m_PersonalManager.EditUser(&info, nullptr) == PERSONAL_OK;
    }
    default:
        return false;
    }
}
