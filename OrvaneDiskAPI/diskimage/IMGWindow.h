// The mapped 2 MiB window through which a flat image file (IMG read-write,
// ISO read-only) is read and written in 64 KiB blocks. Block b lies in the
// window at (b / 32) x 2 MiB; a window never reaches past the capacity.
// Blocks handed out are copies, so the window may move or go at any time.
// The caller holds its image's mutex around every call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/Sector4K.h"

class CFileIndex;

class CIMGWindow
{
public:
    static constexpr uint64_t kWindowSize = 0x200000;
    static constexpr uint32_t kBlocksPerWindow = kWindowSize / CSector4K::kBlockSize;

    enum class Result
    {
        Done,
        Beyond,    // the block lies past the capacity rounded up to 64 KiB
        NoWindow,  // the window could not be mapped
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

    // The window that starts at `offset`, mapping it when needed; null on a
    // mapping error, which leaves the previous window in place. `size`
    // receives the window's length.
    uint8_t* ChangeLastBlockRegion(uint64_t offset, uint64_t capacity, uint64_t& size);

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

    uint64_t RemapCount() const { return m_nRemaps; }

private:
    // Extends the file to `end` (at most the capacity) before bytes are written there.
    bool CoverFile(uint64_t end);

    bool m_bRegionModified = false;
    CFileMapping m_FileMapping;
    MappedRegionPtr m_LastRegion;
    uint64_t m_nRegionOffset = 0;
    uint64_t m_nFileSize = 0;
    uint64_t m_nRemaps = 0;
};
