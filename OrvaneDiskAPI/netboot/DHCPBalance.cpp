// Peer servers: the own table of client boot states, the state packets
// that tell peers which clients this server knows and in what state, the
// tables learned from the peers' packets, and the rule that holds a reply
// back while a peer should answer first.
#include <cstring>

#include "OrvaneDiskAPI/netboot/DHCPserver.h"
#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/LogThrottle.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/stringlist.h"

namespace L = dhcp_layout;
namespace O = dhcp_option;
using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

namespace
{
// sname of a state packet, with its closing zero.
constexpr char kStateName[] = "orvanediskdhcpclientstate";
// The size counts the closing zero, so the 26-byte copy at 269 and compare at 320 also match that
// zero; a sname that only begins with these 25 letters does not match.
constexpr size_t kStateNameSize = sizeof(kStateName);  // 26
static_assert(kStateNameSize == 26);

// A state packet: header, 53 = 5 at 240, 253 = load at 243, 254 lists from 246.
constexpr size_t kStateLists = L::kOptions + 6;
// The lists stop 3 bytes before the buffer ends: room for 255 and two zeros.
constexpr size_t kStateListsEnd = L::kPacketSize - 3;
// An option is begun only with room for its header and one MAC.
constexpr size_t kMinListOption = 3 + CMac::kLength;
// 42 MACs are 252 bytes, and with the state byte the option length is 253, which still fits the
// one-byte length field.
constexpr size_t kMaxListMacs = 42;

// The caller must have checked that kLength bytes lie inside the option data.
CMac MacAt(const uint8_t* data)
{
    CMac mac;
    std::memcpy(mac.m_Mac, data, CMac::kLength);
    return mac;
}

// A zero MAC is never added to the own table, whether it is added directly or takes over an old
// entry.
bool IsZero(const CMac& mac)
{
    return mac == CMac();
}
}  // namespace

// ---- one server's table ----------------------------------------------------------

bool CDHCPserver::DHCP_SERVER_BALANCE_::CheckDHCPPacket(const PackPtr& pack, bool* full)
{
    // True means the caller drops the packet (a sequence already stored, or the generation is
    // full); false means it is new and should be parsed. The report time moves on every packet,
    // duplicates included, so a peer that only repeats itself still counts as present. Example: A1
    // and A2 are stored. A2 returns true, A3 is stored, and B1 resets everything and returns
    // false. After the reset, B1 is parsed into the now empty table.
    const uint32_t now = GetMonotonicMs();
    m_nLastReport = now;
    const uint32_t xid = LoadLE32(pack->m_Packet + L::kXid);
    const uint16_t sequence = LoadLE16(pack->m_Packet + L::kSecs);
    for (const PackPtr& stored : m_Packets)
    {
        if (LoadLE32(stored->m_Packet + L::kXid) != xid)
        {
            // A new generation replaces everything learned from the old one.
            m_Packets.clear();
            m_ClientStates.clear();
            m_nLoad = 0;
            m_nLastReport = now;
            m_Packets.push_back(pack);
            return false;
        }
    }
    for (const PackPtr& stored : m_Packets)
        if (LoadLE16(stored->m_Packet + L::kSecs) == sequence)
            return true;
    // A real generation of 64 packets would name over 12,000 computers; a
    // sender that goes on is kept from filling the packet pool.
    if (m_Packets.size() >= kMaxPeerPackets)
    {
        if (full)
            *full = true;
        return true;
    }
    m_Packets.push_back(pack);
    return false;
}

// True only when the table changed. Codes 0 to 2 set the state of a known MAC, 3 returns it to 0,
// 4 adds an unknown MAC at 0, 5 moves an entry from oldMac to mac with its state, and 6 removes
// it. Example: a client in state 2 given code 1 stays 2, and code 3 makes it 0. With code 5, an
// absent oldMac adds mac at 0; a mac already present keeps its own state while oldMac is still
// erased.
bool CDHCPserver::DHCP_SERVER_BALANCE_::ChangeClientState(const CMac& mac, int code, const CMac* oldMac)
{
    switch (code)
    {
    case 0:
    case 1:
    case 2:
    {
        const auto it = m_ClientStates.find(mac);
        if (it == m_ClientStates.end() || it->second == code)
            return false;
        if (code != 2 && it->second == 2)
            return false;  // super-user mode ends only with code 3
        it->second = code;
        return true;
    }
    case 3:
    {
        const auto it = m_ClientStates.find(mac);
        if (it == m_ClientStates.end() || it->second == 0)
            return false;
        it->second = 0;
        return true;
    }
    case 4:
        if (IsZero(mac) || m_ClientStates.count(mac))
            return false;
        m_ClientStates[mac] = 0;
        return true;
    case 5:
    {
        bool changed = false;
        int state = 0;
        if (oldMac)
        {
            const auto it = m_ClientStates.find(*oldMac);
            if (it != m_ClientStates.end())
            {
                state = it->second;
                m_ClientStates.erase(it);
                changed = true;
            }
        }
        if (!IsZero(mac) && !m_ClientStates.count(mac))
        {
            m_ClientStates[mac] = state;
            changed = true;
        }
        return changed;
    }
    case 6:
        return m_ClientStates.erase(mac) != 0;
    default:
        return false;
    }
}

