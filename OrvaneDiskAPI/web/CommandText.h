// Texts both JSON command sets share: command names compared without case,
// and the reply message of each status.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "OrvaneDll/foundation/stringformat.h"

namespace web_text
{
inline bool Is(const std::string& name, const char* command)
{
    return stringicmp(name, command) == 0;
}

inline std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A printf format taking the request's command name.
inline const char* MessageFormat(int status)
{
    switch (status)
    {
    case 0:
        return "success request command : %s";
    case 2:
        return "password is error, error request command : %s";
    case 3:
        return "parameter is error, error request command : %s";
    case 4:
        return "unknow request command : %s";
    case 6:
        return "can not find password md5, error request command : %s";
    case 7:
        return "have not login, error request command : %s";
    default:
        return "error request command : %s";
    }
}
}  // namespace web_text
