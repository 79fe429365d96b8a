// The client service's one-second loop: identity and network during the
// first minutes, the one-shot platform steps, the desktop program's status,
// the statistics of images served to peers, the watch on the server link and
// the delayed reboot and shutdown windows. The timer runs it under the
// client lock.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace
{
constexpr uint16_t kMsgGameDiskLogin = 40;
constexpr uint16_t kMsgNotice = 2;
constexpr uint16_t kMsgVolumeSpace = 20;
constexpr uint16_t kMsgUpdateStatus = 83;
constexpr uint16_t kMsgUpdateWaiting = 129;
constexpr uint16_t kMsgConfirmDelayed = 159;
constexpr uint64_t kNoticeLowSpace = 51;
// 1 << 30 bytes, the threshold passed to GetCheckVHDVolumeFreeSpace. When that call returns false,
// kNoticeLowSpace follows the space report.
constexpr uint64_t kLowSpaceBytes = 1ull << 30;
// How long, in milliseconds, the server link must have been lost before its images are closed.
constexpr uint32_t kServerLostMs = 10000;
// The reconnecting link moves only after more than this many failures, that is from the eleventh.
constexpr uint32_t kFailedConnectsBeforeMove = 10;
constexpr uint16_t kServerPort = 3266;

// Truncated percent capped at 100, so 50 of 200 gives 25. A zero total gives 0.
uint32_t Percent(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 0;
    return done < total ? static_cast<uint32_t>(done * 100 / total) : 100;
}

// Tests the half-open range from start to end, which wraps past midnight when start is not below
// end. For example, 22 to 6 holds 23 and 5 but not 6, and equal start and end hold every hour.
bool HourInside(int hour, int start, int end)
{
    return start < end ? (start <= hour && hour < end) : (hour >= start || hour < end);
}
}  // namespace

