// ORVANE_DESKTOP_CORE_TEST: linked with the desktop program's own core.
// Drives the desktop link's handler with a sequence of service messages
// (the login answer, 81 with XML, the disk list, prompts, unknown codes) on
// an unconnected link: the answers fail to send, every payload is still
// read. The window is a recorder.
//
// Record: code index (1 byte), p1, p2, p3 (1 byte each), data length (2
// bytes, little-endian), then the data (usually XML).
#include <cstddef>
#include <cstdint>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/Sector4KPool.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneInstall/service/ClientSystem.h"
#include "orvaneclient/UserClient.h"

namespace
{
constexpr uint16_t kCodes[] = {56, 80, 81, 6, 83, 20, 74, 76, 91, 97, 149, 159, 94, 2, 101, 129, 145, 150, 156, 3, 0, 999};

class CFuzzDesktop : public CUserClient
{
public:
    CFuzzDesktop() { m_WindowEvent = [this](int n) { m_nEvents += n + 1; }; }
    bool Handle(const std::shared_ptr<CAdminMsg>& msg) { return handle_message(msg, Connection().get()); }
    int m_nEvents = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool once = [] {
        // A reboot the service announces must not reach this machine.
        ClientSystem().reboot = [] { return true; };
        return true;
    }();
    (void)once;
    static std::shared_ptr<CSector4KPool> sectors = [] {
        auto made = std::make_shared<CSector4KPool>();
        made->Load(1 << 20);
        return made;
    }();
    CFuzzDesktop desktop;
    auto pool = std::make_shared<CSectorConnectPool>(sectors);
    const uint8_t* p = data;
    size_t left = size;
    while (left >= 6)
    {
        const uint16_t code = kCodes[p[0] % (sizeof(kCodes) / sizeof(kCodes[0]))];
        const uint32_t length = std::min<uint32_t>(LoadLE16(p + 4), static_cast<uint32_t>(left - 6));
        auto msg = std::make_shared<CAdminMsg>();
        msg->SetHead(code, p[1], p[2], p[3], 0);
        p += 6;
        left -= 6;
        if (length)
            msg->SetData(pool, p, length, false);
        p += length;
        left -= length;
        boost::mutex::scoped_lock lock(desktop.Connection()->Mutex());
        desktop.Handle(msg);
    }
    desktop.Stop();
    return 0;
}
