// Opening a virtual disk: the layer each open kind and format code puts in
// place and what the routed operations then do, the re-use of a client's
// cache, its numbered names, writing directly, child disks that do not
// fit, the meters along the chain, read failures that must stay failures,
// the records, and the index kept true through writes that take no index.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "OrvaneDiskAPI/diskimage/DiskDrive.h"
#include "OrvaneDiskAPI/diskimage/IMGFile.h"
#include "OrvaneDiskAPI/diskimage/IsoFile.h"
#include "OrvaneDiskAPI/diskimage/RamDisk.h"
#include "OrvaneDiskAPI/diskimage/VDIFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXFile.h"
#include "OrvaneDiskAPI/diskimage/VMDKFile.h"
#include "OrvaneDll/disk/VHDStruct.h"
#include "tests/OrvaneDiskAPI/virtualdisk/VirtualDiskFixture.h"
#include "tests/support/LoopDevice.h"

namespace
{
// Exercises CVirtualDisk end to end against real image files made by the fixture's helpers
// (MakeVHD, Para, ClientPara, OpenBase, OpenClient). It checks what comes back through the disk's
// public calls, its meters and the bytes left in the files. Most tests open a base disk first and
// then open a second CVirtualDisk over it through _diskpara::DownDisk. The base is declared first,
// so it is destroyed after every disk that sits over it. A client's cache file is removed only by
// Close(true, true); tests that close with false keep the cache so that a later open can find it.
// kSize is the capacity of most base images here.
constexpr uint64_t kSize = 32 * kMiB;

using VirtualDisk = VirtualDiskFixture;

TEST_F(VirtualDisk, EachOpenKindPutsItsLayerInPlace)
{
    const std::string basePath = MakeVHD("base.vhd", kSize, true);
    // child.vhd is made once as a restore child of the base, inside its own scope, so both handles
    // are closed before any case opens the files.
    const std::string childPath = m_Dir.File("child.vhd");
    {
        CVHDFile parent(m_Server), child(m_Server, DISK_OPEN_RESTORE);
        ASSERT_TRUE(parent.Open(W(basePath)));
        ASSERT_TRUE(child.CreateSubDisk(childPath, &parent, 0, nullptr));
    }
    enum Layer
    {
        Image,
        Cache,
        None
    };
    // One row for each open kind. kind and system go into Para. child and client choose what sits
    // under the disk. The remaining flags are what the disk must then show.
    const struct Case
    {
        const char* name;
        uint8_t kind;
        uint8_t system;
        bool child;   // over child.vhd with the base as parent
        bool client;  // over the base; with a cache unless `direct`
        bool direct;
        Layer layer;
        // index is what HasFileIndex returns. stamped means the boot sector's letter byte now
        // holds this case's letter. imageOps means ReadImage and GetImageSize work. refresh and
        // lock are what RefreshCache and LockVolume/UnlockVolume return.
        bool index;
        bool stamped;
        bool imageOps;
        bool refresh;
        bool lock;
    } cases[] = {
        {"data disk", 0, 0, false, false, false, Image, true, true, true, false, true},
        {"system disk", 0, 1, false, false, false, Image, true, false, true, false, true},
        {"unlisted kind", 1, 0, false, false, false, Image, true, true, true, false, false},
        {"unlisted kind 7", 7, 1, false, false, false, Image, true, false, true, false, false},
        {"computer's personal disk", 4, 1, false, false, false, Image, false, true, true, false, false},
        {"personal user's image", 5, 0, false, false, false, Image, false, true, true, false, false},
        {"restore point", 3, 0, true, false, false, Image, false, false, true, false, true},
        {"personal user's child", 6, 0, true, false, false, Image, false, false, true, false, false},
        {"client with cache", 2, 0, false, true, false, Cache, false, false, false, true, false},
        {"client written directly", 2, 0, false, true, true, None, false, false, false, true, false},
    };
    // Each case gets its own letter, from 'E' for the first row to 'N' for the tenth, so a stamp
    // left by an earlier case can never pass for the current one.
    uint8_t letter = 'D';
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ++letter;
        // Stamped rows change the base image's letter byte. The byte that an unstamped row must
        // leave in place is therefore read afresh, from a separate open of the base, before each
        // case.
        uint8_t before = 0;
        {
            CVirtualDisk look(m_Server);
            ASSERT_TRUE(OpenBase(look, basePath));
            before = LetterByte(look);
        }
        CVirtualDisk base(m_Server);
        // Child rows sit over the base as their parent and client rows over it as their down disk;
        // image rows open alone.
        if (c.child || c.client)
        {
            ASSERT_TRUE(OpenBase(base, basePath));
        }
        // A client with an empty cache path gets no cache and writes straight into the base; the
        // other client row caches in CachePath().
        _diskpara p = c.client ? ClientPara(base, c.direct ? "" : CachePath())
                               : Para(c.kind, 3, c.child ? childPath : basePath, c.system);
        p.ClientLetter = letter;
        p.DownDisk = c.child || c.client ? &base : nullptr;
        CVirtualDisk disk(m_Server);
        ASSERT_EQ(disk.Open(&p), 1);

        EXPECT_TRUE(disk.IsOpen());
        EXPECT_EQ(disk.m_nOpenKind, c.kind);
        EXPECT_EQ(disk.GetCapacity(), kSize);
        EXPECT_EQ(disk.GetFormatType(), 3);
        // Where the disk's own layer is: an image owns a CVHDFile that is also its top disk; a
        // cached client owns a cache layer whose down disk is the base; a direct client owns
        // nothing and its top disk is the base itself.
        switch (c.layer)
        {
        case Image:
            EXPECT_NE(dynamic_cast<CVHDFile*>(disk.GetOwnedDisk()), nullptr);
            EXPECT_EQ(disk.GetTopDisk(), disk.GetOwnedDisk());
            EXPECT_EQ(ws2utf8(disk.GetDiskPath()), c.child ? childPath : basePath);
            break;
        case Cache:
            ASSERT_NE(disk.GetCacheFile(), nullptr);
            EXPECT_EQ(disk.GetOwnedDisk()->m_pDownDisk, &base);
            EXPECT_EQ(ws2utf8(disk.GetDiskPath()), CachePath());
            break;
        case None:
            EXPECT_EQ(disk.GetOwnedDisk(), nullptr);
            EXPECT_EQ(disk.GetTopDisk(), &base);
            break;
        }
        EXPECT_EQ(disk.GetDownVirtualDisk(), c.child || c.client ? &base : nullptr);
        if (c.child)
        {
            EXPECT_EQ(disk.GetOwnedDisk()->m_pDownDisk, &base);
            // A child takes no client letter, even though p.ClientLetter was set.
            EXPECT_EQ(disk.m_nClientLetter, 0u);
        }
        EXPECT_EQ(disk.HasFileIndex(), c.index);
        // Unstamped rows must leave whatever byte the base already held, as read into before.
        EXPECT_EQ(LetterByte(disk), c.stamped ? letter : before);
        uint8_t raw[512];
        // Client rows expect ReadImage, GetImageSize, LockVolume and UnlockVolume to fail and
        // RefreshCache to succeed. Image rows never refresh, and whether they lock depends on the
        // kind.
        EXPECT_EQ(disk.ReadImage(0, raw, 512, nullptr), c.imageOps);
        EXPECT_EQ(disk.GetImageSize() != 0, c.imageOps);
        EXPECT_EQ(disk.RefreshCache(), c.refresh);
        EXPECT_EQ(disk.LockVolume(), c.lock);
        EXPECT_EQ(disk.UnlockVolume(), c.lock);

        // Blocks go to the top disk and come back through it.
        auto block = Block(42, letter, 3, 9);
        // Block(42, letter, 3, 9) fills sectors 3 to 8 of block 42, so six sectors are written.
        // Sector 9 must still hold the base's byte for block 42 when it is read back.
        ASSERT_TRUE(disk.Write(block, 6, nullptr, false));
        auto back = ReadBlock(disk, 42);
        EXPECT_TRUE(SectorIs(*back, 3, letter));
        EXPECT_TRUE(SectorIs(*back, 9, BaseByte(42)));
        // Only client rows pass true, which removes the cache file. The existence check below then
        // holds for every row, since image rows never made a cache.
        disk.Close(c.client, c.client, nullptr);
        EXPECT_FALSE(disk.IsOpen());
        // Close drops both the top disk and the link to the down disk.
        EXPECT_EQ(disk.m_pTopDisk, nullptr);
        EXPECT_EQ(disk.GetDownVirtualDisk(), nullptr);
        EXPECT_FALSE(Exists(CachePath()));
    }
}

