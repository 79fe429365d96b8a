/*
 * Reads FAT32 and FAT16 volumes for the allocation layer. CheckFat and Geometry check a boot
 * sector and derive its layout from one shared computation, and Init copies that layout into the
 * reader, refusing an active FAT index that does not exist. GetNextCluster serves FAT entries from
 * one cached 64 KiB stretch, which ReadBitmap and the chain walks share through m_FatCache and
 * m_nCacheFirst. ReadBitmap turns the non-zero FAT entries into the used-cluster bitset.
 * GetFileCluster finds a file's root-directory entry (a cluster chain on FAT32, the fixed root
 * region on FAT16) and stores its chain as runs, cut at the file size.
 */
#include "OrvaneDll/disk/DiskPartFAT.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace
{
constexpr uint32_t kFat32SectorsPerFat = 36;
constexpr uint32_t kFat32ExtFlags = 40;
// Bit 7 of the extended flags turns mirroring off; only then do the low four bits name the FAT
// that Init reads.
constexpr uint16_t kFat32NoMirroring = 0x80;
constexpr uint16_t kFat32ActiveFatMask = 0x0F;
constexpr uint32_t kFat32RootCluster = 44;
constexpr uint32_t kFat32TypeText = 82;
constexpr uint32_t kFat16TypeText = 54;
constexpr uint32_t kTypeTextBytes = 8;
constexpr uint32_t kSignature = 510;
// Both type strings end before the signature, so every field read here lies within the first 512
// bytes of a boot sector.
static_assert(kFat32TypeText + kTypeTextBytes <= kSignature && kFat16TypeText + kTypeTextBytes <= kSignature);

// Directory entry.
constexpr uint32_t kEntryNameBytes = 11;
constexpr uint32_t kEntryAttributes = 11;
constexpr uint32_t kEntryClusterHigh = 20;
constexpr uint32_t kEntryClusterLow = 26;
// The 32-bit file size sits at byte 28 of the entry, and the assert ties it to the last four bytes
// of a 32-byte entry.
constexpr uint32_t kEntrySize = 28;
static_assert(kEntrySize + 4 == CDiskPartFAT32::kDirEntryBytes);
constexpr uint8_t kEntryEnd = 0x00;
constexpr uint8_t kEntryDeleted = 0xE5;
constexpr uint8_t kAttrLongName = 0x0F;
constexpr uint8_t kAttrVolumeLabel = 0x08;
constexpr uint8_t kAttrDirectory = 0x10;

// These are the FAT32 values for a bad cluster and for the end of a chain; IsChainCluster refuses
// both as a next cluster.
constexpr uint32_t kFat32Bad = 0x0FFFFFF7;
constexpr uint32_t kFat32End = 0x0FFFFFFF;

// Accepts 1, 2, 4 and so on up to 128: v & (v - 1) clears the lowest set bit, which leaves zero
// only for a power of two.
bool IsPowerOfTwoUpTo128(uint32_t v)
{
    return v >= 1 && v <= 128 && (v & (v - 1)) == 0;
}

// What Init derives from a boot sector, worked out once for the check and
// for Init so that both agree.
struct FatGeometry
{
    BIOS_PARAMETER_BLOCK_ bpb;
    uint64_t totalSectors = 0;
    uint64_t sectorsPerFat = 0;
    uint64_t rootDirSectors = 0;
    uint64_t dataStart = 0;  // sectors
};

// For example, FAT16 with 512 root entries of 32 bytes on 512-byte sectors gives 32 root sectors;
// with 1 reserved sector and 2 FATs of 200 sectors, data starts at 1 + 400 + 32 = 433.
FatGeometry Geometry(const uint8_t* boot, bool fat16)
{
    FatGeometry g;
    CDiskPartition::UnpackBiosParameterBlock(boot, g.bpb);
    // The geometry takes the larger of the two sector counts. CheckFat bounds the partition with
    // the 16-bit count when it is non-zero, and uses this larger value in its end-of-volume
    // checks.
    g.totalSectors = std::max<uint64_t>(g.bpb.Sectors, g.bpb.LargeSectors);
    // FAT32 takes the larger of the 16-bit field and the 32-bit count at byte 36, so a zero 16-bit
    // field does not hide the FAT size.
    g.sectorsPerFat = fat16 ? g.bpb.SectorsPerFat
                            : std::max<uint64_t>(g.bpb.SectorsPerFat, LoadLE32(boot + kFat32SectorsPerFat));
    if (fat16 && g.bpb.BytesPerSector > 0)
        g.rootDirSectors = (uint64_t(g.bpb.RootEntries) * 32 + g.bpb.BytesPerSector - 1) / g.bpb.BytesPerSector;
    g.dataStart = g.bpb.ReservedSectors + g.bpb.Fats * g.sectorsPerFat + g.rootDirSectors;
    return g;
}

bool CheckFat(const uint8_t* boot, uint32_t diskSectorSize, uint64_t partitionSectors, bool fat16)
{
    if (!boot)
        return false;
    const FatGeometry g = Geometry(boot, fat16);
    const BIOS_PARAMETER_BLOCK_& bpb = g.bpb;
    if (boot[0] != 0xE9 && boot[0] != 0xEB && boot[0] != 0x49)
        return false;
    const char* text = fat16 ? "FAT16   " : "FAT32   ";
    if (std::memcmp(boot + (fat16 ? kFat16TypeText : kFat32TypeText), text, kTypeTextBytes) != 0)
        return false;
    const uint32_t bps = bpb.BytesPerSector;
    // The listed sizes from 128 to 4096 pass; any other non-zero size passes only when it equals
    // the disk's own sector size.
    const bool bpsOk = bps == 128 || bps == 256 || bps == 512 || bps == 1024 || bps == 2048 || bps == 4096 ||
                       (bps != 0 && bps == diskSectorSize);
    if (!bpsOk || !IsPowerOfTwoUpTo128(bpb.SectorsPerCluster))
        return false;
    if (bpb.ReservedSectors == 0 || bpb.Fats == 0)
        return false;
    // The 32-bit count is ignored when the 16-bit one is set.
    const uint64_t sectors = bpb.Sectors != 0 ? bpb.Sectors : bpb.LargeSectors;
    if (sectors == 0 || sectors > partitionSectors)
        return false;
    const uint8_t media = bpb.Media;
    if (media != 0x00 && media != 0x01 && media != 0xF0 && media < 0xF8)
        return false;
    if (bpb.SectorsPerFat != 0 && bpb.RootEntries == 0)
        return false;
    if (boot[kSignature] != 0x55 || boot[kSignature + 1] != 0xAA)
        return false;
    // The volume as Init sees it must lie inside the partition, its data
    // area inside the volume: anything else is no FAT to trust, and the
    // partition is then scanned raw.
    if (g.dataStart >= g.totalSectors)
        return false;
    // The two sizes are compared in bytes, so a volume whose sector size differs from the disk's
    // is still bounded: 1,000 sectors of 4,096 bytes need 8,000 disk sectors of 512.
    if (g.totalSectors * bps > partitionSectors * diskSectorSize)
        return false;
    return true;
}
}  // namespace

