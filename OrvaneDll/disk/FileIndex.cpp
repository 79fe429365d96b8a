/*
 * Keeps a fixed-size file of per-block SHA-1 values beside an image and reaches it through one
 * mapping of the whole file, guarded by m_mutex. Public methods take the lock, exclusive for
 * changes and shared for reads, and call the underscore helpers, which assume it is already held.
 * Opening validates the head in InitHead before a view is kept, and ReadHead caches pointers and
 * head fields that the bit and entry helpers use. Every writer first calls ChangeToReadWriteMode_,
 * which may close and reopen the file. A received index is written without a view and then
 * validated by WriteEnd(); the other WriteEnd hashes valueless blocks and returns the file to
 * read-only.
 */
#include "OrvaneDll/disk/FileIndex.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include <boost/thread/locks.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"

namespace bip = boost::interprocess;

namespace
{
constexpr char kMagic[8] = {'t', 'o', 'v', 'i', 'l', 'n', 'a', 'r'};
// Number of blocks asked of the reader per call in WriteEnd's completion pass; it also sizes the
// block list reused there.
constexpr uint32_t kCompletionBlocks = 10;

using ExclusiveLock = boost::unique_lock<boost::shared_mutex>;
using SharedLock = boost::shared_lock<boost::shared_mutex>;
}  // namespace

// Hashes in one OpenSSL EVP call, then reads each 4-byte digest group big-endian so sha1[0] is H0
// as a number; StoreEntry later writes these words little-endian, so table bytes are not in raw
// digest order.
void calcu_sha1(const void* data, size_t length, uint32_t (&sha1)[5])
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(data, length, digest, &size, EVP_sha1(), nullptr) != 1 || size != 20)
    {
        // Never reached in practice; a zero result reads as "no value".
        std::memset(sha1, 0, sizeof(sha1));
        return;
    }
    for (int i = 0; i < 5; ++i)
        sha1[i] = LoadBE32(digest + 4 * i);
}

// Closes with a flush and keeps the file; no lock is taken here.
CFileIndex::~CFileIndex()
{
    Close_(false, false);
}

// Appends to the whole path string, so "disk.img" becomes "disk.img.sha1" and the extension is
// kept.
boost::filesystem::path CFileIndex::GenIndexFilePath(const boost::filesystem::path& image)
{
    return boost::filesystem::path(image.string() + ".sha1");
}

// Example: 65537 bytes gives n = 2, lastBlock 1, lastSize 1; 131072 gives n = 2, lastBlock 1 and a
// remainder of 0, which becomes a full 65536; size 0 gives block 0 with length 0.
bool CFileIndex::GetLastBlock(uint64_t imageSize, uint32_t& lastBlock, uint32_t& lastSize)
{
    // Callers that ignore the false result still get a usable block number and length, clamped to
    // the last indexable block.
    if (imageSize > kMaxImageSize)
    {
        lastBlock = static_cast<uint32_t>(kMaxBlocks - 1);
        lastSize = kBlockSize;
        return false;
    }
    uint64_t n = (imageSize + kBlockSize - 1) / kBlockSize;
    if (n == 0)
    {
        lastBlock = 0;
        lastSize = 0;
        return true;
    }
    lastBlock = static_cast<uint32_t>(n - 1);
    lastSize = static_cast<uint32_t>(imageSize % kBlockSize);
    if (lastSize == 0)
        lastSize = kBlockSize;
    return true;
}

// ---- bits and entries -------------------------------------------------------

bool CFileIndex::Bit(uint64_t block) const
{
    // Bits are MSB-first: block 0 is 0x80 of byte 0, block 9 is 0x40 of byte 1; there is no range
    // check, so callers must keep block below m_nBitCount.
    return (m_pBitmap[block / 8] & (0x80u >> (block % 8))) != 0;
}

void CFileIndex::SetBit(uint64_t block, bool on)
{
    uint8_t mask = static_cast<uint8_t>(0x80u >> (block % 8));
    if (on)
        m_pBitmap[block / 8] |= mask;
    else
        m_pBitmap[block / 8] &= static_cast<uint8_t>(~mask);
}

