// Feeds arbitrary UTF-8 to the INI parser; what the model writes must read
// back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneInstall/settings/IniFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool split = (data[0] & 1) != 0;
    const std::wstring text = utf82ws(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    CIniFile ini(split, L"\r\n");
    ini.Open(text);
    const std::wstring saved = ini.Save();
    ini.ToJson();
    uint64_t number = 0;
    std::wstring value;
    ini.GetValue(L"set", L"CacheSize", number);
    ini.GetValue(L"set", L"LoginName", value);
    if (!split)
    {
        CIniFile again(false, L"\r\n");
        again.Open(saved);
        if (again.Save() != saved)
            std::abort();
    }
    return 0;
}
