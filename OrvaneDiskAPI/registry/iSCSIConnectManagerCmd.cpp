// Client commands: the computers chosen, the types the server carries out
// itself (wake, reset, the remote-view port), the windows and update
// settings some commands store, the resend tick, reboot-with-save and the
// remote-view request.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// The command types this file treats itself; any other type goes straight to SendCommandToUser_
// with its parameter unchanged.
constexpr int kPowerOn = 0, kReboot = 1, kShutdown = 2, kReset = 3, kStartUpdate = 7, kRemoteView = 9;
// The remote-view port sent when the OPT_ServerVNCListenPort option reads 0.
constexpr uint64_t kDefaultVNCPort = 5500;

// Reads the online flags under the session's lock and returns a copy, so callers that hold the
// registry lock take the session lock after it, in the documented order.
uint8_t OnlineFlags(CiSCSISession& session)
{
    boost::mutex::scoped_lock lock(session.m_Mutex);
    return session.m_byOnlineFlags;
}
}  // namespace

// Sends first, then stores settings for two types. With the client program online, the result is
// what m_fnSendCommand returns. Otherwise, if the computer is in multicast, the send is posted and
// counts as 1. A start-update command then returns 1 once its settings are saved, even for an
// offline computer. A reboot or shutdown with text returns 0 when nothing was stored, whatever the
// send gave.
int CiSCSIConnectManager::SendCommandToUser_(const SessionPtr& session, int type, uint64_t param,
                                             const std::string& text, bool& settingsChanged)
{
    if (!session)
        return 0;
    const uint8_t online = OnlineFlags(*session);
    int result = 0;
    // The client program takes precedence: a computer online both ways is never sent the command
    // by multicast.
    if (online & CiSCSISession::kOnlineClient)
    {
        if (m_Services.m_fnSendCommand)
            result = m_Services.m_fnSendCommand(*session, type, param, text);
    }
    else if ((online & CiSCSISession::kOnlineMulticast) && m_Services.m_fnMulticastCommand)
    {
        // The sender takes its socket lock before this registry lock: the
        // send runs later on pool B and counts as sent.
        m_Server.PostJob([send = m_Services.m_fnMulticastCommand, session, type, param] { send(session, type, param); });
        result = 1;
    }

    boost::json::object row;
    bool stored = false;
    if (type == kStartUpdate)
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        // The update mode is the low byte of param; for example, param 0x0102 gives mode 2.
        const uint8_t mode = static_cast<uint8_t>(param & 0xFF);
        // A changed mode is stored without reading text. The delay text is parsed only when the
        // mode is unchanged, and a false parse ends the call before anything is saved.
        if (mode != session->m_Param.m_byVHDUpdateMode)
            session->m_Param.m_byVHDUpdateMode = mode;
        else if (!COptionMain::ParseClientDelayRebootOption(text, session->m_UpdateDelay))
            return result;
        if (m_Services.m_fnResetVHDUpdateStatus)
            m_Services.m_fnResetVHDUpdateStatus(*session);
        stored = session->SaveToOption(0, 0, &row);
        if (!stored)
            return 0;
    }
    else if ((type == kReboot || type == kShutdown) && !text.empty())
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        const bool changed =
            type == kReboot
                ? CListDataUser::ParseDelayRebootShutdownPara_(text, session->m_RebootDelay,
                                                               CListDataUser::m_pDelayRebootOptions)
                : CListDataUser::ParseDelayRebootShutdownPara_(text, session->m_ShutdownDelay,
                                                               CListDataUser::m_pDelayShutdownOptions);
        // The row is saved only when parsing reported a change to the stored delay.
        stored = changed && session->SaveToOption(0, 0, &row);
        if (!stored)
            return 0;
        // Reports 1 once the delay is stored, even when no send happened above.
        result = 1;
    }
    else
    {
        return result;
    }
    // Secrets are stripped before the row goes into the notice that AfterEditUser_ pushes.
    StripSecrets(row);
    AfterEditUser_(session, USERCHANGE_CLIENTREPORT, std::wstring(), &row);
    // Tells the caller to save the settings file once for the whole batch instead of once per
    // computer.
    settingsChanged = true;
    return type == kStartUpdate ? 1 : result;
}

int CiSCSIConnectManager::ClientCmdUser_(const SessionPtr& session, int type, uint64_t param,
                                         const std::string& text, bool& settingsChanged)
{
    if (!session)
        return 0;
    // Reset and power-on are carried out here and never reach SendCommandToUser_. Remote view only
    // replaces its parameter with the port.
    switch (type)
    {
    case kReset:
        return ResetUser_(session);
    case kPowerOn:
        return m_Services.m_fnPowerOn && m_Services.m_fnPowerOn({session->m_MacAddress}) ? 1 : 0;
    case kRemoteView:
    {
        const int64_t port = m_Server.GetOptionVal(OPT_ServerVNCListenPort);
        param = port != 0 ? static_cast<uint64_t>(port) : kDefaultVNCPort;
        break;
    }
    default:
        break;
    }
    return SendCommandToUser_(session, type, param, text, settingsChanged);
}

