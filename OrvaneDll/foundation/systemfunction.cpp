// Linux platform helpers; see systemfunction.h.
#include "OrvaneDll/foundation/systemfunction.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <mntent.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <csignal>
#include <spawn.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
// Gates the bodies of getcpuid and GetCpuBrand; builds for other architectures compile their
// no-CPUID branches instead.
#define ORVANE_HAVE_CPUID 1
#endif

#include "OrvaneDll/foundation/stringsystem.h"

// Declared here so SpawnAndWait can hand the process's own environment to posix_spawnp unchanged.
extern char** environ;

SystemPaths_& SystemPaths()
{
    // A function-local static, built on the first call with thread-safe initialization; every
    // helper reads this one instance, so paths changed through the returned reference reach all of
    // them.
    static SystemPaths_ paths;
    return paths;
}

namespace
{
// Default target of g_RebootCall, giving the atomic a plain function of the RebootCall type to
// start from.
int RealReboot(int cmd)
{
    return ::reboot(cmd);
}

// Atomic so SetRebootCall may swap the pointer while another thread is calling through it; each
// use loads it once.
std::atomic<RebootCall> g_RebootCall{&RealReboot};

// Folds only ASCII a-z to upper case on both sides; any other character, non-ASCII letters
// included, must match exactly. The size check comes first so text[i] stays in range; prefix must
// hold at least count characters.
bool AsciiPrefixEqualNoCase(const std::wstring& text, const wchar_t* prefix, size_t count)
{
    if (text.size() < count)
        return false;
    for (size_t i = 0; i < count; ++i)
    {
        wchar_t a = text[i], b = prefix[i];
        if (a >= L'a' && a <= L'z')
            a = a - L'a' + L'A';
        if (b >= L'a' && b <= L'z')
            b = b - L'a' + L'A';
        if (a != b)
            return false;
    }
    return true;
}
}  // namespace

void SetRebootCall(RebootCall call)
{
    // A null call falls back to RealReboot, so the pointer loaded by FastRebootWindows and
    // FastShutdownWindows is never null.
    g_RebootCall.store(call ? call : &RealReboot);
}

// ---- Volumes and devices -------------------------------------------------

bool IsRealVolumeName(const std::wstring& name)
{
    static const wchar_t kPrefix[] = L"\\\\?\\Volume";
    // Ties the literal to the count 10 passed to AsciiPrefixEqualNoCase below, so changing one
    // without the other fails to compile.
    static_assert(sizeof(kPrefix) / sizeof(kPrefix[0]) - 1 == 10, "volume prefix is 10 characters");
    // prefix (10) + braced GUID (38) = 48 characters
    constexpr size_t kGuidNameLength = 48;
    if (!AsciiPrefixEqualNoCase(name, kPrefix, 10))
        return false;
    // Exactly 48 characters must end in '}'. A longer name must have a backslash at index 48,
    // after the closing brace. Names of 10 to 47 characters return false.
    if (name.size() == kGuidNameLength)
        return name.back() == L'}';
    return name.size() > kGuidNameLength && name[kGuidNameLength] == L'\\';
}

