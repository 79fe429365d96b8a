// A 1 GiB image downloaded from the server core over loopback by the
// client's transfer connection (66, then windows of 34/71 until 36/73),
// against busybox nc moving the same file over the same loopback into a
// file. Both read the source from the page cache and write into a file in
// the same folder.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneInstall/transfer/UpdateConnect.h"

namespace fs = boost::filesystem;
using namespace transfer_code;

namespace
{
// Disk id 5 is used for the LUN, the session's system disk list, the download request and the
// target image.
constexpr uint32_t kDisk = 5;
constexpr uint64_t kGiB = 1ull << 30;

// Polls `done` every millisecond. It returns true as soon as `done` holds, and false once a failed
// check comes after the time limit has passed.
bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The client side: answers go to the transfer handlers, 73 ends a run.
class CDownloader : public CUpdateConnect
{
public:
    using CUpdateConnect::CUpdateConnect;
    // Command 56 records whether the login succeeded (param2 == 1). The close answer sets m_bDone,
    // which is what Download waits on. Any other command is accepted and ignored.
    bool handle_message(const MsgPtr& msg) override
    {
        switch (msg->GetCommand())
        {
        case 56:
            m_bLoggedIn = msg->GetParam2() == 1;
            return true;
        case kDownloadAnswer:
            return OnDownloadImageResponse(msg, nullptr);
        case kReadAnswer:
            return OnReadImageResponse(msg);
        case kCloseAnswer:
            OnCloseImageResponseCheckSended();
            m_bDone = true;
            return true;
        default:
            return true;
        }
    }
    boost::mutex& Mutex() { return m_mutex; }
    // Sends the request under m_mutex, the same lock Download takes around AttachImage and
    // CloseDiskImage.
    bool Ask(uint32_t disk)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return SendCommand_(kDownloadRequest, disk, 0, 0, 0, nullptr, 0, false);
    }
    // These flags are atomic because the io thread sets them while the benchmark thread polls
    // them.
    std::atomic<bool> m_bLoggedIn{false}, m_bDone{false};
};

