// The process log: entry layout, whole entries from many threads, text
// outside ASCII, rotation at the size limit, and the purge of old files.
// The log must not depend on the process locale: TEST_BOTH_LOCALES.
#include <algorithm>
#include <ctime>
#include <map>
#include <thread>

#include <pthread.h>

#include <gtest/gtest.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "tests/support/TestSupport.h"

namespace fs = boost::filesystem;

namespace
{
// Cuts the text at each "\r\n\r\n" end mark. A trailing piece with no mark is flagged as a failure
// rather than returned, which catches an entry cut short.
std::vector<std::string> SplitEntries(const std::string& text)
{
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n\r\n", start)) != std::string::npos; start = end + 4)
        entries.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last entry end";
    return entries;
}

// Reads the local date from the shell as YYYYMMDD, the form used in the log file name.
std::string Today()
{
    return Trim(Shell("date +%Y%m%d"));
}

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> FileNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder); it != fs::directory_iterator(); ++it)
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A CLogSystem installs itself in g_pLogSystem when built, so SetUp requires the slot to be empty;
// otherwise a leftover log would take the entries. Current is the path of today's file in m_Dir.
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(CLogSystem::g_pLogSystem, nullptr); }
    fs::path Current() const { return m_Dir / ("iSCSIlog_" + Today() + ".txt"); }

    CTempDir m_Dir;
};
}  // namespace

TEST_F(LogTest, EntryLayout)
{
    CLogSystem log;
    ASSERT_EQ(CLogSystem::g_pLogSystem, &log);
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    // The clock is read before and after the write so the 24-character ctime stamp matches one of
    // the two even if a second passes in between.
    std::time_t before = std::time(nullptr);
    std::string ctimeBefore = std::ctime(&before);
    ORVANE_LOG(L"Open disk: " << 42 << L", id " << std::hex << 255u << std::dec << L" size " << -7);
    std::time_t after = std::time(nullptr);
    std::string ctimeAfter = std::ctime(&after);

    EXPECT_EQ(FileNames(m_Dir.path()), std::vector<std::string>{Current().filename().string()});
    std::vector<std::string> entries = SplitEntries(ReadText(Current()));
    ASSERT_EQ(entries.size(), 1u);
    const std::string& entry = entries[0];
    const std::string stamp = entry.substr(0, 24);
    EXPECT_TRUE(stamp == ctimeBefore.substr(0, 24) || stamp == ctimeAfter.substr(0, 24)) << entry;
    char thread[32];
    std::snprintf(thread, sizeof(thread), "%#lx", static_cast<unsigned long>(::pthread_self()));
    // The thread part is pthread_self in "%#lx" form. The expected text shows that std::hex and
    // std::dec reach the entry stream: 255 prints as 0xff and -7 as decimal.
    EXPECT_EQ(entry.substr(24), std::string(" THREAD: [") + thread + "] Open disk: 42, id 0xff size -7");
}

TEST_F(LogTest, NowTimeIsCtimeWithoutLineEnd)
{
    // Reading the time before and after covers a second boundary, as in the layout test.
    std::time_t now = std::time(nullptr);
    std::string expected = std::ctime(&now);
    std::string text = CLogSystem::NowTime();
    std::time_t later = std::time(nullptr);
    std::string expectedLater = std::ctime(&later);
    EXPECT_TRUE(text + "\n" == expected || text + "\n" == expectedLater) << text;
}

TEST_F(LogTest, NothingIsWrittenWithoutALogOrBeforeStart)
{
    ORVANE_LOG(L"no log installed");  // must simply do nothing
    {
        CLogSystem log;
        // The module folder is the default log folder, so its listing must not change while the
        // log is unstarted.
        const std::vector<std::string> before = FileNames(GetModuleFolder());
        ORVANE_LOG(L"before start");
        EXPECT_FALSE(log.m_LogFile.is_open());
        EXPECT_EQ(FileNames(GetModuleFolder()), before);

        // StartLog fails for a missing folder and does not create it; it also fails for a null
        // name and an empty name. Entries sent meanwhile are dropped, and an unrelated file in the
        // folder is left untouched.
        EXPECT_FALSE(log.StartLog(m_Dir / "missing-folder", L"iSCSIlog"));
        ORVANE_LOG(L"dropped");
        EXPECT_FALSE(fs::exists(m_Dir / "missing-folder"));
        EXPECT_FALSE(log.StartLog(m_Dir.path(), nullptr));
        WriteText(m_Dir / "notes.txt", "not a log");
        EXPECT_FALSE(log.StartLog(m_Dir.path(), L""));

        ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
        ORVANE_LOG(L"kept");
        std::vector<std::string> entries = SplitEntries(ReadText(Current()));
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_NE(entries[0].find("] kept"), std::string::npos);
        EXPECT_EQ(ReadText(m_Dir / "notes.txt"), "not a log");
    }
    // Destroying the log clears the global slot.
    EXPECT_EQ(CLogSystem::g_pLogSystem, nullptr);
}

