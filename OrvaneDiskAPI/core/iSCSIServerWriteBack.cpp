// Saving a client's write cache: the automatic save of a computer that
// leaves in super-user mode 3 (into a new restore point that becomes its
// system disk), the job handler that copies the cache (and hands a save the
// client program asked for to the confirmation list), and the refresh of a
// disk's recorded last-write time.
#include <ctime>
#include <shared_mutex>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/LunOpenPara.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/personal/Personal.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/JsonSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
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

// Closed without the unit's flag, which leaving save mode may have turned
// off and would discard it: the cache holds the computer's only copy.
void KeepCache(CSCSILun& unit)
{
    if (const std::shared_ptr<CVirtualDisk>& cache = unit.GetDisk(); cache && cache->IsOpen())
        cache->Close(false, false, nullptr);
}

bool NameIs(std::string_view name, std::string_view key)
{
    return boost::algorithm::iequals(name, key);
}

// The request fields a JSON command may set; a later duplicate wins.
template <class Read>
void TakeMember(write_back_para& p, std::string_view name, const Read& read)
{
    if (NameIs(name, "ComputerID"))
        p.ComputerID = read.Number();
    else if (NameIs(name, "SystemDiskID"))
        p.SystemDiskID = read.Number();
    else if (NameIs(name, "NewRestorePoint"))
        p.NewRestorePoint = read.Number() != 0 ? 1 : 0;  // 256 stays a new disk
    else if (NameIs(name, "Name"))
        wstringcopy(p.Name, write_back_para::kNameChars, read.Text());
}

struct RapidMember
{
    const rapidjson::Value& v;
    uint32_t Number() const { return GetJsonValueDWORD(v, 0); }
    std::wstring Text() const { return GetJsonValueWstring(v, std::wstring()); }
};
struct BoostMember
{
    const boost::json::value& v;
    uint32_t Number() const { return GetJsonValueDWORD(v, 0); }
    std::wstring Text() const { return GetJsonValueWstring(v, std::wstring()); }
};
}  // namespace

// ---- jobs from JSON commands, their start, query and cancel ---------------------------

CiSCSIServer::JobPtr CiSCSIServer::JsonCommandToWritebackCommand(const rapidjson::Value& value, int kind)
{
    if (!value.IsObject())
        return nullptr;
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.WriteType = static_cast<uint8_t>(kind);
    for (auto it = value.MemberBegin(); it != value.MemberEnd(); ++it)
        if (it->name.IsString())
            TakeMember(job->m_Para, std::string_view(it->name.GetString(), it->name.GetStringLength()),
                       RapidMember{it->value});
    return job;
}

CiSCSIServer::JobPtr CiSCSIServer::JsonCommandToWritebackCommand(const boost::json::value& value, int kind,
                                                                const std::string& token)
{
    const boost::json::object* object = value.if_object();
    if (!object)
        return nullptr;
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para.WriteType = static_cast<uint8_t>(kind);
    for (const auto& member : *object)
        TakeMember(job->m_Para, std::string_view(member.key()), BoostMember{member.value()});
    const size_t n = std::min(token.size(), _writebackcommand::kTokenBytes - 1);
    std::memcpy(job->m_Token, token.data(), n);
    job->m_Token[n] = 0;
    job->m_Para.ListenerToken = reinterpret_cast<uintptr_t>(job->m_Token);
    job->m_Para.Callback = &CiSCSIServer::onsavedisk_callbackfun;
    job->m_Para.CallbackContext = this;
    return job;
}

int CiSCSIServer::SaveWriteBack(write_back_para* request)
{
    if (!request)
        return 0;
    auto job = std::make_shared<_writebackcommand>();
    job->m_Para = *request;
    // The kind is not looked at here: a compression has its own entry.
    return job->m_Para.ComputerID != 0 ? SaveWriteBackUser(job) : SaveWriteBackRestore(job);
}

int CiSCSIServer::SaveWriteBack(JobPtr job)
{
    if (!job)
        return 0;
    if (job->m_Para.WriteType == 4)
        return CompressDisk(job);
    return job->m_Para.ComputerID != 0 ? SaveWriteBackUser(job) : SaveWriteBackRestore(job);
}

int CiSCSIServer::SaveWriteBack(const rapidjson::Value& value, int kind)
{
    return SaveWriteBack(JsonCommandToWritebackCommand(value, kind));
}

