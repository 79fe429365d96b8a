/*
 * Converts the VDI pre-header and header between their structs and the little-endian bytes of the
 * file, builds new ones, and checks headers read back. Each encoder and decoder places fields by
 * the vdi offset constants, so the struct's own layout never reaches the file. vdiInitHeader
 * derives the block count and the data offset from the disk and block sizes. vdiCheckHeader
 * accepts a header and turns it into a VDILAYOUT_, and vdiAllocatedBlocks then squares the
 * header's allocated count with the block map.
 */
#include "OrvaneDiskAPI/diskimage/VDIHeader.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/Endian.h"

namespace
{
constexpr char kPreHeaderText[] = "<<< Oracle VM VirtualBox Disk Image >>>\n";
// The text and its terminator must fit the 64-byte field; the terminator itself is never copied.
static_assert(sizeof(kPreHeaderText) <= 64);

void EncodeGeometry(const VDIGEOMETRY_& g, uint8_t* out)
{
    StoreLE32(out, g.m_nCylinders);
    StoreLE32(out + 4, g.m_nHeads);
    StoreLE32(out + 8, g.m_nSectors);
    StoreLE32(out + 12, g.m_nSectorSize);
}

void DecodeGeometry(const uint8_t* in, VDIGEOMETRY_& g)
{
    g.m_nCylinders = LoadLE32(in);
    g.m_nHeads = LoadLE32(in + 4);
    g.m_nSectors = LoadLE32(in + 8);
    g.m_nSectorSize = LoadLE32(in + 12);
}
}  // namespace

void vdiEncodePreHeader(const VDIPREHEADER& pre, uint8_t* out)
{
    std::memcpy(out, pre.m_szFileInfo, sizeof(pre.m_szFileInfo));
    StoreLE32(out + vdi::kPreSignature, pre.m_nSignature);
    StoreLE32(out + vdi::kPreVersion, pre.m_nVersion);
}

void vdiDecodePreHeader(const uint8_t* in, VDIPREHEADER& pre)
{
    std::memcpy(pre.m_szFileInfo, in, sizeof(pre.m_szFileInfo));
    pre.m_nSignature = LoadLE32(in + vdi::kPreSignature);
    pre.m_nVersion = LoadLE32(in + vdi::kPreVersion);
}

void vdiEncodeHeader(const VDIHEADER& h, uint8_t* out)
{
    using namespace vdi;
    std::memset(out, 0, kHeaderBytes);
    StoreLE32(out + kHdrSize, h.m_nHeaderSize);
    StoreLE32(out + kHdrType, h.m_nImageType);
    StoreLE32(out + kHdrFlags, h.m_nImageFlags);
    std::memcpy(out + kHdrComment, h.m_szComment, kCommentSize);
    StoreLE32(out + kHdrBlocksOffset, h.m_nBlocksOffset);
    StoreLE32(out + kHdrDataOffset, h.m_nDataOffset);
    EncodeGeometry(h.m_LegacyGeometry, out + kHdrLegacyGeometry);
    StoreLE32(out + kHdrUnused, h.m_nUnused);
    StoreLE64(out + kHdrDiskSize, h.m_nDiskSize);
    StoreLE32(out + kHdrBlockSize, h.m_nBlockSize);
    StoreLE32(out + kHdrBlockExtra, h.m_nBlockExtra);
    StoreLE32(out + kHdrBlocks, h.m_nBlocks);
    StoreLE32(out + kHdrBlocksAllocated, h.m_nBlocksAllocated);
    std::memcpy(out + kHdrUuidCreate, h.m_UuidCreate, kUuidSize);
    std::memcpy(out + kHdrUuidModify, h.m_UuidModify, kUuidSize);
    std::memcpy(out + kHdrUuidLinkage, h.m_UuidLinkage, kUuidSize);
    std::memcpy(out + kHdrUuidParentModify, h.m_UuidParentModify, kUuidSize);
    EncodeGeometry(h.m_Geometry, out + kHdrGeometry);
}

