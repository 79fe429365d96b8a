// Drives the client service's server-link handler with a sequence of server
// messages (every code it takes, and unknown ones, before and after the
// login answer), running the posted tasks between them. The link has no
// socket: sends fail, and the handler still reads every payload and runs
// its checks, writes of "set.ini" and of the start-up script included.
//
// Record: code index (1 byte), p1, p2, p3 (1 byte each, 0..255), data
// length (2 bytes, little-endian), then the data (usually XML).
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
constexpr uint16_t kCodes[] = {56, 14, 65, 68, 69, 71, 72, 79, 80, 81, 93, 95, 104, 152, 158, 164, 0, 3, 999,
                               84, 86, 88, 91, 106, 107, 149, 150};

class CFuzzClient : public CAdminClient
{
public:
    int SetSystemClock(uint64_t) override { return 0; }
    int Handle(std::shared_ptr<CAdminMsg> msg, CAdminConnection* link)
    {
        return handle_message_connect_server(std::move(msg), link);
    }
};

struct World
{
    std::string folder = FuzzFolder("orvane-fuzz-srvlink-");
    World()
    {
        boost::filesystem::create_directories(boost::filesystem::path(folder) / "host" / "Boot");
        ClientSystem().sProgramFolder = folder;
        ClientSystem().sHostRoot = folder + "/host";
        // A computer record that changes the gateway rewrites the name servers.
        ClientSystem().sResolvConf = folder + "/resolv.conf";
        ClientSystem().sIbftRoot = folder + "/ibft";
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    auto client = std::make_shared<CFuzzClient>();
    auto link = std::make_shared<CAdminConnection>(client->io_context(), client->m_pSectorPool, *client,
                                                   connect_server);
    static std::shared_ptr<CSector4KPool> sectors = [] {
        auto made = std::make_shared<CSector4KPool>();
        made->Load(1 << 20);
        return made;
    }();
    auto pool = std::make_shared<CSectorConnectPool>(sectors);
    const uint8_t* p = data;
    size_t left = size;
    while (left >= 6)
    {
        const uint16_t code = kCodes[p[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const uint64_t p1 = p[1], p2 = p[2], p3 = p[3];
        const uint32_t length = std::min<uint32_t>(LoadLE16(p + 4), static_cast<uint32_t>(left - 6));
        p += 6;
        left -= 6;
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(code, p1, p2, p3, 0);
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
