// The image transfers with the client program: reads of a server disk for a
// local update (34, 65, 67), the upload of a new system image (57, 35 or 59,
// 61, 63) and the peer-source list (163). Called from the command processor
// with the connection mutex and the session's lock held, so the replies go
// out with the underscore sends; the upload's start and end run as jobs on
// pool A without those locks. The open image is the processor's m_Disk.
#include "OrvaneDiskAPI/registry/ClientConnect.h"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/diskimage/DiskFileType.h"
#include "OrvaneDiskAPI/diskimage/VDIHeader.h"
#include "OrvaneDiskAPI/diskimage/VHDFile.h"
#include "OrvaneDiskAPI/diskimage/VHDXBase.h"
#include "OrvaneDiskAPI/registry/ClientCmdProcess.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/foundation/stringlist.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "OrvaneDll/records/OptionMain.h"

namespace
{
enum TransferReply : uint16_t
{
    kReadReply = 71,
    kWriteImageReply = 72,
    kUploadStartReply = 58,
    kWriteDiskReply = 60,
    kWriteDiskSha1Reply = 62,
    kUploadEndReply = 64,
    kUpdateOpenReply = 66,
    kIndexPiece = 68,
    kIndexEnd = 69,
    kRestoreStartReply = 75,
    kRestoreCommitReply = 77,
    kPeerSources = 163,
    kPeerSourcesReply = 164,
};

// What the client asks for at most in one read.
constexpr uint64_t kMaxRead = 0xA0000;
constexpr uint64_t kIndexChunk = 0xA0000;

// The largest disk a new upload image of the format holds; 0 for a format
// not made here. VHD and VMDK place their blocks by 32-bit sector numbers
// (a VHD as far as its block stride reaches, a VMDK to 2040 GiB, which
// leaves the file room for its tables), a VDI's 32-bit data
// offset must lie past its block map, a raw image is a file of signed
// 64-bit length.
uint64_t MaxUploadSize(int format)
{
    constexpr uint64_t kVmdkMax = 2040ull << 30;
    switch (format)
    {
    case DISK_FORMAT_VHD:
        return CVHDFile::MaxDiskSize();
    case DISK_FORMAT_VMDK:
        return kVmdkMax;
    case DISK_FORMAT_VHDX:
        return vhdx::kMaxDiskSize;
    case DISK_FORMAT_VDI:
        return uint64_t((UINT32_MAX - 8191u) / 4u) * vdi::kDefaultBlockSize;
    case DISK_FORMAT_IMG:
        return uint64_t(INT64_MAX);
    default:
        return 0;
    }
}

template <class Read>
bool FillBlocks(CAdminMsg& msg, Read read)
{
    CSectorList blocks(msg.m_listSector.begin(), msg.m_listSector.end());
    return read(blocks);
}

// The message's data blocks as a plain list for the disk writers.
CSectorList BlocksOf(const CAdminMsg& msg)
{
    return CSectorList(msg.m_listSector.begin(), msg.m_listSector.end());
}

bool Fail(CClientConnect& connection, uint16_t code, uint64_t p2 = 0)
{
    return connection.SendCommand_(code, 0, p2, 0, 0, nullptr, 0, false);
}

std::shared_ptr<CMarkup> ItemXml(CListDataCommon& item)
{
    auto xml = std::make_shared<CMarkup>();
    if (!item.Export(*xml, TREELIST_XML_ATTRIBUTES, -1, TreeListXmlExtra(), nullptr, 0, false))
        return nullptr;
    return xml;
}
}  // namespace

std::wstring UploadImageName(const std::wstring& name)
{
    // A client names the image after its own file, folder and drive
    // included; the image goes into the upload folder under the last
    // component alone. A colon ends a drive (or an alternate stream) and
    // never stays in a name.
    const size_t cut = name.find_last_of(L"/\\:");
    const std::wstring last = cut == std::wstring::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == L"." || last == L"..")
        return std::wstring();
    for (wchar_t c : last)
    {
        if (c < 0x20 || c == 0x7F)
            return std::wstring();
    }
    int format = 0;
    if (!Get_DiskFile_Type(boost::filesystem::path(ws2utf8(last)), &format))
        return std::wstring();
    return last;
}

