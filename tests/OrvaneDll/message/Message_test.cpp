// The plain-buffer message of the console link: no padding, no data offset,
// compression only when shorter, and inflation bounded by what was received.
#include "OrvaneDll/message/Message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <zlib.h>

#include "tests/support/CountingNew.h"

using namespace msg_head;

namespace
{
// Joins the send buffers in order, giving the exact bytes that would go out: the header, then the
// data.
std::string Wire(const CMessage& msg)
{
    std::string bytes;
    for (const auto& buffer : msg.m_listSendBuffer)
        bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
    return bytes;
}

std::string Packed(const std::string& text)
{
    // compressBound is zlib's worst-case output size; the string is cut to the real size
    // afterwards.
    std::string packed(compressBound(text.size()), '\0');
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
             text.size());
    packed.resize(size);
    return packed;
}

// Receives header fields and data the way the console link does.
void Receive(CMessage& msg, uint32_t dataLength, uint32_t uncompressed, const std::string& data)
{
    msg.Reset();
    msg.SetHead(5, 0, 0, 0, 0);
    // These overwrite the lengths SetHead wrote, as a peer's header would set them, before GetData
    // sizes the receive buffer.
    StoreBE32(&msg.m_Head[kDataLength], dataLength);
    StoreBE32(&msg.m_Head[kUncompressed], uncompressed);
    boost::asio::mutable_buffer target = msg.GetData();
    if (target.size() > 0)
        std::memcpy(target.data(), data.data(), std::min(target.size(), data.size()));
}
}  // namespace

TEST(MessageTest, TextGoesUnpaddedWithZeroOffsetAndCrc)
{
    CMessage msg;
    // A stale data offset written first, which the send path must clear to zero.
    StoreBE64(&msg.m_Head[kDataOffset], 0x1234);
    ASSERT_TRUE(msg.SetHead(3, 1, 2, 3, 4));
    // Ten bytes do not get shorter under zlib, so they go plain and the uncompressed length stays
    // 0.
    ASSERT_TRUE(msg.SetData("0123456789", 10, true));
    const std::string wire = Wire(msg);
    ASSERT_EQ(wire.size(), kSize + 10);
    EXPECT_EQ(wire.substr(kSize), "0123456789");
    const uint8_t* h = msg.m_Head.data();
    EXPECT_EQ(LoadBE16(h + 4), 0);
    EXPECT_EQ(LoadBE64(h + 16), 0u);
    EXPECT_EQ(LoadBE32(h + 56), 0u);
    EXPECT_EQ(msg.GetUncompressedLength(), 0u);
    EXPECT_EQ(msg.GetActualText_S(), "0123456789");
    // The vector grows in 512-byte steps and never shrinks.
    EXPECT_EQ(msg.m_vecData.size() % 512, 0u);
    const size_t grown = msg.m_vecData.size();
    // Empty data leaves a header-only wire image while the grown buffer is kept.
    ASSERT_TRUE(msg.SetData(nullptr, 0, false));
    EXPECT_EQ(Wire(msg).size(), kSize);
    EXPECT_EQ(msg.m_vecData.size(), grown);
}

TEST(MessageTest, CompressedRoundTripAndLimits)
{
    const std::string text(100000, 'k');
    CMessage sent;
    ASSERT_TRUE(sent.SetData(text.data(), static_cast<uint32_t>(text.size()), true));
    // 100000 repeated bytes compress well, so the message carries them compressed and records the
    // full length in the uncompressed field.
    ASSERT_LT(sent.GetDataLength(), text.size());
    EXPECT_EQ(sent.GetUncompressedLength(), text.size());
    const std::string wire = Wire(sent);

    CMessage received;
    Receive(received, sent.GetDataLength(), sent.GetUncompressedLength(), wire.substr(kSize));
    ASSERT_TRUE(received.UnCompressData());
    EXPECT_EQ(received.GetActualText_S(), text);

    const std::string big(0xA00000, 'b');
    CMessage limits;
    // The data limit is 0xA00000: one byte below it is accepted and the limit itself is refused,
    // for both SetData and SetDataRaw.
    EXPECT_TRUE(limits.SetData(big.data(), 0x9FFFFF, false));
    EXPECT_FALSE(limits.SetData(big.data(), 0xA00000, false));
    uint8_t* raw = nullptr;
    EXPECT_TRUE(limits.SetDataRaw(raw, 0x9FFFFF));
    EXPECT_NE(raw, nullptr);
    EXPECT_FALSE(limits.SetDataRaw(raw, 0xA00000));
    EXPECT_FALSE(limits.SetData(nullptr, 1, false));
}

TEST(MessageTest, HostileCompressedDataFailsWithoutLargeAllocation)
{
    const std::string text(5000, 'z');
    const std::string packed = Packed(text);
    struct Case
    {
        const char* what;
        uint32_t uncompressed;
        std::string data;
        bool ok;
        uint32_t actual;  // length of the actual data after a success
    } cases[] = {
        {"claims 4 GiB", 0xFFFFFFFF, packed, false, 0},
        {"claims one byte past the limit", 0xA00001, packed, false, 0},
        {"inflates to more than there is room for", 100, packed, false, 0},
        {"not a zlib stream", 5000, std::string(40, 'x'), false, 0},
        {"inflates to less than stated", 9000, packed, false, 0},
        {"inflates to exactly what is stated", 5000, packed, true, 5000},
    };
    for (const Case& c : cases)
    {
        CMessage msg;
        Receive(msg, static_cast<uint32_t>(c.data.size()), c.uncompressed, c.data);
        // Reset after Receive, so only the allocations made by UnCompressData are measured; a
        // buffer sized from the claimed length, such as 4 GiB, would break the 16 KiB bound.
        t_nLargestAllocation = 0;
        EXPECT_EQ(msg.UnCompressData(), c.ok) << c.what;
        EXPECT_LT(t_nLargestAllocation, 16 * 1024u) << c.what;
        if (c.ok)
            EXPECT_EQ(msg.GetActualDataLen(), c.actual) << c.what;
    }
    // No data at all: nothing to inflate, and no actual data whatever the
    // uncompressed field says.
    CMessage empty;
    // A zero data length with a claimed uncompressed length of 1000 must still fail and leave no
    // actual data.
    Receive(empty, 0, 1000, std::string());
    EXPECT_FALSE(empty.UnCompressData());
    EXPECT_EQ(empty.GetActualDataLen(), 0u);
    EXPECT_EQ(empty.GetActualText_S(), "");
}
