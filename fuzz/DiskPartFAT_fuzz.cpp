// The FAT32 and FAT16 readers over a disk image made of the input, the
// volume starting at byte 0: boot-sector check, the FAT read into the
// bitmaps, root-directory searches and chain walks, and a walk over every
// run of data and free space.
#include <cstddef>
#include <cstdint>

#include "OrvaneDll/disk/DiskPartFAT.h"
#include "fuzz/PartitionFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto image = partitionfuzz::OpenInput(data, size, "fat");
    if (!image)
        return 0;
    {
        CDiskBasePartitions view(partitionfuzz::BlockPool());
        uint8_t boot[512];
        uint32_t done = 0;
        if (view.Attach(image) && view.Read(0, boot, sizeof(boot), done) && done == sizeof(boot))
        {
            const uint64_t sectors = view.m_nDiskSize / 512;
            if (CDiskPartFAT32::IsFatVolume(boot, 512, sectors))
            {
                CDiskPartFAT32 reader(view, 0, view.m_nDiskSize, boot);
                partitionfuzz::ReadWholeImage(view, reader);
            }
            else if (CDiskPartFAT16::IsFatVolume(boot, 512, sectors))
            {
                CDiskPartFAT16 reader(view, 0, view.m_nDiskSize, boot);
                partitionfuzz::ReadWholeImage(view, reader);
            }
        }
    }
    image->Close(true, false, nullptr);
    return 0;
}
