// The desktop program's link: start and stop, the service's messages and the
// user's requests. handle_message runs on a worker thread with the
// connection's lock held, so its answers use the unlocked sends; the GUI
// thread sends with the locked ones.
#include "orvaneclient/UserClient.h"

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace fs = boost::filesystem;

namespace
{
// Codes both received and sent by this file. The values are not in numeric order, and 3 matches
// CAdminAutoReconnect::kLogin.
enum : uint16_t
{
    kNotice = 2,
    kLogin = 3,
    kDiskList = 6,
    kUploadQuestion = 74,
    kUploadFinished = 76,
    kUploadFinishedAck = 77,
    kDiskListAck = 78,
    kUserInfo = 79,
    kUserInfoAck = 80,
    kComputerStatus = 81,
    kComputerStatusAck = 82,
    kVHDStatus = 83,
    kSuperUserResult = 91,
    kClientCommand = 94,
    kBootAddressResult = 97,
    kLoginAnswer = 56,
    kValues20 = 20,
    kNoAction101 = 101,
    kNoAction129 = 129,
    kGameDiskLoginResult = 145,
    kSystemDiskResult = 149,
    kDeleteDiskResult = 150,
    kGameDiskLogoutResult = 156,
    kDelayedDue = 159,
};

// Sub-commands of 91 whose success asks for a restart.
bool PromptsAfterSuperUser(uint64_t sub)
{
    // Only these six sub-command values raise the window event after a successful 91; any other
    // value is ignored.
    return sub == 0 || sub == 1 || sub == 2 || sub == 3 || sub == 8 || sub == 14;
}
}  // namespace

