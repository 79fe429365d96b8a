// Zip archives over minizip; see ZipSystem.h.
#include "OrvaneDll/foundation/ZipSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/ZipCrypt.h"
#include "OrvaneDll/foundation/filesystem.h"

namespace fs = boost::filesystem;

namespace
{
// Entry settings: deflate at level 5, raw deflate as the zip format wants.
constexpr int kMethod = Z_DEFLATED;
constexpr int kLevel = 5;
constexpr int kWindowBits = -MAX_WBITS;
constexpr int kMemLevel = 8;
constexpr int kStrategy = Z_DEFAULT_STRATEGY;
constexpr unsigned long long kLargeFileSize = 0xFFFFFFFFull;
// Made on Unix (host 3), zip 3.0: Info-ZIP's unzip takes the names of an
// archive made on MS-DOS as code page 437 and turns UTF-8 letters into
// other ones, whatever the entry's UTF-8 flag says.
constexpr uLong kVersionMadeBy = (3u << 8) | 30u;
// A regular file readable by all, as the external attributes of a
// Unix-made entry carry it (mode in the upper 16 bits).
constexpr uLong kExternalAttributes = uLong(S_IFREG | 0644) << 16;
constexpr uLong kFlagEncrypted = 0x1;
constexpr uLong kFlagUtf8Name = 0x800;  // general-purpose bit 11

bool IsAscii(const char* text)
{
    for (; *text; ++text)
        if (static_cast<unsigned char>(*text) >= 0x80)
            return false;
    return true;
}

std::unique_ptr<unsigned char[]> MakeBuffer()
{
    return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[kZipBufferSize]);
}

