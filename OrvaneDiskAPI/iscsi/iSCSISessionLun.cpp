// The disk side of a computer's session: which disks it is served and with
// which write behaviour, its logical units opened and closed with its iSCSI
// side, its personal disk, its write-back files, its disk lists and the
// questions about them.
#include <algorithm>
#include <ctime>
#include <shared_mutex>

#include <boost/filesystem/path.hpp>
#include <boost/thread/locks.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/CaseInsensitive.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
// The server's disk tree as the units are built from it: depth-first, a
// disk before its restore points, under the disk manager's shared lock.
class CDiskTreeSource : public CLunDiskSource
{
public:
    explicit CDiskTreeSource(CVirDiskManager& disks) : m_Disks(disks) {}
    void ForEachDisk(const std::function<void(std::shared_ptr<CVirtualDisk>&)>& visit) override
    {
        m_Disks.for_each_all([&](const CVirDiskManager::Path&, const CVirDiskManager::DiskPtr& disk) {
            std::shared_ptr<CVirtualDisk> held = disk;
            visit(held);
            return true;
        });
    }

private:
    CVirDiskManager& m_Disks;
};

// A computer's own unit manager: over the server's disks, its mode-3
// caches handed to the server's automatic save.
class CSessionLunManager : public CSCSILunManager
{
public:
    explicit CSessionLunManager(CiSCSIServer& server) : CSCSILunManager(server, &m_Tree), m_Tree(server.m_VirDiskManager)
    {
        m_fnSaveWriteBackAuto = [&server](LunPtr unit, std::shared_ptr<CiSCSISession> session, uint8_t confirm,
                                          std::wstring name) {
            server.SaveWriteBackAuto(std::move(unit), std::move(session), confirm, std::move(name));
        };
    }

private:
    CDiskTreeSource m_Tree;
};

bool SameText(const std::wstring& a, const std::wstring& b)
{
    return a.size() == b.size() && wstring2icmp(a, b) == 0;
}
}  // namespace

std::shared_ptr<CSCSILunManager> CiSCSISession::LunManager()
{
    if (!m_pLunManager)
        m_pLunManager = std::make_shared<CSessionLunManager>(m_Server);
    return std::dynamic_pointer_cast<CSCSILunManager>(m_pLunManager);
}

// ---- opening and closing the units ----------------------------------------------

void CiSCSISession::FillLunPara_(lun_open_para_& para, bool wholeSystemList)
{
    para.m_nComputerID = m_nID;
    para.m_bSuperUser = m_Param.m_bSuperUser;
    para.m_bUnrestore = m_Param.m_bUnrestore;
    para.m_nWriteBackFolder = m_byWriteBack;
    // Boot modes 3 and 5 serve no system disk; the write-back files of
    // those disks are still the computer's.
    const bool noSystem = m_Param.m_nDisableBoot == 3 || m_Param.m_nDisableBoot == 5;
    para.m_sSystemDiskIDs = (noSystem && !wholeSystemList) ? std::wstring() : m_sSystemDiskIDs;
    para.m_sClientDiskIDs = m_sClientDiskIDs;
    para.m_sClientIP = ip2wstring(m_dwClientIP);
}

int CiSCSISession::OpenLunManager(int keep)
{
    std::shared_ptr<CSCSILunManager> units = LunManager();
    if (!units)
        return 0;
    auto para = std::make_shared<lun_open_para_>();
    FillLunPara_(*para, false);
    para->m_bDirectlyWrite = m_Server.GetOptionVal(OPT_DirectlyWrite) != 0 ? 1 : 0;
    para->m_bKeepWriteBack = keep ? 1 : 0;
    if (m_PersonalDiskStatus.m_nUseCount != 0)
    {
        // A management job on the personal disk gives way to the computer.
        m_Server.PostJob([server = &m_Server, id = m_nID] { server->StopWriteDiskThread(0, id, 0, 0, nullptr); });
    }
    OpenPersonalDisk(false);
    if (m_PersonalDisk)
        para->m_sPersonalDiskPath = m_PersonalDisk->GetDiskPath();
    para->m_PersonalDisk = m_PersonalDisk;
    para->m_PersonalUserDisk = m_PersonalUserDisk;
    if (m_Param.m_nBootLun != -1)
        units->m_nLoginLun = m_Param.m_nBootLun;
    return units->Open(para.get());
}

