// The console service fed the input as one console's stream: the first
// byte picks the console's address (127.0.0.1, trusted when the socket is
// the fuzzer's own, or 127.0.0.2, which must give the password), the rest
// goes through a real TCP connection to the listening service, whose link
// frames it and hands each message to handle_message, before and after a
// login, until the service closes the connection or the input ends.
// Where it may, the process first moves into a network of its own with
// only loopback: inputs can wake computers, start a multicast push on any
// address and restart the core, none of which may reach a real network.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <boost/asio/ip/tcp.hpp>

#include "OrvaneDiskAPI/api/ServiceApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "fuzz/FuzzFolder.h"
#include "server/console/Server.h"

namespace
{
// A new network namespace starts with its loopback down.
void ConfineToLoopback()
{
    if (::unshare(CLONE_NEWNET) != 0)
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        abort();
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0)
        abort();
    request.ifr_flags |= IFF_UP;
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0)
        abort();
    ::close(fd);
}

CServer& Server()
{
    static CServer* server = [] {
        ConfineToLoopback();
        // Inputs can start, restart and load profiles into the core: it gets
        // settings of its own in a scratch folder, on ports nobody uses,
        // never the program folder's or the default ports.
        const std::string folder = FuzzFolder("orvane-console-fuzz-");
        if (folder.empty())
            abort();
        {
            auto freePort = [] {
                boost::asio::io_context io;
                boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
                return probe.local_endpoint().port();
            };
            CiSCSIServer writer(folder);
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, freePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, freePort());
            lock.unlock();
            if (!writer.m_Option.Save())
                abort();
        }
        SetIscsiServerFolder(folder);
        auto option = std::make_shared<COptionMain>(true);
        option->m_pOption->SetItemData(OPT_Password, L"fuzz pass");
        // Any free port: the fuzzer asks the service which one it took.
        option->m_pOption->SetItemDataVal(OPT_AdminPort, 0);
        g_OptionMain = option;
        auto* s = new CServer();
        if (!s->StartListen())
            abort();
        return s;
    }();
    return *server;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CServer& server = Server();
    if (size == 0)
        return 0;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((data[0] & 1) ? 0x7f000002u : 0x7f000001u);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.ListenPort());
    to.sin_addr.s_addr = htonl(0x7f000001u);
    timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
    {
        ::close(fd);
        return 0;
    }
    size_t sent = 1;
    while (sent < size)
    {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;  // the service closed the connection
        sent += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    // Replies are read until the service closes its end.
    char buffer[4096];
    while (::recv(fd, buffer, sizeof(buffer), 0) > 0)
    {
    }
    ::close(fd);
    return 0;
}
