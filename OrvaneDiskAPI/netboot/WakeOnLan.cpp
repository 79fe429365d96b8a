// Wake-on-LAN: the magic packet, broadcast three times to UDP 40000 from a
// socket of its own (no server lock: the sender blocks for about 300 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/stringformat.h"

std::vector<uint8_t> CDHCPserver::MakeWakePacket(const CMac& mac)
{
    std::vector<uint8_t> packet(kWakePacketSize, 0);
    std::memset(packet.data(), 0xFF, 6);
    for (size_t n = 0; n < 16; ++n)
        std::memcpy(packet.data() + 6 + n * CMac::kLength, mac.m_Mac, CMac::kLength);
    return packet;  // the last six bytes stay zero
}

bool CDHCPserver::PowerOnClient(const CMac& mac)
{
    if (mac == CMac())
        return false;
    char text[18];
    std::snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac.m_Mac[0], mac.m_Mac[1], mac.m_Mac[2],
                  mac.m_Mac[3], mac.m_Mac[4], mac.m_Mac[5]);
    std::string digits;
    for (const char* c = text; *c; ++c)
        if (*c != ':' && *c != '-')
            digits += *c;
    CMac target;
    if (digits.size() != 12 || !HexToByte(digits.c_str(), 12, target.m_Mac, CMac::kLength))
        return false;
    const std::vector<uint8_t> packet = MakeWakePacket(target);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakePort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    for (int n = 0; n < 3; ++n)
    {
        // A blocking socket: a full send buffer waits; an error ends this try.
        (void)::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
    return true;
}

bool CDHCPserver::PowerOnClient(const std::set<CMac>& macs)
{
    boost::asio::post(m_ioContext, [self = shared_from_this(), macs] {
        for (const CMac& mac : macs)
            self->PowerOnClient(mac);
    });
    return true;
}
