/*
 * Holds one message as a fixed-size header plus a data part spread over pooled sector blocks.
 * SetData stores the data, compressed when that makes it shorter, and CreateDataBuffer records the
 * stored length, the uncompressed length (zero for raw data) and the data offset in the header.
 * CreateSectorList then sizes the block list to cover the padded length and zeroes the pad. The
 * buffer getters start from a count of bytes already moved, so a partial read or write resumes
 * where it stopped. CopyOut and the text getters read the data back, inflating it when the header
 * gives an uncompressed length.
 */
#include "OrvaneDll/message/AdminMsg.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"

using namespace msg_head;

namespace
{
// Compression output is reused per thread; a rare large one is not kept.
constexpr size_t kKeptScratch = 1u << 20;

std::string& CompressScratch()
{
    // Each thread reuses its own output buffer, so concurrent senders share nothing and need no
    // lock.
    thread_local std::string scratch;
    return scratch;
}
}  // namespace

CAdminMsg::CAdminMsg() : m_HeadBuffer(m_Head.data(), m_Head.size()) {}

bool CAdminMsg::SetHead(uint16_t command, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4)
{
    msg_head::SetHead(m_Head.data(), command, p1, p2, p3, p4);
    return true;
}

bool CAdminMsg::CheckHead() const
{
    return msg_head::CheckHead(m_Head.data());
}

bool CAdminMsg::SetData(const std::shared_ptr<CSectorConnectPool>& pool, const void* data, uint32_t length,
                        bool compress)
{
    // Null data is accepted only with length zero, which gives a message with no data blocks.
    if (length > kMaxSendLength || (!data && length > 0))
        return false;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    if (compress && length > 0)
    {
        std::string& packed = CompressScratch();
        // Compressed output is kept only when strictly smaller. Otherwise, or when no blocks can
        // be had, the code falls through to the raw bytes with an uncompressed length of zero, the
        // mark GetActualText_Utf8 uses to skip inflating.
        const bool shorter = Compress(bytes, length, packed) && packed.size() < length;
        bool done = false;
        if (shorter && CreateDataBuffer(pool, static_cast<uint32_t>(packed.size()), length, 0))
        {
            uint32_t position = 0;
            const uint8_t* source = reinterpret_cast<const uint8_t*>(packed.data());
            uint32_t remaining = static_cast<uint32_t>(packed.size());
            // CopyToSector advances position and lowers remaining, so each block takes the next
            // slice of the packed bytes.
            for (auto& block : m_listSector)
                block->CopyToSector(position, source, remaining);
            done = true;
        }
        // Released only after the copy, since the blocks now hold the bytes; a buffer above 1 MiB
        // would otherwise stay with the thread.
        if (packed.capacity() > kKeptScratch)
            std::string().swap(packed);
        if (done)
            return true;
    }
    if (!CreateDataBuffer(pool, length, 0, 0))
        return false;
    uint32_t position = 0;
    uint32_t remaining = length;
    for (auto& block : m_listSector)
        block->CopyToSector(position, bytes, remaining);
    return true;
}

bool CAdminMsg::CreateDataBuffer(const std::shared_ptr<CSectorConnectPool>& pool, uint32_t dataLength,
                                 uint32_t uncompressedLength, uint64_t dataOffset)
{
    // The header is written first because CreateSectorList reads the lengths and offset back from
    // it.
    StoreBE32(&m_Head[kDataLength], dataLength);
    StoreBE32(&m_Head[kUncompressed], uncompressedLength);
    StoreBE64(&m_Head[kDataOffset], dataOffset);
    return CreateSectorList(pool);
}

bool CAdminMsg::CreateSectorList(const std::shared_ptr<CSectorConnectPool>& pool)
{
    const uint32_t length = GetDataLength();
    const uint32_t padded = PaddedLength(length);
    // A zero padded length drops all blocks, so an empty message carries only its header.
    if (padded == 0)
    {
        m_listSector.clear();
        return true;
    }
    uint32_t blockNum = 0;
    uint32_t start = 0;
    const uint32_t count = CSector4K::NeedBlockNum(GetDataOffset(), padded, blockNum, start);
    // A reused message keeps the blocks it holds. Extra blocks are dropped, and missing ones are
    // taken from the pool or allocated when there is no pool. A failed get returns false with the
    // list partly grown.
    if (m_listSector.size() > count)
        m_listSector.resize(count);
    while (m_listSector.size() < count)
    {
        std::shared_ptr<CSector4K> block = pool ? pool->GetNewSector() : std::make_shared<CSector4K>();
        if (!block)
            return false;
        m_listSector.push_back(std::move(block));
    }
    // Each block is numbered and marks the sectors its share of
    // [start, start + padded) touches, a partly covered sector included.
    uint32_t number = blockNum;
    uint32_t offset = start;
    uint32_t remaining = padded;
    for (auto& block : m_listSector)
        block->SetOffset(number, offset, remaining);
    if (padded > length)
    {
        // Pad bytes are zero on the wire; a reused block still holds old
        // bytes. The pad may straddle two blocks: each gets only its own part.
        uint64_t from = uint64_t(start) + length;
        const uint64_t end = uint64_t(start) + padded;
        while (from < end)
        {
            // from counts from the start of the first block, so dividing by the block size gives
            // the block index. For example, with start 10 and a length of 5 that pads to 8, bytes
            // 15 to 17 of block 0 are zeroed.
            const size_t index = static_cast<size_t>(from / CSector4K::kBlockSize);
            const uint32_t inBlock = static_cast<uint32_t>(from % CSector4K::kBlockSize);
            const uint64_t upTo = std::min<uint64_t>(end, (uint64_t(index) + 1) * CSector4K::kBlockSize);
            if (index >= m_listSector.size())
                break;
            if (uint8_t* data = m_listSector[index]->GetDataPtrForWrite())
                std::memset(data + inBlock, 0, static_cast<size_t>(upTo - from));
            from = upTo;
        }
    }
    return true;
}

