/*
 * Gives a partition a window on its owner disk and keeps its cluster bitmaps. Reads and writes
 * take partition-relative offsets, are cut at the partition end and are shifted by the partition
 * offset. InitBitmap gets the used bitmap from the derived reader's ReadBitmap, then clears the
 * clusters of the dropped system files, keeping the free bitmap the complement of the used one.
 * The data-span queries take absolute disk offsets and fail until bitmaps exist. tag_ClusterList
 * packs runs as a count followed by one record per run, each holding a first cluster and a cluster
 * count of 4 bytes each.
 */
#include "OrvaneDll/disk/DiskPartition.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"

namespace
{
// BIOS parameter block offsets in the boot sector.
constexpr uint32_t kBpbBytesPerSector = 11;
constexpr uint32_t kBpbSectorsPerCluster = 13;
constexpr uint32_t kBpbReservedSectors = 14;
constexpr uint32_t kBpbFats = 16;
constexpr uint32_t kBpbRootEntries = 17;
constexpr uint32_t kBpbSectors = 19;
constexpr uint32_t kBpbMedia = 21;
constexpr uint32_t kBpbSectorsPerFat = 22;
constexpr uint32_t kBpbSectorsPerTrack = 24;
constexpr uint32_t kBpbHeads = 26;
constexpr uint32_t kBpbHiddenSectors = 28;
constexpr uint32_t kBpbLargeSectors = 32;
constexpr uint32_t kBpbEnd = 36;
// The parameter block ends right after the 4-byte LargeSectors field.
static_assert(kBpbLargeSectors + 4 == kBpbEnd);

// The system files whose clusters are not worth copying.
const wchar_t* const kDroppedFiles[] = {L"pagefile.sys", L"hiberfil.sys", L"swapfile.sys"};
}  // namespace

// Both the run count and the byte total are clamped, so a size that cannot fit reads as
// UINT32_MAX, which Store rejects.
uint32_t tag_ClusterList::SizeOf(uint64_t runs)
{
    const uint64_t bytes = kCountBytes + kRunBytes * std::min<uint64_t>(runs, UINT32_MAX);
    return uint32_t(std::min<uint64_t>(bytes, UINT32_MAX));
}

bool tag_ClusterList::Store(const std::vector<tag_ClusterRun>& runs, uint8_t* list, uint32_t listBytes,
                            uint32_t& done)
{
    // The needed size goes to `done` even when the buffer is too small, so a caller can retry with
    // that many bytes, as InitBitmap does.
    done = SizeOf(runs.size());
    if (!list || listBytes < done || done == UINT32_MAX)
        return false;
    const uint32_t count = uint32_t(runs.size());
    std::memcpy(list, &count, kCountBytes);
    for (size_t i = 0; i < runs.size(); ++i)
    {
        std::memcpy(list + kCountBytes + kRunBytes * i, &runs[i].first, 4);
        std::memcpy(list + kCountBytes + kRunBytes * i + 4, &runs[i].count, 4);
    }
    return true;
}

std::vector<tag_ClusterRun> tag_ClusterList::Load(const uint8_t* list, uint32_t listBytes)
{
    std::vector<tag_ClusterRun> runs;
    if (!list || listBytes < kCountBytes)
        return runs;
    uint32_t count = 0;
    std::memcpy(&count, list, kCountBytes);
    // The stored count is used only as far as listBytes holds whole run records; a larger count is
    // cut down.
    count = std::min<uint32_t>(count, (listBytes - kCountBytes) / kRunBytes);
    runs.resize(count);
    for (uint32_t i = 0; i < count; ++i)
    {
        std::memcpy(&runs[i].first, list + kCountBytes + kRunBytes * i, 4);
        std::memcpy(&runs[i].count, list + kCountBytes + kRunBytes * i + 4, 4);
    }
    return runs;
}

CDiskPartition::CDiskPartition(CDiskPartitions& owner, uint64_t offset, uint64_t length)
    : m_Owner(owner), m_nOffset(offset), m_nLength(length), m_nBytesPerSector(owner.m_nSectorSize)
{
}

bool CDiskPartition::ReadBitmap()
{
    return false;
}

bool CDiskPartition::ClearBitmap(const uint8_t* list, uint32_t listBytes)
{
    return ClearBitmap_(list, listBytes, 0);
}

bool CDiskPartition::GetFileCluster(const std::wstring&, uint8_t*, uint32_t, uint32_t& done)
{
    done = 0;
    return false;
}

bool CDiskPartition::ExportFile()
{
    return false;
}

uint64_t CDiskPartition::GetDataStartSector()
{
    return 0;
}

