// The block-list message: header fields, padding, block layout, compression,
// the size limits and what hostile headers and data can make it do.
#include "OrvaneDll/message/AdminMsg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include <zlib.h>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/platform/Markup.h"
#include "tests/support/CountingNew.h"

using namespace msg_head;

namespace
{
constexpr uint64_t kMiB = 1024 * 1024;

// Each test gets its own shared sector pool and a per-connection pool over it, so a block a test
// dirties and gives back can come back to that test's own messages.
class AdminMsgTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_Shared = std::make_shared<CSector4KPool>();
        // 16 MiB leaves room for the largest message in SizeLimits, which takes 160 blocks of
        // 0x10000 bytes, or 10 MiB.
        m_Shared->Load(16 * kMiB);
        m_Pool = std::make_shared<CSectorConnectPool>(m_Shared);
    }

    // The message as the socket sees it.
    static std::string Wire(CAdminMsg& msg, uint32_t from = 0)
    {
        std::string bytes;
        // Joins every send buffer from byte `from` on, so the string holds the 64-byte header and
        // then the data section in the order they are written.
        for (const auto& buffer : msg.GetSendBuffers(from, true))
            bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
        return bytes;
    }

    // A message whose header is `head` and whose data section is `data`,
    // laid out as a receiver lays it out.
    std::shared_ptr<CAdminMsg> Received(const uint8_t* head, const std::string& data)
    {
        auto msg = std::make_shared<CAdminMsg>();
        // The header is copied raw and CheckHead is never called, so hostile lengths and offsets
        // reach CreateSectorList exactly as given.
        std::memcpy(msg->m_Head.data(), head, kSize);
        // The block list is sized from the header's own data length and offset; a refusal here
        // makes the helper return nullptr.
        if (!msg->CreateSectorList(m_Pool))
            return nullptr;
        size_t at = 0;
        for (const auto& buffer : msg->GetDataBuffers(0, false))
        {
            // Clamps each copy to what is left of `data`: for 3 bytes in a 4-byte padded section
            // the last byte gets nothing, and once `at` passes data.size() the inner min keeps the
            // subtraction from wrapping, so n is 0 and the pad is left as the message made it.
            const size_t n = std::min(buffer.size(), data.size() - std::min(at, data.size()));
            std::memcpy(buffer.data(), data.data() + at, n);
            at += n;
        }
        return msg;
    }

    static void Head(uint8_t* head, uint32_t dataLength, uint32_t uncompressed, uint64_t offset = 0)
    {
        std::memset(head, 0, kSize);
        // SetHead writes the magics and command 7; the lengths and offset are then overwritten
        // big-endian at their field offsets.
        SetHead(head, 7, 0, 0, 0, 0);
        StoreBE32(head + kDataLength, dataLength);
        StoreBE32(head + kUncompressed, uncompressed);
        StoreBE64(head + kDataOffset, offset);
    }

    std::shared_ptr<CSector4KPool> m_Shared;
    std::shared_ptr<CSectorConnectPool> m_Pool;
};
}  // namespace

