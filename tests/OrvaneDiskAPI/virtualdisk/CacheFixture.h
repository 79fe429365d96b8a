// Shared set-up of the write-cache tests: a server core, a cache folder,
// block builders, and a down disk of the test's own whose bytes are a
// pattern of the block number and whose reads can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/CacheFile.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/ImagePeers.h"

constexpr uint32_t kB = 65536;
constexpr uint64_t kMiB = 1024 * 1024;

// Every byte of sector s of block b on the pattern disk.
inline uint8_t DownByte(uint32_t b, uint32_t s)
{
    return static_cast<uint8_t>(b * 7 + s + 1);
}

class CPatternDisk : public CDiskBase
{
public:
    CPatternDisk(CiSCSIServer& server, uint64_t capacity, int format = 3) : CDiskBase(server, 0), m_nFormat(format)
    {
        m_nCapacity = capacity;
    }
    ~CPatternDisk() = default;

    // Records what it is given; fails from the m_nFailWriteAt-th write on (0: never).
    bool Write(std::shared_ptr<CSector4K>& block, uint32_t, CFileIndex*, bool) override
    {
        if (m_nFailWriteAt && m_Written.size() + 1 >= m_nFailWriteAt)
            return false;
        Written w{block->m_BlockNum, {}, block->GetDataPtrForRead()[0]};
        std::memcpy(w.map, block->m_SectorMap, sizeof(w.map));
        m_Written.push_back(w);
        return true;
    }
    void WriteEnd(bool, CFileIndex*) override { ++m_nWriteEnds; }
    bool Read(uint32_t block, std::shared_ptr<CSectorConnectPool>& pool, std::shared_ptr<CSector4K>& out,
              uint32_t sectors, CFileIndex*, uint32_t (*)[5]) override
    {
        ++m_nReads;
        if (m_bFail)
            return false;
        if (!out && m_Spare.use_count() == 1)
            out = m_Spare;  // not held by anyone else: reused, no fresh buffer
        if (!out)
            out = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
        out->ClearData(false);
        uint8_t* d = out->GetDataPtrForWrite();
        for (uint32_t s = 0; s < 128; ++s)
            std::memset(d + s * 512, DownByte(block, s), 512);
        out->m_BlockNum = block;
        std::memset(out->m_SectorMap, 0xFF, sizeof(out->m_SectorMap));
        LogRead(sectors);
        return true;
    }
    std::wstring GetDiskPath() override { return L""; }
    bool Open(const std::wstring&) override { return true; }
    bool IsOpen() override { return true; }
    int GetFormatType() override { return m_nFormat; }

    struct Written
    {
        uint32_t block;
        uint8_t map[16];
        uint8_t first;
    };
    std::vector<Written> m_Written;
    size_t m_nFailWriteAt = 0;
    int m_nWriteEnds = 0;
    bool m_bFail = false;
    int m_nReads = 0;
    std::shared_ptr<CSector4K> m_Spare = std::make_shared<CSector4K>();
    int m_nFormat;
};

class CacheFixture : public ::testing::Test
{
public:
    CacheFixture() { m_Server.GetSectorPool()->Load(8 * kMiB); }

    // A block numbered b, every byte `fill`, its map marking sectors [from, to).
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

    // Sector s of a block read back: every byte `fill`.
    static bool SectorIs(const CSector4K& block, uint32_t s, uint8_t fill)
    {
        const uint8_t* d = block.GetDataPtrForRead() + s * 512;
        return d[0] == fill && std::memcmp(d, d + 1, 511) == 0;
    }
    static bool SectorIsDown(const CSector4K& block, uint32_t s)
    {
        return SectorIs(block, s, DownByte(block.m_BlockNum, s));
    }

    std::string CachePath(const std::string& name = "10.0.0.5-3-1.cache") const { return m_Dir.File(name); }
    std::wstring W(const std::string& path) const { return utf82ws(path); }

    CTempDir m_Config;
    CiSCSIServer m_Server{m_Config.path()};
    std::shared_ptr<CSectorConnectPool> m_Pool = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
    CTempImageDir m_Dir;
};
