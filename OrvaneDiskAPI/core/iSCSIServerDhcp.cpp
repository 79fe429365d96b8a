// The server core's network boot: the adapter list, the boot and DHCP
// record built from the main settings and the adapters, and the start and
// stop of the DHCP and TFTP servers with their hooks into the registry.
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// Threads started for each of the two services, DHCP and TFTP, in StartDHCP.
constexpr size_t kNetbootThreads = 10;

bool IsSet(uint32_t ip)
{
    return ip != 0 && ip != 0xFFFFFFFFu;
}

// inet_addr's reading, in host order: bad or empty text is 255.255.255.255.
uint32_t HostOrder(const char* text)
{
    return ntohl(::inet_addr(text));
}
}  // namespace

std::shared_ptr<CDHCPserver> CiSCSIServer::MakeDHCPServer_()
{
    return std::make_shared<CDHCPserver>(m_DhcpService);
}

std::shared_ptr<CTftpServer> CiSCSIServer::MakeTftpServer_()
{
    auto tftp = std::make_shared<CTftpServer>(m_TftpService, *this);
    // Host files that replace the built-in boot files lie beside the settings.
    tftp->SetProgramFolder(m_Option.GetProgramFolder());
    return tftp;
}

// ---- Adapters -------------------------------------------------------------------

std::shared_ptr<CAdapterInfo> CiSCSIServer::GetAdapterInfo()
{
    {
        // A cached list is returned as it is; otherwise the adapters are read outside the lock, so
        // a slow read does not hold up other callers of m_NetbootMutex.
        std::lock_guard<std::mutex> lock(m_NetbootMutex);
        if (m_pAdapterInfo)
            return m_pAdapterInfo;
    }
    std::shared_ptr<CAdapterInfo> adapters = m_fnReadAdapters ? m_fnReadAdapters() : nullptr;
    // No reader, or a failed read, caches nothing, so the next call tries again.
    if (!adapters)
        return nullptr;
    ORVANE_LOG(L"GetAdapterInfo Init Valid count:" << adapters->ValidAdapterCount()
                                                   << L", total count:" << adapters->AdapterCount());
    std::lock_guard<std::mutex> lock(m_NetbootMutex);
    // Another caller may have stored a list during the read; the first one stored wins and both
    // callers get it.
    if (!m_pAdapterInfo)
        m_pAdapterInfo = std::move(adapters);
    return m_pAdapterInfo;
}

void CiSCSIServer::CheckDhcpInfo(uint32_t& value, const char* text)
{
    if (IsSet(value) || !text)
        return;
    const uint32_t parsed = HostOrder(text);
    if (IsSet(parsed))
        value = parsed;
}

