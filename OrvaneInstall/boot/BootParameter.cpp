// Reading the boot parameters; see BootParameter.h.
#include "OrvaneInstall/boot/BootParameter.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneInstall/boot/UsbBootISO.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
// Bit 1 of a block's "flags": the firmware marks the block valid.
constexpr int64_t kIbftBlockValid = 2;

// A host name ending in "-S-" marks a super-user boot: the name is cut
// before the first exact "-S-" and the machine is renamed to it.
void TakeHostName(ISCSI_PARAMETER_& record, const std::string& raw)
{
    // Only a name of three or more characters that ends in "-S-" in any letter case is marked
    // super-user, but the cut looks for the first "-S-" in exact case. So "A-S-B-S-" becomes "A",
    // "PC01-S-" becomes "PC01", and a name ending only in "-s-" is marked but kept whole.
    std::wstring name = TrimBlanks(utf82ws(raw));
    if (name.size() >= 3 && boost::algorithm::iends_with(name, L"-S-"))
    {
        size_t cut = name.find(L"-S-");
        if (cut != std::wstring::npos)
            name.resize(cut);
        record.m_bSuperUser = 1;
        // A failed rename is only logged; the record still takes the cut name and the super-user
        // mark.
        int status = ClientSystem().setHostName(ws2utf8(name));
        if (status != 0)
            ORVANE_LOG(L"Set host name from the boot firmware table failed, error: " << status
                       << L", name length: " << name.size());
    }
    record.m_sComputerName = name;
}

bool ReadFlags(const fs::path& block, int64_t& flags)
{
    // Zeroed first, so a failed read leaves no valid bit set.
    flags = 0;
    return ReadSysfsFile(block / "flags", flags);
}

void ReadEthernetBlock(ISCSI_PARAMETER_& record, const fs::path& block)
{
    int64_t flags = 0;
    // A block whose flags cannot be read is skipped whole.
    if (!ReadFlags(block, flags))
    {
        ORVANE_LOG(L"Read ibft firwmare find ethernet error flags: " << 0);
        return;
    }
    // Only blocks with the valid bit pass: flags 3 passes, while flags 1 returns without reading
    // anything.
    if (!(flags & kIbftBlockValid))
        return;
    // Each attribute is optional. A missing or empty file leaves that field of the record as it
    // was, and `text` is reused by each read that succeeds.
    std::string text;
    if (ReadSysfsFile(block / "dhcp", text))
        record.m_dwDHCPIP = ParseAddress(text);
    if (ReadSysfsFile(block / "ip-addr", text))
        record.m_dwIP = ParseAddress(text);
    if (ReadSysfsFile(block / "subnet-mask", text))
        record.m_dwMask = ParseAddress(text);
    if (ReadSysfsFile(block / "gateway", text))
        record.m_dwGateway = ParseAddress(text);
    if (ReadSysfsFile(block / "primary-dns", text))
        record.m_dwDNS1 = ParseAddress(text);
    if (ReadSysfsFile(block / "secondary-dns", text))
        record.m_dwDNS2 = ParseAddress(text);
    // The host name goes through TakeHostName, which may rename the machine.
    if (ReadSysfsFile(block / "hostname", text))
        TakeHostName(record, text);
    if (ReadSysfsFile(block / "mac", text))
        record.m_Mac = utf82ws(text);
}

void ReadTargetBlock(ISCSI_PARAMETER_& record, const fs::path& block)
{
    int64_t flags = 0;
    if (!ReadFlags(block, flags))
    {
        ORVANE_LOG(L"Read ibft firwmare find target error flags: " << 0);
        return;
    }
    if (!(flags & kIbftBlockValid))
        return;
    std::string text;
    int64_t number = 0;
    if (ReadSysfsFile(block / "ip-addr", text))
        record.m_sTargetIP = utf82ws(text);
    // The port is the file's leading decimal digits, narrowed to 32 bits.
    if (ReadSysfsFile(block / "port", number))
        record.m_nTargetPort = static_cast<uint32_t>(number);
    if (ReadSysfsFile(block / "lun", text))
    {
        // A LUN of an unexpected form stores -1 in the record; only the text length is logged.
        record.m_nBootLun = ParseIbftLun(text);
        if (record.m_nBootLun < 0)
            ORVANE_LOG(L"Read ibft firwmare target lun is not the eight LUN bytes, length: " << text.size());
    }
    if (ReadSysfsFile(block / "chap-name", text))
        record.m_sChapName = utf82ws(text);
    // The secret is kept in the record, but PrintiSCSIParameter logs only its length.
    if (ReadSysfsFile(block / "chap-secret", text))
        record.m_sChapPassword = utf82ws(text);
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // Converted through unsigned char so that bytes above 127 are valid input to tolower.
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}
}  // namespace

