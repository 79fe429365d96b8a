/*
 * Holds one 64 KiB block's sector map and its data, taking each access from a shared read-only
 * view, the block's own buffer (allocated on first write) or the static zero block. Reads prefer
 * the view. The first write copies the view into the own buffer and drops it. Range operations are
 * cursors: each block takes its share of the shared offset, pointer and remaining count, then
 * resets the offset to 0 for the next block. A block that cannot get a buffer sets kCursorFailed,
 * so later blocks take nothing. Merge and CompareSector walk the map sector by sector or in runs.
 */
#include "OrvaneDll/foundation/Sector4K.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include <boost/interprocess/mapped_region.hpp>

// Shared all-zero data, returned for blocks with neither a view nor a buffer, so such blocks read
// as zeros.
alignas(4096) const uint8_t CSector4K::m_EmptyData[CSector4K::kBlockSize] = {};

namespace
{
constexpr uint8_t kFullMap[CSector4K::kMapBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint8_t kEmptyMap[CSector4K::kMapBytes] = {};

// Sector 9 sets bit 0x80 >> 1 = 0x40 of byte 1, the same bit HasSector tests.
void MarkSector(uint8_t* map, uint32_t sector)
{
    map[sector / 8] |= static_cast<uint8_t>(0x80u >> (sector % 8));
}
}  // namespace

CSector4K::CSector4K() : CSector4K(DataFunc(&CSector4K::DefaultAllocateFreeData)) {}

CSector4K::CSector4K(DataFunc func) : m_DataFunc(std::move(func))
{
    // The sector map has no initializer, so this call sets it; no buffer exists yet to zero.
    ClearData(false);
}

CSector4K::~CSector4K()
{
    // Only a block with an allocate/free function frees its buffer; block array members have none
    // and leave their slice alone.
    if (m_pData && m_DataFunc)
        m_pData = m_DataFunc(m_pData);
    m_Region.reset();
}

uint8_t* CSector4K::DefaultAllocateFreeData(uint8_t* buffer)
{
    // nothrow new turns an allocation failure into a null result, which GetDataPtrForWrite passes
    // on instead of throwing.
    if (!buffer)
        return new (std::nothrow) uint8_t[kBlockSize];
    delete[] buffer;
    return nullptr;
}

void CSector4K::ClearData(bool zeroFill)
{
    std::memset(m_SectorMap, 0, sizeof(m_SectorMap));
    m_BlockNum = 0;
    if (zeroFill && m_pData)
        std::memset(m_pData, 0, kBlockSize);
    m_Region.reset();
    m_RegionOffset = 0;
}

const uint8_t* CSector4K::GetDataPtrForRead() const
{
    if (m_Region)
        return static_cast<const uint8_t*>(m_Region->get_address()) + m_RegionOffset;
    if (m_pData)
        return m_pData;
    return m_EmptyData;
}

uint8_t* CSector4K::GetDataPtrForWrite()
{
    if (!m_pData)
    {
        if (!m_DataFunc)
            return nullptr;
        m_pData = m_DataFunc(nullptr);
        if (!m_pData)
            return nullptr;  // the view, if any, stays the block's data
    }
    // Copying the view in before dropping it keeps the bytes a write does not touch; without it
    // they would read as the buffer's old contents.
    if (m_Region)
    {
        std::memcpy(m_pData, static_cast<const uint8_t*>(m_Region->get_address()) + m_RegionOffset, kBlockSize);
        m_Region.reset();
        m_RegionOffset = 0;
    }
    return m_pData;
}

void CSector4K::CopyFromSector(uint32_t& offset, uint8_t*& dst, uint32_t& remaining) const
{
    if (remaining == 0 || !dst)
        return;
    // Example: offset 65000 and remaining 2000 copy 536 bytes here; the next block then starts at
    // offset 0 with 1464 left.
    offset = std::min(offset, kBlockSize);
    const uint32_t n = std::min(remaining, kBlockSize - offset);
    if (n > 0)
        std::memcpy(dst, GetDataPtrForRead() + offset, n);
    dst += n;
    remaining -= n;
    offset = 0;
}

bool CSector4K::CopyToSector(uint32_t& offset, const uint8_t*& src, uint32_t& remaining)
{
    if (offset == kCursorFailed)
        return false;
    if (remaining == 0 || !src)
        return true;
    offset = std::min(offset, kBlockSize);
    const uint32_t n = std::min(remaining, kBlockSize - offset);
    if (n > 0)
    {
        uint8_t* data = GetDataPtrForWrite();
        if (!data)
        {
            // Nothing can be stored here. The cursor stops with the bytes
            // not stored left in `remaining`, and the blocks after this one
            // take nothing: a skipped share would shift the rest of the data.
            offset = kCursorFailed;
            return false;
        }
        std::memcpy(data + offset, src, n);
    }
    src += n;
    remaining -= n;
    offset = 0;
    return true;
}

bool CSector4K::CreateBuffer(bool readOnly, uint32_t& skip, uint32_t& offset, uint32_t& remaining,
                             SectorBufferList& buffers)
{
    if (offset == kCursorFailed)
        return false;
    if (remaining == 0)
        return true;
    offset = std::min(offset, kBlockSize);
    const uint32_t n = std::min(remaining, kBlockSize - offset);
    // A skip that covers this whole share consumes it without touching data: skip 70000 over
    // blocks at offset 0 passes the first block and leaves skip 4464 for the second, whose buffer
    // starts 4464 bytes in.
    if (skip >= n)
    {
        skip -= n;
        remaining -= n;
        offset = 0;
        return true;
    }
    // Read-only lists may point at the view or the zero block; the cast only fits the
    // mutable_buffer list type.
    uint8_t* base = readOnly ? const_cast<uint8_t*>(GetDataPtrForRead()) : GetDataPtrForWrite();
    if (!base)
    {
        // No buffer to read into: stop the cursor (see CopyToSector), so
        // that the list covers only what lies in front of this block and
        // `remaining` shows the share that is missing.
        offset = kCursorFailed;
        return false;
    }
    uint8_t* start = base + offset + skip;
    const size_t length = n - skip;
    if (!buffers.empty())
    {
        auto& last = buffers.back();
        // Merged only when this block's memory starts exactly where the last buffer ends, which
        // keeps the list shorter.
        if (static_cast<uint8_t*>(last.data()) + last.size() == start)
        {
            last = boost::asio::mutable_buffer(last.data(), last.size() + length);
            start = nullptr;
        }
    }
    if (start)
        buffers.emplace_back(start, length);
    skip = 0;
    remaining -= n;
    offset = 0;
    return true;
}

void CSector4K::SetOffset(uint32_t& blockNum, uint32_t& offset, uint32_t& remaining)
{
    if (remaining == 0)
        return;
    m_BlockNum = blockNum;
    if (offset == 0 && remaining >= kBlockSize)
    {
        std::memcpy(m_SectorMap, kFullMap, sizeof(m_SectorMap));
        remaining -= kBlockSize;
    }
    else
    {
        std::memset(m_SectorMap, 0, sizeof(m_SectorMap));
        if (offset < kBlockSize)
        {
            // Bytes, not sectors, are taken off: a partly covered first
            // sector holds fewer than 512 of them.
            const uint32_t n = std::min(remaining, kBlockSize - offset);
            // Example: offset 1000 and remaining 2000 cover bytes 1000 to 2999, sectors 1 through
            // 5, and leave 0 remaining.
            for (uint32_t i = offset / kSectorSize; i <= (offset + n - 1) / kSectorSize; ++i)
                MarkSector(m_SectorMap, i);
            remaining -= n;
        }
    }
    // The next block of the walk gets the following number and starts at offset 0.
    blockNum += 1;
    offset = 0;
}

uint32_t CSector4K::NeedBlockNum(uint64_t position, uint32_t length, uint32_t& firstBlock, uint32_t& offsetInBlock)
{
    firstBlock = static_cast<uint32_t>(position / kBlockSize);
    offsetInBlock = static_cast<uint32_t>(position % kBlockSize);
    if (length == 0)
        return 0;
    // 64-bit sum: a 32-bit (offset + length) wraps for lengths near 4 GiB.
    const uint64_t end = static_cast<uint64_t>(offsetInBlock) + length;
    // Example: position 70000 and length 100000 give block 1, offset 4464 and end 104464, so 2
    // blocks.
    return static_cast<uint32_t>((end + kBlockSize - 1) / kBlockSize);
}

bool CSector4K::IsMapEmpty() const
{
    return std::memcmp(m_SectorMap, kEmptyMap, kMapBytes) == 0;
}

bool CSector4K::IsMapFull() const
{
    return std::memcmp(m_SectorMap, kFullMap, kMapBytes) == 0;
}

bool CSector4K::Merge(const CSector4K* source, bool overwrite)
{
    // Nothing to copy counts as success.
    if (!source || source == this || source->IsMapEmpty())
        return true;
    const uint8_t* from = source->GetDataPtrForRead();
    if (IsMapEmpty())
    {
        uint8_t* to = GetDataPtrForWrite();
        if (!to)
            return false;
        // An empty target takes all 64 KiB and the source's map as they stand.
        std::memcpy(to, from, kBlockSize);
        std::memcpy(m_SectorMap, source->m_SectorMap, kMapBytes);
        return true;
    }
    uint8_t* to = nullptr;
    auto wanted = [&](uint32_t s) { return source->HasSector(s) && (overwrite || !HasSector(s)); };
    const bool copied = ForEachRunOf(wanted, [&](uint32_t first, uint32_t count) {
        // No buffer: the first run finds out, so the block stays as it was.
        if (!to && !(to = GetDataPtrForWrite()))
            return false;
        std::memcpy(to + first * kSectorSize, from + first * kSectorSize, count * kSectorSize);
        return true;
    });
    if (!copied)
        return false;
    // The maps are united only after every run was copied; a failed copy returns before this.
    for (size_t b = 0; b < kMapBytes; ++b)
        m_SectorMap[b] |= source->m_SectorMap[b];
    return true;
}

uint32_t CSector4K::GetVailableSize() const
{
    if (IsMapEmpty())
        return 0;
    if (IsMapFull())
        return kBlockSize;
    uint32_t bits = 0;
    for (uint8_t byte : m_SectorMap)
        bits += static_cast<uint32_t>(std::popcount(byte));
    // Example: three marked sectors give 3 x 512 = 1536 bytes.
    return bits * kSectorSize;
}

bool CSector4K::CompareSector(const CSector4K* other) const
{
    // An empty map has nothing that can differ, even against null.
    if (other == this || IsMapEmpty())
        return true;
    if (!other)
        return false;
    const uint8_t* mine = GetDataPtrForRead();
    const uint8_t* theirs = other->GetDataPtrForRead();
    if (IsMapFull())
        return other->IsMapFull() && std::memcmp(mine, theirs, kBlockSize) == 0;
    for (uint32_t i = 0; i < kSectorsPerBlock; ++i)
    {
        if (!HasSector(i))
            continue;
        // Each sector this block holds must also be held by the other and match byte for byte.
        if (!other->HasSector(i) || std::memcmp(mine + i * kSectorSize, theirs + i * kSectorSize, kSectorSize) != 0)
            return false;
    }
    return true;
}
