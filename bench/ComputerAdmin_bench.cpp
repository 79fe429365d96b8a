// Computer administration over 2,000 computers: EditUser of every computer
// (no file save) against parsing and rebuilding the same records, one
// EditAllUser pass against the same, and the one settings save at the end
// against writing the same settings text with plain stdio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace
{
// Number of computers added to the registry and of records edited per pass.
constexpr int kComputers = 2000;
using U = CListDataUser;

struct Room
{
    // Order matters: the IO thread is started, all computers are added, and only then is each
    // one's record copied into m_Records.
    Room()
    {
        boost::filesystem::create_directories(m_Folder);
        m_Server.GetJobPool()->StartIOThread();
        for (int i = 1; i <= kComputers; ++i)
        {
            // Used only to create empty rows, so every record has the same column layout.
            static const CListDataUser table;
            TreeListItemPtr row = table.NewListDataItem();
            row->SetItemData(U::kName, L"PC" + std::to_wstring(i));
            row->SetItemData(U::kIP, L"10.9." + std::to_wstring(i / 250) + L"." + std::to_wstring(i % 250 + 1));
            row->SetItemData(U::kSystemDisk, L"1");
            std::vector<uint8_t> record;
            CListDataUser::GetItemData(row, record);
            m_Reg.AddUser(record, nullptr);
        }
        for (int i = 1; i <= kComputers; ++i)
        {
            std::vector<uint8_t> image;
            // Each computer is looked up by number 1..kComputers and its record is read out under
            // its session mutex.
            SessionPtr session = m_Reg.GetUser(static_cast<uint32_t>(i));
            boost::mutex::scoped_lock lock(session->m_Mutex);
            session->SetUserInfo(image);
            m_Records.push_back(std::move(image));
        }
    }
    // The error_code form of remove_all keeps a failed cleanup from throwing out of the
    // destructor.
    ~Room()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_Folder, ec);
    }
    // A comment change per record and pass.
    void Touch(int pass)
    {
        static const CListDataUser table;
        for (std::vector<uint8_t>& record : m_Records)
        {
            TreeListItemPtr row = table.NewListDataItem();
            CListDataUser::SetItemData(row, record);
            row->SetItemData(U::kComment, L"pass " + std::to_wstring(pass));
            CListDataUser::GetItemData(row, record);
        }
    }

    // Member order matters: m_Folder is initialised before m_Server, which is constructed with it,
    // and m_Reg binds into m_Server after that.
    boost::filesystem::path m_Folder = boost::filesystem::temp_directory_path() / "orvane-admin-bench";
    CiSCSIServer m_Server{m_Folder};
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    std::vector<std::vector<uint8_t>> m_Records;
};

Room& TheRoom()
{
    static Room room;
    return room;
}

void BM_EditUserAll(benchmark::State& state)
{
    Room& room = TheRoom();
    int pass = 0;
    for (auto _ : state)
    {
        // Touch runs untimed, so only the 2000 EditUser calls are measured.
        state.PauseTiming();
        room.Touch(++pass);
        state.ResumeTiming();
        for (std::vector<uint8_t>& record : room.m_Records)
            benchmark::DoNotOptimize(room.m_Reg.EditUser(record, 0, nullptr));
    }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_EditUserAll)->Unit(benchmark::kMillisecond);

// Baseline: parsing each record into a row and building it again.
void BM_RecordRoundTripAll(benchmark::State& state)
{
    Room& room = TheRoom();
    // Baseline: the parse and rebuild cost per record, with no registry involved.
    static const CListDataUser table;
    for (auto _ : state)
        for (const std::vector<uint8_t>& record : room.m_Records)
        {
            TreeListItemPtr row = table.NewListDataItem();
            CListDataUser::SetItemData(row, record);
            std::vector<uint8_t> image;
            benchmark::DoNotOptimize(CListDataUser::GetItemData(row, image));
        }
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_RecordRoundTripAll)->Unit(benchmark::kMillisecond);

void BM_EditAllUserCacheSize(benchmark::State& state)
{
    Room& room = TheRoom();
    // A new value each pass, so every bulk edit sets a value different from the last one.
    uint64_t value = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(room.m_Reg.EditAllUser(2, ++value, 0));
    state.SetItemsProcessed(state.iterations() * kComputers);
}
BENCHMARK(BM_EditAllUserCacheSize)->Unit(benchmark::kMillisecond);

// The one save that ends a bulk edit.
void BM_SettingsSave(benchmark::State& state)
{
    Room& room = TheRoom();
    int pass = 0;
    for (auto _ : state)
    {
        // Untimed preparation: two bulk edits and one session's comment stored into the options.
        // The second value differs from the first; pass 1 gives 1 and 1000002.
        state.PauseTiming();
        room.m_Reg.EditAllUser(3, static_cast<uint64_t>(++pass), 0);  // ends with a save
        room.m_Reg.EditAllUser(3, static_cast<uint64_t>(++pass) + 1000000, 0);
        SessionPtr one = room.m_Reg.GetUser(1);
        {
            boost::mutex::scoped_lock lock(one->m_Mutex);
            one->m_sComment = L"save " + std::to_wstring(pass);
            one->SaveToOption(0, 0, nullptr);
        }
        state.ResumeTiming();
        // Only the settings save itself is timed.
        benchmark::DoNotOptimize(room.m_Server.m_Option.Save());
    }
}
BENCHMARK(BM_SettingsSave)->Unit(benchmark::kMillisecond);

// Baseline: the same settings text written with stdio.
void BM_SettingsTextWrite(benchmark::State& state)
{
    Room& room = TheRoom();
    std::wstring text;
    {
        // The settings text is exported under the option mutex and converted to UTF-8 once,
        // outside the loop.
        boost::mutex::scoped_lock lock(room.m_Server.m_Option.m_Mutex);
        room.m_Server.m_Option.ExportText(text, false);
    }
    const std::string bytes = ws2utf8(text);
    const std::string path = (room.m_Folder / "plain.xml").string();
    for (auto _ : state)
    {
        // Each pass truncates, writes, flushes and closes the file, so open and close costs are
        // counted.
        FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fflush(file);
        std::fclose(file);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_SettingsTextWrite)->Unit(benchmark::kMillisecond);
}  // namespace
