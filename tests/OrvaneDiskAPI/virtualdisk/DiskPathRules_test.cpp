// The path rules of disk editing: relative paths, sample sources inside
// their folder, targets that must not be replaced, and exclusive new names.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/virtualdisk/DiskPathRules.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;
using namespace DiskPathRules;

TEST(DiskPathRulesTest, RelativePathsLandInTheFolder)
{
    // MakeAbsolute puts a relative path under the given folder and returns an absolute path as it
    // stands. An empty path stays empty; it does not become the folder itself.
    EXPECT_EQ(MakeAbsolute(L"a/b.vhd", "/srv/boot"), L"/srv/boot/a/b.vhd");
    EXPECT_EQ(MakeAbsolute(L"/abs/b.vhd", "/srv/boot"), L"/abs/b.vhd");
    EXPECT_EQ(MakeAbsolute(L"", "/srv/boot"), L"");
    // SamePath ignores case, as the upper-case pair shows, but a longer extension still makes a
    // different path.
    EXPECT_TRUE(SamePath(L"/A/B.VHD", L"/a/b.vhd"));
    EXPECT_FALSE(SamePath(L"/a/b.vhd", L"/a/b.vhdx"));
}

TEST(DiskPathRulesTest, CopySourceMustResolveInsideTheSampleFolder)
{
    CTempDir dir;
    // SampleDiskX is a sibling folder whose name begins with "SampleDisk", so a check on the name
    // prefix alone would accept its files. The test expects them refused. link.vhd leads outside
    // the sample folder, and inner.vhd stays inside it.
    fs::create_directories(dir / "SampleDisk/sub");
    fs::create_directories(dir / "SampleDiskX");
    WriteText(dir / "SampleDisk/ok.vhd", "x");
    WriteText(dir / "SampleDisk/sub/deep.vhd", "x");
    WriteText(dir / "secret.vhd", "x");
    WriteText(dir / "SampleDiskX/near.vhd", "x");
    fs::create_symlink(dir / "secret.vhd", dir / "SampleDisk/link.vhd");
    fs::create_symlink(dir / "SampleDisk/ok.vhd", dir / "SampleDisk/inner.vhd");
    const fs::path sample = dir / "SampleDisk";
    struct Case
    {
        std::string source;
        bool ok;
    } cases[] = {
        {"ok.vhd", true},
        {"sub/deep.vhd", true},
        {"inner.vhd", true},
        {(dir / "SampleDisk/ok.vhd").string(), true},
        {"../secret.vhd", false},
        {"sub/../../secret.vhd", false},
        {"link.vhd", false},
        {"../SampleDiskX/near.vhd", false},
        {(dir / "secret.vhd").string(), false},
        {"missing.vhd", false},
        {"sub", false},
        {"", false},
    };
    // A source, relative or absolute, must resolve after links and ".." to an existing file inside
    // the sample folder. A missing file, the folder "sub" and the empty string all fail.
    for (const Case& c : cases)
    {
        fs::path out;
        EXPECT_EQ(ResolveCopySource(utf82ws(c.source), sample, out), c.ok) << c.source;
    }
    fs::path out;
    // A link that stays inside resolves to its target's canonical path, so out names the real
    // image and not the link.
    ASSERT_TRUE(ResolveCopySource(L"inner.vhd", sample, out));
    EXPECT_EQ(out, fs::canonical(dir / "SampleDisk/ok.vhd"));
}

TEST(DiskPathRulesTest, TargetsAreMissingImagesOrForeign)
{
    CTempDir config;
    CiSCSIServer server(config.path());
    CTempDir dir;
    const std::wstring image = utf82ws(dir.File("i.vhd"));
    // ORVANEDISK_Create_VHD answers 1 on success. This 32 MiB image gives the capacity that
    // ProbeTarget reports back below.
    ASSERT_EQ(ORVANEDISK_Create_VHD(server, image.c_str(), 32ull << 20), 1);
    WriteText(dir / "canary.vhd", "keep me");
    fs::create_symlink(dir / "nowhere", dir / "dangling.vhd");
    fs::create_directories(dir / "folder.vhd");

    uint64_t capacity = 0;
    int code = 0;
    // For an image, ProbeTarget fills in the format code (3 for this VHD) and the capacity. The
    // other calls pass null out-pointers.
    EXPECT_EQ(ProbeTarget(server, image, &capacity, &code), Target::Image);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(capacity, 32ull << 20);
    EXPECT_EQ(ProbeTarget(server, utf82ws(dir.File("none.vhd")), nullptr, nullptr), Target::Missing);
    // Anything present that is not an image counts as Foreign: a plain file, a dangling link or a
    // folder. A caller can tell these apart from a Missing target.
    EXPECT_EQ(ProbeTarget(server, utf82ws(dir.File("canary.vhd")), nullptr, nullptr), Target::Foreign);
    EXPECT_EQ(ProbeTarget(server, utf82ws(dir.File("dangling.vhd")), nullptr, nullptr), Target::Foreign);
    EXPECT_EQ(ProbeTarget(server, utf82ws(dir.File("folder.vhd")), nullptr, nullptr), Target::Foreign);
}

