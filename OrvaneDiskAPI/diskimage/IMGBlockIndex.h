// How the copying image formats (IMG, ISO, VDI) use the SHA-1 block index of
// their file: a write forgets the values of the 64 KiB file blocks it is
// about to change, and a read trusts a stored value only when its bit is set
// and the value is not zero (a set bit with a zero value marks grown space
// whose bytes were never hashed).
#pragma once

#include <cstdint>

class CFileIndex;

// The SHA-1 stored for the 64 KiB file block at `fileOffset`; false when the
// offset is not 64 KiB-aligned or the index holds no value for it.
bool ImageIndexSha1(CFileIndex& index, uint64_t fileOffset, uint32_t (&sha1)[5]);
// Clears the values of every 64 KiB file block that [offset, offset + length) touches.
// False when the index could not clear them: the bytes must not change then.
bool ImageIndexForget(CFileIndex& index, uint64_t offset, uint64_t length);
// The SHA-1 of one 64 KiB block, in the index's word form.
void ImageBlockSha1(const uint8_t* data, uint32_t (&sha1)[5]);