void CiSCSIServer::InitAdapter(dhcpinfo_& record)
{
    const std::shared_ptr<CAdapterInfo> adapters = GetAdapterInfo();
    if (!adapters)
        return;
    const std::vector<AdapterNetworkPtr> valid = adapters->GetValidAdapter();
    ORVANE_LOG(L"InitAdapter have valid adapter count: " << valid.size());
    // No valid adapter: one server entry with address 0, and mask, gateway, DNS and range stay as
    // the settings gave them.
    if (valid.empty())
    {
        record.m_dwServerIPs[0] = 0;
        record.m_nServerCount = 1;
        return;
    }
    auto fillValues = [&record](const AdapterNetwork& adapter) {
        CheckDhcpInfo(record.m_dwMask, adapter.m_IPMask.String);
        CheckDhcpInfo(record.m_dwGateway, adapter.m_Gateway.String);
        CheckDhcpInfo(record.m_dwDns1, adapter.m_DNS1.String);
        CheckDhcpInfo(record.m_dwDns2, adapter.m_DNS2.String);
    };
    int k = 0;
    for (const AdapterNetworkPtr& adapter : valid)
    {
        // At most kMaxServers adapters take slots; the rest are ignored.
        if (k >= dhcpinfo_::kMaxServers)
            break;
        const uint32_t address = HostOrder(adapter->m_IPAddress.String);
        // An adapter whose address reads as 0 takes no slot and fills no values.
        if (address == 0)
            continue;
        record.m_dwServerIPs[k] = address;
        record.m_sAdapterNames[k] = adapter->m_szName;
        ORVANE_LOG(L"InitAdapter add to dhcp options: " << utf82ws(adapter->m_szName) << L", IP:"
                                                        << ip2wstring(address));
        // Only fields still unset are filled, so the first adapter that has a value for a field
        // sets it.
        fillValues(*adapter);
        const uint32_t mask = record.m_dwMask;
        const uint32_t start = record.m_dwStartIP, stop = record.m_dwStopIP;
        if (!IsSet(start) || !IsSet(stop) || ((start ^ stop) & mask) != 0 || start > stop)
        {
            record.m_dwStartIP = (address & mask) + 1;
            record.m_dwStopIP = (address | ~mask) - 1;
            ORVANE_LOG(L"DHCP start ip set to: " << ip2wstring(record.m_dwStartIP) << L", stop IP:"
                                                 << ip2wstring(record.m_dwStopIP));
        }
        ++k;
    }
    // No adapter took a slot: the first valid one is used anyway, even with address 0, so the
    // server count is never below one.
    if (k == 0)
    {
        record.m_dwServerIPs[0] = HostOrder(valid[0]->m_IPAddress.String);
        record.m_sAdapterNames[0] = valid[0]->m_szName;
        fillValues(*valid[0]);
        k = 1;
    }
    record.m_nServerCount = k;
    // The server MAC always comes from the first valid adapter; at most CMac::kLength bytes are
    // copied, and a shorter MAC leaves the rest of the field as it was.
    const AdapterNetwork& first = *valid[0];
    const size_t length = std::min<size_t>(first.m_nMacLength, CMac::kLength);
    std::copy(first.m_Mac, first.m_Mac + length, record.m_ServerMac.m_Mac);
    ORVANE_LOG(L"DHCP server mac set to : " << mac2wstring(record.m_ServerMac));
}

// Returns 1 on every path. It reads the adapters again only while the cached list is missing or
// has adapters that are not valid.
int CiSCSIServer::RegetAdapterInfo()
{
    const std::shared_ptr<CAdapterInfo> current = GetAdapterInfo();
    if (current && current->AdapterCount() == current->ValidAdapterCount())
        return 1;
    std::shared_ptr<CAdapterInfo> fresh = m_fnReadAdapters ? m_fnReadAdapters() : nullptr;
    if (!fresh)
        return 1;
    const uint32_t tick = m_nTickCount.load();
    const int valid = fresh->ValidAdapterCount();
    // A fresh list replaces the cached one only when there is none cached, when it has more valid
    // adapters, or when m_nTickCount is 3.
    if (current && valid <= current->ValidAdapterCount() && tick != 3)
        return 1;
    ORVANE_LOG(L"RegetAdapterInfo Init time:" << tick << L", valid count:" << valid << L", total count:"
                                             << fresh->AdapterCount());
    {
        std::lock_guard<std::mutex> lock(m_NetbootMutex);
        m_pAdapterInfo = fresh;
    }
    {
        // The settings take the list as a boost pointer; it keeps ours alive.
        boost::mutex::scoped_lock lock(m_Option.m_Mutex);
        m_Option.UpdateAdapterIPs_(boost::shared_ptr<CAdapterInfo>(fresh.get(), [fresh](CAdapterInfo*) {}));
    }
    // Marks the settings changed, notifies listeners, and drops the cached DHCP record, so the
    // restart posted below rebuilds the record from the new adapters.
    m_Option.UpdateLastModify();
    OnOptionChanged(nullptr, 0);
    ResetDhcpInfo();
    // Posted: the tick runs under the timer lock, which the stop takes while
    // it holds the core lock that the restart needs.
    PostJob([this] { RestartDHCP(); });
    return 1;
}

bool CiSCSIServer::RemoteAndLocalIPAtSameMask(uint32_t remote, uint32_t local)
{
    if (remote == 0 || local == 0)
        return false;
    const std::shared_ptr<CAdapterInfo> adapters = GetAdapterInfo();
    if (!adapters)
        return false;
    for (const AdapterNetworkPtr& adapter : adapters->GetValidAdapter())
    {
        if (HostOrder(adapter->m_IPAddress.String) != local)
            continue;
        const uint32_t mask = HostOrder(adapter->m_IPMask.String);
        return ((remote ^ local) & mask) == 0;
    }
    return false;
}

// ---- The DHCP record -------------------------------------------------------------

