// NTFS reader: the boot-sector check and size codes, runs and attribute
// reads over a small volume built here, the root index lookup, used
// clusters against ntfscluster and runs against ntfsinfo on volumes made by
// mkntfs and ntfscp, damaged volumes, and a mutation loop.
#include "OrvaneDll/disk/DiskPartNTFS.h"

#include <gtest/gtest.h>


#include "OrvaneDll/disk/NtfsRecord.h"
#include "tests/OrvaneDll/disk/NtfsDamage.h"
#include "tests/OrvaneDll/disk/NtfsFixture.h"
#include "tests/OrvaneDll/disk/PartitionFixture.h"

namespace
{
using Runs = std::vector<std::pair<uint32_t, uint32_t>>;

// Each case edits one field of a valid boot sector and checks IsNtfsVolume. Accepted cases then
// build a reader to see how the size codes turn into sector counts. The unchanged sector gives 1
// KiB records (2 sectors) and index blocks of one 8-sector cluster.
TEST(NtfsBootSector, TheCheckAndTheSizeCodes)
{
    struct Case
    {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool ok;
        uint32_t recordSectors = 0;  // when ok and the reader serves it
        uint32_t indexSectors = 0;
    };
    // A record size code read as a negative byte n means 2^-n bytes: 0xF7 is −9, so 512 bytes or
    // one sector. 0xE1 is −31, 2 GiB, which passes the check but leaves the reader's sizes at 0.
    // The partition has 4096 sectors of 512 bytes and 512 clusters, so 4097 sectors, or an MFT at
    // cluster 513, lies past it.
    const Case cases[] = {
        {"1 KiB records, one-cluster index blocks", [](auto&) {}, true, 2, 8},
        {"records of 0x80", [](auto& b) { b[64] = 0x80; }, false},
        {"records of 0", [](auto& b) { b[64] = 0; }, false},
        {"records of 0xE0", [](auto& b) { b[64] = 0xE0; }, false},
        {"records of 0xF7 (512 bytes)", [](auto& b) { b[64] = 0xF7; }, true, 1, 8},
        {"records of 0xE1 (2 GiB, not served)", [](auto& b) { b[64] = 0xE1; }, true, 0, 0},
        {"index blocks of 3 clusters", [](auto& b) { b[68] = 3; }, false},
        {"4096-byte sectors on a 512-byte disk", [](auto& b) { b[12] = 16; }, false},
        {"3 sectors per cluster", [](auto& b) { b[13] = 3; }, false},
        {"a FAT count", [](auto& b) { b[16] = 2; }, false},
        {"large sectors set", [](auto& b) { b[33] = 1; }, false},
        {"more sectors than the partition", [](auto& b) { StoreLE64(b.data() + 40, 4097); }, false},
        {"the MFT past the partition", [](auto& b) { StoreLE64(b.data() + 48, 513); }, false},
        {"an MFT cluster that overflows", [](auto& b) { StoreLE64(b.data() + 48, 1ull << 62); }, false},
        {"no boot signature", [](auto& b) { b[510] = 0; }, false},
        {"another OEM text", [](auto& b) { b[7] = 'X'; }, false},
    };
    for (const Case& c : cases)
    {
        // Each case starts from a fresh sector, so one case's change never carries into the next.
        auto boot = NtfsBootSector(8, 4096, 4);
        c.change(boot);
        // The sector size of 512 and the count of 4096 sectors match the disk built below, so only
        // the edited field can make the check fail.
        EXPECT_EQ(CDiskPartNTFS::IsNtfsVolume(boot.data(), 512, 4096), c.ok) << c.what;
        if (!c.ok)
            continue;
        CMemoryPartitions disk(4096 * 512);
        // The reader takes its boot sector from the pointer passed in, since the disk itself holds
        // only zeros.
        CDiskPartNTFS reader(disk, 0, disk.m_nDiskSize, boot.data());
        EXPECT_EQ(reader.m_nSectorsPerMFTRecord, c.recordSectors) << c.what;
        EXPECT_EQ(reader.m_nSectorsPerIndexBlock, c.indexSectors) << c.what;
        // 512 clusters is 4096 sectors in clusters of 8 sectors. When the record size is not
        // served, the cluster count stays 0 as well.
        EXPECT_EQ(reader.m_nClusterCount, c.recordSectors ? 512u : 0u) << c.what;
    }
}

// A 1 MiB volume with 4 KiB clusters: only the boot sector is real; tests
// place records, attributes and blocks where they need them.
struct SmallNtfs
{
    SmallNtfs()
    {
        // 2048 sectors of 512 bytes fill the 1 MiB disk in clusters of 8 sectors, 4 KiB each.
        const auto boot = NtfsBootSector(8, 2048, 4);
        std::memcpy(disk.At(0), boot.data(), 512);
        reader = std::make_unique<CDiskPartNTFS>(disk, 0, disk.m_nDiskSize, disk.At(0));
    }
    // The cluster number is widened to 64 bits before the multiply. Cluster 40, for example,
    // starts at disk byte 163840.
    uint8_t* Cluster(uint32_t lcn) { return disk.At(uint64_t(lcn) * 4096); }
    // A $DATA attribute over the given runs, in a record of its own.
    const uint8_t* DataAttribute(const std::vector<uint8_t>& runs, uint64_t size)
    {
        // Replacing the held builder frees the one before it, so a pointer returned by an earlier
        // call is no longer valid. Each test uses an attribute before making the next one.
        record = std::make_unique<CRecordBuilder>(1024);
        record->NonResident(0x80, runs, size);
        record->End();
        return record->At(record->data);
    }
    // Lists the attribute's runs through RunsToList into a 256-byte buffer and decodes `done`
    // bytes of it. A failed listing gives an empty Runs, and `ok`, when given, tells that apart
    // from success.
    Runs ListOf(const uint8_t* attribute, bool* ok = nullptr)
    {
        std::vector<uint8_t> list(256);
        uint32_t done = 0;
        const bool listed = reader->RunsToList(attribute, list.data(), uint32_t(list.size()), done);
        if (ok)
            *ok = listed;
        return listed ? ListRuns(list, done) : Runs{};
    }

