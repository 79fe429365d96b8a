// Zip archives: what we pack must pass unzip and python's zipfile, what
// others pack must land confined to the target folder.
#include "OrvaneDll/foundation/ZipSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Each test works inside its own temporary folder; Put, MakeCase and Listing all resolve names
// against m_dir, so SetUp has to have run before any of them.
class ZipTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // An empty path would make every m_dir / name below resolve against the working directory,
        // so the test stops here instead.
        ASSERT_FALSE(m_temp.path().empty());
        m_dir = m_temp.path();
    }

    // Writes content byte for byte below m_dir and returns the full path. Missing parent folders
    // are created first, so nested names such as "src/sub/a.bin" need no setup.
    fs::path Put(const std::string& rel, const std::string& content)
    {
        fs::path p = m_dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p.string(), std::ios::binary) << content;
        return p;
    }
    // Output is thrown away so that only the exit status counts; callers compare it with zero.
    static int Run(const std::string& command) { return ::Run(command + " >/dev/null 2>&1"); }
    void MakeCase(const std::string& kase, const fs::path& zip, const std::string& arg = "")
    {
        // Asks the helper script for a crafted archive of the given kind. The archive path and the
        // argument are wrapped in single quotes so that spaces and backslashes reach the script
        // unchanged. A non-zero exit stops the test, because there is no archive to read then.
        std::string cmd = "python3 " ORVANE_TEST_SRC_DIR "/zip_cases.py " + kase + " '" + zip.string() + "' '" + arg + "'";
        ASSERT_EQ(Run(cmd), 0) << cmd;
    }
    // Every regular file below the folder, relative to it.
    static std::set<std::string> Listing(const fs::path& folder)
    {
        // symlink_status keeps links out of the set, so the link tests see only what extraction
        // really wrote. Names use "/" as the separator.
        std::set<std::string> names;
        for (fs::recursive_directory_iterator it(folder), end; it != end; ++it)
            if (fs::is_regular_file(it->symlink_status()))
                names.insert(it->path().lexically_relative(folder).generic_string());
        return names;
    }

    // m_temp owns the folder for the test's lifetime; m_dir only copies its path in SetUp.
    CTempDir m_temp{"zip_test"};
    fs::path m_dir;
};

TEST_F(ZipTest, FolderArchivePassesRealReadersAndRoundTrips)
{
    // The random part does not compress and the run of 'a' does. The deflate data therefore mixes
    // both kinds of input, and the byte compare at the end catches damage in either part.
    std::string big = RandomBytes(100000, 7) + std::string(50000, 'a');
    Put("src/top.txt", "top");
    Put("src/sub/a.bin", big);
    // An empty file still gets an entry, while the empty folder only_folder gets none, as the
    // expected listing below shows.
    Put("src/sub/deeper/empty", "");
    fs::create_directories(m_dir / "src/only_folder");
    fs::path zip = m_dir / "out.zip";
    ASSERT_TRUE(ZipFolder(zip, m_dir / "src"));

    // Two independent readers check the structure and the CRCs; each exits with zero only if it
    // accepts the archive.
    EXPECT_EQ(Run("unzip -t '" + zip.string() + "'"), 0);
    EXPECT_EQ(Run("python3 -m zipfile -t '" + zip.string() + "'"), 0);
    // Relative names with "/", no folder entries, deflate, made on Unix as
    // regular files of mode 0644.
    std::string listing = Shell("python3 -c \"import zipfile,sys\n"
                                  "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                                  "  print(i.filename, i.compress_type, i.create_system, oct(i.external_attr >> 16))\" '" +
                                  zip.string() + "'");
    // 8 is deflate and 3 is Unix as the creating system. The high 16 bits of external_attr hold
    // the Unix mode, and 0o100644 is a regular file with mode 0644.
    EXPECT_EQ(listing, "sub/a.bin 8 3 0o100644\nsub/deeper/empty 8 3 0o100644\ntop.txt 8 3 0o100644\n");

    // The target dst/new does not exist yet, so UnzipFolder has to create it.
    ASSERT_TRUE(UnzipFolder(zip, m_dir / "dst/new"));
    EXPECT_EQ(Listing(m_dir / "dst/new"), (std::set<std::string>{"sub/a.bin", "sub/deeper/empty", "top.txt"}));
    EXPECT_EQ(ReadText(m_dir / "dst/new/sub/a.bin"), big);
}

