// CDHCPserver: the lease-less DHCP/PXE responder on UDP 67. It answers only
// the computers the registry knows (or adds) through the client-info
// callback, names the boot program for each firmware and boot stage, hands
// out the iSCSI root path, caches its replies per client, picks the next
// server of a multi-homed host, agrees with peer servers on who answers
// first, and wakes machines with Wake-on-LAN.
//
// Sources: DHCPserver.cpp (start, stop, sockets, receive and send),
// DHCPRequest.cpp (validation, option walk, client records),
// DHCPReply.cpp (replies, boot-file choice, next server, held replies),
// DHCPBalance.cpp (peer servers and their state packets), WakeOnLan.cpp.
//
// Every entry point takes m_Mutex exclusively; names ending in an
// underscore and the protected operations expect it held, except the
// Wake-on-LAN senders, which take no lock. Always held by a shared pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "OrvaneDiskAPI/netboot/MemPool.h"
#include "OrvaneDiskAPI/netboot/dhcp.h"
#include "OrvaneDll/foundation/DeadlineTimer.h"

class CDHCPserver : public std::enable_shared_from_this<CDHCPserver>
{
public:
    using PackPtr = std::shared_ptr<dhcp_pack_info>;
    using SocketPtr = std::shared_ptr<boost::asio::ip::udp::socket>;
    // (code, data, length) of one option; false ends the walk.
    using OptionVisitor = std::function<bool(uint8_t, const uint8_t*, uint8_t)>;
    using OptionMap = std::map<uint8_t, std::pair<const uint8_t*, uint8_t>>;
    using StateMap = std::map<CMac, int>;
    // Pauses the calling thread for the given milliseconds.
    using SleepFunc = std::function<void(uint32_t)>;

    static constexpr uint16_t kPort = 67;
    static constexpr int kMaxServers = S_DHCP_Param::kMaxServers;
    static constexpr int kReceivesPerSocket = 30;
    static constexpr int kBindTries = 30;
    static constexpr int kReplyKinds = 5;
    static constexpr uint32_t kLeaseSeconds = 2592000;  // 30 days
    static constexpr uint32_t kHoldMs = 500;
    static constexpr uint32_t kTickMs = 250;
    static constexpr uint32_t kBroadcastTicks = 240;  // every 60 s
    static constexpr uint32_t kPeerSilenceMs = 180000;
    static constexpr int kSendCount = 2;
    static constexpr int kBootpSendCount = 26;
    static constexpr uint16_t kWakePort = 40000;
    static constexpr size_t kWakePacketSize = 108;
    // Each machine gets kWakeRounds packets kWakeGapMs apart, however many
    // machines one call wakes: the pauses come per round, not per machine.
    static constexpr int kWakeRounds = 3;
    static constexpr uint32_t kWakeGapMs = 100;
    // A send that would block waits at most this long.
    static constexpr uint32_t kWakeSendTimeoutMs = 1000;
    // Peers and their packets come off the network: both tables are bounded.
    static constexpr size_t kMaxPeers = 64;
    static constexpr size_t kMaxPeerPackets = 64;  // stored per peer and generation
    // A dropped state packet or a failed request is logged at most this often.
    static constexpr uint32_t kDropLogGapMs = 10000;
    // Value bytes an option can carry (its length is one byte).
    static constexpr size_t kMaxOptionValue = 255;

    // Reply kinds: plain BOOTP, offer, acknowledge, iPXE offer, iPXE acknowledge.
    enum ReplyKind { kBootp = 0, kOffer = 1, kAck = 2, kIpxeOffer = 3, kIpxeAck = 4 };

    // One client: the registry's record and a cached reply per kind.
    struct DHCP_CLIENT_CACHE : DHCP_CLIENT_INFO
    {
        PackPtr m_Replies[kReplyKinds];
    };
    using CachePtr = std::shared_ptr<DHCP_CLIENT_CACHE>;

    // One server's view of its clients: the own one or a peer's.
    struct DHCP_SERVER_BALANCE_
    {
        uint32_t m_nLastReport = 0;  // monotonic ms of the last state packet; 0 never
        uint8_t m_nLoad = 0;
        std::list<PackPtr> m_Packets;
        StateMap m_ClientStates;

