// The safe-name test and the versioned-name helpers over arbitrary names
// (UTF-8 input, as a name arrives in a message's XML).
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneInstall/transfer/ImageName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::wstring name = utf82ws(text);
    if (IsSafeImageName(name))
    {
        // A safe name stays a bare file name in the folder it is put in.
        const boost::filesystem::path placed = boost::filesystem::path("/folder") / ws2utf8(name);
        if (placed.parent_path() != "/folder" || placed.filename() == ".." || placed.filename() == ".")
            __builtin_trap();
    }
    uint64_t version = 0;
    const boost::filesystem::path plain = IMAGE_DETAIL_::GenNoVersionFilePath("/f/" + text, &version);
    (void)IMAGE_DETAIL_::GenVersionFilePath(plain, int64_t(version));
    return 0;
}
