// The server core's boot and DHCP record, built from the main settings and
// the network adapters. Addresses are host order; 0 and 255.255.255.255
// mean unset.
#pragma once

#include <cstdint>
#include <string>

#include "OrvaneDll/foundation/NetworkSystem.h"

struct dhcpinfo_
{
    static constexpr int kMaxServers = 32;

    uint8_t m_byDenyUsbDisk = 0;  // the default of computers whose own is 0
    uint32_t m_dwStartIP = 0;
    uint32_t m_dwStopIP = 0;
    uint32_t m_dwServerIPs[kMaxServers] = {};
    int32_t m_nServerCount = 0;
    uint32_t m_dwMask = 0;
    uint32_t m_dwGateway = 0;
    uint32_t m_dwDns1 = 0;
    uint32_t m_dwDns2 = 0;
    CMac m_ServerMac;
    std::string m_sRootPath;  // holds one "%s" for the answering server's address
    std::string m_sAdapterNames[kMaxServers];
    std::wstring m_sMutilServerIP;
    std::wstring m_sPersonalServerIP;
};
