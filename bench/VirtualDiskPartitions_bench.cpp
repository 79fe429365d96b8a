// Compaction of a 10 GiB sparse flat disk with 2 GiB of used data (one
// NTFS partition of 4 GiB made by mkntfs, a file of random bytes copied in
// by ntfscp) into a new VHD with its index, against qemu-img converting the
// same disk to a dynamic VHD in the same run. Both count the used data as
// their bytes processed, so the MB/s figures compare directly. The disk
// lies in /tmp (ORVANE_COMPACT_BENCH_USED_MIB changes the used size).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

namespace
{
constexpr uint64_t kDiskBytes = 10ull << 30;
constexpr uint64_t kPartitionStart = 1ull << 20;
constexpr uint64_t kPartitionBytes = 4ull << 30;

uint64_t UsedMiB()
{
    const char* text = std::getenv("ORVANE_COMPACT_BENCH_USED_MIB");
    const uint64_t mib = text ? std::strtoull(text, nullptr, 10) : 0;
    return mib > 0 && mib < 3500 ? mib : 2048;
}

struct Disk
{
    Disk() : server(settings.path())
    {
        server.GetSectorPool()->Load(64ull << 20);
        path = dir.File("source.img");
        const std::string part = dir.File("ntfs.img");
        const std::string data = dir.File("data.bin");
        const std::string table = "label: dos\nstart=2048, size=" + std::to_string(kPartitionBytes / 512) + ", type=7\n";
        const bool made =
            Run("truncate -s " + std::to_string(kDiskBytes) + " " + Quote(path) + " && echo " + Quote(table) +
                " | sfdisk -q " + Quote(path) + " && truncate -s " + std::to_string(kPartitionBytes) + " " +
                Quote(part) + " && mkntfs -F -Q -q -s 512 -c 4096 " + Quote(part) + " && head -c " +
                std::to_string(UsedMiB()) + "M /dev/urandom > " + Quote(data) + " && ntfscp -f " + Quote(part) + " " +
                Quote(data) + " data.bin && dd if=" + Quote(part) + " of=" + Quote(path) +
                " bs=1M conv=notrunc,sparse oflag=seek_bytes seek=" + std::to_string(kPartitionStart) +
                " >/dev/null 2>&1") == 0;
        RemoveFile(boost::filesystem::path(part));
        RemoveFile(boost::filesystem::path(data));
        if (!made)
            error = "the disk could not be made (sfdisk, mkntfs, ntfscp)";
    }

    CTempDir dir{"orvane-compact-bench"};
    CTempDir settings{"orvane-compact-bench-core"};
    CiSCSIServer server;
    std::string path;
    std::string error;
};

Disk& Shared()
{
    static Disk disk;
    return disk;
}

void BM_Compact_10GiB(benchmark::State& state)
{
    Disk& d = Shared();
    if (!d.error.empty())
    {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const std::string target = d.dir.File("compact.vhd");
    uint64_t used = 0;
    for (auto _ : state)
    {
        auto source = std::make_shared<CVirtualDisk>(d.server);
        _diskpara para;
        para.Type = 7;
        para.IsSystemDisk = 1;
        para.DiskPath = utf82ws(d.path);
        CVirtualDiskPartitions reader(d.server);
        auto copy = std::make_shared<CVirtualDisk>(d.server);
        if (source->Open(&para) != 1 || !reader.Open(source) ||
            !copy->CreateDisk(utf82ws(target), source.get(), L"compact", 0))
        {
            state.SkipWithError("the disks could not be opened");
            return;
        }
        _writebackcommand command;
        command.m_Para.WriteType = 4;
        const bool ok = reader.CompressToDisk(copy.get(), &command);
        copy->Close(false, true, nullptr);
        if (!ok)
        {
            state.SkipWithError("the compaction failed");
            return;
        }
        used = command.m_Status.TotalSaveSize;
    }
    state.counters["used_MiB"] = double(used >> 20);
    state.SetBytesProcessed(int64_t(state.iterations() * used));
}

// What the copy costs before its first piece: the table, every reader's
// bitmap and the raw scan of the 6 GiB after the partition.
void BM_ReadBitmaps_10GiB(benchmark::State& state)
{
    Disk& d = Shared();
    if (!d.error.empty())
    {
        state.SkipWithError(d.error.c_str());
        return;
    }
    for (auto _ : state)
    {
        auto source = std::make_shared<CVirtualDisk>(d.server);
        _diskpara para;
        para.Type = 7;
        para.IsSystemDisk = 1;
        para.DiskPath = utf82ws(d.path);
        CVirtualDiskPartitions reader(d.server);
        if (source->Open(&para) != 1 || !reader.Open(source) || !reader.ModifyMbr(1) || !reader.InitBitmap())
        {
            state.SkipWithError("the bitmaps could not be read");
            return;
        }
        benchmark::DoNotOptimize(reader.GetValidDataSize());
    }
}

// The baseline: qemu-img copies the same disk's data (it skips holes and
// zero blocks) into a dynamic VHD; `synced` adds a flush of the target's
// file system, which the compaction's completion of its target does too.
void QemuImgConvert(benchmark::State& state, bool synced)
{
    Disk& d = Shared();
    if (!d.error.empty() || !HavePeer("qemu-img"))
    {
        state.SkipWithError(d.error.empty() ? "qemu-img is not installed" : d.error.c_str());
        return;
    }
    const std::string target = d.dir.File("qemu.vhd");
    const std::string sync = synced ? " && sync -f " + Quote(target) : std::string();
    for (auto _ : state)
    {
        if (Run("qemu-img convert -O vpc -o subformat=dynamic " + Quote(d.path) + " " + Quote(target) + sync) != 0)
        {
            state.SkipWithError("qemu-img convert failed");
            return;
        }
        state.PauseTiming();
        RemoveFile(boost::filesystem::path(target));
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations() * (UsedMiB() << 20)));
}

void BM_QemuImgConvert_10GiB(benchmark::State& state)
{
    QemuImgConvert(state, false);
}
void BM_QemuImgConvertSynced_10GiB(benchmark::State& state)
{
    QemuImgConvert(state, true);
}
}  // namespace

BENCHMARK(BM_Compact_10GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadBitmaps_10GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_QemuImgConvert_10GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_QemuImgConvertSynced_10GiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