// Closes a FILE* on every path out of a step.
struct FileCloser {
    void operator()(FILE* f) const
    {
        if (f)
            std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

bool StartsWith(const fs::path& path, const fs::path& prefix)
{
    auto p = path.begin();
    for (auto r = prefix.begin(); r != prefix.end(); ++r, ++p)
    {
        if (p == path.end() || *r != *p)
            return false;
    }
    return true;
}

// True when the entry `name` below `root` (canonical) stays inside it
// through every symbolic link that exists on the way. A link that leads
// out, or leads nowhere (it would be created through), is refused; parts
// that do not exist yet are made by us and hold no links.
bool StaysInside(const fs::path& root, const std::string& name)
{
    fs::path current = root;
    for (const fs::path& part : fs::path(name))
    {
        if (part.empty() || part == "." || part == "/")
            continue;
        current /= part;
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0)
            return errno == ENOENT;
        if (!S_ISLNK(st.st_mode))
            continue;
        boost::system::error_code ec;
        fs::path resolved = fs::canonical(current, ec);
        if (ec || !StartsWith(resolved, root))
            return false;
        current = resolved;
    }
    return true;
}

bool EndsWithSeparator(const std::string& name)
{
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// Opens the archive for writing: appended to when it exists and the caller
// did not ask for a new one.
zipFile OpenForWriting(const fs::path& zip, bool newZip)
{
    int mode = (!newZip && IsFile(zip)) ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE;
    return zipOpen64(zip.c_str(), mode);
}

// Adds (file, name) pairs to an archive; the result follows the last regular
// file. `anyFailed` reports whether some file failed on the way.
template <class Next>
bool ZipPairs(const fs::path& zip, bool newZip, const char* password, Next next, bool* anyFailed = nullptr)
{
    auto buffer = MakeBuffer();
    if (!buffer)
        return false;
    zipFile zf = OpenForWriting(zip, newZip);
    if (!zf)
        return false;
    bool added = false;
    int last = ZIP_OK;
    fs::path file;
    std::string name;
    while (next(file, name))
    {
        if (!IsFile(file))
            continue;
        added = true;
        last = ZipFile_(zf, file, name.c_str(), buffer.get(), kZipBufferSize, password);
        if (last != ZIP_OK && anyFailed)
            *anyFailed = true;
    }
    // A failed close leaves an archive without its central directory: that
    // is no archive, whatever the entries did.
    int closed = zipClose(zf, nullptr);
    return added && last == ZIP_OK && closed == ZIP_OK;
}

// Copies the current entry, opened for inflating, into `out`.
int CopyEntry(unzFile uf, FILE* out, void* buffer, std::size_t size)
{
    for (;;)
    {
        int n = unzReadCurrentFile(uf, buffer, static_cast<unsigned>(size));
        if (n <= 0)
            return n;
        if (std::fwrite(buffer, 1, static_cast<std::size_t>(n), out) != static_cast<std::size_t>(n))
            return kZipWriteFailed;
    }
}

int OpenArchive(const fs::path& zip, const fs::path& folder, unzFile* uf)
{
    *uf = unzOpen64(zip.c_str());
    if (!*uf)
        return UNZ_ERRNO;
    if (!MakeDirectory(folder))
    {
        unzClose(*uf);
        *uf = nullptr;
        return kZipNoResource;
    }
    return UNZ_OK;
}
}  // namespace

// ---- Packing ----------------------------------------------------------------

bool filetime(const fs::path& file, tm_zip* date)
{
    struct stat st {};
    if (!date || ::stat(file.c_str(), &st) != 0)
        return false;
    struct tm local {};
    if (!localtime_r(&st.st_mtime, &local))
        return false;
    date->tm_sec = local.tm_sec;
    date->tm_min = local.tm_min;
    date->tm_hour = local.tm_hour;
    date->tm_mday = local.tm_mday;
    date->tm_mon = local.tm_mon;
    date->tm_year = local.tm_year;  // minizip takes years since 1900 as well
    return true;
}

bool isLargeFile(const fs::path& file)
{
    int64_t size = FileSize(file);
    return size >= 0 && static_cast<unsigned long long>(size) >= kLargeFileSize;
}

int getFileCrc(const fs::path& file, void* buffer, std::size_t size, unsigned long* crc)
{
    unsigned long value = crc32(0L, Z_NULL, 0);
    FilePtr in(std::fopen(file.c_str(), "rb"));
    if (!in)
    {
        *crc = 0;
        return -1;
    }
    int result = 0;
    for (;;)
    {
        std::size_t n = std::fread(buffer, 1, size, in.get());
        if (n > 0)
            value = crc32(value, static_cast<const Bytef*>(buffer), static_cast<uInt>(n));
        if (n < size)
        {
            if (std::ferror(in.get()))
                result = -1;
            break;
        }
    }
    *crc = value;
    return result;
}

int ZipFile_(zipFile zf, const fs::path& file, const char* name, void* buffer, std::size_t size,
             const char* password)
{
    zip_fileinfo info {};
    filetime(file, &info.tmz_date);
    info.external_fa = kExternalAttributes;

    unsigned long crc = 0;
    if (password)
        getFileCrc(file, buffer, size, &crc);  // a failed pass leaves crc 0
    int zip64 = isLargeFile(file) ? 1 : 0;

    // Names are stored as UTF-8; readers take them as code page 437 unless
    // the entry says so.
    const uLong flags = (password ? kFlagEncrypted : 0) | (IsAscii(name) ? 0 : kFlagUtf8Name);
    // With a password minizip only stores what CZipEncryptedWriter made.
    int err = zipOpenNewFileInZip4_64(zf, name, &info, nullptr, 0, nullptr, 0, nullptr, kMethod, kLevel,
                                      password ? 1 : 0, kWindowBits, kMemLevel, kStrategy, nullptr, 0,
                                      kVersionMadeBy, flags, zip64);
    if (err != ZIP_OK)
        return err;

    FilePtr in(std::fopen(file.c_str(), "rb"));
    if (!in)
        return kZipWriteFailed;
    std::unique_ptr<CZipEncryptedWriter> crypt;
    if (password)
    {
        crypt = std::make_unique<CZipEncryptedWriter>(zf, password, static_cast<uint32_t>(crc), kLevel, kMemLevel,
                                                      kStrategy);
        if (!crypt->Start())
            return kZipWriteFailed;
    }
    bool ok = true;
    for (;;)
    {
        std::size_t n = std::fread(buffer, 1, size, in.get());
        if (n > 0)
        {
            bool written = crypt ? crypt->Write(buffer, n)
                                 : zipWriteInFileInZip(zf, buffer, static_cast<unsigned>(n)) == ZIP_OK;
            if (!written)
            {
                ok = false;
                break;
            }
        }
        if (n < size)
        {
            ok = !std::ferror(in.get());
            break;
        }
    }
    in.reset();
    // Without closing the entry the archive's close ends it; the entry is
    // then reported as failed.
    if (!ok || (crypt && !crypt->Finish()))
        return kZipWriteFailed;
    return crypt ? zipCloseFileInZipRaw64(zf, crypt->Total(), crypt->Crc()) : zipCloseFileInZip(zf);
}

bool ZipFile(const fs::path& zip, const std::list<fs::path>& files, bool newZip, const char* password)
{
    if (files.empty())
        return false;
    auto it = files.begin();
    return ZipPairs(zip, newZip, password, [&](fs::path& file, std::string& name) {
        if (it == files.end())
            return false;
        file = *it++;
        name = file.filename().string();
        return true;
    });
}

bool ZipFile(const fs::path& zip, const std::list<fs::path>& files, const std::list<std::string>& names,
             bool newZip, const char* password)
{
    if (files.empty() || files.size() != names.size())
        return false;
    auto f = files.begin();
    auto n = names.begin();
    return ZipPairs(zip, newZip, password, [&](fs::path& file, std::string& name) {
        if (f == files.end())
            return false;
        file = *f++;
        name = *n++;
        return true;
    });
}

bool ZipFile(const fs::path& zip, const fs::path& file, const char* name, bool newZip, const char* password)
{
    if (!IsFile(file))
        return false;
    bool done = false;
    return ZipPairs(zip, newZip, password, [&](fs::path& f, std::string& n) {
        if (done)
            return false;
        done = true;
        f = file;
        n = name ? std::string(name) : file.filename().string();
        return true;
    });
}

bool ZipFile(const char* zip, const char* file, const char* name, bool newZip, const char* password)
{
    return ZipFile(fs::path(zip), fs::path(file), name, newZip, password);
}

bool ZipFolder(const fs::path& zip, const fs::path& folder, const char* password)
{
    if (!IsDirectory(folder))
        return false;
    std::list<fs::path> files;
    Find_Directory(
        folder,
        [&](const fs::path& p) {
            files.push_back(p);
            return true;
        },
        true);
    // Entries are replaced by a new archive even when the folder is empty,
    // so an old archive never passes for this folder's content.
    if (files.empty())
    {
        zipFile zf = zipOpen64(zip.c_str(), APPEND_STATUS_CREATE);
        if (zf)
            zipClose(zf, nullptr);
        return false;
    }
    bool anyFailed = false;
    auto it = files.begin();
    bool last = ZipPairs(
        zip, true, password,
        [&](fs::path& file, std::string& name) {
            if (it == files.end())
                return false;
            file = *it++;
            name = file.lexically_relative(folder).generic_string();
            return true;
        },
        &anyFailed);
    // One file that could not be packed makes the archive incomplete.
    return last && !anyFailed;
}

bool ZipFolder(const char* zip, const char* folder, const char* password)
{
    return ZipFolder(fs::path(zip), fs::path(folder), password);
}

// ---- Unpacking --------------------------------------------------------------

bool IsSafeZipEntryName(const std::string& name)
{
    if (name.empty() || name.size() >= kZipMaxEntryName)
        return false;
    if (name.find('\0') != std::string::npos)
        return false;
    if (name.front() == '/' || name.front() == '\\')
        return false;
    // Both separators count: an archive made elsewhere may use either.
    std::size_t start = 0;
    while (start <= name.size())
    {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

void change_file_date(const fs::path& file, uLong /*dosdate*/, tm_unz date)
{
    struct tm t {};
    t.tm_sec = static_cast<int>(date.tm_sec);
    t.tm_min = static_cast<int>(date.tm_min);
    t.tm_hour = static_cast<int>(date.tm_hour);
    t.tm_mday = static_cast<int>(date.tm_mday);
    t.tm_mon = static_cast<int>(date.tm_mon);
    t.tm_year = static_cast<int>(date.tm_year > 1900 ? date.tm_year - 1900 : date.tm_year);
    t.tm_isdst = -1;
    std::time_t when = std::mktime(&t);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

int do_extract_currentfile(unzFile uf, const fs::path& folder, const char* password, void* buffer,
                           std::size_t size)
{
    unz_file_info64 info {};
    char rawName[kZipMaxEntryName + 1] = {};
    int err = unzGetCurrentFileInfo64(uf, &info, rawName, sizeof rawName, nullptr, 0, nullptr, 0);
    if (err != UNZ_OK)
        return err;
    // The stored length tells a cut-off or NUL-carrying name from a short one.
    if (info.size_filename >= kZipMaxEntryName)
        return kZipNameRefused;
    std::string name(rawName, info.size_filename);
    if (!IsSafeZipEntryName(name))
        return kZipNameRefused;

    boost::system::error_code ec;
    fs::path root = fs::canonical(folder, ec);
    if (ec)
        return kZipNoResource;
    fs::path target = root / name;
    if (!StaysInside(root, name))
        return kZipNameRefused;

    if (EndsWithSeparator(name))
        return MakeDirectory(target) ? UNZ_OK : kZipNoResource;

    fs::path parent = target.parent_path();
    if (!MakeDirectory(parent))
        return kZipNoResource;
    // The folders just made may not turn the target outward; check again.
    if (!StaysInside(root, name))
        return kZipNameRefused;

    // Encrypted entries are read raw and deciphered by CZipCrypt.
    bool encrypted = (info.flag & kFlagEncrypted) != 0;
    if (encrypted && !password)
        return kZipCryptBadPassword;
    int method = 0;
    err = encrypted ? unzOpenCurrentFile3(uf, &method, nullptr, 1, nullptr) : unzOpenCurrentFile(uf);
    if (err != UNZ_OK)
    {
        unzCloseCurrentFile(uf);
        return err;
    }
    FilePtr out(std::fopen(target.c_str(), "wb"));
    if (!out)
    {
        unzCloseCurrentFile(uf);
        return kZipNoResource;
    }
    err = encrypted ? ExtractEncryptedEntry(uf, info, method, password, out.get(), buffer, size)
                    : CopyEntry(uf, out.get(), buffer, size);
    if (std::fclose(out.release()) != 0 && err == UNZ_OK)
        err = kZipWriteFailed;
    if (err != UNZ_OK)
    {
        unzCloseCurrentFile(uf);
        return err;
    }
    change_file_date(target, info.dosDate, info.tmu_date);
    return unzCloseCurrentFile(uf);  // reports a CRC mismatch of inflated entries
}

int do_extract(unzFile uf, const fs::path& folder, const char* password)
{
    auto buffer = MakeBuffer();
    if (!buffer)
        return kZipNoResource;
    unz_global_info64 global {};
    int err = unzGetGlobalInfo64(uf, &global);
    if (err != UNZ_OK)
        return err;
    for (ZPOS64_T i = 0; i < global.number_entry; ++i)
    {
        err = do_extract_currentfile(uf, folder, password, buffer.get(), kZipBufferSize);
        if (err != UNZ_OK)
            return err;
        if (i + 1 < global.number_entry)
        {
            err = unzGoToNextFile(uf);
            if (err != UNZ_OK)
                return err;
        }
    }
    return UNZ_OK;
}

int do_extract_onefile(unzFile uf, const fs::path& folder, const char* name, const char* password)
{
    constexpr int kCaseSensitive = 1;
    if (unzLocateFile(uf, name, kCaseSensitive) != UNZ_OK)
        return UNZ_END_OF_LIST_OF_FILE;
    auto buffer = MakeBuffer();
    if (!buffer)
        return kZipNoResource;
    return do_extract_currentfile(uf, folder, password, buffer.get(), kZipBufferSize);
}

bool UnzipFolder(const fs::path& zip, const fs::path& folder, const char* password)
{
    unzFile uf = nullptr;
    if (OpenArchive(zip, folder, &uf) != UNZ_OK)
        return false;
    int err = do_extract(uf, folder, password);
    unzClose(uf);
    return err == UNZ_OK;
}

bool UnzipFolder(const char* zip, const char* folder, const char* password)
{
    return UnzipFolder(fs::path(zip), fs::path(folder), password);
}

bool UnzipFile(const fs::path& zip, const fs::path& folder, const char* name, const char* password)
{
    if (!name)
        return false;
    unzFile uf = nullptr;
    if (OpenArchive(zip, folder, &uf) != UNZ_OK)
        return false;
    int err = do_extract_onefile(uf, folder, name, password);
    unzClose(uf);
    return err == UNZ_OK;
}

bool UnzipFile(const char* zip, const char* folder, const char* name, const char* password)
{
    return UnzipFile(fs::path(zip), fs::path(folder), name, password);
}
