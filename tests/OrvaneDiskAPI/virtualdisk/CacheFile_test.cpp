// The write cache as a disk layer: what lands in its two files, what reads
// take from it and from the down disk, which files Open refuses and which
// leftovers of a killed writer it cuts off, failures that must not reach
// the client as data, the merge into a disk, and emptying.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "tests/OrvaneDiskAPI/virtualdisk/CacheFixture.h"

namespace
{
constexpr uint64_t kDisk = 64 * kMiB;  // 1,024 blocks

std::string Bytes(const std::string& path)
{
    return FileBytes(boost::filesystem::path(path));
}

uint32_t LE32(const std::string& bytes, size_t at)
{
    return LoadLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

uint64_t LE64(const std::string& bytes, size_t at)
{
    return LoadLE64(reinterpret_cast<const uint8_t*>(bytes.data()) + at);
}

// Puts `value` at `at` of a file behind the back of whoever holds it open.
void PokeLE64(const std::string& path, size_t at, uint64_t value)
{
    uint8_t bytes[8];
    StoreLE64(bytes, value);
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, bytes, sizeof(bytes), off_t(at)), ssize_t(sizeof(bytes)));
    ::close(fd);
}

class CacheFile : public CacheFixture
{
protected:
    // A cache over the pattern disk; false when it could not be made.
    bool Make(CCacheFile& cache, uint64_t size = kDisk)
    {
        if (!cache.Create(W(CachePath()), size, 1234, nullptr))
            return false;
        cache.m_pDownDisk = &m_Down;
        return true;
    }
    bool Reopen(CCacheFile& cache)
    {
        if (!cache.Open(W(CachePath())))
            return false;
        cache.m_pDownDisk = &m_Down;
        return true;
    }
    std::shared_ptr<CSector4K> ReadBlock(CCacheFile& cache, uint32_t b, bool* ok = nullptr)
    {
        std::shared_ptr<CSector4K> out;
        bool done = cache.Read(b, m_Pool, out, 128, nullptr, nullptr);
        if (ok)
            *ok = done;
        else
            EXPECT_TRUE(done) << "block " << b;
        return out;
    }
    std::string Index() const { return Bytes(CachePath() + ".idx"); }
    std::string Data() const { return Bytes(CachePath()); }

    CPatternDisk m_Down{m_Server, kDisk};
};

TEST_F(CacheFile, DiskSizeIsRoundedToSectorsAndBoundsTheBlockNumbers)
{
    struct Case
    {
        uint64_t size;
        uint64_t stored;
        uint32_t lastBlock;
    } cases[] = {
        {1000000000, 1000000000, 15258},
        {1000000001, 1000000512, 15258},
        {65536, 65536, 0},
        {65537, 66048, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.size);
        CCacheFile cache(m_Server);
        ASSERT_TRUE(cache.Create(W(CachePath()), c.size, 0, nullptr));
        EXPECT_EQ(cache.GetCapacity(), c.stored);
        auto last = Block(c.lastBlock, 1);
        auto past = Block(c.lastBlock + 1, 1);
        EXPECT_TRUE(cache.Write(last, 128, nullptr, false));
        EXPECT_FALSE(cache.Write(past, 128, nullptr, false));
        // A refused block leaves no bytes behind.
        EXPECT_EQ(cache.GetImageSize(), kB);
        cache.Close(false, false, nullptr);
        EXPECT_EQ(Index().size(), 512u + 24);
        EXPECT_EQ(LE32(Index(), 12), uint32_t(c.stored));
    }
}

