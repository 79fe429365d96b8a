// Moves the calling thread into a named network namespace and back again.
// Sockets and threads made in between live in that namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>

class CNetnsSwitch
{
public:
    CNetnsSwitch() = default;
    ~CNetnsSwitch() { Leave(); }
    CNetnsSwitch(const CNetnsSwitch&) = delete;
    CNetnsSwitch& operator=(const CNetnsSwitch&) = delete;

    // Into the namespace that `ip netns add NAME` made; the first call
    // remembers where the thread came from.
    bool Enter(const std::string& name)
    {
        if (m_HostNs < 0)
            m_HostNs = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (m_HostNs < 0 || fd < 0)
        {
            if (fd >= 0)
                ::close(fd);
            return false;
        }
        const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        return ok;
    }
    // Back to where the thread was before the first Enter.
    void Leave()
    {
        if (m_HostNs >= 0)
        {
            (void)::setns(m_HostNs, CLONE_NEWNET);
            ::close(m_HostNs);
            m_HostNs = -1;
        }
    }

private:
    int m_HostNs = -1;
};
