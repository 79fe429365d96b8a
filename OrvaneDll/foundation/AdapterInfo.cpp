// Adapter records, the adapter list built from /proc/net/dev and interface
// ioctls, its look-ups, and the retried enumeration with its log.
#include "OrvaneDll/foundation/AdapterInfo.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <thread>
#include <chrono>

#include "OrvaneDll/foundation/AdapterDetail.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/NetworkSystem.h"
#include "OrvaneDll/foundation/stringsystem.h"
#include "OrvaneDll/foundation/systemfunction.h"

using adapter_detail::CopyText;
using adapter_detail::OpenInetSocket;
using adapter_detail::SetSockaddr;

namespace
{

uint32_t TextToHostOrder(const char* text)
{
    return ntohl(inet_addr(text));
}

// The bytes are copied into a sockaddr_in rather than cast. When inet_ntop fails, `out` is left as
// it was.
void SockaddrToText(const sockaddr& sa, IP_ADDRESS_STRING& out)
{
    sockaddr_in sin{};
    memcpy(&sin, &sa, sizeof sin);
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf))
        CopyText(out.String, buf);
}

// An empty prefix matches any text.
bool StartsWithNoCase(const char* text, const char* prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

bool StartsWith(const char* text, const std::string& prefix)
{
    return strncmp(text, prefix.c_str(), prefix.size()) == 0;
}

}  // namespace

// ---- AdapterNetwork ------------------------------------------------------

uint32_t AdapterNetwork::GetIPAddress() const { return TextToHostOrder(m_IPAddress.String); }
uint32_t AdapterNetwork::GetMaskAddress() const { return TextToHostOrder(m_IPMask.String); }
uint32_t AdapterNetwork::GetGatewayAddress() const { return TextToHostOrder(m_Gateway.String); }
uint32_t AdapterNetwork::GetDNS1Address() const { return TextToHostOrder(m_DNS1.String); }
uint32_t AdapterNetwork::GetDNS2Address() const { return TextToHostOrder(m_DNS2.String); }

// Only the primary address is judged. The leading :: picks the free function rather than this
// member.
bool AdapterNetwork::IsValidIP() const
{
    return ::IsValidIP(GetIPAddress());
}

// Zero `separated` gives "001122AABBCC". Otherwise `colon` picks colons or dashes, as in
// "00-11-22-AA-BB-CC". Seventeen characters plus the terminator fit in 32.
std::wstring AdapterNetwork::GetMacAddress(int separated, int colon) const
{
    const wchar_t* format = separated == 0 ? L"%02X%02X%02X%02X%02X%02X"
                            : colon != 0   ? L"%02X:%02X:%02X:%02X:%02X:%02X"
                                           : L"%02X-%02X-%02X-%02X-%02X-%02X";
    wchar_t buf[32] = {};
    swprintf(buf, 32, format, m_Mac[0], m_Mac[1], m_Mac[2], m_Mac[3], m_Mac[4], m_Mac[5]);
    return buf;
}

// Without a mask the address compares case-insensitively. With a mask, address and mask must both
// match exactly. Every list slot is scanned, empty ones included.
bool AdapterNetwork::FindIP(const std::string& ip, const char* mask) const
{
    for (const auto& entry : m_IPList)
    {
        if (!mask)
        {
            if (strcasecmp(entry.IpAddress.String, ip.c_str()) == 0)
                return true;
        }
        else if (ip == entry.IpAddress.String && strcmp(mask, entry.IpMask.String) == 0)
            return true;
    }
    return false;
}

bool AdapterNetwork::FindPartIP(const std::string& prefix, const char* mask) const
{
    for (const auto& entry : m_IPList)
    {
        if (strncasecmp(entry.IpAddress.String, prefix.c_str(), prefix.size()) != 0)
            continue;
        if (!mask || strncmp(entry.IpMask.String, mask, strlen(mask)) == 0)
            return true;
    }
    return false;
}

bool AdapterNetwork::HavePrivateIP() const
{
    for (const auto& entry : m_IPList)
        if (IsIPString(std::string(entry.IpAddress.String)) && IsPrivateIP(TextToHostOrder(entry.IpAddress.String)))
            return true;
    return false;
}

// Counting stops at the first entry where neither address nor mask is IP text, so an entry holding
// only a mask still counts.
int AdapterNetwork::GetIPCount() const
{
    int count = 0;
    for (const auto& entry : m_IPList)
    {
        if (!IsIPString(std::string(entry.IpAddress.String)) && !IsIPString(std::string(entry.IpMask.String)))
            break;
        ++count;
    }
    return count;
}

