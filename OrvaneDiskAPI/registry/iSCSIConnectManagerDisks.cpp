// The disks of computers: mounting and unmounting a disk for an address,
// a system disk added or switched, and the disk manager's side (a disk
// deleted or edited, waiting until no logical unit holds a deleted disk).
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include <thread>

#include <boost/asio/steady_timer.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/ListDataBytes.h"

using U = CListDataUser;
using I = _userinfo;
using namespace listdata_bytes;

namespace
{
// Maps mounting and unmounting a disk for a computer address onto the computer registry. A mount
// rewrites or creates the computer record through the scratch-row helpers below and hands it to
// EditUser or AddUser. An unmount closes the session and may schedule the computer's deletion.
// System-disk changes go through the session records. The disk manager's side walks every session
// under the registry lock m_UserMutex, taking each session's m_Mutex inside it, and CheckLunClosed
// polls those sessions until no logical unit holds a listed disk.
constexpr uint32_t kLoopback = 0x7F000001u;
constexpr int kLunClosedPasses = 30;

// Built once on the first call, as a function-local static, and shared by every caller; it only
// serves to make scratch rows and read images from them.
const CListDataUser& ScratchTable()
{
    static const CListDataUser table;
    return table;
}

// The session's settings as a scratch row; empty when no image is built.
TreeListItemPtr SessionRow(CiSCSISession& session)
{
    std::vector<uint8_t> image;
    {
        // The image is built under the session's own lock, so it is one consistent snapshot; the
        // row is made from it after the lock is released.
        boost::mutex::scoped_lock lock(session.m_Mutex);
        if (!session.SetUserInfo(image))
            return TreeListItemPtr();
    }
    TreeListItemPtr row = ScratchTable().NewListDataItem();
    return CListDataUser::SetItemData(row, image) ? row : TreeListItemPtr();
}

std::vector<uint8_t> ImageOf(const TreeListItemPtr& row)
{
    std::vector<uint8_t> image;
    // A null row and a failed read both give an empty vector, which every caller here treats as
    // failure.
    if (!row || !CListDataUser::GetItemData(row, image))
        image.clear();
    return image;
}

// The lowest unit manager a session has: the logical units it serves.
std::shared_ptr<CSCSILunManager> UnitsOf(CiSCSISession& session)
{
    // Null when the session has no unit manager or its manager is not a CSCSILunManager.
    return std::dynamic_pointer_cast<CSCSILunManager>(session.m_pLunManager);
}
}  // namespace

int CiSCSIConnectManager::MountDisk(uint32_t diskId, uint32_t ip)
{
    return AddUserForMountDisk(diskId, ip);
}

int CiSCSIConnectManager::AddUserForMountDisk(uint32_t diskId, uint32_t ip)
{
    SessionPtr session;
    {
        // The registry lock covers only the lookup and is released before EditUser or AddUser,
        // which take m_UserMutex themselves; a boost::mutex is not recursive.
        boost::mutex::scoped_lock lock(m_UserMutex);
        session = FindByIP_(ip, 0);
    }
    // A computer that exists keeps its name, MAC, personal disk and the
    // rest: only the disks and the super-user mode change.
    TreeListItemPtr row = session ? SessionRow(*session) : ScratchTable().NewListDataItem();
    if (!row)
        return 0;
    if (!session)
    {
        // A new computer gets the address text as both name and IP, which meets the name-and-IP
        // check that AddUser's ReadRecord makes.
        row->SetItemData(U::kName, ip2wstring(ip));
        row->SetItemData(U::kIP, ip2wstring(ip));
    }
    // The disk replaces the whole system-disk list rather than joining it, the disk list is set to
    // the text 0, and the save-data mode is set to 1.
    row->SetItemData(U::kSystemDisk, std::to_wstring(diskId));
    row->SetItemData(U::kDisks, L"0");
    row->SetItemDataVal(U::kSaveData, 1);
    std::vector<uint8_t> record = ImageOf(row);
    if (record.empty())
        return 0;
    // An existing computer is edited with saveNow 1; any status other than success is reported as
    // 0.
    const int status = session ? EditUser(record, 1, nullptr) : AddUser(record, nullptr);
    return status == ERRORSTATUS_SUCCESS ? 1 : 0;
}

