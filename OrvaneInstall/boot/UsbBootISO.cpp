// Writing and parsing of the boot script; see UsbBootISO.h.
#include "OrvaneInstall/boot/UsbBootISO.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/records/SettingsFile.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace fs = boost::filesystem;

namespace
{
// Every line written ends in CR LF, and ParseScript splits only on this pair, so a text whose
// lines end in a bare LF reads as one long line.
const char* const kLineEnd = "\r\n";
// The first CR LF CR LF after the marker is taken by FindScript as the end of a template's script
// area.
const char* const kBlankLine = "\r\n\r\n";

void Line(std::string& text, const std::string& line)
{
    text += line;
    text += kLineEnd;
}

// One diskless block: four tries, one per server variable, each booting the
// LUN from it; the last try jumps back to the first.
void DisklessBlock(std::string& text, const std::string& label, int lun)
{
    // The four variables MakeScript sets, so a block tries up to four servers. Example: label
    // "label_diskless1" with LUN 1 gives labels label_diskless1, label_diskless1_1, _2 and _3, and
    // the last one's "next" is label_diskless1 again.
    static const char* const kVariables[4] = {"next-server", "next-server1", "next-server2", "next-server3"};
    for (int i = 0; i < 4; ++i)
    {
        std::string here = i == 0 ? label : label + "_" + std::to_string(i);
        std::string next = i == 3 ? label : label + "_" + std::to_string(i + 1);
        Line(text, ":" + here);
        Line(text, std::string("isset ${") + kVariables[i] + "} || goto " + next);
        // On success the block goes to label_exit; when sanboot fails it goes to the next server's
        // try.
        Line(text, std::string("sanboot iscsi:${") + kVariables[i] + "}:::" + std::to_string(lun) +
                       ": && goto label_exit || goto " + next);
    }
}

bool StartsWithNoCase(const std::string& line, const char* prefix)
{
    size_t n = std::strlen(prefix);
    // The length test comes first, so a line shorter than the prefix gives false without
    // comparing.
    return line.size() >= n && strncasecmp(line.c_str(), prefix, n) == 0;
}

bool EqualsNoCase(const std::string& line, const char* text)
{
    // The size check also rejects a line whose bytes match up to an embedded NUL but go on after
    // it.
    return strcasecmp(line.c_str(), text) == 0 && line.size() == std::strlen(text);
}

// The value after the prefix when the line begins with it and is at least
// `least` characters long.
bool ValueOf(const std::string& line, const char* prefix, size_t least, std::string& value)
{
    // Every call passes the prefix length plus one, so an empty value is not taken, except the MAC
    // call, which asks for 30: the prefix (12) plus at least 18 characters.
    if (line.size() < least || !StartsWithNoCase(line, prefix))
        return false;
    value = line.substr(std::strlen(prefix));
    return true;
}

std::string Lower(std::string text)
{
    // Each byte goes through unsigned char first, so bytes of 128 and up reach tolower as
    // non-negative values.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Letters, digits, '-', '.' and ':' only: anything else could end the
// script line (CR LF) or chain commands ("&&", "||") run at boot.
bool IsScriptWord(const std::string& text)
{
    // An empty text passes, since all_of over nothing is true, so empty fields never block a save.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '.' || c == ':';
    });
}

std::string Dotted(uint32_t address)
{
    return ws2utf8(ip2wstring(address));
}
}  // namespace

uint32_t ParseAddress(const std::string& text)
{
    // Text that is not a dotted IPv4 address, the empty text included, gives 0.
    return string2ip(text).to_uint();
}

CUsbBootISO::CUsbBootISO()
    : m_sDefaultDns1(ClientSystem().sDefaultDns1), m_sDefaultDns2(ClientSystem().sDefaultDns2)
{
}

bool CUsbBootISO::AddComputer(USBBOOTISO_COMPUTER_&& entry)
{
    // The MAC is lower-cased before the duplicate test, so two spellings of the same MAC in
    // different letter case count as one. Two entries that both have no MAC also count as
    // duplicates.
    entry.m_sMac = Lower(entry.m_sMac);
    for (const auto& stored : m_Computers)
        if (stored.m_sMac == entry.m_sMac)
            return false;
    // List order is section order in the script and sets each entry's k for the server rotation.
    m_Computers.push_back(std::move(entry));
    return true;
}

