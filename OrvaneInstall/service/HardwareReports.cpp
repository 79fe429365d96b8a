// The start-up work of the client service (settings, boot volume, hardware,
// then the server link, the one-second timer and the listener) and the
// reports it sends: the disk list (6), the VHD status (83) and its percent.
// The hardware (79) and user-status (81) reports sit with the server link.
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/service/AdminAutoReconnect.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
constexpr uint16_t kMsgUserDiskList = 6;
constexpr uint16_t kMsgVHDStatus = 83;
// 1,000,000 microseconds, so the timer built in InitHardwareInfo calls OnTime once a second.
constexpr auto kLoopInterval = boost::posix_time::microseconds(1000000);

// Gives a truncated whole percent of done over total. For example, 250 of 1000 gives 25 and 999 of
// 1000 gives 99. A total of zero gives 0 instead of dividing, and done at or past total is capped
// at 100.
uint32_t Percent(uint64_t done, uint64_t total)
{
    if (total == 0)
        return 0;
    return done >= total ? 100u : static_cast<uint32_t>(done * 100 / total);
}

// The boot modes that ask for a user log-in: 3 and 5 become 5, 0, 2 and 4 become 2.
int32_t MustLoginMode(int32_t mode)
{
    // Modes other than 0 and 2 to 5 pass through unchanged, so 1 stays 1. Applying the mapping a
    // second time changes nothing, because 5 and 2 map to themselves.
    switch (mode)
    {
    case 3:
    case 5: return 5;
    case 0:
    case 2:
    case 4: return 2;
    default: return mode;
    }
}
}  // namespace

// Only Open runs under m_SetFileMutex, and the GetValue calls after it run without that lock. The
// method returns false only when Open fails; then no member changes and kStepBootParam400 stays
// clear. Members of m_ServiceStatus and m_UserStatus are written in place, and InitHardwareInfo
// calls this while holding m_ClientLock.
bool CAdminClient::ReadSetFile(const fs::path& path)
{
    CIniFile ini;
    {
        boost::mutex::scoped_lock lock(m_SetFileMutex);
        if (!ini.Open(path))
            return false;
    }
    const std::wstring set = L"set";
    ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    // number carries each numeric key in turn and is only read after its own GetValue returned
    // true, so a value left from an earlier key is never applied. Any nonzero MustLogin remaps
    // m_nDisableBoot once through MustLoginMode, for example 3 to 5 or 4 to 2. A MustLogin of zero
    // leaves the mode as it was.
    uint64_t number = 0;
    // A key that is missing or no decimal number leaves its member as it was.
    if (ini.GetValue(set, L"MustLogin", number) && number != 0)
        parameter.m_nDisableBoot = MustLoginMode(parameter.m_nDisableBoot);
    ini.GetValue(set, L"CacheSize", parameter.m_nCacheSize);
    ini.GetValue(set, L"FileCacheSize", parameter.m_nFileCacheSize);
    // KeepMode and DenyUsbDisk are narrowed to eight bits, so only the low byte counts: a value of
    // 257 stores 1.
    if (ini.GetValue(set, L"KeepMode", number))
        parameter.m_bUnrestore = static_cast<uint8_t>(number);
    if (ini.GetValue(set, L"DenyUsbDisk", number))
        parameter.m_bDenyUsbDisk = static_cast<uint8_t>(number);
    ini.GetValue(set, L"MutilServerIP", parameter.m_sMutilServerIP);
    ini.GetValue(set, L"DefaultPrinter", m_UserStatus.m_sDefaultPrinter);
    ini.GetValue(set, L"Screen", m_UserStatus.m_sScreen);
    ini.GetValue(set, L"PersonalServerIP", m_UserStatus.m_sPersonServerIP);
    ini.GetValue(set, L"ShareFolder", m_UserStatus.m_sShareFolder);
    ini.GetValue(set, L"LoginName", m_UserStatus.m_sLoginName);
    ini.GetValue(set, L"LoginPassword", m_UserStatus.m_sLoginPassword);
    // MapDiskLetter keeps the low 32 bits of the number as a signed value.
    if (ini.GetValue(set, L"MapDiskLetter", number))
        m_UserStatus.m_nMapDiskLetter = static_cast<int32_t>(number);
    ini.GetValue(set, L"DefaultIME", m_UserStatus.m_sDefaultIME);
    ini.GetValue(set, L"WindowsKey", m_UserStatus.m_sWindowsKey);
    ini.GetValue(set, L"Password", m_sAdminPassword);
    // This flag or kStepBootParam80 is what OnTime calls settings. settings gates its game-disk,
    // deny-USB and personal-disk steps, and is one of the ways its disk-cache step completes.
    m_dwStepFlags |= kStepBootParam400;
    return true;
}

