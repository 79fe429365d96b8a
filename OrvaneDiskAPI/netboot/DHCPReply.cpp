// Replies: the five kinds, the boot file for the client's firmware and
// stage, the options in their fixed order, the next server of a host with
// several addresses (with a host route to the client), and the replies held
// back while a peer server should answer first.
#include <arpa/inet.h>
#include <strings.h>

#include <cstring>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/AdapterInfo.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"

namespace L = dhcp_layout;
namespace O = dhcp_option;
using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

namespace
{
// The option order of every reply: (code, fixed length); a length of 0
// means the option writes its own length, or nothing.
struct OptionSlot_
{
    uint8_t m_nCode;
    uint8_t m_nLength;
};
constexpr OptionSlot_ sDhcpOpt[] = {{53, 0}, {54, 4}, {1, 4},  {3, 4},   {6, 8},  {51, 4},
                                    {12, 0}, {17, 0}, {13, 0}, {175, 0}, {255, 0}};

// iPXE's encapsulated options: keep-san and no-PXE-cache (for clients whose
// script may change), or the same with the PXE menu skipped as well.
constexpr uint8_t etherboot_option_nocache[] = {0x08, 0x01, 0x01, 0xB0, 0x01, 0x0F, 0xFF};
constexpr uint8_t etherboot_option_data[] = {0x08, 0x01, 0x01, 0xB2, 0x01, 0x01, 0xB0, 0x01, 0x0F, 0xFF};
static_assert(sizeof(etherboot_option_nocache) == 7 && sizeof(etherboot_option_data) == 10);

// First-stage programs by program code: legacy codes 1-6, UEFI codes 3-10.
constexpr int kLegacyFiles[7] = {0, 1, 10, 0, 11, 12, 13};
constexpr int kUefiFiles[8] = {9, 15, 15, 15, 14, 15, 16, 17};
constexpr int kLegacyDefault = 0;
constexpr int kUefiDefault = 15;

constexpr const char* kLegacyFamily[] = {"gpxe.pxe", "win10.pxe", "gpxex.pxe", "gpxev.pxe", "win10v.pxe",
                                         "gpxexv.pxe"};
constexpr const char* kUefiFamily[] = {"snponly.efi", "ipxe.efi", "bootx64.efi", "bootx64v.efi", "shell.efi"};

// Writes options into the packet and never past its end; an option that
// does not fit is left out whole, and room for the end code is kept.
class COptionWriter_
{
public:
    COptionWriter_(uint8_t* begin, uint8_t* end) : m_p(begin), m_End(end) {}

    bool Option(uint8_t code, const void* data, size_t length)
    {
        if (length > CDHCPserver::kMaxOptionValue || static_cast<size_t>(m_End - m_p) < length + 2 + kEndRoom)
            return false;
        m_p[0] = code;
        m_p[1] = static_cast<uint8_t>(length);
        std::memcpy(m_p + 2, data, length);
        m_p += 2 + length;
        return true;
    }
    bool Option32(uint8_t code, uint32_t hostValue)
    {
        uint8_t value[4];
        StoreBE32(value, hostValue);
        return Option(code, value, sizeof(value));
    }
    // The end code and two zero bytes.
    void End()
    {
        m_p[0] = O::kEnd;
        m_p[1] = 0;
        m_p[2] = 0;
        m_p += kEndRoom;
    }
    uint8_t* Position() const { return m_p; }

private:
    static constexpr size_t kEndRoom = 3;
    uint8_t* m_p;
    uint8_t* m_End;
};

// The text cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string CutUtf8(std::string text, size_t limit)
{
    if (text.size() <= limit)
        return text;
    size_t cut = limit;
    while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80)
        --cut;
    text.resize(cut);
    return text;
}

// Copies at most `size` bytes; the rest of the (zeroed) field stays zero.
void CopyField(uint8_t* field, size_t size, const std::string& text)
{
    std::memcpy(field, text.data(), std::min(text.size(), size));
}

bool InFamily(const uint8_t* file, bool uefi)
{
    const size_t length = strnlen(reinterpret_cast<const char*>(file), L::kFileSize);
    const std::string name(reinterpret_cast<const char*>(file), length);
    if (uefi)
    {
        for (const char* member : kUefiFamily)
            if (strcasecmp(name.c_str(), member) == 0)
                return true;
    }
    else
    {
        for (const char* member : kLegacyFamily)
            if (strcasecmp(name.c_str(), member) == 0)
                return true;
    }
    return false;
}
}  // namespace

