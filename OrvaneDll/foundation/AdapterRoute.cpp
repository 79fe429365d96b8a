// Default-gateway look-up over a netlink route dump, route and link
// changes over SIOC* ioctls, and the DHCP lease file.
#include "OrvaneDll/foundation/AdapterInfo.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "OrvaneDll/foundation/AdapterDetail.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

using adapter_detail::CopyText;
using adapter_detail::OpenInetSocket;
using adapter_detail::SetSockaddr;

namespace
{

// A route request for SIOCADDRT/SIOCDELRT; the device name must outlive it.
rtentry MakeRoute(uint32_t dest, uint32_t mask, uint32_t gateway, unsigned short flags, char* dev)
{
    rtentry rt{};
    SetSockaddr(rt.rt_dst, dest);
    SetSockaddr(rt.rt_genmask, mask);
    SetSockaddr(rt.rt_gateway, gateway);
    rt.rt_flags = flags;
    rt.rt_dev = dev;
    return rt;
}

// Walks the route messages of one netlink datagram and copies into result
// the gateway of every IPv4 main-table default route on ifName; the step
// tells whether the dump goes on, ended (done) or failed (error message).
enum class DumpStep { More, Done, Failed };

DumpStep ScanRouteDatagram(const char* buf, size_t len, uint32_t seq, uint32_t portId,
                           const char* ifName, char* result, bool& found)
{
    size_t left = len;
    for (const nlmsghdr* nh = reinterpret_cast<const nlmsghdr*>(buf); NLMSG_OK(nh, left);
         nh = NLMSG_NEXT(nh, left))
    {
        // Replies to other requests (or other sockets) are no part of our dump.
        if (nh->nlmsg_seq != seq || nh->nlmsg_pid != portId)
            continue;
        if (nh->nlmsg_type == NLMSG_DONE)
            return DumpStep::Done;
        if (nh->nlmsg_type == NLMSG_ERROR)
            return DumpStep::Failed;
        if (nh->nlmsg_type != RTM_NEWROUTE || nh->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
            continue;
        const rtmsg* rt = static_cast<const rtmsg*>(NLMSG_DATA(nh));
        if (rt->rtm_family != AF_INET || rt->rtm_table != RT_TABLE_MAIN)
            continue;
        uint32_t dst = 0, gw = 0;
        bool haveGw = false;
        char oifName[IF_NAMESIZE] = {};
        int attrLen = static_cast<int>(RTM_PAYLOAD(nh));
        for (const rtattr* at = RTM_RTA(rt); RTA_OK(at, attrLen); at = RTA_NEXT(at, attrLen))
        {
            size_t payload = RTA_PAYLOAD(at);
            switch (at->rta_type)
            {
            case RTA_DST:
                if (payload >= 4)
                    memcpy(&dst, RTA_DATA(at), 4);
                break;
            case RTA_GATEWAY:
                if (payload >= 4)
                {
                    memcpy(&gw, RTA_DATA(at), 4);
                    haveGw = true;
                }
                break;
            case RTA_OIF:
                if (payload >= sizeof(int))
                {
                    int index = 0;
                    memcpy(&index, RTA_DATA(at), sizeof index);
                    if (!if_indextoname(static_cast<unsigned>(index), oifName))
                        oifName[0] = '\0';
                }
                break;
            default:
                break;
            }
        }
        if (dst != 0 || !haveGw || gw == 0)
            continue;
        if (strcmp(oifName, ifName) != 0)
            continue;
        in_addr a{};
        a.s_addr = gw;
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &a, text, sizeof text))
        {
            CopyText(result, 16, text);
            found = true;  // keep going: the last matching route wins
        }
    }
    return DumpStep::More;
}

}  // namespace

