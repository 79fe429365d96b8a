// The service's side of a multicast push.
#include "OrvaneInstall/multicast/MulticastReception.h"

#include <ctime>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/SyncFs.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringformat.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneInstall/bootvol/VHDBootMng.h"
#include "OrvaneInstall/transfer/DiskImage.h"
#include "OrvaneInstall/vhd/LocalVhdSet.h"

namespace fs = boost::filesystem;
using boost::asio::ip::udp;

// Keeps references to the boot manager and the parameters, so both must outlive this object.
CMulticastReception::CMulticastReception(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool,
                                         CVHDBootMng& mng, const ISCSI_PARAMETER_* parameters)
    : m_ioContext(ioContext), m_pPool(std::move(pool)), m_Mng(mng), m_pParameters(parameters)
{
}

CMulticastReception::~CMulticastReception()
{
    // Closing with keep false discards any unfinished temporary image.
    StopMulticast();
}

int64_t CMulticastReception::Now() const
{
    // An injected clock replaces time(), which lets the silence timeout be driven without waiting.
    return m_Now ? m_Now() : int64_t(std::time(nullptr));
}

bool CMulticastReception::StartMulticast(int restart)
{
    // The client is created on the first start and reused by every later start or restart.
    if (!m_pReceiver)
        m_pReceiver = std::make_shared<CMulticastClient>(m_ioContext, m_pPool, *this);
    return m_pReceiver->StartMulticast(restart, 0);
}

bool CMulticastReception::StopMulticast()
{
    if (!m_pReceiver)
        return false;
    // The close and the discarding of the push happen under the socket mutex, so no hook can run
    // between them.
    return m_pReceiver->RunLocked([this] {
        const bool closed = m_pReceiver->Close();
        OnMulticastClose(m_pReceiver.get(), false);
        return closed;
    });
}

uint8_t CMulticastReception::PushState()
{
    return m_pReceiver ? m_pReceiver->RunLocked([this] { return m_pReceiver->m_nPushState; }) : 0;
}

std::list<CMulticastSock::MsgPtr> CMulticastReception::ResendList()
{
    if (!m_pReceiver)
        return {};
    // Hands back a copy taken under the mutex, not the live list.
    return m_pReceiver->RunLocked([this] { return m_Resend; });
}

bool CMulticastReception::IsMulticastServer(const boost::asio::ip::address& address)
{
    // With no predicate set, no address is a server, so the receiver drops every datagram.
    return m_IsServer && m_IsServer(address);
}

// A message belongs to the current push only when its first parameter equals that push's disk id.
bool CMulticastReception::ThisPush_(const CAdminMsg& msg) const
{
    return m_pImage && m_pImage->m_nDiskID == uint32_t(msg.GetParam1());
}

void CMulticastReception::Touch_(CMulticastClient* receiver)
{
    // The silence timeout in OnMulticastTime is measured from this stamp.
    receiver->m_tLastActivity = std::time_t(Now());
}

bool CMulticastReception::SendToSender_(CMulticastClient* receiver, const udp::endpoint& sender, uint16_t code)
{
    const uint32_t id = m_pImage ? m_pImage->m_nDiskID : 0;
    return receiver->SendCommand_(&sender, code, id, 1, 0, 0, nullptr, 0, 0);
}