bool CClientConnect::OnTransferMsg_(CAdminMsg& msg)
{
    std::shared_ptr<CiSCSISession> session = m_Session.lock();
    if (!session)
        return false;
    CClientCmdProcess& process = session->m_ClientCmdProcess;
    switch (msg.GetCommand())
    {
    case CLIENT_MSG_READ_IMAGE:
        return OnReadImage_(process, msg);
    case CLIENT_MSG_WRITE_IMAGE:
    case CLIENT_MSG_WRITE_DISK:
        return OnWriteImage_(process, msg);
    case CLIENT_MSG_WRITE_DISK_SHA1:
        return OnWriteDiskSha1_(process, msg);
    case CLIENT_MSG_UPDATE_OPEN:
        return OnUpdateOpen_(*session, msg);
    case CLIENT_MSG_UPDATE_SHA1:
        return OnIndexRead_(process, msg);
    case CLIENT_MSG_UPLOAD_START:
    {
        auto request = std::make_shared<UploadRequest>();
        request->xml = msg.GetActualText();
        request->withIndex = msg.GetParam2() != 0;
        request->size = msg.GetParam3();
        request->reserve = msg.GetParam4();
        boost::asio::post(m_Server.NextConnectionService(), [self = get_shared_from_this(), request] {
            self->OnUploadDiskStart(self, *request);
        });
        return true;
    }
    case CLIENT_MSG_UPLOAD_END:
    {
        // The processor lets the image go; the job finishes it.
        std::shared_ptr<CVirtualDisk> disk = std::move(process.m_Disk);
        process.m_Disk.reset();
        process.Close();
        boost::asio::post(m_Server.NextConnectionService(),
                          [self = get_shared_from_this(), disk] { self->OnUploadDiskEnd(self, disk); });
        return true;
    }
    case CLIENT_MSG_RESTORE_START:
        return OnRestoreStart_(*session, msg);
    case CLIENT_MSG_RESTORE_COMMIT:
        return OnRestoreCommit_(session, msg);
    case kPeerSources:
    {
        // From the peer-source job: no lock is held.
        int fallback = 1;
        const std::wstring list =
            m_Server.m_ConnectManager.GetUserSourceIPList(session, static_cast<uint32_t>(msg.GetParam1()),
                                                          msg.GetParam2(), fallback);
        CListDataCommon item;
        item.SetItemDataVal(CListDataCommon::kNumber1, fallback);
        item.SetItemData(CListDataCommon::kString1, list);
        std::shared_ptr<CMarkup> xml = ItemXml(item);
        return xml && SendCommand(kPeerSourcesReply, *xml, 1, static_cast<uint64_t>(fallback), 0, 0);
    }
    default:
        return false;
    }
}

bool CClientConnect::OnReadImage_(CClientCmdProcess& process, const CAdminMsg& msg)
{
    const uint64_t id = msg.GetParam1();
    const uint64_t length = msg.GetParam2();
    const uint64_t offset = msg.GetParam3();
    const std::shared_ptr<CVirtualDisk>& disk = process.m_Disk;
    // Checked apart: offset + length could wrap, and a length above what the
    // client asks for takes nothing from the pool.
    const uint64_t size = disk ? disk->GetImageSize() : 0;
    if (!disk || disk->m_nID != id || length > kMaxRead || offset > size || length > size - offset)
        return Fail(*this, kReadReply, id);
    MsgPtr reply = m_pMsgPool->MakeNewObject();
    if (!reply)
        return Fail(*this, kReadReply, id);
    reply->SetHead(kReadReply, 1, id, 0, 0);
    if (!reply->CreateDataBuffer(m_pSectorPool, static_cast<uint32_t>(length), 0, offset) ||
        (length != 0 && !FillBlocks(*reply, [&](CSectorList& blocks) {
             return disk->ReadImageList(offset, static_cast<uint32_t>(length), blocks, 0);
         })))
        return Fail(*this, kReadReply, id);
    process.LogRead(static_cast<uint32_t>(length / 512));
    return SendMsg_(reply);
}

