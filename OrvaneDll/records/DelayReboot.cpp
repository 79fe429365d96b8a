// Client reboot windows and their JSON form; see DelayReboot.h.
#include "OrvaneDll/records/DelayReboot.h"

#include <boost/json.hpp>

#include "OrvaneDll/foundation/JsonSystem.h"

std::string DELAY_REBOOT_PARA_::GetDelayPara_(const DELAY_REBOOT_PARA_& para, const std::string (&names)[4])
{
    boost::json::object object;
    object[names[0]] = static_cast<uint64_t>(para.m_dwDelay);
    object[names[1]] = static_cast<int64_t>(para.m_nStartHour);
    object[names[2]] = static_cast<int64_t>(para.m_nEndHour);
    object[names[3]] = para.m_tCmdTime;
    return boost::json::serialize(object);
}

bool DELAY_REBOOT_PARA_::ParseDelayPara_(const std::string& json, DELAY_REBOOT_PARA_& para,
                                         const std::string (&names)[4])
{
    if (json.empty())
        return false;
    boost::json::value value;
    try
    {
        boost::system::error_code ec;
        value = boost::json::parse(json, ec);
        if (ec)
            return false;
    }
    catch (const std::exception&)
    {
        return false;  // exhausted memory: treated like unreadable text
    }
    const boost::json::object* object = value.if_object();
    if (!object)
        return false;

    bool changed = false;
    auto take = [&](const std::string& name, auto& field, auto read) {
        const boost::json::value* member = object->if_contains(name);
        if (!member)
            return;
        auto now = static_cast<std::remove_reference_t<decltype(field)>>(read(*member));
        if (now != field)
        {
            field = now;
            changed = true;
        }
    };
    auto dword = [](const boost::json::value& v) { return GetJsonValueDWORD(v, 0); };
    take(names[0], para.m_dwDelay, dword);
    take(names[1], para.m_nStartHour, dword);
    take(names[2], para.m_nEndHour, dword);
    take(names[3], para.m_tCmdTime, [](const boost::json::value& v) { return GetJsonValueInt64(v, 0); });
    return changed;
}

namespace
{
struct LocalTime_
{
    int hour;
    long day;  // serial number of the local calendar day
};

// Days from the civil date (proleptic Gregorian): consecutive across month
// and year ends, unlike the day of the year.
long SerialDay(int year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const long era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
}

bool ToLocal(std::time_t when, LocalTime_& out)
{
    struct tm tm {};
    if (localtime_r(&when, &tm) == nullptr)
        return false;
    out.hour = tm.tm_hour;
    out.day = SerialDay(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
    return true;
}
}  // namespace

bool DELAY_REBOOT_PARA_::CheckTimeAt(uint64_t lastTime, std::time_t now) const
{
    const int start = m_nStartHour, end = m_nEndHour;
    if (start == end || start < 0 || start > 23 || end < 0 || end > 23)
        return false;
    LocalTime_ n{};
    if (!ToLocal(now, n))
        return false;
    const bool across = start > end;
    if (!across && !(start <= n.hour && n.hour < end))
        return false;
    if (across && !(n.hour >= start || n.hour < end))
        return false;
    // The day the occurrence holding a moment inside the window ends on.
    auto occurrence = [&](const LocalTime_& t) { return t.day + (across && t.hour >= start ? 1 : 0); };
    const long current = across ? occurrence(n) : n.day;
    if (m_tCmdTime > 1)
    {
        LocalTime_ k{};
        if (!ToLocal(static_cast<std::time_t>(m_tCmdTime), k))
            return false;
        if (!across && k.day != n.day)
            return false;
        // Given from the end hour on, the command waits for the occurrence
        // that ends the next day; given before the end hour, it counts for
        // the one ending on its own day.
        if (across && (k.hour >= end ? k.day + 1 : k.day) != current)
            return false;
    }
    if (lastTime == 0)
        return true;
    LocalTime_ l{};
    if (!ToLocal(static_cast<std::time_t>(lastTime), l))
        return true;
    if (!across)
        return l.hour < start || l.hour >= end || l.day != n.day;
    if (l.hour >= end && l.hour < start)
        return true;
    return occurrence(l) != current;
}
