// Raw positional file handles, whole-file reads and writes, the program's
// own path and the open-file scan; see filesystem.h.
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

namespace
{
// Largest count handed to one pread/pwrite: Linux transfers at most
// 0x7ffff000 bytes a call anyway, and this keeps every count in range.
constexpr uint64_t kMaxIoChunk = 1u << 30;

// Reads until `length` bytes are in or the file ends, with `done` counting the bytes read. At end
// of file the result is still true, with `done` below `length`. Only a read error other than EINTR
// gives false. Each pread asks for at most kMaxIoChunk bytes at offset + done, so 3 GiB takes
// three 1 GiB calls.
bool ReadAllAt(int fd, void* data, uint64_t length, int64_t offset, uint64_t& done)
{
    done = 0;
    auto* bytes = static_cast<unsigned char*>(data);
    while (done < length)
    {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, kMaxIoChunk));
        ssize_t got = ::pread(fd, bytes + done, chunk, offset + static_cast<int64_t>(done));
        if (got < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A read of 0 bytes is end of file. Leaving the loop here keeps it from spinning on a file
        // shorter than `length`.
        if (got == 0)
            break;  // end of file
        done += static_cast<uint64_t>(got);
    }
    return true;
}

// Sizes the vector by fstat, then reads that many bytes from offset 0. A file that shrank
// meanwhile is cut to the bytes actually read. One that grew is read only up to the size first
// seen. Any failure leaves the vector empty.
template <class Byte>
bool ReadWholeFile(const boost::filesystem::path& path, std::vector<Byte>& data)
{
    int fd = OpenBinaryFile(path, true);
    if (fd < 0)
        return false;
    bool ok = false;
    struct stat info{};
    if (::fstat(fd, &info) == 0 && info.st_size >= 0)
    {
        // A size too large to allocate makes resize throw bad_alloc. Catching it turns that into a
        // false result instead of an exception.
        try
        {
            data.resize(static_cast<size_t>(info.st_size));
            uint64_t done = 0;
            ok = ReadAllAt(fd, data.data(), data.size(), 0, done);
            data.resize(ok ? static_cast<size_t>(done) : 0);
        }
        catch (const std::bad_alloc&)
        {
            data.clear();
            ok = false;
        }
    }
    ::close(fd);
    return ok;
}
}  // namespace

namespace orvane_detail
{
// Writes all `length` bytes at `offset` in pieces of at most kMaxIoChunk. It retries after EINTR
// and goes on after partial writes. A null data pointer is accepted only for length 0.
bool WriteAllAt(int fd, const void* data, uint64_t length, int64_t offset)
{
    if (fd < 0 || (length > 0 && !data))
        return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    uint64_t done = 0;
    while (done < length)
    {
        size_t chunk = static_cast<size_t>(std::min<uint64_t>(length - done, kMaxIoChunk));
        ssize_t put = ::pwrite(fd, bytes + done, chunk, offset + static_cast<int64_t>(done));
        if (put < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        // A write of 0 bytes makes no progress. Treating it as failure keeps the loop from
        // repeating it endlessly.
        if (put == 0)
            return false;
        done += static_cast<uint64_t>(put);
    }
    return true;
}
}  // namespace orvane_detail

// ---- Raw handles ----------------------------------------------------------

int CreateBinaryFile_handle(const boost::filesystem::path& path, bool, bool secret)
{
    if (path.empty())
        return -1;
    // The mode applies only when open creates the file, and the umask still reduces it.
    mode_t mode = secret ? 0600 : 0666;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd >= 0 && secret && ::fchmod(fd, 0600) != 0)
    {
        // An existing file kept wider rights: do not write a secret into it.
        ::close(fd);
        return -1;
    }
    return fd;
}