TEST_F(CacheFile, PartlyCachedBlockMergesWithTheDownDiskUntilFull)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b : {9u, 10u, 11u})
    {
        auto block = Block(b, 0x33);
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    auto head = Block(5, 0xA1, 0, 8);
    ASSERT_TRUE(cache.Write(head, 8, nullptr, false));
    // The fourth block lands at sector 384, its entry right after three.
    std::string index = Index();
    ASSERT_EQ(index.size(), 512u + 4 * 24);
    EXPECT_EQ(LE32(index, 24), 4u);
    EXPECT_EQ(LE32(index, 512 + 72), 5u);
    EXPECT_EQ(LE32(index, 512 + 72 + 4), 384u);
    EXPECT_EQ(uint8_t(index[512 + 72 + 8]), 0xFF);
    EXPECT_EQ(uint8_t(index[512 + 72 + 9]), 0x00);

    auto out = ReadBlock(cache, 5);
    ASSERT_TRUE(out->IsMapFull());
    for (uint32_t s = 0; s < 128; ++s)
        ASSERT_TRUE(s < 8 ? SectorIs(*out, s, 0xA1) : SectorIsDown(*out, s)) << s;

    // A rewrite of a sector inside and the rest: only cache bytes from now on.
    auto rest = Block(5, 0xB2, 7, 128);
    ASSERT_TRUE(cache.Write(rest, 121, nullptr, false));
    EXPECT_EQ(uint8_t(Index()[512 + 72 + 8]), 0xFF);
    EXPECT_EQ(uint8_t(Index()[512 + 72 + 23]), 0xFF);
    const int readsBefore = m_Down.m_nReads;
    out = ReadBlock(cache, 5);
    EXPECT_EQ(m_Down.m_nReads, readsBefore);
    for (uint32_t s = 0; s < 128; ++s)
        ASSERT_TRUE(SectorIs(*out, s, s < 7 ? 0xA1 : 0xB2)) << s;
    EXPECT_EQ(cache.GetImageSize(), 4 * kB);

    // Uncached blocks come from the down disk whole.
    out = ReadBlock(cache, 6);
    EXPECT_TRUE(SectorIsDown(*out, 0));
}

TEST_F(CacheFile, WithoutDownDiskUncachedBlocksAreZerosAndEmptyWritesFail)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(cache.Create(W(CachePath()), kDisk, 0, nullptr));
    auto stale = Block(3, 0x77);
    std::shared_ptr<CSector4K> out = stale;
    ASSERT_TRUE(cache.Read(3, m_Pool, out, 128, nullptr, nullptr));
    EXPECT_TRUE(out->IsMapEmpty());
    EXPECT_TRUE(SectorIs(*out, 0, 0) && SectorIs(*out, 127, 0));
    EXPECT_EQ(out->m_BlockNum, 3u);

    auto empty = Block(3, 0x55, 0, 0);
    EXPECT_FALSE(cache.Write(empty, 0, nullptr, false));
    EXPECT_EQ(cache.GetImageSize(), 0u);
    EXPECT_EQ(cache.GetBlockCount(), 0u);
    EXPECT_EQ(cache.GetBaseWriteTime(), 0u);
}

// Every acknowledged write is in both files at once: a cache closed
// without saving, or never closed, reopens with all of it.
TEST_F(CacheFile, WritesAreInTheIndexWithoutASavingClose)
{
    {
        CCacheFile cache(m_Server);
        ASSERT_TRUE(Make(cache));
        for (uint32_t b = 0; b < 40; ++b)
        {
            auto block = Block(b * 3 % 1024, uint8_t(b + 1), 0, b % 2 ? 128 : 64);
            ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
        }
        auto widen = Block(3, 0xEE, 100, 110);  // block 1's entry: sectors 0-63 so far
        ASSERT_TRUE(cache.Write(widen, 10, nullptr, false));
        cache.Close(true, false, nullptr);
    }
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Reopen(cache));
    EXPECT_EQ(cache.GetBlockCount(), 40u);
    EXPECT_EQ(cache.GetBaseWriteTime(), 1234u);
    for (uint32_t b = 0; b < 40; ++b)
    {
        auto out = ReadBlock(cache, b * 3 % 1024);
        const uint32_t sectors = b % 2 ? 128 : 64;
        for (uint32_t s : {0u, sectors - 1})
            ASSERT_TRUE(SectorIs(*out, s, uint8_t(b + 1))) << b;
        if (sectors == 64)
        {
            ASSERT_TRUE(b == 1 ? SectorIs(*out, 105, 0xEE) : SectorIsDown(*out, 105)) << b;
        }
    }
    // Entries stay in first-write order from one opening to the next.
    cache.Close(false, false, nullptr);
    std::string index = Index();
    for (uint32_t b = 0; b < 40; ++b)
        ASSERT_EQ(LE32(index, 512 + b * 24), b * 3 % 1024);
}

