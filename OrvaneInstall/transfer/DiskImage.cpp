// One local image file in transfer.
#include "OrvaneInstall/transfer/DiskImage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"

namespace fs = boost::filesystem;
using WriteLock = boost::unique_lock<boost::shared_mutex>;
using ReadLock = boost::shared_lock<boost::shared_mutex>;

namespace
{
// Whole positional reads and writes through the foundation's calls; a
// short count (end of file, full disk) is a failure.
bool PReadAll(int fd, uint64_t offset, uint8_t* p, size_t length)
{
    // The foundation calls take an int length and an int64_t offset, so larger values are refused
    // rather than cut. A read is whole only when the count done equals the length.
    int done = 0;
    return length <= size_t(INT32_MAX) && offset <= uint64_t(INT64_MAX) &&
           ReadBinaryFile(fd, p, int(length), int64_t(offset), &done) && size_t(done) == length;
}

bool PWriteAll(int fd, uint64_t offset, const uint8_t* p, size_t length)
{
    return length <= size_t(INT32_MAX) && offset <= uint64_t(INT64_MAX) &&
           WriteBinaryFile(fd, p, int(length), int64_t(offset));
}

// The five state words, each little-endian, as the index keeps them.
void StoreSha1(const uint8_t* data, size_t length, uint8_t* out)
{
    // Writes 20 bytes at out; callers leave 20 bytes for each block piece hashed.
    uint32_t words[5];
    calcu_sha1(data, length, words);
    for (int i = 0; i < 5; ++i)
        StoreLE32(out + 4 * i, words[i]);
}

CSectorList Plain(const CMsgSectorList& blocks)
{
    return CSectorList(blocks.begin(), blocks.end());
}

bool SameTextNoCase(const fs::path& a, const fs::path& b)
{
    // Both paths are widened and compared character by character after towlower, with no
    // normalising, so "a/./b" and "a/b" differ.
    std::wstring x = utf82ws(a.string()), y = utf82ws(b.string());
    if (x.size() != y.size())
        return false;
    for (size_t i = 0; i < x.size(); ++i)
        if (std::towlower(wint_t(x[i])) != std::towlower(wint_t(y[i])))
            return false;
    return true;
}
}  // namespace

CDiskImage::CDiskImage(const fs::path& path) : m_Path(path) {}

// The destructor closes with a flush, so an image being written is synced and, when complete with
// a pending time, stamped.
CDiskImage::~CDiskImage()
{
    WriteLock lock(m_Lock);
    Close_(false, false);
}

bool CDiskImage::IsOpen()
{
    return m_hFile != -1;
}

bool CDiskImage::Create()
{
    WriteLock lock(m_Lock);
    // Any earlier handle is dropped first, without a sync or time stamp. O_TRUNC then empties an
    // existing file, so a receive starts from zero.
    Close_(true, false);
    const int fd = ::open(m_Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1)
    {
        ORVANE_LOG(L"CDiskImage Fail Create: " << m_Path.wstring() << L", result: " << 0);
        return false;
    }
    m_hFile = fd;
    // Mode 2 marks a writable image. WriteList and WriteImageList refuse any other mode, and
    // Close_ syncs only this one.
    m_nMode = 2;
    m_nSize = m_nTransferred = m_nRunEnd = m_nRequest = 0;
    if (!m_Index.Create(CFileIndex::GenIndexFilePath(m_Path), false))
    {
        Close_(true, false);
        return false;
    }
    return true;
}

namespace
{
// False only for a file that exists and can not be opened for want of
// descriptors or memory; errno tells why.
bool IndexOpenable(const fs::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd != -1)
    {
        ::close(fd);
        return true;
    }
    // Other failures, such as a missing file or denied access, give true, so they do not stop the
    // image from opening.
    return errno != EMFILE && errno != ENFILE && errno != ENOMEM;
}
}  // namespace

