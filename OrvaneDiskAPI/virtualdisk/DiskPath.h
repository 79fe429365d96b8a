// The file-system path of a disk's wide-text path: the virtual disk and its
// cache keep their paths as wide text and hand them to the file helpers as
// UTF-8, whatever the process locale.
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/foundation/stringconvert.h"

inline boost::filesystem::path DiskFilePath(const std::wstring& path)
{
    return boost::filesystem::path(ws2utf8(path));
}
