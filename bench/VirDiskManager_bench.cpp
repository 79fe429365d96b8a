// The disk manager's look-ups with 1,000 disks (1 and 16 threads), the boot
// menu of 100 system disks, and a load of 1,000 disks over sparse images,
// each beside a baseline doing the same job plainly in the same run:
//   GetLun, CheckAndGetLun  - a std::map look-up of the same IDs under a
//                             shared lock
//   MakeBootMenu            - memcpy of the finished script's bytes
//   Load                    - open, pread of the first 512 bytes and close
//                             of the same image files
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
constexpr uint32_t kDisks = 1000;
constexpr uint32_t kMenuDisks = 100;

// Holds 1000 small images registered with a manager, plus a plain map of the same disk pointers
// that the lock baseline uses.
struct World
{
    boost::filesystem::path folder;
    std::unique_ptr<CiSCSIServer> server;
    std::vector<std::string> images;
    std::map<uint32_t, std::shared_ptr<CVirtualDisk>> plain;
    std::shared_mutex plainLock;
    // Filled in descending order: id 1 adds "100" and id 2 adds ";99", ending with "100;99;...;1".
    std::wstring menuList;

    World()
    {
        // The folder name carries the process id, so two bench processes running at once use
        // separate folders.
        folder = "/dev/shm/orvane-bench-disks-" + std::to_string(::getpid());
        boost::filesystem::create_directories(folder);
        server = std::make_unique<CiSCSIServer>(folder);
        server->GetSectorPool()->Load(16 << 20);
        CVirDiskManager& manager = server->m_VirDiskManager;
        for (uint32_t id = 1; id <= kDisks; ++id)
        {
            const std::string path = (folder / ("d" + std::to_string(id) + ".img")).string();
            ORVANEDISK_Create_IMG(*server, utf82ws(path).c_str(), 64 << 20);
            images.push_back(path);
            _virdiskinfo info;
            info.m_dwID = id;
            info.m_byType = 7;
            // Only the first 100 disks are system disks, and those same disks make up menuList.
            info.m_bIsSystemDisk = id <= kMenuDisks ? 1 : 0;
            VirDiskText::CopyFixed(info.m_szName, L"disk " + std::to_wstring(id));
            VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(path));
            manager.AddLun(info, nullptr);
            // The map holds the pointer the manager hands back, so both look-ups return the same
            // object.
            plain[id] = manager.GetLun(id);
            if (id <= kMenuDisks)
                menuList += (id > 1 ? L";" : L"") + std::to_wstring(kMenuDisks + 1 - id);
        }
    }
    // Unloads the disks before removing the folder; the error_code form keeps a failed removal
    // from throwing out of the destructor.
    ~World()
    {
        server->m_VirDiskManager.Unload();
        boost::system::error_code ec;
        boost::filesystem::remove_all(folder, ec);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

uint32_t NextID(std::minstd_rand& random)
{
    // The result is always in the range 1 to 1000, so every ID names an existing disk and the
    // baseline's find never returns end().
    return 1 + random() % kDisks;
}

void BM_GetLun(benchmark::State& state)
{
    World& world = TheWorld();
    // Seeds are thread_index + 1, so each thread looks up its own repeatable sequence of IDs.
    std::minstd_rand random(state.thread_index() + 1);
    for (auto _ : state)
        benchmark::DoNotOptimize(world.server->m_VirDiskManager.GetLun(NextID(random)));
}
BENCHMARK(BM_GetLun)->Threads(1)->Threads(16)->UseRealTime();

void BM_GetLun_MapBaseline(benchmark::State& state)
{
    World& world = TheWorld();
    std::minstd_rand random(state.thread_index() + 1);
    for (auto _ : state)
    {
        // The shared lock lets the 16 baseline readers hold the lock together, so only lock
        // traffic and the map walk are measured.
        std::shared_lock lock(world.plainLock);
        benchmark::DoNotOptimize(world.plain.find(NextID(random))->second);
    }
}
BENCHMARK(BM_GetLun_MapBaseline)->Threads(1)->Threads(16)->UseRealTime();

void BM_CheckAndGetLun(benchmark::State& state)
{
    World& world = TheWorld();
    std::minstd_rand random(state.thread_index() + 1);
    const std::set<uint32_t> system = {1, 2, 3, 50};
    const std::set<uint32_t> other;
    for (auto _ : state)
        benchmark::DoNotOptimize(world.server->m_VirDiskManager.CheckAndGetLun(NextID(random), system, other));
}
BENCHMARK(BM_CheckAndGetLun)->Threads(1)->Threads(16)->UseRealTime();

void BM_MakeBootMenu(benchmark::State& state)
{
    World& world = TheWorld();
    size_t bytes = 0;
    for (auto _ : state)
    {
        // bytes keeps the size from the last iteration; every iteration builds the same script.
        const std::string script = world.server->m_VirDiskManager.MakeBootMenu(0x0A000001, true, world.menuList);
        bytes = script.size();
        benchmark::DoNotOptimize(script.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}
BENCHMARK(BM_MakeBootMenu);

void BM_MakeBootMenu_MemcpyBaseline(benchmark::State& state)
{
    World& world = TheWorld();
    // The script is built once before the loop, so the baseline times only copying its bytes.
    const std::string script = world.server->m_VirDiskManager.MakeBootMenu(0x0A000001, true, world.menuList);
    std::string copy(script.size(), '\0');
    for (auto _ : state)
    {
        std::memcpy(copy.data(), script.data(), script.size());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(script.size()));
}
BENCHMARK(BM_MakeBootMenu_MemcpyBaseline);

void BM_Load(benchmark::State& state)
{
    World& world = TheWorld();
    CVirDiskManager& manager = world.server->m_VirDiskManager;
    for (auto _ : state)
    {
        // Unload runs outside the timing; each of the 5 fixed iterations times only a full Load of
        // the 1000 disks.
        state.PauseTiming();
        manager.Unload();
        state.ResumeTiming();
        manager.Load();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDisks);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Load_PreadBaseline(benchmark::State& state)
{
    World& world = TheWorld();
    char head[512];
    for (auto _ : state)
    {
        for (const std::string& path : world.images)
        {
            // Opens each image read-write and reads its first 512 bytes, once per disk per
            // iteration.
            const int fd = ::open(path.c_str(), O_RDWR);
            benchmark::DoNotOptimize(::pread(fd, head, sizeof(head), 0));
            ::close(fd);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kDisks);
}
BENCHMARK(BM_Load_PreadBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);
}  // namespace
