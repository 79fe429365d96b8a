/*
 * Builds the header and embedded descriptor of new single-file sparse images, and checks an
 * existing header and grain directory before the image object relies on them. NewLayout sizes a
 * new file: the redundant directory with its tables takes b sectors from sector 21, the primary
 * copy the next b. CreateSpexthead stores those offsets in the header. VMDKHeaderRefusal judges
 * only the header against the file size; CheckVMDKDirectory then requires contiguous tables, so
 * they can be used as one flat array.
 */
#include "OrvaneDiskAPI/diskimage/VMDKHeader.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "OrvaneDll/disk/VHDStruct.h"

using namespace vmdk;

namespace
{
// Rounds up; a remainder of any size adds one more unit.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0); }
}  // namespace

// Example: 2,097,152 sectors (1 GiB) gives 16,384 grains and 32 tables, 128 table sectors and 1
// directory sector (128 bytes rounded up), so b = 129, RGD 21, GD 150, overhead 279.
layout_ vmdk::NewLayout(uint64_t sectors)
{
    layout_ l{};
    const uint64_t bytes = sectors * kSector;
    l.m_nGrains = CeilDiv(bytes, 65536);
    l.m_nTables = CeilDiv(bytes, uint64_t(kGTEsPerGT) * 65536);
    l.m_nTableSectors = CeilDiv(l.m_nGrains * 4, kSector);
    l.m_nDirectorySectors = CeilDiv(l.m_nTables * 4, kSector);
    const uint64_t b = l.m_nTableSectors + l.m_nDirectorySectors;
    l.m_nRGDSector = kFirstDirectorySector;
    l.m_nGDSector = kFirstDirectorySector + b;
    l.m_nOverhead = kFirstDirectorySector + 2 * b;
    return l;
}

bool CreateSpexthead(uint64_t size, _VMDK_SPEXTHEAD* header)
{
    if (size == 0 || !header)
        return false;
    // A size that is not a multiple of 512 loses its tail here.
    const uint64_t sectors = size / kSector;
    const layout_ l = NewLayout(sectors);
    uint8_t* p = header->m_Bytes;
    std::memset(p, 0, kHeaderSize);
    Put32(p, kMagicAt, kMagic);
    Put32(p, kVersionAt, 1);
    Put32(p, kFlagsAt, kFlagValidEol | kFlagRedundantTables);
    Put64(p, kCapacityAt, sectors);
    Put64(p, kGrainSizeAt, kGrainSectors);
    Put64(p, kDescOffsetAt, kDescriptorOffset);
    Put64(p, kDescSizeAt, kDescriptorSectors);
    Put32(p, kGTEsAt, kGTEsPerGT);
    Put64(p, kRGDOffsetAt, l.m_nRGDSector);
    Put64(p, kGDOffsetAt, l.m_nGDSector);
    Put64(p, kOverheadAt, l.m_nOverhead);
    p[kUncleanAt] = 0;
    // The four end-of-line check bytes get fixed characters.
    p[kSingleEolAt] = 0x0A;
    p[kNonEolAt] = 0x20;
    p[kDoubleEol1At] = 0x0D;
    p[kDoubleEol2At] = 0x0A;
    Put16(p, kCompressionAt, 0);
    return true;
}

