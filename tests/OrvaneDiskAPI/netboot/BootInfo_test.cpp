// The boot file sources on their own: block arithmetic, the host file read
// by position (and cut short under it), the upload images and their names,
// and the built-in data against the files it was made from.
#include "OrvaneDiskAPI/netboot/BootInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/netboot/BootFiles.h"
#include "OrvaneDiskAPI/netboot/BootUpload.h"
#include "OrvaneDiskAPI/netboot/TftpPacket.h"
#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Reads one block through ReadWriteData with direction 1; the tests pass 0 when they write. The
// returned count trims out, so out holds exactly the bytes moved.
uint32_t Move(boot_info& file, uint32_t block, uint32_t blockSize, std::string& out, uint32_t* step = nullptr)
{
    // Filling with 0xEE first means a byte the read claims but never set shows up when out is
    // compared.
    out.assign(blockSize, '\xEE');
    // Starts at 9, a value no case expects, so a caller can tell whether the call wrote the step
    // at all.
    uint32_t s = 9;
    const uint32_t n = file.ReadWriteData(block, blockSize, reinterpret_cast<uint8_t*>(out.data()), 1, &s, nullptr,
                                          blockSize);
    if (step)
        *step = s;
    out.resize(n);
    return n;
}
}  // namespace

TEST(BootInfo, BlocksCoverTheirShareOfTheFileAndNoMore)
{
    const std::string bytes = RandomBytes(1200, 1);
    boot_info_mem mem(L"m", reinterpret_cast<const uint8_t*>(bytes.data()), 1200);
    struct Case_
    {
        int64_t size;
        uint32_t block, blockSize, moved;
    };
    // Block numbers start at 1 and a block begins at (block - 1) * blockSize. For example, with
    // size 1200, block 3 of 512 starts at 1024 and moves 1200 - 1024 = 176 bytes. With size 1024,
    // block 3 starts exactly at the end and moves 0. Block 4 starts at 1536, past the end, and
    // moves 0. One 16384-byte block covers all 1200 bytes. Size 0 moves nothing.
    for (const Case_& c : {Case_{1200, 1, 512, 512}, Case_{1200, 3, 512, 176}, Case_{1024, 3, 512, 0},
                           Case_{1200, 4, 512, 0}, Case_{1200, 1, 16384, 1200}, Case_{0, 1, 512, 0}})
    {
        // Only the size changes between cases; the 1200 bytes behind the data stay. So the 1024
        // case shows that the size, not the buffer, bounds a read.
        mem.m_nSize = c.size;
        std::string out;
        uint32_t step = 0;
        EXPECT_EQ(Move(mem, c.block, c.blockSize, out, &step), c.moved) << c.size << " " << c.block;
        // Every case reports step 1, including those that move no bytes. A host file cut short
        // instead reports 0 for reads past its new end.
        EXPECT_EQ(step, 1u);
        // The start offset is clamped to 1200. Block 4 of 512 gives 1536, clamped to 1200, so the
        // expected text is empty, matching the 0 bytes moved.
        EXPECT_EQ(out, bytes.substr(std::min<uint64_t>(uint64_t(c.block - 1) * c.blockSize, 1200), c.moved));
    }
    // Built-in data is never written.
    uint8_t buffer[16] = {};
    uint32_t step = 0;
    // Direction 0 asks for a write. Built-in data takes none and reports 0 bytes, and the next
    // line checks its bytes are unchanged.
    EXPECT_EQ(mem.ReadWriteData(1, 16, buffer, 0, &step, nullptr, 16), 0u);
    EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(mem.m_pData), 1200));
}

TEST(BootInfo, AHostFileIsReadBlockByBlockWithoutAMapping)
{
    CTempDir dir("orvane-bootinfo");
    const std::string bytes = RandomBytes(5 * 1024 * 1024 + 100, 2);
    WriteText(dir / "ipxe.efi", bytes);
    // With an empty boot name the file's own name becomes the boot name. Size 0 with false opens
    // an existing file as it is; a size with true creates it instead.
    boot_info_file file(L"", dir / "ipxe.efi", 0, false);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.m_sBootName, L"ipxe.efi");
    EXPECT_EQ(file.m_nSize, int64_t(bytes.size()));

    // A shared mapping of a file someone may cut short kills the reader.
    const uint64_t before = CFileMapping::MapCount();
    std::string whole, out;
    // 5 MiB + 100 is 5242980 bytes, and 3571 full blocks of 1468 cover 5242228 of them. Block 3572
    // therefore returns the last 752 bytes and ends the loop.
    const uint32_t blockSize = 1468;
    // The loop stops at the first block shorter than blockSize. A file that is an exact multiple
    // would end on a 0-byte read past its end, which is also shorter.
    for (uint32_t block = 1;; ++block)
    {
        Move(file, block, blockSize, out);
        whole += out;
        if (out.size() < blockSize)
            break;
    }
    EXPECT_TRUE(whole == bytes);
    EXPECT_EQ(CFileMapping::MapCount(), before);

    // Without the create flag, a file that does not exist leaves the source closed.
    boot_info_file missing(L"shell.efi", dir / "shell.efi", 0, false);
    EXPECT_FALSE(missing.IsOpen());
}

