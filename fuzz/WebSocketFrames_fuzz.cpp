// WebSocket frames from a browser into a live VNC relay: a web server
// started once, with a core that knows 127.0.0.1 as a computer and a login
// token for the relay cookie, relays each input to a TCP sink standing in
// for the client's VNC server. Per input: the upgrade (its 101 awaited),
// then the input's bytes as the browser's frame stream. The first byte
// picks the peers' manners: bit 0 the sink sends a screenful first, bit 1
// the browser stops reading, bit 2 the stream is cut without a shutdown.
// The relay ticks every 200 ms, so pings and the quiet close can happen
// mid-input, yet a loaded machine still completes a handshake within a tick.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

namespace
{
using namespace std::chrono_literals;

class COneCore : public IWebCoreHost
{
public:
    explicit COneCore(std::shared_ptr<CiSCSIServer> core) : m_pCore(std::move(core)) {}
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return m_pCore; }
    bool IsCoreStarted() override { return false; }
    int StartCore() override { return 0; }
    int StopCore() override { return 0; }

private:
    std::shared_ptr<CiSCSIServer> m_pCore;
};

int Listener(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        __builtin_trap();
    port = ntohs(sa.sin_port);
    return fd;
}

// The VNC stand-in: accepts, optionally writes a block, reads and drops
// whatever the relay sends, closes on the relay's close.
class CSink
{
public:
    CSink() : m_fd(Listener(m_nPort)), m_Thread([this] { Run(); }) {}
    uint16_t Port() const { return m_nPort; }
    std::atomic<bool> m_bGreet{false};

private:
    void Run()
    {
        std::vector<int> peers;
        std::vector<char> buffer(65536);
        const std::string greeting = "RFB 003.008\n" + std::string(70000, 's');
        while (true)
        {
            std::vector<pollfd> fds{{m_fd, POLLIN, 0}};
            for (int p : peers)
                fds.push_back({p, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 1000) <= 0)
                continue;
            if (fds[0].revents & POLLIN)
            {
                const int p = ::accept(m_fd, nullptr, nullptr);
                if (p >= 0)
                {
                    ::fcntl(p, F_SETFL, O_NONBLOCK);
                    if (m_bGreet)
                        (void)::send(p, greeting.data(), greeting.size(), MSG_NOSIGNAL);
                    peers.push_back(p);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i)
                if (fds[i].revents && ::recv(fds[i].fd, buffer.data(), buffer.size(), 0) <= 0)
                {
                    ::close(fds[i].fd);
                    std::erase(peers, fds[i].fd);
                }
        }
    }
    uint16_t m_nPort = 0;
    int m_fd;
    std::thread m_Thread;
};

struct Harness
{
    Harness()
    {
        const auto folder = boost::filesystem::temp_directory_path() / "orvane-wsframe-fuzz";
        boost::filesystem::create_directories(folder / "web");
        core = std::make_shared<CiSCSIServer>(folder);
        if (core->m_ConnectManager.MountDisk(1, 0x7F000001) != 1)
            __builtin_trap();
        WebServerSetup setup;
        setup.programFolder = folder;
        setup.httpPort = 0;
        setup.httpsPort = 0;
        setup.listenAddress = boost::asio::ip::address_v4::loopback();
        setup.relayTick = 200ms;
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = new CWebServer(std::make_shared<COneCore>(core), setup);
        if (!web->Start())
            __builtin_trap();
        web->OnServiceStatusChange(1);
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (web->Layer()->AttachedCore() != core && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        if (web->Layer()->AttachedCore() != core)
            __builtin_trap();
        token = web->Layer()->m_Tokens.Issue();
        const std::string host = "127.0.0.1:" + std::to_string(web->HttpPort());
        upgrade = "GET /websockify/127.0.0.1:" + std::to_string(sink.Port()) + " HTTP/1.1\r\nHost: " + host +
                  "\r\nOrigin: http://" + host +
                  "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: orvane_relay=" +
                  token + "\r\n\r\n";
    }
    std::shared_ptr<CiSCSIServer> core;
    CWebServer* web;
    CSink sink;
    std::string token, upgrade;
};

bool SendAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    while (done < size)
    {
        pollfd w{fd, POLLOUT, 0};
        if (::poll(&w, 1, 200) <= 0)
            return false;  // the relay stopped reading (or closed): enough
        const ssize_t n = ::send(fd, p + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0 && errno != EAGAIN)
            return false;
        if (n > 0)
            done += n;
    }
    return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Never destroyed: the sink's thread runs until the process ends.
    static Harness& h = *new Harness;
    if (size == 0)
        return 0;
    const uint8_t flags = data[0];
    h.sink.m_bGreet = (flags & 1) != 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(h.web->HttpPort());
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0)
    {
        ::close(fd);
        return 0;
    }
    std::string head;
    char buffer[65536];
    if (SendAll(fd, h.upgrade.data(), h.upgrade.size()))
    {
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end)
        {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
                break;
            head.append(buffer, n);
        }
    }
    // The gates pass every time; no 101 in time is a slow machine, not a
    // finding (a crash or sanitizer report still is).
    if (head.compare(0, 12, "HTTP/1.1 101") != 0)
    {
        ::close(fd);
        return 0;
    }
    SendAll(fd, data + 1, size - 1);
    if (flags & 4)
    {
        ::close(fd);
        return 0;
    }
    ::shutdown(fd, SHUT_WR);
    if (flags & 2)
    {
        // Long enough for a tick to fire while nobody reads.
        std::this_thread::sleep_for(250ms);
        ::close(fd);
        return 0;
    }
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0)
            continue;
        if (::recv(fd, buffer, sizeof(buffer), 0) <= 0)
            break;
    }
    ::close(fd);
    return 0;
}
