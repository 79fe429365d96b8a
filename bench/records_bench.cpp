// Record store costs: reading a numeric column of a 99-column record, and
// walking and searching a tree table of 1,000 records.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "OrvaneDll/records/TreeListData.h"

namespace
{
// 99 numeric columns, ids 2..100, as wide as the computer table.
struct WideMeta
{
    // The columns keep c_str() pointers into these strings, so names must not change once the
    // second loop has taken them; columns is filled only after every name is pushed.
    std::vector<std::wstring> names;
    std::vector<t_TreeListItemMeta> columns;
    WideMeta()
    {
        names.reserve(99);
        for (int i = 0; i < 99; ++i)
            names.push_back(L"Column" + std::to_wstring(i + 2));
        for (int i = 0; i < 99; ++i)
            columns.push_back({i + 2, 1, names[i].c_str(), L"0", 1});
    }
};
// Built once as a function-local static, so every benchmark shares one column table, and the name
// pointers held in columns stay valid for the whole run.
const WideMeta& Wide()
{
    static const WideMeta meta;
    return meta;
}

void BM_ReadNumericColumnHeld(benchmark::State& state)
{
    const WideMeta& meta = Wide();
    CTreeListDataItem record(meta.columns.data(), 99, L"UsersSub");
    // Every column gets a value, 1000000 + id, so column 95 holds 1000095.
    for (uint32_t id = 2; id <= 100; ++id)
        record.SetItemDataVal(id, 1000000 + id);
    for (auto _ : state)
        benchmark::DoNotOptimize(record.GetItemDataVal(95));
}
BENCHMARK(BM_ReadNumericColumnHeld);

// Not held: the default comes from a scan of the column table.
void BM_ReadNumericColumnDefault(benchmark::State& state)
{
    const WideMeta& meta = Wide();
    // Unlike the held case, no value is set here before reading column 95.
    CTreeListDataItem record(meta.columns.data(), 99, L"UsersSub", true);
    for (auto _ : state)
        benchmark::DoNotOptimize(record.GetItemDataVal(95));
}
BENCHMARK(BM_ReadNumericColumnDefault);

// Fill writes id 1 and column 3 only; column 2 is never set.
const t_TreeListItemMeta kDiskMeta[] = {{2, 1, L"TreePath", L"", 0}, {3, 1, L"Name", L"", 0}};

// 100 base records with 9 children each: 1,000 records.
void Fill(CTreeListData& table)
{
    // One counter numbers bases and children alike: base 0 gets 1 and its children 2..10, base 1
    // gets 11, so base n is 10n + 1 and the last base is 991.
    uint32_t id = 1;
    for (int base = 0; base < 100; ++base)
    {
        const uint32_t baseId = id++;
        TreeListItemPtr record = table.NewListDataItem();
        record->SetItemDataVal(1, baseId);
        record->SetItemData(3, L"base" + std::to_wstring(baseId));
        table.AddListData(record);
        for (int child = 0; child < 9; ++child)
        {
            TreeListItemPtr sub = table.NewListDataItem();
            sub->SetItemDataVal(1, id);
            sub->SetItemData(3, L"child" + std::to_wstring(id));
            // Each child sits under its base's id, e.g. "1.2" through "1.10", and finally
            // "991.1000".
            table.AddListData(TreeListPath(std::to_wstring(baseId) + L"." + std::to_wstring(id)), sub);
            ++id;
        }
    }
}

void BM_WalkTree1000(benchmark::State& state)
{
    CTreeListData table(kDiskMeta, 2, L"Luns", L"LunsSub");
    Fill(table);
    for (auto _ : state)
    {
        int visited = 0;
        table.for_each_all([&visited](const std::wstring&, const TreeListItemPtr&, const TreeListPath&) {
            ++visited;
            return true;
        });
        benchmark::DoNotOptimize(visited);
    }
    // Counted as 1000 per pass, the number Fill adds, not the visited total.
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WalkTree1000);

void BM_FindDeepRecord1000(benchmark::State& state)
{
    CTreeListData table(kDiskMeta, 2, L"Luns", L"LunsSub");
    Fill(table);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.get_item_all(999));
}
BENCHMARK(BM_FindDeepRecord1000);

void BM_NewIdTree1000(benchmark::State& state)
{
    CTreeListData table(kDiskMeta, 2, L"Luns", L"LunsSub");
    Fill(table);
    for (auto _ : state)
        benchmark::DoNotOptimize(table.GetNewID());
}
BENCHMARK(BM_NewIdTree1000);
}  // namespace
