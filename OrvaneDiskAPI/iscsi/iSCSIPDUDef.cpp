/*
 * Describes where each basic header field lies, and reads or writes a field from that description.
 * g_PDUFormats gives each field's byte size, byte offset in the 48-byte header, mask and bit flag.
 * g_PDUclass ties each opcode to a name, a kind and the list of fields that PDU carries. The
 * Get/Set helpers look up a field's row by its number and access big-endian bytes at that offset.
 * GetBHSValue_ and SetBHSValue_ pick the helper from the row's size, so a field can be copied
 * without knowing its width.
 */
#include "OrvaneDiskAPI/iscsi/iSCSIPDUDef.h"

#include <cstring>

#include "OrvaneDll/foundation/Endian.h"

// The columns are field number, name, size in bytes, byte offset, mask and bit flag. Row indexes
// this table by field number, so each row must stay at the position named in its first column.
// Some rows share bytes: Final and Transit both sit at byte 1 under 0x80, and the two sequence
// numbers at 24 do too, so the opcode decides which one applies.
const PDU_FORMAT_ g_PDUFormats[PDU_FIELD_COUNT] = {
    {0, L"Immediate Bit", 1, 0, 0x40, 1},
    {1, L"Opcode", 1, 0, 0x3f, 0},
    {2, L"Final (F) Bit", 1, 1, 0x80, 1},
    {3, L"TotalAHSLenth", 1, 4, 0xff, 0},
    {4, L"DataSegmentLenth", 3, 5, 0xff, 0},
    {5, L"Logical Unit Number (LUN)", 8, 8, 0xff, 0},
    {6, L"Initiator Task Tag", 4, 16, 0xff, 0},
    {7, L"T (Transit) Bit", 1, 1, 0x80, 1},
    {8, L"C (Continue) Bit", 1, 1, 0x40, 1},
    {9, L"Current Stage (CSG)", 1, 1, 0x0c, 0},
    {10, L"Next Stage (NSG)", 1, 1, 0x03, 0},
    {11, L"Maximum Version", 1, 2, 0xff, 0},
    {12, L"Minimum Version", 1, 3, 0xff, 0},
    {13, L"Initiator-defined Session IDentifier (ISID)", 6, 8, 0xff, 0},
    {14, L"Target-defined Session Identifying Handle (TSIH)", 2, 14, 0xff, 0},
    {15, L"Connection ID (CID)", 2, 20, 0xff, 0},
    {16, L"Command Sequence Number", 4, 24, 0xff, 0},
    {17, L"Except State Sequence Number", 4, 28, 0xff, 0},
    {18, L"Active Version", 1, 3, 0xff, 0},
    {19, L"Status Sequence Number", 4, 24, 0xff, 0},
    {20, L"Except Command Sequence Number", 4, 28, 0xff, 0},
    {21, L"Maximum Command Sequence Number", 4, 32, 0xff, 0},
    {22, L"Response Status Class", 1, 36, 0xff, 0},
    {23, L"Response Status Detail", 1, 37, 0xff, 0},
    {24, L"Target Transfer Tag", 4, 20, 0xff, 0},
    {25, L"Logout Reason Code", 1, 1, 0x7f, 0},
    {26, L"Logout Response", 1, 2, 0xff, 0},
    {27, L"Time2Wait", 2, 40, 0xff, 0},
    {28, L"Time2Retain", 2, 42, 0xff, 0},
    {29, L"Reject Reason Code", 1, 2, 0xff, 0},
    {30, L"DataSN/R2TSN", 4, 36, 0xff, 0},
    {31, L"Read Bit(input data)", 1, 1, 0x40, 1},
    {32, L"Write Bit(output data)", 1, 1, 0x20, 1},
    {33, L"Task Attributes", 1, 1, 0x07, 0},
    {34, L"Excepted Data Transfer Length", 4, 20, 0xff, 0},
    {35, L"SCSI Command Descriptor Block(CDB)", 16, 32, 0xff, 0},
    {36, L"A (acknowledge) Bit", 1, 1, 0x40, 1},
    {37, L"Residual Overflow Bit", 1, 1, 0x04, 1},
    {38, L"Residual Underflow Bit", 1, 1, 0x02, 1},
    {39, L"Bidirectional Residual Overflow Bit", 1, 1, 0x10, 1},
    {40, L"Bidirectional Residual Underflow Bit", 1, 1, 0x08, 1},
    {41, L"Command Status Bit", 1, 1, 0x01, 1},
    {42, L"Command Status", 1, 3, 0xff, 0},
    {43, L"Buffer Offset", 4, 40, 0xff, 0},
    {44, L"residual count", 4, 44, 0xff, 0},
    {45, L"Bidirectional residual count", 4, 40, 0xff, 0},
    {46, L"Scsi Response", 1, 2, 0xff, 0},
    {47, L"Snack Tag", 4, 20, 0xff, 0},
    {48, L"Except Data SN", 4, 36, 0xff, 0},
};

