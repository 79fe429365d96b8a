// The image transfer connection.
#include "OrvaneInstall/transfer/UpdateConnect.h"

#include <algorithm>

#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/TreeListDataItem.h"
#include "OrvaneInstall/transfer/ImageName.h"

namespace fs = boost::filesystem;
using namespace transfer_code;

namespace
{
// The generic record of an answer's XML; false when it does not read.
bool ReadItem(const CAdminMsg& msg, CListDataCommon& item)
{
    std::shared_ptr<CMarkup> xml = msg.GetXml();
    if (!xml)
        return false;
    xml->ResetPos();
    return xml->FindElem() && item.Import(*xml, TREELIST_XML_ATTRIBUTES);
}
}  // namespace

CUpdateConnect::CUpdateConnect(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool)
    : CAdminConnect(ioContext, std::move(sectorPool))
{
}

CUpdateConnect::~CUpdateConnect()
{
    m_pDiskImage.reset();
}

uint32_t CUpdateConnect::GetDiskImageID()
{
    CDiskImage* image = Image();
    return image ? image->m_nDiskID : 0;
}

bool CUpdateConnect::CloseOnError_(const wchar_t* text, uint64_t diskId)
{
    // Logs the caller's text followed by the id. Then it sends 36 with that id as the first
    // parameter and returns whether the send worked.
    ORVANE_LOG(text << diskId);
    return SendCommand_(kCloseImage, diskId, 0, 0, 0, nullptr, 0, false);
}

// ---- receiving ------------------------------------------------------------------

bool CUpdateConnect::OnDownloadImageResponse(const MsgPtr& answer, const FreeSpaceCheck& freeSpaceCheck)
{
    CDiskImage* image = Image();
    // A zero first parameter is a refused answer, and the second parameter must name this
    // connection's image.
    if (!answer || !image || answer->GetParam1() == 0 || answer->GetParam2() != image->m_nDiskID)
        return false;
    CListDataCommon item;
    if (!ReadItem(*answer, item))
        return true;
    const uint64_t size = item.GetItemDataValU(CListDataCommon::kNumber1);
    const uint64_t version = item.GetItemDataValU(CListDataCommon::kNumber1 + 2);
    const bool sourceIndex = item.GetItemDataValU(CListDataCommon::kNumber1 + 3) != 0;
    const uint64_t speed = item.GetItemDataValU(CListDataCommon::kNumber1 + 4);
    uint64_t need = item.GetItemDataValU(CListDataCommon::kNumber1 + 5);
    // A zero free-space demand from the sender falls back to kDefaultFreeSpace.
    if (need == 0)
        need = kDefaultFreeSpace;
    const std::wstring name = image->Path().filename().wstring();
    // A resumed file longer than the image it is to become is not this image.
    if (image->m_nTransferred > size)
    {
        ORVANE_LOG(L"Can not Start download because the resumed file is longer than the image : "
                   << name << L", " << image->m_nTransferred << L" > " << size << L", from client ip:"
                   << s2ws(GetRemoteAddress()));
        return false;
    }
    // The check gets the bytes already held, the full image size and the space needed, so a
    // resumed file is counted only for what it still lacks.
    if (freeSpaceCheck && !freeSpaceCheck(image->m_nTransferred, size, need))
    {
        ORVANE_LOG(L"Can not Start download because disk full : " << name << L", from client ip:"
                                                                  << s2ws(GetRemoteAddress()));
        return false;
    }
    image->m_nSize = size;
    image->m_nPendingTime = version;
    // The peer's speed is clamped to 32 bits: 5,000,000,000 becomes UINT32_MAX. Sending is left
    // without a limit.
    m_nRecvLimit = uint32_t(std::min<uint64_t>(speed, UINT32_MAX));
    m_nSendLimit = 0;
    CFileIndex& index = image->Index();
    // The sender has an index and ours is open but not mapped, so the index is fetched from its
    // start before any image data.
    if (sourceIndex && index.IsOpen() && !index.IsMapped())
        return ReadIndexFromStart_(image);
    // An index that is not mapped is closed at this point, so the download goes on without it.
    if (!index.IsMapped())
        index.Close(true, true);
    const bool compare = image->m_pCompare != nullptr;
    // With a compare image, one request starts the download. Otherwise FillWindow_ issues up to
    // kWindow of them.
    const bool result = compare ? DownloadImageRequest() : FirstDownloadImageRequest();
    ORVANE_LOG(L"Start download to " << name << L", file size: " << size << L", Last Write Time: " << version
                                     << L", File Index: " << (index.IsOpen() ? 1 : 0) << L", Speed limit: "
                                     << speed << L", Compare image: "
                                     << (compare ? image->m_pCompare->Path().filename().wstring() : L"none")
                                     << L", from ip:" << s2ws(GetRemoteAddress()) << L", result:" << result);
    return result;
}