bool CUsbBootISO::AddComputer(const std::string& hostName, const std::string& ip, const std::string& mac,
                              const std::string& netmask, const std::string& gateway, const std::string& dns1,
                              const std::string& dns2, ISOBOOTTYPE bootType, const std::string& targetServer)
{
    // The compatibility flag, the LocalDHCP flag and the DHCP server keep their defaults of 0 and
    // empty.
    USBBOOTISO_COMPUTER_ entry;
    entry.m_sHostName = hostName;
    entry.m_sIP = ip;
    entry.m_sMac = mac;
    entry.m_sNetmask = netmask;
    entry.m_sGateway = gateway;
    entry.m_sDns1 = dns1;
    entry.m_sDns2 = dns2;
    entry.m_nBootType = bootType;
    entry.m_sTargetServer = targetServer;
    return AddComputer(std::move(entry));
}

bool CUsbBootISO::AddServer(const std::string& address)
{
    // At most kMaxServers (4), one for each server variable a diskless block tries.
    if (address.empty() || m_Servers.size() >= kMaxServers)
        return false;
    // Duplicates are exact string matches, with no letter-case folding.
    if (std::find(m_Servers.begin(), m_Servers.end(), address) != m_Servers.end())
        return false;
    m_Servers.push_back(address);
    return true;
}

std::string CUsbBootISO::FixedTail()
{
    std::string text;
    Line(text, ":label_menu");
    // EFI platforms skip the colour setup of the legacy path.
    Line(text, "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy");
    Line(text, ":label_is_legacy");
    Line(text, "cpair --foreground 7 1");
    Line(text, "cpair --foreground 7 2");
    Line(text, "cpair --foreground 0 3");
    Line(text, ":label_is_efi");
    Line(text, "menu Please choose an option to boot");
    Line(text, "item label_diskless First system diskless boot");
    Line(text, "item label_diskless1 Second system diskless boot");
    Line(text, "item label_diskless2 Third system diskless boot");
    Line(text, "item label_login Login and diskless boot");
    Line(text, "item label_local Boot from local drive");
    // With no choice made, the script boots label_diskless: by default on timeout, or through the
    // "|| goto" when choose fails.
    Line(text, "choose --default label_diskless --timeout 10000 target && goto ${target} || goto label_diskless");
    // Three blocks for LUNs 0, 1 and 2, matching the first three menu items.
    DisklessBlock(text, "label_diskless", 0);
    DisklessBlock(text, "label_diskless1", 1);
    DisklessBlock(text, "label_diskless2", 2);
    Line(text, ":label_login");
    Line(text, "cpair --foreground 7 1");
    Line(text, "cpair --foreground 7 4");
    Line(text, ":label_cancel");
    // Loops back to the login prompt until both a user name and a password are set.
    Line(text, "login && isset ${username} && isset ${password} || goto label_cancel");
    // After login, LUN 0 is booted through its own labels label_diskless3 and label_diskless3_1 to
    // _3.
    DisklessBlock(text, "label_diskless3", 0);
    Line(text, ":label_local");
    Line(text, "sanboot --no-describe --drive 0x80");
    Line(text, "goto label_exit");
    Line(text, ":label_exit");
    // Closes net0, which MakeScript opens before the first section.
    Line(text, "ifclose net0");
    Line(text, "exit 0");
    return text;
}