std::vector<std::wstring> GetAllVolumePath(int, bool)
{
    std::vector<std::wstring> paths;
    // The 'e' mode flag of glibc opens the file close-on-exec, so the descriptor does not leak
    // into commands started by SpawnAndWait.
    FILE* table = std::fopen(SystemPaths().sProcPartitions.c_str(), "re");
    if (!table)
        return paths;
    char line[128];
    while (std::fgets(line, sizeof(line), table))
    {
        int major = 0, minor = 0;
        unsigned long long blocks = 0;
        char name[129] = {};
        // Lines that do not give two ints, a count and a name are skipped, such as the column
        // heading and the blank line. %128[...] stores at most 128 characters plus the terminator,
        // which is why name has 129 bytes.
        if (std::sscanf(line, " %d %d %llu %128[^\n ]", &major, &minor, &blocks, name) != 4)
            continue;
        // Skips every name starting with "ram", such as ram0 and ram15.
        if (std::strncmp(name, "ram", 3) == 0)
            continue;
        std::string device;
        // The && chain reads name[3] only after name[0..2] matched, so a short name stops at its
        // terminator; "dm-0" and "dm-12" qualify.
        if (name[0] == 'd' && name[1] == 'm' && name[2] == '-' && std::isdigit(static_cast<unsigned char>(name[3])))
        {
            // The malloc'd result is copied and freed here. When it is null, device stays empty
            // and the "/dev/" fallback below applies.
            if (char* mapped = canonicalize_dm_name(name))
            {
                device = mapped;
                std::free(mapped);
            }
        }
        if (device.empty())
        {
            char buffer[256];
            // name holds at most 128 characters, so "/dev/" plus name always fits in 256 bytes.
            std::snprintf(buffer, sizeof(buffer), "/dev/%s", name);
            device = buffer;
        }
        std::wstring wideDevice = s2ws(device);
        // An empty conversion result means the name could not be converted; the device is dropped
        // rather than listed with an empty path.
        if (wideDevice.empty())
            continue;
        std::wstring mountPath;
        // The wide device is passed by value and mountPath starts empty; a mounted device is
        // listed by its mount directory, any other by its device path.
        if (GetDeviceMountPath(wideDevice, mountPath))
            paths.push_back(mountPath);
        else
            paths.push_back(wideDevice);
    }
    std::fclose(table);
    return paths;
}

std::wstring UpdateSystemVolumes(int nType, bool bFlag)
{
    std::wstring text;
    for (const std::wstring& path : GetAllVolumePath(nType, bFlag))
    {
        unsigned long long total = 0, freeBytes = 0;
        // Entries whose figures cannot be read are left out. The ";" goes only between entries, so
        // "/,100,40;/boot,20,5" has no leading or trailing separator.
        if (!FileSystemFreeSize(path, total, freeBytes))
            continue;
        if (!text.empty())
            text += L";";
        text += wstring_format(L"%S,%lld,%lld", path.c_str(), static_cast<long long>(total),
                               static_cast<long long>(freeBytes));
    }
    return text;
}

bool FileSystemFreeSize(const std::wstring& path, unsigned long long& total, unsigned long long& free)
{
    // An empty result covers both an empty path and one ws2s cannot convert; statvfs is then not
    // tried.
    std::string narrow = ws2s(path);
    if (narrow.empty())
        return false;
    struct statvfs info{};
    if (::statvfs(narrow.c_str(), &info) != 0)
        return false;
    // f_blocks and f_bfree are counted in f_frsize units. For example, 4096 times 1000 blocks
    // gives a total of 4096000. f_bfree includes blocks reserved for root, unlike f_bavail.
    total = static_cast<unsigned long long>(info.f_frsize) * info.f_blocks;
    free = static_cast<unsigned long long>(info.f_frsize) * info.f_bfree;
    return true;
}

bool findmountpath(std::string& mountPath, std::string& device, bool byMountPath)
{
    // key refers to whichever argument is searched for; the other is the output and is written
    // only on a match.
    const std::string& key = byMountPath ? mountPath : device;
    if (key.empty())
        return false;
    FILE* table = ::setmntent(SystemPaths().sMtab.c_str(), "re");
    if (!table)
        return false;
    bool found = false;
    struct mntent entry{};
    // getmntent_r keeps the entry's strings in this buffer, so entry is valid only until the next
    // call.
    char buffer[4096];
    while (::getmntent_r(table, &entry, buffer, sizeof(buffer)))
    {
        const char* field = byMountPath ? entry.mnt_dir : entry.mnt_fsname;
        // A case-insensitive match of the whole field; the first matching line wins and ends the
        // scan.
        if (field && std::strlen(field) == key.size() && ::strcasecmp(field, key.c_str()) == 0)
        {
            if (byMountPath)
                device = entry.mnt_fsname;
            else
                mountPath = entry.mnt_dir;
            found = true;
            break;
        }
    }
    ::endmntent(table);
    return found;
}