    CMemoryPartitions disk{1 << 20};
    std::unique_ptr<CDiskPartNTFS> reader;
    // Holds the record built by the latest DataAttribute call; its attribute pointer lives only as
    // long as this does.
    std::unique_ptr<CRecordBuilder> record;
};

TEST(NtfsRuns, VirtualClustersMapThroughTheRunsAndListsStopAtASparseRun)
{
    SmallNtfs v;
    // One run of 0x18 clusters from cluster 0x5634, as the list below confirms. The data size
    // equals the run, so VCN 0x18 lies one past its end.
    const uint8_t* one = v.DataAttribute({0x21, 0x18, 0x34, 0x56, 0x00}, 0x18 * 4096);
    // VCN 5 maps to 0x5634 + 5 = 0x5639.
    EXPECT_EQ(v.reader->GetClusterFromStream(one, 5), 0x5639u);
    EXPECT_EQ(v.reader->GetClusterFromStream(one, 0x18), CDiskPartNTFS::kNoCluster);
    uint8_t small[8];
    uint32_t done = 0;
    // 8 bytes cannot hold the list, so RunsToList fails and `done` reports the 12 bytes that a
    // one-run list needs.
    EXPECT_FALSE(v.reader->RunsToList(one, small, sizeof(small), done));
    EXPECT_EQ(done, 12u);
    EXPECT_EQ(v.ListOf(one), (Runs{{0x5634, 0x18}}));

    // Two clusters at 0x30, then a sparse run, then more clusters, with a data size of 10
    // clusters.
    const uint8_t* sparse = v.DataAttribute({0x11, 0x02, 0x30, 0x01, 0x05, 0x11, 0x03, 0x10, 0x00}, 10 * 4096);
    // The list ends at the sparse run and drops the clusters after it.
    EXPECT_EQ(v.ListOf(sparse), (Runs{{0x30, 2}}));
    EXPECT_EQ(v.reader->GetClusterFromStream(sparse, 1), 0x31u);
    // VCN 3 falls in the sparse run. VCN 8 also gets kNoCluster, even though it lies within the
    // 10-cluster data size.
    EXPECT_EQ(v.reader->GetClusterFromStream(sparse, 3), CDiskPartNTFS::kNoCluster);
    EXPECT_EQ(v.reader->GetClusterFromStream(sparse, 8), CDiskPartNTFS::kNoCluster);

    // Cluster 2^32 cannot be named in 32 bits: no mapping, no list.
    const uint8_t* far = v.DataAttribute({0x51, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 4096);
    EXPECT_EQ(v.reader->GetClusterFromStream(far, 0), CDiskPartNTFS::kNoCluster);
    bool listed = true;
    // The runs are thrown away; only the failure flag is checked.
    v.ListOf(far, &listed);
    EXPECT_FALSE(listed);
}

TEST(NtfsAttributeRead, PartialClustersGoThroughABufferAndWholeOnesAreReadTogether)
{
    SmallNtfs v;
    // Two different random clusters, so the output shows which bytes came from which cluster.
    const std::string a = RandomBytes(4096, 1);
    const std::string b = RandomBytes(4096, 2);
    std::memcpy(v.Cluster(10), a.data(), 4096);
    std::memcpy(v.Cluster(3), b.data(), 4096);
    // Data cluster 0 is disk cluster 10 and data cluster 1 is disk cluster 3, where `a` and `b`
    // were copied. The total size is 8192 bytes.
    const uint8_t* split = v.DataAttribute({0x11, 0x01, 0x0A, 0x11, 0x01, 0xF9, 0x00}, 8192);
    std::vector<uint8_t> out(5000);
    uint32_t done = 0;
    // From offset 100, the 5000 bytes take the last 4096 − 100 = 3996 bytes of `a`, then the first
    // 1004 bytes of `b`.
    ASSERT_TRUE(v.reader->ReadAttrib(split, 100, out.data(), 5000, done));
    EXPECT_EQ(done, 5000u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3996), a.substr(100));
    EXPECT_EQ(std::string(out.begin() + 3996, out.end()), b.substr(0, 1004));
    // Cut at the data size; past it fails.
    ASSERT_TRUE(v.reader->ReadAttrib(split, 8000, out.data(), 5000, done));
    // Only 8192 − 8000 = 192 bytes lie before the data size, so the read is cut short and still
    // succeeds.
    EXPECT_EQ(done, 192u);
    // An offset one byte past the data size fails instead of returning zero bytes.
    EXPECT_FALSE(v.reader->ReadAttrib(split, 8193, out.data(), 1, done));

    // Four clusters lying next to each other on disk, starting at disk cluster 0x14 (20).
    const uint8_t* adjacent = v.DataAttribute({0x11, 0x04, 0x14, 0x00}, 4 * 4096);
    std::vector<uint8_t> whole(4 * 4096);
    // m_nReads counts disk reads, so the difference tells how many reads the attribute read took.
    const uint64_t before = v.disk.m_nReads;
    ASSERT_TRUE(v.reader->ReadAttrib(adjacent, 0, whole.data(), uint32_t(whole.size()), done));
    EXPECT_EQ(v.disk.m_nReads - before, 1u) << "four adjacent clusters in one read";
}

// A directory record whose index root names files, with index blocks at
// clusters 40 to 42 when asked, and a resident block bitmap of
// `bitmapBytes` bytes (none at all when -1).
struct Directory
{
    // Each index block fills one 4 KiB cluster, so block j lies at cluster 40 + j.
    static constexpr uint32_t kBlock = 4096;

