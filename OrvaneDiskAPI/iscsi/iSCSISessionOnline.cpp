// A computer's connections and its online state. Each of the four channels
// (iSCSI, client program, TFTP upload, multicast) has a bit; the computer is
// online while any is set, and only its first channel coming up and its
// last going down reach the registry. An iSCSI channel whose connections
// all dropped is shown offline while it still holds the units. Connection
// slots are emptied, never removed, while their list has a live
// connection, so a slot number stays the connection's own.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"

namespace
{
bool HasChapName(const CiSCSIConnect& connection)
{
    return !connection.m_Params[PARAM_CHAP_N].text.empty();
}

// Whether this connection answered CHAP_A with a challenge of its own.
bool IssuedChallenge(const CiSCSIConnect& connection)
{
    return !connection.m_Params[PARAM_CHAP_C].text.empty();
}
}  // namespace

template <class P>
uint32_t CiSCSISession::TakeSlot(std::vector<P>& slots, const P& connection)
{
    for (uint32_t i = 0; i < slots.size(); ++i)
    {
        if (!slots[i])
        {
            slots[i] = connection;
            return i;
        }
    }
    slots.push_back(connection);
    return static_cast<uint32_t>(slots.size() - 1);
}

bool CiSCSISession::ResumesDropped_(const CiSCSIConnect& connection, const CMac& mac) const
{
    // Firmware that is silent while its boot code waits (no NOP-In answer,
    // not even TCP) loses its connection and opens a new one when it reads
    // again; a new boot comes while the old connection is still taken or
    // after its retention. Only the same firmware resumes: the computer is
    // found by MAC, address or name and an iPXE login usually brings no MAC,
    // so another machine taking over the address must not get this cache.
    if (!CiSCSIConnectManager::IsFirmwareLogin(connection))
        return false;
    if (mac != CMac() && m_MacAddress != CMac() && mac != m_MacAddress)
        return false;
    const std::string& initiator = connection.m_Params[PARAM_InitiatorName].text;
    bool dropped = false;
    for (const auto& other : m_iSCSIConnects)
    {
        if (!other || other.get() == &connection)
            continue;
        if (!other->m_bDropped || !CiSCSIConnectManager::IsFirmwareLogin(*other) ||
            other->m_Params[PARAM_InitiatorName].text != initiator)
            return false;
        dropped = true;
    }
    return dropped;
}

bool CiSCSISession::AddiSCSIConnect(const std::shared_ptr<CiSCSIConnect>& connection, const std::wstring& hostName,
                                    const CMac& mac, uint32_t ip, uint32_t& changeFlags, bool* resumed)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    // A pending save holds the caches a login would reopen or delete,
    // whatever became of the bit meanwhile.
    if ((m_byEventFlags & kEventRefuseLogin) || m_nPendingSaves > 0)
        return false;
    if ((m_byEventFlags & kEventRefusePersonal) && HasChapName(*connection))
        return false;
    if (!CheckConnectLogin(connection))
        return false;
    if (resumed)
        *resumed = ResumesDropped_(*connection, mac);
    connection->m_nIndex = TakeSlot(m_iSCSIConnects, connection);
    CheckNewIPPC(ip, hostName, mac, changeFlags);
    return true;
}

bool CiSCSISession::AddClientConnect(const std::shared_ptr<CClientConnect>& connection, uint32_t ip,
                                     const std::wstring& hostName, const CMac& mac, uint32_t& changeFlags)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    connection->m_nIndex = TakeSlot(m_ClientConnects, connection);
    CheckNewIPPC(ip, hostName, mac, changeFlags);
    return true;
}

bool CiSCSISession::CheckConnectLogin(const std::shared_ptr<CiSCSIConnect>& connection)
{
    const CSessionServices& services = m_Server.m_ConnectManager.m_Services;
    const bool chapName = HasChapName(*connection);
    const int32_t mode = m_Param.m_nDisableBoot;
    if ((mode == 0 || mode == 3 || mode == 4) && !chapName)
    {
        DropPersonalUser_();
        return true;
    }
    if (mode != 0 && mode != 2 && mode != 3 && mode != 4 && mode != 5)
        return false;
    // A response to a challenge this connection never sent is the same bytes
    // every time (the digest of identifier 0, the secret and nothing), so it
    // could be replayed: only an issued challenge makes a personal login.
    if (chapName && !IssuedChallenge(*connection))
    {
        ORVANE_LOG(L"ERROR!!! iSCSI login with a CHAP name but no challenge refused, computer ID:" << m_nID);
        return false;
    }
    if (!chapName || !services.m_fnPersonalLogin)
        return false;
    return services.m_fnPersonalLogin(shared_from_this(), connection) != 0;
}

void CiSCSISession::DropPersonalUser_()
{
    if (!m_PersonalUserDisk)
        return;
    const CSessionServices& services = m_Server.m_ConnectManager.m_Services;
    if ((m_byOnlineFlags & kOnlineIscsi) && services.m_fnDropPersonalUserDisk)
        services.m_fnDropPersonalUserDisk(*this);
    if (m_PersonalUserDisk->IsOpen() && services.m_fnPersonalOffline)
    {
        const uint32_t userID = m_PersonalUserDisk->m_nID;
        m_Server.PostJob([offline = services.m_fnPersonalOffline, userID] { offline(userID); });
    }
    m_PersonalUserDisk.reset();
}