TEST_F(VirtualDisk, EachFormatCodeOpensItsImage)
{
    const std::string iso = m_Dir.File("cd.iso");
    // The ISO is 2 MiB of plain bytes. It opens under code 6 on the code alone, and the same file
    // refuses code 3.
    WriteText(iso, std::string(2 * kMiB, 'i'));
    const std::string vhd = MakeVHD("a.vhd", 4 * kMiB);
    // Creates a 4 MiB image of whichever type is passed and closes it, so the disk under test
    // opens it from the file alone.
    auto make = [&](auto image, const std::string& name) {
        const std::string path = m_Dir.File(name);
        EXPECT_TRUE(image->Create(W(path), 4 * kMiB, 0, nullptr)) << name;
        image->Close(false, false, nullptr);
        return path;
    };
    const std::string vmdk = make(std::make_shared<CVMDKFile>(m_Server), "a.vmdk");
    const std::string img = make(std::make_shared<CIMGFile>(m_Server), "a.img");
    const std::string vdi = make(std::make_shared<CVDIFile>(m_Server), "a.vdi");
    const std::string vhdx = make(std::make_shared<CVHDXFile>(m_Server), "a.vhdx");
    // opens is whether Open returns 1; sectorSize is the sector size then reported, 2048 only for
    // the ISO.
    const struct Case
    {
        int type;
        std::string path;
        bool opens;
        uint32_t sectorSize;
    } cases[] = {
        {3, vhd, true, 512},          {4, vmdk, true, 512},  {5, "4194304", true, 512}, {6, iso, true, 2048},
        {7, img, true, 512},          {8, vdi, true, 512},   {9, vhdx, true, 512},      {1, vhd, false, 0},
        {10, vhd, false, 0},          {0, vhd, false, 0},    {5, "4MiB", false, 0},     {3, m_Dir.File("none.vhd"), false, 0},
        {3, iso, false, 0},
    };
    // Codes 3 to 9 each open their own image; 0, 1 and 10 are refused on a valid VHD. Code 5 takes
    // a decimal byte count in place of a path, and "4MiB" is refused. A missing file also fails,
    // and so does the VHD code on the ISO.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.type);
        SCOPED_TRACE(c.path);
        CVirtualDisk disk(m_Server);
        _diskpara p = Para(DISK_OPEN_BASE, c.type, c.path);
        ASSERT_EQ(disk.Open(&p), c.opens ? 1 : 0);
        EXPECT_EQ(disk.IsOpen(), c.opens);
        if (!c.opens)
        {
            // A failed open leaves no top disk, and a read through the disk fails instead of
            // returning data.
            EXPECT_EQ(disk.GetTopDisk(), nullptr);
            std::shared_ptr<CSector4K> out;
            EXPECT_FALSE(disk.Read(0, m_Pool, out, 128, nullptr, nullptr));
            continue;
        }
        EXPECT_EQ(disk.GetFormatType(), c.type);
        EXPECT_EQ(disk.GetSectorSize(), c.sectorSize);
        // The check uses 2 MiB because the ISO is that size; the other images were made 4 MiB.
        EXPECT_GE(disk.GetCapacity(), 2 * kMiB);
        ReadBlock(disk, 1);
        const size_t slash = c.path.rfind('/');
        // The file name is the part after the last '/', or the whole string when there is none, as
        // for the size given to code 5.
        EXPECT_EQ(ws2utf8(disk.GetDiskFileName()), slash == std::string::npos ? c.path : c.path.substr(slash + 1));

        // A client over it sees through to the image's kind of disk.
        CVirtualDisk client(m_Server);
        // A cached client over each format takes the format code, the CD-ROM flag and the sector
        // size from the disk under it.
        _diskpara cp = ClientPara(disk, CachePath());
        ASSERT_EQ(client.Open(&cp), 1);
        EXPECT_EQ(client.GetFormatType(), c.type);
        EXPECT_EQ(client.IsCDROM(), c.type == 6);
        EXPECT_EQ(client.GetSectorSize(), c.sectorSize);
        client.Close(true, true, nullptr);
        // Once closed, the client no longer reports a CD-ROM.
        EXPECT_FALSE(client.IsCDROM());
    }
}