SectorBufferList CAdminMsg::GetHeadBuffer(uint32_t n)
{
    SectorBufferList list;
    // n counts header bytes already moved; at or past the header size the list is empty.
    if (n < kSize)
        list.emplace_back(m_Head.data() + n, kSize - n);
    return list;
}

void CAdminMsg::GetDataBuffers(uint32_t n, bool readOnly, SectorBufferList& out)
{
    uint32_t remaining = GetPaddedLength();
    // Data begins at the offset within its first block. Each CreateBuffer call uses up skip and
    // remaining, so each later block continues where the previous one ended.
    uint32_t start = static_cast<uint32_t>(GetDataOffset() % CSector4K::kBlockSize);
    uint32_t skip = n;
    for (auto& block : m_listSector)
    {
        if (remaining == 0)
            break;
        block->CreateBuffer(readOnly, skip, start, remaining, out);
    }
}

SectorBufferList CAdminMsg::GetDataBuffers(uint32_t n, bool readOnly)
{
    SectorBufferList list;
    GetDataBuffers(n, readOnly, list);
    return list;
}

void CAdminMsg::GetSendBuffers(uint32_t n, bool readOnly, SectorBufferList& out)
{
    // n counts header and data bytes together; a send that resumes inside the data skips the
    // header entirely.
    if (n < kSize)
    {
        out.emplace_back(m_Head.data() + n, kSize - n);
        GetDataBuffers(0, readOnly, out);
    }
    else
    {
        GetDataBuffers(n - static_cast<uint32_t>(kSize), readOnly, out);
    }
}

SectorBufferList CAdminMsg::GetSendBuffers(uint32_t n, bool readOnly)
{
    SectorBufferList list;
    GetSendBuffers(n, readOnly, list);
    return list;
}

std::pair<uint8_t*, uint32_t> CAdminMsg::GetDataBuffer(bool readOnly)
{
    SectorBufferList list;
    GetDataBuffers(0, readOnly, list);
    if (list.empty())
        return {nullptr, 0};
    // Only the first contiguous piece is returned, so a caller sees all the data only when it fits
    // in one buffer.
    return {static_cast<uint8_t*>(list.front().data()), static_cast<uint32_t>(list.front().size())};
}

void CAdminMsg::CopyOut(std::string& out) const
{
    out.clear();
    const uint32_t length = GetDataLength();
    if (length == 0 || m_listSector.empty())
        return;
    // The blocks hold at least the padded length from the data offset on,
    // which covers the data length from byte 0 of the first block too.
    out.resize(length);
    uint32_t position = 0;
    uint8_t* target = reinterpret_cast<uint8_t*>(out.data());
    uint32_t remaining = length;
    for (const auto& block : m_listSector)
    {
        if (remaining == 0)
            break;
        block->CopyFromSector(position, target, remaining);
    }
    // A short copy leaves out empty rather than half filled.
    if (remaining != 0)
        out.clear();
}

std::string CAdminMsg::GetActualText_Utf8() const
{
    const uint32_t uncompressed = GetUncompressedLength();
    if (uncompressed > kMaxUncompressed)
        return std::string();  // no sender makes it: refused before anything is reserved
    std::string raw;
    CopyOut(raw);
    // An uncompressed length of zero means the stored bytes are the text itself.
    if (uncompressed == 0 || raw.empty())
        return raw;
    std::string text;
    // The header's uncompressed length is passed as the exact size the inflated text must have.
    InflateExact(reinterpret_cast<const uint8_t*>(raw.data()), static_cast<uint32_t>(raw.size()), uncompressed,
                 text);
    return text;
}

std::wstring CAdminMsg::GetActualText() const
{
    return utf82ws(GetActualText_Utf8());
}

std::shared_ptr<CMarkup> CAdminMsg::GetXml() const
{
    auto xml = std::make_shared<CMarkup>();
    const std::wstring text = GetActualText();
    // An empty text leaves a fresh, empty document without parsing.
    if (!text.empty())
        xml->SetDoc(text);
    return xml;
}