        size_t PacketCount() const { return m_Packets.size(); }
        // Stores the packet unless it repeats one of this generation; true for
        // a repeat, and for a packet dropped because its generation already
        // holds kMaxPeerPackets (then `full` is set).
        bool CheckDHCPPacket(const PackPtr& pack, bool* full = nullptr);
        // Applies a state change code; true when the table changed.
        bool ChangeClientState(const CMac& mac, int code, const CMac* oldMac);
        // Sorts the table into state 1, state 0 (and every other) and state 2,
        // and computes the load.
        void UpdateLoad(std::vector<CMac>& booted, std::vector<CMac>& others, std::vector<CMac>& superUser);
    };
    using BalancePtr = std::shared_ptr<DHCP_SERVER_BALANCE_>;

    // One reply waiting for its peer to answer first; at most one per
    // client MAC and reply kind.
    struct HELD_REPLY
    {
        uint32_t m_nDue = 0;  // monotonic ms
        int m_nSocket = 0;
        int m_nCount = 0;
        int m_nKind = 0;
        PackPtr m_pPack;
    };

    explicit CDHCPserver(boost::asio::io_context& io);
    ~CDHCPserver();
    CDHCPserver(const CDHCPserver&) = delete;
    CDHCPserver& operator=(const CDHCPserver&) = delete;

    // Binds every configured address and starts serving; false when none bound.
    bool init(const S_DHCP_Param& param);
    // Closes the sockets and clears the client, peer and held state.
    void Stop();

    // The registry's hooks: a computer's DHCP data changed; a boot state changed.
    bool OnDelClientInfo(std::shared_ptr<DHCP_CLIENT_INFO> info);
    bool OnChangeClientState(std::shared_ptr<CMac> mac, int code, std::shared_ptr<CMac> oldMac);

    // Wake-on-LAN, three broadcasts to UDP 40000 about 100 ms apart. The
    // set form posts the work to the server's I/O service and returns at once.
    bool PowerOnClient(const CMac& mac);
    bool PowerOnClient(const std::set<CMac>& macs);
    // The 108-byte magic packet: FF six times, the MAC sixteen times, six zeros.
    static std::vector<uint8_t> MakeWakePacket(const CMac& mac);

    // Walks the options behind the cookie up to `end`; false when there is no
    // cookie or the visitor stops the walk.
    static bool DHCPEmunOptionField(const uint8_t* cookie, const uint8_t* end, const OptionVisitor& visitor);
    // The options of a packet by code; the first of a repeated code is kept.
    static bool DHCPGetOptionFields(const uint8_t* cookie, const uint8_t* end, OptionMap& options);

    // Host-order addresses of the peer servers known now, ascending.
    std::vector<uint32_t> PeerServerIPs()
    {
        std::shared_lock<boost::shared_mutex> lock(m_Mutex);
        std::vector<uint32_t> ips;
        for (const auto& peer : m_PeersByIP)
            ips.push_back(peer.first);
        return ips;
    }

protected:
    // ---- start, sockets, receive and send (DHCPserver.cpp)
    void UseParam_(const S_DHCP_Param& param);
    bool bindip(uint32_t hostAddress, SocketPtr& socket, const std::string& adapter);
    bool start_receive(int index);
    bool start_receive();
    void handle_receive(int index, const SocketPtr& socket, const PackPtr& pack,
                        const boost::system::error_code& error, size_t bytes);
    // The request's reply, sent or held; what throws is logged and dropped.
    void Answer_(int index, const PackPtr& pack);
    // A request or re-arm that threw, logged at most every kDropLogGapMs.
    void LogFailure_(const wchar_t* what, const char* why);
    void handle_send(const PackPtr& pack);
    bool SendDHCPpack_(int index, const PackPtr& pack, const boost::asio::ip::udp::endpoint& to, int count);
    bool SendDHCPpack(const PackPtr& pack, int count);
    bool SendDHCPpack(int index, const PackPtr& pack, int count);
    bool SendDHCPpackWait(int index, const PackPtr& pack, int count, int kind);
    void CloseSockets_();
    // Everything a running server holds but its next-server map: sockets,
    // client cache, peer tables, held replies and the timer.
    void Reset_();
    // Bound address k in host order.
    uint32_t ServerIP(int k) const;
    bool IsServerSelfIP(uint32_t hostAddress) const;

    // ---- requests (DHCPRequest.cpp)
    // The first hlen bytes of chaddr, at most six.
    static CMac ChaddrMac(const uint8_t* packet);
    // `kind`, when given, receives the reply's kind.
    PackPtr ProcessDHCPMessage(int index, const PackPtr& pack, int* kind = nullptr);
    CachePtr DHCP_StaticAssignation(const uint8_t* packet, const OptionMap& options);
    bool OnDelClientMAC(const CMac& mac);
    void ClearClientInfoCache();