// O_CLOEXEC closes the descriptor in any program started by exec.
int OpenBinaryFile(const boost::filesystem::path& path, bool readOnly)
{
    if (path.empty())
        return -1;
    return ::open(path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
}

bool CloseBinaryFile(int fd)
{
    if (fd < 0)
        return false;
    return ::close(fd) == 0;
}

bool SetFileSize(int fd, int64_t length)
{
    if (fd < 0 || length < 0)
        return false;
    return ::ftruncate(fd, length) == 0;
}

// The size is set with ftruncate, so growing fills with zero bytes. If sizing fails (a negative
// length, for one) the created or truncated file stays on disk.
bool CreateBinaryFile(const boost::filesystem::path& path, int64_t length, bool flag, bool secret)
{
    int fd = CreateBinaryFile_handle(path, flag, secret);
    if (fd < 0)
        return false;
    bool ok = SetFileSize(fd, length);
    CloseBinaryFile(fd);
    return ok;
}

// fstat supplies the current access time so that futimens writes it back unchanged. The
// modification time becomes `time` with zero nanoseconds.
bool SetFileModifyTime(int fd, std::time_t time)
{
    if (fd < 0)
        return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        return false;
    struct timespec times[2];
    times[0] = info.st_atim;
    times[1].tv_sec = time;
    times[1].tv_nsec = 0;
    return ::futimens(fd, times) == 0;
}

// Makes a single pread, repeated only on EINTR. A short count still counts as success, so a caller
// that needs every byte must compare `done` with `length`.
bool ReadBinaryFile(int fd, void* buffer, int length, int64_t offset, int* done)
{
    if (fd < 0 || length < 0 || offset < 0 || (length > 0 && !buffer))
        return false;
    ssize_t got;
    do
        got = ::pread(fd, buffer, static_cast<size_t>(length), offset);
    while (got < 0 && errno == EINTR);
    if (got < 0)
        return false;
    if (done)
        *done = static_cast<int>(got);
    return true;
}

bool WriteBinaryFile(int fd, const void* data, int length, int64_t offset)
{
    if (fd < 0 || length < 0 || offset < 0 || (length > 0 && !data))
        return false;
    if (length == 0)
        return true;
    ssize_t put;
    do
        put = ::pwrite(fd, data, static_cast<size_t>(length), offset);
    while (put < 0 && errno == EINTR);
    // A partial write counts as failure, and the rest is not retried.
    return put == length;
}

bool FileSize(int fd, int64_t& size)
{
    if (fd < 0)
        return false;
    struct stat info{};
    if (::fstat(fd, &info) != 0)
        return false;
    size = info.st_size;
    return true;
}

// An empty file also gives 0, so a caller that must tell failure apart uses the overload with the
// bool result.
int64_t FileSize(int fd)
{
    int64_t size = 0;
    return FileSize(fd, size) ? size : 0;
}

// ---- Whole files ------------------------------------------------------------

bool ReadBinaryFile(const boost::filesystem::path& path, std::vector<unsigned char>& data)
{
    return ReadWholeFile(path, data);
}

bool ReadBinaryFile(const boost::filesystem::path& path, std::vector<char>& data)
{
    return ReadWholeFile(path, data);
}

bool WriteBinaryFile(const boost::filesystem::path& path, const void* data, uint64_t length, bool secret)
{
    if (length > 0 && !data)
        return false;
    // WriteAllAt adds the written count to a signed 64-bit offset, so longer lengths are refused
    // before the file is touched.
    if (length > static_cast<uint64_t>(INT64_MAX))
        return false;
    int fd = CreateBinaryFile_handle(path, false, secret);
    if (fd < 0)
        return false;
    bool ok = orvane_detail::WriteAllAt(fd, data, length, 0);
    // A failed close can lose the written data on some file systems.
    return CloseBinaryFile(fd) && ok;
}

// ---- Program path -------------------------------------------------------------

boost::filesystem::path GetModuleFilePath(bool folder)
{
    // readlink neither terminates the text nor reports a cut, so a result that fills the whole
    // buffer may be truncated. The buffer then doubles: 4096, 8192, and so on up to 2 MiB on the
    // tenth attempt. After that the result is an empty path.
    constexpr int kAttempts = 10;
    size_t size = 4096;
    for (int attempt = 0; attempt < kAttempts; ++attempt, size *= 2)
    {
        std::vector<char> buffer(size, '\0');
        ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (length > 0 && static_cast<size_t>(length) < buffer.size())
        {
            boost::filesystem::path path(std::string(buffer.data(), static_cast<size_t>(length)));
            return folder ? path.parent_path() : path;
        }
    }
    return boost::filesystem::path();
}

boost::filesystem::path GetModuleFolder()
{
    return GetModuleFilePath(true);
}

boost::filesystem::path GetModuleFile()
{
    return GetModuleFilePath(false);
}

// ---- Open files ---------------------------------------------------------------

namespace
{
// True when the link's target is exactly `wanted`. The buffer holds one byte
// more than the wanted text, so a longer target is seen as longer instead of
// being cut to a false match, and a target of any length is compared.
bool LinkTargetEquals(const std::string& link, const char* wanted, size_t wantedLength)
{
    std::vector<char> target(wantedLength + 1, '\0');
    ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    return length >= 0 && static_cast<size_t>(length) == wantedLength &&
           std::memcmp(target.data(), wanted, wantedLength) == 0;
}
}  // namespace

// Walks every process folder under the proc root and each descriptor link in its fd folder. It
// stops at the first link whose target text equals `path` byte for byte. Nothing is normalised, so
// a relative or differently spelled path matches nothing.
uint32_t Lsof(const char* path)
{
    if (!path)
        return LsofError;
    const std::string& procRoot = SystemPaths().sProc;
    DIR* processes = ::opendir(procRoot.c_str());
    if (!processes)
        return LsofError;
    const size_t wantedLength = std::strlen(path);
    uint32_t result = 0;
    // The outer loop ends on the first match or when readdir runs out of process folders.
    while (result == 0)
    {
        struct dirent* process = ::readdir(processes);
        if (!process)
            break;
        if (std::strcmp(process->d_name, ".") == 0 || std::strcmp(process->d_name, "..") == 0)
            continue;
        std::string fdFolder = procRoot + "/" + process->d_name + "/fd";
        DIR* handles = ::opendir(fdFolder.c_str());
        if (!handles)
            continue;  // no such process any more, or no access
        while (struct dirent* handle = ::readdir(handles))
        {
            if (std::strcmp(handle->d_name, ".") == 0 || std::strcmp(handle->d_name, "..") == 0)
                continue;
            if (LinkTargetEquals(fdFolder + "/" + handle->d_name, path, wantedLength))
            {
                result = 1;
                break;
            }
        }
        ::closedir(handles);
    }
    ::closedir(processes);
    return result;
}

bool CheckOpenedFile(const boost::filesystem::path& path)
{
    // LsofError also compares unequal to 1, so an unreadable proc root reads as "not open".
    return Lsof(path.c_str()) == 1;
}