// m_Clock gives the millisecond count used for reconnect timing, and m_ReadParameters fills the
// record in Start; both are stored callables.
CUserClient::CUserClient(uint16_t port)
    : m_Clock([] { return GetMonotonicMs(); }),
      m_ReadParameters([](ISCSI_PARAMETER_& record) { ReadiSCSIParameter(record, false); }),
      m_pSectorPool(std::make_shared<CSector4KPool>())
{
    // The connection targets loopback at the given port, but nothing dials until InitHardwareInfo
    // starts its timer.
    m_pConnection = std::make_shared<CAdminAutoReconnect>(
        m_IoService.context(), m_pSectorPool, *this,
        boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
}

CUserClient::~CUserClient()
{
    // A client that was not stopped is stopped on destruction, which joins the worker threads.
    if (!m_bStopped)
        Stop();
}

bool CUserClient::Start(int flag)
{
    // Only flag 0 is accepted; any other value starts nothing and returns false.
    if (flag != 0)
        return false;
    const fs::path folder = fs::absolute("iSCSIlog", GetModuleFolder());
    // The desktop program does not make the folder: without it the log stays silent.
    m_LogSystem.StartLog(folder, m_bRunAsService ? L"iSCSIlog" : L"iSCSI_log");
    m_sLogFolder = folder.wstring();
    ORVANE_LOG(L"iSCSI Client Start, version: " << kVersion << L", Run as service: " << m_bRunAsService
                                                << L", Log folder: " << folder.wstring());
    // The pool is loaded before the worker threads start, so no worker sees it empty.
    if (m_pSectorPool)
        m_pSectorPool->Load(kBlockPoolBytes);
    m_IoService.Start(kWorkerThreads);
    {
        // The record is read without the status lock and copied in under it, so Snapshot never
        // sees a half-filled record.
        ISCSI_PARAMETER_ record;
        if (m_ReadParameters)
            m_ReadParameters(record);
        boost::mutex::scoped_lock lock(m_StatusLock);
        m_IscsiParameter = record;
    }
    ShowDesktop();
    // Adapter discovery can wait minutes in InitAdapter's retries, so it runs on a worker and
    // Start returns at once.
    boost::asio::post(m_IoService.context(), [this] { InitHardwareInfo(); });
    return true;
}

void CUserClient::InitHardwareInfo()
{
    InitAdapter();
    {
        boost::mutex::scoped_lock lock(m_StatusLock);
        // The DHCP fill-in runs only when no valid IP is set, local DHCP is on, and at least one
        // adapter is valid. The first valid adapter's settings are then read into the record.
        if (!IsValidIP(m_IscsiParameter.m_dwIP) && m_IscsiParameter.m_bLocalDHCP &&
            m_AdapterInfo.AdapterCount() > 0 && m_AdapterInfo.ValidAdapterCount() > 0)
        {
            std::vector<AdapterNetworkPtr> valid = m_AdapterInfo.GetValidAdapter();
            if (!valid.empty())
                ReadAdapterNetwork(valid.front(), &m_IscsiParameter);
        }
    }
    // The connection lock orders this against Stop. If Stop already set m_bStopped, the timer
    // stays off; otherwise Stop's CloseTimer runs after this start.
    boost::mutex::scoped_lock lock(m_pConnection->Mutex());
    if (m_bStopped)
        return;
    // Role and timer are set only after the adapters are known, and the timer's ticks are what
    // dial the service.
    m_pConnection->SetRole(connect_client);
    m_pConnection->StartTimer();
}

bool CUserClient::Stop()
{
    m_bStopped = true;
    m_pConnection->Stop();
    m_IoService.Stop();
    // Joined from the GUI thread: a worker cannot join itself.
    m_IoService.Join();
    // Unloaded only after the join, when no worker can still use the pool.
    if (m_pSectorPool)
        m_pSectorPool->Unload();
    return true;
}

void CUserClient::CloseAdminConnect(std::shared_ptr<CAdminConnection> connection)
{
    if (!connection)
        return;
    // This close time feeds the short-reconnect check in OnLoginAnswer.
    m_nLastCloseTime = m_Clock();
    {
        boost::mutex::scoped_lock lock(connection->Mutex());
        // With login state 0, handle_message drops every code but 3 and 56 until a new login
        // answer arrives.
        connection->SetLoginState(0);
    }
    m_nLinkLogin = 0;
}

DesktopStatus CUserClient::Snapshot()
{
    // All fields are copied under one lock, so the window gets one consistent view.
    boost::mutex::scoped_lock lock(m_StatusLock);
    DesktopStatus status;
    status.sHostName = m_IscsiParameter.m_sComputerName;
    status.dwIP = m_IscsiParameter.m_dwIP;
    status.bSuperUser = m_IscsiParameter.m_bSuperUser != 0;
    status.bServerOnline = m_bServerOnline != 0;
    status.nBootSource = m_IscsiParameter.m_bIbftGrub;
    return status;
}

void CUserClient::ShowDesktop()
{
    // Every status change passes 0; when no handler is set, nothing happens.
    if (m_WindowEvent)
        m_WindowEvent(0);
}

void CUserClient::UpdateUserStatus(User_Status* status, ISCSI_PARAMETER_* parameter)
{
    // Either pointer may be null. Only the parameter record is copied under the status lock; the
    // user status is not.
    if (status)
        m_UserStatus = *status;
    if (!parameter)
        return;
    {
        boost::mutex::scoped_lock lock(m_StatusLock);
        m_IscsiParameter = *parameter;
    }
    // Logging and the window event follow after the lock is released.
    parameter->PrintDetailLog();
    ShowDesktop();
}

bool CUserClient::SendClientCommand(uint16_t code, uint64_t p1, const std::wstring& text1,
                                    const std::wstring& text2, const std::wstring& text3, bool locked,
                                    const std::wstring& text4)
{
    CListDataCommon item;
    item.SetItemData(CListDataCommon::kString1, text1);
    item.SetItemData(CListDataCommon::kString1 + 1, text2);
    item.SetItemData(CListDataCommon::kString1 + 2, text3);
    item.SetItemData(CListDataCommon::kString1 + 3, text4);
    CMarkup document;
    // The four strings become string fields 1 to 4 of one item; if the export fails, nothing is
    // sent.
    if (!item.Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return false;
    // SendCommand serves callers without the connection lock, and SendCommand_ serves callers
    // already inside handle_message.
    if (locked)
        return m_pConnection->SendCommand(code, document, p1, 0, 0, 0);
    return m_pConnection->SendCommand_(code, document, p1, 0, 0, 0);
}

bool CUserClient::SendCommand(uint16_t code, uint64_t p1)
{
    return m_pConnection->SendCommand(code, p1, 0, 0, 0, nullptr, 0, false);
}

bool CUserClient::OnLoginAnswer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    // The login state is the low 32 bits of parameter 2, taken as a signed int.
    const int login = static_cast<int>(static_cast<uint32_t>(msg->GetParam2()));
    connection->SetLoginState(login);
    m_nLinkLogin = login;
    const uint32_t now = m_Clock();
    bool online;
    {
        boost::mutex::scoped_lock lock(m_StatusLock);
        online = m_bServerOnline != 0;
    }
    bool result;
    // Unsigned difference: right across the wrap of the 32-bit count.
    if (login == 0 || (online && m_nLastCloseTime != 0 && now - m_nLastCloseTime <= kShortReconnectMs))
    {
        // This branch is taken when login is 0, which returns false, or when the server was online
        // and the link came back within kShortReconnectMs of the last close. Example: closed at
        // 0xFFFFFF00, now 0x100, gives a difference of 512 despite the wrap.
        ORVANE_LOG(L"local client reconnect, no need refresh, TickCount : " << now << L", LastOffline : "
                                                                            << m_nLastCloseTime
                                                                            << L", Server Logined : " << online);
        result = login != 0;
    }
    else
    {
        // Otherwise user info is requested with the unlocked send. The log folder goes in as the
        // second string only when a global log system exists.
        result = SendClientCommand(kUserInfo, 0, std::wstring(), CLogSystem::g_pLogSystem ? m_sLogFolder : std::wstring(),
                                   std::wstring(), false, std::wstring());
    }
    ORVANE_LOG(L"local client bLogined : " << login);
    return result;
}

bool CUserClient::OnComputerStatus(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    uint64_t read = 0;
    // When the xml is missing or does not parse, the ack is still sent, carrying 0 instead of 1.
    if (record && xml && record->SetData(*xml))
    {
        ORVANE_LOG(L"Received network information logined: " << msg->GetParam1());
        auto parameter = std::make_unique<ISCSI_PARAMETER_>();
        auto status = std::make_unique<User_Status>();
        CListDataUser::IscsiParaGetFromListData(record, parameter.get());
        CListDataUser::UserStatusGetFromListData(record, status.get());
        // UpdateUserStatus copies both records, so the unique_ptrs can free them on return.
        UpdateUserStatus(status.get(), parameter.get());
        const uint8_t online = msg->GetParam1() != 0 ? 1 : 0;
        bool changed;
        {
            boost::mutex::scoped_lock lock(m_StatusLock);
            // The window is signalled again only when the online flag changed; UpdateUserStatus
            // has already signalled once for the record.
            changed = online != m_bServerOnline;
            m_bServerOnline = online;
        }
        if (changed)
            ShowDesktop();
        ORVANE_LOG(L"SendUserStatusInfo received, server bLogined : " << online);
        read = 1;
    }
    return connection->SendCommand_(kComputerStatusAck, read, 0, 0, 0, nullptr, 0, false);
}

bool CUserClient::handle_message(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    const uint16_t code = msg->GetCommand();
    // Until a login answer sets a nonzero state, only codes 3 and 56 are handled, and everything
    // else returns false.
    if (connection->LoginState() == 0 && code != kLogin && code != kLoginAnswer)
        return false;
    switch (code)
    {
    case kLoginAnswer: return OnLoginAnswer(msg, connection);
    // The acknowledgement's parameter 1 is the result.
    case kUserInfoAck: return msg->GetParam1() != 0;
    case kComputerStatus: return OnComputerStatus(msg, connection);
    case kDiskList:
    {
        std::shared_ptr<CMarkup> xml = msg->GetXml();
        const bool imported = xml && ImportDiskList(*xml);
        // The ack carries 1 only when xml was present and held a Luns element.
        return connection->SendCommand_(kDiskListAck, imported ? 1 : 0, 0, 0, 0, nullptr, 0, false);
    }
    case kVHDStatus:
        // Stored without the status lock, unlike the parameter record.
        m_VHDUpdateStatus.m_dwStatus = static_cast<uint32_t>(msg->GetParam1());
        m_VHDUpdateStatus.m_dwLastImageID = static_cast<uint32_t>(msg->GetParam2());
        m_VHDUpdateStatus.m_nValiddataSize = msg->GetParam4();
        return true;
    case kValues20:
        m_nValue20a = msg->GetParam1();
        m_nValue20b = msg->GetParam2();
        return true;
    case kUploadQuestion:
        ORVANE_LOG(L"handle_message, PostMessage show upload image messagebox");
        return true;
    case kUploadFinished:
    {
        // The ack is 1 only when a window handler is set, after that handler has been called with
        // 1.
        const bool shown = static_cast<bool>(m_WindowEvent);
        if (shown)
            m_WindowEvent(1);
        return connection->SendCommand_(kUploadFinishedAck, shown ? 1 : 0, 0, 0, 0, nullptr, 0, false);
    }
    case kSuperUserResult:
        // Fires window event 2 or 1, chosen by parameter 3, only on success and for a sub-command
        // that PromptsAfterSuperUser accepts.
        if (msg->GetParam1() != 0 && PromptsAfterSuperUser(msg->GetParam2()) && m_WindowEvent)
            m_WindowEvent(msg->GetParam3() != 0 ? 2 : 1);
        return true;
    case kBootAddressResult:
    case kSystemDiskResult:
        // A successful result reboots only if the client system provides a reboot function.
        if (msg->GetParam1() != 0 && ClientSystem().reboot)
            ClientSystem().reboot();
        return true;
    case kDelayedDue:
        // Answers with code 94: 1 when parameter 2 is 0, otherwise 2.
        return connection->SendCommand_(kClientCommand, msg->GetParam2() == 0 ? 1 : 2, 0, 0, 0, nullptr, 0, false);
    // True only for parameter 1 values from 14 to 18.
    case kClientCommand: return msg->GetParam1() >= 14 && msg->GetParam1() <= 18;
    case kNotice:
    case kNoAction101:
    case kNoAction129:
    case kGameDiskLoginResult:
    case kDeleteDiskResult:
    // These codes are acknowledged with true and trigger no action.
    case kGameDiskLogoutResult: return true;
    default:
        // An unknown code is logged and returns false.
        ORVANE_LOG(L"handle_message, unknow command: " << code);
        return false;
    }
}
