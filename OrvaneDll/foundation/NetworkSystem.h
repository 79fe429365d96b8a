// IPv4 addresses, socket endpoints and MAC addresses between their numeric
// and text forms, address validity tests, socket endpoint queries and a
// socket close that never raises.
//
// Outside sockets an IPv4 address is a uint32_t in host order (first dotted
// number in the most significant byte); address_v4 appears only at sockets.
// Nothing here throws: parsers give 0.0.0.0, false, port 0 or an unchanged
// CMac; endpoint queries give 0.0.0.0 port 0.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// ---- Addresses -------------------------------------------------------------

// Strict dotted-decimal IPv4 (inet_pton): four numbers 0-255 without leading
// zeros and nothing around them. Anything else gives 0.0.0.0.
boost::asio::ip::address_v4 string2ip(const std::string& text);
boost::asio::ip::address_v4 string2ip(const char* text);  // text must not be null
boost::asio::ip::address_v4 string2ip(const std::wstring& text);

// Dotted-decimal text of the address.
std::string ip2string(const boost::asio::ip::address_v4& address);
std::wstring ip2wstring(const boost::asio::ip::address_v4& address);
// The same for a host-order address.
std::wstring ip2wstring(uint32_t hostOrder);

// True when string2ip accepts the text. Pointers must not be null.
bool IsIPString(const std::string& text);
bool IsIPString(const char* text);
bool IsIPString(const std::wstring& text);
bool IsIPString(const wchar_t* text);

// True for 169.254.0.0/16 (link-local) only; the other private ranges do not
// count.
bool IsPrivateIP(uint32_t hostOrder);

// False for 0.0.0.0, 127.0.0.1, 255.255.255.255 and 169.254.0.0/16; true for
// every other address.
bool IsValidIP(uint32_t hostOrder);
bool IsValidIP(const boost::asio::ip::address_v4& address);

// The machine's host name; empty when it cannot be read.
std::string GetLocalHostName();
std::wstring GetLocalHostNameW();

// Reverse look-up (IPv4) of the address; the name is decoded from UTF-8.
// False, leaving `name` unchanged, when nothing is found.
bool GetRemoteHostName(uint32_t hostOrder, std::wstring& name);

// ---- Endpoints -------------------------------------------------------------

// "address:port", e.g. "192.168.1.10:3266"; empty for a non-IPv4 endpoint.
std::string FormatEndpoint(const boost::asio::ip::tcp::endpoint& endpoint);
std::string FormatEndpoint(const boost::asio::ip::udp::endpoint& endpoint);
std::wstring FormatEndpointW(const boost::asio::ip::tcp::endpoint& endpoint);
std::wstring FormatEndpointW(const boost::asio::ip::udp::endpoint& endpoint);

// The local (true) or remote (false) endpoint of the socket. On failure
// (socket not open, no peer) stores 0.0.0.0 port 0 and returns false.
template <class SocketT, class EndpointT>
bool GetSocketEndpoint_(SocketT& socket, EndpointT& endpoint, bool local)
{
    boost::system::error_code error;
    EndpointT found = local ? socket.local_endpoint(error) : socket.remote_endpoint(error);
    if (error) {
        endpoint = EndpointT(boost::asio::ip::address_v4::any(), 0);
        return false;
    }
    endpoint = found;
    return true;
}

boost::asio::ip::tcp::endpoint GetSocketEndpoint(boost::asio::ip::tcp::socket& socket, bool local);
boost::asio::ip::udp::endpoint GetSocketEndpoint(boost::asio::ip::udp::socket& socket, bool local);
bool GetSocketEndpoint(boost::asio::ip::tcp::socket& socket, boost::asio::ip::tcp::endpoint& endpoint,
                       bool local);
bool GetSocketEndpoint(boost::asio::ip::udp::socket& socket, boost::asio::ip::udp::endpoint& endpoint,
                       bool local);

// An address alone, or address ":" port where the port part holds decimal
// digits only (an empty port part is accepted).
bool IsEndpointString(const std::string& text);

