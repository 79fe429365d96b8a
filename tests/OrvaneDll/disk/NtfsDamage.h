// Damage done to a sound NTFS volume made by mkntfs (a page file in it,
// its root index grown into an index block): where the volume keeps the
// structures the cases change, a patch of a record in its fixed-up form,
// and the cases, each of which a reader must refuse rather than trust.
#pragma once

#include <functional>
#include <vector>

#include "OrvaneDll/disk/DiskPartNTFS.h"
#include "OrvaneDll/disk/NtfsRecord.h"
#include "tests/OrvaneDll/disk/NtfsFixture.h"
#include "tests/OrvaneDll/disk/PartitionFixture.h"

// Where a sound volume keeps what the damage cases change.
struct NtfsLayout
{
    uint32_t r = 0;
    uint64_t mft = 0;
    uint64_t pageRecord = 0;
    uint64_t indexBlock = 0;
};

inline NtfsLayout Locate(CMemoryPartitions& disk)
{
    NtfsLayout at;
    CDiskPartNTFS reader(disk, 0, disk.m_nDiskSize, disk.At(0));
    at.r = reader.RecordBytes();
    at.mft = reader.m_nMFTStartSector * 512;
    std::vector<uint8_t> root(at.r);
    uint32_t page = 0;
    if (!reader.ReadMFT(5, root.data(), at.r) || !reader.FindFileInMFT(L"pagefile.sys", root.data(), at.r, page))
        return {};
    at.pageRecord = at.mft + uint64_t(page) * at.r;
    const uint8_t* allocation = reader.FindAttrib(0xA0, root.data(), at.r);
    if (allocation)
        at.indexBlock = uint64_t(reader.GetClusterFromStream(allocation, 0)) * reader.ClusterSize();
    return at;
}

// Changes a record on the disk as its fixed-up form, then seals it again.
inline void PatchRecord(CMemoryPartitions& disk, uint64_t offset, uint32_t size,
                        const std::function<void(uint8_t*)>& change)
{
    std::vector<uint8_t> record(disk.At(offset), disk.At(offset) + size);
    const uint16_t usa = LoadLE16(record.data() + 4);
    const uint16_t usn = LoadLE16(record.data() + usa);
    ASSERT_TRUE(ntfs::ApplyFixups(record.data(), size, "FILE"));
    change(record.data());
    SealRecord(record.data(), size, usa, usn);
    std::memcpy(disk.At(offset), record.data(), size);
}

inline uint32_t AttributeAt(uint8_t* record, uint32_t size, uint32_t type)
{
    uint32_t at = 0;
    EXPECT_EQ(ntfs::FindAttribute(record, size, type, at), ntfs::Walk::Found);
    return at;
}

struct NtfsDamage
{
    const char* what;
    std::function<void(CMemoryPartitions&, const NtfsLayout&)> damage;
};

// Torn records and blocks, attribute lengths outside their record, a run
// list without its end, an index entry past its block, a run beyond 32-bit
// clusters.
inline std::vector<NtfsDamage> NtfsDamages()
{
    return {
        {"a torn $Bitmap record", [](auto& d, const auto& at) { d.At(at.mft + 6 * at.r + 510)[0] ^= 0xFF; }},
        {"a torn root index block", [](auto& d, const auto& at) { d.At(at.indexBlock + 510)[0] ^= 0xFF; }},
        {"a torn page-file record", [](auto& d, const auto& at) { d.At(at.pageRecord + 510)[0] ^= 0xFF; }},
        {"an attribute of length 0 in the page file's record",
         [](auto& d, const auto& at) {
             PatchRecord(d, at.pageRecord, at.r, [&](uint8_t* r) { StoreLE32(r + LoadLE16(r + 20) + 4, 0); });
         }},
        {"a $Bitmap data attribute longer than its record",
         [](auto& d, const auto& at) {
             PatchRecord(d, at.mft + 6 * at.r, at.r,
                         [&](uint8_t* r) { StoreLE32(r + AttributeAt(r, at.r, 0x80) + 4, 0xFFF0); });
         }},
        {"a page-file run list without its end",
         [](auto& d, const auto& at) {
             PatchRecord(d, at.pageRecord, at.r, [&](uint8_t* r) {
                 const uint32_t attr = AttributeAt(r, at.r, 0x80);
                 const uint32_t end = attr + LoadLE32(r + attr + 4);
                 for (uint32_t i = attr + LoadLE16(r + attr + 32); i + 3 <= end; i += 3)
                     r[i] = 0x11, r[i + 1] = 0x01, r[i + 2] = 0x01;
                 for (uint32_t i = end - (end - attr - LoadLE16(r + attr + 32)) % 3; i < end; ++i)
                     r[i] = 0x01;
             });
         }},
        {"a root index entry past its block",
         [](auto& d, const auto& at) {
             std::vector<uint8_t> block(d.At(at.indexBlock), d.At(at.indexBlock) + 4096);
             const uint16_t usa = LoadLE16(block.data() + 4);
             const uint16_t usn = LoadLE16(block.data() + usa);
             ASSERT_TRUE(ntfs::ApplyFixups(block.data(), 4096, "INDX"));
             StoreLE16(block.data() + 24 + LoadLE32(block.data() + 24) + 8, 0xFFF0);
             SealRecord(block.data(), 4096, usa, usn);
             std::memcpy(d.At(at.indexBlock), block.data(), 4096);
         }},
        {"a $Bitmap run beyond 32-bit clusters",
         [](auto& d, const auto& at) {
             PatchRecord(d, at.mft + 6 * at.r, at.r, [&](uint8_t* r) {
                 const uint32_t attr = AttributeAt(r, at.r, 0x80);
                 const uint8_t far[] = {0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00};
                 std::memcpy(r + attr + LoadLE16(r + attr + 32), far, sizeof(far));
             });
         }},
    };
}
