// The web administration's own settings, OrvaneWeb.set beside the program:
// a JSON object with "KeyPassphrase" (of the HTTPS key) and
// "DefaultPassword" (accepted only while no administrator password is
// configured). Neither has a built-in value: a missing file or member is
// empty. The file holds secrets: it is read only when no one but its owner
// can read it (mode 0600 or stricter).
#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

struct WebSettings
{
    static constexpr const char* kFileName = "OrvaneWeb.set";
    std::string keyPassphrase;
    std::string defaultPassword;
};

// False, with the reason, when the file exists but cannot be used.
bool LoadWebSettings(const boost::filesystem::path& file, WebSettings& settings, std::string& why);