TEST_F(VirtualDisk, CacheReuseFollowsTheFlagsTheCapacityAndTheBaseTime)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    const int64_t made = LastWriteTime(boost::filesystem::path(basePath));
    // Four bits give all 16 combinations. For example, bits 13 is super-user 1, fresh 0, same size
    // and same time, so the cache is reused. Bits 14 is super-user 0 and fresh 1, so the cache is
    // not reused even though size and time match.
    for (int bits = 0; bits < 16; ++bits)
    {
        const uint8_t superUser = bits & 1, fresh = (bits >> 1) & 1;
        const bool sameSize = bits & 4, sameTime = bits & 8;
        SCOPED_TRACE("super-user " + std::to_string(superUser) + " fresh " + std::to_string(fresh) + " same size " +
                     std::to_string(sameSize) + " same base time " + std::to_string(sameTime));
        // An earlier pass may have moved the base's time back, so each pass first restores the
        // time the base was made with.
        ASSERT_TRUE(LastWriteTime(boost::filesystem::path(basePath), made));
        CVirtualDisk base(m_Server);
        ASSERT_TRUE(OpenBase(base, basePath));
        {
            CVirtualDisk first(m_Server);
            // The third argument is the super-user flag. This first client writes one whole block
            // of 128 sectors into a new cache.
            _diskpara p = ClientPara(base, CachePath(), 1);
            ASSERT_EQ(first.Open(&p), 1);
            auto block = Block(3, 0x77);
            ASSERT_TRUE(first.Write(block, 128, nullptr, false));
            first.Close(false, false, nullptr);  // kept, as for a super-user
        }
        if (!sameTime)
        {
            // Moving the base's time back makes it differ from the time the cache was made over.
            ASSERT_TRUE(LastWriteTime(boost::filesystem::path(basePath), made - 100));
        }

        CVirtualDisk again(m_Server);
        _diskpara p = ClientPara(base, CachePath(), superUser, fresh);
        // Asking for a capacity kB smaller makes the sizes differ.
        if (!sameSize)
            p.Capacity -= kB;
        ASSERT_EQ(again.Open(&p), 1);
        // A cache is reused only when size and base time both match and either a super-user asks
        // or a fresh cache was not asked for. Otherwise a cache of the same name starts empty.
        const bool reused = (superUser || !fresh) && sameSize && sameTime;
        EXPECT_EQ(ws2utf8(again.GetDiskPath()), CachePath());
        // Reuse shows as the one cached block and its 0x77 bytes. A new cache holds no block, and
        // sector 5 of block 3 then reads 0.
        EXPECT_EQ(again.GetCacheFile()->GetBlockCount(), reused ? 1u : 0u);
        EXPECT_TRUE(SectorIs(*ReadBlock(again, 3), 5, reused ? 0x77 : 0));
        // Neither outcome falls back to a numbered name.
        EXPECT_FALSE(Exists(m_Dir.File("10.0.0.5-3-1(1).cache")));
        again.Close(true, true, nullptr);
    }
}

TEST_F(VirtualDisk, CacheNamesAreNumberedAndBounded)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));

    // A name that cannot be made into a cache: the next numbered one is used.
    ASSERT_EQ(::mkdir(CachePath().c_str(), 0755), 0);
    WriteText(CachePath() + "/keep", "x");
    CVirtualDisk client(m_Server);
    _diskpara p = ClientPara(base, CachePath());
    // The check refuses, by returning 0, only when one block would be held; any other count
    // passes.
    p.CheckWriteSize = [](unsigned blocks) { return blocks == 1 ? 0 : 1; };
    ASSERT_EQ(client.Open(&p), 1);
    // The first numbered name, with (1) before the extension, is used instead, and its index file
    // is made beside it.
    EXPECT_EQ(ws2utf8(client.GetDiskPath()), m_Dir.File("10.0.0.5-3-1(1).cache"));
    EXPECT_TRUE(Exists(m_Dir.File("10.0.0.5-3-1(1).cache.idx")));
    // The write-size check went into the cache: it refuses the new block.
    auto block = Block(3, 0x77);
    // The write would make the cache's first block, which the check refuses, so the write fails.
    EXPECT_FALSE(client.Write(block, 128, nullptr, false));
    client.Close(true, true, nullptr);

    // Where no name can be made the open gives up.
    CVirtualDisk nowhere(m_Server);
    // A cache path inside a directory that does not exist leaves no name that can be made.
    _diskpara q = ClientPara(base, m_Dir.File("missing/10.0.0.5-3-1.cache"));
    EXPECT_EQ(nowhere.Open(&q), 0);
    EXPECT_FALSE(nowhere.IsOpen());
    EXPECT_EQ(nowhere.GetTopDisk(), nullptr);
    // NumberedName puts "(n)" before the last extension only: "/a/b.c.cache" with 12 becomes
    // "/a/b.c(12).cache".
    EXPECT_EQ(CVirtualDisk::NumberedName(L"/a/b.c.cache", 12), L"/a/b.c(12).cache");
}

