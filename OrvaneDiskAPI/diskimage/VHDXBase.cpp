/*
 * Builds the in-memory VHDX structures for a new file and selects and checks them when an existing
 * file is opened. InitHeaders fills the identifier, header, metadata table and values, and derives
 * the layout through ComputeLayout. It then writes the region table, and computes the two
 * checksums last because each one covers fields written before it. When opening, GetHeader and
 * GetRegionHeader each pick one of two copies. GetMetadata then walks the chosen region table
 * through a reader the caller supplies, so it must follow GetRegionHeader, and OpenRefusal judges
 * the result. Values from any writer land at the offsets this side writes them, so the accessors
 * read a single layout.
 */
#include "OrvaneDiskAPI/diskimage/VHDXBase.h"

#include <algorithm>

#include "OrvaneDll/foundation/RandomBytes.h"

namespace vhdx
{
namespace
{
// A GUID in its text order (a-b-c-d) to the bytes the file stores: the first
// three groups little-endian, the last eight bytes as written.
constexpr Guid MakeGuid(uint32_t a, uint16_t b, uint16_t c, uint64_t d)
{
    Guid g{};
    for (int i = 0; i < 4; ++i)
        g[i] = uint8_t(a >> (8 * i));
    for (int i = 0; i < 2; ++i)
    {
        g[4 + i] = uint8_t(b >> (8 * i));
        g[6 + i] = uint8_t(c >> (8 * i));
    }
    for (int i = 0; i < 8; ++i)
        g[8 + i] = uint8_t(d >> (8 * (7 - i)));
    return g;
}
}  // namespace

const Guid kBatGuid = MakeGuid(0x2DC27766, 0xF623, 0x4200, 0x9D64115E9BFD4A08);
const Guid kMetadataGuid = MakeGuid(0x8B7CA206, 0x4790, 0x4B9A, 0xB8FE575F050F886E);
const Guid kFileParametersGuid = MakeGuid(0xCAA16737, 0xFA36, 0x4D43, 0xB3B633F0AA44E76B);
const Guid kVirtualDiskSizeGuid = MakeGuid(0x2FA54224, 0xCD1B, 0x4876, 0xB2115DBED83BF4B8);
const Guid kLogicalSectorSizeGuid = MakeGuid(0x8141BF1D, 0xA96F, 0x4709, 0xBA47F233A8FAAB5F);
const Guid kPhysicalSectorSizeGuid = MakeGuid(0xCDA348C7, 0x445D, 0x4471, 0x9CC9E9885251C556);
const Guid kVirtualDiskIdGuid = MakeGuid(0xBECA12AB, 0xB2E6, 0x4523, 0x93EFC309E000C746);
const Guid kParentLocatorGuid = MakeGuid(0xA8D35F2D, 0xB30B, 0x454D, 0xABF7D3D84834AB0C);
}  // namespace vhdx

using namespace vhdx;

namespace
{
// A version-4 UUID from the system random source; false when it gives none.
bool NewVHDXDiskId(Guid& id)
{
    if (!GetRandomBytes(id.data(), id.size()))
        return false;
    id[7] = uint8_t((id[7] & 0x0F) | 0x40);  // stored order: the version is in byte 7
    // The top two bits of byte 8 become 10, the variant every version-4 UUID carries.
    id[8] = uint8_t((id[8] & 0x3F) | 0x80);
    return true;
}
}  // namespace

// Value offsets are relative to the metadata region start, and the values follow the 64 KiB table.
// The file parameters item is 8 bytes long because block size and flags sit next to each other.
// Every flag word includes kMetaFlagRequired (4).
const vhdx_metadata_entry_ vhdx_metadata_table_entry[vhdx_metadata_table_count] = {
    {&kFileParametersGuid, kMetadataValuesOffset + kValBlockSize, 8, 4},
    {&kVirtualDiskSizeGuid, kMetadataValuesOffset + kValDiskSize, 8, 6},
    {&kLogicalSectorSizeGuid, kMetadataValuesOffset + kValLogical, 4, 6},
    {&kPhysicalSectorSizeGuid, kMetadataValuesOffset + kValPhysical, 4, 6},
    {&kVirtualDiskIdGuid, kMetadataValuesOffset + kValDiskId, 16, 6},
};

