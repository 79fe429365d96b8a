// File and folder helpers in temporary folders: walks, copies checked with
// cmp and diff, moves, progress, removal, properties and path text.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// a/x.txt, a/sub/y.bin, a/sub/deep/z.txt, a/empty/
void MakeTree(const fs::path& root)
{
    // y.bin's 70000 bytes are more than one 65536-byte copy piece.
    fs::create_directories(root / "sub/deep");
    fs::create_directories(root / "empty");
    WriteText(root / "x.txt", "x");
    WriteText(root / "sub/y.bin", RandomBytes(70000, 1));
    WriteText(root / "sub/deep/z.txt", "z");
}

std::string Relative(const fs::path& path, const fs::path& root)
{
    // Strips root and the separator after it, so path must lie below root.
    return path.string().substr(root.string().size() + 1);
}
}  // namespace

// ---- Walks ------------------------------------------------------------------

TEST(Walk, RecursiveEnumReportsFolderAfterItsContents)
{
    CTempDir dir;
    MakeTree(dir.path());
    std::vector<std::string> seen;
    // The third argument true walks the whole tree; the visitor returns true to go on.
    EXPECT_TRUE(Enum_Directory(
        dir.path(),
        [&](const fs::path& p, const fs::file_status& s) {
            seen.push_back(Relative(p, dir.path()) + (fs::is_directory(s) ? "/" : ""));
            return true;
        },
        true));
    std::vector<std::string> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    // Folders are marked with a trailing "/".
    EXPECT_EQ(sorted, (std::vector<std::string>{"empty/", "sub/", "sub/deep/", "sub/deep/z.txt", "sub/y.bin",
                                                "x.txt"}));
    auto at = [&](const std::string& name) { return std::find(seen.begin(), seen.end(), name) - seen.begin(); };
    // A folder is reported after everything below it.
    EXPECT_LT(at("sub/deep/z.txt"), at("sub/deep/"));
    EXPECT_LT(at("sub/deep/"), at("sub/"));
    EXPECT_LT(at("sub/y.bin"), at("sub/"));
}

TEST(Walk, FindReportsFilesOnly)
{
    CTempDir dir;
    MakeTree(dir.path());
    std::vector<std::string> seen;
    auto collect = [&](const fs::path& p) {
        seen.push_back(Relative(p, dir.path()));
        return true;
    };
    EXPECT_TRUE(Find_Directory(dir.path(), collect, true));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"sub/deep/z.txt", "sub/y.bin", "x.txt"}));
    seen.clear();
    // Without recursion only the files at the top level are reported.
    EXPECT_TRUE(Find_Directory(dir.path(), collect, false));
    EXPECT_EQ(seen, (std::vector<std::string>{"x.txt"}));
}

TEST(Walk, StopsAndFailsCleanly)
{
    CTempDir dir;
    MakeTree(dir.path());
    int calls = 0;
    // The visitor returns false on its second call. The walk stops there and reports false, so
    // there are exactly two calls.
    EXPECT_FALSE(Find_Directory(
        dir.path(), [&](const fs::path&) { return ++calls < 2; }, true));
    EXPECT_EQ(calls, 2);
    auto any = [](const fs::path&) { return true; };
    EXPECT_FALSE(Find_Directory(dir / "x.txt", any, true));  // not a folder
    EXPECT_FALSE(Find_Directory(dir / "missing", any, true));
    // An empty visitor is refused.
    EXPECT_FALSE(Find_Directory(dir.path(), FileVisitor(), true));
    // An empty folder gives true and no calls.
    EXPECT_TRUE(Find_Directory(dir / "empty", any, true));
}

TEST(Walk, LinkBackIntoTheTreeIsNotWalkedAgain)
{
    CTempDir dir;
    MakeTree(dir.path());
    // sub/loop points back at the root of the tree.
    fs::create_directory_symlink(dir.path(), dir / "sub/loop");
    std::vector<std::string> files;
    EXPECT_TRUE(Find_Directory(
        dir.path(),
        [&](const fs::path& p) {
            files.push_back(p.filename().string());
            return true;
        },
        true));
    std::sort(files.begin(), files.end());
    // Each file is reported once, even though the loop link leads back to the root.
    EXPECT_EQ(files, (std::vector<std::string>{"x.txt", "y.bin", "z.txt"}));
}