TEST_F(VirtualDisk, DirectWriteGoesIntoTheBaseImage)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk client(m_Server);
    // An empty cache path makes a client that writes into the base image itself.
    _diskpara p = ClientPara(base, "");
    ASSERT_EQ(client.Open(&p), 1);
    auto block = Block(41, 0x5E);
    ASSERT_TRUE(client.Write(block, 128, nullptr, false));
    client.Close(false, false, nullptr);
    // The written sector reads back through the base after the client has closed.
    EXPECT_TRUE(SectorIs(*ReadBlock(base, 41), 100, 0x5E));
    // No file with "cache" in its name was left in the directory.
    EXPECT_EQ(Shell("ls " + Quote(m_Dir.path().string()) + " | grep -c cache"), "0\n");
    // Nothing to lock on an image, and no lock left held.
    EXPECT_TRUE(base.LockVolume());
    EXPECT_TRUE(base.UnlockVolume());
    // A client with no disk beneath it is refused, even on an object that was open before.
    _diskpara none = ClientPara(base, "");
    none.DownDisk = nullptr;
    EXPECT_EQ(client.Open(&none), 0);
}

TEST_F(VirtualDisk, DirectWriteOverAHostVolumeHoldsItsLock)
{
    // Unavailable returns why a loop device cannot be used, or an empty string when it can.
    const std::string why = CLoopDevice::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << "host volume test skipped: " << why;
    CLoopDevice loop(32 * kMiB);
    ASSERT_TRUE(loop.ok());
    ASSERT_EQ(loop.Do("mkfs.ext4 -q -F {}"), 0);
    CVirtualDisk base(m_Server);
    // The formatted device is opened as the base and must be owned as a CDiskDrive, whose volume
    // lock count the checks below read.
    ASSERT_TRUE(OpenBase(base, loop.device(), 1, 2));
    auto* drive = dynamic_cast<CDiskDrive*>(base.GetOwnedDisk());
    ASSERT_NE(drive, nullptr);
    // A mounted file system is not written under: no direct-write client opens.
    if (loop.Mount(loop.device()) == 0)
    {
        CVirtualDisk mounted(m_Server);
        _diskpara pm = ClientPara(base, "");
        EXPECT_EQ(mounted.Open(&pm), 0);
        EXPECT_EQ(drive->m_Volume.m_nLockCount, 0);
        loop.Unmount();
    }
    {
        CVirtualDisk a(m_Server), b(m_Server);
        _diskpara pa = ClientPara(base, ""), pb = ClientPara(base, "");
        ASSERT_EQ(a.Open(&pa), 1);
        ASSERT_EQ(b.Open(&pb), 1);
        // Each direct-write client holds its own lock on the volume.
        EXPECT_EQ(drive->m_Volume.m_nLockCount, 2);
        auto block = Block(5, 0x4D);
        ASSERT_TRUE(a.Write(block, 128, nullptr, false));
        a.Close(false, false, nullptr);
        EXPECT_EQ(drive->m_Volume.m_nLockCount, 1);
        // A second Close of the same client gives back no further lock.
        a.Close(false, false, nullptr);
        EXPECT_EQ(drive->m_Volume.m_nLockCount, 1);
    }  // b's destructor gives its lock back
    // b gives back its lock when it is destroyed at the end of the scope.
    EXPECT_EQ(drive->m_Volume.m_nLockCount, 0);
    std::string bytes(kB, '\0');
    const int fd = ::open(loop.device().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Block 5 starts at byte 5 * kB of the device, where a's whole-block write of 0x4D must have
    // landed.
    EXPECT_EQ(::pread(fd, bytes.data(), kB, 5 * kB), ssize_t(kB));
    ::close(fd);
    EXPECT_EQ(bytes, std::string(kB, '\x4D'));
}

TEST_F(VirtualDisk, ChildMustFitASystemParent)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    // other.vhd is twice the base's size, and the child is made over it.
    const std::string otherPath = MakeVHD("other.vhd", 2 * kSize);
    const std::string childPath = m_Dir.File("child.vhd");
    {
        CVHDFile other(m_Server), child(m_Server, DISK_OPEN_RESTORE);
        ASSERT_TRUE(other.Open(W(otherPath)));
        ASSERT_TRUE(child.CreateSubDisk(childPath, &other, 0, nullptr));
    }
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk child(m_Server);
    _diskpara p = Para(DISK_OPEN_RESTORE, 3, childPath);
    p.DownDisk = &base;
    // Opened over the smaller base, the child is refused and left closed.
    EXPECT_EQ(child.Open(&p), 0);
    EXPECT_FALSE(child.IsOpen());
    // Refused and closed again: the file is free to go.
    EXPECT_EQ(::unlink(childPath.c_str()), 0);

    CVirtualDisk data(m_Server);
    // A data disk (system 0) of the same size as the child's parent.
    _diskpara d = Para(DISK_OPEN_BASE, 3, otherPath, 0);
    ASSERT_EQ(data.Open(&d), 1);
    {
        CVHDFile other(m_Server), point(m_Server, DISK_OPEN_RESTORE);
        ASSERT_TRUE(other.Open(W(otherPath)));
        // The child is made again because it was unlinked above.
        ASSERT_TRUE(point.CreateSubDisk(childPath, &other, 0, nullptr));
    }
    p.DownDisk = &data;
    // Even over a parent of matching size, the child is refused when that parent was opened as a
    // data disk.
    EXPECT_EQ(child.Open(&p), 0);
    p.DownDisk = nullptr;
    // The child also fails to open with no parent, with no parameters at all, and by path alone.
    EXPECT_EQ(child.Open(&p), 0);
    EXPECT_EQ(child.Open(nullptr), 0);
    EXPECT_FALSE(child.Open(W(childPath)));
}

