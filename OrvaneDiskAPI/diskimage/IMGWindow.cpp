#include "OrvaneDiskAPI/diskimage/IMGWindow.h"

#include <algorithm>
#include <cstring>

#include "OrvaneDiskAPI/diskimage/IMGBlockIndex.h"

namespace
{
constexpr uint64_t kBlock = CSector4K::kBlockSize;

uint64_t RoundUpToBlock(uint64_t n)
{
    return (n + kBlock - 1) & ~(kBlock - 1);
}
}  // namespace

bool CIMGWindow::Open(const boost::filesystem::path& path, bool readOnly)
{
    Close(false);
    if (!m_FileMapping.Open(path, !readOnly))
        return false;
    const int64_t length = m_FileMapping.Length();
    if (length < 0)
    {
        m_FileMapping.Close();
        return false;
    }
    m_nFileSize = static_cast<uint64_t>(length);
    return true;
}

void CIMGWindow::Close(bool flush)
{
    if (flush && m_LastRegion && m_FileMapping.IsReadWrite())
        CFileMapping::Flush(m_LastRegion, 0, 0, true);
    m_LastRegion.reset();
    m_FileMapping.Close();
    m_nRegionOffset = 0;
    m_bRegionModified = false;
    m_nFileSize = 0;
}

uint8_t* CIMGWindow::ChangeLastBlockRegion(uint64_t offset, uint64_t capacity, uint64_t& size)
{
    if (m_LastRegion && m_nRegionOffset == offset)
    {
        size = m_LastRegion->get_size();
        return static_cast<uint8_t*>(m_LastRegion->get_address());
    }
    if (offset >= capacity)
        return nullptr;
    MappedRegionPtr window;
    if (!m_FileMapping.Map(offset, std::min(kWindowSize, capacity - offset), window))
        return nullptr;  // the old window stays
    if (m_bRegionModified && m_LastRegion)
        CFileMapping::Flush(m_LastRegion, 0, 0, true);
    m_bRegionModified = false;
    m_LastRegion = std::move(window);
    m_nRegionOffset = offset;
    ++m_nRemaps;
    size = m_LastRegion->get_size();
    return static_cast<uint8_t*>(m_LastRegion->get_address());
}

CIMGWindow::Result CIMGWindow::ReadBlock(uint32_t blockNum, uint64_t capacity, CSector4K& block, CFileIndex* index,
                                         uint32_t (*sha1)[5])
{
    if ((uint64_t(blockNum) + 1) * kBlock > RoundUpToBlock(capacity))
        return Result::Beyond;
    const uint64_t windowOffset = uint64_t(blockNum / kBlocksPerWindow) * kWindowSize;
    const uint64_t inWindow = uint64_t(blockNum % kBlocksPerWindow) * kBlock;
    uint64_t size = 0;
    const uint8_t* window = ChangeLastBlockRegion(windowOffset, capacity, size);
    if (!window || size <= inWindow)
        return Result::NoWindow;
    block.ClearData(false);  // drop any view: no copy of bytes about to be replaced
    uint8_t* dst = block.GetDataPtrForWrite();
    if (!dst)
        return Result::NoWindow;
    const uint64_t count = std::min<uint64_t>(kBlock, size - inWindow);
    std::memcpy(dst, window + inWindow, count);
    if (count < kBlock)
        std::memset(dst + count, 0, kBlock - count);
    std::memset(block.m_SectorMap, 0xFF, sizeof(block.m_SectorMap));
    block.m_BlockNum = blockNum;
    if (sha1)
    {
        // The index hashes a short last block over its own bytes only, so
        // only whole blocks may take their value from it.
        const uint64_t fileOffset = uint64_t(blockNum) * kBlock;
        const bool whole = fileOffset + kBlock <= m_nFileSize;
        if (!index || !whole || !ImageIndexSha1(*index, fileOffset, *sha1))
            ImageBlockSha1(dst, *sha1);
    }
    return Result::Done;
}

CIMGWindow::Result CIMGWindow::WriteBlock(const CSector4K& block, uint64_t capacity, CFileIndex* index)
{
    const uint32_t blockNum = block.m_BlockNum;
    if ((uint64_t(blockNum) + 1) * kBlock > RoundUpToBlock(capacity))
        return Result::Beyond;
    const uint64_t windowOffset = uint64_t(blockNum / kBlocksPerWindow) * kWindowSize;
    const uint64_t inWindow = uint64_t(blockNum % kBlocksPerWindow) * kBlock;
    uint64_t size = 0;
    uint8_t* window = ChangeLastBlockRegion(windowOffset, capacity, size);
    if (!window || size <= inWindow || !m_FileMapping.IsReadWrite())
        return Result::NoWindow;
    const uint64_t room = std::min<uint64_t>(kBlock, size - inWindow);
    if (!block.IsMapEmpty() && !CoverFile(windowOffset + inWindow + room))
        return Result::NoWindow;
    const uint8_t* src = block.GetDataPtrForRead();
    if (index && !block.IsMapEmpty())
        ImageIndexForget(*index, windowOffset + inWindow, room);
    if (block.IsMapFull())
    {
        std::memcpy(window + inWindow, src, room);
    }
    else
    {
        for (uint32_t i = 0; i < CSector4K::kSectorsPerBlock; ++i)
        {
            const uint64_t at = uint64_t(i) * CSector4K::kSectorSize;
            if (!block.HasSector(i) || at >= room)
                continue;
            std::memcpy(window + inWindow + at, src + at, std::min<uint64_t>(CSector4K::kSectorSize, room - at));
        }
    }
    m_bRegionModified = true;
    return Result::Done;
}

bool CIMGWindow::CopyOut(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!length)
        return true;
    MappedRegionPtr range;
    if (!m_FileMapping.Map(offset, length, range))
        return false;
    std::memcpy(buffer, range->get_address(), length);
    return true;
}

bool CIMGWindow::CopyIn(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (!m_FileMapping.IsReadWrite())
        return false;
    if (!length)
        return true;
    MappedRegionPtr range;
    if (!CoverFile(offset + length) || !m_FileMapping.Map(offset, length, range))
        return false;
    std::memcpy(range->get_address(), buffer, length);
    return true;
}

bool CIMGWindow::CoverFile(uint64_t end)
{
    // A new image's capacity is its size rounded up to 512 bytes; bytes
    // written past the file's end through a view would be dropped.
    if (end <= m_nFileSize)
        return true;
    if (!m_FileMapping.SetLength(end))
        return false;
    m_nFileSize = end;
    return true;
}
