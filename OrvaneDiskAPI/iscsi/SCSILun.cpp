// Opening and closing a unit, the dispatch of its commands and the
// commands that answer from the unit's description (INQUIRY, MODE SENSE,
// READ CAPACITY, READ TOC and the commands with nothing to do).
#include "OrvaneDiskAPI/iscsi/SCSILun.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/LunOpenPara.h"
#include "OrvaneDiskAPI/iscsi/SCSILunManager.h"
#include "OrvaneDiskAPI/iscsi/SCSITemplates.h"
#include "OrvaneDiskAPI/iscsi/iSCSIConnect.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"

using namespace scsi;

namespace
{
// One cylinder's sectors. Setdiskgeometry divides the capacity by this to get the cylinder count.
constexpr uint32_t kCylinderSectors = CSCSILun::kHeads * CSCSILun::kSectorsPerTrack;  // 16065
// The longest answer built here: the mode parameter header and all six pages.
constexpr uint32_t kScratch = 256;
// Length of the standard INQUIRY answer. Longer allocation lengths still get 36 bytes.
constexpr uint32_t kStandardInquiry = 36;
constexpr uint32_t kModeHeader = 4;
constexpr uint32_t kReadCapacity10Data = 8;
constexpr uint32_t kReadCapacity16Data = 32;
constexpr uint32_t kTocData = 12;
// EVPD and CmdDt are bits of INQUIRY CDB byte 1.
constexpr uint8_t kEvpd = 0x01;
constexpr uint8_t kCmdDt = 0x02;
// PMI is the lowest bit of the READ CAPACITY byte that carries it (byte 8 in the 10-byte CDB, byte
// 14 in the 16-byte one).
constexpr uint8_t kPmi = 0x01;
// Masks MODE SENSE byte 2 down to its page code, which drops the page-control bits.
constexpr uint8_t kAllPages = 0x3F;
constexpr uint8_t kDpoFua = 0x10;
constexpr uint8_t kWriteProtect = 0x80;

// The CDB lies inside the basic header segment at offset kCdb.
const uint8_t* Cdb(const CiSCSIPDU& pdu)
{
    return pdu.Header() + iscsi_bhs::kCdb;
}
// Expected Data Transfer Length: the most the initiator will take. SendData_ cuts every answer to
// it.
uint32_t Edtl(const CiSCSIPDU& pdu)
{
    return GetBHSDWord(pdu.Header(), PDU_EXP_DATA_LENGTH);
}
}  // namespace

// Each unit starts with a disk object of its own. OpenPersonDisk replaces it with a shared one.
CSCSILun::CSCSILun(CiSCSIServer& server) : m_Server(server), m_pDisk(std::make_shared<CVirtualDisk>(server)) {}

CSCSILun::~CSCSILun() = default;

// Capacity is in bytes. For example, 1 GiB with 512-byte sectors gives 1073741824 / (512 × 16065)
// = 130 cylinders. A sector size of 0 gives 0 cylinders instead of dividing by zero.
void CSCSILun::Setdiskgeometry(unsigned sectorSize)
{
    m_nSectorSize = sectorSize;
    m_nHeads = kHeads;
    m_nSectorsPerTrack = kSectorsPerTrack;
    m_nCylinders = sectorSize ? m_nCapacity / (uint64_t(sectorSize) * kCylinderSectors) : 0;
}

