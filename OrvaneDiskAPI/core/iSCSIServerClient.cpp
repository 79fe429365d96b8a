// What the server core does for the client-program link: the default DHCP
// values of a client's report, the administrator and personal logins of the
// super-user requests, the announcement of changed settings, the disk list
// of one computer, disk deletion, the upload switches, posted client
// commands and the password verifier of the login reply.
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <boost/algorithm/hex.hpp>

#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
constexpr int kVerifierIterations = 10000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;

bool IsSetAddress(uint32_t ip)
{
    return ip != 0 && ip != 0xFFFFFFFFu;
}

std::string LowerHex(const unsigned char* bytes, size_t count)
{
    std::string text;
    boost::algorithm::hex_lower(bytes, bytes + count, std::back_inserter(text));
    return text;
}

bool IsLowerHex(const std::string& text, size_t digits)
{
    if (text.size() != digits)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

// Each ID of a dotted tree path ("3.17.21").
template <class Text>
void AddPathIDs(const Text& path, std::set<uint32_t>& ids)
{
    Text separator(1, '.');
    for (uint32_t id : SplitIDs(path, separator))
        ids.insert(id);
}
}  // namespace

// ---- DHCP defaults ----------------------------------------------------------

int CiSCSIServer::ChangeToDHCPConfigDefault(uint32_t& dhcpServer, uint32_t& mask, uint32_t& gateway,
                                            uint32_t& dns1, uint32_t& dns2)
{
    if (GetOptionVal(OPT_EnableDHCP) == 0)
        return 0;
    std::shared_ptr<dhcpinfo_> info = InitDhcpPara(false);
    if (!info)
        return 0;
    if (IsSetAddress(dhcpServer))
    {
        const int count = info->m_nServerCount;
        bool own = false;
        for (int i = 0; i < count && i < dhcpinfo_::kMaxServers; ++i)
            own = own || info->m_dwServerIPs[i] == dhcpServer;
        // One address: the client's server is this one when it names it.
        // Several: a client naming one of them chose it on purpose.
        if (count <= 0 || (count == 1 && own) || (count > 1 && !own))
            dhcpServer = 0;
    }
    if (mask == info->m_dwMask)
        mask = 0;
    if (gateway == info->m_dwGateway)
        gateway = 0;
    if (dns1 == info->m_dwDns1)
        dns1 = 0;
    if (dns2 == info->m_dwDns2)
        dns2 = 0;
    return 1;
}

// ---- logins -----------------------------------------------------------------

bool CiSCSIServer::CheckLogin(const std::wstring& user, const std::wstring& password, bool personal,
                              const std::shared_ptr<CiSCSISession>& session)
{
    const std::wstring admin = utf82ws(GetOptionUtf8(OPT_Password));
    bool ok = admin.empty() || admin == password;
    if (!personal)
        return ok;
    if (!ok)
        ok = m_PersonalManager.CheckLogin(user, ws2s(password), false, 0, std::string()) != nullptr;
    // A super-user login is logged whichever password let it in.
    if (ok)
        LogLogin(user, password, session);
    return ok;
}

int CiSCSIServer::SetOptionChangePwd(const boost::json::object& request, boost::json::object* reply)
{
    auto text = [&](const char* name) {
        const boost::json::value* value = request.if_contains(name);
        return value && value->is_string() ? utf82ws(std::string(value->as_string())) : std::wstring();
    };
    const std::wstring oldPassword = text("passwordOld");
    const std::wstring newPassword = text("passwordNew");
    if (newPassword != text("passwordNew1") || newPassword == oldPassword)
        return 0;
    {
        // Compared and replaced under one lock: two changes at once cannot
        // both pass the check against the same old password.
        boost::mutex::scoped_lock lock(m_Option.m_Mutex);
        if (!m_Option.m_pOption || m_Option.m_pOption->GetItemData(OPT_Password) != oldPassword)
            return 0;
        if (!m_Option.m_pOption->SetItemData(OPT_Password, newPassword))
            return 0;
    }
    if (!m_Option.Save())
    {
        // A password that never reached the file must not be the one in
        // force: after a restart the file's would be, and meanwhile the
        // administrator is told the change failed.
        boost::mutex::scoped_lock lock(m_Option.m_Mutex);
        if (m_Option.m_pOption->GetItemData(OPT_Password) == newPassword)
            m_Option.m_pOption->SetItemData(OPT_Password, oldPassword);
        ORVANE_LOG(L"ERROR!!! the administrator password change could not be saved");
        return 0;
    }
    OnOptionChanged(reply, 0);
    if (reply)
        (*reply)["total"] = 0;
    return 1;
}