bool findmountpath(std::wstring& mountPath, std::wstring& device, bool byMountPath)
{
    // Both sides are converted because both come back. On success the output not searched for is
    // replaced, and the key returns as its narrow round trip.
    std::string narrowMount = ws2s(mountPath);
    std::string narrowDevice = ws2s(device);
    if (!findmountpath(narrowMount, narrowDevice, byMountPath))
        return false;
    std::wstring wideMount = s2ws(narrowMount);
    std::wstring wideDevice = s2ws(narrowDevice);
    // A text the locale cannot convert back is no usable answer.
    if ((wideMount.empty() && !narrowMount.empty()) || (wideDevice.empty() && !narrowDevice.empty()))
        return false;
    mountPath = wideMount;
    device = wideDevice;
    return true;
}

bool GetPartitionDevicePath(std::wstring volume, std::wstring& device)
{
    // Only the copy is searched, so on failure the caller's device is left untouched.
    std::wstring found = device;
    if (!findmountpath(volume, found, true))
        return false;
    device = found;
    return true;
}

bool IsPartitionDevicePath(std::wstring path)
{
    std::wstring device;
    // The device found is thrown away; only whether path is a listed mount directory matters.
    return GetPartitionDevicePath(path, device);
}

bool GetDeviceMountPath(std::wstring device, std::wstring& mountPath)
{
    std::wstring found = mountPath;
    if (!findmountpath(found, device, false))
        return false;
    mountPath = found;
    return true;
}

namespace
{
// "sda" + "1", "loop1" + "p2", "nvme0n1" + "p3": the kernel's partition names.
bool IsPartitionName(const char* candidate, const std::string& device)
{
    // Here device is the full path. For "/dev/sda", "/dev/sda1" leaves "1", which passes. For
    // "/dev/loop1", "/dev/loop10" leaves "0", not 'p', so it fails. "/dev/nvme0n1p3" leaves "p3",
    // which passes. "/dev/sdab" fails on 'b'.
    const size_t n = device.size();
    // The candidate must be strictly longer than the device, so an exact name is left to the
    // strcasecmp in the caller.
    if (n == 0 || std::strlen(candidate) <= n || ::strncasecmp(candidate, device.c_str(), n) != 0)
        return false;
    const char* rest = candidate + n;
    if (std::isdigit(static_cast<unsigned char>(device.back())))
    {
        if (*rest != 'p')
            return false;
        ++rest;
    }
    if (!*rest)
        return false;
    for (; *rest; ++rest)
        if (!std::isdigit(static_cast<unsigned char>(*rest)))
            return false;
    return true;
}

// Device number of the whole disk a partition belongs to; false when `dev`
// is no partition or its sysfs entry cannot be read.
bool ParentDevice(dev_t dev, dev_t& parent)
{
    // Example: dev 8:1 gives "<sSysDevBlock>/8:1", the sysfs entry named by major and minor
    // number.
    const std::string entry =
        SystemPaths().sSysDevBlock + "/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    struct stat info{};
    // Only partitions have a "partition" attribute, so its absence means dev is a whole device.
    if (::stat((entry + "/partition").c_str(), &info) != 0)
        return false;
    // The entry is a link into the device tree, so ".." is the disk's folder.
    FILE* file = std::fopen((entry + "/../dev").c_str(), "re");
    if (!file)
        return false;
    unsigned int maj = 0, min = 0;
    const bool read = std::fscanf(file, "%u:%u", &maj, &min) == 2;
    std::fclose(file);
    if (!read)
        return false;
    // makedev rebuilds a dev_t comparable with st_rdev in the caller.
    parent = makedev(maj, min);
    return true;
}
}  // namespace