std::string CUsbBootISO::MakeDeviceSection()
{
    // Needs at least one entry; MakeScript calls this only then. Only the first entry describes
    // the device.
    USBBOOTISO_COMPUTER_& first = m_Computers.front();
    int bus = 0, dev = 0, func = 0;
    if (!first.m_sMac.empty())
    {
        CAdapterInfo adapters;
        ClientSystem().readAdapters(adapters);
        int index = adapters.FindByMAC(first.m_sMac);
        if (index < 0)
        {
            // The MAC is emptied in the model itself, so the first section, written right after
            // this one, also carries an empty MAC.
            first.m_sMac.clear();
        }
        else if (adapters.AdapterCount() >= 2)
        {
            AdapterNetworkPtr adapter = adapters.GetAdapter(index);
            bus = adapter->m_nBus;
            dev = adapter->m_nDevice;
            func = adapter->m_nFunction;
        }
    }
    std::string text;
    Line(text, "#[OrvanePnp]");
    auto number = [&text](const char* name, int value) { Line(text, string_format("#%s=%d", name, value)); };
    auto word = [&text](const char* name, const std::string& value) { Line(text, std::string("#") + name + "=" + value); };
    number("Bus", bus);
    number("Dev", dev);
    number("Func", func);
    word("HostName", first.m_sHostName);
    // The flag is written as a number, for example "#LocalDHCP=1".
    number("LocalDHCP", first.m_bLocalDHCP);
    word("DHCP", first.m_sDHCPServer.empty() ? "0.0.0.0" : first.m_sDHCPServer);
    word("BindIP", first.m_sIP);
    word("Mac", first.m_sMac);
    word("Mask", first.m_sNetmask);
    word("GatewayIP", first.m_sGateway);
    word("Dns1", first.m_sDns1);
    word("Dns2", first.m_sDns2);
    // The entry's own server wins, else the first of the list; with neither, no TargetIP line is
    // written.
    if (!first.m_sTargetServer.empty())
        word("TargetIP", first.m_sTargetServer);
    else if (!m_Servers.empty())
        word("TargetIP", m_Servers.front());
    // Port, LUN and CHAP values are fixed here and do not come from the model.
    word("TargetPort", "3260");
    word("BootLun", "0");
    word("ChapName", "");
    word("ChapPwd", "");
    return text;
}

std::string CUsbBootISO::MakeScript(bool withDeviceSection)
{
    std::string text;
    Line(text, "#!ipxe");
    if (withDeviceSection && !m_Computers.empty())
        text += MakeDeviceSection();
    // If net0 cannot be opened, the script goes straight to exit.
    Line(text, "ifopen net0 || goto label_exit");
    size_t k = 0;
    for (const auto& entry : m_Computers)
    {
        Line(text, ":label_mac" + std::to_string(k));
        // Section k tests the MAC and on a mismatch jumps to section k+1. Example: with two
        // entries, sections label_mac0 and label_mac1 are followed by label_mac2 (written after
        // the loop), which exits.
        Line(text, "iseq ${mac} " + entry.m_sMac + " || goto label_mac" + std::to_string(k + 1));
        Line(text, "set net0/ip " + entry.m_sIP);
        // Empty netmask or gateway fields fall back to the model's defaults.
        Line(text, "set net0/netmask " + (entry.m_sNetmask.empty() ? m_sDefaultNetmask : entry.m_sNetmask));
        Line(text, "set net0/gateway " + (entry.m_sGateway.empty() ? m_sDefaultGateway : entry.m_sGateway));
        std::string dns = entry.m_sDns1.empty() ? m_sDefaultDns1 : entry.m_sDns1;
        const std::string& dns2 = entry.m_sDns2.empty() ? m_sDefaultDns2 : entry.m_sDns2;
        if (!dns2.empty())
            dns += (dns.empty() ? "" : ",") + dns2;
        // With no name server at all, no "set dns" line is written.
        if (!dns.empty())
            Line(text, "set dns " + dns);
        Line(text, "set hostname " + entry.m_sHostName);
        if (!entry.m_sTargetServer.empty())
        {
            Line(text, "set next-server " + entry.m_sTargetServer);
        }
        else if (size_t n = m_Servers.size(); n > 0)
        {
            // Entries start at different servers, so that the machines of
            // one script spread over them.
            size_t s = k % n;
            // Example: with n=3 and k=4, s=1, so next-server=servers[1], next-server1=servers[2]
            // and next-server2=servers[0].
            for (size_t i = 0; i < n; ++i)
            {
                const std::string& server = m_Servers[(s + i) % n];
                if (i == 0)
                    Line(text, "set next-server " + server);
                else
                    Line(text, "set next-server" + std::to_string(i) + " " + server);
            }
        }
        // These comment lines carry the flags back to ParseScript and do nothing at boot.
        if (entry.m_bCompatibility)
            Line(text, "# Compatibility mode");
        if (entry.m_bLocalDHCP)
            Line(text, "# LocalDHCP");
        // An empty DHCP server is written as 0.0.0.0.
        Line(text, "# DHCP=" + (entry.m_sDHCPServer.empty() ? std::string("0.0.0.0") : entry.m_sDHCPServer));
        switch (entry.m_nBootType)
        {
        case ISOBOOT_DISKLESS: Line(text, "goto label_diskless"); break;
        case ISOBOOT_MENU: Line(text, "goto label_menu"); break;
        case ISOBOOT_LOGIN: Line(text, "goto label_login"); break;
        case ISOBOOT_LOCAL: Line(text, "goto label_local"); break;
        default: Line(text, "goto label_exit"); break;
        }
        ++k;
    }
    Line(text, ":label_mac" + std::to_string(k));
    Line(text, "goto label_exit");
    text += FixedTail();
    return text;
}

