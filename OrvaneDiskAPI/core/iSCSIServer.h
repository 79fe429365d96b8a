// The root object of the server core. Every disk object and manager is
// made with a reference to it and reaches through it the sector-block
// pool, the settings store, the two worker pools and the statistics at the
// top of the meter chain. The core also keeps the list of disk jobs that
// are queued or running, at most one per job key, under the core lock.
//
// Start brings the managers up in a fixed order (settings, log, pools,
// sector blocks, disks, computers, personal users, listeners, timer) and
// Stop takes them down in reverse; a core is started at most once.
//
// Lock order: the core lock is the outermost lock of the core and is not
// recursive; status listeners for 0, 2 and 3 run while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/SharedSlot.h"
#include "OrvaneDiskAPI/core/WriteBack.h"
#include "OrvaneDiskAPI/foundation/ThreadManager.h"
#include "OrvaneDiskAPI/personal/PersonalManager.h"
#include "OrvaneDiskAPI/records/OptioniSCSI.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/core/NoticeRelay.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManager.h"
#include "OrvaneDiskAPI/web/DravcelManager.h"
#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/foundation/DiskLog.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/records/ListDataStatus.h"

#include <boost/json/object.hpp>
#include <rapidjson/document.h>

class CSCSILun;
class CMarkup;
class CVirtualDiskPartitions;

// Service status reported to the two listeners.
enum ServiceStatus_ : int
{
    SERVICE_STARTING = 0,
    SERVICE_STARTED = 1,
    SERVICE_STOPPING = 2,
    SERVICE_STOPPED = 3,
};

class CAdapterInfo;
class CDHCPserver;
class CTftpServer;
struct dhcpinfo_;

class CiSCSIServer : public CDiskLog
{
public:
    // Bytes of 64 KiB blocks the start reserves in the sector pool.
    static constexpr uint64_t kSectorPoolBytes = 200ull * 1024 * 1024;

    using StatusListener = std::function<void(int status)>;
    using ErrorListener = std::function<void(unsigned, unsigned)>;
    // Free and total physical memory in bytes; returns the load in percent.
    using MemoryLoadSource = std::function<int(unsigned long long& freeBytes, unsigned long long& totalBytes)>;
    // A fresh reading of the machine's adapters.
    using AdapterSource = std::function<std::shared_ptr<CAdapterInfo>()>;
    using JobPtr = std::shared_ptr<_writebackcommand>;

    // The version the start writes into the log.
    static constexpr const wchar_t* kVersion = L"1.8.6969.20221207";
    // Connection threads at start: half the computers, within these bounds.
    static constexpr size_t kMinConnectionThreads = 10, kMaxConnectionThreads = 200;
    // Threads of the listeners' service.
    static constexpr size_t kAcceptThreads = 10;

    // Ticks after the start during which the adapters are checked again.
    static constexpr uint32_t kAdapterCheckTicks = 600;
    // Memory load above which the disks give back their cached memory.
    static constexpr int kMemoryLoadLimit = 95;

    // The one core of the process as the management API keeps it; read it
    // through AcquireIscsiServer (api/ServiceApi.h).
    static CSharedSlot<CiSCSIServer> g_liSCSIServers;

    // Settings in the running program's folder. Starts no thread, opens
    // nothing, loads nothing; the CPU meter takes its first reading.
    CiSCSIServer();
    // Settings in another program folder (tests, tools).
    explicit CiSCSIServer(const boost::filesystem::path& programFolder);
    // Stops a started core first.
    ~CiSCSIServer();
    CiSCSIServer(const CiSCSIServer&) = delete;
    CiSCSIServer& operator=(const CiSCSIServer&) = delete;

    // ---- start and stop
    // Reports 0, loads the settings (a settings file that exists but cannot
    // be read ends the start here: logged, status 3, false), starts the log, the job pool and the
    // sector pool, loads disks, computers and personal users, sizes the
    // connection pool, opens the listeners, arms the one-second timer and
    // posts status 1. The steps' own failures are logged by them and do not
    // stop the start. False, doing nothing, when already started.
    bool Start();
    // Reports 2, cancels the disk jobs and waits for them to end, stops the timer, the registry and the
    // personal users, joins the connection pool, unloads computers, disks and
    // personal users, logs and reports 3. 0, doing nothing, when not started.
    int Stop();
    // The one-second tick; always true (re-arm).
    bool OnTime();
    // Threads the start gives the connection pool for this many computers.
    static size_t ConnectionThreads(int64_t computers);

