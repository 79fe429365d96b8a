// Shared by the partition and allocation-reader tests: a disk held in
// memory under the partition view (with reads that can be made to fail and
// a count of them), builders of MBR entries and boot sectors, and the
// outside tools that make real file systems in files (mkfs.fat and mcopy,
// mkntfs and ntfscp) and count their used clusters (fsck.fat, ntfscluster).
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <random>
// g++ 12 warns inside <regex> of a std::function it cannot see set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvaneDll/disk/DiskPartition.h"
#include "OrvaneDll/disk/DiskPartitions.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/support/ImagePeers.h"

class CMemoryPartitions : public CDiskPartitions
{
public:
    explicit CMemoryPartitions(uint64_t size = 0) { Resize(size); }
    explicit CMemoryPartitions(const std::string& bytes)
    {
        Resize(bytes.size());
        std::memcpy(m_Bytes.data(), bytes.data(), bytes.size());
    }
    ~CMemoryPartitions() = default;

    void Resize(uint64_t size)
    {
        m_Bytes.assign(size, 0);
        m_nDiskSize = size;
    }

    bool IsOpen() override { return true; }
    bool Read(uint64_t offset, void* buffer, uint32_t length, uint32_t& done) override
    {
        done = 0;
        ++m_nReads;
        if (offset >= m_Bytes.size())
            return false;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, m_Bytes.size() - offset));
        if (m_FailRead && m_FailRead(offset, n))
            return false;
        const uint32_t delivered = m_ShortRead ? std::min(n, m_ShortRead(offset, n)) : n;
        std::memcpy(buffer, m_Bytes.data() + offset, delivered);
        done = delivered;
        return true;
    }
    bool Write(uint64_t offset, const void* buffer, uint32_t length, uint32_t& done) override
    {
        done = 0;
        if (offset >= m_Bytes.size())
            return false;
        const uint32_t n = uint32_t(std::min<uint64_t>(length, m_Bytes.size() - offset));
        std::memcpy(m_Bytes.data() + offset, buffer, n);
        done = n;
        return true;
    }

    uint8_t* At(uint64_t offset) { return m_Bytes.data() + offset; }

    std::vector<uint8_t> m_Bytes;
    // True for a read that is to fail; the byte count a read delivers.
    std::function<bool(uint64_t, uint32_t)> m_FailRead;
    std::function<uint32_t(uint64_t, uint32_t)> m_ShortRead;
    uint64_t m_nReads = 0;
};

// One primary entry of the table in the first sector.
inline void SetMbrEntry(uint8_t* mbr, int index, uint8_t boot, uint8_t type, uint32_t firstLba, uint32_t sectors)
{
    uint8_t* entry = mbr + 446 + 16 * index;
    std::memset(entry, 0, 16);
    entry[0] = boot;
    entry[4] = type;
    StoreLE32(entry + 8, firstLba);
    StoreLE32(entry + 12, sectors);
}

inline void SetBootSignature(uint8_t* sector)
{
    sector[510] = 0x55;
    sector[511] = 0xAA;
}

// A FAT boot sector; `fat16` picks the layout of the extended fields.
struct FatBootFields
{
    bool fat16 = false;
    uint16_t bytesPerSector = 512;
    uint8_t sectorsPerCluster = 8;
    uint16_t reservedSectors = 32;
    uint8_t fats = 2;
    uint16_t rootEntries = 0;
    uint32_t totalSectors = 1000000;
    uint32_t sectorsPerFat = 1000;
    uint32_t rootCluster = 2;
    uint8_t media = 0xF8;
};

inline std::vector<uint8_t> FatBootSector(const FatBootFields& fields)
{
    std::vector<uint8_t> boot(512, 0);
    boot[0] = 0xEB;
    boot[1] = 0x58;
    boot[2] = 0x90;
    std::memcpy(boot.data() + 3, "MSWIN4.1", 8);
    StoreLE16(boot.data() + 11, fields.bytesPerSector);
    boot[13] = fields.sectorsPerCluster;
    StoreLE16(boot.data() + 14, fields.reservedSectors);
    boot[16] = fields.fats;
    StoreLE16(boot.data() + 17, fields.rootEntries);
    boot[21] = fields.media;
    if (fields.fat16)
    {
        if (fields.totalSectors < 65536)
            StoreLE16(boot.data() + 19, uint16_t(fields.totalSectors));
        else
            StoreLE32(boot.data() + 32, fields.totalSectors);
        StoreLE16(boot.data() + 22, uint16_t(fields.sectorsPerFat));
        std::memcpy(boot.data() + 54, "FAT16   ", 8);
    }
    else
    {
        StoreLE32(boot.data() + 32, fields.totalSectors);
        StoreLE32(boot.data() + 36, fields.sectorsPerFat);
        StoreLE32(boot.data() + 44, fields.rootCluster);
        std::memcpy(boot.data() + 82, "FAT32   ", 8);
    }
    SetBootSignature(boot.data());
    return boot;
}