bool CMulticastReception::handle_multicast_message(const std::shared_ptr<CMulticastClient>& receiver,
                                                   const udp::endpoint& sender, const CMulticastSock::MsgPtr& msg)
{
    CMulticastClient* r = receiver.get();
    // Only the address that answered the login counts here; the port is ignored.
    if (sender.address() != r->m_Sender.address())
        return false;
    const CAdminMsg& m = *msg;
    uint8_t& state = r->m_nPushState;
    switch (m.GetCommand())
    {
    case kCmdDiskList:
        return m.GetParam1() != 0 && m.GetDataLength() != 0 && m_DiskList && m_DiskList(m);
    case kCmdPower:
        return (m.GetParam1() == 1 || m.GetParam1() == 2) && m_Power && m_Power(int(m.GetParam1()));
    case kCmdBootSettings:
        // Boot settings with no boot volume and a zero second parameter are taken as handled and
        // ignored.
        if (m_Mng.Volume().empty() && m.GetParam2() == 0)
            return true;
        return m_BootSettings && m_BootSettings(m, sender.address().to_string());
    case kCmdAnnounce:
    {
        // While a push is running, or when the current disk is announced again, no new push
        // starts. The repeat only refreshes activity while waiting to be accepted, or when it
        // repeats the joined push.
        if (state != 0 || (m_pImage && ThisPush_(m)))
        {
            if (state == 1 || (state == 2 && ThisPush_(m)))
                Touch_(r);
            return false;
        }
        if (m.GetDataLength() == 0)
            return false;
        Announce a;
        a.m_nDiskID = uint32_t(m.GetParam1());
        a.m_nPercent = m.GetParam2();
        CListDataCommon record;
        {
            std::shared_ptr<CMarkup> xml = m.GetXml();
            if (!record.SetData(*xml))
                return false;
        }
        a.m_nSize = record.GetItemDataValU(CListDataCommon::kNumber1);
        a.m_nVersion = record.GetItemDataValU(CListDataCommon::kNumber1 + 2);
        a.m_nWithIndex = record.GetItemDataValU(CListDataCommon::kNumber1 + 3);
        a.m_nPayload = uint32_t(record.GetItemDataValU(CListDataCommon::kNumber1 + 4));
        a.m_sFormat = ws2utf8(record.GetItemData(CListDataCommon::kString1 + 1));
        a.m_sName = m_DiskName ? m_DiskName(a.m_nDiskID) : std::wstring();
        if (a.m_sName.empty())
            return false;
        // State 1 is set before the start, so repeats of the announcement meanwhile are turned
        // away.
        state = 1;
        Touch_(r);
        // A nonzero second parameter, which StartPush_ uses as the partition percent, is deferred
        // to the io context so that this hook returns at once.
        if (m.GetParam2() == 0)
            return StartPush_(r, sender, a);
        // Runs later under the socket mutex: everything it uses is copied
        // here, for the socket's message carries the next datagram by then.
        boost::asio::post(m_ioContext, [this, receiver, sender, a] {
            receiver->RunLocked([&] { return StartPush_(receiver.get(), sender, a); });
        });
        return true;
    }
    case kCmdCancel:
    {
        if (!ThisPush_(m))
            return false;
        const bool sent = SendToSender_(r, sender, kCmdCancelAnswer);
        // A cancel after completion (state 6) keeps the renamed image; an earlier cancel discards
        // the partial one.
        OnMulticastClose(r, state == 6);
        return sent;
    }
    case kCmdIndexHead:
    case kCmdIndexEnd:
    case kCmdIndexPiece:
        // Index messages before the join are ignored. The first one raises the state to 3 but
        // never lowers it from 4 or above. Only pieces are written, and only when the announcement
        // promised an index.
        if (!ThisPush_(m) || state < 2)
            return false;
        if (state < 3)
            state = 3;
        Touch_(r);
        return m.GetCommand() != kCmdIndexPiece || (m_bWithIndex && m_pImage->WriteMessage(msg));
    case kCmdContentStart:
    case kCmdContent:
        // Content raises the state to 4 the same way.
        if (!ThisPush_(m) || state < 2)
            return false;
        if (state < 4)
            state = 4;
        Touch_(r);
        return m.GetCommand() != kCmdContent || m_pImage->WriteMessage(msg);
    case kCmdContentEnd:
        if (!ThisPush_(m))
            return false;
        // The state moves to 5 only once; from then on each tick sends loss reports or completes
        // the push.
        if (state < 5)
        {
            state = 5;
            Touch_(r);
        }
        return true;
    case kCmdEndAnswer:
        if (!ThisPush_(m) || state != 6)
            return false;
        OnMulticastClose(r, true);
        return true;
    default:
        return false;
    }
}

