// CSCSILun: one logical unit of one client computer: the disk it sees
// under one LUN number, the geometry reported for it and the SCSI command
// set of the target. A shared-disk unit opens a client disk of its own
// over a disk of the disk manager (reads from the shared image, writes to
// the computer's write cache or, in the direct-write cases, into the
// shared disk); a personal unit serves a personal disk itself.
//
// Every answer goes out through the PDU builders of CSCSILunManager. A
// failure of the command (a bad field, a range past the end, a disk error,
// a refused block) is a CHECK CONDITION with its sense; only the lack of a
// PDU to answer with is a failure of the connection (result 0).
//
// Runs under the computer's session lock and the connection mutex; holds
// no lock of its own. The reads and writes, VERIFY included, are in
// SCSILunIO.cpp.
#pragma once

#include <cstdint>
#include <memory>

#include "OrvaneDiskAPI/iscsi/SCSIDef.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

class CiSCSIServer;
class CiSCSIConnect;
class CiSCSIPDU;
class CVirtualDisk;
struct lun_open_para_;
struct ITT_ENTRY_;

class CSCSILun
{
public:
    static constexpr uint32_t kHeads = 255;
    static constexpr uint32_t kSectorsPerTrack = 63;

    explicit CSCSILun(CiSCSIServer& server);
    ~CSCSILun();
    CSCSILun(const CSCSILun&) = delete;
    CSCSILun& operator=(const CSCSILun&) = delete;

    int Open(std::shared_ptr<CVirtualDisk>& sharedDisk, lun_open_para_* para);
    int OpenPersonDisk(const std::shared_ptr<CVirtualDisk>& disk);
    void Close();
    int Restart();
    void Setdiskgeometry(unsigned sectorSize);

    int ProcessSCSIcmd(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, int lun);
    int ProcessSCSIStandard(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIinquiry(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, int lun);
    int ProcessSCSIModeSense(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIReadCapacity(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIReadCapacity16(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIRead(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIWrite(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIContinueWrite(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIReadToc(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    int ProcessSCSIUnsupport(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);
    // VERIFY(10)/(16): without BYTCHK a range check; with it, the data the
    // initiator sends is compared with the disk and nothing is written.
    int ProcessSCSIVerify(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu);

    // The unit's disk is a personal disk (open kinds 4 to 7).
    bool IsPersonal() const;
    bool IsOpen() const;
    uint32_t GetDiskID() const;
    bool IsSystemDisk() const;
    uint8_t GetOpenKind() const;
    const std::shared_ptr<CVirtualDisk>& GetDisk() const { return m_pDisk; }

    uint8_t m_bSuperUser = 0;
    CiSCSIServer& m_Server;
    uint64_t m_nCapacity = 0;
    uint64_t m_nCylinders = 0;
    uint32_t m_nHeads = 0;
    uint32_t m_nSectorsPerTrack = 0;
    uint32_t m_nSectorSize = 0;
    std::shared_ptr<CVirtualDisk> m_pDisk;

private:
    // An answer of `wanted` bytes (what the command asks and the unit has),
    // built by `fill` into a zeroed buffer of min(EDTL, wanted) bytes and
    // sent as one Data-In with status GOOD and its residual.
    template <class Fill>
    int SendData_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& command, uint32_t wanted, Fill fill);
    int Fail_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& command, scsi::SENSE_ sense);
    // False (sense set) when [lba, lba + blocks) is not on the disk.
    bool CheckRange_(uint64_t lba, uint64_t blocks, scsi::SENSE_& sense) const;
    uint64_t Blocks_() const { return m_nSectorSize ? m_nCapacity / m_nSectorSize : 0; }
    // Stores `length` bytes of the PDU's data at its disk position; false
    // (sense set) when the disk refused a block.
    bool StoreData_(CiSCSIPDU& pdu, uint32_t length, scsi::SENSE_& sense);
    // Compares `length` bytes of the PDU's data with the disk at `diskOffset`.
    bool CompareData_(CiSCSIPDU& pdu, std::shared_ptr<CSectorConnectPool>& pool, uint64_t diskOffset,
                      uint32_t length, scsi::SENSE_& sense);
    // What follows the data of a write or compare that has come so far:
    // its end (status and residual), the next R2T, or nothing yet.
    int ContinueTask_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, ITT_ENTRY_& task, bool final);

    // Reused from command to command so that a steady stream allocates nothing.
    CSectorList m_Blocks;
    CSectorList m_Compare;
    // Set when the write cache's size check refused a block of the last write.
    bool m_bBlockRefused = false;
};