int CiSCSIServer::SaveWriteBack(const boost::json::value& value, boost::json::object& reply, const std::string& token,
                                int kind)
{
    JobPtr job = JsonCommandToWritebackCommand(value, kind, token);
    if (!job)
        return 0;
    job->m_Status.Reset(job->m_Para);
    job->m_Status.WriteType = static_cast<uint8_t>(kind);
    const int started = SaveWriteBack(job);
    if (started)
        WriteStatusToJsonFormat(&job->m_Status, reply);
    return started;
}

int CiSCSIServer::QueryWriteBack(const boost::json::value& value, boost::json::object& reply, int kind)
{
    const JobPtr key = JsonCommandToWritebackCommand(value, kind, std::string());
    if (!key)
        return 0;
    JobPtr job;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        job = FindWriteDiskCommand_(key->m_Para.SystemDiskID, key->m_Para.ComputerID, 0, kind);
    }
    // A job no longer listed reads as finished, whatever its outcome was.
    if (job)
        WriteStatusToJsonFormat(&job->m_Status, reply);
    else
        reply["total"] = 100;
    return 1;
}

int CiSCSIServer::QueryWriteBack(const rapidjson::Value& value, rapidjson::Document& reply, int kind)
{
    const JobPtr key = JsonCommandToWritebackCommand(value, kind);
    if (!key)
        return 0;
    JobPtr job;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        job = FindWriteDiskCommand_(key->m_Para.SystemDiskID, key->m_Para.ComputerID, 0, kind);
    }
    if (!reply.IsObject())
        reply.SetObject();
    const uint32_t percent = job ? job->m_Status.Percent.load() : 100;
    if (rapidjson::Value* old = reply.HasMember("savepercent") ? &reply["savepercent"] : nullptr)
        old->SetUint(percent);
    else
        reply.AddMember("savepercent", percent, reply.GetAllocator());
    return 1;
}

int CiSCSIServer::CancelWriteBack(const boost::json::value& value, boost::json::object& reply, int kind)
{
    const JobPtr key = JsonCommandToWritebackCommand(value, kind, std::string());
    if (!key)
        return 0;
    JobPtr job;
    if (!StopWriteDiskThread(key->m_Para.SystemDiskID, key->m_Para.ComputerID, 0, kind, &job))
        return 0;
    WriteStatusToJsonFormat(&job->m_Status, reply);
    return 1;
}

int CiSCSIServer::CancelWriteBack(const rapidjson::Value& value, int kind)
{
    const JobPtr key = JsonCommandToWritebackCommand(value, kind);
    if (!key)
        return 0;
    return StopWriteDiskThread(key->m_Para.SystemDiskID, key->m_Para.ComputerID, 0, kind, nullptr) ? 1 : 0;
}

void CiSCSIServer::SetJobNoticeSink(JobNoticeSink sink)
{
    auto held = sink ? std::make_shared<const JobNoticeSink>(std::move(sink)) : nullptr;
    std::lock_guard<std::mutex> lock(m_JobNoticeMutex);
    m_JobNoticeSink = std::move(held);
}

void CiSCSIServer::onsavedisk(_writebackstatus* status)
{
    if (!status)
        return;
    std::shared_ptr<const JobNoticeSink> sink;
    {
        std::lock_guard<std::mutex> lock(m_JobNoticeMutex);
        sink = m_JobNoticeSink;
    }
    if (!sink)
        return;
    boost::json::object notice;
    WriteStatusToJsonFormat(status, notice);
    notice["status"] = 0;
    const bool compress = status->WriteType.load() == 4;
    const char* request = compress ? "querycompress" : "querywriteback";
    notice["command"] = compress ? "querycompressresponse" : "querywritebackresponse";
    notice["requestcommand"] = request;
    notice["message"] = std::string("success request command : ") + request;
    notice["serverid"] = 0;
    // The token text lives in the job beside the record.
    const char* token = reinterpret_cast<const char*>(status->ListenerToken.load());
    (*sink)(notice, token ? std::string(token) : std::string());
}

void CiSCSIServer::onsavedisk_callbackfun(_writebackstatus* status, void* context)
{
    if (context)
        static_cast<CiSCSIServer*>(context)->onsavedisk(status);
}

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
        // Refused for another reason, the cache stays for a later save.
        if (!EqualJobQueued_(job))
            KeepCache(*unit);
        DeleteDisk(child);
        disk->UnlockVolume();
        EndSave_(session);
        return 0;
    }
    PostJob([this, unit, disk, child, session, job] {
        try
        {
            SaveWriteBackThreadFun(unit, disk, child, session, job);
        }
        catch (const std::exception& e)
        {
            ORVANE_LOG(L"SaveWriteBackAuto Error: the job stopped: " << utf82ws(e.what()));
        }
    });
    return 1;
}