CDiskPartFAT32::CDiskPartFAT32(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector)
    : CDiskPartFAT32(owner, offset, length, bootSector, false)
{
}

CDiskPartFAT32::CDiskPartFAT32(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector,
                               bool fat16)
    : CDiskPartition(owner, offset, length)
{
    // Init's result is not checked here. Init assigns its fields only after every check passes, so
    // a refused boot sector leaves them as they were constructed.
    Init(bootSector, fat16);
}

bool CDiskPartFAT32::IsFatVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors)
{
    return CheckFat(bootSector, diskSectorSize, partitionSectors, false);
}

bool CDiskPartFAT32::Init(const uint8_t* bootSector, bool fat16)
{
    const uint32_t sectorSize = m_Owner.m_nSectorSize;
    // The partition's byte length divided by the disk sector size gives the sector bound that
    // CheckFat compares against; a zero sector size is refused first because it would divide by
    // zero.
    if (sectorSize == 0 || !CheckFat(bootSector, sectorSize, m_nLength / sectorSize, fat16))
        return false;
    const FatGeometry g = Geometry(bootSector, fat16);
    // With mirroring off only the FAT the flags name is current; the
    // others may hold stale chains that would free live clusters.
    uint8_t active = 0;
    const uint16_t flags = fat16 ? 0 : LoadLE16(bootSector + kFat32ExtFlags);
    if (flags & kFat32NoMirroring)
        active = uint8_t(flags & kFat32ActiveFatMask);
    // An active index past the FAT count would point outside the FAT area, so such a volume is
    // refused.
    if (active >= g.bpb.Fats)
        return false;
    m_nActiveFat = active;
    m_nBytesPerSector = g.bpb.BytesPerSector;
    m_nSectorsPerCluster = g.bpb.SectorsPerCluster;
    m_nReservedSectors = g.bpb.ReservedSectors;
    m_nFats = g.bpb.Fats;
    m_nSectorsPerFat = uint32_t(g.sectorsPerFat);
    m_nRootCluster = fat16 ? 0 : LoadLE32(bootSector + kFat32RootCluster);
    m_nRootDirSectors = uint32_t(g.rootDirSectors);
    m_nTotalSectors = g.totalSectors;
    // Clusters after the data area are counted and rounded down: 100,000 total sectors with data
    // at 433 and 8 sectors per cluster give 12,445.
    m_nClusterCount = uint32_t((g.totalSectors - g.dataStart) / m_nSectorsPerCluster);
    return true;
}

