/*
 * Reads NTFS volumes for the allocation layer. IsNtfsVolume and Init check a boot sector and take
 * its cluster, MFT, record and index-block sizes. ReadMFT reads the MFT's own record and finds any
 * other record through that record's data attribute, applying fix-ups to each. FindFileInMFT looks
 * a name up in a directory's index root and, when the root says so, in the index blocks its bitmap
 * marks as used. ReadBitmap copies $Bitmap into the used-cluster bitset, and GetFileCluster
 * resolves a root-directory name to its record and lists the runs of its data attribute.
 * Structural faults set m_bDamaged as well as returning false.
 */
#include "OrvaneDll/disk/DiskPartNTFS.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneDll/disk/NtfsRecord.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"

namespace
{
// Boot sector.
constexpr uint32_t kOem = 3;
// The sector size is read as the high byte times 256, and a non-zero low byte is refused, so only
// multiples of 256 can pass.
constexpr uint32_t kBytesPerSectorLow = 11;
constexpr uint32_t kBytesPerSectorHigh = 12;
constexpr uint32_t kSectorsPerCluster = 13;
constexpr uint32_t kTotalSectors = 40;
constexpr uint32_t kMftCluster = 48;
constexpr uint32_t kMirrorCluster = 56;
constexpr uint32_t kRecordSizeCode = 64;
constexpr uint32_t kIndexSizeCode = 68;
constexpr uint32_t kSignature = 510;
// The total sector count, the MFT cluster and the mirror cluster are three adjacent 64-bit fields.
static_assert(kTotalSectors + 8 == kMftCluster && kMftCluster + 8 == kMirrorCluster);

// Index header, inside the index root value and an index block.
constexpr uint32_t kRootIndexHeader = 16;
// The index header begins 16 bytes into an index root value and 24 bytes into an index block.
constexpr uint32_t kBlockIndexHeader = 24;
constexpr uint32_t kHdrEntriesOffset = 0;
constexpr uint32_t kHdrIndexLength = 4;
constexpr uint32_t kHdrFlags = 12;
constexpr uint32_t kIndexHeaderBytes = 16;
constexpr uint8_t kHasIndexBlocks = 0x01;

// Index entry.
constexpr uint32_t kEntryReference = 0;
constexpr uint32_t kEntryLength = 8;
constexpr uint32_t kEntryFlags = 12;
constexpr uint32_t kEntryHeaderBytes = 16;
constexpr uint32_t kEntryNameLength = 80;
constexpr uint32_t kEntryName = 82;
constexpr uint8_t kEntryLast = 0x02;
static_assert(kEntryHeaderBytes <= kEntryNameLength);

// A bitmap of index blocks larger than this (8 M blocks) is not believed.
constexpr uint64_t kMaxIndexBitmapBytes = 1 << 20;

bool IsPowerOfTwoUpTo128(uint32_t v)
{
    return v >= 1 && v <= 128 && (v & (v - 1)) == 0;
}

bool ValidSizeCode(uint8_t v)
{
    // The code is either a byte code from 0xE1 to 0xF7, meaning 2 to the power (256 - code) bytes
    // (0xF6 gives 1,024), or a cluster count that is a power of two up to 64.
    return (v >= 0xE1 && v <= 0xF7) || (v <= 64 && v != 0 && (v & (v - 1)) == 0);
}

// Sectors of a record or index block from its size code.
uint64_t SizeCodeSectors(uint8_t code, uint32_t bytesPerSector, uint32_t sectorsPerCluster)
{
    // With 512-byte sectors, byte code 0xF6 gives 1,024 / 512 = 2 sectors; a plain count of 1 at 8
    // sectors per cluster gives 8.
    if (code >= 0xE1)
        return (uint64_t(1) << (256 - code)) / bytesPerSector;
    return uint64_t(code) * sectorsPerCluster;
}

bool AtMost(uint64_t cluster, uint32_t sectorsPerCluster, uint64_t limit)
{
    // Dividing the limit, instead of multiplying the cluster, keeps a huge cluster number from
    // overflowing the product.
    return cluster <= limit / sectorsPerCluster;
}

wchar_t FoldAscii(uint32_t c)
{
    // Only ASCII capitals fold to lower case; every other character compares exactly.
    return wchar_t(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// Offsets of the entries of an index header that lies `header` bytes into
// a buffer of `bytes`; false when they do not fit.
bool EntryBounds(const uint8_t* buffer, uint32_t bytes, uint32_t header, uint32_t& first, uint32_t& end)
{
    // The sum is taken in 64 bits, so a header offset near the top of the range cannot wrap.
    if (uint64_t(header) + kIndexHeaderBytes > bytes)
        return false;
    const uint64_t entries = LoadLE32(buffer + header + kHdrEntriesOffset);
    const uint64_t used = LoadLE32(buffer + header + kHdrIndexLength);
    // The entries must begin after the 16-byte header and must end within both the used length and
    // the buffer.
    if (entries < kIndexHeaderBytes || entries > used || header + used > bytes)
        return false;
    first = uint32_t(header + entries);
    end = uint32_t(header + used);
    return true;
}
}  // namespace

CDiskPartNTFS::CDiskPartNTFS(CDiskPartitions& owner, uint64_t offset, uint64_t length, const uint8_t* bootSector)
    : CDiskPartition(owner, offset, length)
{
    // When Init refuses the volume, both counts are zeroed, so ReadBitmap and GetFileCluster
    // refuse the partition.
    if (!Init(bootSector))
    {
        m_nTotalSectors = 0;
        m_nClusterCount = 0;
    }
}

bool CDiskPartNTFS::IsNtfsVolume(const uint8_t* bootSector, uint32_t diskSectorSize, uint64_t partitionSectors)
{
    const uint8_t* b = bootSector;
    if (!b || std::memcmp(b + kOem, "NTFS    ", 8) != 0)
        return false;
    // The high byte times 256 gives the sector size, which must match the disk's sector size and
    // be at most 4096.
    const uint32_t bps = uint32_t(b[kBytesPerSectorHigh]) * 256;
    if (b[kBytesPerSectorLow] != 0 || bps == 0 || bps != diskSectorSize || bps > 4096)
        return false;
    const uint32_t spc = b[kSectorsPerCluster];
    if (!IsPowerOfTwoUpTo128(spc))
        return false;
    // Each of these boot-sector bytes must be zero for the check to pass.
    for (uint32_t i : {14, 15, 16, 17, 18, 19, 20, 22, 23, 32, 33, 34, 35})
        if (b[i] != 0)
            return false;
    // The total sector count must fit the partition, and the MFT and mirror cluster numbers must
    // fit it as clusters.
    if (LoadLE64(b + kTotalSectors) > partitionSectors || !AtMost(LoadLE64(b + kMftCluster), spc, partitionSectors) ||
        !AtMost(LoadLE64(b + kMirrorCluster), spc, partitionSectors))
        return false;
    if (!ValidSizeCode(b[kRecordSizeCode]) || !ValidSizeCode(b[kIndexSizeCode]))
        return false;
    return b[kSignature] == 0x55 && b[kSignature + 1] == 0xAA;
}

bool CDiskPartNTFS::Init(const uint8_t* bootSector)
{
    const uint32_t sectorSize = m_Owner.m_nSectorSize;
    if (sectorSize == 0 || !IsNtfsVolume(bootSector, sectorSize, m_nLength / sectorSize))
        return false;
    const uint32_t bps = uint32_t(bootSector[kBytesPerSectorHigh]) * 256;
    const uint32_t spc = bootSector[kSectorsPerCluster];
    const uint64_t total = LoadLE64(bootSector + kTotalSectors);
    // Clusters are rounded down: 1,000,001 sectors at 8 per cluster give 125,000.
    const uint64_t clusters = total / spc;
    const uint64_t recordSectors = SizeCodeSectors(bootSector[kRecordSizeCode], bps, spc);
    const uint64_t indexSectors = SizeCodeSectors(bootSector[kIndexSizeCode], bps, spc);
    // Records and index blocks carry fix-ups per 512 bytes; cluster
    // numbers here are 32-bit.
    auto servable = [&](uint64_t sectors) {
        const uint64_t bytes = sectors * bps;
        return sectors > 0 && bytes <= kMaxStructureBytes && bytes % ntfs::kFixupStride == 0;
    };
    if (clusters > UINT32_MAX || !servable(recordSectors) || !servable(indexSectors))
        return false;
    m_nBytesPerSector = bps;
    m_nSectorsPerCluster = uint8_t(spc);
    m_nTotalSectors = total;
    m_nClusterCount = uint32_t(clusters);
    // The MFT start is converted from clusters to sectors: cluster 786,432 at 8 sectors per
    // cluster is sector 6,291,456.
    m_nMFTStartSector = uint64_t(spc) * LoadLE64(bootSector + kMftCluster);
    m_nSectorsPerMFTRecord = uint32_t(recordSectors);
    m_nSectorsPerIndexBlock = uint32_t(indexSectors);
    ORVANE_LOG(L"CDiskPartNTFS init TotalSectors:" << m_nTotalSectors << L", TotalClusters: " << m_nClusterCount
                                                   << L", Bitmaps size : " << m_UsedBitmap.size());
    return true;
}

bool CDiskPartNTFS::ExportFile()
{
    return false;
}

const uint8_t* CDiskPartNTFS::FindAttrib(uint32_t type, const uint8_t* record, uint32_t recordBytes)
{
    if (!record || recordBytes < 80)
        return nullptr;
    uint32_t at = 0;
    // A Damaged walk marks the partition; End and Found differ only in what is returned.
    switch (ntfs::FindAttribute(record, recordBytes, type, at))
    {
    case ntfs::Walk::Found:
        return record + at;
    case ntfs::Walk::Damaged:
        m_bDamaged = true;
        return nullptr;
    case ntfs::Walk::End:
        break;
    }
    return nullptr;
}

uint64_t CDiskPartNTFS::GetAttribDataSize(const uint8_t* attribute)
{
    // A non-resident attribute gives its stream's data size, and a resident one gives its value
    // length.
    if (attribute[ntfs::kAttrNonResident] != 0)
        return LoadLE64(attribute + ntfs::kAttrDataSize);
    return LoadLE32(attribute + ntfs::kAttrValueLength);
}

uint32_t CDiskPartNTFS::GetClusterFromStream(const uint8_t* attribute, uint64_t vcn)
{
    const uint8_t* runs = nullptr;
    size_t bytes = 0;
    uint64_t firstVcn = 0;
    // The runs are decoded from the start on every call, so each lookup walks every run before the
    // wanted VCN; ReadAttrib calls this once per cluster.
    if (!ntfs::AttributeRuns(attribute, runs, bytes, firstVcn))
        return kNoCluster;
    ntfs::CRunDecoder decoder(runs, bytes, firstVcn);
    ntfs::DataRun run;
    while (true)
    {
        switch (decoder.Next(run))
        {
        case ntfs::Walk::End:
            return kNoCluster;
        case ntfs::Walk::Damaged:
            m_bDamaged = true;
            return kNoCluster;
        case ntfs::Walk::Found:
            break;
        }
        // A sparse run has no cluster on disk. A VCN below the current run's start lies in no run
        // that the list describes.
        if (run.sparse || vcn < run.vcn)
            return kNoCluster;
        // With a run at VCN 10 of length 5 starting at LCN 100, VCN 12 maps to 102.
        if (vcn - run.vcn < run.length)
        {
            // Beyond 32 bits the cluster cannot be named: the read fails.
            const uint64_t lcn = uint64_t(run.lcn) + (vcn - run.vcn);
            // kNoCluster is also the failure value, so an LCN equal to it cannot be returned
            // either.
            if (run.lcn < 0 || lcn >= kNoCluster)
                return kNoCluster;
            return uint32_t(lcn);
        }
    }
}

bool CDiskPartNTFS::RunsToList(const uint8_t* attribute, uint8_t* list, uint32_t listBytes, uint32_t& done)
{
    done = 0;
    const uint8_t* runs = nullptr;
    size_t bytes = 0;
    uint64_t firstVcn = 0;
    if (!ntfs::AttributeRuns(attribute, runs, bytes, firstVcn))
        return false;
    ntfs::CRunDecoder decoder(runs, bytes, firstVcn);
    std::vector<tag_ClusterRun> out;
    ntfs::DataRun run;
    bool listing = true;
    for (ntfs::Walk step; (step = decoder.Next(run)) != ntfs::Walk::End;)
    {
        // The list is decoded to its end even past a sparse run: one that
        // has no end is damaged, whatever came before.
        if (step == ntfs::Walk::Damaged)
        {
            m_bDamaged = true;
            return false;
        }
        // Once a sparse run appears, neither it nor any later run is listed, although decoding
        // goes on to the end.
        listing = listing && !run.sparse;
        if (!listing)
            continue;
        // A run that 32-bit cluster numbers cannot name is not listed at
        // all: its clusters stay data.
        if (run.lcn < 0 || uint64_t(run.lcn) + run.length > uint64_t(UINT32_MAX) + 1)
            return false;
        out.push_back({uint32_t(run.lcn), uint32_t(run.length)});
    }
    return tag_ClusterList::Store(out, list, listBytes, done);
}

bool CDiskPartNTFS::ReadAttrib(const uint8_t* attribute, uint64_t offset, uint8_t* buffer, uint32_t length,
                               uint32_t& done)
{
    done = 0;
    // A resident value is copied straight from the attribute, starting at its value offset.
    if (attribute[ntfs::kAttrNonResident] == 0)
    {
        const uint32_t valueLength = LoadLE32(attribute + ntfs::kAttrValueLength);
        // An offset equal to the value length reads nothing and succeeds; an offset past it fails.
        if (offset > valueLength)
            return false;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, valueLength - offset));
        if (n == 0)
            return true;  // the buffer may be null then
        std::memcpy(buffer, attribute + LoadLE16(attribute + ntfs::kAttrValueOffset) + offset, n);
        done = n;
        return true;
    }
    const uint64_t size = GetAttribDataSize(attribute);
    const uint64_t k = ClusterSize();
    // An offset past the data size fails; an offset equal to it returns true with done at 0.
    if (size < offset || k == 0)
        return false;
    const uint32_t n = uint32_t(std::min<uint64_t>(length, size - offset));
    if (n == 0)
        return true;
    const uint64_t end = offset + n;
    // For example, offset 1,000 and 10,000 bytes in 4,096-byte clusters give end 11,000 and
    // wholeEnd 2. The head takes 3,096 bytes from VCN 0, VCN 1 is read whole, and the tail takes
    // 2,808 bytes from VCN 2.
    const uint64_t wholeEnd = end / k;
    uint64_t vcn = offset / k;
    const uint64_t skip = offset % k;
    uint32_t at = 0;
    std::vector<uint8_t> cluster;
    // readPart goes through a cluster-sized scratch buffer, because only part of that cluster
    // belongs to the caller's range.
    auto readPart = [&](uint64_t from, uint32_t count) {
        const uint32_t lcn = GetClusterFromStream(attribute, vcn);
        if (lcn == kNoCluster)
            return false;
        cluster.resize(k);
        if (!ReadExact(lcn * k, cluster.data(), uint32_t(k)))
            return false;
        std::memcpy(buffer + at, cluster.data() + from, count);
        at += count;
        ++vcn;
        return true;
    };
    // The head is also cut by n, so a read inside one cluster is finished here: offset 100 with 50
    // bytes leaves wholeEnd at 0 and nothing for the tail.
    if (skip != 0 && !readPart(skip, uint32_t(std::min<uint64_t>(n, k - skip))))
        return false;
    while (vcn < wholeEnd)
    {
        const uint32_t lcn = GetClusterFromStream(attribute, vcn);
        if (lcn == kNoCluster)
            return false;
        // Adjacent clusters are read together, up to 64 KiB at a time.
        uint64_t count = 1;
        // Grouping stops at 64 KiB of clusters or at the first LCN that breaks the sequence;
        // clusters over 32 KiB are read one at a time.
        if (k <= 32 * 1024)
            while (count < 65536 / k && vcn + count < wholeEnd &&
                   GetClusterFromStream(attribute, vcn + count) == lcn + count)
                ++count;
        if (!ReadExact(uint64_t(lcn) * k, buffer + at, uint32_t(count * k)))
            return false;
        at += uint32_t(count * k);
        vcn += count;
    }
    // The tail reads the part of cluster wholeEnd that the range still covers.
    if (at < n && !readPart(0, n - at))
        return false;
    done = n;
    return true;
}