    // ---- replies (DHCPReply.cpp)
    PackPtr CreateDHCPPacketCache(int kind, const PackPtr& request, const CachePtr& client, bool uefi);
    int DHCPOptionsReply(uint8_t* packet, int kind, int fileSize, DHCP_CLIENT_CACHE& client);
    uint32_t GetTFTPServer(const CMac& mac, uint32_t preferred, uint32_t clientIP, uint32_t clientMask);
    // Index into the boot-file table for this client and kind, -1 for none.
    int ChooseBootFile(int kind, const DHCP_CLIENT_INFO& client, bool uefi) const;
    int DHCPpackWaitTime(int index, const PackPtr& pack, int count, int kind);
    // Appends to the held list, or replaces the entry of the same MAC and kind.
    void HoldReply_(HELD_REPLY held);
    bool OnDelaySend();

    // ---- peer servers (DHCPBalance.cpp)
    bool InitMutilServer();
    bool PeerMode() const;
    bool CreateClientStatePacket();
    static int CreateClientListOption(const std::vector<CMac>& macs, size_t& position, uint8_t state, uint8_t* out,
                                      const uint8_t* end);
    bool SendClientState_();
    void ProcessDHCPClientState(int index, const PackPtr& pack);
    bool ParseClientStatePacket(DHCP_SERVER_BALANCE_& peer, const PackPtr& pack);
    bool ParseClientStatePacketAll();
    bool ParseDHCPOptionCallback(uint8_t code, const uint8_t* data, uint8_t length, DHCP_SERVER_BALANCE_& peer);
    bool CheckDHCPRemoteIP(uint32_t hostAddress, const BalancePtr& peer);
    // A state packet dropped for a full table, logged at most every kDropLogGapMs.
    void LogPeerDrop_(const wchar_t* why);

    // ---- Wake-on-LAN (WakeOnLan.cpp)
    // kWakeRounds rounds, each one packet per MAC in order, then a pause.
    void SendWakeRounds(const std::vector<CMac>& macs);

    std::weak_ptr<CDHCPserver> m_pSelf;
    boost::asio::io_context& m_ioContext;
    std::string m_sHostname;

    uint32_t m_dwServerIPs[kMaxServers] = {};  // network order; the first m_nServerCount are bound
    uint32_t m_dwMask = 0;                     // network order, likewise the next three
    uint32_t m_dwGateway = 0;
    uint32_t m_dwDns1 = 0;
    uint32_t m_dwDns2 = 0;
    std::string m_sAdapterNames[kMaxServers];
    int m_nServerCount = 0;

    std::string m_BootFileNames[kDHCPBootFileCount];  // copies: the caller's pointers may not outlive init
    int m_BootFileSizes[kDHCPBootFileCount] = {};
    int m_nAutoLoadBalance = 0;
    int m_bShowLogo = 0;
    CMac m_ServerMac;
    std::string m_sRootPath;
    std::wstring m_sMutilServerIP;

    std::function<int(DHCP_CLIENT_INFO*)> m_fnClientInfo;
    std::function<int(StateMap&)> m_fnClientState;
    std::function<void(const CMac&)> m_fnFirmwareDhcp;

    std::shared_ptr<MemPool<dhcp_pack_info>> m_pPool;
    boost::shared_mutex m_Mutex;
    std::vector<SocketPtr> m_Sockets;

    std::map<CMac, uint32_t> m_NextServers;  // MAC to bound-address index
    uint32_t m_nRoundRobin = 0;

    std::map<CMac, CachePtr> m_ClientCache;

    std::map<CMac, BalancePtr> m_PeersByMac;
    std::map<uint32_t, BalancePtr> m_PeersByIP;  // host order; empty record until heard
    DHCP_SERVER_BALANCE_ m_Own;

    std::list<HELD_REPLY> m_HeldReplies;
    std::shared_ptr<CDeadlineTimerSafe<CDHCPserver, boost::shared_mutex>> m_pTimer;
    uint32_t m_nTicks = 0;

    // Throttles of the entries for dropped state packets and failed requests.
    std::atomic<uint32_t> m_nPeerDropLogTick{0}, m_nPeerDrops{0};
    std::atomic<uint32_t> m_nFailLogTick{0}, m_nFails{0};

    // The pause after a failed bind try and between wake rounds; tests replace it.
    SleepFunc m_Sleep;
};
