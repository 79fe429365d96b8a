// Linux platform helpers: volumes and block devices, device-mapper names,
// memory and processor figures, host name, fixed shell commands, reboot and
// power-off. None of them throws; each reports failure by its result.
#pragma once

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

// Where the helpers read the machine's tables. Production code never
// changes these; tests point them at crafted files.
struct SystemPaths_
{
    std::string sProcPartitions = "/proc/partitions";
    std::string sMtab = "/etc/mtab";
    std::string sSysBlock = "/sys/block";  // holds <dm-N>/dm/name
    std::string sDevMapper = "/dev/mapper";
    std::string sProc = "/proc";  // process folders walked by Lsof
    std::string sSysDevBlock = "/sys/dev/block";  // holds <major>:<minor> of each block device
};
// The process-wide table; change it only before other threads use the helpers.
SystemPaths_& SystemPaths();

// The reboot(2) entry point used by FastRebootWindows/FastShutdownWindows.
// Tests install a fake so that no test can ever restart the machine.
using RebootCall = int (*)(int cmd);
void SetRebootCall(RebootCall call);  // null restores the real system call

// ---- Volumes and devices -------------------------------------------------

// True for "\\?\Volume{GUID}" (exactly 48 characters ending in "}") or that
// prefix followed by a backslash and a path; the prefix is compared ignoring case.
bool IsRealVolumeName(const std::wstring& name);

// One wide path per usable line of /proc/partitions, in file order: the mount
// directory of a mounted device, else the device path (/dev/mapper/<name> for
// dm-N when it exists). "ram*" devices are skipped. Empty when the table
// cannot be read. Both arguments are ignored.
std::vector<std::wstring> GetAllVolumePath(int nType = 0, bool bFlag = false);

// "%S,%lld,%lld" (path, total, free bytes) for each GetAllVolumePath entry
// whose figures can be read, joined by ";"; the empty text when none.
std::wstring UpdateSystemVolumes(int nType = 0, bool bFlag = false);

// statvfs of the file system holding the path: total = frsize*blocks,
// free = frsize*bfree. False (outputs unchanged) when it cannot be queried.
bool FileSystemFreeSize(const std::wstring& path, unsigned long long& total, unsigned long long& free);

// Looks up the mount table in file order, ignoring case. byMountPath true:
// key is mountPath, sets device. False: key is device, sets mountPath.
// False for an empty key (table not opened), an unreadable table or no match;
// outputs are then unchanged.
bool findmountpath(std::string& mountPath, std::string& device, bool byMountPath);
bool findmountpath(std::wstring& mountPath, std::wstring& device, bool byMountPath);

// Device mounted at the mount directory `volume`; false when none.
bool GetPartitionDevicePath(std::wstring volume, std::wstring& device);
// True only when the text is the mount directory of a mounted file system
// (false for a device path such as /dev/sda1 and for anything unmounted).
bool IsPartitionDevicePath(std::wstring path);
// Mount directory of a device; false when the device is not mounted.
bool GetDeviceMountPath(std::wstring device, std::wstring& mountPath);
// True when the mount table lists the device or one of its partitions: by
// name (the device path itself, ignoring case, or with the kernel's
// partition suffix: "sda" -> "sda1", "loop1" -> "loop1p2", never "loop10"),
// or by device number (another name of the device, or a partition whose
// parent is the device). False for an empty path or an unreadable table.
bool IsDeviceOrPartitionMounted(const std::wstring& device);

// "/dev/mapper/<mapped name>" for a dm-N kernel name, newly allocated with
// malloc (the caller free()s it); null for null/empty input, an unreadable
// or too short name file, or a mapper path that does not exist.
char* canonicalize_dm_name(const char* name);

// Size in bytes of an open block device; 0 for -1 or when the request fails.
unsigned long long BlkDeviceSize(int fd);

// Nothing to do on this platform: always true.
bool LockPartition(int fd);
bool UnlockPartition(int fd);
bool DismountPartition(int fd);

