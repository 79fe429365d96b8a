// The server core's hand-out of disks by ID.
#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

std::shared_ptr<CVirtualDisk> CiSCSIServer::GetDisk(uint32_t id, uint32_t kind)
{
    switch (kind)
    {
    case 1:
        return nullptr;
    case 2:
    {
        PersonalPtr user = m_PersonalManager.GetUser(id);
        return user ? user->HoldDisk() : nullptr;
    }
    default:
        return m_VirDiskManager.GetLun(id);
    }
}

void CiSCSIServer::CloseDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (!disk || (disk->m_nOpenKind != DISK_OPEN_USER_IMAGE && disk->m_nOpenKind != DISK_OPEN_USER_CHILD))
        return;
    if (PersonalPtr user = m_PersonalManager.GetUser(disk->m_nID))
        user->ReleaseDisk();
}