bool CDiskPartition::Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) const
{
    done = 0;
    if (offset >= m_nLength)
        return false;
    // A read running past the end is shortened: with a length of 4096, an offset of 4000 and 1000
    // bytes asked, only 96 bytes are requested.
    const uint32_t n = uint32_t(std::min<uint64_t>(length, m_nLength - offset));
    return m_Owner.Read(m_nOffset + offset, buffer, n, done);
}

bool CDiskPartition::Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done)
{
    done = 0;
    if (offset >= m_nLength)
        return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, m_nLength - offset));
    return m_Owner.Write(m_nOffset + offset, buffer, n, done);
}

bool CDiskPartition::FlushFileBuffers()
{
    return m_Owner.FlushFileBuffers();
}

bool CDiskPartition::OpenShadowDisk(const std::wstring&, const std::wstring&)
{
    return false;
}

bool CDiskPartition::ReadExact(uint64_t offset, void* buffer, uint32_t length) const
{
    uint32_t done = 0;
    // A read shortened at the partition end counts as a failure here.
    return Read(offset, buffer, length, done) && done == length;
}

void CDiskPartition::SetBitmaps(CClusterBitmap used)
{
    used.resize(m_nClusterCount);
    m_UsedBitmap = std::move(used);
    // The free bitmap is built by flipping the used one, so the two stay complementary;
    // ClearBitmap_ keeps this by changing both together.
    m_FreeBitmap = m_UsedBitmap;
    m_FreeBitmap.flip();
    m_bBitmaps = true;
}

void CDiskPartition::DropBitmaps()
{
    m_UsedBitmap.clear();
    m_FreeBitmap.clear();
    m_bBitmaps = false;
}

bool CDiskPartition::HasBitmaps() const
{
    // The size checks reject bitmaps left from an older cluster count.
    return m_bBitmaps && ClusterSize() > 0 && m_UsedBitmap.size() == m_nClusterCount &&
           m_FreeBitmap.size() == m_nClusterCount;
}

uint64_t CDiskPartition::DataStart()
{
    return GetDataStartSector() * m_nBytesPerSector;
}

bool CDiskPartition::InitBitmap()
{
    m_bDamaged = false;
    DropBitmaps();
    if (!ReadBitmap())
        return false;
    for (const wchar_t* name : kDroppedFiles)
    {
        std::vector<uint8_t> list(kFirstListBytes);
        uint32_t done = 0;
        // The first try uses kFirstListBytes; when the list is too long, `done` holds the needed
        // size and the lookup is repeated once with a buffer of exactly that size. A lookup that
        // fails with `done` at zero is skipped.
        if (GetFileCluster(name, list.data(), uint32_t(list.size()), done))
            ClearBitmap(list.data(), uint32_t(list.size()));
        else if (done > 0 && !m_bDamaged)
        {
            list.resize(done);
            if (GetFileCluster(name, list.data(), uint32_t(list.size()), done))
                ClearBitmap(list.data(), uint32_t(list.size()));
        }
        // m_bDamaged is reset at the start and checked after each file, so damage found during any
        // lookup discards the whole bitmap.
        if (m_bDamaged)
        {
            // A lookup that met broken structures may have missed live
            // clusters or found stale ones: nothing here can be trusted.
            DropBitmaps();
            return false;
        }
    }
    return true;
}

uint64_t CDiskPartition::GetValidDataSize()
{
    const uint64_t k = ClusterSize();
    if (!HasBitmaps())
    {
        ORVANE_LOG(L"CDiskPartition ClusterCount:" << m_nClusterCount << L", ClusterSize: " << k
                                                   << L", Bitmaps size : " << m_UsedBitmap.size());
        return 0;
    }
    // Readers keep their cluster area inside the partition; the guard only
    // keeps a broken one from wrapping.
    const uint64_t area = m_nClusterCount * k;
    const uint64_t outside = m_nLength > area ? m_nLength - area : 0;
    // Bytes outside the cluster area count as data in full. With a length of 1,000,000 and 200
    // clusters of 4096 (819,200 bytes), 180,800 bytes lie outside, and 50 used clusters add
    // 204,800, giving 385,600.
    return outside + k * m_UsedBitmap.count();
}

bool CDiskPartition::ClearBitmap_(const uint8_t* list, uint32_t listBytes, uint32_t base)
{
    if (!HasBitmaps())
        return false;
    for (const tag_ClusterRun& run : tag_ClusterList::Load(list, listBytes))
    {
        // Bits from first - base on; a run that starts below the first
        // cluster number keeps only its part from there.
        const int64_t start = int64_t(run.first) - base;
        // With base 12, a run starting at 10 with 5 clusters gives start -2, so bits 0 to 2 are
        // cleared; the end is also held to the cluster count.
        const uint64_t first = uint64_t(std::max<int64_t>(start, 0));
        const uint64_t end = std::min<uint64_t>(uint64_t(std::max<int64_t>(start + run.count, 0)), m_nClusterCount);
        if (first >= end)
            continue;
        m_UsedBitmap.reset(size_t(first), size_t(end - first));
        m_FreeBitmap.set(size_t(first), size_t(end - first), true);
    }
    return true;
}

