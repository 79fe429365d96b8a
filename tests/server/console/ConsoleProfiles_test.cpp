// The console's profile commands through the stand-in console over
// loopback, against a console service running the process's core on the
// settings of a temporary program folder.
#include "tests/server/console/ConsoleFixture.h"

namespace fs = boost::filesystem;

namespace
{

class ConsoleProfilesTest : public ConsoleServiceTest
{
protected:
    // The zip that a profile named name is stored as, under the folder's Profile directory.
    fs::path Archive(const std::string& name) { return m_Dir.path() / "Profile" / (name + ".zip"); }
    // An MD5 of every file under the folder, sorted by path, so any added, removed or altered file
    // changes the text.
    std::string Stamp() { return Shell("cd '" + m_Dir.path().string() + "' && find . -type f | sort | xargs md5sum"); }
};

TEST_F(ConsoleProfilesTest, SaveRenameAndDeleteAnswerAndRefreshTheProfileList)
{
    // Saving lab answers 1, saving it again answers 0, and an empty name answers 0. The two
    // renames answer 1. 153 on lab then answers 0, while on office it answers 1, which the next
    // check confirms by the missing archive.
    EXPECT_EQ(Console("ask 98 0 99 lab - ask 98 0 99 lab - ask 98 0 99 - - ask 98 0 99 office lab "
                      "ask 98 0 99 - office ask 153 0 154 lab - ask 153 0 154 office -"),
              "login 1\nreply 99 1\nreply 99 0\nreply 99 0\nreply 99 1\nreply 99 1\nreply 154 0\nreply 154 1\nopen\n");
    EXPECT_FALSE(fs::exists(Archive("office")));

    // After this save, the archive holds exactly the three .set files, as listed below.
    ASSERT_EQ(Console("ask 98 0 99 lab -"), "login 1\nreply 99 1\nopen\n");
    EXPECT_EQ(Shell("zipinfo -1 '" + Archive("lab").string() + "' | sort"),
              "OrvaneAdmin.set\nOrvaneDisk.set\nOrvaneDiskAPI.set\n");
    const std::shared_ptr<CiSCSIServer> core = AcquireIscsiServer();
    ASSERT_TRUE(core);
    // The option tree is read under its own mutex.
    boost::mutex::scoped_lock lock(core->m_Option.m_Mutex);
    EXPECT_EQ(core->m_Option.m_pOption->GetItemData(OPT_Profiles), L"lab");
}

TEST_F(ConsoleProfilesTest, NamesLeavingTheFolderTouchNothing)
{
    ASSERT_EQ(Console("ask 98 0 99 lab -"), "login 1\nreply 99 1\nopen\n");
    const std::string before = Stamp();
    // Names with "..", a slash, or an old name outside the folder all answer 0.
    EXPECT_EQ(Console("ask 98 0 99 ../x - ask 98 0 99 a/b - ask 98 0 99 x ../lab ask 98 0 99 .. - "
                      "ask 153 0 154 ../lab - ask 100 0 101 ../Profile/lab -"),
              "login 1\nreply 99 0\nreply 99 0\nreply 99 0\nreply 99 0\nreply 154 0\nreply 101 0\nopen\n");
    // The files and their contents are unchanged, and the service still reports status 1.
    EXPECT_EQ(Stamp(), before);
    EXPECT_EQ(m_Server->ServiceStatus(), 1);
}

TEST_F(ConsoleProfilesTest, LoadRestartsTheCoreOnTheProfilesFiles)
{
    ASSERT_EQ(Console("ask 98 0 99 lab -"), "login 1\nreply 99 1\nopen\n");
    // The admin file is overwritten so that the extraction on load can be seen.
    WriteText(m_Dir.path() / "OrvaneAdmin.set", "changed since");
    // The restart's notice "result 0 12" comes before the load's answer of 1.
    EXPECT_EQ(Console("ask 100 0 101 lab -"), "login 1\nresult 0 12\nreply 101 1\nopen\n");
    // The file is back to the content it had when lab was saved.
    EXPECT_EQ(ReadText(m_Dir.path() / "OrvaneAdmin.set"), "admin settings");
    // The restart finishes in the background, so the test waits for status 1.
    ASSERT_TRUE(WaitUntil([&] { return m_Server->ServiceStatus() == 1; }, std::chrono::seconds(30)));

    // Stopped: nothing is extracted and the core stays stopped.
    WriteText(m_Dir.path() / "OrvaneAdmin.set", "changed again");
    ASSERT_EQ(ORVANEDISK_iSCSI_Close(0), 1);
    // With the core stopped, both the load of lab and the 100 with param 2 = 1 answer 0.
    EXPECT_EQ(Console("ask 100 0 101 lab - ask 100 1 101 - -"), "login 1\nreply 101 0\nreply 101 0\nopen\n");
    EXPECT_EQ(ReadText(m_Dir.path() / "OrvaneAdmin.set"), "changed again");
    EXPECT_EQ(ORVANEDISK_iSCSI_IsStarted(), 0);
}

TEST_F(ConsoleProfilesTest, ResetWithoutTheAdminFileRestartsButAnswersZero)
{
    fs::remove(m_Dir.path() / "OrvaneAdmin.set");
    const std::string out = Console("ask 100 1 101 - -");
    // The restart's own notice comes first; whether the default settings
    // start depends on the machine's free ports.
    EXPECT_NE(out.find("result "), std::string::npos) << out;
    EXPECT_NE(out.find("reply 101 0\nopen\n"), std::string::npos) << out;
    // The reset with no admin file writes no OrvaneDisk.set.
    EXPECT_FALSE(fs::exists(m_Dir.path() / "OrvaneDisk.set"));
}

}  // namespace
