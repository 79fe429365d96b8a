// Settings files: both forms against an independent python reader and
// writer, the backup rule as one table, damaged input and the save steps.
#include "OrvaneDll/records/SettingsFile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <fstream>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

// unlink of a path ending in this text fails with EBUSY while it is set: a
// backup that cannot be removed, with every other step of a save working.
static std::atomic<const char*> g_FailUnlinkSuffix{nullptr};

extern "C" int unlink(const char* path)
{
    const char* suffix = g_FailUnlinkSuffix.load();
    if (suffix)
    {
        const std::size_t n = std::strlen(path), m = std::strlen(suffix);
        if (n >= m && std::strcmp(path + n - m, suffix) == 0)
        {
            errno = EBUSY;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_unlinkat, AT_FDCWD, path, 0));
}

// Syncs of folders are counted, and fail while g_FailFolderSync holds.
static std::atomic<bool> g_FailFolderSync{false};
static std::atomic<int> g_FolderSyncs{0};

extern "C" int fsync(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))
    {
        ++g_FolderSyncs;
        if (g_FailFolderSync.load())
        {
            errno = EIO;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace
{
int RunQuiet(const std::string& command)
{
    return Run(command + " >/dev/null 2>&1");
}

std::string Python(const std::string& args)
{
    return "python3 " ORVANE_TEST_SRC_DIR "/settings_file.py " + args;
}

std::string LE32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (8 * i));
    return s;
}

// A compressed-form file made by hand, so that L and the stream can lie.
std::string Compressed(const std::wstring& text, uint32_t length)
{
    std::string raw(reinterpret_cast<const char*>(text.data()), text.size() * 4);
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()), raw.size());
    packed.resize(size);
    return LE32(length) + packed;
}

int CountAside(const fs::path& dir)
{
    int n = 0;
    for (fs::directory_iterator it(dir), end; it != end; ++it)
        n += it->path().extension() == ".damaged";
    return n;
}

class SettingsFileTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
        m_main = m_dir / "OrvaneDiskAPI.set";
        m_file.SetPath(m_main);
    }

    CTempDir m_temp{"settings_file"};
    fs::path m_dir, m_main;
    COptionFile m_file;
};

const std::wstring kXml = L"<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<root><Settings><Name>caf\u00e9 \u6f22\u5b57 "
                          L"\U0001F600</Name><Path>/srv/&amp;x</Path></Settings></root>";

TEST_F(SettingsFileTest, PythonDecodesOurFileIntoWellFormedXml)
{
    ASSERT_TRUE(m_file.Save(kXml));
    EXPECT_TRUE(m_file.m_bCompressed);
    fs::path out = m_dir / "decoded.xml";
    ASSERT_EQ(RunQuiet(Python("decode '" + m_main.string() + "' '" + out.string() + "'")), 0);
    EXPECT_EQ(ReadText(out), ws2utf8(kXml));
    EXPECT_EQ(RunQuiet("xmllint --noout '" + out.string() + "'"), 0);

    // Ten characters: L = 40, then a zlib stream.
    ASSERT_TRUE(COptionFile::SaveTextFile(m_main, L"0123456789", true));
    std::string bytes = ReadText(m_main);
    EXPECT_EQ(bytes.substr(0, 5), std::string("\x28\x00\x00\x00\x78", 5));
}

