// Save and load of a settings tree holding N computers' worth of records:
// a flat section of N records with 99 columns each (about the computer
// table's shape: mostly numbers, some addresses and names), kept in generic
// records. Save includes the file's compression, write and sync; lock_ms is
// how long the save held the tree lock. The zlib programs are the baseline:
// compress and uncompress of the same text at the same level.
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <zlib.h>
#include <boost/filesystem.hpp>

#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionTree.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Column ids run from 2 to 100 (i + 2), because column 1 of every record holds the computer id
// that MakeTree sets apart from this table.
constexpr int kColumns = 99;

// The meta arrays keep raw pointers into this object: each computer entry points at
// names[i].c_str() and sections[1] points at computer.data(). Neither vector may grow once filled,
// or those pointers would dangle.
struct Tables {
    std::vector<std::wstring> names;
    std::vector<t_TreeListItemMeta> computer;
    t_TreeListItemMeta settings[3];
    t_OptionTreeMeta sections[2];

    Tables()
    {
        // Reserving first stops push_back from reallocating and moving the strings, so the c_str()
        // pointers taken below stay valid.
        names.reserve(kColumns);
        for (int i = 0; i < kColumns; ++i)
            names.push_back(L"Column" + std::to_wstring(i + 2));
        // Columns with i % 3 == 0 get an empty default and 0 in the last field. The other two
        // thirds get "0" and 1, matching the columns MakeTree fills with numbers (i = 0 gives L""
        // and 0, i = 1 gives L"0" and 1).
        for (int i = 0; i < kColumns; ++i)
            computer.push_back({i + 2, TREELIST_KIND_PERSIST, names[i].c_str(), i % 3 ? L"0" : L"", i % 3 ? 1 : 0});
        settings[0] = {1, TREELIST_KIND_PERSIST, L"iSCSIPort", L"3260", 1};
        settings[1] = {2, TREELIST_KIND_PERSIST, L"ServerName", L"server", 0};
        // Item 3 is the one BM_Save and BM_Load rewrite before saving.
        settings[2] = {3, TREELIST_KIND_PERSIST, L"Generation", L"0", 1};
        sections[0] = {1, L"root", L"Settings", settings, 3, OPTIONTREE_KIND_ROOT};
        // Section 4 is the flat list that MakeTree and BM_Load reach through GetOptionSub(4).
        sections[1] = {4, L"Users", L"UsersSub", computer.data(), kColumns, OPTIONTREE_KIND_FLAT};
    }
};

const Tables& GetTables()
{
    // Built once on first use and kept until exit, so every tree made from these sections, in any
    // benchmark, sees live pointers.
    static const Tables tables;
    return tables;
}

// Adds records with ids 1..computers to section 4. Of the 99 columns, 66 (c % 3 != 0) get numbers,
// 11 (c = 0, 9, ..., 90) get addresses and the other 22 get names. Id 600 gives the address
// 10.0.2.100.
std::unique_ptr<COptionTree> MakeTree(const fs::path& file, int computers)
{
    const Tables& t = GetTables();
    auto tree = std::make_unique<COptionTree>(t.sections, 2, file.wstring().c_str(), false);
    auto users = tree->GetOptionSub(4).second;
    for (int id = 1; id <= computers; ++id)
    {
        TreeListItemPtr record = users->NewListDataItem();
        record->SetItemDataVal(1, id);
        for (int c = 0; c < kColumns; ++c)
        {
            uint32_t column = static_cast<uint32_t>(c + 2);
            if (c % 3)
                record->SetItemDataVal(column, (id * 7919 + c * 104729) % 1000003);
            else if (c % 9 == 0)
                record->SetItemData(column, L"10.0." + std::to_wstring(id / 250) + L"." + std::to_wstring(id % 250));
            else
                record->SetItemData(column, L"PC-" + std::to_wstring(id) + L"-name-" + std::to_wstring(c));
        }
        // The record joins the list only after every column is set.
        users->AddListData(record);
    }
    return tree;
}