bool IsDeviceOrPartitionMounted(const std::wstring& device)
{
    const std::string path = ws2s(device);
    if (path.empty())
        return false;
    struct stat own{};
    // When the given path is not a block device or cannot be stat'd, only name matches count,
    // because the device-number test below needs own.st_rdev.
    const bool isBlock = ::stat(path.c_str(), &own) == 0 && S_ISBLK(own.st_mode);
    FILE* table = ::setmntent(SystemPaths().sMtab.c_str(), "re");
    if (!table)
        return false;
    bool found = false;
    struct mntent entry{};
    char buffer[4096];
    while (!found && ::getmntent_r(table, &entry, buffer, sizeof(buffer)))
    {
        const char* name = entry.mnt_fsname;
        if (!name || !*name)
            continue;
        if (::strcasecmp(name, path.c_str()) == 0 || IsPartitionName(name, path))
        {
            found = true;
            break;
        }
        struct stat other{};
        // Only absolute fsname entries that are block devices are compared by number; names like
        // "proc" or "tmpfs" never reach stat.
        if (!isBlock || name[0] != '/' || ::stat(name, &other) != 0 || !S_ISBLK(other.st_mode))
            continue;
        dev_t parent = 0;
        // Example: own is 8:0 for /dev/sda. A listed link resolving to 8:1 has parent 8:0 and
        // matches, and an alias of 8:0 itself matches directly.
        found = other.st_rdev == own.st_rdev || (ParentDevice(other.st_rdev, parent) && parent == own.st_rdev);
    }
    ::endmntent(table);
    return found;
}

char* canonicalize_dm_name(const char* name)
{
    if (!name || !*name)
        return nullptr;
    // Example: "dm-0" reads "<sSysBlock>/dm-0/dm/name".
    std::string namePath = SystemPaths().sSysBlock + "/" + name + "/dm/name";
    FILE* file = std::fopen(namePath.c_str(), "re");
    if (!file)
        return nullptr;
    char mapped[256] = {};
    bool read = std::fgets(mapped, sizeof(mapped), file) != nullptr;
    std::fclose(file);
    size_t length = read ? std::strlen(mapped) : 0;
    // Fewer than two characters means the file held at most a line end, so there is no name to
    // map.
    if (length < 2)
        return nullptr;
    mapped[length - 1] = '\0';  // the line end
    std::string mapperPath = SystemPaths().sDevMapper + "/" + mapped;
    struct stat info{};
    // stat only checks that the mapper node exists; the path returned is strdup'd, so the caller
    // frees it with free().
    if (::stat(mapperPath.c_str(), &info) != 0)
        return nullptr;
    return ::strdup(mapperPath.c_str());
}

unsigned long long BlkDeviceSize(int fd)
{
    if (fd == -1)
        return 0;
    uint64_t size = 0;
    // BLKGETSIZE64 stores the size in bytes as a 64-bit count; any failure, such as fd not being a
    // block device, reads as 0.
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0)
        return 0;
    return size;
}

bool LockPartition(int)
{
    return true;
}

bool UnlockPartition(int)
{
    return true;
}

bool DismountPartition(int)
{
    return true;
}

bool is_whole_disk(const char* path)
{
    if (!path)
        return false;
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool whole = is_whole_disk_fd(fd, path);
    ::close(fd);
    return whole;
}

bool is_whole_disk_fd(int fd, const char* path)
{
    if (!path)
        return false;
    struct hd_geometry geometry{};
    // An all-zero geometry is treated as no answer and falls through to the name test; a non-zero
    // one is whole only when its start sector is 0.
    if (fd >= 0 && ::ioctl(fd, HDIO_GETGEO, &geometry) == 0 &&
        (geometry.heads != 0 || geometry.sectors != 0 || geometry.cylinders != 0))
        return geometry.start == 0;
    size_t length = std::strlen(path);
    // "/dev/sda" gives true and "/dev/sda1" false; a whole disk named like "/dev/nvme0n1" also
    // gives false, and an empty path gives true.
    return length == 0 || !std::isdigit(static_cast<unsigned char>(path[length - 1]));
}

