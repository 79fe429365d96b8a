// Shared set-up of the VHD image tests: a server core with a small sector
// pool, a temporary image folder, and helpers to build sector blocks and
// to dump a disk's whole capacity through its list read.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

class VHDFixture : public ::testing::Test
{
public:
    VHDFixture() { m_Server.GetSectorPool()->Load(8 * kMiB); }

    std::wstring W(const std::string& name) const { return utf82ws(m_Dir.File(name)); }

    // A block numbered b, filled with `fill`, its map marking sectors [from, to).
    static std::shared_ptr<CSector4K> Block(uint32_t b, uint8_t fill, uint32_t from = 0, uint32_t to = 128)
    {
        auto block = std::make_shared<CSector4K>();
        block->ClearData(true);
        std::memset(block->GetDataPtrForWrite(), fill, kB);
        block->m_BlockNum = b;
        for (uint32_t s = from; s < to; ++s)
            block->m_SectorMap[s / 8] |= static_cast<uint8_t>(0x80u >> (s % 8));
        return block;
    }

protected:

    // The whole virtual disk as bytes, through ReadList in 1 MiB steps.
    std::string Dump(CDiskBase& disk)
    {
        std::string bytes;
        const uint64_t capacity = disk.GetCapacity();
        bytes.reserve(capacity);
        for (uint64_t at = 0; at < capacity; at += kMiB)
        {
            uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kMiB, capacity - at));
            CSectorList blocks;
            EXPECT_TRUE(disk.ReadList(at, n, m_Pool, blocks, nullptr, nullptr, 0)) << at;
            for (auto& block : blocks)
            {
                uint32_t take = std::min<uint32_t>(n, kB);
                bytes.append(reinterpret_cast<const char*>(block->GetDataPtrForRead()), take);
                n -= take;
            }
        }
        return bytes;
    }

    CTempDir m_Config;
    CiSCSIServer m_Server{m_Config.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
    CTempImageDir m_Dir;
};