TEST_F(SettingsFileTest, FilesWrittenByPythonReadInBothForms)
{
    const std::wstring cases[] = {
        L"x",                                   // the shortest text
        std::wstring(10000, L'a'),              // compresses far beyond 100:1
        std::wstring(300000, L'z'),             // about 1000:1
        kXml,                                   // characters of 1 to 4 UTF-8 bytes
        std::wstring(L"\uFEFFstarts with a mark"),
    };
    // One python run writes every file, then each is read back.
    std::string args = "encode";
    int n = 0;
    for (const auto& text : cases)
    {
        WriteText(m_dir / ("source" + std::to_string(n)), ws2utf8(text));
        for (const char* form : {"compressed", "utf8"})
            args += std::string(" ") + form + " '" + (m_dir / ("source" + std::to_string(n))).string() + "' '" +
                    (m_dir / (std::to_string(n) + form)).string() + "'";
        ++n;
    }
    ASSERT_EQ(RunQuiet(Python(args)), 0);
    n = 0;
    for (const auto& text : cases)
    {
        for (const char* form : {"compressed", "utf8"})
        {
            SCOPED_TRACE(std::string(form) + " of " + std::to_string(text.size()) + " characters");
            std::wstring read;
            bool compressed = false;
            ASSERT_TRUE(COptionFile::ReadTextFile(m_dir / (std::to_string(n) + form), read, compressed));
            EXPECT_EQ(read, text);
            EXPECT_EQ(compressed, std::string(form) == "compressed");
        }
        ++n;
    }
    // The mark alone is the empty text in UTF-8 form.
    WriteText(m_main, "\xEF\xBB\xBF");
    std::wstring read = L"old";
    bool compressed = true;
    EXPECT_TRUE(COptionFile::ReadTextFile(m_main, read, compressed));
    EXPECT_EQ(read, L"");
    EXPECT_FALSE(compressed);
}

TEST_F(SettingsFileTest, DamagedFilesFailAndStayAsTheyWere)
{
    std::wstring text(1000, L'q');
    std::string good = Compressed(text, 4000);
    uint32_t packedSize = static_cast<uint32_t>(good.size() - 4);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"2 bytes", "\x01\x02"},
        {"3 bytes without the mark", "\x01\x02\x03"},
        {"4 bytes without the mark", std::string("\x04\x00\x00\x00", 4)},
        {"L of 0", LE32(0) + good.substr(4)},
        {"L below one character", LE32(3) + good.substr(4)},
        {"huge L", LE32(0xFFFFFFFFu) + good.substr(4)},
        {"L beyond deflate's ratio", LE32(1032 * packedSize + 1) + good.substr(4)},
        {"truncated zlib data", good.substr(0, good.size() / 2)},
        {"zlib data without its check sum", good.substr(0, good.size() - 4)},
        {"L larger than the data", Compressed(text, 4004)},
        {"L smaller than the data", Compressed(text, 3996)},
        {"a flipped byte", good.substr(0, 12) + char(good[12] ^ 0x40) + good.substr(13)},
        {"not zlib at all", LE32(40) + std::string(40, 'x')},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        WriteText(m_main, c.bytes);
        std::wstring read = L"kept";
        bool compressed = false;
        EXPECT_FALSE(COptionFile::ReadTextFile(m_main, read, compressed));
        EXPECT_EQ(read, L"kept");
        EXPECT_EQ(ReadText(m_main), c.bytes);
    }
    // The good file itself reads, so the cases above fail for their fault.
    WriteText(m_main, good);
    std::wstring read;
    bool compressed = false;
    EXPECT_TRUE(COptionFile::ReadTextFile(m_main, read, compressed));
    EXPECT_EQ(read, text);
}

