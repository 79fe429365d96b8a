/*
 * Keeps the unit list of one computer and answers what no single unit can. Open builds a unit for
 * each open disk the ID lists admit, puts system disks first in the order of the system ID list,
 * then adds the personal disks; a unit's LUN number is its index in m_LunList. ProcessSCSIcmd
 * routes each PDU to the unit at its LUN, answers REPORT LUNS and commands to absent units itself,
 * and the static builders make every Data-In, SCSI Response, R2T and CHECK CONDITION the units
 * send. m_LunMutex is taken shared for lookups and unique for any change to the list. Emptied
 * slots stay in place so later LUN numbers do not move.
 */
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"

#include <algorithm>
#include <cstring>

#include <boost/thread/locks.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSITemplates.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/records/OptionMain.h"

using namespace scsi;
using namespace iscsi_bhs;

namespace
{
using SharedLock = boost::shared_lock<boost::shared_mutex>;
using UniqueLock = boost::unique_lock<boost::shared_mutex>;

// The O, U and S bits of byte 1 of a SCSI Response or Data-In: residual overflow, residual
// underflow, and status present.
constexpr uint8_t kResponseOverflow = 0x04;
constexpr uint8_t kResponseUnderflow = 0x02;
constexpr uint8_t kDataInStatus = 0x01;
// REPORT LUNS data: an 8-byte header (list length, then reserved bytes) followed by one 8-byte
// entry per LUN.
constexpr uint32_t kLunEntry = 8;
constexpr uint32_t kLunListHead = 8;
// Byte 0 of INQUIRY data for a LUN without a unit: qualifier 3 (no unit
// can be here), device type 1Fh (unknown or none).
constexpr uint8_t kNoUnitDevice = 0x7F;
// The length of standard INQUIRY data; a longer allocation length still gets only these bytes.
constexpr uint32_t kStandardInquiry = 36;

// A fresh header keeps only the DataSegmentLength its data buffer set.
uint8_t* FreshHeader(CiSCSIPDU& pdu)
{
    uint8_t* r = pdu.Header();
    // The length is read before the header is zeroed, since the header is where it is kept.
    const uint32_t length = pdu.GetDataLength();
    std::memset(r, 0, kSize);
    SetBHS3Byte(r, PDU_DATA_SEGMENT_LENGTH, length);
    return r;
}

bool IsFinal(const CiSCSIPDU& pdu)
{
    return (pdu.Header()[1] & kFinal) != 0;
}
}  // namespace

// Overflow when the command would move more than the initiator expects, underflow when less.
// Expected 4096 and transfer 8192 give overflow with count 4096; expected 8192 and transfer 4096
// give underflow with count 4096; equal lengths give no flags and count 0. The overflow count is
// capped because the transfer is 64-bit.
SCSI_RESIDUAL_ MakeResidual(uint32_t expected, uint64_t transfer)
{
    if (transfer > expected)
        return {kResponseOverflow, uint32_t(std::min<uint64_t>(transfer - expected, 0xFFFFFFFFu))};
    if (transfer < expected)
        return {kResponseUnderflow, uint32_t(expected - transfer)};
    return {};
}

// The cache file name of one disk of one computer; computer 12 and disk 3 give the client IP
// followed by -12-3.cache.
std::wstring WriteCacheName(const std::wstring& clientIP, uint32_t computerID, uint32_t diskID)
{
    return clientIP + L"-" + std::to_wstring(computerID) + L"-" + std::to_wstring(diskID) + L".cache";
}

CSCSILunManager::CSCSILunManager(CiSCSIServer& server, CLunDiskSource* disks) : m_Server(server), m_pDisks(disks) {}

CSCSILunManager::~CSCSILunManager() = default;

// ---- building and closing ---------------------------------------------------------

bool CSCSILunManager::Admits(CVirtualDisk& disk, const std::set<unsigned>& systemIDs,
                             const std::set<unsigned>& clientIDs)
{
    // A system disk must be named in the system list. A data disk is admitted when the client list
    // names it or is empty.
    if (disk.m_bIsSystemDisk)
        return systemIDs.count(disk.m_nID) != 0;
    return clientIDs.empty() || clientIDs.count(disk.m_nID) != 0;
}

