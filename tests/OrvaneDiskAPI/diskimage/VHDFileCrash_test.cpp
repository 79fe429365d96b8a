// A writer process killed with SIGKILL at random points while it adds
// blocks to an image with its SHA-1 index: afterwards the image opens (for
// us and for qemu), every block whose write had returned reads back, and
// no index entry vouches for bytes that changed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/diskimage/CrashHarness.h"
#include "tests/OrvaneDiskAPI/diskimage/VHDFixture.h"

namespace
{
constexpr uint64_t kCapacity = 8 * kMiB;
constexpr uint32_t kBlocks = kCapacity / kB;
constexpr int kRuns = 100;

class VHDCrash : public VHDFixture
{
protected:
    // Plain blocks are enough here, and a smaller process forks faster.
    VHDCrash() { m_Server.GetSectorPool()->Unload(); }

    // The child's side: image and index opened, then block writes with the
    // index (hashed now or later), an end of writing every sixteenth.
    imagetest::CrashWriter StartWriter(uint32_t generation, uint32_t seed)
    {
        auto index = std::make_shared<CFileIndex>();
        auto disk = std::make_shared<CVHDFile>(m_Server);
        if (!index->Open(CFileIndex::GenIndexFilePath(m_Image), false, false) ||
            !disk->Open(utf82ws(m_Image.string())))
            return {};
        auto rng = std::make_shared<std::mt19937>(seed);
        return [index, disk, rng, generation](uint32_t step, uint32_t b) {
            auto block = imagetest::MakeBlock(b, generation);
            if (!disk->Write(block, 128, index.get(), (*rng)() % 2 == 0))
                return false;
            if (step % 16 == 15)
                disk->WriteEnd((*rng)() % 2 == 0, index.get());
            return true;
        };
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
    std::map<uint32_t, uint32_t> expected;  // block -> generation of its last finished write
    // Blocks whose last write was cut short: they may hold new bytes under
    // a bitmap that does not mark them yet, which qemu (it ignores bitmaps
    // when reading) shows and we do not.
    std::set<uint32_t> uncertain;
    std::mt19937 rng(20261217);
    uint8_t pattern[kB];
    for (uint32_t run = 1; run <= kRuns; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        const uint32_t seed = rng();
        ASSERT_NO_FATAL_FAILURE(imagetest::KillWriterRun([&] { return StartWriter(run, seed); }, kBlocks, run, rng,
                                                         expected, &uncertain));

        CVHDFile disk(m_Server);
        ASSERT_TRUE(disk.Open(utf82ws(m_Image.string())));
        for (const auto& [block, generation] : expected)
        {
            std::shared_ptr<CSector4K> out;
            ASSERT_TRUE(disk.Read(block, m_Pool, out, 128, nullptr, nullptr));
            ASSERT_TRUE(out->IsMapFull()) << "block " << block;
            imagetest::Pattern(block, generation, pattern);
            ASSERT_EQ(std::memcmp(out->GetDataPtrForRead(), pattern, kB), 0) << "block " << block;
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
        if (qemu && run % 10 == 0)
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
    EXPECT_FALSE(expected.empty());
}
}  // namespace