// Returns 1 or 0. It opens the unit's own disk as a client view over the shared disk (DownDisk).
// The view's Type is 1 when the computer keeps its writes.
int CSCSILun::Open(std::shared_ptr<CVirtualDisk>& sharedDisk, lun_open_para_* para)
{
    if (!sharedDisk || !para)
        return 0;
    m_bSuperUser = para->KeepsWrites() ? 1 : 0;
    m_nCapacity = sharedDisk->GetCapacity();
    Setdiskgeometry(sharedDisk->GetSectorSize());

    _diskpara disk;
    disk.OpenKind = DISK_OPEN_CLIENT;
    disk.Type = m_bSuperUser;
    // Write-cache reuse: a fresh cache unless the computer keeps its write-back.
    disk.FreshCache = para->m_bKeepWriteBack ? 0 : 1;
    disk.ID = sharedDisk->m_nID;
    disk.Capacity = m_nCapacity;
    disk.IsSystemDisk = sharedDisk->m_bIsSystemDisk;
    disk.IsPersonal = sharedDisk->m_bIsPersonal;
    disk.PersonalID = sharedDisk->m_nPersonalID;
    disk.Name = sharedDisk->m_sName;
    disk.DownDisk = sharedDisk.get();

    const bool ownPersonalSystem = sharedDisk->m_bIsSystemDisk && sharedDisk->m_bIsPersonal &&
                                   sharedDisk->m_nPersonalID == para->m_nComputerID;
    const bool directData = !sharedDisk->m_bIsSystemDisk && para->m_bSuperUser && para->m_bDirectlyWrite;
    // Only two cases skip a write-back file: the computer's own personal system disk, and a data
    // disk that a SaveData computer writes directly. Every other case needs a cache path before
    // the disk is opened.
    if (!ownPersonalSystem && !directData)
    {
        const std::wstring name = WriteCacheName(para->m_sClientIP, para->m_nComputerID, sharedDisk->m_nID);
        const bool keep = m_bSuperUser || !para->m_bKeepWriteBack;
        // An existing write-back file is looked for first. If none is found, a folder is chosen;
        // either call fills disk.CachePath. If both fail, 0 is returned and nothing is opened.
        if (!m_Server.m_Option.CheckWriteBackFile(keep, para->m_nWriteBackFolder, name, disk.CachePath) &&
            !m_Server.m_Option.GetWriteBackFolder(para->m_nWriteBackFolder, name, disk.CachePath))
        {
            ORVANE_LOG(L"ERROR!!! No write-back folder for " << name);
            return 0;
        }
    }
    // The unit learns that a failed write was a block refused at the limit.
    disk.CheckWriteSize = [check = para->m_fnCheckWriteSize, this](unsigned blocks) {
        // With no check function every write is allowed. The lambda captures this and reports
        // refusals into this unit's flag.
        const int allowed = check ? check(blocks) : 1;
        if (!allowed)
            m_bBlockRefused = true;
        return allowed;
    };
    // Any result other than 1 from the disk becomes 0.
    return m_pDisk->Open(&disk) == 1 ? 1 : 0;
}

// The unit takes an already-open disk, dropping its own disk object. It is marked as keeping
// writes, and its capacity and geometry come from the shared disk. A null or closed disk gives 0.
int CSCSILun::OpenPersonDisk(const std::shared_ptr<CVirtualDisk>& disk)
{
    if (!disk || !disk->IsOpen())
        return 0;
    m_pDisk = disk;
    m_bSuperUser = 1;
    m_nCapacity = disk->GetCapacity();
    Setdiskgeometry(disk->GetSectorSize());
    return 1;
}

void CSCSILun::Close()
{
    if (!m_pDisk || !m_pDisk->IsOpen())
        return;
    // Personal disks are shared, so the unit leaves them open.
    if (IsPersonal())
        return;  // its owner closes it
    if (m_pDisk->m_nOpenKind == DISK_OPEN_CLIENT)
    {
        // A unit that keeps its writes keeps its cache and index for a later save.
        const bool discard = !m_bSuperUser;
        // The same flag is passed as both of the first two arguments: both are discarded unless
        // the unit keeps its writes.
        m_pDisk->Close(discard, discard, nullptr);
        return;
    }
    // Disks opened in any other way are closed with both arguments false.
    m_pDisk->Close(false, false, nullptr);
}

// Both tick counters are reset for every open disk. Only a client-opened disk refreshes its cache,
// and 1 means that refresh succeeded.
int CSCSILun::Restart()
{
    if (!m_pDisk || !m_pDisk->IsOpen())
        return 0;
    m_pDisk->m_ReadTick.Reset();
    m_pDisk->m_WriteTick.Reset();
    return m_pDisk->m_nOpenKind == DISK_OPEN_CLIENT && m_pDisk->RefreshCache() ? 1 : 0;
}

