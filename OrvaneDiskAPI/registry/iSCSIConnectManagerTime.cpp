// The registry's housekeeping: provisional computers that were never
// confirmed, multicast states that went quiet, and the online statistics
// by hour of today and day of this week.
#include <algorithm>
#include <vector>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/MonotonicClock.h"

namespace
{
// Age of a 32-bit millisecond stamp; a stamp ahead of now (the clock went
// round) is read as one wrap ago.
uint32_t AgeMs(uint32_t stamp, uint32_t now)
{
    // A stamp ahead of now wraps to a huge age: stamp 100, now 40 gives 40-1-100 = 4294967235.
    return now >= stamp ? now - stamp : now - 1 - stamp;
}

int WeeksInIsoYear(int year)
{
    // p is the weekday of the last day of year y (0 is Sunday); a year has 53 ISO weeks when that
    // day is a Thursday, or when the previous year's last day is a Wednesday.
    auto p = [](int y) { return (y + y / 4 - y / 100 + y / 400) % 7; };
    return (p(year) == 4 || p(year - 1) == 3) ? 53 : 52;
}

// ISO 8601 week number (1-53) of a broken-down local date.
uint32_t IsoWeek(const std::tm& t)
{
    const int year = t.tm_year + 1900;
    const int isoDay = (t.tm_wday + 6) % 7 + 1;  // Monday 1 .. Sunday 7
    // When the first day of the year is a Sunday (tm_yday 0, isoDay 7), (1-7+10)/7 = 0, so that
    // day belongs to the last week of the previous year.
    int week = (t.tm_yday + 1 - isoDay + 10) / 7;
    if (week < 1)
        week = WeeksInIsoYear(year - 1);
    else if (week > WeeksInIsoYear(year))
        week = 1;
    return static_cast<uint32_t>(week);
}
}  // namespace

int CiSCSIConnectManager::OnlineUser(const SessionPtr& session, int online)
{
    {
        boost::mutex::scoped_lock lock(m_StatMutex);
        // Any nonzero online counts as a login, zero as a logout.
        m_nOnlineUsers += online ? 1 : -1;
        const auto& poolA = m_Server.GetIOServicePool();
        // For example, 5 users want 15 threads, capped at kMaxPoolThreads; at most one thread
        // starts per call, so the pool grows one thread per login.
        const size_t want = static_cast<size_t>(std::min(std::max(m_nOnlineUsers, 0) + 10, kMaxPoolThreads));
        if (poolA->worksize() < want)
            poolA->StartIOThread();
    }
    // Called after m_StatMutex has been released.
    OnOnlineUser_(session);
    return 1;
}

int CiSCSIConnectManager::OnTime()
{
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        const bool multicast = m_fnMulticastOpen && m_fnMulticastOpen();
        // The sweep runs only while new users are pending or the multicast check reports open.
        if (m_nNewUsers != 0 || multicast)
        {
            const uint32_t now = GetMonotonicMs();
            std::vector<SessionPtr> expired;
            for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
            {
                // Only sessions whose provisional tick is zero, i.e. confirmed ones, have their
                // multicast tick checked.
                if (session->m_dwProvisionalTick != 0)
                {
                    if (AgeMs(session->m_dwProvisionalTick, now) > kProvisionalMaxAgeMs)
                        expired.push_back(session);
                }
                else if (session->m_dwMulticastTick != 0 &&
                         AgeMs(session->m_dwMulticastTick, now) > kMulticastMaxAgeMs)
                {
                    // A quiet multicast state is only reset; the session itself stays.
                    session->SetMulticastStatus(0);
                }
            }
            // Erased after the walk: the walk's iterators stay valid.
            for (const SessionPtr& session : expired)
            {
                // Runs under m_UserMutex, before the session leaves the container.
                BeforeDeleteUser_(session);
                m_Sessions.erase(session->m_nID);
            }
        }
    }
    // Runs after m_UserMutex is released; the stats take m_StatMutex themselves.
    HousekeepStats_();
    return 1;
}

void CiSCSIConnectManager::HousekeepStats_()
{
    boost::mutex::scoped_lock lock(m_StatMutex);
    const std::tm local = m_fnLocalTime();
    // tm_yday counts from 0, so day runs 1..366.
    const uint32_t day = static_cast<uint32_t>(local.tm_yday + 1);
    if (day != m_nStatDay)
    {
        // On a new day, today's hourly peaks become yesterday's and today starts at zero.
        std::copy(std::begin(m_OnlineToday), std::end(m_OnlineToday), std::begin(m_OnlineYesterday));
        std::fill(std::begin(m_OnlineToday), std::end(m_OnlineToday), 0u);
        m_nStatDay = day;
    }
    const uint32_t online = static_cast<uint32_t>(m_nOnlineUsers);
    uint32_t& hour = m_OnlineToday[std::clamp(local.tm_hour, 0, 23)];
    // Each hour keeps the highest count seen at any tick within it.
    hour = std::max(hour, online);
    const uint32_t week = IsoWeek(local);
    if (week != m_nStatWeek)
    {
        // On a new ISO week, this week's daily peaks become last week's.
        std::copy(std::begin(m_OnlineThisWeek), std::end(m_OnlineThisWeek), std::begin(m_OnlineLastWeek));
        std::fill(std::begin(m_OnlineThisWeek), std::end(m_OnlineThisWeek), 0u);
        m_nStatWeek = week;
    }
    // tm_wday counts from Sunday as 0.
    uint32_t& weekday = m_OnlineThisWeek[std::clamp(local.tm_wday, 0, 6)];
    weekday = std::max(weekday, online);
}