TEST(DiskPathRulesTest, NewNamesSkipTakenFilesAndSlashOnlyNamesUseTheTime)
{
    CTempDir dir;
    WriteText(dir / "Base.vhd", "");
    WriteText(dir / "Base(1).vhd", "");
    // NewFileStem drops the slash from "Ba/se". ClaimNewPath then skips Base.vhd and Base(1).vhd
    // and creates Base(2).vhd on disk, so the name is held and not only chosen.
    EXPECT_EQ(ClaimNewPath(dir.path(), NewFileStem(L"Ba/se", 0), L".vhd", 100), utf82ws(dir.File("Base(2).vhd")));
    EXPECT_TRUE(fs::exists(dir / "Base(2).vhd"));
    // With a limit of 2, and Base, Base(1) and Base(2) all taken, no name is claimed; an empty
    // string is the failure answer.
    EXPECT_EQ(ClaimNewPath(dir.path(), L"Base", L".vhd", 2), L"");

    // The time zone is pinned to UTC so the stem made from the time does not depend on the
    // machine's zone.
    setenv("TZ", "UTC", 1);
    tzset();
    // 17:28:00 on 14 December 2026, UTC.
    EXPECT_EQ(NewFileStem(L"///", 1797269280), L"20261214T172800");
    // A dangling link is a taken name too.
    fs::create_symlink(dir / "nowhere", dir / "L.vhd");
    EXPECT_EQ(ClaimNewPath(dir.path(), L"L", L".vhd", 5), utf82ws(dir.File("L(1).vhd")));
}

// Found by ClientConnect_fuzz: a restore point named "G1\0..." claimed
// "G1", and its image and its index "G1\0....vhd.sha1" were the same file.
TEST(DiskPathRulesTest, NamesWithANulNeverClaimTheirPrefix)
{
    CTempDir dir;
    // The explicit length 7 keeps the NUL and the characters after it in the wstring; the literal
    // alone would stop at "G1".
    const std::wstring withNul(L"G1\0rest", 7);
    // NewFileStem removes the NUL and keeps the text on both sides of it.
    EXPECT_EQ(NewFileStem(withNul, 0), L"G1rest");
    EXPECT_EQ(ClaimNewPath(dir.path(), NewFileStem(withNul, 0), L".vhd", 5), utf82ws(dir.File("G1rest.vhd")));
    // Given the raw name with its NUL, ClaimNewPath refuses and returns an empty string, and no
    // file "G1" is created.
    EXPECT_EQ(ClaimNewPath(dir.path(), withNul, L".vhd", 5), L"");
    EXPECT_FALSE(fs::exists(dir / "G1"));
}

// Two jobs choosing one name at once each get their own file.
TEST(DiskPathRulesTest, ConcurrentClaimsGetDistinctNames)
{
    CTempDir dir;
    // Each of the 8 threads spins until all have started, so their ClaimNewPath calls overlap as
    // closely as possible.
    constexpr int kThreads = 8;
    std::vector<std::wstring> got(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back(
            [&, t]
            {
                ++ready;
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                got[t] = ClaimNewPath(dir.path(), L"Job", L".vhd", 100);
            });
    }
    for (auto& thread : threads)
        thread.join();
    // A set collapses duplicates. Eight distinct entries with no empty string mean each thread
    // claimed a different file.
    std::set<std::wstring> distinct(got.begin(), got.end());
    EXPECT_EQ(distinct.size(), size_t(kThreads));
    EXPECT_EQ(distinct.count(L""), 0u);
}
