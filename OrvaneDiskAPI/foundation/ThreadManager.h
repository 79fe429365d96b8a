// Pools of I/O services, each run by worker threads of its own: a fixed set
// of regular services to which work is spread in turn, and standalone
// services handed to one owner each. Owners decide how many threads to
// start and when; the pool only starts, counts and joins them.
//
// Usage: post work, or bind sockets and timers, to
// GetIOService(GetNextServiceId()); a standalone owner uses the service it
// was given. Owners take all their standalone services before the first
// thread starts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <boost/thread/thread.hpp>

// The worker threads of one service. A worker leaves the list when its
// service's run loop ends; it is kept aside until joined, so that joining
// the group always waits for every thread it ever started.
class ThreadGroup
{
public:
    // Starts a thread running `function` and stores the new number of
    // threads in `count`. Throws boost::thread_resource_error when the
    // system cannot start a thread.
    template <class F>
    void create_thread(F&& function, size_t& count)
    {
        // Held across the start: a worker that ends at once must find
        // itself in the list when it comes to leave it.
        boost::mutex::scoped_lock lock(m_Mutex);
        m_Threads.push_back(std::make_shared<boost::thread>(std::forward<F>(function)));
        m_nCount = m_Threads.size();
        count = m_nCount;
    }
    size_t size();
    // Called by a worker whose run loop has ended.
    void remove_current_thread();
    // Every thread started and not yet joined, running or ended.
    std::vector<std::shared_ptr<boost::thread>> take_all();

private:
    std::list<std::shared_ptr<boost::thread>> m_Threads;
    size_t m_nCount = 0;
    boost::mutex m_Mutex;
    std::vector<std::shared_ptr<boost::thread>> m_Ended;  // left the list, not yet joined
};

struct ioservice_info
{
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    bool m_bStandalone = false;
    bool m_bInUse = true;
    std::shared_ptr<boost::asio::io_context> m_pService;
    std::shared_ptr<WorkGuard> m_pWork;  // keeps run() going while no work is queued
    std::shared_ptr<ThreadGroup> m_pThreads;
};

// Tests make thread starts fail through this hook (true = fail this start);
// null, the default, leaves thread starts alone.
using ThreadStartFault = bool (*)();
void SetThreadStartFault(ThreadStartFault fault);

class CThreadManager
{
public:
    // Tries of one thread start before it is given up and logged, and the pause between them.
    static constexpr int kStartTries = 5;
    static constexpr int kStartRetryPauseMs = 100;

    // n regular services (0 asks the processor count, which reads as 1 here); no thread runs yet.
    explicit CThreadManager(uint64_t n);
    ~CThreadManager();
    CThreadManager(const CThreadManager&) = delete;
    CThreadManager& operator=(const CThreadManager&) = delete;

    // The regular services in turn: 0, 1, ..., n - 1, 0, ...
    size_t GetNextServiceId();
    // The service at a table index (regular ones first, then standalone ones).
    boost::asio::io_context& GetIOService(size_t index);
    size_t ServiceCount() const { return m_nServiceCount; }

    // Gives each regular service without a thread one, then one more
    // thread to the least served regular service.
    void StartIOThread();
    // Threads of the regular services, each counted one less when it has two or more.
    size_t worksize();

    // A standalone service for the caller alone.
    boost::asio::io_context& get_standalone_io_service();
    // Table index of the standalone entry running this service, or -1.
    int GetStandaloneIO(boost::asio::io_context& service);
    // Makes that standalone service run on at least `count` threads (0 counts
    // as 1). False when it is not a standalone service of this pool.
    bool StartStandaloneThread(boost::asio::io_context& service, size_t count);
    // Threads of the entry at a table index.
    size_t ThreadCount(size_t index);

    // Stops every service (queued handlers are dropped) and waits for all
    // worker threads. Not from one of the pool's own threads: that thread
    // cannot wait for itself and is skipped.
    void join_all();

private:
    boost::asio::io_context& make_io_service(bool standalone);
    // One more worker on the entry at index; false when every try failed.
    bool StartThread_(size_t index);
    static void WorkThreadFunction(std::shared_ptr<ioservice_info> entry);

    // Every post reads it: a counter of its own rather than the table's lock.
    std::atomic<uint64_t> m_nNextService{0};
    const uint64_t m_nServiceCount;
    std::vector<std::shared_ptr<ioservice_info>> m_Services;
    // The regular services never change after construction: looked up without a lock.
    std::vector<boost::asio::io_context*> m_Regular;
    // Exclusive for table changes and thread starts, shared for lookups.
    boost::shared_mutex m_Lock;
};
