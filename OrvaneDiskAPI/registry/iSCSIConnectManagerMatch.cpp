// Matching each contact to its computer (iSCSI login, client-program login,
// multicast registration, DHCP request, TFTP event), adding the computers
// that no entry matches while AutoAddComputer is on, and the rules for new
// IDs, addresses and host names. Everything here runs under the registry
// lock except the TSIH counter, which has its own.
#include <algorithm>

#include "OrvaneDiskAPI/core/DhcpInfo.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/TftpServer.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// The initiator-name prefix iPXE gives itself when none is configured.
constexpr const wchar_t* kIpxeInitiatorPrefix = L"iqn.2010-04.org.ipxe";
constexpr uint32_t kLoopback = 0x7F000001u;

// Zero and the all-ones broadcast value never count as an address.
bool IsAddress(uint32_t ip)
{
    return ip != 0 && ip != 0xFFFFFFFFu;
}

CMac MacOf(const std::wstring& text)
{
    CMac mac;  // a text that does not parse leaves it zero
    mac = text;
    return mac;
}

// Gives 0 for a peer that is not IPv4.
uint32_t RemoteIPv4(boost::asio::ip::tcp::socket& socket)
{
    const auto remote = GetSocketEndpoint(socket, false);
    return remote.address().is_v4() ? remote.address().to_v4().to_uint() : 0;
}
}  // namespace

int CiSCSIConnectManager::GetNextTSIH()
{
    boost::mutex::scoped_lock lock(m_TSIHMutex);
    // Zero is skipped when the counter wraps, so 0 is never handed out as a TSIH.
    if (++m_wTSIH == 0)
        m_wTSIH = 1;
    return m_wTSIH;
}

bool CiSCSIConnectManager::AutoAdd()
{
    return m_Server.GetOptionVal(OPT_AutoAddComputer) != 0;
}

// When the registry refuses the session, the session is closed and false returned. Otherwise true
// is returned and *added set even when storing the row fails; only AfterAddUser_ depends on the
// store succeeding.
bool CiSCSIConnectManager::StoreNew_(const SessionPtr& session, int* added)
{
    if (!AddSession_(session))
    {
        session->Close(false);
        return false;
    }
    boost::json::object notice;
    bool stored;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        stored = session->SaveToOption(1, 1, &notice);
    }
    if (stored)
        AfterAddUser_(session, notice);
    if (added)
        *added = 1;
    return true;
}

bool CiSCSIConnectManager::IsFirmwareLogin(const CiSCSIConnect& connection)
{
    // The initiator must compare equal, ignoring case, to the iPXE prefix under wstringicmp. There
    // must also be no alias, and ErrorRecoveryLevel must not have been offered.
    if (wstringicmp(connection.GetInitiator(), kIpxeInitiatorPrefix) != 0)
        return false;
    return connection.m_Params[PARAM_InitiatorAlias].text.empty() &&
           connection.m_Params[PARAM_ErrorRecoveryLevel].offered == 0;
}

// The connection leaves the list of unlogged connections at once, and its removal is posted as a
// job. The computer is then found or made under the registry lock, using the name, MAC and IP from
// the login, with the socket's peer as the IP when none came. Null means no match while
// auto-adding is off, or a refused connection.
SessionPtr CiSCSIConnectManager::FindAddSessionIscsi(const std::shared_ptr<CiSCSIConnect>& connection)
{
    m_UnloginIscsi.Forget(connection);
    m_Server.PostJob([this, connection] { DelUnloginIscsiConnect(connection); });
    boost::mutex::scoped_lock lock(m_UserMutex);
    CMac mac;
    uint32_t ip = 0, server = 0;
    std::wstring name = connection->GetHostName(&mac, &ip, &server);
    if (ip == 0)
        ip = RemoteIPv4(connection->socket());

    bool isNew = false;
    SessionPtr session = FindOrMakeSession_(mac, ip, name, isNew);
    if (!session)
        return nullptr;
    // Filled in by AddiSCSIConnect and handed on to AfterAddNewUser_ for a known computer.
    uint32_t flags = 0;
    // Decided as the slot is taken: a retention running out later would make
    // the resume a new boot.
    bool resumed = false;
    if (!session->AddiSCSIConnect(connection, name, mac, ip, flags, &resumed))
        return nullptr;
    if (isNew)
    {
        if (!StoreNew_(session, nullptr))
            return nullptr;
    }
    else
    {
        AfterAddNewUser_(session, flags, nullptr);
    }
    // Worked out before the session lock is taken. OniSCSIOnline_ then runs under both locks.
    const bool firmware = IsFirmwareLogin(*connection);
    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
    session->OniSCSIOnline_(1, firmware ? 1 : 0, resumed);
    ORVANE_LOG(L"iSCSI login, computer ID:" << session->m_nID << L", name:" << session->m_sHostname << L", IP:"
                                            << ip2wstring(ip) << (isNew ? L", new computer" : L"")
                                            << (firmware ? L", boot firmware" : L"")
                                            << (resumed ? L", resumed after a drop" : L""));
    return session;
}

