/*
 * Fills and reads the big-endian VHD footer and dynamic header as raw byte arrays. CreateVhdFooter
 * turns the size into 512-byte sectors for the CHS geometry, stamps seconds since 2000, draws a
 * random id and writes the checksum last over the whole footer. CreateSparseHeader builds a fresh
 * dynamic header. UpdateSparseHeaderForChild then overwrites only the table offset and parent
 * fields of that header and recomputes its checksum. GetParentVHDFilename reads the stored parent
 * name back up to its first zero unit.
 */
#include "OrvaneDll/disk/VHDStruct.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "OrvaneDll/foundation/RandomBytes.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
constexpr std::time_t kEpoch2000 = 946684800;  // 2000-01-01 00:00:00 UTC
}

void GetVirtualDiskGeometry(uint64_t totalSectors, uint16_t* cylinders, uint8_t* heads, uint8_t* sectorsPerTrack)
{
    uint64_t c = 0, h = 0, s = 0;
    // Above 65535*16*255 sectors the geometry is capped. In the middle band the disk has 16 heads
    // and 255 sectors, so cylinders are sectors/4080; for example, 100,000,000 sectors gives 24509
    // cylinders.
    if (totalSectors > 65535ull * 16 * 255)
    {
        c = 65535;
        h = 16;
        s = 255;
    }
    else if (totalSectors >= 65535ull * 16 * 63)
    {
        s = 255;
        h = 16;
        c = totalSectors / 4080;
    }
    else
    {
        // Smaller disks start at 17 sectors per track with at least 4 heads, rounded up so
        // cylinders fit in 1024. For example, 100,000 sectors gives t=5882 and h=6, so the result
        // is 980/6/17. For 1 GiB (2,097,152 sectors), h would be 121, so the code switches to 16
        // heads and 63 sectors, giving 2080/16/63.
        s = 17;
        uint64_t t = totalSectors / 17;
        h = std::max<uint64_t>(4, (t + 1023) / 1024);
        if (t >= h * 1024 || h > 16)
        {
            h = 16;
            if (totalSectors < 31ull * 16 * 1024)
            {
                s = 31;
                t = totalSectors / 31;
            }
            else
            {
                s = 63;
                t = totalSectors / 63;
            }
        }
        c = t / h;
    }
    // Each output pointer may be null and is then skipped. No branch exceeds 65535 cylinders, 16
    // heads or 255 sectors, so the narrowing casts keep the values.
    if (cylinders)
        *cylinders = static_cast<uint16_t>(c);
    if (heads)
        *heads = static_cast<uint8_t>(h);
    if (sectorsPerTrack)
        *sectorsPerTrack = static_cast<uint8_t>(s);
}

uint32_t GetTimestamp()
{
    std::time_t now = std::time(nullptr);
    return now < kEpoch2000 ? 0 : static_cast<uint32_t>(now - kEpoch2000);
}

uint32_t CalculateChecksum(const void* data, uint32_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t sum = 0;
    for (uint32_t i = 0; i < length; ++i)
        sum += p[i];
    // The byte sum wraps in 32 bits. For example, bytes 1, 2, 3 sum to 6, which gives 0xFFFFFFF9.
    // Callers must zero the checksum field before summing.
    return ~sum;
}

int CreateVhdFooter(uint64_t size, uint32_t diskType, uint64_t dataOffset, VHD_DISK_FOOTER* footer)
{
    using namespace vhd::footer;
    uint8_t* f = footer->m_Bytes;
    // Zeroing first leaves the reserved bytes, the saved-state byte and the checksum field at
    // zero, which the checksum at the end relies on.
    std::memset(f, 0, vhd::kFooterSize);
    std::memcpy(f + kCookie, "conectix", 8);
    StoreBE32(f + kFeatures, 0x00000002);
    StoreBE32(f + kVersion, 0x00010000);
    StoreBE64(f + kDataOffset, dataOffset);
    StoreBE32(f + kTimeStamp, GetTimestamp());
    std::memcpy(f + kCreatorApp, "vpc\0", 4);
    StoreBE32(f + kCreatorVersion, 0x00050000);
    std::memcpy(f + kCreatorHost, "Wi2k", 4);
    StoreBE64(f + kOriginalSize, size);
    StoreBE64(f + kCurrentSize, size);
    uint16_t c = 0;
    uint8_t h = 0, s = 0;
    // The shift turns bytes into whole 512-byte sectors and drops any remainder.
    GetVirtualDiskGeometry(size >> 9, &c, &h, &s);
    StoreBE16(f + kCylinders, c);
    f[kHeads] = h;
    f[kSectors] = s;
    StoreBE32(f + kDiskType, diskType);
    uint8_t* id = f + kUniqueId;
    // On failure the footer is left half filled, with no checksum written.
    if (!GetRandomBytes(id, 16))
        return 0;
    // These set the RFC 4122 version-4 and variant bits in the random id.
    id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
    id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
    StoreBE32(f + kChecksum, CalculateChecksum(f, vhd::kFooterSize));
    return 1;
}