// Runs only in state 1; a cancel or close between the post and now has reset it to 0.
bool CMulticastReception::StartPush_(CMulticastClient* r, const udp::endpoint& sender, const Announce& a)
{
    if (r->m_nPushState != 1)
        return false;  // closed meanwhile
    r->SendCommand_(&sender, kCmdAccepted, a.m_nDiskID, 1, 0, 0, nullptr, 0, 0);
    auto fail = [&] {
        OnMulticastClose(r, false);
        return false;
    };
    const fs::path name(a.m_sName);
    if (!IsSafeImageName(a.m_sName))
        return fail();
    if (!OnMulticastDiskStart(unsigned(a.m_nPercent), a.m_sFormat))
        return fail();
    const fs::path root = m_Mng.GetRootFolder();
    boost::system::error_code ec;
    fs::create_directories(root, ec);
    // The maps are sized from the announced size: none, or more than the
    // volume can take, is no push.
    const fs::space_info space = fs::space(root, ec);
    // For example, an announced 20 GB against 15 GB available is refused, as is a size of zero or
    // a failed space query.
    if (a.m_nSize == 0 || ec || a.m_nSize > space.available)
    {
        ORVANE_LOG(L"Multicast push refused, image size: " << a.m_nSize << L", free: " << space.available);
        return fail();
    }
    const IMAGE_DETAIL_ detail{a.m_nVersion, a.m_nSize, root / name};
    auto image = std::make_shared<CDiskImage>(detail.GenTempFilePath());
    if (!image->Create())
        return fail();
    image->m_sImageName = detail.m_Path.filename().wstring();
    image->m_nDiskID = a.m_nDiskID;
    image->m_nSize = a.m_nSize;
    image->m_nPendingTime = a.m_nVersion;
    r->SetPushPayload_(a.m_nPayload);
    const uint32_t payload = r->PacketSize_();
    // Pieces are the size divided by the payload, rounded up: 10000 bytes at 1416 gives 8 pieces.
    if (!image->SetMissingPieces((a.m_nSize + payload - 1) / payload, payload))
    {
        image->Close(true, true);
        return fail();
    }
    m_bWithIndex = a.m_nWithIndex != 0;
    if (!m_bWithIndex)
        image->Index().Close(true, true);
    else
    {
        image->Index().m_ReceiveMap.clear();
        // Every index piece starts marked as missing, the same sense as the image's missing-piece
        // map, so the reports list what has not arrived.
        image->Index().m_ReceiveMap.resize(size_t((kIndexFileSize + payload - 1) / payload), true);
    }
    m_pImage = image;
    m_Final = detail.m_Path;
    m_Resend.clear();
    // A cursor of -1 means start at the first marked bit and -2 means finished; without an index,
    // index reports are skipped entirely.
    m_nIndexCursor = m_bWithIndex ? -1 : -2;
    m_nBlockCursor = -1;
    if (!SendToSender_(r, sender, kCmdJoin))
        return fail();
    r->m_nPushState = 2;
    return true;
}

bool CMulticastReception::OnMulticastTime(CMulticastClient* r, const udp::endpoint& sender)
{
    if (!m_pImage)
        return true;
    // Silence is checked first: a push idle for kSilenceSec or more is dropped and its file
    // discarded. Otherwise each tick repeats the request of the current state.
    if (Now() - int64_t(r->m_tLastActivity) >= kSilenceSec)
    {
        ORVANE_LOG(L"Multicast push silent for " << kSilenceSec << L" s, dropped: " << m_pImage->m_nDiskID);
        OnMulticastClose(r, false);
        return true;
    }
    switch (r->m_nPushState)
    {
    case 1: SendToSender_(r, sender, kCmdAccepted); break;
    case 2: SendToSender_(r, sender, kCmdJoin); break;
    case 6: SendToSender_(r, sender, kCmdContentEnd); break;
    case 5:
        OnMulticastResendList(r);
        if (!m_Resend.empty())
        {
            // The end-of-report marker goes last, after the loss lists.
            if (auto end = r->MakeMsg(kCmdReportEnd, m_pImage->m_nDiskID, 1, nullptr, 0))
                m_Resend.push_back(end);
            // The list persists between ticks; OnMulticastResendList prunes settled reports before
            // the next send.
            r->SendMsg_(&sender, m_Resend);
        }
        else if (Complete_(r, sender))
        {
            r->m_nPushState = 6;
            SendToSender_(r, sender, kCmdContentEnd);
        }
        break;
    default: break;
    }
    return true;
}

bool CMulticastReception::Complete_(CMulticastClient* r, const udp::endpoint& sender)
{
    const fs::path temp = m_pImage->Path();
    const uint64_t size = m_pImage->m_nSize;
    if (m_pImage->IsOpen())
    {
        m_pImage->m_nTransferred = size;
        m_pImage->Close(false, false);  // stamps the version as the file's time
    }
    // If verification fails, the file is cut back at the bad block. With 2,832,000 bytes kept and
    // 1416-byte pieces, pieces from 2000 onward are marked missing again.
    if (m_bWithIndex && !VerifyDownloadedImage(temp, m_pImage->m_nSize))
    {
        // Cut back at the bad block: what follows is missing again and the
        // loss reports ask for it.
        const uint64_t kept = IsFile(temp) ? FileSize(temp) : 0;
        const uint32_t payload = m_pImage->m_nPiecePayload;
        for (uint64_t piece = kept / payload; piece < m_pImage->m_MissingPieces.size(); ++piece)
            m_pImage->m_MissingPieces.set(size_t(piece));
        // The block cursor restarts, so the reports again begin at the first missing piece.
        m_nBlockCursor = -1;
        m_pImage->Open(false, false);
        m_pImage->m_nSize = size;  // the announced size bounds the pieces, not the cut file
        return false;
    }
    // Without an index there is nothing to verify, so only the sync is required.
    if (!m_bWithIndex && !SyncFileSystem(temp))
        return false;
    // Never over an existing file: the plain name may be the base of the
    // boot set, so an image already there sends this one to its version.
    fs::path target = m_Final;
    if (fs::exists(target))
        target = IMAGE_DETAIL_::GenVersionFilePath(m_Final, int64_t(m_pImage->m_nPendingTime));
    if (!RenameImageNoReplace(temp, target))
        return false;  // stays in state 5 and tries again next second
    OnMulticastDiskEnd(target, sender.address().to_string(), true);
    return true;
}