namespace
{
using F = PDUFORMAT;

// The fields each PDU type carries, given by their number in g_PDUFormats and in order of byte
// offset.
const PDUFORMAT scsi_cmd_bhss[] = {F(0), F(1), F(2), F(31), F(32), F(33), F(3), F(4), F(5), F(6), F(34), F(16), F(17), F(35)};
const PDUFORMAT login_cmd_bhss[] = {F(0), F(1),  F(7),  F(8),  F(9),  F(10), F(11), F(12),
                                    F(3), F(4), F(13), F(14), F(6), F(15), F(16), F(17)};
const PDUFORMAT text_cmd_bhss[] = {F(0), F(1), F(2), F(8), F(3), F(4), F(5), F(6), F(24), F(16), F(17)};
const PDUFORMAT logout_cmd_bhss[] = {F(0), F(1), F(25), F(3), F(4), F(6), F(15), F(16), F(17)};
const PDUFORMAT scsi_rsp_bhss[] = {F(1), F(2), F(37), F(38), F(39), F(40), F(46), F(42), F(3),
                                   F(4), F(6), F(47), F(19), F(20), F(21), F(48), F(45), F(44)};
const PDUFORMAT login_rsp_bhss[] = {F(0), F(1), F(7),  F(8),  F(9), F(10), F(11), F(18), F(3),
                                    F(4), F(13), F(14), F(6), F(19), F(20), F(21), F(22), F(23)};
const PDUFORMAT text_rsp_bhss[] = {F(0), F(1), F(2), F(8), F(3), F(4), F(5), F(6), F(24), F(19), F(20), F(21)};
const PDUFORMAT datain_bhss[] = {F(1), F(2),  F(36), F(37), F(38), F(41), F(42), F(3),  F(4),
                                 F(5), F(6), F(24), F(19), F(20), F(21), F(30), F(43), F(44)};
const PDUFORMAT logout_rsp_bhss[] = {F(0), F(1), F(26), F(3), F(4), F(6), F(19), F(20), F(21), F(27), F(28)};
const PDUFORMAT reject_bhss[] = {F(0), F(1), F(29), F(3), F(4), F(6), F(19), F(20), F(21), F(30)};

// The length of a field list, fixed at compile time so that each count in g_PDUclass matches its
// array.
template <size_t N>
constexpr uint8_t Count(const PDUFORMAT (&)[N])
{
    return static_cast<uint8_t>(N);
}
}  // namespace