int GetDefaultGateway(const char* ifName, char* gatewayText)
{
    if (!ifName || !gatewayText)
        return -1;
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (sock < 0)
        return -1;

    struct
    {
        nlmsghdr hdr;
        rtmsg msg;
    } req{};
    static_assert(NLMSG_LENGTH(sizeof(rtmsg)) == 28, "route dump request is 28 bytes");
    const uint32_t seq = 1;
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    req.hdr.nlmsg_type = RTM_GETROUTE;
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.hdr.nlmsg_seq = seq;
    req.hdr.nlmsg_pid = 0;  // the kernel answers to the socket's own port id
    req.msg.rtm_family = AF_INET;
    if (send(sock, &req, req.hdr.nlmsg_len, 0) < 0)
    {
        close(sock);
        return -1;
    }
    sockaddr_nl local{};
    socklen_t localLen = sizeof local;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &localLen) < 0)
    {
        close(sock);
        return -1;
    }
    // A socket that never hangs: a dump that stops answering ends the call.
    timeval tv{5, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Read datagram after datagram until our dump's NLMSG_DONE, so that the
    // default route is found behind any number of other routes.
    char result[16] = {};
    bool found = false;
    bool complete = false;
    std::vector<char> buf(32768);
    for (int datagrams = 0; datagrams < 100000 && !complete; ++datagrams)
    {
        ssize_t n = recv(sock, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
            break;
        DumpStep step = ScanRouteDatagram(buf.data(), static_cast<size_t>(n), seq, local.nl_pid, ifName, result, found);
        if (step == DumpStep::Failed)
        {
            found = false;
            break;
        }
        complete = step == DumpStep::Done;
    }
    close(sock);
    if (!complete || !found)
        return -1;
    CopyText(gatewayText, 16, result);
    return 0;
}

// ---- Routes and interface state ------------------------------------------

namespace
{

// Drops any host route to `hostRoute` on the device (it may not exist), then
// adds the route dest/mask via gateway with `flags`.
bool ReplaceRoute(const char* ifName, uint32_t hostRoute, uint32_t dest, uint32_t mask, uint32_t gateway,
                  unsigned short flags)
{
    int sock = OpenInetSocket();
    if (sock < 0)
        return false;
    char dev[IFNAMSIZ] = {};
    CopyText(dev, ifName);
    rtentry del = MakeRoute(hostRoute, 0, 0, RTF_HOST, dev);
    ioctl(sock, SIOCDELRT, &del);
    rtentry add = MakeRoute(dest, mask, gateway, flags, dev);
    bool ok = ioctl(sock, SIOCADDRT, &add) == 0;
    close(sock);
    return ok;
}

}  // namespace

bool AddRouterGateway(uint32_t gateway, const char* ifName)
{
    if (gateway == 0 || !ifName)
        return false;
    return ReplaceRoute(ifName, gateway, 0, 0, gateway, RTF_UP | RTF_GATEWAY);
}

bool AddRouterHost(uint32_t dest, uint32_t mask, uint32_t gateway, const char* ifName)
{
    if (!ifName)
        return false;
    return ReplaceRoute(ifName, dest, dest, mask, gateway, RTF_UP);
}

bool OpenCloseNic(int sock, const char* ifName, bool up)
{
    if (!ifName)
        return false;
    ifreq ifr{};
    CopyText(ifr.ifr_name, ifName);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return false;
    if (up)
        ifr.ifr_flags |= (IFF_UP | IFF_RUNNING);
    else
        ifr.ifr_flags &= ~(IFF_UP | IFF_RUNNING);
    return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

int set_gateway(unsigned long gateway, char* ifName)
{
    if (!ifName)
        return -1;
    int sock = OpenInetSocket();
    if (sock < 0)
        return -1;
    char dev[IFNAMSIZ] = {};
    CopyText(dev, ifName);
    rtentry del = MakeRoute(0, 0, 0, RTF_UP, dev);
    del.rt_dev = nullptr;
    ioctl(sock, SIOCDELRT, &del);
    rtentry add = MakeRoute(0, 0, ntohl(static_cast<uint32_t>(gateway)), RTF_UP | RTF_GATEWAY, dev);
    int rc = ioctl(sock, SIOCADDRT, &add) == 0 ? 0 : -1;
    close(sock);
    return rc;
}

// ---- DHCP server of the lease --------------------------------------------

std::wstring ReadDHCPServerIPFromLeases(const char* leaseFile)
{
    FILE* f = fopen(leaseFile, "re");
    if (!f)
        return std::wstring();
    char line[1024];
    std::wstring result;
    while (fgets(line, sizeof line, f))
    {
        if (!strcasestr(line, "dhcp-server-identifier"))
            continue;
        // Last blank-separated word, trimmed of ";", CR and LF at both ends.
        std::string word;
        for (const char* p = line; *p;)
        {
            while (*p == ' ' || *p == '\t')
                ++p;
            const char* start = p;
            while (*p && *p != ' ' && *p != '\t')
                ++p;
            if (p > start)
                word.assign(start, p);
        }
        size_t b = word.find_first_not_of(";\r\n");
        size_t e = word.find_last_not_of(";\r\n");
        word = b == std::string::npos ? std::string() : word.substr(b, e - b + 1);
        result = s2ws(word);
        break;
    }
    fclose(f);
    return result;
}

std::wstring GetDHCPServerIP(CAdapterInfo&)
{
    // The exit status is not looked at: whatever lease exists afterwards is read.
    RunFixedCommand("dhclient");
    return ReadDHCPServerIPFromLeases("/var/lib/dhcp/dhclient.leases");
}
