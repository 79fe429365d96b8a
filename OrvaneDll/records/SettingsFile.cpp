// Settings files: the compressed and UTF-8 forms and the backup step; see
// SettingsFile.h.
#include "OrvaneDll/records/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

namespace fs = boost::filesystem;

namespace
{
constexpr std::size_t kMinCompressedFile = COptionFile::kLengthSize + 1;
constexpr int kMaxAsideAttempts = 100;

uint32_t GetLE32(const unsigned char* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void PutLE32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The whole file content of either form; false for an empty or oversized text.
bool Encode(const std::wstring& text, bool compressed, std::vector<unsigned char>& out,
            int level = COptionFile::kSaveLevel)
{
    uint64_t length = static_cast<uint64_t>(text.size()) * COptionFile::kCharSize;
    if (length == 0 || length > COptionFile::kMaxTextBytes)
        return false;
    if (!compressed)
    {
        std::string utf8 = ws2utf8(text);
        out.assign(COptionFile::s_utf8_mark, COptionFile::s_utf8_mark + COptionFile::kMarkSize);
        out.insert(out.end(), utf8.begin(), utf8.end());
        return true;
    }
    // On a little-endian machine the text already is the stored byte form.
    std::vector<unsigned char> swapped;
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(text.data());
    if constexpr (std::endian::native != std::endian::little)
    {
        swapped.resize(length);
        for (std::size_t i = 0; i < text.size(); ++i)
            PutLE32(&swapped[i * COptionFile::kCharSize], static_cast<uint32_t>(text[i]));
        raw = swapped.data();
    }
    uLongf packed = compressBound(static_cast<uLong>(length));
    out.resize(COptionFile::kLengthSize + packed);
    PutLE32(out.data(), static_cast<uint32_t>(length));
    if (compress2(out.data() + COptionFile::kLengthSize, &packed, raw, static_cast<uLong>(length), level) != Z_OK)
        return false;
    out.resize(COptionFile::kLengthSize + packed);
    return true;
}

// Take err right after the failing call: anything run after it (logging
// included) may change errno.
std::wstring ErrnoText(int err)
{
    return utf82ws(std::strerror(err));
}

bool SyncFolderOf(const fs::path& path)
{
    const fs::path folder = path.parent_path();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

fs::path TempPathOf(const fs::path& path)
{
    return fs::path(path.string() + ".tmp");
}

// Writes the bytes to the temporary file (created fresh with `mode`) and syncs them.
bool WriteTemp(const fs::path& temp, const void* data, std::size_t size, mode_t mode)
{
    // A leftover of a killed save goes first, so that the file is created
    // here, with `mode`, and not merely truncated with the rights it had.
    RemoveFile(temp);
    int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // Set outright: the umask must not take read rights a reader needs.
    bool ok = ::fchmod(fd, mode) == 0 && orvane_detail::WriteAllAt(fd, data, size, 0) && ::fsync(fd) == 0;
    ok = CloseBinaryFile(fd) && ok;
    if (!ok)
        RemoveFile(temp);
    return ok;
}

// rename(2) replaces the target atomically: there is no moment without it.
bool ReplaceBy(const fs::path& from, const fs::path& to)
{
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Writes the file so that a reader sees either the old or the new content.
bool WriteWhole(const fs::path& path, const std::vector<unsigned char>& bytes)
{
    return COptionFile::ReplaceFileWhole(path, bytes.data(), bytes.size(), TempPathOf(path));
}

bool Exists(const fs::path& path)
{
    boost::system::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

bool COptionFile::ReplaceFileWhole(const fs::path& path, const void* data, std::size_t size, const fs::path& temp,
                                   mode_t mode)
{
    if (!WriteTemp(temp, data, size, mode))
        return false;
    if (!ReplaceBy(temp, path))
    {
        RemoveFile(temp);
        return false;
    }
    // Not durable until the folder holds the new name.
    return SyncFolderOf(path);
}

COptionFile::COptionFile(const fs::path& mainPath)
{
    SetPath(mainPath);
}

void COptionFile::SetPath(const fs::path& mainPath)
{
    m_sFilePath = mainPath;
    m_sBackupPath = mainPath.empty() ? fs::path() : fs::path(mainPath.string() + ".bak");
}

bool COptionFile::ReadTextFile(const fs::path& path, std::wstring& text, bool& compressed)
{
    return ReadTextFileStatus(path, text, compressed) == kReadOk;
}

int COptionFile::ReadTextFileStatus(const fs::path& path, std::wstring& text, bool& compressed)
{
    std::vector<unsigned char> data;
    if (!ReadBinaryFile(path, data))
        return kReadFailed;
    return DecodeText(data.data(), data.size(), text, compressed) ? kReadOk : kReadDamaged;
}

bool COptionFile::DecodeText(const unsigned char* data, std::size_t size, std::wstring& text, bool& compressed)
{
    if (!data || size < kMarkSize)
        return false;
    if (std::memcmp(data, s_utf8_mark, kMarkSize) == 0)
    {
        text = utf82ws(std::string(reinterpret_cast<const char*>(data) + kMarkSize, size - kMarkSize));
        compressed = false;
        return true;
    }
    if (size < kMinCompressedFile)
        return false;
    uint64_t length = GetLE32(data);
    uint64_t packedSize = size - kLengthSize;
    if (length < kCharSize || length > kMaxTextBytes || length > kMaxDeflateRatio * packedSize)
        return false;
    std::size_t count = length / kCharSize;
    std::wstring result(count, L'\0');
    uLongf produced = count * kCharSize;
    if (uncompress(reinterpret_cast<Bytef*>(result.data()), &produced, data + kLengthSize,
                   static_cast<uLong>(packedSize)) != Z_OK)
        return false;
    // Fewer bytes than L announces: the file was cut or altered.
    if (produced != count * kCharSize)
        return false;
    if constexpr (std::endian::native != std::endian::little)
    {
        for (auto& c : result)
        {
            auto* p = reinterpret_cast<const unsigned char*>(&c);
            c = static_cast<wchar_t>(GetLE32(p));
        }
    }
    text = std::move(result);
    compressed = true;
    return true;
}

bool COptionFile::SaveTextFile(const fs::path& path, const std::wstring& text, bool compressed)
{
    std::vector<unsigned char> bytes;
    return Encode(text, compressed, bytes) && WriteWhole(path, bytes);
}

bool COptionFile::SaveUtf8TextFile(const fs::path& path, const std::string& utf8)
{
    std::vector<unsigned char> bytes(s_utf8_mark, s_utf8_mark + kMarkSize);
    bytes.insert(bytes.end(), utf8.begin(), utf8.end());
    return WriteWhole(path, bytes);
}

bool COptionFile::KeepAside(const fs::path& path)
{
    std::time_t now = std::time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    for (int attempt = 1; attempt <= kMaxAsideAttempts; ++attempt)
    {
        std::string name = path.string() + "." + stamp;
        if (attempt > 1)
        {
            name += '-';
            name += std::to_string(attempt);
        }
        name += ".damaged";
        fs::path aside(name);
        if (Exists(aside))
            continue;
        if (!ReplaceBy(path, aside))
            break;
        ORVANE_LOG(L"Settings file " << path.wstring() << L" cannot be read; kept as " << aside.wstring());
        if (!SyncFolderOf(path))
        {
            // The move may not survive a power cut: then the damaged file
            // is back in place and simply found damaged again.
            ORVANE_LOG(L"Settings folder of " << path.wstring() << L" cannot be synced after the move");
            return false;
        }
        return true;
    }
    ORVANE_LOG(L"Settings file " << path.wstring() << L" cannot be read and cannot be moved aside");
    return false;
}

bool COptionFile::Read(std::wstring& text)
{
    m_nLastRead = ReadStatus_(text);
    return m_nLastRead == kReadOk;
}

int COptionFile::ReadStatus_(std::wstring& text)
{
    if (m_sFilePath.empty())
        return kReadMissing;
    // Only bytes that were read and failed to decode make a file damaged.
    // A file that could not be read at all (no descriptors left, an I/O or
    // permission error) may be perfectly good: leave everything as it is.
    if (Exists(m_sBackupPath))
    {
        std::wstring backupText;
        bool compressed = false;
        const int backup = ReadTextFileStatus(m_sBackupPath, backupText, compressed);
        const int readError = errno;
        if (backup == kReadFailed)
        {
            ORVANE_LOG(L"Settings backup " << m_sBackupPath.wstring() << L" cannot be read: " << ErrnoText(readError));
            return kReadFailed;
        }
        if (backup == kReadOk)
        {
            // The backup wins; a damaged main file is kept, not replaced.
            if (Exists(m_sFilePath))
            {
                std::wstring scratch;
                bool form = false;
                const int main = ReadTextFileStatus(m_sFilePath, scratch, form);
                if (main == kReadFailed)
                    return kReadFailed;
                if (main == kReadDamaged)
                    KeepAside(m_sFilePath);
            }
            if (ReplaceBy(m_sBackupPath, m_sFilePath))
                SyncFolderOf(m_sFilePath);
            text = std::move(backupText);
            m_bCompressed = compressed;
            return kReadOk;
        }
        ORVANE_LOG(L"Settings backup " << m_sBackupPath.wstring() << L" cannot be read; using the main file");
    }
    if (!Exists(m_sFilePath))
        return kReadMissing;
    const int status = ReadTextFileStatus(m_sFilePath, text, m_bCompressed);
    const int readError = errno;
    if (status == kReadOk)
        return kReadOk;
    if (status == kReadDamaged)
        KeepAside(m_sFilePath);
    else
        ORVANE_LOG(L"Settings file " << m_sFilePath.wstring() << L" cannot be read: " << ErrnoText(readError));
    return status;
}

bool COptionFile::Save(const std::wstring& text)
{
    if (text.empty() || m_sFilePath.empty())
        return false;
    m_bCompressed = true;
    std::vector<unsigned char> bytes;
    if (!Encode(text, true, bytes))
        return false;
    return SaveEncoded(bytes);
}

bool COptionFile::SaveEncoded(const std::vector<unsigned char>& bytes)
{
    if (bytes.empty() || m_sFilePath.empty())
        return false;
    // A leftover backup that cannot be decoded is the only copy of
    // something: keep it rather than let the rename below replace it. One
    // that cannot be read at all is left alone, and so is everything else.
    if (Exists(m_sBackupPath))
    {
        std::wstring scratch;
        bool form = false;
        const int backup = ReadTextFileStatus(m_sBackupPath, scratch, form);
        if (backup == kReadFailed)
            return false;
        if (backup == kReadDamaged)
            KeepAside(m_sBackupPath);
    }

    // The new text is complete and synced before the old one moves.
    fs::path temp = TempPathOf(m_sFilePath);
    if (!WriteTemp(temp, bytes.data(), bytes.size(), 0600))
        return false;
    if (Exists(m_sFilePath))
    {
        if (!ReplaceBy(m_sFilePath, m_sBackupPath))
        {
            RemoveFile(temp);
            return false;
        }
        ::chmod(m_sBackupPath.c_str(), 0600);  // an older main file may have been wider
    }
    if (!ReplaceBy(temp, m_sFilePath))
    {
        // The backup stays: the next Read takes it.
        RemoveFile(temp);
        return false;
    }
    // The new main file must be durable before the backup goes, and the
    // backup's removal durable before the save counts: a backup that is
    // still there (or comes back after a power cut) is what the next Read
    // takes, and the saved text would be rolled back.
    if (!SyncFolderOf(m_sFilePath))
        return false;
    if (::unlink(m_sBackupPath.c_str()) != 0 && errno != ENOENT)
    {
        const int err = errno;
        ORVANE_LOG(L"Settings backup " << m_sBackupPath.wstring() << L" cannot be removed: " << ErrnoText(err));
        return false;
    }
    return SyncFolderOf(m_sFilePath);
}

bool COptionFile::EncodeText(const std::wstring& text, std::vector<unsigned char>& bytes, int level)
{
    return Encode(text, true, bytes, level);
}
