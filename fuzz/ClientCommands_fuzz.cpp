// Drives the server link's client commands: code 94 with every command
// number and its texts (delay JSON, computer-record XML), and the boot
// address codes 96 and 97, through the real handler and the tasks it posts.
// Every action that would change the machine lands on a recorder: reboot,
// power off (both forms), host name, clock, the DHCP client, waits.
//
// Input: one world byte (bit 0 a boot volume, bits 1-2 the boot-source
// code, bit 3 super-user, bit 4 run as service, bit 5 keep flag), then
// records: kind (1 byte: 0-3 code 94, 4 code 96, 5 code 97), p1, p2, p3
// (1 byte each; for 94 p1 is the command number modulo 22), data length
// (2 bytes, little-endian), then the data.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/foundation/filesystem.h"
#include "OrvaneDll/foundation/systemfunction.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/service/AdminClient.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "fuzz/FuzzFolder.h"

namespace
{
int g_Actions = 0;

int RecordReboot(int)
{
    ++g_Actions;
    return 0;
}

class CFuzzClient : public CAdminClient
{
public:
    int SetSystemClock(uint64_t) override { return 0; }
    bool StartUpdateVHD(CAdminConnection*, uint32_t, const std::wstring&) override { return true; }
    bool StopUpdateVHD(CAdminConnection*) override { return true; }
    bool InstallVHDCmd(CAdminConnection*, uint32_t, const std::wstring&) override { return true; }
    bool StartMulticast(int) override { return true; }
    bool StopMulticast() override { return true; }
    int Handle(std::shared_ptr<CAdminMsg> msg, CAdminConnection* link)
    {
        return handle_message_connect_server(std::move(msg), link);
    }

protected:
    void InitHardwareInfo() override {}
};

struct World
{
    std::string folder = FuzzFolder("orvane-fuzz-clientcmd-");
    World()
    {
        SetRebootCall(RecordReboot);
        ClientSystem_& system = ClientSystem();
        boost::filesystem::create_directories(boost::filesystem::path(folder) / "program");
        system.sProgramFolder = folder + "/program";
        system.sHostRoot = folder + "/host";
        system.sIbftRoot = folder + "/ibft";
        system.sResolvConf = folder + "/resolv.conf";
        system.sLeaseFile = folder + "/leases";
        system.sDefaultDns1 = "192.0.2.53";
        system.reboot = [] { return ++g_Actions, true; };
        system.powerOff = [] { return ++g_Actions, true; };
        system.setHostName = [](const std::string&) { return 0; };
        system.getHostName = [] { return std::string("fuzz"); };
        system.setClock = [](std::time_t) { return true; };
        system.sleep = [](std::chrono::milliseconds) {};
        system.runDhclient = [](const std::string&) {};
        system.readAdapters = [](CAdapterInfo&) {};
        system.readAdaptersWaiting = [](CAdapterInfo&, bool) {};
        system.uptime = [] { return 100L; };
    }
    // A boot volume with its boot script, or none.
    void Volume(bool present)
    {
        const boost::filesystem::path boot = boost::filesystem::path(folder) / "host" / "Boot";
        boost::system::error_code ec;
        if (!present)
        {
            boost::filesystem::remove_all(boot, ec);
            return;
        }
        boost::filesystem::create_directories(boot, ec);
        const std::string script = "#!ipxe\r\nifopen net0 || goto label_exit\r\n:label_mac0\r\ngoto label_exit\r\n"
                                   ":label_exit\r\nifclose net0\r\nexit 0\r\n";
        WriteBinaryFile(boot / "ip.ipxe", script.data(), script.size(), true);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    world.Volume(flags & 1);
    auto client = std::make_shared<CFuzzClient>();
    ISCSI_PARAMETER_& parameter = client->m_ServiceStatus.m_IscsiParameter;
    parameter.m_bIbftGrub = (flags >> 1) & 3;
    parameter.m_bSuperUser = (flags >> 3) & 1;
    client->m_bRunAsService = (flags >> 4) & 1;
    parameter.m_bUnrestore = (flags >> 5) & 1;
    auto link = std::make_shared<CAdminConnection>(client->io_context(), client->m_pSectorPool, *client,
                                                   connect_server);
    link->SetLoginState(1);
    static std::shared_ptr<CSector4KPool> sectors = [] {
        auto made = std::make_shared<CSector4KPool>();
        made->Load(1 << 20);
        return made;
    }();
    auto pool = std::make_shared<CSectorConnectPool>(sectors);
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left >= 6)
    {
        const uint8_t kind = p[0] % 6;
        const uint16_t code = kind < 4 ? 94 : (kind == 4 ? 96 : 97);
        const uint64_t p1 = code == 94 ? p[1] % 22 : p[1], p2 = p[2], p3 = p[3];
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
    // The one-second loop over what the commands left behind.
    {
        boost::mutex::scoped_lock lock(client->m_ClientLock);
        client->OnTime();
    }
    client->io_context().restart();
    client->io_context().poll();
    link.reset();
    client.reset();
    return 0;
}
