#include "OrvaneDiskAPI/web/WebOrigins.h"

#include <boost/asio/ip/address_v4.hpp>

#include "OrvaneDll/foundation/NetworkSystem.h"

namespace
{
bool IsLoopbackHost(const std::string& host)
{
    if (host == "localhost" || host == "[::1]")
        return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v4(host, ec);
    return !ec && address.is_loopback();
}
}  // namespace

bool IsAllowedOrigin(const std::string& origin, const WebOriginRule& rule)
{
    std::string rest;
    uint16_t defaultPort = 0, wanted = 0;
    if (origin.rfind("http://", 0) == 0)
    {
        rest = origin.substr(7);
        defaultPort = 80;
        wanted = rule.httpPort;
    }
    else if (origin.rfind("https://", 0) == 0)
    {
        rest = origin.substr(8);
        defaultPort = 443;
        wanted = rule.httpsPort;
    }
    else
        return false;
    std::string host = rest, portText;
    const size_t colon = rest.rfind(':');
    // In "[::1]" a ']' follows the last colon, so nothing splits. "[::1]:8080" splits at its last
    // colon.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos)
    {
        host = rest.substr(0, colon);
        portText = rest.substr(colon + 1);
    }
    uint32_t port = defaultPort;
    if (!portText.empty())
    {
        // At most five digits keeps stoul from throwing; 99999 then fails the port comparison.
        if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
            return false;
        port = std::stoul(portText);
    }
    if (port != wanted || host.empty())
        return false;
    return IsLoopbackHost(host) || rule.hosts.count(host) != 0;
}

std::set<std::string> PeerHosts(const std::string& text)
{
    std::set<std::string> hosts;
    size_t from = 0;
    while (from <= text.size())
    {
        // Items split at ';', ',' or space and lose any ":port"; only those IsIPString accepts are
        // kept.
        size_t end = text.find_first_of(";, ", from);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(from, end - from);
        const size_t colon = item.find(':');
        if (colon != std::string::npos)
            item.resize(colon);
        if (IsIPString(item))
            hosts.insert(item);
        from = end + 1;
    }
    return hosts;
}