bool CFileIndex::EntryZero(uint64_t block) const
{
    const uint8_t* e = Entry(block);
    for (uint32_t i = 0; i < kEntrySize; ++i)
        if (e[i])
            return false;
    return true;
}

// Returns the block to "unknown" (bit clear, entry zero), the state the completion pass in
// WriteEnd hashes.
void CFileIndex::ClearBlock(uint64_t block)
{
    SetBit(block, false);
    std::memset(Entry(block), 0, kEntrySize);
}

// Word i goes to bytes 4i..4i+3 little-endian and LoadEntry reverses it, so words round-trip
// whatever the host byte order.
void CFileIndex::StoreEntry(uint64_t block, const uint32_t (&sha1)[5])
{
    uint8_t* e = Entry(block);
    for (int i = 0; i < 5; ++i)
        StoreLE32(e + 4 * i, sha1[i]);
}

void CFileIndex::LoadEntry(uint64_t block, uint32_t (&sha1)[5]) const
{
    const uint8_t* e = Entry(block);
    for (int i = 0; i < 5; ++i)
        sha1[i] = LoadLE32(e + 4 * i);
}

// Only the last block can be short; when m_nLastBlockSize is 0 (empty image) it counts as full.
// With a 65537-byte image, block 1 has length 1 and block 0 has 65536.
uint32_t CFileIndex::WholeLength(uint64_t block) const
{
    if (block == m_nLastBlock && m_nLastBlockSize != 0)
        return m_nLastBlockSize;
    return kBlockSize;
}

// ---- head -----------------------------------------------------------------

bool CFileIndex::WriteHead()
{
    // Zeroing the whole head first leaves time and image size at 0 until UpdateImageInfo_ stores
    // them; InitHead rejects either being 0, so a freshly sized file fails validation until image
    // info is written.
    if (!m_pRegion || !m_Mapping.IsReadWrite())
        return false;
    uint8_t* h = static_cast<uint8_t*>(m_pRegion->get_address());
    std::memset(h, 0, kHeadSize);
    std::memcpy(h + kHeadMagic, kMagic, sizeof(kMagic));
    StoreBE32(h + kHeadVersion, kVersion);
    StoreBE32(h + kHeadBitmapOffset, kBitmapOffset);
    StoreBE32(h + kHeadBitmapLength, kBitmapLength);
    StoreBE32(h + kHeadTableOffset, kTableOffset);
    StoreBE32(h + kHeadTableLength, kTableLength);
    StoreBE32(h + kHeadEntrySize, kEntrySize);
    StoreBE32(h + kHeadBlockSize, kBlockSize);
    return true;
}

void CFileIndex::ReadHead()
{
    // The layout is fixed (InitHead refuses any other), so the pointers come
    // from the constants, never from the file's own fields.
    uint8_t* h = static_cast<uint8_t*>(m_pRegion->get_address());
    m_pHead = h;
    m_pBitmap = h + kBitmapOffset;
    m_nBitCount = uint64_t(kBitmapLength) * 8;
    m_pSha1Table = h + kTableOffset;
    // These cached values feed the getters and WholeLength, which is why every head write is
    // followed by ReadHead.
    m_nTimeStamp = LoadBE64(h + kHeadTime);
    m_nImageSize = LoadBE64(h + kHeadImageSize);
    m_nExtraValue = LoadBE64(h + kHeadExtraValue);
    GetLastBlock(m_nImageSize, m_nLastBlock, m_nLastBlockSize);
}

