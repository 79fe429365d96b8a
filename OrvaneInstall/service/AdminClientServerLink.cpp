// The server link's messages: the login answer, the computer record, the
// start-up script and the short answers. The handler runs with the link's
// lock held, so it answers with the underscore sends and posts whatever
// needs the client lock.
#include <sys/stat.h>
#include <time.h>

#include <regex>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/evp.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/md5.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
// The one start-up script name the server sends.
constexpr const wchar_t* kStartupScript = L"public.sh";
// Upper bound on the round count accepted from a verifier string.
constexpr uint32_t kMaxVerifierRounds = 1000000;

// Parses the message's document into a common list item and returns one column. The text is empty
// when there is no document or it fails to parse, and present tells which.
std::wstring ItemText(const std::shared_ptr<CAdminMsg>& msg, uint32_t column, bool* present = nullptr)
{
    CListDataCommon item;
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    const bool read = xml && item.SetData(*xml);
    if (present)
        *present = read;
    return read ? item.GetItemData(column) : std::wstring();
}

uint64_t ItemNumber(const std::shared_ptr<CAdminMsg>& msg, uint32_t column)
{
    CListDataCommon item;
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    if (!xml || !item.SetData(*xml))
        return 0;
    // Parsed in base 10; a missing item and non-numeric text both give 0.
    return wcstoull(item.GetItemData(column).c_str(), nullptr, 10);
}

std::string Sha256Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // An empty string stands for a failed digest.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    // Two lowercase hex characters per byte, so the 32-byte digest becomes 64 characters.
    for (unsigned int i = 0; i < length; ++i)
    {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}
}  // namespace

std::string CAdminClient::CaculPasswordMd5(const std::string& text)
{
    MD5 digest(text.data(), static_cast<uint32_t>(text.size()));
    std::string hex = digest.hex_digest();
    // The empty input gives lowercase hex, any other input uppercase.
    for (char& c : hex)
        c = static_cast<char>(text.empty() ? std::tolower(static_cast<unsigned char>(c))
                                           : std::toupper(static_cast<unsigned char>(c)));
    return hex;
}

std::string CAdminClient::PasswordToStore(const std::string& text)
{
    // An empty password is stored as the digest of the empty string.
    if (text.empty())
        return CaculPasswordMd5(text);
    // The whole text must match: rounds of 1 to 7 digits without a leading zero, a 32-hex salt and
    // a 64-hex hash, all lowercase. A text with 2000000 rounds matches but exceeds the limit and
    // gives an empty string, as does plain text.
    static const std::regex kVerifier("pbkdf2-sha256\\$([1-9][0-9]{0,6})\\$[0-9a-f]{32}\\$[0-9a-f]{64}");
    std::smatch match;
    if (!std::regex_match(text, match, kVerifier) || std::stoul(match[1].str()) > kMaxVerifierRounds)
        return std::string();
    return text;
}

bool CAdminClient::HasBootVolume()
{
    boost::system::error_code error;
    // The boot volume counts as present when the settings file's folder exists. The error code
    // makes a missing path return false instead of throwing.
    return fs::is_directory(GetSetFilePath().parent_path(), error);
}

int CAdminClient::SetSystemClock(uint64_t seconds)
{
    // 0 when the clock was set, -1 otherwise.
    return ClientSystem().setClock(static_cast<std::time_t>(seconds)) ? 0 : -1;
}

bool CAdminClient::SetFileValue(const std::wstring& section, const std::wstring& key, const std::string& value)
{
    // Serializes the read-modify-write of the settings file, so two writers cannot lose each
    // other's keys.
    boost::mutex::scoped_lock lock(m_SetFileMutex);
    const fs::path path = GetSetFilePath();
    CIniFile ini;
    ini.Open(path);
    ini.SetValue(section, key, value);
    // The result is that of the save.
    return ini.Save(path);
}

std::string CAdminClient::AdminPassword()
{
    boost::mutex::scoped_lock lock(m_ClientLock);
    return m_sAdminPassword;
}