TEST(Walk, UnreadableFolderYieldsNoEntries)
{
    // Root reads every folder, so the walk runs in a child that gave up root.
    CTempDir dir;
    MakeTree(dir / "locked");
    ::chmod((dir / "locked").c_str(), 0700);
    ::chmod(dir.path().c_str(), 0755);
    // locked (0700) shuts out other users, and its parent (0755) lets the child reach it. The fork
    // keeps the privilege drop out of the test process.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(2);
        int visits = 0;
        // The visitor always returns true; visits only counts the calls.
        bool walked = Find_Directory(
            dir / "locked", [&](const fs::path&) { return ++visits > 0; }, true);
        std::vector<unsigned char> bytes;
        // The child exits with 0 only if the walk reports true with no entries, the read fails and
        // FileSize gives -1.
        bool read = ReadBinaryFile(dir / "locked/x.txt", bytes);
        ::_exit(walked && visits == 0 && !read && FileSize(dir / "locked/x.txt") == -1 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
        GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "walk true with no entries, file reads fail cleanly";
}

// ---- Copies -------------------------------------------------------------------

TEST(CopyFile, OverwriteFlag)
{
    CTempDir dir;
    WriteText(dir / "src", "new");
    WriteText(dir / "dst", "old");
    // false keeps the existing target, yet the call still succeeds.
    EXPECT_TRUE(Copy_File(dir / "src", dir / "dst", false));
    EXPECT_EQ(ReadText(dir / "dst"), "old");
    EXPECT_TRUE(Copy_File(dir / "src", dir / "dst", true));
    EXPECT_EQ(ReadText(dir / "dst"), "new");
    // Missing parent folders of the target are created.
    EXPECT_TRUE(Copy_File(dir / "src", dir / "made/on/the/way/dst", false));
    EXPECT_EQ(ReadText(dir / "made/on/the/way/dst"), "new");
    EXPECT_FALSE(Copy_File(dir / "missing", dir / "dst2", true));
    EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(CopyFile, OntoItselfLeavesTheFileIntact)
{
    CTempDir dir;
    const std::string content = RandomBytes(65537, 2);
    WriteText(dir / "f", content);
    // In each copy below the source and target name the same file, through the same path, a hard
    // link or a symlink. Truncating the target first would wipe the source.
    fs::create_hard_link(dir / "f", dir / "link");
    fs::create_symlink(dir / "f", dir / "sym");
    EXPECT_TRUE(Copy_File(dir / "f", dir / "f", true));
    EXPECT_TRUE(Copy_File(dir / "f", dir / "link", true));
    EXPECT_TRUE(Copy_File(dir / "sym", dir / "f", true));
    // The progress form must also leave a file copied onto itself intact.
    EXPECT_TRUE(Copy_File(dir / "f", dir / "f", [](int, unsigned, uint32_t, uint64_t, uint64_t) { return false; }));
    EXPECT_EQ(ReadText(dir / "f"), content);
    // Renaming onto itself or onto its own hard link keeps the content.
    EXPECT_TRUE(RenameFile(dir / "f", dir / "f", true));
    EXPECT_TRUE(RenameFile(dir / "f", dir / "link", true));
    EXPECT_EQ(ReadText(dir / "f"), content);
}

namespace
{
struct Report
{
    unsigned percent;
    uint64_t done, total;
};
}  // namespace

TEST(CopyFileProgress, TwoPiecesFor65537Bytes)
{
    CTempDir dir;
    WriteText(dir / "src", RandomBytes(65537, 3));
    std::vector<Report> reports;
    // The first argument is 0 here; then come the percent, a value not checked here, the bytes
    // done and the total. Returning false lets the copy go on.
    EXPECT_TRUE(Copy_File(dir / "src", dir / "dst", [&](int zero, unsigned pct, uint32_t, uint64_t done, uint64_t total) {
        EXPECT_EQ(zero, 0);
        reports.push_back({pct, done, total});
        return false;
    }));
    ASSERT_EQ(reports.size(), 2u);
    // 65536 * 100 / 65537 = 99.998, cut down to 99.
    EXPECT_EQ(reports[0].percent, 99u);
    EXPECT_EQ(reports[0].done, 65536u);
    EXPECT_EQ(reports[1].percent, 100u);
    EXPECT_EQ(reports[1].done, 65537u);
    EXPECT_EQ(reports[1].total, 65537u);
    EXPECT_TRUE(SameBytes(dir / "src", dir / "dst"));
}

TEST(CopyFileProgress, LargeFileReportsEachPercentOnce)
{
    CTempDir dir;
    // 8 MiB + 12345 = 8400953 bytes.
    const size_t size = 8 * 1024 * 1024 + 12345;
    WriteText(dir / "src", RandomBytes(size, 4));
    std::vector<Report> reports;
    // An existing target is overwritten; this form has no flag to keep it.
    WriteText(dir / "dst", "previous content");
    EXPECT_TRUE(Copy_File(dir / "src", dir / "dst", [&](int, unsigned pct, uint32_t, uint64_t done, uint64_t total) {
        reports.push_back({pct, done, total});
        return false;
    }));
    EXPECT_TRUE(SameBytes(dir / "src", dir / "dst"));
    ASSERT_FALSE(reports.empty());
    // The first piece is below 1 percent and not reported.
    EXPECT_EQ(reports.front().done, 131072u);
    EXPECT_EQ(reports.front().percent, 1u);
    EXPECT_EQ(reports.back().percent, 100u);
    EXPECT_EQ(reports.back().done, size);
    // Strictly rising: a piece that ends in the same percent as the last one is not reported
    // again.
    for (size_t i = 1; i < reports.size(); ++i)
        EXPECT_GT(reports[i].percent, reports[i - 1].percent);
}

TEST(CopyFileProgress, CancelLeavesPartialTarget)
{
    CTempDir dir;
    WriteText(dir / "src", RandomBytes(65537, 5));
    int calls = 0;
    // Returning true cancels the copy.
    EXPECT_FALSE(Copy_File(dir / "src", dir / "dst", [&](int, unsigned, uint32_t, uint64_t, uint64_t) {
        ++calls;
        return true;
    }));
    EXPECT_EQ(calls, 1);
    // The first 65536-byte piece stays in the target.
    EXPECT_EQ(FileSize(dir / "dst"), 65536);
}

TEST(CopyFileProgress, EmptyAndMissingSources)
{
    CTempDir dir;
    WriteText(dir / "empty", "");
    WriteText(dir / "dst", "old");
    auto never = [](int, unsigned, uint32_t, uint64_t, uint64_t) -> bool {
        ADD_FAILURE() << "no progress for an empty file";
        return false;
    };
    EXPECT_TRUE(Copy_File(dir / "empty", dir / "dst", never));
    // The old target is truncated to zero.
    EXPECT_EQ(FileSize(dir / "dst"), 0);
    EXPECT_FALSE(Copy_File(dir / "missing", dir / "dst2", never));
    EXPECT_FALSE(fs::exists(dir / "dst2"));
}

TEST(CopyDirectory, CopiesTheTree)
{
    CTempDir dir;
    MakeTree(dir / "from");
    // A trailing slash on the target is accepted.
    EXPECT_TRUE(Copy_Directory(dir / "from", dir / "to/"));
    int status = -1;
    // diff -r exits with 0 only when the trees match, and a folder present on one side only counts
    // as a difference, so the empty folder has to be copied too.
    Shell("diff -r '" + (dir / "from").string() + "' '" + (dir / "to").string() + "'", &status);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(Copy_Directory(dir / "missing", dir / "to2"));
    EXPECT_FALSE(Copy_Directory(dir / "from/x.txt", dir / "to3"));
}

TEST(CopyDirectory, AnyFailedEntryMakesItFalse)
{
    // A non-empty folder where a file should go cannot be replaced. Whatever
    // the listing order, one such entry must turn the result false.
    for (const char* blocked : {"a.txt", "m.txt", "z.txt"})
    {
        // Each round blocks a different name, so the failing entry falls at a different point of
        // the walk.
        CTempDir dir;
        fs::create_directories(dir / "from");
        for (const char* name : {"a.txt", "m.txt", "z.txt"})
            WriteText(dir / "from" / name, name);
        // A non-empty folder under a file's name cannot be replaced.
        fs::create_directories(dir / "to" / blocked / "inner");
        EXPECT_FALSE(Copy_Directory(dir / "from", dir / "to")) << blocked;
        for (const char* name : {"a.txt", "m.txt", "z.txt"})
        {
            if (std::strcmp(name, blocked) != 0)
            {
                EXPECT_EQ(ReadText(dir / "to" / name), name) << "the other entries are still copied";
            }
        }
    }
}

// Runs `body` in a child process and gives its exit code; -1 when it was
// still running after five seconds (it is killed then).
template <class F>
int InChild(F body)
{
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    // 500 polls of 10 ms make the five seconds.
    for (int i = 0; i < 500; ++i)
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

TEST(CopyDirectory, SpecialFilesAreSkippedAndLinksCopied)
{
    CTempDir dir;
    fs::create_directories(dir / "from/sub");
    WriteText(dir / "from/a.txt", "a");
    // Opening a FIFO for reading blocks until a writer appears, which is why the copies run under
    // InChild.
    ASSERT_EQ(::mkfifo((dir / "from/m_pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((dir / "from/sub/pipe").c_str(), 0600), 0);
    WriteText(dir / "from/z.txt", "z");
    // One relative link to a real file and one dangling link.
    fs::create_symlink("a.txt", dir / "from/link");
    fs::create_symlink("nowhere", dir / "from/dangling");

    EXPECT_EQ(InChild([&] { return Copy_Directory(dir / "from", dir / "to") ? 0 : 1; }), 0)
        << "-1: the copy hung on the pipe";
    EXPECT_EQ(ReadText(dir / "to/a.txt"), "a");
    EXPECT_EQ(ReadText(dir / "to/z.txt"), "z");
    // Read through the copied link.
    EXPECT_EQ(ReadText(dir / "to/link"), "a");
    // The dangling link is copied as a link and keeps its relative target.
    EXPECT_EQ(fs::read_symlink(dir / "to/dangling"), fs::path("nowhere"));
    // symlink_status would also see a broken link left where the pipe was.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to/m_pipe")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to/sub/pipe")));

    // Copying a FIFO fails at once, with exit 1 rather than -1 for a hang, and leaves no target
    // behind.
    EXPECT_EQ(InChild([&] { return Copy_File(dir / "from/m_pipe", dir / "pipe_copy", true) ? 0 : 1; }), 1);
    EXPECT_FALSE(fs::exists(dir / "pipe_copy"));
}

TEST(CopyDirectory, FilteredCopyCountsFailures)
{
    CTempDir dir;
    MakeTree(dir / "from");
    fs::create_symlink("x.txt", dir / "from/link");
    // A non-empty folder where y.bin should go blocks that one file.
    fs::create_directories(dir / "to/sub/y.bin/inner");  // blocks one file
    std::list<fs::path> failed;
    std::vector<std::pair<std::string, bool>> asked;
    int failures = Copy_Directory(
        dir / "from", dir / "to",
        [&](const fs::directory_iterator&, const fs::path& p, bool link) {
            asked.emplace_back(p.filename().string(), link);
            if (link)
                return false;  // false: copy the link itself
            // x.txt is left out and z.txt copied. y.bin is copied but blocked. Folders have no
            // extension, so they are entered.
            return p.extension() != ".txt" || p.filename() == "z.txt";
        },
        failed);
    // The result counts the failures, and failed gets their source paths.
    EXPECT_EQ(failures, 1);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed.front(), dir / "from/sub/y.bin");
    EXPECT_TRUE(fs::is_symlink(dir / "to/link"));
    EXPECT_EQ(fs::read_symlink(dir / "to/link"), fs::path("x.txt"));
    EXPECT_FALSE(fs::exists(dir / "to/x.txt"));  // filtered out
    EXPECT_EQ(ReadText(dir / "to/sub/deep/z.txt"), "z");
    EXPECT_TRUE(fs::is_directory(dir / "to/empty"));
    // A missing source counts as one failure; the list still holds exactly one entry afterwards.
    EXPECT_EQ(Copy_Directory(dir / "missing", dir / "to", CopyFilter(), failed), 1);
    EXPECT_EQ(failed.size(), 1u);
}

TEST(CopyDirectory, NeverCopiesIntoItself)
{
    CTempDir dir;
    MakeTree(dir / "from");
    fs::create_directory_symlink(dir / "from", dir / "from/sub/up");  // a link back up the tree
    // The target lies inside the source, so the walk must not go into backup, nor follow the link
    // back up.
    EXPECT_TRUE(Copy_Directory(dir / "from", dir / "from/backup"));
    EXPECT_EQ(ReadText(dir / "from/backup/sub/deep/z.txt"), "z");
    EXPECT_FALSE(fs::exists(dir / "from/backup/backup"));
    EXPECT_FALSE(fs::exists(dir / "from/backup/sub/up"));

    std::list<fs::path> failed;
    // Everything is copied; a link is copied as a link.
    auto all = [](const fs::directory_iterator&, const fs::path&, bool link) { return !link; };
    EXPECT_EQ(Copy_Directory(dir / "from", dir / "from/filtered", all, failed), 0);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(ReadText(dir / "from/filtered/sub/y.bin"), ReadText(dir / "from/sub/y.bin"));
    EXPECT_FALSE(fs::exists(dir / "from/filtered/filtered"));
    EXPECT_TRUE(fs::is_symlink(dir / "from/filtered/sub/up"));
}

// ---- Moves, removal, folders ----------------------------------------------------

TEST(Rename, MovesAndReplaces)
{
    CTempDir dir;
    WriteText(dir / "a", "a");
    EXPECT_TRUE(RenameFile(dir / "a", dir / "b", false));
    EXPECT_FALSE(fs::exists(dir / "a"));
    EXPECT_EQ(ReadText(dir / "b"), "a");
    MakeTree(dir / "folder");
    // Without replace, a file cannot take the place of a folder.
    EXPECT_FALSE(RenameFile(dir / "b", dir / "folder", false));
    EXPECT_TRUE(RenameFile(dir / "b", dir / "folder", true));  // the folder tree goes first
    EXPECT_EQ(ReadText(dir / "folder"), "a");
    EXPECT_FALSE(RenameFile(dir / "missing", dir / "c", true));
    // A missing source fails without clearing the target.
    EXPECT_FALSE(RenameFile(dir / "missing", dir / "folder", true));
    EXPECT_EQ(ReadText(dir / "folder"), "a");
    MakeTree(dir / "tree");
    EXPECT_FALSE(RenameFile(dir / "missing", dir / "tree", true));
    EXPECT_TRUE(fs::exists(dir / "tree/sub/deep/z.txt"));
}

TEST(Remove, FilesFoldersAndNothing)
{
    CTempDir dir;
    MakeTree(dir / "t");
    // RemoveFile deletes only files and empty folders.
    EXPECT_FALSE(RemoveFile(dir / "t"));  // not empty
    EXPECT_TRUE(RemoveFile(dir / "t/x.txt"));
    EXPECT_FALSE(RemoveFile(dir / "t/x.txt"));
    EXPECT_TRUE(RemoveFile(dir / "t/empty"));
    // RemoveDir deletes the whole tree and gives false once nothing is left.
    EXPECT_TRUE(RemoveDir(dir / "t"));
    EXPECT_FALSE(fs::exists(dir / "t"));
    EXPECT_FALSE(RemoveDir(dir / "t"));
    EXPECT_FALSE(RemoveFile(static_cast<const wchar_t*>(nullptr)));
    WriteText(dir / "w", "");
    EXPECT_TRUE(RemoveFile(utf82ws((dir / "w").string())));
}

TEST(MakeDirectory, CreatesParentsAndNormalises)
{
    CTempDir dir;
    fs::path out;
    // out receives the path without its trailing slash.
    EXPECT_TRUE(MakeDirectory(dir / "a/b/c/", out));
    EXPECT_EQ(out, dir / "a/b/c");
    EXPECT_TRUE(IsDirectory(dir / "a/b/c"));
    // An existing folder also counts as success.
    EXPECT_TRUE(MakeDirectory(dir / "a/b"));
    EXPECT_FALSE(MakeDirectory(fs::path()));
    EXPECT_FALSE(MakeDirectory(static_cast<const wchar_t*>(nullptr)));
    WriteText(dir / "file", "");
    // A folder cannot be made below a file.
    EXPECT_FALSE(MakeDirectory(dir / "file/sub"));
}

// ---- Tests, sizes, times, path text -----------------------------------------------

TEST(Properties, MissingAndWrongKinds)
{
    CTempDir dir;
    WriteText(dir / "f", "12345");
    const std::wstring wide = utf82ws((dir / "f").string());
    EXPECT_TRUE(IsFile(dir / "f"));
    EXPECT_TRUE(IsFile(wide));
    EXPECT_TRUE(IsFile(wide.c_str()));
    EXPECT_FALSE(IsFile(dir.path()));
    EXPECT_FALSE(IsFile(static_cast<const wchar_t*>(nullptr)));
    EXPECT_TRUE(IsDirectory(utf82ws(dir.path().string())));
    EXPECT_FALSE(IsDirectory(dir / "f"));
    EXPECT_FALSE(IsDirectory(static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(FileSize(dir / "f"), 5);
    EXPECT_EQ(FileSize(wide), 5);
    // FileSize gives -1 for a missing path and for a folder.
    EXPECT_EQ(FileSize(dir / "missing"), -1);
    EXPECT_EQ(FileSize(dir.path()), -1);
    EXPECT_EQ(FileSize(static_cast<const wchar_t*>(nullptr)), -1);
    // With one argument LastWriteTime reads the time and gives LastWriteTimeError for a missing
    // file. With two it sets the time and returns whether that worked.
    EXPECT_EQ(LastWriteTime(dir / "missing"), LastWriteTimeError);
    EXPECT_TRUE(LastWriteTime(dir / "f", 1'000'000'000));
    EXPECT_EQ(LastWriteTime(dir / "f"), 1'000'000'000);
    EXPECT_FALSE(LastWriteTime(dir / "missing", 1'000'000'000));
    // Hiding reports false here.
    EXPECT_FALSE(HideFile(dir / "f"));
    EXPECT_FALSE(HideDirectory(dir.path()));
}

TEST(Properties, NonAsciiWideNames)
{
    CTempDir dir;
    const std::wstring name = utf82ws((dir / "caf\xc3\xa9.txt").string());
    // ws2s returns empty when the process locale cannot convert the name.
    if (ws2s(name).empty())
        GTEST_SKIP() << "the process locale cannot name this file";
    EXPECT_TRUE(WriteBinaryFile(WidePath(name), "x", 1));
    EXPECT_TRUE(IsFile(name));
    EXPECT_EQ(FileSize(name), 1);
    EXPECT_TRUE(RemoveFile(name.c_str()));
}

TEST(PathText, Table)
{
    struct FolderCase
    {
        const char* in;
        const char* out;
    } folders[] = {{"/a/b/", "/a/b"}, {"/a/b\\", "/a/b"}, {"/a/b", "/a/b"}, {"/", "/"}, {"a/", "a"}, {"", ""}};
    for (const FolderCase& c : folders)
    {
        fs::path p(c.in);
        EXPECT_EQ(FormatFolderPath(p).string(), c.out) << c.in;
    }
    struct NameCase
    {
        const char* in;
        const char* out;
    } names[] = {{"/a/b.txt", "b.txt"}, {"C:\\dir\\f.vhd", "f.vhd"}, {"a\\b/c", "c"}, {"a/b\\c", "c"}, {"plain", "plain"},
                 {"/dir/", ""}};
    for (const NameCase& c : names)
        EXPECT_EQ(GetFilename(c.in), c.out) << c.in;
    fs::path p("/a/b/c.vhd");
    // FormatFilename removes the separators in place: "/a/b/c.vhd" becomes "abc.vhd".
    FormatFilename(p);
    EXPECT_EQ(p.string(), "abc.vhd");
}

TEST(PowerOfTwo, Table)
{
    // Exact powers give their exponent. Non-powers such as 768 = 3 * 256 give 0, and so do 0 and
    // 1, so 0 alone does not tell these cases apart.
    const std::pair<uint32_t, int> cases[] = {{0, 0}, {1, 0}, {2, 1}, {512, 9}, {768, 0}, {65536, 16}, {0x80000000u, 31},
                                              {0xFFFFFFFFu, 0}};
    for (auto [n, k] : cases)
        EXPECT_EQ(getPowerOfTwo(n), k) << n;
}