bool CFileIndex::InitHead()
{
    // Only an open file with no view yet and exactly kFileSize bytes is checked; the view is kept
    // only when every layout field matches and time and image size are nonzero, otherwise it is
    // released here and m_pRegion stays null.
    if (!m_Mapping.IsOpen() || m_pRegion || m_Mapping.Length() != int64_t(kFileSize))
        return false;
    MappedRegionPtr view;
    if (!m_Mapping.Map(0, kFileSize, view))
        return false;
    const uint8_t* h = static_cast<const uint8_t*>(view->get_address());
    bool valid = std::memcmp(h + kHeadMagic, kMagic, sizeof(kMagic)) == 0 && LoadBE32(h + kHeadVersion) == kVersion &&
                 LoadBE32(h + kHeadBitmapOffset) == kBitmapOffset &&
                 LoadBE32(h + kHeadBitmapLength) == kBitmapLength &&
                 LoadBE32(h + kHeadTableOffset) == kTableOffset && LoadBE32(h + kHeadTableLength) == kTableLength &&
                 LoadBE32(h + kHeadEntrySize) == kEntrySize && LoadBE32(h + kHeadBlockSize) == kBlockSize &&
                 LoadBE64(h + kHeadTime) != 0 && LoadBE64(h + kHeadImageSize) != 0;
    if (!valid)
        return false;
    m_pRegion = std::move(view);
    ReadHead();
    return true;
}

// ---- open and close -------------------------------------------------------

void CFileIndex::Close_(bool noFlush, bool remove)
{
    // The view is flushed before it is dropped and the file is synced before its handle closes, so
    // dirty pages reach the disk first; noFlush skips both, and the path is saved before Close so
    // remove can delete it.
    if (m_pRegion)
    {
        if (!noFlush && m_Mapping.IsReadWrite())
            CFileMapping::Flush(m_pRegion, 0, 0, true);
        m_pRegion.reset();
    }
    m_pHead = m_pBitmap = m_pSha1Table = nullptr;
    if (m_Mapping.IsOpen())
    {
        if (!noFlush && m_Mapping.IsReadWrite())
            SyncFileSystem(m_Mapping.Handle());
        boost::filesystem::path name = m_Mapping.GetPath();
        m_Mapping.Close();
        if (remove)
            RemoveFile(name);
    }
}

void CFileIndex::Close(bool noFlush, bool remove)
{
    ExclusiveLock lock(m_mutex);
    Close_(noFlush, remove);
}

// Always truncates or creates an empty file opened read-write; unsized, it stays open without a
// view, ready for WriteImageList.
bool CFileIndex::Create(const boost::filesystem::path& file, bool sized)
{
    ExclusiveLock lock(m_mutex);
    Close_(false, false);
    if (!CreateBinaryFile(file, 0))
        return false;
    if (!m_Mapping.Open(file, true))
        return false;
    if (!sized)
        return true;
    // Grown through the mapping, so the file system gives every block now:
    // a sparse file would meet a full disk only when a view writes into it.
    if (!m_Mapping.SetLength(kFileSize) || !m_Mapping.Map(0, kFileSize, m_pRegion) || !WriteHead())
    {
        // On a failed sizing the file is closed without a flush but left on disk.
        Close_(true, false);
        return false;
    }
    ReadHead();
    // The bitmap is cleared explicitly so every block starts unknown; the flush is synchronous
    // before reporting success.
    std::memset(m_pBitmap, 0, kBitmapLength);
    CFileMapping::Flush(m_pRegion, 0, 0, true);
    return true;
}

bool CFileIndex::Open(const boost::filesystem::path& file, bool readOnly, bool acceptInvalid)
{
    ExclusiveLock lock(m_mutex);
    // Refuses rather than closing an index that is already open.
    if (m_Mapping.IsOpen())
        return false;
    if (!m_Mapping.Open(file, !readOnly))
        return false;
    if (InitHead())
        return true;
    // With acceptInvalid the mapping stays open without a view: IsOpen is true, IsMapped false,
    // and readers needing m_pRegion fail.
    if (acceptInvalid)
        return true;
    Close_(true, false);
    return false;
}