int CSCSILunManager::Open(lun_open_para_* para)
{
    // Everything below replaces the previous set of units, so the list is rebuilt under the unique
    // lock.
    UniqueLock lock(m_LunMutex);
    m_sSystemDiskIDs = para->m_sSystemDiskIDs;
    m_sClientDiskIDs = para->m_sClientDiskIDs;
    m_sClientIP = para->m_sClientIP;
    const std::set<unsigned> systemIDs = SplitIDs(para->m_sSystemDiskIDs, L";");
    const std::set<unsigned> clientIDs = SplitIDs(para->m_sClientDiskIDs, L";");
    m_LunList.clear();
    // A computer that keeps its writes has no write-back limit.
    ResetWriteback(para->KeepsWrites());
    // Units opened with para reach the manager's block count through this callback, which captures
    // the manager itself.
    para->m_fnCheckWriteSize = [this](unsigned blocks) { return CheckWriteSize_Callback(blocks); };
    if (m_pDisks)
        m_pDisks->ForEachDisk(
            [&](std::shared_ptr<CVirtualDisk>& disk) { Open_Callback(disk, systemIDs, clientIDs, para); });
    // Stable: units that compare equal keep the order of the walk.
    const std::list<unsigned> order = SplitIDs2List(para->m_sSystemDiskIDs, L";");
    // Open_Sort puts system disks before the others; among system disks, the one whose ID comes
    // earlier in the system list goes first.
    std::stable_sort(m_LunList.begin(), m_LunList.end(),
                     [&](const LunPtr& a, const LunPtr& b) { return Open_Sort(a, b, order); });
    m_sPersonalDiskPath = para->m_sPersonalDiskPath;
    // Personal disks come after the sort: a personal system disk goes to the front and becomes LUN
    // 0, any other is appended. A disk that is not open, or that OpenPersonDisk refuses, gets no
    // unit.
    for (const std::shared_ptr<CVirtualDisk>* disk : {&para->m_PersonalDisk, &para->m_PersonalUserDisk})
    {
        if (!*disk || !(*disk)->IsOpen())
            continue;
        auto unit = std::make_shared<CSCSILun>(m_Server);
        if (!unit->OpenPersonDisk(*disk))
            continue;
        if ((*disk)->m_bIsSystemDisk)
            m_LunList.insert(m_LunList.begin(), unit);
        else
            m_LunList.push_back(unit);
    }
    return 1;
}

int CSCSILunManager::Open_Callback(std::shared_ptr<CVirtualDisk>& disk, const std::set<unsigned>& systemIDs,
                                   const std::set<unsigned>& clientIDs, lun_open_para_* para)
{
    // A disk that cannot open as a unit is logged and skipped; returning 1 keeps the walk going.
    if (!disk || !disk->IsOpen() || !Admits(*disk, systemIDs, clientIDs))
        return 1;
    auto unit = std::make_shared<CSCSILun>(m_Server);
    if (unit->Open(disk, para))
        m_LunList.push_back(unit);
    else
        ORVANE_LOG(L"ERROR!!! Logical unit cannot open, Disk ID:" << disk->m_nID << L", Computer ID:"
                                                                  << para->m_nComputerID);
    return 1;
}

// Order of the walk over the system ID list: with list 7;3, the unit of disk 7 comes before the
// unit of disk 3. Two units of the same ID, or of IDs missing from the list, compare equal, so the
// stable sort keeps their order.
bool CSCSILunManager::Open_Sort(const LunPtr& a, const LunPtr& b, const std::list<unsigned>& order)
{
    const bool systemA = a->IsSystemDisk();
    const bool systemB = b->IsSystemDisk();
    if (systemA && systemB)
    {
        for (unsigned id : order)
        {
            if (id == a->GetDiskID())
                return id != b->GetDiskID();
            if (id == b->GetDiskID())
                return false;
        }
        return false;
    }
    return systemA && !systemB;
}