// Every sector a read moves is counted once at each level: image, its
// disk, the server. A client counts its own list reads and writes apart,
// and its cache counts straight at the server.
TEST_F(VirtualDisk, MetersCountOnceAtEveryLevel)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CDiskBase* image = base.GetOwnedDisk();
    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, base));
    CDiskBase* cache = client.GetOwnedDisk();

    // Block(33, 1, 0, 8) fills sectors 0 to 7 of block 33, so eight sectors are written.
    auto block = Block(33, 1, 0, 8);
    ASSERT_TRUE(client.Write(block, 8, nullptr, false));
    CSectorList list;
    // Three blocks are read starting at block 32. Blocks 32 and 34 come from the base, and block
    // 33 mixes the cached sectors with the base's.
    ASSERT_TRUE(client.ReadList(32 * uint64_t(kB), 3 * kB, m_Pool, list, nullptr, nullptr, 0));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(SectorIs(*list[0], 0, BaseByte(32)));
    EXPECT_TRUE(SectorIs(*list[1], 7, 1));
    EXPECT_TRUE(SectorIs(*list[1], 8, 0));

    // The client counts sectors: 8 written and 3 * 128 = 384 read.
    EXPECT_EQ(client.m_WriteTick.GetCount(), 8);
    EXPECT_EQ(client.m_ReadTick.GetCount(), 3 * 128);
    EXPECT_EQ(cache->m_WriteTick.GetCount(), 8);
    // Blocks 32 and 34 come from the base whole; block 33 takes its other
    // 120 sectors there.
    EXPECT_EQ(image->m_ReadTick.GetCount(), 3 * 128);
    EXPECT_EQ(base.m_ReadTick.GetCount(), 3 * 128);
    EXPECT_EQ(m_Server.m_ReadTick.GetCount(), 3 * 128);
    // The cache's 8 written sectors reach the server's write meter, while the base's write meter
    // stays at 0.
    EXPECT_EQ(m_Server.m_WriteTick.GetCount(), 8);
    EXPECT_EQ(base.m_WriteTick.GetCount(), 0);

    _viddiskstatus status;
    // SetVirDiskStatus fills status from the disk. Its read size is in bytes, 3 * kB for the three
    // blocks.
    base.SetVirDiskStatus(status);
    EXPECT_EQ(status.m_dwID, 7u);
    EXPECT_EQ(status.m_nReadSize, 3u * kB);
    EXPECT_EQ(status.m_bOpened, 1);
    client.Close(true, true, nullptr);
    // After Close, the status shows the client as no longer open.
    client.SetVirDiskStatus(status);
    EXPECT_EQ(status.m_bOpened, 0);
}

// The bytes a client's write buffer held outside the sectors it wrote are
// never served: where the base holds nothing either, they read as zeros.
TEST_F(VirtualDisk, PartlyWrittenBlockServesNoUnwrittenBufferBytes)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk client(m_Server);
    _diskpara p = ClientPara(base, CachePath());
    ASSERT_EQ(client.Open(&p), 1);
    // Block 33, over an empty part of the base, gets sectors 0 to 7. Block 37, over base data,
    // gets sectors 120 to 127. Each write is 8 sectors.
    auto overEmpty = Block(33, 0xEE, 0, 8);
    auto overData = Block(37, 0xEE, 120, 128);
    ASSERT_TRUE(client.Write(overEmpty, 8, nullptr, false));
    ASSERT_TRUE(client.Write(overData, 8, nullptr, false));
    for (int pass = 0; pass < 2; ++pass)
    {
        SCOPED_TRACE(pass ? "reopened" : "as written");
        auto empty = ReadBlock(client, 33);
        EXPECT_TRUE(SectorIs(*empty, 7, 0xEE));
        // Every sector after the written eight must read zero, never leftover buffer bytes.
        for (uint32_t s = 8; s < 128; ++s)
            ASSERT_TRUE(SectorIs(*empty, s, 0)) << s;
        auto data = ReadBlock(client, 37);
        // Sector 119 of block 37 still comes from the base.
        EXPECT_TRUE(SectorIs(*data, 119, BaseByte(37)));
        EXPECT_TRUE(SectorIs(*data, 120, 0xEE));
        // Closing with false keeps the cache and the reopen finds it, so the second pass checks
        // what was stored. The last reopen is closed with true below, which removes the cache.
        client.Close(false, false, nullptr);
        ASSERT_EQ(client.Open(&p), 1);
    }
    client.Close(true, true, nullptr);
}

