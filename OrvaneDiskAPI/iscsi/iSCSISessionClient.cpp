// The side of a computer's session that faces its client program: requests
// handed to the command processor, the queue of server commands kept until
// acknowledged, the reports of the client (hardware, address settings,
// local VHD update, going down), its super-user requests and the switches
// of super-user mode and upload permission.
//
// Everything here runs under the session lock (taken by handle_message,
// SendCommandToUser and ReSendAllCommandToUser, held by the caller
// otherwise). Sends go through the connections' own queues; edit hooks and
// jobs are posted to pool B, and so are the changes of index keys (host
// name, address, MAC), which need the registry lock before the session's.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/WallClock.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// Client command types with an old form for level 4 and lower.
enum : int
{
    // Type numbers the client program knows. For protocol level 4 and lower, some of these map to
    // dedicated old message codes; every other type, shutdown included, travels as
    // CLIENT_MSG_COMMAND.
    kCmdShutdown = 2,
    kCmdStartUpdate = 7,
    kCmdStopUpdate = 8,
    kCmdRemoteView = 9,
    kCmdBootSettings = 10,
    kCmdSettingsChanged = 11,
    kCmdMulticastStart = 12,
    kCmdMulticastStop = 13,
};
// A connection whose m_nClientVersion is at or below this value gets the old message forms.
constexpr uint8_t kOldProtocolLevel = 4;

// Boot modes 3 and 5 of m_nDisableBoot are the local-boot modes. Only in these modes is the
// client's own DHCP address kept, and only in these does the hardware report's address path run.
bool IsLocalBootMode(int32_t mode)
{
    return mode == 3 || mode == 5;
}

// The local-DHCP flag and address; with local DHCP off also the network.
void TakeAddressSettings(ISCSI_PARAMETER_& mine, const ISCSI_PARAMETER_& r)
{
    mine.m_bLocalDHCP = r.m_bLocalDHCP;
    mine.m_dwDHCPIP = r.m_dwDHCPIP;
    // With local DHCP on, only the flag and DHCP address are copied. The computer keeps the mask,
    // gateway and DNS it had.
    if (!r.m_bLocalDHCP)
    {
        mine.m_dwMask = r.m_dwMask;
        mine.m_dwGateway = r.m_dwGateway;
        mine.m_dwDNS1 = r.m_dwDNS1;
        mine.m_dwDNS2 = r.m_dwDNS2;
    }
}

}  // namespace

// ---- requests --------------------------------------------------------------

bool CiSCSISession::handle_message(uint32_t index, CClientConnect* connection,
                                   const std::shared_ptr<CAdminMsg>& message)
{
    // The lock is held across ProcessClientCmd, so the slot cannot be emptied or reused while the
    // request runs. The pointer check catches a different connection now sitting in the same
    // index.
    boost::mutex::scoped_lock lock(m_Mutex);
    if (index < m_ClientConnects.size() && m_ClientConnects[index] && m_ClientConnects[index].get() == connection)
        return m_ClientCmdProcess.ProcessClientCmd(m_ClientConnects[index], message);
    ORVANE_LOG(L"ERROR!!! " << L"Have no Connect Process Client cmd!!!" << L", Connect ID:" << index
                            << L", m_lConnects Size:" << m_ClientConnects.size() << L", Remote IP:"
                            << (connection ? s2ws(connection->GetRemoteAddress()) : std::wstring()));
    return false;
}

// ---- the command queue -----------------------------------------------------

int CiSCSISession::SendCommandToUser(int type, uint64_t param, const std::string& text)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    // True selects the SendCommandLock variant of every send below.
    return SendCommandToUser_1(type, true, param, text);
}