void CSCSILunManager::Close_(unsigned char mode, unsigned char newRestorePoint, CiSCSISession* session,
                             const std::wstring& name, std::set<std::wstring>* saving)
{
    // weak_from_this gives an empty pointer when the session is not held by a shared_ptr or is
    // already going, and then no save is posted.
    std::shared_ptr<CiSCSISession> owner = session ? session->weak_from_this().lock() : nullptr;
    for (LunPtr& unit : m_LunList)
    {
        if (!unit)
            continue;
        if (unit->IsPersonal())
        {
            unit.reset();  // the disk stays open: its owner closes it
            continue;
        }
        // Mode 3 hands each client-kind unit to the save function on a server job. The job's
        // copies of unit and owner keep both alive until the save runs.
        if (mode == 3 && unit->GetOpenKind() == DISK_OPEN_CLIENT && m_fnSaveWriteBackAuto && owner)
        {
            // The save closes the unit when it is done; the unit keeps its slot till then.
            // Until every save has ended no login may reopen or delete the cache.
            ++session->m_nPendingSaves;
            if (!(session->m_byEventFlags & CiSCSISession::kEventRefuseLogin))
            {
                session->m_byEventFlags |= CiSCSISession::kEventRefuseLogin;
                session->m_bSaveRefusesLogin = true;
            }
            if (saving && unit->GetDisk())
                if (CCacheFile* cache = unit->GetDisk()->GetCacheFile())
                    saving->insert(cache->GetDiskPath());
            m_Server.PostJob([save = m_fnSaveWriteBackAuto, unit, owner, newRestorePoint, name] {
                save(unit, owner, newRestorePoint, name);
            });
            continue;
        }
        // The closed unit stays in its slot; only a new Open clears the list.
        unit->Close();
    }
    m_sSystemDiskIDs.clear();
    m_sClientDiskIDs.clear();
    m_sPersonalDiskPath.clear();
    m_sClientIP.clear();
}

int CSCSILunManager::DelWriteDiskFile(lun_open_para_* para, CiSCSISession* session, const std::wstring& name)
{
    UniqueLock lock(m_LunMutex);
    // Mode 3 hands each client unit's cache to a posted save, which reads
    // it later: those files are the save's to finish, not ours to delete;
    // older numbered caches of the disk no save reads still go.
    std::set<std::wstring> saving;
    // The computer's m_bSuperUser value is passed as the close mode, and 0 as the restore point.
    Close_(para->m_bSuperUser, 0, session, name, &saving);
    const std::set<unsigned> systemIDs = SplitIDs(para->m_sSystemDiskIDs, L";");
    const std::set<unsigned> clientIDs = SplitIDs(para->m_sClientDiskIDs, L";");
    unsigned failures = 0;
    if (m_pDisks)
        m_pDisks->ForEachDisk([&](std::shared_ptr<CVirtualDisk>& disk) {
            DelWriteBack_Callback(disk, systemIDs, clientIDs, para, failures, &saving);
        });
    // 1 only when every file this walk tried to remove was removed.
    return failures == 0 ? 1 : 0;
}

int CSCSILunManager::DelWriteBack_Callback(std::shared_ptr<CVirtualDisk>& disk, const std::set<unsigned>& systemIDs,
                                           const std::set<unsigned>& clientIDs, lun_open_para_* para,
                                           unsigned& failures, const std::set<std::wstring>* keep)
{
    if (!disk)
        return 1;
    // Unlike the opening, an empty client list names no data disk here.
    if (disk->m_bIsSystemDisk ? !systemIDs.count(disk->m_nID) : !clientIDs.count(disk->m_nID))
        return 1;
    const std::wstring name = WriteCacheName(para->m_sClientIP, para->m_nComputerID, disk->m_nID);
    std::wstring path;
    if (!m_Server.m_Option.CheckWriteBackFile(para->KeepsWrites(), para->m_nWriteBackFolder, name, path))
        return 1;
    // The numbered caches run from 0 and stop at the first number that lacks either its data or
    // its index file. A failed data removal leaves the index so the pair can still be found; each
    // failure is counted.
    for (int k = 0; k < CVirtualDisk::kCacheNames; ++k)
    {
        const std::wstring candidate = CVirtualDisk::NumberedName(path, k);
        const std::wstring index = CCacheFile::IndexPath(candidate);
        if (!IsFile(candidate) || !IsFile(index))
            break;
        if (keep && keep->count(candidate))
            continue;
        if (!RemoveFile(candidate))
        {
            ++failures;
            continue;
        }
        if (!RemoveFile(index))
            ++failures;
    }
    return 1;
}

// ---- commands -------------------------------------------------------------------