// Runs under m_ClientLock and always returns true. One-shot steps are tracked in m_dwStepFlags
// bits, so each is set at most once. Connection work takes each connection's mutex after
// m_ClientLock, the order the local-client handler keeps.
bool CAdminClient::OnTime()
{
    ++m_nTick;
    ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    // flags is taken before any step sets bits, so settings keeps its start-of-tick value. The
    // other checks read m_dwStepFlags as it changes.
    const uint32_t flags = m_dwStepFlags;
    const bool settings = (flags & (kStepBootParam80 | kStepBootParam400)) != 0;

    if (InFirstTenMinutes())
    {
        const std::string wanted = ws2utf8(parameter.m_sComputerName);
        const std::string current = ClientSystem().getHostName();
        // The name is set only when both names are known and differ ignoring case, so PC01 and
        // pc01 are left alone.
        if (!wanted.empty() && !current.empty() && !boost::iequals(wanted, current))
        {
            const int result = ClientSystem().setHostName(wanted);
            ORVANE_LOG(L"SetHostNameFromCmd from name: " << utf82ws(current) << L", to newname: " << utf82ws(wanted)
                                                         << L", result: " << result);
        }
        RunSetIPFromIni(0);
        SetGateWay();
        // Joining a domain has nothing to do here.
        if (parameter.m_bIbftGrub != 0 && (m_dwStepFlags & kStepNameServers) && !(m_dwStepFlags & kStepDomain))
            m_dwStepFlags |= kStepDomain;
    }
    else
        SetGateWay();

    // When ServerLink returns none, a connect_server connection from the list stands in.
    std::shared_ptr<CAdminConnection> desktop = FindRemoteConnect(local_client);
    std::shared_ptr<CAdminConnection> link = ServerLink();
    if (!link)
        link = FindRemoteConnect(connect_server);

    // Game-disk step: records the adapter and address that carry the link.
    if ((parameter.m_bHaveGameDisk != 0 || !parameter.m_sChapName.empty()) && (m_dwStepFlags & kStepNameServers) &&
        settings && !(m_dwStepFlags & kStepGameDisk))
    {
        // The server address is chosen in order. First comes the personal server IP, when a CHAP
        // name is set and that IP is an address. Next is the link's remote IPv4 address. Last is
        // the target IP, resolved from the DHCP lease file when it is no address. In that last
        // case the DHCP server IP from the parameters replaces the result when it is neither 0 nor
        // all ones.
        std::wstring server;
        if (!parameter.m_sChapName.empty() && IsIPString(m_UserStatus.m_sPersonServerIP))
            server = m_UserStatus.m_sPersonServerIP;
        else if (link)
        {
            const boost::asio::ip::tcp::endpoint remote = GetSocketEndpoint(link->socket(), false);
            if (remote.address().is_v4())
                server = ip2wstring(remote.address().to_v4());
        }
        else
        {
            server = parameter.m_sTargetIP;
            if (!IsIPString(server))
            {
                ClientSystem().runDhclient(ClientSystem().sDhclient);
                server = ReadDHCPServerIPFromLeases(ClientSystem().sLeaseFile.c_str());
            }
            const uint32_t dhcp = parameter.m_dwDHCPIP;
            if (dhcp != 0 && dhcp != 0xFFFFFFFFu && ip2wstring(dhcp) != server)
                server = ip2wstring(dhcp);
        }
        if (link)
        {
            if (boost::shared_ptr<AdapterNetwork> adapter = GetLoginAdapterNetwork(link.get()))
            {
                parameter.m_Mac = adapter->GetMacAddress(1, 0);
                const boost::asio::ip::tcp::endpoint local = GetSocketEndpoint(link->socket(), true);
                if (local.address().is_v4())
                    parameter.m_dwIP = local.address().to_v4().to_uint();
            }
            // The game-disk login is sent only when the chosen address equals the target IP
            // ignoring case. The step is marked done whether or not anything was sent.
            if (boost::iequals(server, parameter.m_sTargetIP))
                FindConnectSendCommand(link, true, kMsgGameDiskLogin, parameter.m_bIbftGrub == 1 ? 1 : 0, 0);
        }
        m_dwStepFlags |= kStepGameDisk;
    }
    // The disk-cache step completes at once, except for boot source 1 with a nonzero m_byDravcel,
    // which waits for settings.
    if (!(m_dwStepFlags & kStepDiskCache) &&
        (parameter.m_bIbftGrub != 1 || m_ServiceStatus.m_HardwareInfo.m_byDravcel == 0 || settings))
        m_dwStepFlags |= kStepDiskCache;
    if (m_ServiceStatus.m_nReserved != -1 && settings && !(m_dwStepFlags & kStepDenyUsb))
        m_dwStepFlags |= kStepDenyUsb;
    if (parameter.m_bIbftGrub != 0)
    {
        m_dwStepFlags |= kStepStarted;
        if ((m_dwStepFlags & kStepBootParam80) && !(m_dwStepFlags & kStepUserProfile))
            m_dwStepFlags |= kStepUserProfile;
    }
    // A personal server with an iSCSI share folder (iscsi, or a name starting with iqn) leaves the
    // step open, so it logs again every tick.
    if (parameter.m_bIbftGrub != 0 && settings && !(m_dwStepFlags & kStepPersonalDisk))
    {
        const std::wstring& share = m_UserStatus.m_sShareFolder;
        if (m_UserStatus.m_sPersonServerIP.empty())
            m_dwStepFlags |= kStepPersonalDisk;
        else if (boost::iequals(share, L"iscsi") || boost::istarts_with(share, L"iqn"))
            // No iSCSI personal disk on this platform: the step stays open.
            ORVANE_LOG(L"Create iscsi Personal Disk : " << m_UserStatus.m_sPersonServerIP << L", result: " << 0);
        else
            m_dwStepFlags |= kStepPersonalDisk;
    }
    RunAutoBat();

    if (desktop)
    {
        if (m_bUpdateRunning == 1 && m_bUpdateStopped == 0 && parameter.m_byVHDUpdateMode == 5)
            FindConnectSendCommand(desktop, true, kMsgUpdateWaiting, 0, 0);
        // Every tenth tick the boot volume is looked for again if it was lost, and its space is
        // sent to the desktop.
        if (m_nTick % 10 == 0)
        {
            if (m_VHDBootMng.Volume().empty() && HasBootVolume())
                m_VHDBootMng.FindVHDBootVolume();
            if (!m_VHDBootMng.Volume().empty())
            {
                uint64_t total = 0, free = 0;
                const bool enough = m_VHDBootMng.GetCheckVHDVolumeFreeSpace(total, free, kLowSpaceBytes);
                FindConnectSendCommand(desktop, true, kMsgVolumeSpace, total, free);
                if (!enough)
                    FindConnectSendCommand(desktop, true, kMsgNotice, kNoticeLowSpace, 0);
            }
        }
        // The third parameter is the image percent, sent every tick to a logged-in desktop.
        if (desktop->LoginState() != 0)
            desktop->SendCommand(kMsgUpdateStatus, m_VHDUpdateStatus.m_dwStatus, m_VHDUpdateStatus.m_dwLastImageID,
                                 GetImagePercent(&m_ServiceStatus), m_VHDUpdateStatus.m_nValiddataSize, nullptr, 0, false);
    }

    // Images served to peers, each counted once; the image the server link
    // is transferring is not counted at all.
    std::set<uint32_t> counted;
    // The server link's image goes into counted first, so peers serving that disk ID are skipped.
    // Each other disk ID adds its counts once, multiplied by 512, so a count of 2048 adds 1048576
    // bytes.
    if (link)
    {
        boost::mutex::scoped_lock lock(link->Mutex());
        if (CDiskImage* image = link->Image())
            counted.insert(image->m_nDiskID);
    }
    // The totals start from zero each tick. m_dwImagePercent ends as the percent of the last image
    // counted, not a sum.
    m_ServiceStatus.m_dwImagePercent = 0;
    m_ServiceStatus.m_nSpeedSum = 0;
    m_ServiceStatus.m_nReadBytes = 0;
    m_ServiceStatus.m_nWriteBytes = 0;
    for (const std::shared_ptr<CAdminConnection>& connection : m_ConnectList)
    {
        // connect_client connections only get their timed-out messages resent, under their own
        // mutex.
        if (connection->Role() == connect_client)
        {
            boost::mutex::scoped_lock lock(connection->Mutex());
            connection->ResendMsgOnTimeout();
        }
        else if (connection->Role() == remote_client)
        {
            boost::mutex::scoped_lock lock(connection->Mutex());
            CDiskImage* image = connection->Image();
            if (!image || !counted.insert(image->m_nDiskID).second)
                continue;
            m_ServiceStatus.m_dwImagePercent = Percent(image->m_nTransferred, image->m_nSize);
            m_ServiceStatus.m_nReadBytes += static_cast<uint64_t>(image->m_ReadTick.GetCount()) * 512;
            m_ServiceStatus.m_nWriteBytes += static_cast<uint64_t>(image->m_WriteTick.GetCount()) * 512;
            m_ServiceStatus.m_nSpeedSum += image->m_ReadTick.GetSpeed() + image->m_WriteTick.GetSpeed();
        }
    }

    // While the link is logged in, an update that can still continue is pushed on and delays are
    // skipped this tick; otherwise delays are checked. The hardware status is sent in both cases.
    bool checkDelays = true;
    bool lostLink = false;
    if (link)
    {
        boost::mutex::scoped_lock lock(link->Mutex());
        if (link->LoginState() != 0)
        {
            if (m_bUpdateStopped || m_VHDUpdateStatus.IsFinish() ||
                !(parameter.IsAutoVHDUpdateMode() ||
                  parameter.IsUnfinishVHDUpdateMode(static_cast<long>(m_DelayUpdate.m_tCmdTime))))
                checkDelays = true;
            else
            {
                CheckAndContinueUpdateVHD(link.get());
                checkDelays = false;
            }
            SendHardwareInfoStatus(link.get(), false);
        }
        else
        {
            lostLink = true;
            // This runs only when the loss has lasted longer than kServerLostMs and the link still
            // has an image. Then the p2p client for that image stops, messages waiting for answers
            // are dropped and the image is closed. The upload and update flags are also reset so
            // both can start again.
            if (link->m_pDiskImage && ServerLostLongerThan(kServerLostMs))
            {
                StopP2pClient(link->GetDiskImageID());
                // The send queue went with the close; what waits for an answer goes now.
                link->ClearSended_();
                link->CloseDiskImage();
                m_dwStepFlags &= ~static_cast<uint32_t>(kStepUploadStarted);
                m_bUpdateRunning = 0;
                ORVANE_LOG(L"OnTime Close All DiskImage! ");
            }
        }
    }
    // Outside the link's lock: its endpoint has a lock of its own, the same mutex.
    auto* reconnect = dynamic_cast<CAdminAutoReconnect*>(link.get());
    // With eleven or more failures and a valid target address that differs from the current
    // remote, the link moves to that target on kServerPort. Target text that is no IPv4 address
    // leaves the link where it is.
    if (lostLink && reconnect && reconnect->FailedConnects() > kFailedConnectsBeforeMove)
    {
        boost::system::error_code error;
        const boost::asio::ip::address_v4 target = boost::asio::ip::make_address_v4(ws2s(parameter.m_sTargetIP), error);
        if (!error && reconnect->RemoteEndpoint().address() != boost::asio::ip::address(target))
        {
            ORVANE_LOG(L"OnTime, server link moves to " << parameter.m_sTargetIP);
            reconnect->SetRemoteEndpoint(boost::asio::ip::tcp::endpoint(target, kServerPort));
        }
    }
    // Delayed reboot and shutdown are offered only to a connected desktop, and only in ticks that
    // did not continue an update. The update window is not checked from here.
    if (desktop && checkDelays)
        CheckDalayReboot(false);
    return true;
}

