// The server core's start and its status report, each beside a baseline in
// the same run:
//   Start      - 100 sparse VHD disks and 2,000 computers: the whole start
//                (settings, log, pools, sector blocks, disks, computers,
//                200 connection threads, listeners, timer) against
//                COptionISCSI::Load of the same settings file alone
//   GetStatus  - the dashboard object against reading /proc/stat and
//                statvfs of the volumes it lists
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientAccept.h"
#include "OrvaneDiskAPI/registry/iSCSIAcceptor.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
constexpr uint32_t kDisks = 100;
constexpr int kComputers = 2000;

// Binds an acceptor to loopback port 0 so the system picks an unused port, then reads it back; the
// acceptor closes on return, so the port is only known to be free at that moment.
uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// Builds the settings folder under /dev/shm, named by process id, with a throwaway server: ports,
// disks and computers are written and saved once, and the destructor removes the whole tree.
struct Folder
{
    boost::filesystem::path path;

    Folder()
    {
        path = "/dev/shm/orvane-bench-core-" + std::to_string(::getpid());
        boost::filesystem::create_directories(path / "boot");
        CiSCSIServer writer(path);
        writer.GetSectorPool()->Load(16 << 20);
        {
            // The option tree is changed only while its mutex is held.
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            writer.m_Option.m_pOption->SetItemDataVal(OPT_iSCSIPort, FreePort());
            writer.m_Option.m_pOption->SetItemDataVal(OPT_ClientPort, FreePort());
        }
        // Each image is created through the writer and then registered as a system disk of type 3
        // with its id and path.
        for (uint32_t id = 1; id <= kDisks; ++id)
        {
            const std::wstring image = utf82ws((path / "boot" / ("d" + std::to_string(id) + ".vhd")).string());
            ORVANEDISK_Create_VHD(writer, image.c_str(), 1ull << 30);
            _virdiskinfo info;
            info.m_dwID = id;
            info.m_byType = 3;
            info.m_bIsSystemDisk = 1;
            VirDiskText::CopyFixed(info.m_szName, L"disk " + std::to_wstring(id));
            VirDiskText::CopyFixed(info.m_szDiskPath, image);
            writer.m_VirDiskManager.AddLun(info, nullptr);
        }
        {
            boost::mutex::scoped_lock lock(writer.m_Option.m_Mutex);
            // The second member of the pair is the computers list that the new records go into.
            auto users = writer.m_Option.GetOptionSub(OPTSUB_Users).second;
            for (int id = 1; id <= kComputers; ++id)
            {
                TreeListItemPtr record = users->NewListDataItem();
                record->SetItemDataVal(1, id);
                record->SetItemData(3, L"PC-" + std::to_wstring(id));
                record->SetItemData(4, L"10.0." + std::to_wstring(id / 250) + L"." + std::to_wstring(id % 250));
                users->AddListData(record);
            }
            // Applies the new records before Save writes them; without a saved file every
            // benchmark here would run on empty settings, so a failed save aborts.
            writer.m_Option.ApplyOption(OPTSUB_Users, 0, 0);
        }
        if (!writer.m_Option.Save())
            std::abort();
        // Unloads the disks before the writer is destroyed.
        writer.m_VirDiskManager.Unload();
    }
    ~Folder()
    {
        boost::system::error_code ec;
        boost::filesystem::remove_all(path, ec);
    }
};

// Built on the first call, by whichever benchmark runs first, and shared by all of them.
Folder& TheFolder()
{
    static Folder folder;
    return folder;
}

void BM_CoreStart(benchmark::State& state)
{
    const boost::filesystem::path& folder = TheFolder().path;
    size_t computers = 0;
    for (auto _ : state)
    {
        // Making the server and moving both listeners onto loopback stay outside the timing; only
        // Start is measured.
        state.PauseTiming();
        auto server = std::make_unique<CiSCSIServer>(folder);
        server->m_ConnectManager.m_iSCSIAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        server->m_ConnectManager.m_ClientAcceptor->m_ListenAddress = boost::asio::ip::address_v4::loopback();
        state.ResumeTiming();
        if (!server->Start())
            state.SkipWithError("start refused");
        state.PauseTiming();
        // Read while the server is still running; the counter keeps the last iteration's value.
        computers = server->m_ConnectManager.SessionCount();
        // Stop, clear and release run untimed, so each iteration starts a new server on the same
        // folder.
        server->Stop();
        server->clear();
        server.reset();
        state.ResumeTiming();
    }
    state.counters["computers"] = static_cast<double>(computers);
}
BENCHMARK(BM_CoreStart)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SettingsLoadBaseline(benchmark::State& state)
{
    const boost::filesystem::path& folder = TheFolder().path;
    for (auto _ : state)
    {
        // Loads the same settings file on its own, without any of the start's other work.
        COptionISCSI store(folder);
        if (!store.Load())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(store.m_pOption);
    }
}
BENCHMARK(BM_SettingsLoadBaseline)->Unit(benchmark::kMillisecond)->Iterations(5);

// Constructed once on the shared folder and never started here, so GetStatus runs on an idle
// server.
CiSCSIServer& StatusServer()
{
    static CiSCSIServer server(TheFolder().path);
    return server;
}

void BM_GetStatus(benchmark::State& state)
{
    CiSCSIServer& server = StatusServer();
    for (auto _ : state)
    {
        boost::json::object out;
        server.GetStatus(out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_GetStatus)->Unit(benchmark::kMicrosecond);

void BM_ProcStatAndStatvfsBaseline(benchmark::State& state)
{
    // The volume list is fetched and narrowed once, outside the timed loop.
    const std::vector<std::wstring> volumes = GetAllVolumePath(0, false);
    std::vector<std::string> paths;
    for (const std::wstring& volume : volumes)
        paths.push_back(ws2s(volume));
    for (auto _ : state)
    {
        // A single read of at most 2,048 bytes; the rest of /proc/stat is left unread.
        char text[2048];
        const int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
        const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof(text)) : -1;
        if (fd >= 0)
            ::close(fd);
        benchmark::DoNotOptimize(got);
        for (const std::string& path : paths)
        {
            struct statvfs info{};
            benchmark::DoNotOptimize(::statvfs(path.c_str(), &info));
        }
    }
    state.counters["volumes"] = static_cast<double>(paths.size());
}
BENCHMARK(BM_ProcStatAndStatvfsBaseline)->Unit(benchmark::kMicrosecond);
}  // namespace
