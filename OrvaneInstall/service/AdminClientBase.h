// CAdminClientBase: the owner of the client service's message connections.
// A connection asks its owner through the virtual slots below; a slot left
// at its default means the owner takes no interest. The desktop program has
// a variant of its own with another layout: the two are never linked
// together.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include <boost/shared_ptr.hpp>

#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/HardwareInfo.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/records/ListDataDisk.h"

class CAdminConnection;
class CAdminMsg;
class CMarkup;

// Bits of the step-flags word: each marks a one-shot step as done; a step
// clears its own bit to run again.
enum CLIENT_STEP_FLAG : uint32_t
{
    kStepNameServers = 0x1,
    kStepDiskCache = 0x2,
    kStepDenyUsb = 0x4,
    kStepDomain = 0x10,
    kStepUploadStarted = 0x20,
    kStepGameDisk = 0x40,
    kStepBootParam80 = 0x80,
    kStepUserProfile = 0x100,
    kStepPersonalDisk = 0x200,
    kStepBootParam400 = 0x400,
    kStepNetwork800 = 0x800,
    kStepStarted = 0x1000,
    kStepCommand2000 = 0x2000,
    kStepReport4000 = 0x4000,
};

class CAdminClientBase
{
public:
    CAdminClientBase() = default;
    virtual ~CAdminClientBase() = default;
    CAdminClientBase(const CAdminClientBase&) = delete;
    CAdminClientBase& operator=(const CAdminClientBase&) = delete;

    virtual bool Start(int run) = 0;
    virtual bool Stop() = 0;
    virtual bool OnShutdown() = 0;
    virtual bool StartAdminConnect(std::shared_ptr<CAdminConnection> connection, bool accepted);
    virtual void CloseAdminConnect(std::shared_ptr<CAdminConnection> connection) {}
    // 0: not handled.
    virtual int handle_message(std::shared_ptr<CAdminMsg> msg, CAdminConnection* connection) { return 0; }
    // True: keep reconnecting.
    virtual bool OnAdminConnectTimeout(std::shared_ptr<CAdminConnection> connection, bool timedOut) { return true; }
    virtual ISCSI_PARAMETER_* GetPIscsiParameter() { return nullptr; }

    // The adapter that carries the connection: the one holding its local
    // address, else the first; null without adapters.
    boost::shared_ptr<AdapterNetwork> GetLoginAdapterNetwork(CAdminConnection* connection);

    // The disk list of message 78: replaced from / appended to the document.
    // Import is true when the document held the disk table.
    bool ImportDiskList(CMarkup& xml);
    // all 0: system disks of the system chain and the data disks only.
    bool ExportDiskList(CMarkup& xml, int all);

    uint32_t m_dwStepFlags = 0;
    uint32_t m_dwFirstSystemDisk = 0;
    int m_bRunAsService = 1;
    CLogSystem m_LogSystem;
    User_Status m_UserStatus;
    std::set<uint32_t> m_DiskIDs1;
    std::set<uint32_t> m_DiskIDs2;
    std::set<uint32_t> m_DiskIDs3;
    CListDataDisk m_DiskList;
    CAdapterInfo m_AdapterInfo;

protected:
    // Re-reads the machine's adapters into m_AdapterInfo.
    virtual void RefreshAdapters();
};
