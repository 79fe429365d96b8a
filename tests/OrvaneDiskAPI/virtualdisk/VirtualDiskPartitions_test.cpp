// Compaction of a partitioned disk into a new VHD with its index: a 10 GiB
// sparse disk checked through qemu-img convert, mtype, ntfscat, fsck.fat
// and a hashlib check of the index; the pieces the copy reads; damaged
// volumes, set-up failures and aborts ending the copy with the target
// discarded and the source unchanged.
#include "OrvaneDiskAPI/virtualdisk/VirtualDiskPartitions.h"

#include <functional>

#include "tests/OrvaneDiskAPI/virtualdisk/CompactionFixture.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirtualDiskFixture.h"
#include "tests/OrvaneDll/disk/NtfsDamage.h"

namespace
{
using L = CompactionLayout;

// One progress report as the listener received it, copied field by field from the _writebackstatus
// so that the tests can inspect the whole sequence after the copy returns.
struct Reported
{
    uint32_t size, disk, computer, personal, percent;
    int32_t result, final, abort;
    uint64_t current, total;
    uintptr_t token;
    uint8_t type;
};

// Runs compactions with a command whose listener records every report; the tests judge the
// progress, the result, the abort flag and the files left behind from those records.
class CompactionTest : public VirtualDiskFixture
{
protected:
    void SetUp() override
    {
        // The external tools these tests call through Tool and Run, from partitioning and
        // formatting to qemu-img and the Python index check.
        ORVANE_REQUIRE_PEERS("sfdisk", "mkfs.fat", "fsck.fat", "mcopy", "mtype", "mshowfat", "mkntfs", "ntfscp",
                             "ntfscat", "ntfsinfo", "qemu-img", "python3");
        // These values come back in every report: the first test expects disk 7, computer 3, type
        // 4 and token 0x5A5A in the last one, so a change here must be mirrored there.
        m_Command.m_Para.SystemDiskID = 7;
        m_Command.m_Para.ComputerID = 3;
        m_Command.m_Para.WriteType = 4;
        m_Command.m_Para.ListenerToken = 0x5A5A;
        // A static function with this fixture as its context; Listen casts the context back to
        // reach m_Reports and m_Command.
        m_Command.m_Para.Callback = &CompactionTest::Listen;
        m_Command.m_Para.CallbackContext = this;
    }

    // Records the report, then raises the command's abort flag once the count of reports reaches
    // m_nAbortAtReport. With 3, the third report sets it, and the abort test expects exactly one
    // more, final report.
    static void Listen(_writebackstatus* s, void* context)
    {
        auto* self = static_cast<CompactionTest*>(context);
        self->m_Reports.push_back({s->m_nSize, s->SystemDiskID, s->ComputerID, s->PersonalID, s->Percent, s->Result,
                                   s->Final, s->Abort, s->CurSaveSize, s->TotalSaveSize, s->ListenerToken,
                                   s->WriteType});
        // Zero means never abort; the abort test sets 3 for its second run only.
        if (self->m_nAbortAtReport != 0 && self->m_Reports.size() == self->m_nAbortAtReport)
            self->m_Command.m_nAbort = 1;
    }

    // Compacts `source` (a flat image) into a new VHD at `target`, with an
    // index unless told; a failed copy discards the target as the job does.
    bool Compact(const std::string& source, const std::string& target, bool withIndex = true)
    {
        // Cleared first so that ExpectGoodEnd and ExpectFailedEnd see only this copy's reports.
        m_Reports.clear();
        auto disk = std::make_shared<CVirtualDisk>(m_Server);
        // Type 7 opens the source as the flat image it is, and as a system disk.
        EXPECT_TRUE(OpenBase(*disk, source, 1, 7));
        CVirtualDiskPartitions reader(m_Server);
        EXPECT_TRUE(reader.Open(disk));
        auto copy = std::make_shared<CVirtualDisk>(m_Server);
        if (withIndex)
        {
            // The target is created from the source disk and gets its .sha1 index beside it, which
            // the Python check later reads.
            EXPECT_TRUE(copy->CreateDisk(W(target), disk.get(), L"compact", 0));
        }
        else
        {
            // Without an index: a bare VHD of the source's capacity is made, closed and reopened
            // as a base disk, so no .sha1 file ever appears.
            CVHDFile vhd(m_Server);
            EXPECT_TRUE(vhd.Create(W(target), disk->GetCapacity(), 0, nullptr));
            vhd.Close(false, false, nullptr);
            EXPECT_TRUE(OpenBase(*copy, target));
        }
        const bool ok = reader.CompressToDisk(copy.get(), &m_Command);
        // On failure both close flags are true; the failure tests then expect neither the target
        // nor its .sha1 to exist.
        copy->Close(!ok, !ok, nullptr);
        return ok;
    }

