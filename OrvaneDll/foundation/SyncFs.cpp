/*
 * Flushes the whole file system that holds a descriptor or a path through syncfs. It returns false
 * for a negative descriptor, a path that fails to open, or a failed flush.
 */
#include "OrvaneDll/foundation/SyncFs.h"

#include <fcntl.h>
#include <unistd.h>

bool SyncFileSystem(int fd)
{
    return fd >= 0 && ::syncfs(fd) == 0;
}

bool SyncFileSystem(const boost::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::syncfs(fd) == 0;
    ::close(fd);
    return ok;
}