int AdapterNetwork::SetDhcpEnabled(int enabled)
{
    m_bDhcpEnabled = enabled ? 1 : 0;
    return static_cast<int>(m_bDhcpEnabled);
}

bool AdapterNetwork::IsAddressFormat(const char* text)
{
    if (!text || !*text)
        return false;
    // The explicit compare is needed because inet_addr returns INADDR_NONE for the broadcast
    // address too.
    return inet_addr(text) != INADDR_NONE || strcasecmp(text, "255.255.255.255") == 0;
}

bool AdapterNetwork::SetAddress(const char* text, IP_ADDRESS_STRING& field)
{
    if (!IsAddressFormat(text))
        return false;
    CopyText(field.String, text);
    return true;
}

// The two DNS values are ignored. The address is set before the netmask through one ioctl socket.
// A failed netmask call returns false with the new address already applied.
bool AdapterNetwork::SetNewIP(uint32_t ip, uint32_t mask, uint32_t gateway, uint32_t, uint32_t)
{
    int sock = OpenInetSocket();
    if (sock < 0)
        return false;
    ifreq ifr{};
    CopyText(ifr.ifr_name, m_szName);
    SetSockaddr(ifr.ifr_addr, ip);
    if (ioctl(sock, SIOCSIFADDR, &ifr) < 0)
    {
        close(sock);
        return false;
    }
    SetSockaddr(ifr.ifr_netmask, mask);
    if (ioctl(sock, SIOCSIFNETMASK, &ifr) < 0)
    {
        close(sock);
        return false;
    }
    // The results of bringing the interface down and up are not checked; the route is then added
    // with the gateway.
    OpenCloseNic(sock, m_szName, false);
    OpenCloseNic(sock, m_szName, true);
    close(sock);
    return AddRouterGateway(gateway, m_szName);
}

// ---- CAdapterInfo --------------------------------------------------------

int get_interface_names_by_proc_file(struct ifreq* names, int max)
{
    // The "e" mode opens the file close-on-exec.
    FILE* f = fopen("/proc/net/dev", "re");
    if (!f)
        return 0;
    // The file's size is not known in advance: read it whole, growing the
    // buffer and reading again from the start while a read fills it.
    std::vector<char> buf(4096);
    size_t got = 0;
    for (;;)
    {
        // Each pass rereads from the start until a read comes back short. For example, a 5000-byte
        // file fills 4096, the buffer doubles, and the second read gets 5000.
        rewind(f);
        got = fread(buf.data(), 1, buf.size(), f);
        if (got < buf.size())
            break;
        buf.resize(buf.size() * 2);
    }
    fclose(f);
    if (got == 0)
        return 0;
    std::string text(buf.data(), got);

    // `count` includes every non-loopback name, but at most `max` are stored, so the result can
    // exceed `max`. `names` may be null to count only. Lines without a colon, such as the header
    // lines, are skipped.
    int count = 0, stored = 0;
    size_t pos = 0;
    while (pos < text.size())
    {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        size_t start = 0;
        while (start < colon && isspace(static_cast<unsigned char>(line[start])))
            ++start;
        std::string name = line.substr(start, colon - start);
        if (name == "lo")
            continue;
        if (names && stored < max)
        {
            memset(names[stored].ifr_name, 0, IFNAMSIZ);
            CopyText(names[stored].ifr_name, name.c_str());
            ++stored;
        }
        ++count;
    }
    return count;
}

namespace
{
// Entry 0 of the address list is the primary address, then the interface's
// further IPv4 addresses (labelled "name:n" or not) in the kernel's order.
void FillAddressList(AdapterNetwork& adapter, const ifaddrs* list)
{
    // Entry 0 holds the primary address only when one is set; otherwise kernel addresses start at
    // entry 0.
    int next = 0;
    if (adapter.m_IPAddress.String[0] != '\0')
    {
        adapter.m_IPList[0].IpAddress = adapter.m_IPAddress;
        adapter.m_IPList[0].IpMask = adapter.m_IPMask;
        next = 1;
    }
    const size_t length = strlen(adapter.m_szName);
    for (const ifaddrs* entry = list; entry && next < AdapterNetwork::kFurtherIPCount; entry = entry->ifa_next)
    {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name)
            continue;
        // A name matches exactly or with a ':' label, so "eth0" matches "eth0:1" but not "eth01".
        if (strncmp(entry->ifa_name, adapter.m_szName, length) != 0 ||
            (entry->ifa_name[length] != '\0' && entry->ifa_name[length] != ':'))
            continue;
        IP_ADDRESS_STRING address{}, mask{};
        SockaddrToText(*entry->ifa_addr, address);
        if (entry->ifa_netmask)
            SockaddrToText(*entry->ifa_netmask, mask);
        // Once a slot is used, the primary address is skipped so it is not listed twice.
        if (next > 0 && strcmp(address.String, adapter.m_IPAddress.String) == 0)
            continue;
        adapter.m_IPList[next].IpAddress = address;
        adapter.m_IPList[next].IpMask = mask;
        ++next;
    }
}
}  // namespace