// Switches by closing (flushed unless noFlush) and reopening the same path, so every cached
// pointer is rebuilt; the head is reread but not revalidated, and any failure leaves the index
// closed.
bool CFileIndex::ChangeToReadWriteMode_(bool readWrite, bool noFlush)
{
    if (!m_Mapping.IsOpen())
        return false;
    if (m_Mapping.IsReadWrite() == readWrite)
        return true;
    boost::filesystem::path name = m_Mapping.GetPath();
    Close_(noFlush, false);
    if (!m_Mapping.Open(name, readWrite))
        return false;
    // A file still being received is shorter than the view would be:
    // touching a view past the end of a file faults, so none is made then.
    if (m_Mapping.Length() == int64_t(kFileSize))
    {
        if (m_Mapping.Map(0, kFileSize, m_pRegion))
            ReadHead();
        else
        {
            Close_(true, false);
            return false;
        }
    }
    // True even without a view for a short file; callers that need one check m_pRegion themselves.
    return m_Mapping.IsOpen();
}

bool CFileIndex::ChangeToReadWriteMode(bip::mode_t mode, bool noFlush)
{
    ExclusiveLock lock(m_mutex);
    return ChangeToReadWriteMode_(mode == bip::read_write, noFlush);
}

// ---- image changes ----------------------------------------------------------

void CFileIndex::UpdateImageSize(uint64_t oldSize, uint64_t newSize, bool grow)
{
    // Sizes are compared after capping at 100 GiB, so changes wholly above the cap touch nothing.
    // Shrinking from 200000 to 70000 bytes gives a = 1 (length 4464) and b = 3; blocks 1..3 are
    // cleared, including the new short last block whose length changed.
    if (oldSize == newSize)
        return;
    uint64_t oldCapped = std::min(oldSize, kMaxImageSize);
    uint64_t newCapped = std::min(newSize, kMaxImageSize);
    if (oldCapped == newCapped)
        return;
    uint64_t small = std::min(oldCapped, newCapped);
    uint64_t large = std::max(oldCapped, newCapped);
    uint32_t a = 0, aSize = 0, b = 0, bSize = 0;
    GetLastBlock(small, a, aSize);
    GetLastBlock(large, b, bSize);
    if (newSize < oldSize)
    {
        for (uint64_t i = a; i <= b; ++i)
            ClearBlock(i);
        m_nLastBlock = a;
        m_nLastBlockSize = aSize;
        return;
    }
    // Growing from 70000 to 200000: block 1 was a partial last block (4464 bytes), so its bit
    // stays clear and it becomes unknown; blocks 2 and 3 get a zero entry with the bit set (no
    // data) when grow, or stay unknown otherwise.
    for (uint64_t i = a; i <= b; ++i)
    {
        std::memset(Entry(i), 0, kEntrySize);
        SetBit(i, grow && !(i == a && aSize < kBlockSize));
    }
    m_nLastBlock = b;
    m_nLastBlockSize = bSize;
}

bool CFileIndex::UpdateImageInfo_(uint64_t time, uint64_t imageSize, bool grow, uint64_t* extra, uint8_t* extra16)
{
    if (!m_Mapping.IsReadWrite() || !m_pRegion)
        return false;
    // Time 0 becomes std::time, seconds since the epoch.
    if (time == 0)
        time = static_cast<uint64_t>(std::time(nullptr));
    // The old size must be read before the head is overwritten, because UpdateImageSize needs both
    // sizes.
    uint64_t oldSize = LoadBE64(m_pHead + kHeadImageSize);
    StoreBE64(m_pHead + kHeadTime, time);
    StoreBE64(m_pHead + kHeadImageSize, imageSize);
    if (extra)
        StoreBE64(m_pHead + kHeadExtraValue, *extra);
    if (extra16)
        std::memcpy(m_pHead + kHeadExtraBytes, extra16, 16);
    ReadHead();
    UpdateImageSize(oldSize, imageSize, grow);
    return true;
}

bool CFileIndex::UpdateImageInfo(uint64_t time, uint64_t imageSize, uint64_t* extra, uint8_t* extra16)
{
    ExclusiveLock lock(m_mutex);
    // Grow is true here, so blocks added at the end read as holding no data rather than unknown.
    if (!ChangeToReadWriteMode_(true, false))
        return false;
    return UpdateImageInfo_(time, imageSize, true, extra, extra16);
}

