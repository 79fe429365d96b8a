// The mapping wrapper never throws: failures come back as results with the
// system error number; views outlive the mapping that made them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/RandomBytes.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "tests/support/TestSupport.h"

namespace
{
TEST(FileMapping, FailuresAreResultsWithTheErrorNumber)
{
    CTempDir dir;
    CFileMapping mapping;
    // A missing file gives ENOENT through LastError, and an unopened mapping refuses Map.
    EXPECT_FALSE(mapping.Open(dir / "missing", false));
    EXPECT_EQ(mapping.LastError(), ENOENT);
    EXPECT_FALSE(mapping.IsOpen());
    MappedRegionPtr view;
    EXPECT_FALSE(mapping.Map(0, 512, view));

    WriteText(dir / "f", std::string(8192, 'a'));
    ASSERT_TRUE(mapping.Open(dir / "f", false));
    EXPECT_FALSE(mapping.Map(0, 0, view));  // "to the end" is not a length
    EXPECT_FALSE(mapping.SetLength(4096));   // read-only
    // The fault hook fails only maps at offset 4096. A failed Map leaves view null while offset 0
    // still maps, and the hook is cleared afterwards so later tests map normally.
    SetMapFault([](uint64_t offset, size_t) { return offset == 4096; });
    EXPECT_FALSE(mapping.Map(4096, 512, view));
    EXPECT_TRUE(view == nullptr);
    EXPECT_TRUE(mapping.Map(0, 512, view));
    SetMapFault(nullptr);
}

TEST(FileMapping, ViewsSurviveTheMappingAndWritesReachTheFile)
{
    CTempDir dir;
    WriteText(dir / "f", std::string(8192, 'a'));
    MappedRegionPtr view;
    {
        CFileMapping mapping;
        ASSERT_TRUE(mapping.Open(dir / "f", true));
        ASSERT_TRUE(mapping.Map(4097, 10, view));  // unaligned offsets are fine
        EXPECT_EQ(mapping.Length(), 8192);
        // The file grows to 16384 while a view is still live.
        ASSERT_TRUE(mapping.SetLength(16384));
    }
    // The view is written after its mapping was destroyed, and Flush pushes its first two bytes to
    // the file.
    std::memcpy(view->get_address(), "XY", 2);
    EXPECT_TRUE(CFileMapping::Flush(view, 0, 2, false));
    view.reset();
    std::string bytes = ReadText(dir / "f");
    ASSERT_EQ(bytes.size(), 16384u);
    // The view began at byte 4097, so "XY" lands one byte past 4096.
    EXPECT_EQ(bytes.substr(4096, 4), "aXYa");
    EXPECT_TRUE(SyncFileSystem(dir / "f"));
    EXPECT_FALSE(SyncFileSystem(dir / "missing"));
    // -1 names no descriptor, so that sync fails.
    EXPECT_FALSE(SyncFileSystem(-1));
}

TEST(RandomBytes, FillsEveryByteAndDiffersBetweenDraws)
{
    uint8_t a[64], b[64];
    std::memset(a, 0, sizeof(a));
    std::memset(b, 0, sizeof(b));
    ASSERT_TRUE(GetRandomBytes(a, sizeof(a)));
    ASSERT_TRUE(GetRandomBytes(b, sizeof(b)));
    // Two 64-byte draws are compared, and a zero-length request still succeeds.
    EXPECT_NE(0, std::memcmp(a, b, sizeof(a)));
    EXPECT_TRUE(GetRandomBytes(a, 0));
}
}  // namespace