// Non-ASCII names carry the UTF-8 flag, so readers do not take them as
// code page 437; ASCII names stay as they were.
TEST_F(ZipTest, NonAsciiNamesAreMarkedUtf8)
{
    Put("src/\xC3\xA9 \xC3\xBC 1.txt", "accents");
    Put("src/plain.txt", "plain");
    fs::path zip = m_dir / "names.zip";
    ASSERT_TRUE(ZipFolder(zip, m_dir / "src"));
    fs::path pw = m_dir / "names_pw.zip";
    // The same name goes into a password archive, to check that the UTF-8 flag survives next to
    // the encryption bit.
    ASSERT_TRUE(ZipFile(pw, std::list<fs::path>{m_dir / "src/\xC3\xA9 \xC3\xBC 1.txt"}, true, "s3cret"));
    // The script prints each name's UTF-8 bytes as hex and flag_bits masked with 0x801: bit 11
    // (2048) is the UTF-8 flag and bit 0 (1) marks encryption.
    const std::string script = "python3 -c \"import zipfile,sys\n"
                               "for i in sorted(zipfile.ZipFile(sys.argv[1]).infolist(), key=lambda i: i.filename):\n"
                               "  print(i.filename.encode('utf-8').hex(), i.flag_bits & 0x801)\" '";
    // The names are sorted, and the ASCII name's first byte sorts below 0xC3, so it comes first.
    // Its 0 means neither flag is set; 2048 means the other name is marked UTF-8.
    EXPECT_EQ(Shell(script + zip.string() + "'"),
              "706c61696e2e747874 0\nc3a920c3bc20312e747874 2048\n");
    // 2049 = 2048 + 1, the UTF-8 flag plus the encryption bit.
    EXPECT_EQ(Shell(script + pw.string() + "'"), "c3a920c3bc20312e747874 2049\n");

    ASSERT_TRUE(UnzipFolder(zip, m_dir / "back"));
    EXPECT_EQ(ReadText(m_dir / "back/\xC3\xA9 \xC3\xBC 1.txt"), "accents");

    // Info-ZIP's unzip keeps the letters under a UTF-8 and under the C
    // locale, with and without a password.
    for (const char* locale : {"C.UTF-8", "C"})
    {
        for (const fs::path& archive : {zip, pw})
        {
            // Each locale and archive stem gets its own folder, so a file left by one run cannot
            // satisfy the next check.
            const fs::path out = m_dir / "unzip" / locale / archive.stem();
            fs::create_directories(out);
            int status = -1;
            // -P is passed for both archives; the unencrypted one simply has no use for it. The
            // output is captured so that a failure message shows what unzip printed.
            const std::string said = Shell(std::string("LC_ALL=") + locale + " unzip -P s3cret -d '" + out.string() +
                                               "' '" + archive.string() + "' 2>&1",
                                           &status);
            EXPECT_EQ(status, 0) << said;
            EXPECT_EQ(ReadText(out / "\xC3\xA9 \xC3\xBC 1.txt"), "accents") << locale << " " << archive;
        }
    }
}

TEST_F(ZipTest, PasswordArchiveOpensWithUnzipAndOnlyWithThePassword)
{
    fs::path file = Put("secret.txt", RandomBytes(20000, 7));
    fs::path zip = m_dir / "pw.zip";
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{file}, true, "s3cret"));

    fs::path out = m_dir / "by_unzip";
    EXPECT_EQ(Run("unzip -P s3cret -d '" + out.string() + "' '" + zip.string() + "'"), 0);
    EXPECT_EQ(ReadText(out / "secret.txt"), ReadText(file));
    // Testing with a wrong password must fail, which shows that the data really depends on the
    // key.
    EXPECT_NE(Run("unzip -P wrong -t '" + zip.string() + "'"), 0);

    EXPECT_TRUE(UnzipFolder(zip, m_dir / "ours", "s3cret"));
    EXPECT_EQ(ReadText(m_dir / "ours/secret.txt"), ReadText(file));
    // An encrypted archive with no password given must fail rather than extract anything.
    EXPECT_FALSE(UnzipFolder(zip, m_dir / "nopw", nullptr));
    EXPECT_FALSE(UnzipFolder(zip, m_dir / "badpw", "wrong"));
}

