// The common base of the file-system allocation readers: for one partition
// of a disk, which of its clusters hold data. Each reader keeps a used and
// a free bitmap of its cluster area (the free one is always the complement,
// so that the next free cluster is found as fast as the next used one) and
// answers, for any disk offset, where the current run of data or free space
// ends.
//
// Cluster i covers partition bytes [D + i x K, D + (i + 1) x K), with K the
// cluster size and D the start of the data area. Bytes before D (boot
// sector, reserved sectors, tables) and past the last cluster are outside
// the cluster area and always count as data: whatever a reader cannot tell
// for certain is data.
//
// The clusters of "pagefile.sys", "hiberfil.sys" and "swapfile.sys" count
// as free: their contents are not worth copying.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>

class CDiskPartitions;

using CClusterBitmap = boost::dynamic_bitset<uint64_t>;

// One run of clusters: its first cluster and its length.
struct tag_ClusterRun
{
    uint32_t first = 0;
    uint32_t count = 0;
    bool operator==(const tag_ClusterRun&) const = default;
};

// A run list of clusters as the readers hand it over, a record passed with
// its size in bytes: u32 run count, then for each run u32 first cluster and
// u32 cluster count, in host order. FAT readers number clusters as the FAT
// does (the first data cluster is 2), NTFS from 0.
struct tag_ClusterList
{
    static constexpr uint32_t kCountBytes = 4;
    static constexpr uint32_t kRunBytes = 8;
    // Bytes of a record of `runs` runs (saturating at UINT32_MAX).
    static uint32_t SizeOf(uint64_t runs);

    // Copies the record of `runs` into `list` when it is given and
    // `listBytes` holds it; `done` is the size needed either way.
    static bool Store(const std::vector<tag_ClusterRun>& runs, uint8_t* list, uint32_t listBytes, uint32_t& done);
    // The runs of a record; a count that claims more runs than `listBytes`
    // holds is cut to the runs that are there.
    static std::vector<tag_ClusterRun> Load(const uint8_t* list, uint32_t listBytes);
};

// The BIOS parameter block of a boot sector (bytes 11 to 35, little-endian
// and unaligned on disk) in an aligned record.
struct BIOS_PARAMETER_BLOCK_
{
    uint16_t BytesPerSector = 0;
    uint8_t SectorsPerCluster = 0;
    uint16_t ReservedSectors = 0;
    uint8_t Fats = 0;
    uint16_t RootEntries = 0;
    uint16_t Sectors = 0;
    uint8_t Media = 0;
    uint16_t SectorsPerFat = 0;
    uint16_t SectorsPerTrack = 0;
    uint16_t Heads = 0;
    uint32_t HiddenSectors = 0;
    uint32_t LargeSectors = 0;
};

class CDiskPartition
{
public:
    // Bytes of the list asked for first: room for 11 runs.
    static constexpr uint32_t kFirstListBytes = 92;

    CDiskPartition(CDiskPartitions& owner, uint64_t offset, uint64_t length);
    virtual ~CDiskPartition() = default;
    CDiskPartition(const CDiskPartition&) = delete;
    CDiskPartition& operator=(const CDiskPartition&) = delete;

    // Fills both bitmaps from the file system's own allocation map.
    virtual bool ReadBitmap();
    // Counts the clusters of a list as free.
    virtual bool ClearBitmap(const uint8_t* list, uint32_t listBytes);
    // The cluster runs of a file of the root directory, as a tag_ClusterList
    // in `list`; `done` says how many bytes the record needs (also when
    // `listBytes` is too small, then the result is false).
    virtual bool GetFileCluster(const std::wstring& name, uint8_t* list, uint32_t listBytes, uint32_t& done);
    virtual bool ExportFile();
    // Start of the cluster area in sectors of the file system.
    virtual uint64_t GetDataStartSector();

    // Partition-relative reads and writes through the owner, cut at the
    // partition's end; false at or past the end.
    bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) const;
    bool Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done);
    bool FlushFileBuffers();
    bool OpenShadowDisk(const std::wstring& path, const std::wstring& shadow);

    // ReadBitmap, then the page, hibernation and swap files count as free.
    // False when the bitmap cannot be read or a lookup found the file
    // system damaged (the bitmaps are dropped then, so every query fails).
    bool InitBitmap();
    // Bytes that count as data: all but the free clusters; 0 (and a log
    // entry) without bitmaps.
    uint64_t GetValidDataSize();
    // Clears the runs of a list from the used bitmap; `base` is the number
    // of the first cluster in the list's numbering.
    bool ClearBitmap_(const uint8_t* list, uint32_t listBytes, uint32_t base);
    // For a disk offset inside the partition: the end of the run of data or
    // free space it lies in (a disk offset), and whether that run is data.
    bool FindNextDataOffset(uint64_t offset, uint64_t& next, bool& hasData);
    // The disk range overlaps the partition.
    bool CheckDataIn(uint64_t offset, uint64_t length) const;
    // For the part of a disk range inside the partition: whether any of it
    // is data, and how many bytes are (when asked).
    bool CheckDataExist(uint64_t offset, uint64_t length, uint64_t* dataBytes);
    // For a disk offset inside the partition: the next byte after it that
    // holds data; false when there is none.
    bool FindNextDataExist(uint64_t offset, uint64_t& next);

    static void UnpackBiosParameterBlock(const uint8_t* packed, BIOS_PARAMETER_BLOCK_& bpb);

    // True after a successful ReadBitmap until the bitmaps are dropped.
    bool HasBitmaps() const;
    uint64_t ClusterSize() const { return uint64_t(m_nBytesPerSector) * m_nSectorsPerCluster; }
    uint64_t UsedClusters() const { return m_UsedBitmap.count(); }

    CDiskPartitions& m_Owner;
    uint64_t m_nOffset;
    uint64_t m_nLength;
    uint32_t m_nBytesPerSector;
    uint8_t m_nSectorsPerCluster = 0;
    uint32_t m_nClusterCount = 0;
    uint64_t m_nTotalSectors = 0;
    CClusterBitmap m_UsedBitmap;
    CClusterBitmap m_FreeBitmap;

protected:
    // Reads exactly `length` bytes at a partition offset.
    bool ReadExact(uint64_t offset, void* buffer, uint32_t length) const;
    // Takes the used bitmap (N bits) and makes the free one its complement.
    void SetBitmaps(CClusterBitmap used);
    void DropBitmaps();
    // Start of the cluster area in bytes from the partition start.
    uint64_t DataStart();

    // Set by a walk that met structures it cannot trust (a FAT cycle, a
    // broken record or index): the reader then fails instead of guessing.
    bool m_bDamaged = false;

private:
    bool m_bBitmaps = false;
};
