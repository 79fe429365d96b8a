// The fixed structures at the start of a VDI image file (all little-endian):
//
//   0    64  pre-header text, zero-padded
//   64    4  signature 0xBEDA107F
//   68    4  version (major << 16 | minor)
//   72  400  header (below)
//   block map offset: one u32 per block, the index of its data block in the
//        file or one of the two "no data" markers
//   data offset: data blocks, block k at data offset + k x (block size + block extra)
//
// Header, offsets relative to byte 72:
//   0 header size  4 image type  8 image flags  12 comment[256]
//   268 block map offset  272 data offset  276 legacy geometry (4 x u32)
//   292 unused  296 disk size (u64)  304 block size  308 block extra
//   312 blocks  316 blocks allocated  320 creation UUID  336 modification UUID
//   352 linkage UUID  368 parent modification UUID  384 geometry (4 x u32)
//
// Only dynamic images of major version 1 are served here; the checks below
// also keep every later mapping inside the file, every block copy inside its
// block, and the header, the map and the data apart, whatever the header says.
#pragma once

#include <cstdint>

namespace vdi
{
constexpr uint32_t kPreHeaderSize = 72;
constexpr uint32_t kHeaderOffset = 72;
constexpr uint32_t kHeaderBytes = 400;
constexpr uint32_t kMinFileSize = kHeaderOffset + kHeaderBytes;  // 472
constexpr uint32_t kHeaderSizeField = 384;  // the trailing geometry is not counted
constexpr uint32_t kCommentSize = 256;
constexpr uint32_t kUuidSize = 16;

constexpr uint32_t kSignature = 0xBEDA107F;
constexpr uint32_t kVersion = 0x00010001;
constexpr uint32_t kTypeNormal = 1;
constexpr uint32_t kTypeFixed = 2;
constexpr uint32_t kTypeDiff = 4;

constexpr uint32_t kBlockFree = 0xFFFFFFFF;
constexpr uint32_t kBlockZero = 0xFFFFFFFE;
inline bool IsBlockAbsent(uint32_t entry) { return entry == kBlockFree || entry == kBlockZero; }

constexpr uint32_t kBlockMapOffset = 4096;
constexpr uint32_t kDefaultBlockSize = 0x100000;
// Block sizes served (powers of two): a sector block (64 KiB) must fit in
// one data block, and the window maps a whole block.
constexpr uint32_t kMinBlockSize = 0x10000;
constexpr uint32_t kMaxBlockSize = 0x10000000;

// Pre-header offsets.
constexpr uint32_t kPreSignature = 64;
constexpr uint32_t kPreVersion = 68;
static_assert(kPreVersion + 4 == kPreHeaderSize);

// Header offsets, relative to kHeaderOffset.
constexpr uint32_t kHdrSize = 0;
constexpr uint32_t kHdrType = 4;
constexpr uint32_t kHdrFlags = 8;
constexpr uint32_t kHdrComment = 12;
constexpr uint32_t kHdrBlocksOffset = 268;
constexpr uint32_t kHdrDataOffset = 272;
constexpr uint32_t kHdrLegacyGeometry = 276;
constexpr uint32_t kHdrUnused = 292;
constexpr uint32_t kHdrDiskSize = 296;
constexpr uint32_t kHdrBlockSize = 304;
constexpr uint32_t kHdrBlockExtra = 308;
constexpr uint32_t kHdrBlocks = 312;
constexpr uint32_t kHdrBlocksAllocated = 316;
constexpr uint32_t kHdrUuidCreate = 320;
constexpr uint32_t kHdrUuidModify = 336;
constexpr uint32_t kHdrUuidLinkage = 352;
constexpr uint32_t kHdrUuidParentModify = 368;
constexpr uint32_t kHdrGeometry = 384;
static_assert(kHdrComment + kCommentSize == kHdrBlocksOffset);
static_assert(kHdrLegacyGeometry + 16 == kHdrUnused && kHdrUnused + 4 == kHdrDiskSize);
static_assert(kHdrUuidParentModify + kUuidSize == kHdrGeometry);
static_assert(kHdrGeometry == kHeaderSizeField && kHdrGeometry + 16 == kHeaderBytes);
}  // namespace vdi

