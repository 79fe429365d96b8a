// Host-volume list reads through the drive (MBR view of a loop device over a
// sparse file) against pread of the same bytes from the same device in the
// same run: 64 KiB, 1 MiB and 4 MiB sequential ranges, and 4 KiB ranges at
// odd offsets. Reports MB/s and heap allocations per block and per call.
// Skips where loop devices cannot be attached.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskDrive.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/LoopDevice.h"

namespace
{
constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kVolume = 256 * kMiB;

struct Volume
{
    std::string why = CLoopDevice::Unavailable();
    std::unique_ptr<CLoopDevice> loop;
    CTempDir config{"orvane-bench-cfg"};
    CiSCSIServer server{config.path()};
    std::unique_ptr<CDiskDrive> drive;
    int fd = -1;

    Volume()
    {
        if (!why.empty())
            return;
        loop = std::make_unique<CLoopDevice>(kVolume);
        // Non-zero data everywhere, so that no read meets a hole.
        if (!loop->ok() || loop->Do("sh -c 'yes orvane-volume-bench | head -c " + std::to_string(kVolume) +
                                    " | dd of={} bs=1M conv=notrunc'") != 0)
        {
            why = "loop device could not be prepared";
            return;
        }
        server.GetSectorPool()->Load(64 * kMiB);
        drive = std::make_unique<CDiskDrive>(server);
        if (!drive->Open(s2ws(loop->device())))
            why = "drive did not open";
        fd = ::open(loop->device().c_str(), O_RDONLY);
    }
    ~Volume()
    {
        drive.reset();
        if (fd != -1)
            ::close(fd);
    }
};

Volume& TheVolume()
{
    static Volume volume;
    return volume;
}

// Next range start: sequential over the volume after block 0, or at an odd
// sector offset for small reads.
uint64_t NextOffset(uint64_t& cursor, uint32_t length, bool odd)
{
    cursor += odd ? 7 * kB + 3 * 512 : length;
    if (cursor + length + kB > kVolume)
        cursor = kB + (odd ? 512 : 0);
    return cursor;
}

void DriveCase(benchmark::State& state, uint32_t length, bool odd)
{
    Volume& v = TheVolume();
    if (!v.why.empty())
    {
        state.SkipWithError(("host volume benchmark skipped: " + v.why).c_str());
        return;
    }
    auto pool = std::make_shared<CSectorConnectPool>(v.server.GetSectorPool());
    uint64_t cursor = kB;
    uint64_t allocations = 0, blocks = 0;
    bool ok = true;
    CSectorList list;
    // Warm the connection pool's array tables.
    for (int i = 0; i < 4; ++i)
        v.drive->ReadList(NextOffset(cursor, length, odd), length, pool, list, nullptr, nullptr, 0);
    list.clear();
    for (auto _ : state)
    {
        const uint64_t offset = NextOffset(cursor, length, odd);
        const uint64_t before = t_nHeapAllocations;
        ok &= v.drive->ReadList(offset, length, pool, list, nullptr, nullptr, 0);
        benchmark::DoNotOptimize(list.front()->GetDataPtrForRead());
        blocks += list.size();
        list.clear();
        allocations += t_nHeapAllocations - before;
    }
    if (!ok)
        state.SkipWithError("a list read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
    state.counters["allocs_per_block"] = double(allocations) / double(blocks ? blocks : 1);
    state.counters["allocs_per_call"] = double(allocations) / double(state.iterations());
}

void PreadCase(benchmark::State& state, uint32_t length, bool odd)
{
    Volume& v = TheVolume();
    if (!v.why.empty())
    {
        state.SkipWithError(("host volume benchmark skipped: " + v.why).c_str());
        return;
    }
    std::vector<uint8_t> buffer(length + kB);
    uint64_t cursor = kB;
    bool ok = true;
    for (auto _ : state)
    {
        const uint64_t offset = NextOffset(cursor, length, odd);
        ok &= ::pread(v.fd, buffer.data(), length, off_t(offset)) == ssize_t(length);
        benchmark::DoNotOptimize(buffer.data());
    }
    if (!ok)
        state.SkipWithError("a read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * length);
}

void BM_ListRead_Drive_64K(benchmark::State& s) { DriveCase(s, kB, false); }
void BM_ListRead_Pread_64K(benchmark::State& s) { PreadCase(s, kB, false); }
void BM_ListRead_Drive_1M(benchmark::State& s) { DriveCase(s, 16 * kB, false); }
void BM_ListRead_Pread_1M(benchmark::State& s) { PreadCase(s, 16 * kB, false); }
void BM_ListRead_Drive_4M(benchmark::State& s) { DriveCase(s, 64 * kB, false); }
void BM_ListRead_Pread_4M(benchmark::State& s) { PreadCase(s, 64 * kB, false); }
void BM_ListRead_Drive_4K_Odd(benchmark::State& s) { DriveCase(s, 4096, true); }
void BM_ListRead_Pread_4K_Odd(benchmark::State& s) { PreadCase(s, 4096, true); }

BENCHMARK(BM_ListRead_Drive_64K)->UseRealTime();
BENCHMARK(BM_ListRead_Pread_64K)->UseRealTime();
BENCHMARK(BM_ListRead_Drive_1M)->UseRealTime();
BENCHMARK(BM_ListRead_Pread_1M)->UseRealTime();
BENCHMARK(BM_ListRead_Drive_4M)->UseRealTime();
BENCHMARK(BM_ListRead_Pread_4M)->UseRealTime();
BENCHMARK(BM_ListRead_Drive_4K_Odd)->UseRealTime();
BENCHMARK(BM_ListRead_Pread_4K_Odd)->UseRealTime();
}  // namespace
