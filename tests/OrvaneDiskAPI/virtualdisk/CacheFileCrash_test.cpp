// A client writing to a kept cache is killed with SIGKILL at random points,
// 100 times over the same cache: each time the cache opens again and every
// sector whose write had returned reads back; a sector whose write was cut
// short reads as before or after it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <map>
#include <random>
#include <set>

#include "tests/OrvaneDiskAPI/virtualdisk/CacheFixture.h"

namespace
{
constexpr uint64_t kCapacity = 32 * kMiB;
constexpr uint32_t kBlocks = kCapacity / kB;
constexpr int kRuns = 100;

struct Note
{
    uint32_t block;
    uint8_t from, to, fill, done;
};

// What a sector may read: the down disk's bytes (0) or a fill; two values
// while a write to it was cut short.
struct Expect
{
    uint8_t now = 0;
    uint8_t other = 0;
    bool open = false;
};

class CacheCrash : public CacheFixture
{
protected:
    // Reads reuse one block: fresh buffers in the parent would each cost
    // copy-on-write faults after every fork.
    CacheCrash() { m_Server.GetSectorPool()->Unload(); }

    [[noreturn]] void Writer(int fd, unsigned seed)
    {
        std::mt19937 rng(seed);
        CPatternDisk down(m_Server, kCapacity);
        CCacheFile cache(m_Server);
        if (!cache.Open(W(CachePath())))
            _exit(3);
        cache.m_pDownDisk = &down;
        const Note ready{0xFFFFFFFFu, 0, 0, 0, 0};
        if (::write(fd, &ready, sizeof(ready)) != sizeof(ready))
            _exit(4);
        auto block = std::make_shared<CSector4K>();
        for (int i = 0; i < 100000; ++i)
        {
            const uint8_t from = uint8_t(rng() % 2 ? 0 : rng() % 128);
            const uint8_t to = uint8_t(from + 1 + rng() % (128 - from));
            Note note{uint32_t(rng() % kBlocks), from, to, uint8_t(rng() | 1), 0};
            if (::write(fd, &note, sizeof(note)) != sizeof(note))
                _exit(4);
            // One block for all writes: a fresh buffer each time makes the
            // writer slow to start and to tear down.
            block->ClearData(false);
            std::memset(block->GetDataPtrForWrite(), note.fill, kB);
            block->m_BlockNum = note.block;
            for (uint32_t s = from; s < to; ++s)
                block->m_SectorMap[s / 8] |= uint8_t(0x80u >> (s % 8));
            if (!cache.Write(block, to - from, nullptr, false))
                _exit(5);
            note.done = 1;
            if (::write(fd, &note, sizeof(note)) != sizeof(note))
                _exit(4);
        }
        _exit(0);
    }

    bool Check(CCacheFile& cache, uint32_t b, const std::array<Expect, 128>& sectors)
    {
        std::shared_ptr<CSector4K>& out = m_Out;
        if (!cache.Read(b, m_Pool, out, 128, nullptr, nullptr))
            return false;
        for (uint32_t s = 0; s < 128; ++s)
        {
            auto is = [&](uint8_t fill) { return fill ? SectorIs(*out, s, fill) : SectorIsDown(*out, s); };
            const Expect& e = sectors[s];
            if (!is(e.now) && !(e.open && is(e.other)))
            {
                ADD_FAILURE() << "block " << b << " sector " << s << " wanted " << int(e.now);
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<CSector4K> m_Out = std::make_shared<CSector4K>();
};

TEST_F(CacheCrash, KilledWritersLoseNoAcknowledgedWrite)
{
    {
        CCacheFile cache(m_Server);
        ASSERT_TRUE(cache.Create(W(CachePath()), kCapacity, 0, nullptr));
    }
    std::map<uint32_t, std::array<Expect, 128>> expected;
    std::mt19937 rng(20261217);
    int killedWriting = 0, killedInFirstWrite = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        const unsigned seed = unsigned(rng());
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ::close(pipeFd[0]);
            Writer(pipeFd[1], seed);
        }
        ::close(pipeFd[1]);
        std::set<uint32_t> touched;
        bool inFlight = false, inFirst = false;
        auto take = [&](const Note& note) {
            inFlight = !note.done;
            inFirst = inFlight && !expected.count(note.block);
            touched.insert(note.block);
            auto& sectors = expected[note.block];
            for (uint32_t s = note.from; s < note.to; ++s)
            {
                Expect& e = sectors[s];
                if (note.done)
                    e = Expect{note.fill, 0, false};
                else
                    e = Expect{note.fill, e.now, true};
            }
        };
        Note note;
        ASSERT_EQ(::read(pipeFd[0], &note, sizeof(note)), ssize_t(sizeof(note)));
        for (int wanted = 1 + int(rng() % 3); wanted > 0;)
        {
            ASSERT_EQ(::read(pipeFd[0], &note, sizeof(note)), ssize_t(sizeof(note)));
            take(note);
            wanted -= note.done;
        }
        ::usleep(useconds_t(rng() % 2000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);
        while (::read(pipeFd[0], &note, sizeof(note)) == sizeof(note))
            take(note);
        ::close(pipeFd[0]);
        killedWriting += inFlight;
        killedInFirstWrite += inFirst;

        CPatternDisk down(m_Server, kCapacity);
        CCacheFile cache(m_Server);
        ASSERT_TRUE(cache.Open(W(CachePath())));
        cache.m_pDownDisk = &down;
        // Every tenth run checks the whole cache, the others what they touched.
        for (auto& [b, sectors] : expected)
        {
            if (run % 10 == 9 || touched.count(b))
            {
                ASSERT_TRUE(Check(cache, b, sectors));
            }
        }
        EXPECT_EQ(cache.GetImageSize(), cache.GetBlockCount() * kB);
        cache.Close(true, false, nullptr);
        // What a cut-short write left is settled now: whatever it reads.
        CCacheFile again(m_Server);
        ASSERT_TRUE(again.Open(W(CachePath())));
        again.m_pDownDisk = &down;
        for (auto& [b, sectors] : expected)
        {
            if (!touched.count(b))
                continue;
            std::shared_ptr<CSector4K>& out = m_Out;
            ASSERT_TRUE(again.Read(b, m_Pool, out, 128, nullptr, nullptr));
            for (uint32_t s = 0; s < 128; ++s)
                if (sectors[s].open)
                    sectors[s] = Expect{SectorIs(*out, s, sectors[s].now) ? sectors[s].now : sectors[s].other};
        }
        again.Close(true, false, nullptr);
    }
    // The loop exercised what it claims: kills inside writes, some of them first writes.
    EXPECT_GT(killedWriting, kRuns / 4);
    EXPECT_GT(killedInFirstWrite, 3);
}
}  // namespace
