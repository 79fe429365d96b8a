// A client-program connection from its login on: the login (3) goes
// through CClientConnect::handle_message to the registry, which takes the
// computer by its MAC; then the requests of the input are routed as the
// message link routes them, the image transfers included: a local update
// of the computer's system disk (65 open, 34 reads, 67 the SHA-1 index, 36
// close), a system-image upload (57 start, 35 and 59 data, 61 SHA-1, 63
// end) and a restore point (74, 76). Pools run on this thread between the
// messages; the peer end is read and thrown away. A request the link
// refuses closes it, as a refused message does on the wire.
//
// Byte 0: bit 0 an upload login (p3 = 1), bit 1 a MAC the registry does
// not know (a new computer), bit 2 the login's level above what the server
// speaks. Then records of
//   u8 code | u64 BE p1 | u64 BE p2 | u64 BE p3 | u32 BE p4 | u16 BE length | body
// code < 24 picks one of the transfer and session codes below, others are
// taken as they are; for 57 and 74 a body without "<" is the image name,
// put into the Item record the client sends. 35 takes p4 as its data offset
// in 64 KiB steps; upload sizes and reserves are kept below 64 MiB.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "OrvaneDiskAPI/api/DiskFileApi.h"
#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/iscsi/iSCSISession.h"
#include "OrvaneDiskAPI/registry/ClientConnect.h"
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"
#include "OrvaneDll/disk/FileIndex.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"
#include "fuzz/FuzzFolder.h"
#include "tests/support/SystemDisk.h"

namespace
{
constexpr uint16_t kCodes[] = {34, 35, 36, 57, 59, 61, 63, 65, 67, 74, 76, 163,
                               6,  9,  40, 70, 79, 83, 87, 92, 94, 95, 105, 157};
constexpr uint32_t kDisk = 3;
constexpr const wchar_t* kMac = L"00:11:22:33:44:55";
constexpr uint64_t kMaxUpload = 64ull << 20;

// Messages go in as the read path hands them over: under the link's mutex.
class CFuzzConnect : public CClientConnect
{
public:
    using CClientConnect::CClientConnect;
    void Deliver(const MsgPtr& msg)
    {
        bool refused;
        {
            boost::mutex::scoped_lock lock(m_mutex);
            refused = m_socket.is_open() && !handle_message(msg);
        }
        if (refused)
            Close();
    }
};

std::string ItemXml(const std::vector<std::wstring>& strings)
{
    CListDataCommon item;
    for (size_t i = 0; i < strings.size(); ++i)
        item.SetItemData(CListDataCommon::kString1 + static_cast<uint32_t>(i), strings[i]);
    CMarkup document;
    item.Export(document, TREELIST_XML_ATTRIBUTES, -1);
    return ws2utf8(document.GetDoc());
}

struct Target
{
    Target() : m_Folder(FuzzFolder("orvane-clientconn-")), m_Server(boost::filesystem::path(m_Folder))
    {
        m_Server.GetSectorPool()->Load(64ull << 20);
        const boost::filesystem::path boot = boost::filesystem::path(m_Folder) / "boot";
        boost::filesystem::create_directories(boot);
        const std::string image = (boot / "base.vhd").string();
        ORVANEDISK_Create_VHD(m_Server, utf82ws(image).c_str(), 8ull << 20);
        {
            CFileIndex index;
            if (index.Create(CFileIndex::GenIndexFilePath(image), true))
                index.UpdateImageInfo(1700000000, boost::filesystem::file_size(image), nullptr, nullptr);
        }
        _virdiskinfo info = SystemDiskInfo(kDisk, L"base", utf82ws(image));
        m_Server.m_VirDiskManager.AddLun(info, nullptr);
        auto session = std::make_shared<CiSCSISession>(m_Server);
        CMac mac;
        mac = std::wstring(kMac);
        session->AddFromDHCP(1, L"pc-1", mac, 0xC0A8010A, 0);
        session->m_sSystemDiskIDs = std::to_wstring(kDisk);
        boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_UserMutex);
        m_Server.m_ConnectManager.AddSession_(session);
        session->SaveToOption(1, 0, nullptr);
        m_Pc = session;
    }

    // Runs what is ready on every pool and throws away what reached the peer.
    void Pump(int peer)
    {
        for (int round = 0; round < 64; ++round)
        {
            size_t ran = 0;
            for (const auto& pool : {m_Server.GetIOServicePool(), m_Server.GetJobPool()})
                for (size_t i = 0; i < pool->ServiceCount(); ++i)
                {
                    ran += pool->GetIOService(i).poll();
                    pool->GetIOService(i).restart();
                }
            char sink[65536];
            while (::recv(peer, sink, sizeof(sink), MSG_DONTWAIT) > 0)
                ++ran;
            if (ran == 0)
                return;
        }
    }