int CiSCSIServer::LogLogin(const std::wstring& user, const std::wstring&, const std::shared_ptr<CiSCSISession>& session)
{
    if (!session)
        return 1;
    const std::wstring ip = ip2wstring(session->m_dwClientIP);
    const std::wstring mac = mac2wstring(session->m_MacAddress);
    // The password is never written.
    if (!user.empty())
        ORVANE_LOG_USER(L"User : " << user << L", logined from IP:" << ip << L", MAC :" << mac);
    else
        ORVANE_LOG_USER(L"Unlock screen from IP:" << ip << L", MAC :" << mac);
    return 1;
}

std::string CiSCSIServer::GetPasswordVerifier(bool* failed)
{
    // An empty text is also "no password" to the client: a failure must say so.
    auto fail = [failed] {
        if (failed)
            *failed = true;
        return std::string();
    };
    if (failed)
        *failed = false;
    const std::wstring password = utf82ws(GetOptionUtf8(OPT_Password));
    if (password.empty())
        return std::string();
    std::string salt = GetOptionUtf8(OPT_PasswordSalt);
    boost::mutex::scoped_lock lock(m_VerifierMutex);
    if (!IsLowerHex(salt, kSaltBytes * 2))
    {
        unsigned char bytes[kSaltBytes];
        if ((m_pRandBytes ? m_pRandBytes(bytes, sizeof(bytes)) : RAND_bytes(bytes, sizeof(bytes))) != 1)
        {
            ORVANE_LOG(L"ERROR!!! no random bytes for the password verifier");
            return fail();
        }
        salt = LowerHex(bytes, sizeof(bytes));
        {
            boost::mutex::scoped_lock optionLock(m_Option.m_Mutex);
            if (!m_Option.m_pOption)
            {
                ORVANE_LOG(L"ERROR!!! no settings tree for the password verifier's salt");
                return fail();
            }
            m_Option.m_pOption->SetItemDataS(OPT_PasswordSalt, salt);
        }
        // Kept across restarts, so the clients' stored verifiers stay valid.
        if (!m_Option.Save())
            ORVANE_LOG(L"ERROR!!! the password verifier's salt could not be saved");
    }
    if (salt == m_sVerifierSalt && password == m_sVerifierPassword && !m_sVerifier.empty())
        return m_sVerifier;
    std::vector<unsigned char> saltBytes;
    boost::algorithm::unhex(salt, std::back_inserter(saltBytes));
    const std::string utf8 = ws2utf8(password);
    unsigned char key[kKeyBytes];
    if (PKCS5_PBKDF2_HMAC(utf8.data(), static_cast<int>(utf8.size()), saltBytes.data(),
                          static_cast<int>(saltBytes.size()), kVerifierIterations, EVP_sha256(), sizeof(key),
                          key) != 1)
    {
        ORVANE_LOG(L"ERROR!!! the password verifier could not be derived");
        return fail();
    }
    m_sVerifierSalt = salt;
    m_sVerifierPassword = password;
    m_sVerifier = "pbkdf2-sha256$" + std::to_string(kVerifierIterations) + "$" + salt + "$" +
                  LowerHex(key, sizeof(key));
    return m_sVerifier;
}

// ---- settings announcement ----------------------------------------------------

