// CServer: the console service of the server program. It listens on the
// console port (main setting AdminPort), runs its own event loop on one
// thread (every accept, read and command of every console), starts and
// stops the server core through the management API, and keeps mirror
// tables of the core's objects for the consoles.
//
// Lock order: the table lock, the program settings' lock, the connection
// manager's lock, a connection's send lock; the job listeners' lock only
// before a connection's send lock. No management-API call is made
// under the table lock: the API's own locks and its status callbacks (which
// take the table lock) would otherwise close a cycle.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem/path.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "OrvaneDll/message/ConnectionManager.h"
#include "OrvaneDll/message/ConsoleHandler.h"
#include "OrvaneDll/records/ListDataDisk.h"
#include "OrvaneDll/records/ListDataHardDisk.h"
#include "OrvaneDll/records/ListDataPersonal.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneDll/records/OptionMain.h"

struct _writebackstatus;

// The program settings, published by main while the service runs.
extern std::shared_ptr<COptionMain> g_OptionMain;

// Console command codes and result notices the service answers itself.
enum ConsoleCommand_ : uint16_t
{
    CONSOLE_RESULT_OK = 0,
    CONSOLE_RESULT_FAIL = 1,
    CONSOLE_RESULT_RESTART = 2,
    CONSOLE_LOGIN = 3,
    CONSOLE_START_CORE = 4,
    CONSOLE_STOP_CORE = 5,
    CONSOLE_SAVE_DISK = 10,
    CONSOLE_SAVE_PROGRESS = 11,
    CONSOLE_EXPORT_SETTINGS = 16,
    CONSOLE_IMPORT_SETTINGS = 17,
    CONSOLE_COMPUTER_STATUS = 19,
    CONSOLE_SERVER_STATUS = 20,
    CONSOLE_RESTART_CORE = 25,
    CONSOLE_IMAGE_SIZE = 32,
    CONSOLE_IMAGE_SET_SIZE = 33,
    CONSOLE_IMAGE_READ = 34,
    CONSOLE_IMAGE_WRITE = 35,
    CONSOLE_IMAGE_CLOSE = 36,
    CONSOLE_IMPORT_SERVER = 37,
    CONSOLE_CLIENT_COMMAND = 38,
    CONSOLE_PROFILE_SAVE = 98,
    CONSOLE_PROFILE_SAVE_REPLY = 99,
    CONSOLE_PROFILE_LOAD = 100,
    CONSOLE_PROFILE_LOAD_REPLY = 101,
    CONSOLE_PROFILE_DELETE = 153,
    CONSOLE_PROFILE_DELETE_REPLY = 154,
    CONSOLE_CANCEL_SAVE = 103,
    CONSOLE_MULTICAST_START = 106,
    CONSOLE_MULTICAST_STOP = 107,
    CONSOLE_MULTICAST_QUERY = 110,
    CONSOLE_MULTICAST_DISK = 113,
    CONSOLE_MULTICAST_DISK_REPLY = 114,
    CONSOLE_MULTICAST_CANCEL = 115,
    CONSOLE_MULTICAST_CANCEL_REPLY = 116,
    CONSOLE_COMPRESS_DISK = 130,
    CONSOLE_COMPRESS_PROGRESS = 131,
    CONSOLE_CANCEL_COMPRESS = 132,
    CONSOLE_FIX_EDITION = 161,
};

// Message numbers of the result notices sent here.
enum ConsoleNotice_ : uint64_t
{
    NOTICE_CORE_STARTED = 7,
    NOTICE_CORE_STOPPED = 8,
    NOTICE_CORE_RESTARTED = 12,
    NOTICE_SETTINGS_IMPORTED = 6,
    NOTICE_EDITION_FIXED = 58,
};

class CServer : public CConsoleHandler
{
public:
    // Listen attempts and the growth of the pause between them.
    static constexpr int kListenAttempts = 10;
    static constexpr int kListenStepMillis = 100;
    static constexpr int kListenBacklog = 4096;

    CServer();
    ~CServer();
    CServer(const CServer&) = delete;
    CServer& operator=(const CServer&) = delete;

    // 1 listening (the core start is posted to the service's thread), 0 when
    // the console port could not be opened (nothing runs then).
    int Start();
    // Closes the listener and every console, then the core with the web
    // server. Not from the service's thread. 1.
    int Stop();

    int StartListen();
    int StopListen();

    // The core start: 0 when one runs already or no new core could be made,
    // else the core's start result.
    int StartIscsi(int flag);
    // With flag 1 the web server is stopped and deleted too.
    int StopIscsi(int flag);
    int OnStartIscsiCmd(CConnectionClient* client, int restart);
    int OnStopIscsiCmd();

