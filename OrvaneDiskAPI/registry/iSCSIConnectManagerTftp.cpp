// The registry's side of the network boot: the TFTP server's events (a
// first-stage program or an upload asked for, a transfer ended), the
// per-client scripts "menu.ipxe" and "newip.ipxe", and the DHCP server's
// table of boot states at its start. Each takes the registry lock only for
// its look-ups; the scripts are written without any lock.
#include <cstdio>
#include <cwchar>
#include <map>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirDiskManagerText.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"

namespace fs = boost::filesystem;

namespace
{
constexpr int kNewIPCandidates = 24;
// Line prefixes of the new-computer script: the head and the tail.
const char kHeadPrefix[] = " \t\t\t\t\t\t\t";
const char kTailPrefix[] = " \t\t\t\t\t\t\t\t";

std::string Dotted(uint32_t ip)
{
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return text;
}

void Line(std::string& script, const char* prefix, const std::string& text)
{
    script += prefix;
    script += text;
    script += "\r\n";
}

std::shared_ptr<std::vector<uint8_t>> Bytes(const std::string& text)
{
    return std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
}

bool SameName(const std::wstring& a, const wchar_t* b)
{
    return ::wcscasecmp(a.c_str(), b) == 0;
}
}  // namespace

int CiSCSIConnectManager::TftpCallbackFun(TFTPCALLBACK* event)
{
    if (!event || event->m_dwIP == 0)
        return 0;
    int added = 0;
    SessionPtr session = FindAddSessionTftp(event, &added);
    if (!session)
        return 0;
    const std::wstring remote = ip2wstring(event->m_dwIP);

    if (event->m_nEvent == 1 && event->m_nWrite == 1)
    {
        // Permission is never granted by a first contact: a computer this
        // request added has none until an administrator grants it.
        boost::mutex::scoped_lock lock(session->m_Mutex);
        const uint8_t flags = session->m_byOnlineFlags;
        if ((flags & CiSCSISession::kOnlineTftp) || !(flags & CiSCSISession::kUploadAllowed))
            return 0;
        session->OnTftpOnline_(1);
        ORVANE_LOG(L"User start upload image, Remote IP:" << remote);
        return 1;
    }
    if (event->m_nEvent == 1)
    {
        // The machine is booting: a restart seen, nothing else to tell.
        boost::mutex::scoped_lock lock(session->m_Mutex);
        session->m_byEventFlags |= CiSCSISession::kEventRestartSeen;
        return 1;
    }
    if (event->m_nWrite != 1)
        return 0;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        if (!(session->m_byOnlineFlags & CiSCSISession::kOnlineTftp))
            return 0;
    }
    int result = 0;
    const std::wstring& path = event->m_sFileName;
    int code = 0;
    boost::system::error_code error;
    const fs::path file(ws2utf8(path));
    if (event->m_nComplete && !path.empty() && fs::is_regular_file(file, error) &&
        ORVANEDISK_DiskFile_Type(path.c_str(), &code) && code != 0)
    {
        _virdiskinfo info;
        info.m_byType = static_cast<uint8_t>(code);
        info.m_bIsSystemDisk = 1;
        const std::time_t written = fs::last_write_time(file, error);
        info.m_tLastWriteTime = error ? 0 : static_cast<int64_t>(written);
        VirDiskText::CopyFixed(info.m_szName, utf82ws(file.stem().string()));
        VirDiskText::CopyFixed(info.m_szDiskPath, path);
        if (m_Server.m_VirDiskManager.AddLun(info, nullptr) == 0 && m_fnAddSystemDiskToUser &&
            m_fnAddSystemDiskToUser(info.m_dwID, session.get()) && m_fnEnableUploadUser)
        {
            m_fnEnableUploadUser(session->m_nID, 0);
            ORVANE_LOG(L"User finish upload image, Remote IP:" << remote);
            result = 1;
        }
    }
    session->OnTftpOnline(0);
    return result;
}

std::shared_ptr<std::vector<uint8_t>> CiSCSIConnectManager::TftpMenuCallback(uint32_t serverIP, uint32_t clientIP,
                                                                             int personal, const std::wstring& name)
{
    SessionPtr session;
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        session = FindByIP_(clientIP, 0);
    }
    if (!session)
        return nullptr;
    if (SameName(name, L"menu.ipxe"))
    {
        uint32_t address;
        std::wstring disks;
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            address = session->m_Param.m_dwDHCPIP != 0 ? session->m_Param.m_dwDHCPIP : serverIP;
            disks = session->m_sSystemDiskIDs;
        }
        return Bytes(m_Server.m_VirDiskManager.MakeBootMenu(address, personal != 0, disks));
    }
    if (SameName(name, L"newip.ipxe"))
        return Bytes(MakeNewIPScript(session));
    return nullptr;
}

