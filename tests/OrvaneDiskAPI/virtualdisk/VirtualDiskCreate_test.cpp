// Making disks: new base images under a free name in the image folder (read
// back by qemu-img), failed creates that leave nothing of theirs behind,
// copy targets, differencing children; the two merges
// and the open kinds they need, with a client's writes saved into a new
// restore point that is then merged into its base; SHA-1 values stored
// through the disk; and one disk's image taking another's place.
#include <sys/stat.h>

#include <iostream>

#include <boost/filesystem/operations.hpp>

#include "tests/OrvaneDiskAPI/virtualdisk/VirtualDiskFixture.h"

namespace
{
constexpr uint64_t kSize = 16 * kMiB;

class VirtualDiskCreate : public VirtualDiskFixture
{
protected:
    boost::filesystem::path Folder() { return m_Server.m_Option.GetUploadFolder(); }
    size_t FilesInFolder()
    {
        // The partial folder's files count, the folder itself does not.
        size_t n = 0;
        for (auto& entry : boost::filesystem::recursive_directory_iterator(Folder()))
            n += entry.path().filename() != ".partial";
        return n;
    }
    // The disk's whole content through its list read.
    std::string Dump(CDiskBase& disk)
    {
        std::string bytes;
        for (uint64_t at = 0; at < disk.GetCapacity(); at += kMiB)
        {
            CSectorList blocks;
            EXPECT_TRUE(disk.ReadList(at, uint32_t(kMiB), m_Pool, blocks, nullptr, nullptr, 0)) << at;
            for (auto& block : blocks)
                bytes.append(reinterpret_cast<const char*>(block->GetDataPtrForRead()), kB);
        }
        return bytes;
    }
};

TEST_F(VirtualDiskCreate, NewImagesTakeAFreeNameInTheImageFolder)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    ASSERT_FALSE(Folder().empty());
    for (const char* name : {"x.vhd", "x(1).vhd", "x(2).vhd"})
        WriteText(Folder() / name, "taken");
    CVirtualDisk disk(m_Server);
    ASSERT_TRUE(disk.Create(L"x.vhd", kSize, 0, nullptr));
    // The free name is claimed with an empty file; the image grows in the
    // partial folder until PublishCreated.
    EXPECT_EQ(ws2utf8(disk.GetDiskPath()), (Folder() / ".partial" / "x(3).vhd").string());
    EXPECT_TRUE(boost::filesystem::is_empty(Folder() / "x(3).vhd"));
    EXPECT_EQ(disk.m_sName, L"x(3)");
    EXPECT_EQ(disk.m_nOpenKind, DISK_OPEN_BASE);
    EXPECT_EQ(disk.m_nType, 3);
    EXPECT_EQ(disk.m_bIsSystemDisk, 1);
    EXPECT_EQ(disk.m_nID, 0u);
    EXPECT_TRUE(disk.IsOpen());
    EXPECT_EQ(disk.GetCapacity(), kSize);
    EXPECT_FALSE(disk.HasFileIndex());
    EXPECT_FALSE(Exists((Folder() / ".partial" / "x(3).vhd.sha1").string()));
    // The new layer serves blocks like an opened one, and counts up the chain.
    auto block = Block(3, 0x3C);
    ASSERT_TRUE(disk.Write(block, 128, nullptr, false));
    EXPECT_TRUE(SectorIs(*ReadBlock(disk, 3), 64, 0x3C));
    EXPECT_EQ(m_Server.m_WriteTick.GetCount(), 128);
    disk.Close(false, false, nullptr);