int CiSCSISession::SendCommandToUser__(int type, bool useLockedSend, uint64_t param, const std::string& text)
{
    // Each non-empty slot overwrites result, so the value returned is that of the last connection
    // tried. With no client connection it stays 0.
    int result = 0;
    for (const std::shared_ptr<CClientConnect>& slot : m_ClientConnects)
    {
        if (!slot)
            continue;
        CClientConnect& connection = *slot;
        // Decided per connection, so client programs of different levels on one computer each get
        // their own form.
        const bool old = connection.m_nClientVersion <= kOldProtocolLevel;
        // A shutdown first runs the local shutdown handling (restart bit cleared, every connection
        // told), once for each non-empty slot, before the command itself is sent.
        if (type == kCmdShutdown)
            OnClientShutdown_(false, true, 0);
        bool sent = false;
        // Boot settings go out as an XML export of the computer's boot record attached to the
        // message. A failed export sends nothing, but the log line below is still written.
        if (type == kCmdBootSettings)
        {
            TreeListItemPtr record = MakeClientBootRecord(*this, false);
            auto document = std::make_shared<CMarkup>();
            if (record->Export(*document, TREELIST_XML_ATTRIBUTES, -1))
            {
                // Old clients get CLIENT_MSG_IP_SETTINGS with values (param, 1, 0); newer ones get
                // CLIENT_MSG_COMMAND with (10, param, 1). Example: param 5 goes to a level 4
                // client as (5, 1, 0) and to a level 5 client as (10, 5, 1).
                const uint16_t code = old ? CLIENT_MSG_IP_SETTINGS : CLIENT_MSG_COMMAND;
                const uint64_t p1 = old ? param : static_cast<uint64_t>(kCmdBootSettings), p2 = old ? 1 : param, p3 = old ? 0 : 1;
                sent = useLockedSend ? connection.SendCommandLock(code, document, p1, p2, p3, 0)
                                     : connection.SendCommand_(code, *document, p1, p2, p3, 0);
            }
            ORVANE_LOG(L"Send client command change IP:"
                       << record->GetItemData(CListDataUser::kIP) << L" , Mask:"
                       << ip2wstring(record->GetItemDataIP(CListDataUser::kDHCPMask)) << L" , Gateway:"
                       << ip2wstring(record->GetItemDataIP(CListDataUser::kDHCPGateway)) << L" , DNS1:"
                       << ip2wstring(record->GetItemDataIP(CListDataUser::kDHCPDns1)) << L" , DNS2:"
                       << ip2wstring(record->GetItemDataIP(CListDataUser::kDHCPDns2)) << L" , Local DHCP:"
                       << record->GetItemData(CListDataUser::kLocalDHCP));
        }
        else
        {
            uint16_t code = 0;
            uint64_t p1 = 0, p2 = 0;
            // Only old clients map types to dedicated codes. For newer clients, and for unmapped
            // types such as shutdown, code stays 0 and the command goes as CLIENT_MSG_COMMAND
            // carrying the type, param and text.
            if (old)
            {
                switch (type)
                {
                // Start-update carries param as the first value and settings-changed as the
                // second; the other dedicated codes carry no values.
                case kCmdStartUpdate: code = CLIENT_MSG_START_UPDATE; p1 = param; break;
                case kCmdStopUpdate: code = CLIENT_MSG_STOP_UPDATE; break;
                case kCmdRemoteView: code = CLIENT_MSG_REMOTE_VIEW; break;
                case kCmdSettingsChanged: code = CLIENT_MSG_SETTINGS_CHANGED; p2 = param; break;
                case kCmdMulticastStart: code = CLIENT_MSG_MULTICAST_START; break;
                case kCmdMulticastStop: code = CLIENT_MSG_MULTICAST_STOP; break;
                default: break;
                }
            }
            if (code != 0)
                sent = useLockedSend ? connection.SendCommandLock(code, p1, p2, 0, 0)
                                     : connection.SendCommand_(code, p1, p2, 0, 0, nullptr, 0, false);
            else
                sent = useLockedSend
                           ? connection.SendCommandLock(CLIENT_MSG_COMMAND, text, static_cast<uint64_t>(type), param, 0, 0)
                           : connection.SendCommand_(CLIENT_MSG_COMMAND, text, static_cast<uint64_t>(type), param, 0, 0);
        }
        result = sent ? 1 : 0;
    }
    return result;
}

int CiSCSISession::SendCommandToUser_1(int type, bool useLockedSend, uint64_t param, const std::string& text)
{
    const int result = SendCommandToUser__(type, useLockedSend, param, text);
    // A command no client program took is not kept.
    if (result == 0)
        return 0;
    // The queue keeps at most one entry per type. A repeated send of a queued type only raises its
    // count and keeps the param and text first queued, so later resends repeat those older values.
    for (CLIENT_COMMAND_& queued : m_ClientCommands)
    {
        if (queued.m_nType == type)
        {
            ++queued.m_nSendCount;
            return result;
        }
    }
    // The count starts at 1 for the send just made.
    m_ClientCommands.push_back(CLIENT_COMMAND_{type, param, 1, text});
    return result;
}

bool CiSCSISession::ReSendAllCommandToUser()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    // An entry that has reached kMaxCommandSends (10) sends is erased instead of resent. Otherwise
    // its count rises only when some client took it. Example: an entry at count 9 that is sent
    // again reaches 10 and is erased on the next pass.
    for (auto it = m_ClientCommands.begin(); it != m_ClientCommands.end();)
    {
        if (it->m_nSendCount >= kMaxCommandSends)
        {
            it = m_ClientCommands.erase(it);
            continue;
        }
        if (SendCommandToUser__(it->m_nType, true, it->m_nParam, it->m_sText))
            ++it->m_nSendCount;
        ++it;
    }
    return true;
}

bool CiSCSISession::OnClientCommandResponse_(uint16_t code, uint64_t, uint64_t p2)
{
    // Maps an acknowledgement to its command type and removes the first queued entry of that type.
    // Unknown codes remove nothing, and the function always returns true.
    int type = -1;
    switch (code)
    {
    case CLIENT_MSG_START_UPDATE_ACK: type = kCmdStartUpdate; break;
    case CLIENT_MSG_STOP_UPDATE_ACK: type = kCmdStopUpdate; break;
    case CLIENT_MSG_IP_SETTINGS_ACK: type = kCmdBootSettings; break;
    case CLIENT_MSG_REMOTE_VIEW_ACK: type = kCmdRemoteView; break;
    // For a generic acknowledgement, the type is the low 16 bits of the second value, so p2
    // 0x1000B acknowledges type 11. Type 0 removes nothing.
    case CLIENT_MSG_COMMAND_ACK: type = static_cast<int>(p2 & 0xFFFF); if (type == 0) type = -1; break;
    default: break;
    }
    if (type < 0)
        return true;
    for (auto it = m_ClientCommands.begin(); it != m_ClientCommands.end(); ++it)
    {
        if (it->m_nType == type)
        {
            m_ClientCommands.erase(it);
            break;
        }
    }
    return true;
}