void CAdminClient::OnLoginPassword(const std::string& text)
{
    const std::string stored = PasswordToStore(text);
    // A text of unknown form is dropped, and the stored password is kept.
    if (stored.empty())
    {
        ORVANE_LOG(L"remote connect logined, password of unknown form not stored");
        return;
    }
    // Posted: the loop and the settings save read the digest under the client lock.
    boost::asio::post(m_IoService.context(), [this, stored] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        // An unchanged digest skips the file write.
        if (stored == m_sAdminPassword)
            return;
        m_sAdminPassword = stored;
        SetFileValue(L"set", L"Password", stored);
        ORVANE_LOG(L"remote connect logined, save admin password! ");
    });
}

bool CAdminClient::OnStartupScript(const std::shared_ptr<CAdminMsg>& msg)
{
    // The script name and body come from the third and fourth string columns after kString1.
    const std::wstring name = ItemText(msg, CListDataCommon::kString1 + 2);
    const std::wstring text = ItemText(msg, CListDataCommon::kString1 + 3);
    const fs::path folder = ClientSystem().ProgramFolder();
    const fs::path script = folder / kStartupScript;
    const fs::path digest = folder / (std::wstring(kStartupScript) + L".sha256");
    // An empty name or body removes both the script and its digest file, ignoring errors.
    if (name.empty() || text.empty())
    {
        boost::system::error_code ignored;
        fs::remove(script, ignored);
        fs::remove(digest, ignored);
        return true;
    }
    // The only name the server sends; any other could replace the program or its settings.
    if (name != kStartupScript)
    {
        ORVANE_LOG(L"start-up script refused, name: " << name);
        return true;
    }
    const std::string bytes = ws2utf8(text);
    // Written as UTF-8 and made readable, writable and runnable by the owner only. The SHA-256 of
    // those same bytes is stored only after the script was written.
    if (WriteBinaryFile(script, bytes.data(), bytes.size(), true))
    {
        ::chmod(script.c_str(), 0700);
        const std::string sum = Sha256Hex(bytes);
        WriteBinaryFile(digest, sum.data(), sum.size(), true);
    }
    return true;
}

bool CAdminClient::OnComputerRecord(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    bool made = record != nullptr;
    std::wstring personServer;
    if (record)
    {
        // A payload without the element leaves every column at its default.
        if (std::shared_ptr<CMarkup> xml = msg->GetXml())
            record->SetData(*xml);
        // Shared pointers let the posted work hold the parsed parameter and status after the
        // handler returns.
        auto parameter = std::make_shared<ISCSI_PARAMETER_>();
        auto status = std::make_shared<User_Status>();
        DELAY_REBOOT_PARA_ reboot{}, shutdown{}, update{};
        CListDataUser::IscsiParaGetFromListData(record, parameter.get());
        CListDataUser::UserStatusGetFromListData(record, status.get());
        personServer = status->m_sPersonServerIP;
        CListDataUser::RebootParaGetFromListData_(record, reboot, CListDataUser::m_pDelayRebootOptions);
        CListDataUser::RebootParaGetFromListData_(record, shutdown, CListDataUser::m_pDelayShutdownOptions);
        CListDataUser::RebootParaGetFromListData_(record, update, g_pDelayUpdateOptions);
        // The clock is set from the server's last login time, here in the handler; zero leaves it
        // alone.
        if (status->m_tLastLoginTime != 0)
        {
            const int result = SetSystemClock(status->m_tLastLoginTime);
            ORVANE_LOG(L"Change system Date :" << status->m_tLastLoginTime << L", result: " << result);
        }
        // Posted under the client lock: the loop reads the windows and times.
        boost::asio::post(m_IoService.context(), [this, parameter, status, reboot, shutdown, update] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            m_DelayReboot = reboot;
            m_DelayShutdown = shutdown;
            m_DelayUpdate = update;
            m_UserStatus.m_tLastRebootTime = status->m_tLastRebootTime;
            m_UserStatus.m_tLastShutdownTime = status->m_tLastShutdownTime;
            m_LastComputerRecord = *parameter;
            m_LastServerUserStatus = *status;
            OnChangeIscsiParameter_(status.get(), parameter.get());
        });
    }
    // The acknowledgement carries 1 when a record was built.
    const bool sent = connection->SendCommand_(kMsgComputerRecordAck, made ? 1 : 0, 0, 0, 0, nullptr, 0, false);
    ORVANE_LOG(L"remote connect receive network information, start SendUserStatusInfo , bLogined : "
               << connection->LoginState() << L", PersonalServerIP:" << personServer);
    SendUserStatusInfo_safe(local_client, connection->LoginState() != 0);
    return sent;
}

