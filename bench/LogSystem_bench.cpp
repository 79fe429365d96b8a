// Log entries per second through ORVANE_LOG with one and with eight writers
// sharing the log's mutex. The log lives in a temporary folder removed at exit.
#include <cstdlib>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "tests/support/TestSupport.h"

namespace
{
struct BenchLog
{
    CTempDir folder{"orvane-logbench"};
    CLogSystem log;
    BenchLog()
    {
        if (folder.path().empty() || !log.StartLog(folder.path(), L"iSCSIlog"))
            std::abort();
    }
};

BenchLog& TheLog()
{
    static BenchLog log;
    return log;
}

void BM_LogEntry(benchmark::State& state)
{
    TheLog();
    const int writer = state.thread_index();
    int64_t i = 0;
    for (auto _ : state)
        ORVANE_LOG(L"Disk write: writer " << writer << L", block " << i++ << L", size 65536");
    state.SetItemsProcessed(state.iterations());
}
}  // namespace

BENCHMARK(BM_LogEntry)->Threads(1)->Threads(8)->UseRealTime();
