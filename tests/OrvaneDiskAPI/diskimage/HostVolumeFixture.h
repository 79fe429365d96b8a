// Shared by the host-volume tests: a server core with a small loaded block
// pool, a connection pool, a loop device made on demand (the test skips
// with the reason when loop devices cannot be used), and helpers that read
// the drive's served bytes and the device's own bytes.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskDrive.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestSupport.h"

class HostVolumeFixture : public ::testing::Test
{
protected:
    static constexpr uint32_t kB = 65536;
    static constexpr uint64_t kMiB = 1024 * 1024;

    HostVolumeFixture() { m_Server.GetSectorPool()->Load(16 * kMiB); }

    // Served bytes [offset, offset + length) through the drive's list read.
    static std::string Served(CDiskDrive& drive, std::shared_ptr<CSectorConnectPool>& pool, uint64_t offset,
                              uint32_t length, bool* ok = nullptr)
    {
        CSectorList list;
        uint32_t first = 0;
        const bool read = drive.ReadList(offset, length, pool, list, &first, nullptr, 0);
        if (ok)
            *ok = read;
        std::string bytes;
        if (!read)
            return bytes;
        uint32_t position = first;
        for (auto& block : list)
        {
            const uint32_t take = std::min<uint32_t>(length - uint32_t(bytes.size()), kB - position);
            bytes.append(reinterpret_cast<const char*>(block->GetDataPtrForRead()) + position, take);
            position = 0;
        }
        return bytes;
    }

    // The device's own bytes, read past every cache of ours.
    static std::string DeviceBytes(const std::string& device, uint64_t offset, uint32_t length)
    {
        std::string bytes(length, '\0');
        const int fd = ::open(device.c_str(), O_RDONLY);
        const ssize_t got = fd == -1 ? -1 : ::pread(fd, bytes.data(), length, off_t(offset));
        if (fd != -1)
            ::close(fd);
        bytes.resize(got < 0 ? 0 : size_t(got));
        return bytes;
    }

    // One block with the given sectors marked and filled with `fill`.
    static std::shared_ptr<CSector4K> Block(uint32_t number, std::initializer_list<uint32_t> sectors, uint8_t fill)
    {
        auto block = std::make_shared<CSector4K>();
        uint8_t* data = block->GetDataPtrForWrite();
        std::memset(data, 0, kB);
        for (uint32_t s : sectors)
        {
            std::memset(data + s * 512, fill, 512);
            block->m_SectorMap[s / 8] |= uint8_t(0x80u >> (s % 8));
        }
        block->m_BlockNum = number;
        return block;
    }

    CTempDir m_Config{"orvane-hostvol-cfg"};
    CiSCSIServer m_Server{m_Config.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
    std::vector<std::unique_ptr<CLoopDevice>> m_Loops;
};

// Skips the test (with the reason) where loop devices are not available.
#define REQUIRE_LOOP(var, ...)                                                     \
    const std::string var##Why_ = CLoopDevice::Unavailable();                     \
    if (!var##Why_.empty())                                                        \
        GTEST_SKIP() << "host volume test skipped: " << var##Why_;                \
    m_Loops.push_back(std::make_unique<CLoopDevice>(__VA_ARGS__));                 \
    CLoopDevice& var = *m_Loops.back();                                            \
    ASSERT_TRUE(var.ok()) << "losetup could not attach a sparse file"
