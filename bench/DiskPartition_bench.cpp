// Allocation bitmaps of 1 M clusters read by the FAT32 and NTFS readers
// through the partition view over a flat image, against a plain pread of
// the same bitmap bytes (the first FAT, the $Bitmap data) in the same run.
// The volumes are made once by mkfs.fat and mkntfs with 512-byte clusters
// (512 MiB each, sparse, in /dev/shm when there). Counters: bitmap bytes
// per second, and minor page faults per iteration (the readers' bitmaps are
// fresh memory each time; the baseline reuses one buffer).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDll/disk/DiskBasePartitions.h"
#include "OrvaneDll/disk/DiskPartFAT.h"
#include "OrvaneDll/disk/DiskPartNTFS.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

namespace
{
constexpr uint32_t kClusters = 1 << 20;

class CBenchImage final : public CIMGFile
{
public:
    using CIMGFile::CIMGFile;
};

// One volume file, opened as an image under a partition view, with the
// byte range its allocation bitmap occupies in the file.
struct Volume
{
    std::string path;
    std::shared_ptr<CBenchImage> image;
    std::unique_ptr<CDiskBasePartitions> view;
    std::vector<std::pair<uint64_t, uint64_t>> bitmapExtents;  // (file offset, bytes)
    int fd = -1;
    std::string error;
};

struct Volumes
{
    Volumes() : server(settings.path())
    {
        server.GetSectorPool()->Load(64ull << 20);
        const uint64_t size = uint64_t(kClusters) * 512 + (24ull << 20);
        fat.path = dir.File("fat32.img");
        if (Run("truncate -s " + std::to_string(size) + " " + Quote(fat.path) + " && mkfs.fat -F 32 -s 1 " +
                Quote(fat.path) + " >/dev/null 2>&1") != 0)
            fat.error = "mkfs.fat failed";
        ntfs.path = dir.File("ntfs.img");
        if (Run("truncate -s " + std::to_string(size) + " " + Quote(ntfs.path) + " && mkntfs -F -Q -q -s 512 -c 512 " +
                Quote(ntfs.path) + " >/dev/null 2>&1") != 0)
            ntfs.error = "mkntfs failed";
        for (Volume* v : {&fat, &ntfs})
            if (v->error.empty())
                Open(*v);
        if (fat.error.empty())
        {
            CDiskPartFAT32 reader(*fat.view, 0, fat.view->m_nDiskSize, Boot(fat).data());
            fat.bitmapExtents = {{uint64_t(reader.m_nReservedSectors) * 512, (uint64_t(reader.m_nClusterCount) + 2) * 4}};
        }
        if (ntfs.error.empty())
        {
            // Where $Bitmap's data lies, from its record's runs.
            CDiskPartNTFS reader(*ntfs.view, 0, ntfs.view->m_nDiskSize, Boot(ntfs).data());
            std::vector<uint8_t> record(reader.RecordBytes());
            const uint8_t* data = nullptr;
            if (reader.ReadMFT(CDiskPartNTFS::kRecordBitmap, record.data(), uint32_t(record.size())))
                data = reader.FindAttrib(0x80, record.data(), uint32_t(record.size()));
            std::vector<uint8_t> list(1024);
            uint32_t done = 0;
            if (!data || !reader.RunsToList(data, list.data(), uint32_t(list.size()), done))
                ntfs.error = "no $Bitmap runs";
            uint64_t left = (uint64_t(reader.m_nClusterCount) + 7) / 8;
            for (const auto& run : tag_ClusterList::Load(list.data(), done))
            {
                const uint64_t bytes = std::min<uint64_t>(left, uint64_t(run.count) * reader.ClusterSize());
                ntfs.bitmapExtents.emplace_back(uint64_t(run.first) * reader.ClusterSize(), bytes);
                left -= bytes;
            }
        }
    }

    void Open(Volume& v)
    {
        v.image = std::make_shared<CBenchImage>(server);
        v.view = std::make_unique<CDiskBasePartitions>(server.GetSectorPool());
        if (!v.image->Open(s2ws(v.path)) || !v.view->Attach(v.image))
            v.error = "cannot open " + v.path;
        v.fd = ::open(v.path.c_str(), O_RDONLY);
    }

    std::vector<uint8_t> Boot(Volume& v)
    {
        std::vector<uint8_t> boot(512);
        uint32_t done = 0;
        v.view->Read(0, boot.data(), 512, done);
        return boot;
    }

    CTempImageDir dir{"orvane-part-bench"};
    CTempDir settings{"orvane-part-bench-core"};
    CiSCSIServer server;
    Volume fat;
    Volume ntfs;
};

Volumes& Shared()
{
    static Volumes volumes;
    return volumes;
}

long MinorFaults()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

uint64_t BitmapBytes(const Volume& v)
{
    uint64_t bytes = 0;
    for (const auto& extent : v.bitmapExtents)
        bytes += extent.second;
    return bytes;
}

template <class Reader>
void ReadBitmap(benchmark::State& state, Volume& v)
{
    if (!v.error.empty())
    {
        state.SkipWithError(v.error.c_str());
        return;
    }
    std::vector<uint8_t> boot(512);
    uint32_t done = 0;
    v.view->Read(0, boot.data(), 512, done);
    const long faults = MinorFaults();
    for (auto _ : state)
    {
        Reader reader(*v.view, 0, v.view->m_nDiskSize, boot.data());
        if (!reader.ReadBitmap() || reader.m_nClusterCount < kClusters)
        {
            state.SkipWithError("the bitmap was not read");
            return;
        }
        benchmark::DoNotOptimize(reader.UsedClusters());
    }
    state.counters["minor_faults"] = benchmark::Counter(double(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BitmapBytes(v)));
}

// The baseline: the same bytes with pread, 64 KiB at a time.
void PreadBitmap(benchmark::State& state, Volume& v)
{
    if (!v.error.empty() || v.fd < 0)
    {
        state.SkipWithError(v.error.empty() ? "cannot open" : v.error.c_str());
        return;
    }
    std::vector<uint8_t> buffer(65536);
    const long faults = MinorFaults();
    for (auto _ : state)
        for (const auto& [offset, bytes] : v.bitmapExtents)
            for (uint64_t at = 0; at < bytes; at += buffer.size())
                benchmark::DoNotOptimize(::pread(v.fd, buffer.data(), std::min<uint64_t>(buffer.size(), bytes - at),
                                                 off_t(offset + at)));
    state.counters["minor_faults"] = benchmark::Counter(double(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(BitmapBytes(v)));
}

void BM_Fat32_ReadBitmap_1M(benchmark::State& state)
{
    ReadBitmap<CDiskPartFAT32>(state, Shared().fat);
}
void BM_Fat32_PreadFat_1M(benchmark::State& state)
{
    PreadBitmap(state, Shared().fat);
}
void BM_Ntfs_ReadBitmap_1M(benchmark::State& state)
{
    ReadBitmap<CDiskPartNTFS>(state, Shared().ntfs);
}
void BM_Ntfs_PreadBitmap_1M(benchmark::State& state)
{
    PreadBitmap(state, Shared().ntfs);
}
}  // namespace

BENCHMARK(BM_Fat32_ReadBitmap_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Fat32_PreadFat_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ntfs_ReadBitmap_1M)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ntfs_PreadBitmap_1M)->Unit(benchmark::kMicrosecond);
