// The data commands of a unit: READ(10)/(16) into Data-In PDUs straight
// from the disk's blocks, WRITE(10)/(16) and VERIFY with BYTCHK taking
// immediate data, unsolicited Data-Out and then one R2T at a time of at
// most MaxBurstLength, the status once the last byte it takes has come.
//
// A command moves min(EDTL, transfer length x block size) bytes; the
// difference is the residual. A failure found while data is still on its
// way waits in the task entry for the end of the burst, so that nothing
// the initiator sends afterwards meets a task that is gone.
#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/iscsi/SCSILun.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/FileMapping.h"

using namespace scsi;

namespace
{
constexpr uint8_t kProtectShift = 5;  // RDPROTECT / WRPROTECT / VRPROTECT: CDB byte 1 bits 5-7
constexpr uint8_t kByteCheckMask = 0x06;
constexpr uint8_t kByteCheckCompare = 0x02;

struct CdbRange
{
    uint64_t lba;
    uint64_t blocks;
};
// 10-byte CDBs: LBA in bytes 2-5, blocks in 7-8; 16-byte: bytes 2-9 and 10-13.
CdbRange RangeOf(const uint8_t* cdb)
{
    if (cdb[0] == kRead16 || cdb[0] == kWrite16 || cdb[0] == kVerify16)
        return {LoadBE64(cdb + 2), LoadBE32(cdb + 10)};
    return {LoadBE32(cdb + 2), LoadBE16(cdb + 7)};
}

// Clears the map bits of the sectors at and after disk byte `end`, so the
// block writes store nothing past it.
void TrimMaps(CSectorList& blocks, uint64_t end)
{
    const uint64_t endSector = end / CSector4K::kSectorSize;
    for (auto& block : blocks)
    {
        const uint64_t first = uint64_t(block->m_BlockNum) * CSector4K::kSectorsPerBlock;
        for (uint32_t s = 0; s < CSector4K::kSectorsPerBlock; ++s)
            if (first + s >= endSector)
                block->m_SectorMap[s / 8] &= uint8_t(~(0x80u >> (s % 8)));
    }
}
}  // namespace

bool CSCSILun::CheckRange_(uint64_t lba, uint64_t blocks, SENSE_& sense) const
{
    // Written so that no sum can wrap: an LBA at or past the end fails even
    // for zero blocks.
    const uint64_t total = Blocks_();
    if (lba >= total || blocks > total - lba)
    {
        sense = kLbaOutOfRange;
        return false;
    }
    return true;
}

// ---- READ ---------------------------------------------------------------------

int CSCSILun::ProcessSCSIRead(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    const uint8_t* cdb = pdu->Header() + iscsi_bhs::kCdb;
    const CdbRange range = RangeOf(cdb);
    SENSE_ sense{};
    if (cdb[1] >> kProtectShift)
        return Fail_(connection, pdu, kInvalidFieldInCdb);
    if (!CheckRange_(range.lba, range.blocks, sense))
        return Fail_(connection, pdu, sense);
    const uint32_t edtl = GetBHSDWord(pdu->Header(), PDU_EXP_DATA_LENGTH);
    const uint64_t transfer = range.blocks * m_nSectorSize;
    const uint32_t total = uint32_t(std::min<uint64_t>(edtl, transfer));
    const SCSI_RESIDUAL_ residual = MakeResidual(edtl, transfer);
    if (total == 0)
    {
        auto answer = connection->MakeNewPDU();
        return answer ? CSCSILunManager::SendSCSIResponsePdu(connection, answer, pdu, kGood, residual) : 0;
    }
    // The initiator's segment limit, within what one PDU's inline block list holds.
    const uint32_t segment =
        std::clamp<uint32_t>(connection->m_Params[PARAM_MaxRecvDataSegmentLength].value, CSector4K::kSectorSize,
                             iscsi_bhs::kMaxRecvDataSegment);
    const uint64_t start = range.lba * m_nSectorSize;
    uint32_t dataSN = 0;
    for (uint32_t done = 0; done < total; ++dataSN)
    {
        auto data = connection->MakeNewPDU();
        if (!data)
            return 0;
        const uint32_t length = std::min(total - done, segment);
        const uint64_t offset = start + done;
        m_Blocks.clear();
        if (!m_pDisk->ReadList(offset, length, connection->m_pSectorPool, m_Blocks, nullptr, nullptr, 0))
        {
            m_Blocks.clear();
            return Fail_(connection, pdu, kUnrecoveredReadError);
        }
        data->m_listSector.assign(m_Blocks.begin(), m_Blocks.end());
        m_Blocks.clear();
        data->m_nDiskOffset = offset;
        SetBHS3Byte(data->Header(), PDU_DATA_SEGMENT_LENGTH, length);
        const bool last = done + length == total;
        const int sent =
            last ? CSCSILunManager::SendDataInPdu(connection, data, pdu, true, kGood, connection->m_nStatSN++,
                                                  connection->m_nExpCmdSN, connection->m_nMaxCmdSN, dataSN, done,
                                                  residual)
                 : CSCSILunManager::SendDataInPdu(connection, data, pdu, false, kNoStatus, 0, connection->m_nExpCmdSN,
                                                  connection->m_nMaxCmdSN, dataSN, done);
        if (!sent)
            return 0;
        done += length;
    }
    return 1;
}