void vdiDecodeHeader(const uint8_t* in, VDIHEADER& h)
{
    using namespace vdi;
    h.m_nHeaderSize = LoadLE32(in + kHdrSize);
    h.m_nImageType = LoadLE32(in + kHdrType);
    h.m_nImageFlags = LoadLE32(in + kHdrFlags);
    // All 256 bytes are copied as stored, so a comment read from a file is zero-terminated only if
    // the file's bytes are.
    std::memcpy(h.m_szComment, in + kHdrComment, kCommentSize);
    h.m_nBlocksOffset = LoadLE32(in + kHdrBlocksOffset);
    h.m_nDataOffset = LoadLE32(in + kHdrDataOffset);
    DecodeGeometry(in + kHdrLegacyGeometry, h.m_LegacyGeometry);
    h.m_nUnused = LoadLE32(in + kHdrUnused);
    h.m_nDiskSize = LoadLE64(in + kHdrDiskSize);
    h.m_nBlockSize = LoadLE32(in + kHdrBlockSize);
    h.m_nBlockExtra = LoadLE32(in + kHdrBlockExtra);
    h.m_nBlocks = LoadLE32(in + kHdrBlocks);
    h.m_nBlocksAllocated = LoadLE32(in + kHdrBlocksAllocated);
    std::memcpy(h.m_UuidCreate, in + kHdrUuidCreate, kUuidSize);
    std::memcpy(h.m_UuidModify, in + kHdrUuidModify, kUuidSize);
    std::memcpy(h.m_UuidLinkage, in + kHdrUuidLinkage, kUuidSize);
    std::memcpy(h.m_UuidParentModify, in + kHdrUuidParentModify, kUuidSize);
    DecodeGeometry(in + kHdrGeometry, h.m_Geometry);
}

void vdiInitPreHeader(VDIPREHEADER* pre)
{
    std::memset(pre->m_szFileInfo, 0, sizeof(pre->m_szFileInfo));
    // The text goes in without its terminator; the zeroing above pads the rest of the field.
    std::memcpy(pre->m_szFileInfo, kPreHeaderText, sizeof(kPreHeaderText) - 1);
    pre->m_nSignature = vdi::kSignature;
    pre->m_nVersion = vdi::kVersion;
}

uint32_t vdiTranslateImageFlags2VDI(uint32_t imageFlags)
{
    // Fixed is tested first, so a value with both bits set gives 2.
    if (imageFlags & 0x10000)
        return vdi::kTypeFixed;
    if (imageFlags & 0x20000)
        return vdi::kTypeDiff;
    return vdi::kTypeNormal;
}

void vdiInitHeader(VDIHEADER* h, uint32_t imageFlags, const char* comment, uint64_t diskSize, uint32_t blockSize,
                   uint32_t blockExtra)
{
    std::memset(h, 0, sizeof(*h));
    h->m_nHeaderSize = vdi::kHeaderSizeField;
    h->m_nImageType = vdiTranslateImageFlags2VDI(imageFlags);
    // Of the caller's flags only bit 0x100 reaches the header, stored as 1.
    h->m_nImageFlags = (imageFlags & 0x100) ? 1 : 0;
    if (comment)
        std::strncpy(h->m_szComment, comment, vdi::kCommentSize - 1);
    h->m_nDiskSize = diskSize;
    h->m_nBlockSize = blockSize;
    h->m_nBlockExtra = blockExtra;
    h->m_LegacyGeometry.m_nSectorSize = 512;
    // Rounds up, so a partly used last block still gets an entry: 10 MiB + 1 byte in 1 MiB blocks
    // gives 11.
    const uint64_t blocks = diskSize / blockSize + (diskSize % blockSize != 0);
    h->m_nBlocks = static_cast<uint32_t>(blocks);
    h->m_nBlocksAllocated = 0;
    h->m_nBlocksOffset = vdi::kBlockMapOffset;
    // Equals 4096 plus the map rounded up to 4 KiB, so data begins on the first 4 KiB boundary
    // after a map at 4096: 11 blocks give 44 + 8191 = 8235, cut to 8192.
    h->m_nDataOffset = static_cast<uint32_t>((blocks * 4 + 8191) & ~uint64_t(0xFFF));
}

