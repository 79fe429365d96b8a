// The personal-user registry: loading, look-ups, logins and the online state.
#include "OrvaneDiskAPI/personal/PersonalManager.h"

#include <mutex>
#include <vector>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/records/ChangeNoticeSink.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"

using SharedLock = std::shared_lock<std::shared_mutex>;
using UniqueLock = std::unique_lock<std::shared_mutex>;

// The name, response and identifier are copied before the challenge is checked, so they are
// already overwritten when this returns false. The challenge must be at least four characters and
// start with "0x" or "0X", which means at least one byte after the prefix.
bool PersonalCHAPLogin_::FromConnection(const CiSCSIConnect& connection)
{
    const t_paramtype* rows = connection.m_Params;
    name = rows[PARAM_CHAP_N].text;
    response = rows[PARAM_CHAP_R].text;
    identifier = static_cast<uint8_t>(rows[PARAM_CHAP_I].value);
    const std::string& offered = rows[PARAM_CHAP_C].text;
    if (offered.size() < 4 || (offered.compare(0, 2, "0x") != 0 && offered.compare(0, 2, "0X") != 0))
        return false;
    // The buffer holds one byte per two hexadecimal digits after the prefix. For example,
    // "0x1A2B3C" has 8 characters, giving (8 - 2) / 2 = 3 bytes.
    std::string bytes((offered.size() - 2) / 2, '\0');
    if (!HexStr2CharStrA(offered.substr(2), reinterpret_cast<unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size())))
        return false;
    // The challenge is replaced only once the conversion succeeds.
    challenge = std::move(bytes);
    return true;
}

// The user classes are built from the server's settings and the same notice sink that the
// manager's own notices go through.
CPersonalManager::CPersonalManager(CiSCSIServer& server, CChangeNoticeSink& notices)
    : m_Server(server), m_Notices(notices), m_PersonalClass(server.m_Option, notices, 5, OPTSUB_PersonalClass)
{
}

CPersonalManager::~CPersonalManager()
{
    // Unload takes m_Lock exclusively, so no other thread may still be using the manager while it
    // is destroyed.
    Unload();
}

// ---- loading -----------------------------------------------------------------

namespace
{
// One user from its record, whose file time and size are refreshed (and
// the record with them when they moved); the caller holds the tree lock.
PersonalPtr LoadRecord(CiSCSIServer& server, const TreeListItemPtr& record, int& changed)
{
    // The CPersonal is built outside any index and is only inserted later by the caller.
    // CheckLastWriteTimeOnClose(false) returns true when the image's time or size moved; the
    // record is then rewritten and `changed` set. The flag is never reset here, so one moved
    // record marks the whole load.
    auto user = std::make_shared<CPersonal>(server);
    user->Load(record);
    if (user->m_DiskStatus.CheckLastWriteTimeOnClose(false))
    {
        user->Save(record);
        changed = 1;
    }
    return user;
}
}  // namespace

// Takes m_Lock first and the settings tree lock second, following the header's lock order. It
// returns 0 both after a full load and when the personal section is missing, in which case only
// the classes are loaded. A second Load keeps the users already registered, because AddSession_
// refuses a duplicate ID or name.
int CPersonalManager::Load()
{
    UniqueLock lock(m_Lock);
    m_PersonalClass.Load();
    int changed = 0;
    std::vector<PersonalPtr> loaded;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        auto section = m_Server.m_Option.GetOptionSub(OPTSUB_Personal);
        if (!section.first || !section.second)
            return 0;
        // The walk's callback returns true for each record.
        section.second->for_each([&](const TreeListItemPtr& record) {
            loaded.push_back(LoadRecord(m_Server, record, changed));
            return true;
        });
    }
    // Inserted outside the tree lock: the add hook may read the settings.
    for (PersonalPtr& user : loaded)
        AddSession_(user);
    // The settings file is written once, after all users are in, and only when at least one record
    // was refreshed.
    if (changed)
        m_Server.m_Option.Save();
    return 0;
}

// Loads one record under the settings tree lock and inserts it through AddSession_ without taking
// m_Lock itself. It returns 1 even when the insert is refused as a duplicate.
int CPersonalManager::LoadCallback(const TreeListItemPtr& record, int& changed)
{
    PersonalPtr user;
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        user = LoadRecord(m_Server, record, changed);
    }
    AddSession_(user);
    return 1;
}

void CPersonalManager::Unload()
{
    UniqueLock lock(m_Lock);
    // Users that are still referenced through a PersonalPtr elsewhere live on after they leave the
    // index.
    m_Users.clear();
    m_PersonalClass.clear();
}

