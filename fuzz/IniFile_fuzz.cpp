// Feeds arbitrary UTF-8 to the INI parser; every key and value the parse
// gives that SetValue accepts must, once written, read back the same.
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
    // The low bit of the first byte is the mode handed to each CIniFile built here; the remaining
    // bytes are the text, so an empty input has nothing to pick the mode from.
    const bool split = (data[0] & 1) != 0;
    const std::wstring text = utf82ws(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    CIniFile ini(split, L"\r\n");
    ini.Open(text);
    // The save, the JSON form and the two typed reads are only run; their results are not checked.
    const std::wstring saved = ini.Save();
    ini.ToJson();
    uint64_t number = 0;
    std::wstring value;
    ini.GetValue(L"set", L"CacheSize", number);
    ini.GetValue(L"set", L"LoginName", value);
    if (!split)
    {
        // Only the pairs SetValue accepts reach this copy, so the round trip covers what the
        // parser gives and SetValue takes.
        CIniFile accepted(false, L"\r\n");
        for (const auto& [name, keys] : ini.Sections())
            for (const auto& [key, value] : keys)
                accepted.SetValue(name, key, value);
        // Reparsing the saved text must give the same sections, each with the same keys and
        // values; any difference aborts.
        CIniFile again(false, L"\r\n");
        again.Open(accepted.Save());
        if (again.Sections().size() != accepted.Sections().size())
            std::abort();
        for (const auto& [name, keys] : accepted.Sections())
        {
            const CIniFile::KeyMap* back = again.GetSection(name);
            if (!back || back->size() != keys.size())
                std::abort();
            for (const auto& [key, value] : keys)
            {
                auto found = back->find(key);
                if (found == back->end() || found->second != value)
                    std::abort();
            }
        }
    }
    return 0;
}