    const struct
    {
        const wchar_t* name;
        const char* file;
        const char* qemuFormat;
        int type;
    } formats[] = {
        {L"../up/a.vhd", "..upa.vhd", "vpc", 3}, {L"b.vmdk", "b.vmdk", "vmdk", 4}, {L"c.img", "c.img", "raw", 7},
        {L"d.vdi", "d.vdi", "vdi", 8},           {L"e.vhdx", "e.vhdx", "vhdx", 9},
    };
    CFileIndex request;  // asks for an index; never used itself
    CFileIndex* wantIndex = &request;
    for (const auto& f : formats)
    {
        SCOPED_TRACE(f.file);
        CVirtualDisk made(m_Server);
        ASSERT_TRUE(made.Create(f.name, kSize, 0, wantIndex));
        const std::string path = (Folder() / f.file).string();
        const std::string partial = (Folder() / ".partial" / f.file).string();
        EXPECT_EQ(ws2utf8(made.GetDiskPath()), partial);
        EXPECT_TRUE(Exists(partial + ".sha1"));
        // Published, image and index are under the name and open there.
        ASSERT_TRUE(made.PublishCreated());
        EXPECT_EQ(ws2utf8(made.GetDiskPath()), path);
        EXPECT_FALSE(Exists(partial));
        EXPECT_EQ(made.GetFormatType(), f.type);
        EXPECT_TRUE(made.IsOpen());
        EXPECT_TRUE(made.HasFileIndex());
        EXPECT_TRUE(Exists(path + ".sha1"));
        made.Close(false, false, nullptr);
        PeerResult info = RunPeer("qemu-img info --output=json " + Quote(path));
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(Jq(info.output, ".format"), f.qemuFormat);
        if (f.type != 3)  // qemu reads a VHD's size from its geometry
        {
            EXPECT_EQ(Jq(info.output, ".\"virtual-size\""), std::to_string(kSize));
        }
    }

    // Formats that cannot be made fail before any file is.
    const size_t before = FilesInFolder();
    for (const wchar_t* name : {L"cd.iso", L"x.raw", L"noext", L"", L"/", L"vol.VHDZ"})
    {
        CVirtualDisk none(m_Server);
        EXPECT_FALSE(none.Create(name, kSize, 0, wantIndex)) << ws2utf8(name);
        EXPECT_FALSE(none.IsOpen());
    }
    EXPECT_EQ(FilesInFolder(), before);
}

// A create that fails once its index is made (a size the format's creator
// refuses) leaves neither the index, the image nor its claimed name behind;
// a link at the name is passed over for the next number and stays.
TEST_F(VirtualDiskCreate, AFailedCreateLeavesNothingItMade)
{
    ASSERT_FALSE(Folder().empty());
    boost::filesystem::create_directories(Folder());
    const boost::filesystem::path link = Folder() / "gone.vhd";
    boost::filesystem::create_symlink("/nonexistent-orvane-dir/x.vhd", link);
    const size_t before = FilesInFolder();
    const struct
    {
        const wchar_t* name;
        uint64_t size;
    } failing[] = {
        {L"big.vhdx", (64ull << 40) + 4096},
        {L"big.vdi", 1ull << 62},
        {L"big.img", 1ull << 63},
        {L"big.vmdk", ~0ull},
    };
    CFileIndex request;
    for (const auto& f : failing)
    {
        SCOPED_TRACE(ws2utf8(f.name));
        CVirtualDisk none(m_Server);
        EXPECT_FALSE(none.Create(f.name, f.size, 0, &request));
        EXPECT_FALSE(none.IsOpen());
        EXPECT_EQ(FilesInFolder(), before);
    }
    {
        CVirtualDisk taken(m_Server);
        ASSERT_TRUE(taken.Create(L"gone.vhd", kSize, 0, &request));
        EXPECT_EQ(ws2utf8(taken.GetDiskPath()), (Folder() / ".partial" / "gone(1).vhd").string());
        taken.Close(true, true, nullptr);
        EXPECT_EQ(FilesInFolder(), before) << "a discarded image gives its name back";
    }
    EXPECT_TRUE(boost::filesystem::is_symlink(link));

    // A child made through a link into nowhere: its index goes too.
    const std::string parentPath = MakeVHD("parent.vhd", kSize, true);
    CVirtualDisk parent(m_Server);
    ASSERT_TRUE(OpenBase(parent, parentPath));
    const std::string childLink = m_Dir.File("child.vhd");
    boost::filesystem::create_symlink("/nonexistent-orvane-dir/child.vhd", childLink);
    CVirtualDisk child(m_Server);
    EXPECT_FALSE(child.CreateSubDisk(utf82ws(childLink), &parent, nullptr, 0, 0, 0, true));
    EXPECT_FALSE(Exists(childLink + ".sha1"));
}