bool CDiskPartNTFS::ReadMFT(uint32_t record, uint8_t* buffer, uint32_t bufferBytes)
{
    const uint32_t r = RecordBytes();
    if (!buffer || r == 0 || bufferBytes < r)
        return false;
    std::vector<uint8_t> mft(r);
    // The record at the MFT start is read by its position; its data attribute then locates every
    // other record.
    const uint64_t start = m_nMFTStartSector * m_nBytesPerSector;
    uint32_t done = 0;
    if (!Read(start, mft.data(), r, done) || done != r)
    {
        ORVANE_LOG(L"CDiskPartNTFS ReadMFT failed! start offset: " << start << L", prepare buffer size:" << r
                                                                   << L", dwReaded: " << done);
        return false;
    }
    if (!ntfs::ApplyFixups(mft.data(), r, "FILE"))
    {
        m_bDamaged = true;
        return false;
    }
    // For the MFT's own record, the fixed-up copy is returned without a second lookup.
    if (record == kRecordMft)
    {
        std::memcpy(buffer, mft.data(), r);
        return true;
    }
    const uint8_t* data = FindAttrib(ntfs::kTypeData, mft.data(), r);
    // Record n lies n record sizes into the MFT's data stream: record 5 with 1,024-byte records
    // starts at byte 5,120.
    if (!data || !ReadAttrib(data, uint64_t(record) * r, buffer, r, done) || done != r)
        return false;
    if (!ntfs::ApplyFixups(buffer, r, "FILE"))
    {
        m_bDamaged = true;
        return false;
    }
    return true;
}

