// IPv4, endpoint and MAC helpers over asio and the C resolver.
#include "OrvaneDll/foundation/NetworkSystem.h"

#include "OrvaneDll/foundation/stringsystem.h"

#include <boost/asio/error.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

using boost::asio::ip::address_v4;
using boost::asio::ip::tcp;
using boost::asio::ip::udp;

namespace {

constexpr uint32_t kLinkLocalNet = 0xA9FE0000;   // 169.254.0.0
constexpr uint32_t kLinkLocalMask = 0xFFFF0000;  // /16
constexpr uint32_t kLoopback = 0x7F000001;       // 127.0.0.1
constexpr uint32_t kBroadcast = 0xFFFFFFFF;
constexpr size_t kHostNameBuffer = 1024;

// 17-character MAC text: pairs at 0, 3, ... 15, separators at 2, 5, ... 14.
constexpr size_t kMacTextSeparated = 17;
constexpr size_t kMacTextPlain = 12;

bool ParseIPv4(const char* text, in_addr& out)
{
    // inet_pton returns 1 only when the whole text is a dotted quad; any other result, 0 for bad
    // text, counts as failure for string2ip and IsIPString alike.
    return inet_pton(AF_INET, text, &out) == 1;
}

template <class EndpointT>
std::string FormatEndpoint_(const EndpointT& endpoint)
{
    if (!endpoint.address().is_v4())
        return std::string();
    return string_format("%s:%d", ip2string(endpoint.address().to_v4()).c_str(),
                         static_cast<int>(endpoint.port()));
}

// Value of one hex character in either case; -1 marks any other character so the MAC parser
// rejects the whole text.
int MacHexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

}  // namespace

// ---- Addresses -------------------------------------------------------------

address_v4 string2ip(const std::string& text)
{
    // inet_pton stops at the first 0 byte; text with one inside is not an
    // address, whatever its prefix says.
    if (text.find('\0') != std::string::npos)
        return address_v4::any();
    return string2ip(text.c_str());
}

address_v4 string2ip(const char* text)
{
    in_addr address{};
    if (text == nullptr || !ParseIPv4(text, address))
        return address_v4::any();
    return address_v4(ntohl(address.s_addr));
}

address_v4 string2ip(const std::wstring& text)
{
    return string2ip(ws2s(text));
}

std::string ip2string(const address_v4& address)
{
    in_addr raw{};
    raw.s_addr = htonl(address.to_uint());
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &raw, text, sizeof(text)) == nullptr)
        return std::string();
    return text;
}

std::wstring ip2wstring(const address_v4& address)
{
    return s2ws(ip2string(address));
}

std::wstring ip2wstring(uint32_t hostOrder)
{
    return ip2wstring(address_v4(hostOrder));
}

bool IsIPString(const std::string& text)
{
    in_addr address{};
    return text.find('\0') == std::string::npos && ParseIPv4(text.c_str(), address);
}

bool IsIPString(const char* text)
{
    in_addr address{};
    return text != nullptr && ParseIPv4(text, address);
}

bool IsIPString(const std::wstring& text)
{
    // A text the locale cannot convert is empty after ws2s, and so refused.
    return IsIPString(ws2s(text));
}

bool IsIPString(const wchar_t* text)
{
    return text != nullptr && IsIPString(std::wstring(text));
}

bool IsPrivateIP(uint32_t hostOrder)
{
    return (hostOrder & kLinkLocalMask) == kLinkLocalNet;
}

bool IsValidIP(uint32_t hostOrder)
{
    if (hostOrder == 0 || hostOrder == kLoopback || hostOrder == kBroadcast)
        return false;
    return !IsPrivateIP(hostOrder);
}

bool IsValidIP(const address_v4& address)
{
    return IsValidIP(address.to_uint());
}

std::string GetLocalHostName()
{
    char name[kHostNameBuffer] = {};
    // One byte less than the zeroed buffer is offered, so the last byte stays NUL even when a long
    // name is cut short.
    if (gethostname(name, sizeof(name) - 1) != 0)
        return std::string();
    return name;
}

std::wstring GetLocalHostNameW()
{
    return s2ws(GetLocalHostName());
}

bool GetRemoteHostName(uint32_t hostOrder, std::wstring& name)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(hostOrder);
    char host[NI_MAXHOST] = {};
    // getnameinfo is the reentrant reverse look-up; NI_NAMEREQD makes "no
    // name" a failure instead of handing back the dotted address.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&address), sizeof(address), host, sizeof(host),
                    nullptr, 0, NI_NAMEREQD) != 0)
        return false;
    name = utf82ws(host);
    return true;
}

