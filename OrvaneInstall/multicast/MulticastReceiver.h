// The client's end of the multicast push channel below the image logic.
// CMulticastReceiver logs the computer in with the sender, keeps the
// sender's address, answers keep-alives and logs in again on request;
// CMulticastClient hands every other datagram and the one-second tick to
// the service's multicast reception through a narrow sink.
//
// Anyone on the segment can send to the group: a datagram counts only when
// it comes from one of the server's addresses (the sink says which). The
// socket reuses the message object for the next datagram, so whatever is
// kept of one is copied out.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include <boost/asio/ip/udp.hpp>

#include "OrvaneDll/message/MulticastSock.h"

class CMulticastReceiver : public CMulticastSock
{
public:
    static constexpr uint32_t kSendBuffer = 10485760;
    static constexpr uint32_t kRecvBuffer = 52428800;
    enum Code : uint16_t
    {
        kCmdRequestDisks = 6,
        kCmdLoginConfirm = 14,
        kCmdLoginAnswer = 56,
        kCmdLogin = 108,
        kCmdLoginRequest = 110,
        kCmdKeepAlive = 111,
        kCmdKeepAliveAnswer = 112,
    };

    CMulticastReceiver(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool>& pool);

    void OnStarted() override;
    bool handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg) override;
    virtual bool OnLogined(const boost::asio::ip::udp::endpoint& sender) = 0;
    // Whether a datagram from this address may count; none by default.
    virtual bool IsServerAddress(const boost::asio::ip::address& address) { return false; }

    bool SendLoginCmd(const boost::asio::ip::udp::endpoint* to);

    // Read and written with the socket mutex held (inside the hooks).
    std::time_t m_tLastActivity = 0;
    boost::asio::ip::udp::endpoint m_Sender{boost::asio::ip::address_v4::any(), 0};
    uint32_t m_dwLogined = 0;
    uint8_t m_nPushState = 0;
};

class CMulticastClient;

// What the service offers the multicast client.
class CMulticastSink
{
public:
    virtual ~CMulticastSink() = default;
    virtual bool IsMulticastServer(const boost::asio::ip::address& address) = 0;
    virtual bool handle_multicast_message(const std::shared_ptr<CMulticastClient>& client,
                                          const boost::asio::ip::udp::endpoint& sender,
                                          const CMulticastSock::MsgPtr& msg) = 0;
    virtual bool OnMulticastTime(CMulticastClient* client, const boost::asio::ip::udp::endpoint& sender) = 0;
};

class CMulticastClient : public CMulticastReceiver
{
public:
    CMulticastClient(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool>& pool, CMulticastSink& owner);

    bool StartMulticast(int restart, uint32_t localAddress);
    bool OnLogined(const boost::asio::ip::udp::endpoint& sender) override;
    bool handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg) override;
    bool OnSecondTime() override;
    bool IsServerAddress(const boost::asio::ip::address& address) override;

    // Payload of a push (the announcement's value; out of range: the full
    // datagram): the datagrams in flight follow the send buffer and the
    // receives outstanding the receive buffer the kernel granted. With the
    // socket mutex held.
    void SetPushPayload_(uint32_t payload);
    // A message of our own (not from the receive pool, which the socket
    // reuses), to keep.
    MsgPtr MakeMsg(uint16_t command, uint64_t p1, uint64_t p2, const void* data, uint32_t length);
    uint16_t PacketSize_() const { return m_nPacketSize; }
    uint16_t MaxSending_() const { return m_nMaxSending; }
    // Runs `f` with the socket mutex held, as the hooks run.
    template <class F>
    auto RunLocked(F f)
    {
        boost::mutex::scoped_lock lock(m_mutex);
        return f();
    }

private:
    CMulticastSink& m_Owner;
};
