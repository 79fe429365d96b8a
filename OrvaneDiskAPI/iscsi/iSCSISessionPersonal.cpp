// The personal user's disk of a computer session.
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"

void CiSCSISession::SetPersonalDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (disk == m_PersonalUserDisk)
        return;
    // Another user's disk, or none: the user logged in here so far leaves.
    DropPersonalUser_();
    m_PersonalUserDisk = disk;
}
