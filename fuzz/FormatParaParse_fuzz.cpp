// The format parameter text of a multicast announcement: parsing never
// fails unsafely, and the text form of what was parsed parses back equal.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "OrvaneInstall/bootvol/DiskFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Format_Para_1 para{};
    if (!FormatParaParse(text, &para))
        return 0;
    const std::string again = FormatParaToString(&para);
    Format_Para_1 back{};
    if (!FormatParaParse(again, &back) || FormatParaToString(&back) != again || back.GPT != para.GPT ||
        back.Total != para.Total)
        std::abort();
    for (int i = 0; i < para.Total; ++i)
        if (std::memcmp(&back.Rows[i], &para.Rows[i], sizeof para.Rows[i]) != 0)
            std::abort();
    return 0;
}
