// Settings profiles as archives on disk, read back by unzip and zipinfo:
// what a save holds, renames and overwrites, a save that runs out of space,
// names that try to leave the profile folder, and extraction of a hostile
// archive.
#include "server/console/Profiles.h"

#include <signal.h>
#include <sys/resource.h>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/stringconvert.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{

// Each test gets a temporary folder holding three settings files and one unrelated file, with a
// store rooted at that folder; archives land in its Profile subfolder.
class ProfileStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        WriteText(m_Dir.path() / "OrvaneDisk.set", "main settings");
        WriteText(m_Dir.path() / "OrvaneDiskAPI.set", std::string(20000, 's'));
        WriteText(m_Dir.path() / "OrvaneAdmin.set", "admin");
        // The unrelated file lets a save show that it picks up only the settings files and nothing
        // else in the folder.
        WriteText(m_Dir.path() / "unrelated.txt", "not a settings file");
    }
    // A profile name maps to a zip under Profile, e.g. "lab" gives <dir>/Profile/lab.zip.
    fs::path Archive(const std::string& name) { return m_Dir.path() / "Profile" / (name + ".zip"); }
    // The entry names unzip lists, one a line, sorted.
    std::string Entries(const std::string& name)
    {
        return Shell("zipinfo -1 '" + Archive(name).string() + "' | sort");
    }
    // Every path below the folder, relative and sorted, so comparing two calls reveals any file
    // created, renamed or removed.
    std::string Files() { return Shell("cd '" + m_Dir.path().string() + "' && find . | sort"); }

    // Declared before m_Store, so the folder exists when the store is built from its path: members
    // are initialised in declaration order.
    CTempDir m_Dir;
    CProfileStore m_Store{m_Dir.path()};
};

TEST_F(ProfileStoreTest, ASaveHoldsExactlyTheExistingSettingsFilesUnderBareNames)
{
    ASSERT_TRUE(m_Store.Save(L"lab", L""));
    EXPECT_EQ(Entries("lab"), "OrvaneAdmin.set\nOrvaneDisk.set\nOrvaneDiskAPI.set\n");
    EXPECT_EQ(Shell("unzip -tq '" + Archive("lab").string() + "' >/dev/null && echo ok"), "ok\n");
    EXPECT_EQ(Shell("unzip -p '" + Archive("lab").string() + "' OrvaneDisk.set"), "main settings");
    // A successful save leaves no .tmp file beside the archive.
    EXPECT_FALSE(fs::exists(Archive("lab").string() + ".tmp"));

    // Without OrvaneAdmin.set the other two go in; a taken name is refused.
    fs::remove(m_Dir.path() / "OrvaneAdmin.set");
    ASSERT_TRUE(m_Store.Save(L"office", L""));
    EXPECT_EQ(Entries("office"), "OrvaneDisk.set\nOrvaneDiskAPI.set\n");
    // A refused save must leave the existing archive byte for byte as it was.
    const std::string before = ReadText(Archive("lab"));
    EXPECT_FALSE(m_Store.Save(L"lab", L""));
    EXPECT_TRUE(ReadText(Archive("lab")) == before);
    // An empty name with no source is refused.
    EXPECT_FALSE(m_Store.Save(L"", L""));
}

// Save(new, old) with both names renames old onto new, replacing any archive there; with only the
// second name it rewrites that archive from the current files.
TEST_F(ProfileStoreTest, RenameReplacesATargetAndOverwriteWritesAnew)
{
    ASSERT_TRUE(m_Store.Save(L"a", L""));
    WriteText(m_Dir.path() / "OrvaneDisk.set", "changed");
    ASSERT_TRUE(m_Store.Save(L"b", L""));
    ASSERT_TRUE(m_Store.Save(L"a", L"b"));  // b renamed onto a
    EXPECT_FALSE(fs::exists(Archive("b")));
    EXPECT_EQ(Shell("unzip -p '" + Archive("a").string() + "' OrvaneDisk.set"), "changed");
    // A source that does not exist fails, whether or not a new name is given.
    EXPECT_FALSE(m_Store.Save(L"c", L"missing"));
    EXPECT_FALSE(m_Store.Save(L"", L"missing"));

    WriteText(m_Dir.path() / "OrvaneDisk.set", "third");
    ASSERT_TRUE(m_Store.Save(L"", L"a"));
    EXPECT_EQ(Shell("unzip -p '" + Archive("a").string() + "' OrvaneDisk.set"), "third");
    // All three entries are present because SetUp wrote OrvaneAdmin.set again for this test.
    EXPECT_EQ(Entries("a"), "OrvaneAdmin.set\nOrvaneDisk.set\nOrvaneDiskAPI.set\n");
}