bool CClientConnect::OnWriteImage_(CClientCmdProcess& process, const CAdminMsg& msg)
{
    const bool image = msg.GetCommand() == CLIENT_MSG_WRITE_IMAGE;
    const uint16_t replyCode = image ? kWriteImageReply : kWriteDiskReply;
    const uint32_t length = msg.GetDataLength();
    const uint64_t offset = msg.GetDataOffset();
    const std::shared_ptr<CVirtualDisk>& disk = process.m_Disk;
    bool ok = false;
    // Only into an upload image (ID 0): reads and writes never mix. A
    // compressed body is no image data. Image data stays within the size
    // its upload announced: any 64-bit offset would make a sparse file of
    // that size. Checked apart, as offset + length could wrap.
    const uint64_t announced = process.m_nUploadSize;
    const bool inside = !image || (offset <= announced && length <= announced - offset);
    if (disk && disk->m_nID == 0 && msg.GetUncompressedLength() == 0 && inside)
    {
        CSectorList blocks = BlocksOf(msg);
        ok = image ? disk->WriteImageList(blocks, offset, length, length / 512, nullptr, false)
                   : disk->WriteList(blocks, offset, length, false);
        if (ok)
            process.LogWrite(length / 512);
    }
    return SendCommand_(replyCode, ok ? 1 : 0, length, offset, 0, nullptr, 0, false);
}

bool CClientConnect::OnWriteDiskSha1_(CClientCmdProcess& process, const CAdminMsg& msg)
{
    const uint64_t range = msg.GetParam2();
    const uint64_t offset = msg.GetParam3();
    const std::shared_ptr<CVirtualDisk>& disk = process.m_Disk;
    bool ok = false;
    if (disk && disk->m_nID == 0)
    {
        const std::vector<uint32_t> values = Sha1BodyValues(msg, range, offset);
        ok = !values.empty() &&
             disk->WriteDiskSHA1(offset, static_cast<uint32_t>(range),
                                 reinterpret_cast<const uint32_t(*)[5]>(values.data()),
                                 static_cast<uint32_t>(values.size() * 4));
    }
    return SendCommand_(kWriteDiskSha1Reply, ok ? 1 : 0, range, offset, 0, nullptr, 0, false);
}

bool CClientConnect::OnUpdateOpen_(CiSCSISession& session, const CAdminMsg& msg)
{
    const uint32_t id = static_cast<uint32_t>(msg.GetParam1());
    const std::set<uint32_t> disks = SplitIDs(session.m_sClientDiskIDs, L";");
    const std::set<uint32_t> systems = session.GetSystemIDset();
    std::shared_ptr<CVirtualDisk> disk = m_Server.m_VirDiskManager.CheckAndGetLun(id, systems, disks);
    if (!disk || !m_Server.m_ConnectManager.CheckLocalUpdateCountLimit(&session))
        return Fail(*this, kUpdateOpenReply, msg.GetParam1());
    CClientCmdProcess& process = session.m_ClientCmdProcess;
    process.Close();
    process.m_Disk = disk;
    CListDataCommon item;
    item.SetItemDataValU(CListDataCommon::kNumber1, disk->GetImageSize());
    item.SetItemDataValU(CListDataCommon::kNumber1 + 1, disk->GetCapacity());
    item.SetItemDataVal(CListDataCommon::kNumber1 + 2, disk->GetLastWriteTime());
    item.SetItemDataVal(CListDataCommon::kNumber1 + 3, disk->HasFileIndex() ? 1 : 0);
    item.SetItemDataVal(CListDataCommon::kNumber1 + 4, m_Server.GetOptionVal(OPT_UpdateSpeed));
    item.SetItemDataVal(CListDataCommon::kNumber1 + 5, m_Server.GetOptionVal(OPT_ClientRemainSpace));
    item.SetItemData(CListDataCommon::kString1, disk->GetDiskFileName());
    std::shared_ptr<CMarkup> xml = ItemXml(item);
    if (!xml)
        return Fail(*this, kUpdateOpenReply, msg.GetParam1());
    return SendCommand_(kUpdateOpenReply, *xml, 1, disk->m_nID, 0, 0);
}

