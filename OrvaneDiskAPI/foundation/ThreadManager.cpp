/*
 * Implements the pool declared in the header. The constructor creates the regular services first,
 * so a regular service's index in m_Regular equals its index in m_Services. Each service gets a
 * work guard that keeps run() going while nothing is queued. StartIOThread and
 * StartStandaloneThread add workers through StartThread_ while holding the exclusive table lock.
 * Each worker runs WorkThreadFunction until its service stops, then leaves its ThreadGroup.
 * join_all drops every guard, stops every service and joins the threads each group hands out; the
 * destructor calls it before destroying services newest first.
 */
#include "OrvaneDiskAPI/foundation/ThreadManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>

#include <boost/thread/exceptions.hpp>
#include <boost/thread/locks.hpp>

#include "OrvaneDiskAPI/api/ThreadHooks.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
// Every start attempt reads this hook; being atomic, it can be set while threads start without a
// data race.
std::atomic<ThreadStartFault> g_StartFault{nullptr};
}  // namespace

void SetThreadStartFault(ThreadStartFault fault)
{
    g_StartFault.store(fault);
}

// ---- thread group ----------------------------------------------------------

size_t ThreadGroup::size()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_nCount;
}

// Runs on the worker itself. A thread not in the list changes nothing. A found thread moves to
// m_Ended instead of being dropped, so a later take_all still joins it, and size() stops counting
// it.
void ThreadGroup::remove_current_thread()
{
    const boost::thread::id self = boost::this_thread::get_id();
    boost::mutex::scoped_lock lock(m_Mutex);
    auto it = std::find_if(m_Threads.begin(), m_Threads.end(),
                           [&](const std::shared_ptr<boost::thread>& t) { return t->get_id() == self; });
    if (it == m_Threads.end())
        return;
    m_Ended.push_back(*it);
    m_Threads.erase(it);
    m_nCount = m_Threads.size();
}

// Running threads are copied but stay in the list, so size() keeps counting them and another call
// hands them out again. Ended threads are handed out once and then cleared.
std::vector<std::shared_ptr<boost::thread>> ThreadGroup::take_all()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    std::vector<std::shared_ptr<boost::thread>> all(m_Threads.begin(), m_Threads.end());
    all.insert(all.end(), m_Ended.begin(), m_Ended.end());
    m_Ended.clear();
    return all;
}

// ---- pool ------------------------------------------------------------------

CThreadManager::CThreadManager(uint64_t n)
    : m_nServiceCount(n != 0 ? n : std::max<uint64_t>(1, static_cast<uint64_t>(std::max(0, GetCpuNumber()))))
{
    // m_nServiceCount is n, or the CPU count clamped to at least 1 (a negative count reads as 0,
    // then 1). For example, n = 0 on 8 processors gives regular services at table indices 0 to 7.
    for (uint64_t i = 0; i < m_nServiceCount; ++i)
        m_Regular.push_back(&make_io_service(false));
}

CThreadManager::~CThreadManager()
{
    // An owner that forgot join_all must not leave threads running on a
    // pool that no longer exists.
    join_all();
    // Newest first: work still queued on a standalone service (a listener's
    // pending accepts, say) may hold sockets and timers of a regular one.
    while (!m_Services.empty())
        m_Services.pop_back();
}

// Called from the constructor or under the exclusive lock. The entry is marked in use at once. Its
// work guard keeps run() from returning on an empty queue until join_all resets it.
boost::asio::io_context& CThreadManager::make_io_service(bool standalone)
{
    auto entry = std::make_shared<ioservice_info>();
    entry->m_bStandalone = standalone;
    entry->m_bInUse = true;
    entry->m_pService = std::make_shared<boost::asio::io_context>();
    entry->m_pWork = std::make_shared<ioservice_info::WorkGuard>(entry->m_pService->get_executor());
    entry->m_pThreads = std::make_shared<ThreadGroup>();
    m_Services.push_back(entry);
    return *entry->m_pService;
}

