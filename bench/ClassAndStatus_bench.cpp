// Page 1 of the computer status list over 5,000 computers sorted by name,
// against std::sort of the same names; and deleting a computer class that
// holds 2,000 computers, against one settings save of the same tree.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/web/PageSetQuery.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
using U = CListDataUser;

struct Room
{
    explicit Room(int computers, const char* folder, uint32_t classId)
        : m_Folder(boost::filesystem::temp_directory_path() / folder), m_Server(m_Folder)
    {
        boost::filesystem::create_directories(m_Folder);
        if (classId != 0)
            AddClass(classId);
        m_Server.GetJobPool()->StartIOThread();
        // Straight into the registry and the settings tree: adding through
        // AddUser saves the file each time, which is not what is measured.
        for (int i = 1; i <= computers; ++i)
        {
            const int key = (i * 7919) % computers;  // names out of order
            auto session = std::make_shared<CiSCSISession>(m_Server);
            CMac mac;
            mac = std::wstring(L"00:00:00:00:00:00");
            session->AddFromDHCP(static_cast<uint32_t>(i), L"PC" + std::to_wstring(key), mac,
                                 0x0A090000 + static_cast<uint32_t>(i), 0);
            session->m_nClassID = classId;
            {
                boost::mutex::scoped_lock lock(m_Reg.m_UserMutex);
                m_Reg.AddSession_(session);
            }
            session->SaveToOption(1, 0, nullptr);
            m_Names.push_back(L"PC" + std::to_wstring(key));
        }
    }
    ~Room()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(m_Folder, ec);
    }
    bool AddClass(uint32_t id)
    {
        _userclasinfo info;
        info.m_dwSize = _userclasinfo::kSize;
        info.m_dwID = id;
        wstringcopy(info.m_szName, _userclasinfo::kTextChars, L"Lab");
        return m_Reg.m_UserClass.AddUserClass(&info, nullptr);
    }
    boost::filesystem::path m_Folder;
    CiSCSIServer m_Server;
    CiSCSIConnectManager& m_Reg = m_Server.m_ConnectManager;
    std::vector<std::wstring> m_Names;
};

Room& StatusRoom()
{
    static Room room(5000, "orvane-status-bench", 0);
    return room;
}

void BM_StatusPageOneByName(benchmark::State& state)
{
    Room& room = StatusRoom();
    for (auto _ : state)
    {
        PAGE_SET_QUERY_ query;
        query.OrderBy = L"Name";
        query.PageSize = 20;
        boost::json::object answer;
        benchmark::DoNotOptimize(room.m_Reg.GetComputerStatus(answer, &query));
    }
}
BENCHMARK(BM_StatusPageOneByName)->Unit(benchmark::kMillisecond);

// Baseline: sorting the same 5,000 names.
void BM_SortNames(benchmark::State& state)
{
    const std::vector<std::wstring> names = StatusRoom().m_Names;
    for (auto _ : state)
    {
        std::vector<std::wstring> copy = names;
        std::sort(copy.begin(), copy.end());
        benchmark::DoNotOptimize(copy.data());
    }
}
BENCHMARK(BM_SortNames)->Unit(benchmark::kMillisecond);

Room& ClassRoom()
{
    static Room room(2000, "orvane-class-bench", 1);
    return room;
}

void BM_DeleteClassOf2000(benchmark::State& state)
{
    Room& room = ClassRoom();
    for (auto _ : state)
    {
        state.PauseTiming();
        room.AddClass(1);
        // Every computer back into the class (in memory; the deletion saves).
        {
            boost::mutex::scoped_lock lock(room.m_Reg.m_UserMutex);
            for (int id = 1; id <= 2000; ++id)
                if (SessionPtr session = room.m_Reg.GetUser_(static_cast<uint32_t>(id)))
                {
                    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
                    session->m_nClassID = 1;
                }
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(room.m_Reg.DelUserClass(1, nullptr, nullptr));
    }
}
BENCHMARK(BM_DeleteClassOf2000)->Unit(benchmark::kMillisecond)->Iterations(10);

// Baseline: one settings save of the same tree.
void BM_SettingsSaveOf2000(benchmark::State& state)
{
    Room& room = ClassRoom();
    int saved = 0;
    int64_t port = 6000;
    for (auto _ : state)
    {
        // A changed setting, so that the save writes the file.
        {
            boost::mutex::scoped_lock lock(room.m_Server.m_Option.m_Mutex);
            room.m_Server.m_Option.m_pOption->SetItemDataVal(OPT_ServerVNCListenPort, ++port);
        }
        saved += room.m_Server.m_Option.Save() ? 1 : 0;
    }
    state.counters["saved"] = saved;
    state.counters["bytes"] = static_cast<double>(boost::filesystem::file_size(room.m_Folder / "OrvaneDiskAPI.set"));
}
BENCHMARK(BM_SettingsSaveOf2000)->Unit(benchmark::kMillisecond)->Iterations(10);
}  // namespace