bool CFileIndex::UpdateIndex(uint64_t offset, const uint8_t* data, uint32_t length, bool hashNow)
{
    ExclusiveLock lock(m_mutex);
    // Offsets at or above 100 GiB are refused, and the end is capped there.
    if (!ChangeToReadWriteMode_(true, false) || !m_pRegion || offset >= kMaxImageSize)
        return false;
    uint64_t end = std::min(offset + length, kMaxImageSize);
    uint64_t pos = offset;
    while (pos < end)
    {
        uint64_t block = pos / kBlockSize;
        uint64_t blockStart = block * kBlockSize;
        uint64_t partEnd = std::min(end, blockStart + kBlockSize);
        uint32_t part = static_cast<uint32_t>(partEnd - pos);
        // Example: offset 65000, length 70000: block 0 gets 536 bytes and is cleared; block 1 gets
        // all 65536 and is hashed; block 2 gets 3928 and is cleared unless the image's last block
        // is exactly that long.
        if (data && hashNow && pos == blockStart && part == WholeLength(block))
        {
            uint32_t sha1[5];
            calcu_sha1(data, part, sha1);
            StoreEntry(block, sha1);
            SetBit(block, true);
        }
        else if (Bit(block) || !EntryZero(block))
            ClearBlock(block);
        // data advances by each piece so it stays aligned with pos; with null data every touched
        // block is only invalidated.
        if (data)
            data += part;
        pos = partEnd;
    }
    return true;
}

bool CFileIndex::WriteImageSHA1_(uint64_t offset, uint32_t length, const uint32_t (&sha1)[5])
{
    // The range must lie in one block below the cap; a partial range only clears a block whose bit
    // was set, and both outcomes return true.
    if (!m_pRegion || offset + length > kMaxImageSize || length == 0)
        return false;
    uint64_t block = offset / kBlockSize;
    if ((offset + length - 1) / kBlockSize != block)
        return false;
    if (offset % kBlockSize == 0 && length == WholeLength(block))
    {
        StoreEntry(block, sha1);
        SetBit(block, true);
    }
    else if (Bit(block))
        ClearBlock(block);
    return true;
}

bool CFileIndex::WriteImageSHA1(uint64_t offset, uint32_t length, const uint32_t (&sha1)[5])
{
    ExclusiveLock lock(m_mutex);
    if (!ChangeToReadWriteMode_(true, false))
        return false;
    return WriteImageSHA1_(offset, length, sha1);
}

bool CFileIndex::WriteImageSHA1(uint64_t offset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes)
{
    // CSector4K::NeedBlockNum reports how many blocks the range spans; sha1Bytes must hold at
    // least that many 20-byte entries, and this check happens before the lock is taken.
    uint32_t first = 0, inBlock = 0;
    uint32_t count = CSector4K::NeedBlockNum(offset, length, first, inBlock);
    if (count == 0)
        return true;
    if (!sha1 || sha1Bytes / kEntrySize < count)
        return false;
    ExclusiveLock lock(m_mutex);
    if (!ChangeToReadWriteMode_(true, false))
        return false;
    bool result = true;
    uint64_t pos = offset;
    uint64_t end = offset + length;
    // Splits at block boundaries and gives entry i to piece i. Offset 60000, length 80000 gives
    // pieces of 5536, 65536 and 8928 bytes, so only the middle one stores a value. Every piece is
    // processed even after one fails.
    for (uint32_t i = 0; i < count; ++i)
    {
        uint64_t blockEnd = (pos / kBlockSize + 1) * kBlockSize;
        uint32_t part = static_cast<uint32_t>(std::min(end, blockEnd) - pos);
        result = WriteImageSHA1_(pos, part, sha1[i]) && result;
        pos += part;
    }
    return result;
}