// Puts each string into consecutive string slots, starting at kString1, and returns the exported
// document as UTF-8.
std::string ItemXml(const std::vector<std::wstring>& strings)
{
    CListDataCommon item;
    for (size_t i = 0; i < strings.size(); ++i)
        item.SetItemData(CListDataCommon::kString1 + static_cast<uint32_t>(i), strings[i]);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

struct Folder
{
    // The process id in the folder name keeps simultaneous runs apart. The destructor removes the
    // whole tree.
    fs::path path = fs::temp_directory_path() / ("orvane-bench-download-" + std::to_string(::getpid()));
    fs::path image = path / "boot" / "base.vhd";
    Folder()
    {
        fs::create_directories(path / "boot");
        fs::create_directories(path / "local");
    }
    ~Folder() { fs::remove_all(path); }
};

// The server core with one 1 GiB image and a logged-in client link.
struct Core
{
    // The folder must come before the server, which is built from folder.path. `io` must come
    // before the acceptor that uses it.
    Folder folder;
    CiSCSIServer server{folder.path};
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor{io};
    std::shared_ptr<CSector4KPool> sectors = std::make_shared<CSector4KPool>();
    std::thread loop;
    std::shared_ptr<CDownloader> link;
    std::shared_ptr<CClientConnect> serverSide;
    bool ready = false;

    // Any failed step returns early with `ready` still false, and both benchmarks then skip.
    Core()
    {
        // Some 1 GiB of data in a dynamic image, so the file is that large.
        if (ORVANEDISK_Create_VHD(server, utf82ws(folder.image.string()).c_str(), 2 * kGiB) != 1 ||
            std::system(("qemu-io -f vpc -c 'write -P 0x3c 0 1G' '" + folder.image.string() + "' >/dev/null")
                            .c_str()) != 0)
            return;
        // The index made with the empty image no longer fits its data.
        fs::remove(folder.image.string() + ".sha1");
        server.m_Log.StartLog(folder.path, L"client");
        server.GetIOServicePool()->StartIOThread();
        server.GetJobPool()->StartIOThread();
        _virdiskinfo info;
        info.m_dwID = kDisk;
        info.m_byType = 3;
        info.m_bIsSystemDisk = 1;
        VirDiskText::CopyFixed(info.m_szName, L"base");
        VirDiskText::CopyFixed(info.m_szDiskPath, utf82ws(folder.image.string()));
        if (server.m_VirDiskManager.AddLun(info, nullptr) != 0)
            return;
        // Registers a client session with this MAC, listing disk 5 as its system disk. The session
        // is added and saved while the connect manager's user lock is held.
        auto session = std::make_shared<CiSCSISession>(server);
        CMac mac;
        mac = std::wstring(L"00:11:22:33:44:0b");
        session->AddFromDHCP(1, L"pc-b", mac, 0xC0A8010B, 0);
        session->m_sSystemDiskIDs = L"5";
        {
            boost::mutex::scoped_lock lock(server.m_ConnectManager.m_UserMutex);
            if (server.m_ConnectManager.AddSession_(session) != 1)
                return;
            session->SaveToOption(1, 0, nullptr);
        }
        acceptor.open(boost::asio::ip::tcp::v4());
        acceptor.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
        acceptor.listen();
        // The work guard keeps io.run() from returning while nothing is pending. Only io.stop() in
        // the destructor ends this thread.
        loop = std::thread([this] {
            auto guard = boost::asio::make_work_guard(io);
            io.run();
        });
        link = std::make_shared<CDownloader>(io, sectors);
        serverSide = std::make_shared<CClientConnect>(server);
        // The connect completes into the listen backlog, so accepting afterwards on the same
        // thread does not deadlock.
        link->socket().connect(acceptor.local_endpoint());
        acceptor.accept(serverSide->socket());
        if (!server.m_ConnectManager.m_UnloginClient.start(serverSide) || !link->StartRead())
            return;
        // The login body carries the MAC as the second string. `ready` becomes true only if answer
        // 56 with param2 1 arrives within 30 seconds.
        const std::string body = ItemXml({L"", L"00:11:22:33:44:0b", L"", L""});
        link->SendCommand(3, 77, 5, 0, 0, body.data(), uint32_t(body.size()), false);
        ready = WaitFor([&] { return link->m_bLoggedIn.load(); }, std::chrono::seconds(30));
    }
    // Teardown closes both ends, stops the io loop, joins its thread, and gives the job pool 50 ms
    // before joining it and unloading the disks.
    ~Core()
    {
        if (link)
            link->Close();
        if (serverSide)
            serverSide->Close();
        io.stop();
        if (loop.joinable())
            loop.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server.GetJobPool()->join_all();
        server.m_VirDiskManager.Unload();
    }
    // Empty when the whole image arrived, else what went wrong.
    std::string Download(const fs::path& target)
    {
        // The target image is attached under the link's mutex. m_bDone is cleared first so a
        // previous run's end is not mistaken for this one's.
        auto image = std::make_shared<CDiskImage>(target);
        if (!image->Create())
            return "cannot create the target";
        image->m_nDiskID = kDisk;
        link->m_bDone = false;
        {
            boost::mutex::scoped_lock lock(link->Mutex());
            link->AttachImage(image);
        }
        if (!link->Ask(kDisk))
            return "cannot send the request";
        const bool done = WaitFor([&] { return link->m_bDone.load(); }, std::chrono::seconds(300));
        boost::mutex::scoped_lock lock(link->Mutex());
        // The image is detached under the lock whether or not the download ended in time.
        link->CloseDiskImage();
        if (!done)
            return "no end of the download";
        // Success here means the target's size equals the source file's size.
        if (fs::file_size(target) != fs::file_size(folder.image))
            return "got " + std::to_string(fs::file_size(target)) + " of " +
                   std::to_string(fs::file_size(folder.image));
        return {};
    }
};

Core& TheCore()
{
    static Core core;
    return core;
}

void BM_DownloadFromServerCore(benchmark::State& state)
{
    Core& core = TheCore();
    if (!core.ready)
    {
        state.SkipWithError("server core or image not ready");
        return;
    }
    const fs::path target = core.folder.path / "local" / "base_1.vhd.tmp";
    std::string why;
    for (auto _ : state)
        if (!(why = core.Download(target)).empty())
        {
            state.SkipWithError(why.c_str());
            break;
        }
    // Bytes per iteration are the source VHD file's size.
    state.SetBytesProcessed(int64_t(state.iterations() * fs::file_size(core.folder.image)));
    fs::remove(target);
}

// In the child, `in` and `out` become stdin and stdout before execvp, and a failed exec exits with
// 127. Callers open their descriptors with O_CLOEXEC, so the child keeps them only as 0 and 1. The
// parent gets the child's pid.
pid_t Spawn(const std::vector<std::string>& args, int in, int out)
{
    const pid_t pid = ::fork();
    if (pid == 0)
    {
        ::dup2(in, 0);
        ::dup2(out, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// A socket in the listening state on that port, in one of the tables.
bool Listening(const char* table, uint16_t port)
{
    // Builds the pattern ":%04X ", the port in upper-case hex as the proc tables print it after an
    // address. Port 8080, for example, gives ":1F90 ".
    char want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    FILE* f = std::fopen(table, "r");
    if (!f)
        return false;
    char line[512];
    bool found = false;
    // sl, local address, remote address, state (0A: listening)
    while (!found && std::fgets(line, sizeof line, f))
    {
        const char* local = std::strstr(line, want);
        found = local != nullptr && std::strstr(local, " 0A ") != nullptr;
    }
    std::fclose(f);
    return found;
}

bool Listening(uint16_t port)
{
    // Both tables are checked because nc may listen on either an IPv4 or an IPv6 socket.
    return Listening("/proc/net/tcp", port) || Listening("/proc/net/tcp6", port);
}

// Binds an ephemeral loopback port and returns its number. The acceptor closes on return, so the
// port is free for nc but not reserved.
uint16_t FreePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

// The receiving nc keeps its input open (a pipe) so only the sender's end
// of file ends the copy.
void BM_BusyboxNcSameFile(benchmark::State& state)
{
    Core& core = TheCore();
    if (!core.ready)
    {
        state.SkipWithError("image not ready");
        return;
    }
    const fs::path target = core.folder.path / "local" / "nc.out";
    for (auto _ : state)
    {
        const uint16_t port = FreePort();
        int keep[2];
        if (::pipe(keep) != 0)
        {
            state.SkipWithError("pipe");
            break;
        }
        const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int src = ::open(core.folder.image.c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t receiver = Spawn({"busybox", "nc", "-l", "-p", std::to_string(port)}, keep[0], out);
        // The sender starts only after the receiver is seen listening, so its connect is not
        // refused.
        const bool listening = WaitFor([&] { return Listening(port); }, std::chrono::seconds(30));
        const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t sender = listening ? Spawn({"busybox", "nc", "127.0.0.1", std::to_string(port)}, src, quiet) : -1;
        int status = 0;
        // If no sender was started, the receiver is killed so the waitpid below cannot block
        // forever.
        if (sender > 0)
            ::waitpid(sender, &status, 0);
        else
            ::kill(receiver, SIGKILL);
        ::waitpid(receiver, &status, 0);
        ::close(keep[0]);
        ::close(keep[1]);
        ::close(out);
        ::close(src);
        ::close(quiet);
        // An iteration counts only if the receiver listened and the copy's size equals the image
        // file's size.
        if (!listening || fs::file_size(target) != fs::file_size(core.folder.image))
        {
            state.SkipWithError("nc copy incomplete");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations() * fs::file_size(core.folder.image)));
    fs::remove(target);
}
}  // namespace

// Each benchmark runs exactly 3 iterations, timed in wall-clock milliseconds.
BENCHMARK(BM_BusyboxNcSameFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DownloadFromServerCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
