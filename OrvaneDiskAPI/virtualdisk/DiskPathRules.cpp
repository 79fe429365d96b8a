/*
 * Each rule converts the wide paths to UTF-8 and works through Boost.Filesystem or plain POSIX
 * calls. ResolveCopySource canonicalises both the sample folder and the source, then compares them
 * component by component so that links and ".." cannot lead outside. ProbeTarget looks at the path
 * without following a final link. ClaimNewPath walks numbered names and relies on ClaimFile's
 * exclusive create, moving on only when a name is taken.
 */
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"

#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace fs = boost::filesystem;

namespace DiskPathRules
{
bool SamePath(const std::wstring& a, const std::wstring& b)
{
    // The size test lets paths of different lengths fail before any comparison; wcscasecmp then
    // folds case one wide character at a time by the current locale.
    return a.size() == b.size() && wcscasecmp(a.c_str(), b.c_str()) == 0;
}

std::wstring MakeAbsolute(const std::wstring& path, const fs::path& folder)
{
    if (path.empty())
        return path;
    const fs::path given(ws2utf8(path));
    // A path with a root directory is returned as given; "a.vhd" against folder "/data" becomes
    // "/data/a.vhd".
    if (given.has_root_directory())
        return path;
    return utf82ws((folder / given).string());
}

bool ResolveCopySource(const std::wstring& source, const fs::path& sampleFolder, fs::path& out)
{
    if (source.empty() || sampleFolder.empty())
        return false;
    boost::system::error_code ec;
    // The folder is canonicalised too, so the prefix test below compares two fully resolved paths;
    // a missing folder fails here.
    const fs::path root = fs::canonical(sampleFolder, ec);
    if (ec)
        return false;
    fs::path given(ws2utf8(source));
    if (!given.has_root_directory())
        given = root / given;
    // canonical fails for a missing file and resolves every link and "..", so "../x.vhd" lands
    // outside the root and is caught by the prefix loop.
    const fs::path resolved = fs::canonical(given, ec);
    // is_regular_file reports its own failure only through ec, hence the second test of ec.
    if (ec || !fs::is_regular_file(resolved, ec) || ec)
        return false;
    // Component-wise prefix: "/s/SampleDiskX" is not inside "/s/SampleDisk".
    auto r = root.begin();
    auto p = resolved.begin();
    for (; r != root.end(); ++r, ++p)
    {
        if (p == resolved.end() || *p != *r)
            return false;
    }
    // A resolved path with no component past the root is the folder itself and is refused.
    if (p == resolved.end())
        return false;
    out = resolved;
    return true;
}

Target ProbeTarget(CiSCSIServer& core, const std::wstring& path, uint64_t* capacity, int* code)
{
    const fs::path file(ws2utf8(path));
    boost::system::error_code ec;
    // symlink_status does not follow a link, so a dangling link or a link to an image is not
    // Missing but Foreign.
    const fs::file_status link = fs::symlink_status(file, ec);
    if (link.type() == fs::file_not_found)
        return Target::Missing;
    if (ec || link.type() != fs::regular_file)
        return Target::Foreign;
    uint64_t bytes = 0;
    int format = 0;
    // A regular file counts as an image only when the image layer can read its capacity and
    // format.
    if (!ORVANEDISK_Capacity_DiskFile(core, path.c_str(), &bytes, &format))
        return Target::Foreign;
    if (capacity)
        *capacity = bytes;
    if (code)
        *code = format;
    return Target::Image;
}

std::wstring NewFileStem(const std::wstring& name, std::time_t now)
{
    std::wstring stem;
    // A NUL would end the name where the file system reads it, so the
    // image and its ".sha1" index would both open the part before it.
    for (wchar_t c : name)
    {
        // Slashes and NULs are dropped, not replaced: "a/b" becomes "ab".
        if (c != L'/' && c != L'\0')
            stem.push_back(c);
    }
    if (!stem.empty())
        return stem;
    std::tm local{};
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1 in the text.
    localtime_r(&now, &local);
    wchar_t text[32];
    std::swprintf(text, 32, L"%04d%02d%02dT%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

bool ClaimFile(const fs::path& path)
{
    // O_CREAT with O_EXCL fails with EEXIST when anything, a link included, is already at the
    // path. The descriptor is closed at once: the empty file's existence is the claim.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

std::wstring ClaimNewPath(const fs::path& folder, const std::wstring& stem, const wchar_t* ext, int limit)
{
    if (folder.empty() || stem.empty())
        return std::wstring();
    boost::system::error_code ec;
    // A relative folder is made absolute against the working directory, so the returned path is
    // absolute.
    fs::path base = fs::absolute(folder, ec);
    if (ec)
        return std::wstring();
    const std::wstring suffix = ext ? ext : L"";
    // A NUL would cut the name short in the open call, so such names are refused outright.
    if (stem.find(L'\0') != std::wstring::npos || suffix.find(L'\0') != std::wstring::npos)
        return std::wstring();
    // n runs from 0 to limit inclusive: stem "disk" with ext ".vhd" tries "disk.vhd", then
    // "disk(1).vhd", and so on up to "disk(limit).vhd".
    for (int n = 0; n <= limit; ++n)
    {
        std::wstring name = stem;
        if (n > 0)
            name += L"(" + std::to_wstring(n) + L")";
        name += suffix;
        const fs::path candidate = base / fs::path(ws2utf8(name));
        if (ClaimFile(candidate))
            return utf82ws(candidate.string());
        // Only a taken name moves on; any other refusal ends the search.
        if (errno != EEXIST)
            return std::wstring();
    }
    // Every numbered name was already taken.
    return std::wstring();
}
}  // namespace DiskPathRules
