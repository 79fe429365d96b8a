// The SHA-1 block index kept beside an image file ("<image>.sha1"): one
// SHA-1 per 64 KiB block of the image file as stored, so that copies,
// uploads and pushes can skip or verify equal blocks and block reads can
// report a block's SHA-1 without hashing it again. The file has one fixed
// size for every image and is used through one mapping of the whole file;
// it covers images up to 100 GiB.
//
// Layout (head fields big-endian):
//   [0, 512)             head: magic "tovilnar", version, time, image size,
//                        extra value, layout fields, 16 extra bytes
//   [512, 205312)        presence bitmap, block i at bit 7 - (i mod 8) of byte i / 8
//   [205312, 32973312)   table: 20 bytes per block, the five SHA-1 words
//                        H0..H4 each little-endian; 20 zero bytes = no value
//
// A block's bit and entry: clear = unknown (the completion pass hashes it);
// set with a value = its SHA-1; set with a zero entry = space added at the
// end of the image, treated as holding no data.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/dynamic_bitset.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "OrvaneDll/foundation/FileMapping.h"
#include "OrvaneDll/foundation/Sector4KPool.h"

// The SHA-1 of a buffer as the five state words H0..H4.
void calcu_sha1(const void* data, size_t length, uint32_t (&sha1)[5]);

class CFileIndex
{
public:
    static constexpr uint64_t kFileSize = 32973312;
    static constexpr uint32_t kHeadSize = 512;
    static constexpr uint32_t kBitmapOffset = 512;
    static constexpr uint32_t kBitmapLength = 204800;
    static constexpr uint32_t kTableOffset = 205312;
    static constexpr uint32_t kTableLength = 32768000;
    static constexpr uint32_t kEntrySize = 20;
    static constexpr uint32_t kBlockSize = 65536;
    static constexpr uint32_t kVersion = 0x00010000;
    static constexpr uint64_t kMaxBlocks = uint64_t(kBitmapLength) * 8;
    static constexpr uint64_t kMaxImageSize = kMaxBlocks * kBlockSize;  // 100 GiB
    // Head field offsets.
    static constexpr uint32_t kHeadMagic = 0;
    static constexpr uint32_t kHeadVersion = 8;
    static constexpr uint32_t kHeadTime = 12;
    static constexpr uint32_t kHeadImageSize = 20;
    static constexpr uint32_t kHeadExtraValue = 28;
    static constexpr uint32_t kHeadBitmapOffset = 36;
    static constexpr uint32_t kHeadBitmapLength = 40;
    static constexpr uint32_t kHeadTableOffset = 44;
    static constexpr uint32_t kHeadTableLength = 48;
    static constexpr uint32_t kHeadEntrySize = 52;
    static constexpr uint32_t kHeadBlockSize = 56;
    static constexpr uint32_t kHeadExtraBytes = 60;
    static constexpr uint32_t kHeadReserved = 76;
    static_assert(kBitmapOffset == kHeadSize && kTableOffset == kBitmapOffset + kBitmapLength);
    static_assert(kTableLength == kMaxBlocks * kEntrySize && kTableOffset + kTableLength == kFileSize);
    static_assert(kMaxImageSize == 107374182400ull && kHeadReserved + 436 == kHeadSize);

    // Reads raw image bytes into a list of blocks (the image's own raw
    // list read); 0 means the read failed.
    using ImageReader = std::function<int(uint64_t offset, uint32_t length, CSectorList& blocks, uint32_t sectors)>;

    CFileIndex() = default;
    ~CFileIndex();
    CFileIndex(const CFileIndex&) = delete;
    CFileIndex& operator=(const CFileIndex&) = delete;

    // "<image>.sha1".
    static boost::filesystem::path GenIndexFilePath(const boost::filesystem::path& image);
    // Last block number and its length for an image size; false (and the
    // last indexable block) above 100 GiB.
    static bool GetLastBlock(uint64_t imageSize, uint32_t& lastBlock, uint32_t& lastSize);

    // A new (or truncated) index file; `sized` gives it its full length
    // with a fresh head, otherwise it is empty and ready to be received.
    bool Create(const boost::filesystem::path& file, bool sized);
    // An existing index file; an invalid one stays open without a view only
    // with `acceptInvalid` (to be received). False when one is open.
    bool Open(const boost::filesystem::path& file, bool readOnly, bool acceptInvalid);
    void Close(bool noFlush, bool remove);
    bool ChangeToReadWriteMode(boost::interprocess::mode_t mode, bool noFlush);

