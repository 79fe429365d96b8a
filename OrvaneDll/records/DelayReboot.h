// DELAY_REBOOT_PARA_: when the server may reboot, shut down or update a
// client computer - a delay, an allowed window of hours and the time stamp
// of the pending command - with a JSON form whose four member names the
// caller supplies, so that the main settings' option and the computer
// table's three windows share one record and one pair of converters.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

struct DELAY_REBOOT_PARA_
{
    uint32_t m_dwDelay = 0;   // unit fixed by the code that acts on the window
    int32_t m_nStartHour = 0; // start of the allowed window
    int32_t m_nEndHour = 0;   // end of the allowed window
    int64_t m_tCmdTime = 0;   // pending command's time stamp, 0: none

    // Compact JSON {names[0]: delay, names[1]: start, names[2]: end,
    // names[3]: command time}, members in that order.
    static std::string GetDelayPara_(const DELAY_REBOOT_PARA_& para, const std::string (&names)[4]);
    // Reads the members that are present; true when any field changed.
    // False, with the record untouched, for an empty text, text that is not
    // JSON, or JSON that is not an object. Never throws.
    static bool ParseDelayPara_(const std::string& json, DELAY_REBOOT_PARA_& para, const std::string (&names)[4]);

    // In use: a delay and a window of at least one hour.
    bool InUse() const { return m_dwDelay != 0 && m_nStartHour != m_nEndHour; }
    // Whether the window is due now (local time), given the time of the last
    // reboot or shutdown (0: none). A window acts once per occurrence; an
    // occurrence across midnight belongs to the calendar day it ends on.
    bool CheckTime(uint64_t lastTime) const { return CheckTimeAt(lastTime, std::time(nullptr)); }
    bool CheckTimeAt(uint64_t lastTime, std::time_t now) const;
};