void InitSystemVolumes(std::vector<std::tuple<std::wstring, unsigned long long, std::wstring>>& volumes,
                       const std::wstring& text)
{
    // Entries are split on ";" and fields on ",", the format UpdateSystemVolumes writes; a third
    // field (free bytes) is ignored.
    for (const std::wstring& entry : SplitStrings2List(text, L";", false, false))
    {
        std::list<std::wstring> fields = SplitStrings2List(entry, L",", true, false);
        if (fields.size() < 2)
            continue;
        auto field = fields.begin();
        const std::wstring path = *field++;
        const std::wstring& totalText = *field;
        if (path.empty() || totalText.empty())
            continue;
        wchar_t* end = nullptr;
        errno = 0;
        // errno is reset so ERANGE from an overflowing number is seen; end must reach the
        // terminator, so "12x" is rejected.
        unsigned long long total = std::wcstoull(totalText.c_str(), &end, 10);
        if (errno != 0 || !end || *end != L'\0')
            continue;
        std::wstring size = wstring_formatbytesshort(total);
        // Paths of at most three characters, such as "/", are put before the size; longer ones
        // after it.
        std::wstring label = path.size() > 3 ? wstring_format(L"%S - %S", size.c_str(), path.c_str())
                                             : wstring_format(L"%S - %S", path.c_str(), size.c_str());
        volumes.emplace_back(path, total, label);
    }
}

// ---- System figures ------------------------------------------------------

unsigned long long GetSystemAvailMemory()
{
    struct sysinfo info{};
    if (::sysinfo(&info) != 0)
        return 0;
    // freeram is counted in mem_unit-byte units, so the product is bytes.
    return static_cast<unsigned long long>(info.freeram) * info.mem_unit;
}

int GetSystemMemoryLoad(unsigned long long& freeBytes, unsigned long long& totalBytes)
{
    freeBytes = 0;
    totalBytes = 0;
    struct sysinfo info{};
    if (::sysinfo(&info) != 0)
        return 0;
    freeBytes = static_cast<unsigned long long>(info.freeram) * info.mem_unit;
    totalBytes = static_cast<unsigned long long>(info.totalram) * info.mem_unit;
    return MemoryLoadPercent(freeBytes, totalBytes);
}

int MemoryLoadPercent(unsigned long long freeBytes, unsigned long long totalBytes)
{
    if (totalBytes == 0 || freeBytes > totalBytes)
        return 0;
    // Example: 25 free of 100 gives 75. The 128-bit product keeps (total - free) * 100 from
    // overflowing for totals above about 1.8e17 bytes.
    return static_cast<int>((static_cast<unsigned __int128>(totalBytes - freeBytes) * 100) / totalBytes);
}

int GetCpuNumber()
{
    return 0;
}

long get_uptime()
{
    struct sysinfo info{};
    if (::sysinfo(&info) != 0)
        return -1;
    return info.uptime;
}

void getcpuid(int regs[4], int leaf)
{
    // Zeroed first, so builds without CPUID return four zeros.
    regs[0] = regs[1] = regs[2] = regs[3] = 0;
#ifdef ORVANE_HAVE_CPUID
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(static_cast<unsigned>(leaf), a, b, c, d);
    regs[0] = static_cast<int>(a);
    regs[1] = static_cast<int>(b);
    regs[2] = static_cast<int>(c);
    regs[3] = static_cast<int>(d);
#endif
}