TEST_F(LogTest, GlobalSlots)
{
    // Only the first plain CLogSystem takes g_pLogSystem, and one built with true takes
    // g_pLogUser. The defaults are the name "iSCSIlog" and the module folder.
    auto first = std::make_unique<CLogSystem>();
    CLogSystem second;
    CLogSystem user(true);
    EXPECT_EQ(CLogSystem::g_pLogSystem, first.get());
    EXPECT_EQ(CLogSystem::g_pLogUser, &user);
    EXPECT_EQ(second.m_sLogName, L"iSCSIlog");
    EXPECT_EQ(second.m_LogFolder, GetModuleFolder());
    first.reset();
    EXPECT_EQ(CLogSystem::g_pLogSystem, nullptr) << "the second log does not take over";
    ORVANE_LOG(L"dropped");
}

TEST_F(LogTest, EightThreadsWriteWholeEntries)
{
    // Eight threads each write 10000 numbered entries. Every entry must parse whole, one thread's
    // entries keep their order, and each writer index always shows the same thread id.
    constexpr int kThreads = 8, kEntries = 10000;
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kEntries; ++i)
                ORVANE_LOG(L"writer " << t << L" entry " << i << L" of " << kEntries);
        });
    for (std::thread& thread : threads)
        thread.join();

    std::vector<std::string> entries = SplitEntries(ReadText(Current()));
    ASSERT_EQ(entries.size(), static_cast<size_t>(kThreads * kEntries));
    std::map<int, int> next;
    std::map<int, std::string> threadOf;
    for (const std::string& entry : entries)
    {
        // "<24 time chars> THREAD: [0x...] writer T entry I of N"
        ASSERT_GT(entry.size(), 40u);
        // The stamp takes 24 characters and " THREAD: [0x" takes 12, so the id text, kept with its
        // "0x", starts at 34 and the closing bracket is searched for from 36.
        ASSERT_EQ(entry.compare(24, 12, " THREAD: [0x"), 0) << entry;
        size_t close = entry.find("] writer ", 36);
        ASSERT_NE(close, std::string::npos) << entry;
        int t = -1, i = -1, n = -1;
        char tail = 0;
        // A result of 3 means the final %c matched nothing, so no other text follows the count
        // inside the entry.
        ASSERT_EQ(std::sscanf(entry.c_str() + close, "] writer %d entry %d of %d%c", &t, &i, &n, &tail), 3) << entry;
        EXPECT_EQ(n, kEntries);
        EXPECT_EQ(i, next[t]++) << "entries of one thread stay in order";
        std::string id = entry.substr(34, close - 34);
        auto [it, added] = threadOf.emplace(t, id);
        EXPECT_EQ(it->second, id);
    }
    ASSERT_EQ(next.size(), static_cast<size_t>(kThreads));
    // Every writer must reach kEntries, so no entry went missing.
    for (auto [t, count] : next)
        EXPECT_EQ(count, kEntries) << t;
}

TEST_F(LogTest, TextOutsideAsciiKeepsTheLogAlive)
{
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    // Wide text is written as UTF-8. A lone 0xD800 and a value past 0x10FFFF each become U+FFFD
    // (EF BF BD), and the stream stays good so the next entry is still written.
    ORVANE_LOG(L"caf\u00e9 \u65e5\u672c \U0001F600");
    ORVANE_LOG(L"bad unit " << static_cast<wchar_t>(0xD800) << L" and " << static_cast<wchar_t>(0x110000));
    ORVANE_LOG(L"still written");
    EXPECT_TRUE(log.m_LogFile.good());
    std::vector<std::string> entries = SplitEntries(ReadText(Current()));
    ASSERT_EQ(entries.size(), 3u);
    auto text = [](const std::string& entry) { return entry.substr(entry.find("] ") + 2); };
    EXPECT_EQ(text(entries[0]), "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80");
    EXPECT_EQ(text(entries[1]), "bad unit \xef\xbf\xbd and \xef\xbf\xbd");
    EXPECT_EQ(text(entries[2]), "still written");
}