bool CFileIndex::ReadImageSHA1(uint64_t offset, uint32_t length, uint32_t (&sha1)[5])
{
    SharedLock lock(m_mutex);
    if (!m_pRegion || length == 0 || offset + length > kMaxImageSize)
        return false;
    uint64_t block = offset / kBlockSize;
    // Only one whole block qualifies; the raw entry is returned whatever its bit, all zero when
    // there is no value.
    if ((offset + length - 1) / kBlockSize != block || offset % kBlockSize != 0 || length != WholeLength(block))
        return false;
    LoadEntry(block, sha1);
    return true;
}

bool CFileIndex::ReadKnownSHA1(uint64_t offset, uint32_t length, uint32_t (&sha1)[5])
{
    SharedLock lock(m_mutex);
    if (!m_pRegion || length == 0 || offset + length > kMaxImageSize)
        return false;
    uint64_t block = offset / kBlockSize;
    if ((offset + length - 1) / kBlockSize != block || offset % kBlockSize != 0 || length != WholeLength(block))
        return false;
    // Unknown blocks and no-data blocks both fail here, unlike ReadImageSHA1.
    if (!Bit(block) || EntryZero(block))
        return false;
    LoadEntry(block, sha1);
    return true;
}

// ---- comparisons --------------------------------------------------------------

bool CFileIndex::Check(const CSectorList& blocks, uint64_t offset, uint32_t length)
{
    SharedLock lock(m_mutex);
    // The range must start on a block boundary and end within the image size (capped at 100 GiB).
    if (!m_pRegion || offset % kBlockSize != 0 || offset + length > std::min(m_nImageSize, kMaxImageSize))
        return false;
    if (blocks.empty())
        return false;
    uint32_t remaining = length;
    uint64_t block = offset / kBlockSize;
    for (const auto& element : blocks)
    {
        if (remaining == 0)
            break;
        uint32_t c = std::min(remaining, kBlockSize);
        // Each list element is one block; a short final piece passes only when it is the image's
        // own short last block.
        if (c != WholeLength(block) || !element)
            return false;
        // Blocks without a known value pass unhashed; the walk stops when the length is used up or
        // the list ends, whichever comes first.
        if (Bit(block) && !EntryZero(block))
        {
            uint32_t got[5], want[5];
            calcu_sha1(element->GetDataPtrForRead(), c, got);
            LoadEntry(block, want);
            if (std::memcmp(got, want, sizeof(got)) != 0)
                return false;
        }
        remaining -= c;
        ++block;
    }
    return true;
}

bool CFileIndex::FindNextDataOffset(CFileIndex& other, uint64_t imageSize, uint64_t start, uint64_t* next,
                                    int* same)
{
    SharedLock lock(m_mutex);
    // Only this index's shared lock is taken while the other's bitmap and table are read.
    if (!m_pRegion || !other.m_pRegion || start >= imageSize || imageSize != m_nImageSize)
        return false;
    uint64_t e = std::min(other.m_nImageSize, kMaxImageSize);
    // Past the other image's indexed end, the rest counts as one unequal run ending at imageSize.
    if (start >= e)
    {
        if (next)
            *next = imageSize;
        if (same)
            *same = 0;
        return true;
    }
    uint64_t last = std::min(m_nLastBlock, other.m_nLastBlock);
    // Equal means both bits set, this entry nonzero, and identical entries, so unknown or no-data
    // blocks always count as unequal.
    auto equal = [&](uint64_t i) {
        return Bit(i) && other.Bit(i) && !EntryZero(i) &&
               std::memcmp(Entry(i), other.Entry(i), kEntrySize) == 0;
    };
    // Example: blocks 0–2 equal and block 3 not, start 70000: f = 1, the scan stops at 3, so next
    // = 196608 and same = 1.
    uint64_t f = start / kBlockSize;
    bool state = equal(f);
    uint64_t i = f + 1;
    while (i <= last && equal(i) == state)
        ++i;
    if (same)
        *same = state ? 1 : 0;
    // When the run ends because the other image is shorter, next is the block after the other's
    // last block, not imageSize.
    if (next)
        *next = (i > last && last == m_nLastBlock) ? imageSize : i * kBlockSize;
    return true;
}

