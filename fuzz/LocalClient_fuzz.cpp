// Drives the client service's desktop-link handler with a sequence of
// desktop messages (the login, every code of the table, the codes of other
// local programs, unknown ones), running the posted tasks between them. The
// first byte says whether the peer counts as a root process. The link has no
// socket: sends fail, and the handler still reads every payload.
//
// Record: code index (1 byte), p1, p2 (1 byte each), data length (2 bytes,
// little-endian), then the data (usually XML).
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "fuzz/FuzzFolder.h"

namespace
{
constexpr uint16_t kCodes[] = {3, 79, 90, 75, 94, 77, 78, 82, 96, 144, 148, 9, 155, 0, 56, 999};

class CFuzzClient : public CAdminClient
{
public:
    bool LocalPeerIsRoot(CAdminConnection*) override { return m_bRoot; }
    bool ChangeSuperUserMode(uint64_t) override { return true; }
    int Handle(std::shared_ptr<CAdminMsg> msg, CAdminConnection* link)
    {
        return handle_message_local_client(std::move(msg), link);
    }
    bool m_bRoot = false;
};

struct World
{
    std::string folder = FuzzFolder("orvane-fuzz-local-");
    World()
    {
        boost::filesystem::create_directories(boost::filesystem::path(folder) / "host" / "Boot");
        ClientSystem().sProgramFolder = folder;
        ClientSystem().sHostRoot = folder + "/host";
        ClientSystem().sIbftRoot = folder + "/ibft";
        // A confirmed reboot must not reach this machine.
        ClientSystem().reboot = [] { return true; };
        ClientSystem().powerOff = [] { return true; };
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1)
        return 0;
    auto client = std::make_shared<CFuzzClient>();
    client->m_bRoot = (data[0] & 1) != 0;
    client->m_ServiceStatus.m_IscsiParameter.m_bIbftGrub = (data[0] >> 1) % 3;
    auto link = std::make_shared<CAdminConnection>(client->io_context(), client->m_pSectorPool, *client,
                                                   local_client);
    static std::shared_ptr<CSector4KPool> sectors = [] {
        auto made = std::make_shared<CSector4KPool>();
        made->Load(1 << 20);
        return made;
    }();
    auto pool = std::make_shared<CSectorConnectPool>(sectors);
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left >= 5)
    {
        const uint16_t code = kCodes[p[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const uint64_t p1 = p[1], p2 = p[2];
        const uint32_t length = std::min<uint32_t>(LoadLE16(p + 3), static_cast<uint32_t>(left - 5));
        p += 5;
        left -= 5;
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(code, p1, p2, 0, 0);
        if (length)
            msg->SetData(pool, p, length, false);
        p += length;
        left -= length;
        {
            boost::mutex::scoped_lock lock(link->Mutex());
            client->Handle(msg, link.get());
        }
        client->io_context().restart();
        client->io_context().poll();
    }
    link.reset();
    client.reset();
    return 0;
}