const uint8_t* CDiskPartNTFS::FindFileInIndex(const uint8_t* entries, const uint8_t* end, const std::wstring& name)
{
    const uint8_t* at = entries;
    while (true)
    {
        // Each step first needs room for an entry header, so an index that lacks its last-entry
        // flag is caught at its end instead of being read past it.
        const size_t left = size_t(end - at);
        if (left < kEntryHeaderBytes)
        {
            m_bDamaged = true;  // no last entry before the end
            return nullptr;
        }
        // The entry flagged as last ends the list without a name comparison.
        if (at[kEntryFlags] & kEntryLast)
            return nullptr;
        const uint32_t length = LoadLE16(at + kEntryLength);
        // A length below the name offset cannot hold a name, and a zero length would never advance
        // the walk; both mark damage.
        if (length < kEntryName || length > left)
        {
            m_bDamaged = true;
            return nullptr;
        }
        const uint32_t nameLength = at[kEntryNameLength];
        // The UTF-16 name must fit inside its entry: 12 characters need bytes 82 to 106.
        if (kEntryName + 2 * nameLength > length)
        {
            m_bDamaged = true;
            return nullptr;
        }
        if (nameLength == name.size())
        {
            bool same = true;
            // Characters are compared after ASCII folding, so "Pagefile.sys" matches
            // "pagefile.sys".
            for (uint32_t i = 0; i < nameLength && same; ++i)
                same = FoldAscii(LoadLE16(at + kEntryName + 2 * i)) == FoldAscii(uint32_t(name[i]));
            if (same)
                return at;
        }
        // Entries are compared one after another until a match or the last entry.
        at += length;
    }
}