void CDHCPserver::DHCP_SERVER_BALANCE_::UpdateLoad(std::vector<CMac>& booted, std::vector<CMac>& others,
                                                   std::vector<CMac>& superUser)
{
    booted.clear();
    others.clear();
    superUser.clear();
    for (const auto& [mac, state] : m_ClientStates)
    {
        if (state == 1)
            booted.push_back(mac);
        else if (state == 2)
            superUser.push_back(mac);
        else
            others.push_back(mac);
    }
    // Load is the booted share scaled to 0..255 and truncated. For example, 3 booted of 4 gives
    // 765 / 4 = 191.
    m_nLoad = m_ClientStates.empty() ? 0 : static_cast<uint8_t>(255u * booted.size() / m_ClientStates.size());
}

// ---- peer set-up -----------------------------------------------------------------

bool CDHCPserver::InitMutilServer()
{
    m_PeersByIP.clear();
    if (m_nAutoLoadBalance)
        return true;
    if (m_sMutilServerIP.empty())
        return false;
    for (const std::wstring& piece : SplitStrings2List(m_sMutilServerIP, L";"))
    {
        const uint32_t address = string2ip(piece).to_uint();
        if (address == 0 || address == 0x7F000001u || address == 0xFFFFFFFFu || IsServerSelfIP(address))
            continue;
        m_PeersByIP.emplace(address, BalancePtr());
    }
    return !m_PeersByIP.empty();
}

bool CDHCPserver::PeerMode() const
{
    return m_nAutoLoadBalance || !m_PeersByIP.empty();
}

// ---- own state packets -----------------------------------------------------------

int CDHCPserver::CreateClientListOption(const std::vector<CMac>& macs, size_t& position, uint8_t state, uint8_t* out,
                                        const uint8_t* end)
{
    // Writes as many client-list options as fit: code, length (MAC bytes + 1), state, then MACs.
    // `position` advances so the next packet resumes the same list. Example: with 100 bytes left,
    // room is 97, 16 MACs fit and the length byte is 97. Fewer than 9 bytes left ends the loop.
    // The return value is the number of bytes written.
    uint8_t* p = out;
    while (position < macs.size() && end - p >= static_cast<ptrdiff_t>(kMinListOption))
    {
        const size_t room = static_cast<size_t>(end - p) - 3;
        size_t bytes = room > 253 ? kMaxListMacs * CMac::kLength : room / CMac::kLength * CMac::kLength;
        bytes = std::min(bytes, (macs.size() - position) * CMac::kLength);
        p[0] = O::kClientList;
        p[1] = static_cast<uint8_t>(bytes + 1);
        p[2] = state;
        p += 3;
        for (size_t n = 0; n < bytes / CMac::kLength; ++n, ++position, p += CMac::kLength)
            std::memcpy(p, macs[position].m_Mac, CMac::kLength);
    }
    return static_cast<int>(p - out);
}