    // Empties every mirror table under the table lock.
    void clearall();

    bool handle_message(CConnectionClient* client, CMessage& msg) override;

    // Core status callback (context: the service).
    static void onServiceStatusChange_callbackfun(int status, void* context);
    void onServiceStatusChange(int status);
    // The last status the core reported: 0 starting, 1 started, 2 stopping,
    // 3 stopped; -1 before any.
    int ServiceStatus() const { return m_nServiceStatus.load(); }

    // The console port while listening (0 otherwise).
    uint16_t ListenPort() const { return m_nListenPort.load(); }
    size_t ConsoleCount() { return m_ConnectionManager.Count(); }

    // A result notice (0 success, 1 failure, 2 restart needed) to one console.
    static bool SendResult(CConnectionClient* client, uint16_t code, uint64_t number);

private:
    boost::asio::io_context m_ioContext;
    boost::asio::ip::tcp::acceptor m_acceptor;
    CConnectionManager m_ConnectionManager;
    std::shared_ptr<CConnectionClient> m_pNewConnection;
    std::shared_ptr<std::thread> m_pThread;

public:
    // Mirror tables of the core's objects, guarded by m_TableMutex.
    CListDataDisk m_ListDisk;
    CListDataUserClass m_ListDiskClass;
    CListDataUser m_ListUser;
    CListDataUserClass m_ListUserClass;
    CListDataStatus m_ServerStatus;
    CListDataMulticast m_MulticastStatus;
    CListDataPersonal m_ListPersonal;
    CListDataUserClass m_ListPersonalClass;
    CListDataHardDisk m_ListHardDisk;
    boost::recursive_mutex m_TableMutex;

private:
    std::atomic<int> m_nServiceStatus{-1};
    // The one open disk handle of the image commands; the service's thread
    // uses it, the core's stop closes it from the stopping thread.
    std::mutex m_HandleMutex;
    struct ORVANEDISK_VirDiskHandle* m_pApiHandle = nullptr;
    std::atomic<uint16_t> m_nListenPort{0};

    void accept_thread();
    void StartAccept();
    void handle_accept(const boost::system::error_code& error);
    void handle_stop();

    // Command 3: the new logged-in flag.
    int OnLogin(CConnectionClient* client, CMessage& msg);

    // ---- service control, image access and client commands (ServerCommands.cpp)
    // Keeps the open handle when it names the same disk (ID and kind), else
    // closes it and opens that disk; whether a handle is open after.
    bool OpenImageDisk(uint32_t id, uint32_t kind);
    void CloseAPIHandle();
    bool OnServiceCommand(CConnectionClient* client, uint16_t command);
    bool OnImageCommand(CConnectionClient* client, CMessage& msg);
    bool OnClientCommand(CMessage& msg);

    // ---- disk jobs (ServerJobs.cpp)
    // 10 save or merge, 130 compress, 103 and 132 their cancels, 161 repair.
    bool OnJobCommand(CConnectionClient* client, CMessage& msg);
    // Progress of the console's jobs (context: the service); each goes to
    // the console that started the job while it is still connected.
    static void onsavedisk_callbackfun(struct _writebackstatus* status, void* context);
    static void oncompressdisk_callbackfun(struct _writebackstatus* status, void* context);
    void OnJobProgress(struct _writebackstatus* status, uint16_t finalCode, uint16_t progressCode);
    // A job's listener: the console by a weak reference (a console that
    // leaves is not kept alive by its job), and the reports that came
    // before the job's start was answered, sent right after that answer.
    struct JobListener_
    {
        std::weak_ptr<CConnection> console;
        bool answered = false;
        std::vector<std::array<uint64_t, 3>> held;  // code, param 1, param 2
    };
    std::mutex m_JobMutex;  // the two below; only a console's send lock is taken under it
    std::map<uintptr_t, JobListener_> m_JobListeners;
    uintptr_t m_nNextJobToken = 0;

    // ---- settings, status and import (ServerSettings.cpp)
    bool OnSettingsCommand(CConnectionClient* client, CMessage& msg);

    // ---- multicast (ServerMulticast.cpp)
    bool OnMulticastCommand(CConnectionClient* client, CMessage& msg);