int CPersonalManager::Stop()
{
    SharedLock lock(m_Lock);
    // Users are closed in ID order under the shared lock but stay registered; Unload is what
    // removes them.
    for (const PersonalPtr& user : m_Users.get<SESSION_ID>())
        user->Close();
    return 1;
}

size_t CPersonalManager::size()
{
    SharedLock lock(m_Lock);
    return m_Users.size();
}

// ---- look-ups ----------------------------------------------------------------

PersonalPtr CPersonalManager::FindByName_(const std::wstring& name)
{
    // The name index compares with CCaseInsensitive, so "Alice" finds "ALICE". No lock is taken
    // here; callers hold m_Lock.
    auto& byName = m_Users.get<SESSION_NAME>();
    auto it = byName.find(name);
    return it == byName.end() ? nullptr : *it;
}

PersonalPtr CPersonalManager::GetUser(uint32_t id)
{
    SharedLock lock(m_Lock);
    auto& byID = m_Users.get<SESSION_ID>();
    auto it = byID.find(id);
    // The returned pointer keeps the user alive after the shared lock is released.
    return it == byID.end() ? nullptr : *it;
}

bool CPersonalManager::UserHaveSystem(const std::wstring& name)
{
    SharedLock lock(m_Lock);
    PersonalPtr user = FindByName_(name);
    // An unknown name yields false, the same answer as a user without a system disk.
    return user && user->m_nIsSystemDisk != 0;
}

int CPersonalManager::AddSession_(PersonalPtr& user)
{
    if (!user)
        return 0;
    // The insert fails when either the ID or the name (ignoring case) is already taken. Nothing is
    // added and the add callback is not run.
    if (!m_Users.insert(user).second)
        return 0;
    if (m_OnAddPersonal)
    {
        _personalinfo info;
        user->SetUserInfo(&info);
        m_OnAddPersonal(&info);
    }
    return 1;
}

void CPersonalManager::OptionSub2UserInfo(const TreeListItemPtr& record, _personalinfo* info)
{
    // A temporary user that is never registered; it exists only to convert the record into a
    // _personalinfo.
    CPersonal user(m_Server);
    {
        boost::mutex::scoped_lock tree(m_Server.m_Option.m_Mutex);
        user.Load(record);
    }
    user.SetUserInfo(info);
}

// ---- logins --------------------------------------------------------------------

PersonalPtr CPersonalManager::CheckLogin(const std::wstring& name, const std::string& password, bool hashed,
                                         uint8_t identifier, const std::string& challenge)
{
    // Empty credentials are refused before any look-up.
    if (name.empty() || password.empty())
        return nullptr;
    PersonalPtr user;
    {
        SharedLock lock(m_Lock);
        user = FindByName_(name);
    }
    // The password check runs after m_Lock is released, so it never blocks insertions or renames.
    if (!user || !user->CheckPassword(password, hashed, identifier, challenge))
        return nullptr;
    return user;
}

int CPersonalManager::CheckConnectLogin(CiSCSISession* session, const std::shared_ptr<CiSCSIConnect>& connection)
{
    if (!session || !connection)
        return 0;
    PersonalCHAPLogin_ login;
    if (!login.FromConnection(*connection))
        return 0;
    return CheckConnectLogin(*session, login);
}

int CPersonalManager::CheckConnectLogin(CiSCSISession& session, const PersonalCHAPLogin_& login)
{
    // The CHAP name arrives as UTF-8 and the index holds wide names. `hashed` is true because the
    // response is a CHAP digest over the identifier and the challenge.
    PersonalPtr user = CheckLogin(utf82ws(login.name), login.response, true, login.identifier, login.challenge);
    if (!user)
        return 0;
    const uint32_t computer = session.m_nID;
    std::shared_ptr<CVirtualDisk> disk;
    bool goOnline = false;
    {
        // The computer is claimed here, not in the posted online step, so
        // that two computers logging in at once cannot both pass.
        std::lock_guard<std::mutex> lock(user->m_mutex);
        // The same computer logging in again passes. Any other computer is refused while the claim
        // is held.
        if (user->m_nOnlineComputerID != 0 && user->m_nOnlineComputerID != computer)
            return 0;
        if (user->m_DiskStatus.m_nUseCount != 0)
        {
            // A holder such as a write-back job writes the disk: ask it to
            // stop and let the initiator try again, rather than give the
            // disk a second writer.
            const uint32_t id = user->m_nID;
            CiSCSIServer& server = m_Server;
            // The stop request runs on a connection service thread, not under the user mutex. It
            // captures the server by reference and the user ID by value.
            boost::asio::post(server.NextConnectionService(),
                              [&server, id] { server.StopWriteDiskThread(0, 0, id, 0, nullptr); });
            ORVANE_LOG(L"CPersonalManager CheckConnectLogin, personal disk of user " << id
                                                                                      << L" is held, login refused");
            return 0;
        }
        // The claim is set before the disk is opened. The read and write ticks are reset only when
        // the open left a disk.
        user->m_nOnlineComputerID = computer;
        user->OpenPersonalDisk_();
        if (user->m_pDisk)
        {
            user->m_pDisk->m_ReadTick.Reset();
            user->m_pDisk->m_WriteTick.Reset();
        }
        disk = user->m_pDisk;
        // A login while the user is already online posts no online step.
        goOnline = !user->m_bOnline;
    }
    // The session receives the disk outside the user mutex. The disk may be empty if the open
    // produced none.
    session.SetPersonalDisk(disk);
    if (goOnline)
    {
        const uint32_t ip = session.m_dwClientIP;
        // The posted lambda holds a copy of the PersonalPtr, so the user survives until the step
        // runs. It passes claimed = true.
        boost::asio::post(m_Server.NextConnectionService(),
                          [this, user, ip, computer] { ChangeOnline(user, 1, ip, computer, true); });
    }
    return 1;
}