// ---- saving ------------------------------------------------------------------

bool CiSCSISession::SaveAndNotify_(uint32_t flags)
{
    boost::json::object notice;
    // Saves the row, writing the settings file too, and collects the change notice. On a failed
    // save nothing is posted. The after-edit hook then runs on pool B under the registry lock,
    // because that lock ranks before the session lock the caller holds.
    if (!SaveToOption(0, 1, &notice))
        return false;
    m_Server.PostJob([self = shared_from_this(), flags, notice]() mutable {
        CiSCSIConnectManager& registry = self->m_Server.m_ConnectManager;
        boost::mutex::scoped_lock lock(registry.m_UserMutex);
        registry.AfterEditUser_(self, flags, std::wstring(), notice);
    });
    return true;
}

bool CiSCSISession::SaveAndNotifyEdit_()
{
    boost::json::object notice;
    if (!SaveToOption(0, 1, &notice))
        return false;
    // Unlike SaveAndNotify_, this calls the edit hook directly on the calling thread, while the
    // session lock is still held.
    m_Server.m_ConnectManager.OnEditUser_(shared_from_this(), &notice);
    return true;
}

// ---- reports -------------------------------------------------------------------

void CiSCSISession::TakeHardware_(const CHardwareInfo& hardware)
{
    // Copies exactly the system-hardware fields compared in GetHardwareInfoFromClient_. Printers
    // and IMEs are handled separately and are left untouched here.
    m_HardwareInfo.m_sCPU = hardware.m_sCPU;
    m_HardwareInfo.m_sMemory = hardware.m_sMemory;
    m_HardwareInfo.m_sNIC = hardware.m_sNIC;
    m_HardwareInfo.m_sVGA = hardware.m_sVGA;
    m_HardwareInfo.m_sSystemVersion = hardware.m_sSystemVersion;
    m_HardwareInfo.m_sMotherBoard = hardware.m_sMotherBoard;
    m_HardwareInfo.m_sVolumeList = hardware.m_sVolumeList;
    m_HardwareInfo.m_byDravcel = hardware.m_byDravcel;
    m_HardwareInfo.m_bISOfile = hardware.m_bISOfile;
}

