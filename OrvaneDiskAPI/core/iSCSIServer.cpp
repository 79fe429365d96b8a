/*
 * Builds, starts and stops the server core and keeps its queue of disk jobs. The constructors make
 * the sector pool, the two thread pools and the registry, and bind the session hooks and the
 * memory and adapter sources. Start and Stop run under the core lock. A posted "started" report is
 * matched to its start by a generation counter. Jobs enter the list through StartRecycleThread and
 * leave through EraseWritebackPara or EndJobHandler_, and each of these moves a running-job count
 * that Stop waits on before any manager unloads. The one-second tick checks adapters early on and
 * posts a minute check.
 */
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include <algorithm>

#include <boost/shared_ptr.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/personal/PersonalDisk.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDiskAPI/netboot/MulticastSender.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

CSharedSlot<CiSCSIServer> CiSCSIServer::g_liSCSIServers;

// The pools are declared before m_ConnectManager, so they exist when the registry takes a
// standalone service of the connection pool in this initializer list.
CiSCSIServer::CiSCSIServer()
    : m_pSectorPool(std::make_shared<CSector4KPool>()),
      m_pIOServicePool(std::make_shared<CThreadManager>(1)),
      m_pJobPool(std::make_shared<CThreadManager>(1)),
      m_ConnectManager(*this, m_pIOServicePool->get_standalone_io_service())
{
    m_Option.SetCapacityProbe(MakeDiskCapacityProbe(*this));
    BindSessionServices_();
    BindSources_();
}

CiSCSIServer::CiSCSIServer(const boost::filesystem::path& programFolder)
    : m_Option(programFolder),
      m_pSectorPool(std::make_shared<CSector4KPool>()),
      m_pIOServicePool(std::make_shared<CThreadManager>(1)),
      m_pJobPool(std::make_shared<CThreadManager>(1)),
      m_ConnectManager(*this, m_pIOServicePool->get_standalone_io_service())
{
    m_Option.SetCapacityProbe(MakeDiskCapacityProbe(*this));
    BindSessionServices_();
    BindSources_();
}

void CiSCSIServer::BindSources_()
{
    // Replaceable source. With none set, ReleaseMemory reads a load of 0 and never releases.
    m_fnMemoryLoad = [](unsigned long long& freeBytes, unsigned long long& totalBytes)
    { return GetSystemMemoryLoad(freeBytes, totalBytes); };
    // Each call reads a fresh adapter list rather than a cached one.
    m_fnReadAdapters = []
    {
        auto adapters = std::make_shared<CAdapterInfo>();
        adapters->Init();
        return adapters;
    };
}

void CiSCSIServer::SetStatusListener1(StatusListener listener)
{
    // An empty listener is stored as null so ChangeServiceStatus skips it. Holding it through a
    // shared pointer to const lets a report in progress keep its copy while another thread
    // replaces the slot.
    auto held = listener ? std::make_shared<const StatusListener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_StatusListener1 = std::move(held);
}

void CiSCSIServer::SetStatusListener2(StatusListener listener)
{
    auto held = listener ? std::make_shared<const StatusListener>(std::move(listener)) : nullptr;
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_StatusListener2 = std::move(held);
}

void CiSCSIServer::SetErrorListener(ErrorListener listener)
{
    std::lock_guard<std::mutex> lock(m_ListenerMutex);
    m_fnError = std::move(listener);
}

int CiSCSIServer::ReleaseMemory()
{
    unsigned long long freeBytes = 0, totalBytes = 0;
    const int load = m_fnMemoryLoad ? m_fnMemoryLoad(freeBytes, totalBytes) : 0;
    // Strictly above the limit: with a limit of 95, a load of 96 releases and 95 does not.
    if (load > kMemoryLoadLimit)
    {
        m_VirDiskManager.ReleaseMemory();
        ORVANE_LOG(L"ReleaseMemory, warning memory load:" << load << L", avail memory:" << freeBytes
                                                          << L", total memory:" << totalBytes << L", times :"
                                                          << m_nTickCount.load());
    }
    // The result is 1 whether or not anything was released.
    return 1;
}

