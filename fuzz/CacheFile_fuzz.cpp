// Feeds arbitrary bytes to the write cache's Open: the input is the index
// file (head and entries) and, cut at a length the input's last byte
// picks, also the data file, so that the length checks, the entry checks
// and the cut-off of an unfinished first write all see both good and bad
// sizes. Whatever opens is then read, written and merged a little.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "fuzz/FuzzFolder.h"

namespace
{
struct World
{
    std::string folder;
    std::unique_ptr<CiSCSIServer> server;
    std::shared_ptr<CSectorConnectPool> pool;

    World()
    {
        folder = FuzzFolder("orvane-fuzz-cache-");
        server = std::make_unique<CiSCSIServer>(boost::filesystem::path(folder));
        pool = std::make_shared<CSectorConnectPool>(server->GetSectorPool());
    }
};

World& TheWorld()
{
    static World world;
    return world;
}

// The data file: as many 64 KiB blocks as the head counts, give or take
// one, and a few bytes more or less; sparse, so a large count costs nothing.
bool MakeData(const std::string& path, const uint8_t* data, size_t size)
{
    uint64_t count = size >= 28 ? (uint64_t(data[24]) | uint64_t(data[25]) << 8) : 0;
    const uint8_t pick = size ? data[size - 1] : 0;
    uint64_t length = count * 65536;
    switch (pick % 6)
    {
    case 1: length += 65536; break;
    case 2: length += pick; break;
    case 3: length = length >= pick ? length - pick : 0; break;
    case 4: length = length >= 65536 ? length - 65536 : 0; break;
    default: break;
    }
    int fd = CreateBinaryFile_handle(boost::filesystem::path(path));
    if (fd == -1)
        return false;
    bool ok = SetFileSize(fd, int64_t(length));
    // Some bytes in the first block, so reads see data.
    if (ok && length)
        ok = WriteBinaryFile(fd, data, int(std::min<uint64_t>(size, length)), 0);
    CloseBinaryFile(fd);
    return ok;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    if (world.folder.empty() || size > 1 << 20)
        return 0;
    const std::string path = world.folder + "/input.cache";
    if (!WriteBinaryFile(boost::filesystem::path(path + ".idx"), data, size) || !MakeData(path, data, size))
        return 0;
    CCacheFile cache(*world.server);
    if (!cache.Open(utf82ws(path)))
        return 0;
    const uint64_t blocks = (cache.GetCapacity() + 65535) / 65536;
    const uint64_t probes[] = {0, 1, blocks / 2, blocks ? blocks - 1 : 0, blocks};
    for (uint64_t probe : probes)
    {
        std::shared_ptr<CSector4K> out;
        cache.Read(uint32_t(probe), world.pool, out, 128, nullptr, nullptr);
    }
    auto block = world.pool->GetNewSector();
    block->ClearData(true);
    block->m_BlockNum = uint32_t(blocks / 2);
    block->m_SectorMap[0] = 0xF0;
    cache.Write(block, 4, nullptr, false);
    CSectorList list;
    cache.ReadList(0, 2 * 65536, world.pool, list, nullptr, nullptr, 0);
    cache.Close(false, false, nullptr);
    // What a saving close wrote opens again with the same blocks.
    CCacheFile again(*world.server);
    if (again.Open(utf82ws(path)))
        again.Close(true, false, nullptr);
    return 0;
}
