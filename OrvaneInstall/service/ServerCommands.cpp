// The server's client commands (code 94 with the command number in p1), the
// start-up script and the boot address. The commands run on the server
// link's reading path with its lock held: whatever needs the client lock is
// posted.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>
#include <openssl/evp.h>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/records/ListDataUser.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"

namespace fs = boost::filesystem;

namespace
{
enum iCLIENT_COMMAND : uint32_t
{
    kCmdReboot = 1,
    kCmdPowerOff = 2,
    kCmdStartUpdate = 7,
    kCmdStopUpdate = 8,
    kCmdStartVNC = 9,
    kCmdBootAddress = 10,
    kCmdSettingsChanged = 11,
    kCmdStartMulticast = 12,
    kCmdStopMulticast = 13,
    kCmdWritebackFirst = 14,
    kCmdWritebackLast = 18,
    kCmdInstallVHD = 19,
};

constexpr const char* kStartupScript = "public.sh";

uint32_t Low32(uint64_t value)
{
    return static_cast<uint32_t>(value);
}

// Hex SHA-256 of a file's bytes; empty when it cannot be read.
std::string FileSha256(const fs::path& path)
{
    std::vector<unsigned char> bytes;
    if (!ReadBinaryFile(path, bytes))
        return std::string();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return std::string();
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i)
    {
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0xF];
    }
    return text;
}

std::string ReadText(const fs::path& path)
{
    std::vector<unsigned char> bytes;
    if (!ReadBinaryFile(path, bytes))
        return std::string();
    return std::string(bytes.begin(), bytes.end());
}

// The server as this link sees it, for a local boot script; empty otherwise.
std::string BootScriptServer(CAdminClient& client, CAdminConnection* connection)
{
    if (!client.HasBootVolume() || client.m_ServiceStatus.m_IscsiParameter.m_bIbftGrub != 2)
        return std::string();
    try
    {
        return connection->GetRemoteIP();
    }
    catch (const std::exception&)
    {
        return std::string();  // not an IPv4 peer: the boot script keeps its own server
    }
}
}  // namespace

bool CAdminClient::OnClientCmdFromServer(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    const uint32_t command = Low32(msg->GetParam1());
    switch (command)
    {
    case kCmdReboot:
    case kCmdPowerOff:
    {
        const bool reboot = command == kCmdReboot;
        // The loop reads the windows under the client lock.
        const std::string text = msg->GetActualText_Utf8();
        boost::asio::post(m_IoService.context(), [this, text, reboot] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            if (reboot)
                CListDataUser::ParseDelayRebootShutdownPara_(text, m_DelayReboot, CListDataUser::m_pDelayRebootOptions);
            else
                CListDataUser::ParseDelayRebootShutdownPara_(text, m_DelayShutdown,
                                                             CListDataUser::m_pDelayShutdownOptions);
        });
        const ISCSI_PARAMETER_& parameter = m_ServiceStatus.m_IscsiParameter;
        const bool immediate = msg->GetParam2() != 0 && parameter.m_bSuperUser == 0 && m_bRunAsService != 0 &&
                               !IsLocalVHDBoot() && parameter.m_bUnrestore == 0;
        // Answered first: the machine may be gone before the handler's own answer.
        connection->SendCommand_(kMsgCommandReply, 1, command, 0, 0, nullptr, 0, false);
        bool result;
        if (immediate)
        {
            // A refused system call is not retried in the slower form.
            if (!(reboot ? FastRebootWindows() : FastShutdownWindows()))
                ORVANE_LOG(L"run client command, immediate form refused by the system");
            result = true;
        }
        else
            result = reboot ? ClientSystem().reboot() : ClientSystem().powerOff();
        ORVANE_LOG(L"run client command : " << (reboot ? L"reboot" : L"poweroff") << L" , result:" << result);
        return result;
    }
    case kCmdStartUpdate: return StartUpdateVHD(connection, Low32(msg->GetParam2()), msg->GetActualText());
    case kCmdStopUpdate: return StopUpdateVHD(connection);
    case kCmdStartVNC:
        StartVNCServer(msg->GetActualText_Utf8(), Low32(msg->GetParam2()));
        return true;
    case kCmdBootAddress:
    {
        const bool volume = HasBootVolume();
        const std::string address = BootScriptServer(*this, connection);
        const int applyUser = static_cast<int>(Low32(msg->GetParam3()));
        if (!volume && applyUser == 0)
            return true;
        std::shared_ptr<CMarkup> xml = msg->GetXml();
        const bool result = SetIPXEBootIP(xml.get(), applyUser, address);
        if (result && volume)
        {
            if (msg->GetParam2() != 0)
                ClientSystem().reboot();
            else
                SendUserStatusInfo_safe(local_client, connection->LoginState() != 0);
        }
        return result;
    }
    case kCmdSettingsChanged:
        if (msg->GetParam2() != 0)
        {
            ORVANE_LOG(L"Edit user set, start SendUserStatusInfo ");
            return SendHardwareInfo(connection, 0);
        }
        return connection->RefreshAllDiskCommand(true, nullptr);
    case kCmdStartMulticast: return StartMulticast(static_cast<int>(Low32(msg->GetParam2())));
    case kCmdStopMulticast:
        boost::asio::post(m_IoService.context(), [this] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            StopMulticast();
        });
        return true;
    case kCmdInstallVHD:
    {
        std::shared_ptr<CAdminConnect> self = connection->shared_from_this();
        const uint32_t id = Low32(msg->GetParam2());
        const std::wstring text = msg->GetActualText();
        boost::asio::post(m_IoService.context(), [this, self, id, text] {
            boost::mutex::scoped_lock lock(m_ClientLock);
            InstallVHDCmd(static_cast<CAdminConnection*>(self.get()), id, text);
        });
        return true;
    }
    default:
        if (command >= kCmdWritebackFirst && command <= kCmdWritebackLast)
        {
            FindConnectSendMsg_safe(local_client, msg);
            return true;
        }
        ORVANE_LOG(L"OnClientCmdFromServer, unknow client command from server: " << command);
        return false;
    }
}

