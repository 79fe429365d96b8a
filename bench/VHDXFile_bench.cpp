// VHDX image: 64 KiB reads (sequential, random; 1 and 16 threads) against
// pread and mmap of the same file, new-block and rewrite throughput against
// pwrite, heap allocations per block and windows mapped per GiB.
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"

#include "bench/SparseImageBench.h"

namespace
{
// File offset of a sector block's bytes, from the BAT as stored.
uint64_t OffsetOf(CVHDXFile& disk, uint32_t b)
{
    const uint64_t diskOffset = uint64_t(b) * imagebench::kBlock;
    const uint32_t n = uint32_t(diskOffset / disk.BlockSize());
    uint8_t entry[8] = {};
    uint32_t done = 0;
    disk.ReadImage(disk.m_nBatOffset + disk.BatIndex(n) * 8, entry, 8, &done);
    return (vhdx::Get64(entry, 0) & vhdx::kBatOffsetMask) + diskOffset % disk.BlockSize();
}
}  // namespace

ORVANE_SPARSE_IMAGE_BENCH(CVHDXFile, "vhdx", OffsetOf)
