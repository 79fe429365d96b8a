// VHD images against qemu: ours read by qemu-img equal our own reads,
// qemu's read by us equal qemu's raw output (and stay readable to qemu
// after we write into them); bad and mutated headers are refused or read
// safely without a byte of the file changing.
#include <random>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/diskimage/VHDFixture.h"

namespace
{
using VHDPeers = VHDFixture;

std::string QemuRaw(const std::string& image, const std::string& raw)
{
    PeerResult r = RunPeer("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
                           image + " " + Quote(raw));
    EXPECT_EQ(r.status, 0) << r.output;
    return FileBytes(raw);
}

// Writes a pattern through every write path: whole blocks, a list over an
// unaligned range, a partial sector map and bytes that start mid-sector.
void WritePattern(CVHDFile& disk, uint64_t capacity)
{
    std::mt19937 rng(42);
    for (uint32_t b : {0u, 1u, 40u, 517u})
    {
        auto block = VHDFixture::Block(b, uint8_t(rng()));
        ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
    }
    auto part = VHDFixture::Block(600, 0x5C, 3, 77);
    ASSERT_TRUE(disk.Write(part, 74, nullptr, false));
    CSectorList list;
    for (uint32_t b = 300; b < 303; ++b)
        list.push_back(VHDFixture::Block(b, uint8_t(b)));
    ASSERT_TRUE(disk.WriteList(list, 300ull * kB, 3 * kB, false));
    std::string bytes = RandomBytes(5000, 9);
    ASSERT_TRUE(disk.Write(uint64_t(33 * kMiB + 300), bytes.data(), 5000));  // across VHD blocks 16 and 17
    auto last = VHDFixture::Block(uint32_t(capacity / kB - 1), 0xEF);
    ASSERT_TRUE(disk.Write(last, 128, nullptr, false));
}

TEST_F(VHDPeers, QemuReadsOurImagesAsWeDo)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const uint64_t capacity = 40 * kMiB + 512;
    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Create(W("ours.vhd"), capacity, 0, nullptr));
    WritePattern(disk, capacity);
    disk.WriteEnd(false, nullptr);
    std::string ours = Dump(disk);
    disk.Close(false, false, nullptr);
    std::string theirs = QemuRaw(m_Dir.File("ours.vhd"), m_Dir.File("ours.raw"));
    ASSERT_EQ(theirs.size(), ours.size());
    EXPECT_TRUE(theirs == ours);
}

TEST_F(VHDPeers, WeReadQemuImagesAsQemuDoesAndWriteIntoThem)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    ORVANE_REQUIRE_PEER("qemu-io");
    const std::string image = m_Dir.File("qemu.vhd");
    PeerResult made = RunPeer("qemu-img create -q -f vpc -o subformat=dynamic,force_size=on " + Quote(image) + " 40M");
    ASSERT_EQ(made.status, 0) << made.output;
    PeerResult io = RunPeer("qemu-io -f vpc -c 'write -P 0xab 0 1M' -c 'write -P 0xcd 20972032 64k' "
                            "-c 'write -P 0xef 41938944 4k' " + Quote(image));
    ASSERT_EQ(io.status, 0) << io.output;
    std::string theirs = QemuRaw(image, m_Dir.File("a.raw"));

    CVHDFile disk(m_Server);
    ASSERT_TRUE(disk.Open(utf82ws(image)));
    EXPECT_EQ(disk.GetCapacity(), 40 * kMiB);
    std::string ours = Dump(disk);
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);

    // Our writes into qemu's layout: new blocks go behind its last one.
    WritePattern(disk, disk.GetCapacity());
    disk.WriteEnd(false, nullptr);
    ours = Dump(disk);
    disk.Close(false, false, nullptr);
    theirs = QemuRaw(image, m_Dir.File("b.raw"));
    ASSERT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs);
}

// One way to spoil a valid image.
struct Spoil
{
    const char* name;
    std::function<void(std::string&)> apply;
};

void Put32(std::string& s, size_t at, uint32_t v)
{
    StoreBE32(reinterpret_cast<uint8_t*>(s.data()) + at, v);
}
void Put64(std::string& s, size_t at, uint64_t v)
{
    StoreBE64(reinterpret_cast<uint8_t*>(s.data()) + at, v);
}