TEST_F(VirtualDiskCreate, CopyTargetTakesTheSourceSizeAndAnIndex)
{
    const std::string sourcePath = MakeVHD("source.vhd", kSize);
    CVirtualDisk source(m_Server);
    const std::string target = m_Dir.File("copy.vhd");
    CVirtualDisk copy(m_Server);
    EXPECT_FALSE(copy.CreateDisk(utf82ws(target), &source, L"copy", 0));
    EXPECT_FALSE(copy.CreateDisk(utf82ws(target), nullptr, L"copy", 0));
    ASSERT_TRUE(OpenBase(source, sourcePath, 0));
    EXPECT_FALSE(copy.CreateDisk(utf82ws(target), &source, L"copy", 0));
    EXPECT_FALSE(Exists(target));
    source.Close(false, false, nullptr);
    ASSERT_TRUE(OpenBase(source, sourcePath));
    EXPECT_FALSE(copy.CreateDisk(utf82ws(m_Dir.File("copy.iso")), &source, L"copy", 0));
    EXPECT_FALSE(Exists(m_Dir.File("copy.iso.sha1")));

    ASSERT_TRUE(copy.CreateDisk(utf82ws(target), &source, L"copy", 0));
    EXPECT_TRUE(copy.IsOpen());
    EXPECT_EQ(copy.GetCapacity(), kSize);
    EXPECT_EQ(copy.m_sName, L"copy");
    EXPECT_EQ(copy.m_bIsSystemDisk, 1);
    EXPECT_EQ(copy.m_nType, 3);
    EXPECT_TRUE(copy.HasFileIndex());
    EXPECT_EQ(ws2utf8(copy.GetDiskPath()), target);
    EXPECT_EQ(copy.GetDownVirtualDisk(), nullptr);
}

TEST_F(VirtualDiskCreate, ChildOverASystemParentGetsAnIndexWhenTheParentHasOne)
{
    const std::string plainPath = MakeVHD("plain.vhd", kSize);
    const std::string hashedPath = MakeVHD("hashed.vhd", kSize, true);
    const struct
    {
        const char* name;
        const std::string& parent;
        bool flag;
        bool index;
    } cases[] = {
        {"no index anywhere", plainPath, false, false},
        {"asked for", plainPath, true, true},
        {"parent has one", hashedPath, false, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CVirtualDisk parent(m_Server);
        ASSERT_TRUE(OpenBase(parent, c.parent));
        const std::string path = m_Dir.File(std::string(c.name) + ".vhd");
        CVirtualDisk child(m_Server);
        ASSERT_TRUE(child.CreateSubDisk(utf82ws(path), &parent, nullptr, 0, 1, 42, c.flag));
        EXPECT_EQ(Exists(path + ".sha1"), c.index);
        EXPECT_EQ(child.HasFileIndex(), c.index);
        EXPECT_EQ(child.m_nOpenKind, DISK_OPEN_RESTORE);
        EXPECT_EQ(child.m_sName, utf82ws(c.name));
        EXPECT_EQ(child.m_bIsSystemDisk, 1);
        EXPECT_EQ(child.m_bIsPersonal, 1);
        EXPECT_EQ(child.m_nPersonalID, 42u);
        EXPECT_EQ(child.GetCapacity(), kSize);
        EXPECT_EQ(child.GetDownVirtualDisk(), &parent);
        EXPECT_EQ(child.GetOwnedDisk()->m_pDownDisk, &parent);
        // What the child does not hold comes from the parent.
        EXPECT_TRUE(SectorIs(*ReadBlock(child, 37), 1, BaseByte(37)));
        child.Close(false, false, nullptr);
    }

    CVirtualDisk data(m_Server);
    ASSERT_TRUE(OpenBase(data, plainPath, 0));
    CVirtualDisk child(m_Server);
    EXPECT_FALSE(child.CreateSubDisk(utf82ws(m_Dir.File("refused.vhd")), &data, L"r", 0, 0, 0, true));
    EXPECT_FALSE(Exists(m_Dir.File("refused.vhd")));
    EXPECT_FALSE(Exists(m_Dir.File("refused.vhd.sha1")));
    CVirtualDisk parent(m_Server);
    ASSERT_TRUE(OpenBase(parent, hashedPath));
    ASSERT_TRUE(child.CreateSubDisk(utf82ws(m_Dir.File("named.vhd")), &parent, L"Point 1", 0, 0, 0, false));
    EXPECT_EQ(child.m_sName, L"Point 1");
    EXPECT_EQ(child.m_bIsPersonal, 0);
}

TEST_F(VirtualDiskCreate, MergesRunOnlyOnTheirOpenKind)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, base));
    auto block = Block(50, 0x50);
    ASSERT_TRUE(client.Write(block, 128, nullptr, false));
    CVirtualDisk point(m_Server);
    ASSERT_TRUE(point.CreateSubDisk(utf82ws(m_Dir.File("point.vhd")), &base, L"p", 0, 0, 0, false));
    ASSERT_TRUE(point.Write(block, 128, nullptr, false));

    _writebackcommand command;
    int reports = 0;
    command.m_Para.CallbackContext = &reports;
    command.m_Para.Callback = [](_writebackstatus*, void* n) { ++*static_cast<int*>(n); };
    EXPECT_FALSE(client.WriteRestoreToDisk(&command, nullptr));
    EXPECT_FALSE(point.WriteCacheToDisk(&command, nullptr, nullptr));
    EXPECT_FALSE(base.WriteCacheToDisk(&command, nullptr, nullptr));
    EXPECT_FALSE(base.WriteRestoreToDisk(&command, nullptr));
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(client.GetCacheFile()->GetBlockCount(), 1u);
    EXPECT_TRUE(SectorIs(*ReadBlock(base, 50), 0, 0));
    client.Close(true, true, nullptr);
}