// ---- WRITE and VERIFY ---------------------------------------------------------

bool CSCSILun::StoreData_(CiSCSIPDU& pdu, uint32_t length, SENSE_& sense)
{
    m_Blocks.assign(pdu.m_listSector.begin(), pdu.m_listSector.end());
    if (length < pdu.GetAlignDatalen())
        TrimMaps(m_Blocks, pdu.m_nDiskOffset + length);
    m_bBlockRefused = false;
    ClearNoSpaceNote();
    const bool written = m_pDisk->WriteList(m_Blocks, pdu.m_nDiskOffset, length, false);
    m_Blocks.clear();
    // A block refused at the limit and a full file system under the image
    // both mean the space for the data could not be had.
    if (!written)
        sense = m_bBlockRefused || NoSpaceNoted() ? kSpaceAllocationFailed : kWriteError;
    return written;
}

bool CSCSILun::CompareData_(CiSCSIPDU& pdu, std::shared_ptr<CSectorConnectPool>& pool, uint64_t diskOffset,
                            uint32_t length, SENSE_& sense)
{
    m_Compare.clear();
    if (!m_pDisk->ReadList(diskOffset, length, pool, m_Compare, nullptr, nullptr, 0))
    {
        m_Compare.clear();
        sense = kUnrecoveredReadError;
        return false;
    }
    // Both sides as byte runs: the PDU's data from its first block's offset,
    // the disk's from the compare offset.
    uint32_t pduAt = uint32_t(pdu.m_nDiskOffset % CSector4K::kBlockSize);
    uint32_t diskAt = uint32_t(diskOffset % CSector4K::kBlockSize);
    size_t pduBlock = 0;
    size_t diskBlock = 0;
    bool same = true;
    for (uint32_t left = length; left > 0 && same;)
    {
        const uint8_t* a = pdu.m_listSector[pduBlock]->GetDataPtrForRead() + pduAt;
        const uint8_t* b = m_Compare[diskBlock]->GetDataPtrForRead() + diskAt;
        const uint32_t n = std::min({left, CSector4K::kBlockSize - pduAt, CSector4K::kBlockSize - diskAt});
        same = std::memcmp(a, b, n) == 0;
        left -= n;
        pduAt += n;
        diskAt += n;
        if (pduAt == CSector4K::kBlockSize)
            pduAt = 0, ++pduBlock;
        if (diskAt == CSector4K::kBlockSize)
            diskAt = 0, ++diskBlock;
    }
    m_Compare.clear();
    if (!same)
        sense = kMiscompare;
    return same;
}

int CSCSILun::ProcessSCSIWrite(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    return ProcessSCSIVerify(connection, pdu);
}