TEST_F(AdminMsgTest, HeaderFieldsAreBigEndianWithZeroReservedAndCrc)
{
    CAdminMsg msg;
    // Filling with 0xEE makes any header byte that SetHead or SetData leaves unwritten show up,
    // such as the reserved field at 4 or the field at 56 that must read zero.
    msg.m_Head.fill(0xEE);
    ASSERT_TRUE(msg.SetHead(0x1234, 0x0102030405060708ull, 2, 3, 0xFFFFFFFFFFFFFFFFull));
    ASSERT_TRUE(msg.SetData(m_Pool, nullptr, 0, false));
    const uint8_t* h = msg.m_Head.data();
    // The magic sits at both ends of the 64-byte header, the command is big-endian at 6 and 7, and
    // param1 runs from 24 to 31, high byte first.
    EXPECT_EQ(LoadBE32(h + 0), kMagic);
    EXPECT_EQ(LoadBE32(h + 60), kMagic);
    EXPECT_EQ(LoadBE16(h + 4), 0);
    EXPECT_EQ(h[6], 0x12);
    EXPECT_EQ(h[7], 0x34);
    EXPECT_EQ(h[24], 0x01);
    EXPECT_EQ(h[31], 0x08);
    EXPECT_EQ(msg.GetParam2(), 2u);
    EXPECT_EQ(msg.GetParam4(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(LoadBE32(h + 56), 0u);
    // A message without data: nothing after the header, no blocks, no text.
    EXPECT_EQ(Wire(msg).size(), kSize);
    EXPECT_TRUE(msg.m_listSector.empty());
    EXPECT_EQ(msg.GetActualText_Utf8(), "");
    EXPECT_EQ(msg.GetDataBuffer(true).first, nullptr);
}

TEST_F(AdminMsgTest, TextIsPaddedWithZerosToFourBytesEvenInReusedBlocks)
{
    // Dirty a pool block and give it back, so that the message reuses it.
    {
        // The shared_ptr dies at the end of this block, handing the 0xFF-filled block back to the
        // pool.
        auto block = m_Pool->GetNewSector();
        std::memset(block->GetDataPtrForWrite(), 0xFF, CSector4K::kBlockSize);
    }
    // The lengths straddle the 65536-byte block size, so for 65537 the single data byte and its
    // pad sit in a second block.
    for (uint32_t length : {1u, 2u, 3u, 4u, 10u, 65535u, 65536u, 65537u})
    {
        const std::string text(length, 'x');
        CAdminMsg msg;
        msg.SetHead(9, 0, 0, 0, 0);
        ASSERT_TRUE(msg.SetData(m_Pool, text.data(), length, false));
        const std::string wire = Wire(msg);
        // Rounds up to a multiple of four: 10 gives 12, 65537 gives 65540.
        const size_t padded = (length + 3) / 4 * 4;
        ASSERT_EQ(wire.size(), kSize + padded) << length;
        EXPECT_EQ(wire.substr(kSize, length), text);
        EXPECT_EQ(wire.substr(kSize + length), std::string(padded - length, '\0')) << length;
        EXPECT_EQ(msg.GetActualText_Utf8(), text);
    }
    CAdminMsg ten;
    ten.SetHead(9, 0, 0, 0, 0);
    // With compression asked for, the test still expects 12 bytes, the 10 plain digits plus 2 of
    // pad, so no compressed form was sent.
    ASSERT_TRUE(ten.SetData(m_Pool, "0123456789", 10, true));
    EXPECT_EQ(Wire(ten).size() - kSize, 12u);
}

TEST_F(AdminMsgTest, CompressionOnlyWhenStrictlyShorter)
{
    CAdminMsg shortText;
    ASSERT_TRUE(shortText.SetData(m_Pool, "abc", 3, true));
    // Three bytes go out as they are, and an uncompressed length of 0 marks the data as plain.
    EXPECT_EQ(shortText.GetDataLength(), 3u);
    EXPECT_EQ(shortText.GetUncompressedLength(), 0u);
    EXPECT_EQ(shortText.GetActualText_Utf8(), "abc");

    std::string xml = "<Items>";
    // Four thousand near-identical items give a text that deflate shrinks well below its size.
    for (int i = 0; i < 4000; ++i)
        xml += "<Item ID=\"" + std::to_string(i) + "\">name</Item>";
    xml += "</Items>";
    CAdminMsg big;
    ASSERT_TRUE(big.SetData(m_Pool, xml.data(), static_cast<uint32_t>(xml.size()), true));
    EXPECT_EQ(big.GetUncompressedLength(), xml.size());
    ASSERT_LT(big.GetDataLength(), xml.size());
    // The data section is a plain zlib stream of the whole text.
    const std::string wire = Wire(big);
    std::string inflated(xml.size(), '\0');
    uLongf size = inflated.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size,
                         reinterpret_cast<const Bytef*>(wire.data() + kSize), big.GetDataLength()),
              Z_OK);
    EXPECT_EQ(inflated, xml);
    EXPECT_EQ(big.GetActualText_Utf8(), xml);
    // The bytes zlib's one-shot compress() makes, message after message on
    // one thread (the compressor is reused).
    std::string oneShot(compressBound(xml.size()), '\0');
    uLongf oneShotSize = oneShot.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(oneShot.data()), &oneShotSize,
                       reinterpret_cast<const Bytef*>(xml.data()), xml.size()),
              Z_OK);
    oneShot.resize(oneShotSize);
    EXPECT_EQ(wire.substr(kSize, big.GetDataLength()), oneShot);
    CAdminMsg again;
    // A second message built from the same text must give identical wire bytes, which shows the
    // reused compressor starts fresh each time.
    ASSERT_TRUE(again.SetData(m_Pool, xml.data(), static_cast<uint32_t>(xml.size()), true));
    EXPECT_EQ(Wire(again), wire);
    auto doc = big.GetXml();
    ASSERT_TRUE(doc->FindElem(L"Items"));
    ASSERT_TRUE(doc->FindChildElem(L"Item"));
    EXPECT_EQ(doc->GetChildData(), L"name");
}

