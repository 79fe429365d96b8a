// Client reboot windows: the compact JSON form and the change-reporting reader.
#include "OrvaneDll/records/DelayReboot.h"

#include <gtest/gtest.h>

namespace
{
// Keys in field order: delay, start hour, end hour, command time, as the written JSON below shows.
const std::string kNames[4] = {"a", "b", "c", "d"};

bool Same(const DELAY_REBOOT_PARA_& x, const DELAY_REBOOT_PARA_& y)
{
    return x.m_dwDelay == y.m_dwDelay && x.m_nStartHour == y.m_nStartHour && x.m_nEndHour == y.m_nEndHour &&
           x.m_tCmdTime == y.m_tCmdTime;
}

TEST(DelayReboot, WritesCompactJsonInNameOrder)
{
    DELAY_REBOOT_PARA_ para;
    para.m_dwDelay = 30, para.m_nStartHour = 0, para.m_nEndHour = 24, para.m_tCmdTime = 0;
    // Keys come out in the order of the names array, with no spaces.
    EXPECT_EQ(DELAY_REBOOT_PARA_::GetDelayPara_(para, kNames), R"({"a":30,"b":0,"c":24,"d":0})");

    const std::string names[4] = {"ClientRebootDelayTime", "ClientRebootStartTime", "ClientRebootEndTime",
                                  "ClientRebootCmdTime"};
    // Extremes: the largest 32-bit unsigned delay, a negative hour and the smallest 64-bit command
    // time, written as max minus 1 negated because the positive literal does not fit long long;
    // all come out as plain integers.
    para.m_dwDelay = 4294967295u, para.m_nStartHour = -1, para.m_tCmdTime = -9223372036854775807LL - 1;
    EXPECT_EQ(DELAY_REBOOT_PARA_::GetDelayPara_(para, names),
              R"({"ClientRebootDelayTime":4294967295,"ClientRebootStartTime":-1,"ClientRebootEndTime":24,)"
              R"("ClientRebootCmdTime":-9223372036854775808})");

    DELAY_REBOOT_PARA_ back;
    // Reading the written text back restores all four fields, extremes included.
    EXPECT_TRUE(DELAY_REBOOT_PARA_::ParseDelayPara_(DELAY_REBOOT_PARA_::GetDelayPara_(para, names), back, names));
    EXPECT_TRUE(Same(back, para));
}

TEST(DelayReboot, ReadingReportsChangesOnly)
{
    DELAY_REBOOT_PARA_ base;
    base.m_dwDelay = 30, base.m_nStartHour = 8, base.m_nEndHour = 20, base.m_tCmdTime = 0;
    // Keys absent from the JSON leave their fields alone, and the result is true when some field
    // changes: {"b":8} matches base and gives false, while null or an unusable kind sets 0 and
    // gives true; text that is not a JSON object changes nothing.
    struct Case {
        const char* json;
        bool changed;
        DELAY_REBOOT_PARA_ after;
    } cases[] = {
        {R"({"b":8})", false, {30, 8, 20, 0}},
        {R"({"b":0})", true, {30, 0, 20, 0}},
        {R"({"d":1700000000})", true, {30, 8, 20, 1700000000}},
        {R"({"a":"45","c":21.9,"x":1})", true, {45, 8, 21, 0}},  // readers' conversions; others ignored
        {R"({"c":"evening"})", true, {30, 8, 0, 0}},          // unusable kind reads as 0
        {R"({"a":30,"b":8,"c":20,"d":0})", false, {30, 8, 20, 0}},
        {R"({"a":null})", true, {0, 8, 20, 0}},
        {"[1,2,3]", false, {30, 8, 20, 0}},
        {"not json", false, {30, 8, 20, 0}},
        {R"({"a":1)", false, {30, 8, 20, 0}},
        {"", false, {30, 8, 20, 0}},
        {"42", false, {30, 8, 20, 0}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.json);
        // Each case starts from its own copy of base.
        DELAY_REBOOT_PARA_ para = base;
        EXPECT_EQ(DELAY_REBOOT_PARA_::ParseDelayPara_(c.json, para, kNames), c.changed);
        EXPECT_TRUE(Same(para, c.after)) << para.m_dwDelay << " " << para.m_nStartHour << " " << para.m_nEndHour
                                         << " " << para.m_tCmdTime;
    }
}
}  // namespace