struct VDIPREHEADER
{
    char m_szFileInfo[64];
    uint32_t m_nSignature;
    uint32_t m_nVersion;
};

struct VDIGEOMETRY_
{
    uint32_t m_nCylinders;
    uint32_t m_nHeads;
    uint32_t m_nSectors;
    uint32_t m_nSectorSize;
};

struct VDIHEADER
{
    uint32_t m_nHeaderSize;
    uint32_t m_nImageType;
    uint32_t m_nImageFlags;
    char m_szComment[vdi::kCommentSize];
    uint32_t m_nBlocksOffset;
    uint32_t m_nDataOffset;
    VDIGEOMETRY_ m_LegacyGeometry;
    uint32_t m_nUnused;
    uint64_t m_nDiskSize;
    uint32_t m_nBlockSize;
    uint32_t m_nBlockExtra;
    uint32_t m_nBlocks;
    uint32_t m_nBlocksAllocated;
    uint8_t m_UuidCreate[vdi::kUuidSize];
    uint8_t m_UuidModify[vdi::kUuidSize];
    uint8_t m_UuidLinkage[vdi::kUuidSize];
    uint8_t m_UuidParentModify[vdi::kUuidSize];
    VDIGEOMETRY_ m_Geometry;
};

// What an image object needs of a header it accepted.
struct VDILAYOUT_
{
    uint64_t m_nDiskSize = 0;
    uint32_t m_nBlocksOffset = 0;
    uint32_t m_nDataOffset = 0;
    uint32_t m_nBlockSize = 0;
    uint32_t m_nBlockMask = 0;
    uint32_t m_nBlockShift = 0;
    uint32_t m_nBlockExtra = 0;
    uint32_t m_nFileBlockSize = 0;
    uint32_t m_nBlocks = 0;
    uint32_t m_nBlocksAllocated = 0;
};

void vdiEncodePreHeader(const VDIPREHEADER& pre, uint8_t* out);  // kPreHeaderSize bytes
void vdiDecodePreHeader(const uint8_t* in, VDIPREHEADER& pre);
void vdiEncodeHeader(const VDIHEADER& header, uint8_t* out);  // kHeaderBytes bytes
void vdiDecodeHeader(const uint8_t* in, VDIHEADER& header);

void vdiInitPreHeader(VDIPREHEADER* pre);
// 2 (fixed) for bit 0x10000, else 4 (differencing) for bit 0x20000, else 1.
uint32_t vdiTranslateImageFlags2VDI(uint32_t imageFlags);
// A new header; the four UUIDs are left zero (the caller sets the creation UUID).
void vdiInitHeader(VDIHEADER* header, uint32_t imageFlags, const char* comment, uint64_t diskSize,
                   uint32_t blockSize, uint32_t blockExtra);
// Signature and major version 1.
bool ValidatePreHeader(const VDIPREHEADER* pre);

// Checks a header read from a file of `fileSize` bytes and gives its layout;
// the allocated count is the header's and is not checked against the file.
bool vdiCheckHeader(const VDIHEADER& header, uint64_t fileSize, VDILAYOUT_& layout);
// Blocks in use by a block map of `blocks` entries: the header's count, or
// one more than the highest data block index in the map when that is more
// (a writer killed before it stored the count leaves it behind the map).
uint64_t vdiAllocatedBlocks(const uint8_t* blockMap, uint32_t blocks, uint32_t headerAllocated);
// The file length the layout needs for `allocated` data blocks.
inline uint64_t vdiDataEnd(const VDILAYOUT_& layout, uint64_t allocated)
{
    return layout.m_nDataOffset + allocated * layout.m_nFileBlockSize;
}

// Turns 16 random bytes into a version-4 UUID as the file stores it (first
// three fields little-endian).
void vdiMakeUuid(uint8_t* uuid);