    // `bitmap` becomes the first byte of the block bitmap and the other bytes stay zero. Bit j of
    // that byte stands for block j.
    Directory(SmallNtfs& volume, const std::vector<std::vector<uint8_t>>& rootEntries,
              const std::vector<std::vector<std::vector<uint8_t>>>& blocks, uint8_t bitmap = 0xFF,
              int bitmapBytes = 8)
        : record(1024)
    {
        std::vector<std::vector<uint8_t>> root = rootEntries;
        // The root, like each block below, gets a closing last entry after the named ones.
        root.push_back(LastIndexEntry());
        // Attribute 0x90 holds the root entries. The flag tells whether index blocks follow.
        record.Resident(0x90, IndexRootValue(Joined(root), !blocks.empty(), kBlock));
        if (!blocks.empty())
        {
            // One run of blocks.size() clusters from cluster 0x28, which is 40, with one block's
            // bytes per cluster.
            record.NonResident(0xA0, {0x11, uint8_t(blocks.size()), 0x28, 0x00}, blocks.size() * kBlock);
            // −1 leaves out the bitmap attribute; 0 gives one with an empty value.
            if (bitmapBytes >= 0)
            {
                std::vector<uint8_t> value(size_t(bitmapBytes), 0);
                if (!value.empty())
                    value[0] = bitmap;
                record.Resident(0xB0, value);
            }
            for (size_t j = 0; j < blocks.size(); ++j)
            {
                auto entries = blocks[j];
                entries.push_back(LastIndexEntry());
                const auto block = IndexBlock(kBlock, Joined(entries), j);
                // The blocks go onto the volume itself, because the reader finds them through the
                // runs and reads them from the disk.
                std::memcpy(volume.Cluster(40 + uint32_t(j)), block.data(), kBlock);
            }
        }
        record.End();
    }