TEST_F(AdminMsgTest, SizeLimits)
{
    // 0xA00000 bytes, one more than the largest length SetData accepts below.
    const std::string data(0xA00000, 'q');
    CAdminMsg largest;
    EXPECT_TRUE(largest.SetData(m_Pool, data.data(), 0x9FFFFF, false));
    EXPECT_EQ(largest.GetDataLength(), 0x9FFFFFu);
    // 0x9FFFFF bytes fill 160 blocks of 0x10000 bytes, because 0xA00000 / 0x10000 = 160.
    EXPECT_EQ(largest.m_listSector.size(), 160u);
    CAdminMsg tooLarge;
    EXPECT_FALSE(tooLarge.SetData(m_Pool, data.data(), 0xA00000, false));
    EXPECT_FALSE(tooLarge.SetData(m_Pool, data.data(), 0xA00000, true));
    // A null pointer with a nonzero length is refused.
    EXPECT_FALSE(tooLarge.SetData(m_Pool, nullptr, 1, false));

    struct Case
    {
        uint32_t dataLength;
        uint32_t magicAt;  // offset whose magic is spoilt, 64: none
        bool accepted;
    } cases[] = {
        {0, 64, true}, {0xA00000, 64, true}, {0xA00001, 64, false}, {0xFFFFFFFF, 64, false},
        {10, 0, false}, {10, 60, false},
    };
    for (const Case& c : cases)
    {
        CAdminMsg msg;
        msg.SetHead(1, 0, 0, 0, 0);
        StoreBE32(&msg.m_Head[kDataLength], c.dataLength);
        if (c.magicAt < 64)
            msg.m_Head[c.magicAt + 3] ^= 1;
        EXPECT_EQ(msg.CheckHead(), c.accepted) << c.dataLength << " " << c.magicAt;
    }
}