// Head fields, lengths and entries that Open must refuse, from a cache of
// three blocks; and the leftovers of a first write cut short, which Open
// cuts off.
TEST_F(CacheFile, OpenRefusesBadFilesAndCutsOffAnUnfinishedFirstWrite)
{
    {
        CCacheFile cache(m_Server);
        ASSERT_TRUE(Make(cache));
        for (uint32_t b : {7u, 2u, 900u})
        {
            auto block = Block(b, uint8_t(b));
            ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
        }
        cache.Close(false, false, nullptr);
    }
    const std::string index = Index();
    const std::string data = Data();
    struct Case
    {
        const char* name;
        size_t at;         // byte of the index to overwrite with `value`, or npos
        uint32_t value;
        long indexDelta;  // bytes added to (or cut from) the index
        long dataDelta;
        bool opens;
    } cases[] = {
        {"as made", std::string::npos, 0, 0, 0, true},
        {"magic", 3, 0x21, 0, 0, false},
        {"block size", 28, 0x20000, 0, 0, false},
        {"head sectors 0", 20, 0, 0, 0, false},
        {"count past the disk", 12, 2 * kB, 0, 0, false},  // a disk of two blocks
        {"entry past the data", 512 + 24 + 4, 3 * 128, 0, 0, false},
        {"entry beyond the disk", 512 + 48, 1024, 0, 0, false},
        {"duplicate block", 512 + 24, 7, 0, 0, false},
        {"index one byte short", std::string::npos, 0, -1, 0, false},
        {"data one byte short", std::string::npos, 0, 0, -1, false},
        {"count one more", 24, 4, 0, 0, false},
        {"unfinished data block", std::string::npos, 0, 0, 100, true},
        {"whole data block", std::string::npos, 0, 0, kB, true},
        {"data block and part of its entry", std::string::npos, 0, 10, kB, true},
        {"data block and its entry", std::string::npos, 0, 24, kB, true},
        {"two data blocks", std::string::npos, 0, 0, 2 * kB, false},
        {"entry without its data", std::string::npos, 0, 24, 0, false},
        {"entry and a byte", std::string::npos, 0, 25, kB, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string i = index, d = data;
        if (c.at != std::string::npos)
            StoreLE32(reinterpret_cast<uint8_t*>(i.data()) + c.at, c.value);
        if (c.indexDelta < 0)
            i.resize(i.size() - size_t(-c.indexDelta));
        else
            i += RandomBytes(size_t(c.indexDelta), 5);
        if (c.dataDelta < 0)
            d.resize(d.size() - size_t(-c.dataDelta));
        else
            d += RandomBytes(size_t(c.dataDelta), 6);
        WriteText(CachePath() + ".idx", i);
        WriteText(CachePath(), d);
        CCacheFile cache(m_Server);
        ASSERT_EQ(Reopen(cache), c.opens);
        if (!c.opens)
        {
            // Refused silently and untouched.
            EXPECT_EQ(Index(), i);
            EXPECT_EQ(Data(), d);
            continue;
        }
        EXPECT_EQ(cache.GetBlockCount(), 3u);
        EXPECT_EQ(Index(), index);
        EXPECT_EQ(Data(), data);
        EXPECT_TRUE(SectorIs(*ReadBlock(cache, 900), 5, uint8_t(900)));
        // The cut-off place is taken by the next first write.
        auto block = Block(11, 0x11);
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
        cache.Close(true, false, nullptr);
        ASSERT_TRUE(Reopen(cache));
        EXPECT_TRUE(SectorIs(*ReadBlock(cache, 11), 127, 0x11));
        EXPECT_EQ(cache.GetBlockCount(), 4u);
    }
    CCacheFile cache(m_Server);
    EXPECT_FALSE(cache.Open(W(m_Dir.File("missing.cache"))));
    EXPECT_FALSE(cache.IsOpen());
}

// A first write that cannot be appended (file size limit), refused by the
// size check, or aimed past the disk leaves the files as they were.
TEST_F(CacheFile, FailedFirstWriteLeavesAnOpenableCache)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b : {1u, 2u})
    {
        auto block = Block(b, uint8_t(b));
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    const std::string data = Data();
    const std::string index = Index();

    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 2 * kB + 1000;  // the third block gets 1,000 bytes in
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto third = Block(3, 3);
    const bool wrote = cache.Write(third, 128, nullptr, false);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(wrote);
    EXPECT_EQ(Data(), data);
    EXPECT_EQ(Index(), index);

    cache.SetWriteSizeCheck([](unsigned n) { return n == 1 ? 0 : 1; });
    EXPECT_FALSE(cache.Write(third, 128, nullptr, false));
    auto rewrite = Block(2, 0x22);
    EXPECT_TRUE(cache.Write(rewrite, 128, nullptr, false));  // no new block: not asked
    cache.SetWriteSizeCheck(nullptr);
    auto beyond = Block(1024, 4);
    EXPECT_FALSE(cache.Write(beyond, 128, nullptr, false));
    EXPECT_EQ(Data().size(), data.size());

    ASSERT_TRUE(cache.Write(third, 128, nullptr, false));
    cache.Close(true, false, nullptr);
    ASSERT_TRUE(Reopen(cache));
    EXPECT_EQ(cache.GetBlockCount(), 3u);
    EXPECT_TRUE(SectorIs(*ReadBlock(cache, 2), 0, 0x22));
    EXPECT_TRUE(SectorIs(*ReadBlock(cache, 3), 127, 3));
}

