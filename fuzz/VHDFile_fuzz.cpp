// Feeds arbitrary bytes to the VHD image as a file: footer copy, dynamic
// header, parent locators and the block table are parsed by Open, then a
// few block and byte reads run over whatever opened (as a base disk and as
// a differencing child over a parent).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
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
    std::unique_ptr<CVHDFile> parent;

    World()
    {
        folder = FuzzFolder("orvane-fuzz-vhd-");
        server = std::make_unique<CiSCSIServer>(boost::filesystem::path(folder));
        pool = std::make_shared<CSectorConnectPool>(server->GetSectorPool());
        parent = std::make_unique<CVHDFile>(*server);
        parent->Create(utf82ws(folder + "/parent.vhd"), 4 * 1024 * 1024, 0, nullptr);
    }
};

World& TheWorld()
{
    static World world;
    return world;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    World& world = TheWorld();
    if (world.folder.empty())
        return 0;
    const std::string path = world.folder + "/input.vhd";
    if (!WriteBinaryFile(boost::filesystem::path(path), data, size))
        return 0;
    for (uint8_t kind : {uint8_t(DISK_OPEN_BASE), uint8_t(DISK_OPEN_RESTORE)})
    {
        CVHDFile disk(*world.server, kind);
        if (!disk.Open(utf82ws(path)))
            return 0;
        if (kind == DISK_OPEN_RESTORE)
            disk.m_pDownDisk = world.parent.get();
        (void)disk.GetParentFileName();
        const uint64_t capacity = disk.GetCapacity();
        const uint64_t blocks = (capacity + 65535) / 65536;
        const uint64_t probes[] = {0, 1, blocks / 2, blocks ? blocks - 1 : 0};
        for (uint64_t probe : probes)
        {
            std::shared_ptr<CSector4K> out;
            uint32_t sha1[5];
            disk.Read(static_cast<uint32_t>(probe), world.pool, out, 128, nullptr, &sha1);
            uint64_t at = 0;
            disk.GetImageOffset(static_cast<uint32_t>(probe), at);
        }
        uint8_t buffer[1024];
        disk.Read(uint64_t(0), buffer, sizeof(buffer));
        CSectorList list;
        disk.ReadList(0, 2 * 65536, world.pool, list, nullptr, nullptr, 0);
        disk.Close(true, false, nullptr);
    }
    return 0;
}