// Info-ZIP's encrypted archives, deflated and stored, open with our unpacker.
TEST_F(ZipTest, ArchivesEncryptedByZipOpenWithThePassword)
{
    std::string content = RandomBytes(30000, 7) + std::string(30000, 'q');
    Put("in/a.bin", content);
    // -6 deflates and -0 stores, so both encrypted data paths of the unpacker are exercised.
    for (const char* level : {"-6", "-0"})
    {
        SCOPED_TRACE(level);
        fs::path zip = m_dir / "byzip.zip";
        // zip adds to an existing archive, so the archive is removed each round to keep it at one
        // entry.
        fs::remove(zip);
        ASSERT_EQ(Run("cd '" + (m_dir / "in").string() + "' && zip " + level + " -P pass '" + zip.string() + "' a.bin"), 0);
        EXPECT_FALSE(UnzipFolder(zip, m_dir / "wrong", "other"));
        ASSERT_TRUE(UnzipFolder(zip, m_dir / "right", "pass"));
        EXPECT_EQ(ReadText(m_dir / "right/a.bin"), content);
        // The folder is cleared so that the next round's content check reads a freshly extracted
        // file.
        fs::remove_all(m_dir / "right");
    }
}

// The bool argument decides between the two forms, as the expected listings show: true starts the
// archive afresh and false appends to it.
TEST_F(ZipTest, ListFormsAppendReplaceAndKeepDuplicateNames)
{
    fs::path a = Put("one/same.txt", "first");
    fs::path b = Put("two/same.txt", "second");
    fs::path c = Put("c.txt", "c");
    fs::path zip = m_dir / "list.zip";
    auto names = [&] { return Shell("python3 -c \"import zipfile,sys; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))\" '" + zip.string() + "'"); };

    // Both files have the base name same.txt. Entries keep only the base name, and the duplicate
    // is stored twice rather than dropped.
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{a, b}, true));
    EXPECT_EQ(names(), "same.txt same.txt\n");
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{c}, false));
    EXPECT_EQ(names(), "same.txt same.txt c.txt\n");
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{c}, true));
    EXPECT_EQ(names(), "c.txt\n");

    // The names list gives each file its own entry name, which may include folders.
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{a, b}, std::list<std::string>{"x/a", "b"}, true));
    EXPECT_EQ(names(), "x/a b\n");
    // The C-string form adds one file under an explicit name. Because the flag is false it
    // appends; the nullptr means no password.
    ASSERT_TRUE(ZipFile(zip.c_str(), c.c_str(), "renamed.txt", false, nullptr));
    EXPECT_EQ(names(), "x/a b renamed.txt\n");
    EXPECT_EQ(Run("unzip -t '" + zip.string() + "'"), 0);

    // Refusals: nothing to add, mismatched lists, not a regular file.
    EXPECT_FALSE(ZipFile(m_dir / "e.zip", std::list<fs::path>{}, true));
    // The names list is shorter than the file list.
    EXPECT_FALSE(ZipFile(m_dir / "e.zip", std::list<fs::path>{a}, std::list<std::string>{}, true));
    // The list holds a folder and a missing path.
    EXPECT_FALSE(ZipFile(m_dir / "e.zip", std::list<fs::path>{m_dir / "one", m_dir / "missing"}, true));
    // The single-path form is given a folder.
    EXPECT_FALSE(ZipFile(m_dir / "e.zip", m_dir / "one", nullptr, true));
}

TEST_F(ZipTest, FolderWithoutFilesGivesFalseAndAnEmptyArchive)
{
    fs::create_directories(m_dir / "src/a/b");
    // The old non-archive file at the target is replaced by a valid empty archive even though the
    // call returns false; the python check counts zero entries.
    fs::path zip = Put("old.zip", "not an archive yet");
    EXPECT_FALSE(ZipFolder(zip, m_dir / "src"));
    EXPECT_EQ(Shell("python3 -c \"import zipfile,sys; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))\" '" + zip.string() + "'"), "0\n");
    EXPECT_FALSE(ZipFolder(m_dir / "x.zip", m_dir / "no_such_folder"));
}

