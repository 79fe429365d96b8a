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
    m_Windows.Close(!flush);
    m_LastRegion.reset();
    m_FileMapping.Close();
    m_nFileSize = 0;
}

uint8_t* CIMGWindow::View(uint64_t offset, uint64_t length)
{
    uint64_t start = 0;
    if (!m_Windows.Cover(m_FileMapping, m_nFileSize, offset, length, kWindowSize, m_LastRegion, start))
    {
        m_LastRegion.reset();
        return nullptr;
    }
    return static_cast<uint8_t*>(m_LastRegion->get_address()) + (offset - start);
}

CIMGWindow::Result CIMGWindow::ReadBlock(uint32_t blockNum, uint64_t capacity, CSector4K& block, CFileIndex* index,
                                         uint32_t (*sha1)[5])
{
    if ((uint64_t(blockNum) + 1) * kBlock > RoundUpToBlock(capacity))
        return Result::Beyond;
    const uint64_t at = uint64_t(blockNum) * kBlock;
    // Only the file's own bytes are read; the rest of a short last block is zeros.
    const uint64_t count = at < m_nFileSize ? std::min<uint64_t>(kBlock, m_nFileSize - at) : 0;
    if (!count)
        return Result::NoWindow;
    block.ClearData(false);  // drop any view: no copy of bytes about to be replaced
    uint8_t* dst = block.GetDataPtrForWrite();
    if (!dst)
        return Result::NoWindow;
    // By pread, not through a view: a hole of a sparse image reads as zeros
    // without taking pages (a view's read fault takes tmpfs memory, and
    // SIGBUS ends the process once that is full).
    if (!m_FileMapping.ReadAt(at, dst, count))
        return Result::NoWindow;
    if (count < kBlock)
        std::memset(dst + count, 0, kBlock - count);
    std::memset(block.m_SectorMap, 0xFF, sizeof(block.m_SectorMap));
    block.m_BlockNum = blockNum;
    if (sha1)
    {
        // The index hashes a short last block over its own bytes only, so
        // only whole blocks may take their value from it.
        const bool whole = at + kBlock <= m_nFileSize;
        if (!index || !whole || !ImageIndexSha1(*index, at, *sha1))
            ImageBlockSha1(dst, *sha1);
    }
    return Result::Done;
}

CIMGWindow::Result CIMGWindow::WriteBlock(const CSector4K& block, uint64_t capacity, CFileIndex* index)
{
    const uint32_t blockNum = block.m_BlockNum;
    if ((uint64_t(blockNum) + 1) * kBlock > RoundUpToBlock(capacity))
        return Result::Beyond;
    if (!m_FileMapping.IsReadWrite())
        return Result::NoWindow;
    const uint64_t at = uint64_t(blockNum) * kBlock;
    const uint64_t room = at < capacity ? std::min<uint64_t>(kBlock, capacity - at) : 0;
    // The file grows first: a window mapped before is bounded by the old
    // end, so the view below is one that covers the new bytes.
    if (!block.IsMapEmpty() && !CoverFile(at + room))
        return Result::NoWindow;
    const uint64_t length = at < m_nFileSize ? std::min(room, m_nFileSize - at) : 0;
    if (!length)
        return Result::NoWindow;
    if (block.IsMapEmpty())
        return Result::Done;
    const uint8_t* src = block.GetDataPtrForRead();
    // A stale value would let a client skip the new bytes: no clearing, no write.
    if (index && !ImageIndexForget(*index, at, room))
        return Result::NoWindow;
    // By pwrite, never through a shared view: the kernel dirties whole
    // folios of a view, beyond any range reserved, and a full file system
    // then answers the store with SIGBUS. pwrite answers ENOSPC.
    if (block.IsMapFull())
        return m_FileMapping.WriteAt(at, src, size_t(room)) ? Result::Done : Result::NoWindow;
    const bool written = CSector4K::ForEachRun(block.m_SectorMap, [&](uint32_t first, uint32_t count) {
        const uint64_t from = uint64_t(first) * CSector4K::kSectorSize;
        if (from >= room)
            return true;
        const uint64_t n = std::min<uint64_t>(uint64_t(count) * CSector4K::kSectorSize, room - from);
        return m_FileMapping.WriteAt(at + from, src + from, size_t(n));
    });
    return written ? Result::Done : Result::NoWindow;
}

bool CIMGWindow::CopyOut(uint64_t offset, uint8_t* buffer, uint32_t length)
{
    if (!length)
        return true;
    return m_FileMapping.ReadAt(offset, buffer, length);
}

bool CIMGWindow::CopyIn(uint64_t offset, const uint8_t* buffer, uint32_t length)
{
    if (!m_FileMapping.IsReadWrite())
        return false;
    if (!length)
        return true;
    return CoverFile(offset + length) && m_FileMapping.WriteAt(offset, buffer, length);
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
