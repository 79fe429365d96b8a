// Builds an iSCSI boot firmware table tree from the input, reads it into a
// boot-parameter record and turns the record into a boot script entry, as
// the boot manager does. Input: records split by 0x01, each a block byte,
// an attribute byte and the attribute file's bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "fuzz/FuzzFolder.h"

namespace fs = boost::filesystem;

namespace
{
const char* const kBlocks[] = {"ethernet0", "ethernet1", "target0", "target1", "initiator"};
const char* const kAttributes[] = {"flags",       "dhcp",          "ip-addr", "subnet-mask", "gateway",
                                   "primary-dns", "secondary-dns", "hostname", "mac",         "port",
                                   "lun",         "chap-name",     "chap-secret"};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string folder = FuzzFolder("ibft-fuzz-");
    if (folder.empty())
        return 0;
    const fs::path root = fs::path(folder) / "ibft";
    boost::system::error_code ec;
    fs::remove_all(root, ec);
    fs::create_directories(root, ec);
    ClientSystem_& system = ClientSystem();
    system.sIbftRoot = root.string();
    system.setHostName = [](const std::string&) { return 0; };  // never the machine's

    size_t pos = 0;
    while (pos + 2 <= size)
    {
        size_t end = pos + 2;
        while (end < size && data[end] != 0x01)
            ++end;
        const fs::path block = root / kBlocks[data[pos] % std::size(kBlocks)];
        fs::create_directories(block, ec);
        WriteBinaryFile(block / kAttributes[data[pos + 1] % std::size(kAttributes)], data + pos + 2, end - pos - 2);
        pos = end + 1;
    }

    ISCSI_PARAMETER_ record;
    if (!ReadIbftSysfs(record))
        std::abort();  // the folder exists
    GetServerTargetIP(record, nullptr);
    USBBOOTISO_COMPUTER_ entry;
    entry.GetFromISCSI(&record, "10.0.0.1");
    CUsbBootISO script;
    script.AddComputer(std::move(entry));
    if (script.FieldsAreSafe())
    {
        CUsbBootISO back;
        back.ParseScript(script.MakeScript(false));
    }
    return 0;
}