// Callers hold m_Lock exclusively.
bool CDiskImage::Open_(bool readOnly, bool acceptBadIndex)
{
    Close_(true, false);
    if (!IsFile(m_Path))
        return false;
    const int fd = ::open(m_Path.c_str(), (readOnly ? O_RDONLY : O_RDWR) | O_CLOEXEC);
    struct stat st;
    if (fd == -1 || ::fstat(fd, &st) != 0)
    {
        if (fd != -1)
            ::close(fd);
        ORVANE_LOG(L"CDiskImage Fail Open: " << m_Path.wstring() << L", result: " << 0);
        return false;
    }
    m_hFile = fd;
    m_nMode = readOnly ? 0 : 2;
    // A read-only open makes the image a source. m_nTransferred starts at 0, so ReadMessage sends
    // from the first byte, and m_nRequest at the size leaves nothing to ask for. A read-write open
    // counts the whole file as already received: for a 10 MiB file, m_nSize, m_nRequest,
    // m_nTransferred and m_nRunEnd are all 10 MiB.
    m_nSize = uint64_t(st.st_size);
    m_nRequest = m_nSize;
    m_nTransferred = m_nRunEnd = readOnly ? 0 : m_nSize;
    const fs::path indexPath = CFileIndex::GenIndexFilePath(m_Path);
    // A missing index, or one that opens but is refused, lets the open go on. Only an index file
    // that exists but cannot be opened for want of descriptors or memory fails the open.
    if (!m_Index.Open(indexPath, readOnly, acceptBadIndex) && IsFile(indexPath) && !IndexOpenable(indexPath))
    {
        // An index that is there but can not be opened now (descriptors used
        // up) must not leave an image whose received data goes unchecked.
        ORVANE_LOG(L"CDiskImage Fail Open: " << indexPath.wstring() << L", error: " << errno);
        Close_(true, false);
        return false;
    }
    return true;
}

bool CDiskImage::Open(bool readOnly, bool acceptBadIndex)
{
    WriteLock lock(m_Lock);
    return Open_(readOnly, acceptBadIndex);
}

bool CDiskImage::Open(const fs::path& path, bool readOnly)
{
    WriteLock lock(m_Lock);
    // On failure the earlier path comes back, but Open_ has already closed any earlier handle, so
    // the image stays closed.
    const fs::path previous = m_Path;
    m_Path = path;
    if (Open_(readOnly, false))
        return true;
    m_Path = previous;
    return false;
}

bool CDiskImage::OpenResume(bool acceptBadIndex)
{
    WriteLock lock(m_Lock);
    if (!Open_(false, acceptBadIndex))
        return false;
    // Cuts off a partial last block, so a file of 2.5 blocks becomes 2 blocks. The resumed
    // transfer then starts on a block boundary, and the tail is fetched again.
    const uint64_t whole = m_nSize / kBlock * kBlock;
    if (whole != m_nSize && ::ftruncate(m_hFile, static_cast<off_t>(whole)) != 0)
    {
        Close_(true, false);
        return false;
    }
    // All three positions are set to the cut size, so ReadRequestMessage plans its next run from
    // there.
    m_nTransferred = m_nRequest = m_nRunEnd = whole;
    m_nSize = whole;  // the source's answer gives the real size
    return true;
}

bool CDiskImage::Close(bool noFlush, bool remove)
{
    WriteLock lock(m_Lock);
    return Close_(noFlush, remove);
}

bool CDiskImage::Close_(bool noFlush, bool remove)
{
    const bool wasOpen = m_hFile != -1;
    if (wasOpen)
    {
        if (!noFlush && m_nMode == 2)
            SyncFileSystem(m_hFile);
        ::close(m_hFile);
        m_hFile = -1;
    }
    if (remove)
    {
        boost::system::error_code ec;
        fs::remove(m_Path, ec);
    }
    else if (!noFlush && wasOpen && m_nTransferred == m_nSize && m_nPendingTime != 0)
    {
        // Reached only on a flushed close of an open file whose transfer reached the size and that
        // was given a pending time. The file time is written only if it differs, and the index
        // gets the same time and size.
        if (LastWriteTime(m_Path) != int64_t(m_nPendingTime))
            LastWriteTime(m_Path, std::time_t(m_nPendingTime));
        m_Index.UpdateImageInfo(m_nPendingTime, m_nSize, nullptr, nullptr);
    }
    // The index closes after its image info is updated, with the same flush and remove choice as
    // the image.
    m_Index.Close(noFlush, remove);
    if (remove)
    {
        // An index that did not open (empty, damaged) goes as well.
        boost::system::error_code ec;
        fs::remove(CFileIndex::GenIndexFilePath(m_Path), ec);
    }
    if (m_pCompare)
    {
        // The compare image is only read from, so it is closed without a flush.
        m_pCompare->Close(true, false);
        m_pCompare.reset();
    }
    return wasOpen;
}