void CiSCSIServer::BindSessionServices_()
{
    CSessionServices& services = m_ConnectManager.m_Services;
    // These hooks are what the session layer calls back into. Each either reaches one of this
    // core's managers through `this` or acts on the session itself.
    services.m_fnCheckSystemDiskIDs = [this](const std::set<uint32_t>& ids)
    { return m_VirDiskManager.CheckSystemDiskID(ids); };
    services.m_fnUpdatePersonalDisk = [](PERSONAL_DISK_STATUS& status, const std::wstring& path, uint8_t mode)
    { CPersonalDisk::UpdatePersonalDisk(&status, path, mode); };
    services.m_fnPersonalLogin =
        [this](const std::shared_ptr<CiSCSISession>& session, const std::shared_ptr<CiSCSIConnect>& connection)
    { return m_PersonalManager.CheckConnectLogin(session.get(), connection); };
    services.m_fnPersonalOffline = [this](uint32_t personalUserID) { return m_PersonalManager.OfflineUser(personalUserID); };
    // A computer's logical units over this core's disks (session lock held).
    services.m_fnOpenUnits = [](CiSCSISession& session, int keep) { return session.OpenLunManager(keep); };
    services.m_fnCloseUnits = [](CiSCSISession& session, int drop) { session.CloseLunManager(drop); };
    // The units match only when the lun manager's recorded system disks, client disks, client IP
    // text and personal disk path all equal the session's current ones. They are read under the
    // unit list's shared lock. Without units the answer is false.
    services.m_fnUnitsMatch = [](CiSCSISession& session)
    {
        const std::shared_ptr<CSCSILunManager> units = session.LunManager();
        if (!units)
            return false;
        boost::shared_lock<boost::shared_mutex> lock(units->m_LunMutex);
        const std::wstring personal = session.m_PersonalDisk ? session.m_PersonalDisk->GetDiskPath() : std::wstring();
        return units->m_sSystemDiskIDs == session.m_sSystemDiskIDs &&
               units->m_sClientDiskIDs == session.m_sClientDiskIDs &&
               units->m_sClientIP == ip2wstring(session.m_dwClientIP) && units->m_sPersonalDiskPath == personal;
    };
    services.m_fnRestartUnits = [](CiSCSISession& session)
    {
        if (const std::shared_ptr<CSCSILunManager> units = session.LunManager())
            units->Restart(-1);
    };
    services.m_fnDropPersonalUserDisk = [](CiSCSISession& session)
    {
        if (const std::shared_ptr<CSCSILunManager> units = session.LunManager())
            units->ChangePersonalDisk(session.m_PersonalUserDisk, nullptr);
    };
    // The client program's side of a computer.
    services.m_fnReleaseLocalUpdate = [](CiSCSISession& session) { session.DelLocalUpateCount(); };
    services.m_fnSendCommand = [](CiSCSISession& session, int type, uint64_t param, const std::string& text)
    { return session.SendCommandToUser(type, param, text); };
    services.m_fnResendCommands = [](CiSCSISession& session) { session.ReSendAllCommandToUser(); };
    services.m_fnResetVHDUpdateStatus = [](CiSCSISession& session) { session.ResetVHDUpdateStatus(); };
    services.m_fnChangeSuperUser = [](CiSCSISession& session, uint8_t mode)
    {
        boost::mutex::scoped_lock lock(session.m_Mutex);
        return session.ChangeSuperUser(mode, 0, std::wstring());
    };
    services.m_fnUpdateSuperUserCount = [this] { m_ConnectManager.UpdateSuperUserCount(); };
    services.m_fnMulticastCommand = [this](const std::shared_ptr<CiSCSISession>& session, int type, uint64_t param)
    {
        // The sender is copied to a local pointer so it lives through the call. The result is 1
        // only when a sender exists and the send succeeds.
        const std::shared_ptr<CMulticastSender> sender = m_ConnectManager.m_MulticastSender;
        return sender && sender->SendCommandToUser(session, static_cast<uint32_t>(type), param) ? 1 : 0;
    };
    services.m_fnPowerOn = [this](const std::set<CMac>& macs)
    {
        // Same pattern as above: no DHCP server gives false.
        const std::shared_ptr<CDHCPserver> dhcp = m_pDHCPServer;
        return dhcp && dhcp->PowerOnClient(macs);
    };
    // The disk manager tells the computers of deleted, edited and closed disks.
    m_VirDiskManager.SetLunUsers(&m_ConnectManager);
}