CVHDXBase::CVHDXBase()
{
    // Zeroed buffers make every accessor read 0, so LayoutValid stays false until a layout is
    // computed.
    std::memset(m_FileIdentifier, 0, sizeof(m_FileIdentifier));
    std::memset(m_Header.m_Bytes, 0, sizeof(m_Header.m_Bytes));
    std::memset(m_RegionTable.m_Bytes, 0, sizeof(m_RegionTable.m_Bytes));
    std::memset(m_MetadataTable, 0, sizeof(m_MetadataTable));
    std::memset(m_MetadataValues, 0, sizeof(m_MetadataValues));
}

bool CVHDXBase::ComputeLayout()
{
    // These are cleared first so that every early return leaves LayoutValid false.
    m_nChunkRatio = m_nDataBlocks = m_nBatEntries = 0;
    const uint32_t block = BlockSize();
    const uint32_t logical = LogicalSectorSize();
    // Outside these the chunk ratio is 0 (a zero divisor) or not whole.
    if (block < 1 * MiB || block > 256 * MiB || (block & (block - 1)) != 0)
        return false;
    if (logical != 512 && logical != 4096)
        return false;
    const uint64_t size = DiskSize();
    if (size > kMaxDiskSize)
        return false;
    // This is the number of blocks that together cover 2^23 logical sectors. For example, 512-byte
    // sectors and 32 MiB blocks give 2^32 / 2^25 = 128.
    const uint64_t ratio = (uint64_t(logical) << 23) / block;
    const uint64_t blocks = size / block + (size % block != 0);
    uint64_t entries;
    // With a parent, each full chunk takes ratio + 1 entries. For example, 320 blocks at ratio 128
    // give 3 chunks × 129 = 387.
    if (FileFlags() & kFlagHasParent)
        entries = (blocks + ratio - 1) / ratio * (ratio + 1);
    else
        entries = blocks == 0 ? 0 : blocks + (blocks - 1) / ratio;
    m_nChunkRatio = uint32_t(ratio);
    m_nDataBlocks = uint32_t(blocks);
    m_nBatEntries = uint32_t(entries);
    return true;
}

bool CVHDXBase::InitHeaders(uint64_t size, uint32_t logical, uint32_t block, bool hasParent)
{
    if (logical == 0)
        return false;
    // The size is rounded up to a whole sector, so 1000 bytes with 512-byte sectors becomes 1024.
    // A wrap on overflow yields a value smaller than size, which the next check catches.
    const uint64_t rounded = size / logical * logical + (size % logical ? logical : 0);
    if (rounded > kMaxDiskSize || rounded < size)
        return false;
    Guid diskId;
    if (!NewVHDXDiskId(diskId))
        return false;

    std::memset(m_FileIdentifier, 0, sizeof(m_FileIdentifier));
    std::memcpy(m_FileIdentifier, "vhdxfile", 8);

    uint8_t* h = m_Header.m_Bytes;
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h + kHdrSignature, "head", 4);
    Put16(h, kHdrVersion, 1);
    Put32(h, kHdrLogLength, kLogLength);
    Put64(h, kHdrLogOffset, kLogOffset);

    uint8_t* t = m_MetadataTable;
    std::memset(t, 0, kMetadataTableSize);
    std::memcpy(t + kMetaSignature, "metadata", 8);
    Put16(t, kMetaCount, vhdx_metadata_table_count);
    for (uint32_t i = 0; i < vhdx_metadata_table_count; ++i)
    {
        uint8_t* e = t + kMetaEntries + i * kMetaEntrySize;
        std::memcpy(e, vhdx_metadata_table_entry[i].m_pGuid->data(), 16);
        Put32(e, kMetaEntryOffset, vhdx_metadata_table_entry[i].m_nOffset);
        Put32(e, kMetaEntryLength, vhdx_metadata_table_entry[i].m_nLength);
        Put32(e, kMetaEntryFlags, vhdx_metadata_table_entry[i].m_nFlags);
    }

    uint8_t* v = m_MetadataValues;
    std::memset(v, 0, kMetadataValuesSize);
    // Block size is validated only later, in ComputeLayout, after it has been stored here.
    Put32(v, kValBlockSize, block);
    Put32(v, kValFlags, hasParent ? kFlagHasParent : 0);
    Put64(v, kValDiskSize, rounded);
    Put32(v, kValLogical, logical);
    Put32(v, kValPhysical, 4096);
    std::memcpy(v + kValDiskId, diskId.data(), diskId.size());

    if (!ComputeLayout())
        return false;
    // The BAT is rounded to 4 KiB and its region to 1 MiB. For example, 322 entries are 2576
    // bytes, giving 4096 and a 1 MiB region, so the file size is 4 MiB.
    m_nBatSize = uint32_t((uint64_t(m_nBatEntries) * 8 + 4095) / 4096 * 4096);
    const uint64_t batRegion = (uint64_t(m_nBatSize) + MiB - 1) / MiB * MiB;
    m_nBatOffset = kBatOffset;

    uint8_t* r = m_RegionTable.m_Bytes;
    std::memset(r, 0, kRegionTableSize);
    std::memcpy(r + kRgnSignature, "regi", 4);
    Put32(r, kRgnCount, 2);
    uint8_t* e = r + kRgnEntries;
    std::memcpy(e, kMetadataGuid.data(), 16);
    Put64(e, kRgnEntryOffset, kMetadataOffset);
    Put32(e, kRgnEntryLength, kMetadataLength);
    Put32(e, kRgnEntryRequired, 1);
    e += kRgnEntrySize;
    std::memcpy(e, kBatGuid.data(), 16);
    Put64(e, kRgnEntryOffset, kBatOffset);
    Put32(e, kRgnEntryLength, uint32_t(batRegion));
    Put32(e, kRgnEntryRequired, 1);

    // Checksums come last. Writing any header or region byte after this point would make
    // VHDXChecksumValidate fail on reopen.
    Put32(h, kHdrChecksum, VHDXChecksum(m_Header));
    Put32(r, kRgnChecksum, VHDXChecksum(m_RegionTable));
    m_nFileSize = kBatOffset + batRegion;
    return true;
}