TEST_F(VHDPeers, BadHeadersAreRefusedAndTheFileIsLeftAlone)
{
    CVHDFile maker(m_Server);
    ASSERT_TRUE(maker.Create(W("good.vhd"), 8 * kMiB, 0, nullptr));
    maker.Close(false, false, nullptr);
    const std::string good = FileBytes(m_Dir / "good.vhd");
    const size_t h = 512;
    const Spoil spoils[] = {
        {"under 2,048 bytes", [](std::string& s) { s.resize(2047); }},
        {"wrong footer cookie", [](std::string& s) { s[0] = 'C'; }},
        {"fixed disk (type 2)", [](std::string& s) { Put32(s, 60, 2); }},
        {"unknown disk type", [](std::string& s) { Put32(s, 60, 5); }},
        {"wrong header cookie", [h](std::string& s) { s[h + 1] = 'X'; }},
        {"header past the end", [](std::string& s) { Put64(s, 16, s.size() - 1000); }},
        {"header offset wraps", [](std::string& s) { Put64(s, 16, ~0ull - 10); }},
        {"block size 4,096", [h](std::string& s) { Put32(s, h + 32, 4096); }},
        {"block size 3 MiB", [h](std::string& s) { Put32(s, h + 32, 3 << 20); }},
        {"block size 32 KiB", [h](std::string& s) { Put32(s, h + 32, 32768); }},
        {"block size 0", [h](std::string& s) { Put32(s, h + 32, 0); }},
        {"BAT past the end", [h](std::string& s) { Put64(s, h + 16, 1ull << 40); }},
        {"BAT too long for the file", [h](std::string& s) { Put32(s, h + 28, 0x7FFFFFFF); }},
    };
    for (const auto& spoil : spoils)
    {
        SCOPED_TRACE(spoil.name);
        std::string bytes = good;
        spoil.apply(bytes);
        WriteText(m_Dir / "bad.vhd", bytes);
        const std::string before = Sha256File(m_Dir / "bad.vhd");
        CVHDFile disk(m_Server);
        EXPECT_FALSE(disk.Open(W("bad.vhd")));
        EXPECT_FALSE(disk.IsOpen());
        EXPECT_EQ(disk.GetCapacity(), 0u);
        std::shared_ptr<CSector4K> out;
        EXPECT_FALSE(disk.Read(0, m_Pool, out, 128, nullptr, nullptr));
        disk.Close(false, false, nullptr);
        EXPECT_EQ(Sha256File(m_Dir / "bad.vhd"), before);
    }
}

TEST_F(VHDPeers, MutatedFootersHeadersAndTablesReadSafely)
{
    // A small image with two allocated blocks; the loop spoils random bytes
    // of its footer copy, header and table, opens it and reads around.
    CVHDFile maker(m_Server);
    ASSERT_TRUE(maker.Create(W("m.vhd"), 8 * kMiB, 0, nullptr));
    auto b0 = Block(0, 1);
    auto b40 = Block(40, 2);
    ASSERT_TRUE(maker.Write(b0, 128, nullptr, false));
    ASSERT_TRUE(maker.Write(b40, 128, nullptr, false));
    maker.Close(false, false, nullptr);
    const std::string good = FileBytes(m_Dir / "m.vhd");
    const boost::filesystem::path x = m_Dir / "x.vhd";
    WriteText(x, good);
    constexpr size_t kHead = 1664;  // footer copy, header and the table
    std::mt19937 rng(1234);
    int opened = 0;
    for (int round = 0; round < 300; ++round)
    {
        std::string head = good.substr(0, kHead);
        const int flips = 1 + int(rng() % 4);
        for (int i = 0; i < flips; ++i)
            head[rng() % kHead] = static_cast<char>(rng() % 4 == 0 ? 0xFF : rng());
        int fd = OpenBinaryFile(x, false);
        ASSERT_TRUE(WriteBinaryFile(fd, head.data(), int(kHead), 0));
        CloseBinaryFile(fd);
        {
            CVHDFile disk(m_Server, uint8_t(round % 2 ? DISK_OPEN_RESTORE : DISK_OPEN_BASE));
            if (disk.Open(utf82ws(x.string())))
            {
                ++opened;
                const uint64_t capacity = disk.GetCapacity();
                const uint32_t blocks = uint32_t(std::min<uint64_t>((capacity + kB - 1) / kB, 0xFFFFFFFFull));
                for (uint32_t probe : {0u, 1u, 40u, blocks ? blocks - 1 : 0u, blocks ? uint32_t(rng() % blocks) : 0u})
                {
                    std::shared_ptr<CSector4K> out;
                    uint32_t sha1[5];
                    disk.Read(probe, m_Pool, out, 128, nullptr, &sha1);
                }
                std::vector<uint8_t> buffer(4096);
                disk.Read(capacity ? uint64_t(rng() % capacity) : 0, buffer.data(), 4096);
                disk.Close(true, false, nullptr);
            }
        }
        std::string back(kHead, '\0');
        fd = OpenBinaryFile(x, true);
        ASSERT_TRUE(ReadBinaryFile(fd, back.data(), int(kHead), 0));
        CloseBinaryFile(fd);
        ASSERT_TRUE(back == head) << "round " << round;
        ASSERT_EQ(FileSize(x), int64_t(good.size())) << "round " << round;
    }
    EXPECT_TRUE(FileBytes(x).compare(kHead, std::string::npos, good, kHead, std::string::npos) == 0);
    EXPECT_GT(opened, 30);  // the loop reached the read paths, not just Open
}
}  // namespace

