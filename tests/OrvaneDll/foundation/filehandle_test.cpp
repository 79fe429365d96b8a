// Raw positional handles, whole-file and text-file I/O, the program path and
// the open-file scan (checked against lsof for a file a child holds open).
#include <cstring>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

// GetModuleFile is the running test executable and GetModuleFolder its parent folder.
TEST(ModulePath, IsThisTestProgram)
{
    EXPECT_EQ(GetModuleFile().filename().string(), "OrvaneDll_foundation_filehandle_test");
    EXPECT_EQ(GetModuleFolder(), GetModuleFile().parent_path());
    EXPECT_TRUE(IsFile(GetModuleFile()));
}

// ---- Whole files and handles ----------------------------------------------------

TEST(WholeFile, RoundTripAndEdges)
{
    CTempDir dir;
    const std::string bytes = RandomBytes(200000, 6);
    // The buffer form and both vector overloads must agree byte for byte.
    EXPECT_TRUE(WriteBinaryFile(dir / "f", bytes.data(), bytes.size()));
    std::vector<unsigned char> read;
    EXPECT_TRUE(ReadBinaryFile(dir / "f", read));
    EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
    std::vector<char> chars;
    EXPECT_TRUE(ReadBinaryFile(dir / "f", chars));
    EXPECT_EQ(chars.size(), bytes.size());

    // A null buffer is accepted only with size 0, which writes an empty file; with size 5 it is
    // refused.
    EXPECT_TRUE(WriteBinaryFile(dir / "empty", nullptr, 0));
    EXPECT_TRUE(ReadBinaryFile(dir / "empty", read));
    EXPECT_TRUE(read.empty());
    EXPECT_FALSE(ReadBinaryFile(dir / "missing", read));
    // This write does not create missing parent folders.
    EXPECT_FALSE(WriteBinaryFile(dir / "no/such/folder/f", "x", 1));
    EXPECT_FALSE(WriteBinaryFile(dir / "null", nullptr, 5));

    std::vector<std::string> pieces = {"head-", "", "body-", "tail"};
    // The pieces are written back to back, and the empty piece adds nothing.
    EXPECT_TRUE(WriteBinaryFile(dir / "pieces", pieces));
    EXPECT_EQ(ReadText(dir / "pieces"), "head-body-tail");
    // An empty vector truncates the file to zero.
    EXPECT_TRUE(WriteBinaryFile(dir / "pieces", std::vector<std::string>()));
    EXPECT_EQ(FileSize(dir / "pieces"), 0);
}

TEST(WholeFile, PastTwoGiB)
{
    // 2^31 + 4097 = 2147487745 bytes, past the signed 32-bit limit of 2147483647.
    const uint64_t size = (2ull << 30) + 4097;
    unsigned long long freeBytes = 0, total = 0, diskTotal = 0, diskFree = 0;
    GetSystemMemoryLoad(freeBytes, total);
    // The file is read whole into memory and also mapped, hence twice the size; it is written
    // twice to disk.
    if (freeBytes < 2 * size || !FileSystemFreeSize(L"/tmp", diskTotal, diskFree) || diskFree < 2 * size)
        GTEST_SKIP() << "needs about 5 GiB of free memory and 5 GiB of free disk";
    CTempDir dir;
    // A sparse source with marks on both sides of the 2 GiB line.
    const fs::path big = dir / "big", copy = dir / "copy";
    // The marks sit at the first byte, the last byte below 2^31, the first byte at 2^31 and the
    // last byte of the file.
    const std::pair<int64_t, unsigned char> marks[] = {
        {0, 0x11}, {(1ll << 31) - 1, 0x22}, {1ll << 31, 0x33}, {static_cast<int64_t>(size) - 1, 0x44}};
    int fd = CreateBinaryFile_handle(big);
    ASSERT_GE(fd, 0);
    // SetFileSize extends the file without writing, so it stays sparse apart from the four marks.
    ASSERT_TRUE(SetFileSize(fd, static_cast<int64_t>(size)));
    for (auto [at, byte] : marks)
        ASSERT_TRUE(WriteBinaryFile(fd, &byte, 1, at));
    CloseBinaryFile(fd);

    {
        std::vector<unsigned char> back;
        ASSERT_TRUE(ReadBinaryFile(big, back));
        ASSERT_EQ(back.size(), size);
        for (auto [at, byte] : marks)
            EXPECT_EQ(back[static_cast<size_t>(at)], byte) << at;
    }
    fd = OpenBinaryFile(big, true);
    // The map gives one buffer larger than 2 GiB. Linux moves at most just under 2 GiB per write
    // call, so the copy matches only if WriteBinaryFile keeps writing after a short write.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_TRUE(WriteBinaryFile(copy, map, size));
    ::munmap(map, size);
    CloseBinaryFile(fd);
    EXPECT_EQ(FileSize(copy), static_cast<int64_t>(size));
    fd = OpenBinaryFile(copy, true);
    for (auto [at, byte] : marks)
    {
        unsigned char got = 0;
        int done = 0;
        EXPECT_TRUE(ReadBinaryFile(fd, &got, 1, at, &done));
        EXPECT_EQ(got, byte) << at;
    }
    CloseBinaryFile(fd);
}