bool CAdminClient::OnLoginReply(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    // Low 32 bits of param2; non-zero means logged in.
    const int login = static_cast<int>(static_cast<uint32_t>(msg->GetParam2()));
    connection->SetLoginState(login);
    bool result = login != 0;
    uint16_t version = 0;
    if (login != 0)
    {
        // The password is saved only when a boot volume exists.
        if (HasBootVolume())
            OnLoginPassword(ws2utf8(ItemText(msg, CListDataCommon::kString1)));
        CDiskImage* image = connection->Image();
        // The cases are tried in order. A download with an update running resumes, then an upload
        // with transferred bytes resumes, then any other transfer is dropped. A link without a
        // transfer sends the hardware report unless kStepBootParam80 is set.
        if (connection->m_pDiskImage && m_bUpdateRunning)
            result = connection->ContinueDownloadOnLogin();
        else if (image && image->m_nTransferred != 0)
        {
            ORVANE_LOG(L"remote connect logined, continue upload restore point! ");
            result = connection->FirstUploadImageData();
        }
        else if (connection->m_pDiskImage)
        {
            // A transfer that can go on neither way is dropped and the list asked anew.
            if (image)
                StopP2pClient(image->m_nDiskID);
            connection->ClearSended_();
            connection->CloseDiskImage();
            m_dwStepFlags &= ~static_cast<uint32_t>(kStepUploadStarted);
            m_bUpdateRunning = 0;
            result = connection->RefreshAllDiskCommand(true, nullptr);
        }
        else
        {
            // Hardware information goes out only while kStepBootParam80 is clear.
            if (!(m_dwStepFlags & kStepBootParam80))
            {
                ORVANE_LOG(L"remote connect logined, start SendUserStatusInfo ");
                SendHardwareInfo(connection, 0);
            }
            else
                ORVANE_LOG(L"remote connect logined, last offline time: " << m_nServerLostTime.load());
            result = connection->RefreshAllDiskCommand(true, nullptr);
        }
        // Low 16 bits of param3. A non-zero version also asks for the start-up script.
        version = static_cast<uint16_t>(msg->GetParam3());
        m_wServerConnectVersion = version;
        if (version != 0)
            connection->SendCommand_(kMsgStartupScriptRequest, 0, 0, 0, 0, nullptr, 0, false);
        ClearServerLost();
    }
    ORVANE_LOG(L"remote connect logined, bLogined : " << login << L", server connect version: " << version);
    SendUserStatusInfo_safe(local_client, login != 0);
    return result;
}

