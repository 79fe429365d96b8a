// Reads the partition table of a disk image made of the input (MBR with
// extended partitions, GPT with its backup), gives every partition its
// reader, and walks the whole disk as a compaction would: the held first
// sector is changed, the bitmaps are read, and every run is asked for.
#include <cstddef>
#include <cstdint>

#include "fuzz/PartitionFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Every byte of a raw partition or gap is scanned: disks are kept
    // small enough for many runs a second.
    constexpr uint64_t kMaxDisk = 16 << 20;
    auto image = partitionfuzz::OpenInput(data, size, "partitions");
    if (!image)
        return 0;
    if (image->GetCapacity() <= kMaxDisk)
    {
        CDiskBasePartitions view(partitionfuzz::BlockPool());
        if (view.Open(image) && view.ModifyMbr(1) && view.InitBitmap())
        {
            view.GetValidDataSize();
            partitionfuzz::Walk(
                [&](uint64_t at, uint64_t& next, bool& has) { return view.FindNextDataOffset(at, next, has); }, 0,
                view.m_nDiskSize);
            view.ExportFile();
        }
    }
    image->Close(true, false, nullptr);
    return 0;
}