int32_t ParseIbftLun(const std::string& text)
{
    // A plain "0" is taken as LUN 0 even though it has neither of the two accepted lengths.
    if (text == "0")
        return 0;
    size_t perByte = 0;
    // Eight characters give one hex digit per byte and sixteen give two. For example,
    // "0001000000000000" reads as bytes 00 01 00… and gives LUN 1. Any other length, or any
    // non-hex character, gives -1.
    if (text.size() == 8)
        perByte = 1;
    else if (text.size() == 16)
        perByte = 2;
    else
        return -1;
    int bytes[8] = {};
    for (size_t i = 0; i < 8; ++i)
    {
        int value = 0;
        for (size_t j = 0; j < perByte; ++j)
        {
            int digit = HexDigit(text[i * perByte + j]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        bytes[i] = value;
    }
    // Bytes 2 to 7 must be zero, so a multi-level LUN gives -1. For example, bytes 0x40 0x05 give
    // (0x40 & 0x3F) << 8 | 5 = 5.
    for (size_t i = 2; i < 8; ++i)
        if (bytes[i] != 0)
            return -1;
    // SAM single-level LUN: the top two bits of byte 0 are the addressing method.
    return ((bytes[0] & 0x3F) << 8) | bytes[1];
}

bool ReadSysfsFile(const fs::path& path, std::string& text)
{
    std::vector<unsigned char> bytes;
    if (!ReadBinaryFile(path, bytes))
    {
        ORVANE_LOG(L"ReadSysfsFile error file: " << path.wstring());
        return false;
    }
    // Trailing NULs and newlines are stripped, so "10\n" becomes "10". A file holding only those
    // counts as empty and fails.
    while (!bytes.empty() && (bytes.back() == 0 || bytes.back() == '\n'))
        bytes.pop_back();
    if (bytes.empty())
    {
        ORVANE_LOG(L"ReadSysfsFile error empty content: " << path.wstring());
        return false;
    }
    text.assign(bytes.begin(), bytes.end());
    return true;
}

bool ReadSysfsFile(const fs::path& path, int64_t& number)
{
    std::string text;
    if (!ReadSysfsFile(path, text))
        return false;
    int64_t value = 0;
    // Only leading digits count. "80abc" gives 80, while "-5" or a text without digits gives 0 and
    // still returns true. The check stops before the value would pass INT64_MAX.
    for (char c : text)
    {
        if (c < '0' || c > '9')
            break;
        if (value > (INT64_MAX - (c - '0')) / 10)
            break;  // more digits than a number holds: keep what fits
        value = value * 10 + (c - '0');
    }
    number = value;
    return true;
}

bool ReadIbftSysfs(ISCSI_PARAMETER_& record)
{
    fs::path root(ClientSystem().sIbftRoot);
    // Without the table directory it returns false before touching the record, which lets
    // ReadiSCSIParameter fall back to the script.
    if (!IsDirectory(root))
        return false;
    Enum_Directory(
        root,
        [&record](const fs::path& entry, const fs::file_status& status) {
            // Entries that are not directories are passed over.
            if (!fs::is_directory(status))
                return true;
            std::string name = entry.filename().string();
            // Prefixes are matched ignoring case, so every "ethernetN" and "targetN" block is read
            // in enumeration order. A later valid block overwrites fields that an earlier one set.
            if (strncasecmp(name.c_str(), "ethernet", 8) == 0)
                ReadEthernetBlock(record, entry);
            else if (strncasecmp(name.c_str(), "target", 6) == 0)
                ReadTargetBlock(record, entry);
            return true;
        },
        false);
    // Once the directory exists, the record is marked as coming from the firmware table and true
    // is returned, even when no block was valid.
    record.m_bIbftGrub = kBootSourceIbft;
    record.m_nDisableBoot = kBootModeIbft;
    PrintiSCSIParameter(record);
    return true;
}

bool ReadLocalIpxeFile(ISCSI_PARAMETER_& record)
{
    fs::path host(ClientSystem().sHostRoot);
    fs::path path = host / "Boot" / "ip.ipxe";
    // "Boot" is tried before "boot", because file names may be case-sensitive.
    if (!IsFile(path))
    {
        ORVANE_LOG(L"Read iSCSI Parameter file is not found: " << path.wstring());
        path = host / "boot" / "ip.ipxe";
        if (!IsFile(path))
        {
            ORVANE_LOG(L"Read iSCSI Parameter file is not found: " << path.wstring());
            return false;
        }
    }
    CUsbBootISO script;
    if (!script.ReadScript(path))
    {
        ORVANE_LOG(L"Read iSCSI Parameter file error: " << path.wstring());
        return false;
    }
    // The first entry whatever MAC it names: a machine's own script holds
    // its own entry first.
    script.m_Computers.front().SetToISCSI(&record);
    record.m_bIbftGrub = kBootSourceScript;
    record.m_nDisableBoot = kBootModeScript;
    // CHAP mode is chosen only when both the name and the password are non-empty.
    if (!record.m_sChapName.empty() && !record.m_sChapPassword.empty())
        record.m_nDisableBoot = kBootModeScriptChap;
    PrintiSCSIParameter(record);
    return true;
}

bool ReadiSCSIParameter(ISCSI_PARAMETER_& record, bool)
{
    // The firmware table wins over the local script; both fill the same record.
    if (ReadIbftSysfs(record))
        return true;
    return ReadLocalIpxeFile(record);
}

void PrintiSCSIParameter(const ISCSI_PARAMETER_& record)
{
    auto ip = [](uint32_t address) { return ip2wstring(address); };
    ORVANE_LOG(L"IbftBoot:" << static_cast<int>(record.m_bIbftGrub) << L" , DHCP IP:" << ip(record.m_dwDHCPIP)
                            << L" , BindIP:" << ip(record.m_dwIP) << L" , Mask:" << ip(record.m_dwMask)
                            << L" , Gateway:" << ip(record.m_dwGateway) << L" , MAC:" << mac2wstring(record.m_Mac)
                            << L" , DNS1:" << ip(record.m_dwDNS1) << L" , DNS2:" << ip(record.m_dwDNS2)
                            << L" , Local DHCP:" << static_cast<int>(record.m_bLocalDHCP));
    ORVANE_LOG(L"Target IP:" << record.m_sTargetIP << L" , Target Port:" << record.m_nTargetPort
                             << L", Chap name:" << record.m_sChapName << L" , Chap password length:"
                             << record.m_sChapPassword.size() << L", BootLun:" << record.m_nBootLun
                             << L", Hostname:" << record.m_sComputerName << L", DenyUsbDisk:"
                             << static_cast<int>(record.m_bDenyUsbDisk) << L", SuperUser:"
                             << static_cast<int>(record.m_bSuperUser) << L", LocalKeepMode:"
                             << static_cast<int>(record.m_byLocalKeepMode));
}

bool SetiSCSIParameter(const ISCSI_PARAMETER_&, bool)
{
    return true;
}

std::wstring GetServerTargetIP(ISCSI_PARAMETER_& record, CAdapterInfo* adapters)
{
    // Only when the target is not an address text and adapters are given: dhclient is run and the
    // DHCP server from the lease file becomes the target.
    if (!IsIPString(record.m_sTargetIP) && adapters)
    {
        ClientSystem().runDhclient(ClientSystem().sDhclient);
        record.m_sTargetIP = ReadDHCPServerIPFromLeases(ClientSystem().sLeaseFile.c_str());
    }
    if (!IsIPString(record.m_sTargetIP))
        return std::wstring();
    // A DHCP address other than 0, all ones or the target itself replaces the target in the
    // returned text; the record keeps its target text.
    uint32_t address = string2ip(record.m_sTargetIP).to_uint();
    // The DHCP server of a network-booted machine is the server it booted from.
    if (record.m_dwDHCPIP != 0 && record.m_dwDHCPIP != 0xFFFFFFFFu && record.m_dwDHCPIP != address)
        address = record.m_dwDHCPIP;
    return ip2wstring(address);
}

bool IsMode_(const fs::path& name, const fs::path& folder)
{
    // A relative name is looked up under `folder`; an absolute name is used as it is.
    return IsFile(name.is_absolute() ? name : folder / name);
}