// Collects the reboot and shutdown times that are due and sends only the one with the smallest
// delay, as message 159 carrying delay and kind. For example, a reboot at 300 and a shutdown at
// 120 send 120 and 1.
void CAdminClient::CheckDalayReboot(bool withUpdateWindow)
{
    std::vector<std::pair<uint32_t, int>> candidates;  // (delay, kind): 0 reboot, 1 shutdown
    const std::time_t now = std::time(nullptr);
    struct tm local {};
    // localtime_r fills local without the shared buffer of localtime. Only tm_hour is used, for
    // the update window.
    localtime_r(&now, &local);
    if (withUpdateWindow && m_DelayUpdate.InUse() &&
        HourInside(local.tm_hour, m_DelayUpdate.m_nStartHour, m_DelayUpdate.m_nEndHour))
        candidates.emplace_back(m_DelayUpdate.m_dwDelay, 0);
    if (m_DelayReboot.InUse() && m_DelayReboot.CheckTimeAt(m_UserStatus.m_tLastRebootTime, now))
        candidates.emplace_back(m_DelayReboot.m_dwDelay, 0);
    if (m_DelayShutdown.InUse() && m_DelayShutdown.CheckTimeAt(m_UserStatus.m_tLastShutdownTime, now))
        candidates.emplace_back(m_DelayShutdown.m_dwDelay, 1);
    if (candidates.empty())
        return;
    // By delay, then a reboot before a shutdown of the same delay.
    std::sort(candidates.begin(), candidates.end());
    FindConnectSendCommand_safe(local_client, true, kMsgConfirmDelayed, candidates.front().first,
                                static_cast<uint64_t>(candidates.front().second));
}
