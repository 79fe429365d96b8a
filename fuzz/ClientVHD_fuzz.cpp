// Feeds arbitrary bytes to the client's VHD reader and writer as the top
// file of a chain over a real parent in the same folder: Open with its
// checks, then chain reads, a write, an erase and the compaction. The first
// eight bytes pick offsets and lengths; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/vhd/VHDList.h"
#include "fuzz/FuzzFolder.h"

namespace
{
struct World
{
    std::string folder;
    World()
    {
        folder = FuzzFolder("orvane-fuzz-cvhd-");
        if (folder.empty())
            return;
        // The parent any input may name: "parent.vhd", 8 MiB with data.
        CVHD parent;
        if (parent.Create(folder + "/parent.vhd", 8u << 20, nullptr))
        {
            std::string data(64 * 1024, 'p');
            uint32_t written = 0;
            parent.Write(0, data.data(), uint32_t(data.size()), written);
            parent.Write(4u << 20, data.data(), uint32_t(data.size()), written);
        }
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (world.folder.empty() || size < 8)
        return 0;
    const uint32_t a = LoadLE32(data), b = LoadLE32(data + 4);
    const std::string path = world.folder + "/input.vhd";
    if (!WriteBinaryFile(boost::filesystem::path(path), data + 8, size - 8))
        return 0;
    CVHDList list(true);
    if (!list.Open(path, false))
        return 0;
    const uint64_t virtualSize = list.Top()->VirtualSize();
    std::string buffer(256 * 1024, '\0');
    uint32_t done = 0;
    // A footer may claim any size, the largest too: its + 1 wraps to 0.
    const uint64_t span = virtualSize + 1;
    const uint64_t at = span > 1 ? (uint64_t(a) * 512) % span : 0;
    list.Read(at, buffer.data(), b % uint32_t(buffer.size()), done);
    list.Read(0, buffer.data(), 70000, done);
    list.Write(at & ~uint64_t(511), buffer.data(), (b % 64) * 512, done);
    list.Read(at, buffer.data(), 4096, done);
    list.Top()->EraseData(at, b % (4u << 20));
    list.Top()->DeleteEmptyBlock();
    list.Read(0, buffer.data(), uint32_t(buffer.size()), done);
    return 0;
}
