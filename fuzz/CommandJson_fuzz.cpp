// /command.json bodies: the first line of the input is the command name
// from the route (may be empty; a tab then the token header), the rest the
// request body. One connection carries the login state from one input to
// the next, as one browser's would. A name line starting with "!" runs the
// body's para1 through a read-only query on a core that is never started,
// and every parsed body's para1 goes through the paging and ID-list readers.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/CommandJsonArgs.h"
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
        const auto folder = boost::filesystem::temp_directory_path() / "orvane-command-json-fuzz";
        boost::filesystem::create_directories(folder);
        WebServerSetup setup;
        setup.programFolder = folder;
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<CNoCore>(), setup);
        conn = std::make_shared<CWebConnect>(*web, docRoot, false);
        core = std::make_unique<CiSCSIServer>(folder);
    }
    std::string docRoot = "/nonexistent";
    std::unique_ptr<CWebServer> web;
    std::shared_ptr<CWebConnect> conn;
    std::unique_ptr<CiSCSIServer> core;
};

// Queries that change nothing and send nothing (a cancel finds no job on a
// core that never started).
const char* const kQueries[] = {"computerinfo",   "computerinfoall", "diskinfo",       "diskinfoall",
                                "personalinfo",   "personalinfoall", "computerstatus", "personalstatus",
                                "diskstatus",     "diskclass",       "getoptions",     "serverstatusall",
                                "nosuch",         "querywriteback",  "querycompress",  "cancelwriteback",
                                "cancelcompress"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    std::string name = nl == std::string::npos ? std::string() : input.substr(0, nl);
    const std::string body = nl == std::string::npos ? input : input.substr(nl + 1);

    rapidjson::Document request;
    if (ParseCommandJson(body, request) && request.IsObject())
        if (auto para1 = request.FindMember("para1"); para1 != request.MemberEnd())
        {
            PAGE_SET_QUERY_ query;
            ProcessPageSetQueryPara(para1->value, &query);
            IDsPara1JsonCommand(para1->value, 1, [](const std::set<uint32_t>& ids, uint64_t, const std::string&) {
                return static_cast<int>(ids.size());
            });
            if (!name.empty() && name[0] == '!')
            {
                rapidjson::Document reply(rapidjson::kObjectType);
                const char* query = kQueries[static_cast<unsigned char>(name.size() > 1 ? name[1] : 0) %
                                             (sizeof kQueries / sizeof kQueries[0])];
                h.web->Layer()->ExeCoreCommand_(*h.core, query, &para1->value, reply, request);
                return 0;
            }
        }

    if (const size_t tab = name.find('\t'); tab != std::string::npos)
    {
        h.conn->m_sToken = name.substr(tab + 1);
        name.resize(tab);
    }
    const std::string reply = h.web->Layer()->ExeCommand(h.conn.get(), name, body);
    if (reply.empty() || reply.front() != '{')
        __builtin_trap();
    return 0;
}
