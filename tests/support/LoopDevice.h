// A loop device over a sparse file under /tmp, for tests and benchmarks of
// host volumes: attached with `losetup -f --show`, detached and removed at
// the end (also when the test fails), with an optional mount that is undone
// first. Unavailable() says why loop devices cannot be used here (not root,
// no loop control, no free device), so callers can skip with that message.
#pragma once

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
    // the test; 0 on success.
    int Mount(const std::string& device)
    {
        m_sMountPoint = m_Dir.File("mnt");
        Run("mkdir -p '" + m_sMountPoint + "'");
        const int status = Run("mount '" + device + "' '" + m_sMountPoint + "' 2>/dev/null");
        if (status != 0)
            m_sMountPoint.clear();
        return status;
    }
    void Unmount()
    {
        if (!m_sMountPoint.empty())
            Run("umount '" + m_sMountPoint + "' 2>/dev/null");
        m_sMountPoint.clear();
    }
    const std::string& MountPoint() const { return m_sMountPoint; }

private:
    CTempDir m_Dir;
    std::string m_sFile;
    std::string m_sDevice;
    std::string m_sMountPoint;
};
