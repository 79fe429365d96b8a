// A loop device over a sparse file under /tmp, for tests and benchmarks of
// host volumes: attached with `losetup -f --show`, detached and removed at
// the end (also when the test fails), with an optional mount that is undone
// first. Unavailable() says why loop devices cannot be used here (not root,
// no loop control, no free device), so callers can skip with that message.
//
// The mount lives in a mount namespace of the calling thread's own. Any
// process that makes a namespace while the volume is mounted in the host's
// (`ip netns exec` and `unshare -m` of tests running beside this one) takes
// a copy of the mount, which keeps the file system alive after our umount:
// the kernel then refuses writes to the device with EBUSY, and the device
// reads as mounted to nobody here. In a namespace of our own no copy can
// be taken.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "tests/support/TestSupport.h"

class CLoopDevice
{
public:
    // Empty when loop devices can be attached; else the reason.
    static std::string Unavailable()
    {
        if (::geteuid() != 0)
            return "loop devices need root";
        struct stat info{};
        if (::stat("/dev/loop-control", &info) != 0)
            return "no /dev/loop-control";
        if (Run("losetup -f >/dev/null 2>&1") != 0)
            return "no free loop device";
        return std::string();
    }

    // `bytes` of sparse file; `partitions` scans a partition table on it.
    explicit CLoopDevice(uint64_t bytes, bool partitions = false) : m_Dir("orvane-loop")
    {
        if (m_Dir.path().empty())
            return;
        m_sFile = m_Dir.File("volume.raw");
        if (Run("truncate -s " + std::to_string(bytes) + " '" + m_sFile + "'") != 0)
            return;
        std::string out;
        if (Run(std::string("losetup -f --show ") + (partitions ? "-P " : "") + "'" + m_sFile + "' 2>/dev/null",
                &out) == 0)
            m_sDevice = Trim(out);
    }
    ~CLoopDevice()
    {
        Unmount();
        if (!m_sDevice.empty())
            Run("losetup -d '" + m_sDevice + "' 2>/dev/null");
    }
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;

    bool ok() const { return !m_sDevice.empty(); }
    const std::string& device() const { return m_sDevice; }
    const std::string& file() const { return m_sFile; }
    std::string Path(const std::string& name) const { return m_Dir.File(name); }

    // A shell command with the device's path in place of every "{}".
    int Do(std::string command) const
    {
        for (size_t at; (at = command.find("{}")) != std::string::npos;)
            command.replace(at, 2, "'" + m_sDevice + "'");
        return Run(command + " >/dev/null 2>&1");
    }

    // Mounts `device` (this loop or one of its partitions) on a folder of
    // the test, in a private mount namespace of the calling thread; 0 on
    // success. Call it from the main thread: /proc/self/mounts, which the
    // code under test reads, shows the main thread's namespace.
    int Mount(const std::string& device)
    {
        m_sMountPoint = m_Dir.File("mnt");
        Run("mkdir -p '" + m_sMountPoint + "'");
        int status = EnterPrivateMounts() ? 0 : -1;
        if (status == 0)
            status = Run("mount '" + device + "' '" + m_sMountPoint + "' 2>/dev/null");
        if (status != 0)
        {
            m_sMountPoint.clear();
            LeavePrivateMounts();
        }
        return status;
    }
    void Unmount()
    {
        if (!m_sMountPoint.empty())
            Run("umount '" + m_sMountPoint + "' 2>/dev/null");
        m_sMountPoint.clear();
        LeavePrivateMounts();
    }
    const std::string& MountPoint() const { return m_sMountPoint; }

private:
    // A copy of the thread's mount namespace whose mounts propagate nowhere.
    bool EnterPrivateMounts()
    {
        if (m_nHostMounts >= 0)
            return true;  // still in it from an earlier mount
        m_nHostMounts = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        m_nHostCwd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_nHostMounts < 0 || m_nHostCwd < 0 || ::unshare(CLONE_NEWNS) != 0)
        {
            LeavePrivateMounts();
            return false;
        }
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        {
            LeavePrivateMounts();
            return false;
        }
        return true;
    }
    // Back to the host's namespace; the private one, and whatever is still
    // mounted in it, goes with its last thread. Entering a namespace moves
    // the thread to its root folder: the working folder is put back.
    void LeavePrivateMounts()
    {
        if (m_nHostMounts >= 0)
        {
            (void)::setns(m_nHostMounts, CLONE_NEWNS);
            ::close(m_nHostMounts);
            m_nHostMounts = -1;
        }
        if (m_nHostCwd >= 0)
        {
            (void)::fchdir(m_nHostCwd);
            ::close(m_nHostCwd);
            m_nHostCwd = -1;
        }
    }

    CTempDir m_Dir;
    std::string m_sFile;
    std::string m_sDevice;
    std::string m_sMountPoint;
    int m_nHostMounts = -1;
    int m_nHostCwd = -1;
};
