// Client reboot windows: the compact JSON form and the change-reporting reader.
#include "OrvaneDll/records/DelayReboot.h"

#include <gtest/gtest.h>

namespace
{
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
    EXPECT_EQ(DELAY_REBOOT_PARA_::GetDelayPara_(para, kNames), R"({"a":30,"b":0,"c":24,"d":0})");

    const std::string names[4] = {"ClientRebootDelayTime", "ClientRebootStartTime", "ClientRebootEndTime",
                                  "ClientRebootCmdTime"};
    para.m_dwDelay = 4294967295u, para.m_nStartHour = -1, para.m_tCmdTime = -9223372036854775807LL - 1;
    EXPECT_EQ(DELAY_REBOOT_PARA_::GetDelayPara_(para, names),
              R"({"ClientRebootDelayTime":4294967295,"ClientRebootStartTime":-1,"ClientRebootEndTime":24,)"
              R"("ClientRebootCmdTime":-9223372036854775808})");

    DELAY_REBOOT_PARA_ back;
    EXPECT_TRUE(DELAY_REBOOT_PARA_::ParseDelayPara_(DELAY_REBOOT_PARA_::GetDelayPara_(para, names), back, names));
    EXPECT_TRUE(Same(back, para));
}

TEST(DelayReboot, ReadingReportsChangesOnly)
{
    DELAY_REBOOT_PARA_ base;
    base.m_dwDelay = 30, base.m_nStartHour = 8, base.m_nEndHour = 20, base.m_tCmdTime = 0;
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
        DELAY_REBOOT_PARA_ para = base;
        EXPECT_EQ(DELAY_REBOOT_PARA_::ParseDelayPara_(c.json, para, kNames), c.changed);
        EXPECT_TRUE(Same(para, c.after)) << para.m_dwDelay << " " << para.m_nStartHour << " " << para.m_nEndHour
                                         << " " << para.m_tCmdTime;
    }
}
}  // namespace