// Rebuilds the whole own generation. The xid holds the generation, taken from the clock, and secs
// holds the sequence 1, 2, ... Lists fill in the order booted, others, super-user, each continuing
// in the next packet where it stopped. An empty table yields no packets at all.
bool CDHCPserver::CreateClientStatePacket()
{
    m_Own.m_Packets.clear();
    std::vector<CMac> booted, others, superUser;
    m_Own.UpdateLoad(booted, others, superUser);
    const uint32_t generation = GetMonotonicMs();
    const struct
    {
        const std::vector<CMac>* m_pMacs;
        uint8_t m_nState;
    } lists[] = {{&booted, 1}, {&others, 0}, {&superUser, 2}};
    size_t positions[3] = {};
    auto left = [&] {
        for (int n = 0; n < 3; ++n)
            if (positions[n] < lists[n].m_pMacs->size())
                return true;
        return false;
    };
    uint16_t sequence = 0;
    while (left())
    {
        PackPtr pack = m_pPool->MakeNewObject();
        if (!pack)
            break;  // the packets made so far make up the generation
        uint8_t* p = pack->m_Packet;
        p[L::kOp] = L::kBootReply;
        p[L::kHtype] = 1;
        p[L::kHlen] = CMac::kLength;
        StoreLE32(p + L::kXid, generation);
        StoreLE16(p + L::kSecs, ++sequence);
        // Broadcast bit in the first flags byte.
        p[L::kFlags] = 0x80;
        std::memcpy(p + L::kChaddr, m_ServerMac.m_Mac, CMac::kLength);
        std::memcpy(p + L::kSname, kStateName, kStateNameSize);
        std::memcpy(p + L::kCookie, L::kMagicCookie, L::kCookieSize);
        uint8_t* o = p + L::kOptions;
        o[0] = O::kMessageType;
        o[1] = 1;
        o[2] = O::kAck;
        o[3] = O::kServerLoad;
        o[4] = 1;
        o[5] = m_Own.m_nLoad;
        // The lists start after option 53 (3 bytes) and option 253 (3 bytes).
        o = p + kStateLists;
        const uint8_t* end = p + kStateListsEnd;
        for (int n = 0; n < 3; ++n)
            o += CreateClientListOption(*lists[n].m_pMacs, positions[n], lists[n].m_nState, o, end);
        o[0] = O::kEnd;
        o[1] = 0;
        o[2] = 0;
        // Length runs through the end code and its two zero bytes.
        pack->m_nLength = static_cast<uint64_t>(o + 3 - p);
        pack->m_Endpoint = udp::endpoint(address_v4::broadcast(), kPort);
        m_Own.m_Packets.push_back(std::move(pack));
    }
    return true;
}

bool CDHCPserver::SendClientState_()
{
    bool all = true;
    for (const PackPtr& pack : m_Own.m_Packets)
        all = SendDHCPpack(pack, kSendCount) && all;
    return all;
}

bool CDHCPserver::OnChangeClientState(std::shared_ptr<CMac> mac, int code, std::shared_ptr<CMac> oldMac)
{
    std::unique_lock<boost::shared_mutex> lock(m_Mutex);
    if (!PeerMode() || !mac)
        return false;
    // The own table changes first, so the reparse below can keep peers' entries for a newly added
    // or renamed MAC.
    if (!m_Own.ChangeClientState(*mac, code, oldMac.get()))
        return false;
    // Peers' entries are kept only for MACs this server knows.
    if (code == 4 || code == 5 || code == 6)
        ParseClientStatePacketAll();
    CreateClientStatePacket();
    SendClientState_();
    return true;
}

// ---- peers' state packets --------------------------------------------------------

void CDHCPserver::ProcessDHCPClientState(int, const PackPtr& pack)
{
    // Peers are keyed by the MAC in chaddr, not by sender address, and at most kMaxPeers are kept.
    // Only a packet new to its generation is parsed and ties the sender's address to the peer.
    const uint8_t* p = pack->m_Packet;
    if (p[L::kOp] != L::kBootReply || std::memcmp(p + L::kSname, kStateName, kStateNameSize) != 0)
        return;
    const uint32_t sender = pack->m_Endpoint.address().is_v4() ? pack->m_Endpoint.address().to_v4().to_uint() : 0;
    if (IsServerSelfIP(sender))
        return;  // our own broadcast
    if (!m_nAutoLoadBalance && !m_PeersByIP.count(sender))
        return;
    const CMac peerMac = ChaddrMac(p);
    auto found = m_PeersByMac.find(peerMac);
    if (found == m_PeersByMac.end())
    {
        if (m_PeersByMac.size() >= kMaxPeers)
        {
            LogPeerDrop_(L"peer table full");
            return;
        }
        found = m_PeersByMac.emplace(peerMac, std::make_shared<DHCP_SERVER_BALANCE_>()).first;
    }
    const BalancePtr peer = found->second;
    bool full = false;
    if (peer->CheckDHCPPacket(pack, &full))
    {
        if (full)
            LogPeerDrop_(L"too many packets in one generation");
        return;
    }
    ParseClientStatePacket(*peer, pack);
    CheckDHCPRemoteIP(sender, peer);
}

bool CDHCPserver::ParseClientStatePacket(DHCP_SERVER_BALANCE_& peer, const PackPtr& pack)
{
    const uint8_t* p = pack->m_Packet;
    // Clamping the length keeps the option walk inside the buffer even when a longer length was
    // recorded.
    const size_t length = std::min<uint64_t>(pack->m_nLength, sizeof(pack->m_Packet));
    return DHCPEmunOptionField(p + L::kCookie, p + length, [&](uint8_t code, const uint8_t* data, uint8_t size) {
        return ParseDHCPOptionCallback(code, data, size, peer);
    });
}

// Each peer's states are rebuilt from its stored packets against the current own table; load is
// set again from those packets too.
bool CDHCPserver::ParseClientStatePacketAll()
{
    for (auto& [mac, peer] : m_PeersByMac)
    {
        peer->m_ClientStates.clear();
        for (const PackPtr& pack : peer->m_Packets)
            ParseClientStatePacket(*peer, pack);
    }
    return true;
}