bool CClientConnect::OnIndexRead_(CClientCmdProcess& process, const CAdminMsg& msg)
{
    const uint64_t id = msg.GetParam1();
    const uint64_t start = msg.GetParam3();
    const std::shared_ptr<CVirtualDisk>& disk = process.m_Disk;
    CFileIndex* index = disk && disk->m_nID == id && disk->HasFileIndex() ? disk->GetFileIndex() : nullptr;
    if (!index || start >= CFileIndex::kFileSize)
        return Fail(*this, kIndexPiece, id);
    std::list<MsgPtr> pieces;
    for (uint64_t at = start; at < CFileIndex::kFileSize; at += kIndexChunk)
    {
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kIndexChunk, CFileIndex::kFileSize - at));
        MsgPtr piece = m_pMsgPool->MakeNewObject();
        if (!piece)
            return Fail(*this, kIndexPiece, id);
        piece->SetHead(kIndexPiece, 1, id, 0, 0);
        if (!piece->CreateDataBuffer(m_pSectorPool, length, 0, at) ||
            !FillBlocks(*piece, [&](CSectorList& blocks) { return index->ReadImageList(at, length, blocks); }))
            return Fail(*this, kIndexPiece, id);
        pieces.push_back(std::move(piece));
    }
    if (!SendMsg_(pieces))
        return false;
    return SendCommand_(kIndexEnd, id, 0, 0, 0, nullptr, 0, false);
}

bool CClientConnect::OnUploadDiskStart(const std::shared_ptr<CClientConnect>& self, const UploadRequest& request)
{
    std::shared_ptr<CiSCSISession> session = m_Session.lock();
    CListDataCommon item;
    CMarkup xml;
    std::wstring name;
    if (session && xml.SetDoc(request.xml) && (xml.ResetPos(), xml.FindElem()) &&
        item.Import(xml, TREELIST_XML_ATTRIBUTES))
        name = UploadImageName(item.GetItemData(CListDataCommon::kString1));
    // A size of nothing, or more than the format holds, is refused before
    // any file is made (a VHD's size would even wrap to 0 on rounding).
    int format = 0;
    if (!name.empty() && (!Get_DiskFile_Type(boost::filesystem::path(ws2utf8(name)), &format) ||
                          request.size == 0 || request.size > MaxUploadSize(format)))
        name.clear();
    auto disk = std::make_shared<CVirtualDisk>(m_Server);
    CFileIndex wanted;
    if (name.empty() || !disk->Create(name, request.size, request.reserve, request.withIndex ? &wanted : nullptr))
    {
        if (session)
            ORVANE_LOG(L"ERROR!!! User upload image refused, Remote IP:" << s2ws(GetRemoteAddress())
                                                                         << L", Image name:"
                                                                         << item.GetItemData(CListDataCommon::kString1));
        return SendCommand(kUploadStartReply, 0, 0, 0, 0, nullptr, 0, false);
    }
    {
        boost::mutex::scoped_lock lock(session->m_Mutex);
        session->m_ClientCmdProcess.Close();
        session->m_ClientCmdProcess.m_Disk = disk;
        // 57 names the disk's capacity, and 35 carries the image file's
        // bytes: the file of a fully written image is larger by its
        // format's tables (block bitmaps, maps, headers), which stay well
        // within 1/2048 of the capacity and 64 MiB.
        session->m_ClientCmdProcess.m_nUploadSize = request.size + request.size / 2048 + (64ull << 20);
    }
    item.SetItemData(CListDataCommon::kString1, disk->GetDiskFileName());
    std::shared_ptr<CMarkup> reply = ItemXml(item);
    ORVANE_LOG(L"User start upload image, Remote IP:" << s2ws(GetRemoteAddress()) << L", Image path:"
                                                      << disk->GetDiskPath());
    if (!reply)
        return SendCommand(kUploadStartReply, 0, 0, 0, 0, nullptr, 0, false);
    return SendCommand(kUploadStartReply, *reply, 1, 0, 0, 0);
}

