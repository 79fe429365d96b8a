// CMulticastSock: CAdminMsg messages over UDP multicast, one message per
// datagram (64-byte header and the data padded to a multiple of 4). The
// socket is bound to port 36001 on one local IPv4 interface, joins the group
// 239.3.6.1 and sends to it unless a caller names another endpoint.
//
// It keeps a pool of receives outstanding, bounds the datagrams in flight by
// the send buffer, spends a per-second byte budget, spaces the datagrams of
// one queue run by a fixed pause and ticks once a second. It does nothing
// with the messages: subclasses override the four hooks, which run with
// m_mutex held and so send with the underscore forms.
//
// Started on one unicast address, the socket gets no datagram sent to the
// group (this kernel delivers by the bound address), so a second socket
// bound to the group and joined on that interface receives those: logins of
// clients that start after the sender would be lost otherwise.
//
// A closed socket may be opened again while completions of the old one are
// still queued: each completion carries the generation of the socket it was
// started on and does nothing on a newer one.
//
// Always owned by a shared pointer: the tick and every completion hold one.
// Names ending in an underscore, and Close, CloseSocket, CloseTimer, Open,
// StartReceive, StartTimer and ContinueSendOneMsg, expect m_mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/core/noncopyable.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/mutex.hpp>

#include "OrvaneDll/foundation/DeadlineTimer.h"
#include "OrvaneDll/message/AdminMsg.h"
#include "OrvaneDll/message/LockedObjectPool.h"

class CMarkup;
class CSector4KPool;
class CSectorConnectPool;

// The group every multicast push uses.
inline constexpr char g_multicast_address[] = "239.3.6.1";

class CMulticastSock : public std::enable_shared_from_this<CMulticastSock>, private boost::noncopyable
{
public:
    using MsgPtr = std::shared_ptr<CAdminMsg>;
    using EndpointPtr = std::shared_ptr<boost::asio::ip::udp::endpoint>;
    using TimerPtr = std::shared_ptr<CDeadlineTimerSafe<CMulticastSock>>;
    // Pauses the calling thread for the given microseconds.
    using SleepFunc = std::function<void(uint32_t)>;

    static constexpr uint16_t kPort = 36001;
    // Header and the default payload: the datagram size counts are made with.
    static constexpr uint32_t kDatagramSize = 65504;
    static constexpr uint32_t kDefaultPacketSize = kDatagramSize - 64;
    // Every receive gets one whole block: larger than any UDP payload.
    static constexpr uint32_t kReceiveBlock = 65536;
    static constexpr uint32_t kOpenTries = 10;
    // Receives outstanding on the group socket: logins and loss reports are
    // few, the kernel buffer holds the rest.
    static constexpr uint16_t kGroupReceives = 8;
    // Least gap between two entries of a rejected datagram: a flood of forged
    // datagrams must not flood the log.
    static constexpr uint32_t kRecvErrorLogGapMs = 1000;

    // One queued datagram; an empty endpoint means the group.
    struct UDPENDPOINT_MSG
    {
        EndpointPtr m_pEndpoint;
        MsgPtr m_pMsg;
    };

    CMulticastSock(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> sectorPool,
                   uint32_t sendBufferSize, uint32_t recvBufferSize);
    virtual ~CMulticastSock();

