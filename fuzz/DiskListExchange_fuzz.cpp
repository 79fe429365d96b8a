// The disk list of message 78 as any document (several roots, a table or
// not, lying companion texts): import, then both exports of what was read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneInstall/service/AdminClient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CAdminClient* client = new CAdminClient();
    CMarkup xml;
    if (!xml.SetDoc(utf82ws(std::string(reinterpret_cast<const char*>(data), size))))
        return 0;
    client->ImportDiskList(xml);
    CMarkup all, peer;
    client->ExportDiskList(all, 1);
    client->ExportDiskList(peer, 0);
    return 0;
}