// False when the device cannot be opened; see is_whole_disk_fd.
bool is_whole_disk(const char* path);
// True when HDIO_GETGEO gives a non-zero geometry starting at sector 0, else
// true when the path does not end in a decimal digit. False for null path.
bool is_whole_disk_fd(int fd, const char* path);

// Parses a volume list text into (path, total bytes, label); malformed
// entries (fewer than two fields, non-numeric total) are skipped.
void InitSystemVolumes(std::vector<std::tuple<std::wstring, unsigned long long, std::wstring>>& volumes,
                       const std::wstring& text);

// ---- System figures ------------------------------------------------------

// Free physical memory in bytes (buffers and caches not counted); 0 on failure.
unsigned long long GetSystemAvailMemory();
// Stores free and total physical memory in bytes and returns the load in
// percent (0..100). On failure both outputs are 0 and the result is 0.
int GetSystemMemoryLoad(unsigned long long& freeBytes, unsigned long long& totalBytes);
// 100 * (total - free) / total rounded down; 0 for a zero total or free > total.
int MemoryLoadPercent(unsigned long long freeBytes, unsigned long long totalBytes);
// Always 0: callers read it as one processor.
int GetCpuNumber();
// Seconds since boot; -1 when it cannot be read (0 would pass for a fresh boot).
long get_uptime();
// CPUID of the leaf into EAX, EBX, ECX, EDX; all zero off x86.
void getcpuid(int regs[4], int leaf);
// The trimmed 48-byte brand text (empty when it holds a 0xFF byte) and true;
// false with `brand` unchanged when the processor has no brand leaves or the
// machine is not x86.
bool GetCpuBrand(std::string& brand);
// The brand text of the three 16-byte brand leaves: up to the first zero
// byte, white space trimmed at both ends, empty when it holds a 0xFF byte.
std::string CpuBrandText(const unsigned char (&raw)[48]);

// ---- Reboot and power-off ------------------------------------------------

// Immediate reboot/power-off through reboot(2), no sync. False when the call fails.
bool FastRebootWindows();
bool FastShutdownWindows();
// sync, then the shell command "reboot"/"poweroff"; false when the command
// cannot be run or exits with a non-zero status.
bool RebootWindows();
bool ShutDownWindows();

// ---- Host name and commands ----------------------------------------------

// Starts argv[0] (searched in PATH) with the arguments as they stand, no shell,
// and waits for it: its exit status, -1 when it cannot be started or did not
// exit normally. The child starts with no signal blocked and SIGINT/SIGTERM at
// their default action, whatever the calling thread has blocked.
int SpawnAndWait(const std::vector<std::string>& argv);

namespace orvane_detail
{
std::string RunCommandOutput(const char* command);
int RunCommandStatus(const char* command);
}

// Output (stdout and stderr) of a command run through the shell; the empty
// text when it cannot be started. Only fixed texts written in the code are
// accepted, so no outside text can reach the shell.
template <std::size_t N>
std::string GetStdoutFromCommand(const char (&command)[N])
{
    return orvane_detail::RunCommandOutput(command);
}
// A writable buffer could carry outside text.
template <std::size_t N>
std::string GetStdoutFromCommand(char (&command)[N]) = delete;

// Exit status of a fixed command run through the shell and waited for;
// -1 when it cannot be started or did not exit normally.
template <std::size_t N>
int RunFixedCommand(const char (&command)[N])
{
    return orvane_detail::RunCommandStatus(command);
}
template <std::size_t N>
int RunFixedCommand(char (&command)[N]) = delete;

// Output of "hostname" with CR, LF and blanks trimmed; empty on failure.
std::string GetHostNameFromCmd();

// True for 1..64 bytes, each an ASCII letter, digit or '-'.
bool IsValidHostName(const std::string& name);

// Sets the host name with sethostname(2). 0 on success; EINVAL for a name
// IsValidHostName refuses (nothing is changed), else the errno of the call.
int SetHostNameFromCmd(std::string name);