uint64_t CDiskPartFAT32::GetDataStartSector()
{
    // These are the sectors from the volume start to cluster 2; on FAT32 m_nRootDirSectors stays
    // 0.
    return uint64_t(m_nReservedSectors) + uint64_t(m_nFats) * m_nSectorsPerFat + m_nRootDirSectors;
}

bool CDiskPartFAT32::ClearBitmap(const uint8_t* list, uint32_t listBytes)
{
    return ClearBitmap_(list, listBytes, 2);
}

bool CDiskPartFAT32::IsChainCluster(uint32_t cluster) const
{
    // The bound is computed in 64 bits, so N + 2 cannot wrap around for a large cluster count.
    return cluster >= 2 && uint64_t(cluster) < uint64_t(m_nClusterCount) + 2 && cluster != kFat32Bad &&
           cluster != kFat32End;
}

bool CDiskPartFAT32::ReadCluster(uint32_t cluster, uint8_t* buffer, uint32_t length)
{
    // Only whole clusters are read, and cluster c lies (c - 2) cluster sizes after the data start.
    if (length != ClusterSize() || cluster < 2 || uint64_t(cluster) >= uint64_t(m_nClusterCount) + 2)
        return false;
    return ReadExact(DataStart() + uint64_t(cluster - 2) * length, buffer, length);
}

bool CDiskPartFAT32::GetNextCluster(uint32_t cluster, uint32_t& next)
{
    if (cluster < 2 || uint64_t(cluster) >= uint64_t(m_nClusterCount) + 2)
        return false;
    // The FAT is read in stretches of 64 KiB, one cached, so that a walk in
    // cluster order reads each part of the FAT once, in reads as large as
    // the disk's blocks; a stretch never reaches past the FAT read.
    const uint32_t item = GetSizeOfFatItem();
    // With 4-byte entries a stretch holds 16,384 entries, so cluster 20,000 is served from the
    // stretch that begins at entry 16,384.
    const uint32_t entries = kFatStretchBytes / item;
    const uint32_t first = cluster - cluster % entries;
    const uint64_t fatBytes = uint64_t(m_nSectorsPerFat) * m_nBytesPerSector;
    // The entry itself must lie inside the FAT; otherwise a cluster count larger than the FAT
    // would read past its end.
    if ((uint64_t(cluster) + 1) * item > fatBytes)
        return false;
    if (m_FatCache.empty() || m_nCacheFirst != first)
    {
        // The last stretch is cut at the FAT end: a 100,000-byte FAT with 4-byte entries gives the
        // stretch at entry 16,384 only 100,000 - 65,536 = 34,464 bytes.
        m_FatCache.resize(size_t(std::min<uint64_t>(kFatStretchBytes, fatBytes - uint64_t(first) * item)));
        const uint64_t fatStart = uint64_t(m_nReservedSectors) + uint64_t(m_nActiveFat) * m_nSectorsPerFat;
        const uint64_t at = fatStart * m_nBytesPerSector + uint64_t(first) * item;
        if (!ReadExact(at, m_FatCache.data(), uint32_t(m_FatCache.size())))
        {
            // A failed read empties the cache, so the next call reads again instead of using a
            // half-filled stretch.
            m_FatCache.clear();
            return false;
        }
        m_nCacheFirst = first;
    }
    const uint8_t* entry = m_FatCache.data() + size_t(cluster - first) * item;
    next = item == 4 ? LoadLE32(entry) : LoadLE16(entry);
    return true;
}