    // Calls listener 1, then listener 2 (an empty one is skipped); 1.
    // Listeners may be set from any thread while a status is reported.
    int ChangeServiceStatus(int status);
    void SetStatusListener1(StatusListener listener);
    void SetStatusListener2(StatusListener listener);
    // Stored for the management API; nothing in the core fires it.
    void SetErrorListener(ErrorListener listener);

    // Gives the disks' cached memory back when the memory load is above
    // kMemoryLoadLimit, logging it; 1. Nothing schedules it.
    int ReleaseMemory();
    MemoryLoadSource m_fnMemoryLoad;

    // ---- status reports (iSCSIServerStatus.cpp); none needs the core lock
    // 0 (untouched) for a null record or a size tag other than 64; else
    // every field but CpuTemperature filled, 1.
    int GetStatus(_serverstatus* record);
    // The twelve dashboard keys, in both JSON libraries' forms; 1.
    int GetStatus(boost::json::object& out);
    int GetStatus(rapidjson::Value& out, rapidjson::Document::AllocatorType& allocator);
    // The same keys, all 0 and Partitions "".
    static int GetStopedStatus(boost::json::object& out);
    // `rows` (one object) and `total` of a job's progress; null leaves `out`.
    static void WriteStatusToJsonFormat(_writebackstatus* record, boost::json::object& out);
    // The registry's status rows of the ";"-separated computers (all when empty).
    int GetComputerStatus(boost::json::object& out, const std::wstring& ids);
    // Percent busy since the previous reading of anyone; -1 unreadable.
    // Its readings are made under m_CpuMutex: the status is asked for
    // from the console and the web threads at once.
    CCPUUseRate m_CPUUseRate;
    std::mutex m_CpuMutex;

    // Queues a disk job (growing the job pool first); false when a job with
    // the same key is already queued.
    bool StartRecycleThread(const JobPtr& job);
    // The first queued job with the key; the caller holds the core lock.
    JobPtr FindWriteDiskCommand_(uint32_t disk, uint32_t computer, uint32_t personal, int kind);
    // Removes that very job; false when it is not queued.
    bool EraseWritebackPara(const JobPtr& job);
    // Sets the cancel flag of the job with the key; the job goes to `out`
    // when found and asked for.
    bool StopWriteDiskThread(uint32_t disk, uint32_t computer, uint32_t personal, int kind, JobPtr* out);
    // Jobs queued or running.
    size_t WriteBackCount();

    // ---- the disk jobs' entries (iSCSIServerWriteBack.cpp)
    // A job from a JSON command object (member names in any letter case);
    // null when the value is no object. The boost.json form reports to the
    // web listener holding `token`; the rapidjson form to nobody.
    JobPtr JsonCommandToWritebackCommand(const rapidjson::Value& value, int kind);
    JobPtr JsonCommandToWritebackCommand(const boost::json::value& value, int kind, const std::string& token);
    // Starts a job by its kind: 4 a compression; else a save (a computer
    // given) or a merge (none). Nonzero when queued.
    int SaveWriteBack(write_back_para* request);
    int SaveWriteBack(JobPtr job);
    int SaveWriteBack(const rapidjson::Value& value, int kind);
    // On success the job's status goes into the reply.
    int SaveWriteBack(const boost::json::value& value, boost::json::object& reply, const std::string& token,
                      int kind);
    // Progress of the job the command names; one not queued reads 100.
    int QueryWriteBack(const boost::json::value& value, boost::json::object& reply, int kind);
    int QueryWriteBack(const rapidjson::Value& value, rapidjson::Document& reply, int kind);
    // Sets the named job's cancel flag; 1 when it was queued.
    int CancelWriteBack(const boost::json::value& value, boost::json::object& reply, int kind);
    int CancelWriteBack(const rapidjson::Value& value, int kind);
    // A web job's report as a notice for the listener with its token.
    void onsavedisk(_writebackstatus* status);
    static void onsavedisk_callbackfun(_writebackstatus* status, void* context);
    // Where web jobs' notices go (the web server's token-matched push);
    // while unset there is no web server and they are dropped.
    using JobNoticeSink = std::function<void(const boost::json::object& notice, const std::string& token)>;
    void SetJobNoticeSink(JobNoticeSink sink);
    // The administrator's save of a computer's write cache; 1 when queued.
    int SaveWriteBackUser(JobPtr job);
    // Tests fail a job's step by its name by answering true, or make it
    // throw: "start" before the copy, "copy" after it (as a failed last
    // write), "tree", "switch", "replace". Unset runs every step.
    using JobFault = std::function<bool(const char* step)>;
    void SetJobFault(JobFault fault);

