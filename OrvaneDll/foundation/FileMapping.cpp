/*
 * Wraps a boost.interprocess file mapping so that no exception escapes. Open and Close replace the
 * owned mapping object. Handle exposes that object's descriptor, which pread, pwrite, fstat,
 * ftruncate and posix_fallocate use directly; a closed mapping gives -1, and every such call then
 * returns false. The three test hooks and the view count are process-wide atomics read on each
 * call. Write and reservation failures pass through Failed, which sets the calling thread's
 * no-space note; reads and mapping failures never set it.
 */
#include "OrvaneDll/foundation/FileMapping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/interprocess/exceptions.hpp>

namespace bip = boost::interprocess;

namespace
{
// Each hook is loaded once per call, so a hook swapped in by a test takes effect on the next call.
std::atomic<MapFault> g_MapFault{nullptr};
std::atomic<ReserveFault> g_ReserveFault{nullptr};
std::atomic<uint64_t> g_nMapCount{0};
std::atomic<IoFault> g_IoFault{nullptr};
// Per thread, so one thread's full-disk failure never shows in another's note; only
// ClearNoSpaceNote resets it.
thread_local bool t_bNoSpace = false;

// Keeps the error for the caller's log and notes a full file system.
int Failed(int error)
{
    if (error == ENOSPC || error == EDQUOT)
        t_bNoSpace = true;
    return error;
}

// 0 or the error number. The range gets real blocks; the file grows when
// the range ends past it.
int Allocate(int fd, uint64_t offset, uint64_t length)
{
    // The hook is asked before the zero-length check, so a test can fail even an empty
    // reservation.
    if (ReserveFault fault = g_ReserveFault.load(); fault && fault(offset, length))
        return ENOSPC;
    if (length == 0)
        return 0;
    // posix_fallocate returns the error number rather than setting errno. It also extends the file
    // size when the range ends past the current end.
    return ::posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
}
}  // namespace

void SetMapFault(MapFault fault)
{
    g_MapFault.store(fault);
}

void SetReserveFault(ReserveFault fault)
{
    g_ReserveFault.store(fault);
}

void SetIoFault(IoFault fault)
{
    g_IoFault.store(fault);
}

void ClearNoSpaceNote()
{
    t_bNoSpace = false;
}

bool NoSpaceNoted()
{
    return t_bNoSpace;
}

