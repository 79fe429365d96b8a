// The DHCP/PXE server's wire layout and the records it shares with its
// callers: the BOOTP/DHCP packet offsets, the option codes it reads and
// writes, one datagram record, the per-client record that the computer
// registry fills, and the start record the server core hands to init.
//
// Packet fields are read and written through the offsets below with the
// byte helpers of Endian.h; no struct is laid over a packet buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "OrvaneDll/foundation/NetworkSystem.h"

// BOOTP/DHCP message (all multi-byte fields big-endian):
//   0 op | 1 htype | 2 hlen | 3 hops | 4 xid(4) | 8 secs(2) | 10 flags(2)
//   12 ciaddr | 16 yiaddr | 20 siaddr | 24 giaddr | 28 chaddr(16)
//   44 sname(64) | 108 file(128) | 236 magic cookie 99.130.83.99 | 240 options
namespace dhcp_layout
{
inline constexpr size_t kOp = 0;
inline constexpr size_t kHtype = 1;
inline constexpr size_t kHlen = 2;
inline constexpr size_t kHops = 3;
inline constexpr size_t kXid = 4;
inline constexpr size_t kSecs = 8;
inline constexpr size_t kFlags = 10;
inline constexpr size_t kCiaddr = 12;
inline constexpr size_t kYiaddr = 16;
inline constexpr size_t kSiaddr = 20;
inline constexpr size_t kGiaddr = 24;
inline constexpr size_t kChaddr = 28;
inline constexpr size_t kChaddrSize = 16;
inline constexpr size_t kSname = 44;
inline constexpr size_t kSnameSize = 64;
inline constexpr size_t kFile = 108;
inline constexpr size_t kFileSize = 128;
inline constexpr size_t kCookie = 236;
inline constexpr size_t kCookieSize = 4;
inline constexpr size_t kOptions = 240;
// The largest datagram kept; longer ones are cut to this.
inline constexpr size_t kPacketSize = 1458;

inline constexpr uint8_t kMagicCookie[kCookieSize] = {99, 130, 83, 99};

static_assert(kXid == 4 && kSecs == kXid + 4 && kFlags == kSecs + 2 && kCiaddr == kFlags + 2);
static_assert(kYiaddr == kCiaddr + 4 && kSiaddr == kYiaddr + 4 && kGiaddr == kSiaddr + 4);
static_assert(kChaddr == kGiaddr + 4 && kSname == kChaddr + kChaddrSize);
static_assert(kFile == kSname + kSnameSize && kCookie == kFile + kFileSize);
static_assert(kOptions == kCookie + kCookieSize && kOptions == 240);

inline constexpr uint8_t kBootRequest = 1;
inline constexpr uint8_t kBootReply = 2;
}  // namespace dhcp_layout

// Option codes this server reads or writes.
namespace dhcp_option
{
inline constexpr uint8_t kPad = 0;
inline constexpr uint8_t kSubnetMask = 1;
inline constexpr uint8_t kRouter = 3;
inline constexpr uint8_t kDns = 6;
inline constexpr uint8_t kHostName = 12;
inline constexpr uint8_t kBootSize = 13;
inline constexpr uint8_t kRootPath = 17;
inline constexpr uint8_t kLeaseTime = 51;
inline constexpr uint8_t kMessageType = 53;
inline constexpr uint8_t kServerId = 54;
inline constexpr uint8_t kVendorClass = 60;
inline constexpr uint8_t kClientArch = 93;
inline constexpr uint8_t kEtherboot = 175;
inline constexpr uint8_t kServerLoad = 253;
inline constexpr uint8_t kClientList = 254;
inline constexpr uint8_t kEnd = 255;

// Values of option 53.
inline constexpr uint8_t kDiscover = 1;
inline constexpr uint8_t kOffer = 2;
inline constexpr uint8_t kRequest = 3;
inline constexpr uint8_t kAck = 5;
}  // namespace dhcp_option

// One datagram with its peer: the sender of a request or the destination
// of a reply.
struct dhcp_pack_info
{
    uint64_t m_nLength = 0;
    boost::asio::ip::udp::endpoint m_Endpoint;
    uint8_t m_Packet[dhcp_layout::kPacketSize] = {};
};

// What the DHCP server and the computer registry hand each other for one
// client. Addresses are host order; 0 means none.
struct DHCP_CLIENT_INFO
{
    uint8_t m_bNewComputer = 0;  // provisional: never cached, asked again at every request
    uint8_t m_nPxeProgram = 0;   // first-stage boot program code
    uint8_t m_bBootMenu = 0;     // the computer gets the boot menu
    uint8_t m_bSuperUser = 0;    // "-S-" behind the host name
    uint32_t m_dwClientIP = 0;   // in: the requested address; out: the computer's
    uint32_t m_nBootMode = 0;    // 1: not answered at all
    uint32_t m_dwServerIP = 0;   // the server the computer is bound to
    uint32_t m_dwMask = 0;       // 0: the server default, likewise below
    uint32_t m_dwGateway = 0;
    uint32_t m_dwDns1 = 0;
    uint32_t m_dwDns2 = 0;
    uint32_t m_dwRootPathServer = 0;  // written by the server: the address in the root path
    CMac m_Mac;
    std::string m_sHostname;  // UTF-8
};

// The boot files the server may name, in the index order of its choice.
inline constexpr int kDHCPBootFileCount = 18;
inline constexpr const char* g_DHCPBootFileNames[kDHCPBootFileCount] = {
    "gpxe.pxe",    "gpxex.pxe",    "newip.ipxe",  "login.ipxe", "loginm.ipxe", "menu.ipxe",
    "local.ipxe",  "select.ipxe",  "selectm.ipxe", "bootx64.efi", "win10.pxe",  "gpxev.pxe",
    "gpxexv.pxe",  "win10v.pxe",   "bootx64v.efi", "snponly.efi", "ipxe.efi",   "shell.efi"};

struct DHCP_BOOT_FILE
{
    const char* m_pName = nullptr;
    int m_nSize = 0;  // bytes as the TFTP server has the file; 0 for files made per client
};

// The start record of the DHCP server, filled by the server core.
struct S_DHCP_Param
{
    static constexpr int kMaxServers = 32;

    uint32_t m_dwServerIPs[kMaxServers] = {};  // network order
    uint32_t m_dwMask = 0;                     // network order, likewise the next three
    uint32_t m_dwGateway = 0;
    uint32_t m_dwDns1 = 0;
    uint32_t m_dwDns2 = 0;
    std::string m_sAdapterNames[kMaxServers];  // empty: no device binding
    int m_nServerCount = 0;
    DHCP_BOOT_FILE m_BootFiles[kDHCPBootFileCount];
    int m_nAutoLoadBalance = 0;
    int m_bShowLogo = 0;
    CMac m_ServerMac;
    std::string m_sRootPath;  // holds one "%s" for the server address
    std::wstring m_sMutilServerIP;
    std::function<int(DHCP_CLIENT_INFO*)> m_fnClientInfo;
    std::function<int(std::map<CMac, int>&)> m_fnClientState;
    // A DISCOVER or REQUEST of boot firmware (PXE or iPXE) from this MAC.
    std::function<void(const CMac&)> m_fnFirmwareDhcp;
};