int CiSCSIServer::SaveWriteBackThreadFun(std::shared_ptr<CSCSILun> unit, std::shared_ptr<CVirtualDisk> disk,
                                         std::shared_ptr<CVirtualDisk> child, std::shared_ptr<CiSCSISession> session,
                                         JobPtr job)
{
    // Whatever ends the handler (a throw too) leaves the cache, frees the
    // volume, the computer and the key, and sends the one final report.
    struct Ending
    {
        CiSCSIServer& server;
        CSCSILun& unit;
        CVirtualDisk& disk;
        const std::shared_ptr<CVirtualDisk>& child;
        const std::shared_ptr<CiSCSISession>& session;
        const JobPtr& job;
        bool done = false;  // the copy is safe elsewhere: the cache may go
        bool entered = false;  // the child is in the tree
        ~Ending()
        {
            if (done)
            {
                DeleteDisk(unit.GetDisk());
                unit.Close();
            }
            else
            {
                KeepCache(unit);
                if (!entered)
                    DeleteDisk(child);
            }
            disk.UnlockVolume();
            server.EndSave_(session);
            const bool counted = server.EraseWritebackPara(job, true);
            // An answer may come the moment the client hears of the end: the
            // restore point waits on the confirmation list before that.
            if (done && child && job->m_Para.ClientConfirm)
            {
                boost::mutex::scoped_lock lock(server.m_Mutex);
                job->m_nAbort = 0;
                job->m_Para.SystemDiskID = child->m_nID;
                server.m_ConfirmList.push_back(job);
            }
            job->Finish(done);
            if (counted)
                server.EndJobHandler_();
        }
    } ending{*this, *unit, *disk, child, session, job};

    job->m_bHoldFinal = true;
    bool ok = false;
    {
        std::shared_ptr<CSector4K> transfer = m_pSectorPool->GetNew();
        const std::shared_ptr<CVirtualDisk>& cache = unit->GetDisk();
        ok = transfer && cache && !JobFault_("start") && cache->WriteCacheToDisk(job.get(), child.get(), transfer) &&
             !JobFault_("copy");
    }
    if (!ok)
        return 0;
    if (!child)
    {
        UpdateVirDiskLastWriteTime(disk->m_nID, 0, disk->GetLastWriteTime());
        ending.done = true;
        return 1;
    }
    // The new restore point enters the tree and becomes the computer's
    // system disk before the cache goes: until then the cache is the only
    // copy of the computer's writes that stays.
    if (JobFault_("tree") || !m_VirDiskManager.AddSubLun(disk, child, nullptr))
    {
        ORVANE_LOG(L"SaveWriteBack Error: SubDisk Cannot Add, Disk ID:" << disk->m_nID << L", User ID:"
                                                                        << job->m_Para.ComputerID);
        return 0;
    }
    ending.entered = true;
    bool switched;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        switched = !JobFault_("switch") && session->ChangeSysDisk_(disk->m_nID, child->m_nID, 1) != 0;
    }
    if (!switched)
    {
        // The computer stays on the disk with its cache; the restore point,
        // which nothing boots, goes again.
        ORVANE_LOG(L"SaveWriteBack Error: System disk cannot be switched, Disk ID:"
                   << disk->m_nID << L", User ID:" << job->m_Para.ComputerID);
        int status;
        {
            std::unique_lock lock(m_VirDiskManager.m_Lock);
            status = m_VirDiskManager.DelLun_(child->m_nID, true, true, nullptr, nullptr);
        }
        if (status != ERRORSTATUS_SUCCESS)
            ORVANE_LOG(L"SaveWriteBack Error: Restore point cannot be deleted, Disk ID:" << child->m_nID
                                                                                        << L", status:" << status);
        return 0;
    }
    ending.done = true;
    return 1;
}

bool CiSCSIServer::JobFault_(const char* step)
{
    std::shared_ptr<const JobFault> fault;
    {
        std::lock_guard<std::mutex> lock(m_JobNoticeMutex);
        fault = m_JobFault;
    }
    return fault && (*fault)(step);
}

void CiSCSIServer::SetJobFault(JobFault fault)
{
    auto held = fault ? std::make_shared<const JobFault>(std::move(fault)) : nullptr;
    std::lock_guard<std::mutex> lock(m_JobNoticeMutex);
    m_JobFault = std::move(held);
}