// Replaced with cp, a host file is cut short first: the blocks past its new
// end fail (a short block would tell the client the file ended there).
TEST(BootInfo, AHostFileCutShortGivesFailedReadsPastItsNewEnd)
{
    CTempDir dir("orvane-bootinfo");
    const std::string bytes = RandomBytes(3 * 1024 * 1024, 4);
    WriteText(dir / "ipxe.efi", bytes);
    boot_info_file file(L"", dir / "ipxe.efi", 0, false);
    ASSERT_TRUE(file.IsOpen());
    std::string out;
    uint32_t step = 0;
    // Block 1 is read while the file still has its full 3 MiB.
    ASSERT_EQ(Move(file, 1, 512, out, &step), 512u);
    // After this cut only 1024 bytes, two blocks of 512, remain on disk.
    ASSERT_EQ(::truncate((dir / "ipxe.efi").c_str(), 1024), 0);
    // Block 2 covers bytes 512 to 1024, still inside the new end, so it comes back whole.
    EXPECT_EQ(Move(file, 2, 512, out, &step), 512u);
    EXPECT_EQ(step, 1u);
    EXPECT_TRUE(out == bytes.substr(512, 512));
    // Block 6144 is the last block of the original 3 MiB (6144 * 512). Every block past the cut
    // gives 0 bytes and step 0, a failed read rather than a short final block.
    for (uint32_t block : {3u, 100u, 6144u})
    {
        EXPECT_EQ(Move(file, block, 512, out, &step), 0u) << block;
        EXPECT_EQ(step, 0u) << block;
    }
}

TEST(BootInfo, AHostFileCanBeCreatedWrittenAndResized)
{
    CTempDir dir("orvane-bootinfo");
    // The missing folder "sub" is made along with the file, which is created at the 3000 bytes
    // asked for.
    boot_info_file file(L"", dir / "sub" / "made.bin", 3000, true);
    ASSERT_TRUE(file.IsOpen());
    EXPECT_EQ(file.m_nSize, 3000);
    std::string block(1024, 'w');
    uint32_t step = 0;
    // Block 3 of 1024 starts at 2048, so only 3000 - 2048 = 952 bytes of the write fit inside the
    // size.
    EXPECT_EQ(file.ReadWriteData(3, 1024, reinterpret_cast<uint8_t*>(block.data()), 0, &step, nullptr, 1024), 952u);
    // Shrinking to 1000 cuts off everything the write above put at 2048 and beyond.
    EXPECT_TRUE(file.SetBootFileSize(1000));
    EXPECT_EQ(file.m_nSize, 1000);
    std::string out;
    EXPECT_EQ(Move(file, 1, 1024, out), 1000u);
    // The first 1000 bytes were never written, so they read back as zeros.
    EXPECT_EQ(ReadText(dir / "sub" / "made.bin"), std::string(1000, '\0'));
}

// m_Settings is declared before m_Core, so its folder exists when the server is constructed from
// its path.
class UploadImageTest : public ::testing::Test
{
protected:
    CTempDir m_Settings{"orvane-bootinfo-core"};
    CiSCSIServer m_Core{m_Settings.path()};
    CTempDir m_Dir{"orvane-upload"};
};