int CiSCSIServer::OnOptionChanged(boost::json::object* reply, unsigned total)
{
    int result = 0;
    if (m_fnOptionChanged)
    {
        std::wstring text;
        {
            boost::mutex::scoped_lock lock(m_Option.m_Mutex);
            m_Option.ExportText(text, false);
        }
        m_fnOptionChanged(text);
        result = 1;
    }
    if (reply)
    {
        m_Option.GetOptions(*reply);
        return result;
    }
    boost::json::object settings;
    m_Option.GetOptions(settings);
    OnCommandToSSE(settings["rows"], total, "setoptionresponse", "setoption");
    return result;
}

// ---- the disk list of one computer ----------------------------------------------

bool CiSCSIServer::GetOptionDiskList(const std::set<uint32_t>& systemDisks, CMarkup& document, int all,
                                     uint32_t firstSystemDisk, const std::wstring& otherDisks)
{
    boost::mutex::scoped_lock lock(m_Option.m_Mutex);
    auto [found, table] = m_Option.GetOptionSub(OPTSUB_Luns);
    if (!found || !table)
        return false;
    const std::set<uint32_t> others = SplitIDs(otherDisks, std::wstring(L";"));
    // The system disks with every disk they derive from.
    std::set<uint32_t> chain;
    table->for_each_all([&](const std::wstring&, const TreeListItemPtr& record, const TreeListPath& path) {
        if (record && systemDisks.count(static_cast<uint32_t>(record->GetItemDataValU(1))))
        {
            AddPathIDs(path.dump(), chain);
            chain.insert(static_cast<uint32_t>(record->GetItemDataValU(1)));
        }
        return true;
    });
    const ListDataFilter filter = [&](const TreeListItemPtr& record, const TreeListPath&) {
        if (all || !record)
            return true;
        const uint32_t id = static_cast<uint32_t>(record->GetItemDataValU(1));
        if (record->GetItemDataVal(record->GetNameID(L"IsSystemDisk")) != 0)
            return chain.count(id) != 0;
        return others.empty() || others.count(id) != 0;
    };
    if (!table->Export(document, -1, filter, false))
        return false;
    CListDataCommon item;
    item.SetItemData(CListDataCommon::kString1, JoinIDs(systemDisks));
    item.SetItemData(CListDataCommon::kString1 + 1, JoinIDs(chain));
    item.SetItemData(CListDataCommon::kString1 + 2, otherDisks);
    item.SetItemDataValU(CListDataCommon::kNumber1, firstSystemDisk);
    return item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
}

// ---- deletion, upload switches, posted commands ---------------------------------

int CiSCSIServer::DelLun(uint32_t id, bool noFlush, bool removeFiles, uint32_t computer, boost::json::object* reply,
                         std::set<uint32_t>* deleted)
{
    if (!IsStarted())
        return 1;
    // A restore point's computers boot its parent from now on.
    const uint32_t parent = m_VirDiskManager.GetParentID(id);
    const bool child = id != 0 && parent != 0 && parent != id;
    std::vector<std::shared_ptr<CiSCSISession>> moved;
    if (child)
        moved = ChangeSysDisks_(id, parent, computer ? m_ConnectManager.GetUser(computer) : nullptr);
    const int status = m_VirDiskManager.DelLun(id, noFlush, removeFiles, reply, deleted);
    // A deletion whose settings save failed leaves the disk whole (the disk
    // manager puts the records back and keeps it in its tree): its computers
    // go back to it. A disk not found was deleted by another call since it
    // was looked up: moving them back would leave them on a disk that is gone.
    if (child && (status == ERRORSTATUS_NOTFOUND || status == ERRORSTATUS_SAVEOPTION) && m_VirDiskManager.GetLun(id))
        ChangeSysDisksBack_(moved, parent, id);
    return status;
}

int CiSCSIServer::SwitchUploadUser(uint32_t id)
{
    if (!IsStarted())
        return 0;
    boost::mutex::scoped_lock lock(m_ConnectManager.m_UserMutex);
    return m_ConnectManager.SwitchUploadUser_(id) ? 1 : 0;
}

int CiSCSIServer::SwitchUploadUsers_(const std::set<uint32_t>& ids)
{
    if (!IsStarted())
        return 0;
    return m_ConnectManager.SwitchUploadUsers(ids) ? 1 : 0;
}