int CiSCSIConnectManager::UnmountDisk(uint32_t diskId, uint32_t ip, int mode)
{
    SessionPtr session;
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        session = FindByIP_(ip, 0);
    }
    // An address with no computer counts as done and returns 1.
    if (!session)
        return 1;
    if (mode == 2)
    {
        // In mode 2 the loopback address with a nonzero disk is left alone; otherwise the
        // refuse-login flag is set under the session lock before Close(true), and EditUser reads
        // that flag as a save in progress.
        if (ip == kLoopback && diskId != 0)
            return 1;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            session->m_byEventFlags |= CiSCSISession::kEventRefuseLogin;
        }
        session->Close(true);
    }
    else if (mode == 0)
    {
        // Only the ID is kept for the delayed delete, so DelUser looks the computer up again when
        // the timer fires and refuses it if it is online by then.
        const uint32_t id = session->m_nID;
        session->Close(false);
        DelWriteBackFile_(*session);
        // The delete waits on a timer of pool B, not on a pool thread.
        auto timer = std::make_shared<boost::asio::steady_timer>(
            m_Server.GetJobPool()->GetIOService(m_Server.GetJobPool()->GetNextServiceId()), m_UnmountDeleteDelay);
        // The lambda holds the timer's shared_ptr, which keeps the timer alive until it fires; a
        // cancelled or failed wait skips the delete.
        timer->async_wait([this, timer, id](const boost::system::error_code& error) {
            if (!error)
                DelUser(id, nullptr);
        });
    }
    // Modes other than 0 and 2 change nothing, and every path of this method returns 1.
    return 1;
}

int CiSCSIConnectManager::AddSystemDiskToUser(uint32_t diskId, CiSCSISession* session)
{
    if (!session)
        return 0;
    TreeListItemPtr row = SessionRow(*session);
    if (!row)
        return 0;
    // The set drops duplicates, so adding a disk that is already listed writes back the same IDs.
    std::set<uint32_t> ids = SplitIDs(row->GetItemData(U::kSystemDisk), L";");
    ids.insert(diskId);
    row->SetItemData(U::kSystemDisk, JoinIDs(ids));
    std::vector<uint8_t> record = ImageOf(row);
    return !record.empty() && EditUser(record, 1, nullptr) == ERRORSTATUS_SUCCESS ? 1 : 0;
}

int CiSCSIConnectManager::ChangeSysDisk(uint32_t oldDiskId, uint32_t newDiskId, const SessionPtr& session)
{
    // With a session given, only that session changes, with third argument 1 and no save of the
    // options here; without one, every session is visited with 0 and the options are saved once,
    // after the registry lock is released.
    if (session)
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        return session->ChangeSysDisk_(oldDiskId, newDiskId, 1);
    }
    int result = 0;
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        for (const SessionPtr& each : m_Sessions.get<SESSION_ID>())
        {
            boost::mutex::scoped_lock sessionLock(each->m_Mutex);
            // Each pass overwrites result, so the return is the last session's outcome, or 0 when
            // there are no sessions.
            result = each->ChangeSysDisk_(oldDiskId, newDiskId, 0);
        }
    }
    m_Server.m_Option.Save();
    return result;
}

void CiSCSIConnectManager::DelLun(uint32_t diskId, bool forget, uint32_t skipComputer)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    // The sessions' DelLun runs under the registry lock only, without their m_Mutex; forget
    // becomes 1 or 0 and the session whose ID is skipComputer is left out.
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
        if (session->m_nID != skipComputer)
            session->DelLun(diskId, forget ? 1 : 0);
}

void CiSCSIConnectManager::OnEditLun(uint32_t diskId)
{
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        bool boots;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            // Only the membership test holds the session lock; it is dropped before the hooks
            // because AfterEditUser_ takes the same non-recursive m_Mutex.
            boots = session->GetSystemIDset().count(diskId) != 0;
        }
        if (!boots)
            continue;
        // Runs the same hook pair as an edit of the system disk; passing nullptr picks the pointer
        // overload, so no web notice is pushed.
        BeforeEditUser_(session, USERCHANGE_SYSTEMDISK);
        AfterEditUser_(session, USERCHANGE_SYSTEMDISK, std::wstring(), nullptr);
    }
}

bool CiSCSIConnectManager::CheckLunClosed(std::list<std::shared_ptr<CVirtualDisk>> disks)
{
    // There are at most kLunClosedPasses passes. Each pass drops every disk that no session's unit
    // manager still reports through CheckLun, and a pause follows while any disks remain. Example:
    // a disk still held in the first two passes is dropped in the third, after two pauses.
    for (int pass = 0; pass < kLunClosedPasses && !disks.empty(); ++pass)
    {
        for (auto it = disks.begin(); it != disks.end();)
        {
            bool held = false;
            {
                // The registry lock is taken and dropped for each disk, so the sessions may change
                // between one disk and the next.
                boost::mutex::scoped_lock lock(m_UserMutex);
                for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
                {
                    boost::mutex::scoped_lock sessionLock(session->m_Mutex);
                    auto units = UnitsOf(*session);
                    if (units && *it && units->CheckLun((*it)->m_nID))
                    {
                        held = true;
                        break;
                    }
                }
            }
            // A null entry is never reported as held, so it is erased in the first pass.
            it = held ? std::next(it) : disks.erase(it);
        }
        if (disks.empty())
            break;
        // m_fnLunClosedPause, when set, replaces the one-second sleep.
        if (m_fnLunClosedPause)
            m_fnLunClosedPause();
        else
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // The disks still listed are released with the list all the same.
    return disks.empty();
}