void CiSCSIServer::ResetDhcpInfo()
{
    // The next InitDhcpPara builds a fresh record from the settings and adapters.
    std::lock_guard<std::mutex> lock(m_NetbootMutex);
    m_pDhcpInfo.reset();
}

std::shared_ptr<dhcpinfo_> CiSCSIServer::InitDhcpPara(bool peers)
{
    std::shared_ptr<dhcpinfo_> record;
    {
        std::lock_guard<std::mutex> lock(m_NetbootMutex);
        record = m_pDhcpInfo;
    }
    if (record)
    {
        if (peers && m_pDHCPServer)
        {
            std::wstring text;
            for (uint32_t ip : m_pDHCPServer->PeerServerIPs())
                text += (text.empty() ? L"" : L";") + ip2wstring(ip);
            // Callers keep the record they hold: the new text goes into a copy.
            auto copy = std::make_shared<dhcpinfo_>(*record);
            copy->m_sMutilServerIP = text;
            std::lock_guard<std::mutex> lock(m_NetbootMutex);
            m_pDhcpInfo = copy;
            return copy;
        }
        return record;
    }

    // Built outside m_NetbootMutex: the settings' values go in first, then InitAdapter fills
    // whatever is still unset.
    record = std::make_shared<dhcpinfo_>();
    {
        boost::mutex::scoped_lock lock(m_Option.m_Mutex);
        if (const auto& option = m_Option.m_pOption)
        {
            record->m_dwStartIP = option->GetItemDataIP(OPT_DHCPStartIP);
            record->m_dwStopIP = option->GetItemDataIP(OPT_DHCPStopIP);
            record->m_dwMask = option->GetItemDataIP(OPT_DHCPMaskIP);
            record->m_dwGateway = option->GetItemDataIP(OPT_DHCPGatewayIP);
            record->m_dwDns1 = option->GetItemDataIP(OPT_DHCPDns1IP);
            record->m_dwDns2 = option->GetItemDataIP(OPT_DHCPDns2IP);
            // The "%s" stays in the text as written, ahead of the port and the target name, e.g.
            // port P and name N give "iscsi:%s::P::N".
            record->m_sRootPath = "iscsi:%s::" + std::to_string(option->GetItemDataVal(OPT_iSCSIPort)) + "::" +
                                  option->GetItemDataUtf8(OPT_iSCSIName);
            record->m_sMutilServerIP = utf82ws(option->GetItemDataUtf8(OPT_MutilServerIP));
            record->m_sPersonalServerIP = utf82ws(option->GetItemDataUtf8(OPT_PersonalServerIP));
        }
    }
    InitAdapter(*record);
    {
        std::lock_guard<std::mutex> lock(m_NetbootMutex);
        if (m_pDhcpInfo)
            return m_pDhcpInfo;  // built meanwhile by another caller
        m_pDhcpInfo = record;
    }
    ORVANE_LOG(L"Server DHCP setting StartIP:"
               << ip2wstring(record->m_dwStartIP) << L" , Stop IP:" << ip2wstring(record->m_dwStopIP)
               << L" , Mask:" << ip2wstring(record->m_dwMask) << L" , Gateway:" << ip2wstring(record->m_dwGateway)
               << L" , DNS1:" << ip2wstring(record->m_dwDns1) << L" , DNS2:" << ip2wstring(record->m_dwDns2)
               << L" , BootPath:" << utf82ws(record->m_sRootPath) << L" , Mutil Server IP:"
               << record->m_sMutilServerIP << L" , Personal Server IP:" << record->m_sPersonalServerIP);
    return record;
}

// ---- Start and stop --------------------------------------------------------------

