// The registry's side of the multicast push: the one sender, the multicast
// mode, each computer's multicast state from its client's messages, and the
// answers to them. The sender's handlers call in here with its socket lock
// held; the registry lock comes after it, a session's lock last.
#include "OrvaneDiskAPI/registry/iSCSIConnectManager.h"

#include "OrvaneDiskAPI/core/iSCSIServer.h"
#include "OrvaneDiskAPI/netboot/MulticastSender.h"
#include "OrvaneDll/foundation/LogSystem.h"
#include "OrvaneDll/foundation/MonotonicClock.h"
#include "OrvaneDll/platform/Markup.h"
#include "OrvaneDll/records/ListDataStatus.h"

namespace
{
constexpr uint32_t kCmdStartReceiver = 12;
constexpr uint32_t kCmdStopReceiver = 13;

enum MulticastMsg : uint16_t
{
    kMsgDiskList = 6,
    kMsgRegisterAnswer = 56,
    kMsgDiskListAnswer = 78,
    kMsgRegister = 108,
    kMsgKeepAlive = 112,
    kMsgReady = 114,
    kMsgLoggedIn = 116,
    kMsgDone = 124,
    kMsgDoneAnswer = 125,
    kMsgAnnounced = 127,
    kMsgReported = 128,
};

bool ClientOnline(const CiSCSISession& session)
{
    return (session.m_byOnlineFlags & CiSCSISession::kOnlineClient) != 0;
}
}  // namespace

// Maps the ready, done, announced and reported messages to states 3, 5, 2 and 4, and anything else
// to 0. State 1 is set separately on registration and login.
int CiSCSIConnectManager::MultiCmdToStatus(int command)
{
    switch (command)
    {
    case kMsgReady:
        return 3;
    case kMsgDone:
        return 5;
    case kMsgAnnounced:
        return 2;
    case kMsgReported:
        return 4;
    default:
        return 0;
    }
}

bool CiSCSIConnectManager::TellClient_(const SessionPtr& session, uint32_t type, uint64_t param)
{
    // A registered send callback takes precedence; otherwise the session sends, and a non-zero
    // result counts as sent.
    if (m_fnSendClientCommand)
        return m_fnSendClientCommand(session, type, param, std::wstring());
    return session->SendCommandToUser(static_cast<int>(type), param, std::string()) != 0;
}

// The sender is made once, on the next I/O service of the pool, and kept. The open test is rebuilt
// each call around a weak pointer, so it never keeps the sender alive. An open sender returns 0
// without resetting anything. Every computer's state is reset, online clients using the disk are
// told to start receiving, and 1 is returned only after Start succeeds.
int CiSCSIConnectManager::StartMulticast(uint32_t diskID, uint32_t localIPv4)
{
    if (!m_MulticastSender)
    {
        const auto& pool = m_Server.GetIOServicePool();
        if (!pool)
            return 0;
        m_MulticastSender = std::make_shared<CMulticastSender>(*this, pool->GetIOService(pool->GetNextServiceId()),
                                                               m_Server.GetSectorPool());
    }
    // Asked under the registry lock: the flag needs no socket lock.
    std::weak_ptr<CMulticastSender> weak = m_MulticastSender;
    m_fnMulticastOpen = [weak] {
        auto sender = weak.lock();
        return sender && sender->IsOpen();
    };
    if (m_MulticastSender->IsOpen())
        return 0;
    {
        boost::mutex::scoped_lock lock(m_UserMutex);
        for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
        {
            session->SetMulticastStatus(0);
            bool tell;
            {
                boost::mutex::scoped_lock sessionLock(session->m_Mutex);
                // Decided under the session lock; the command is sent after it is released.
                tell = ClientOnline(*session) && session->GetSystemIDset().count(diskID);
            }
            if (tell)
                TellClient_(session, kCmdStartReceiver, 0);
        }
    }
    if (!m_MulticastSender->Start(localIPv4))
        return 0;
    m_MulticastSender->SetPushDiskID(diskID);
    return 1;
}

int CiSCSIConnectManager::StopMulticast()
{
    // Nothing is reset unless the sender was open and stopped. Afterwards clients with a non-zero
    // state are told to stop, and every state returns to 0.
    if (!m_MulticastSender || !m_MulticastSender->IsOpen() || !m_MulticastSender->Stop())
        return 0;
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        bool tell;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            tell = ClientOnline(*session) && session->m_byMulticastStatus != 0;
        }
        if (tell)
            TellClient_(session, kCmdStopReceiver, 0);
        session->SetMulticastStatus(0);
    }
    return 1;
}

int CiSCSIConnectManager::MulticastDisk(uint32_t diskID, uint32_t rate, uint32_t param, uint32_t payload,
                                        const std::string& text)
{
    if (!m_MulticastSender || !m_MulticastSender->IsOpen())
        return 0;
    const std::shared_ptr<CVirtualDisk> disk = m_Server.m_VirDiskManager.GetLun(diskID);
    if (!disk || !disk->IsOpen())
        return 0;
    // The rate and payload limits are set before each push.
    m_MulticastSender->SetLimit(rate, payload);
    return m_MulticastSender->MulticastDisk(disk, param, text) ? 1 : 0;
}

int CiSCSIConnectManager::CancelMulticastDisk(uint32_t diskID)
{
    return m_MulticastSender && m_MulticastSender->CancelMulticastDisk(diskID) ? 1 : 0;
}

int CiSCSIConnectManager::QueryMulticast(_multicaststatus* status)
{
    // m_dwSize must equal kSize before the status is filled.
    if (!status || status->m_dwSize != _multicaststatus::kSize || !m_MulticastSender)
        return 0;
    m_MulticastSender->GetStatus(status);
    return 1;
}

