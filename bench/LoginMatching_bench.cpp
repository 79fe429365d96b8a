// Look-ups of the computer registry with 5,000 computers: by MAC, address
// and host name under the registry lock, and the lowest free ID, each
// against a plain std::map doing the same look-up over the same keys.
#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <map>
#include <set>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace
{
constexpr uint32_t kComputers = 5000;

struct Fixture
{
    // The folder is fixed under the temp directory rather than per run, and nothing here removes
    // it.
    Fixture() : server(boost::filesystem::temp_directory_path() / "orvane-login-bench")
    {
        for (uint32_t i = 1; i <= kComputers; ++i)
        {
            auto s = std::make_shared<CiSCSISession>(server);
            CMac mac;
            // The last two MAC bytes hold i; for example, i = 300 gives 01:2C, so the keys stay
            // distinct for all 5,000 computers.
            mac = wstring_format(L"02:00:00:00:%02X:%02X", (i >> 8) & 0xFF, i & 0xFF);
            // The address is 0x0A000000 + i, the same values BM_RegistryFindByIP asks for.
            s->AddFromDHCP(i, L"pc" + std::to_wstring(i), mac, 0x0A000000 + i, 0);
            server.m_ConnectManager.AddSession(s);
            macs.push_back(mac);
            byMac[mac] = i;
            // Search keys are "PC" + i, while sessions were added as "pc" + i, so the name look-up
            // gets keys that differ from the stored names only in case.
            names.push_back(L"PC" + std::to_wstring(i));
            // ids holds 1 through 5,000 with no gaps, which sets the baseline's free-ID search.
            ids.insert(i);
        }
    }
    CiSCSIServer server;
    std::vector<CMac> macs;
    std::vector<std::wstring> names;
    std::map<CMac, uint32_t> byMac;
    std::set<uint32_t> ids;
};

Fixture& Shared()
{
    static Fixture fixture;
    return fixture;
}

void BM_RegistryFindByMac(benchmark::State& state)
{
    Fixture& f = Shared();
    CiSCSIConnectManager& registry = f.server.m_ConnectManager;
    size_t i = 0;
    for (auto _ : state)
    {
        // The lock is taken in every iteration, so its cost is in each timing; the baselines take
        // their own mutex to match.
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        benchmark::DoNotOptimize(registry.FindByMac_(f.macs[i++ % kComputers], 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryFindByMac);

void BM_BaselineMapByMac(benchmark::State& state)
{
    Fixture& f = Shared();
    // This local mutex is never contended and stands in for the registry lock's cost.
    boost::mutex mutex;
    size_t i = 0;
    for (auto _ : state)
    {
        boost::mutex::scoped_lock lock(mutex);
        benchmark::DoNotOptimize(f.byMac.find(f.macs[i++ % kComputers]));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineMapByMac);

void BM_RegistryFindByIP(benchmark::State& state)
{
    CiSCSIConnectManager& registry = Shared().server.m_ConnectManager;
    uint32_t i = 0;
    for (auto _ : state)
    {
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        // i % kComputers runs 0 to 4,999, so the addresses asked for run from 0x0A000001 to
        // 0x0A001388, each one a registered computer.
        benchmark::DoNotOptimize(registry.FindByIP_(0x0A000001 + i++ % kComputers, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryFindByIP);

void BM_RegistryFindByName(benchmark::State& state)
{
    Fixture& f = Shared();
    CiSCSIConnectManager& registry = f.server.m_ConnectManager;
    size_t i = 0;
    for (auto _ : state)
    {
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        benchmark::DoNotOptimize(registry.FindByName_(f.names[i++ % kComputers], 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryFindByName);

void BM_RegistryNewID(benchmark::State& state)
{
    CiSCSIConnectManager& registry = Shared().server.m_ConnectManager;
    // Unlike the look-ups, this takes no m_UserMutex around the call.
    for (auto _ : state)
        benchmark::DoNotOptimize(registry.GetComputerNewID());
}
BENCHMARK(BM_RegistryNewID);

void BM_BaselineSetNewID(benchmark::State& state)
{
    Fixture& f = Shared();
    boost::mutex mutex;
    for (auto _ : state)
    {
        boost::mutex::scoped_lock lock(mutex);
        uint32_t candidate = 1;
        // This walks the sorted set while it holds 1, 2, 3 and so on; with 1 to 5,000 present it
        // visits all 5,000 and yields 5,001 each time.
        for (auto it = f.ids.begin(); it != f.ids.end() && *it == candidate; ++it)
            ++candidate;
        benchmark::DoNotOptimize(candidate);
    }
}
BENCHMARK(BM_BaselineSetNewID);
}  // namespace