CiSCSIServer::~CiSCSIServer()
{
    // Stop returns 0 without touching jobs when the core was never started. The loop below cancels
    // any job queued in that case, since queuing does not need a started core.
    Stop();
    // Jobs still running hold disks that point back here: stop them first.
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        for (auto& job : m_WriteBackList)
            job->m_nAbort = 1;
    }
    // The job pool is joined before the connection pool.
    m_pJobPool->join_all();
    m_pIOServicePool->join_all();
}

int CiSCSIServer::ChangeServiceStatus(int status)
{
    // Copies, called without the slot lock: a listener may set a listener.
    std::shared_ptr<const StatusListener> first, second;
    {
        // The slots are copied under the listener lock and called after it is released.
        std::lock_guard<std::mutex> lock(m_ListenerMutex);
        first = m_StatusListener1;
        second = m_StatusListener2;
    }
    if (first)
        (*first)(status);
    if (second)
        (*second)(status);
    return 1;
}

bool CiSCSIServer::StartRecycleThread(const JobPtr& job)
{
    if (!job)
        return false;
    const write_back_para& p = job->m_Para;
    // Looked up before the core lock, which is taken outside the disk
    // manager's.
    job->m_nBaseID = BaseOf_(p.SystemDiskID);
    // A compression that does not make a new restore point replaces the disk in place.
    const bool replacing = p.WriteType == 4 && !p.NewRestorePoint;
    if (replacing && job->m_nBaseID && SuperUserHolds_(job->m_nBaseID))
    {
        ORVANE_LOG(L"CompressDisk Error: a super-user computer writes Disk ID(" << p.SystemDiskID << L")");
        return false;
    }
    boost::mutex::scoped_lock lock(m_Mutex);
    // The pool grows by one thread when it has fewer than two more threads than listed jobs. For
    // example, 3 jobs and 4 threads gives 4 < 5, so a fifth thread starts.
    if (m_pJobPool->worksize() < m_WriteBackList.size() + 2)
        m_pJobPool->StartIOThread();
    // A job with the same disk, computer, personal disk and kind already listed is refused without
    // a log entry.
    if (FindWriteDiskCommand_(p.SystemDiskID, p.ComputerID, p.PersonalID, p.WriteType))
        return false;
    if (ConflictsWithQueued_(job))
    {
        if (replacing)
            ORVANE_LOG(L"CompressDisk Error: a save or merge writes Disk ID(" << p.SystemDiskID << L")");
        else
            ORVANE_LOG(L"SaveWriteBack Error: Disk ID(" << p.SystemDiskID << L") is being replaced by its compression");
        return false;
    }
    m_WriteBackList.push_back(job);
    // Each push is matched by one decrement, either in EraseWritebackPara or in EndJobHandler_.
    // Stop waits for this count to reach 0.
    ++m_nRunningJobs;
    // A query before the copy's first report reads the job's keys.
    job->m_Status.Reset(p);
    return true;
}

bool CiSCSIServer::EqualJobQueued_(const JobPtr& job)
{
    const write_back_para& p = job->m_Para;
    boost::mutex::scoped_lock lock(m_Mutex);
    return FindWriteDiskCommand_(p.SystemDiskID, p.ComputerID, p.PersonalID, p.WriteType) != nullptr;
}

CiSCSIServer::JobPtr CiSCSIServer::FindWriteDiskCommand_(uint32_t disk, uint32_t computer, uint32_t personal,
                                                        int kind)
{
    // Linear scan in queue order; the first match wins.
    for (auto& job : m_WriteBackList)
        if (job->HasKey(disk, computer, personal, kind))
            return job;
    return nullptr;
}