std::string CpuBrandText(const unsigned char (&raw)[48])
{
    size_t length = 0;
    // Stops at the first zero byte; 48 bytes with no zero are all kept.
    while (length < sizeof(raw) && raw[length] != 0)
        ++length;
    std::string text(reinterpret_cast<const char*>(raw), length);
    if (text.find('\xFF') != std::string::npos)
        return std::string();
    const char* blanks = " \t\r\n\v\f";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool GetCpuBrand(std::string& brand)
{
#ifdef ORVANE_HAVE_CPUID
    int regs[4];
    getcpuid(regs, static_cast<int>(0x80000000u));
    // Leaf 0x80000000 returns the highest extended leaf in EAX; the brand needs leaves 0x80000002
    // through 0x80000004.
    if (static_cast<unsigned>(regs[0]) <= 0x80000003u)
        return false;
    unsigned char raw[48] = {};
    for (unsigned i = 0; i < 3; ++i)
    {
        getcpuid(regs, static_cast<int>(0x80000002u + i));
        for (unsigned r = 0; r < 4; ++r)
            for (unsigned byte = 0; byte < 4; ++byte)
                raw[i * 16 + r * 4 + byte] = static_cast<unsigned char>(static_cast<unsigned>(regs[r]) >> (8 * byte));
    }
    brand = CpuBrandText(raw);
    return true;
#else
    (void)brand;
    return false;
#endif
}

// ---- Reboot and power-off ------------------------------------------------

bool FastRebootWindows()
{
    // RB_AUTOBOOT restarts at once, without syncing file systems first; the result is the call's
    // own return value.
    return g_RebootCall.load()(RB_AUTOBOOT) == 0;
}

bool FastShutdownWindows()
{
    return g_RebootCall.load()(RB_POWER_OFF) == 0;
}

bool RebootWindows()
{
    ::sync();
    // Only exit status 0 counts as success; -1 from a failed start also gives false.
    return RunFixedCommand("reboot") == 0;
}

bool ShutDownWindows()
{
    ::sync();
    return RunFixedCommand("poweroff") == 0;
}

// ---- Host name and commands ----------------------------------------------

namespace orvane_detail
{
std::string RunCommandOutput(const char* command)
{
    std::string output;
    if (!command)
        return output;
    // "2>&1" merges stderr into the captured text; the 'e' mode keeps the pipe descriptor out of
    // other children.
    std::string line = std::string(command) + " 2>&1";
    FILE* pipe = ::popen(line.c_str(), "re");
    if (!pipe)
        return output;
    char buffer[256];
    size_t count;
    // Reads until end of file; the command's exit status from pclose is discarded.
    while ((count = std::fread(buffer, 1, 255, pipe)) > 0)
        output.append(buffer, count);
    ::pclose(pipe);
    return output;
}

int RunCommandStatus(const char* command)
{
    if (!command)
        return -1;
    // Run through /bin/sh -c, so the fixed text may use shell syntax; the status comes from
    // SpawnAndWait.
    return SpawnAndWait({"/bin/sh", "-c", command});
}
}  // namespace orvane_detail

int SpawnAndWait(const std::vector<std::string>& argv)
{
    if (argv.empty() || argv[0].empty())
        return -1;
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The service blocks its stop signals in every thread; a child must not
    // inherit that, or it could not be stopped by them.
    posix_spawnattr_t attr;
    if (::posix_spawnattr_init(&attr) != 0)
        return -1;
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pid_t pid = 0;
    // Each step runs only if the one before succeeded, and the attribute is destroyed on every
    // path after a successful init. Without the flags the mask and defaults would not apply.
    int rc = ::posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0)
        rc = ::posix_spawnattr_setsigdefault(&attr, &stops);
    if (rc == 0)
        rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0)
        rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0)
        return -1;
    int status = 0;
    // Waits again when a signal interrupts the wait; any other error returns -1 and leaves the
    // child unreaped.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    // A child ended by a signal gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string GetHostNameFromCmd()
{
    std::string output = GetStdoutFromCommand("hostname");
    // Only CR, LF and spaces are trimmed; tabs stay.
    const char* trimmed = "\r\n ";
    size_t first = output.find_first_not_of(trimmed);
    if (first == std::string::npos)
        return std::string();
    size_t last = output.find_last_not_of(trimmed);
    return output.substr(first, last - first + 1);
}

bool IsValidHostName(const std::string& name)
{
    constexpr size_t kMaxHostName = 64;
    if (name.empty() || name.size() > kMaxHostName)
        return false;
    for (char c : name)
    {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

int SetHostNameFromCmd(std::string name)
{
    if (!IsValidHostName(name))
        return EINVAL;
    // errno is read right after the failed call; EPERM stands in only if it was left at 0.
    if (::sethostname(name.data(), name.size()) != 0)
        return errno ? errno : EPERM;
    return 0;
}