// Neither base bytes nor unmarked cache bytes may stand in for what the
// client wrote: failed reads fail.
TEST_F(CacheFile, FailedReadsUnderCachedBlocksFailTheRead)
{
    for (int format : {3, 2})  // block by block; over a host device's list read
    {
        SCOPED_TRACE(format);
        m_Down.m_nFormat = format;
        CCacheFile cache(m_Server);
        ASSERT_TRUE(Make(cache));
        auto full = Block(0, 0x10);
        auto part = Block(1, 0x20, 0, 16);
        ASSERT_TRUE(cache.Write(full, 128, nullptr, false));
        ASSERT_TRUE(cache.Write(part, 16, nullptr, false));

        // The down disk fails: only the fully cached block can be served.
        m_Down.m_bFail = true;
        bool ok = true;
        ReadBlock(cache, 0, &ok);
        EXPECT_TRUE(ok);
        ReadBlock(cache, 1, &ok);
        EXPECT_FALSE(ok);
        ReadBlock(cache, 2, &ok);
        EXPECT_FALSE(ok);
        CSectorList list;
        EXPECT_FALSE(cache.ReadList(0, 2 * kB, m_Pool, list, nullptr, nullptr, 0));
        m_Down.m_bFail = false;

        CSectorList good;
        ASSERT_TRUE(cache.ReadList(0, 3 * kB, m_Pool, good, nullptr, nullptr, 0));
        ASSERT_EQ(good.size(), 3u);
        EXPECT_TRUE(SectorIs(*good[0], 64, 0x10));
        EXPECT_TRUE(SectorIs(*good[1], 15, 0x20));
        EXPECT_TRUE(SectorIsDown(*good[1], 16));
        EXPECT_TRUE(SectorIsDown(*good[2], 0));

        // The data file shrinks under the cache: cached blocks cannot be read.
        ASSERT_EQ(::truncate(CachePath().c_str(), 0), 0);
        ReadBlock(cache, 0, &ok);
        EXPECT_FALSE(ok);
        ReadBlock(cache, 1, &ok);
        EXPECT_FALSE(ok);
        CSectorList bad;
        EXPECT_FALSE(cache.ReadList(0, 2 * kB, m_Pool, bad, nullptr, nullptr, 0));
        for (auto& block : bad)
            EXPECT_TRUE(SectorIs(*block, 0, 0)) << block->m_BlockNum;
        cache.Close(true, true, nullptr);
    }
}