namespace
{
bool UsableHeader(const VHDX_HEADER* h)
{
    return h && std::memcmp(h->m_Bytes, "head", 4) == 0 && VHDXChecksumValidate(*h);
}
bool UsableRegionTable(const VHDX_REGION_TABLE_HEADER* r)
{
    return r && std::memcmp(r->m_Bytes, "regi", 4) == 0 && VHDXChecksumValidate(*r);
}
}  // namespace

bool CVHDXBase::GetHeader(const VHDX_HEADER* first, const VHDX_HEADER* second)
{
    const bool ok1 = UsableHeader(first), ok2 = UsableHeader(second);
    const VHDX_HEADER* taken = nullptr;
    if (ok1 && ok2)
    {
        const uint64_t s1 = Get64(first->m_Bytes, kHdrSequence);
        const uint64_t s2 = Get64(second->m_Bytes, kHdrSequence);
        if (s1 == s2)
        {
            // Two different headers claiming the same moment: no way to tell
            // which one the last writer meant.
            if (std::memcmp(first->m_Bytes, second->m_Bytes, kHeaderSize) != 0)
                return false;
            // Identical copies are interchangeable, so either one will do.
            taken = first;
        }
        else
            taken = s1 > s2 ? first : second;
    }
    else if (ok1)
        taken = first;
    else if (ok2)
        taken = second;
    else
        return false;
    // Only the chosen header's version is checked. If it is not 1 the call fails, and the other
    // copy is not tried.
    if (Get16(taken->m_Bytes, kHdrVersion) != 1)
        return false;
    std::memcpy(m_Header.m_Bytes, taken->m_Bytes, kHeaderSize);
    return true;
}

bool CVHDXBase::GetRegionHeader(const VHDX_REGION_TABLE_HEADER* first, const VHDX_REGION_TABLE_HEADER* second)
{
    // The second table is used only when the first fails its signature or checksum, and no
    // sequence is compared.
    const VHDX_REGION_TABLE_HEADER* taken =
        UsableRegionTable(first) ? first : UsableRegionTable(second) ? second : nullptr;
    // The count limit keeps every entry read in GetMetadata inside the 64 KiB table, as the
    // static_assert in the header guarantees.
    if (!taken || Get32(taken->m_Bytes, kRgnCount) >= kMaxTableEntries)
        return false;
    std::memcpy(m_RegionTable.m_Bytes, taken->m_Bytes, kRegionTableSize);
    return true;
}

