// Builders of NTFS pieces for the reader tests: boot sectors, FILE records
// with resident and non-resident attributes, index entries, index root
// values and INDX blocks, and the update-sequence sealing that a volume
// applies before it writes a record.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "OrvaneDll/foundation/Endian.h"

// Puts the update-sequence array at `usaOffset` and the check word at the
// end of each 512-byte stride, keeping the words it covers in the array.
inline void SealRecord(uint8_t* record, uint32_t length, uint16_t usaOffset, uint16_t usn)
{
    const uint16_t count = uint16_t(length / 512 + 1);
    StoreLE16(record + 4, usaOffset);
    StoreLE16(record + 6, count);
    StoreLE16(record + usaOffset, usn);
    for (uint32_t i = 1; i < count; ++i)
    {
        std::memcpy(record + usaOffset + 2 * i, record + i * 512 - 2, 2);
        StoreLE16(record + i * 512 - 2, usn);
    }
}

inline std::vector<uint8_t> NtfsBootSector(uint8_t sectorsPerCluster, uint64_t totalSectors, uint64_t mftCluster,
                                           uint8_t recordCode = 0xF6, uint8_t indexCode = 1)
{
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x52;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "NTFS    ", 8);
    StoreLE16(boot.data() + 11, 512);
    boot[13] = sectorsPerCluster;
    boot[21] = 0xF8;
    StoreLE64(boot.data() + 40, totalSectors);
    StoreLE64(boot.data() + 48, mftCluster);
    StoreLE64(boot.data() + 56, mftCluster + 1);
    boot[64] = recordCode;
    boot[68] = indexCode;
    boot[510] = 0x55;
    boot[511] = 0xAA;
    return boot;
}

// A FILE record, filled attribute by attribute.
class CRecordBuilder
{
public:
    explicit CRecordBuilder(uint32_t size, uint16_t sequence = 1) : bytes(size, 0)
    {
        std::memcpy(bytes.data(), "FILE", 4);
        StoreLE16(At(16), sequence);
        StoreLE16(At(20), uint16_t(first));
        StoreLE16(At(22), 1);  // in use
        StoreLE32(At(28), size);
    }

    uint8_t* At(uint32_t offset) { return bytes.data() + offset; }

    uint32_t Resident(uint32_t type, const std::vector<uint8_t>& value)
    {
        const uint32_t at = m_nEnd;
        const uint32_t length = (24 + uint32_t(value.size()) + 7) / 8 * 8;
        StoreLE32(At(at), type);
        StoreLE32(At(at + 4), length);
        StoreLE32(At(at + 16), uint32_t(value.size()));
        StoreLE16(At(at + 20), 24);
        if (!value.empty())
            std::memcpy(At(at + 24), value.data(), value.size());
        m_nEnd += length;
        return at;
    }

    uint32_t NonResident(uint32_t type, const std::vector<uint8_t>& runs, uint64_t dataSize)
    {
        const uint32_t at = m_nEnd;
        const uint32_t length = (64 + uint32_t(runs.size()) + 7) / 8 * 8;
        StoreLE32(At(at), type);
        StoreLE32(At(at + 4), length);
        bytes[at + 8] = 1;
        StoreLE16(At(at + 32), 64);
        StoreLE64(At(at + 40), dataSize);
        StoreLE64(At(at + 48), dataSize);
        StoreLE64(At(at + 56), dataSize);
        std::memcpy(At(at + 64), runs.data(), runs.size());
        if (type == 0x80)
            data = at;
        m_nEnd += length;
        return at;
    }

    void End()
    {
        StoreLE32(At(m_nEnd), 0xFFFFFFFF);
        StoreLE32(At(24), m_nEnd + 8);
    }

    // Sealed for the disk.
    std::vector<uint8_t> Sealed(uint16_t usn = 0x0A0B) const
    {
        std::vector<uint8_t> copy = bytes;
        SealRecord(copy.data(), uint32_t(copy.size()), 48, usn);
        return copy;
    }

    std::vector<uint8_t> bytes;
    uint32_t first = 72;  // behind the update-sequence array of up to 4 KiB records
    uint32_t data = 0;    // the last $DATA attribute added

private:
    uint32_t m_nEnd = 72;
};

// One entry of a directory index, naming a file in UTF-16.
inline std::vector<uint8_t> IndexEntry(const std::string& name, uint64_t record, uint16_t sequence = 1)
{
    const uint32_t length = (82 + 2 * uint32_t(name.size()) + 7) / 8 * 8;
    std::vector<uint8_t> entry(length, 0);
    StoreLE64(entry.data(), record | uint64_t(sequence) << 48);
    StoreLE16(entry.data() + 8, uint16_t(length));
    StoreLE16(entry.data() + 10, uint16_t(66 + 2 * name.size()));
    entry[80] = uint8_t(name.size());
    entry[81] = 1;
    for (size_t i = 0; i < name.size(); ++i)
        StoreLE16(entry.data() + 82 + 2 * i, uint8_t(name[i]));
    return entry;
}

inline std::vector<uint8_t> LastIndexEntry()
{
    std::vector<uint8_t> entry(16, 0);
    StoreLE16(entry.data() + 8, 16);
    entry[12] = 0x02;
    return entry;
}

inline std::vector<uint8_t> Joined(const std::vector<std::vector<uint8_t>>& entries)
{
    std::vector<uint8_t> all;
    for (const auto& e : entries)
        all.insert(all.end(), e.begin(), e.end());
    return all;
}

// The value of an index root: its 16-byte head, then the index header.
inline std::vector<uint8_t> IndexRootValue(const std::vector<uint8_t>& entries, bool hasBlocks, uint32_t blockBytes)
{
    std::vector<uint8_t> value(32 + entries.size(), 0);
    StoreLE32(value.data(), 0x30);
    StoreLE32(value.data() + 4, 1);
    StoreLE32(value.data() + 8, blockBytes);
    StoreLE32(value.data() + 16, 16);
    StoreLE32(value.data() + 20, uint32_t(16 + entries.size()));
    StoreLE32(value.data() + 24, uint32_t(16 + entries.size()));
    value[28] = hasBlocks ? 1 : 0;
    std::memcpy(value.data() + 32, entries.data(), entries.size());
    return value;
}

// An INDX block of `size` bytes holding the entries, sealed.
inline std::vector<uint8_t> IndexBlock(uint32_t size, const std::vector<uint8_t>& entries, uint64_t vcn)
{
    std::vector<uint8_t> block(size, 0);
    std::memcpy(block.data(), "INDX", 4);
    StoreLE64(block.data() + 16, vcn);
    StoreLE32(block.data() + 24, 40);
    StoreLE32(block.data() + 28, uint32_t(40 + entries.size()));
    StoreLE32(block.data() + 32, size - 24);
    std::memcpy(block.data() + 64, entries.data(), entries.size());
    SealRecord(block.data(), size, 40, 0x0C0D);
    return block;
}