    // Stores time (0 = now) and image size, and the extra fields when given;
    // a grown image's new blocks are marked as holding no data.
    bool UpdateImageInfo(uint64_t time, uint64_t imageSize, uint64_t* extra, uint8_t* extra16);
    // Image bytes [offset, offset + length) changed; `data` (may be null)
    // is their new content. Whole blocks with data get a fresh SHA-1 when
    // `hashNow`; every other touched block loses its value.
    bool UpdateIndex(uint64_t offset, const uint8_t* data, uint32_t length, bool hashNow);
    bool WriteImageSHA1(uint64_t offset, uint32_t length, const uint32_t (&sha1)[5]);
    bool WriteImageSHA1(uint64_t offset, uint32_t length, const uint32_t (*sha1)[5], uint32_t sha1Bytes);
    // The stored entry of one whole block, whatever its bit (zero when none).
    bool ReadImageSHA1(uint64_t offset, uint32_t length, uint32_t (&sha1)[5]);
    // The same, but only a known value: bit set and entry not zero.
    bool ReadKnownSHA1(uint64_t offset, uint32_t length, uint32_t (&sha1)[5]);
    // Verifies received image data (from a 64 KiB-aligned offset) against
    // the stored values; blocks without a value pass.
    bool Check(const CSectorList& blocks, uint64_t offset, uint32_t length);
    // The run of equal (same = 1) or unequal blocks from `start` against
    // another index of the same image; `next` is where the run ends.
    bool FindNextDataOffset(CFileIndex& other, uint64_t imageSize, uint64_t start, uint64_t* next, int* same);

    // The index file's own bytes, lent as views for sending.
    bool ReadImageList(uint64_t offset, uint32_t length, CSectorList& blocks);
    // Stores received bytes of an index file: appended in order
    // (piece 0xFFFFFFFF) or as numbered pieces tracked in m_ReceiveMap.
    bool WriteImageList(CSectorList& blocks, uint64_t offset, uint32_t length, uint32_t piece);
    // Validates a received file and maps it read-only.
    bool WriteEnd();
    // Records the image's final time and size and hashes the blocks that
    // have no value, reading them through `reader`.
    bool WriteEnd(bool noFlush, uint64_t time, uint64_t imageSize, const ImageReader& reader);

    bool IsOpen();
    bool IsMapped();
    uint64_t GetTimeStamp();
    uint64_t GetImageSize();
    uint64_t GetExtraValue();
    // The presence bit of a block (false when unmapped or out of range).
    bool TestBit(uint64_t block);

    // Pieces of a received index file still awaited (bit i at 1 << (i mod 8)
    // of byte i / 8); sized and filled by the receiver.
    boost::dynamic_bitset<uint8_t> m_ReceiveMap;

private:
    void Close_(bool noFlush, bool remove);
    bool ChangeToReadWriteMode_(bool readWrite, bool noFlush);
    bool InitHead();
    void ReadHead();
    bool WriteHead();
    bool UpdateImageInfo_(uint64_t time, uint64_t imageSize, bool grow, uint64_t* extra, uint8_t* extra16);
    void UpdateImageSize(uint64_t oldSize, uint64_t newSize, bool grow);
    bool WriteImageSHA1_(uint64_t offset, uint32_t length, const uint32_t (&sha1)[5]);
    // Length a whole block has: 65,536, or the last block's own length.
    uint32_t WholeLength(uint64_t block) const;
    bool Bit(uint64_t block) const;
    void SetBit(uint64_t block, bool on);
    uint8_t* Entry(uint64_t block) const { return m_pSha1Table + block * kEntrySize; }
    bool EntryZero(uint64_t block) const;
    void ClearBlock(uint64_t block);
    void StoreEntry(uint64_t block, const uint32_t (&sha1)[5]);
    void LoadEntry(uint64_t block, uint32_t (&sha1)[5]) const;

    CFileMapping m_Mapping;
    MappedRegionPtr m_pRegion;
    boost::shared_mutex m_mutex;
    uint8_t* m_pHead = nullptr;
    uint8_t* m_pBitmap = nullptr;
    uint64_t m_nBitCount = 0;
    uint8_t* m_pSha1Table = nullptr;
    uint64_t m_nTimeStamp = 0;
    uint64_t m_nImageSize = 0;
    uint64_t m_nExtraValue = 0;
    uint32_t m_nLastBlock = 0;
    uint32_t m_nLastBlockSize = 0;
};