// ---- Endpoints -------------------------------------------------------------

std::string FormatEndpoint(const tcp::endpoint& endpoint)
{
    return FormatEndpoint_(endpoint);
}

std::string FormatEndpoint(const udp::endpoint& endpoint)
{
    return FormatEndpoint_(endpoint);
}

std::wstring FormatEndpointW(const tcp::endpoint& endpoint)
{
    return s2ws(FormatEndpoint(endpoint));
}

std::wstring FormatEndpointW(const udp::endpoint& endpoint)
{
    return s2ws(FormatEndpoint(endpoint));
}

tcp::endpoint GetSocketEndpoint(tcp::socket& socket, bool local)
{
    tcp::endpoint endpoint;
    GetSocketEndpoint_(socket, endpoint, local);
    return endpoint;
}

udp::endpoint GetSocketEndpoint(udp::socket& socket, bool local)
{
    udp::endpoint endpoint;
    GetSocketEndpoint_(socket, endpoint, local);
    return endpoint;
}

bool GetSocketEndpoint(tcp::socket& socket, tcp::endpoint& endpoint, bool local)
{
    return GetSocketEndpoint_(socket, endpoint, local);
}

bool GetSocketEndpoint(udp::socket& socket, udp::endpoint& endpoint, bool local)
{
    return GetSocketEndpoint_(socket, endpoint, local);
}

bool IsEndpointString(const std::string& text)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return IsIPString(text);
    return IsIPString(text.substr(0, colon)) && string_is_digit(text.substr(colon + 1));
}

tcp::endpoint string2endpoint(const std::string& text, unsigned short port)
{
    const size_t colon = text.find(':');
    if (colon == std::string::npos)
        return tcp::endpoint(string2ip(text), port);
    const std::string portText = text.substr(colon + 1);
    // Hex needs at least one digit after the prefix: "0x1F90" is read in base 16 as 8080, while
    // "0x" alone stays base 10 and gives 0.
    const bool hex = portText.size() > 2 && portText[0] == '0' && (portText[1] == 'x' || portText[1] == 'X');
    const unsigned long value = std::strtoul(portText.c_str(), nullptr, hex ? 16 : 10);
    // strtoul stops at the first bad character and gives 0 when there is no digit, so "a" gives
    // port 0; values past 16 bits wrap, e.g. 70000 becomes 4464.
    return tcp::endpoint(string2ip(text.substr(0, colon)), static_cast<unsigned short>(value & 0xFFFF));
}

bool CloseSocketSafe(tcp::socket& socket)
{
    if (!socket.is_open())
        return false;
    // All three calls use the error_code overloads, so a socket the peer already reset is still
    // closed without an exception.
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.cancel(ignored);
    socket.close(ignored);
    return true;
}

bool ConsumeBuffers(std::vector<boost::asio::mutable_buffer>& buffers, size_t bytes)
{
    size_t whole = 0;
    // Whole buffers the count fully covers are counted first; e.g. sizes 100 and 200 with 150
    // bytes moved drop the first buffer and leave 50 bytes to take off the start of the second,
    // which keeps its last 150.
    while (whole < buffers.size() && bytes >= buffers[whole].size())
        bytes -= buffers[whole++].size();
    buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(whole));
    if (!buffers.empty())
        buffers.front() += bytes;
    // Empty buffers left at the end move nothing more.
    while (!buffers.empty() && buffers.back().size() == 0)
        buffers.pop_back();
    return !buffers.empty();
}

void PrepareStep(const std::vector<boost::asio::mutable_buffer>& buffers,
                 std::vector<boost::asio::mutable_buffer>& step, size_t limit)
{
    step.clear();
    size_t room = limit;
    for (const boost::asio::mutable_buffer& buffer : buffers)
    {
        if (room == 0)
            break;
        // Each step buffer points into the caller's memory; with the default limit, two 40000-byte
        // buffers give a step of 40000 and 25536 bytes.
        const size_t size = std::min(room, buffer.size());
        step.emplace_back(buffer.data(), size);
        room -= size;
    }
}

bool PeekSocketFailed(tcp::socket& socket, boost::system::error_code& error)
{
    char byte = 0;
    // MSG_PEEK leaves any byte queued for the real read, and MSG_DONTWAIT keeps the check from
    // blocking.
    const ssize_t got = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0)
        return false;
    // A zero return means the peer shut down its sending side, reported as end of stream.
    if (got == 0)
    {
        error = boost::asio::error::eof;
        return true;
    }
    // No data yet, or an interrupted call, says nothing about the socket's state, so neither
    // counts as failed.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return false;
    error = boost::system::error_code(errno, boost::asio::error::get_system_category());
    return true;
}

