// The client's transfer image and VHD chain against plain file calls in the
// same run: a 640 KiB read answer written with its index check against one
// pwrite of the same bytes; a 640 KiB upload message read with its SHA-1
// values against pread plus hashing each 64 KiB; 64 KiB chain reads through
// one and three VHD files (tables cached, and loaded afresh for each read)
// against pread of a raw copy.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "OrvaneInstall/vhd/VHDList.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// 640 KiB is ten 64 KiB blocks, and every loop below steps through it in 65536-byte blocks, so it
// must stay a multiple of 65536.
constexpr uint32_t kMsg = 0xA0000;
constexpr uint64_t kMiB = 1u << 20;
// Size of each chain disk; every chain read offset wraps modulo this value.
constexpr uint64_t kDisk = 64 * kMiB;

// Built once through Files(), so the image, index, pool and answer message are shared by all four
// transfer benchmarks and stay alive between runs.
struct TransferFiles
{
    CTempDir dir{"orvane-bench-xfer"};
    std::shared_ptr<CSector4KPool> shared = std::make_shared<CSector4KPool>();
    std::shared_ptr<CSectorConnectPool> pool = std::make_shared<CSectorConnectPool>(shared);
    // The one payload used everywhere: the index hashes it, the answer carries it and the upload
    // file holds it.
    std::string data = RandomBytes(kMsg, 3);
    std::shared_ptr<CDiskImage> image;
    std::shared_ptr<CAdminMsg> answer = std::make_shared<CAdminMsg>();

    TransferFiles()
    {
        shared->Load(64 * kMiB);
        // An index holding the values of the first 640 KiB.
        const auto file = dir / "img.vhd.tmp";
        CFileIndex index;
        index.Create(CFileIndex::GenIndexFilePath(file), true);
        index.UpdateImageInfo(1, kMsg, nullptr, nullptr);
        // One entry per 64 KiB block: at takes the values 0, 65536, ..., 589824, which is ten
        // entries covering the whole message.
        for (uint32_t at = 0; at < kMsg; at += 65536)
        {
            // Five 32-bit words hold one 160-bit SHA-1 digest.
            uint32_t words[5];
            calcu_sha1(data.data() + at, 65536, words);
            index.WriteImageSHA1(at, 65536, words);
        }
        index.Close(false, false);
        // The image file starts empty, and only the timed writes give it content.
        WriteText(file, "");
        image = std::make_shared<CDiskImage>(file);
        image->Open(false, false);
        answer->SetHead(transfer_code::kReadAnswer, 1, 0, 0, 0);
        answer->CreateDataBuffer(pool, kMsg, 0, 0);
        // offset and remaining sit outside the loop, so one running position spans every block in
        // m_listSector.
        uint32_t offset = 0, remaining = kMsg;
        const uint8_t* src = reinterpret_cast<const uint8_t*>(data.data());
        for (auto& block : answer->m_listSector)
            block->CopyToSector(offset, src, remaining);
    }
};

// A function-local static, so the setup cost falls on the first benchmark that calls this, before
// its timed loop starts.
TransferFiles& Files()
{
    static TransferFiles files;
    return files;
}

void BM_WriteMessageWithCheck(benchmark::State& state)
{
    TransferFiles& f = Files();
    for (auto _ : state)
    {
        // Resets the image's transferred count and size before each write, so every iteration
        // writes the same answer from the same state.
        f.image->m_nTransferred = 0;
        f.image->m_nSize = kMsg;
        if (!f.image->WriteMessage(f.answer))
            state.SkipWithError("write refused");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMsg);
}
BENCHMARK(BM_WriteMessageWithCheck);

void BM_PwriteBaseline(benchmark::State& state)
{
    TransferFiles& f = Files();
    // Baseline: each pass overwrites the same 640 KiB at offset 0 of a plain file.
    const int fd = ::open((f.dir / "plain.bin").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    for (auto _ : state)
        benchmark::DoNotOptimize(::pwrite(fd, f.data.data(), kMsg, 0));
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMsg);
}
BENCHMARK(BM_PwriteBaseline);

void BM_ReadMessageWithSha1(benchmark::State& state)
{
    TransferFiles& f = Files();
    // The upload file is exactly the payload, so one ReadMessage covers the whole file.
    WriteText(f.dir / "up.vhd", f.data);
    CDiskImage up(f.dir / "up.vhd");
    up.Open(true);
    for (auto _ : state)
    {
        // Rewinds the transfer position, and fresh messages are allocated inside the timed loop.
        up.m_nTransferred = 0;
        auto msg = std::make_shared<CAdminMsg>();
        auto sha1 = std::make_shared<CAdminMsg>();
        if (!up.ReadMessage(msg, f.pool, sha1))
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kMsg);
}
BENCHMARK(BM_ReadMessageWithSha1);

