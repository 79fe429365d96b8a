// The plain ends of the multicast benchmarks: the group socket and the
// baselines' sender, opened in the calling thread's network namespace (-1
// when one cannot be made), and a receiver thread in another namespace.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneDll/message/MulticastSock.h"
#include "tests/support/NetnsSwitch.h"

#include "tests/support/NetnsPair.h"

// The receiving end: a UDP socket on port 36001 that has joined the push
// group, with a 64 MiB receive buffer (forced past the system ceiling where
// the caller may) and a 50 ms receive timeout, so a receiver thread can look
// at its stop flag.
inline int OpenGroupSocket()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1, size = 64 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(CMulticastSock::kPort);
    ip_mreq mreq{};
    mreq.imr_multiaddr.s_addr = inet_addr(g_multicast_address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The baselines' sender: a plain UDP socket with a send buffer of
// `sendBuffer` bytes whose multicast leaves from side A's address, and the
// group's address to send to.
inline int OpenGroupSender(int sendBuffer, sockaddr_in& group)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    in_addr local{};
    local.s_addr = inet_addr(CNetnsPair::kAddressA);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local);
    group = sockaddr_in{};
    group.sin_family = AF_INET;
    group.sin_port = htons(CMulticastSock::kPort);
    group.sin_addr.s_addr = inet_addr(g_multicast_address);
    return fd;
}

// A thread in namespace `ns` that hands every datagram to the group to
// `onDatagram` (bytes, length) until destroyed.
class CGroupReceiver
{
public:
    using Handler = std::function<void(const uint8_t*, size_t)>;

    CGroupReceiver(const std::string& ns, Handler onDatagram) : m_Handler(std::move(onDatagram))
    {
        m_Thread = std::thread([this, ns] { Run(ns); });
        std::unique_lock<std::mutex> lock(m_Mx);
        m_Cv.wait(lock, [this] { return m_bReady; });
    }
    ~CGroupReceiver()
    {
        m_bStop = true;
        m_Thread.join();
    }
    CGroupReceiver(const CGroupReceiver&) = delete;
    CGroupReceiver& operator=(const CGroupReceiver&) = delete;
    bool Ok() const { return m_Fd >= 0; }

private:
    void Run(const std::string& ns)
    {
        CNetnsSwitch inside;
        if (inside.Enter(ns))
            m_Fd = OpenGroupSocket();
        {
            std::lock_guard<std::mutex> lock(m_Mx);
            m_bReady = true;
        }
        m_Cv.notify_all();
        std::vector<uint8_t> buffer(70000);
        while (m_Fd >= 0 && !m_bStop)
        {
            const ssize_t n = ::recv(m_Fd, buffer.data(), buffer.size(), 0);
            if (n > 0)
                m_Handler(buffer.data(), size_t(n));
        }
        if (m_Fd >= 0)
            ::close(m_Fd);
    }

    Handler m_Handler;
    std::thread m_Thread;
    std::mutex m_Mx;
    std::condition_variable m_Cv;
    bool m_bReady = false;
    std::atomic<bool> m_bStop{false};
    int m_Fd = -1;
};
