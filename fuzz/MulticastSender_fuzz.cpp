// Client datagrams to the multicast sender during a push: the input is a
// run of datagrams (u16 BE length | bytes each) as the receive path hands
// them over (see MulticastFeed.h), from the address of a computer of the
// registry. The push starts once per input and what each datagram changes
// (resend marks, the client's state) is there for the next. The resend requests walk their
// lists against a push of a small image; everything else goes to the
// registry's handling (registration XML included). The socket stays closed,
// so answers are dropped and nothing is re-armed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/MulticastSender.h"
#include "OrvaneDiskAPI/virtualdisk/VirtualDisk.h"
#include "OrvaneDll/foundation/stringconvert.h"
#include "fuzz/FuzzFolder.h"
#include "fuzz/MulticastFeed.h"

namespace
{
constexpr uint32_t kDiskID = 7;
constexpr uint32_t kClientIP = 0x0A000002;

class CFuzzSender : public CMulticastFeed<CMulticastSender>
{
public:
    using CMulticastFeed<CMulticastSender>::CMulticastFeed;

    // A push in its waiting stage, as after all blocks went out.
    void Push(const std::shared_ptr<CVirtualDisk>& disk)
    {
        m_pDisk = disk;
        m_nPushDiskID = kDiskID;
        m_tStart = 1;
        m_byStage = kStageWaiting;
        m_nImageSize = disk->GetImageSize();
        m_nTotal = static_cast<uint32_t>((m_nImageSize + m_nBlockSize - 1) / m_nBlockSize);
        m_nSent = m_nTotal;
        m_ResendMap.assign((m_nTotal + 7) / 8, 0);
        m_nMaxSending = 8;
    }
};

struct Setup
{
    Setup()
    {
        const std::string image = folder + "/image.img";
        std::string bytes(392 * 512, '\x5A');
        std::ofstream(image, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        disk = std::make_shared<CVirtualDisk>(server);
        _diskpara p;
        p.Type = 7;
        p.DiskPath = utf82ws(image);
        p.ID = kDiskID;
        disk->Open(&p);
        auto session = std::make_shared<CiSCSISession>(server);
        CMac mac;
        mac = std::wstring(L"02:00:00:00:00:02");
        session->AddFromDHCP(1, L"PC1", mac, kClientIP, 0);
        session->m_sSystemDiskIDs = L"7";
        server.m_ConnectManager.AddSession(session);
        sender = std::make_shared<CFuzzSender>(server.m_ConnectManager, io, server.GetSectorPool());
    }
    std::string folder = FuzzFolder("orvane-mcsend-");
    CiSCSIServer server{boost::filesystem::path(folder)};
    boost::asio::io_context io;
    std::shared_ptr<CVirtualDisk> disk;
    std::shared_ptr<CFuzzSender> sender;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Setup setup;
    setup.sender->Push(setup.disk);
    const boost::asio::ip::udp::endpoint from(boost::asio::ip::address_v4(kClientIP), CMulticastSock::kPort);
    for (size_t at = 0; at + 2 <= size;)
    {
        const size_t length = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
        setup.sender->Feed(data + at + 2, length, from);
        at += 2 + length;
    }
    return 0;
}