void BM_PreadSha1Baseline(benchmark::State& state)
{
    TransferFiles& f = Files();
    WriteText(f.dir / "up.vhd", f.data);
    const int fd = ::open((f.dir / "up.vhd").c_str(), O_RDONLY);
    std::string buffer(kMsg, '\0');
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(::pread(fd, buffer.data(), kMsg, 0));
        for (uint32_t at = 0; at < kMsg; at += 65536)
        {
            uint32_t words[5];
            calcu_sha1(buffer.data() + at, 65536, words);
            benchmark::DoNotOptimize(words);
        }
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * kMsg);
}
BENCHMARK(BM_PreadSha1Baseline);

// A chain of one or three files whose sectors lie spread over the levels,
// and a raw copy of what it reads as.
struct Chain
{
    CTempDir dir{"orvane-bench-chain"};
    std::string raw;
    Chain()
    {
        std::string model(kDisk, '\0');
        const fs::path names[] = {dir / "base.vhd", dir / "mid.vhd", dir / "top.vhd"};
        CreateVHDFile(names[0], kDisk);
        // mid and top are created against their parent's path rather than a size, giving base ←
        // mid ← top.
        CreateVHDFile(names[1], names[0]);
        CreateVHDFile(names[2], names[1]);
        for (int level = 0; level < 3; ++level)
        {
            CVHD vhd;
            vhd.Open(names[level], false);
            // Level L writes the blocks at L×64 KiB, stepping by 192 KiB. So base holds blocks 0,
            // 3, 6 and so on, mid holds 1, 4, 7, and top holds 2, 5, 8. Three consecutive 64 KiB
            // reads through top therefore land on three different files.
            for (uint64_t at = uint64_t(level) * 65536; at < kDisk; at += 3 * 65536)
            {
                const std::string piece = RandomBytes(65536, unsigned(at));
                uint32_t written = 0;
                vhd.Write(at, piece.data(), 65536, written);
            }
        }
        // Reads the whole disk back through the full chain in 64 steps of 1 MiB, so raw.bin
        // records exactly what the chain reads as.
        CVHDList list(false);
        list.Open(names[2], true);
        raw.assign(kDisk, '\0');
        for (uint64_t at = 0; at < kDisk; at += kMiB)
        {
            uint32_t done = 0;
            list.Read(at, raw.data() + at, uint32_t(kMiB), done);
        }
        WriteText(dir / "raw.bin", raw);
        // A one-level file holding the same bytes.
        CVHD flat;
        // One file with the same 64 MiB, so the one-level benchmark reads the same content as the
        // three-level one.
        flat.Create(dir / "flat.vhd", kDisk, nullptr);
        for (uint64_t at = 0; at < kDisk; at += kMiB)
        {
            uint32_t written = 0;
            flat.Write(at, raw.data() + at, uint32_t(kMiB), written);
        }
    }
};

Chain& TheChain()
{
    static Chain chain;
    return chain;
}

// The list is opened once, before the loop, so tables loaded by earlier reads stay cached. at
// advances 64 KiB per read and returns to 0 after 1024 reads.
void ChainRead(benchmark::State& state, const char* name)
{
    Chain& c = TheChain();
    CVHDList list(false);
    list.Open(c.dir / name, true);
    std::string buffer(65536, '\0');
    uint64_t at = 0;
    for (auto _ : state)
    {
        uint32_t done = 0;
        if (!list.Read(at, buffer.data(), 65536, done))
            state.SkipWithError("read failed");
        at = (at + 65536) % kDisk;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}

void BM_ChainReadOneLevel(benchmark::State& state)
{
    ChainRead(state, "flat.vhd");
}
BENCHMARK(BM_ChainReadOneLevel);

void BM_ChainReadThreeLevels(benchmark::State& state)
{
    ChainRead(state, "top.vhd");
}
BENCHMARK(BM_ChainReadThreeLevels);

// Cold table: each read opens the chain afresh, so every file's table is
// loaded for it.
void BM_ChainReadThreeLevelsCold(benchmark::State& state)
{
    Chain& c = TheChain();
    std::string buffer(65536, '\0');
    uint64_t at = 0;
    for (auto _ : state)
    {
        // A new list per iteration, so opening and loading every table is part of each timed read.
        CVHDList list(true);
        uint32_t done = 0;
        if (!list.Open(c.dir / "top.vhd", true) || !list.Read(at, buffer.data(), 65536, done))
            state.SkipWithError("read failed");
        at = (at + 65536) % kDisk;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_ChainReadThreeLevelsCold);

void BM_PreadRawBaseline(benchmark::State& state)
{
    Chain& c = TheChain();
    const int fd = ::open((c.dir / "raw.bin").c_str(), O_RDONLY);
    std::string buffer(65536, '\0');
    uint64_t at = 0;
    for (auto _ : state)
    {
        // The same offsets as the chain reads, taken straight from the raw copy.
        benchmark::DoNotOptimize(::pread(fd, buffer.data(), 65536, off_t(at)));
        at = (at + 65536) % kDisk;
    }
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * 65536);
}
BENCHMARK(BM_PreadRawBaseline);
}  // namespace