bool CDiskImage::RenameTo(const fs::path& path)
{
    WriteLock lock(m_Lock);
    // The file is closed with a flush first and stays closed afterwards, so the object must be
    // opened again before further use.
    Close_(false, false);
    boost::system::error_code ec;
    fs::rename(m_Path, path, ec);
    if (ec)
    {
        ORVANE_LOG(L"CDiskImage RenameFile: " << m_Path.wstring() << L", to: " << path.wstring() << L", result: "
                                              << 0);
        return false;
    }
    // The index follows its image to the name GenIndexFilePath gives for the new path; the result
    // of that rename does not change the return value.
    const fs::path oldIndex = CFileIndex::GenIndexFilePath(m_Path);
    if (IsFile(oldIndex))
        fs::rename(oldIndex, CFileIndex::GenIndexFilePath(path), ec);
    m_Path = path;
    return true;
}

bool CDiskImage::CompareDiskImage(const fs::path& path)
{
    // The other image is opened outside this lock. It needs a mapped index because
    // ReadRequestMessage compares the two indexes to find runs to copy locally. The lock is taken
    // only to swap the pointer, which releases any previous compare image.
    auto other = std::make_shared<CDiskImage>(path);
    if (!other->Open(true) || !other->m_Index.IsMapped())
        return false;
    WriteLock lock(m_Lock);
    m_pCompare = std::move(other);
    return true;
}

uint64_t CDiskImage::GetLastWriteTime()
{
    // The index's time stamp wins when set. Otherwise the file's modification time is used, and a
    // failed read gives 0.
    if (m_Index.IsOpen() && m_Index.GetTimeStamp() != 0)
        return m_Index.GetTimeStamp();
    const int64_t t = LastWriteTime(m_Path);
    return t == LastWriteTimeError ? 0 : uint64_t(t);
}

uint64_t CDiskImage::GetLastWriteTime(const IMAGE_DETAIL_& detail)
{
    // When this image is the detail's version file, the detail's version number is returned as its
    // time.
    return SameTextNoCase(m_Path, detail.GenVersionFilePath()) ? detail.m_nVersion : GetLastWriteTime();
}

uint64_t CDiskImage::GetTempLastWriteTime(const IMAGE_DETAIL_& detail)
{
    return SameTextNoCase(m_Path, detail.GenTempFilePath()) ? detail.m_nVersion : GetLastWriteTime();
}

bool CDiskImage::ReadList(CMsgSectorList& blocks, uint32_t position, uint32_t length, uint8_t* sha1)
{
    if (m_hFile == -1)
        return false;
    // position is the offset inside the first block only; later blocks start at 0. With position
    // kBlock − 100 and length 300, the first block gets its last 100 bytes and the second its
    // first 200. Each block's place in the file is its m_BlockNum times kBlock.
    uint32_t left = length;
    for (auto& block : blocks)
    {
        if (left == 0)
            break;
        const uint32_t piece = std::min(left, kBlock - position);
        uint8_t* buffer = block->GetDataPtrForWrite();
        if (buffer == nullptr ||
            !PReadAll(m_hFile, uint64_t(block->m_BlockNum) * kBlock + position, buffer + position, piece))
            return false;
        // One 20-byte SHA-1 per block piece, in block order.
        if (sha1 != nullptr)
        {
            StoreSha1(buffer + position, piece, sha1);
            sha1 += 20;
        }
        left -= piece;
        position = 0;
    }
    // Running out of blocks before the length is covered is a failure; bytes already read stay in
    // the buffers.
    if (left != 0)
        return false;
    // The tick counts 512-byte sectors.
    m_ReadTick.Log(length / 512);
    return true;
}

bool CDiskImage::WriteList(const CMsgSectorList& blocks, uint32_t position, uint32_t length)
{
    // Same walk as ReadList, but writing, and only to a writable image. Callers hold the lock.
    if (m_hFile == -1 || m_nMode != 2)
        return false;
    uint32_t left = length;
    for (const auto& block : blocks)
    {
        if (left == 0)
            break;
        const uint32_t piece = std::min(left, kBlock - position);
        const uint8_t* data = block->GetDataPtrForRead();
        if (!PWriteAll(m_hFile, uint64_t(block->m_BlockNum) * kBlock + position, data + position, piece))
            return false;
        left -= piece;
        position = 0;
    }
    if (left != 0)
        return false;
    m_WriteTick.Log(length / 512);
    return true;
}

