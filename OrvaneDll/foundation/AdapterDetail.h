// Small socket and text helpers shared by the adapter sources
// (AdapterInfo.cpp, AdapterRoute.cpp); not for other callers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace adapter_detail
{

// Copies at most size-1 characters and always terminates.
inline void CopyText(char* dst, size_t size, const char* src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

template <size_t N>
inline void CopyText(char (&dst)[N], const char* src)
{
    CopyText(dst, N, src);
}

// An IPv4 socket address of a host-order address, written through memcpy
// so no sockaddr_in is cast over the generic one.
inline void SetSockaddr(sockaddr& sa, uint32_t hostOrder)
{
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(hostOrder);
    memcpy(&sa, &sin, sizeof sin);
}

// The datagram socket the interface ioctls go through.
inline int OpenInetSocket()
{
    return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
}

}  // namespace adapter_detail
