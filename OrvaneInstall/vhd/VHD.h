// CVHD: the client's reader and writer of one dynamic or differencing VHD
// file, through positioned reads and writes on a raw descriptor. Besides
// reading and writing it creates files, re-points a child at another
// parent, marks ranges absent and compacts a file by moving its blocks.
//
// Layout of the files it creates (bytes):
//   [0, 512)        footer copy (the one Open reads)
//   [512, 1536)     dynamic header
//   [1536, 2048)    differencing only: parent locator text ".\<name>", UTF-16LE
//   table offset    4 x entries, big-endian sector number of each block or
//                   0xFFFFFFFF; at 1536 (dynamic) or 2048 (differencing)
//   then blocks     each a sector bitmap (block size / 4096, rounded up to
//                   512) and the block's data
//   last 512        footer
//
// No lock: one thread uses an object at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/disk/DiskGuid.h"
#include "OrvaneDll/disk/VHDStruct.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

class CVHD
{
public:
    static constexpr uint32_t kDefaultBlockSize = 2u << 20;
    // Block sizes Open accepts: anything else is a damaged or hostile file
    // (a 64 KiB unit must lie inside one block, and a copy during
    // compaction holds a whole block).
    static constexpr uint32_t kMinBlockSize = 64u << 10;
    static constexpr uint32_t kMaxBlockSize = 256u << 20;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint64_t kDynamicTableOffset = 1536;
    static constexpr uint64_t kLocatorOffset = 1536;
    static constexpr uint32_t kLocatorSpace = 512;
    static constexpr uint64_t kDifferencingTableOffset = 2048;
    static_assert(kDynamicTableOffset == vhd::kFooterSize + vhd::kHeaderSize);
    static_assert(kDifferencingTableOffset == kLocatorOffset + kLocatorSpace);

    CVHD() = default;
    ~CVHD();
    CVHD(const CVHD&) = delete;
    CVHD& operator=(const CVHD&) = delete;

    bool Open(const boost::filesystem::path& path, bool readOnly);
    void Close();
    bool IsOpen() const { return m_hFile != -1; }
    // syncfs of the file's file system.
    bool Flush();

    // A new file (truncating one that exists), left open: differencing over
    // `parent` when given, else dynamic with 2 MiB blocks.
    bool Create(const boost::filesystem::path& path, uint64_t virtualSize, CVHD* parent);
    // A differencing file of the parent's size over the file at parentPath.
    bool Create(const boost::filesystem::path& path, const boost::filesystem::path& parentPath);

    // Whole sectors only: an offset or length off the 512-byte grid is refused.
    bool Write(uint64_t offset, const void* data, uint32_t length, uint32_t& written);
    // One 64 KiB unit of this file alone: its sector map and data.
    bool Read_(CSector4K* unit);
    // The units through this file and its parents.
    bool Read(CSectorList& units, const std::shared_ptr<CSector4KPool>& pool);

    bool AppendBlock(uint32_t& sector);
    bool AccessFileOffset(uint32_t block, uint32_t& entry, bool write);
    bool EraseData(uint64_t offset, uint64_t length);
    bool DeleteEmptyBlock();
    bool ChangeParentVHD(CVHD* parent, bool force);
    void SetupImageParam(const boost::filesystem::path& path, int handle, const VHD_DISK_FOOTER& footer,
                         const VHD_SPARSE_HEADER& header);

    const boost::filesystem::path& Path() const { return m_Path; }
    const boost::filesystem::path& ParentName() const { return m_ParentName; }
    void SetParent(CVHD* parent, const boost::filesystem::path& name)
    {
        m_pParent = parent;
        m_ParentName = name;
    }
    CVHD* Parent() const { return m_pParent; }
    uint64_t FileSize() const { return m_nFileSize; }
    uint64_t VirtualSize() const { return m_nVirtualSize; }
    uint64_t TableOffset() const { return m_nTableOffset; }
    uint32_t TableEntries() const { return m_nTableEntries; }
    uint32_t BlockSize() const { return m_nBlockSize; }
    uint32_t TimeStamp() const { return m_nTimeStamp; }
    const _GUID& UniqueId() const { return m_UniqueId; }
    uint32_t DiskType() const { return m_nDiskType; }
    // Bytes of a block's sector bitmap on disk (rounded up to 512).
    uint32_t BitmapSize() const { return m_nBitmapSize; }

private:
    bool PRead(uint64_t offset, void* data, size_t length) const;
    bool PWrite(uint64_t offset, const void* data, size_t length) const;
    bool LoadTable();
    // The bitmap would run into the footer: a block the file cannot hold.
    bool BlockReachesEnd(uint32_t sector) const
    {
        return uint64_t(sector) * kSectorSize + m_nBitmapSize >= m_nFileSize;
    }
    uint64_t Footprint() const;
    bool CopyFootprint(uint32_t fromSector, uint32_t toSector);

    boost::filesystem::path m_Path;
    boost::filesystem::path m_ParentName;
    int m_hFile = -1;
    CVHD* m_pParent = nullptr;
    uint64_t m_nFileSize = 0;
    uint64_t m_nVirtualSize = 0;
    uint64_t m_nTableOffset = 0;
    uint32_t m_nTableEntries = 0;
    uint32_t m_nBlockSize = 0;
    uint32_t m_nTimeStamp = 0;
    _GUID m_UniqueId{};
    uint32_t m_nDiskType = 0;
    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    uint32_t m_nBitmapSize = 0;
    // As stored: big-endian entries; empty until first use.
    std::vector<uint32_t> m_Table;
};

bool CreateVHDFile(const boost::filesystem::path& path, const boost::filesystem::path& parentPath);
bool CreateVHDFile(const boost::filesystem::path& path, uint64_t virtualSize);
bool CreateVHDFile(const boost::filesystem::path& path, CVHD* parent);
bool ChangeParentVHDFile(const boost::filesystem::path& path, CVHD* parent);
// The file and its ancestors, top first; a walk stops at a file that cannot
// be opened, at a file already listed, or after kMaxChainFiles files.
std::vector<std::wstring> GetVHDChildList(const boost::filesystem::path& path, bool fullPath);

constexpr size_t kMaxChainFiles = 64;