bool CSCSILun::IsPersonal() const
{
    const uint8_t kind = GetOpenKind();
    // Every open kind from DISK_OPEN_PERSONAL up to 7 inclusive counts as personal.
    return kind >= DISK_OPEN_PERSONAL && kind <= 7;
}
bool CSCSILun::IsOpen() const
{
    return m_pDisk && m_pDisk->IsOpen();
}
uint32_t CSCSILun::GetDiskID() const
{
    return m_pDisk ? m_pDisk->m_nID : 0;
}
bool CSCSILun::IsSystemDisk() const
{
    return m_pDisk && m_pDisk->m_bIsSystemDisk;
}
uint8_t CSCSILun::GetOpenKind() const
{
    return m_pDisk ? m_pDisk->m_nOpenKind : 0;
}

// ---- dispatch -----------------------------------------------------------------

int CSCSILun::ProcessSCSIcmd(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, int lun)
{
    // A Data-Out PDU carries no CDB; it continues a write that has already started.
    if (pdu->GetOpcode() == iscsi_bhs::kDataOut)
        return ProcessSCSIContinueWrite(connection, pdu);
    // Everything else is a SCSI Command and is routed by operation code (CDB byte 0).
    const uint8_t code = Cdb(*pdu)[0];
    switch (code)
    {
    case kTestUnitReady:
    case kStartStopUnit:
    case kSynchronizeCache10:
    case kGetConfiguration:
    case kGetEventStatus:
        return ProcessSCSIStandard(connection, pdu);
    case kInquiry:
        return ProcessSCSIinquiry(connection, pdu, lun);
    case kModeSense6:
        return ProcessSCSIModeSense(connection, pdu);
    case kReadCapacity10:
        return ProcessSCSIReadCapacity(connection, pdu);
    case kRead10:
    case kRead16:
        return ProcessSCSIRead(connection, pdu);
    case kWrite10:
    case kWrite16:
        return ProcessSCSIWrite(connection, pdu);
    case kVerify10:
    case kVerify16:
        return ProcessSCSIVerify(connection, pdu);
    case kReadToc:
        return ProcessSCSIReadToc(connection, pdu);
    case kServiceActionIn16:
        return ProcessSCSIReadCapacity16(connection, pdu);
    default:
        break;
    }
    const std::wstring remote = FormatEndpointW(GetSocketEndpoint(connection->socket(), false));
    // The name table has only kNamedOperations rows, so higher codes are logged without a name.
    if (code < kNamedOperations)
        ORVANE_LOG(L"ERROR!!!  Unknow SCSI Operation : " << g_SCSIOperations[code].name << L", CBD code:"
                                                         << unsigned(code) << L", Remote IP:" << remote);
    else
        ORVANE_LOG(L"ERROR!!!  Unknow SCSI CBD code:" << unsigned(code) << L", Remote IP:" << remote);
    // Every unknown code gets CHECK CONDITION with invalid-operation sense.
    return ProcessSCSIUnsupport(connection, pdu);
}

// ---- answers from the unit's description ----------------------------------------

template <class Fill>
int CSCSILun::SendData_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& command, uint32_t wanted, Fill fill)
{
    // The scratch buffer is zeroed, so bytes a filler leaves alone go out as 0. `wanted` is capped
    // at 256 so fill stays inside it.
    std::array<uint8_t, kScratch> scratch{};
    wanted = std::min(wanted, kScratch);
    fill(scratch.data(), wanted);
    const uint32_t edtl = Edtl(*command);
    // The smaller of what the initiator expects and what exists is sent, and the residual records
    // the difference. For example, an EDTL of 255 with a 36-byte answer sends 36 bytes.
    const uint32_t length = std::min(edtl, wanted);
    const SCSI_RESIDUAL_ residual = MakeResidual(edtl, wanted);
    auto answer = connection->MakeNewPDU();
    if (!answer)
        return 0;
    // A zero length sends status only, with no Data-In.
    if (length == 0)
        return CSCSILunManager::SendSCSIResponsePdu(connection, answer, command, kGood, residual);
    answer->CreateDataBuffer(length, connection->m_pSectorPool, 0);
    auto [data, room] = answer->GetDataBuffer(false);
    if (!data || room < length)
        return 0;
    std::memcpy(data, scratch.data(), length);
    std::memset(data + length, 0, iscsi_bhs::PaddedLength(length) - length);  // the pad goes out too
    return CSCSILunManager::SendDataInPdu(connection, answer, command, residual);
}

