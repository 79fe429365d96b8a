// The client's VHD reader and writer against the published layout, qemu-img
// and qemu-io, and libvhdi's vhdiinfo and python binding.
#include "OrvaneInstall/vhd/VHD.h"

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/vhd/VHDList.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
constexpr uint64_t kMiB = 1ull << 20;

std::string Q(const fs::path& p)
{
    return "'" + p.string() + "'";
}

std::string Bytes(const fs::path& file, uint64_t offset, size_t length)
{
    const std::string all = ReadText(file);
    return offset >= all.size() ? std::string() : all.substr(offset, length);
}

uint32_t BE32At(const fs::path& file, uint64_t offset)
{
    const std::string b = Bytes(file, offset, 4);
    return b.size() == 4 ? LoadBE32(reinterpret_cast<const uint8_t*>(b.data())) : 0;
}

// The disk's bytes as qemu-img reads them.
std::string QemuRaw(const CTempDir& dir, const fs::path& vhd)
{
    const fs::path raw = dir / "qemu.raw";
    const int rc = ::Run("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                       vhd.string() + " " + Q(raw) + " 2>&1");
    EXPECT_EQ(rc, 0);
    return ReadText(raw);
}

// The disk's bytes through libvhdi, with the parents given in chain order.
std::string VhdiRaw(const CTempDir& dir, const std::vector<fs::path>& chain)
{
    const fs::path out = dir / "vhdi.raw";
    std::string script = "import pyvhdi,sys\nfiles=[]\n";
    for (const auto& p : chain)
        script += "f=pyvhdi.file(); f.open('" + p.string() + "'); files.append(f)\n";
    script += "for i in reversed(range(len(files)-1)): files[i].set_parent(files[i+1])\n"
              "t=files[0]; n=t.get_media_size(); o=open('" +
              out.string() +
              "','wb')\n"
              "pos=0\n"
              "while pos<n:\n  b=t.read_buffer_at_offset(min(1<<20,n-pos),pos); o.write(b); pos+=len(b)\n";
    WriteText(dir / "vhdi.py", script);
    EXPECT_EQ(::Run("/usr/bin/python3 " + Q(dir / "vhdi.py") + " 2>&1"), 0);
    return ReadText(out);
}

std::string ChainRead(CVHDList& list, uint64_t offset, uint32_t length)
{
    std::string out(length, '\0');
    uint32_t done = 0;
    EXPECT_TRUE(list.Read(offset, out.data(), length, done));
    out.resize(done);
    return out;
}

void Put(CVHD& vhd, std::string& model, uint64_t offset, const std::string& data)
{
    uint32_t written = 0;
    ASSERT_TRUE(vhd.Write(offset, data.data(), uint32_t(data.size()), written));
    ASSERT_EQ(written, data.size());
    model.replace(offset, data.size(), data);
}
}  // namespace

TEST(CVHD, NewDynamicFileHasThePublishedLayout)
{
    CTempDir dir;
    const fs::path file = dir / "base.vhd";
    ASSERT_TRUE(CreateVHDFile(file, 1ull << 30));
    EXPECT_EQ(FileSize(file), 4096);
    EXPECT_EQ(Bytes(file, 1536, 2048), std::string(2048, '\xff'));
    EXPECT_EQ(Bytes(file, 3584, 8), "conectix");
    EXPECT_EQ(Bytes(file, 0, 512), Bytes(file, 3584, 512));
    EXPECT_EQ(BE32At(file, 512 + 28), 512u);  // table entries

    std::string info;
    ASSERT_EQ(::Run("qemu-img info --output=json --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                        file.string(),
                    &info),
              0);
    EXPECT_EQ(Jq(info, ".format"), "vpc");
    EXPECT_EQ(Jq(info, ".[\"virtual-size\"]"), "1073741824");

    // One sector at 0 appends one block where the footer was.
    CVHD vhd;
    ASSERT_TRUE(vhd.Open(file, false));
    const std::string sector(512, 'x');
    uint32_t written = 0;
    ASSERT_TRUE(vhd.Write(0, sector.data(), 512, written));
    vhd.Close();
    EXPECT_EQ(FileSize(file), int64_t(4096 + 2 * kMiB + 512));
    EXPECT_EQ(BE32At(file, 1536), 7u);
    EXPECT_EQ(Bytes(file, 3584, 1), "\x80");
    EXPECT_EQ(Bytes(file, 3584 + 512, 512), sector);
    EXPECT_EQ(Bytes(file, 4096 + 2 * kMiB - 512 + 512, 8), "conectix");
}

