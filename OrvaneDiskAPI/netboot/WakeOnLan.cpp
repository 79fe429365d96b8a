// Wake-on-LAN: the magic packet, broadcast kWakeRounds times to UDP 40000
// from a socket of its own (no server lock: the sender blocks for about
// 300 ms). Many machines share the rounds, so one call never blocks its
// thread longer than the rounds' pauses and its bounded sends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/post.hpp>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/stringformat.h"

namespace
{
// The MAC as its text and back: what cannot be written as 12 hex digits
// is no target.
bool CheckedMac(const CMac& mac, CMac& target)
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
    return digits.size() == 12 && HexToByte(digits.c_str(), 12, target.m_Mac, CMac::kLength);
}
}  // namespace

std::vector<uint8_t> CDHCPserver::MakeWakePacket(const CMac& mac)
{
    std::vector<uint8_t> packet(kWakePacketSize, 0);
    std::memset(packet.data(), 0xFF, 6);
    for (size_t n = 0; n < 16; ++n)
        std::memcpy(packet.data() + 6 + n * CMac::kLength, mac.m_Mac, CMac::kLength);
    return packet;  // the last six bytes stay zero
}

void CDHCPserver::SendWakeRounds(const std::vector<CMac>& macs)
{
    if (macs.empty())
        return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    // A blocking socket: a full send buffer waits, but not for ever.
    timeval timeout{};
    timeout.tv_sec = kWakeSendTimeoutMs / 1000;
    timeout.tv_usec = (kWakeSendTimeoutMs % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWakePort);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    std::vector<std::vector<uint8_t>> packets;
    packets.reserve(macs.size());
    for (const CMac& mac : macs)
        packets.push_back(MakeWakePacket(mac));
    bool stuck = false;
    for (int round = 0; round < kWakeRounds && !stuck; ++round)
    {
        // An error ends this machine's try of the round; a send buffer that
        // stays full for the whole timeout ends the call, so that a stuck
        // network costs one timeout and not one per packet.
        for (const std::vector<uint8_t>& packet : packets)
            if (::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) < 0 &&
                (errno == EAGAIN || errno == EWOULDBLOCK))
            {
                stuck = true;
                break;
            }
        m_Sleep(kWakeGapMs);
    }
    ::close(fd);
}

bool CDHCPserver::PowerOnClient(const CMac& mac)
{
    CMac target;
    if (!CheckedMac(mac, target))
        return false;
    SendWakeRounds({target});
    return true;
}

bool CDHCPserver::PowerOnClient(const std::set<CMac>& macs)
{
    std::vector<CMac> targets;
    for (const CMac& mac : macs)
    {
        CMac target;
        if (CheckedMac(mac, target))
            targets.push_back(target);
    }
    boost::asio::post(m_ioContext, [self = shared_from_this(), targets = std::move(targets)] {
        self->SendWakeRounds(targets);
    });
    return true;
}