int CSCSILun::Fail_(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& command, SENSE_ sense)
{
    return CSCSILunManager::FailCommand(connection, command, sense);
}

int CSCSILun::ProcessSCSIStandard(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    // Nothing to do and no data to give.
    return SendData_(connection, pdu, 0, [](uint8_t*, uint32_t) {});
}

int CSCSILun::ProcessSCSIUnsupport(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    return Fail_(connection, pdu, kInvalidOperation);
}

int CSCSILun::ProcessSCSIinquiry(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu, int lun)
{
    // The allocation length is bytes 3 and 4 of the CDB, big-endian.
    const uint8_t* cdb = Cdb(*pdu);
    const uint32_t allocation = LoadBE16(cdb + 3);
    const bool cdrom = m_pDisk->IsCDROM();
    const bool personal = IsPersonal();
    // CmdDt is not implemented and is refused before anything else.
    if (cdb[1] & kCmdDt)
        return Fail_(connection, pdu, kInvalidFieldInCdb);
    if (!(cdb[1] & kEvpd))
    {
        // A standard INQUIRY requires page code 0. The filler writes all 36 bytes, and SendData_
        // cuts them to the allocation.
        if (cdb[2] != 0)
            return Fail_(connection, pdu, kInvalidFieldInCdb);
        return SendData_(connection, pdu, std::min(allocation, kStandardInquiry), [&](uint8_t* buf, uint32_t) {
            insert_inquiry_rsp_data(buf, kStandardInquiry, cdrom, personal);
        });
    }
    // Only VPD pages 0x00, 0x80 and 0x83 exist. Their sizes come from the template structures, and
    // any other page is refused.
    uint32_t size = 0;
    switch (cdb[2])
    {
    case 0x00:
        size = sizeof(cdb_inquiry_rsp_product_page);
        break;
    case 0x80:
        size = sizeof(cdb_inquiry_rsp_sn_page);
        break;
    case 0x83:
        size = sizeof(cdb_inquiry_rsp_deviceid_page);
        break;
    default:
        return Fail_(connection, pdu, kInvalidFieldInCdb);
    }
    const uint8_t page = cdb[2];
    // Each filler writes its full page whatever the allocation, which fits because every page is
    // within the 256-byte scratch.
    return SendData_(connection, pdu, std::min(allocation, size), [&](uint8_t* buf, uint32_t) {
        if (page == 0x00)
            insert_product_page(buf, int(size), cdrom);
        else if (page == 0x80)
            insert_sn_page(buf, int(size), cdrom);
        else
            insert_deviceid_page(buf, int(size), cdrom, lun, personal);
    });
}