TEST_F(UploadImageTest, EveryUploadFormatMakesAnImageOfTheRequestedSize)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    // Each upload name is paired with the qemu-img format used to convert it back. The .img and
    // .iso names both give raw images.
    const std::pair<const char*, const char*> formats[] = {
        {"a.vhd", "vpc"}, {"a.vmdk", "vmdk"}, {"a.vdi", "vdi"}, {"a.vhdx", "vhdx"}, {"a.img", "raw"}, {"a.iso", "raw"},
    };
    const std::string block = RandomBytes(4096, 5);
    // A size that a CHS geometry covers exactly, so qemu reads the VHD at it too.
    const int64_t size = 16320 * 512;
    for (const auto& [name, format] : formats)
    {
        // The "boot" folder does not exist yet; the upload must create it, and each name in it is
        // still free.
        auto image = MakeUploadImage(name, m_Dir.path() / "boot", size, m_Core);
        ASSERT_TRUE(image) << name;
        EXPECT_EQ(image->GetValidDataSize(), size) << name;
        const fs::path path = m_Dir.path() / "boot" / name;
        EXPECT_EQ(image->GetFilePath(), utf82ws(path.string())) << name;
        uint32_t step = 0, counted = 0;
        // Block 3 of 4 KiB blocks; the last byte of the disk in the last block.
        EXPECT_EQ(image->ReadWriteData(3, 4096, reinterpret_cast<uint8_t*>(const_cast<char*>(block.data())), 0, &step,
                                       &counted, 4096),
                  4096u);
        // counted reports the bytes actually moved, the same 4096 as the return.
        EXPECT_EQ(counted, 4096u);
        // Close(0) keeps the file, whereas Close(1) in the later tests removes it.
        image->Close(0);
        EXPECT_EQ(image->GetFilePath(), L"") << name;
        const std::string raw = m_Dir.File(std::string(name) + ".raw");
        auto converted = RunPeer("qemu-img convert -f " + std::string(format) + " -O raw " + Quote(path.string()) +
                                 " " + Quote(raw));
        ASSERT_EQ(converted.status, 0) << name << converted.output;
        const std::string disk = ReadText(raw);
        ASSERT_EQ(disk.size(), uint64_t(size)) << name;
        // Block 3 of 4096 starts at 8192, so the written bytes must appear there in the converted
        // raw disk.
        EXPECT_TRUE(disk.substr(8192, 4096) == block) << name;
        // Blocks 1 and 2 were never written and must read as zeros in every format.
        EXPECT_EQ(disk.substr(0, 8192), std::string(8192, '\0')) << name;
    }
    // An extension outside the upload formats is refused, and so is an empty folder on the next
    // line.
    EXPECT_FALSE(MakeUploadImage("a.txt", m_Dir.path() / "boot", 4096, m_Core));
    EXPECT_FALSE(MakeUploadImage("a.img", fs::path(), 4096, m_Core));
}

// A VHD upload larger than the format can allocate to its last block is
// refused before any file is made; the largest is taken.
TEST_F(UploadImageTest, AVhdUploadPastTheLargestDiskIsRefused)
{
    const uint64_t max = CVHDFile::MaxDiskSize();
    // One sector past the largest size is refused, and the folder stays empty, so no partial file
    // is left.
    EXPECT_FALSE(MakeUploadImage("big.vhd", m_Dir.path(), int64_t(max + 512), m_Core));
    EXPECT_TRUE(fs::is_empty(m_Dir.path()));
    auto image = MakeUploadImage("big.vhd", m_Dir.path(), int64_t(max), m_Core);
    ASSERT_TRUE(image);
    // Close(1) removes the largest image again after it was made.
    image->Close(1);
}

TEST_F(UploadImageTest, ABrokenUploadRemovesItsImage)
{
    auto image = MakeUploadImage("gone.vhd", m_Dir.path(), 1024 * 1024, m_Core);
    ASSERT_TRUE(image);
    EXPECT_TRUE(IsFile(m_Dir.path() / "gone.vhd"));
    // Close(1) deletes the file and leaves the image closed.
    image->Close(1);
    EXPECT_FALSE(fs::exists(m_Dir.path() / "gone.vhd"));
    EXPECT_FALSE(image->IsOpen());
}

TEST_F(UploadImageTest, TakenNamesAreNumberedAndNoNameLeavesTheFolder)
{
    WriteText(m_Dir / "win7.vhd", "");
    WriteText(m_Dir / "win7(1).vhd", "");
    // win7.vhd and win7(1).vhd are already present, so the next free number, (2), is claimed.
    EXPECT_EQ(ClaimUploadPath("win7.vhd", m_Dir.path()), m_Dir.path() / "win7(2).vhd");
    EXPECT_EQ(ClaimUploadPath("new.vhd", m_Dir.path()), m_Dir.path() / "new.vhd");
    // Each asked name carries a folder, a parent step, an absolute path, backslashes or only a dot
    // stem. After FormatBootFile and ClaimUploadPath every result must sit directly in the upload
    // folder.
    for (const char* asked : {"../x.vhd", "../../etc/x.img", "/abs/x.vdi", "sub/dir/x.vmdk", "..\\x.iso", "./.vhd"})
    {
        const fs::path chosen = ClaimUploadPath(FormatBootFile(asked), m_Dir.path());
        EXPECT_EQ(chosen.parent_path(), m_Dir.path()) << asked;
        EXPECT_EQ(chosen.filename().string().find('/'), std::string::npos) << asked;
    }
}