// Runs the start-up in order, all under m_ClientLock: boot parameters, boot volume and settings
// file, script-boot flags, hardware, a report snapshot, the server link, then the timer and
// listener. The snapshot comes after ReadSetFile and GetHardwareInfo so reports carry their
// results. The timer is built on m_ClientLock, so its callbacks wait until this method releases
// it.
void CAdminClient::InitHardwareInfo()
{
    boost::mutex::scoped_lock lock(m_ClientLock);
    ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
    ReadiSCSIParameter(parameter, false);

    // The settings file is looked for only when a boot volume is found. Without one, the members
    // it would set keep their earlier values.
    const bool bootVolume = m_VHDBootMng.FindVHDBootVolume();
    if (bootVolume)
    {
        m_BootVolumeRoot = m_VHDBootMng.Volume();
        boost::system::error_code error;
        const fs::path setFile = GetSetFilePath();
        // The error_code overload turns a failed check into "not there" instead of a throw.
        // ReadSetFile's result is ignored, so a file that will not open leaves the values
        // untouched.
        if (fs::exists(setFile, error))
            ReadSetFile(setFile);
    }
    // The mode flags come from IsMode_ checks on the volume's root folder, only for a script boot
    // with a volume. For example, either keep or keep1 sets m_byLocalKeepMode to 1.
    if (parameter.m_bIbftGrub == kBootSourceScript && bootVolume)
    {
        const fs::path folder = m_VHDBootMng.GetRootFolder();
        parameter.m_bISOfile = IsMode_("boot.wim", folder) ? 1 : 0;
        parameter.m_byLocalKeepMode = (IsMode_("keep", folder) || IsMode_("keep1", folder)) ? 1 : 0;
        parameter.m_bPxexBoot = IsMode_("compatible", folder) ? 1 : 0;
        parameter.m_bSuperUser = static_cast<uint8_t>(m_VHDBootMng.GetVHDBootMode());
        ORVANE_LOG(L"InitHardwareInfo get status, SuperUser: " << static_cast<int>(parameter.m_bSuperUser)
                                                               << L", Local Keep Mode: "
                                                               << static_cast<int>(parameter.m_byLocalKeepMode)
                                                               << L", Pxe Boot mode: "
                                                               << static_cast<int>(parameter.m_bPxexBoot));
    }

    // The last argument passes whether a boot volume was found, as 1 or 0.
    m_ServiceStatus.m_HardwareInfo.GetHardwareInfo(nullptr, 0, 0, bootVolume ? 1 : 0);
    // With an iBFT boot and a CHAP name already set, the game-disk step is marked done here.
    // OnTime's game-disk branch, which needs the flag clear, then never runs.
    if (parameter.m_bIbftGrub == kBootSourceIbft && !parameter.m_sChapName.empty())
        m_dwStepFlags |= kStepGameDisk;

    // A target text that is no address is resolved through the DHCP client
    // only when the machine booted from one of the two boot sources: without
    // either there is no server to look for. The list itself is not read
    // here: it only says that the DHCP client may be asked.
    const std::wstring server = GetServerTargetIP(parameter, parameter.m_bIbftGrub != 0 ? &m_AdapterInfo : nullptr);
    {
        // m_ReportParameter and m_ReportHardware are copies guarded by m_ReportMutex. The
        // user-info task in LocalClient.cpp changes the printer and IME texts of m_ReportHardware
        // under the same mutex.
        boost::mutex::scoped_lock report(m_ReportMutex);
        m_ReportParameter = parameter;
        m_ReportHardware = m_ServiceStatus.m_HardwareInfo;
    }
    // An empty target makes no server link, but the timer and listener below still start.
    if (server.empty())
        ORVANE_LOG(L"Get Target IP is empty!");
    else
    {
        // make_address_v4 without an error_code throws on text that is not a dotted IPv4 address.
        const boost::asio::ip::tcp::endpoint remote(boost::asio::ip::make_address_v4(ws2s(server)),
                                                    ClientSystem().nServerPort);
        // The link goes into m_ConnectList, which OnTime walks, and also becomes the server link
        // that ServerLink returns. Only then is its timer restarted.
        auto link = std::make_shared<CAdminAutoReconnect>(m_IoService.context(), m_pSectorPool, *this, remote,
                                                          connect_server);
        m_ConnectList.push_back(link);
        SetServerLink(link);
        ORVANE_LOG(L"InitHardwareInfo, server: " << server << L":" << ClientSystem().nServerPort);
        link->RestartTimer();
    }

    // The timer is handed m_ClientLock, the lock this method still holds. Its callback runs OnTime
    // and returns true after every call.
    m_pTimer = std::make_shared<CDeadlineTimer<boost::mutex>>(m_IoService.context(), m_ClientLock);
    m_pTimer->m_Interval = kLoopInterval;
    m_pTimer->m_Callback = [this] {
        OnTime();
        return true;
    };
    m_pTimer->Restart_timer();

    // The listening port is opened only when running as a service.
    if (m_bRunAsService)
        OpenListener(ClientSystem().nListenPort);
}

