// The machine's network set-up from its boot parameters (name servers, the
// static address of a locally booted machine, the values DHCP gave) and the
// merge of the computer settings the server sends, with "set.ini" and the
// boot script written from them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
constexpr int kStaticAddressTries = 30;
constexpr uint32_t kResolvLogIntervalMs = 60000;

std::string Dotted(uint32_t hostOrder)
{
    return ip2string(boost::asio::ip::address_v4(hostOrder));
}

// A configured name server, else the default of the service's settings.
std::string NameServer(const ISCSI_PARAMETER_* parameter, bool first)
{
    if (parameter)
    {
        const uint32_t server = first ? parameter->m_dwDNS1 : parameter->m_dwDNS2;
        if (server != 0 && server != 0xFFFFFFFFu)
            return Dotted(server);
    }
    return first ? ClientSystem().sDefaultDns1 : ClientSystem().sDefaultDns2;
}

bool LocalBootMode(int mode)
{
    return mode == 3 || mode == 5;
}

// Written in place, not replaced by a rename: the file may be a link into
// the resolver's own folder.
bool WriteInPlace(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < text.size())
    {
        const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
        {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(wrote);
    }
    return ::close(fd) == 0;
}
}  // namespace

bool CAdminClient::SetGateWay_(const ISCSI_PARAMETER_* parameter)
{
    // A server without an address (no default configured) gets no line:
    // "nameserver" alone is no entry the resolver can use.
    std::string text;
    for (bool first : {true, false})
    {
        const std::string server = NameServer(parameter, first);
        if (!server.empty())
            text += "nameserver " + server + "\n";
    }
    return WriteInPlace(ClientSystem().sResolvConf, text);
}

bool CAdminClient::SetGateWay()
{
    if (m_dwStepFlags & kStepNameServers)
        return true;
    if (SetGateWay_(&m_ServiceStatus.m_IscsiParameter))
    {
        m_dwStepFlags |= kStepNameServers;
        m_bResolvFailLogged = false;
        return true;
    }
    // Tried again every second: the log would fill with one line a second.
    const uint32_t now = GetMonotonicMs();
    if (!m_bResolvFailLogged || ElapsedMs(m_nResolvFailLogTime, now) >= kResolvLogIntervalMs)
    {
        const int error = errno;
        ORVANE_LOG(L"SetGateWay, write name servers error: " << s2ws(ClientSystem().sResolvConf)
                                                             << L", errno: " << error);
        m_nResolvFailLogTime = now;
        m_bResolvFailLogged = true;
    }
    return false;
}

bool CAdminClient::SetIPFromIni()
{
    ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    // Only a locally booted machine (iBFT grub mode 2) with a boot volume and at least one adapter
    // gets a static address; every other case returns true so that RunSetIPFromIni goes on.
    if (parameter.m_bIbftGrub != 2 || !HasBootVolume() || m_AdapterInfo.AdapterCount() == 0)
        return true;
    // A default-constructed CMac marks the case where the boot parameters name no adapter, so any
    // static adapter may take the address.
    static const CMac kNoMac;
    bool result = true;
    for (int attempt = 0; attempt < kStaticAddressTries; ++attempt)
    {
        // This is checked again on each attempt. With DHCP or no address there is nothing to set,
        // and the outcome of the previous attempt is returned.
        if (parameter.m_bLocalDHCP != 0 || parameter.m_dwIP == 0)
            return result;
        const std::string address = Dotted(parameter.m_dwIP);
        // Also a further address: otherwise a second adapter would get it too.
        if (m_AdapterInfo.FindByIP(address, false) >= 0)
            return result;
        AdapterNetworkPtr chosen;
        const int count = m_AdapterInfo.AdapterCount();
        // The first enabled, non-DHCP adapter is taken if it is the only adapter, if no MAC is
        // given, if its MAC matches, or if it is the last one. Example: with three adapters and no
        // MAC match, adapter 2 is taken only when it is static and enabled.
        for (int i = 0; i < count && !chosen; ++i)
        {
            AdapterNetworkPtr adapter = m_AdapterInfo.GetAdapter(i);
            if (adapter->m_bDhcpEnabled != 0 || adapter->m_bDisable != 0)
                continue;
            CMac mac;
            std::copy(adapter->m_Mac, adapter->m_Mac + CMac::kLength, mac.m_Mac);
            if (count == 1 || parameter.m_Mac == kNoMac || mac == parameter.m_Mac || i == count - 1)
                chosen = adapter;
        }
        // When no adapter qualifies, the attempt counts as failed and the next one starts at once,
        // with no pause and no re-read.
        if (!chosen)
        {
            result = false;
            continue;
        }
        result = chosen->SetNewIP(parameter.m_dwIP, parameter.m_dwMask, parameter.m_dwGateway, parameter.m_dwDNS1,
                                  parameter.m_dwDNS2);
        ORVANE_LOG(L"Change ip to iscsi parameter, Name : " << s2ws(chosen->m_szName) << L", IP : " << s2ws(address)
                                                            << L", Gateway : " << s2ws(Dotted(parameter.m_dwGateway))
                                                            << L", result : " << result);
        // The pause and re-read let the next attempt's FindByIP see the new address. That check is
        // the normal way out, well before all 30 attempts are used.
        ClientSystem().sleep(std::chrono::seconds(1));
        ClientSystem().readAdapters(m_AdapterInfo);
    }
    // Reached only when the address never showed up: the result of the last SetNewIP is returned.
    return result;
}

