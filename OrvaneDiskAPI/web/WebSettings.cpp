/*
 * Reads the web settings file, a JSON object holding a key passphrase and a default password, and
 * refuses it when group or others have any permission.
 */
#include "OrvaneDiskAPI/web/WebSettings.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

// Settings are reset first, so an absent file, a file stat cannot reach, and every false return
// leave both strings empty. Unknown keys and non-string values are ignored.
bool LoadWebSettings(const boost::filesystem::path& file, WebSettings& settings, std::string& why)
{
    settings = WebSettings();
    struct stat st;
    if (::stat(file.c_str(), &st) != 0)
        return true;  // absent: both empty
    // Any group or other bit refuses the file: 0640 fails, while 0600 and 0400 pass.
    if (st.st_mode & (S_IRWXG | S_IRWXO))
    {
        why = "readable by others (mode must be 0600)";
        return false;
    }
    std::ifstream in(file.string(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    const boost::json::value value = boost::json::parse(text.str(), ec);
    if (ec || !value.is_object())
    {
        why = "not a JSON object";
        return false;
    }
    auto read = [&](const char* name, std::string& out) {
        if (const boost::json::value* v = value.as_object().if_contains(name); v && v->is_string())
            out = std::string(v->as_string());
    };
    read("KeyPassphrase", settings.keyPassphrase);
    read("DefaultPassword", settings.defaultPassword);
    return true;
}