bool CiSCSIServer::EraseWritebackPara(const JobPtr& job, bool countedUntilEnd)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto it = std::find(m_WriteBackList.begin(), m_WriteBackList.end(), job);
    if (it == m_WriteBackList.end())
        return false;
    m_WriteBackList.erase(it);
    // With countedUntilEnd the job leaves the list but stays counted until its handler calls
    // EndJobHandler_. Stop therefore keeps waiting until the handler is done.
    if (!countedUntilEnd)
        --m_nRunningJobs;
    // Wakes Stop's wait so it can recheck the count.
    m_JobsEnded.notify_all();
    return true;
}

void CiSCSIServer::EndJobHandler_()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    --m_nRunningJobs;
    m_JobsEnded.notify_all();
}

bool CiSCSIServer::StopWriteDiskThread(uint32_t disk, uint32_t computer, uint32_t personal, int kind, JobPtr* out)
{
    JobPtr job;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        // The lock covers only the lookup. The flag is set afterwards, the job stays listed, and
        // it is the job itself that stops at its next check.
        job = FindWriteDiskCommand_(disk, computer, personal, kind);
    }
    if (!job)
        return false;
    job->m_nAbort = 1;
    if (out)
        *out = job;
    return true;
}

size_t CiSCSIServer::WriteBackCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_WriteBackList.size();
}

boost::asio::io_context& CiSCSIServer::NextConnectionService()
{
    // Connection services are handed out in turn.
    return m_pIOServicePool->GetIOService(m_pIOServicePool->GetNextServiceId());
}

std::string CiSCSIServer::GetOptionUtf8(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_Option.m_Mutex);
    // With no settings record loaded, text reads empty and numbers read 0.
    return m_Option.m_pOption ? m_Option.m_pOption->GetItemDataUtf8(id) : std::string();
}

int64_t CiSCSIServer::GetOptionVal(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_Option.m_Mutex);
    return m_Option.m_pOption ? m_Option.m_pOption->GetItemDataVal(id) : 0;
}

void CiSCSIServer::clear()
{
    // The job threads are joined before the sector pool's memory is given back.
    m_pJobPool->join_all();
    m_pSectorPool->Unload();
}

// ---- start and stop ----------------------------------------------------------

size_t CiSCSIServer::ConnectionThreads(int64_t computers)
{
    // Up to 19 computers gives 10 threads and above 401 gives 200. Between them it is half,
    // rounded down: 100 computers give 50, and 401 give 200. A negative count also gives 10.
    if (computers <= 19)
        return kMinConnectionThreads;
    if (computers > 401)
        return kMaxConnectionThreads;
    return static_cast<size_t>(computers / 2);
}

bool CiSCSIServer::Start()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    // The core lock is held for the whole start, so a concurrent Start or Stop waits. A second
    // start returns false.
    if (m_bStarted.load())
        return false;
    ChangeServiceStatus(SERVICE_STARTING);
    m_nStartTime = std::time(nullptr);
    m_Option.Load();
    m_Log.StartLog(m_Option.GetProgramFolder(), L"iSCSIlog");
    if (m_Option.LastReadFailed())
    {
        // Running on defaults would let the first save write them over the
        // administrator's settings: nothing opens, nothing is saved.
        ORVANE_LOG(L"iSCSI Server Start refused: the settings file "
                   << m_Option.m_OptionFile.m_sFilePath.wstring() << L" cannot be read");
        ChangeServiceStatus(SERVICE_STOPPED);
        return false;
    }
    ORVANE_LOG(L"iSCSI Server Start, version: " << kVersion);
    // The job pool is running before anything below posts to it.
    m_pJobPool->StartIOThread();
    {
        // The settings take the list as a boost pointer; it keeps ours alive.
        const std::shared_ptr<CAdapterInfo> adapters = GetAdapterInfo();
        // The no-op deleter leaves ownership with the captured shared pointer, which keeps the
        // list alive as long as the boost pointer.
        m_Option.UpdateVolumes(boost::shared_ptr<CAdapterInfo>(adapters.get(), [adapters](CAdapterInfo*) {}));
    }
    // Before any disk opens, so that disk I/O takes its blocks from the pool.
    m_pSectorPool->Load(kSectorPoolBytes);

    m_VirDiskManager.Load();
    m_VirDiskManager.SweepUploadLeftovers();
    m_ConnectManager.Load();
    m_PersonalManager.Load();

    int64_t computers = 0;
    {
        boost::mutex::scoped_lock registry(m_ConnectManager.m_UserMutex);
        // Sessions minus new users gives the computer count that sizes the connection pool.
        computers = static_cast<int64_t>(m_ConnectManager.m_Sessions.size()) - m_ConnectManager.m_nNewUsers;
    }
    for (size_t n = ConnectionThreads(computers); n > 0; --n)
        m_pIOServicePool->StartIOThread();
    m_pIOServicePool->StartStandaloneThread(m_ConnectManager.m_AcceptService, kAcceptThreads);
    m_ConnectManager.Listen();

    StartDHCP();

    {
        boost::mutex::scoped_lock timer(m_TimerMutex);
        m_nTickCount = 0;
        // An armed timer from an earlier start is cancelled before its interval and callback are
        // replaced.
        if (m_Timer.m_bArmed.load())
            m_Timer.Cancel();
        m_Timer.m_Interval = boost::posix_time::microseconds(1000000);
        m_Timer.m_Callback = [this] { return OnTime(); };
        m_Timer.Restart_timer();
    }
    m_bStarted = 1;
    // Stop bumps the generation under the same mutex. If the start takes generation 1 and Stop
    // raises it to 2 before the job runs, the posted job finds a mismatch and makes no "started"
    // report.
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> report(m_StartedReportMutex);
        generation = ++m_nStartGeneration;
    }
    PostJob([this, generation] {
        // Not the core lock: Stop holds it while it joins this pool.
        std::lock_guard<std::mutex> report(m_StartedReportMutex);
        if (generation == m_nStartGeneration)
            ChangeServiceStatus(SERVICE_STARTED);
    });
    return true;
}

