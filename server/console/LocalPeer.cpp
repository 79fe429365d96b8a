#include "server/console/LocalPeer.h"

#include <cstdio>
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

std::optional<uint32_t> LocalPeerUid(const boost::asio::ip::tcp::endpoint& peer,
                                     const boost::asio::ip::tcp::endpoint& ours)
{
    std::ifstream file("/proc/net/tcp");
    if (!file)
        return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return LocalPeerUidIn(text.str(), peer, ours);
}