TEST(CVHD, WriteRefusesRangesOffTheSectorGrid)
{
    CTempDir dir;
    const fs::path file = dir / "d.vhd";
    ASSERT_TRUE(CreateVHDFile(file, 8 * kMiB));
    CVHD vhd;
    ASSERT_TRUE(vhd.Open(file, false));
    const std::string data(1024, 'a');
    struct Case
    {
        uint64_t offset;
        uint32_t length;
    } cases[] = {{0, 100}, {1, 512}, {256, 512}, {512, 513}};
    for (const Case& c : cases)
    {
        uint32_t written = 0;
        EXPECT_FALSE(vhd.Write(c.offset, data.data(), c.length, written)) << c.offset << "+" << c.length;
    }
    EXPECT_EQ(FileSize(file), int64_t(1536 + 512 + 512));  // nothing allocated
}

TEST(CVHD, WrittenBytesAreWhatQemuReads)
{
    CTempDir dir;
    const fs::path file = dir / "w.vhd";
    const uint64_t size = 20 * kMiB + 4096;
    CVHD vhd;
    ASSERT_TRUE(vhd.Create(file, size, nullptr));
    std::string model(size, '\0');
    std::mt19937 rng(7);
    // Ranges inside a block, across blocks, a whole block and the last sector.
    Put(vhd, model, 0, RandomBytes(512, 1));
    Put(vhd, model, 2 * kMiB - 1024, RandomBytes(8192, 2));
    Put(vhd, model, 6 * kMiB, RandomBytes(2 * kMiB, 3));
    Put(vhd, model, size - 512, RandomBytes(512, 4));
    for (int i = 0; i < 20; ++i)
    {
        const uint64_t at = (rng() % (size / 512 - 300)) * 512;
        Put(vhd, model, at, RandomBytes((1 + rng() % 256) * 512, 10 + i));
    }
    vhd.Close();
    std::string info;
    ASSERT_EQ(::Run("qemu-img info --output=json " + Q(file), &info), 0);
    EXPECT_EQ(Jq(info, ".format"), "vpc");
    EXPECT_TRUE(QemuRaw(dir, file) == model);
    EXPECT_TRUE(VhdiRaw(dir, {file}) == model);

    CVHDList list(false);
    ASSERT_TRUE(list.Open(file, true));
    EXPECT_TRUE(ChainRead(list, 0, uint32_t(8 * kMiB)) == model.substr(0, 8 * kMiB));
    EXPECT_TRUE(ChainRead(list, size - 10, 100) == model.substr(size - 10));
}

