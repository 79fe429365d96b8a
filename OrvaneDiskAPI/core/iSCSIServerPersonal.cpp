// The server core's hand-out of disks by ID and its personal-user registry.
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
        PersonalPtr user = m_pPersonalManager ? m_pPersonalManager->GetUser(id) : nullptr;
        return user ? user->HoldDisk() : nullptr;
    }
    default:
        return m_fnGetManagedDisk ? m_fnGetManagedDisk(id) : nullptr;
    }
}

void CiSCSIServer::CloseDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (!disk || !m_pPersonalManager)
        return;
    if (disk->m_nOpenKind != DISK_OPEN_USER_IMAGE && disk->m_nOpenKind != DISK_OPEN_USER_CHILD)
        return;
    if (PersonalPtr user = m_pPersonalManager->GetUser(disk->m_nID))
        user->ReleaseDisk();
}

CPersonalManager& CiSCSIServer::MakePersonalManager(CChangeNoticeSink& notices)
{
    m_pPersonalManager = std::make_unique<CPersonalManager>(*this, notices);
    return *m_pPersonalManager;
}