bool CDHCPserver::ParseDHCPOptionCallback(uint8_t code, const uint8_t* data, uint8_t length,
                                          DHCP_SERVER_BALANCE_& peer)
{
    // Length must cover the state byte and at least one MAC. Example: length 13 gives (13 - 1) / 6
    // = 2 MACs, and a trailing partial MAC is ignored. A later entry for the same MAC overwrites
    // an earlier one.
    if (code == O::kClientList && length > CMac::kLength)
    {
        const int state = data[0];
        const size_t count = (length - 1u) / CMac::kLength;
        for (size_t n = 0; n < count; ++n)
        {
            const CMac mac = MacAt(data + 1 + n * CMac::kLength);
            if (m_Own.m_ClientStates.count(mac))
                peer.m_ClientStates[mac] = state;
        }
    }
    else if (code == O::kServerLoad && length == 1)
        peer.m_nLoad = data[0];
    // Always true, so the option walk goes on through the whole packet.
    return true;
}

// True only when a new address is added; a known address, including a configured one with an empty
// pointer, is just bound to this peer.
bool CDHCPserver::CheckDHCPRemoteIP(uint32_t hostAddress, const BalancePtr& peer)
{
    const auto found = m_PeersByIP.find(hostAddress);
    if (found != m_PeersByIP.end())
    {
        found->second = peer;
        return false;
    }
    if (m_PeersByIP.size() >= kMaxPeers)
    {
        LogPeerDrop_(L"peer address table full");
        return false;
    }
    m_PeersByIP.emplace(hostAddress, peer);
    ORVANE_LOG(L"DHCP add a new load balance server, IP:" << ip2wstring(hostAddress));
    // Replies already built may have been made without knowing this peer.
    ClearClientInfoCache();
    return true;
}

// The drop count and the last log tick live in members; LogThrottleDue decides whether this drop
// is written and gives the count for the message.
void CDHCPserver::LogPeerDrop_(const wchar_t* why)
{
    uint32_t times = 0;
    if (LogThrottleDue(m_nPeerDropLogTick, m_nPeerDrops, GetMonotonicMs(), kDropLogGapMs, times))
        ORVANE_LOG(L"ERROR!!! DHCP client state packet dropped, " << why << L", times:" << times);
}

// ---- the hold decision -----------------------------------------------------------

int CDHCPserver::DHCPpackWaitTime(int index, const PackPtr& pack, int count, int kind)
{
    // Returns how long the reply is held, and 0 means send now. Peers that never reported, or have
    // been silent for kPeerSilenceMs, are skipped. `own` is -1 for a client this server does not
    // know, so any live peer listing it wins. Example: own 0 and peer 1 holds; both 1 with own
    // load 191 against 64 also holds. The first winning peer decides.
    if (m_PeersByMac.empty())
        return 0;
    const CMac mac = ChaddrMac(pack->m_Packet);
    const auto ownEntry = m_Own.m_ClientStates.find(mac);
    const int own = ownEntry == m_Own.m_ClientStates.end() ? -1 : ownEntry->second;
    const uint32_t now = GetMonotonicMs();
    for (const auto& [peerMac, peer] : m_PeersByMac)
    {
        if (!peer || peer->m_nLastReport == 0 || ElapsedMs(peer->m_nLastReport, now) >= kPeerSilenceMs)
            continue;
        const auto entry = peer->m_ClientStates.find(mac);
        if (entry == peer->m_ClientStates.end())
            continue;
        const int theirs = entry->second;
        if (own < theirs || (own == theirs && m_Own.m_nLoad > peer->m_nLoad))
        {
            HoldReply_({now + kHoldMs, index, count, kind, pack});
            return static_cast<int>(kHoldMs);
        }
    }
    return 0;
}

// Appends come with due times now + kHoldMs, which never decrease, and a replacement keeps the
// earlier due time. So the queue stays ordered by due time, which OnDelaySend relies on by
// checking only the front.
void CDHCPserver::HoldReply_(HELD_REPLY held)
{
    // A client repeating its request while its reply waits replaces that
    // reply (the newer xid is the one it listens for); the first due time
    // stays, so that repeats cannot put the answer off.
    const CMac mac = ChaddrMac(held.m_pPack->m_Packet);
    for (HELD_REPLY& waiting : m_HeldReplies)
        if (waiting.m_nKind == held.m_nKind && ChaddrMac(waiting.m_pPack->m_Packet) == mac)
        {
            held.m_nDue = waiting.m_nDue;
            waiting = std::move(held);
            return;
        }
    m_HeldReplies.push_back(std::move(held));
}
