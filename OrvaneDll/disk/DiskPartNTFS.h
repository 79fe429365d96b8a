// The allocation reader of NTFS partitions: checks the boot sector, reads
// records of the master file table through its data runs, takes the
// cluster bitmap from $Bitmap, and finds a file of the root directory by
// name (index root, then the index blocks) to list its clusters. It reads
// only.
//
// Boot sector (little-endian): 3 "NTFS    ", 11 bytes per sector (u16),
// 13 sectors per cluster (u8), 14..20, 22..23, 32..35 zero, 40 total
// sectors (i64), 48 MFT first cluster (i64), 56 MFT mirror first cluster
// (i64), 64 MFT record size code, 68 index block size code (signed bytes:
// -31..-9 means 2^-v bytes, else v clusters), 510 0x55 0xAA.
// Index header (in the index root value at 16, in an index block at 24):
// 0 entries offset (u32, from the header), 4 end of the used entries (u32,
// from the header), 12 flags (bit 0: index blocks exist; root only).
// Index entry: 0 file reference (u64: record number in the low 48 bits,
// sequence number in the high 16), 8 entry length (u16), 12 flags (bit 1:
// last entry), 80 name length in UTF-16 units (u8), 82 the name (UTF-16LE).
//
// Every record and index block has its fix-ups applied and its signature
// checked before use, and every walk stays inside its record, block or
// attribute; a damaged structure fails the reader rather than being guessed
// at. Cluster numbers are 32-bit: a run beyond that range fails the read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "OrvaneDll/disk/DiskPartition.h"

class CDiskPartNTFS : public CDiskPartition
{
public:
    static constexpr uint32_t kNoCluster = 0xFFFFFFFF;
    static constexpr uint32_t kRecordMft = 0;
    static constexpr uint32_t kRecordRoot = 5;
    static constexpr uint32_t kRecordBitmap = 6;
    // Largest record and index block served: larger ones would cost
    // buffers no real volume needs.
    static constexpr uint32_t kMaxStructureBytes = 64 * 1024;

    CDiskPartNTFS(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector);

    static bool IsNtfsVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors);

    bool ReadBitmap() override;
    bool GetFileCluster(const std::wstring& name, uint8_t* list, uint32_t listBytes, uint32_t& done) override;
    bool ExportFile() override;

    // One MFT record (R bytes), fixed up and checked.
    bool ReadMFT(uint32_t record, uint8_t* buffer, uint32_t bufferBytes);
    // The record of a live file directly in the root directory.
    bool ReadMFTWithPath(const std::wstring& name, uint8_t* buffer, uint32_t bufferBytes);
    // Looks `name` up in a directory record's index; the reference's
    // sequence number goes to `sequence` when asked.
    bool FindFileInMFT(const std::wstring& name, const uint8_t* directoryRecord, uint32_t recordBytes,
                       uint32_t& recordNumber, uint16_t* sequence = nullptr);
    // The entry of `name` among the entries in [entries, end), or none.
    const uint8_t* FindFileInIndex(const uint8_t* entries, const uint8_t* end, const std::wstring& name);
    // The first attribute of `type` in a record, or none.
    const uint8_t* FindAttrib(uint32_t type, const uint8_t* record, uint32_t recordBytes);
    static uint64_t GetAttribDataSize(const uint8_t* attribute);
    // Bytes of an attribute's data from `offset`, cut at its size.
    bool ReadAttrib(const uint8_t* attribute, uint64_t offset, uint8_t* buffer, uint32_t length, uint32_t& done);
    // The logical cluster of a virtual cluster, or kNoCluster.
    uint32_t GetClusterFromStream(const uint8_t* attribute, uint64_t vcn);
    // The runs of a non-resident attribute as a tag_ClusterList, up to the
    // first sparse run.
    bool RunsToList(const uint8_t* attribute, uint8_t* list, uint32_t listBytes, uint32_t& done);

    uint32_t RecordBytes() const { return m_nBytesPerSector * m_nSectorsPerMFTRecord; }
    uint32_t IndexBlockBytes() const { return m_nBytesPerSector * m_nSectorsPerIndexBlock; }

    uint64_t m_nMFTStartSector = 0;
    uint32_t m_nSectorsPerMFTRecord = 0;
    uint32_t m_nSectorsPerIndexBlock = 0;

private:
    bool Init(const uint8_t* bootSector);
    // Searches the index blocks in use of a directory for `name`; its file
    // reference on success.
    bool SearchIndexBlocks(const std::wstring& name, const uint8_t* directoryRecord, uint32_t recordBytes,
                           uint64_t& reference);
};