// A disk I/O error reaches the client as a failed read: never zeros, never
// the base's bytes under sectors the client wrote.
TEST_F(VirtualDisk, InjectedReadFailuresGiveFailedReads)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, base));
    // Block 35 is written whole into the cache; block 37 only in its first 16 sectors.
    auto full = Block(35, 0x10);
    auto part = Block(37, 0x20, 0, 16);
    ASSERT_TRUE(client.Write(full, 128, nullptr, false));
    ASSERT_TRUE(client.Write(part, 16, nullptr, false));

    // The base image's table sends block 37's VHD block past the file's end.
    uint64_t at = 0;
    // Block 37's image offset is asked for while the table is intact. The base is then closed so
    // that its file can be edited.
    ASSERT_TRUE(base.GetOwnedDisk()->GetImageOffset(37, at));
    base.Close(false, false, nullptr);
    {
        const std::string bytes = FileBytes(basePath);
        VHD_SPARSE_HEADER header;
        std::memcpy(header.m_Bytes, bytes.data() + 512, sizeof(header.m_Bytes));
        // Each table entry is 4 bytes, and its index is block 37's byte offset divided by the VHD
        // block size. The entry is stored big-endian, as VHD tables are.
        const uint64_t entry = header.TableOffset() + 4 * ((37ull * kB) / header.BlockSize());
        const int fd = ::open(basePath.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        uint8_t far[4];
        StoreBE32(far, 0x7FFFFF00u);
        ASSERT_EQ(::pwrite(fd, far, 4, off_t(entry)), 4);
        ::close(fd);
    }
    // The same base object is reopened, so the client still open over it now reads through the
    // damaged table.
    ASSERT_TRUE(OpenBase(base, basePath));
    bool ok = true;
    ReadBlock(client, 35, &ok);
    // Block 35 is whole in the cache and needs nothing from the base.
    EXPECT_TRUE(ok);
    ReadBlock(client, 37, &ok);
    // Block 37's unwritten sectors must come from the damaged base. The whole read fails rather
    // than serving only the sixteen cached sectors.
    EXPECT_FALSE(ok);
    ReadBlock(client, 36, &ok);
    // The client never wrote block 36, so it is read from the base and fails too.
    EXPECT_FALSE(ok);
    CSectorList list;
    // The list read fails but still returns all three entries: the cached block with its data, and
    // the two failed ones with an empty map and zero bytes.
    EXPECT_FALSE(client.ReadList(35 * uint64_t(kB), 3 * kB, m_Pool, list, nullptr, nullptr, 0));
    ASSERT_EQ(list.size(), 3u);
    EXPECT_TRUE(SectorIs(*list[0], 0, 0x10));
    for (size_t i = 1; i < 3; ++i)
        EXPECT_TRUE(list[i]->IsMapEmpty() && SectorIs(*list[i], 0, 0)) << i;

    // The cache's own data file loses its bytes: cached blocks fail too.
    ASSERT_EQ(::truncate(CachePath().c_str(), 0), 0);
    ReadBlock(client, 35, &ok);
    EXPECT_FALSE(ok);
    // Blocks elsewhere in the base still read.
    ReadBlock(client, 70, &ok);
    EXPECT_TRUE(ok);
    client.Close(true, true, nullptr);
}

TEST_F(VirtualDisk, RecordsCarryTheDiskAndTheTreePath)
{
    const std::string basePath = MakeVHD("base.vhd", kSize, true);
    CVirtualDisk disk(m_Server);
    // A data disk (system 0) over a base with an index. It is given client letter, personal and
    // class values so that they come back in the record.
    _diskpara p = Para(DISK_OPEN_BASE, 3, basePath, 0);
    p.ClientLetter = 'E';
    p.IsPersonal = 1;
    p.PersonalID = 12;
    p.Class = 4;
    p.SystemVersion = L"10.0";
    ASSERT_EQ(disk.Open(&p), 1);
    const struct
    {
        const wchar_t* path;
        uint32_t parent;
    } paths[] = {{L"3.26", 3}, {L"7", 0}, {L"0x10.5", 16}, {L"4.0X1f.9", 31}, {L"", 0}};
    _virdiskinfo info;
    for (const auto& t : paths)
    {
        // The same info is filled again for each path, so the fields checked after the loop come
        // from the last, empty path.
        disk.SetVirDiskInfo(info, t.path);
        EXPECT_EQ(info.m_dwParentID, t.parent) << ws2utf8(t.path);
        EXPECT_EQ(std::wstring(info.m_szTreePath), t.path);
    }
    EXPECT_EQ(info.m_dwSize, 5264u);
    EXPECT_EQ(info.m_dwID, 7u);
    EXPECT_EQ(info.m_byType, 3);
    EXPECT_EQ(info.m_bIsSystemDisk, 0);
    EXPECT_EQ(info.m_nCapacity, kSize);
    // The file size is the base file's size on disk, not the disk's capacity.
    EXPECT_EQ(info.m_nFileSize, uint64_t(FileBytes(basePath).size()));
    EXPECT_EQ(info.m_bSha1Index, 1);
    EXPECT_EQ(info.m_nClientLetter, 'E');
    EXPECT_EQ(info.m_bIsPersonal, 1);
    EXPECT_EQ(info.m_dwPersonalID, 12u);
    EXPECT_EQ(info.m_dwClass, 4u);
    EXPECT_EQ(std::wstring(info.m_szName), L"disk");
    EXPECT_EQ(ws2utf8(info.m_szDiskPath), basePath);
    EXPECT_EQ(std::wstring(info.m_szSystemVersion), L"10.0");
    // The record's last-write time is the index's time stamp.
    EXPECT_EQ(info.m_tLastWriteTime, int64_t(disk.GetFileIndex()->GetTimeStamp()));
    EXPECT_EQ(info.m_dwCopyFromID, 0u);

    // An edit: a new letter is stamped into the data disk's image.
    info.m_nClientLetter = 'G';
    info.m_dwClass = 9;
    SetText(info.m_szName, L"renamed");
    SetText(info.m_szDiskPath, L"/elsewhere.vhd");
    // GetVirDiskInfo takes the edits back into the disk: name, class and letter change and the new
    // letter is stamped. The disk path stays the one the disk was opened with.
    disk.GetVirDiskInfo(info);
    EXPECT_EQ(disk.m_sName, L"renamed");
    EXPECT_EQ(disk.m_nClass, 9u);
    EXPECT_EQ(disk.m_nClientLetter, uint32_t('G'));
    EXPECT_EQ(LetterByte(disk), 'G');
    EXPECT_EQ(ws2utf8(disk.GetDiskPath()), basePath);
    // A system disk keeps its boot sector as it is.
    info.m_bIsSystemDisk = 1;
    info.m_nClientLetter = 'H';
    disk.GetVirDiskInfo(info);
    // The letter byte still holds 'G' from the earlier stamp.
    EXPECT_EQ(LetterByte(disk), 'G');
}

