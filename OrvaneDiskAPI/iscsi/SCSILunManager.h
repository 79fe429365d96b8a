// CSCSILunManager: the logical units of one client computer. It builds
// the list of units from the server's disks and the computer's disk lists
// and personal disks (the LUN number is the position in the list; a
// removed unit keeps its slot), answers REPORT LUNS, routes every other
// SCSI command to its unit, and owns the PDU builders all units answer
// with. It also counts the 64 KiB blocks the computer's write caches grow
// by against the write-back limit, closes the units and deletes the
// computer's write-back files.
//
// Lock order: the session lock, then m_LunMutex, then the disk source's
// own lock. Commands take m_LunMutex shared for the lookup only; the
// session lock serialises a computer's commands.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/thread/shared_mutex.hpp>

#include "OrvaneDiskAPI/iscsi/LunOpenPara.h"
#include "OrvaneDiskAPI/iscsi/SCSIDef.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"

class CiSCSIServer;
class CiSCSIConnect;
class CiSCSIPDU;
class CSCSILun;
class CVirtualDisk;

// The server's disks as the units are built from them: the disk manager's
// tree, depth-first, a disk before its restore points. The implementer
// holds its own lock (shared) for the whole walk.
class CLunDiskSource
{
public:
    virtual ~CLunDiskSource() = default;
    virtual void ForEachDisk(const std::function<void(std::shared_ptr<CVirtualDisk>&)>& visit) = 0;
};

// Residual flags and count of an answer (O 0x04: the initiator expected
// too little; U 0x02: it expected more than came).
struct SCSI_RESIDUAL_
{
    uint8_t flags = 0;
    uint32_t count = 0;
};
// The residual of a command that moves `transfer` bytes against its
// Expected Data Transfer Length.
SCSI_RESIDUAL_ MakeResidual(uint32_t expected, uint64_t transfer);

class CSCSILunManager : public CSCSICommandSink
{
public:
    using LunPtr = std::shared_ptr<CSCSILun>;
    using PDUPtr = std::shared_ptr<CiSCSIPDU>;
    // The automatic save of a unit's write cache when a computer in
    // super-user mode 3 goes: run on the job pool with the unit and the session.
    using SaveWriteBack =
        std::function<void(LunPtr unit, std::shared_ptr<CiSCSISession> session, uint8_t newRestorePoint,
                           std::wstring name)>;

    static constexpr uint32_t kBlocksPerGiB = 16384;

    explicit CSCSILunManager(CiSCSIServer& server, CLunDiskSource* disks = nullptr);
    ~CSCSILunManager() override;
    CSCSILunManager(const CSCSILunManager&) = delete;
    CSCSILunManager& operator=(const CSCSILunManager&) = delete;

    // ---- building and closing
    int Open(lun_open_para_* para);
    int Open_Callback(std::shared_ptr<CVirtualDisk>& disk, const std::set<unsigned>& systemIDs,
                      const std::set<unsigned>& clientIDs, lun_open_para_* para);
    static bool Open_Sort(const LunPtr& a, const LunPtr& b, const std::list<unsigned>& order);
    // The caller holds m_LunMutex exclusively.
    // `saving`, when given, gets the paths of the caches handed to a posted save.
    void Close_(unsigned char mode, unsigned char newRestorePoint, CiSCSISession* session, const std::wstring& name,
                std::set<std::wstring>* saving = nullptr);
    int DelWriteDiskFile(lun_open_para_* para, CiSCSISession* session, const std::wstring& name);
    int DelWriteBack_Callback(std::shared_ptr<CVirtualDisk>& disk, const std::set<unsigned>& systemIDs,
                              const std::set<unsigned>& clientIDs, lun_open_para_* para, unsigned& failures,
                              const std::set<std::wstring>* keep = nullptr);

    // ---- commands and answers
    int ProcessSCSIcmd(CiSCSIConnect* connection, PDUPtr& pdu) override;
    int ProcessSCSIreportluns(CiSCSIConnect* connection, PDUPtr& command);

    // One Data-In with status GOOD, the StatSN taken from the connection.
    static int SendDataInPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command,
                             SCSI_RESIDUAL_ residual = {});
    static int SendDataInPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command, bool final,
                             unsigned char status, unsigned StatSN, unsigned ExpCmdSN, unsigned MaxCmdSN,
                             unsigned DataSN, unsigned BufferOffset, SCSI_RESIDUAL_ residual = {});
    static int SendSCSIResponsePdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command,
                                   unsigned char status, SCSI_RESIDUAL_ residual = {});
    static int SendR2TPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command, unsigned R2TSN,
                          unsigned BufferOffset, unsigned DesiredLength);
    // CHECK CONDITION with fixed-format sense, from a fresh PDU.
    static int SendCheckCondition(CiSCSIConnect* connection, const PDUPtr& command, scsi::SENSE_ sense);
    // A command (or its Data-Out) that fails: answered now when no more
    // data of it is on its way, else when its burst ends. The task entry goes.
    static int FailCommand(CiSCSIConnect* connection, const PDUPtr& pdu, scsi::SENSE_ sense);

    // ---- write accounting
    int CheckWriteSize_Callback(unsigned blocks);
    void ResetWriteback(int noLimit);

    // ---- queries and changes
    int CheckLun(unsigned diskID);
    LunPtr GetWriteCacheDisk(unsigned diskID);
    unsigned GetSystemDiskIDFromLogin();
    void ChangeSuperUser(unsigned char value);
    void Restart(int which);
    int DelLun(unsigned diskID);
    void ChangePersonalDisk(const std::shared_ptr<CVirtualDisk>& oldDisk, const std::shared_ptr<CVirtualDisk>& newDisk);
    // The units in LUN order (empty slots included), under the shared lock.
    std::vector<LunPtr> Units();

    CiSCSIServer& m_Server;
    CLunDiskSource* m_pDisks;
    SaveWriteBack m_fnSaveWriteBackAuto;
    std::vector<LunPtr> m_LunList;
    boost::shared_mutex m_LunMutex;
    int32_t m_nLoginLun = -1;
    uint32_t m_nWriteBlocks = 0;
    uint32_t m_nWriteBlockLimit = 0;
    std::wstring m_sSystemDiskIDs;
    std::wstring m_sClientDiskIDs;
    std::wstring m_sPersonalDiskPath;
    std::wstring m_sClientIP;

private:
    // The filter Open and DelWriteDiskFile share.
    static bool Admits(CVirtualDisk& disk, const std::set<unsigned>& systemIDs, const std::set<unsigned>& clientIDs);
    // The command of a LUN that has no open unit.
    int ProcessNoUnit_(CiSCSIConnect* connection, PDUPtr& pdu, uint32_t number);
};

// "%S-%d-%d%S": the write-cache file name of a computer's disk.
std::wstring WriteCacheName(const std::wstring& clientIP, uint32_t computerID, uint32_t diskID);
