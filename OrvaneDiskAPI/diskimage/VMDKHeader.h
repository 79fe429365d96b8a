// The sparse extent header of a single-file sparse VMDK image (512 bytes
// at sector 0, little-endian), the embedded descriptor text we write after
// it, and the checks a header must pass before its grain tables are used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/endian/conversion.hpp>

namespace vmdk
{
constexpr uint32_t kMagic = 0x564D444B;  // "KDMV"
constexpr uint32_t kSector = 512;
constexpr uint32_t kGTEsPerGT = 512;
constexpr uint32_t kGrainSectors = 128;  // 64 KiB grains in the files we make
constexpr uint64_t kDescriptorOffset = 1;  // sectors
constexpr uint64_t kDescriptorSectors = 20;
constexpr uint64_t kFirstDirectorySector = kDescriptorOffset + kDescriptorSectors;  // 21
constexpr size_t kDescriptorMax = kDescriptorSectors * kSector;  // 10,240 bytes
// Grains above this would not fit the 32-bit block size of the object.
constexpr uint64_t kMaxGrainSectors = 1u << 21;  // 1 GiB

// magic u32 | version u32 | flags u32 | capacity u64 | grain size u64 |
// descriptor offset u64 | descriptor size u64 | GTEs per GT u32 |
// redundant GD offset u64 | GD offset u64 | overhead u64 | unclean u8 |
// four end-of-line check bytes | compression u16 | padding
constexpr size_t kMagicAt = 0, kVersionAt = 4, kFlagsAt = 8, kCapacityAt = 12, kGrainSizeAt = 20,
                 kDescOffsetAt = 28, kDescSizeAt = 36, kGTEsAt = 44, kRGDOffsetAt = 48, kGDOffsetAt = 56,
                 kOverheadAt = 64, kUncleanAt = 72, kSingleEolAt = 73, kNonEolAt = 74, kDoubleEol1At = 75,
                 kDoubleEol2At = 76, kCompressionAt = 77, kPaddingAt = 79;
constexpr size_t kHeaderSize = 512;
static_assert(kPaddingAt + 433 == kHeaderSize);

constexpr uint32_t kFlagValidEol = 1u << 0;
constexpr uint32_t kFlagRedundantTables = 1u << 1;
// Grain-table entry 1 stands for a grain of zeros (qemu's zeroed_grain=on).
constexpr uint32_t kFlagZeroedGrains = 1u << 2;
constexpr uint32_t kZeroedGrain = 1;
constexpr uint32_t kFlagCompressedGrains = 1u << 16;
constexpr uint32_t kFlagMarkers = 1u << 17;
// Every flag this reader honours; a file with any other is refused.
constexpr uint32_t kKnownFlags = kFlagValidEol | kFlagRedundantTables | kFlagZeroedGrains;

inline uint16_t Get16(const uint8_t* p, size_t at) { return boost::endian::load_little_u16(p + at); }
inline uint32_t Get32(const uint8_t* p, size_t at) { return boost::endian::load_little_u32(p + at); }
inline uint64_t Get64(const uint8_t* p, size_t at) { return boost::endian::load_little_u64(p + at); }
inline void Put16(uint8_t* p, size_t at, uint16_t v) { boost::endian::store_little_u16(p + at, v); }
inline void Put32(uint8_t* p, size_t at, uint32_t v) { boost::endian::store_little_u32(p + at, v); }
inline void Put64(uint8_t* p, size_t at, uint64_t v) { boost::endian::store_little_u64(p + at, v); }

// Sizes of a new file of `sectors` capacity (64 KiB grains, 512 per table).
struct layout_
{
    uint64_t m_nGrains;            // G
    uint64_t m_nTables;            // T
    uint64_t m_nTableSectors;      // GTS
    uint64_t m_nDirectorySectors;  // GDS
    uint64_t m_nRGDSector;         // 21
    uint64_t m_nGDSector;          // 21 + B
    uint64_t m_nOverhead;          // 21 + 2B
};
layout_ NewLayout(uint64_t sectors);
}  // namespace vmdk

struct _VMDK_SPEXTHEAD
{
    uint8_t m_Bytes[vmdk::kHeaderSize];

    uint32_t Magic() const { return vmdk::Get32(m_Bytes, vmdk::kMagicAt); }
    uint32_t Flags() const { return vmdk::Get32(m_Bytes, vmdk::kFlagsAt); }
    uint64_t Capacity() const { return vmdk::Get64(m_Bytes, vmdk::kCapacityAt); }
    uint64_t GrainSize() const { return vmdk::Get64(m_Bytes, vmdk::kGrainSizeAt); }
    uint64_t DescriptorOffset() const { return vmdk::Get64(m_Bytes, vmdk::kDescOffsetAt); }
    uint64_t DescriptorSize() const { return vmdk::Get64(m_Bytes, vmdk::kDescSizeAt); }
    uint32_t GTEsPerGT() const { return vmdk::Get32(m_Bytes, vmdk::kGTEsAt); }
    uint64_t RGDOffset() const { return vmdk::Get64(m_Bytes, vmdk::kRGDOffsetAt); }
    uint64_t GDOffset() const { return vmdk::Get64(m_Bytes, vmdk::kGDOffsetAt); }
    uint64_t Overhead() const { return vmdk::Get64(m_Bytes, vmdk::kOverheadAt); }
    uint16_t Compression() const { return vmdk::Get16(m_Bytes, vmdk::kCompressionAt); }
};
static_assert(sizeof(_VMDK_SPEXTHEAD) == 512);

// A header for a new file of `size` bytes (a multiple of 512); false for 0.
bool CreateSpexthead(uint64_t size, _VMDK_SPEXTHEAD* header);

// The embedded descriptor of a new file (at most kDescriptorMax bytes are
// stored); `fileName` is the image's last path component.
std::string FormatVMDKDescriptor(uint64_t sectors, const std::string& fileName);

// Null when the header can be served with `fileSize` bytes of file; else the
// open error's name for the log. Checks what the header alone tells; the
// grain directory is checked by the image object (CheckVMDKDirectory).
const char* VMDKHeaderRefusal(const _VMDK_SPEXTHEAD& header, uint64_t fileSize);

// Directory entries (D) and grain-table entries (E) the header describes.
uint64_t VMDKDirectoryEntries(const _VMDK_SPEXTHEAD& header);
uint64_t VMDKTableEntries(const _VMDK_SPEXTHEAD& header);

// The grain tables must follow one another from entry 0 (entry i = entry 0
// + 4 x i) and lie within the file: the tables are used as one flat array.
bool CheckVMDKDirectory(const uint8_t* directory, uint64_t entries, uint64_t tableEntries, uint64_t fileSize);
