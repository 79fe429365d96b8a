// Restore points after a save: the merge of a restore point into its parent
// (an administrator's request, or the client's answer when the restore
// points are already as deep as allowed), and the confirmation of automatic
// saves. A save the client program asked for waits on the confirmation list
// until the client answers; without an answer for ten hours of minute checks
// the restore point leaves the tree again (its file stays). Progress and
// outcome reach the client program as client commands 14 to 18.
//
// Lock order: the core lock, then the registry lock, then a computer's lock;
// the disk manager's lock is taken only around a lookup or the deletion.
#include <functional>
#include <memory>
#include <shared_mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringlist.h"

namespace
{
using SessionPtr = std::shared_ptr<CiSCSISession>;
}  // namespace

// ---- moving computers between disks -------------------------------------------------

std::vector<SessionPtr> CiSCSIServer::ChangeSysDisks_(uint32_t from, uint32_t to, const SessionPtr& only)
{
    std::vector<SessionPtr> moved;
    if (from == 0 || to == 0 || from == to)
        return moved;
    if (only)
    {
        boost::mutex::scoped_lock lock(only->m_Mutex);
        if (only->ChangeSysDisk_(from, to, 1))
            moved.push_back(only);
        return moved;
    }
    {
        boost::mutex::scoped_lock registry(m_ConnectManager.m_UserMutex);
        for (const SessionPtr& session : m_ConnectManager.m_Sessions.get<SESSION_ID>())
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            if (session->ChangeSysDisk_(from, to, 0))
                moved.push_back(session);
        }
    }
    // One write of the settings for all the rows changed above.
    if (!moved.empty() && !m_Option.Save())
        ORVANE_LOG(L"ERROR!!! the computers moved from disk " << from << L" to disk " << to
                                                               << L" could not be saved");
    return moved;
}

void CiSCSIServer::ChangeSysDisksBack_(const std::vector<SessionPtr>& moved, uint32_t from, uint32_t to)
{
    // Only the computers moved before: one that had both disks listed, or
    // only the parent, is left as it is now. Their rows change first and
    // are written once: the way back must not hang on the save that may
    // just have failed.
    bool any = false;
    for (const SessionPtr& session : moved)
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        any = session->ChangeSysDisk_(from, to, 0) || any;
    }
    if (any && !m_Option.Save())
        ORVANE_LOG(L"ERROR!!! the computers moved back from disk " << from << L" to disk " << to
                                                                    << L" could not be saved");
}

// ---- the merge ------------------------------------------------------------------------

