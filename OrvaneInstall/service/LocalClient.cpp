// The desktop program's link on 127.0.0.1:3267: its login, the user
// information with the status it gets back, the super-user request (passed
// to the server, else checked against the stored verifier), the upload
// answer, the reboot and power-off confirmations, and the requests of other
// local programs, which count only from a root process.
//
// The handler runs with the connection's lock held; the client lock comes
// before it, so whatever reads or changes the service's state runs in a
// task posted under the client lock and answers with the locked sends.
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <regex>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/platform/LocalPeer.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/boot/BootParameter.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "OrvaneInstall/settings/IniFile.h"

namespace fs = boost::filesystem;

namespace
{
// Message codes of this link. Each request in RefusalOf has a Result code that carries both its
// answer and its refusal.
enum : uint16_t
{
    kLogin = 3,
    kDeleteDisk = 9,
    kUploadQuestion = 74,
    kUploadAnswer = 75,
    kUploadDoneAck = 77,
    kDiskListAck = 78,
    kUserInfo = 79,
    kUserInfoAck = 80,
    kStatusAck = 82,
    kVHDStatus = 83,
    kSuperUser = 90,
    kSuperUserResult = 91,
    kClientCommand = 94,
    kBootAddress = 96,
    kBootAddressResult = 97,
    kGameDiskLogin = 144,
    kGameDiskLoginResult = 145,
    kSystemDisk = 148,
    kSystemDiskResult = 149,
    kDeleteDiskResult = 150,
    kGameDiskLogout = 155,
    kGameDiskLogoutResult = 156,
};

// Boot source of the boot parameters: read from the local boot script.
constexpr uint8_t kBootFromScript = 2;
// Upper bound on rounds, checked before any key is derived. The pattern allows up to seven digits,
// so 9999999 matches the pattern but is refused here.
constexpr uint32_t kMaxVerifierRounds = 1000000;
// The length of a SHA-256 output; the 64 hex digits of the stored key become these 32 bytes.
constexpr size_t kVerifierKeyBytes = 32;

// Returns false when the message has no XML or SetData rejects it. item is filled only through
// SetData.
bool ReadItem(const std::shared_ptr<CAdminMsg>& msg, CListDataCommon& item)
{
    std::shared_ptr<CMarkup> xml = msg->GetXml();
    return xml && item.SetData(*xml);
}

// Reads two hex digits per byte, so "0aff" gives 0x0a and 0xff. With an odd length the last digit
// is never read and the size check returns false. Callers here pass only text the verifier pattern
// matched as lowercase hex.
bool HexToBytes(const std::string& hex, std::vector<unsigned char>& bytes)
{
    bytes.clear();
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes.size() * 2 == hex.size();
}

// The refusal each request of another local program gets.
uint16_t RefusalOf(uint16_t code)
{
    // Zero means the code is not guarded. The handler checks root only for nonzero results, and
    // the kSystemDisk and kDeleteDisk task reuses this as its answer code.
    switch (code)
    {
    case kBootAddress: return kBootAddressResult;
    case kGameDiskLogin: return kGameDiskLoginResult;
    case kSystemDisk: return kSystemDiskResult;
    case kDeleteDisk: return kDeleteDiskResult;
    case kGameDiskLogout: return kGameDiskLogoutResult;
    default: return 0;
    }
}

// A request that needs the server goes to it when the link is logged in.
bool PassToServer(CAdminClient& client, const std::shared_ptr<CAdminMsg>& msg)
{
    // True only when a server link exists and SendMsgIfLoggedIn took the message. On false,
    // callers fall back to handling the request locally.
    std::shared_ptr<CAdminConnection> link = client.ServerLink();
    return link && link->SendMsgIfLoggedIn(msg);
}

// Reads the login state under the link's own mutex, so a caller must not already hold that mutex.
// The user-info task calls it holding only m_ClientLock.
bool ServerLoggedIn(CAdminClient& client)
{
    std::shared_ptr<CAdminConnection> link = client.ServerLink();
    if (!link)
        return false;
    boost::mutex::scoped_lock lock(link->Mutex());
    return link->LoginState() != 0;
}
}  // namespace

