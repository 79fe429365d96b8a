// The compression job (only the data a disk's file systems still use, copied
// into a new image that either joins the tree beside the disk or takes the
// disk's place) and the system-edition repair job.
//
// A replacement swaps the base image first; only once the new image is in
// place do the base's restore points go (their computers moving down to the
// base). A swap that fails reopens the old image and removes the new one.
#include <algorithm>
#include <ctime>
#include <shared_mutex>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPath.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"

namespace
{
void DeleteImage(const std::shared_ptr<CVirtualDisk>& image)
{
    if (image)
        image->Close(true, true, nullptr);
}
}  // namespace

// ---- whose writes a replacement would drop ------------------------------------------------

uint32_t CiSCSIServer::BaseOf_(uint32_t id)
{
    std::wstring path;
    if (!m_VirDiskManager.GetLun(id, path).first)
        return 0;
    const std::vector<uint32_t> ids = wstring2DWORDArray(path, L".");
    return ids.empty() ? 0 : ids.front();
}

bool CiSCSIServer::SuperUserHolds_(uint32_t base)
{
    std::vector<std::wstring> lists;
    {
        boost::mutex::scoped_lock registry(m_ConnectManager.m_UserMutex);
        for (const auto& session : m_ConnectManager.m_Sessions.get<SESSION_ID>())
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            if (session->m_Param.m_bSuperUser == 1)
                lists.push_back(session->m_sSystemDiskIDs);
        }
    }
    for (const std::wstring& list : lists)
        for (uint32_t id : wstring2DWORDArray(list, L";"))
            if (id != 0 && BaseOf_(id) == base)
                return true;
    return false;
}

bool CiSCSIServer::ConflictsWithQueued_(const JobPtr& job)
{
    const bool replacing = job->m_Para.WriteType == 4 && !job->m_Para.NewRestorePoint;
    for (const JobPtr& other : m_WriteBackList)
    {
        if (other->m_nBaseID == 0 || other->m_nBaseID != job->m_nBaseID)
            continue;
        const bool otherReplacing = other->m_Para.WriteType == 4 && !other->m_Para.NewRestorePoint;
        if ((replacing && other->m_Para.WriteType == 0) || (otherReplacing && job->m_Para.WriteType == 0))
            return true;
    }
    return false;
}

// ---- compression -------------------------------------------------------------------------

int CiSCSIServer::CompressDisk(write_back_para* request)
{
    if (!request)
        return 0;
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para = *request;
    job->m_Para.WriteType = 4;
    return CompressDisk(job);
}

int CiSCSIServer::CompressDisk(JobPtr job)
{
    if (!IsStarted() || !job)
        return 0;
    job->m_Para.WriteType = 4;
    const uint32_t id = job->m_Para.SystemDiskID;
    std::shared_ptr<CVirtualDisk> disk = m_VirDiskManager.GetLun(id);
    if (!disk || !disk->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBack Error: Disk ID(" << id << L") cann't open!");
        return 0;
    }
    auto reader = std::make_shared<CVirtualDiskPartitions>(*this);
    if (!reader->Open(disk))
        return 0;
    const std::wstring name = job->m_Para.NewRestorePoint ? std::wstring(job->m_Para.Name) : std::wstring();
    std::shared_ptr<CVirtualDisk> image = m_VirDiskManager.CreateDisk(name, disk, 0);
    if (!image)
        return 0;
    if (!StartRecycleThread(job))
    {
        DeleteImage(image);
        return 0;
    }
    PostJob([this, reader, image, job] {
        try
        {
            CompressDiskThreadFun(reader, image, job);
        }
        catch (const std::exception& e)
        {
            ORVANE_LOG(L"CompressDisk Error: the job stopped: " << utf82ws(e.what()));
        }
    });
    return 1;
}