int CPersonalManager::OnlineUser_(const PersonalPtr& user, uint8_t online, uint32_t ip, uint32_t computerID)
{
    return ChangeOnline(user, online, ip, computerID, false);
}

// A typical late step: a login claims computer 7 and posts the online step, then computer 7 goes
// offline first. That offline call finds the user already offline and clears the claim to 0. The
// posted step then sees 0 != 7 and returns 0.
int CPersonalManager::ChangeOnline(const PersonalPtr& user, uint8_t online, uint32_t ip, uint32_t computerID,
                                   bool claimed)
{
    if (!user)
        return 0;
    boost::json::object notice;
    bool saved;
    {
        std::lock_guard<std::mutex> lock(user->m_mutex);
        if (online == user->m_bOnline)
        {
            // A computer that leaves before its posted online step ran
            // gives its claim back.
            if (!online)
                user->m_nOnlineComputerID = 0;
            return 1;
        }
        // The claim went with its computer (or to another): the step is late.
        if (claimed && user->m_nOnlineComputerID != computerID)
            return 0;
        // SetOnline_ fills `notice` and reports whether the change was saved.
        saved = user->SetOnline_(online, ip, computerID, &notice);
    }
    // The edit callback and web notice follow only a saved change. The online callback follows
    // every real change, saved or not, but 1 is returned only when saved.
    if (saved)
        OnEditUser_(user, &notice);
    if (m_OnPersonalOnline)
    {
        _userstatus status;
        user->SetUserStatus(&status);
        m_OnPersonalOnline(&status);
    }
    return saved ? 1 : 0;
}

int CPersonalManager::OfflineUser(uint32_t id)
{
    PersonalPtr user = GetUser(id);
    if (!user)
        return 0;
    // Goes through the unclaimed path, so an offline request is never refused as late.
    return OnlineUser_(user, 0, 0, 0);
}

void CPersonalManager::OnEditUser_(const PersonalPtr& user, boost::json::object* notice)
{
    if (!user)
        return;
    if (m_OnEditPersonal)
    {
        _personalinfo info;
        user->SetUserInfo(&info);
        m_OnEditPersonal(&info);
    }
    // A null notice informs the console only. Editing callers pass null when the result goes back
    // in their reply object instead.
    if (notice)
        m_Notices.PostChangeNotice(*notice, 1, "editpersonalresponse", "editpersonal");
}

bool CPersonalManager::ChangePassword(uint32_t id, const std::wstring& oldPassword, const std::wstring& newPassword)
{
    PersonalPtr user = GetUser(id);
    // An unknown ID yields false, the same answer as a wrong old password.
    return user && user->ChangePassword(oldPassword, newPassword);
}

int CPersonalManager::StatusGetUserAll(StatusCallback callback, void* context, int online)
{
    // A null callback returns 1 without walking the users.
    if (!callback)
        return 1;
    SharedLock lock(m_Lock);
    // One _userstatus is reused for every row, so the callback has to copy whatever it keeps. An
    // `online` of -1 lists every user; any other value lists only users whose m_bOnline equals it.
    _userstatus status;
    for (const PersonalPtr& user : m_Users.get<SESSION_ID>())
    {
        user->SetUserStatus(&status);
        if (online == -1 || status.m_bOnline == online)
            callback(&status, context);
    }
    return 1;
}