// The computer of a contact: by MAC, then IP, then name; else a new one, not
// yet stored, when computers are added automatically (empty otherwise).
// Called under m_UserMutex.
SessionPtr CiSCSIConnectManager::FindOrMakeSession_(const CMac& mac, uint32_t ip, std::wstring& name, bool& isNew)
{
    SessionPtr session;
    if (mac != CMac())
        session = FindByMac_(mac, 0);
    // Lookups that find nothing fall through: MAC first (a zero MAC is not looked up), then IP,
    // then a non-empty name.
    if (!session)
        session = FindByIP_(ip, 0);
    if (!session && !name.empty())
        session = FindByName_(name, 0);
    isNew = !session;
    // When nothing matches and auto-adding is off, the result is empty with isNew true; callers
    // test the pointer first.
    if (!isNew || !AutoAdd())
        return session;
    session = std::make_shared<CiSCSISession>(m_Server);
    // name is in/out: a generated name is written back, so the caller logs and attaches the same
    // one.
    if (name.empty())
        name = GetNewHostname_();
    session->AddFromDHCP(static_cast<uint32_t>(GetComputerNewID_()), name, mac, ip, 0);
    return session;
}

SessionPtr CiSCSIConnectManager::FindAddSessionClient(const std::shared_ptr<CClientConnect>& connection,
                                                      const std::wstring&, const std::wstring& macText,
                                                      const std::wstring& hostName, int* added,
                                                      const std::wstring& ipText)
{
    m_UnloginClient.Forget(connection);
    m_Server.PostJob([this, connection] { DelUnloginClientConnect(connection); });
    const CMac mac = MacOf(macText);
    uint32_t ip = 0;
    // An IP text that is missing or does not give a valid IP falls back to the socket's peer.
    if (IsIPString(ipText))
        ip = string2ip(ipText).to_uint();
    if (!IsValidIP(ip))
        ip = RemoteIPv4(connection->socket());

    boost::mutex::scoped_lock lock(m_UserMutex);
    std::wstring name = hostName;
    bool isNew = false;
    SessionPtr session = FindOrMakeSession_(mac, ip, name, isNew);
    if (!session)
        return nullptr;
    if (isNew)
        ORVANE_LOG(L"Add new client by name:" << name << L", IP:" << ip2wstring(ip) << L", Mac:" << mac2wstring(mac));
    uint32_t flags = 0;
    if (!session->AddClientConnect(connection, ip, name, mac, flags))
        return nullptr;
    // A new computer reports *added through StoreNew_, a known one through AfterAddNewUser_.
    if (isNew)
        return StoreNew_(session, added) ? session : nullptr;
    AfterAddNewUser_(session, flags, added);
    return session;
}

// A message that is not a registration only looks up the sender's IP and never returns a
// provisional computer. A registration may match by MAC too and, with auto-adding on, creates the
// computer.
SessionPtr CiSCSIConnectManager::FindAddSessionMulticast(uint32_t senderIP, bool registering,
                                                         const std::wstring* macText, const std::wstring* hostName)
{
    const CMac mac = registering && macText ? MacOf(*macText) : CMac();
    boost::mutex::scoped_lock lock(m_UserMutex);
    SessionPtr session;
    if (mac != CMac())
        session = FindByMac_(mac, 0);
    if (!session)
        session = FindByIP_(senderIP, 0);
    if (!registering)
        return session && !session->IsProvisional() ? session : nullptr;

    // Worked out for known computers too: a registration without a host name gets a generated one
    // for CheckNewIPPC.
    const std::wstring name = hostName && !hostName->empty() ? *hostName : GetNewHostname_();
    const bool isNew = !session;
    if (isNew)
    {
        if (!AutoAdd())
            return nullptr;
        session = std::make_shared<CiSCSISession>(m_Server);
        session->AddFromDHCP(static_cast<uint32_t>(GetComputerNewID_()), name, mac, senderIP, 0);
    }
    uint32_t flags = 0;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        session->CheckNewIPPC(senderIP, name, mac, flags);
    }
    if (isNew)
        return StoreNew_(session, nullptr) ? session : nullptr;
    AfterAddNewUser_(session, flags, nullptr);
    return session;
}