int CiSCSISession::CloseLunManager(int dropPersonalUser)
{
    ClosePersonalDiskOffline();
    if (dropPersonalUser && m_PersonalUserDisk)
    {
        if (m_PersonalUserDisk->IsOpen())
            m_Server.PostJob([server = &m_Server, id = m_PersonalUserDisk->m_nID] {
                server->m_PersonalManager.OfflineUser(id);
            });
        m_PersonalUserDisk.reset();
    }
    const uint8_t mode = m_Param.m_bSuperUser;
    if (std::shared_ptr<CSCSILunManager> units = LunManager())
    {
        boost::unique_lock<boost::shared_mutex> lock(units->m_LunMutex);
        units->Close_(mode, (m_byEventFlags & kEventSaveRestorePoint) ? 1 : 0, this, m_sRestorePointName);
    }
    if (mode == 3)
        LeaveSaveMode_();
    return 0;
}

void CiSCSISession::LeaveSaveMode_()
{
    // Back to normal mode once the caches are handed to the save; the edit
    // hook runs under the registry lock like every other.
    m_Param.m_bSuperUser = 0;
    SaveAndNotify_(USERCHANGE_SAVEDATA);
}

// ---- the personal disk -------------------------------------------------------------

bool CiSCSISession::OpenPersonalDisk(bool)
{
    const std::wstring& path = m_PersonalDiskStatus.m_sPersonDisk;
    if (path.empty())
        return false;
    if (m_PersonalDisk && m_PersonalDisk->IsOpen())
        return false;
    if (!m_PersonalDisk)
        m_PersonalDisk = std::make_shared<CVirtualDisk>(m_Server);
    _diskpara para;
    int format = 0;
    Get_DiskFile_Type(boost::filesystem::path(path), &format);
    para.Type = uint8_t(format);
    para.OpenKind = DISK_OPEN_PERSONAL;
    para.IsSystemDisk = 0;
    para.ID = m_nID;
    para.DiskPath = path;
    para.Name = boost::filesystem::path(path).stem().wstring();
    para.ClientLetter = uint32_t(m_PersonalDiskStatus.m_nPersonDiskLetter);
    return m_PersonalDisk->Open(&para) == 1;
}

void CiSCSISession::ClosePersonalDiskOffline()
{
    if (!m_PersonalDisk || !m_PersonalDisk->IsOpen())
        return;
    const int64_t written = m_PersonalDisk->m_WriteTick.GetCount() * 512;
    const std::wstring path = m_PersonalDisk->GetDiskPath();
    if (m_PersonalDiskStatus.m_nUseCount == 0)
        m_PersonalDisk->Close(false, false, nullptr);
    int64_t t = LastWriteTime(boost::filesystem::path(path));
    // A disk written within the second its time was recorded still shows a change.
    if (t == m_PersonalDiskStatus.m_tLastWriteTime && written > 0)
    {
        const std::time_t now = std::time(nullptr);
        t = LastWriteTime(boost::filesystem::path(path), now) ? int64_t(now) : m_PersonalDiskStatus.m_tLastWriteTime;
    }
    if (SameText(m_PersonalDiskStatus.m_sPersonDisk, path))
        m_Server.PostJob([server = &m_Server, id = m_nID, t] { server->UpdateVirDiskLastWriteTime(id, 1, t); });
}

// ---- write-back files and disk removal ------------------------------------------------

int CiSCSISession::DelWriteBackFile()
{
    std::shared_ptr<CSCSILunManager> units = LunManager();
    if (!units)
        return 0;
    lun_open_para_ para;
    FillLunPara_(para, true);
    return units->DelWriteDiskFile(&para, this, m_sRestorePointName);
}

// ---- questions -------------------------------------------------------------------------

int CiSCSISession::HaveGameDisk()
{
    return m_Server.m_VirDiskManager.CheckGameDiskID(SplitIDs(m_sClientDiskIDs, L";")).empty() ? 0 : 1;
}

int CiSCSISession::CheckSystemImageLevel()
{
    const int64_t limit = m_Server.GetOptionVal(OPT_RestorepointLevel);
    if (limit == 0)
        return 1;
    int result = 0;
    CVirDiskManager& disks = m_Server.m_VirDiskManager;
    for (uint32_t id : GetSystemIDset())
    {
        CVirDiskManager::Path path;
        bool found = false;
        {
            std::shared_lock lock(disks.m_Lock);
            found = disks.GetTree_().find_tree(id, path).first;
        }
        if (!found)
            continue;
        if (CVirDiskManager::Tree::GetPathLevel(path) >= limit)
            return 0;
        result = 1;
    }
    return result;
}