std::string CiSCSIConnectManager::MakeNewIPScript(const SessionPtr& session)
{
    std::string suffix;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        const unsigned char* mac = session->m_MacAddress.m_Mac;
        // The MAC in the chosen name makes its login find this computer: the
        // firmware's login of the root path stores a provisional one before
        // the script runs, and without the MAC the name and address the
        // script sets would make a second computer.
        if (session->m_MacAddress != CMac())
        {
            char text[16];
            std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X", mac[0], mac[1], mac[2], mac[3], mac[4],
                          mac[5]);
            suffix = std::string("-") + text + "-";
        }
    }
    std::vector<uint32_t> ips;
    std::vector<std::wstring> names;
    if (AutoAdd())
        GetNewIPHostname(kNewIPCandidates, ips, names);
    const uint32_t timeout = static_cast<uint32_t>(m_Server.GetOptionVal(OPT_SysMenuTime) * 1000);

    // The colour and logo lines may fail: iPXE builds without those
    // commands would end the script there, before any boot.
    std::string script = "#!ipxe\r\n";
    Line(script, kHeadPrefix, "iseq ${platform} efi && goto label_is_efi || goto label_is_legacy");
    Line(script, kHeadPrefix, ":label_is_legacy");
    Line(script, kHeadPrefix, " cpair --foreground 7 1 ||");
    Line(script, kHeadPrefix, " cpair --foreground 7 2 ||");
    Line(script, kHeadPrefix, " cpair --foreground 0 3 ||");
    Line(script, kHeadPrefix, " console --picture tftp://${next-server}/logo.png --keep ||");
    Line(script, kHeadPrefix, ":label_is_efi");
    Line(script, kHeadPrefix, " menu Please choose an IP for new computer");
    if (ips.empty())
        script += "item label_start_boot ${hostname} ---- ${ip}\r\n";
    for (size_t i = 0; i < ips.size(); ++i)
        script += "item label" + std::to_string(i) + " " + ws2utf8(names[i]) + " ---- " + Dotted(ips[i]) + "\r\n";
    script += "item label_input_name Edit the name and IP\r\n";
    script += "choose --default label_start_boot --timeout " + std::to_string(timeout) +
              " target && goto ${target} || goto label_start_boot\r\n";
    for (size_t i = 0; i < ips.size(); ++i)
    {
        script += ":label" + std::to_string(i) + "\r\n";
        script += "set hostname " + ws2utf8(names[i]) + suffix + "\r\n";
        script += "set net0/ip " + Dotted(ips[i]) + "\r\n";
        script += "goto label_change_nameip\r\n";
    }
    script += ":label_input_name\r\n";
    for (const char* text :
         {"echo -n Enter new computer name ( default \"${hostname}\" ): ${} && read hostname && goto label_input_ip "
          "|| goto label_error_name",
          ":label_error_name",
          "prompt --key 0x20 Press SPACE key for input name again otherwise use default: ${hostname} && goto "
          "label_input_name || goto label_input_ip",
          ":label_input_ip",
          "echo -n Enter new IP address ( default \"${ip}\" ): ${} && read net0/ip && goto label_change_nameip || "
          "goto label_error_ip",
          ":label_error_ip",
          "prompt --key 0x20 Press SPACE key for input ip again otherwise use default: ${ip} && goto label_input_ip "
          "|| goto label_change_nameip",
          // The reply's root path is hooked as drive 0x80 already: sanboot
          // onto it would fail (address in use) and boot the old root path.
          ":label_change_nameip", "set keep-san 0", "sanunhook --drive 0x80 ||", "clear keep-san",
          "sanboot --drive 0x80 ${root-path}", "goto label_exit", ":label_start_boot",
          "chain tftp://${next-server}/menu.ipxe", ":label_exit", "exit 0"})
        Line(script, kTailPrefix, text);
    return script;
}

int CiSCSIConnectManager::OnInitDHCPClientState(std::map<CMac, int>& states)
{
    states.clear();
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        if (session->IsProvisional() || session->m_Param.m_nDisableBoot == 1 || session->m_MacAddress == CMac())
            continue;
        int state = 0;
        if (session->m_Param.m_bSuperUser != 0)
            state = 2;
        else if (session->m_byEventFlags & CiSCSISession::kEventBooting)
            state = 1;
        states.emplace(session->m_MacAddress, state);
    }
    return 1;
}