bool CAdminClient::RunAutoBat()
{
    const uint32_t flags = m_dwStepFlags;
    if (!(flags & kStepNameServers) || !(flags & (kStepBootParam80 | kStepBootParam400)) ||
        (flags & kStepCommand2000))
        return false;
    // Set first: the script runs at most once per run, whatever happens below.
    m_dwStepFlags |= kStepCommand2000;
    const fs::path folder = fs::absolute(ClientSystem().ProgramFolder());
    const fs::path script = folder / kStartupScript;
    boost::system::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(script, error)))
        return false;
    // Only the bytes the server link stored: a script placed or altered by
    // anyone else has no matching digest beside it.
    const std::string stored = ReadText(folder / (std::string(kStartupScript) + ".sha256"));
    const std::string actual = FileSha256(script);
    if (stored.empty() || actual.empty() || stored != actual)
    {
        ORVANE_LOG(L"run auto bat refused, not the script stored from the server: " << script.wstring());
        return false;
    }
    // The path is one argument of /bin/sh, never shell text: blanks and
    // quotes in the folder cannot split or extend the command.
    const std::string path = script.string();
    char* const argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(path.c_str()), nullptr};
    // In the background: an intermediate child starts the script and ends at
    // once, so the script belongs to init and never stays a zombie of ours.
    // Between fork and exec only async-signal-safe calls.
    const pid_t child = ::fork();
    if (child == 0)
    {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGINT, SIG_DFL);
        ::signal(SIGTERM, SIG_DFL);
        ::setsid();
        const pid_t script = ::fork();
        if (script == 0)
        {
            ::execv("/bin/sh", argv);
            ::_exit(127);
        }
        ::_exit(script < 0 ? 1 : 0);
    }
    int status = -1;
    if (child > 0)
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR)
        {
        }
    const bool started = child > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    ORVANE_LOG(L"run auto bat : /bin/sh " << script.wstring() << L", result: " << started);
    return started;
}

bool CAdminClient::OnBootAddress(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection)
{
    auto answer = [connection](uint64_t p1) {
        return connection->SendCommand_(kMsgBootAddressReply, p1, 0, 0, 0, nullptr, 0, false);
    };
    const bool volume = HasBootVolume();
    if (!volume && msg->GetParam2() == 0)
        return answer(1);
    if (!SetIPXEBootIP(msg, BootScriptServer(*this, connection)))
        return answer(0);
    if (volume && msg->GetParam1() != 0)
    {
        const bool first = answer(1);
        ClientSystem().reboot();
        return answer(first ? 1 : 0);
    }
    return answer(1);
}

bool CAdminClient::OnBootAddressAnswer(const std::shared_ptr<CAdminMsg>& msg)
{
    uint64_t result = msg->GetParam1();
    if (result != 0)
        result = HasBootVolume() ? (SetIPXEBootIP(msg, std::string()) ? 1 : 0) : 1;
    msg->SetHead(kMsgBootAddressReply, result, msg->GetParam2(), msg->GetParam3(), msg->GetParam4());
    FindConnectSendMsg_safe(local_client, msg);
    return true;
}