// ---- the index file's own bytes ------------------------------------------------

bool CFileIndex::ReadImageList(uint64_t offset, uint32_t length, CSectorList& blocks)
{
    SharedLock lock(m_mutex);
    if (!m_Mapping.IsOpen() || !m_pRegion || offset + length > kFileSize)
        return false;
    // Elements always cover whole aligned blocks. Offset 70000, length 100000 gives aligned 65536
    // and skip 4464: the first element accounts for 61072 bytes and block 2 for the remaining
    // 38928.
    uint64_t aligned = offset & ~uint64_t(kBlockSize - 1);
    uint32_t remaining = length;
    uint32_t skip = static_cast<uint32_t>(offset - aligned);
    for (auto& element : blocks)
    {
        if (remaining == 0)
            break;
        uint32_t n = std::min(remaining, kBlockSize - skip);
        element->ClearData(false);
        element->m_BlockNum = static_cast<uint32_t>(aligned / kBlockSize);
        // Block 503 starts at 32964608 and holds only 8704 of the file's bytes, so it takes the
        // copy branch and is zero-padded.
        if (aligned + kBlockSize <= kFileSize)
        {
            element->m_Region = m_pRegion;
            element->m_RegionOffset = aligned;
        }
        else
        {
            // The file's last piece is shorter than a block: a view would let
            // a reader run past the mapping, so the piece is copied instead.
            uint8_t* out = element->GetDataPtrForWrite();
            if (!out)
                return false;
            size_t have = static_cast<size_t>(kFileSize - aligned);
            std::memcpy(out, static_cast<const uint8_t*>(m_pRegion->get_address()) + aligned, have);
            std::memset(out + have, 0, kBlockSize - have);
        }
        remaining -= n;
        skip = 0;
        aligned += kBlockSize;
    }
    // False when the list had too few elements for the length.
    return remaining == 0;
}

bool CFileIndex::WriteImageList(CSectorList& blocks, uint64_t offset, uint32_t length, uint32_t piece)
{
    ExclusiveLock lock(m_mutex);
    if (!m_Mapping.IsOpen() || offset + length > kFileSize || blocks.empty())
        return false;
    int fd = m_Mapping.Handle();
    // Append mode: the offset must equal the current file length, so bytes arrive strictly in
    // order; a zero length returns false here.
    if (piece == 0xFFFFFFFFu)
    {
        if (int64_t(offset) != m_Mapping.Length())
            return false;
        bool result = false;
        uint32_t remaining = length;
        uint32_t o = static_cast<uint32_t>(offset % kBlockSize);
        for (auto& element : blocks)
        {
            if (remaining == 0)
                break;
            uint32_t n = std::min(remaining, kBlockSize - o);
            // Each element is written at its own m_BlockNum position, and o shifts only the first
            // element, to its in-block start.
            result = WriteBinaryFile(fd, element->GetDataPtrForRead() + o, int(n),
                                     int64_t(element->m_BlockNum) * kBlockSize + o);
            if (!result)
                break;
            remaining -= n;
            o = 0;
        }
        return result;
    }
    // A piece whose bit is already clear counts as received and is not rewritten; piece numbers
    // past m_ReceiveMap's size are always written.
    if (piece < m_ReceiveMap.size() && !m_ReceiveMap.test(piece))
        return true;
    uint32_t remaining = length;
    uint64_t pos = offset;
    for (auto& element : blocks)
    {
        if (remaining == 0)
            break;
        uint32_t n = std::min(remaining, kBlockSize);
        // Numbered pieces are written back to back from offset, each element from its first byte;
        // writes go through the file handle, not a view.
        if (!WriteBinaryFile(fd, element->GetDataPtrForRead(), int(n), int64_t(pos)))
            return false;
        remaining -= n;
        pos += n;
    }
    if (piece < m_ReceiveMap.size())
        m_ReceiveMap.reset(piece);
    return true;
}