    // ---- compression and repair (iSCSIServerCompress.cpp)
    int CompressDisk(write_back_para* request);
    int CompressDisk(JobPtr job);
    int CompressDiskThreadFun(std::shared_ptr<CVirtualDiskPartitions> reader, std::shared_ptr<CVirtualDisk> image,
                              JobPtr job);
    // 1 when the repair was posted; 0 refused (logged).
    int FixWin7Pro(uint32_t id);
    // Posted (1) or run here (the step's result).
    int FixWin7Pro(std::shared_ptr<CVirtualDisk> disk, int post);

    // Joins the job pool's threads and gives the sector pool's memory back.
    void clear();

    bool IsStarted() const { return m_bStarted.load() != 0; }
    const std::shared_ptr<CSector4KPool>& GetSectorPool() const { return m_pSectorPool; }
    const std::shared_ptr<CThreadManager>& GetIOServicePool() const { return m_pIOServicePool; }
    const std::shared_ptr<CThreadManager>& GetJobPool() const { return m_pJobPool; }
    // The next I/O service of the connection pool, in turn.
    boost::asio::io_context& NextConnectionService();
    // Runs `job` later on the next I/O service of the job pool, without any
    // lock of the caller.
    template <class F>
    void PostJob(F&& job)
    {
        boost::asio::post(m_pJobPool->GetIOService(m_pJobPool->GetNextServiceId()), std::forward<F>(job));
    }

    // A main setting of the settings' root record, under the settings lock:
    // as UTF-8 text, and as a number (the column default when unset).
    std::string GetOptionUtf8(uint32_t id);
    int64_t GetOptionVal(uint32_t id);

    COptionISCSI m_Option;
    CLogSystem m_Log;
    std::atomic<int> m_bStarted{0};
    std::atomic<uint32_t> m_nTickCount{0};
    std::atomic<std::time_t> m_nStartTime{0};
    std::shared_ptr<CSector4KPool> m_pSectorPool;
    std::shared_ptr<CThreadManager> m_pIOServicePool;  // connections
    std::shared_ptr<CThreadManager> m_pJobPool;        // timer, status 1, disk jobs
    // The computer registry; its listener runs on a standalone service of
    // the connection pool.
    CiSCSIConnectManager m_ConnectManager;
    boost::mutex m_Mutex;  // the core lock
    boost::condition_variable m_JobsEnded;  // a job left the job list

    // ---- change notices and the disk manager ----------------------------
    // Wraps the record as a notice for the web listeners: handed to the
    // attached sink, dropped while none is attached.
    void OnCommandToSSE(const boost::json::value& rows, unsigned total, const std::string& response,
                        const std::string& command)
    {
        m_Notices.PostChangeNotice(rows, total, response, command);
    }
    void AttachNoticeSink(CChangeNoticeSink* sink) { m_Notices.Attach(sink); }
    CNoticeRelay m_Notices;
    // Declared last: destroyed (unloaded) before what its disks use.
    CVirDiskManager m_VirDiskManager{*this};

    // ---- disks handed out by ID, and the personal users (iSCSIServerPersonal.cpp)
    // kind 1: the open personal disk of the computer with that ID, kind 2:
    // that of the personal user with that ID (both opened when needed and
    // counted as one more holder, at most 255); any other kind: the disk
    // manager's disk of that ID, open or not. Empty when there is none.
    std::shared_ptr<CVirtualDisk> GetDisk(uint32_t id, uint32_t kind);
    // One holder fewer of a disk GetDisk handed out; a personal disk closes
    // with its last holder unless its owner is logged in.
    void CloseDisk(const std::shared_ptr<CVirtualDisk>& disk);
    // The disk's ID (a personal disk's owner) and the GetDisk kind it came
    // from (1 computer, 2 personal user, 0 other); either may be null.
    void GetPersonalDiskID(const std::shared_ptr<CVirtualDisk>& disk, uint32_t* id, uint32_t* kind);
    // After the disk manager: a personal child disk reads through a base disk.
    CPersonalManager m_PersonalManager{*this, m_Notices};
    // The client disk-cache feature, reached from the web command sets only.
    CDravcelManager m_DravcelManager{*this};

    // ---- posted client commands (iSCSIServerPost.cpp)
    // Queues the command for the computer on the next service of the job
    // pool, so the caller never waits for the computer's lock; always 1.
    int SendCommandToUser_Post(const std::shared_ptr<CiSCSISession>& session, int type, uint64_t param,
                               const std::string& text);