bool CDiskImage::ReadMessage(const MsgPtr& msg, const PoolPtr& pool, MsgPtr& sha1Msg)
{
    if (!msg || !pool || m_hFile == -1)
        return false;
    // Readers would share; this one moves the position, so it takes the lock exclusive.
    WriteLock lock(m_Lock);
    if (m_nTransferred > m_nSize)
        return false;
    // At the end, the message becomes an empty end-of-upload notice and sha1Msg is reset, which
    // tells the caller that no hash message goes with it.
    if (m_nTransferred == m_nSize)
    {
        msg->SetHead(transfer_code::kUploadEnd, 0, 0, 0, 0);
        msg->CreateDataBuffer(pool, 0, 0, 0);
        sha1Msg.reset();
        return true;
    }
    const uint64_t offset = m_nTransferred;
    // Each call sends the next piece from m_nTransferred, at most kMaxMessageData bytes.
    const uint32_t length = uint32_t(std::min<uint64_t>(m_nSize - offset, kMaxMessageData));
    msg->SetHead(transfer_code::kWriteImage, 0, 0, 0, 0);
    if (!msg->CreateDataBuffer(pool, length, 0, offset))
        return false;
    // The piece may start inside a block. With offset % kBlock = kBlock − 100 and length 300, this
    // is (2·kBlock + 199) / kBlock, which is 2 for any block larger than 199 bytes.
    const uint32_t blocks = uint32_t((offset % kBlock + length + kBlock - 1) / kBlock);
    std::vector<uint8_t> values(size_t(blocks) * 20);
    if (!ReadList(msg->m_listSector, uint32_t(offset % kBlock), length, values.data()))
        return false;
    // The hash message is filled only when the caller passes one; the index gets the hashes either
    // way.
    if (sha1Msg)
    {
        sha1Msg->SetHead(transfer_code::kWriteSha1, 0, length, offset, 0);
        if (!sha1Msg->SetData(pool, values.data(), uint32_t(values.size()), false))
            return false;
    }
    // The position moves only after the read succeeded, so a failed call rereads the same range
    // next time.
    m_nTransferred += length;
    if (m_Index.IsMapped())
        m_Index.WriteImageSHA1(offset, length, reinterpret_cast<const uint32_t(*)[5]>(values.data()),
                               uint32_t(values.size()));
    return true;
}

bool CDiskImage::ReadPeerRange(const MsgPtr& msg, const PoolPtr& pool, uint64_t offset, uint32_t length)
{
    ReadLock lock(m_Lock);
    // Only bytes already transferred are served. The last test is a subtraction so it cannot
    // overflow: with 1000 bytes transferred, offset 900 and length 200 fail because 200 > 100.
    if (!msg || m_hFile == -1 || length > kMaxMessageData || offset > m_nTransferred ||
        length > m_nTransferred - offset)
        return false;
    msg->SetHead(transfer_code::kReadAnswer, 1, m_nDiskID, 0, 0);
    if (!msg->CreateDataBuffer(pool, length, 0, offset))
        return false;
    // A zero length answers with an empty buffer and reads nothing.
    return length == 0 || ReadList(msg->m_listSector, uint32_t(offset % kBlock), length, nullptr);
}