bool CAdminClient::SendHardwareInfo(CAdminConnection* connection, uint64_t p1, bool lock)
{
    if (!connection)
        return false;
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    {
        // The record is filled by the start-up work and the loop under the client lock.
        boost::mutex::scoped_lock lock(m_ReportMutex);
        // Copies the report parameter and hardware under m_ReportMutex, because the start-up work
        // and the loop fill them.
        CListDataUser::IscsiParaSetToListData(&m_ReportParameter, record);
        CListDataUser::HardwareInfoToListData(&m_ReportHardware, record);
    }
    CMarkup document;
    if (!record->Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return false;
    // lock true sends through SendCommand; the underscore send is for callers that already hold
    // the link's lock, such as the message handler.
    if (lock)
        return connection->SendCommand(kMsgHardwareReport, document, p1, 0, 0, 0);
    return connection->SendCommand_(kMsgHardwareReport, document, p1, 0, 0, 0);
}

int CAdminClient::handle_message_connect_server(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection)
{
    const uint16_t code = msg->GetCommand();
    // Before the login answer only the login answer is taken.
    if (connection->LoginState() == 0 && code != kMsgLoginReply)
        return 0;
    bool result;
    switch (code)
    {
    case kMsgLoginReply: result = OnLoginReply(msg, connection); break;
    case kMsgHardwareReply: result = msg->GetParam1() != 0; break;
    case kMsgComputerRecord: result = OnComputerRecord(msg, connection); break;
    case kMsgSettingsChanged:
    {
        bool sent = false;
        // The disk list is refreshed only when param2 is 0 and no update runs. The reply, tagged
        // 11, carries 1 when no refresh was needed or the refresh was sent.
        const bool refresh = msg->GetParam2() == 0 && !m_bUpdateRunning;
        if (refresh)
            connection->RefreshAllDiskCommand(true, &sent);
        result = connection->SendCommand_(kMsgCommandReply, refresh ? (sent ? 1 : 0) : 1, 11, 0, 0, nullptr, 0, false);
        break;
    }
    case kMsgReadImageSha1Response: result = connection->OnReadImageSha1Response(msg); break;
    case kMsgReadImageSha1EndResponse: result = connection->OnReadImageSha1EndResponse(msg); break;
    case kMsgReadImageResponse: result = connection->OnReadImageResponse(msg); break;
    case kMsgWriteImageResponse: result = connection->OnWriteImageResponse(msg); break;
    case kMsgWriteImageSha1Response: result = connection->OnWriteImageSha1Response(msg); break;
    case kMsgCommandReply: result = true; break;
    case kMsgClientCommand:
    {
        const bool done = OnClientCmdFromServer(msg, connection);
        // The reply echoes the low 32 bits of param1, so the server can match it to its command.
        result = connection->SendCommand_(kMsgCommandReply, done ? 1 : 0, static_cast<uint32_t>(msg->GetParam1()), 0,
                                          0, nullptr, 0, false);
        break;
    }
    case kMsgBootAddress: result = OnBootAddress(msg, connection); break;
    case kMsgBootAddressReply: result = OnBootAddressAnswer(msg); break;
    case kMsgStartVNC:
        StartVNCServer(std::string(), 0);
        result = connection->SendCommand_(kMsgStartVNCReply, 1, 0, 0, 0, nullptr, 0, false);
        break;
    case kMsgVHDStatusAnswer: result = OnVHDStatusAnswer(connection); break;
    case kMsgStartUpdate:
    {
        const bool started = StartUpdateVHD(connection, static_cast<uint32_t>(msg->GetParam1()), msg->GetActualText());
        result = connection->SendCommand_(kMsgStartUpdateReply, started ? 1 : 0, 0, 0, 0, nullptr, 0, false);
        break;
    }
    case kMsgStopUpdate:
        result = connection->SendCommand_(kMsgStopUpdateReply, StopUpdateVHD(connection) ? 1 : 0, 0, 0, 0, nullptr, 0,
                                          false);
        break;
    case kMsgSuperUserAnswer:
        OnSuperUserAnswer(*msg);
        // The server's answer is also forwarded to the local client.
        FindConnectSendMsg_safe(local_client, msg);
        result = true;
        break;
    case kMsgStartMulticast:
    {
        const bool started = StartMulticast(static_cast<int>(static_cast<uint32_t>(msg->GetParam1())));
        result = connection->SendCommand_(kMsgCommandReply, started ? 1 : 0, 12, 0, 0, nullptr, 0, false);
        break;
    }
    case kMsgStopMulticast:
        // Posted, so stopping runs on the I/O loop, not under the link's lock.
        boost::asio::post(m_IoService.context(), [this] { StopMulticast(); });
        result = connection->SendCommand_(kMsgCommandReply, 1, 13, 0, 0, nullptr, 0, false);
        break;
    case kMsgSystemDiskAnswer:
    case kMsgDeleteDiskAnswer:
        FindConnectSendMsg_safe(local_client, msg);
        // A non-zero param1 refreshes the disk list unless an update runs.
        if (msg->GetParam1() != 0 && !m_bUpdateRunning)
            connection->RefreshAllDiskCommand(true, nullptr);
        result = true;
        break;
    case kMsgStartupScript: result = OnStartupScript(msg); break;
    case kMsgUploadImageResponse: result = OnUploadImageAnswer(msg, connection); break;
    case kMsgUploadImageEndResponse: result = OnUploadImageEndAnswer(msg, connection); break;
    case kMsgAllDiskResponse: result = OnAllDiskResponse(msg, connection); break;
    case kMsgHardwareStatusReply: result = true; break;
    case kMsgPeerSources:
        // Param1 0, or an empty list with a non-zero number, means download from the server. A
        // non-empty list replaces the peers. An empty list with number 0 ends the update.
        if (msg->GetParam1() == 0 || (ItemText(msg, CListDataCommon::kString1).empty() &&
                                      ItemNumber(msg, CListDataCommon::kNumber1) != 0))
        {
            result = connection->SendCommand_(kMsgDownloadFromServer, m_VHDUpdateStatus.m_dwLastImageID, 0, 0, 0,
                                              nullptr, 0, false);
            break;
        }
        if (const std::wstring list = ItemText(msg, CListDataCommon::kString1); !list.empty())
        {
            PostPeerSources(list);
            result = true;
            break;
        }
        connection->CloseDiskImage();
        m_dwStepFlags &= ~static_cast<uint32_t>(kStepUploadStarted);
        m_bUpdateRunning = 0;
        result = true;
        break;
    default:
        ORVANE_LOG(L"handle_message_connect_server, unknow command: " << code);
        result = false;
        break;
    }
    if (!result)
        ORVANE_LOG(L"handle_message_connect_server, error command: " << code);
    // 1 only when the handler succeeded; a failed or unknown command returns 0.
    return result ? 1 : 0;
}

bool CAdminClient::OnVHDStatusAnswer(CAdminConnection* connection)
{
    // Nothing happens while updating is stopped, or when no update runs and the mode is not
    // automatic.
    if (m_bUpdateStopped || !(m_bUpdateRunning || m_ServiceStatus.m_IscsiParameter.IsAutoVHDUpdateMode()))
        return true;
    // The shared pointer keeps the link alive until the posted check runs.
    auto link = std::static_pointer_cast<CAdminConnection>(connection->shared_from_this());
    // The check takes the client lock, which the link's handler must not.
    boost::asio::post(m_IoService.context(), [this, link] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        // Lock order is client lock first, then the link's lock.
        boost::mutex::scoped_lock connectionLock(link->Mutex());
        CheckAndContinueUpdateVHD(link.get());
    });
    return true;
}