bool CDiskPartFAT32::ReadBitmap()
{
    if (m_nTotalSectors == 0)
        return false;
    const uint32_t item = GetSizeOfFatItem();
    const uint64_t fatBytes = uint64_t(m_nSectorsPerFat) * m_nBytesPerSector;
    const uint64_t end = uint64_t(m_nClusterCount) + 2;
    // The FAT must hold an entry for every cluster below N + 2, or the bitset could not be filled
    // completely.
    if (fatBytes < end * item)
        return false;
    // Entry by entry through the cached stretch, a non-zero entry marks
    // its cluster used; bits gather in words appended to the bitset.
    CClusterBitmap used;
    used.reserve(size_t(m_nClusterCount) + 63);
    uint64_t word = 0;
    for (uint64_t cluster = 2; cluster < end;)
    {
        uint32_t entry = 0;
        // This call is made only to load the stretch that holds the cluster; the entry it returns
        // is not used, because the loop below reads the cached bytes directly.
        if (!GetNextCluster(uint32_t(cluster), entry))  // loads the stretch that holds it
        {
            DropBitmaps();
            return false;
        }
        // The inner walk stops at the end of the cached stretch or at the last cluster, whichever
        // comes first, and the outer loop then loads the next stretch.
        const uint64_t stop = std::min<uint64_t>(end, m_nCacheFirst + m_FatCache.size() / item);
        const uint8_t* p = m_FatCache.data() + (cluster - m_nCacheFirst) * item;
        // The generic lambda is instantiated once for each entry width, so the load function is
        // chosen outside the loop over entries.
        auto mark = [&](auto load) {
            for (; cluster < stop; ++cluster, p += item)
            {
                // Cluster 2 is bit 0 of the first word, so cluster 65 is bit 63 and appends that
                // word.
                const uint64_t bit = (cluster - 2) % 64;
                word |= uint64_t(load(p) != 0) << bit;
                if (bit == 63)
                {
                    used.append(word);
                    word = 0;
                }
            }
        };
        if (item == 4)
            mark(LoadLE32);
        else
            mark(LoadLE16);
    }
    // A partial last word is appended with its unused high bits zero; when the cluster count is a
    // multiple of 64, every word was already appended in the loop.
    if (m_nClusterCount % 64 != 0)
        used.append(word);
    SetBitmaps(std::move(used));
    return true;
}

std::string CDiskPartFAT32::ShortNameKey(const std::wstring& name)
{
    // The name is narrowed and split at its first dot, and each part is upper-cased and cut to 8
    // and 3 characters. A second dot stays in the extension, so "a.b.c" gives "A", seven spaces,
    // then "B.C".
    const std::string narrow = ws2s(name);
    std::string key(kEntryNameBytes, ' ');
    const size_t dot = narrow.find('.');
    const std::string base = narrow.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : narrow.substr(dot + 1);
    for (size_t i = 0; i < base.size() && i < 8; ++i)
        key[i] = char(std::toupper(static_cast<unsigned char>(base[i])));
    for (size_t i = 0; i < ext.size() && i < 3; ++i)
        key[8 + i] = char(std::toupper(static_cast<unsigned char>(ext[i])));
    return key;
}

const uint8_t* CDiskPartFAT32::FindDirInBuf(const std::wstring& name, const uint8_t* buffer, uint32_t length,
                                            bool* endSeen)
{
    if (endSeen)
        *endSeen = false;
    const std::string key = ShortNameKey(name);
    // Only whole 32-byte entries are scanned; a partial entry at the end of the buffer is ignored.
    for (uint32_t i = 0; i < length / kDirEntryBytes; ++i)
    {
        const uint8_t* entry = buffer + size_t(i) * kDirEntryBytes;
        // The end marker stops the search, and endSeen tells FindRootEntry not to follow the chain
        // into further clusters.
        if (entry[0] == kEntryEnd)
        {
            if (endSeen)
                *endSeen = true;
            return nullptr;
        }
        // A deleted entry may still name clusters that now belong to live
        // files; long-name parts, labels and directories are no file.
        const uint8_t attributes = entry[kEntryAttributes];
        if (entry[0] == kEntryDeleted || (attributes & kAttrLongName) == kAttrLongName ||
            (attributes & (kAttrVolumeLabel | kAttrDirectory)) != 0)
            continue;
        // The comparison is on the raw 11 bytes, so only an exact space-padded upper-case match
        // counts.
        if (std::memcmp(entry, key.data(), kEntryNameBytes) == 0)
            return entry;
    }
    return nullptr;
}

