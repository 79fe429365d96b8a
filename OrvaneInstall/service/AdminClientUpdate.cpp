// The local VHD update as the server starts and stops it, the stop of peer
// links, and the boot-mode switches of a local VHD boot with the server's
// super-user answer that leads to them.
#include <boost/asio/post.hpp>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/records/OptionMain.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/service/AdminClient.h"

namespace
{
// CheckAndContinueUpdateVHD goes on only while the status is below this value. Any state ordered
// below kNeedReboot (for mode 7) or below kFinish (for any other mode) therefore counts as
// unfinished.
constexpr uint16_t kMsgVHDStatus = 83;
// Mode 7 (download and install for the install command) stops at waiting
// reboot; every other mode goes on to finished.
constexpr uint32_t kModeInstallOnly = 7;

uint32_t FinalState(uint32_t mode)
{
    return mode == kModeInstallOnly ? VHD_UPDATE_STATUS::kNeedReboot : VHD_UPDATE_STATUS::kFinish;
}
}  // namespace

bool CAdminClient::StartUpdateVHD(CAdminConnection* connection, uint32_t mode, const std::wstring& delayRebootText)
{
    // Converted before posting, so the handler owns its own copy of the text and not a reference
    // to the caller's string.
    const std::string text = ws2utf8(delayRebootText);
    // The shared pointer keeps the connection alive until the posted handler has run, even if the
    // link closes in between. With a null connection, the handler only applies the settings.
    std::shared_ptr<CAdminConnection> link =
        connection ? std::static_pointer_cast<CAdminConnection>(connection->shared_from_this()) : nullptr;
    // The caller holds the connection's lock, and the settings and the step
    // need the client lock first: they run posted.
    boost::asio::post(m_IoService.context(), [this, link, mode, text] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        // The mode is narrowed to 8 bits: 7 is stored as 7, but 263 would also be stored as 7.
        m_ServiceStatus.m_IscsiParameter.m_byVHDUpdateMode = static_cast<uint8_t>(mode);
        // An empty text keeps the delay-reboot settings already in place.
        if (!text.empty())
            COptionMain::ParseClientDelayRebootOption(text, m_DelayReboot);
        // Clears the flag that StopUpdateVHD sets, so a new start is not seen as stopped.
        m_bUpdateStopped = 0;
        if (link)
        {
            // The client lock is taken before the connection lock, the same order StopP2pClient
            // uses.
            boost::mutex::scoped_lock connectionLock(link->Mutex());
            CheckAndContinueUpdateVHD(link.get());
        }
    });
    if (connection)
        SendVHDStatus(connection, false);
    ORVANE_LOG(L"StartUpdateVHD, mode: " << mode);
    return true;
}

// The shown caller holds both the client lock and the connection lock. The outcome is left in
// m_bUpdateRunning, and the return value is true in every case.
bool CAdminClient::CheckAndContinueUpdateVHD(CAdminConnection* connection)
{
    if (!connection)
        return true;
    const uint32_t mode = m_ServiceStatus.m_IscsiParameter.m_byVHDUpdateMode;
    // The update is marked running only when the status is below the mode's final state and
    // ContinueUpdateVHD succeeds. Otherwise the flag is cleared only if the connection has no disk
    // image open, and left as it is while one is.
    if (m_VHDUpdateStatus.m_dwStatus < FinalState(mode) && ContinueUpdateVHD(connection))
        m_bUpdateRunning = 1;
    else if (!connection->m_pDiskImage)
        m_bUpdateRunning = 0;
    return true;
}

// The stop flag is set and every peer link is stopped even when no update runs; in that case the
// result is false. The caller holds the connection lock that ClearSended_ expects.
bool CAdminClient::StopUpdateVHD(CAdminConnection* connection)
{
    m_bUpdateStopped = 1;
    // This only posts the work, so the peer links close later on the I/O thread, after this
    // function has returned.
    StopP2pClient(kAllDisks);
    if (!m_bUpdateRunning)
    {
        ORVANE_LOG(L"StopUpdateVHD, no update running");
        return false;
    }
    bool sent = false;
    if (connection)
    {
        connection->ClearSended_();
        connection->CloseDiskImage();
        sent = SendVHDStatus(connection, false);
    }
    m_dwStepFlags &= ~static_cast<uint32_t>(kStepUploadStarted);
    m_bUpdateRunning = 0;
    RefreshVhdList();
    SendVHDStatusToDesktop_safe();
    ORVANE_LOG(L"StopUpdateVHD, result: " << sent);
    // True only when an update was running and the status message to the server was sent.
    return sent;
}

