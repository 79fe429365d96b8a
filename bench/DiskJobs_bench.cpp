// The copy steps of the disk jobs on a fixture of ORVANE_JOBS_BENCH_GIB
// GiB (1 unless set; 1 to 8), each against a pread/pwrite copy of the same
// number of 64 KiB blocks ending in fdatasync, in the same run: a client's
// write cache saved into its disk and into a new restore point, the merge
// of a restore point into its parent, and the compaction of an NTFS disk
// with that much data (also against qemu-img convert to a dynamic VHD).
// While a job runs a second client reads random 64 KiB blocks of the disk;
// its latency is reported beside the same reads on an idle disk, and the
// job's growth of anonymous RSS (peak and at its end) and of mapped image
// pages beside them. Files lie in /tmp, which is on disk here (not
// /dev/shm: the fixtures would take memory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "bench/BlockBench.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

namespace
{
constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;

uint64_t FixtureBytes()
{
    const char* text = std::getenv("ORVANE_JOBS_BENCH_GIB");
    const uint64_t gib = text ? std::strtoull(text, nullptr, 10) : 1;
    return (gib >= 1 && gib <= 8 ? gib : 1) << 30;
}

// Resident bytes of one kind: "RssAnon:" is the heap and stacks, what must
// stay flat; "RssFile:" counts the image pages a mapped view touched, which
// the kernel takes back under pressure.
uint64_t RssBytes(const char* kind = "RssAnon:")
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::char_traits<char>::length(kind);
    while (std::getline(status, line))
        if (line.rfind(kind, 0) == 0)
            return std::strtoull(line.c_str() + length, nullptr, 10) * 1024;
    return 0;
}

// A scratch folder on disk, removed at exit.
struct Scratch
{
    Scratch()
    {
        std::string pattern = "/tmp/orvane-jobs-bench-XXXXXX";
        const char* made = ::mkdtemp(pattern.data());
        path = made ? made : "";
    }
    ~Scratch()
    {
        boost::system::error_code ec;
        if (!path.empty())
            boost::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
};

// A VHD base disk of pattern blocks, opened as the manager opens it, and a
// raw file of the same size for the copy baseline.
struct World
{
    Scratch dir;
    CTempDir config{"orvane-jobs-bench-cfg"};
    CiSCSIServer server{config.path()};
    const uint64_t bytes = FixtureBytes();
    const uint32_t blocks = uint32_t(bytes / kB);
    std::string vhd = dir.File("base.vhd");
    std::string raw = dir.File("source.raw");
    CVirtualDisk base{server};
    std::string error;