TEST_F(LogTest, Dumps)
{
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    unsigned char bytes[17];
    for (int i = 0; i < 17; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    const uint32_t values[] = {1, 4294967295u};
    const char chars[] = {'a', 'b', 0, 'c'};
    {
        // The dumps write straight into the file under the log's mutex, without stamps or end
        // marks. Hex prints 0 plainly and other values with 0x, breaking the line after 16 values.
        // DWORDs print in decimal, and the zero char becomes a line break. A null buffer writes
        // nothing. The debug forms use "\n" and go to m_DebugStream.
        boost::mutex::scoped_lock lock(log.m_Mutex);
        log.WriteHexLog(bytes, 17) << L"|";
        log.WriteDWORDLog(values, 2) << L"|";
        log.WriteCharLog(chars, 4) << L"|" << 10 << std::flush;
        log.WriteHexLog(nullptr, 5);
        log.WriteHexDebug(bytes, 17);
        log.WriteCharDebug(chars, 4);
    }
    EXPECT_EQ(ReadText(Current()),
              "0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb 0xc 0xd 0xe 0xf \r\n0x10 |1 4294967295 |ab\r\nc|10");
    EXPECT_EQ(ws2utf8(log.m_DebugStream.str()),
              "0 0x1 0x2 0x3 0x4 0x5 0x6 0x7 0x8 0x9 0xa 0xb 0xc 0xd 0xe 0xf \n0x10 ab\nc");
}

TEST_F(LogTest, FileAtTheLimitIsReopenedOnePastIsSetAside)
{
    // A file exactly at the limit is reopened for appending, while one a byte over is renamed
    // aside and replaced by an empty file.
    constexpr uint64_t kLimit = 1000;
    {
        WriteText(Current(), std::string(kLimit, 'x'));
        CLogSystem log;
        log.SetMaxFileSize(kLimit);
        ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
        EXPECT_EQ(FileNames(m_Dir.path()).size(), 1u);
        EXPECT_EQ(FileSize(Current()), static_cast<int64_t>(kLimit)) << "reopened, not truncated";
    }
    CTempDir other;
    const fs::path current = other / Current().filename().string();
    WriteText(current, std::string(kLimit + 1, 'y'));
    CLogSystem log;
    log.SetMaxFileSize(kLimit);
    ASSERT_TRUE(log.StartLog(other.path(), L"iSCSIlog"));
    EXPECT_EQ(FileSize(current), 0);
    std::vector<std::string> names = FileNames(other.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string aside = names[0] == current.filename().string() ? names[1] : names[0];
    // iSCSIlog_YYYYMMDDTHHMMSS.txt
    const std::string prefix = "iSCSIlog_" + Today() + "T";
    // The aside name is the prefix, six time digits and ".txt".
    ASSERT_EQ(aside.size(), prefix.size() + 6 + 4) << aside;
    EXPECT_EQ(aside.substr(0, prefix.size()), prefix);
    EXPECT_TRUE(std::all_of(aside.begin() + prefix.size(), aside.end() - 4, ::isdigit)) << aside;
    EXPECT_EQ(aside.substr(aside.size() - 4), ".txt");
    EXPECT_EQ(ReadText(other / aside), std::string(kLimit + 1, 'y'));
}

TEST_F(LogTest, RotatesWhileWritingWithoutLosingEntries)
{
    // Rotation happens after the write that crosses the limit. So the aside file exceeds 4096
    // bytes, but without its last entry and that entry's 4-byte mark it fits. The new file starts
    // with the next entry number, so nothing is lost or repeated.
    constexpr uint64_t kLimit = 4096;
    CLogSystem log;
    log.SetMaxFileSize(kLimit);
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    constexpr int kEntries = 80;  // about 6 KiB: one rotation
    for (int i = 0; i < kEntries; ++i)
        ORVANE_LOG(L"entry " << i);
    std::vector<std::string> names = FileNames(m_Dir.path());
    ASSERT_EQ(names.size(), 2u);
    const std::string currentName = Current().filename().string();
    const std::string aside = names[0] == currentName ? names[1] : names[0];
    const std::string asideText = ReadText(m_Dir / aside);
    std::vector<std::string> old = SplitEntries(asideText);
    std::vector<std::string> fresh = SplitEntries(ReadText(Current()));
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(fresh.empty());
    EXPECT_EQ(old.size() + fresh.size(), static_cast<size_t>(kEntries));
    EXPECT_GT(asideText.size(), kLimit);
    EXPECT_LE(asideText.size() - (old.back().size() + 4), kLimit) << "at most one entry past the limit";
    EXPECT_NE(fresh.front().find("] entry " + std::to_string(old.size())), std::string::npos);
}

namespace
{
// Milliseconds the fake clock returns, advanced by hand in the tests below.
uint32_t g_FakeNowMs = 5000;
uint32_t FakeNow()
{
    return g_FakeNowMs;
}

// The log's monotonic clock is the fake one while this lives.
struct FakeClock
{
    FakeClock() { SetMonotonicSource(&FakeNow); }
    // Clears the source when the scope ends so later tests do not read the fake time.
    ~FakeClock() { SetMonotonicSource(nullptr); }
};
}  // namespace

// A full disk: the log file is /dev/full until space "returns" (the link is
// replaced by a real file). The log must pick up again and say what it lost,
// trying to reopen at most once a second meanwhile.
TEST_F(LogTest, ResumesAfterFailedWritesAndCountsTheLostEntries)
{
    FakeClock clock;
    // Through the link every write fails because the device is full.
    fs::create_symlink("/dev/full", Current());
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    ORVANE_LOG(L"lost one");
    ORVANE_LOG(L"lost two");  // reopens (onto the full disk again)
    ORVANE_LOG(L"lost three");
    EXPECT_FALSE(log.m_LogFile.good());

    fs::remove(Current());
    // One millisecond short of kReopenIntervalMs since the last try, so no reopen happens and no
    // file is created.
    g_FakeNowMs += CLogSystem::kReopenIntervalMs - 1;
    ORVANE_LOG(L"too soon");
    EXPECT_FALSE(fs::exists(Current())) << "reopened within a second of the last try";
    g_FakeNowMs += 1;
    ORVANE_LOG(L"back again");
    ORVANE_LOG(L"and on");
    // The four lost entries are the three written onto the full device plus "too soon". The report
    // is written as the first entry of the new file, before "back again".
    EXPECT_EQ(log.LostEntries(), 4u);
    ASSERT_TRUE(fs::is_regular_file(Current()));
    std::vector<std::string> entries = SplitEntries(ReadText(Current()));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_NE(entries[0].find("] Log writing failed; 4 entries lost"), std::string::npos) << entries[0];
    EXPECT_NE(entries[1].find("] back again"), std::string::npos);
    EXPECT_NE(entries[2].find("] and on"), std::string::npos);
}

// A log whose very first open failed starts writing once it can.
TEST_F(LogTest, FirstOpenThatFailedIsTriedAgain)
{
    FakeClock clock;
    // The failed first open is retried on the first entry once a full interval has passed.
    fs::create_directory(Current());  // the log file's name is taken by a folder
    CLogSystem log;
    EXPECT_FALSE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    ORVANE_LOG(L"dropped");
    fs::remove(Current());
    g_FakeNowMs += CLogSystem::kReopenIntervalMs;
    ORVANE_LOG(L"first kept");
    ASSERT_TRUE(fs::is_regular_file(Current()));
    std::vector<std::string> entries = SplitEntries(ReadText(Current()));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("] first kept"), std::string::npos) << entries[0];
}

// Files whose name starts with the log name in any letter case and ends exactly in ".txt" form the
// family. Only the two newest of them by write time survive (…500 and …400), and today's file is
// then opened as well. Other files are not touched.
TEST_F(LogTest, PurgeKeepsTheTwoNewestOfTheFamily)
{
    struct Old
    {
        const char* name;
        std::time_t modified;
        bool family;
    } files[] = {
        {"iSCSIlog_20200101.txt", 1'600'000'500, true},
        {"ISCSILOG_old.txt", 1'600'000'400, true},  // other letter case still counts
        {"iscsilog_b.txt", 1'600'000'100, true},
        {"iSCSIlog_20200102T101010.txt", 1'600'000'300, true},
        {"iSCSIlog_c.txt", 1'600'000'200, true},
        {"iSCSIlog_upper.TXT", 1'500'000'000, false},  // extension compared with case
        {"other.txt", 1'500'000'000, false},
    };
    for (const Old& f : files)
    {
        WriteText(m_Dir / f.name, f.name);
        ASSERT_TRUE(LastWriteTime(m_Dir / f.name, f.modified));
    }
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    std::vector<std::string> expected = {"ISCSILOG_old.txt", "iSCSIlog_20200101.txt", "iSCSIlog_upper.TXT",
                                         Current().filename().string(), "other.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FileNames(m_Dir.path()), expected);
}

TEST_F(LogTest, PurgeNeverDeletesTheFileAboutToBeOpened)
{
    // Today's file is the oldest of the family, yet it is kept with its text intact. Of the three
    // others only the newest, x2, survives, so today's file takes one of the two places kept.
    WriteText(Current(), "today's entries\r\n\r\n");
    ASSERT_TRUE(LastWriteTime(Current(), 1'000'000'000));  // the oldest of all
    for (int i = 0; i < 3; ++i)
    {
        const fs::path older = m_Dir / ("iSCSIlog_x" + std::to_string(i) + ".txt");
        WriteText(older, "x");
        ASSERT_TRUE(LastWriteTime(older, 1'600'000'000 + i));
    }
    CLogSystem log;
    ASSERT_TRUE(log.StartLog(m_Dir.path(), L"iSCSIlog"));
    std::vector<std::string> expected = {Current().filename().string(), "iSCSIlog_x2.txt"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FileNames(m_Dir.path()), expected);
    EXPECT_EQ(ReadText(Current()), "today's entries\r\n\r\n");
}