bool CDiskPartNTFS::FindFileInMFT(const std::wstring& name, const uint8_t* directoryRecord, uint32_t recordBytes,
                                  uint32_t& recordNumber, uint16_t* sequence)
{
    if (!directoryRecord || recordBytes < RecordBytes())
        return false;
    const uint8_t* root = FindAttrib(ntfs::kTypeIndexRoot, directoryRecord, recordBytes);
    if (!root)
        return false;
    // A non-resident index root marks damage here.
    if (root[ntfs::kAttrNonResident] != 0)
    {
        m_bDamaged = true;
        return false;
    }
    const uint8_t* value = root + LoadLE16(root + ntfs::kAttrValueOffset);
    const uint32_t valueLength = LoadLE32(root + ntfs::kAttrValueLength);
    uint32_t first = 0;
    uint32_t end = 0;
    if (!EntryBounds(value, valueLength, kRootIndexHeader, first, end))
    {
        m_bDamaged = true;
        return false;
    }
    uint64_t reference = 0;
    const uint8_t* entry = FindFileInIndex(value + first, value + end, name);
    // When the root has no match, the index blocks are searched only if no damage was seen and the
    // root's header flags blocks.
    if (entry)
        reference = LoadLE64(entry + kEntryReference);
    else if (m_bDamaged || !(value[kRootIndexHeader + kHdrFlags] & kHasIndexBlocks) ||
             !SearchIndexBlocks(name, directoryRecord, recordBytes, reference))
        return false;
    // The reference's low 32 bits are the record number and its top 16 bits the sequence:
    // 0x0005000000000023 gives record 35, sequence 5.
    recordNumber = uint32_t(reference);
    if (sequence)
        *sequence = uint16_t(reference >> 48);
    return true;
}

