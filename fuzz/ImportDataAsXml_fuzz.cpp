// Feeds arbitrary settings documents to the settings import of a scratch
// core marked started: the first byte picks the tables (bit 0 disks, bit 1
// computers, bit 2 personal users) or, with bit 3, the disk-ID mode with
// the second byte as the ID; the rest is the document as UTF-8. Documents
// that name paths, copy sources or capacities are passed over: they would
// let the fuzzer make images anywhere or ask for any amount of memory.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "OrvaneDiskAPI/core/SettingsImport.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "fuzz/FuzzFolder.h"

namespace
{
struct Target
{
    Target() : m_Server(FuzzFolder("orvane-import-")) { m_Server.m_bStarted = 1; }
    CiSCSIServer m_Server;
};

bool Names(const std::string& folded, const char* word)
{
    return folded.find(word) != std::string::npos;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target* target = new Target;
    if (size < 2)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
    std::string folded = text;
    for (char& c : folded)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (Names(folded, "path") || Names(folded, "copyfrom") || Names(folded, "capacity") || Names(folded, "&#"))
        return 0;
    syn_server_para para;
    if (data[0] & 8)
        para.m_dwDiskID = data[1];
    para.m_bDisks = data[0] & 1;
    para.m_bUsers = (data[0] >> 1) & 1;
    para.m_bPersonal = (data[0] >> 2) & 1;
    const std::wstring xml = utf82ws(text);
    const int result = ImportDataAsXml(target->m_Server, xml.c_str(), para);
    // A result of 1 lists no failure.
    if (result == 1 && (para.m_FailedDisks[0] || para.m_FailedUsers[0] || para.m_FailedPersonals[0]))
        __builtin_trap();
    return 0;
}
