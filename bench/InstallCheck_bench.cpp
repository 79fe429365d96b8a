// The install check of a downloaded image (file and index synced, every
// 64 KiB block hashed and compared with its index entry) against sha1sum
// reading and hashing the same file, both from the page cache.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneInstall/vhd/LocalVhdSet.h"

namespace fs = boost::filesystem;

namespace
{
// Image size used both for building the file and for the bytes-processed count of both benchmarks;
// 256 MiB is a whole number of 64 KiB blocks, so the write loop ends exactly at kSize.
constexpr uint64_t kSize = 256ull << 20;

struct Image
{
    // Writes the image file block by block and hands each block to the index at the same offset,
    // so the index describes exactly the bytes that land in the file.
    Image()
    {
        // unique_path replaces each % with a random hex digit, so parallel runs get separate
        // folders.
        dir = fs::temp_directory_path() / fs::unique_path("orvane-installcheck-%%%%%%");
        fs::create_directories(dir);
        file = dir / "win_9.vhd.tmp";
        std::vector<uint8_t> block(CFileIndex::kBlockSize);
        CFileIndex index;
        index.Create(CFileIndex::GenIndexFilePath(file), true);
        index.UpdateImageInfo(9, kSize, nullptr, nullptr);
        std::ofstream out(file.string(), std::ios::binary);
        for (uint64_t at = 0; at < kSize; at += block.size())
        {
            // Only every 64th byte is rewritten, from the block number plus the byte position, so
            // blocks differ from one another; for example, block 3 at i = 64 gets 67, wrapping mod
            // 256.
            for (size_t i = 0; i < block.size(); i += 64)
                block[i] = uint8_t(at / block.size() + i);
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size()));
            index.UpdateIndex(at, block.data(), uint32_t(block.size()), true);
        }
        // The index is closed here and `out` closes when the constructor ends, so both are
        // complete before any benchmark reads the file.
        index.Close(false, false);
    }
    ~Image() { fs::remove_all(dir); }
    fs::path dir, file;
};

Image& Shared()
{
    // This is built on the first call; BM_Sha1sumBaseline is registered first and calls it before
    // its loop, so the image is written outside any timed loop.
    static Image image;
    return image;
}

void BM_InstallCheck(benchmark::State& state)
{
    for (auto _ : state)
        if (!VerifyDownloadedImage(Shared().file, kSize))
            state.SkipWithError("check failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}

void BM_Sha1sumBaseline(benchmark::State& state)
{
    // sha1sum's output is discarded and only its exit status is checked; each iteration also pays
    // for starting a shell and a process.
    const std::string command = "sha1sum '" + Shared().file.string() + "' >/dev/null";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("sha1sum failed");
    state.SetBytesProcessed(int64_t(state.iterations() * kSize));
}
}  // namespace

BENCHMARK(BM_Sha1sumBaseline)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
BENCHMARK(BM_InstallCheck)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();