namespace
{
size_t CountFooterCopies(const std::string& bytes)
{
    size_t copies = 0;
    for (size_t at = bytes.find("conectix"); at != std::string::npos; at = bytes.find("conectix", at + 1))
        ++copies;
    return copies;
}
}  // namespace

// Our files end in the footer right after the last block, so qemu's next
// block (put where our last one ends) holds no stale footer; a file with
// the older 64 KiB footer slot reads as before and loses the slot when it
// next grows. Both directions through qemu-img and qemu-io.
TEST_F(VHDPeers, QemuAppendingAfterOurLastBlockSeesNoFooterAsData)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    ORVANE_REQUIRE_PEER("qemu-io");
    for (bool oldSlot : {false, true})
    {
        SCOPED_TRACE(oldSlot ? "file with the old footer slot" : "new file");
        const std::string image = m_Dir.File(oldSlot ? "slot.vhd" : "new.vhd");
        {
            CVHDFile disk(m_Server);
            ASSERT_TRUE(disk.Create(utf82ws(image), 16 * kMiB, 0, nullptr));
            auto block = Block(0, 0x11);
            ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
            disk.Close(false, false, nullptr);
        }
        std::string file = FileBytes(image);
        ASSERT_EQ(CountFooterCopies(file), 2u);
        ASSERT_EQ(file.compare(file.size() - 512, 8, "conectix"), 0);
        if (oldSlot)
        {
            // As older versions left it: the footer in the last 512 bytes of a 64 KiB slot.
            ASSERT_EQ((file.size() - 512) % kB, 0u);
            std::string footer = file.substr(file.size() - 512);
            file.resize(file.size() - 512);
            file.append(kB - 512, '\0');
            file.append(footer);
            std::FILE* out = std::fopen(image.c_str(), "wb");
            ASSERT_NE(out, nullptr);
            ASSERT_EQ(std::fwrite(file.data(), 1, file.size(), out), file.size());
            std::fclose(out);

            // Readable as it stands; the next growth leaves no footer behind in the slot.
            CVHDFile disk(m_Server);
            ASSERT_TRUE(disk.Open(utf82ws(image)));
            std::string before = Dump(disk);
            EXPECT_EQ(before.substr(0, kB), std::string(kB, '\x11'));
            auto block = Block(40, 0x22);
            ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
            disk.Close(false, false, nullptr);
            file = FileBytes(image);
            EXPECT_EQ(CountFooterCopies(file), 2u);
            EXPECT_EQ(file.compare(file.size() - 512, 8, "conectix"), 0);
        }
        // qemu allocates a new 2 MiB block behind our last one and writes its first sectors only.
        PeerResult io = RunPeer("qemu-io -f vpc -c 'write -P 0x33 8M 4k' -c 'write -P 0x44 12M 4k' " + Quote(image));
        ASSERT_EQ(io.status, 0) << io.output;
        const std::string theirs = QemuRaw(image, m_Dir.File("q.raw"));
        EXPECT_EQ(CountFooterCopies(theirs), 0u) << "a footer copy shows as disk data to qemu";
        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Open(utf82ws(image)));
        const std::string ours = Dump(disk);
        disk.Close(false, false, nullptr);
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
        EXPECT_EQ(CountFooterCopies(ours), 0u);
        EXPECT_EQ(ours.substr(0, kB), std::string(kB, '\x11'));
        EXPECT_EQ(ours.substr(8 * kMiB, 4096), std::string(4096, '\x33'));
        if (oldSlot)
            EXPECT_EQ(ours.substr(40 * kB, kB), std::string(kB, '\x22'));
    }
}