// Saved into its own base, the client's cache has nothing left to keep.
TEST_F(VirtualDiskCreate, CacheSavedIntoItsBaseIsEmptied)
{
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, base, 1));
    auto block = Block(40, 0x4E);
    ASSERT_TRUE(client.Write(block, 128, nullptr, false));
    _writebackcommand command;
    ASSERT_TRUE(client.WriteCacheToDisk(&command, nullptr, nullptr));
    EXPECT_EQ(client.GetCacheFile()->GetBlockCount(), 0u);
    EXPECT_TRUE(SectorIs(*ReadBlock(base, 40), 0, 0x4E));
    EXPECT_TRUE(SectorIs(*ReadBlock(client, 40), 127, 0x4E));
    client.Close(true, true, nullptr);
}

// A client's writes saved as a new restore point over its base, and that
// restore point merged into the base: the base then holds what the client
// saw, which qemu-img reads back from the file.
TEST_F(VirtualDiskCreate, CacheSavedIntoANewChildThenTheChildIntoItsParent)
{
    ORVANE_REQUIRE_PEER("qemu-img");
    const std::string basePath = MakeVHD("base.vhd", kSize);
    CVirtualDisk base(m_Server);
    ASSERT_TRUE(OpenBase(base, basePath));
    std::string expected = Dump(base);
    ASSERT_EQ(expected.size(), kSize);

    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, base, 1));
    for (uint32_t i = 0; i < 60; ++i)
    {
        const uint32_t b = (i * 13) % uint32_t(kSize / kB);
        const uint32_t from = (i * 11) % 100, to = from + 1 + (i * 7) % 28;
        auto block = Block(b, uint8_t(i + 1), from, to);
        ASSERT_TRUE(client.Write(block, to - from, nullptr, false));
        std::memset(&expected[uint64_t(b) * kB + from * 512], i + 1, (to - from) * 512);
    }
    EXPECT_EQ(Dump(client), expected);

    CVirtualDisk point(m_Server);
    ASSERT_TRUE(point.CreateSubDisk(utf82ws(m_Dir.File("point.vhd")), &base, L"saved", 0, 0, 0, false));
    _writebackcommand command;
    command.m_Para.SystemDiskID = 7;
    const size_t cached = client.GetCacheFile()->GetBlockCount();
    ASSERT_TRUE(client.WriteCacheToDisk(&command, &point, nullptr));
    EXPECT_EQ(command.m_Status.Result.load(), 1);
    // Until the new restore point is in the disk tree the cache is the
    // client's only safe copy: it stays whole.
    EXPECT_EQ(client.GetCacheFile()->GetBlockCount(), cached);
    EXPECT_EQ(Dump(client), expected);
    client.Close(true, true, nullptr);
    EXPECT_EQ(Dump(point), expected);
    EXPECT_NE(Dump(base), expected);

    ASSERT_TRUE(point.WriteRestoreToDisk(&command, nullptr));
    EXPECT_EQ(command.m_Status.Final.load(), 1);
    point.Close(false, false, nullptr);
    EXPECT_EQ(Dump(base), expected);
    base.Close(false, false, nullptr);

    const std::string raw = m_Dir.File("base.raw");
    PeerResult converted = RunPeer(
        "qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,file.filename=" +
        Quote(basePath) + " " + Quote(raw));
    ASSERT_EQ(converted.status, 0) << converted.output;
    const std::string bytes = FileBytes(raw);
    ASSERT_EQ(bytes.size(), kSize);
    for (uint32_t b = 0; b < kSize / kB; ++b)
        ASSERT_EQ(bytes.compare(uint64_t(b) * kB, kB, expected, uint64_t(b) * kB, kB), 0) << "block " << b;
}

