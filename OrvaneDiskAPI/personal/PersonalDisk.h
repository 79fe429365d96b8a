// The files of a personal disk: the image itself and, beside it, the cache
// files its record lists as history (earlier states) and write-back
// (pending writes). For an image <folder>/<stem>.<ext>, list entry N names
// <folder>/<stem>_N.cache and its index <folder>/<stem>_N.cache.idx.
//
// No lock: the owner of the record serialises every call.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaneDll/records/ListDataPersonal.h"

class CPersonalDisk
{
public:
    // The cache data file that list entry `entry` names for the image at `image`.
    static std::wstring CacheFilePath(const std::wstring& image, const std::wstring& entry);
    // An entry that names a file beside the image and nothing else: not
    // empty, without "/", NUL or "..".
    static bool IsSafeEntry(const std::wstring& entry);

    // Gives the record the image path `path`. When the path changes (ignoring
    // case) or `mode` is not 0, the cache files listed for the old image are
    // deleted and both lists emptied; with mode 0 the history list is then
    // rebuilt from the cache files found beside the new image.
    static void UpdatePersonalDisk(PERSONAL_DISK_STATUS* status, const std::wstring& path, uint8_t mode);

    // History entries found beside the image: every "<stem>_N.cache" with
    // its ".idx", N sorted by character code, joined with ";".
    static std::wstring ScanHistory(const std::wstring& image);
};
