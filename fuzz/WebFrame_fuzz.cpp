// /basic-api/ command frame bodies: the first line of the input is the
// command name from the route (may be empty), the rest the request body. A
// connection object of a web server that is never started carries the
// login state from one input to the next, as one browser's would.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

namespace
{
class CNoCore : public IWebCoreHost
{
public:
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return nullptr; }
    bool IsCoreStarted() override { return false; }
    int StartCore() override { return 0; }
    int StopCore() override { return 0; }
};

struct Harness
{
    Harness()
    {
        WebServerSetup setup;
        setup.programFolder = boost::filesystem::temp_directory_path() / "orvane-frame-fuzz";
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<CNoCore>(), setup);
        conn = std::make_shared<CWebConnect>(*web, docRoot, false);
    }
    std::string docRoot = "/nonexistent";
    std::unique_ptr<CWebServer> web;
    std::shared_ptr<CWebConnect> conn;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    std::string name = nl == std::string::npos ? std::string() : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? input : input.substr(nl + 1);
    // The token header, when the name line carries one after a tab.
    if (const size_t tab = name.find('\t'); tab != std::string::npos)
    {
        h.conn->m_sToken = name.substr(tab + 1);
        name.resize(tab);
    }
    const std::string reply = h.web->Layer()->ExeCommandJson(h.conn.get(), name, body);
    if (reply.empty() || reply.front() != '{')
        __builtin_trap();
    return 0;
}
