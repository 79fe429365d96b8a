// Opens arbitrary VHDX files (identifier, both headers, both region tables,
// metadata, BAT) rebuilt from sparse records, then reads blocks spread over
// the disk and a byte range, as a client would after the open.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "fuzz/SparseImageInput.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CiSCSIServer server;
    const std::string& path = fuzzinput::ImagePath("vhdx");
    if (!fuzzinput::WriteSparseImage(data, size, path))
        return 0;
    CVHDXFile disk(server);
    if (disk.Open(std::wstring(path.begin(), path.end())))
    {
        std::shared_ptr<CSectorConnectPool> pool;
        const uint64_t blocks = (disk.GetCapacity() + 65535) >> 16;
        for (uint64_t i = 0; i < 24 && i < blocks; ++i)
        {
            std::shared_ptr<CSector4K> block;
            uint32_t sha1[5];
            disk.Read(uint32_t(i * (blocks / 24 + 1)), pool, block, 128, nullptr, i == 0 ? &sha1 : nullptr);
        }
        uint8_t bytes[4096];
        disk.Read(uint64_t(0), bytes, sizeof(bytes));
    }
    disk.Close(true, false, nullptr);
    return 0;
}
