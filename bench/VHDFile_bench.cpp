// VHD image reads against plain pread and against an mmap of the same file
// in the same run: 64 KiB sequential and random block reads at 1 and 16
// threads (MB/s from the bytes each reader copies out, p99 latency,
// remaps per GiB, heap allocations per block), new-block writes, the
// index completion pass against hashing the same bytes, and the merge of a
// child into its parent against a pread/pwrite copy of the same bytes.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/CountingNew.h"
#include "tests/support/ImagePeers.h"

namespace
{
// Each benchmark block is 64 KiB, so the 512 MiB disk holds kBlocks = 536870912 / 65536 = 8192
// blocks.
constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kDisk = 512 * kMiB;
constexpr uint32_t kBlocks = kDisk / kB;

// Builds one full block: every data byte is set to fill, and all 16 map bytes are set, giving 128
// bits to match the 128-sector count that the Write and Read calls pass.
std::shared_ptr<CSector4K> Block(uint32_t b, uint8_t fill)
{
    auto block = std::make_shared<CSector4K>();
    std::memset(block->GetDataPtrForWrite(), fill, kB);
    std::memset(block->m_SectorMap, 0xFF, 16);
    block->m_BlockNum = b;
    return block;
}

// One image written whole, opened for reading, shared by the read cases.
struct Image
{
    CTempImageDir dir{"orvane-bench"};
    CTempDir config{"orvane-bench-cfg"};
    CiSCSIServer server{config.path()};
    CVHDFile disk{server};
    std::string path = dir.File("bench.vhd");
    // Lets the pread and mmap cases read exactly the bytes that CVHDFile::Read returns for block
    // b, so all three sources copy the same data.
    std::vector<uint64_t> fileOffset;  // data offset of each 64 KiB block
    int fd = -1;
    uint8_t* map = nullptr;
    size_t mapLength = 0;

    // Writes the whole disk once through a separate writer and closes it. It then reopens the
    // image for reading, records each block's file offset, and maps the entire file for the mmap
    // case.
    Image()
    {
        // The sector pool is loaded before any CVHDFile reads or writes blocks through this
        // server.
        server.GetSectorPool()->Load(256 * kMiB);
        CVHDFile writer(server);
        writer.Create(utf82ws(path), kDisk, 0, nullptr);
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            // The fill value changes from block to block and wraps in uint8_t; for example, block
            // 37 gives 37*7+1 = 260, stored as 4.
            auto block = Block(b, uint8_t(b * 7 + 1));
            writer.Write(block, 128, nullptr, false);
        }
        writer.Close(false, false, nullptr);
        disk.Open(utf82ws(path));
        fileOffset.resize(kBlocks);
        for (uint32_t b = 0; b < kBlocks; ++b)
            disk.GetImageOffset(b, fileOffset[b]);
        fd = ::open(path.c_str(), O_RDONLY);
        // The map covers the full image size, not only the 512 MiB of data, so every recorded
        // block offset falls inside it.
        mapLength = static_cast<size_t>(disk.GetImageSize());
        map = static_cast<uint8_t*>(::mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, fd, 0));
    }
    ~Image()
    {
        ::munmap(map, mapLength);
        ::close(fd);
    }
};

// C++ initializes a function-local static only once, even when 16 threads enter together, so every
// read case and thread shares one image built on first use.
Image& TheImage()
{
    static Image image;
    return image;
}

enum class Source
{
    Vhd,
    Pread,
    Mmap
};

// Block order of one reader: sequential from a per-thread start, or random.
uint32_t NextBlock(bool random, std::mt19937& rng, uint32_t& cursor)
{
    if (random)
        return rng() % kBlocks;
    cursor = (cursor + 1) % kBlocks;
    return cursor;
}