// The file and the counters are read after the loop, so file_bytes and lock_ms describe the last
// save only.
void BM_Save(benchmark::State& state)
{
    CTempDir folder("option_tree_bench");
    auto tree = MakeTree(folder / "bench.set", static_cast<int>(state.range(0)));
    int64_t generation = 0;
    for (auto _ : state)
    {
        tree->m_pOption->SetItemDataVal(3, ++generation);  // something to write
        // A failed save marks the run as skipped but does not stop the loop.
        if (!tree->Save(false))
            state.SkipWithError("save failed");
    }
    state.counters["file_bytes"] = static_cast<double>(fs::file_size(folder / "bench.set"));
    // The tree reports microseconds; dividing by 1000 gives milliseconds, e.g. 2500 becomes 2.5.
    state.counters["lock_ms"] = static_cast<double>(tree->m_nLastSaveLockMicros) / 1000.0;
}

// Baselines: zlib alone over the very text a save writes, at the level
// saves use, and its inflation as a load does it.
std::wstring SavedText(int computers)
{
    CTempDir folder("option_tree_bench");
    auto tree = MakeTree(folder / "bench.set", computers);
    std::wstring text;
    // ExportText runs with the tree mutex held. The lock is declared after the tree, so it is
    // released before the tree is destroyed.
    boost::mutex::scoped_lock lock(tree->m_Mutex);
    tree->ExportText(text, false);
    return text;
}

void BM_ZlibCompress(benchmark::State& state)
{
    const std::wstring text = SavedText(static_cast<int>(state.range(0)));
    // The length is counted in bytes, not characters: with a 4-byte wchar_t, 1,000 characters are
    // 4,000 bytes fed to zlib.
    const uLong length = static_cast<uLong>(text.size() * sizeof(wchar_t));
    // compressBound gives zlib's worst-case output size, so compress2 always has room.
    std::vector<unsigned char> out(compressBound(length));
    for (auto _ : state)
    {
        // compress2 overwrites packed with the compressed length, so it is reset to the full
        // capacity on every pass.
        uLongf packed = out.size();
        if (compress2(out.data(), &packed, reinterpret_cast<const Bytef*>(text.data()), length,
                      COptionFile::kSaveLevel) != Z_OK)
            state.SkipWithError("compress failed");
        benchmark::DoNotOptimize(packed);
    }
    state.counters["text_bytes"] = static_cast<double>(length);
}

void BM_ZlibUncompress(benchmark::State& state)
{
    const std::wstring text = SavedText(static_cast<int>(state.range(0)));
    const uLong length = static_cast<uLong>(text.size() * sizeof(wchar_t));
    std::vector<unsigned char> packed(compressBound(length));
    // After the compress2 call below, packedSize holds the real compressed length, which is what
    // uncompress reads.
    uLongf packedSize = packed.size();
    compress2(packed.data(), &packedSize, reinterpret_cast<const Bytef*>(text.data()), length, COptionFile::kSaveLevel);
    // The output buffer is exactly the original size, since that is all the inflation can produce.
    std::vector<unsigned char> back(length);
    for (auto _ : state)
    {
        uLongf produced = back.size();
        if (uncompress(back.data(), &produced, packed.data(), packedSize) != Z_OK)
            state.SkipWithError("uncompress failed");
        benchmark::DoNotOptimize(produced);
    }
}

// The file is written once, with item 3 set to 1; each iteration then loads it into a new tree and
// checks that all the records came back.
void BM_Load(benchmark::State& state)
{
    CTempDir folder("option_tree_bench");
    fs::path file = folder / "bench.set";
    int computers = static_cast<int>(state.range(0));
    {
        auto tree = MakeTree(file, computers);
        tree->m_pOption->SetItemDataVal(3, 1);
        tree->Save(false);
    }
    const Tables& t = GetTables();
    for (auto _ : state)
    {
        // A fresh tree each pass loads into an empty list, and its construction is part of the
        // timed work.
        COptionTree tree(t.sections, 2, file.wstring().c_str(), false);
        if (!tree.Load() || tree.GetOptionSub(4).second->size() != computers)
            state.SkipWithError("load failed");
    }
}
}  // namespace

// All four benchmarks use the same three sizes, so save and load can be read against zlib on the
// same text.
BENCHMARK(BM_Save)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibCompress)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibUncompress)->Arg(100)->Arg(500)->Arg(2000)->Unit(benchmark::kMillisecond);
