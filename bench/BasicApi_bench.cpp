// /basic-api/ queries under wrk (2 threads, 50 connections, 3 s) against a
// static file of the same size served by the same web server in the same
// run, as requests per second: serverstatus, and computerstatus page 1 (20
// rows) of 2,000 computers. The last benchmark reports how much the
// process's RSS grew over a run of more than 10^5 computerstatus requests.
// All on loopback; wrk must be installed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/json.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/WebServer.h"
#include "OrvaneDiskAPI/web/WebSocketServer.h"

namespace
{
using namespace std::chrono_literals;
namespace fs = boost::filesystem;

// Number of computers added to the core; page 1 with PageSize 20 returns 20 of them.
constexpr int kComputers = 2000;
// The digest of the empty password: from loopback it logs in.
constexpr const char* kBody = "{\"passwordmd5\":\"d47674ac2c7e54972b55dccb0338e717\"";

// Host that always hands the web server the same core and reports it as not started; starting and
// stopping do nothing and return 0.
class COneCore : public IWebCoreHost
{
public:
    explicit COneCore(std::shared_ptr<CiSCSIServer> core) : m_pCore(std::move(core)) {}
    std::shared_ptr<CiSCSIServer> CurrentCore() override { return m_pCore; }
    bool IsCoreStarted() override { return false; }
    int StartCore() override { return 0; }
    int StopCore() override { return 0; }

private:
    std::shared_ptr<CiSCSIServer> m_pCore;
};

// Runs a shell command and returns all of its standard output, read in 4 KiB chunks until end of
// file; the result is empty when popen fails.
std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
            out.append(buffer, n);
        ::pclose(p);
    }
    return out;
}

