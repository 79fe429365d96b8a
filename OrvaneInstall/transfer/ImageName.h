// Names of an image in transfer: its versioned name ("win_132.vhd"), the
// temporary name it is received under ("win_132.vhd.tmp"), the unversioned
// name of a versioned file, and the test every image name that comes from
// outside must pass before it names a file here.
#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

struct IMAGE_DETAIL_
{
    uint64_t m_nVersion;
    uint64_t m_nFileSize;
    boost::filesystem::path m_Path;  // unversioned

    // stem "_" version extension, in the path's folder.
    static boost::filesystem::path GenVersionFilePath(const boost::filesystem::path& path, int64_t version);
    boost::filesystem::path GenVersionFilePath() const { return GenVersionFilePath(m_Path, int64_t(m_nVersion)); }
    boost::filesystem::path GenTempFilePath() const;
    // Drops a trailing "_<digits>" (or a bare "_") from the stem; the number
    // goes to *version (0 when there is none).
    static boost::filesystem::path GenNoVersionFilePath(const boost::filesystem::path& path, uint64_t* version);
};

// A bare file name of at most 255 bytes (UTF-8), no control character and
// none of / \ " ; $ `, not "." or "..", ending ".vhd" in any letter case, and
// none of the fixed names of the local VHD set. Letters of any script pass.
bool IsSafeImageName(const std::wstring& name);