std::string FormatVMDKDescriptor(uint64_t sectors, const std::string& fileName)
{
    uint16_t cylinders = 0;
    uint8_t heads = 0, perTrack = 0;
    GetVirtualDiskGeometry(sectors, &cylinders, &heads, &perTrack);
    char geometry[160];
    std::snprintf(geometry, sizeof(geometry),
                  "ddb.geometry.sectors = \"%d\"\nddb.geometry.heads = \"%d\"\nddb.geometry.cylinders = \"%d\"",
                  int(perTrack), int(heads), int(cylinders));
    std::string text =
        "# Disk DescriptorFile\n"
        "version=1\n"
        "encoding=\"GBK\"\n"
        "CID=fffffffe\n"
        "parentCID=ffffffff\n"
        "isNativeSnapshot=\"no\"\n"
        "createType=\"monolithicSparse\"\n"
        "\n"
        "# Extent description\n";
    text += "RW " + std::to_string(sectors) + " SPARSE \"" + fileName + "\"\n";
    text +=
        "\n"
        "# The Disk Data Base \n"
        "#DDB\n"
        "\n"
        "ddb.adapterType = \"ide\"\n";
    text += geometry;
    // Cut to fit the 20 sectors between the header and the first directory at sector 21.
    if (text.size() > kDescriptorMax)
        text.resize(kDescriptorMax);
    return text;
}

uint64_t VMDKDirectoryEntries(const _VMDK_SPEXTHEAD& h)
{
    // Sectors covered by one table; a zero grain size gives 0 instead of dividing by zero.
    const uint64_t span = uint64_t(h.GTEsPerGT()) * h.GrainSize();
    return span ? CeilDiv(h.Capacity(), span) : 0;
}

uint64_t VMDKTableEntries(const _VMDK_SPEXTHEAD& h)
{
    return h.GrainSize() ? CeilDiv(h.Capacity(), h.GrainSize()) : 0;
}

const char* VMDKHeaderRefusal(const _VMDK_SPEXTHEAD& h, uint64_t fileSize)
{
    if (fileSize < kHeaderSize)
        return "VMDK_SPEXTHEAD";
    // Overhead is in sectors, so it is compared with the file's whole sectors.
    if (h.Overhead() > fileSize / kSector)
        return "overhead";
    if (h.Magic() != kMagic)
        return "magicNumber";
    if (h.GTEsPerGT() != kGTEsPerGT)
        return "VMDK_GTE_NUM";
    // Compressed grains and markers belong to stream-optimised files, whose
    // grains are not plain 64 KiB runs: reading them raw gives garbage.
    if (h.Compression() != 0 || (h.Flags() & (kFlagCompressedGrains | kFlagMarkers)))
        return "compression";
    // A flag we do not know may change what the tables mean.
    if (h.Flags() & ~kKnownFlags)
        return "flags";
    // A sector block must lie inside one grain, and the shift must be exact.
    const uint64_t grain = h.GrainSize();
    if (grain < kGrainSectors || grain > kMaxGrainSectors || (grain & (grain - 1)) != 0)
        return "grainSize";
    // Grain numbers are 32-bit sector-block numbers; byte offsets must not wrap.
    const uint64_t entries = VMDKTableEntries(h);
    // Keeping capacity below 2^54 lets sector counts be multiplied by up to 1024 without wrapping.
    if (h.Capacity() > (UINT64_MAX >> 10) || entries > UINT32_MAX)
        return "capacity";
    // The offset is bounded first so the subtraction below cannot underflow; 4 bytes per directory
    // entry must fit after it.
    if (h.GDOffset() == 0 || h.GDOffset() > fileSize / kSector ||
        VMDKDirectoryEntries(h) * 4 > fileSize - h.GDOffset() * kSector)
        return "grain directory";
    return nullptr;
}

bool CheckVMDKDirectory(const uint8_t* directory, uint64_t entries, uint64_t tableEntries, uint64_t fileSize)
{
    // An empty directory is refused.
    if (entries == 0)
        return false;
    const uint64_t first = Get32(directory, 0);
    // Entry 0 of 0 means "no table"; tables must also fit in the file.
    if (first == 0 || first > fileSize / kSector || tableEntries * 4 > fileSize - first * kSector)
        return false;
    // With 512 entries of 4 bytes, each table is 4 sectors, so table i starts 4 x i sectors after
    // table 0.
    for (uint64_t i = 1; i < entries; ++i)
        if (Get32(directory, size_t(4 * i)) != first + 4 * i)
            return false;
    return true;
}