TEST_F(AdminMsgTest, DataOffsetPlacesDataInNumberedBlocks)
{
    CAdminMsg msg;
    // Offset 0x12345 is byte 0x2345 of block 1, so 0x10000 bytes run to byte 0x2345 of block 2.
    ASSERT_TRUE(msg.CreateDataBuffer(m_Pool, 0x10000, 0, 0x12345));
    ASSERT_EQ(msg.m_listSector.size(), 2u);
    EXPECT_EQ(msg.m_listSector[0]->m_BlockNum, 1u);
    EXPECT_EQ(msg.m_listSector[1]->m_BlockNum, 2u);
    // Sectors 0x2345 / 512 = 17 onwards in block 1, then up to byte 0x2345 of block 2.
    EXPECT_FALSE(msg.m_listSector[0]->HasSector(16));
    EXPECT_TRUE(msg.m_listSector[0]->HasSector(17));
    EXPECT_TRUE(msg.m_listSector[0]->HasSector(127));
    EXPECT_TRUE(msg.m_listSector[1]->HasSector(17));
    EXPECT_FALSE(msg.m_listSector[1]->HasSector(18));
    // Buffers of blocks that lie back to back in memory are merged.
    const SectorBufferList buffers = msg.GetDataBuffers(0, false);
    ASSERT_FALSE(buffers.empty());
    // The first buffer starts at the in-block offset, not at the start of the block.
    EXPECT_EQ(buffers[0].data(), msg.m_listSector[0]->GetDataPtrForWrite() + 0x2345);
    size_t total = 0;
    for (const auto& buffer : buffers)
        total += buffer.size();
    EXPECT_EQ(total, 0x10000u);
    EXPECT_EQ(static_cast<uint8_t*>(buffers.back().data()) + buffers.back().size(),
              msg.m_listSector[1]->GetDataPtrForWrite() + 0x2345);
    // Skipping into the second block, and the send form past the header.
    const SectorBufferList tail = msg.GetDataBuffers(0x10000 - 0x2345 + 5, false);
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0].data(), msg.m_listSector[1]->GetDataPtrForWrite() + 5);
    EXPECT_EQ(tail[0].size(), 0x2345u - 5);
    // Send positions count the 64-byte header, so adding 64 reaches the same byte.
    EXPECT_EQ(msg.GetSendBuffers(64 + 0x10000 - 0x2345 + 5, false)[0].size(), 0x2345u - 5);
    // From 60 only the last 4 header bytes remain; from 64 the header is done and no buffer is
    // given.
    EXPECT_EQ(msg.GetHeadBuffer(60)[0].size(), 4u);
    EXPECT_TRUE(msg.GetHeadBuffer(64).empty());

    // Re-sizing the same message gives back the blocks it no longer needs.
    ASSERT_TRUE(msg.CreateDataBuffer(m_Pool, 512, 0, 0x20000));
    ASSERT_EQ(msg.m_listSector.size(), 1u);
    EXPECT_EQ(msg.m_listSector[0]->m_BlockNum, 2u);
}

TEST_F(AdminMsgTest, HostileCompressedDataGivesEmptyTextWithoutLargeAllocation)
{
    // 5000 identical bytes make a short, valid zlib stream that every case reuses or spoils.
    const std::string text(5000, 'z');
    std::string packed(compressBound(text.size()), '\0');
    uLongf packedSize = packed.size();
    ASSERT_EQ(compress(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                       reinterpret_cast<const Bytef*>(text.data()), text.size()),
              Z_OK);
    packed.resize(packedSize);

    struct Case
    {
        const char* what;
        uint32_t uncompressed;
        std::string data;
    } cases[] = {
        {"claims 4 GiB", 0xFFFFFFFF, packed},
        {"claims one byte past the limit", 0xA00001, packed},
        {"inflates to more than stated", 4999, packed},
        {"inflates to less than stated", 5001, packed},
        {"not a zlib stream", 5000, std::string(packed.size(), 'x')},
        {"truncated stream", 5000, packed.substr(0, packed.size() / 2)},
    };
    for (const Case& c : cases)
    {
        uint8_t head[kSize];
        Head(head, static_cast<uint32_t>(c.data.size()), c.uncompressed);
        auto msg = Received(head, c.data);
        ASSERT_TRUE(msg) << c.what;
        // Reset just before decoding, so only allocations made by GetActualText_Utf8 are measured.
        t_nLargestAllocation = 0;
        EXPECT_EQ(msg->GetActualText_Utf8(), "") << c.what;
        // Staying under 64 KiB shows the stated 4 GiB or 10 MiB is never allocated up front.
        EXPECT_LT(t_nLargestAllocation, 64 * 1024u) << c.what;
        // Even with empty text, GetXml still returns a document.
        EXPECT_TRUE(msg->GetXml()) << c.what;
    }
    uint8_t head[kSize];
    Head(head, static_cast<uint32_t>(packed.size()), 5000);
    // The same stream with its true length of 5000 decodes, so the failures above come from the
    // spoilt fields alone.
    EXPECT_EQ(Received(head, packed)->GetActualText_Utf8(), text);
}

