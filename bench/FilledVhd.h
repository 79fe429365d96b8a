// A dynamic VHD with data in every 64 KiB block, written through the image
// format: image reads and multicast pushes serve the image file's bytes,
// which only a format that maps them (VHD) can read. And such an image as a
// system disk of the disk manager.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "tests/support/SystemDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "bench/BlockBench.h"

inline bool MakeFilledVhd(CiSCSIServer& server, const std::string& path, uint64_t size)
{
    CVHDFile vhd(server);
    if (!vhd.Create(utf82ws(path), size, 0, nullptr))
        return false;
    for (uint32_t b = 0; b < size / CSector4K::kBlockSize; ++b)
    {
        std::shared_ptr<CSector4K> block = BenchBlock(b, static_cast<uint8_t>(b * 7 + 1));
        if (!vhd.Write(block, 128, nullptr, true))
            return false;
    }
    vhd.Close(false, false, nullptr);
    return true;
}

inline bool AddSystemDisk(CiSCSIServer& server, uint32_t id, const std::wstring& name, const std::string& path)
{
    _virdiskinfo info = SystemDiskInfo(id, name, utf82ws(path));
    return server.m_VirDiskManager.AddLun(info, nullptr) == 0;
}
