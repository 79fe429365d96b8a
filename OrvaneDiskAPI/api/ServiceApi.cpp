#include "OrvaneDiskAPI/api/ServiceApi.h"

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
constexpr rlim_t kCoreFileLimit = 524288000;  // 500 MiB
constexpr int kLastCoreOption = 67;           // the console port, 68, lives in the program settings
// Longest wait of Init for the deletion of the cores closed before.
constexpr std::chrono::minutes kDeletionWait{5};

WebServerFactory g_WebServerFactory = nullptr;
std::mutex g_FactoryMutex;
// Stands for the web server object's process-wide pointer.
CSharedSlot<IWebServerLink> g_WebServer;
// Serialises Init, Start and Close between the console and the web thread.
std::mutex g_ServiceMutex;
std::mutex g_FolderMutex;
// Orders listener changes with Init's hand-over of the pending listener;
// never taken while statuses are reported.
std::mutex g_ListenerMutex;
boost::filesystem::path g_ServerFolder;

// Cores closed and not yet deleted.
std::mutex g_DeleteMutex;
std::condition_variable g_DeleteDone;
size_t g_nDeleting = 0;

// Set when the last counted reference to a core is dropped.
struct CReaderRelease
{
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_bReleased = false;

    void Signal()
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bReleased = true;
        m_Done.notify_all();
    }
    void Wait()
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Done.wait(lock, [this] { return m_bReleased; });
    }
    bool WaitFor(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Done.wait_for(lock, timeout, [this] { return m_bReleased; });
    }
};

// The references' deleter does not delete: the last reader only tells the
// deleting thread, so the core is never destroyed on a reader's thread
// (which may be one of the core's own pool threads that `clear` joins).
struct CReleaseOnly
{
    std::shared_ptr<CReaderRelease> m_pRelease;
    void operator()(CiSCSIServer*) const { m_pRelease->Signal(); }
};

std::shared_ptr<CiSCSIServer> MakeCore()
{
    boost::filesystem::path folder;
    {
        std::lock_guard<std::mutex> lock(g_FolderMutex);
        folder = g_ServerFolder;
    }
    CiSCSIServer* raw = nullptr;
    try
    {
        raw = folder.empty() ? new (std::nothrow) CiSCSIServer() : new (std::nothrow) CiSCSIServer(folder);
    }
    catch (const std::exception&)
    {
        return nullptr;
    }
    if (!raw)
        return nullptr;
    try
    {
        return std::shared_ptr<CiSCSIServer>(raw, CReleaseOnly{std::make_shared<CReaderRelease>()});
    }
    catch (const std::bad_alloc&)
    {
        delete raw;
        return nullptr;
    }
}

std::shared_ptr<IWebServerLink> MakeWebServer()
{
    const WebServerFactory factory = GetWebServerFactory();
    IWebServerLink* web = factory ? factory() : nullptr;
    return std::shared_ptr<IWebServerLink>(web);
}

int Init_()
{
    // Held until the new core is in its slot: a listener set meanwhile is
    // either read here as pending or set on the new core, never lost.
    std::lock_guard<std::mutex> listeners(g_ListenerMutex);
    std::shared_ptr<IWebServerLink> web = g_WebServer.Get();
    ORVANEDISK_ServiceStatusFn pending = nullptr;
    void* pendingContext = nullptr;
    if (web)
        web->GetPendingStatusListener(pending, pendingContext);
    else if ((web = MakeWebServer()))
        g_WebServer.Exchange(web);

    if (CiSCSIServer::g_liSCSIServers.Get())
        return 0;
    // One core at a time: the first core's log is the process log, which
    // every core writes through; a new core made while an old one is being
    // deleted would write into a log being destroyed, and log nothing once
    // it is gone. The caller waited (outside the service lock) for that.
    if (!WaitIscsiServersDeleted(std::chrono::milliseconds(0)))
    {
        ORVANE_LOG(L"ORVANEDISK_iSCSI_Init refused: a closed core is still being deleted");
        return 0;
    }
    std::shared_ptr<CiSCSIServer> core = MakeCore();
    if (!core)
    {
        ORVANE_LOG(L"ORVANEDISK_iSCSI_Init refused: the core could not be made");
        return 0;
    }
    if (pending)
        core->SetStatusListener1([pending, pendingContext](int status) { pending(status, pendingContext); });
    if (web)
    {
        // Weak: a web object deleted by Close(1) is skipped, not reached.
        std::weak_ptr<IWebServerLink> weak = web;
        core->SetStatusListener2([weak](int status) {
            if (const std::shared_ptr<IWebServerLink> link = weak.lock())
                link->OnServiceStatusChange(status);
        });
    }
    CiSCSIServer::g_liSCSIServers.Exchange(std::move(core));
    return 1;
}

void UndoDeleting()
{
    std::lock_guard<std::mutex> lock(g_DeleteMutex);
    --g_nDeleting;
    g_DeleteDone.notify_all();
}

// Waits for the core's readers, then clears and deletes it.
void DeleteWhenReleased(CiSCSIServer* raw, std::shared_ptr<CReaderRelease> release)
{
    // A core never started (or refused) has no job-pool thread: work queued
    // there, holding a reference, would never run and never let go.
    if (raw->GetJobPool()->worksize() == 0)
        raw->GetJobPool()->StartIOThread();
    release->Wait();
    ClearIscsiServer(raw);
    std::lock_guard<std::mutex> lock(g_DeleteMutex);
    --g_nDeleting;
    g_DeleteDone.notify_all();
}
}  // namespace

void SetWebServerFactory(WebServerFactory factory)
{
    std::lock_guard<std::mutex> lock(g_FactoryMutex);
    g_WebServerFactory = factory;
}