TEST_F(CacheFile, MergeReportsEveryPercentAndEmptiesTheCache)
{
    struct Reports
    {
        std::vector<uint32_t> percent;
        std::vector<int> final;
        std::vector<int> result;
        uint64_t total = 0;
        uint64_t lastCurrent = 0;
    } reports;
    _writebackcommand command;
    command.m_Para.SystemDiskID = 3;
    command.m_Para.ComputerID = 9;
    command.m_Para.CallbackContext = &reports;
    command.m_Para.Callback = [](_writebackstatus* s, void* context) {
        auto* r = static_cast<Reports*>(context);
        r->percent.push_back(s->Percent);
        r->final.push_back(s->Final);
        r->result.push_back(s->Result);
        r->total = s->TotalSaveSize;
        r->lastCurrent = s->CurSaveSize;
    };

    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < 200; ++i)
    {
        const uint32_t b = (i * 37 + 11) % 1024;
        order.push_back(b);
        auto block = Block(b, uint8_t(i), 0, i % 3 ? 128 : 9);
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    // Into its own down disk: afterwards the down disk serves those blocks.
    CPatternDisk& target = m_Down;
    ASSERT_TRUE(cache.WriteToDownDisk(&command, nullptr, nullptr));

    ASSERT_EQ(reports.percent.size(), 101u);
    for (uint32_t k = 0; k < 100; ++k)
    {
        EXPECT_EQ(reports.percent[k], k + 1);
        EXPECT_EQ(reports.final[k], 0);
    }
    EXPECT_EQ(reports.final.back(), 1);
    EXPECT_EQ(reports.result.back(), 1);
    EXPECT_EQ(reports.total, 200u * kB);
    EXPECT_EQ(reports.lastCurrent, 200u * kB);
    EXPECT_EQ(command.m_Status.SystemDiskID.load(), 3u);
    ASSERT_EQ(target.m_Written.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i)
    {
        ASSERT_EQ(target.m_Written[i].block, order[i]);
        ASSERT_EQ(target.m_Written[i].first, uint8_t(i));
        ASSERT_EQ(target.m_Written[i].map[1], i % 3 ? 0xFF : 0x80);
    }
    EXPECT_EQ(target.m_nWriteEnds, 1);
    EXPECT_EQ(Index().size(), 512u);
    EXPECT_EQ(LE32(Index(), 24), 0u);
    EXPECT_EQ(Data().size(), 0u);
    EXPECT_TRUE(cache.IsOpen());
    EXPECT_EQ(cache.GetBlockCount(), 0u);

    // Nothing left: success at once, one final report.
    reports = Reports();
    EXPECT_TRUE(cache.WriteToDownDisk(&command, &target, nullptr));
    EXPECT_EQ(reports.final, std::vector<int>{1});
    EXPECT_EQ(reports.result, std::vector<int>{1});
}

// A copy into another disk (a new restore point that may yet be thrown
// away) keeps every block in the cache; naming the down disk itself empties it.
TEST_F(CacheFile, MergeIntoAnotherDiskKeepsTheCache)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b = 0; b < 6; ++b)
    {
        auto block = Block(b * 3, uint8_t(0x30 + b));
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    const std::string data = Data(), index = Index();
    _writebackcommand command;
    CPatternDisk other(m_Server, kDisk);
    ASSERT_TRUE(cache.WriteToDownDisk(&command, &other, nullptr));
    EXPECT_EQ(other.m_Written.size(), 6u);
    EXPECT_EQ(command.m_Status.Result.load(), 1);
    EXPECT_EQ(cache.GetBlockCount(), 6u);
    EXPECT_EQ(Data(), data);
    EXPECT_EQ(LE32(Index(), 24), LE32(index, 24));
    EXPECT_TRUE(SectorIs(*ReadBlock(cache, 6), 0, 0x32));
    EXPECT_TRUE(m_Down.m_Written.empty());

    ASSERT_TRUE(cache.WriteToDownDisk(&command, &m_Down, nullptr));
    EXPECT_EQ(m_Down.m_Written.size(), 6u);
    EXPECT_EQ(cache.GetBlockCount(), 0u);
    EXPECT_EQ(Data().size(), 0u);
}

