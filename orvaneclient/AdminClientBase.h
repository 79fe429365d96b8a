// CAdminClientBase, the desktop program's variant: the owner of its one
// message connection to the local client service. Another layout than the
// client service's class of the same name; the two are never linked into
// one program.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/records/ListDataDisk.h"

class CAdminConnection;
class CAdminMsg;
class CMarkup;

class CAdminClientBase
{
public:
    CAdminClientBase() : m_LogSystem(false) {}
    virtual ~CAdminClientBase() = default;
    CAdminClientBase(const CAdminClientBase&) = delete;
    CAdminClientBase& operator=(const CAdminClientBase&) = delete;

    virtual bool Start(int flag) = 0;
    virtual bool Stop() = 0;
    virtual bool OnShutdown() = 0;
    virtual bool StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool accepted);
    virtual void CloseAdminConnect(std::shared_ptr<CAdminConnection> connection) {}
    virtual bool handle_message(const std::shared_ptr<CAdminMsg>& msg, CAdminConnection* connection) { return false; }
    virtual bool OnSecondTime(CAdminConnection* connection) { return true; }
    virtual ISCSI_PARAMETER_* GetPIscsiParameter() { return nullptr; }

    // Rebuilds the adapter list (30 attempts while it stays empty) and logs it.
    void InitAdapter();
    // The adapter holding the connection's local address, else the first.
    boost::shared_ptr<AdapterNetwork> GetLoginAdapterNetwork(CAdminConnection* connection);
    bool ImportDiskList(CMarkup& xml);
    bool ExportDiskList(CMarkup& xml, int all);

    // Seam of InitAdapter: one read of the machine's adapters, one pause.
    virtual void ReadAdapters(CAdapterInfo& info);
    virtual void SleepSeconds(unsigned seconds);

    uint32_t m_dwStatus = 0;
    uint32_t m_bRunAsService = 0;
    std::wstring m_sStatusText;
    CLogSystem m_LogSystem;
    User_Status m_UserStatus;
    std::set<uint32_t> m_DiskIDs1;
    std::set<uint32_t> m_DiskIDs2;
    std::set<uint32_t> m_DiskIDs3;
    uint32_t m_dwFirstSystemDisk = 0;
    CListDataDisk m_DiskList;
    CAdapterInfo m_AdapterInfo;
};