WebServerFactory GetWebServerFactory()
{
    std::lock_guard<std::mutex> lock(g_FactoryMutex);
    return g_WebServerFactory;
}

std::shared_ptr<CiSCSIServer> AcquireIscsiServer()
{
    return CiSCSIServer::g_liSCSIServers.Get();
}

std::shared_ptr<IWebServerLink> AcquireWebServerLink()
{
    return g_WebServer.Get();
}

void SetIscsiServerFolder(const boost::filesystem::path& folder)
{
    std::lock_guard<std::mutex> lock(g_FolderMutex);
    g_ServerFolder = folder;
}

bool WaitIscsiServersDeleted(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(g_DeleteMutex);
    return g_DeleteDone.wait_for(lock, timeout, [] { return g_nDeleting == 0; });
}

namespace
{
// Takes the service lock once no closed core is left to delete, or the
// bound has passed. The wait is outside the lock: Close, Status and the
// other callers go on meanwhile.
std::unique_lock<std::mutex> LockServiceAfterDeletions()
{
    const auto deadline = std::chrono::steady_clock::now() + kDeletionWait;
    std::unique_lock<std::mutex> lock(g_ServiceMutex);
    while (!CiSCSIServer::g_liSCSIServers.Get() && !WaitIscsiServersDeleted(std::chrono::milliseconds(0)))
    {
        lock.unlock();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const bool done = left.count() > 0 && WaitIscsiServersDeleted(left);
        lock.lock();
        if (!done)
            break;
    }
    return lock;
}
}  // namespace

int ORVANEDISK_iSCSI_Init()
{
    std::unique_lock<std::mutex> lock = LockServiceAfterDeletions();
    return Init_();
}

int ORVANEDISK_iSCSI_Start(int)
{
    std::unique_lock<std::mutex> lock = LockServiceAfterDeletions();
    Init_();
    int result = 0;
    if (const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer())
        result = core->Start() ? 1 : 0;
    if (const std::shared_ptr<IWebServerLink> web = g_WebServer.Get())
        web->Start();
    return result;
}

int ORVANEDISK_iSCSI_Close(int stopWeb)
{
    std::lock_guard<std::mutex> lock(g_ServiceMutex);
    if (stopWeb)
    {
        if (std::shared_ptr<IWebServerLink> web = g_WebServer.Exchange(nullptr))
            web->Stop();
    }
    std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    const int result = core->IsStarted() ? core->Stop() : 0;

    // Out of the slot before the hand-over: no reader can take a new
    // reference to a core that is about to be deleted.
    CiSCSIServer::g_liSCSIServers.Exchange(nullptr);
    CiSCSIServer* raw = core.get();
    std::shared_ptr<CReaderRelease> release = std::get_deleter<CReleaseOnly>(core)->m_pRelease;
    core.reset();
    {
        std::lock_guard<std::mutex> count(g_DeleteMutex);
        ++g_nDeleting;
    }
    try
    {
        std::thread(DeleteWhenReleased, raw, release).detach();
    }
    catch (const std::system_error& error)
    {
        if (error.code() != std::errc::resource_unavailable_try_again)
        {
            // Nobody will delete it: the count must not keep every later
            // Init waiting for a deletion that never ends.
            UndoDeleting();
            ORVANE_LOG(L"ORVANEDISK_iSCSI_Close: no thread to delete the core: " << error.what());
            throw;
        }
        // No thread to spare: deleted here, but only once its readers are
        // gone within the bound; otherwise it is left, logged, not waited on.
        if (release->WaitFor(kDeletionWait))
            DeleteWhenReleased(raw, release);
        else
        {
            UndoDeleting();
            ORVANE_LOG(L"ORVANEDISK_iSCSI_Close: the core's readers did not end; it is left undeleted");
        }
    }
    catch (...)
    {
        UndoDeleting();
        ORVANE_LOG(L"ORVANEDISK_iSCSI_Close: no thread to delete the core");
        throw;
    }
    return result;
}

int ORVANEDISK_iSCSI_IsStarted()
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    return core && core->IsStarted() ? 1 : 0;
}

int ORVANEDISK_iSCSI_Status(_serverstatus* record)
{
    if (const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer())
        return core->GetStatus(record);
    if (!record || record->m_dwSize != _serverstatus::kSize)
        return 0;
    *record = _serverstatus();
    record->m_dwSize = _serverstatus::kSize;
    return 1;
}

int ORVANEDISK_iSCSI_OnServiceStatusChange(ORVANEDISK_ServiceStatusFn listener, void* context)
{
    std::lock_guard<std::mutex> listeners(g_ListenerMutex);
    if (const std::shared_ptr<IWebServerLink> web = g_WebServer.Get())
        web->SetPendingStatusListener(listener, context);
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    if (listener)
        core->SetStatusListener1([listener, context](int status) { listener(status, context); });
    return 1;
}

int ORVANEDISK_iSCSI_OnError(ORVANEDISK_ErrorFn listener, void* context)
{
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    if (!core)
        return 0;
    if (listener)
        core->SetErrorListener([listener, context](unsigned a, unsigned b) { listener(a, b, context); });
    else
        core->SetErrorListener(nullptr);
    return 1;
}

int ORVANEDISK_InstallProcessExcept()
{
    const struct rlimit limit{kCoreFileLimit, kCoreFileLimit};
    return ::setrlimit(RLIMIT_CORE, &limit) == 0 ? 1 : 0;
}

int ORVANEDISK_UninstallProcessExcept()
{
    return 1;
}

void ClearIscsiServer(CiSCSIServer* core)
{
    if (!core)
        return;
    core->clear();
    delete core;
}

bool CheckOption(int id)
{
    return AcquireIscsiServer() && id >= 1 && id <= kLastCoreOption;
}