int CSCSILunManager::ProcessSCSIcmd(CiSCSIConnect* connection, PDUPtr& pdu)
{
    const uint8_t* h = pdu->Header();
    // REPORT LUNS is answered by the manager whatever LUN it names.
    if (pdu->GetOpcode() == kScsiCommand && h[kCdb] == kReportLuns)
        return ProcessSCSIreportluns(connection, pdu);
    // Unsolicited Data-Out need not carry a valid LUN: the task knows its unit.
    ITT_ENTRY_* task = connection->FindITT(pdu->GetTaskTag());
    // The LUN field is read as a 16-bit word and used directly as the index into m_LunList.
    uint32_t number = GetBHSWord(h, PDU_LUN);
    if (task && pdu->GetOpcode() == kDataOut)
        number = task->m_nLun;
    else if (task)
        task->m_nLun = uint16_t(number);
    LunPtr unit;
    {
        // The unit pointer is copied under the shared lock so that it stays alive for the command
        // even if the list changes meanwhile.
        SharedLock lock(m_LunMutex);
        if (number < m_LunList.size() && m_LunList[number] && m_LunList[number]->IsOpen())
        {
            unit = m_LunList[number];
            // Until the connection asks for the list, its commands say which system disk it boots.
            if (connection->m_bReportLunsPending && int32_t(number) != m_nLoginLun)
                m_nLoginLun = int32_t(number);
        }
    }
    if (unit)
        return unit->ProcessSCSIcmd(connection, pdu, int(number));
    // Covers an index past the list, an emptied slot and a unit that is no longer open.
    return ProcessNoUnit_(connection, pdu, number);
}

int CSCSILunManager::ProcessNoUnit_(CiSCSIConnect* connection, PDUPtr& pdu, uint32_t number)
{
    const uint8_t* h = pdu->Header();
    size_t units = 0;
    {
        SharedLock lock(m_LunMutex);
        units = m_LunList.size();
    }
    ORVANE_LOG(L"ERROR!!! ProcessSCSIcmd error lun:"
               << GetBHSDWord64(h, PDU_LUN) << L", id:" << number << L", LunList size:" << units << L", Opcode:"
               << unsigned(h[0] & kOpcodeMask) << L", CDBopcode:" << unsigned(h[kCdb]) << L", Remote IP:"
               << FormatEndpointW(GetSocketEndpoint(connection->socket(), false)));
    // Any other command, or a Data-Out, goes through FailCommand so a task that still expects data
    // is ended only at the end of its burst.
    if (pdu->GetOpcode() != kScsiCommand || h[kCdb] != kInquiry)
        return FailCommand(connection, pdu, kLunNotSupported);
    // INQUIRY still answers, so the initiator learns there is no unit here.
    const uint32_t edtl = GetBHSDWord(h, PDU_EXP_DATA_LENGTH);
    // The allocation length is CDB bytes 3-4. Allocation 255 and EDTL 255 give wanted 36 and
    // length 36, so 36 bytes go out with underflow 219.
    const uint32_t wanted = std::min<uint32_t>(LoadBE16(h + kCdb + 3), kStandardInquiry);
    const uint32_t length = std::min(edtl, wanted);
    auto answer = connection->MakeNewPDU();
    if (!answer)
        return 0;
    if (length == 0)
        return SendSCSIResponsePdu(connection, answer, pdu, kGood, MakeResidual(edtl, wanted));
    answer->CreateDataBuffer(length, connection->m_pSectorPool, 0);
    auto [data, room] = answer->GetDataBuffer(false);
    if (!data)
        return 0;
    uint8_t inquiry[kStandardInquiry];
    insert_inquiry_rsp_data(inquiry, kStandardInquiry, false, false);
    inquiry[0] = kNoUnitDevice;
    // The buffer can be larger than length, so all of it is zeroed before only length bytes are
    // copied in.
    std::memset(data, 0, room);
    std::memcpy(data, inquiry, length);
    return SendDataInPdu(connection, answer, pdu, MakeResidual(edtl, wanted));
}

