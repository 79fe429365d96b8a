// CMulticastSender: pushes one disk image to many client computers at once
// over the multicast socket. A push announces the image (113), sends its
// SHA-1 index file as a list of messages (117, 118..., 120), then every block
// of the image file (121, 122...), and waits (124) until every computer
// reports that it is done or a time limit runs out; meanwhile it answers the
// clients' resend requests (119, 123, 133, 134). Every other client message
// goes to the registry, which also counts each second how far the computers
// of the push have come.
//
// Stages: 0 no push, 1 announced, 2 index list, 3 image blocks, 4 waiting
// for the computers, 5 ended.
//
// Every handler runs with the socket's m_mutex held and every public
// operation takes it; the registry calls made from here take the registry
// lock after it. Names ending in an underscore, Init, OnChangeIP,
// MakeContentMsg, SendContentMsg and SendContent expect m_mutex held.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "OrvaneDll/message/MulticastSock.h"
#include "OrvaneDll/records/ListDataStatus.h"

class CiSCSIConnectManager;
class CiSCSISession;
class CVirtualDisk;

class CMulticastSender : public CMulticastSock
{
public:
    // Asked for; the kernel may grant less (read back at start).
    static constexpr uint32_t kBufferSize = 52428800;
    static constexpr int64_t kAnnounceLimitSec = 600;
    static constexpr int64_t kFinishLimitSec = 7200;
    // Failed reads of one block in a row before the push is given up.
    static constexpr uint32_t kMaxReadFailures = 10;

    enum Stage : uint8_t
    {
        kStageNone = 0,
        kStageAnnounced = 1,
        kStageIndex = 2,
        kStageBlocks = 3,
        kStageWaiting = 4,
        kStageEnded = 5,
    };

    enum Command : uint16_t
    {
        kCmdStarted = 110,
        kCmdKeepAlive = 111,
        kCmdAnnounce = 113,
        kCmdCancel = 115,
        kCmdIndexHead = 117,
        kCmdIndexPiece = 118,
        kCmdResendIndex = 119,
        kCmdIndexEnd = 120,
        kCmdContentStart = 121,
        kCmdContent = 122,
        kCmdResendBlock = 123,
        kCmdContentEnd = 124,
        kCmdResendIndexList = 133,
        kCmdResendBlockList = 134,
        kCmdClientCommand = 94,
        kCmdChangeIP = 96,
        kCmdUserSettings = 14,
    };

    // Wall-clock seconds; tests inject their own.
    using Clock = std::function<int64_t()>;

    CMulticastSender(CiSCSIConnectManager& registry, boost::asio::io_context& ioContext,
                     std::shared_ptr<CSector4KPool> sectorPool);
    ~CMulticastSender() override;

    // Starts a push of `disk` (replacing a running one without notice);
    // false when the socket is closed or the announce cannot be queued.
    bool MulticastDisk(const std::shared_ptr<CVirtualDisk>& disk, uint32_t param, const std::string& formatText);
    // False when the socket is closed or `id` is not the disk being pushed.
    bool CancelMulticastDisk(uint32_t id);
    // Ends any push and closes the socket; false when it was not open.
    bool Stop();
    // Adds the push's figures to `status`; null is ignored.
    void GetStatus(_multicaststatus* status);
    // Types 1 and 2 (94), 10 (96) and 11 (14) to a computer that has joined
    // the channel; false otherwise.
    bool SendCommandToUser(const std::shared_ptr<CiSCSISession>& session, uint32_t type, uint64_t param);
    // Message 96 with the computer's record to `endpoint`.
    bool OnChangeIP(const boost::asio::ip::udp::endpoint& endpoint, const std::shared_ptr<CiSCSISession>& session,
                    uint64_t param);

    // Without the lock: the registry asks under its own lock.
    bool IsOpen() const { return m_bOpen.load(); }
    void SetPushDiskID(uint32_t id);
    uint32_t GetPushDiskID();
    uint8_t GetStage();

    void Init();
    bool PushRunning_() const { return m_tStart != 0 && m_pDisk != nullptr; }
    uint32_t PushDiskID_() const { return m_nPushDiskID; }
    MsgPtr MakeContentMsg(uint32_t block);
    bool SendContentMsg(uint32_t block);
    void SendContent();

    void OnStarted() override;
    bool handle_message(const boost::asio::ip::udp::endpoint& from, const MsgPtr& msg) override;
    bool OnSecondTime() override;
    void OnSendMsgEnd() override;

    Clock m_Now;

protected:
    bool HasIndex_() const;
    // The whole index list, or an empty one when a piece cannot be read.
    void BuildIndexList_();
    MsgPtr MakeContentMsg_(uint32_t block, bool* readFailed);
    // The message of a 133 or 134 request: its 32-bit numbers up to the first 0.
    static std::vector<uint32_t> ListOf_(const CAdminMsg& msg);
    bool CanResend_() const { return m_nSending < m_nMaxSending; }
    bool SendGroup_(uint16_t command, uint64_t p1, uint64_t p2);

    CiSCSIConnectManager& m_Registry;
    uint8_t m_byStage = kStageNone;
    uint32_t m_nSent = 0;
    uint32_t m_nTotal = 0;
    uint32_t m_nMatched = 0;
    uint32_t m_nOthers = 0;
    uint32_t m_nPushDiskID = 0;
    std::shared_ptr<CVirtualDisk> m_pDisk;
    int64_t m_tStart = 0;
    int64_t m_tContentEnd = 0;
    MsgPtr m_pAnnounce;
    MsgPtr m_pEnd;
    std::vector<MsgPtr> m_IndexList;
    std::vector<uint8_t> m_ResendMap;
    uint32_t m_nResendBits = 0;
    // Fixed at the push's start: a later SetLimit does not move the blocks.
    uint32_t m_nBlockSize = kDefaultPacketSize;
    uint64_t m_nImageSize = 0;
    bool m_bHasIndex = false;
    uint32_t m_nReadFailures = 0;
    // SendContent may be re-entered from the drained-queue hook it triggers.
    bool m_bInSendContent = false;
    std::atomic<bool> m_bOpen{false};
};