int CDHCPserver::ChooseBootFile(int kind, const DHCP_CLIENT_INFO& client, bool uefi) const
{
    if (kind <= kAck)
    {
        const unsigned code = client.m_nPxeProgram;
        if (!uefi)
            return code >= 1 && code <= 6 ? kLegacyFiles[code] : kLegacyDefault;
        return code >= 3 && code <= 10 ? kUefiFiles[code - 3] : kUefiDefault;
    }
    if (client.m_bNewComputer)
        return 2;  // newip.ipxe
    switch (client.m_nBootMode)
    {
    case 2:
        return 4;  // loginm.ipxe
    case 4:
        return 8;  // selectm.ipxe
    case 3:
    case 5:
        return 6;  // local.ipxe
    default:
        break;
    }
    if (client.m_bBootMenu || m_bShowLogo)
        return 5;  // menu.ipxe
    return -1;
}

CDHCPserver::PackPtr CDHCPserver::CreateDHCPPacketCache(int kind, const PackPtr& request, const CachePtr& client,
                                                        bool uefi)
{
    if (kind < 0 || kind >= kReplyKinds || !client || client->m_nBootMode == 1)
        return PackPtr();
    if (!request->m_Endpoint.address().is_v4())
        return PackPtr();
    const uint8_t* in = request->m_Packet;

    PackPtr& slot = client->m_Replies[kind];
    PackPtr built;
    bool cached = false;
    if (slot && (kind >= kIpxeOffer || InFamily(slot->m_Packet + L::kFile, uefi)))
    {
        built = slot;
        cached = true;
    }
    else
    {
        built = m_pPool->MakeNewObject();
        if (!built)
            return PackPtr();
        uint8_t* out = built->m_Packet;
        out[L::kOp] = L::kBootReply;
        out[L::kHtype] = in[L::kHtype];
        out[L::kHlen] = in[L::kHlen];
        std::memcpy(out + L::kFlags, in + L::kFlags, 2);
        std::memcpy(out + L::kGiaddr, in + L::kGiaddr, 4);
        std::memcpy(out + L::kChaddr, in + L::kChaddr, L::kChaddrSize);
        StoreBE32(out + L::kYiaddr, client->m_dwClientIP);
        CopyField(out + L::kSname, L::kSnameSize, m_sHostname);
        const int file = ChooseBootFile(kind, *client, uefi);
        int size = 0;
        if (file >= 0)
        {
            CopyField(out + L::kFile, L::kFileSize, m_BootFileNames[file]);
            size = m_BootFileSizes[file];
        }
        built->m_nLength = static_cast<uint64_t>(DHCPOptionsReply(out, kind, size, *client));
        if (!client->m_bNewComputer && built->m_nLength != 0)
        {
            slot = built;
            cached = true;
        }
    }

    // A cached reply is never changed: one still on its way out would go
    // with the next request's xid. Each request gets its own copy.
    PackPtr reply = built;
    if (cached)
    {
        reply = m_pPool->MakeNewObject();
        if (!reply)
            return PackPtr();
        reply->m_nLength = built->m_nLength;
        std::memcpy(reply->m_Packet, built->m_Packet, built->m_nLength);
    }
    std::memcpy(reply->m_Packet + L::kXid, in + L::kXid, 4);
    const uint32_t source = request->m_Endpoint.address().to_v4().to_uint();
    if (source != 0 && source != 0x7F000001u)
        reply->m_Endpoint = request->m_Endpoint;  // a relay, or a client that has its address
    else
        reply->m_Endpoint = udp::endpoint(address_v4::broadcast(), request->m_Endpoint.port());
    return reply;
}

