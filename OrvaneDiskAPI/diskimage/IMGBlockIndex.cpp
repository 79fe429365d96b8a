/*
 * Helpers that tie the image formats to a CFileIndex: reading the stored SHA-1 of one 64 KiB file
 * block, clearing stored values over a byte range, and hashing a block.
 */
#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"

#include <algorithm>

#include "OrvaneDll/disk/FileIndex.h"

bool ImageIndexSha1(CFileIndex& index, uint64_t fileOffset, uint32_t (&sha1)[5])
{
    // Offset 0x30000 is looked up; 0x30200 fails at once without asking the index.
    return (fileOffset & 0xFFFF) == 0 && index.ReadKnownSHA1(fileOffset, 65536, sha1);
}

bool ImageIndexForget(CFileIndex& index, uint64_t offset, uint64_t length)
{
    // UpdateIndex takes 32-bit lengths; whole blocks keep the pieces aligned.
    constexpr uint64_t kPiece = 0x40000000;
    // Example: 3 GiB clears in three 1 GiB calls. A length of 0 succeeds at once, and a failure
    // partway leaves the earlier pieces cleared.
    while (length)
    {
        const uint64_t n = std::min(length, kPiece);
        if (!index.UpdateIndex(offset, nullptr, static_cast<uint32_t>(n), false))
            return false;
        offset += n;
        length -= n;
    }
    return true;
}

void ImageBlockSha1(const uint8_t* data, uint32_t (&sha1)[5])
{
    // Always hashes 65536 bytes, so `data` must hold a whole block.
    calcu_sha1(data, 65536, sha1);
}
