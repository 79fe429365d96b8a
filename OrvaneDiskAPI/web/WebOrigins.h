// Which cross-origin pages may read the web administration's replies: pages
// of this server (its own addresses and loopback) and of its peer servers
// (main setting MutilServerIP), served over http on the HTTP port or https
// on the HTTPS port. Anything else gets no CORS fields, and so no access.
#pragma once

#include <cstdint>
#include <set>
#include <string>

struct WebOriginRule
{
    std::set<std::string> hosts;  // dotted IPv4 addresses (loopback is always in)
    uint16_t httpPort = 9000;
    uint16_t httpsPort = 9443;
};

// origin: "scheme://host[:port]" as the browser sends it.
bool IsAllowedOrigin(const std::string& origin, const WebOriginRule& rule);
// The addresses in a peer-server text ("a;b", "a,b", each optionally with ":port").
std::set<std::string> PeerHosts(const std::string& text);