// ids is taken by value because matched IDs are erased while walking. An ID with no computer is
// skipped silently.
int CiSCSIConnectManager::ClientCmdUser(std::set<uint32_t> ids, int type, uint64_t param, const std::string& text)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    std::vector<SessionPtr> chosen;
    // With a single ID the lookup is direct; a missing computer yields a null entry, which
    // ClientCmdUser_ answers with 0.
    if (ids.size() == 1)
        chosen.push_back(GetUser_(*ids.begin()));
    else
        for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
        {
            // The ID-ordered walk stops as soon as every requested ID has been found.
            if (ids.empty())
                break;
            if (ids.erase(session->m_nID))
                chosen.push_back(session);
        }

    // Power-on goes out as one call with a de-duplicated set of MACs, so computers sharing a MAC
    // are woken once.
    if (type == kPowerOn)
    {
        std::set<CMac> macs;
        for (const SessionPtr& session : chosen)
            if (session)
                macs.insert(session->m_MacAddress);
        if (macs.empty() || !m_Services.m_fnPowerOn)
            return 0;
        return m_Services.m_fnPowerOn(macs) ? 1 : 0;
    }
    int total = 0;
    bool settingsChanged = false;
    for (const SessionPtr& session : chosen)
        total |= ClientCmdUser_(session, type, param, text, settingsChanged);
    if (total != 0 && settingsChanged)
        m_Server.m_Option.Save();
    return total;
}

int CiSCSIConnectManager::SendCommandToUser(uint32_t id, int type, uint64_t param, const std::string& text)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    bool settingsChanged = false;
    const int result = SendCommandToUser_(GetUser_(id), type, param, text, settingsChanged);
    if (result != 0 && settingsChanged)
        m_Server.m_Option.Save();
    return result;
}

int CiSCSIConnectManager::ReSendClientCommandToUser()
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    // The hook is copied into each posted job, so the resend runs on pool B outside both the
    // registry lock and the session lock.
    const auto& resend = m_Services.m_fnResendCommands;
    if (!resend)
        return 1;
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        bool waiting;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            waiting = (session->m_byOnlineFlags & CiSCSISession::kOnlineClient) && !session->m_ClientCommands.empty();
        }
        if (waiting)
            m_Server.PostJob([resend, session] { resend(*session); });
    }
    return 1;
}

// GetUser and SendCommandToUser each take the registry lock themselves, so this method runs
// without holding it. It acts only on a computer that is online over iSCSI and not a super-user;
// it switches that computer to mode 3 and then reboots it with parameter 1.
bool CiSCSIConnectManager::RebootSaveUser(uint32_t id)
{
    SessionPtr session = GetUser(id);
    if (!session)
        return false;
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        if (!(session->m_byOnlineFlags & CiSCSISession::kOnlineIscsi) || session->m_Param.m_bSuperUser != 0)
            return false;
    }
    const auto& change = m_Services.m_fnChangeSuperUser;
    if (!change || !change(*session, 3))
        return false;
    SendCommandToUser(id, kReboot, 1, std::string());
    return true;
}

bool CiSCSIConnectManager::RebootSaveUsers(const std::set<uint32_t>& ids)
{
    bool result = false;
    // Stops at the first computer that fails. An empty set returns false, and the result is true
    // only when every computer succeeded.
    for (uint32_t id : ids)
        if (!(result = RebootSaveUser(id)))
            break;
    return result;
}

int CiSCSIConnectManager::VNCComputer(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    SessionPtr session = GetUser_(id);
    if (!session)
        return 0;
    const uint8_t online = OnlineFlags(*session);
    if (!(online & CiSCSISession::kOnlineClient))
        return 0;
    if (m_Services.m_fnSendCommand)
        m_Services.m_fnSendCommand(*session, kRemoteView, 0, std::string());
    // Returns the remote-view flag as it stood before the request was sent.
    return (online & CiSCSISession::kRemoteView) ? 1 : 0;
}

int CiSCSIConnectManager::VNCComputers(const std::string& ids, boost::json::object& reply)
{
    boost::json::array rows;
    for (uint32_t id : SplitIDs(ids, ";"))
        rows.push_back(boost::json::object{{"ID", id}, {"VNC", VNCComputer(id)}});
    // The total counts every parsed ID, including those answered with VNC 0.
    reply["total"] = static_cast<uint64_t>(rows.size());
    reply["rows"] = std::move(rows);
    return 1;
}

int CiSCSIConnectManager::VNCComputers(const std::string& ids, rapidjson::Document& reply)
{
    if (!reply.IsObject())
        reply.SetObject();
    auto& allocator = reply.GetAllocator();
    rapidjson::Value rows(rapidjson::kArrayType);
    for (uint32_t id : SplitIDs(ids, ";"))
    {
        rapidjson::Value row(rapidjson::kObjectType);
        row.AddMember("ID", id, allocator);
        row.AddMember("VNC", VNCComputer(id), allocator);
        rows.PushBack(row, allocator);
    }
    // rapidjson's AddMember appends a key without replacing an existing one, so the old members
    // are removed first to keep each key single.
    reply.RemoveMember("total");
    reply.RemoveMember("rows");
    reply.AddMember("total", rows.Size(), allocator);
    reply.AddMember("rows", rows, allocator);
    return 1;
}