void ReadCase(benchmark::State& state, Source source, bool random)
{
    Image& image = TheImage();
    // Each thread gets its own connection pool over the server's shared sector pool.
    auto pool = std::make_shared<CSectorConnectPool>(image.server.GetSectorPool());
    std::vector<uint8_t> out(kB);
    std::vector<uint32_t> latencies;
    // Reserving room keeps most vector growth out of the timed loop; past 65536 samples, push_back
    // can still reallocate.
    latencies.reserve(1 << 16);
    // Seeds are thread_index + 1, so each thread follows a different random sequence that repeats
    // from run to run.
    std::mt19937 rng(state.thread_index() + 1);
    // With kBlocks / 16 = 512, the 16 sequential readers start 512 blocks apart.
    uint32_t cursor = static_cast<uint32_t>(state.thread_index()) * (kBlocks / 16);
    // MapCount counts map calls across all threads, so the remap figure is computed as a
    // difference from this value.
    const uint64_t maps0 = CFileMapping::MapCount();
    uint64_t allocations = 0;
    bool ok = true;
    // Warm the pool's per-connection cache before counting allocations.
    for (int i = 0; i < 4; ++i)
    {
        std::shared_ptr<CSector4K> warm;
        image.disk.Read(i, pool, warm, 128, nullptr, nullptr);
    }
    for (auto _ : state)
    {
        const uint32_t b = NextBlock(random, rng, cursor);
        auto t0 = std::chrono::steady_clock::now();
        if (source == Source::Vhd)
        {
            // The allocation count brackets the read, the copy and the release of the block, so
            // allocations made while returning it are included.
            const uint64_t before = t_nHeapAllocations;
            std::shared_ptr<CSector4K> block;
            ok &= image.disk.Read(b, pool, block, 128, nullptr, nullptr);
            // The copy out mirrors the memcpy of the mmap case, so every source hands back the
            // same 64 KiB buffer.
            std::memcpy(out.data(), block->GetDataPtrForRead(), kB);
            block.reset();
            allocations += t_nHeapAllocations - before;
        }
        else if (source == Source::Pread)
            ok &= ::pread(image.fd, out.data(), kB, off_t(image.fileOffset[b])) == ssize_t(kB);
        else
            std::memcpy(out.data(), image.map + image.fileOffset[b], kB);
        benchmark::DoNotOptimize(out.data());
        // Latencies are stored as nanoseconds in 32 bits, which holds reads of up to about 4.29 s.
        latencies.push_back(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count()));
    }
    // ok is combined with &= on every read, so a single failed read marks the whole run, and it is
    // reported after timing ends.
    if (!ok)
        state.SkipWithError("a read failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * kB);
    std::sort(latencies.begin(), latencies.end());
    // The 99th-percentile sample sits at index size*99/100; with 10000 samples that is index 9900.
    // Dividing by 1000 turns nanoseconds into microseconds.
    const double p99 = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100] / 1000.0;
    state.counters["p99_us"] = benchmark::Counter(p99, benchmark::Counter::kAvgThreads);
    // This is the thread's own GiB count; for example, 16384 iterations × 64 KiB = 1 GiB.
    const double gib = double(state.iterations()) * kB / double(1ull << 30);
    if (source == Source::Vhd)
    {
        // Map calls of all threads; one thread reports them.
        if (state.thread_index() == 0)
            state.counters["remaps_per_GiB"] =
                double(CFileMapping::MapCount() - maps0) / (gib * state.threads());
        // Each thread reports its own ratio, and kAvgThreads averages those ratios instead of
        // summing them.
        state.counters["allocs_per_block"] =
            benchmark::Counter(double(allocations) / double(state.iterations()), benchmark::Counter::kAvgThreads);
    }
}

void BM_SeqRead_VHD(benchmark::State& s) { ReadCase(s, Source::Vhd, false); }
void BM_SeqRead_Pread(benchmark::State& s) { ReadCase(s, Source::Pread, false); }
void BM_SeqRead_Mmap(benchmark::State& s) { ReadCase(s, Source::Mmap, false); }
void BM_RandomRead_VHD(benchmark::State& s) { ReadCase(s, Source::Vhd, true); }
void BM_RandomRead_Pread(benchmark::State& s) { ReadCase(s, Source::Pread, true); }
void BM_RandomRead_Mmap(benchmark::State& s) { ReadCase(s, Source::Mmap, true); }

// UseRealTime measures wall time, which is what counts for throughput when 16 threads run at once.
BENCHMARK(BM_SeqRead_VHD)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SeqRead_Pread)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_SeqRead_Mmap)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RandomRead_VHD)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RandomRead_Pread)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_RandomRead_Mmap)->Threads(1)->Threads(16)->UseRealTime();

// New blocks: each iteration writes 64 MiB into a fresh disk (allocation,
// footer moves, trimming at the end) against pwrite of the same bytes.
constexpr uint32_t kWriteBlocks = 1024;