void CAdminClient::RunSetIPFromIni(int refresh)
{
    // Both steps done means the network set-up has already run with boot parameters in hand.
    if ((m_dwStepFlags & kStepNetwork800) && (m_dwStepFlags & kStepBootParam80))
        return;
    ClientSystem().readAdaptersWaiting(m_AdapterInfo, refresh != 0);
    // On failure kStepNetwork800 stays clear, so a later call repeats the whole set-up.
    if (!SetIPFromIni())
        return;
    ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    // With local DHCP, the values the adapters got are written back into the boot parameters. A
    // DHCP adapter always counts; a static one counts only if it is the sole or last adapter.
    if (parameter.m_bIbftGrub == 2 && parameter.m_bLocalDHCP != 0 && HasBootVolume())
    {
        const int count = m_AdapterInfo.AdapterCount();
        for (int i = 0; i < count; ++i)
        {
            const AdapterNetwork& adapter = *m_AdapterInfo.GetAdapter(i);
            if (!IsValidIP(adapter.GetIPAddress()))
                continue;
            if (adapter.m_bDhcpEnabled == 0 && count != 1 && i != count - 1)
                continue;
            // A later adapter overwrites an earlier one.
            parameter.m_dwIP = adapter.GetIPAddress();
            parameter.m_dwMask = adapter.GetMaskAddress();
            parameter.m_dwGateway = adapter.GetGatewayAddress();
            parameter.m_dwDNS1 = adapter.GetDNS1Address();
            parameter.m_dwDNS2 = adapter.GetDNS2Address();
            std::copy(adapter.m_Mac, adapter.m_Mac + CMac::kLength, parameter.m_Mac.m_Mac);
        }
    }
    // The flag is set even when no adapter had a valid address.
    m_dwStepFlags |= kStepNetwork800;
}

void CAdminClient::OnChangeIscsiParameter(std::shared_ptr<User_Status> status,
                                          std::shared_ptr<ISCSI_PARAMETER_> parameter)
{
    // The client lock is taken here because SetIPXEBootIP posts this call to the io context
    // instead of merging on its caller's thread.
    boost::mutex::scoped_lock lock(m_ClientLock);
    OnChangeIscsiParameter_(status.get(), parameter.get());
}