// Returns 1 when the matched computer may boot (m_nDisableBoot is not 1), and 0 when it may not or
// nothing matched. answer writes the computer's IP and host name back into info and lets the
// session fill in its DHCP parameters.
int CiSCSIConnectManager::FindAddSessionDHCP(DHCP_CLIENT_INFO* info)
{
    if (!info || info->m_Mac == CMac())
        return 0;
    boost::mutex::scoped_lock lock(m_UserMutex);
    auto answer = [info](const SessionPtr& session) {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        info->m_dwClientIP = session->m_dwClientIP;
        info->m_sHostname = ws2utf8(session->m_sHostname);
        session->SetDHCPpara(info);
        return session->m_Param.m_nDisableBoot != 1 ? 1 : 0;
    };
    if (SessionPtr session = FindByMac_(info->m_Mac, 0))
        return answer(session);

    const uint32_t requested = info->m_dwClientIP;
    if (IsAddress(requested))
    {
        SessionPtr session = FindByIP_(requested, 0);
        // Only a computer without a MAC is adopted by the requested IP. A computer at that IP with
        // another MAC is not reused, and the request falls through to auto-adding with a fresh IP.
        if (session && session->m_MacAddress == CMac())
        {
            // A computer entered by hand without MAC takes the one it boots with.
            info->m_sHostname = ws2utf8(session->m_sHostname);
            // Read before the overwrite, so the notice carries the previous MAC text.
            const std::wstring oldMac = mac2wstring(session->m_MacAddress);
            boost::json::object notice;
            bool stored;
            {
                boost::mutex::scoped_lock sessionLock(session->m_Mutex);
                session->m_MacAddress = session->m_Param.m_Mac = info->m_Mac;
                stored = session->SaveToOption(0, 1, &notice);
            }
            // The MAC is an index key: the entry moves with it.
            UpdateSessionsIndex_(m_Sessions.find(session->m_nID), CiSCSISession::kChangedMac);
            if (stored)
                AfterEditUser_(session, CiSCSISession::kChangedMac, oldMac, notice);
            return answer(session);
        }
    }
    if (!AutoAdd())
        return 0;
    // Starts from the requested IP: GetNewIP_ keeps it when free and in range, else picks another.
    uint32_t ip = requested;
    if (!GetNewIP_(ip))
        return 0;
    info->m_dwClientIP = ip;
    std::wstring name = utf82ws(info->m_sHostname);
    if (name.empty())
    {
        name = GetNewHostname_();
        info->m_sHostname = ws2utf8(name);
    }
    auto session = std::make_shared<CiSCSISession>(m_Server);
    session->AddFromDHCP(static_cast<uint32_t>(GetComputerNewID_()), name, info->m_Mac, ip, 1);
    if (!AddNewSession_(session))
        return 0;
    return answer(session);
}

// Only a known MAC is marked; an unknown one adds no computer.
void CiSCSIConnectManager::OnFirmwareDhcp(const CMac& mac)
{
    if (mac == CMac())
        return;
    boost::mutex::scoped_lock lock(m_UserMutex);
    if (SessionPtr session = FindByMac_(mac, 0))
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        session->m_byEventFlags |= CiSCSISession::kEventRestartSeen;
    }
}

SessionPtr CiSCSIConnectManager::FindAddSessionTftp(const TFTPCALLBACK* event, int* added)
{
    if (!event)
        return nullptr;
    boost::mutex::scoped_lock lock(m_UserMutex);
    const uint32_t ip = event->m_dwIP;
    // TFTP gives only an IP, so a computer created here has a zero MAC.
    SessionPtr session = FindByIP_(ip, 0);
    if (!session)
    {
        // Zero, broadcast and loopback never create a computer.
        if (!IsAddress(ip) || ip == kLoopback || !AutoAdd())
            return nullptr;
        session = std::make_shared<CiSCSISession>(m_Server);
        session->AddFromDHCP(static_cast<uint32_t>(GetComputerNewID_()), GetNewHostname_(), CMac(), ip, 0);
        return StoreNew_(session, added) ? session : nullptr;
    }
    // A provisional computer is confirmed only by an event whose m_nEvent and m_nWrite are both 1.
    // Its provisional tick is cleared and AfterAddNewUser_ gets kConfirmed.
    if (session->IsProvisional() && event->m_nEvent == 1 && event->m_nWrite == 1)
    {
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            session->m_dwProvisionalTick = 0;
        }
        AfterAddNewUser_(session, CiSCSISession::kConfirmed, added);
    }
    return session;
}

// The own-address list is rebuilt from scratch: server IPs first, then the non-zero gateway and
// DNS addresses, up to kSelfIPCount in all. The server count is clamped to 0..kMaxServers, so a
// count of -1 adds none.
void CiSCSIConnectManager::SetDHCPRange(const dhcpinfo_& info)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    m_dwDHCPStart = info.m_dwStartIP;
    m_dwDHCPEnd = info.m_dwStopIP;
    m_dwDHCPMask = info.m_dwMask;
    std::fill(std::begin(m_SelfIPs), std::end(m_SelfIPs), 0u);
    int filled = 0;
    auto add = [&](uint32_t ip) {
        if (filled < kSelfIPCount)
            m_SelfIPs[filled++] = ip;
    };
    const int servers = std::clamp(info.m_nServerCount, 0, dhcpinfo_::kMaxServers);
    for (int i = 0; i < servers; ++i)
        add(info.m_dwServerIPs[i]);
    for (uint32_t ip : {info.m_dwGateway, info.m_dwDns1, info.m_dwDns2})
        if (ip != 0)
            add(ip);
}