int CDHCPserver::DHCPOptionsReply(uint8_t* packet, int kind, int fileSize, DHCP_CLIENT_CACHE& client)
{
    const uint32_t next = ntohl(GetTFTPServer(client.m_Mac, client.m_dwServerIP, client.m_dwClientIP, client.m_dwMask));
    StoreBE32(packet + L::kSiaddr, next);
    std::memcpy(packet + L::kCookie, L::kMagicCookie, L::kCookieSize);

    COptionWriter_ writer(packet + L::kOptions, packet + L::kPacketSize);
    for (const OptionSlot_& slot : sDhcpOpt)
    {
        switch (slot.m_nCode)
        {
        case O::kMessageType:
            if (kind != kBootp)
            {
                const uint8_t type = (kind == kOffer || kind == kIpxeOffer) ? O::kOffer : O::kAck;
                writer.Option(O::kMessageType, &type, 1);
            }
            break;
        case O::kServerId:
            writer.Option32(O::kServerId, next);
            break;
        case O::kSubnetMask:
            writer.Option32(O::kSubnetMask, client.m_dwMask ? client.m_dwMask : ntohl(m_dwMask));
            break;
        case O::kRouter:
            writer.Option32(O::kRouter, client.m_dwGateway ? client.m_dwGateway : ntohl(m_dwGateway));
            break;
        case O::kDns:
        {
            uint8_t value[8];
            StoreBE32(value, client.m_dwDns1 ? client.m_dwDns1 : ntohl(m_dwDns1));
            StoreBE32(value + 4, client.m_dwDns2 ? client.m_dwDns2 : ntohl(m_dwDns2));
            writer.Option(O::kDns, value, sizeof(value));
            break;
        }
        case O::kLeaseTime:
            writer.Option32(O::kLeaseTime, kLeaseSeconds);
            break;
        case O::kHostName:
        {
            // Host names come from clients: cut so that name, mark and the
            // closing zero fit one option.
            std::string name;
            for (char c : client.m_sHostname)
                if (c != '-')
                    name += c;
            const std::string mark = client.m_bSuperUser ? "-S-" : "";
            std::string value = CutUtf8(name, kMaxOptionValue - 1 - mark.size()) + mark;
            value.push_back('\0');
            writer.Option(O::kHostName, value.data(), value.size());
            break;
        }
        case O::kRootPath:
        {
            client.m_dwRootPathServer = client.m_dwServerIP ? client.m_dwServerIP : next;
            // The format is text, never a printf format: the target name in it
            // may hold any character.
            std::string value = m_sRootPath;
            const size_t hole = value.find("%s");
            if (hole != std::string::npos)
                value.replace(hole, 2, address_v4(client.m_dwRootPathServer).to_string());
            value = CutUtf8(value, kMaxOptionValue - 1);
            value.push_back('\0');
            writer.Option(O::kRootPath, value.data(), value.size());
            break;
        }
        case O::kBootSize:
            if (fileSize > 0)
            {
                const uint32_t blocks = std::min<uint32_t>((static_cast<uint32_t>(fileSize) - 1) / 512 + 1, 0xFFFF);
                uint8_t value[2];
                StoreBE16(value, static_cast<uint16_t>(blocks));
                writer.Option(O::kBootSize, value, sizeof(value));
            }
            break;
        case O::kEtherboot:
        {
            const bool nocache = client.m_bNewComputer || client.m_bBootMenu || client.m_nBootMode == 2 ||
                                 client.m_nBootMode == 3 || client.m_nBootMode == 4 || m_bShowLogo;
            if (nocache)
                writer.Option(O::kEtherboot, etherboot_option_nocache, sizeof(etherboot_option_nocache));
            else
                writer.Option(O::kEtherboot, etherboot_option_data, sizeof(etherboot_option_data));
            break;
        }
        case O::kEnd:
            writer.End();
            break;
        default:
            break;
        }
    }
    return static_cast<int>(writer.Position() - packet);
}

uint32_t CDHCPserver::GetTFTPServer(const CMac& mac, uint32_t preferred, uint32_t clientIP, uint32_t)
{
    if (m_nServerCount <= 1)
        return m_dwServerIPs[0];
    const auto known = m_NextServers.find(mac);
    if (known != m_NextServers.end() && known->second < static_cast<uint32_t>(m_nServerCount))
        return m_dwServerIPs[known->second];

    int chosen = -1;
    if (preferred != 0)
        for (int k = 0; k < m_nServerCount && chosen < 0; ++k)
            if (ServerIP(k) == preferred)
                chosen = k;
    if (chosen < 0)
    {
        const uint32_t mask = ntohl(m_dwMask);
        const uint32_t count = static_cast<uint32_t>(m_nServerCount);
        for (uint32_t tried = 0; tried < count; ++tried)
        {
            m_nRoundRobin = (m_nRoundRobin + 1) % count;
            if ((ServerIP(static_cast<int>(m_nRoundRobin)) & mask) == (clientIP & mask))
            {
                chosen = static_cast<int>(m_nRoundRobin);
                break;
            }
        }
    }
    if (chosen < 0)
        chosen = 0;

    const bool added = m_NextServers.insert_or_assign(mac, static_cast<uint32_t>(chosen)).second;
    // The reply leaves through the chosen network; so must the client's
    // later unicast traffic. No route is made for "no address".
    if (added && clientIP != 0 && clientIP != 0xFFFFFFFFu &&
        !AddRouterHost(clientIP, 0xFFFFFFFFu, 0, m_sAdapterNames[chosen].c_str()))
        ORVANE_LOG(L"ERROR!!! " << L"AddRouterHost error, Remote IP:" << ip2wstring(clientIP));
    return m_dwServerIPs[chosen];
}

bool CDHCPserver::OnDelaySend()
{
    const uint32_t now = GetMonotonicMs();
    while (!m_HeldReplies.empty())
    {
        const HELD_REPLY& held = m_HeldReplies.front();
        const uint32_t ahead = held.m_nDue - now;  // modulo 2^32
        if (ahead != 0 && ahead <= kHoldMs)
            break;
        SendDHCPpack(held.m_nSocket, held.m_pPack, held.m_nCount);
        m_HeldReplies.pop_front();
    }
    if (++m_nTicks % kBroadcastTicks == 0)
        SendClientState_();
    return true;
}