bool CiSCSISession::GetHardwareInfoFromClient_(const std::shared_ptr<CHardwareInfo>& hardware,
                                               ISCSI_PARAMETER_* reported, int laterReport)
{
    const std::wstring address = ip2wstring(m_dwClientIP);
    // A later report only updates the printer and IME lists. It returns true only when one of them
    // differed, and a missing hardware record changes nothing.
    if (laterReport != 0)
    {
        if (!hardware)
            return false;
        if (hardware->m_sPrinters == m_HardwareInfo.m_sPrinters && hardware->m_sIMEs == m_HardwareInfo.m_sIMEs)
            return false;
        m_HardwareInfo.m_sPrinters = hardware->m_sPrinters;
        m_HardwareInfo.m_sIMEs = hardware->m_sIMEs;
        ORVANE_LOG(L"Client computer IP:" << address << L", user hardware changed!");
        SaveAndNotify_(kChangedHardware);
        return true;
    }

    // This is the first report after login. A reported boot unit other than -1 becomes the unit
    // manager's login unit before any comparison.
    OnEnterDesktop_();
    bool changed = false;
    uint32_t flags = 0;
    // Null when no sink, or a sink of another kind, is plugged in.
    auto units = std::dynamic_pointer_cast<CSCSILunManager>(m_pLunManager);
    if (reported && reported->m_nBootLun != -1)
    {
        if (units)
            units->m_nLoginLun = reported->m_nBootLun;
        if (reported->m_nBootLun != m_Param.m_nBootLun)
        {
            m_Param.m_nBootLun = reported->m_nBootLun;
            changed = true;
        }
    }
    if (!reported && !hardware)
        return false;
    if (hardware)
    {
        const CHardwareInfo& h = *hardware;
        const CHardwareInfo& mine = m_HardwareInfo;
        if (h.m_sCPU != mine.m_sCPU || h.m_sMemory != mine.m_sMemory || h.m_sNIC != mine.m_sNIC ||
            h.m_sVGA != mine.m_sVGA || h.m_sSystemVersion != mine.m_sSystemVersion ||
            h.m_sMotherBoard != mine.m_sMotherBoard || h.m_sVolumeList != mine.m_sVolumeList ||
            h.m_byDravcel != mine.m_byDravcel || h.m_bISOfile != mine.m_bISOfile)
        {
            // A new operating-system version (compared case-insensitively) is written, on pool B,
            // to one open system disk. With several open, that is the login unit's disk if it is
            // among them, otherwise the lowest ID. Example: open {3, 7} with login disk 7 gives 7;
            // with login 0 it gives 3.
            if (!h.m_sSystemVersion.empty() && wstring2icmp(h.m_sSystemVersion, mine.m_sSystemVersion) != 0)
            {
                const std::set<uint32_t> open = m_Server.m_VirDiskManager.CheckSystemDiskID(GetSystemIDset());
                uint32_t disk = 0;
                if (open.size() > 1)
                {
                    const uint32_t login = units ? units->GetSystemDiskIDFromLogin() : 0;
                    disk = (login != 0 && open.count(login)) ? login : *open.begin();
                }
                else if (open.size() == 1)
                {
                    disk = *open.begin();
                }
                if (disk != 0)
                    m_Server.PostJob([&server = m_Server, disk, version = h.m_sSystemVersion] {
                        server.m_VirDiskManager.UpdateDiskSystemVersion(disk, version);
                    });
            }
            TakeHardware_(h);
            ORVANE_LOG(L"Client computer IP:" << address << L", system hardware changed!");
            changed = true;
        }
        // Printers and IMEs are taken only when the report lists at least one of them, so an empty
        // report keeps the stored lists.
        if ((!h.m_sPrinters.empty() || !h.m_sIMEs.empty()) &&
            (h.m_sPrinters != mine.m_sPrinters || h.m_sIMEs != mine.m_sIMEs))
        {
            m_HardwareInfo.m_sPrinters = h.m_sPrinters;
            m_HardwareInfo.m_sIMEs = h.m_sIMEs;
            ORVANE_LOG(L"Client computer IP:" << address << L", user hardware changed!");
            changed = true;
        }
    }
    // A hardware-only report is saved with the hardware flag when anything differed.
    if (!reported)
        return changed ? (SaveAndNotify_(kChangedHardware), true) : false;

    ISCSI_PARAMETER_& r = *reported;
    // The address part runs only when both the stored and the reported boot modes are local (3 or
    // 5) and the client reports m_bIbftGrub 2. Otherwise a changed m_bIbftGrub is saved, and the
    // function returns before reaching addresses.
    const bool localBoot = IsLocalBootMode(m_Param.m_nDisableBoot) && IsLocalBootMode(r.m_nDisableBoot) &&
                           r.m_bIbftGrub == 2;
    if (r.m_bIbftGrub != m_Param.m_bIbftGrub)
    {
        m_Param.m_bIbftGrub = r.m_bIbftGrub;
        changed = true;
        if (!localBoot)
            return SaveAndNotify_(kChangedHardware), true;
    }
    else if (!localBoot)
    {
        return changed ? (SaveAndNotify_(kChangedHardware), true) : false;
    }

    // A machine booted from its local VHD reports its own address settings.
    m_Server.ChangeToDHCPConfigDefault(r.m_dwDHCPIP, r.m_dwMask, r.m_dwGateway, r.m_dwDNS1, r.m_dwDNS2);
    // Only a computer set to local DHCP takes addresses from the report. If only the DHCP address
    // differs and local DHCP stays on, just that address is taken. If nothing differs and the name
    // is empty or equal, nothing is taken. In every other case, the whole address block is copied.
    if (m_Param.m_bLocalDHCP)
    {
        const bool sameRest = r.m_bLocalDHCP == m_Param.m_bLocalDHCP && r.m_dwMask == m_Param.m_dwMask &&
                              r.m_dwGateway == m_Param.m_dwGateway && r.m_dwDNS1 == m_Param.m_dwDNS1 &&
                              r.m_dwDNS2 == m_Param.m_dwDNS2;
        bool took = false;
        if (r.m_bLocalDHCP && sameRest && r.m_dwDHCPIP != m_Param.m_dwDHCPIP)
        {
            m_Param.m_dwDHCPIP = r.m_dwDHCPIP;
            took = true;
        }
        else if (sameRest && r.m_dwDHCPIP == m_Param.m_dwDHCPIP &&
                 (r.m_sComputerName.empty() || wstring2icmp(r.m_sComputerName, m_Param.m_sComputerName) == 0))
        {
        }
        else
        {
            TakeAddressSettings(m_Param, r);
            took = true;
        }
        if (took)
        {
            changed = true;
            // A report without a name keeps the names the computer has.
            if (!r.m_sComputerName.empty())
                m_Param.m_sComputerName = r.m_sComputerName;
            flags |= kChangedAddressSettings;
        }
    }
    // A name change counts only when address settings were taken; an address change needs a valid
    // address that differs from the current one. Both are applied by a pool-B job, because
    // re-indexing needs the registry lock.
    const bool newName = (flags & kChangedAddressSettings) && !r.m_sComputerName.empty() &&
                         wstring2icmp(m_sHostname, r.m_sComputerName) != 0;
    const bool newIP = r.m_dwIP != m_dwClientIP && IsValidIP(r.m_dwIP);
    if (newName || newIP)
        PostClientKeys_(newName ? r.m_sComputerName : std::wstring(), newIP ? r.m_dwIP : 0);
    if (r.m_bSuperUser != m_Param.m_bSuperUser)
    {
        // A client may lower its mode, but raise it only with the server's
        // grant: otherwise a modified client could make itself super-user.
        bool take = r.m_bSuperUser == 0 || m_bSuperUserGranted;
        // Raising to mode 1 also claims the system disks. If another super-user computer holds
        // one, the old mode stays. A taken change uses up the grant.
        if (take && r.m_bSuperUser == 1 && !m_Server.m_ConnectManager.ClaimSuperUserDisks(m_nID, m_sSystemDiskIDs))
            take = false;
        if (take)
        {
            m_Param.m_bSuperUser = r.m_bSuperUser;
            m_bSuperUserGranted = false;
            flags |= kChangedSuperUser;
            changed = true;
        }
        else
        {
            ORVANE_LOG(L"ERROR!!! client raised its super-user mode without a grant, ignored, computer ID:"
                       << m_nID << L", mode:" << r.m_bSuperUser << L", Client IP:" << address);
        }
    }
    if (r.m_byLocalKeepMode != m_Param.m_byLocalKeepMode)
    {
        m_Param.m_byLocalKeepMode = r.m_byLocalKeepMode;
        changed = true;
    }
    if (wstring2icmp(r.m_sTargetIP, m_Param.m_sTargetIP) != 0)
    {
        m_Param.m_sTargetIP = r.m_sTargetIP;
        flags |= kChangedTarget;
        changed = true;
    }
    // When nothing in the row changed, the function still returns true if new keys were posted,
    // since the posted job saves them.
    if (!changed)
        return newName || newIP;
    m_Param.PrintDetailLog();
    // The hardware flag is always added to the flags handed to the hook.
    SaveAndNotify_(flags | kChangedHardware);
    return true;
}