bool CDiskPartNTFS::SearchIndexBlocks(const std::wstring& name, const uint8_t* directoryRecord, uint32_t recordBytes,
                                      uint64_t& reference)
{
    const uint8_t* allocation = FindAttrib(ntfs::kTypeIndexAllocation, directoryRecord, recordBytes);
    if (!allocation)
        return false;
    if (allocation[ntfs::kAttrNonResident] == 0)
    {
        m_bDamaged = true;
        return false;
    }
    const uint32_t ib = IndexBlockBytes();
    if (ib == 0)
        return false;
    // An index is never larger than its volume.
    const uint64_t blocks = std::min(GetAttribDataSize(allocation), m_nLength) / ib;
    // Blocks the directory's bitmap marks unused may hold stale entries
    // of deleted files: they are not searched.
    // An allocation without its bitmap is damaged: nothing else would
    // bound the walk but the volume size.
    const uint8_t* bitmap = FindAttrib(ntfs::kTypeBitmap, directoryRecord, recordBytes);
    if (!bitmap)
    {
        m_bDamaged = true;
        return false;
    }
    // The read is the smallest of the bytes the blocks need, the bitmap's size and the 1 MiB cap:
    // a 4 MiB allocation of 4,096-byte blocks has 1,024 blocks and needs 128 bytes.
    const uint64_t want = std::min<uint64_t>({(blocks + 7) / 8, GetAttribDataSize(bitmap), kMaxIndexBitmapBytes});
    std::vector<uint8_t> inUse(want);
    uint32_t done = 0;
    if (!ReadAttrib(bitmap, 0, inUse.data(), uint32_t(want), done))
        return false;
    // inUse is cut to the bytes actually read, so a short bitmap ends the block walk below.
    inUse.resize(done);
    std::vector<uint8_t> block(ib);
    for (uint64_t j = 0; j < blocks; ++j)
    {
        if (j / 8 >= inUse.size())
            return false;  // past the bitmap: no block in use
        // Block j is bit j mod 8 of byte j / 8, so block 10 is bit 2 of byte 1.
        if (!(inUse[j / 8] & (1u << (j % 8))))
            continue;
        uint32_t done = 0;
        // Block j starts j index-block sizes into the allocation stream, and a short read fails
        // the search.
        if (!ReadAttrib(allocation, j * ib, block.data(), ib, done) || done < ib)
            return false;
        uint32_t first = 0;
        uint32_t end = 0;
        // Fix-ups are applied before the header is trusted; a failure of either one marks damage.
        if (!ntfs::ApplyFixups(block.data(), ib, "INDX") || !EntryBounds(block.data(), ib, kBlockIndexHeader, first, end))
        {
            m_bDamaged = true;
            return false;
        }
        if (const uint8_t* entry = FindFileInIndex(block.data() + first, block.data() + end, name))
        {
            reference = LoadLE64(entry + kEntryReference);
            return true;
        }
        // FindFileInIndex sets m_bDamaged for a broken block, and the search then stops instead of
        // going on to later blocks.
        if (m_bDamaged)
            return false;
    }
    return false;
}