bool CUsbBootISO::ParseScript(const std::string& text)
{
    // The model is cleared first, so text with no section leaves it empty and gives false.
    m_Computers.clear();
    m_Servers.clear();
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t next = text.find(kLineEnd, pos);
        if (next == std::string::npos)
            next = text.size();
        std::string line = text.substr(pos, next - pos);
        // The two bytes of CR LF are skipped; on the last line next equals the size, so pos passes
        // the end and the loop stops.
        pos = next + 2;
        if (line.empty())
            continue;
        if (StartsWithNoCase(line, ":label_mac"))
        {
            // A section without an address of its own (and not on DHCP)
            // goes on in the next one.
            if (m_Computers.empty() || !m_Computers.back().m_sIP.empty() || m_Computers.back().m_bLocalDHCP)
                m_Computers.emplace_back();
            continue;
        }
        // Lines before the first section, such as the header and the device section, are ignored.
        if (m_Computers.empty())
            continue;
        USBBOOTISO_COMPUTER_& entry = m_Computers.back();
        std::string value;
        // The value is cut at the first space and kept to at most 17 characters.
        if (ValueOf(line, "iseq ${mac} ", 30, value))
        {
            // An entry written without a MAC reads as none, not as the
            // "|| goto" after it (which no later save would accept).
            entry.m_sMac = value.substr(0, std::min<size_t>(value.find(' '), 17));
        }
        else if (ValueOf(line, "set net0/ip ", 13, value))
            entry.m_sIP = value;
        else if (ValueOf(line, "set net0/netmask ", 18, value))
            entry.m_sNetmask = value;
        else if (ValueOf(line, "set net0/gateway ", 18, value))
            entry.m_sGateway = value;
        else if (ValueOf(line, "set dns ", 9, value))
        {
            // The value is split at the first comma only; any further commas stay in the second
            // name server.
            size_t comma = value.find(',');
            if (comma == std::string::npos)
            {
                entry.m_sDns1 = value;
            }
            else
            {
                entry.m_sDns1 = value.substr(0, comma);
                entry.m_sDns2 = value.substr(comma + 1);
            }
        }
        else if (ValueOf(line, "set hostname ", 14, value))
            entry.m_sHostName = value;
        else if (ValueOf(line, "set next-server ", 17, value))
            entry.m_sTargetServer = value;
        else if (ValueOf(line, "set next-server1 ", 18, value) || ValueOf(line, "set next-server2 ", 18, value) ||
                 ValueOf(line, "set next-server3 ", 18, value))
        {
            // A rotation turns back into the server list.
            AddServer(entry.m_sTargetServer);
            // AddServer refuses empty and duplicate text. Example: "set next-server A" then "set
            // next-server1 B" gives the list [A, B] and no target of its own; a later "set
            // next-server2 C" adds only C.
            entry.m_sTargetServer.clear();
            AddServer(value);
        }
        else if (EqualsNoCase(line, "# Compatibility mode"))
            entry.m_bCompatibility = 1;
        else if (EqualsNoCase(line, "# LocalDHCP"))
            entry.m_bLocalDHCP = 1;
        else if (StartsWithNoCase(line, "# DHCP"))
            entry.m_sDHCPServer = line.size() < 8 ? std::string("255.255.255.255") : line.substr(7);
        else if (EqualsNoCase(line, "goto label_diskless"))
            entry.m_nBootType = ISOBOOT_DISKLESS;
        else if (EqualsNoCase(line, "goto label_menu"))
            entry.m_nBootType = ISOBOOT_MENU;
        else if (EqualsNoCase(line, "goto label_login"))
            entry.m_nBootType = ISOBOOT_LOGIN;
        else if (EqualsNoCase(line, "goto label_local"))
            entry.m_nBootType = ISOBOOT_LOCAL;
        else if (EqualsNoCase(line, "goto label_exit"))
            entry.m_nBootType = ISOBOOT_EXIT;
    }
    // The catch-all section has no address.
    if (!m_Computers.empty() && m_Computers.back().m_sIP.empty() && !m_Computers.back().m_bLocalDHCP)
        m_Computers.pop_back();
    // True only when at least one section with an address or LocalDHCP is left.
    return !m_Computers.empty();
}