bool CUpdateConnect::OnReadImageSha1Response(const MsgPtr& answer)
{
    CDiskImage* image = Image();
    if (answer && image && answer->GetParam1() != 0 && answer->GetParam2() == image->m_nDiskID &&
        image->WriteMessage(answer))
        return true;
    return CloseOnError_(L"OnReadImageSha1Response WriteMessage error, send iCOMMAND_CLOSEIMAGE,  disk id: ",
                         answer ? answer->GetParam2() : 0);
}

bool CUpdateConnect::OnReadImageSha1EndResponse(const MsgPtr& answer)
{
    CDiskImage* image = Image();
    // The 69 answer carries the disk id in its first parameter, unlike the other answers, which
    // carry it in the second.
    if (answer && image && answer->GetParam1() == image->m_nDiskID && image->Index().WriteEnd())
    {
        // The result of the 70 notice is ignored. Only the next data request decides whether the
        // download goes on.
        SendCommand_(kSha1Stored, 1, image->m_nDiskID, 0, 0, nullptr, 0, false);
        if (DownloadImageRequest())
            return true;
    }
    return CloseOnError_(L"OnReadImageSha1EndResponse error, send iCOMMAND_CLOSEIMAGE,  disk id: ",
                         answer ? answer->GetParam1() : 0);
}

bool CUpdateConnect::OnReadImageResponse(const MsgPtr& answer)
{
    CDiskImage* image = Image();
    // The order matters: the answer is matched against the sent list, then written, then the next
    // request goes out. A failure at any step closes the image.
    if (answer && image && answer->GetParam1() != 0 && answer->GetParam2() == image->m_nDiskID &&
        OnReadImageResponseCheckSended(answer) && image->WriteMessage(answer) && DownloadImageRequest())
        return true;
    return CloseOnError_(L"OnReadImageResponse error, send iCOMMAND_CLOSEIMAGE,  disk id: ",
                         answer ? answer->GetParam2() : 0);
}

bool CUpdateConnect::DownloadImageRequest()
{
    CDiskImage* image = Image();
    if (!image)
        return false;
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    if (!msg)
        return false;
    // When ReadRequestMessage gives false, nothing is sent and true keeps the link.
    if (!image->ReadRequestMessage(msg, m_pSectorPool))
        return true;  // answers still outstanding
    return SendMsg_Save(msg);
}

bool CUpdateConnect::FirstDownloadImageRequest()
{
    return FillWindow_(&CUpdateConnect::DownloadImageRequest);
}

// Messages still unanswered go out again; otherwise the window fills anew.
bool CUpdateConnect::FillWindow_(bool (CUpdateConnect::*step)())
{
    // Unanswered messages are sent again instead of new ones, so the same range is never asked for
    // twice.
    if (!m_listSended.empty())
        return Send_SendedMsg_();
    bool result = true;
    // This stops at the first step that fails, so fewer than kWindow messages may go out.
    for (uint32_t i = 0; i < kWindow && result; ++i)
        result = (this->*step)();
    return result;
}

bool CUpdateConnect::ContinueDownloadOnLogin()
{
    CDiskImage* image = Image();
    if (!image)
        return false;
    ORVANE_LOG(L"remote connect logined, continue update VHD! ");
    // A login during a transfer repeats the unanswered messages first. It rebuilds the index or
    // asks for data only when none are pending.
    if (!m_listSended.empty())
        return Send_SendedMsg_();
    if (image->Index().IsOpen() && !image->Index().IsMapped())
        return ReadIndexFromStart_(image);
    return DownloadImageRequest();
}

// The 67 asks from the index's first byte and its pieces are only ever
// appended, so a part that a kill or a lost link left behind goes first.
bool CUpdateConnect::ReadIndexFromStart_(CDiskImage* image)
{
    // Create starts the index file anew at its generated path next to the image. A failure closes
    // the image instead of asking.
    if (!image->Index().Create(CFileIndex::GenIndexFilePath(image->Path()), false))
        return CloseOnError_(L"Can not restart the image index, disk id: ", image->m_nDiskID);
    return SendCommand_(kReadSha1, image->m_nDiskID, 0, 0, 0, nullptr, 0, false);
}

