// One 64 KiB block of a disk or byte stream (128 sectors of 512 bytes): its
// block number, the map of sectors that hold data, and the data itself, which
// lies in the block's own buffer, in a read-only view of an image mapping
// shared with the image, or nowhere (the block then reads as zeros).
//
// Byte ranges move through lists of blocks with the cursor operations: the
// caller splits the range with NeedBlockNum and calls the same operation on
// each block in turn with the same (offset, pointer, remaining) variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace boost::interprocess
{
class mapped_region;
}

// Scatter/gather list over block data. Buffers built with the read-only flag
// may point into an image view or the shared zero block: never write them.
using SectorBufferList = std::vector<boost::asio::mutable_buffer>;

class CSector4K
{
public:
    static constexpr uint32_t kBlockSize = 65536;
    static constexpr uint32_t kSectorSize = 512;
    static constexpr uint32_t kSectorsPerBlock = kBlockSize / kSectorSize;
    static constexpr size_t kMapBytes = kSectorsPerBlock / 8;
    static_assert(kSectorsPerBlock == 128 && kMapBytes == 16);

    // Called with null: a new 64 KiB buffer (null when none can be had).
    // Called with a buffer: frees it and returns null.
    using DataFunc = std::function<uint8_t*(uint8_t*)>;
    using RegionPtr = std::shared_ptr<boost::interprocess::mapped_region>;

    // Heap-backed block: its buffer comes from DefaultAllocateFreeData on first write.
    CSector4K();
    // Block with the given allocate/free function (may be empty: then the
    // block never allocates or frees a buffer of its own).
    explicit CSector4K(DataFunc func);
    ~CSector4K();
    CSector4K(const CSector4K&) = delete;
    CSector4K& operator=(const CSector4K&) = delete;

    // Allocate/free function of blocks made outside any pool.
    static uint8_t* DefaultAllocateFreeData(uint8_t* buffer);

    // No valid sector, block number 0, no view; the own buffer stays (zeroed
    // when asked).
    void ClearData(bool zeroFill);
    // The own buffer, made on demand and filled from the view first (the
    // view is then dropped). Null when no buffer can be had; nothing changes then.
    uint8_t* GetDataPtrForWrite();
    // The view, else the own buffer, else the zero block.
    const uint8_t* GetDataPtrForRead() const;

    // Offset of a cursor that stopped because a block had no buffer: every
    // later cursor operation of the walk does nothing and returns false, and
    // `remaining` keeps the bytes from the failed block on.
    static constexpr uint32_t kCursorFailed = UINT32_MAX;

    // Cursor copies of this block's share of a range; the map is not touched.
    void CopyFromSector(uint32_t& offset, uint8_t*& dst, uint32_t& remaining) const;
    // False when no buffer could be had (the cursor stops, see kCursorFailed).
    bool CopyToSector(uint32_t& offset, const uint8_t*& src, uint32_t& remaining);
    // Appends this block's share of a transfer (less `skip` leading bytes) to
    // the list, growing the last buffer when the new one continues it. False
    // when a writable buffer could not be had (the cursor stops).
    bool CreateBuffer(bool readOnly, uint32_t& skip, uint32_t& offset, uint32_t& remaining,
                      SectorBufferList& buffers);
    // Numbers the block and marks the sectors the range covers in it.
    void SetOffset(uint32_t& blockNum, uint32_t& offset, uint32_t& remaining);
    // Number of blocks the byte range touches; first block and offset in it.
    static uint32_t NeedBlockNum(uint64_t position, uint32_t length, uint32_t& firstBlock,
                                 uint32_t& offsetInBlock);

    // Copies the source's valid sectors (all of them, or only those this
    // block lacks) and unites the maps. The block number is kept. False,
    // with the block as it was, when no buffer could be had for the copy.
    bool Merge(const CSector4K* source, bool overwrite);
    // 512 x number of valid sectors.
    uint32_t GetVailableSize() const;
    // True when `other` holds the same bytes in every sector this block holds.
    bool CompareSector(const CSector4K* other) const;

    bool IsMapEmpty() const;
    bool IsMapFull() const;
    bool HasSector(uint32_t sector) const
    {
        return (m_SectorMap[sector / 8] & (0x80u >> (sector % 8))) != 0;
    }
    // Calls run(first sector, count) for each maximal run of sectors for
    // which marked(sector) holds, in ascending order, until one returns
    // false; false then.
    template <typename Marked, typename Run>
    static bool ForEachRunOf(Marked&& marked, Run&& run)
    {
        for (uint32_t s = 0; s < kSectorsPerBlock;)
        {
            if (!marked(s))
            {
                ++s;
                continue;
            }
            uint32_t end = s + 1;
            while (end < kSectorsPerBlock && marked(end))
                ++end;
            if (!run(s, end - s))
                return false;
            s = end;
        }
        return true;
    }
    // The same over the sectors marked in `map`.
    template <typename Run>
    static bool ForEachRun(const uint8_t (&map)[kMapBytes], Run&& run)
    {
        return ForEachRunOf([&](uint32_t s) { return (map[s / 8] & (0x80u >> (s % 8))) != 0; },
                            std::forward<Run>(run));
    }

    static const uint8_t m_EmptyData[kBlockSize];

    // Sector i is bit 7 - (i mod 8) of byte i / 8: sector 0 is the top bit.
    uint8_t m_SectorMap[kMapBytes];
    uint32_t m_BlockNum = 0;
    uint8_t* m_pData = nullptr;
    DataFunc m_DataFunc;
    // Read-only view shared with the image that mapped it; empty when none.
    RegionPtr m_Region;
    uint64_t m_RegionOffset = 0;
    // Meaningful only for members of a block array (their m_pData is a slice
    // of the array's run and m_DataFunc is empty).
    uint32_t m_ArraySerial = 0;
    uint8_t m_ArrayIndex = 0;
    uint8_t m_ArraySize = 0;
};

// The pools keep block objects in fixed slots; natural alignment costs a few
// bytes over the packed layout, which no file or peer ever sees.
static_assert(sizeof(CSector4K) <= 96, "block object outgrew its pool slot");