// Address, optionally ":" port; without a port part the given default is
// used. A port part longer than two characters starting "0x"/"0X" is
// hexadecimal, else decimal; the value is cut to 16 bits. Not validated: a bad
// address gives 0.0.0.0, a bad port 0.
boost::asio::ip::tcp::endpoint string2endpoint(const std::string& text, unsigned short port);

// False when the socket is not open. Otherwise shuts both directions down,
// cancels pending operations (their handlers get operation_aborted), closes
// the socket and returns true; every error is ignored. Like any call on the
// socket it must be ordered with the others, the steps of a composed
// operation included (those start from the completion path, under no lock
// of the caller's): owners that close from another thread read and write
// one step at a time, each under the lock the close is made under.
bool CloseSocketSafe(boost::asio::ip::tcp::socket& socket);

// ---- Reads and writes in steps --------------------------------------------

// Drops the first `bytes` of the buffers, as a read or write step that moved
// them leaves the list; true when any bytes remain.
bool ConsumeBuffers(std::vector<boost::asio::mutable_buffer>& buffers, size_t bytes);

// Bytes one step moves at most unless its owner says otherwise, as each
// step of a composed operation does: the wire sees the writes it saw
// before, and a 64 KiB block with its message header in one write measured
// a third slower on loopback.
constexpr size_t kSocketStepBytes = 65536;

// The buffers of the next step: the first `limit` (or fewer) bytes of
// `buffers`. `step` is replaced (its storage kept).
void PrepareStep(const std::vector<boost::asio::mutable_buffer>& buffers,
                 std::vector<boost::asio::mutable_buffer>& step, size_t limit = kSocketStepBytes);

// The completion handler of one step of a read or write. A later step of
// the same read or write is a continuation, as a composed operation's are:
// asio then keeps its completion on the running thread's own queue instead
// of waking the reactor or another thread for it.
template <class F>
struct CSocketStep
{
    F m_Function;
    bool m_bContinuation;

    void operator()(const boost::system::error_code& error, size_t bytes) { m_Function(error, bytes); }
    friend bool asio_handler_is_continuation(CSocketStep* step) { return step->m_bContinuation; }
};

template <class F>
CSocketStep<std::decay_t<F>> SocketStep(F&& function, bool continuation)
{
    return {std::forward<F>(function), continuation};
}

// A read that failed took the socket's hang-up edge with it, and the reactor
// waits for edges: a new read on a socket already at its end would wait
// forever. Looks without waiting; true, with the error (end of stream or the
// socket's error), when the socket has reached its end or failed.
bool PeekSocketFailed(boost::asio::ip::tcp::socket& socket, boost::system::error_code& error);

// ---- MAC addresses ---------------------------------------------------------

// Six bytes in wire order; all zeros means no MAC is known. Ordered byte by
// byte, first byte first (key of the registry's and DHCP server's maps).
struct CMac {
    static constexpr size_t kLength = 6;

    unsigned char m_Mac[kLength] = {};

    // Parses "00:1A:2B:3C:4D:5E" (":" or "-" at each separator position,
    // mixing allowed), "001A2B3C4D5E", or the empty text (all zeros). Any
    // other text leaves the value exactly as it was.
    CMac& operator=(const std::wstring& text);

    bool operator==(const CMac& other) const;
    bool operator!=(const CMac& other) const { return !(*this == other); }
    bool operator<(const CMac& other) const;
};
static_assert(sizeof(CMac) == CMac::kLength, "CMac is the six bytes only");

// Zeroes `mac`, then takes the hardware address of the first /proc/net/arp
// line for the address. True when the MAC is then non-zero.
bool GetRemoteMac(uint32_t hostOrder, CMac& mac);

// "00:1A:2B:3C:4D:5E" (upper-case hex, ":" separated), the form records and
// logs write; empty for the all-zero MAC (no MAC known), as CMac reads it back.
std::wstring mac2wstring(const CMac& mac);

// The text trimmed of white space, upper-cased, every ":" turned into "-".
// Not validated. The pointer must not be null.
std::wstring FormatMac(const std::wstring& text);
std::wstring FormatMac(const wchar_t* text);