// A 32-byte short-name directory entry.
inline void SetDirEntry(uint8_t* entry, const char* name11, uint8_t attributes, uint32_t firstCluster, uint32_t size)
{
    std::memset(entry, 0, 32);
    std::memcpy(entry, name11, 11);
    entry[11] = attributes;
    StoreLE16(entry + 20, uint16_t(firstCluster >> 16));
    StoreLE16(entry + 26, uint16_t(firstCluster));
    StoreLE32(entry + 28, size);
}

// Shell command of a fixture: true when it exits 0 (its output is dropped).
inline bool Tool(const std::string& command)
{
    return Run(command + " >/dev/null 2>&1") == 0;
}

// Writes `bytes` into a host file of the folder and returns its path.
inline std::string HostFile(const CTempImageDir& dir, const std::string& name, const std::string& bytes)
{
    const std::string path = dir.File(name);
    WriteText(path, bytes);
    return path;
}

// A FAT file system of `sizeMiB` in a file, with the files given (name on
// the volume -> contents) copied in with mcopy in order.
inline bool MakeFatVolume(const CTempImageDir& dir, const std::string& image, uint32_t sizeMiB, int bits,
                          int sectorsPerCluster, const std::vector<std::pair<std::string, std::string>>& files)
{
    if (!Tool("truncate -s " + std::to_string(sizeMiB) + "M " + Quote(image)) ||
        !Tool("mkfs.fat -F " + std::to_string(bits) + " -s " + std::to_string(sectorsPerCluster) + " " +
              Quote(image)))
        return false;
    for (const auto& [name, bytes] : files)
        if (!Tool("mcopy -i " + Quote(image) + " " + Quote(HostFile(dir, "host.bin", bytes)) + " ::" + name))
            return false;
    return true;
}

// An NTFS file system of `sizeMiB` in a file, files copied in with ntfscp.
inline bool MakeNtfsVolume(const CTempImageDir& dir, const std::string& image, uint32_t sizeMiB,
                           uint32_t clusterBytes, const std::vector<std::pair<std::string, std::string>>& files)
{
    if (!Tool("truncate -s " + std::to_string(sizeMiB) + "M " + Quote(image)) ||
        !Tool("mkntfs -F -Q -q -s 512 -c " + std::to_string(clusterBytes) + " " + Quote(image)))
        return false;
    for (const auto& [name, bytes] : files)
        if (!Tool("ntfscp -f " + Quote(image) + " " + Quote(HostFile(dir, "host.bin", bytes)) + " " + name))
            return false;
    return true;
}

// Copies a partition file into a disk file at a byte offset.
inline bool PlacePartition(const std::string& disk, const std::string& part, uint64_t offset)
{
    return Tool("dd if=" + Quote(part) + " of=" + Quote(disk) + " bs=1M conv=notrunc,sparse oflag=seek_bytes seek=" +
                std::to_string(offset));
}

// Used clusters of a FAT volume as fsck.fat counts them; -1 when it fails.
inline int64_t FsckUsedClusters(const std::string& image)
{
    std::string output;
    Run("fsck.fat -n -v " + Quote(image) + " 2>&1", &output);
    std::smatch m;
    if (!std::regex_search(output, m, std::regex(R"((\d+) files?, (\d+)/(\d+) clusters)")))
        return -1;
    return std::stoll(m[2]);
}

// Used clusters of an NTFS volume as ntfscluster counts them (clusters of
// the volume less its free ones); -1 when it fails.
inline int64_t NtfsclusterUsedClusters(const std::string& image)
{
    std::string output;
    Run("ntfscluster -f -i " + Quote(image) + " 2>&1", &output);
    std::smatch volume, cluster, free;
    if (!std::regex_search(output, volume, std::regex(R"(bytes per volume\s*:\s*(\d+))")) ||
        !std::regex_search(output, cluster, std::regex(R"(bytes per cluster\s*:\s*(\d+))")) ||
        !std::regex_search(output, free, std::regex(R"(clusters of free space\s*:\s*(\d+))")))
        return -1;
    return std::stoll(volume[1]) / std::stoll(cluster[1]) - std::stoll(free[1]);
}

// The cluster runs of a file: mshowfat's "<a-b>" ranges (FAT numbering) or
// ntfsinfo's run list (logical clusters), as (first, count).
inline std::vector<std::pair<uint32_t, uint32_t>> FatChainRuns(const std::string& image, const std::string& name)
{
    std::string output;
    Run("mshowfat -i " + Quote(image) + " ::" + name + " 2>&1", &output);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    const std::regex range(R"(<(\d+)(?:-(\d+))?>)");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), range); it != std::sregex_iterator(); ++it)
    {
        const uint32_t a = uint32_t(std::stoul((*it)[1]));
        const uint32_t b = (*it)[2].matched ? uint32_t(std::stoul((*it)[2])) : a;
        runs.emplace_back(a, b - a + 1);
    }
    return runs;
}

