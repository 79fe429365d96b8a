// The partition view of a disk: reads its partition table (MBR or GPT),
// lists the table structures and the partitions in offset order, and gives
// every partition a file-system allocation reader (NTFS, FAT32, FAT16 or
// raw). With the readers' bitmaps it answers, for any disk offset, whether
// data lies there and where the current run of data or free space ends,
// which is what lets a compaction copy only used data.
//
// The class is abstract: a subclass supplies the disk access (IsOpen, Read,
// Write), sets the disk size and the sector size, then calls
// GetDiskGeometryEx and InitPartition. Every reader reaches the disk only
// through these operations.
//
// Whatever cannot be read with certainty counts as data: table items and
// extended partitions are copied whole, and the space between and after
// the items is scanned like a raw partition (a 64 KiB block with any
// non-zero byte is data).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class CDiskPartition;

class CDiskPartitions
{
public:
    enum TableType : uint32_t
    {
        TABLE_MBR = 0,
        TABLE_GPT = 1,
        TABLE_NONE = 2,
    };

    // Kinds of list items.
    enum ItemKind : uint32_t
    {
        ITEM_FIRST_SECTOR = 0,          // MBR or protective MBR; one sector, data held
        ITEM_GPT_HEADER = 1,            // primary GPT header; one sector, data held
        ITEM_GPT_ENTRIES = 2,           // primary entry array, data held
        ITEM_BOOT_PARTITION = 3,        // active MBR partition or EFI system partition
        ITEM_EXTENDED = 4,              // MBR extended partition: no reader, copied whole
        ITEM_PARTITION = 6,             // any other partition
        ITEM_GPT_BACKUP_ENTRIES = 7,    // backup entry array, data held
        ITEM_GPT_BACKUP_HEADER = 8,     // backup GPT header; one sector, data held
        ITEM_GAP = 9,                   // space no item covers, scanned as raw (never in m_Partitions)
    };

    struct part_info
    {
        uint64_t offset = 0;  // bytes from the disk start
        uint64_t length = 0;  // bytes
        uint32_t kind = 0;
        // GPT unique partition GUID, disk GUID of a GPT header, MBR disk
        // signature of the first sector; zero otherwise.
        uint8_t id[16] = {};
        // Raw bytes of a table item; empty for partitions.
        std::vector<uint8_t> data;
        // File-system reader of a partition; none for table items and
        // extended partitions.
        std::shared_ptr<CDiskPartition> reader;
    };
    using PartList = std::vector<std::shared_ptr<part_info>>;

    // Cap on a GPT entry array: 32,768 entries of 128 bytes.
    static constexpr uint64_t kMaxEntryArrayBytes = 4ull << 20;

    CDiskPartitions() = default;
    virtual ~CDiskPartitions() = default;
    CDiskPartitions(const CDiskPartitions&) = delete;
    CDiskPartitions& operator=(const CDiskPartitions&) = delete;

    virtual bool IsOpen() = 0;
    // `done` receives the bytes delivered; reads past the disk's end are cut.
    virtual bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) = 0;
    virtual bool Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done) = 0;
    virtual bool FlushFileBuffers();

    // Classifies the table from the first two sectors: GPT (protective entry
    // of 0xFFFFFFFF sectors and a valid "EFI PART" header), else MBR (0x55
    // 0xAA). False when the disk is not open, unreadable, or has no table.
    bool GetDiskGeometryEx();
    // InitPartitionMbr or InitPartitionGpt(all) by the table type.
    bool InitPartition(bool all);
    // Both build the item list afresh; true when a partition got a reader.
    bool InitPartitionMbr();
    // `all` false lists only EFI system and basic data partitions.
    bool InitPartitionGpt(bool all);
    // The reader for a partition (NTFS, FAT32, FAT16, else raw); none when
    // its first sector cannot be read or it is shorter than one sector.
    std::shared_ptr<CDiskPartition> MakePartition(uint64_t offset, uint64_t length);
    // Items with a reader.
    uint32_t GetPartitionCount() const;
    // Bytes that count as data: the readers' counts, items without a reader
    // whole, and the data blocks of the gaps.
    uint64_t GetValidDataSize();
    // Reads the bitmap of every reader (a reader that fails makes later
    // queries inside its partition fail) and scans the gaps. False when the
    // disk is not open.
    bool InitBitmap();
    // From a disk offset: the next offset at which data presence may change,
    // never past the disk size, and whether data lies before it. False at or
    // past the disk size, or when the reader of the partition there has no
    // bitmaps. `next` and `hasData` are written only on success.
    bool FindNextDataOffset(uint64_t offset, uint64_t& next, bool& hasData);
    // keep 0: drops the partitions that have a reader and are not boot
    // partitions. Then, on an MBR disk, clears in the held copy of the first
    // sector every entry that starts no listed partition or extended
    // partition. The disk itself is never written.
    bool ModifyMbr(int keep);
    // No reader of this system exports a file: false.
    bool ExportFile();

    uint32_t m_nTableType = TABLE_MBR;
    uint32_t m_nSectorSize = 512;
    uint64_t m_nDiskSize = 0;
    uint8_t m_DiskId[16] = {};
    PartList m_Partitions;
    // Raw readers over the space no item covers, made by InitBitmap.
    PartList m_Gaps;

private:
    // Appends a table item of `length` bytes read at `offset`; none when the read fails.
    std::shared_ptr<part_info> ReadTableItem(uint32_t kind, uint64_t offset, uint64_t length);
    // A partition item with its reader; none when it gets no reader.
    std::shared_ptr<part_info> PartitionItem(uint32_t kind, uint64_t offset, uint64_t length);
    void SortItems();
    void MakeGaps();
    // The answer for an offset that no item covers.
    bool FindInGap(uint64_t offset, uint64_t limit, uint64_t& next, bool& hasData);
};
