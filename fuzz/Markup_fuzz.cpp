// Feeds arbitrary bytes to the XML layer as a settings text would arrive:
// decoded from UTF-8, parsed, and walked element by element.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string bytes(reinterpret_cast<const char*>(data), size);
    CMarkup xml;
    if (!xml.SetDoc(utf82ws(bytes)))
        return 0;
    int budget = 1000;
    while (budget-- > 0 && xml.FindElem()) {
        xml.IntoElem();
        while (budget-- > 0 && xml.FindElem())
            ;
        xml.OutOfElem();
    }
    (void)xml.GetDoc();
    return 0;
}