// One unreadable file among readable ones: the archive holds the others but
// the call must report the loss. Run as an unprivileged user, since root
// reads everything.
TEST_F(ZipTest, FolderWithOneUnreadableFileReportsFalse)
{
    // The locked file's name sorts between the two readable ones, so in sorted order the loss
    // falls neither first nor last.
    Put("src/a_readable.txt", "a");
    fs::path locked = Put("src/m_locked.txt", "m");
    Put("src/z_readable.txt", "z");
    ::chmod(locked.c_str(), 0);
    ::chmod(m_dir.c_str(), 0777);
    ::chmod((m_dir / "src").c_str(), 0755);
    // Above, the locked file lost every permission bit, m_dir became writable by all so the
    // unprivileged child can create out.zip there, and src stays listable.
    fs::path zip = m_dir / "out.zip";

    // The fork keeps the privilege drop out of the test process itself.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
        // The child's exit codes mean: 3 it could not give up root, 4 the file is still readable
        // so nothing would be proven, 1 ZipFolder claimed success, 0 ZipFolder reported the loss.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        if (::access(locked.c_str(), R_OK) == 0)
            _exit(4);  // cannot make a file unreadable here
        _exit(ZipFolder(zip, m_dir / "src") ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 4 || WEXITSTATUS(status) == 3)
        GTEST_SKIP() << "no unprivileged user to test an unreadable file with";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "ZipFolder reported success with a file missing";
    // The archive written by the child must still hold both readable files.
    std::string names = Shell("python3 -c \"import zipfile,sys; print(' '.join(sorted(zipfile.ZipFile(sys.argv[1]).namelist())))\" '" + zip.string() + "'");
    EXPECT_NE(names.find("a_readable.txt"), std::string::npos);
    EXPECT_NE(names.find("z_readable.txt"), std::string::npos);
}

