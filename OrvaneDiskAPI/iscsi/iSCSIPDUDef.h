// The layout of the 48-byte basic header segment of an iSCSI PDU: one row
// per header field (position, width, bit mask), one row per opcode with the
// fields it carries, and typed readers and writers of one field. Multi-byte
// fields are big-endian on the wire and converted at every access.
//
//   byte 0      I bit (0x40), opcode (0x3f)
//   byte 1      opcode-specific flags (F, T, C, CSG, NSG, R, W, S ...)
//   bytes 2-3   opcode-specific (versions, response, status, reason)
//   byte 4      TotalAHSLength        bytes 5-7   DataSegmentLength
//   bytes 8-15  LUN or ISID + TSIH    bytes 16-19 Initiator Task Tag
//   bytes 20-47 opcode-specific (tags, sequence numbers, CDB, offsets)
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/variant.hpp>

// Index of a header field in g_PDUFormats.
enum PDUFORMAT : int
{
    PDU_IMMEDIATE_BIT = 0,
    PDU_OPCODE = 1,
    PDU_FINAL_BIT = 2,
    PDU_TOTAL_AHS_LENGTH = 3,
    PDU_DATA_SEGMENT_LENGTH = 4,
    PDU_LUN = 5,
    PDU_INITIATOR_TASK_TAG = 6,
    PDU_TRANSIT_BIT = 7,
    PDU_CONTINUE_BIT = 8,
    PDU_CURRENT_STAGE = 9,
    PDU_NEXT_STAGE = 10,
    PDU_VERSION_MAX = 11,
    PDU_VERSION_MIN = 12,
    PDU_ISID = 13,
    PDU_TSIH = 14,
    PDU_CID = 15,
    PDU_CMDSN = 16,
    PDU_EXPSTATSN = 17,
    PDU_VERSION_ACTIVE = 18,
    PDU_STATSN = 19,
    PDU_EXPCMDSN = 20,
    PDU_MAXCMDSN = 21,
    PDU_STATUS_CLASS = 22,
    PDU_STATUS_DETAIL = 23,
    PDU_TARGET_TRANSFER_TAG = 24,
    PDU_LOGOUT_REASON = 25,
    PDU_LOGOUT_RESPONSE = 26,
    PDU_TIME2WAIT = 27,
    PDU_TIME2RETAIN = 28,
    PDU_REJECT_REASON = 29,
    PDU_DATASN = 30,
    PDU_READ_BIT = 31,
    PDU_WRITE_BIT = 32,
    PDU_TASK_ATTRIBUTES = 33,
    PDU_EXP_DATA_LENGTH = 34,
    PDU_CDB = 35,
    PDU_ACK_BIT = 36,
    PDU_RESIDUAL_OVERFLOW_BIT = 37,
    PDU_RESIDUAL_UNDERFLOW_BIT = 38,
    PDU_BIDI_OVERFLOW_BIT = 39,
    PDU_BIDI_UNDERFLOW_BIT = 40,
    PDU_STATUS_BIT = 41,
    PDU_COMMAND_STATUS = 42,
    PDU_BUFFER_OFFSET = 43,
    PDU_RESIDUAL_COUNT = 44,
    PDU_BIDI_RESIDUAL_COUNT = 45,
    PDU_SCSI_RESPONSE = 46,
    PDU_SNACK_TAG = 47,
    PDU_EXP_DATASN = 48,
    PDU_FIELD_COUNT = 49,
};

namespace iscsi_bhs
{
constexpr uint32_t kSize = 48;
// Task management: function in byte 1 (low 7 bits), referenced task tag.
constexpr uint32_t kTaskFunction = 1;
constexpr uint32_t kReferencedTaskTag = 20;
constexpr uint32_t kCdb = 32;

// Opcodes (byte 0 AND 0x3f).
constexpr uint8_t kNopOut = 0x00;
constexpr uint8_t kScsiCommand = 0x01;
constexpr uint8_t kTaskRequest = 0x02;
constexpr uint8_t kLoginRequest = 0x03;
constexpr uint8_t kTextRequest = 0x04;
constexpr uint8_t kDataOut = 0x05;
constexpr uint8_t kLogoutRequest = 0x06;
constexpr uint8_t kSnackRequest = 0x10;
constexpr uint8_t kNopIn = 0x20;
constexpr uint8_t kScsiResponse = 0x21;
constexpr uint8_t kTaskResponse = 0x22;
constexpr uint8_t kLoginResponse = 0x23;
constexpr uint8_t kTextResponse = 0x24;
constexpr uint8_t kDataIn = 0x25;
constexpr uint8_t kLogoutResponse = 0x26;
constexpr uint8_t kR2T = 0x31;
constexpr uint8_t kReject = 0x3f;

constexpr uint8_t kOpcodeMask = 0x3f;
constexpr uint8_t kImmediate = 0x40;
constexpr uint8_t kFinal = 0x80;
constexpr uint32_t kReservedTag = 0xffffffff;
// The largest data segment the target takes (the MaxRecvDataSegmentLength it declares).
constexpr uint32_t kMaxRecvDataSegment = 262144;

// DataSegmentLength padded to a multiple of 4.
constexpr uint32_t PaddedLength(uint32_t length)
{
    return (length + 3) & ~uint32_t{3};
}
}  // namespace iscsi_bhs