// Lock-free turn-taking. It reads the counter, wraps it to 0 once it has reached the count, and
// stores i + 1. If another caller won the race, compare_exchange_weak reloads `seen` and the loop
// retries. For example, with 3 services a counter of 3 gives index 0 and stores 1. A single
// service skips the atomic.
size_t CThreadManager::GetNextServiceId()
{
    if (m_nServiceCount == 1)
        return 0;
    uint64_t seen = m_nNextService.load(std::memory_order_relaxed);
    uint64_t i;
    do
        i = seen >= m_nServiceCount ? 0 : seen;
    while (!m_nNextService.compare_exchange_weak(seen, i + 1, std::memory_order_relaxed));
    return static_cast<size_t>(i);
}

// Regular indices never touch the lock. Any other index is looked up in the table under the shared
// lock, where at() throws std::out_of_range past the end.
boost::asio::io_context& CThreadManager::GetIOService(size_t index)
{
    if (index < m_Regular.size())
        return *m_Regular[index];
    boost::shared_lock<boost::shared_mutex> lock(m_Lock);
    return *m_Services.at(index)->m_pService;
}

// Callers hold the exclusive lock. The entry's shared_ptr is copied into the worker, so the entry
// outlives any table change. There are up to 5 tries with a 100 ms pause between them, so a
// failing start holds the lock for about 400 ms. An injected fault throws the same exception as a
// real failure and takes the same retry path.
bool CThreadManager::StartThread_(size_t index)
{
    std::shared_ptr<ioservice_info> entry = m_Services[index];
    for (int attempt = 1; attempt <= kStartTries; ++attempt)
    {
        try
        {
            ThreadStartFault fault = g_StartFault.load();
            if (fault && fault())
                throw boost::thread_resource_error(EAGAIN, "boost::thread_resource_error");
            size_t count = 0;
            entry->m_pThreads->create_thread([entry] { WorkThreadFunction(entry); }, count);
            return true;
        }
        catch (const boost::thread_resource_error&)
        {
            // Out of threads is usually passing (a burst of exits, a
            // limit briefly reached): wait a moment rather than spin.
            if (attempt < kStartTries)
                std::this_thread::sleep_for(std::chrono::milliseconds(kStartRetryPauseMs));
        }
    }
    ORVANE_LOG(L"CThreadManager::StartThread_, cannot create worker thread for io service " << index
                                                                                           << L" after "
                                                                                           << kStartTries
                                                                                           << L" tries");
    return false;
}

void CThreadManager::WorkThreadFunction(std::shared_ptr<ioservice_info> entry)
{
    ORVANEDISK_InstallThreadExcept();
    // A handler that throws must not cost the pool its worker: log it and go
    // back to running until the service is stopped or runs out of work.
    for (;;)
    {
        try
        {
            entry->m_pService->run();
            break;
        }
        catch (const std::exception& e)
        {
            ORVANE_LOG(L"CThreadManager::WorkThreadFunction, handler threw: " << s2ws(e.what()));
        }
        catch (...)
        {
            ORVANE_LOG(L"CThreadManager::WorkThreadFunction, handler threw an unknown exception");
        }
        // run() can also return because a handler threw. Only a stopped service ends the loop;
        // otherwise the worker runs again.
        if (entry->m_pService->stopped())
            break;
    }
    // Leaving the group parks this thread among the ended ones, so join_all still joins it after
    // the loop has ended.
    entry->m_pThreads->remove_current_thread();
    ORVANEDISK_UninstallThreadExcept();
}