// Accepts two stored forms. The first is pbkdf2-sha256$rounds$salt$key, with a 32-hex salt (16
// bytes); it is checked by deriving 32 bytes from the password with that salt and round count. The
// second is the digest of the empty text, which only an empty password matches. Any other stored
// text refuses every password.
bool CAdminClient::CheckOfflinePassword(const std::string& stored, const std::string& password)
{
    static const std::regex kVerifier("pbkdf2-sha256\\$([1-9][0-9]{0,6})\\$([0-9a-f]{32})\\$([0-9a-f]{64})");
    std::smatch match;
    if (std::regex_match(stored, match, kVerifier))
    {
        // At most seven digits with no leading zero, so the value lies between 1 and 9999999 and
        // the parse cannot overflow.
        const unsigned long rounds = std::stoul(match[1].str());
        std::vector<unsigned char> salt, key;
        if (rounds > kMaxVerifierRounds || !HexToBytes(match[2].str(), salt) || !HexToBytes(match[3].str(), key))
            return false;
        unsigned char derived[kVerifierKeyBytes];
        if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                              sizeof(derived), derived) != 1)
            return false;
        // CRYPTO_memcmp takes the same time however many leading bytes match. key holds 32 bytes
        // because the pattern required 64 hex digits.
        return CRYPTO_memcmp(derived, key.data(), sizeof(derived)) == 0;
    }
    // The digest the server gives for "no password": only the empty text.
    if (stored == CaculPasswordMd5(std::string()))
        return password.empty();
    return false;
}

// LocalPeerUid finds the owner of the peer socket from both endpoints. An endpoint error or an
// unknown owner counts as not root, so the guarded request is refused.
bool CAdminClient::LocalPeerIsRoot(CAdminConnection* connection)
{
    boost::system::error_code error;
    const boost::asio::ip::tcp::endpoint peer = connection->socket().remote_endpoint(error);
    if (error)
        return false;
    const boost::asio::ip::tcp::endpoint ours = connection->socket().local_endpoint(error);
    if (error)
        return false;
    const std::optional<uint32_t> uid = LocalPeerUid(peer, ours);
    return uid && *uid == 0;
}

// 0 and 1 call ChangeToSuperUser with false and true, and 2 and 3 call ChangeToKeepMode with false
// and true. 4 succeeds without a call, 14 switches to WinPE, and anything else fails.
bool CAdminClient::ChangeSuperUserMode(uint64_t subCommand)
{
    switch (subCommand)
    {
    case 0:
    case 1: return ChangeToSuperUser(subCommand != 0);
    case 2:
    case 3: return ChangeToKeepMode(subCommand == 3);
    case 4: return true;
    case 14: return m_VHDBootMng.ChangeToWinPE(true, fs::path());
    default: return false;
    }
}