TEST(CVHD, ReadsWhatQemuIoWrote)
{
    CTempDir dir;
    const fs::path file = dir / "q.vhd";
    ASSERT_EQ(::Run("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + Q(file) + " 40M"), 0);
    ASSERT_EQ(::Run("qemu-io -f vpc -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 20972032 64k' -c 'write -P 0x11 "
                  "4194816 512' " +
                      Q(file) + " >/dev/null"),
              0);
    CVHD vhd;
    ASSERT_TRUE(vhd.Open(file, true));
    const std::string raw = QemuRaw(dir, file);
    // qemu marks every sector of a block it allocates; unit 160 lies in a
    // block it never allocated.
    for (uint32_t u : {0u, 15u, 16u, 64u, 320u, 160u})
    {
        CSector4K unit;
        unit.ClearData(true);
        unit.m_BlockNum = u;
        ASSERT_TRUE(vhd.Read_(&unit)) << u;
        if (u == 160)
        {
            EXPECT_TRUE(unit.IsMapEmpty());
            continue;
        }
        ASSERT_TRUE(unit.IsMapFull()) << u;
        EXPECT_TRUE(std::memcmp(unit.GetDataPtrForRead(), raw.data() + uint64_t(u) * 65536, 65536) == 0) << u;
    }
    EXPECT_EQ(uint8_t(raw[4194816]), 0x11);
    EXPECT_EQ(uint8_t(raw[20972032]), 0xcd);
    CVHDList list(false);
    ASSERT_TRUE(list.Open(file, true));
    EXPECT_TRUE(ChainRead(list, 0, uint32_t(vhd.VirtualSize())) == raw.substr(0, vhd.VirtualSize()));
}

// A chain of up to three files read as one disk equals libvhdi's reading.
TEST(CVHDList, ChainsReadLikeLibvhdiAndWriteOnlyTheTop)
{
    CTempDir dir;
    const uint64_t size = 12 * kMiB;
    const fs::path base = dir / "base.vhd", mid = dir / "SUPER.VHD", top = dir / "child.vhd";
    std::string model(size, '\0');
    {
        CVHD b;
        ASSERT_TRUE(b.Create(base, size, nullptr));
        Put(b, model, 0, RandomBytes(4 * kMiB, 1));
        Put(b, model, 8 * kMiB, RandomBytes(kMiB, 2));
    }
    ASSERT_TRUE(CreateVHDFile(mid, base));
    {
        CVHD m;
        ASSERT_TRUE(m.Open(mid, false));
        Put(m, model, 64 * 1024 + 32 * 1024, RandomBytes(32 * 1024, 3));  // half a unit over the base
        Put(m, model, 10 * kMiB, RandomBytes(512, 4));
    }
    std::string one = model;
    ASSERT_TRUE(CreateVHDFile(top, mid));
    // The layout of a differencing file and its locator.
    // table at 2048, 6 entries, footer after it at 2560
    EXPECT_EQ(FileSize(top), 3072);
    EXPECT_EQ(Bytes(top, 2560, 8), "conectix");
    const uint32_t loc = 512 + 576;
    EXPECT_EQ(Bytes(top, loc, 4), "W2ru");
    EXPECT_EQ(BE32At(top, loc + 4), 512u);
    EXPECT_EQ(BE32At(top, loc + 8), 22u);
    EXPECT_EQ(Bytes(top, 1536, 4), std::string(".\0\\\0", 4));
    std::string info;
    ASSERT_EQ(::Run("vhdiinfo " + Q(top), &info), 0);
    EXPECT_NE(info.find("SUPER.VHD"), std::string::npos) << info;
    std::string midInfo;
    ASSERT_EQ(::Run("vhdiinfo " + Q(mid), &midInfo), 0);
    const auto idLine = [](const std::string& text, const std::string& key) {
        const size_t at = text.find(key);
        return at == std::string::npos ? std::string() : Trim(text.substr(at + key.size(), 40));
    };
    EXPECT_EQ(idLine(info, "Parent identifier\t\t:"), idLine(midInfo, "Identifier\t\t\t:").substr(0, 36));

    {
        CVHD t;
        ASSERT_TRUE(t.Open(top, false));
        // libvhdi (2021) takes the sector bitmap in 4 KiB steps: what it
        // compares is written in whole 4 KiB pages.
        Put(t, model, 2 * kMiB + 4096, RandomBytes(4096, 5));
        Put(t, model, 4 * kMiB - 4096, RandomBytes(8192, 6));
    }
    EXPECT_TRUE(VhdiRaw(dir, {mid, base}) == one);
    EXPECT_TRUE(VhdiRaw(dir, {top, mid, base}) == model);

    CVHDList list(false);
    ASSERT_TRUE(list.Open(top, false));
    ASSERT_EQ(list.Files().size(), 3u);
    EXPECT_TRUE(ChainRead(list, 0, uint32_t(size)) == model);
    EXPECT_TRUE(ChainRead(list, 100, 70000) == model.substr(100, 70000));
    // the ends of the disk
    EXPECT_EQ(ChainRead(list, size - 10, 100).size(), 10u);
    uint32_t done = 7;
    char byte;
    EXPECT_TRUE(list.Read(size, &byte, 1, done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(list.Read(size + 1, &byte, 1, done));

    const int64_t baseSize = FileSize(base), midSize = FileSize(mid);
    const std::string fresh = RandomBytes(2048, 9);
    ASSERT_TRUE(list.Write(9 * kMiB, fresh.data(), 2048, done));
    model.replace(9 * kMiB, 2048, fresh);
    EXPECT_TRUE(ChainRead(list, 0, uint32_t(size)) == model);
    list.Close();
    EXPECT_EQ(FileSize(base), baseSize);
    EXPECT_EQ(FileSize(mid), midSize);
    EXPECT_TRUE(VhdiRaw(dir, {top, mid, base}) == model);
    // Single sectors, in a block the middle file holds too: here only the
    // model checks (libvhdi reads the rest of the 4 KiB page as zeros).
    ASSERT_TRUE(list.Open(top, false));
    ASSERT_TRUE(list.Write(0, fresh.data(), 1024, done));
    model.replace(0, 1024, fresh.substr(0, 1024));
    EXPECT_TRUE(ChainRead(list, 0, uint32_t(size)) == model);

    // A missing parent: the chain is the child alone, its sectors absent elsewhere.
    fs::rename(mid, dir / "gone.vhd");
    ASSERT_TRUE(list.Open(top, true));
    EXPECT_EQ(list.Files().size(), 1u);
    std::string expect(4096, '\0');
    expect.replace(0, 1024, model.substr(0, 1024));
    EXPECT_TRUE(ChainRead(list, 0, 4096) == expect);
    EXPECT_EQ(GetVHDChildList(top, false), std::vector<std::wstring>{L"child.vhd"});
}

TEST(CVHDList, ParentNamesLeadingBackStopTheWalk)
{
    CTempDir dir;
    const fs::path a = dir / "a.vhd", b = dir / "b.vhd";
    ASSERT_TRUE(CreateVHDFile(a, 4 * kMiB));
    ASSERT_TRUE(CreateVHDFile(b, a));
    // a becomes a child of b: a loop of two files.
    {
        CVHD pa, pb;
        ASSERT_TRUE(pb.Open(b, true));
        // a dynamic file cannot take a parent
        ASSERT_TRUE(pa.Open(a, false));
        EXPECT_FALSE(pa.ChangeParentVHD(&pb, true));
    }
    const fs::path c = dir / "c.vhd";
    ASSERT_TRUE(CreateVHDFile(c, b));
    ASSERT_TRUE(fs::remove(a));
    ASSERT_TRUE(CreateVHDFile(a, c));  // a over c over b; b names a
    CVHDList list(true);
    ASSERT_TRUE(list.Open(a, true));
    EXPECT_EQ(list.Files().size(), 3u);
    EXPECT_EQ(GetVHDChildList(a, false), (std::vector<std::wstring>{L"a.vhd", L"c.vhd", L"b.vhd"}));
    char buf[512];
    uint32_t done = 0;
    EXPECT_TRUE(list.Read(0, buf, 512, done));
}

// A locator whose offset plus space wraps past 2^64 is dropped, not written.
TEST(CVHD, ChangeParentDropsALocatorThatWrapsTheOffset)
{
    CTempDir dir;
    const fs::path p1 = dir / "old.vhd", p2 = dir / "new.vhd", child = dir / "c.vhd";
    ASSERT_TRUE(CreateVHDFile(p1, 8 * kMiB));
    ASSERT_TRUE(CreateVHDFile(p2, 8 * kMiB));
    ASSERT_TRUE(CreateVHDFile(child, p1));
    std::string bytes = ReadText(child);
    uint8_t* header = reinterpret_cast<uint8_t*>(&bytes[BE32At(child, 16 + 4)]);  // footer data offset, low word
    uint8_t* entry = header + vhd::header::kLocators;
    ASSERT_NE(LoadBE32(entry + vhd::locator::kDataSpace), 0u);
    StoreBE64(entry + vhd::locator::kDataOffset, ~0ull - 100);
    StoreBE32(header + vhd::header::kChecksum, 0);
    StoreBE32(header + vhd::header::kChecksum, CalculateChecksum(header, vhd::kHeaderSize));
    WriteText(child, bytes);
    CVHD np;
    ASSERT_TRUE(np.Open(p2, true));
    ASSERT_TRUE(ChangeParentVHDFile(child, &np));
    EXPECT_EQ(GetVHDChildList(child, false), (std::vector<std::wstring>{L"c.vhd", L"new.vhd"}));
}

TEST(CVHD, ChangeParentRepointsAndKeepsTheRest)
{
    CTempDir dir;
    const fs::path p1 = dir / "old.vhd", p2 = dir / "newparent.vhd", child = dir / "c.vhd", other = dir / "o.vhd";
    ASSERT_TRUE(CreateVHDFile(p1, 8 * kMiB));
    ASSERT_TRUE(CreateVHDFile(p2, 8 * kMiB));
    ASSERT_TRUE(CreateVHDFile(other, 16 * kMiB));
    ASSERT_TRUE(CreateVHDFile(child, p1));
    {
        CVHD c;
        ASSERT_TRUE(c.Open(child, false));
        std::string model(8 * kMiB, '\0');
        Put(c, model, 4096, RandomBytes(4096, 1));
    }
    ASSERT_TRUE(LastWriteTime(child, 1000000000));
    const std::string before = ReadText(child);
    CVHD np, op;
    ASSERT_TRUE(np.Open(p2, true));
    ASSERT_TRUE(op.Open(other, true));
    EXPECT_FALSE(ChangeParentVHDFile(child, &op));  // another size
    EXPECT_EQ(ReadText(child), before);
    ASSERT_TRUE(ChangeParentVHDFile(child, &np));
    EXPECT_EQ(LastWriteTime(child), 1000000000);
    const std::string after = ReadText(child);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));      // footer copy
    EXPECT_EQ(after.substr(2048), before.substr(2048));          // table, blocks, footer
    std::string info;
    ASSERT_EQ(::Run("vhdiinfo " + Q(child), &info), 0);
    EXPECT_NE(info.find("newparent.vhd"), std::string::npos) << info;
    EXPECT_EQ(GetVHDChildList(child, true), (std::vector<std::wstring>{child.wstring(), p2.wstring()}));
}

TEST(CVHD, EraseAndCompactKeepMarkedSectors)
{
    CTempDir dir;
    const fs::path file = dir / "e.vhd";
    const uint64_t size = 8 * kMiB;
    CVHD vhd;
    ASSERT_TRUE(vhd.Create(file, size, nullptr));
    std::string model(size, '\0');
    for (int b = 0; b < 4; ++b)
        Put(vhd, model, b * 2 * kMiB, RandomBytes(4096, 20 + b));
    const int64_t full = FileSize(file);
    const uint64_t footprint = 2 * kMiB + 512;
    // Starts mid-sector: that sector stays.
    ASSERT_TRUE(vhd.EraseData(100, 4096 - 100));
    CSector4K unit;
    unit.ClearData(true);
    unit.m_BlockNum = 0;
    ASSERT_TRUE(vhd.Read_(&unit));
    EXPECT_TRUE(unit.HasSector(0));
    EXPECT_FALSE(unit.HasSector(1));
    EXPECT_FALSE(vhd.EraseData(0, 0));
    // Empty the last and the second block: compaction moves the third down
    // into the hole and cuts two footprints.
    ASSERT_TRUE(vhd.EraseData(6 * kMiB, 2 * kMiB));
    ASSERT_TRUE(vhd.EraseData(2 * kMiB, 2 * kMiB));
    model.replace(6 * kMiB, 4096, std::string(4096, '\0'));
    model.replace(2 * kMiB, 4096, std::string(4096, '\0'));
    // qemu reads an allocated block's data whatever its bitmap says, so the
    // erased sectors of block 0 still show their old bytes there.
    ASSERT_TRUE(vhd.DeleteEmptyBlock());
    EXPECT_EQ(FileSize(file), int64_t(full - 2 * footprint));
    uint32_t entry = 0;
    ASSERT_TRUE(vhd.AccessFileOffset(3, entry, false));
    EXPECT_EQ(entry, vhd::kUnallocated);
    ASSERT_TRUE(vhd.AccessFileOffset(1, entry, false));
    EXPECT_EQ(entry, vhd::kUnallocated);
    vhd.Close();
    EXPECT_TRUE(QemuRaw(dir, file) == model);
}

// Runs the compaction of the file named in the environment; the process
// the next test starts under strace, to be killed at one of its writes.
TEST(CVHD, CompactionChild)
{
    const char* file = std::getenv("ORVANE_COMPACT_FILE");
    if (!file)
        GTEST_SKIP() << "run by CompactionKilledAtAnyWriteNeverAliasesTwoBlocks";
    CVHD vhd;
    ASSERT_TRUE(vhd.Open(file, false));
    ASSERT_TRUE(vhd.DeleteEmptyBlock());
}

// kill -9 at the n-th write of a compaction, for every n: no two table
// entries name one block and the data reads the same.
TEST(CVHD, CompactionKilledAtAnyWriteNeverAliasesTwoBlocks)
{
    CTempDir dir;
    const fs::path pristine = dir / "p.vhd", file = dir / "w.vhd";
    const uint64_t size = 8 * kMiB;
    std::string model(size, '\0');
    {
        CVHD vhd;
        ASSERT_TRUE(vhd.Create(pristine, size, nullptr));
        for (int b = 0; b < 4; ++b)
            Put(vhd, model, b * 2 * kMiB, RandomBytes(4096, 60 + b));
        // Block 1 empty: the last block moves into its place.
        ASSERT_TRUE(vhd.EraseData(2 * kMiB, 2 * kMiB));
        model.replace(2 * kMiB, 4096, std::string(4096, '\0'));
    }
    bool finished = false;
    for (int n = 1; n <= 40 && !finished; ++n)
    {
        SCOPED_TRACE(n);
        fs::copy_file(pristine, file, fs::copy_options::overwrite_existing);
        // Leak checks do not work under ptrace.
        const int rc = ::Run("ASAN_OPTIONS=detect_leaks=0 ORVANE_COMPACT_FILE=" + Q(file) +
                             " strace -qq -f -o /dev/null -e inject=pwrite64:signal=KILL:when=" + std::to_string(n) +
                             " /proc/" + std::to_string(::getpid()) +
                             "/exe --gtest_filter=CVHD.CompactionChild >/dev/null 2>&1");
        finished = rc == 0;
        CVHD vhd;
        ASSERT_TRUE(vhd.Open(file, true));
        std::vector<uint32_t> sectors;
        for (uint32_t i = 0; i < 4; ++i)
        {
            uint32_t entry = 0;
            ASSERT_TRUE(vhd.AccessFileOffset(i, entry, false));
            if (entry != vhd::kUnallocated)
                sectors.push_back(entry);
        }
        std::sort(sectors.begin(), sectors.end());
        EXPECT_EQ(std::adjacent_find(sectors.begin(), sectors.end()), sectors.end());
        vhd.Close();
        // Read as this code reads it: qemu shows an erased block's old bytes.
        CVHDList list(true);
        ASSERT_TRUE(list.Open(file, true));
        std::string got(size, '\1');
        uint32_t done = 0;
        ASSERT_TRUE(list.Read(0, got.data(), uint32_t(size), done));
        EXPECT_TRUE(got == model);
    }
    EXPECT_TRUE(finished);
}

// Damaged headers are refused at Open; every other corruption gives clean
// results (the sanitizers watch the reads and writes).
TEST(CVHD, OpenRefusesDamagedFilesAndCorruptionFailsCleanly)
{
    CTempDir dir;
    const fs::path good = dir / "good.vhd";
    {
        CVHD vhd;
        ASSERT_TRUE(vhd.Create(good, 6 * kMiB, nullptr));
        std::string model(6 * kMiB, '\0');
        Put(vhd, model, 0, RandomBytes(8192, 1));
        Put(vhd, model, 4 * kMiB, RandomBytes(8192, 2));
    }
    const std::string pristine = ReadText(good);
    const fs::path bad = dir / "bad.vhd";
    const auto withBE32 = [&](uint32_t offset, uint32_t value) {
        std::string b = pristine;
        StoreBE32(reinterpret_cast<uint8_t*>(&b[offset]), value);
        return b;
    };
    const uint32_t hdr = 512;
    struct Case
    {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"block size not a power of two", withBE32(hdr + 32, 3 * kMiB)},
        {"block size below 64 KiB", withBE32(hdr + 32, 32 * 1024)},
        {"block size above 256 MiB", withBE32(hdr + 32, 512u << 20)},
        {"table entries past the file", withBE32(hdr + 28, 0x40000000)},
        {"table offset past the file", withBE32(hdr + 20, 0x7fffff00)},
        {"fixed disk", withBE32(60, 2)},
        {"header cookie", pristine.substr(0, 512) + "x" + pristine.substr(513)},
        {"short file", pristine.substr(0, 700)},
    };
    for (const Case& c : cases)
    {
        WriteText(bad, c.bytes);
        CVHD vhd;
        EXPECT_FALSE(vhd.Open(bad, true)) << c.what;
        EXPECT_FALSE(vhd.IsOpen());
    }
    // Every byte of footer copy, header and table, stepped.
    for (uint32_t offset = 0; offset < 1536 + 16; ++offset)
    {
        std::string b = pristine;
        b[offset] = char(uint8_t(b[offset]) + 0x81);
        WriteText(bad, b);
        CVHDList list(true);
        if (!list.Open(bad, false))
            continue;
        std::string buf(256 * 1024, '\0');
        uint32_t done = 0;
        list.Read(0, buf.data(), uint32_t(buf.size()), done);
        list.Read(4 * kMiB - 4096, buf.data(), 8192, done);
        list.Write(2 * kMiB, buf.data(), 4096, done);
        list.Top()->EraseData(0, 4096);
        list.Top()->DeleteEmptyBlock();
    }
}

TEST(CVHD, KilledWriterLeavesAFileTheRewriteCompletes)
{
    CTempDir dir;
    const fs::path file = dir / "k.vhd";
    const uint64_t size = 64 * kMiB;
    ASSERT_TRUE(CreateVHDFile(file, size));
    std::string model(size, '\0');
    struct Piece
    {
        uint64_t offset;
        std::string data;
    };
    std::vector<Piece> pieces;
    for (int i = 0; i < 24; ++i)
        pieces.push_back({uint64_t(i) * 2621440, RandomBytes(256 * 1024, 100 + i)});
    for (const auto& p : pieces)
        model.replace(p.offset, p.data.size(), p.data);
    for (int round = 0; round < 3; ++round)
    {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            CVHD vhd;
            if (!vhd.Open(file, false))
                ::_exit(2);
            for (;;)
                for (const auto& p : pieces)
                {
                    uint32_t written = 0;
                    vhd.Write(p.offset, p.data.data(), uint32_t(p.data.size()), written);
                }
        }
        ::usleep(20000 + round * 15000);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    CVHD vhd;
    ASSERT_TRUE(vhd.Open(file, false));
    for (const auto& p : pieces)
    {
        uint32_t written = 0;
        ASSERT_TRUE(vhd.Write(p.offset, p.data.data(), uint32_t(p.data.size()), written));
    }
    vhd.Close();
    const fs::path expect = dir / "expect.raw";
    WriteText(expect, model);
    QemuRaw(dir, file);
    EXPECT_EQ(::Run("cmp -s " + Q(dir / "qemu.raw") + " " + Q(expect)), 0);
}

TEST(CVHD, FullDiskFailsTheWrite)
{
    CTempDir dir;
    const fs::path mnt = dir / "small";
    fs::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(dir.path(), L"client"));
    const fs::path file = mnt / "f.vhd";
    bool ok = CreateVHDFile(file, 64 * kMiB);
    std::string data(2 * kMiB, 'z');
    uint32_t written = 0;
    bool wrote = true;
    if (ok)
    {
        CVHD vhd;
        ok = vhd.Open(file, false);
        wrote = vhd.Write(0, data.data(), uint32_t(data.size()), written);
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
    ASSERT_TRUE(ok);
    EXPECT_FALSE(wrote);
    EXPECT_NE(ReadFolderText(dir.path()).find("CVHD::Write failed"), std::string::npos);
}

namespace
{
// A 64 MiB raw disk with an MBR and a FAT32 partition at sector 2048 (its
// image in `part`) holding f1, f3, .. f11: the even files were deleted, so
// their clusters are free but still hold data.
void MakeFatDisk(const CTempDir& dir, const fs::path& raw, const fs::path& part)
{
    ASSERT_EQ(::Run("truncate -s 64M " + Q(raw) + " && printf 'label: dos\\nstart=2048, size=129024, type=c\\n' | "
                    "sfdisk -q " + Q(raw) + " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(::Run("truncate -s 66060288 " + Q(part) + " && mkfs.fat -F 32 -S 512 " + Q(part) + " >/dev/null 2>&1"), 0);
    std::string mcopy = "export MTOOLS_SKIP_CHECK=1; ";
    for (int i = 0; i < 12; ++i)
    {
        const fs::path f = dir / ("f" + std::to_string(i) + ".bin");
        WriteText(f, RandomBytes(3 * kMiB, 40 + i));
        mcopy += "mcopy -i " + Q(part) + " " + Q(f) + " ::/ && ";
    }
    for (int i = 0; i < 12; i += 2)
        mcopy += "mdel -i " + Q(part) + " ::/f" + std::to_string(i) + ".bin && ";
    mcopy += "true";
    ASSERT_EQ(::Run(mcopy + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(::Run("dd if=" + Q(part) + " of=" + Q(raw) + " bs=512 seek=2048 conv=notrunc status=none"), 0);
}

// The files that remain on the disk in `vhd` read back as they were made.
void ExpectKeptFiles(const CTempDir& dir, const fs::path& vhd, const fs::path& part)
{
    const fs::path after = dir / "after.raw";
    ASSERT_EQ(::Run("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                    vhd.string() + " " + Q(after)),
              0);
    ASSERT_EQ(::Run("dd if=" + Q(after) + " of=" + Q(part) + " bs=512 skip=2048 status=none"), 0);
    for (int i = 1; i < 12; i += 2)
    {
        const fs::path back = dir / ("back" + std::to_string(i) + ".bin");
        ASSERT_EQ(::Run("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Q(part) + " ::/f" + std::to_string(i) + ".bin " +
                        Q(back) + " >/dev/null 2>&1"),
                  0);
        EXPECT_TRUE(ReadText(back) == ReadText(dir / ("f" + std::to_string(i) + ".bin"))) << i;
    }
}
}  // namespace

// A disk with an MBR and a FAT partition, made by sfdisk and mkfs.fat and
// converted by qemu-img, read through the chain's partition view.
TEST(CDiskPartitionsVHD, SeesThePartitionsAndCompactsToTheUsedClusters)
{
    CTempDir dir;
    const fs::path raw = dir / "disk.raw", file = dir / "disk.vhd", part = dir / "part.raw";
    MakeFatDisk(dir, raw, part);
    ASSERT_EQ(::Run("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " + Q(raw) + " " + Q(file)), 0);
    const std::string before = QemuRaw(dir, file);

    {
        CDiskPartitionsVHD view;
        ASSERT_TRUE(view.Open(file));
        EXPECT_EQ(view.m_nDiskSize, 64 * kMiB);
        EXPECT_EQ(view.GetPartitionCount(), 1u);
        bool found = false;
        for (const auto& p : view.m_Partitions)
            if (p->reader && p->offset == 2048 * 512)
                found = true;
        EXPECT_TRUE(found);
        const int64_t size = FileSize(file);
        ASSERT_TRUE(view.CompressDisk());
        EXPECT_LT(FileSize(file), size - int64_t(12 * kMiB));
    }
    // The files that remain read back the same, through qemu-img.
    ExpectKeptFiles(dir, file, part);
    EXPECT_TRUE(ReadText(dir / "after.raw").substr(0, 2048 * 512) == before.substr(0, 2048 * 512));  // MBR and the gap

    // No partition table: refused, and the chain is left closed.
    const fs::path blank = dir / "blank.vhd";
    ASSERT_TRUE(CreateVHDFile(blank, 8 * kMiB));
    CDiskPartitionsVHD none;
    EXPECT_FALSE(none.Open(blank));
    EXPECT_FALSE(none.IsOpen());
}

// An erase that fails (writes past RLIMIT_FSIZE fail with EFBIG) does not
// end the compaction: the blocks of the disk's first half lie at the file's
// end, beyond the limit, so the first free stretches can not be erased; the
// later ones, stored below the limit, still are, and no kept file changes.
TEST(CDiskPartitionsVHD, CompactionGoesOnPastAStretchItCanNotErase)
{
    CTempDir dir;
    const fs::path raw = dir / "disk.raw", file = dir / "disk.vhd", part = dir / "part.raw";
    MakeFatDisk(dir, raw, part);
    ASSERT_TRUE(CreateVHDFile(file, 64 * kMiB));
    const std::string disk = ReadText(raw);
    uint32_t blockSize = 0;
    {
        CVHD vhd;
        ASSERT_TRUE(vhd.Open(file, false));
        blockSize = vhd.BlockSize();
        ASSERT_EQ(disk.size() % blockSize, 0u);
        for (uint64_t at = disk.size(); at > 0;)
        {
            at -= blockSize;
            const std::string chunk = disk.substr(at, blockSize);
            if (chunk.find_first_not_of('\0') == std::string::npos)
                continue;
            uint32_t written = 0;
            ASSERT_TRUE(vhd.Write(at, chunk.data(), blockSize, written));
        }
    }
    // Sectors marked in each block's bitmap (0 for an absent block).
    const auto marked = [&] {
        std::vector<uint32_t> counts;
        CVHD vhd;
        EXPECT_TRUE(vhd.Open(file, true));
        const std::string bytes = ReadText(file);
        for (uint32_t b = 0; b < vhd.TableEntries(); ++b)
        {
            uint32_t sector = 0;
            EXPECT_TRUE(vhd.AccessFileOffset(b, sector, false));
            uint32_t n = 0;
            if (sector != 0xFFFFFFFFu)
                for (uint32_t i = 0; i < vhd.BitmapSize(); ++i)
                    n += uint32_t(__builtin_popcount(uint8_t(bytes[uint64_t(sector) * 512 + i])));
            counts.push_back(n);
        }
        return counts;
    };
    const std::vector<uint32_t> before = marked();
    const uint64_t limit = uint64_t(FileSize(file)) / 2;
    fs::create_directory(dir / "log");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &cap);
        CLogSystem log;
        if (!log.StartLog(dir / "log", L"client"))
            ::_exit(3);
        CDiskPartitionsVHD view;
        if (!view.Open(file))
            ::_exit(2);
        view.CompressDisk();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // The first stretch kept, from the log.
    const std::string text = ReadFolderText(dir / "log");
    const std::string mark = "a free stretch is kept, offset ";
    const size_t at = text.find(mark);
    ASSERT_NE(at, std::string::npos);
    const uint64_t firstKept = std::stoull(text.substr(at + mark.size()));
    // A block after it lost marked sectors: the walk went on.
    const std::vector<uint32_t> after = marked();
    ASSERT_EQ(after.size(), before.size());
    bool erasedLater = false;
    for (size_t b = 0; b < after.size(); ++b)
        if (uint64_t(b) * blockSize > firstKept && after[b] < before[b])
            erasedLater = true;
    EXPECT_TRUE(erasedLater);
    ExpectKeptFiles(dir, file, part);
}