int CSCSILun::ProcessSCSIModeSense(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    const uint8_t* cdb = Cdb(*pdu);
    // MODE SENSE(6) has a one-byte allocation length in byte 4.
    const uint32_t allocation = cdb[4];
    const uint8_t page = cdb[2] & kAllPages;
    // The whole answer is built, then cut to what the initiator can take:
    // the mode data length tells it how much there is.
    std::array<uint8_t, kScratch> answer{};
    uint8_t* at = answer.data() + kModeHeader;
    const unsigned long room = kScratch - kModeHeader;
    uint32_t pages = 0;
    auto add = [&](int written) {
        pages += uint32_t(written);
        at += written;
    };
    // Each page writer is given the room left after the pages before it, and the size it returns
    // moves `at` forward.
    const unsigned long left = room;
    if (page == 0x02 || page == kAllPages)
        add(insert_connect_modepage(at, left - pages));
    if (page == 0x03 || page == kAllPages)
        add(insert_formatdevice_modepage(at, left - pages, uint16_t(m_nSectorsPerTrack), uint16_t(m_nSectorSize)));
    if (page == 0x04 || page == kAllPages)
        add(insert_disk_geometry_modepage(at, left - pages, uint32_t(m_nCylinders), uint8_t(m_nHeads)));
    if (page == 0x08 || page == kAllPages)
        add(insert_caching_modepage(at, left - pages));
    if (page == 0x0A || page == kAllPages)
        add(insert_control_modepage(at, left - pages));
    if (page == 0x1C || page == kAllPages)
        add(insert_exceptions_control_modepage(at, left - pages));
    // For example, pages totalling 60 bytes give a mode data length of 63. Byte 1 (medium type)
    // and byte 3 (block descriptor length) stay 0, so no block descriptor is sent.
    answer[0] = uint8_t(3 + pages);  // the length byte itself is not counted
    // Device-specific parameter: DPO and FUA are taken (initiators set them);
    // a CD-ROM unit is write-protected.
    answer[2] = uint8_t(kDpoFua | (m_pDisk->IsCDROM() ? kWriteProtect : 0));
    // The answer is cut to the smaller of the allocation and header plus pages.
    const uint32_t total = kModeHeader + pages;
    return SendData_(connection, pdu, std::min(allocation, total),
                     [&](uint8_t* buf, uint32_t n) { std::memcpy(buf, answer.data(), n); });
}

int CSCSILun::ProcessSCSIReadCapacity(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    const uint8_t* cdb = Cdb(*pdu);
    // Without PMI, the logical block address in bytes 2 to 5 must be zero.
    if (!(cdb[8] & kPmi) && LoadBE32(cdb + 2) != 0)
        return Fail_(connection, pdu, kInvalidFieldInCdb);
    // A unit with no blocks reports 0 as its last block address.
    const uint64_t last = Blocks_() ? Blocks_() - 1 : 0;
    return SendData_(connection, pdu, kReadCapacity10Data, [&](uint8_t* buf, uint32_t) {
        // When the last address does not fit in 32 bits, 0xFFFFFFFF is reported, which sends the
        // initiator to READ CAPACITY(16). For example, a unit of 2^33 blocks reports 0xFFFFFFFF.
        StoreBE32(buf, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(last));
        StoreBE32(buf + 4, m_nSectorSize);
    });
}

int CSCSILun::ProcessSCSIReadCapacity16(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    const uint8_t* cdb = Cdb(*pdu);
    // The service action is in the low 5 bits of byte 1. The address (bytes 2 to 9) must be zero
    // unless PMI is set in byte 14.
    if ((cdb[1] & 0x1F) != kReadCapacity16 || (!(cdb[14] & kPmi) && LoadBE64(cdb + 2) != 0))
        return Fail_(connection, pdu, kInvalidFieldInCdb);
    // The allocation is bytes 10 to 13. Bytes 12 to 31 of the answer stay zero from the scratch
    // buffer.
    const uint32_t allocation = LoadBE32(cdb + 10);
    const uint64_t last = Blocks_() ? Blocks_() - 1 : 0;
    return SendData_(connection, pdu, std::min(allocation, kReadCapacity16Data), [&](uint8_t* buf, uint32_t) {
        StoreBE64(buf, last);
        StoreBE32(buf + 8, m_nSectorSize);
    });
}

int CSCSILun::ProcessSCSIReadToc(CiSCSIConnect* connection, std::shared_ptr<CiSCSIPDU>& pdu)
{
    // The allocation is bytes 7 and 8. The same 12-byte answer is given whatever the other fields
    // ask.
    const uint32_t allocation = LoadBE16(Cdb(*pdu) + 7);
    return SendData_(connection, pdu, std::min(allocation, kTocData),
                     [](uint8_t* buf, uint32_t) { insert_readtoc_response(buf, int(kTocData)); });
}