inline std::vector<std::pair<uint32_t, uint32_t>> NtfsFileRuns(const std::string& image, const std::string& name)
{
    std::string output;
    Run("ntfsinfo -f -v -F " + Quote("/" + name) + " " + Quote(image) + " 2>&1", &output);
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    // Only the run list of the $DATA attribute, which comes last.
    const size_t data = output.rfind("$DATA");
    if (data == std::string::npos)
        return runs;
    const std::string tail = output.substr(data);
    const std::regex row(R"(\n\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+))");
    for (auto it = std::sregex_iterator(tail.begin(), tail.end(), row); it != std::sregex_iterator(); ++it)
        runs.emplace_back(uint32_t(std::stoul((*it)[2], nullptr, 16)), uint32_t(std::stoul((*it)[3], nullptr, 16)));
    return runs;
}

using ClusterRuns = std::vector<std::pair<uint32_t, uint32_t>>;

inline std::vector<std::pair<uint32_t, uint32_t>> ListRuns(const std::vector<uint8_t>& list, uint32_t bytes)
{
    std::vector<std::pair<uint32_t, uint32_t>> runs;
    for (const tag_ClusterRun& run : tag_ClusterList::Load(list.data(), bytes))
        runs.emplace_back(run.first, run.count);
    return runs;
}

#define ORVANE_REQUIRE_PEERS(...)                      \
    do                                                 \
    {                                                  \
        for (const char* peer : {__VA_ARGS__})         \
            if (!HavePeer(peer))                       \
                GTEST_SKIP() << peer << " is not installed (scripts/install-deps.sh)"; \
    } while (0)

// A reader of a volume made by a peer against that peer: its used clusters
// equal the peer's count, its page-file runs the peer's, and after
// InitBitmap the clusters of the dropped files are free and no others.
// `base` is the number of the first cluster (2 on FAT).
inline void ExpectPeerCounts(CDiskPartition& reader, int64_t peerUsed, const ClusterRuns& pageRuns,
                             const std::vector<const ClusterRuns*>& dropped, uint32_t base)
{
    ASSERT_TRUE(reader.ReadBitmap());
    EXPECT_EQ(int64_t(reader.UsedClusters()), peerUsed);
    std::vector<uint8_t> list(4096);
    uint32_t done = 0;
    ASSERT_TRUE(reader.GetFileCluster(L"pagefile.sys", list.data(), uint32_t(list.size()), done));
    EXPECT_EQ(ListRuns(list, done), pageRuns);

    ASSERT_TRUE(reader.InitBitmap());
    int64_t freed = 0;
    for (const ClusterRuns* runs : dropped)
        for (const auto& [first, count] : *runs)
        {
            freed += count;
            for (uint32_t c = first; c < first + count; ++c)
                ASSERT_FALSE(reader.m_UsedBitmap.test(c - base)) << c;
        }
    EXPECT_EQ(int64_t(reader.UsedClusters()), peerUsed - freed);
    const uint64_t k = reader.ClusterSize();
    EXPECT_EQ(reader.GetValidDataSize(), reader.m_nLength - uint64_t(reader.m_nClusterCount) * k + k * reader.UsedClusters());
}

// Changes 1 to 3 random bytes in one of the areas (offset, bytes) per
// round, reads the volume there afresh (a reader from its boot sector, its
// bitmaps, a walk over every run) and puts the bytes back. The walk must
// end, moving forward at every step; ASan watches the rest.
inline void MutateAndRead(CMemoryPartitions& disk, const std::vector<std::pair<uint64_t, uint32_t>>& areas, int rounds,
                          unsigned seed)
{
    std::mt19937 random(seed);
    for (int round = 0; round < rounds; ++round)
    {
        const auto& [start, size] = areas[random() % areas.size()];
        std::vector<std::pair<uint64_t, uint8_t>> saved;
        for (int n = 1 + random() % 3; n > 0; --n)
        {
            const uint64_t offset = start + random() % size;
            saved.emplace_back(offset, *disk.At(offset));
            *disk.At(offset) = uint8_t(random());
        }
        auto reader = disk.MakePartition(0, disk.m_nDiskSize);
        ASSERT_NE(reader, nullptr);
        if (reader->InitBitmap())
        {
            EXPECT_LE(reader->UsedClusters(), reader->m_nClusterCount) << round;
        }
        uint64_t offset = 0;
        for (uint64_t steps = 0; offset < disk.m_nDiskSize; ++steps)
        {
            ASSERT_LT(steps, disk.m_nDiskSize / 64 + 16) << round;
            uint64_t next = 0;
            bool data = false;
            if (!reader->FindNextDataOffset(offset, next, data))
                break;
            ASSERT_GT(next, offset) << round;
            offset = next;
        }
        reader->GetValidDataSize();
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
            *disk.At(it->first) = it->second;
    }
}
