#include "OrvaneDll/platform/LocalPeer.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace
{
// "0100007F:0CC1": the IPv4 address as the kernel's u32 in host order, then
// the port, both in hexadecimal.
std::string TableAddress(const boost::asio::ip::tcp::endpoint& endpoint)
{
    const uint32_t host = endpoint.address().to_v4().to_uint();
    // The table prints the address as it lies in memory (network order) read
    // as a native u32.
    const uint32_t raw = ((host & 0xffu) << 24) | ((host & 0xff00u) << 8) | ((host >> 8) & 0xff00u) | (host >> 24);
    char text[32];
    std::snprintf(text, sizeof(text), "%08X:%04X", raw, unsigned(endpoint.port()));
    return text;
}
}  // namespace

std::optional<uint32_t> LocalPeerUidIn(const std::string& table, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& ours)
{
    if (!peer.address().is_v4() || !ours.address().is_v4())
        return std::nullopt;
    const std::string local = TableAddress(peer);
    const std::string remote = TableAddress(ours);
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line))
    {
        // sl local rem st tx:rx tr:when retrnsmt uid ...
        std::istringstream fields(line);
        std::string sl, loc, rem, st, queues, timer, retransmits, uid;
        if (!(fields >> sl >> loc >> rem >> st >> queues >> timer >> retransmits >> uid))
            continue;
        if (loc != local || rem != remote)
            continue;
        char* end = nullptr;
        const unsigned long value = std::strtoul(uid.c_str(), &end, 10);
        if (end == uid.c_str() || *end != '\0' || value > 0xffffffffUL)
            return std::nullopt;
        return uint32_t(value);
    }
    return std::nullopt;
}

namespace
{
// The kernel's answer for exactly this socket (sock_diag, one look-up in
// its hash): the table text walks every TCP socket of the machine, some
// milliseconds per login on a busy one. Empty when the kernel has no such
// socket or no sock_diag; `known` says whether it answered at all.
std::optional<uint32_t> DiagPeerUid(const boost::asio::ip::tcp::endpoint& peer,
                                    const boost::asio::ip::tcp::endpoint& ours, bool& known)
{
    known = false;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    struct
    {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } request{};
    request.head.nlmsg_len = sizeof request;
    request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.head.nlmsg_flags = NLM_F_REQUEST;
    request.head.nlmsg_seq = 1;
    request.req.sdiag_family = AF_INET;
    request.req.sdiag_protocol = IPPROTO_TCP;
    request.req.idiag_states = ~0u;
    request.req.id.idiag_sport = htons(peer.port());
    request.req.id.idiag_dport = htons(ours.port());
    request.req.id.idiag_src[0] = htonl(peer.address().to_v4().to_uint());
    request.req.id.idiag_dst[0] = htonl(ours.address().to_v4().to_uint());
    request.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<uint32_t> uid;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        ssize_t(sizeof request))
    {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got > 0)
        {
            const auto* head = reinterpret_cast<const nlmsghdr*>(buffer);
            if (NLMSG_OK(head, size_t(got)))
            {
                if (head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                    head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                {
                    known = true;
                    const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(head));
                    uid = msg->idiag_uid;
                }
                else if (head->nlmsg_type == NLMSG_ERROR &&
                         head->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)))
                {
                    // No such socket is an answer; any other error is not.
                    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(head));
                    known = error->error == -ENOENT;
                }
            }
        }
    }
    ::close(fd);
    return uid;
}
}  // namespace

std::optional<uint32_t> LocalPeerUid(const boost::asio::ip::tcp::endpoint& peer,
                                     const boost::asio::ip::tcp::endpoint& ours)
{
    if (!peer.address().is_v4() || !ours.address().is_v4())
        return std::nullopt;
    bool known = false;
    std::optional<uint32_t> uid = DiagPeerUid(peer, ours, known);
    if (known)
        return uid;
    std::ifstream file("/proc/net/tcp");
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return LocalPeerUidIn(text.str(), peer, ours);
}