    CRecordBuilder record;
};

TEST(NtfsIndex, TheRootIndexAnswersWithoutReadingBlocksAndCaseIsIgnored)
{
    SmallNtfs v;
    // The root holds both names and there are no blocks, so the answer must come from the root
    // alone.
    Directory dir(v, {IndexEntry("$MFT", 0), IndexEntry("PAGEFILE.SYS", 77, 3)}, {});
    uint32_t record = 0;
    uint16_t sequence = 0;
    const uint64_t before = v.disk.m_nReads;
    // The lower-case name finds the upper-case entry. The record number comes back, and so does
    // the sequence number through the optional pointer.
    ASSERT_TRUE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record, &sequence));
    EXPECT_EQ(record, 77u);
    EXPECT_EQ(sequence, 3u);
    // No disk read, because the record bytes are passed in and the root is resident.
    EXPECT_EQ(v.disk.m_nReads, before);
    EXPECT_FALSE(v.reader->FindFileInMFT(L"hiberfil.sys", dir.record.bytes.data(), 1024, record));
    // A prefix of a stored name does not match; names are compared whole.
    EXPECT_FALSE(v.reader->FindFileInMFT(L"pagefile.sy", dir.record.bytes.data(), 1024, record));
}

TEST(NtfsIndex, AnEntryInTheThirdBlockReadsThreeBlocksAndUnusedBlocksAreSkipped)
{
    SmallNtfs v;
    // The page file name sits in block 1 with record 31 and again in block 2 with record 90. The
    // record that comes back shows which blocks were searched.
    const std::vector<std::vector<std::vector<uint8_t>>> blocks = {
        {IndexEntry("a.txt", 30)}, {IndexEntry("pagefile.sys", 31)}, {IndexEntry("b.txt", 32), IndexEntry("pagefile.sys", 90)}};
    uint32_t record = 0;
    {
        Directory dir(v, {IndexEntry("$MFT", 0)}, blocks);
        const uint64_t before = v.disk.m_nReads;
        // With every block in use, the search stops at the first match in block 1, after reading
        // blocks 0 and 1.
        ASSERT_TRUE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record));
        EXPECT_EQ(record, 31u);
        EXPECT_EQ(v.disk.m_nReads - before, 2u);
    }
    {
        // The second block is marked unused: its entry is stale.
        Directory dir(v, {IndexEntry("$MFT", 0)}, blocks, 0x05);
        const uint64_t before = v.disk.m_nReads;
        ASSERT_TRUE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record));
        EXPECT_EQ(record, 90u);
        EXPECT_EQ(v.disk.m_nReads - before, 2u);
    }
    {
        // The empty middle block holds only its last entry. All three bits are set, so blocks 0, 1
        // and 2 are all read before record 95 is found.
        Directory dir(v, {IndexEntry("$MFT", 0)}, {{IndexEntry("a.txt", 30)}, {}, {IndexEntry("pagefile.sys", 95)}});
        const uint64_t before = v.disk.m_nReads;
        ASSERT_TRUE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record));
        EXPECT_EQ(record, 95u);
        EXPECT_EQ(v.disk.m_nReads - before, 3u);
    }
}

