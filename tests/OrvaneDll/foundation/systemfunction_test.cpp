// Linux platform helpers: crafted /proc, /sys and /etc tables, a real loop
// device checked against lsblk/findmnt/blockdev, host names inside a UTS
// namespace of their own, reboot through a fake system call and stub commands.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// No test may ever reach the real reboot(2): the fake is installed before
// main runs and every test that changes it puts it back.
std::vector<int> g_RebootCalls;
// This is the value FakeReboot returns; tests that change it set it back to 0.
int g_RebootResult = 0;
// Records each command, so a test can check which calls were made and in what order.
int FakeReboot(int cmd)
{
    g_RebootCalls.push_back(cmd);
    return g_RebootResult;
}
// The comma expression runs SetRebootCall from a namespace-scope initialiser; the bool only
// carries that call.
const bool kRebootFaked = (SetRebootCall(&FakeReboot), true);

// Each test gets its own temporary folder. SystemPaths() is saved in SetUp and assigned back in
// TearDown, so the redirected paths never reach later tests.
class CraftedTables : public ::testing::Test
{
protected:
    void SetUp() override { m_Saved = SystemPaths(); }
    void TearDown() override { SystemPaths() = m_Saved; }

    // Points the helpers at crafted files under the temporary folder.
    void Craft(const std::string& partitions, const std::string& mtab)
    {
        // Writes both tables, creates empty sys/block and dev/mapper folders and points all four
        // paths at them; tests call it before any lookup.
        WriteText(m_Dir / "partitions", partitions);
        WriteText(m_Dir / "mtab", mtab);
        fs::create_directories(m_Dir / "sys/block");
        fs::create_directories(m_Dir / "dev/mapper");
        SystemPaths().sProcPartitions = (m_Dir / "partitions").string();
        SystemPaths().sMtab = (m_Dir / "mtab").string();
        SystemPaths().sSysBlock = (m_Dir / "sys/block").string();
        SystemPaths().sDevMapper = (m_Dir / "dev/mapper").string();
    }
    // Gives a kernel name a dm/name file and, on request, an empty node under the mapper folder,
    // so a dm device can be set up whose mapper path exists or is missing.
    void MapDm(const std::string& kernelName, const std::string& nameFile, bool mapperExists)
    {
        fs::create_directories(m_Dir / "sys/block" / kernelName / "dm");
        WriteText(m_Dir / "sys/block" / kernelName / "dm/name", nameFile);
        // Drops the last character, which callers pass as a newline, so "vg-data\n" becomes
        // "vg-data". Empty text stays empty instead of underflowing the length.
        std::string mapped = nameFile.substr(0, nameFile.size() ? nameFile.size() - 1 : 0);
        if (mapperExists)
            WriteText(m_Dir / "dev/mapper" / mapped, "");
    }

    SystemPaths_ m_Saved;
    CTempDir m_Dir;
};

// Same header layout as the real table: a column line, then a blank line before the entries.
const char kPartitionsHeader[] = "major minor  #blocks  name\n\n";
}  // namespace