TEST_F(ZipTest, HostileEntryNamesAreRefusedWithNothingWrittenOutside)
{
    // The target sits two levels below m_dir, so both a one-step escape into jail and deeper or
    // absolute escapes can be told apart.
    fs::path target = m_dir / "jail/target";
    // what labels the trace, kase picks the script's generator, and arg carries the bad name for
    // the "name" generator.
    struct Case {
        const char* what;
        std::string kase, arg;
    } cases[] = {
        {"parent", "name", "../x"},
        {"parent in the middle", "name", "a/../../x"},
        {"parent with backslash", "name", "..\\x"},
        {"absolute", "name", (m_dir / "abs_escape").string()},
        {"absolute backslash", "name", "\\abs"},
        {"300-byte name", "long", ""},
        {"NUL in the name", "nul", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        fs::path zip = m_dir / "hostile.zip";
        MakeCase(c.kase, zip, c.arg);
        // One refused entry must make the whole call false.
        EXPECT_FALSE(UnzipFolder(zip, target));
        // The harmless entry before the bad one was extracted; nothing else.
        EXPECT_EQ(Listing(m_dir / "jail"), (std::set<std::string>{"target/first.txt"}));
        // "../x" and "a/../../x" taken from jail/target would land in jail, where the listing
        // above catches them. m_dir/x and abs_escape catch deeper and absolute escapes.
        EXPECT_FALSE(fs::exists(m_dir / "x"));
        EXPECT_FALSE(fs::exists(m_dir / "abs_escape"));
        // Cleared so that each case starts from an empty jail and a fresh archive.
        fs::remove_all(m_dir / "jail");
        fs::remove(zip);
    }

    // The same refusal for an archive made by Info-ZIP's zip.
    Put("work/dir/keep", "");
    Put("work/x", "from zip");
    fs::path zip = m_dir / "byzip.zip";
    // zip runs from inside work/dir, so the second file is handed to it as ../x.
    ASSERT_EQ(Run("cd '" + (m_dir / "work/dir").string() + "' && zip '" + zip.string() + "' keep ../x"), 0);
    EXPECT_FALSE(UnzipFolder(zip, m_dir / "jail2/t"));
    EXPECT_FALSE(fs::exists(m_dir / "jail2/x"));
}

TEST_F(ZipTest, SymbolicLinksInTheTargetDoNotLeadOut)
{
    fs::path outside = m_dir / "outside";
    fs::create_directories(outside);
    fs::path victim = Put("outside/victim.txt", "untouched");
    fs::path target = m_dir / "target";
    fs::create_directories(target / "inner");
    // Each link is a way to steer an entry out of the target or within it: a folder outside, a
    // file outside, a folder inside, and two dangling links whose targets do not exist yet.
    fs::create_symlink(outside, target / "dirlink");
    fs::create_symlink(victim, target / "filelink");
    fs::create_symlink(target / "inner", target / "innerlink");
    fs::create_symlink(outside / "created.txt", target / "dangling");
    fs::create_symlink(outside / "newdir", target / "danglingdir");

    Put("pack/dirlink/evil.txt", "evil");
    Put("pack/filelink", "evil");
    Put("pack/innerlink/fine.txt", "fine");
    fs::path zip = m_dir / "links.zip";
    // The entry name passes through dirlink. The true flag starts the archive afresh each time, so
    // it holds just this one entry.
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{m_dir / "pack/dirlink/evil.txt"}, std::list<std::string>{"dirlink/evil.txt"}, true));
    EXPECT_FALSE(UnzipFolder(zip, target));
    // Writing filelink would overwrite victim.txt through the link.
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{m_dir / "pack/filelink"}, std::list<std::string>{"filelink"}, true));
    EXPECT_FALSE(UnzipFolder(zip, target));
    // Writing "dangling" would create outside/created.txt, and "danglingdir/x.txt" would need
    // outside/newdir to be created.
    for (const char* name : {"dangling", "danglingdir/x.txt"})
    {
        ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{m_dir / "pack/filelink"}, std::list<std::string>{name}, true));
        EXPECT_FALSE(UnzipFolder(zip, target)) << name;
    }
    EXPECT_EQ(Listing(outside), (std::set<std::string>{"victim.txt"}));
    EXPECT_FALSE(fs::exists(outside / "newdir"));
    EXPECT_EQ(ReadText(victim), "untouched");

    // A link that stays inside the target is followed.
    ASSERT_TRUE(ZipFile(zip, std::list<fs::path>{m_dir / "pack/innerlink/fine.txt"}, std::list<std::string>{"innerlink/fine.txt"}, true));
    EXPECT_TRUE(UnzipFolder(zip, target));
    EXPECT_EQ(ReadText(target / "inner/fine.txt"), "fine");
}

TEST_F(ZipTest, FolderEntriesMissingFoldersExactNamesAndDates)
{
    fs::path zip = m_dir / "layout.zip";
    // The layout case supplies the folder entry d, a deep file with no folder entries above it, a
    // dated file and Case.txt, as the checks below use them.
    MakeCase("layout", zip);
    fs::path out = m_dir / "out";
    ASSERT_TRUE(UnzipFolder(zip, out));
    EXPECT_TRUE(fs::is_directory(out / "d"));
    EXPECT_EQ(ReadText(out / "x/y/z.txt"), "deep");

    struct stat st {};
    ASSERT_EQ(::stat((out / "dated.txt").c_str(), &st), 0);
    struct tm t {};
    // tm_year counts from 1900 and tm_mon from zero. tm_isdst -1 lets mktime decide on daylight
    // saving, since the expected value is local time. The second is even because zip's DOS time
    // keeps two-second steps.
    t.tm_year = 120, t.tm_mon = 4, t.tm_mday = 6, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 10, t.tm_isdst = -1;
    std::time_t expected = std::mktime(&t);
    EXPECT_EQ(st.st_mtime, expected);
    // The access time is set to the stored time as well.
    EXPECT_EQ(st.st_atime, expected);

    // UnzipFile extracts one entry by its exact name.
    EXPECT_FALSE(UnzipFile(zip, m_dir / "one", "case.txt"));  // letter case counts
    EXPECT_TRUE(UnzipFile(zip.c_str(), (m_dir / "one").c_str(), "Case.txt", nullptr));
    // Only the named entry was extracted.
    EXPECT_EQ(Listing(m_dir / "one"), (std::set<std::string>{"Case.txt"}));
}

