// The allocation readers of FAT32 and FAT16 partitions: the used clusters
// from the first FAT, and the cluster chains of files in the root directory.
//
// Boot sector (little-endian):
//   0 jump (0xE9, 0xEB or 0x49)  11..35 BIOS parameter block
//   FAT32: 36 sectors per FAT (u32)  44 root directory cluster (u32)  82 "FAT32   "
//   FAT16: 54 "FAT16   "
//   510 0x55 0xAA
// Directory entry (32 bytes): 0 short name (8 + 3, space padded; 0x00 ends
// the directory, 0xE5 marks a deleted entry), 11 attributes (0x0F long-name
// part, 0x08 volume label, 0x10 directory), 20 first cluster high (u16),
// 26 first cluster low (u16), 28 file size (u32).
//
// Every chain walk stops after as many steps as the volume has clusters: a
// longer chain holds a cycle, and the reader then fails instead of looping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneDll/disk/DiskPartition.h"

class CDiskPartFAT32 : public CDiskPartition
{
public:
    static constexpr uint32_t kDirEntryBytes = 32;
    static constexpr uint32_t kFatStretchBytes = 65536;

    CDiskPartFAT32(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector);

    // The boot-sector check of a FAT32 volume (a sector of at least 512 bytes).
    static bool IsFatVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors);

    bool ReadBitmap() override;
    bool ClearBitmap(const uint8_t* list, uint32_t listBytes) override;
    bool GetFileCluster(const std::wstring& name, uint8_t* list, uint32_t listBytes, uint32_t& done) override;
    uint64_t GetDataStartSector() override;
    virtual uint32_t GetSizeOfFatItem() { return 4; }

    // One whole cluster (FAT numbering, from 2).
    bool ReadCluster(uint32_t cluster, uint8_t* buffer, uint32_t length);
    // The FAT entry of a cluster, as stored.
    bool GetNextCluster(uint32_t cluster, uint32_t& next);
    // The first live entry whose short name is that of `name`, or none;
    // the search ends at the end marker.
    const uint8_t* FindDirInBuf(const std::wstring& name, const uint8_t* buffer, uint32_t length,
                                bool* endSeen = nullptr);
    // The 11-byte short-name key of a name ("pagefile.sys" -> "PAGEFILESYS").
    static std::string ShortNameKey(const std::wstring& name);

    uint8_t m_nFats = 0;
    uint8_t m_nActiveFat = 0;  // the FAT read: 0 unless mirroring is off
    uint16_t m_nReservedSectors = 0;
    uint32_t m_nSectorsPerFat = 0;
    uint32_t m_nRootCluster = 0;
    uint32_t m_nCacheFirst = 0;
    std::vector<uint8_t> m_FatCache;

protected:
    // Both constructors share this; `fat16` picks the check and the layout.
    CDiskPartFAT32(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector, bool fat16);
    bool Init(const uint8_t* bootSector, bool fat16);
    // Cluster numbers that may be followed: 2 <= c < N + 2, not bad, not end.
    bool IsChainCluster(uint32_t cluster) const;
    // The directory entry of `name` in the root directory (32 bytes into
    // `entry`); false when it is not there or the directory cannot be read.
    virtual bool FindRootEntry(const std::wstring& name, uint8_t* entry);
    bool CopyEntry(const uint8_t* found, uint8_t* entry);

    uint32_t m_nRootDirSectors = 0;  // FAT16 only
};

class CDiskPartFAT16 : public CDiskPartFAT32
{
public:
    CDiskPartFAT16(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector);

    static bool IsFatVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors);

    uint32_t GetSizeOfFatItem() override { return 2; }

protected:
    bool FindRootEntry(const std::wstring& name, uint8_t* entry) override;
};