int CSCSILunManager::ProcessSCSIreportluns(CiSCSIConnect* connection, PDUPtr& command)
{
    const uint8_t* h = command->Header();
    // The allocation length is CDB bytes 6-9.
    const uint32_t allocation = LoadBE32(h + kCdb + 6);
    const uint32_t edtl = GetBHSDWord(h, PDU_EXP_DATA_LENGTH);
    auto answer = connection->MakeNewPDU();
    if (!answer)
        return 0;
    SCSI_RESIDUAL_ residual;
    {
        SharedLock lock(m_LunMutex);
        // Emptied slots are never reported. Once a login LUN is known, the only system disk
        // reported is the one at that LUN; data and personal disks are always listed. With units
        // [system, system, data] and login LUN 1, LUNs 1 and 2 are reported, so count 2 and real
        // length 8 + 2 x 8 = 24.
        auto reported = [this](size_t i) {
            return m_LunList[i] && (!m_LunList[i]->IsSystemDisk() || m_nLoginLun == -1 || int32_t(i) == m_nLoginLun);
        };
        uint32_t count = 0;
        for (size_t i = 0; i < m_LunList.size(); ++i)
            count += reported(i) ? 1 : 0;
        const uint64_t real = kLunListHead + uint64_t(count) * kLunEntry;
        const uint32_t wanted = uint32_t(std::min<uint64_t>(allocation, real));
        const uint32_t length = std::min(edtl, wanted);
        residual = MakeResidual(edtl, wanted);
        if (length > 0)
        {
            answer->CreateDataBuffer(length, connection->m_pSectorPool, 0);
            auto [data, room] = answer->GetDataBuffer(false);
            if (!data)
                return 0;
            std::memset(data, 0, room);
            // The list is built in place, cut where the buffer ends.
            uint8_t head[kLunListHead] = {};
            // The header gives the length of the whole list even when the allocation length cuts
            // the list short, which tells the initiator how much to ask for.
            StoreBE32(head, count * kLunEntry);
            std::memcpy(data, head, std::min<uint32_t>(room, kLunListHead));
            uint32_t at = kLunListHead;
            for (size_t i = 0; i < m_LunList.size() && at < room; ++i)
            {
                if (!reported(i))
                    continue;
                // Each entry carries the index in its first two bytes, high byte first, and zeros
                // after them; the room checks cut the last entry at the buffer's end.
                data[at] = uint8_t(i >> 8);
                if (at + 1 < room)
                    data[at + 1] = uint8_t(i);
                at += kLunEntry;
            }
        }
    }
    // After the first REPORT LUNS, ProcessSCSIcmd stops moving m_nLoginLun.
    connection->m_bReportLunsPending = 0;
    if (answer->GetDataLength() == 0)
        return SendSCSIResponsePdu(connection, answer, command, kGood, residual);
    return SendDataInPdu(connection, answer, command, residual);
}

// ---- PDU builders -----------------------------------------------------------------

int CSCSILunManager::SendDataInPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command,
                                   SCSI_RESIDUAL_ residual)
{
    // A Data-In that carries the status ends its command.
    return SendDataInPdu(connection, pdu, command, true, kGood, connection->m_nStatSN++, connection->m_nExpCmdSN,
                         connection->m_nMaxCmdSN, 0, 0, residual);
}

// Builds a Data-In over the PDU's own data. Byte 1 gets F when final, and S with the residual
// flags only when a status is given. Bytes 8-19 take the command's LUN and task tag, and the
// target transfer tag is the reserved value. Bytes 24-43 hold StatSN, ExpCmdSN, MaxCmdSN, DataSN
// and the buffer offset, and the residual count goes to bytes 44-47 only with a status.
int CSCSILunManager::SendDataInPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command, bool final,
                                   unsigned char status, unsigned StatSN, unsigned ExpCmdSN, unsigned MaxCmdSN,
                                   unsigned DataSN, unsigned BufferOffset, SCSI_RESIDUAL_ residual)
{
    uint8_t* r = FreshHeader(*pdu);
    const uint8_t* c = command->Header();
    r[0] = kDataIn;
    r[1] = final ? kFinal : 0;
    if (status != kNoStatus)
    {
        r[1] |= kDataInStatus | residual.flags;
        r[3] = status;
        StoreBE32(r + 44, residual.count);
    }
    std::memcpy(r + 8, c + 8, 12);  // LUN and Initiator Task Tag
    StoreBE32(r + 20, kReservedTag);
    StoreBE32(r + 24, StatSN);
    StoreBE32(r + 28, ExpCmdSN);
    StoreBE32(r + 32, MaxCmdSN);
    StoreBE32(r + 36, DataSN);
    StoreBE32(r + 40, BufferOffset);
    return connection->SendPDU(pdu) ? 1 : 0;
}

// Ends a command: the task tag is copied from bytes 16-19, and StatSN is taken and advanced. Any
// sense data is already in the PDU's data segment, placed there by the caller.
int CSCSILunManager::SendSCSIResponsePdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command,
                                         unsigned char status, SCSI_RESIDUAL_ residual)
{
    uint8_t* r = FreshHeader(*pdu);
    r[0] = kScsiResponse;
    r[1] = kFinal | residual.flags;
    r[3] = status;
    std::memcpy(r + 16, command->Header() + 16, 4);
    StoreBE32(r + 24, connection->m_nStatSN++);
    StoreBE32(r + 28, connection->m_nExpCmdSN);
    StoreBE32(r + 32, connection->m_nMaxCmdSN);
    StoreBE32(r + 44, residual.count);
    return connection->SendPDU(pdu) ? 1 : 0;
}

