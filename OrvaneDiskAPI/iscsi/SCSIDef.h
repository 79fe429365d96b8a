// The SCSI side of the target's vocabulary: operation codes the units
// implement, status bytes, the sense data the units answer failures with,
// and the names of the 192 operation codes 0x00 to 0xBF for the log.
//
// Fixed-format sense data as it travels in a SCSI Response's data segment:
//
//   bytes 0-1   SenseLength (18), big-endian
//   byte 2      0xF0: valid, response code 0x70 (current, fixed)
//   byte 4      sense key          bytes 5-8   information
//   byte 9      additional length (10)
//   byte 14     additional sense code   byte 15   qualifier
#pragma once

#include <cstdint>

namespace scsi
{
// Operation codes (CDB byte 0).
constexpr uint8_t kTestUnitReady = 0x00;
constexpr uint8_t kRequestSense = 0x03;
constexpr uint8_t kInquiry = 0x12;
constexpr uint8_t kModeSense6 = 0x1A;
constexpr uint8_t kStartStopUnit = 0x1B;
constexpr uint8_t kReadCapacity10 = 0x25;
constexpr uint8_t kRead10 = 0x28;
constexpr uint8_t kWrite10 = 0x2A;
constexpr uint8_t kVerify10 = 0x2F;
constexpr uint8_t kSynchronizeCache10 = 0x35;
constexpr uint8_t kReadToc = 0x43;
constexpr uint8_t kGetConfiguration = 0x46;
constexpr uint8_t kGetEventStatus = 0x4A;
constexpr uint8_t kRead16 = 0x88;
constexpr uint8_t kWrite16 = 0x8A;
constexpr uint8_t kVerify16 = 0x8F;
constexpr uint8_t kServiceActionIn16 = 0x9E;
constexpr uint8_t kReportLuns = 0xA0;
// SERVICE ACTION IN(16) service action of READ CAPACITY(16).
constexpr uint8_t kReadCapacity16 = 0x10;
constexpr uint32_t kNamedOperations = 0xC0;

// Status byte.
constexpr uint8_t kGood = 0x00;
constexpr uint8_t kCheckCondition = 0x02;
// No status: a Data-In that is not the last of its command.
constexpr uint8_t kNoStatus = 0xFF;

// A sense key with its additional sense code and qualifier.
struct SENSE_
{
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};
constexpr SENSE_ kInvalidOperation{0x05, 0x20, 0x00};
constexpr SENSE_ kLbaOutOfRange{0x05, 0x21, 0x00};
constexpr SENSE_ kInvalidFieldInCdb{0x05, 0x24, 0x00};
constexpr SENSE_ kLunNotSupported{0x05, 0x25, 0x00};
constexpr SENSE_ kWriteProtected{0x07, 0x27, 0x00};
constexpr SENSE_ kSpaceAllocationFailed{0x07, 0x27, 0x07};
constexpr SENSE_ kUnrecoveredReadError{0x03, 0x11, 0x00};
constexpr SENSE_ kWriteError{0x03, 0x0C, 0x00};
constexpr SENSE_ kMiscompare{0x0E, 0x1D, 0x00};

// SenseLength field plus the 18 bytes of fixed-format sense data.
constexpr uint32_t kSenseSegment = 20;
constexpr uint32_t kSenseLength = 18;
// Writes the 20-byte segment; `out` must hold kSenseSegment bytes.
void FillSense(uint8_t* out, SENSE_ sense);
// The sense packed into one number (0: none), as a task entry keeps it.
constexpr uint32_t Pack(SENSE_ s)
{
    return (uint32_t{s.key} << 16) | (uint32_t{s.asc} << 8) | s.ascq;
}
constexpr SENSE_ Unpack(uint32_t packed)
{
    return SENSE_{uint8_t(packed >> 16), uint8_t(packed >> 8), uint8_t(packed)};
}
}  // namespace scsi

// One row of the operation-name table.
struct SCSI_OPERATION_
{
    uint8_t code;
    const wchar_t* name;
};
extern const SCSI_OPERATION_ g_SCSIOperations[scsi::kNamedOperations];