    // ---- settings profiles (ServerProfiles.cpp)
    // The program folder: where the program settings file lies.
    static boost::filesystem::path ProgramFolder();
    // The three settings files a profile holds, in order.
    static std::list<boost::filesystem::path> GetSetFiles();
    // 98 save, rename or overwrite; 100 load or reset; 153 delete. Each
    // answers with its reply code and param 1 = 1 done, 0 failed.
    bool OnProfileSave(CConnectionClient* client, CMessage& msg);
    bool OnProfileLoad(CConnectionClient* client, CMessage& msg);
    bool OnProfileDelete(CConnectionClient* client, CMessage& msg);
    // Whether a console at 127.0.0.1 may log in without the password: its
    // socket belongs to root or to the daemon's own user.
    bool TrustedLocalPeer(CConnectionClient* client);

public:
    // ---- lists, status tables and record changes (ServerRecords.cpp)
    // Whether the service answers the code with the three handlers below.
    static bool IsRecordCommand(uint16_t command);
    bool OnRecordCommand(CConnectionClient* client, CMessage& msg);

    // ---- change events and status pushes (ServerEvents.cpp)
    // The record as one element (its ID and the columns of `kind`: 1
    // persisted, 2 status) with param 1 = its ID, to `client` or, when
    // null, to every logged-in console; whether it was queued.
    bool SendAllCallback(const TreeListItemPtr& record, uint16_t command, CConnectionClient* client, int kind = 1);
    // Every record of the table passing `filter` with its status columns,
    // exported under the table lock; whether it was queued.
    bool SendAllStatus_(uint16_t command, uint64_t p1, CConnectionClient* client, CListDataBase& table,
                        const ListDataFilter& filter);
    // The core is asked first (not under the table lock), then the table goes.
    void SendAllDiskStatus(uint64_t p1, CConnectionClient* client);
    void SendAllUserStatus(int selection, uint64_t p1, CConnectionClient* client);
    void SendAllPersonalStatus(int selection, uint64_t p1, CConnectionClient* client);
    void SendAllDiskCacheStatus(uint64_t p1, CConnectionClient* client);
    // What the service does at each status the core reports.
    void OnServiceStatusEvents(int status);

    // Callbacks handed to the management API at status 0 (context: the
    // service). They run on the thread that made the change, often with
    // the changing manager's lock held: they take the table lock after it
    // and never call back into the API.
    static void onaddvirdisk_callbackfun(_virdiskinfo* info, void* context);
    static void oneditvirdisk_callbackfun(_virdiskinfo* info, void* context);
    static void onadduser_callbackfun(_userinfo* image, void* context);
    static void onedituser_callbackfun(_userinfo* image, void* context);
    static void onlineuser_callbackfun(_userstatus* status, void* context);
    static void onadduserclass_callbackfun(_userclasinfo* info, int kind, void* context);
    static void onedituserclass_callbackfun(_userclasinfo* info, int kind, void* context);
    static void ondeluserclass_callbackfun(unsigned id, int kind, void* context);
    static void onaddpersonal_callbackfun(_personalinfo* info, void* context);
    static void oneditpersonal_callbackfun(_personalinfo* info, void* context);
    static void onlinepersonal_callbackfun(_userstatus* status, void* context);
    static void onoptionchange_callbackfun(const wchar_t* xml, void* context);
    static void OnDiskCacheAdd_callback(_DRAVCEL_DISK_INFOSTATUS* info, void* context);
    static void OnDiskCacheEdit_callback(_DRAVCEL_DISK_INFOSTATUS* info, void* context);
    static void OnDiskCacheUpdate_callback(_DRAVCEL_DISK_INFOSTATUS* info, void* context);
    static void onerror_callbackfun(unsigned type, unsigned code, void* context);
    static void ongetdiskstatus_callbackfun(_viddiskstatus* status, void* context);
    static void ongetuserstatus_callbackfun(_userstatus* status, void* context);
    static void ongetpersonalstatus_callbackfun(_userstatus* status, void* context);

    void onaddvirdisk(const _virdiskinfo& info);
    void oneditvirdisk(const _virdiskinfo& info);
    void onadduser(const uint8_t* image);
    void onedituser(const uint8_t* image);
    void onlineuser(const _userstatus& status);
    void onadduserclass(const _userclasinfo& info, int kind);
    void onedituserclass(const _userclasinfo& info, int kind);
    void ondeluserclass(unsigned id, int kind);
    void onaddpersonal(const _personalinfo& info);
    void oneditpersonal(const _personalinfo& info);
    void onlinepersonal(const _userstatus& status);
    void onoptionchange(const wchar_t* xml);
    void onerror(unsigned type, unsigned code);

private:
    // The class mirror of kind 3, 4 or 5; null for other kinds.
    CListDataUserClass* ClassTable(int kind);
};
