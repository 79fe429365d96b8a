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
