// Shared by the compaction tests and benchmark: a flat disk image laid out
// by sfdisk (an active FAT32 partition, an NTFS partition, an extended
// partition holding a logical FAT16 one) whose volumes mkfs.fat, mkntfs,
// mcopy and ntfscp make in files of their own before dd places them, with
// boot code behind the first sector and data in the free space at the end.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/OrvaneDll/disk/PartitionFixture.h"

// Where the partitions lie, in bytes; every start is a whole MiB.
struct CompactionLayout
{
    static constexpr uint64_t kS = 512;
    static constexpr uint64_t fat32 = 2048 * kS, fat32Bytes = 81920 * kS;  // 40 MiB, 512-byte clusters
    static constexpr uint64_t ntfs = 83968 * kS, ntfsBytes = 65536 * kS;   // 32 MiB, 4 KiB clusters
    static constexpr uint64_t extended = 149504 * kS, extendedBytes = 40960 * kS;
    static constexpr uint64_t logical = 151552 * kS, logicalBytes = 32768 * kS;  // 16 MiB FAT16
    static constexpr uint64_t bootCode = 512 * 1024;                         // 4 KiB behind the first sector
    static constexpr uint32_t bootCodeBytes = 4096;
    static constexpr uint32_t tailBytes = 65536;
    // Data in the free space after the partitions, across two blocks.
    static uint64_t Tail(uint64_t diskSize) { return diskSize - (8ull << 20) + 4096; }
};

// The files of each volume: name there and bytes.
using VolumeFiles = std::vector<std::pair<std::string, std::string>>;

struct CompactionDisk
{
    std::string path;
    uint64_t size = 0;
    std::string fat32Image, ntfsImage, logicalImage;  // the volumes as made, kept for the peers
    VolumeFiles fat32Files, ntfsFiles, logicalFiles;
};

inline bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset)) == ssize_t(bytes.size());
    return ::close(fd) == 0 && ok;
}

inline std::string ReadAt(const std::string& path, uint64_t offset, uint64_t length)
{
    std::string bytes(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return std::string();
    const ssize_t n = ::pread(fd, bytes.data(), length, off_t(offset));
    ::close(fd);
    bytes.resize(n < 0 ? 0 : size_t(n));
    return bytes;
}

// `pageBytes` sizes each volume's page file (and the hibernation file at
// half), `dataBytes` the file that stays on each.
inline bool MakeCompactionDisk(const CTempImageDir& dir, const std::string& name, uint64_t size, CompactionDisk& disk,
                               uint32_t dataBytes = 3 << 20, uint32_t pageBytes = 6 << 20)
{
    using L = CompactionLayout;
    disk.path = dir.File(name);
    disk.size = size;
    disk.fat32Image = dir.File(name + ".p1");
    disk.ntfsImage = dir.File(name + ".p2");
    disk.logicalImage = dir.File(name + ".p5");
    disk.fat32Files = {{"DATA.BIN", RandomBytes(dataBytes, 11)},
                       {"NOTE.TXT", RandomBytes(1000, 12)},
                       {"PAGEFILE.SYS", RandomBytes(pageBytes, 13)}};
    disk.ntfsFiles = {{"data.bin", RandomBytes(dataBytes + 12345, 21)},
                      {"pagefile.sys", RandomBytes(pageBytes, 22)},
                      {"hiberfil.sys", RandomBytes(pageBytes / 2, 23)}};
    disk.logicalFiles = {{"LOGIC.BIN", RandomBytes(2 << 20, 31)}};
    auto sectors = [](uint64_t bytes) { return std::to_string(bytes / L::kS); };
    const std::string table = "label: dos\n"
                              "start=" + sectors(L::fat32) + ", size=" + sectors(L::fat32Bytes) + ", type=c, bootable\n"
                              "start=" + sectors(L::ntfs) + ", size=" + sectors(L::ntfsBytes) + ", type=7\n"
                              "start=" + sectors(L::extended) + ", size=" + sectors(L::extendedBytes) + ", type=5\n"
                              "start=" + sectors(L::logical) + ", size=" + sectors(L::logicalBytes) + ", type=6\n";
    const std::string script = HostFile(dir, name + ".sfdisk", table);
    return Tool("truncate -s " + std::to_string(size) + " " + Quote(disk.path)) &&
           Tool("sfdisk -q " + Quote(disk.path) + " < " + Quote(script)) &&
           MakeFatVolume(dir, disk.fat32Image, uint32_t(L::fat32Bytes >> 20), 32, 1, disk.fat32Files) &&
           MakeNtfsVolume(dir, disk.ntfsImage, uint32_t(L::ntfsBytes >> 20), 4096, disk.ntfsFiles) &&
           MakeFatVolume(dir, disk.logicalImage, uint32_t(L::logicalBytes >> 20), 16, 4, disk.logicalFiles) &&
           PlacePartition(disk.path, disk.fat32Image, L::fat32) && PlacePartition(disk.path, disk.ntfsImage, L::ntfs) &&
           PlacePartition(disk.path, disk.logicalImage, L::logical) &&
           WriteAt(disk.path, L::bootCode, RandomBytes(L::bootCodeBytes, 41)) &&
           WriteAt(disk.path, L::Tail(size), RandomBytes(L::tailBytes, 42));
}
