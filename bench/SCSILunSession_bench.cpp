// Our logical unit against tgt on the same image file, as a computer that
// stays logged in sees it: one idle session (qemu-io, logged in for the
// whole run) holds the computer's write cache while the tools log in and
// out. A 1 GiB image of random bytes in ORVANE_LUN_SESSION_DIR (/dev/shm
// unless set; /tmp puts it on disk), tgt with its default backing store
// on that very file. Each row runs ours and tgt in turn, three times; the
// counters give both medians (MiB/s) with their spread (max - min), their
// ratio, and each target's CPU seconds per GiB moved (utime + stime from
// /proc/PID/stat; ours is this process, which runs only the target while
// the tools are children). iscsi-perf reads, qemu-img bench writes and
// strided reads. Needs root (the network namespace), tgt, libiscsi-bin and
// qemu-utils.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/OrvaneDiskAPI/iscsi/LoopbackTarget.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/LunDisks.h"
#include "tests/support/TestSupport.h"

namespace
{
constexpr uint64_t kImageBytes = 1ull << 30;
constexpr const char* kTgtIqn = "iqn.2024-01.test.peer:session";
constexpr int kTurns = 3;

std::string Folder()
{
    const char* text = std::getenv("ORVANE_LUN_SESSION_DIR");
    return text && *text ? text : "/dev/shm";
}

// CPU seconds (user + system) of a process so far; 0 when it is gone.
double CpuSeconds(const std::string& pid)
{
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name: utime is the 14th of the line, stime the 15th.
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Targets
{
    Targets()
    {
        if (::unshare(CLONE_NEWNET) != 0 || Run("ip link set lo up") != 0)
        {
            error = "cannot make a network namespace (needs root)";
            return;
        }
        for (const char* tool : {"tgtd", "tgtadm", "iscsi-perf", "qemu-img", "qemu-io"})
            if (!HavePeer(tool))
            {
                error = std::string(tool) + " is not installed";
                return;
            }
        if (dir.empty() || Run("head -c " + std::to_string(kImageBytes) + " /dev/urandom > " + Quote(image)) != 0)
        {
            error = "cannot make the image in " + Folder();
            return;
        }
        server.GetSectorPool()->Load(256ull << 20);
        server.GetIOServicePool()->StartIOThread();
        server.GetJobPool()->StartIOThread();
        auto disk = std::make_shared<CVirtualDisk>(server);
        _diskpara p;
        p.Type = 7;
        p.DiskPath = utf82ws(image);
        p.IsSystemDisk = 1;
        p.ID = 3;
        p.Name = L"bench";
        if (disk->Open(&p) != 1)
        {
            error = "cannot open the image";
            return;
        }
        disks.m_Disks.push_back(disk);
        lun_open_para_ para;
        para.m_nComputerID = 7;
        para.m_sClientIP = L"127.0.0.1";
        para.m_sSystemDiskIDs = L"3";
        units->Open(&para);
        target = std::make_unique<lun_test::CLoopbackTarget>(server, units);
        ourUrl = target->Url(0);
        ourPid = std::to_string(::getpid());

        const std::string port = std::to_string(7100 + (::getpid() + 400) % 800);
        tgtadm = "tgtadm -C " + port + " --lld iscsi ";
        tgtPid = Trim(Shell("timeout -k 5 3600 tgtd -f -C " + port +
                            " --iscsi portal=127.0.0.1:3260 >/dev/null 2>&1 & t=$!; sleep 0.3; pgrep -P $t"));
        for (int i = 0; i < 50 && Run(tgtadm + "--mode target --op show >/dev/null 2>&1") != 0; ++i)
            ::usleep(100000);
        if (tgtPid.empty() || Run(tgtadm + "--mode target --op new --tid 1 --targetname " + kTgtIqn) != 0 ||
            Run(tgtadm + "--mode logicalunit --op new --tid 1 --lun 1 --backing-store " + Quote(image)) != 0 ||
            Run(tgtadm + "--mode target --op bind --tid 1 --initiator-address ALL") != 0)
        {
            error = "tgtd did not start";
            return;
        }
        tgtUrl = std::string("iscsi://127.0.0.1:3260/") + kTgtIqn + "/1";
        // The idle session: qemu-io logged in, reading commands from a pipe
        // this program holds open; stopped by its pid at exit, or by its
        // time-out should this program die first.
        const std::string fifo = dir + "/idle.fifo";
        if (::mkfifo(fifo.c_str(), 0600) == 0)
            idleInput = ::open(fifo.c_str(), O_RDWR);
        idlePid = Trim(Shell("timeout -k 5 3600 qemu-io -f raw " + Quote(ourUrl) + " < " + Quote(fifo) +
                             " >/dev/null 2>&1 & echo $!"));
        for (int i = 0; i < 100 && !LoggedIn(); ++i)
            ::usleep(50000);
        if (!LoggedIn())
            error = "the idle session did not log in";
    }
    ~Targets()
    {
        if (!idlePid.empty())
            Run("kill " + idlePid + " >/dev/null 2>&1");
        if (idleInput >= 0)
            ::close(idleInput);
        if (!tgtPid.empty())
        {
            // tgtd ignores SIGTERM while it has targets.
            Run(tgtadm + "--mode target --op delete --force --tid 1 >/dev/null 2>&1");
            Run(tgtadm + "--mode system --op delete >/dev/null 2>&1");
            Run("for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 " + tgtPid +
                " 2>/dev/null || break; sleep 0.3; done; kill -KILL " + tgtPid + " 2>/dev/null");
        }
        if (target)
            target->Stop();
        server.GetIOServicePool()->join_all();
        server.GetJobPool()->join_all();
        units.reset();
        disks.m_Disks.clear();
        if (!dir.empty())
            Run("rm -rf " + Quote(dir));
    }
    bool LoggedIn()
    {
        boost::mutex::scoped_lock lock(target->m_Session->m_Mutex);
        return !target->m_Session->m_iSCSIConnects.empty();
    }

    std::string error;
    std::string dir = Trim(Shell("d=$(mktemp -d " + Quote(Folder() + "/orvane-session-bench.XXXXXX") +
                                 ") && mkdir \"$d/config\" && echo \"$d\""));
    std::string image = dir + "/disk.img";
    CiSCSIServer server{boost::filesystem::path(dir) / "config"};
    CLunDiskList disks;
    std::shared_ptr<CSCSILunManager> units = std::make_shared<CSCSILunManager>(server, &disks);
    std::unique_ptr<lun_test::CLoopbackTarget> target;
    std::string ourUrl, tgtUrl, tgtadm, tgtPid, ourPid, idlePid;
    int idleInput = -1;
};

Targets& Rig()
{
    static Targets targets;
    return targets;
}

// One tool run: seconds and bytes moved, 0 seconds on failure.
struct Outcome
{
    double seconds = 0, bytes = 0;
};

Outcome PerfRun(const std::string& args, uint32_t blocks, const std::string& url)
{
    constexpr int kSeconds = 5;
    const std::string out = Shell("timeout " + std::to_string(kSeconds + 15) + " iscsi-perf -t " +
                                  std::to_string(kSeconds) + " " + args + " " + url + " 2>&1 | tr '\\r' '\\n'");
    const size_t at = out.rfind("iops average ");
    if (at == std::string::npos)
        return {};
    return {double(kSeconds), std::stod(out.substr(at + 13)) * blocks * 512 * kSeconds};
}

Outcome QemuRun(const std::string& args, double bytes, const std::string& url)
{
    const std::string out = Shell("timeout 120 qemu-img bench -f raw -t none " + args + " " + url + " 2>&1");
    const size_t at = out.find("Run completed in ");
    if (at == std::string::npos)
        return {};
    return {std::stod(out.substr(at + 17)), bytes};
}

struct Row
{
    const char* name;
    bool perf;  // iscsi-perf, else qemu-img bench
    const char* args;
    double amount;  // iscsi-perf: blocks per request; qemu-img: bytes
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double Spread(const std::vector<double>& v)
{
    if (v.empty())
        return 0;
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return *hi - *lo;
}

void Turns(benchmark::State& state, Row row)
{
    Targets& rig = Rig();
    if (!rig.error.empty())
    {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::vector<double> rate[2], cpu[2];
    for (auto _ : state)
    {
        for (int turn = 0; turn < kTurns; ++turn)
            for (int who = 0; who < 2; ++who)
            {
                const std::string& url = who == 0 ? rig.ourUrl : rig.tgtUrl;
                const std::string& pid = who == 0 ? rig.ourPid : rig.tgtPid;
                const double before = CpuSeconds(pid);
                const Outcome got = row.perf ? PerfRun(row.args, uint32_t(row.amount), url)
                                             : QemuRun(row.args, row.amount, url);
                const double used = CpuSeconds(pid) - before;
                if (got.seconds <= 0 || got.bytes <= 0)
                {
                    state.SkipWithError((std::string(row.name) + (who == 0 ? ": ours" : ": tgt") + " gave no result")
                                            .c_str());
                    return;
                }
                rate[who].push_back(got.bytes / got.seconds / (1 << 20));
                cpu[who].push_back(used / (got.bytes / double(1 << 30)));
            }
        state.SetIterationTime(1);
    }
    const double ours = Median(rate[0]), tgt = Median(rate[1]);
    state.counters["ours_MiB_s"] = ours;
    state.counters["ours_spread"] = Spread(rate[0]);
    state.counters["tgt_MiB_s"] = tgt;
    state.counters["tgt_spread"] = Spread(rate[1]);
    state.counters["ours/tgt"] = tgt > 0 ? ours / tgt : 0;
    state.counters["ours_cpu_s_GiB"] = Median(cpu[0]);
    state.counters["tgt_cpu_s_GiB"] = Median(cpu[1]);
    const double tgtCpu = Median(cpu[1]);
    state.counters["cpu_ours/tgt"] = tgtCpu > 0 ? Median(cpu[0]) / tgtCpu : 0;
}

const bool registered = [] {
    const Row rows[] = {
        {"read_4K_random_qd1", true, "-r -b 8 -m 1", 8},
        {"read_4K_random_qd32", true, "-r -b 8 -m 32", 8},
        {"read_4K_stride_qd32", false, "-s 4K -S 64K -c 16000 -d 32", 16000.0 * 4096},
        {"write_4K_stride_qd32", false, "-w -s 4K -S 64K -c 16000 -d 32 --pattern=0x3c", 16000.0 * 4096},
        {"write_4K_seq_qd1", false, "-w -s 4K -c 20000 -d 1 --pattern=0x4b", 20000.0 * 4096},
        {"write_4K_seq_qd32", false, "-w -s 4K -c 50000 -d 32 --pattern=0x4b", 50000.0 * 4096},
        {"read_64K_seq_qd8", true, "-b 128 -m 8", 128},
        {"read_1M_seq_qd16", true, "-b 2048 -m 16", 2048},
        {"write_1M_seq_qd16", false, "-w -s 1M -c 1024 -d 16 --pattern=0xa5", 1024.0 * 1048576},
    };
    for (const Row& row : rows)
        benchmark::RegisterBenchmark(row.name, Turns, row)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    return true;
}();
}  // namespace