int CiSCSIServer::SaveWriteBackRestore(JobPtr job)
{
    if (!IsStarted() || !job)
        return 0;
    const uint32_t id = job->m_Para.SystemDiskID;
    std::wstring treePath;
    const auto [found, point] = m_VirDiskManager.GetLun(id, treePath);
    const std::vector<uint32_t> ids = wstring2DWORDArray(treePath, L".");
    if (!found || !point || !point->IsOpen() || !point->m_bIsSystemDisk || ids.size() < 2)
    {
        ORVANE_LOG(L"SaveWriteBack Error: Disk ID(" << id << L") cann't open!");
        return 0;
    }
    const uint32_t parentID = ids[ids.size() - 2];
    const std::shared_ptr<CVirtualDisk> parent = m_VirDiskManager.GetLun(parentID);
    if (!parent || !parent->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBack Error: Parent Disk No Exist, Disk ID(" << id);
        return 0;
    }
    if (point->GetDownVirtualDisk() != parent.get())
    {
        ORVANE_LOG(L"SaveWriteBack Error: Parent Disk Is not Downdisk, Disk ID(" << id);
        return 0;
    }
    // Only the last restore point of a chain without branches: anything
    // else below the parent reads through the blocks the merge changes.
    if (m_VirDiskManager.HaveChild(parentID) != 1)
    {
        ORVANE_LOG(L"SaveWriteBack Error: Parent Disk HaveChild more than one , Disk ID:" << id);
        return 0;
    }
    if (!StartRecycleThread(job))
        return 0;
    // Copied by name: clang 14 cannot capture a structured binding.
    PostJob([this, point = point, parent, job] { SaveWriteBackRestoreThreadFun(point, parent, job); });
    return 1;
}

int CiSCSIServer::SaveWriteBackRestoreThreadFun(std::shared_ptr<CVirtualDisk> point,
                                                std::shared_ptr<CVirtualDisk> parent, JobPtr job)
{
    // Whatever ends the handler (a throw too) frees the key and sends the
    // job's one final report with its outcome.
    bool done = false;
    const std::unique_ptr<void, std::function<void(void*)>> ending(this, [&](void*) {
        // A handler run without a queued start was never counted.
        const bool counted = EraseWritebackPara(job, true);
        job->Finish(done);
        if (counted)
            EndJobHandler_();
    });
    job->m_bHoldFinal = true;
    bool ok = false;
    {
        std::shared_ptr<CSector4K> transfer = m_pSectorPool->GetNew();
        ok = transfer && !JobFault_("start") && point->WriteRestoreToDisk(job.get(), transfer) && !JobFault_("copy");
    }
    // A merge cut short (a failed write, a stop, a cancel) leaves the parent
    // part-written: the restore point, the only whole copy, keeps its
    // computers. Only an empty restore point, which wrote nothing, still
    // goes after the client's answer.
    const bool answered = job->m_Para.ClientConfirm != 0;
    const bool empty = !ok && job->m_nAbort.load() == 0 && job->m_Status.TotalSaveSize.load() == 0 &&
                       job->m_Status.CurSaveSize.load() == 0;
    if (!ok && !(answered && empty))
    {
        ORVANE_LOG(L"SaveWriteBack Error: merge not done, restore point kept, Disk ID:" << point->m_nID);
        return 0;
    }
    SessionPtr only;
    if (!ok)
        only = m_ConnectManager.GetUser(job->m_Para.ComputerID);  // every computer when it is gone
    UpdateVirDiskLastWriteTime(parent->m_nID, 0, parent->GetLastWriteTime());
    const std::vector<SessionPtr> moved = ChangeSysDisks_(point->m_nID, parent->m_nID, only);
    int status;
    {
        std::unique_lock lock(m_VirDiskManager.m_Lock);
        status = m_VirDiskManager.DelLun_(point->m_nID, true, true, nullptr, nullptr);
    }
    if (status != ERRORSTATUS_SUCCESS)
    {
        ORVANE_LOG(L"SaveWriteBack Error: Restore point cannot be deleted, Disk ID:" << point->m_nID
                                                                                    << L", status:" << status);
        // A restore point not found is still whole and its computers go
        // back; one whose settings save failed has left the tree and its
        // files, and they stay on the parent.
        if (status == ERRORSTATUS_NOTFOUND)
            ChangeSysDisksBack_(moved, parent->m_nID, point->m_nID);
        return 0;
    }
    done = ok;
    return ok ? 1 : 0;
}

// ---- the confirmation -------------------------------------------------------------------

int CiSCSIServer::CheckNewSaveSubDisk()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    for (auto it = m_ConfirmList.begin(); it != m_ConfirmList.end(); ++it)
    {
        const JobPtr job = *it;
        const uint32_t point = job->m_Para.SystemDiskID;
        const uint32_t computer = job->m_Para.ComputerID;
        if (job->m_nAbort.load() >= kConfirmChecks)
        {
            // No answer for ten hours: the computer goes back to the parent
            // and the restore point leaves tree and settings; its image file
            // stays on the server. One removal a pass, made after the core
            // lock is let go: it walks every computer and writes the
            // settings, and every save job waits for that lock.
            m_ConfirmList.erase(it);
            lock.unlock();
            // A restore point that others stand on by now stays: removing it
            // would take them, and their computers' disks, along.
            if (m_VirDiskManager.HaveChild(point) > 0)
                ORVANE_LOG(L"CheckNewSaveSubDisk: restore point has disks below it and stays, Disk ID:" << point);
            else
                DelLun(point, true, false, computer, nullptr, nullptr);
            return 1;
        }
        {
            boost::mutex::scoped_lock registry(m_ConnectManager.m_UserMutex);
            if (const SessionPtr session = m_ConnectManager.GetUser_(computer))
            {
                boost::mutex::scoped_lock sessionLock(session->m_Mutex);
                const auto units = std::dynamic_pointer_cast<CSCSILunManager>(session->m_pLunManager);
                const bool running = (session->m_byOnlineFlags & CiSCSISession::kOnlineIscsi) && units &&
                                     units->GetWriteCacheDisk(point);
                if (running)
                    session->SendCommandToUser_1(SAVECMD_SAVE_RUNNING, true, point, std::string());
                else
                    session->SendCommandToUser_1(SAVECMD_SAVE_END, true, 1, std::string());
            }
        }
        ++job->m_nAbort;
    }
    return 1;
}

