// The request-target and header texts of the web side: relay targets
// (/websockify/<address>[:port]), file paths under the document root,
// origins and tokens. Checks what must hold for any input: a path never
// climbs out of the root, a relay target is always an IPv4 endpoint.
#include <cstdint>
#include <string>

#include "OrvaneDiskAPI/web/UrlPath.h"
#include "OrvaneDiskAPI/web/WebOrigins.h"
#include "OrvaneDiskAPI/web/WebSocketConnect.h"
#include "OrvaneDiskAPI/web/WebTokens.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CWebConnect::Request req;
    req.target(input);
    boost::asio::ip::tcp::endpoint endpoint;
    if (CWebSocketConnect::IsWebsockify(req, endpoint, 5900) && !endpoint.address().is_v4())
        __builtin_trap();
    if (!input.empty() && input[0] == '/' && input.find("..") == std::string::npos)
    {
        const std::string path = path_cat("/srv/web", input);
        if (path.compare(0, 8, "/srv/web") != 0 || path.find("/../") != std::string::npos ||
            (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0))
            __builtin_trap();
    }
    UrlDecode(input);
    UrlEncode(input);
    mime_type(input);
    WebOriginRule rule;
    rule.hosts = PeerHosts(input);
    IsAllowedOrigin(input, rule);
    static CWebTokens tokens;
    tokens.Check(input);
    return 0;
}