bool CiSCSISession::CheckNewIPPC(uint32_t ip, const std::wstring& hostName, const CMac& mac, uint32_t& changeFlags)
{
    if (m_dwProvisionalTick == 0)
        return true;  // a stored computer keeps its keys
    CiSCSIConnectManager& registry = m_Server.m_ConnectManager;
    if (ip != 0 && ip != m_dwClientIP)
    {
        registry.FindByIP_(ip, 1);
        changeFlags |= kChangedIP;
    }
    if (!hostName.empty() && wstring2icmp(hostName, m_sHostname) != 0)
    {
        registry.FindByName_(hostName, 1);
        changeFlags |= kChangedName;
    }
    if (mac != CMac() && mac != m_MacAddress)
    {
        registry.FindByMac_(mac, 1);
        changeFlags |= kChangedMac;
    }
    if (changeFlags & kChangedKeys)
    {
        registry.OnDelDHCPCLient_(shared_from_this());
        if (changeFlags & kChangedIP)
            m_dwClientIP = m_Param.m_dwIP = ip;
        if (changeFlags & kChangedName)
            m_sHostname = m_Param.m_sComputerName = hostName;
        if (changeFlags & kChangedMac)
            m_MacAddress = m_Param.m_Mac = mac;
    }
    m_dwProvisionalTick = 0;
    changeFlags |= kConfirmed;
    return true;
}

bool CiSCSISession::DeliSCSIConnect(uint32_t index, CiSCSIConnect* connection)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (index >= m_iSCSIConnects.size())
        return false;
    bool removed = false;
    if (m_iSCSIConnects[index].get() == connection)
    {
        m_iSCSIConnects[index].reset();
        removed = true;
    }
    for (const auto& slot : m_iSCSIConnects)
    {
        if (slot)
        {
            // The live one left without a drop (a shutdown, an idle close)
            // while others wait out their retention, or a drop report ran
            // while this one was closing: the rest decides now.
            ShowSilentIfAllDropped_();
            return removed;
        }
    }
    ORVANE_LOG(L"CiSCSISession DeliSCSIConnect, all close, iscsi offline");
    m_iSCSIConnects.clear();
    OniSCSIOnline_(0, 0);
    return removed;
}

void CiSCSISession::OniSCSIDropped()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    ShowSilentIfAllDropped_();
}

void CiSCSISession::ShowSilentIfAllDropped_()
{
    // Posted reports: a resume or the end of the retention may have come first.
    if (!(m_byOnlineFlags & kOnlineIscsi) || (m_byOnlineFlags & kIscsiSilent))
        return;
    bool held = false;
    for (const auto& slot : m_iSCSIConnects)
    {
        if (!slot)
            continue;
        if (!slot->m_bDropped)
            return;
        held = true;
    }
    if (!held)
        return;
    // Its last connection dropped without a logout (found cut off, reset):
    // the machine is shown offline now, while its units and write cache
    // wait out the retention, since firmware at a boot loader's wait is as
    // silent to TCP and comes back onto them.
    ORVANE_LOG(L"CiSCSISession every iscsi connect dropped, shown offline, computer ID:" << m_nID);
    const bool wasOnline = IsShownOnline();
    m_byOnlineFlags |= kIscsiSilent;
    AfterChannel_(wasOnline);
}

bool CiSCSISession::DelClientConnect(uint32_t index, CClientConnect* connection)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (index >= m_ClientConnects.size())
        return false;
    bool removed = false;
    if (m_ClientConnects[index].get() == connection)
    {
        m_ClientConnects[index].reset();
        removed = true;
    }
    for (const auto& slot : m_ClientConnects)
        if (slot)
            return removed;
    ORVANE_LOG(L"CiSCSISession DelClientConnect, all close, client offline");
    m_ClientConnects.clear();
    OnClientOnline_(0);
    return removed;
}

void CiSCSISession::AfterChannel_(bool wasOnline)
{
    const bool online = IsShownOnline();
    if (online == wasOnline)
        return;
    UpdateOnlineTime(online ? 1 : 0);
    m_Server.PostJob([self = shared_from_this(), online] {
        self->m_Server.m_ConnectManager.OnlineUser(self, online ? 1 : 0);
    });
}

void CiSCSISession::SetChannel_(uint8_t bit, int online)
{
    if (online)
        m_byOnlineFlags |= bit;
    else
        m_byOnlineFlags &= static_cast<uint8_t>(~bit);
    if (bit == kOnlineIscsi)
        m_byOnlineFlags &= static_cast<uint8_t>(~kIscsiSilent);
}

