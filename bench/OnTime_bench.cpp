// Cost of one tick of the client service's one-second loop with 100 peer
// connections in its list (each serving an image, ten images shared by
// pairs) against the same loop with an empty list: the walk of the list
// under each connection's lock and the once-per-image counting. Every seam
// is a no-op, so only the loop's own work is measured. Read the ratio of
// the two medians (--benchmark_repetitions=5).
#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>

#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace
{
void QuietSeams()
{
    static const bool done = [] {
        ClientSystem_& system = ClientSystem();
        const auto folder = boost::filesystem::temp_directory_path() / ("orvane-ontime-bench-" + std::to_string(getpid()));
        boost::filesystem::create_directories(folder);
        system.sProgramFolder = folder.string();
        system.sHostRoot = (folder / "host").string();
        system.sResolvConf = (folder / "resolv.conf").string();
        system.uptime = [] { return 100000L; };  // past the first ten minutes
        system.reboot = [] { return true; };
        system.powerOff = [] { return true; };
        system.setHostName = [](const std::string&) { return 0; };
        system.getHostName = [] { return std::string("bench"); };
        system.sleep = [](std::chrono::milliseconds) {};
        system.readAdapters = [](CAdapterInfo&) {};
        system.readAdaptersWaiting = [](CAdapterInfo&, bool) {};
        return true;
    }();
    (void)done;
}

void BM_OnTimePeers(benchmark::State& state)
{
    QuietSeams();
    CAdminClient client;
    const int peers = static_cast<int>(state.range(0));
    for (int i = 0; i < peers; ++i)
    {
        auto connection = std::make_shared<CAdminConnection>(client.io_context(), client.m_pSectorPool, client,
                                                             remote_client);
        auto image = std::make_shared<CDiskImage>(boost::filesystem::path("/nonexistent/bench.vhd"));
        image->m_nDiskID = static_cast<uint32_t>(i < 20 ? i / 2 : i);
        image->m_nSize = 1 << 30;
        image->m_nTransferred = static_cast<uint64_t>(i) << 20;
        image->m_ReadTick.Log(64);
        connection->AttachImage(image);
        client.m_ConnectList.push_back(connection);
    }
    {
        boost::mutex::scoped_lock lock(client.m_ClientLock);
        client.OnTime();  // the name servers are written once, not per tick
    }
    for (auto _ : state)
    {
        boost::mutex::scoped_lock lock(client.m_ClientLock);
        benchmark::DoNotOptimize(client.OnTime());
    }
    state.counters["peers"] = peers;
}
BENCHMARK(BM_OnTimePeers)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond);
}  // namespace