bool CDiskPartition::FindNextDataOffset(uint64_t offset, uint64_t& next, bool& hasData)
{
    if (m_nLength == 0 || offset < m_nOffset || offset - m_nOffset >= m_nLength)
        return false;
    if (!HasBitmaps())
        return false;
    // `a` is partition-relative; the result is made absolute again at the end.
    const uint64_t a = offset - m_nOffset;
    const uint64_t k = ClusterSize();
    const uint64_t d = DataStart();
    const uint64_t areaEnd = d + m_nClusterCount * k;
    // Everything before the cluster area counts as data up to its start, and everything after it
    // counts as data up to the partition end.
    if (a < d)
    {
        next = d;
        hasData = true;
    }
    else if (a >= areaEnd)
    {
        next = m_nLength;
        hasData = true;
    }
    else
    {
        const size_t w = size_t((a - d) / k);
        const bool used = m_UsedBitmap.test(w);
        // For a used cluster the free bitmap is searched, and for a free one the used bitmap, so
        // `stop` is the first cluster after `w` whose state differs, or the area end. With k 4096
        // and a = d + 10000, w is 2.
        const size_t change = used ? m_FreeBitmap.find_next(w) : m_UsedBitmap.find_next(w);
        const uint64_t stop = change == CClusterBitmap::npos ? m_nClusterCount : change;
        next = d + k * stop;
        hasData = used;
    }
    next += m_nOffset;
    return true;
}

bool CDiskPartition::CheckDataIn(uint64_t offset, uint64_t length) const
{
    if (length == 0 || offset >= m_nOffset + m_nLength)
        return false;
    // The second test admits a range that starts before the partition but reaches into it: with
    // the partition at 1000, offset 900 and length 150 overlap, since 100 < 150.
    return offset >= m_nOffset || m_nOffset - offset < length;
}

bool CDiskPartition::CheckDataExist(uint64_t offset, uint64_t length, uint64_t* dataBytes)
{
    if (dataBytes)
        *dataBytes = 0;
    if (!CheckDataIn(offset, length) || !HasBitmaps())
        return false;
    // The walk is cut to the partition, and each span from FindNextDataOffset counts only up to
    // `end`.
    uint64_t at = std::max(offset, m_nOffset);
    const uint64_t end = std::min(offset + length, m_nOffset + m_nLength);
    uint64_t count = 0;
    while (at < end)
    {
        uint64_t next = 0;
        bool data = false;
        if (!FindNextDataOffset(at, next, data))
            break;
        if (data)
            count += std::min(next, end) - at;
        at = next;
    }
    if (dataBytes)
        *dataBytes = count;
    return count > 0;
}

bool CDiskPartition::FindNextDataExist(uint64_t offset, uint64_t& next)
{
    // The search starts one byte after `offset`, so it fails when that byte lies past the
    // partition.
    if (offset < m_nOffset || offset - m_nOffset + 1 >= m_nLength)
        return false;
    uint64_t at = offset + 1;
    while (at < m_nOffset + m_nLength)
    {
        uint64_t end = 0;
        bool data = false;
        if (!FindNextDataOffset(at, end, data))
            return false;
        if (data)
        {
            // The returned offset is where the walk stood, which is offset + 1 itself when that
            // byte already lies in data.
            next = at;
            return true;
        }
        at = end;
    }
    return false;
}

void CDiskPartition::UnpackBiosParameterBlock(const uint8_t* packed, BIOS_PARAMETER_BLOCK_& bpb)
{
    // Each field is read at its fixed boot sector offset, with the multi-byte ones taken
    // little-endian.
    bpb.BytesPerSector = LoadLE16(packed + kBpbBytesPerSector);
    bpb.SectorsPerCluster = packed[kBpbSectorsPerCluster];
    bpb.ReservedSectors = LoadLE16(packed + kBpbReservedSectors);
    bpb.Fats = packed[kBpbFats];
    bpb.RootEntries = LoadLE16(packed + kBpbRootEntries);
    bpb.Sectors = LoadLE16(packed + kBpbSectors);
    bpb.Media = packed[kBpbMedia];
    bpb.SectorsPerFat = LoadLE16(packed + kBpbSectorsPerFat);
    bpb.SectorsPerTrack = LoadLE16(packed + kBpbSectorsPerTrack);
    bpb.Heads = LoadLE16(packed + kBpbHeads);
    bpb.HiddenSectors = LoadLE32(packed + kBpbHiddenSectors);
    bpb.LargeSectors = LoadLE32(packed + kBpbLargeSectors);
}