int CSCSILunManager::SendR2TPdu(CiSCSIConnect* connection, const PDUPtr& pdu, const PDUPtr& command, unsigned R2TSN,
                                unsigned BufferOffset, unsigned DesiredLength)
{
    uint8_t* r = FreshHeader(*pdu);
    const uint8_t* c = command->Header();
    r[0] = kR2T;
    r[1] = kFinal;
    std::memcpy(r + 8, c + 8, 12);
    // The tag the Data-Out will echo; 0xFFFFFFFF is reserved.
    uint32_t transferTag = LoadBE32(c + 16) - 1;
    if (transferTag == kReservedTag)
        transferTag = kReservedTag - 1;
    StoreBE32(r + 20, transferTag);
    // An R2T shows the next StatSN without using it up; only a status advances m_nStatSN.
    StoreBE32(r + 24, connection->m_nStatSN + 1);
    StoreBE32(r + 28, connection->m_nExpCmdSN);
    StoreBE32(r + 32, connection->m_nMaxCmdSN);
    StoreBE32(r + 36, R2TSN);
    StoreBE32(r + 40, BufferOffset);
    StoreBE32(r + 44, DesiredLength);
    return connection->SendPDU(pdu) ? 1 : 0;
}

int CSCSILunManager::SendCheckCondition(CiSCSIConnect* connection, const PDUPtr& command, SENSE_ sense)
{
    auto answer = connection->MakeNewPDU();
    if (!answer)
        return 0;
    // No PDU or no sense buffer means no way to answer, which the caller treats as a failure of
    // the connection (0).
    answer->CreateDataBuffer(kSenseSegment, connection->m_pSectorPool, 0);
    auto [data, room] = answer->GetDataBuffer(false);
    if (!data || room < kSenseSegment)
        return 0;
    FillSense(data, sense);
    return SendSCSIResponsePdu(connection, answer, command, kCheckCondition);
}

int CSCSILunManager::FailCommand(CiSCSIConnect* connection, const PDUPtr& pdu, SENSE_ sense)
{
    const uint32_t tag = pdu->GetTaskTag();
    // With a task open, the first failure wins and later ones are dropped. The task is removed and
    // its sense sent only at the final PDU of a burst.
    if (ITT_ENTRY_* task = connection->FindITT(tag))
    {
        if (task->m_nSense == 0)
            task->m_nSense = Pack(sense);
        if (!IsFinal(*pdu))
            return 1;  // the data of this burst still comes: answered at its end
        const uint32_t packed = task->m_nSense;
        connection->RemoveITT(tag);
        return SendCheckCondition(connection, pdu, Unpack(packed));
    }
    // A Data-Out with no task has no command left to answer, so it is dropped.
    if (pdu->GetOpcode() == kDataOut)
        return 1;
    return SendCheckCondition(connection, pdu, sense);
}

// ---- write accounting ---------------------------------------------------------------

int CSCSILunManager::CheckWriteSize_Callback(unsigned blocks)
{
    // The sum is taken in 64 bits, and a limit of 0 means no limit. With limit 1000 and 990 blocks
    // counted, 20 more make 1010, so the write is refused and the count stays at 990. The stored
    // count saturates at the 32-bit maximum.
    const uint64_t total = uint64_t(m_nWriteBlocks) + blocks;
    if (m_nWriteBlockLimit != 0 && total > m_nWriteBlockLimit)
        return 0;
    m_nWriteBlocks = uint32_t(std::min<uint64_t>(total, 0xFFFFFFFFu));
    return 1;
}

void CSCSILunManager::ResetWriteback(int noLimit)
{
    m_nWriteBlocks = 0;
    if (noLimit)
    {
        m_nWriteBlockLimit = 0;
        return;
    }
    // The option is in GiB; a zero or negative value gives limit 0 and so no limit. The block
    // limit is capped at the 32-bit maximum.
    const int64_t gib = std::max<int64_t>(m_Server.GetOptionVal(OPT_WriteBackLimit), 0);
    m_nWriteBlockLimit = uint32_t(std::min<uint64_t>(uint64_t(gib) * kBlocksPerGiB, 0xFFFFFFFFu));
}