    // The target as a raw disk, by qemu-img.
    std::string Convert(const std::string& target)
    {
        const std::string raw = target + ".raw";
        // The capacity the footer states, not the one its geometry gives.
        EXPECT_TRUE(Tool("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                         Quote(target) + " " + Quote(raw)));
        return raw;
    }

    // Cuts one partition out of a raw disk by byte offset: skip_bytes and count_bytes make skip
    // and count byte counts rather than 1 MiB blocks, and conv=sparse leaves runs of zeros as
    // holes.
    static std::string Extract(const std::string& disk, uint64_t offset, uint64_t bytes, const std::string& out)
    {
        EXPECT_TRUE(Tool("dd if=" + Quote(disk) + " of=" + Quote(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                         std::to_string(offset) + " count=" + std::to_string(bytes) + " conv=sparse"));
        return out;
    }

    // A digest of a command's output, so that file contents are compared without holding them; the
    // exit status of the run is not checked.
    static std::string Md5(const std::string& command)
    {
        std::string output;
        ::Run(command + " | md5sum", &output);
        return output.substr(0, 32);
    }

    // The last report must be final, successful and not aborted; each earlier one must be
    // non-final and successful, with a percent that strictly rises and equals current * 100 /
    // total.
    void ExpectGoodEnd(uint64_t* total = nullptr)
    {
        ASSERT_FALSE(m_Reports.empty());
        const Reported& last = m_Reports.back();
        EXPECT_EQ(last.result, 1);
        EXPECT_EQ(last.final, 1);
        EXPECT_EQ(last.abort, 0);
        uint32_t percent = 0;
        for (size_t i = 0; i + 1 < m_Reports.size(); ++i)
        {
            const Reported& r = m_Reports[i];
            EXPECT_EQ(r.final, 0);
            EXPECT_EQ(r.result, 1);
            EXPECT_GT(r.percent, percent) << "a report only when the percent changes";
            percent = r.percent;
            // Integer division truncates: 39 MiB copied of 40 MiB gives 97, not 98.
            EXPECT_EQ(r.percent, r.current * 100 / r.total);
        }
        // The last report before the final one must already stand at 100; with only one report in
        // all, percent stays 0 and this fails.
        EXPECT_EQ(percent, 100u);
        EXPECT_EQ(last.current, last.total) << "the data runs add up to the data size";
        if (total)
            *total = last.total;
    }

    // A failed copy ends with one final report that has result 0 and no abort flag.
    void ExpectFailedEnd(const char* what)
    {
        ASSERT_FALSE(m_Reports.empty()) << what;
        EXPECT_EQ(m_Reports.back().result, 0) << what;
        EXPECT_EQ(m_Reports.back().final, 1) << what;
        EXPECT_EQ(m_Reports.back().abort, 0) << what;
    }

    // Every 64 KiB block that lies wholly inside [from, to) is zero on the
    // copy and not on the source; how many there were.
    static uint64_t ExpectBlocksDropped(const std::string& source, const std::string& copy, uint64_t from, uint64_t to)
    {
        uint64_t checked = 0;
        // The start rounds up to a whole 64 KiB block, and a block counts only if it ends by `to`:
        // for from 70,000 and to 200,000, only the block at 131,072 is checked.
        for (uint64_t b = (from + kB - 1) / kB * kB; b + kB <= to; b += kB, ++checked)
        {
            const std::string was = ReadAt(source, b, kB);
            const std::string now = ReadAt(copy, b, kB);
            // The source block must hold data, or a zero block on the copy would prove nothing.
            EXPECT_NE(was, std::string(kB, '\0')) << b;
            EXPECT_EQ(now, std::string(kB, '\0')) << "block at " << b << " should not be copied";
        }
        return checked;
    }

    // Its parameters are filled in SetUp; the tests set m_nAbort directly or through Listen.
    _writebackcommand m_Command;
    std::vector<Reported> m_Reports;
    // Which report, counted from one, raises the abort; zero for none.
    size_t m_nAbortAtReport = 0;
};

TEST_F(CompactionTest, ASparseDiskKeepsItsFilesTablesAndLogicalPartitionButNotItsPageFiles)
{
    CompactionDisk disk;
    // A 10 GiB sparse source, so a copy that took free space along would show in the size checks
    // below.
    ASSERT_TRUE(MakeCompactionDisk(m_Dir, "source.img", 10ull << 30, disk));
    const std::string target = m_Dir.File("compact.vhd");
    ASSERT_TRUE(Compact(disk.path, target));
    uint64_t total = 0;
    ASSERT_NO_FATAL_FAILURE(ExpectGoodEnd(&total));
    const Reported& last = m_Reports.back();
    EXPECT_EQ(last.size, 64u);
    EXPECT_EQ(last.disk, 7u);
    EXPECT_EQ(last.computer, 3u);
    EXPECT_EQ(last.personal, 0u);
    EXPECT_EQ(last.token, 0x5A5Au);
    EXPECT_EQ(last.type, 4u);

    // Only data is held: 12 MiB of page files, 3 MiB of hibernation file and
    // the free space of the volumes stay out of the target.
    EXPECT_LT(total, 40ull << 20);
    // The VHD may exceed the copied data by less than 16 MiB.
    EXPECT_LT(uint64_t(FileSize(W(target))), total + (16ull << 20));

    const std::string raw = Convert(target);
    // The raw conversion has exactly the source's size because Convert takes the capacity from the
    // footer.
    ASSERT_EQ(uint64_t(FileSize(W(raw))), disk.size);
    EXPECT_EQ(ReadAt(raw, 0, 512), ReadAt(disk.path, 0, 512)) << "the first sector is the source's own";
    EXPECT_EQ(ReadAt(raw, L::bootCode, L::bootCodeBytes), ReadAt(disk.path, L::bootCode, L::bootCodeBytes));
    EXPECT_EQ(ReadAt(raw, L::Tail(disk.size), L::tailBytes), ReadAt(disk.path, L::Tail(disk.size), L::tailBytes));
    EXPECT_EQ(ReadAt(raw, L::extended, L::extendedBytes), ReadAt(disk.path, L::extended, L::extendedBytes))
        << "the extended partition, its table and the logical partition are copied whole";

    const std::string fat32 = Extract(raw, L::fat32, L::fat32Bytes, m_Dir.File("out.p1"));
    const std::string ntfs = Extract(raw, L::ntfs, L::ntfsBytes, m_Dir.File("out.p2"));
    const std::string logical = Extract(raw, L::logical, L::logicalBytes, m_Dir.File("out.p5"));
    EXPECT_TRUE(Tool("fsck.fat -n " + Quote(fat32)));
    EXPECT_TRUE(Tool("fsck.fat -n " + Quote(logical)));
    // Every file but the page and hibernation files must read back with the contents it was made
    // with, compared through the digests of the tool's output and of a host copy.
    auto expectFiles = [&](const VolumeFiles& files, const std::function<std::string(const std::string&)>& cat) {
        for (const auto& [name, bytes] : files)
        {
            if (name == "PAGEFILE.SYS" || name == "pagefile.sys" || name == "hiberfil.sys")
                continue;
            EXPECT_EQ(Md5(cat(name)), Md5("cat " + Quote(HostFile(m_Dir, "want.bin", bytes)))) << name;
        }
    };
    expectFiles(disk.fat32Files, [&](const std::string& name) { return "mtype -i " + Quote(fat32) + " ::" + name; });
    expectFiles(disk.logicalFiles, [&](const std::string& name) { return "mtype -i " + Quote(logical) + " ::" + name; });
    expectFiles(disk.ntfsFiles, [&](const std::string& name) { return "ntfscat -f " + Quote(ntfs) + " " + name; });

    // The page files' and the hibernation file's clusters are absent.
    const std::string boot = ReadAt(disk.fat32Image, 0, 512);
    // The start of the FAT32 data area from the boot sector: reserved sectors (offset 14) plus the
    // FAT count (offset 16) times sectors per FAT (offset 36), all times 512. For instance, 32 + 2
    // × 1,000 sectors give 1,040,384 bytes.
    const uint64_t dataStart = (uint64_t(LoadLE16(reinterpret_cast<const uint8_t*>(boot.data()) + 14)) +
                                uint64_t(uint8_t(boot[16])) * LoadLE32(reinterpret_cast<const uint8_t*>(boot.data()) + 36)) *
                               512;
    uint64_t dropped = 0;
    // Clusters are counted from 2 and taken as 512 bytes on this FAT32 volume; the NTFS runs below
    // use 4,096-byte clusters.
    for (const auto& [first, count] : FatChainRuns(disk.fat32Image, "PAGEFILE.SYS"))
        dropped += ExpectBlocksDropped(disk.path, raw, L::fat32 + dataStart + uint64_t(first - 2) * 512,
                                       L::fat32 + dataStart + uint64_t(first - 2 + count) * 512);
    for (const char* name : {"pagefile.sys", "hiberfil.sys"})
        for (const auto& [first, count] : NtfsFileRuns(disk.ntfsImage, name))
            dropped += ExpectBlocksDropped(disk.path, raw, L::ntfs + uint64_t(first) * 4096,
                                           L::ntfs + uint64_t(first + count) * 4096);
    // 15 MiB is 240 blocks of 64 KiB; up to 8 are allowed to be missed, for blocks shared with
    // data at the edges of runs.
    EXPECT_GE(dropped, (15ull << 20) / kB - 8);

    std::string output;
    // The Python script checks the .sha1 index against the VHD; its output is shown when the check
    // fails.
    EXPECT_EQ(::Run("python3 " + Quote(std::string(ORVANE_TEST_SRC_DIR) + "/sha1_index.py") + " " + Quote(target) + " " +
                      Quote(target + ".sha1") + " 2>&1",
                  &output),
              0)
        << output;
}

TEST_F(CompactionTest, PiecesAreWholeBlocksOfAtMostTenBlocksOfData)
{
    // A raw partition of 1,000,448 bytes of data at 1 MiB behind the first sector.
    std::string bytes(8 << 20, '\0');
    auto* d = reinterpret_cast<uint8_t*>(bytes.data());
    // One partition of type 0x83 at sector 2048, 1,954 sectors long: 1,000,448 bytes, filled with
    // 0x5A below.
    SetMbrEntry(d, 0, 0, 0x83, 2048, 1954);
    SetBootSignature(d);
    std::memset(d + kMiB, 0x5A, 1954 * 512);
    const std::string path = HostFile(m_Dir, "pieces.img", bytes);
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    ASSERT_TRUE(OpenBase(*disk, path, 1, 7));
    CVirtualDiskPartitions reader(m_Server);
    ASSERT_TRUE(reader.Open(disk));
    // The bitmap of used space must be built before ReadValidDataList can hand out pieces.
    ASSERT_TRUE(reader.InitBitmap());

    struct Piece
    {
        uint64_t offset;
        uint32_t length, consumed;
        size_t blocks;
        bool operator==(const Piece&) const = default;
    };
    std::vector<Piece> pieces;
    // One buffer of kBlockSize bytes, seen as rows of five 32-bit words, one SHA-1 value per block
    // of a piece.
    std::vector<uint32_t> sha1(CSector4K::kBlockSize / 4);
    auto* entries = reinterpret_cast<uint32_t(*)[5]>(sha1.data());
    // The guard bounds the loop at 100 pieces in case the reader never returns an empty list.
    for (int guard = 0; guard < 100; ++guard)
    {
        CSectorList list;
        uint64_t offset = 0;
        uint32_t length = 0, consumed = 0;
        ASSERT_TRUE(reader.ReadValidDataList(list, entries, CSector4K::kBlockSize, offset, length, consumed));
        if (list.empty())
            break;
        pieces.push_back({offset, length, consumed, list.size()});
        for (const auto& block : list)
            ASSERT_EQ(block->GetDataPtrForRead()[0], block->m_BlockNum < 16 ? 0 : 0x5A);
    }
    // The first sector and the unscanned rest of its block, then the run of
    // the partition with the rest of its last block (which the gap behind it
    // shares): 655,360 bytes, then 393,216.
    const std::vector<Piece> want = {
        {0, 65536, 65536, 1}, {kMiB, 655360, 655360, 10}, {kMiB + 655360, 393216, 393216, 6}};
    EXPECT_EQ(pieces, want);
    // One block for the first sector, plus the 16 blocks the partition touches, since 1,000,448
    // bytes round up to 1,048,576.
    EXPECT_EQ(reader.GetValidDataSize(), 65536u + kMiB);
}

// A source whose list reads give no SHA-1 values, as host drives and
// volumes are.
class CHashlessDisk : public CVirtualDisk
{
public:
    using CVirtualDisk::CVirtualDisk;
    // Forwards the read without a hash array and with a size of 0, so the reader receives no SHA-1
    // values and must compute them from the bytes.
    bool ReadList(uint64_t offset, uint32_t length, std::shared_ptr<CSectorConnectPool>& pool, CSectorList& blocks,
                  uint32_t* firstOffset, uint32_t (*)[5], uint32_t) override
    {
        return CVirtualDisk::ReadList(offset, length, pool, blocks, firstOffset, nullptr, 0);
    }
};

TEST_F(CompactionTest, ASourceWithoutHashesGetsEveryPieceHashedFromItsOwnBytes)
{
    // 3 MiB of data, each block different, so that an entry left over from
    // an earlier piece cannot match by chance.
    std::string bytes(8 << 20, '\0');
    auto* d = reinterpret_cast<uint8_t*>(bytes.data());
    SetMbrEntry(d, 0, 0, 0x83, 2048, 6144);
    SetBootSignature(d);
    // 48 blocks of 64 KiB, each filled with its own byte, exactly fill the 6,144-sector partition.
    for (uint32_t b = 0; b < 48; ++b)
        std::memset(d + kMiB + b * kB, 0x10 + b, kB);
    const std::string path = HostFile(m_Dir, "hashless.img", bytes);
    auto disk = std::make_shared<CHashlessDisk>(m_Server);
    ASSERT_TRUE(OpenBase(*disk, path, 1, 7));
    CVirtualDiskPartitions reader(m_Server);
    ASSERT_TRUE(reader.Open(disk));
    const std::string target = m_Dir.File("hashless.vhd");
    auto copy = std::make_shared<CVirtualDisk>(m_Server);
    ASSERT_TRUE(copy->CreateDisk(W(target), disk.get(), L"compact", 0));
    m_Reports.clear();
    const bool ok = reader.CompressToDisk(copy.get(), &m_Command);
    copy->Close(!ok, !ok, nullptr);
    ASSERT_TRUE(ok);
    ExpectGoodEnd();
    // The converted copy must equal the source byte for byte, and the index must still pass the
    // Python check.
    EXPECT_TRUE(SameBytes(Convert(target), path));
    std::string output;
    EXPECT_EQ(::Run("python3 " + Quote(std::string(ORVANE_TEST_SRC_DIR) + "/sha1_index.py") + " " + Quote(target) + " " +
                      Quote(target + ".sha1") + " 2>&1",
                  &output),
              0)
        << output;
}

TEST_F(CompactionTest, DamagedVolumesFailTheCopyLeaveNoTargetAndDoNotTouchTheSource)
{
    CompactionDisk disk;
    ASSERT_TRUE(MakeCompactionDisk(m_Dir, "sound.img", 128 * kMiB, disk, 200000, 400000));
    const std::string target = m_Dir.File("compact.vhd");
    // The undamaged disk must compact first, so that each later failure comes from its damage
    // alone; its target is then removed so that the Exists checks mean something.
    ASSERT_TRUE(Compact(disk.path, target)) << "the sound disk";
    ASSERT_TRUE(RemoveFile(W(target)) && RemoveFile(W(target + ".sha1")));

    struct Case
    {
        std::string what;
        uint64_t offset, bytes;
        std::function<void(CMemoryPartitions&)> damage;
    };
    const auto pageRuns = FatChainRuns(disk.fat32Image, "PAGEFILE.SYS");
    ASSERT_FALSE(pageRuns.empty());
    std::vector<Case> cases = {
        {"a FAT page-file chain that loops", L::fat32, L::fat32Bytes, [&](CMemoryPartitions& volume) {
             // The last cluster's entry in the first FAT points back at the first.
             const uint32_t last = pageRuns.back().first + pageRuns.back().second - 1;
             // The FAT begins after the reserved sectors (the 16-bit count at offset 14); each
             // entry is 4 bytes, so the last cluster's entry is rewritten to name the chain's
             // first cluster.
             StoreLE32(volume.At(uint64_t(LoadLE16(volume.At(14))) * 512 + 4 * last), pageRuns.front().first);
         }}};
    for (const NtfsDamage& damage : NtfsDamages())
        cases.push_back({damage.what, L::ntfs, L::ntfsBytes, [damage](CMemoryPartitions& volume) {
                             const NtfsLayout at = Locate(volume);
                             // A zero index block would mean that Locate found no index to damage.
                             ASSERT_NE(at.indexBlock, 0u);
                             damage.damage(volume, at);
                         }});
    for (const Case& c : cases)
    {
        const std::string damaged = m_Dir.File("damaged.img");
        // A fresh sparse copy for each case, so that damage never accumulates from one case to the
        // next.
        ASSERT_TRUE(Tool("cp --sparse=always " + Quote(disk.path) + " " + Quote(damaged)));
        CMemoryPartitions volume(ReadAt(damaged, c.offset, c.bytes));
        c.damage(volume);
        ASSERT_TRUE(WriteAt(damaged, c.offset, std::string(volume.m_Bytes.begin(), volume.m_Bytes.end())));
        // The hash taken before the copy shows afterwards that the failed compaction did not write
        // to its source.
        const std::string before = Sha256File(damaged);

        EXPECT_FALSE(Compact(damaged, target)) << c.what;
        ExpectFailedEnd(c.what.c_str());
        EXPECT_FALSE(Exists(target)) << c.what;
        EXPECT_FALSE(Exists(target + ".sha1")) << c.what;
        EXPECT_EQ(Sha256File(damaged), before) << c.what;
    }
}

TEST_F(CompactionTest, AnAbortEndsTheCopyAfterThePieceWithResultOneAndFalse)
{
    CompactionDisk disk;
    ASSERT_TRUE(MakeCompactionDisk(m_Dir, "source.img", 128 * kMiB, disk));
    const std::string target = m_Dir.File("compact.vhd");

    // Asked before the copy starts: nothing is copied.
    m_Command.m_nAbort = 1;
    // Aborted before any piece: a single final report with result 1, the abort flag set and
    // nothing copied, and no target is left.
    EXPECT_FALSE(Compact(disk.path, target));
    ASSERT_EQ(m_Reports.size(), 1u);
    EXPECT_EQ(m_Reports[0].result, 1);
    EXPECT_EQ(m_Reports[0].final, 1);
    EXPECT_EQ(m_Reports[0].abort, 1);
    EXPECT_EQ(m_Reports[0].current, 0u);
    EXPECT_GT(m_Reports[0].total, 0u);
    EXPECT_FALSE(Exists(target));

    // Asked while the third progress report's piece is under way: that
    // report still sees none, the next one is the last.
    m_Command.m_nAbort = 0;
    m_nAbortAtReport = 3;
    // Listen raises the abort during the third report; the copy finishes that report's piece, then
    // sends one final report with the same current count.
    EXPECT_FALSE(Compact(disk.path, target));
    ASSERT_EQ(m_Reports.size(), 4u);
    EXPECT_EQ(m_Reports[2].abort, 0);
    EXPECT_EQ(m_Reports[2].final, 0);
    EXPECT_EQ(m_Reports[3].result, 1);
    EXPECT_EQ(m_Reports[3].final, 1);
    EXPECT_EQ(m_Reports[3].abort, 1);
    EXPECT_EQ(m_Reports[3].current, m_Reports[2].current) << "no piece after the abort";
    EXPECT_LT(m_Reports[3].current, m_Reports[3].total);
    EXPECT_FALSE(Exists(target));
    EXPECT_FALSE(Exists(target + ".sha1"));
}

TEST_F(CompactionTest, SetUpFailuresReportOnceAndATargetWithoutIndexGetsTheSameDisk)
{
    CompactionDisk disk;
    ASSERT_TRUE(MakeCompactionDisk(m_Dir, "source.img", 128 * kMiB, disk, 200000, 400000));

    // No target; a reader that was never opened.
    auto source = std::make_shared<CVirtualDisk>(m_Server);
    ASSERT_TRUE(OpenBase(*source, disk.path, 1, 7));
    CVirtualDiskPartitions reader(m_Server);
    ASSERT_TRUE(reader.Open(source));
    m_Reports.clear();
    // A null target and a reader that was never opened each fail at once with a single failed
    // final report.
    EXPECT_FALSE(reader.CompressToDisk(nullptr, &m_Command));
    ExpectFailedEnd("no target");
    EXPECT_EQ(m_Reports.size(), 1u);
    CVirtualDiskPartitions unopened(m_Server);
    m_Reports.clear();
    EXPECT_FALSE(unopened.CompressToDisk(source.get(), &m_Command));
    ExpectFailedEnd("not open");
    EXPECT_EQ(m_Reports.size(), 1u);

    const std::string indexed = m_Dir.File("indexed.vhd");
    const std::string plain = m_Dir.File("plain.vhd");
    ASSERT_TRUE(Compact(disk.path, indexed));
    ExpectGoodEnd();
    ASSERT_TRUE(Compact(disk.path, plain, false));
    ExpectGoodEnd();
    EXPECT_FALSE(Exists(plain + ".sha1"));
    // The indexed and the plain target must convert to identical raw disks, so the index changes
    // nothing in the image itself.
    EXPECT_TRUE(SameBytes(Convert(indexed), Convert(plain)));
}
}  // namespace