TEST_F(ProfileStoreTest, AnOverwriteThatRunsOutOfSpaceKeepsTheOldArchive)
{
    ASSERT_TRUE(m_Store.Save(L"keep", L""));
    const std::string before = ReadText(Archive("keep"));
    // A settings file that does not compress, larger than the file limit.
    Shell("head -c 200000 /dev/urandom > '" + (m_Dir.path() / "OrvaneDiskAPI.set").string() + "'");
    ASSERT_EQ(fs::file_size(m_Dir.path() / "OrvaneDiskAPI.set"), 200000u);

    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
    // process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // Only the soft limit is lowered, so the old limits can be put back.
    small.rlim_cur = 50000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool saved = m_Store.Save(L"", L"keep");
    // The limit and the handler are restored before any check, so the test's later file writes are
    // not cut short.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(saved);
    EXPECT_TRUE(ReadText(Archive("keep")) == before);
    EXPECT_FALSE(fs::exists(Archive("keep").string() + ".tmp"));
}

TEST_F(ProfileStoreTest, NamesThatLeaveTheFolderTouchNothing)
{
    ASSERT_TRUE(m_Store.Save(L"good", L""));
    WriteText(m_Dir.path() / "outside.zip", "outside");
    const std::string files = Files();
    // Each name goes through every role: new name, source, both at once, delete and extract.
    for (const wchar_t* name : {L"../outside", L"..", L".", L"a/b", L"a\\b", L"/tmp/x", L"sub/../good"})
    {
        SCOPED_TRACE(ws2utf8(name));
        EXPECT_FALSE(m_Store.Save(name, L""));
        EXPECT_FALSE(m_Store.Save(L"", name));
        EXPECT_FALSE(m_Store.Save(name, L"good"));
        EXPECT_FALSE(m_Store.Save(L"good2", name));
        EXPECT_FALSE(m_Store.Delete(name));
        EXPECT_FALSE(m_Store.Extract(name));
    }
    // An unchanged tree proves that no call created, moved or removed anything, outside.zip
    // included.
    EXPECT_EQ(Files(), files);
    EXPECT_TRUE(m_Store.Delete(L"good"));
    EXPECT_FALSE(fs::exists(Archive("good")));
    EXPECT_FALSE(m_Store.Delete(L"good"));
}

TEST_F(ProfileStoreTest, ExtractionRestoresTheFilesAndKeepsEntriesInsideTheFolder)
{
    ASSERT_TRUE(m_Store.Save(L"lab", L""));
    // The settings files are removed so that extraction has to bring them back.
    EXPECT_TRUE(m_Store.RemoveSetFiles());
    EXPECT_FALSE(m_Store.RemoveSetFiles());  // OrvaneAdmin.set is gone already
    ASSERT_TRUE(m_Store.Extract(L"lab"));
    EXPECT_EQ(ReadText(m_Dir.path() / "OrvaneDisk.set"), "main settings");
    EXPECT_EQ(ReadText(m_Dir.path() / "OrvaneAdmin.set"), "admin");

    // An archive made by python's zipfile with an entry leading out.
    const fs::path evil = Archive("evil");
    // The archive holds one entry that leads out of the folder and one valid settings entry.
    Shell("python3 -c \"import zipfile; z=zipfile.ZipFile('" + evil.string() +
          "','w'); z.writestr('../x','bad'); z.writestr('OrvaneDisk.set','evil'); z.close()\"");
    ASSERT_TRUE(fs::exists(evil));
    EXPECT_FALSE(m_Store.Extract(L"evil"));
    EXPECT_FALSE(fs::exists(m_Dir.path().parent_path() / "x"));
    // The valid entry was not written either, so the whole extraction is refused rather than only
    // the bad entry being skipped.
    EXPECT_EQ(ReadText(m_Dir.path() / "OrvaneDisk.set"), "main settings");
}

}  // namespace
