// Real initiators against a logical unit and against tgt in the same run,
// both in a private network namespace this program makes for itself: a
// 1 GiB IMG on tmpfs for each, ours with the computer's write cache in the
// path. iscsi-perf reads (4 KiB random and 1 MiB sequential, 1 and 32
// requests in flight) and qemu-img bench writes (1 MiB sequential and
// 4 KiB strided, queue depth 1 and 16). Each row is run 5 times per
// target; compare the medians' MiB_per_s of ours/... with tgt/... .
// Needs root (the namespace), tgt, libiscsi-bin and qemu-utils.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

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
constexpr const char* kTgtIqn = "iqn.2024-01.test.peer:disk1";

std::string MakeImage(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0)
        return {};
    const bool sized = ::ftruncate(fd, off_t(kImageBytes)) == 0;
    ::close(fd);
    return sized ? path : std::string();
}

// Both targets, made once on first use and torn down at exit.
struct Targets
{
    Targets()
    {
        if (::unshare(CLONE_NEWNET) != 0 || Run("ip link set lo up") != 0)
        {
            error = "cannot make a network namespace (needs root)";
            return;
        }
        for (const char* tool : {"tgtd", "tgtadm", "iscsi-perf", "qemu-img"})
            if (!HavePeer(tool))
            {
                error = std::string(tool) + " is not installed";
                return;
            }
        ourImage = MakeImage(dir + "/ours.img");
        tgtImage = MakeImage(dir + "/tgt.img");
        server.GetSectorPool()->Load(256ull << 20);
        server.GetIOServicePool()->StartIOThread();
        server.GetJobPool()->StartIOThread();
        auto disk = std::make_shared<CVirtualDisk>(server);
        _diskpara p;
        p.Type = 7;
        p.DiskPath = utf82ws(ourImage);
        p.IsSystemDisk = 1;
        p.ID = 3;
        p.Name = L"bench";
        if (ourImage.empty() || disk->Open(&p) != 1)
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

        const std::string port = std::to_string(7100 + ::getpid() % 800);
        tgtadm = "tgtadm -C " + port + " --lld iscsi ";
        // Stopped at exit, or by its time-out an hour on should this program die
        // first; the pid is tgtd's own, the time-out's child.
        tgtPid = Trim(Shell("timeout -k 5 3600 tgtd -f -C " + port +
                            " --iscsi portal=127.0.0.1:3260 >/dev/null 2>&1 & t=$!; sleep 0.3; pgrep -P $t"));
        tgtSystem = "tgtadm -C " + port + " --mode system --op delete >/dev/null 2>&1";
        for (int i = 0; i < 50 && Run(tgtadm + "--mode target --op show >/dev/null 2>&1") != 0; ++i)
            ::usleep(100000);
        if (Run(tgtadm + "--mode target --op new --tid 1 --targetname " + kTgtIqn) != 0 ||
            Run(tgtadm + "--mode logicalunit --op new --tid 1 --lun 1 --backing-store " + tgtImage) != 0 ||
            Run(tgtadm + "--mode target --op bind --tid 1 --initiator-address ALL") != 0)
        {
            error = "tgtd did not start";
            return;
        }
        tgtUrl = std::string("iscsi://127.0.0.1:3260/") + kTgtIqn + "/1";
        // Reads find data, not holes, on both.
        for (const std::string& url : {ourUrl, tgtUrl})
            Run("timeout 120 qemu-img bench -f raw -t none -w -s 1M -c 1024 -d 16 --pattern=0x5a " + url +
                " >/dev/null 2>&1");
    }
    ~Targets()
    {
        if (!tgtPid.empty())
        {
            // tgtd ignores SIGTERM while it has targets.
            Run(tgtadm + "--mode target --op delete --force --tid 1 >/dev/null 2>&1");
            Run(tgtSystem);
            Run("for i in 1 2 3 4 5 6 7 8 9 10; do kill -0 " + tgtPid + " 2>/dev/null || break; sleep 0.3; done; kill -KILL " +
                tgtPid + " 2>/dev/null");
        }
        if (target)
            target->Stop();
        server.GetIOServicePool()->join_all();
        server.GetJobPool()->join_all();
        if (dir.rfind("/dev/shm/orvane-peers-bench.", 0) == 0)
            Run("rm -rf " + Quote(dir));
    }

    std::string error;
    // Images, settings and the write cache all on tmpfs.
    std::string dir = Trim(Shell("d=$(mktemp -d /dev/shm/orvane-peers-bench.XXXXXX) && mkdir \"$d/config\" && echo \"$d\""));
    CiSCSIServer server{boost::filesystem::path(dir) / "config"};
    CLunDiskList disks;
    std::shared_ptr<CSCSILunManager> units = std::make_shared<CSCSILunManager>(server, &disks);
    std::unique_ptr<lun_test::CLoopbackTarget> target;
    std::string ourImage, tgtImage, ourUrl, tgtUrl, tgtadm, tgtSystem, tgtPid;
};