// The first, third and fourth flags are unused. A failed socket leaves the list empty.
void CAdapterInfo::Init(bool, bool fetchRunningState, bool, bool)
{
    m_Adapters.clear();
    res_init();  // so that name-server changes are seen
    int sock = OpenInetSocket();
    if (sock < 0)
        return;

    constexpr int kMaxNames = 16;
    ifreq names[kMaxNames] = {};
    int total = get_interface_names_by_proc_file(names, kMaxNames);
    // The proc reader may report more names than it stored, so the count is capped at the array
    // size.
    int count = total < kMaxNames ? total : kMaxNames;
    ifaddrs* addresses = nullptr;
    // Without getifaddrs the adapters keep only their primary address, and their further list
    // stays empty.
    if (getifaddrs(&addresses) != 0)
        addresses = nullptr;

    // Last to first, so the list ends up in reverse file order.
    for (int i = count - 1; i >= 0; --i)
    {
        const char* name = names[i].ifr_name;
        if (StartsWithNoCase(name, "dummy") || StartsWithNoCase(name, "sit"))
            continue;
        AdapterNetworkPtr adapter(new AdapterNetwork());
        CopyText(adapter->m_szName, name);

        ifreq ifr{};
        CopyText(ifr.ifr_name, name);
        // m_bDisable changes only when asked for and the flags ioctl succeeds.
        if (fetchRunningState && ioctl(sock, SIOCGIFFLAGS, &ifr) == 0)
            adapter->m_bDisable = (ifr.ifr_flags & IFF_RUNNING) ? 0 : 1;

        // The request is reset before each ioctl because the previous call wrote into its union.
        memset(&ifr, 0, sizeof ifr);
        CopyText(ifr.ifr_name, name);
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(sock, SIOCGIFADDR, &ifr) == 0)
            SockaddrToText(ifr.ifr_addr, adapter->m_IPAddress);

        memset(&ifr, 0, sizeof ifr);
        CopyText(ifr.ifr_name, name);
        ifr.ifr_addr.sa_family = AF_INET;
        if (ioctl(sock, SIOCGIFNETMASK, &ifr) == 0)
            SockaddrToText(ifr.ifr_netmask, adapter->m_IPMask);

        memset(&ifr, 0, sizeof ifr);
        CopyText(ifr.ifr_name, name);
        if (ioctl(sock, SIOCGIFHWADDR, &ifr) == 0)
        {
            // Six bytes are taken whatever the hardware type.
            memcpy(adapter->m_Mac, ifr.ifr_hwaddr.sa_data, 6);
            adapter->m_nMacLength = 6;
        }

        GetDefaultGateway(name, adapter->m_Gateway.String);

        // Name servers come from the resolver state, so every adapter gets the same DNS1 and DNS2.
        if (_res.nscount > 0)
        {
            SockaddrToText(reinterpret_cast<const sockaddr&>(_res.nsaddr_list[0]), adapter->m_DNS1);
            if (_res.nscount > 1)
                SockaddrToText(reinterpret_cast<const sockaddr&>(_res.nsaddr_list[1]), adapter->m_DNS2);
        }
        if (addresses)
            FillAddressList(*adapter, addresses);
        m_Adapters.push_back(adapter);
    }
    if (addresses)
        freeifaddrs(addresses);
    close(sock);
}

AdapterNetworkPtr CAdapterInfo::GetAdapter(int index) const
{
    // An out-of-range index gives an empty pointer.
    if (index < 0 || index >= AdapterCount())
        return AdapterNetworkPtr();
    return m_Adapters[static_cast<size_t>(index)];
}

