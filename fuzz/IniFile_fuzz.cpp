// Feeds arbitrary UTF-8 to the INI parser; what the model writes must read
// back to the same sections, keys and values. A value that begins with "="
// is the exception the line format makes: "k==v" reads as v.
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
    if (!split && !saved.empty())
    {
        CIniFile again(false, L"\r\n");
        again.Open(saved);
        if (again.Sections().size() != ini.Sections().size())
            std::abort();
        for (const auto& [name, keys] : ini.Sections())
        {
            const CIniFile::KeyMap* back = again.GetSection(name);
            if (!back || back->size() != keys.size())
                std::abort();
            for (const auto& [key, value] : keys)
            {
                auto found = back->find(key);
                if (found == back->end() || (!value.empty() && value[0] != L'=' && found->second != value))
                    std::abort();
            }
        }
    }
    return 0;
}
