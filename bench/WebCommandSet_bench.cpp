// The two JSON command frames on one "serverstatus" request with the
// administrator digest, up to the core gate (no core attached, so both
// answer "serveroffline"): /command.json's rapidjson frame with its
// non-recursive depth scan against the /basic-api/ frame in the same run.
#include <benchmark/benchmark.h>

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

struct CFrames
{
    CFrames()
    {
        WebServerSetup setup;
        setup.programFolder = boost::filesystem::temp_directory_path() / "orvane-frames-bench";
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<CNoCore>(), setup);
        conn = std::make_shared<CWebConnect>(*web, docRoot, false);
    }
    std::string docRoot = "/nonexistent";
    std::unique_ptr<CWebServer> web;
    std::shared_ptr<CWebConnect> conn;
};

// The empty password's digest: accepted from this loopback-less stand-in
// connection or not, the frame does the same work.
const std::string kBody =
    "{\"passwordmd5\": \"d41d8cd98f00b204e9800998ecf8427e\", \"serverid\": 3, \"para1\": {\"IDs\": \"1;2;3\"}}";

void BM_BasicApiFrame(benchmark::State& state)
{
    CFrames f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.web->Layer()->ExeCommandJson(f.conn.get(), "serverstatus", kBody));
    state.SetItemsProcessed(state.iterations());
}

void BM_CommandJsonFrame(benchmark::State& state)
{
    CFrames f;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.web->Layer()->ExeCommand(f.conn.get(), "serverstatus", kBody));
    state.SetItemsProcessed(state.iterations());
}
}  // namespace

BENCHMARK(BM_BasicApiFrame);
BENCHMARK(BM_CommandJsonFrame);