TEST_F(VirtualDiskCreate, SHA1ValuesGoToTheImageOffsetsOfTheirBlocks)
{
    const std::string basePath = MakeVHD("base.vhd", kSize, true);
    CVirtualDisk disk(m_Server);
    ASSERT_TRUE(OpenBase(disk, basePath));
    CFileIndex* index = disk.GetFileIndex();
    ASSERT_NE(index, nullptr);
    uint32_t values[3][5];
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t w = 0; w < 5; ++w)
            values[i][w] = 0x1000 * (i + 1) + w;
    const uint32_t zero[5] = {};
    auto entryAt = [&](uint32_t block, const uint32_t (&want)[5]) {
        uint64_t at = 0;
        uint32_t got[5];
        return disk.GetOwnedDisk()->GetImageOffset(block, at) && index->ReadImageSHA1(at, kB, got) &&
               std::memcmp(got, want, 20) == 0;
    };

    // Whole blocks: each value lands at its block's place in the file.
    ASSERT_TRUE(disk.WriteDiskSHA1(37 * uint64_t(kB), 2 * kB, values, 40));
    EXPECT_TRUE(entryAt(37, values[0]));
    EXPECT_TRUE(entryAt(38, values[1]));
    // 64 KiB from 32 KiB touches two blocks: two values or nothing; a part
    // of a block vouches for nothing and clears what was stored.
    EXPECT_FALSE(disk.WriteDiskSHA1(37 * uint64_t(kB) + 32768, kB, values, 20));
    EXPECT_TRUE(entryAt(37, values[0]));
    EXPECT_TRUE(disk.WriteDiskSHA1(37 * uint64_t(kB) + 32768, kB, values, 40));
    EXPECT_TRUE(entryAt(37, zero));
    EXPECT_TRUE(entryAt(38, zero));
    EXPECT_TRUE(disk.WriteDiskSHA1(0, 0, values, 0));
    EXPECT_FALSE(disk.WriteDiskSHA1(0, kB, nullptr, 20));
    // Past the disk there is nothing to store.
    EXPECT_TRUE(disk.WriteDiskSHA1(kSize, 2 * kB, values, 40));

    uint64_t at37 = 0;
    ASSERT_TRUE(disk.GetOwnedDisk()->GetImageOffset(37, at37));
    ASSERT_TRUE(disk.WriteImageSHA1(at37, kB, values + 2, 20));
    EXPECT_TRUE(entryAt(37, values[2]));
    EXPECT_FALSE(disk.WriteImageSHA1(at37, 2 * kB, values, 20));

    // Blocks the image has not placed in its file are passed over.
    CFileIndex request;
    CVirtualDisk blank(m_Server);
    ASSERT_TRUE(blank.Create(L"blank.vhd", kSize, 0, &request));
    uint64_t none = 0;
    ASSERT_FALSE(blank.GetOwnedDisk()->GetImageOffset(37, none));
    EXPECT_TRUE(blank.WriteDiskSHA1(37 * uint64_t(kB), kB, values, 20));

    // Without an index, or on a client disk, there is nowhere to store them.
    CVirtualDisk client(m_Server);
    ASSERT_TRUE(OpenClient(client, disk));
    EXPECT_FALSE(client.WriteDiskSHA1(37 * uint64_t(kB), kB, values, 20));
    EXPECT_FALSE(client.WriteImageSHA1(at37, kB, values, 20));
    client.Close(true, true, nullptr);
    const std::string plainPath = MakeVHD("plain.vhd", kSize);
    CVirtualDisk plain(m_Server);
    ASSERT_TRUE(OpenBase(plain, plainPath));
    EXPECT_FALSE(plain.WriteDiskSHA1(37 * uint64_t(kB), kB, values, 20));
    EXPECT_FALSE(plain.WriteImageSHA1(at37, kB, values, 20));
}

