// Fuzz input for image files whose structures lie far apart (headers at
// 64 KiB, tables at megabytes): the input is a list of records
//   offset (u32 LE) | length (u16 LE) | bytes
// each written at its offset into one sparse file, so that a few KiB of
// input describe a whole image. sparse_seed.py makes such records from a
// real image file. OpenAndReadImage is the whole body of an image target.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/Sector4K.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

namespace fuzzinput
{
constexpr uint64_t kMaxFileSize = 48ull << 20;  // records wrap into this range

// A per-process file in /dev/shm, unlinked as soon as it is open and
// reached through its descriptor from then on: however the process ends,
// a crash included, nothing stays behind.
inline const std::string& ImagePath(const char* name)
{
    static const std::string path = [name] {
        const std::string file = "/dev/shm/orvane-fuzz-" + std::string(name) + "-" + std::to_string(::getpid());
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ::unlink(file.c_str());
        // A failed open gives a path that cannot be opened: every input is then skipped.
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

// Rebuilds the file from the records; false when it cannot be written.
inline bool WriteSparseImage(const uint8_t* data, size_t size, const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    uint64_t end = 0;
    size_t at = 0;
    bool ok = true;
    while (ok && at + 6 <= size)
    {
        uint64_t offset = uint64_t(data[at]) | uint64_t(data[at + 1]) << 8 | uint64_t(data[at + 2]) << 16 |
                          uint64_t(data[at + 3]) << 24;
        size_t length = size_t(data[at + 4]) | size_t(data[at + 5]) << 8;
        at += 6;
        if (length > size - at)
            length = size - at;
        offset %= kMaxFileSize;
        if (length > kMaxFileSize - offset)
            length = size_t(kMaxFileSize - offset);
        ok = ::pwrite(fd, data + at, length, off_t(offset)) == ssize_t(length);
        if (offset + length > end)
            end = offset + length;
        at += length;
    }
    ok = ok && ::ftruncate(fd, off_t(end)) == 0;
    ::close(fd);
    return ok;
}

// Rebuilds the image, opens it, then reads blocks spread over the disk and a
// byte range, as a client would after the open.
template <class Image>
int OpenAndReadImage(const uint8_t* data, size_t size, const char* name)
{
    static CiSCSIServer server;
    const std::string& path = ImagePath(name);
    if (!WriteSparseImage(data, size, path))
        return 0;
    Image disk(server);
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
}  // namespace fuzzinput