    // The one-second timer on the job pool; ticks run under m_TimerMutex.
    boost::mutex m_TimerMutex;
    CDeadlineTimer<boost::mutex> m_Timer{m_pJobPool->GetIOService(0), m_TimerMutex};

    // ---- network boot: adapters, the DHCP record, DHCP and TFTP (iSCSIServerDhcp.cpp)
    // The adapter list, read at the first call.
    std::shared_ptr<CAdapterInfo> GetAdapterInfo();
    // Completes the record from the valid adapters.
    void InitAdapter(dhcpinfo_& record);
    // An unset value (0, 255.255.255.255) takes the dotted text's address.
    static void CheckDhcpInfo(uint32_t& value, const char* text);
    // The cached record, built first when there is none; with peers set,
    // its peer text becomes the peer servers the DHCP server knows now.
    std::shared_ptr<dhcpinfo_> InitDhcpPara(bool peers);
    // With EnableDHCP on: the registry's range, DHCP and TFTP started and
    // hooked to the registry. The caller holds the core lock.
    void StartDHCP();
    // The registry's hooks taken off, TFTP then DHCP stopped. The caller
    // holds the core lock.
    void StopDHCP();
    int RestartDHCP();  // under the core lock: StopDHCP, StartDHCP and 1; 0 while the core is stopped
    // Drops the cached DHCP record, so that the next use builds it again
    // (the adapters or a DHCP setting changed).
    void ResetDhcpInfo();
    // The periodic adapter check of the first ten minutes; 1. A list with
    // more valid adapters (or any list at tick 3) is adopted, and DHCP is
    // restarted on the job pool, never on the tick.
    int RegetAdapterInfo();
    // Whether `remote` lies in the subnet of the valid adapter whose address
    // is `local`; false for 0 or an address no adapter has.
    bool RemoteAndLocalIPAtSameMask(uint32_t remote, uint32_t local);
    // How adapters are read (CAdapterInfo::Init by default).
    AdapterSource m_fnReadAdapters;
    // Made after the registry, on the second and third standalone services
    // of the connection pool.
    boost::asio::io_context& m_DhcpService = m_pIOServicePool->get_standalone_io_service();
    boost::asio::io_context& m_TftpService = m_pIOServicePool->get_standalone_io_service();
    std::shared_ptr<CDHCPserver> m_pDHCPServer = MakeDHCPServer_();
    std::shared_ptr<CTftpServer> m_pTftpServer = MakeTftpServer_();

private:
    std::shared_ptr<CDHCPserver> MakeDHCPServer_();
    std::shared_ptr<CTftpServer> MakeTftpServer_();
    std::mutex m_NetbootMutex;  // the two pointers below are replaced whole
    std::shared_ptr<CAdapterInfo> m_pAdapterInfo;
    std::shared_ptr<dhcpinfo_> m_pDhcpInfo;

public:
    // ---- saving a client's write cache (iSCSIServerWriteBack.cpp)
    // The automatic save of one cached unit of a computer that left in
    // super-user mode 3, into a new restore point named `name`; 1 when
    // queued. Every end lets one of the session's pending saves go.
    int SaveWriteBackAuto(std::shared_ptr<CSCSILun> unit, std::shared_ptr<CiSCSISession> session, uint8_t confirm,
                          std::wstring name);
    // The job: the unit's cache into `child` (into `disk` when null).
    int SaveWriteBackThreadFun(std::shared_ptr<CSCSILun> unit, std::shared_ptr<CVirtualDisk> disk,
                               std::shared_ptr<CVirtualDisk> child, std::shared_ptr<CiSCSISession> session, JobPtr job);
    // kind 0 a disk, 1 a computer's personal disk, 2 a personal user's
    // disk; time 0 is now.
    bool UpdateVirDiskLastWriteTime(uint32_t id, uint32_t kind, int64_t time);

    // ---- restore-point merge and the client's confirmation (iSCSIServerRestore.cpp)
    // Client commands of an automatic save and of the merge after the answer.
    enum SaveCommand_ : int
    {
        SAVECMD_SAVE_PROGRESS = 14,  // percent
        SAVECMD_SAVE_END = 15,       // result; 1 from the minute check
        SAVECMD_SAVE_RUNNING = 16,   // the new restore point's ID: the computer runs on it
        SAVECMD_MERGE_PROGRESS = 17, // percent
        SAVECMD_MERGE_END = 18,      // result; 1 when the answer kept the restore point
    };
    // Minute checks a saved restore point waits for the answer before it is removed.
    static constexpr int32_t kConfirmChecks = 600;