TEST_F(VirtualDiskCreate, ReplaceDiskRenamesOverTheOldImageOrKeepsIt)
{
    CTempDir otherFs("orvane-vd-replace");
    struct stat here, there;
    ASSERT_EQ(::stat(m_Dir.path().c_str(), &here), 0);
    ASSERT_EQ(::stat(otherFs.path().c_str(), &there), 0);
    const struct
    {
        const char* name;
        bool otherIndex;
        bool elsewhere;  // the other image on another file system: the rename fails
    } cases[] = {
        {"with its index", true, false},
        {"without an index", false, false},
        {"on another file system", true, true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        if (c.elsewhere && here.st_dev == there.st_dev)
        {
            // The images are in /tmp when /dev/shm is small (containers):
            // this machine has no second file system to fail a rename to.
            std::cout << "case skipped: no second file system for the failing rename" << std::endl;
            continue;
        }
        const std::string mine = MakeVHD("mine.vhd", kSize, true);
        const std::string theirsSource = MakeVHD("theirs.vhd", 2 * kSize, c.otherIndex);
        std::string theirs = theirsSource;
        if (c.elsewhere)
        {
            theirs = otherFs.File("theirs.vhd");
            ASSERT_TRUE(RenameFile(theirsSource, theirs, false) || Copy_File(theirsSource, theirs, true));
            ASSERT_TRUE(Copy_File(theirsSource + ".sha1", theirs + ".sha1", true));
            ::unlink(theirsSource.c_str());
            ::unlink((theirsSource + ".sha1").c_str());
        }
        const std::string mineBytes = Sha256File(mine), mineIndex = Sha256File(mine + ".sha1");
        const std::string theirBytes = Sha256File(theirs);
        const std::string theirIndex = c.otherIndex ? Sha256File(theirs + ".sha1") : "";

        CVirtualDisk disk(m_Server), other(m_Server);
        ASSERT_TRUE(OpenBase(disk, mine));
        ASSERT_TRUE(OpenBase(other, theirs));
        EXPECT_FALSE(disk.ReplaceDisk(nullptr));
        EXPECT_TRUE(disk.IsOpen());

        const bool moved = disk.ReplaceDisk(&other);
        EXPECT_EQ(moved, !c.elsewhere);
        EXPECT_FALSE(disk.IsOpen());
        EXPECT_FALSE(other.IsOpen());
        EXPECT_EQ(ws2utf8(disk.m_sDiskPath), mine);
        if (moved)
        {
            EXPECT_EQ(Sha256File(mine), theirBytes);
            EXPECT_FALSE(Exists(theirs));
            EXPECT_EQ(Exists(mine + ".sha1"), c.otherIndex);
            if (c.otherIndex)
            {
                EXPECT_EQ(Sha256File(mine + ".sha1"), theirIndex);
            }
            EXPECT_FALSE(Exists(theirs + ".sha1"));
            // Reopened, the disk is the other image, its index valid.
            _diskpara p = Para(DISK_OPEN_BASE, 3, mine);
            ASSERT_EQ(disk.Open(&p), 1);
            EXPECT_EQ(disk.GetCapacity(), 2 * kSize);
            EXPECT_EQ(disk.HasFileIndex(), c.otherIndex);
        }
        else
        {
            // Nothing of this disk was lost: image and index as they were.
            EXPECT_EQ(Sha256File(mine), mineBytes);
            EXPECT_EQ(Sha256File(mine + ".sha1"), mineIndex);
            EXPECT_EQ(Sha256File(theirs), theirBytes);
        }
        disk.Close(false, false, nullptr);
        ::unlink(mine.c_str());
        ::unlink((mine + ".sha1").c_str());
        ::unlink(theirs.c_str());
        ::unlink((theirs + ".sha1").c_str());
    }
}
int g_nStopAt = 0;

// Stopped before each of its steps, as a crash would stop it, the
// replacement leaves at this disk's path an image with its own index or
// with none; run to the end it leaves the other image with its index.
TEST_F(VirtualDiskCreate, ReplaceDiskStoppedAtAnyStepLeavesAnImageWithItsOwnIndex)
{
    const std::string mine = m_Dir.File("mine.vhd"), theirs = m_Dir.File("theirs.vhd");
    auto clean = [&] {
        for (const std::string& f : {mine, mine + ".sha1", mine + ".sha1.replaced", theirs, theirs + ".sha1"})
            ::unlink(f.c_str());
    };
    for (int step = 1; step <= 5; ++step)  // 5: not stopped
    {
        SCOPED_TRACE("stopped before step " + std::to_string(step));
        ASSERT_EQ(MakeVHD("mine.vhd", kSize, true), mine);
        ASSERT_EQ(MakeVHD("theirs.vhd", 2 * kSize, true), theirs);
        const std::string mineBytes = Sha256File(mine), mineIndex = Sha256File(mine + ".sha1");
        const std::string theirBytes = Sha256File(theirs), theirIndex = Sha256File(theirs + ".sha1");
        CVirtualDisk disk(m_Server), other(m_Server);
        ASSERT_TRUE(OpenBase(disk, mine));
        ASSERT_TRUE(OpenBase(other, theirs));
        g_nStopAt = step;
        CVirtualDisk::SetReplaceFault([](int at) { return at == g_nStopAt; });
        const bool moved = disk.ReplaceDisk(&other);
        CVirtualDisk::SetReplaceFault(nullptr);
        EXPECT_EQ(moved, step == 5);

        const std::string image = Sha256File(mine);
        ASSERT_TRUE(image == mineBytes || image == theirBytes);
        if (Exists(mine + ".sha1"))
        {
            EXPECT_EQ(Sha256File(mine + ".sha1"), image == mineBytes ? mineIndex : theirIndex);
        }
        if (moved)
        {
            EXPECT_EQ(image, theirBytes);
            EXPECT_TRUE(Exists(mine + ".sha1"));
            EXPECT_FALSE(Exists(mine + ".sha1.replaced"));
        }
        // Whatever is there opens as a disk of its image's size.
        _diskpara p = Para(DISK_OPEN_BASE, 3, mine);
        ASSERT_EQ(disk.Open(&p), 1);
        EXPECT_EQ(disk.GetCapacity(), image == mineBytes ? kSize : 2 * kSize);
        disk.Close(false, false, nullptr);
        clean();
    }

    // An index last completed for another size of its image does not come
    // along: the disk is left without one.
    ASSERT_EQ(MakeVHD("mine.vhd", kSize, true), mine);
    ASSERT_EQ(MakeVHD("theirs.vhd", 2 * kSize, true), theirs);
    {
        CFileIndex index;
        ASSERT_TRUE(index.Open(CFileIndex::GenIndexFilePath(theirs), false, false));
        ASSERT_TRUE(index.UpdateImageInfo(index.GetTimeStamp(), index.GetImageSize() + kB, nullptr, nullptr));
        index.Close(false, false);
    }
    CVirtualDisk disk(m_Server), other(m_Server);
    ASSERT_TRUE(OpenBase(disk, mine));
    ASSERT_TRUE(OpenBase(other, theirs));
    ASSERT_TRUE(disk.ReplaceDisk(&other));
    EXPECT_FALSE(Exists(mine + ".sha1"));
    EXPECT_FALSE(Exists(theirs + ".sha1"));
    _diskpara p = Para(DISK_OPEN_BASE, 3, mine);
    ASSERT_EQ(disk.Open(&p), 1);
    EXPECT_FALSE(disk.HasFileIndex());
    disk.Close(false, false, nullptr);
    clean();
}

// An upload killed mid-way leaves its empty claim and its partial image:
// the start-up sweep takes both, so the same name is free again, while an
// empty file that is no claim of a partial stays.
TEST_F(VirtualDiskCreate, TheStartUpSweepFreesWhatAKilledUploadHeld)
{
    ASSERT_FALSE(Folder().empty());
    CFileIndex request;
    {
        CVirtualDisk killed(m_Server);
        ASSERT_TRUE(killed.Create(L"kill.vhd", kSize, 0, &request));
        killed.Close(false, false, nullptr);  // files stay, as after kill -9
    }
    WriteText(Folder() / "other.vhd", "");
    ASSERT_TRUE(Exists((Folder() / "kill.vhd").string()));
    ASSERT_TRUE(Exists((Folder() / ".partial" / "kill.vhd").string()));
    m_Server.m_VirDiskManager.SweepUploadLeftovers();
    EXPECT_FALSE(Exists((Folder() / "kill.vhd").string()));
    EXPECT_TRUE(boost::filesystem::is_empty(Folder() / ".partial"));
    EXPECT_TRUE(Exists((Folder() / "other.vhd").string()));
    CVirtualDisk again(m_Server);
    ASSERT_TRUE(again.Create(L"kill.vhd", kSize, 0, &request));
    EXPECT_EQ(again.m_sName, L"kill");
    EXPECT_EQ(ws2utf8(again.GetDiskPath()), (Folder() / ".partial" / "kill.vhd").string());
    again.Close(true, true, nullptr);
}

// A name whose index file is someone else's is passed over, and that file
// is left as it was; a partial folder that is a link is not written into.
TEST_F(VirtualDiskCreate, AnUploadNeverTakesAForeignIndexOrALinkedPartialFolder)
{
    ASSERT_FALSE(Folder().empty());
    boost::filesystem::create_directories(Folder());
    WriteText(Folder() / "y.vhd.sha1", "foreign");
    CFileIndex request;
    {
        CVirtualDisk made(m_Server);
        ASSERT_TRUE(made.Create(L"y.vhd", kSize, 0, &request));
        EXPECT_EQ(made.m_sName, L"y(1)");
        EXPECT_FALSE(Exists((Folder() / "y.vhd").string()));
        ASSERT_TRUE(made.PublishCreated());
        EXPECT_TRUE(made.HasFileIndex());
        made.Close(false, false, nullptr);
    }
    EXPECT_EQ(ReadText(Folder() / "y.vhd.sha1"), "foreign");
    EXPECT_TRUE(Exists((Folder() / "y(1).vhd.sha1").string()));

    CTempDir elsewhere;
    boost::filesystem::remove_all(Folder() / ".partial");
    boost::filesystem::create_directory_symlink(elsewhere.path(), Folder() / ".partial");
    CVirtualDisk none(m_Server);
    EXPECT_FALSE(none.Create(L"z.vhd", kSize, 0, &request));
    EXPECT_TRUE(boost::filesystem::is_empty(elsewhere.path()));
    EXPECT_FALSE(Exists((Folder() / "z.vhd").string()));
}

// A file left at the partial name is never deleted or written: the image
// grows under the same name in a numbered subfolder instead.
TEST_F(VirtualDiskCreate, APartialNameInUseIsLeftAlone)
{
    ASSERT_FALSE(Folder().empty());
    boost::filesystem::create_directories(Folder() / ".partial");
    WriteText(Folder() / ".partial" / "w.vhd", "foreign");
    CFileIndex request;
    CVirtualDisk made(m_Server);
    ASSERT_TRUE(made.Create(L"w.vhd", kSize, 0, &request));
    EXPECT_EQ(made.m_sName, L"w");
    EXPECT_EQ(ws2utf8(made.GetDiskPath()), (Folder() / ".partial" / "1" / "w.vhd").string());
    ASSERT_TRUE(made.PublishCreated());
    EXPECT_EQ(ws2utf8(made.GetDiskPath()), (Folder() / "w.vhd").string());
    EXPECT_TRUE(made.HasFileIndex());
    made.Close(false, false, nullptr);
    EXPECT_EQ(ReadText(Folder() / ".partial" / "w.vhd"), "foreign");
    EXPECT_FALSE(Exists((Folder() / ".partial" / "1").string()));
}
}  // namespace