// Writes that the image does not tell the index about (raw file writes,
// the drive-letter stamp) must not leave an old SHA-1 vouching for new bytes.
TEST_F(VirtualDisk, WritesThatTakeNoIndexLeaveNoStaleEntry)
{
    const std::string basePath = MakeVHD("base.vhd", kSize, true);
    // The file block that holds the partition's boot sector, hashed.
    uint64_t bootAt = 0;
    {
        // The VHD is opened on its own to find where the boot block lies in the file, and closed
        // again before the disk opens it.
        CVHDFile vhd(m_Server);
        ASSERT_TRUE(vhd.Open(W(basePath)));
        ASSERT_TRUE(vhd.GetImageOffset(kBootBlock, bootAt));
    }
    // Hashes one kB-sized block of the base file, as it now is on disk, from the given file
    // offset.
    auto fileSha1 = [&](uint64_t offset, uint32_t (&sha1)[5]) {
        const std::string bytes = FileBytes(basePath);
        calcu_sha1(bytes.data() + offset, kB, sha1);
    };
    uint32_t stored[5], actual[5];
    {
        CFileIndex index;
        // The index beside the base is read for the boot block's SHA-1 before the disk stamps its
        // letter.
        ASSERT_TRUE(index.Open(CFileIndex::GenIndexFilePath(basePath), true, false));
        ASSERT_TRUE(index.ReadKnownSHA1(bootAt, kB, stored));
    }

    CVirtualDisk disk(m_Server);
    _diskpara p = Para(DISK_OPEN_BASE, 3, basePath, 0);
    p.ClientLetter = 'K';
    ASSERT_EQ(disk.Open(&p), 1);
    EXPECT_EQ(LetterByte(disk), 'K');
    fileSha1(bootAt, actual);
    CFileIndex* index = disk.GetFileIndex();
    uint32_t now[5];
    // The stamp may have dropped the entry; if the entry is still there, it must match the new
    // bytes.
    if (index->ReadKnownSHA1(bootAt, kB, now))
    {
        EXPECT_EQ(std::memcmp(now, actual, 20), 0) << "the stamp left the old SHA-1 in place";
    }
    // The stamp did change the block, so the SHA-1 stored before no longer matches.
    EXPECT_NE(std::memcmp(stored, actual, 20), 0);

    // A raw write into a hashed block of the file clears its entry before
    // the bytes change; the end of writing hashes it afresh.
    uint64_t dataAt = 0;
    ASSERT_TRUE(disk.GetOwnedDisk()->GetImageOffset(2 * kBootBlock, dataAt));
    ASSERT_TRUE(index->ReadKnownSHA1(dataAt, kB, now));
    std::string bytes(4096, 'w');
    // The 4096 bytes start 512 into the block, so they change only part of it.
    ASSERT_TRUE(disk.WriteImage(dataAt + 512, reinterpret_cast<uint8_t*>(bytes.data()), 4096, nullptr));
    EXPECT_FALSE(index->ReadKnownSHA1(dataAt, kB, now));
    disk.WriteEnd(false, nullptr);
    fileSha1(dataAt, actual);
    ASSERT_TRUE(index->ReadKnownSHA1(dataAt, kB, now));
    EXPECT_EQ(std::memcmp(now, actual, 20), 0);
    disk.Close(false, false, nullptr);
    // Closing the disk also closes the index it opened.
    EXPECT_FALSE(index->IsOpen());
}

// The same stamp over a flat image, whose reads trust the index.
TEST_F(VirtualDisk, LetterStampOnAFlatImageRehashesItsBlock)
{
    const std::string path = m_Dir.File("flat.img");
    CFileIndex made;
    // The index is made first, so that the image's creation and layout can write through it.
    ASSERT_TRUE(made.Create(CFileIndex::GenIndexFilePath(path), true));
    {
        CIMGFile img(m_Server);
        ASSERT_TRUE(img.Create(W(path), kSize, 0, &made));
        LayOutPartition(img, kSize, 'Z', &made);
        img.Close(false, false, &made);
    }
    // Every block hashed from the file as it is now.
    ASSERT_TRUE(made.UpdateImageInfo(1700000000, kSize, nullptr, nullptr));
    const std::string before = FileBytes(path);
    for (uint64_t b = 0; b < kSize / kB; ++b)
    {
        uint32_t sha1[5];
        calcu_sha1(before.data() + b * kB, kB, sha1);
        ASSERT_TRUE(made.WriteImageSHA1(b * kB, kB, sha1));
    }
    made.Close(false, false);

    CVirtualDisk disk(m_Server);
    // Format code 7 opens the file as a flat image.
    _diskpara p = Para(DISK_OPEN_BASE, 7, path, 0);
    p.ClientLetter = 'L';
    ASSERT_EQ(disk.Open(&p), 1);
    ASSERT_TRUE(disk.HasFileIndex());
    EXPECT_EQ(LetterByte(disk), 'L');
    // The stamp is in the file itself, not only in what reads return.
    const std::string after = FileBytes(path);
    EXPECT_EQ(after[kBootSector + 509], 'L');
    uint32_t now[5], actual[5];
    calcu_sha1(after.data() + kBootSector, kB, actual);
    if (disk.GetFileIndex()->ReadKnownSHA1(kBootSector, kB, now))
    {
        EXPECT_EQ(std::memcmp(now, actual, 20), 0) << "the stamp left the old SHA-1 in place";
    }
    uint32_t served[5];
    std::shared_ptr<CSector4K> out;
    // The SHA-1 that the read hands back for the boot block must be that of the stamped bytes on
    // disk.
    ASSERT_TRUE(disk.Read(kBootBlock, m_Pool, out, 128, nullptr, &served));
    EXPECT_EQ(std::memcmp(served, actual, 20), 0);
    // The flat image leaves its index to its owner: closing the disk closes it.
    disk.Close(false, false, nullptr);
    EXPECT_FALSE(disk.HasFileIndex());
}
// A base whose size changed under the same name and time: its old cache
// (made for the old size, and asked for with that size) is not re-used.
TEST_F(VirtualDisk, CacheOfAnotherBaseSizeIsNotReused)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    const int64_t made = LastWriteTime(boost::filesystem::path(basePath));
    {
        CVirtualDisk base(m_Server);
        ASSERT_TRUE(OpenBase(base, basePath));
        CVirtualDisk first(m_Server);
        // A super-user client writes block 3 into a cache that is kept when it closes.
        ASSERT_TRUE(OpenClient(first, base, 1));
        auto block = Block(3, 0x77);
        ASSERT_TRUE(first.Write(block, 128, nullptr, false));
        first.Close(false, false, nullptr);
    }
    ::unlink(basePath.c_str());
    // The base is made again at twice the size under the same path and given back its old time, so
    // only its size tells it apart.
    ASSERT_EQ(MakeVHD("base.vhd", 2 * kSize), basePath);
    ASSERT_TRUE(LastWriteTime(boost::filesystem::path(basePath), made));
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    ASSERT_EQ(base.GetLastWriteTime(), made);
    CVirtualDisk again(m_Server);
    _diskpara p = ClientPara(base, CachePath(), 1);
    p.Capacity = kSize;  // what the caller remembered
    ASSERT_EQ(again.Open(&p), 1);
    // Asked for with the old size, the cache still goes unused: its block count is 0 and block 3
    // reads zeros.
    EXPECT_EQ(again.GetCacheFile()->GetBlockCount(), 0u);
    EXPECT_TRUE(SectorIs(*ReadBlock(again, 3), 5, 0));
    again.Close(true, true, nullptr);
}