bool CUsbBootISO::ReadScript(const fs::path& path)
{
    std::vector<unsigned char> bytes;
    // The file must begin with the exact 8-byte head; everything after it is parsed, the fixed
    // tail included.
    if (!ReadBinaryFile(path, bytes) || bytes.size() < kHeadSize || std::memcmp(bytes.data(), kHead, kHeadSize) != 0)
        return false;
    return ParseScript(std::string(bytes.begin(), bytes.end()));
}

bool CUsbBootISO::FieldsAreSafe() const
{
    // Covers every text field of every entry, then the server list and the default name servers;
    // the default netmask and gateway are constants and are not checked.
    for (const auto& entry : m_Computers)
    {
        for (const std::string* field : {&entry.m_sDHCPServer, &entry.m_sHostName, &entry.m_sIP, &entry.m_sMac,
                                         &entry.m_sNetmask, &entry.m_sGateway, &entry.m_sDns1, &entry.m_sDns2,
                                         &entry.m_sTargetServer})
            if (!IsScriptWord(*field))
                return false;
    }
    for (const auto& server : m_Servers)
        if (!IsScriptWord(server))
            return false;
    return IsScriptWord(m_sDefaultDns1) && IsScriptWord(m_sDefaultDns2);
}

bool CUsbBootISO::SaveScript(const fs::path& path)
{
    if (!FieldsAreSafe())
    {
        ORVANE_LOG(L"Save iPXE script refused, a field holds a character a script line may not carry: "
                   << path.wstring());
        return false;
    }
    // The saved file carries the device section, which can empty the first entry's MAC in the
    // model.
    std::string text = MakeScript(true);
    MakeDirectory(path.parent_path());
    // Readable by all: the boot server hands it out.
    return COptionFile::ReplaceFileWhole(path, text.data(), text.size(), fs::path(path.string() + kScriptTempSuffix),
                                         0644);
}

bool CUsbBootISO::FindScript(const std::vector<unsigned char>& buffer, int64_t& start, int64_t& end)
{
    // Both offsets are -1 whenever no marker is found; when no blank line follows the marker,
    // start is already set and end stays -1.
    start = -1;
    end = -1;
    if (buffer.size() < kHeadSize)
        return false;
    // Only the first occurrence of the head counts.
    for (size_t i = 0; i + kHeadSize <= buffer.size(); ++i)
    {
        if (std::memcmp(buffer.data() + i, kHead, kHeadSize) == 0)
        {
            start = static_cast<int64_t>(i);
            break;
        }
    }
    if (start < 0)
        return false;
    // The search starts after the marker. Example: marker at 100 and blank line at 900 give start
    // 100, end 900 and an area of 800 bytes.
    for (size_t i = static_cast<size_t>(start) + kHeadSize; i + 4 <= buffer.size(); ++i)
    {
        if (std::memcmp(buffer.data() + i, kBlankLine, 4) == 0)
        {
            end = static_cast<int64_t>(i);
            return true;
        }
    }
    return false;
}

bool CUsbBootISO::Read(const fs::path& templatePath)
{
    std::vector<unsigned char> bytes;
    int64_t start = -1, end = -1;
    if (!ReadBinaryFile(templatePath, bytes) || !FindScript(bytes, start, end))
        return false;
    // The four blank-line bytes are included, so the last script line keeps its CR LF.
    return ParseScript(std::string(bytes.begin() + start, bytes.begin() + end + 4));
}