int CAdapterInfo::ValidAdapterCount() const
{
    int count = 0;
    for (const auto& a : m_Adapters)
        if (a->IsValidIP())
            ++count;
    return count;
}

std::vector<AdapterNetworkPtr> CAdapterInfo::GetValidAdapter() const
{
    std::vector<AdapterNetworkPtr> out;
    for (const auto& a : m_Adapters)
        if (a->IsValidIP())
            out.push_back(a);
    return out;
}

int CAdapterInfo::FindByMAC(const unsigned char* bytes, unsigned len) const
{
    // A match needs the same stored length, so a zero `len` matches the first adapter whose MAC
    // length is also zero.
    if (!bytes || len > AdapterNetwork::kMacSize)
        return -1;
    for (size_t i = 0; i < m_Adapters.size(); ++i)
        if (m_Adapters[i]->m_nMacLength == len && memcmp(m_Adapters[i]->m_Mac, bytes, len) == 0)
            return static_cast<int>(i);
    return -1;
}

int CAdapterInfo::FindByMAC(const std::string& text) const
{
    // Colons and dashes are stripped, and exactly 12 digits must remain. For example,
    // "00-11-22-AA-BB-CC" becomes "001122AABBCC".
    std::string hex;
    for (char c : text)
        if (c != ':' && c != '-')
            hex += c;
    if (hex.size() != 12)
        return -1;
    unsigned char bytes[6] = {};
    HexToByte(hex.c_str(), 12, bytes, 6);
    return FindByMAC(bytes, 6);
}

int CAdapterInfo::FindByMAC(const std::wstring& text) const
{
    return FindByMAC(ws2s(text));
}

// The first adapter in list order wins. Its primary address is checked first, then its further
// addresses unless primaryOnly is set.
int CAdapterInfo::FindByIP(const std::string& ip, bool primaryOnly) const
{
    if (ip.empty() || m_Adapters.empty())
        return -1;
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        const AdapterNetwork& a = *m_Adapters[i];
        if (strcasecmp(a.m_IPAddress.String, ip.c_str()) == 0)
            return static_cast<int>(i);
        if (!primaryOnly && a.FindIP(ip, nullptr))
            return static_cast<int>(i);
    }
    return -1;
}

int CAdapterInfo::FindByIP(const std::wstring& ip) const
{
    return FindByIP(ws2s(ip), false);
}

int CAdapterInfo::FindByPartIP(const std::string& prefix) const
{
    if (prefix.empty() || m_Adapters.empty())
        return -1;
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        const AdapterNetwork& a = *m_Adapters[i];
        // The primary address is matched case-sensitively, while the further list is matched
        // case-insensitively.
        if (StartsWith(a.m_IPAddress.String, prefix) || a.FindPartIP(prefix, nullptr))
            return static_cast<int>(i);
    }
    return -1;
}

int CAdapterInfo::FindByPartIP(const std::wstring& prefix) const
{
    return FindByPartIP(ws2s(prefix));
}

