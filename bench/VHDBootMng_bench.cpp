// The price of durable renewals and of the in-process open-file check.
// Renewing a child by copy, fsync and rename against a plain copy over the
// target (baseline), on an ext4 loop volume when one can be made; the mode
// check through /proc against lsof over the same four files (baseline).
#include <signal.h>
#include <sys/wait.h>

#include <memory>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
struct Volume
{
    CTempDir dir{"orvane-bootvol-bench"};
    std::unique_ptr<CLoopDevice> loop;
    fs::path root;
    pid_t holder = -1;

    Volume()
    {
        if (CLoopDevice::Unavailable().empty())
        {
            loop = std::make_unique<CLoopDevice>(256ull << 20);
            if (loop->ok() && loop->Do("mkfs.ext4 -q -F {}") == 0 && loop->Mount(loop->device()) == 0)
                root = loop->MountPoint();
        }
        if (root.empty())
            root = dir / "host";
        fs::create_directories(root / "Boot");
        WriteText(root / "Boot" / "ip.ipxe", "#!ipxe\r\n");
        // 8 MiB stands for a child with some blocks written.
        WriteText(root / "Boot" / "CHILD_BAK.VHD", RandomBytes(8u << 20, 7));
        for (const char* name : {"CHILD.VHD", "CHILD1.VHD", "SUPER.VHD", "RESTORE.VHD"})
            Copy_File(root / "Boot" / "CHILD_BAK.VHD", root / "Boot" / name, true);
        ClientSystem().sHostRoot = root.string();
        const std::string pid =
            Trim(Shell("sleep 600 3<'" + (root / "Boot" / "CHILD.VHD").string() + "' >/dev/null 2>&1 & echo $!"));
        holder = pid_t(std::stol(pid));
    }
    ~Volume()
    {
        if (holder > 0)
        {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, WNOHANG);
        }
    }
    fs::path F(const char* name) const { return root / "Boot" / name; }
};

Volume& Shared()
{
    static Volume volume;
    return volume;
}

void BM_RenewPlainCopy(benchmark::State& state)
{
    Volume& v = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(Copy_File(v.F("CHILD_BAK.VHD"), v.F("CHILD.VHD"), true));
    state.SetBytesProcessed(int64_t(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_RenewPlainCopy)->Unit(benchmark::kMillisecond);

void BM_RenewReplaceByRename(benchmark::State& state)
{
    Volume& v = Shared();
    for (auto _ : state)
        benchmark::DoNotOptimize(ReplaceFileByCopy(v.F("CHILD_BAK.VHD"), v.F("CHILD1.VHD")));
    state.SetBytesProcessed(int64_t(state.iterations()) * (8 << 20));
}
BENCHMARK(BM_RenewReplaceByRename)->Unit(benchmark::kMillisecond);

void BM_ModeByLsof(benchmark::State& state)
{
    Volume& v = Shared();
    for (auto _ : state)
    {
        int found = 0;
        for (const char* name : {"SUPER.VHD", "CHILD.VHD", "CHILD1.VHD", "RESTORE.VHD"})
            if (Run("lsof -t '" + v.F(name).string() + "' >/dev/null 2>&1") == 0)
            {
                found = 1;
                break;
            }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ModeByLsof)->Unit(benchmark::kMillisecond);

void BM_ModeByProc(benchmark::State& state)
{
    Volume& v = Shared();
    CVHDBootMng mng;
    mng.FindVHDBootVolume();
    WriteText(v.F("keep"), "");  // no renewals: the check alone
    for (auto _ : state)
        benchmark::DoNotOptimize(mng.GetVHDBootMode());
}
BENCHMARK(BM_ModeByProc)->Unit(benchmark::kMillisecond);
}  // namespace