bool CVHDXBase::GetMetadata(const MetadataReader& read)
{
    bool result = false;
    bool sawMetadata = false;
    m_nBatOffset = 0;
    m_nBatSize = 0;
    const uint32_t regions = Get32(m_RegionTable.m_Bytes, kRgnCount);
    for (uint32_t i = 0; i < regions && i < kMaxTableEntries; ++i)
    {
        const uint8_t* e = m_RegionTable.m_Bytes + kRgnEntries + i * kRgnEntrySize;
        const Guid guid = GetGuid(e, 0);
        const uint64_t offset = Get64(e, kRgnEntryOffset);
        const uint32_t length = Get32(e, kRgnEntryLength);
        if (guid == kBatGuid)
        {
            // Other writers put the BAT where they like (qemu at 2 MiB): the
            // region table is the only authority on where it is.
            m_nBatOffset = offset;
            m_nBatSize = length;
            // The reader is told where the BAT lies. Its return value is ignored, and no buffer is
            // filled here.
            read(guid, offset, length, nullptr, 0);
        }
        else if (guid == kMetadataGuid)
        {
            sawMetadata = true;
            result = read(guid, offset, uint32_t(kMetadataTableSize), m_MetadataTable, kMetadataTableSize);
            if (!result || std::memcmp(m_MetadataTable, "metadata", 8) != 0 ||
                Get16(m_MetadataTable, kMetaCount) >= kMaxTableEntries)
            {
                // Result is set to false, but a later metadata region can still set it again. The
                // outcome follows the last metadata region processed.
                result = false;
                continue;
            }
            // Items not read here stay zero. A missing block size then gives BlockSize 0, so
            // ComputeLayout fails and OpenRefusal reports "block size".
            std::memset(m_MetadataValues, 0, sizeof(m_MetadataValues));
            const uint32_t items = Get16(m_MetadataTable, kMetaCount);
            for (uint32_t k = 0; k < items && result; ++k)
            {
                const uint8_t* m = m_MetadataTable + kMetaEntries + k * kMetaEntrySize;
                const Guid item = GetGuid(m, 0);
                // Item offsets are relative to the start of the metadata region.
                const uint64_t at = offset + Get32(m, kMetaEntryOffset);
                const uint32_t len = Get32(m, kMetaEntryLength);
                if (item == kFileParametersGuid)
                    result = read(item, at, len, m_MetadataValues + kValBlockSize, 8);
                else if (item == kVirtualDiskSizeGuid)
                    result = read(item, at, len, m_MetadataValues + kValDiskSize, 8);
                else if (item == kLogicalSectorSizeGuid)
                    result = read(item, at, len, m_MetadataValues + kValLogical, 4);
                else if (item == kParentLocatorGuid || item == kPhysicalSectorSizeGuid || item == kVirtualDiskIdGuid)
                    continue;
                else if (Get32(m, kMetaEntryFlags) & kMetaFlagRequired)
                    result = false;
            }
        }
        else if (Get32(e, kRgnEntryRequired) != 0)
            return false;
    }
    if (!sawMetadata || !result)
        return false;
    // The return value is ignored here, and OpenRefusal checks LayoutValid instead.
    ComputeLayout();
    return true;
}

const char* CVHDXBase::OpenRefusal() const
{
    static const uint8_t zero[16] = {};
    // A log that was never replayed may hold newer data than the blocks.
    if (std::memcmp(m_Header.m_Bytes + kHdrLogGuid, zero, 16) != 0)
        return "log GUID";
    // Served alone, a differencing disk shows holes where its parent has data.
    if (FileFlags() & kFlagHasParent)
        return "has parent";
    if (!LayoutValid())
        return "block size";
    // An offset of 0 means the region table had no BAT entry. The region must hold 8 bytes for
    // each entry the layout needs.
    if (m_nBatOffset == 0 || uint64_t(m_nBatSize) < uint64_t(m_nBatEntries) * 8)
        return "BAT region";
    return nullptr;
}