// The TFTP service runs uploads on ten threads: two of one name at once
// must not both take the same free name and write one file.
TEST_F(UploadImageTest, UploadsOfOneNameAtOnceEachGetAFileOfTheirOwn)
{
    constexpr int kUploads = 8;
    // Each round uses its own new folder, so all eight uploads compete for the same free "win.img"
    // from scratch.
    for (int round = 0; round < 10; ++round)
    {
        const fs::path folder = m_Dir.path() / std::to_string(round);
        std::vector<std::shared_ptr<boot_info>> images(kUploads);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kUploads; ++i)
            threads.emplace_back([&, i] {
                ++ready;
                while (ready.load() < kUploads)
                    std::this_thread::yield();
                images[i] = MakeUploadImage("win.img", folder, 4096, m_Core);
            });
        for (auto& t : threads)
            t.join();
        std::set<std::wstring> paths;
        for (auto& image : images)
        {
            ASSERT_TRUE(image) << round;
            paths.insert(image->GetFilePath());
        }
        // Eight distinct paths mean no two uploads claimed the same name.
        EXPECT_EQ(paths.size(), size_t(kUploads)) << "two uploads share a file, round " << round;
        for (auto& image : images)
            image->Close(0);
        // Close(0) kept every file, so each claimed path must exist on disk.
        for (const std::wstring& path : paths)
            EXPECT_TRUE(IsFile(fs::path(ws2utf8(path))));
    }
}

// Whatever holds a name (here a link to a file elsewhere) makes the upload
// take the next one: the image is never opened through it.
TEST_F(UploadImageTest, ANameHeldByALinkIsPassedOver)
{
    // outside.img is never created, so the link below points at nothing.
    const fs::path outside = m_Dir.path() / "outside.img";
    fs::create_directories(m_Dir.path() / "boot");
    fs::create_symlink(outside, m_Dir.path() / "boot" / "win.img");
    auto image = MakeUploadImage("win.img", m_Dir.path() / "boot", 4096, m_Core);
    ASSERT_TRUE(image);
    // The link already holds win.img, so the upload takes win(1).img even though the link's target
    // is absent.
    EXPECT_EQ(image->GetFilePath(), utf82ws((m_Dir.path() / "boot" / "win(1).img").string()));
    image->Close(1);
    // Nothing was written through the link, and the link itself stays in place.
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::is_symlink(m_Dir.path() / "boot" / "win.img"));
}

TEST(BootFiles, TheBuiltinProgramsAreTheDebianBuildsByteForByte)
{
    // Slots are paired with the iPXE files installed under /usr/lib/ipxe, and several slots serve
    // the same program.
    const std::pair<size_t, const char*> programs[] = {
        {0, "undionly.kkpxe"}, {11, "undionly.kkpxe"}, {10, "undionly.kpxe"}, {13, "undionly.kpxe"},
        {1, "ipxe.pxe"},       {12, "ipxe.pxe"},       {9, "ipxe.efi"},       {14, "ipxe.efi"},
        {16, "ipxe.efi"},      {15, "snponly.efi"},
    };
    for (const auto& [slot, file] : programs)
    {
        const auto data = bootfiles::Builtin(slot);
        const std::string expected = ReadText(fs::path("/usr/lib/ipxe") / file);
        // An empty read means the installed file is absent, which fails the test instead of
        // comparing against empty data.
        ASSERT_FALSE(expected.empty()) << file;
        EXPECT_TRUE(std::string(reinterpret_cast<const char*>(data.m_pData), data.m_nSize) == expected)
            << bootfiles::ServedName(slot);
    }
    // The shell and new-IP slots have no built-in data.
    EXPECT_FALSE(bootfiles::Builtin(bootfiles::kShellSlot).m_pData);
    EXPECT_FALSE(bootfiles::Builtin(bootfiles::kNewIpSlot).m_pData);
    // The menu slot is listed under one name in the table and served under another.
    EXPECT_STREQ(bootfiles::TableName(bootfiles::kMenuSlot), "menu.ipxe");
    EXPECT_STREQ(bootfiles::ServedName(bootfiles::kMenuSlot), "logo.png");

    // The logo is a PNG that a reader takes.
    CTempDir dir("orvane-logo");
    const auto logo = bootfiles::Builtin(bootfiles::kMenuSlot);
    WriteText(dir / "logo.png", std::string(reinterpret_cast<const char*>(logo.m_pData), logo.m_nSize));
    std::string kind;
    // file -b prints only the detected type, which must name a 640 x 480 PNG.
    ASSERT_EQ(::Run("file -b " + Quote(dir.File("logo.png")), &kind), 0);
    EXPECT_NE(kind.find("PNG image data, 640 x 480"), std::string::npos) << kind;
}

