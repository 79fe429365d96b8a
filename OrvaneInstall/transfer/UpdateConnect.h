// CUpdateConnect: a message connection that moves one image at a time. The
// link to the server downloads images and uploads the super-user image; a
// link to a peer downloads from it; a link a peer opened is served. This
// class holds the transfer messages, the request window (three requests or
// three data-and-SHA-1 pairs outstanding), the matching of each answer with
// the oldest waiting request, the resend after 30 s of silence and the
// error rule: a failed step of a receiver or uploader sends 36 (close
// image) and logs, and the caller's 73 handler or the link's close ends it.
//
// Every operation runs inside the connection's own handler, with its lock
// held; sends use the underscore forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/filesystem/path.hpp>

#include "OrvaneDll/message/AdminConnect.h"
#include "OrvaneInstall/transfer/DiskImage.h"

class CUpdateConnect : public CAdminConnect
{
public:
    // (bytes already received, image size, space needed) -> enough space?
    using FreeSpaceCheck = std::function<bool(uint64_t, uint64_t, uint64_t)>;
    static constexpr uint64_t kDefaultFreeSpace = 5368709120ull;
    static constexpr uint32_t kWindow = 3;
    static constexpr uint32_t kIndexPiece = 0xA0000;

    CUpdateConnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool);
    ~CUpdateConnect() override;

    // Receiving.
    bool OnDownloadImageResponse(const MsgPtr& answer, const FreeSpaceCheck& freeSpaceCheck);
    bool OnReadImageSha1Response(const MsgPtr& answer);
    bool OnReadImageSha1EndResponse(const MsgPtr& answer);
    bool OnReadImageResponse(const MsgPtr& answer);
    bool DownloadImageRequest();
    bool FirstDownloadImageRequest();
    bool ContinueDownloadOnLogin();

    // Serving a peer.
    bool OnReadImageSha1(const MsgPtr& request);
    bool OnReadImage(const MsgPtr& request);

    // Uploading.
    bool OnUploadImageResponse(const MsgPtr& answer);
    bool OnWriteImageResponse(const MsgPtr& answer);
    bool OnWriteImageSha1Response(const MsgPtr& answer);
    bool UploadImageData();
    bool FirstUploadImageData();
    bool OnUploadImageEndResponse(const MsgPtr& answer, boost::filesystem::path& newPath);

    bool ResendMsgOnTimeout();
    void ResetDiskImage(bool rewind);
    void CloseDiskImage();
    uint32_t GetDiskImageID();

    void AttachImage(std::shared_ptr<CDiskImageBase> image)
    {
        m_pDiskImage = std::move(image);
        m_bUploadEndSent = false;
    }
    CDiskImage* Image() const { return dynamic_cast<CDiskImage*>(m_pDiskImage.get()); }
    const std::list<MsgPtr>& SentList() const { return m_listSended; }

    std::shared_ptr<CDiskImageBase> m_pDiskImage;

private:
    bool FillWindow_(bool (CUpdateConnect::*step)());
    // The receiver's error rule: 36 with the answer's disk ID, and the log.
    bool CloseOnError_(const wchar_t* text, uint64_t diskId);
    bool ReadIndexFromStart_(CDiskImage* image);

    // 76 goes out once; later 72s find nothing more to send.
    bool m_bUploadEndSent = false;
};