TEST(Handles, PositionalIo)
{
    CTempDir dir;
    int fd = CreateBinaryFile_handle(dir / "f");
    ASSERT_GE(fd, 0);
    // Writing at offset 100 leaves bytes 0 to 99 as a hole.
    EXPECT_TRUE(WriteBinaryFile(fd, "abcdef", 6, 100));
    EXPECT_TRUE(WriteBinaryFile(fd, "", 0, 0));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0) << "the file position is not used";
    char buffer[16] = {};
    int done = -1;
    // 16 bytes are asked from offset 102, but only 106 - 102 = 4 exist, so done is 4 and the call
    // still succeeds.
    EXPECT_TRUE(ReadBinaryFile(fd, buffer, 16, 102, &done));
    EXPECT_EQ(done, 4);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    // A read past the end succeeds with zero bytes.
    EXPECT_TRUE(ReadBinaryFile(fd, buffer, 16, 5000, &done));
    EXPECT_EQ(done, 0);
    EXPECT_TRUE(ReadBinaryFile(fd, buffer, 4, 0, &done));
    EXPECT_EQ(std::string(buffer, 4), std::string(4, '\0'));  // the hole reads as zeros
    int64_t size = 0;
    EXPECT_TRUE(FileSize(fd, size));
    EXPECT_EQ(size, 106);
    // SetFileSize both grows and shrinks the file; a negative size is refused.
    EXPECT_TRUE(SetFileSize(fd, 1 << 20));
    EXPECT_EQ(FileSize(fd), 1 << 20);
    EXPECT_TRUE(SetFileSize(fd, 3));
    EXPECT_EQ(FileSize(fd), 3);
    EXPECT_FALSE(SetFileSize(fd, -1));

    struct stat before{};
    ::fstat(fd, &before);
    // The modification time is set in whole seconds and the access time stays as it was.
    EXPECT_TRUE(SetFileModifyTime(fd, 1'234'567'890));
    struct stat after{};
    ::fstat(fd, &after);
    EXPECT_EQ(after.st_mtim.tv_sec, 1'234'567'890);
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
    EXPECT_EQ(after.st_atim.tv_sec, before.st_atim.tv_sec);
    EXPECT_EQ(after.st_atim.tv_nsec, before.st_atim.tv_nsec);
    EXPECT_TRUE(CloseBinaryFile(fd));

    EXPECT_FALSE(ReadBinaryFile(-1, buffer, 1, 0));
    EXPECT_FALSE(ReadBinaryFile(fd, nullptr, 1, 0));
    EXPECT_FALSE(WriteBinaryFile(-1, "x", 1, 0));
    EXPECT_FALSE(SetFileSize(-1, 0));
    EXPECT_FALSE(SetFileModifyTime(-1, 0));
    EXPECT_FALSE(CloseBinaryFile(-1));
    EXPECT_FALSE(FileSize(-1, size));
    // On a bad handle this overload gives 0, while the path form gives -1.
    EXPECT_EQ(FileSize(-1), 0);
    EXPECT_EQ(OpenBinaryFile(dir / "missing", true), -1);
    EXPECT_FALSE(fs::exists(dir / "missing")) << "opening never creates";
}

TEST(Handles, CreationModes)
{
    CTempDir dir;
    // With umask 0 the modes below show exactly what the code asks for.
    mode_t saved = ::umask(0);
    EXPECT_TRUE(CreateBinaryFile(dir / "plain", 4096));
    // The fourth argument true creates the file with mode 0600.
    EXPECT_TRUE(CreateBinaryFile(dir / "secret", 0, false, true));
    EXPECT_TRUE(WriteBinaryFile(dir / "settings", "s", 1, true));
    WriteText(dir / "wide-open", "old");
    ::chmod((dir / "wide-open").c_str(), 0666);
    // An existing 0666 file is tightened to 0600 when it is rewritten with the flag set.
    EXPECT_TRUE(WriteBinaryFile(dir / "wide-open", "s", 1, true));
    ::umask(022);
    // Without the flag the umask applies: 0666 & ~022 = 0644.
    EXPECT_TRUE(CreateBinaryFile(dir / "masked", 0));
    ::umask(saved);
    auto mode = [&](const char* name) {
        struct stat info{};
        ::stat((dir / name).c_str(), &info);
        return info.st_mode & 07777;
    };
    EXPECT_EQ(mode("plain"), 0666u);
    EXPECT_EQ(mode("secret"), 0600u);
    EXPECT_EQ(mode("settings"), 0600u);
    EXPECT_EQ(mode("wide-open"), 0600u);
    EXPECT_EQ(mode("masked"), 0644u);
    EXPECT_EQ(FileSize(dir / "plain"), 4096);
    // Missing parent folders are not created here either.
    EXPECT_FALSE(CreateBinaryFile(dir / "no/such/f", 1));
}

// ---- Text files -----------------------------------------------------------------

TEST(TextFile, SplitsAtEveryCrAndLf)
{
    CTempDir dir;
    // The line ends here are "\r\n", "\n\n" and a trailing "\r".
    WriteText(dir / "t", "one\r\ntwo\n\nthr\xc3\xa9" "e\r");
    std::list<std::wstring> lines = {L"stale"};
    // With true, empty lines are kept. Every CR and every LF ends a line, so the five breaks give
    // six lines: "one", "" between CR and LF, "two", "" between the two LFs, the last word, and ""
    // after the final CR. The stale entry is replaced.
    EXPECT_TRUE(ReadTxtFile_List(dir / "t", lines, true));
    EXPECT_EQ(lines, (std::list<std::wstring>{L"one", L"", L"two", L"", L"thr\u00e9e", L""}));
    EXPECT_TRUE(ReadTxtFile_List(dir / "t", lines, false));
    EXPECT_EQ(lines, (std::list<std::wstring>{L"one", L"two", L"thr\u00e9e"}));
    // UTF-16 with its byte-order mark is decoded too.
    WriteText(dir / "u16", std::string("\xFF\xFE" "a\0\n\0b\0", 8));
    EXPECT_TRUE(ReadTxtFile_List(dir / "u16", lines, false));
    EXPECT_EQ(lines, (std::list<std::wstring>{L"a", L"b"}));
    lines = {L"kept"};
    // On failure the list is left as it was.
    EXPECT_FALSE(ReadTxtFile_List(dir / "missing", lines, false));
    EXPECT_EQ(lines, (std::list<std::wstring>{L"kept"}));
}

TEST(TextFile, WritesUtf8WithoutMark)
{
    CTempDir dir;
    // The separator goes only between lines. Wide characters become UTF-8, and U+1F600 takes four
    // bytes.
    EXPECT_TRUE(WriteTextFile_List(dir / "t", {L"first", L"z\u00fcrich", L"\U0001F600"}, L"\n"));
    EXPECT_EQ(ReadText(dir / "t"), "first\nz\xc3\xbcrich\n\xf0\x9f\x98\x80");
    // An empty list writes an empty file.
    EXPECT_TRUE(WriteTextFile_List(dir / "e", {}, L"\n"));
    EXPECT_EQ(FileSize(dir / "e"), 0);
    EXPECT_FALSE(WriteTextFile_List(dir / "no/such/t", {L"x"}, L"\n"));
}

// ---- Open files -------------------------------------------------------------------

namespace
{
// A child that holds `path` open until killed.
struct Holder
{
    // pid stays -1 when no child is holding the file.
    pid_t pid = -1;
    explicit Holder(const fs::path& path)
    {
        // The pipe makes the constructor wait until the child has tried to open the file, so a
        // scan cannot run before the file is held.
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        pid = ::fork();
        if (pid == 0)
        {
            int fd = ::open(path.c_str(), O_RDONLY);
            // The child sends '1' only when the open worked.
            char byte = fd >= 0 ? '1' : '0';
            (void)!::write(ready[1], &byte, 1);
            // The child waits here until the SIGKILL from Stop.
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        // The parent closed its write end above, so this read returns 0 instead of blocking if the
        // child dies before writing.
        char byte = 0;
        // A failed handshake or open kills the child and leaves pid at -1, which callers see as
        // pid <= 0.
        if (::read(ready[0], &byte, 1) != 1 || byte != '1')
            Stop();
        ::close(ready[0]);
    }
    void Stop()
    {
        // waitpid reaps the killed child before pid is reset.
        if (pid > 0)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    ~Holder() { Stop(); }
};

// lsof -t exits with 0 only when some process has the file open.
bool LsofSees(const fs::path& path)
{
    int status = -1;
    Shell("lsof -t -- '" + path.string() + "' 2>/dev/null", &status);
    return status == 0;
}
}  // namespace

TEST(Lsof, AgreesWithLsofForAHeldFile)
{
    CTempDir dir;
    // Names past 255 bytes must still be seen as open.
    fs::path deep = dir.path();
    // Six 60-byte components plus their separators add 366 bytes to the path.
    for (int i = 0; i < 6; ++i)
        deep /= std::string(60, static_cast<char>('a' + i));
    fs::create_directories(deep);
    const fs::path files[] = {dir / "short", deep / "long-name.bin"};
    ASSERT_GT(files[1].string().size(), 300u);
    for (const fs::path& file : files)
    {
        WriteText(file, "data");
        // Lsof gives the number of holders found: 0 before the child opens the file, 1 while it
        // holds it.
        EXPECT_EQ(Lsof(file.c_str()), 0u);
        EXPECT_FALSE(CheckOpenedFile(file));
        {
            Holder holder(file);
            ASSERT_GT(holder.pid, 0);
            EXPECT_EQ(Lsof(file.c_str()), 1u) << file;
            EXPECT_TRUE(CheckOpenedFile(file));
            EXPECT_TRUE(LsofSees(file));
            // A prefix of an open file's path is not that file.
            const std::string prefix = file.string().substr(0, file.string().size() - 1);
            EXPECT_EQ(Lsof(prefix.c_str()), 0u);
        }
        // After the Holder's destructor has run, the count is back to zero.
        EXPECT_EQ(Lsof(file.c_str()), 0u);
        EXPECT_FALSE(LsofSees(file));
    }
    EXPECT_EQ(Lsof(nullptr), LsofError);
}

TEST(Lsof, CraftedProcessFolder)
{
    CTempDir dir;
    // SystemPaths() hands out shared settings by reference; they are saved here and restored at
    // the end so later tests use the real process folder.
    SystemPaths_ saved = SystemPaths();
    const std::string target = "/srv/" + std::string(3000, 'x');  // far past 256 bytes
    fs::create_directories(dir / "proc/123/fd");
    // A process folder without an fd folder is skipped, not counted as an error.
    fs::create_directories(dir / "proc/456");  // a process without an fd folder
    WriteText(dir / "proc/uptime", "1 1");
    ::symlink(target.c_str(), (dir / "proc/123/fd/3").c_str());
    ::symlink("/srv/other", (dir / "proc/123/fd/4").c_str());
    SystemPaths().sProc = (dir / "proc").string();
    // The first 255 bytes of the 3000-byte target.
    const std::string cut = target.substr(0, 255);
    EXPECT_EQ(Lsof("/srv/other"), 1u);
    // Matching is exact, so a shorter path is not the open file.
    EXPECT_EQ(Lsof("/srv/othe"), 0u);
    ASSERT_TRUE(fs::is_symlink(dir / "proc/123/fd/3"));
    EXPECT_EQ(Lsof(target.c_str()), 1u);
    EXPECT_EQ(Lsof(cut.c_str()), 0u);  // a target cut short is no match
    // A missing process folder makes Lsof return LsofError.
    SystemPaths().sProc = (dir / "no-proc").string();
    EXPECT_EQ(Lsof("/srv/other"), LsofError);
    SystemPaths() = saved;
}