bool CClientConnect::OnUploadDiskEnd(const std::shared_ptr<CClientConnect>& self, const std::shared_ptr<CVirtualDisk>& disk)
{
    if (!disk)
        return SendCommand(kUploadEndReply, 0, 0, 0, 0, nullptr, 0, false);
    if (disk->m_nID != 0)
        return SendCommand(kUploadEndReply, 0, disk->m_nID, 0, 0, nullptr, 0, false);
    disk->WriteEnd(false, nullptr);
    // Under its name only now that it is complete.
    const bool added = disk->PublishCreated() && m_Server.m_VirDiskManager.AddLunPtr(disk, nullptr);
    if (added)
    {
        if (std::shared_ptr<CiSCSISession> session = m_Session.lock())
        {
            boost::mutex::scoped_lock lock(session->m_Mutex);
            if (session->ChangeSysDisk_(0, disk->m_nID, 1))
                session->EnableUploadUser(0);
        }
    }
    ORVANE_LOG(L"User finish upload image, Remote IP:" << s2ws(GetRemoteAddress()) << L", Image path:"
                                                       << disk->GetDiskPath() << L", Image ID:" << disk->m_nID
                                                       << L", result:" << (added ? 1 : 0));
    return SendCommand(kUploadEndReply, added ? 1 : 0, disk->m_nID, 0, 0, nullptr, 0, false);
}

bool CClientConnect::OnRestoreStart_(CiSCSISession& session, const CAdminMsg& msg)
{
    const uint32_t parentID = msg.GetParam1() ? static_cast<uint32_t>(msg.GetParam1()) : session.GetSystemIDFirst();
    std::wstring treePath;
    const auto [found, parent] = m_Server.m_VirDiskManager.GetLun(parentID, treePath);
    std::shared_ptr<CMarkup> xml = msg.GetXml();
    // Only under a disk of this computer's boot list: the restore point
    // becomes its system disk, and another computer's disk is not its own.
    if (!found || !parent || !xml || !IsBootListDisk(m_Server, session, parentID))
        return Fail(*this, kRestoreStartReply);
    // The child sits one level below its parent's place in the tree.
    const int level = static_cast<int>(std::count(treePath.begin(), treePath.end(), L'.')) + 2;
    bool allowed;
    {
        boost::mutex::scoped_lock lock(m_Server.m_Option.m_Mutex);
        allowed = m_Server.m_Option.CheckSystemImageLevel(level, true);
    }
    if (!allowed)
    {
        ORVANE_LOG(L"User upload request refused, because above the restore point level,  Remote IP:"
                   << s2ws(GetRemoteAddress()));
        return Fail(*this, kRestoreStartReply);
    }
    CListDataCommon item;
    xml->ResetPos();
    if (xml->FindElem())
        item.Import(*xml, TREELIST_XML_ATTRIBUTES);
    std::shared_ptr<CVirtualDisk> child =
        m_Server.m_VirDiskManager.CreateSubDisk(item.GetItemData(CListDataCommon::kString1), parent, 0, true);
    if (!child || !child->IsOpen())
        return Fail(*this, kRestoreStartReply);
    CClientCmdProcess& process = session.m_ClientCmdProcess;
    process.Close();
    child->SetImageSize(msg.GetParam4(), 0, nullptr);
    process.m_Disk = child;
    process.m_nUploadSize = msg.GetParam4();
    item.SetItemData(CListDataCommon::kString1, child->GetDiskFileName());
    std::shared_ptr<CMarkup> reply = ItemXml(item);
    ORVANE_LOG(L"User start upload restore, Remote IP:" << s2ws(GetRemoteAddress()) << L", Image path:"
                                                        << child->GetDiskPath());
    if (!reply)
        return Fail(*this, kRestoreStartReply);
    return SendCommand_(kRestoreStartReply, *reply, 1, child->m_nID, 0, 0);
}