TEST_F(CacheFile, FailedOrCancelledMergeKeepsTheCache)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b = 0; b < 10; ++b)
    {
        auto block = Block(b, uint8_t(b));
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    _writebackcommand command;
    CPatternDisk failing(m_Server, kDisk);
    failing.m_nFailWriteAt = 4;
    EXPECT_FALSE(cache.WriteToDownDisk(&command, &failing, nullptr));
    EXPECT_EQ(failing.m_Written.size(), 3u);
    EXPECT_EQ(command.m_Status.Result.load(), 0);
    EXPECT_EQ(command.m_Status.Final.load(), 1);
    EXPECT_EQ(cache.GetBlockCount(), 10u);

    command.m_nAbort = 1;
    CPatternDisk target(m_Server, kDisk);
    EXPECT_FALSE(cache.WriteToDownDisk(&command, &target, nullptr));
    EXPECT_EQ(target.m_Written.size(), 0u);
    EXPECT_EQ(command.m_Status.Abort.load(), 1);
    EXPECT_EQ(cache.GetBlockCount(), 10u);

    command.m_nAbort = 0;
    CCacheFile closed(m_Server);
    EXPECT_FALSE(closed.WriteToDownDisk(&command, &target, nullptr));
    EXPECT_EQ(command.m_Status.Final.load(), 1);
    EXPECT_EQ(command.m_Status.Result.load(), 0);

    // The data file lost its bytes: the merge stops and keeps the entries.
    ASSERT_EQ(::truncate(CachePath().c_str(), 0), 0);
    EXPECT_FALSE(cache.WriteToDownDisk(&command, &target, nullptr));
    EXPECT_EQ(target.m_Written.size(), 0u);
    EXPECT_EQ(cache.GetBlockCount(), 10u);
}

// A client's cache saved into a new restore point over a VHD base, that
// child merged into the base: the base ends up with the client's bytes.
TEST_F(CacheFile, CacheSavedIntoAChildThenChildIntoParent)
{
    const uint64_t size = 16 * kMiB;
    CVHDFile parent(m_Server);
    ASSERT_TRUE(parent.Create(W(m_Dir.File("base.vhd")), size, 0, nullptr));
    std::string before(size, '\0');
    for (uint32_t b = 0; b < size / kB; b += 5)
    {
        auto block = Block(b, uint8_t(0xC0 + b % 7));
        ASSERT_TRUE(parent.Write(block, 128, nullptr, false));
        std::memset(&before[uint64_t(b) * kB], 0xC0 + b % 7, kB);
    }

    CCacheFile cache(m_Server);
    ASSERT_TRUE(cache.Create(W(CachePath()), size, parent.GetLastWriteTime(), nullptr));
    cache.m_pDownDisk = &parent;
    std::string expected = before;
    for (uint32_t i = 0; i < 60; ++i)
    {
        const uint32_t b = (i * 13) % (size / kB);
        const uint32_t from = (i * 11) % 100, to = from + 1 + (i * 7) % 28;
        auto block = Block(b, uint8_t(i + 1), from, to);
        ASSERT_TRUE(cache.Write(block, to - from, nullptr, false));
        std::memset(&expected[uint64_t(b) * kB + from * 512], i + 1, (to - from) * 512);
    }
    CVHDFile child(m_Server, DISK_OPEN_RESTORE);
    ASSERT_TRUE(child.CreateSubDisk(m_Dir / "point.vhd", &parent, 0, nullptr));
    child.m_pDownDisk = &parent;
    _writebackcommand command;
    const size_t cached = cache.GetBlockCount();
    ASSERT_TRUE(cache.WriteToDownDisk(&command, &child, nullptr));
    EXPECT_EQ(cache.GetBlockCount(), cached);  // the child is not the cache's down disk

    CSectorConnectPool* unused = nullptr;
    (void)unused;
    auto transfer = std::make_shared<CSector4K>();
    ASSERT_TRUE(child.WriteToDownDisk(&command, transfer));
    std::string got(size, '\0');
    ASSERT_TRUE(parent.Read(uint64_t(0), got.data(), uint32_t(size)));
    for (uint32_t b = 0; b < size / kB; ++b)
        ASSERT_EQ(got.compare(uint64_t(b) * kB, kB, expected, uint64_t(b) * kB, kB), 0) << "block " << b;
}