bool CDiskImage::ReadRequestMessage(const MsgPtr& msg, const PoolPtr& pool)
{
    WriteLock lock(m_Lock);
    if (!msg || m_hFile == -1)
        return false;
    // A new run is planned only when the last run is fully requested and every requested byte has
    // arrived, so runs never overlap answers still on their way.
    bool run = m_nRequest != m_nRunEnd;
    if (!run && m_nRequest == m_nTransferred && m_nRequest < m_nSize)
    {
        m_nRunLocal = 0;
        uint64_t next = 0;
        int same = 0;
        // With a compare image and a mapped index, FindNextDataOffset gives the end of the next
        // run and whether it matches the compare image. With no compare image, or a run end not
        // past m_nRequest, the run goes to the end of the image.
        if (m_pCompare && m_Index.IsMapped() &&
            m_Index.FindNextDataOffset(m_pCompare->m_Index, m_nSize, m_nRequest, &next, &same) &&
            next > m_nRequest)
        {
            m_nRunEnd = std::min(next, m_nSize);
            m_nRunLocal = same ? 1 : 0;
        }
        else
        {
            m_nRunEnd = m_nSize;
        }
        run = m_nRequest < m_nRunEnd;
    }
    if (!run)
    {
        // With nothing left to request, a complete image sends the close message. Otherwise false
        // means answers are still awaited.
        if (m_nTransferred == m_nSize)
        {
            msg->SetHead(transfer_code::kCloseImage, m_nDiskID, 0, 0, 0);
            msg->CreateDataBuffer(pool, 0, 0, 0);
            return true;
        }
        return false;
    }
    const uint32_t length = uint32_t(std::min<uint64_t>(m_nRunEnd - m_nRequest, kMaxMessageData));
    bool local = false;
    // Data that matches the compare image is read from it into the message and marked as a local
    // read answer, to be written like one from the server. If that read fails, the same range is
    // asked of the server instead.
    if (m_nRunLocal && m_pCompare && m_pCompare->IsOpen())
    {
        ReadLock other(m_pCompare->m_Lock);
        local = msg->CreateDataBuffer(pool, length, 0, m_nRequest) &&
                m_pCompare->ReadList(msg->m_listSector, uint32_t(m_nRequest % kBlock), length, nullptr);
        if (local)
        {
            msg->SetHead(transfer_code::kReadAnswer, 1, m_nDiskID, 0, 0);
            msg->m_bLocal = true;
        }
    }
    if (!local)
    {
        msg->m_bLocal = false;
        msg->SetHead(transfer_code::kReadImage, m_nDiskID, length, m_nRequest, 0);
        msg->CreateDataBuffer(pool, 0, 0, 0);
    }
    // m_nRequest advances either way, so each range is asked for or copied once.
    m_nRequest += length;
    return true;
}

bool CDiskImage::WriteImage_(const CAdminMsg& msg)
{
    // Callers hold m_Lock exclusively, as WriteMessage does.
    const uint64_t offset = msg.GetDataOffset();
    const uint32_t length = msg.GetDataLength();
    // In order only, never past the announced size, never compressed.
    if (offset != m_nTransferred || m_nTransferred > m_nSize || length > m_nSize - m_nTransferred ||
        msg.GetUncompressedLength() != 0)
        return false;
    // An empty answer is accepted without moving the position.
    if (length == 0)
        return true;
    // Known values in the index decide: a block that differs is not written.
    if (m_Index.IsMapped() && !m_Index.Check(Plain(msg.m_listSector), offset, length))
    {
        ORVANE_LOG(L"CDiskImage received data fails its SHA-1 check: " << m_Path.wstring() << L", offset: "
                                                                       << offset << L", length: " << length);
        return false;
    }
    if (!WriteList(msg.m_listSector, uint32_t(offset % kBlock), length))
    {
        ORVANE_LOG(L"CDiskImage write failed: " << m_Path.wstring() << L", offset: " << offset << L", errno "
                                                << errno);
        return false;
    }
    // The position moves only after the data is on disk, so the next accepted answer must start
    // right after it.
    m_nTransferred += length;
    return true;
}

bool CDiskImage::WriteMessage(const MsgPtr& msg)
{
    if (!msg)
        return false;
    WriteLock lock(m_Lock);
    const uint64_t offset = msg->GetDataOffset();
    const uint32_t length = msg->GetDataLength();
    // Every branch refuses compressed payloads. The multicast pieces carry their piece number in
    // param 2.
    switch (msg->GetCommand())
    {
    case transfer_code::kReadAnswer:
        return WriteImage_(*msg);
    case transfer_code::kSha1Piece:
    {
        CSectorList blocks = Plain(msg->m_listSector);
        return msg->GetUncompressedLength() == 0 && m_Index.WriteImageList(blocks, offset, length, 0xFFFFFFFFu);
    }
    case transfer_code::kMulticastIndexPiece:
    {
        CSectorList blocks = Plain(msg->m_listSector);
        return msg->GetUncompressedLength() == 0 &&
               m_Index.WriteImageList(blocks, offset, length, uint32_t(msg->GetParam2()));
    }
    case transfer_code::kMulticastImagePiece:
    {
        CSectorList blocks = Plain(msg->m_listSector);
        return msg->GetUncompressedLength() == 0 &&
               WriteImageList(blocks, offset, length, uint32_t(msg->GetParam2()));
    }
    default:
        return false;
    }
}

