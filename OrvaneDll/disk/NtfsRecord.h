// The NTFS on-disk pieces the allocation reader walks, as checked helpers
// over a buffer: the update-sequence fix-ups of FILE records and INDX
// blocks, the attribute headers of a record, and the data runs (mapping
// pairs) of a non-resident attribute. All fields are little-endian.
//
// Record / block head: 0 signature ("FILE" or "INDX"), 4 update-sequence
// offset (u16), 6 update-sequence count (u16, the check value plus one
// word per 512-byte stride).
// FILE record: 16 sequence number (u16), 20 first attribute (u16),
// 22 flags (u16; bit 0 in use, bit 1 directory), 32 base record (u64).
// Attribute header: 0 type (u32), 4 length (u32), 8 non-resident flag (u8);
// resident: 16 value length (u32), 20 value offset (u16); non-resident:
// 16 lowest virtual cluster (u64), 32 data-run offset (u16), 48 data size (u64).
// Data run: a header byte (low nibble the size of the length field, high
// nibble the size of the offset field), the length, then the offset from
// the previous run's start (signed); header 0 ends the list, an offset
// size of 0 marks a sparse run.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ntfs
{
constexpr uint32_t kFixupStride = 512;
constexpr uint32_t kUsaOffset = 4;
constexpr uint32_t kUsaCount = 6;
constexpr uint32_t kRecordSequence = 16;
constexpr uint32_t kRecordFirstAttribute = 20;
constexpr uint32_t kRecordFlags = 22;
constexpr uint32_t kRecordBase = 32;
constexpr uint16_t kRecordInUse = 0x0001;

constexpr uint32_t kAttrType = 0;
constexpr uint32_t kAttrLength = 4;
constexpr uint32_t kAttrNonResident = 8;
constexpr uint32_t kAttrValueLength = 16;
constexpr uint32_t kAttrValueOffset = 20;
constexpr uint32_t kResidentHeaderBytes = 24;
constexpr uint32_t kAttrLowestVcn = 16;
constexpr uint32_t kAttrRunsOffset = 32;
constexpr uint32_t kAttrDataSize = 48;
constexpr uint32_t kNonResidentHeaderBytes = 56;
static_assert(kAttrValueOffset + 2 <= kResidentHeaderBytes && kAttrDataSize + 8 == kNonResidentHeaderBytes);

constexpr uint32_t kTypeData = 0x80;
constexpr uint32_t kTypeIndexRoot = 0x90;
constexpr uint32_t kTypeIndexAllocation = 0xA0;
constexpr uint32_t kTypeBitmap = 0xB0;

// Checks the signature and the update-sequence array of a record or block
// and puts the saved words back at the end of each 512-byte stride. False
// (the buffer possibly half fixed) when the signature differs, the array
// does not fit or does not cover the buffer, or a stride's check word
// differs: the record was torn or damaged.
bool ApplyFixups(uint8_t* block, uint32_t length, const char* signature);

enum class Walk
{
    Found,
    End,      // the end marker (or the end of the list) was reached cleanly
    Damaged,  // a length or offset points outside its record
};

// The first attribute whose type (low 16 bits) is `type`, its header
// checked to lie inside the record. An attribute type with a low nibble
// set or above 0xE0 ends the walk (so does the 0xFFFFFFFF end marker).
Walk FindAttribute(const uint8_t* record, uint32_t recordBytes, uint32_t type, uint32_t& attrOffset);

struct DataRun
{
    uint64_t vcn = 0;     // first virtual cluster
    uint64_t length = 0;  // clusters
    int64_t lcn = 0;      // first logical cluster (meaningless when sparse)
    bool sparse = false;
};

// Decodes the data runs of an attribute one at a time, never reading past
// `bytes`. Fields of up to 8 bytes are decoded in 64 bits; a wider field,
// a list that runs off its attribute without the end header, or a cluster
// number that overflows is Damaged.
class CRunDecoder
{
public:
    CRunDecoder(const uint8_t* runs, size_t bytes, uint64_t firstVcn);
    Walk Next(DataRun& run);

private:
    const uint8_t* m_pRuns;
    size_t m_nBytes;
    size_t m_nAt = 0;
    uint64_t m_nVcn;
    int64_t m_nLcn = 0;
};

// Runs and bounds of a checked non-resident attribute header.
bool AttributeRuns(const uint8_t* attribute, const uint8_t*& runs, size_t& bytes, uint64_t& firstVcn);
}  // namespace ntfs
