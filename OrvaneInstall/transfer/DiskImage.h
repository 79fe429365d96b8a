// CDiskImage: one local image file in transfer with its SHA-1 block index
// ("<image>.sha1"), its transfer positions, two meters and a reader/writer
// lock. It turns file ranges into transfer messages (uploads, download
// requests, answers for a peer) and writes received messages back.
//
// Message codes it builds and takes: 34 read request, 35 write (upload
// data), 36 close, 68 index piece, 71 read answer, 76 upload end, 92 upload
// SHA-1 values, 118 multicast index piece, 122 multicast image piece.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/dynamic_bitset.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/DiskLog.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/transfer/ImageName.h"

class CSectorConnectPool;

namespace transfer_code
{
constexpr uint16_t kReadImage = 34, kWriteImage = 35, kCloseImage = 36, kDownloadRequest = 65,
                   kDownloadAnswer = 66, kReadSha1 = 67, kSha1Piece = 68, kSha1End = 69, kSha1Stored = 70,
                   kReadAnswer = 71, kWriteAnswer = 72, kCloseAnswer = 73, kUploadRequest = 74,
                   kUploadAnswer = 75, kUploadEnd = 76, kUploadEndAnswer = 77, kWriteSha1 = 92,
                   kWriteSha1Answer = 93, kMulticastIndexPiece = 118, kMulticastImagePiece = 122,
                   kResendIndexPieces = 133, kResendImagePieces = 134;
}  // namespace transfer_code

class CDiskImageBase : public CDiskLog
{
public:
    using MsgPtr = std::shared_ptr<CAdminMsg>;
    using PoolPtr = std::shared_ptr<CSectorConnectPool>;

    virtual ~CDiskImageBase() = default;
    virtual bool Create() { return false; }
    virtual bool Open(bool readOnly) { return false; }
    virtual bool IsOpen() { return false; }
    virtual bool Close(bool noFlush, bool remove) { return false; }
    virtual bool IsUploadClient() { return false; }
    virtual uint32_t GetCapacity() { return 0; }
    virtual void SetCapacity(unsigned) {}
    virtual bool ReadMessage(const MsgPtr& msg, const PoolPtr& pool, MsgPtr& sha1Msg) { return false; }
    virtual bool ReadRequestMessage(const MsgPtr& msg, const PoolPtr& pool) { return false; }
    virtual bool WriteMessage(const MsgPtr& msg) { return false; }
};

class CDiskImage : public CDiskImageBase
{
public:
    // Image data in one message at most.
    static constexpr uint32_t kMaxMessageData = 0xA0000;
    static constexpr uint32_t kBlock = 65536;

    explicit CDiskImage(const boost::filesystem::path& path);
    ~CDiskImage() override;
    CDiskImage(const CDiskImage&) = delete;
    CDiskImage& operator=(const CDiskImage&) = delete;

    bool Create() override;
    bool Open(bool readOnly) override { return Open(readOnly, false); }
    bool Open(bool readOnly, bool acceptBadIndex);
    bool Open(const boost::filesystem::path& path, bool readOnly);
    // A partly received file opened to go on: read-write, cut back to whole
    // 64 KiB blocks (a kill mid-write leaves any length, and the index
    // check works in whole blocks), positions at that length.
    bool OpenResume(bool acceptBadIndex);
    bool IsOpen() override;
    bool Close(bool noFlush, bool remove) override;
    bool RenameTo(const boost::filesystem::path& path);
    bool CompareDiskImage(const boost::filesystem::path& path);

    uint64_t GetLastWriteTime();
    uint64_t GetLastWriteTime(const IMAGE_DETAIL_& detail);
    uint64_t GetTempLastWriteTime(const IMAGE_DETAIL_& detail);

    bool ReadMessage(const MsgPtr& msg, const PoolPtr& pool, MsgPtr& sha1Msg) override;
    bool ReadRequestMessage(const MsgPtr& msg, const PoolPtr& pool) override;
    bool WriteMessage(const MsgPtr& msg) override;
    // Fills `msg` as 71 with `length` bytes at `offset` for a peer, under
    // the shared lock; only a range this image already holds.
    bool ReadPeerRange(const MsgPtr& msg, const PoolPtr& pool, uint64_t offset, uint32_t length);

    bool WriteImageList(CSectorList& blocks, uint64_t offset, uint32_t length, uint32_t piece);
    bool CheckMessageBitmap(CAdminMsg& msg);
    // The multicast reception sizes the missing-piece map: `pieces` pieces
    // of `payload` bytes each, all missing; false for a payload of 0 or
    // more pieces than an image can have.
    bool SetMissingPieces(uint64_t pieces, uint32_t payload);

    // Raw block-list engine: `sha1` (may be null) receives 20 bytes per piece.
    bool ReadList(CMsgSectorList& blocks, uint32_t position, uint32_t length, uint8_t* sha1);
    bool WriteList(const CMsgSectorList& blocks, uint32_t position, uint32_t length);

    const boost::filesystem::path& Path() const { return m_Path; }
    CFileIndex& Index() { return m_Index; }
    uint32_t m_nDiskID = 0;
    std::wstring m_sImageName;
    uint64_t m_nTransferred = 0;
    uint64_t m_nRunEnd = 0;
    uint64_t m_nSize = 0;
    uint32_t m_nRunLocal = 0;
    uint32_t m_nReceivedPieces = 0;
    uint64_t m_nRequest = 0;
    uint64_t m_nPendingTime = 0;
    std::shared_ptr<CDiskImage> m_pCompare;
    boost::shared_mutex m_Lock;
    boost::dynamic_bitset<uint8_t> m_MissingPieces;
    uint32_t m_nPiecePayload = 0;

private:
    bool Close_(bool noFlush, bool remove);
    bool Open_(bool readOnly, bool acceptBadIndex);
    bool WriteImage_(const CAdminMsg& msg);

    boost::filesystem::path m_Path;
    int m_hFile = -1;
    int m_nMode = 0;
    CFileIndex m_Index;
};