struct PDU_FORMAT_
{
    uint32_t index;
    const wchar_t* name;
    uint8_t size;    // bytes
    uint8_t offset;  // first byte in the header
    uint8_t mask;
    uint8_t isBit;
};

// Kinds of g_PDUclass rows.
enum PDUKIND_ : uint8_t
{
    PDUKIND_LOGIN_TEXT_REQUEST = 0,
    PDUKIND_LOGIN_TEXT_RESPONSE = 1,
    PDUKIND_REQUEST = 2,
    PDUKIND_RESPONSE = 3,
};

struct PDU_CLASS_
{
    uint8_t opcode;
    const wchar_t* name;
    uint8_t kind;
    const PDUFORMAT* fields;  // null: none listed
    uint8_t count;
};

constexpr size_t kPDUClassCount = 24;
extern const PDU_FORMAT_ g_PDUFormats[PDU_FIELD_COUNT];
extern const PDU_CLASS_ g_PDUclass[kPDUClassCount];

// A field's value: bool (a bit), 8-, 16-, 32- (sizes 3 and 4) and 64-bit
// (sizes 6 and 8) numbers, or a pointer into the header (the CDB).
using BHSValue = boost::variant<bool, uint8_t, uint16_t, uint32_t, uint64_t, uint8_t*>;

bool GetBHSBit(const uint8_t* bhs, PDUFORMAT field);
void SetBHSBit(uint8_t* bhs, PDUFORMAT field, bool value);
// The masked bits in place, not shifted.
uint8_t GetBHSByte(const uint8_t* bhs, PDUFORMAT field);
void SetBHSByte(uint8_t* bhs, PDUFORMAT field, uint8_t value);
uint16_t GetBHSWord(const uint8_t* bhs, PDUFORMAT field);
void SetBHSWord(uint8_t* bhs, PDUFORMAT field, uint16_t value);
uint32_t GetBHS3Byte(const uint8_t* bhs, PDUFORMAT field);
void SetBHS3Byte(uint8_t* bhs, PDUFORMAT field, uint32_t value);
uint32_t GetBHSDWord(const uint8_t* bhs, PDUFORMAT field);
void SetBHSDWord(uint8_t* bhs, PDUFORMAT field, uint32_t value);
// Six bytes in the upper 48 bits; the low 16 bits read as 0 and are ignored on writing.
uint64_t GetBHS6Byte(const uint8_t* bhs, PDUFORMAT field);
void SetBHS6Byte(uint8_t* bhs, PDUFORMAT field, uint64_t value);
uint64_t GetBHSDWord64(const uint8_t* bhs, PDUFORMAT field);
void SetBHSDWord64(uint8_t* bhs, PDUFORMAT field, uint64_t value);
uint8_t* GetBHSptr(uint8_t* bhs, PDUFORMAT field);
const uint8_t* GetBHSptr(const uint8_t* bhs, PDUFORMAT field);
// Copies the field's size in bytes from `value`.
void SetBHSptr(uint8_t* bhs, PDUFORMAT field, const uint8_t* value);

// The field as the variant its size calls for; a null header gives false.
BHSValue GetBHSValue_(uint8_t* bhs, PDUFORMAT field);
// Writes the variant with the writer of the field's size. A variant of
// another kind raises boost::bad_get and writes nothing; a null header
// writes nothing.
void SetBHSValue_(uint8_t* bhs, PDUFORMAT field, const BHSValue& value);

// Row of g_PDUclass for the whole byte (mask the I bit off first), or -1.
int GetPDUClassIndex(uint8_t opcode);