bool CDiskImage::SetMissingPieces(uint64_t pieces, uint32_t payload)
{
    // The counts come from the sender: no image is larger than an index
    // can cover, so neither is its map of pieces.
    if (payload == 0 || pieces > (CFileIndex::kMaxImageSize + payload - 1) / payload)
        return false;
    m_MissingPieces.clear();
    // Every piece starts missing, and the map's length bounds the piece numbers WriteImageList
    // accepts.
    m_MissingPieces.resize(size_t(pieces), true);
    m_nPiecePayload = payload;
    m_nReceivedPieces = 0;
    return true;
}

// With a payload of 65536, piece 3 is accepted only at offset 196608, and only if its length stays
// inside m_nSize.
bool CDiskImage::WriteImageList(CSectorList& blocks, uint64_t offset, uint32_t length, uint32_t piece)
{
    // Only a piece of the map, at its own place and inside the image: an
    // offset taken as sent would grow the file without bound.
    if (piece >= m_MissingPieces.size() || m_nPiecePayload == 0 || offset != uint64_t(piece) * m_nPiecePayload ||
        offset > m_nSize || length > m_nSize - offset)
        return false;
    // A piece already received is not written again, yet counts as accepted.
    if (!m_MissingPieces.test(piece))
        return true;  // a duplicate
    if (m_hFile == -1 || m_nMode != 2)
        return false;
    uint32_t left = length;
    uint64_t at = offset;
    // Blocks are written one after another from the piece's offset, each up to kBlock bytes, not
    // at their own block numbers as in WriteList.
    for (const auto& block : blocks)
    {
        if (left == 0)
            break;
        const uint32_t n = std::min(left, kBlock);
        if (!block || !PWriteAll(m_hFile, at, block->GetDataPtrForRead(), n))
            return false;
        at += n;
        left -= n;
    }
    if (left != 0)
        return false;
    // Only a fully written piece is marked received; a failed piece stays missing and can be asked
    // for again.
    m_MissingPieces.reset(piece);
    ++m_nReceivedPieces;
    m_WriteTick.Log(length / 512);
    return true;
}

bool CDiskImage::CheckMessageBitmap(CAdminMsg& msg)
{
    const uint16_t code = msg.GetCommand();
    // Other messages pass untouched with true.
    if (code != transfer_code::kResendIndexPieces && code != transfer_code::kResendImagePieces)
        return true;
    const boost::dynamic_bitset<uint8_t>& map =
        code == transfer_code::kResendIndexPieces ? m_Index.m_ReceiveMap : m_MissingPieces;
    // The payload is a list of 1-based piece numbers, 4 bytes each, little-endian. It is read from
    // at most one 4K block and never past the bytes present.
    const uint32_t count = std::min<uint32_t>(msg.GetDataLength(), CSector4K::kBlockSize) / 4;
    auto [data, have] = msg.GetDataBuffer(false);
    // An absent or compressed payload is left as it is.
    if (data == nullptr || msg.GetUncompressedLength() != 0)
        return true;
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count && 4 * i + 4 <= have; ++i)
    {
        const uint32_t number = LoadLE32(data + 4 * i);
        // 0 is skipped, and a number whose bit is clear has arrived and is dropped; numbers past
        // the map are kept. For example, 3, 0, 7 with piece 3 (bit 2) received and 7 missing
        // leaves the list 7 with length 4.
        if (number == 0)
            continue;
        const uint64_t bit = uint64_t(number) - 1;
        if (bit < map.size() && !map.test(size_t(bit)))
            continue;  // arrived meanwhile
        // Kept numbers are packed to the front in place. kept never passes i, so no number is
        // overwritten before it is read.
        StoreLE32(data + 4 * kept, number);
        ++kept;
    }
    // When nothing is left, the message returns unchanged with true. Otherwise the head gets the
    // shorter length, big-endian, and an uncompressed length of 0, and the result is false.
    if (kept == 0)
        return true;
    StoreBE32(&msg.m_Head[msg_head::kDataLength], kept * 4);
    StoreBE32(&msg.m_Head[msg_head::kUncompressed], 0);
    return false;
}