void CiSCSISession::PostClientKeys_(const std::wstring& name, uint32_t ip)
{
    // The job takes the registry lock, then the session lock, and compares again. Only keys that
    // still differ are applied and re-indexed, and nothing is saved when none remain.
    m_Server.PostJob([self = shared_from_this(), name, ip] {
        CiSCSIConnectManager& registry = self->m_Server.m_ConnectManager;
        boost::mutex::scoped_lock registryLock(registry.m_UserMutex);
        boost::mutex::scoped_lock lock(self->m_Mutex);
        // A computer deleted meanwhile is not stored again.
        const auto it = registry.m_Sessions.find(self->m_nID);
        if (it == registry.m_Sessions.end() || *it != self)
            return;
        uint32_t keys = 0;
        if (!name.empty() && wstring2icmp(self->m_sHostname, name) != 0)
        {
            self->m_sHostname = name;
            keys |= kChangedName;
        }
        if (ip != 0 && ip != self->m_dwClientIP)
        {
            self->m_dwClientIP = self->m_Param.m_dwIP = ip;
            keys |= kChangedIP;
        }
        if (keys == 0)
            return;
        registry.UpdateSessionsIndex_(it, keys);
        // The index update needs the registry lock; it is released first so the save runs under
        // the session lock alone.
        registryLock.unlock();
        self->SaveAndNotify_(keys | kChangedHardware);
    });
}

bool CiSCSISession::SetIPFromClient(ISCSI_PARAMETER_* reported, std::function<void(bool)> done)
{
    // These reports are refused at once, with done not called: no parameter block, an empty
    // computer name, a MAC equal to a default-constructed CMac, or a fixed address of 0 with local
    // DHCP off.
    if (!reported || reported->m_sComputerName.empty() || reported->m_Mac == CMac())
        return false;
    if (!reported->m_bLocalDHCP && reported->m_dwIP == 0)
        return false;
    // The report is copied into the job, so the caller's block need not outlive this call. done
    // runs on pool B with no lock held.
    m_Server.PostJob([self = shared_from_this(), r = *reported, done = std::move(done)]() mutable {
        CiSCSIConnectManager& registry = self->m_Server.m_ConnectManager;
        bool taken = false;
        uint32_t edited = 0;
        ISCSI_PARAMETER_ before;
        std::wstring hostname;
        uint32_t ip = 0;
        CMac mac;
        try
        {
            boost::mutex::scoped_lock registryLock(registry.m_UserMutex);
            boost::mutex::scoped_lock lock(self->m_Mutex);
            // The current settings and keys are copied first, so a failed save can put them back.
            before = self->m_Param;
            hostname = self->m_sHostname;
            ip = self->m_dwClientIP;
            mac = self->m_MacAddress;
            taken = self->TakeIPFromClient_(r, registryLock, edited);
        }
        catch (const std::exception& e)
        {
            // The client waits for its answer: a failed change is answered too.
            ORVANE_LOG(L"ERROR!!! Client address settings failed: " << s2ws(e.what()) << L", Remote IP:"
                                                                      << ip2wstring(r.m_dwIP));
        }
        catch (...)
        {
            ORVANE_LOG(L"ERROR!!! Client address settings failed, Remote IP:" << ip2wstring(r.m_dwIP));
        }
        // Restores only when TakeIPFromClient_ got past BeforeEditUser_ (edited set) and then
        // failed; a refusal before that point changed nothing. Name, address and MAC are
        // re-indexed together, since any of them may have moved.
        if (!taken && edited != 0)
        {
            // Not stored: the computer keeps the settings it had, the indexes
            // and what BeforeEditUser_ took down come back.
            try
            {
                boost::mutex::scoped_lock registryLock(registry.m_UserMutex);
                const auto it = registry.m_Sessions.find(self->m_nID);
                if (it != registry.m_Sessions.end() && it->get() == self.get())
                {
                    {
                        boost::mutex::scoped_lock lock(self->m_Mutex);
                        self->m_Param = before;
                        self->m_sHostname = hostname;
                        self->m_dwClientIP = ip;
                        self->m_MacAddress = mac;
                        try
                        {
                            self->SaveToOption(0, 0, nullptr);  // the row in memory too
                        }
                        catch (...)
                        {
                        }
                    }
                    registry.UpdateSessionsIndex_(it, kChangedKeys);
                    registry.AfterEditUser_(self, edited, std::wstring(), nullptr);
                }
            }
            catch (const std::exception& e)
            {
                ORVANE_LOG(L"ERROR!!! Client address settings not restored: " << s2ws(e.what()));
            }
        }
        // done gets false when the change was refused, threw, or could not be saved.
        if (done)
            done(taken);
    });
    return true;
}

