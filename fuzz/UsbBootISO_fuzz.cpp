// Feeds arbitrary bytes to the boot script reader, as a text and as a file,
// and parses again what the model writes of what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "fuzz/FuzzFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = FuzzFolder("usbbootiso-fuzz-");
    const std::string text(reinterpret_cast<const char*>(data), size);

    CUsbBootISO script;
    if (script.ParseScript(text))
    {
        // Written without the device section: that one reads the machine's adapters.
        CUsbBootISO again;
        if (!again.ParseScript(script.MakeScript(false)) || again.m_Computers.size() != script.m_Computers.size())
            std::abort();
    }

    if (!folder.empty())
    {
        const boost::filesystem::path path = boost::filesystem::path(folder) / "ip.ipxe";
        WriteBinaryFile(path, data, size);
        CUsbBootISO fromFile;
        fromFile.ReadScript(path);
        CUsbBootISO fromTemplate;
        fromTemplate.Read(path);
    }
    return 0;
}