// A stored entry has no deflate stream to break: only the CRC-32 tells a
// damaged encrypted entry from a good one.
TEST_F(ZipTest, DamagedStoredEncryptedEntryFailsItsCheck)
{
    Put("in/a.bin", RandomBytes(5000, 9));
    fs::path zip = m_dir / "stored.zip";
    ASSERT_EQ(Run("cd '" + (m_dir / "in").string() + "' && zip -0 -P pass '" + zip.string() + "' a.bin"), 0);
    std::string bytes = ReadText(zip);
    // The fixed local header is 30 bytes. The name length sits at offset 26 and the extra-field
    // length at 28, both little-endian.
    ASSERT_GT(bytes.size(), 30u);
    const size_t nameLength = static_cast<unsigned char>(bytes[26]) | static_cast<unsigned char>(bytes[27]) << 8;
    const size_t extraLength = static_cast<unsigned char>(bytes[28]) | static_cast<unsigned char>(bytes[29]) << 8;
    // The name a.bin is 5 bytes, so flip = 30 + 5 + the extra length + 12 + 100, which lands 100
    // bytes into the encrypted file data.
    const size_t flip = 30 + nameLength + extraLength + 12 + 100;  // past the encryption header
    ASSERT_LT(flip, bytes.size());
    bytes[flip] ^= 0x55;
    std::ofstream(zip.string(), std::ios::binary) << bytes;
    // The entry is stored, so the damage can only show up in the CRC-32 check after decryption.
    EXPECT_FALSE(UnzipFolder(zip, m_dir / "out", "pass"));
}

TEST_F(ZipTest, DamagedOrMissingArchiveFails)
{
    fs::path file = Put("data.txt", RandomBytes(5000, 7));
    fs::path zip = m_dir / "d.zip";
    ASSERT_TRUE(ZipFile(zip, file, nullptr, true));
    std::string bytes = ReadText(zip);
    // 30 bytes of fixed header plus the 8 bytes of "data.txt", counting no extra field, then 100
    // bytes further in.
    bytes[30 + 8 + 100] ^= 0x55;  // inside the deflate data of the only entry
    std::ofstream(zip.string(), std::ios::binary) << bytes;
    EXPECT_FALSE(UnzipFolder(zip, m_dir / "out"));
    // A missing archive fails before anything is created at the target.
    EXPECT_FALSE(UnzipFolder(m_dir / "missing.zip", m_dir / "out2"));
    EXPECT_FALSE(fs::exists(m_dir / "out2"));
}

TEST_F(ZipTest, LargeFileThresholdIsTheLargest32BitValue)
{
    // 4294967295 is 0xFFFFFFFF. ftruncate makes files of these lengths without writing any data.
    for (auto [size, large] : {std::pair<off_t, bool>{4294967294LL, false}, {4294967295LL, true}})
    {
        fs::path p = m_dir / "sparse";
        int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        EXPECT_EQ(isLargeFile(p), large) << size;
    }
    // A missing file is not reported as large.
    EXPECT_FALSE(isLargeFile(m_dir / "missing"));
}

TEST_F(ZipTest, EntryNameRules)
{
    // Dots count only as a whole ".." component: "..a", "a.." and "./x" pass.
    for (const char* ok : {"a", "a/b.txt", "dir/", "..a", "a..", "a/..b/c", "./x"})
        EXPECT_TRUE(IsSafeZipEntryName(ok)) << ok;
    // Refused: empty, a parent component with either separator, an absolute name, an embedded NUL
    // (the string is built with explicit length 3) and a 256-byte name.
    for (std::string bad : {std::string(""), std::string(".."), std::string("a/.."), std::string("/x"),
                            std::string("a\\..\\b"), std::string("a\0b", 3), std::string(256, 'n')})
        EXPECT_FALSE(IsSafeZipEntryName(bad)) << bad;
    // 255 bytes is the longest accepted name.
    EXPECT_TRUE(IsSafeZipEntryName(std::string(255, 'n')));
}
}  // namespace