// Every combination of main file and backup before Read, what Read gives,
// what is left on disk, and that the next Save keeps whatever was damaged.
TEST_F(SettingsFileTest, BackupMatrix)
{
    enum State { Absent, Valid, Damaged };
    const std::string damaged = "\x07\x00\x00\x00garbage that is no zlib stream";
    struct Row {
        State main, backup;
        bool read;
        const wchar_t* text;  // what Read returns
        State mainAfter;      // Valid: main holds `text`
        bool backupAfter;     // the (damaged) backup is still in place
        int asideAfter;       // damaged files moved aside
    } rows[] = {
        {Absent, Absent, false, L"", Absent, false, 0},
        {Absent, Valid, true, L"backup text", Valid, false, 0},
        {Absent, Damaged, false, L"", Absent, true, 0},
        {Valid, Absent, true, L"main text", Valid, false, 0},
        {Valid, Valid, true, L"backup text", Valid, false, 0},
        {Valid, Damaged, true, L"main text", Valid, true, 0},
        {Damaged, Absent, false, L"", Absent, false, 1},
        {Damaged, Valid, true, L"backup text", Valid, false, 1},
        {Damaged, Damaged, false, L"", Absent, true, 1},
    };
    auto put = [&](const fs::path& p, State s, const std::wstring& text) {
        if (s == Valid)
            ASSERT_TRUE(COptionFile::SaveTextFile(p, text, true));
        else if (s == Damaged)
            WriteText(p, damaged);
    };
    int row = 0;
    for (const auto& r : rows)
    {
        SCOPED_TRACE("row " + std::to_string(row++));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        put(m_main, r.main, L"main text");
        put(m_file.m_sBackupPath, r.backup, L"backup text");

        std::wstring text;
        EXPECT_EQ(m_file.Read(text), r.read);
        if (r.read)
        {
            EXPECT_EQ(text, r.text);
        }
        if (r.mainAfter == Valid)
        {
            std::wstring onDisk;
            bool compressed = false;
            EXPECT_TRUE(COptionFile::ReadTextFile(m_main, onDisk, compressed));
            EXPECT_EQ(onDisk, r.text);
        }
        else
        {
            EXPECT_FALSE(fs::exists(m_main));
        }
        EXPECT_EQ(fs::exists(m_file.m_sBackupPath), r.backupAfter);
        EXPECT_EQ(CountAside(m_dir), r.asideAfter);

        // Saving afterwards leaves only the new main file and every damaged
        // original kept aside with its bytes.
        ASSERT_TRUE(m_file.Save(L"new text"));
        std::wstring onDisk;
        bool compressed = false;
        EXPECT_TRUE(COptionFile::ReadTextFile(m_main, onDisk, compressed));
        EXPECT_EQ(onDisk, L"new text");
        EXPECT_FALSE(fs::exists(m_file.m_sBackupPath));
        int damagedInputs = (r.main == Damaged) + (r.backup == Damaged);
        EXPECT_EQ(CountAside(m_dir), damagedInputs);
        for (fs::directory_iterator it(m_dir), end; it != end; ++it)
            if (it->path().extension() == ".damaged")
            {
                EXPECT_EQ(ReadText(it->path()), damaged);
            }
    }
}

TEST_F(SettingsFileTest, SaveStepsAndPermissions)
{
    mode_t old = umask(0);
    WriteText(m_main, "");
    ::chmod(m_main.c_str(), 0644);
    EXPECT_FALSE(m_file.Save(L""));  // empty text touches nothing
    EXPECT_EQ(ReadText(m_main), "");

    ASSERT_TRUE(m_file.Save(L"first"));
    ASSERT_TRUE(m_file.Save(L"second"));
    struct stat st {};
    ASSERT_EQ(::stat(m_main.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(m_file.m_sBackupPath));
    EXPECT_FALSE(fs::exists(m_main.string() + ".tmp"));

    fs::path ini = m_dir / "client.ini";
    ASSERT_TRUE(COptionFile::SaveTextFile(ini, L"[a]\nb=c", false));
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadText(ini), "\xEF\xBB\xBF[a]\nb=c");
    ASSERT_TRUE(COptionFile::SaveUtf8TextFile(ini, ""));
    EXPECT_EQ(ReadText(ini), "\xEF\xBB\xBF");
    umask(old);

    // A save that cannot write leaves the old text readable.
    fs::create_directories(m_main.string() + ".tmp/blocker");
    EXPECT_FALSE(m_file.Save(L"third"));
    std::wstring text;
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(text, L"second");
}