bool ValidatePreHeader(const VDIPREHEADER* pre)
{
    // Only the major version (high 16 bits) is checked; any minor version passes.
    return pre->m_nSignature == vdi::kSignature && (pre->m_nVersion >> 16) == 1;
}

bool vdiCheckHeader(const VDIHEADER& h, uint64_t fileSize, VDILAYOUT_& layout)
{
    using namespace vdi;
    // Masking bit 0x10 accepts a header size of 384 or 400; only type 1 passes, so fixed and
    // differencing images are refused.
    if ((h.m_nHeaderSize & ~0x10u) != kHeaderSizeField || h.m_nImageType != kTypeNormal)
        return false;
    const uint32_t bs = h.m_nBlockSize;
    // A power of two in range makes the mask and shift below exact.
    if (bs < kMinBlockSize || bs > kMaxBlockSize || (bs & (bs - 1)) != 0)
        return false;
    const uint64_t fileBlock = uint64_t(bs) + h.m_nBlockExtra;
    // Block plus extra is the stride between data blocks and must fit the 32-bit layout field.
    if (fileBlock > UINT32_MAX)
        return false;
    // The map length follows from the disk size, so the stored count cannot claim a longer map
    // than the size allows.
    const uint64_t blocks = h.m_nDiskSize / bs + (h.m_nDiskSize % bs != 0);
    if (blocks != h.m_nBlocks)
        return false;
    // Header, map and data in this order without overlap: the end of writing
    // trims the file to the end of the data, and a data write must never
    // land on the map or the header.
    const uint64_t mapEnd = uint64_t(h.m_nBlocksOffset) + blocks * 4;
    // The data offset is not checked against the file length here; only the map must lie wholly
    // inside the file.
    if (h.m_nBlocksOffset < kMinFileSize || h.m_nDataOffset < mapEnd || fileSize < mapEnd)
        return false;
    layout.m_nDiskSize = h.m_nDiskSize;
    layout.m_nBlocksOffset = h.m_nBlocksOffset;
    layout.m_nDataOffset = h.m_nDataOffset;
    layout.m_nBlockSize = bs;
    layout.m_nBlockMask = bs - 1;
    // Counting trailing zeros of a power of two gives its log2: 1 MiB gives 20.
    layout.m_nBlockShift = static_cast<uint32_t>(__builtin_ctz(bs));
    layout.m_nBlockExtra = h.m_nBlockExtra;
    layout.m_nFileBlockSize = static_cast<uint32_t>(fileBlock);
    layout.m_nBlocks = h.m_nBlocks;
    layout.m_nBlocksAllocated = h.m_nBlocksAllocated;
    return true;
}

uint64_t vdiAllocatedBlocks(const uint8_t* blockMap, uint32_t blocks, uint32_t headerAllocated)
{
    uint64_t allocated = headerAllocated;
    for (uint32_t i = 0; i < blocks; ++i)
    {
        const uint32_t entry = LoadLE32(blockMap + uint64_t(i) * 4);
        // Both absent markers are skipped; any other entry is a data block index.
        if (!vdi::IsBlockAbsent(entry))
            allocated = std::max<uint64_t>(allocated, uint64_t(entry) + 1);
    }
    return allocated;
}

void vdiMakeUuid(uint8_t* uuid)
{
    // Version nibble in the high half of the third field, stored little-endian.
    uuid[7] = static_cast<uint8_t>((uuid[7] & 0x0F) | 0x40);
    // Sets the top two bits of byte 8 to 10, the standard UUID variant.
    uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3F) | 0x80);
}
