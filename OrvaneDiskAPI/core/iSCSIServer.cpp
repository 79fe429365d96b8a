#include "OrvaneDiskAPI/core/iSCSIServer.h"

#include <algorithm>

#include "OrvaneDiskAPI/api/DiskFileApi.h"

CiSCSIServer::CiSCSIServer()
    : m_pSectorPool(std::make_shared<CSector4KPool>()),
      m_pIOServicePool(std::make_shared<CThreadManager>(1)),
      m_pJobPool(std::make_shared<CThreadManager>(1)),
      m_ConnectManager(*this, m_pIOServicePool->get_standalone_io_service())
{
    m_Option.SetCapacityProbe(MakeDiskCapacityProbe(*this));
}

CiSCSIServer::CiSCSIServer(const boost::filesystem::path& programFolder)
    : m_Option(programFolder),
      m_pSectorPool(std::make_shared<CSector4KPool>()),
      m_pIOServicePool(std::make_shared<CThreadManager>(1)),
      m_pJobPool(std::make_shared<CThreadManager>(1)),
      m_ConnectManager(*this, m_pIOServicePool->get_standalone_io_service())
{
    m_Option.SetCapacityProbe(MakeDiskCapacityProbe(*this));
}

CiSCSIServer::~CiSCSIServer()
{
    // Jobs still running hold disks that point back here: stop them first.
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        for (auto& job : m_WriteBackList)
            job->m_nAbort = 1;
    }
    m_pJobPool->join_all();
    m_pIOServicePool->join_all();
}

int CiSCSIServer::ChangeServiceStatus(int status)
{
    if (m_StatusListener1)
        m_StatusListener1(status);
    if (m_StatusListener2)
        m_StatusListener2(status);
    return 1;
}

bool CiSCSIServer::StartRecycleThread(const JobPtr& job)
{
    if (!job)
        return false;
    boost::mutex::scoped_lock lock(m_Mutex);
    if (m_pJobPool->worksize() < m_WriteBackList.size() + 2)
        m_pJobPool->StartIOThread();
    const write_back_para& p = job->m_Para;
    if (FindWriteDiskCommand_(p.SystemDiskID, p.ComputerID, p.PersonalID, p.WriteType))
        return false;
    m_WriteBackList.push_back(job);
    return true;
}

CiSCSIServer::JobPtr CiSCSIServer::FindWriteDiskCommand_(uint32_t disk, uint32_t computer, uint32_t personal,
                                                        int kind)
{
    for (auto& job : m_WriteBackList)
        if (job->HasKey(disk, computer, personal, kind))
            return job;
    return nullptr;
}

bool CiSCSIServer::EraseWritebackPara(const JobPtr& job)
{
    boost::mutex::scoped_lock lock(m_Mutex);
    auto it = std::find(m_WriteBackList.begin(), m_WriteBackList.end(), job);
    if (it == m_WriteBackList.end())
        return false;
    m_WriteBackList.erase(it);
    return true;
}

bool CiSCSIServer::StopWriteDiskThread(uint32_t disk, uint32_t computer, uint32_t personal, int kind, JobPtr* out)
{
    JobPtr job;
    {
        boost::mutex::scoped_lock lock(m_Mutex);
        job = FindWriteDiskCommand_(disk, computer, personal, kind);
    }
    if (!job)
        return false;
    job->m_nAbort = 1;
    if (out)
        *out = job;
    return true;
}

size_t CiSCSIServer::WriteBackCount()
{
    boost::mutex::scoped_lock lock(m_Mutex);
    return m_WriteBackList.size();
}

boost::asio::io_context& CiSCSIServer::NextConnectionService()
{
    return m_pIOServicePool->GetIOService(m_pIOServicePool->GetNextServiceId());
}

std::string CiSCSIServer::GetOptionUtf8(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_Option.m_Mutex);
    return m_Option.m_pOption ? m_Option.m_pOption->GetItemDataUtf8(id) : std::string();
}

int64_t CiSCSIServer::GetOptionVal(uint32_t id)
{
    boost::mutex::scoped_lock lock(m_Option.m_Mutex);
    return m_Option.m_pOption ? m_Option.m_pOption->GetItemDataVal(id) : 0;
}

void CiSCSIServer::clear()
{
    m_pJobPool->join_all();
    m_pSectorPool->Unload();
}