int CreateSparseHeader(uint64_t tableOffset, uint64_t diskSize, uint32_t blockSize, VHD_SPARSE_HEADER* header)
{
    using namespace vhd::header;
    if (blockSize == 0)
        return 0;
    // The table's entry count is 32 bits: a count that does not fit is refused, never wrapped.
    const uint64_t entries = (diskSize / blockSize) + (diskSize % blockSize != 0);
    // The table covers the disk rounded up to whole blocks. For example, 11 MiB with 2 MiB blocks
    // gives 6 entries.
    if (entries > UINT32_MAX)
        return 0;
    uint8_t* h = header->m_Bytes;
    std::memset(h, 0, vhd::kHeaderSize);
    std::memcpy(h + kCookie, "cxsparse", 8);
    StoreBE64(h + kDataOffset, 0xFFFFFFFFFFFFFFFFull);
    StoreBE64(h + kTableOffset, tableOffset);
    StoreBE32(h + kVersion, 0x00010000);
    StoreBE32(h + kMaxTableEntries, static_cast<uint32_t>(entries));
    StoreBE32(h + kBlockSize, blockSize);
    StoreBE32(h + kChecksum, CalculateChecksum(h, vhd::kHeaderSize));
    return 1;
}

bool UpdateSparseHeaderForChild(uint64_t tableOffset, const _GUID& parentId, uint32_t parentTimeStamp,
                                const boost::filesystem::path& parentName, const PARENT_DRIVE_LOCATOR* locators,
                                int count, VHD_SPARSE_HEADER* header)
{
    using namespace vhd::header;
    uint8_t* h = header->m_Bytes;
    // Cookie, block size and entry count stay as already written, so the header must come from
    // CreateSparseHeader or from a file.
    StoreBE64(h + kTableOffset, tableOffset);
    std::memcpy(h + kParentId, parentId.m_Bytes, 16);
    StoreBE32(h + kParentTimeStamp, parentTimeStamp);

    // Units beyond 256 are dropped. A name of exactly 256 units has no terminating zero, which the
    // reader's loop bound allows.
    std::u16string name = to_utf16(utf82ws(parentName.string()));
    std::memset(h + kParentName, 0, 2 * vhd::kParentNameUnits);
    for (size_t i = 0; i < name.size() && i < vhd::kParentNameUnits; ++i)
        StoreBE16(h + kParentName + 2 * i, static_cast<uint16_t>(name[i]));

    std::memset(h + kLocators, 0, vhd::kLocatorCount * vhd::kLocatorSize);
    // All eight slots are cleared first. The count is clamped, so 10 copies 8 slots and -1 copies
    // none, and null locators leave every slot zero.
    int n = std::clamp(count, 0, int(vhd::kLocatorCount));
    if (locators)
        for (int i = 0; i < n; ++i)
            std::memcpy(h + kLocators + i * vhd::kLocatorSize, locators[i].m_Bytes, vhd::kLocatorSize);

    // The field still holds the old checksum, which would otherwise be summed in.
    StoreBE32(h + kChecksum, 0);
    StoreBE32(h + kChecksum, CalculateChecksum(h, vhd::kHeaderSize));
    return true;
}

boost::filesystem::path GetParentVHDFilename(const VHD_SPARSE_HEADER* header)
{
    std::u16string name;
    const uint8_t* p = header->m_Bytes + vhd::header::kParentName;
    for (uint32_t i = 0; i < vhd::kParentNameUnits; ++i)
    {
        uint16_t unit = LoadBE16(p + 2 * i);
        if (unit == 0)
            break;
        name.push_back(static_cast<char16_t>(unit));
    }
    if (name.empty())
        return boost::filesystem::path();
    std::string text = ws2utf8(utf16_to_wstring(name));
    // Only '/' splits folders off, so "/images/base.vhd" gives "base.vhd". A name using '\' is
    // returned whole.
    size_t slash = text.find_last_of('/');
    return boost::filesystem::path(slash == std::string::npos ? text : text.substr(slash + 1));
}
