// The structures of a VHDX image file held in memory: file type identifier,
// current header, region table, metadata table and values, and the layout
// arithmetic that follows from them. Built for a new file by InitHeaders;
// chosen and checked from an existing file by GetHeader, GetRegionHeader and
// GetMetadata. Only dynamic disks are served: no log is written or replayed
// and no parent is read, so files that would need either are refused at open
// (OpenRefusal). All fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include <boost/crc.hpp>
#include <boost/endian/conversion.hpp>

namespace vhdx
{
using Guid = std::array<uint8_t, 16>;  // as stored in the file

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;
constexpr uint64_t TiB = 1024 * 1024 * MiB;

// File layout of the files we create.
constexpr uint64_t kIdentifierOffset = 0;
constexpr uint64_t kHeader1Offset = 64 * KiB;
constexpr uint64_t kHeader2Offset = 128 * KiB;
constexpr uint64_t kRegion1Offset = 192 * KiB;
constexpr uint64_t kRegion2Offset = 256 * KiB;
constexpr uint64_t kLogOffset = 1 * MiB;
constexpr uint32_t kLogLength = 1 * MiB;
constexpr uint64_t kMetadataOffset = 2 * MiB;
constexpr uint32_t kMetadataLength = 1 * MiB;
constexpr uint64_t kBatOffset = 3 * MiB;
constexpr uint64_t kMaxDiskSize = 64 * TiB;

constexpr size_t kIdentifierSize = 4096;
constexpr size_t kHeaderSize = 4096;
constexpr size_t kRegionTableSize = 65536;
constexpr size_t kMetadataTableSize = 65536;
constexpr size_t kMetadataValuesSize = 4096;
constexpr uint32_t kMetadataValuesOffset = 0x10000;  // from the metadata region start

// Header: "head" | crc32c | seq u64 | file write GUID | data write GUID |
// log GUID | log version u16 | version u16 | log length u32 | log offset u64
constexpr size_t kHdrSignature = 0, kHdrChecksum = 4, kHdrSequence = 8, kHdrFileWriteGuid = 16,
                 kHdrDataWriteGuid = 32, kHdrLogGuid = 48, kHdrLogVersion = 64, kHdrVersion = 66,
                 kHdrLogLength = 68, kHdrLogOffset = 72;
// Region table: "regi" | crc32c | count u32 | reserved u32 | 32-byte entries
// (GUID | file offset u64 | length u32 | required u32)
constexpr size_t kRgnSignature = 0, kRgnChecksum = 4, kRgnCount = 8, kRgnEntries = 16;
constexpr size_t kRgnEntrySize = 32, kRgnEntryOffset = 16, kRgnEntryLength = 24, kRgnEntryRequired = 28;
// Metadata table: "metadata" | reserved u16 | count u16 | 20 reserved |
// 32-byte entries (GUID | value offset u32 | length u32 | flags u32 | reserved)
constexpr size_t kMetaSignature = 0, kMetaCount = 10, kMetaEntries = 32;
constexpr size_t kMetaEntrySize = 32, kMetaEntryOffset = 16, kMetaEntryLength = 20, kMetaEntryFlags = 24;
constexpr uint32_t kMetaFlagRequired = 4;
constexpr uint32_t kMaxTableEntries = 2048;  // region and metadata tables hold fewer
static_assert(kRgnEntries + (kMaxTableEntries - 1) * kRgnEntrySize <= kRegionTableSize);
static_assert(kMetaEntries + (kMaxTableEntries - 1) * kMetaEntrySize <= kMetadataTableSize);

// Metadata values, laid out as we write them from the values offset:
// block size u32 | flags u32 | disk size u64 | logical u32 | physical u32 | disk id
constexpr size_t kValBlockSize = 0, kValFlags = 4, kValDiskSize = 8, kValLogical = 16,
                 kValPhysical = 20, kValDiskId = 24;
constexpr uint32_t kFlagLeaveAllocated = 1, kFlagHasParent = 2;

// BAT entry: state in bits 0-2, file offset in MiB in bits 20-63.
constexpr uint64_t kBatStateMask = 7;
constexpr uint64_t kBatStatePresent = 6;
constexpr uint64_t kBatOffsetMask = ~uint64_t(0xFFFFF);

extern const Guid kBatGuid;
extern const Guid kMetadataGuid;
extern const Guid kFileParametersGuid;
extern const Guid kVirtualDiskSizeGuid;
extern const Guid kLogicalSectorSizeGuid;
extern const Guid kPhysicalSectorSizeGuid;
extern const Guid kVirtualDiskIdGuid;
extern const Guid kParentLocatorGuid;

using Crc32c = boost::crc_optimal<32, 0x1EDC6F41, 0xFFFFFFFF, 0xFFFFFFFF, true, true>;

inline uint16_t Get16(const uint8_t* p, size_t at) { return boost::endian::load_little_u16(p + at); }
inline uint32_t Get32(const uint8_t* p, size_t at) { return boost::endian::load_little_u32(p + at); }
inline uint64_t Get64(const uint8_t* p, size_t at) { return boost::endian::load_little_u64(p + at); }
inline void Put16(uint8_t* p, size_t at, uint16_t v) { boost::endian::store_little_u16(p + at, v); }
inline void Put32(uint8_t* p, size_t at, uint32_t v) { boost::endian::store_little_u32(p + at, v); }
inline void Put64(uint8_t* p, size_t at, uint64_t v) { boost::endian::store_little_u64(p + at, v); }
inline Guid GetGuid(const uint8_t* p, size_t at)
{
    Guid g;
    std::memcpy(g.data(), p + at, g.size());
    return g;
}
}  // namespace vhdx