// One temporary folder per process, named with the pid, with a web subfolder for the static files;
// the core is built over that folder and filled with computers before the web server starts.
struct Fixture
{
    Fixture()
    {
        folder = fs::temp_directory_path() / ("orvane-basic-api-bench-" + std::to_string(::getpid()));
        fs::create_directories(folder / "web");
        core = std::make_shared<CiSCSIServer>(folder);
        boost::json::array computers;
        for (int i = 0; i < kComputers; ++i)
            computers.push_back({{"Name", "pc" + std::to_string(i)},
                                 {"IP", "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".9"}});
        boost::json::object reply;
        // added is true only when AddEditComputers returns 0; the computerstatus benchmark skips
        // when it is false.
        added = core->m_ConnectManager.AddEditComputers(computers, reply, true) == 0;
        WebServerSetup setup;
        setup.programFolder = folder;
        // With port 0 the server picks its own port, and HttpPort() reports the one it got.
        setup.httpPort = 0;
        setup.httpsPort = 0;
        setup.listenAddress = boost::asio::ip::address_v4::loopback();
        setup.ownHosts = [] { return std::set<std::string>(); };
        web = std::make_unique<CWebServer>(std::make_shared<COneCore>(core), setup);
        web->Start();
        web->OnServiceStatusChange(1);
        // Waits up to 3000 × 10 ms = 30 s for the web layer to attach this core, then carries on
        // whether it did or not.
        for (int i = 0; i < 3000 && web->Layer()->AttachedCore() != core; ++i)
            std::this_thread::sleep_for(10ms);
    }
    ~Fixture()
    {
        // The server is destroyed before its folder is removed, so it stops serving before the
        // files go away.
        web.reset();
        fs::remove_all(folder);
    }
    // The reply's bytes, and a static file of that size to serve beside it.
    std::string Same(const std::string& command, const std::string& body)
    {
        // curl gives up after 10 s; the live reply is captured byte for byte only so its length
        // can be copied.
        const std::string reply = Output("curl -s -m 10 -X POST --data-binary '" + body + "' " + Url(command));
        const std::string name = command + ".bin";
        // A file of 'x' the same length as the reply, put in the web folder, so the static-file
        // run moves the same number of body bytes.
        std::ofstream(folder / "web" / name) << std::string(reply.size(), 'x');
        return "/" + name;
    }
    std::string Url(const std::string& command) const
    {
        return "http://127.0.0.1:" + std::to_string(web->HttpPort()) + "/basic-api/" + command;
    }
    fs::path folder;
    std::shared_ptr<CiSCSIServer> core;
    std::unique_ptr<CWebServer> web;
    bool added = false;
};

// Built on first use, shared by every benchmark, and destroyed at program exit.
Fixture& F()
{
    static Fixture fixture;
    return fixture;
}

// For a POST, a Lua script that sets the method and body is written into the fixture folder; the
// figure after the 13-character "Requests/sec:" label is parsed with atof; 0 comes back when wrk
// printed no such line.
double Wrk(const std::string& url, const std::string& body, const std::string& duration = "3s")
{
    std::string script;
    if (!body.empty())
    {
        const fs::path lua = F().folder / "post.lua";
        std::ofstream(lua) << "wrk.method = 'POST'\nwrk.body = '" << body << "'\n";
        script = " -s " + lua.string();
    }
    const std::string out = Output("wrk -t2 -c50 -d" + duration + script + " " + url + " 2>&1");
    const size_t at = out.find("Requests/sec:");
    return at == std::string::npos ? 0 : std::atof(out.c_str() + at + 13);
}

// Finds the VmRSS line in /proc/self/status; atol starts after the 6-character label, skips the
// spaces and stops at the unit, giving kilobytes; 0 when the line is absent.
long RssKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

void Report(benchmark::State& state, double rps)
{
    // A zero rate marks the run as failed, but the counter is still recorded.
    if (rps == 0)
        state.SkipWithError("wrk gave no figure");
    state.counters["requests_per_s"] = rps;
}

// kBody leaves its JSON object open, so each request body closes it: the status body with a bare
// brace, the computers body after the paging object.
const std::string kStatusBody = std::string(kBody) + "}";
const std::string kComputersBody = std::string(kBody) + ",\"para1\":{\"PageSize\":20,\"PageNum\":1}}";

void BM_WrkServerStatus(benchmark::State& state)
{
    double rps = 0;
    for (auto _ : state)
        rps = Wrk(F().Url("serverstatus"), kStatusBody);
    Report(state, rps);
}

void BM_WrkServerStatusSizedFile(benchmark::State& state)
{
    // The live reply is fetched once, before timing, to size the static file.
    const std::string path = F().Same("serverstatus", kStatusBody);
    double rps = 0;
    for (auto _ : state)
        rps = Wrk("http://127.0.0.1:" + std::to_string(F().web->HttpPort()) + path, "");
    Report(state, rps);
}

void BM_WrkComputerStatusPage1Of2000(benchmark::State& state)
{
    if (!F().added)
        state.SkipWithError("the computers were not added");
    double rps = 0;
    for (auto _ : state)
        rps = Wrk(F().Url("computerstatus"), kComputersBody);
    Report(state, rps);
}

void BM_WrkComputerStatusSizedFile(benchmark::State& state)
{
    const std::string path = F().Same("computerstatus", kComputersBody);
    double rps = 0;
    for (auto _ : state)
        rps = Wrk("http://127.0.0.1:" + std::to_string(F().web->HttpPort()) + path, "");
    Report(state, rps);
}

// A warm-up run first, so the figure is growth, not first use.
void BM_RssOverComputerStatusRequests(benchmark::State& state)
{
    // A 2 s run whose figure is discarded.
    Wrk(F().Url("computerstatus"), kComputersBody, "2s");
    double rps = 0;
    long before = 0, after = 0;
    for (auto _ : state)
    {
        // RSS is sampled right before and right after one 30 s wrk run.
        before = RssKiB();
        rps = Wrk(F().Url("computerstatus"), kComputersBody, "30s");
        after = RssKiB();
    }
    Report(state, rps);
    // An estimate from rate × 30 s: at 4000 requests per second that is 120,000 requests.
    state.counters["requests"] = rps * 30;
    // Negative when RSS shrank during the run.
    state.counters["rss_growth_KiB"] = static_cast<double>(after - before);
}
}  // namespace

// A single iteration each, because one wrk run already lasts seconds; the reported time is that
// run's wall time.
BENCHMARK(BM_WrkServerStatus)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrkServerStatusSizedFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrkComputerStatusPage1Of2000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WrkComputerStatusSizedFile)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RssOverComputerStatusRequests)->Iterations(1)->Unit(benchmark::kMillisecond);