// Collects up to kNumbersPerReport missing bits as one-based little-endian 32-bit numbers. The
// cursor keeps the last bit sent so the next call continues after it, and becomes -2 once the map
// is exhausted. For example, with bits 3 and 7 set the numbers are 4 and 8, and the cursor ends at
// -2.
CMulticastSock::MsgPtr CMulticastReception::Report_(uint16_t code, const boost::dynamic_bitset<uint8_t>& map,
                                                    int64_t& cursor)
{
    std::vector<uint8_t> numbers;
    numbers.reserve(4 * kNumbersPerReport);
    size_t bit = cursor == -1 ? map.find_first() : map.find_next(size_t(cursor));
    while (bit != boost::dynamic_bitset<uint8_t>::npos && numbers.size() < 4 * kNumbersPerReport)
    {
        uint8_t le[4];
        StoreLE32(le, uint32_t(bit + 1));
        numbers.insert(numbers.end(), le, le + 4);
        cursor = int64_t(bit);
        bit = map.find_next(bit);
    }
    if (bit == boost::dynamic_bitset<uint8_t>::npos)
        cursor = -2;
    // An empty map gives no message, but the cursor is already -2, so the filling loop still ends.
    if (numbers.empty())
        return nullptr;
    return m_pReceiver ? m_pReceiver->MakeMsg(code, m_pImage->m_nDiskID, 0, numbers.data(), uint32_t(numbers.size()))
                       : nullptr;
}

bool CMulticastReception::OnMulticastResendList(CMulticastClient* r)
{
    if (!m_pImage)
        return true;
    // Drops the reports that CheckMessageBitmap answers true for, then refills up to MaxSending_
    // reports, index reports before block reports.
    m_Resend.remove_if([this](const CMulticastSock::MsgPtr& msg) { return m_pImage->CheckMessageBitmap(*msg); });
    while (m_Resend.size() < r->MaxSending_() && (m_nIndexCursor != -2 || m_nBlockCursor != -2))
    {
        CMulticastSock::MsgPtr report;
        if (m_nIndexCursor != -2)
            report = Report_(kCmdResendIndexList, m_pImage->Index().m_ReceiveMap, m_nIndexCursor);
        else
            report = Report_(kCmdResendBlockList, m_pImage->m_MissingPieces, m_nBlockCursor);
        if (report)
            m_Resend.push_back(report);
    }
    return true;
}

bool CMulticastReception::OnMulticastClose(CMulticastClient* r, bool keep)
{
    // Resets the state and, unless keep is set, closes the image with discarding; it always
    // returns true.
    if (r != nullptr)
        r->m_nPushState = 0;
    if (m_pImage)
    {
        if (!keep)
            m_pImage->Close(true, true);
        m_pImage.reset();
    }
    m_Resend.clear();
    return true;
}

bool CMulticastReception::OnMulticastDiskStart(unsigned percent, const std::string& formatParameters)
{
    const bool ok = m_Mng.OnMulticastDiskStart(percent, formatParameters);
    // The refresh callback runs only when the disk start succeeded.
    if (ok && m_Refresh)
        m_Refresh();
    ORVANE_LOG(L"OnMulticastDiskStart FirstPartitionPercent: " << percent << L", VHDVolume: "
                                                               << m_Mng.Volume().wstring() << L", result: " << ok);
    return ok;
}

bool CMulticastReception::OnMulticastDiskEnd(const fs::path& image, const std::string& sourceAddress, bool refresh)
{
    const bool ok = m_Mng.OnMulticastDiskEnd(image, sourceAddress, m_pParameters);
    if (ok && refresh && m_Refresh)
        m_Refresh();
    return ok;
}