bool CiSCSISession::TakeIPFromClient_(ISCSI_PARAMETER_& r, boost::mutex::scoped_lock& registryLock, uint32_t& edited)
{
    CiSCSIConnectManager& registry = m_Server.m_ConnectManager;
    // A computer deleted meanwhile is not stored again.
    const auto it = registry.m_Sessions.find(m_nID);
    if (it == registry.m_Sessions.end() || it->get() != this)
        return false;
    // A key is refused only when another session holds it; a lookup that finds nothing, or this
    // session, lets it through.
    auto other = [this](const SessionPtr& holder) { return holder && holder.get() != this; };
    // Name, fixed address (checked only with local DHCP off) and MAC are each checked against
    // other computers before anything changes, so a refusal leaves the session as it was.
    if (r.m_sComputerName != m_sHostname && other(registry.FindByName_(r.m_sComputerName, 1)))
        return false;
    if (!r.m_bLocalDHCP && r.m_dwIP != m_dwClientIP && other(registry.FindByIP_(r.m_dwIP, 1)))
        return false;
    if (r.m_Mac != m_MacAddress && other(registry.FindByMac_(r.m_Mac, 1)))
        return false;
    m_Server.ChangeToDHCPConfigDefault(r.m_dwDHCPIP, r.m_dwMask, r.m_dwGateway, r.m_dwDNS1, r.m_dwDNS2);
    // Outside the local boot modes, the stored DHCP address stands. Overwriting the report's copy
    // means it neither counts as a change nor gets taken.
    if (!IsLocalBootMode(m_Param.m_nDisableBoot))
        r.m_dwDHCPIP = m_Param.m_dwDHCPIP;
    bool changed = false;
    uint32_t flags = 0;
    // Mask, gateway and DNS count only with local DHCP off, matching what TakeAddressSettings
    // copies.
    const bool networkDiffers = !r.m_bLocalDHCP && (r.m_dwMask != m_Param.m_dwMask ||
                                                    r.m_dwGateway != m_Param.m_dwGateway ||
                                                    r.m_dwDNS1 != m_Param.m_dwDNS1 || r.m_dwDNS2 != m_Param.m_dwDNS2);
    if (r.m_bLocalDHCP != m_Param.m_bLocalDHCP || r.m_dwDHCPIP != m_Param.m_dwDHCPIP || networkDiffers ||
        wstring2icmp(r.m_sComputerName, m_Param.m_sComputerName) != 0)
    {
        TakeAddressSettings(m_Param, r);
        m_Param.m_sComputerName = r.m_sComputerName;
        changed = true;
    }
    // This comparison is exact, so a name differing only in case still becomes the host name and
    // is re-indexed.
    if (m_sHostname != r.m_sComputerName)
    {
        m_sHostname = m_Param.m_sComputerName = r.m_sComputerName;
        flags |= kChangedName;
    }
    if (!r.m_bLocalDHCP && r.m_dwIP != m_dwClientIP)
    {
        m_dwClientIP = m_Param.m_dwIP = r.m_dwIP;
        flags |= kChangedIP;
    }
    if (r.m_Mac != m_MacAddress)
    {
        m_MacAddress = m_Param.m_Mac = r.m_Mac;
        flags |= kChangedMac;
    }
    if (r.m_sTargetIP != m_Param.m_sTargetIP)
    {
        m_Param.m_sTargetIP = r.m_sTargetIP;
        flags |= kChangedTarget;
    }
    // Only name, address and MAC are index keys; a new target address needs no re-indexing.
    if (flags & kChangedKeys)
        registry.UpdateSessionsIndex_(registry.m_Sessions.find(m_nID), flags);
    // The registry lock is released before the hooks and the save; the session lock the caller
    // took stays held.
    registryLock.unlock();
    if (!changed && flags == 0)
        return true;
    registry.BeforeEditUser_(shared_from_this(), flags);
    // Set only after BeforeEditUser_ has run, so the caller knows to undo the change if the save
    // below fails.
    edited = flags | kChangedHardware;  // nonzero: restored on failure
    return SaveAndNotify_(flags);
}