void CAdminClient::PostPeerSources(const std::wstring& text)
{
    boost::asio::post(m_IoService.context(), [this, text] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        m_PeerSources.clear();
        size_t start = 0;
        while (start <= text.size())
        {
            const size_t end = text.find(L';', start);
            std::wstring entry = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
            if (!entry.empty())
                m_PeerSources.push_back(entry);
            if (end == std::wstring::npos)
                break;
            start = end + 1;
        }
    });
}

bool CAdminClient::SendUserStatusInfo(CAdminConnection* connection, bool lock, bool logined)
{
    if (!connection)
        return false;
    TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(CListDataUser::m_UserMeta,
                                                                   CListDataUser::m_UserMetaCount, L"UsersSub");
    CListDataUser::IscsiParaSetToListData(&m_ServiceStatus.m_IscsiParameter, record);
    CListDataUser::UserStatusToListData(&m_UserStatus, record);
    // The login password and Windows key are blanked before the record reaches the local client.
    if (connection->Role() == local_client)
    {
        record->SetItemData(CListDataUser::kLoginPassword, L"");
        record->SetItemData(CListDataUser::kWindowsKey, L"");
    }
    CMarkup document;
    if (!record->Export(document, TREELIST_XML_ATTRIBUTES, -1))
        return false;
    auto send = [&] {
        // A link that is not logged in gets nothing, and false is returned.
        if (connection->LoginState() == 0)
            return false;
        ORVANE_LOG(L"SendUserStatusInfo sended bLogined : " << logined);
        return connection->SendCommand_(kMsgComputerRecord, document, logined ? 1 : 0, 0, 0, 0);
    };
    // lock false is for callers that already hold the link's lock.
    if (!lock)
        return send();
    boost::mutex::scoped_lock connectionLock(connection->Mutex());
    return send();
}

void CAdminClient::SendUserStatusInfo_safe(int role, bool logined)
{
    // Posted, so the caller need not hold the client lock. A missing link of that role is skipped
    // silently.
    boost::asio::post(m_IoService.context(), [this, role, logined] {
        boost::mutex::scoped_lock lock(m_ClientLock);
        if (std::shared_ptr<CAdminConnection> connection = FindRemoteConnect(role))
            SendUserStatusInfo(connection.get(), true, logined);
    });
}
