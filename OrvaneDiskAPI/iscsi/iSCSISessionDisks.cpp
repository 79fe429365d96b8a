// The computer's disk lists as the administration changes them: a disk
// deleted or replaced, the write-back files dropped. Hooks that need the
// registry lock are posted to pool B.
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

#include <algorithm>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/foundation/stringlist.h"

int CiSCSISession::ChangeDiskIDs_(uint32_t oldID, uint32_t newID, std::wstring& list)
{
    std::list<uint32_t> ids = SplitIDs2List(list, L";");
    if (oldID == 0)
    {
        if (newID == 0)
            return 0;
        if (std::find(ids.begin(), ids.end(), newID) == ids.end())
        {
            ids.push_back(newID);
            list = JoinIDs(ids);
        }
        return 1;
    }
    if (oldID == newID || std::find(ids.begin(), ids.end(), oldID) == ids.end())
        return 0;
    if (newID == 0 || std::find(ids.begin(), ids.end(), newID) != ids.end())
        ids.remove(oldID);
    else
        std::replace(ids.begin(), ids.end(), oldID, newID);
    list = JoinIDs(ids);
    return 1;
}

int CiSCSISession::DelLun(uint32_t diskID, int updateLists)
{
    CiSCSIConnectManager& registry = m_Server.m_ConnectManager;
    boost::mutex::scoped_lock lock(m_Mutex);
    int closed = 0;
    if (auto units = std::dynamic_pointer_cast<CSCSILunManager>(m_pLunManager))
    {
        if (units->CheckLun(diskID))
            Close_(true);
        closed = units->DelLun(diskID);
    }
    const std::shared_ptr<CiSCSISession> self = shared_from_this();
    if (GetSystemIDset().count(diskID))
        registry.BeforeEditUser_(self, USERCHANGE_SYSTEMDISK);
    if (updateLists)
    {
        const int system = ChangeDiskIDs_(diskID, 0, m_sSystemDiskIDs);
        const int client = system ? 0 : ChangeDiskIDs_(diskID, 0, m_sClientDiskIDs);
        auto notice = std::make_shared<boost::json::object>();
        if ((system || client) && SaveToOption(0, 1, notice.get()))
        {
            const uint32_t flags = system ? USERCHANGE_SYSTEMDISK : USERCHANGE_DISKS;
            m_Server.PostJob([&registry, self, flags, notice] {
                boost::mutex::scoped_lock registryLock(registry.m_UserMutex);
                registry.AfterEditUser_(self, flags, std::wstring(), notice.get());
            });
        }
    }
    return closed;
}

int CiSCSISession::ChangeSysDisk_(uint32_t oldID, uint32_t newID, int save)
{
    CiSCSIConnectManager& registry = m_Server.m_ConnectManager;
    const std::shared_ptr<CiSCSISession> self = shared_from_this();
    std::wstring changed = m_sSystemDiskIDs;
    if (!ChangeDiskIDs_(oldID, newID, changed))
        return 0;
    registry.BeforeEditUser_(self, USERCHANGE_SYSTEMDISK);
    const std::wstring before = m_sSystemDiskIDs;
    m_sSystemDiskIDs = changed;
    auto notice = std::make_shared<boost::json::object>();
    const bool saved = SaveToOption(0, save, notice.get());
    if (!saved)
    {
        // The computer keeps the list it has on disk; its record in the
        // settings gets it back too, or the next save would store the change.
        m_sSystemDiskIDs = before;
        notice->clear();
        SaveToOption(0, 0, notice.get());
    }
    // What BeforeEditUser_ took down comes back either way.
    m_Server.PostJob([&registry, self, notice] {
        boost::mutex::scoped_lock registryLock(registry.m_UserMutex);
        registry.AfterEditUser_(self, USERCHANGE_SYSTEMDISK, std::wstring(), notice.get());
    });
    return saved ? 1 : 0;
}