Targets& Rig()
{
    static Targets targets;
    return targets;
}

// MiB/s of one iscsi-perf run of `seconds`, from its average IOPS.
double PerfRun(const std::string& args, const std::string& url, uint32_t blocks, int seconds)
{
    const std::string out = Shell("timeout " + std::to_string(seconds + 15) + " iscsi-perf -t " +
                                  std::to_string(seconds) + " " + args + " " + url + " 2>&1 | tr '\\r' '\\n'");
    const size_t at = out.rfind("iops average ");
    if (at == std::string::npos)
        return 0;
    const double iops = std::stod(out.substr(at + 13));
    return iops * blocks * 512 / (1 << 20);
}

// Seconds of one qemu-img bench run, 0 on failure.
double QemuRun(const std::string& args, const std::string& url)
{
    const std::string out = Shell("timeout 120 qemu-img bench -f raw -t none " + args + " " + url + " 2>&1");
    const size_t at = out.find("Run completed in ");
    return at == std::string::npos ? 0 : std::stod(out.substr(at + 17));
}

enum Peer
{
    kOurs,
    kTgt
};

// One run per iteration: `run(url)` gives {seconds, MiB/s}, 0 seconds on failure.
template <class Run>
void Measure(benchmark::State& state, Peer peer, const char* tool, Run run)
{
    Targets& rig = Rig();
    if (!rig.error.empty())
    {
        state.SkipWithError(rig.error.c_str());
        return;
    }
    std::pair<double, double> result{0, 0};
    for (auto _ : state)
    {
        result = run(peer == kOurs ? rig.ourUrl : rig.tgtUrl);
        state.SetIterationTime(result.first > 0 ? result.first : 1);
    }
    if (result.first == 0)
        state.SkipWithError((std::string(tool) + " gave no result").c_str());
    state.counters["MiB_per_s"] = result.second;
}

void IscsiPerf(benchmark::State& state, Peer peer, std::string args, uint32_t blocks)
{
    Measure(state, peer, "iscsi-perf", [&](const std::string& url) {
        const double rate = PerfRun(args, url, blocks, 5);
        return std::make_pair(rate > 0 ? 5.0 : 0.0, rate);
    });
}

void QemuBench(benchmark::State& state, Peer peer, std::string args, double bytes)
{
    Measure(state, peer, "qemu-img bench", [&](const std::string& url) {
        const double seconds = QemuRun(args, url);
        return std::make_pair(seconds, seconds > 0 ? bytes / seconds / (1 << 20) : 0.0);
    });
}

struct PerfRow
{
    const char* name;
    const char* args;
    uint32_t blocks;
};
struct QemuRow
{
    const char* name;
    const char* args;
    double bytes;
};

const bool registered = [] {
    const PerfRow perf[] = {
        {"read_4K_random_m1", "-r -b 8 -m 1", 8},
        {"read_4K_random_m32", "-r -b 8 -m 32", 8},
        {"read_1M_seq_m1", "-b 2048 -m 1", 2048},
        {"read_1M_seq_m32", "-b 2048 -m 32", 2048},
    };
    const QemuRow qemu[] = {
        {"write_1M_seq_qd1", "-w -s 1M -c 1024 -d 1 --pattern=0xa5", 1024.0 * 1048576},
        {"write_1M_seq_qd16", "-w -s 1M -c 1024 -d 16 --pattern=0xa5", 1024.0 * 1048576},
        {"write_4K_stride_qd1", "-w -s 4K -S 1032K -c 1000 -d 1 --pattern=0x3c", 1000.0 * 4096},
        {"write_4K_stride_qd16", "-w -s 4K -S 1032K -c 1000 -d 16 --pattern=0x3c", 1000.0 * 4096},
    };
    for (const Peer peer : {kOurs, kTgt})
    {
        const std::string who = peer == kOurs ? "ours/" : "tgt/";
        for (const PerfRow& row : perf)
            benchmark::RegisterBenchmark((who + row.name).c_str(), IscsiPerf, peer, std::string(row.args), row.blocks)
                ->Iterations(1)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
        for (const QemuRow& row : qemu)
            benchmark::RegisterBenchmark((who + row.name).c_str(), QemuBench, peer, std::string(row.args), row.bytes)
                ->Iterations(1)
                ->Repetitions(5)
                ->ReportAggregatesOnly(true)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond);
    }
    return true;
}();
}  // namespace