// ---- the administrator's save ----------------------------------------------------------

int CiSCSIServer::SaveWriteBackUser(JobPtr job)
{
    if (!IsStarted() || !job)
        return 0;
    const write_back_para& p = job->m_Para;
    const uint32_t id = p.SystemDiskID;
    std::shared_ptr<CVirtualDisk> disk = m_VirDiskManager.GetLun(id);
    if (!disk || !disk->IsOpen())
    {
        ORVANE_LOG(L"SaveWriteBack Error: Disk ID(" << id << L") cann't open!");
        return 0;
    }
    if (p.NewRestorePoint && !disk->m_bIsSystemDisk)
    {
        ORVANE_LOG(L"SaveWriteBack Error: No system disk, Disk ID(" << id);
        return 0;
    }
    std::shared_ptr<CVirtualDisk> child;
    if (p.NewRestorePoint)
    {
        child = m_VirDiskManager.CreateSubDisk(p.Name, disk, 0, false);
        if (!child || !child->IsOpen())
        {
            ORVANE_LOG(L"SaveWriteBack Error: SubDisk Cannot Create, Disk ID:" << id);
            DeleteDisk(child);
            return 0;
        }
    }
    else if (m_VirDiskManager.HaveChild(id) > 0)
    {
        // Changes go only into a disk no restore point depends on.
        ORVANE_LOG(L"SaveWriteBack Error: Disk HaveChild, Disk ID:" << id);
        return 0;
    }
    const std::shared_ptr<CiSCSISession> session = m_ConnectManager.GetUser(p.ComputerID);
    uint8_t mode = 0, unrestore = 0, folder = 0;
    std::wstring address;
    if (session)
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        mode = session->m_Param.m_bSuperUser;
        unrestore = session->m_Param.m_bUnrestore;
        folder = session->m_byWriteBack;
        address = ip2wstring(session->m_dwClientIP);
    }
    if (!session || mode == 0)
    {
        ORVANE_LOG(L"SaveWriteBack Error: User ID(" << p.ComputerID << L") is not exist!");
        DeleteDisk(child);
        return 0;
    }
    std::shared_ptr<CSCSILun> unit;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        if (const std::shared_ptr<CSCSILunManager> units = session->LunManager())
            unit = units->GetWriteCacheDisk(id);
    }
    if (!unit)
    {
        ORVANE_LOG(L"SaveWriteBack Error: Write cache of Disk ID(" << id << L") is not exist!");
        DeleteDisk(child);
        return 0;
    }
    if (!disk->LockVolume())
    {
        ORVANE_LOG(L"SaveWriteBack Error: Disk ID(" << id << L") cann't lock!");
        DeleteDisk(child);
        return 0;
    }
    // From here the computer is being saved, as in an automatic save: no
    // login reopens or deletes the cache until the job has ended.
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        ++session->m_nPendingSaves;
        if (!(session->m_byEventFlags & CiSCSISession::kEventRefuseLogin))
        {
            session->m_byEventFlags |= CiSCSISession::kEventRefuseLogin;
            session->m_bSaveRefusesLogin = true;
        }
        session->Close_(false);
    }
    if (!unit->GetDisk() || !unit->GetDisk()->IsOpen())
    {
        lun_open_para_ open;
        open.m_nComputerID = p.ComputerID;
        open.m_bSuperUser = mode;
        open.m_bUnrestore = unrestore;
        open.m_bDirectlyWrite = 0;
        // The cache that is there is the one to save: never a fresh one.
        open.m_bKeepWriteBack = 1;
        open.m_nWriteBackFolder = folder;
        open.m_sClientIP = address;
        if (!unit->Open(disk, &open))
        {
            disk->UnlockVolume();
            EndSave_(session);
            ORVANE_LOG(L"SaveWriteBack Error: Write cache of Disk ID(" << id << L") cann't open!");
            DeleteDisk(child);
            return 0;
        }
    }
    if (!StartRecycleThread(job))
    {
        disk->UnlockVolume();
        EndSave_(session);
        DeleteDisk(child);
        return 0;
    }
    PostJob([this, unit, disk, child, session, job] {
        try
        {
            SaveWriteBackThreadFun(unit, disk, child, session, job);
        }
        catch (const std::exception& e)
        {
            ORVANE_LOG(L"SaveWriteBack Error: the job stopped: " << utf82ws(e.what()));
        }
    });
    return 1;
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