void CiSCSISession::OniSCSIOnline_(int online, int firmwareLogin, bool resumed)
{
    const CSessionServices& services = m_Server.m_ConnectManager.m_Services;
    // A login onto a silent channel shows the computer online again.
    const bool wasShown = IsShownOnline();
    if (online)
        m_byOnlineFlags &= static_cast<uint8_t>(~kIscsiSilent);
    // Restarted as a new boot, the units would lose what the firmware wrote
    // before its silence (a boot loader's saved environment). A first-stage
    // fetch since says it is a new boot after all.
    if (online && resumed && (m_byOnlineFlags & kOnlineIscsi) && !(m_byEventFlags & kEventRestartSeen))
    {
        AfterChannel_(wasShown);
        return;
    }
    const int keep = ((m_byEventFlags & kEventRestartSeen) || firmwareLogin || m_sSystemDiskIDs.empty()) ? 1 : 0;
    const bool isOnline = (m_byOnlineFlags & kOnlineIscsi) != 0;
    if (isOnline != (online != 0))
    {
        SetChannel_(kOnlineIscsi, online);
        if (online)
        {
            if (services.m_fnOpenUnits)
                services.m_fnOpenUnits(*this, keep);
        }
        else if (services.m_fnCloseUnits)
        {
            services.m_fnCloseUnits(*this, 1);
        }
    }
    else if (online && keep && (m_Param.m_bSuperUser == 0 || m_Param.m_bSuperUser == 3))
    {
        // A new boot while the computer is still online over iSCSI.
        UpdateOnlineTime(1);
        const bool same = services.m_fnUnitsMatch && services.m_fnUnitsMatch(*this);
        if (same && m_Param.m_bSuperUser != 3)
        {
            if (m_Param.m_bUnrestore == 0 && services.m_fnRestartUnits)
                services.m_fnRestartUnits(*this);
        }
        else
        {
            if (services.m_fnCloseUnits)
                services.m_fnCloseUnits(*this, 0);
            if (services.m_fnOpenUnits)
                services.m_fnOpenUnits(*this, 1);
        }
    }
    AfterChannel_(wasShown);
    if (m_byEventFlags & kEventBooting)
    {
        m_byEventFlags &= static_cast<uint8_t>(~(kEventBooting | kEventRestartSeen));
        m_Server.m_ConnectManager.OnChangeClientState(shared_from_this(), 0, nullptr);
    }
    else
    {
        m_byEventFlags &= static_cast<uint8_t>(~kEventRestartSeen);
    }
}

void CiSCSISession::OnClientOnline(int online)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    OnClientOnline_(online);
}

void CiSCSISession::OnClientOnline_(int online)
{
    if (((m_byOnlineFlags & kOnlineClient) != 0) == (online != 0))
        return;
    const CSessionServices& services = m_Server.m_ConnectManager.m_Services;
    const bool wasOnline = IsShownOnline();
    SetChannel_(kOnlineClient, online);
    if (services.m_fnClientProcess)
        services.m_fnClientProcess(*this, online != 0);
    if (!online)
    {
        m_byOnlineFlags &= static_cast<uint8_t>(~kRemoteView);
        if (services.m_fnReleaseLocalUpdate)
            services.m_fnReleaseLocalUpdate(*this);
    }
    AfterChannel_(wasOnline);
}

void CiSCSISession::OnTftpOnline(int online)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    OnTftpOnline_(online);
}

void CiSCSISession::OnTftpOnline_(int online)
{
    if (((m_byOnlineFlags & kOnlineTftp) != 0) == (online != 0))
        return;
    const bool wasOnline = IsShownOnline();
    SetChannel_(kOnlineTftp, online);
    AfterChannel_(wasOnline);
}

void CiSCSISession::OnMulticastOnline_(int online)
{
    if (((m_byOnlineFlags & kOnlineMulticast) != 0) == (online != 0))
        return;
    const bool wasOnline = IsShownOnline();
    SetChannel_(kOnlineMulticast, online);
    AfterChannel_(wasOnline);
}

void CiSCSISession::SetMulticastStatus(uint8_t state)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    if (state == m_byMulticastStatus)
        return;
    const bool wasActive = m_byMulticastStatus != 0;
    m_byMulticastStatus = state;
    // 0 means no stamp: a state set at tick 0 takes 1.
    m_dwMulticastTick = state ? std::max<uint32_t>(GetMonotonicMs(), 1) : 0;
    if (wasActive != (state != 0))
        OnMulticastOnline_(state != 0);
}

void CiSCSISession::Close(bool keepClient)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    Close_(keepClient);
}

void CiSCSISession::Close_(bool keepClient)
{
    // The connections take their own mutex to close: posted, never under this lock.
    for (auto& connection : m_iSCSIConnects)
        if (connection)
            m_Server.PostJob([connection] { connection->Close(); });
    m_iSCSIConnects.clear();
    OniSCSIOnline_(0, 0);
    if (!keepClient)
    {
        m_ClientCommands.clear();
        for (auto& connection : m_ClientConnects)
            if (connection)
                m_Server.PostJob([connection] { connection->Close(); });
        m_ClientConnects.clear();
        OnClientOnline_(0);
    }
    OnTftpOnline_(0);
    if (m_byMulticastStatus != 0)
    {
        m_byMulticastStatus = 0;
        m_dwMulticastTick = 0;
        OnMulticastOnline_(0);
    }
}