void CAdminClient::OnChangeIscsiParameter_(const User_Status* status, const ISCSI_PARAMETER_* parameter)
{
    ISCSI_PARAMETER_& r = m_ServiceStatus.m_IscsiParameter;
    if (parameter)
    {
        const ISCSI_PARAMETER_& n = *parameter;
        // A new gateway clears kStepNameServers, so SetGateWay rewrites the resolver file at once
        // rather than keeping the earlier result.
        if (n.m_dwGateway != r.m_dwGateway)
        {
            ORVANE_LOG(L"OnChangeIscsiParameter, old gateway ip is: " << s2ws(Dotted(r.m_dwGateway))
                                                                      << L", set to new gateway ip is: "
                                                                      << s2ws(Dotted(n.m_dwGateway)));
            m_dwStepFlags &= ~static_cast<uint32_t>(kStepNameServers);
            r.m_dwGateway = n.m_dwGateway;
            SetGateWay();
        }
        // Either cache size changing clears kStepDiskCache, so that step runs again with the new
        // sizes.
        if (n.m_nCacheSize != r.m_nCacheSize || n.m_nFileCacheSize != r.m_nFileCacheSize)
        {
            r.m_nCacheSize = n.m_nCacheSize;
            r.m_nFileCacheSize = n.m_nFileCacheSize;
            m_dwStepFlags &= ~static_cast<uint32_t>(kStepDiskCache);
        }
        if (n.m_bDenyUsbDisk != r.m_bDenyUsbDisk)
        {
            r.m_bDenyUsbDisk = n.m_bDenyUsbDisk;
            m_dwStepFlags &= ~static_cast<uint32_t>(kStepDenyUsb);
        }
        if (n.m_sMutilServerIP != r.m_sMutilServerIP)
            r.m_sMutilServerIP = n.m_sMutilServerIP;
        if (n.m_bUnrestore != r.m_bUnrestore)
            r.m_bUnrestore = n.m_bUnrestore;
        // A local boot stays local and a network boot stays network: the
        // boot volume, not the server, decides which of the two it is.
        const int before = r.m_nDisableBoot;
        // Example: going from 3 to 5 is taken, because both are local. Going from 3 to 2 is
        // ignored, so the mode stays 3. Taking 5 clears kStepGameDisk.
        if (n.m_nDisableBoot != before && LocalBootMode(n.m_nDisableBoot) == LocalBootMode(before))
        {
            r.m_nDisableBoot = n.m_nDisableBoot;
            if (n.m_nDisableBoot == 5)
                m_dwStepFlags &= ~static_cast<uint32_t>(kStepGameDisk);
        }
        // Keep mode is looked at only while both the old and the new mode are local boots.
        if (LocalBootMode(before) && LocalBootMode(n.m_nDisableBoot) && n.m_byLocalKeepMode != r.m_byLocalKeepMode)
        {
            // Taken only once the markers follow, so the next merge tries again.
            if (ChangeToKeepMode(n.m_byLocalKeepMode != 0))
                r.m_byLocalKeepMode = n.m_byLocalKeepMode;
        }
        if (n.m_bHaveGameDisk != r.m_bHaveGameDisk)
        {
            r.m_bHaveGameDisk = n.m_bHaveGameDisk;
            if (n.m_bHaveGameDisk != 0)
                m_dwStepFlags &= ~static_cast<uint32_t>(kStepGameDisk);
        }
        // The update settings are copied on every merge and clear no step flag.
        r.m_byVHDUpdateMode = n.m_byVHDUpdateMode;
        r.m_tUpdateFinishTime = n.m_tUpdateFinishTime;
        r.m_bUpdateP2pMode = n.m_bUpdateP2pMode;
        r.m_sUpdateServerIPs = n.m_sUpdateServerIPs;
        // Marks that boot parameters have arrived. RunSetIPFromIni and RunAutoBat wait for this
        // flag.
        m_dwStepFlags |= kStepBootParam80;
    }
    User_Status& u = m_UserStatus;
    if (status)
    {
        const User_Status& s = *status;
        // A change in any of the five profile fields copies all five and clears kStepUserProfile,
        // so the profile step reruns.
        if (s.m_bUserProfile != u.m_bUserProfile || s.m_bUserProfileSuper != u.m_bUserProfileSuper ||
            s.m_bUserProfileDisableDefault != u.m_bUserProfileDisableDefault ||
            s.m_sUserProfileFolders != u.m_sUserProfileFolders || s.m_sUserProfileFiles != u.m_sUserProfileFiles)
        {
            u.m_bUserProfile = s.m_bUserProfile;
            u.m_bUserProfileSuper = s.m_bUserProfileSuper;
            u.m_bUserProfileDisableDefault = s.m_bUserProfileDisableDefault;
            u.m_sUserProfileFolders = s.m_sUserProfileFolders;
            u.m_sUserProfileFiles = s.m_sUserProfileFiles;
            m_dwStepFlags &= ~static_cast<uint32_t>(kStepUserProfile);
        }
        u.m_sDefaultPrinter = s.m_sDefaultPrinter;
        u.m_sScreen = s.m_sScreen;
        u.m_sDefaultIME = s.m_sDefaultIME;
        // Clearing the flag again for each further changed field does no harm: one change or five,
        // kStepPersonalDisk is cleared.
        auto personal = [this](auto& mine, const auto& theirs) {
            if (mine != theirs)
            {
                mine = theirs;
                m_dwStepFlags &= ~static_cast<uint32_t>(kStepPersonalDisk);
            }
        };
        personal(u.m_sPersonServerIP, s.m_sPersonServerIP);
        personal(u.m_sShareFolder, s.m_sShareFolder);
        personal(u.m_sLoginName, s.m_sLoginName);
        personal(u.m_sLoginPassword, s.m_sLoginPassword);
        personal(u.m_nMapDiskLetter, s.m_nMapDiskLetter);
        u.m_sWindowsKey = s.m_sWindowsKey;
        m_dwStepFlags |= kStepBootParam80;
    }
    // Without a boot volume the merge stays in memory and set.ini is not written.
    if (!HasBootVolume())
        return;
    // m_SetFileMutex serialises the read-modify-write of set.ini. Here it is taken while
    // m_ClientLock is already held.
    boost::mutex::scoped_lock lock(m_SetFileMutex);
    const fs::path path = GetSetFilePath();
    CIniFile ini;
    // A missing or unreadable file is made anew with these keys.
    ini.Open(path);
    const std::wstring set = L"set";
    const int mode = r.m_nDisableBoot;
    ini.SetValue(set, L"BootMode", mode);
    // Example: mode 2 or 5 writes MustLogin=1, and mode 3 writes 0.
    ini.SetValue(set, L"MustLogin", static_cast<unsigned int>(mode == 2 || mode == 5 ? 1 : 0));
    ini.SetValue(set, L"CacheSize", static_cast<unsigned long long>(r.m_nCacheSize));
    ini.SetValue(set, L"FileCacheSize", static_cast<unsigned long long>(r.m_nFileCacheSize));
    ini.SetValue(set, L"KeepMode", static_cast<unsigned char>(r.m_bUnrestore));
    ini.SetValue(set, L"DenyUsbDisk", static_cast<unsigned char>(r.m_bDenyUsbDisk));
    ini.SetValue(set, L"MutilServerIP", r.m_sMutilServerIP);
    ini.SetValue(set, L"DefaultPrinter", u.m_sDefaultPrinter);
    ini.SetValue(set, L"Screen", u.m_sScreen);
    ini.SetValue(set, L"PersonalServerIP", u.m_sPersonServerIP);
    ini.SetValue(set, L"ShareFolder", u.m_sShareFolder);
    ini.SetValue(set, L"LoginName", u.m_sLoginName);
    ini.SetValue(set, L"LoginPassword", u.m_sLoginPassword);
    // The casts pick the SetValue overload, so the drive letter is stored as a character rather
    // than as a number.
    ini.SetValue(set, L"MapDiskLetter", static_cast<wchar_t>(u.m_nMapDiskLetter));
    ini.SetValue(set, L"DefaultIME", u.m_sDefaultIME);
    ini.SetValue(set, L"WindowsKey", u.m_sWindowsKey);
    if (!ini.Save(path))
        ORVANE_LOG(L"OnChangeIscsiParameter, save set file error: " << path.wstring());
    // It carries the log-in password and the product key: root only, where
    // the boot volume's file system keeps modes at all.
    ::chmod(path.c_str(), 0600);
}