int CiSCSIServer::CompressDiskThreadFun(std::shared_ptr<CVirtualDiskPartitions> reader,
                                        std::shared_ptr<CVirtualDisk> image, JobPtr job)
{
    bool done = false, keepImage = false;
    const std::unique_ptr<void, std::function<void(void*)>> ending(this, [&](void*) {
        if (!keepImage)
            DeleteImage(image);
        // A handler run without a queued start was never counted.
        const bool counted = EraseWritebackPara(job, true);
        job->Finish(done);
        if (counted)
            EndJobHandler_();
    });
    job->m_bHoldFinal = true;
    if (JobFault_("start") || !reader->CompressToDisk(image.get(), job.get()) || JobFault_("copy"))
        return 0;
    const uint32_t source = job->m_Para.SystemDiskID;
    if (job->m_Para.NewRestorePoint)
    {
        // Beside the source: a new base disk with the lowest free ID.
        image->m_nID = 0;
        if (JobFault_("tree") || !m_VirDiskManager.AddLunPtr(image, nullptr))
        {
            ORVANE_LOG(L"CompressDisk Error: the new image cannot be added, Disk ID:" << source);
            return 0;
        }
        keepImage = true;
        m_Option.Save();
        done = true;
        return 1;
    }

    const uint32_t baseID = BaseOf_(source);
    std::shared_ptr<CVirtualDisk> base = baseID ? m_VirDiskManager.GetLun(baseID) : nullptr;
    if (!base)
    {
        ORVANE_LOG(L"CompressDisk Error: Disk ID(" << source << L") has left the tree");
        return 0;
    }
    // The restore points below, deepest first, taken before the swap.
    std::vector<std::pair<size_t, uint32_t>> below;
    {
        std::vector<uint32_t> all;
        m_VirDiskManager.for_each_all([&all](const CVirDiskManager::Path&, const std::shared_ptr<CVirtualDisk>& d) {
            if (d)
                all.push_back(d->m_nID);
            return true;
        });
        for (uint32_t id : all)
        {
            std::wstring path;
            if (!m_VirDiskManager.GetLun(id, path).first)
                continue;
            const std::vector<uint32_t> ids = wstring2DWORDArray(path, L".");
            if (ids.size() > 1 && ids.front() == baseID)
                below.emplace_back(ids.size(), id);
        }
        std::sort(below.begin(), below.end(), std::greater<>());
    }
    const std::wstring imagePath = image->GetDiskPath();
    uint32_t id = 0;
    // Handed the base, the replacement keeps its restore points: they go
    // only once the new image is in place.
    if (JobFault_("replace") || !m_VirDiskManager.ReplaceDisk(base, image, id))
    {
        ORVANE_LOG(L"CompressDisk Error: the new image cannot replace Disk ID(" << baseID << L")");
        {
            std::shared_lock lock(m_VirDiskManager.m_Lock);
            if (!base->IsOpen() && !m_VirDiskManager.StartLun_Sub(baseID, nullptr))
                ORVANE_LOG(L"CompressDisk Error: Disk ID(" << baseID << L") cannot be opened again");
        }
        // The new image, if it is still beside the old one, goes.
        DeleteImage(image);
        if (!DiskPathRules::SamePath(imagePath, base->GetDiskPath()))
        {
            const boost::filesystem::path file = DiskFilePath(imagePath);
            RemoveFile(CFileIndex::GenIndexFilePath(file));
            RemoveFile(file);
        }
        return 0;
    }
    keepImage = true;  // its files are the base's now
    // Open again before the computers move down to it: a computer's list
    // keeps only disks that are open.
    bool opened;
    {
        std::shared_lock lock(m_VirDiskManager.m_Lock);
        opened = m_VirDiskManager.StartLun_Sub(baseID, nullptr);
    }
    if (!opened)
        ORVANE_LOG(L"CompressDisk Error: Disk ID(" << baseID << L") cannot be opened after the replacement");
    for (const auto& [depth, point] : below)
        if (DelLun(point, true, true, 0, nullptr, nullptr) != ERRORSTATUS_SUCCESS)
            ORVANE_LOG(L"CompressDisk Error: restore point cannot be deleted, Disk ID:" << point);
    if (!opened)
        return 0;
    UpdateVirDiskLastWriteTime(baseID, 0, static_cast<int64_t>(std::time(nullptr)) + 1);
    m_Option.Save();
    done = true;
    return 1;
}

// ---- the repair job -----------------------------------------------------------------------

int CiSCSIServer::FixWin7Pro(uint32_t id)
{
    if (!IsStarted())
        return 0;
    std::shared_ptr<CVirtualDisk> disk = m_VirDiskManager.GetLun(id);
    if (!disk || !disk->IsOpen() || !disk->m_bIsSystemDisk)
    {
        ORVANE_LOG(L"FixWin7Pro Error: Disk ID(" << id << L") cann't open!");
        return 0;
    }
    return FixWin7Pro(disk, 1);
}

int CiSCSIServer::FixWin7Pro(std::shared_ptr<CVirtualDisk> disk, int post)
{
    auto reader = std::make_shared<CVirtualDiskPartitions>(*this);
    if (!disk || !reader->Open(disk))
        return 0;
    auto step = [this, reader, disk] {
        // Each file-system reader's repair hook; none changes anything yet.
        const int result = reader->ExportFile() ? 1 : 0;
        if (result)
        {
            std::unique_lock lock(m_VirDiskManager.m_Lock);
            m_VirDiskManager.UpdateDiskInfoToItem_(disk, nullptr);
        }
        ORVANE_LOG(L"FixWin7Pro Disk ID(" << disk->m_nID << L") is fixed, result:" << result);
        return result;
    };
    if (!post)
        return step();
    PostJob([step] { step(); });
    return 1;
}