int CSCSILun::ProcessSCSIVerify(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    const uint8_t* h = pdu->Header();
    const uint8_t* cdb = h + iscsi_bhs::kCdb;
    const bool write = cdb[0] == kWrite10 || cdb[0] == kWrite16;
    const uint8_t byteCheck = cdb[1] & kByteCheckMask;
    const CdbRange range = RangeOf(cdb);
    const uint32_t edtl = GetBHSDWord(h, PDU_EXP_DATA_LENGTH);
    // A VERIFY without data checks its range only.
    const uint64_t transfer = (write || byteCheck) ? range.blocks * m_nSectorSize : 0;
    SENSE_ sense{};
    if (write && m_pDisk->IsCDROM())
        sense = kWriteProtected;
    else if (cdb[1] >> kProtectShift)
        sense = kInvalidFieldInCdb;
    else if (!write && byteCheck && byteCheck != kByteCheckCompare)
        sense = kInvalidFieldInCdb;  // one block compared with every block: not offered
    else
        CheckRange_(range.lba, range.blocks, sense);

    ITT_ENTRY_* task = connection->FindITT(pdu->GetTaskTag());
    const uint32_t wanted = uint32_t(std::min<uint64_t>(edtl, transfer));
    const uint64_t start = range.lba * m_nSectorSize;
    const uint32_t n = pdu->GetDataLength();
    if (sense.key == 0 && n > 0 && wanted > 0)
    {
        const uint32_t take = std::min(n, wanted);
        if (write)
            StoreData_(*pdu, take, sense);
        else
            CompareData_(*pdu, connection->m_pSectorPool, start, take, sense);
    }
    if (!task)
    {
        // All the data came with the command.
        if (sense.key != 0)
            return CSCSILunManager::SendCheckCondition(connection, pdu, sense);
        auto answer = connection->MakeNewPDU();
        return answer ? CSCSILunManager::SendSCSIResponsePdu(connection, answer, pdu, kGood,
                                                             MakeResidual(edtl, transfer))
                      : 0;
    }
    task->m_nWanted = wanted;
    task->m_nTransfer = transfer;
    task->m_nSense = Pack(sense);
    task->m_nOpcode = cdb[0];
    // Data-Out of a compare lands where the disk is read for it; a refused
    // range places its data at 0 and stores nothing.
    task->m_nDiskOffset = sense.key == 0 ? start : 0;
    return ContinueTask_(connection, pdu, *task, (h[1] & iscsi_bhs::kFinal) != 0);
}

int CSCSILun::ProcessSCSIContinueWrite(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    ITT_ENTRY_* task = connection->FindITT(pdu->GetTaskTag());
    if (!task)
        return 1;  // the connection refuses Data-Out without a task before it gets here
    const uint32_t offset = GetBHSDWord(pdu->Header(), PDU_BUFFER_OFFSET);
    const uint32_t n = pdu->GetDataLength();
    if (task->m_nSense == 0 && n > 0 && offset < task->m_nWanted)
    {
        SENSE_ sense{};
        const uint32_t take = std::min(n, task->m_nWanted - offset);
        const bool compare = task->m_nOpcode == kVerify10 || task->m_nOpcode == kVerify16;
        const bool ok = compare ? CompareData_(*pdu, connection->m_pSectorPool, task->m_nDiskOffset + offset, take, sense)
                                : StoreData_(*pdu, take, sense);
        if (!ok)
            task->m_nSense = Pack(sense);
    }
    return ContinueTask_(connection, pdu, *task, (pdu->Header()[1] & iscsi_bhs::kFinal) != 0);
}

int CSCSILun::ContinueTask_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, ITT_ENTRY_& task, bool final)
{
    if (!final)
        return 1;  // more data of this burst follows
    const uint32_t tag = pdu->GetTaskTag();
    const uint32_t received = task.m_nReceived;
    if (task.m_nSense != 0 || received >= task.m_nWanted)
    {
        const uint32_t packed = task.m_nSense;
        const SCSI_RESIDUAL_ residual = MakeResidual(task.m_nExpLength, task.m_nTransfer);
        connection->RemoveITT(tag);
        if (packed != 0)
            return CSCSILunManager::SendCheckCondition(connection, pdu, Unpack(packed));
        auto answer = connection->MakeNewPDU();
        return answer ? CSCSILunManager::SendSCSIResponsePdu(connection, answer, pdu, kGood, residual) : 0;
    }
    // One R2T outstanding, for at most one burst.
    const uint32_t burst = std::max<uint32_t>(connection->m_Params[PARAM_MaxBurstLength].value, CSector4K::kSectorSize);
    const uint32_t length = std::min(task.m_nWanted - received, burst);
    auto r2t = connection->MakeNewPDU();
    if (!r2t)
        return 0;
    return CSCSILunManager::SendR2TPdu(connection, r2t, pdu, connection->GetIttR2tSN(tag), received, length);
}
