// The server object itself: start and stop, one socket per bound address,
// the receive loop that keeps 30 receives outstanding on every socket, and
// the datagram sends.
#include "OrvaneDiskAPI/netboot/DHCPserver.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "OrvaneDll/foundation/Endian.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/LogThrottle.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/foundation/stringconvert.h"

using boost::asio::ip::address_v4;
using boost::asio::ip::udp;

namespace
{
// Boost reports error messages in UTF-8; the log macros take wide strings, so the message is
// converted first.
std::wstring ErrorText(const boost::system::error_code& error)
{
    return utf82ws(error.message());
}

// This is the default m_Sleep. It blocks the calling thread, so a bind retry inside init stalls
// init for that long.
void RealSleep(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

// The pool and the timer are created here, and the timer is given m_Mutex. init later calls
// weak_from_this and start_receive calls shared_from_this, so the object must already be owned by
// a shared pointer before init.
CDHCPserver::CDHCPserver(boost::asio::io_context& io)
    : m_ioContext(io),
      m_pPool(std::make_shared<MemPool<dhcp_pack_info>>()),
      m_pTimer(std::make_shared<CDeadlineTimerSafe<CDHCPserver, boost::shared_mutex>>(io, m_Mutex)),
      m_Sleep(&RealSleep)
{
}

CDHCPserver::~CDHCPserver()
{
    // A pending wait may outlive us; it must find no callback.
    m_pTimer->m_Callback = nullptr;
    // Each armed receive and send holds a shared pointer to the server, so the destructor runs
    // only after all of them have completed. What remains to close are sockets that have no
    // receive armed.
    m_pTimer->Cancel();
    CloseSockets_();
}

// k is not checked. Callers keep it below m_nServerCount, because entries past that count are zero
// after init.
uint32_t CDHCPserver::ServerIP(int k) const
{
    return ntohl(m_dwServerIPs[k]);
}

// Only the bound slots are compared, and hostAddress must be in host order. Before any init the
// count is 0, so the result is false.
bool CDHCPserver::IsServerSelfIP(uint32_t hostAddress) const
{
    for (int k = 0; k < m_nServerCount; ++k)
        if (ServerIP(k) == hostAddress)
            return true;
    return false;
}

void CDHCPserver::UseParam_(const S_DHCP_Param& param)
{
    // A negative count becomes 0 and one above kMaxServers becomes kMaxServers. The loop then
    // zeroes every slot past the count, so nothing from an earlier init lingers.
    m_nServerCount = std::clamp(param.m_nServerCount, 0, kMaxServers);
    for (int k = 0; k < kMaxServers; ++k)
    {
        m_dwServerIPs[k] = k < m_nServerCount ? param.m_dwServerIPs[k] : 0;
        m_sAdapterNames[k] = k < m_nServerCount ? param.m_sAdapterNames[k] : std::string();
    }
    m_dwMask = param.m_dwMask;
    m_dwGateway = param.m_dwGateway;
    m_dwDns1 = param.m_dwDns1;
    m_dwDns2 = param.m_dwDns2;
    for (int k = 0; k < kDHCPBootFileCount; ++k)
    {
        const char* name = param.m_BootFiles[k].m_pName;
        // A null boot-file name is stored as an empty string, and the name is copied, not the
        // pointer.
        m_BootFileNames[k] = name ? name : "";
        m_BootFileSizes[k] = param.m_BootFiles[k].m_nSize;
    }
    m_nAutoLoadBalance = param.m_nAutoLoadBalance;
    m_bShowLogo = param.m_bShowLogo;
    m_ServerMac = param.m_ServerMac;
    m_sRootPath = param.m_sRootPath;
    m_sMutilServerIP = param.m_sMutilServerIP;
    m_fnClientInfo = param.m_fnClientInfo;
    m_fnClientState = param.m_fnClientState;
    m_fnFirmwareDhcp = param.m_fnFirmwareDhcp;
}

bool CDHCPserver::init(const S_DHCP_Param& param)
{
    // The exclusive lock is held for the whole of init, including bind retries. Receive handlers
    // that complete meanwhile wait on it.
    std::unique_lock<boost::shared_mutex> lock(m_Mutex);
    m_pSelf = weak_from_this();
    m_sHostname = GetLocalHostName();
    // An init over a running server starts as clean as one after Stop: the
    // old replies name the old addresses and boot files.
    Reset_();
    UseParam_(param);

    // Socket k serves bound address k: failed addresses are squeezed out.
    const int configured = m_nServerCount;
    // Worked example: 3 configured addresses where address 1 fails. Address 2 moves into slot 1
    // and bound ends at 2, so slot k and m_Sockets[k] always name the same address.
    int bound = 0;
    for (int k = 0; k < configured; ++k)
    {
        SocketPtr socket;
        if (!bindip(ntohl(m_dwServerIPs[k]), socket, m_sAdapterNames[k]))
            continue;
        m_dwServerIPs[bound] = m_dwServerIPs[k];
        m_sAdapterNames[bound] = m_sAdapterNames[k];
        m_Sockets.push_back(std::move(socket));
        ++bound;
    }
    // The tail is cleared so that ServerIP and IsServerSelfIP never see an address that failed to
    // bind.
    for (int k = bound; k < kMaxServers; ++k)
    {
        m_dwServerIPs[k] = 0;
        m_sAdapterNames[k].clear();
    }
    m_nServerCount = bound;
    // A failed init leaves the server reset, with no sockets and no timer.
    if (bound == 0)
        return false;

    // Reset_ keeps the next-server map, but its values are indices into the bound addresses, which
    // the squeeze may have renumbered. That is why the map is cleared here.
    m_NextServers.clear();
    m_nRoundRobin = 0;

    // In peer mode the own state table is filled from the registry callback first, then packed and
    // sent. Only after that does the timer tick every kTickMs into OnDelaySend.
    if (InitMutilServer())
    {
        if (m_fnClientState)
            m_fnClientState(m_Own.m_ClientStates);
        CreateClientStatePacket();
        SendClientState_();
        m_pTimer->Start(boost::posix_time::milliseconds(kTickMs), [this] { return OnDelaySend(); }, weak_from_this());
    }
    // Receives are armed last, once every table is set. Their handlers cannot run before init
    // returns, because they need the mutex.
    start_receive();
    return true;
}

void CDHCPserver::Stop()
{
    std::unique_lock<boost::shared_mutex> lock(m_Mutex);
    Reset_();
}

// The timer callback is dropped before Cancel, as in the destructor, so a wait that is already
// completing finds nothing to call.
void CDHCPserver::Reset_()
{
    CloseSockets_();
    m_ClientCache.clear();
    m_Own = DHCP_SERVER_BALANCE_();
    m_PeersByMac.clear();
    m_PeersByIP.clear();
    m_pTimer->m_Callback = nullptr;
    m_pTimer->Cancel();
    m_nTicks = 0;
    m_HeldReplies.clear();
}

void CDHCPserver::CloseSockets_()
{
    for (const SocketPtr& socket : m_Sockets)
    {
        boost::system::error_code ignored;
        // Closing makes each pending receive complete. Its handler then finds the index past the
        // cleared vector and does not re-arm.
        socket->close(ignored);  // armed receives complete with operation_aborted
    }
    m_Sockets.clear();
}

bool CDHCPserver::bindip(uint32_t hostAddress, SocketPtr& socket, const std::string& adapter)
{
    const std::wstring address = ip2wstring(hostAddress);
    // Every try opens a fresh socket, and the pause after a failed try grows by 100 ms: 100, 200,
    // … up to 3000. If all 30 tries fail, that adds up to 46.5 s of sleeping.
    for (int attempt = 1; attempt <= kBindTries; ++attempt)
    {
        auto s = std::make_shared<udp::socket>(m_ioContext);
        boost::system::error_code error;
        s->open(udp::v4(), error);
        if (error)
        {
            ORVANE_LOG(L"ERROR!!! DHCP open error, code:" << ErrorText(error));
        }
        else
        {
            s->set_option(boost::asio::socket_base::broadcast(true), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! DHCP set_option broadcast error, code:" << ErrorText(error));
        }
        if (!error)
        {
            s->set_option(boost::asio::socket_base::reuse_address(true), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! DHCP set_option reuse_address error, code:" << ErrorText(error));
        }
        if (!error)
        {
            // Every socket binds the wildcard: the device binding is what
            // separates the networks.
            s->bind(udp::endpoint(address_v4::any(), kPort), error);
            if (error)
                ORVANE_LOG(L"ERROR!!! DHCP bind error, code:" << ErrorText(error) << L" ,bind address:" << address
                                                              << L" , port:" << kPort << L" , times:" << attempt);
        }
        if (!error)
        {
            if (!adapter.empty())
            {
                ifreq request{};
                static_assert(sizeof(request) == 40, "the device binding takes a 40-byte interface request");
                // The adapter name is cut to the size of ifr_name.
                std::memcpy(request.ifr_name, adapter.data(), std::min(adapter.size(), sizeof(request.ifr_name)));
                // A failed device binding is only logged; the socket still counts as bound.
                if (::setsockopt(s->native_handle(), SOL_SOCKET, SO_BINDTODEVICE, &request, sizeof(request)) != 0)
                    ORVANE_LOG(L"ERROR!!! DHCP set_option SO_BINDTODEVICE error!");
            }
            ORVANE_LOG(L"DHCP bind success on address:" << address << L" , port:" << kPort);
            socket = std::move(s);
            return true;
        }
        boost::system::error_code ignored;
        s->close(ignored);
        m_Sleep(100u * static_cast<uint32_t>(attempt));
    }
    ORVANE_LOG(L"ERROR!!! DHCP bind fail on address:" << address << L" , port:" << kPort);
    return false;
}

// ---- receiving ---------------------------------------------------------------

bool CDHCPserver::start_receive(int index)
{
    // The index is checked against the current sockets because re-arms arrive after Stop or a
    // later init. An exhausted pool yields false and no receive.
    if (index < 0 || index >= static_cast<int>(m_Sockets.size()))
        return false;
    SocketPtr socket = m_Sockets[index];
    if (!socket->is_open())
        return false;
    PackPtr pack = m_pPool->MakeNewObject();
    if (!pack)
        return false;
    // The handler holds the server, the socket and the pool record. This keeps the receive buffer,
    // which lives in the record, valid until completion.
    auto self = shared_from_this();
    dhcp_pack_info* raw = pack.get();
    socket->async_receive_from(boost::asio::buffer(raw->m_Packet, sizeof(raw->m_Packet)), raw->m_Endpoint,
                               [self, index, socket, pack = std::move(pack)](const boost::system::error_code& error,
                                                                             size_t bytes) {
                                   self->handle_receive(index, socket, pack, error, bytes);
                               });
    return true;
}

bool CDHCPserver::start_receive()
{
    bool all = true;
    for (int index = 0; index < static_cast<int>(m_Sockets.size()); ++index)
        for (int n = 0; n < kReceivesPerSocket; ++n)
            all = start_receive(index) && all;
    return all;
}

void CDHCPserver::handle_receive(int index, const SocketPtr& socket, const PackPtr& pack,
                                 const boost::system::error_code& error, size_t bytes)
{
    std::unique_lock<boost::shared_mutex> lock(m_Mutex);
    // A receive of a socket closed by Stop must not re-arm on the socket a
    // later init put at the same index.
    const bool current = index < static_cast<int>(m_Sockets.size()) && m_Sockets[index] == socket;
    if (!current)
        return;
    if (!error && bytes > 0)
    {
        // The length is clamped to the buffer size so later parsing never reads past it.
        pack->m_nLength = std::min(bytes, sizeof(pack->m_Packet));
        Answer_(index, pack);
    }
    // Whatever became of the request, the socket keeps its receives: one
    // lost here for good would leave the server deaf after 30.
    try
    {
        start_receive(index);
    }
    catch (const std::exception& e)
    {
        LogFailure_(L"re-arming a receive", e.what());
    }
}

void CDHCPserver::Answer_(int index, const PackPtr& pack)
{
    try
    {
        int kind = kOffer;
        PackPtr reply = ProcessDHCPMessage(index, pack, &kind);
        // A reply is sent only through the socket whose address it names as siaddr. If the kind is
        // never set, it stays kOffer.
        if (reply && LoadBE32(reply->m_Packet + dhcp_layout::kSiaddr) == ServerIP(index))
            SendDHCPpackWait(index, reply, kSendCount, kind);
    }
    catch (const std::exception& e)
    {
        // A registry callback or an allocation that fails costs this request only.
        LogFailure_(L"handling a request", e.what());
    }
    catch (...)
    {
        LogFailure_(L"handling a request", "unknown exception");
    }
}

void CDHCPserver::LogFailure_(const wchar_t* what, const char* why)
{
    uint32_t times = 0;
    // The counters are atomics, so this also works off the lock. An entry is written only when the
    // throttle says one is due, with the count it reports.
    if (LogThrottleDue(m_nFailLogTick, m_nFails, GetMonotonicMs(), kDropLogGapMs, times))
        ORVANE_LOG(L"ERROR!!! DHCP failed " << what << L": " << utf82ws(why) << L", times:" << times);
}

// ---- sending -----------------------------------------------------------------

void CDHCPserver::handle_send(const PackPtr&) {}

bool CDHCPserver::SendDHCPpack_(int index, const PackPtr& pack, const udp::endpoint& to, int count)
{
    // A bad index or a closed socket gives false. A count of zero or less gives true with nothing
    // sent.
    if (index < 0 || index >= static_cast<int>(m_Sockets.size()) || !m_Sockets[index]->is_open())
        return false;
    if (count <= 0)
        return true;
    const SocketPtr& socket = m_Sockets[index];
    auto self = shared_from_this();
    // Each handler holds the record, because the datagram bytes are read from it until that send
    // completes.
    const size_t length = std::min<uint64_t>(pack->m_nLength, sizeof(pack->m_Packet));
    for (int n = 0; n < count; ++n)
        socket->async_send_to(boost::asio::buffer(pack->m_Packet, length), to,
                              [self, pack](const boost::system::error_code&, size_t) { self->handle_send(pack); });
    return true;
}

bool CDHCPserver::SendDHCPpack(const PackPtr& pack, int count)
{
    if (m_Sockets.empty())
        return false;
    bool all = true;
    for (int index = 0; index < static_cast<int>(m_Sockets.size()); ++index)
        all = SendDHCPpack_(index, pack, pack->m_Endpoint, count) && all;
    return all;
}

bool CDHCPserver::SendDHCPpack(int index, const PackPtr& pack, int count)
{
    return SendDHCPpack_(index, pack, pack->m_Endpoint, count);
}

bool CDHCPserver::SendDHCPpackWait(int index, const PackPtr& pack, int count, int kind)
{
    // A positive wait from DHCPpackWaitTime means the reply is not sent now. True is returned
    // without sending.
    if (DHCPpackWaitTime(index, pack, count, kind) > 0)
        return true;
    return SendDHCPpack(index, pack, count);
}
