// Where the disk manager's image paths may point and how new image files
// are claimed. Paths handed in by administrators and uploads are resolved
// here, once: relative paths land in their folder, a sample image to copy
// must lie inside the sample folder (links followed), an existing file that
// is not an image is never overwritten, and a new file name is taken with an
// exclusive create so two jobs cannot end up writing one file.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include <boost/filesystem/path.hpp>

class CiSCSIServer;

namespace DiskPathRules
{
// Whole-text comparison without regard to case (wide characters).
bool SamePath(const std::wstring& a, const std::wstring& b);

// A path without root directory made absolute against `folder`; others
// unchanged. Empty stays empty.
std::wstring MakeAbsolute(const std::wstring& path, const boost::filesystem::path& folder);

// The sample image `source` (relative to the sample folder, or absolute)
// as a canonical path, links followed. False when it does not exist, is no
// regular file or resolves outside the sample folder.
bool ResolveCopySource(const std::wstring& source, const boost::filesystem::path& sampleFolder,
                       boost::filesystem::path& out);

// What lies at an image target path.
enum class Target
{
    Missing,  // nothing at all (not even a dangling link)
    Image,    // a regular file that opens as the image format of its extension
    Foreign,  // anything else: must not be replaced
};
// Capacity and code are written for an Image (either may be null).
Target ProbeTarget(CiSCSIServer& core, const std::wstring& path, uint64_t* capacity, int* code);

// The file stem of a new image: the name without "/", or the local time
// as YYYYMMDDTHHMMSS when nothing remains.
std::wstring NewFileStem(const std::wstring& name, std::time_t now);

// Creates the file, failing when anything (a link included) is at the path.
bool ClaimFile(const boost::filesystem::path& path);

// "<stem><ext>", then "<stem>(1)<ext>", "<stem>(2)<ext>", ... in `folder`:
// the first that could be claimed (an empty file now exists there), as an
// absolute path. Empty when `limit` numbers were all taken or the folder
// refuses new files.
std::wstring ClaimNewPath(const boost::filesystem::path& folder, const std::wstring& stem, const wchar_t* ext,
                          int limit);
}  // namespace DiskPathRules
