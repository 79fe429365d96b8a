// Loopback peers that keep a connection's reads busy: each writes one frame
// to its socket over and over and reads back whatever the connection sends,
// checking that every data byte of an answer is the peer's own fill byte
// (an answer carrying another link's bytes is corruption). All peers run on
// one thread with poll(), until every link has had an answer (reads and
// writes are then under way on each) or until each socket has reached its
// end (the connection closed), within a time limit.
//
// Frames are read as a fixed-size header whose data length a callback
// takes from it, followed by the data padded to a multiple of 4.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

class CFloodPeers
{
public:
    using DataLength = std::function<uint32_t(const uint8_t* head)>;

    CFloodPeers(size_t headSize, DataLength dataLength) : m_nHeadSize(headSize), m_DataLength(std::move(dataLength)) {}
    ~CFloodPeers()
    {
        for (Link& link : m_Links)
            if (link.fd >= 0)
                ::close(link.fd);
    }
    CFloodPeers(const CFloodPeers&) = delete;
    CFloodPeers& operator=(const CFloodPeers&) = delete;

    // A connected, non-blocking socket to 127.0.0.1:port that sends `frame`
    // again and again; its answers' data must be `fill` bytes. -1 on failure.
    int Connect(uint16_t port, std::string frame, uint8_t fill)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0)
        {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        Link link;
        link.fd = fd;
        link.frame = std::move(frame);
        link.fill = fill;
        m_Links.push_back(std::move(link));
        return fd;
    }

    // Floods until every link has ended; false when the limit passed first.
    bool Run(std::chrono::milliseconds limit)
    {
        return Pump(limit, [] { return false; });
    }
    // Floods until every link has had an answer; false when one ended or
    // the limit passed first.
    bool RunUntilAnswered(std::chrono::milliseconds limit)
    {
        const bool answered = Pump(limit, [this] {
            for (const Link& link : m_Links)
                if (link.answers == 0)
                    return false;
            return true;
        });
        for (const Link& link : m_Links)
            if (link.answers == 0)
                return false;
        return answered;
    }

    // Answers whose data was not the link's own.
    uint64_t BadAnswers() const { return Sum(&Link::bad); }

private:
    struct Link
    {
        int fd = -1;
        std::string frame;
        uint8_t fill = 0;
        size_t sent = 0;
        bool ended = false;
        std::string in;  // bytes of an answer not yet complete
        uint64_t answers = 0;
        uint64_t bad = 0;
    };

    // Until every link has ended or `done` holds; false when the limit passed first.
    template <class Done>
    bool Pump(std::chrono::milliseconds limit, Done done)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::vector<pollfd> fds;
        std::vector<Link*> polled;
        char buffer[65536];
        for (;;)
        {
            fds.clear();
            polled.clear();
            for (Link& link : m_Links)
            {
                if (link.ended)
                    continue;
                fds.push_back(pollfd{link.fd, POLLIN | POLLOUT, 0});
                polled.push_back(&link);
            }
            if (fds.empty() || done())
                return true;
            if (std::chrono::steady_clock::now() >= end)
                return false;
            if (::poll(fds.data(), fds.size(), 10) < 0)
                continue;
            for (size_t i = 0; i < fds.size(); ++i)
            {
                Link& link = *polled[i];
                if (fds[i].revents & POLLOUT)
                {
                    const size_t at = link.sent % link.frame.size();
                    const ssize_t n =
                        ::send(link.fd, link.frame.data() + at, link.frame.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0)
                        link.sent += size_t(n);
                    else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                        link.ended = true;  // reset or closed: the read side tells the rest
                }
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                {
                    ssize_t n;
                    while ((n = ::recv(link.fd, buffer, sizeof(buffer), MSG_DONTWAIT)) > 0)
                        Take(link, buffer, size_t(n));
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                        link.ended = true;
                }
            }
        }
    }

    void Take(Link& link, const char* bytes, size_t n)
    {
        link.in.append(bytes, n);
        size_t at = 0;
        while (link.in.size() - at >= m_nHeadSize)
        {
            const auto* head = reinterpret_cast<const uint8_t*>(link.in.data() + at);
            const uint32_t length = m_DataLength(head);
            const size_t whole = m_nHeadSize + ((size_t(length) + 3) & ~size_t{3});
            if (link.in.size() - at < whole)
                break;
            const char* data = link.in.data() + at + m_nHeadSize;
            bool own = true;
            for (uint32_t i = 0; i < length && own; ++i)
                own = uint8_t(data[i]) == link.fill;
            ++link.answers;
            if (!own)
                ++link.bad;
            at += whole;
        }
        link.in.erase(0, at);
    }

    template <class T>
    uint64_t Sum(T Link::*field) const
    {
        uint64_t total = 0;
        for (const Link& link : m_Links)
            total += link.*field;
        return total;
    }

    size_t m_nHeadSize;
    DataLength m_DataLength;
    std::vector<Link> m_Links;
};

// Threads that each close every link once, in an order of their own with
// random pauses, while the caller runs the peers: the closes meet reads and
// writes under way. Join says how many Close() calls reported a close.
template <class Links>
class CRandomClosers
{
public:
    CRandomClosers(Links& links, int threads, unsigned maxPauseUs)
    {
        for (int t = 0; t < threads; ++t)
            m_Threads.emplace_back([this, &links, maxPauseUs, seed = std::random_device{}()] {
                std::mt19937 r(seed);
                std::vector<size_t> order(links.size());
                for (size_t i = 0; i < order.size(); ++i)
                    order[i] = i;
                std::shuffle(order.begin(), order.end(), r);
                for (size_t i : order)
                {
                    std::this_thread::sleep_for(std::chrono::microseconds(r() % maxPauseUs));
                    if (links[i]->Close())
                        ++m_nClosed;
                }
            });
    }
    ~CRandomClosers() { Join(); }
    int Join()
    {
        for (std::thread& thread : m_Threads)
            if (thread.joinable())
                thread.join();
        return m_nClosed.load();
    }

private:
    std::atomic<int> m_nClosed{0};
    std::vector<std::thread> m_Threads;
};