// Each row holds an opcode, a name, a kind and a field list with its count; rows without a list
// have nullptr and 0. GetPDUClassIndex searches the rows one by one, so they need not be sorted,
// which is why Reject can come before the vendor responses.
const PDU_CLASS_ g_PDUclass[kPDUClassCount] = {
    {0x00, L"NOP-Out", PDUKIND_REQUEST, nullptr, 0},
    {0x01, L"SCSI Command", PDUKIND_REQUEST, scsi_cmd_bhss, Count(scsi_cmd_bhss)},
    {0x02, L"Task Management Function Request", PDUKIND_REQUEST, nullptr, 0},
    {0x03, L"Login Request", PDUKIND_LOGIN_TEXT_REQUEST, login_cmd_bhss, Count(login_cmd_bhss)},
    {0x04, L"Text Request", PDUKIND_LOGIN_TEXT_REQUEST, text_cmd_bhss, Count(text_cmd_bhss)},
    {0x05, L"SCSI Data-Out", PDUKIND_REQUEST, nullptr, 0},
    {0x06, L"Logout Request", PDUKIND_REQUEST, logout_cmd_bhss, Count(logout_cmd_bhss)},
    {0x10, L"SNACK Request", PDUKIND_REQUEST, nullptr, 0},
    {0x1c, L"VENDOR1 Request", PDUKIND_REQUEST, nullptr, 0},
    {0x1d, L"VENDOR2 Request", PDUKIND_REQUEST, nullptr, 0},
    {0x1e, L"VENDOR3 Request", PDUKIND_REQUEST, nullptr, 0},
    {0x20, L"NOP-In", PDUKIND_RESPONSE, nullptr, 0},
    {0x21, L"SCSI Response", PDUKIND_RESPONSE, scsi_rsp_bhss, Count(scsi_rsp_bhss)},
    {0x22, L"Task Management Function Response", PDUKIND_RESPONSE, nullptr, 0},
    {0x23, L"Login Response", PDUKIND_LOGIN_TEXT_RESPONSE, login_rsp_bhss, Count(login_rsp_bhss)},
    {0x24, L"Text Response", PDUKIND_LOGIN_TEXT_RESPONSE, text_rsp_bhss, Count(text_rsp_bhss)},
    {0x25, L"SCSI Data-In", PDUKIND_RESPONSE, datain_bhss, Count(datain_bhss)},
    {0x26, L"Logout Response", PDUKIND_RESPONSE, logout_rsp_bhss, Count(logout_rsp_bhss)},
    {0x31, L"Ready To Transfer (R2T)", PDUKIND_RESPONSE, nullptr, 0},
    {0x32, L"Asynchronous Message", PDUKIND_RESPONSE, nullptr, 0},
    {0x3f, L"Reject", PDUKIND_RESPONSE, reject_bhss, Count(reject_bhss)},
    {0x3c, L"VENDOR4 Response", PDUKIND_RESPONSE, nullptr, 0},
    {0x3d, L"VENDOR5 Response", PDUKIND_RESPONSE, nullptr, 0},
    {0x3e, L"VENDOR6 Response", PDUKIND_RESPONSE, nullptr, 0},
};

namespace
{
// There is no bounds check, so field must be below PDU_FIELD_COUNT.
const PDU_FORMAT_& Row(PDUFORMAT field)
{
    return g_PDUFormats[field];
}
}  // namespace

bool GetBHSBit(const uint8_t* bhs, PDUFORMAT field)
{
    // True when any bit of the mask is set; for one-bit rows, that bit is the flag.
    return (bhs[Row(field).offset] & Row(field).mask) != 0;
}

void SetBHSBit(uint8_t* bhs, PDUFORMAT field, bool value)
{
    uint8_t& byte = bhs[Row(field).offset];
    // Only the mask bits change, so other flags in the same byte, such as Continue beside Transit,
    // are kept.
    byte = value ? uint8_t(byte | Row(field).mask) : uint8_t(byte & ~Row(field).mask);
}

uint8_t GetBHSByte(const uint8_t* bhs, PDUFORMAT field)
{
    // The value is masked but not shifted: a current stage of 1 under 0x0c reads as 0x04, while
    // the next stage under 0x03 needs no shift.
    return bhs[Row(field).offset] & Row(field).mask;
}

void SetBHSByte(uint8_t* bhs, PDUFORMAT field, uint8_t value)
{
    const uint8_t mask = Row(field).mask;
    uint8_t& byte = bhs[Row(field).offset];
    // Bits outside the mask are kept and the value is cut to the mask, so a stage must be passed
    // already shifted: NSG 3 sets the low two bits and leaves T, C and CSG unchanged.
    byte = uint8_t((byte & ~mask) | (value & mask));
}

uint16_t GetBHSWord(const uint8_t* bhs, PDUFORMAT field)
{
    return LoadBE16(bhs + Row(field).offset);
}

void SetBHSWord(uint8_t* bhs, PDUFORMAT field, uint16_t value)
{
    StoreBE16(bhs + Row(field).offset, value);
}

uint32_t GetBHS3Byte(const uint8_t* bhs, PDUFORMAT field)
{
    const uint8_t* p = bhs + Row(field).offset;
    // The 24-bit DataSegmentLength is stored most significant byte first: bytes 01 23 45 read as
    // 0x012345.
    return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
}

void SetBHS3Byte(uint8_t* bhs, PDUFORMAT field, uint32_t value)
{
    uint8_t* p = bhs + Row(field).offset;
    // Bits above the low 24 are dropped, so 0x1000000 is written as 0.
    p[0] = uint8_t(value >> 16);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value);
}

uint32_t GetBHSDWord(const uint8_t* bhs, PDUFORMAT field)
{
    return LoadBE32(bhs + Row(field).offset);
}

void SetBHSDWord(uint8_t* bhs, PDUFORMAT field, uint32_t value)
{
    StoreBE32(bhs + Row(field).offset, value);
}