// ---- queries and changes ----------------------------------------------------------------

int CSCSILunManager::CheckLun(unsigned diskID)
{
    return GetWriteCacheDisk(diskID) ? 1 : 0;
}

CSCSILunManager::LunPtr CSCSILunManager::GetWriteCacheDisk(unsigned diskID)
{
    // Finds the first client-kind unit of the disk; personal units are not matched.
    SharedLock lock(m_LunMutex);
    for (const LunPtr& unit : m_LunList)
        if (unit && unit->GetOpenKind() == DISK_OPEN_CLIENT && unit->GetDiskID() == diskID)
            return unit;
    return nullptr;
}

unsigned CSCSILunManager::GetSystemDiskIDFromLogin()
{
    // 0xFFFFFFFF stands for no login system disk: none yet, an emptied slot, or a unit that is not
    // client-kind.
    if (m_nLoginLun == -1)
        return 0xFFFFFFFF;
    SharedLock lock(m_LunMutex);
    const size_t at = size_t(m_nLoginLun);
    if (at < m_LunList.size() && m_LunList[at] && m_LunList[at]->GetOpenKind() == DISK_OPEN_CLIENT)
        return m_LunList[at]->GetDiskID();
    return 0xFFFFFFFF;
}

void CSCSILunManager::ChangeSuperUser(unsigned char value)
{
    // Only a field of each unit changes, not the list, so the shared lock is enough.
    SharedLock lock(m_LunMutex);
    for (const LunPtr& unit : m_LunList)
        if (unit)
            unit->m_bSuperUser = value;
}

void CSCSILunManager::Restart(int which)
{
    UniqueLock lock(m_LunMutex);
    // j counts the client-kind data units seen so far, this one included, and every unit at which
    // j equals `which` restarts; -1 restarts all. With [system, data A, data B] and which 1, j is
    // 0, 1 and 2 in turn, so only A restarts.
    int j = 0;
    for (const LunPtr& unit : m_LunList)
    {
        if (!unit)
            continue;
        if (unit->GetOpenKind() == DISK_OPEN_CLIENT && !unit->IsSystemDisk())
            ++j;
        if (which == -1 || which == j)
            unit->Restart();
    }
    // From now on the limit applies, whatever mode the units opened in.
    ResetWriteback(0);
}

int CSCSILunManager::DelLun(unsigned diskID)
{
    UniqueLock lock(m_LunMutex);
    for (LunPtr& unit : m_LunList)
    {
        if (unit && unit->GetOpenKind() == DISK_OPEN_CLIENT && unit->GetDiskID() == diskID)
        {
            // The emptied slot answers as no unit in ProcessSCSIcmd and drops out of REPORT LUNS.
            unit->Close();
            unit.reset();  // the slot stays, so later LUN numbers do not move
            return 1;
        }
    }
    return 0;
}

void CSCSILunManager::ChangePersonalDisk(const std::shared_ptr<CVirtualDisk>& oldDisk,
                                         const std::shared_ptr<CVirtualDisk>& newDisk)
{
    UniqueLock lock(m_LunMutex);
    if (oldDisk)
    {
        // Finds the first personal unit of the old disk's ID. With no new disk its slot is
        // emptied; a new disk with another ID reopens that same unit, keeping its LUN number; the
        // same ID leaves the unit as it is.
        for (LunPtr& unit : m_LunList)
        {
            const uint8_t kind = unit ? unit->GetOpenKind() : 0;
            if ((kind != DISK_OPEN_USER_IMAGE && kind != DISK_OPEN_USER_CHILD) ||
                unit->GetDiskID() != oldDisk->m_nID)
                continue;
            if (!newDisk)
                unit.reset();
            else if (newDisk->m_nID != oldDisk->m_nID)
                unit->OpenPersonDisk(newDisk);
            return;
        }
        return;
    }
    if (newDisk)
    {
        // With no old disk, a new one gets a unit at the end of the list.
        auto unit = std::make_shared<CSCSILun>(m_Server);
        if (unit->OpenPersonDisk(newDisk))
            m_LunList.push_back(unit);
    }
}

std::vector<CSCSILunManager::LunPtr> CSCSILunManager::Units()
{
    // A copy, so that callers can use the units without holding the lock.
    SharedLock lock(m_LunMutex);
    return m_LunList;
}