    World()
    {
        server.GetSectorPool()->Load(64 * kMiB);
        const int rawFd = ::open(raw.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        {
            CVHDFile image(server);
            if (!image.Create(utf82ws(vhd), bytes, 0, nullptr))
                error = "the base could not be made";
            for (uint32_t b = 0; b < blocks && error.empty(); ++b)
            {
                auto block = BenchBlock(b, uint8_t(b * 7 + 1));
                if (!image.Write(block, 128, nullptr, false) ||
                    ::pwrite(rawFd, block->GetDataPtrForRead(), kB, off_t(b) * kB) != kB)
                    error = "the base could not be written";
            }
            image.Close(false, false, nullptr);
        }
        ::close(rawFd);
        _diskpara p;
        p.Type = 3;
        p.IsSystemDisk = 1;
        p.DiskPath = utf82ws(vhd);
        if (error.empty() && base.Open(&p) != 1)
            error = "the base could not be opened";
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

// A client over the base with every block of the disk in its cache.
std::unique_ptr<CVirtualDisk> FilledClient(World& w, const std::string& cache)
{
    auto client = std::make_unique<CVirtualDisk>(w.server);
    _diskpara c;
    c.OpenKind = DISK_OPEN_CLIENT;
    c.Type = 1;
    c.DownDisk = &w.base;
    c.Capacity = w.base.GetCapacity();
    c.CachePath = utf82ws(cache);
    if (client->Open(&c) != 1)
        return nullptr;
    for (uint32_t b = 0; b < w.blocks; ++b)
    {
        auto block = BenchBlock(b, uint8_t(b * 3 + 2));
        if (!client->Write(block, 128, nullptr, false))
            return nullptr;
    }
    return client;
}

// Random block reads of another client (nothing cached: the base serves
// them) on a thread of their own, and the process's RSS beside them.
class CReader
{
public:
    explicit CReader(World& w) : m_World(w)
    {
        _diskpara c;
        c.OpenKind = DISK_OPEN_CLIENT;
        c.Type = 1;
        c.DownDisk = &w.base;
        c.Capacity = w.base.GetCapacity();
        c.CachePath = utf82ws(w.dir.File("reader.cache"));
        m_bOpen = m_Disk.Open(&c) == 1;
        m_nRssStart = RssBytes();
        m_nRssPeak = m_nRssStart;
        m_nFileStart = RssBytes("RssFile:");
        m_nFilePeak = m_nFileStart;
        m_Thread = std::thread([this] { Run(); });
    }
    ~CReader()
    {
        Stop();
        m_Disk.Close(true, true, nullptr);
    }
    void Stop()
    {
        m_bStop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    void Report(benchmark::State& state)
    {
        Stop();
        std::sort(m_Latency.begin(), m_Latency.end());
        auto at = [&](double q) {
            return m_Latency.empty() ? 0.0 : m_Latency[std::min(m_Latency.size() - 1, size_t(q * m_Latency.size()))];
        };
        state.counters["read_p50_us"] = at(0.5);
        state.counters["read_p99_us"] = at(0.99);
        state.counters["reads"] = double(m_Latency.size());
        state.counters["rss_peak_growth_MiB"] = double(int64_t(m_nRssPeak) - int64_t(m_nRssStart)) / double(kMiB);
        state.counters["rss_end_growth_MiB"] = double(int64_t(RssBytes()) - int64_t(m_nRssStart)) / double(kMiB);
        state.counters["file_rss_peak_growth_MiB"] =
            double(int64_t(m_nFilePeak) - int64_t(m_nFileStart)) / double(kMiB);
        if (!m_bOpen || m_bFailed)
            state.SkipWithError("the reading client failed");
    }

private:
    void Run()
    {
        auto pool = std::make_shared<CSectorConnectPool>(m_World.server.GetSectorPool());
        std::mt19937 random(7);
        std::uniform_int_distribution<uint32_t> pick(0, m_World.blocks - 1);
        uint32_t n = 0;
        while (!m_bStop && m_bOpen)
        {
            std::shared_ptr<CSector4K> out;
            const auto start = std::chrono::steady_clock::now();
            if (!m_Disk.Read(pick(random), pool, out, 128, nullptr, nullptr))
                m_bFailed = true;
            m_Latency.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
            if (++n % 64 == 0)
            {
                m_nRssPeak = std::max(m_nRssPeak, RssBytes());
                m_nFilePeak = std::max(m_nFilePeak, RssBytes("RssFile:"));
            }
            // A client that reads now and then, not one that saturates the disk.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    World& m_World;
    CVirtualDisk m_Disk{m_World.server};
    bool m_bOpen = false;
    std::atomic<bool> m_bStop{false};
    bool m_bFailed = false;
    std::vector<double> m_Latency;
    uint64_t m_nRssStart = 0, m_nRssPeak = 0, m_nFileStart = 0, m_nFilePeak = 0;
    std::thread m_Thread;
};

void Bytes(benchmark::State& state, uint64_t bytes)
{
    state.SetBytesProcessed(int64_t(state.iterations() * bytes));
    state.counters["fixture_GiB"] = double(TheWorld().bytes >> 30);
}

// ---- the baseline -----------------------------------------------------------

// The same number of blocks read from one file and written to another.
void BM_PreadPwriteCopy(benchmark::State& state)
{
    World& w = TheWorld();
    const std::string path = w.dir.File("copy.raw");
    const int from = ::open(w.raw.c_str(), O_RDONLY);
    std::vector<uint8_t> data(kB);
    for (auto _ : state)
    {
        const int to = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        for (uint32_t b = 0; b < w.blocks; ++b)
        {
            benchmark::DoNotOptimize(::pread(from, data.data(), kB, off_t(b) * kB));
            benchmark::DoNotOptimize(::pwrite(to, data.data(), kB, off_t(b) * kB));
        }
        ::fdatasync(to);
        ::close(to);
        state.PauseTiming();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    ::close(from);
    Bytes(state, w.bytes);
}

// The reading client alone, for the latency beside the jobs'.
void BM_ClientReadsIdle(benchmark::State& state)
{
    World& w = TheWorld();
    for (auto _ : state)
    {
        CReader reader(w);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        state.PauseTiming();
        reader.Report(state);
        state.ResumeTiming();
    }
}

// ---- saves --------------------------------------------------------------------

void Save(benchmark::State& state, bool intoChild)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const std::string cache = w.dir.File("save.cache");
    const std::string childPath = w.dir.File("point.vhd");
    auto transfer = std::make_shared<CSector4K>();
    for (auto _ : state)
    {
        state.PauseTiming();
        std::unique_ptr<CVirtualDisk> client = FilledClient(w, cache);
        CVirtualDisk child(w.server);
        if (!client || (intoChild && !child.CreateSubDisk(utf82ws(childPath), &w.base, L"rp", 0, 0, 0, false)))
        {
            state.SkipWithError("the fixture could not be made");
            return;
        }
        _writebackcommand command;
        CReader reader(w);
        state.ResumeTiming();
        const bool ok = client->WriteCacheToDisk(&command, intoChild ? &child : nullptr, transfer);
        state.PauseTiming();
        reader.Report(state);
        client->Close(true, true, nullptr);
        if (intoChild)
            child.Close(true, true, nullptr);
        if (!ok)
            state.SkipWithError("the save failed");
        state.ResumeTiming();
    }
    Bytes(state, w.bytes);
}

void BM_SaveIntoDisk(benchmark::State& state)
{
    Save(state, false);
}
void BM_SaveIntoRestorePoint(benchmark::State& state)
{
    Save(state, true);
}

// ---- the merge ----------------------------------------------------------------

void BM_MergeIntoParent(benchmark::State& state)
{
    World& w = TheWorld();
    if (!w.error.empty())
    {
        state.SkipWithError(w.error.c_str());
        return;
    }
    const std::string cache = w.dir.File("merge.cache");
    const std::string childPath = w.dir.File("merge.vhd");
    auto transfer = std::make_shared<CSector4K>();
    for (auto _ : state)
    {
        state.PauseTiming();
        bool ok = false;
        auto child = std::make_shared<CVirtualDisk>(w.server);
        {
            std::unique_ptr<CVirtualDisk> client = FilledClient(w, cache);
            _writebackcommand fill;
            ok = client && child->CreateSubDisk(utf82ws(childPath), &w.base, L"rp", 0, 0, 0, false) &&
                 client->WriteCacheToDisk(&fill, child.get(), transfer);
            if (client)
                client->Close(true, true, nullptr);
        }
        if (!ok)
        {
            state.SkipWithError("the restore point could not be made");
            return;
        }
        _writebackcommand command;
        CReader reader(w);
        state.ResumeTiming();
        ok = child->WriteRestoreToDisk(&command, transfer);
        state.PauseTiming();
        reader.Report(state);
        child->Close(true, true, nullptr);
        if (!ok)
            state.SkipWithError("the merge failed");
        state.ResumeTiming();
    }
    Bytes(state, w.bytes);
}

// ---- compaction -----------------------------------------------------------------

// A flat disk with one NTFS partition holding one file of the fixture's size.
struct NtfsDisk
{
    NtfsDisk()
    {
        World& w = TheWorld();
        const uint64_t used = w.bytes;
        const uint64_t partition = used + used / 2 + (256 * kMiB);
        const uint64_t disk = partition + 16 * kMiB;
        path = w.dir.File("ntfs-disk.img");
        const std::string part = w.dir.File("ntfs.part");
        const std::string data = w.dir.File("data.bin");
        const std::string table = "label: dos\nstart=2048, size=" + std::to_string(partition / 512) + ", type=7\n";
        const bool made =
            Run("truncate -s " + std::to_string(disk) + " " + Quote(path) + " && echo " + Quote(table) +
                " | sfdisk -q " + Quote(path) + " && truncate -s " + std::to_string(partition) + " " + Quote(part) +
                " && mkntfs -F -Q -q -s 512 -c 4096 " + Quote(part) + " && head -c " + std::to_string(used >> 20) +
                "M /dev/urandom > " + Quote(data) + " && ntfscp -f " + Quote(part) + " " + Quote(data) +
                " data.bin && dd if=" + Quote(part) + " of=" + Quote(path) +
                " bs=1M conv=notrunc,sparse oflag=seek_bytes seek=" + std::to_string(1 * kMiB) +
                " >/dev/null 2>&1") == 0;
        ::unlink(part.c_str());
        ::unlink(data.c_str());
        if (!made)
            error = "the NTFS disk could not be made (sfdisk, mkntfs, ntfscp)";
    }
    std::string path;
    std::string error;
};

NtfsDisk& TheNtfs()
{
    static NtfsDisk disk;
    return disk;
}

void BM_Compact(benchmark::State& state)
{
    World& w = TheWorld();
    NtfsDisk& d = TheNtfs();
    if (!d.error.empty())
    {
        state.SkipWithError(d.error.c_str());
        return;
    }
    const std::string target = w.dir.File("compact.vhd");
    for (auto _ : state)
    {
        state.PauseTiming();
        auto source = std::make_shared<CVirtualDisk>(w.server);
        _diskpara para;
        para.Type = 7;
        para.IsSystemDisk = 1;
        para.DiskPath = utf82ws(d.path);
        CVirtualDiskPartitions reader(w.server);
        auto copy = std::make_shared<CVirtualDisk>(w.server);
        if (source->Open(&para) != 1 || !reader.Open(source) ||
            !copy->CreateDisk(utf82ws(target), source.get(), L"compact", 0))
        {
            state.SkipWithError("the disks could not be opened");
            return;
        }
        _writebackcommand command;
        command.m_Para.WriteType = 4;
        const uint64_t rss = RssBytes();
        state.ResumeTiming();
        const bool ok = reader.CompressToDisk(copy.get(), &command);
        state.PauseTiming();
        state.counters["rss_end_growth_MiB"] = double(int64_t(RssBytes()) - int64_t(rss)) / double(kMiB);
        state.counters["used_MiB"] = double(command.m_Status.TotalSaveSize.load() >> 20);
        copy->Close(false, true, nullptr);
        if (!ok)
            state.SkipWithError("the compaction failed");
        state.ResumeTiming();
    }
    Bytes(state, w.bytes);
}

void BM_QemuImgConvert(benchmark::State& state)
{
    World& w = TheWorld();
    NtfsDisk& d = TheNtfs();
    if (!d.error.empty() || !HavePeer("qemu-img"))
    {
        state.SkipWithError(d.error.empty() ? "qemu-img is not installed" : d.error.c_str());
        return;
    }
    const std::string target = w.dir.File("qemu.vhd");
    for (auto _ : state)
    {
        // Synced: the compaction's completion of its target flushes too.
        if (Run("qemu-img convert -O vpc -o subformat=dynamic " + Quote(d.path) + " " + Quote(target) +
                " && sync -f " + Quote(target)) != 0)
        {
            state.SkipWithError("qemu-img convert failed");
            return;
        }
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
    }
    Bytes(state, w.bytes);
}

#define JOB_BENCH(name) BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3)
JOB_BENCH(BM_PreadPwriteCopy);
JOB_BENCH(BM_ClientReadsIdle);
JOB_BENCH(BM_SaveIntoDisk);
JOB_BENCH(BM_SaveIntoRestorePoint);
JOB_BENCH(BM_MergeIntoParent);
JOB_BENCH(BM_Compact);
JOB_BENCH(BM_QemuImgConvert);
}  // namespace
