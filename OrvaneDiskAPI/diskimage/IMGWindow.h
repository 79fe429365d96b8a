// A flat image file (IMG read-write, ISO read-only) read and written in
// 64 KiB blocks by pread and pwrite: a sparse image's holes read as zeros
// without taking pages, and a full file system fails a write with ENOSPC
// instead of faulting a shared view. Blocks handed out are copies. Views
// (256 MiB windows, none past the file's end) remain for callers that
// look at the file's first bytes.
// The caller holds its image's mutex around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDiskAPI/diskimage/ImageWindowSet.h"
#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/Sector4K.h"

class CFileIndex;

class CIMGWindow
{
public:
    static constexpr uint64_t kWindowSize = 256 * 1024 * 1024;

    enum class Result
    {
        Done,
        Beyond,    // the block lies past the capacity rounded up to 64 KiB
        NoWindow,  // the file could not be read or written (error in LastError)
    };

    // Opens the file as it is. False leaves it closed.
    bool Open(const boost::filesystem::path& path, bool readOnly);
    // Flushes a window that has bytes (asynchronously) when asked, then unmaps and closes.
    void Close(bool flush);
    bool IsOpen() const { return m_FileMapping.IsOpen(); }
    const boost::filesystem::path& Path() const { return m_FileMapping.GetPath(); }
    uint64_t FileSize() const { return m_nFileSize; }
    // Error number of the last failed mapping, for log entries.
    int LastError() const { return m_FileMapping.LastError(); }

    // [offset, offset + length) of the file through a window, mapping one
    // when needed; null on a mapping error or a range outside the file.
    uint8_t* View(uint64_t offset, uint64_t length);

    // Fills `block` (all sectors marked; zeros past the file's end) and, when
    // asked, its SHA-1 (from the index when it holds one for a whole block).
    Result ReadBlock(uint32_t blockNum, uint64_t capacity, CSector4K& block, CFileIndex* index, uint32_t (*sha1)[5]);
    // Copies the block's marked sectors that lie inside the capacity into
    // the file, after the index has forgotten the file blocks they change.
    Result WriteBlock(const CSector4K& block, uint64_t capacity, CFileIndex* index);

    // Raw bytes through a temporary view of exactly the range. False on a
    // mapping error; nothing is logged here.
    bool CopyOut(uint64_t offset, uint8_t* buffer, uint32_t length);
    bool CopyIn(uint64_t offset, const uint8_t* buffer, uint32_t length);

    uint64_t RemapCount() const { return m_Windows.MapCount(); }

private:
    // Extends the file to `end` (at most the capacity) before bytes are written there.
    bool CoverFile(uint64_t end);

    CFileMapping m_FileMapping;
    CWindowSet m_Windows;
    MappedRegionPtr m_LastRegion;  // the window used last
    uint64_t m_nFileSize = 0;
};