bool CUsbBootISO::Save(const fs::path& templatePath, const fs::path& outputPath)
{
    if (!FieldsAreSafe())
    {
        ORVANE_LOG(L"Save boot image refused, a field holds a character a script line may not carry: "
                   << outputPath.wstring());
        return false;
    }
    // The image's script carries no device section.
    std::string script = MakeScript(false);
    std::vector<unsigned char> bytes;
    int64_t start = -1, end = -1;
    if (!ReadBinaryFile(templatePath, bytes) || !FindScript(bytes, start, end))
        return false;
    // The area runs from the marker up to the blank line, which stays: a
    // script longer than that would be cut.
    size_t area = static_cast<size_t>(end - start);
    if (script.size() > area)
        return false;
    // Example: an area of 800 bytes and a script of 700 leave 100 zero bytes. The image keeps the
    // template's size, and the template file itself is not changed.
    std::memcpy(bytes.data() + start, script.data(), script.size());
    std::memset(bytes.data() + start + script.size(), 0, area - script.size());
    MakeDirectory(outputPath.parent_path());
    return WriteBinaryFile(outputPath, bytes.data(), bytes.size());
}

bool USBBOOTISO_COMPUTER_::GetFromISCSI(const ISCSI_PARAMETER_* record, const std::string& fallbackTarget)
{
    if (!record)
        return false;
    // The target is taken only from dotted text that is also a valid address; otherwise the
    // fallback is used, and when that is empty the old target stays.
    if (!record->m_sTargetIP.empty() && IsIPString(record->m_sTargetIP) &&
        IsValidIP(string2ip(record->m_sTargetIP)))
        m_sTargetServer = ws2utf8(record->m_sTargetIP);
    else if (!fallbackTarget.empty())
        m_sTargetServer = fallbackTarget;
    if (!record->m_sComputerName.empty())
    {
        std::string name = ws2utf8(record->m_sComputerName);
        if (IsValidHostName(name))
            m_sHostName = name;
        else
            ORVANE_LOG(L"Boot script keeps its host name, the computer name is no valid host name, length: "
                       << record->m_sComputerName.size());
    }
    // The addresses are emptied first, so an entry on LocalDHCP ends with no fixed addresses, and
    // on a static address only the valid ones are filled in.
    m_sIP.clear();
    m_sNetmask.clear();
    m_sGateway.clear();
    m_sDns1.clear();
    m_sDns2.clear();
    if (!record->m_bLocalDHCP)
    {
        if (IsValidIP(record->m_dwIP))
            m_sIP = Dotted(record->m_dwIP);
        // An all-ones mask is accepted in addition to what IsValidIP accepts.
        if (record->m_dwMask == 0xFFFFFFFFu || IsValidIP(record->m_dwMask))
            m_sNetmask = Dotted(record->m_dwMask);
        if (IsValidIP(record->m_dwGateway))
            m_sGateway = Dotted(record->m_dwGateway);
        if (IsValidIP(record->m_dwDNS1))
            m_sDns1 = Dotted(record->m_dwDNS1);
        if (IsValidIP(record->m_dwDNS2))
            m_sDns2 = Dotted(record->m_dwDNS2);
    }
    // A MAC equal to a default-built CMac leaves the entry's MAC as it was.
    if (record->m_Mac != CMac())
        m_sMac = ws2utf8(mac2wstring(record->m_Mac));
    // The DHCP server and the LocalDHCP flag are always overwritten, unlike the target, host name
    // and MAC.
    m_sDHCPServer = Dotted(record->m_dwDHCPIP);
    m_bLocalDHCP = record->m_bLocalDHCP;
    return true;
}

bool USBBOOTISO_COMPUTER_::SetToISCSI(ISCSI_PARAMETER_* record) const
{
    if (!record)
        return false;
    // Every field of the record is overwritten; any address text that is not dotted IPv4, empty
    // text included, becomes 0 through ParseAddress.
    record->m_sTargetIP = utf82ws(m_sTargetServer);
    record->m_sComputerName = utf82ws(m_sHostName);
    record->m_dwIP = ParseAddress(m_sIP);
    record->m_dwMask = ParseAddress(m_sNetmask);
    record->m_dwGateway = ParseAddress(m_sGateway);
    record->m_dwDNS1 = ParseAddress(m_sDns1);
    record->m_dwDNS2 = ParseAddress(m_sDns2);
    record->m_dwDHCPIP = ParseAddress(m_sDHCPServer);
    record->m_Mac = utf82ws(m_sMac);
    record->m_bLocalDHCP = static_cast<uint8_t>(m_bLocalDHCP ? 1 : 0);
    return true;
}