TEST(BootFiles, TheBuiltinScriptsEndWithoutALineEnd)
{
    // Each script slot is paired with the text its built-in data must start with.
    const std::pair<size_t, std::string> scripts[] = {
        {3, "#!ipxe\r\niseq ${platform} efi"},
        {6, "#!ipxe\r\n#sanboot --no-describe --drive 0x80\r\nexit 0"},
        {8, "#!ipxe\r\n"},
    };
    for (const auto& [slot, start] : scripts)
    {
        const auto data = bootfiles::Builtin(slot);
        const std::string text(reinterpret_cast<const char*>(data.m_pData), data.m_nSize);
        // rfind with position 0 matches only at the very start, so this is a starts-with check.
        EXPECT_EQ(text.rfind(start, 0), 0u) << slot;
        // The last six bytes must be "exit 0", so no line end follows it.
        EXPECT_EQ(text.substr(text.size() - 6), "exit 0") << slot;
        // The first '\n' must come right after a '\r', so the line ends are CRLF.
        EXPECT_EQ(text.find('\n', 0), text.find("\r\n", 0) + 1) << slot;
    }
    const auto selectm = bootfiles::Builtin(8);
    const std::string text(reinterpret_cast<const char*>(selectm.m_pData), selectm.m_nSize);
    // Slot 8 must chain label 0 to menu.ipxe and label 1 to loginm.ipxe over TFTP from the next
    // server.
    EXPECT_NE(text.find(":label0\r\nchain tftp://${next-server}/menu.ipxe\r\n"), std::string::npos);
    EXPECT_NE(text.find(":label1\r\nchain tftp://${next-server}/loginm.ipxe\r\n"), std::string::npos);
}

// iPXE hooks the reply's root path as drive 0x80 before a script runs:
// every sanboot of a built-in script lets that drive go first, or the login
// would boot the drive hooked without it and "local drive" the server's.
TEST(BootFiles, EverySanbootOfTheBuiltinScriptsUnhooksTheRootPathFirst)
{
    // Each script slot is paired with how many lines must start with sanboot.
    const std::pair<size_t, int> scripts[] = {{3, 1}, {4, 0}, {6, 0}, {7, 2}, {8, 1}};
    // These three lines must come directly before each sanboot, in this order.
    const std::vector<std::string> unhook = {"set keep-san 0", "sanunhook ||", "clear keep-san"};
    for (const auto& [slot, sanboots] : scripts)
    {
        const auto data = bootfiles::Builtin(slot);
        const std::string text(reinterpret_cast<const char*>(data.m_pData), data.m_nSize);
        std::vector<std::string> lines;
        // The text is split on CRLF. When no CRLF is left, the end is clamped to the size and at
        // moves past it, ending the loop. Because the scripts end without a line end, the last
        // piece is "exit 0" and not an empty line.
        for (size_t at = 0; at <= text.size();)
        {
            const size_t end = std::min(text.find("\r\n", at), text.size());
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        int seen = 0;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // Only lines starting with sanboot count, so the commented "#sanboot" line in slot 6
            // leaves its count at 0.
            if (lines[i].rfind("sanboot", 0) != 0)
                continue;
            ++seen;
            // A sanboot within the first three lines cannot have all three unhook lines before it.
            ASSERT_GE(i, unhook.size()) << bootfiles::ServedName(slot);
            EXPECT_EQ(std::vector<std::string>(lines.begin() + long(i - unhook.size()), lines.begin() + long(i)),
                      unhook)
                << bootfiles::ServedName(slot) << " before: " << lines[i];
        }
        EXPECT_EQ(seen, sanboots) << bootfiles::ServedName(slot);
    }
}
