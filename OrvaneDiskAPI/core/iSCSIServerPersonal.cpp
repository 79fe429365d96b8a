// The server core's hand-out of disks by ID.
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

namespace
{
// Beyond this a personal disk refuses further holders.
constexpr uint32_t kMaxDiskHolders = 255;
}  // namespace

// Kind 1 is a computer's personal disk, kind 2 a personal user's disk, and any other kind a tree
// disk looked up by ID. Kind 1 opens the disk if needed and counts one more holder, refusing once
// the count reaches kMaxDiskHolders; CloseDisk takes that holder off again.
std::shared_ptr<CVirtualDisk> CiSCSIServer::GetDisk(uint32_t id, uint32_t kind)
{
    switch (kind)
    {
    case 1:
    {
        std::shared_ptr<CiSCSISession> pc = m_ConnectManager.GetUser(id);
        if (!pc)
            return nullptr;
        // The session's own open and close paths change the disk and its
        // count under this lock too.
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        pc->OpenPersonalDisk(false);
        if (!pc->m_PersonalDisk || !pc->m_PersonalDisk->IsOpen() ||
            pc->m_PersonalDiskStatus.m_nUseCount >= kMaxDiskHolders)
            return nullptr;
        ++pc->m_PersonalDiskStatus.m_nUseCount;
        return pc->m_PersonalDisk;
    }
    case 2:
    {
        PersonalPtr user = m_PersonalManager.GetUser(id);
        return user ? user->HoldDisk() : nullptr;
    }
    default:
        return m_VirDiskManager.GetLun(id);
    }
}

// The release is chosen by how the disk was opened, and tree disks need none. The holder count
// never drops below 0, and the disk closes only at zero holders with no iSCSI login.
void CiSCSIServer::CloseDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (!disk)
        return;
    switch (disk->m_nOpenKind)
    {
    case DISK_OPEN_PERSONAL:
    {
        std::shared_ptr<CiSCSISession> pc = m_ConnectManager.GetUser(disk->m_nID);
        if (!pc)
            return;
        boost::mutex::scoped_lock lock(pc->m_Mutex);
        if (pc->m_PersonalDiskStatus.m_nUseCount > 0)
            --pc->m_PersonalDiskStatus.m_nUseCount;
        // A computer with an iSCSI login still reads its disk.
        if (pc->m_PersonalDiskStatus.m_nUseCount == 0 && !(pc->m_byOnlineFlags & CiSCSISession::kOnlineIscsi) &&
            pc->m_PersonalDisk && pc->m_PersonalDisk->IsOpen())
            pc->m_PersonalDisk->Close(false, false, nullptr);
        return;
    }
    case DISK_OPEN_USER_IMAGE:
    case DISK_OPEN_USER_CHILD:
        if (PersonalPtr user = m_PersonalManager.GetUser(disk->m_nID))
            user->ReleaseDisk();
        return;
    default:
        return;
    }
}

// Maps the open kind back to the kind numbers GetDisk takes (1, 2 or 0). For a null disk both
// outputs are left untouched.
void CiSCSIServer::GetPersonalDiskID(const std::shared_ptr<CVirtualDisk>& disk, uint32_t* id, uint32_t* kind)
{
    if (!disk)
        return;
    if (id)
        *id = disk->m_nID;
    if (kind)
    {
        switch (disk->m_nOpenKind)
        {
        case DISK_OPEN_PERSONAL:
            *kind = 1;
            break;
        case DISK_OPEN_USER_IMAGE:
        case DISK_OPEN_USER_CHILD:
            *kind = 2;
            break;
        default:
            *kind = 0;
        }
    }
}