TEST(NtfsIndex, BlocksWithoutABitmapOrWithAnEmptyOneAreNotSearched)
{
    // Without its bitmap only the volume size would bound the blocks read.
    for (const int bitmapBytes : {-1, 0})
    {
        SmallNtfs v;
        // −1 drops the bitmap attribute and 0 makes it zero bytes long. The single block holds the
        // entry, yet the lookup fails.
        Directory dir(v, {IndexEntry("$MFT", 0)}, {{IndexEntry("pagefile.sys", 31)}}, 0xFF, bitmapBytes);
        uint32_t record = 0;
        const uint64_t before = v.disk.m_nReads;
        EXPECT_FALSE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record)) << bitmapBytes;
        // The read count is unchanged, so the block was never fetched.
        EXPECT_EQ(v.disk.m_nReads, before) << bitmapBytes;
    }
}

TEST(NtfsIndex, ABrokenBlockOrEntryEndsTheLookup)
{
    struct Case
    {
        const char* what;
        std::function<void(uint8_t*)> damage;  // on the fixed-up block
        // Set for the case that leaves the content alone and instead breaks a sector's check value
        // after sealing.
        bool torn;
    };
    // Every damage lands in block 0, before block 1 where the page file name is. A lookup that
    // carried on past the damage would still find it.
    const Case cases[] = {
        {"a torn block", [](uint8_t*) {}, true},
        {"an entry past its block", [](uint8_t* b) { StoreLE16(b + 64 + 8, 0xFF00); }, false},
        {"no last entry before the end of the entries", [](uint8_t* b) { StoreLE32(b + 28, 40 + 50); }, false},
        {"entries past the block", [](uint8_t* b) { StoreLE32(b + 28, 8000); }, false},
    };
    for (const Case& c : cases)
    {
        SmallNtfs v;
        Directory dir(v, {IndexEntry("$MFT", 0)}, {{IndexEntry("a.txt", 30)}, {IndexEntry("pagefile.sys", 31)}});
        uint8_t* block = v.Cluster(40);
        // Undoing the fixups lets the damage edit the real header and entry bytes. The block must
        // pass its check first, or the test stops.
        ASSERT_TRUE(ntfs::ApplyFixups(block, 4096, "INDX"));
        c.damage(block);
        // Sealing again with a new sequence number makes the block pass its check, so only the
        // intended damage remains.
        SealRecord(block, 4096, 40, 0x0C0D);
        if (c.torn)
            block[1022] ^= 0xFF;
        uint32_t record = 0;
        EXPECT_FALSE(v.reader->FindFileInMFT(L"pagefile.sys", dir.record.bytes.data(), 1024, record)) << c.what;
    }
}

// Volumes made by mkntfs: a page file, an upper-case hibernation file and
// a file that stays.
class NtfsVolumeTest : public ::testing::TestWithParam<uint32_t>
{
protected:
    void SetUp() override
    {
        // The four external tools build the image and give the reference answers.
        ORVANE_REQUIRE_PEERS("mkntfs", "ntfscp", "ntfscluster", "ntfsinfo");
        m_Image = m_Dir.File("ntfs.img");
        // The cluster size comes from the test parameter. The files are a 1 MiB page file, an
        // upper-case hibernation file and keep.bin.
        ASSERT_TRUE(MakeNtfsVolume(m_Dir, m_Image, 8, GetParam(),
                                   {{"pagefile.sys", RandomBytes(1 << 20, 1)},
                                    {"HIBERFIL.SYS", RandomBytes(300000, 2)},
                                    {"keep.bin", RandomBytes(200000, 3)}}));
    }

    CTempImageDir m_Dir{"orvane-ntfs"};
    std::string m_Image;
};