bool CFileMapping::ReadAt(uint64_t offset, void* buffer, size_t length)
{
    const int fd = Handle();
    if (fd < 0)
        return false;
    // A hook error here skips Failed, so a read never marks the thread as out of space.
    if (IoFault fault = g_IoFault.load(); fault)
        if (const int error = fault(offset, length, false); error != 0)
        {
            m_nError = error;
            return false;
        }
    auto* out = static_cast<uint8_t*>(buffer);
    size_t done = 0;
    while (done < length)
    {
        // Loops because pread may return fewer bytes than asked; the file offset advances with the
        // bytes already read.
        const ssize_t n = ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            m_nError = errno;
            return false;
        }
        // For example, a read of 100 bytes where the file ends 40 bytes in copies 40 bytes, zeroes
        // the other 60 and still returns true.
        if (n == 0)
        {
            // Past the end of a file made shorter meanwhile.
            std::memset(out + done, 0, length - done);
            break;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CFileMapping::WriteAt(uint64_t offset, const void* buffer, size_t length)
{
    const int fd = Handle();
    // A read-only or closed mapping is refused without touching m_nError.
    if (fd < 0 || !m_bReadWrite)
        return false;
    if (IoFault fault = g_IoFault.load(); fault)
        if (const int error = fault(offset, length, true); error != 0)
        {
            m_nError = Failed(error);
            return false;
        }
    const auto* in = static_cast<const uint8_t*>(buffer);
    size_t done = 0;
    while (done < length)
    {
        const ssize_t n = ::pwrite(fd, in + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            m_nError = Failed(errno);
            return false;
        }
        if (n == 0)
        {
            // No progress and no errno: retrying would spin forever.
            m_nError = Failed(EIO);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CFileMapping::Open(const boost::filesystem::path& path, bool readWrite)
{
    // Closing first means a failed Open leaves nothing open. m_Path still takes the new path, so
    // GetPath names the file last tried.
    Close();
    m_Path = path;
    try
    {
        m_pMapping = std::make_unique<bip::file_mapping>(path.c_str(), readWrite ? bip::read_write : bip::read_only);
        m_bReadWrite = readWrite;
        m_nError = 0;
        // This release store comes after the other members are set, so a thread that sees IsOpen
        // true through its acquire load also sees them.
        m_bOpen.store(true, std::memory_order_release);
        return true;
    }
    catch (const bip::interprocess_exception& e)
    {
        m_nError = e.get_native_error();
    }
    catch (const std::exception&)
    {
        // A non-library exception has no system error number, so 0 is kept.
        m_nError = 0;
    }
    m_pMapping.reset();
    return false;
}

void CFileMapping::Close()
{
    // The flag is cleared before the mapping is released, so IsOpen turns false before the
    // descriptor goes away.
    m_bOpen.store(false, std::memory_order_release);
    m_pMapping.reset();
    m_bReadWrite = false;
}

int CFileMapping::Handle() const
{
    return m_pMapping ? m_pMapping->get_mapping_handle().handle : -1;
}

int64_t CFileMapping::Length() const
{
    struct stat st;
    int fd = Handle();
    if (fd < 0 || ::fstat(fd, &st) != 0)
        return -1;
    return st.st_size;
}

bool CFileMapping::WritableLength_(int& fd, uint64_t& length)
{
    fd = Handle();
    if (fd < 0 || !m_bReadWrite)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        m_nError = errno;
        return false;
    }
    length = static_cast<uint64_t>(st.st_size);
    return true;
}

bool CFileMapping::SetLength(uint64_t length, bool reserve)
{
    int fd = -1;
    uint64_t old = 0;
    if (!WritableLength_(fd, old))
        return false;
    // Only growth with reserve goes through Allocate. For example, growing from 4096 to 8192
    // reserves [4096, 8192), and that alone extends the file. Shrinking, keeping the same length,
    // or growing without reserve all go to ftruncate.
    if (length > old && reserve)
    {
        if (const int error = Allocate(fd, old, length - old); error != 0)
        {
            // Part of the range may have been given before the file system
            // ran out: the file keeps its old end. The reservation's error
            // is the one to report either way.
            const int cut = ::ftruncate(fd, static_cast<off_t>(old));
            // The truncation's own result is dropped so that the reservation's error is kept.
            static_cast<void>(cut);
            m_nError = Failed(error);
            return false;
        }
        return true;
    }
    if (::ftruncate(fd, static_cast<off_t>(length)) != 0)
    {
        m_nError = errno;
        return false;
    }
    return true;
}

bool CFileMapping::Reserve(uint64_t offset, uint64_t length)
{
    int fd = -1;
    uint64_t end = 0;
    if (!WritableLength_(fd, end))
        return false;
    // Never past the end: the length is the caller's to change.
    if (offset >= end)
        return true;
    if (const int error = Allocate(fd, offset, std::min(length, end - offset)); error != 0)
    {
        m_nError = Failed(error);
        return false;
    }
    return true;
}

bool CFileMapping::Map(uint64_t offset, size_t length, MappedRegionPtr& out)
{
    out.reset();
    // Both refusals leave m_nError unchanged.
    if (!m_pMapping || length == 0)
        return false;
    if (MapFault fault = g_MapFault.load(); fault && fault(offset, length))
    {
        m_nError = ENOMEM;
        return false;
    }
    try
    {
        out = std::make_shared<bip::mapped_region>(*m_pMapping, m_bReadWrite ? bip::read_write : bip::read_only,
                                                   static_cast<bip::offset_t>(offset), length);
        // Only views that were actually created are counted.
        g_nMapCount.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    catch (const bip::interprocess_exception& e)
    {
        m_nError = e.get_native_error();
    }
    catch (const std::exception&)
    {
        m_nError = ENOMEM;
    }
    out.reset();
    return false;
}

bool CFileMapping::Flush(const MappedRegionPtr& region, size_t offset, size_t length, bool async)
{
    if (!region)
        return false;
    try
    {
        // Exceptions from flush become false, like a refused flush.
        return region->flush(offset, length, async);
    }
    catch (const std::exception&)
    {
        return false;
    }
}

uint64_t CFileMapping::MapCount()
{
    // The relaxed load may return a count that is a moment old.
    return g_nMapCount.load(std::memory_order_relaxed);
}
