// Registry-wide limits of what one computer may do: a system disk is
// written in super-user mode 1 by one computer at a time, the upload
// permission is switched by computer ID, and at most UpdateCount computers
// run a local VHD update at once. Also the client program's disk deletion
// check and the two edit hooks that take no registry lock.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
std::set<uint32_t> DiskSet(const std::wstring& ids)
{
    return SplitIDs(ids, std::wstring(L";"));
}
}  // namespace

// ---- super-user disks --------------------------------------------------------

bool CiSCSIConnectManager::CanAddSuperUser(const std::wstring& diskIDs)
{
    const std::set<uint32_t> wanted = DiskSet(diskIDs);
    boost::mutex::scoped_lock lock(m_SuperUserMutex);
    for (uint32_t id : wanted)
        if (m_SuperUserDisks.count(id))
            return false;
    return true;
}

bool CiSCSIConnectManager::ClaimSuperUserDisks(uint32_t computerID, const std::wstring& diskIDs)
{
    const std::set<uint32_t> wanted = DiskSet(diskIDs);
    boost::mutex::scoped_lock lock(m_SuperUserMutex);
    for (uint32_t id : wanted)
    {
        if (m_SuperUserDisks.count(id))
        {
            ORVANE_LOG(L"Super user refused, disk ID:" << id << L" is held by another computer, computer ID:"
                                                       << computerID);
            return false;
        }
    }
    m_SuperUserDisks.insert(wanted.begin(), wanted.end());
    m_SuperUserClaims.insert(wanted.begin(), wanted.end());
    return true;
}

void CiSCSIConnectManager::ReleaseSuperUserDisks(const std::wstring& diskIDs)
{
    // The claim found none of these disks held and no one else can have
    // claimed them since: taking them out restores the set.
    const std::set<uint32_t> claimed = DiskSet(diskIDs);
    boost::mutex::scoped_lock lock(m_SuperUserMutex);
    for (uint32_t id : claimed)
    {
        m_SuperUserDisks.erase(id);
        m_SuperUserClaims.erase(id);
    }
}

void CiSCSIConnectManager::UpdateSuperUserCount()
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    {
        boost::mutex::scoped_lock superLock(m_SuperUserMutex);
        m_SuperUserClaims.clear();
    }
    std::set<uint32_t> disks;
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        // Mode and list change together under the session lock.
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        if (session->m_Param.m_bSuperUser != 1)
            continue;
        const std::set<uint32_t> own = DiskSet(session->m_sSystemDiskIDs);
        disks.insert(own.begin(), own.end());
    }
    boost::mutex::scoped_lock superLock(m_SuperUserMutex);
    // A claim made after its computer was read would otherwise be lost
    // until the next rebuild.
    disks.insert(m_SuperUserClaims.begin(), m_SuperUserClaims.end());
    m_SuperUserClaims.clear();
    m_SuperUserDisks.swap(disks);
}

// ---- upload permission ---------------------------------------------------------

bool CiSCSIConnectManager::EnableUploadUser(uint32_t id, int enable)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    SessionPtr session = GetUser_(id);
    if (!session)
        return false;
    // The bit shares its byte with bits changed under the session lock.
    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
    return session->EnableUploadUser(enable);
}

bool CiSCSIConnectManager::SwitchUploadUser_(uint32_t id)
{
    SessionPtr session = GetUser_(id);
    if (!session)
        return false;
    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
    return session->EnableUploadUser((session->m_byOnlineFlags & CiSCSISession::kUploadAllowed) ? 0 : 1);
}

bool CiSCSIConnectManager::SwitchUploadUsers(const std::set<uint32_t>& ids)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    bool result = false;
    for (uint32_t id : ids)
    {
        result = SwitchUploadUser_(id);
        if (!result)
            break;
    }
    return result;
}

// ---- local-update slots -----------------------------------------------------------

bool CiSCSIConnectManager::CheckLocalUpdateCountLimit(CiSCSISession* session)
{
    if (!session)
        return false;
    if (session->m_byEventFlags & CiSCSISession::kEventLocalUpdate)
        return true;
    const int64_t limit = m_Server.GetOptionVal(OPT_UpdateCount);
    boost::mutex::scoped_lock lock(m_StatMutex);
    if (limit != 0 && static_cast<int64_t>(m_LocalUpdateIDs.size()) >= limit)
        return false;
    m_LocalUpdateIDs.insert(session->m_nID);
    session->m_byEventFlags |= CiSCSISession::kEventLocalUpdate;
    ORVANE_LOG(L"Check Local Update Count Limit:" << limit << L",  Local Update Count:" << m_LocalUpdateIDs.size()
                                                  << L", bCanUpdate:" << 1 << L", Client IP: "
                                                  << ip2wstring(session->m_dwClientIP));
    return true;
}

void CiSCSIConnectManager::DelLocalUpateCount(std::shared_ptr<CiSCSISession> session)
{
    if (!session)
        return;
    boost::mutex::scoped_lock lock(m_StatMutex);
    if (m_LocalUpdateIDs.erase(session->m_nID) == 0)
        return;
    ORVANE_LOG(L"Delete Local Update Count:" << m_LocalUpdateIDs.size() << L", Client IP: "
                                             << ip2wstring(session->m_dwClientIP));
}

// ---- the client program's disk deletion ---------------------------------------------

bool CiSCSIConnectManager::IsOwnDiskOnly(const SessionPtr& session, uint32_t disk)
{
    if (!session || disk == 0)
        return false;
    // Deleting a disk deletes every disk below it: none of those may be
    // another computer's either. The tree is read first, under its own lock
    // alone.
    std::set<uint32_t> below{disk};
    m_Server.m_VirDiskManager.for_each_all([&](const CVirDiskManager::Path& path, const CVirDiskManager::DiskPtr& d) {
        if (d && SplitIDs(path.dump(), std::string(".")).count(disk))
            below.insert(d->m_nID);
        return true;
    });
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& computer : m_Sessions.get<SESSION_ID>())
    {
        boost::mutex::scoped_lock sessionLock(computer->m_Mutex);
        const std::set<uint32_t> system = DiskSet(computer->m_sSystemDiskIDs);
        const std::set<uint32_t> other = DiskSet(computer->m_sClientDiskIDs);
        if (computer == session)
        {
            if (!system.count(disk) && !other.count(disk))
                return false;
            continue;
        }
        for (uint32_t id : below)
            if (system.count(id) || other.count(id))
                return false;
    }
    return true;
}

// ---- edit hooks without the registry lock ------------------------------------------