// A save killed between writing "<file>.tmp" and renaming it leaves that
// file behind; the next saves must still succeed, and with 0600 rights.
TEST_F(SettingsFileTest, LeftoverTempOfAKilledSaveDoesNotBlockSaving)
{
    ASSERT_TRUE(m_file.Save(L"old"));
    const fs::path temp = m_main.string() + ".tmp";
    WriteText(temp, "half-written");
    ::chmod(temp.c_str(), 0644);

    ASSERT_TRUE(m_file.Save(L"new"));
    struct stat st {};
    ASSERT_EQ(::stat(m_main.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(temp));
    std::wstring text;
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(text, L"new");

    WriteText(temp, "again");
    EXPECT_TRUE(COptionFile::SaveTextFile(m_main, L"plain", false));
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(text, L"plain");
}

// Runs `body` with no file descriptor left to open (EMFILE).
template <class F>
void WithoutDescriptors(F body)
{
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit low = old;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        held.push_back(fd);
    const int error = errno;
    body();
    for (int fd : held)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(error, EMFILE);
}

// A file that cannot be read is no damaged file: Read fails and leaves the
// main file and the backup where they are, so a later Read still has them.
TEST_F(SettingsFileTest, ReadFailureTouchesNothing)
{
    for (bool withBackup : {false, true})
    {
        SCOPED_TRACE(withBackup ? "main and backup" : "main only");
        ASSERT_TRUE(m_file.Save(L"kept settings"));
        if (withBackup)
        {
            ASSERT_TRUE(COptionFile::SaveTextFile(m_file.m_sBackupPath, L"backup settings", true));
        }
        const std::string mainBytes = ReadText(m_main);
        bool ok = true;
        std::wstring text = L"untouched";
        WithoutDescriptors([&] { ok = m_file.Read(text); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(text, L"untouched");
        EXPECT_EQ(CountAside(m_dir), 0);
        EXPECT_EQ(ReadText(m_main), mainBytes);
        EXPECT_EQ(fs::exists(m_file.m_sBackupPath), withBackup);

        ASSERT_TRUE(m_file.Read(text));
        EXPECT_EQ(text, withBackup ? L"backup settings" : L"kept settings");
    }
    // A save while nothing can be opened fails and keeps the text too.
    bool saved = true;
    WithoutDescriptors([&] { saved = m_file.Save(L"lost"); });
    EXPECT_FALSE(saved);
    std::wstring text;
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(text, L"backup settings");
}

// A save is reported only when the next Read gives its text.
TEST_F(SettingsFileTest, BackupThatCannotBeRemovedFailsTheSave)
{
    ASSERT_TRUE(m_file.Save(L"old"));
    g_FailUnlinkSuffix = ".bak";
    const bool saved = m_file.Save(L"new");
    g_FailUnlinkSuffix = nullptr;
    std::wstring text;
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(saved, text == L"new") << "a save reported as done was rolled back";
    EXPECT_FALSE(saved);
    ASSERT_TRUE(m_file.Save(L"newer"));
    ASSERT_TRUE(m_file.Read(text));
    EXPECT_EQ(text, L"newer");
    EXPECT_FALSE(fs::exists(m_file.m_sBackupPath));
}

// A whole-file write is reported only once its folder is synced, and a
// file moved aside is synced into its folder as well.
TEST_F(SettingsFileTest, FolderSyncsAreCheckedAndDone)
{
    g_FailFolderSync = true;
    const bool text = COptionFile::SaveTextFile(m_main, L"text", true);
    const bool utf8 = COptionFile::SaveUtf8TextFile(m_main, "utf8");
    g_FailFolderSync = false;
    EXPECT_FALSE(text);
    EXPECT_FALSE(utf8);

    ASSERT_TRUE(COptionFile::SaveUtf8TextFile(m_main, "utf8"));
    const int before = g_FolderSyncs.load();
    ASSERT_TRUE(COptionFile::KeepAside(m_main));
    EXPECT_EQ(CountAside(m_dir), 1);
    EXPECT_GT(g_FolderSyncs.load(), before) << "the move aside was not synced";
}

}  // namespace