TEST_F(CacheFile, EmptyingAndRemovingTheFiles)
{
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b = 0; b < 5; ++b)
    {
        auto block = Block(b, 9);
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    ASSERT_TRUE(cache.RefreshCache());
    EXPECT_EQ(Data().size(), 0u);
    EXPECT_EQ(Index().size(), 512u);
    EXPECT_EQ(LE32(Index(), 24), 0u);
    EXPECT_TRUE(SectorIsDown(*ReadBlock(cache, 2), 0));
    cache.Close(true, false, nullptr);
    ASSERT_TRUE(Reopen(cache));
    EXPECT_EQ(cache.GetBlockCount(), 0u);

    cache.Close(false, true, nullptr);
    EXPECT_FALSE(IsFile(boost::filesystem::path(CachePath())));
    EXPECT_FALSE(IsFile(boost::filesystem::path(CachePath() + ".idx")));

    ASSERT_TRUE(Make(cache));
    cache.Close(false, false, nullptr);
    EXPECT_TRUE(CCacheFile::RemoveCacheFile(W(CachePath())));
    EXPECT_FALSE(IsFile(boost::filesystem::path(CachePath())));
    EXPECT_FALSE(IsFile(boost::filesystem::path(CachePath() + ".idx")));
    EXPECT_TRUE(CCacheFile::RemoveCacheFile(W(CachePath())));
}
// The head's time stamp says when the cache last changed, also when no
// saving close came: a first write and emptying stamp it, as the close does.
TEST_F(CacheFile, WritesAndSavesStampTheHead)
{
    const struct
    {
        const char* name;
        bool (*act)(CCacheFile& cache);
    } cases[] = {
        {"first write", [](CCacheFile& c) { auto b = Block(7, 7); return c.Write(b, 128, nullptr, false); }},
        {"emptying", [](CCacheFile& c) { return c.RefreshCache(); }},
        {"saving close", [](CCacheFile& c) { return c.Close(false, false, nullptr); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CCacheFile cache(m_Server);
        ASSERT_TRUE(Make(cache));
        const uint64_t made = LE64(Index(), 32);
        EXPECT_GE(made + 5, uint64_t(std::time(nullptr)));
        PokeLE64(CachePath() + ".idx", 32, 1000);
        ASSERT_TRUE(c.act(cache));
        EXPECT_GE(LE64(Index(), 32), made);
        EXPECT_EQ(LE64(Index(), 40), 1234u);  // the base write time stays
        cache.Close(true, true, nullptr);
    }
}

// A creation that fails midway takes away what it made: no stray file
// blocks the name or passes for a cache later.
TEST_F(CacheFile, FailedCreateLeavesNoFiles)
{
    const std::string data = CachePath(), index = CachePath() + ".idx";
    CCacheFile cache(m_Server);
    ASSERT_EQ(::mkdir(index.c_str(), 0755), 0);  // the index cannot be made
    EXPECT_FALSE(cache.Create(W(data), kDisk, 0, nullptr));
    EXPECT_FALSE(IsFile(boost::filesystem::path(data)));
    ASSERT_EQ(::rmdir(index.c_str()), 0);

    struct rlimit old;
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 100;  // the head cannot be written
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool made = cache.Create(W(data), kDisk, 0, nullptr);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_FALSE(made);
    EXPECT_FALSE(cache.IsOpen());
    EXPECT_FALSE(IsFile(boost::filesystem::path(data)));
    EXPECT_FALSE(IsFile(boost::filesystem::path(index)));
}

// The target's end of writing (its flush) comes while the cache still
// holds every block: a crash between the two loses nothing.
TEST_F(CacheFile, MergeFlushesTheTargetBeforeTheCacheLetsGo)
{
    class CFlushWatch : public CPatternDisk
    {
    public:
        CFlushWatch(CiSCSIServer& server, std::string path) : CPatternDisk(server, kDisk), m_Path(std::move(path)) {}
        void WriteEnd(bool, CFileIndex*) override
        {
            struct stat info;
            m_DataAtEnd.push_back(::stat(m_Path.c_str(), &info) == 0 ? int64_t(info.st_size) : -1);
        }
        std::string m_Path;
        std::vector<int64_t> m_DataAtEnd;
    };
    CCacheFile cache(m_Server);
    ASSERT_TRUE(Make(cache));
    for (uint32_t b = 0; b < 4; ++b)
    {
        auto block = Block(b, uint8_t(b + 1));
        ASSERT_TRUE(cache.Write(block, 128, nullptr, false));
    }
    CFlushWatch target(m_Server, CachePath());
    cache.m_pDownDisk = &target;  // only a merge into its own down disk empties it
    _writebackcommand command;
    ASSERT_TRUE(cache.WriteToDownDisk(&command, &target, nullptr));
    EXPECT_EQ(target.m_DataAtEnd, std::vector<int64_t>{4 * int64_t(kB)});
    EXPECT_EQ(Data().size(), 0u);
}
}  // namespace