    // After a successful Start.
    virtual void OnStarted();
    // One valid datagram. The message object carries the next datagram once
    // this returns: keep copies, not the message. The result is not used.
    virtual bool handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg);
    // End of each tick; false stops the tick.
    virtual bool OnSecondTime();
    // The send queue has been drained.
    virtual void OnSendMsgEnd();

    // Send budget (bytes per second, 0 none) and payload per datagram; sets
    // the in-flight and receive counts and the pause between datagrams.
    void SetLimit(uint32_t sendLimit, uint32_t packetSize);

    // `localIPv4` in host byte order, 0 for the any-address.
    bool Start(uint32_t localIPv4);
    // Closes an open socket first; does not call OnStarted.
    bool ReStart(uint32_t localIPv4);
    bool Start_(uint32_t localIPv4);
    bool Open(uint32_t localIPv4);
    bool Close();
    bool CloseSocket();
    void CloseTimer();

    // A null endpoint means the group. False when the socket is closed,
    // there is no message, or the message can never go (no datagram may be
    // in flight, or its datagram is not below the second's budget); true
    // once the datagram went out or was queued. The list forms queue all or
    // nothing.
    bool SendMsg(const boost::asio::ip::udp::endpoint* endpoint, const MsgPtr& msg);
    bool SendMsg_(const boost::asio::ip::udp::endpoint* endpoint, const MsgPtr& msg);
    bool SendMsg_(const boost::asio::ip::udp::endpoint* endpoint, const std::list<MsgPtr>& msgs);
    bool SendMsg_(const boost::asio::ip::udp::endpoint* endpoint, const std::vector<MsgPtr>& msgs);

    bool SendCommand(const boost::asio::ip::udp::endpoint* endpoint, uint16_t command, uint64_t p1, uint64_t p2,
                     uint64_t p3, uint64_t p4, const void* data, uint32_t length, int compress);
    bool SendCommand_(const boost::asio::ip::udp::endpoint* endpoint, uint16_t command, uint64_t p1, uint64_t p2,
                      uint64_t p3, uint64_t p4, const void* data, uint32_t length, int compress);
    // The document's text as UTF-8, compressed when that is shorter.
    bool SendCommand(const boost::asio::ip::udp::endpoint* endpoint, uint16_t command, CMarkup& xml, uint64_t p1,
                     uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand_(const boost::asio::ip::udp::endpoint* endpoint, uint16_t command, CMarkup& xml, uint64_t p1,
                      uint64_t p2, uint64_t p3, uint64_t p4);
    bool SendCommand_ptr(const boost::asio::ip::udp::endpoint* endpoint, uint16_t command,
                         std::shared_ptr<CMarkup> xml, uint64_t p1, uint64_t p2, uint64_t p3, uint64_t p4);

    boost::asio::ip::udp::socket& socket() { return m_socket; }

protected:
    void StartReceive(EndpointPtr endpoint, MsgPtr msg);
    void handle_received(uint32_t generation, const EndpointPtr& endpoint, const MsgPtr& msg,
                         const boost::system::error_code& error, size_t bytes);
    // The group's receiving socket of a unicast-bound one; false (logged)
    // when it cannot be made, the main socket then works without it.
    bool OpenGroupSocket(const boost::asio::ip::address_v4& local);
    void StartGroupReceive(EndpointPtr endpoint, MsgPtr msg);
    void handle_group_received(uint32_t generation, const EndpointPtr& endpoint, const MsgPtr& msg,
                               const boost::system::error_code& error, size_t bytes);
    // One received datagram: handed on when its header is sound.
    void Deliver_(const EndpointPtr& endpoint, const MsgPtr& msg, size_t bytes);
    // Arms a receive of one datagram into a fresh or the given message.
    template <class Handler>
    bool ArmReceive_(boost::asio::ip::udp::socket& socket, EndpointPtr& endpoint, MsgPtr& msg, Handler handler);
    bool ContinueSendOneMsg(const UDPENDPOINT_MSG& entry, uint32_t* runCount);
    bool ContinueSendMsg_();
    void handle_writePdu(uint32_t generation, const UDPENDPOINT_MSG& entry, const boost::system::error_code& error,
                         size_t bytes);
    // False for a message that neither the in-flight cap nor the budget
    // ever lets out: queued, it would hold the queue for good.
    bool CanEverSend_(const CAdminMsg& msg) const;
    template <class Range>
    bool SendMsgs_(const boost::asio::ip::udp::endpoint* endpoint, const Range& msgs);
    bool StartTimer();
    // The tick, under m_mutex (through m_pTimer).
    bool OnTime();
    // The next tick falls one interval after this one was due.
    void KeepTickSchedule_();

    uint16_t m_nSending = 0;
    uint16_t m_nReceiving = 0;
    uint16_t m_nMaxSending = 0;
    uint16_t m_nMaxReceiving = 0;
    uint16_t m_nPacketSize = kDefaultPacketSize;
    uint32_t m_nSendBufferSize = 0;
    uint32_t m_nRecvBufferSize = 0;
    uint32_t m_nLastSendBytes = 0;
    uint32_t m_nSendBytes = 0;
    uint32_t m_nRecvBytes = 0;
    uint32_t m_nSendLimit = 0;
    uint32_t m_nSendDelay = 0;
    uint32_t m_nRecvLimit = 0;
    boost::asio::io_context& m_ioContext;
    boost::asio::ip::udp::socket m_socket;
    // Open only while m_socket is bound to a unicast address.
    boost::asio::ip::udp::socket m_groupSocket;
    uint16_t m_nGroupReceiving = 0;
    boost::asio::ip::udp::endpoint m_defaultEndpoint;
    boost::mutex m_mutex;
    TimerPtr m_pTimer;
    std::shared_ptr<CSectorConnectPool> m_pSectorPool;
    std::shared_ptr<CLockedObjectPool<CAdminMsg>> m_pMsgPool;
    std::list<UDPENDPOINT_MSG> m_listSend;
    // Counts the sockets opened; completions of an older one do nothing.
    uint32_t m_nSocketGen = 0;
    // Throttle of the rejected-datagram entry.
    std::atomic<uint32_t> m_nRecvErrorLogTick{0};
    std::atomic<uint32_t> m_nRecvErrorTimes{0};

    // Period of the tick; subclasses and tests may change it before Start.
    boost::posix_time::time_duration m_TickInterval = boost::posix_time::seconds(1);
    // The pause after a failed open try and between paced datagrams; tests
    // replace it to run without waiting.
    SleepFunc m_Sleep;
};