uint64_t GetBHS6Byte(const uint8_t* bhs, PDUFORMAT field)
{
    const uint8_t* p = bhs + Row(field).offset;
    uint64_t value = 0;
    for (int i = 0; i < 6; ++i)
        value = (value << 8) | p[i];
    // The six bytes land in the top 48 bits: bytes 01 02 03 04 05 06 read as 0x0102030405060000,
    // the layout SetBHS6Byte expects.
    return value << 16;
}

void SetBHS6Byte(uint8_t* bhs, PDUFORMAT field, uint64_t value)
{
    uint8_t* p = bhs + Row(field).offset;
    // The shift runs from 56 for the first byte down to 16 for the last, so the low 16 bits of
    // value are ignored and a GetBHS6Byte result round-trips.
    for (int i = 0; i < 6; ++i)
        p[i] = uint8_t(value >> (56 - 8 * i));
}

uint64_t GetBHSDWord64(const uint8_t* bhs, PDUFORMAT field)
{
    return LoadBE64(bhs + Row(field).offset);
}

void SetBHSDWord64(uint8_t* bhs, PDUFORMAT field, uint64_t value)
{
    StoreBE64(bhs + Row(field).offset, value);
}

uint8_t* GetBHSptr(uint8_t* bhs, PDUFORMAT field)
{
    return bhs + Row(field).offset;
}

const uint8_t* GetBHSptr(const uint8_t* bhs, PDUFORMAT field)
{
    return bhs + Row(field).offset;
}

void SetBHSptr(uint8_t* bhs, PDUFORMAT field, const uint8_t* value)
{
    // Exactly the row's size is copied, so value must point at that many bytes, which is 16 for
    // the CDB.
    std::memcpy(bhs + Row(field).offset, value, Row(field).size);
}

BHSValue GetBHSValue_(uint8_t* bhs, PDUFORMAT field)
{
    // Without a header the result is false, the same as a cleared bit.
    if (!bhs)
        return false;
    const PDU_FORMAT_& row = Row(field);
    // The row's size picks the reader; a size with no numeric reader, such as the 16-byte CDB,
    // gives a pointer into the header instead of a copy.
    switch (row.size)
    {
    case 1:
        if (row.isBit)
            return GetBHSBit(bhs, field);
        return GetBHSByte(bhs, field);
    case 2:
        return GetBHSWord(bhs, field);
    case 3:
        return GetBHS3Byte(bhs, field);
    case 4:
        return GetBHSDWord(bhs, field);
    case 6:
        return GetBHS6Byte(bhs, field);
    case 8:
        return GetBHSDWord64(bhs, field);
    default:
        return GetBHSptr(bhs, field);
    }
}

void SetBHSValue_(uint8_t* bhs, PDUFORMAT field, const BHSValue& value)
{
    // Without a header nothing is written.
    if (!bhs)
        return;
    // value must hold the type this size reads back as: bool for bit rows, uint8_t for other
    // single bytes, uint16_t, uint32_t for 3 and 4 bytes, uint64_t for 6 and 8, and uint8_t*
    // otherwise. A value from GetBHSValue_ on the same field, as with the ISID in the login
    // response, therefore matches.
    const PDU_FORMAT_& row = Row(field);
    // boost::get throws bad_get before any byte is written.
    switch (row.size)
    {
    case 1:
        if (row.isBit)
            SetBHSBit(bhs, field, boost::get<bool>(value));
        else
            SetBHSByte(bhs, field, boost::get<uint8_t>(value));
        break;
    case 2:
        SetBHSWord(bhs, field, boost::get<uint16_t>(value));
        break;
    case 3:
        SetBHS3Byte(bhs, field, boost::get<uint32_t>(value));
        break;
    case 4:
        SetBHSDWord(bhs, field, boost::get<uint32_t>(value));
        break;
    case 6:
        SetBHS6Byte(bhs, field, boost::get<uint64_t>(value));
        break;
    case 8:
        SetBHSDWord64(bhs, field, boost::get<uint64_t>(value));
        break;
    default:
        SetBHSptr(bhs, field, boost::get<uint8_t*>(value));
        break;
    }
}

int GetPDUClassIndex(uint8_t opcode)
{
    // The whole byte is compared, so opcode must already be masked the way GetOpcode returns it;
    // with the immediate bit 0x40 still set, no row matches and the result is -1.
    for (size_t i = 0; i < kPDUClassCount; ++i)
        if (g_PDUclass[i].opcode == opcode)
            return static_cast<int>(i);
    return -1;
}
