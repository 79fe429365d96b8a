// Every /basic-api/ command of the table with a random para1, run through
// its handler against a core over a temporary folder (never started, so no
// computer or network is reached), then the same request through the frame.
// The first byte picks the command, the rest is para1 as JSON (or, when it
// does not parse, as one text). After a command that saves settings the
// settings file must still load.
#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/BasicApi.h"
#include "OrvaneDiskAPI/web/WebConnect.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"
#include "fuzz/FuzzFolder.h"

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
        boost::filesystem::create_directories(folder);
        WebServerSetup setup;
        setup.programFolder = folder;
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<CNoCore>(), setup);
        conn = std::make_shared<CWebConnect>(*web, docRoot, false);
        conn->m_bLoggedIn = true;
        core = std::make_shared<CiSCSIServer>(folder);
    }
    boost::filesystem::path folder = FuzzFolder("orvane-basic-api-fuzz-");
    std::string docRoot = "/nonexistent";
    std::unique_ptr<CWebServer> web;
    std::shared_ptr<CWebConnect> conn;
    std::shared_ptr<CiSCSIServer> core;
};

bool Skipped(const std::string& name)
{
    // A wake-up packet would leave the machine; the service commands post
    // to a loop that never runs here.
    return name == "poweroncomputer" || name == "startiscsi" || name == "stopiscsi" || name == "restartiscsi";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Harness h;
    if (size == 0)
        return 0;
    const size_t count = static_cast<size_t>(basic_api::End() - basic_api::Begin());
    const basic_api::Command& command = basic_api::Begin()[data[0] % count];
    if (Skipped(command.name))
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    boost::system::error_code ec;
    boost::json::parse_options options;
    options.max_depth = 32;
    boost::json::value para1 = boost::json::parse(text, ec, {}, options);
    if (ec)
        para1 = boost::json::string(text);

    if (basic_api::FormMet(command.form, &para1))
    {
        boost::json::object reply;
        basic_api::Call call{*h.web->Layer(), *h.conn, h.core, &para1, reply, std::string(command.name) + "response"};
        command.run(call);
        (void)boost::json::serialize(reply);
    }
    // The frame: no core is attached, so only the gates and the open
    // commands run.
    boost::json::object body{{"para1", para1}};
    const std::string answer = h.web->Layer()->ExeCommandJson(h.conn.get(), command.name, boost::json::serialize(body));
    if (answer.empty() || answer.front() != '{')
        __builtin_trap();
    h.conn->m_bLoggedIn = true;

    const std::string name = command.name;
    if (name == "setoption" || name == "changepwd" || name.find("class") != std::string::npos ||
        name.rfind("add", 0) == 0 || name.rfind("edit", 0) == 0)
    {
        COptionISCSI reread(h.folder);
        if (boost::filesystem::exists(h.folder / "OrvaneDiskAPI.set") && !reread.Load())
            __builtin_trap();
    }
    return 0;
}