int CAdapterInfo::FindByFriendName(const std::wstring& name) const
{
    std::string narrow = ws2s(name);
    for (size_t i = 0; i < m_Adapters.size(); ++i)
    {
        const AdapterNetwork& a = *m_Adapters[i];
        // A match on either the description or the name counts, ignoring case.
        if (strcasecmp(a.m_szDescription, narrow.c_str()) == 0 || strcasecmp(a.m_szName, narrow.c_str()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

bool CAdapterInfo::IsDhcpEnabled() const
{
    // An empty list counts as not DHCP, while one adapter without DHCP is enough to give false.
    if (m_Adapters.empty())
        return false;
    for (const auto& a : m_Adapters)
        if (!a->m_bDhcpEnabled)
            return false;
    return true;
}

bool CAdapterInfo::HaveDHCPIP() const
{
    for (const auto& a : m_Adapters)
        if (a->m_bDhcpEnabled)
            return true;
    return false;
}

bool CAdapterInfo::HavePrivateIP() const
{
    for (const auto& a : m_Adapters)
        if (a->HavePrivateIP())
            return true;
    return false;
}

void CAdapterInfo::GetMacAddress(std::list<std::wstring>& out, int separated) const
{
    // A nonzero `separated` always gives dashes here, since `colon` is 0.
    for (const auto& a : m_Adapters)
        out.push_back(a->GetMacAddress(separated, 0));
}

void CAdapterInfo::GetIPAddress(std::list<std::wstring>& out, int withMask) const
{
    for (const auto& a : m_Adapters)
    {
        std::string text = a->m_IPAddress.String;
        if (withMask)
            text += std::string("/") + a->m_IPMask.String;
        out.push_back(s2ws(text));
    }
}

// ---- Retried enumeration and short questions -------------------------------

void InitAdapterInfo(CAdapterInfo& info, bool flag, const std::function<void(std::chrono::milliseconds)>& sleep)
{
    // Up to 30 enumerations are tried, waiting 0, 1, 2 … seconds after each empty one. If all stay
    // empty, the function returns without the per-adapter log.
    constexpr int kAttempts = 30;
    for (int attempt = 0; attempt < kAttempts; ++attempt)
    {
        // Running state is not fetched, so m_bDisable keeps its initial value.
        info.Init(false, false, true, flag);
        ORVANE_LOG(L"Init AdapterInfo, Adapter Total Count: " << info.AdapterCount() << L", Valid count:"
               << info.ValidAdapterCount() << L", times: " << attempt);
        if (info.AdapterCount() > 0)
            break;
        // Network start-up on a booting client: wait longer after each empty try.
        if (sleep)
            sleep(std::chrono::seconds(attempt));
        else
            std::this_thread::sleep_for(std::chrono::seconds(attempt));
        if (attempt == kAttempts - 1)
            return;
    }
    for (int i = 0; i < info.AdapterCount(); ++i)
    {
        const AdapterNetwork& a = *info.GetAdapter(i);
        ORVANE_LOG(L"Init AdapterInfo, Adapter No : " << i << L", Name:" << s2ws(a.m_szName) << L", Wifi: "
               << a.m_bWifi << L", DHCP: " << a.m_bDhcpEnabled << L", DHCP Server: " << s2ws(a.m_DhcpServer.String)
               << L", IP: " << s2ws(a.m_IPAddress.String) << L", Mask: " << s2ws(a.m_IPMask.String)
               << L", Gateway: " << s2ws(a.m_Gateway.String) << L", DNS1: " << s2ws(a.m_DNS1.String)
               << L", DNS2: " << s2ws(a.m_DNS2.String));
        // Entry 0 holds the primary address when one exists, and that was already logged above.
        // Logging stops at the first entry without IP text.
        for (int k = 1; k < AdapterNetwork::kFurtherIPCount; ++k)
        {
            const auto& entry = a.m_IPList[k];
            if (!IsIPString(std::string(entry.IpAddress.String)) && !IsIPString(std::string(entry.IpMask.String)))
                break;
            ORVANE_LOG(L"IP No : " << k << L", IP: " << s2ws(entry.IpAddress.String) << L", Mask: "
                   << s2ws(entry.IpMask.String));
        }
    }
}

std::wstring GetFirstMacAddress(const std::wstring& ip)
{
    return GetFirstMacAddress(ws2s(ip));
}

// Each call enumerates afresh. An unknown IP falls back to adapter 0, and no adapters give an
// empty string. The MAC is formatted with dashes.
std::wstring GetFirstMacAddress(const std::string& ip)
{
    CAdapterInfo info;
    info.Init(false, false, true, false);
    int index = info.FindByIP(ip, false);
    if (index < 0)
        index = 0;
    AdapterNetworkPtr a = info.GetAdapter(index);
    return a ? a->GetMacAddress(1, 0) : std::wstring();
}

std::string GetFirstAdapterIP(CAdapterInfo& info, const std::string& fallback, bool useAddress)
{
    for (const auto& a : info.m_Adapters)
    {
        // DHCP adapters report their DHCP server unless useAddress is set. The first nonempty text
        // wins; otherwise the fallback is returned.
        const char* text = (a->m_bDhcpEnabled == 0 || useAddress) ? a->m_IPAddress.String : a->m_DhcpServer.String;
        if (*text)
            return text;
    }
    return fallback;
}

std::wstring GetFirstAdapterIP(CAdapterInfo& info, const std::wstring& fallback)
{
    // The wide form always reports the DHCP server for DHCP adapters.
    return s2ws(GetFirstAdapterIP(info, ws2s(fallback), false));
}

std::string GetFirstAdapterIP(const std::string& fallback, bool useAddress)
{
    // A fresh enumeration is built for each call.
    CAdapterInfo info;
    info.Init(false, false, true, false);
    return GetFirstAdapterIP(info, fallback, useAddress);
}

