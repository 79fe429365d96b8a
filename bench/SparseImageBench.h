// Shared cases of the VHDX and VMDK benchmarks. One image of 512 MiB,
// every block written, lies in /dev/shm; 64 KiB block reads through the
// image object (each block's bytes copied out once, as a sender would) are
// measured beside the same work done with pread on the image file and with
// memcpy from an mmap of it. Counters: heap allocations per block in steady
// state and windows mapped per GiB read. Writes: new blocks into a fresh
// image and rewrites of existing ones, beside pwrite of the same bytes.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "tests/support/CountingNew.h"

namespace imagebench
{
constexpr uint32_t kBlock = 65536;
constexpr uint64_t kDiskSize = 512ull << 20;
constexpr uint32_t kBlocks = uint32_t(kDiskSize / kBlock);

inline CiSCSIServer& Server()
{
    static CiSCSIServer server;
    return server;
}

inline std::shared_ptr<CSectorConnectPool> Pool()
{
    static std::shared_ptr<CSector4KPool> shared = [] {
        auto p = std::make_shared<CSector4KPool>();
        p->Load(64ull << 20);
        return p;
    }();
    return std::make_shared<CSectorConnectPool>(shared);
}

inline std::shared_ptr<CSector4K> Filled(uint32_t number)
{
    auto block = std::make_shared<CSector4K>();
    block->m_BlockNum = number;
    uint8_t* p = block->GetDataPtrForWrite();
    for (uint32_t i = 0; i < kBlock; i += 8)
    {
        const uint64_t v = (uint64_t(number) << 32) ^ i;
        std::memcpy(p + i, &v, 8);
    }
    std::memset(block->m_SectorMap, 0xFF, 16);
    return block;
}

inline std::vector<uint32_t> Order(bool random)
{
    std::vector<uint32_t> order(kBlocks);
    for (uint32_t b = 0; b < kBlocks; ++b)
        order[b] = b;
    if (random)
        std::shuffle(order.begin(), order.end(), std::mt19937(64));
    return order;
}

// The image of one format, written once per process and kept open
// read-only, and the file offsets of its blocks for the baselines.
template <class Disk>
struct CImage
{
    std::string m_sPath;
    std::unique_ptr<Disk> m_pDisk;
    std::vector<uint64_t> m_FileOffsets;  // block -> file offset of its bytes
    int m_fd = -1;
    uint8_t* m_pMap = nullptr;
    uint64_t m_nMapSize = 0;

    static CImage& Get(const char* name, uint64_t (*offsetOf)(Disk&, uint32_t))
    {
        static CImage image = [&] {
            CImage i;
            i.m_sPath = "/dev/shm/orvane-bench-" + std::string(name) + "-" + std::to_string(::getpid());
            std::wstring w(i.m_sPath.begin(), i.m_sPath.end());
            i.m_pDisk = std::make_unique<Disk>(Server());
            i.m_pDisk->Create(w, kDiskSize, kDiskSize, nullptr);
            for (uint32_t b = 0; b < kBlocks; ++b)
            {
                auto block = Filled(b);
                i.m_pDisk->Write(block, 128, nullptr, false);
            }
            i.m_pDisk->Close(false, false, nullptr);
            i.m_pDisk->Open(w);
            for (uint32_t b = 0; b < kBlocks; ++b)
                i.m_FileOffsets.push_back(offsetOf(*i.m_pDisk, b));
            i.m_fd = ::open(i.m_sPath.c_str(), O_RDONLY);
            i.m_nMapSize = uint64_t(::lseek(i.m_fd, 0, SEEK_END));
            // One pass through the object first: reads are measured with its windows warm.
            auto pool = Pool();
            for (uint32_t b = 0; b < kBlocks; ++b)
            {
                std::shared_ptr<CSector4K> block;
                i.m_pDisk->Read(b, pool, block, 128, nullptr, nullptr);
                volatile uint8_t touch = 0;
                for (uint32_t at = 0; at < kBlock; at += 4096)
                    touch = touch + block->GetDataPtrForRead()[at];
            }
            i.m_pMap = static_cast<uint8_t*>(::mmap(nullptr, i.m_nMapSize, PROT_READ, MAP_SHARED, i.m_fd, 0));
            // Warm like the object's windows are after their first pass.
            volatile uint8_t sum = 0;
            for (uint64_t at = 0; at < i.m_nMapSize; at += 4096)
                sum = sum + i.m_pMap[at];
            return i;
        }();
        return image;
    }
    ~CImage()
    {
        if (m_pMap)
            ::munmap(m_pMap, m_nMapSize);
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_pDisk)
            m_pDisk->Close(true, false, nullptr);
        if (!m_sPath.empty())
            ::unlink(m_sPath.c_str());
    }
    CImage() = default;
    CImage(CImage&&) = default;
};

