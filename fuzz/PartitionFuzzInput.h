// Shared by the partition and allocation-reader fuzz targets: the input's
// sparse records (SparseImageInput.h) become a flat image, served through
// the partition view over the disk interface, and every walk over the runs
// a reader hands out must move forward and end, or the program traps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDll/disk/DiskBasePartitions.h"
#include "OrvaneDll/disk/DiskPartition.h"
#include "fuzz/SparseImageInput.h"

namespace partitionfuzz
{
// Held in a shared pointer of its own final type, as every disk is.
class CInputImage final : public CIMGFile
{
public:
    using CIMGFile::CIMGFile;
};

// The image the input describes, opened; null when it cannot be made.
inline std::shared_ptr<CInputImage> OpenInput(const uint8_t* data, size_t size, const char* name)
{
    static CiSCSIServer server;
    const std::string& path = fuzzinput::ImagePath(name);
    if (!fuzzinput::WriteSparseImage(data, size, path))
        return nullptr;
    auto image = std::make_shared<CInputImage>(server);
    if (!image->Open(std::wstring(path.begin(), path.end())))
        return nullptr;
    return image;
}

// Blocks of the views' reads, pooled as in the server.
inline const std::shared_ptr<CSector4KPool>& BlockPool()
{
    static std::shared_ptr<CSector4KPool> pool = [] {
        auto made = std::make_shared<CSector4KPool>();
        made->Load(8 << 20);
        return made;
    }();
    return pool;
}

// Walks [from, to) through find(offset, next, hasData) until it refuses.
// The bound is far above any honest number of runs of a fuzz-sized disk.
template <class Find>
void Walk(Find&& find, uint64_t from, uint64_t to)
{
    uint64_t steps = 0;
    for (uint64_t at = from; at < to; ++steps)
    {
        uint64_t next = 0;
        bool data = false;
        if (!find(at, next, data))
            return;
        if (next <= at || next > to || steps > (to - from) / 64 + 16)
            __builtin_trap();
        at = next;
    }
}

// The file-system reader of the whole image, as the table reader would
// make it for a partition there; the view only lends it the disk.
inline void ReadWholeImage(CDiskBasePartitions& view, CDiskPartition& reader)
{
    reader.InitBitmap();
    for (const wchar_t* name : {L"pagefile.sys", L"hiberfil.sys", L"swapfile.sys", L"$MFT"})
    {
        uint8_t list[92];
        uint32_t done = 0;
        reader.GetFileCluster(name, list, sizeof(list), done);
    }
    reader.GetValidDataSize();
    Walk([&](uint64_t at, uint64_t& next, bool& data) { return reader.FindNextDataOffset(at, next, data); }, 0,
         view.m_nDiskSize);
}
}  // namespace partitionfuzz
