// The service's side of a multicast push: the sender's datagrams (disk
// list, power, boot settings, the pushed image), the temporary file the
// image is written to, the loss reports, and the install once complete.
//
// Every datagram and the per-second step run with the receiver's socket
// mutex held (a posted start takes it too), so the push state is touched by
// one thread at a time. The service fills the hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/dynamic_bitset.hpp>
#include <boost/filesystem/path.hpp>

#include "OrvaneInstall/multicast/MulticastReceiver.h"

class CDiskImage;
class CSector4KPool;
class CVHDBootMng;
struct ISCSI_PARAMETER_;

class CMulticastReception : public CMulticastSink
{
public:
    enum Code : uint16_t
    {
        kCmdDiskList = 78, kCmdPower = 94, kCmdBootSettings = 96, kCmdAnnounce = 113, kCmdJoin = 114,
        kCmdCancel = 115, kCmdCancelAnswer = 116, kCmdIndexHead = 117, kCmdIndexPiece = 118, kCmdIndexEnd = 120,
        kCmdContentStart = 121, kCmdContent = 122, kCmdContentEnd = 124, kCmdEndAnswer = 125,
        kCmdAccepted = 127, kCmdReportEnd = 128, kCmdResendIndexList = 133, kCmdResendBlockList = 134,
    };
    static constexpr int64_t kSilenceSec = 60;
    static constexpr uint32_t kNumbersPerReport = 16360;
    static constexpr uint64_t kIndexFileSize = 32973312;

    CMulticastReception(boost::asio::io_context& ioContext, std::shared_ptr<CSector4KPool> pool, CVHDBootMng& mng,
                        const ISCSI_PARAMETER_* parameters);
    ~CMulticastReception() override;

    bool StartMulticast(int restart);
    bool StopMulticast();

    bool IsMulticastServer(const boost::asio::ip::address& address) override;
    bool handle_multicast_message(const std::shared_ptr<CMulticastClient>& receiver,
                                  const boost::asio::ip::udp::endpoint& sender,
                                  const CMulticastSock::MsgPtr& msg) override;
    bool OnMulticastTime(CMulticastClient* receiver, const boost::asio::ip::udp::endpoint& sender) override;
    bool OnMulticastResendList(CMulticastClient* receiver);
    bool OnMulticastClose(CMulticastClient* receiver, bool keep);
    bool OnMulticastDiskStart(unsigned percent, const std::string& formatParameters);
    bool OnMulticastDiskEnd(const boost::filesystem::path& image, const std::string& sourceAddress, bool refresh);

    std::shared_ptr<CMulticastClient> Receiver() const { return m_pReceiver; }
    uint8_t PushState();
    std::list<CMulticastSock::MsgPtr> ResendList();

    // The server's addresses (server link, TargetIP, MutilServerIP).
    std::function<bool(const boost::asio::ip::address&)> m_IsServer;
    // The file name of this computer's disk with the ID; empty when it has
    // none.
    std::function<std::wstring(uint32_t diskID)> m_DiskName;
    std::function<bool(const CAdminMsg& msg)> m_DiskList;
    std::function<bool(int how)> m_Power;
    std::function<bool(const CAdminMsg& msg, const std::string& senderAddress)> m_BootSettings;
    // The local VHD check and the status reports after it.
    std::function<void()> m_Refresh;
    std::function<int64_t()> m_Now;

private:
    // What a start needs of its announcement, copied out of the datagram.
    struct Announce
    {
        uint32_t m_nDiskID = 0;
        uint64_t m_nPercent = 0;
        uint64_t m_nSize = 0;
        uint64_t m_nVersion = 0;
        uint64_t m_nWithIndex = 0;
        uint32_t m_nPayload = 0;
        std::string m_sFormat;
        std::wstring m_sName;
    };
    bool StartPush_(CMulticastClient* receiver, const boost::asio::ip::udp::endpoint& sender, const Announce& a);
    bool ThisPush_(const CAdminMsg& msg) const;
    void Touch_(CMulticastClient* receiver);
    bool Complete_(CMulticastClient* receiver, const boost::asio::ip::udp::endpoint& sender);
    bool SendToSender_(CMulticastClient* receiver, const boost::asio::ip::udp::endpoint& sender, uint16_t code);
    CMulticastSock::MsgPtr Report_(uint16_t code, const boost::dynamic_bitset<uint8_t>& map, int64_t& cursor);
    int64_t Now() const;

    boost::asio::io_context& m_ioContext;
    std::shared_ptr<CSector4KPool> m_pPool;
    CVHDBootMng& m_Mng;
    const ISCSI_PARAMETER_* m_pParameters;
    std::shared_ptr<CMulticastClient> m_pReceiver;
    std::shared_ptr<CDiskImage> m_pImage;
    std::list<CMulticastSock::MsgPtr> m_Resend;
    // -1 not started, -2 done, else the last bit reported.
    int64_t m_nIndexCursor = -1;
    int64_t m_nBlockCursor = -1;
    bool m_bWithIndex = false;
    boost::filesystem::path m_Final;
};