struct VHDX_HEADER
{
    uint8_t m_Bytes[vhdx::kHeaderSize];
};
static_assert(sizeof(VHDX_HEADER) == 4096);

struct VHDX_REGION_TABLE_HEADER
{
    uint8_t m_Bytes[vhdx::kRegionTableSize];
};
static_assert(sizeof(VHDX_REGION_TABLE_HEADER) == 65536);

// One entry of the metadata table we write.
struct vhdx_metadata_entry_
{
    const vhdx::Guid* m_pGuid;
    uint32_t m_nOffset;
    uint32_t m_nLength;
    uint32_t m_nFlags;
};
extern const vhdx_metadata_entry_ vhdx_metadata_table_entry[];
constexpr uint32_t vhdx_metadata_table_count = 5;

// CRC-32C of the structure with its checksum field (at byte 4) taken as 0.
template <class T>
uint32_t VHDXChecksum(const T& s)
{
    vhdx::Crc32c crc;
    static const uint8_t zero[4] = {};
    crc.process_bytes(s.m_Bytes, 4);
    crc.process_bytes(zero, 4);
    crc.process_bytes(s.m_Bytes + 8, sizeof(s.m_Bytes) - 8);
    return crc.checksum();
}

template <class T>
bool VHDXChecksumValidate(const T& s)
{
    return vhdx::Get32(s.m_Bytes, 4) == VHDXChecksum(s);
}

class CVHDXBase
{
public:
    // (region or item GUID, file offset, length, buffer or null, buffer size) -> ok
    using MetadataReader = std::function<bool(const vhdx::Guid& guid, uint64_t fileOffset, uint32_t length,
                                              void* buffer, size_t bufferSize)>;

    CVHDXBase();

    // A new file of `size` bytes rounded up to the logical sector size. False
    // above 64 TiB, for a block size the layout cannot use, or when no random
    // disk id can be had (a new disk must not share an id with another).
    bool InitHeaders(uint64_t size, uint32_t logicalSectorSize, uint32_t blockSize, bool hasParent);
    // The usable header with the larger sequence number; equal numbers need
    // equal headers. Version 1 only.
    bool GetHeader(const VHDX_HEADER* first, const VHDX_HEADER* second);
    // The first usable region table, else the second.
    bool GetRegionHeader(const VHDX_REGION_TABLE_HEADER* first, const VHDX_REGION_TABLE_HEADER* second);
    // Walks the region table: notes where the BAT lies (and hands it to the
    // reader), loads the metadata table and the values we use, and computes
    // the layout when the values allow it.
    bool GetMetadata(const MetadataReader& read);
    // Null when the opened file can be served as a dynamic disk; otherwise
    // the reason, for the log.
    const char* OpenRefusal() const;

    // Values of the current structures.
    uint32_t BlockSize() const { return vhdx::Get32(m_MetadataValues, vhdx::kValBlockSize); }
    uint32_t FileFlags() const { return vhdx::Get32(m_MetadataValues, vhdx::kValFlags); }
    uint64_t DiskSize() const { return vhdx::Get64(m_MetadataValues, vhdx::kValDiskSize); }
    uint32_t LogicalSectorSize() const { return vhdx::Get32(m_MetadataValues, vhdx::kValLogical); }
    // BAT entry index of payload block n.
    uint64_t BatIndex(uint32_t n) const { return uint64_t(n) + n / m_nChunkRatio; }
    // Whether the layout arithmetic could be done (a usable block and sector size).
    bool LayoutValid() const { return m_nChunkRatio != 0; }

    uint8_t m_FileIdentifier[vhdx::kIdentifierSize];
    VHDX_HEADER m_Header;
    VHDX_REGION_TABLE_HEADER m_RegionTable;
    uint8_t m_MetadataTable[vhdx::kMetadataTableSize];
    uint8_t m_MetadataValues[vhdx::kMetadataValuesSize];
    uint64_t m_nFileSize = 0;
    uint32_t m_nChunkRatio = 0;
    uint32_t m_nDataBlocks = 0;
    uint32_t m_nBatEntries = 0;
    uint32_t m_nBatSize = 0;
    // Where the region table puts the BAT (files of other writers place it
    // elsewhere than we do); 0 until a BAT region is seen.
    uint64_t m_nBatOffset = 0;

private:
    // Chunk ratio, block count, BAT entries and BAT size from the values;
    // false (all zero) when the block or sector size would break the arithmetic.
    bool ComputeLayout();
};