// ---- MAC addresses ---------------------------------------------------------

CMac& CMac::operator=(const std::wstring& text)
{
    if (text.empty()) {
        std::memset(m_Mac, 0, sizeof(m_Mac));
        return *this;
    }
    size_t step;
    // Stride 3 for separated text, 2 for plain; any other length is rejected before any character
    // is read.
    if (text.size() == kMacTextSeparated)
        step = 3;
    else if (text.size() == kMacTextPlain)
        step = 2;
    else
        return *this;

    // Parse into a copy so a bad character leaves the old value whole.
    unsigned char parsed[kLength];
    for (size_t i = 0; i < kLength; ++i) {
        const size_t pos = i * step;
        const int high = MacHexValue(text[pos]);
        const int low = MacHexValue(text[pos + 1]);
        if (high < 0 || low < 0)
            return *this;
        // The separator after the last pair would sit at index 17, past the text, so it is checked
        // only for the first five pairs.
        if (step == 3 && i + 1 < kLength && text[pos + 2] != L':' && text[pos + 2] != L'-')
            return *this;
        // Two nibbles make one byte: "1A" gives 1 and 10, so (1 << 4) | 10 = 0x1A.
        parsed[i] = static_cast<unsigned char>((high << 4) | low);
    }
    std::memcpy(m_Mac, parsed, sizeof(m_Mac));
    return *this;
}

bool CMac::operator==(const CMac& other) const
{
    return std::memcmp(m_Mac, other.m_Mac, kLength) == 0;
}

std::wstring mac2wstring(const CMac& mac)
{
    static const CMac zero{};
    // Zero maps to empty text, so the output fed back through CMac::operator= restores the
    // all-zero value.
    if (mac == zero)
        return std::wstring();
    return wstring_format(L"%02X:%02X:%02X:%02X:%02X:%02X", mac.m_Mac[0], mac.m_Mac[1], mac.m_Mac[2], mac.m_Mac[3],
                          mac.m_Mac[4], mac.m_Mac[5]);
}

bool CMac::operator<(const CMac& other) const
{
    // memcmp compares as unsigned char, first byte first.
    return std::memcmp(m_Mac, other.m_Mac, kLength) < 0;
}

bool GetRemoteMac(uint32_t hostOrder, CMac& mac)
{
    // Cleared first, so the result stays zero unless a matching line's hardware field parses.
    std::memset(mac.m_Mac, 0, sizeof(mac.m_Mac));
    FILE* arp = std::fopen("/proc/net/arp", "r");
    if (arp == nullptr)
        return false;
    const std::string wanted = ip2string(address_v4(hostOrder));
    char line[128];
    while (std::fgets(line, sizeof(line), arp) != nullptr) {
        // Widths 16 and 18 in the format leave one byte for the NUL in each array.
        char ip[17] = {};
        char hw[19] = {};
        // Lines with fewer than two fields are skipped; the column header line parses, but its
        // first field never equals a dotted address.
        if (std::sscanf(line, "%16s %*s %*s %18s %*s %*s[^\n ]", ip, hw) < 2)
            continue;
        if (wanted == ip) {
            // Goes through CMac::operator=, so a hardware field that is not a 17- or 12-character
            // MAC leaves the zeros and the function returns false.
            mac = s2ws(hw);
            break;
        }
    }
    std::fclose(arp);
    return !(mac == CMac{});
}

std::wstring FormatMac(const std::wstring& text)
{
    size_t first = 0;
    size_t last = text.size();
    while (first < last && std::iswspace(static_cast<wint_t>(text[first])))
        ++first;
    while (last > first && std::iswspace(static_cast<wint_t>(text[last - 1])))
        --last;
    std::wstring out = text.substr(first, last - first);
    for (wchar_t& c : out) {
        // Only ASCII lower-case letters are upper-cased, so " 00:1a:2b:3c:4d:5e" becomes
        // "00-1A-2B-3C-4D-5E".
        if (c >= L'a' && c <= L'z')
            c = static_cast<wchar_t>(c - L'a' + L'A');
        else if (c == L':')
            c = L'-';
    }
    return out;
}

std::wstring FormatMac(const wchar_t* text)
{
    // A null pointer is treated as empty text and gives empty output.
    return FormatMac(std::wstring(text != nullptr ? text : L""));
}