bool CDiskPartNTFS::ReadMFTWithPath(const std::wstring& name, uint8_t* buffer, uint32_t bufferBytes)
{
    const uint32_t r = RecordBytes();
    if (!buffer || r == 0 || bufferBytes < r)
        return false;
    std::vector<uint8_t> root(r);
    uint32_t record = 0;
    uint16_t sequence = 0;
    // The root directory's record is read first and the name is looked up in its index. The record
    // found there is then read into the caller's buffer.
    if (!ReadMFT(kRecordRoot, root.data(), r) || !FindFileInMFT(name, root.data(), r, record, &sequence) ||
        !ReadMFT(record, buffer, bufferBytes))
        return false;
    // Only a live base record of the same incarnation as the entry is the
    // file: a reused record belongs to some other file now.
    const bool inUse = (LoadLE16(buffer + ntfs::kRecordFlags) & ntfs::kRecordInUse) != 0;
    // A sequence of 0 from the index entry skips the incarnation test.
    const bool sameFile = sequence == 0 || LoadLE16(buffer + ntfs::kRecordSequence) == sequence;
    // A non-zero base reference marks an extension record, which is not the file's own record.
    return inUse && sameFile && LoadLE64(buffer + ntfs::kRecordBase) == 0;
}

bool CDiskPartNTFS::GetFileCluster(const std::wstring& name, uint8_t* list, uint32_t listBytes, uint32_t& done)
{
    done = 0;
    const uint32_t r = RecordBytes();
    if (m_nTotalSectors == 0 || r == 0)
        return false;
    std::vector<uint8_t> record(r);
    if (!ReadMFTWithPath(name, record.data(), r))
        return false;
    const uint8_t* data = FindAttrib(ntfs::kTypeData, record.data(), r);
    // Only a non-resident data attribute has clusters to list, so a resident file gives false.
    if (!data || data[ntfs::kAttrNonResident] == 0)
        return false;
    return RunsToList(data, list, listBytes, done);
}

