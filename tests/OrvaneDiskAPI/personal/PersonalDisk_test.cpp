// Personal disk files: the record's time and size check, the deletion of
// listed cache files and the rebuild of the history list.
#include "OrvaneDiskAPI/personal/PersonalDisk.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "tests/OrvaneDiskAPI/personal/PersonalFixture.h"

namespace fs = boost::filesystem;

namespace
{

class PersonalDiskTest : public ::testing::Test
{
protected:
    // A cache data file with its index.
    void Pair(const std::string& name)
    {
        // Every cache data file gets its ".idx" companion, because the rebuild lists only entries
        // whose data file and index both exist (see the "single" files in the rebuild cases).
        Touch(m_Dir / name);
        Touch(m_Dir / (name + ".idx"));
    }
    // Cache files are named from the image stem, e.g. image "alice.vhd" with entry "100" gives
    // "alice_100.cache" beside it.
    std::wstring Image(const std::string& name = "alice.vhd") const { return (m_Dir / name).wstring(); }

    // m_Tmp must stay declared before m_Dir and m_Log: members initialise in declaration order,
    // and both read m_Tmp.path().
    CTempDir m_Tmp{"personal-disk"};
    fs::path m_Dir = m_Tmp.path() / "p";
    CLogCapture m_Log{m_Tmp.path()};
};

TEST_F(PersonalDiskTest, CheckLastWriteTimeFollowsTheImageFile)
{
    // The record starts with nonzero time and size so that the reset to 0 is visible.
    PERSONAL_DISK_STATUS status;
    status.m_tLastWriteTime = 5;
    status.m_nPersonDiskFileSize = 7;
    // No image: time and size become 0, once.
    EXPECT_TRUE(status.CheckLastWriteTimeOnClose(false));
    EXPECT_EQ(status.m_tLastWriteTime, 0);
    EXPECT_EQ(status.m_nPersonDiskFileSize, 0u);
    // With no image path, the first call zeroes the record and returns true; the second finds it
    // already at 0 and returns false even with touch set, so the return value reports a change to
    // the record.
    EXPECT_FALSE(status.CheckLastWriteTimeOnClose(true));

    Touch(m_Dir / "alice.vhd", "12345");
    // Back-dating the file by 1000 s lets the later touch be told apart from it: the new time must
    // reach old + 1000.
    const int64_t old = static_cast<int64_t>(std::time(nullptr)) - 1000;
    ASSERT_TRUE(LastWriteTime(m_Dir / "alice.vhd", old));
    status.m_sPersonDisk = Image();
    EXPECT_TRUE(status.CheckLastWriteTimeOnClose(false));
    EXPECT_EQ(status.m_tLastWriteTime, old);
    // The record takes the file's own time and its 5-byte size, and a repeat call finds nothing to
    // change.
    EXPECT_EQ(status.m_nPersonDiskFileSize, 5u);
    EXPECT_FALSE(status.CheckLastWriteTimeOnClose(false));

    // Touch with an unchanged time moves file and record to now.
    EXPECT_TRUE(status.CheckLastWriteTimeOnClose(true));
    EXPECT_GE(status.m_tLastWriteTime, old + 1000);
    EXPECT_EQ(LastWriteTime(m_Dir / "alice.vhd"), status.m_tLastWriteTime);
}

TEST_F(PersonalDiskTest, SamePathInOtherCaseChangesNothing)
{
    Pair("alice_100.cache");
    PERSONAL_DISK_STATUS status;
    status.m_sPersonDisk = Image();
    status.m_sPersonDiskHistory = L"100";
    status.m_sPersonDiskWriteback = L"7";
    // The new path differs from the current one only in case, so it counts as the same image:
    // history, writeback and the listed cache files all stay.
    CPersonalDisk::UpdatePersonalDisk(&status, Image("ALICE.VHD"), 0);
    EXPECT_EQ(status.m_sPersonDisk, Image());
    EXPECT_EQ(status.m_sPersonDiskHistory, L"100");
    EXPECT_EQ(status.m_sPersonDiskWriteback, L"7");
    EXPECT_TRUE(fs::exists(m_Dir / "alice_100.cache"));
}

TEST_F(PersonalDiskTest, RebuildListsCompletePairsOfTheImageSortedAsText)
{
    // First case: alice_300 has no index, alice.cache.txt does not end in ".cache" after a stem
    // prefix and bob_1 has another prefix, leaving "100;200"; second case shows text order, so
    // "1000" sorts before "200".
    struct Case
    {
        std::vector<std::string> pairs;
        std::vector<std::string> single;  // without index
        std::wstring history;
    } cases[] = {
        {{"alice_200.cache", "alice_100.cache", "bob_1.cache"}, {"alice_300.cache", "alice.cache.txt"}, L"100;200"},
        {{"alice_1000.cache", "alice_200.cache"}, {}, L"1000;200"},
        // The prefix compares without case; an empty or unsafe rest is left out.
        {{"Alice_7.cache", "alice_.cache", "alice_a..b.cache"}, {}, L"7"},
    };
    for (const Case& c : cases)
    {
        // The folder is emptied between cases so one case's files never join the next scan.
        fs::remove_all(m_Dir);
        for (const std::string& name : c.pairs)
            Pair(name);
        for (const std::string& name : c.single)
            Touch(m_Dir / name);
        PERSONAL_DISK_STATUS status;
        // A writeback entry is set so the test shows the rebuild clears it, while the unset
        // m_sPersonDisk becomes the new image.
        status.m_sPersonDiskWriteback = L"9";
        CPersonalDisk::UpdatePersonalDisk(&status, Image(), 0);
        EXPECT_EQ(status.m_sPersonDisk, Image());
        EXPECT_EQ(status.m_sPersonDiskHistory, c.history);
        EXPECT_EQ(status.m_sPersonDiskWriteback, L"");
    }
}

TEST_F(PersonalDiskTest, ResetDeletesListedFilesAndDoesNotRescan)
{
    for (const char* name : {"alice_100.cache", "alice_200.cache", "alice_300.cache", "alice_400.cache"})
        Pair(name);
    PERSONAL_DISK_STATUS status;
    status.m_sPersonDisk = Image();
    // The empty entry between ";;" names no file and is skipped, so only two history removals are
    // logged; flag 1 deletes what is listed without rescanning, so unlisted alice_400 survives and
    // the history stays empty.
    status.m_sPersonDiskHistory = L"100;;200";
    status.m_sPersonDiskWriteback = L"300";
    CPersonalDisk::UpdatePersonalDisk(&status, Image(), 1);
    for (const char* name : {"alice_100.cache", "alice_200.cache", "alice_300.cache"})
    {
        EXPECT_FALSE(fs::exists(m_Dir / name)) << name;
        EXPECT_FALSE(fs::exists(m_Dir / (std::string(name) + ".idx"))) << name;
    }
    EXPECT_TRUE(fs::exists(m_Dir / "alice_400.cache"));
    EXPECT_EQ(status.m_sPersonDiskHistory, L"");
    EXPECT_EQ(status.m_sPersonDiskWriteback, L"");
    EXPECT_EQ(m_Log.Count("Personal disk removed history file"), 2);
    EXPECT_EQ(m_Log.Count("Personal disk removed writeback file"), 1);
}

TEST_F(PersonalDiskTest, EntriesThatLeaveTheFolderAreSkippedAndLogged)
{
    // Each canary sits where an unchecked entry would point.
    fs::create_directories(m_Dir / "alice_");
    Pair("alice_../x.cache");
    Touch(m_Tmp.path() / "canary.cache", "canary");
    Touch(m_Tmp.path() / "canary.cache.idx", "canary");
    Pair("alice_100.cache");
    // Hashes, not just existence, catch a target that was overwritten or truncated rather than
    // deleted.
    const std::string before = Sha256(m_Tmp.path() / "canary.cache") + Sha256(m_Dir / "alice_../x.cache");

    PERSONAL_DISK_STATUS status;
    status.m_sPersonDisk = Image();
    status.m_sPersonDiskHistory = L"../x;100";
    status.m_sPersonDiskWriteback = L"/../../canary";
    // Moving to another image deletes the old image's listed files: safe entry 100 goes, while
    // "../x" and "/../../canary" are skipped with one log line each.
    CPersonalDisk::UpdatePersonalDisk(&status, Image("other.vhd"), 0);

    EXPECT_EQ(Sha256(m_Tmp.path() / "canary.cache") + Sha256(m_Dir / "alice_../x.cache"), before);
    EXPECT_TRUE(fs::exists(m_Tmp.path() / "canary.cache.idx"));
    EXPECT_TRUE(fs::exists(m_Dir / "alice_../x.cache.idx"));
    EXPECT_FALSE(fs::exists(m_Dir / "alice_100.cache"));
    EXPECT_EQ(m_Log.Count("entry that names no file beside"), 2);
    EXPECT_EQ(status.m_sPersonDisk, Image("other.vhd"));
}

TEST(PersonalDiskEntry, SafeEntriesNameOneFileBesideTheImage)
{
    struct Case
    {
        std::wstring entry;
        bool safe;
    } cases[] = {{L"100", true},    {L"a.b", true},  {L"", false},         {L"..", false},
                 {L"../x", false},  {L"a/b", false}, {std::wstring(L"a\0b", 3), false}};
    for (const Case& c : cases)
        EXPECT_EQ(CPersonalDisk::IsSafeEntry(c.entry), c.safe) << c.entry.size();
    // The path joins the image's folder, its stem, "_", the entry and ".cache".
    EXPECT_EQ(CPersonalDisk::CacheFilePath(L"/p/alice.vhd", L"100"), L"/p/alice_100.cache");
}

}  // namespace