int CiSCSIServer::SaveWriteBackRestoreAuto(uint32_t computer, uint32_t disk)
{
    JobPtr job;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        for (auto it = m_ConfirmList.begin(); it != m_ConfirmList.end(); ++it)
            if ((*it)->m_Para.ComputerID == computer && (*it)->m_Para.SystemDiskID == disk)
            {
                job = *it;
                m_ConfirmList.erase(it);
                break;
            }
    }
    if (!job)
    {
        ORVANE_LOG(L"SaveWriteBackRestoreAuto: no new restore point waits, computer ID:" << computer
                                                                                         << L", disk ID:" << disk);
        return 0;
    }
    std::wstring treePath;
    if (!m_VirDiskManager.GetLun(disk, treePath).first)
        return 0;
    const std::vector<uint32_t> ids = wstring2DWORDArray(treePath, L".");
    bool allowed;
    {
        boost::mutex::scoped_lock lock(m_Option.m_Mutex);
        allowed = m_Option.CheckSystemImageLevel(static_cast<int>(ids.size()), true);
    }
    if (allowed)
    {
        // Kept for good: the computers still on the parent follow the saver.
        const uint32_t parent = ids.size() >= 2 ? ids[ids.size() - 2] : 0;
        if (parent != 0)
            ChangeSysDisks_(parent, disk, nullptr);
        if (const SessionPtr session = m_ConnectManager.GetUser(computer))
            session->SendCommandToUser(SAVECMD_MERGE_END, 1, std::string());
        return 0;
    }
    // Too deep: the client's changes go down into the restore point below.
    job->m_nAbort = 0;
    job->m_Para.Callback = &CiSCSIServer::OnSaveWriteBackAuto_Callback_static;
    job->m_Para.CallbackContext = this;
    job->m_Para.ListenerToken = 0;
    job->m_Para.ClientConfirm = 1;
    job->m_Para.NewRestorePoint = 0;
    return SaveWriteBackRestore(job);
}

std::vector<CiSCSIServer::JobPtr> CiSCSIServer::ConfirmJobs()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return std::vector<JobPtr>(m_ConfirmList.begin(), m_ConfirmList.end());
}

// ---- progress as client commands ----------------------------------------------------

void CiSCSIServer::OnSaveWriteBackAuto_Callback(_writebackstatus* status)
{
    if (!status)
        return;
    // Saves carry a listener token, merges after the answer none.
    const bool save = status->ListenerToken.load() != 0;
    int type;
    uint64_t param;
    if (status->Final.load())
    {
        type = save ? SAVECMD_SAVE_END : SAVECMD_MERGE_END;
        param = status->Result.load() != 0 ? 1 : 0;
    }
    else
    {
        type = save ? SAVECMD_SAVE_PROGRESS : SAVECMD_MERGE_PROGRESS;
        param = status->Percent.load();
    }
    // A write cache reports with its own lock held, under which the
    // registry lock must not be taken: the computer is found on the job pool.
    QueueJobCommand_(status->ComputerID.load(), type, param);
}

void CiSCSIServer::QueueJobCommand_(uint32_t computer, int type, uint64_t param)
{
    {
        std::lock_guard<std::mutex> lock(m_JobCommandMutex);
        m_JobCommands.push_back({computer, type, param});
        if (m_bJobCommandsDraining)
            return;
        m_bJobCommandsDraining = true;
    }
    PostJob([this] { DrainJobCommands_(); });
}

void CiSCSIServer::DrainJobCommands_()
{
    for (;;)
    {
        JobCommand_ next;
        {
            std::lock_guard<std::mutex> lock(m_JobCommandMutex);
            if (m_JobCommands.empty())
            {
                m_bJobCommandsDraining = false;
                return;
            }
            next = m_JobCommands.front();
            m_JobCommands.pop_front();
        }
        if (const SessionPtr session = m_ConnectManager.GetUser(next.computer))
            if (const auto& send = m_ConnectManager.m_Services.m_fnSendCommand)
                send(*session, next.type, next.param, std::string());
    }
}

void CiSCSIServer::OnSaveWriteBackAuto_Callback_static(_writebackstatus* status, void* context)
{
    if (context)
        static_cast<CiSCSIServer*>(context)->OnSaveWriteBackAuto_Callback(status);
}
