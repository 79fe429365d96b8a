// The computer view of the settings store over 2,000 computers: what a web
// "computerinfoall" request costs while it holds the settings-tree lock.
#include "OrvaneDiskAPI/records/OptioniSCSI.h"

#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <memory>

namespace
{
// Every benchmark below counts this many items per iteration, so the reported rate is computers
// per second.
constexpr int kComputers = 2000;

// Builds the store once in a temporary folder and fills the Users list with kComputers records.
// Only a few columns are set: id, name, address and some text and numbers.
class StoreWithComputers
{
public:
    StoreWithComputers()
    {
        // Without a folder the store has nowhere to live, so the program stops at once.
        if (m_Folder.path().empty())
            std::abort();
        m_Store = std::make_unique<COptionISCSI>(m_Folder.path());
        auto users = m_Store->GetOptionSub(OPTSUB_Users).second;
        for (int id = 1; id <= kComputers; ++id)
        {
            TreeListItemPtr record = users->NewListDataItem();
            record->SetItemDataVal(1, id);
            record->SetItemData(3, L"PC-" + std::to_wstring(id));
            record->SetItemData(4, L"10.0." + std::to_wstring(id / 250) + L"." + std::to_wstring(id % 250));
            record->SetItemData(7, L"00:11:22:33:44:55");
            record->SetItemDataVal(16, id % 10);
            record->SetItemData(27, L"Intel(R) Core(TM) i5-10400 CPU @ 2.90GHz");
            record->SetItemData(53, L"secret");
            users->AddListData(record);
        }
    }
    ~StoreWithComputers()
    {
        // The store goes first, before the folder it was opened on; member order would destroy
        // them the same way.
        m_Store.reset();
    }
    COptionISCSI& Store() { return *m_Store; }

private:
    CTempDir m_Folder{"orvane-bench"};
    std::unique_ptr<COptionISCSI> m_Store;
};

StoreWithComputers& Shared()
{
    // One store for the whole program: built on first use, then shared by all three benchmarks, so
    // the setup cost stays out of the timings.
    static StoreWithComputers store;
    return store;
}

void BM_ComputerViewAll(benchmark::State& state)
{
    COptionISCSI& store = Shared().Store();
    for (auto _ : state)
    {
        boost::json::object out;
        // The range value 0 or 1 is passed as the last argument, so both settings of base are
        // timed on the same store.
        store.GetComputerInfo(out, nullptr, -1, state.range(0) != 0);
        benchmark::DoNotOptimize(out);
    }
    // 2,000 items are counted per iteration whatever the view returns.
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_ComputerViewAll)->Arg(0)->Arg(1)->ArgName("base")->Unit(benchmark::kMillisecond);

void BM_ComputerViewOneClass(benchmark::State& state)
{
    COptionISCSI& store = Shared().Store();
    for (auto _ : state)
    {
        boost::json::object out;
        // The same call with 3 in place of -1; the item count still assumes all 2,000 computers.
        store.GetComputerInfo(out, nullptr, 3, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_ComputerViewOneClass)->Unit(benchmark::kMillisecond);

void BM_ComputerViewRapidJson(benchmark::State& state)
{
    COptionISCSI& store = Shared().Store();
    for (auto _ : state)
    {
        // The rapidjson overload takes no fourth argument; the document must be an object before
        // the call fills it.
        rapidjson::Document out;
        out.SetObject();
        store.GetComputerInfo(out, nullptr, -1);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_ComputerViewRapidJson)->Unit(benchmark::kMillisecond);
}  // namespace