bool CDiskPartFAT32::CopyEntry(const uint8_t* found, uint8_t* entry)
{
    if (!found)
        return false;
    std::memcpy(entry, found, kDirEntryBytes);
    return true;
}

bool CDiskPartFAT32::FindRootEntry(const std::wstring& name, uint8_t* entry)
{
    // One cluster-sized buffer is reused for every cluster of the root directory's chain.
    std::vector<uint8_t> cluster(ClusterSize());
    uint32_t at = m_nRootCluster;
    for (uint64_t steps = 0;; ++steps)
    {
        if (!IsChainCluster(at))
            return false;
        if (steps >= m_nClusterCount)
        {
            m_bDamaged = true;  // the directory's chain loops
            return false;
        }
        if (!ReadCluster(at, cluster.data(), uint32_t(cluster.size())))
            return false;
        bool end = false;
        if (CopyEntry(FindDirInBuf(name, cluster.data(), uint32_t(cluster.size()), &end), entry))
            return true;
        // GetNextCluster writes the next cluster into at; an end or bad value then fails
        // IsChainCluster at the top of the loop.
        if (end || !GetNextCluster(at, at))
            return false;
    }
}

bool CDiskPartFAT32::GetFileCluster(const std::wstring& name, uint8_t* list, uint32_t listBytes, uint32_t& done)
{
    done = 0;
    if (m_nTotalSectors == 0)
        return false;
    uint8_t entry[kDirEntryBytes];
    if (!FindRootEntry(name, entry))
        return false;
    // The first cluster joins its high and low halves: high 0x0001 and low 0x0002 give cluster
    // 65,538.
    uint32_t cluster = uint32_t(LoadLE16(entry + kEntryClusterHigh)) << 16 | LoadLE16(entry + kEntryClusterLow);
    // Clusters past the file's size belong to no part of it: a chain that
    // runs on is damaged or cross-linked, and those clusters stay data.
    const uint64_t k = ClusterSize();
    // This is the number of clusters the file size needs, rounded up: 10,000 bytes in 4,096-byte
    // clusters need 3.
    const uint64_t wanted = (uint64_t(LoadLE32(entry + kEntrySize)) + k - 1) / k;
    std::vector<tag_ClusterRun> runs;
    uint64_t taken = 0;
    // The walk goes on past the needed clusters, so a chain that loops is still caught after the
    // file's clusters are taken.
    for (uint64_t steps = 0; IsChainCluster(cluster); ++steps)
    {
        if (steps >= m_nClusterCount)
        {
            m_bDamaged = true;  // the chain loops
            return false;
        }
        if (taken < wanted)
        {
            // Consecutive clusters extend the last run: clusters 5, 6, 7 and 10 give the runs (5,
            // 3) and (10, 1).
            if (!runs.empty() && uint64_t(runs.back().first) + runs.back().count == cluster)
                ++runs.back().count;
            else
                runs.push_back({cluster, 1});
            ++taken;
        }
        if (!GetNextCluster(cluster, cluster))
            return false;
    }
    // An entry whose first cluster is 0 fails IsChainCluster, skips the loop, and hands Store no
    // runs.
    return tag_ClusterList::Store(runs, list, listBytes, done);
}

CDiskPartFAT16::CDiskPartFAT16(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector)
    : CDiskPartFAT32(owner, offset, length, bootSector, true)
{
}

bool CDiskPartFAT16::IsFatVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors)
{
    return CheckFat(bootSector, diskSectorSize, partitionSectors, true);
}

bool CDiskPartFAT16::FindRootEntry(const std::wstring& name, uint8_t* entry)
{
    // The root directory is the fixed region right after the FATs.
    const uint64_t bytes = uint64_t(m_nRootDirSectors) * m_nBytesPerSector;
    std::vector<uint8_t> root(bytes);
    // The root region begins after the reserved sectors and all the FAT copies.
    const uint64_t at = (uint64_t(m_nReservedSectors) + uint64_t(m_nFats) * m_nSectorsPerFat) * m_nBytesPerSector;
    // A zero root size fails before any read is made; the region is fixed, so there is no chain
    // that could loop.
    if (bytes == 0 || !ReadExact(at, root.data(), uint32_t(bytes)))
        return false;
    // Without endSeen, the whole fixed region is searched unless an end marker comes first.
    return CopyEntry(FindDirInBuf(name, root.data(), uint32_t(bytes)), entry);
}