int CiSCSIServer::Stop()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (!m_bStarted.load())
        return 0;
    {
        // A "started" report not yet made is never made now.
        std::lock_guard<std::mutex> report(m_StartedReportMutex);
        ++m_nStartGeneration;
    }
    ChangeServiceStatus(SERVICE_STOPPING);
    // Each listed job sees its cancel flag at its next block.
    for (auto& job : m_WriteBackList)
        job->m_nAbort = 1;
    // The jobs hold disks, computers and the registry: they end (at their
    // next block) before any manager unloads, and send their final report
    // before the stop returns and their owners may go. The wait lets the
    // core lock go, which they take to leave the list and to end.
    m_JobsEnded.wait(lock, [this] { return m_nRunningJobs == 0; });
    {
        boost::mutex::scoped_lock timer(m_TimerMutex);
        // The callback is cleared under the timer lock before an armed timer is cancelled.
        m_Timer.m_Callback = nullptr;
        if (m_Timer.m_bArmed.load())
            m_Timer.Cancel();
    }

    // StopDHCP requires the core lock, which is held here.
    StopDHCP();

    m_ConnectManager.Stop();
    m_PersonalManager.Stop();
    // Connection work not yet run is dropped; nothing of pool A runs on.
    m_pIOServicePool->join_all();
    m_ConnectManager.Unload();
    m_VirDiskManager.Unload();
    m_PersonalManager.Unload();
    // The job list is cleared after the wait has seen the running count reach 0.
    m_WriteBackList.clear();
    // The restore points that waited for an answer stay as they are.
    m_ConfirmList.clear();
    ORVANE_LOG(L"iSCSI Server Stop.");
    m_bStarted = 0;
    ChangeServiceStatus(SERVICE_STOPPED);
    return 1;
}

bool CiSCSIServer::OnTime()
{
    // Start resets the counter to 0, so the first tick after a start reads 1.
    const uint32_t tick = ++m_nTickCount;
    // At one tick a second, this covers roughly the first ten minutes after a start.
    if (tick <= kAdapterCheckTicks)
        RegetAdapterInfo();
    // Every sixtieth tick, that is once a minute.
    if (tick % 60 == 0)
    {
        // Posted: the tick holds the timer lock, which start and stop take
        // while they hold the core lock that the check needs.
        PostJob([this] {
            CheckNewSaveSubDisk();
            // Commands no client program has acknowledged go out again.
            m_ConnectManager.ReSendClientCommandToUser();
        });
    }
    return true;
}
