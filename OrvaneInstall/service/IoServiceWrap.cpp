// Worker threads of the client service's I/O context; see IoServiceWrap.h.
#include "OrvaneInstall/service/IoServiceWrap.h"

#include <vector>

ioservice_wrap::ioservice_wrap() : m_Work(boost::asio::make_work_guard(m_Context)) {}

ioservice_wrap::~ioservice_wrap()
{
    Stop();
    Join();
    std::lock_guard<std::mutex> lock(m_ThreadsLock);
    m_Threads.clear();
}

bool ioservice_wrap::Start(size_t n)
{
    std::lock_guard<std::mutex> lock(m_ThreadsLock);
    while (m_Threads.size() < n)
        m_Threads.push_back(std::make_shared<std::thread>([this] { work_thread(); }));
    return m_Threads.size() == n;
}

void ioservice_wrap::Stop()
{
    m_Work.reset();
    m_Context.stop();
}

size_t ioservice_wrap::Join()
{
    std::vector<std::shared_ptr<std::thread>> threads;
    {
        // Copied first: a worker may still want the lock while it ends.
        std::lock_guard<std::mutex> lock(m_ThreadsLock);
        threads.assign(m_Threads.begin(), m_Threads.end());
    }
    size_t joined = 0;
    for (auto& thread : threads)
    {
        if (!thread->joinable())
            continue;
        if (thread->get_id() == std::this_thread::get_id())
        {
            // A worker cannot join itself; left joinable, its entry would
            // end the process when destroyed.
            thread->detach();
            continue;
        }
        thread->join();
        ++joined;
    }
    return joined;
}

size_t ioservice_wrap::ThreadCount() const
{
    std::lock_guard<std::mutex> lock(m_ThreadsLock);
    return m_Threads.size();
}

void ioservice_wrap::work_thread()
{
    for (;;)
    {
        try
        {
            m_Context.run();
            return;
        }
        catch (...)
        {
            // A handler that throws must not take the worker with it.
            if (m_Context.stopped())
                return;
        }
    }
}