// A client writing the base directly ends its writing through the base:
// the base's last-write time moves, so caches made over the old base are
// not re-used.
TEST_F(VirtualDisk, DirectWritesRetireCachesMadeOverTheOldBase)
{
    const std::string basePath = MakeVHD("base.vhd", kSize, true);
    {
        // An index stamp well in the past, so that a new one shows.
        CFileIndex index;
        ASSERT_TRUE(index.Open(CFileIndex::GenIndexFilePath(basePath), false, false));
        // The index stamp is moved 100 back, so any stamp written later is greater than it.
        ASSERT_TRUE(index.UpdateImageInfo(index.GetTimeStamp() - 100, index.GetImageSize(), nullptr, nullptr));
        index.Close(false, false);
    }
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    const int64_t before = base.GetLastWriteTime();
    {
        CVirtualDisk kept(m_Server);
        // A super-user client leaves a cache that holds block 3 over the base as it was.
        ASSERT_TRUE(OpenClient(kept, base, 1));
        auto block = Block(3, 0x77);
        ASSERT_TRUE(kept.Write(block, 128, nullptr, false));
        kept.Close(false, false, nullptr);
    }
    CVirtualDisk direct(m_Server);
    _diskpara p = ClientPara(base, "");
    ASSERT_EQ(direct.Open(&p), 1);
    auto block = Block(9, 0x5E);
    ASSERT_TRUE(direct.Write(block, 128, nullptr, false));
    // WriteEnd on the direct client ends writing through the base, which moves the base's
    // last-write time past the value read before.
    direct.WriteEnd(false, nullptr);
    EXPECT_GT(base.GetLastWriteTime(), before);
    direct.Close(false, false, nullptr);

    CVirtualDisk again(m_Server);
    ASSERT_TRUE(OpenClient(again, base, 1));
    // The cache made over the old base is not reused, and block 9 is read from the base with the
    // direct write in it.
    EXPECT_EQ(again.GetCacheFile()->GetBlockCount(), 0u);
    EXPECT_TRUE(SectorIs(*ReadBlock(again, 9), 0, 0x5E));
    again.Close(true, true, nullptr);
}

// Status views ask whether a disk is open, and its format, while the disk's
// owner closes it on another thread (the ThreadSanitizer build checks that
// nothing they read is written unguarded).
TEST_F(VirtualDisk, OpenStateMayBeAskedWhileTheDiskCloses)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    // Each kind is closed from this thread while a viewer thread polls the same disk.
    for (const char* kind : {"base", "client with cache", "client written directly"})
    {
        SCOPED_TRACE(kind);
        CVirtualDisk base(m_Server);
        ASSERT_TRUE(OpenBase(base, basePath));
        CVirtualDisk client(m_Server);
        CVirtualDisk* disk = &base;
        if (std::string(kind) != "base")
        {
            _diskpara p = ClientPara(base, std::string(kind) == "client with cache" ? CachePath() : "");
            ASSERT_EQ(client.Open(&p), 1);
            disk = &client;
        }
        std::atomic<int> asked{0};
        std::atomic<bool> stop{false};
        std::atomic<int> sawClosed{0};
        // The viewer polls status, open state and format until it is stopped or two million rounds
        // pass. It records when the disk reads closed while its format type is still 0 or more.
        std::thread viewer([&] {
            for (int i = 0; i < 2000000 && !stop.load(); ++i)
            {
                _viddiskstatus status;
                disk->SetVirDiskStatus(status);
                const bool open = disk->IsOpen();
                if (disk->GetFormatType() >= 0 && !open)
                    sawClosed.store(1);
                asked.fetch_add(1);
            }
        });
        // The disk is closed only after the viewer has asked at least 100 times, so the close
        // overlaps live polling. The spin bound ends the wait if the viewer stalls.
        for (int spin = 0; spin < 1000000 && asked.load() < 100; ++spin)
            std::this_thread::yield();
        disk->Close(false, false, nullptr);
        const int then = asked.load();
        // The viewer asks 100 more times after the close, so it surely sees the closed state.
        for (int spin = 0; spin < 1000000 && asked.load() < then + 100; ++spin)
            std::this_thread::yield();
        stop.store(true);
        viewer.join();
        EXPECT_FALSE(disk->IsOpen());
        // The viewer must have seen the disk closed with a format type of 0 or more.
        EXPECT_EQ(sawClosed.load(), 1);
        // A client is closed first, and the base under it only after.
        if (disk != &base)
            base.Close(false, false, nullptr);
        ::unlink(CachePath().c_str());
        ::unlink((CachePath() + ".idx").c_str());
    }
}
}  // namespace
