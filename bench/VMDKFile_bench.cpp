// VMDK image: 64 KiB reads (sequential, random; 1 and 16 threads) against
// pread and mmap of the same file, new-grain and rewrite throughput against
// pwrite, heap allocations per block and windows mapped per GiB.
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"

#include "bench/SparseImageBench.h"

namespace
{
// File offset of a grain, from the flat grain tables as stored.
uint64_t OffsetOf(CVMDKFile& disk, uint32_t b)
{
    uint8_t entry[4] = {};
    uint32_t done = 0;
    disk.ReadImage(disk.GDOffset(), entry, 4, &done);
    const uint64_t tables = uint64_t(vmdk::Get32(entry, 0)) * 512;
    disk.ReadImage(tables + uint64_t(b) * 4, entry, 4, &done);
    return uint64_t(vmdk::Get32(entry, 0)) * 512;
}
}  // namespace

ORVANE_SPARSE_IMAGE_BENCH(CVMDKFile, "vmdk", OffsetOf)
