// The NTFS reader over a disk image made of the input, the volume starting
// at byte 0: boot-sector check, MFT records with their fix-ups, $Bitmap
// through its data runs, root index lookups through the index blocks, and
// a walk over every run of data and free space.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "OrvaneDll/disk/DiskPartNTFS.h"
#include "fuzz/PartitionFuzzInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto image = partitionfuzz::OpenInput(data, size, "ntfs");
    if (!image)
        return 0;
    {
        CDiskBasePartitions view(partitionfuzz::BlockPool());
        uint8_t boot[512];
        uint32_t done = 0;
        if (view.Attach(image) && view.Read(0, boot, sizeof(boot), done) && done == sizeof(boot) &&
            CDiskPartNTFS::IsNtfsVolume(boot, 512, view.m_nDiskSize / 512))
        {
            CDiskPartNTFS reader(view, 0, view.m_nDiskSize, boot);
            partitionfuzz::ReadWholeImage(view, reader);
            std::vector<uint8_t> record(reader.RecordBytes());
            for (uint32_t n : {0u, 5u, 11u, 64u})
                reader.ReadMFT(n, record.data(), uint32_t(record.size()));
        }
    }
    image->Close(true, false, nullptr);
    return 0;
}