bool CFileIndex::WriteEnd()
{
    ExclusiveLock lock(m_mutex);
    // Only a file received without a view qualifies; InitHead checks its length and head before it
    // is mapped.
    if (m_pRegion)
        return false;
    if (!InitHead())
        return false;
    // Reopens read-only and maps again; the result of the switch is not checked.
    ChangeToReadWriteMode_(false, false);
    return true;
}

bool CFileIndex::WriteEnd(bool noFlush, uint64_t time, uint64_t imageSize, const ImageReader& reader)
{
    ExclusiveLock lock(m_mutex);
    // Grow is false, so blocks touched by a size change become unknown and this pass hashes them.
    if (!UpdateImageInfo_(time, imageSize, false, nullptr, nullptr))
        return false;
    // noFlush skips the completion pass entirely.
    if (!noFlush && imageSize != 0 && reader)
    {
        CSectorList blocks;
        for (uint32_t i = 0; i < kCompletionBlocks; ++i)
            blocks.push_back(std::make_shared<CSector4K>());
        const uint64_t size = std::min(imageSize, kMaxImageSize);
        const uint64_t n = (size + kBlockSize - 1) / kBlockSize;
        bool stop = false;
        uint64_t m = 0;
        // Each outer loop finds the next run of clear bits below n and reads it up to 10 blocks
        // per reader call into the reused list.
        while (!stop)
        {
            while (m < n && Bit(m))
                ++m;
            if (m >= n)
                break;
            uint64_t runEnd = m;
            while (runEnd + 1 < n && !Bit(runEnd + 1))
                ++runEnd;
            for (uint64_t t = m; t <= runEnd && !stop; t += kCompletionBlocks)
            {
                uint64_t count = std::min<uint64_t>(kCompletionBlocks, runEnd - t + 1);
                uint64_t from = t * kBlockSize;
                // Capped by the image size: for 1600000 bytes (n = 25), t = 23 asks for 92672
                // bytes, so block 23 hashes 65536 and block 24 only its real 27136.
                uint32_t want = static_cast<uint32_t>(std::min(size - from, count * kBlockSize));
                if (reader(from, want, blocks, 0) == 0)
                {
                    // A failed read stops the whole pass, leaving later blocks unknown, and
                    // WriteEnd still returns true.
                    stop = true;
                    break;
                }
                uint32_t remaining = want;
                for (uint64_t k = 0; k < count; ++k)
                {
                    uint32_t c = std::min(remaining, kBlockSize);
                    uint32_t sha1[5];
                    calcu_sha1(blocks[k]->GetDataPtrForRead(), c, sha1);
                    StoreEntry(t + k, sha1);
                    SetBit(t + k, true);
                    remaining -= c;
                }
                // Drop the views so the image may move its window freely.
                for (auto& block : blocks)
                    block->ClearData(false);
            }
            m = runEnd + 1;
        }
    }
    ChangeToReadWriteMode_(false, noFlush);
    return true;
}

// ---- state -----------------------------------------------------------------

bool CFileIndex::IsOpen()
{
    SharedLock lock(m_mutex);
    return m_Mapping.IsOpen();
}

bool CFileIndex::IsMapped()
{
    SharedLock lock(m_mutex);
    return m_pRegion != nullptr;
}

// These getters return values cached at the last ReadHead; Close_ does not reset them.
uint64_t CFileIndex::GetTimeStamp()
{
    SharedLock lock(m_mutex);
    return m_nTimeStamp;
}

uint64_t CFileIndex::GetImageSize()
{
    SharedLock lock(m_mutex);
    return m_nImageSize;
}

uint64_t CFileIndex::GetExtraValue()
{
    SharedLock lock(m_mutex);
    return m_nExtraValue;
}

bool CFileIndex::TestBit(uint64_t block)
{
    SharedLock lock(m_mutex);
    // Unlike Bit, this checks the range against m_nBitCount, which is 1638400 blocks.
    return m_pRegion && block < m_nBitCount && Bit(block);
}