    // Merges the restore point `SystemDiskID` into its parent: refused (0,
    // logged) unless it is the one disk below an open parent that is its
    // down disk; 1 when queued.
    int SaveWriteBackRestore(JobPtr job);
    // The merge job; moves the computers to the parent and deletes the
    // restore point after a merge, or after a failed one the client asked for.
    int SaveWriteBackRestoreThreadFun(std::shared_ptr<CVirtualDisk> point, std::shared_ptr<CVirtualDisk> parent,
                                      JobPtr job);
    // The minute check of the saves that wait for the client's answer; 1.
    int CheckNewSaveSubDisk();
    // The client's answer to an automatic save into a new restore point:
    // kept while its level is allowed, else merged into its parent.
    int SaveWriteBackRestoreAuto(uint32_t computer, uint32_t disk);
    // Progress of automatic saves and of merges after the answer, as client commands.
    void OnSaveWriteBackAuto_Callback(_writebackstatus* status);
    static void OnSaveWriteBackAuto_Callback_static(_writebackstatus* status, void* context);
    // The saves waiting for an answer, in order of entry.
    std::vector<JobPtr> ConfirmJobs();

private:
    void EndSave_(const std::shared_ptr<CiSCSISession>& session);
    // Client commands of the jobs leave one at a time in the order queued,
    // so a job's progress never passes its end.
    void QueueJobCommand_(uint32_t computer, int type, uint64_t param);
    void DrainJobCommands_();
    struct JobCommand_
    {
        uint32_t computer;
        int type;
        uint64_t param;
    };
    std::mutex m_JobCommandMutex;
    std::deque<JobCommand_> m_JobCommands;  // under m_JobCommandMutex
    bool m_bJobCommandsDraining = false;    // under m_JobCommandMutex
    std::mutex m_JobNoticeMutex;  // the two slots below
    std::shared_ptr<const JobNoticeSink> m_JobNoticeSink;
    std::shared_ptr<const JobFault> m_JobFault;
    bool JobFault_(const char* step);
    // The base disk at the root of `id`'s tree path; 0 when not in the tree.
    uint32_t BaseOf_(uint32_t id);
    // Whether a computer in super-user mode 1 boots a disk of that base's
    // tree: its cache is a save to come.
    bool SuperUserHolds_(uint32_t base);
    // A replacing compression and a save or merge over the same base, one
    // queued and the other asked for: the swap would drop the writes or the
    // new restore point. Core lock held.
    bool ConflictsWithQueued_(const JobPtr& job);
    // Whether a job with the same key is queued.
    bool EqualJobQueued_(const JobPtr& job);
    // Replaces `from` by `to` in the system disks of `only`, or of every
    // computer when null; the computers whose lists changed.
    std::vector<std::shared_ptr<CiSCSISession>> ChangeSysDisks_(uint32_t from, uint32_t to,
                                                                const std::shared_ptr<CiSCSISession>& only);
    // Moves those computers from `from` back to `to`.
    void ChangeSysDisksBack_(const std::vector<std::shared_ptr<CiSCSISession>>& moved, uint32_t from, uint32_t to);

    // The session hooks bound to the units, the disk manager and the
    // personal users of this core.
    void BindSessionServices_();
    // The default memory and adapter sources.
    void BindSources_();

