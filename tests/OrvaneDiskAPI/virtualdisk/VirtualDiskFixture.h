// Shared set-up of the virtual-disk tests: the write-cache fixture's server,
// pools and folder, plus images made on disk (VHD with a partitioned first
// megabyte so that a drive letter can be stamped), open parameters, and
// reads of whole blocks and of raw file bytes.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cwchar>

#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Endian.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CacheFixture.h"

// The one partition of the laid-out disks starts here (LBA 2048).
constexpr uint64_t kBootSector = 1024 * 1024;
constexpr uint32_t kBootBlock = uint32_t(kBootSector / kB);

class VirtualDiskFixture : public CacheFixture
{
protected:
    // Sector 0: an MBR with one NTFS partition from 1 MiB to the end; the
    // partition's boot sector carries the signature and `letter` at 509.
    static void LayOutPartition(CDiskBase& disk, uint64_t size, uint8_t letter, CFileIndex* index = nullptr)
    {
        auto mbr = Block(0, 0, 0, 1);
        uint8_t* d = mbr->GetDataPtrForWrite();
        d[446 + 4] = 0x07;
        StoreLE32(d + 446 + 8, uint32_t(kBootSector / 512));
        StoreLE32(d + 446 + 12, uint32_t((size - kBootSector) / 512));
        d[510] = 0x55;
        d[511] = 0xAA;
        ASSERT_TRUE(disk.Write(mbr, 1, index, false));
        auto boot = Block(kBootBlock, 0x33, 0, 1);
        d = boot->GetDataPtrForWrite();
        d[509] = letter;
        d[510] = 0x55;
        d[511] = 0xAA;
        ASSERT_TRUE(disk.Write(boot, 1, index, false));
    }

    // A VHD of `size` bytes: every fifth block filled with its number's
    // pattern, and the partition laid out; with a complete SHA-1 index when asked.
    std::string MakeVHD(const std::string& name, uint64_t size = 32 * kMiB, bool withIndex = false)
    {
        const std::string path = m_Dir.File(name);
        CFileIndex index;
        CVHDFile vhd(m_Server);
        if (withIndex)
        {
            EXPECT_TRUE(index.Create(CFileIndex::GenIndexFilePath(path), true));
        }
        EXPECT_TRUE(vhd.Create(W(path), size, 0, withIndex ? &index : nullptr));
        for (uint32_t b = 2 * kBootBlock; b < size / kB; b += 5)
        {
            auto block = Block(b, BaseByte(b));
            EXPECT_TRUE(vhd.Write(block, 128, withIndex ? &index : nullptr, true));
        }
        LayOutPartition(vhd, size, 'Z', withIndex ? &index : nullptr);
        vhd.Close(false, false, withIndex ? &index : nullptr);
        return path;
    }
    static uint8_t BaseByte(uint32_t b) { return uint8_t(0xC0 + b % 7); }

    // Open parameters of a disk of the manager (kind 0) or of the given kind.
    static _diskpara Para(uint8_t kind, int type, const std::string& path, uint8_t system = 1)
    {
        _diskpara p;
        p.OpenKind = kind;
        p.Type = uint8_t(type);
        p.DiskPath = utf82ws(path);
        p.IsSystemDisk = system;
        p.ID = 7;
        p.Name = L"disk";
        return p;
    }
    // A client disk over `base` with its cache at `cache` (empty: written directly).
    static _diskpara ClientPara(CVirtualDisk& base, const std::string& cache, uint8_t superUser = 0,
                                uint8_t fresh = 0)
    {
        _diskpara p;
        p.OpenKind = DISK_OPEN_CLIENT;
        p.Type = superUser;
        p.FreshCache = fresh;
        p.DownDisk = &base;
        p.Capacity = base.GetCapacity();
        p.CachePath = utf82ws(cache);
        p.ID = base.m_nID;
        return p;
    }

    // A disk opened as the manager opens it: kind 0, a system disk unless said.
    static bool OpenBase(CVirtualDisk& disk, const std::string& path, uint8_t system = 1, int type = 3)
    {
        _diskpara p = Para(DISK_OPEN_BASE, type, path, system);
        return disk.Open(&p) == 1;
    }
    // A client over `base` with its cache at CachePath().
    bool OpenClient(CVirtualDisk& client, CVirtualDisk& base, uint8_t superUser = 0)
    {
        _diskpara p = ClientPara(base, CachePath(), superUser);
        return client.Open(&p) == 1;
    }

    std::shared_ptr<CSector4K> ReadBlock(CDiskBase& disk, uint32_t b, bool* ok = nullptr)
    {
        std::shared_ptr<CSector4K> out;
        const bool done = disk.Read(b, m_Pool, out, 128, nullptr, nullptr);
        if (ok)
            *ok = done;
        else
        {
            EXPECT_TRUE(done) << "block " << b;
        }
        return out;
    }
    // Byte 509 of the partition's boot sector as the disk reads it.
    uint8_t LetterByte(CDiskBase& disk)
    {
        auto block = ReadBlock(disk, kBootBlock);
        return block ? block->GetDataPtrForRead()[509] : 0;
    }

    static void SetText(wchar_t (&field)[_virdiskinfo::kTextChars], const wchar_t* text)
    {
        std::wcsncpy(field, text, _virdiskinfo::kTextChars - 1);
        field[_virdiskinfo::kTextChars - 1] = L'\0';
    }

    static bool Exists(const std::string& path)
    {
        struct stat info;
        return ::stat(path.c_str(), &info) == 0;
    }
};