// Reads through the image object; threads take interleaved slices.
template <class Disk>
void ReadImage(benchmark::State& state, CImage<Disk>& image, bool random)
{
    static const std::vector<uint32_t> sequential = Order(false), shuffled = Order(true);
    const std::vector<uint32_t>& order = random ? shuffled : sequential;
    auto pool = Pool();
    std::vector<uint8_t> out(kBlock);
    std::shared_ptr<CSector4K> block = pool->GetNewSector();
    size_t i = size_t(state.thread_index());
    const uint64_t windowsBefore = image.m_pDisk->WindowCount();
    uint64_t allocations = 0, blocks = 0;
    for (auto _ : state)
    {
        const uint32_t b = order[i % order.size()];
        i += size_t(state.threads());
        const uint64_t before = t_nHeapAllocations;
        image.m_pDisk->Read(b, pool, block, 128, nullptr, nullptr);
        std::memcpy(out.data(), block->GetDataPtrForRead(), kBlock);
        block->ClearData(false);  // drop the view as a sender does when done
        allocations += t_nHeapAllocations - before;
        ++blocks;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    state.counters["allocs/block"] = benchmark::Counter(double(allocations) / double(std::max<uint64_t>(blocks, 1)),
                                                         benchmark::Counter::kAvgThreads);
    if (state.thread_index() == 0)
    {
        const double gib = double(blocks * state.threads()) * kBlock / double(1ull << 30);
        state.counters["remaps/GiB"] = double(image.m_pDisk->WindowCount() - windowsBefore) / std::max(gib, 1e-9);
    }
}

// The same bytes with pread on the image file.
template <class Disk>
void ReadPread(benchmark::State& state, CImage<Disk>& image, bool random)
{
    static const std::vector<uint32_t> sequential = Order(false), shuffled = Order(true);
    const std::vector<uint32_t>& order = random ? shuffled : sequential;
    std::vector<uint8_t> out(kBlock);
    size_t i = size_t(state.thread_index());
    for (auto _ : state)
    {
        const uint32_t b = order[i % order.size()];
        i += size_t(state.threads());
        if (::pread(image.m_fd, out.data(), kBlock, off_t(image.m_FileOffsets[b])) != kBlock)
            state.SkipWithError("pread");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

// The same bytes copied out of an mmap of the image file.
template <class Disk>
void ReadMmap(benchmark::State& state, CImage<Disk>& image, bool random)
{
    static const std::vector<uint32_t> sequential = Order(false), shuffled = Order(true);
    const std::vector<uint32_t>& order = random ? shuffled : sequential;
    std::vector<uint8_t> out(kBlock);
    size_t i = size_t(state.thread_index());
    for (auto _ : state)
    {
        const uint32_t b = order[i % order.size()];
        i += size_t(state.threads());
        std::memcpy(out.data(), image.m_pMap + image.m_FileOffsets[b], kBlock);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
}

// Whole sequential passes through a freshly opened object: windows mapped
// per GiB from cold.
template <class Disk>
void ColdPass(benchmark::State& state, CImage<Disk>& image)
{
    auto pool = Pool();
    std::vector<uint8_t> out(kBlock);
    std::shared_ptr<CSector4K> block = pool->GetNewSector();
    std::wstring w(image.m_sPath.begin(), image.m_sPath.end());
    uint64_t windows = 0;
    for (auto _ : state)
    {
        Disk disk(Server());
        disk.Open(w);
        for (uint32_t b = 0; b < kBlocks; ++b)
        {
            disk.Read(b, pool, block, 128, nullptr, nullptr);
            std::memcpy(out.data(), block->GetDataPtrForRead(), kBlock);
            block->ClearData(false);
        }
        windows += disk.WindowCount();
        disk.Close(true, false, nullptr);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kDiskSize);
    state.counters["remaps/GiB"] = double(windows) / (double(state.iterations()) * double(kDiskSize) / double(1ull << 30));
}

constexpr uint32_t kRun = 1024;  // blocks of one write pass (64 MiB)

// New blocks into a fresh image (a new image every kRun blocks, untimed),
// or rewrites cycling over the kRun blocks of one image.
template <class Disk>
void WriteImage(benchmark::State& state, const char* name, bool rewrite)
{
    const std::string path = "/dev/shm/orvane-bench-w-" + std::string(name) + "-" + std::to_string(::getpid());
    std::wstring w(path.begin(), path.end());
    std::vector<std::shared_ptr<CSector4K>> blocks;
    for (uint32_t b = 0; b < kRun; ++b)
        blocks.push_back(Filled(b));
    Disk disk(Server());
    disk.Create(w, kDiskSize, 0, nullptr);
    // Two passes: the first allocates, the second finds the blocks in the
    // window that the last reserve left mapped.
    for (int pass = 0; rewrite && pass < 2; ++pass)
        for (auto& block : blocks)
            disk.Write(block, 128, nullptr, false);
    uint32_t next = 0;
    for (auto _ : state)
    {
        if (next == kRun)
        {
            next = 0;
            if (!rewrite)
            {
                state.PauseTiming();
                disk.Close(true, true, nullptr);
                disk.Create(w, kDiskSize, 0, nullptr);
                state.ResumeTiming();
            }
        }
        disk.Write(blocks[next++], 128, nullptr, false);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    disk.Close(true, true, nullptr);
}

// pwrite of the same bytes into a plain file: into new space (the file cut
// back every kRun blocks, untimed) or over the kRun blocks again.
inline void WritePwrite(benchmark::State& state, const char* name, bool rewrite)
{
    const std::string path = "/dev/shm/orvane-bench-p-" + std::string(name) + "-" + std::to_string(::getpid());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    auto block = Filled(1);
    if (rewrite)
        for (uint32_t b = 0; b < kRun; ++b)
            (void)!::pwrite(fd, block->GetDataPtrForRead(), kBlock, off_t(b) * kBlock);
    uint32_t next = 0;
    for (auto _ : state)
    {
        if (next == kRun)
        {
            next = 0;
            if (!rewrite)
            {
                state.PauseTiming();
                (void)!::ftruncate(fd, 0);
                state.ResumeTiming();
            }
        }
        if (::pwrite(fd, block->GetDataPtrForRead(), kBlock, off_t(next++) * kBlock) != kBlock)
            state.SkipWithError("pwrite");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
    ::close(fd);
    ::unlink(path.c_str());
}
}  // namespace imagebench

// Registers the read cases (sequential and random, 1 and 16 threads) and the
// write cases of one format.
#define ORVANE_SPARSE_IMAGE_BENCH(Disk, name, offsetOf)                                                     \
    namespace                                                                                               \
    {                                                                                                       \
    imagebench::CImage<Disk>& Image() { return imagebench::CImage<Disk>::Get(name, offsetOf); }             \
    void BM_ReadSeq(benchmark::State& s) { imagebench::ReadImage(s, Image(), false); }                       \
    void BM_ReadSeq_pread(benchmark::State& s) { imagebench::ReadPread(s, Image(), false); }                 \
    void BM_ReadSeq_mmap(benchmark::State& s) { imagebench::ReadMmap(s, Image(), false); }                   \
    void BM_ReadRandom(benchmark::State& s) { imagebench::ReadImage(s, Image(), true); }                     \
    void BM_ReadRandom_pread(benchmark::State& s) { imagebench::ReadPread(s, Image(), true); }               \
    void BM_ReadRandom_mmap(benchmark::State& s) { imagebench::ReadMmap(s, Image(), true); }                 \
    void BM_ColdPass(benchmark::State& s) { imagebench::ColdPass(s, Image()); }                              \
    void BM_WriteNewBlock(benchmark::State& s) { imagebench::WriteImage<Disk>(s, name, false); }             \
    void BM_WriteRewrite(benchmark::State& s) { imagebench::WriteImage<Disk>(s, name, true); }               \
    void BM_WriteNewBlock_pwrite(benchmark::State& s) { imagebench::WritePwrite(s, name, false); }           \
    void BM_WriteRewrite_pwrite(benchmark::State& s) { imagebench::WritePwrite(s, name, true); }             \
    }                                                                                                       \
    BENCHMARK(BM_ReadSeq)->Threads(1)->Threads(16)->UseRealTime();                                          \
    BENCHMARK(BM_ReadSeq_pread)->Threads(1)->Threads(16)->UseRealTime();                                    \
    BENCHMARK(BM_ReadSeq_mmap)->Threads(1)->Threads(16)->UseRealTime();                                     \
    BENCHMARK(BM_ReadRandom)->Threads(1)->Threads(16)->UseRealTime();                                       \
    BENCHMARK(BM_ReadRandom_pread)->Threads(1)->Threads(16)->UseRealTime();                                 \
    BENCHMARK(BM_ReadRandom_mmap)->Threads(1)->Threads(16)->UseRealTime();                                  \
    BENCHMARK(BM_ColdPass)->UseRealTime();                                                                  \
    BENCHMARK(BM_WriteNewBlock)->UseRealTime();                                                             \
    BENCHMARK(BM_WriteRewrite)->UseRealTime();                                                              \
    BENCHMARK(BM_WriteNewBlock_pwrite)->UseRealTime();                                                      \
    BENCHMARK(BM_WriteRewrite_pwrite)->UseRealTime();