bool CDiskPartNTFS::ReadBitmap()
{
    if (m_nTotalSectors == 0)
        return false;
    const uint32_t r = RecordBytes();
    std::vector<uint8_t> record(r);
    if (!ReadMFT(kRecordBitmap, record.data(), r))
    {
        ORVANE_LOG(L"CDiskPartNTFS Read Bitmap:  ReadMFT failed! GetMFTFileRecordSize: " << r);
        return false;
    }
    const uint8_t* data = FindAttrib(ntfs::kTypeData, record.data(), r);
    // One bit per cluster, rounded up to whole bytes: 125,000 clusters need 15,625 bytes.
    const uint64_t want = (uint64_t(m_nClusterCount) + 7) / 8;
    if (!data || GetAttribDataSize(data) < want)
        return false;
    // $Bitmap stores cluster i as bit i mod 8 of byte i / 8: read as
    // little-endian words, it is the bitset's blocks. It is read in pieces
    // into the bitset made at its full size at once.
    constexpr uint32_t kPiece = 65536;
    std::vector<uint64_t> words(kPiece / 8);
    CClusterBitmap used;
    used.reserve(size_t((want + 7) / 8 * 64));
    uint64_t delivered = 0;
    while (delivered < want)
    {
        const uint32_t n = uint32_t(std::min<uint64_t>(kPiece, want - delivered));
        uint32_t done = 0;
        // The piece is zeroed first, so that any bytes of a short last word beyond the read stay
        // zero.
        std::fill(words.begin(), words.end(), 0);
        if (!ReadAttrib(data, delivered, reinterpret_cast<uint8_t*>(words.data()), n, done) || done != n)
        {
            ORVANE_LOG(L"CDiskPartNTFS Read Bitmap failed! prepare dwBitmapSize:" << want << L", Readed: "
                                                                                  << delivered + done);
            return false;
        }
        // Bytes are turned into whole words: a final piece of 15,625 bytes gives 1,954 words, the
        // last one padded with 7 zero bytes.
        const size_t count = (n + 7) / 8;
        // Each word is loaded from its little-endian bytes, so cluster i lands at the same bit on
        // any host.
        for (size_t i = 0; i < count; ++i)
            words[i] = LoadLE64(reinterpret_cast<const uint8_t*>(&words[i]));
        used.append(words.begin(), words.begin() + count);
        delivered += n;
    }
    SetBitmaps(std::move(used));
    ORVANE_LOG(L"CDiskPartNTFS Read Bitmap TotalSectors:" << m_nTotalSectors << L", TotalClusters: "
                                                          << m_nClusterCount << L", Bitmaps size : "
                                                          << m_UsedBitmap.size());
    return true;
}