bool CiSCSISession::OnClientVHDChange(std::shared_ptr<VHD_UPDATE_STATUS> status)
{
    if (!status)
        return false;
    const VHD_UPDATE_STATUS& old = m_VHDUpdateStatus;
    // A report that matches in status, last image, image write time and valid size changes
    // nothing.
    if (status->m_dwStatus == old.m_dwStatus && status->m_dwLastImageID == old.m_dwLastImageID &&
        status->m_tLastImageWriteTime == old.m_tLastImageWriteTime &&
        status->m_nValiddataSize == old.m_nValiddataSize)
        return false;
    uint32_t flags = 0;
    const uint32_t target = m_Param.GetNextVhdUpdateMode();
    // Crossing the next update mode's status from below finishes an update. In manual mode the
    // finish time is stamped, and in every mode the local-update count is released. Example:
    // target 3, stored 1, reported 3 finishes; stored 3, reported 4 does not.
    if (old.m_dwStatus < target && status->m_dwStatus >= target && old.m_dwStatus != status->m_dwStatus)
    {
        if (m_Param.IsManualVHDUpdateMode())
        {
            m_Param.m_tUpdateFinishTime = GetWallClock();
            flags |= kChangedManualUpdate;
        }
        DelLocalUpateCount();
    }
    m_VHDUpdateStatus = *status;
    // Saved on every status change, with flags 0 unless a manual update finished.
    SaveAndNotify_(flags);
    return true;
}

int CiSCSISession::ResetVHDUpdateStatus()
{
    // Only manual update mode is reset. Nothing is saved here, and the result is always 0.
    if (m_Param.IsManualVHDUpdateMode() && (m_VHDUpdateStatus.m_dwStatus != 0 || m_Param.m_tUpdateFinishTime != 0))
    {
        m_VHDUpdateStatus.m_dwStatus = 0;
        m_Param.m_tUpdateFinishTime = 0;
    }
    return 0;
}

bool CiSCSISession::OnClientShutdown_(bool restartSeen, bool, int kind)
{
    // A seen restart only sets the restart bit. Otherwise that bit is cleared and every iSCSI and
    // client connection is told, each through its own pool-B job.
    if (restartSeen)
    {
        m_byEventFlags |= kEventRestartSeen;
    }
    else
    {
        m_byEventFlags &= static_cast<uint8_t>(~kEventRestartSeen);
        for (const auto& connection : m_iSCSIConnects)
            if (connection)
                m_Server.PostJob([connection] { connection->OnClientShutdown(); });
        for (const auto& connection : m_ClientConnects)
            if (connection)
                m_Server.PostJob([connection] { connection->OnClientShutdown(); });
    }
    // Kind 1 stamps the reboot time and kind 2 the shutdown time; only these kinds save.
    if (kind == 1 || kind == 2)
    {
        (kind == 1 ? m_UserStatus.m_tLastRebootTime : m_UserStatus.m_tLastShutdownTime) =
            static_cast<uint64_t>(GetWallClock());
        SaveAndNotifyEdit_();
    }
    return true;
}

bool CiSCSISession::OnEnterDesktop_()
{
    return true;
}

// ---- super-user mode and upload permission ---------------------------------------