TEST(VolumeName, RecognisesGuidVolumeNames)
{
    // 38 characters: braces, four dashes and 32 hex digits.
    const std::wstring guid = L"{01234567-89ab-cdef-0123-456789abcdef}";
    ASSERT_EQ(guid.size(), 38u);
    struct Case
    {
        std::wstring name;
        bool real;
    } cases[] = {
        {L"\\\\?\\Volume" + guid, true},
        {L"\\\\?\\vOLUME" + guid, true},
        {L"\\\\?\\Volume" + guid + L"\\", true},
        {L"\\\\?\\Volume" + guid + L"\\Windows\\System32", true},
        {L"\\\\?\\Volume" + guid + L"x", false},
        {L"\\\\?\\Volume" + guid.substr(0, 37) + L"x", false},
        {L"\\\\?\\Volume" + guid.substr(0, 37), false},
        {L"\\\\.\\Volume" + guid, false},
        {L"C:\\", false},
        {L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsRealVolumeName(c.name), c.real) << ws2utf8(c.name);
}

TEST_F(CraftedTables, VolumePathsFollowPartitionTableOrder)
{
    const std::string mapper = (m_Dir / "dev/mapper/vg-data").string();
    Craft(std::string(kPartitionsHeader) +
              "   8        0  488386584 sda\n"
              "   8        1  488385536 sda1\n"
              "   8        2       1024 sda2\n"
              "   1        0      16384 ram0\n"
              " 253        0  104857600 dm-0\n"
              " 253        3       2048 dm-3\n"
              "garbage line\n",
          "/dev/sda1 / ext4 rw 0 0\n" + mapper + " /data ext4 rw 0 0\n");
    MapDm("dm-0", "vg-data\n", true);
    MapDm("dm-3", "vg-gone\n", false);

    // The order is that of the partition table. sda is unmounted and appears as its node, and sda1
    // is mounted and appears as "/". sda2 appears as its node, and ram0 is left out. dm-0 resolves
    // to the mapper path mounted on /data, while dm-3, whose mapper path is missing, stays
    // "/dev/dm-3". The garbage line adds nothing.
    std::vector<std::wstring> expected = {L"/dev/sda", L"/", L"/dev/sda2", L"/data", L"/dev/dm-3"};
    EXPECT_EQ(GetAllVolumePath(0, false), expected);
}

TEST_F(CraftedTables, DeviceMapperNames)
{
    Craft(kPartitionsHeader, "");
    MapDm("dm-0", "vg-data\n", true);
    MapDm("dm-3", "vg-gone\n", false);
    MapDm("dm-5", "\n", true);

    // The result is a heap string the caller must free. It holds the full path under the
    // redirected mapper folder.
    char* mapped = canonicalize_dm_name("dm-0");
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(std::string(mapped), (m_Dir / "dev/mapper/vg-data").string());
    std::free(mapped);
    EXPECT_EQ(canonicalize_dm_name("dm-3"), nullptr);  // mapper path missing
    EXPECT_EQ(canonicalize_dm_name("dm-5"), nullptr);  // name file too short
    EXPECT_EQ(canonicalize_dm_name("dm-9"), nullptr);  // no name file
    // Empty and null names give null as well.
    EXPECT_EQ(canonicalize_dm_name(""), nullptr);
    EXPECT_EQ(canonicalize_dm_name(nullptr), nullptr);
}

TEST_F(CraftedTables, MissingPartitionTableGivesNoVolumes)
{
    SystemPaths().sProcPartitions = (m_Dir / "missing").string();
    // Without a partition table there are no volumes, and the volume text is empty too.
    EXPECT_TRUE(GetAllVolumePath().empty());
    EXPECT_EQ(UpdateSystemVolumes(), L"");
}

TEST_F(CraftedTables, MountTableLookups)
{
    // In the mount table "\040" stands for a space inside a path, and /data is mounted twice.
    Craft(kPartitionsHeader, "/dev/sda1 / ext4 rw 0 0\n"
                             "/dev/sdb1 /data ext4 rw 0 0\n"
                             "/dev/sdb2 /mnt/my\\040disk ext4 rw 0 0\n"
                             "/dev/sdb3 /data ext4 rw 0 0\n");
    struct Case
    {
        std::string key;
        bool byMountPath;
        bool found;
        std::string answer;
    } cases[] = {
        {"/data", true, true, "/dev/sdb1"},  // first entry wins
        {"/DATA", true, true, "/dev/sdb1"},  // letter case ignored
        {"/dat", true, false, ""},           // equal length required
        {"/mnt/my disk", true, true, "/dev/sdb2"},
        {"/dev/SDB2", false, true, "/mnt/my disk"},
        {"/dev/sdb", false, false, ""},
        {"", true, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases)
    {
        // The argument used as the key holds c.key, and the other holds "unchanged". A miss must
        // leave the answer untouched, and a hit must overwrite it.
        std::string mount = c.byMountPath ? c.key : "unchanged";
        std::string device = c.byMountPath ? "unchanged" : c.key;
        EXPECT_EQ(findmountpath(mount, device, c.byMountPath), c.found) << c.key;
        const std::string& answer = c.byMountPath ? device : mount;
        EXPECT_EQ(answer, c.found ? c.answer : "unchanged") << c.key;
    }

    std::wstring device = L"unchanged";
    // The wide helpers give the same answers: a mount path maps to its first device.
    EXPECT_TRUE(GetPartitionDevicePath(L"/data", device));
    EXPECT_EQ(device, L"/dev/sdb1");
    // Only a mount path counts; a device path such as /dev/sda1 does not, though it is mounted.
    EXPECT_TRUE(IsPartitionDevicePath(L"/"));
    EXPECT_FALSE(IsPartitionDevicePath(L"/dev/sda1"));
    std::wstring mount = L"unchanged";
    EXPECT_TRUE(GetDeviceMountPath(L"/dev/sda1", mount));
    EXPECT_EQ(mount, L"/");
    // A miss leaves the earlier answer "/" in place.
    EXPECT_FALSE(GetDeviceMountPath(L"/dev/sdc1", mount));
    EXPECT_EQ(mount, L"/");

    SystemPaths().sMtab = (m_Dir / "no-such-table").string();
    // Without a readable mount table, nothing counts as a mount path.
    EXPECT_FALSE(IsPartitionDevicePath(L"/"));
}

TEST_F(CraftedTables, VolumeListTextAgainstStatFs)
{
    // A tmpfs of our own gives figures nobody else changes while we look.
    fs::create_directories(m_Dir / "mnt");
    const std::string mnt = (m_Dir / "mnt").string();
    int status = -1;
    // Mounting needs root or mount rights; otherwise the test is skipped.
    Shell("mount -t tmpfs -o size=8m orvane-test " + mnt + " 2>&1", &status);
    if (status != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (not root or no mount rights)";
    // null: an unmounted node (figures of the file system holding /dev);
    // fakea1: mounted on our tmpfs; nonexist9: cannot be queried, left out.
    Craft(std::string(kPartitionsHeader) + "   1  3  0 null\n   8 17 1024 fakea1\n   8 18 1024 nonexist9\n",
          "/dev/fakea1 " + mnt + " tmpfs rw 0 0\n");

    // Total and free bytes are block size times block count, the same products the volume text is
    // expected to use.
    auto figures = [](const std::string& path) {
        std::istringstream in(Shell("stat -f -c '%S %b %f' " + path));
        unsigned long long block = 0, blocks = 0, freeBlocks = 0;
        in >> block >> blocks >> freeBlocks;
        return std::to_string(block * blocks) + "," + std::to_string(block * freeBlocks);
    };
    // The text lists "path,total,free" entries joined by ';'. The unmounted null node gives
    // /dev/null with the figures of the file system holding /dev. fakea1 gives the tmpfs path with
    // 8 MiB = 8388608 bytes both total and free. nonexist9 cannot be queried and is left out.
    std::wstring text = UpdateSystemVolumes(0, false);
    // The tmpfs is unmounted right after reading, before any check runs.
    Shell("umount " + mnt);
    std::string expected = "/dev/null," + figures("/dev/null") + ";" + mnt + ",8388608,8388608";
    EXPECT_EQ(ws2utf8(text), expected);

    std::vector<std::tuple<std::wstring, unsigned long long, std::wstring>> volumes;
    // The two malformed entries appended here are dropped, leaving the two real ones: one has no
    // commas and one has a non-numeric size.
    InitSystemVolumes(volumes, text + L";broken;/x,notanumber,1");
    ASSERT_EQ(volumes.size(), 2u);
    EXPECT_EQ(std::get<0>(volumes[1]), utf82ws(mnt));
    EXPECT_EQ(std::get<1>(volumes[1]), 8388608u);
    EXPECT_EQ(std::get<2>(volumes[1]), L"8MB - " + utf82ws(mnt));  // long path: size first
    std::vector<std::tuple<std::wstring, unsigned long long, std::wstring>> shortPath;
    // A short path puts the name first, and 2048 bytes read as "2KB".
    InitSystemVolumes(shortPath, L"C:\\,2048,0");
    ASSERT_EQ(shortPath.size(), 1u);
    EXPECT_EQ(std::get<2>(shortPath[0]), L"C:\\ - 2KB");
}

TEST(FileSystemFigures, UnreadablePathLeavesOutputsUnchanged)
{
    unsigned long long total = 7, freeBytes = 9;
    // A missing path and empty text both fail, and neither changes the outputs.
    EXPECT_FALSE(FileSystemFreeSize(L"/no/such/path", total, freeBytes));
    EXPECT_FALSE(FileSystemFreeSize(L"", total, freeBytes));
    EXPECT_EQ(total, 7u);
    EXPECT_EQ(freeBytes, 9u);
}

// ---- A real loop device ---------------------------------------------------

namespace
{
// Two primary partitions in an MBR: 16 MiB at sector 2048, the rest after.
void WriteMbr(const fs::path& image)
{
    // This is the MBR layout. The partition table starts at byte 0x1BE with 16-byte entries.
    // Within each entry the type byte is at offset 4, the first sector at 8 and the sector count
    // at 12, both as little-endian 32-bit values.
    constexpr size_t kEntries = 0x1BE, kEntrySize = 16, kTypeOffset = 4, kStartOffset = 8, kCountOffset = 12;
    unsigned char sector[512] = {};
    auto putLe32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            sector[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    // Sectors are 512 bytes. The first partition starts at 2048 with 32768 sectors (16 MiB). The
    // second starts right after it at 34816 with 30720 sectors and ends at sector 65536, the 32
    // MiB image size.
    const uint32_t parts[2][2] = {{2048, 32768}, {34816, 30720}};
    for (int i = 0; i < 2; ++i)
    {
        size_t entry = kEntries + i * kEntrySize;
        sector[entry + kTypeOffset] = 0x83;
        putLe32(entry + kStartOffset, parts[i][0]);
        putLe32(entry + kCountOffset, parts[i][1]);
    }
    // The 0x55 0xAA signature at bytes 510 and 511 marks the sector as an MBR.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    // Opening for input and output keeps the 32 MiB length that truncate set; opening for output
    // alone would cut the file down to the sector.
    std::fstream out(image.string(), std::ios::in | std::ios::out | std::ios::binary);
    out.write(reinterpret_cast<const char*>(sector), sizeof(sector));
}

struct LoopDevice
{
    std::string device, mount;
    // Cleanup runs even when a test skips or fails. The mount goes first, so the partition is no
    // longer in use; then the partitions are removed and the loop device is detached. An empty
    // field skips its step.
    ~LoopDevice()
    {
        if (!mount.empty())
            Shell("umount " + mount + " 2>/dev/null");
        if (!device.empty())
            Shell("partx -d " + device + " 2>/dev/null; losetup -d " + device + " 2>/dev/null");
    }
};

bool WaitForNode(const std::string& path)
{
    // Polls up to 50 times at 40 ms intervals, about two seconds, for the node to appear.
    for (int i = 0; i < 50; ++i)
    {
        if (::access(path.c_str(), F_OK) == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    return false;
}
}  // namespace

TEST(LoopDevice, VolumesAndSizesMatchSystemTools)
{
    CTempDir dir;
    const fs::path image = dir / "disk.img";
    // A sparse 32 MiB file, which WriteMbr then partitions.
    Shell("truncate -s 32M " + image.string());
    WriteMbr(image);
    LoopDevice loop;
    int status = -1;
    // -P asks for a partition scan, and --show prints the device that was chosen.
    loop.device = Trim(Shell("losetup -f --show -P " + image.string() + " 2>/dev/null", &status));
    if (status != 0 || loop.device.empty())
    {
        // Cleared so the destructor does not try to detach a device that was never set up.
        loop.device.clear();
        GTEST_SKIP() << "loop devices are not available here (losetup failed)";
    }
    // Partition nodes of a loop device take "p" and the number after the device name.
    const std::string p1 = loop.device + "p1", p2 = loop.device + "p2";
    // Some kernels do not scan the table themselves; partx adds the partitions.
    if (::access(p1.c_str(), F_OK) != 0)
        Shell("partx -a " + loop.device + " 2>/dev/null");
    if (!WaitForNode(p1) || !WaitForNode(p2))
        GTEST_SKIP() << "the kernel made no partition nodes for " << loop.device;
    fs::create_directories(dir / "mnt");
    const std::string mnt = (dir / "mnt").string();
    // Only p1 gets a file system and a mount; p2 stays bare, so it has no mount path.
    Shell("mkfs.ext4 -q " + p1 + " 2>&1", &status);
    ASSERT_EQ(status, 0);
    Shell("mount " + p1 + " " + mnt, &status);
    ASSERT_EQ(status, 0);
    // Set only after mounting succeeds, so the destructor unmounts just what was mounted.
    loop.mount = mnt;

    // What lsblk says each node is listed as: its mount point, else the node.
    std::vector<std::wstring> expected;
    // One line per node, the disk first and then its partitions. An unmounted node has an empty
    // mount point column and is expected as its /dev path.
    std::istringstream lsblk(Shell("lsblk -ln -o NAME,MOUNTPOINT " + loop.device));
    for (std::string line; std::getline(lsblk, line);)
    {
        std::istringstream fields(line);
        std::string name, mountPoint;
        fields >> name >> mountPoint;
        expected.push_back(utf82ws(mountPoint.empty() ? "/dev/" + name : mountPoint));
    }
    // The disk and its two partitions make three lines.
    ASSERT_EQ(expected.size(), 3u);
    std::vector<std::wstring> all = GetAllVolumePath();
    // Other volumes of the host may come before or after, so only the three entries starting at
    // the whole disk must match lsblk.
    auto whole = std::find(all.begin(), all.end(), utf82ws(loop.device));
    ASSERT_NE(whole, all.end());
    ASSERT_LE(static_cast<size_t>(all.end() - whole), all.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), whole)) << "order of /proc/partitions";

    // The expected entry uses findmnt's byte total and the statfs free block count times the block
    // size.
    const std::string total = Trim(Shell("findmnt -b -n -o SIZE " + mnt));
    std::istringstream freeFigures(Shell("stat -f -c '%S %f' " + mnt));
    unsigned long long block = 0, freeBlocks = 0;
    freeFigures >> block >> freeBlocks;
    const std::string entry = mnt + "," + total + "," + std::to_string(block * freeBlocks);
    EXPECT_NE(ws2utf8(UpdateSystemVolumes()).find(entry), std::string::npos) << entry;

    std::wstring device;
    EXPECT_TRUE(GetPartitionDevicePath(utf82ws(mnt), device));
    EXPECT_EQ(ws2utf8(device), Trim(Shell("findmnt -n -o SOURCE " + mnt)));
    EXPECT_TRUE(IsPartitionDevicePath(utf82ws(mnt)));
    // p1 is mounted, but it is a device path, not a mount path.
    EXPECT_FALSE(IsPartitionDevicePath(utf82ws(p1)));
    std::wstring mountPath;
    EXPECT_FALSE(GetDeviceMountPath(utf82ws(p2), mountPath));

    // DiskSize of the mount path gives the size of the partition behind it: 32768 sectors of 512
    // bytes, 16777216 bytes.
    EXPECT_EQ(std::to_string(DiskSize(utf82ws(mnt))), Trim(Shell("blockdev --getsize64 " + p1)));
    int fd = ::open(p2.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // p2 holds 30720 sectors, so blockdev reports 15728640 bytes.
    EXPECT_EQ(std::to_string(BlkDeviceSize(fd)), Trim(Shell("blockdev --getsize64 " + p2)));
    ::close(fd);
    // An invalid descriptor and a missing path give 0 or false rather than an error.
    EXPECT_EQ(BlkDeviceSize(-1), 0u);
    EXPECT_EQ(DiskSize(L"/no/such/device"), 0u);
    EXPECT_FALSE(is_whole_disk("/no/such/device"));
}

TEST(Partitions, LockingIsANoOp)
{
    // Each of these succeeds even with an invalid descriptor.
    EXPECT_TRUE(LockPartition(-1));
    EXPECT_TRUE(UnlockPartition(-1));
    EXPECT_TRUE(DismountPartition(-1));
    // With no usable descriptor, the answers here differ only by name: "/dev/sda" counts as a
    // whole disk, "/dev/sda1" does not, and neither does a null name.
    EXPECT_TRUE(is_whole_disk_fd(-1, "/dev/sda"));
    EXPECT_FALSE(is_whole_disk_fd(-1, "/dev/sda1"));
    EXPECT_FALSE(is_whole_disk_fd(-1, nullptr));
}

// ---- Memory and processor -------------------------------------------------

TEST(Memory, LoadPercent)
{
    const unsigned long long GiB = 1ull << 30;
    // The results fit load = (total - free) * 100 / total, rounded down. For example, 12 GiB used
    // of 16 GiB gives 75, and (2, 3) gives 100 / 3 = 33.
    EXPECT_EQ(MemoryLoadPercent(4 * GiB, 16 * GiB), 75);
    EXPECT_EQ(MemoryLoadPercent(16 * GiB, 16 * GiB), 0);
    EXPECT_EQ(MemoryLoadPercent(0, 16 * GiB), 100);
    EXPECT_EQ(MemoryLoadPercent(2, 3), 33);  // rounded down
    // A zero total gives 0 instead of dividing by zero.
    EXPECT_EQ(MemoryLoadPercent(0, 0), 0);
    EXPECT_EQ(MemoryLoadPercent(~0ull - 1, ~0ull), 0);  // no overflow
}

TEST(Memory, FiguresMatchProcMeminfo)
{
    unsigned long long freeBytes = 0, total = 0;
    int load = GetSystemMemoryLoad(freeBytes, total);
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    unsigned long long kib = 0;
    // Reads key and number pairs, skipping the rest of each line, until the MemTotal line. The
    // table gives KiB, hence the factor 1024.
    while (meminfo >> key >> kib && key != "MemTotal:")
        meminfo.ignore(256, '\n');
    EXPECT_EQ(total, kib * 1024);
    EXPECT_LE(freeBytes, total);
    // The returned load must equal what MemoryLoadPercent gives for the returned free and total
    // bytes.
    EXPECT_EQ(load, MemoryLoadPercent(freeBytes, total));
    EXPECT_GT(GetSystemAvailMemory(), 0u);
    EXPECT_GT(get_uptime(), 0);
    EXPECT_EQ(GetCpuNumber(), 0);
}

TEST(Cpu, BrandText)
{
    struct Case
    {
        const char* raw;  // up to 48 bytes; the rest is zero
        const char* text;
    } cases[] = {
        {"       Intel(R) Xeon(R) CPU @ 2.20GHz", "Intel(R) Xeon(R) CPU @ 2.20GHz"},
        {"AMD EPYC 7B13 64-Core Processor                ", "AMD EPYC 7B13 64-Core Processor"},
        {"Brand\xFF text", ""},
        {"   ", ""},
        {"", ""},
    };
    // The brand is taken up to the first zero byte and trimmed of spaces at both ends. Any byte
    // outside printable ASCII makes it empty, and blanks alone also give empty text.
    for (const Case& c : cases)
    {
        unsigned char raw[48] = {};
        // At most 48 bytes are copied; the rest of raw stays zero.
        std::memcpy(raw, c.raw, std::min<size_t>(48, std::strlen(c.raw)));
        EXPECT_EQ(CpuBrandText(raw), c.text) << c.raw;
    }
    unsigned char full[48];
    std::memset(full, 'A', sizeof(full));  // no zero byte: all 48 count
    EXPECT_EQ(CpuBrandText(full), std::string(48, 'A'));
}

TEST(Cpu, BrandOfThisProcessor)
{
    std::string brand = "unchanged";
    // On other processors the call must fail and leave brand unchanged, as the #else branch
    // checks.
    bool has = GetCpuBrand(brand);
#if defined(__x86_64__) || defined(__i386__)
    // /proc/cpuinfo may show a name the hypervisor or kernel chose, so only
    // the shape of the text is checked here; CpuBrandText covers the rules.
    if (!has)
        GTEST_SKIP() << "this processor has no brand leaves";
    EXPECT_FALSE(brand.empty());
    // No surrounding spaces and only printable ASCII, the same rules CpuBrandText applies.
    EXPECT_EQ(brand, Trim(brand));
    EXPECT_TRUE(std::all_of(brand.begin(), brand.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << brand;
#else
    EXPECT_FALSE(has);
    EXPECT_EQ(brand, "unchanged");
#endif
}

// ---- Commands -------------------------------------------------------------

template <class T>
concept RunsAsCommand = requires(T command) { GetStdoutFromCommand(command); };
// These checks run at compile time. Of the four types, only a const char array, the type of a
// string literal, compiles; a std::string, a pointer or a writable buffer is rejected.
static_assert(RunsAsCommand<const char (&)[5]>, "fixed texts run");
static_assert(!RunsAsCommand<std::string>, "outside text cannot reach the shell");
static_assert(!RunsAsCommand<const char*>, "outside text cannot reach the shell");
static_assert(!RunsAsCommand<char (&)[64]>, "nor can a writable buffer");

TEST(Commands, OutputIncludesErrorStream)
{
    const std::string output = GetStdoutFromCommand("echo out && cat /no/such/orvane-file");
    // The output starts with "out\n" and also holds the error text from cat, so the error stream
    // is captured too.
    EXPECT_EQ(output.rfind("out\n", 0), 0u) << output;
    EXPECT_NE(output.find("No such file"), std::string::npos) << output;
    // A missing command yields the shell's "not found" text rather than empty output.
    EXPECT_NE(GetStdoutFromCommand("no-such-command-orvane").find("not found"), std::string::npos);
    // RunFixedCommand returns the command's exit status.
    EXPECT_EQ(RunFixedCommand("exit 3"), 3);
    EXPECT_EQ(RunFixedCommand("true"), 0);
}

TEST(HostName, ReadMatchesSystem)
{
    char name[256] = {};
    // Reading one byte short of the array size means the zeroed array always ends in a terminator.
    ASSERT_EQ(::gethostname(name, sizeof(name) - 1), 0);
    EXPECT_EQ(GetHostNameFromCmd(), name);
}

TEST(HostName, Validation)
{
    // A 64-character name and names like "client-07" pass. A 65-character name, empty text, ';', a
    // space, a dot and non-ASCII bytes are each rejected.
    EXPECT_TRUE(IsValidHostName("client-07"));
    EXPECT_TRUE(IsValidHostName(std::string(64, 'a')));
    EXPECT_FALSE(IsValidHostName(std::string(65, 'a')));
    EXPECT_FALSE(IsValidHostName(""));
    EXPECT_FALSE(IsValidHostName("a;reboot"));
    EXPECT_FALSE(IsValidHostName("a b"));
    EXPECT_FALSE(IsValidHostName("host.example"));
    EXPECT_FALSE(IsValidHostName("caf\xc3\xa9"));
}

// Runs inside its own UTS namespace only (started by SetsNameInOwnNamespace):
// the real host name is never touched.
TEST(HostNameInUts, SetAndRead)
{
    // Only SetsNameInOwnNamespace sets this variable, passing its own UTS namespace link. Without
    // it the test skips, so the real host name is never changed.
    const char* parentNs = std::getenv("ORVANE_PARENT_UTS");
    if (!parentNs)
        GTEST_SKIP() << "runs only inside unshare -u";
    char own[256] = {};
    ssize_t length = ::readlink("/proc/self/ns/uts", own, sizeof(own) - 1);
    ASSERT_GT(length, 0);
    // The namespace link must differ from the parent's, showing that a name change here stays
    // inside this process's namespace.
    ASSERT_STRNE(own, parentNs) << "not in a UTS namespace of its own";

    CTempDir dir;
    const fs::path marker = dir / "marker";
    const std::string before = GetHostNameFromCmd();
    // Names carrying shell text are rejected with EINVAL: the marker file must not appear, and the
    // name stays as it was.
    EXPECT_EQ(SetHostNameFromCmd("a;touch " + marker.string()), EINVAL);
    EXPECT_EQ(SetHostNameFromCmd("$(touch " + marker.string() + ")"), EINVAL);
    EXPECT_FALSE(fs::exists(marker)) << "a second command ran";
    EXPECT_EQ(GetHostNameFromCmd(), before);
    EXPECT_EQ(SetHostNameFromCmd(std::string(65, 'x')), EINVAL);

    EXPECT_EQ(SetHostNameFromCmd("orvane-uts-1"), 0);
    EXPECT_EQ(GetHostNameFromCmd(), "orvane-uts-1");
    EXPECT_EQ(Trim(Shell("hostname")), "orvane-uts-1");
    // A name starting with a hyphen is set literally, as the kernel's hostname file confirms.
    EXPECT_EQ(SetHostNameFromCmd("-v"), 0);  // set as a name, not read as an option
    EXPECT_EQ(Trim(Shell("cat /proc/sys/kernel/hostname")), "-v");
    // 64 characters is accepted, while 65 was rejected above.
    EXPECT_EQ(SetHostNameFromCmd(std::string(64, 'y')), 0);
    EXPECT_EQ(GetHostNameFromCmd(), std::string(64, 'y'));
}

TEST(HostName, SetsNameInOwnNamespace)
{
    char own[256] = {};
    ASSERT_GT(::readlink("/proc/self/ns/uts", own, sizeof(own) - 1), 0);
    // This is the test binary itself, run again below with a filter for the in-namespace test.
    const std::string self = GetModuleFile().string();
    int status = -1;
    // A trial run shows whether unshare -u is allowed before relying on it.
    Shell("unshare -u true 2>/dev/null", &status);
    if (status != 0)
        GTEST_SKIP() << "unshare -u is not permitted here";
    const std::string before = GetHostNameFromCmd();
    // The child gets this process's namespace link in ORVANE_PARENT_UTS so it can prove it runs in
    // a new namespace. Its output must report one passed test, which a skip would not.
    std::string output = Shell("ORVANE_PARENT_UTS='" + std::string(own) + "' unshare -u " + self +
                                   " --gtest_filter=HostNameInUts.SetAndRead 2>&1",
                               &status);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    // The outer name must be untouched after the child has changed its own.
    EXPECT_EQ(GetHostNameFromCmd(), before) << "the outer host name changed";
}

// ---- Reboot and power-off -------------------------------------------------

TEST(Reboot, FastPathsUseTheRebootCall)
{
    // Starts from an empty record and a fake that succeeds.
    g_RebootCalls.clear();
    g_RebootResult = 0;
    EXPECT_TRUE(FastRebootWindows());
    EXPECT_TRUE(FastShutdownWindows());
    // With the fake failing, both paths must report false.
    g_RebootResult = -1;
    EXPECT_FALSE(FastRebootWindows());
    EXPECT_FALSE(FastShutdownWindows());
    g_RebootResult = 0;
    // Every call reached the fake even when it failed, in call order: reboot then power-off,
    // twice.
    EXPECT_EQ(g_RebootCalls, (std::vector<int>{RB_AUTOBOOT, RB_POWER_OFF, RB_AUTOBOOT, RB_POWER_OFF}));
}

class StubCommands : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The old PATH is kept, as empty text when unset, and put back in TearDown.
        const char* path = std::getenv("PATH");
        m_SavedPath = path ? path : "";
        // Only the stub folder: a real reboot or poweroff can never be found.
        ::setenv("PATH", m_Dir.path().c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", m_SavedPath.c_str(), 1); }

    void Stub(const std::string& name, int exitCode)
    {
        fs::path script = m_Dir / name;
        // Each stub appends "$0 $*" to the calls file and exits with the given code. With no
        // arguments the line ends in a space after the path, as the expected texts show.
        WriteText(script, "#!/bin/sh\necho \"$0 $*\" >> " + (m_Dir / "calls").string() + "\nexit " +
                              std::to_string(exitCode) + "\n");
        ::chmod(script.c_str(), 0755);
    }
    std::string Calls() { return ReadText(m_Dir / "calls"); }

    CTempDir m_Dir;
    std::string m_SavedPath;
};

TEST_F(StubCommands, RebootAndPowerOffRunTheirCommands)
{
    Stub("reboot", 0);
    Stub("poweroff", 0);
    EXPECT_TRUE(RebootWindows());
    EXPECT_TRUE(ShutDownWindows());
    // Each helper ran its command once, without arguments, in call order.
    EXPECT_EQ(Calls(), (m_Dir / "reboot").string() + " \n" + (m_Dir / "poweroff").string() + " \n");
}

TEST_F(StubCommands, FailingCommandsReportFalse)
{
    Stub("reboot", 1);
    EXPECT_FALSE(RebootWindows());
    EXPECT_FALSE(ShutDownWindows());  // no poweroff at all
    EXPECT_EQ(Calls(), (m_Dir / "reboot").string() + " \n");
}

TEST_F(CraftedTables, DeviceOrPartitionMountedByName)
{
    Craft(kPartitionsHeader,
          "/dev/sdb2 /data ext4 rw 0 0\n"
          "/dev/loop10 /l10 ext4 rw 0 0\n"
          "/dev/nvme0n1p3 /n ext4 rw 0 0\n"
          "/dev/MD0 /raid ext4 rw 0 0\n"
          "tmpfs /tmp tmpfs rw 0 0\n");
    const struct
    {
        const wchar_t* device;
        bool mounted;
    } cases[] = {
        {L"/dev/sdb2", true},     {L"/dev/sdb", true},      {L"/dev/sd", false},   {L"/dev/sdb1", false},
        {L"/dev/loop10", true},   {L"/dev/loop1", false},   {L"/dev/nvme0n1", true}, {L"/dev/nvme0", false},
        {L"/dev/md0", true},      {L"tmpfs", true},         {L"/dev/sdc", false},  {L"", false},
    };
    // A name counts as mounted when the mount table lists it or a partition of it. "/dev/sdb" is
    // found through /dev/sdb2 and "/dev/nvme0n1" through /dev/nvme0n1p3. But "/dev/loop1" is not
    // found through /dev/loop10, nor "/dev/sd" through /dev/sdb2. Letter case is ignored, so
    // "/dev/md0" matches /dev/MD0, and a non-device source such as tmpfs matches by name.
    for (const auto& c : cases)
        EXPECT_EQ(IsDeviceOrPartitionMounted(c.device), c.mounted) << ws2s(c.device);

    SystemPaths().sMtab = (m_Dir / "missing").string();
    // Without a readable mount table, nothing counts as mounted.
    EXPECT_FALSE(IsDeviceOrPartitionMounted(L"/dev/sdb2"));
}
