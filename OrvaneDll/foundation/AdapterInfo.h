// The machine's IPv4 network adapters: one AdapterNetwork record per kernel
// interface (name, MAC, address, mask, default gateway, resolver name
// servers), look-ups by name, MAC and address, and the few calls that change
// the set-up (static address, default and host routes, link up/down).
// Nothing here throws; failures show as empty fields, -1 or false.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

struct ifreq;

// Dotted IPv4 text in a fixed 16-byte buffer, always terminated.
struct IP_ADDRESS_STRING
{
    char String[16];
};

// One adapter. Plain record; every field starts at zero.
struct AdapterNetwork
{
    static constexpr int kNameSize = 260;
    static constexpr int kDescriptionSize = 132;
    static constexpr int kMacSize = 8;
    static constexpr int kFurtherIPCount = 8;

    struct IP_ADDR_MASK
    {
        IP_ADDRESS_STRING IpAddress;
        IP_ADDRESS_STRING IpMask;
    };

    uint32_t m_bDisable = 0;      // 1 when the interface lacks the running state
    uint32_t m_bWifi = 0;         // never filled here
    uint32_t m_bDhcpEnabled = 0;  // only SetDhcpEnabled sets it
    char m_szName[kNameSize] = {};
    char m_szDescription[kDescriptionSize] = {};  // never filled here
    uint8_t m_Mac[kMacSize] = {};
    uint32_t m_nMacLength = 0;
    IP_ADDRESS_STRING m_IPAddress = {};
    IP_ADDRESS_STRING m_IPMask = {};
    IP_ADDRESS_STRING m_Gateway = {};
    IP_ADDRESS_STRING m_DhcpServer = {};  // never filled here
    IP_ADDRESS_STRING m_DNS1 = {};
    IP_ADDRESS_STRING m_DNS2 = {};
    IP_ADDR_MASK m_IPList[kFurtherIPCount] = {};  // further addresses; never filled here
    // PCI location of the card; this platform's inventory leaves them 0.
    uint16_t m_nBus = 0;
    uint16_t m_nDevice = 0;
    uint16_t m_nFunction = 0;

    // Host-order numbers of the texts (inet_addr: empty or bad text gives 255.255.255.255).
    uint32_t GetIPAddress() const;
    uint32_t GetMaskAddress() const;
    uint32_t GetGatewayAddress() const;
    uint32_t GetDNS1Address() const;
    uint32_t GetDNS2Address() const;
    bool IsValidIP() const;

    // Upper-case hex pairs; no separator when separated is 0, else ':' when
    // colon is non-zero, else '-'.
    std::wstring GetMacAddress(int separated, int colon) const;

    // Examine the further-address entries only, not the primary address.
    bool FindIP(const std::string& ip, const char* mask) const;
    bool FindPartIP(const std::string& prefix, const char* mask) const;
    bool HavePrivateIP() const;
    int GetIPCount() const;

    // Static address on this interface (host-order numbers; the last two are
    // ignored). True when address, mask and default route were all set.
    bool SetNewIP(uint32_t ip, uint32_t mask, uint32_t gateway, uint32_t dns1, uint32_t dns2);

    int SetDhcpEnabled(int enabled);
    static bool IsAddressFormat(const char* text);
    static bool SetAddress(const char* text, IP_ADDRESS_STRING& field);
    bool SetIpAddress(const char* text) { return SetAddress(text, m_IPAddress); }
    bool SetIpMask(const char* text) { return SetAddress(text, m_IPMask); }
    bool SetGatewayAddress(const char* text) { return SetAddress(text, m_Gateway); }
    bool SetDNSAddress1(const char* text) { return SetAddress(text, m_DNS1); }
    bool SetDNSAddress2(const char* text) { return SetAddress(text, m_DNS2); }
};

using AdapterNetworkPtr = boost::shared_ptr<AdapterNetwork>;

// The adapter list; not synchronised (one owner thread at a time).
class CAdapterInfo
{
public:
    // Rebuilds the list; only the second flag (read the running state) matters.
    void Init(bool b1 = false, bool fetchRunningState = false, bool b3 = false, bool b4 = false);

    int AdapterCount() const { return static_cast<int>(m_Adapters.size()); }
    AdapterNetworkPtr GetAdapter(int index) const;
    int ValidAdapterCount() const;
    std::vector<AdapterNetworkPtr> GetValidAdapter() const;

    // Look-ups: index of the first match in list order, -1 for none.
    int FindByMAC(const unsigned char* bytes, unsigned len) const;
    int FindByMAC(const std::string& text) const;
    int FindByMAC(const std::wstring& text) const;
    int FindByIP(const std::string& ip, bool primaryOnly) const;
    int FindByIP(const std::wstring& ip) const;
    int FindByPartIP(const std::string& prefix) const;
    int FindByPartIP(const std::wstring& prefix) const;
    int FindByFriendName(const std::wstring& name) const;

    bool IsDhcpEnabled() const;
    bool HaveDHCPIP() const;
    bool HavePrivateIP() const;
    void GetMacAddress(std::list<std::wstring>& out, int separated) const;
    void GetIPAddress(std::list<std::wstring>& out, int withMask) const;

    std::vector<AdapterNetworkPtr> m_Adapters;
};

// Interface names of /proc/net/dev other than "lo" into the first `max`
// records; returns how many the file lists (also beyond max), 0 on failure.
int get_interface_names_by_proc_file(struct ifreq* names, int max);

// Default gateway of the interface as dotted text (buffer of at least 16
// bytes); 0 when found, -1 otherwise (buffer then untouched).
int GetDefaultGateway(const char* ifName, char* gatewayText);

// Init with up to 30 attempts while the list is empty, logging every adapter;
// the waits between attempts go through `sleep` when one is given.
void InitAdapterInfo(CAdapterInfo& info, bool flag,
                     const std::function<void(std::chrono::milliseconds)>& sleep = nullptr);

std::wstring GetFirstMacAddress(const std::wstring& ip);
std::wstring GetFirstMacAddress(const std::string& ip);
std::string GetFirstAdapterIP(CAdapterInfo& info, const std::string& fallback, bool useAddress);
std::wstring GetFirstAdapterIP(CAdapterInfo& info, const std::wstring& fallback);
std::string GetFirstAdapterIP(const std::string& fallback, bool useAddress);

// Host-order numbers. Delete any host route to the gateway / destination
// first, then add the route; true when the add succeeded.
bool AddRouterGateway(uint32_t gateway, const char* ifName);
bool AddRouterHost(uint32_t dest, uint32_t mask, uint32_t gateway, const char* ifName);
// Sets (up) or clears both the up and the running flag; true when both ioctls work.
bool OpenCloseNic(int sock, const char* ifName, bool up);
// Replaces the default route; gateway's low 32 bits are in network order.
// 0 on success, -1 on failure.
int set_gateway(unsigned long gateway, char* ifName);

// Runs "dhclient", then reads the server identifier of the first lease in
// /var/lib/dhcp/dhclient.leases; empty when none. The list is not used.
std::wstring GetDHCPServerIP(CAdapterInfo& info);
// The lease-file step alone, for a given file.
std::wstring ReadDHCPServerIPFromLeases(const char* leaseFile);