void CiSCSIServer::StartDHCP()
{
    // Does nothing unless DHCP is enabled and both server objects exist. Local copies of the
    // pointers are what the hooks below capture.
    if (GetOptionVal(OPT_EnableDHCP) == 0 || !m_pDHCPServer || !m_pTftpServer)
        return;
    const std::shared_ptr<CDHCPserver> dhcp = m_pDHCPServer;
    const std::shared_ptr<CTftpServer> tftp = m_pTftpServer;
    m_pIOServicePool->StartStandaloneThread(m_DhcpService, kNetbootThreads);

    // The record holds host-order addresses; each one is converted to network order for the DHCP
    // parameters.
    const std::shared_ptr<dhcpinfo_> record = InitDhcpPara(false);
    m_ConnectManager.SetDHCPRange(*record);

    auto param = std::make_shared<S_DHCP_Param>();
    param->m_ServerMac = record->m_ServerMac;
    param->m_sRootPath = record->m_sRootPath;
    // Keeps the loop below inside the fixed arrays even if the record's count is out of range.
    param->m_nServerCount = std::clamp(record->m_nServerCount, 0, dhcpinfo_::kMaxServers);
    for (int k = 0; k < param->m_nServerCount; ++k)
    {
        param->m_dwServerIPs[k] = htonl(record->m_dwServerIPs[k]);
        param->m_sAdapterNames[k] = record->m_sAdapterNames[k];
    }
    param->m_dwMask = htonl(record->m_dwMask);
    param->m_dwGateway = htonl(record->m_dwGateway);
    param->m_dwDns1 = htonl(record->m_dwDns1);
    param->m_dwDns2 = htonl(record->m_dwDns2);
    CiSCSIConnectManager& registry = m_ConnectManager;
    // These callbacks refer to the registry member itself, not to a copy of it.
    param->m_fnClientInfo = [&registry](DHCP_CLIENT_INFO* info) { return registry.FindAddSessionDHCP(info); };
    param->m_fnFirmwareDhcp = [&registry](const CMac& mac) { registry.OnFirmwareDhcp(mac); };
    param->m_fnClientState = [&registry](std::map<CMac, int>& states) {
        return registry.OnInitDHCPClientState(states);
    };

    m_pIOServicePool->StartStandaloneThread(m_TftpService, kNetbootThreads);
    tftp->Init(
        record->m_dwServerIPs, record->m_nServerCount,
        [&registry](TFTPCALLBACK* event) { return registry.TftpCallbackFun(event); },
        [this] { return m_Option.GetUploadFolder(); },
        [&registry](uint32_t server, uint32_t client, int personal, const std::wstring& name) {
            return registry.TftpMenuCallback(server, client, personal, name);
        },
        [this](const std::wstring& name) { return m_PersonalManager.UserHaveSystem(name); });
    // Read after the TFTP server is initialised, as are the boot file sizes below.
    param->m_bShowLogo = tftp->IsShowLogoAtBoot() ? 1 : 0;

    for (int k = 0; k < kDHCPBootFileCount; ++k)
    {
        const char* name = g_DHCPBootFileNames[k];
        param->m_BootFiles[k].m_pName = name;
        // The menu slot is sent with size 0; every other boot file reports the size the TFTP
        // server finds for it.
        param->m_BootFiles[k].m_nSize = k == int(bootfiles::kMenuSlot) ? 0 : tftp->GetFilesize(utf82ws(name));
    }
    param->m_nAutoLoadBalance = static_cast<int>(GetOptionVal(OPT_AutoLoadBalance));
    param->m_sMutilServerIP = record->m_sMutilServerIP;
    dhcp->init(*param);

    // Done last, once both servers are initialised; each hook holds a pointer to its own server.
    registry.SetNetbootHooks(
        [dhcp](std::shared_ptr<DHCP_CLIENT_INFO> info) { dhcp->OnDelClientInfo(info); },
        [dhcp](std::shared_ptr<CMac> mac, int state, std::shared_ptr<CMac> oldMac) {
            dhcp->OnChangeClientState(mac, state, oldMac);
        },
        [tftp](uint32_t ip) { tftp->OnDelBootMenu(ip); });
}

// Clears the registry's hooks first so it stops calling into the servers, then stops TFTP and then
// DHCP. The server objects are kept, so a later StartDHCP reuses them.
void CiSCSIServer::StopDHCP()
{
    m_ConnectManager.SetNetbootHooks(nullptr, nullptr, nullptr);
    if (m_pTftpServer)
        m_pTftpServer->Stop();
    if (m_pDHCPServer)
        m_pDHCPServer->Stop();
}

int CiSCSIServer::RestartDHCP()
{
    // The core lock keeps a stop or start of the core from running between
    // the two halves, and the started test true throughout.
    boost::mutex::scoped_lock lock(m_Mutex);
    // Returns 0, with no stop or start, while the core is not started.
    if (!m_bStarted.load())
        return 0;
    ORVANE_LOG(L"RestartDHCP");
    StopDHCP();
    StartDHCP();
    return 1;
}
