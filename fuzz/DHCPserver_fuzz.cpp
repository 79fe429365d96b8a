// The DHCP server's request path fed the datagrams of an exchange (say a
// DISCOVER, then the REQUEST after it, then a peer's state): the checks, the option
// walk, the client record from a stand-in registry, the reply of its kind
// (built, then taken from the cache on a second pass) and, for op 2, the
// peer-server state packets, the hold decision and the timer's release of
// held replies, on a clock that moves a tick past every hold between datagrams.
// Peer tables and held replies carry over from input to input: their own
// bounds must keep memory in check. The first input byte picks the setting:
// bit 0 a relay source, bit 1 new computers added, bit 2 boot menu, bit 3
// logo shown, bit 4 AutoLoadBalance, bits 5-7 boot mode; then records of
// u16 BE length | datagram.
// Every reply must be well formed and end inside the packet. No socket is
// opened.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <boost/asio/io_context.hpp>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/MonotonicClock.h"

namespace
{
namespace L = dhcp_layout;

uint32_t g_Clock = 1000;
uint32_t FuzzClock()
{
    return g_Clock;
}

class CFuzzServer : public CDHCPserver
{
public:
    using CDHCPserver::CDHCPserver;

    // The setting byte, then datagrams of one exchange: u16 BE length |
    // bytes each. What the first ones leave (the client cache, the holds,
    // the peers' tables) is there for the next.
    void Feed(const uint8_t* data, size_t size)
    {
        const uint8_t setting = data[0];
        Configure(setting);
        size_t at = 1;
        while (at + 2 <= size)
        {
            const size_t length = std::min<size_t>((size_t(data[at]) << 8) | data[at + 1], size - at - 2);
            FeedOne(setting, data + at + 2, length);
            at += 2 + length;
        }
    }

private:
    void FeedOne(uint8_t setting, const uint8_t* data, size_t size)
    {
        PackPtr request = m_pPool->MakeNewObject();
        if (!request)
            return;
        size = std::min(size, sizeof(request->m_Packet));
        std::memcpy(request->m_Packet, data, size);
        request->m_nLength = size;
        request->m_Endpoint = (setting & 1)
                                  ? boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4("10.1.2.3"), 67)
                                  : boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 68);
        for (int pass = 0; pass < 2; ++pass)
            Check(ProcessDHCPMessage(0, request));
        DHCPpackWaitTime(0, request, 2, kOffer);
        // The timer's turn, a tick later than any hold.
        g_Clock += kHoldMs + kTickMs;
        OnDelaySend();
    }

    void Configure(uint8_t setting)
    {
        // The stand-in registry answers differently for every setting: what
        // the server cached from the last input is out of date.
        m_ClientCache.clear();
        S_DHCP_Param param;
        param.m_dwServerIPs[0] = inet_addr("10.1.2.1");
        param.m_dwServerIPs[1] = inet_addr("10.1.3.1");
        param.m_nServerCount = 2;
        param.m_dwMask = inet_addr("255.255.255.0");
        for (int k = 0; k < kDHCPBootFileCount; ++k)
            param.m_BootFiles[k] = {g_DHCPBootFileNames[k], k * 40000};
        param.m_nAutoLoadBalance = (setting >> 4) & 1;
        param.m_bShowLogo = (setting >> 3) & 1;
        param.m_sRootPath = "iscsi:%s::3260::iqn.2024-01.fuzz:disk";
        const uint32_t bootMode = setting >> 5;
        const bool autoAdd = setting & 2, menu = setting & 4;
        param.m_fnClientInfo = [=](DHCP_CLIENT_INFO* info) {
            // Known: MACs whose first byte is even.
            if ((info->m_Mac.m_Mac[0] & 1) && !autoAdd)
                return 0;
            info->m_bNewComputer = info->m_Mac.m_Mac[0] & 1;
            info->m_nPxeProgram = info->m_Mac.m_Mac[1] % 13;
            info->m_bBootMenu = menu;
            info->m_bSuperUser = info->m_Mac.m_Mac[2] & 1;
            info->m_nBootMode = bootMode;
            info->m_dwServerIP = info->m_Mac.m_Mac[3] & 1 ? 0x0A010301 : 0;
            if (info->m_dwClientIP == 0)
                info->m_dwClientIP = 0x0A010200 | info->m_Mac.m_Mac[5];
            info->m_sHostname.assign(info->m_Mac.m_Mac[4] & 0x3F ? 300 : 5, 'h');
            return bootMode != 1 ? 1 : 0;
        };
        UseParam_(param);
        m_sHostname = std::string(70, 's');
        InitMutilServer();
        // The own table knows a few client MACs, so that peers' lists match.
        m_Own.m_ClientStates.clear();
        for (uint8_t n = 0; n < 4; ++n)
        {
            CMac mac;
            mac.m_Mac[5] = n;
            m_Own.m_ClientStates[mac] = n % 3;
        }
    }

    static void Check(const PackPtr& reply)
    {
        if (!reply)
            return;
        const uint8_t* p = reply->m_Packet;
        const size_t length = reply->m_nLength;
        if (length > L::kPacketSize || length < L::kOptions + 3 || std::memcmp(p + L::kCookie, L::kMagicCookie, 4))
            std::abort();
        size_t at = L::kOptions;
        while (p[at] != 255)
        {
            at += 2 + p[at + 1];
            if (at + 3 > length)
                std::abort();
        }
        if (at + 3 != length)
            std::abort();
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    SetMonotonicSource(&FuzzClock);
    static boost::asio::io_context io;
    static std::shared_ptr<CFuzzServer> server = std::make_shared<CFuzzServer>(io);
    server->Feed(data, size);
    return 0;
}