// Only peer links (roles remote_client and connect_client) are touched. kAllDisks matches every
// one of them, even a link without an image. For a download link with m_nRequest 120 and
// m_nTransferred 100, the request count drops back to 100.
void CAdminClient::StopP2pClient(uint32_t diskID)
{
    boost::asio::post(m_IoService.context(), [this, diskID] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        for (auto it = m_ConnectList.begin(); it != m_ConnectList.end();)
        {
            const std::shared_ptr<CAdminConnection> link = *it;
            if (link->Role() != remote_client && link->Role() != connect_client)
            {
                ++it;
                continue;
            }
            bool match;
            {
                boost::mutex::scoped_lock connectionLock(link->Mutex());
                CDiskImage* image = link->Image();
                match = diskID == kAllDisks || (image && image->m_nDiskID == diskID);
                if (match)
                {
                    link->ClearSended_();
                    // A download link gives its unanswered requests back.
                    if (image && link->Role() == connect_client)
                        image->m_nRequest = image->m_nTransferred;
                    link->m_pDiskImage.reset();
                }
            }
            if (!match)
            {
                ++it;
                continue;
            }
            // Stop is called outside the connection lock. It does not report through OnClose, so
            // the erase below is what takes the link out of the list.
            link->Stop();
            // erase returns the next element, so the loop must not advance again.
            it = m_ConnectList.erase(it);
        }
    });
}

// The install step (download and install in mode 7, or the end step of a
// multicast reception) is not part of this build: the command answers 0.
bool CAdminClient::InstallVHDCmd(CAdminConnection*, uint32_t diskID, const std::wstring&)
{
    ORVANE_LOG(L"InstallVHDCmd, not available in this build, image: " << diskID);
    return false;
}

bool CAdminClient::IsLocalVHDBoot() const
{
    // Local VHD boot means booting from the script with a volume known to the VHD boot manager.
    return m_ServiceStatus.m_IscsiParameter.m_bIbftGrub == kBootSourceScript && !m_VHDBootMng.Volume().empty();
}

bool CAdminClient::ChangeToKeepMode(bool keep)
{
    const boost::filesystem::path folder = m_VHDBootMng.GetRootFolder();
    // Either marker, "keep" or "keep1", counts as keep mode. If that already matches the request,
    // the result is true and the manager is not called.
    const bool current = IsMode_("keep", folder) || IsMode_("keep1", folder);
    if (current == keep)
        return true;
    return m_VHDBootMng.ChangeToKeepMode(keep ? VHDRESTOREKEEP_KEEP : VHDRESTOREKEEP_NORMAL);
}

bool CAdminClient::ChangeToSuperUser(bool super)
{
    const bool local = IsLocalVHDBoot();
    int keepMarker = 0;
    bool result = false;
    if (local)
    {
        const boost::filesystem::path folder = m_VHDBootMng.GetRootFolder();
        // 1 means "keep", 2 means "keep1", 0 means neither. Under "keep1", or when the boot is not
        // local, nothing changes and the result is false.
        keepMarker = IsMode_("keep", folder) ? 1 : IsMode_("keep1", folder) ? 2 : 0;
        if (keepMarker != 2)
        {
            const ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
            // Restore is asked only when leaving super-user mode, local keep mode is 0 and the
            // parameters show super user on. For example, super false, m_byLocalKeepMode 0 and
            // m_bSuperUser 1 gives restore true.
            const bool restore = !super && parameter.m_byLocalKeepMode == 0 && parameter.m_bSuperUser != 0;
            result = m_VHDBootMng.ChangeToSuperUser(super, restore);
        }
    }
    ORVANE_LOG(L"ChangeToSuperUser, IsVHDBoot : " << local << L", VHD RESTORE KEEP ENUM :" << keepMarker
                                                  << L", bSuperUser :" << super << L", result:" << result);
    return result;
}

void CAdminClient::OnSuperUserAnswer(CAdminMsg& msg)
{
    const uint64_t mode = msg.GetParam2();
    bool result = msg.GetParam1() != 0;
    // The server's consent (param1 nonzero) on a local VHD boot lets param2 pick the switch: 0/1
    // super user off/on, 2/3 keep off/on, 14 ChangeToWinPE. For other modes, or a non-local boot,
    // the server's answer passes through unchanged.
    if (result && IsLocalVHDBoot())
    {
        switch (mode)
        {
        case 0:
        case 1: result = ChangeToSuperUser(mode != 0); break;
        case 2:
        case 3: result = ChangeToKeepMode(mode == 3); break;
        case 14: result = m_VHDBootMng.ChangeToWinPE(true, boost::filesystem::path()); break;
        default: break;
        }
    }
    const bool ibftPrompt = m_ServiceStatus.m_IscsiParameter.m_bIbftGrub == kBootSourceIbft && mode == 0;
    // The message is rewritten in place as the reply: param1 is the result, param2 the mode,
    // param3 is 1 only for an iBFT boot with mode 0, and param4 is kept. For example, consent with
    // mode 3 and a failed keep switch gives param1 0.
    msg.SetHead(msg.GetCommand(), result ? 1 : 0, mode, ibftPrompt ? 1 : 0, msg.GetParam4());
}