// ---- serving --------------------------------------------------------------------

bool CUpdateConnect::OnReadImageSha1(const MsgPtr& request)
{
    CDiskImage* image = Image();
    if (!request)
        return false;
    const uint64_t id = request->GetParam1();
    const uint64_t start = request->GetParam3();
    // The index is served only when it is mapped and the start offset lies inside it.
    if (image && image->m_nDiskID == id && image->Index().IsMapped() && start < CFileIndex::kFileSize)
    {
        std::list<MsgPtr> pieces;
        bool ok = true;
        for (uint64_t at = start; ok && at < CFileIndex::kFileSize; at += kIndexPiece)
        {
            // Each piece is kIndexPiece bytes except the last, which takes only what remains
            // before kFileSize.
            const uint32_t length = uint32_t(std::min<uint64_t>(kIndexPiece, CFileIndex::kFileSize - at));
            MsgPtr piece = m_pMsgPool->MakeNewObject();
            ok = piece != nullptr;
            if (!ok)
                break;
            // The head is command 68, with 1 for success and the disk id in the second parameter.
            piece->SetHead(kSha1Piece, 1, id, 0, 0);
            CSectorList blocks;
            ok = piece->CreateDataBuffer(m_pSectorPool, length, 0, at);
            if (ok)
            {
                blocks.assign(piece->m_listSector.begin(), piece->m_listSector.end());
                ok = image->Index().ReadImageList(at, length, blocks);
            }
            // A failed piece is still kept in the list, but the list is sent only when every read
            // succeeded.
            pieces.push_back(std::move(piece));
        }
        if (ok)
        {
            SendMsg_(pieces);
            // 69 follows the pieces to mark the end of the index.
            return SendCommand_(kSha1End, id, 0, 0, 0, nullptr, 0, false);
        }
    }
    // 68 with a zero first parameter tells the peer the index cannot be served.
    return SendCommand_(kSha1Piece, 0, id, 0, 0, nullptr, 0, false);
}

bool CUpdateConnect::OnReadImage(const MsgPtr& request)
{
    CDiskImage* image = Image();
    if (!request)
        return false;
    const uint64_t id = request->GetParam1();
    const uint64_t length = request->GetParam2();
    const uint64_t offset = request->GetParam3();
    // Checked before anything is taken from the pool: any peer names any
    // length, and offset + length can wrap.
    if (image && image->m_nDiskID == id && length <= CDiskImage::kMaxMessageData)
    {
        uint64_t held;
        {
            boost::shared_lock<boost::shared_mutex> lock(image->m_Lock);
            // Under the shared lock, m_nTransferred is read once, and that value bounds the range
            // check below.
            held = image->m_nTransferred;  // another link may be receiving into it
        }
        // Written as a subtraction so it cannot wrap: with 100 bytes held, offset 90 and length
        // 20, 20 > 10 is refused.
        if (offset <= held && length <= held - offset)
        {
            MsgPtr reply = m_pMsgPool->MakeNewObject();
            if (reply && image->ReadPeerRange(reply, m_pSectorPool, offset, uint32_t(length)))
                return SendMsg_(reply);
        }
    }
    // 71 with a zero first parameter refuses the read.
    return SendCommand_(kReadAnswer, 0, id, 0, 0, nullptr, 0, false);
}

// ---- uploading ------------------------------------------------------------------

bool CUpdateConnect::OnUploadImageResponse(const MsgPtr& answer)
{
    CDiskImage* image = Image();
    if (!answer || !image || answer->GetParam1() == 0 || answer->GetParam2() != image->m_nDiskID)
        return false;
    CListDataCommon item;
    if (!ReadItem(*answer, item))
        return true;
    // The server's image name is only stored here. It is checked with IsSafeImageName when the
    // upload ends.
    image->m_sImageName = item.GetItemData(CListDataCommon::kString1);
    return FirstUploadImageData();
}

bool CUpdateConnect::FirstUploadImageData()
{
    return FillWindow_(&CUpdateConnect::UploadImageData);
}

