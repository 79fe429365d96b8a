/*
 * Parses NTFS structures held in memory. ApplyFixups checks and undoes a multi-sector record's
 * update-sequence protection in place, and FindAttribute walks that record's attribute list with
 * bounds checks on each header. AttributeRuns locates a non-resident attribute's mapping pairs,
 * and CRunDecoder turns them one by one into runs with a VCN, a length and an absolute LCN.
 * Results come back as Walk values: Found, End or Damaged. A record gets its update sequence
 * applied before attributes are searched, and runs are decoded only from an attribute
 * FindAttribute has checked.
 */
#include "OrvaneDll/disk/NtfsRecord.h"

#include <cstring>

#include "OrvaneDll/foundation/Endian.h"

namespace ntfs
{
bool ApplyFixups(uint8_t* block, uint32_t length, const char* signature)
{
    // The block must be a nonzero multiple of the stride and begin with the 4-byte signature.
    if (length < kFixupStride || length % kFixupStride != 0 || std::memcmp(block, signature, 4) != 0)
        return false;
    const uint32_t usa = LoadLE16(block + kUsaOffset);
    const uint32_t count = LoadLE16(block + kUsaCount);
    // One check word, then one saved word for each stride.
    if (usa % 2 != 0 || usa < kUsaCount + 2 || count != length / kFixupStride + 1 || usa + 2 * count > length)
        return false;
    const uint16_t check = LoadLE16(block + usa);
    // Each stride's last two bytes must equal the check word, showing the whole stride was
    // written, and are then replaced by that stride's saved word. With two strides, count must be
    // 3. A mismatch returns false after earlier strides were already restored.
    for (uint32_t i = 1; i < count; ++i)
    {
        uint8_t* tail = block + i * kFixupStride - 2;
        if (LoadLE16(tail) != check)
            return false;
        std::memcpy(tail, block + usa + 2 * i, 2);
    }
    return true;
}

Walk FindAttribute(const uint8_t* record, uint32_t recordBytes, uint32_t type, uint32_t& attrOffset)
{
    if (recordBytes < kRecordFirstAttribute + 2)
        return Walk::Damaged;
    uint32_t at = LoadLE16(record + kRecordFirstAttribute);
    // Each step moves on by at least one resident header, so the walk ends.
    while (true)
    {
        if (uint64_t(at) + 4 > recordBytes)
            return Walk::Damaged;
        // Type and length are masked to 16 bits; a type that is not a multiple of 16 or is above
        // 0xE0, including the 0xFFFFFFFF end marker, ends the walk.
        const uint32_t found = LoadLE32(record + at + kAttrType) & 0xFFFF;
        if ((found & 0x0F) != 0 || found > 0xE0)
            return Walk::End;
        if (uint64_t(at) + kResidentHeaderBytes > recordBytes)
            return Walk::Damaged;
        const uint32_t length = LoadLE32(record + at + kAttrLength) & 0xFFFF;
        if (length < kResidentHeaderBytes || uint64_t(at) + length > recordBytes)
            return Walk::Damaged;
        const uint8_t* attr = record + at;
        // Every attribute is checked before its type is compared, so a damaged attribute ahead of
        // the wanted one gives Damaged.
        if (attr[kAttrNonResident] == 0)
        {
            const uint64_t valueEnd = uint64_t(LoadLE16(attr + kAttrValueOffset)) + LoadLE32(attr + kAttrValueLength);
            if (valueEnd > length)
                return Walk::Damaged;
        }
        else
        {
            const uint32_t runs = LoadLE16(attr + kAttrRunsOffset);
            if (length < kNonResidentHeaderBytes || runs < kNonResidentHeaderBytes || runs > length)
                return Walk::Damaged;
        }
        if (found == type)
        {
            attrOffset = at;
            return Walk::Found;
        }
        at += length;
    }
}

CRunDecoder::CRunDecoder(const uint8_t* runs, size_t bytes, uint64_t firstVcn)
    : m_pRuns(runs), m_nBytes(bytes), m_nVcn(firstVcn)
{
}

// The low nibble of the header byte is the length field's size and the high nibble the offset
// field's; both fields are little-endian. Header 0x21 with bytes 18 34 56 gives 24 clusters and a
// positive delta of 0x5634 from the previous LCN.
Walk CRunDecoder::Next(DataRun& run)
{
    // A list must end with its end header inside the attribute.
    if (m_nAt >= m_nBytes)
        return Walk::Damaged;
    const uint8_t head = m_pRuns[m_nAt];
    const uint32_t lengthSize = head & 0x0F;
    const uint32_t offsetSize = head >> 4;
    if (lengthSize == 0)
        return Walk::End;
    if (lengthSize > 8 || offsetSize > 8 || m_nAt + 1 + lengthSize + offsetSize > m_nBytes)
        return Walk::Damaged;
    const uint8_t* field = m_pRuns + m_nAt + 1;
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthSize; ++i)
        length |= uint64_t(field[i]) << (8 * i);
    uint64_t delta = 0;
    for (uint32_t i = 0; i < offsetSize; ++i)
        delta |= uint64_t(field[lengthSize + i]) << (8 * i);
    if (offsetSize > 0 && offsetSize < 8 && (field[lengthSize + offsetSize - 1] & 0x80))
        delta |= ~uint64_t(0) << (8 * offsetSize);  // sign extension
    uint64_t vcnEnd = 0;
    if (__builtin_add_overflow(m_nVcn, length, &vcnEnd))
        return Walk::Damaged;
    run.vcn = m_nVcn;
    run.length = length;
    // With no offset field the run is sparse, the LCN does not move and run.lcn repeats the
    // previous value.
    run.sparse = offsetSize == 0;
    if (!run.sparse && __builtin_add_overflow(m_nLcn, int64_t(delta), &m_nLcn))
        return Walk::Damaged;
    run.lcn = m_nLcn;
    m_nVcn = vcnEnd;
    m_nAt += 1 + lengthSize + offsetSize;
    return Walk::Found;
}

// Assumes FindAttribute already checked that the runs offset lies within the attribute, so length
// - offset cannot wrap; firstVcn comes from the lowest-VCN field.
bool AttributeRuns(const uint8_t* attribute, const uint8_t*& runs, size_t& bytes, uint64_t& firstVcn)
{
    if (attribute[kAttrNonResident] == 0)
        return false;
    const uint32_t length = LoadLE32(attribute + kAttrLength) & 0xFFFF;
    const uint32_t offset = LoadLE16(attribute + kAttrRunsOffset);
    runs = attribute + offset;
    bytes = length - offset;
    firstVcn = LoadLE64(attribute + kAttrLowestVcn);
    return true;
}
}  // namespace ntfs
