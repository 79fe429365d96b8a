// Feeds arbitrary image files to the VDI opener, then reads, writes and
// closes what it accepts. An input is a 4-byte little-endian tail length
// followed by the file's first bytes; the file is extended by the tail (at
// most 32 MiB, reading as zeros), so that small inputs can describe images
// whose map points at real data blocks.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
constexpr uint32_t kMaxTail = 32 * 1048576;

struct Setup
{
    Setup()
    {
        char pattern[] = "/dev/shm/orvane-vdi-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        folder = made ? made : "/tmp";
        file = folder + "/image.vdi";
        server = new CiSCSIServer(folder);  // lives for the whole run
        pool = std::make_shared<CSectorConnectPool>(server->GetSectorPool());
    }
    std::string folder, file;
    CiSCSIServer* server;
    std::shared_ptr<CSectorConnectPool> pool;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    if (size < 4)
        return 0;
    const uint32_t tail = LoadLE32(data) % (kMaxTail + 1);
    const int fd = ::open(setup.file.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
    if (fd < 0)
        return 0;
    const bool written = ::write(fd, data + 4, size - 4) == static_cast<ssize_t>(size - 4) &&
                         ::ftruncate(fd, static_cast<off_t>(size - 4 + tail)) == 0;
    ::close(fd);
    if (!written)
        return 0;

    CVDIFile image(*setup.server);
    if (image.Open(s2ws(setup.file)))
    {
        const uint64_t blocks = (image.GetCapacity() + 65535) / 65536;
        for (uint64_t b : {uint64_t(0), uint64_t(1), uint64_t(16), blocks ? blocks - 1 : 0, blocks, uint64_t(0xFFFFFFFF)})
        {
            std::shared_ptr<CSector4K> block;
            uint32_t sha1[5];
            image.Read(static_cast<uint32_t>(b), setup.pool, block, 128, nullptr, &sha1);
        }
        uint8_t bytes[4096];
        image.Read(uint64_t(1048576 - 100), bytes, sizeof(bytes));
        auto block = setup.pool->GetNewSector();
        std::memset(block->GetDataPtrForWrite(), 0x5A, 65536);
        std::memset(block->m_SectorMap, 0xFF, sizeof(block->m_SectorMap));
        block->m_BlockNum = static_cast<uint32_t>(blocks ? blocks - 1 : 0);
        image.Write(block, 128, nullptr, false);
        image.Write(uint64_t(65536 * 3 + 7), bytes, 1000);
        image.Close(false, false, nullptr);
    }
    ::unlink(setup.file.c_str());
    return 0;
}
