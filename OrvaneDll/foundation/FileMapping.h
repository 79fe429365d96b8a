// A thin wrapper over a boost.interprocess file mapping that never lets an
// exception out: opening the file and mapping views report failure by
// result and keep the system error number for the caller's log entry.
// Views are shared pointers, so a sector block can hold one as its data
// (zero-copy reads) and keep it alive after the owner moved on.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include <boost/filesystem/path.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>

using MappedRegionPtr = std::shared_ptr<boost::interprocess::mapped_region>;

// Tests make a view fail through this hook (true = fail this view); null,
// the default, leaves views alone.
using MapFault = bool (*)(uint64_t offset, size_t length);
void SetMapFault(MapFault fault);
// Tests make a reservation fail through this hook the same way (true =
// fail with ENOSPC); null leaves reservations alone.
using ReserveFault = bool (*)(uint64_t offset, uint64_t length);
void SetReserveFault(ReserveFault fault);
// Tests make a read or write by offset fail through this hook: it returns 0
// to let the call go on, else the error number to fail with.
using IoFault = int (*)(uint64_t offset, size_t length, bool write);
void SetIoFault(IoFault fault);

// Whether the last file write on this thread that failed did so for want
// of space (ENOSPC or EDQUOT), so that the protocol layer above can answer
// with the matching status. Cleared by the caller before the write.
void ClearNoSpaceNote();
bool NoSpaceNoted();

class CFileMapping
{
public:
    CFileMapping() = default;
    ~CFileMapping() = default;
    CFileMapping(const CFileMapping&) = delete;
    CFileMapping& operator=(const CFileMapping&) = delete;

    // Opens an existing file read-only or read-write (closing any open one
    // first); false, closed, with the error number kept, when it cannot.
    bool Open(const boost::filesystem::path& path, bool readWrite);
    // Views already handed out stay valid.
    void Close();
    // Safe to ask from any thread while another opens or closes.
    bool IsOpen() const { return m_bOpen.load(std::memory_order_acquire); }
    bool IsReadWrite() const { return m_pMapping && m_bReadWrite; }
    // The path of the open (or last opened) file.
    const boost::filesystem::path& GetPath() const { return m_Path; }
    // The descriptor, -1 when closed.
    int Handle() const;
    // Length of the open file; -1 on error.
    int64_t Length() const;
    // Truncates or extends the open file (read-write only). The bytes a
    // file grows by are reserved on the file system first: a store through
    // a view into a page the file system cannot back kills the process
    // (SIGBUS), so a full disk must fail here instead. A failed reservation
    // leaves the file at its old length. Without `reserve` a grown file
    // stays sparse (a raw image size set ahead of its bytes): whoever
    // writes into it through a view reserves that range first.
    bool SetLength(uint64_t length, bool reserve = true);
    // Reserves [offset, offset + length) of the open file (read-write only)
    // without changing its length: holes in a sparse file get their blocks
    // before a view writes into them. False on a full file system.
    bool Reserve(uint64_t offset, uint64_t length);

    // Reads by pread: holes and bytes past the end read as zeros and touch
    // no page of the file. False (error kept) on a read error.
    bool ReadAt(uint64_t offset, void* buffer, size_t length);
    // Writes by pwrite (read-write only), growing the file when the range
    // ends past it. A full file system fails here with ENOSPC; a store
    // through a shared view could only fault (SIGBUS).
    bool WriteAt(uint64_t offset, const void* buffer, size_t length);

    // A view of [offset, offset + length) in the mapping's mode; `out` is
    // emptied first and stays empty on failure. Length 0 is refused (it
    // would mean "to the end of the file" to the library).
    bool Map(uint64_t offset, size_t length, MappedRegionPtr& out);

    // Error number of the last failed call (0 after a failure without one).
    int LastError() const { return m_nError; }

    // Writes a part of a view back to the file; async only schedules it.
    static bool Flush(const MappedRegionPtr& region, size_t offset, size_t length, bool async);
    // Views made by all mappings since the program started.
    static uint64_t MapCount();

private:
    // The descriptor and the file's length; false (error kept) when the
    // mapping is not open read-write or the length cannot be read.
    bool WritableLength_(int& fd, uint64_t& length);

    std::unique_ptr<boost::interprocess::file_mapping> m_pMapping;
    boost::filesystem::path m_Path;
    bool m_bReadWrite = false;
    std::atomic<bool> m_bOpen{false};
    int m_nError = 0;
};