// Every iteration creates w.vhd again and writes 1024 × 64 KiB = 64 MiB into new blocks, so block
// allocation is part of each pass.
void BM_NewBlockWrite_VHD(benchmark::State& state)
{
    Image& image = TheImage();
    auto block = Block(0, 0x3C);
    for (auto _ : state)
    {
        CVHDFile disk(image.server);
        disk.Create(utf82ws(image.dir.File("w.vhd")), kDisk, 0, nullptr);
        for (uint32_t b = 0; b < kWriteBlocks; ++b)
        {
            // A single block object is reused for every write; only its number changes, so each
            // write lands on a different, not yet allocated block.
            block->m_BlockNum = b;
            disk.Write(block, 128, nullptr, false);
        }
        disk.Close(true, true, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWriteBlocks * kB);
}

void BM_NewBlockWrite_Pwrite(benchmark::State& state)
{
    Image& image = TheImage();
    std::vector<uint8_t> bytes(kB, 0x3C);
    const std::string path = image.dir.File("w.raw");
    for (auto _ : state)
    {
        // O_TRUNC together with the unlink at the end means each pass writes into an empty file,
        // the same as the fresh VHD.
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        for (uint32_t b = 0; b < kWriteBlocks; ++b)
            benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), kB, off_t(b) * kB));
        ::close(fd);
        ::unlink(path.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWriteBlocks * kB);
}
BENCHMARK(BM_NewBlockWrite_VHD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NewBlockWrite_Pwrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// The completion pass hashes every block of the image the index lacks,
// against calcu_sha1 over the same mapped bytes.
void BM_CompletionPass_Index(benchmark::State& state)
{
    Image& image = TheImage();
    const boost::filesystem::path indexPath = image.dir / "bench.vhd.sha1";
    for (auto _ : state)
    {
        // Creating the index is left out of the timing; only WriteEnd's pass over the image, which
        // reads through ReadImageList, is measured.
        state.PauseTiming();
        CFileIndex index;
        index.Create(indexPath, true);
        state.ResumeTiming();
        index.WriteEnd(false, 1700000000, image.disk.GetImageSize(),
                       [&](uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t sectors) {
                           return image.disk.ReadImageList(offset, length, blocks, sectors) ? 1 : 0;
                       });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.disk.GetImageSize()));
}

void BM_CompletionPass_Sha1(benchmark::State& state)
{
    Image& image = TheImage();
    for (auto _ : state)
    {
        uint32_t sha1[5];
        // The image is hashed in 64 KiB steps; min() shortens the last step when the image size is
        // not a multiple of 64 KiB.
        for (size_t at = 0; at < image.mapLength; at += kB)
            calcu_sha1(image.map + at, std::min<size_t>(kB, image.mapLength - at), sha1);
        benchmark::DoNotOptimize(sha1);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image.mapLength));
}
BENCHMARK(BM_CompletionPass_Index)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CompletionPass_Sha1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Merge of a 64 MiB child into its parent, against copying the same bytes
// from one file to another with pread/pwrite.
void BM_Merge_VHD(benchmark::State& state)
{
    Image& image = TheImage();
    for (auto _ : state)
    {
        // Building the parent and filling the child with 64 MiB happen while timing is paused, so
        // only WriteToDownDisk is timed.
        state.PauseTiming();
        CVHDFile parent(image.server);
        parent.Create(utf82ws(image.dir.File("mp.vhd")), kDisk, 0, nullptr);
        CVHDFile child(image.server, DISK_OPEN_RESTORE);
        child.CreateSubDisk(image.dir / "mc.vhd", &parent, 0, nullptr);
        auto block = Block(0, 0x5D);
        for (uint32_t b = 0; b < kWriteBlocks; ++b)
        {
            block->m_BlockNum = b;
            child.Write(block, 128, nullptr, false);
        }
        // The parent is attached to the child as its down disk before the merge is started.
        child.m_pDownDisk = &parent;
        _writebackcommand command;
        state.ResumeTiming();
        if (!child.WriteToDownDisk(&command, std::make_shared<CSector4K>()))
            state.SkipWithError("merge failed");
        // Closing both disks is also left out of the timing.
        state.PauseTiming();
        child.Close(true, true, nullptr);
        parent.Close(true, true, nullptr);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWriteBlocks * kB);
}

void BM_Merge_PreadPwrite(benchmark::State& state)
{
    Image& image = TheImage();
    std::vector<uint8_t> bytes(kB);
    const std::string path = image.dir.File("m.raw");
    for (auto _ : state)
    {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        for (uint32_t b = 0; b < kWriteBlocks; ++b)
        {
            // The copy reads the first 1024 blocks of the shared image at their stored offsets and
            // writes them back to back into the new file.
            benchmark::DoNotOptimize(::pread(image.fd, bytes.data(), kB, off_t(image.fileOffset[b])));
            benchmark::DoNotOptimize(::pwrite(fd, bytes.data(), kB, off_t(b) * kB));
        }
        ::close(fd);
        ::unlink(path.c_str());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kWriteBlocks * kB);
}
BENCHMARK(BM_Merge_VHD)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Merge_PreadPwrite)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
