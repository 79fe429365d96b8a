// A host volume served as a whole disk with an MBR: the disk is the volume
// byte for byte, except that its first sector (the partition's own boot
// sector) carries a partition table with one active partition that starts
// at sector 0 and covers the disk. The volume itself is never changed: the
// table lives only in the served copy of the volume's first 64 KiB, and
// client writes to sector 0 are dropped.
//
// No lock of its own: the drive serialises every call.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvaneDll/foundation/Sector4KPool.h"

class CDiskVolume;

class CDiskVirtualMBR
{
public:
    explicit CDiskVirtualMBR(CDiskVolume& volume) : m_pVolume(&volume) {}
    virtual ~CDiskVirtualMBR() = default;
    CDiskVirtualMBR(const CDiskVirtualMBR&) = delete;
    CDiskVirtualMBR& operator=(const CDiskVirtualMBR&) = delete;

    // Sets the view up with blocks from `pool` (plain blocks when null).
    virtual bool PartitionTable(const std::shared_ptr<CSector4KPool>& pool);
    virtual uint64_t GetCapacity();
    // A byte range into a new list of blocks taken from `pool`, read from the
    // volume with one positioned read; kept blocks are shared, not copied.
    // Every block comes back fully marked; bytes outside the range are zero.
    // Replaces `list`. `firstOffset` (when given) receives the offset of the
    // range in its first block; the other arguments are not used.
    virtual bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool,
                          CSectorList& list, uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes);
    // Fills `sector` (which must hold a block that is none of the kept ones),
    // or makes it share a kept block.
    virtual bool Read(uint32_t block, std::shared_ptr<CSector4K>& sector);
    virtual bool Write(std::shared_ptr<CSector4K>& sector);

    // Byte 509 of the served boot sector; the volume is not written.
    bool SetDiskLetter(wchar_t letter);
    // True when `block` is one of the blocks the view keeps and hands out.
    virtual bool IsKeptBlock(const CSector4K* block) const { return block && block == m_FirstBlock.get(); }

    // 255 heads, 63 sectors; past the CHS range 1023/254/63.
    static void LBA2CHS(uint64_t lba, uint32_t& cylinder, uint32_t& head, uint32_t& sector);
    // The three bytes of an MBR CHS field.
    static void StoreCHS(uint8_t* field, uint64_t lba);
    // MBR partition type of the file system whose first bytes these are: 0x07
    // NTFS, 0x0C FAT32, 0x83 ext2/3/4, 0 anything else or too short.
    static uint8_t GetVolumeFileSystem(const uint8_t* buffer, uint32_t length);

    CDiskVolume* m_pVolume;
    std::shared_ptr<CSector4K> m_FirstBlock;

protected:
    // Volume block 0 into a new block, numbered 0, all sectors marked.
    bool InitDBR(const std::shared_ptr<CSector4KPool>& pool);
    // The block holding the partition's boot sector: everything but sector 0
    // reaches the kept copy and the volume.
    bool WriteBootBlock(const CSector4K& sector);
    // New list of n blocks; false (list untouched) when the pool cannot supply them.
    static bool NewList(std::shared_ptr<CSectorConnectPool>& pool, uint32_t n, CSectorList& out);
    // Reads volume bytes [volumeOffset, +length) into entries [first, last) of
    // `list`, landing `skip` bytes into entry `first`; zeroes the entries'
    // bytes outside that range. One read when the buffers lie back to back.
    bool ReadIntoEntries(CSectorList& list, uint32_t first, uint32_t last, uint32_t skip, uint64_t volumeOffset,
                         uint32_t length);
    static std::shared_ptr<CSector4K> NewBlock(const std::shared_ptr<CSector4KPool>& pool);

    // The calling thread's list under construction: it and the caller's
    // list swap on success, so both keep their capacity and single-block
    // reads allocate nothing. Emptied (releasing its blocks) on every exit.
    struct CScratchList
    {
        CScratchList() : m_List(Thread()) { m_List.clear(); }
        ~CScratchList() { m_List.clear(); }
        static CSectorList& Thread()
        {
            thread_local CSectorList list;
            return list;
        }
        CSectorList& m_List;
    };
};

// Shared layout constants of the two views.
namespace disk_view
{
constexpr uint32_t kSector = 512;
constexpr uint32_t kBlock = 65536;
constexpr uint32_t kTableOffset = 446;
constexpr uint32_t kEntryBoot = 0;
constexpr uint32_t kEntryFirstCHS = 1;
constexpr uint32_t kEntryType = 4;
constexpr uint32_t kEntryLastCHS = 5;
constexpr uint32_t kEntryFirstLBA = 8;
constexpr uint32_t kEntrySectors = 12;
constexpr uint32_t kLetterByte = 509;
constexpr uint32_t kSignature = 510;
constexpr uint32_t kMaxListBlocks = 255;
}  // namespace disk_view