int CiSCSIConnectManager::CheckSelfIP(uint32_t ip) const
{
    // Unused slots hold 0, so this test keeps 0 from ever matching.
    if (!IsAddress(ip))
        return 0;
    return std::find(std::begin(m_SelfIPs), std::end(m_SelfIPs), ip) != std::end(m_SelfIPs) ? 1 : 0;
}

// Keeps ip when it lies in the DHCP range and is neither an own address nor any computer's IP.
// Otherwise the range is walked down from its end, and the first free address is written to ip.
// For example, with range .100–.102, .102 taken and a request of 0, the result is .101. Returns 1
// on success, 0 when nothing is free.
int CiSCSIConnectManager::GetNewIP_(uint32_t& ip)
{
    auto free = [this](uint32_t a) { return !CheckSelfIP(a) && !FindByIP_(a, 0); };
    if (IsAddress(ip) && ip >= m_dwDHCPStart && ip <= m_dwDHCPEnd && free(ip))
        return 1;
    if (m_dwDHCPStart > m_dwDHCPEnd)
        return 0;
    for (uint32_t a = m_dwDHCPEnd;; --a)
    {
        if (IsAddress(a) && free(a))
        {
            ip = a;
            return 1;
        }
        // Stops at the range start; the 0 test stops a range that starts at 0 from wrapping below
        // it.
        if (a == m_dwDHCPStart || a == 0)
            break;
    }
    return 0;
}

int CiSCSIConnectManager::CheckHostname_(const std::wstring& name)
{
    return FindByName_(name, 0) ? 1 : 0;
}

// Asks the option tree for names until one matches no computer, provisional ones included. The
// option-tree lock is held only for each request.
std::wstring CiSCSIConnectManager::GetNewHostname_()
{
    int counter = -1;
    for (;;)
    {
        std::wstring name;
        {
            boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
            name = m_Server.m_Option.GetNewComputerName(counter);
        }
        if (!CheckHostname_(name))
            return name;
    }
}

// Proposes up to count free IP and name pairs, walking up from the DHCP start, and reserves
// nothing. Provisional computers block neither an IP nor a name. Pairs are appended to ips and
// names without clearing them, and the number found is returned.
int CiSCSIConnectManager::GetNewIPHostname(int count, std::vector<uint32_t>& ips, std::vector<std::wstring>& names)
{
    if (count < 1)
        return 0;
    boost::mutex::scoped_lock lock(m_UserMutex);
    // A range that runs backwards holds no address (and walking it up to
    // its end would pass every address there is).
    if (m_dwDHCPStart > m_dwDHCPEnd)
        return 0;
    auto storedHasIP = [this](uint32_t a) {
        auto range = m_Sessions.get<SESSION_IP>().equal_range(a);
        return std::any_of(range.first, range.second, [](const SessionPtr& s) { return !s->IsProvisional(); });
    };
    auto storedHasName = [this](const std::wstring& n) {
        auto range = m_Sessions.get<SESSION_NAME>().equal_range(n);
        return std::any_of(range.first, range.second, [](const SessionPtr& s) { return !s->IsProvisional(); });
    };
    // Starts one below the start's last byte, so a start ending in .50 gives 49; each skipped
    // address raises it by one.
    int counter = static_cast<int>(m_dwDHCPStart & 0xFF) - 1;
    int found = 0;
    for (uint32_t a = m_dwDHCPStart; a != m_dwDHCPEnd; ++a)
    {
        if (CheckSelfIP(a) || storedHasIP(a))
        {
            ++counter;
            continue;
        }
        std::wstring name;
        {
            boost::mutex::scoped_lock optionLock(m_Server.m_Option.m_Mutex);
            name = m_Server.m_Option.GetNewComputerName(counter);
        }
        std::wstring chosen = name;
        // Suffixes 1, 2 and so on are tried until the name is free. Afterwards every hyphen is
        // removed, including any in the generated name itself.
        for (int suffix = 1; storedHasName(chosen); ++suffix)
            chosen = wstring_format(L"%S-%d", name.c_str(), suffix);
        chosen.erase(std::remove(chosen.begin(), chosen.end(), L'-'), chosen.end());
        ips.push_back(a);
        names.push_back(chosen);
        if (++found >= count)
            break;
    }
    return found;
}