TEST_P(NtfsVolumeTest, UsedClustersMatchNtfsclusterAndThePageAndHibernationFilesCountAsFree)
{
    // The reference counts and runs are read by the external tools from the same image the reader
    // gets.
    const int64_t peerUsed = NtfsclusterUsedClusters(m_Image);
    const Runs pageRuns = NtfsFileRuns(m_Image, "pagefile.sys");
    const Runs hiberRuns = NtfsFileRuns(m_Image, "HIBERFIL.SYS");
    const Runs keepRuns = NtfsFileRuns(m_Image, "keep.bin");
    ASSERT_GT(peerUsed, 0);
    ASSERT_FALSE(pageRuns.empty());
    ASSERT_FALSE(hiberRuns.empty());

    CMemoryPartitions disk(FileBytes(m_Image));
    // MakePartition picks the reader from the volume's boot sector; the cast checks that NTFS was
    // recognised.
    auto reader = disk.MakePartition(0, disk.m_nDiskSize);
    ASSERT_NE(dynamic_cast<CDiskPartNTFS*>(reader.get()), nullptr);
    EXPECT_EQ(reader->ClusterSize(), GetParam());
    // The page and hibernation file runs go in as the runs that count as free, as the test name
    // says.
    ASSERT_NO_FATAL_FAILURE(ExpectPeerCounts(*reader, peerUsed, pageRuns, {&pageRuns, &hiberRuns}, 0));
    // Every cluster of the file that stays must be marked used.
    for (const auto& [first, count] : keepRuns)
        for (uint32_t c = first; c < first + count; ++c)
            ASSERT_TRUE(reader->m_UsedBitmap.test(c)) << c;

    // The backup boot sector past the last cluster is data.
    uint64_t next = 0;
    bool data = false;
    // From the disk's last sector, past the last cluster, the answer is one data run that reaches
    // the disk's end.
    ASSERT_TRUE(reader->FindNextDataOffset(disk.m_nDiskSize - 512, next, data));
    EXPECT_TRUE(data);
    EXPECT_EQ(next, disk.m_nDiskSize);
}

TEST_P(NtfsVolumeTest, ADamagedVolumeFailsTheReader)
{
    const std::string sound = FileBytes(m_Image);
    const std::vector<NtfsDamage> cases = NtfsDamages();
    {
        CMemoryPartitions disk(sound);
        auto reader = disk.MakePartition(0, disk.m_nDiskSize);
        // The sound image must pass first, so each failure below comes from its damage.
        ASSERT_TRUE(reader->InitBitmap()) << "the sound volume";
    }
    for (const NtfsDamage& c : cases)
    {
        CMemoryPartitions disk(sound);
        // Locate finds where the MFT, the page file record and the root index block lie; each
        // damage is aimed at these positions.
        const NtfsLayout at = Locate(disk);
        ASSERT_NE(at.pageRecord, 0u);
        ASSERT_NE(at.indexBlock, 0u) << "the root index should have a block";
        // Each case damages its own fresh copy of the sound image.
        c.damage(disk, at);
        auto reader = disk.MakePartition(0, disk.m_nDiskSize);
        ASSERT_NE(dynamic_cast<CDiskPartNTFS*>(reader.get()), nullptr) << c.what;
        // The reader is still built as NTFS, but reading the bitmap fails, a run query fails and
        // the valid data size is 0.
        EXPECT_FALSE(reader->InitBitmap()) << c.what;
        uint64_t next = 0;
        bool data = false;
        EXPECT_FALSE(reader->FindNextDataOffset(1 << 20, next, data)) << c.what;
        EXPECT_EQ(reader->GetValidDataSize(), 0u) << c.what;
    }
}

TEST_P(NtfsVolumeTest, MutatedBootSectorsRecordsAndIndexBlocksFailCleanly)
{
    CMemoryPartitions disk(FileBytes(m_Image));
    const NtfsLayout at = Locate(disk);
    ASSERT_NE(at.indexBlock, 0u);
    // The boot sector, the first 16 MFT records, the root index block.
    MutateAndRead(disk, {{0, 512}, {at.mft, 16 * at.r}, {at.indexBlock, 4096}}, 300, 7);
}

// Each volume test runs with 4 KiB and with 1 KiB clusters, named Cluster4096 and Cluster1024.
INSTANTIATE_TEST_SUITE_P(Ntfs, NtfsVolumeTest, ::testing::Values(4096u, 1024u),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });
}  // namespace
