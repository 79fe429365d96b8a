// On-disk structures of the VHD image format and the helpers that fill
// and read them: the 512-byte footer, the 1,024-byte dynamic header and
// its 24-byte parent locator entries. Every multi-byte field is big-endian.
// The structures hold the file form; fields are read and written through
// the accessors, never by casting.
//
// Footer:  [0,8) cookie "conectix"  [8,4) features  [12,4) version
//          [16,8) data offset  [24,4) time stamp  [28,4) creator app
//          [32,4) creator version  [36,4) creator host  [40,8) original size
//          [48,8) current size  [56,2) cylinders  [58] heads  [59] sectors
//          [60,4) disk type  [64,4) checksum  [68,16) unique id  [84] saved
// Header:  [0,8) cookie "cxsparse"  [8,8) data offset  [16,8) table offset
//          [24,4) version  [28,4) max table entries  [32,4) block size
//          [36,4) checksum  [40,16) parent id  [56,4) parent time stamp
//          [64,512) parent name (UTF-16BE)  [576,192) 8 parent locators
// Locator: [0,4) platform code  [4,4) data space  [8,4) data length
//          [16,8) data offset
#pragma once

#include <cstdint>
#include <cstring>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/disk/DiskGuid.h"
#include "OrvaneDll/foundation/Endian.h"

namespace vhd
{
constexpr uint32_t kFooterSize = 512;
constexpr uint32_t kHeaderSize = 1024;
constexpr uint32_t kLocatorSize = 24;
constexpr uint32_t kLocatorCount = 8;
constexpr uint32_t kParentNameUnits = 256;

constexpr uint32_t kDiskFixed = 2;
constexpr uint32_t kDiskDynamic = 3;
constexpr uint32_t kDiskDifferencing = 4;
constexpr uint32_t kUnallocated = 0xFFFFFFFFu;
// The largest disk: beyond it the BAT's 32-bit sector numbers cannot reach
// the last blocks with the tables in front of them.
constexpr uint64_t kMaxDiskSize = 2040ull << 30;

namespace footer
{
constexpr uint32_t kCookie = 0, kFeatures = 8, kVersion = 12, kDataOffset = 16, kTimeStamp = 24, kCreatorApp = 28,
                   kCreatorVersion = 32, kCreatorHost = 36, kOriginalSize = 40, kCurrentSize = 48, kCylinders = 56,
                   kHeads = 58, kSectors = 59, kDiskType = 60, kChecksum = 64, kUniqueId = 68, kSavedState = 84,
                   kReserved = 85;
static_assert(kReserved + 427 == kFooterSize);
}  // namespace footer

namespace header
{
constexpr uint32_t kCookie = 0, kDataOffset = 8, kTableOffset = 16, kVersion = 24, kMaxTableEntries = 28,
                   kBlockSize = 32, kChecksum = 36, kParentId = 40, kParentTimeStamp = 56, kReserved1 = 60,
                   kParentName = 64, kLocators = 576, kReserved2 = 768;
static_assert(kParentName + 2 * kParentNameUnits == kLocators);
static_assert(kLocators + kLocatorCount * kLocatorSize == kReserved2 && kReserved2 + 256 == kHeaderSize);
}  // namespace header

namespace locator
{
constexpr uint32_t kPlatformCode = 0, kDataSpace = 4, kDataLength = 8, kReserved = 12, kDataOffset = 16;
static_assert(kDataOffset + 8 == kLocatorSize);
}  // namespace locator
}  // namespace vhd

struct VHD_DISK_FOOTER
{
    uint8_t m_Bytes[vhd::kFooterSize];

    bool HasCookie() const { return std::memcmp(m_Bytes + vhd::footer::kCookie, "conectix", 8) == 0; }
    uint64_t DataOffset() const { return LoadBE64(m_Bytes + vhd::footer::kDataOffset); }
    uint32_t TimeStamp() const { return LoadBE32(m_Bytes + vhd::footer::kTimeStamp); }
    uint64_t CurrentSize() const { return LoadBE64(m_Bytes + vhd::footer::kCurrentSize); }
    uint32_t DiskType() const { return LoadBE32(m_Bytes + vhd::footer::kDiskType); }
    uint32_t Checksum() const { return LoadBE32(m_Bytes + vhd::footer::kChecksum); }
    _GUID UniqueId() const
    {
        _GUID id;
        std::memcpy(id.m_Bytes, m_Bytes + vhd::footer::kUniqueId, 16);
        return id;
    }
};
static_assert(sizeof(VHD_DISK_FOOTER) == vhd::kFooterSize);

struct PARENT_DRIVE_LOCATOR
{
    uint8_t m_Bytes[vhd::kLocatorSize];
};
static_assert(sizeof(PARENT_DRIVE_LOCATOR) == vhd::kLocatorSize);

struct VHD_SPARSE_HEADER
{
    uint8_t m_Bytes[vhd::kHeaderSize];

    bool HasCookie() const { return std::memcmp(m_Bytes + vhd::header::kCookie, "cxsparse", 8) == 0; }
    uint64_t TableOffset() const { return LoadBE64(m_Bytes + vhd::header::kTableOffset); }
    uint32_t MaxTableEntries() const { return LoadBE32(m_Bytes + vhd::header::kMaxTableEntries); }
    uint32_t BlockSize() const { return LoadBE32(m_Bytes + vhd::header::kBlockSize); }
    uint32_t Checksum() const { return LoadBE32(m_Bytes + vhd::header::kChecksum); }
    uint32_t ParentTimeStamp() const { return LoadBE32(m_Bytes + vhd::header::kParentTimeStamp); }
    const uint8_t* Locator(uint32_t i) const { return m_Bytes + vhd::header::kLocators + i * vhd::kLocatorSize; }
};
static_assert(sizeof(VHD_SPARSE_HEADER) == vhd::kHeaderSize);

// The CHS geometry of the published VHD rule.
void GetVirtualDiskGeometry(uint64_t totalSectors, uint16_t* cylinders, uint8_t* heads, uint8_t* sectorsPerTrack);
// Seconds since 2000-01-01 00:00:00 UTC (0 for an earlier clock).
uint32_t GetTimestamp();
// One's complement of the byte sum.
uint32_t CalculateChecksum(const void* data, uint32_t length);
// A footer for a disk of `size` bytes (written as given) with a fresh
// random unique id; 0 when the random source fails, else 1.
int CreateVhdFooter(uint64_t size, uint32_t diskType, uint64_t dataOffset, VHD_DISK_FOOTER* footer);
// A dynamic header; 0 for a zero block size, else 1.
int CreateSparseHeader(uint64_t tableOffset, uint64_t diskSize, uint32_t blockSize, VHD_SPARSE_HEADER* header);
// Completes a header for a differencing disk: table offset, the parent's
// id, time stamp and name, and up to 8 locator entries; checksum again.
bool UpdateSparseHeaderForChild(uint64_t tableOffset, const _GUID& parentId, uint32_t parentTimeStamp,
                                const boost::filesystem::path& parentName, const PARENT_DRIVE_LOCATOR* locators,
                                int count, VHD_SPARSE_HEADER* header);
// The parent's file name (no folders) from the header's parent name.
boost::filesystem::path GetParentVHDFilename(const VHD_SPARSE_HEADER* header);