namespace
{
// Local time is UTC here, so the table reads as wall-clock times.
class DelayRebootCheckTime : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // SetUp records TZ and whether it was set at all, so TearDown can remove it again rather
        // than leave a value behind; tzset makes each change take effect at once.
        const char* tz = getenv("TZ");
        m_bHadTz = tz != nullptr;
        if (tz)
            m_sTz = tz;
        setenv("TZ", "UTC0", 1);
        tzset();
    }
    void TearDown() override
    {
        if (m_bHadTz)
            setenv("TZ", m_sTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    bool m_bHadTz = false;
    std::string m_sTz;
};

// timegm reads the fields as UTC whatever TZ says, so At(2026, 3, 10, 2) is 02:00 UTC on 10 March
// 2026 and, with TZ UTC0, also 02:00 local.
std::time_t At(int year, int month, int day, int hour, int minute = 0)
{
    struct tm tm {};
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day, tm.tm_hour = hour, tm.tm_min = minute;
    return timegm(&tm);
}

TEST_F(DelayRebootCheckTime, ActsOncePerOccurrenceAcrossMidnightMonthsAndYears)
{
    struct Case
    {
        const char* what;
        int start, end;
        std::time_t command, last, now;
        bool due;
    };
    // 22 to 6 crosses midnight: an occurrence starts at 22:00 and runs to 06:00 next day, so a
    // last action at 23:30 on the 9th covers 02:00 on the 10th but not 22:00 on the 10th. A
    // command allows only the occurrence containing or following it; command times 0 and 1 mean
    // none. In the 8 to 18 window hour 18 is already outside; equal hours or an end hour of 30
    // give no window.
    const Case cases[] = {
        {"inside, nothing yet", 22, 6, 0, 0, At(2026, 3, 10, 2), true},
        {"outside the window", 22, 6, 0, 0, At(2026, 3, 10, 12), false},
        {"23:30 yesterday against 02:00: same occurrence", 22, 6, 0, At(2026, 3, 9, 23, 30), At(2026, 3, 10, 2),
         false},
        {"23:30 yesterday against 22:00 today", 22, 6, 0, At(2026, 3, 9, 23, 30), At(2026, 3, 10, 22), true},
        {"last in the daytime gap", 22, 6, 0, At(2026, 3, 10, 12), At(2026, 3, 10, 23), true},
        {"New Year: 23:00 on Dec 31 against 02:00 on Jan 1", 22, 6, 0, At(2026, 12, 31, 23), At(2027, 1, 1, 2),
         false},
        {"New Year: the occurrence before", 22, 6, 0, At(2026, 12, 31, 5), At(2027, 1, 1, 2), true},
        {"month end: 01:00 on the 1st after 23:00 on Apr 30", 22, 6, 0, At(2026, 4, 30, 23), At(2026, 5, 1, 1),
         false},
        {"command in the afternoon, evening of its day", 22, 6, At(2026, 3, 9, 15), 0, At(2026, 3, 9, 23), true},
        {"command in the afternoon, morning after", 22, 6, At(2026, 3, 9, 15), 0, At(2026, 3, 10, 2), true},
        {"command in the afternoon, a later occurrence", 22, 6, At(2026, 3, 9, 15), 0, At(2026, 3, 10, 23), false},
        {"command before the end hour: its own morning", 22, 6, At(2026, 3, 10, 1), 0, At(2026, 3, 10, 2), true},
        {"command before the end hour: not the evening after", 22, 6, At(2026, 3, 10, 1), 0, At(2026, 3, 10, 22),
         false},
        {"command on Dec 31 evening, Jan 1 morning", 22, 6, At(2026, 12, 31, 20), 0, At(2027, 1, 1, 1), true},
        {"day window, last yesterday", 8, 18, 0, At(2026, 3, 9, 10), At(2026, 3, 10, 10), true},
        {"day window, last earlier today", 8, 18, 0, At(2026, 3, 10, 9), At(2026, 3, 10, 10), false},
        {"day window, last before it opened today", 8, 18, 0, At(2026, 3, 10, 7), At(2026, 3, 10, 10), true},
        {"day window, end hour itself is outside", 8, 18, 0, 0, At(2026, 3, 10, 18), false},
        {"day window, command yesterday", 8, 18, At(2026, 3, 9, 9), 0, At(2026, 3, 10, 10), false},
        {"day window, command today", 8, 18, At(2026, 3, 10, 9), 0, At(2026, 3, 10, 10), true},
        {"day window, command time 1 means none", 8, 18, 1, 0, At(2026, 3, 10, 10), true},
        {"no window", 5, 5, 0, 0, At(2026, 3, 10, 5), false},
        {"hour out of range", 22, 30, 0, 0, At(2026, 3, 10, 23), false},
    };
    for (const Case& c : cases)
    {
        DELAY_REBOOT_PARA_ window;
        window.m_dwDelay = 60, window.m_nStartHour = c.start, window.m_nEndHour = c.end;
        window.m_tCmdTime = c.command;
        // now is passed in, so the result does not depend on the clock; last is cast to uint64_t
        // for the call.
        EXPECT_EQ(window.CheckTimeAt(static_cast<uint64_t>(c.last), c.now), c.due) << c.what;
    }
}
}  // namespace