bool CUpdateConnect::UploadImageData()
{
    CDiskImage* image = Image();
    if (!image)
        return false;
    // Once 76 has gone out, further answers produce no more data messages.
    if (m_bUploadEndSent)
        return true;
    MsgPtr msg = m_pMsgPool->MakeNewObject();
    MsgPtr sha1 = m_pMsgPool->MakeNewObject();
    // ReadMessage fills msg and may clear sha1, which is why sha1 is tested again before it is
    // sent.
    if (!msg || !sha1 || !image->ReadMessage(msg, m_pSectorPool, sha1))
        return false;
    if (msg->GetCommand() == kUploadEnd)
        m_bUploadEndSent = true;
    bool result = SendMsg_Save(msg);
    // SendMsg_Save(sha1) is evaluated first, so the SHA-1 message goes out even when sending the
    // data message failed.
    if (sha1)
        result = SendMsg_Save(sha1) && result;
    return result;
}

bool CUpdateConnect::OnWriteImageResponse(const MsgPtr& answer)
{
    if (Image() && OnWriteImageResponseCheckSended(answer) && UploadImageData())
        return true;
    ORVANE_LOG(L"OnWriteImageResponse error, send iCOMMAND_CLOSEIMAGE,  disk id: 0");
    // The close carries disk id 0 because the answer is not checked for an id.
    return SendCommand_(kCloseImage, 0, 0, 0, 0, nullptr, 0, false);
}

bool CUpdateConnect::OnWriteImageSha1Response(const MsgPtr& answer)
{
    // A 93 answer only has to match a sent message; it triggers no further data, which comes from
    // the 72 answers.
    if (Image() && answer && answer->GetParam1() != 0 && OnWriteImageSha1ResponseCheckSended(answer))
        return true;
    ORVANE_LOG(L"OnWriteImageSha1Response error, send iCOMMAND_CLOSEIMAGE,  disk id: 0");
    return SendCommand_(kCloseImage, 0, 0, 0, 0, nullptr, 0, false);
}

bool CUpdateConnect::OnUploadImageEndResponse(const MsgPtr& answer, fs::path& newPath)
{
    CDiskImage* image = Image();
    if (!answer || !image || answer->GetParam1() == 0 || answer->GetParam2() != image->m_nDiskID)
        return false;
    // Only the answer to our 76 ends the upload: an early one would name a
    // file whose data the server has not all taken.
    if (!OnUploadImageEndResponseCheckSended())
    {
        ORVANE_LOG(L"Upload end answer while the upload is not at its end, disk id: " << answer->GetParam2());
        return false;
    }
    // The server's third parameter is the version that goes into the final file name.
    const uint64_t version = answer->GetParam3();
    image->m_nPendingTime = version;
    // The image is closed before renaming, so the file handle no longer holds the old name.
    image->Close(false, false);
    // The server's name becomes a file here only when it is a bare image
    // name: it could name a folder above, or a file of the VHD set.
    const fs::path current = image->Path();
    fs::path name = current.filename();
    if (!image->m_sImageName.empty())
    {
        if (IsSafeImageName(image->m_sImageName))
            name = fs::path(ws2utf8(image->m_sImageName));
        else
            ORVANE_LOG(L"Upload end: the server's image name is refused, kept " << name.wstring());
    }
    // For example, an accepted name "win.vhd" with version 132 becomes "win_132.vhd" in the
    // image's current folder.
    const fs::path target = IMAGE_DETAIL_::GenVersionFilePath(current.parent_path() / name, int64_t(version));
    // When the rename fails, newPath stays unchanged and the answer still counts as handled.
    if (image->RenameTo(target))
        newPath = target;
    return true;
}

// ---- common ---------------------------------------------------------------------

bool CUpdateConnect::ResendMsgOnTimeout()
{
    // Without an image nothing is resent and false is returned.
    return m_pDiskImage && ResendMsgOnTimeout_();
}

void CUpdateConnect::ResetDiskImage(bool rewind)
{
    // The sent list is cleared before the image goes, so no later resend refers to a released
    // image.
    m_listSended.clear();
    if (CDiskImage* image = Image(); image && rewind)
    {
        // The unique lock keeps readers of these positions, such as OnReadImage, from seeing them
        // halfway reset. Rewinding makes the next request start at the end of what is already
        // held.
        boost::unique_lock<boost::shared_mutex> lock(image->m_Lock);
        image->m_nRequest = image->m_nTransferred;
        image->m_nRunEnd = image->m_nTransferred;
    }
    m_pDiskImage.reset();
}

void CUpdateConnect::CloseDiskImage()
{
    // Close(false, false) flushes the image and keeps its file before the reference is dropped.
    if (m_pDiskImage)
        m_pDiskImage->Close(false, false);
    m_pDiskImage.reset();
}