// Counts computers, all of them when diskID is 0. A non-zero state counts as matched when it
// equals wanted, or whenever wanted is 6, and as other otherwise. Offline computers with state 0
// are not counted. Returns 1 only with no others and at least one match; for example states 3, 3
// and an online 0, with wanted 3, give matched 2 and others 1, so 0.
int CiSCSIConnectManager::CheckMulticastStatus(uint32_t diskID, int wanted, uint32_t& matched, uint32_t& others)
{
    matched = 0;
    others = 0;
    boost::mutex::scoped_lock lock(m_UserMutex);
    for (const SessionPtr& session : m_Sessions.get<SESSION_ID>())
    {
        uint8_t state;
        bool online;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            if (diskID != 0 && !session->GetSystemIDset().count(diskID))
                continue;
            state = session->m_byMulticastStatus;
            online = ClientOnline(*session);
        }
        if (state != 0)
        {
            if (wanted == 6 || wanted == state)
                ++matched;
            else
                ++others;
        }
        else if (online)
        {
            // Not joined yet: asked again at every check.
            TellClient_(session, kCmdStartReceiver, 1);
            ++others;
        }
    }
    return others == 0 && matched != 0 ? 1 : 0;
}

int CiSCSIConnectManager::handle_multicast_message(CMulticastSender* sender, const boost::asio::ip::udp::endpoint& from,
                                                   const std::shared_ptr<CAdminMsg>& msg)
{
    // Only IPv4 senders are handled. The result is 1 when the message was taken or its answer
    // sent, 0 otherwise.
    if (!sender || !msg || !from.address().is_v4())
        return 0;
    const uint32_t ip = from.address().to_v4().to_uint();
    const uint16_t command = msg->GetCommand();
    const uint64_t p1 = msg->GetParam1();
    const uint64_t p2 = msg->GetParam2();
    auto reply = [&](uint16_t code, uint64_t r1, uint64_t r2, uint64_t r3) {
        return sender->SendCommand_(&from, code, r1, r2, r3, 0, nullptr, 0, 0) ? 1 : 0;
    };
    switch (command)
    {
    case kMsgDiskList:
    {
        SessionPtr session = FindAddSessionMulticast(ip, false, nullptr, nullptr);
        if (!session)
            return 0;
        session->m_Mutex.lock();
        // The tick is never stored as 0.
        session->m_dwMulticastTick = std::max<uint32_t>(GetMonotonicMs(), 1);
        session->m_Mutex.unlock();
        CMarkup xml;
        // Without a callback, or when it fails, the answer carries zeros instead of the XML list.
        if (m_fnClientDiskList && m_fnClientDiskList(session, p1, xml))
            return sender->SendCommand_(&from, kMsgDiskListAnswer, xml, 1, 0, 0, 0) ? 1 : 0;
        return reply(kMsgDiskListAnswer, 0, 0, 0);
    }
    case kMsgRegister:
    {
        // A second parameter above 5 is refused.
        if (p2 > 5)
            return 0;
        std::shared_ptr<CMarkup> xml = msg->GetXml();
        CListDataCommon item;
        xml->ResetPos();
        if (!xml->FindElem() || !item.Import(*xml, TREELIST_XML_ATTRIBUTES))
            return 0;
        // The MAC and host name come from the imported root element's second and third string
        // fields.
        const std::wstring mac = item.GetItemData(CListDataCommon::kString1 + 1);
        const std::wstring host = item.GetItemData(CListDataCommon::kString1 + 2);
        SessionPtr session = FindAddSessionMulticast(ip, true, &mac, &host);
        if (!session)
            return 0;
        session->SetMulticastStatus(1);
        const int sent = reply(kMsgRegisterAnswer, p1, 1, 2);
        bool clientOnline;
        {
            boost::mutex::scoped_lock sessionLock(session->m_Mutex);
            clientOnline = ClientOnline(*session);
        }
        // OnChangeIP runs only when the computer's client program is not online.
        if (!clientOnline)
            sender->OnChangeIP(from, session, 0);
        return sent;
    }
    case kMsgKeepAlive:
    {
        SessionPtr session = FindAddSessionMulticast(ip, false, nullptr, nullptr);
        if (!session || p1 == 0)
            return 0;
        boost::mutex::scoped_lock sessionLock(session->m_Mutex);
        if (session->m_byMulticastStatus == 0)
            return 0;
        session->m_dwMulticastTick = std::max<uint32_t>(GetMonotonicMs(), 1);
        return 1;
    }
    case kMsgReady:
    case kMsgDone:
    case kMsgAnnounced:
    case kMsgReported:
    {
        // Accepted only for the disk of the running push and with a non-zero second parameter;
        // only the done message gets an answer.
        if (!sender->PushRunning_() || sender->PushDiskID_() != p1 || p2 == 0)
            return 0;
        SessionPtr session = FindAddSessionMulticast(ip, false, nullptr, nullptr);
        if (!session)
            return 0;
        session->SetMulticastStatus(static_cast<uint8_t>(MultiCmdToStatus(command)));
        return command == kMsgDone ? reply(kMsgDoneAnswer, p1, 1, 0) : 1;
    }
    case kMsgLoggedIn:
    {
        if (p2 == 0)
            return 0;
        SessionPtr session = FindAddSessionMulticast(ip, false, nullptr, nullptr);
        if (!session)
            return 0;
        session->SetMulticastStatus(1);
        return 1;
    }
    default:
        return 0;
    }
}