TEST_F(AdminMsgTest, MutatedHeadersStayWithinTheirBlocks)
{
    // A fixed seed replays the same 2000 headers on every run.
    std::mt19937 gen(1234);
    uint8_t base[kSize];
    Head(base, 100, 0, 0);
    for (int round = 0; round < 2000; ++round)
    {
        uint8_t head[kSize];
        std::memcpy(head, base, kSize);
        // Flip a few bytes of the lengths, offset and magics, keeping the
        // data length small enough for a quick round.
        for (int k = 0; k < 3; ++k)
            head[gen() % kSize] = static_cast<uint8_t>(gen());
        // The modulo keeps the length under 20000, so one round needs few blocks.
        StoreBE32(head + kDataLength, LoadBE32(head + kDataLength) % 20000);
        CAdminMsg msg;
        std::memcpy(msg.m_Head.data(), head, kSize);
        if (!msg.CheckHead())
            continue;
        ASSERT_TRUE(msg.CreateSectorList(m_Pool));
        size_t total = 0;
        for (const auto& buffer : msg.GetDataBuffers(0, false))
        {
            // Writing every byte of each buffer turns any buffer that reaches outside the
            // message's blocks into a sanitizer report.
            std::memset(buffer.data(), 0x5A, buffer.size());
            total += buffer.size();
        }
        // Whatever the offset, the buffers cover exactly the padded length.
        ASSERT_EQ(total, msg.GetPaddedLength());
        (void)msg.GetActualText_Utf8();
        (void)msg.GetXml();
    }
}

// A pad that straddles two blocks is zeroed in both and nowhere else. The
// pool's guard space makes a write before a block a sanitizer report.
TEST_F(AdminMsgTest, PadAcrossABlockBoundaryStaysInTheMessagesBlocks)
{
    struct Case
    {
        uint32_t length;
        uint64_t offset;
    };
    // Worked cases: {1, 65534} puts the data at byte 65534 and a 3-byte pad over 65535 and bytes 0
    // to 1 of the next block; {1, 65533} ends its pad at the block's last byte; {5, 2*65536-6}
    // spans 131066 to 131070 with pad at 131071 and then 131072 to 131073.
    const Case cases[] = {{1, 65534}, {1, 65535}, {2, 65534}, {1, 65533}, {5, 2 * 65536 - 6}, {1, 3 * 65536 - 1}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.offset);
        {
            // Dirty buffers, so that a pad left unzeroed shows on the wire.
            std::vector<std::shared_ptr<CSector4K>> dirty;
            // Four 0xEE blocks go back to the pool when `dirty` leaves scope, ready for the
            // message to reuse.
            for (int i = 0; i < 4; ++i)
            {
                dirty.push_back(m_Pool->GetNewSector());
                std::memset(dirty.back()->GetDataPtrForWrite(), 0xEE, CSector4K::kBlockSize);
            }
        }
        uint8_t head[kSize];
        Head(head, c.length, 0, c.offset);
        auto msg = Received(head, std::string(c.length, 'x'));
        ASSERT_NE(msg, nullptr);
        const std::string wire = Wire(*msg);
        ASSERT_EQ(wire.size(), kSize + msg->GetPaddedLength());
        EXPECT_EQ(wire.substr(kSize, c.length), std::string(c.length, 'x'));
        EXPECT_EQ(wire.substr(kSize + c.length), std::string(msg->GetPaddedLength() - c.length, '\0'));
    }
}
