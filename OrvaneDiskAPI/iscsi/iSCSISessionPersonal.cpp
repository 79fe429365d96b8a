// The personal user's disk of a computer session.
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

void CiSCSISession::SetPersonalDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (disk == m_PersonalUserDisk)
        return;
    if (m_byOnlineFlags & kOnlineIscsi)
        if (std::shared_ptr<CSCSILunManager> units = LunManager())
            units->ChangePersonalDisk(m_PersonalUserDisk, disk);
    // Another user's disk, or none: the user logged in here so far leaves.
    const auto& offline = m_Server.m_ConnectManager.m_Services.m_fnPersonalOffline;
    if (offline && m_PersonalUserDisk && m_PersonalUserDisk->IsOpen() &&
        (!disk || disk->m_nID != m_PersonalUserDisk->m_nID))
        m_Server.PostJob([offline, id = m_PersonalUserDisk->m_nID] { offline(id); });
    m_PersonalUserDisk = disk;
}