bool CAdminClient::SetIPXEBootIP(CMarkup* xml, int applyUser, const std::string& server)
{
    const bool volume = HasBootVolume();
    // Callers check the boot volume before calling, so this false only guards a direct call.
    if (!volume && applyUser == 0)
        return false;
    // The message carried no XML payload.
    if (!xml)
        return false;
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    // Anything but a computer record would turn into a record of defaults
    // and overwrite the boot script with them.
    xml->ResetPos();
    // The element is looked up from the top, and the position is reset again before SetData so
    // that parsing also starts at the top.
    if (!xml->FindElem(L"UsersSub"))
    {
        ORVANE_LOG(L"SetIPXEBootIP, the payload is no computer record");
        return false;
    }
    xml->ResetPos();
    if (!record->SetData(*xml))
        return false;
    // Both structures are filled from the same record. The parameter copy also feeds the boot
    // script below.
    auto parameter = std::make_shared<ISCSI_PARAMETER_>();
    auto status = std::make_shared<User_Status>();
    CListDataUser::IscsiParaGetFromListData(record, parameter.get());
    CListDataUser::UserStatusGetFromListData(record, status.get());
    // The user part is merged only when applyUser is set, and the boot parameters only when a boot
    // volume exists. The merge is posted, so it may not have run yet when the boot script is
    // written.
    std::shared_ptr<User_Status> mergeStatus = applyUser != 0 ? status : nullptr;
    std::shared_ptr<ISCSI_PARAMETER_> mergeParameter = volume ? parameter : nullptr;
    boost::asio::post(m_IoService.context(),
                      [this, mergeStatus, mergeParameter] { OnChangeIscsiParameter(mergeStatus, mergeParameter); });
    // The boot volume is looked up lazily, on the first call that needs it.
    if (m_VHDBootMng.Volume().empty())
        m_VHDBootMng.FindVHDBootVolume();
    // The return value reflects only the boot script write, not the posted merge.
    return m_VHDBootMng.SetIPXEBootIP(server, parameter.get());
}

bool CAdminClient::SetIPXEBootIP(const std::shared_ptr<CAdminMsg>& msg, const std::string& server)
{
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    // The low 32 bits of p2 are the applyUser flag.
    return SetIPXEBootIP(xml.get(), static_cast<int>(static_cast<uint32_t>(msg->GetParam2())), server);
}
