// Message header and data taken from bytes, as a receiver takes them: the
// first byte picks the block-list or the plain-buffer form, the next 64 are
// the header, the rest the data section. Whatever the header says, the
// message must stay within its blocks and vectors, refuse what it cannot
// inflate exactly, and give back what a sender put in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/message/Message.h"
#include "OrvaneDll/platform/Markup.h"

using namespace msg_head;

namespace
{
std::shared_ptr<CSectorConnectPool> Pool()
{
    static std::shared_ptr<CSector4KPool> shared = [] {
        auto pool = std::make_shared<CSector4KPool>();
        pool->Load(32ull << 20);
        return pool;
    }();
    static std::shared_ptr<CSectorConnectPool> pool = std::make_shared<CSectorConnectPool>(shared);
    return pool;
}

void BlockList(const uint8_t* head, const uint8_t* data, size_t size)
{
    CAdminMsg msg;
    std::memcpy(msg.m_Head.data(), head, kSize);
    if (!msg.CheckHead())
        return;
    if (!msg.CreateSectorList(Pool()))
        std::abort();
    size_t at = 0;
    size_t total = 0;
    for (const auto& buffer : msg.GetDataBuffers(0, false))
    {
        const size_t n = std::min(buffer.size(), size - std::min(at, size));
        if (n)
            std::memcpy(buffer.data(), data + at, n);
        at += n;
        total += buffer.size();
    }
    if (total != msg.GetPaddedLength())
        std::abort();
    const std::string text = msg.GetActualText_Utf8();
    if (msg.GetUncompressedLength() != 0 && !text.empty() && text.size() != msg.GetUncompressedLength())
        std::abort();
    (void)msg.GetXml();

    // What goes in comes out, compressed or not.
    const uint32_t length = static_cast<uint32_t>(std::min<size_t>(size, kMaxSendLength));
    for (bool compress : {false, true})
    {
        CAdminMsg sent;
        if (!sent.SetData(Pool(), data, length, compress))
            std::abort();
        if (sent.GetActualText_Utf8() != std::string(reinterpret_cast<const char*>(data), length))
            std::abort();
    }
}

void PlainBuffer(const uint8_t* head, const uint8_t* data, size_t size)
{
    static CMessage msg;  // the console link reuses one message
    msg.Reset();
    std::memcpy(msg.m_Head.data(), head, kSize);
    if (!msg.CheckHead())
        return;
    const boost::asio::mutable_buffer target = msg.GetData();
    if (target.size() != msg.GetDataLength())
        std::abort();
    if (target.size())
        std::memcpy(target.data(), data, std::min(size, target.size()));
    (void)msg.UnCompressData();
    // Never past the bytes received or inflated.
    const size_t held = msg.GetUncompressedLength() ? msg.m_vecUncompressed.size() : msg.m_vecData.size();
    if (msg.GetActualDataLen() > held || msg.GetActualText_S().size() != msg.GetActualDataLen())
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size)
{
    if (size < 1 + kSize)
        return 0;
    uint8_t head[kSize];
    std::memcpy(head, input + 1, kSize);
    // Lengths far past the input only cost time: keep them near it.
    const size_t rest = size - 1 - kSize;
    const uint32_t length = LoadBE32(head + kDataLength);
    if (length > rest + 4096 && length <= kMaxDataLength)
        StoreBE32(head + kDataLength, static_cast<uint32_t>(rest + (length & 4095)));
    if (input[0] & 1)
        PlainBuffer(head, input + 1 + kSize, rest);
    else
        BlockList(head, input + 1 + kSize, rest);
    return 0;
}
