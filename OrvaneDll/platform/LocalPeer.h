// Who owns the other end of a loopback TCP connection: the kernel names the
// owner uid of every socket (sock_diag, else the /proc/net/tcp table of the
// reader's network namespace), so a loopback service (the server's console,
// the client service's desktop link) can tell a peer run by root or by its
// own user from one run by any other local user.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

// The uid owning the socket whose local end is `peer` and whose remote end
// is `ours`; empty when the table holds no such socket (the peer is gone).
std::optional<uint32_t> LocalPeerUid(const boost::asio::ip::tcp::endpoint& peer,
                                     const boost::asio::ip::tcp::endpoint& ours);
// The same lookup in a table text in the /proc/net/tcp format.
std::optional<uint32_t> LocalPeerUidIn(const std::string& table, const boost::asio::ip::tcp::endpoint& peer,
                                       const boost::asio::ip::tcp::endpoint& ours);
