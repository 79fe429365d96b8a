// A host volume served as a whole disk with a GPT: a synthesised first
// 64 KiB block (protective MBR, primary header, entry array) and last block
// (entry array copy, backup header) around the volume, which is the one
// partition, starting at disk LBA 128. The synthesised blocks exist only in
// memory: client writes to them last until the drive is closed, and writes
// to the partition's boot sector are dropped as in the MBR view.
#pragma once

#include "OrvaneDiskAPI/diskimage/DiskVirtualMBR.h"

class CDiskVirtualGPT : public CDiskVirtualMBR
{
public:
    explicit CDiskVirtualGPT(CDiskVolume& volume) : CDiskVirtualMBR(volume) {}

    bool PartitionTable(const std::shared_ptr<CSector4KPool>& pool) override;
    uint64_t GetCapacity() override;
    bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool, CSectorList& list,
                  uint32_t* firstOffset, uint32_t (*sha1)[5], uint32_t sha1Bytes) override;
    bool Read(uint32_t block, std::shared_ptr<CSector4K>& sector) override;
    bool Write(std::shared_ptr<CSector4K>& sector) override;
    bool IsKeptBlock(const CSector4K* block) const override;

    // Disk block number of the tail block.
    uint32_t TailBlockNumber();

    // Fill the structures into a buffer; nothing when it is shorter than
    // 512, 92 and 128 bytes respectively. The GUIDs are those drawn at set-up.
    void ProtectMBR(uint8_t* buffer, uint32_t length);
    void GPTHead(uint8_t* buffer, uint32_t length, uint32_t entriesCrc, bool backup);
    void PartitionEntry(uint8_t* buffer, uint32_t length);

    // CRC-32 of GPT (reflected 0x04C11DB7, initial and final 0xFFFFFFFF).
    static uint32_t Crc32(const uint8_t* data, size_t length);

    std::shared_ptr<CSector4K> m_HeadBlock;
    std::shared_ptr<CSector4K> m_TailBlock;

private:
    // Last LBA of the partition, and of the disk.
    uint64_t PartitionLastLBA();
    uint64_t LastLBA();

    uint8_t m_DiskGuid[16] = {};
    uint8_t m_PartitionGuid[16] = {};
};
