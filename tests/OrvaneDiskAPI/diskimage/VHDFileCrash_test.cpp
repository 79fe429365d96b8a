// A writer process killed with SIGKILL at random points while it adds
// blocks to an image with its SHA-1 index: afterwards the image opens (for
// us and for qemu), every block whose write had returned reads back, and
// no index entry vouches for bytes that changed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <random>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/diskimage/VHDFixture.h"

namespace
{
constexpr uint64_t kCapacity = 8 * kMiB;
constexpr uint32_t kBlocks = kCapacity / kB;
constexpr int kRuns = 100;

// What the writer reports through its pipe: a write begun, a write done.
struct Note
{
    uint32_t block;
    uint8_t fill;
    uint8_t done;
};

class VHDCrash : public VHDFixture
{
protected:
    // Plain blocks are enough here, and a smaller process forks faster.
    VHDCrash() { m_Server.GetSectorPool()->Unload(); }

    // The writer: writes random blocks until killed, reporting each write.
    [[noreturn]] void Writer(int fd, unsigned seed)
    {
        std::mt19937 rng(seed);
        CFileIndex index;
        CVHDFile disk(m_Server);
        if (!index.Open(CFileIndex::GenIndexFilePath(m_Image), false, false) || !disk.Open(utf82ws(m_Image.string())))
            _exit(3);
        const Note ready{0xFFFFFFFFu, 0, 0};
        if (::write(fd, &ready, sizeof(ready)) != sizeof(ready))
            _exit(4);
        for (int i = 0; i < 100000; ++i)
        {
            Note note{uint32_t(rng() % kBlocks), uint8_t(rng() | 1), 0};
            if (::write(fd, &note, sizeof(note)) != sizeof(note))
                _exit(4);
            auto block = Block(note.block, note.fill);
            if (!disk.Write(block, 128, &index, rng() % 2 == 0))
                _exit(5);
            note.done = 1;
            if (::write(fd, &note, sizeof(note)) != sizeof(note))
                _exit(4);
            if (rng() % 16 == 0)
                disk.WriteEnd(rng() % 2 == 0, &index);
        }
        _exit(0);
    }

    boost::filesystem::path m_Image = m_Dir / "crash.vhd";
};

TEST_F(VHDCrash, KilledWritersLeaveReadableImagesAndHonestIndexes)
{
    const bool qemu = HavePeer("qemu-img");
    {
        CFileIndex index;
        ASSERT_TRUE(index.Create(CFileIndex::GenIndexFilePath(m_Image), true));
        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Create(utf82ws(m_Image.string()), kCapacity, 0, &index));
        disk.Close(false, false, &index);
    }
    std::map<uint32_t, uint8_t> expected;  // block -> fill of its last finished write
    // Blocks whose last write was cut short: they may hold new bytes under
    // a bitmap that does not mark them yet, which qemu (it ignores bitmaps
    // when reading) shows and we do not.
    std::set<uint32_t> uncertain;
    std::mt19937 rng(20261217);
    int killedWriting = 0;
    for (int run = 0; run < kRuns; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        int pipeFd[2];
        ASSERT_EQ(::pipe(pipeFd), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            ::close(pipeFd[0]);
            Writer(pipeFd[1], unsigned(rng()));
        }
        ::close(pipeFd[1]);
        bool inFlight = false;  // the last note was a write begun
        auto take = [&](const Note& note) {
            inFlight = !note.done;
            if (note.done)
            {
                expected[note.block] = note.fill;
                uncertain.erase(note.block);
            }
            else
            {
                expected.erase(note.block);  // in flight: old, new or a mix
                uncertain.insert(note.block);
            }
        };
        Note note;
        ASSERT_EQ(::read(pipeFd[0], &note, sizeof(note)), ssize_t(sizeof(note)));  // ready
        // Killed at a random point after a few finished writes, whatever
        // the speed of the machine.
        for (int wanted = 1 + int(rng() % 3); wanted > 0;)
        {
            ASSERT_EQ(::read(pipeFd[0], &note, sizeof(note)), ssize_t(sizeof(note)));
            take(note);
            wanted -= note.done;
        }
        ::usleep(useconds_t(rng() % 3000));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << WEXITSTATUS(status);
        while (::read(pipeFd[0], &note, sizeof(note)) == sizeof(note))
            take(note);
        ::close(pipeFd[0]);
        killedWriting += inFlight;

        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Open(utf82ws(m_Image.string())));
        for (const auto& [block, fill] : expected)
        {
            std::shared_ptr<CSector4K> out;
            ASSERT_TRUE(disk.Read(block, m_Pool, out, 128, nullptr, nullptr));
            ASSERT_TRUE(out->IsMapFull()) << "block " << block;
            const uint8_t* d = out->GetDataPtrForRead();
            ASSERT_EQ(d[0], fill) << "block " << block;
            ASSERT_EQ(d[kB - 1], fill) << "block " << block;
        }

        // Every value the index holds is the SHA-1 of the bytes there now.
        CFileIndex index;
        ASSERT_TRUE(index.Open(CFileIndex::GenIndexFilePath(m_Image), true, false));
        CFileMapping file;
        ASSERT_TRUE(file.Open(m_Image, false));
        const uint64_t size = uint64_t(file.Length());
        MappedRegionPtr view;
        ASSERT_TRUE(file.Map(0, size_t(size), view));
        const auto* bytes = static_cast<const uint8_t*>(view->get_address());
        for (uint64_t at = 0; at + kB <= size; at += kB)
        {
            uint32_t stored[5], now[5];
            if (!index.ReadKnownSHA1(at, kB, stored))
                continue;
            calcu_sha1(bytes + at, kB, now);
            ASSERT_EQ(0, std::memcmp(stored, now, 20)) << "file block " << at / kB;
        }
        if (qemu && run % 10 == 9)
        {
            std::string ours = Dump(disk);
            PeerResult r = RunPeer("qemu-img convert -O raw --image-opts driver=vpc,force_size_calc=current_size,"
                                   "file.filename=" + m_Image.string() + " " + Quote(m_Dir.File("crash.raw")));
            ASSERT_EQ(r.status, 0) << r.output;
            std::string theirs = FileBytes(m_Dir / "crash.raw");
            ASSERT_EQ(theirs.size(), ours.size());
            for (uint32_t b = 0; b < kBlocks; ++b)
            {
                if (uncertain.count(b))
                    continue;
                ASSERT_EQ(theirs.compare(uint64_t(b) * kB, kB, ours, uint64_t(b) * kB, kB), 0) << "block " << b;
            }
        }
    }
    // The loop exercised what it claims: kills inside writes.
    EXPECT_GT(killedWriting, kRuns / 4);
}
}  // namespace