    std::mutex m_ListenerMutex;  // the three listener slots; never held while one runs
    // Orders the posted "started" report with Stop's "stopping": a report of
    // an earlier start, or one that Stop overtook, is not made.
    std::mutex m_StartedReportMutex;
    uint64_t m_nStartGeneration = 0;  // under m_StartedReportMutex
    std::shared_ptr<const StatusListener> m_StatusListener1;
    std::shared_ptr<const StatusListener> m_StatusListener2;
    ErrorListener m_fnError;
    std::list<JobPtr> m_WriteBackList;
    // Successful automatic saves waiting for the client's answer; the
    // cancel-flag field counts their minute checks. Under the core lock.
    std::list<JobPtr> m_ConfirmList;
public:
    // ---- services of the client-program link (iSCSIServerClient.cpp) ----
    // A client's reported DHCP values made default (0) where the server's
    // own DHCP gives them anyway; 0, changing nothing, while DHCP is off.
    int ChangeToDHCPConfigDefault(uint32_t& dhcpServer, uint32_t& mask, uint32_t& gateway, uint32_t& dns1,
                                  uint32_t& dns2);
    // The administrator password (any when none is set), or with `personal`
    // also a personal user's name and password.
    bool CheckLogin(const std::wstring& user, const std::wstring& password, bool personal,
                    const std::shared_ptr<CiSCSISession>& session);
    // The user-log entry of a super-user login or a screen unlock; 1.
    int LogLogin(const std::wstring& user, const std::wstring& password,
                 const std::shared_ptr<CiSCSISession>& session);
    // The administrator password change of the web administration
    // (passwordOld, passwordNew, passwordNew1); 1 when stored and saved.
    // A failed save puts the old password back.
    int SetOptionChangePwd(const boost::json::object& request, boost::json::object* reply);
    // Announces changed main settings: 1 when the settings listener took them.
    int OnOptionChanged(boost::json::object* reply, unsigned total);
    std::function<void(const std::wstring& settingsXml)> m_fnOptionChanged;
    // The disk list one computer's client program receives (reply 78).
    bool GetOptionDiskList(const std::set<uint32_t>& systemDisks, CMarkup& document, int all,
                           uint32_t firstSystemDisk, const std::wstring& otherDisks);
    // Deletes a disk and those below it; a restore point's computers (only
    // `computer` when it is known) move to its parent first, and back when
    // the deletion fails. The disk manager's status; 1 while not started.
    int DelLun(uint32_t id, bool noFlush, bool removeFiles, uint32_t computer, boost::json::object* reply,
               std::set<uint32_t>* deleted);
    int SwitchUploadUser(uint32_t id);
    int SwitchUploadUsers_(const std::set<uint32_t>& ids);
    // ---- classes, deletions and client commands (iSCSIServerCommands.cpp)
    // Class kind 3 disk, 4 computer, 5 personal-user classes; any other
    // kind, or a stopped core, gives 0. Adds and edits hold the owning
    // manager's lock for the whole list operation.
    int AddUserClass(_userclasinfo* info, int kind);
    int EditUserClass(_userclasinfo* info, int kind);
    // One class object or an array of them; the reply form gets "rows" and
    // "total". 1 when every object was stored, else the failing one's result.
    int AddClasss(const rapidjson::Value& value, int kind);
    int AddClasss(const boost::json::value& value, int kind, boost::json::object& reply);
    int EditClasss(const rapidjson::Value& value, int kind);
    int EditClasss(const boost::json::value& value, int kind, boost::json::object& reply);
    // 1 when a class was deleted or the list is empty, else the last result.
    int DelClasss(const std::string& ids, int kind, boost::json::object* reply);
    // DelLun of each ID in ascending order; the last status, 0 for none.
    int DelLuns(const std::string& ids, bool removeFiles);

    // The registry's delivery of one command to the computers; after a
    // successful delayed local update (type 7, mode 8 or 9) the text's delay
    // becomes the server's default. 0 while stopped.
    int ClientCmdUser_(const std::set<uint32_t>& ids, int type, uint64_t param, const std::string& text);
    int ClientCmdUsers(const std::string& ids, int type, uint64_t param, const std::string& text);
    // IDs from request "IDs", value "para1", text "para2"; on success the
    // computers' status rows go into the reply. 1 for no ID.
    int ClientCmdUsers(const boost::json::value& request, int type, boost::json::object& reply);
    int RebootSaveUser(uint32_t id);
    int RebootSaveUsers_(const std::set<uint32_t>& ids);
    // The registry's multicast operations, whatever the started flag.
    int StartMulticast(uint32_t diskID, uint32_t localIPv4);
    int MulticastDisk(uint32_t diskID, uint32_t rate, uint32_t param, uint32_t payload, const std::string& text);
    int CancelMulticastDisk(uint32_t diskID);
    int QueryMulticast(_multicaststatus* status);
    int StopMulticast();

    // "pbkdf2-sha256$10000$<salt>$<key>" of the administrator password, empty
    // when none is set; the salt is made once and kept in the settings.
    // Empty without a password; `failed` tells a failure from that.
    std::string GetPasswordVerifier(bool* failed = nullptr);
    // Random source of the verifier's salt (RAND_bytes when null); tests inject failures.
    int (*m_pRandBytes)(unsigned char*, int) = nullptr;

private:
    boost::mutex m_VerifierMutex;
    std::wstring m_sVerifierPassword;
    std::string m_sVerifierSalt;
    std::string m_sVerifier;
};
