/*
 * Fills the buffer from getrandom, moving past each partial read and retrying only on EINTR, so
 * the caller gets every byte or false.
 */
#include "OrvaneDll/foundation/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

bool GetRandomBytes(void* buffer, size_t count)
{
    auto* out = static_cast<uint8_t*>(buffer);
    while (count > 0)
    {
        ssize_t got = ::getrandom(out, count, 0);
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        count -= static_cast<size_t>(got);
    }
    return true;
}