// Returns the login state for kLogin. Otherwise it returns 1 when the request was taken or
// answered, and 0 when it was ignored or unknown. Steps that touch service state are posted and
// take m_ClientLock in the task, so this handler never takes it under the connection's lock.
int CAdminClient::handle_message_local_client(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection)
{
    const uint16_t code = msg->GetCommand();
    if (code == kLogin)
    {
        // Login succeeds only from state 0 with a second parameter below 6: 5 logs in and 6 does
        // not. A repeated login keeps the current state and is answered with it.
        if (connection->LoginState() == 0 && msg->GetParam2() < 6)
            connection->SetLoginState(1);
        const int login = connection->LoginState();
        connection->SendCommand_(kMsgLoginReply, msg->GetParam1(), login, 0, 0, nullptr, 0, false);
        ORVANE_LOG(L"local client will login, send login response , can bLogined : " << login);
        return login;
    }
    // Until the link is logged in, every message other than kLogin is dropped with 0.
    if (connection->LoginState() == 0)
        return 0;
    // Posted tasks hold the connection: it may close before they run.
    std::shared_ptr<CAdminConnection> self =
        std::static_pointer_cast<CAdminConnection>(connection->shared_from_this());

    // The root check runs before the switch. For the five guarded codes, a non-root peer gets the
    // matching Result code with zero parameters and nothing else happens. The return is 1 if that
    // answer was sent.
    if (const uint16_t refusal = RefusalOf(code); refusal != 0 && !LocalPeerIsRoot(connection))
    {
        // Any local user reaches this port; these requests rewrite the boot
        // address, store CHAP texts, log a disk out or change the disks.
        ORVANE_LOG(L"handle_message_local_client, refused command of a non-root local program: " << code);
        return connection->SendCommand_(refusal, 0, 0, 0, 0, nullptr, 0, false) ? 1 : 0;
    }

    switch (code)
    {
    case kUserInfo:
    {
        // The printer and IME texts are copied out under the connection's lock, so the task never
        // reads msg. When the XML fails, read is false and the task ignores the copied texts.
        CListDataCommon item;
        const bool read = ReadItem(msg, item);
        const std::wstring printers = item.GetItemData(CListDataCommon::kString1);
        const std::wstring imes = item.GetItemData(CListDataCommon::kString1 + 2);
        boost::asio::post(m_IoService.context(), [this, self, read, printers, imes] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            if (read)
            {
                bool changed;
                {
                    boost::mutex::scoped_lock report(m_ReportMutex);
                    // Only a change in either text updates the report copy and triggers a hardware
                    // report. That report is posted as its own task, which takes only the link's
                    // mutex and sends only while the link is logged in.
                    changed = printers != m_ReportHardware.m_sPrinters || imes != m_ReportHardware.m_sIMEs;
                    if (changed)
                    {
                        m_ReportHardware.m_sPrinters = printers;
                        m_ReportHardware.m_sIMEs = imes;
                    }
                }
                if (std::shared_ptr<CAdminConnection> link = ServerLink(); changed && link)
                    boost::asio::post(m_IoService.context(), [this, link] {
                        boost::mutex::scoped_lock linkLock(link->Mutex());
                        if (link->LoginState() != 0)
                            SendHardwareInfo(link.get(), 1);
                    });
            }
            // logined goes into the user status and decides whether the upload question and VHD
            // status follow.
            const bool logined = ServerLoggedIn(*this);
            ORVANE_LOG(L"local client logined, start SendUserStatusInfo , bLogined : " << logined);
            // Three answers go out in order: the acknowledgement with 1 or 0 for the read, the
            // user status, then the disk list. Any failed send stops the link.
            if (!self->SendCommand(kUserInfoAck, read ? 1 : 0, 0, 0, 0, nullptr, 0, false) ||
                !SendUserStatusInfo(self.get(), true, logined) || !SendUserDiskList(self.get(), true))
            {
                // The desktop logs in again after the close.
                self->Stop();
                return;
            }
            if (!logined)
                return;
            // The question is asked only while no upload has started and NeedUploadSuperImage says
            // one is needed. The reply comes back as kUploadAnswer.
            if (!(m_dwStepFlags & kStepUploadStarted) && NeedUploadSuperImage())
            {
                ORVANE_LOG(L"handle_message_local_client, show upload image messagebox");
                self->SendCommand(kUploadQuestion, 0, 0, 0, 0, nullptr, 0, false);
            }
            self->SendCommand(kVHDStatus, m_VHDUpdateStatus.m_dwStatus, m_VHDUpdateStatus.m_dwLastImageID,
                              GetImagePercent(nullptr), m_VHDUpdateStatus.m_nValiddataSize, nullptr, 0, false);
        });
        return 1;
    }
    case kSuperUser:
    {
        // While the server link is logged in, the server decides. Only otherwise is the request
        // checked here, and only on a script boot with a boot volume; in all other cases result
        // stays 0.
        if (PassToServer(*this, msg))
            return 1;
        boost::asio::post(m_IoService.context(), [this, self, msg] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            const uint64_t sub = msg->GetParam1();
            uint64_t result = 0;
            if (m_ServiceStatus.m_IscsiParameter.m_bIbftGrub == kBootFromScript && HasBootVolume())
            {
                // Sub-command 0 needs no password. Every other sub-command reads the password from
                // the item's first string.
                if (sub == 0)
                    result = ChangeSuperUserMode(0) ? 1 : 0;
                else
                {
                    CListDataCommon item;
                    if (ReadItem(msg, item))
                    {
                        const std::string password = ws2utf8(item.GetItemData(CListDataCommon::kString1));
                        // The password that ReadSetFile stored wins. The file is read again only
                        // when that value is empty and the file exists.
                        std::string stored = m_sAdminPassword;
                        const fs::path setFile = GetSetFilePath();
                        boost::system::error_code error;
                        const bool hasSetFile = fs::exists(setFile, error);
                        if (stored.empty() && hasSetFile)
                        {
                            CIniFile ini;
                            if (ini.Open(setFile))
                                ini.GetValue(L"set", L"Password", stored);
                        }
                        // A never-configured machine has no settings file;
                        // removing it needs root.
                        const bool accepted =
                            CheckOfflinePassword(stored, password) || (password.empty() && !hasSetFile);
                        // Even an accepted password gives 0 for a sub-command outside 0 to 4 and
                        // 14, such as 5.
                        if (accepted && (sub <= 4 || sub == 14) && ChangeSuperUserMode(sub))
                            result = 1;
                        if (!accepted)
                            ORVANE_LOG(L"handle_message_local_client, super user password refused");
                    }
                }
            }
            // The answer echoes the sub-command as its second parameter. The first is 1 only when
            // the change succeeded.
            self->SendCommand(kSuperUserResult, result, sub, 0, 0, nullptr, 0, false);
        });
        return 1;
    }
    case kUploadAnswer:
    {
        boost::asio::post(m_IoService.context(), [this, msg] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            // kStepUploadStarted makes the answer one-shot. OnTime clears the flag when it closes
            // the images after a long server loss, which lets a new answer count again.
            if (m_dwStepFlags & kStepUploadStarted)
                return;
            if (!NeedUploadSuperImage())
            {
                ORVANE_LOG(L"handle_message_local_client, upload image response while no upload is needed");
                return;
            }
            ORVANE_LOG(L"handle_message_local_client, received upload image response : " << msg->GetParam1());
            // Nonzero uploads the super-user VHD and zero restores it. Either way the step is
            // marked started.
            if (msg->GetParam1() != 0)
                UploadSuperVHD(msg);
            else
                m_VHDBootMng.RestoreSuperVHD();
            m_dwStepFlags |= kStepUploadStarted;
        });
        return 1;
    }
    case kClientCommand:
    {
        // Only 1 (reboot) and 2 (power off) are taken. Any other value is logged and returns 0.
        const uint64_t what = msg->GetParam1();
        if (what != 1 && what != 2)
        {
            ORVANE_LOG(L"handle_message_local_client, unknow command: " << code << L", client command: " << what);
            return 0;
        }
        // The server is told first under m_ClientLock. The lock is released before the reboot or
        // power-off callback, and a missing callback gives a false result.
        boost::asio::post(m_IoService.context(), [this, what] {
            // The server hears of it before the machine goes down.
            {
                boost::mutex::scoped_lock lock(m_ClientLock);
                FindConnectSendCommand(ServerLink(), true, kClientCommand, what, 0);
            }
            const bool result = what == 1 ? (ClientSystem().reboot && ClientSystem().reboot())
                                          : (ClientSystem().powerOff && ClientSystem().powerOff());
            ORVANE_LOG(L"run client command : " << (what == 1 ? L"reboot" : L"poweroff") << L" , result:" << result);
        });
        return 1;
    }
    case kUploadDoneAck:
        // Super-user mode here is logged and the link kept; the flag is the client lock's.
        boost::asio::post(m_IoService.context(), [this] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            if (m_ServiceStatus.m_IscsiParameter.m_bSuperUser)
                ORVANE_LOG(L"handle_message_local_client, upload end answer in super user mode");
        });
        return 1;
    // Acknowledgements need no action.
    case kDiskListAck:
    case kStatusAck: return 1;
    case kBootAddress:
    {
        if (PassToServer(*this, msg))
            return 1;
        boost::asio::post(m_IoService.context(), [this, self, msg] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            bool result = false;
            TreeListItemPtr record = boost::make_shared<CTreeListDataItem>(
                CListDataUser::m_UserMeta, CListDataUser::m_UserMetaCount, L"UsersSub");
            std::shared_ptr<CMarkup> xml = msg->GetXml();
            // The XML is read as a user record and turned into boot parameters. With a nonzero
            // m_bIbftGrub they go to SetIPXEBootIP; otherwise SetiSCSIParameter stores them.
            if (record && xml && record->SetData(*xml))
            {
                ISCSI_PARAMETER_ parameter;
                CListDataUser::IscsiParaGetFromListData(record, &parameter);
                if (m_ServiceStatus.m_IscsiParameter.m_bIbftGrub != 0)
                    result = m_VHDBootMng.SetIPXEBootIP(std::string(), &parameter);
                else
                    result = SetiSCSIParameter(parameter, false);
            }
            self->SendCommand(kBootAddressResult, result ? 1 : 0, 0, 0, 0, nullptr, 0, false);
        });
        return 1;
    }
    case kGameDiskLogin:
    {
        CListDataCommon item;
        // A message without readable XML returns 0 and gets no answer.
        if (!ReadItem(msg, item))
            return 0;
        const std::wstring name = item.GetItemData(CListDataCommon::kString1);
        const std::wstring secret = item.GetItemData(CListDataCommon::kString1 + 1);
        boost::asio::post(m_IoService.context(), [this, self, name, secret] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
            // The same name and secret as stored change nothing and get no answer. Otherwise both
            // are stored, the logged-in flag is cleared and LoginIscsiGameDisk's result is sent
            // back.
            if (name == parameter.m_sChapName && secret == parameter.m_sChapPassword)
                return;
            parameter.m_sChapName = name;
            parameter.m_sChapPassword = secret;
            m_bGameDiskLogined = false;
            self->SendCommand(kGameDiskLoginResult, LoginIscsiGameDisk(), 0, 0, 0, nullptr, 0, false);
        });
        return 1;
    }
    case kGameDiskLogout:
        // The answer goes to the program that asked, not to the first local link.
        boost::asio::post(m_IoService.context(), [this, self] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            // The result of LogoutIscsiGameDisk is sent to self, the program that asked.
            const int result = LogoutIscsiGameDisk();
            self->SendCommand(kGameDiskLogoutResult, result, 0, 0, 0, nullptr, 0, false);
        });
        return 1;
    case kSystemDisk:
    case kDeleteDisk:
        // Neither request is carried out here. On a script boot with a boot volume it is refused
        // at once; otherwise it goes to a logged-in server or is refused. m_ClientLock is released
        // before PassToServer takes the link's mutex.
        boost::asio::post(m_IoService.context(), [this, self, msg, code] {
            bool local;
            {
                boost::mutex::scoped_lock lock(m_ClientLock);
                local = m_ServiceStatus.m_IscsiParameter.m_bIbftGrub == kBootFromScript && HasBootVolume();
            }
            if (!local && PassToServer(*this, msg))
                return;
            self->SendCommand(RefusalOf(code), 0, 0, 0, 0, nullptr, 0, false);
        });
        return 1;
    default:
        ORVANE_LOG(L"handle_message_local_client, unknow command: " << code);
        return 0;
    }
}
