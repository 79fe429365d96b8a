// The PDU header accessors and the buffer lists of a PDU's data segment.
#include "OrvaneDiskAPI/iscsi/iSCSIPDU.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <numeric>
#include <vector>

#include "OrvaneDll/foundation/Sector4KPool.h"

namespace
{
// Where one buffer of a list lies, and how many bytes it spans.
struct Range
{
    uint64_t diskPosition;  // where the range's first byte lies on the disk (block x 65536 + offset)
    size_t length;
};

// The ranges a buffer list points at, as disk positions of the blocks they lie in.
std::vector<Range> Ranges(CiSCSIPDU& pdu, const SectorBufferList& list)
{
    std::vector<Range> out;
    for (const auto& buffer : list)
    {
        const auto* p = static_cast<const uint8_t*>(buffer.data());
        // UINT64_MAX stays when the pointer lies neither in the header nor in any of the PDU's
        // blocks, so a stray buffer shows up as a mismatch.
        Range r{UINT64_MAX, buffer.size()};
        if (p >= pdu.m_BHS.data() && p < pdu.m_BHS.data() + pdu.m_BHS.size())
            r.diskPosition = UINT64_MAX - uint64_t(p - pdu.m_BHS.data());  // header byte n as ~n
        // Each block is checked; a pointer 64 bytes into block 1 maps to 1 × kBlockSize + 64,
        // which is the 65536 + 64 of the skipping case below.
        for (const auto& block : pdu.m_listSector)
        {
            const uint8_t* base = block->GetDataPtrForRead();
            if (p >= base && p < base + CSector4K::kBlockSize)
                r.diskPosition = uint64_t(block->m_BlockNum) * CSector4K::kBlockSize + uint64_t(p - base);
        }
        out.push_back(r);
    }
    return out;
}

// Sums the sizes of all buffers in the list; an empty list gives 0.
size_t Total(const SectorBufferList& list)
{
    return std::accumulate(list.begin(), list.end(), size_t{0},
                           [](size_t n, const boost::asio::mutable_buffer& b) { return n + b.size(); });
}

class PDUTest : public ::testing::Test
{
protected:
    std::shared_ptr<CSector4KPool> m_Shared = std::make_shared<CSector4KPool>();
    // m_Pool is built from m_Shared, so m_Shared must stay declared first: members are initialised
    // in declaration order.
    std::shared_ptr<CSectorConnectPool> m_Pool = std::make_shared<CSectorConnectPool>(m_Shared);
};

TEST_F(PDUTest, DataListsCoverThePaddedSegmentAtItsDiskPosition)
{
    // length is the data segment length, diskOffset the disk position of its first byte, and start
    // the offset into the segment where the list begins.
    struct Case
    {
        uint32_t length;
        uint64_t diskOffset;
        uint32_t start;
        std::vector<std::pair<uint64_t, size_t>> ranges;  // (disk position, bytes)
    };
    // Example: 1024 bytes at 65000 leave 65536 − 65000 = 536 in the first block and 488 in the
    // next. From start 600, the 536 are skipped and then 64 more, leaving 424 at 65600. The last
    // case is 1 + 3 × 65536 + 65535 = 262144 bytes.
    const std::vector<Case> cases = {
        {0, 0, 0, {}},
        {5, 0, 0, {{0, 8}}},                                     // padded to 8
        {1024, 65000, 0, {{65000, 536}, {65536, 488}}},          // spans two blocks
        {1024, 65000, 600, {{65536 + 64, 424}}},                 // skips into the second
        {4096, 51200, 0, {{51200, 4096}}},                       // WRITE(10) LBA 100
        {262144, 65535, 0, {{65535, 1}, {65536, 65536}, {131072, 65536}, {196608, 65536}, {262144, 65535}}},
    };
    for (const Case& c : cases)
    {
        CiSCSIPDU pdu;
        ASSERT_TRUE(pdu.CreateDataBuffer(c.length, m_Pool, c.diskOffset));
        EXPECT_EQ(GetBHS3Byte(pdu.Header(), PDU_DATA_SEGMENT_LENGTH), c.length);
        SectorBufferList list;
        ASSERT_TRUE(pdu.GetDataBuffers(c.start, false, list)) << c.length;
        std::vector<std::pair<uint64_t, size_t>> got;
        for (const Range& r : Ranges(pdu, list))
            got.emplace_back(r.diskPosition, r.length);
        EXPECT_EQ(got, c.ranges) << "length " << c.length << " at " << c.diskOffset << " from " << c.start;
        // Each range needs one block. A nonzero start that skips a whole block still holds that
        // block, so it adds one. A zero length holds none.
        EXPECT_EQ(pdu.m_listSector.size(), c.length == 0 ? 0u : c.ranges.size() + (c.start ? 1 : 0));
    }
}

TEST_F(PDUTest, SendListPutsTheUnsentHeaderFirst)
{
    CiSCSIPDU pdu;
    ASSERT_TRUE(pdu.CreateDataBuffer(4, m_Pool, 0));
    auto [data, size] = pdu.GetDataBuffer(false);
    ASSERT_NE(data, nullptr);
    std::memcpy(data, "wxyz", 4);

    SectorBufferList from20;
    // Offset 20 counts from the start of the 48-byte header, so 48 − 20 = 28 header bytes come
    // before the data.
    ASSERT_TRUE(pdu.GetSendBuffers(20, true, from20));
    ASSERT_EQ(from20.size(), 2u);
    EXPECT_EQ(from20[0].data(), pdu.Header() + 20);
    EXPECT_EQ(from20[0].size(), 28u);
    EXPECT_EQ(std::string(static_cast<const char*>(from20[1].data()), from20[1].size()), "wxyz");

    SectorBufferList from50;
    // Offset 50 is 2 bytes past the header, so the data starts at its third byte.
    ASSERT_TRUE(pdu.GetSendBuffers(50, true, from50));
    ASSERT_EQ(from50.size(), 1u);
    EXPECT_EQ(std::string(static_cast<const char*>(from50[0].data()), from50[0].size()), "yz");

    SectorBufferList header;
    // At 48 the header is fully sent and nothing is listed; at 47 one byte remains.
    pdu.GetBHSBuffer(48, header);
    EXPECT_TRUE(header.empty());
    pdu.GetBHSBuffer(47, header);
    EXPECT_EQ(Total(header), 1u);
}

TEST_F(PDUTest, PDUWithoutDataHasNoFirstBufferAndSendsOnlyItsHeader)
{
    CiSCSIPDU pdu;
    EXPECT_EQ(pdu.GetDataBuffer(true).first, nullptr);
    SectorBufferList list;
    ASSERT_TRUE(pdu.GetSendBuffers(0, true, list));
    // With no data segment, only the 48-byte header is sent.
    EXPECT_EQ(Total(list), 48u);
    // A reused list shrinks back: the pool's blocks go when the length does.
    ASSERT_TRUE(pdu.CreateDataBuffer(70000, m_Pool, 0));
    // 70000 bytes from disk offset 0 fill one block of 65536 and spill 4464 into a second.
    EXPECT_EQ(pdu.m_listSector.size(), 2u);
    ASSERT_TRUE(pdu.CreateDataBuffer(0, m_Pool, 0));
    EXPECT_TRUE(pdu.m_listSector.empty());
}

TEST(PDUFields, SixByteFieldsTravelInTheUpperBitsAndRoundTrip)
{
    std::array<uint8_t, 48> bhs{};
    const uint8_t isid[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(bhs.data() + 8, isid, 6);
    bhs[14] = 0xAA;  // TSIH, just behind
    // The six bytes at offset 8 fill the top 48 bits; byte 14 is not read.
    EXPECT_EQ(GetBHS6Byte(bhs.data(), PDU_ISID), 0x0102030405060000ull);
    std::array<uint8_t, 48> copy{};
    SetBHS6Byte(copy.data(), PDU_ISID, GetBHS6Byte(bhs.data(), PDU_ISID) | 0xFFFF);
    EXPECT_EQ(std::memcmp(copy.data() + 8, isid, 6), 0);
    EXPECT_EQ(copy[14], 0);  // the low 16 bits are not written
}

TEST(PDUFields, MaskedWritesKeepTheOtherBitsOfTheirByte)
{
    std::array<uint8_t, 48> bhs{};
    bhs[0] = 0x43;  // Immediate Login Request
    bhs[1] = 0x87;  // T, CSG 1, NSG 3
    EXPECT_TRUE(GetBHSBit(bhs.data(), PDU_IMMEDIATE_BIT));
    EXPECT_EQ(GetBHSByte(bhs.data(), PDU_OPCODE), 0x03);
    // 0x87 masked to the current-stage bits gives 0x04, left at its bit position.
    EXPECT_EQ(GetBHSByte(bhs.data(), PDU_CURRENT_STAGE), 0x04);  // in place, not shifted
    // 0xFD & 0x03 = 0x01 replaces the low two bits: 0x84 | 0x01 = 0x85.
    SetBHSByte(bhs.data(), PDU_NEXT_STAGE, 0xFD);                // only 0x03 of it lands
    EXPECT_EQ(bhs[1], 0x85);
    SetBHSBit(bhs.data(), PDU_TRANSIT_BIT, false);
    EXPECT_EQ(bhs[1], 0x05);
    // The length is written big-endian into bytes 5 to 7; byte 4 is left alone.
    SetBHS3Byte(bhs.data(), PDU_DATA_SEGMENT_LENGTH, 0x123456);
    EXPECT_EQ(bhs[4], 0);
    EXPECT_EQ(bhs[5], 0x12);
    EXPECT_EQ(bhs[7], 0x56);
    EXPECT_EQ(GetBHS3Byte(bhs.data(), PDU_DATA_SEGMENT_LENGTH), 0x123456u);
}

TEST(PDUFields, VariantKindFollowsTheFieldSize)
{
    std::array<uint8_t, 48> bhs{};
    // Every byte differs, so a field read from the wrong offset would not match.
    for (size_t i = 0; i < bhs.size(); ++i)
        bhs[i] = uint8_t(0x80 + i);
    struct Case
    {
        PDUFORMAT field;
        int kind;
    };
    // The kind is the variant index. A bit gives 0, a byte 1, two bytes 2, three or four bytes 3,
    // six or eight bytes 4, and the CDB gives 5.
    const Case cases[] = {{PDU_IMMEDIATE_BIT, 0}, {PDU_OPCODE, 1},  {PDU_TSIH, 2}, {PDU_DATA_SEGMENT_LENGTH, 3},
                          {PDU_CMDSN, 3},         {PDU_ISID, 4},    {PDU_LUN, 4},  {PDU_CDB, 5}};
    for (const Case& c : cases)
    {
        const BHSValue value = GetBHSValue_(bhs.data(), c.field);
        EXPECT_EQ(value.which(), c.kind) << c.field;
        // Writing what was read into a zeroed header restores the field.
        std::array<uint8_t, 48> copy{};
        SetBHSValue_(copy.data(), c.field, value);
        const PDU_FORMAT_& row = g_PDUFormats[c.field];
        // Only the bits under each byte's mask in the field's row are compared.
        for (int b = 0; b < row.size; ++b)
            EXPECT_EQ(copy[row.offset + b] & row.mask, bhs[row.offset + b] & row.mask) << c.field;
    }
    // The CDB is returned as a pointer into the header at byte 32, not copied.
    EXPECT_EQ(boost::get<uint8_t*>(GetBHSValue_(bhs.data(), PDU_CDB)), bhs.data() + 32);
    // A null header reads as kind 0.
    EXPECT_EQ(GetBHSValue_(nullptr, PDU_CMDSN).which(), 0);
    SetBHSValue_(nullptr, PDU_CMDSN, uint32_t{1});  // writes nothing, and does not fail
}

TEST(PDUFields, WrongVariantKindRaisesAndLeavesTheHeader)
{
    std::array<uint8_t, 48> bhs{};
    bhs.fill(0x5A);
    const std::array<uint8_t, 48> before = bhs;
    EXPECT_THROW(SetBHSValue_(bhs.data(), PDU_INITIATOR_TASK_TAG, uint16_t{7}), boost::bad_get);
    EXPECT_THROW(SetBHSValue_(bhs.data(), PDU_FINAL_BIT, uint8_t{1}), boost::bad_get);
    EXPECT_THROW(SetBHSValue_(bhs.data(), PDU_ISID, uint32_t{1}), boost::bad_get);
    // Each mismatched kind throws before any byte of the header is written.
    EXPECT_EQ(bhs, before);
}

TEST(PDUFields, ClassIndexComparesTheWholeByte)
{
    // 0x43 differs from Login's 0x03 only by the Immediate bit, yet it finds no class.
    EXPECT_EQ(GetPDUClassIndex(0x43), -1);  // Login with the Immediate bit
    EXPECT_EQ(GetPDUClassIndex(0x03), 3);
    EXPECT_EQ(GetPDUClassIndex(0x3f), 20);
    EXPECT_EQ(GetPDUClassIndex(0x3c), 21);
    EXPECT_EQ(GetPDUClassIndex(0x07), -1);
}
}  // namespace
