// Requests: the checks every datagram passes, the option walk, the dispatch
// to a reply kind, and the per-client records asked of the registry and
// cached until the registry drops them.
#include <cstring>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/stringformat.h"

namespace L = dhcp_layout;
namespace O = dhcp_option;

CMac CDHCPserver::ChaddrMac(const uint8_t* packet)
{
    CMac mac;
    const size_t length = std::min<size_t>(packet[L::kHlen], CMac::kLength);
    std::memcpy(mac.m_Mac, packet + L::kChaddr, length);
    return mac;
}

bool CDHCPserver::DHCPEmunOptionField(const uint8_t* cookie, const uint8_t* end, const OptionVisitor& visitor)
{
    if (!cookie || !end || end <= cookie || end - cookie < static_cast<ptrdiff_t>(L::kCookieSize) ||
        std::memcmp(cookie, L::kMagicCookie, L::kCookieSize) != 0)
    {
        ORVANE_LOG(L"DHCPEmunOptionField error: have no cookie!");
        return false;
    }
    const uint8_t* p = cookie + L::kCookieSize;
    // A cookie with nothing behind it comes only from a packet cut short:
    // refused like any other malformed request, without a log entry.
    if (p >= end)
        return false;
    while (p < end)
    {
        const uint8_t code = *p;
        if (code == O::kEnd)
            return true;
        if (code == O::kPad)
        {
            ++p;
            continue;
        }
        // The length byte and the data must lie inside what was received.
        if (end - p < 2)
            return true;
        const uint8_t length = p[1];
        if (end - (p + 2) < length)
            return true;
        if (!visitor(code, p + 2, length))
            return false;
        p += 2 + length;
    }
    return true;
}

bool CDHCPserver::DHCPGetOptionFields(const uint8_t* cookie, const uint8_t* end, OptionMap& options)
{
    return DHCPEmunOptionField(cookie, end, [&options](uint8_t code, const uint8_t* data, uint8_t length) {
        options.emplace(code, std::make_pair(data, length));  // a repeated code keeps the first
        return true;
    });
}

CDHCPserver::PackPtr CDHCPserver::ProcessDHCPMessage(int index, const PackPtr& pack, int* replyKind)
{
    const uint8_t* p = pack->m_Packet;
    const size_t length = std::min<uint64_t>(pack->m_nLength, sizeof(pack->m_Packet));
    // The cookie must have arrived whole.
    if (length < L::kOptions || std::memcmp(p + L::kCookie, L::kMagicCookie, L::kCookieSize) != 0)
        return PackPtr();
    if ((p[L::kHtype] != 1 && p[L::kHtype] != 6) || p[L::kHlen] != 6)
        return PackPtr();
    if (p[L::kOp] != L::kBootRequest)
    {
        ProcessDHCPClientState(index, pack);
        return PackPtr();
    }

    OptionMap options;
    DHCPGetOptionFields(p + L::kCookie, p + length, options);
    const auto type = options.find(O::kMessageType);
    if (type == options.end() || type->second.second != 1)
        return PackPtr();
    const uint8_t messageType = type->second.first[0];
    if (messageType != O::kDiscover && messageType != O::kRequest)
        return PackPtr();

    const bool ipxe = options.count(O::kEtherboot) != 0;
    const bool pxe = options.count(O::kVendorClass) != 0;
    // Boot firmware asks for an address only at a boot (iPXE reopening its
    // disk never does); an operating system's own client is not one.
    const auto vendor = options.find(O::kVendorClass);
    const bool firmware = ipxe || (vendor != options.end() && vendor->second.second >= 9 &&
                                   std::memcmp(vendor->second.first, "PXEClient", 9) == 0);
    if (firmware && m_fnFirmwareDhcp)
        m_fnFirmwareDhcp(ChaddrMac(p));

    CachePtr client = DHCP_StaticAssignation(p, options);
    if (!client)
        return PackPtr();
    bool uefi = false;
    const auto arch = options.find(O::kClientArch);
    if (arch != options.end() && arch->second.second == 2)
    {
        const uint16_t value = LoadBE16(arch->second.first);
        uefi = value == 7 || value == 9;
    }

    int kind;
    if (messageType == O::kDiscover)
    {
        if (ipxe)
            kind = kIpxeOffer;
        else
        {
            if (pxe)
            {
                // Older PXE ROMs take only a plain BOOTP answer; it goes out
                // many times since a ROM may miss the first ones.
                PackPtr bootp = CreateDHCPPacketCache(kBootp, pack, client, uefi);
                if (bootp && LoadBE32(bootp->m_Packet + L::kSiaddr) == ServerIP(index))
                    SendDHCPpackWait(index, bootp, kBootpSendCount, kBootp);
            }
            kind = kOffer;
        }
    }
    else
        kind = ipxe ? kIpxeAck : kAck;
    if (replyKind)
        *replyKind = kind;
    return CreateDHCPPacketCache(kind, pack, client, uefi);
}

CDHCPserver::CachePtr CDHCPserver::DHCP_StaticAssignation(const uint8_t* packet, const OptionMap&)
{
    if (!m_fnClientInfo)
        return CachePtr();
    const CMac mac = ChaddrMac(packet);
    const auto found = m_ClientCache.find(mac);
    if (found != m_ClientCache.end())
    {
        const CachePtr& client = found->second;
        // A provisional computer is asked for again at every request.
        if (client->m_bNewComputer && m_fnClientInfo(client.get()) == 0)
            return CachePtr();
        return client;
    }
    auto client = std::make_shared<DHCP_CLIENT_CACHE>();
    client->m_Mac = mac;
    const uint32_t ciaddr = LoadBE32(packet + L::kCiaddr);
    if (ciaddr != 0 && ciaddr != 0xFFFFFFFFu)
        client->m_dwClientIP = ciaddr;
    if (m_fnClientInfo(client.get()) == 0)
        return CachePtr();
    m_ClientCache[mac] = client;
    return client;
}

bool CDHCPserver::OnDelClientInfo(std::shared_ptr<DHCP_CLIENT_INFO> info)
{
    std::unique_lock<boost::shared_mutex> lock(m_Mutex);
    if (!info)
        return true;
    const CMac none;
    // Empty fields of the given record name nothing: they match no entry.
    for (auto it = m_ClientCache.begin(); it != m_ClientCache.end();)
    {
        const DHCP_CLIENT_CACHE& entry = *it->second;
        const bool same = static_cast<const DHCP_CLIENT_INFO*>(&entry) == info.get() ||
                          (info->m_Mac != none && entry.m_Mac == info->m_Mac) ||
                          (info->m_dwClientIP != 0 && entry.m_dwClientIP == info->m_dwClientIP) ||
                          (!info->m_sHostname.empty() &&
                           stringicmp(entry.m_sHostname, info->m_sHostname.c_str()) == 0);
        it = same ? m_ClientCache.erase(it) : std::next(it);
    }
    OnDelClientMAC(info->m_Mac);
    return true;
}

bool CDHCPserver::OnDelClientMAC(const CMac& mac)
{
    m_NextServers.erase(mac);
    return true;
}

void CDHCPserver::ClearClientInfoCache()
{
    m_ClientCache.clear();
}