// The argument is unused. The percent comes from the server link's current image, read under the
// link's mutex, so 300 of 1200 transferred gives 25. Without a link or an image the result is 0.
uint32_t CAdminClient::GetImagePercent(Service_Status*)
{
    if (std::shared_ptr<CAdminConnection> link = ServerLink())
    {
        boost::mutex::scoped_lock lock(link->Mutex());
        if (CDiskImage* image = link->Image())
            return Percent(image->m_nTransferred, image->m_nSize);
    }
    // The multicast reception's counters join here once it is built.
    return 0;
}

// Exports the disk list with ExportDiskList(document, 1) and sends it as message 6 with zero
// parameters. Returns false on a null connection, a failed export or a failed send. lock chooses
// SendCommand, used from posted tasks, over SendCommand_, used while the connection's lock is
// already held.
bool CAdminClient::SendUserDiskList(CAdminConnection* connection, bool lock)
{
    if (!connection)
        return false;
    CMarkup document;
    if (!ExportDiskList(document, 1))
        return false;
    if (lock)
        return connection->SendCommand(kMsgUserDiskList, document, 0, 0, 0, 0);
    return connection->SendCommand_(kMsgUserDiskList, document, 0, 0, 0, 0);
}

// Sends the status, last image ID, last write time and valid data size as message 83's parameters.
// It returns false on a null connection or a failed send.
bool CAdminClient::SendVHDStatus(CAdminConnection* connection, bool lock)
{
    if (!connection)
        return false;
    const VHD_UPDATE_STATUS& status = m_VHDUpdateStatus;
    if (lock)
        return connection->SendCommand(kMsgVHDStatus, status.m_dwStatus, status.m_dwLastImageID,
                                       status.m_tLastImageWriteTime, status.m_nValiddataSize, nullptr, 0, false);
    return connection->SendCommand_(kMsgVHDStatus, status.m_dwStatus, status.m_dwLastImageID,
                                    status.m_tLastImageWriteTime, status.m_nValiddataSize, nullptr, 0, false);
}

// Posts the work, so it can be called from any thread. The task takes m_ClientLock, looks up a
// connection of the given role and sends nothing when none is found.
void CAdminClient::SendUserDiskList_safe(int role)
{
    boost::asio::post(m_IoService.context(), [this, role] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (std::shared_ptr<CAdminConnection> connection = FindRemoteConnect(role))
            SendUserDiskList(connection.get(), true);
    });
}

// Same pattern, but the status always goes to the connect_server connection.
void CAdminClient::SendVHDStatus_safe()
{
    boost::asio::post(m_IoService.context(), [this] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (std::shared_ptr<CAdminConnection> connection = FindRemoteConnect(connect_server))
            SendVHDStatus(connection.get(), true);
    });
}

// Goes only to a logged-in desktop link. Its third parameter carries GetImagePercent where
// SendVHDStatus sends the last write time.
void CAdminClient::SendVHDStatusToDesktop_safe()
{
    boost::asio::post(m_IoService.context(), [this] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        std::shared_ptr<CAdminConnection> connection = FindRemoteConnect(local_client);
        if (!connection || connection->LoginState() == 0)
            return;
        const VHD_UPDATE_STATUS& status = m_VHDUpdateStatus;
        connection->SendCommand(kMsgVHDStatus, status.m_dwStatus, status.m_dwLastImageID, GetImagePercent(nullptr),
                                status.m_nValiddataSize, nullptr, 0, false);
    });
}