// The whole scan runs under the exclusive lock, so no count changes between reading it and
// starting. For example, threads 0, 2, 1: service 0 gets one and counts 1; services 1 and 2 are
// not strictly fewer; service 0 gets a second. Ties go to the lowest index. A failed start leaves
// that service at 0, which makes it the best.
void CThreadManager::StartIOThread()
{
    boost::unique_lock<boost::shared_mutex> lock(m_Lock);
    size_t best = 0;
    size_t bestCount = 0;
    bool found = false;
    for (size_t i = 0; i < m_Services.size(); ++i)
    {
        if (m_Services[i]->m_bStandalone)
            continue;
        size_t count = m_Services[i]->m_pThreads->size();
        if (count == 0)
        {
            StartThread_(i);
            count = m_Services[i]->m_pThreads->size();
        }
        if (!found || count < bestCount)
        {
            found = true;
            best = i;
            bestCount = count;
        }
    }
    if (found)
        StartThread_(best);
}

// For example, services with 1, 2 and 3 threads give 1 + 1 + 2 = 4.
size_t CThreadManager::worksize()
{
    boost::shared_lock<boost::shared_mutex> lock(m_Lock);
    size_t total = 0;
    for (auto& entry : m_Services)
    {
        if (entry->m_bStandalone)
            continue;
        const size_t count = entry->m_pThreads->size();
        total += count >= 2 ? count - 1 : count;
    }
    return total;
}

// A free standalone entry is reused first. Otherwise a new one is appended under the same
// exclusive lock, after the regular entries.
boost::asio::io_context& CThreadManager::get_standalone_io_service()
{
    boost::unique_lock<boost::shared_mutex> lock(m_Lock);
    for (auto& entry : m_Services)
    {
        if (entry->m_bStandalone && !entry->m_bInUse)
        {
            entry->m_bInUse = true;
            return *entry->m_pService;
        }
    }
    return make_io_service(true);
}

// Matching is by address and only among standalone entries, so a regular service also gives -1.
int CThreadManager::GetStandaloneIO(boost::asio::io_context& service)
{
    boost::shared_lock<boost::shared_mutex> lock(m_Lock);
    for (size_t i = 0; i < m_Services.size(); ++i)
    {
        if (m_Services[i]->m_bStandalone && m_Services[i]->m_pService.get() == &service)
            return static_cast<int>(i);
    }
    return -1;
}

// The index is found under the shared lock and used after the exclusive lock is taken. For
// example, count 3 with 1 thread running starts two more, while 4 running starts none. The first
// failed start ends the loop, but the result is still true.
bool CThreadManager::StartStandaloneThread(boost::asio::io_context& service, size_t count)
{
    const int index = GetStandaloneIO(service);
    if (index < 0)
        return false;
    const size_t wanted = count == 0 ? 1 : count;
    boost::unique_lock<boost::shared_mutex> lock(m_Lock);
    // Counted under the lock so that two callers do not both start the missing threads.
    const size_t have = m_Services[index]->m_pThreads->size();
    for (size_t k = have; k < wanted; ++k)
    {
        if (!StartThread_(static_cast<size_t>(index)))
            break;
    }
    return true;
}

size_t CThreadManager::ThreadCount(size_t index)
{
    boost::shared_lock<boost::shared_mutex> lock(m_Lock);
    return m_Services.at(index)->m_pThreads->size();
}

// The table is copied under the shared lock, so the joins run with m_Lock released. Resetting the
// guard and calling stop() make every run() return. The calling worker's own thread is skipped
// rather than joined.
void CThreadManager::join_all()
{
    std::vector<std::shared_ptr<ioservice_info>> entries;
    {
        boost::shared_lock<boost::shared_mutex> lock(m_Lock);
        entries = m_Services;
    }
    const boost::thread::id self = boost::this_thread::get_id();
    for (auto& entry : entries)
    {
        entry->m_pWork.reset();
        entry->m_pService->stop();
        for (auto& thread : entry->m_pThreads->take_all())
        {
            // A worker cannot wait for itself; it leaves its group when its
            // loop ends and a later join (or the thread object) takes care of it.
            if (thread->get_id() == self)
                continue;
            if (thread->joinable())
                thread->join();
        }
    }
}