int CiSCSISession::EnterSuperUserFromClient(int kind, uint64_t value, const std::wstring& text1,
                                            const std::wstring& text2)
{
    // Kinds outside 0 to 14 answer 0. Kinds 0, 5, 7, 9 and 13 skip the password check; all others
    // pass CheckLogin first with text2 and text1, and kind 12 passes true as its flag.
    if (kind < 0 || kind > 14)
        return 0;
    switch (kind)
    {
    case 0:
        return 1;
    case 5:
        m_UserStatus.m_sScreen = text2;
        SaveAndNotifyEdit_();
        return 1;
    case 7:
        if (!m_PersonalUserDisk)
            return 0;
        // Needs a personal user logged in here; its disk ID is the user's ID.
        return m_Server.m_PersonalManager.ChangePassword(m_PersonalUserDisk->m_nID, text1, text2) ? 1 : 0;
    case 9:
        // The write-back restore save runs on pool B, so 1 means posted, not finished.
        m_Server.PostJob([&server = m_Server, id = m_nID, disk = static_cast<uint32_t>(value)] {
            server.SaveWriteBackRestoreAuto(id, disk);
        });
        return 1;
    case 13:
        return m_Server.LogLogin(text2, text1, shared_from_this());
    default:
        break;
    }
    if (!m_Server.CheckLogin(text2, text1, kind == 12, shared_from_this()))
        return 0;
    switch (kind)
    {
    case 1:
        // For network boot (1), mode 1 is entered at once, and being in it already counts as
        // success. For local boot (2) the server only grants. The level is the number of pieces
        // SplitIDs makes of the first system disk's path at '.', checked against the option's
        // image-level limit.
        if (m_Param.m_bIbftGrub == 1)
            return (m_Param.m_bSuperUser == 1 || ChangeSuperUser(1, 0, std::wstring())) ? 1 : 0;
        if (m_Param.m_bIbftGrub == 2)
        {
            std::wstring path;
            const uint32_t first = GetSystemIDFirst();
            int level = 0;
            if (first != 0 && m_Server.m_VirDiskManager.GetLun(first, path).first)
                level = static_cast<int>(SplitIDs(path, std::wstring(L".")).size());
            const bool allowed = m_VHDUpdateStatus.IsFinish() &&
                                 m_Server.m_ConnectManager.CanAddSuperUser(m_sSystemDiskIDs) &&
                                 m_Server.m_Option.CheckSystemImageLevel(level, false);
            // The machine switches itself; its next report may then raise the mode.
            if (allowed)
                m_bSuperUserGranted = true;
            return allowed ? 1 : 0;
        }
        return 0;
    case 2:
    case 3:
    {
        // Restore switching applies only to network boot: local boot answers 1 with no change,
        // other modes answer 0. Kind 3 turns unrestore on and kind 2 turns it off.
        if (m_Param.m_bIbftGrub != 1)
            return m_Param.m_bIbftGrub == 2 ? 1 : 0;
        const uint8_t wanted = kind == 3 ? 1 : 0;
        if (m_Param.m_bUnrestore == wanted)
            return 1;
        m_Param.m_bUnrestore = wanted;
        RestoreCheckInput input;
        input.ComputerID = m_nID;
        input.Name = m_sHostname;
        input.DisableBoot = m_Param.m_nDisableBoot;
        input.UnrestoreSystemImage = wanted != 0;
        input.SystemDisks = m_sSystemDiskIDs;
        std::wstring disks;
        // When the restore-point check hands back a disk list, that list replaces the system
        // disks.
        if (m_Server.m_VirDiskManager.CheckPersonalRestorePoint(&input, disks) && !disks.empty())
            m_sSystemDiskIDs = disks;
        SaveAndNotifyEdit_();
        return 1;
    }
    case 6:
    {
        {
            // The option lock is held only while setting the password. The file save and the
            // change notice run after it is released.
            boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
            if (!m_Server.m_Option.m_pOption || !m_Server.m_Option.m_pOption->SetItemData(OPT_Password, text2))
                return 0;
        }
        if (!m_Server.m_Option.Save())
            return 0;
        m_Server.OnOptionChanged(nullptr, 0);
        return 1;
    }
    case 8:
        // Kind 8 enters mode 3 with a new restore point named text2. This happens only on network
        // boot and when not already in mode 3.
        if (m_Param.m_bIbftGrub == 1 && m_Param.m_bSuperUser != 3)
            return ChangeSuperUser(3, 1, text2) ? 1 : 0;
        return 0;
    default:  // 4, 10, 11, 12, 14
        return 1;
    }
}

bool CiSCSISession::ChangeSuperUser(uint8_t mode, int newRestorePoint, std::wstring restorePointName)
{
    // Asking for the current mode returns false and saves nothing.
    if (mode == m_Param.m_bSuperUser)
        return false;
    // Checked and claimed in one step: two computers cannot both pass the
    // check for one disk before the set is rebuilt. From mode 3 as well as
    // from 0: mode 3 holds no disk, so 0 -> 3 -> 1 would pass unchecked.
    if (mode == 1 && !m_Server.m_ConnectManager.ClaimSuperUserDisks(m_nID, m_sSystemDiskIDs))
        return false;
    m_Param.m_bSuperUser = mode;
    // Leaving to mode 0 drops any pending grant. Mode 3 records whether a new restore point is
    // wanted, in an event bit, along with its name.
    if (mode == 0)
        m_bSuperUserGranted = false;
    if (mode == 3)
    {
        if (newRestorePoint != 0)
            m_byEventFlags |= kEventSaveRestorePoint;
        else
            m_byEventFlags &= static_cast<uint8_t>(~kEventSaveRestorePoint);
        m_sRestorePointName = std::move(restorePointName);
    }
    SaveAndNotify_(kChangedSuperUser);
    return true;
}

bool CiSCSISession::EnableUploadUser(int enable)
{
    // Returns false when the permission already matches. Otherwise the bit flips and the
    // connection manager's online hook is called directly, under the session lock.
    const bool on = (m_byOnlineFlags & kUploadAllowed) != 0;
    if (on == (enable != 0))
        return false;
    if (enable)
        m_byOnlineFlags |= kUploadAllowed;
    else
        m_byOnlineFlags &= static_cast<uint8_t>(~kUploadAllowed);
    m_Server.m_ConnectManager.OnOnlineUser_(shared_from_this());
    return true;
}

void CiSCSISession::DelLocalUpateCount()
{
    // The local-update bit lets one release happen per set. The connection manager's count is
    // lowered on pool B.
    if (!(m_byEventFlags & kEventLocalUpdate))
        return;
    m_byEventFlags &= static_cast<uint8_t>(~kEventLocalUpdate);
    m_Server.PostJob([self = shared_from_this()] { self->m_Server.m_ConnectManager.DelLocalUpateCount(self); });
}