    // What an input added goes again: uploaded disks, other computers, the
    // computer's changed disk list and permission.
    void Reset()
    {
        std::set<uint32_t> added;
        m_Server.m_VirDiskManager.for_each_all([&](const CVirDiskManager::Path&, const CVirDiskManager::DiskPtr& d) {
            if (d && d->m_nID != kDisk)
                added.insert(d->m_nID);
            return true;
        });
        for (uint32_t id : added)
            m_Server.m_VirDiskManager.DelLun(id, true, true, nullptr, nullptr);
        {
            boost::mutex::scoped_lock lock(m_Pc->m_Mutex);
            m_Pc->m_sSystemDiskIDs = std::to_wstring(kDisk);
            m_Pc->m_sClientDiskIDs.clear();
            m_Pc->EnableUploadUser(0);
            m_Pc->m_ClientCmdProcess.Close();
        }
        boost::mutex::scoped_lock lock(m_Server.m_ConnectManager.m_UserMutex);
        std::vector<uint32_t> others;
        for (const auto& s : m_Server.m_ConnectManager.m_Sessions)
            if (s != m_Pc)
                others.push_back(s->m_nID);
        lock.unlock();
        for (uint32_t id : others)
            m_Server.m_ConnectManager.DelUser(id, nullptr);
    }

    std::string m_Folder;
    CiSCSIServer m_Server;
    std::shared_ptr<CiSCSISession> m_Pc;
    std::shared_ptr<CSectorConnectPool> m_Blocks = std::make_shared<CSectorConnectPool>(m_Server.GetSectorPool());
};

std::shared_ptr<CAdminMsg> Message(Target& t, uint16_t code, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4,
                                   const std::string& body)
{
    auto msg = std::make_shared<CAdminMsg>();
    msg->SetHead(code, p1, p2, p3, p4);
    if (!body.empty() && !msg->SetData(t.m_Blocks, body.data(), static_cast<uint32_t>(body.size()), false))
        return nullptr;
    return msg;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Target* target = new Target;
    if (size == 0)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    auto connection = std::make_shared<CFuzzConnect>(target->m_Server);
    boost::system::error_code error;
    connection->socket().assign(boost::asio::ip::tcp::v4(), fds[0], error);
    if (error)
    {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    // Not put into the table of unlogged connections: it counts them by
    // remote address, and a socket pair has none. Messages are handed to
    // handle_message as the read path would.
    connection->m_DetachDelay = std::chrono::milliseconds(0);

    const uint8_t how = data[0];
    const std::wstring mac = (how & 2) ? L"02:00:00:00:00:09" : kMac;
    if (auto login = Message(*target, 3, 77, (how & 4) ? 9 : 5, how & 1, 0,
                             ItemXml({L"", mac, L"pc-fuzz", L"192.168.1.10"})))
        connection->Deliver(login);
    target->Pump(fds[1]);

    constexpr size_t kHead = 1 + 8 * 3 + 4 + 2;
    for (size_t at = 1; at + kHead <= size && connection->socket().is_open();)
    {
        const uint8_t* r = data + at;
        const uint16_t code = r[0] < std::size(kCodes) ? kCodes[r[0]] : r[0];
        uint64_t p1 = LoadBE64(r + 1), p2 = LoadBE64(r + 9), p3 = LoadBE64(r + 17);
        const uint32_t p4 = LoadBE32(r + 25);
        const size_t length = std::min<size_t>(LoadBE16(r + 29), size - at - kHead);
        std::string body(reinterpret_cast<const char*>(r + kHead), length);
        at += kHead + length;
        uint64_t fourth = p4;
        if (code == 57 || code == 74)
        {
            // Images of a size the run can afford; 57's p4 is the space
            // reserved for the image, allocated at once.
            if (code == 57)
            {
                p3 %= kMaxUpload;
                fourth %= kMaxUpload;
            }
            else
                fourth %= kMaxUpload;
            if (body.find('<') == std::string::npos)
                body = ItemXml({utf82ws(body)});
        }
        if (code == 9)
            continue;  // would delete the disk every other input needs
        std::shared_ptr<CAdminMsg> msg = Message(*target, code, p1, p2, p3, fourth, body);
        if (!msg)
            continue;
        if (code == 35)
            StoreBE64(&msg->m_Head[msg_head::kDataOffset], uint64_t(p4 % 1024) << 16);
        connection->Deliver(msg);
        target->Pump(fds[1]);
    }
    connection->Close();
    target->Pump(fds[1]);
    ::close(fds[1]);
    target->Reset();
    target->Pump(-1);
    return 0;
}