bool CClientConnect::OnRestoreCommit_(const std::shared_ptr<CiSCSISession>& session, const CAdminMsg&)
{
    CClientCmdProcess& process = session->m_ClientCmdProcess;
    std::shared_ptr<CVirtualDisk> child = process.m_Disk;
    CVirtualDisk* parent = child ? child->GetDownVirtualDisk() : nullptr;
    if (!child || child->m_nID != 0 || !parent)
    {
        process.Close();
        return Fail(*this, kRestoreCommitReply);
    }
    child->WriteEnd(false, nullptr);
    const int64_t written = child->GetLastWriteTime();
    const uint32_t parentID = parent->m_nID;
    // Let go before Close, which would delete an unfinished upload.
    process.m_Disk.reset();
    process.Close();
    // Answered once the registration ran: a restore point that the disk
    // manager refused is reported as failed.
    std::weak_ptr<CiSCSISession> weak = session;
    m_Server.PostJob([self = get_shared_from_this(), child, parentID, written, weak] {
        CiSCSIServer& server = self->m_Server;
        std::shared_ptr<CVirtualDisk> parentDisk = server.m_VirDiskManager.GetLun(parentID);
        const bool added = parentDisk && server.m_VirDiskManager.AddSubLun(parentDisk, child, nullptr);
        if (added)
        {
            if (std::shared_ptr<CiSCSISession> owner = weak.lock())
            {
                boost::mutex::scoped_lock lock(owner->m_Mutex);
                owner->ChangeSysDisk_(parentID, child->m_nID, 1);
            }
        }
        ORVANE_LOG(L"User finish upload image, Remote IP:" << s2ws(self->GetRemoteAddress()) << L", Image path:"
                                                           << child->GetDiskPath() << L", result:" << (added ? 1 : 0));
        self->SendCommand(kRestoreCommitReply, added ? 1 : 0, 0, added ? written : 0, 0, nullptr, 0, false);
    });
    return true;
}

// ---- peer sources ----------------------------------------------------------------

std::wstring CiSCSIConnectManager::GetUserSourceIPList(const std::shared_ptr<CiSCSISession>& session, uint32_t,
                                                       uint64_t, int& fallback)
{
    fallback = 1;
    if (!session)
        return std::wstring();
    boost::mutex::scoped_lock lock(m_UserMutex);
    uint8_t mode;
    uint32_t selfIP, selfClass;
    std::set<std::wstring> listed;
    {
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        mode = session->m_Param.m_bUpdateP2pMode;
        selfIP = session->m_dwClientIP;
        selfClass = session->m_nClassID;
        std::wstring text = session->m_Param.m_sUpdateServerIPs;
        for (size_t at = 0; at <= text.size();)
        {
            const size_t end = std::min(text.find(L';', at), text.size());
            if (end > at)
                listed.insert(text.substr(at, end - at));
            at = end + 1;
        }
    }
    if (mode < 1 || mode > 4)
        return std::wstring();
    fallback = mode == 2 || mode == 4 ? 1 : 0;
    const std::wstring selfText = ip2wstring(selfIP);
    struct Peer
    {
        uint32_t ip;
        bool sameClass;
    };
    std::vector<Peer> peers;
    for (const SessionPtr& other : m_Sessions.get<SESSION_ID>())
    {
        boost::mutex::scoped_lock otherLock(other->m_Mutex);
        const std::wstring text = ip2wstring(other->m_dwClientIP);
        if (text == selfText || !(other->m_byOnlineFlags & CiSCSISession::kOnlineClient))
            continue;
        if (mode <= 2 && !listed.count(text))
            continue;
        peers.push_back({other->m_dwClientIP, selfClass != 0 && other->m_nClassID == selfClass});
    }
    if (mode >= 3)
    {
        auto distance = [selfIP](uint32_t ip) { return ip > selfIP ? ip - selfIP : selfIP - ip; };
        std::stable_sort(peers.begin(), peers.end(), [&](const Peer& a, const Peer& b) {
            if (a.sameClass != b.sameClass)
                return a.sameClass;
            return distance(a.ip) < distance(b.ip);
        });
        // The one that makes the list longer than 100 is still taken.
        if (peers.size() > kMaxNearestSources)
            peers.resize(kMaxNearestSources);
    }
    std::wstring out;
    for (const Peer& peer : peers)
    {
        if (!out.empty())
            out += L";";
        out += ip2wstring(peer.ip);
    }
    return out;
}
